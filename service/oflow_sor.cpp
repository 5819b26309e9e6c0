// Robust SOR relaxation at one level: warp the first image by the current
// flow, take the image derivatives, then solve for a flow increment by
// red-black successive over-relaxation of a Lorentzian data term and a
// Lorentzian smoothness term, with Chebyshev-accelerated factors.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "kx_log.h"
#include "kx_threads.h"
#include "oflow_guard.h"
#include "oflow_internal.h"

namespace {

// The value of pi in the Chebyshev spectral radius estimate.
constexpr double kSorPi = 3.142;
// An update of more than a pixel per iteration is outside what the linear
// data term can see; increments are held to this.
constexpr float kSorMaxIncrement = 1.0f;
// Where neither gradient nor smoothness bounds the curvature (a smoothness
// of 0, or a non-positive smoothness scale) the step 1/T would be infinite;
// T is held above this floor instead, which leaves every ordinary request
// untouched (its T is at least 4 lambda_S / s2^2).
constexpr double kSorMinCurvature = 1e-6;
// The same for the Lorentzian's 2 s2^2, which a zero scale would make 0/0.
constexpr double kSorMinScale2 = 1e-12;
// A flow carried up from the coarser level replaces the finer level's flow
// only where they differ by this much; elsewhere the finer detail stays.
constexpr float kMergeThreshold = 0.5f;

const oflow_level& current(const FlowJob& j) { return j.base->levels[j.base->level]; }

// Warped first image: A sampled at (x - u, y - v). A position outside the
// level has nothing of A to compare with: the warp marks it (not a number)
// and the derivatives give that cell no data term, so that its flow follows
// its neighbours. Sampling the edge of A there, or A's own pixel, would
// hand the relaxation a match that is not one; beside content that enters
// the picture it bent the flow of the content next to it. A position inside
// the level that the sampler's neighbourhood cannot reach is moved to the
// nearest one it can.
inline float clamp_position(float s, float lo, float hi) { return s > lo ? (s < hi ? s : hi) : lo; }

inline bool inside_level(float xs, float ys, int w, int h) {
  // False for a NaN as well: every comparison with it is.
  return xs >= 0.0f && xs <= static_cast<float>(w - 1) && ys >= 0.0f && ys <= static_cast<float>(h - 1);
}

constexpr float kNoSample = std::numeric_limits<float>::quiet_NaN();

void warp_bilinear_rows(const FlowJob& j, int start, int end) {
  const oflow_level& L = current(j);
  const int w = L.width;
  const int h = L.height;
  const float* a = L.first;
  const float xmax = static_cast<float>(w - 2);
  const float ymax = static_cast<float>(h - 2);
  for (int y = start; y < end; ++y) {
    const size_t row = static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const size_t p = row + x;
      const float xs = static_cast<float>(x) - L.u[p];
      const float ys = static_cast<float>(y) - L.v[p];
      if (!inside_level(xs, ys, w, h)) {
        L.warped[p] = kNoSample;
        continue;
      }
      // On the last column or row: the cell before it with a fraction of
      // one. (Every level is at least 5 samples a side: the padding adds 4.)
      const int x0 = static_cast<int>(std::min(xs, xmax));
      const int y0 = static_cast<int>(std::min(ys, ymax));
      const float fx = xs - static_cast<float>(x0);
      const float fy = ys - static_cast<float>(y0);
      const float* r0 = a + static_cast<size_t>(y0) * w + x0;
      const float* r1 = r0 + w;
      const float left = r0[0] + (r1[0] - r0[0]) * fy;
      const float right = r0[1] + (r1[1] - r0[1]) * fy;
      L.warped[p] = left + (right - left) * fx;
    }
  }
}

void warp_bicubic_rows(const FlowJob& j, int start, int end) {
  const oflow_level& L = current(j);
  const int w = L.width;
  const int h = L.height;
  // The sampler's 4x4 neighbourhood fits for 1 <= x < w - 2.
  const float xmax = static_cast<float>(w - 2);
  const float ymax = static_cast<float>(h - 2);
  const float xlast = std::nextafter(xmax, 0.0f);
  const float ylast = std::nextafter(ymax, 0.0f);
  for (int y = start; y < end; ++y) {
    const size_t row = static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const size_t p = row + x;
      const float xs = static_cast<float>(x) - L.u[p];
      const float ys = static_cast<float>(y) - L.v[p];
      if (xs >= 1.0f && xs < xmax && ys >= 1.0f && ys < ymax)
        L.warped[p] = flow_bicubic_inside(L.first, w, xs, ys);
      else if (!inside_level(xs, ys, w, h))
        L.warped[p] = kNoSample;
      else if (w < 4 || h < 4)
        L.warped[p] = L.first[p];
      else
        L.warped[p] = flow_bicubic_inside(L.first, w, clamp_position(xs, 1.0f, xlast),
                                          clamp_position(ys, 1.0f, ylast));
    }
  }
}

