// The image pyramid: an image with successively halved copies, looked up at
// the level that suits a footprint (blending two neighbouring levels), and
// the general warps that resample through a dense coordinate map with the
// footprint taken from the map's local stretch.
#include "imagelib_resample.h"
#include "imagelib_resample_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>

using namespace imagelib_detail;

namespace {

// Blend weights this close to a level read that level alone.
constexpr double kLevelSnap = 0.001;
constexpr size_t kMaxFileName = 4096;

// A span of zero gives 0, not infinity, so scaled coordinates become 0.
double span_inverse(double span) { return span > 0.0 ? 1.0 / span : 0.0; }

}  // namespace

// Builds each level from the one before it, so the filtering cost shrinks with every step. With
// copy false the pyramid only borrows img, which must then outlive it. If no base is available,
// levels[0] stays null: lookups give zeros and get_level(0) returns null.
ImagelibPyramid::ImagelibPyramid(image_data* img, int kernel_type, int edge, bool copy)
    : lookup_kernel(new (std::nothrow) ImagelibKernel(kernel_type, edge)),
      levels{},
      inv_width(0.0),
      inv_height(0.0),
      width_span(0.0),
      height_span(0.0),
      last_level(0),
      owns_base(false),
      inv_max(1.0) {
    if (!img) return;
    const double full = image_type_full_scale(img->type);
    inv_max = full > 0.0 ? 1.0 / full : 1.0;
    levels[0] = copy ? image_data_copy(img) : img;
    // Recorded separately because the destructor must not delete a borrowed base.
    owns_base = copy && levels[0];
    if (!levels[0]) return;

    const int w0 = img->width, h0 = img->height;
    int m = std::min(w0, h0);
    int k = 0;
    // A level that cannot be made ends the pyramid at the one before it.
    while ((m >> 1) >= 2 && k + 1 < IMAGELIB_PYRAMID_LEVELS) {
        image_data* level = image_data_create(w0 >> (k + 1), h0 >> (k + 1), img->channels, img->type, 1);
        if (!level) break;
        if (!image_scale(levels[k], level, kernel_type, false)) {
            image_data_delete(level);
            break;
        }
        m >>= 1;
        // Stored only after scaling succeeded, so every level up to last_level holds finished
        // pixels.
        levels[++k] = level;
    }
    last_level = k;
    // Distance between the first and last sample centres, one less than the size.
    width_span = w0 - 1;
    height_span = h0 - 1;
    // One-sample-wide images have no span; their lookups stay on level 0.
    inv_width = span_inverse(width_span);
    inv_height = span_inverse(height_span);
}

// Levels from 1 up were created here and are deleted in either mode; only the base depends on
// ownership.
ImagelibPyramid::~ImagelibPyramid() {
    for (int k = 1; k <= last_level; ++k) image_data_delete(levels[k]);
    if (owns_base) image_data_delete(levels[0]);
    delete lookup_kernel;
}

// Replaces the kernel used for reading; the levels keep the filtering they were built with. The
// new kernel is made before the old one is deleted, so a failed allocation leaves the pyramid
// working. No lookup may be running meanwhile, since it would be using the deleted kernel.
bool ImagelibPyramid::set_lookup_kernel(int kernel_type, int edge) {
    if (static_cast<unsigned>(kernel_type) > 5u || static_cast<unsigned>(edge) > 3u) return false;
    auto* k = new (std::nothrow) ImagelibKernel(kernel_type, edge);
    if (!k) return false;
    delete lookup_kernel;
    lookup_kernel = k;
    return true;
}

