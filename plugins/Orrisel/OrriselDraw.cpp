// The drawing passes: elements added into the float planes, the composite
// onto the input, the fall-off profiles and the three run-time tables.
#include "Orrisel.h"

#include "kx_heap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>

namespace {

constexpr double kTwoPi = 6.2831853;
constexpr double kHalfPi = 1.570796325;

// Shared by every worker of the composite: each pixel's three draws are one
// compare-and-swap of the whole nine-step advance, so no update is lost.
std::atomic<uint32_t> dither_random_state{1234567u};

double fold3(uint32_t s1, uint32_t s2, uint32_t s3) {
    // Joins high bits of three steps into one 31-bit number. s1 gives the top bits, s2 the middle
    // and s3 the low 15, and where the fields overlap they are mixed by exclusive or. The result
    // runs from 0 to 1 with both ends possible, so callers must not assume it stays below 1.
    uint32_t v = (((s1 >> 16) << 17) ^ ((s2 >> 7) & 0xfffe00u) ^ ((s3 >> 16) & 0x7fffu)) & 0x7fffffffu;
    return v / 2147483647.0;
}

// Three norm draws (nine steps) from the shared state, as one update.
void dither_triplet(double d[3]) {
    uint32_t old = dither_random_state.load(std::memory_order_relaxed);
    uint32_t s[9];
    do {
        uint32_t x = old;
        // When the exchange fails it loads the current state into old, so all nine steps are
        // worked out again from there. The draws are folded only after it succeeds. Relaxed order
        // is enough because no other data is published through this state.
        for (uint32_t& v : s) v = x = orrisel_lcg_step(x);
    } while (!dither_random_state.compare_exchange_weak(old, s[8], std::memory_order_relaxed));
    for (int k = 0; k < 3; ++k) d[k] = fold3(s[3 * k], s[3 * k + 1], s[3 * k + 2]);
}

}  // namespace

double self_contained_norm_random() {
    // Takes three steps from the same sequence the composite's dither uses, so a call here shifts
    // the values later pixels get.
    uint32_t old = dither_random_state.load(std::memory_order_relaxed);
    uint32_t s1, s2, s3;
    do {
        s1 = orrisel_lcg_step(old);
        s2 = orrisel_lcg_step(s1);
        s3 = orrisel_lcg_step(s2);
    } while (!dither_random_state.compare_exchange_weak(old, s3, std::memory_order_relaxed));
    return fold3(s1, s2, s3);
}

int self_contained_short_rand() {
    uint32_t old = dither_random_state.load(std::memory_order_relaxed), s;
    do {
        s = orrisel_lcg_step(old);
    } while (!dither_random_state.compare_exchange_weak(old, s, std::memory_order_relaxed));
    // One step, keeping 15 bits: the result is 0 to 32767.
    return static_cast<int>((s >> 16) & 0x7fff);
}

// Restarts the sequence for all the draws above. With several workers the same seed still does not
// fix which pixel gets which draw, since that depends on who reaches the state first.
void orrisel_reset_dither_state(uint32_t s) { dither_random_state.store(s); }

// ---------------------------------------------------------------------------
// Shapes.

double Orrisel::profile(double x, double power, int type) {
    // x is 0 where the light ends and 1 at its full side. At x = 0.5 type 2 gives 0.5 with power
    // 1, type 3 about 0.71 and type 4 0.25. Type 5 peaks at x = 2/3 and falls back to about 0.71
    // at 1. Only type 2 uses power, and an unlisted type is linear.
    switch (type) {
        case 2: return std::pow(3 * x * x - 2 * x * x * x, power);
        case 3: return std::sin(x * kHalfPi);
        case 4: {
            double t = (std::sin((2 * x - 1) * kHalfPi) + 1) * 0.5;
            return t * t;
        }
        case 5: return std::sin(1.5 * x * kHalfPi);
        default: return x;
    }
}

