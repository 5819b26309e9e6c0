// Seconds per pair and average endpoint error of the service's estimator on
// synthetic pairs with known motion. The processor count is fixed once per
// process, so each thread count is its own run (--threads N); flow_bench.py
// runs it at one thread and at all of them, beside OpenCV's estimators on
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

struct Size {
  int w, h;
};
constexpr Size kSizes[] = {{640, 480}, {1920, 1080}};
constexpr flowbench::Scene kScenes[] = {flowbench::kTranslation, flowbench::kRotationZoom,
                                        flowbench::kRegionsApart};

std::string pair_name(flowbench::Scene s, Size z) {
  return std::string(flowbench::scene_name(s)) + "/" + std::to_string(z.w) + "x" + std::to_string(z.h);
}

const flowbench::Pair& pair_for(flowbench::Scene s, Size z) {
  static std::map<std::string, flowbench::Pair> cache;
  const std::string key = pair_name(s, z);
  auto it = cache.find(key);
  if (it == cache.end()) it = cache.emplace(key, flowbench::make_pair(s, z.w, z.h)).first;
  return it->second;
}

bool write_bytes(const std::string& path, const void* data, size_t n, const std::string& header = "") {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(header.data(), 1, header.size(), f) == header.size() && fwrite(data, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

// Frames as binary PGM, ground truths as raw float32 (u, v) pairs, the
// validity mask of the second grid as raw bytes.
int write_frames(const std::string& dir) {
  for (Size z : kSizes)
    for (flowbench::Scene s : kScenes) {
      const flowbench::Pair& p = pair_for(s, z);
      std::string base = dir + "/" + flowbench::scene_name(s) + "_" + std::to_string(z.w) + "x" +
                         std::to_string(z.h);
      const std::string pgm = "P5\n" + std::to_string(z.w) + " " + std::to_string(z.h) + "\n255\n";
      const size_t n = static_cast<size_t>(z.w) * z.h;
      if (!write_bytes(base + "_1.pgm", p.f1.data(), n, pgm) ||
          !write_bytes(base + "_2.pgm", p.f2.data(), n, pgm) ||
          !write_bytes(base + "_gt1.f32", p.gt_first.data(), 8 * n) ||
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

// Request settings: the block's defaults, and a fine setting that relaxes
// the full-size level too, with five graduated stages and bicubic warps.
enum Setting { kDefaults, kFine };

void apply(Setting setting, ofc_params* p) {
  p->flow_direction = 1;
  if (setting == kFine) {
    p->finest_level = 0;
    p->gnc_stages = 5;
    p->sor_iterations = 10;
    p->level_interpolator = FLOW_INTERP_BICUBIC;
  }
}

// One pair a iteration: parameters, pyramids, forward analysis, as the
// service's ANALYZE runs it for a plug-in that asks for forward flow.
void BM_Analyze(benchmark::State& state, Setting setting, flowbench::Scene scene, Size z) {
  const flowbench::Pair& p = pair_for(scene, z);
  std::unique_ptr<oflow_base_str, RecordDeleter> r(flow_create_basestr(z.w, z.h, 1, -1));
  if (!r) {
    state.SkipWithError("flow_create_basestr failed");
    return;
  }
  flow_clear_flowfields(r.get());
  ofc_params params;
  ofc_params_init(&params);
  apply(setting, &params);
  for (auto _ : state) {
    flow_set_params(r.get(), &params);
    flow_build_pyramid(r.get(), p.f1.data(), p.f2.data(), 1, false);
    benchmark::DoNotOptimize(flow_analyze(r.get()));
  }
  state.counters["AEE"] =
      flowbench::endpoint_error(r->fwd_u[0], r->fwd_v[0], p.gt_second, &p.valid_second, z.w, z.h);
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
  for (Setting setting : {kDefaults, kFine})
    for (Size z : kSizes)
      for (flowbench::Scene s : kScenes) {
        const std::string name = (setting == kDefaults ? "ours/" : "ours-fine/") + pair_name(s, z);
        benchmark::RegisterBenchmark(name.c_str(), BM_Analyze, setting, s, z)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
