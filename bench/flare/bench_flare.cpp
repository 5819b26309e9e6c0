// Seconds per 1920x1080 frame of Kx-Flare with its default controls (Light
// Map Only on) and with the whole effect (halo, two streaks, glow over a
// region of a fifth of the frame) at 1, 2, 4 and 8 threads: the light map
// is a dark frame with a few bright lamps, the background noise.
#include "bench_plugin.h"

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// Dark, with bright 9x9 lamps inside the flare's region.
std::vector<uint8_t> lamp_frame() {
    std::vector<uint8_t> f(static_cast<size_t>(kWidth) * kHeight * 3, 8);
    const int lamps[][2] = {{384, 324}, {300, 280}, {450, 360}, {360, 400}};
    for (const auto& l : lamps)
        for (int y = l[1] - 4; y <= l[1] + 4; ++y)
            for (int x = l[0] - 4; x <= l[0] + 4; ++x)
                for (int c = 0; c < 3; ++c) f[(static_cast<size_t>(y) * kWidth + x) * 3 + c] = 255;
    return f;
}

// args: Light Map Only (1 on, the panel's default; 0 the whole effect),
// threads
void BM_Flare(benchmark::State& state) {
    auto host = kxbench::plugin_host(state, "Flare", kWidth, kHeight, static_cast<int>(state.range(1)),
                                     {lamp_frame(), kxbench::noise_frame(kWidth, kHeight, 4, 64)});
    if (!host || !kxbench::set_control(state, *host, 6, std::to_string(state.range(0)))) return;
    kxbench::run_frames(state, *host);
    state.SetLabel(state.range(0) ? "light map only" : "whole effect");
}
BENCHMARK(BM_Flare)
    ->ArgsProduct({{1, 0}, {1, 2, 4, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
