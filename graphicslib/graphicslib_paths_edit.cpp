// GraphicsPath editing: selection of vertices and handles by pointer boxes
// in NDC, moving them with the recorded continuity kept, and inserting,
// deleting and converting vertices.
#include <cmath>
#include <cstring>

#include "graphicslib_paths.h"
#include "graphicslib_transform.h"

namespace {

// A moved handle closer than this to its vertex gives no usable direction for turning the opposite
// one.
constexpr double kMinHandle = 1e-10;

// Handles count as part of a curve's group and not as vertices, so CURVETO_A and CURVETO_B are
// left out.
bool is_vertex(int t) { return t >= GP_MOVETO && t <= GP_CURVETO; }

}  // namespace

// ---------------------------------------------------------------------------
// Selection

void GraphicsPath::clear_selection(bool handles_only) {
  // The continuity bits are never in the mask, so they outlive a change of selection. With
  // handles_only the vertex itself also stays selected.
  uint8_t mask = GP_FLAG_A_SELECTED | GP_FLAG_B_SELECTED;
  if (!handles_only) mask |= GP_FLAG_SELECTED;
  for (int i = 0; i < elem_count; i++) elems[i].flags &= (uint8_t)~mask;
}

bool GraphicsPath::select_vertex(int i) {
  if (i < 0 || i >= vertex_count) return false;
  // The previous selection goes first, so exactly one vertex ends up selected. A bad index returns
  // earlier and changes nothing.
  clear_selection(false);
  elems[vertex_table[i]].flags |= GP_FLAG_SELECTED;
  return true;
}

bool GraphicsPath::get_selected(int i) {
  if (i < 0 || i >= vertex_count) return false;
  return (elems[vertex_table[i]].flags & GP_FLAG_SELECTED) != 0;
}

int GraphicsPath::any_selected() {
  // When select_in_box has marked several vertices, the one earliest in the path is reported.
  for (int i = 0; i < vertex_count; i++)
    if (elems[vertex_table[i]].flags & GP_FLAG_SELECTED) return i;
  return -1;
}

namespace {

// A vertex's point as the editing boxes see it: through the path's own
// matrix, then the view transform.
void vertex_ndc(GraphicsPath* path, int i, double* out) {
  // forward_transform writes into its input, so it gets a copy and not the stored element.
  Vector4 p4, o4;
  Vector3_To_Vector4(p4, path->elems[path->vertex_table[i]].data);
  path->forward_transform(p4, o4);
  Vector3 p;
  Vector3_Extract_From_Vector4(p, o4);
  path->transform_to_NDC(p, out);
}

}  // namespace

int GraphicsPath::select_in_box(double* lo, double* hi) {
  int n = 0;
  for (int i = 0; i < vertex_count; i++) {
    Vector3 p;
    vertex_ndc(this, i, p);
    if (Vector3_In_Box(p, lo, hi)) {
      // Adds to the present selection without clearing it; the returned count includes vertices
      // that were already selected.
      elems[vertex_table[i]].flags |= GP_FLAG_SELECTED;
      n++;
    }
  }
  return n;
}

int GraphicsPath::query_select_in_box(double* lo, double* hi) {
  for (int i = 0; i < vertex_count; i++) {
    Vector3 p;
    vertex_ndc(this, i, p);
    // The first hit in path order wins. On a closed path the start and the closing vertex share a
    // position, so a box there gives 0.
    if (Vector3_In_Box(p, lo, hi)) return i;
  }
  return -1;
}

bool GraphicsPath::select_handle_on_vertex(int i, bool a, bool b, bool apply) {
  // A handle can be picked on a selected vertex alone, and at most one of the two stays marked: A
  // wins when both are asked for, and with neither the handle flags are just cleared.
  if (!get_selected(i)) return false;
  clear_selection(true);
  if (a)
    elems[vertex_table[i]].flags |= GP_FLAG_A_SELECTED;
  else if (b)
    elems[vertex_table[i]].flags |= GP_FLAG_B_SELECTED;
  // Records the path's present continuity on the vertex; no handle moves until the next drag.
  if (apply) modify_vertex_continuity(i, path_continuity);
  return true;
}

