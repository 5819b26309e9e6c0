// Image transforms of the framework's images and the 2-D geometry behind the
// line tools: affine resampling with six tabulated kernels, separable
// resizing, editable poly-lines with picking, and the four-corner projective
// map fitted by least squares.
//
// Coordinates are column x and row y of an ImageKx (row 0 first in the row
// table, the bottom of the picture); integer coordinates are pixel centres,
// with no half-pixel offset anywhere.
#pragma once

#include "KxImage.h"

// ---------------------------------------------------------------------------
// Points

struct tagDPT2 {
    double x, y;
};

struct tagDPT3 {
    double x, y, z;
};

// ---------------------------------------------------------------------------
// Affine transform and resizing

// A band worker over the inclusive lines first..last, and the executor that
// splits 0..count-1 into bands: exec(user, worker, count, context) runs
// worker(context, first, last) on each band.
typedef void (*XfmKxWorker)(void* context, int first, int last);
typedef void (*XfmKxExec)(void* user, XfmKxWorker worker, int count, void* context);

// Kernel tables hold 512 entries a pixel of distance; the widest kernels
// reach 2 pixels (entry 1024). The spare room keeps the table's size fixed
// whatever the mode.
constexpr int XFMKX_KERNEL_STEPS = 512;
constexpr int XFMKX_KERNEL_ENTRIES = 1537;
// Fixed-point weights carry 13 fraction bits.
constexpr int XFMKX_FIXED_SHIFT = 13;
constexpr int XFMKX_FIXED_ONE = 1 << XFMKX_FIXED_SHIFT;

class ImageXfmKx {
public:
    ImageXfmKx();
    virtual ~ImageXfmKx() = default;

    void reset();
    void sampleMode(int mode);
    bool set_mp_exec(void* user, XfmKxExec exec);
    void mp_exec(XfmKxWorker worker, int count);

    // Steps of the map. With compose_order 1 the step called last acts first
    // on a point.
    void translate(double dx, double dy);
    void rotate(double degrees);
    void scale(double sx, double sy);
    void shearx(double s);
    void sheary(double s);
    void compose();
    void set_transform(int mode);

    // Point and footprint sampling; pixels outside the source are zero.
    PixelKx sample(ImageKx* src, double x, double y);
    PixelKx sample_down(ImageKx* src, double x, double y, double sx, double sy);
    PixelKx sample_image(ImageKx* src, double x, double y, double sx, double sy);
    PixelKx nearest_sample(ImageKx* src, double x, double y);
    PixelKx bilinear_sample(ImageKx* src, double x, double y);
    PixelKx bilinear_sample_integer(ImageKx* src, double x, double y);
    PixelKx general_5_point_sample(ImageKx* src, double x, double y);
    PixelKx general_5_point_sample_integer(ImageKx* src, double x, double y);
    PixelKx triangle_sample_down(ImageKx* src, double x, double y, double sx, double sy);

    // Fills destination rows first..last through the sampling matrix.
    void apply(ImageKx* src, ImageKx* dst, int first, int last);

    // Resizes src into dst's size with the current mode's kernel.
    bool scale_image(ImageKx* src, ImageKx* dst);

    // Kernel builders (fill both tables and set the radius).
    void make_tent_kernel();
    void make_bicubic_kernel(double a);
    void make_bspline_kernel();
    void make_lanczos2_kernel();

    // Resizing workers; context is the object.
    static void mp_resize_copy(void* self, int first, int last);
    static void mp_resize_rows_copy(void* self, int first, int last);
    static void mp_resize_rows_enlarge(void* self, int first, int last);
    static void mp_resize_rows_reduce(void* self, int first, int last);
    static void mp_resize_columns_copy(void* self, int first, int last);
    static void mp_resize_columns_enlarge(void* self, int first, int last);
    static void mp_resize_columns_reduce(void* self, int first, int last);