void warp_bspline_rows(const FlowJob& j, int start, int end) {
  const oflow_level& L = current(j);
  const int w = L.width;
  const int h = L.height;
  for (int y = start; y < end; ++y) {
    const size_t row = static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const size_t p = row + x;
      const float xs = static_cast<float>(x) - L.u[p];
      const float ys = static_cast<float>(y) - L.v[p];
      if (xs > 1.0f && xs < static_cast<float>(w - 1) && ys > 1.0f &&
          ys < static_cast<float>(h - 1))
        L.warped[p] = flow_sample_bspline(L.first, w, h, xs, ys);
      else if (!inside_level(xs, ys, w, h))
        L.warped[p] = kNoSample;
      else if (w < 3 || h < 3)
        L.warped[p] = L.first[p];
      else
        L.warped[p] = flow_sample_bspline(L.first, w, h,
                                          clamp_position(xs, 1.0f, static_cast<float>(w - 1)),
                                          clamp_position(ys, 1.0f, static_cast<float>(h - 1)));
    }
  }
}

// Derivatives from the 2x2 cell of the second image and of the warped
// image, and the inverse curvature bounds of the two unknowns.
FLOW_VECTOR_CLONES void derivative_rows(const FlowJob& j, int start, int end) {
  oflow_base_str* b = j.base;
  const oflow_level& L = current(j);
  const int w = L.width;
  const double ld = b->lambda_d;
  const double c1 = L.s1 > 0.0 ? 1.0 / (L.s1 * L.s1) : 0.0;
  const double c2 = L.s2 > 0.0 ? 4.0 * b->lambda_s / (L.s2 * L.s2) : 0.0;
  for (int y = start; y < end; ++y) {
    const size_t row = static_cast<size_t>(y) * w;
    const float* b0 = L.second + row;
    const float* b1 = b0 + w;
    const float* w0 = L.warped + row;
    const float* w1 = w0 + w;
    for (int x = 0; x < w - 1; ++x) {
      const float b00 = b0[x], b10 = b0[x + 1], b01 = b1[x], b11 = b1[x + 1];
      const float w00 = w0[x], w10 = w0[x + 1], w01 = w1[x], w11 = w1[x + 1];
      double gx = static_cast<double>((b10 + w10 + w11 + b11) - (b00 + w00 + w01 + b01)) * 0.25;
      double gy = static_cast<double>((b01 + w01 + w11 + b11) - (b00 + w00 + w10 + b10)) * 0.25;
      double gt = static_cast<double>((b10 + b00 + b01 + b11) - (w10 + w00 + w01 + w11)) * 0.25;
      // A cell with a warped sample from outside the level: no data term.
      if (std::isnan(gt)) gx = gy = gt = 0.0;
      const size_t p = row + x;
      b->ix[p] = static_cast<float>(gx);
      b->iy[p] = static_cast<float>(gy);
      b->it[p] = static_cast<float>(gt);
      b->inv_tu[p] = static_cast<float>(1.0 / std::max(ld * gx * gx * c1 + c2, kSorMinCurvature));
      b->inv_tv[p] = static_cast<float>(1.0 / std::max(ld * gy * gy * c1 + c2, kSorMinCurvature));
    }
    const size_t last = row + w - 1;
    b->ix[last] = b->iy[last] = b->it[last] = b->inv_tu[last] = b->inv_tv[last] = 0.0f;
  }
}

void residual_rows(const FlowJob& j, int start, int end) {
  oflow_base_str* b = j.base;
  const oflow_level& L = current(j);
  const size_t n0 = static_cast<size_t>(start) * L.width;
  const size_t n1 = static_cast<size_t>(end) * L.width;
  for (size_t p = n0; p < n1; ++p) b->residual[p] = L.du[p] * b->ix[p] + L.dv[p] * b->iy[p] + b->it[p];
}

void clamp_rows(const FlowJob& j, int start, int end) {
  const oflow_level& L = current(j);
  const size_t n0 = static_cast<size_t>(start) * L.width;
  const size_t n1 = static_cast<size_t>(end) * L.width;
  for (size_t p = n0; p < n1; ++p) j.dst[p] = std::clamp(j.dst[p], -kSorMaxIncrement, kSorMaxIncrement);
}

