// Tabulated sampling kernels and the two-dimensional point samplers. Every
// weight is one table load at a truncated distance; no kernel formula is
// evaluated while sampling.
#include "imagelib_resample.h"
#include "imagelib_resample_internal.h"

#include "kx_heap.h"

#include <algorithm>
#include <cmath>

using namespace imagelib_detail;

namespace {

// Handed to kx_malloc and kx_free together with __LINE__ as the caller's identity.
const char kSource[] = "imagelib_kernel";

// Table sizes, the last index and the samplers' distance scales all derive from this one constant,
// so they change together. A distance of 0.25 falls on entry 128.
constexpr int kTableResolution = 512;  // table entries per unit of distance
// Must stay equal to 1 << kFixedShift: weights are multiplied by the scale when tabulated and sums
// are shifted back down when sampled.
constexpr int kFixedScale = 1024;      // 10 fractional bits in the fixed table
constexpr int kFixedShift = 10;

// Two-piece cubic whose parameter a is the slope at t = 1 and sets the depth of the negative lobe.
// Both pieces give 0 at t = 1 and the outer one gives 0 at t = 2, so the curve has no jumps. At t
// = 1.5 the weight is 0.125 * a: -0.0625 for a = -0.5 and -0.125 for a = -1.
double cubic_convolution(double t, double a) {
    if (t < 1.0) return (a + 2.0) * t * t * t - (a + 3.0) * t * t + 1.0;
    if (t < 2.0) return a * t * t * t - 5.0 * a * t * t + 8.0 * a * t - 4.0 * a;
    return 0.0;
}

// Weight at distance t, which must not be negative because the formulas describe one half of a
// symmetric kernel. It runs only while a table is being filled, so its cost does not reach the
// sampling loops. An unknown type weighs 0 everywhere.
double kernel_value(int type, double t) {
    constexpr double kPi = 3.14159265358979323846;
    switch (type) {
    case IMAGELIB_KERNEL_BOX: return t <= 0.5 ? 1.0 : 0.0;
    case IMAGELIB_KERNEL_TENT: return t < 1.0 ? 1.0 - t : 0.0;
    case IMAGELIB_KERNEL_CUBIC: return cubic_convolution(t, -0.5);
    case IMAGELIB_KERNEL_CUBIC_SHARP: return cubic_convolution(t, -1.0);
    // The B-spline does not interpolate: on a whole position the three taps weigh 1/6, 4/6 and
    // 1/6, so even an unshifted image comes out smoothed. The weights still sum to 1.
    case IMAGELIB_KERNEL_BSPLINE:
        if (t < 1.0) return (3.0 * t * t * t - 6.0 * t * t + 4.0) / 6.0;
        if (t < 2.0) return (6.0 * t * t - t * t * t - 12.0 * t + 8.0) / 6.0;
        return 0.0;
    case IMAGELIB_KERNEL_LANCZOS2: {
        // The limit at zero is returned directly, since the product below would divide 0 by 0.
        if (t == 0.0) return 1.0;
        if (t >= 2.0) return 0.0;
        double p = kPi * t;
        return (std::sin(p) / p) * (std::sin(p / 2.0) / (p / 2.0));
    }
    default: return 0.0;
    }
}

// The unsigned cast turns a negative mode into a huge value, so one comparison rejects both ends
// of the range 0 to 3.
bool edge_mode_ok(int mode) { return static_cast<unsigned>(mode) <= 3u; }

}  // namespace

// Tabulates one half of a kernel from distance 0 to its radius, both ends included: radius 2 gives
// 2 * 512 + 1 = 1025 entries, the last one at t = 2. The caller owns the table and releases it
// with kx_free. On a bad type or a failed allocation it returns null and leaves taps and radius as
// they were.
double* imagelib_kernel_table(int type, int* taps, int* radius) {
    if (type < IMAGELIB_KERNEL_BOX || type > IMAGELIB_KERNEL_LANCZOS2) return nullptr;
    // Relies on the order of the kernel constants: the types up to the tent reach one sample each
    // way, the later ones two.
    int r = type <= IMAGELIB_KERNEL_TENT ? 1 : 2;
    int entries = r * kTableResolution + 1;
    auto* table = static_cast<double*>(kx_malloc(sizeof(double) * entries, kSource, __LINE__));
    if (!table) return nullptr;
    for (int k = 0; k < entries; ++k) table[k] = kernel_value(type, static_cast<double>(k) / kTableResolution);
    // Whole-sample positions from -r to r, so 3 for radius 1 and 5 for radius 2.
    if (taps) *taps = 2 * r + 1;
    if (radius) *radius = r;
    return table;
}