int GraphicsPath::query_select_handle_in_box(double* lo, double* hi, bool& a_hit, bool& b_hit) {
  a_hit = b_hit = false;
  for (int i = 0; i < vertex_count; i++) {
    if (!get_selected(i)) continue;
    Vector3 a, b;
    bool has_a = false, has_b = false;
    if (!get_edit_handles(i, b, has_b, a, has_a)) continue;
    int result = -1;
    if (has_a) {
      // get_edit_handles has already applied the forward matrix, so just the view transform is
      // left.
      transform_to_NDC(a);
      if (Vector3_In_Box(a, lo, hi)) {
        a_hit = true;
        result = i;
      }
    }
    if (has_b) {
      transform_to_NDC(b);
      if (Vector3_In_Box(b, lo, hi)) {
        b_hit = true;
        result = i;
      }
    }
    // The search stops at the first selected vertex that has a handle, hit or not. Both hit flags
    // may be set when the handles lie close together.
    return result;
  }
  return -1;
}

int GraphicsPath::select_handle_in_box(double* lo, double* hi) {
  bool a_hit = false, b_hit = false;
  int i = query_select_handle_in_box(lo, hi, a_hit, b_hit);
  if (i >= 0) {
    // Both handles are marked if both were hit; the moving code then takes A, which it tests
    // first.
    if (a_hit) elems[vertex_table[i]].flags |= GP_FLAG_A_SELECTED;
    if (b_hit) elems[vertex_table[i]].flags |= GP_FLAG_B_SELECTED;
  }
  return i;
}

void GraphicsPath::modify_vertex_continuity(int i, int c) {
  if (i < 0 || i >= vertex_count || c < 0 || c > 2) return;
  tagGPELEM& e = elems[vertex_table[i]];
  // Replaces the two continuity bits and keeps the selection bits. The points themselves are not
  // touched.
  e.flags = (uint8_t)((e.flags & ~GP_FLAG_CONTINUITY) | c);
}

void GraphicsPath::apply_continuity_to_path() {
  for (int i = 0; i < vertex_count; i++) modify_vertex_continuity(i, path_continuity);
}

bool GraphicsPath::get_edit_handles(int i, double* b, bool& has_b, double* a, bool& has_a) {
  has_b = has_a = false;
  if (i < 0 || i >= vertex_count) return false;
  int e = vertex_table[i];
  // B comes from the vertex's own curve, the one arriving at it.
  if (elems[e].type == GP_CURVETO && e + 2 < elem_count) {
    Vector3_Copy(b, elems[e + 2].data);
    forward_transform_in_place(b);
    has_b = true;
  }
  // A is stored with the curve that leaves the vertex, in the next vertex's group. There is no
  // wrap from the last vertex to the first, so a closed path's seam is treated as two separate
  // ends.
  if (i + 1 < vertex_count) {
    int n = vertex_table[i + 1];
    if (elems[n].type == GP_CURVETO && n + 1 < elem_count) {
      Vector3_Copy(a, elems[n + 1].data);
      forward_transform_in_place(a);
      has_a = true;
    }
  }
  return has_a || has_b;
}

// ---------------------------------------------------------------------------
// Moving

void GraphicsPath::translate_selected_vertex(int i, double* d) {
  if (!get_selected(i)) return;
  int e = vertex_table[i];
  // The offset is in stored coordinates, before the forward matrix. The handles on both sides get
  // the same offset, so their directions and lengths relative to the vertex do not change.
  Vector3_Add(elems[e].data, d);
  int group_end = e;
  if (elems[e].type == GP_CURVETO && e + 2 < elem_count) {
    Vector3_Add(elems[e + 2].data, d);
    group_end = e + 2;
  }
  // The A handle is looked for after the vertex's whole group: a curved
  // vertex's own CURVETO_A belongs to the vertex before it.
  int a = next_curveto_a(group_end);
  if (a >= 0) Vector3_Add(elems[a].data, d);
}

