// Shared machinery of the estimator's source files: the row job that the
// band executor hands to every thread, the split rule and the small whole
// frame operations.
#ifndef OFLOW_INTERNAL_H
#define OFLOW_INTERNAL_H

#include "oflow.h"

// A loop is split over processors only above this many rows; coarse levels
// run on the calling thread, where a hand-off would cost more than the work.
constexpr int kFlowSplitRows = 64;

struct FlowJob;
typedef void (*flow_worker)(const FlowJob& job, int start, int end);

// Read-only to the workers; lives on the caller's stack for one loop.
struct FlowJob {
  flow_worker worker = nullptr;
  oflow_base_str* base = nullptr;
  float* dst = nullptr;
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

// The kernel that halves levels beyond the pyramid filter's reach.
extern const float kFlowCoarseKernel[5];
constexpr int kFlowCoarseKernelTaps = 5;

// 'H' from the client's answer to a progress poll.
bool flow_poll_halt(oflow_base_str* base);

#endif  // OFLOW_INTERNAL_H
