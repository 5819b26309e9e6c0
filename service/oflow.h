// The service's motion estimator: robust, graduated, coarse-to-fine optical
// flow over float image pyramids.
//
// One `oflow_base_str` holds everything one connection estimates with. It is
// sized once for a frame size (flow_create_basestr) and reused for every
// pair of that connection; an analysis allocates nothing but the rows of the
// separable convolution. Every frame inside is planar 32-bit float, row after
// row without gaps; images are on a 0..255 scale, flows are displacements in
// pixels of their own pyramid level. Row loops are split over processors
// through kxmp_exec, each thread writing only its own band.
#ifndef OFLOW_H
#define OFLOW_H

#include "ofc_params.h"

constexpr int kFlowMaxLevels = 16;
constexpr int kFlowMaxChannels = 4;
constexpr int kFlowMaxBuffers = 64;
// Per-thread tables; threads of a wider executor beyond this many get no band.
constexpr int kFlowMaxThreads = 64;

// Estimation status.
enum {
  FLOW_STATUS_CREATED = 0,
  FLOW_STATUS_PYRAMID = 1,
  FLOW_STATUS_ESTIMATING = 2,
  FLOW_STATUS_DONE = 3,
  FLOW_STATUS_ABORTED = 4,
  FLOW_STATUS_IDENTICAL = 5,
  FLOW_STATUS_NOT_FINITE = 6,  // the result held a vector that is not a number
  FLOW_STATUS_NO_MEMORY = 7    // memory the work needed could not be had
};

// Pyramid filters (the request block's pyramid_filter).
enum {
  FLOW_FILTER_BINOMIAL3 = 0,
  FLOW_FILTER_SMOOTH5 = 1,
  FLOW_FILTER_HALFBAND11 = 2,
  FLOW_FILTER_GAUSSIAN = 3
};

// Interpolators that carry flows up a level and warp the first image.
enum {
  FLOW_INTERP_BILINEAR = 0,
  FLOW_INTERP_BICUBIC = 1,
  FLOW_INTERP_BSPLINE = 2
};

struct oflow_thread_stats {
  float max_du;    // largest |u - saved u| of the thread's band
  float max_dv;    // largest |v - saved v|
  float diff_sum;  // sum of absolute image differences
};

struct oflow_level {
  int width, height;
  int x0, y0, x1, y1;           // picture window at this level
  float* img1[kFlowMaxChannels];  // into the channel pyramids
  float* img2[kFlowMaxChannels];
  float* first;                 // image warped towards `second` (per channel and direction)
  float* second;
  float* warped;
  float* u;
  float* v;
  float* du;
  float* dv;
  float* saved_u;
  float* saved_v;
  double s1, s2, s3;            // robust scales of this level
};

struct oflow_base_str {
  int status;
  // Memory the work of this request needed could not be had (a kernel, a
  // convolution's rows, a warp's frames): the work stops at its next halt
  // check and fails. Cleared by flow_set_params and as a warp starts.
  bool out_of_memory;
  int channel;    // progress counters; `level` tells every level worker
  int stage;      // which level record to use, `iteration` tells the
  int level;      // relaxation whether it is on its first iteration
  int iteration;
  int flow_direction;
  int gnc_stages;
  int sor_iterations;
  int width, height;
  int channels;
  int padded_width, padded_height;
  int x0, y0, x1, y1;

  float* pyramid_filter;
  int pyramid_filter_taps;

  int block_match;
  int block_size;
  int block_range;
  float outlier_threshold;

  float flow_smoothing;
  float* smooth_kernel;
  int smooth_taps;

  int level_interpolator;
  int finest_level;
  int block_lowest_level;

  double lambda_d;
  double lambda_s;
  unsigned char fix_brightness;
  double omega;  // relaxation factor of the current half-sweep

  double sigma1_first, sigma1_last;
  double sigma2_first, sigma2_last;
  double sigma3_first, sigma3_last;

  oflow_thread_stats stats[kFlowMaxThreads];
  float residual_sums[kFlowMaxThreads];

  int levels_used;
  int depth;
  oflow_level levels[kFlowMaxLevels];

  int nbuffers;
  int warp_index;
  void* buffers[kFlowMaxBuffers];

