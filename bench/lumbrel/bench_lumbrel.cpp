// Seconds per 1920x1080 frame of Kx-Lumbrel: a circle of RadiusX 3 (a
// 57-pixel disc) and 10 (193 pixels) at 1 thread and all, a frame whose PSF
// is kept from the frame before and one that rebuilds it every frame (the
// Image shape), and beside them scipy.signal.fftconvolve of the same disc on
// luma and two chroma planes in double precision, timed in the same run.
#include "bench_peer.h"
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

std::vector<uint8_t> test_frame(unsigned seed) {
    std::vector<uint8_t> f(static_cast<size_t>(kWidth) * kHeight * 3);
    std::mt19937 rng(seed);
    for (auto& b : f) b = static_cast<uint8_t>(rng());
    return f;
}

int all_threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// args: shape item (0 circle, 3 image), RadiusX percent, threads (0 = all)
void BM_Lumbrel(benchmark::State& state) {
    const int threads = state.range(2) == 0 ? all_threads() : static_cast<int>(state.range(2));
    sparkhost::Host host;
    host.set_frame_size(kWidth, kHeight);
    host.set_processors(threads);
    host.set_clip(0, sparkhost::memory_clip({test_frame(3)}));
    host.set_clip(1, sparkhost::memory_clip({test_frame(4)}));
    std::string error;
    std::fflush(stdout);  // the banner goes between the benchmark's lines
    if (!host.load(std::string(KX_BUILD_DIR) + "/plugins/Kx-Lumbrel.spark_x86_64", error)) {
        state.SkipWithError(error.c_str());
        return;
    }
    host.set_value(*host.resolve("6", error), std::to_string(state.range(0)), error);
    host.set_value(*host.resolve("14", error), std::to_string(state.range(1)), error);
    // The first frame builds the PSF and the FFTW plans; a circle keeps them.
    if (!host.process(1, error)) state.SkipWithError(error.c_str());
    for (auto _ : state)
        if (!host.process(1, error)) state.SkipWithError(error.c_str());
    state.counters["threads"] = threads;
    state.SetLabel(state.range(0) == 3 ? "image PSF, rebuilt every frame" : "circle, PSF kept");
}
BENCHMARK(BM_Lumbrel)
    ->Args({0, 3, 1})
    ->Args({0, 3, 0})
    ->Args({0, 10, 1})
    ->Args({0, 10, 0})
    ->Args({3, 3, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The peer: the three planes of a frame convolved with a normalised disc of
// radius r, the frame extended by its edges; best of three inside Python.
const char* kPeerScript = R"(
import sys, time, numpy as np
from scipy.signal import fftconvolve
w, h, r = 1920, 1080, float(sys.argv[1])
rng = np.random.default_rng(3)
planes = [rng.random((h, w)) for _ in range(3)]
n = int(np.ceil(r)) + 1
ky, kx = np.mgrid[-n:n + 1, -n:n + 1]
k = (np.hypot(kx, ky) <= r).astype(np.float64)
k /= k.sum()
def run():
    return [fftconvolve(np.pad(p, n, mode='edge'), k, mode='same')[n:-n, n:-n] for p in planes]
best = 1e9
for _ in range(3):
    t = time.perf_counter(); run(); best = min(best, time.perf_counter() - t)
print(best)
)";

// arg: RadiusX percent
void BM_Peer_ScipyFftconvolve(benchmark::State& state) {
    const double radius = state.range(0) / 100.0 * 0.5 * kWidth;
    for (auto _ : state) {
        double seconds = kxbench::run_peer(kPeerScript, {std::to_string(radius)});
        if (seconds < 0) {
            state.SkipWithError("scipy did not run");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetLabel("scipy, 3 planes, double");
}
BENCHMARK(BM_Peer_ScipyFftconvolve)->Arg(3)->Arg(10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