    double step_matrix[6];
    double compose_scratch[6];
    double forward_matrix[6];
    double sample_matrix[7];
    int compose_order;
    int sample_mode;
    double kernel_table[XFMKX_KERNEL_ENTRIES];
    int kernel_table_fixed[XFMKX_KERNEL_ENTRIES];
    int kernel_taps;
    int sample_precision;
    int kernel_radius;
    int scale_dst_length;
    int scale_src_length;
    ImageKx* scale_src;
    ImageKx* scale_tmp;
    ImageKx* scale_dst;
    double scale_ratio;
    int scale_radius;
    double* scale_kernel;
    void* mp_user;
    XfmKxExec mp_exec_fn;

private:
    void fill_fixed_table(int last_entry);
};

// ---------------------------------------------------------------------------
// Poly-lines

class PolyLine2DKx {
public:
    PolyLine2DKx();
    virtual ~PolyLine2DKx();
    PolyLine2DKx(const PolyLine2DKx&) = delete;
    PolyLine2DKx& operator=(const PolyLine2DKx&) = delete;

    void reset();
    bool grow_polyline();
    bool add_point(tagDPT2 p);
    int pick_point(tagDPT2 p, double radius);
    bool delete_point(int i);
    bool insert_point(int i);
    bool set_point(tagDPT2 p, int i);
    void set_tag(int t) { tag = t; }

    int tag;
    tagDPT2* points;
    int count;
    int capacity;
    int selected;
    double pick_distance;
    PolyLine2DKx* next;
};

class PolyLineSet2DKx {
public:
    PolyLineSet2DKx();
    virtual ~PolyLineSet2DKx();
    PolyLineSet2DKx(const PolyLineSet2DKx&) = delete;
    PolyLineSet2DKx& operator=(const PolyLineSet2DKx&) = delete;

    void reset();
    PolyLine2DKx* new_line(int tag);
    bool delete_line(PolyLine2DKx* line);
    PolyLine2DKx* pick_line(tagDPT2 p, double radius);
    PolyLine2DKx* find_line(int tag);

    int unused_id;
    PolyLine2DKx* head;
    int lines_created;
    PolyLine2DKx* current;
    long long unused_word;
};

// Distance from p to the segment ab; the segment parameter of the nearest
// point (0 at a, 1 at b) goes to *t when t is given.
double dist_from_point_to_line_2D(tagDPT2 p, tagDPT2 a, tagDPT2 b, double* t = nullptr);

// 0 when the segments a1a2 and b1b2 cross (out is the crossing), 1 when they
// are parallel, 2 when their lines meet outside either segment. The segment
// parameters go to *ta and *tb when given.
int intersection_of_lines_2D(tagDPT2 a1, tagDPT2 a2, tagDPT2 b1, tagDPT2 b2, tagDPT2& out,
                             double* ta = nullptr, double* tb = nullptr);

// ---------------------------------------------------------------------------
// Corner-pin transform

// The projective map between the unit square and a quadrilateral of four
// corners. Corner 1 pairs with (0, 0), corner 2 with (0, 1), corner 3 with
// (1, 1) and corner 4 with (1, 0); they are kept in slots 0, 1, 3, 2.
struct PlaneXfmKx {
    PlaneXfmKx() = default;
    ~PlaneXfmKx();
    PlaneXfmKx(const PlaneXfmKx&) = delete;
    PlaneXfmKx& operator=(const PlaneXfmKx&) = delete;

    void set_corner(float x, float y, int n);
    double* find_xfm(int direction);
    double* get_matrix(tagDPT2* src, tagDPT2* dst, int n);
    void p1_to_p2(tagDPT2* in, tagDPT2* out, int n);
    void p1_to_p2_z(tagDPT2* in, tagDPT3* out, int n);

    // Index-ranged matrices and vectors of the solver (1-based in use).
    double** matrix(int row_lo, int row_hi, int col_lo, int col_hi);
    double* vector(int lo, int hi);
    void free_matrix(double** m, int row_lo, int row_hi, int col_lo, int col_hi);
    void free_vector(double* v, int lo, int hi);
    int svdcmp(double** a, int m, int n, double* w, double** v);
    void svbksb(double** u, double* w, double** v, int m, int n, double* b, double* x);

    double* coefficients = nullptr;
    float corner_x[4] = {0, 0, 0, 0};
    float corner_y[4] = {0, 0, 0, 0};
};