  float* fwd_u[kFlowMaxChannels];
  float* fwd_v[kFlowMaxChannels];
  float* bwd_u[kFlowMaxChannels];
  float* bwd_v[kFlowMaxChannels];

  // Scratch frames of the padded size. `it` doubles as the outlier map of
  // block matching, `residual` as the absolute image difference and as the
  // pyramid build's filtered frame.
  float* ix;
  float* iy;
  float* it;
  float* inv_tu;
  float* inv_tv;
  float* residual;

  int warp_mode;
  float warp_threshold1;
  float warp_threshold2;
  float warp_blur1;
  float warp_blur2;
  float* warp_fwd[6];
  float* warp_bwd[6];

  int socket;  // the client, for progress polls; -1 polls nobody
  int alloc_failed;
  long long allocated_bytes;  // the buffers of the registry together

  float* conv_rows[kFlowMaxThreads];
  int f_nbuffers;
  int conv_capacity;  // floats in each convolution row

  // Chebyshev state of the relaxation, carried across the iterations of a
  // level; kept here so that two records never share it.
  float sor_a, sor_b;
  float sor_w1, sor_w2, sor_w3, sor_w4;

  // Channels the current pair can feed: at most `channels`, at most what
  // the images carry (set by the pyramid build).
  int active_channels;
};

// Padded working size and pyramid depth of a w x h frame.
int flow_pyramid_size(int w, int h, int* padded_w, int* padded_h);

oflow_base_str* flow_create_basestr(int width, int height, int flow_channels, int socket);
// The most memory a record of this size and channel count takes: itself,
// its buffers, and the frames the warps add on first use.
long long flow_basestr_bytes(int width, int height, int flow_channels);
void flow_delete_basestr(oflow_base_str* base);
// Makes a record of this size and channel count as good as new for the
// next pair, keeping its buffers (their pages already mapped); false, and
// nothing changed, when the record has another shape.
bool flow_reuse_basestr(oflow_base_str* base, int width, int height, int flow_channels, int socket);
void flow_process_reset(oflow_base_str* base);
void* flow_alloc_buffer(oflow_base_str* base, long long bytes);
void flow_clear_flowfields(oflow_base_str* base);
void flow_set_params(oflow_base_str* base, const ofc_params* params);

// Kernels.
float* flow_make_gaussian_kernel(int* taps, float radius);
void flow_set_pyramid_filter(oflow_base_str* base, int type, float radius);
int flow_convolve(oflow_base_str* base, const float* src, float* dst, int w, int h,
                  const float* kernel, int taps);

// Pyramids and level operations.
void flow_build_pyramid(oflow_base_str* base, const void* pixels1, const void* pixels2,
                        int image_channels, bool is_16bit);
void flow_fix_brightness(float* img1, float* img2, int w, int h);
void flow_expand(oflow_base_str* base, const float* coarse, float* dst, int w, int h,
                 int interpolator);
float flow_sample_bicubic(const float* src, int w, int h, float x, float y);
float flow_sample_bspline(const float* src, int w, int h, float x, float y);

// Estimation.
int flow_analyze(oflow_base_str* base);
void flow_process(oflow_base_str* base, float* u, float* v);
void flow_down_sample(oflow_base_str* base, int top);
// The robust scales of level `level` from those of the level above it.
void flow_coarser_scales(const oflow_level& finer, oflow_level* coarser, int level);
void flow_accumulate_channels(oflow_base_str* base, bool backward);
void flow_apply_sor(oflow_base_str* base, int top);
void flow_sor_level(oflow_base_str* base);
void flow_sor_iteration(oflow_base_str* base);

// Level operations of block matching; they work on the current level.
// AbsDiffImag returns the total absolute difference of the rows.
float AbsDiffImag(oflow_base_str* base, bool split);
void flow_block_match(oflow_base_str* base);
void flow_reduce_outliers(oflow_base_str* base);
float flow_block_sad(const float* a, const float* b, int w, int h, int ax, int ay, int bx, int by,
                     int bw, int bh);

// The estimator's processor count: kxmp_get_nprocs, at least 1, at most the
// per-thread tables.
int flow_nprocs();

#endif  // OFLOW_H
