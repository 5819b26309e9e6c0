// SolidNoise: the published permutation, unit gradients, zeros on the
// lattice, period 256, floor for negative coordinates, and the octave
// weights of the fractal sums.
#include <gtest/gtest.h>

#include <cmath>
#include <set>

#include "noiselib.h"

TEST(SolidNoise, LatticePermutationIsPeacheysTable) {
  const unsigned char* P = SolidNoise::lattice_permutation;
  const unsigned char head[16] = {225, 155, 210, 108, 175, 199, 221, 144,
                                  203, 116, 70,  213, 69,  158, 33,  252};
  for (int i = 0; i < 16; i++) EXPECT_EQ(P[i], head[i]) << i;
  EXPECT_EQ(P[255], 52);
  std::set<int> seen(P, P + 256);
  EXPECT_EQ(seen.size(), 256u);
}

TEST(SolidNoise, GradientsAreUnitVectorsFromTheSeed) {
  SolidNoise a(7), b(7), c(8);
  ASSERT_NE(a.gradient_table, nullptr);
  for (int i = 0; i < 256; i++) {
    const float* g = a.gradient_table + 3 * i;
    EXPECT_NEAR(g[0] * g[0] + g[1] * g[1] + g[2] * g[2], 1.0f, 1e-5f) << i;
  }
  // The first gradient's z is the first float draw in -1..1.
  MTRandom r(7);
  EXPECT_EQ(a.gradient_table[2], r.float_random_in_range(-1.0f, 1.0f));
  int differing = 0;
  for (int i = 0; i < 768; i++) {
    ASSERT_EQ(a.gradient_table[i], b.gradient_table[i]);
    differing += a.gradient_table[i] != c.gradient_table[i];
  }
  EXPECT_GT(differing, 700);
}

TEST(SolidNoise, ZeroOnLatticePointsAndPeriodic) {
  SolidNoise n(12345);
  for (int x : {-3, 0, 1, 17, 255})
    for (int y : {-1, 0, 4})
      for (int z : {0, 9}) EXPECT_EQ(n.GradientNoise((float)x, (float)y, (float)z), 0.0f);

  float max_abs = 0;
  for (float x = 0.13f; x < 4.0f; x += 0.61f)
    for (float y = 0.29f; y < 4.0f; y += 0.73f) {
      float v = n.GradientNoise(x, y, 0.41f);
      max_abs = std::fmax(max_abs, std::fabs(v));
      EXPECT_NEAR(n.GradientNoise(x + 256.0f, y, 0.41f), v, 1e-4f);
      EXPECT_NEAR(n.GradientNoise(x, y - 256.0f, 0.41f), v, 1e-4f);
      EXPECT_NEAR(n.GradientNoise(x, y, 0.41f + 512.0f), v, 1e-4f);
    }
  EXPECT_GT(max_abs, 0.05f);  // not trivially zero
}

TEST(SolidNoise, NegativeCoordinatesUseFloor) {
  SolidNoise n(3);
  // x = -0.5 lies in cell -1 with offset 0.5; truncation would use cell 0.
  // Along x only the two corners at iy = iz = 0 count when y = z = 0.
  float a = n.glattice(-1, 0, 0, 0.5f, 0.0f, 0.0f);
  float b = n.glattice(0, 0, 0, -0.5f, 0.0f, 0.0f);
  EXPECT_FLOAT_EQ(n.GradientNoise(-0.5f, 0.0f, 0.0f), (b - a) * 0.5f + a);
  double p[3] = {-0.5, 0.0, 0.0};
  EXPECT_EQ(n.GradientNoise(p), n.GradientNoise(-0.5f, 0.0f, 0.0f));
}

TEST(SolidNoise, FractalSumsWeighTheirOctaves) {
  SolidNoise n(99);
  const float x = 0.123f, y = 0.456f, z = 0.789f;
  // fmin 4, fmax 10: octaves at 4 and 8.68 (18.84 is not below 10).
  const float f1 = 4.0f, f2 = 4.0f * 2.17f;
  float g1 = n.GradientNoise(f1 * x, f1 * y, f1 * z);
  float g2 = n.GradientNoise(f2 * x, f2 * y, f2 * z);
  EXPECT_NEAR(n.FractalNoise(x, y, z, 4.0f, 10.0f), g1 / 4.0f + g2 / 8.68f, 1e-6f);
  EXPECT_NEAR(n.FractalNoiseMinFreqNormalized(x, y, z, 4.0f, 10.0f), g1 + g2 / 5.68f, 1e-6f);
  // With fmin 1 both weightings are 1/f.
  EXPECT_FLOAT_EQ(n.FractalNoise(x, y, z, 1.0f, 30.0f),
                  n.FractalNoiseMinFreqNormalized(x, y, z, 1.0f, 30.0f));
  // No octave below the starting frequency: 0.
  EXPECT_EQ(n.FractalNoise(x, y, z, 0.0f, 0.01f), 0.0f);
  EXPECT_EQ(n.FractalNoiseMinFreqNormalized(x, y, z, 0.5f, 1.0f), 0.0f);
  double p[3] = {x, y, z};
  EXPECT_EQ(n.FractalNoise(p, 4.0f, 10.0f), n.FractalNoise(x, y, z, 4.0f, 10.0f));
}