void Orrisel::FindPolar(double x, double y, double cx, double cy, double rot, double dist, double& radius,
                        double& angle) {
    // The offset points from the first point to the second. Disks and rings pass the pixel first,
    // while draw_arms passes the light first to get the direction out to the pixel. Swapping the
    // points leaves the radius alone but turns the angle by half a turn.
    double dx = cx - x, dy = cy - y;
    // Rotation matters to the radius only when there is distortion, so a dist within 0.001 of 1
    // skips the sine and cosine. The angle comes from the undistorted offset in both cases.
    if (std::fabs(static_cast<float>(dist - 1)) > 0.001f) {
        double cr = std::cos(rot), sr = std::sin(rot);
        double u = dx * cr - dy * sr, v = (dy * cr + dx * sr) * dist;
        radius = std::sqrt(u * u + v * v);
    } else {
        radius = std::sqrt(dx * dx + dy * dy);
    }
    angle = std::atan2(dy, dx);
    if (angle < 0) angle += kTwoPi;
    // Only one turn is taken off, so rot must lie between 0 and a full turn for the angle to end
    // up in the range the table lookups and ModifyRadii work with.
    angle += rot;
    if (angle > kTwoPi) angle -= kTwoPi;
}

void Orrisel::ModifyRadii(double theta, const FlareObject* e, double& outer, double& inner, double r,
                          double& fraction) {
    const int n = e->shape;
    if (n >= 3) {
        // Turns a circle into a polygon by pulling both radii in between the corners. For four
        // sides h is 45 degrees: at theta 45 the factor is 1, a corner, and at 90 delta is 0 and
        // the factor is cos 45, about 0.71, the middle of an edge. Fewer than three sides leaves
        // the circle. Both radii take the same factor, so their ratio holds.
        double h = kTwoPi / (2 * n);
        double t = theta - h;
        if (t <= 0) t += kTwoPi;
        int k = static_cast<int>(t / (2 * h));
        double delta = h - (theta - (k * kTwoPi / n + h));
        double m = std::cos(h) / std::cos(delta);
        outer *= m;
        inner *= m;
    }
    // Measured against the outer radius after the polygon factor, so colour bands follow the
    // sides. A vanishing radius gives 0 rather than a division by zero.
    fraction = outer > 1e-5 ? r / outer : 0.0;
}

// ---------------------------------------------------------------------------
// Colour.

void Orrisel::add_colour(int i, int j, double v, double b, double r, double g, double bl, double a, double sf,
                         double p) {
    double sr = 0, sg = 0, sb = 0;
    if (sf > 0) get_spectral_colour(p, sr, sg, sb);
    const double e = v * b, O = obscured_bright;
    // There is no bounds check, so i and j must lie inside the planes. The sums are plain
    // additions, so two workers must not draw the same row at once.
    const size_t k = static_cast<size_t>(j) * plane_width + i;
    plane_red[k] += static_cast<float>((r * (1 - sf) + sf * sr) * e * eff_light_colour[0] * O);
    plane_green[k] += static_cast<float>((g * (1 - sf) + sf * sg) * e * eff_light_colour[1] * O);
    plane_blue[k] += static_cast<float>((bl * (1 - sf) + sf * sb) * e * eff_light_colour[2] * O);
    // Cover leaves out the light colour. The composite reads it only to tell which pixels an
    // element has reached.
    plane_cover[k] += static_cast<float>(e * a * O);
}

void Orrisel::make_spectrum() {
    CLRKx clr;
    // On failure the table keeps what it held before.
    if (!clr.CLR_init(400, 700, nullptr)) return;
    double spect[301];
    for (int i = 0; i <= 300; ++i) {
        for (int k = 0; k <= 300; ++k) {
            int d = std::abs(k - i);
            // Each entry is the colour of a narrow band around its place in the 400 to 700 range.
            // The weight falls by 1/81 per step, to about 0.51 at 40 steps away, and is zero
            // beyond that.
            spect[k] = d <= 40 ? 1 - d * 0.012345679012345678 : 0.0;
        }
        CLR_XYZ c = clr.CLR_spect_to_rgb(spect);
        spectrum_table[0][i] = c.x;
        spectrum_table[1][i] = c.y;
        spectrum_table[2][i] = c.z;
    }
    double mx = -1e300, mn = 1e300;
    for (auto& ch : spectrum_table)
        for (double v : ch) mx = std::max(mx, v), mn = std::min(mn, v);
    // One maximum serves all three channels, so the balance between them survives the scaling.
    // Negative components are cut to 0, and a table that is flat or has nothing positive is left
    // as it is.
    if (mn < mx && mx > 0)
        for (auto& ch : spectrum_table)
            for (double& v : ch) v = std::clamp(v / mx, 0.0, 1.0);
    clr.CLR_exit();
}

