// The image processing library: the plain image record `image_data` with its
// operations, shared by the service, the flow client and the plug-ins.
//
// Row 0 of an image is the bottom row of the picture. Samples are
// interleaved, rows follow each other without gaps, so the pixel block is
// one run of width x height x channels samples.
//
// Nothing here logs, throws or starts threads: results are flags, null
// pointers or codes, and row loops run on the calling thread unless the
// caller installs a row executor (imagelib_set_mp_exec).
#pragma once

#include <cstdint>

class ImageKx;

enum {
    IMAGE_TYPE_U8 = 0,
    IMAGE_TYPE_U16 = 1,
    IMAGE_TYPE_U32 = 2,
    IMAGE_TYPE_FLOAT = 3
};

struct image_data {
    uint16_t width;
    uint16_t height;
    uint16_t channels;
    uint16_t type;
    uint16_t reserved;
    uint16_t owns_data;
    double range_min;
    double range_max;
    int32_t range_known;
    double display_aspect;
    int32_t row_bytes;
    uint16_t pixel_bytes;
    uint16_t sample_bytes;
    void* data;
};

// ---------------------------------------------------------------------------
// Row execution hooks. A worker treats rows first..last (both inclusive) of
// the job it is handed; an executor must run workers over bands that cover
// 0..count-1 exactly once and return only when all of them are done.

typedef void (*imagelib_worker)(void* job, int first, int last);
typedef void (*imagelib_executor)(void* context, imagelib_worker worker, int count, void* job);

void imagelib_set_mp_exec(void* context, imagelib_executor executor);
void imagelib_set_max_threads(int n);
int imagelib_get_max_threads();
int image_data_copy_set_mp_thresh(int bytes);
int image_data_fill_set_mp_thresh(int bytes);

// Runs worker over rows 0..count-1 through the installed executor, or inline.
void imagelib_run_rows(imagelib_worker worker, int count, void* job);

// Installs an executor for its own lifetime and puts back the one it found:
// an effect hands the library's row loops to the host's workers for one
// frame, and nothing points at the effect once the frame is done. Not for
// use inside a worker: a row loop run there would fork again.
class imagelib_executor_scope {
public:
    imagelib_executor_scope(void* context, imagelib_executor executor);
    ~imagelib_executor_scope();
    imagelib_executor_scope(const imagelib_executor_scope&) = delete;
    imagelib_executor_scope& operator=(const imagelib_executor_scope&) = delete;

private:
    void* saved_context_;
    imagelib_executor saved_executor_;
};

// ---------------------------------------------------------------------------
// Records, copies and fills

image_data* image_data_create(int width, int height, int channels, int type, int allocate);
image_data* image_data_create(image_data* like);
int image_data_delete(image_data* img);
// Keeps `img` an image of the shape for a caller that reuses it frame after
// frame: one of that shape stays as it is (pixels included), any other is
// deleted and made anew (pixels not cleared). Returns img; null (img too)
// when it cannot be made.
image_data* image_data_keep(image_data*& img, int width, int height, int channels, int type);
bool image_display_aspect(image_data* img, double aspect);

image_data* image_data_copy(image_data* src);
bool image_data_copy(image_data* src, image_data* dst);
bool image_data_copy_channels(image_data* src, image_data* dst, unsigned int mask);
bool image_data_copy_channels_and_permute(image_data* src, image_data* dst, int* map, int n);

void image_data_zero(image_data* img);
void image_data_fill(image_data* img, double value);
void image_data_fill_norm(image_data* img, double value);
void image_data_channel_fill(image_data* img, double value, int channel);
void image_data_channel_fill_norm(image_data* img, double value, int channel);
void image_data_channel_fill_vector(image_data* img, double* values, int n);
void image_data_channel_fill_vector_norm(image_data* img, double* values, int n);

// Full scale of a sample type (what the _norm operations treat as 1.0);
// 0 for an unknown type.
double image_type_full_scale(int type);

// ---------------------------------------------------------------------------
// Statistics, mirroring, fields and value range

struct image_stats {
    int32_t channels;
    double* min;
    double* max;
    double* mean;
    double* variance;
};

image_stats* image_stats_create(image_data* img);
void image_stats_delete(image_stats* s);

void image_mirror_in_y(image_data* img);
image_data* image_mirror_in_y_new(image_data* img);
void image_mirror_in_x(image_data* img);
image_data* image_mirror_in_x_new(image_data* img);

bool image_delace(image_data* src, image_data* dst, int field, bool parity1, bool parity2);
bool image_relace(image_data* first_field, image_data* second_field, image_data* dst, bool parity1,
                  bool parity2);
