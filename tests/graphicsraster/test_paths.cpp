// Graphics paths: building, continuity, closing, flattening, vertex
// records and the pick-box test; editing of vertices and handles; path sets.
#include <gtest/gtest.h>

#include <vector>

#include "graphicslib_paths.h"
#include "graphicslib_polygon_clip.h"

namespace {

// Drives small paths through the GraphicsPath and GraphicsPathSet calls and compares the stored
// elements, vertex table and coordinates with values worked out by hand. A path is built between
// begin_path and end_path or close_path; flattening, picking and editing then work on the finished
// path. P3 passes literal coordinates as the pointer those calls take, expect_point compares
// positions, and kinds reduces a path to its element types. Each test makes its own objects, so no
// state passes between tests.
struct P3 {
  double v[3];
  P3(double x, double y, double z = 0) : v{x, y, z} {}
  // The pointer refers to this object's own array. A temporary P3 in an argument list lives until
  // the full expression ends, so the call can read it, but a pointer kept longer would dangle.
  operator double*() { return v; }
};

// With z left at its default, a two-dimensional expectation also checks that z stayed 0.
void expect_point(const double* got, double x, double y, double z = 0) {
  EXPECT_NEAR(got[0], x, 1e-12);
  EXPECT_NEAR(got[1], y, 1e-12);
  EXPECT_NEAR(got[2], z, 1e-12);
}

// Colours and handles are elements too, so a curve gives three entries here though it adds only
// one vertex.
std::vector<int> kinds(const GraphicsPath& p) {
  std::vector<int> k;
  for (int i = 0; i < p.elem_count; i++) k.push_back(p.elems[i].type);
  return k;
}

// A path of straight segments through the given points.
void build_polyline(GraphicsPath& p, std::initializer_list<P3> pts) {
  // ASSERT macros return from this helper only: after a failure here the calling test carries on
  // with a half-built path.
  ASSERT_TRUE(p.begin_path());
  bool first = true;
  for (P3 q : pts) {
    if (first)
      ASSERT_TRUE(p.start_path(q));
    else
      ASSERT_TRUE(p.line_to(q));
    first = false;
  }
  ASSERT_TRUE(p.end_path());
}

// Start (0,0,0), one curve ending at (1,0,0) with handles (0,1,0), (1,1,0).
void build_arch(GraphicsPath& p) {
  ASSERT_TRUE(p.begin_path());
  ASSERT_TRUE(p.start_path(P3(0, 0)));
  // The end point comes first in the call and in the stored elements, followed by the A handle and
  // the B handle.
  ASSERT_TRUE(p.curve_to(P3(1, 0), P3(0, 1), P3(1, 1)));
  ASSERT_TRUE(p.end_path());
}

}  // namespace

TEST(GraphicsPath, BuildingStateIsEnforced) {
  GraphicsPath p;
  EXPECT_FALSE(p.start_path(P3(0, 0)));
  EXPECT_FALSE(p.close_path());
  ASSERT_TRUE(p.begin_path());
  EXPECT_FALSE(p.begin_path());
  // Segments need a start point, which begin_path alone does not supply; a colour is accepted
  // before it.
  EXPECT_FALSE(p.line_to(P3(1, 0)));
  EXPECT_FALSE(p.curve_to(P3(1, 0), P3(1, 0), P3(1, 0)));
  double rgba[4] = {1, 0, 0, 1};
  EXPECT_TRUE(p.point_colour(rgba));
  EXPECT_TRUE(p.start_path(P3(0, 0)));
  EXPECT_FALSE(p.start_path(P3(0, 0)));
  EXPECT_FALSE(p.open_path());
  EXPECT_TRUE(p.end_path());
  EXPECT_TRUE(p.open_path());
  EXPECT_FALSE(p.set_continuity(3));
  EXPECT_FALSE(p.set_flatten_path_tolerance(0));
  EXPECT_FALSE(p.set_flatten_path_recurse_depth(1));
  // The refused calls left nothing behind, and the colour is not a vertex, so only the accepted
  // start point counts.
  EXPECT_EQ(p.get_num_vertex(), 1);
}

