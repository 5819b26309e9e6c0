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
    int32_t* fixed_in;
    size_t fixed_in_capacity;
    int32_t* fixed_out;
    size_t fixed_out_capacity;
    double* line_in;
    size_t line_in_capacity;
    double* line_out;
    size_t line_out_capacity;
    int lines;
    bool clamp;
    int threads;  // T: the scratch buffers hold T lines of each length
};

// --- Line resamplers. Output i sits on input position i x ratio (no
// half-sample centring), taps beyond the ends repeat the end samples except
// in the fixed-point up resampler, which leaves them out.

void scale_line_up(const image_scale_job* job, const double* in, double* out, double max) {
    const int last = job->radius * kResolution;
    const int n_in = job->n_in;
    double x = 0.0;
    for (int i = 0; i < job->n_out; ++i, x += job->ratio) {
        const int j0 = static_cast<int>(std::ceil(x - job->radius));
        const int j1 = static_cast<int>(std::floor(x + job->radius));
        double sum = 0.0;
        for (int j = j0; j <= j1; ++j)
            sum += in[std::clamp(j, 0, n_in - 1)] * job->table[table_index(j - x, kResolution, last)];
        if (job->clamp) sum = std::clamp(sum, 0.0, max);
        out[i] = sum;
    }
}

void scale_line_down(const image_scale_job* job, const double* in, double* out, double max) {
    const int last = job->radius * kResolution;
    const int n_in = job->n_in;
    const double reach = job->radius * job->ratio;
    const double step = kResolution / job->ratio;
    double x = 0.0;
    for (int i = 0; i < job->n_out; ++i, x += job->ratio) {
        const int j0 = static_cast<int>(std::ceil(x - reach));
        const int j1 = static_cast<int>(std::floor(x + reach));
        double sum = 0.0, wsum = 0.0;
        for (int j = j0; j <= j1; ++j) {
            const double w = job->table[table_index(j - x, step, last)];
            sum += in[std::clamp(j, 0, n_in - 1)] * w;
            wsum += w;
        }
        double v = wsum != 0.0 ? sum / wsum : 0.0;
        if (job->clamp) v = std::clamp(v, 0.0, max);
        out[i] = v;
    }
}

void scale_line_up_fixed(const image_scale_job* job, const int32_t* in, int32_t* out, int32_t max) {
    const int64_t c = static_cast<int64_t>(kResolution * job->ratio);
    const int64_t reach = static_cast<int64_t>(job->radius) * kResolution;
    const int64_t end = static_cast<int64_t>(kResolution) * (job->n_in - 1);
    for (int i = 0; i < job->n_out; ++i) {
        const int64_t p = i * c;
        const int64_t lo = std::max<int64_t>(p - reach, 0);
        const int64_t hi = std::min<int64_t>(p + reach, end);
        int64_t sum = 0;
        for (int64_t j = (lo + kResolution - 1) / kResolution; j * kResolution <= hi; ++j)
            sum += static_cast<int64_t>(in[j]) * job->fixed_table[std::llabs(j * kResolution - p)];
        out[i] = static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(sum, 0) >> kFixedShift, max));
    }
}

void scale_line_down_fixed(const image_scale_job* job, const int32_t* in, int32_t* out, int32_t max) {
    const int last = job->radius * kResolution;
    const int n_in = job->n_in;
    const double reach = job->radius * job->ratio;
    const double step = kResolution / job->ratio;
    double x = 0.0;
    for (int i = 0; i < job->n_out; ++i, x += job->ratio) {
        const int j0 = static_cast<int>(std::ceil(x - reach));
        const int j1 = static_cast<int>(std::floor(x + reach));
        int64_t sum = 0, wsum = 0;
        for (int j = j0; j <= j1; ++j) {
            const int64_t w = job->fixed_table[table_index(j - x, step, last)];
            sum += static_cast<int64_t>(in[std::clamp(j, 0, n_in - 1)]) * w;
            wsum += w;
        }
        const int64_t v = wsum != 0 ? sum / wsum : 0;
        out[i] = static_cast<int32_t>(std::clamp<int64_t>(v, 0, max));
    }
}

