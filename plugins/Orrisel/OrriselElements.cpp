// Flare elements: the star with its arms, disks and rings, how the effect
// makes and updates them every frame, and the random secondary spots.
#include "Orrisel.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kTwoPi = 6.2831853;
constexpr double kPi = 3.14159265;
constexpr double kHalfPi = 1.570796325;

// This makes one correction of a single turn, so the result lies in 0 to kTwoPi only for inputs
// from minus one turn to two turns. For example, 7.0 becomes about 0.717, while 14.0 would still
// be above a full turn. Callers therefore keep the rotation within one turn.
double wrap_once(double a) {
    if (a < 0) a += kTwoPi;
    else if (a > kTwoPi) a -= kTwoPi;
    return a;
}

}  // namespace

// ---------------------------------------------------------------------------
// Generators.

uint32_t orrisel_lcg_step(uint32_t s) { return s * 1103515245u + 12345u; }

// Takes bits 16 to 30 of the new state, giving 0 to 32767. The low bits are dropped because in a
// generator that wraps at 32 bits they repeat after very short periods.
int orrisel_short_rand(uint32_t& state) {
    state = orrisel_lcg_step(state);
    return static_cast<int>((state >> 16) & 0x7fff);
}

// Each call advances the state by three steps and stores the last one, so successive calls use
// separate triples and a given seed replays the same sequence.
double orrisel_norm_random(uint32_t& state) {
    uint32_t s1 = orrisel_lcg_step(state);
    uint32_t s2 = orrisel_lcg_step(s1);
    uint32_t s3 = orrisel_lcg_step(s2);
    state = s3;
    // Pieces of the three states are overlapped with XOR: s1 fills bits 17 to 30, s2 bits 9 to 23
    // and s3 bits 0 to 14. The mask leaves 31 bits, so the quotient runs from 0 to 1 with both
    // ends possible.
    uint32_t v = (((s1 >> 16) << 17) ^ ((s2 >> 7) & 0xfffe00u) ^ ((s3 >> 16) & 0x7fffu)) & 0x7fffffffu;
    return v / 2147483647.0;
}

// ---------------------------------------------------------------------------
// ArmObject.

ArmObject::ArmObject(double a, double l, double w, double ss, double es)
    : angle(a), length(l), width(w), start_width_scale(ss), end_width_scale(es), special(0), c(1), s(0), c2(1),
      s2(0), cs(0), n(1), inv_n(1), next(nullptr) {}

// Has to run after the angle is set and before get_arm_width_length_parameters, which reads only
// these cached terms. Until then the constructor's values describe an arm at angle 0.
void ArmObject::compute_drawing_parameters() {
    c = std::cos(angle);
    s = std::sin(angle);
    c2 = c * c;
    s2 = s * s;
    cs = c * s;
    n = c2 + s2;
    inv_n = 1.0 / n;
}

// Splits an offset from the arm's origin into an unsigned distance from its axis and a signed
// distance along it, negative behind the origin. At angle 0, the offset (3, -4) gives across 4 and
// along 3.
void ArmObject::get_arm_width_length_parameters(double dx, double dy, double& across, double& along) const {
    double p = s2 * dx - cs * dy, q = c2 * dy - cs * dx;
    across = std::sqrt((p * p + q * q) / (n * n));
    along = (dx * c + dy * s) / n;
}

// Rotates the corners of a rectangle around the arm and takes their extremes. With angle 0, scale
// 1, length 10, width 1, end scales 0.4 and 0.5 and margin 2, W is 0.5, so x runs from -2.5 to 10
// and y from -0.5 to 0.5. It computes its own sine and cosine, so the cached terms need not be
// ready.
void ArmObject::get_arm_bounds(double x, double y, double margin, double scale, double& x0, double& x1, double& y0,
                               double& y1) const {
    const double L = scale * length;
    const double W = scale * width * std::max(start_width_scale, end_width_scale);
    const double ca = std::cos(angle), sa = std::sin(angle);
    // The box starts inside out so that the first corner replaces all four limits.
    x0 = y0 = 1e300;
    x1 = y1 = -1e300;
    for (double a : {-(margin + W), L})
        for (double b : {-W, W}) {
            double px = x + a * ca - b * sa, py = y + a * sa + b * ca;
            x0 = std::min(x0, px), x1 = std::max(x1, px);
            y0 = std::min(y0, py), y1 = std::max(y1, py);
        }
}