bool image_difference(image_data* dst, image_data* a, image_data* b);

bool image_get_range(image_data* img);
bool image_set_range(image_data* img, double low, double high);
bool image_normalize(image_data* img, bool from_zero);

// ---------------------------------------------------------------------------
// Sample type and channel conversion. Mode decides what destination channels
// the source lacks receive: 1 a copy of the last source channel, 3 full
// scale (float_full for float), anything else 0 (float_zero for float).

bool image_convert(image_data* src, image_data* dst, bool scale, int mode, float float_zero,
                   float float_full);

// ---------------------------------------------------------------------------
// Exchange with the framework image (four 15-bit channels, 0x7fff = 1.0).

bool from_KxImage(image_data* img, ImageKx* kx);
image_data* from_KxImage(ImageKx* kx);
image_data* from_KxImage_float(ImageKx* kx);
bool to_KxImage(image_data* img, ImageKx* kx);

// ---------------------------------------------------------------------------
// Pixel arithmetic, in place on the first image. Integer results are clamped
// to the type's range and rounded half up; float results are not clamped.

enum {
    IMAGE_ARITH_ADD = 1,
    IMAGE_ARITH_SUBTRACT = 2,
    IMAGE_ARITH_MULTIPLY = 3,
    IMAGE_ARITH_MULTIPLY_NORM = 4,
    IMAGE_ARITH_DIVIDE = 5
};

// Most channels the per-channel forms hold a value for.
constexpr int IMAGE_ARITH_MAX_CHANNELS = 64;

struct image_arith_job {
    int op;
    double scalar;
    double values[IMAGE_ARITH_MAX_CHANNELS];
    uint32_t mask;
    image_data* image;
    image_data* operand;
};

bool image_add(image_data* img, double value);
bool image_subtract(image_data* img, double value);
bool image_multiply(image_data* img, double value);
bool image_divide(image_data* img, double value);

bool image_add(image_data* img, double value, unsigned int mask);
bool image_subtract(image_data* img, double value, unsigned int mask);
bool image_multiply(image_data* img, double value, unsigned int mask);
bool image_divide(image_data* img, double value, unsigned int mask);

bool image_add(image_data* img, double* values, int count, unsigned int mask);
bool image_subtract(image_data* img, double* values, int count, unsigned int mask);
bool image_multiply(image_data* img, double* values, int count, unsigned int mask);
bool image_divide(image_data* img, double* values, int count, unsigned int mask);

bool image_add(image_data* img, image_data* operand);
bool image_subtract(image_data* img, image_data* operand);
bool image_multiply(image_data* img, image_data* operand);
bool image_multiply_norm(image_data* img, image_data* operand);
bool image_divide(image_data* img, image_data* operand);

bool image_add(image_data* img, image_data* operand, unsigned int mask);
bool image_subtract(image_data* img, image_data* operand, unsigned int mask);
bool image_multiply(image_data* img, image_data* operand, unsigned int mask);
bool image_multiply_norm(image_data* img, image_data* operand, unsigned int mask);
bool image_divide(image_data* img, image_data* operand, unsigned int mask);

// ---------------------------------------------------------------------------
// Porter-Duff compositing on images of four or more channels (channel 3 is
// alpha). The rectangle covers x0 <= x < x1, y0 <= y < y1; all four negative
// means the whole image.

enum {
    IMAGE_PD_NONE = 0,
    IMAGE_PD_A_OVER_B = 1,
    IMAGE_PD_B_OVER_A = 2,
    IMAGE_PD_A_IN_B = 3,
    IMAGE_PD_B_IN_A = 4,
    IMAGE_PD_A_OUT_B = 5,
    IMAGE_PD_B_OUT_A = 6,
    IMAGE_PD_A_ATOP_B = 7,
    IMAGE_PD_B_ATOP_A = 8,
    IMAGE_PD_A_XOR_B = 9,
    IMAGE_PD_SCALE_COLOUR = 10,
    IMAGE_PD_SCALE_ALL = 11,
    IMAGE_PD_SCALE_ALPHA = 12
};

bool image_composite_porterduff(image_data* dst, image_data* a, int op, image_data* b,
                                bool premultiplied, int x0, int y0, int x1, int y1);
bool image_unary_op_porterduff(image_data* image, int op, double factor, int x0, int y0, int x1,
                               int y1);
bool image_cross_dissolve_porterduff(image_data* dst, image_data* a, image_data* b, double t,
                                     int x0, int y0, int x1, int y1);

#include "imagelib_fileio.h"
#include "imagelib_tif.h"
#include "imagelib_resample.h"
