// Resampling on image_data: tabulated sampling kernels and point samplers,
// line interpolation, translation and scaling, the three-box Gaussian blur,
// rotation and transposition, the image pyramid with its general warps,
// region extraction and log-polar maps.
//
// Positions are in samples: sample (i, j) sits at the integer position
// (i, j), x along a row, y up the rows from row 0 at the bottom.
//
// Every per-pixel accumulator holds at most IMAGELIB_MAX_CHANNELS values;
// the operations that need one refuse images (or value counts) beyond it.
#pragma once

struct image_data;

constexpr int IMAGELIB_MAX_CHANNELS = 64;

// Kernel types.
enum {
    IMAGELIB_KERNEL_BOX = 0,
    IMAGELIB_KERNEL_TENT = 1,
    IMAGELIB_KERNEL_CUBIC = 2,         // cubic convolution, a = -0.5
    IMAGELIB_KERNEL_CUBIC_SHARP = 3,   // cubic convolution, a = -1
    IMAGELIB_KERNEL_BSPLINE = 4,
    IMAGELIB_KERNEL_LANCZOS2 = 5
};

// Edge modes: which sample a tap outside a line of n samples reads.
enum {
    IMAGELIB_EDGE_CLAMP = 0,
    IMAGELIB_EDGE_ZERO = 1,
    IMAGELIB_EDGE_WRAP = 2,
    IMAGELIB_EDGE_MIRROR = 3
};

// ---------------------------------------------------------------------------
// Sampling kernels and point sampling

class ImagelibKernel {
public:
    ImagelibKernel(int type, int edge);
    virtual ~ImagelibKernel();
    ImagelibKernel(const ImagelibKernel&) = delete;
    ImagelibKernel& operator=(const ImagelibKernel&) = delete;

    bool set_edge_mode(int mode);
    bool set_x_edge_mode(int mode);
    bool set_y_edge_mode(int mode);

    double* table;      // K(k / 512) for k = 0 .. radius x 512
    int* fixed_table;   // table x 1024, rounded
    int radius;
    int taps;
    int resolution;
    int fixed_scale;
    int fixed_shift;
    int line_edge_mode;
    int column_edge_mode;
    int row_edge_mode;
    bool valid;
};

// The double table of a kernel type (radius x 512 + 1 entries), owned by the
// caller (kx_free); null for a failed allocation or an unknown type.
double* imagelib_kernel_table(int type, int* taps, int* radius);

bool image_data_get_point_value(image_data* img, double x, double y, double sx, double sy, double* out, int n,
                                ImagelibKernel* kernel);
bool image_data_get_point_value(image_data* img, double x, double y, double* out, int n, ImagelibKernel* kernel);
bool image_data_get_point_value_norm(image_data* img, double x, double y, double sx, double sy, double* out, int n,
                                     ImagelibKernel* kernel);
bool image_data_get_point_value_norm(image_data* img, double x, double y, double* out, int n,
                                     ImagelibKernel* kernel);
bool image_data_get_point_norm_value(image_data* img, double u, double v, double su, double sv, double* out, int n,
                                     ImagelibKernel* kernel);
bool image_data_get_point_norm_value(image_data* img, double u, double v, double* out, int n,
                                     ImagelibKernel* kernel);
bool image_data_get_point_norm_value_norm(image_data* img, double u, double v, double su, double sv, double* out,
                                          int n, ImagelibKernel* kernel);
bool image_data_get_point_norm_value_norm(image_data* img, double u, double v, double* out, int n,
                                          ImagelibKernel* kernel);
bool image_data_get_point_value_int(image_data* img, double x, double y, double sx, double sy, int* out, int n,
                                    ImagelibKernel* kernel);

// ---------------------------------------------------------------------------
// Line interpolation, translation and scaling

// One output pixel of count channels from the line at position x; scale is
// the footprint (below 1 counts as 1). The kernel's line edge mode decides
// the taps beyond the line.
void image_interpolate1D_byte(unsigned char* line, int n, int stride, double x, double scale, unsigned char* out,
                              int count, ImagelibKernel* kernel);