// The clamp of the increment just swept and the residual that follows it,
// in one pass over the level: the residual reads the clamped value, as it
// would after a separate clamp.
FLOW_VECTOR_CLONES void clamp_residual_rows(const FlowJob& j, int start, int end) {
  oflow_base_str* b = j.base;
  const oflow_level& L = current(j);
  const size_t n0 = static_cast<size_t>(start) * L.width;
  const size_t n1 = static_cast<size_t>(end) * L.width;
  float* __restrict du = L.du;
  float* __restrict dv = L.dv;
  const float* __restrict ix = b->ix;
  const float* __restrict iy = b->iy;
  const float* __restrict it = b->it;
  float* __restrict r = b->residual;
  if (j.component == 0) {
    for (size_t p = n0; p < n1; ++p) {
      du[p] = std::clamp(du[p], -kSorMaxIncrement, kSorMaxIncrement);
      r[p] = du[p] * ix[p] + dv[p] * iy[p] + it[p];
    }
  } else {
    for (size_t p = n0; p < n1; ++p) {
      dv[p] = std::clamp(dv[p], -kSorMaxIncrement, kSorMaxIncrement);
      r[p] = du[p] * ix[p] + dv[p] * iy[p] + it[p];
    }
  }
}

// One colour of the checkerboard for one component. Cells of a colour read
// only cells of the other colour and themselves, so the rows of a band can
// be swept in any order and by any thread. The terms are in single
// precision, as the flows and images are; the four Lorentzian influences
// of the smoothness term are summed as two fractions of two, which takes
// two divisions a cell instead of four and keeps every product far from
// overflow (each denominator is a product of two d^2 + K).
struct SweepTerms {
  const float* g;
  const float* inv_t;
  const float* f;
  float* df;
  const float* r;
  float ld, two_ls, s1sq2, k, omega;
};

SweepTerms sweep_terms(const FlowJob& j, double omega) {
  oflow_base_str* b = j.base;
  const oflow_level& L = current(j);
  const bool is_u = j.component == 0;
  SweepTerms t;
  t.g = is_u ? b->ix : b->iy;
  t.inv_t = is_u ? b->inv_tu : b->inv_tv;
  t.f = is_u ? L.u : L.v;
  t.df = is_u ? L.du : L.dv;
  t.r = b->residual;
  t.ld = static_cast<float>(b->lambda_d);
  t.two_ls = static_cast<float>(2.0 * b->lambda_s);
  t.s1sq2 = static_cast<float>(2.0 * L.s1 * L.s1);
  t.k = static_cast<float>(std::max(2.0 * L.s2 * L.s2, kSorMinScale2));
  t.omega = static_cast<float>(omega);
  return t;
}

// The new increment of one cell from its own total c, its neighbours'
// totals, its residual rp, gradient g, inverse curvature bound and old
// increment. The vector loop below does the same operations in the same
// order, lane by lane.
inline float sweep_cell(const SweepTerms& t, float c, float above, float left, float below, float right,
                        float rp, float g, float inv_t, float old) {
  const float da = c - above;
  const float dl = c - left;
  const float db = c - below;
  const float dr = c - right;
  const float data = t.ld * g * ((2.0f * rp) / (rp * rp + t.s1sq2));
  const float pa = da * da + t.k;
  const float pl = dl * dl + t.k;
  const float pb = db * db + t.k;
  const float pr = dr * dr + t.k;
  const float smooth = t.two_ls * ((da * pl + dl * pa) / (pa * pl) + (db * pr + dr * pb) / (pb * pr));
  return old - (inv_t * t.omega) * (data + smooth);
}

// The level's outer ring of cells is never relaxed: it only stands beside
// the cells next to it. Those cells see no neighbour beyond the ring side,
// as if the flow went on unchanged past the edge (the neighbour's total is
// the cell's own). Reading the ring instead would hold the flow at the edge
// to whatever the ring was given on the way down from the coarsest level,
// zero on the first stage, and pull the picture's edges after it.
struct RowNeighbours {
  size_t up, down;  // offsets of the rows above and below, 0 beyond the ring
};

inline RowNeighbours row_neighbours(int y, int w, int h) {
  return {y > 1 ? static_cast<size_t>(w) : 0, y < h - 2 ? static_cast<size_t>(w) : 0};
}

// Cells x, x + 2, ... of one row while x < x_end (at most w - 1).
inline void sweep_cells(const SweepTerms& t, size_t row, int w, RowNeighbours n, int x, int x_end) {
  const float* f = t.f;
  float* df = t.df;
  for (; x < x_end; x += 2) {
    const size_t p = row + x;
    const size_t l = x > 1 ? p - 1 : p;
    const size_t r = x < w - 2 ? p + 1 : p;
    df[p] = sweep_cell(t, f[p] + df[p], f[p - n.up] + df[p - n.up], f[l] + df[l], f[p + n.down] + df[p + n.down],
                       f[r] + df[r], t.r[p], t.g[p], t.inv_t[p], df[p]);
  }
}

void half_sweep_band_scalar(const FlowJob& j, int start, int end, double omega) {
  const SweepTerms t = sweep_terms(j, omega);
  const int w = current(j).width;
  const int h = current(j).height;
  for (int y = start; y < end; ++y)
    sweep_cells(t, static_cast<size_t>(y) * w, w, row_neighbours(y, w, h), j.first_column + (y & 1), w - 1);
}

