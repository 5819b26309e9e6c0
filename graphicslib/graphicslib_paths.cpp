// GraphicsPath: building, transforms, copying, flattening, conversion into
// vertex records, the pick-box test and the print-out.
#include "graphicslib_paths.h"

#include <cmath>
#include <cstring>

#include "graphicslib_geometry.h"
#include "graphicslib_polygon_clip.h"
#include "graphicslib_transform.h"
#include "kx_heap.h"
#include "kx_log.h"

namespace {

// Longest vertex record convert_flat_path_to_polygon makes: point, model
// point, texture coordinates, colour, normal.
constexpr int kMaxExtra = 13;
// Shortest direction that modify_for_continuity will divide by; a shorter one is left unscaled.
constexpr double kMinHandle = 1e-10;

}  // namespace

// The matrices have no initialiser in the class, so they are made identity here and a new path's
// points pass through them unchanged.
GraphicsPath::GraphicsPath() {
  Matrix4_Identity(forward_matrix);
  Matrix4_Identity(inverse_matrix);
}

// Frees the three arrays the path owns. The view transform is a borrowed pointer and is left
// alone.
GraphicsPath::~GraphicsPath() {
  if (elems) kx_free(elems, __FILE__, __LINE__);
  if (vertex_table) kx_free(vertex_table, __FILE__, __LINE__);
  if (poly_vertices) kx_free(poly_vertices, __FILE__, __LINE__);
}

// ---------------------------------------------------------------------------
// Growth

bool GraphicsPath::ensure_space_for_elems(int n) {
  // Capacity starts at 8 and doubles until elem_count + n elements fit: with 7 stored and n = 3 it
  // goes from 8 to 16. kx_realloc may move the array, so pointers and references into elems taken
  // before this call must not be used after it.
  if (n < 0) n = 0;
  int cap = elem_capacity;
  while (cap <= elem_count + n - 1) cap = cap ? cap * 2 : 8;
  if (cap == elem_capacity && elems) return true;
  void* p = kx_realloc(elems, sizeof(tagGPELEM) * (size_t)cap, __FILE__, __LINE__);
  if (!p) {
    // The path loses the array: it has to be rebuilt with begin_path.
    if (elems) kx_free(elems, __FILE__, __LINE__);
    elems = nullptr;
    elem_capacity = elem_count = 0;
    return false;
  }
  elems = (tagGPELEM*)p;
  elem_capacity = cap;
  return true;
}

bool GraphicsPath::ensure_space_for_vertab(int n) {
  // The growth rule is that of ensure_space_for_elems, but the two capacities grow independently
  // because a path holds more elements than vertices once it has curves or attributes.
  if (n < 0) n = 0;
  int cap = vertex_capacity;
  while (cap <= vertex_count + n - 1) cap = cap ? cap * 2 : 8;
  if (cap == vertex_capacity && vertex_table) return true;
  void* p = kx_realloc(vertex_table, sizeof(int) * (size_t)cap, __FILE__, __LINE__);
  if (!p) {
    if (vertex_table) kx_free(vertex_table, __FILE__, __LINE__);
    vertex_table = nullptr;
    vertex_capacity = vertex_count = 0;
    return false;
  }
  vertex_table = (int*)p;
  vertex_capacity = cap;
  return true;
}

bool GraphicsPath::append_elem(int type, const double* p, int nvalues, double w) {
  // MOVETO, LINETO and CURVETO get an entry in vertex_table; handles and attribute elements do
  // not.
  bool vertex = type >= GP_MOVETO && type <= GP_CURVETO;
  // Both arrays are grown before anything is written, so the new element is not stored without its
  // table entry. The values at p are read after the growth, so p must not point into this path's
  // own elems.
  if (!ensure_space_for_elems(1)) return false;
  if (vertex && !ensure_space_for_vertab(1)) return false;
  tagGPELEM& e = elems[elem_count];
  e.type = (uint8_t)type;
  e.flags = (type >= GP_MOVETO && type <= GP_CURVETO_B) ? (uint8_t)path_continuity : 0;
  // Components past nvalues take w: the point (2, 3, 5) is stored as 2, 3, 5, 1, while a colour
  // supplies all four itself.
  for (int i = 0; i < 4; i++) e.data[i] = i < nvalues ? p[i] : w;
  // elem_count is still the index of the new element here, so the entry has to be written before
  // the increment.
  if (vertex) vertex_table[vertex_count++] = elem_count;
  elem_count++;
  return true;
}