// ---------------------------------------------------------------------------
// FlareObject.

FlareObject::FlareObject(int ident)
    : type(FLARE_DISK), shape(0), pos_x(0), pos_y(0), line_position(0), center_radius(0.1), fade_off(0.1),
      profile_type(1), id(ident), arm_update(1), arm_count(0), harmonic_sets(0), special_dir(1),
      special_length_scale(1), special_width_scale(1), symmetric(0), arm_radius_min(0), arm_radius_max(0.2),
      arm_width_min(0.01), arm_width_max(0.05), rotation(0), start_width_scale(1), end_width_scale(1),
      total_scale(1), brightness(1), red(1), green(1), blue(1), alpha(1), spectral_frac(0), spectral_cycles(1),
      spectral_phase(0), user_random_seed(0), random_state(12345), rdistort(1), fill_back(0), parent(nullptr),
      arms(nullptr), next(nullptr) {}

// A FlareObject owns its arms but not the object its own next points to; delete_spots walks that
// chain.
FlareObject::~FlareObject() { del_arms(); }

void FlareObject::del_arms() {
    while (arms) {
        // The link has to be read before the node is freed. The loop ends with arms null, ready
        // for gen_arms to push onto.
        ArmObject* n = arms->next;
        delete arms;
        arms = n;
    }
}

int FlareObject::arm_total() const {
    int k = 0;
    for (const ArmObject* a = arms; a; a = a->next) ++k;
    return k;
}

// While arm_update is 0 the setters only store their values. Otherwise the old list is dropped
// first, because gen_arms only adds arms and would pile a second star on the first.
void FlareObject::regenerate() {
    if (!arm_update) return;
    del_arms();
    gen_arms();
}

// Without a parent nothing changes, not even line_position, so set_parent must come before this
// call.
void FlareObject::set_line_position(double f) {
    if (!parent) return;
    line_position = f;
    parent->get_pos_from_linefrac(f, pos_x, pos_y);
}

void FlareObject::set_rdistort(double d) {
    // Values out of range are ignored rather than clamped, and the old one stays. The lower limit
    // also keeps the division in get_bounds away from zero.
    if (d >= 0.02 && d <= 50) rdistort = d;
}
void FlareObject::set_profile_type(int t) {
    if (t >= 1 && t <= 5) profile_type = t;
}
void FlareObject::set_type(int t) {
    if (t >= 1 && t <= 5) type = t;
}
void FlareObject::set_fbackfill_type(bool b) {
    fill_back = b ? 1 : 0;
    regenerate();
}
void FlareObject::set_arm_update(bool b) {
    arm_update = b ? 1 : 0;
    // Switching updates on rebuilds at once, which picks up everything stored while they were off.
    if (b) regenerate();
}
void FlareObject::set_narm(int n) {
    if (n < 1) return;
    arm_count = n;
    regenerate();
}
void FlareObject::set_special_dir(int d) {
    if (d < 1 || d > 4) return;
    special_dir = d;
    regenerate();
}
void FlareObject::set_symmetric(bool b) {
    symmetric = b ? 1 : 0;
    regenerate();
}
void FlareObject::set_user_random_seed(unsigned int s) {
    // Zero is a special seed: gen_arms then spaces the arms evenly instead of drawing them at
    // random.
    user_random_seed = s;
    regenerate();
}
void FlareObject::set_arm_radius(double a, double b) {
    arm_radius_min = std::min(a, b);
    arm_radius_max = std::max(a, b);
    regenerate();
}
void FlareObject::set_arm_width(double a, double b) {
    arm_width_min = std::min(a, b);
    arm_width_max = std::max(a, b);
    regenerate();
}
// The scales are copied into each arm when it is built, and this setter does not rebuild, so
// existing arms keep the old scales until the next regenerate. The same holds for
// set_special_scales and set_beam_harmonic_sets.
void FlareObject::set_arm_width_scales(double s, double e) {
    start_width_scale = std::max(s, 0.05);
    end_width_scale = std::max(e, 0.05);
}
void FlareObject::set_total_scale(double s) { total_scale = std::max(s, 0.01); }
void FlareObject::set_brightness(double b) { brightness = std::max(b, 0.0); }
void FlareObject::set_rotation(double degrees) {
    // Converts degrees to radians, so 90 becomes about 1.5708. Arms store their final angle, hence
    // the rebuild.
    rotation = degrees * 0.0174532925;
    regenerate();
}
void FlareObject::set_base_colour(double r, double g, double b, double a) {
    red = std::clamp(r, 0.0, 1.0);
    green = std::clamp(g, 0.0, 1.0);
    blue = std::clamp(b, 0.0, 1.0);
    alpha = std::clamp(a, 0.0, 1.0);
}
void FlareObject::set_spectral_frac(double f) { spectral_frac = std::clamp(f, 0.0, 1.0); }
void FlareObject::set_spectral_phase(double p) { spectral_phase = std::clamp(p, 0.0, 1.0); }
void FlareObject::set_spectral_cycles(double c) { spectral_cycles = std::clamp(c, 0.1, 10.0); }
void FlareObject::set_special_scales(double l, double w) {
    special_length_scale = std::max(l, 1.0);
    special_width_scale = std::max(w, 1.0);
}
void FlareObject::set_beam_harmonic_sets(int n) { harmonic_sets = std::clamp(n, 0, 3); }

