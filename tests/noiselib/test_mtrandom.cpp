// MTRandom: the published MT19937 stream (numpy's MT19937 as the oracle),
// the draw conversions at their extreme words, and the polar Gaussian.
#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>
#include <vector>

#include "kxtest.h"
#include "noiselib.h"

namespace {

// Inverse of the MT19937 tempering, so that a test can place the word it
// wants a draw to see.
uint32_t untemper(uint32_t y) {
  y ^= y >> 18;
  y ^= (y << 15) & 0xEFC60000u;
  uint32_t r = y;
  for (int i = 0; i < 5; i++) r = y ^ ((r << 7) & 0x9D2C5680u);
  y = r;
  r = y;
  for (int i = 0; i < 3; i++) r = y ^ (r >> 11);
  return r;
}

// A generator whose next draw returns exactly `word`.
void force_next_word(MTRandom& g, uint32_t word) {
  g.state[0] = untemper(word);
  g.next_index = 0;
}

std::vector<uint32_t> numpy_words(unsigned seed, int count) {
  std::ostringstream code;
  code << "import numpy as np\n"
       << "bg = np.random.MT19937(); bg._legacy_seeding(" << seed << ")\n"
       << "print(' '.join(str(int(v)) for v in bg.random_raw(" << count << ")))\n";
  kxtest::CommandResult r = kxtest::run({KX_PYTHON, "-c", code.str()});
  std::vector<uint32_t> out;
  if (r.status != 0) return out;
  std::istringstream in(r.output);
  unsigned long v;
  while (in >> v) out.push_back((uint32_t)v);
  return out;
}

}  // namespace

TEST(MTRandom, PublishedCheckValuesForSeed5489) {
  MTRandom g(5489);
  EXPECT_EQ(g.uint_random(), 3499211612u);
  for (int i = 2; i < 10000; i++) g.uint_random();
  EXPECT_EQ(g.uint_random(), 4123659995u);
}

TEST(MTRandom, MatchesNumpyStreamAcrossRegenerations) {
  // Seed 0 is an ordinary seed; 2000 words cross three regenerations.
  for (unsigned seed : {0u, 1u, 4294967295u, 20240601u}) {
    std::vector<uint32_t> expect = numpy_words(seed, 2000);
    ASSERT_EQ(expect.size(), 2000u) << "numpy oracle failed for seed " << seed;
    MTRandom g(seed);
    for (int i = 0; i < 2000; i++) ASSERT_EQ(g.uint_random(), expect[i]) << "seed " << seed << " word " << i;
  }
}

TEST(MTRandom, ConstructionFollowsPublishedInitialisation) {
  MTRandom g(0);
  EXPECT_EQ(g.state[0], 0u);
  EXPECT_EQ(g.state[1], 1u);  // 1812433253 * 0 + 1
  EXPECT_EQ(g.next_index, 624);
  EXPECT_EQ(g.twist_table[0], 0u);
  EXPECT_EQ(g.twist_table[1], 0x9908B0DFu);
  EXPECT_FALSE(g.has_double_spare);
  EXPECT_FALSE(g.has_float_spare);
}

TEST(MTRandom, IntRandomIsTheWordShiftedRight) {
  MTRandom a(77), b(77);
  for (int i = 0; i < 1000; i++) ASSERT_EQ((uint32_t)a.int_random(), b.uint_random() >> 1);
}

