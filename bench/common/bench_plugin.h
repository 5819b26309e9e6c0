// A plug-in of this build run frame after frame through the stand-in host,
// as the benchmarks of whole effect frames drive it.
#pragma once

#include "sparkhost.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kxbench {

// Every processor of the machine, as the rows "on all" ask for.
inline int all_threads() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

// One 8-bit host frame of random bytes, each below `ceiling` (at most 256).
inline std::vector<uint8_t> noise_frame(int w, int h, unsigned seed, unsigned ceiling = 256) {
  std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3);
  std::mt19937 rng(seed);
  for (auto& b : f) b = static_cast<uint8_t>(rng() % ceiling);
  return f;
}

// Kx-<name> loaded at w x h on `threads` host workers, one single-frame
// clip a frame given; null, with the state skipped, when it does not load.
inline std::unique_ptr<sparkhost::Host> plugin_host(benchmark::State& state, const char* name, int w, int h,
                                                    int threads, std::vector<std::vector<uint8_t>> clips) {
  auto host = std::make_unique<sparkhost::Host>();
  host->set_frame_size(w, h);
  host->set_processors(threads);
  for (size_t i = 0; i < clips.size(); ++i)
    host->set_clip(static_cast<int>(i), sparkhost::memory_clip({std::move(clips[i])}));
  std::string error;
  std::fflush(stdout);  // the banner goes between the benchmark's lines
  if (!host->load(std::string(KX_BUILD_DIR) + "/plugins/Kx-" + name + ".spark_x86_64", error)) {
    state.SkipWithError(error.c_str());
    return nullptr;
  }
  return host;
}

// Sets control `number` (as the panel would, no callback); false, with the
// state skipped, when it cannot be set.
inline bool set_control(benchmark::State& state, sparkhost::Host& host, int number, const std::string& value) {
  std::string error;
  const sparkhost::Control* c = host.resolve(std::to_string(number), error);
  if (!c || !host.set_value(*c, value, error)) {
    state.SkipWithError(error.c_str());
    return false;
  }
  return true;
}

// Frame 1 once, untimed: an effect's first frame builds what the later
// ones keep (its buffers, its plans, its simulation), and the process's
// first frame pays for its pages and workers; then one frame an
// iteration. The processor count goes into the row's counters.
inline void run_frames(benchmark::State& state, sparkhost::Host& host) {
  std::string error;
  if (!host.process(1, error)) {
    state.SkipWithError(error.c_str());
    return;
  }
  for (auto _ : state)
    if (!host.process(1, error)) {
      state.SkipWithError(error.c_str());
      break;
    }
  state.counters["threads"] = host.processors();
}

}  // namespace kxbench
