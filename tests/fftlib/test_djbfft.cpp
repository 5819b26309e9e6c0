// The djbfft-style transforms: round trips, cyclic convolution against a
// direct sum, output order and packing, alignment and threads.

#include "djbfft.h"

#include "kxtest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The fixed-size names of one size, as callers reach them.
struct SizeFunctions {
  int n;
  void (*c4)(complex4*);
  void (*c4_un)(complex4*);
  void (*c4_scale)(complex4*);
  // The product replaces the first argument, and the second is only read, so a scaled spectrum can
  // serve more than one product.
  void (*c4_mul)(complex4*, const complex4*);
  void (*c8)(complex8*);
  void (*c8_un)(complex8*);
  void (*c8_scale)(complex8*);
  void (*c8_mul)(complex8*, const complex8*);
  void (*r4)(real4*);
  void (*r4_un)(real4*);
  void (*r4_scale)(real4*);
  void (*r4_mul)(real4*, const real4*);
  void (*r8)(real8*);
  void (*r8_un)(real8*);
  void (*r8_scale)(real8*);
  void (*r8_mul)(real8*, const real8*);
};

// Pastes the size onto each family's prefix, so SIZE_ROW(8) names fftc4_8, fftc4_un8 and so on; N
// has to be a plain literal. The initialisers are positional and must follow the field order of
// SizeFunctions: several fields share a type, so a swapped pair would compile and test the wrong
// function.
#define SIZE_ROW(N)                                                                     \
  SizeFunctions {                                                                       \
    N, fftc4_##N, fftc4_un##N, fftc4_scale##N, fftc4_mul##N, fftc8_##N, fftc8_un##N,    \
        fftc8_scale##N, fftc8_mul##N, fftr4_##N, fftr4_un##N, fftr4_scale##N,           \
        fftr4_mul##N, fftr8_##N, fftr8_un##N, fftr8_scale##N, fftr8_mul##N              \
  }

// The table is a function-local static, whose initialisation the language makes thread-safe. The
// threads test depends on that, because its workers may all make the first call together.
const std::vector<SizeFunctions>& all_sizes() {
  static const std::vector<SizeFunctions> table = {
      SIZE_ROW(2),   SIZE_ROW(4),    SIZE_ROW(8),    SIZE_ROW(16),   SIZE_ROW(32),
      SIZE_ROW(64),  SIZE_ROW(128),  SIZE_ROW(256),  SIZE_ROW(512),  SIZE_ROW(1024),
      SIZE_ROW(2048), SIZE_ROW(4096), SIZE_ROW(8192)};
  return table;
}

#undef SIZE_ROW

// Values lie in [-1, 1), which lets the tests take n as the bound of n times an input. The fixed
// seed makes a failure repeatable, and different seeds keep the operands of one test independent.
std::vector<double> random_values(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(-1.0, 1.0);
  std::vector<double> v(count);
  for (double& x : v) x = dist(rng);
  return v;
}

// Cyclic convolution by its definition, in double.
std::vector<std::complex<double>> cyclic_convolution(const std::vector<std::complex<double>>& a,
                                                     const std::vector<std::complex<double>>& b) {
  const size_t n = a.size();
  std::vector<std::complex<double>> out(n);
  for (size_t i = 0; i < n; ++i) {
    std::complex<double> sum = 0;
    // Output i gathers the products whose indices add up to i modulo n. This loop takes the pairs
    // that add up to i directly, the next one those that add up to n + i. For n = 4 and i = 1, j =
    // 0, 1 meet b[1], b[0], then j = 2, 3 meet b[3], b[2].
    for (size_t j = 0; j <= i; ++j) sum += a[j] * b[i - j];
    for (size_t j = i + 1; j < n; ++j) sum += a[j] * b[n + i - j];
    out[i] = sum;
  }
  return out;
}

// The same split sum for real input, kept apart from the transforms so that it can judge them. It
// takes n * n steps, and b must be at least as long as a.
std::vector<double> cyclic_convolution(const std::vector<double>& a, const std::vector<double>& b) {
  const size_t n = a.size();
  std::vector<double> out(n);
  for (size_t i = 0; i < n; ++i) {
    double sum = 0;
    for (size_t j = 0; j <= i; ++j) sum += a[j] * b[i - j];
    for (size_t j = i + 1; j < n; ++j) sum += a[j] * b[n + i - j];
    out[i] = sum;
  }
  return out;
}

