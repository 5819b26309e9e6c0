// KRVF / KRVFT: refusals, the structure the spectrum forces on the built
// field (zero mean, mirror symmetry in x and y, a real field), sampling and
// the time pair's one-build-per-step rule.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "noiselib.h"

namespace {

double at(const double* a, int N, int x, int y, int z) { return a[x + N * (y + N * z)]; }

}  // namespace

TEST(KRVF, RefusesBadSizesAndKeepsThePreviousField) {
  KRVF f;
  ASSERT_EQ(f.set_parameters(3, 2, 1.0, 1.0), 1);
  EXPECT_EQ(f.grid_size, 4);
  std::vector<double> before(f.ux_re, f.ux_re + 64);
  struct Case {
    int n;
    double k;
  } refused[] = {{48, 4.0}, {1, 4.0}, {512, 4.0}, {0, 4.0}, {4, 0.5}};
  for (const Case& c : refused) {
    EXPECT_EQ(f.set_parameters(9, c.n, c.k, 1.0), 0) << c.n << " " << c.k;
    EXPECT_EQ(f.grid_size, 4);
    EXPECT_EQ(f.seed, 3);
    EXPECT_EQ(std::memcmp(before.data(), f.ux_re, 64 * sizeof(double)), 0);
  }
  // The generators live only during a build.
  EXPECT_EQ(f.seed_generator, nullptr);
  for (MTRandom* g : f.draw_generators) EXPECT_EQ(g, nullptr);
}

TEST(KRVF, BuiltFieldIsRealZeroMeanAndMirroredInXAndY) {
  KRVF f;
  ASSERT_EQ(f.set_parameters(1234, 8, 2.0, 1.0), 1);
  const int N = f.grid_size;
  ASSERT_EQ(N, 16);
  const double* comps[3] = {f.ux_re, f.uy_re, f.uz_re};
  const double* imags[3] = {f.ux_im, f.uy_im, f.uz_im};
  double scale = 0;
  for (const double* c : comps)
    for (int i = 0; i < N * N * N; i++) scale = std::fmax(scale, std::fabs(c[i]));
  ASSERT_GT(scale, 0.0);
  const double tol = 1e-9 * scale;
  for (int k = 0; k < 3; k++) {
    double sum = 0, imag = 0;
    for (int i = 0; i < N * N * N; i++) {
      sum += comps[k][i];
      imag = std::fmax(imag, std::fabs(imags[k][i]));
    }
    EXPECT_NEAR(sum / (N * N * N), 0.0, tol) << "component " << k;
    EXPECT_LT(imag, tol) << "component " << k << " not real";
  }
  // Mirror symmetric in x and in y, not in z.
  double z_asym = 0;
  for (int k = 0; k < 3; k++)
    for (int z = 0; z < N; z++)
      for (int y = 0; y < N; y++)
        for (int x = 0; x < N; x++) {
          double v = at(comps[k], N, x, y, z);
          ASSERT_NEAR(at(comps[k], N, (N - x) % N, y, z), v, tol);
          ASSERT_NEAR(at(comps[k], N, x, (N - y) % N, z), v, tol);
          z_asym = std::fmax(z_asym, std::fabs(at(comps[k], N, x, y, (N - z) % N) - v));
        }
  EXPECT_GT(z_asym, 1e3 * tol);
}

TEST(KRVF, NoEnergyAboveTheGridMeansAZeroField) {
  KRVF f;
  // n sqrt(3) = 6.93 for n = 4: no wave vector is longer.
  ASSERT_EQ(f.set_parameters(5, 4, 7.0, 1.0), 1);
  const int cells = f.grid_size * f.grid_size * f.grid_size;
  for (int i = 0; i < cells; i++) {
    ASSERT_EQ(f.ux_re[i], 0.0);
    ASSERT_EQ(f.uy_re[i], 0.0);
    ASSERT_EQ(f.uz_re[i], 0.0);
  }
}

TEST(KRVF, SameParametersGiveTheSameFieldOtherSeedsDiffer) {
  KRVF a, b, c;
  ASSERT_EQ(a.set_parameters(77, 4, 1.0, 2.0), 1);
  ASSERT_EQ(b.set_parameters(77, 4, 1.0, 2.0), 1);
  ASSERT_EQ(c.set_parameters(78, 4, 1.0, 2.0), 1);
  const size_t bytes = 512 * sizeof(double);
  EXPECT_EQ(std::memcmp(a.ux_re, b.ux_re, bytes), 0);
  EXPECT_EQ(std::memcmp(a.uz_re, b.uz_re, bytes), 0);
  EXPECT_NE(std::memcmp(a.ux_re, c.ux_re, bytes), 0);
  // A rebuild over an earlier field at the same size writes every cell.
  ASSERT_EQ(c.set_parameters(77, 4, 1.0, 2.0), 1);
  EXPECT_EQ(std::memcmp(a.ux_re, c.ux_re, bytes), 0);
  EXPECT_EQ(std::memcmp(a.uy_im, c.uy_im, bytes), 0);
  EXPECT_EQ(std::memcmp(a.uz_re, c.uz_re, bytes), 0);
}

