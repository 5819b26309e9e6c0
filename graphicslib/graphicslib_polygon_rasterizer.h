// The raster target of the vector graphics library and the two scan
// converters that feed it.
//
// `ImageDev` owns an RGBA canvas of one of the four image_data sample types
// and three float work images of the same size (accumulation, depth, pass),
// maps normalised device coordinates onto the canvas and draws anti-aliased
// lines straight into it. `LineRasterizer` and `PolygonRasterizer` turn one
// projected primitive into a stream of pixel samples inside a window of the
// device; they never write pixels themselves.
#ifndef KX_GRAPHICSLIB_POLYGON_RASTERIZER_H
#define KX_GRAPHICSLIB_POLYGON_RASTERIZER_H

#include <cmath>

#include "imagelib.h"
#include "vecmath.h"

class PolygonClipRect;

// Row executor of the graphics library: exec(user, worker, n, arg) runs
// worker(arg, first, last) over inclusive bands that cover 0..n-1 once.
typedef void (*graphics_worker_fn)(void* arg, int first, int last);
typedef void (*graphics_exec_fn)(void* user, graphics_worker_fn worker, int n, void* arg);

// The NDC to device-pixel mapping: DC = scale x NDC + centre, per axis.
class NDC_to_DC {
 public:
  NDC_to_DC();
  virtual ~NDC_to_DC();

  // Recomputes the scales and centres from the sizes, aspects and mode.
  void ndc_to_dc_recompute();

  double dc_width = 100;
  double dc_height = 100;
  double dc_aspect = 1;
  double proj_asp = 1;
  int aspect_mode = 1;
  double scale_x = 50;
  double scale_y = 50;
  double centre_x = 50;
  double centre_y = 50;
};

class ImageDev : public NDC_to_DC {
 public:
  ImageDev();
  ~ImageDev() override;
  ImageDev(const ImageDev&) = delete;
  ImageDev& operator=(const ImageDev&) = delete;

  bool imagedev_ready(int w, int h, double aspect, int type, bool own);
  bool imagedev_ready(image_data* image, double aspect);
  void imagedev_ready();
  void imagedev_not_ready();

  image_data* imagedev_raster();
  image_data* imagedev_abuf();
  image_data* imagedev_zbuf();
  image_data* imagedev_pbuf();

  void imagedev_set_proj_asp(double asp);
  void imagedev_set_aspect_mode(int mode);

  void imagedev_fill_background();
  void imagedev_insert_background(image_data* image);
  bool imagedev_pixel_update_mode(int mode);
  virtual void imagedev_update_pixel(int x, int y, double* rgba, int mode);
  void pr_update_pixel(int x, int y, double* rgba, int ignored);

  void imagedev_colour(double* rgb);
  void imagedev_colour_alpha(double* rgba);
  void imagedev_move_to(double* p);
  void imagedev_draw_to(double* p);
  void imagedev_draw_line(double x0, double y0, double x1, double y1);
  void imagedev_draw_line_xstep(double a0, double b0, double a1, double b1);
  void imagedev_set_pixel_xstep(int major, int minor, double coverage, double t);
  virtual void find_line_pixel_colour(int x, int y, double coverage, double t);

  void imagedev_init_azpbuf();
  void imagedev_init_zpbuf();
  void imagedev_add_passbuf_to_abuf(double weight);
  void imagedev_convert_abuf_to_canvas(double sum);
  static void passbuf_to_abuf_callback(void* dev, int first, int last);
  static void abuf_to_canvas_callback(void* dev, int first, int last);

  bool imagedev_set_mp_exec(void* user, graphics_exec_fn exec);
  void imagedev_mp_exec(graphics_worker_fn worker, int n);
  bool imagedev_set_abort_test(void* user, int (*test)(void*));

  bool ready = false;
  bool canvas_made = false;
  Vector3 current_point = {0, 0, 0};
  Vector4 colour = {0, 0, 0, 1};
  Vector4 previous_colour = {0, 0, 0, 1};
  bool steep = false;
  int row_bytes = 0;
  int pixel_bytes = 0;
  int update_mode = 3;
  bool owns_canvas = true;
  image_data* canvas = nullptr;
  image_data* abuf = nullptr;
  image_data* zbuf = nullptr;
  image_data* pbuf = nullptr;
  double abuf_scale = 1;
  double pass_weight = 1;
  void* exec_user = nullptr;
  graphics_exec_fn exec_fn = nullptr;
  int (*abort_test)(void*) = nullptr;
};

// Values a segment vertex carries (the renderer's vertex record).
constexpr int kRasterSegmentValues = 17;

class LineRasterizer {
 public:
  LineRasterizer();
  virtual ~LineRasterizer();
  virtual void line_sample(ImageDev* device, int x, int y, double coverage, double* values,
                           void* user);

