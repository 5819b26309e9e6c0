// LineGraphics: pen, polygon outlines, shapes, paths and text through the
// transform stacks and the NDC clippers into the device hooks.
#include "graphicslib_line_graphics.h"

#include <cmath>

#include "graphicslib_paths.h"
#include "kx_heap.h"

namespace {

constexpr double kTwoPi = 6.283185307179586;
// Ellipse outlines: about 50 points per radian-unit of projected size, so
// roughly 314 per NDC unit, never fewer than 20 nor more than 1000.
constexpr double kEllipsePointsPerUnit = 50;
// Also keeps the count - 1 divisor in ellipse above zero.
constexpr int kEllipseMinPoints = 20;
constexpr int kEllipseMaxPoints = 1000;
// Half-width of a triangle marker's base relative to its height (sqrt(3)/4).
constexpr double kTriangleHalfBase = 0.433;

}  // namespace

// The qualified calls spell out that this class's own versions run, since a device subclass does
// not exist yet during base construction. A subclass must therefore pass the initial colour to its
// device itself.
LineGraphics::LineGraphics() : PolygonClipBox(0) {
  double lo[3] = {-1, -1, -1}, hi[3] = {1, 1, 1};
  LineGraphics::set_NDC_clipping_box(lo, hi);
  LineGraphics::device_colour(current_colour);
  work_path = new GraphicsPath();
  draw_path_set_cp_size(0.01);
}

LineGraphics::~LineGraphics() {
  if (poly_buffer) kx_free(poly_buffer, __FILE__, __LINE__);
  delete work_path;
}

// The device hooks draw nothing here; a device class overrides them.
void LineGraphics::device_move_to(double*) {}
void LineGraphics::device_draw_to(double*) {}
void LineGraphics::device_colour(double*) {}
void LineGraphics::device_line_width(double) {}
void LineGraphics::device_line_join(int) {}

// The two corners may come in any order, as they are sorted per axis first.
bool LineGraphics::set_NDC_clipping_box(double* a, double* b) {
  Vector3_VMin(ndc_clip_min, a, b);
  Vector3_VMax(ndc_clip_max, a, b);
  Vector3 d;
  Vector3_Subtract(d, ndc_clip_max, ndc_clip_min);
  // Refuses a box whose diagonal is almost zero or NaN before either clipper is given it.
  if (!(Vector3_Length(d) >= 1e-10)) return false;
  // Lines and polygons are cut by separate clippers, so both need the same box to end at the same
  // edges.
  set_clip_bounds(ndc_clip_min, ndc_clip_max);
  set_polygon_clip_bounds(ndc_clip_min, ndc_clip_max);
  return true;
}

// Saves both transform stacks and replaces them, so that x and y in -1..1 address NDC directly.
// Each call needs a matching end_NDC_2D_map, or the pushed matrices stay on the stacks.
bool LineGraphics::begin_NDC_2D_map() {
  projection();
  push();
  set_identity();
  orthographic(-1, 1, -1, 1, 0, 1);
  modelview();
  push();
  set_identity();
  text_scale = 0.0018;
  return true;
}

void LineGraphics::end_NDC_2D_map() {
  modelview();
  pop();
  projection();
  pop();
}

void LineGraphics::get_NDC_pos(double* out) { Vector3_Copy(out, device_position); }

// ---------------------------------------------------------------------------
// Pen

void LineGraphics::pen_point(double* p, bool draw) {
  // The point stays homogeneous here, because clipping has to come before the division by w; move
  // and draw below do that division on what survives.
  Vector4 v;
  model_to_proj4(p, v);
  LineClipBox::point(v, draw);
}

void LineGraphics::move_to(double* p, bool set_text_origin) {
  pen_point(p, false);
  // Records the requested point in model coordinates even when clipping hides it, unlike
  // device_position, which holds the last point sent to the device.
  Vector3_Copy(pen_position, p);
  if (set_text_origin) Vector3_Copy(text_origin, p);
}

void LineGraphics::draw_to(double* p) {
  pen_point(p, true);
  Vector3_Copy(pen_position, p);
}

void LineGraphics::move_to(double x, double y, double z, bool set_text_origin) {
  double p[3] = {x, y, z};
  move_to(p, set_text_origin);
}

void LineGraphics::draw_to(double x, double y, double z) {
  double p[3] = {x, y, z};
  draw_to(p);
}

