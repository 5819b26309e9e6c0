// Rotation by quarter turns (exact, by transposition and mirroring) followed
// by three shears for the rest of the angle, and blocked transposition.
#include "imagelib_resample.h"
#include "imagelib_resample_internal.h"

#include "kx_threads.h"

#include <algorithm>
#include <cmath>
#include <cstring>

using namespace imagelib_detail;

namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;
// Angles closer than this to a quarter turn need no resampling.
constexpr double kAngleEpsilon = 0.001;
// Blocks of a transposition: whole 1024-pixel squares fit the cache for
// narrow sources, but a source row of 1024 pixels or more strides so far
// that only small blocks keep their destination rows cached.
constexpr int kNarrowBlock = 1024;
constexpr int kWideBlock = 16;
constexpr int kWideSource = 1024;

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

struct rotate_shear_job {
    double t;  // tan(theta / 2)
    double o;  // (w - 1) x sin(theta): lifts the sheared picture above row 0
    double s;  // sin(theta)
    image_data* src;
    image_data* dst;
    ImagelibKernel* kernel;
    line_interpolator interpolate;
};

// First shear: rows slide right by y x t.
void mp_rotate_shear_x(void* arg, int first, int last) {
    auto* job = static_cast<rotate_shear_job*>(arg);
    image_data* src = job->src;
    image_data* dst = job->dst;
    for (int y = first; y <= last; ++y) {
        unsigned char* line = static_cast<unsigned char*>(src->data) + static_cast<size_t>(y) * src->row_bytes;
        for (int i = 0; i < dst->width; ++i)
            job->interpolate(line, src->width, src->pixel_bytes, i - y * job->t, 1.0, pixel_at<unsigned char>(dst, i, y),
                             src->channels, job->kernel);
    }
}

// Second shear: columns slide down by x x sin(theta), lifted by o.
void mp_rotate_shear_y(void* arg, int first, int last) {
    auto* job = static_cast<rotate_shear_job*>(arg);
    image_data* src = job->src;
    image_data* dst = job->dst;
    for (int x = first; x <= last; ++x) {
        unsigned char* line = static_cast<unsigned char*>(src->data) + static_cast<size_t>(x) * src->pixel_bytes;
        for (int i = 0; i < dst->height; ++i)
            job->interpolate(line, src->height, src->row_bytes, i - job->o + x * job->s, 1.0,
                             pixel_at<unsigned char>(dst, x, i), src->channels, job->kernel);
    }
}

// Third shear: rows slide right again by (y - o) x t.
void mp_rotate_shear_x2(void* arg, int first, int last) {
    auto* job = static_cast<rotate_shear_job*>(arg);
    image_data* src = job->src;
    image_data* dst = job->dst;
    for (int y = first; y <= last; ++y) {
        unsigned char* line = static_cast<unsigned char*>(src->data) + static_cast<size_t>(y) * src->row_bytes;
        for (int i = 0; i < dst->width; ++i)
            job->interpolate(line, src->width, src->pixel_bytes, i - (y - job->o) * job->t, 1.0,
                             pixel_at<unsigned char>(dst, i, y), src->channels, job->kernel);
    }
}

struct transpose_block_job {
    image_data* src;
    image_data* dst;
    int x0;
    int width;
    int y0;
};

// Rows of the job are source rows y0 + first .. y0 + last of the block.
void mp_transpose_block(void* arg, int first, int last) {
    auto* job = static_cast<transpose_block_job*>(arg);
    const size_t pixel = job->src->pixel_bytes;
    for (int r = first; r <= last; ++r) {
        const int y = job->y0 + r;
        for (int x = job->x0; x < job->x0 + job->width; ++x)
            std::memcpy(pixel_at<unsigned char>(job->dst, y, x), pixel_at<unsigned char>(job->src, x, y), pixel);
    }
}

void image_transpose_blocks(image_data* src, image_data* dst, int x0, int width, int y0, int height, int limit,
                            int cpus) {
    if (width > limit || height > limit) {
        if (width >= height) {
            const int half = width / 2;
            image_transpose_blocks(src, dst, x0, half, y0, height, limit, cpus);
            image_transpose_blocks(src, dst, x0 + half, width - half, y0, height, limit, cpus);
        } else {
            const int half = height / 2;
            image_transpose_blocks(src, dst, x0, width, y0, half, limit, cpus);
            image_transpose_blocks(src, dst, x0, width, y0 + half, height - half, limit, cpus);
        }
        return;
    }
    transpose_block_job job{src, dst, x0, width, y0};
    // A block shorter than the processor count is not worth a fork.
    if (height < cpus) mp_transpose_block(&job, 0, height - 1);
    else imagelib_run_rows(mp_transpose_block, height, &job);
}