int imagelib_fixed_weight(double w) {
    double v = w * kFixedScale;
    return v >= 0.0 ? static_cast<int>(v + 0.500000001) : static_cast<int>(v - 0.4999999999);
}

// Builds the floating table first and derives the fixed one from it, so both samplers work from
// the same curve. A constructor cannot return failure, so valid turns true only after both tables
// exist; the samplers test it through kernel_usable and refuse a half-built kernel.
ImagelibKernel::ImagelibKernel(int type, int edge)
    : table(nullptr),
      fixed_table(nullptr),
      radius(1),
      taps(3),
      resolution(kTableResolution),
      fixed_scale(kFixedScale),
      fixed_shift(kFixedShift),
      line_edge_mode(edge),
      column_edge_mode(edge),
      row_edge_mode(edge),
      valid(false) {
    table = imagelib_kernel_table(type, &taps, &radius);
    if (!table) return;
    int entries = radius * kTableResolution + 1;
    fixed_table = static_cast<int*>(kx_malloc(sizeof(int) * entries, kSource, __LINE__));
    if (!fixed_table) return;
    for (int k = 0; k < entries; ++k) fixed_table[k] = imagelib_fixed_weight(table[k]);
    valid = true;
}

// Each table is tested separately because construction may have stopped after the first allocation
// or before it.
ImagelibKernel::~ImagelibKernel() {
    if (table) kx_free(table, kSource, __LINE__);
    if (fixed_table) kx_free(fixed_table, kSource, __LINE__);
}

// Sets the line, column and row modes together. A mode out of range changes nothing and returns
// false, as in the two setters below.
bool ImagelibKernel::set_edge_mode(int mode) {
    if (!edge_mode_ok(mode)) return false;
    line_edge_mode = column_edge_mode = row_edge_mode = mode;
    return true;
}

// The column mode decides what a tap left or right of the image reads, so this is the horizontal
// setting. Setting it apart from the row mode lets a map wrap in one direction only.
bool ImagelibKernel::set_x_edge_mode(int mode) {
    if (!edge_mode_ok(mode)) return false;
    column_edge_mode = mode;
    return true;
}

bool ImagelibKernel::set_y_edge_mode(int mode) {
    if (!edge_mode_ok(mode)) return false;
    row_edge_mode = mode;
    return true;
}

// ===========================================================================
// Point sampling