// ---------------------------------------------------------------------------
// Building

bool GraphicsPath::begin_path() {
  // A path still being built is refused, so end_path has to come first. The arrays, matrices,
  // tolerance and continuity survive; the counts go to zero and the old elements are overwritten
  // in place.
  if (building) return false;
  elem_count = 0;
  vertex_count = 0;
  closed = started = has_curves = false;
  building = true;
  return true;
}

bool GraphicsPath::start_path(double* p) {
  // The started flag admits one MOVETO per begin_path, so vertex 0 is the start of the whole path.
  if (!building || started) return false;
  if (!append_elem(GP_MOVETO, p, 3, 1)) return false;
  started = true;
  return true;
}

bool GraphicsPath::line_to(double* p) {
  if (!building || !started) return false;
  return append_elem(GP_LINETO, p, 3, 1);
}

bool GraphicsPath::curve_to(double* end, double* a, double* b) {
  // The end point comes first both in the arguments and in storage: CURVETO holds the end, then
  // come CURVETO_A and CURVETO_B. The curve itself runs from the previous vertex through the pull
  // of A and B to the end.
  if (!building || !started) return false;
  Vector3 handle;
  // The continuity step works on a copy, so the caller's handle is not changed.
  Vector3_Copy(handle, a);
  if (path_continuity == 1 || path_continuity == 2) {
    Vector3 v, q;
    if (preceeding_continuity_on_insert_curveto(v, q)) modify_for_continuity(handle, a, v, q);
  }
  // Room for the whole group first, so that a failure leaves no half group.
  if (!ensure_space_for_elems(3) || !ensure_space_for_vertab(1)) return false;
  // The space is already reserved, so these three calls cannot fail and their results need no
  // test.
  append_elem(GP_CURVETO, end, 3, 1);
  append_elem(GP_CURVETO_A, handle, 3, 1);
  append_elem(GP_CURVETO_B, b, 3, 1);
  has_curves = true;
  return true;
}

bool GraphicsPath::point_colour(double* rgba) {
  // Attributes need an open build but no start point, so a colour may precede the first vertex and
  // then applies to it.
  if (!building) return false;
  return append_elem(GP_COLOUR, rgba, 4, 1);
}

bool GraphicsPath::point_normal(double* n) {
  if (!building) return false;
  return append_elem(GP_NORMAL, n, 3, 1);
}

bool GraphicsPath::point_texture(double* uvw) {
  if (!building) return false;
  return append_elem(GP_UVW, uvw, 3, 1);
}

bool GraphicsPath::end_path() {
  // After this the building methods refuse to add anything until the next begin_path, which
  // empties the path.
  if (!building) return false;
  building = false;
  return true;
}

bool GraphicsPath::open_path() {
  if (building) return false;
  // Clears the flag alone; the closing segment that close_path appended stays in the path.
  closed = false;
  return true;
}

bool GraphicsPath::set_continuity(int c) {
  // With 0 handles stay as given, with 1 the direction is carried across a vertex, with 2 the
  // direction and the length. Elements already stored keep the value in their flags;
  // apply_continuity_to_path rewrites it for the vertices.
  if (c < 0 || c > 2) return false;
  path_continuity = c;
  return true;
}

