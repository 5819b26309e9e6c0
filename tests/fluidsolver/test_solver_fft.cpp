// The periodic (spectral) time step.
#include <cmath>
#include <random>
#include <vector>

#include "fluid_test_util.h"

namespace {

// With positions running from 0 to 1 across the grid, sin(kTwoPi * k * x) makes exactly k periods
// and so lands on the single wave number k.
constexpr double kTwoPi = 6.283185307179586;

// u(c, r) on an N x N periodic grid, cells at ((c + 0.5)/N, (r + 0.5)/N).
template <typename Fn>
void fill(VectorField* v, int N, Fn fn) {
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) {
      // Both are output slots passed by reference and start without a value, so fn has to assign
      // the two of them; callers that want no y part write v = 0 explicitly.
      float a, b;
      fn((c + 0.5) / N, (r + 0.5) / N, a, b);
      // A field of this periodic grid has no border ring, so a row is N values long; the bordered
      // grids of the step tests use width + 2 instead.
      v->x_values[r * N + c] = a;
      v->y_values[r * N + c] = b;
    }
}

}  // namespace

TEST(FluidFft, RefusesGridsItCannotTransform) {
  struct {
    int w, h;
    const char* why;
  } cases[] = {{64, 32, "not square"}, {96, 96, "not a power of two"}};
  for (const auto& c : cases) {
    FluidFlowCore s(c.w, c.h, 1, 0, 0);
    s.velocity->set(0.5f, 0.25f);
    // The force makes a step that ran even partly visible: it would move the velocity away from
    // the 0.5 checked below.
    s.set_force(1, 1);
    EXPECT_FALSE(s.advance_time_step(false)) << c.why;
    EXPECT_EQ(s.velocity->x_values[7], 0.5f) << c.why;
    double t, v, m;
    int n;
    // A refused step must not count as a step, so there are still no timings to report.
    EXPECT_FALSE(s.get_ats_timing_info(t, v, m, n));
  }
  FluidFlowCore bordered(16, 16, 2, 0, 0);
  // Each family of solvers accepts its own grid type: the FFT pair refuses the bordered grid, and
  // the direct solver below refuses the periodic one.
  EXPECT_FALSE(bordered.FFT_Velocity_Solver());
  EXPECT_FALSE(bordered.FFT_Scalar_Solver(bordered.divergence_work, nullptr, 0, 0));
  FluidFlowCore periodic(16, 16, 1, 0, 0);
  EXPECT_FALSE(periodic.DIRECT_Velocity_Solver());
  // The scalar solver must compare the field's size with its own 16 x 16 grid; an 8 x 8 field
  // holds too few values to be transformed as one.
  ScalarField wrong(8, 8, 1);
  EXPECT_FALSE(periodic.FFT_Scalar_Solver(&wrong, nullptr, 0, 0));
}

TEST(FluidFft, UniformFlowSurvives) {
  FluidFlowCore s(32, 32, 1, 0, 0);
  s.no_boundaries_mode(true);
  // A uniform flow is wave number 0 alone, which has no divergence and does not decay, so the step
  // returns it up to the rounding of the transforms.
  s.velocity->set(0.3f, -0.2f);
  ASSERT_TRUE(s.advance_time_step(false));
  for (int i = 0; i < 32 * 32; ++i) {
    ASSERT_NEAR(s.velocity->x_values[i], 0.3f, 1e-5);
    ASSERT_NEAR(s.velocity->y_values[i], -0.2f, 1e-5);
  }
}

TEST(FluidFft, ProjectedFieldIsFreeOfDivergenceOnEveryWave) {
  // A rough random field fills the Nyquist row and column too; numpy's
  // transform (same signed wave numbers, -N/2 at index N/2) measures what
  // is left of k . U(k) on every wave against the field's largest |k| |U|.
  const int N = 64;
  FluidFlowCore s(N, N, 1, 0, 0);
  s.no_boundaries_mode(true);
  s.set_time_step(0.02f);
  std::mt19937 gen(17);
  std::uniform_real_distribution<float> d(-1, 1);
  fill(s.velocity, N, [&](double, double, float& a, float& b) { a = d(gen), b = d(gen); });
  ASSERT_TRUE(s.advance_time_step(false));
  const char* script = R"(
import sys, numpy as np
n = 64
v = np.array(open(sys.argv[1]).read().split(), float).reshape(2, n, n)
U, V = np.fft.fft2(v[0]), np.fft.fft2(v[1])
fy, fx = np.meshgrid(np.fft.fftfreq(n) * n, np.fft.fftfreq(n) * n, indexing='ij')
div = np.abs(fx * U + fy * V)
scale = (np.hypot(fx, fy) * np.sqrt(np.abs(U) ** 2 + np.abs(V) ** 2)).max()
print(div.max() / scale, int((div > 1e-6 * scale).sum()))
)";
  std::vector<float> both(s.velocity->x_values, s.velocity->x_values + N * N);
  // The x part comes first, then the y part, because the script reshapes the numbers to (2, n, n)
  // and takes v[0] and v[1].
  both.insert(both.end(), s.velocity->y_values, s.velocity->y_values + N * N);
  std::vector<double> r = fluidtest::numpy(script, fluidtest::to_text(both.data(), both.size()));
  ASSERT_EQ(r.size(), 2u) << "numpy oracle did not run";
  // r[0] is the worst wave relative to the field's scale and r[1] counts the waves above 1e-6,
  // which tells one stray wave from a general failure.
  EXPECT_LT(r[0], 1e-6);
  EXPECT_EQ(r[1], 0) << "waves that keep their divergence";
}

