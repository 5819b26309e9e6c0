// The bordered fluid solver's time step as the effects drive it (a vortex
// and a wind in the force field, a dye slot with diffusion and the two
// texture-coordinate fields), on the calling thread and over every
// processor through the base library's executor, beside the peer a user
// would otherwise run: the published stable-fluids scheme for games on one
// thread, at its customary 20 Gauss-Seidel sweeps a projection and at the
// work of our pressure solve.
//
// First the grids the effects step, whatever the frame size: Fire's
// 128x128 and Drimmel's 128x128 or, with Finer Grid, 256x256; and each
// effect's whole 1920x1080 frame through the stand-in host (Drimmel on
// both grids, Fire on its grid with its fields at the frame's size). Then
// larger grids as scaling rows, which no plug-in steps: there the
// pressure solve may run to its cap of 10,000 half-sweeps without meeting
// its tolerance, and the rows count the steps that did. At 1920x1080 the
// step is also timed without its pressure solve: the advection, the
// low-pass and the rest. Then the Kolmogorov forcing field build. A
// summary with the ratios and the goals follows the table.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bench_plugin.h"
#include "fluidlib.h"
#include "kx_threads.h"
#include "noiselib.h"
#include "stable_fluids_peer.h"

namespace {

int g_owner;

using Size = std::pair<int, int>;
constexpr Size kEffectGrids[] = {{128, 128}, {256, 256}};

struct Figures {
  double ours_one = HUGE_VAL, ours_all = HUGE_VAL;          // seconds a step, fastest run
  double no_solve_one = HUGE_VAL, no_solve_all = HUGE_VAL;  // the same without the pressure solve
  int half_sweeps = 0;         // of a step's pressure solve, the mean of the last one-thread run
  long steps = 0, capped = 0;  // timed steps, and those whose solve stopped at the cap
  double peer_20 = HUGE_VAL, peer_equal = HUGE_VAL;
  int peer_equal_sweeps = 0;   // a projection's
};
std::map<Size, Figures> g_figures;
double g_kolmogorov = HUGE_VAL;
// The pressure solve alone: one solve at 1920x1080 over every processor,
// and a half-sweep of a grid small enough to stay in the cache, on one
// thread: what a half-sweep costs at best, per cell it relaxes.
struct Solve {
  double seconds = HUGE_VAL;
  int half_sweeps = 0;
} g_solve;
double g_in_cache_update = HUGE_VAL;  // seconds per relaxed cell

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void per_cell(benchmark::State& state, long cells) {
  state.counters["per_cell"] = benchmark::Counter(static_cast<double>(cells) * state.iterations(),
                                                  benchmark::Counter::kIsRate |
                                                      benchmark::Counter::kInvert);
}

// The benched scene: a dye slot with diffusion, the texture pair and a
// vortex in the velocity, on the calling thread (threads 1) or on all.
void benched_scene(FluidFlowCore& s, int threads) {
  if (threads != 1) {
    kxmp_init_threads();
    s.set_mp_exec(&g_owner, kxmp_lib_mp_exec);
  }
  const int dye = s.create_scalar_field("dye");
  s.set_scalar_field_rectangle(dye, 0.3f, 0.3f, 0.6f, 0.5f, 1.0f);
  s.set_scalar_field_diffusion_rate(dye, 0.01f);
  s.create_texture_flow();
  s.init_texture_field();
  s.add_velocity_vortex(0.2f, 0.5f, 0.5f, 0.3f, 1.0f);
  s.set_time_step(0.05f);
}

// The forces of each step, rebuilt as an effect does.
void benched_forces(FluidFlowCore& s) {
  s.set_force(0, 0);
  s.add_force_angular_wind(0.5f, 0.1f, 0.5f, 0.9f, 0.5f, 2.0f, true);
  s.add_force_vortex(0.3f, 0.3f, 0.7f, 0.1f, 1.0f);
}

// One step a iteration. The solver's first step makes its work buffers, a
// one-off an effect pays when it builds its simulation: it is taken
// untimed, so that each timed step is one of those the effect makes frame
// after frame.
void BM_FluidStep(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  FluidFlowCore s(w, h, 2, 0, 0);
  benched_scene(s, threads);
  benched_forces(s);
  s.advance_time_step(false);
  Figures& f = g_figures[{w, h}];
  double& best = threads == 1 ? f.ours_one : f.ours_all;
  long steps = 0, capped = 0, half_sweeps = 0;
  for (auto _ : state) {
    const double t0 = now();
    benched_forces(s);
    s.advance_time_step(false);
    best = std::min(best, now() - t0);
    benchmark::DoNotOptimize(s.velocity->x_values);
    ++steps;
    capped += s.sor_stage.converged ? 0 : 1;
    half_sweeps += s.sor_stage.half_sweep;
  }
  const int mean = static_cast<int>(std::lround(static_cast<double>(half_sweeps) / std::max(1L, steps)));
  if (threads == 1) f.half_sweeps = mean;
  f.steps += steps;
  f.capped += capped;
  state.counters["half_sweeps"] = mean;
  state.counters["steps"] = static_cast<double>(steps);
  state.counters["capped"] = static_cast<double>(capped);
  per_cell(state, static_cast<long>(w) * h);
}

// The bordered step as advance_time_step makes it, stage by stage, all but
// the pressure projection: the forces, confinement, walls, the velocity's
// advection and low-pass, then every carried field.
void step_without_projection(FluidFlowCore& s) {
  float *vx, *vy, *fx, *fy;
  s.velocity->get_component_pointers(&vx, &vy);
  s.force->get_component_pointers(&fx, &fy);
  const long cells = static_cast<long>(s.width + 2) * (s.height + 2);
  for (long i = 0; i < cells; ++i) {
    vx[i] += s.time_step * fx[i];
    vy[i] += s.time_step * fy[i];
  }
  s.DIRECT_vorticity_confinement(s.velocity, s.divergence_work, s.pressure_work);
  s.DIRECT_fix_velocities(s.velocity);
  FluidFlowCore::VelocityAdvectStage& st = s.velocity_advect_stage;
  st.textured = s.texture_u_field && s.texture_v_field;
  st.source = s.velocity;
  st.destination = s.previous_velocity;
  st.cubic = s.cubic_interpolation;
  st.wrap_x = s.wrap_x;
  st.wrap_y = s.wrap_y;
  st.rows = s.height;
  st.columns = s.width;
  s.mp_exec(FluidFlowCore::DIRECT_velocity_advect_band, s.height);
  s.DIRECT_fix_velocities(s.previous_velocity);
  s.DIRECT_Vector_Diffuse(s.previous_velocity, s.velocity);
  s.DIRECT_fix_velocities(s.velocity);
  s.share_scalar_traces(true);
  for (int i = 0; i < kFluidSlotCount; ++i) {
    ScalarField* f = s.scalar_fields[i];
    if (f && !f->is_source && !f->is_barrier)
      s.DIRECT_Scalar_Solver(f, s.source_fields[i], s.diffusion_rates[i], s.dissipation_rates[i]);
  }
  for (ScalarField* f : {s.texture_u_field, s.texture_v_field}) s.DIRECT_Scalar_Solver(f, nullptr, 0.0f, 0.0f);
  s.share_scalar_traces(false);
}

// The step without its pressure solve, always from the state one real step
// of the scene leaves (restored before each run, untimed), so that every
// run traces the same paths.
void BM_FluidStepWithoutSolve(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  FluidFlowCore s(w, h, 2, 0, 0);
  benched_scene(s, threads);
  benched_forces(s);
  s.advance_time_step(false);
  std::vector<std::pair<float*, std::vector<float>>> saved;
  const size_t cells = static_cast<size_t>(w + 2) * (h + 2);
  for (float* v : {s.velocity->x_values, s.velocity->y_values, s.scalar_fields[0]->values,
                   s.texture_u_field->values, s.texture_v_field->values})
    saved.emplace_back(v, std::vector<float>(v, v + cells));
  Figures& f = g_figures[{w, h}];
  double& best = threads == 1 ? f.no_solve_one : f.no_solve_all;
  for (auto _ : state) {
    for (auto& [field, copy] : saved) std::copy(copy.begin(), copy.end(), field);
    const double t0 = now();
    benched_forces(s);
    step_without_projection(s);
    const double t = now() - t0;
    state.SetIterationTime(t);
    best = std::min(best, t);
    benchmark::DoNotOptimize(s.velocity->x_values);
  }
  per_cell(state, static_cast<long>(w) * h);
}

// sweeps 0: the work of our pressure solve at this size. Our solve's
// red-black half-sweeps each relax half the cells, so H of them relax as
// many cells as H / 2 full sweeps; the peer's step projects twice (before
// and after its self-advection), so each of its projections gets a
// quarter of H, the mean of our one-thread steps here.
void BM_StableFluidsPeer(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  Figures& f = g_figures[{w, h}];
  const int sweeps = state.range(2) > 0 ? static_cast<int>(state.range(2)) : std::max(1, f.half_sweeps / 4);
  StableFluidsPeer p(w, h);
  double& best = state.range(2) > 0 ? f.peer_20 : f.peer_equal;
  for (auto _ : state) {
    const double t0 = now();
    for (int r = h / 10; r <= h / 2; ++r)
      for (int c = w / 10; c <= w / 5; ++c) p.add_velocity(c, r, 0.5f, 0.1f);
    p.add_density(w / 2, h / 2, 10.0f);
    p.step(0.05f, 0.001f, 0.01f, sweeps, 20);
    best = std::min(best, now() - t0);
    benchmark::DoNotOptimize(p.density().data());
  }
  if (state.range(2) == 0) {
    f.peer_equal_sweeps = sweeps;
    state.counters["half_sweeps"] = f.half_sweeps;
  }
  state.counters["sweeps"] = sweeps;
  per_cell(state, static_cast<long>(w) * h);
}

// A solver at w x h after one step of the benched scene, its divergence
// the right-hand side of the projection that step made.
FluidFlowCore* stepped_solver(int w, int h, bool threaded) {
  auto* s = new FluidFlowCore(w, h, 2, 0, 0);
  if (threaded) {
    kxmp_init_threads();
    s->set_mp_exec(&g_owner, kxmp_lib_mp_exec);
  }
  s->add_velocity_vortex(0.2f, 0.5f, 0.5f, 0.3f, 1.0f);
  s->set_time_step(0.05f);
  benched_forces(*s);
  s->advance_time_step(false);
  return s;
}

// That projection's solve again from zero pressure, as the step makes it.
double solve_once(FluidFlowCore& s) {
  s.pressure_work->set(0.0f);
  const double t0 = now();
  s.DIRECT_SOR(-1.0f, -1.0f, -1.0f, -1.0f, 4.0f, s.pressure_work->values,
               s.divergence_work->values, s.width, s.height);
  return now() - t0;
}

void BM_PressureSolve(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  FluidFlowCore* s = stepped_solver(w, h, true);
  for (auto _ : state) {
    g_solve.seconds = std::min(g_solve.seconds, solve_once(*s));
    g_solve.half_sweeps = s->sor_stage.half_sweep;
  }
  state.counters["half_sweeps"] = g_solve.half_sweeps;
  delete s;
}

// 256x24 on the calling thread (the default threshold keeps it there): the
// batch's rows, its scratch and the right-hand side fit in the core's own
// cache, so this is the arithmetic of a half-sweep and nothing else.
void BM_PressureHalfSweepInCache(benchmark::State& state) {
  const int w = 256, h = 24;
  FluidFlowCore* s = stepped_solver(w, h, false);
  for (auto _ : state) {
    const double t = solve_once(*s);
    const double updates = static_cast<double>(s->sor_stage.half_sweep) * w * h / 2.0;
    g_in_cache_update = std::min(g_in_cache_update, t / updates);
  }
  delete s;
}

// The Kolmogorov forcing field as Drimmel rebuilds it every 25 frames: a
// 64^3 field (half size 32) built again over the previous one on the
// calling thread.
void BM_KolmogorovBuild(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  KRVF field;
  int seed = 1;
  field.set_parameters(seed, n, 4.0, 1.0);
  for (auto _ : state) {
    const double t0 = now();
    field.set_parameters(++seed, n, 4.0, 1.0);
    g_kolmogorov = std::min(g_kolmogorov, now() - t0);
    benchmark::DoNotOptimize(field.ux_re);
  }
}

constexpr int kFrameWidth = 1920, kFrameHeight = 1080;

// A frame with a bright band along its bottom (the fire's fuel; the
// luminance Drimmel's default buoyancy lifts) over low noise.
std::vector<uint8_t> fuel_frame() {
  std::vector<uint8_t> f = kxbench::noise_frame(kFrameWidth, kFrameHeight, 5, 48);
  // Host row 0 is the picture's bottom row.
  for (int y = 0; y < kFrameHeight / 8; ++y)
    for (int x = kFrameWidth / 4; x < 3 * kFrameWidth / 4; ++x)
      for (int c = 0; c < 3; ++c) f[(static_cast<size_t>(y) * kFrameWidth + x) * 3 + c] = 240;
  return f;
}

// The effect's whole frame at its default controls, one simulation step a
// frame: Kx-Drimmel (args 0, grid 128 or 256 by its Finer Grid, threads)
// or Kx-Fire (args 1, 128, threads).
void BM_EffectFrame(benchmark::State& state) {
  const bool fire = state.range(0) == 1;
  const int grid = static_cast<int>(state.range(1));
  // Fire's clips: fuel, background, barrier; Drimmel's: the flowed clip,
  // background, alternative and barrier.
  std::vector<std::vector<uint8_t>> clips = {fuel_frame(), kxbench::noise_frame(kFrameWidth, kFrameHeight, 6),
                                             std::vector<uint8_t>(kFrameWidth * kFrameHeight * 3, 0)};
  if (!fire) clips.push_back(clips.back());
  auto host = kxbench::plugin_host(state, fire ? "Fire" : "Drimmel", kFrameWidth, kFrameHeight,
                                   static_cast<int>(state.range(2)), std::move(clips));
  if (!host) return;
  // Drimmel's Finer Grid (control 18); Fire's grid is always 128.
  if (!fire && !kxbench::set_control(state, *host, 18, grid == 256 ? "1" : "0")) return;
  // The first frame builds the simulation (Drimmel's shows the input
  // unstepped); every frame after it steps it once.
  kxbench::run_frames(state, *host);
  state.SetLabel(std::string(fire ? "Kx-Fire" : "Kx-Drimmel") + ", " + std::to_string(grid) + " grid");
}

void effect_grid_steps(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "threads"});
  for (const auto& [w, h] : kEffectGrids)
    for (int threads : {1, 0}) b->Args({w, h, threads});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

