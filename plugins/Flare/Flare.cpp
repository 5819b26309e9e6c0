// The flare: kernels, light map, splatting and conversion, and the controls'
// member callbacks and overlay.
#include "Flare.h"

#include "KxRandom.h"
#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

namespace {

// The constants keep the precision the look was tuned with.
constexpr double kTwoPi = 6.2831852;
constexpr double kPi = 3.1415926;
constexpr double kDegreesPerRadian = 57.295827908797776;  // 180 / 3.14159
// The halo reaches the first dark angle of this wavelength (m).
constexpr double kLongestWavelength = 7e-7;
// One pixel of kernel radius stands for this many degrees at full size.
constexpr double kDegreesPerPixel = 0.001;
// The Aperture slider's lower end (mm).
constexpr double kSmallestAperture = 0.1;
constexpr int kFirstNm = 400;
constexpr int kLastNm = 700;
constexpr int kSpectrumSize = kLastNm - kFirstNm + 1;
// Slits of the streak pattern (mm) and its angular reach (degrees).
constexpr double kStreakSlitWidth = 1.0;
constexpr double kStreakSlitSpacing = 1.2;
constexpr int kStreakSlits = 2;
constexpr double kStreakThetaMax = 0.07;
// The smallest angle a kernel samples: the pattern at 0 is 0 / 0.
constexpr double kSmallestAngle = 1e-5;
constexpr double kTiny = 1e-35;
// Share of a lit pixel's light each streak arm carries.
constexpr double kStreakShare = 0.125;
// The last 15 % of a streak fades out.
constexpr double kStreakFade = 0.15;
constexpr double kTableStep = 6.250039062744142e-6;  // 1 / 159999
constexpr int kFull = 32767;

}  // namespace

Flare::Flare()
    : aperture_mm(0), glow_radius_px(0), streak_rotation(0), streak_count(0), fringe_count(0), streak_len(0),
      halo_gain(0), streak_gain(0), mono(0), glow_gain(0), fringe_gain(0), reflection_count(0),
      reflectivity_gain(0), reflection_scale(0), contrast_c(0), low_threshold(0), high_threshold(0), x0(0), y0(0),
      x1(0), y1(0), map_width(0), map_height(0), map_low(0), map_top(0), map_scratch(false), effects_reach(0),
      contrast_table{}, halo_kernel(nullptr), streak_kernel(nullptr),
      glow_kernel(nullptr), streak_defs{}, streak_defs_pending(1), cached_contrast(-1.0), seed(0), width(0),
      height(0), proxy(1.0f), pixel_aspect(1.0), second_aspect(1.0), aspect_ratio(1.0f), plane_r(nullptr),
      plane_g(nullptr), plane_b(nullptr), work(nullptr) {
    centre_handle.SetColour(0xffff, 0xffff, 0xffff, 0xffff);
    region_handle.SetColour(0xffff, 0xffff, 0xffff, 0xffff);
}

Flare::~Flare() {
    release_frame();
    difkern_destroy(streak_kernel);
    release_buffers();
}

float Flare::kernel_distance_squared(int dx, int dy) const {
    float a = aspect_ratio;
    float fx = static_cast<float>(dx * dx), fy = static_cast<float>(dy * dy);
    if (a < 1.0f) return fx / (a * a) + fy;
    return fx + fy * a * a;
}

// ---------------------------------------------------------------------------
// Kernels.

double Flare::diffgrat(double lambda_nm, double theta_deg, double w, double d, int n) {
    double k = kTwoPi / (lambda_nm * 1e-9) * 0.5;
    double s = std::sin(theta_deg / 180.0 * kPi);
    double beta = std::max(w * 0.001 * k * s, kTiny);
    double alpha = d * 0.001 * k * s;
    double q = std::sin(static_cast<float>(n * alpha));
    double sb = std::sin(beta), sa = std::sin(alpha);
    return (sb * sb) / (beta * beta) * ((q * q) / std::max(sa * sa, kTiny));
}

Flare::tagDIFKERN* Flare::difkern_create(double slit_width, double slit_spacing, int slits, double theta_max_deg,
                                         int n, double strength) {
    auto* kernel = static_cast<tagDIFKERN*>(kx_malloc(sizeof(tagDIFKERN), __FILE__, __LINE__));
    if (!kernel) return nullptr;
    kernel->n = n;
    kernel->slit_width = slit_width;
    kernel->slit_spacing = slit_spacing;
    kernel->slits = slits;
    kernel->layout = 1;
    // A kernel of radius 0 still gets one entry, so that it is a kernel.
    size_t count = static_cast<size_t>(std::max(n, 1));
    kernel->entries = static_cast<tagDIFKERN::Entry*>(kx_malloc(count * sizeof(tagDIFKERN::Entry), __FILE__, __LINE__));
    if (!kernel->entries) {
        kx_free(kernel, __FILE__, __LINE__);
        return nullptr;
    }
    std::memset(kernel->entries, 0, count * sizeof(tagDIFKERN::Entry));
    if (!CLR_init(kFirstNm, kLastNm, nullptr)) {
        difkern_destroy(kernel);
        return nullptr;
    }
    double spectrum[kSpectrumSize];
    double gain = 1.0;
    for (int i = 0; i < n; ++i) {
        // A one-entry table has no angle step; its entry sits at the centre.
        double h = n > 1 ? i * theta_max_deg / (n - 1) : 0.0;
        h = std::max(h, kSmallestAngle);
        for (int k = 0; k < kSpectrumSize; ++k)
            spectrum[k] = diffgrat(kFirstNm + k, h, slit_width, slit_spacing, slits);
        CLR_XYZ rgb = CLR_spect_to_rgb(spectrum);
        if (i == 0) {
            double top = std::max(rgb.x, std::max(rgb.y, rgb.z));
            gain = top > 0.0 ? 1.0 / top : 0.0;
        }
        tagDIFKERN::Entry& e = kernel->entries[i];
        e.r = std::clamp(gain * rgb.x, 0.0, 1.0) * strength;
        e.g = std::clamp(gain * rgb.y, 0.0, 1.0) * strength;
        e.b = std::clamp(gain * rgb.z, 0.0, 1.0) * strength;
    }
    CLR_exit();
    return kernel;
}

