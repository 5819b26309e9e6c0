// Robust SOR relaxation at one level: warp the first image by the current
// flow, take the image derivatives, then solve for a flow increment by
// red-black successive over-relaxation of a Lorentzian data term and a
// Lorentzian smoothness term, with Chebyshev-accelerated factors.
#include <algorithm>
#include <cmath>

#include "kx_log.h"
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

// Warped first image: A sampled at (x - u, y - v); positions the sampler
// cannot reach keep A's own pixel.
void warp_bilinear_rows(const FlowJob& j, int start, int end) {
  const oflow_level& L = current(j);
  const int w = L.width;
  const int h = L.height;
  const float* a = L.first;
  for (int y = start; y < end; ++y) {
    const size_t row = static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const size_t p = row + x;
      const float xs = static_cast<float>(x) - L.u[p];
      const float ys = static_cast<float>(y) - L.v[p];
      if (!(xs >= 0.0f && xs <= static_cast<float>(w - 2) && ys >= 0.0f &&
            ys <= static_cast<float>(h - 2))) {
        L.warped[p] = a[p];
        continue;
      }
      const int x0 = static_cast<int>(xs);
      const int y0 = static_cast<int>(ys);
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
  for (int y = start; y < end; ++y) {
    const size_t row = static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      const size_t p = row + x;
      const float xs = static_cast<float>(x) - L.u[p];
      const float ys = static_cast<float>(y) - L.v[p];
      if (!(xs >= 1.0f && xs < static_cast<float>(w - 2) && ys >= 1.0f &&
            ys < static_cast<float>(h - 2)))
        L.warped[p] = L.first[p];
      else
        L.warped[p] = flow_sample_bicubic(L.first, w, h, xs, ys);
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
      else
        L.warped[p] = L.first[p];
    }
  }
}

// Derivatives from the 2x2 cell of the second image and of the warped
// image, and the inverse curvature bounds of the two unknowns.
void derivative_rows(const FlowJob& j, int start, int end) {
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
      const double gx = static_cast<double>((b10 + w10 + w11 + b11) - (b00 + w00 + w01 + b01)) * 0.25;
      const double gy = static_cast<double>((b01 + w01 + w11 + b11) - (b00 + w00 + w10 + b10)) * 0.25;
      const double gt = static_cast<double>((b10 + b00 + b01 + b11) - (w10 + w00 + w01 + w11)) * 0.25;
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

// One colour of the checkerboard for one component. Cells of a colour read
// only cells of the other colour and themselves, so the rows of a band can
// be swept in any order and by any thread.
void half_sweep_rows(const FlowJob& j, int start, int end) {
  oflow_base_str* b = j.base;
  const oflow_level& L = current(j);
  const int w = L.width;
  const bool is_u = j.component == 0;
  const float* g = is_u ? b->ix : b->iy;
  const float* inv_t = is_u ? b->inv_tu : b->inv_tv;
  const float* f = is_u ? L.u : L.v;
  float* df = is_u ? L.du : L.dv;
  const float* r = b->residual;
  const double ld = b->lambda_d;
  const double two_ls = 2.0 * b->lambda_s;
  const double s1sq2 = 2.0 * L.s1 * L.s1;
  const double k = std::max(2.0 * L.s2 * L.s2, kSorMinScale2);
  const double omega = b->omega;
  for (int y = start; y < end; ++y) {
    const size_t row = static_cast<size_t>(y) * w;
    for (int x = j.first_column + (y & 1); x < w - 1; x += 2) {
      const size_t p = row + x;
      const float c = f[p] + df[p];
      const double da = static_cast<double>(c) - static_cast<double>(f[p - w] + df[p - w]);
      const double dl = static_cast<double>(c) - static_cast<double>(f[p - 1] + df[p - 1]);
      const double db = static_cast<double>(c) - static_cast<double>(f[p + w] + df[p + w]);
      const double dr = static_cast<double>(c) - static_cast<double>(f[p + 1] + df[p + 1]);
      const float rp = r[p];
      const float two_r = 2.0f * rp;
      const float r2 = rp * rp;
      const double data = ld * g[p] * (two_r / (static_cast<double>(r2) + s1sq2));
      const double pa = da * da + k;
      const double pl = dl * dl + k;
      const double pb = db * db + k;
      const double pr = dr * dr + k;
      // Sum of the four Lorentzian influences as one fraction: one division
      // a cell instead of four.
      const double plb = pl * pb;
      const double pab = pa * pb;
      const double num = da * plb * pr + dl * pab * pr + db * pa * pl * pr + dr * pab * pl;
      const double smooth = two_ls * num / (pa * plb * pr);
      df[p] = static_cast<float>(df[p] - (inv_t[p] * omega) * (data + smooth));
    }
  }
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

void add_rows(const FlowJob& j, int start, int end) {
  const oflow_level& L = current(j);
  const size_t n0 = static_cast<size_t>(start) * L.width;
  const size_t n1 = static_cast<size_t>(end) * L.width;
  for (size_t p = n0; p < n1; ++p) {
    L.u[p] += L.du[p];
    L.v[p] += L.dv[p];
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

void flow_sor_iteration(oflow_base_str* b) {
  const oflow_level& L = b->levels[b->level];
  if (b->iteration == 0) {
    b->sor_a = static_cast<float>(std::cos(kSorPi / (static_cast<float>(L.width) + 1)));
    b->sor_b = static_cast<float>(std::cos(kSorPi / (static_cast<float>(L.height) + 1)));
    b->sor_w1 = 1.0f;
    b->sor_w3 = 1.0f;
    b->sor_w2 = 1.0f / (1.0f - b->sor_a * b->sor_a * 0.5f);
    b->sor_w4 = 1.0f / (1.0f - b->sor_b * b->sor_b * 0.5f);
  } else {
    const float a2 = b->sor_a * b->sor_a;
    const float b2 = b->sor_b * b->sor_b;
    b->sor_w1 = 1.0f / (1.0f - a2 * b->sor_w2 * 0.25f);
    b->sor_w2 = 1.0f / (1.0f - a2 * b->sor_w1 * 0.25f);
    b->sor_w3 = 1.0f / (1.0f - b2 * b->sor_w4 * 0.25f);
    b->sor_w4 = 1.0f / (1.0f - b2 * b->sor_w3 * 0.25f);
  }
  const int h = L.height;
  run_residual(b, h);
  b->omega = b->sor_w1;
  run_half_sweep(b, 0, 1, h);
  b->omega = b->sor_w2;
  run_half_sweep(b, 0, 2, h);
  run_clamp(b, L.du, h);
  run_residual(b, h);
  b->omega = b->sor_w3;
  run_half_sweep(b, 1, 1, h);
  b->omega = b->sor_w4;
  run_half_sweep(b, 1, 2, h);
  run_clamp(b, L.dv, h);
}

void flow_sor_level(oflow_base_str* b) {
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

  flow_fill(L.du, 0.0f, w, h);
  flow_fill(L.dv, 0.0f, w, h);
  for (int it = 0; it < b->sor_iterations; ++it) {
    b->iteration = it;
    flow_sor_iteration(b);
  }
  b->iteration = 0;
  flow_run(level_job(b, add_rows, 0, h), flow_split(h));
}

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
