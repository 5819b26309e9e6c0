// Seconds per 1920x1080 frame of Kx-Orrisel at 1 and all threads: the
// default star alone, and every element group at once (star, glow, fill
// glow, fringed ring and secondary spots).
#include "bench_plugin.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// args: 0 star only, 1 every group; threads (0 = all)
void BM_Orrisel(benchmark::State& state) {
    const int threads = state.range(1) == 0 ? kxbench::all_threads() : static_cast<int>(state.range(1));
    const std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 3, 40);
    auto host = kxbench::plugin_host(state, "Orrisel", kWidth, kHeight, threads, {frame, frame, frame, frame});
    if (!host) return;
    if (state.range(0) == 1)
        for (int control : {64, 19, 71, 93})
            if (!kxbench::set_control(state, *host, control, "on")) return;
    kxbench::run_frames(state, *host);
}

void OrriselArgs(benchmark::internal::Benchmark* b) {
    for (int g = 0; g < 2; ++g)
        for (int t : {1, 0}) b->Args({g, t});
}
BENCHMARK(BM_Orrisel)->Apply(OrriselArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
