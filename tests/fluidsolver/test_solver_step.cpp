// The bordered time step: driver and timings, advection, walls, barriers,
// confinement, the scalar step, the low-pass and the pressure projection,
// with numpy as the oracle of the relaxation and the low-pass.
#include <cmath>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "fluid_test_util.h"

using fluidtest::at;
using fluidtest::ux;
using fluidtest::uy;

namespace {

// Fills the border ring as well as the interior. The x part of a cell is drawn before its y part,
// so equal seeds and sizes give equal fields, which the comparison of banded and inline runs
// depends on.
void random_velocity(FluidFlowCore& s, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  for (int r = 0; r <= s.height + 1; ++r)
    for (int c = 0; c <= s.width + 1; ++c) ux(s.velocity, c, r) = d(gen), uy(s.velocity, c, r) = d(gen);
}

}  // namespace

TEST(FluidStep, QuietStateStaysQuietWithValidTimings) {
  FluidFlowCore s(16, 16, 2, 0, 0);
  double t, v, m;
  // Starting from 9 shows that the failing call really writes its outputs, clearing them to 0
  // instead of leaving them alone.
  int n = 9;
  EXPECT_FALSE(s.get_ats_timing_info(t, v, m, n));
  EXPECT_EQ(t + v + m, 0.0);
  EXPECT_EQ(n, 0);
  ASSERT_TRUE(s.advance_time_step(false));
  ASSERT_TRUE(s.get_ats_timing_info(t, v, m, n));
  EXPECT_EQ(n, 0);
  EXPECT_GE(t, v);
  // Indices 0 and 17 are the border ring of the 16 x 16 grid, so the walls must not stir up
  // anything either.
  for (int r = 0; r <= 17; ++r)
    for (int c = 0; c <= 17; ++c) ASSERT_EQ(ux(s.velocity, c, r) + uy(s.velocity, c, r), 0.0f);

  // Two slots and the texture pair count four scalar solves.
  s.create_scalar_field("a");
  s.create_scalar_field("b");
  s.create_texture_flow();
  ASSERT_TRUE(s.advance_time_step(true));
  ASSERT_TRUE(s.get_ats_timing_info(t, v, m, n));
  EXPECT_EQ(n, 4);

  // An unknown grid type runs nothing and still reports a step.
  FluidFlowCore odd(8, 8, 5, 0, 0);
  EXPECT_TRUE(odd.advance_time_step(false));
  EXPECT_TRUE(odd.get_ats_timing_info(t, v, m, n));
  EXPECT_EQ(n, 0);
}

TEST(FluidStep, UniformFlowWithOpenSidesStaysUniform) {
  // From 64 cells on the low-pass acts (its fractional radius passes 0.01)
  // and reaches into the border rows, whose tangential part must follow
  // the interior.
  for (auto [W, H] : {std::pair{24, 16}, std::pair{64, 64}, std::pair{256, 256}}) {
    SCOPED_TRACE(std::to_string(W) + "x" + std::to_string(H));
    FluidFlowCore s(W, H, 2, 0, 0);
    // With walls in force the border would take the negated normal component, -1 beside 1, and the
    // flow could not stay uniform.
    s.no_boundaries_mode(true);
    s.velocity->set(1, 0);
    const int d = s.create_scalar_field("dye");
    s.scalar_fields[d]->set(0.75f);
    s.set_scalar_field_diffusion_rate(d, 0.05f);
    // The second step starts from the border values the first one wrote, so a wrong border has a
    // chance to reach the interior.
    for (int step = 0; step < 2; ++step) ASSERT_TRUE(s.advance_time_step(false));
    for (int r = 1; r <= H; ++r)
      for (int c = 1; c <= W; ++c) {
        ASSERT_NEAR(ux(s.velocity, c, r), 1.0f, 1e-6) << c << "," << r;
        ASSERT_NEAR(uy(s.velocity, c, r), 0.0f, 1e-6) << c << "," << r;
        ASSERT_NEAR(at(s.scalar_fields[d], c, r), 0.75f, 1e-5) << "a constant advects to itself";
      }
  }
}

