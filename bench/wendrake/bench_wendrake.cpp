// Seconds per 1920x1080 frame of Kx-Wendrake in each Samples mode at 1, 2,
// 4 and 8 threads (the speed-up shows the row bands run side by side), and
// the framework's own work per frame that every effect pays: the host frame
// converted in, the result converted out, and a Blend.
#include "KxConvert.h"
#include "KxImage.h"
#include "bench_plugin.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// args: Samples item (0..3), threads
void BM_Wendrake(benchmark::State& state) {
    auto host = kxbench::plugin_host(state, "Wendrake", kWidth, kHeight, static_cast<int>(state.range(1)),
                                     {kxbench::noise_frame(kWidth, kHeight, 3)});
    if (!host || !kxbench::set_control(state, *host, 11, std::to_string(state.range(0)))) return;
    kxbench::run_frames(state, *host);
}
BENCHMARK(BM_Wendrake)->ArgsProduct({{0, 1, 2, 3}, {1, 2, 4, 8}})->Unit(benchmark::kMillisecond)->UseRealTime();

// The framework around any effect: convert in (input and result), Blend,
// convert out. args: threads (0 = all)
void BM_FrameworkOverhead(benchmark::State& state) {
    int threads = state.range(0) == 0 ? kxbench::all_threads() : static_cast<int>(state.range(0));
    sparkhost::Host host;  // answers the row forks
    host.set_processors(threads);
    DLnumProc = threads;
    DLwidth = kWidth;
    DLheight = kHeight;
    DLscalesr = 1;
    std::vector<uint8_t> input = kxbench::noise_frame(kWidth, kHeight, 3), result(input.size());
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