#if defined(__x86_64__) || defined(__i386__)
// The same cells eight at a time: sixteen neighbouring samples are loaded,
// the cells of the colour taken from the even lanes and their right
// neighbours from the odd ones; the left neighbours are the odd lanes
// shifted by one, the first carried over from the previous sixteen. No
// fused multiply-adds, so that the increments are the scalar loop's to the
// bit. Only the colour's own cells are stored, one by one: a wide store
// would rewrite the other colour's cells that neighbouring bands read, and
// a masked one would hold up the next loads of the row.
__attribute__((target("avx2"))) inline __m256 even_of(const float* s) {
  const __m256 a = _mm256_loadu_ps(s);
  const __m256 b = _mm256_loadu_ps(s + 8);
  // a0 a2 b0 b2 | a4 a6 b4 b6, then the 64-bit pairs put in order.
  const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  return _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2"))) inline void split_totals(const float* f, const float* df, __m256* even,
                                                         __m256* odd) {
  const __m256 a = _mm256_add_ps(_mm256_loadu_ps(f), _mm256_loadu_ps(df));
  const __m256 b = _mm256_add_ps(_mm256_loadu_ps(f + 8), _mm256_loadu_ps(df + 8));
  const __m256 e = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(2, 0, 2, 0));
  const __m256 o = _mm256_shuffle_ps(a, b, _MM_SHUFFLE(3, 1, 3, 1));
  *even = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(e), _MM_SHUFFLE(3, 1, 2, 0)));
  *odd = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(o), _MM_SHUFFLE(3, 1, 2, 0)));
}

__attribute__((target("avx2"))) void half_sweep_band_avx2(const FlowJob& j, int start, int end,
                                                          double omega_value) {
  const SweepTerms t = sweep_terms(j, omega_value);
  const int w = current(j).width;
  const int h = current(j).height;
  const __m256 ld = _mm256_set1_ps(t.ld);
  const __m256 two_ls = _mm256_set1_ps(t.two_ls);
  const __m256 s1sq2 = _mm256_set1_ps(t.s1sq2);
  const __m256 k = _mm256_set1_ps(t.k);
  const __m256 omega = _mm256_set1_ps(t.omega);
  const __m256 two = _mm256_set1_ps(2.0f);
  const __m256i rotate = _mm256_setr_epi32(7, 0, 1, 2, 3, 4, 5, 6);
  for (int y = start; y < end; ++y) {
    const size_t row = static_cast<size_t>(y) * w;
    int x = j.first_column + (y & 1);
    const RowNeighbours n = row_neighbours(y, w, h);
    // Eight cells read up to x + 15; the last of them must stay left of
    // column w - 2, whose right neighbour is beyond the ring.
    if (x + 16 < w) {
      // Column 1's left neighbour is beyond the ring: its own total.
      const size_t first_left = x > 1 ? row + x - 1 : row + x;
      float carry = t.f[first_left] + t.df[first_left];
      for (; x + 16 < w; x += 16) {
        const size_t p = row + x;
        __m256 c, right;
        split_totals(t.f + p, t.df + p, &c, &right);
        // Left neighbours: the odd lanes one on, the first from before.
        const __m256 rotated = _mm256_permutevar8x32_ps(right, rotate);
        const __m256 left = _mm256_blend_ps(rotated, _mm256_set1_ps(carry), 1);
        carry = _mm256_cvtss_f32(rotated);
        __m256 above, below, unused;
        split_totals(t.f + p - n.up, t.df + p - n.up, &above, &unused);
        split_totals(t.f + p + n.down, t.df + p + n.down, &below, &unused);
        const __m256 da = _mm256_sub_ps(c, above);
        const __m256 dl = _mm256_sub_ps(c, left);
        const __m256 db = _mm256_sub_ps(c, below);
        const __m256 dr = _mm256_sub_ps(c, right);

        const __m256 rp = even_of(t.r + p);
        const __m256 g = even_of(t.g + p);
        const __m256 data = _mm256_mul_ps(
            _mm256_mul_ps(ld, g),
            _mm256_div_ps(_mm256_mul_ps(two, rp), _mm256_add_ps(_mm256_mul_ps(rp, rp), s1sq2)));
        const __m256 pa = _mm256_add_ps(_mm256_mul_ps(da, da), k);
        const __m256 pl = _mm256_add_ps(_mm256_mul_ps(dl, dl), k);
        const __m256 pb = _mm256_add_ps(_mm256_mul_ps(db, db), k);
        const __m256 pr = _mm256_add_ps(_mm256_mul_ps(dr, dr), k);
        const __m256 upper = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(da, pl), _mm256_mul_ps(dl, pa)),
                                           _mm256_mul_ps(pa, pl));
        const __m256 lower = _mm256_div_ps(_mm256_add_ps(_mm256_mul_ps(db, pr), _mm256_mul_ps(dr, pb)),
                                           _mm256_mul_ps(pb, pr));
        const __m256 smooth = _mm256_mul_ps(two_ls, _mm256_add_ps(upper, lower));
        const __m256 inv_t = even_of(t.inv_t + p);
        const __m256 old = even_of(t.df + p);
        const __m256 next =
            _mm256_sub_ps(old, _mm256_mul_ps(_mm256_mul_ps(inv_t, omega), _mm256_add_ps(data, smooth)));
        alignas(32) float out[8];
        _mm256_store_ps(out, next);
        float* d = t.df + p;
        for (int i = 0; i < 8; ++i) d[2 * i] = out[i];
      }
    }
    sweep_cells(t, row, w, n, x, w - 1);
  }
}