Flare::tagDIFKERN* Flare::difkern_to2D(tagDIFKERN* kernel) {
    if (!kernel || kernel->layout == 2) return nullptr;
    int n = kernel->n;
    int side = 2 * n + 1;
    size_t count = static_cast<size_t>(side) * static_cast<size_t>(side);
    auto* square = static_cast<tagDIFKERN::Entry*>(kx_malloc(count * sizeof(tagDIFKERN::Entry), __FILE__, __LINE__));
    if (!square) return nullptr;
    const tagDIFKERN::Entry* e = kernel->entries;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            tagDIFKERN::Entry& out = square[static_cast<size_t>(i) * side + j];
            float d = std::sqrt(kernel_distance_squared(j - n, i - n));
            int t = static_cast<int>(d);
            out.spare = 0.0;
            if (t + 1 < n) {
                double f = static_cast<double>(d - static_cast<float>(t));
                out.r = e[t].r + (e[t + 1].r - e[t].r) * f;
                out.g = e[t].g + (e[t + 1].g - e[t].g) * f;
                out.b = e[t].b + (e[t + 1].b - e[t].b) * f;
            } else {
                out.r = out.g = out.b = 0.0;
            }
        }
    kx_free(kernel->entries, __FILE__, __LINE__);
    kernel->entries = square;
    kernel->layout = 2;
    return kernel;
}

void Flare::fringe_add(tagDIFKERN* kernel, int count, double strength) {
    if (!kernel || kernel->layout != 2) return;
    strength = std::clamp(strength, 0.0, 1.0);
    const int n = kernel->n;
    const int side = 2 * n + 1;
    const size_t total = static_cast<size_t>(side) * static_cast<size_t>(side);
    tagDIFKERN::Entry* e = kernel->entries;
    for (size_t i = 0; i < total; ++i) e[i].spare = 0.0;
    const float a = aspect_ratio;
    auto darken = [&](int px, int py, double amount) {
        if (px < 0 || py < 0 || px >= side || py >= side) return;
        e[static_cast<size_t>(py) * side + px].spare += amount;
    };
    for (int f = 0; f < count; ++f) {
        double u1 = ran1fKx(&seed);
        double u2 = ran1fKx(&seed);
        double u3 = ran1fKx(&seed);
        double phi = u1 * kTwoPi;
        double s = strength * u2;
        double R = n;
        double r0 = R - (u3 * 0.4 + 0.5) * R;
        double c = std::cos(phi), sn = std::sin(phi);
        int sx0, sy0, ex, ey;
        if (a < 1.0f) {
            sx0 = static_cast<int>(n + c * r0 / a);
            sy0 = static_cast<int>(n + sn * r0);
            ex = static_cast<int>(n + c * R / a);
            ey = static_cast<int>(n + sn * R);
        } else {
            sx0 = static_cast<int>(n + c * r0);
            sy0 = static_cast<int>(n + sn * r0 * a);
            ex = static_cast<int>(n + c * R);
            ey = static_cast<int>(n + sn * R * a);
        }
        int dx = ex - sx0, dy = ey - sy0;
        int stx = dx < 0 ? -1 : 1, sty = dy < 0 ? -1 : 1;
        int adx = std::abs(dx), ady = std::abs(dy);
        bool steep = ady > adx;
        int major = steep ? ady : adx, minor = steep ? adx : ady;
        float length = std::sqrt(static_cast<float>(dx * dx + dy * dy));
        // A fringe of no length visits its start once with no ramp; its
        // fraction would be 0 / 0.
        double inv = length > 0.0f ? 1.0 / (2.0 * length) : 0.0;
        double ramp_step = major > 0 ? 2.0 / major : 2.0;
        int err = -major;
        int px = sx0, py = sy0;
        for (int j = 0; j <= major; ++j) {
            double ramp = std::min(1.0, j * ramp_step);
            double frac = (major + err) * inv;
            double af = std::fabs(frac);
            darken(px, py, (1.0 - af) * ramp * s);
            if (steep) darken(frac < 0 ? px - stx : px + stx, py, af * ramp * s);
            else darken(px, frac < 0 ? py - sty : py + sty, af * ramp * s);
            err += 2 * minor;
            if (err > 0) {
                if (steep) px += stx;
                else py += sty;
                err -= 2 * major;
            }
            if (steep) py += sty;
            else px += stx;
        }
    }
    for (size_t i = 0; i < total; ++i) {
        double keep = std::clamp(1.0 - e[i].spare, 0.0, 1.0);
        e[i].r *= keep;
        e[i].g *= keep;
        e[i].b *= keep;
    }
}

void Flare::mono_streak_add(tagDIFKERN* kernel, double mono_value, double strength) {
    if (!kernel || mono_value < 1e-5) return;
    double c = std::min(mono_value * strength, 1.0);
    int n = kernel->n;
    double step = n - 1 <= 0 ? 1.0 : c / (n - 1);
    for (int i = 0; i < n; ++i) {
        double f = c - i * step;
        if (f < 0.0) break;
        tagDIFKERN::Entry& e = kernel->entries[i];
        e.r = (1.0 - f) * e.r + f;
        e.g = (1.0 - f) * e.g + f;
        e.b = (1.0 - f) * e.b + f;
    }
}

