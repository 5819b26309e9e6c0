// Seconds per 1920x1080 frame of Kx-Flare with its default controls (Light
// Map Only on) and with the whole effect (halo, two streaks, glow over a
// region of a fifth of the frame) at one thread and
// all: the light map is a dark frame with a few bright lamps, the
// background noise.
#include "sparkhost.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

std::vector<uint8_t> noise_frame(unsigned seed) {
    std::vector<uint8_t> f(static_cast<size_t>(kWidth) * kHeight * 3);
    std::mt19937 rng(seed);
    for (auto& b : f) b = static_cast<uint8_t>(rng() & 0x3f);
    return f;
}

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

int all_threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// args: Light Map Only (1 on, the panel's default; 0 the whole effect),
// threads (0 = all)
void BM_Flare(benchmark::State& state) {
    const int threads = state.range(1) == 0 ? all_threads() : static_cast<int>(state.range(1));
    sparkhost::Host host;
    host.set_frame_size(kWidth, kHeight);
    host.set_processors(threads);
    host.set_clip(0, sparkhost::memory_clip({lamp_frame()}));
    host.set_clip(1, sparkhost::memory_clip({noise_frame(4)}));
    std::string error;
    std::fflush(stdout);  // the banner goes between the benchmark's lines
    if (!host.load(std::string(KX_BUILD_DIR) + "/plugins/Kx-Flare.spark_x86_64", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    host.set_value(*host.resolve("6", error), std::to_string(state.range(0)), error);
    if (!host.process(1, error)) state.SkipWithError(error.c_str());
    for (auto _ : state)
        if (!host.process(1, error)) state.SkipWithError(error.c_str());
    state.counters["threads"] = threads;
    state.SetLabel(state.range(0) ? "light map only" : "whole effect");
}
BENCHMARK(BM_Flare)
    ->Args({1, 1})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({0, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
