// The clippers: the pen stream's well-formed move/draw output, segment
// clipping with extra values, and polygon clipping, with exact fixtures.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "graphicslib_polygon_clip.h"

namespace {

struct Recorder : LineClipBox {
  struct Call {
    char kind;
    double p[4];
  };
  std::vector<Call> calls;
  void move(double* p) override { calls.push_back({'m', {p[0], p[1], p[2], p[3]}}); }
  void draw(double* p) override { calls.push_back({'d', {p[0], p[1], p[2], p[3]}}); }
};

void expect_call(const Recorder::Call& c, char kind, double x, double y, double z, double w) {
  EXPECT_EQ(c.kind, kind);
  EXPECT_NEAR(c.p[0], x, 1e-12);
  EXPECT_NEAR(c.p[1], y, 1e-12);
  EXPECT_NEAR(c.p[2], z, 1e-12);
  EXPECT_NEAR(c.p[3], w, 1e-12);
}

TEST(LineClipBox, PenStreamLeavesAndReentersTheBox) {
  Recorder r;
  double p0[4] = {0, 0, 0, 1}, p1[4] = {2, 0, 0, 1}, p2[4] = {0, 0.5, 0, 1};
  bool visible = true;
  EXPECT_FALSE(r.point(p1, true, visible));  // a stream must start with a move
  EXPECT_FALSE(visible);
  EXPECT_TRUE(r.calls.empty());

  ASSERT_TRUE(r.point(p0, false, visible));
  EXPECT_TRUE(visible);
  ASSERT_TRUE(r.point(p1, true, visible));
  EXPECT_TRUE(visible);
  ASSERT_TRUE(r.point(p2, true, visible));
  ASSERT_EQ(r.calls.size(), 4u);
  expect_call(r.calls[0], 'm', 0, 0, 0, 1);
  expect_call(r.calls[1], 'd', 1, 0, 0, 1);
  expect_call(r.calls[2], 'm', 1, 0.25, 0, 1);
  expect_call(r.calls[3], 'd', 0, 0.5, 0, 1);
}

TEST(LineClipBox, OutsideDrawsStillAdvanceThePen) {
  Recorder r;
  double a[4] = {2, 0, 0, 1}, b[4] = {3, 1, 0, 1}, c[4] = {0, 1, 0, 1};
  bool visible = true;
  ASSERT_TRUE(r.point(a, false, visible));
  EXPECT_FALSE(visible);  // a move outside passes nothing on
  ASSERT_TRUE(r.point(b, true, visible));
  EXPECT_FALSE(visible);
  EXPECT_EQ(r.last_point[0], 3);
  ASSERT_TRUE(r.point(c, true, visible));
  EXPECT_TRUE(visible);
  ASSERT_EQ(r.calls.size(), 2u);
  expect_call(r.calls[0], 'm', 1, 1, 0, 1);
  expect_call(r.calls[1], 'd', 0, 1, 0, 1);  // (1, 1) is on the corner: inside
}

TEST(LineClipBox, HomogeneousBoundsScaleWithW) {
  Recorder r;
  double a[4] = {0, 0, 0, 2}, b[4] = {4, 0, 0, 2};
  ASSERT_TRUE(r.point(a, false));
  ASSERT_TRUE(r.point(b, true));
  ASSERT_EQ(r.calls.size(), 2u);
  expect_call(r.calls[1], 'd', 2, 0, 0, 2);  // x = w at the max plane
}

TEST(LineClipBox, SelectedPlanesAndInvalidBounds) {
  Recorder r;
  r.set_clip_against(false, false, false, false, true, false);
  double a[4] = {0, 0, 0, 1}, far[4] = {50, 0, 0, 1};
  ASSERT_TRUE(r.point(a, false));
  ASSERT_TRUE(r.point(far, true));
  ASSERT_EQ(r.calls.size(), 2u);
  expect_call(r.calls[1], 'd', 50, 0, 0, 1);

  double lo[3] = {0, 0, 0}, flat[3] = {1, 1, 0};
  EXPECT_FALSE(r.set_clip_bounds(lo, flat));
  EXPECT_FALSE(r.point(a, false));
  double seg[8] = {0, 0, 0, 1, 0.1, 0, 0, 1}, out[8];
  EXPECT_FALSE(r.clip_segment(seg, 0, out));
  double hi[3] = {1, 1, 1}, g_lo[3], g_hi[3];
  EXPECT_TRUE(r.set_clip_bounds(hi, lo));  // corners in either order
  r.get_clip_bounds(g_lo, g_hi);
  EXPECT_EQ(g_lo[0], 0);
  EXPECT_EQ(g_hi[2], 1);
  EXPECT_TRUE(r.point(a, false));
}

TEST(LineClipBox, SegmentCarriesExtraValues) {
  LineClipBox c;
  // x from -3 to 1, two extra values; the entry is at t = 0.5
  double seg[12] = {-3, 0, 0, 1, 10, 100, 1, 0, 0, 1, 20, 300}, out[12];
  ASSERT_TRUE(c.clip_segment(seg, 2, out));
  const double want[12] = {-1, 0, 0, 1, 15, 200, 1, 0, 0, 1, 20, 300};
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(out[i], want[i], 1e-12) << i;
  double gone[8] = {2, 0, 0, 1, 3, 0, 0, 1};
  EXPECT_FALSE(c.clip_segment(gone, 0, out));
  // crosses the corner region without touching the box
  double miss[8] = {-2, 0.5, 0, 1, 0.5, 3, 0, 1};
  EXPECT_FALSE(c.clip_segment(miss, 0, out));
}

TEST(LineClipRect, JitterShiftsACopy) {
  LineClipRect c;
  double seg[4] = {0, 0, 0.9, 0.9}, out[4];
  double jitter[2] = {0.5, -0.25};
  ASSERT_TRUE(c.clip_segment_with_jitter(seg, 0, out, jitter));
  EXPECT_EQ(seg[0], 0);  // caller's segment untouched
  EXPECT_EQ(seg[2], 0.9);
  // shifted: (0.5, -0.25) to (1.4, 0.65), cut at x = 1 (t = 5/9)
  EXPECT_NEAR(out[0], 0.5, 1e-12);
  EXPECT_NEAR(out[1], -0.25, 1e-12);
  EXPECT_NEAR(out[2], 1.0, 1e-12);
  EXPECT_NEAR(out[3], -0.25 + 0.9 * 5.0 / 9.0, 1e-12);
  double too_many[40] = {};
  EXPECT_FALSE(c.clip_segment_with_jitter(too_many, 16, too_many, jitter));
}

TEST(PolygonClipRect, SquareClippedToTheRectangleInOrder) {
  PolygonClipRect c(0);
  const double square[8] = {-2, -2, 2, -2, 2, 2, -2, 2};
  ASSERT_TRUE(c.clip_polygon_direct(4, square));
  int n = -1;
  double* p = c.get_polygon(n);
  ASSERT_EQ(n, 4);
  const double want[8] = {-1, 1, -1, -1, 1, -1, 1, 1};
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(p[i], want[i], 1e-12) << i;
}

TEST(PolygonClipRect, IndexedJitteredTriangleInterpolatesExtras) {
  PolygonClipRect c(1);
  // vertices (x, y, value); the triangle uses them out of order
  const double verts[9] = {0.5, 0.5, 9, 0, 0, 0, 0, 2, 4};
  const int index[3] = {1, 0, 2};
  const double jitter[2] = {0.25, 0};
  ASSERT_TRUE(c.clip_polygon_index_with_jitter(3, index, verts, jitter));
  int n = 0;
  double* p = c.get_polygon(n);
  // (0.25, 0, 0), (0.75, 0.5, 9), (0.25, 2, 4) cut at y = 1; the walk starts
  // from the last vertex, so the first crossing comes first
  ASSERT_EQ(n, 4);
  const double want[12] = {0.25, 1, 2, 0.25, 0, 0, 0.75, 0.5, 9, 0.75 - 0.5 / 3, 1, 9 - 5.0 / 3};
  for (int i = 0; i < 12; ++i) EXPECT_NEAR(p[i], want[i], 1e-12) << i;
}

TEST(PolygonClipBox, InsideOutsideAndRefusals) {
  PolygonClipBox c(0);
  const double inside[12] = {0, 0, 0, 1, 0.5, 0, 0, 1, 0, 0.5, 0, 1};
  ASSERT_TRUE(c.clip_polygon_direct(3, inside));
  int n = 0;
  double* p = c.get_polygon(n);
  ASSERT_EQ(n, 3);
  for (int i = 0; i < 12; ++i) EXPECT_EQ(p[i], inside[i]);

  const double beyond[12] = {-2, 0, 0, 1, -3, 0, 0, 1, -2, 0.5, 0, 1};
  ASSERT_TRUE(c.clip_polygon_direct(3, beyond));
  EXPECT_EQ(c.get_polygon(n), nullptr);
  EXPECT_EQ(n, 0);

  EXPECT_FALSE(c.clip_polygon_direct(2, inside));
  n = 5;
  EXPECT_EQ(c.get_polygon(n), nullptr);
  EXPECT_EQ(n, 0);
}

TEST(PolygonClipBox, ClipsAgainstHomogeneousPlanesWithExtras) {
  PolygonClipBox c(1);
  // a triangle with w = 2 reaching z = 4 (z/w = 2) at its apex
  const double tri[15] = {0, 0, 0, 2, 1, 1, 0, 0, 2, 1, 0, 0, 4, 2, 5};
  ASSERT_TRUE(c.clip_polygon_direct(3, tri));
  int n = 0;
  double* p = c.get_polygon(n);
  ASSERT_EQ(n, 4);
  for (int i = 0; i < n; ++i) {
    const double* v = p + 5 * i;
    EXPECT_LE(v[2], v[3] + 1e-12);  // z <= zmax * w
  }
  // the two cut points are half-way up the edges to the apex
  EXPECT_NEAR(p[2], 2, 1e-12);
  EXPECT_NEAR(p[4], 3, 1e-12);
  EXPECT_NEAR(p[5 * 3 + 2], 2, 1e-12);
  EXPECT_NEAR(p[5 * 3 + 4], 3, 1e-12);
}

TEST(PolygonClipBox, TablesGrowAndBoundsAreOrdered) {
  PolygonClipBox c(0);
  double a[3] = {2, 2, 2}, b[3] = {-2, -2, -2}, lo[3], hi[3];
  EXPECT_TRUE(c.set_polygon_clip_bounds(a, b));
  c.get_polygon_clip_bounds(lo, hi);
  EXPECT_EQ(lo[0], -2);
  EXPECT_EQ(hi[0], 2);
  std::vector<double> ring;
  for (int i = 0; i < 50; ++i) {
    double t = i * 2 * 3.14159265358979 / 50;
    ring.insert(ring.end(), {2.5 * std::cos(t), 2.5 * std::sin(t), 0, 1});
  }
  ASSERT_TRUE(c.clip_polygon_direct(50, ring.data()));
  EXPECT_GE(c.vertex_capacity, 150);
  int n = 0;
  double* p = c.get_polygon(n);
  ASSERT_GT(n, 8);  // eight cut points plus the arcs between them
  for (int i = 0; i < n; ++i) {
    EXPECT_LE(std::fabs(p[4 * i]), 2 + 1e-12);
    EXPECT_LE(std::fabs(p[4 * i + 1]), 2 + 1e-12);
  }
}

}  // namespace
