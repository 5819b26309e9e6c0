// Resizing a 2048x1556 frame to 1024x778 and rotating a 1920x1080 frame,
// beside OpenCV's resize and warpAffine on the same 16-bit four-channel
// pixels (the peer runs in Debian's Python, timed by itself, and reports its
// own seconds per call as the manual time of its benchmark).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "XfmKx.h"
#include "bench_peer.h"
#include "kx_threads.h"

namespace {

using kxbench::run_peer;

std::unique_ptr<ImageKx> frame(int w, int h) {
    std::unique_ptr<ImageKx> img(new ImageKx(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            auto v = static_cast<unsigned short>((x * 7 + y * 13) & 0x7fff);
            img->rows[y][x] = PixelKx{v, static_cast<unsigned short>(v ^ 0x1234), static_cast<unsigned short>(x * 16),
                                      32767};
        }
    return img;
}

// The peer's work: the same sizes and pixel type, threads as asked (1 for
// the serial comparison, 0 for OpenCV's own choice).
const char* kPeerScript = R"(
import sys, time, numpy as np, cv2
op, threads = sys.argv[1], int(sys.argv[2])
if threads > 0:
    cv2.setNumThreads(threads)
def frame(w, h):
    y, x = np.mgrid[0:h, 0:w]
    v = ((x * 7 + y * 13) & 0x7fff).astype(np.uint16)
    return np.dstack([v, v ^ 0x1234, (x * 16).astype(np.uint16), np.full_like(v, 32767)])
if op == 'resize':
    src = frame(2048, 1556)
    run = lambda: cv2.resize(src, (1024, 778), interpolation=cv2.INTER_LINEAR)
else:
    src = frame(1920, 1080)
    m = cv2.getRotationMatrix2D((960, 540), 15, 1.0)
    run = lambda: cv2.warpAffine(src, m, (1920, 1080), flags=cv2.INTER_LINEAR)
run()
reps = 20
t = time.perf_counter()
for _ in range(reps):
    run()
print((time.perf_counter() - t) / reps)
)";

void peer(benchmark::State& state, const char* op) {
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        double secs = run_peer(kPeerScript, {op, std::to_string(threads)});
        if (secs < 0) {
            state.SkipWithError("OpenCV for Python is not available");
            return;
        }
        state.SetIterationTime(secs);
    }
}

// Band executor over the base library's processors; any non-null user
// pointer switches it on.
int g_owner;
void set_threads(ImageXfmKx& x, int threads) {
    if (threads == 1) return;
    kxmp_init_threads();
    x.set_mp_exec(&g_owner, kxmp_lib_mp_exec);
}

void BM_Ours_ScaleImage_2048x1556_to_1024x778(benchmark::State& state) {
    auto src = frame(2048, 1556);
    ImageKx dst(1024, 778);
    ImageXfmKx x;
    x.sampleMode(2);
    set_threads(x, static_cast<int>(state.range(0)));
    for (auto _ : state) {
        x.scale_image(src.get(), &dst);
        benchmark::DoNotOptimize(dst.pixels);
    }
    state.SetItemsProcessed(state.iterations() * 1024 * 778);
}

void BM_Peer_OpenCvResize_2048x1556_to_1024x778(benchmark::State& state) { peer(state, "resize"); }

struct RotateJob {
    ImageXfmKx* xfm;
    ImageKx* src;
    ImageKx* dst;
};

void rotate_rows(void* job, int first, int last) {
    auto* j = static_cast<RotateJob*>(job);
    j->xfm->apply(j->src, j->dst, first, last);
}

void BM_Ours_AffineRotate_1920x1080(benchmark::State& state) {
    auto src = frame(1920, 1080);
    ImageKx dst(1920, 1080);
    ImageXfmKx x;
    x.sampleMode(2);
    x.translate(960, 540);
    x.rotate(15);
    x.translate(-960, -540);
    x.set_transform(1);
    const bool threaded = state.range(0) != 1;
    if (threaded) kxmp_init_threads();
    RotateJob job{&x, src.get(), &dst};
    for (auto _ : state) {
        if (threaded)
            kxmp_lib_mp_exec(&g_owner, rotate_rows, dst.height, &job);
        else
            x.apply(src.get(), &dst, 0, dst.height - 1);
        benchmark::DoNotOptimize(dst.pixels);
    }
    state.SetItemsProcessed(state.iterations() * 1920 * 1080);
}

void BM_Peer_OpenCvWarpAffine_1920x1080(benchmark::State& state) { peer(state, "warp"); }

}  // namespace

// Argument: 1 = one thread, 0 = every processor (ours through the base
// library's band executor, OpenCV through its own pool).
BENCHMARK(BM_Ours_ScaleImage_2048x1556_to_1024x778)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_OpenCvResize_2048x1556_to_1024x778)->Arg(1)->Arg(0)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_AffineRotate_1920x1080)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_OpenCvWarpAffine_1920x1080)->Arg(1)->Arg(0)->UseManualTime()->Iterations(2)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