// Takes a position in base samples and a footprint vector whose length picks the level: 1 reads
// level 0, 2 reads level 1, and lengths between blend the two. It returns true even when nothing
// could be sampled; out then holds zeros.
bool ImagelibPyramid::lookup(double x, double y, double dx, double dy, double* out, int n) {
    if (!out || n <= 0) return true;
    for (int c = 0; c < n; ++c) out[c] = 0.0;
    if (!levels[0]) return true;
    // The blend buffers below hold IMAGELIB_MAX_CHANNELS values; channels beyond that stay zero.
    const int m = std::min(n, IMAGELIB_MAX_CHANNELS);
    if (last_level == 0) {
        image_data_get_point_value(levels[0], x, y, 1.0, 1.0, out, m, lookup_kernel);
        return true;
    }
    double len = std::sqrt(dx * dx + dy * dy);
    // Written as a negated test so that a NaN length also becomes 1. Lengths below 1 would give a
    // negative level.
    if (!(len > 1.0)) len = 1.0;
    double lev = std::log2(len);
    if (!(lev < last_level)) lev = last_level - 1;
    const int i = static_cast<int>(lev);
    // A length of 3 gives log2 = 1.585: level 1 with weight 0.415 and level 2 with 0.585, if the
    // pyramid is deep enough.
    const double f = lev - i;

    auto sample_level = [&](int k, double* values) {
        image_data* level = levels[k];
        // Maps first sample to first and last to last. For a 640-wide base, x = 639 lands on 639 *
        // 319 / 639 = 319, the last column of the 320-wide level.
        const double lx = k == 0 ? x : x * (level->width - 1) * inv_width;
        const double ly = k == 0 ? y : y * (level->height - 1) * inv_height;
        // The footprint is 1 because the level itself already holds the averaging.
        image_data_get_point_value(level, lx, ly, 1.0, 1.0, values, m, lookup_kernel);
    };
    if (f < kLevelSnap) {
        sample_level(i, out);
    } else if (f > 1.0 - kLevelSnap) {
        sample_level(i + 1, out);
    } else {
        double a[IMAGELIB_MAX_CHANNELS] = {}, b[IMAGELIB_MAX_CHANNELS] = {};
        sample_level(i, a);
        sample_level(i + 1, b);
        for (int c = 0; c < m; ++c) out[c] = (1.0 - f) * a[c] + f * b[c];
    }
    return true;
}

// One factor serves every level, since all are created with the base's type.
bool ImagelibPyramid::lookup_value_norm(double x, double y, double dx, double dy, double* out, int n) {
    lookup(x, y, dx, dy, out, n);
    for (int c = 0; c < n; ++c) out[c] *= inv_max;
    return true;
}

// Here u = 1 is the last sample itself, unlike the image_data_get_point_norm_value calls, where it
// is one past it. For width 640, u = 0.5 becomes 319.5. The footprint is scaled by the same spans.
bool ImagelibPyramid::lookup_point_norm(double u, double v, double du, double dv, double* out, int n) {
    return lookup(u * width_span, v * height_span, du * width_span, dv * height_span, out, n);
}

bool ImagelibPyramid::lookup_point_norm_value_norm(double u, double v, double du, double dv, double* out, int n) {
    return lookup_value_norm(u * width_span, v * height_span, du * width_span, dv * height_span, out, n);
}

// The pyramid keeps ownership, so the pointer is good only while the pyramid lives.
image_data* ImagelibPyramid::get_level(int k) {
    if (k < 0 || k > last_level) return nullptr;
    return levels[k];
}

// Reads one chosen level without blending, scaling u and v by that level's own span so the same
// pair marks the same place on every level.
bool ImagelibPyramid::interpolate_level_point_norm(int k, double u, double v, double* out, int n) {
    if (k < 0 || k > last_level || !levels[k]) return false;
    image_data* level = levels[k];
    image_data_get_point_value(level, u * (level->width - 1), v * (level->height - 1), 1.0, 1.0, out, n,
                               lookup_kernel);
    return true;
}

// Writes one file per level with a two-digit number: prefix "out" gives out00.tif, out01.tif and
// so on. It stops at the first failure and leaves the files already written.
bool ImagelibPyramid::dumplevels(char* prefix) {
    if (!prefix) return false;
    for (int k = 0; k <= last_level; ++k) {
        char name[kMaxFileName];
        int len = std::snprintf(name, sizeof name, "%s%2.2d.tif", prefix, k);
        // A name cut short could send several levels to the same file, so it counts as failure.
        if (len < 0 || static_cast<size_t>(len) >= sizeof name) return false;
        if (!levels[k] || !image_write_file(name, levels[k], false)) return false;
    }
    return true;
}

// ===========================================================================
// General warps

