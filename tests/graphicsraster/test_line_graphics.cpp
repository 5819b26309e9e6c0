// The device-independent pen: what reaches the device hooks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "graphicslib_line_graphics.h"
#include "graphicslib_paths.h"

namespace {

// Checks what the pen sends to a device after clipping, clamping and scaling. RecordingPen
// overrides the device hooks and appends each one to calls as a Call, which tests then read by
// position or count by kind. An added or reordered hook call therefore breaks the indexed checks.
// The pen's own state, such as pen_position, is checked separately because it can differ from what
// the device received.
struct Call {
  char kind;  // 'm' move, 'd' draw, 'c' colour, 'w' width, 'j' join
  double v[4];
};

// A device that records its hooks.
struct RecordingPen : LineGraphics {
  std::vector<Call> calls;
  // Slots a hook does not use are zero, so expect_call can compare three values for any kind.
  void device_move_to(double* p) override { calls.push_back({'m', {p[0], p[1], p[2], 0}}); }
  void device_draw_to(double* p) override { calls.push_back({'d', {p[0], p[1], p[2], 0}}); }
  void device_colour(double* c) override { calls.push_back({'c', {c[0], c[1], c[2], c[3]}}); }
  void device_line_width(double w) override { calls.push_back({'w', {w, 0, 0, 0}}); }
  void device_line_join(int j) override { calls.push_back({'j', {(double)j, 0, 0, 0}}); }
  int count(char k) const {
    int n = 0;
    for (const Call& c : calls) n += c.kind == k;
    return n;
  }
};

// The fourth value is not compared, so a colour's alpha needs its own check.
void expect_call(const Call& c, char kind, double x, double y, double z) {
  EXPECT_EQ(c.kind, kind);
  EXPECT_NEAR(c.v[0], x, 1e-12);
  EXPECT_NEAR(c.v[1], y, 1e-12);
  EXPECT_NEAR(c.v[2], z, 1e-12);
}

}  // namespace

TEST(LineGraphics, PenIsClippedToTheNdcBox) {
  RecordingPen pen;
  pen.draw_to(1, 1, 0);  // a leading draw is dropped
  EXPECT_TRUE(pen.calls.empty());
  pen.move_to(0, 0, 0, false);
  pen.draw_to(2, 0, 0);
  ASSERT_EQ(pen.calls.size(), 2u);
  expect_call(pen.calls[0], 'm', 0, 0, 0);
  expect_call(pen.calls[1], 'd', 1, 0, 0);
  // The pen keeps the requested point while the device stops at the box edge, so a later segment
  // can start from the true position.
  EXPECT_DOUBLE_EQ(pen.pen_position[0], 2);
  EXPECT_DOUBLE_EQ(pen.device_position[0], 1);
}

TEST(LineGraphics, AttributesAreClampedOrRefused) {
  RecordingPen pen;
  // Components clamp to 0..1 and the missing alpha is filled in as 1.
  pen.colour(2, -1, 0.5);
  ASSERT_EQ(pen.calls.size(), 1u);
  EXPECT_EQ(std::vector<double>(pen.calls[0].v, pen.calls[0].v + 4),
            (std::vector<double>{1, 0, 0.5, 1}));
  EXPECT_TRUE(pen.line_width(0));
  EXPECT_FALSE(pen.line_width(-0.5));
  EXPECT_FALSE(pen.line_join_type(0));
  EXPECT_FALSE(pen.line_join_type(4));
  EXPECT_TRUE(pen.line_join_type(2));
  // One call of each kind shows that refused values never reached the device.
  EXPECT_EQ(pen.count('w'), 1);
  EXPECT_EQ(pen.count('j'), 1);
  double flat_a[3] = {0, 0, 0}, flat_b[3] = {0, 0, 5e-11};
  EXPECT_FALSE(pen.set_NDC_clipping_box(flat_a, flat_b));
  EXPECT_FALSE(pen.draw_path_set_cp_size(-1));
  // The pick box reaches twice this size from its centre: 0.05 gives -0.1 to 0.1.
  EXPECT_TRUE(pen.draw_path_set_cp_size(0.05));
  double lo[3], hi[3];
  pen.draw_path_get_pick_box(lo, hi);
  EXPECT_DOUBLE_EQ(lo[0], -0.1);
  EXPECT_DOUBLE_EQ(hi[1], 0.1);
}

TEST(LineGraphics, RectangleAndEllipse) {
  RecordingPen pen;
  // With true, the given point is the centre. The outline is one move and four draws, the last
  // returning to the first corner, which also becomes the text origin.
  pen.rectangle(0, 0, 0, 1, 1, true);
  ASSERT_EQ(pen.calls.size(), 5u);
  expect_call(pen.calls[0], 'm', -0.5, -0.5, 0);
  expect_call(pen.calls[2], 'd', 0.5, 0.5, 0);
  expect_call(pen.calls[4], 'd', -0.5, -0.5, 0);
  EXPECT_DOUBLE_EQ(pen.text_origin[0], -0.5);
  EXPECT_DOUBLE_EQ(pen.text_origin[1], -0.5);

  struct Case {
    double r;
    // The count follows the radius between a floor of 20 and a ceiling of 1000; radius 1 gives
    // 628, about 2 * pi * 100.
    int points;
  } cases[] = {{0.001, 20}, {1.0, 628}, {50.0, 1000}};
  for (const Case& c : cases) {
    RecordingPen e;
    double lo[3] = {-100, -100, -100}, hi[3] = {100, 100, 100};
    ASSERT_TRUE(e.set_NDC_clipping_box(lo, hi));  // nothing of the outline is clipped
    e.ellipse(0, 0, 0, c.r, c.r);
    EXPECT_EQ(e.count('m'), 1) << c.r;
    // The first point is the move, which leaves one draw fewer than there are points.
    EXPECT_EQ(e.count('d'), c.points - 1) << c.r;
    expect_call(e.calls.back(), 'd', c.r, 0, 0);  // closed on the first point
  }
}

