// Seconds per pair and the error of the service's estimator on synthetic
// pairs with known motion, in three sets of rows named SETTING/SCENE/SIZE:
// - "defaults": the request block's defaults, forward only (one direction,
//   as each peer computes), on every headline scene at full HD and the
//   rotation and zoom at four sizes;
// - "Test", "Fast", "Good", "Best": the flow plug-ins' tuning presets,
//   written into the request block by the plug-ins' own code, both
//   directions as the plug-ins ask, on the six headline scenes at full HD;
// - the small shifts at full HD, at Test (what the plug-ins ship with) and
//   Best.
// The processor count is fixed once per process (--threads N);
// flow_bench.py runs it beside OpenCV's estimators on the same frames
// (written with --write-frames DIR).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "FlowSetup.h"
#include "flow_scenes.h"
#include "kx_threads.h"
#include "oflow.h"

namespace {

struct Case {
  const char* setting;  // "defaults" or a preset's name
  flowbench::Scene scene;
  int w, h;
};

// The Tuning Preset list's items, by the list's 1-based value.
constexpr const char* kPresetNames[kFlowPresetCount] = {nullptr, "Test", "Fast", "Good", "Best"};

constexpr flowbench::Scene kHeadline[] = {flowbench::kLargeTranslation, flowbench::kLargeRotationZoom,
                                          flowbench::kLargeTwoLayers,   flowbench::kFineTranslation,
                                          flowbench::kFineRotationZoom, flowbench::kFineTwoLayers};
constexpr double kShifts[] = {0.5, 1.0, 2.0, 5.0, 10.0};

// Rows that share a pair follow each other, so that one pair at a time is
// kept.
std::vector<Case> all_cases() {
  std::vector<Case> cases;
  for (const flowbench::Scene& s : kHeadline) {
    cases.push_back({"defaults", s, 1920, 1080});
    for (int v = 1; v < kFlowPresetCount; ++v) cases.push_back({kPresetNames[v], s, 1920, 1080});
  }
  // The rotation and zoom, whose motion grows with the frame, at the other
  // sizes.
  for (const auto& [w, h] : {std::pair{640, 480}, {2048, 1556}, {4096, 3112}})
    cases.push_back({"defaults", flowbench::kLargeRotationZoom, w, h});
  for (bool fine : {true, false})
    for (double shift : kShifts)
      for (const char* preset : {"Test", "Best"})
        cases.push_back({preset, {flowbench::kShift, fine, shift}, 1920, 1080});
  return cases;
}

std::string pair_name(const Case& c) {
  return flowbench::scene_name(c.scene) + "/" + std::to_string(c.w) + "x" + std::to_string(c.h);
}

// The last pair made: a full-HD pair with its truths is some 40 MB.
const flowbench::Pair& pair_for(const Case& c) {
  static std::string made;
  static flowbench::Pair pair;
  const std::string key = pair_name(c);
  if (key != made) {
    pair = flowbench::make_pair(c.scene, c.w, c.h);
    made = key;
  }
  return pair;
}

// 0 for the request block's defaults, else the preset's list value.
int preset_value(const char* setting) {
  for (int v = 1; v < kFlowPresetCount; ++v)
    if (std::strcmp(setting, kPresetNames[v]) == 0) return v;
  return 0;
}

// The request block as the service receives it: for a preset, the block
// the plug-ins send (the connection's defaults with the preset's words
// written by the plug-ins' own tuning code, both directions); otherwise
// the defaults forward only.
ofc_params request_block(int preset) {
  ofc_params p;
  ofc_params_init(&p);
  if (preset == 0) {
    p.flow_direction = 1;
    return p;
  }
  static FlowLoopHook hook;  // some 80 kB: not on the stack
  hook = FlowLoopHook{};
  flow_setup_apply_preset(hook, preset);
  flow_setup_write_block(p, hook);
  return p;
}

bool write_bytes(const std::string& path, const void* data, size_t n, const std::string& header = "") {
  FILE* f = fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(header.data(), 1, header.size(), f) == header.size() && fwrite(data, 1, n, f) == n;
  return fclose(f) == 0 && ok;
}

// Each pair once: the frames as binary PGM, the ground truth of each grid
// as raw float32 (u, v) pairs, its validity mask as raw bytes (_gt2 and
// _valid2 for the second frame's grid, _gt1 and _valid1 for the first's).
int write_frames(const std::string& dir) {
  std::set<std::string> written;
  for (const Case& c : all_cases()) {
    if (!written.insert(pair_name(c)).second) continue;
    const flowbench::Pair& p = pair_for(c);
    const std::string base =
        dir + "/" + flowbench::scene_name(c.scene) + "_" + std::to_string(c.w) + "x" + std::to_string(c.h);
    const std::string pgm = "P5\n" + std::to_string(c.w) + " " + std::to_string(c.h) + "\n255\n";
    const size_t n = static_cast<size_t>(c.w) * c.h;
    if (!write_bytes(base + "_1.pgm", p.f1.data(), n, pgm) || !write_bytes(base + "_2.pgm", p.f2.data(), n, pgm) ||
        !write_bytes(base + "_gt2.f32", p.second.uv.data(), 8 * n) ||
        !write_bytes(base + "_valid2.u8", p.second.valid.data(), n) ||
        !write_bytes(base + "_gt1.f32", p.first.uv.data(), 8 * n) ||
        !write_bytes(base + "_valid1.u8", p.first.valid.data(), n)) {
      fprintf(stderr, "bench_flow: cannot write frames into %s\n", dir.c_str());
      return 1;
    }
  }
  return 0;
}

struct RecordDeleter {
  void operator()(oflow_base_str* b) const { flow_delete_basestr(b); }
};

void analyze(oflow_base_str* r, const flowbench::Pair& p, const ofc_params& params) {
  flow_set_params(r, &params);
  flow_build_pyramid(r, p.f1.data(), p.f2.data(), 1, false);
  benchmark::DoNotOptimize(flow_analyze(r));
}

// One record a frame size, kept for the whole process as a service
// connection keeps its record from pair to pair. A new record's first
// analysis costs several times the later ones (its pages are touched for
// the first time, the processors' bands start): it is run once, untimed,
// at full resolution both ways, so that every timed run is one the
// service makes for its second pair on.
oflow_base_str* record_for(const flowbench::Pair& p) {
  static std::map<std::pair<int, int>, std::unique_ptr<oflow_base_str, RecordDeleter>> records;
  auto& r = records[{p.w, p.h}];
  if (!r) {
    r.reset(flow_create_basestr(p.w, p.h, 1, -1));
    if (!r) return nullptr;
    flow_clear_flowfields(r.get());
    ofc_params warm;
    ofc_params_init(&warm);
    warm.finest_level = 0;
    warm.gnc_stages = 1;
    warm.sor_iterations = 2;
    analyze(r.get(), p, warm);
  }
  return r.get();
}

// One pair a iteration: parameters, pyramids and analysis, as the
// service's ANALYZE runs them.
void BM_Analyze(benchmark::State& state, Case c) {
  const flowbench::Pair& p = pair_for(c);
  oflow_base_str* r = record_for(p);
  if (!r) {
    state.SkipWithError("flow_create_basestr failed");
    return;
  }
  const ofc_params params = request_block(preset_value(c.setting));
  for (auto _ : state) analyze(r, p, params);
  const flowbench::Error fwd = flowbench::flow_error(r->fwd_u[0], r->fwd_v[0], p.second, c.w, c.h);
  state.counters["AEE"] = fwd.endpoint;
  state.counters["along"] = fwd.along;
  if (params.flow_direction == 0) {
    const flowbench::Error bwd = flowbench::flow_error(r->bwd_u[0], r->bwd_v[0], p.first, c.w, c.h);
    state.counters["AEE_bwd"] = bwd.endpoint;
    state.counters["along_bwd"] = bwd.along;
  }
  state.counters["directions"] = params.flow_direction == 0 ? 2 : 1;
  state.counters["finest_level"] = params.finest_level;
  state.counters["iterations"] = params.sor_iterations;
  state.counters["stages"] = params.gnc_stages;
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
  for (const Case& c : all_cases()) {
    const std::string name = std::string(c.setting) + "/" + pair_name(c);
    benchmark::RegisterBenchmark(name.c_str(), BM_Analyze, c)->Unit(benchmark::kMillisecond)->UseRealTime();
  }
  int n = static_cast<int>(rest.size());
  benchmark::Initialize(&n, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