TEST(GraphicsPath, CurveElementsAndContinuityOfTheFirstHandle) {
  GraphicsPath p;
  build_arch(p);
  EXPECT_EQ(kinds(p), (std::vector<int>{GP_MOVETO, GP_CURVETO, GP_CURVETO_A, GP_CURVETO_B}));
  EXPECT_EQ(p.get_num_vertex(), 2);
  expect_point(p.elems[1].data, 1, 0);
  expect_point(p.elems[2].data, 0, 1);
  expect_point(p.elems[3].data, 1, 1);

  struct Case {
    int continuity;
    double a[3];
    double want[3];
  } cases[] = {
      {2, {7, 7, 0}, {2, 0, 0}},  // mirror of the arriving point
      {1, {1, 5, 0}, {6, 0, 0}},  // aligned, its own length
      {0, {1, 5, 0}, {1, 5, 0}},
  };
  // The line arrives at (1,0) from (0,0). Continuity 2 ignores the given handle and mirrors (0,0)
  // to (2,0). Continuity 1 keeps the given handle's distance from (1,0), 5 for (1,5), but lays it
  // along the arriving direction, giving (6,0). Continuity 0 takes the handle as given.
  for (const Case& c : cases) {
    GraphicsPath q;
    ASSERT_TRUE(q.set_continuity(c.continuity));
    ASSERT_TRUE(q.begin_path());
    q.start_path(P3(0, 0));
    q.line_to(P3(1, 0));
    double a[3] = {c.a[0], c.a[1], c.a[2]};
    ASSERT_TRUE(q.curve_to(P3(3, 1), a, P3(2, 2)));
    expect_point(q.elems[3].data, c.want[0], c.want[1], c.want[2]);
    EXPECT_EQ(q.elems[2].flags & GP_FLAG_CONTINUITY, c.continuity);

    GraphicsPath first;  // the first curve after the start has no direction
    first.set_continuity(c.continuity);
    first.begin_path();
    first.start_path(P3(0, 0));
    first.curve_to(P3(3, 1), a, P3(2, 2));
    expect_point(first.elems[2].data, c.a[0], c.a[1], c.a[2]);
  }
}

TEST(GraphicsPath, ClosePath) {
  for (int c : {0, 1, 2}) {
    GraphicsPath p;
    p.set_continuity(c);
    p.begin_path();
    p.start_path(P3(0, 0));
    p.line_to(P3(1, 0));
    p.line_to(P3(1, 1));
    ASSERT_TRUE(p.close_path());
    EXPECT_TRUE(p.closed);
    EXPECT_EQ(p.elems[p.elem_count - 1].type, GP_LINETO) << "straight ends close straight";
    expect_point(p.elems[p.elem_count - 1].data, 0, 0);
  }
  GraphicsPath smooth;
  smooth.set_continuity(2);
  smooth.begin_path();
  smooth.start_path(P3(0, 0));
  smooth.curve_to(P3(2, 0), P3(0, 1), P3(2, 1));
  ASSERT_TRUE(smooth.close_path());
  // One start element, three for the first curve and three for the closing one. The closing
  // handles are reflections: (2,1) about (2,0) gives (2,-1), and (0,1) about (0,0) gives (0,-1).
  ASSERT_EQ(smooth.elem_count, 7);
  EXPECT_EQ(smooth.elems[4].type, GP_CURVETO);
  expect_point(smooth.elems[4].data, 0, 0);
  expect_point(smooth.elems[5].data, 2, -1);  // continues the arriving direction
  expect_point(smooth.elems[6].data, 0, -1);  // mirrors the first handle

  GraphicsPath lone;  // only a start point: a straight closing segment
  lone.set_continuity(1);
  lone.begin_path();
  lone.start_path(P3(4, 4));
  EXPECT_TRUE(lone.close_path());
  EXPECT_EQ(lone.get_num_vertex(), 2);
}

