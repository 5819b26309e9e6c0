// Shared machinery of the estimator's source files: the row job that the
// band executor hands to every thread, the split rule and the small whole
// frame operations.
#ifndef OFLOW_INTERNAL_H
#define OFLOW_INTERNAL_H

#include "oflow.h"

// Row loops that gain from wider vectors are built twice, for AVX2 and for
// the baseline, the one to run chosen when the program loads. Neither build
// uses fused multiply-adds, so both give every value to the bit.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
#define FLOW_VECTOR_CLONES __attribute__((target_clones("avx2", "default")))
#else
#define FLOW_VECTOR_CLONES
#endif

// A loop is split over processors only above this many rows; coarse levels
// run on the calling thread, where a hand-off would cost more than the work.
constexpr int kFlowSplitRows = 64;

// Block matching cannot place a block on levels this narrow; the work
// estimate skips the same levels.
constexpr int kFlowBlockMatchMinSide = 35;

struct FlowJob;
typedef void (*flow_worker)(const FlowJob& job, int start, int end);

// Read-only to the workers; lives on the caller's stack for one loop.
struct FlowJob {
  flow_worker worker = nullptr;
  oflow_base_str* base = nullptr;
  float* dst = nullptr;
  float* dst2 = nullptr;
  const float* src = nullptr;
  const float* src2 = nullptr;
  const float* kernel = nullptr;
  int taps = 0;
  float value = 0.0f;
  int w = 0;
  int h = 0;
  int first = 0;  // the range split among threads: [first, last)
  int last = 0;
  int component = 0;
  int first_column = 0;
  const void* pixels = nullptr;
  int image_channels = 0;
  bool is_16bit = false;
};

// Tests: run the relaxation's rows on the plain loop even where the
// processor has wider vectors, so that the two can be compared.
void flow_sor_plain_rows(bool on);

// This thread's share of [first, last) (empty for threads beyond the
// per-thread tables).
void flow_band(int first, int last, int* start, int* end);

// The thread's slot in the per-thread tables.
int flow_thread_slot();

// True when a loop over this many rows goes to the band executor.
bool flow_split(int rows);

// Runs job.worker over [job.first, job.last): through kxmp_exec with every
// thread on its band when split is set and there is more than one
// processor, else once on the calling thread.
void flow_run(const FlowJob& job, bool split);

// Whole-frame operations (w x h samples); fills and scales always go to
// the band executor, copies with one processor are a plain memory copy.
void flow_fill(float* dst, float value, int w, int h);
void flow_copy(float* dst, const float* src, int w, int h);
void flow_scale(float* dst, const float* src, float factor, int w, int h);
void flow_decimate(const float* src, float* dst, int w, int h);

// dst (w/2 x h/2) = factor times src convolved with the kernel and halved,
// as flow_convolve, flow_decimate and flow_scale give it, in one pass; copy
// (w x h, may be null) = src. False, with nothing written, when the
// per-thread rows cannot be had. src must not overlap dst or copy.
bool flow_convolve_decimate(oflow_base_str* base, const float* src, float* dst, float* copy, int w, int h,
                            const float* kernel, int taps, float factor);

// The kernel that halves levels beyond the pyramid filter's reach.
extern const float kFlowCoarseKernel[5];
constexpr int kFlowCoarseKernelTaps = 5;

// Cubic Hermite with central-difference tangents at p1 and p2.
inline float flow_catmull_rom(float p0, float p1, float p2, float p3, float t) {
  const float m1 = (p2 - p0) * 0.5f;
  const float m2 = (p3 - p1) * 0.5f;
  const float t2 = t * t;
  const float t3 = t2 * t;
  return (2.0f * t3 - 3.0f * t2 + 1.0f) * p1 + (t3 - 2.0f * t2 + t) * m1 +
         (-2.0f * t3 + 3.0f * t2) * p2 + (t3 - t2) * m2;
}

// flow_sample_bicubic where the 4x4 neighbourhood of (x, y) lies inside the
// frame (1 <= x < w - 2, 1 <= y < h - 2), for the loops that know it does.
inline float flow_bicubic_inside(const float* src, int w, float x, float y) {
  const int x0 = static_cast<int>(x);
  const int y0 = static_cast<int>(y);
  const float fx = x - static_cast<float>(x0);
  const float fy = y - static_cast<float>(y0);
  const float* r = src + static_cast<long long>(y0 - 1) * w + (x0 - 1);
  if (fx == 0.0f && fy == 0.0f) return r[w + 1];
  float rows[4];
  for (int k = 0; k < 4; ++k, r += w) rows[k] = flow_catmull_rom(r[0], r[1], r[2], r[3], fx);
  return flow_catmull_rom(rows[0], rows[1], rows[2], rows[3], fy);
}

// 'H' from the client's answer to a progress poll.
bool flow_poll_halt(oflow_base_str* base);

#endif  // OFLOW_INTERNAL_H
