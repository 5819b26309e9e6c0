// The effect object: its state, the coordinate conventions, the controls
// turned into engine parameters and the per-frame sequence.
#include "Orrisel.h"

#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Turns the panel's values into a finished flare frame. ProcessFrame sizes four float planes to
// the input, fixes the coordinate scale, copies the controls into plain members, rebuilds the
// elements whose flags are set and then hands rows to workers one pass at a time. The coordinate
// helpers depend on flare_aspect and on the plane size, so both have to be settled before anything
// is placed or drawn. A plane_width of -1 means there are no planes, and the frame is then copied
// through. Colour channels are scaled by kInv15, which takes 32767 to 1.0.
constexpr double kInv15 = 1.0 / 32767.0;

// The Light, Obscure and Track clips are read at input raster positions; a
// clip of another size is treated as absent rather than read out of bounds.
const ImageKx* matching(const SourceKx& s, const ImageKx* input) {
    // A null result is an ordinary answer here: the callers then use the panel's light colour or
    // leave the brightness undimmed.
    if (!s.image || !input) return nullptr;
    if (s.image->width != input->width || s.image->height != input->height) return nullptr;
    return s.image;
}

}  // namespace

// remake_all starts at 1 so that the first frame builds every element; until then the element
// pointers are null. The plane size starts at -1, which no real frame can match, so the first
// frame also allocates.
Orrisel::Orrisel()
    : remake_all(1), pass_type(0), remake_spots(0), remake_flare(0), remake_fringe(0), retake_template(0),
      light_x(0), light_y(0), light_radius(0), light_brightness(0), line_len(0), contrast_v(1), dither_v(0),
      use_obscure_v(0), dir_obscure_v(0), flare_on_v(0), glow_on_v(0), fillglow_on_v(0), ring_on_v(0),
      spots_on_v(0), track_light_v(0), track_template_radius(0), track_search_size(0), use_track_clip_v(0),
      light_colour_v{1, 1, 1}, light_clip_fraction(0), beams_v(0), beam_dominance(1), symmetric_v(0),
      flare_rotation_v(0), flare_scale_v(1), flare_brightness(0), flare_seed_v(0), fill_back_v(0),
      min_radius_v(0), max_radius_v(0), min_width_v(0), max_width_v(0), start_width_v(1), end_width_v(1),
      flare_colour_v{1, 1, 1}, spectral_frac_v(0), spectral_cycles_v(1), spectral_phase_v(0), flare_profile_v(1),
      flare_distortion(1), special_bright_v(1), special_length_v(1), special_width_v(1), flare_harmonics_v(0),
      glow_radius_v(0), glow_fade_v(0), glow_bright_v(0), glow_colour_v{1, 1, 1}, glow_profile_v(1),
      glow_distort_v(1), ring_pos_v(0), ring_radius_v(0), ring_fade_v(0), ring_bright_v(0), ring_colour_v{1, 1, 1},
      ring_type_v(5), ring_sides_v(0), ring_sf_v(0), ring_sc_v(1), ring_sp_v(0), ring_profile_v(1),
      ring_distort_v(1), ring_rotation_v(0), fringe_freq_v(1), fringe_amp_v(0), fringe_seed_v(0), spot_count(0),
      spot_sides_v(0), spot_rotation_v(0), spot_scale_v(1), spot_bright_v(0), spot_distort_v(1), spot_seed_v(0),
      spot_min_radius_v(0), spot_max_radius_v(0), spot_min_fade_v(0), spot_max_fade_v(0), spot_hue_var_v(0),
      spot_bright_var_v(0), spot_colour_v{1, 1, 1}, spots_both_sides_v(0), spot_prob{1, 0, 0, 0},
      plane_red(nullptr), plane_green(nullptr), plane_blue(nullptr), plane_cover(nullptr), plane_width(-1),
      plane_height(-1), primary_flare(nullptr), primary_glow(nullptr), primary_fillglow(nullptr),
      primary_ring(nullptr), spot_list(nullptr), tracker(nullptr), spot_random_state(0), result_aspect1(1),
      result_aspect2(1), pixel_aspect(1), flare_aspect(0), eff_light_colour{1, 1, 1}, obscured_bright(0),
      spectrum_table{}, fringe_table(nullptr), fringe_random_state(0), dir_atten_table{}, saved_flare(0),
      saved_glow(0), saved_ring(0), saved_secs(0) {
    // ProcessFrame has no rebuild step for the spectrum, unlike the elements and the fringe table,
    // so it is made here.
    make_spectrum();
    tracker = new SimpleTracker();
    light_handle.diagonals = 1;
}

