// A 1920x1080 RGB defocus with a 61-pixel disc: the convolver on the FFTW
// engine and on the single-precision layer (inline and with the row bands on
// four threads, as the host's workers run them), beside the same convolution
// by scipy.signal.fftconvolve and OpenCV's filter2D, timed in the same run.

#include "FFTConvolver.h"
#include "bench_peer.h"
#include "defocus_frames.h"
#include "imagelib.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
constexpr float kDiscRadius = 30.5f;  // a 61-pixel disc

// state.range(0): engine; range(1): 1 for four threaded bands; range(2): 1
// for the luma/chroma path of the defocus plug-in, 0 for plain channels.
void BM_Convolver_Defocus(benchmark::State& state) {
  FFTConvolver cv(static_cast<int>(state.range(0)));
  int bands = 4;
  if (state.range(1)) cv.set_mp_exec(&bands, fftbench::run_bands);
  if (!cv.set_standard_PSF(kWidth, kHeight, FFT_PSF_ELLIPSE, kDiscRadius, kDiscRadius, 0, 6) ||
      !cv.set_image_2D(fftbench::defocus_frame(kWidth, kHeight))) {
    state.SkipWithError("convolver set-up failed");
    return;
  }
  image_data* out = image_data_create(kWidth, kHeight, 3, IMAGE_TYPE_U16, 1);
  const bool yc = state.range(2) != 0;
  auto convolve = [&] { return yc ? cv.convolve_2D_YC(out, 7) : cv.convolve_2D(out, 7); };
  // The first convolution makes the work grids and plans, which a plug-in
  // keeps from frame to frame: it is not one of the three timed.
  if (!convolve()) state.SkipWithError("convolution failed");
  for (auto _ : state) {
    if (!convolve()) state.SkipWithError("convolution failed");
    benchmark::DoNotOptimize(out->data);
  }
  image_data_delete(out);
  state.SetLabel(std::string(state.range(0) == 4 ? "FFTW" : "single layer") +
                 (state.range(1) ? ", 4 bands" : "") + (yc ? ", luma/chroma" : ", RGB"));
}
BENCHMARK(BM_Convolver_Defocus)
    ->Args({4, 0, 0})
    ->Args({4, 0, 1})
    ->Args({1, 0, 0})
    ->Args({1, 1, 0})
    ->Args({1, 1, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// The peers run in one Python interpreter that stays up (timed inside it,
// so its start-up is not counted, and warm, as ours is): each request is
// one convolution by the named peer.
const char* kPeerScript = R"(
import sys, time, numpy as np
w, h, r = 1920, 1080, 30.5
y, x = np.mgrid[0:h, 0:w]
img = np.stack([32767 + 30000 * np.sin(0.01 * x * (c + 1)) * np.cos(0.013 * y) for c in range(3)], axis=-1).astype(np.float32)
ky, kx = np.mgrid[-30:31, -30:31]
k = (np.hypot(kx, ky) <= r).astype(np.float32)
k /= k.sum()
def scipy_run():
    from scipy.signal import fftconvolve
    return [fftconvolve(img[..., c], k, mode='same') for c in range(3)]
def opencv_run():
    import cv2
    return cv2.filter2D(img, -1, k, borderType=cv2.BORDER_REPLICATE)
runs = {'scipy': scipy_run, 'opencv': opencv_run}
while True:
    line = sys.stdin.readline()
    if not line:
        break
    run = runs[line.strip()]
    t = time.perf_counter(); run(); print(time.perf_counter() - t, flush=True)
)";

void BM_Peer_Defocus(benchmark::State& state, const char* peer) {
  static kxbench::PeerProcess process(kPeerScript);
  if (process.call(peer) < 0) {  // the warm-up
    state.SkipWithError("peer did not run");
    return;
  }
  for (auto _ : state) {
    const double seconds = process.call(peer);
    if (seconds < 0) {
      state.SkipWithError("peer failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.SetLabel(std::string(peer) + ", float32 RGB");
}
BENCHMARK_CAPTURE(BM_Peer_Defocus, scipy_fftconvolve, "scipy")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Peer_Defocus, opencv_filter2D, "opencv")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
