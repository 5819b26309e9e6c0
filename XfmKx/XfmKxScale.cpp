// Separable resizing: a horizontal pass over the rows into an intermediate
// image of the destination's width and the source's height, then a vertical
// pass over its columns into the destination. Each pass is one worker over a
// band of lines, run through the caller's executor.

#include "XfmKx.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "kx_heap.h"

namespace {

constexpr double kMaxValue = 32767.0;

inline unsigned short to_sample(double v) {
    return static_cast<unsigned short>(static_cast<int>(std::clamp(v, 0.0, kMaxValue) + 0.5));
}

// The taps of one output position: source positions lo..hi. Enlarging uses
// the kernel at the source spacing, not normalised; reducing stretches it by
// the ratio and divides by the weights' sum, so each output averages its
// footprint. Up to kCachedTaps weights are worked out once per position;
// wider footprints (strong reductions) compute them as they go.
constexpr int kCachedTaps = 64;

struct ResizeTaps {
    const ImageXfmKx* x;
    bool reduce;
    double c;
    double inv_ratio;
    int lo, hi;
    int n;
    double norm;
    double weight[kCachedTaps];

    void at(double centre) {
        c = centre;
        const double reach = reduce ? x->scale_ratio * x->scale_radius : x->scale_radius;
        lo = static_cast<int>(std::ceil(c - reach));
        hi = static_cast<int>(std::floor(c + reach));
        n = hi - lo + 1;
        double sum = 0.0;
        for (int k = lo; k <= hi; ++k) {
            double w = weight_of(k);
            if (k - lo < kCachedTaps) weight[k - lo] = w;
            sum += w;
        }
        norm = reduce && sum != 0.0 ? 1.0 / sum : 1.0;
    }

    double weight_of(int k) const {
        int idx = static_cast<int>((k - c) * inv_ratio * XFMKX_KERNEL_STEPS);
        idx = std::min(idx < 0 ? -idx : idx, 2 * XFMKX_KERNEL_STEPS);
        return x->scale_kernel[idx];
    }

    double operator[](int i) const { return n <= kCachedTaps ? weight[i] : weight_of(lo + i); }
};

ResizeTaps make_taps(const ImageXfmKx* x, bool reduce) {
    ResizeTaps t;
    t.x = x;
    t.reduce = reduce;
    t.inv_ratio = reduce ? 1.0 / x->scale_ratio : 1.0;
    return t;
}

// Where output n centres in its source line: the ends align, and a line of
// one pixel sits on the middle of the source.
inline double centre_of(const ImageXfmKx* x, int n) {
    return x->scale_dst_length == 1 ? (x->scale_src_length - 1) * 0.5 : n * x->scale_ratio;
}

// The taps of every output position of a line, worked out once a band and
// used for each of its rows; the normalisation is folded into the weights.
class TapTable {
public:
    ~TapTable() {
        if (lo_) kx_free(lo_, __FILE__, __LINE__);
        if (weights_) kx_free(weights_, __FILE__, __LINE__);
    }

    // False when the table cannot be held; callers then work position by
    // position.
    bool build(const ImageXfmKx* x, bool reduce) {
        const double reach = reduce ? x->scale_ratio * x->scale_radius : x->scale_radius;
        const double width = 2.0 * reach + 2.0;
        const size_t len = static_cast<size_t>(x->scale_dst_length);
        if (width * static_cast<double>(len) > kMaxTableEntries) return false;
        stride_ = static_cast<int>(width);
        lo_ = static_cast<int*>(kx_malloc(2 * len * sizeof(int), __FILE__, __LINE__));
        weights_ = static_cast<double*>(kx_malloc(len * stride_ * sizeof(double), __FILE__, __LINE__));
        if (!lo_ || !weights_) return false;
        count_ = lo_ + len;
        ResizeTaps t = make_taps(x, reduce);
        for (size_t n = 0; n < len; ++n) {
            t.at(centre_of(x, static_cast<int>(n)));
            const int taps = std::min(t.n, stride_);
            lo_[n] = t.lo;
            count_[n] = taps;
            for (int i = 0; i < taps; ++i) weights_[n * stride_ + i] = t[i] * t.norm;
        }
        return true;
    }