TEST(FluidStep, WallsMirrorTheNormalComponentAndCornersAverage) {
  FluidFlowCore s(12, 10, 2, 0, 0);
  random_velocity(s, 7);
  s.set_force(0.1f, -0.2f);
  ASSERT_TRUE(s.advance_time_step(false));
  const int W = 12, H = 10;
  for (int r = 1; r <= H; ++r) {
    // The mirrored value makes the mean across the wall zero: a cell of 0.4 faces a border of
    // -0.4. The comparison is exact and follows a whole step, so the border must match the final
    // interior values and not those of an earlier stage.
    EXPECT_EQ(ux(s.velocity, 0, r), -ux(s.velocity, 1, r));
    EXPECT_EQ(ux(s.velocity, W + 1, r), -ux(s.velocity, W, r));
    EXPECT_EQ(uy(s.velocity, 0, r), uy(s.velocity, 1, r)) << "the tangential part follows";
    EXPECT_EQ(uy(s.velocity, W + 1, r), uy(s.velocity, W, r));
  }
  for (int c = 1; c <= W; ++c) {
    EXPECT_EQ(uy(s.velocity, c, 0), -uy(s.velocity, c, 1));
    EXPECT_EQ(uy(s.velocity, c, H + 1), -uy(s.velocity, c, H));
    EXPECT_EQ(ux(s.velocity, c, 0), ux(s.velocity, c, 1));
    EXPECT_EQ(ux(s.velocity, c, H + 1), ux(s.velocity, c, H));
  }
  for (float* f : {s.velocity->x_values, s.velocity->y_values}) {
    // A corner is the mean of its two neighbours on the border ring, so the edges have to be
    // written before the corners. Two opposite corners are probed, (0, 0) and (W + 1, H + 1), for
    // both components.
    EXPECT_EQ(at(f, W, 0, 0), 0.5f * (at(f, W, 1, 0) + at(f, W, 0, 1)));
    EXPECT_EQ(at(f, W, W + 1, H + 1), 0.5f * (at(f, W, W + 1, H) + at(f, W, W, H + 1)));
  }
}

TEST(FluidStep, BanksOfBandsGiveTheSameStepAsOneThread) {
  // Every stage with bands that line up with nothing, the relaxation too
  // (threshold 16 < 40): same bits as the inline run, every line once.
  auto run = [](bool banded, fluidtest::BandLog* log) {
    auto s = std::make_unique<FluidFlowCore>(40, 24, 2, 0, 0);
    s->DIRECT_SOR_set_mp_threshold(16);
    random_velocity(*s, 11);
    const int d = s->create_scalar_field("dye");
    s->scalar_fields[d]->set_rectangle(5, 5, 20, 12, 1.0f);
    s->set_scalar_field_diffusion_rate(d, 0.3f);
    s->create_texture_flow();
    s->set_vorticity_confinement(0.5f);
    if (banded) s->set_mp_exec(log, fluidtest::uneven_exec);
    EXPECT_TRUE(s->advance_time_step(true));
    return s;
  };
  // Declared ahead of b, which is handed its address, so the log is still alive when b is
  // destroyed.
  fluidtest::BandLog log;
  auto a = run(false, nullptr);
  auto b = run(true, &log);
  // 42 x 26 is the 40 x 24 grid with its border. Exact equality means that no band may read a
  // value that another band changes in the same stage, nor add up floats in an order that depends
  // on the split.
  for (int i = 0; i < 42 * 26; ++i) {
    ASSERT_EQ(a->velocity->x_values[i], b->velocity->x_values[i]) << i;
    ASSERT_EQ(a->velocity->y_values[i], b->velocity->y_values[i]) << i;
    ASSERT_EQ(a->scalar_fields[0]->values[i], b->scalar_fields[0]->values[i]) << i;
    ASSERT_EQ(a->texture_u_field->values[i], b->texture_u_field->values[i]) << i;
  }
  // Without this check a run that ignored the executor and worked inline would pass the comparison
  // as well.
  ASSERT_FALSE(log.seen.empty());
}

TEST(FluidStep, BarrierEverywhereStopsTheFlow) {
  FluidFlowCore s(10, 10, 2, 0, 0);
  random_velocity(s, 3);
  const int b = s.create_scalar_field("barrier");
  s.scalar_fields[b]->set(1);
  ASSERT_TRUE(s.set_scalar_field_is_barrier_field(b));
  // Called on its own first, so the zeros come from the barrier handling and not from another
  // stage of the step.
  s.DIRECT_fix_velocities(s.velocity);
  for (int r = 1; r <= 10; ++r)
    for (int c = 1; c <= 10; ++c) ASSERT_EQ(ux(s.velocity, c, r) + uy(s.velocity, c, r), 0.0f);
  ASSERT_TRUE(s.advance_time_step(false));
  EXPECT_EQ(at(s.scalar_fields[b], 4, 4), 1.0f) << "a barrier slot is not advected";
}