void Orrisel::get_spectral_colour(double x, double& r, double& g, double& b) const {
    // Position repeats every 1 and its sign is dropped, so 1.25 and -0.25 both read as 0.25,
    // giving pos 225. The scale runs backwards: 0 is the last entry and 1 the first. The limit
    // above also catches NaN and bounds the subtracting loop.
    double y = std::fabs(x);
    if (!(y < 1e6)) y = 0;  // nothing sensible repeats that far out
    while (y > 1) y -= 1;
    double pos = (1 - y) * 300;
    int i = std::clamp(static_cast<int>(pos), 0, 300);
    int j = std::min(i + 1, 300);
    double f = pos - i;
    r = f * spectrum_table[0][j] + (1 - f) * spectrum_table[0][i];
    g = f * spectrum_table[1][j] + (1 - f) * spectrum_table[1][i];
    b = f * spectrum_table[2][j] + (1 - f) * spectrum_table[2][i];
}

// ---------------------------------------------------------------------------
// Fringes and directional obscuration.

void Orrisel::make_fringe_table() {
    if (!fringe_table) {
        fringe_table = static_cast<double*>(kx_malloc(kFringeEntries * sizeof(double), __FILE__, __LINE__));
        // With no table, get_fringe_amplitude returns 0 and draw_ring leaves fringes out.
        if (!fringe_table) return;
    }
    std::fill(fringe_table, fringe_table + kFringeEntries, 0.0);
    // Seeding on each build makes the same seed and settings give the same fringes. The order of
    // draws, frequency then amplitude for each component, is part of that result.
    fm_set_random_seed(static_cast<unsigned int>(fringe_seed_v));
    const double b = fringe_freq_v * 0.1 * (4.0 * fringe_height), c = 0.1 * b;
    for (int comp = 0; comp < 10; ++comp) {
        double f = fm_norm_random() * (b - c) + c;
        double a = 0.8 * fm_norm_random() + 0.1;
        for (int j = 0; j < kFringeEntries; ++j) {
            float x = static_cast<float>(j) / 10240.0f;
            fringe_table[j] += a * std::sin(x * kTwoPi * f);
        }
    }
    double mn = *std::min_element(fringe_table, fringe_table + kFringeEntries);
    double mx = *std::max_element(fringe_table, fringe_table + kFringeEntries);
    // Stretches the sum to exactly 0 to 1, so fringe_amp_v alone sets the depth. A flat sum, as
    // with a frequency of 0, is not divided and stays as it is.
    if (mx - mn > 1e-6)
        for (int j = 0; j < kFringeEntries; ++j) fringe_table[j] = (fringe_table[j] - mn) / (mx - mn);
}

double Orrisel::get_fringe_amplitude(double theta) const {
    if (!fringe_table) return 0;
    // Half a turn gives x 5119.5, the mean of entries 5119 and 5120. Past the end both indexes are
    // 10239, so the weights add up to that one entry however large f grows.
    double x = std::max(theta, 0.0) / kTwoPi * 10239;
    int k = static_cast<int>(std::min(x, 10239.0));
    int k1 = k >= 10239 ? 10239 : k + 1;
    double f = x - k;
    return (1 - f) * fringe_table[k] + f * fringe_table[k1];
}

void Orrisel::make_directional_attenuation_table() {
    const ImageKx* ob = obscure.image;
    // An obscure image that is absent or differs in size from the input gives zeros, which means
    // no dimming in any direction.
    if (!ob || !input.image || ob->width != input.image->width || ob->height != input.image->height) {
        std::fill(std::begin(dir_atten_table), std::end(dir_atten_table), 0.0);
        return;
    }
    const double step = light_radius / 500;
    const double A = flare_aspect;
    for (int i = 0; i < 500; ++i) {
        double angle = i * 0.0125663706, ca = std::cos(angle), sa = std::sin(angle);
        double sum = 0, total = 0;
        for (int k = 0; k < 500; ++k) {
            double x = light_x + k * step * ca, y = light_y + k * step * sa;
            // The walk outward stops at the frame edge and total counts only the samples taken, so
            // a light near the border is not treated as less covered. Of 200 samples inside, 100
            // at 32767 and 100 at 0 give 0.5. A light outside the frame takes no sample and gets
            // 0.
            if (x < -A || x > A || y < -1 || y > 1) break;
            int col = flare_norm_to_raster_x(x), row = flare_norm_to_raster_y(y);
            sum += ob->rows[row][col].r;
            total += 32767;
        }
        dir_atten_table[i] = total > 0 ? std::min(sum / total, 1.0) : 0.0;
    }
}