Flare::tagMONOKERN* Flare::fuzzkern_create(double radius, double strength) {
    double r = std::max(radius, 0.01);
    int R = static_cast<int>(std::ceil(static_cast<float>(r)));
    int side = 2 * R + 1;
    size_t count = static_cast<size_t>(side) * static_cast<size_t>(side);
    auto* kernel = static_cast<tagMONOKERN*>(kx_malloc(sizeof(tagMONOKERN), __FILE__, __LINE__));
    if (!kernel) return nullptr;
    kernel->r = R;
    kernel->values = static_cast<double*>(kx_malloc(count * sizeof(double), __FILE__, __LINE__));
    if (!kernel->values) {
        kx_free(kernel, __FILE__, __LINE__);
        return nullptr;
    }
    double sum = 0.0;
    for (int i = 0; i < side; ++i)
        for (int j = 0; j < side; ++j) {
            double d = std::sqrt(kernel_distance_squared(j - R, i - R));
            double v = ran1fKx(&seed) * std::max((r - d) / r, 0.0);
            kernel->values[static_cast<size_t>(i) * side + j] = v;
            sum += v;
        }
    double gain = sum > 0.0 ? strength * r / sum : 0.0;
    for (size_t i = 0; i < count; ++i) kernel->values[i] *= gain;
    return kernel;
}

void Flare::difkern_destroy(tagDIFKERN* kernel) {
    if (!kernel) return;
    if (kernel->entries) kx_free(kernel->entries, __FILE__, __LINE__);
    kx_free(kernel, __FILE__, __LINE__);
}

void Flare::fuzzkern_destroy(tagMONOKERN* kernel) {
    if (!kernel) return;
    if (kernel->values) kx_free(kernel->values, __FILE__, __LINE__);
    kx_free(kernel, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// The light map.

void Flare::lens_reflect(int w, int h, int reflections_plus_one, int low, int high, double reflectivity_value,
                         double scale, int rx0, int ry0, int rx1, int ry1) {
    x0 = rx0;
    y0 = ry0;
    x1 = rx1;
    y1 = ry1;
    map_low = low;
    map_top = std::max(low, high);
    const int count = reflections_plus_one - 1;
    map_scratch = count >= 1 && reflectivity_value >= 1e-5;
    MultiProcess(&Flare::mp_LightMap, h);
    if (!map_scratch) return;
    ImageKx* scratch = result.image;
    double refl = std::min(reflectivity_value, 1.0);
    // Only lit rows were copied to the scratch image; the ghosts mark the
    // rows they land on, which the scan must not take for lit ones.
    const std::vector<unsigned char> lit_before = map_lit;
    // A frame one pixel across would divide by zero; its ghosts land on the
    // centre.
    float wd = static_cast<float>(std::max(w - 1, 1)), hd = static_cast<float>(std::max(h - 1, 1));
    for (int r = 0; r < h; ++r) {
        if (!lit_before[static_cast<size_t>(r)]) continue;
        for (int c = 0; c < w; ++c) {
            const PixelKx& s = scratch->rows[r][c];
            if (!s.r && !s.g && !s.b) continue;
            float fx = static_cast<float>(c - w / 2) / wd;
            float fy = static_cast<float>(r - h / 2) / hd;
            for (int k = 1; k <= count; ++k) {
                double g = static_cast<float>(k) / static_cast<float>(count) * (-scale);
                double tx = fx * g * w + w / 2;
                double ty = fy * g * h + h / 2;
                // Off the frame (and anything too far to be a column).
                if (!(tx > -1.0 && tx < w) || !(ty > -1.0 && ty < h)) continue;
                int col = static_cast<int>(tx), row = static_cast<int>(ty);
                if (col < 0 || row < 0 || col >= w || row >= h) continue;
                PixelKx& o = work->rows[row][col];
                map_lit[static_cast<size_t>(row)] = 1;
                work_dirty[static_cast<size_t>(row)] = 1;
                double weight = refl / (k + 1);
                auto add = [&](unsigned short& dst, unsigned short src) {
                    int v = static_cast<int>(dst + src * weight);
                    dst = static_cast<unsigned short>(std::clamp(v, 0, kFull));
                };
                add(o.r, s.r);
                add(o.g, s.g);
                add(o.b, s.b);
            }
        }
    }
}

// The thresholded light map, row by row; the ghosts then spread it from a
// copy in the result image, which the conversion overwrites later. Most of a
// light map is dark: a row with no lit pixel is written only when the last
// frame left light in it, and is marked so that the splatting skips it.
void Flare::mp_LightMap(int first_row, int last_row) {
    ImageKx* light = light_map.image;
    const int w = map_width, low = map_low, top = map_top;
    const bool whole = low <= 1 && top > kFull - 3;
    for (int r = first_row; r <= last_row; ++r) {
        const PixelKx* p = light->rows[r];
        PixelKx* o = work->rows[r];
        const size_t row = static_cast<size_t>(r);
        if (whole) {
            std::memcpy(o, p, sizeof(PixelKx) * w);
            unsigned any = 0;
            for (int c = 0; c < w; ++c) any |= p[c].r | p[c].g | p[c].b;
            map_lit[row] = any != 0;
            work_dirty[row] = 1;  // its alpha is the light map's
        } else {
            // Only inside the region's rows and columns can a pixel be lit.
            bool lit = false;
            if (y0 < r && r < y1)
                for (int c = std::max(x0 + 1, 0), end = std::min(x1, w); c < end && !lit; ++c) {
                    int mean = (p[c].r + p[c].g + p[c].b) / 3;
                    lit = low <= mean && mean <= top && (p[c].r | p[c].g | p[c].b);
                }
            map_lit[row] = lit;
            if (lit) {
                for (int c = 0; c < w; ++c) {
                    int mean = (p[c].r + p[c].g + p[c].b) / 3;
                    if (x0 < c && c < x1 && low <= mean && mean <= top) o[c] = PixelKx{p[c].r, p[c].g, p[c].b, 0};
                    else o[c] = PixelKx{0, 0, 0, 0};
                }
                work_dirty[row] = 1;
            } else if (work_dirty[row]) {
                std::memset(static_cast<void*>(o), 0, sizeof(PixelKx) * w);
                work_dirty[row] = 0;
            }
        }
        if (map_scratch && map_lit[row]) std::memcpy(result.image->rows[r], o, sizeof(PixelKx) * w);
    }
}

// The work image's colour with the light map's alpha.
void Flare::mp_CopyLightMap(int first_row, int last_row) {
    ImageKx* out = result.image;
    ImageKx* light = light_map.image;
    const int w = map_width;
    for (int r = first_row; r <= last_row; ++r) {
        PixelKx* o = out->rows[r];
        const PixelKx* p = work->rows[r];
        const PixelKx* a = light->rows[r];
        // A clean work row is black: only the light map's alpha is read.
        const bool black = !work_dirty[static_cast<size_t>(r)];
        int c = 0;
#ifdef __SSE2__
        // Two pixels at a time: colour lanes from one, the alpha lane from the other.
        const __m128i alpha = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1);
        if (black)
            for (; c + 2 <= w; c += 2)
                _mm_storeu_si128(reinterpret_cast<__m128i*>(o + c),
                                 _mm_and_si128(alpha, _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c))));
        for (; c + 2 <= w; c += 2) {
            __m128i colour = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + c));
            __m128i from = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + c));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o + c),
                             _mm_or_si128(_mm_andnot_si128(alpha, colour), _mm_and_si128(alpha, from)));
        }