// Start of a band's slice in a buffer of T lines of n elements: bands that
// begin at least L / T lines apart get disjoint slices without a lock.
size_t slice_offset(int first, int lines, int threads, int n) {
    return static_cast<size_t>(static_cast<double>(first) / lines * threads * n + 0.4999);
}

// A band's scratch: its slice of the shared buffers when that slice cannot
// reach the next band's, else (an executor cutting more or narrower bands
// than the thread limit promises) lines of its own.
template <class Acc>
struct BandScratch {
    Acc* in = nullptr;
    Acc* out = nullptr;
    void* own = nullptr;

    BandScratch(const image_scale_job* job, int first, int last, Acc* shared_in, Acc* shared_out) {
        const int T = job->threads, L = job->lines;
        size_t in0 = slice_offset(first, L, T, job->n_in), in1 = slice_offset(last + 1, L, T, job->n_in);
        size_t out0 = slice_offset(first, L, T, job->n_out), out1 = slice_offset(last + 1, L, T, job->n_out);
        const size_t in_cap = static_cast<size_t>(T) * job->n_in, out_cap = static_cast<size_t>(T) * job->n_out;
        if (in1 - in0 >= static_cast<size_t>(job->n_in) && in0 + job->n_in <= in_cap &&
            out1 - out0 >= static_cast<size_t>(job->n_out) && out0 + job->n_out <= out_cap) {
            in = shared_in + in0;
            out = shared_out + out0;
            return;
        }
        own = kx_malloc(sizeof(Acc) * (static_cast<size_t>(job->n_in) + job->n_out), kSource, __LINE__);
        if (own) {
            in = static_cast<Acc*>(own);
            out = in + job->n_in;
        }
    }
    ~BandScratch() {
        if (own) kx_free(own, kSource, __LINE__);
    }
};

template <class T, bool kRows>
void scale_lines(void* arg, int first, int last) {
    auto* job = static_cast<image_scale_job*>(arg);
    if (first > last) return;
    constexpr bool kFixed = sizeof(T) <= 2 && !std::is_floating_point_v<T>;
    using Acc = std::conditional_t<kFixed, int32_t, double>;
    Acc* shared_in;
    Acc* shared_out;
    if constexpr (kFixed) {
        shared_in = job->fixed_in;
        shared_out = job->fixed_out;
    } else {
        shared_in = job->line_in;
        shared_out = job->line_out;
    }
    BandScratch<Acc> scratch(job, first, last, shared_in, shared_out);
    if (!scratch.in) return;

    image_data* in = job->in;
    image_data* out = job->out;
    const bool up = job->n_in < job->n_out;
    const int channels = in->channels;
    // A row is walked pixel by pixel; a column row by row.
    const size_t in_step = kRows ? in->pixel_bytes : in->row_bytes;
    const size_t out_step = kRows ? out->pixel_bytes : out->row_bytes;
    for (int line = first; line <= last; ++line) {
        const unsigned char* src = static_cast<const unsigned char*>(in->data) +
                                   (kRows ? static_cast<size_t>(line) * in->row_bytes
                                          : static_cast<size_t>(line) * in->pixel_bytes);
        unsigned char* dst = static_cast<unsigned char*>(out->data) +
                             (kRows ? static_cast<size_t>(line) * out->row_bytes
                                    : static_cast<size_t>(line) * out->pixel_bytes);
        for (int c = 0; c < channels; ++c) {
            for (int k = 0; k < job->n_in; ++k)
                scratch.in[k] = static_cast<Acc>(reinterpret_cast<const T*>(src + k * in_step)[c]);
            if constexpr (kFixed) {
                const int32_t max = static_cast<int32_t>(max_of<T>());
                if (up) scale_line_up_fixed(job, scratch.in, scratch.out, max);
                else scale_line_down_fixed(job, scratch.in, scratch.out, max);
                for (int k = 0; k < job->n_out; ++k)
                    reinterpret_cast<T*>(dst + k * out_step)[c] = static_cast<T>(scratch.out[k]);
            } else {
                const double max = std::is_floating_point_v<T> ? 1.0 : kMaxU32;
                if (up) scale_line_up(job, scratch.in, scratch.out, max);
                else scale_line_down(job, scratch.in, scratch.out, max);
                for (int k = 0; k < job->n_out; ++k) {
                    T* o = reinterpret_cast<T*>(dst + k * out_step) + c;
                    if constexpr (std::is_floating_point_v<T>) {
                        *o = static_cast<T>(scratch.out[k]);
                    } else {
                        const double v = scratch.out[k];
                        *o = v > 0.0 ? (v >= kMaxU32 ? 4294967295u : static_cast<uint32_t>(v)) : 0u;
                    }
                }
            }
        }
    }
}