// Receives a clipped homogeneous point, divides it by w and remembers the result, which
// get_NDC_pos and the marker code in draw_path read back.
void LineGraphics::move(double* p4) {
  Vector3 p;
  Vector4_To_Vector3(p, p4);
  device_move_to(p);
  Vector3_Copy(device_position, p);
}

void LineGraphics::draw(double* p4) {
  Vector3 p;
  Vector4_To_Vector3(p, p4);
  device_draw_to(p);
  Vector3_Copy(device_position, p);
}

// ---------------------------------------------------------------------------
// Attributes

void LineGraphics::colour_alpha(double* rgba) {
  // Components are clamped to 0..1 first, so draw_path can later restore exactly what the device
  // was given.
  Vector4_Clamp(current_colour, rgba, 0, 1);
  device_colour(current_colour);
}

void LineGraphics::colour(double* rgb) {
  double c[4] = {rgb[0], rgb[1], rgb[2], 1};
  colour_alpha(c);
}

void LineGraphics::colour(double r, double g, double b) {
  double c[4] = {r, g, b, 1};
  colour_alpha(c);
}

void LineGraphics::colour(double r, double g, double b, double a) {
  double c[4] = {r, g, b, a};
  colour_alpha(c);
}

bool LineGraphics::line_width(double w) {
  // Negative and NaN widths are refused; zero goes through to the device.
  if (!(w >= 0)) return false;
  device_line_width(w);
  return true;
}

bool LineGraphics::line_join_type(int j) {
  if (j < 1 || j > 3) return false;
  device_line_join(j);
  return true;
}

// ---------------------------------------------------------------------------
// Shapes

void LineGraphics::rectangle(double x, double y, double z, double w, double h, bool centred) {
  if (centred) {
    x -= w / 2;
    y -= h / 2;
  }
  // Makes the starting corner, after any centring, the origin for text that follows.
  move_to(x, y, z, true);
  draw_to(x + w, y, z);
  draw_to(x + w, y + h, z);
  draw_to(x, y + h, z);
  draw_to(x, y, z);
}

void LineGraphics::rectangle(double* p, double w, double h, bool centred) {
  rectangle(p[0], p[1], p[2], w, h, centred);
}

void LineGraphics::ellipse(double cx, double cy, double cz, double rx, double ry) {
  double c[3] = {cx, cy, cz};
  double lo[3], hi[3];
  // Measures the projected size using the larger radius, so the number of points follows how big
  // the shape appears rather than its model units.
  proj_box(c, std::fmax(rx, ry), lo, hi);
  double size = std::fmax(hi[0] - lo[0], hi[1] - lo[1]);
  // A projected size of 0.5 gives 0.5 * 6.283 * 50 = 157 points.
  double k = size * kTwoPi * kEllipsePointsPerUnit;
  int count;
  // The negated comparison also sends NaN to the minimum, before it could reach the cast to int.
  if (!(k >= kEllipseMinPoints))
    count = kEllipseMinPoints;
  else if (k > kEllipseMaxPoints)
    count = kEllipseMaxPoints;
  else
    count = (int)k;
  for (int i = 0; i < count; i++) {
    // Dividing by count - 1 puts the last point at a full turn, back on the first, which closes
    // the outline.
    double a = i * kTwoPi / (count - 1);
    double p[3] = {cx + rx * std::cos(a), cy + ry * std::sin(a), cz};
    if (i == 0)
      move_to(p, true);
    else
      draw_to(p);
  }
}

void LineGraphics::ellipse(double* c, double rx, double ry) { ellipse(c[0], c[1], c[2], rx, ry); }

// Grows the shared vertex buffer when needed and never shrinks it. Old contents are not carried
// over, and after a failed allocation the capacity is 0, so a later call tries again.
bool LineGraphics::allocate_poly(int n) {
  if (n < 1) return false;
  if (poly_buffer && poly_capacity >= n) return true;
  if (poly_buffer) kx_free(poly_buffer, __FILE__, __LINE__);
  poly_buffer = (Vector4*)kx_malloc(sizeof(Vector4) * (size_t)n, __FILE__, __LINE__);
  poly_capacity = poly_buffer ? n : 0;
  return poly_buffer != nullptr;
}