void GraphicsPath::translate_selection(double* d) {
  // No handle moves twice: a vertex carries the B of its own curve and the A of the next one.
  for (int i = 0; i < vertex_count; i++) translate_selected_vertex(i, d);
}

void GraphicsPath::position_vertex(int i, double* p) {
  if (i < 0 || i >= vertex_count) return;
  // translate_selected_vertex ignores unselected vertices, so the vertex is selected first, which
  // drops any other selection. Moving by the difference, instead of writing the point, takes the
  // handles along.
  select_vertex(i);
  Vector3 d;
  Vector3_Subtract(d, p, elems[vertex_table[i]].data);
  translate_selected_vertex(i, d);
}

void GraphicsPath::translate_or_position_selected_handle(int i, double* p, bool position) {
  if (i < 0 || i >= vertex_count) return;
  int e = vertex_table[i];
  double* v = elems[e].data;
  // The vertex's own recorded value counts here, not the path's current setting.
  int c = elems[e].flags & GP_FLAG_CONTINUITY;
  bool own_curve = elems[e].type == GP_CURVETO && e + 2 < elem_count;
  int next = i + 1 < vertex_count ? vertex_table[i + 1] : -1;
  bool next_curve = next >= 0 && elems[next].type == GP_CURVETO && next + 1 < elem_count;
  double* moved;
  double* other;
  bool other_exists;
  if (elems[e].flags & GP_FLAG_A_SELECTED) {
    // The last vertex, or one followed by a line, has no A handle to move.
    if (!next_curve) return;
    moved = elems[next + 1].data;
    other = own_curve ? elems[e + 2].data : nullptr;
    other_exists = own_curve;
  } else if (elems[e].flags & GP_FLAG_B_SELECTED) {
    if (!own_curve) return;
    moved = elems[e + 2].data;
    other = next_curve ? elems[next + 1].data : nullptr;
    other_exists = next_curve;
  } else {
    return;
  }
  if (position)
    Vector3_Copy(moved, p);
  else
    Vector3_Add(moved, p);
  // The opposite handle is left alone if the vertex has none or allows a corner.
  if (!other_exists || c == 0) return;
  Vector3 dv;
  // The opposite handle is turned to the far side of the vertex. With the vertex at 0, the moved
  // handle at (0,2,0) and the other one 5 away, continuity 1 puts the other at (0,-5,0) and
  // continuity 2 at (0,-2,0).
  Vector3_Subtract(dv, moved, v);
  if (c == 1) {
    double len = Vector3_Length(dv);
    if (len > kMinHandle) {
      Vector3 ov;
      Vector3_Subtract(ov, other, v);
      Vector3_X_Scalar(dv, Vector3_Length(ov) / len);
    }
  }
  Vector3_Subtract(other, v, dv);
}

void GraphicsPath::translate_selected_handle(int i, double* d) {
  translate_or_position_selected_handle(i, d, false);
}

void GraphicsPath::position_handle(int i, double* p, bool a) {
  if (i < 0 || i >= vertex_count) return;
  select_vertex(i);
  // Works because the vertex was just selected. The false keeps the vertex's recorded continuity,
  // which the move below then applies.
  select_handle_on_vertex(i, a, !a, false);
  translate_or_position_selected_handle(i, p, true);
}

bool GraphicsPath::translate_selected_vertex_or_handle(int i, double* d) {
  if (!get_selected(i)) return false;
  // A marked handle takes precedence, so dragging it leaves the vertex in place.
  if (elems[vertex_table[i]].flags & (GP_FLAG_A_SELECTED | GP_FLAG_B_SELECTED))
    translate_or_position_selected_handle(i, d, false);
  else
    translate_selected_vertex(i, d);
  return true;
}

// ---------------------------------------------------------------------------
// Structure

int GraphicsPath::next_curveto_a(int e) {
  // e should be the last element of a vertex's group. Starting from a CURVETO would find that
  // curve's own A handle instead of the next curve's.
  if (e < 0 || e > elem_count) return -1;
  for (int i = e + 1; i < elem_count; i++) {
    int t = elems[i].type;
    if (t == GP_CURVETO_A) return i;
    // A line leaves the vertex without a handle. CURVETO is not a stop, because its A handle comes
    // right after it.
    if (t == GP_MOVETO || t == GP_LINETO) return -1;
  }
  return -1;
}

