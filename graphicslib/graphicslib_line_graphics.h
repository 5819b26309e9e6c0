// LineGraphics: the device-independent pen of the vector graphics library.
// Points in 3-D model coordinates go through the transform stacks into
// homogeneous projection space, are clipped against a box in NDC and reach
// the device hooks, which a device class overrides, divided by w.
#ifndef KX_GRAPHICSLIB_LINE_GRAPHICS_H
#define KX_GRAPHICSLIB_LINE_GRAPHICS_H

#include "graphicslib_polygon_clip.h"
#include "graphicslib_transform.h"
#include "graphicslib_vector_fonts.h"
#include "vecmath.h"

// Turns strokes, shapes, polygons, paths and text given in model coordinates into moves and draws
// on a device. Single strokes go through the line clipper and come back through move and draw,
// while polygons are projected into a shared buffer, clipped whole and then outlined. Both routes
// end in the device hooks. The pen state is kept twice, as the model point last asked for and as
// the NDC point last sent on, and text and path markers build on it.
class GraphicsPath;

// Joins the font, the two clippers and the transform stacks in one object, so a glyph stroke takes
// the same route as any other line. A device class needs to override only the hooks it can serve,
// as the defaults do nothing.
class LineGraphics : public HersheyFont,
                     public PolygonClipBox,
                     public LineClipBox,
                     public GeometricTransform {
 public:
  LineGraphics();
  ~LineGraphics() override;
  // The object owns poly_buffer and work_path through raw pointers, so a copy would release them
  // twice.
  LineGraphics(const LineGraphics&) = delete;
  LineGraphics& operator=(const LineGraphics&) = delete;

  void HersheyFontMoveTo(double* p) override;
  void HersheyFontDrawTo(double* p) override;
  virtual bool set_NDC_clipping_box(double* a, double* b);
  void move(double* p4) override;
  void draw(double* p4) override;
  // The hooks receive points already divided by w, in NDC; scaling to pixels is left to the
  // device.
  virtual void device_move_to(double* p);
  virtual void device_draw_to(double* p);
  virtual void device_colour(double* rgba);
  virtual void device_line_width(double w);
  virtual void device_line_join(int j);

  bool begin_NDC_2D_map();
  void end_NDC_2D_map();
  void get_NDC_pos(double* out);

  void move_to(double* p, bool set_text_origin);
  void draw_to(double* p);
  void move_to(double x, double y, double z, bool set_text_origin);
  void draw_to(double x, double y, double z);

  void colour_alpha(double* rgba);
  void colour(double* rgb);
  void colour(double r, double g, double b);
  void colour(double r, double g, double b, double a);
  bool line_width(double w);
  bool line_join_type(int j);

  void rectangle(double x, double y, double z, double w, double h, bool centred);
  void rectangle(double* p, double w, double h, bool centred);
  void ellipse(double cx, double cy, double cz, double rx, double ry);
  void ellipse(double* c, double rx, double ry);
  bool polygon_direct(double (*pts)[3], int n);
  bool polygon_index(int* index, double (*pts)[3], int n);
  bool allocate_poly(int n);
  // Both projecting calls fill poly_buffer and rely on an earlier allocate_poly of at least n.
  void project_poly(double (*pts)[3], int n);
  void project_poly_index(int* index, double (*pts)[3], int n);
  void unproject_and_draw_poly(double* poly4, int n);

  bool draw_path(GraphicsPath* path, bool show_vertices);
  bool draw_path_set_cp_size(double s);
  void draw_path_get_pick_box(double* lo, double* hi);
  void draw_path_vertex_colour(double* rgb);
  void draw_path_a_handle_colour(double* rgb);
  void draw_path_b_handle_colour(double* rgb);
  void draw_path_clear_colours();

  // When off, glyph strokes are scaled but not shifted by text_origin.
  void apply_move_to(bool on) { text_origin_on = on; }
  void set_text_scale(double s) { text_scale = s; }
  double find_scaled_string_length(const char* s, int style);

  Vector4 current_colour = {0, 0, 0, 1};
  Vector3 pen_position = {0, 0, 0};
  // In NDC, and unchanged while the pen moves outside the clipping box.
  Vector3 device_position = {0, 0, 0};
  Vector3 ndc_clip_min = {-1, -1, -1};
  Vector3 ndc_clip_max = {1, 1, 1};
  Vector3 text_origin = {0, 0, 0};
  bool text_origin_on = true;
  double text_scale = 1;
  Vector4* poly_buffer = nullptr;
  // Counted in vertices, not bytes; 0 while there is no buffer.
  int poly_capacity = 0;
  // Scratch path reused by each draw_path call for the flattened curve.
  GraphicsPath* work_path = nullptr;
  double cp_size = 0.01;
  // Matches the default cp_size of 0.01 at twice that size each way; draw_path_set_cp_size keeps
  // them in step.
  Vector3 pick_box_min = {-0.02, -0.02, 0};
  Vector3 pick_box_max = {0.02, 0.02, 0};
  Vector4 vertex_colour = {0, 0, 0, 1};
  Vector4 a_handle_colour = {0, 0, 0, 1};
  Vector4 b_handle_colour = {0, 0, 0, 1};
  bool use_vertex_colour = false;
  bool use_a_handle_colour = false;
  bool use_b_handle_colour = false;

 private:
  void pen_point(double* p, bool draw);
  bool polygon_outline(int* index, double (*pts)[3], int n);
  void device_square(const double* c, double s);
};

#endif  // KX_GRAPHICSLIB_LINE_GRAPHICS_H