#endif
        for (; c < w; ++c) o[c] = black ? PixelKx{0, 0, 0, a[c].a} : PixelKx{p[c].r, p[c].g, p[c].b, a[c].a};
    }
}

// ---------------------------------------------------------------------------
// Splatting and conversion.

namespace {

// Minor-axis steps a line walk has taken before step t: its error term
// starts at -major, gains 2 minor a step and loses 2 major with each minor
// step, and stays in (-2 major, 0] between steps, which fixes the count.
int minor_steps_before(int major, int minor, int t) {
    long long over = 2LL * minor * t - major;
    return over <= 0 ? 0 : static_cast<int>((over + 2LL * major - 1) / (2LL * major));
}

// The steps t0..t1 of a walk of major + 1 steps whose rows moved (never
// decreasing along the walk) lie within lo..hi; false when there are none.
bool streak_steps(bool steep, int major, int minor, int lo, int hi, int& t0, int& t1) {
    auto moved = [=](int t) { return steep ? t : minor_steps_before(major, minor, t); };
    const int last = steep ? major : minor;  // rows moved by the last step
    if (hi < 0 || lo > last) return false;
    if (lo <= 0 && hi >= last) {  // the whole walk
        t0 = 0;
        t1 = major;
        return true;
    }
    t0 = 0;
    for (int l = 0, u = major; l <= u;) {  // the first step at or past lo
        int mid = l + (u - l) / 2;
        if (moved(mid) >= lo) t0 = mid, u = mid - 1;
        else l = mid + 1;
    }
    t1 = major;
    for (int l = 0, u = major; l <= u;) {  // the last step at or before hi
        int mid = l + (u - l) / 2;
        if (moved(mid) <= hi) t1 = mid, l = mid + 1;
        else u = mid - 1;
    }
    return t0 <= t1;
}

}  // namespace

void Flare::flare_streak(int w, int x, int y, const tagDIFKERN* kernel, const tagSTREAKDEF* defs, int k, int arm,
                         int r, int g, int b, double rotation_deg, int len, int first_row, int end_row) {
    flare_streak(w, x, y, kernel, defs, k, arm, r, g, b, rotation_deg, len, SplatRows{first_row, end_row - 1, 0, nullptr});
}

