// Fitting Bezier paths to digitised points.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <vector>

#include "graphicslib_curve_fit.h"
#include "graphicslib_paths.h"

namespace {

TEST(CurveFit, TwoPointsGiveOneLine) {
  GraphicsPath path;
  // The z values are non-zero on purpose, so that the check below can see them cleared.
  double pts[2][3] = {{0, 0, 3}, {4, 1, -2}};
  ASSERT_TRUE(graphicspath_fit_to_2D_points(&path, pts, 2, 1.0));
  ASSERT_EQ(path.elem_count, 2);
  EXPECT_EQ(path.elems[0].type, GP_MOVETO);
  EXPECT_EQ(path.elems[1].type, GP_LINETO);
  EXPECT_EQ(pts[0][2], 0);  // z cleared in the caller's array
  EXPECT_EQ(pts[1][2], 0);
  EXPECT_EQ(path.elems[1].data[0], 4);
}

TEST(CurveFit, CollinearPointsPutTheHandlesOnTheEnds) {
  GraphicsPath path;
  double pts[3][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  ASSERT_TRUE(graphicspath_fit_to_2D_points(&path, pts, 3, 1.0));
  ASSERT_EQ(path.elem_count, 4);
  EXPECT_EQ(path.elems[1].type, GP_CURVETO);
  EXPECT_EQ(path.elems[2].type, GP_CURVETO_A);
  EXPECT_EQ(path.elems[3].type, GP_CURVETO_B);
  // A curve takes three elements, with the end point first and the two handles after it. Here the
  // end is (2, 0), the first handle sits on the start (0, 0) and the second on the end.
  const double want[3][3] = {{2, 0, 0}, {0, 0, 0}, {2, 0, 0}};
  for (int e = 0; e < 3; ++e)
    for (int i = 0; i < 3; ++i) EXPECT_NEAR(path.elems[1 + e].data[i], want[e][i], 1e-12);
  for (int v = 0; v < path.vertex_count; ++v)
    EXPECT_EQ(path.elems[path.vertex_table[v]].flags & GP_FLAG_CONTINUITY, 1) << v;
}

// A quarter circle sampled densely: every point lies within the tolerance of
// the fitted curve, and the curve starts and ends on the first and last point.
TEST(CurveFit, ArcWithinTolerance) {
  const int n = 40;
  std::vector<double> flat(3 * n);
  // Views the flat vector as rows of x, y, z, the array shape the fit takes and writes to.
  double (*pts)[3] = reinterpret_cast<double (*)[3]>(flat.data());
  for (int i = 0; i < n; ++i) {
    double t = (3.14159265358979 / 2) * i / (n - 1);
    pts[i][0] = 100 * std::cos(t);
    pts[i][1] = 100 * std::sin(t);
    pts[i][2] = 5;
  }
  // The tolerance is squared, so 4.0 allows a point to lie 2 units off a curve of radius 100.
  const double error = 4.0;  // squared distance
  GraphicsPath path;
  ASSERT_TRUE(graphicspath_fit_to_2D_points(&path, pts, n, error));
  ASSERT_GE(path.vertex_count, 2);
  EXPECT_EQ(path.elems[path.vertex_table[0]].data[0], 100);
  const double* end = path.elems[path.vertex_table[path.vertex_count - 1]].data;
  EXPECT_NEAR(end[0], pts[n - 1][0], 1e-9);
  EXPECT_NEAR(end[1], pts[n - 1][1], 1e-9);

  // sample every Bezier segment finely and measure each input point's distance
  std::vector<std::array<double, 2>> curve;
  // Starts at 1 because each segment begins at the vertex before it; vertex_table maps a vertex to
  // its element index.
  for (int v = 1; v < path.vertex_count; ++v) {
    int e = path.vertex_table[v];
    const double* p0 = path.elems[path.vertex_table[v - 1]].data;
    ASSERT_EQ(path.elems[e].type, GP_CURVETO);
    // Elements are stored end, first handle, second handle, so p3 comes from e, p1 from e + 1 and
    // p2 from e + 2.
    const double* p3 = path.elems[e].data;
    const double* p1 = path.elems[e + 1].data;
    const double* p2 = path.elems[e + 2].data;
    // The arc is about 157 long, so even a single segment gets samples roughly 0.4 apart, well
    // below the tolerance of 2.
    for (int k = 0; k <= 400; ++k) {
      double u = k / 400.0, a = (1 - u) * (1 - u) * (1 - u), b = 3 * u * (1 - u) * (1 - u),
             c = 3 * u * u * (1 - u), d = u * u * u;
      curve.push_back({a * p0[0] + b * p1[0] + c * p2[0] + d * p3[0],
                       a * p0[1] + b * p1[1] + c * p2[1] + d * p3[1]});
    }
  }
  for (int i = 0; i < n; ++i) {
    double best = 1e30;
    for (auto& q : curve) {
      double dx = q[0] - pts[i][0], dy = q[1] - pts[i][1];
      // The nearest sample can be no closer than the curve itself, so sampling makes this check
      // slightly stricter, not looser.
      best = std::min(best, dx * dx + dy * dy);
    }
    EXPECT_LT(best, error) << i;
    EXPECT_EQ(pts[i][2], 0);
  }
}

TEST(CurveFit, TooFewPointsIsRefused) {
  GraphicsPath path;
  double one[1][3] = {{1, 2, 3}};
  EXPECT_FALSE(graphicspath_fit_to_2D_points(&path, one, 1, 1.0));
  // The point's z is cleared even though the fit is refused.
  EXPECT_EQ(one[0][2], 0);
  EXPECT_FALSE(graphicspath_fit_to_2D_points(&path, one, 0, 1.0));
}

}  // namespace
