// Seconds per 1920x1080 frame of Kx-Orrisel at 1 and all threads: the
// default star alone, and every element group at once (star, glow, fill
// glow, fringed ring and secondary spots).
#include "sparkhost.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

int all_threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// args: 0 star only, 1 every group; threads (0 = all)
void BM_Orrisel(benchmark::State& state) {
    int threads = state.range(1) == 0 ? all_threads() : static_cast<int>(state.range(1));
    sparkhost::Host host;
    host.set_frame_size(kWidth, kHeight);
    host.set_processors(threads);
    std::vector<uint8_t> frame(static_cast<size_t>(kWidth) * kHeight * 3, 40);
    for (int c = 0; c < 4; ++c) host.set_clip(c, sparkhost::memory_clip({frame}));
    std::string error;
    std::fflush(stdout);
    if (!host.load(std::string(KX_BUILD_DIR) + "/plugins/Kx-Orrisel.spark_x86_64", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    if (state.range(0) == 1)
        for (const char* n : {"64", "19", "71", "93"}) host.set_value(*host.resolve(n, error), "on", error);
    for (auto _ : state)
        if (!host.process(1, error)) state.SkipWithError(error.c_str());
    state.counters["threads"] = threads;
}

void OrriselArgs(benchmark::internal::Benchmark* b) {
    for (int g = 0; g < 2; ++g)
        for (int t : {1, 0}) b->Args({g, t});
}
BENCHMARK(BM_Orrisel)->Apply(OrriselArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