namespace {

// Column taps of one sampling: their sample offsets within a row (or -1 for
// a tap reading nothing) and their weights, computed once and reused for
// every row. Footprints wide enough to need more taps than this fall back to
// computing each weight in the row loop.
constexpr int kCachedTaps = 256;

// Separable sampling in floating point: each row of the footprint is reduced to one value per
// channel, then the rows are combined with their vertical weights. Positions are in samples, with
// whole numbers on sample centres. With the tent at x = 10.25 and footprint 1, columns 10 and 11
// are read with table entries 128 and 384, weights 0.75 and 0.25.
template <class T>
bool sample_double(image_data* img, double x, double y, double sx, double sy, double* out, int n,
                   const ImagelibKernel* k) {
    // Channels the image lacks stay zero in out. The limit is tested before out is cleared because
    // the accumulators are fixed arrays of IMAGELIB_MAX_CHANNELS.
    const int m = std::min<int>(n, img->channels);
    if (m > IMAGELIB_MAX_CHANNELS) return false;
    for (int c = 0; c < n; ++c) out[c] = 0.0;

    // Positions and footprints are bounded before the casts to int below, since converting a
    // double outside the int range is undefined.
    x = bounded_position(x);
    y = bounded_position(y);
    sx = bounded_footprint(sx);
    sy = bounded_footprint(sy);
    // Table entries per sample of distance. A footprint above 1 stretches the kernel: at 4 it is
    // 128 per sample, so a radius-2 kernel ends 8 samples out, at 8 * 128 = 1024, the last entry.
    // At 1 or below the kernel keeps its natural width.
    const double cx = sx > 1.0 ? kTableResolution / sx : kTableResolution;
    const double cy = sy > 1.0 ? kTableResolution / sy : kTableResolution;
    const int last = k->radius * kTableResolution;
    // Rounding inward keeps only whole samples that lie within the stretched radius.
    const int i0 = static_cast<int>(std::ceil(y - k->radius * sy));
    const int i1 = static_cast<int>(std::floor(y + k->radius * sy));
    const int j0 = static_cast<int>(std::ceil(x - k->radius * sx));
    const int j1 = static_cast<int>(std::floor(x + k->radius * sx));
    const int w = img->width, h = img->height;

    int col_index[kCachedTaps];
    double col_weight[kCachedTaps];
    const int ncols = j1 - j0 + 1;
    // With radius 2 and a whole x, a footprint of 63 needs 253 taps and is cached; 64 needs 257
    // and is not. The test also protects the fixed-size stack arrays.
    const bool cached = ncols <= kCachedTaps;
    double col_weight_sum = 0.0;
    if (cached) {
        for (int j = j0; j <= j1; ++j) {
            col_index[j - j0] = edge_index(j, w, k->column_edge_mode);
            col_weight[j - j0] = k->table[table_index(j - x, cx, last)];
            // Taps that read nothing are counted too, so pixels near a zero-mode edge fade toward
            // zero instead of being brightened by the division below.
            col_weight_sum += col_weight[j - j0];
        }
    }

    double total[IMAGELIB_MAX_CHANNELS] = {};
    double row_acc[IMAGELIB_MAX_CHANNELS];
    double row_weight_sum = 0.0;
    for (int i = i0; i <= i1; ++i) {
        const double wy = k->table[table_index(i - y, cy, last)];
        row_weight_sum += wy;
        const int ri = edge_index(i, h, k->row_edge_mode);
        if (ri < 0) continue;  // a zero-mode row adds nothing but keeps its weight
        for (int c = 0; c < m; ++c) row_acc[c] = 0.0;
        const unsigned char* row = static_cast<const unsigned char*>(img->data) + static_cast<size_t>(ri) * img->row_bytes;
        double wsum = 0.0;
        for (int j = j0; j <= j1; ++j) {
            int cj;
            double wx;
            if (cached) {
                cj = col_index[j - j0];
                wx = col_weight[j - j0];
            } else {
                cj = edge_index(j, w, k->column_edge_mode);
                wx = k->table[table_index(j - x, cx, last)];
                // Summed before the skip below, so the uncached path gets the same total as the
                // cached one.
                wsum += wx;
            }
            if (cj < 0) continue;
            const T* p = reinterpret_cast<const T*>(row + static_cast<size_t>(cj) * img->pixel_bytes);
            for (int c = 0; c < m; ++c) row_acc[c] += static_cast<double>(p[c]) * wx;
        }
        if (cached) wsum = col_weight_sum;
        // A stretched kernel covers more samples and its weights sum to roughly the footprint, so
        // the row is divided by the real sum. At footprint 1 or below the weights are used as
        // tabulated. A zero sum skips the division.
        if (sx > 1.0 && wsum != 0.0)
            for (int c = 0; c < m; ++c) row_acc[c] /= wsum;
        // Negative lobes can push a row below zero; it is cut to zero here, before the vertical
        // pass, so a negative row cannot darken its neighbours.
        for (int c = 0; c < m; ++c) total[c] += std::max(row_acc[c], 0.0) * wy;
    }
    const double top = max_of<T>();
    for (int c = 0; c < m; ++c) {
        double v = total[c];
        if (sy > 1.0 && row_weight_sum != 0.0) v /= row_weight_sum;
        // Overshoot from negative lobes is held to the sample type's range.
        out[c] = v < 0.0 ? 0.0 : (v > top ? top : v);
    }
    return true;
}

// The fixed-point form. Sums are kept in 64 bits: a wide footprint over
// 16-bit samples passes 2^31 long before the table runs out of taps.
template <class T>
bool sample_fixed(image_data* img, double x, double y, double sx, double sy, int* out, int n,
                  const ImagelibKernel* k) {
    const int m = std::min<int>(n, img->channels);
    if (m > IMAGELIB_MAX_CHANNELS) return false;
    for (int c = 0; c < n; ++c) out[c] = 0;

    x = bounded_position(x);
    y = bounded_position(y);
    sx = bounded_footprint(sx);
    sy = bounded_footprint(sy);
    const double cx = sx > 1.0 ? kTableResolution / sx : kTableResolution;
    const double cy = sy > 1.0 ? kTableResolution / sy : kTableResolution;
    const int last = k->radius * kTableResolution;
    const int i0 = static_cast<int>(std::ceil(y - k->radius * sy));
    const int i1 = static_cast<int>(std::floor(y + k->radius * sy));
    const int j0 = static_cast<int>(std::ceil(x - k->radius * sx));
    const int j1 = static_cast<int>(std::floor(x + k->radius * sx));
    const int w = img->width, h = img->height;
    const size_t packed_row = static_cast<size_t>(img->width) * img->channels * sizeof(T);

    int64_t total[IMAGELIB_MAX_CHANNELS] = {};
    int64_t row_acc[IMAGELIB_MAX_CHANNELS];
    int64_t row_weight_sum = 0;
    for (int i = i0; i <= i1; ++i) {
        // Fixed weights carry a factor of 1024, taken out once per direction: after the columns
        // and again after the rows.
        const int64_t wy = k->fixed_table[table_index(i - y, cy, last)];
        row_weight_sum += wy;
        const int ri = edge_index(i, h, k->row_edge_mode);
        if (ri < 0) continue;
        for (int c = 0; c < m; ++c) row_acc[c] = 0;
        const T* row = reinterpret_cast<const T*>(static_cast<const unsigned char*>(img->data) + ri * packed_row);
        int64_t wsum = 0;
        for (int j = j0; j <= j1; ++j) {
            const int64_t wx = k->fixed_table[table_index(j - x, cx, last)];
            wsum += wx;
            const int cj = edge_index(j, w, k->column_edge_mode);
            if (cj < 0) continue;
            const T* p = row + static_cast<size_t>(cj) * img->channels;
            for (int c = 0; c < m; ++c) row_acc[c] += static_cast<int64_t>(p[c]) * wx;
        }
        for (int c = 0; c < m; ++c) {
            int64_t v;
            // Dividing by the weight sum removes the 1024 along with the stretch, since both sums
            // carry it. Otherwise the shift does it: a flat row of 200 sums to 204800, and 204800
            // >> 10 is 200 again. A zero sum yields 0, where the floating form keeps the undivided
            // value.
            if (sx > 1.0) v = wsum != 0 ? row_acc[c] / wsum : 0;
            else v = std::max<int64_t>(row_acc[c], 0) >> kFixedShift;
            // The row is back in sample units at this point, so the total carries only the
            // vertical weight's factor of 1024.
            total[c] += std::max<int64_t>(v, 0) * wy;
        }
    }
    const int64_t top = static_cast<int64_t>(max_of<T>());
    for (int c = 0; c < m; ++c) {
        int64_t v;
        if (sy > 1.0) v = row_weight_sum != 0 ? total[c] / row_weight_sum : 0;
        else v = std::max<int64_t>(total[c], 0) >> kFixedShift;
        out[c] = static_cast<int>(std::clamp<int64_t>(v, 0, top));
    }
    return true;
}

// Also accepts a null pointer, so callers can pass on a kernel whose allocation failed and get
// false.
bool kernel_usable(const ImagelibKernel* k) { return k && k->valid && k->table && k->fixed_table; }

void divide_by_type_max(const image_data* img, double* out, int n) {
    double inv = 1.0 / image_type_full_scale(img->type);
    for (int c = 0; c < n; ++c) out[c] *= inv;
}

}  // namespace