// Writes into poly_buffer without a size check, so allocate_poly must have succeeded for at least
// n points.
void LineGraphics::project_poly(double (*pts)[3], int n) {
  for (int i = 0; i < n; i++) model_to_proj4(pts[i], poly_buffer[i]);
}

void LineGraphics::project_poly_index(int* index, double (*pts)[3], int n) {
  for (int i = 0; i < n; i++) model_to_proj4(pts[index[i]], poly_buffer[i]);
}

void LineGraphics::unproject_and_draw_poly(double* poly4, int n) {
  if (n <= 0) return;
  // Clipped vertices carry naux extra values after their four coordinates. With naux 0 the stride
  // is 4 and vertex 3 starts at element 12.
  const int stride = 4 + PolygonClipBox::naux;
  Vector3 first;
  for (int i = 0; i < n; i++) {
    Vector3 p;
    Vector4_To_Vector3(p, poly4 + (size_t)stride * i);
    if (i == 0) {
      Vector3_Copy(first, p);
      device_move_to(p);
    } else {
      device_draw_to(p);
    }
    Vector3_Copy(device_position, p);
  }
  // The clipped polygon does not repeat its first vertex, so the closing edge is drawn here.
  device_draw_to(first);
  Vector3_Copy(device_position, first);
}

// Projects, clips and strokes a polygon, with index choosing the vertices when it is not null. A
// clip that succeeds but leaves no vertices draws nothing and still returns true. The pen ends on
// the last vertex given, in model coordinates, whatever was clipped.
bool LineGraphics::polygon_outline(int* index, double (*pts)[3], int n) {
  if (!allocate_poly(n)) return false;
  if (index)
    project_poly_index(index, pts, n);
  else
    project_poly(pts, n);
  if (!clip_polygon_direct(n, poly_buffer)) return false;
  int m = 0;
  double* poly = get_polygon(m);
  if (poly && m > 0) unproject_and_draw_poly(poly, m);
  Vector3_Copy(pen_position, pts[index ? index[n - 1] : n - 1]);
  return true;
}

bool LineGraphics::polygon_direct(double (*pts)[3], int n) {
  return polygon_outline(nullptr, pts, n);
}

bool LineGraphics::polygon_index(int* index, double (*pts)[3], int n) {
  return polygon_outline(index, pts, n);
}

// ---------------------------------------------------------------------------
// Paths

bool LineGraphics::draw_path_set_cp_size(double s) {
  if (!(s >= 0)) return false;
  cp_size = s;
  // The pick box reaches 2 * s each way and so is four times as wide as the square marker: with s
  // = 0.01 it spans -0.02..0.02 while the marker spans -0.005..0.005.
  Vector3_Set(pick_box_min, -2 * s, -2 * s, 0);
  Vector3_Set(pick_box_max, 2 * s, 2 * s, 0);
  return true;
}

void LineGraphics::draw_path_get_pick_box(double* lo, double* hi) {
  Vector3_Copy(lo, pick_box_min);
  Vector3_Copy(hi, pick_box_max);
}

void LineGraphics::draw_path_vertex_colour(double* rgb) {
  Vector4_Set(vertex_colour, rgb[0], rgb[1], rgb[2], 1);
  // Without this flag the markers are drawn in whatever colour the device has at that moment.
  use_vertex_colour = true;
}

void LineGraphics::draw_path_a_handle_colour(double* rgb) {
  Vector4_Set(a_handle_colour, rgb[0], rgb[1], rgb[2], 1);
  use_a_handle_colour = true;
}

void LineGraphics::draw_path_b_handle_colour(double* rgb) {
  Vector4_Set(b_handle_colour, rgb[0], rgb[1], rgb[2], 1);
  use_b_handle_colour = true;
}

void LineGraphics::draw_path_clear_colours() {
  use_vertex_colour = use_a_handle_colour = use_b_handle_colour = false;
}

// Takes NDC coordinates straight to the device, past transforms and clipping, so markers keep
// their size under any view. It does not update device_position.
void LineGraphics::device_square(const double* c, double s) {
  double h = s / 2;
  double p[5][3] = {{c[0] - h, c[1] - h, c[2]},
                    {c[0] + h, c[1] - h, c[2]},
                    {c[0] + h, c[1] + h, c[2]},
                    {c[0] - h, c[1] + h, c[2]},
                    {c[0] - h, c[1] - h, c[2]}};
  device_move_to(p[0]);
  for (int i = 1; i < 5; i++) device_draw_to(p[i]);
}