bool GraphicsPath::shift_tables_up(int new_elems, int new_vertices, int first_elem,
                                   int first_vertex) {
  if (new_elems < 0 || new_vertices < 0 || first_elem < 0 || first_elem > elem_count ||
      first_vertex < 0 || first_vertex > vertex_count)
    return false;
  // Growing may move both arrays, so callers copy the points they need before this call and index
  // afresh after it.
  if (!ensure_space_for_elems(new_elems) || !ensure_space_for_vertab(new_vertices)) return false;
  memmove(elems + first_elem + new_elems, elems + first_elem,
          sizeof(tagGPELEM) * (size_t)(elem_count - first_elem));
  memmove(vertex_table + first_vertex + new_vertices, vertex_table + first_vertex,
          sizeof(int) * (size_t)(vertex_count - first_vertex));
  // Entries behind the gap follow their elements. The gap entries keep old values and the counts
  // are unchanged; the caller has to set both.
  for (int k = first_vertex + new_vertices; k < vertex_count + new_vertices; k++)
    vertex_table[k] += new_elems;
  return true;
}

bool GraphicsPath::insert_vertex(int i) {
  // Without a segment there is nothing to split, and that counts as success.
  if (vertex_count < 2) return true;
  if (i < 0 || i >= vertex_count) return false;
  // The new vertex goes into the segment after i, or the one before it for the last vertex. With 4
  // vertices, i = 3 splits the segment from 2 to 3, and the old last vertex becomes number 4.
  int k = i == vertex_count - 1 ? i - 1 : i;
  int ek = vertex_table[k];
  int en = vertex_table[k + 1];
  tagGPELEM& next = elems[en];
  uint8_t flags = (uint8_t)path_continuity;
  if (next.type == GP_CURVETO) {
    if (en + 2 >= elem_count) return false;
    // Copied before the shift, after which the reference next may point into freed memory.
    Vector3 p0, c1, c2, p3;
    Vector3_Copy(p0, elems[ek].data);
    Vector3_Copy(c1, elems[en + 1].data);
    Vector3_Copy(c2, elems[en + 2].data);
    Vector3_Copy(p3, elems[en].data);
    // Three elements open up in front of the old group, whose CURVETO now stands at en + 3 with
    // its end point unchanged.
    if (!shift_tables_up(3, 1, en, k + 1)) return false;
    double m01[3], m012[3], m[3], m123[3], m23[3];
    // The curve is cut at its middle, so its shape stays the same. On one axis 0, 0, 8, 8 becomes
    // 0, 0, 2, 4 and 4, 6, 8, 8.
    for (int c = 0; c < 3; c++) {
      m01[c] = (p0[c] + c1[c]) / 2;
      m012[c] = (p0[c] + 2 * c1[c] + c2[c]) / 4;
      m[c] = (p0[c] + 3 * c1[c] + 3 * c2[c] + p3[c]) / 8;
      m123[c] = (c1[c] + 2 * c2[c] + p3[c]) / 4;
      m23[c] = (c2[c] + p3[c]) / 2;
    }
    const int types[3] = {GP_CURVETO, GP_CURVETO_A, GP_CURVETO_B};
    // First half in storage order: the cut point as the end, then its A and B handles.
    const double* pts[3] = {m, m01, m012};
    for (int j = 0; j < 3; j++) {
      elems[en + j].type = (uint8_t)types[j];
      elems[en + j].flags = flags;
      Vector3_Copy(elems[en + j].data, pts[j]);
      elems[en + j].data[3] = 1;
    }
    // The old group keeps its end and takes the second half's handles.
    Vector3_Copy(elems[en + 4].data, m123);
    Vector3_Copy(elems[en + 5].data, m23);
    vertex_table[k + 1] = en;
    elem_count += 3;
  } else {
    Vector3 mid;
    // The midpoint is taken before the shift, while ek and en still name the two ends.
    Vector3_Lerp(mid, elems[ek].data, elems[en].data, 0.5);
    if (!shift_tables_up(1, 1, en, k + 1)) return false;
    elems[en].type = GP_LINETO;
    elems[en].flags = flags;
    Vector3_Copy(elems[en].data, mid);
    elems[en].data[3] = 1;
    vertex_table[k + 1] = en;
    elem_count += 1;
  }
  vertex_count++;
  return true;
}

