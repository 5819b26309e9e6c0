// The estimator's record: working size, creation with its buffer registry,
// deletion, and the request block turned into estimator parameters.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "kx_heap.h"
#include "kx_log.h"
#include "oflow_internal.h"

namespace {

constexpr int kPageAlign = -1;  // mem_align_alloc: the page size
// Two pixels of border around the picture on each side before the size is
// rounded up to whole halvings.
constexpr int kPyramidBorder = 4;
constexpr int kPyramidMinSide = 32;
constexpr int kPyramidMaxHalvings = 16;
constexpr float kPyramidGaussianRadius = 5.0f;
// The widest pyramid the estimator can be asked for spans this many pixels
// of motion before its coarsest level runs out.
constexpr double kMinMaxFlow = 2.0;

// Levels of the record that hold a pyramid level of their own.
int built_levels(const oflow_base_str* b) { return std::max(b->depth, 1); }

long long level_area_sum(const oflow_base_str* b) {
  long long sum = 0;
  for (int k = 0; k < built_levels(b); ++k)
    sum += static_cast<long long>(b->levels[k].width) * b->levels[k].height;
  return sum;
}

// One allocation holding a frame for every level, level 0 first; the level
// records point into it.
float* alloc_level_stack(oflow_base_str* b, float* oflow_level::*field) {
  float* block = static_cast<float*>(flow_alloc_buffer(b, level_area_sum(b) * 4));
  if (!block) return nullptr;
  long long offset = 0;
  for (int k = 0; k < built_levels(b); ++k) {
    b->levels[k].*field = block + offset;
    offset += static_cast<long long>(b->levels[k].width) * b->levels[k].height;
  }
  return block;
}

float* alloc_channel_stack(oflow_base_str* b, float* (oflow_level::*field)[kFlowMaxChannels],
                           int c) {
  float* block = static_cast<float*>(flow_alloc_buffer(b, level_area_sum(b) * 4));
  if (!block) return nullptr;
  long long offset = 0;
  for (int k = 0; k < built_levels(b); ++k) {
    (b->levels[k].*field)[c] = block + offset;
    offset += static_cast<long long>(b->levels[k].width) * b->levels[k].height;
  }
  return block;
}

void flow_alloc_channels(oflow_base_str* b, int first, int count) {
  for (int c = first; c < count; ++c) {
    b->fwd_u[c] = static_cast<float*>(flow_alloc_buffer(b, 0));
    b->fwd_v[c] = static_cast<float*>(flow_alloc_buffer(b, 0));
    b->bwd_u[c] = static_cast<float*>(flow_alloc_buffer(b, 0));
    b->bwd_v[c] = static_cast<float*>(flow_alloc_buffer(b, 0));
    alloc_channel_stack(b, &oflow_level::img1, c);
    alloc_channel_stack(b, &oflow_level::img2, c);
  }
}

// Level records past the deepest built level repeat it, so that any index
// below kFlowMaxLevels names real buffers; the estimator itself never goes
// past the built levels.
void copy_deepest_level(oflow_base_str* b) {
  const int deepest = built_levels(b) - 1;
  for (int k = deepest + 1; k < kFlowMaxLevels; ++k) b->levels[k] = b->levels[deepest];
}

}  // namespace

int flow_pyramid_size(int w, int h, int* padded_w, int* padded_h) {
  int W = w + kPyramidBorder;
  int H = h + kPyramidBorder;
  int n = 0;
  while (W >= kPyramidMinSide && H >= kPyramidMinSide && n < kPyramidMaxHalvings) {
    W = (W & 1) ? (W + 1) / 2 : W / 2;
    H = (H & 1) ? (H + 1) / 2 : H / 2;
    ++n;
  }
  if (padded_w) *padded_w = W << n;
  if (padded_h) *padded_h = H << n;
  return n;
}

void* flow_alloc_buffer(oflow_base_str* base, long long bytes) {
  const long long frame = 4LL * base->padded_width * base->padded_height;
  const long long size = std::max(bytes, frame);
  if (base->nbuffers >= kFlowMaxBuffers) {
    // The registry's bound is a fault of ours, not of the request; the
    // record stays usable and the caller sees an allocation failure.
    kx_notify(KX_ERROR, "base->nbuffers <= 64\n");
    base->alloc_failed = 1;
    return nullptr;
  }
  void* block = size <= 0x7fffffffLL
                    ? mem_align_alloc(static_cast<size_t>(size), kPageAlign, true)
                    : nullptr;
  if (!block) {
    kx_notify(KX_ERROR, "FLOW ALLOCATION ERROR: Not enough (%lld) memory.\n", size);
    base->alloc_failed = 1;
    return nullptr;
  }
  base->buffers[base->nbuffers++] = block;
  base->allocated_bytes += size;
  return block;
}