bool have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

std::atomic<bool> g_sor_plain{false};

// Rows [start, end) of one colour of one component, with factor omega.
void half_sweep_band(const FlowJob& j, int start, int end, double omega) {
#if defined(__x86_64__) || defined(__i386__)
  if (have_avx2() && !g_sor_plain.load(std::memory_order_relaxed)) {
    half_sweep_band_avx2(j, start, end, omega);
    return;
  }
#endif
  half_sweep_band_scalar(j, start, end, omega);
}

void half_sweep_rows(const FlowJob& j, int start, int end) {
  half_sweep_band(j, start, end, j.base->omega);
}

void merge_rows(const FlowJob& j, int start, int end) {
  const oflow_level& L = current(j);
  const size_t n0 = static_cast<size_t>(start) * L.width;
  const size_t n1 = static_cast<size_t>(end) * L.width;
  for (size_t p = n0; p < n1; ++p) {
    if (std::fabs(L.du[p] - L.u[p]) >= kMergeThreshold || std::fabs(L.dv[p] - L.v[p]) >= kMergeThreshold) {
      L.u[p] = L.du[p];
      L.v[p] = L.dv[p];
    }
  }
}

// The last iteration's clamp of dv with the final addition.
FLOW_VECTOR_CLONES void clamp_add_rows(const FlowJob& j, int start, int end) {
  const oflow_level& L = current(j);
  const size_t n0 = static_cast<size_t>(start) * L.width;
  const size_t n1 = static_cast<size_t>(end) * L.width;
  float* __restrict u = L.u;
  float* __restrict v = L.v;
  const float* __restrict du = L.du;
  float* __restrict dv = L.dv;
  for (size_t p = n0; p < n1; ++p) {
    dv[p] = std::clamp(dv[p], -kSorMaxIncrement, kSorMaxIncrement);
    u[p] += du[p];
    v[p] += dv[p];
  }
}

FlowJob level_job(oflow_base_str* b, flow_worker worker, int first, int last) {
  FlowJob j;
  j.base = b;
  j.worker = worker;
  j.first = first;
  j.last = last;
  return j;
}

void run_residual(oflow_base_str* b, int h) { flow_run(level_job(b, residual_rows, 0, h), flow_split(h)); }

void run_clamp_residual(oflow_base_str* b, int component, int h) {
  FlowJob j = level_job(b, clamp_residual_rows, 0, h);
  j.component = component;
  flow_run(j, flow_split(h));
}

void run_clamp(oflow_base_str* b, float* frame, int h) {
  FlowJob j = level_job(b, clamp_rows, 0, h);
  j.dst = frame;
  flow_run(j, flow_split(h));
}

void run_half_sweep(oflow_base_str* b, int component, int first_column, int h) {
  FlowJob j = level_job(b, half_sweep_rows, 1, h - 1);
  j.component = component;
  j.first_column = first_column;
  flow_run(j, flow_split(h));
}

}  // namespace

void flow_sor_plain_rows(bool on) { g_sor_plain.store(on, std::memory_order_relaxed); }