TEST(FluidStep, BoundaryLayerTypesAtABarrierToTheLeft) {
  // Barrier cells in columns 1..2; the probed fluid cell is column 3, whose
  // barrier neighbours lie only to its left: n = (1, 0), tangent (0, -1).
  struct {
    // With the tangent t = (0, -1), the expected values for types 1 and 2 depend on the size of v
    // . t and not on its sign. For (0, 1) the product is -1: type 1 gives 1 * t = (0, -1) and type
    // 2 gives -1 * t = (0, 1). For (-1, 0) the product is 0, so both stop. Type 3 ignores the
    // tangent and scales the velocity by 0.5.
    int type;
    float u, v;
    float eu, ev;
    const char* why;
  } cases[] = {
      {1, 0, -1, 0, -1, "slippery keeps flow along the tangent"},
      {2, 0, -1, 0, 1, "rough reverses it"},
      {1, 0, 1, 0, -1, "slippery reverses flow against the tangent"},
      {2, 0, 1, 0, 1, "rough keeps it"},
      {3, 0, 1, 0, 0.5f, "sticky halves"},
      {3, 0, -1, 0, -0.5f, "sticky halves"},
      {1, -1, 0, 0, 0, "straight into the wall stops"},
      {2, -1, 0, 0, 0, "straight into the wall stops"},
      {3, -1, 0, -0.5f, 0, "sticky halves even into the wall"},
  };
  for (const auto& c : cases) {
    FluidFlowCore s(9, 9, 2, 0, 0);
    const int b = s.create_scalar_field("barrier");
    // The barrier runs through the border rows 0 and 10 and the border column 0, so the probed
    // cell at (3, 5) sees no barrier edge above or below it and the normal is purely horizontal.
    for (int r = 0; r <= 10; ++r) at(s.scalar_fields[b], 0, r) = at(s.scalar_fields[b], 1, r) =
        at(s.scalar_fields[b], 2, r) = 1.0f;
    ASSERT_TRUE(s.set_scalar_field_is_barrier_field(b));
    ASSERT_TRUE(s.set_boundary_layer_type(c.type));
    ux(s.velocity, 3, 5) = c.u;
    uy(s.velocity, 3, 5) = c.v;
    s.DIRECT_fix_velocities(s.velocity);
    EXPECT_FLOAT_EQ(ux(s.velocity, 3, 5), c.eu) << c.why;
    EXPECT_FLOAT_EQ(uy(s.velocity, 3, 5), c.ev) << c.why;
    EXPECT_EQ(ux(s.velocity, 2, 5), 0.0f) << "a barrier cell";
  }
}

TEST(FluidStep, TraceThroughStillFluidAndConstantSamples) {
  FluidFlowCore s(8, 8, 2, 0, 0);
  ScalarField c(8, 8, 2);
  c.set(2.5f);
  for (float q : {0.0f, 0.3f, 1.0f}) {
    float x, y;
    // Interpolation weights add up to one, so a constant field must give exactly 2.5 for each
    // value of the last argument, and still fluid must hand the start point back bit for bit.
    EXPECT_EQ(s.trace_position_thru_velocity(0.3f, 0.6f, x, y, s.velocity, 5, &c, q), 2.5f) << q;
    EXPECT_EQ(x, 0.3f);
    EXPECT_EQ(y, 0.6f);
  }
  // A uniform (1, 0) moves the point back by dt whatever the scheme.
  s.velocity->set(1, 0);
  // The trace runs against the flow: 0.5 - 1 * 0.25 = 0.25, in units where the domain is 1 wide.
  s.set_time_step(0.25f);
  float x, y;
  // No field is passed because the position alone is wanted here; the return value is ignored.
  s.trace_position_thru_velocity(0.5f, 0.5f, x, y, s.velocity, 4, nullptr, 1.0f);
  EXPECT_NEAR(x, 0.25f, 1e-6);
  // In a uniform flow every velocity sample along the path is the same, so the simpler scheme has
  // to end at the same point as the fourth-order one.
  s.trace_rk4 = false;
  s.trace_position_thru_velocity(0.5f, 0.5f, x, y, s.velocity, 4, nullptr, 1.0f);
  EXPECT_NEAR(x, 0.25f, 1e-6);
}