void Flare::flare_streak(int w, int x, int y, const tagDIFKERN* kernel, const tagSTREAKDEF* defs, int k, int arm,
                         int r, int g, int b, double rotation_deg, int len, const SplatRows& band_rows) {
    // A copy of its own: the planes' row spans written below are ints, which
    // the compiler would otherwise have to read the rows back after.
    const SplatRows rows = band_rows;
    const int first_row = rows.first, end_row = rows.last + 1;
    double angle = rotation_deg / 180.0 * kPi + defs[k].angle_offset;
    if (arm == 1) angle += kPi;
    double L = len + len * defs[k].length_factor;
    float fa = static_cast<float>(angle);
    int ex = static_cast<int>(x + std::cos(fa) * L);
    int ey = static_cast<int>(y + std::sin(fa) * L / aspect_ratio);
    int dx = ex - x, dy = ey - y;
    double cr = r * kStreakShare, cg = g * kStreakShare, cb = b * kStreakShare;
    float dist = std::sqrt(static_cast<float>(dx * dx + dy * dy));
    // A streak too short to leave its pixel lands on it whole.
    double inv = dist > 0.0f ? 1.0 / (2.0 * dist) : 0.0;
    int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    int adx = std::abs(dx), ady = std::abs(dy);
    bool steep = ady > adx;
    int major = steep ? ady : adx, minor = steep ? adx : ady;
    int fade = static_cast<int>(major - major * kStreakFade);
    if (fade >= major) fade = major + 2;
    double lsafe = L < 1e-5 ? 1.0 : L;
    const tagDIFKERN::Entry* e = kernel->entries;

    // Only the steps whose row lies within a row of the band's rows are
    // walked: a band walks the part of a streak that crosses its rows. With
    // chunks, one stretch of steps per owned chunk the streak crosses; owned
    // chunks lie at least a chunk apart, so no two stretches share a step.
    const int top = std::max(first_row - 1, std::min(y, ey) - 1), bottom = std::min(end_row, std::max(y, ey) + 1);
    const int chunk = rows.owner ? kSplatChunk : 0;
    int c = chunk ? std::max(top, 0) / chunk : 0;
    for (;; ++c) {
        int a = top, b = bottom;
        if (chunk) {
            if (c * chunk > bottom || c * chunk > rows.last) break;
            if (rows.owner[c * chunk] != rows.band) continue;
            a = std::max(top, c * chunk - 1);
            b = std::min(bottom, c * chunk + chunk);
        }
        int t0, t1;
        if (streak_steps(steep, major, minor, sy > 0 ? a - y : y - b, sy > 0 ? b - y : y - a, t0, t1)) {
            // The walk's state at step t0.
            const int m0 = minor_steps_before(major, minor, t0);
            int err = static_cast<int>(2LL * minor * t0 - major - 2LL * major * m0);
            int px = steep ? x + sx * m0 : x + sx * t0;
            int py = steep ? y + sy * t0 : y + sy * m0;
            for (int i = t0; i <= t1; ++i) {
                // The pixel and its neighbour across the line lie within a row of py.
                if (px >= 0 && px < w && py >= first_row - 1 && py <= end_row &&
                    (rows.owns(py) || rows.owns(py - 1) || rows.owns(py + 1))) {
                    double dd = std::sqrt(static_cast<double>(kernel_distance_squared(px - x, py - y)));
                    int idx = std::min(static_cast<int>(dd / lsafe * len), len - 1);
                    double kr = e[idx].r, kg = e[idx].g, kb = e[idx].b;
                    if (i > fade) {
                        float t = static_cast<float>(i - fade) / static_cast<float>(major - fade);
                        double fm = 1.0f - (3.0f - 2.0f * t) * t * t;
                        kr *= fm;
                        kg *= fm;
                        kb *= fm;
                    }
                    double f = (major + err) * inv;
                    double af = std::fabs(f);
                    auto put = [&](int qx, int qy, double weight) {
                        if (!rows.owns(qy) || qx < 0 || qx >= w) return;
                        size_t at = static_cast<size_t>(qy) * w + qx;
                        mark_plane_row(qy, qx, qx);
                        plane_r[at] += weight * kr * cr;
                        plane_g[at] += weight * kg * cg;
                        plane_b[at] += weight * kb * cb;
                    };
                    put(px, py, 1.0 - af);
                    if (steep) put(f < 0 ? px - sx : px + sx, py, af);
                    else put(px, f < 0 ? py - sy : py + sy, af);
                }
                err += 2 * minor;
                if (err > 0) {
                    if (steep) px += sx;
                    else py += sy;
                    err -= 2 * major;
                }
                if (steep) py += sy;
                else px += sx;
            }
        }
        if (!chunk) break;
    }
}

void Flare::mp_FlareEffects(int first_row, int last_row) { splat(SplatRows{first_row, last_row, 0, nullptr}); }

// Bands of interleaved row chunks: a frame's light is often in a few rows,
// and contiguous bands would leave all of its halo and glow to one worker.
// Each chunk still has one owner, which adds its light in the order a single
// band would, so the sums are the same to the last bit.
void Flare::mp_FlareEffectChunks(int first_band, int last_band) {
    for (int band = first_band; band <= last_band; ++band)
        splat(SplatRows{0, map_height - 1, band, splat_owner.data()});
}

void Flare::splat(const SplatRows& band_rows) {
    const SplatRows rows = band_rows;
    const int first_row = rows.first, last_row = rows.last;
    const int w = map_width, h = map_height;
    const int n = halo_kernel->n, hs = 2 * n + 1;
    const int gr = glow_kernel->r, gs = 2 * gr + 1;
    const int len = static_cast<int>(streak_len);
    const int count = std::clamp(streak_count, 0, kStreakDefs);
    // Lit pixels further than the reach from these rows put nothing in them.
    const int from = std::max(0, first_row - effects_reach), to = std::min(h - 1, last_row + effects_reach);
    for (int y = from; y <= to; ++y) {
        if (AbortRender()) return;
        if (!map_lit[static_cast<size_t>(y)]) continue;
        const PixelKx* row = work->rows[y];
        for (int x = 0; x < w; ++x) {
            int r = row[x].r, g = row[x].g, b = row[x].b;
            if (!r && !g && !b) continue;
            for (int py = std::max(first_row, y - n); py <= std::min(y + n, last_row); ++py) {
                if (!rows.owns(py)) continue;
                const tagDIFKERN::Entry* ke = halo_kernel->entries + static_cast<size_t>(py - y + n) * hs;
                size_t base = static_cast<size_t>(py) * w;
                mark_plane_row(py, std::max(0, x - n), std::min(x + n, w - 1));
                for (int px = std::max(0, x - n); px <= std::min(x + n, w - 1); ++px) {
                    const tagDIFKERN::Entry& e = ke[px - x + n];
                    plane_r[base + px] += e.r * r;
                    plane_g[base + px] += e.g * g;
                    plane_b[base + px] += e.b * b;
                }
            }
            // Streaks shorter than a pixel have no kernel entry to take.
            if (len > 0)
                for (int k = 0; k < count; ++k) {
                    flare_streak(w, x, y, streak_kernel, streak_defs, k, 0, r, g, b, streak_rotation, len, rows);
                    flare_streak(w, x, y, streak_kernel, streak_defs, k, 1, r, g, b, streak_rotation, len, rows);
                }
            for (int py = std::max(first_row, y - gr); py <= std::min(y + gr, last_row); ++py) {
                if (!rows.owns(py)) continue;
                const double* kv = glow_kernel->values + static_cast<size_t>(py - y + gr) * gs;
                size_t base = static_cast<size_t>(py) * w;
                mark_plane_row(py, std::max(0, x - gr), std::min(x + gr, w - 1));
                for (int px = std::max(0, x - gr); px <= std::min(x + gr, w - 1); ++px) {
                    double v = kv[px - x + gr];
                    plane_r[base + px] += v * r;
                    plane_g[base + px] += v * g;
                    plane_b[base + px] += v * b;
                }
            }
        }
    }
}