bool GraphicsPath::preceeding_continuity_on_insert_curveto(double* v, double* q) {
  // The walk goes backwards so that attribute elements added after the last segment are passed
  // over.
  for (int i = elem_count - 1; i >= 0; i--) {
    int t = elems[i].type;
    // For a curve, v is its end point and q its B handle, so v - q is the direction in which the
    // curve arrives.
    if (t == GP_CURVETO_B) {
      for (int j = i - 1; j >= 0; j--) {
        if (elems[j].type == GP_CURVETO) {
          Vector3_Copy(v, elems[j].data);
          Vector3_Copy(q, elems[i].data);
          return true;
        }
      }
      return false;
    }
    if (t == GP_LINETO) {
      for (int j = i - 1; j >= 0; j--) {
        int k = elems[j].type;
        if (k == GP_MOVETO || k == GP_LINETO || k == GP_CURVETO_B) {
          Vector3_Copy(v, elems[i].data);
          Vector3_Copy(q, elems[j].data);
          return true;
        }
      }
      return false;
    }
    // A bare start point has no arriving segment, so curve_to keeps the handle it was given.
    if (t == GP_MOVETO) return false;
  }
  return false;
}

void GraphicsPath::modify_for_continuity(double* a_out, double* a, double* v, double* q) {
  Vector3 d;
  // The new handle continues the line from q through v. With v = (3,0,0), q = (1,0,0) and a =
  // (3,4,0), d is (2,0,0): continuity 2 gives (5,0,0), and continuity 1 stretches d to the length
  // 4 of a - v and gives (7,0,0).
  Vector3_Subtract(d, v, q);
  if (path_continuity == 1) {
    double len = Vector3_Length(d);
    // When q practically coincides with v there is no direction to scale, and dividing by the
    // length would blow up; the handle then lands next to v.
    if (len > kMinHandle) {
      Vector3 av;
      Vector3_Subtract(av, a, v);
      Vector3_X_Scalar(d, Vector3_Length(av) / len);
    }
  }
  Vector3_Add(a_out, v, d);
}

bool GraphicsPath::get_start_segment_info(double* p, double* q, int& kind) {
  if (vertex_count < 1 || elems[vertex_table[0]].type != GP_MOVETO) return false;
  int first = vertex_table[0];
  // p receives the start point and q the point the first segment heads for, which is the end of a
  // line or the A handle of a curve. Thus q - p is the leaving direction for close_path.
  Vector3_Copy(p, elems[first].data);
  for (int i = first + 1; i < elem_count; i++) {
    int t = elems[i].type;
    // CURVETO is passed over because its data is the far end of the curve; the A handle wanted
    // here follows it.
    if (t == GP_NOOP || t == GP_CURVETO || t >= GP_COLOUR) continue;
    if (t == GP_LINETO) {
      Vector3_Copy(q, elems[i].data);
      kind = GP_LINETO;
      return true;
    }
    if (t == GP_CURVETO_A) {
      Vector3_Copy(q, elems[i].data);
      kind = GP_CURVETO;
      return true;
    }
    return false;
  }
  return false;
}

bool GraphicsPath::get_end_segment_info(double* p, double* q, int& kind) {
  if (vertex_count < 1) return false;
  int e = vertex_table[vertex_count - 1];
  int t = elems[e].type;
  // Mirror image of the start query: p is the last vertex, and q the vertex before it for a line
  // or the curve's own B handle, so p - q is the arriving direction.
  if (t == GP_LINETO) {
    if (vertex_count < 2) return false;
    Vector3_Copy(p, elems[e].data);
    Vector3_Copy(q, elems[vertex_table[vertex_count - 2]].data);
    kind = GP_LINETO;
    return true;
  }
  if (t == GP_CURVETO) {
    for (int i = e + 1; i < elem_count; i++) {
      int k = elems[i].type;
      // Reaching another vertex means the curve's group has ended without a B handle.
      if (k >= GP_MOVETO && k <= GP_CURVETO) break;
      if (k == GP_CURVETO_B) {
        Vector3_Copy(p, elems[e].data);
        Vector3_Copy(q, elems[i].data);
        kind = GP_CURVETO;
        return true;
      }
    }
  }
  return false;
}

