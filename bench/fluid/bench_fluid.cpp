// One time step of the bordered fluid solver as the effects drive it: a
// vortex and a wind in the force field, a dye slot with diffusion and the
// two texture-coordinate fields, at 512x512 and 1920x1080, on the calling
// thread and split over every processor by the base library's executor.
// No outside library solves the same scheme, so there is no peer figure.

#include <benchmark/benchmark.h>

#include "fluidlib.h"
#include "kx_threads.h"
#include "noiselib.h"

namespace {

int g_owner;

void BM_FluidStep(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  const int threads = static_cast<int>(state.range(2));
  FluidFlowCore s(w, h, 2, 0, 0);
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
  for (auto _ : state) {
    s.set_force(0, 0);
    s.add_force_angular_wind(0.5f, 0.1f, 0.5f, 0.9f, 0.5f, 2.0f, true);
    s.add_force_vortex(0.3f, 0.3f, 0.7f, 0.1f, 1.0f);
    s.advance_time_step(false);
    benchmark::DoNotOptimize(s.velocity->x_values);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(w) * h);
}

}  // namespace

BENCHMARK(BM_FluidStep)
    ->ArgNames({"w", "h", "threads"})
    ->Args({512, 512, 1})
    ->Args({512, 512, 0})
    ->Args({1920, 1080, 1})
    ->Args({1920, 1080, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The Kolmogorov forcing field as Drimmel rebuilds it every 25 frames: a
// 64^3 field (half size 32) built again over the previous one on the
// calling thread. Goal: under 0.1 s.
void BM_KolmogorovBuild(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  KRVF field;
  int seed = 1;
  field.set_parameters(seed, n, 4.0, 1.0);
  for (auto _ : state) {
    field.set_parameters(++seed, n, 4.0, 1.0);
    benchmark::DoNotOptimize(field.ux_re);
  }
  state.SetLabel("goal under 100 ms");
}

BENCHMARK(BM_KolmogorovBuild)->ArgName("half_size")->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime();
