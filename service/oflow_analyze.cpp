// Coarse-to-fine estimation: graduated stages over the pyramid, each
// carrying the flow down and refining it back up, forward and backward for
// every channel, the channels then merged by their local contrast.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kx_log.h"
#include "kx_threads.h"
#include "oflow_guard.h"
#include "oflow_internal.h"

namespace {

// A stage that moves no vector by more than this (u and v together) ends
// the graduation early.
constexpr float kStageConvergence = 0.01f;
// Stages 0 to 2 start at the coarsest level; later ones start a level
// finer each, but never finer than this.
constexpr int kLowestStartLevel = 3;
constexpr int kFullStartStages = 3;
// Channel weights ignore gradients below this: noise, not structure.
constexpr float kAccumulateMinGradient = 5.0f;
constexpr float kAccumulateMinWeight = 1e-5f;
// The smoothness scale is a flow difference, halved with the flow's units
// for this many levels below the full size, so that a step between two
// motions keeps its weight; coarser levels keep the last halved scale. The
// relaxation's step is bounded by the curvature 4 lambda_S / s2^2, and with
// the scale halved on every level it grows fourfold a level until, at the
// coarse levels of a large frame, it outweighs the data term a
// thousandfold: the flow there hardly moves in a level's iterations, and a
// motion that only the coarse levels can see (beyond some 20 pixels at
// 1080p) is never found.
constexpr int kSmoothScaleHalvings = 2;

const char* const kRule = "======================================================================\n";

void change_rows(const FlowJob& j, int start, int end) {
  oflow_base_str* b = j.base;
  const oflow_level& L = b->levels[0];
  const size_t n0 = static_cast<size_t>(start) * L.width;
  const size_t n1 = static_cast<size_t>(end) * L.width;
  float du = 0.0f;
  float dv = 0.0f;
  for (size_t p = n0; p < n1; ++p) {
    du = std::max(du, std::fabs(L.u[p] - L.saved_u[p]));
    dv = std::max(dv, std::fabs(L.v[p] - L.saved_v[p]));
  }
  oflow_thread_stats& s = b->stats[flow_thread_slot()];
  s.max_du = du;
  s.max_dv = dv;
}

// Weights of the channels at a pixel from their local gradients; channel
// 0's flow becomes the weighted sum of all channels' flows.
void accumulate_rows(const FlowJob& j, int start, int end) {
  oflow_base_str* b = j.base;
  const bool backward = j.component != 0;
  const int n = b->active_channels;
  const int w = b->padded_width;
  const int h = b->padded_height;
  float* u[kFlowMaxChannels];
  float* v[kFlowMaxChannels];
  const float* img[kFlowMaxChannels];
  for (int c = 0; c < n; ++c) {
    u[c] = backward ? b->bwd_u[c] : b->fwd_u[c];
    v[c] = backward ? b->bwd_v[c] : b->fwd_v[c];
    img[c] = backward ? b->levels[0].img2[c] : b->levels[0].img1[c];
  }
  for (int y = start; y < end; ++y) {
    // The neighbour n lines on, or back where the picture ends; a picture
    // shorter than that has no neighbour and its gradient there is zero.
    const int yn = y + n < h ? y + n : (y - n >= 0 ? y - n : y);
    for (int x = 0; x < w; ++x) {
      const int xn = x + n < w ? x + n : (x - n >= 0 ? x - n : x);
      float g[kFlowMaxChannels];
      float total = 0.0f;
      const size_t p = static_cast<size_t>(y) * w + x;
      for (int c = 0; c < n; ++c) {
        const float centre = img[c][p];
        const double vertical = std::fabs(static_cast<double>(img[c][static_cast<size_t>(yn) * w + x]) - centre);
        const float horizontal = static_cast<float>(
            std::fabs(static_cast<double>(img[c][static_cast<size_t>(y) * w + xn]) - centre));
        float gc = static_cast<float>(vertical + horizontal);
        if (gc < kAccumulateMinGradient) gc = 0.0f;
        g[c] = gc;
        total += gc;
      }
      float su = 0.0f;
      float sv = 0.0f;
      for (int c = 0; c < n; ++c) {
        const float weight = total > kAccumulateMinWeight ? g[c] / total : 1.0f / static_cast<float>(n);
        su += weight * u[c][p];
        sv += weight * v[c][p];
      }
      u[0][p] = su;
      v[0][p] = sv;
    }
  }
}

FlowJob base_job(oflow_base_str* b, flow_worker worker, int last) {
  FlowJob j;
  j.base = b;
  j.worker = worker;
  j.last = last;
  return j;
}

void update_scales(double s[3], const double f[3], const double last[3]) {
  for (int k = 0; k < 3; ++k) s[k] = std::max(s[k] * f[k], last[k]);
}

// Level 0's scales as given, each coarser level's from the next finer one.
void set_level_scales(oflow_base_str* b, const double s[3]) {
  b->levels[0].s1 = s[0];
  b->levels[0].s2 = s[1];
  b->levels[0].s3 = s[2];
  for (int k = 1; k < b->levels_used; ++k) flow_coarser_scales(b->levels[k - 1], &b->levels[k], k);
}

bool halted(oflow_base_str* b) {
  if (!flow_poll_halt(b)) return false;
  b->status = FLOW_STATUS_ABORTED;
  return true;
}

// Block matching from the coarsest level down, with SOR refinement where
// the finest level allows it. False when the client halted the work.
bool block_match_pass(oflow_base_str* b, const double s[3]) {
  set_level_scales(b, s);
  kx_notify(KX_DEBUG, "Flow Process: Start block match...\n");
  const bool split = flow_nprocs() > 1;
  for (int level = b->levels_used - 1; level >= 0; --level) {
    b->level = level;
    const oflow_level& L = b->levels[level];
    const int w = L.width;
    const int h = L.height;
    kx_notify(KX_DEBUG, "Flow Process: Block match level: %d %dx%d (max = %d)\n", level, w, h,
              b->block_lowest_level);
    if (halted(b)) return false;
    if (level == b->levels_used - 1) {
      flow_fill(L.u, 0.0f, w, h);
      flow_fill(L.v, 0.0f, w, h);
    } else {
      const oflow_level& coarse = b->levels[level + 1];
      flow_expand(b, coarse.u, L.u, w, h, b->level_interpolator);
      flow_scale(L.u, nullptr, 2.0f, w, h);
      flow_expand(b, coarse.v, L.v, w, h, b->level_interpolator);
      flow_scale(L.v, nullptr, 2.0f, w, h);
    }
    if (w <= kFlowBlockMatchMinSide || h <= kFlowBlockMatchMinSide) continue;
    if (halted(b)) return false;
    AbsDiffImag(b, split);
    if (level >= b->block_lowest_level) {
      if (halted(b)) return false;
      flow_block_match(b);
      if (b->outlier_threshold > 0.0f) {
        if (halted(b)) return false;
        flow_reduce_outliers(b);
      }
      if (b->smooth_taps > 0) {
        if (halted(b)) return false;
        flow_convolve(b, L.u, L.u, w, h, b->smooth_kernel, b->smooth_taps);
        flow_convolve(b, L.v, L.v, w, h, b->smooth_kernel, b->smooth_taps);
      }
    } else if (b->outlier_threshold > 0.0f && b->sor_iterations <= 0) {
      if (halted(b)) return false;
      flow_reduce_outliers(b);
    }
    if (b->sor_iterations > 0 && level >= b->finest_level) {
      flow_copy(L.saved_u, L.u, w, h);
      flow_copy(L.saved_v, L.v, w, h);
      flow_sor_level(b);
    }
    if (b->status == FLOW_STATUS_ABORTED) return false;
  }
  return true;
}

int start_level(const oflow_base_str* b, int stage) {
  int top;
  if (b->block_match) {
    top = b->block_lowest_level;
  } else {
    top = stage < kFullStartStages ? b->levels_used - 1 : b->levels_used + 1 - stage;
    if (top <= kLowestStartLevel - 1) top = kLowestStartLevel;
    if (top < b->finest_level) top = b->finest_level;
  }
  // The floor of 3 (or a finest or block level set high) may name a level
  // the pyramid does not have; the coarsest built level stands in for it.
  return std::clamp(top, 0, b->levels_used - 1);
}

}  // namespace

