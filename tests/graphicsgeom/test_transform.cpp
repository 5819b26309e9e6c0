// The transform stacks: depth limits, composition order with the inverses
// kept in step, normal matrices, projections and the copy constructor.
#include <gtest/gtest.h>

#include <cmath>

#include "graphicslib_transform.h"

namespace {

// Checks that the transform stacks keep each matrix in step with its inverse and, on the modelview
// stack, with its normal matrix. A fresh object works on modelview until projection() is called,
// and composing calls change the top of the selected stack. Tests then read the matrices back or
// carry a point forward and back again. The proj_aspect_changed flag stays set until cleared, so
// tests clear it before the call they examine.
void expect_vec3(const double* got, double x, double y, double z, double tol = 1e-12) {
  EXPECT_NEAR(got[0], x, tol);
  EXPECT_NEAR(got[1], y, tol);
  EXPECT_NEAR(got[2], z, tol);
}

void expect_identity_product(const double* a, const double* b) {
  Matrix4 p;
  Matrix4_X_Matrix4(p, a, b);
  // Indices 0, 5, 10 and 15 are the diagonal in either row or column order.
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(p[i], (i % 5 == 0) ? 1.0 : 0.0, 1e-12) << i;
}

TEST(GeometricTransform, FreshObjectAndStackLimits) {
  GeometricTransform g;
  EXPECT_EQ(g.get_stack_index(), 0);
  g.projection();
  EXPECT_EQ(g.get_stack_index(), 0);
  EXPECT_TRUE(g.proj_aspect_changed);
  Vector3 p = {0.25, -3, 7}, q;
  g.model_to_proj(p, q);
  expect_vec3(q, 0.25, -3, 7, 0);

  g.modelview();
  EXPECT_FALSE(g.pop());
  // Starting at index 0, 99 pushes fill a stack of 100 entries; the next must fail without moving
  // the index.
  for (int i = 0; i < 99; ++i) ASSERT_TRUE(g.push()) << i;
  EXPECT_FALSE(g.push());
  EXPECT_EQ(g.get_stack_index(), 99);
}

TEST(GeometricTransform, PopRestoresMatrixInverseAndNormal) {
  GeometricTransform g;
  // The saved state must differ from identity, or a pop that merely reset the top would pass.
  g.rotate_z(30, true);
  Matrix4 m0, i0, n0, m1, i1, n1;
  g.get_stack_top(m0);
  g.get_stack_top_inverse(i0);
  ASSERT_TRUE(g.get_stack_top_normal(n0));
  ASSERT_TRUE(g.push());
  g.translate(1, 2, 3);
  g.scale(2, 3, 4);
  ASSERT_TRUE(g.pop());
  g.get_stack_top(m1);
  g.get_stack_top_inverse(i1);
  g.get_stack_top_normal(n1);
  for (int i = 0; i < 16; ++i) {
    // Equality is exact because pop must return the stored entry; undoing the steps by arithmetic
    // could leave rounding errors.
    EXPECT_EQ(m0[i], m1[i]);
    EXPECT_EQ(i0[i], i1[i]);
    EXPECT_EQ(n0[i], n1[i]);
  }
}

TEST(GeometricTransform, PreAndPostComposition) {
  // By default the newest transform reaches the point first: 1 * 2 + 1 = 3. After post_compose the
  // calls act in the order written: (1 + 1) * 2 = 4.
  struct {
    bool post;
    double want_x;
  } cases[] = {{false, 3}, {true, 4}};
  for (auto& c : cases) {
    GeometricTransform g;
    if (c.post) g.post_compose();
    g.translate(1, 0, 0);
    g.scale(2, 2, 2);
    Vector3 p = {1, 0, 0}, v, back;
    g.model_to_view(p, v);
    expect_vec3(v, c.want_x, 0, 0);
    g.view_to_model(v, back);
    expect_vec3(back, 1, 0, 0);
    Matrix4 m, inv;
    g.get_stack_top(m);
    g.get_stack_top_inverse(inv);
    expect_identity_product(m, inv);
  }
}

TEST(GeometricTransform, ScaleFactorsNeverReachZero) {
  // Zero and a tiny negative factor both become +1e-10, which keeps the inverse finite at 1e10.
  struct {
    double s;
  } cases[] = {{0.0}, {-1e-12}};
  for (auto& c : cases) {
    GeometricTransform g;
    g.scale(c.s, 1, 1);
    Matrix4 m, inv;
    g.get_stack_top(m);
    g.get_stack_top_inverse(inv);
    EXPECT_EQ(m[0], 1e-10);
    EXPECT_EQ(inv[0], 1e10);
  }
}

TEST(GeometricTransform, NormalMatrixIgnoresTranslation) {
  GeometricTransform g;
  g.translate(5, 6, 7);
  Matrix4 n;
  ASSERT_TRUE(g.get_stack_top_normal(n));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(n[i], (i % 5 == 0) ? 1.0 : 0.0);
  g.rotate_z(90, true);
  Vector3 nx = {1, 0, 0}, out, back;
  g.normal_model_to_view(nx, out);
  expect_vec3(out, 0, 1, 0);
  g.normal_view_to_model(out, back);
  expect_vec3(back, 1, 0, 0);
  // non-uniform scale: normals take the inverse transpose
  GeometricTransform s;
  s.scale(2, 1, 1);
  // The inverse transpose of scale (2, 1, 1) is (0.5, 1, 1). The result is not brought back to
  // unit length.
  Vector3 diag = {1, 1, 0};
  s.normal_model_to_view(diag, out);
  expect_vec3(out, 0.5, 1, 0);

  // The projection stack carries no normal matrix, so the request fails and the buffer keeps its
  // filler.
  g.projection();
  Matrix4 keep;
  for (double& e : keep) e = 3;
  EXPECT_FALSE(g.get_stack_top_normal(keep));
  for (double e : keep) EXPECT_EQ(e, 3);
}

TEST(GeometricTransform, Projections) {
  GeometricTransform g;
  g.projection();
  g.proj_aspect_changed = false;
  // Equal left and right give zero width; the refusal must leave matrix, aspect and flag alone.
  EXPECT_FALSE(g.frustum(1, 1, -1, 1, 1, 10));
  EXPECT_EQ(g.proj_aspect, 1.0);
  EXPECT_FALSE(g.proj_aspect_changed);
  Matrix4 top;
  g.get_stack_top(top);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(top[i], (i % 5 == 0) ? 1.0 : 0.0);

  // Half height is 1 * tan(45 degrees) = 1 and aspect 2 makes half width 2, hence the frustum
  // bounds below.
  ASSERT_TRUE(g.field_of_view(90, 2, 1, 10, true));
  EXPECT_EQ(g.proj_aspect, 2.0);
  EXPECT_TRUE(g.proj_aspect_changed);
  Matrix4 want, inv;
  Matrix4_Projection_Frustum(want, -2, 2, -1, 1, 1, 10);
  g.get_stack_top(top);
  for (int i = 0; i < 16; ++i) EXPECT_NEAR(top[i], want[i], 1e-15) << i;
  g.get_stack_top_inverse(inv);
  expect_identity_product(top, inv);

  // a point on the near plane's corner lands on the NDC corner and back
  Vector3 corner = {2, 1, -1}, ndc, back;
  g.model_to_proj(corner, ndc);
  expect_vec3(ndc, 1, 1, -1);
  g.proj_to_model(ndc, back);
  expect_vec3(back, 2, 1, -1);
}

TEST(GeometricTransform, CopyTakesLiveEntriesAndFlagsAspect) {
  GeometricTransform g;
  g.translate(1, 2, 3);
  ASSERT_TRUE(g.push());
  g.scale(2, 2, 2);
  g.projection();
  ASSERT_TRUE(g.orthographic(-2, 2, -1, 1, -1, 1));
  // Cleared so that a set flag in the copy can only come from the copy constructor.
  g.proj_aspect_changed = false;
  GeometricTransform c(g);
  EXPECT_TRUE(c.proj_aspect_changed);
  EXPECT_EQ(c.proj_aspect, 2.0);
  EXPECT_EQ(c.matrix_mode, GeometricTransform::kProjection);
  EXPECT_EQ(c.modelview_index, 1);
  Vector3 p = {1, 1, 0}, a, b;
  g.model_to_proj(p, a);
  c.model_to_proj(p, b);
  expect_vec3(b, a[0], a[1], a[2], 0);
  c.modelview();
  // Popping the copy exposes its lower entry, which holds just the translation: (1, 1, 0) becomes
  // (2, 3, 3). A copy of the top alone would fail here.
  ASSERT_TRUE(c.pop());
  c.model_to_view(p, b);
  expect_vec3(b, 2, 3, 3, 0);
}

TEST(GeometricTransform, ProjBoxBoundsTheCube) {
  GeometricTransform g;
  g.scale(2, 3, 1);
  Vector3 centre = {1, 1, 1}, lo, hi;
  // The cube spans 0.5 to 1.5 on each axis before the scale, so x becomes 1 to 3 and y 1.5 to 4.5.
  g.proj_box(centre, 0.5, lo, hi);
  expect_vec3(lo, 1, 1.5, 0.5, 0);
  expect_vec3(hi, 3, 4.5, 1.5, 0);
}

}  // namespace
