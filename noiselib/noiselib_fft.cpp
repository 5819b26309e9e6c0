// fft_rcs: in-place mixed-radix complex DFT along one dimension of a
// multi-dimensional array held as separate real and imaginary doubles, with
// Singleton's factorisation and work limits (factors up to 23, square-free
// part up to 210). Decimation in frequency, one pass a factor in list order,
// then the outputs are put back in natural order by following permutation
// cycles in place. Lines are transformed a few neighbours at a time, so that
// the strided dimensions read whole cache lines. No heap; nothing is kept
// between calls but the processor's feature test.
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

// Up to kLanes lines of the array at once: element q of lane l sits at
// index (base + l * lane_step + q * step) * inc. Lanes are neighbouring
// lines: side by side in memory when the transformed dimension is not the
// fastest, else consecutive lines of it, so that a pass's reads stay
// within a few cache lines. Every lane goes through exactly the arithmetic
// of a line transformed alone.
constexpr int kLanes = 16;

struct Lines {
  double* a;
  double* b;
  long base;
  long lane_step;
  long step;
  int inc;
  int lanes;
  long at(long q, int l) const { return (base + l * lane_step + q * step) * inc; }
};

// The sine and cosine table of a p-point DFT, computed once a pass.
struct PassTable {
  double cs[kMaxOddFactor], sn[kMaxOddFactor];
  double c1, s1;  // twiddle recurrence of the span
};

PassTable pass_table(int span, int p, double sign) {
  PassTable t;
  for (int r = 0; r < p; r++) {
    t.cs[r] = cos(2.0 * M_PI * r / p);
    t.sn[r] = sign * sin(2.0 * M_PI * r / p);
  }
  // w' = w - (c1 w - s w) with c1 = 2 sin^2(theta / 2): a recurrence that
  // keeps its accuracy over the span.
  const double theta = 2.0 * M_PI / span;
  const double half = sin(theta / 2.0);
  t.c1 = 2.0 * half * half;
  t.s1 = sign * sin(theta);
  return t;
}

// One decimation-in-frequency pass of factor p over blocks of span
// elements: p-point DFTs on elements m apart, then twiddles of the span.
template <int kFixedLanes>
void dif_pass_lanes(const Lines& L, int n, int span, int p, const PassTable& t) {
  const int m = span / p;
  const int lanes = kFixedLanes > 0 ? kFixedLanes : L.lanes;
  double xr[kMaxOddFactor][kLanes], xi[kMaxOddFactor][kLanes];
  double yr[kLanes], yi[kLanes];
  for (int block = 0; block < n; block += span) {
    double wr = 1.0, wi = 0.0;
    for (int j = 0; j < m; j++) {
      for (int q = 0; q < p; q++) {
        const long q0 = block + j + (long)q * m;
        for (int l = 0; l < lanes; l++) {
          const long idx = L.at(q0, l);
          xr[q][l] = L.a[idx];
          xi[q][l] = L.b[idx];
        }
      }
      // Twiddle of output r is w^r, built by powers of w.
      double tr = 1.0, ti = 0.0;
      for (int r = 0; r < p; r++) {
        for (int l = 0; l < lanes; l++) yr[l] = yi[l] = 0.0;
        int rq = 0;
        for (int q = 0; q < p; q++) {
          const double c = t.cs[rq], s = t.sn[rq];
          for (int l = 0; l < lanes; l++) {
            yr[l] += xr[q][l] * c - xi[q][l] * s;
            yi[l] += xr[q][l] * s + xi[q][l] * c;
          }
          rq += r;
          if (rq >= p) rq -= p;
        }
        const long r0 = block + j + (long)r * m;
        for (int l = 0; l < lanes; l++) {
          const long idx = L.at(r0, l);
          L.a[idx] = yr[l] * tr - yi[l] * ti;
          L.b[idx] = yr[l] * ti + yi[l] * tr;
        }
        double nr = tr * wr - ti * wi;
        ti = tr * wi + ti * wr;
        tr = nr;
      }
      double nwr = wr - (t.c1 * wr + t.s1 * wi);
      wi = wi + (t.s1 * wr - t.c1 * wi);
      wr = nwr;
    }
  }
}

#if defined(__x86_64__) || defined(__i386__)
// The same operations four lanes to an instruction; no fused multiply-adds,
// so every value is the one the plain loop gives.
__attribute__((target("avx2"))) void dif_pass_avx2(const Lines& L, int n, int span, int p,
                                                    const PassTable& t) {
  dif_pass_lanes<kLanes>(L, n, span, p, t);
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

void dif_pass(const Lines& L, int n, int span, int p, const PassTable& t) {
  if (L.lanes == kLanes) {
#if defined(__x86_64__) || defined(__i386__)
    if (have_avx2()) return dif_pass_avx2(L, n, span, p, t);
#endif
    return dif_pass_lanes<kLanes>(L, n, span, p, t);
  }
  dif_pass_lanes<0>(L, n, span, p, t);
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
void reorder(const Lines& L, const int* fac, int nfac, int n) {
  const int lanes = L.lanes;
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
    double keep_a[kLanes], keep_b[kLanes];
    for (int l = 0; l < lanes; l++) {
      keep_a[l] = L.a[L.at(start, l)];
      keep_b[l] = L.b[L.at(start, l)];
    }
    while (src != start) {
      for (int l = 0; l < lanes; l++) {
        const long id = L.at(dst, l), is = L.at(src, l);
        L.a[id] = L.a[is];
        L.b[id] = L.b[is];
      }
      dst = src;
      src = stored_position(dst, fac, nfac, n);
    }
    for (int l = 0; l < lanes; l++) {
      L.a[L.at(dst, l)] = keep_a[l];
      L.b[L.at(dst, l)] = keep_b[l];
    }
  }
}

// Calls fn(lines) for every line of the array, kLanes neighbours at a time.
template <typename Fn>
void for_each_run(double* a, double* b, int ntot, int nspan, long step, int inc, Fn fn) {
  if (step == 1) {
    const long lines = ntot / nspan;
    for (long j = 0; j < lines; j += kLanes) {
      const int lanes = (int)(lines - j < kLanes ? lines - j : kLanes);
      fn(Lines{a, b, j * nspan, nspan, 1, inc, lanes});
    }
    return;
  }
  for (long outer = 0; outer < ntot; outer += nspan)
    for (long j = 0; j < step; j += kLanes) {
      const int lanes = (int)(step - j < kLanes ? step - j : kLanes);
      fn(Lines{a, b, outer + j, 1, step, inc, lanes});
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
    const PassTable table = pass_table(span, fac[s], sign);
    for_each_run(a, b, ntot, nspan, step, inc,
                 [&](const Lines& lines) { dif_pass(lines, n, span, fac[s], table); });
    span /= fac[s];
  }

  if (sf_count >= 2) {
    long product = 1;
    for (int s = sf_first; s < sf_first + sf_count; s++) product *= fac[s];
    if (product > kMaxSquareFree) return 1;
  }

  for_each_run(a, b, ntot, nspan, step, inc,
               [&](const Lines& lines) { reorder(lines, fac, nfac, n); });
  return 0;
}