void flow_coarser_scales(const oflow_level& finer, oflow_level* coarser, int level) {
  coarser->s1 = finer.s1;
  coarser->s2 = level <= kSmoothScaleHalvings ? finer.s2 * 0.5 : finer.s2;
  coarser->s3 = finer.s3 * 0.5;
}

void flow_down_sample(oflow_base_str* b, int top) {
  for (int i = 0; i < top; ++i) {
    b->level = i;
    if (halted(b)) return;
    const oflow_level& L = b->levels[i];
    oflow_level& next = b->levels[i + 1];
    const int w = L.width;
    const int h = L.height;
    kx_notify(KX_DEBUG, "    Down sample level: %d - %dx%d Ref: u,v -> next level\n", i, w, h);
    const bool own = i <= 2 && b->pyramid_filter_taps > 0;
    const float* kernel = own ? b->pyramid_filter : kFlowCoarseKernel;
    const int taps = own ? b->pyramid_filter_taps : kFlowCoarseKernelTaps;
    // Flows are in pixels of their level: every halving halves them,
    // whichever kernel smoothed the level first. A level beyond the
    // pyramid's depth shares its buffers with the one above it, and is
    // taken step by step.
    for (int component = 0; component < 2; ++component) {
      float* f = component == 0 ? L.u : L.v;
      float* saved = component == 0 ? L.saved_u : L.saved_v;
      float* coarse = component == 0 ? next.u : next.v;
      if (coarse != f && flow_convolve_decimate(b, f, coarse, saved, w, h, kernel, taps, 0.5f)) continue;
      flow_convolve(b, f, saved, w, h, kernel, taps);
      flow_decimate(saved, coarse, w, h);
      flow_scale(coarse, nullptr, 0.5f, w / 2, h / 2);
      flow_copy(saved, f, w, h);
    }
    flow_coarser_scales(L, &next, i + 1);
  }
  if (top < b->levels_used - 1) {
    const oflow_level& T = b->levels[top];
    flow_copy(T.saved_u, T.u, T.width, T.height);
    flow_copy(T.saved_v, T.v, T.width, T.height);
  }
}