bool GraphicsPath::close_path() {
  // Closing is a building step, so it comes before end_path, which is still needed afterwards.
  if (!building) return false;
  if (vertex_count < 1 || elems[vertex_table[0]].type != GP_MOVETO) {
    closed = true;
    return false;
  }
  Vector3 ps, qs, pe, qe;
  int kind_s = 0, kind_e = 0;
  // The start point is copied out because line_to and curve_to may reallocate elems before they
  // read their arguments.
  Vector3_Copy(ps, elems[vertex_table[0]].data);
  bool have_s = get_start_segment_info(ps, qs, kind_s);
  bool have_e = get_end_segment_info(pe, qe, kind_e);
  bool result;
  // Without a direction at either end there is nothing to be smooth with,
  // and the path closes with a straight segment.
  if (path_continuity == 0 || !have_s || !have_e ||
      (kind_s == GP_LINETO && kind_e == GP_LINETO)) {
    // The closing segment ends in a real vertex at the start position, so a closed path has one
    // more vertex than the caller drew.
    result = line_to(ps);
  } else {
    Vector3 a, b;
    // Both vectors point out of the drawn path: a goes on past the end, b goes backwards from the
    // start. Handles placed along them make the closing curve leave and arrive without a corner.
    Vector3_Subtract(a, pe, qe);
    Vector3_Subtract(b, ps, qs);
    // The floor of half the tolerance keeps the divisions below from being by zero when a handle
    // lies on its vertex. Both vectors are then cut to the shorter length: lengths 4 and 1 give
    // factors 0.25 and 1.
    double la = std::fmax(Vector3_Length(a), 0.5 * flatten_tolerance);
    double lb = std::fmax(Vector3_Length(b), 0.5 * flatten_tolerance);
    double m = std::fmin(la, lb);
    Vector3_X_Scalar(a, m / la);
    Vector3_X_Scalar(b, m / lb);
    Vector3 ha, hb;
    Vector3_Add(ha, pe, a);
    Vector3_Add(hb, ps, b);
    // curve_to runs its own continuity step on ha. After a curve with continuity 2 this puts back
    // the full length of pe - qe, so the shortening lasts for hb but not for ha.
    result = curve_to(ps, ha, hb);
  }
  closed = true;
  return result;
}

// ---------------------------------------------------------------------------
// Settings and transforms

bool GraphicsPath::set_flatten_path_tolerance(double t) {
  // Written as a negated comparison so that a NaN is refused as well.
  if (!(t >= 1e-10)) return false;
  flatten_tolerance = t;
  return true;
}

bool GraphicsPath::set_flatten_path_recurse_depth(int d) {
  // Each level can double the number of pieces, so a depth d allows up to 2^d lines per curve.
  if (d < 2) return false;
  flatten_depth = d;
  return true;
}

bool GraphicsPath::set_transformation_matrices(double* forward, double* inverse) {
  // The inverse is stored as given, with no check that it undoes the forward matrix;
  // edit_drag_operation depends on the two matching.
  Matrix4_Copy(forward_matrix, forward);
  Matrix4_Copy(inverse_matrix, inverse);
  return true;
}

void GraphicsPath::forward_transform(double* p4, double* out4) {
  // The caller's fourth component is overwritten with 1, so p4 must be a writable array of four
  // values and not a stored colour or the like.
  p4[3] = 1;
  Matrix4_X_Vector4(out4, forward_matrix, p4);
}

void GraphicsPath::forward_transform_in_place(double* p) {
  Vector4 in, out;
  Vector3_To_Vector4(in, p);
  Matrix4_X_Vector4(out, forward_matrix, in);
  Vector4_To_Vector3(p, out);
}

void GraphicsPath::inverse_transform(double* p, double* out) {
  Vector4 in, o;
  Vector3_To_Vector4(in, p);
  Matrix4_X_Vector4(o, inverse_matrix, in);
  Vector4_To_Vector3(out, o);
}

