// The RGB defocus with a 61-pixel disc at 1080p, 2K (2048x1556) and UHD
// (3840x2160), on one thread and on eight (at 1080p on two and four as
// well): the convolver on the FFTW engine (every pass, the transforms'
// included, on that many bands) beside scipy on the three planes with
// scipy.fft's workers at that count, in one interpreter that stays up, so
// that both sides are timed warm and in process. Two pairs of rows do the
// same work on both sides: the disc's spectrum made once, outside the timed
// loop (ours as a plug-in keeps it from frame to frame; scipy's rfft2 of
// the padded disc made once, then one forward and one inverse transform a
// plane), and made every frame (ours drawing and transforming the disc
// again; scipy.signal.fftconvolve, which transforms the padded disc on
// every call).

#include "FFTConvolver.h"
#include "bench_peer.h"
#include "defocus_frames.h"
#include "imagelib.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr float kDiscRadius = 30.5f;  // a 61-pixel disc
constexpr int kSizes[][2] = {{1920, 1080}, {2048, 1556}, {3840, 2160}};

// args: size index, threads, 1 to make the disc's spectrum every frame
void BM_Defocus(benchmark::State& state) {
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  int threads = static_cast<int>(state.range(1));
  const bool spectrum_each_frame = state.range(2) != 0;
  FFTConvolver cv(FFT_ENGINE_FFTW);
  cv.set_fftw_thread_count(threads);  // as the plug-in reports its workers
  if (threads > 1) cv.set_mp_exec(&threads, fftbench::run_bands);
  image_data* out = image_data_create(w, h, 3, IMAGE_TYPE_U16, 1);
  auto set_psf = [&] { return cv.set_standard_PSF(w, h, FFT_PSF_ELLIPSE, kDiscRadius, kDiscRadius, 0, 6); };
  if (!set_psf() || !cv.set_image_2D(fftbench::defocus_frame(w, h)) || !cv.convolve_2D(out, 7)) {
    state.SkipWithError("convolver set-up failed");
    image_data_delete(out);
    return;
  }
  // The first convolution above made the work plans; a plug-in keeps them
  // from frame to frame.
  for (auto _ : state) {
    if (spectrum_each_frame && !set_psf()) state.SkipWithError("PSF set-up failed");
    if (!cv.convolve_2D(out, 7)) state.SkipWithError("convolution failed");
    benchmark::DoNotOptimize(out->data);
  }
  image_data_delete(out);
  state.counters["threads"] = threads;
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) + " FFTW, RGB" +
                 (spectrum_each_frame ? ", disc's spectrum every frame" : ""));
}

// 1080p at 1, 2, 4 and 8 threads, the larger sizes at 1 and 8; both kinds
// of row at 1 and 8 everywhere.
void defocus_args(benchmark::internal::Benchmark* b) {
  for (int size = 0; size < 3; ++size) {
    for (int threads : {1, 2, 4, 8})
      if (size == 0 || threads == 1 || threads == 8) b->Args({size, threads, 0});
    for (int threads : {1, 8}) b->Args({size, threads, 1});
  }
}
BENCHMARK(BM_Defocus)->Apply(defocus_args)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(0.5);

// The peer stays up across the rows and their repetitions: the frame for
// a size is made once, and each request is one convolution of the three
// planes with that many workers, timed inside the interpreter: by
// fftconvolve, or with the disc's spectrum made once for the size. That
// one is checked against fftconvolve when it is made.
const char* kPeerScript = R"(
import sys, time, numpy as np, scipy.fft
from scipy.signal import fftconvolve
r = 30.5
ky, kx = np.mgrid[-30:31, -30:31]
k = (np.hypot(kx, ky) <= r).astype(np.float32)
k /= k.sum()
size, planes, spectrum = None, None, None
def with_spectrum(p):
    fshape, K = spectrum
    full = scipy.fft.irfft2(scipy.fft.rfft2(p, fshape) * K, fshape)
    return full[30:30 + p.shape[0], 30:30 + p.shape[1]]
while True:
    line = sys.stdin.readline()
    if not line:
        break
    w, h, workers, once = (int(v) for v in line.split())
    if size != (w, h):
        y, x = np.mgrid[0:h, 0:w]
        img = np.stack([32767 + 30000 * np.sin(0.01 * x * (c + 1)) * np.cos(0.013 * y) for c in range(3)], axis=-1).astype(np.float32)
        size, planes = (w, h), [np.ascontiguousarray(img[..., c]) for c in range(3)]
        fshape = [scipy.fft.next_fast_len(a + b - 1, True) for a, b in zip(planes[0].shape, k.shape)]
        spectrum = (fshape, scipy.fft.rfft2(k, fshape))
        same = fftconvolve(planes[0], k, mode='same')
        assert np.allclose(with_spectrum(planes[0]), same, rtol=0, atol=1e-3 * np.abs(same).max())
    with scipy.fft.set_workers(workers):
        t = time.perf_counter()
        [with_spectrum(p) if once else fftconvolve(p, k, mode='same') for p in planes]
        t = time.perf_counter() - t
    print(t, flush=True)
)";

kxbench::PeerProcess& scipy_peer() {
  static kxbench::PeerProcess peer(kPeerScript);
  return peer;
}

// args: size index, workers, 1 for the disc's spectrum made once (else
// fftconvolve). The first convolution, untimed, is the peer's warm-up, as
// ours makes its plans before its loop.
void BM_Peer_ScipyDefocus(benchmark::State& state) {
  const int w = kSizes[state.range(0)][0], h = kSizes[state.range(0)][1];
  const bool once = state.range(2) != 0;
  const std::string request = std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(state.range(1)) +
                              (once ? " 1" : " 0");
  if (scipy_peer().call(request) < 0) {
    state.SkipWithError("scipy did not run");
    return;
  }
  for (auto _ : state) {
    const double seconds = scipy_peer().call(request);
    if (seconds < 0) {
      state.SkipWithError("scipy failed");
      return;
    }
    state.SetIterationTime(seconds);
  }
  state.counters["threads"] = static_cast<double>(state.range(1));
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h) +
                 (once ? " scipy rfft2/irfft2, disc's spectrum made once" : " scipy fftconvolve") + ", float32 RGB");
}
BENCHMARK(BM_Peer_ScipyDefocus)
    ->ArgsProduct({{0, 1, 2}, {1, 8}, {1, 0}})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(0.5);

}  // namespace
