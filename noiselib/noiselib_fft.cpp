// fft_rcs: in-place mixed-radix complex DFT along one dimension of a
// multi-dimensional array held as separate real and imaginary doubles, with
// Singleton's factorisation and work limits (factors up to 23, square-free
// part up to 210). Decimation in frequency, one pass a factor in list order,
// then the outputs are put back in natural order by following permutation
// cycles in place. No heap, no global state.
#include <cmath>

#include "noiselib.h"

namespace {

constexpr int kMaxFactors = 14;      // covers every length below 2^3 * 3^12
constexpr int kMaxOddFactor = 23;    // largest factor a pass accepts
constexpr int kMaxSquareFree = 210;  // largest product of square-free factors

// Singleton's factor list: 4 for each 16, j for each odd square j^2, then
// the square-free rest (a 2 for a further 4, then its primes ascending),
// then the first half mirrored. Returns the entry count; *square_free_first
// and *square_free_count locate the square-free run.
int factorize(int n, int* fac, int* square_free_first, int* square_free_count) {
  int m = 0;
  int k = n;
  while (k % 16 == 0) {
    fac[m++] = 4;
    k /= 16;
  }
  int j = 3;
  int jj = 9;
  do {
    while (k % jj == 0) {
      fac[m++] = j;
      k /= jj;
    }
    j += 2;
    jj = j * j;
  } while (jj <= k);
  int kt;
  if (k <= 4) {
    kt = m;
    if (k != 1) fac[m++] = k;
  } else {
    if (k % 4 == 0) {
      fac[m++] = 2;
      k /= 4;
    }
    kt = m;
    j = 2;
    do {
      if (k % j == 0) {
        fac[m++] = j;
        k /= j;
      }
      j = ((j + 1) / 2) * 2 + 1;
    } while (j <= k);
  }
  *square_free_first = kt;
  *square_free_count = m - kt;
  for (int i = kt - 1; i >= 0; i--) fac[m++] = fac[i];
  return m;
}

// One line of the array: element q sits at index (base + q * step) * inc.
struct Line {
  double* a;
  double* b;
  long base;
  long step;
  int inc;
  long at(long q) const { return (base + q * step) * inc; }
};

// One decimation-in-frequency pass of factor p over blocks of span
// elements: p-point DFTs on elements m apart, then twiddles of the span.
void dif_pass(const Line& L, int n, int span, int p, double sign) {
  const int m = span / p;
  double cs[kMaxOddFactor], sn[kMaxOddFactor];
  for (int r = 0; r < p; r++) {
    cs[r] = cos(2.0 * M_PI * r / p);
    sn[r] = sign * sin(2.0 * M_PI * r / p);
  }
  // Twiddle step of the span, advanced by the stable recurrence
  // w' = w - (c1 w - s w) with c1 = 2 sin^2(theta / 2).
  const double theta = 2.0 * M_PI / span;
  const double half = sin(theta / 2.0);
  const double c1 = 2.0 * half * half;
  const double s1 = sign * sin(theta);
  double xr[kMaxOddFactor], xi[kMaxOddFactor];
  for (int block = 0; block < n; block += span) {
    double wr = 1.0, wi = 0.0;
    for (int j = 0; j < m; j++) {
      for (int q = 0; q < p; q++) {
        long idx = L.at(block + j + (long)q * m);
        xr[q] = L.a[idx];
        xi[q] = L.b[idx];
      }
      // Twiddle of output r is w^r, built by powers of w.
      double tr = 1.0, ti = 0.0;
      for (int r = 0; r < p; r++) {
        double yr = 0.0, yi = 0.0;
        int rq = 0;
        for (int q = 0; q < p; q++) {
          yr += xr[q] * cs[rq] - xi[q] * sn[rq];
          yi += xr[q] * sn[rq] + xi[q] * cs[rq];
          rq += r;
          if (rq >= p) rq -= p;
        }
        long idx = L.at(block + j + (long)r * m);
        L.a[idx] = yr * tr - yi * ti;
        L.b[idx] = yr * ti + yi * tr;
        double nr = tr * wr - ti * wi;
        ti = tr * wi + ti * wr;
        tr = nr;
      }
      double nwr = wr - (c1 * wr + s1 * wi);
      wi = wi + (s1 * wr - c1 * wi);
      wr = nwr;
    }
  }
}

// Where the pass outputs left frequency k: stored position of k.
long stored_position(long k, const int* fac, int nfac, int n) {
  long pos = 0;
  long span = n;
  for (int s = 0; s < nfac; s++) {
    int p = fac[s];
    span /= p;
    pos += (k % p) * span;
    k /= p;
  }
  return pos;
}

// Puts frequency k at position k, one cycle at a time; a cycle is moved
// only from its smallest position, so no marks are needed.
void reorder(const Line& L, const int* fac, int nfac, int n) {
  for (long start = 0; start < n; start++) {
    long k = start;
    do {
      k = stored_position(k, fac, nfac, n);
    } while (k > start);
    if (k < start) continue;
    // Position start must receive frequency start, held at
    // stored_position(start); follow the chain back to start.
    long dst = start;
    long src = stored_position(dst, fac, nfac, n);
    if (src == start) continue;
    long i0 = L.at(start);
    double keep_a = L.a[i0], keep_b = L.b[i0];
    while (src != start) {
      long id = L.at(dst), is = L.at(src);
      L.a[id] = L.a[is];
      L.b[id] = L.b[is];
      dst = src;
      src = stored_position(dst, fac, nfac, n);
    }
    long id = L.at(dst);
    L.a[id] = keep_a;
    L.b[id] = keep_b;
  }
}

}  // namespace

int fft_rcs(double* a, double* b, int ntot, int n, int nspan, int isn) {
  if (n < 2) return 0;
  int fac[kMaxFactors + 2];
  int sf_first = 0, sf_count = 0;
  const int nfac = factorize(n, fac, &sf_first, &sf_count);
  const int inc = isn < 0 ? -isn : isn;
  const double sign = isn < 0 ? -1.0 : 1.0;
  const long step = nspan / n;

  int span = n;
  for (int s = 0; s < nfac; s++) {
    if (fac[s] > kMaxOddFactor) return 1;
    for (long outer = 0; outer < ntot; outer += nspan)
      for (long j = 0; j < step; j++) dif_pass(Line{a, b, outer + j, step, inc}, n, span, fac[s], sign);
    span /= fac[s];
  }

  if (sf_count >= 2) {
    long product = 1;
    for (int s = sf_first; s < sf_first + sf_count; s++) product *= fac[s];
    if (product > kMaxSquareFree) return 1;
  }

  for (long outer = 0; outer < ntot; outer += nspan)
    for (long j = 0; j < step; j++) reorder(Line{a, b, outer + j, step, inc}, fac, nfac, n);
  return 0;
}
