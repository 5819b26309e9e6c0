// Editable paths of the vector graphics library: a start point followed by
// straight and cubic Bezier segments in 3-D model coordinates, with colour,
// normal and texture-coordinate elements between the points; their
// flattening, their conversion into vertex records, the pointer editing of
// vertices and handles, and numbered sets of paths.
#ifndef KX_GRAPHICSLIB_PATHS_H
#define KX_GRAPHICSLIB_PATHS_H

#include <cstdint>

#include "vecmath.h"

class GeometricTransform;
class LineClipBox;

// Element kinds of a path (the names are those of the print-out).
enum {
  // The numeric order matters: MOVETO to CURVETO are the vertices, MOVETO to CURVETO_B carry
  // continuity flags, and COLOUR upwards are attributes. Range tests and the print-out's name
  // table rely on it.
  GP_NOOP = 0,
  GP_MOVETO = 1,
  GP_LINETO = 2,
  GP_CURVETO = 3,
  // A is the handle on the side of the previous vertex, B the one on the side of the curve's own
  // end.
  GP_CURVETO_A = 4,
  GP_CURVETO_B = 5,
  GP_COLOUR = 6,
  GP_NORMAL = 7,
  GP_UVW = 8
};

// Flag bits of a vertex element: bits 0-1 its continuity, then selection.
enum {
  // A mask for the values 0 to 2 that set_continuity accepts.
  GP_FLAG_CONTINUITY = 3,
  GP_FLAG_SELECTED = 4,
  // The flag sits on the vertex where the handle is seen, although that A handle is stored in the
  // group of the following curve. A selected B handle is in the vertex's own group.
  GP_FLAG_A_SELECTED = 8,
  GP_FLAG_B_SELECTED = 16
};

// Elements of all kinds have the same size, so the editing methods can shift them as a block.
// Points, normals and texture coordinates use three values and hold 1 in the fourth.
struct tagGPELEM {
  uint8_t type;
  uint8_t flags;
  double data[4];
};

// Elements stand in drawing order in elems, and vertex i is elems[vertex_table[i]], so an edit
// that moves elements must also correct the table. Building runs begin_path, start_path, the
// segments, close_path if wanted, then end_path; flattening comes before conversion into vertex
// records.
class GraphicsPath {
 public:
  GraphicsPath();
  virtual ~GraphicsPath();
  // The destructor frees raw arrays, so a member-wise copy would free them twice; copy_path
  // duplicates them instead.
  GraphicsPath(const GraphicsPath&) = delete;
  GraphicsPath& operator=(const GraphicsPath&) = delete;

  // Replaces the path by Bezier segments through the points, within error
  // (the curve fitter lives with the other geometry helpers).
  bool fit_path_to_2D_points(double (*points)[3], int count, double error);

  // Building.
  bool begin_path();
  bool start_path(double* p);
  bool line_to(double* p);
  bool curve_to(double* end, double* a, double* b);
  bool point_colour(double* rgba);
  bool point_normal(double* n);
  bool point_texture(double* uvw);
  bool end_path();
  bool close_path();
  bool open_path();
  bool set_continuity(int c);

  // Settings and queries.
  int get_num_vertex() const { return vertex_count; }
  void set_tag(int tag) { path_tag = tag; }
  int get_tag() const { return path_tag; }
  bool set_flatten_path_tolerance(double t);
  bool set_flatten_path_recurse_depth(int d);
  bool set_transformation_matrices(double* forward, double* inverse);
  // The pointer is kept but not owned, so the transform has to live as long as the path uses it.
  void set_view_geometric_transform(GeometricTransform* t) { view_transform = t; }
  GeometricTransform* get_view_geometric_transform() const { return view_transform; }

  // Transforms.
  void forward_transform(double* p4, double* out4);
  void forward_transform_in_place(double* p);
  void inverse_transform(double* p, double* out);
  void transform_to_NDC(double* p);
  void transform_to_NDC(double* p, double* out);
  bool get_vertex(int i, double* out);
  bool get_handles(int i, double* a, double* b);

  // Copying, flattening, conversion, tests.
  bool copy_path(GraphicsPath* dst, GraphicsPath* src);
  // The returned path is allocated with new and belongs to the caller; null means failure.
  GraphicsPath* copy_path(GraphicsPath* src);
  bool copy_path();
  bool flatten_path(GraphicsPath* dst, GraphicsPath* src);
  GraphicsPath* flatten_path(GraphicsPath* src);
  bool flatten_path();
  double* convert_flat_path_to_polygon(int extra, int& n);
  double* polygon_path_vertex(int i, int extra);
  bool flat_path_pierces_box(double* lo, double* hi, LineClipBox* clipper);
  void path_console_print(const char* label);

  // Editing: selection.
  void clear_selection(bool handles_only);
  bool select_vertex(int i);
  bool get_selected(int i);
  int any_selected();
  int select_in_box(double* lo, double* hi);
  int query_select_in_box(double* lo, double* hi);
  bool select_handle_on_vertex(int i, bool a, bool b, bool apply);
  int query_select_handle_in_box(double* lo, double* hi, bool& a_hit, bool& b_hit);
  int select_handle_in_box(double* lo, double* hi);
  void modify_vertex_continuity(int i, int c);
  void apply_continuity_to_path();
  bool get_edit_handles(int i, double* b, bool& has_b, double* a, bool& has_a);

