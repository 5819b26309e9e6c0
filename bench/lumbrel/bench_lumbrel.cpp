// Seconds per 1920x1080 frame of Kx-Lumbrel: a circle of RadiusX 3 (a
// 57-pixel disc) at 1, 2, 4 and 8 threads and of 10 (193 pixels) at 1 and
// 8, a frame whose PSF is kept from the frame before and one that rebuilds
// it every frame (the Image shape), and beside them
// scipy.signal.fftconvolve of the same disc on luma and two chroma planes
// in double precision, timed in the same run.
#include "bench_peer.h"
#include "bench_plugin.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr int kWidth = 1920, kHeight = 1080;

// args: shape item (0 circle, 3 image), RadiusX percent, threads
void BM_Lumbrel(benchmark::State& state) {
    auto host =
        kxbench::plugin_host(state, "Lumbrel", kWidth, kHeight, static_cast<int>(state.range(2)),
                             {kxbench::noise_frame(kWidth, kHeight, 3), kxbench::noise_frame(kWidth, kHeight, 4)});
    if (!host || !kxbench::set_control(state, *host, 6, std::to_string(state.range(0))) ||
        !kxbench::set_control(state, *host, 14, std::to_string(state.range(1))))
        return;
    // The first frame builds the PSF and the FFTW plans; a circle keeps them.
    kxbench::run_frames(state, *host);
    state.SetLabel(state.range(0) == 3 ? "image PSF, rebuilt every frame" : "circle, PSF kept");
}
BENCHMARK(BM_Lumbrel)
    ->Args({0, 3, 1})
    ->Args({0, 3, 2})
    ->Args({0, 3, 4})
    ->Args({0, 3, 8})
    ->Args({0, 10, 1})
    ->Args({0, 10, 8})
    ->Args({3, 3, 8})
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