TEST(FluidStep, ConfinementActsFromItsThreshold) {
  // Returns the summed absolute change of the x velocity after one confinement pass. A fresh core
  // for each strength keeps the two measurements independent.
  auto curl_after = [](float e) {
    FluidFlowCore s(16, 16, 2, 0, 0);
    // The vortex is needed because a fluid at rest has no curl to strengthen, and then no strength
    // would change anything.
    s.add_velocity_vortex(1, 0.5f, 0.5f, 0.3f, 1);
    s.set_vorticity_confinement(e);
    std::vector<float> before(s.velocity->x_values, s.velocity->x_values + 18 * 18);
    // The divergence and pressure fields are lent as scratch space, so their contents cannot be
    // relied on after the call.
    s.DIRECT_vorticity_confinement(s.velocity, s.divergence_work, s.pressure_work);
    float change = 0;
    for (int i = 0; i < 18 * 18; ++i) change += std::fabs(s.velocity->x_values[i] - before[i]);
    return change;
  };
  // Below the threshold the stage must leave the velocity bit for bit as it was; the next line
  // shows that the limit 0.0001 itself already acts.
  EXPECT_EQ(curl_after(0.00009f), 0.0f);
  EXPECT_GT(curl_after(0.0001f), 0.0f);
}

TEST(FluidStep, ScalarDissipationSourcesAndMarkedSlots) {
  FluidFlowCore s(8, 8, 2, 0, 0);
  const int fade = s.create_scalar_field("fade");
  const int fed = s.create_scalar_field("fed");
  const int feed = s.create_scalar_field("feed");
  s.scalar_fields[fade]->set(0.8f);
  s.set_scalar_field_dissipation_rate(fade, 1.0f);
  s.scalar_fields[feed]->set(0.25f);
  // Marking feed as a source also takes it out of the scalar solve, which is why it still holds
  // 0.25 at the end.
  ASSERT_TRUE(s.set_scalar_field_source_field(fed, feed));
  s.set_time_step(1.0f);
  ASSERT_TRUE(s.advance_time_step(false));
  // Two steps tell a repeated effect from a single one: fade goes 0.8, 0.4, 0.2 and fed goes 0,
  // 0.25, 0.5.
  ASSERT_TRUE(s.advance_time_step(false));
  EXPECT_FLOAT_EQ(at(s.scalar_fields[fade], 3, 4), 0.2f) << "halved each step";
  EXPECT_FLOAT_EQ(at(s.scalar_fields[fed], 3, 4), 0.5f) << "dt x source added each step";
  EXPECT_FLOAT_EQ(at(s.scalar_fields[feed], 3, 4), 0.25f) << "a source is not solved";
}

TEST(FluidStep, IdentityTexturesSurviveStillFluid) {
  FluidFlowCore s(12, 9, 2, 0, 0);
  ASSERT_TRUE(s.create_texture_flow());
  // At zero velocity a trace ends where it began, so resampling must return the textures unchanged
  // under these trace settings too.
  s.trace_set_params(6, 0.3f);
  ASSERT_TRUE(s.advance_time_step(true));
  for (int r = 1; r <= 9; ++r)
    for (int c = 1; c <= 12; ++c) {
      // The identity texture runs from 0 in the first interior cell to 1 in the last, so the
      // divisor is the number of cells less one: 11 for 12 columns, 8 for 9 rows.
      ASSERT_NEAR(at(s.texture_u_field, c, r), (c - 1) / 11.0f, 1e-6);
      ASSERT_NEAR(at(s.texture_v_field, c, r), (r - 1) / 8.0f, 1e-6);
    }
}

// ---------------------------------------------------------------------------
// Projection and relaxation