// Each resource goes back to the allocator family it belongs to: planes through kx_image_free, the
// fringe table through kx_free, and the tracker and primary elements through delete. Mixing these
// would corrupt a heap.
Orrisel::~Orrisel() {
    free_drawing_buffers();
    if (fringe_table) kx_free(fringe_table, __FILE__, __LINE__);
    fringe_table = nullptr;
    delete tracker;
    delete primary_flare;
    delete primary_glow;
    delete primary_fillglow;
    delete primary_ring;
    delete_spots();
}

// ---------------------------------------------------------------------------
// Coordinates.

void Orrisel::find_coord_xfm_consts() {
    // The result's aspect values win over the input's. With neither image present, the values from
    // the last call stay in force, or 1 and 1 from the constructor.
    const ImageKx* img = result.image ? result.image : input.image;
    if (img) {
        result_aspect1 = img->aspect;
        result_aspect2 = img->aspect2;
    }
    pixel_aspect = result_aspect2 != 0.0 ? result_aspect1 / result_aspect2 : 1.0;
    const ImageKx* in = input.image;
    // The aspect of the picture as displayed: 1920 by 1080 with square pixels gives about 1.778,
    // so x runs from -1.778 to 1.778 while y stays within -1 to 1.
    if (in && in->height > 0) {
        flare_aspect = static_cast<double>(in->width) / in->height * pixel_aspect;
    } else if (flare_aspect <= 0) {
        // Between frames (the overlay) the last frame's aspect stands; before
        // any frame the viewer's shape gives it.
        flare_aspect = view_height > 0 && view_width > 0
                           ? static_cast<double>(view_width) / view_height * pixel_aspect
                           : 1.0;
    }
    // The negated test catches NaN as well as zero and negative values. The conversions back from
    // flare units divide by 2 * flare_aspect, so it has to end up positive.
    if (!(flare_aspect > 0)) flare_aspect = 1.0;
}

// With A = 1.5, the position (0.75, 0.25) becomes x = 3 * 0.75 - 1.5 = 0.75 and y = -0.5. Nothing
// is clamped, so a light may lie outside the frame.
void Orrisel::VESKO_norm_to_flare_norm(double u, double v, double& x, double& y) const {
    const double A = flare_aspect;
    x = 2 * A * u - A;
    y = 2 * v - 1;
}

// The exact inverse: with A = 1.5, x = 0.75 gives 2.25 / 3 = 0.75 again.
void Orrisel::flare_norm_to_VESKO_norm(double x, double y, double& u, double& v) const {
    const double A = flare_aspect;
    u = (x + A) / (2 * A);
    v = (y + 1) * 0.5;
}

// Dividing by w - 1 puts the first column at -A and the last at +A. With 101 columns and A = 1,
// column 75 lands on 0.5. A single column, or no plane at all, gives the centre instead of a
// division by zero.
double Orrisel::raster_x_to_flare_norm(int i) const {
    const int w = plane_width;
    return w > 1 ? 2 * flare_aspect * i / (w - 1) - flare_aspect : 0.0;
}

double Orrisel::raster_y_to_flare_norm(int j) const {
    const int h = plane_height;
    return h > 1 ? 2.0 * j / (h - 1) - 1 : 0.0;
}

int Orrisel::flare_norm_to_raster_x(double x) const {
    const int w = plane_width;
    if (w <= 0) return 0;
    double f = (x + flare_aspect) / (2 * flare_aspect) * (w - 1) + 0.5;
    if (!(f > 0)) return 0;
    if (f > w - 1) return w - 1;
    return static_cast<int>(f);
}

// Same rounding and limits as for columns, but the scale is fixed at -1 to 1 and needs no aspect.
int Orrisel::flare_norm_to_raster_y(double y) const {
    const int h = plane_height;
    if (h <= 0) return 0;
    double f = (y + 1) * 0.5 * (h - 1) + 0.5;
    if (!(f > 0)) return 0;
    if (f > h - 1) return h - 1;
    return static_cast<int>(f);
}