TEST(GraphicsPath, FlattenAndConvert) {
  GraphicsPath straight;
  build_polyline(straight, {P3(0, 0), P3(1, 0), P3(1, 2)});
  // This form returns a new path that the caller must delete. The two-argument form fills a path
  // the caller supplies, and the form without arguments flattens the path itself.
  GraphicsPath* copy = straight.flatten_path(&straight);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(kinds(*copy), kinds(straight));
  delete copy;

  GraphicsPath chord;  // control points on the chord: one straight piece
  chord.begin_path();
  chord.start_path(P3(0, 0));
  chord.curve_to(P3(3, 0), P3(1, 0), P3(2, 0));
  chord.end_path();
  GraphicsPath flat;
  ASSERT_TRUE(chord.flatten_path(&flat, &chord));
  EXPECT_EQ(kinds(flat), (std::vector<int>{GP_MOVETO, GP_LINETO}));
  EXPECT_FALSE(flat.has_curves);

  GraphicsPath arch;
  build_arch(arch);
  ASSERT_TRUE(arch.set_flatten_path_recurse_depth(2));
  // The destination still holds the chord's result; its old elements are replaced, not added to.
  ASSERT_TRUE(arch.flatten_path(&flat, &arch));
  EXPECT_EQ(flat.get_num_vertex(), 5);  // at most 2^2 pieces
  // Halfway along the curve, x is (0 + 3*0 + 3*1 + 1) / 8 = 0.5 and y is (0 + 3*1 + 3*1 + 0) / 8 =
  // 0.75.
  expect_point(flat.elems[2].data, 0.5, 0.75);  // the curve's midpoint lies on it
  int n = -1;
  // The path still has its curve, so conversion is refused and n keeps its value until the path is
  // flattened.
  EXPECT_EQ(arch.convert_flat_path_to_polygon(0, n), nullptr);
  EXPECT_EQ(n, -1);
  ASSERT_TRUE(arch.flatten_path());
  EXPECT_FALSE(arch.has_curves);
  EXPECT_EQ(arch.get_num_vertex(), 5);

  GraphicsPath two;
  build_polyline(two, {P3(0, 0), P3(1, 0)});
  // The first argument is the number of values added to the basic x, y, z, 1: 0 gives records of 4
  // values, 13 gives records of 17.
  double* recs = two.convert_flat_path_to_polygon(0, n);
  ASSERT_NE(recs, nullptr);
  ASSERT_EQ(n, 2);
  std::vector<double> got(recs, recs + 8);
  EXPECT_EQ(got, (std::vector<double>{0, 0, 0, 1, 1, 0, 0, 1}));

  // The renderer's 17-value record: point, model point, uvw, colour, normal.
  GraphicsPath attr;
  attr.begin_path();
  double red[4] = {1, 0, 0, 0.5};
  // Set before the start point, the colour applies to that first vertex and appears in values 10
  // to 13 of its record.
  attr.point_colour(red);
  attr.start_path(P3(2, 3, 4));
  attr.end_path();
  recs = attr.convert_flat_path_to_polygon(13, n);
  ASSERT_EQ(n, 1);
  std::vector<double> rec(recs, recs + 17);
  EXPECT_EQ(rec, (std::vector<double>{2, 3, 4, 1, 2, 3, 4, 0, 0, 0, 1, 0, 0, 0.5, 0, 0, 1}));
}

TEST(GraphicsPath, PiercesBox) {
  GraphicsPath p;
  build_polyline(p, {P3(-5, 0.5), P3(5, 0.5)});
  LineClipBox clipper;
  // Both boxes are flat at z 0, where the path lies, so y decides: 0.5 is within -1 to 1 but below
  // 2 to 3.
  double lo[3] = {-1, -1, 0}, hi[3] = {1, 1, 0};
  EXPECT_TRUE(p.flat_path_pierces_box(lo, hi, &clipper));  // both ends outside
  double lo2[3] = {-1, 2, 0}, hi2[3] = {1, 3, 0};
  EXPECT_FALSE(p.flat_path_pierces_box(lo2, hi2, &clipper));
  EXPECT_FALSE(p.flat_path_pierces_box(lo, hi, nullptr));
}