TEST(FluidProject, SolenoidalFieldIsLeftAndGradientFieldIsRemoved) {
  const int W = 16, H = 16;
  FluidFlowCore s(W, H, 2, 0, 0);
  // Velocity from a stream function by the same central differences as
  // the divergence: exactly divergence-free, exactly representable.
  auto psi = [](int c, int r) { return static_cast<float>((c * c * r) % 37 - (r * r) % 11); };
  for (int r = 0; r <= H + 1; ++r)
    for (int c = 0; c <= W + 1; ++c) {
      // In the divergence of a cell each of its four diagonal psi values appears once with a plus
      // sign from the x part and once with a minus sign from the y part, or the reverse, so they
      // cancel.
      ux(s.velocity, c, r) = 0.5f * (psi(c, r + 1) - psi(c, r - 1));
      uy(s.velocity, c, r) = -0.5f * (psi(c + 1, r) - psi(c - 1, r));
    }
  std::vector<float> before(s.velocity->x_values, s.velocity->x_values + (W + 2) * (H + 2));
  s.DIRECT_Project(s.velocity, s.divergence_work, s.pressure_work);
  // A zero divergence gives a zero pressure, so subtracting its gradient must not alter a single
  // bit.
  for (int i = 0; i < (W + 2) * (H + 2); ++i) ASSERT_EQ(s.velocity->x_values[i], before[i]);

  // A smooth gradient field: most of it goes, and the divergence with it.
  auto divergence = [&] {
    double d = 0;
    // The outermost interior cells are left out, so that the differences read interior cells alone
    // and the border values written by the projection do not count.
    for (int r = 2; r < H; ++r)
      for (int c = 2; c < W; ++c)
        d += std::fabs(ux(s.velocity, c + 1, r) - ux(s.velocity, c - 1, r) + uy(s.velocity, c, r + 1) -
                       uy(s.velocity, c, r - 1));
    return d;
  };
  // The potential vanishes on the border, where the pressure is held at 0.
  const double pi = 3.14159265358979;
  // Each sine makes half a period from index 0 to W + 1 or H + 1, which puts its zeros on the
  // border ring.
  auto phi = [&](int c, int r) { return std::sin(pi * c / (W + 1)) * std::sin(pi * r / (H + 1)); };
  for (int r = 0; r <= H + 1; ++r)
    for (int c = 0; c <= W + 1; ++c) {
      ux(s.velocity, c, r) = static_cast<float>(0.5 * (phi(c + 1, r) - phi(c - 1, r)));
      uy(s.velocity, c, r) = static_cast<float>(0.5 * (phi(c, r + 1) - phi(c, r - 1)));
    }
  auto energy = [&] {
    double e = 0;
    for (int r = 1; r <= H; ++r)
      for (int c = 1; c <= W; ++c) e += std::fabs(ux(s.velocity, c, r)) + std::fabs(uy(s.velocity, c, r));
    return e;
  };
  // Both measures have to be taken before the projection, which overwrites the velocity in place.
  const double d0 = divergence(), e0 = energy();
  s.DIRECT_Project(s.velocity, s.divergence_work, s.pressure_work);
  const double e1 = energy();
  // The relaxation solves a five-point system between adjacent cells, while this divergence spans
  // two cells, so the remainder is small but not zero; hence limits of 5 and 10 percent rather
  // than a rounding tolerance.
  EXPECT_LT(divergence(), 0.05 * d0);
  EXPECT_LT(e1, 0.1 * e0);
}

TEST(FluidProject, RelaxationMatchesADirectSolve) {
  // Unequal sides expose a swap of width and height in the indexing.
  const int nx = 7, ny = 5;
  FluidFlowCore s(nx, ny, 2, 0, 0);
  // The pressure starts at 0 with its border ring included; that ring serves as the fixed P = 0
  // outside the grid.
  std::vector<float> u((nx + 2) * (ny + 2), 0.0f), b((nx + 2) * (ny + 2), 0.0f);
  std::mt19937 gen(5);
  std::uniform_real_distribution<float> d(-1, 1);
  for (int r = 1; r <= ny; ++r)
    for (int c = 1; c <= nx; ++c) at(b.data(), nx, c, r) = d(gen);
  // The four -1 values weigh the neighbours and the 4 weighs the cell itself, which is the matrix
  // the script builds below.
  ASSERT_TRUE(s.DIRECT_SOR(-1, -1, -1, -1, 4, u.data(), b.data(), nx, ny));

  // 4 P - neighbours = b with P = 0 outside, solved densely.
  const char* script = R"(
import sys, numpy as np
nx, ny = 7, 5
b = np.array(open(sys.argv[1]).read().split(), float).reshape(ny + 2, nx + 2)[1:-1, 1:-1]
n = nx * ny
A = np.zeros((n, n))
for r in range(ny):
    for c in range(nx):
        i = r * nx + c
        A[i, i] = 4
        for dc, dr in ((1, 0), (-1, 0), (0, 1), (0, -1)):
            if 0 <= c + dc < nx and 0 <= r + dr < ny:
                A[i, (r + dr) * nx + c + dc] = -1
print(' '.join(repr(v) for v in np.linalg.solve(A, b.ravel())))
)";
  std::vector<double> p = fluidtest::numpy(script, fluidtest::to_text(b.data(), b.size()));
  ASSERT_EQ(p.size(), static_cast<size_t>(nx * ny)) << "numpy oracle did not run";
  // The script drops the border, so its rows are nx long against nx + 2 here: cell (1, 2) is p[7]
  // but u[19].
  for (int r = 1; r <= ny; ++r)
    for (int c = 1; c <= nx; ++c) EXPECT_NEAR(at(u.data(), nx, c, r), p[(r - 1) * nx + c - 1], 2e-3);
  EXPECT_EQ(at(u.data(), nx, 0, 3), 0.0f) << "the border stays 0";

  // A zero right-hand side is done at once, leaving the start untouched.
  std::vector<float> z((nx + 2) * (ny + 2), 0.0f), zb = z;
  EXPECT_TRUE(s.DIRECT_SOR(-1, -1, -1, -1, 4, z.data(), zb.data(), nx, ny));
  // This pins the half-sweep at which a solve with nothing to do stops; changing when the solver
  // tests for convergence would move the number.
  EXPECT_EQ(s.sor_stage.half_sweep, 3);
  for (float v : z) ASSERT_EQ(v, 0.0f);
}