bool FlareObject::get_bounds(double x, double y, double margin, double scale, double& x0, double& x1, double& y0,
                             double& y1) const {
    // A star has no single box here, and the outputs are left untouched; get_arm_bounds gives the
    // box of one arm.
    if (type == FLARE_ARMS) return false;
    // A distortion below 1 widens the box by its inverse. With scale 1, rdistort 0.5, radius 10,
    // fade-off 5 and margin 1, a disk gets S = 2 and e = 15 * 2 + 1 = 31.
    double S = rdistort < 1 ? scale / rdistort : scale;
    // A ring's fade-off may be negative (its edge is then drawn a margin
    // wide); the box must still reach the ring itself.
    double e = type == FLARE_IN_RING ? center_radius * S + margin
                                     : (center_radius + std::max(fade_off, 0.0)) * S + margin;
    x0 = x - e, x1 = x + e, y0 = y - e, y1 = y + e;
    return true;
}

void FlareObject::push_arm(ArmObject* a) {
    a->next = arms;
    arms = a;
}

// Expects an empty list, which regenerate provides. Arms are pushed at the front, so the list ends
// up in reverse order of creation, with the dominant arms at its tail.
void FlareObject::gen_arms() {
    const int n = arm_count;
    if (n <= 0) return;
    const double step = kTwoPi / n;
    // Restarting from the user's seed makes every rebuild with the same settings give the same
    // star.
    random_state = user_random_seed;

    auto dominant = [&](double angle) {
        ArmObject* a = new ArmObject(angle, special_length_scale * arm_radius_max,
                                     special_width_scale * arm_width_max, start_width_scale, end_width_scale);
        a->set_special(true);
        push_arm(a);
        if (symmetric) {
            double m = angle + kPi;
            if (m > kTwoPi) m -= kTwoPi;
            ArmObject* b = new ArmObject(m, a->length, a->width, start_width_scale, end_width_scale);
            b->set_special(true);
            push_arm(b);
        }
    };
    // Direction 2 adds an arm along the rotation, 3 one a quarter turn further, 4 both and 1
    // neither. These come on top of the arm_count arms.
    if (special_dir == 2 || special_dir == 4) dominant(rotation + 0);
    if (special_dir == 3 || special_dir == 4) dominant(rotation + kHalfPi);

    const bool seeded = user_random_seed != 0;
    for (int i = 0; i < n; ++i) {
        double angle, length, width;
        if (seeded) {
            // The three draws are made in this order for each arm, whatever the ranges, so
            // changing a length or width range leaves the angles alone. With radii 41 to 94, d2 =
            // 0.5 gives a length of 67.5.
            double d1 = norm_random(), d2 = norm_random(), d3 = norm_random();
            angle = d1 * kTwoPi + rotation;
            length = arm_radius_min + d2 * (arm_radius_max - arm_radius_min);
            width = arm_width_min + d3 * (arm_width_max - arm_width_min);
            // Widens the later arms tenfold: with n = 30 these are i = 16 to 29, fourteen arms.
            if (fill_back && i > n / 2) width *= 10;
        } else {
            angle = i * step + rotation;
            length = arm_radius_min;
            width = arm_width_min;
        }
        angle = wrap_once(angle);
        push_arm(new ArmObject(angle, length, width, start_width_scale, end_width_scale));
        if (seeded && symmetric)
            push_arm(new ArmObject(wrap_once(angle + kPi), length, width, start_width_scale, end_width_scale));
    }

    // Each set doubles the count and halves the spacing, and the half-spacing offset puts its arms
    // midway between those already there. With n = 30 the main arms are 12 degrees apart; the sets
    // add 30 arms from 6 degrees, 60 from 3 and 120 from 1.5, at 0.8, 0.64 and 0.512 of the
    // length.
    if (!seeded && harmonic_sets > 0) {
        double factor = 1;
        for (int k = 0; k < harmonic_sets; ++k) {
            factor *= 0.8;
            const int count = n << k;
            const double spacing = step / (1 << k);
            for (int j = 0; j < count; ++j)
                push_arm(new ArmObject(wrap_once(j * spacing + spacing / 2 + rotation), factor * arm_radius_min,
                                       arm_width_min, start_width_scale, end_width_scale));
        }
    }
}

