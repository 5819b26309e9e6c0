// Gaussian blur approximated by three box passes along each axis. The radii
// are box radii; a fractional radius blends the results of its floor and
// ceiling so that the blur grows smoothly with the control that drives it.
#include "imagelib_resample.h"
#include "imagelib_resample_internal.h"

#include "kx_heap.h"

#include <algorithm>
#include <cmath>

using namespace imagelib_detail;

namespace {

const char kSource[] = "imagelib_blur";

// Three box passes are close enough to a Gaussian for mattes and trails.
constexpr int kBoxPasses = 3;
// Fractions this small are not worth a second set of passes.
constexpr double kMinFraction = 0.01;

struct blur_job {
    image_data* image;
    double radius;
    unsigned int mask;
};

// Blurs lines first..last of the image: rows when kRows, else columns.
template <class T, bool kRows>
void blur_lines(blur_job* job, int first, int last) {
    if (first > last) return;
    image_data* img = job->image;
    const int n = kRows ? img->width : img->height;
    const size_t step = kRows ? img->pixel_bytes : img->row_bytes;
    const size_t line_step = kRows ? img->row_bytes : img->pixel_bytes;

    const double r = std::min(job->radius, static_cast<double>(n / 2));
    const int ri = static_cast<int>(std::floor(r));
    const double f = r - ri;
    const double top = max_of<T>();

    auto* scratch = static_cast<double*>(kx_malloc(sizeof(double) * 4 * static_cast<size_t>(n), kSource, __LINE__));
    if (!scratch) return;
    double* input = scratch;
    double* result = scratch + n;
    double* second = scratch + 2 * n;
    double* saved = scratch + 3 * n;

    for (int c = 0; c < img->channels; ++c) {
        if (!(job->mask & (1u << (c % 32)))) continue;
        for (int line = first; line <= last; ++line) {
            unsigned char* base = static_cast<unsigned char*>(img->data) + static_cast<size_t>(line) * line_step;
            for (int k = 0; k < n; ++k) input[k] = reinterpret_cast<const T*>(base + k * step)[c];
            if (f > kMinFraction) std::copy(input, input + n, saved);
            box_filter_line(ri, kBoxPasses, n, input, result, top);
            if (f > kMinFraction) {
                box_filter_line(ri + 1, kBoxPasses, n, saved, second, top);
                for (int k = 0; k < n; ++k) result[k] = (1.0 - f) * result[k] + f * second[k];
            }
            for (int k = 0; k < n; ++k) {
                T* o = reinterpret_cast<T*>(base + k * step) + c;
                if constexpr (std::is_floating_point_v<T>) {
                    *o = static_cast<T>(result[k]);
                } else {
                    const double v = result[k] + 0.5;
                    *o = v > 0.0 ? (v >= top ? static_cast<T>(top) : static_cast<T>(v)) : T(0);
                }
            }
        }
    }
    kx_free(scratch, kSource, __LINE__);
}

template <bool kRows>
void blur_band(void* arg, int first, int last) {
    auto* job = static_cast<blur_job*>(arg);
    dispatch_type(job->image->type, [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        blur_lines<T, kRows>(job, first, last);
    });
}

void mp_blur_rows(void* job, int first, int last) { blur_band<true>(job, first, last); }
void mp_blur_columns(void* job, int first, int last) { blur_band<false>(job, first, last); }

}  // namespace

// Repeated box filter of a line held in a: odd passes write b from a, even
// ones a from b. Edge samples repeat. Running sums keep a pass's cost
// independent of the radius.
void box_filter_line(int radius, int passes, int n, double* a, double* b, double max) {
    if (n < 1) return;
    const int r = std::max(0, std::min(n / 2, radius));
    const double scale = 1.0 / (2 * r + 1);
    for (int pass = 0; pass < passes; ++pass) {
        const double* v = (pass % 2 == 0) ? a : b;
        double* out = (pass % 2 == 0) ? b : a;
        auto at = [&](int i) { return v[i < 0 ? 0 : (i >= n ? n - 1 : i)]; };
        double sum = 0.0;
        for (int i = -r; i <= r; ++i) sum += at(i);
        for (int k = 0; k < n; ++k) {
            out[k] = std::min(sum * scale, max);
            sum += at(k + r + 1) - at(k - r);
        }
    }
}

bool image_gaussian_blur(image_data* image, double rx, double ry, unsigned int mask) {
    if (!image) return false;
    if (mask == 0 || !(rx > 0.0 || ry > 0.0)) return true;
    if (!image->data || image->type > IMAGE_TYPE_FLOAT) return true;
    if (rx > 0.0) {
        blur_job job{image, rx, mask};
        imagelib_run_rows(mp_blur_rows, image->height, &job);
    }
    if (ry > 0.0) {
        blur_job job{image, ry, mask};
        imagelib_run_rows(mp_blur_columns, image->width, &job);
    }
    return true;
}

bool image_gaussian_blur(image_data* src, image_data* dst, double rx, double ry, unsigned int mask) {
    if (!src || !dst || !same_shape(src, dst)) return false;
    if (!image_general_copy(src, dst, 0, IMAGELIB_KERNEL_TENT, false)) return false;
    return image_gaussian_blur(dst, rx, ry, mask);
}