// Turns the run-time sample type into a template argument, then samples. The result is false for
// an unknown type as well as for a refusal by the sampler, which is why ok is carried out of the
// lambda.
bool image_data_get_point_value(image_data* img, double x, double y, double sx, double sy, double* out, int n,
                                ImagelibKernel* kernel) {
    if (!img || !img->data || !kernel_usable(kernel) || !out) return false;
    bool ok = false;
    if (!dispatch_type(img->type, [&](auto* tag) {
            using T = std::remove_pointer_t<decltype(tag)>;
            ok = sample_double<T>(img, x, y, sx, sy, out, n, kernel);
        }))
        return false;
    return ok;
}

// A footprint of 1 reads the kernel at its natural width, which suits enlarging or shifting;
// shrinking needs the true footprint to average the samples it skips.
bool image_data_get_point_value(image_data* img, double x, double y, double* out, int n, ImagelibKernel* kernel) {
    return image_data_get_point_value(img, x, y, 1.0, 1.0, out, n, kernel);
}

// Divides by the full scale of the image's type after sampling, so clamping has already happened
// in sample units.
bool image_data_get_point_value_norm(image_data* img, double x, double y, double sx, double sy, double* out, int n,
                                     ImagelibKernel* kernel) {
    if (!img) return false;
    if (!image_data_get_point_value(img, x, y, sx, sy, out, n, kernel)) return false;
    divide_by_type_max(img, out, n);
    return true;
}