namespace {

// A right-hand side like the projection's: the divergence of a random
// velocity, scaled as the projection scales it.
std::vector<float> divergence_rhs(int nx, int ny, unsigned seed) {
  std::mt19937 gen(seed);
  std::uniform_real_distribution<float> d(-1, 1);
  // u and v are random out to the border ring, because the differences of the first and last
  // interior cells read it; b stays 0 there. v and b take their size from u, so u has to be
  // declared first.
  std::vector<float> u((nx + 2) * (ny + 2)), v(u.size()), b(u.size(), 0.0f);
  for (size_t i = 0; i < u.size(); ++i) u[i] = d(gen), v[i] = d(gen);
  // The cell size is taken as the geometric mean over both directions: 64 x 48 gives 1 /
  // sqrt(3072), about 0.018.
  const float hc = 1.0f / std::sqrt(static_cast<float>(nx) * static_cast<float>(ny));
  for (int r = 1; r <= ny; ++r)
    for (int c = 1; c <= nx; ++c)
      at(b.data(), nx, c, r) = -0.5f * hc *
                               (at(u.data(), nx, c + 1, r) - at(u.data(), nx, c - 1, r) +
                                at(v.data(), nx, c, r + 1) - at(v.data(), nx, c, r - 1));
  return b;
}

// |4 P - neighbours - b| summed over the interior, in double; and |b|.
std::pair<double, double> residual_and_norm(const std::vector<float>& p, const std::vector<float>& b,
                                            int nx, int ny) {
  // Summing in double keeps the measurement's own rounding far below that of the float pressure it
  // judges.
  double res = 0, norm = 0;
  auto P = [&](int c, int r) { return static_cast<double>(p[r * (nx + 2) + c]); };
  for (int r = 1; r <= ny; ++r)
    for (int c = 1; c <= nx; ++c) {
      res += std::fabs(4 * P(c, r) - P(c + 1, r) - P(c - 1, r) - P(c, r + 1) - P(c, r - 1) -
                       b[r * (nx + 2) + c]);
      norm += std::fabs(static_cast<double>(b[r * (nx + 2) + c]));
    }
  // Both sums are returned because the solver's tolerance is relative: callers compare the
  // residual with a fraction of the norm.
  return {res, norm};
}

}  // namespace

TEST(FluidProject, RelaxationMeetsItsToleranceAndMatchesASparseSolve) {
  // The sizes at which the relaxation always converged: the pressure now
  // handed back agrees with scipy's direct solve of the same system, and
  // its residual, float rounding and all, stays near the tolerance (2e-4
  // of |b|).
  const char* script = R"(
import sys, numpy as np, scipy.sparse as sp, scipy.sparse.linalg as sl
vals = np.array(open(sys.argv[1]).read().split(), float)
nx, ny = int(vals[0]), int(vals[1])
b = vals[2:].reshape(ny + 2, nx + 2)[1:-1, 1:-1].ravel()
def lap(n):
    return sp.diags([-np.ones(n - 1), 2 * np.ones(n), -np.ones(n - 1)], [-1, 0, 1])
A = sp.kron(sp.identity(ny), lap(nx)) + sp.kron(lap(ny), sp.identity(nx))
print(' '.join(repr(v) for v in sl.spsolve(A.tocsc(), b)))
)";
  for (auto [nx, ny] : {std::pair{32, 32}, std::pair{64, 48}, std::pair{128, 128}}) {
    SCOPED_TRACE(std::to_string(nx) + "x" + std::to_string(ny));
    FluidFlowCore s(nx, ny, 2, 0, 0);
    std::vector<float> b = divergence_rhs(nx, ny, 21), p(b.size(), 0.0f);
    ASSERT_TRUE(s.DIRECT_SOR(-1, -1, -1, -1, 4, p.data(), b.data(), nx, ny));
    const auto [res, norm] = residual_and_norm(p, b, nx, ny);
    // 1e-3 is five times the solver's tolerance of 2e-4, which leaves room for rounding the
    // pressure to float.
    EXPECT_LT(res, 1e-3 * norm);

    // The grid size goes first because the script reads nx and ny from the first two numbers and
    // reshapes the rest, border included.
    std::string input = std::to_string(nx) + " " + std::to_string(ny) + "\n" +
                        fluidtest::to_text(b.data(), static_cast<long>(b.size()));
    std::vector<double> exact = fluidtest::numpy(script, input);
    ASSERT_EQ(exact.size(), static_cast<size_t>(nx * ny)) << "scipy oracle did not run";
    double diff = 0, size = 0;
    for (int r = 1; r <= ny; ++r)
      for (int c = 1; c <= nx; ++c) {
        const double e = exact[(r - 1) * nx + c - 1];
        diff += std::fabs(at(p.data(), nx, c, r) - e);
        size += std::fabs(e);
      }
    // The summed error is weighed against the summed size of the exact pressure, so one limit
    // serves the three grids although their pressures differ in scale.
    EXPECT_LT(diff, 2e-3 * size) << "mean error against the direct solve";
  }
}

