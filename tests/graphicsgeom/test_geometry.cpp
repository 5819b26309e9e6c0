// Geometry helpers and poly-line interpolation.
#include <gtest/gtest.h>

#include <cmath>

#include "graphicslib_geometry.h"

namespace {

// Checks geometry helpers and curve interpolation against hand-computed points. Results come back
// through output arrays and are compared by expect_vec3, with tolerance zero where the value must
// be exact. Where a call must leave its output alone, the array is first filled with 7 or 9 and
// then checked for that same filler.
constexpr double kPi = 3.14159265358979323846;

void expect_vec3(const double* got, double x, double y, double z, double tol = 1e-12) {
  EXPECT_NEAR(got[0], x, tol);
  EXPECT_NEAR(got[1], y, tol);
  EXPECT_NEAR(got[2], z, tol);
}

TEST(Geometry, SphericalCoordinates) {
  // The result is radius, azimuth, polar angle. The azimuth of -y comes back as 3*pi/2, not -pi/2,
  // so the expected value depends on the 0 to 2*pi range.
  Vector3 p = {0, -1, 0}, s;
  Geom_Cartesian_To_Spherical(s, p);
  expect_vec3(s, 1, 3 * kPi / 2, kPi / 2);
  Vector3 o = {0, 0, 0};
  Geom_Cartesian_To_Spherical(s, o);
  expect_vec3(s, 0, 0, 0, 0);
  // The reverse direction takes a negative azimuth: y = 2 * sin(pi/2) * sin(-pi/2) = -2.
  Vector3 in = {2, -kPi / 2, kPi / 2}, c;
  Geom_Spherical_To_Cartesian(c, in);
  expect_vec3(c, 0, -2, 0);
}

TEST(Geometry, HomogeneousOutcodeAndCorners) {
  Vector3 lo = {-1, -1, -1}, hi = {1, 1, 1};
  struct {
    // The bounds apply scaled by w. With w = 2, x = 3 exceeds 1 * 2 and sets 2, while x = -3 and z
    // = -3 fall below -2 and set 1 and 16.
    Vector4 p;
    int code;
  } cases[] = {
      {{0.5, 0, 0, 1}, 0},
      {{3, 0, 0, 2}, 2},
      {{-3, 0, -3, 2}, 1 + 16},
      {{2, 0, 0, 2}, 0},          // on the scaled face
      {{NAN, 0, 0, 1}, 1},        // NaN fails the "not below" test only
  };
  for (auto& c : cases) EXPECT_EQ(Geom_Homogeneous_Point_Clip(c.p, lo, hi), c.code);

  Vector3 a = {0, 0, 0}, b = {1, 2, 3}, out = {7, 7, 7};
  // Corners count from 1 and are not a plain bit code of the index: 7 takes the high bound on each
  // axis, but 8 goes back to low x.
  Geom_Select_Corner_From_Bounds(out, a, b, 7);
  expect_vec3(out, 1, 2, 3, 0);
  Geom_Select_Corner_From_Bounds(out, a, b, 8);
  expect_vec3(out, 0, 2, 3, 0);
  Geom_Select_Corner_From_Bounds(out, a, b, 4);
  expect_vec3(out, 1, 2, 0, 0);
  Vector3 keep = {7, 7, 7};
  Geom_Select_Corner_From_Bounds(keep, a, b, 0);
  Geom_Select_Corner_From_Bounds(keep, a, b, 9);
  expect_vec3(keep, 7, 7, 7, 0);
}

TEST(Geometry, DistancesNormalsAndCrossings) {
  Vector3 p = {0, 1, 0}, a = {0, 0, 0}, b = {2, 0, 0};
  EXPECT_DOUBLE_EQ(Geom_Distance_To_Line(p, a, b), 1.0);
  // Equal end points give no direction, so the distance to that single point is expected.
  EXPECT_DOUBLE_EQ(Geom_Distance_To_Line(p, a, a), 1.0);

  Vector3 s0 = {0, 0, 5}, s1 = {2, 0, -1}, n;
  // Only x and y matter: the direction (2, 0) turned a quarter left is (0, 1), whatever the z
  // values.
  Geom_2D_Normal_To_Line_Segment(n, s0, s1);
  expect_vec3(n, 0, 1, 0, 0);
  Geom_2D_Normal_To_Line_Segment(n, s0, s0);
  expect_vec3(n, 0, 0, 0, 0);

  Vector3 o = {0, 0, 0}, dx = {1, 0, 0}, q = {1, 5, 0}, dy = {0, 1, 0}, x = {9, 9, 9};
  // Each line is a point plus a direction, not two points.
  EXPECT_TRUE(Geom_2D_Intersection_Point_Of_Lines(x, o, dx, q, dy));
  expect_vec3(x, 1, 0, 0);
  // A slope of 1e-6 against the x axis already counts as parallel, so no crossing is reported.
  Vector3 nearly = {1, 1e-6, 0}, untouched = {9, 9, 9};
  EXPECT_FALSE(Geom_2D_Intersection_Point_Of_Lines(untouched, o, dx, q, nearly));
  expect_vec3(untouched, 9, 9, 9, 0);
}

TEST(Geometry, PlaneFrameIsRightHandedInThePlane) {
  Vector4 plane = {0, 0, 2, 3};  // unnormalised: z = 3 after normalising
  Vector3 origin, u, v, n;
  Geom_Find_Plane_Relative_Coord_System(plane, origin, u, v, n);
  expect_vec3(n, 0, 0, 1);
  expect_vec3(origin, 0, 0, 3);
  EXPECT_NEAR(Vector3_Dot(u, n), 0, 1e-15);
  EXPECT_NEAR(Vector3_Length(u), 1, 1e-15);
  Vector3 c;
  Vector3_Cross(c, u, v);
  expect_vec3(c, n[0], n[1], n[2]);
  // The test does not fix which way u and v point within the plane, so only z, which they cannot
  // change, is checked.
  Vector3 coords = {2, 3, 0}, p;
  Geom_Point_In_Plane_Relative_Coord_System(p, coords, origin, u, v, n);
  EXPECT_NEAR(p[2], 3, 1e-12);
}

TEST(Hermite, EndpointsAndClampedParameter) {
  Vector3 p0 = {0, 0, 0}, p1 = {1, 0, 0}, t = {1, 0, 0}, out;
  Hermite_Interpolate(p0, t, p1, t, 0.5, out);
  expect_vec3(out, 0.5, 0, 0);
  Hermite_Interpolate(p0, t, p1, t, -3, out);
  expect_vec3(out, 0, 0, 0, 0);
  Hermite_Interpolate(p0, t, p1, t, 7, out);
  expect_vec3(out, 1, 0, 0, 0);
  // NaN would slip through ordinary comparisons; here it must give the start point.
  Hermite_Interpolate(p0, t, p1, t, NAN, out);
  expect_vec3(out, 0, 0, 0, 0);
}

TEST(Interpolate, StraightAndCatmullRom) {
  const double line[3][3] = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}};
  Vector3 out;
  // The parameter covers segments equally, not by length: 0.75 * 2 segments = 1.5, the middle of
  // the second one.
  ASSERT_TRUE(Interpolate_Curve(1, line, 3, 0.75, out, false));
  expect_vec3(out, 1, 1, 0);
  ASSERT_TRUE(Interpolate_Curve(1, line, 3, 1.0, out, false));
  expect_vec3(out, 1, 2, 0, 0);
  ASSERT_TRUE(Interpolate_Curve(2, line, 3, 0.5, out, false));
  expect_vec3(out, 1, 0, 0, 0);  // passes exactly through the middle point

  const double even[3][3] = {{0, 0, 0}, {1, 0, 0}, {2, 0, 0}};
  ASSERT_TRUE(Interpolate_Curve(2, even, 3, 0.25, out, false));
  expect_vec3(out, 0.5, 0, 0);

  // the flat first segment clamps both tangents to zero
  const double bend[3][3] = {{0, 0, 0}, {1, 0, 0}, {2, 1, 0}};
  // The middle tangent has y = (1 - 0) / 2 = 0.5, and its Hermite weight at the half is -0.125,
  // which gives the dip to -0.0625. The final argument set to true removes it.
  ASSERT_TRUE(Interpolate_Curve(2, bend, 3, 0.25, out, false));
  expect_vec3(out, 0.5, -0.0625, 0);
  ASSERT_TRUE(Interpolate_Curve(2, bend, 3, 0.25, out, true));
  expect_vec3(out, 0.5, 0, 0);

  Vector3 keep = {9, 9, 9};
  EXPECT_FALSE(Interpolate_Curve(3, line, 3, 0.5, keep, false));
  EXPECT_FALSE(Interpolate_Curve(1, line, 1, 0.5, keep, false));
  expect_vec3(keep, 9, 9, 9, 0);
}

