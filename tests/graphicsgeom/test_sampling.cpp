// Sampling patterns: stratification, cyclic read-out, the Poisson spacing,
// the Gaussian weight and the draw sequence from the Mersenne Twister.
#include <gtest/gtest.h>

#include <cmath>

#include "graphicslib_sampling_patterns.h"
#include "noiselib.h"

namespace {

// Checks the sample tables and the cursor that reads them. A pattern of k subsamples stores k * k
// entries per set, one set after another, and each entry must stay inside its own grid cell of the
// unit square. Fixed seeds make the tables repeatable. The readers share read_index, so tests set
// it to 0 when they need a known entry.
void expect_stratified(const StochasticSamplingPattern& s, int sets) {
  int k = s.nsubsamples;
  // A failed assertion leaves only this helper, before the loop can index a table of another size.
  ASSERT_EQ(s.table_size, k * k * sets);
  for (int e = 0; e < s.table_size; ++e) {
    // For k = 8, entry 75 is cell 11: column 3, row 1, so x lies in 0.375 to 0.5 and y in 0.125 to
    // 0.25.
    int cell = e % (k * k);
    int c = cell % k, j = cell / k;
    EXPECT_GE(s.table[e].x, double(c) / k) << e;
    EXPECT_LE(s.table[e].x, double(c + 1) / k) << e;
    EXPECT_GE(s.table[e].y, double(j) / k) << e;
    EXPECT_LE(s.table[e].y, double(j + 1) / k) << e;
  }
}

TEST(SamplingPattern, DefaultIsJitteredFromTheGeneratorInCellOrder) {
  StochasticSamplingPattern s(5743241);
  EXPECT_EQ(s.get_nsubsamples(), 8);
  EXPECT_EQ(s.pattern_mode, 1);
  expect_stratified(s, 4);
  // two draws per entry, x first, cell by cell, row by row
  MTRandom r(5743241);
  const double d = 1.0 / 8;
  for (int e = 0; e < 256; ++e) {
    int c = e % 8, j = (e / 8) % 8;
    // x and y are drawn in separate statements because the order of the draws decides the values,
    // and the comparison below is exact.
    double x = c * d + r.double_random_in_range(0, d);
    double y = j * d + r.double_random_in_range(0, d);
    ASSERT_EQ(s.table[e].x, x) << e;
    ASSERT_EQ(s.table[e].y, y) << e;
  }
}

TEST(SamplingPattern, RefusedArgumentsKeepTheTable) {
  StochasticSamplingPattern s(1);
  // Comparing the pointer as well as the size shows that a refusal does not even reallocate.
  tagSAMPLE2D* before = s.table;
  EXPECT_FALSE(s.make_pattern(1, 4, 1));
  EXPECT_FALSE(s.make_pattern(2, 0, 2));
  EXPECT_EQ(s.table, before);
  EXPECT_EQ(s.table_size, 256);
}

TEST(SamplingPattern, ReadOutCyclesAndCentres) {
  StochasticSamplingPattern s(7);
  ASSERT_TRUE(s.jitter_pattern(2, 1));
  double first[3], out[3];
  s.get_jitter(first);
  EXPECT_EQ(first[2], 0);
  // Two by two by one makes four entries, so these three reads finish the table and the next one
  // wraps to the first.
  for (int i = 1; i < 4; ++i) s.get_jitter(out);
  s.get_jitter(out);
  EXPECT_EQ(out[0], first[0]);
  EXPECT_EQ(out[1], first[1]);
  s.read_index = 0;
  // Centring maps 0..1 to -2..2 at scale 4; an entry of 0.75 becomes 1.
  s.get_jitter_bipolar_scaled(out, 4.0);
  EXPECT_EQ(out[0], (first[0] - 0.5) * 4.0);
  EXPECT_EQ(out[1], (first[1] - 0.5) * 4.0);
}

TEST(SamplingPattern, PoissonDiskKeepsItsSpacing) {
  StochasticSamplingPattern s(99);
  ASSERT_TRUE(s.poisson_disk_pattern(2, 1));
  expect_stratified(s, 1);
  for (int a = 0; a < 4; ++a)
    for (int b = a + 1; b < 4; ++b) {
      double dx = s.table[a].x - s.table[b].x, dy = s.table[a].y - s.table[b].y;
      EXPECT_GE(dx * dx + dy * dy, 0.1 * 0.1 - 1e-15);
    }
  ASSERT_TRUE(s.poisson_disk_pattern(4, 3));
  expect_stratified(s, 3);
}

TEST(SamplingPattern, GaussianWeight) {
  StochasticSamplingPattern s(3);
  double out[3] = {9, 9, 9};
  // At this small radius the sample stays at the centre with full weight.
  EXPECT_EQ(s.get_gaussian_weighted_jitter_bipolar(out, 0.01), 1.0);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[1], 0);
  EXPECT_EQ(s.read_index, 0);  // nothing consumed
  // This sigma makes the weight one half at distance 0.707, since exp(-r * r / (2 * sigma *
  // sigma)) = 1/2 there.
  const double sigma = 0.707 / std::sqrt(2 * std::log(2.0));
  EXPECT_NEAR(sigma, 0.60047, 1e-5);
  for (int i = 0; i < 256; ++i) {
    double w = s.get_gaussian_weighted_jitter_bipolar(out, 0.707);
    ASSERT_LE(std::fabs(out[0]), sigma + 1e-12);
    ASSERT_LE(std::fabs(out[1]), sigma + 1e-12);
    ASSERT_NEAR(w, std::exp(-(out[0] * out[0] + out[1] * out[1]) / (2 * sigma * sigma)), 1e-15);
  }
  // an entry at the cell corner (1, 1) sits at (σ, σ): weight 1/e
  s.table[0].x = 1.0;
  s.table[0].y = 1.0;
  s.read_index = 0;
  EXPECT_NEAR(s.get_gaussian_weighted_jitter_bipolar(out, 0.707), std::exp(-1.0), 1e-12);
}

TEST(SamplingPattern, SameSeedSameSequenceAcrossTables) {
  StochasticSamplingPattern a(42), b(42);
  ASSERT_TRUE(a.poisson_disk_pattern(3, 2));
  ASSERT_TRUE(b.poisson_disk_pattern(3, 2));
  double pa[3], pb[3];
  // Each table has 3 * 3 * 2 = 18 entries, so 40 reads pass the wrap twice.
  for (int i = 0; i < 40; ++i) {
    a.get_jitter(pa);
    b.get_jitter(pb);
    ASSERT_EQ(pa[0], pb[0]);
    ASSERT_EQ(pa[1], pb[1]);
  }
}

}  // namespace