void flow_process(oflow_base_str* b, float* u, float* v) {
  const int nprocs = flow_nprocs();
  kx_notify(KX_DEBUG, "\n");
  kx_notify(KX_DEBUG, "%s", kRule);
  kx_notify(KX_DEBUG, "Flow Process: Starting motion estimation.\n");
  kx_notify(KX_DEBUG, "Flow Process: Number of processors = %d\n", nprocs);
  if (halted(b)) return;
  const double started = kxmp_getclock();
  b->stage = 0;
  b->level = 0;

  const int pw = b->padded_width;
  const int ph = b->padded_height;
  const float difference = AbsDiffImag(b, flow_split(ph));
  kx_notify(KX_DEBUG, "Flow Process: Total image difference: %f\n", difference);
  if (difference <= 0.0f) {
    kx_notify(KX_DEBUG, "     WARNING: Identical images (this is not an error)...\n");
    b->status = FLOW_STATUS_IDENTICAL;
    flow_fill(u, 0.0f, pw, ph);
    flow_fill(v, 0.0f, pw, ph);
    return;
  }

  double s[3] = {b->sigma1_first, b->sigma2_first, b->sigma3_first};
  const double last[3] = {b->sigma1_last, b->sigma2_last, b->sigma3_last};
  double f[3] = {0.0, 0.0, 0.0};
  if (b->gnc_stages > 1) {
    const float q = 1.0f / static_cast<float>(b->gnc_stages - 1);
    for (int k = 0; k < 3; ++k)
      if (s[k] > 0.0) f[k] = std::pow(last[k] / s[k], static_cast<double>(q));
  }

  kx_notify(KX_DEBUG, "Flow Process: Copy u,v to top-level\n");
  oflow_level& top0 = b->levels[0];
  flow_copy(top0.u, u, pw, ph);
  flow_copy(top0.v, v, pw, ph);

  if (b->block_match || b->gnc_stages <= 0) {
    if (!block_match_pass(b, s)) return;
    update_scales(s, f, last);
  }

  for (int stage = b->block_match ? 1 : 0; stage < b->gnc_stages; ++stage) {
    kx_notify(KX_DEBUG, "Flow Process: GNC Stage: %3d  [s1: %f  s2: %f  s3: %f]\n", stage, s[0], s[1],
              s[2]);
    if (b->status == FLOW_STATUS_ABORTED) break;
    b->stage = stage;
    top0.s1 = s[0];
    top0.s2 = s[1];
    top0.s3 = s[2];
    const int top = start_level(b, stage);
    flow_down_sample(b, top);
    if (b->status == FLOW_STATUS_ABORTED) break;
    flow_apply_sor(b, top);
    if (stage >= 1 && stage < b->gnc_stages - 1) {
      if (halted(b)) return;
      for (oflow_thread_stats& st : b->stats) st.max_du = st.max_dv = 0.0f;
      flow_run(base_job(b, change_rows, ph), flow_split(ph));
      float du = 0.0f;
      float dv = 0.0f;
      for (int t = 0; t < nprocs; ++t) {
        du = std::max(du, b->stats[t].max_du);
        dv = std::max(dv, b->stats[t].max_dv);
      }
      if (du + dv < kStageConvergence) {
        kx_notify(KX_DEBUG, "Max flow: %6.3f,%6.3f dif: %6.3f,%6.3f !!\n", 0.0, 0.0, du, dv);
        break;
      }
      kx_notify(KX_DEBUG, "Max flow: %6.3f,%6.3f dif: %6.3f,%6.3f\n", 0.0, 0.0, du, dv);
      update_scales(s, f, last);
    }
  }

  kx_notify(KX_DEBUG, "Flow Process: Copy u,v back from top-level\n");
  flow_copy(u, top0.u, pw, ph);
  flow_copy(v, top0.v, pw, ph);
  kx_notify(KX_DEBUG, "%s", kRule);
  kx_notify(KX_DEBUG, "Flow Process Elapsed Time: %.4f secs.", kxmp_getclock() - started);
}