namespace {

// The Chebyshev factors of one level, from iteration to iteration.
struct SorFactors {
  float a, b;
  float w1, w2, w3, w4;
};

void advance_factors(SorFactors& f, int iteration, int w, int h) {
  if (iteration == 0) {
    f.a = static_cast<float>(std::cos(kSorPi / (static_cast<float>(w) + 1)));
    f.b = static_cast<float>(std::cos(kSorPi / (static_cast<float>(h) + 1)));
    f.w1 = 1.0f;
    f.w3 = 1.0f;
    f.w2 = 1.0f / (1.0f - f.a * f.a * 0.5f);
    f.w4 = 1.0f / (1.0f - f.b * f.b * 0.5f);
  } else {
    const float a2 = f.a * f.a;
    const float b2 = f.b * f.b;
    f.w1 = 1.0f / (1.0f - a2 * f.w2 * 0.25f);
    f.w2 = 1.0f / (1.0f - a2 * f.w1 * 0.25f);
    f.w3 = 1.0f / (1.0f - b2 * f.w4 * 0.25f);
    f.w4 = 1.0f / (1.0f - b2 * f.w3 * 0.25f);
  }
}

void update_factors(oflow_base_str* b) {
  const oflow_level& L = b->levels[b->level];
  SorFactors f = {b->sor_a, b->sor_b, b->sor_w1, b->sor_w2, b->sor_w3, b->sor_w4};
  advance_factors(f, b->iteration, L.width, L.height);
  b->sor_a = f.a;
  b->sor_b = f.b;
  b->sor_w1 = f.w1;
  b->sor_w2 = f.w2;
  b->sor_w3 = f.w3;
  b->sor_w4 = f.w4;
}

// One iteration whose first residual also clamps dv, the clamp that ended
// the previous iteration; it leaves its own clamp of dv to the next pass.
void sor_iteration_open(oflow_base_str* b) {
  update_factors(b);
  const int h = b->levels[b->level].height;
  run_clamp_residual(b, 1, h);
  b->omega = b->sor_w1;
  run_half_sweep(b, 0, 1, h);
  b->omega = b->sor_w2;
  run_half_sweep(b, 0, 2, h);
  run_clamp_residual(b, 0, h);
  b->omega = b->sor_w3;
  run_half_sweep(b, 1, 1, h);
  b->omega = b->sor_w4;
  run_half_sweep(b, 1, 2, h);
}

// The whole relaxation of a level in one call of the band executor. Its
// passes (the clear of du and dv; per iteration the residuals with their
// clamps and the four half-sweeps; the final addition) must each see the
// previous pass complete, but only over the rows a band reads: its own and
// the one on either side. So instead of one executor call a pass, every
// thread runs all passes over its band and, before each, waits only until
// the bands above and below have finished the passes before it. Bands more
// than one apart never touch the same rows, and a neighbour that is already
// on the same pass does only what a single call would have it do
// alongside. Every cell gets the same values as with one call a pass.
struct alignas(64) PassCount {
  std::atomic<int> done{0};
};

constexpr double kPassSpinSeconds = 20e-6;

// One executor call runs the iterations [first, end) from the factors
// `start`; the first call also clears du and dv, the last adds them in.
struct FusedRelaxation {
  oflow_base_str* b;
  int first;
  int end;
  SorFactors start;
  PassCount bands[kFlowMaxThreads];
};

// An executor call relaxes about this many pixels (level size times
// iterations) at most, so that other connections' band runs get their turn
// within a millisecond or so and a halt is seen between calls. A level of a
// usual frame and iteration count still fits one call.
constexpr double kFusedCallPixels = 5.0e5;

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// A neighbour is usually a few microseconds behind: spin that long, then
// sleep on the counter, so that a thread that lost its processor to another
// process gets it back instead of watching it spin.
void wait_for_pass(const PassCount& c, int passes) {
  for (int i = 0; i < 64; ++i) {
    if (c.done.load(std::memory_order_acquire) >= passes) return;
    cpu_relax();
  }
  const double until = kxmp_getclock() + kPassSpinSeconds;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (c.done.load(std::memory_order_acquire) >= passes) return;
      cpu_relax();
    }
    if (kxmp_getclock() >= until) break;
  }
  for (int seen = c.done.load(std::memory_order_acquire); seen < passes;
       seen = c.done.load(std::memory_order_acquire))
    c.done.wait(seen, std::memory_order_acquire);
}