// Gives an inclusive pixel box cut down to one worker's rows. A box over rows 30 to 40 widens to
// 29 to 41; a worker holding rows 50 to 99 then gets j0 = 50 and j1 = 41, an empty range its loops
// skip. Columns behave differently: a box wholly left of the frame still yields columns 0 and 1,
// because the conversion clamps. The result is therefore a limit on where to look, not proof that
// a pixel is covered.
void Orrisel::norm_bounds_to_raster_bounds(double x0, double x1, double y0, double y1, int first_row, int last_row,
                                           int& i0, int& i1, int& j0, int& j1) const {
    i0 = flare_norm_to_raster_x(x0);
    i1 = flare_norm_to_raster_x(x1);
    j0 = flare_norm_to_raster_y(y0);
    j1 = flare_norm_to_raster_y(y1);
    if (i0 > i1) std::swap(i0, i1);
    if (j0 > j1) std::swap(j0, j1);
    // The extra pixel on each side covers what rounding to the nearest pixel may have cut off. It
    // has to follow the swaps, since widening a reversed pair would shrink it.
    --i0, ++i1, --j0, ++j1;
    j0 = std::max({j0, first_row, 0});
    j1 = std::min({j1, last_row, plane_height - 1});
    i0 = std::max(i0, 0);
    i1 = std::min(i1, plane_width - 1);
}

// Walks from the light towards the frame centre at (0, 0) and on past it. With the light at (0.6,
// -0.8) and line_len 2, f = 0.5 lands on the centre and f = 1 on (-0.6, 0.8).
void Orrisel::get_pos_from_linefrac(double f, double& x, double& y) const {
    double dx = -light_x, dy = -light_y;
    double l2 = dx * dx + dy * dy;
    // A light practically on the centre has no direction to normalise; the tiny offset is used as
    // it is, so every fraction stays close to the light.
    if (l2 > 1e-9) {
        double l = std::sqrt(l2);
        dx /= l;
        dy /= l;
    }
    x = light_x + f * line_len * dx;
    y = light_y + f * line_len * dy;
}

// Hue comes out in degrees. For (0.2, 0.6, 0.4) the spread is 0.4 and green is largest, so h =
// (0.4 - 0.2) / 0.4 + 2 = 2.5 sectors, or 150 degrees, with s about 0.667 and v = 0.6.
void Orrisel::rgb_to_hsv(double r, double g, double b, double& h, double& s, double& v) {
    double mx = std::max({r, g, b}), mn = std::min({r, g, b});
    v = mx;
    double d = mx - mn;
    s = std::fabs(static_cast<float>(mx)) <= 1e-6f ? 0.0 : d / mx;
    // A grey has no hue, and its spread of zero could not be divided by below.
    if (std::fabs(s) < 1e-6) {
        h = 0;
        return;
    }
    if (r == mx) h = (g - b) / d;
    else if (g == mx) h = (b - r) / d + 2;
    else h = (r - g) / d + 4;
    h *= 60;
    // Only the red sector can go negative: (1, 0, 0.5) gives -30, which wraps to 330.
    if (h < 0) h += 360;
    if (h > 360) h -= 360;
}

void Orrisel::hsv_to_rgb(double h, double s, double v, double& r, double& g, double& b) {
    if (std::fabs(s) < 1e-6) {
        r = g = b = v;
    } else {
        if (h >= 360) h -= 360;
        h /= 60;
        int i = static_cast<int>(std::floor(h));
        double f = h - i;
        double p = v * (1 - s), q = v * (1 - s * f), t = v * (1 - s * (1 - f));
        switch (i) {
            case 0: r = v, g = t, b = p; break;
            case 1: r = q, g = v, b = p; break;
            case 2: r = p, g = v, b = t; break;
            case 3: r = p, g = q, b = v; break;
            case 4: r = t, g = p, b = v; break;
            default: r = v, g = p, b = q; break;
        }
    }
    // Results are held to 0..1, so a colour with v above 1 does not survive a round trip.
    r = std::clamp(r, 0.0, 1.0);
    g = std::clamp(g, 0.0, 1.0);
    b = std::clamp(b, 0.0, 1.0);
}

// ---------------------------------------------------------------------------
// Planes.

void Orrisel::free_drawing_buffers() {
    // Clearing the pointers makes a second call harmless. The stored size is left alone here;
    // allocate_drawing_buffers resets it.
    for (float** p : {&plane_red, &plane_green, &plane_blue, &plane_cover}) {
        if (*p) kx_image_free(*p, __FILE__, __LINE__);
        *p = nullptr;
    }
}

