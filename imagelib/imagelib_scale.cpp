// Line interpolation, sub-pixel translation and separable scaling. 8-bit and
// 16-bit images are resampled in integers through the kernel's fixed-point
// table; 32-bit and float images in doubles.
#include "imagelib_resample.h"
#include "imagelib_resample_internal.h"

#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace imagelib_detail;

namespace {

const char kSource[] = "imagelib_scale";

constexpr int kResolution = 512;
constexpr int kFixedShift = 10;

// ===========================================================================
// One-dimensional interpolation

template <class T>
void interpolate_line(unsigned char* line, int n, int stride, double x, double scale, unsigned char* out, int count,
                      const ImagelibKernel* k) {
    if (!k || !k->table || !k->fixed_table || n < 1) return;
    if (count <= 0 || count > IMAGELIB_MAX_CHANNELS) return;
    const int mode = k->line_edge_mode;
    if (static_cast<unsigned>(mode) > 3u) return;

    constexpr bool kFixed = sizeof(T) <= 2 && !std::is_floating_point_v<T>;
    using Acc = std::conditional_t<kFixed, int64_t, double>;

    x = bounded_position(x);
    const double s = bounded_footprint(scale);
    const double step = s > 1.0 ? kResolution / s : kResolution;
    const int last = k->radius * kResolution;
    const int j0 = static_cast<int>(std::ceil(x - k->radius * s));
    const int j1 = static_cast<int>(std::floor(x + k->radius * s));

    Acc acc[IMAGELIB_MAX_CHANNELS] = {};
    Acc wsum = 0;
    for (int j = j0; j <= j1; ++j) {
        const int idx = table_index(j - x, step, last);
        Acc w;
        if constexpr (kFixed) w = k->fixed_table[idx];
        else w = k->table[idx];
        wsum += w;
        const int at = edge_index(j, n, mode);
        if (at < 0) continue;
        const T* p = reinterpret_cast<const T*>(line + static_cast<ptrdiff_t>(at) * stride);
        for (int c = 0; c < count; ++c) acc[c] += static_cast<Acc>(p[c]) * w;
    }

    T* o = reinterpret_cast<T*>(out);
    for (int c = 0; c < count; ++c) {
        if constexpr (kFixed) {
            int64_t v = s > 1.0 ? (wsum != 0 ? acc[c] / wsum : 0) : (std::max<int64_t>(acc[c], 0) >> kFixedShift);
            o[c] = static_cast<T>(std::clamp<int64_t>(v, 0, static_cast<int64_t>(max_of<T>())));
        } else if constexpr (std::is_same_v<T, uint32_t>) {
            double v = s > 1.0 ? (wsum != 0.0 ? acc[c] / wsum : 0.0) : acc[c];
            o[c] = v > 0.0 ? (v >= kMaxU32 ? 4294967295u : static_cast<uint32_t>(v)) : 0u;
        } else {
            double v = s > 1.0 ? (wsum != 0.0 ? acc[c] / wsum : 0.0) : acc[c];
            if (v < 0.0) v = 0.0;
            if ((mode == IMAGELIB_EDGE_CLAMP || mode == IMAGELIB_EDGE_ZERO) && v > kMaxU32) v = kMaxU32;
            o[c] = static_cast<float>(v);
        }
    }
}

typedef void (*line_interpolator)(unsigned char*, int, int, double, double, unsigned char*, int, ImagelibKernel*);

line_interpolator interpolator_for(int type) {
    switch (type) {
    case IMAGE_TYPE_U8: return image_interpolate1D_byte;
    case IMAGE_TYPE_U16: return image_interpolate1D_word;
    case IMAGE_TYPE_U32: return image_interpolate1D_word32;
    case IMAGE_TYPE_FLOAT: return image_interpolate1D_float;
    default: return nullptr;
    }
}

}  // namespace

void image_interpolate1D_byte(unsigned char* line, int n, int stride, double x, double scale, unsigned char* out,
                              int count, ImagelibKernel* kernel) {
    interpolate_line<uint8_t>(line, n, stride, x, scale, out, count, kernel);
}

void image_interpolate1D_word(unsigned char* line, int n, int stride, double x, double scale, unsigned char* out,
                              int count, ImagelibKernel* kernel) {
    interpolate_line<uint16_t>(line, n, stride, x, scale, out, count, kernel);
}

