// The fast recursive blur (an approximation) on a 1920x1080 16-bit RGBA
// frame at sigma 2, 10 and 50, on one thread and on the stand-in host's
// workers, and the exact blur on one thread, beside OpenCV on the same
// frame in the same run (through its Python binding, timed inside the
// interpreter so its start-up is not counted): the exact blur beside
// GaussianBlur (exact, with the exact blur's number of taps) on one thread
// and on its own pool, the recursive one beside an approximation of the
// same kind, three box blurs whose widths make the Gaussian's variance,
// each approximation with its distance from the exact blur.
#include "KxBands.h"
#include "KxBlur.h"
#include "sparkhost.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr int kWidth = 1920;
constexpr int kHeight = 1080;
const double kSigmas[] = {2.0, 10.0, 50.0};

float amount_for(double sigma) { return static_cast<float>((sigma - 0.05) / 0.25); }

ImageKx& frame() {
    static ImageKx* img = [] {
        auto* f = new ImageKx(kWidth, kHeight);
        uint32_t s = 12345;
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                s = s * 1664525u + 1013904223u;
                unsigned short n = static_cast<unsigned short>((s >> 17) & 0x3fff);
                f->rows[y][x] = PixelKx{static_cast<unsigned short>((x * 17) & 0x7fff), n,
                                        static_cast<unsigned short>((y * 29) & 0x7fff), 32767};
            }
        return f;
    }();
    return *img;
}

// Times one blur of the test frame, on one thread or over the host's
// workers, labelled with the sigma, the kind and the threads.
template <class Blur>
void time_blur(benchmark::State& state, bool threaded, const char* kind, Blur blur) {
    double sigma = kSigmas[state.range(0)];
    ImageKx& src = frame();
    ImageKx dst(kWidth, kHeight);
    std::unique_ptr<sparkhost::Host> host;
    int procs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    if (threaded) {
        host = std::make_unique<sparkhost::Host>();
        host->set_processors(std::min(procs, 127));
        DLnumProc = std::min(procs, 127);
    }
    // The first blur into a new image touches its pages for the first time.
    blur(dst, src, sigma);
    for (auto _ : state) {
        blur(dst, src, sigma);
        benchmark::DoNotOptimize(dst.pixels);
    }
    DLnumProc = 1;
    state.SetLabel("sigma " + std::to_string(static_cast<int>(sigma)) + " " + kind +
                   (threaded ? " (" + std::to_string(procs) + " host workers)" : " (one thread)"));
}

// The exact blur: a sampled kernel out to three deviations (radius 3 sigma,
// 2 ceil(3 sigma) + 1 taps).
float exact_radius(double sigma) { return static_cast<float>(3.0 * sigma); }
int exact_taps(double sigma) { return 2 * static_cast<int>(std::ceil(exact_radius(sigma))) + 1; }

// Approximations are compared with the exact blur away from the frame's
// edges, where the blurs' edge rules differ: this many pixels are left out
// on every side (more than the exact kernel's half at sigma 10).
constexpr int kEdgeMargin = 64;

// RMS difference of the colour channels, in 15-bit levels, inside the
// margin.
double rms_difference(const ImageKx& a, const ImageKx& b) {
    double sum = 0.0;
    long n = 0;
    for (int y = kEdgeMargin; y < kHeight - kEdgeMargin; ++y)
        for (int x = kEdgeMargin; x < kWidth - kEdgeMargin; ++x) {
            const PixelKx& p = a.rows[y][x];
            const PixelKx& q = b.rows[y][x];
            for (double d : {double(p.r) - q.r, double(p.g) - q.g, double(p.b) - q.b}) sum += d * d;
            n += 3;
        }
    return std::sqrt(sum / static_cast<double>(n));
}

void BM_FastBlur(benchmark::State& state, bool threaded) {
    auto blur = [](ImageKx& dst, ImageKx& src, double sigma) {
        dst.Fast_GaussianBlur(amount_for(sigma), &src, 2, 1);
    };
    time_blur(state, threaded, "recursive, an approximation", blur);
    // How far the approximation is from the exact blur, where the exact
    // blur runs too.
    const double sigma = kSigmas[state.range(0)];
    if (!threaded && state.range(0) <= 1) {
        ImageKx fast(kWidth, kHeight), exact(kWidth, kHeight);
        blur(fast, frame(), sigma);
        exact.Exact_GaussianBlur(exact_radius(sigma), 1, &frame(), 2, 1);
        state.counters["rms_vs_exact"] = rms_difference(fast, exact);
    }
}

void BM_ExactBlur(benchmark::State& state, bool threaded) {
    time_blur(state, threaded, "exact", [](ImageKx& dst, ImageKx& src, double sigma) {
        dst.Exact_GaussianBlur(exact_radius(sigma), 1, &src, 2, 1);
    });
}