double Orrisel::get_directional_attenuation(double theta) const {
    double z = theta * 500 / kTwoPi;
    if (!(z >= 0)) z = 0;
    int k = static_cast<int>(z);
    // The fraction is taken before the index wraps. A full turn gives z 500, which becomes entry 0
    // with no fraction, and entry 499 blends into entry 0, so there is no seam.
    double f = z - k;
    k %= 500;
    int next = k + 1 == 500 ? 0 : k + 1;
    return (1 - f) * dir_atten_table[k] + f * dir_atten_table[next];
}

// ---------------------------------------------------------------------------
// Passes.

void Orrisel::draw_arms(const FlareObject* e, int first_row, int last_row) {
    // Frame height is 2 in these units, so m is one and a half rows: the soft edge width, and the
    // floor that keeps thin shapes visible and divisors above zero.
    const double m = 3.0 / plane_height;
    const double S = e->total_scale, B = e->brightness;
    const double cx = e->pos_x, cy = e->pos_y;
    const bool directional = dir_obscure_v && use_obscure_v;
    for (const ArmObject* a = e->arms; a; a = a->next) {
        double x0, x1, y0, y1;
        a->get_arm_bounds(cx, cy, m, S, x0, x1, y0, y1);
        int i0, i1, j0, j1;
        norm_bounds_to_raster_bounds(x0, x1, y0, y1, first_row, last_row, i0, i1, j0, j1);
        const double Lt = std::max(S * a->length - m, m / 2);
        const double Wt = std::max(S * a->width - m, m / 2);
        const double Ba = a->special ? B * special_bright_v : B;
        for (int j = j0; j <= j1; ++j) {
            if (AbortRender()) return;
            const double py = raster_y_to_flare_norm(j);
            for (int i = i0; i <= i1; ++i) {
                const double px = raster_x_to_flare_norm(i);
                double across, along;
                a->get_arm_width_length_parameters(px - cx, (py - cy) * flare_distortion, across, along);
                const double t = along / Lt;
                const double ws = (1 - t) * a->start_width_scale + t * a->end_width_scale;
                const double hw = S * ws * a->width;
                // Pixels behind the arm's start are kept up to m + hw back. There end fades from 1
                // to 0, so halfway back it is 0.5 and the arm begins with a soft cap.
                if (!(along > -m - hw && std::fabs(static_cast<float>(across)) < hw + 2 * m)) continue;
                const double end = along >= 0 ? 1.0 : 1 - along / (-m - hw);
                const double v = std::clamp((1 - std::fabs(across) / std::max(Wt * ws, m)) * end, 0.0, 1.0);
                const double u = std::clamp(1 - t, 0.0, 1.0);
                // The profile runs across the width, while the fixed shape 5 runs along the
                // length. It is about 0.71 at the start, full a third of the way out where u is
                // 2/3, and 0 from the tip on.
                const double value = profile(v, 1, e->profile_type) * profile(u, 1, 5);
                double bright = Ba;
                if (directional) {
                    double r, phi;
                    FindPolar(cx, cy, px, py, 0, 1, r, phi);
                    bright = (1 - get_directional_attenuation(phi)) * Ba;
                }
                add_colour(i, j, value, bright, e->red, e->green, e->blue, e->alpha, e->spectral_frac,
                           (1 - u) * e->spectral_cycles + e->spectral_phase);
            }
        }
    }
}

