// Region extraction with sub-pixel centring, and the log-polar maps: columns
// are the logarithm of the radius from rmin to rmax, rows one full turn of
// angle counter-clockwise from +x (row 0 of an image is its bottom row).
#include "imagelib_resample.h"
#include "imagelib_resample_internal.h"

#include <algorithm>
#include <cmath>

using namespace imagelib_detail;

namespace {

constexpr double kTwoPi = 6.283185307179586;

struct log_polar_job {
    double rmin;
    double rmax;
    double cx;
    double cy;
    image_data* src;
    image_data* dst;
    ImagelibKernel* kernel;
};

// Radius step of column j; a one-column image holds only rmin.
double log_radius(const log_polar_job* job, int j, int width) {
    if (width < 2) return job->rmin;
    return job->rmin * std::exp(std::log(job->rmax / job->rmin) * j / (width - 1));
}

template <class T>
void forward_rows(log_polar_job* job, int first, int last) {
    image_data* src = job->src;
    image_data* dst = job->dst;
    const int W = dst->width, H = dst->height;
    double values[IMAGELIB_MAX_CHANNELS] = {};
    for (int i = first; i <= last; ++i) {
        const double theta = kTwoPi * i / H;
        const double ct = std::cos(theta), st = std::sin(theta);
        double px = 0.0, py = 0.0;
        for (int j = 0; j < W; ++j) {
            const double r = log_radius(job, j, W);
            const double x = job->cx + r * ct, y = job->cy + r * st;
            // The footprint is the step from the previous column's point, so
            // the outer columns average the wider rings they stand for.
            const double f = j == 0 ? 1.0 : std::hypot(x - px, y - py);
            px = x;
            py = y;
            image_data_get_point_value(src, x, y, f, f, values, src->channels, job->kernel);
            T* o = pixel_at<T>(dst, j, i);
            for (int c = 0; c < dst->channels; ++c) o[c] = store_rounded<T>(values[c]);
        }
    }
}

template <class T>
void inverse_rows(log_polar_job* job, int first, int last) {
    image_data* src = job->src;
    image_data* dst = job->dst;
    const int W = src->width, H = src->height;
    const double L = std::log(job->rmax / job->rmin);
    double values[IMAGELIB_MAX_CHANNELS] = {};
    for (int y = first; y <= last; ++y) {
        for (int x = 0; x < dst->width; ++x) {
            const double dx = x - job->cx, dy = y - job->cy;
            double a = std::atan2(dy, dx);
            if (a < 0.0) a += kTwoPi;
            const double radius = std::sqrt(dx * dx + dy * dy);
            // At the centre itself the logarithm has no value: the point
            // belongs to no ring, so it reads as far inside rmin as sampling
            // reaches (the column edge mode decides, as for any radius below
            // rmin).
            const double u = radius > 0.0 ? (W - 1) * std::log(radius / job->rmin) / L : -kMaxPosition;
            const double v = H * a / kTwoPi;
            image_data_get_point_value(src, u, v, 1.0, 1.0, values, src->channels, job->kernel);
            T* o = pixel_at<T>(dst, x, y);
            for (int c = 0; c < dst->channels; ++c) o[c] = store_rounded<T>(values[c]);
        }
    }
}

void mp_cartesian_to_log_polar(void* arg, int first, int last) {
    auto* job = static_cast<log_polar_job*>(arg);
    dispatch_type(job->dst->type, [&](auto* tag) {
        forward_rows<std::remove_pointer_t<decltype(tag)>>(job, first, last);
    });
}

void mp_log_polar_to_cartesian(void* arg, int first, int last) {
    auto* job = static_cast<log_polar_job*>(arg);
    dispatch_type(job->dst->type, [&](auto* tag) {
        inverse_rows<std::remove_pointer_t<decltype(tag)>>(job, first, last);
    });
}

bool log_polar_checks(image_data* src, image_data* dst, double rmin, double rmax) {
    if (!src || !dst || !src->data || !dst->data || !same_shape(src, dst)) return false;
    if (src->channels > IMAGELIB_MAX_CHANNELS || src->type > IMAGE_TYPE_FLOAT) return false;
    return rmin >= 1.0 && rmax > rmin && std::isfinite(rmax);
}

}  // namespace

bool image_region_extract(image_data* src, image_data* dst, double cx, double cy, int kernel_type) {
    if (!src || !dst) return false;
    if (src->type != dst->type || src->channels != dst->channels) return false;
    if (src->channels > IMAGELIB_MAX_CHANNELS) return false;
    const double hw = (dst->width - 1) * 0.5, hh = (dst->height - 1) * 0.5;
    if (!(std::max(cx - hw, 0.0) <= std::min(cx + hw, src->width - 1.0)) ||
        !(std::max(cy - hh, 0.0) <= std::min(cy + hh, src->height - 1.0))) {
        image_data_zero(dst);
        return true;
    }
    return image_translate(src, dst, static_cast<float>(-(cx - hw)), static_cast<float>(-(cy - hh)), kernel_type,
                           IMAGELIB_EDGE_ZERO);
}

bool image_cartesian_to_log_polar(image_data* src, image_data* dst, double rmin, double rmax, double cx, double cy,
                                  int kernel_type, int edge) {
    if (!log_polar_checks(src, dst, rmin, rmax)) return false;
    ImagelibKernel kernel(kernel_type, edge);
    log_polar_job job{rmin, rmax, cx, cy, src, dst, &kernel};
    imagelib_run_rows(mp_cartesian_to_log_polar, dst->height, &job);
    return true;
}

bool image_log_polar_to_cartesian(image_data* src, image_data* dst, double rmin, double rmax, double cx, double cy,
                                  int kernel_type, int edge) {
    if (!log_polar_checks(src, dst, rmin, rmax)) return false;
    ImagelibKernel kernel(kernel_type, edge);
    // The angle rows close on themselves: a full turn.
    kernel.set_y_edge_mode(IMAGELIB_EDGE_WRAP);
    log_polar_job job{rmin, rmax, cx, cy, src, dst, &kernel};
    imagelib_run_rows(mp_log_polar_to_cartesian, dst->height, &job);
    return true;
}