void flow_accumulate_channels(oflow_base_str* b, bool backward) {
  FlowJob j = base_job(b, accumulate_rows, b->padded_height);
  j.component = backward ? 1 : 0;
  flow_run(j, flow_split(b->padded_height));
}

namespace {

int analyze_channels(oflow_base_str* b) {
  if (b->status == FLOW_STATUS_ABORTED) return FLOW_STATUS_ABORTED;
  b->stage = b->level = b->iteration = 0;
  const int pw = b->padded_width;
  const int ph = b->padded_height;
  for (int c = 0; c < b->active_channels; ++c) {
    b->channel = c;
    b->status = FLOW_STATUS_ESTIMATING;
    for (int pass = 0; pass < 2; ++pass) {
      const bool forward = pass == 0;
      if (forward && b->flow_direction < 0) continue;
      if (!forward && b->flow_direction > 0) continue;
      for (int k = 0; k < kFlowMaxLevels; ++k) {
        oflow_level& L = b->levels[k];
        L.first = forward ? L.img1[c] : L.img2[c];
        L.second = forward ? L.img2[c] : L.img1[c];
      }
      float* u = forward ? b->fwd_u[c] : b->bwd_u[c];
      float* v = forward ? b->fwd_v[c] : b->bwd_v[c];
      if (c == 0) {
        flow_fill(u, 0.0f, pw, ph);
        flow_fill(v, 0.0f, pw, ph);
      } else {
        flow_copy(u, forward ? b->fwd_u[c - 1] : b->bwd_u[c - 1], pw, ph);
        flow_copy(v, forward ? b->fwd_v[c - 1] : b->bwd_v[c - 1], pw, ph);
      }
      flow_process(b, u, v);
      if (b->status == FLOW_STATUS_ABORTED) return FLOW_STATUS_ABORTED;
    }
  }
  if (b->status == FLOW_STATUS_ABORTED) return FLOW_STATUS_ABORTED;
  if (b->active_channels > 1) {
    kx_notify(KX_DEBUG, "Flow Analyze: Accumulate %d flow channels\n", b->active_channels);
    flow_accumulate_channels(b, false);
    flow_accumulate_channels(b, true);
  }
  // Channel 0's flows in picture layout: the padding goes, rows close up.
  // Each row moves to an earlier or the same position, so ascending order
  // never overwrites a row before it is moved.
  const int w = b->width;
  for (float* frame : {b->fwd_u[0], b->fwd_v[0], b->bwd_u[0], b->bwd_v[0]}) {
    for (int y = 0; y < b->height; ++y)
      memmove(frame + static_cast<size_t>(y) * w,
              frame + static_cast<size_t>(b->y0 + y) * pw + b->x0, w * sizeof(float));
  }
  if (!flow_result_finite(b)) {
    kx_notify(KX_ERROR, "Flow Analyze: The flow fields hold vectors that are not numbers.\n");
    b->status = FLOW_STATUS_NOT_FINITE;
    return b->status;
  }
  b->status = FLOW_STATUS_DONE;
  return FLOW_STATUS_DONE;
}

}  // namespace

int flow_analyze(oflow_base_str* b) {
  const int status = b->out_of_memory ? FLOW_STATUS_NO_MEMORY : analyze_channels(b);
  // Memory that ran out part-way left the work unfinished, whatever it
  // stopped with.
  if (b->out_of_memory) {
    kx_notify(KX_ERROR, "Flow Analyze: Out of memory for the analysis.\n");
    b->status = FLOW_STATUS_NO_MEMORY;
    return b->status;
  }
  return status;
}
