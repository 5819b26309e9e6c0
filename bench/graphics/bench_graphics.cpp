// 100k thin anti-aliased lines into 1920 x 1080: the deferred renderer (3 x 3
// jittered passes, as the motion-trail effect draws them) and the image
// device's direct Wu lines, beside OpenCV's cv2.line with LINE_AA.
#include <benchmark/benchmark.h>

#include <string>

#include "bench_peer.h"
#include "graphicslib_raster_graphics.h"

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kLines = 100000;

// The same pseudo-random lines in both programs: a 32-bit LCG, short lines
// as trails are.
struct Lines {
  // Unsigned arithmetic wraps at 32 bits, which gives the generator its modulus.
  unsigned s = 12345;
  double next(double range) {
    s = s * 1664525u + 1013904223u;
    // The shift keeps the top 24 bits, and dividing by 2^24 gives a value from 0 up to but not
    // including range.
    return (s >> 8) * (range / 16777216.0);
  }
};

void BM_RasterGraphicsLines(benchmark::State& state) {
  RasterGraphics rg(true);
  rg.create_canvas(kWidth, kHeight, 0, IMAGE_TYPE_U8);
  rg.set_axis_subsamples(3);
  rg.line_width(0);
  for (auto _ : state) {
    rg.begin_DC_2D_map(true);
    rg.begin_filled_graphics_frame();
    // A fresh generator in each iteration restarts the seed, so every iteration draws the same
    // lines.
    Lines g;
    for (int i = 0; i < kLines; i++) {
      // Starts lie at least 20 pixels inside the canvas and offsets reach at most 15, so both ends
      // stay inside: x runs from 5 to below 1915. The order of the draws must match the script's.
      double x = g.next(kWidth - 40) + 20, y = g.next(kHeight - 40) + 20;
      double dx = g.next(30) - 15, dy = g.next(30) - 15;
      rg.begin_line();
      rg.vertex_colour(1, 0.5, 0.25, 1);
      rg.add_vertex(x, y, 0);
      rg.add_vertex(x + dx, y + dy, 0);
      rg.end_line(false);
    }
    rg.end_DC_2D_map();
    rg.end_filled_graphics_frame();
  }
}

void BM_ImageDevWuLines(benchmark::State& state) {
  ImageDev dev;
  dev.imagedev_ready(kWidth, kHeight, 0, IMAGE_TYPE_U8, true);
  for (auto _ : state) {
    Lines g;
    for (int i = 0; i < kLines; i++) {
      double x = g.next(kWidth - 40) + 20, y = g.next(kHeight - 40) + 20;
      double dx = g.next(30) - 15, dy = g.next(30) - 15;
      dev.imagedev_draw_line(x, y, x + dx, y + dy);
    }
  }
}

// The size, line count, seed and draw order repeat the C++ side and must change with it. Python
// integers don't wrap, hence the 32-bit mask. The points are built before the clock starts, so
// only the drawing loop is timed.
const char* kPeerScript = R"(
import sys, time
import numpy as np, cv2
W, H, N = 1920, 1080, 100000
s = 12345
def nxt(r):
    global s
    s = (s * 1664525 + 1013904223) & 0xffffffff
    return (s >> 8) * (r / 16777216.0)
lines = []
for i in range(N):
    x = nxt(W - 40) + 20; y = nxt(H - 40) + 20
    dx = nxt(30) - 15; dy = nxt(30) - 15
    # cv2 takes fixed-point coordinates with 4 fractional bits.
    lines.append(((int(x * 16), int(y * 16)), (int((x + dx) * 16), int((y + dy) * 16))))
img = np.zeros((H, W, 3), np.uint8)
t = time.perf_counter()
for a, b in lines:
    cv2.line(img, a, b, (64, 128, 255), 1, cv2.LINE_AA, 4)
print(time.perf_counter() - t)
)";

void BM_Peer_OpenCvLineAA(benchmark::State& state) {
  for (auto _ : state) {
    double secs = kxbench::run_peer(kPeerScript, {});
    // A negative time marks a failed run, which is reported as an error rather than a result.
    if (secs < 0) {
      state.SkipWithError("peer not available");
      return;
    }
    state.SetIterationTime(secs);
  }
}

}  // namespace

BENCHMARK(BM_RasterGraphicsLines)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ImageDevWuLines)->Unit(benchmark::kMillisecond)->Iterations(3);
// Manual time makes the row report the seconds passed to SetIterationTime, leaving out interpreter
// start-up and imports.
BENCHMARK(BM_Peer_OpenCvLineAA)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK_MAIN();