void image_interpolate1D_word32(unsigned char* line, int n, int stride, double x, double scale, unsigned char* out,
                                int count, ImagelibKernel* kernel) {
    interpolate_line<uint32_t>(line, n, stride, x, scale, out, count, kernel);
}

void image_interpolate1D_float(unsigned char* line, int n, int stride, double x, double scale, unsigned char* out,
                               int count, ImagelibKernel* kernel) {
    interpolate_line<float>(line, n, stride, x, scale, out, count, kernel);
}

// ===========================================================================
// Translation

namespace {

struct image_translate_job {
    float ndx;  // -dx
    float ndy;  // -dy
    image_data* src;
    image_data* mid;
    image_data* dst;
    ImagelibKernel* kernel;
    line_interpolator interpolate;
};

void mp_translate_rows(void* arg, int first, int last) {
    auto* job = static_cast<image_translate_job*>(arg);
    image_data* src = job->src;
    image_data* mid = job->mid;
    for (int r = first; r <= last; ++r) {
        unsigned char* line = static_cast<unsigned char*>(src->data) + static_cast<size_t>(r) * src->row_bytes;
        for (int i = 0; i < mid->width; ++i)
            job->interpolate(line, src->width, src->pixel_bytes, i + static_cast<double>(job->ndx), 1.0,
                             pixel_at<unsigned char>(mid, i, r), src->channels, job->kernel);
    }
}

void mp_translate_columns(void* arg, int first, int last) {
    auto* job = static_cast<image_translate_job*>(arg);
    image_data* mid = job->mid;
    image_data* dst = job->dst;
    for (int c = first; c <= last; ++c) {
        unsigned char* line = static_cast<unsigned char*>(mid->data) + static_cast<size_t>(c) * mid->pixel_bytes;
        for (int i = 0; i < dst->height; ++i)
            job->interpolate(line, mid->height, mid->row_bytes, i + static_cast<double>(job->ndy), 1.0,
                             pixel_at<unsigned char>(dst, c, i), mid->channels, job->kernel);
    }
}

}  // namespace

bool image_translate(image_data* src, image_data* dst, float dx, float dy, int kernel_type, int edge) {
    if (!src || !dst || !src->data || !dst->data) return false;
    if (same_shape(src, dst) && dx == 0.0f && dy == 0.0f) return image_data_copy(src, dst);
    if (src->channels != dst->channels || src->type != dst->type) return false;
    line_interpolator interpolate = interpolator_for(src->type);
    if (!interpolate || src->channels > IMAGELIB_MAX_CHANNELS) return false;

    ImagelibKernel kernel(kernel_type, IMAGELIB_EDGE_ZERO);
    if (!kernel.valid) return false;
    kernel.set_edge_mode(edge);  // an unknown mode leaves the zero mode
    image_data* mid = image_data_create(dst->width, src->height, src->channels, src->type, 1);
    if (!mid) return false;

    image_translate_job job{-dx, -dy, src, mid, dst, &kernel, interpolate};
    if (same_shape(src, dst) && dx == 0.0f) image_data_copy(src, mid);
    else imagelib_run_rows(mp_translate_rows, src->height, &job);
    if (mid->height == dst->height && dy == 0.0f) image_data_copy(mid, dst);
    else imagelib_run_rows(mp_translate_columns, dst->width, &job);
    image_data_delete(mid);
    return true;
}

// ===========================================================================
// Scaling
//
// Every line of a pass samples its input at the same positions, so the taps
// (input index and weight) of each output sample, and the weight sum a
// shrinking pass divides by, are worked out once per pass and shared by all
// lines. A row pass then walks each row once with all channels together; a
// column pass walks the image row by row, accumulating whole rows of its
// band of columns, so it never strides down a column.