TEST(GraphicsPathEditing, InsertDeleteConvert) {
  GraphicsPath line;
  build_polyline(line, {P3(0, 0), P3(2, 0)});
  ASSERT_TRUE(line.insert_vertex(1));  // the last vertex splits the last segment
  ASSERT_EQ(line.get_num_vertex(), 3);
  // Vertex numbers are not element indices, since a curve takes three elements; vertex_table maps
  // one to the other.
  expect_point(line.elems[line.vertex_table[1]].data, 1, 0);

  GraphicsPath arch;
  build_arch(arch);
  // The curve is halved by repeated midpoints: (0,0.5), (0.5,1), (1,0.5), then (0.25,0.75),
  // (0.75,0.75), then the new vertex (0.5,0.75). Both halves together trace the old curve.
  ASSERT_TRUE(arch.insert_vertex(0));
  ASSERT_EQ(kinds(arch), (std::vector<int>{GP_MOVETO, GP_CURVETO, GP_CURVETO_A, GP_CURVETO_B,
                                            GP_CURVETO, GP_CURVETO_A, GP_CURVETO_B}));
  EXPECT_EQ(arch.vertex_table[1], 1);
  EXPECT_EQ(arch.vertex_table[2], 4);
  expect_point(arch.elems[1].data, 0.5, 0.75);
  expect_point(arch.elems[2].data, 0, 0.5);
  expect_point(arch.elems[3].data, 0.25, 0.75);
  expect_point(arch.elems[5].data, 0.75, 0.75);
  expect_point(arch.elems[6].data, 1, 0.5);

  GraphicsPath three;
  build_polyline(three, {P3(0, 0), P3(1, 0), P3(1, 1)});
  ASSERT_TRUE(three.delete_vertex(0));
  ASSERT_EQ(three.get_num_vertex(), 2);
  expect_point(three.elems[three.vertex_table[0]].data, 1, 0);
  EXPECT_FALSE(three.delete_vertex(5));

  // Deleting either of two vertices would leave a lone point, so both go, while the colour element
  // stays.
  for (int i : {0, 1}) {
    GraphicsPath two;
    two.begin_path();
    double c[4] = {0, 1, 0, 1};
    two.start_path(P3(0, 0));
    two.point_colour(c);
    two.line_to(P3(1, 0));
    two.end_path();
    ASSERT_TRUE(two.delete_vertex(i));
    EXPECT_EQ(two.get_num_vertex(), 0);
    EXPECT_EQ(kinds(two), std::vector<int>{GP_COLOUR});
  }

  GraphicsPath conv;
  build_polyline(conv, {P3(0, 0), P3(3, 0), P3(3, 3)});
  int before = conv.elem_count;
  // The new handles sit at thirds of the segment from (0,0) to (3,0). They add two elements,
  // moving vertex 2 from element 2 to 4; converting back removes them.
  ASSERT_TRUE(conv.convert_vertex(1));
  EXPECT_EQ(conv.elems[conv.vertex_table[1]].type, GP_CURVETO);
  expect_point(conv.elems[2].data, 1, 0);
  expect_point(conv.elems[3].data, 2, 0);
  EXPECT_EQ(conv.vertex_table[2], 4);
  ASSERT_TRUE(conv.convert_vertex(1));
  EXPECT_EQ(conv.elem_count, before);
  EXPECT_EQ(conv.elems[conv.vertex_table[1]].type, GP_LINETO);
  EXPECT_EQ(conv.vertex_table[2], 2);

  GraphicsPath one;
  one.begin_path();
  one.start_path(P3(0, 0));
  one.end_path();
  // A lone vertex has no segment to convert or split: both calls succeed and change nothing.
  EXPECT_TRUE(one.convert_vertex(0));
  EXPECT_TRUE(one.insert_vertex(0));
  EXPECT_EQ(one.elem_count, 1);
}

TEST(GraphicsPathEditing, HandlesFollowContinuity) {
  // Vertex 1 at (1,0,0) is a curve with B handle (0.5,0.5,0); vertex 2 is a
  // curve too, so vertex 1 also has an A handle.
  struct Case {
    int continuity;
    double b[3];
  } cases[] = {{2, {0, -1, 0}}, {1, {0.5, -0.5, 0}}, {0, {0.5, 0.5, 0}}};
  for (const Case& c : cases) {
    GraphicsPath p;
    p.begin_path();
    p.start_path(P3(0, 0));
    p.curve_to(P3(1, 0), P3(0, 0.5), P3(0.5, 0.5));
    p.curve_to(P3(2, 0), P3(1.5, 0.5), P3(2, 0.5));
    p.end_path();
    p.modify_vertex_continuity(1, c.continuity);
    // The last argument selects the A handle, stored at element 5 in the following curve. With
    // vertex 1 at (1,0), continuity 2 mirrors (2,1) to (0,-1); continuity 1 turns B opposite but
    // keeps its length, giving (0.5,-0.5); continuity 0 leaves B alone.
    p.position_handle(1, P3(2, 1), true);
    expect_point(p.elems[5].data, 2, 1);
    expect_point(p.elems[3].data, c.b[0], c.b[1], c.b[2]);
  }
  GraphicsPath straight_next;  // the A handle of vertex 1 does not exist
  straight_next.begin_path();
  straight_next.start_path(P3(0, 0));
  straight_next.curve_to(P3(1, 0), P3(0, 0.5), P3(0.5, 0.5));
  straight_next.line_to(P3(2, 0));
  straight_next.end_path();
  GraphicsPath before;
  before.copy_path(&before, &straight_next);
  straight_next.position_handle(1, P3(2, 1), true);
  for (int i = 0; i < before.elem_count; i++)
    expect_point(straight_next.elems[i].data, before.elems[i].data[0], before.elems[i].data[1],
                 before.elems[i].data[2]);
}