void GraphicsPath::rebuild_vertex_table(int from_vertex, int from_elem) {
  // Entries below from_vertex are trusted to be right, so the elements they name must all lie
  // before from_elem.
  int n = from_vertex;
  for (int e = from_elem; e < elem_count; e++)
    if (is_vertex(elems[e].type)) vertex_table[n++] = e;
  vertex_count = n;
}

bool GraphicsPath::delete_vertex(int i) {
  int n = vertex_count;
  if (n == 0) return true;
  if (i < 0 || i >= n) return false;
  // One vertex alone would make no segment, so both go, with any handles; the colour, normal and
  // texture elements are packed to the front and kept.
  if (n == 2) {
    int kept = 0;
    for (int e = 0; e < elem_count; e++) {
      int t = elems[e].type;
      if (t == GP_COLOUR || t == GP_NORMAL || t == GP_UVW) elems[kept++] = elems[e];
    }
    elem_count = kept;
    vertex_count = 0;
    return true;
  }
  // The path must still begin with a MOVETO, so the start element takes over the second vertex's
  // point and the second vertex is removed. Deleting A from A, B, C leaves a MOVETO at B and the
  // segment to C as it was.
  if (i == 0 && n >= 3) {
    Vector3_Copy(elems[vertex_table[0]].data, elems[vertex_table[1]].data);
    i = 1;
  }
  int e = vertex_table[i];
  // A curve goes with both its handles. The segment after it then starts from the vertex before,
  // with its own handles unchanged.
  int group = elems[e].type == GP_CURVETO ? 3 : 1;
  if (e + group > elem_count) group = elem_count - e;
  memmove(elems + e, elems + e + group, sizeof(tagGPELEM) * (size_t)(elem_count - e - group));
  elem_count -= group;
  // Everything from e on has moved down, so entries from i on are found again; this also lowers
  // vertex_count.
  rebuild_vertex_table(i, e);
  return true;
}

bool GraphicsPath::convert_vertex(int i) {
  // Converting changes the segment that arrives at the vertex, and the start vertex has none.
  if (vertex_count < 2 || i == 0) return true;
  if (i < 0 || i >= vertex_count) return false;
  int t = elems[vertex_table[i]].type;
  if (t == GP_LINETO) return convert_vertex_to_curveto(i);
  if (t == GP_CURVETO) return convert_vertex_to_lineto(i);
  return true;
}

bool GraphicsPath::convert_vertex_to_curveto(int i) {
  if (i <= 0 || i >= vertex_count) return false;
  int e = vertex_table[i];
  if (elems[e].type != GP_LINETO) return false;
  Vector3 q, v, d;
  Vector3_Copy(q, elems[vertex_table[i - 1]].data);
  Vector3_Copy(v, elems[e].data);
  Vector3_Subtract(d, v, q);
  // The handles go at one and two thirds of the line, so the curve is still straight: from 0 to 9
  // they stand at 3 and 6.
  Vector3_X_Scalar(d, 1.0 / 3.0);
  // The vertex keeps its place and its table entry; room opens just behind it, and entries from i
  // + 1 move up by two.
  if (!shift_tables_up(2, 0, e + 1, i + 1)) return false;
  elems[e].type = GP_CURVETO;
  for (int j = 1; j <= 2; j++) {
    tagGPELEM& h = elems[e + j];
    h.type = (uint8_t)(j == 1 ? GP_CURVETO_A : GP_CURVETO_B);
    h.flags = (uint8_t)path_continuity;
    for (int c = 0; c < 3; c++) h.data[c] = q[c] + d[c] * j;
    h.data[3] = 1;
  }
  elem_count += 2;
  return true;
}