namespace {

// Background plus the dark level, clamped, alpha kept: columns first..end-1
// of a row whose planes hold nothing there. Four channels a pixel as 16-bit
// lanes: a saturating add, then min(t, m) as t - (t - m saturated at 0), so
// that alpha (added 0, limit 0xffff) passes unchanged.
void add_dark(PixelKx* o, const PixelKx* s, int first, int end, int dark) {
    int x = first;
#ifdef __SSE2__
    const __m128i add = _mm_setr_epi16(static_cast<short>(dark), static_cast<short>(dark), static_cast<short>(dark), 0,
                                       static_cast<short>(dark), static_cast<short>(dark), static_cast<short>(dark), 0);
    const __m128i top = _mm_setr_epi16(kFull, kFull, kFull, -1, kFull, kFull, kFull, -1);
    for (; x + 2 <= end; x += 2) {
        __m128i t = _mm_adds_epu16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + x)), add);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(o + x), _mm_sub_epi16(t, _mm_subs_epu16(t, top)));
    }
#endif
    for (; x < end; ++x) {
        o[x].r = static_cast<unsigned short>(std::min(s[x].r + dark, kFull));
        o[x].g = static_cast<unsigned short>(std::min(s[x].g + dark, kFull));
        o[x].b = static_cast<unsigned short>(std::min(s[x].b + dark, kFull));
        o[x].a = s[x].a;
    }
}

}  // namespace

void Flare::mp_FlareConvert(int first_row, int last_row) {
    const int w = map_width;
    ImageKx* back = background.image;
    ImageKx* out = result.image;
    // Compared in double so that any sum, however large, takes the last entry.
    auto lookup = [this](double v) -> int {
        double at = v + 0.5;
        if (!(at < kContrastEntries - 1)) return contrast_table[kContrastEntries - 1];
        return contrast_table[std::max(static_cast<int>(at), 0)];
    };
    const int dark = lookup(0.0);
    for (int y = first_row; y <= last_row; ++y) {
        if (AbortRender()) return;
        const PixelKx* s = back->rows[y];
        PixelKx* o = out->rows[y];
        // The background's alpha goes with its colour: one pass over the
        // frame rather than a second one for the alpha. Outside the columns
        // the splatting reached, the planes are zero.
        const int lo = plane_lo[static_cast<size_t>(y)], hi = plane_hi[static_cast<size_t>(y)];
        if (lo > hi) {
            add_dark(o, s, 0, w, dark);
            continue;
        }
        add_dark(o, s, 0, lo, dark);
        add_dark(o, s, hi + 1, w, dark);
        size_t base = static_cast<size_t>(y) * w;
        for (int x = lo; x <= hi; ++x) {
            o[x].r = static_cast<unsigned short>(std::min(s[x].r + lookup(plane_r[base + x]), kFull));
            o[x].g = static_cast<unsigned short>(std::min(s[x].g + lookup(plane_g[base + x]), kFull));
            o[x].b = static_cast<unsigned short>(std::min(s[x].b + lookup(plane_b[base + x]), kFull));
            o[x].a = s[x].a;
        }
        // Cleared while still in the cache, ready for the next frame.
        clear_plane_row(y);
    }
}

void Flare::release_frame() {
    difkern_destroy(halo_kernel);
    fuzzkern_destroy(glow_kernel);
    halo_kernel = nullptr;
    glow_kernel = nullptr;
}

void Flare::release_buffers() {
    for (double** p : {&plane_r, &plane_g, &plane_b}) {
        if (*p) kx_image_free(*p, __FILE__, __LINE__);
        *p = nullptr;
    }
    delete work;
    work = nullptr;
}

bool Flare::keep_buffers(int w, int h) {
    if (work && plane_r && plane_g && plane_b && work->width == w && work->height == h) return true;
    release_buffers();
    size_t pixels = static_cast<size_t>(w) * static_cast<size_t>(h);
    work = new ImageKx(w, h);
    plane_r = static_cast<double*>(kx_image_malloc(pixels * sizeof(double), __FILE__, __LINE__));
    plane_g = static_cast<double*>(kx_image_malloc(pixels * sizeof(double), __FILE__, __LINE__));
    plane_b = static_cast<double*>(kx_image_malloc(pixels * sizeof(double), __FILE__, __LINE__));
    // Fresh blocks hold anything: every row is cleared before the first frame.
    plane_lo.assign(static_cast<size_t>(h), 0);
    plane_hi.assign(static_cast<size_t>(h), w - 1);
    work_dirty.assign(static_cast<size_t>(h), 1);
    map_lit.assign(static_cast<size_t>(h), 0);
    if (plane_r && plane_g && plane_b && (work->height == h || pixels == 0)) return true;
    release_buffers();
    return false;
}

void Flare::clear_plane_row(int y) {
    const size_t row = static_cast<size_t>(y);
    const int lo = plane_lo[row], hi = plane_hi[row];
    if (lo <= hi) {
        size_t at = row * width + lo, n = sizeof(double) * (hi - lo + 1);
        std::memset(plane_r + at, 0, n);
        std::memset(plane_g + at, 0, n);
        std::memset(plane_b + at, 0, n);
    }
    plane_lo[row] = width;
    plane_hi[row] = -1;
}

// Every frame sums its light into cleared planes; rows an interrupted frame
// left lit are cleared here. (The light map pass keeps the work image whole
// by itself.)
void Flare::mp_ClearFrame(int first_row, int last_row) {
    for (int y = first_row; y <= last_row; ++y)
        if (plane_lo[static_cast<size_t>(y)] <= plane_hi[static_cast<size_t>(y)]) clear_plane_row(y);
}