void image_interpolate1D_word(unsigned char* line, int n, int stride, double x, double scale, unsigned char* out,
                              int count, ImagelibKernel* kernel);
void image_interpolate1D_word32(unsigned char* line, int n, int stride, double x, double scale, unsigned char* out,
                                int count, ImagelibKernel* kernel);
void image_interpolate1D_float(unsigned char* line, int n, int stride, double x, double scale, unsigned char* out,
                               int count, ImagelibKernel* kernel);

bool image_translate(image_data* src, image_data* dst, float dx, float dy, int kernel_type, int edge);
bool image_scale(image_data* src, image_data* dst, int kernel_type, bool clamp_float);
bool image_general_copy(image_data* src, image_data* dst, int convert_mode, int kernel_type, bool clamp_float);

// ---------------------------------------------------------------------------
// Gaussian blur: three box passes per axis; rx and ry are box radii in
// pixels (fractional radii blend two integer ones), not sigmas.

bool image_gaussian_blur(image_data* image, double rx, double ry, unsigned int mask);
bool image_gaussian_blur(image_data* src, image_data* dst, double rx, double ry, unsigned int mask);
void box_filter_line(int radius, int passes, int n, double* a, double* b, double max);

// ---------------------------------------------------------------------------
// Rotation (degrees, positive turns counter-clockwise with row 0 at the
// bottom) and transposition

image_data* image_rotate(image_data* src, double angle, int kernel_type, int unused);
bool image_rotate(image_data* src, image_data* dst, double angle, int kernel_type, int unused);
bool image_transpose(image_data* src, image_data* dst);
image_data* image_transpose(image_data* src);

// ---------------------------------------------------------------------------
// Image pyramid and general warps

constexpr int IMAGELIB_PYRAMID_LEVELS = 16;

class ImagelibPyramid {
public:
    ImagelibPyramid(image_data* img, int kernel_type, int edge, bool copy);
    virtual ~ImagelibPyramid();
    ImagelibPyramid(const ImagelibPyramid&) = delete;
    ImagelibPyramid& operator=(const ImagelibPyramid&) = delete;

    bool set_lookup_kernel(int kernel_type, int edge);
    bool lookup(double x, double y, double dx, double dy, double* out, int n);
    bool lookup_value_norm(double x, double y, double dx, double dy, double* out, int n);
    bool lookup_point_norm(double u, double v, double du, double dv, double* out, int n);
    bool lookup_point_norm_value_norm(double u, double v, double du, double dv, double* out, int n);
    image_data* get_level(int k);
    bool interpolate_level_point_norm(int k, double u, double v, double* out, int n);
    bool dumplevels(char* prefix);

    ImagelibKernel* lookup_kernel;
    image_data* levels[IMAGELIB_PYRAMID_LEVELS];
    double inv_width;
    double inv_height;
    double width_span;
    double height_span;
    int last_level;
    bool owns_base;
    double inv_max;
};

bool warp_general(ImagelibPyramid* pyramid, image_data* map, image_data* dst);
bool warp_general_point_norm(ImagelibPyramid* pyramid, image_data* map, image_data* dst);
bool warp_general(image_data* src, image_data* map, image_data* dst, int kernel_type, int edge);
bool warp_general_point_norm(image_data* src, image_data* map, image_data* dst, int kernel_type, int edge);

// ---------------------------------------------------------------------------
// Region extraction and log-polar maps

bool image_region_extract(image_data* src, image_data* dst, double cx, double cy, int kernel_type);
bool image_cartesian_to_log_polar(image_data* src, image_data* dst, double rmin, double rmax, double cx, double cy,
                                  int kernel_type, int edge);
bool image_log_polar_to_cartesian(image_data* src, image_data* dst, double rmin, double rmax, double cx, double cy,
                                  int kernel_type, int edge);