// Reuses the planes while the size stays the same, contents included, so the caller has to clear
// them before drawing.
bool Orrisel::allocate_drawing_buffers(int w, int h) {
    // Testing one plane is enough, because a failed allocation of any of them releases the other
    // three.
    if (plane_red && plane_width == w && plane_height == h) return true;
    free_drawing_buffers();
    // Marked invalid before anything can fail, so each early return leaves -1, which ProcessFrame
    // reads as no planes.
    plane_width = plane_height = -1;
    if (w <= 0 || h <= 0) {
        retake_template = 1;
        return false;
    }
    // Widened before multiplying: the product of two int sizes could overflow for a very large
    // frame.
    size_t bytes = static_cast<size_t>(w) * static_cast<size_t>(h) * sizeof(float);
    for (float** p : {&plane_red, &plane_green, &plane_blue, &plane_cover})
        *p = static_cast<float*>(kx_image_malloc(bytes, __FILE__, __LINE__));
    if (!plane_red || !plane_green || !plane_blue || !plane_cover) {
        free_drawing_buffers();
        retake_template = 1;
        return false;
    }
    plane_width = w;
    plane_height = h;
    return true;
}

// ---------------------------------------------------------------------------
// Controls into engine parameters.

void Orrisel::get_control_values_from_ui_pf() {
    // Needs the current flare_aspect, so find_coord_xfm_consts has to run first.
    VESKO_norm_to_flare_norm(light_pos.x, light_pos.y, light_x, light_y);
    light_radius = light_rad.value;
    light_brightness = light_bright.value;
    line_len = line_length.value;
    contrast_v = contrast.value;
    // The control is in percent: 25 becomes 0.25.
    dither_v = dither.value / 100.0;
    use_obscure_v = use_obscure.value;
    dir_obscure_v = dir_obscure.value;
    flare_on_v = flare_on.value;
    glow_on_v = glow_on.value;
    fillglow_on_v = gbackfill.value;
    ring_on_v = ring_on.value;
    spots_on_v = secondaries_on.value;
    track_light_v = track_light.value;
    track_template_radius = track_template_r.value;
    track_search_size = track_search_s.value;
    use_track_clip_v = use_track_clip.value;
    light_colour_v[0] = light_colour.r * kInv15;
    light_colour_v[1] = light_colour.g * kInv15;
    light_colour_v[2] = light_colour.b * kInv15;
    light_clip_fraction = light_clip_frac.value;
    beams_v = beams.value;
    beam_dominance = beam_dom.value;
    symmetric_v = symmetric_beams.value;
    flare_rotation_v = flare_rotation.value;
    flare_scale_v = flare_scale.value;
    flare_brightness = flare_bright.value;
    flare_seed_v = flare_seed.value;
    fill_back_v = fbackfill.value;
    min_radius_v = min_radius.value;
    max_radius_v = max_radius.value;
    min_width_v = min_width.value;
    max_width_v = max_width.value;
    start_width_v = start_width.value;
    end_width_v = end_width.value;
    flare_colour_v[0] = flare_colour.r * kInv15;
    flare_colour_v[1] = flare_colour.g * kInv15;
    flare_colour_v[2] = flare_colour.b * kInv15;
    spectral_frac_v = spectral_frac.value;
    spectral_cycles_v = spectral_cycles.value;
    spectral_phase_v = spectral_phase.value;
    flare_profile_v = flare_profile.value;
    flare_distortion = flare_distort.value;
    special_bright_v = special_bright.value;
    special_length_v = special_length.value;
    special_width_v = special_width.value;
    flare_harmonics_v = flare_harmonics.value;
    glow_radius_v = glow_radius.value;
    glow_fade_v = glow_fade.value;
    glow_bright_v = glow_bright.value;
    glow_colour_v[0] = glow_colour.r * kInv15;
    glow_colour_v[1] = glow_colour.g * kInv15;
    glow_colour_v[2] = glow_colour.b * kInv15;
    glow_profile_v = glow_profile.value;
    glow_distort_v = glow_distort.value;
    ring_pos_v = ring_pos.value;
    ring_radius_v = ring_radius.value;
    ring_fade_v = ring_fade.value;
    ring_bright_v = ring_bright.value;
    ring_colour_v[0] = ring_colour.r * kInv15;
    ring_colour_v[1] = ring_colour.g * kInv15;
    ring_colour_v[2] = ring_colour.b * kInv15;
    // The offset lines the list up with the element type codes: a value of 1 becomes
    // FLARE_OUT_RING and 3 becomes FLARE_SYM_RING.
    ring_type_v = ring_type.value + 2;
    ring_sides_v = ring_sides.value;
    ring_sf_v = ring_spectral_frac.value;
    ring_sc_v = ring_spectral_cycles.value;
    ring_sp_v = ring_spectral_phase.value;
    ring_profile_v = ring_profile.value;
    ring_distort_v = ring_distort.value;
    ring_rotation_v = ring_rotation.value;
    fringe_freq_v = fringe_freq.value;
    fringe_amp_v = fringe_amp.value;
    fringe_seed_v = fringe_seed.value;
    spot_count = spots.value;
    spot_sides_v = spot_sides.value;
    spot_rotation_v = spot_rotation.value;
    spot_scale_v = spot_scale.value;
    spot_bright_v = spot_bright.value;
    spot_distort_v = spot_distort.value;
    spot_seed_v = spot_seed.value;
    spot_min_radius_v = spot_min_radius.value;
    spot_max_radius_v = spot_max_radius.value;
    spot_min_fade_v = spot_min_fade.value;
    spot_max_fade_v = spot_max_fade.value;
    spot_hue_var_v = spot_hue_var.value;
    spot_bright_var_v = spot_bright_var.value;
    spot_colour_v[0] = spot_colour.r * kInv15;
    spot_colour_v[1] = spot_colour.g * kInv15;
    spot_colour_v[2] = spot_colour.b * kInv15;
    spots_both_sides_v = spots_both_sides.value;
    double p[4] = {spot_disk_prob.value, spot_out_ring_prob.value, spot_in_ring_prob.value,
                   spot_sym_ring_prob.value};
    double sum = p[0] + p[1] + p[2] + p[3];
    // Turns the four weights into shares: 1, 1, 2 and 0 become 0.25, 0.25, 0.5 and 0. Weights that
    // sum to almost nothing are kept as they are, to avoid dividing by zero.
    for (int k = 0; k < 4; ++k) spot_prob[k] = sum > 1e-4 ? p[k] / sum : p[k];
}