TEST(GraphicsPathEditing, MovingACurvedVertexCarriesItsOwnHandles) {
  GraphicsPath p;
  p.begin_path();
  p.start_path(P3(0, 0));
  p.curve_to(P3(1, 0), P3(0, 0.5), P3(0.5, 0.5));
  p.curve_to(P3(2, 0), P3(1.5, 0.5), P3(2, 0.5));
  p.end_path();
  // The vertex moves by (0,1), and both of its handles must move by the same amount.
  p.position_vertex(1, P3(1, 1));
  expect_point(p.elems[1].data, 1, 1);
  expect_point(p.elems[3].data, 0.5, 1.5);  // its B handle
  expect_point(p.elems[5].data, 1.5, 1.5);  // its A handle, on the next segment
  expect_point(p.elems[2].data, 0, 0.5);    // vertex 0's A handle stays
}

TEST(GraphicsPathEditing, PickAndDrag) {
  GraphicsPath p;
  build_polyline(p, {P3(0, 0), P3(0.5, 0), P3(0.5, 0.5)});
  double lo[3] = {-0.05, -0.05, 0}, hi[3] = {0.05, 0.05, 0};
  // The box limits are offsets from the pick point: x from 0.46 to 0.56 takes in the vertex at
  // 0.5.
  p.edit_pick_operation(lo, hi, P3(0.51, 0.01), 0, false, 0);
  EXPECT_EQ(p.any_selected(), 1);
  p.edit_pick_operation(lo, hi, P3(0.49, 0), 0, false, 0);
  EXPECT_EQ(p.any_selected(), 1);
  // A drag moves the vertex by the distance from the last pick point, not onto the cursor:
  // (0.59,0.1) less (0.49,0) is (0.1,0.1), which takes (0.5,0) to (0.6,0.1).
  p.edit_drag_operation(P3(0.59, 0.1));
  expect_point(p.elems[1].data, 0.6, 0.1);
  p.edit_pick_operation(lo, hi, P3(0.5, 0.5), 0, false, 1);  // delete the end point
  EXPECT_EQ(p.get_num_vertex(), 2);
  EXPECT_EQ(p.any_selected(), -1);
  p.edit_drag_operation(P3(3, 3));  // nothing selected: nothing moves
  expect_point(p.elems[1].data, 0.6, 0.1);
  expect_point(p.last_pick_point, 3, 3);
}

TEST(GraphicsPathSet, SlotsIterationAndPicking) {
  GraphicsPathSet set;
  EXPECT_EQ(set.add_path(10), 0);
  EXPECT_EQ(set.add_path(11), 1);
  EXPECT_EQ(set.add_path(12), 2);
  ASSERT_TRUE(set.delete_path(1));
  EXPECT_FALSE(set.delete_path(1));
  std::vector<GraphicsPath*> seen;
  // The set keeps the position of the walk itself, and the walk skips the slot emptied above.
  for (GraphicsPath* p = set.begin_iterate(); p; p = set.next_iterate()) seen.push_back(p);
  EXPECT_EQ(seen, (std::vector<GraphicsPath*>{set.paths[0], set.paths[2]}));
  // The freed slot is used again, so a handle kept from before a deletion can come to mean another
  // path.
  EXPECT_EQ(set.add_path(13), 1);
  int count = 0, slot = 0, tag = 0;
  set.get_path_set_info(count, slot);
  EXPECT_EQ(count, 3);
  EXPECT_EQ(slot, 1);
  ASSERT_TRUE(set.get_cur_path_info(slot, tag));
  EXPECT_EQ(tag, 13);
  ASSERT_TRUE(set.delete_path(1));
  // Deleting the current path leaves none current; no neighbour takes its place.
  EXPECT_EQ(set.get_cur_path(), nullptr);
  EXPECT_EQ(set.get_cur_path_handle(), -1);

  build_polyline(*set.paths[2], {P3(-1, 0.5), P3(1, 0.5)});
  double lo[3] = {-0.1, -0.1, 0}, hi[3] = {0.1, 0.1, 0};
  EXPECT_EQ(set.pick_path(lo, hi), -1);
  // The box around the origin misses the line at y 0.5, but centred on the pick point it spans 0.4
  // to 0.6 and hits. The result is not the slot, which get_cur_path_handle gives.
  EXPECT_EQ(set.edit_curve_pick_operation(lo, hi, P3(0.3, 0.5), 0), 1);
  EXPECT_EQ(set.get_cur_path_handle(), 2);
  EXPECT_EQ(set.edit_curve_pick_operation(lo, hi, P3(0.3, 0.5), 7), 2);

  int copy = set.add_copy_path(set.paths[2], 99);
  ASSERT_GE(copy, 0);
  EXPECT_EQ(set.paths[copy]->get_num_vertex(), 2);
  EXPECT_EQ(set.paths[copy]->get_tag(), 12);  // the source's tag comes with the copy
}