// Rounding bound of a transform chain: a few ulps per butterfly stage,
// relative to the largest value involved.
double tolerance(double eps, int n, double magnitude) {
  // Doubling n keeps the logarithm at 2 or more for the smallest size. For n = 8 it is log2(16) =
  // 4, so the bound is 32 * eps * magnitude.
  return 8.0 * eps * std::log2(double(n) * 2.0) * magnitude;
}

// Rounded up slightly from the machine epsilons of float and double.
constexpr double kEpsSingle = 1.2e-7;
constexpr double kEpsDouble = 2.3e-16;

// Builds cells of either precision from separate real and imaginary parts; im must be at least as
// long as re.
template <typename Cell>
std::vector<Cell> to_cells(const std::vector<double>& re, const std::vector<double>& im) {
  std::vector<Cell> cells(re.size());
  // The casts to the field's own type are needed because brace initialisation rejects a narrowing
  // from double to float.
  for (size_t k = 0; k < re.size(); ++k) cells[k] = Cell{decltype(Cell::re)(re[k]), decltype(Cell::im)(im[k])};
  return cells;
}

// The plans are made on first use; under CTest every test runs in its own
// process, so this test really plans every size from many threads at once.
TEST(FftLayerThreads, FirstUseFromManyThreadsGivesCorrectResults) {
  constexpr int kThreads = 8;
  // One counter per thread, sized before any thread starts, so the workers share no element and
  // need no lock.
  std::vector<int> failures(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while earlier threads are still running.
    threads.emplace_back([t, &failures] {
      const auto& sizes = all_sizes();
      for (size_t s = 0; s < sizes.size(); ++s) {
        // Different threads walk the sizes in different orders.
        const SizeFunctions& f = sizes[(s + t) % sizes.size()];
        // With 13 sizes, thread 0 begins at n = 2 and thread 7 at n = 256, so first uses of
        // different sizes overlap.
        const int n = f.n;
        const std::vector<double> x = random_values(n, 100 + t);
        std::vector<complex4> c4 = to_cells<complex4>(x, x);
        std::vector<real8> r8(x.begin(), x.end());
        // No scaling step comes between forward and inverse, so the round trip returns n * x
        // rather than x.
        f.c4(c4.data());
        f.c4_un(c4.data());
        f.r8(r8.data());
        f.r8_un(r8.data());
        for (int k = 0; k < n; ++k) {
          // The real part alone is compared here; the imaginary part was given the same values.
          // The magnitude is n because no input exceeds 1 in absolute value.
          if (std::abs(c4[k].re - n * x[k]) > tolerance(kEpsSingle, n, n) ||
              std::abs(r8[k] - n * x[k]) > tolerance(kEpsDouble, n, n))
            ++failures[t];
        }
      }
    });
  }
  // The counters may be read only after the joins, which also make the workers' writes visible
  // here.
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

TEST(FftLayer, ForwardThenInverseGivesNTimesInput) {
  for (const SizeFunctions& f : all_sizes()) {
    const int n = f.n;
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::vector<double> re = random_values(n, 1);
    const std::vector<double> im = random_values(n, 2);

    // Each family gets its own copy of the input, since the transforms work in place and the
    // originals are needed for the comparison.
    std::vector<complex4> c4 = to_cells<complex4>(re, im);
    std::vector<complex8> c8 = to_cells<complex8>(re, im);
    std::vector<real4> r4(re.begin(), re.end());
    std::vector<real8> r8(re.begin(), re.end());
    f.c4(c4.data());
    f.c4_un(c4.data());
    f.c8(c8.data());
    f.c8_un(c8.data());
    f.r4(r4.data());
    f.r4_un(r4.data());
    f.r8(r8.data());
    f.r8_un(r8.data());

    double err_c4 = 0, err_c8 = 0, err_r4 = 0, err_r8 = 0;
    for (int k = 0; k < n; ++k) {
      // Real and imaginary errors count separately, so the worst single component is held against
      // the bound.
      err_c4 = std::max({err_c4, std::abs(c4[k].re - n * re[k]), std::abs(c4[k].im - n * im[k])});
      err_c8 = std::max({err_c8, std::abs(c8[k].re - n * re[k]), std::abs(c8[k].im - n * im[k])});
      err_r4 = std::max(err_r4, std::abs(r4[k] - n * re[k]));
      err_r8 = std::max(err_r8, std::abs(r8[k] - n * re[k]));
    }
    EXPECT_LE(err_c4, tolerance(kEpsSingle, n, n));
    EXPECT_LE(err_c8, tolerance(kEpsDouble, n, n));
    EXPECT_LE(err_r4, tolerance(kEpsSingle, n, n));
    EXPECT_LE(err_r8, tolerance(kEpsDouble, n, n));
  }
}

// Forward both, scale one, multiply, inverse: the natural-order cyclic
// convolution, as the convolver's passes and the line filter use it.
TEST(FftLayer, ScaledProductOfSpectraIsCyclicConvolution) {
  for (const SizeFunctions& f : all_sizes()) {
    const int n = f.n;
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::vector<double> are = random_values(n, 3), aim = random_values(n, 4);
    const std::vector<double> bre = random_values(n, 5), bim = random_values(n, 6);

    std::vector<std::complex<double>> ca(n), cb(n);
    for (int k = 0; k < n; ++k) {
      ca[k] = {are[k], aim[k]};
      cb[k] = {bre[k], bim[k]};
    }
    // The expected results come from the double inputs, so the single-precision errors measured
    // below include the rounding of the inputs to float.
    const std::vector<std::complex<double>> expect_c = cyclic_convolution(ca, cb);
    const std::vector<double> expect_r = cyclic_convolution(are, bre);
    double peak_c = 0, peak_r = 0;
    for (int k = 0; k < n; ++k) {
      peak_c = std::max(peak_c, std::abs(expect_c[k]));
      peak_r = std::max(peak_r, std::abs(expect_r[k]));
    }
    // The spectra's magnitude, not the result's, bounds the rounding.
    const double magnitude_c = std::max(peak_c, 2.0 * std::sqrt(double(n)));
    // The floor keeps the bound from shrinking when the products happen to cancel and leave a
    // small peak.
    const double magnitude_r = std::max(peak_r, std::sqrt(double(n)));

    std::vector<complex4> a4 = to_cells<complex4>(are, aim), b4 = to_cells<complex4>(bre, bim);
    f.c4(a4.data());
    f.c4(b4.data());
    // Scaling one spectrum alone cancels the factor n of the inverse; scaling both would divide by
    // n twice. The scaling must come before the product, which reads b4. Both spectra share one
    // output order, so they multiply without reordering.
    f.c4_scale(b4.data());
    f.c4_mul(a4.data(), b4.data());
    f.c4_un(a4.data());

    std::vector<complex8> a8 = to_cells<complex8>(are, aim), b8 = to_cells<complex8>(bre, bim);
    f.c8(a8.data());
    f.c8(b8.data());
    f.c8_scale(b8.data());
    f.c8_mul(a8.data(), b8.data());
    f.c8_un(a8.data());

    std::vector<real4> ra4(are.begin(), are.end()), rb4(bre.begin(), bre.end());
    f.r4(ra4.data());
    f.r4(rb4.data());
    f.r4_scale(rb4.data());
    // The real product works on packed spectra: positions 0 and 1 are separate real values, the
    // later ones Re/Im pairs, so a plain element-by-element product would be wrong.
    f.r4_mul(ra4.data(), rb4.data());
    f.r4_un(ra4.data());

    std::vector<real8> ra8(are.begin(), are.end()), rb8(bre.begin(), bre.end());
    f.r8(ra8.data());
    f.r8(rb8.data());
    f.r8_scale(rb8.data());
    f.r8_mul(ra8.data(), rb8.data());
    f.r8_un(ra8.data());

    double err_c4 = 0, err_c8 = 0, err_r4 = 0, err_r8 = 0;
    for (int k = 0; k < n; ++k) {
      err_c4 = std::max(err_c4, std::abs(std::complex<double>(a4[k].re, a4[k].im) - expect_c[k]));
      err_c8 = std::max(err_c8, std::abs(std::complex<double>(a8[k].re, a8[k].im) - expect_c[k]));
      err_r4 = std::max(err_r4, std::abs(ra4[k] - expect_r[k]));
      err_r8 = std::max(err_r8, std::abs(ra8[k] - expect_r[k]));
    }
    EXPECT_LE(err_c4, tolerance(kEpsSingle, n, magnitude_c));
    EXPECT_LE(err_c8, tolerance(kEpsDouble, n, magnitude_c));
    EXPECT_LE(err_r4, tolerance(kEpsSingle, n, magnitude_r));
    EXPECT_LE(err_r8, tolerance(kEpsDouble, n, magnitude_r));
  }
}

// Position k of the complex output is frequency fftfreq_c(k); the packed
// real output holds Re/Im of the bins that fftfreq_r names. Checked against
// the DFT by its definition.
TEST(FftLayer, OutputOrderMatchesFrequencyTables) {
  // Small sizes suffice for the order and keep both the n * n reference sum and its rounding small
  // enough for the fixed 1e-12 limit.
  for (int n : {2, 4, 8, 16, 64}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    const std::vector<double> re = random_values(n, 7), im = random_values(n, 8);
    std::vector<std::complex<double>> dft(n), dft_real(n);
    for (int k = 0; k < n; ++k) {
      for (int j = 0; j < n; ++j) {
        // The minus sign fixes the direction of the forward transform; with the opposite sign,
        // bins k and n - k would trade places.
        const std::complex<double> w = std::polar(1.0, -2.0 * M_PI * double(j) * k / n);
        dft[k] += std::complex<double>(re[j], im[j]) * w;
        dft_real[k] += re[j] * w;
      }
    }
    std::vector<complex8> c8 = to_cells<complex8>(re, im);
    fftlib::c8_forward(n, c8.data());
    std::vector<unsigned> ctable(n);
    fftfreq_ctable(ctable.data(), n);
    for (int k = 0; k < n; ++k) {
      // The table is read from position to frequency: slot k is compared with bin ctable[k], not
      // the other way round.
      EXPECT_NEAR(c8[k].re, dft[ctable[k]].real(), 1e-12) << "k = " << k;
      EXPECT_NEAR(c8[k].im, dft[ctable[k]].imag(), 1e-12) << "k = " << k;
    }

    std::vector<real8> r8(re.begin(), re.end());
    fftlib::r8_forward(n, r8.data());
    std::vector<unsigned> rtable(n);
    fftfreq_rtable(rtable.data(), n);
    for (int i = 0; i < n; ++i) {
      // Real input has two purely real bins, 0 and n / 2, which need one slot each. For n = 8
      // these two and three Re/Im pairs fill the 8 slots exactly.
      const std::complex<double> bin = dft_real[rtable[i]];
      // Positions 0 and 1 and every even one carry real parts; odd ones from
      // 3 on the imaginary part of the same bin as the position before.
      const double expect = (i < 2 || i % 2 == 0) ? bin.real() : bin.imag();
      EXPECT_NEAR(r8[i], expect, 1e-12) << "i = " << i;
    }
  }
}

// The signed table the convolver makes from fftfreq_ctable is numpy's
// fftfreq order, which the fluid solver's wave numbers rely on.
TEST(FftLayer, SignedComplexTableMatchesNumpyFftfreq) {
  if (!kxtest::have_program(KX_PYTHON)) GTEST_SKIP() << "no " << KX_PYTHON;
  for (int n : {2, 8, 64}) {
    // fftfreq gives fractions of the sampling rate; multiplying by n and rounding turns them into
    // exact integers that can be compared as text.
    const kxtest::CommandResult r = kxtest::run(
        {KX_PYTHON, "-c",
         "import numpy, sys; n = int(sys.argv[1]); "
         "print(' '.join(str(int(round(v))) for v in numpy.fft.fftfreq(n) * n))",
         std::to_string(n)});
    ASSERT_EQ(r.status, 0) << r.output;
    // Signed elements, so that subtracting n below can give negative frequencies instead of
    // wrapping.
    std::vector<int> table(n);
    fftfreq_ctable(table.data(), n);
    std::ostringstream ours;
    // The upper half becomes negative: for n = 8, 3 stays 3, 4 becomes -4 and 7 becomes -1. The
    // bin n / 2 counts as negative, as numpy has it.
    for (int k = 0; k < n; ++k) ours << (k ? " " : "") << (table[k] >= n / 2 ? table[k] - n : table[k]);
    EXPECT_EQ(ours.str() + "\n", r.output) << "n = " << n;
  }
}

// Rows of 8-byte-aligned grids and scratch at odd offsets are common; they
// must give the same result as SIMD-aligned arrays.
TEST(FftLayer, MisalignedArraysGiveTheSameResult) {
  const int n = 1024;
  const std::vector<double> re = random_values(n, 9), im = random_values(n, 10);

  std::vector<complex4> aligned = to_cells<complex4>(re, im);
  // The spare element leaves room for the 8-byte shift, which is exactly one complex4.
  std::vector<complex4> storage(n + 1);
  complex4* shifted = reinterpret_cast<complex4*>(reinterpret_cast<char*>(storage.data()) +
                                                  ((reinterpret_cast<uintptr_t>(storage.data()) % 16) ? 0 : 8));
  // The shifted array starts 8 bytes past a 16-byte boundary.
  ASSERT_EQ(reinterpret_cast<uintptr_t>(shifted) % 16, 8u);
  // The copy has to come before the transforms, because aligned is overwritten in place.
  for (int k = 0; k < n; ++k) shifted[k] = aligned[k];
  fftc4_1024(aligned.data());
  fftc4_1024(shifted);
  for (int k = 0; k < n; ++k) {
    // The limit allows for rounding that differs between the two runs; bitwise equality is not
    // demanded.
    ASSERT_NEAR(shifted[k].re, aligned[k].re, 1e-3) << k;
    ASSERT_NEAR(shifted[k].im, aligned[k].im, 1e-3) << k;
  }

  std::vector<real4> r_aligned(re.begin(), re.end());
  std::vector<real4> r_storage(n + 4);
  real4* r_shifted = r_storage.data() + 1;  // 4 bytes off whatever the block's alignment
  for (int k = 0; k < n; ++k) r_shifted[k] = r_aligned[k];
  fftr4_1024(r_aligned.data());
  fftr4_1024(r_shifted);
  for (int k = 0; k < n; ++k) ASSERT_NEAR(r_shifted[k], r_aligned[k], 1e-3) << k;
  // The inverse runs at the odd offset too, and is checked against the original input times n.
  fftr4_un1024(r_shifted);
  for (int k = 0; k < n; ++k) ASSERT_NEAR(r_shifted[k], n * re[k], tolerance(kEpsSingle, n, n)) << k;
}

// Size 2 in every family is its own inverse; callers go back with fftc4_2
// and fftr4_2.
TEST(FftLayer, SizeTwoIsItsOwnInverse) {
  // The transform is a sum and a difference: 1 + 3 = 4 and 2 + 5 = 7, then 1 - 3 = -2 and 2 - 5 =
  // -3.
  complex4 c[2] = {{1, 2}, {3, 5}};
  fftc4_2(c);
  EXPECT_FLOAT_EQ(c[0].re, 4);
  EXPECT_FLOAT_EQ(c[0].im, 7);
  EXPECT_FLOAT_EQ(c[1].re, -2);
  EXPECT_FLOAT_EQ(c[1].im, -3);
  // The second pass gives twice the input: 4 + (-2) = 2, and 7 - (-3) = 10, which is 2 * 5.
  fftc4_2(c);
  EXPECT_FLOAT_EQ(c[0].re, 2);
  EXPECT_FLOAT_EQ(c[1].im, 10);

  real4 r[2] = {1, 3};
  fftr4_2(r);
  EXPECT_FLOAT_EQ(r[0], 4);
  EXPECT_FLOAT_EQ(r[1], -2);
  fftr4_2(r);
  EXPECT_FLOAT_EQ(r[0], 2);
  EXPECT_FLOAT_EQ(r[1], 6);
}

TEST(FftLayer, RuntimeSizeEntryPointsRefuseOtherSizes) {
  // Covers negative, zero, odd, even but not a power of two, and 16384, a power of two just above
  // the largest size.
  for (int n : {-2, 0, 1, 3, 6, 1000, 16384}) {
    SCOPED_TRACE("n = " + std::to_string(n));
    EXPECT_FALSE(fftlib::is_supported_size(n));
    // Four elements are fewer than several of the refused sizes, so a call must refuse before it
    // touches the data or it would run past the array.
    complex4 c[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    complex8 d[4] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    real4 r[4] = {1, 2, 3, 4};
    real8 s[4] = {1, 2, 3, 4};
    EXPECT_FALSE(fftlib::c4_forward(n, c));
    EXPECT_FALSE(fftlib::c4_inverse(n, c));
    EXPECT_FALSE(fftlib::c4_scale(n, c));
    EXPECT_FALSE(fftlib::c4_multiply(n, c, c));
    EXPECT_FALSE(fftlib::c8_forward(n, d));
    EXPECT_FALSE(fftlib::r4_forward(n, r));
    EXPECT_FALSE(fftlib::r4_inverse(n, r));
    EXPECT_FALSE(fftlib::r8_multiply(n, s, s));
    // Samples from each array show that a refused call left its data as it was.
    EXPECT_EQ(c[2].re, 3.0f);
    EXPECT_EQ(d[3].im, 4.0);
    EXPECT_EQ(r[1], 2.0f);
    EXPECT_EQ(s[0], 1.0);
  }
  for (int n = 2; n <= 8192; n *= 2) EXPECT_TRUE(fftlib::is_supported_size(n)) << n;
}

}  // namespace