// Flattens the curve into work_path and strokes it as a polyline, then optionally marks the
// vertices of the original path, with handles for the selected ones.
bool LineGraphics::draw_path(GraphicsPath* path, bool show_vertices) {
  if (!path) return false;
  // A flattening that failed earlier leaves the work path building.
  work_path->end_path();
  if (!path->flatten_path(work_path, path)) return false;
  int n = 0;
  if (work_path->convert_flat_path_to_polygon(0, n)) {
    for (int i = 0; i < n; i++) {
      double* v = work_path->polygon_path_vertex(i, 0);
      if (!v) return false;
      if (i == 0)
        move_to(v, false);
      else
        draw_to(v);
    }
  }
  if (show_vertices) {
    const double s = cp_size;
    for (int i = 0; i < path->get_num_vertex(); i++) {
      Vector3 v;
      if (!path->get_vertex(i, v)) continue;
      // Set again for each vertex, because the handles of the one before may have changed the
      // device colour.
      if (use_vertex_colour) device_colour(vertex_colour);
      // Markers of points outside the clipping box are skipped: the move to
      // them passes nothing on, and the marker would land on the last
      // visible point instead.
      Vector4 v4;
      model_to_proj4(v, v4);
      bool visible = false;
      LineClipBox::point(v4, false, visible);
      Vector3_Copy(pen_position, v);
      if (!visible) continue;
      Vector3 c;
      // A copy is needed: projecting a handle below moves device_position, while c is still wanted
      // as the end of the handle's line.
      Vector3_Copy(c, device_position);
      device_square(c, s);
      Vector3 b, a;
      bool has_b = false, has_a = false;
      if (!path->get_selected(i) || !path->get_edit_handles(i, b, has_b, a, has_a)) continue;
      // The first round handles b and the second a; either may be absent.
      for (int k = 0; k < 2; k++) {
        bool is_b = k == 0;
        if (is_b ? !has_b : !has_a) continue;
        if (is_b && use_b_handle_colour) device_colour(b_handle_colour);
        if (!is_b && use_a_handle_colour) device_colour(a_handle_colour);
        double* hp = is_b ? b : a;
        Vector4 h4;
        model_to_proj4(hp, h4);
        bool hvis = false;
        LineClipBox::point(h4, false, hvis);
        Vector3_Copy(pen_position, hp);
        if (!hvis) continue;
        Vector3 h;
        Vector3_Copy(h, device_position);
        // A triangle of height s centred on the handle, apex up. With s = 0.01 the base runs from
        // -0.00433 to 0.00433 around it.
        double t[4][3] = {{h[0], h[1] + s / 2, h[2]},
                          {h[0] + kTriangleHalfBase * s, h[1] - s / 2, h[2]},
                          {h[0] - kTriangleHalfBase * s, h[1] - s / 2, h[2]},
                          {h[0], h[1] + s / 2, h[2]}};
        device_move_to(t[0]);
        for (int j = 1; j < 4; j++) device_draw_to(t[j]);
        // Joins handle and vertex without clipping. Both ends passed the visibility test, and a
        // straight line between two points in a box stays inside it.
        device_move_to(h);
        device_draw_to(c);
      }
    }
  }
  if (use_vertex_colour || use_a_handle_colour || use_b_handle_colour)
    device_colour(current_colour);
  return true;
}

// ---------------------------------------------------------------------------
// Text

void LineGraphics::HersheyFontMoveTo(double* p) {
  Vector3 q;
  Vector3_X_Scalar(q, p, text_scale);
  if (text_origin_on) Vector3_Add(q, text_origin);
  // Passing false keeps the text origin fixed; otherwise each pen-up inside a glyph would shift
  // the strokes after it.
  move_to(q, false);
}

void LineGraphics::HersheyFontDrawTo(double* p) {
  Vector3 q;
  Vector3_X_Scalar(q, p, text_scale);
  if (text_origin_on) Vector3_Add(q, text_origin);
  draw_to(q);
}

double LineGraphics::find_scaled_string_length(const char* s, int style) {
  // Gives the length in the same scaled units the glyph strokes use, so it can be used to place
  // text before drawing.
  return find_string_length(s, style) * text_scale;
}