bool GraphicsPath::convert_vertex_to_lineto(int i) {
  if (i < 0 || i >= vertex_count) return true;
  int e = vertex_table[i];
  if (elems[e].type != GP_CURVETO) return true;
  elems[e].type = GP_LINETO;
  int gone = 0;
  // Only handles directly behind the vertex are counted, so an incomplete group does not take
  // other elements with it.
  for (int j = e + 1; j < elem_count && j <= e + 2; j++)
    if (elems[j].type == GP_CURVETO_A || elems[j].type == GP_CURVETO_B) gone++;
  memmove(elems + e + 1, elems + e + 1 + gone,
          sizeof(tagGPELEM) * (size_t)(elem_count - e - 1 - gone));
  elem_count -= gone;
  // The vertex count stays the same, but later vertices moved down with their elements.
  for (int k = i + 1; k < vertex_count; k++) vertex_table[k] -= gone;
  return true;
}

// ---------------------------------------------------------------------------
// Pointer

void GraphicsPath::execute_pick_action(int action, int i) {
  switch (action) {
    // Returns at once so that the new selection survives the clearing below, which follows the
    // actions that change the structure.
    case 0: select_vertex(i); return;
    case 1: delete_vertex(i); break;
    case 2: insert_vertex(i); break;
    case 3: convert_vertex(i); break;
    default: return;
  }
  clear_selection(false);
}

void GraphicsPath::edit_pick_operation(double* lo, double* hi, double* point, int mode,
                                       bool vertices_only, int action) {
  Vector3 c;
  if (view_transform)
    view_transform->view_to_proj(point, c);
  else
    Vector3_Copy(c, point);
  // lo and hi are offsets around the pointer: -0.01 and 0.01 at 0.5 give 0.49 to 0.51. The z range
  // is fixed, so their own z is ignored.
  double blo[3] = {lo[0] + c[0], lo[1] + c[1], -1};
  double bhi[3] = {hi[0] + c[0], hi[1] + c[1], 1};
  // All three queries come before the selection is cleared, since handles are looked for on
  // selected vertices alone.
  int s = any_selected();
  bool a_hit = false, b_hit = false;
  int h = query_select_handle_in_box(blo, bhi, a_hit, b_hit);
  int v = query_select_in_box(blo, bhi);
  clear_selection(true);
  bool done = false;
  if (s != -1) {
    // While selecting, a handle hit goes before a vertex hit, so a handle lying over a vertex can
    // still be picked.
    if (h != -1 && action == 0 && !vertices_only) {
      bool apply = false;
      // Mode 1 allows a corner and mode 2 a common direction. The choice becomes the path's
      // setting for later elements too; other modes leave everything as recorded.
      if (mode == 1) {
        path_continuity = 0;
        apply = true;
      } else if (mode == 2) {
        path_continuity = 1;
        apply = true;
      }
      select_handle_on_vertex(s, a_hit, b_hit, apply);
      done = true;
    } else if (action == 0 && v == s) {
      done = true;
    } else {
      clear_selection(false);
    }
  }
  // A pick that hits nothing ends here with the old selection cleared.
  if (!done && v != -1) execute_pick_action(action, v);
  Vector3_Copy(last_pick_point, point);
}

void GraphicsPath::edit_drag_operation(double* point) {
  int s = any_selected();
  if (s != -1) {
    Vector3 a, b, d;
    // Both points go through the inverse matrix before they are subtracted, so the offset is in
    // stored coordinates. With a forward scale of 2, a drag from x = 1 to x = 3 moves the stored
    // point by 1.5 - 0.5 = 1.
    inverse_transform(point, a);
    inverse_transform(last_pick_point, b);
    Vector3_Subtract(d, a, b);
    translate_selected_vertex_or_handle(s, d);
  }
  // Updated even when nothing is selected, so each call moves by the distance since the last one
  // and not since the first pick.
  Vector3_Copy(last_pick_point, point);
}