void fused_relaxation_entry(void* word, void*, void*, void*, void*, void*) {
  FusedRelaxation& fr = *static_cast<FusedRelaxation*>(word);
  // Read here, not by the caller: an executor that fell back to running
  // inline has one processor by now, and then this one thread does it all.
  const int n = flow_nprocs();
  const int t = n > 1 ? kxmp_id() : 0;
  if (t < 0 || t >= n) return;
  oflow_base_str* b = fr.b;
  const oflow_level& L = b->levels[b->level];
  const int w = L.width;
  const int h = L.height;
  // One partition for every pass: the half-sweep's rows 1 .. h - 2, the
  // first and last band also taking rows 0 and h - 1 of the whole-level
  // passes. Which thread does a row changes no value.
  int s = 0;
  int e = 0;
  flow_band(1, h - 1, &s, &e);
  const int s0 = t == 0 ? 0 : s;
  const int e0 = t == n - 1 ? h : e;
  int passes = 0;
  auto begin = [&] {
    if (t > 0) wait_for_pass(fr.bands[t - 1], passes);
    if (t < n - 1) wait_for_pass(fr.bands[t + 1], passes);
  };
  auto finish = [&] {
    fr.bands[t].done.store(++passes, std::memory_order_release);
    fr.bands[t].done.notify_all();
  };

  FlowJob j = level_job(b, nullptr, 0, h);
  if (fr.first == 0) {
    begin();
    std::fill(L.du + static_cast<size_t>(s0) * w, L.du + static_cast<size_t>(e0) * w, 0.0f);
    std::fill(L.dv + static_cast<size_t>(s0) * w, L.dv + static_cast<size_t>(e0) * w, 0.0f);
    finish();
  }
  SorFactors f = fr.start;
  for (int it = fr.first; it < fr.end; ++it) {
    advance_factors(f, it, w, h);
    const float omegas[4] = {f.w1, f.w2, f.w3, f.w4};
    for (int component = 0; component < 2; ++component) {
      begin();
      // Component u opens with dv's clamp, v with du's.
      j.component = 1 - component;
      clamp_residual_rows(j, s0, e0);
      finish();
      j.component = component;
      for (int colour = 0; colour < 2; ++colour) {
        begin();
        j.first_column = 1 + colour;
        half_sweep_band(j, s, e, omegas[2 * component + colour]);
        finish();
      }
    }
  }
  if (fr.end < b->sor_iterations) return;
  begin();
  clamp_add_rows(j, s0, e0);
  finish();
}

// One iteration on one thread as a wavefront down the level: row y of a
// pass is done as soon as the pass before it has done row y + 1, the last
// row it reads, and before it goes on to rows that its own writes could
// change for it. So each pass runs a row behind the one before it, all six
// over the same few rows while they are in cache, instead of six sweeps of
// the whole level through memory. Each cell still sees exactly the values
// it sees when every pass ends before the next begins.
void wavefront_iteration(oflow_base_str* b, const SorFactors& f) {
  const int h = b->levels[b->level].height;
  FlowJob j = level_job(b, nullptr, 0, h);
  const float omegas[4] = {f.w1, f.w2, f.w3, f.w4};
  constexpr int kPasses = 6;
  for (int y = 0; y < h + kPasses - 1; ++y) {
    for (int pass = 0; pass < kPasses; ++pass) {
      const int row = y - pass;
      const int component = pass / 3;  // passes 0-2 relax u, 3-5 v
      const int step = pass % 3;
      if (step == 0) {
        // u opens with dv's clamp and residual, v with du's.
        if (row < 0 || row >= h) continue;
        j.component = 1 - component;
        clamp_residual_rows(j, row, row + 1);
      } else {
        if (row < 1 || row > h - 2) continue;
        j.component = component;
        j.first_column = step;
        half_sweep_band(j, row, row + 1, omegas[2 * component + step - 1]);
      }
    }
  }
}

// True when the level's relaxation was done in one executor call.
bool fused_relaxation(oflow_base_str* b) {
  const oflow_level& L = b->levels[b->level];
  const int n = flow_nprocs();
  // Every band must hold a row, or a band's neighbours would not be the
  // only ones that read its rows.
  if (!flow_split(L.height) || L.height - 2 < n) return false;
  const int per_call = static_cast<int>(
      std::clamp(kFusedCallPixels / (static_cast<double>(L.width) * L.height), 1.0, 1e9));
  // Each call starts from the factors the iterations before it left; the
  // record's own, for the update below, advance from where they stood.
  SorFactors at = {};
  SorFactors f = {b->sor_a, b->sor_b, b->sor_w1, b->sor_w2, b->sor_w3, b->sor_w4};
  int first = 0;
  do {
    if (first > 0 && flow_halt_between_bands(b)) return true;
    FusedRelaxation fr;
    fr.b = b;
    fr.first = first;
    fr.end = b->sor_iterations - first > per_call ? first + per_call : b->sor_iterations;
    fr.start = at;
    kxmp_exec(reinterpret_cast<kxmp_exec_fn>(fused_relaxation_entry), &fr, nullptr, nullptr,
              nullptr, nullptr, nullptr);
    for (int it = first; it < fr.end; ++it) {
      advance_factors(at, it, L.width, L.height);
      advance_factors(f, it, L.width, L.height);
    }
    first = fr.end;
  } while (first < b->sor_iterations);
  b->sor_a = f.a;
  b->sor_b = f.b;
  b->sor_w1 = f.w1;
  b->sor_w2 = f.w2;
  b->sor_w3 = f.w3;
  b->sor_w4 = f.w4;
  if (b->sor_iterations > 0) b->omega = f.w4;
  b->iteration = 0;
  return true;
}

}  // namespace