void GraphicsPath::transform_to_NDC(double* p) {
  // Without a view transform the point is left as it is, so callers then compare path coordinates
  // directly with their boxes.
  if (!view_transform) return;
  Vector3 out;
  // The result goes through a local so that model_to_proj does not read and write the same array.
  view_transform->model_to_proj(p, out);
  Vector3_Copy(p, out);
}

void GraphicsPath::transform_to_NDC(double* p, double* out) {
  if (!view_transform) {
    Vector3_Copy(out, p);
    return;
  }
  view_transform->model_to_proj(p, out);
}

bool GraphicsPath::get_vertex(int i, double* out) {
  if (i < 0 || i >= vertex_count) return false;
  // The result has passed the forward matrix but not the view transform.
  Vector3_Copy(out, elems[vertex_table[i]].data);
  forward_transform_in_place(out);
  return true;
}

bool GraphicsPath::get_handles(int i, double* a, double* b) {
  if (i < 0 || i >= vertex_count) return false;
  int e = vertex_table[i];
  // Both handles come from the group of the curve that ends at vertex i, so a belongs to the far
  // end of that segment. get_edit_handles instead returns the two handles lying around the vertex.
  if (elems[e].type != GP_CURVETO || e + 2 >= elem_count) return false;
  Vector3_Copy(a, elems[e + 1].data);
  Vector3_Copy(b, elems[e + 2].data);
  forward_transform_in_place(a);
  forward_transform_in_place(b);
  return true;
}

// ---------------------------------------------------------------------------
// Copying and flattening

bool GraphicsPath::copy_path(GraphicsPath* dst, GraphicsPath* src) {
  if (!dst || !src) return false;
  // Copying a path onto itself just ends its building state, as a real copy does for dst.
  if (dst == src) {
    dst->building = false;
    return true;
  }
  // The growth methods count from dst's present size, so the difference is what must be asked for:
  // 5 elements in dst and 12 in src request 7 more.
  if (src->elem_count > dst->elem_count &&
      !dst->ensure_space_for_elems(src->elem_count - dst->elem_count))
    return false;
  if (src->vertex_count > dst->vertex_count &&
      !dst->ensure_space_for_vertab(src->vertex_count - dst->vertex_count))
    return false;
  // An empty source may have no array at all, so memcpy is skipped for it.
  if (src->elem_count > 0) memcpy(dst->elems, src->elems, sizeof(tagGPELEM) * src->elem_count);
  if (src->vertex_count > 0)
    memcpy(dst->vertex_table, src->vertex_table, sizeof(int) * src->vertex_count);
  // The vertex records and the last pick point are not carried over; dst keeps its own, and a copy
  // has to be converted anew to get records of its points.
  dst->closed = src->closed;
  dst->started = src->started;
  dst->has_curves = src->has_curves;
  dst->path_continuity = src->path_continuity;
  dst->elem_count = src->elem_count;
  dst->vertex_count = src->vertex_count;
  Vector3_Copy(dst->prev_uvw, src->prev_uvw);
  Vector3_Copy(dst->prev_normal, src->prev_normal);
  Vector4_Copy(dst->prev_colour, src->prev_colour);
  Vector3_Copy(dst->cur_uvw, src->cur_uvw);
  Vector3_Copy(dst->cur_normal, src->cur_normal);
  Vector4_Copy(dst->cur_colour, src->cur_colour);
  dst->flatten_tolerance = src->flatten_tolerance;
  dst->flatten_depth = src->flatten_depth;
  dst->path_tag = src->path_tag;
  Matrix4_Copy(dst->forward_matrix, src->forward_matrix);
  Matrix4_Copy(dst->inverse_matrix, src->inverse_matrix);
  // Both paths now share one view transform object, which has to outlive them.
  dst->view_transform = src->view_transform;
  dst->building = false;
  return true;
}

GraphicsPath* GraphicsPath::copy_path(GraphicsPath* src) {
  if (!src) return nullptr;
  GraphicsPath* p = new GraphicsPath();
  if (!copy_path(p, src)) {
    delete p;
    return nullptr;
  }
  return p;
}

