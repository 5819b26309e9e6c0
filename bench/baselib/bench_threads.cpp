// kxmp_exec round trips with an empty worker on every core: the figure is
// dominated by how a call reaches its threads (a thread start per band per
// call shows up as a few thousand calls a second, kept workers as far more).
#include <benchmark/benchmark.h>

#include "kx_threads.h"

namespace {

void empty_worker(void*, void*, void*, void*, void*, void*) {}

void BM_ExecEmptyWorkerAllCores(benchmark::State& state) {
  for (auto _ : state)
    kxmp_exec(reinterpret_cast<kxmp_exec_fn>(empty_worker), nullptr, nullptr, nullptr, nullptr,
              nullptr, nullptr);
  state.counters["threads"] = kxmp_get_nprocs();
  state.counters["calls/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ExecEmptyWorkerAllCores)->UseRealTime();

void row_band(void* arg, int first, int last) {
  benchmark::DoNotOptimize(arg);
  benchmark::DoNotOptimize(first + last);
}

void BM_LibMpExecRowBands(benchmark::State& state) {
  for (auto _ : state) kxmp_lib_mp_exec(nullptr, row_band, 1080, nullptr);
  state.counters["calls/s"] = benchmark::Counter(state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LibMpExecRowBands)->UseRealTime();

}  // namespace