int transpose_block_limit(const image_data* src) { return src->width < kWideSource ? kNarrowBlock : kWideBlock; }

}  // namespace

bool image_transpose(image_data* src, image_data* dst) {
    if (!src || !dst || !src->data || !dst->data) return false;
    if (dst->width != src->height || dst->height != src->width || dst->channels != src->channels ||
        dst->type != src->type)
        return false;
    // Without an executor every block runs inline whatever its height.
    image_transpose_blocks(src, dst, 0, src->width, 0, src->height, transpose_block_limit(src),
                           kxmp_get_raw_cpu_count());
    return true;
}

image_data* image_transpose(image_data* src) {
    if (!src) return nullptr;
    image_data* dst = image_data_create(src->height, src->width, src->channels, src->type, 1);
    if (!dst) return nullptr;
    if (!image_transpose(src, dst)) {
        image_data_delete(dst);
        return nullptr;
    }
    return dst;
}

image_data* image_rotate(image_data* src, double angle, int kernel_type, int unused) {
    (void)kernel_type;  // the shears always use the sharp cubic
    (void)unused;
    if (!src || !src->data) return nullptr;
    double d = std::fmod(-angle, 360.0);
    if (d < 0.0) d += 360.0;
    if (!(std::fabs(d) >= kAngleEpsilon)) return image_data_copy(src);  // NaN angles too

    image_data* turned = nullptr;
    if (d >= 270.0) {
        turned = image_transpose(src);
        if (!turned) return nullptr;
        image_mirror_in_x(turned);
        d -= 270.0;
    } else if (d >= 180.0) {
        turned = image_mirror_in_y_new(src);
        if (!turned) return nullptr;
        image_mirror_in_x(turned);
        d -= 180.0;
    } else if (d >= 90.0) {
        turned = image_transpose(src);
        if (!turned) return nullptr;
        image_mirror_in_y(turned);
        d -= 90.0;
    }
    if (turned && std::fabs(d) < kAngleEpsilon) return turned;

    image_data* from = turned ? turned : src;
    line_interpolator interpolate = interpolator_for(from->type);
    if (!interpolate || from->channels > IMAGELIB_MAX_CHANNELS) {
        image_data_delete(turned);
        return nullptr;
    }
    const int w = from->width, h = from->height;
    const double theta = d * kDegreesToRadians;
    const double s = std::sin(theta), c = std::cos(theta), t = std::tan(theta / 2.0);
    const double o = (w - 1) * s;
    const int w1 = static_cast<int>(w + t * h) + 1;
    const int h2 = static_cast<int>(s * w + c * h) + 1;
    const int w3 = static_cast<int>(h * s + w * c) + 1;

    // Taps outside a line read zero, so the uncovered corners come out 0 in
    // every channel.
    ImagelibKernel kernel(IMAGELIB_KERNEL_CUBIC_SHARP, IMAGELIB_EDGE_ZERO);
    image_data* first = kernel.valid ? image_data_create(w1, h, from->channels, from->type, 1) : nullptr;
    image_data* second = first ? image_data_create(w1, h2, from->channels, from->type, 1) : nullptr;
    image_data* result = second ? image_data_create(w3, h2, from->channels, from->type, 1) : nullptr;
    if (!result) {
        image_data_delete(first);
        image_data_delete(second);
        image_data_delete(turned);
        return nullptr;
    }

    rotate_shear_job job{t, o, s, from, first, &kernel, interpolate};
    imagelib_run_rows(mp_rotate_shear_x, h, &job);
    image_data_delete(turned);
    job.src = first;
    job.dst = second;
    imagelib_run_rows(mp_rotate_shear_y, w1, &job);
    image_data_delete(first);
    job.src = second;
    job.dst = result;
    imagelib_run_rows(mp_rotate_shear_x2, h2, &job);
    image_data_delete(second);
    return result;
}

bool image_rotate(image_data* src, image_data* dst, double angle, int kernel_type, int unused) {
    image_data* rotated = image_rotate(src, angle, kernel_type, unused);
    if (!rotated) return false;
    bool ok = image_region_extract(rotated, dst, rotated->width * 0.5, rotated->height * 0.5, kernel_type);
    image_data_delete(rotated);
    return ok;
}