TEST(LineGraphics, PolygonOutlines) {
  RecordingPen pen;
  double two[2][3] = {{0, 0, 0}, {0.5, 0, 0}};
  EXPECT_FALSE(pen.polygon_direct(two, 2));
  double outside[3][3] = {{3, 0, 0}, {4, 0, 0}, {3, 1, 0}};
  // Being entirely clipped is still success: nothing is sent, yet the pen ends on the last vertex.
  EXPECT_TRUE(pen.polygon_direct(outside, 3));
  EXPECT_TRUE(pen.calls.empty());
  EXPECT_DOUBLE_EQ(pen.pen_position[0], 3);
  EXPECT_DOUBLE_EQ(pen.pen_position[1], 1);

  double tri[3][3] = {{0, 0, 0}, {0.5, 0, 0}, {0, 0.5, 0}};
  int index[3] = {2, 1, 0};
  EXPECT_TRUE(pen.polygon_index(index, tri, 3));
  ASSERT_EQ(pen.calls.size(), 4u);
  expect_call(pen.calls[0], 'm', 0, 0.5, 0);
  expect_call(pen.calls[3], 'd', 0, 0.5, 0);  // closed
  // The pen rests on the last indexed vertex, (0, 0), although the device was drawn back to the
  // first one at (0, 0.5).
  EXPECT_DOUBLE_EQ(pen.pen_position[0], 0);
  EXPECT_DOUBLE_EQ(pen.pen_position[1], 0);
}

TEST(LineGraphics, NdcMapKeepsItsTextScale) {
  RecordingPen pen;
  pen.begin_NDC_2D_map();
  EXPECT_DOUBLE_EQ(pen.text_scale, 0.0018);
  EXPECT_EQ(pen.get_stack_index(), 1);
  // Ending the map undoes its push but leaves the projection stack selected, so a caller who wants
  // modelview must select it again.
  pen.end_NDC_2D_map();
  EXPECT_DOUBLE_EQ(pen.text_scale, 0.0018);
  EXPECT_EQ(pen.matrix_mode, GeometricTransform::kProjection);
  EXPECT_EQ(pen.get_stack_index(), 0);
}

TEST(LineGraphics, GlyphPointsAreScaledAndOffset) {
  RecordingPen pen;
  pen.set_text_scale(0.01);
  pen.move_to(0.5, 0.25, 0, true);
  pen.calls.clear();
  double p[3] = {10, 20, 0};
  // Scale comes before offset: 10 * 0.01 + 0.5 = 0.6 and 20 * 0.01 + 0.25 = 0.45. With
  // apply_move_to(false) the offset drops out.
  pen.HersheyFontMoveTo(p);
  expect_call(pen.calls.back(), 'm', 0.6, 0.45, 0);
  pen.apply_move_to(false);
  pen.HersheyFontMoveTo(p);
  expect_call(pen.calls.back(), 'm', 0.1, 0.2, 0);
}

TEST(LineGraphics, DrawPathWithMarkers) {
  RecordingPen pen;
  GraphicsPath path;
  path.begin_path();
  double a[3] = {0, 0, 0}, b[3] = {0.5, 0, 0}, off[3] = {5, 5, 0};
  path.start_path(a);
  path.line_to(b);
  path.line_to(off);  // outside the box: its marker is skipped
  path.end_path();
  double red[3] = {1, 0, 0};
  pen.draw_path_vertex_colour(red);
  // The whole line is sent before any marker, which is why the marker checks can skip the first
  // three calls.
  ASSERT_TRUE(pen.draw_path(&path, true));
  // The line: a move and two draws (the second clipped at the box edge).
  ASSERT_GE(pen.calls.size(), 3u);
  expect_call(pen.calls[0], 'm', 0, 0, 0);
  expect_call(pen.calls[1], 'd', 0.5, 0, 0);
  // Two visible vertices, each a pen move there and a square of 5 points.
  EXPECT_EQ(pen.count('c'), 3 + 1);  // three vertex switches, one restore
  int moves = 0;
  // Four moves are two for each vertex inside the box: one to the vertex and one to start its
  // square.
  for (size_t i = 3; i < pen.calls.size(); i++) moves += pen.calls[i].kind == 'm';
  EXPECT_EQ(moves, 2 * 2);
  // The colour restore must come last, or later drawing would keep the marker's colour.
  EXPECT_EQ(pen.calls.back().kind, 'c');
}
