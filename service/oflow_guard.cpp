// Bounds on one connection's analysis.
#include "oflow_guard.h"

#include <algorithm>
#include <initializer_list>

#include "net_image_io.h"
#include "oflow_internal.h"

namespace {

double level_area(int pw, int ph, int k) {
  return static_cast<double>(pw >> k) * static_cast<double>(ph >> k);
}

// The analysis runs its band runs from the connection's own thread, so the
// time of its last poll is that thread's.
thread_local double last_poll = 0.0;
// The record whose analysis a halt between band runs ended on this thread:
// its remaining band runs are skipped until its next analysis starts.
thread_local const oflow_base_str* halted_base = nullptr;

bool all_finite(const float* f, size_t n) {
  // Summing x - x gives 0 for every finite x and NaN for any other, without
  // a branch a sample.
  float acc = 0.0f;
  for (size_t i = 0; i < n; ++i) acc += f[i] - f[i];
  return acc == 0.0f;
}

}  // namespace

double flow_estimated_work(int w, int h, int flow_channels, const ofc_params& p) {
  if (w < 1 || h < 1) return 0.0;
  int pw = 0;
  int ph = 0;
  const int depth = std::max(flow_pyramid_size(w, h, &pw, &ph), 1);
  const double channels = std::clamp(flow_channels, 1, kFlowMaxChannels);
  const double directions = p.flow_direction == 0 ? 2.0 : 1.0;
  const double sweeps = std::max(p.sor_iterations, 0);
  const int finest = std::clamp(p.finest_level, 0, depth - 1);
  // Each level relaxed once a stage, plus a visit for its warp, gradients
  // and the carrying of flows between levels.
  double stage = 0.0;
  for (int k = finest; k < depth; ++k) stage += level_area(pw, ph, k) * (sweeps + 1.0);
  stage += level_area(pw, ph, 0);
  double work = stage * std::max(p.gnc_stages, 1);
  if (p.block_match || p.gnc_stages <= 0) {
    const double per_pixel = flow_block_compares_per_pixel(p);
    const int lowest = std::clamp(p.block_lowest_level, 0, depth - 1);
    for (int k = lowest; k < depth; ++k) {
      if ((pw >> k) <= kFlowBlockMatchMinSide || (ph >> k) <= kFlowBlockMatchMinSide) continue;
      work += level_area(pw, ph, k) * per_pixel / kFlowBlockComparesPerVisit;
    }
  }
  return work * channels * directions;
}

double flow_block_compares_per_pixel(const ofc_params& p) {
  const double half = std::max(p.block_size, 1);
  const double range = std::max(p.block_range, 1);
  return 4.0 * range * range * (2.0 * half + 1.0) * (2.0 * half + 1.0);
}

bool flow_result_finite(const oflow_base_str* b) {
  const size_t n = static_cast<size_t>(b->width) * b->height;
  for (const float* frame : {b->fwd_u[0], b->fwd_v[0], b->bwd_u[0], b->bwd_v[0]})
    if (frame && !all_finite(frame, n)) return false;
  return true;
}

bool flow_halted(const oflow_base_str* b) {
  return b->status == FLOW_STATUS_ABORTED && halted_base == b;
}

bool flow_halt_between_bands(oflow_base_str* b) {
  if (b->status == FLOW_STATUS_ABORTED) return halted_base == b;
  // Warps and blurs outside an analysis run on the same record.
  if (b->status != FLOW_STATUS_PYRAMID && b->status != FLOW_STATUS_ESTIMATING) return false;
  halted_base = nullptr;
  if (b->socket < 0) return false;
  const double now = net_clock();
  if (now - last_poll < kFlowHaltPollSeconds) return false;
  last_poll = now;
  if (!flow_poll_halt(b)) return false;
  b->status = FLOW_STATUS_ABORTED;
  halted_base = b;
  return true;
}