// ---------------------------------------------------------------------------
// The effect's elements.

void Orrisel::make_primary_flare() {
    delete primary_flare;
    primary_flare = new FlareObject(1);
    // The parent is needed before the adjust call, whose first setter looks up the position
    // through it.
    primary_flare->set_parent(this);
    primary_flare->set_type(FLARE_ARMS);
    adjust_primary_flare();
}

void Orrisel::adjust_primary_flare() {
    FlareObject* f = primary_flare;
    if (!f) return;
    f->set_line_position(0);
    // Several setters below would each rebuild the whole list; with updates off they only store,
    // and set_arm_update(true) builds the arms once for all of them.
    f->set_arm_update(false);
    if (beams_v > 0) f->set_narm(beams_v);
    f->set_special_dir(beam_dominance);
    f->set_special_scales(special_length_v, special_width_v);
    f->set_symmetric(symmetric_v);
    f->set_arm_radius(min_radius_v, max_radius_v);
    f->set_arm_width(min_width_v, max_width_v);
    f->set_user_random_seed(static_cast<unsigned int>(flare_seed_v));
    f->set_beam_harmonic_sets(flare_harmonics_v);
    f->set_arm_update(true);
    f->set_rotation(flare_rotation_v);
    f->set_total_scale(flare_scale_v);
    f->set_arm_width_scales(start_width_v, end_width_v);
    f->set_base_colour(flare_colour_v[0], flare_colour_v[1], flare_colour_v[2], 1);
    f->set_brightness(flare_brightness);
    f->set_spectral_frac(spectral_frac_v);
    f->set_spectral_cycles(spectral_cycles_v);
    f->set_spectral_phase(spectral_phase_v);
    f->set_profile_type(flare_profile_v);
    // Last, so that the arms are made once more with every value final.
    f->set_fbackfill_type(fill_back_v);
}

void Orrisel::make_primary_glow() {
    delete primary_glow;
    primary_glow = new FlareObject(2);
    primary_glow->set_parent(this);
    primary_glow->set_type(FLARE_DISK);
    adjust_primary_glow();
}

void Orrisel::adjust_primary_glow() {
    FlareObject* g = primary_glow;
    if (!g) return;
    const double A = flare_aspect;
    g->set_line_position(0);
    g->set_center_radius(A * glow_radius_v);
    // The control gives the outer radius, while the object wants the distance beyond the inner
    // one: 15 and 20 give 5 times the aspect. The floor keeps the fade positive when the outer
    // radius is not the larger.
    g->set_fade_off(std::max(A * (glow_fade_v - glow_radius_v), 1e-6));
    g->set_brightness(std::max(glow_bright_v, 0.0));
    g->set_base_colour(glow_colour_v[0], glow_colour_v[1], glow_colour_v[2], 1);
    g->set_profile_type(glow_profile_v);
    g->set_rdistort(glow_distort_v);
}

void Orrisel::make_primary_fillglow() {
    delete primary_fillglow;
    primary_fillglow = new FlareObject(2);
    primary_fillglow->set_parent(this);
    primary_fillglow->set_type(FLARE_DISK);
    adjust_primary_fillglow();
}

void Orrisel::adjust_primary_fillglow() {
    FlareObject* g = primary_fillglow;
    if (!g) return;
    g->set_line_position(0);
    // With no solid core, this grey disk fades from its centre out to the longest ordinary arm's
    // radius.
    g->set_center_radius(0);
    g->set_fade_off(std::max(flare_aspect * max_radius_v, 1e-6));
    g->set_brightness(1);
    g->set_base_colour(0.3, 0.3, 0.3, 1);
    g->set_profile_type(1);
    g->set_rdistort(glow_distort_v);
}