int Flare::ProcessFrame() {
    if (AbortRender()) return 0;
    ImageKx* light = light_map.image;
    ImageKx* back = background.image;
    ImageKx* out = result.image;
    if (!light || !back || !out) return 0;
    seed = -1;
    ran1fKx(&seed);

    // 1. Frame geometry. The three images come from host frames of one size.
    width = map_width = light->width;
    height = map_height = light->height;
    if (back->width != width || back->height != height || out->width != width || out->height != height) return 0;
    proxy = out->scale;
    pixel_aspect = out->aspect;
    second_aspect = out->aspect2;
    aspect_ratio = static_cast<float>(second_aspect / pixel_aspect);
    const double m = proxy;

    if (!keep_buffers(width, height)) return 0;
    MultiProcess(&Flare::mp_ClearFrame, height);

    // 2. Parameters.
    aperture_mm = aperture.value * m;
    halo_gain = halo_strength.value / 10.0;
    fringe_count = halo_fringes.value;
    fringe_gain = halo_fringe_str.value / 100.0;
    reflection_count = reflections.value + 1;
    reflectivity_gain = reflectivity.value / 100.0;
    reflection_scale = refl_scale.value / 100.0;
    streak_count = streaks.value;
    streak_len = static_cast<float>(streak_length.value) / static_cast<float>(m);
    streak_rotation = streak_rot.value;
    streak_gain = streak_strength.value;
    mono = mono_streak.value / 100.0;
    glow_radius_px = glow_radius.value / m;
    glow_gain = glow_strength.value;
    contrast_c = contrast.value / 100.0;
    low_threshold = static_cast<int>(low_light.value / 100.0 * kFull);
    high_threshold = static_cast<int>(high_light.value / 100.0 * kFull);

    // 3. Region of interest, handed to the light map below.
    int rx0, ry0, rx1, ry1;
    {
        double cx = centre.x, cy = centre.y, sx = scale_x.value;
        double s = match_scales.value ? sx : scale_y.value;
        double W = width, H = height;
        double mx = static_cast<int>(cx * W), my = static_cast<int>(cy * H);
        rx0 = static_cast<int>(mx - 0.5 * W * sx);
        rx1 = static_cast<int>(mx + 0.5 * W * sx) + 1;
        ry0 = static_cast<int>(my - 0.5 * H * s);
        ry1 = static_cast<int>(my + 0.5 * H * s) + 1;
        if (rx1 < rx0) std::swap(rx0, rx1);
        if (ry1 < ry0) std::swap(ry0, ry1);
    }

    // 4. Contrast table, only when the contrast moves.
    if (contrast_c != cached_contrast) {
        float e = static_cast<float>(1.0 / contrast_c);
        for (int i = 0; i < kContrastEntries; ++i) {
            float p = std::pow(static_cast<float>(i * kTableStep), e);
            contrast_table[i] = static_cast<uint16_t>(std::min(p * 32767.0 + 0.5, 32767.0));
        }
        cached_contrast = contrast_c;
    }

    // 5, 6. Halo: out to the first dark angle of the longest wavelength.
    // The aperture reaches here from a setup or a callback as well as the
    // slider: below the slider's end the first dark angle grows without bound
    // (and past 90 degrees has none), so the halo is never sized for an
    // aperture smaller than the slider allows.
    double aperture_m = std::max(aperture_mm, kSmallestAperture) * 0.001;
    double dark_sine = std::min(kLongestWavelength / aperture_m, 1.0);
    double theta_max = std::asin(static_cast<float>(dark_sine)) * kDegreesPerRadian;
    int n = static_cast<int>(theta_max / kDegreesPerPixel) + 1;
    // The halo and the glow are kept from the frame before while the values
    // they were made from hold: their spectra and (for small apertures or a
    // wide glow) hundreds of thousands of entries are serial work. The
    // random draws of a kept halo's fringes are still taken, so that the
    // glow and the streak directions draw what they would have drawn.
    const KernelKey halo_key{aperture_mm, halo_gain, fringe_gain, aspect_ratio, fringe_count};
    if (halo_kernel && halo_key == halo_built) {
        for (int i = 0; i < 3 * fringe_count; ++i) ran1fKx(&seed);
    } else {
        difkern_destroy(halo_kernel);
        halo_kernel = difkern_create(aperture_mm, aperture_mm, 1, theta_max, n, halo_gain);
        if (!halo_kernel || !difkern_to2D(halo_kernel)) {
            release_frame();
            return 0;
        }
        fringe_add(halo_kernel, fringe_count, fringe_gain);
        halo_built = halo_key;
    }

    // 7. Streak kernel.
    const int streak_n = static_cast<int>(2 * streak_len);
    if (!streak_kernel || streak_kernel_n != streak_n || streak_kernel_gain != streak_gain ||
        streak_kernel_mono != mono) {
        difkern_destroy(streak_kernel);
        streak_kernel = difkern_create(kStreakSlitWidth, kStreakSlitSpacing, kStreakSlits, kStreakThetaMax, streak_n,
                                       streak_gain);
        if (!streak_kernel) {
            release_frame();
            return 0;
        }
        mono_streak_add(streak_kernel, mono, streak_gain);
        streak_kernel_n = streak_n;
        streak_kernel_gain = streak_gain;
        streak_kernel_mono = mono;
    }

    // 8. Glow. Its draws follow the fringes' (so it depends on their count);
    // only the first frame draws after it, and that frame has no glow yet.
    const KernelKey glow_key{glow_radius_px, glow_gain, 0.0, aspect_ratio, fringe_count};
    if (!glow_kernel || !(glow_key == glow_built) || streak_defs_pending) {
        fuzzkern_destroy(glow_kernel);
        glow_kernel = fuzzkern_create(glow_radius_px, glow_gain);
        if (!glow_kernel) {
            release_frame();
            return 0;
        }
        glow_built = glow_key;
    }

    // 9. Streak directions, once in the object's life: changing a control
    // never re-randomises them.
    if (streak_defs_pending) {
        for (tagSTREAKDEF& d : streak_defs) {
            d.angle_offset = ran1fKx(&seed) * kPi;
            d.length_factor = ran1fKx(&seed);
        }
        streak_defs_pending = 0;
    }

    // 10. The thresholded light map with its ghosts.
    lens_reflect(width, height, reflection_count, low_threshold, high_threshold, reflectivity_gain, reflection_scale,
                 rx0, ry0, rx1, ry1);

    // 11-13. Both passes that write the result carry the alpha along.
    ImageKx* alpha_from = back;
    bool alpha_copied = false;
    if (light_map_only.value) {
        MultiProcess(&Flare::mp_CopyLightMap, height);
        alpha_from = light;
        alpha_copied = true;
    } else if (!AbortRender()) {
        // A streak runs at most twice its length, stretched vertically by
        // the aspect ratio, and splats one row beyond its end.
        double reach = std::max(halo_kernel->n, glow_kernel->r);
        if (streak_len >= 1.0 && streak_count > 0)
            reach = aspect_ratio > 0.0f ? std::max(reach, 2.0 * streak_len / aspect_ratio + 2.0) : height;
        effects_reach = reach < height ? static_cast<int>(std::ceil(reach)) : height;
        const int splat_bands = std::min(kx_fork_threads(), 255);
        if (splat_bands > 1) {
            splat_owner.resize(static_cast<size_t>(height));
            for (int row = 0; row < height; ++row)
                splat_owner[static_cast<size_t>(row)] = static_cast<unsigned char>(row / kSplatChunk % splat_bands);
            MultiProcess(&Flare::mp_FlareEffectChunks, splat_bands);
        }
        else MultiProcess(&Flare::mp_FlareEffects, height);
        MultiProcess(&Flare::mp_FlareConvert, height);
        alpha_copied = !AbortRender();
    }
    if (!alpha_copied) out->CopyAlpha(alpha_from);
    return 0;
}