// ---------------------------------------------------------------------------
// The light's colour and how much of it the Obscure clip lets through.

void Orrisel::find_light_colour_and_obscured_brightness() {
    // The inner max keeps the upper limit from dropping below the lower one when there are no
    // planes, a case std::clamp leaves undefined.
    int lx = std::clamp(flare_norm_to_raster_x(light_x), 0, std::max(plane_width - 1, 0));
    int ly = std::clamp(flare_norm_to_raster_y(light_y), 0, std::max(plane_height - 1, 0));
    const ImageKx* in = input.image;

    const ImageKx* lc = matching(light, in);
    // The control holds a 32-bit float: compared as one, a panel value of
    // 0.0005 is not above the threshold.
    if (static_cast<float>(light_clip_fraction) > 0.0005f && lc) {
        // A single pixel under the light is sampled. A fraction of 0.25 with full red in the clip
        // and 0.2 on the panel gives 0.25 + 0.75 * 0.2 = 0.4.
        const PixelKx& p = lc->rows[ly][lx];
        const double f = light_clip_fraction;
        eff_light_colour[0] = f * p.r * kInv15 + (1 - f) * light_colour_v[0];
        eff_light_colour[1] = f * p.g * kInv15 + (1 - f) * light_colour_v[1];
        eff_light_colour[2] = f * p.b * kInv15 + (1 - f) * light_colour_v[2];
    } else {
        for (int k = 0; k < 3; ++k) eff_light_colour[k] = light_colour_v[k];
    }

    // Full brightness is the starting point and stands whenever the switch is off, the clip does
    // not match or no pixel gets counted.
    obscured_bright = light_brightness;
    const ImageKx* ob = matching(obscure, in);
    if (!use_obscure_v || !ob) return;
    // The radius is a share of the frame width, used in pixels for both directions: 0.02 of 1000
    // columns is 20 pixels.
    const double R = plane_width * light_radius;
    // The box is padded because the cast drops fractions; the circle test below makes the real
    // choice. Near a frame edge, the average covers just the part of the circle inside the frame.
    int c0 = std::max(static_cast<int>(lx - R) - 1, 0), c1 = std::min(static_cast<int>(lx + R) + 1, plane_width - 1);
    int r0 = std::max(static_cast<int>(ly - R) - 1, 0), r1 = std::min(static_cast<int>(ly + R) + 1, plane_height - 1);
    double sum = 0;
    long count = 0;
    for (int row = r0; row <= r1; ++row)
        for (int col = c0; col <= c1; ++col) {
            double dx = col - lx, dy = row - ly;
            if (dx * dx + dy * dy <= R * R) {
                sum += ob->rows[row][col].r;
                ++count;
            }
        }
    // Only the red channel counts. An average of three quarters of full scale leaves a quarter of
    // the brightness, and full white puts the light out.
    if (count) obscured_bright = (1 - sum / 32767.0 / count) * light_brightness;
}