namespace {

struct image_scale_job {
    double* table;
    int* fixed_table;
    int n_in;
    int n_out;
    double ratio;
    int radius;
    int taps;
    image_data* in;
    image_data* out;
    // The pass's taps: output i uses taps offset[i] .. offset[i + 1] - 1.
    int* offset;
    size_t offset_capacity;
    int* index;  // input sample of a tap, the ends already resolved
    size_t index_capacity;
    double* weight;  // double path
    size_t weight_capacity;
    int32_t* fixed_weight;  // fixed-point path
    size_t fixed_weight_capacity;
    double* norm;  // per output: the weight sum it is divided by
    size_t norm_capacity;
    // Fixed point, shrinking, 32-bit sums: the weight sums as exact
    // reciprocals (magic[i], shift[i]), when every sum is positive.
    uint64_t* magic;
    size_t magic_capacity;
    int* shift;
    size_t shift_capacity;
    bool by_magic;
    // Column pass: one output row of accumulators (width x channels), each
    // band using the stretch under its own columns.
    void* acc;
    size_t acc_capacity;  // bytes
    int lines;
    bool clamp;
    bool up;    // n_in < n_out
    bool wide;  // fixed-point sums may pass 32 bits
};

// --- Tap enumeration. Output i sits on input position i x ratio (no
// half-sample centring); taps beyond the ends repeat the end samples, in
// every path, so that a flat line stays flat up to its last sample. The
// positions are
// advanced and the table indices truncated exactly as a per-line resampler
// would, so the weights are the same table entries in the same order.
//
// tap(i, j, w) gets every tap of output i in order (j resolved to 0 ..
// n_in - 1); done(i, wsum) follows the last one.

template <bool kFixed, class Tap, class Done>
void for_each_tap(const image_scale_job* job, Tap tap, Done done) {
    const int last = job->radius * kResolution;
    const int n_in = job->n_in;
    if (kFixed && job->up) {
        const int64_t c = static_cast<int64_t>(kResolution * job->ratio);
        const int64_t reach = static_cast<int64_t>(job->radius) * kResolution;
        const auto floor_div = [](int64_t a, int64_t b) { return a >= 0 ? a / b : -((-a + b - 1) / b); };
        for (int i = 0; i < job->n_out; ++i) {
            const int64_t p = i * c;
            const int64_t j0 = -floor_div(reach - p, kResolution);   // ceil((p - reach) / kResolution)
            const int64_t j1 = floor_div(p + reach, kResolution);
            int64_t wsum = 0;
            for (int64_t j = j0; j <= j1; ++j) {
                const int32_t w = job->fixed_table[std::llabs(j * kResolution - p)];
                tap(i, static_cast<int>(std::clamp<int64_t>(j, 0, n_in - 1)), w);
                wsum += w;
            }
            done(i, static_cast<double>(wsum));
        }
        return;
    }
    const double reach = job->up ? job->radius : job->radius * job->ratio;
    const double step = job->up ? kResolution : kResolution / job->ratio;
    double x = 0.0;
    for (int i = 0; i < job->n_out; ++i, x += job->ratio) {
        const int j0 = static_cast<int>(std::ceil(x - reach));
        const int j1 = static_cast<int>(std::floor(x + reach));
        if constexpr (kFixed) {
            int64_t wsum = 0;
            for (int j = j0; j <= j1; ++j) {
                const int32_t w = job->fixed_table[table_index(j - x, step, last)];
                tap(i, std::clamp(j, 0, n_in - 1), w);
                wsum += w;
            }
            done(i, static_cast<double>(wsum));
        } else {
            double wsum = 0.0;
            for (int j = j0; j <= j1; ++j) {
                const double w = job->table[table_index(j - x, step, last)];
                tap(i, std::clamp(j, 0, n_in - 1), w);
                wsum += w;
            }
            done(i, wsum);
        }
    }
}

template <class P>
bool grow(P*& buffer, size_t& capacity, size_t wanted) {
    if (capacity >= wanted) return true;
    void* p = kx_realloc(buffer, sizeof(P) * wanted, kSource, __LINE__);
    if (!p) return false;
    buffer = static_cast<P*>(p);
    capacity = wanted;
    return true;
}

// Division of any n in 0 .. 2^31 - 1 by d in 1 .. 2^31 - 1 as a multiply
// and a shift: with l = ceil(log2 d) and m = ceil(2^(31 + l) / d),
// floor(n / d) = (n x m) >> (31 + l) exactly (m d exceeds 2^(31 + l) by
// less than 2^l), and n x m stays below 2^63.
void exact_reciprocal(uint32_t d, uint64_t* m, int* s) {
    int l = 0;
    while ((uint64_t{1} << l) < d) ++l;
    *s = 31 + l;
    *m = ((uint64_t{1} << *s) + d - 1) / d;
}

inline int32_t divide_exact(int32_t sum, uint64_t m, int s, int32_t top) {
    const uint64_t n = static_cast<uint32_t>(sum > 0 ? sum : 0);
    const uint64_t q = (n * m) >> s;
    return static_cast<int32_t>(q > static_cast<uint64_t>(top) ? top : q);
}

// Fills the pass's tap lists. Integer sums do not depend on the order of
// their terms, so fixed-point taps reading the same sample (the repeated
// ends) are merged and taps of weight 0 dropped; the double path keeps every
// tap in order, as the rounding of its sums depends on it.
template <bool kFixed>
bool plan_taps(image_scale_job* job) {
    size_t total = 0;
    for_each_tap<kFixed>(job, [&](int, int, auto) { ++total; }, [](int, double) {});
    if (!grow(job->offset, job->offset_capacity, static_cast<size_t>(job->n_out) + 1) ||
        !grow(job->index, job->index_capacity, std::max<size_t>(total, 1)) ||
        !grow(job->norm, job->norm_capacity, static_cast<size_t>(job->n_out)))
        return false;
    if constexpr (kFixed) {
        if (!grow(job->fixed_weight, job->fixed_weight_capacity, std::max<size_t>(total, 1))) return false;
    } else {
        if (!grow(job->weight, job->weight_capacity, std::max<size_t>(total, 1))) return false;
    }

    int n = 0;
    int64_t widest = 0;  // largest sum of |weights| of one output
    job->offset[0] = 0;
    for_each_tap<kFixed>(
        job,
        [&](int i, int j, auto w) {
            if constexpr (kFixed) {
                if (n > job->offset[i] && job->index[n - 1] == j) {
                    job->fixed_weight[n - 1] += w;
                    return;
                }
                job->fixed_weight[n] = w;
            } else {
                job->weight[n] = w;
            }
            job->index[n++] = j;
        },
        [&](int i, double wsum) {
            if constexpr (kFixed) {
                int kept = job->offset[i];
                int64_t abs_sum = 0;
                for (int t = job->offset[i]; t < n; ++t) {
                    if (job->fixed_weight[t] == 0) continue;
                    abs_sum += std::llabs(job->fixed_weight[t]);
                    job->fixed_weight[kept] = job->fixed_weight[t];
                    job->index[kept++] = job->index[t];
                }
                n = kept;
                widest = std::max(widest, abs_sum);
            }
            job->norm[i] = wsum;
            job->offset[i + 1] = n;
        });
    if constexpr (kFixed) {
        const int64_t top = job->in->type == IMAGE_TYPE_U8 ? 255 : 65535;
        job->wide = widest * top > INT32_MAX;
        job->by_magic = false;
        if (!job->wide) {
            bool positive = true;
            for (int i = 0; i < job->n_out && positive; ++i) positive = job->norm[i] >= 1.0 && job->norm[i] <= INT32_MAX;
            if (positive) {
                if (!grow(job->magic, job->magic_capacity, static_cast<size_t>(job->n_out)) ||
                    !grow(job->shift, job->shift_capacity, static_cast<size_t>(job->n_out)))
                    return false;
                for (int i = 0; i < job->n_out; ++i) exact_reciprocal(static_cast<uint32_t>(job->norm[i]), &job->magic[i], &job->shift[i]);
                job->by_magic = true;
            }
        }
    }
    return true;
}

// --- Finishing one output sample from its sum.

// Every output is the quotient of its sum by its own weight sum, growing as
// shrinking: the table's entries at one position need not sum to one (its
// steps between samples, the box's two taps at an exact half-sample phase),
// and a flat picture must stay flat.
//
// Fixed point: the quotient truncated toward zero, negatives 0, limited to
// the type's maximum. A 32-bit sum
// divides exactly in doubles (both operands and the truncated quotient are
// exact well below 2^52), which is far cheaper than an integer division.
template <class Acc>
inline int32_t finish_fixed(Acc sum, double norm, int32_t top) {
    int64_t v;
    if constexpr (sizeof(Acc) == 4) v = norm != 0.0 ? static_cast<int64_t>(static_cast<double>(sum) / norm) : 0;
    else v = norm != 0.0 ? sum / static_cast<int64_t>(norm) : 0;
    return static_cast<int32_t>(v < 0 ? 0 : (v > top ? top : v));
}

// Doubles: the quotient, limited to [0, max] when the clamp flag is set,
// then stored: truncated toward zero and limited for 32-bit samples, in
// single precision for floats.
template <class T>
inline T store_double(double v, double norm, bool clamp, double max) {
    v = norm != 0.0 ? v / norm : 0.0;
    if (clamp) v = std::clamp(v, 0.0, max);
    if constexpr (std::is_floating_point_v<T>) return static_cast<T>(v);
    else return v > 0.0 ? (v >= kMaxU32 ? 4294967295u : static_cast<uint32_t>(v)) : 0u;
}

template <class T>
constexpr bool is_fixed() {
    return sizeof(T) <= 2 && !std::is_floating_point_v<T>;
}

// Largest value a pass limits to: the type maximum, or 1.0 for floats.
template <class T>
constexpr double pass_max() {
    return std::is_floating_point_v<T> ? 1.0 : max_of<T>();
}

// --- Row pass: each output pixel gathers its taps with all channels at
// once, straight from the input row. kC is the channel count when it is
// small and known, else 0 (chunks of up to kChunk channels).

constexpr int kChunk = 16;

template <class T, class Acc, int kC>
void scale_rows_band(const image_scale_job* job, int first, int last) {
    const image_data* in = job->in;
    const image_data* out = job->out;
    const int channels = kC ? kC : in->channels;
    const int* offset = job->offset;
    const int* index = job->index;
    const double* norm = job->norm;
    const uint64_t* magic = job->magic;
    const int* shift = job->shift;
    const bool by_magic = job->by_magic;
    const bool clamp = job->clamp;
    constexpr double kMax = pass_max<T>();
    const int32_t top = static_cast<int32_t>(max_of<T>());
    for (int line = first; line <= last; ++line) {
        const T* src = reinterpret_cast<const T*>(static_cast<const unsigned char*>(in->data) +
                                                  static_cast<size_t>(line) * in->row_bytes);
        T* dst = reinterpret_cast<T*>(static_cast<unsigned char*>(out->data) + static_cast<size_t>(line) * out->row_bytes);
        for (int i = 0; i < job->n_out; ++i, dst += channels) {
            const int t0 = offset[i], t1 = offset[i + 1];
            for (int c0 = 0; c0 < channels; c0 += kChunk) {
                const int cn = kC ? kC : std::min(kChunk, channels - c0);
                Acc acc[kC ? kC : kChunk] = {};
                for (int t = t0; t < t1; ++t) {
                    const T* p = src + static_cast<size_t>(index[t]) * channels + c0;
                    if constexpr (is_fixed<T>()) {
                        const Acc w = job->fixed_weight[t];
                        for (int c = 0; c < cn; ++c) acc[c] += static_cast<Acc>(p[c]) * w;
                    } else {
                        const double w = job->weight[t];
                        for (int c = 0; c < cn; ++c) acc[c] += static_cast<double>(p[c]) * w;
                    }
                }
                for (int c = 0; c < cn; ++c) {
                    if constexpr (is_fixed<T>() && sizeof(Acc) == 4) {
                        if (by_magic) dst[c0 + c] = static_cast<T>(divide_exact(acc[c], magic[i], shift[i], top));
                        else
                            dst[c0 + c] = static_cast<T>(finish_fixed(acc[c], norm[i], top));
                    } else if constexpr (is_fixed<T>()) {
                        dst[c0 + c] = static_cast<T>(finish_fixed(acc[c], norm[i], top));
                    } else {
                        dst[c0 + c] = store_double<T>(acc[c], norm[i], clamp, kMax);
                    }
                }
            }
        }
    }
}

template <class T, class Acc>
void scale_rows_typed(const image_scale_job* job, int first, int last) {
    switch (job->in->channels) {
    case 1: scale_rows_band<T, Acc, 1>(job, first, last); break;
    case 2: scale_rows_band<T, Acc, 2>(job, first, last); break;
    case 3: scale_rows_band<T, Acc, 3>(job, first, last); break;
    case 4: scale_rows_band<T, Acc, 4>(job, first, last); break;
    default: scale_rows_band<T, Acc, 0>(job, first, last); break;
    }
}

// --- Column pass: the band's columns are one stretch of each row; every
// output row is the weighted sum of its tap rows, taken stretch by stretch.

template <class T, class Acc>
void scale_columns_band(const image_scale_job* job, int first, int last) {
    const image_data* in = job->in;
    const image_data* out = job->out;
    const size_t begin = static_cast<size_t>(first) * in->channels;
    const size_t count = static_cast<size_t>(last - first + 1) * in->channels;
    Acc* acc = static_cast<Acc*>(job->acc) + begin;
    const bool clamp = job->clamp;
    constexpr double kMax = pass_max<T>();
    const int32_t top = static_cast<int32_t>(max_of<T>());
    for (int i = 0; i < job->n_out; ++i) {
        const int t0 = job->offset[i], t1 = job->offset[i + 1];
        for (size_t k = 0; k < count; ++k) acc[k] = 0;
        for (int t = t0; t < t1; ++t) {
            const T* p = reinterpret_cast<const T*>(static_cast<const unsigned char*>(in->data) +
                                                    static_cast<size_t>(job->index[t]) * in->row_bytes) +
                         begin;
            if constexpr (is_fixed<T>()) {
                const Acc w = job->fixed_weight[t];
                for (size_t k = 0; k < count; ++k) acc[k] += static_cast<Acc>(p[k]) * w;
            } else {
                const double w = job->weight[t];
                for (size_t k = 0; k < count; ++k) acc[k] += static_cast<double>(p[k]) * w;
            }
        }
        T* dst = reinterpret_cast<T*>(static_cast<unsigned char*>(out->data) + static_cast<size_t>(i) * out->row_bytes) +
                 begin;
        const double nrm = job->norm[i];
        if constexpr (is_fixed<T>() && sizeof(Acc) == 4) {
            if (job->by_magic) {
                const uint64_t m = job->magic[i];
                const int s = job->shift[i];
                for (size_t k = 0; k < count; ++k) dst[k] = static_cast<T>(divide_exact(acc[k], m, s, top));
            } else {
                for (size_t k = 0; k < count; ++k) dst[k] = static_cast<T>(finish_fixed(acc[k], nrm, top));
            }
        } else if constexpr (is_fixed<T>()) {
            for (size_t k = 0; k < count; ++k) dst[k] = static_cast<T>(finish_fixed(acc[k], nrm, top));
        } else {
            for (size_t k = 0; k < count; ++k) dst[k] = store_double<T>(acc[k], nrm, clamp, kMax);
        }
    }
}

// The workers. Fixed-point sums stay in 32 bits unless the pass's widest
// weight sum could overflow them.
void mp_scale_rows_fixed(void* arg, int first, int last) {
    auto* job = static_cast<const image_scale_job*>(arg);
    if (first > last) return;
    if (job->in->type == IMAGE_TYPE_U8) {
        if (job->wide) scale_rows_typed<uint8_t, int64_t>(job, first, last);
        else scale_rows_typed<uint8_t, int32_t>(job, first, last);
    } else {
        if (job->wide) scale_rows_typed<uint16_t, int64_t>(job, first, last);
        else scale_rows_typed<uint16_t, int32_t>(job, first, last);
    }
}

void mp_scale_columns_fixed(void* arg, int first, int last) {
    auto* job = static_cast<const image_scale_job*>(arg);
    if (first > last) return;
    if (job->in->type == IMAGE_TYPE_U8) {
        if (job->wide) scale_columns_band<uint8_t, int64_t>(job, first, last);
        else scale_columns_band<uint8_t, int32_t>(job, first, last);
    } else {
        if (job->wide) scale_columns_band<uint16_t, int64_t>(job, first, last);
        else scale_columns_band<uint16_t, int32_t>(job, first, last);
    }
}

void mp_scale_rows(void* arg, int first, int last) {
    auto* job = static_cast<const image_scale_job*>(arg);
    if (first > last) return;
    if (job->in->type == IMAGE_TYPE_U32) scale_rows_typed<uint32_t, double>(job, first, last);
    else scale_rows_typed<float, double>(job, first, last);
}

void mp_scale_columns(void* arg, int first, int last) {
    auto* job = static_cast<const image_scale_job*>(arg);
    if (first > last) return;
    if (job->in->type == IMAGE_TYPE_U32) scale_columns_band<uint32_t, double>(job, first, last);
    else scale_columns_band<float, double>(job, first, last);
}

// One pass of the scaler: along rows (horizontal) or along columns.
bool scale_pass(image_scale_job* job, image_data* in, image_data* out, bool horizontal) {
    const int n_in = horizontal ? in->width : in->height;
    const int n_out = horizontal ? out->width : out->height;
    if (n_in == n_out) return image_data_copy(in, out);
    job->n_in = n_in;
    job->n_out = n_out;
    job->ratio = static_cast<double>(n_in) / n_out;
    job->up = n_in < n_out;
    job->in = in;
    job->out = out;
    job->lines = horizontal ? in->height : in->width;
    const bool fixed = in->type == IMAGE_TYPE_U8 || in->type == IMAGE_TYPE_U16;
    if (!(fixed ? plan_taps<true>(job) : plan_taps<false>(job))) return false;
    if (!horizontal) {
        const size_t acc_bytes = static_cast<size_t>(in->width) * in->channels *
                                 (fixed && !job->wide ? sizeof(int32_t) : sizeof(double));
        unsigned char* bytes = static_cast<unsigned char*>(job->acc);
        if (!grow(bytes, job->acc_capacity, acc_bytes)) return false;
        job->acc = bytes;
    }
    imagelib_worker worker = fixed ? (horizontal ? mp_scale_rows_fixed : mp_scale_columns_fixed)
                                   : (horizontal ? mp_scale_rows : mp_scale_columns);
    imagelib_run_rows(worker, job->lines, job);
    return true;
}

}  // namespace