  // Editing: moving.
  void translate_selection(double* d);
  void translate_selected_vertex(int i, double* d);
  void position_vertex(int i, double* p);
  void translate_or_position_selected_handle(int i, double* p, bool position);
  void translate_selected_handle(int i, double* d);
  void position_handle(int i, double* p, bool a);
  bool translate_selected_vertex_or_handle(int i, double* d);

  // Editing: structure.
  bool insert_vertex(int i);
  bool delete_vertex(int i);
  bool convert_vertex(int i);
  bool convert_vertex_to_curveto(int i);
  bool convert_vertex_to_lineto(int i);
  // Opens the gaps but leaves both counts alone; the caller fills the new entries and then raises
  // elem_count and vertex_count.
  bool shift_tables_up(int new_elems, int new_vertices, int first_elem, int first_vertex);
  int next_curveto_a(int e);

  // Editing: pointer.
  void edit_pick_operation(double* lo, double* hi, double* point, int mode, bool vertices_only,
                           int action);
  void execute_pick_action(int action, int i);
  void edit_drag_operation(double* point);

  // Internal steps, public like the rest of the class.
  bool ensure_space_for_elems(int n);
  bool ensure_space_for_vertab(int n);
  bool preceeding_continuity_on_insert_curveto(double* v, double* q);
  void modify_for_continuity(double* a_out, double* a, double* v, double* q);
  bool get_start_segment_info(double* p, double* q, int& kind);
  bool get_end_segment_info(double* p, double* q, int& kind);
  int flatten_path_find_start_point(int i);
  bool split_bezier_segment(GraphicsPath* dst, double* p0, double* c1, double* c2, double* p3,
                            int depth);
  double* polypath_space_add_vertex(int extra);

  tagGPELEM* elems = nullptr;
  int elem_capacity = 0;
  int elem_count = 0;
  // Set by close_path even when it returns false, so it does not prove that a closing segment was
  // added.
  bool closed = false;
  int vertex_count = 0;
  bool building = false;
  bool started = false;
  // Decides whether flatten_path walks the elements or just copies them, and makes the conversion
  // into records refuse.
  bool has_curves = false;
  // Given to new elements as their flags; each vertex then keeps its own value, which moving a
  // handle obeys.
  int path_continuity = 0;
  Vector3 prev_uvw = {0, 0, 0};
  Vector3 prev_normal = {0, 0, 1};
  Vector4 prev_colour = {1, 1, 1, 1};
  Vector3 cur_uvw = {0, 0, 0};
  Vector3 cur_normal = {0, 0, 1};
  Vector4 cur_colour = {1, 1, 1, 1};
  // Largest distance of a handle from its chord at which a curve piece is replaced by a line.
  double flatten_tolerance = 0.05;
  // With 12 levels one curve becomes at most 4096 lines.
  int flatten_depth = 12;
  double* poly_vertices = nullptr;
  // Counted in doubles, whereas poly_count is in records.
  int poly_capacity = 0;
  int poly_count = 0;
  int* vertex_table = nullptr;
  int vertex_capacity = 0;
  // Held as the pointer methods received it, before any transform, because edit_drag_operation
  // puts it through the inverse matrix itself.
  Vector3 last_pick_point = {0, 0, 0};
  int path_tag = -1;
  // Takes stored points to the coordinates that get_vertex and the handle queries return.
  Matrix4 forward_matrix;
  Matrix4 inverse_matrix;
  GeometricTransform* view_transform = nullptr;

 private:
  bool append_elem(int type, const double* p, int nvalues, double w);
  void rebuild_vertex_table(int from_vertex, int from_elem);
};

class GraphicsPathSet {
 public:
  GraphicsPathSet();
  virtual ~GraphicsPathSet();
  // The set holds raw pointers, so copying it member by member would leave two sets with the same
  // paths.
  GraphicsPathSet(const GraphicsPathSet&) = delete;
  GraphicsPathSet& operator=(const GraphicsPathSet&) = delete;

  int add_path(int tag);
  bool select_path(int slot);
  GraphicsPath* get_cur_path();
  int get_cur_path_handle() const { return current_slot; }
  bool get_cur_path_info(int& slot, int& tag);
  void get_path_set_info(int& count, int& slot);
  int add_copy_path(GraphicsPath* src, int tag);
  bool delete_path(int slot);
  GraphicsPath* begin_iterate();
  GraphicsPath* next_iterate();
  int pick_path(double* lo, double* hi);
  int edit_curve_pick_operation(double* lo, double* hi, double* point, int action);

  GraphicsPath** paths = nullptr;
  int slot_count = 0;
  int slot_capacity = 0;
  // Starts at -1, which is no index into an array of slots.
  int current_slot = -1;
  int live_count = 0;
  GraphicsPath* pick_work_path = nullptr;
  LineClipBox* pick_clipper = nullptr;
  int iter_slot = -1;
};

#endif  // KX_GRAPHICSLIB_PATHS_H