TEST(KRVF, SamplingHitsNodesInterpolatesAndWraps) {
  KRVF f;
  ASSERT_EQ(f.set_parameters(11, 4, 1.0, 1.0), 1);
  const int N = f.grid_size;  // 8
  double vx, vy, vz;
  // A grid node: cell (3, 5, 2) at (3/8, 5/8, 2/8).
  f.vector_at_norm_pos(3.0 / N, 5.0 / N, 2.0 / N, vx, vy, vz);
  EXPECT_DOUBLE_EQ(vx, at(f.ux_re, N, 3, 5, 2));
  EXPECT_DOUBLE_EQ(vy, at(f.uy_re, N, 3, 5, 2));
  EXPECT_DOUBLE_EQ(vz, at(f.uz_re, N, 3, 5, 2));
  // Halfway between two nodes along x, across the wrap from N - 1 to 0.
  f.vector_at_norm_pos(7.5 / N, 0.0, 0.0, vx, vy, vz);
  EXPECT_NEAR(vx, 0.5 * (at(f.ux_re, N, 7, 0, 0) + at(f.ux_re, N, 0, 0, 0)), 1e-12);
  // Period 1 in every coordinate, negative positions included.
  double p[3] = {0.3, 0.6, 0.85}, q[3] = {1.3, -0.4, 2.85}, a[3], b[3];
  f.vector_at_norm_pos(p, a);
  f.vector_at_norm_pos(q, b);
  for (int k = 0; k < 3; k++) EXPECT_NEAR(a[k], b[k], 1e-9);
  // A fractional part above 0.99999 is held there: no reach across the wrap.
  f.vector_at_norm_pos(0.999999999, 0.0, 0.0, vx, vy, vz);
  double held = at(f.ux_re, N, 7, 0, 0) +
                (at(f.ux_re, N, 0, 0, 0) - at(f.ux_re, N, 7, 0, 0)) * (0.99999 * N - 7);
  EXPECT_NEAR(vx, held, 1e-12);
}

TEST(KRVF, PrintOfAnUnbuiltFieldIsOnlyTheHeader) {
  KRVF f;
  testing::internal::CaptureStdout();
  EXPECT_EQ(f.print_u(), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "n = 0\n\n");
}

TEST(KRVFT, OneBuildPerChangeOfTheIntegerTime) {
  KRVFT t;
  ASSERT_EQ(t.set_parameters(2.0, 99, 2, 1.0, 1.0), 1);
  EXPECT_EQ(t.time_index, 2);
  KRVF* cur = t.current;
  KRVF* nxt = t.next;
  double c[3], n[3], out[3];
  double p[3] = {0.21, 0.43, 0.65};
  cur->vector_at_norm_pos(p, c);
  nxt->vector_at_norm_pos(p, n);

  ASSERT_TRUE(t.vector_at_norm_pos(p, 2.9, out));
  EXPECT_EQ(t.current, cur);  // nothing rebuilt
  for (int k = 0; k < 3; k++) EXPECT_NEAR(out[k], c[k] + 0.9 * (n[k] - c[k]), 1e-12);

  ASSERT_TRUE(t.vector_at_norm_pos(p, 3.0, out));
  EXPECT_EQ(t.current, nxt);  // the old next moved up, one new field built
  EXPECT_NE(t.next, nullptr);
  for (int k = 0; k < 3; k++) EXPECT_NEAR(out[k], n[k], 1e-12);

  // A jump of several steps still builds only one field.
  KRVF* before = t.next;
  ASSERT_TRUE(t.vector_at_norm_pos(p, 7.5, out));
  EXPECT_EQ(t.current, before);
  EXPECT_EQ(t.time_index, 7);
}

TEST(KRVFT, SeedsFollowTheGeneratorAndNegativeTimesTruncate) {
  KRVFT t;
  ASSERT_EQ(t.set_parameters(-0.5, 4242, 2, 1.0, 1.0), 1);
  EXPECT_EQ(t.time_index, 0);
  MTRandom g(4242);
  int s1 = g.int_random(), s2 = g.int_random();
  EXPECT_EQ(t.current->seed, s1);
  EXPECT_EQ(t.next->seed, s2);

  double p[3] = {0.1, 0.2, 0.3}, c[3], n[3], out[3];
  t.current->vector_at_norm_pos(p, c);
  t.next->vector_at_norm_pos(p, n);
  ASSERT_TRUE(t.vector_at_norm_pos(p, -0.5, out));
  // ti = 0, weight -0.5: extrapolation beyond current.
  for (int k = 0; k < 3; k++) EXPECT_NEAR(out[k], c[k] - 0.5 * (n[k] - c[k]), 1e-12);

  ASSERT_TRUE(t.vector_at_norm_pos(p, 1.0, out));
  EXPECT_EQ(t.next->seed, g.int_random());
}