void flow_sor_iteration(oflow_base_str* b) {
  update_factors(b);
  const oflow_level& L = b->levels[b->level];
  const int h = L.height;
  run_residual(b, h);
  b->omega = b->sor_w1;
  run_half_sweep(b, 0, 1, h);
  b->omega = b->sor_w2;
  run_half_sweep(b, 0, 2, h);
  run_clamp_residual(b, 0, h);
  b->omega = b->sor_w3;
  run_half_sweep(b, 1, 1, h);
  b->omega = b->sor_w4;
  run_half_sweep(b, 1, 2, h);
  run_clamp(b, L.dv, h);
}

namespace {

// The ring of a relaxed level takes the flow of the cells inside it, as an
// expansion leaves it: the level below, and the next stage's way down,
// read the picture's edge from the ring at the coarse levels.
void replicate_ring(float* f, int w, int h) {
  for (int y = 1; y < h - 1; ++y) {
    float* row = f + static_cast<size_t>(y) * w;
    row[0] = row[1];
    row[w - 1] = row[w - 2];
  }
  memcpy(f, f + w, static_cast<size_t>(w) * sizeof(float));
  memcpy(f + static_cast<size_t>(h - 1) * w, f + static_cast<size_t>(h - 2) * w, static_cast<size_t>(w) * sizeof(float));
}

void relax_level(oflow_base_str* b);

}  // namespace

void flow_sor_level(oflow_base_str* b) {
  relax_level(b);
  const oflow_level& L = b->levels[b->level];
  if (b->status == FLOW_STATUS_ABORTED || L.width < 3 || L.height < 3) return;
  replicate_ring(L.u, L.width, L.height);
  replicate_ring(L.v, L.width, L.height);
}

namespace {

void relax_level(oflow_base_str* b) {
  const oflow_level& L = b->levels[b->level];
  const int w = L.width;
  const int h = L.height;
  flow_worker warp = warp_bilinear_rows;
  if (b->level_interpolator == FLOW_INTERP_BICUBIC) warp = warp_bicubic_rows;
  if (b->level_interpolator == FLOW_INTERP_BSPLINE) warp = warp_bspline_rows;
  flow_run(level_job(b, warp, 0, h), true);

  flow_run(level_job(b, derivative_rows, 0, h - 1), flow_split(h));
  const size_t last_row = static_cast<size_t>(h - 1) * w;
  for (float* frame : {b->ix, b->iy, b->it, b->inv_tu, b->inv_tv})
    std::fill(frame + last_row, frame + last_row + w, 0.0f);

  if (fused_relaxation(b)) return;
  flow_fill(L.du, 0.0f, w, h);
  flow_fill(L.dv, 0.0f, w, h);
  if (!flow_split(h)) {
    // One thread: the iterations as wavefronts, the record's factors and
    // counters kept as the iterations go.
    for (int it = 0; it < b->sor_iterations; ++it) {
      if (flow_halt_between_bands(b)) return;
      b->iteration = it;
      update_factors(b);
      b->omega = b->sor_w4;
      const SorFactors f = {b->sor_a, b->sor_b, b->sor_w1, b->sor_w2, b->sor_w3, b->sor_w4};
      wavefront_iteration(b, f);
    }
    b->iteration = 0;
    clamp_add_rows(level_job(b, nullptr, 0, h), 0, h);
    return;
  }
  // Each iteration's clamp of dv is done by the next pass over the level:
  // the next iteration's first residual, or the final addition. (dv starts
  // at 0, so the first iteration's clamp of it changes nothing.)
  for (int it = 0; it < b->sor_iterations; ++it) {
    b->iteration = it;
    sor_iteration_open(b);
  }
  b->iteration = 0;
  flow_run(level_job(b, clamp_add_rows, 0, h), flow_split(h));
}

}  // namespace

void flow_apply_sor(oflow_base_str* b, int top) {
  kx_notify(KX_DEBUG, "    Apply SOR: From level %d to %d\n", top, b->finest_level);
  for (int i = top; i >= 0; --i) {
    b->level = i;
    const oflow_level& L = b->levels[i];
    const int w = L.width;
    const int h = L.height;
    if (i < top) {
      const oflow_level& coarse = b->levels[i + 1];
      flow_expand(b, coarse.u, L.du, w, h, b->level_interpolator);
      flow_scale(L.du, nullptr, 2.0f, w, h);
      flow_expand(b, coarse.v, L.dv, w, h, b->level_interpolator);
      flow_scale(L.dv, nullptr, 2.0f, w, h);
      if (i >= b->finest_level) {
        flow_run(level_job(b, merge_rows, 0, h), flow_split(h));
      } else {
        // A level that is not relaxed has no finer detail of its own to
        // keep: its flow is the coarser level's, whole. Merging here would
        // leave every motion under half a pixel at the previous stage's
        // flow, zero on the first stage.
        flow_copy(L.u, L.du, w, h);
        flow_copy(L.v, L.dv, w, h);
      }
    }
    if (i >= b->finest_level) flow_sor_level(b);
    if (b->status == FLOW_STATUS_ABORTED) return;
  }
}