void Orrisel::make_primary_ring() {
    delete primary_ring;
    primary_ring = new FlareObject(3);
    primary_ring->set_parent(this);
    adjust_primary_ring();
}

void Orrisel::adjust_primary_ring() {
    FlareObject* r = primary_ring;
    if (!r) return;
    const double A = flare_aspect;
    r->set_type(ring_type_v);
    r->set_line_position(ring_pos_v);
    r->set_center_radius(A * ring_radius_v);
    // Unlike the glow's, this difference keeps its sign: radius 50 with fade 40 gives -10 times
    // the aspect, a case get_bounds allows for.
    r->set_fade_off(A * (ring_fade_v - ring_radius_v));
    r->set_brightness(std::max(ring_bright_v, 0.0));
    r->set_base_colour(ring_colour_v[0], ring_colour_v[1], ring_colour_v[2], 1);
    r->set_shape(ring_sides_v);
    r->set_spectral_frac(ring_sf_v);
    r->set_spectral_cycles(ring_sc_v);
    r->set_spectral_phase(ring_sp_v);
    r->set_profile_type(ring_profile_v);
    r->set_rdistort(ring_distort_v);
    r->set_rotation(ring_rotation_v);
}

void Orrisel::delete_spots() {
    while (spot_list) {
        FlareObject* n = spot_list->next;
        delete spot_list;
        spot_list = n;
    }
}

int Orrisel::spot_total() const {
    int k = 0;
    for (const FlareObject* s = spot_list; s; s = s->next) ++k;
    return k;
}

void Orrisel::make_spot_set() {
    delete_spots();
    // A negative count becomes zero, which leaves an empty list. Using both sides doubles the
    // number, so 30 becomes 60.
    int count = std::max(spot_count, 0) * (spots_both_sides_v ? 2 : 1);
    for (int i = 0; i < count; ++i) {
        FlareObject* s = new FlareObject(4 + i);
        s->set_parent(this);
        s->next = spot_list;
        spot_list = s;
    }
    adjust_spot_set();
}

void Orrisel::adjust_spot_set() {
    // Reseeding on each call keeps the spots still from frame to frame, since the same draws go to
    // the same list places.
    set_random_seed(static_cast<unsigned int>(spot_seed_v));
    for (FlareObject* s = spot_list; s; s = s->next) {
        double d[8];
        // Every spot takes eight draws, used or not, so a change of one setting never shifts the
        // numbers of the spots after it.
        for (double& v : d) v = norm_random();
        // Maps the draw to -1 to 1 for both sides, or leaves it at 0 to 1; a draw of 0.25 becomes
        // -0.5 or stays 0.25.
        s->set_line_position(spots_both_sides_v ? 2 * d[0] - 1 : d[0]);
        s->set_center_radius(spot_min_radius_v + d[1] * (spot_max_radius_v - spot_min_radius_v));
        s->set_fade_off(spot_min_fade_v + d[2] * (spot_max_fade_v - spot_min_fade_v));
        s->set_brightness(std::max((1 - d[3] * spot_bright_var_v) * spot_bright_v, 0.0));
        const double* p = spot_prob;
        // The first three shares are summed as thresholds and the last type takes the rest. With
        // shares 0.5, 0.25 and 0.25, a draw of 0.6 picks FLARE_OUT_RING.
        int type = d[4] < p[0]                 ? FLARE_DISK
                   : d[4] < p[0] + p[1]        ? FLARE_OUT_RING
                   : d[4] < p[0] + p[1] + p[2] ? FLARE_IN_RING
                                               : FLARE_SYM_RING;
        s->set_type(type);
        // Each channel moves on its own by up to half the variation, so 0.5 shifts it by at most
        // 0.25 either way; set_base_colour clamps the result.
        s->set_base_colour(spot_colour_v[0] + (d[5] - 0.5) * spot_hue_var_v,
                           spot_colour_v[1] + (d[6] - 0.5) * spot_hue_var_v,
                           spot_colour_v[2] + (d[7] - 0.5) * spot_hue_var_v, 1);
        s->set_shape(spot_sides_v);
        s->set_rotation(spot_rotation_v);
        s->set_total_scale(std::max(spot_scale_v, 0.01));
        s->set_rdistort(spot_distort_v);
    }
}