void Orrisel::draw_disk(const FlareObject* e, int first_row, int last_row) {
    const double m = 3.0 / plane_height;
    const double S = e->total_scale;
    const double Rc = S * e->center_radius, F = std::max(S * e->fade_off, m);
    double x0, x1, y0, y1;
    if (!e->get_bounds(e->pos_x, e->pos_y, m, S, x0, x1, y0, y1)) return;
    int i0, i1, j0, j1;
    norm_bounds_to_raster_bounds(x0, x1, y0, y1, first_row, last_row, i0, i1, j0, j1);
    for (int j = j0; j <= j1; ++j) {
        if (AbortRender()) return;
        const double py = raster_y_to_flare_norm(j);
        for (int i = i0; i <= i1; ++i) {
            const double px = raster_x_to_flare_norm(i);
            double r, theta, Ro = Rc + F, Ri = Rc, q;
            FindPolar(px, py, e->pos_x, e->pos_y, e->rotation, e->rdistort, r, theta);
            ModifyRadii(theta, e, Ro, Ri, r, q);
            if (!(r < Ro)) continue;
            // Full strength inside Ri, falling to 0 at Ro. With Ri 0.6 and Ro 1, a pixel at 0.8
            // gives 0.2 / 0.4 = 0.5. F is at least m, which keeps Ro above Ri and the divisor from
            // reaching 0.
            const double value = profile(std::clamp((1 - r / Ro) / (1 - Ri / Ro), 0.0, 1.0), 1, e->profile_type);
            add_colour(i, j, value, e->brightness, e->red, e->green, e->blue, e->alpha, e->spectral_frac,
                       e->spectral_cycles * q + e->spectral_phase);
        }
    }
}

void Orrisel::draw_ring(const FlareObject* e, int first_row, int last_row, bool fringes) {
    const double m = 3.0 / plane_height;
    const double S = e->total_scale;
    const double Rc = S * e->center_radius, F = std::max(S * e->fade_off, m);
    double x0, x1, y0, y1;
    if (!e->get_bounds(e->pos_x, e->pos_y, m, S, x0, x1, y0, y1)) return;
    int i0, i1, j0, j1;
    norm_bounds_to_raster_bounds(x0, x1, y0, y1, first_row, last_row, i0, i1, j0, j1);
    const bool fringe = fringes && fringe_amp_v > 0 && fringe_table;
    for (int j = j0; j <= j1; ++j) {
        if (AbortRender()) return;
        const double py = raster_y_to_flare_norm(j);
        for (int i = i0; i <= i1; ++i) {
            const double px = raster_x_to_flare_norm(i);
            double r, theta, q;
            FindPolar(px, py, e->pos_x, e->pos_y, e->rotation, e->rdistort, r, theta);
            double Ro, Ri, value;
            if (e->type == FLARE_IN_RING) {
                // This ring is brightest at its outer radius and fades inward. With Rc 0.5 and F
                // 0.2, r = 0.4 gives 1 - 0.2 / 0.4 = 0.5. Outside the radius it drops to 0 over m
                // instead of being cut hard.
                Ro = Rc, Ri = Rc - F;
                ModifyRadii(theta, e, Ro, Ri, r, q);
                // A ring of no radius has no inside to fill.
                if (!(Ro > 0)) continue;
                if (r <= Ro) value = profile(std::max(0.0, 1 - (1 - r / Ro) / (1 - Ri / Ro)), 1, e->profile_type);
                else value = std::max(0.0, 1 - (r - Ro) / m);
            } else {
                Ro = Rc + F, Ri = Rc;
                ModifyRadii(theta, e, Ro, Ri, r, q);
                if (e->type == FLARE_SYM_RING) {
                    // Fades by F on both sides of the radius, where the outward ring below fades
                    // over F outside and only over m inside.
                    double d = std::clamp(std::fabs(static_cast<float>(r - Ri)) / (Ro - Ri), 0.0, 1.0);
                    value = profile(1 - d, 1, e->profile_type);
                } else if (r >= Ri) {
                    value = profile(std::clamp((1 - r / Ro) / (1 - Ri / Ro), 0.0, 1.0), 1, e->profile_type);
                } else {
                    value = std::max(0.0, 1 - (Ri - r) / m);
                }
            }
            if (fringe) value *= 1 - get_fringe_amplitude(theta) * fringe_amp_v;
            if (!(value > 0)) continue;
            double p = (r - Ri) / (Ro - Ri);
            // The phase is added after this, so the sign must go first. With phase 0.2 and one
            // cycle, p of 0.1 and -0.1 would otherwise give 0.3 and 0.1, and the two sides would
            // differ in colour.
            if (e->type == FLARE_SYM_RING) p = std::fabs(p);
            add_colour(i, j, value, e->brightness, e->red, e->green, e->blue, e->alpha, e->spectral_frac,
                       p * e->spectral_cycles + e->spectral_phase);
        }
    }
}

