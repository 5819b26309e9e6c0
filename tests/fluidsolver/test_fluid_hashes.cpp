// Every field of the bordered step, bit for bit, as a hash: four steps of a
// stirred scene at five grid sizes, on the calling thread and over the base
// library's worker threads, under each trace form the effects can set. The
// hashes are those of the plain one-cell-at-a-time trace; a faster trace or
// relaxation must keep them, and the thread count must not move them.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fluid_test_util.h"
#include "kx_threads.h"

using fluidtest::ux;
using fluidtest::uy;

namespace {

struct TraceForm {
  const char* name;
  bool rk4, cubic;
  int steps;
  float weighting;
  bool wrap;  // wrapped sides and no texture pair, so the velocity trace wraps
};

// The solver's defaults (as Drimmel runs), Fire's averaging along the path,
// and the other scheme and sampler with wrapping.
const TraceForm kForms[] = {
    {"rk4 linear, 5 steps, end point", true, false, 5, 1.0f, false},
    {"rk4 linear, 9 steps, averaged", true, false, 9, 0.0f, false},
    {"midpoint cubic, 3 steps, weighted 0.4, wrapped", false, true, 3, 0.4f, true},
};

struct Size {
  int w, h;
};
// Widths that leave every remainder of a row cut in fours and eights, and
// heights under and over the relaxation's band threshold.
const Size kSizes[] = {{3, 2}, {17, 9}, {40, 24}, {61, 37}, {130, 70}};

uint64_t fnv(uint64_t h, const void* p, size_t n) {
  const auto* b = static_cast<const unsigned char*>(p);
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 0x100000001b3ULL;
  return h;
}

int g_owner;

uint64_t stepped_hash(const TraceForm& form, Size size, bool threaded) {
  const int W = size.w, H = size.h;
  FluidFlowCore s(W, H, 2, 0, 0);
  s.DIRECT_SOR_set_mp_threshold(16);
  if (threaded) {
    kxmp_init_threads();
    s.set_mp_exec(&g_owner, kxmp_lib_mp_exec);
  }
  s.trace_rk4 = form.rk4;
  s.cubic_interpolation = form.cubic;
  s.trace_set_params(form.steps, form.weighting);
  if (form.wrap) {
    s.no_boundaries_mode(true);
    s.set_wrapping(true, true);
  }
  // A swirl whose speed carries traces past the edges, plus a ripple so
  // that no two cells sample alike.
  for (int r = 0; r <= H + 1; ++r)
    for (int c = 0; c <= W + 1; ++c) {
      const float x = (c - 0.5f * W) / W, y = (r - 0.5f * H) / H;
      ux(s.velocity, c, r) = -1.3f * y + 0.05f * static_cast<float>((c * 7 + r * 3) % 11);
      uy(s.velocity, c, r) = 1.1f * x - 0.04f * static_cast<float>((c * 5 + r * 13) % 7);
    }
  const int dye = s.create_scalar_field("dye");
  for (int r = 0; r <= H + 1; ++r)
    for (int c = 0; c <= W + 1; ++c)
      fluidtest::at(s.scalar_fields[dye], c, r) = static_cast<float>((c * 31 + r * 17) % 23) / 23.0f;
  s.set_scalar_field_diffusion_rate(dye, 0.02f);
  const int heat = s.create_scalar_field("heat");
  s.set_scalar_field_rectangle(heat, 0.2f, 0.1f, 0.6f, 0.4f, 2.0f);
  s.set_scalar_field_dissipation_rate(heat, 0.3f);
  if (!form.wrap) s.create_texture_flow();
  s.set_vorticity_confinement(0.2f);
  s.set_time_step(0.35f);

  uint64_t h = 0xcbf29ce484222325ULL;
  auto add = [&h](const float* v, long n) { h = fnv(h, v, sizeof(float) * static_cast<size_t>(n)); };
  const long cells = static_cast<long>(W + 2) * (H + 2);
  for (int step = 0; step < 4; ++step) {
    s.set_force(0.0f, 0.0f);
    s.add_force_vortex(0.8f, 0.3f + 0.1f * step, 0.6f, 0.25f, 1.0f);
    EXPECT_TRUE(s.advance_time_step(step == 0));
    const int half_sweeps = s.sor_stage.half_sweep;
    h = fnv(h, &half_sweeps, sizeof half_sweeps);
  }
  for (VectorField* v : {s.velocity, s.previous_velocity}) {
    add(v->x_values, cells);
    add(v->y_values, cells);
  }
  for (ScalarField* f : {s.scalar_fields[dye], s.scalar_fields[heat], s.divergence_work, s.pressure_work})
    add(f->values, cells);
  if (s.texture_u_field) {
    add(s.texture_u_field->values, cells);
    add(s.texture_v_field->values, cells);
  }
  return h;
}

std::string hex(uint64_t h) {
  char text[24];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(h));
  return text;
}

}  // namespace

TEST(FluidFieldHashes, EveryFieldKeepsItsBitsAtFiveSizesThreadedAndInline) {
  // Rows: the trace forms; columns: the sizes.
  const char* expected[][5] = {
      {"73d7c76fb5c96e18", "25bab5ccb437c98f", "9c40bc23b1d334ed", "e4f7b273083960bc", "f1476c6b1d54ff10"},
      {"d43d629a4d705cd4", "b155c599ed75c28f", "11441fea4d6009d5", "c03ab1937e3d860c", "44def6543ee4efac"},
      {"aedd0103891e6a65", "32c6d9dc6d3f8760", "b253ff882c54ff53", "8acd0772fc997b18", "e186569e2c244376"},
  };
  for (size_t f = 0; f < std::size(kForms); ++f)
    for (size_t i = 0; i < std::size(kSizes); ++i) {
      SCOPED_TRACE(std::string(kForms[f].name) + " at " + std::to_string(kSizes[i].w) + "x" +
                   std::to_string(kSizes[i].h));
      const std::string inline_hash = hex(stepped_hash(kForms[f], kSizes[i], false));
      const std::string threaded_hash = hex(stepped_hash(kForms[f], kSizes[i], true));
      EXPECT_EQ(inline_hash, expected[f][i]);
      EXPECT_EQ(threaded_hash, inline_hash) << "the worker threads moved a bit";
    }
}