bool GraphicsPath::copy_path() {
  // This path serves as both source and destination, so ending the build is all that is left to
  // do.
  building = false;
  return true;
}

int GraphicsPath::flatten_path_find_start_point(int i) {
  // The point where a curve begins is stored in whichever vertex element comes before it; handles
  // and attributes in between are skipped.
  for (int j = i - 1; j >= 0; j--)
    if (elems[j].type >= GP_MOVETO && elems[j].type <= GP_CURVETO) return j;
  return -1;
}

bool GraphicsPath::split_bezier_segment(GraphicsPath* dst, double* p0, double* c1, double* c2,
                                        double* p3, int depth) {
  // A piece is flat enough when both handles lie within the tolerance of the chord. The limits are
  // those of the path doing the flattening, not of dst. The negation also makes a NaN distance
  // split on, until the depth limit stops it.
  if (depth < flatten_depth && !(Geom_Distance_To_Line(c1, p0, p3) < flatten_tolerance &&
                                 Geom_Distance_To_Line(c2, p0, p3) < flatten_tolerance)) {
    Vector3 m01, m012, m, m123, m23;
    // Halves the cubic at its middle. On one axis, 0, 0, 8, 8 gives m01 = 0, m012 = 2, m = 4, m123
    // = 6 and m23 = 8, so the halves are 0, 0, 2, 4 and 4, 6, 8, 8.
    for (int k = 0; k < 3; k++) {
      m01[k] = (p0[k] + c1[k]) / 2;
      m012[k] = (p0[k] + 2 * c1[k] + c2[k]) / 4;
      m[k] = (p0[k] + 3 * c1[k] + 3 * c2[k] + p3[k]) / 8;
      m123[k] = (c1[k] + 2 * c2[k] + p3[k]) / 4;
      m23[k] = (c2[k] + p3[k]) / 2;
    }
    // The first half must be finished before the second, because each leaf appends its line to dst
    // in drawing order.
    return split_bezier_segment(dst, p0, m01, m012, m, depth + 1) &&
           split_bezier_segment(dst, m, m123, m23, p3, depth + 1);
  }
  // Just the end of the piece is emitted; its beginning is already the last point of dst.
  return dst->line_to(p3);
}

bool GraphicsPath::flatten_path(GraphicsPath* dst, GraphicsPath* src) {
  if (!dst || !src) return false;
  // With one path as source and destination, begin_path would wipe the elements about to be read,
  // so the in-place variant with its temporary takes over.
  if (dst == src) return dst == this ? flatten_path() : src->flatten_path();
  if (!dst->begin_path()) return false;
  // A path without curves is copied whole: its points stay untransformed and its matrices travel
  // with them. The walk below instead writes transformed points and leaves dst's matrices alone.
  if (!src->has_curves) return copy_path(dst, src);
  for (int i = 0; i < src->elem_count; i++) {
    const tagGPELEM& e = src->elems[i];
    Vector3 p;
    switch (e.type) {
      case GP_MOVETO:
      case GP_LINETO: {
        // The forward matrix is that of the path flattening, not the walked one.
        Vector4 p4, o4;
        Vector3_To_Vector4(p4, e.data);
        forward_transform(p4, o4);
        Vector4_To_Vector3(p, o4);
        if (!(e.type == GP_MOVETO ? dst->start_path(p) : dst->line_to(p))) return false;
        break;
      }
      case GP_CURVETO: {
        int s = src->flatten_path_find_start_point(i);
        // The end, A and B of a curve must stand side by side; a curve with no vertex before it or
        // an incomplete group makes the flattening fail.
        if (s < 0 || i + 2 >= src->elem_count || src->elems[i + 1].type != GP_CURVETO_A ||
            src->elems[i + 2].type != GP_CURVETO_B)
          return false;
        Vector3 pts[4];
        // Puts the stored order end, A, B into the order start, A, B, end that the splitting
        // expects.
        int idx[4] = {s, i + 1, i + 2, i};
        for (int k = 0; k < 4; k++) {
          Vector4 p4, o4;
          Vector3_To_Vector4(p4, src->elems[idx[k]].data);
          forward_transform(p4, o4);
          Vector4_To_Vector3(pts[k], o4);
        }
        if (!split_bezier_segment(dst, pts[0], pts[1], pts[2], pts[3], 0)) return false;
        // Together with the loop's own step this passes both handles, so a handle met by the
        // switch belongs to no curve and is an error.
        i += 2;
        break;
      }
      case GP_CURVETO_A:
      case GP_CURVETO_B:
        return false;
      case GP_COLOUR:
        Vector4_Copy(prev_colour, cur_colour);
        Vector4_Copy(cur_colour, e.data);
        break;
      case GP_NORMAL:
        Vector3_Copy(prev_normal, cur_normal);
        Vector3_Copy(cur_normal, e.data);
        break;
      case GP_UVW:
        Vector3_Copy(prev_uvw, cur_uvw);
        Vector3_Copy(cur_uvw, e.data);
        break;
      default:
        break;
    }
  }
  dst->end_path();
  dst->has_curves = false;
  dst->view_transform = src->view_transform;
  dst->closed = src->closed;
  return true;
}

