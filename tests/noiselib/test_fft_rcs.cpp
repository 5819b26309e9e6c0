// fft_rcs against a direct DFT written out here, over lengths that exercise
// each pass (2, 4, odd squares, square-free primes up to 23) and the work
// limits.
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "noiselib.h"

namespace {

// Real and imaginary parts sit in two separate arrays of equal length, the layout fft_rcs is
// handed everywhere except in the interleaved test.
struct Signal {
  std::vector<double> re, im;
};

Signal make_signal(int n, int salt) {
  Signal s;
  for (int j = 0; j < n; j++) {
    s.re.push_back(std::sin(0.37 * j + salt) + 0.25 * ((j * 7 + salt) % 5));
    s.im.push_back(std::cos(1.3 * j - salt) - 0.5 * ((j * 3 + salt) % 4));
  }
  return s;
}

// Unnormalised sum y[k] = sum of x[j] exp(sign 2 pi i jk / n), with sign 1 or -1. The outputs
// start at zero because the vectors value-initialise, and the loops accumulate into them.
Signal direct_dft(const Signal& x, int sign) {
  const int n = (int)x.re.size();
  Signal y{std::vector<double>(n), std::vector<double>(n)};
  for (int k = 0; k < n; k++)
    for (int j = 0; j < n; j++) {
      // Taking j * k modulo n first keeps the angle below one turn, so its rounding error does not
      // grow with the product: for n = 882 and j = k = 881 the product 776161 reduces to 1.
      double a = sign * 2.0 * M_PI * (double)((long)j * k % n) / n;
      y.re[k] += x.re[j] * std::cos(a) - x.im[j] * std::sin(a);
      y.im[k] += x.re[j] * std::sin(a) + x.im[j] * std::cos(a);
    }
  return y;
}

}  // namespace

TEST(FftRcs, OneDimensionMatchesDirectDft) {
  // 512 = 4,4,2,4,4; 360 = 3,2,2,5,2,3; 210 = 2,3,5,7 (largest square-free
  // product); 23 the largest prime; 9 * 49 * 2 odd squares.
  for (int n : {2, 3, 4, 5, 6, 8, 12, 16, 23, 30, 64, 210, 360, 512, 882}) {
    for (int isn : {1, -1}) {
      Signal x = make_signal(n, n);
      Signal expect = direct_dft(x, isn);
      // The transform overwrites its arrays, so it runs on a copy.
      Signal got = x;
      ASSERT_EQ(fft_rcs(got.re.data(), got.im.data(), n, n, n, isn), 0) << n;
      // The tolerance grows with the number of terms summed, from 2e-9 at n = 2 to 8.82e-7 at n =
      // 882.
      double tol = 1e-9 * n;
      for (int k = 0; k < n; k++) {
        ASSERT_NEAR(got.re[k], expect.re[k], tol) << "n " << n << " isn " << isn << " k " << k;
        ASSERT_NEAR(got.im[k], expect.im[k], tol) << "n " << n << " isn " << isn << " k " << k;
      }
    }
  }
}

TEST(FftRcs, SmallLengthsByHand) {
  double a[4] = {1, 2, 3, 4}, b[4] = {0.5, -1, 2, 0};
  // Only the first two elements take part: 1 + 2 = 3 and 1 - 2 = -1, 0.5 - 1 = -0.5 and 0.5 + 1 =
  // 1.5. At length 2 both signs of isn give the same result.
  ASSERT_EQ(fft_rcs(a, b, 2, 2, 2, -1), 0);
  EXPECT_DOUBLE_EQ(a[0], 3);
  EXPECT_DOUBLE_EQ(a[1], -1);
  EXPECT_DOUBLE_EQ(b[0], -0.5);
  EXPECT_DOUBLE_EQ(b[1], 1.5);

  // n = 4: X[1] = (x0 - x2) + i (x1 - x3) for isn 1, its conjugate form for -1.
  for (int isn : {1, -1}) {
    double re[4] = {1, 2, 3, 4}, im[4] = {0, 0, 0, 0};
    ASSERT_EQ(fft_rcs(re, im, 4, 4, 4, isn), 0);
    EXPECT_NEAR(re[1], 1 - 3, 1e-12);
    EXPECT_NEAR(im[1], isn * (2 - 4), 1e-12);
  }

  // n below 2: untouched.
  double one_re = 7, one_im = 8;
  EXPECT_EQ(fft_rcs(&one_re, &one_im, 1, 1, 1, 1), 0);
  EXPECT_EQ(one_re, 7);
  EXPECT_EQ(one_im, 8);
}

