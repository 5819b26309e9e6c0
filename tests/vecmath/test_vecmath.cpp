// Vector and matrix maths: the degenerate-length and clamp rules, the matrix
// layout (column-major, column vectors), both inversion paths, rotations and
// projections, with numpy as the oracle for general products and inverses.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include "kxtest.h"
#include "noiselib.h"
#include "vecmath.h"

namespace {

constexpr double kPi = 3.14159265358979323846;

// Reads as many components from got as want lists, so got must hold at least that many. A tol of 0
// demands equality, because EXPECT_NEAR then accepts no difference. A NaN component fails at any
// tolerance.
void expect_vec(const double* got, std::initializer_list<double> want, double tol = 1e-12) {
  int i = 0;
  for (double w : want) {
    EXPECT_NEAR(got[i], w, tol) << "component " << i;
    ++i;
  }
}

TEST(Vector3, NormReturnsLengthAndLeavesTinyVectorsAlone) {
  Vector3 z = {0, 0, 0};
  EXPECT_EQ(Vector3_Norm(z), 0.0);
  expect_vec(z, {0, 0, 0}, 0);
  Vector3 v = {3, 4, 0};
  EXPECT_DOUBLE_EQ(Vector3_Norm(v), 5.0);
  // The expected values are built as component times reciprocal length, not component over length.
  // In doubles 3 * (1.0 / 5) is 0.6000000000000001 while 3 / 5.0 is 0.6, and the zero tolerance
  // tells the two apart.
  expect_vec(v, {3 * (1.0 / 5), 4 * (1.0 / 5), 0}, 0);
  // just under the threshold: length reported, destination not written
  Vector3 tiny = {5e-11, 0, 0}, dst = {7, 7, 7};
  EXPECT_DOUBLE_EQ(Vector3_Norm(dst, tiny), 5e-11);
  expect_vec(dst, {7, 7, 7}, 0);
}

TEST(Vector3, ClampSwapsBoundsAndSendsNanLow) {
  // The bounds are passed high first. -1 ends at 0, 0.5 lies inside and stays, and NaN ends at the
  // lower bound after the swap.
  Vector3 v = {-1, 0.5, NAN};
  Vector3_Clamp(v, 1.0, 0.0);
  expect_vec(v, {0, 0.5, 0}, 0);
  Vector3 lo = {0, 0, 0}, hi = {1, 2, 3}, w = {5, NAN, -1};
  Vector3_Clamp_Vector3(w, lo, hi);
  expect_vec(w, {1, 0, 0}, 0);
}

TEST(Vector3, MinMaxAndBox) {
  Vector3 a = {1, 5, NAN}, b = {2, 3, 0}, mn, mx;
  Vector3_VMin(mn, a, b);
  Vector3_VMax(mx, a, b);
  // VMin: b replaces a unless b >= a (so NaN in a is replaced);
  // VMax: b replaces only when greater (NaN in a stays).
  expect_vec(mn, {1, 3, 0}, 0);
  // The maximum is checked one component at a time, because the NaN kept in the third could never
  // pass expect_vec.
  EXPECT_EQ(mx[0], 2);
  EXPECT_EQ(mx[1], 5);
  EXPECT_TRUE(std::isnan(mx[2]));

  // The point face lies on the x = 2 side, so it shows that the bounds are inclusive. The box
  // corners may come in either order. The point out is beyond the same side by 0.0001 and must be
  // refused.
  Vector3 hi = {2, 2, 2}, lo = {0, 0, 0}, face = {2, 1, 0}, out = {2.0001, 1, 1};
  EXPECT_TRUE(Vector3_In_Box(face, lo, hi));
  EXPECT_TRUE(Vector3_In_Box(face, hi, lo));
  EXPECT_FALSE(Vector3_In_Box(out, hi, lo));
}

TEST(Vector3, CrossLerpAndConversions) {
  Vector3 x = {1, 0, 0}, y = {0, 1, 0}, c;
  Vector3_Cross(c, x, y);
  expect_vec(c, {0, 0, 1}, 0);
  Vector3 l;
  Vector3_Lerp(l, x, y, 2.0);  // t is not clamped
  expect_vec(l, {-1, 2, 0}, 0);
  Vector4 h = {9, 9, 9, 9};
  // The insertion must leave the fourth component at its old 9, while the conversion below
  // overwrites it with 1.
  Vector3_Insert_Into_Vector4(h, x);
  expect_vec(h, {1, 0, 0, 9}, 0);
  Vector3_To_Vector4(h, y);
  expect_vec(h, {0, 1, 0, 1}, 0);
}

TEST(Vector4, HomogeneousDivisionOnlyForUsableW) {
  struct {
    Vector4 in;
    Vector3 want;
  } cases[] = {
      {{2, 4, 6, 2}, {1, 2, 3}},
      {{2, 4, 6, 0}, {2, 4, 6}},
      {{2, 4, 6, 1e-11}, {2, 4, 6}},
      {{2, 4, 6, -2}, {-1, -2, -3}},
  };
  // A w of 0 or 1e-11 is too small to divide by, so x, y and z come through unchanged. The test is
  // on magnitude, not sign: w = -2 still divides and turns 2, 4, 6 into -1, -2, -3.
  for (auto& c : cases) {
    Vector3 out;
    Vector4_To_Vector3(out, c.in);
    expect_vec(out, {c.want[0], c.want[1], c.want[2]});
  }
}

TEST(Vector, RandomRangeDrawsFromGeneratorInComponentOrder) {
  // Two generators with the same seed give the same sequence, so b replays what a handed to the
  // call. Exact equality needs one ranged draw per component, taken from x to w; an extra or
  // reordered draw would shift the later values.
  MTRandom a(5489), b(5489);
  Vector4 lo = {0, 10, -1, 100}, hi = {1, 20, 1, 200}, got;
  Vector4_Random_Range(got, lo, hi, &a);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(got[i], b.double_random_in_range(lo[i], hi[i]));
}

TEST(Matrix4, LayoutIsColumnMajorOnColumnVectors) {
  Matrix4 t;
  Matrix4_Translate(t, 1, 2, 3);
  EXPECT_EQ(t[12], 1);
  EXPECT_EQ(t[13], 2);
  EXPECT_EQ(t[14], 3);
  Vector4 p = {1, 1, 1, 1}, q;
  Matrix4_X_Vector4(q, t, p);
  expect_vec(q, {2, 3, 4, 1}, 0);

  // Matrix4_X_Vector3 ignores the bottom row and does not divide
  Matrix4 m;
  Matrix4_Translate(m, 1, 2, 3);
  // These two entries belong to the bottom row. With them the fourth coordinate of the product
  // would be 5 * 1 + 7 = 12, so a division would show up in the result at once.
  m[3] = 5;
  m[15] = 7;
  Vector3 v = {1, 1, 1}, r;
  Matrix4_X_Vector3(r, m, v);
  expect_vec(r, {2, 3, 4}, 0);
}

TEST(Matrix4, InPlaceProductOrderFlag) {
  Matrix4 a, b, ab, ba, x;
  Matrix4_Translate(a, 1, 0, 0);
  Matrix4_Scale(b, 2, 2, 2);
  Matrix4_X_Matrix4(ab, a, b);
  Matrix4_X_Matrix4(ba, b, a);
  Matrix4_Copy(x, a);
  // With true the other matrix goes on the left, giving b·x; with false it goes on the right,
  // giving x·b. x is reloaded from a in between, since the call overwrites it.
  Matrix4_X_Matrix4(x, b, true);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(x[i], ba[i]) << i;
  Matrix4_Copy(x, a);
  Matrix4_X_Matrix4(x, b, false);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(x[i], ab[i]) << i;
  EXPECT_EQ(ab[12], 1);  // a·b: scale first, then translate
  EXPECT_EQ(ba[12], 2);
}

TEST(Matrix4, InvertAffineAndSingular) {
  Matrix4 t, inv;
  // Starts at a value the translation cannot have as its determinant, so the check for 1 proves
  // that the call wrote it.
  double det = -1;
  Matrix4_Translate(t, 1, 2, 3);
  ASSERT_TRUE(Matrix4_Invert(inv, t, &det));
  EXPECT_EQ(det, 1);
  EXPECT_EQ(inv[12], -1);
  EXPECT_EQ(inv[13], -2);
  EXPECT_EQ(inv[14], -3);
  EXPECT_EQ(inv[3], 0);
  EXPECT_EQ(inv[7], 0);
  EXPECT_EQ(inv[11], 0);
  EXPECT_EQ(inv[15], 1);

  Matrix4 z;
  Matrix4_Identity(z);
  z[4] = z[5] = z[6] = z[7] = 0;  // zero column 1
  Matrix4 out;
  // The 42s show that a failed inversion still writes its outputs: the determinant becomes 0 and
  // the matrix becomes the identity. i % 5 == 0 picks the diagonal entries 0, 5, 10 and 15.
  for (double& e : out) e = 42;
  det = 42;
  EXPECT_FALSE(Matrix4_Invert(out, z, &det));
  EXPECT_EQ(det, 0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(out[i], (i % 5 == 0) ? 1.0 : 0.0);

  // The second column is twice the first, so the matrix is singular. The null pointer shows that
  // the determinant may be left out.
  Matrix3 s3 = {1, 2, 3, 2, 4, 6, 0, 0, 1}, o3;
  EXPECT_FALSE(Matrix3_Invert(o3, s3, nullptr));
}

// General products and inverses against numpy, over matrices with a
// projective bottom row (the full cofactor path) and an affine one.
TEST(Matrix, ProductsAndInversesMatchNumpy) {
  const double a[16] = {2, 0.5, -1, 0.25, 1, 3, 0, -0.5, 0, 1, 4, 1, 1, -2, 0.5, 3};
  const double b[16] = {1, 0, 0, 0, 0.3, 2, 0, 0, -1, 0.5, 1.5, 0, 4, 5, 6, 1};
  std::ostringstream script;
  // 17 significant digits are enough for a double to survive the trip through text unchanged, so
  // numpy works on the same inputs.
  script.precision(17);
  script << "import numpy as np\n"
         << "a=np.array([";
  // The arrays are stored by columns but numpy fills rows, hence the .T after each reshape. The
  // script transposes again before printing, so the numbers come back in storage order.
  for (double v : a) script << v << ",";
  script << "]).reshape(4,4).T\nb=np.array([";
  for (double v : b) script << v << ",";
  script << "]).reshape(4,4).T\n"
         << "for m in (a@b, np.linalg.inv(a), np.linalg.inv(b), np.linalg.inv(a[:3,:3])):\n"
         << "  print(' '.join(repr(float(x)) for x in m.T.flatten()))\n"
         << "print(repr(float(np.linalg.det(a))))\n";
  auto res = kxtest::run({KX_PYTHON, "-c", script.str()});
  ASSERT_EQ(res.status, 0) << res.output;
  std::istringstream in(res.output);
  double want_ab[16], want_ia[16], want_ib[16], want_i3[9], want_det;
  // The reads must follow the order in which the script prints: product, inverse of a, inverse of
  // b, inverse of the 3x3 part, determinant. The stream check after them catches output that is
  // short or not numeric.
  for (double& v : want_ab) in >> v;
  for (double& v : want_ia) in >> v;
  for (double& v : want_ib) in >> v;
  for (double& v : want_i3) in >> v;
  in >> want_det;
  ASSERT_TRUE(in) << res.output;

  Matrix4 ab, ia, ib;
  Matrix4_X_Matrix4(ab, a, b);
  double det = 0;
  ASSERT_TRUE(Matrix4_Invert(ia, a, &det));
  EXPECT_NEAR(det, want_det, 1e-12 * std::fabs(want_det));
  ASSERT_TRUE(Matrix4_Invert(ib, b, nullptr));
  for (int i = 0; i < 16; ++i) {
    EXPECT_NEAR(ab[i], want_ab[i], 1e-12) << i;
    EXPECT_NEAR(ia[i], want_ia[i], 1e-12) << i;
    EXPECT_NEAR(ib[i], want_ib[i], 1e-12) << i;
  }
  Matrix3 a3, i3;
  Matrix3_From_Matrix4(a3, a);
  ASSERT_TRUE(Matrix3_Invert(i3, a3, nullptr));
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(i3[i], want_i3[i], 1e-12) << i;
}

TEST(Matrix4, RotationsAreRightHanded) {
  Matrix4 m;
  Vector4 x = {1, 0, 0, 1}, y = {0, 1, 0, 1}, z = {0, 0, 1, 1}, r;
  // Quarter turns must carry x to y, y to z and z to x. The default tolerance is needed because
  // the cosine of kPi / 2 is not exactly zero in doubles.
  Matrix4_Rotate_About_Z(m, kPi / 2);
  Matrix4_X_Vector4(r, m, x);
  expect_vec(r, {0, 1, 0, 1});
  Matrix4_Rotate_About_X(m, kPi / 2);
  Matrix4_X_Vector4(r, m, y);
  expect_vec(r, {0, 0, 1, 1});
  Matrix4_Rotate_About_Y(m, kPi / 2);
  Matrix4_X_Vector4(r, m, z);
  expect_vec(r, {1, 0, 0, 1});

  // about an unnormalised axis equals the frame rotation
  Vector3 axis = {0, 0, 5};
  Matrix4 rz, rv;
  for (double angle : {0.3, -1.7, 2.9}) {
    Matrix4_Rotate_About_Z(rz, angle);
    Matrix4_Rotate_About_Vector3(rv, axis, angle);
    for (int i = 0; i < 16; ++i) EXPECT_NEAR(rv[i], rz[i], 1e-15) << i;
  }
  // a zero axis yields the identity
  Vector3 none = {0, 0, 0};
  Matrix4_Rotate_About_Vector3(rv, none, 1.0);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(rv[i], (i % 5 == 0) ? 1.0 : 0.0);
}

TEST(Matrix4, Projections) {
  Matrix4 m;
  // Both calls below have an empty extent, near equal to far and left equal to right. They must
  // return false and leave the 9s in place.
  for (double& e : m) e = 9;
  EXPECT_FALSE(Matrix4_Projection_Frustum(m, -1, 1, -1, 1, 2, 2));
  EXPECT_FALSE(Matrix4_Projection_Ortho(m, 1, 1, -1, 1, 1, 3));
  for (double e : m) EXPECT_EQ(e, 9);

  ASSERT_TRUE(Matrix4_Projection_Frustum(m, -1, 1, -1, 1, 1, 3));
  // With near 1 and far 3, entry 10 is -(3 + 1) / (3 - 1) = -2 and entry 14 is -2 * 3 * 1 / (3 -
  // 1) = -3. The -1 in entry 11 puts -z into w.
  const double want[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, -2, -1, 0, 0, -3, 0};
  for (int i = 0; i < 16; ++i) EXPECT_EQ(m[i], want[i]) << i;

  Matrix4 va, fr;
  // The angle is the vertical one and the 2 is width over height. Half of 90 degrees at near
  // distance 1 gives a half height of 1 and so a half width of 2, as in the frustum below.
  ASSERT_TRUE(Matrix4_Projection_ViewAngle(va, kPi / 2, 2, 1, 10));
  ASSERT_TRUE(Matrix4_Projection_Frustum(fr, -2, 2, -1, 1, 1, 10));
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(va[i], fr[i], 1e-15) << i;

  // ortho maps its box corners onto the unit cube
  ASSERT_TRUE(Matrix4_Projection_Ortho(m, 0, 4, 0, 2, 1, 5));
  // The view looks down negative z, so near 1 and far 5 are the planes z = -1 and z = -5, which
  // map to -1 and +1.
  Vector4 lo = {0, 0, -1, 1}, hi = {4, 2, -5, 1}, r;
  Matrix4_X_Vector4(r, m, lo);
  expect_vec(r, {-1, -1, -1, 1});
  Matrix4_X_Vector4(r, m, hi);
  expect_vec(r, {1, 1, 1, 1});
}

TEST(Matrix, FloatConversionKeepsStorageOrder) {
  Matrix4 m, back;
  // These values have no exact float form, so the conversion rounds them. The way back widens the
  // rounded float and does not recover the original double.
  for (int i = 0; i < 16; ++i) m[i] = i + 0.1;
  FloatMatrix4 f;
  Matrix4_To_FloatMatrix4(f, m);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(f[i], static_cast<float>(i + 0.1));
  FloatMatrix4_To_Matrix4(back, f);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(back[i], static_cast<double>(f[i]));
}

TEST(Print, MatrixInMathematicalLayoutAndVectorFrame) {
  kxtest::TempDir dir;
  std::string path = dir / "print.txt";
  FILE* f = std::fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  Matrix4 t;
  Matrix4_Translate(t, 1, 2, 3);
  // A null title prints the type name in the heading. The translation must appear in the last
  // printed column, although it is stored in entries 12 to 14.
  Matrix4_Print(t, f, nullptr);
  Vector3 v = {1, 2, 3};
  Vector3_Print(v, f, "pos");
  Vector3_Print(v, nullptr, "ignored");  // a null stream prints nothing
  // The file must be closed before it is read back, or buffered text could be missing.
  std::fclose(f);
  EXPECT_EQ(kxtest::read_file(path),
            "+------- Matrix4 -------\n"
            "| 1.000000 0.000000 0.000000 1.000000\n"
            "| 0.000000 1.000000 0.000000 2.000000\n"
            "| 0.000000 0.000000 1.000000 3.000000\n"
            "| 0.000000 0.000000 0.000000 1.000000\n"
            "+----------------------\n"
            "+--- pos \n"
            "| 1.000000 2.000000 3.000000\n"
            "+---\n");
}

}  // namespace
