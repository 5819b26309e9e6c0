// Affine resampling of framework images: the composed forward map, its
// inverse for sampling, the six kernel tables and the point and footprint
// samplers in floating and fixed point.

#include "XfmKx.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

// Degrees to radians with the short value of pi that maps and stored setups
// were made with; rotate(90) is therefore not exactly a quarter turn.
constexpr double kDegreesToRadians = 0.017453292222222222;
constexpr double kStepSize = 0.001953125;  // 1/512 pixel a table entry
constexpr double kSingularDeterminant = 0.000001;
constexpr double kMaxValue = 32767.0;
constexpr int kMaxFixed = 0x7fff;
// Footprints beyond this many source pixels filter no wider: the window
// would cost more than it adds.
constexpr double kMaxHalfWidth = 15.0;

PixelKx zero_pixel() { return PixelKx{0, 0, 0, 0}; }

PixelKx to_pixel_rounded(const double v[4]) {
    PixelKx p;
    unsigned short* c = &p.r;
    for (int ch = 0; ch < 4; ++ch) c[ch] = static_cast<unsigned short>(static_cast<int>(std::min(v[ch], kMaxValue) + 0.5));
    return p;
}

PixelKx to_pixel_clamped(const double v[4]) {
    PixelKx p;
    unsigned short* c = &p.r;
    for (int ch = 0; ch < 4; ++ch) c[ch] = static_cast<unsigned short>(static_cast<int>(std::clamp(v[ch], 0.0, kMaxValue) + 0.5));
    return p;
}

inline const unsigned short* channels(const ImageKx* img, int x, int y) { return &img->rows[y][x].r; }

inline bool inside(const ImageKx* img, int x, int y) { return x >= 0 && y >= 0 && x < img->width && y < img->height; }

// A sampler's cell index: floor of the coordinate, or false when the
// coordinate is so far out (or not a number) that no window can touch the
// image, which keeps the integer conversion defined.
inline bool cell_index(double v, int length, int reach, int& index, double& fraction) {
    double f = std::floor(v);
    if (!(f - reach < length && f + reach >= 0)) return false;
    index = static_cast<int>(f);
    fraction = v - f;
    return true;
}