long long flow_basestr_bytes(int width, int height, int flow_channels) {
  if (width < 1 || height < 1) return 0;
  int pw = 0;
  int ph = 0;
  const int depth = std::max(flow_pyramid_size(width, height, &pw, &ph), 1);
  const long long frame = 4LL * pw * ph;
  long long area = 0;
  for (int k = 0; k < depth; ++k) area += static_cast<long long>(pw >> k) * (ph >> k);
  const long long stack = std::max(area * 4, frame);
  const long long channels = std::clamp(flow_channels, 1, kFlowMaxChannels);
  // As flow_create_basestr makes them: six scratch frames and seven level
  // stacks, then for each channel four flow frames and two image stacks;
  // the warps register a set of frames for each direction.
  constexpr long long kScratchFrames = 6;
  constexpr long long kLevelStacks = 7;
  constexpr long long kWarpFrames = 2 * (sizeof(oflow_base_str::warp_fwd) / sizeof(float*));
  return static_cast<long long>(sizeof(oflow_base_str)) +
         (kScratchFrames + 4 * channels + kWarpFrames) * frame + (kLevelStacks + 2 * channels) * stack;
}

oflow_base_str* flow_create_basestr(int width, int height, int flow_channels, int socket) {
  flow_nprocs();
  if (width < 1 || height < 1 || width > 65535 || height > 65535) return nullptr;
  oflow_base_str* b =
      static_cast<oflow_base_str*>(mem_align_alloc(sizeof(oflow_base_str), kPageAlign, false));
  if (!b) {
    kx_notify(KX_ERROR, "FLOW ALLOCATION ERROR: Not enough (%d) memory.\n",
              static_cast<int>(sizeof(oflow_base_str)));
    return nullptr;
  }
  memset(b, 0, sizeof *b);
  b->status = FLOW_STATUS_CREATED;
  b->gnc_stages = 3;
  b->sor_iterations = 15;
  b->sigma3_first = 1.0;
  b->sigma3_last = 1.0;
  // The record has four channel slots.
  b->channels = std::clamp(flow_channels, 1, kFlowMaxChannels);
  b->active_channels = b->channels;
  b->socket = socket;
  b->width = width;
  b->height = height;

  b->depth = flow_pyramid_size(width, height, &b->padded_width, &b->padded_height);
  b->levels_used = built_levels(b);
  for (int k = 0; k < built_levels(b); ++k) {
    oflow_level& L = b->levels[k];
    L.width = b->padded_width >> k;
    L.height = b->padded_height >> k;
    L.x0 = (L.width - (width >> k)) / 2;
    L.y0 = (L.height - (height >> k)) / 2;
    L.x1 = L.x0 + (width >> k);
    L.y1 = L.y0 + (height >> k);
  }
  b->x0 = b->levels[0].x0;
  b->y0 = b->levels[0].y0;
  b->x1 = b->levels[0].x1;
  b->y1 = b->levels[0].y1;

  b->pyramid_filter_taps = 0;
  flow_set_pyramid_filter(b, FLOW_FILTER_HALFBAND11, kPyramidGaussianRadius);

  b->ix = static_cast<float*>(flow_alloc_buffer(b, 0));
  b->iy = static_cast<float*>(flow_alloc_buffer(b, 0));
  b->it = static_cast<float*>(flow_alloc_buffer(b, 0));
  b->inv_tu = static_cast<float*>(flow_alloc_buffer(b, 0));
  b->inv_tv = static_cast<float*>(flow_alloc_buffer(b, 0));
  b->residual = static_cast<float*>(flow_alloc_buffer(b, 0));

  alloc_level_stack(b, &oflow_level::warped);
  float* u = alloc_level_stack(b, &oflow_level::u);
  float* v = alloc_level_stack(b, &oflow_level::v);
  alloc_level_stack(b, &oflow_level::du);
  alloc_level_stack(b, &oflow_level::dv);
  alloc_level_stack(b, &oflow_level::saved_u);
  alloc_level_stack(b, &oflow_level::saved_v);
  if (u && v) {
    const size_t n = static_cast<size_t>(level_area_sum(b));
    std::fill(u, u + n, 0.0f);
    std::fill(v, v + n, 0.0f);
  }
  flow_alloc_channels(b, 0, b->channels);
  if (b->alloc_failed) {
    flow_delete_basestr(b);
    return nullptr;
  }
  copy_deepest_level(b);
  b->warp_index = b->nbuffers;
  return b;
}

bool flow_reuse_basestr(oflow_base_str* base, int width, int height, int flow_channels, int socket) {
  if (!base || base->width != width || base->height != height ||
      base->channels != std::clamp(flow_channels, 1, kFlowMaxChannels))
    return false;
  // As creation leaves a record; the tuning is refreshed from the block
  // before every command that reads it, the buffers stay as they are.
  base->status = FLOW_STATUS_CREATED;
  base->channel = base->stage = base->level = base->iteration = 0;
  base->flow_direction = 0;
  base->active_channels = base->channels;
  base->socket = socket;
  return true;
}