// ---------------------------------------------------------------------------
// Controls.

void Flare::LoLightCB(FloatControlKx*, double frame) {
    auto v = static_cast<unsigned short>(static_cast<int>(low_light.value / 100.0 * kFull));
    low_colour.r = low_colour.g = low_colour.b = v;
    low_colour.SetValue(frame, v, v, v, 0);
}

void Flare::HiLightCB(FloatControlKx*, double frame) {
    auto v = static_cast<unsigned short>(static_cast<int>(high_light.value / 100.0 * kFull));
    high_colour.r = high_colour.g = high_colour.b = v;
    high_colour.SetValue(frame, v, v, v, 0);
}

namespace {

// A picked colour becomes its grey; the slider follows the grey's level.
void colour_to_grey(ColourControlKx& colour, FloatControlKx& light, double frame) {
    float mean = static_cast<float>(colour.r + colour.g + colour.b) / 3.0f;
    auto v = static_cast<unsigned short>(static_cast<int>(mean + 0.5f));
    colour.SetValue(frame, v, v, v, 0);
    light.SetValue(frame, static_cast<float>(v) / 32767.0f * 100.0f);
}

}  // namespace

void Flare::LoColCB(ColourControlKx*, double frame) { colour_to_grey(low_colour, low_light, frame); }

void Flare::HiColCB(ColourControlKx*, double frame) { colour_to_grey(high_colour, high_light, frame); }

void Flare::apply_reflection_rule() {
    bool hide = reflections.value == 0;
    reflectivity.Hide(hide);
    refl_scale.Hide(hide);
}

void Flare::apply_match_rule() { scale_y.Hide(match_scales.value); }

void Flare::show_flare_controls(bool show) {
    ControlKx* all[] = {&aperture, &halo_fringes, &halo_strength, &halo_fringe_str, &contrast,
                        &reflections, &streaks, &mono_streak, &streak_length, &streak_rot,
                        &streak_strength, &glow_radius, &glow_strength};
    for (ControlKx* c : all) c->Hide(!show);
    if (show) apply_reflection_rule();
    else {
        reflectivity.Hide(true);
        refl_scale.Hide(true);
    }
}

void Flare::apply_light_map_rule() { show_flare_controls(!light_map_only.value); }

void Flare::MatchScalesCB(CheckboxControlKx*, double) { apply_match_rule(); }

void Flare::RflCB(IntegerControlKx*, double) { apply_reflection_rule(); }

void Flare::LMapCB(CheckboxControlKx*, double) { apply_light_map_rule(); }

void Flare::SyncControls() {
    apply_reflection_rule();
    apply_match_rule();
    apply_light_map_rule();
}

// ---------------------------------------------------------------------------
// Overlay.

void Flare::RenderOverlay() {
    BeginRender();
    if (centre_handle.active) {
        centre_handle.x = static_cast<float>(centre.x);
        centre_handle.y = static_cast<float>(centre.y);
        DrawCrosshairOverlay(&centre_handle);
    }
    if (region_handle.active) {
        region_handle.x = static_cast<float>(centre.x);
        region_handle.y = static_cast<float>(centre.y);
        region_handle.size_x = static_cast<float>(scale_x.value);
        region_handle.size_y = static_cast<float>(scale_y.value);
        region_handle.angle = 0.0f;
        region_handle.square = match_scales.value ? 1 : 0;
        DrawRectangleOverlay(&region_handle);
    }
    EndRender();
}

void Flare::HandleInteraction(InterType t, float x, float y) {
    if (region_handle.active) region_handle.HandleInteraction(t, x, y);
    if (centre_handle.active) centre_handle.HandleInteraction(t, x, y);
}
