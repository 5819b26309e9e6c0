// FluidFlowCore on the periodic grid (type 1): semi-Lagrangian advection in
// real space, then viscous decay and the divergence-free projection applied
// exactly to each wave number of the 2-D spectrum.
#include <cmath>
#include <new>
#include <utility>

#include "FFTConvolver.h"
#include "fluidlibcore_internal.h"
#include "fluidlibcore_solver.h"

namespace {

// Runs one time step on the periodic grid for the velocity and for any scalar carried by it. Each
// solver adds dt times its forcing, traces every cell centre back through a velocity field,
// samples the old values there, and finishes in the spectrum. FFT_Velocity_Solver leaves its
// result in velocity, which FFT_Scalar_Solver then traces through, so the order of the two calls
// decides which flow moves the scalar. Both share one convolver, created on first use, and refuse
// grids that are not square.
constexpr int kFftTraceSteps = 5;
// The periodic path counts any trace of a barrier as solid.
constexpr float kFftBarrierThreshold = 0.01f;

inline float wrap_once(float p) {
  if (p < 0.0f) return p + 1.0f;
  if (p > 1.0f) return p - 1.0f;
  return p;
}

}  // namespace

bool FluidFlowCore::ensure_convolver() {
  // Made on first need and kept for later steps. A failed allocation is noted by fluid_new and
  // reported here as false, so callers must test the result before using the pointer.
  if (!convolver) convolver = fluid_new<FFTConvolver>();
  return convolver != nullptr;
}

bool FluidFlowCore::fft_grid_ok() {
  // The cheap shape tests come first, so a grid this path cannot handle never causes a convolver
  // to be allocated.
  if (grid_type != 1 || width != height) return false;
  if (!ensure_convolver()) return false;
  return convolver->fft_check_dimension(width, nullptr);
}

void FluidFlowCore::FFT_fix_velocities(VectorField* F) {
  const int N = F->width;
  const int rows = F->height;
  float *u, *v;
  F->get_component_pointers(&u, &v);
  int c_first = 0, c_last = N - 1, r_first = 0, r_last = rows - 1;
  if (wall_left) {
    // Walls reverse the normal component instead of zeroing it, so a second call on unchanged data
    // would undo the first. The loop bounds for the barrier pass are narrowed as well, which keeps
    // column 0 out of it.
    for (int r = 0; r < rows; ++r) u[r * N] = -u[r * N];
    c_first = 1;
  }
  if (wall_right && N >= 2) {
    // The right wall acts on column N - 2, and the test for N >= 2 keeps that index from going
    // negative.
    for (int r = 0; r < rows; ++r) u[r * N + N - 2] = -u[r * N + N - 2];
    c_last = N - 2;
  }
  if (wall_bottom) {
    for (int c = 0; c < N; ++c) v[c] = -v[c];
    r_first = 1;
  }
  if (wall_top && rows >= 2) {
    for (int c = 0; c < N; ++c) v[(rows - 2) * N + c] = -v[(rows - 2) * N + c];
    r_last = rows - 2;
  }
  // The barrier field is read by the velocity grid's row length; it must
  // share the grid to be read at all.
  if (!barrier_field || !barrier_field->values || barrier_field->width != N ||
      barrier_field->height != rows || barrier_field->grid_type != 1)
    return;
  const float* b = barrier_field->values;
  for (int r = r_first; r <= r_last; ++r)
    for (int c = c_first; c <= c_last; ++c)
      if (b[r * N + c] > kFftBarrierThreshold) {
        u[r * N + c] = 0.0f;
        v[r * N + c] = 0.0f;
      }
}