    void filter(const PixelKx* in, int src_len, PixelKx* out, int dst_len) const {
        for (int n = 0; n < dst_len; ++n) {
            const double* w = weights_ + static_cast<size_t>(n) * stride_;
            const int lo = lo_[n], taps = count_[n];
            double acc[4] = {0, 0, 0, 0};
            if (lo >= 0 && lo + taps <= src_len) {
                const PixelKx* p = in + lo;
                for (int i = 0; i < taps; ++i) {
                    acc[0] += w[i] * p[i].r;
                    acc[1] += w[i] * p[i].g;
                    acc[2] += w[i] * p[i].b;
                    acc[3] += w[i] * p[i].a;
                }
            } else {
                for (int i = 0; i < taps; ++i) {
                    const PixelKx& p = in[std::clamp(lo + i, 0, src_len - 1)];
                    acc[0] += w[i] * p.r;
                    acc[1] += w[i] * p.g;
                    acc[2] += w[i] * p.b;
                    acc[3] += w[i] * p.a;
                }
            }
            out[n] = PixelKx{to_sample(acc[0]), to_sample(acc[1]), to_sample(acc[2]), to_sample(acc[3])};
        }
    }

private:
    // Beyond this many weights a line (a reduction to a handful of pixels
    // from a huge one) is cheaper to work out as it goes.
    static constexpr double kMaxTableEntries = 16.0 * 1024 * 1024;
    int* lo_ = nullptr;
    int* count_ = nullptr;
    double* weights_ = nullptr;
    int stride_ = 0;
};

// One output line from one source line, position by position.
void filter_line(const ImageXfmKx* x, const PixelKx* in, PixelKx* out, bool reduce) {
    const int src_len = x->scale_src_length;
    ResizeTaps t = make_taps(x, reduce);
    for (int n = 0; n < x->scale_dst_length; ++n) {
        t.at(centre_of(x, n));
        double acc[4] = {0, 0, 0, 0};
        for (int i = 0; i < t.n; ++i) {
            // Positions past either end read the end pixel.
            const unsigned short* p = &in[std::clamp(t.lo + i, 0, src_len - 1)].r;
            const double w = t[i];
            for (int ch = 0; ch < 4; ++ch) acc[ch] += w * p[ch];
        }
        unsigned short* o = &out[n].r;
        for (int ch = 0; ch < 4; ++ch) o[ch] = to_sample(acc[ch] * t.norm);
    }
}

// The horizontal pass of a band of rows.
void filter_rows(const ImageXfmKx* x, int first, int last, bool reduce) {
    TapTable table;
    if (table.build(x, reduce)) {
        for (int r = first; r <= last; ++r)
            table.filter(x->scale_src->rows[r], x->scale_src_length, x->scale_tmp->rows[r], x->scale_dst_length);
        return;
    }
    for (int r = first; r <= last; ++r) filter_line(x, x->scale_src->rows[r], x->scale_tmp->rows[r], reduce);
}

// The vertical pass of a band of columns, one output row at a time so that
// reads and writes walk along rows: each tap's source row is added across
// the band into a row of sums.
void filter_columns(const ImageXfmKx* x, int first, int last, bool reduce) {
    if (last < first) return;
    const ImageKx* tmp = x->scale_tmp;
    ImageKx* dst = x->scale_dst;
    const int src_len = x->scale_src_length;
    const int band = last - first + 1;
    auto* acc = static_cast<double*>(kx_malloc(static_cast<size_t>(band) * 4 * sizeof(double), __FILE__, __LINE__));
    ResizeTaps t = make_taps(x, reduce);
    for (int n = 0; n < x->scale_dst_length; ++n) {
        t.at(centre_of(x, n));
        PixelKx* out = dst->rows[n] + first;
        if (acc) {
            std::fill(acc, acc + static_cast<size_t>(band) * 4, 0.0);
            for (int i = 0; i < t.n; ++i) {
                const PixelKx* in = tmp->rows[std::clamp(t.lo + i, 0, src_len - 1)] + first;
                const double w = t[i] * t.norm;
                for (int col = 0; col < band; ++col) {
                    double* a = acc + 4 * col;
                    a[0] += w * in[col].r;
                    a[1] += w * in[col].g;
                    a[2] += w * in[col].b;
                    a[3] += w * in[col].a;
                }
            }
            for (int col = 0; col < band; ++col) {
                const double* a = acc + 4 * col;
                out[col] = PixelKx{to_sample(a[0]), to_sample(a[1]), to_sample(a[2]), to_sample(a[3])};
            }
            continue;
        }
        // No room for the sums: column by column.
        for (int col = 0; col < band; ++col) {
            double a[4] = {0, 0, 0, 0};
            for (int i = 0; i < t.n; ++i) {
                const unsigned short* p = &tmp->rows[std::clamp(t.lo + i, 0, src_len - 1)][first + col].r;
                const double w = t[i];
                for (int ch = 0; ch < 4; ++ch) a[ch] += w * p[ch];
            }
            out[col] = PixelKx{to_sample(a[0] * t.norm), to_sample(a[1] * t.norm), to_sample(a[2] * t.norm),
                               to_sample(a[3] * t.norm)};
        }
    }
    if (acc) kx_free(acc, __FILE__, __LINE__);
}

}  // namespace