TEST(FftRcs, WorkLimitsAreReportedNotPrinted) {
  struct Case {
    int n;
    // Expected return value: 0 for done, 1 for a refused length. 29 and 58 fail on the prime 29
    // alone; 330 has small primes but its square-free product is above 210, while 143 stays below.
    int result;
  } cases[] = {{29, 1}, {2 * 29, 1}, {2310, 1}, {210, 0}, {23, 0}, {11 * 13, 0}, {2 * 3 * 5 * 11, 1}};
  for (const Case& c : cases) {
    Signal x = make_signal(c.n, 1);
    // Googletest allows one capture per stream at a time, so both must be collected before the
    // next case starts.
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int r = fft_rcs(x.re.data(), x.im.data(), c.n, c.n, c.n, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(r, c.result) << c.n;
  }
}

TEST(FftRcs, InterleavedArraysUseIncrementTwo) {
  const int n = 12;
  Signal x = make_signal(n, 3);
  std::vector<double> inter(2 * n);
  for (int j = 0; j < n; j++) {
    inter[2 * j] = x.re[j];
    inter[2 * j + 1] = x.im[j];
  }
  // The sign of isn picks the direction and its magnitude the step between successive values. The
  // counts stay in complex elements, 12 here, though the buffer holds 24 doubles.
  ASSERT_EQ(fft_rcs(inter.data(), inter.data() + 1, n, n, n, -2), 0);
  Signal expect = direct_dft(x, -1);
  for (int k = 0; k < n; k++) {
    EXPECT_NEAR(inter[2 * k], expect.re[k], 1e-10);
    EXPECT_NEAR(inter[2 * k + 1], expect.im[k], 1e-10);
  }
}

TEST(FftRcs, ThreeCallsMakeA3DTransformAndRoundTrip) {
  const int p = 4, q = 3, r = 5, N = p * q * r;
  std::vector<double> re(N), im(N);
  for (int i = 0; i < N; i++) {
    re[i] = std::sin(0.9 * i) + (i % 7);
    im[i] = std::cos(0.4 * i) - (i % 3);
  }
  std::vector<double> re0 = re, im0 = im;
  // Each call transforms every line along one dimension. The span divided by the length is the
  // step along a line: 4/4 = 1, 12/3 = 4, 60/5 = 12.
  ASSERT_EQ(fft_rcs(re.data(), im.data(), N, p, p, -1), 0);
  ASSERT_EQ(fft_rcs(re.data(), im.data(), N, q, p * q, -1), 0);
  ASSERT_EQ(fft_rcs(re.data(), im.data(), N, r, N, -1), 0);

  // A direct 3-D sum at a few wave vectors.
  for (int kx : {0, 1, 3})
    for (int ky : {0, 2})
      for (int kz : {0, 1, 4}) {
        double sr = 0, si = 0;
        for (int z = 0; z < r; z++)
          for (int y = 0; y < q; y++)
            for (int x = 0; x < p; x++) {
              double a = -2 * M_PI * ((double)kx * x / p + (double)ky * y / q + (double)kz * z / r);
              int i = x + p * (y + q * z);
              sr += re0[i] * std::cos(a) - im0[i] * std::sin(a);
              si += re0[i] * std::sin(a) + im0[i] * std::cos(a);
            }
        // The output keeps the input's layout, x fastest, so a wave vector is indexed like a cell.
        int k = kx + p * (ky + q * kz);
        EXPECT_NEAR(re[k], sr, 1e-9) << kx << ky << kz;
        EXPECT_NEAR(im[k], si, 1e-9) << kx << ky << kz;
      }

  // The opposite sign undoes it, times the product of the lengths.
  ASSERT_EQ(fft_rcs(re.data(), im.data(), N, p, p, 1), 0);
  ASSERT_EQ(fft_rcs(re.data(), im.data(), N, q, p * q, 1), 0);
  ASSERT_EQ(fft_rcs(re.data(), im.data(), N, r, N, 1), 0);
  for (int i = 0; i < N; i++) {
    EXPECT_NEAR(re[i] / N, re0[i], 1e-12);
    EXPECT_NEAR(im[i] / N, im0[i], 1e-12);
  }
}

TEST(FftRcs, EveryLineOfABigArrayGetsTheBitsOfTheLineAlone) {
  // Sizes that make full and partial runs of neighbouring lines along
  // each dimension, and a factor 5 beside the 4 and the 2.
  const int p = 6, q = 40, r = 5, N = p * q * r;
  std::vector<double> re(N), im(N);
  for (int i = 0; i < N; i++) {
    re[i] = std::sin(1.3 * i) + (i % 11) * 0.1;
    im[i] = std::cos(0.7 * i) - (i % 5) * 0.2;
  }
  struct Dim {
    int n, nspan, stride;
  } dims[] = {{p, p, 1}, {q, p * q, p}, {r, N, p * q}};
  for (const Dim& d : dims) {
    // Fresh copies for each dimension, so that the transforms do not build on each other.
    std::vector<double> a = re, b = im;
    ASSERT_EQ(fft_rcs(a.data(), b.data(), N, d.n, d.nspan, -1), 0);
    for (int start = 0; start < N; start++) {
      // For q the stride is 6: starts 0 to 5 begin lines, 6 to 239 lie inside them, and 240 begins
      // the next block.
      if ((start / d.stride) % d.n != 0) continue;  // not the first element of a line
      std::vector<double> lr(d.n), li(d.n);
      for (int k = 0; k < d.n; k++) lr[k] = re[start + k * d.stride], li[k] = im[start + k * d.stride];
      ASSERT_EQ(fft_rcs(lr.data(), li.data(), d.n, d.n, d.n, -1), 0);
      for (int k = 0; k < d.n; k++) {
        // Exact equality on purpose: handling neighbouring lines together must not change the
        // order or rounding of the arithmetic within a line.
        ASSERT_EQ(a[start + k * d.stride], lr[k]) << d.n << " " << start << " " << k;
        ASSERT_EQ(b[start + k * d.stride], li[k]) << d.n << " " << start << " " << k;
      }
    }
  }
}
