// The three-box Gaussian blur and the separable scaler on a 2048x1556
// 16-bit RGBA frame, beside OpenCV's GaussianBlur and resize and
// ImageMagick's -blur and -resize on the same pixels. The peers run in
// Debian's Python (ImageMagick through its convert program, timed against a
// plain read of the same file) and report their own seconds per call as the
// manual time of their benchmarks.
//
// Argument: 1 = one thread; 0 = every processor (ours through the base
// library's band executor installed as the row executor, the peers through
// their own pools).

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "imagelib.h"
#include "kx_threads.h"

namespace {

using kxbench::run_peer;

constexpr int kWidth = 2048, kHeight = 1556;
constexpr int kScaledWidth = 1024, kScaledHeight = 778;
// Three boxes of radius r have the variance of a Gaussian of sigma
// sqrt(r (r + 1)): radius 5 is sigma 5.477.
constexpr double kBoxRadius = 5.0;
constexpr double kSigma = 5.477225575051661;

image_data* frame() {
    image_data* img = image_data_create(kWidth, kHeight, 4, IMAGE_TYPE_U16, 1);
    auto* p = static_cast<uint16_t*>(img->data);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x, p += 4) {
            auto v = static_cast<uint16_t>((x * 7 + y * 13) * 17);
            p[0] = v;
            p[1] = static_cast<uint16_t>(v ^ 0x1234);
            p[2] = static_cast<uint16_t>(x * 32);
            p[3] = 65535;
        }
    return img;
}

const char* kPeerScript = R"(
import os, sys, time, shutil, subprocess, tempfile, numpy as np
op, threads, sigma = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
W, H, SW, SH = 2048, 1556, 1024, 778
y, x = np.mgrid[0:H, 0:W]
v = (((x * 7 + y * 13) * 17) & 0xffff).astype(np.uint16)
src = np.dstack([v, v ^ 0x1234, ((x * 32) & 0xffff).astype(np.uint16), np.full_like(v, 65535)])
def timed(run, reps):
    run()
    t = time.perf_counter()
    for _ in range(reps):
        run()
    return (time.perf_counter() - t) / reps
if op.startswith('cv_'):
    import cv2
    if threads > 0:
        cv2.setNumThreads(threads)
    if op == 'cv_blur':
        run = lambda: cv2.GaussianBlur(src, (0, 0), sigma, borderType=cv2.BORDER_REPLICATE)
    else:
        run = lambda: cv2.resize(src, (SW, SH), interpolation=cv2.INTER_LINEAR)
    print(timed(run, 10))
else:
    if shutil.which('convert') is None:
        sys.exit(1)
    d = tempfile.mkdtemp()
    path = os.path.join(d, 'in.rgba')
    src.astype('>u2').tofile(path)
    env = dict(os.environ)
    if threads > 0:
        env['MAGICK_THREAD_LIMIT'] = str(threads)
    base = ['convert', '-size', '%dx%d' % (W, H), '-depth', '16', 'rgba:' + path]
    work = ['-blur', '0x%g' % sigma] if op == 'im_blur' else ['-filter', 'Triangle', '-resize', '%dx%d!' % (SW, SH)]
    call = lambda args: subprocess.run(args, env=env, check=True)
    read_only = timed(lambda: call(base + ['null:']), 3)
    with_work = timed(lambda: call(base + work + ['null:']), 3)
    shutil.rmtree(d)
    print(max(with_work - read_only, 1e-6))
)";

void peer(benchmark::State& state, const char* op) {
    const int threads = static_cast<int>(state.range(0));
    for (auto _ : state) {
        double secs = run_peer(kPeerScript, {op, std::to_string(threads), std::to_string(kSigma)});
        if (secs < 0) {
            state.SkipWithError("peer not available");
            return;
        }
        state.SetIterationTime(secs);
    }
}

int g_owner;

// Installs the base library's band executor as the row executor for the
// threaded runs, and takes it away again.
struct Threads {
    explicit Threads(int arg) {
        if (arg == 1) return;
        kxmp_init_threads();
        imagelib_set_mp_exec(&g_owner, kxmp_lib_mp_exec);
    }
    ~Threads() { imagelib_set_mp_exec(nullptr, nullptr); }
};

void BM_Ours_GaussianBlur_2048x1556_rgba16(benchmark::State& state) {
    Threads threads(static_cast<int>(state.range(0)));
    image_data* src = frame();
    image_data* dst = image_data_create(src);
    for (auto _ : state) {
        image_gaussian_blur(src, dst, kBoxRadius, kBoxRadius, 0xffffffffu);
        benchmark::DoNotOptimize(dst->data);
    }
    state.SetItemsProcessed(state.iterations() * kWidth * kHeight);
    image_data_delete(dst);
    image_data_delete(src);
}

void BM_Ours_Scale_2048x1556_to_1024x778_rgba16(benchmark::State& state) {
    Threads threads(static_cast<int>(state.range(0)));
    image_data* src = frame();
    image_data* dst = image_data_create(kScaledWidth, kScaledHeight, 4, IMAGE_TYPE_U16, 1);
    for (auto _ : state) {
        image_scale(src, dst, 1, false);
        benchmark::DoNotOptimize(dst->data);
    }
    state.SetItemsProcessed(state.iterations() * kScaledWidth * kScaledHeight);
    image_data_delete(dst);
    image_data_delete(src);
}

void BM_Peer_OpenCvGaussianBlur(benchmark::State& state) { peer(state, "cv_blur"); }
void BM_Peer_OpenCvResize(benchmark::State& state) { peer(state, "cv_resize"); }
void BM_Peer_ImageMagickBlur(benchmark::State& state) { peer(state, "im_blur"); }
void BM_Peer_ImageMagickResize(benchmark::State& state) { peer(state, "im_resize"); }

}  // namespace

BENCHMARK(BM_Ours_GaussianBlur_2048x1556_rgba16)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_OpenCvGaussianBlur)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_ImageMagickBlur)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ours_Scale_2048x1556_to_1024x778_rgba16)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_OpenCvResize)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Peer_ImageMagickResize)->Arg(1)->Arg(0)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
