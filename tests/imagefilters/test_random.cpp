// The generators against an independent transcription of the published
// algorithms in Python (float32 where the published code uses float).
#include "KxRandom.h"
#include "filtertest.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

const char* const kOracle = R"(
f32 = np.float32
def ms_step(s):
    k = s // 127773
    s = 16807 * (s - k * 127773) - 2836 * k
    return s + 2147483647 if s < 0 else s
def ran1(seed, count, flt):
    s = -seed if -seed >= 1 else 1
    table = [0] * 32
    for j in range(39, -1, -1):
        s = ms_step(s)
        if j < 32: table[j] = s
    y, out = table[0], []
    for _ in range(count):
        s = ms_step(s)
        j = y // 67108864
        y = table[j]; table[j] = s
        out.append(min(f32(y) * f32(4.656613e-10), f32(0.9999999)) if flt else y)
    return out
class Ran2:
    def __init__(self, seed):
        x1 = (54773 - seed) % 259200
        x1 = (7141 * x1 + 54773) % 259200
        self.x2 = x1 % 134456
        x1 = (7141 * x1 + 54773) % 259200
        self.x3 = x1 % 243000
        self.x1 = x1
        self.table = []
        for _ in range(97):
            self.x1 = (7141 * self.x1 + 54773) % 259200
            self.x2 = (8121 * self.x2 + 28411) % 134456
            self.table.append(self.value())
    def value(self):
        return (f32(self.x1) + f32(self.x2) * f32(7.4373775e-6)) * f32(3.8580247e-6)
    def next(self):
        self.x1 = (7141 * self.x1 + 54773) % 259200
        self.x2 = (8121 * self.x2 + 28411) % 134456
        self.x3 = (4561 * self.x3 + 51349) % 243000
        j = (97 * self.x3) // 243000
        v = self.table[j]; self.table[j] = self.value()
        return v
def gasdev(g, count):
    out = []
    while len(out) < count:
        while True:
            p = f32(2) * g.next() - f32(1)
            q = f32(2) * g.next() - f32(1)
            r = p * p + q * q
            if r < 1 and r != 0: break
        f = f32(np.sqrt(-2.0 * np.log(float(r)) / float(r)))
        out += [q * f, p * f]
    return out[:count]
n = 40
g = Ran2(-1)
out = (ran1(-5, n, False) + ran1(0, n, False) + ran1(-1234567, n, True)
       + [g.next() for _ in range(n)] + [Ran2(-98765).next() for _ in range(1)]
       + gasdev(Ran2(-3), 6))
g = Ran2(-3); gasdev(g, 2)
out += [g.next()]
)";

TEST(Random, Lcg15BitFromSeedOne) {
    int seed = 1;
    EXPECT_EQ(randKx(seed), 41);
    EXPECT_EQ(seed, 2745024);
    // Wrap-around is part of the generator: a seed near the top keeps going.
    int big = 0x7fffffff;
    int v = randKx(big);
    EXPECT_GE(v, 0);
    EXPECT_LE(v, 32767);
}

TEST(Random, SequencesMatchThePublishedAlgorithms) {
    const int n = 40;
    std::vector<double> want = filtertest::python(kOracle);
    ASSERT_EQ(want.size(), static_cast<size_t>(3 * n + n + 1 + 6 + 1));
    size_t at = 0;

    int seed = -5;  // starts from 5
    for (int i = 0; i < n; ++i) EXPECT_EQ(ran1Kx(&seed), want[at++]) << "ran1Kx(-5) draw " << i;
    seed = 0;  // starts from 1, as -1 would
    for (int i = 0; i < n; ++i) EXPECT_EQ(ran1Kx(&seed), want[at++]) << "ran1Kx(0) draw " << i;
    seed = -1234567;
    for (int i = 0; i < n; ++i) {
        float v = ran1fKx(&seed);
        EXPECT_EQ(v, static_cast<float>(want[at++])) << "ran1fKx draw " << i;
        EXPECT_GT(v, 0.0f);
        EXPECT_LT(v, 1.0f);
    }
    seed = -1;
    for (int i = 0; i < n; ++i) {
        EXPECT_EQ(ran2Kx(&seed), static_cast<float>(want[at++])) << "ran2Kx(-1) draw " << i;
        EXPECT_EQ(seed, 1);
    }
    seed = -98765;
    EXPECT_EQ(ran2Kx(&seed), static_cast<float>(want[at++])) << "a negative seed restarts ran2Kx";

    // Pairs of deviates: each even call draws, each odd one returns the
    // stored partner without touching ran2Kx.
    seed = -3;
    for (int i = 0; i < 6; ++i) EXPECT_EQ(gasdevKx(&seed), static_cast<float>(want[at++])) << "gasdevKx " << i;
    seed = -3;
    gasdevKx(&seed);
    gasdevKx(&seed);
    EXPECT_EQ(ran2Kx(&seed), static_cast<float>(want[at++])) << "the second deviate drew nothing";
}

TEST(Random, RestartAndContinue) {
    // ran1Kx: the same start seed gives the same sequence; the seed it
    // leaves behind continues it.
    int a = -42, b = -42;
    std::vector<int> first;
    for (int i = 0; i < 5; ++i) first.push_back(ran1Kx(&a));
    for (int i = 0; i < 5; ++i) EXPECT_EQ(ran1Kx(&b), first[i]);

    // ran2Kx: -1 twice restarts twice; 1 after a start continues.
    int s = -1;
    float x0 = ran2Kx(&s), x1 = ran2Kx(&s);
    s = -1;
    EXPECT_EQ(ran2Kx(&s), x0);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(ran2Kx(&s), x1);

    // ran1Kx and ran1fKx keep separate tables: interleaving them changes
    // neither sequence.
    int p = -9, q = -9;
    std::vector<int> alone;
    for (int i = 0; i < 5; ++i) alone.push_back(ran1Kx(&p));
    p = -9;
    ran1fKx(&q);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(ran1Kx(&p), alone[i]);
        ran1fKx(&q);
    }
}

}  // namespace