// The 2x2 cell a bilinear sample at (x, y) reads: the fractions within it
// and its four corners, those outside the image reading as zero. False when
// the cell lies wholly outside.
bool bilinear_cell(const ImageKx* src, double x, double y, double& fx, double& fy, const unsigned short*& p00,
                   const unsigned short*& p10, const unsigned short*& p01, const unsigned short*& p11) {
    int i, j;
    if (!cell_index(x, src->width, 1, i, fx) || !cell_index(y, src->height, 1, j, fy)) return false;
    if (i >= src->width || i + 1 < 0 || j >= src->height || j + 1 < 0) return false;

    static const unsigned short kZero[4] = {0, 0, 0, 0};
    if (i >= 0 && j >= 0 && i + 1 < src->width && j + 1 < src->height) {
        p00 = channels(src, i, j);
        p10 = channels(src, i + 1, j);
        p01 = channels(src, i, j + 1);
        p11 = channels(src, i + 1, j + 1);
    } else {
        p00 = inside(src, i, j) ? channels(src, i, j) : kZero;
        p10 = inside(src, i + 1, j) ? channels(src, i + 1, j) : kZero;
        p01 = inside(src, i, j + 1) ? channels(src, i, j + 1) : kZero;
        p11 = inside(src, i + 1, j + 1) ? channels(src, i + 1, j + 1) : kZero;
    }
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and state

ImageXfmKx::ImageXfmKx()
    : kernel_table{}, kernel_table_fixed{}, scale_dst_length(0), scale_src_length(0), scale_src(nullptr),
      scale_tmp(nullptr), scale_dst(nullptr), scale_ratio(0), scale_radius(0), scale_kernel(nullptr),
      mp_user(nullptr), mp_exec_fn(nullptr) {
    reset();
}

void ImageXfmKx::reset() {
    // -1 first so that choosing mode 1 always rebuilds the tent table.
    sample_mode = -1;
    compose_order = 1;
    sample_precision = 2;
    sampleMode(1);
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    std::memcpy(forward_matrix, identity, sizeof identity);
}

void ImageXfmKx::sampleMode(int mode) {
    if (mode == sample_mode) return;
    sample_mode = mode;
    switch (mode) {
    case 3: make_bicubic_kernel(-0.5); break;
    case 4: make_bicubic_kernel(-1.0); break;
    case 5: make_bspline_kernel(); break;
    case 6: make_lanczos2_kernel(); break;
    default: make_tent_kernel(); break;
    }
}

bool ImageXfmKx::set_mp_exec(void* user, XfmKxExec exec) {
    mp_user = user;
    mp_exec_fn = exec;
    return true;
}

void ImageXfmKx::mp_exec(XfmKxWorker worker, int count) {
    if (mp_exec_fn && mp_user)
        mp_exec_fn(mp_user, worker, count, this);
    else
        worker(this, 0, count - 1);
}

// ---------------------------------------------------------------------------
// Kernel tables

void ImageXfmKx::fill_fixed_table(int last_entry) {
    for (int i = 0; i <= last_entry; ++i)
        kernel_table_fixed[i] = static_cast<int>(kernel_table[i] * XFMKX_FIXED_ONE + 0.5);
}

void ImageXfmKx::make_tent_kernel() {
    for (int i = 0; i <= XFMKX_KERNEL_STEPS; ++i) kernel_table[i] = 1.0 - i * kStepSize;
    fill_fixed_table(XFMKX_KERNEL_STEPS);
    kernel_taps = 3;
    kernel_radius = 1;
}

void ImageXfmKx::make_bicubic_kernel(double a) {
    for (int i = 0; i <= 2 * XFMKX_KERNEL_STEPS; ++i) {
        double x = i * kStepSize;
        double v;
        if (x < 1.0)
            v = (a + 2.0) * x * x * x - (a + 3.0) * x * x + 1.0;
        else if (x < 2.0)
            v = a * x * x * x - 5.0 * a * x * x + 8.0 * a * x - 4.0 * a;
        else
            v = 0.0;
        kernel_table[i] = v;
    }
    fill_fixed_table(2 * XFMKX_KERNEL_STEPS);
    kernel_taps = 5;
    kernel_radius = 2;
}

void ImageXfmKx::make_bspline_kernel() {
    const double sixth = 0.16666666666666666;
    for (int i = 0; i <= 2 * XFMKX_KERNEL_STEPS; ++i) {
        double x = i * kStepSize;
        double v;
        if (x < 1.0)
            v = (3.0 * x * x * x - 6.0 * x * x + 4.0) * sixth;
        else if (x < 2.0)
            v = (-x * x * x + 6.0 * x * x - 12.0 * x + 8.0) * sixth;
        else
            v = 0.0;
        kernel_table[i] = v;
    }
    fill_fixed_table(2 * XFMKX_KERNEL_STEPS);
    kernel_taps = 5;
    kernel_radius = 2;
}

void ImageXfmKx::make_lanczos2_kernel() {
    for (int i = 0; i <= 2 * XFMKX_KERNEL_STEPS; ++i) {
        double x = i * kStepSize;
        double v;
        if (i == 0) {
            v = 1.0;
        } else if (x < 2.0) {
            double px = M_PI * x;
            double ph = px * 0.5;
            v = std::sin(px) / px * (std::sin(ph) / ph);
        } else {
            v = 0.0;
        }
        kernel_table[i] = v;
    }
    fill_fixed_table(2 * XFMKX_KERNEL_STEPS);
    kernel_taps = 5;
    kernel_radius = 2;
}

// ---------------------------------------------------------------------------
// Building the map

void ImageXfmKx::translate(double dx, double dy) {
    const double s[6] = {1, 0, 0, 1, dx, dy};
    std::memcpy(step_matrix, s, sizeof s);
    compose();
}

void ImageXfmKx::rotate(double degrees) {
    double angle = degrees * kDegreesToRadians;
    double c = std::cos(angle), s = std::sin(angle);
    const double m[6] = {c, s, -s, c, 0, 0};
    std::memcpy(step_matrix, m, sizeof m);
    compose();
}

void ImageXfmKx::scale(double sx, double sy) {
    const double s[6] = {sx, 0, 0, sy, 0, 0};
    std::memcpy(step_matrix, s, sizeof s);
    compose();
}

void ImageXfmKx::shearx(double s) {
    const double m[6] = {1, 0, s, 1, 0, 0};
    std::memcpy(step_matrix, m, sizeof m);
    compose();
}

void ImageXfmKx::sheary(double s) {
    const double m[6] = {1, s, 0, 1, 0, 0};
    std::memcpy(step_matrix, m, sizeof m);
    compose();
}

void ImageXfmKx::compose() {
    const double a = forward_matrix[0], b = forward_matrix[1], c = forward_matrix[2];
    const double d = forward_matrix[3], e = forward_matrix[4], f = forward_matrix[5];
    const double a2 = step_matrix[0], b2 = step_matrix[1], c2 = step_matrix[2];
    const double d2 = step_matrix[3], e2 = step_matrix[4], f2 = step_matrix[5];
    double* r = compose_scratch;
    if (compose_order == 1) {
        // The step acts on the point first, then the existing map.
        r[0] = a2 * a + b2 * c;
        r[1] = a2 * b + b2 * d;
        r[2] = c2 * a + d2 * c;
        r[3] = c2 * b + d2 * d;
        r[4] = e2 * a + f2 * c + e;
        r[5] = e2 * b + f2 * d + f;
    } else {
        r[0] = a * a2 + b * c2;
        r[1] = a * b2 + b * d2;
        r[2] = c * a2 + d * c2;
        r[3] = c * b2 + d * d2;
        r[4] = e * a2 + f * c2 + e2;
        r[5] = e * b2 + f * d2 + f2;
    }
    std::memcpy(forward_matrix, compose_scratch, sizeof forward_matrix);
}

void ImageXfmKx::set_transform(int mode) {
    const double a = forward_matrix[0], b = forward_matrix[1], c = forward_matrix[2];
    const double d = forward_matrix[3], e = forward_matrix[4], f = forward_matrix[5];
    if (mode == 2) {
        std::memcpy(sample_matrix, forward_matrix, sizeof forward_matrix);
        sample_matrix[6] = 1.0;
        return;
    }
    double det = a * d - c * b;
    if (std::fabs(det) >= kSingularDeterminant) {
        double inv = 1.0 / det;
        sample_matrix[0] = d * inv;
        sample_matrix[1] = -b * inv;
        sample_matrix[2] = -c * inv;
        sample_matrix[3] = a * inv;
        sample_matrix[4] = (c * f - d * e) * inv;
        sample_matrix[5] = (b * e - a * f) * inv;
        sample_matrix[6] = det * inv;
    } else {
        // A map that flattens the picture has no inverse worth sampling
        // through; the identity leaves the image as it is.
        const double identity[7] = {1, 0, 0, 1, 0, 0, 1};
        std::memcpy(sample_matrix, identity, sizeof identity);
    }
}

// ---------------------------------------------------------------------------
// Point samplers

PixelKx ImageXfmKx::sample(ImageKx* src, double x, double y) {
    switch (sample_mode) {
    case 1: return nearest_sample(src, x, y);
    case 2: return sample_precision == 1 ? bilinear_sample(src, x, y) : bilinear_sample_integer(src, x, y);
    case 3:
    case 4:
    case 5:
    case 6:
        return sample_precision == 1 ? general_5_point_sample(src, x, y) : general_5_point_sample_integer(src, x, y);
    default: return zero_pixel();
    }
}

PixelKx ImageXfmKx::sample_down(ImageKx* src, double x, double y, double sx, double sy) {
    if (sample_mode >= 2 && sample_mode <= 6) return triangle_sample_down(src, x, y, sx, sy);
    return nearest_sample(src, x, y);
}

PixelKx ImageXfmKx::sample_image(ImageKx* src, double x, double y, double sx, double sy) {
    if (sx > 1.0 || sy > 1.0) return sample_down(src, x, y, sx, sy);
    return sample(src, x, y);
}

PixelKx ImageXfmKx::nearest_sample(ImageKx* src, double x, double y) {
    // Truncation toward zero: (-1.5, 0.5) lands on column 0.
    double cx = x + 0.5, cy = y + 0.5;
    if (!(cx > -1.0 && cx < src->width && cy > -1.0 && cy < src->height)) return zero_pixel();
    return src->rows[static_cast<int>(cy)][static_cast<int>(cx)];
}

PixelKx ImageXfmKx::bilinear_sample(ImageKx* src, double x, double y) {
    double fx, fy;
    const unsigned short *p00, *p10, *p01, *p11;
    if (!bilinear_cell(src, x, y, fx, fy, p00, p10, p01, p11)) return zero_pixel();
    double v[4];
    for (int ch = 0; ch < 4; ++ch) {
        double top = p00[ch] + (static_cast<double>(p10[ch]) - p00[ch]) * fx;
        double bottom = p01[ch] + (static_cast<double>(p11[ch]) - p01[ch]) * fx;
        v[ch] = top + (bottom - top) * fy;
    }
    return to_pixel_rounded(v);
}

PixelKx ImageXfmKx::bilinear_sample_integer(ImageKx* src, double x, double y) {
    double dx, dy;
    const unsigned short *p00, *p10, *p01, *p11;
    if (!bilinear_cell(src, x, y, dx, dy, p00, p10, p01, p11)) return zero_pixel();
    const int fx = static_cast<int>(dx * XFMKX_FIXED_ONE);
    const int fy = static_cast<int>(dy * XFMKX_FIXED_ONE);
    PixelKx out;
    unsigned short* o = &out.r;
    for (int ch = 0; ch < 4; ++ch) {
        int top = p00[ch] + ((fx * (p10[ch] - p00[ch])) >> XFMKX_FIXED_SHIFT);
        int bottom = p01[ch] + ((fx * (p11[ch] - p01[ch])) >> XFMKX_FIXED_SHIFT);
        int value = top + ((fy * (bottom - top)) >> XFMKX_FIXED_SHIFT);
        o[ch] = static_cast<unsigned short>(std::min(value, kMaxFixed));
    }
    return out;
}

namespace {

// The taps of a 5-point kernel window along one axis: offsets from the cell
// index and their table entries. Distance 2 joins only when the fraction is
// exactly zero, where the window is symmetric about the sample.
struct KernelTaps {
    int offset[5];
    int entry[5];
    int n;
};

inline void kernel_taps_at(int p, KernelTaps& t) {
    t.n = 0;
    if (p == 0) {
        t.offset[t.n] = -2;
        t.entry[t.n++] = 2 * XFMKX_KERNEL_STEPS;
    }
    t.offset[t.n] = -1;
    t.entry[t.n++] = XFMKX_KERNEL_STEPS + p;
    t.offset[t.n] = 0;
    t.entry[t.n++] = p;
    t.offset[t.n] = 1;
    t.entry[t.n++] = XFMKX_KERNEL_STEPS - p;
    t.offset[t.n] = 2;
    t.entry[t.n++] = 2 * XFMKX_KERNEL_STEPS - p;
}

// The 5x5 window a 5-point sample at (x, y) reads: the cell index, the taps
// along each axis and whether every tap lies inside the image. False when
// the window lies wholly outside.
struct FiveTapWindow {
    int i, j;
    KernelTaps cols, rows;
    bool all_inside;
};

bool five_tap_window(const ImageKx* src, double x, double y, FiveTapWindow& w) {
    double dx, dy;
    if (!cell_index(x, src->width, 2, w.i, dx) || !cell_index(y, src->height, 2, w.j, dy)) return false;
    const int i = w.i, j = w.j;
    if (j - 2 >= src->height || j + 2 < 0 || i - 2 >= src->width || i + 2 < 0) return false;
    kernel_taps_at(static_cast<int>(dx * XFMKX_KERNEL_STEPS), w.cols);
    kernel_taps_at(static_cast<int>(dy * XFMKX_KERNEL_STEPS), w.rows);
    w.all_inside = i - 2 >= 0 && j - 2 >= 0 && i + 2 < src->width && j + 2 < src->height;
    return true;
}

// Weighted sum of the window, rows first; taps outside the image add
// nothing. A row's sum passes through row_down (the fixed-point shift, or
// nothing) before it is weighted by its row.
template <class T, class RowDown>
void five_tap_sum(const ImageKx* src, const FiveTapWindow& w, const T* table, RowDown row_down, T total[4]) {
    for (int r = 0; r < w.rows.n; ++r) {
        const int yy = w.j + w.rows.offset[r];
        if (!w.all_inside && (yy < 0 || yy >= src->height)) continue;
        const PixelKx* line = src->rows[yy];
        T row_sum[4] = {0, 0, 0, 0};
        for (int c = 0; c < w.cols.n; ++c) {
            const int xx = w.i + w.cols.offset[c];
            if (!w.all_inside && (xx < 0 || xx >= src->width)) continue;
            const T weight = table[w.cols.entry[c]];
            const unsigned short* p = &line[xx].r;
            for (int ch = 0; ch < 4; ++ch) row_sum[ch] += weight * p[ch];
        }
        const T wr = table[w.rows.entry[r]];
        for (int ch = 0; ch < 4; ++ch) total[ch] += wr * row_down(row_sum[ch]);
    }
}

}  // namespace

PixelKx ImageXfmKx::general_5_point_sample(ImageKx* src, double x, double y) {
    FiveTapWindow w;
    if (!five_tap_window(src, x, y, w)) return zero_pixel();
    double total[4] = {0, 0, 0, 0};
    five_tap_sum(src, w, kernel_table, [](double row_sum) { return row_sum; }, total);
    return to_pixel_clamped(total);
}

PixelKx ImageXfmKx::general_5_point_sample_integer(ImageKx* src, double x, double y) {
    FiveTapWindow w;
    if (!five_tap_window(src, x, y, w)) return zero_pixel();
    // 15-bit values times 13-bit weights, five taps: well inside 32 bits at
    // each of the two stages since every stage is shifted back down.
    int total[4] = {0, 0, 0, 0};
    five_tap_sum(src, w, kernel_table_fixed, [](int row_sum) { return row_sum >> XFMKX_FIXED_SHIFT; }, total);
    PixelKx out;
    unsigned short* o = &out.r;
    for (int ch = 0; ch < 4; ++ch) {
        int v = total[ch] >> XFMKX_FIXED_SHIFT;
        o[ch] = static_cast<unsigned short>(v < 0 ? 0 : (v >= 0x8000 ? kMaxFixed : v));
    }
    return out;
}

// ---------------------------------------------------------------------------
// Minifying

PixelKx ImageXfmKx::triangle_sample_down(ImageKx* src, double x, double y, double sx, double sy) {
    const int width = src->width, height = src->height;
    // The window in doubles first: far-out or non-numeric coordinates must
    // not reach an integer conversion.
    const double wx0 = std::floor(x - sx), wx1 = std::ceil(x + sx);
    const double wy0 = std::floor(y - sy), wy1 = std::ceil(y + sy);
    if (!(wx1 >= 0 && wx0 < width && wy1 >= 0 && wy0 < height)) return zero_pixel();

    const double hx = std::clamp(sx, 1.0, kMaxHalfWidth);
    const double hy = std::clamp(sy, 1.0, kMaxHalfWidth);
    const double cx = 1.0 / hx, cy = 1.0 / hy;
    const bool all_inside = wx0 >= 0 && wy0 >= 0 && wx1 < width && wy1 < height;

    // Only pixels with a positive weight take part, so the loops run over
    // the window cut to the filter's support and to the image.
    const int k0 = static_cast<int>(std::max({wx0, std::floor(x - hx), 0.0}));
    const int k1 = static_cast<int>(std::min({wx1, std::ceil(x + hx), static_cast<double>(width - 1)}));
    const int m0 = static_cast<int>(std::max({wy0, std::floor(y - hy), 0.0}));
    const int m1 = static_cast<int>(std::min({wy1, std::ceil(y + hy), static_cast<double>(height - 1)}));

    double total[4] = {0, 0, 0, 0};
    double row_weights = 0.0;
    double col_weights = 0.0;
    for (int k = k0; k <= k1; ++k) {
        double w = 1.0 - std::fabs((x - k) * cx);
        if (w > 0) col_weights += w;
    }
    for (int m = m0; m <= m1; ++m) {
        const double wr = 1.0 - std::fabs((y - m) * cy);
        if (!(wr > 0)) continue;
        const PixelKx* line = src->rows[m];
        double row_sum[4] = {0, 0, 0, 0};
        for (int k = k0; k <= k1; ++k) {
            const double w = 1.0 - std::fabs((x - k) * cx);
            if (!(w > 0)) continue;
            const unsigned short* p = &line[k].r;
            for (int ch = 0; ch < 4; ++ch) row_sum[ch] += w * p[ch];
        }
        if (all_inside) {
            const double norm = col_weights > 0 ? wr / col_weights : wr;
            for (int ch = 0; ch < 4; ++ch) total[ch] += row_sum[ch] * norm;
            row_weights += wr;
        } else {
            for (int ch = 0; ch < 4; ++ch) total[ch] += row_sum[ch] * cx * wr;
        }
    }
    if (all_inside) {
        for (int ch = 0; ch < 4; ++ch) total[ch] = row_weights > 0 ? total[ch] / row_weights : 0.0;
    } else {
        // Pixels outside count as zero, so the result fades at the border.
        for (int ch = 0; ch < 4; ++ch) total[ch] *= cy;
    }
    return to_pixel_rounded(total);
}

// ---------------------------------------------------------------------------
// Whole-image transform

void ImageXfmKx::apply(ImageKx* src, ImageKx* dst, int first, int last) {
    if (!src || !dst || !dst->rows) return;
    first = std::max(first, 0);
    last = std::min(last, dst->height - 1);
    const double a = sample_matrix[0], b = sample_matrix[1], c = sample_matrix[2];
    const double d = sample_matrix[3], e = sample_matrix[4], f = sample_matrix[5];
    const double inv_w = 1.0 / sample_matrix[6];
    const double gx = std::sqrt(a * a + b * b) * inv_w;
    const double gy = std::sqrt(c * c + d * d) * inv_w;
    const bool minify = gx > 1.0 || gy > 1.0;
    for (int r = first; r <= last; ++r) {
        PixelKx* out = dst->rows[r];
        for (int k = 0; k < dst->width; ++k) {
            const double xs = (a * k + c * r + e) * inv_w;
            const double ys = (b * k + d * r + f) * inv_w;
            out[k] = minify ? sample_down(src, xs, ys, gx, gy) : sample(src, xs, ys);
        }
    }
}