namespace {

// Shared by all row bands. They only read the map and the pyramid, and each writes its own rows of
// dst, so no locking is needed.
struct warp_general_job {
    image_data* map;
    image_data* dst;
    ImagelibPyramid* pyramid;
};

// For each destination pixel, reads the source position from map channels 0 and 1, estimates the
// local stretch from neighbouring map entries and looks the pyramid up with it. The row range
// includes last.
template <class T, bool kNorm>
void warp_rows(warp_general_job* job, int first, int last) {
    image_data* map = job->map;
    image_data* dst = job->dst;
    const int w = map->width, h = map->height;
    const int n = dst->channels;
    auto coord = [&](int c, int r, int ch) { return static_cast<double>(pixel_at<float>(map, c, r)[ch]); };
    double values[IMAGELIB_MAX_CHANNELS] = {};
    for (int r = first; r <= last; ++r) {
        for (int c = 0; c < w; ++c) {
            const double x = coord(c, r, 0), y = coord(c, r, 1);
            // Neighbour indices are clamped to the map, so border pixels use their own entry in
            // place of the missing one.
            const double xr = coord(std::min(c + 1, w - 1), r, 0), xl = coord(std::max(c - 1, 0), r, 0);
            const double yu = coord(c, std::min(r + 1, h - 1), 1), yd = coord(c, std::max(r - 1, 0), 1);
            const double gx = (xr - xl) / 2.0, gy = (yu - yd) / 2.0;
            // The value is passed as both dx and dy, which lengthens it by the square root of 2
            // again. With gx = gy = 4, d is 2.83 and the lookup sees a length of 4, so level 2; an
            // identity map gives length 1 and level 0.
            const double d = 0.5 * std::sqrt(gx * gx + gy * gy);
            if constexpr (kNorm) job->pyramid->lookup_point_norm(x, y, d, d, values, n);
            else job->pyramid->lookup(x, y, d, d, values, n);
            T* o = pixel_at<T>(dst, c, r);
            for (int ch = 0; ch < n; ++ch) o[ch] = store_rounded<T>(values[ch]);
        }
    }
}

// Selects the sample type once per band, so the pixel loops carry no type switch.
template <bool kNorm>
void warp_band(void* arg, int first, int last) {
    auto* job = static_cast<warp_general_job*>(arg);
    dispatch_type(job->dst->type, [&](auto* tag) {
        using T = std::remove_pointer_t<decltype(tag)>;
        warp_rows<T, kNorm>(job, first, last);
    });
}

// Plain functions with the signature imagelib_run_rows takes; the choice of coordinates is fixed
// by which one is passed, not by a flag in the job.
void mp_warp_general(void* job, int first, int last) { warp_band<false>(job, first, last); }
void mp_warp_general_point_norm(void* job, int first, int last) { warp_band<true>(job, first, last); }

// Everything the row loops take for granted is settled here, because they have no way to report an
// error. The map must be float with at least two channels and match dst in size; the source may be
// any size.
bool warp_checks(ImagelibPyramid* pyramid, image_data* map, image_data* dst) {
    if (!pyramid || !map || !dst || !map->data || !dst->data) return false;
    image_data* base = pyramid->get_level(0);
    if (!base) return false;
    // Values come in the pyramid's sample units, so a destination of another
    // type would receive them unscaled.
    if (dst->channels != base->channels || dst->type != base->type) return false;
    if (dst->channels > IMAGELIB_MAX_CHANNELS) return false;
    if (map->type != IMAGE_TYPE_FLOAT || map->channels < 2) return false;
    return map->width == dst->width && map->height == dst->height;
}

}  // namespace

// Map values are positions in base samples. The pyramid is only read, so one can serve many warps.
bool warp_general(ImagelibPyramid* pyramid, image_data* map, image_data* dst) {
    if (!warp_checks(pyramid, map, dst)) return false;
    warp_general_job job{map, dst, pyramid};
    imagelib_run_rows(mp_warp_general, map->height, &job);
    return true;
}

// Same as warp_general, but map values are fractions of the base's span, so one map fits sources
// of different sizes.
bool warp_general_point_norm(ImagelibPyramid* pyramid, image_data* map, image_data* dst) {
    if (!warp_checks(pyramid, map, dst)) return false;
    warp_general_job job{map, dst, pyramid};
    imagelib_run_rows(mp_warp_general_point_norm, map->height, &job);
    return true;
}

// Builds a pyramid for this single call and drops it on return. For repeated warps of one source,
// the overload taking a pyramid avoids the rebuilding.
bool warp_general(image_data* src, image_data* map, image_data* dst, int kernel_type, int edge) {
    if (!src) return false;
    ImagelibPyramid pyramid(src, kernel_type, edge, true);
    return warp_general(&pyramid, map, dst);
}

bool warp_general_point_norm(image_data* src, image_data* map, image_data* dst, int kernel_type, int edge) {
    if (!src) return false;
    ImagelibPyramid pyramid(src, kernel_type, edge, true);
    return warp_general_point_norm(&pyramid, map, dst);
}
