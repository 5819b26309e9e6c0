// Seconds per 1920x1080 frame of Kx-Wendrake in each Samples mode at 1, 2
// and all threads (the speed-up shows the row bands run side by side), and
// the framework's own work per frame that every effect pays: the host frame
// converted in, the result converted out, and a Blend.
#include "KxConvert.h"
#include "KxImage.h"
#include "sparkhost.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

std::vector<uint8_t> test_frame() {
    std::vector<uint8_t> f(static_cast<size_t>(kWidth) * kHeight * 3);
    std::mt19937 rng(3);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    return f;
}

int all_threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// args: Samples item (0..3), threads (0 = all)
void BM_Wendrake(benchmark::State& state) {
    int threads = state.range(1) == 0 ? all_threads() : static_cast<int>(state.range(1));
    sparkhost::Host host;
    host.set_frame_size(kWidth, kHeight);
    host.set_processors(threads);
    host.set_clip(0, sparkhost::memory_clip({test_frame()}));
    std::string error;
    // The banner goes to standard output, between the benchmark's lines.
    std::fflush(stdout);
    if (!host.load(std::string(KX_BUILD_DIR) + "/plugins/Kx-Wendrake.spark_x86_64", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    const sparkhost::Control* samples = host.resolve("11", error);
    host.set_value(*samples, std::to_string(state.range(0)), error);
    for (auto _ : state)
        if (!host.process(1, error)) state.SkipWithError(error.c_str());
    state.counters["threads"] = threads;
}

void WendrakeArgs(benchmark::internal::Benchmark* b) {
    for (int s = 0; s < 4; ++s)
        for (int t : {1, 2, 0}) b->Args({s, t});
}
BENCHMARK(BM_Wendrake)->Apply(WendrakeArgs)->Unit(benchmark::kMillisecond)->UseRealTime();

// The framework around any effect: convert in (input and result), Blend,
// convert out. args: threads (0 = all)
void BM_FrameworkOverhead(benchmark::State& state) {
    int threads = state.range(0) == 0 ? all_threads() : static_cast<int>(state.range(0));
    sparkhost::Host host;  // answers the row forks
    host.set_processors(threads);
    DLnumProc = threads;
    DLwidth = kWidth;
    DLheight = kHeight;
    DLscalesr = 1;
    std::vector<uint8_t> input = test_frame(), result(input.size());
    for (auto _ : state) {
        ImageKx* in = ConvertFromDLImage8(input.data(), kWidth, kHeight, 1.0, 1, nullptr, 1);
        ImageKx* out = ConvertFromDLImage8(result.data(), kWidth, kHeight, 1.0, 1, nullptr, 0);
        out->InBlend(0.5f, in);
        ConvertToDLImage8(out, result.data(), kWidth, kHeight, 1);
        delete in;
        delete out;
        benchmark::DoNotOptimize(result.data());
    }
    state.counters["threads"] = threads;
}
BENCHMARK(BM_FrameworkOverhead)->Arg(1)->Arg(2)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