TEST(FluidFft, ShearDecaysExactlyAndCompressionIsRemoved) {
  const int N = 32;
  const float nu = 0.002f, dt = 0.5f;
  const int fy = 3;
  FluidFlowCore s(N, N, 1, 0, 0);
  s.no_boundaries_mode(true);
  s.set_viscosity(nu);
  s.set_time_step(dt);
  fill(s.velocity, N, [&](double, double y, float& u, float& v) {
    // The flow runs along x and varies along y, so it carries itself nowhere and has no
    // divergence; viscosity is left as the one thing that changes it.
    u = static_cast<float>(std::sin(kTwoPi * fy * y));
    v = 0;
  });
  std::vector<float> before(s.velocity->x_values, s.velocity->x_values + N * N);
  ASSERT_TRUE(s.advance_time_step(false));
  // The rate uses the whole wave number without a factor of two pi: exp(-9 * 0.5 * 0.002) =
  // exp(-0.009), about 0.991.
  const double decay = std::exp(-fy * fy * dt * nu);
  for (int i = 0; i < N * N; ++i) {
    ASSERT_NEAR(s.velocity->x_values[i], before[i] * decay, 2e-5) << i;
    ASSERT_NEAR(s.velocity->y_values[i], 0.0f, 2e-5) << i;
  }

  // Pure compression along x: nothing of it survives the projection but
  // the mean that advection may leave behind.
  FluidFlowCore p(N, N, 1, 0, 0);
  p.no_boundaries_mode(true);
  p.set_time_step(0.01f);
  fill(p.velocity, N, [&](double x, double, float& u, float& v) {
    // Here the velocity points along its own wave vector, so the projection takes out the whole
    // wave; the short time step keeps what advection adds under 1e-3.
    u = static_cast<float>(std::sin(kTwoPi * 2 * x));
    v = 0;
  });
  ASSERT_TRUE(p.advance_time_step(false));
  for (int i = 0; i < N * N; ++i) ASSERT_NEAR(p.velocity->x_values[i], 0.0f, 1e-3) << i;
}

TEST(FluidFft, LeftWallFlipsColumnZeroOnly) {
  const int N = 8;
  FluidFlowCore s(N, N, 1, 0, 0);
  s.no_boundaries_mode(true);
  s.wall_left = true;
  // The values 1 to 64 are distinct and nonzero, so a flipped or moved cell shows wherever it is.
  for (int i = 0; i < N * N; ++i) s.velocity->x_values[i] = s.velocity->y_values[i] = 1.0f + i;
  s.FFT_fix_velocities(s.velocity);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) {
      const float e = 1.0f + r * N + c;
      EXPECT_EQ(s.velocity->x_values[r * N + c], c == 0 ? -e : e);
      EXPECT_EQ(s.velocity->y_values[r * N + c], e);
    }
  // The wall negates the column in place, so a second call undoes the first: the cell at row 3
  // goes 25, -25, 25.
  s.FFT_fix_velocities(s.velocity);
  EXPECT_EQ(s.velocity->x_values[3 * N], 1.0f + 3 * N);

  // A barrier above 0.01 zeroes its cell.
  const int b = s.create_scalar_field("barrier");
  s.scalar_fields[b]->values[2 * N + 5] = 0.02f;
  s.scalar_fields[b]->values[2 * N + 6] = 0.005f;
  ASSERT_TRUE(s.set_scalar_field_is_barrier_field(b));
  s.FFT_fix_velocities(s.velocity);
  EXPECT_EQ(s.velocity->x_values[2 * N + 5], 0.0f);
  EXPECT_NE(s.velocity->x_values[2 * N + 6], 0.0f);
}

TEST(FluidFft, ScalarStillOrDiffusingByItsWaveNumber) {
  const int N = 16;
  FluidFlowCore s(N, N, 1, 0, 0);
  s.no_boundaries_mode(true);
  const int still = s.create_scalar_field("still");
  const int blur = s.create_scalar_field("blur");
  const float D = 0.01f;
  s.set_scalar_field_diffusion_rate(blur, D);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) {
      // The pattern jumps between 0 and 4 from cell to cell, so a slight shift or smear of the
      // still field would exceed the tolerance.
      s.scalar_fields[still]->values[r * N + c] = static_cast<float>((c * 7 + r * 3) % 5);
      s.scalar_fields[blur]->values[r * N + c] =
          1.0f + static_cast<float>(std::cos(kTwoPi * 2 * (c + 0.5) / N));
    }
  std::vector<float> a(s.scalar_fields[still]->values, s.scalar_fields[still]->values + N * N);
  ASSERT_TRUE(s.advance_time_step(false));
  // The cosine has wave number 2, so it shrinks by exp(-4 * 1.0 * 0.01), about 0.961, with 1.0 as
  // the time step; the mean of 1 is wave 0 and stays.
  const double decay = std::exp(-4 * 1.0 * D);
  for (int r = 0; r < N; ++r)
    for (int c = 0; c < N; ++c) {
      ASSERT_NEAR(s.scalar_fields[still]->values[r * N + c], a[r * N + c], 1e-5);
      ASSERT_NEAR(s.scalar_fields[blur]->values[r * N + c],
                  1.0 + decay * std::cos(kTwoPi * 2 * (c + 0.5) / N), 1e-5);
    }
}