void ImageXfmKx::mp_resize_copy(void* self, int first, int last) {
    auto* x = static_cast<ImageXfmKx*>(self);
    const size_t bytes = static_cast<size_t>(x->scale_src->width) * sizeof(PixelKx);
    for (int r = first; r <= last; ++r) std::memcpy(x->scale_dst->rows[r], x->scale_src->rows[r], bytes);
}

void ImageXfmKx::mp_resize_rows_copy(void* self, int first, int last) {
    auto* x = static_cast<ImageXfmKx*>(self);
    const size_t bytes = static_cast<size_t>(x->scale_src->width) * sizeof(PixelKx);
    for (int r = first; r <= last; ++r) std::memcpy(x->scale_tmp->rows[r], x->scale_src->rows[r], bytes);
}

void ImageXfmKx::mp_resize_rows_enlarge(void* self, int first, int last) {
    filter_rows(static_cast<ImageXfmKx*>(self), first, last, false);
}

void ImageXfmKx::mp_resize_rows_reduce(void* self, int first, int last) {
    filter_rows(static_cast<ImageXfmKx*>(self), first, last, true);
}

void ImageXfmKx::mp_resize_columns_copy(void* self, int first, int last) {
    auto* x = static_cast<ImageXfmKx*>(self);
    if (last < first) return;
    const size_t bytes = static_cast<size_t>(last - first + 1) * sizeof(PixelKx);
    for (int r = 0; r < x->scale_dst->height; ++r)
        std::memcpy(x->scale_dst->rows[r] + first, x->scale_tmp->rows[r] + first, bytes);
}

void ImageXfmKx::mp_resize_columns_enlarge(void* self, int first, int last) {
    filter_columns(static_cast<ImageXfmKx*>(self), first, last, false);
}

void ImageXfmKx::mp_resize_columns_reduce(void* self, int first, int last) {
    filter_columns(static_cast<ImageXfmKx*>(self), first, last, true);
}

bool ImageXfmKx::scale_image(ImageKx* src, ImageKx* dst) {
    // Empty images have no line to read from or write to.
    if (!src || !dst || !src->rows || !dst->rows || src->width < 1 || src->height < 1 || dst->width < 1 ||
        dst->height < 1)
        return false;

    scale_src = src;
    scale_dst = dst;
    scale_radius = kernel_radius;
    scale_kernel = kernel_table;

    if (src->width == dst->width && src->height == dst->height) {
        mp_exec(mp_resize_copy, src->height);
        scale_src = scale_dst = nullptr;
        return true;
    }

    // The image's own pixels are noted by the heap when they cannot be had;
    // the object itself is noted here, so that the frame fails either way.
    ImageKx* tmp = new (std::nothrow) ImageKx(dst->width, src->height);
    if (!tmp) {
        kx_note_out_of_memory(sizeof(ImageKx));
        return false;
    }
    if (!tmp->pixels || !tmp->rows || tmp->width != dst->width || tmp->height != src->height) {
        delete tmp;
        return false;
    }
    scale_tmp = tmp;

    // A line of one pixel has no second end to align with, so the ratio
    // would divide by zero: such an output takes the whole source line,
    // centred on its middle, as its footprint.
    auto ratio = [](int from, int to) {
        return to == 1 ? static_cast<double>(from) : static_cast<double>(from - 1) / (to - 1);
    };

    scale_src_length = src->width;
    scale_dst_length = dst->width;
    scale_ratio = ratio(src->width, dst->width);
    if (dst->width == src->width)
        mp_exec(mp_resize_rows_copy, src->height);
    else if (dst->width > src->width)
        mp_exec(mp_resize_rows_enlarge, src->height);
    else
        mp_exec(mp_resize_rows_reduce, src->height);

    scale_src_length = src->height;
    scale_dst_length = dst->height;
    scale_ratio = ratio(src->height, dst->height);
    if (dst->height == src->height)
        mp_exec(mp_resize_columns_copy, tmp->width);
    else if (dst->height > src->height)
        mp_exec(mp_resize_columns_enlarge, tmp->width);
    else
        mp_exec(mp_resize_columns_reduce, tmp->width);

    delete tmp;
    scale_tmp = nullptr;
    scale_src = scale_dst = nullptr;
    return true;
}
