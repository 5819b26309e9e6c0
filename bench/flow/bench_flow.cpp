// Seconds per pair and average endpoint error of the service's estimator on
// synthetic pairs with known motion. The processor count is fixed once per
// process (--threads N); flow_bench.py runs it beside OpenCV's estimators on
// the same frames (written with --write-frames DIR).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "flow_scenes.h"
#include "kx_threads.h"
#include "oflow.h"

namespace {

struct Case {
  flowbench::Scene scene;
  int w, h;
  flowbench::Set set;
};
// Every scene at full HD, with large motions on the natural texture and
// small ones on the fine texture; the rotation and zoom, whose motion grows
// with the frame, also at 640x480, 2K and 4K.
constexpr Case kCases[] = {{flowbench::kTranslation, 1920, 1080, flowbench::kLargeNatural},
                           {flowbench::kRotationZoom, 1920, 1080, flowbench::kLargeNatural},
                           {flowbench::kTwoLayers, 1920, 1080, flowbench::kLargeNatural},
                           {flowbench::kRotationZoom, 640, 480, flowbench::kLargeNatural},
                           {flowbench::kRotationZoom, 2048, 1556, flowbench::kLargeNatural},
                           {flowbench::kRotationZoom, 4096, 3112, flowbench::kLargeNatural},
                           {flowbench::kTranslation, 1920, 1080, flowbench::kSmallFine},
                           {flowbench::kRotationZoom, 1920, 1080, flowbench::kSmallFine},
                           {flowbench::kTwoLayers, 1920, 1080, flowbench::kSmallFine}};

std::string scene_name(const Case& c) { return flowbench::scene_name(c.scene, c.set); }

std::string pair_name(const Case& c) {
  return scene_name(c) + "/" + std::to_string(c.w) + "x" + std::to_string(c.h);
}

const flowbench::Pair& pair_for(const Case& c) {
  static std::map<std::string, flowbench::Pair> cache;
  const std::string key = pair_name(c);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, flowbench::make_pair(c.scene, c.w, c.h, c.set)).first;
  return it->second;
}

bool write_bytes(const std::string& path, const void* data, size_t n, const std::string& header = "") {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(header.data(), 1, header.size(), f) == header.size() && fwrite(data, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

// Frames as binary PGM, the ground truth of the second grid as raw float32
// (u, v) pairs, its validity mask as raw bytes.
int write_frames(const std::string& dir) {
  for (const Case& c : kCases) {
    const flowbench::Pair& p = pair_for(c);
    const std::string base = dir + "/" + scene_name(c) + "_" + std::to_string(c.w) + "x" + std::to_string(c.h);
    const std::string pgm = "P5\n" + std::to_string(c.w) + " " + std::to_string(c.h) + "\n255\n";
    const size_t n = static_cast<size_t>(c.w) * c.h;
    if (!write_bytes(base + "_1.pgm", p.f1.data(), n, pgm) || !write_bytes(base + "_2.pgm", p.f2.data(), n, pgm) ||
        !write_bytes(base + "_gt2.f32", p.gt_second.data(), 8 * n) ||
        !write_bytes(base + "_valid2.u8", p.valid_second.data(), n)) {
      fprintf(stderr, "bench_flow: cannot write frames into %s\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}

struct RecordDeleter {
  void operator()(oflow_base_str* b) const { flow_delete_basestr(b); }
};

// One pair a iteration with the request block's defaults, forward only:
// parameters, pyramids and analysis, as the service's ANALYZE runs them.
void BM_Analyze(benchmark::State& state, Case c) {
  const flowbench::Pair& p = pair_for(c);
  std::unique_ptr<oflow_base_str, RecordDeleter> r(flow_create_basestr(c.w, c.h, 1, -1));
  if (!r) {
    state.SkipWithError("flow_create_basestr failed");
    return;
  }
  flow_clear_flowfields(r.get());
  ofc_params params;
  ofc_params_init(&params);
  params.flow_direction = 1;
  for (auto _ : state) {
    flow_set_params(r.get(), &params);
    flow_build_pyramid(r.get(), p.f1.data(), p.f2.data(), 1, false);
    benchmark::DoNotOptimize(flow_analyze(r.get()));
  }
  state.counters["AEE"] = flowbench::endpoint_error(r->fwd_u[0], r->fwd_v[0], p.gt_second, p.valid_second, c.w, c.h);
  state.counters["threads"] = flow_nprocs();
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  std::string frames_dir;
  int threads = 0;
  for (int i = 0; i < argc; ++i) {
    if (i + 1 < argc && strcmp(argv[i], "--threads") == 0) {
      threads = atoi(argv[++i]);
    } else if (i + 1 < argc && strcmp(argv[i], "--write-frames") == 0) {
      frames_dir = argv[++i];
    } else {
      rest.push_back(argv[i]);
    }
  }
  if (!frames_dir.empty()) return write_frames(frames_dir);
  if (threads > 0) kxmp_set_nprocs(threads);
  for (const Case& c : kCases) {
    const std::string name = "ours/" + pair_name(c);
    benchmark::RegisterBenchmark(name.c_str(), BM_Analyze, c)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