void flow_process_reset(oflow_base_str* base) {
  if (!base) return;
  kx_notify(KX_DEBUG, "#### flow_process_reset( %p )\n", static_cast<void*>(base));
  kx_notify(KX_DEBUG, "#### img_convolve_reset( %p ), f_nbuffers=%d\n", static_cast<void*>(base),
            base->f_nbuffers);
  for (int i = kFlowMaxThreads - 1; i >= 0; --i) {
    if (base->conv_rows[i]) kx_free(base->conv_rows[i], __FILE__, __LINE__);
    base->conv_rows[i] = nullptr;
  }
  base->f_nbuffers = 0;
  base->conv_capacity = 0;
}

void flow_delete_basestr(oflow_base_str* base) {
  if (!base) return;
  for (int i = base->nbuffers - 1; i >= 0; --i) {
    if (!base->buffers[i]) {
      kx_notify(KX_ERROR, "FLOW FREE ERROR: NULL pointer.\n");
      continue;
    }
    mem_align_free(base->buffers[i], true);
  }
  if (base->pyramid_filter) kx_free(base->pyramid_filter, __FILE__, __LINE__);
  if (base->smooth_kernel) kx_free(base->smooth_kernel, __FILE__, __LINE__);
  flow_process_reset(base);
  mem_align_free(base, false);
}

void flow_clear_flowfields(oflow_base_str* base) {
  const int pw = base->padded_width;
  const int ph = base->padded_height;
  for (int c = 0; c < base->channels; ++c) {
    flow_fill(base->fwd_u[c], 0.0f, pw, ph);
    flow_fill(base->fwd_v[c], 0.0f, pw, ph);
    flow_fill(base->bwd_u[c], 0.0f, pw, ph);
    flow_fill(base->bwd_v[c], 0.0f, pw, ph);
  }
}

void flow_set_params(oflow_base_str* base, const ofc_params* p) {
  base->out_of_memory = false;
  base->sigma1_first = p->sigma1_first;
  base->sigma1_last = p->sigma1_last;
  base->sigma2_first = p->sigma2_first;
  base->sigma2_last = p->sigma2_last;

  const double pct = p->smoothness;
  base->lambda_d = p->data_weight * ((100.0 - pct) * 0.01);
  base->lambda_s = p->smooth_weight * (pct * 0.01);

  base->level_interpolator = p->level_interpolator;
  base->fix_brightness = p->fix_brightness;
  base->flow_direction = p->flow_direction;
  base->gnc_stages = p->gnc_stages;
  base->sor_iterations = p->sor_iterations;

  // Levels used follow the largest expected motion, but a level index
  // always names a level with buffers of its own: a level past the pyramid's
  // depth would share the deepest level's buffers at the wrong size. A
  // motion below 2 pixels, or one that is not a number, asks for no more
  // than the pyramid has.
  const int built = built_levels(base);
  int used = built;
  const double mf = std::fabs(static_cast<double>(p->max_flow));
  if (std::isfinite(mf) && mf >= kMinMaxFlow)
    used = std::max(static_cast<int>(std::log(mf) / std::log(2.0)) + 1, base->depth);
  base->levels_used = std::clamp(used, 1, built);
  base->finest_level = std::clamp(p->finest_level, 0, base->levels_used - 1);
  base->block_lowest_level = std::clamp(p->block_lowest_level, 0, base->levels_used - 1);

  base->block_match = p->block_match ? 1 : 0;
  base->block_size = p->block_size;
  base->block_range = p->block_range;
  base->outlier_threshold = p->outlier_threshold;

  if (p->flow_smoothing != base->flow_smoothing || !base->smooth_kernel) {
    base->flow_smoothing = p->flow_smoothing;
    if (base->smooth_kernel) kx_free(base->smooth_kernel, __FILE__, __LINE__);
    base->smooth_kernel = nullptr;
    base->smooth_taps = 0;
    if (base->flow_smoothing > 1.0f)
      base->smooth_kernel = flow_make_gaussian_kernel(&base->smooth_taps, base->flow_smoothing);
  }
  if (base->flow_smoothing > 1.0f && !base->smooth_kernel) base->out_of_memory = true;

  flow_set_pyramid_filter(base, p->pyramid_filter, kPyramidGaussianRadius);

  base->warp_mode = p->warp_mode;
  base->warp_threshold1 = p->warp_threshold1;
  base->warp_threshold2 = p->warp_threshold2;
  base->warp_blur1 = p->warp_blur1;
  base->warp_blur2 = p->warp_blur2;
}