TEST(FluidProject, RelaxationConvergesWellBeforeItsLimitOnLargeGrids) {
  // In single precision the rounding of the pressure alone kept the
  // residual above the tolerance from 256 cells up, and every solve ran to
  // the 10,000th half-sweep. Relaxation takes about 4.5 half-sweeps a row.
  for (int n : {256, 1024}) {
    SCOPED_TRACE(n);
    FluidFlowCore s(n, n, 2, 0, 0);
    std::vector<float> b = divergence_rhs(n, n, 5), p(b.size(), 0.0f);
    ASSERT_TRUE(s.DIRECT_SOR(-1, -1, -1, -1, 4, p.data(), b.data(), n, n));
    // At about 4.5 half-sweeps a row, 256 rows need some 1152 against a limit of 1536, and 1024
    // rows some 4608 against 6144. Both limits lie below 10,000, so a solve that ran to its cap
    // would fail here.
    EXPECT_LT(s.sor_stage.half_sweep, 6 * n) << "the half-sweep that met the tolerance";
    const auto [res, norm] = residual_and_norm(p, b, n, n);
    // The float pressure carries its own rounding; it still lies within a
    // few times the tolerance.
    EXPECT_LT(res, 1e-3 * norm);
  }
}

// ---------------------------------------------------------------------------
// Low-pass