bool image_data_get_point_value_norm(image_data* img, double x, double y, double* out, int n,
                                     ImagelibKernel* kernel) {
    return image_data_get_point_value_norm(img, x, y, 1.0, 1.0, out, n, kernel);
}

// Normalised coordinates run over width and height themselves: u = 1 is one
// sample past the last column.
bool image_data_get_point_norm_value(image_data* img, double u, double v, double su, double sv, double* out, int n,
                                     ImagelibKernel* kernel) {
    // Tested here because width and height are read before the call that checks the image.
    if (!img) return false;
    return image_data_get_point_value(img, u * img->width, v * img->height, su * img->width, sv * img->height, out,
                                      n, kernel);
}

// Only the position is normalised; the footprint stays one sample, whatever the image size.
bool image_data_get_point_norm_value(image_data* img, double u, double v, double* out, int n,
                                     ImagelibKernel* kernel) {
    if (!img) return false;
    return image_data_get_point_value(img, u * img->width, v * img->height, 1.0, 1.0, out, n, kernel);
}

bool image_data_get_point_norm_value_norm(image_data* img, double u, double v, double su, double sv, double* out,
                                          int n, ImagelibKernel* kernel) {
    if (!img) return false;
    return image_data_get_point_value_norm(img, u * img->width, v * img->height, su * img->width,
                                           sv * img->height, out, n, kernel);
}

bool image_data_get_point_norm_value_norm(image_data* img, double u, double v, double* out, int n,
                                          ImagelibKernel* kernel) {
    if (!img) return false;
    return image_data_get_point_value_norm(img, u * img->width, v * img->height, 1.0, 1.0, out, n, kernel);
}

// Integer results in sample units, for 8-bit and 16-bit images only. Other types return false with
// out untouched, as no fixed-point form exists for them.
bool image_data_get_point_value_int(image_data* img, double x, double y, double sx, double sy, int* out, int n,
                                    ImagelibKernel* kernel) {
    if (!img || !img->data || !kernel_usable(kernel) || !out) return false;
    switch (img->type) {
    case IMAGE_TYPE_U8: return sample_fixed<uint8_t>(img, x, y, sx, sy, out, n, kernel);
    case IMAGE_TYPE_U16: return sample_fixed<uint16_t>(img, x, y, sx, sy, out, n, kernel);
    default: return false;
    }
}