TEST(Interpolate, BySegmentAndAtX) {
  const double pts[3][3] = {{0, 0, 0}, {1, 0, 0}, {1, 2, 0}};
  Vector3 out;
  // The whole part picks the segment and the fraction the place in it; values beyond either end
  // clamp.
  ASSERT_TRUE(Interpolate_Curve_By_Segment(1, pts, 3, 1.5, out, false));
  expect_vec3(out, 1, 1, 0);
  ASSERT_TRUE(Interpolate_Curve_By_Segment(1, pts, 3, 99, out, false));
  expect_vec3(out, 1, 2, 0, 0);
  ASSERT_TRUE(Interpolate_Curve_By_Segment(1, pts, 3, -2, out, false));
  expect_vec3(out, 0, 0, 0, 0);

  const double ramp[2][3] = {{0, 0, 0}, {2, 4, 0}};
  ASSERT_TRUE(Interpolate_Curve_At_X(1, ramp, 2, 1, out, false));
  expect_vec3(out, 1, 2, 0);
  Vector3 keep = {9, 9, 9};
  // Unlike the segment parameter, an x outside the curve is refused rather than clamped.
  EXPECT_FALSE(Interpolate_Curve_At_X(1, ramp, 2, 3, keep, false));
  expect_vec3(keep, 9, 9, 9, 0);
  // a vertical segment gives its first point
  ASSERT_TRUE(Interpolate_Curve_At_X(1, pts, 3, 1, out, false));
  expect_vec3(out, 1, 0, 0, 0);
}

}  // namespace