TEST(FluidLowpass, PointSpreadsLikeThreeClampedBoxPasses) {
  // x = 10 gives R = 2.5: half of three width-5 passes and half of three
  // width-7 passes, in each direction, ends repeating.
  const int nx = 13, ny = 11;
  // The low-pass works on whole lines with the border included, so nx and ny count it and the core
  // is built two cells smaller each way.
  FluidFlowCore s(nx - 2, ny - 2, 2, 0, 0);
  std::vector<float> src(nx * ny, 0.0f), tmp(nx * ny), dst(nx * ny);
  // One point sits two cells from the left end and the other in the last column, so both spread
  // past an end and test how the ends repeat.
  src[5 * nx + 2] = 1.0f;
  src[9 * nx + 12] = 3.0f;
  s.DIRECT_diffuse_lowpass(src.data(), tmp.data(), dst.data(), nx, ny, 10.0f);
  const char* script = R"(
import sys, numpy as np
nx, ny = 13, 11
a = np.array(open(sys.argv[1]).read().split(), float).reshape(ny, nx)
def box3(line, m):
    m = min(len(line) // 2, m)
    for _ in range(3):
        p = np.pad(line, m, mode='edge')
        line = np.convolve(p, np.ones(2 * m + 1) / (2 * m + 1), mode='valid')
    return line
def lp(line, R):
    R = min(R, len(line) // 2); k = int(np.floor(R)); f = R - k
    out = box3(line, k)
    return (1 - f) * out + f * box3(line, k + 1) if f > 0.01 else out
rows = np.array([lp(r, 2.5) for r in a])
cols = np.array([lp(c, 2.5) for c in rows.T]).T
print(' '.join(repr(v) for v in cols.ravel()))
)";
  std::vector<double> ref = fluidtest::numpy(script, fluidtest::to_text(src.data(), src.size()));
  ASSERT_EQ(ref.size(), dst.size()) << "numpy oracle did not run";
  double total = 0;
  for (size_t i = 0; i < dst.size(); ++i) {
    EXPECT_NEAR(dst[i], ref[i], 1e-6) << i;
    total += dst[i];
  }
  EXPECT_GT(dst[5 * nx + 3], 0.0f);
}

TEST(FluidLowpass, ConstantsSmallRadiiAndOverlongRadii) {
  const int nx = 6, ny = 5;
  FluidFlowCore s(nx - 2, ny - 2, 2, 0, 0);
  std::vector<float> c(nx * ny, 0.7f), tmp(nx * ny), out(nx * ny);
  // An amount of 40 means R = 10, longer than half of either line, so the radius is cut to 3 along
  // rows and 2 along columns.
  s.DIRECT_diffuse_lowpass(c.data(), tmp.data(), out.data(), nx, ny, 40.0f);
  for (float v : out) EXPECT_NEAR(v, 0.7f, 1e-6) << "constant, border included";

  std::vector<float> ramp(nx * ny);
  for (int i = 0; i < nx * ny; ++i) ramp[i] = static_cast<float>(i * i % 7);
  s.DIRECT_diffuse_lowpass(ramp.data(), tmp.data(), out.data(), nx, ny, 0.02f);
  // R is a quarter of the amount: 0.02 / 4 = 0.005. Its whole part is 0, a window of one cell, and
  // its fraction is not above 0.01, so no wider pass is blended in and the copy is exact.
  for (int i = 0; i < nx * ny; ++i) EXPECT_EQ(out[i], ramp[i]) << "R = 0.005 copies";

  // A radius beyond half a line works as half the line (3 here for rows).
  std::vector<float> line = {1, 0, 0, 0, 0, 0}, a(6), b(6);
  std::vector<float> l2 = line;
  FluidFlowCore::box_filter_passes(100, 1, 6, l2.data(), a.data());
  // The filter gets a writable input, so the line is restored before the second call to give both
  // calls the same start.
  l2 = line;
  FluidFlowCore::box_filter_passes(3, 1, 6, l2.data(), b.data());
  EXPECT_EQ(a, b);
  // One pass of radius 3 averages seven values. At index 0 these are three repeats of in[0], in[0]
  // itself and three zeros, hence 4/7.
  EXPECT_FLOAT_EQ(a[0], 4.0f / 7.0f) << "ends repeat: three copies of in[0] left of it";
}

TEST(FluidLowpass, VariableBlurBelowTheLowLimitUsesRadiusOne) {
  const int nx = 7, ny = 6;
  FluidFlowCore s(nx - 2, ny - 2, 2, 0, 0);
  ScalarField control(nx - 2, ny - 2, 2);
  // -5 lies below the low limit of 0, so it counts as that limit and selects the low radius 0.2
  // everywhere; a radius that small still works as a window of radius 1.
  control.set(-5);
  std::vector<float> src(nx * ny, 0.0f), dst(nx * ny);
  src[3 * nx + 3] = 1.0f;
  s.DIRECT_diffuse_variable_lowpass(&control, src.data(), dst.data(), nx, ny, 0.0f, 1.0f, 0.2f, 5.0f);
  // K = 1, sigma = 1/3: weights exp(-d^2 x 4.5) over a 3 x 3 window.
  const double w1 = std::exp(-4.5), w2 = std::exp(-9.0);
  // The window holds the centre, four side cells at d^2 = 1 and four diagonal ones at d^2 = 2: 1 +
  // 4 * 0.0111 + 4 * 0.00012, about 1.045, so the centre keeps about 0.957 of the point.
  const double norm = 1 + 4 * w1 + 4 * w2;
  EXPECT_NEAR(dst[3 * nx + 3], 1 / norm, 1e-6);
  EXPECT_NEAR(dst[3 * nx + 4], w1 / norm, 1e-6);
  EXPECT_NEAR(dst[4 * nx + 4], w2 / norm, 1e-6);
  // Two cells away lies outside the 3 x 3 window, so the value is exactly 0 and not merely small.
  EXPECT_EQ(dst[3 * nx + 5], 0.0f);

  // Equal limits: the low radius holds rather than a division by zero.
  s.DIRECT_diffuse_variable_lowpass(&control, src.data(), dst.data(), nx, ny, 0.5f, 0.5f, 0.2f, 5.0f);
  EXPECT_NEAR(dst[3 * nx + 3], 1 / norm, 1e-6);
}