  bool set_image_window(int x0, int y0, int x1, int y1);
  void set_image_device(ImageDev* device);
  bool set_sampling_method(int m);
  // Values a vertex of the segments handed in carries: position first (x,
  // y), then whatever the samples use, each interpolated on its own; from 2
  // to kRasterSegmentValues.
  bool set_segment_values(int n);
  bool rasterize(double* segment, void* user);
  bool rasterize_point_sample(double* segment, void* user);
  // The point-sampled walk of a segment, handing each pixel inside the
  // window to sample(x, y, values): rasterize_point_sample with the sample
  // step given in place of the virtual one, for a caller that draws
  // millions of short segments. NV values a vertex, or with NV 0 the `nv`
  // given.
  template <int NV, class Sample>
  void walk_point_sample(const double* segment, Sample&& sample, int nv = NV) const;
  bool rasterize_anti_aliased(double* segment, void* user);
  void draw_line_xstep(double a0, double b0, double a1, double b1, double* start_values,
                       double* end_values, void* user);
  void set_pixel_xstep(int major, int minor, double coverage, double* values, void* user);

  int x_min = -1;
  int x_max = -1;
  int y_min = -1;
  int y_max = -1;
  int sampling_method = 2;
  int segment_values = kRasterSegmentValues;
  bool window_valid = false;
  bool steep = false;
  ImageDev* image_device = nullptr;
};

namespace raster_detail {
// Point-sampled segments shorter than this on both axes draw nothing.
constexpr double kMinPointSegment = 0.001;
// Windows never reach this far; a primitive's run outside it is skipped.
constexpr int kFarOutside = 16;

inline int trunc_int(double v) {
  if (!(v > -1073741824.0)) return -1073741824;
  if (v > 1073741824.0) return 1073741824;
  return (int)v;
}
}  // namespace raster_detail

template <int NV, class Sample>
void LineRasterizer::walk_point_sample(const double* seg, Sample&& sample, int nv) const {
  using namespace raster_detail;
  if (NV > 0) nv = NV;
  const double* p = seg;
  const double* q = seg + nv;
  double dx = q[0] - p[0], dy = q[1] - p[1];
  if (std::fabs(dx) < kMinPointSegment && std::fabs(dy) < kMinPointSegment) return;
  int major = std::fabs(dx) > std::fabs(dy) ? 0 : 1;
  int minor = 1 - major;
  const double* s = p;
  const double* e = q;
  if (e[major] < s[major]) {
    s = q;
    e = p;
  }
  int first = trunc_int(std::ceil(s[major] - 0.5));
  int end = trunc_int(std::floor(e[major] + 0.5));
  int lo = major == 0 ? x_min : y_min;
  int hi = major == 0 ? x_max : y_max;
  if (first < lo - kFarOutside) first = lo - kFarOutside;
  if (end > hi + kFarOutside) end = hi + kFarOutside;
  double span = e[major] - s[major];
  double values[NV > 0 ? NV : kRasterSegmentValues], deltas[NV > 0 ? NV : kRasterSegmentValues];
  for (int i = 0; i < nv; i++) {
    // A value the same at both ends (a line's colour, its depth) steps by
    // exactly 0, which needs no division.
    double change = e[i] - s[i];
    deltas[i] = change == 0 ? 0.0 : change / span;
    values[i] = s[i] + deltas[i] * (first + 0.5 - s[major]);
  }
  for (int m = first; m < end; m++) {
    int mi = trunc_int(std::ceil(values[minor] - 0.5));
    int x = major == 0 ? m : mi;
    int y = major == 0 ? mi : m;
    if (x >= x_min && x <= x_max && y >= y_min && y <= y_max) sample(x, y, values);
    for (int i = 0; i < nv; i++) values[i] += deltas[i];
  }
}

class PolygonRasterizer {
 public:
  PolygonRasterizer();
  virtual ~PolygonRasterizer();
  PolygonRasterizer(const PolygonRasterizer&) = delete;
  PolygonRasterizer& operator=(const PolygonRasterizer&) = delete;
  virtual void polygon_sample(ImageDev* device, int x, int y, double coverage, double* values,
                              int nvalues, void* user);

  bool set_image_window(int x0, int y0, int x1, int y1);
  void set_image_device(ImageDev* device);
  bool set_sampling_method(int m);
  bool set_naux(int n);
  bool rasterize(int count, void* vertices, void* user);
  bool rasterize_point_sample(int count, void* vertices, void* user);
  bool rasterize_area_sample(int count, void* vertices, void* user);

  void set_y_values_and_deltas(double* vertices, int from, int to, int row, double* values,
                               double* deltas);
  void set_x_values_and_deltas(int x, double* left, double* right);
  void add_x_deltas();
  void add_y_deltas(double* values, double* deltas);
  double find_polygon_in_pixel_area(int count, double* vertices, int x, int y);

  int x_min = -1;
  int x_max = -1;
  int y_min = -1;
  int y_max = -1;
  bool window_valid = false;
  int nvalues = 0;
  int sampling_method = 2;
  ImageDev* image_device = nullptr;
  double* span_values = nullptr;
  double* span_deltas = nullptr;
  double* edge_a_values = nullptr;
  double* edge_a_deltas = nullptr;
  double* edge_b_values = nullptr;
  double* edge_b_deltas = nullptr;
  PolygonClipRect* pixel_clipper = nullptr;

 private:
  void free_arrays();
};

#endif  // KX_GRAPHICSLIB_POLYGON_RASTERIZER_H