TEST(MTRandom, DrawConversionsAtExtremeWords) {
  MTRandom g(1);
  struct Case {
    uint32_t word;
    double closed, open;
    float fclosed, fopen;
  } cases[] = {
      {0u, 0.0, 0.0, 0.0f, 0.0f},
      {4294967295u, 1.0, 4294967295.0 / 4294967296.0, 1.0f, 1.0f},
      // The 128 largest words round to 1.0f in the half-open float form.
      {4294967168u, 4294967168.0 * 2.3283064370807974e-10, 4294967168.0 / 4294967296.0, 1.0f,
       1.0f},
      {4294967167u, 4294967167.0 * 2.3283064370807974e-10, 4294967167.0 / 4294967296.0,
       (float)(4294967167.0 * 2.3283064370807974e-10), 0.99999994f},
  };
  for (const Case& c : cases) {
    force_next_word(g, c.word);
    EXPECT_EQ(g.double_random(), c.closed) << c.word;
    force_next_word(g, c.word);
    EXPECT_EQ(g.double_random_exclusive(), c.open) << c.word;
    force_next_word(g, c.word);
    EXPECT_EQ(g.float_random(), c.fclosed) << c.word;
    force_next_word(g, c.word);
    EXPECT_EQ(g.float_random_exclusive(), c.fopen) << c.word;
  }
  // So the half-open float range can reach its upper end.
  force_next_word(g, 4294967295u);
  EXPECT_EQ(g.float_random_in_range_exclusive(2.0f, 3.0f), 3.0f);
  force_next_word(g, 4294967295u);
  EXPECT_LT(g.double_random_in_range_exclusive(2.0, 3.0), 3.0);
}

TEST(MTRandom, ReversedRangesStayBetweenTheEnds) {
  MTRandom g(9);
  for (int i = 0; i < 2000; i++) {
    double d = g.double_random_in_range(5.0, -3.0);
    ASSERT_TRUE(d >= -3.0 && d <= 5.0) << d;
    float f = g.float_random_in_range(1.0f, -1.0f);
    ASSERT_TRUE(f >= -1.0f && f <= 1.0f) << f;
  }
}

TEST(MTRandom, DoubleGaussianIsThePolarPairSecondDrawFirst) {
  MTRandom g(424242), twin(424242);
  double first = g.double_gaussian_random();
  double second = g.double_gaussian_random();

  // The polar method written out on an identical stream.
  double x, y, s;
  do {
    x = twin.double_random_in_range_exclusive(-1.0, 1.0);
    y = twin.double_random_in_range_exclusive(-1.0, 1.0);
    s = x * x + y * y;
  } while (s >= 1.0 || s == 0.0);
  double f = std::sqrt(-2.0 * std::log(s) / s);
  EXPECT_NEAR(first, y * f, 1e-12);
  EXPECT_NEAR(second, x * f, 1e-12);
  // The cached value took no words: both streams are at the same place.
  EXPECT_EQ(g.uint_random(), twin.uint_random());
}

TEST(MTRandom, SparesAreIndependentAndRangeFormsConsumeValues) {
  MTRandom g(31337);
  g.double_gaussian_random();
  ASSERT_TRUE(g.has_double_spare);
  g.float_gaussian_random();
  EXPECT_TRUE(g.has_double_spare);  // the float draw left the double spare alone
  EXPECT_TRUE(g.has_float_spare);
  // sd 0 returns the mean yet still uses up the cached value.
  EXPECT_EQ(g.double_gaussian_random_in_range(5.0, 0.0), 5.0);
  EXPECT_FALSE(g.has_double_spare);
  float fspare = g.float_spare;
  EXPECT_EQ(g.float_gaussian_random_in_range(1.0f, 2.0f), fspare * 2.0f + 1.0f);
  EXPECT_FALSE(g.has_float_spare);
}

TEST(MTRandom, GaussiansHaveUnitMoments) {
  MTRandom g(2024);
  const int n = 200000;
  double sum = 0, sum2 = 0, fsum = 0, fsum2 = 0;
  for (int i = 0; i < n; i++) {
    double d = g.double_gaussian_random();
    sum += d;
    sum2 += d * d;
    double f = g.float_gaussian_random();
    fsum += f;
    fsum2 += f * f;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.01);
  EXPECT_NEAR(sum2 / n, 1.0, 0.02);
  EXPECT_NEAR(fsum / n, 0.0, 0.01);
  EXPECT_NEAR(fsum2 / n, 1.0, 0.02);
  MTRandom h(5);
  double m = 0;
  for (int i = 0; i < n; i++) m += h.double_gaussian_random_in_range(10.0, 3.0);
  EXPECT_NEAR(m / n, 10.0, 0.05);
}