GraphicsPath* GraphicsPath::flatten_path(GraphicsPath* src) {
  if (!src) return nullptr;
  GraphicsPath* p = new GraphicsPath();
  if (!flatten_path(p, src)) {
    delete p;
    return nullptr;
  }
  return p;
}

bool GraphicsPath::flatten_path() {
  // While the temporary is filled its continuity is 0, so vertices made from a path with curves
  // lose their recorded continuity and selection.
  GraphicsPath tmp;
  if (!flatten_path(&tmp, this)) return false;
  // The points come back already through the forward matrix, so the copy's
  // identity matrices stand; the owner's tag and the flattening settings
  // stay this path's.
  tmp.path_tag = path_tag;
  tmp.flatten_tolerance = flatten_tolerance;
  tmp.flatten_depth = flatten_depth;
  tmp.path_continuity = path_continuity;
  return copy_path(this, &tmp);
}

// ---------------------------------------------------------------------------
// Vertex records

double* GraphicsPath::polypath_space_add_vertex(int extra) {
  // poly_count counts records but poly_capacity counts doubles. With extra = 6 a record is 10
  // doubles: the first call makes room for 30, and the fourth record doubles that to 60.
  size_t stride = (size_t)extra + 4;
  size_t need = stride * ((size_t)poly_count + 1);
  if ((size_t)poly_capacity < need) {
    size_t cap = (size_t)poly_capacity;
    while (cap < need) cap = cap ? cap * 2 : need * 3;
    void* p = kx_realloc(poly_vertices, sizeof(double) * cap, __FILE__, __LINE__);
    if (!p) {
      if (poly_vertices) kx_free(poly_vertices, __FILE__, __LINE__);
      poly_vertices = nullptr;
      poly_capacity = poly_count = 0;
      return nullptr;
    }
    poly_vertices = (double*)p;
    poly_capacity = (int)cap;
  }
  // The position follows from the stride, so one run of records must use the same extra
  // throughout. The pointer is good until the next call, which may move the buffer.
  double* rec = poly_vertices + stride * poly_count;
  poly_count++;
  return rec;
}