void effect_grid_peers(benchmark::internal::Benchmark* b) {
  b->ArgNames({"w", "h", "sweeps"});
  for (const auto& [w, h] : kEffectGrids)
    for (int sweeps : {20, 0}) b->Args({w, h, sweeps});
  b->Unit(benchmark::kMillisecond)->UseRealTime();
}

}  // namespace

// The effects' grids and frames first.
BENCHMARK(BM_FluidStep)->Apply(effect_grid_steps);
BENCHMARK(BM_StableFluidsPeer)->Apply(effect_grid_peers);
BENCHMARK(BM_EffectFrame)
    ->ArgNames({"fire", "grid", "threads"})
    ->Args({0, 128, 8})
    ->Args({0, 256, 8})
    ->Args({1, 128, 8})
    ->Args({0, 128, 1})
    ->Args({0, 256, 1})
    ->Args({1, 128, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Scaling rows.
BENCHMARK(BM_FluidStep)
    ->ArgNames({"w", "h", "threads"})
    ->Args({512, 512, 1})
    ->Args({512, 512, 0})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// At UHD each step runs to the cap: seconds a step even on every
// processor, so two steps, each its own run, show it.
BENCHMARK(BM_FluidStep)
    ->ArgNames({"w", "h", "threads"})
    ->Args({3840, 2160, 0})
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FluidStepWithoutSolve)
    ->ArgNames({"w", "h", "threads"})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseManualTime();
BENCHMARK(BM_StableFluidsPeer)
    ->ArgNames({"w", "h", "sweeps"})
    ->Args({512, 512, 20})
    ->Args({512, 512, 0})
    ->Args({1920, 1080, 20})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
// Thousands of sweeps over two million cells, some 45 s a run on one
// thread: two runs are enough to see it.
BENCHMARK(BM_StableFluidsPeer)
    ->ArgNames({"w", "h", "sweeps"})
    ->Args({1920, 1080, 0})
    ->Iterations(1)
    ->Repetitions(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_KolmogorovBuild)->ArgName("half_size")->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PressureSolve)
    ->ArgNames({"w", "h"})
    ->Args({1920, 1080})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_PressureHalfSweepInCache)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  auto ns = [](double seconds, int w, int h) { return seconds * 1e9 / (static_cast<double>(w) * h); };
  const int procs = kxmp_get_nprocs();
  std::printf("\nfluid step (fastest run; ns per cell; ratio = ours / peer)\n");
  for (const auto& [size, f] : g_figures) {
    const auto [w, h] = size;
    if (!std::isfinite(f.ours_all)) continue;
    const double ours = ns(f.ours_all, w, h);
    std::printf("  %dx%d: ours %.0f on %d threads", w, h, ours, procs);
    if (std::isfinite(f.ours_one))
      std::printf(", %.0f on 1 (pressure solve: %d half-sweeps a step)", ns(f.ours_one, w, h), f.half_sweeps);
    std::printf("; %ld of %ld steps stopped at the 10,000 half-sweep cap\n", f.capped, f.steps);
    if (std::isfinite(f.no_solve_all) && std::isfinite(f.no_solve_one))
      std::printf("    without the pressure solve: %.0f on %d threads, %.0f on 1\n",
                  ns(f.no_solve_all, w, h), procs, ns(f.no_solve_one, w, h));
    if (std::isfinite(f.peer_20)) {
      const double p20 = ns(f.peer_20, w, h);
      std::printf("    peer stable fluids, 1 thread, 20 sweeps a projection: %.0f (ratio %.2f)\n", p20, ours / p20);
    }
    if (std::isfinite(f.peer_equal))
      std::printf("    peer stable fluids, 1 thread, %d sweeps a projection, two projections (%d sweeps, the "
                  "cells our %d half-sweeps relax): %.0f (ratio %.2f; ours on 1 thread %.2f)\n",
                  f.peer_equal_sweeps, 2 * f.peer_equal_sweeps, f.half_sweeps, ns(f.peer_equal, w, h),
                  ours / ns(f.peer_equal, w, h), ns(f.ours_one, w, h) / ns(f.peer_equal, w, h));
    if (w == 1920)
      std::printf("    goal at most 100 ns per cell: %s\n", ours <= 100 ? "met" : "not met");
  }
  if (std::isfinite(g_solve.seconds) && std::isfinite(g_in_cache_update)) {
    // The projection's solve starts from zero pressure and runs red-black
    // half-sweeps until the residual is 2e-4 of the right-hand side's: its
    // count is set by the grid, and each half-sweep relaxes half the cells.
    const double cells = 1920.0 * 1080.0, hs = g_solve.half_sweeps;
    const double floor_s = hs * cells / 2.0 * g_in_cache_update / procs;
    std::printf("pressure solve 1920x1080 on %d threads: %.0f half-sweeps in %.0f ms, %.0f us each "
                "(%.0f ns per cell of the step)\n",
                procs, hs, g_solve.seconds * 1e3, g_solve.seconds / hs * 1e6, g_solve.seconds * 1e9 / cells);
    std::printf("  floor: a half-sweep in the cache costs %.2f ns per relaxed cell on one thread; "
                "%.0f of them shared perfectly by %d threads take %.0f ms = %.0f ns per cell of the step\n",
                g_in_cache_update * 1e9, hs, procs, floor_s * 1e3, floor_s * 1e9 / cells);
  }
  if (std::isfinite(g_kolmogorov))
    std::printf("Kolmogorov field build, 64^3: %.1f ms (goal under 100 ms: %s)\n", g_kolmogorov * 1e3,
                g_kolmogorov < 0.1 ? "met" : "not met");
  return 0;
}
