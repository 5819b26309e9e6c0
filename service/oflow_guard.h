// What keeps one connection's analysis within bounds: the estimate of its
// work that the service holds against a limit before it starts, the halt
// check between band runs, and the check that what it returns is a number.
#ifndef OFLOW_GUARD_H
#define OFLOW_GUARD_H

#include "oflow.h"

// The work an analysis of a w x h pair with these parameters may take, in
// pixel visits of the relaxation (one visit: one pixel of one half-sweep
// pair); block matching counts its block comparisons at the cost of a
// visit each kFlowBlockComparesPerVisit. The worst case: every stage runs
// to the end, over every level it may start from.
double flow_estimated_work(int w, int h, int flow_channels, const ofc_params& p);
// Block comparisons for one pixel's search: (2 range)^2 blocks of
// (2 size + 1)^2 pixels.
double flow_block_compares_per_pixel(const ofc_params& p);
constexpr double kFlowBlockComparesPerVisit = 20.0;

// True when every vector of the four flow frames (picture layout) is a
// finite number.
bool flow_result_finite(const oflow_base_str* base);

// Between band runs: polls the client when the last poll is older than
// kFlowHaltPollSeconds and marks the analysis aborted when it asks to
// halt, so that a halt takes effect within a fraction of a second however
// long a level runs. True when the analysis is (now) aborted.
bool flow_halt_between_bands(oflow_base_str* base);
// True after such a halt: the analysis's remaining band runs are skipped.
bool flow_halted(const oflow_base_str* base);
constexpr double kFlowHaltPollSeconds = 0.1;

#endif  // OFLOW_GUARD_H