void mp_scale_rows_fixed(void* job, int first, int last) {
    if (static_cast<image_scale_job*>(job)->in->type == IMAGE_TYPE_U8) scale_lines<uint8_t, true>(job, first, last);
    else scale_lines<uint16_t, true>(job, first, last);
}

void mp_scale_columns_fixed(void* job, int first, int last) {
    if (static_cast<image_scale_job*>(job)->in->type == IMAGE_TYPE_U8) scale_lines<uint8_t, false>(job, first, last);
    else scale_lines<uint16_t, false>(job, first, last);
}

void mp_scale_rows(void* job, int first, int last) {
    if (static_cast<image_scale_job*>(job)->in->type == IMAGE_TYPE_U32) scale_lines<uint32_t, true>(job, first, last);
    else scale_lines<float, true>(job, first, last);
}

void mp_scale_columns(void* job, int first, int last) {
    if (static_cast<image_scale_job*>(job)->in->type == IMAGE_TYPE_U32) scale_lines<uint32_t, false>(job, first, last);
    else scale_lines<float, false>(job, first, last);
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

// One pass of the scaler: along rows (horizontal) or along columns.
bool scale_pass(image_scale_job* job, image_data* in, image_data* out, bool horizontal) {
    const int n_in = horizontal ? in->width : in->height;
    const int n_out = horizontal ? out->width : out->height;
    if (n_in == n_out) return image_data_copy(in, out);
    job->n_in = n_in;
    job->n_out = n_out;
    job->ratio = static_cast<double>(n_in) / n_out;
    job->in = in;
    job->out = out;
    job->lines = horizontal ? in->height : in->width;
    const size_t T = static_cast<size_t>(job->threads);
    const bool fixed = in->type == IMAGE_TYPE_U8 || in->type == IMAGE_TYPE_U16;
    if (fixed) {
        if (!grow(job->fixed_in, job->fixed_in_capacity, T * n_in) ||
            !grow(job->fixed_out, job->fixed_out_capacity, T * n_out))
            return false;
        imagelib_run_rows(horizontal ? mp_scale_rows_fixed : mp_scale_columns_fixed, job->lines, job);
    } else {
        if (!grow(job->line_in, job->line_in_capacity, T * n_in) ||
            !grow(job->line_out, job->line_out_capacity, T * n_out))
            return false;
        imagelib_run_rows(horizontal ? mp_scale_rows : mp_scale_columns, job->lines, job);
    }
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
    job.threads = std::max(1, imagelib_get_max_threads());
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
    if (job.fixed_in) kx_free(job.fixed_in, kSource, __LINE__);
    if (job.fixed_out) kx_free(job.fixed_out, kSource, __LINE__);
    if (job.line_in) kx_free(job.line_in, kSource, __LINE__);
    if (job.line_out) kx_free(job.line_out, kSource, __LINE__);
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
