// The generators' constants are the published ones; every intermediate is
// kept in the width the published code used, so the sequences match it bit
// for bit.
#include "KxRandom.h"

#include <cmath>
#include <cstdint>

namespace {

// Minimal standard: multiplier and modulus, with Schrage's factorisation of
// the modulus (m = a q + r) so that a x s never overflows 32 bits.
constexpr int kMsMultiplier = 16807;
constexpr int kMsModulus = 2147483647;
constexpr int kMsQuotient = 127773;
constexpr int kMsRemainder = 2836;
constexpr int kShuffleSize = 32;
constexpr int kWarmUpSteps = kShuffleSize + 8;
constexpr int kShuffleDivisor = 67108864;   // maps an output onto a table index 0..31
constexpr float kMsScale = 4.656613e-10f;   // the float nearest 1 / 2147483647
constexpr float kBelowOne = 0.9999999f;     // the float nearest 1 - 1.2e-7

struct ShuffleState {
    int last = 0;  // 0 until the first start
    int table[kShuffleSize] = {};
};

ShuffleState ran1_state;   // ran1Kx
ShuffleState ran1f_state;  // ran1fKx

inline void ms_step(int& s) {
    int k = s / kMsQuotient;
    s = kMsMultiplier * (s - k * kMsQuotient) - kMsRemainder * k;
    if (s < 0) s += kMsModulus;
}

int shuffled_next(ShuffleState& st, int* seed) {
    if (*seed <= 0 || st.last == 0) {
        // A positive seed on the first call also lands here and becomes 1.
        *seed = -*seed < 1 ? 1 : -*seed;
        for (int j = kWarmUpSteps - 1; j >= 0; --j) {
            ms_step(*seed);
            if (j < kShuffleSize) st.table[j] = *seed;
        }
        st.last = st.table[0];
    }
    ms_step(*seed);
    int j = st.last / kShuffleDivisor;
    st.last = st.table[j];
    st.table[j] = *seed;
    return st.last;
}

// Three congruential generators; the first two make the values, the third
// picks the table entry. 64-bit so that any start seed stays defined.
constexpr int64_t kM1 = 259200, kA1 = 7141, kC1 = 54773;
constexpr int64_t kM2 = 134456, kA2 = 8121, kC2 = 28411;
constexpr int64_t kM3 = 243000, kA3 = 4561, kC3 = 51349;
constexpr float kInvM1 = 3.8580247e-6f;
constexpr float kInvM2 = 7.4373775e-6f;
constexpr int kTable2Size = 97;

struct Ran2State {
    bool started = false;
    int64_t x1 = 0, x2 = 0, x3 = 0;
    float table[kTable2Size] = {};
};

Ran2State ran2_state;

inline float ran2_value(const Ran2State& st) {
    return (static_cast<float>(st.x1) + static_cast<float>(st.x2) * kInvM2) * kInvM1;
}

struct GaussState {
    bool stored = false;
    float value = 0.0f;
};

GaussState gauss_state;

}  // namespace

int randKx(int& seed) {
    // 32-bit wrap-around is the generator's modulus.
    uint32_t s = static_cast<uint32_t>(seed) * 214013u + 2531011u;
    seed = static_cast<int>(s);
    return static_cast<int>((s >> 16) & 0x7fff);
}

int ran1Kx(int* seed) { return shuffled_next(ran1_state, seed); }

float ran1fKx(int* seed) {
    float v = static_cast<float>(shuffled_next(ran1f_state, seed)) * kMsScale;
    return v > kBelowOne ? kBelowOne : v;
}

float ran2Kx(int* seed) {
    Ran2State& st = ran2_state;
    if (*seed < 0 || !st.started) {
        st.started = true;
        // C remainder: a large positive seed makes these negative, which the
        // index check below absorbs, as the published code does.
        st.x1 = (kC1 - *seed) % kM1;
        st.x1 = (kA1 * st.x1 + kC1) % kM1;
        st.x2 = st.x1 % kM2;
        st.x1 = (kA1 * st.x1 + kC1) % kM1;
        st.x3 = st.x1 % kM3;
        for (int j = 0; j < kTable2Size; ++j) {
            st.x1 = (kA1 * st.x1 + kC1) % kM1;
            st.x2 = (kA2 * st.x2 + kC2) % kM2;
            st.table[j] = ran2_value(st);
        }
        *seed = 1;
    }
    st.x1 = (kA1 * st.x1 + kC1) % kM1;
    st.x2 = (kA2 * st.x2 + kC2) % kM2;
    st.x3 = (kA3 * st.x3 + kC3) % kM3;
    int64_t j = (kTable2Size * st.x3) / kM3;
    if (j < 0 || j >= kTable2Size) j = 0;
    float out = st.table[j];
    st.table[j] = ran2_value(st);
    return out;
}

float gasdevKx(int* seed) {
    GaussState& st = gauss_state;
    if (st.stored) {
        st.stored = false;
        return st.value;
    }
    float p, q, r;
    // The centre of the disc is rejected too: ln 0 / 0 is not a number.
    do {
        p = 2.0f * ran2Kx(seed) - 1.0f;
        q = 2.0f * ran2Kx(seed) - 1.0f;
        r = p * p + q * q;
    } while (r >= 1.0f || r == 0.0f);
    float f = static_cast<float>(std::sqrt(-2.0 * std::log(static_cast<double>(r)) / r));
    st.value = p * f;
    st.stored = true;
    return q * f;
}