void Orrisel::composite(int first_row, int last_row) {
    const ImageKx* in = input.image;
    ImageKx* out = result.image;
    const double C = contrast_v, D = dither_v;
    const double inv_c = 1.0 / C;
    // The planes and both images may differ in size, so only the area they share is written. Input
    // and output images must both be present here.
    const int w = std::min({plane_width, in->width, out->width});
    last_row = std::min({last_row, plane_height - 1, in->height - 1, out->height - 1});
    for (int j = first_row; j <= last_row; ++j) {
        if (AbortRender()) return;
        const size_t row = static_cast<size_t>(j) * plane_width;
        const PixelKx* src = in->rows[j];
        PixelKx* dst = out->rows[j];
        for (int i = 0; i < w; ++i) {
            const size_t k = row + i;
            double R, G, Bv;
            if (C == 1.0) {  // pow(x, 1) is x: the common case costs no powers
                R = plane_red[k], G = plane_green[k], Bv = plane_blue[k];
            } else {
                // Contrast 2 turns a plane value of 0.125 into the square root of 0.25, which is
                // 0.5.
                R = std::pow(plane_red[k] * C, inv_c);
                G = std::pow(plane_green[k] * C, inv_c);
                Bv = std::pow(plane_blue[k] * C, inv_c);
            }
            // A setup from elsewhere may hold a contrast or brightness off
            // the panel's ranges; what is not a light adds nothing.
            if (!(R >= 0)) R = 0;
            if (!(G >= 0)) G = 0;
            if (!(Bv >= 0)) Bv = 0;
            // Dither of up to half of D either way goes only where an element left cover, so
            // untouched pixels keep their input value up to 32767.
            if (plane_cover[k] > 0 && D > 0) {
                double d[3];
                dither_triplet(d);
                R = std::max(R + (d[0] - 0.5) * D, 0.0);
                G = std::max(G + (d[1] - 0.5) * D, 0.0);
                Bv = std::max(Bv + (d[2] - 0.5) * D, 0.0);
            }
            // Light is added to the input and capped at 32767, then rounded: R 0.25 over 10000 is
            // 18191.75 and is stored as 18192. Alpha comes from the input alone.
            dst[i].r = static_cast<unsigned short>(std::min(R * 32767 + src[i].r, 32767.0) + 0.5);
            dst[i].g = static_cast<unsigned short>(std::min(G * 32767 + src[i].g, 32767.0) + 0.5);
            dst[i].b = static_cast<unsigned short>(std::min(Bv * 32767 + src[i].b, 32767.0) + 0.5);
            dst[i].a = static_cast<unsigned short>(std::min(static_cast<double>(src[i].a), 32767.0) + 0.5);
        }
    }
}

void Orrisel::OrriselChunk(int first_row, int last_row) {
    if (plane_width <= 0) return;
    // Pass 5 reads what the other passes have added, so it must run after they are finished for
    // all rows, and pass_type must not change while chunks are running. Nothing here waits for
    // that.
    switch (pass_type) {
        case 1:
            if (primary_flare) draw_arms(primary_flare, first_row, last_row);
            break;
        case 2:
            if (primary_glow) draw_disk(primary_glow, first_row, last_row);
            break;
        case 6:
            if (primary_fillglow) draw_disk(primary_fillglow, first_row, last_row);
            break;
        case 3:
            if (primary_ring) draw_ring(primary_ring, first_row, last_row, true);
            break;
        case 4:
            for (const FlareObject* s = spot_list; s; s = s->next) {
                // Spots share the drawing code of the main glow and ring, but without fringes,
                // which belong to the primary ring.
                if (s->type == FLARE_DISK) draw_disk(s, first_row, last_row);
                else draw_ring(s, first_row, last_row, false);
            }
            break;
        case 5: composite(first_row, last_row); break;
        default: break;
    }
}