bool image_scale(image_data* src, image_data* dst, int kernel_type, bool clamp_float) {
    if (!src || !dst || !src->data || !dst->data) return false;
    if (same_shape(src, dst)) return image_data_copy(src, dst);
    if (src->channels != dst->channels || src->type != dst->type) return false;
    if (src->type > IMAGE_TYPE_FLOAT) return false;

    image_scale_job job{};
    job.clamp = src->type != IMAGE_TYPE_FLOAT || clamp_float;
    job.table = imagelib_kernel_table(kernel_type, &job.taps, &job.radius);
    if (!job.table) return false;
    const bool fixed = src->type == IMAGE_TYPE_U8 || src->type == IMAGE_TYPE_U16;
    if (fixed) {
        const int entries = job.radius * kResolution + 1;
        job.fixed_table = static_cast<int*>(kx_malloc(sizeof(int) * entries, kSource, __LINE__));
        if (!job.fixed_table) {
            kx_free(job.table, kSource, __LINE__);
            return false;
        }
        for (int k = 0; k < entries; ++k) job.fixed_table[k] = imagelib_fixed_weight(job.table[k]);
    }

    // The smaller intermediate first; a tie goes horizontal first.
    const bool vertical_first = static_cast<int64_t>(src->width) * dst->height <
                                static_cast<int64_t>(dst->width) * src->height;
    image_data* mid = vertical_first ? image_data_create(src->width, dst->height, src->channels, src->type, 1)
                                     : image_data_create(dst->width, src->height, src->channels, src->type, 1);
    bool ok = false;
    if (mid) {
        // The second pass writes dst, so a failure before it leaves dst as it was.
        ok = scale_pass(&job, src, mid, !vertical_first) && scale_pass(&job, mid, dst, vertical_first);
        image_data_delete(mid);
    }
    for (void* p : {static_cast<void*>(job.offset), static_cast<void*>(job.index), static_cast<void*>(job.weight),
                    static_cast<void*>(job.fixed_weight), static_cast<void*>(job.norm), static_cast<void*>(job.magic),
                    static_cast<void*>(job.shift), job.acc})
        if (p) kx_free(p, kSource, __LINE__);
    if (job.fixed_table) kx_free(job.fixed_table, kSource, __LINE__);
    kx_free(job.table, kSource, __LINE__);
    return ok;
}

bool image_general_copy(image_data* src, image_data* dst, int convert_mode, int kernel_type, bool clamp_float) {
    if (!src || !dst) return false;
    if (same_shape(src, dst)) return image_data_copy(src, dst);
    if (src->width == dst->width && src->height == dst->height)
        return image_convert(src, dst, true, convert_mode, 0.0f, 1.0f);
    if (src->type == dst->type && src->channels == dst->channels) return image_scale(src, dst, kernel_type, clamp_float);
    image_data* tmp = image_data_create(src->width, src->height, dst->channels, dst->type, 1);
    if (!tmp) return false;
    if (!image_convert(src, tmp, true, convert_mode, 0.0f, 1.0f)) {
        image_data_delete(tmp);
        return false;
    }
    bool ok = image_scale(tmp, dst, kernel_type, clamp_float);
    image_data_delete(tmp);
    return ok;
}