double* GraphicsPath::convert_flat_path_to_polygon(int extra, int& n) {
  // Curves have to be flattened first. On this early return n is not set, so the caller must test
  // the pointer before using it.
  if (has_curves || extra < 0 || extra > kMaxExtra) return nullptr;
  n = 0;
  // The buffer of the previous conversion is reused, so its records are overwritten and old
  // pointers into it become invalid.
  poly_count = 0;
  // Records made before the path's first attribute element carry the
  // attribute defaults of a new path.
  Vector3 uvw = {0, 0, 0}, normal = {0, 0, 1};
  Vector4 col = {1, 1, 1, 1};
  for (int i = 0; i < elem_count; i++) {
    const tagGPELEM& e = elems[i];
    switch (e.type) {
      case GP_CURVETO:
      case GP_CURVETO_A:
      case GP_CURVETO_B:
        return nullptr;
      // An attribute holds for the vertices after it until the next element of the same kind.
      case GP_COLOUR: Vector4_Copy(col, e.data); break;
      case GP_NORMAL: Vector3_Copy(normal, e.data); break;
      case GP_UVW: Vector3_Copy(uvw, e.data); break;
      case GP_MOVETO:
      case GP_LINETO: {
        double* r = polypath_space_add_vertex(extra);
        if (!r) return nullptr;
        // The stored point is written as it is; the forward matrix is not applied here.
        Vector3_To_Vector4(r, e.data);
        // A part is written when extra covers it completely. With extra = 10 a record has 14
        // doubles: the point in 0-3, the model point in 4-6, texture in 7-9 and colour in 10-13.
        // With extra = 4 the eighth double stays unset.
        if (extra > 2) Vector3_Copy(r + 4, e.data);
        if (extra > 5) Vector3_Copy(r + 7, uvw);
        if (extra > 9) Vector4_Copy(r + 10, col);
        if (extra > 12) Vector3_Copy(r + 14, normal);
        break;
      }
      default:
        break;
    }
  }
  // The path keeps ownership of the records. For a path without vertices n is 0 and the pointer
  // may be null.
  n = poly_count;
  return poly_vertices;
}

double* GraphicsPath::polygon_path_vertex(int i, int extra) {
  // extra must be the value given to the conversion, since it sets the stride; another value would
  // point into the middle of records.
  if (!poly_vertices || i < 0 || i >= poly_count || extra < 0) return nullptr;
  return poly_vertices + ((size_t)extra + 4) * i;
}

bool GraphicsPath::flat_path_pierces_box(double* lo, double* hi, LineClipBox* clipper) {
  if (!clipper) return false;
  // The z values of lo and hi are ignored; the box is a thin slab around z = 0.
  double a[3] = {lo[0], lo[1], -0.01};
  double b[3] = {hi[0], hi[1], 0.01};
  clipper->set_clip_bounds(a, b);
  for (int i = 0; i < vertex_count; i++) {
    const tagGPELEM& e = elems[vertex_table[i]];
    // Curve vertices are passed over, so a path has to be flattened for its curves to be hit.
    if (e.type != GP_MOVETO && e.type != GP_LINETO) continue;
    Vector3 p;
    // Just the view transform is applied, not the forward matrix, which flattening a curved path
    // has already worked into the points.
    transform_to_NDC((double*)e.data, p);
    Vector4 p4;
    Vector3_To_Vector4(p4, p);
    bool visible = false;
    clipper->point(p4, e.type == GP_LINETO, visible);
    if (visible) return true;
  }
  return false;
}

void GraphicsPath::path_console_print(const char* label) {
  static const char* const kNames[9] = {"NOOP",       "MOVETO", "LINETO", "CURVETO", "CURVETO_A",
                                        "CURVETO_B",  "COLOUR", "NORMAL", "UVW"};
  Console::printf("==>PATH %s<==\n", label ? label : "");
  for (int i = 0; i < elem_count; i++) {
    int t = elems[i].type;
    // The name table ends at GP_UVW, so a larger type must not be used as an index.
    if (t > GP_UVW) continue;
    if (t == GP_NOOP) {
      Console::printf("%5d: NOOP\n", i);
      continue;
    }
    char text[32];
    // The longest text is a ten-digit index, two separators, nine letters and the terminator, 22
    // characters in all, so 32 are enough.
    snprintf(text, sizeof text, "%5d: %s", i, kNames[t]);
    if (t == GP_COLOUR)
      Vector4_Console_Print(elems[i].data, text);
    else
      Vector3_Console_Print(elems[i].data, text);
  }
}