// OpenCV's time per call, measured by the interpreter on our frame. `box`
// 0: GaussianBlur with the exact blur's kernel size (left to itself, ksize
// (0, 0), OpenCV takes 2 round(4 sigma) + 1 taps for 16-bit input, 81
// against our 61 at sigma 10). `box` 1: three box blurs (cv2.blur, each a
// running sum, as cheap at any sigma as the recursive blur) of the widths
// that make the Gaussian's variance, the smaller ones first; the script
// also gives their RMS difference from GaussianBlur in the colour channels
// inside the margin. threads 0 leaves OpenCV its own thread pool.
struct OpenCvFigures {
    double seconds = -1.0;
    double rms_vs_exact = -1.0;
};

OpenCvFigures opencv_blur(double sigma, int threads, int box, std::string& error) {
    namespace fs = std::filesystem;
    fs::path dir = fs::temp_directory_path() / ("kx_bench_blur_" + std::to_string(getpid()));
    fs::create_directories(dir);
    fs::path raw = dir / "frame.raw", script = dir / "cv.py";
    {
        std::ofstream out(raw, std::ios::binary);
        out.write(reinterpret_cast<const char*>(frame().pixels),
                  static_cast<std::streamsize>(sizeof(PixelKx)) * kWidth * kHeight);
    }
    {
        std::ofstream py(script);
        py << "import sys, math, time, numpy as np, cv2\n"
           << "img = np.fromfile(sys.argv[1], dtype=np.uint16).reshape(" << kHeight << ", " << kWidth << ", 4)\n"
           << "sigma = float(sys.argv[2])\n"
           << "if int(sys.argv[3]) > 0: cv2.setNumThreads(int(sys.argv[3]))\n"
           << "taps, box, m = int(sys.argv[4]), int(sys.argv[5]), " << kEdgeMargin << "\n"
           << "def gauss(a): return cv2.GaussianBlur(a, (taps, taps), sigma)\n"
           << "wl = int(math.sqrt(12 * sigma * sigma / 3 + 1))\n"
           << "wl -= 1 - wl % 2\n"
           << "small = round((12 * sigma * sigma - 3 * wl * wl - 12 * wl - 9) / (-4 * wl - 4))\n"
           << "widths = [wl] * small + [wl + 2] * (3 - small)\n"
           << "def boxes(a):\n"
           << "    for w in widths: a = cv2.blur(a, (w, w))\n"
           << "    return a\n"
           << "run = boxes if box else gauss\n"
           << "out = run(img)\n"
           << "n, t0 = 0, time.perf_counter()\n"
           << "while n < 3 or time.perf_counter() - t0 < 1.0:\n"
           << "    run(img); n += 1\n"
           << "seconds = (time.perf_counter() - t0) / n\n"
           << "d = (out.astype(np.float64) - gauss(img))[m:-m, m:-m, :3]\n"
           << "print(seconds, math.sqrt((d * d).mean()))\n";
    }
    std::string cmd = std::string(KX_PYTHON) + " " + script.string() + " " + raw.string() + " " + std::to_string(sigma) + " " +
                      std::to_string(threads) + " " + std::to_string(exact_taps(sigma)) + " " + std::to_string(box);
    OpenCvFigures figures;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf %lf", &figures.seconds, &figures.rms_vs_exact) != 2) figures.seconds = -1;
        pclose(p);
    }
    fs::remove_all(dir);
    if (figures.seconds <= 0) error = "OpenCV (python3-opencv) did not run";
    return figures;
}

// args: sigma index, threads (0: OpenCV's own pool), 1 for the box blurs
void BM_OpenCvGaussianBlur(benchmark::State& state) {
    double sigma = kSigmas[state.range(0)];
    int threads = static_cast<int>(state.range(1));
    const bool box = state.range(2) != 0;
    std::string error;
    const OpenCvFigures figures = opencv_blur(sigma, threads, box, error);
    if (figures.seconds <= 0) {
        state.SkipWithError(error.c_str());
        return;
    }
    for (auto _ : state) state.SetIterationTime(figures.seconds);
    if (box) state.counters["rms_vs_exact"] = figures.rms_vs_exact;
    state.SetLabel("sigma " + std::to_string(static_cast<int>(sigma)) +
                   (box ? " (peer: three cv2.blur boxes, an approximation, "
                        : " (peer: cv2.GaussianBlur, exact, " + std::to_string(exact_taps(sigma)) + " taps, ") +
                   (threads == 1 ? "one thread)" : "its own threads)"));
}

BENCHMARK_CAPTURE(BM_FastBlur, serial, false)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_FastBlur, threaded, true)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_CAPTURE(BM_ExactBlur, serial, false)->DenseRange(0, 1)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_ExactBlur, threaded, true)->DenseRange(0, 1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OpenCvGaussianBlur)
    ->ArgsProduct({{0, 1, 2}, {1, 0}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