// ---------------------------------------------------------------------------

int Orrisel::ProcessFrame() {
    ImageKx* in = input.image;
    ImageKx* out = result.image;
    if (!in || !out) return 0;
    // The return value is not needed: a failure shows as plane_width at -1 in the next test.
    allocate_drawing_buffers(in->width, in->height);
    if (plane_width > 0) {
        const size_t n = static_cast<size_t>(plane_width) * plane_height;
        // The planes outlive the frame, so the last frame's light has to be wiped before new light
        // goes in.
        for (float* p : {plane_red, plane_green, plane_blue, plane_cover}) std::memset(p, 0, n * sizeof(float));
        find_coord_xfm_consts();
        get_control_values_from_ui_pf();
        // The control read sets light_x and light_y from the panel, so it has to come before
        // tracking, not after.
        if (track_light_v) track_light_position();
        // The host's frame height is the full-resolution one whatever the
        // proxy factor; the plane is that height over the factor.
        const int full_height = DLheight > 0 ? DLheight : static_cast<int>(std::lround(plane_height * in->scale));
        // 540 rows at scale 2 and 1080 rows at scale 1 both stand for 1080, so changing proxy does
        // not rebuild the fringes. fringe_height starts at 0, which makes the first frame differ.
        if (full_height != fringe_height) {
            fringe_height = full_height;
            remake_fringe = 1;
        }
        if (remake_all) {
            make_primary_flare();
            make_primary_glow();
            make_primary_fillglow();
            make_primary_ring();
            make_spot_set();
            make_fringe_table();
            remake_all = 0;
        }
        if (remake_flare) {
            make_primary_flare();
            remake_flare = 0;
        }
        if (remake_spots) {
            make_spot_set();
            remake_spots = 0;
        }
        if (remake_fringe) {
            make_fringe_table();
            remake_fringe = 0;
        }
        // Runs on every frame and after the rebuilds, because a rebuild may replace the very
        // object being adjusted.
        adjust_primary_flare();
        adjust_primary_glow();
        adjust_primary_fillglow();
        adjust_primary_ring();
        adjust_spot_set();
        // Done here, ahead of the passes, so that workers find the arms' derived values already
        // settled.
        if (primary_flare)
            for (ArmObject* a = primary_flare->arms; a; a = a->next) a->compute_drawing_parameters();
        // Samples the clips at the light's position, so it has to follow tracking.
        find_light_colour_and_obscured_brightness();
        if (dir_obscure_v && use_obscure_v) make_directional_attenuation_table();

        const int rows = plane_height;
        // pass_type is one member shared by all workers, so it is set before the call and must not
        // change while rows are being processed.
        if (flare_on_v) pass_type = 1, MultiProcess(&Orrisel::OrriselChunk, rows);
        if (glow_on_v) pass_type = 2, MultiProcess(&Orrisel::OrriselChunk, rows);
        // The pass numbers are labels, not an order: 6 runs between 2 and 3.
        if (fillglow_on_v) pass_type = 6, MultiProcess(&Orrisel::OrriselChunk, rows);
        if (ring_on_v) pass_type = 3, MultiProcess(&Orrisel::OrriselChunk, rows);
        if (spots_on_v) pass_type = 4, MultiProcess(&Orrisel::OrriselChunk, rows);
        // Runs whatever the switches say, once the drawing passes are through with the planes.
        pass_type = 5;
        MultiProcess(&Orrisel::OrriselChunk, rows);
    } else if (out->width == in->width && out->height == in->height) {
        // Without planes nothing can be drawn; the frame passes through
        // rather than leaving the host's result buffer as it was.
        out->CopyRGB(in);
    }
    // Covers both branches above. An aborted render skips it, as does a result whose size differs
    // from the input's.
    if (!AbortRender() && out->width == in->width && out->height == in->height) out->CopyAlpha(in);
    return plane_width > 0 ? 1 : 0;
}