bool FluidFlowCore::FFT_Velocity_Solver() {
  if (!fft_grid_ok()) return false;
  const int N = width;
  const long cells = static_cast<long>(N) * N;
  const float dt = time_step;
  {
    float *vx, *vy, *fx, *fy;
    velocity->get_component_pointers(&vx, &vy);
    force->get_component_pointers(&fx, &fy);
    for (long i = 0; i < cells; ++i) {
      // The forcing goes in before the swap, so the trace and the sampling below both see the
      // forced field.
      vx[i] += dt * fx[i];
      vy[i] += dt * fy[i];
    }
  }
  FFT_fix_velocities(velocity);
  // After the swap the forced field is the read-only source and velocity is the target. Writing in
  // place would let later cells sample values already advected.
  std::swap(velocity, previous_velocity);

  const bool textured = texture_u_field && texture_v_field;
  float *ux, *uy;
  velocity->get_component_pointers(&ux, &uy);
  const float fn = static_cast<float>(N);
  for (int r = 0; r < N; ++r) {
    if (aborted()) break;
    const float y = (static_cast<float>(r) + 0.5f) / fn;
    for (int c = 0; c < N; ++c) {
      const float x = (static_cast<float>(c) + 0.5f) / fn;
      float px, py;
      trace_position_thru_velocity(x, y, px, py, previous_velocity, kFftTraceSteps, nullptr, 1.0f);
      if (!textured) {
        if (wrap_x) px = wrap_once(px);
        if (wrap_y) py = wrap_once(py);
      }
      float vx, vy;
      // Positions are in units of the grid side with cell centres at half steps, while evaluate
      // takes cell indices. With N = 4, column 1 has x = 0.375, and 0.375 * 4 - 0.5 gives index 1
      // again.
      previous_velocity->evaluate(px * fn - 0.5f, py * fn - 0.5f, vx, vy, cubic_interpolation);
      ux[r * N + c] = vx;
      uy[r * N + c] = vy;
    }
  }
  FFT_fix_velocities(velocity);

  if (!velocity->forward_FFT(convolver)) return false;
  complex4* U = velocity->x_spectrum;
  complex4* V = velocity->y_spectrum;
  const float decay_rate = dt * viscosity;
  const int nyquist = N / 2;
  for (int j = 0; j < N; ++j) {
    if (aborted()) break;
    for (int k = 0; k < N; ++k) {
      float fx, fy;
      if (!convolver->fft_2D_frequency(k, j, fx, fy)) continue;
      const float q = fx * fx + fy * fy;
      // The zero wave is the mean flow. It has no divergence and no decay, and skipping it also
      // avoids dividing by q below.
      if (q == 0.0f) continue;
      complex4& u = U[j * N + k];
      complex4& v = V[j * N + k];
      // A wave on the Nyquist row or column is stored as -N/2 while its
      // mirror (k -> -k), which must stay its complex conjugate for the
      // field to be real, is stored as -N/2 too: the two cells stand for
      // different wave vectors, and only zero is free of divergence along
      // both. Waves that are their own mirror keep the ordinary projector.
      const bool own_mirror = (k == 0 || k == nyquist) && (j == 0 || j == nyquist);
      if ((k == nyquist || j == nyquist) && !own_mirror) {
        u = complex4{0.0f, 0.0f};
        v = complex4{0.0f, 0.0f};
        continue;
      }
      // Entries of the matrix that removes the part of the velocity along the wave vector. For (1,
      // 1), q is 2 and a, b, d are 0.5, -0.5, 0.5: the pair u = v = 1 becomes zero, while u = 1, v
      // = -1 passes unchanged.
      const float a = 1.0f - fx * fx / q, b = -fx * fy / q, d = 1.0f - fy * fy / q;
      const float F = std::exp(-q * decay_rate);
      // Copies are needed because both outputs mix both inputs, and u is overwritten before v is
      // computed.
      const complex4 u0 = u, v0 = v;
      u.re = F * (a * u0.re + b * v0.re);
      u.im = F * (a * u0.im + b * v0.im);
      v.re = F * (b * u0.re + d * v0.re);
      v.im = F * (b * u0.im + d * v0.im);
    }
  }
  // Runs even after an abort cut the loop short, so the field still returns to real space.
  if (!velocity->inverse_FFT(convolver)) return false;
  FFT_fix_velocities(velocity);
  return true;
}

bool FluidFlowCore::FFT_Scalar_Solver(ScalarField* S, ScalarField* source, float diffusion,
                                      float dissipation) {
  if (!S || S->width != width || S->height != height || S->grid_type != 1) return false;
  if (!fft_grid_ok()) return false;
  const int N = width;
  const long cells = static_cast<long>(N) * N;
  const float dt = time_step;
  float* f = S->values;
  // A source that does not match the grid is skipped without failing the call. The addition is
  // made in S itself, so it stays there if a later step returns false.
  if (source && source->values && source->width == N && source->height == N &&
      source->grid_type == 1)
    for (long i = 0; i < cells; ++i) f[i] += dt * source->values[i];

  const bool textured = texture_u_field && texture_v_field;
  ScalarField* work = scalar_advect_work;
  if (work->width != N || work->height != N) return false;
  float* w = work->values;
  const float fn = static_cast<float>(N);
  for (int r = 0; r < N; ++r) {
    if (aborted()) break;
    const float y = (static_cast<float>(r) + 0.5f) / fn;
    for (int c = 0; c < N; ++c) {
      const float x = (static_cast<float>(c) + 0.5f) / fn;
      float px, py;
      trace_position_thru_velocity(x, y, px, py, velocity, kFftTraceSteps, nullptr, 1.0f);
      if (!textured) {
        if (wrap_x) px = wrap_once(px);
        if (wrap_y) py = wrap_once(py);
      }
      float s = 0.0f;
      S->evaluate(px * fn - 0.5f, py * fn - 0.5f, s, cubic_interpolation, false, 0.0f, 1.0f);
      // The result goes to the work field because S is still being sampled by the cells that
      // follow.
      w[r * N + c] = s;
    }
  }

  if (!work->forward_FFT(convolver)) return false;
  complex4* spec = work->spectrum;
  const float rate = dt * diffusion;
  for (int j = 0; j < N; ++j) {
    if (aborted()) break;
    for (int k = 0; k < N; ++k) {
      float fx, fy;
      if (!convolver->fft_2D_frequency(k, j, fx, fy)) continue;
      const float q = fx * fx + fy * fy;
      if (q == 0.0f) continue;
      // The factor is real and depends on squared frequencies, so a wave and its mirror are scaled
      // alike and the field stays real without special treatment of the Nyquist cells.
      const float F = std::exp(-q * rate);
      spec[j * N + k].re *= F;
      spec[j * N + k].im *= F;
    }
  }
  if (!work->inverse_FFT(convolver)) return false;
  // Fetched again so that the copy does not rely on the transforms having kept the same buffer.
  w = work->values;
  // Implicit decay: for non-negative dissipation the factor stays between 0 and 1 however large
  // the step. A dissipation of 1 with dt = 0.25 gives 0.8. Unlike diffusion, it also shrinks the
  // mean.
  const float k = 1.0f / (1.0f + dissipation * dt);
  for (long i = 0; i < cells; ++i) f[i] = w[i] * k;
  return true;
}
