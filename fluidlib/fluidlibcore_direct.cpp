// FluidFlowCore on the bordered grid (type 2): the velocity and scalar
// steps, vorticity confinement, walls and barriers, the low-pass that
// stands for diffusion and the SOR pressure projection. The back-tracing and
// the advection bands are in fluidlibcore_trace.cpp.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>

#include "fluidlibcore_internal.h"
#include "fluidlibcore_solver.h"
#include "kx_heap.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr float kConfinementThreshold = 1e-4f;
constexpr float kBarrierThreshold = 0.5f;
// A fractional low-pass radius below this is not worth a second set of
// box passes.
constexpr float kLowpassFractionMin = 0.01f;
constexpr int kBoxPasses = 3;
constexpr int kSorMaxHalfSweeps = 10000;
constexpr double kSorTolerance = 0.0002;
constexpr double kSorZeroRhs = 1e-8;
constexpr double kSorPi = 3.14159265;
constexpr int kGaussSeidelSweeps = 20;

}  // namespace

// ---------------------------------------------------------------------------
// Vorticity confinement, walls, barriers and borders

void FluidFlowCore::DIRECT_vorticity_confinement(VectorField* V, ScalarField* C, ScalarField* M) {
  if (!(vorticity_confinement >= kConfinementThreshold)) return;
  const int W = width, H = height, stride = W + 2;
  float *u, *v;
  V->get_component_pointers(&u, &v);
  float* curl = C->values;
  float* mag = M->values;
  // The gradient of |curl| reads the border as 0.
  std::memset(mag, 0, sizeof(float) * static_cast<size_t>(stride) * (H + 2));
  for (int r = 1; r <= H; ++r) {
    if (aborted()) break;
    for (int c = 1; c <= W; ++c) {
      const int i = r * stride + c;
      const float w = 0.5f * ((u[i + stride] - u[i - stride]) - (v[i + 1] - v[i - 1]));
      curl[i] = w;
      mag[i] = std::fabs(w);
    }
  }
  const float k = vorticity_confinement * time_step;
  for (int r = 1; r <= H; ++r) {
    if (aborted()) break;
    for (int c = 1; c <= W; ++c) {
      const int i = r * stride + c;
      const float gx = 0.5f * (mag[i + 1] - mag[i - 1]);
      const float gy = 0.5f * (mag[i + stride] - mag[i - stride]);
      const float L = std::sqrt(gx * gx + gy * gy + 1e-6f);
      u[i] += k * (-gy / L * curl[i]);
      v[i] += k * (gx / L * curl[i]);
    }
  }
}

namespace {

struct BarrierPass {
  FluidFlowCore* solver;
  float *u, *v;
  int width;
  float dx, dy;
};

// Rows first + 1 .. last + 1: a cell inside a barrier stops; a cell beside
// one keeps the part of its velocity along the barrier's edge.
void barrier_band(void* p, int first, int last) {
  const BarrierPass& pass = *static_cast<const BarrierPass*>(p);
  const FluidFlowCore& s = *pass.solver;
  const ScalarField* bf = s.barrier_field;
  const int W = pass.width, stride = W + 2;
  const float dx = pass.dx, dy = pass.dy;
  auto B = [bf](float x, float y) {
    return bf->values ? fluid_sampling::sample_scalar(bf->grid_type, bf->width, bf->height, bf->values,
                                                      static_cast<float>(bf->width) * x + 1.0f,
                                                      static_cast<float>(bf->height) * y + 1.0f,
                                                      false, false, 0.0f, 1.0f)
                      : 0.0f;
  };
  for (int r = first + 1; r <= last + 1; ++r) {
    const float y = static_cast<float>(r - 1) * dy;
    for (int c = 1; c <= W; ++c) {
      const float x = static_cast<float>(c - 1) * dx;
      float& cu = pass.u[r * stride + c];
      float& cv = pass.v[r * stride + c];
      if (B(x, y) > kBarrierThreshold) {
        cu = 0.0f;
        cv = 0.0f;
        continue;
      }
      int count = 0;
      float nx = 0.0f, ny = 0.0f;
      for (int j = -1; j <= 1; ++j)
        for (int i = -1; i <= 1; ++i) {
          if (i == 0 && j == 0) continue;
          if (B(x + static_cast<float>(i) * dx, y + static_cast<float>(j) * dy) > kBarrierThreshold) {
            ++count;
            nx -= static_cast<float>(i);
            ny -= static_cast<float>(j);
          }
        }
      if (count == 0) continue;
      const float nl = std::sqrt(nx * nx + ny * ny);
      if (nl > 1e-7f) {
        nx /= nl;
        ny /= nl;
      }
      const float sp = std::sqrt(cu * cu + cv * cv);
      float t = sp > 1e-7f ? (cu * ny - cv * nx) / sp : 0.0f;
      if (s.boundary_layer_type == 2)
        t = -t;
      else if (s.boundary_layer_type == 3)
        t = 0.5f;
      cu *= t;
      cv *= t;
    }
  }
}

}  // namespace

void FluidFlowCore::DIRECT_fix_velocities(VectorField* F) {
  float *u, *v;
  F->get_component_pointers(&u, &v);
  DIRECT_fix_velocity_components(u, v, F->width, F->height);
}

void FluidFlowCore::DIRECT_fix_velocity_components(float* u, float* v, int W, int H) {
  const int stride = W + 2;
  auto at = [stride](float* f, int c, int r) -> float& { return f[r * stride + c]; };
  // The normal component is mirrored at a wall and copied at an open side.
  // The tangential one follows its interior neighbour on every side: the
  // low-pass and the samplers read the border, and a stale value there
  // would drag the flow along the edges.
  for (int r = 0; r <= H + 1; ++r) {
    at(u, 0, r) = wall_left ? -at(u, 1, r) : at(u, 1, r);
    at(u, W + 1, r) = wall_right ? -at(u, W, r) : at(u, W, r);
  }
  for (int c = 0; c <= W + 1; ++c) {
    at(v, c, 0) = wall_bottom ? -at(v, c, 1) : at(v, c, 1);
    at(v, c, H + 1) = wall_top ? -at(v, c, H) : at(v, c, H);
  }
  for (int r = 1; r <= H; ++r) {
    at(v, 0, r) = at(v, 1, r);
    at(v, W + 1, r) = at(v, W, r);
  }
  for (int c = 1; c <= W; ++c) {
    at(u, c, 0) = at(u, c, 1);
    at(u, c, H + 1) = at(u, c, H);
  }
  for (float* f : {u, v}) {
    at(f, 0, 0) = 0.5f * (at(f, 1, 0) + at(f, 0, 1));
    at(f, W + 1, 0) = 0.5f * (at(f, W, 0) + at(f, W + 1, 1));
    at(f, 0, H + 1) = 0.5f * (at(f, 0, H) + at(f, 1, H + 1));
    at(f, W + 1, H + 1) = 0.5f * (at(f, W + 1, H) + at(f, W, H + 1));
  }
  if (!barrier_field) return;

  // A one-cell axis has no neighbour spacing; keep the step finite.
  BarrierPass pass;
  pass.solver = this;
  pass.u = u;
  pass.v = v;
  pass.width = W;
  pass.dx = 1.0f / static_cast<float>(W > 1 ? W - 1 : 1);
  pass.dy = 1.0f / static_cast<float>(H > 1 ? H - 1 : 1);
  // Each cell reads only the barrier field and writes only itself, so the
  // rows go out in bands.
  if (exec_fn && exec_user)
    exec_fn(exec_user, barrier_band, H, &pass);
  else
    barrier_band(&pass, 0, H - 1);
}

void FluidFlowCore::DIRECT_set_continuity_boundaries(ScalarField* S) {
  const int w = S->width, h = S->height, stride = w + 2;
  float* f = S->values;
  auto at = [f, stride](int c, int r) -> float& { return f[r * stride + c]; };
  for (int c = 1; c <= w; ++c) {
    at(c, 0) = at(c, 1);
    at(c, h + 1) = at(c, h);
  }
  for (int r = 1; r <= h; ++r) {
    at(0, r) = at(1, r);
    at(w + 1, r) = at(w, r);
  }
  at(0, 0) = 0.5f * (at(1, 0) + at(0, 1));
  at(w + 1, 0) = 0.5f * (at(w, 0) + at(w + 1, 1));
  at(0, h + 1) = 0.5f * (at(0, h) + at(1, h + 1));
  at(w + 1, h + 1) = 0.5f * (at(w + 1, h) + at(w, h + 1));
}

// ---------------------------------------------------------------------------
// The velocity and scalar steps

bool FluidFlowCore::DIRECT_Velocity_Solver() {
  if (grid_type != 2) return false;
  const long cells = static_cast<long>(width + 2) * (height + 2);
  float *vx, *vy, *fx, *fy;
  velocity->get_component_pointers(&vx, &vy);
  force->get_component_pointers(&fx, &fy);
  const float dt = time_step;
  for (long i = 0; i < cells; ++i) {
    vx[i] += dt * fx[i];
    vy[i] += dt * fy[i];
  }
  DIRECT_vorticity_confinement(velocity, divergence_work, pressure_work);
  DIRECT_fix_velocities(velocity);

  VelocityAdvectStage& st = velocity_advect_stage;
  st.textured = texture_u_field && texture_v_field;
  st.source = velocity;
  st.destination = previous_velocity;
  st.cubic = cubic_interpolation;
  st.wrap_x = wrap_x;
  st.wrap_y = wrap_y;
  st.rows = height;
  st.columns = width;
  mp_exec(DIRECT_velocity_advect_band, height);
  DIRECT_fix_velocities(previous_velocity);

  if (viscon_field)
    DIRECT_Vector_Variable_Diffuse(previous_velocity, velocity, viscon_field, viscon_low, viscon_high);
  else
    DIRECT_Vector_Diffuse(previous_velocity, velocity);
  DIRECT_Project(velocity, divergence_work, pressure_work);
  DIRECT_fix_velocities(velocity);
  return true;
}

bool FluidFlowCore::DIRECT_Scalar_Solver(ScalarField* S, ScalarField* source, float diffusion,
                                         float dissipation) {
  const int sw = S->width, sh = S->height, stride = sw + 2;
  const float dt = time_step;
  if (source && source->values) {
    float* f = S->values;
    const float* g = source->values;
    // The source shares the slot grid; a field of another shape is not added.
    if (source->width == sw && source->height == sh && source->grid_type == S->grid_type) {
      for (int r = 1; r <= sh; ++r)
        for (int c = 1; c <= sw; ++c) f[r * stride + c] += dt * g[r * stride + c];
      DIRECT_set_continuity_boundaries(S);
    }
  }

  // The work fields have the scalar grid's size; a field of another size
  // (a caller's own) gets a work field of its own for this step.
  ScalarField* work = scalar_advect_work;
  ScalarField* own_work = nullptr;
  if (work->width != sw || work->height != sh) {
    own_work = fluid_new<ScalarField>(sw, sh, 2);
    if (!own_work) return false;
    work = own_work;
  }
  if (S == scalar_pair_advected && !own_work) {
    // Advected along with the field before it.
    work = scalar_pair_work;
    scalar_pair_advected = nullptr;
  } else {
    scalar_pair_advected = nullptr;
    ScalarField* partner = own_work ? nullptr : scalar_pair_partner;
    if (partner && DIRECT_scalar_advect_pair(S, work, partner)) {
      if (!scalar_pair_cut_short.load(std::memory_order_relaxed)) scalar_pair_advected = partner;
    } else {
      DIRECT_scalar_advect(S, work);
    }
  }
  DIRECT_set_continuity_boundaries(work);

  if (diffusion > 0.0f && !S->no_diffusion && !own_work)
    DIRECT_Scalar_Diffuse(work, S, diffusion);
  else
    S->copy(work);
  delete own_work;

  const float k = 1.0f / (1.0f + dissipation * dt);
  float* f = S->values;
  for (int r = 1; r <= sh; ++r)
    for (int c = 1; c <= sw; ++c) f[r * stride + c] *= k;
  DIRECT_set_continuity_boundaries(S);
  return true;
}

// ---------------------------------------------------------------------------
// Separable low-pass

void FluidFlowCore::box_filter_passes(int a, int passes, int n, float* in, float* out) {
  if (n < 1) return;
  int m = std::min(n / 2, a);
  if (m < 0) m = 0;
  const float scale = 1.0f / static_cast<float>(2 * m + 1);
  for (int p = 0; p < passes; ++p) {
    double sum = static_cast<double>(m) * in[0];
    for (int j = 0; j <= m; ++j) sum += in[std::min(j, n - 1)];
    out[0] = static_cast<float>(sum);
    for (int k = 1; k < n; ++k) {
      sum += static_cast<double>(in[std::min(k + m, n - 1)]) - in[std::max(k - m - 1, 0)];
      out[k] = static_cast<float>(sum);
    }
    for (int k = 0; k < n; ++k) out[k] *= scale;
    std::swap(in, out);
  }
}

namespace {

// One line through the low-pass: three box passes at the integer radius k,
// and when the radius has a fraction f, a second set at k + 1 mixed in by f.
// scratch holds three lines of n.
void lowpass_line(const float* line, int step, int n, float radius, float* scratch, float* out,
                  int out_step) {
  float R = radius > 0.0f ? radius : 0.0f;
  R = std::min(R, static_cast<float>(n / 2));
  int k = static_cast<int>(std::floor(R));
  k = std::min(k, n - 1);
  const float f = R - static_cast<float>(k);
  float* in = scratch;
  float* first = scratch + n;
  float* second = scratch + 2 * n;
  for (int i = 0; i < n; ++i) in[i] = line[i * step];
  FluidFlowCore::box_filter_passes(k, kBoxPasses, n, in, first);
  if (f > kLowpassFractionMin) {
    for (int i = 0; i < n; ++i) in[i] = line[i * step];
    FluidFlowCore::box_filter_passes(k + 1, kBoxPasses, n, in, second);
    for (int i = 0; i < n; ++i) out[i * out_step] = (1.0f - f) * first[i] + f * second[i];
  } else {
    for (int i = 0; i < n; ++i) out[i * out_step] = first[i];
  }
}

}  // namespace

void FluidFlowCore::DIRECT_lowpass_row_band(void* p, int first, int last) {
  auto* s = static_cast<FluidFlowCore*>(p);
  const LowpassStage& st = s->lowpass_stage;
  const int n = st.line_length;
  auto* scratch = static_cast<float*>(kx_malloc(sizeof(float) * 3 * static_cast<size_t>(n), __FILE__, __LINE__));
  if (!scratch) return;  // the lines keep what the destination held
  for (int i = first; i <= last; ++i) {
    if (s->aborted()) break;
    lowpass_line(st.source + static_cast<long>(i) * n, 1, n, st.radius, scratch,
                 st.destination + static_cast<long>(i) * n, 1);
  }
  kx_free(scratch, __FILE__, __LINE__);
}

void FluidFlowCore::DIRECT_lowpass_column_band(void* p, int first, int last) {
  auto* s = static_cast<FluidFlowCore*>(p);
  const LowpassStage& st = s->lowpass_stage;
  const int n = st.line_count, stride = st.line_length;
  auto* scratch = static_cast<float*>(kx_malloc(sizeof(float) * 3 * static_cast<size_t>(n), __FILE__, __LINE__));
  if (!scratch) return;
  for (int j = first; j <= last; ++j) {
    if (s->aborted()) break;
    lowpass_line(st.source + j, stride, n, st.radius, scratch, st.destination + j, stride);
  }
  kx_free(scratch, __FILE__, __LINE__);
}

void FluidFlowCore::DIRECT_diffuse_lowpass(float* source, float* temporary, float* destination,
                                           int nx, int ny, float x) {
  LowpassStage& st = lowpass_stage;
  st.source = source;
  st.destination = temporary;
  st.line_length = nx;
  st.line_count = ny;
  st.radius = x / 4.0f;
  mp_exec(DIRECT_lowpass_row_band, ny);
  st.source = temporary;
  st.destination = destination;
  mp_exec(DIRECT_lowpass_column_band, nx);
}

void FluidFlowCore::DIRECT_Vector_Diffuse(VectorField* src, VectorField* dst) {
  const float x = viscosity * time_step *
                  std::sqrt(static_cast<float>(width) * static_cast<float>(height));
  float *sx, *sy, *dx, *dy;
  src->get_component_pointers(&sx, &sy);
  dst->get_component_pointers(&dx, &dy);
  DIRECT_diffuse_lowpass(sx, pressure_work->values, dx, width + 2, height + 2, x);
  DIRECT_diffuse_lowpass(sy, pressure_work->values, dy, width + 2, height + 2, x);
}

void FluidFlowCore::DIRECT_Scalar_Diffuse(ScalarField* src, ScalarField* dst, float rate) {
  const int w = src->width, h = src->height;
  const float x = rate * time_step * std::sqrt(static_cast<float>(w) * static_cast<float>(h));
  DIRECT_diffuse_lowpass(src->values, scalar_diffuse_work->values, dst->values, w + 2, h + 2, x);
}

// ---------------------------------------------------------------------------
// Variable low-pass

void FluidFlowCore::DIRECT_variable_lowpass_band(void* p, int first, int last) {
  auto* s = static_cast<FluidFlowCore*>(p);
  const VariableLowpassStage& st = s->variable_lowpass_stage;
  const int nx = st.line_length, ny = st.line_count;
  const float lo = std::min(st.low, st.high), hi = std::max(st.low, st.high);
  const float span = st.high - st.low;
  for (int i = first; i <= last; ++i) {
    if (s->aborted()) return;
    const float y = static_cast<float>(i - 1) / static_cast<float>(ny - 1);
    for (int j = 0; j < nx; ++j) {
      const float x = static_cast<float>(j - 1) / static_cast<float>(nx - 1);
      float c = 0.0f;
      st.control->evaluate_at_normalized_pos(x, y, c, false, false, 0.0f, 1.0f);
      if (!(c > lo)) c = lo;
      if (c > hi) c = hi;
      // Equal limits leave no range to interpolate over: the ordinary
      // viscosity's radius holds.
      float rho = span != 0.0f ? st.radius_low + (c - st.low) / span * (st.radius_high - st.radius_low)
                               : st.radius_low;
      if (!(rho >= 1.0f)) rho = 1.0f;
      const int K = static_cast<int>(std::ceil(rho));
      const float sigma = rho / 3.0f;
      const float inv = 1.0f / (2.0f * sigma * sigma);
      double sum = 0.0, wsum = 0.0;
      for (int dyi = -K; dyi <= K; ++dyi) {
        const int ii = std::clamp(i + dyi, 0, ny - 1);
        for (int dxi = -K; dxi <= K; ++dxi) {
          const int jj = std::clamp(j + dxi, 0, nx - 1);
          const float w = std::exp(-static_cast<float>(dxi * dxi + dyi * dyi) * inv);
          sum += static_cast<double>(w) * st.source[static_cast<long>(ii) * nx + jj];
          wsum += w;
        }
      }
      st.destination[static_cast<long>(i) * nx + j] = static_cast<float>(sum / wsum);
    }
  }
}

void FluidFlowCore::DIRECT_diffuse_variable_lowpass(ScalarField* control, float* source,
                                                    float* destination, int nx, int ny, float low,
                                                    float high, float radius_low, float radius_high) {
  VariableLowpassStage& st = variable_lowpass_stage;
  st.control = control;
  st.source = source;
  st.destination = destination;
  st.line_length = nx;
  st.line_count = ny;
  st.low = low;
  st.high = high;
  st.radius_low = radius_low;
  st.radius_high = radius_high;
  mp_exec(DIRECT_variable_lowpass_band, ny);
}

void FluidFlowCore::DIRECT_Vector_Variable_Diffuse(VectorField* src, VectorField* dst,
                                                   ScalarField* control, float low, float high) {
  const float g = std::sqrt(static_cast<float>(width) * static_cast<float>(height));
  const float radius_low = time_step * viscosity * g;
  const float radius_high = time_step * viscon_viscosity * g;
  float *sx, *sy, *dx, *dy;
  src->get_component_pointers(&sx, &sy);
  dst->get_component_pointers(&dx, &dy);
  DIRECT_diffuse_variable_lowpass(control, sx, dx, width + 2, height + 2, low, high, radius_low,
                                  radius_high);
  DIRECT_diffuse_variable_lowpass(control, sy, dy, width + 2, height + 2, low, high, radius_low,
                                  radius_high);
}

// ---------------------------------------------------------------------------
// Pressure projection

void FluidFlowCore::DIRECT_Project(VectorField* V, ScalarField* D, ScalarField* P) {
  const int W = width, H = height, stride = W + 2;
  const float hc = 1.0f / std::sqrt(static_cast<float>(W) * static_cast<float>(H));
  float *u, *v;
  V->get_component_pointers(&u, &v);
  float* d = D->values;
  float* pr = P->values;
  P->set(0.0f);
  for (int r = 1; r <= H; ++r) {
    if (aborted()) break;
    for (int c = 1; c <= W; ++c) {
      const int i = r * stride + c;
      d[i] = -0.5f * hc * (u[i + 1] - u[i - 1] + v[i + stride] - v[i - stride]);
    }
  }
  DIRECT_set_continuity_boundaries(D);
  DIRECT_SOR(-1.0f, -1.0f, -1.0f, -1.0f, 4.0f, pr, d, W, H);
  for (int r = 1; r <= H; ++r) {
    if (aborted()) break;
    for (int c = 1; c <= W; ++c) {
      const int i = r * stride + c;
      u[i] -= 0.5f * (pr[i + 1] - pr[i - 1]) / hc;
      v[i] -= 0.5f * (pr[i + stride] - pr[i - stride]) / hc;
    }
  }
}

// One half-sweep of the stage record's float arrays, for a caller that runs
// the bands itself; DIRECT_SOR relaxes in its batched form below and sums
// the residuals there.
void FluidFlowCore::DIRECT_SOR_band(void* p, int first, int last) {
  auto* s = static_cast<FluidFlowCore*>(p);
  const SorStage& st = s->sor_stage;
  const int nx = st.width, stride = nx + 2;
  float* u = st.solution;
  const float* b = st.rhs;
  const double relax = st.omega * (1.0 / static_cast<double>(st.centre));
  for (int r = first + 1; r <= last + 1; ++r) {
    const int c0 = ((st.half_sweep + r) & 1) ? 1 : 2;
    for (int c = c0; c <= nx; c += 2) {
      const int i = r * stride + c;
      const float res = st.east * u[i + 1] + st.west * u[i - 1] + st.north * u[i + stride] +
                        st.south * u[i - stride] + st.centre * u[i] - b[i];
      u[i] = static_cast<float>(u[i] - static_cast<double>(res) * relax);
    }
  }
}

// ---------------------------------------------------------------------------
// Red-black SOR
//
// The iterate is kept in double, split by column parity into two packed
// grids so that a half-sweep reads and writes the cells of its colour, and
// their neighbours, as contiguous runs; the residual and its sum are taken
// in double as well. In single precision the rounding of a large pressure
// alone leaves a residual above the tolerance from 256 cells up, and every
// solve would run to the half-sweep limit.
//
// Each executor call runs several half-sweeps. A band copies its rows into
// the other of two grids and that many rows either side into scratch of
// its own, and relaxes the shrinking range whose neighbours are still
// exact after each half-sweep; so bands need no barrier
// between half-sweeps, any cut into bands gives the same values, and a
// serial executor works as well as a threaded one. The residual is summed
// per row in a fixed order and the rows in row order, so the half-sweep at
// which the tolerance is met does not depend on the bands either. A solve
// stops at the end of the call in which it was met: a few half-sweeps past
// it, closer still to the exact solution.

namespace {

constexpr int kSorSweepsPerCall = 16;
constexpr int kSorScratchSlots = 64;

// A red-black pair of packed grids, rows 0 .. ny + 1, each row
// packed_stride values.
struct SorRows {
  double* odd;   // columns 1, 3, 5, ...
  double* even;  // columns 0, 2, 4, ...
};

struct SorBatch {
  const FluidFlowCore::SorStage* stage;
  double east, west, north, south, centre, inv_centre;
  bool unit_stencil;  // -1 on every side, 4 in the centre
  int packed_stride;
  // Rows 0 .. ny + 1, packed as the solution; kept as the floats they are,
  // so that they take half the cache.
  const float* rhs_odd;
  const float* rhs_even;
  SorRows source, destination;  // whole grids, rows 0 .. ny + 1
  int first_sweep, sweeps;
  double omega[kSorSweepsPerCall];
  double* row_residuals;  // sweeps x ny, row r - 1 of sweep k at k * ny
  FluidFlowCore::SorWork* work;
};

}  // namespace

// Storage of the relaxation, kept by the solver from one solve to the next
// so that a time step allocates nothing once the grid size has been seen.
struct FluidFlowCore::SorWork {
  double* grids = nullptr;  // two solution pairs, then the right-hand side pair in floats
  size_t grids_capacity = 0;
  double* residuals = nullptr;
  size_t residuals_capacity = 0;
  struct Slot {
    double* values = nullptr;
    size_t capacity = 0;
  } slots[kSorScratchSlots];
  std::atomic<int> next_slot{0};

  ~SorWork() {
    if (grids) kx_free(grids, __FILE__, __LINE__);
    if (residuals) kx_free(residuals, __FILE__, __LINE__);
    for (Slot& s : slots)
      if (s.values) kx_free(s.values, __FILE__, __LINE__);
  }
};

void FluidFlowCore::release_sor_work() {
  delete sor_work;
  sor_work = nullptr;
}

namespace {

// Grows a kx heap array to hold n doubles; false when it cannot.
bool reserve_doubles(double*& p, size_t& capacity, size_t n) {
  if (capacity >= n && p) return true;
  auto* q = static_cast<double*>(kx_malloc(sizeof(double) * n, __FILE__, __LINE__));
  if (!q) return false;
  if (p) kx_free(p, __FILE__, __LINE__);
  p = q;
  capacity = n;
  return true;
}

// One row's cells of the colour and their neighbours, as runs of count.
struct SorRow {
  double* cell;
  const double *east, *west, *north, *south;
  const float* rhs;
  int count;
};

// Where a band finds each row during a call: its own rows in the
// destination grid, relaxed in place, and the rows either side that it
// relaxes ahead in scratch of its own.
struct BandRows {
  double *odd_below, *even_below;  // rows lo .. own_lo - 1
  double *odd_above, *even_above;  // rows own_hi + 1 .. hi
  double *odd, *even;              // the destination grid, rows 0 .. ny + 1
  int lo, own_lo, own_hi, ps;
  long offset(int r) const { return static_cast<long>(r) * ps; }
  double* odd_row(int r) const {
    if (r < own_lo) return odd_below + static_cast<long>(r - lo) * ps;
    if (r > own_hi) return odd_above + static_cast<long>(r - own_hi - 1) * ps;
    return odd + offset(r);
  }
  double* even_row(int r) const {
    if (r < own_lo) return even_below + static_cast<long>(r - lo) * ps;
    if (r > own_hi) return even_above + static_cast<long>(r - own_hi - 1) * ps;
    return even + offset(r);
  }
};

inline SorRow sor_row(const SorBatch& b, const BandRows& g, int nx, int r, int sweep) {
  const long ro = static_cast<long>(r) * b.packed_stride;
  if (((sweep + r) & 1) != 0) {  // columns 1, 3, ...
    double* even = g.even_row(r);
    return {g.odd_row(r), even + 1, even, g.odd_row(r + 1), g.odd_row(r - 1), b.rhs_odd + ro,
            (nx + 1) / 2};
  }
  double* odd = g.odd_row(r);
  return {g.even_row(r) + 1, odd + 1, odd, g.even_row(r + 1) + 1, g.even_row(r - 1) + 1,
          b.rhs_even + ro + 1, nx / 2};
}

// Cells j.. of a row one at a time; returns the sum of their |residual|.
// With the projection's stencil (-1 on every side, 4 in the centre) the
// products are exact negations and an exact doubling, so adding the
// neighbours and subtracting them from 4 times the cell gives the same bits
// as the general form with five fewer multiplications.
template <bool kUnitStencil>
inline double sor_cells_scalar(const SorBatch& b, const SorRow& row, int j, double relax) {
  double sum = 0.0;
  for (; j < row.count; ++j) {
    double res;
    if constexpr (kUnitStencil)
      res = (4.0 * row.cell[j] - (((row.east[j] + row.west[j]) + row.north[j]) + row.south[j])) -
            row.rhs[j];
    else
      res = b.east * row.east[j] + b.west * row.west[j] + b.north * row.north[j] +
            b.south * row.south[j] + b.centre * row.cell[j] - row.rhs[j];
    row.cell[j] -= res * relax;
    sum += std::fabs(res);
  }
  return sum;
}

double sor_row_scalar(const SorBatch& b, const SorRow& row, double relax) {
  return b.unit_stencil ? sor_cells_scalar<true>(b, row, 0, relax)
                        : sor_cells_scalar<false>(b, row, 0, relax);
}

#if defined(__x86_64__) || defined(__i386__)
// Four cells at a time, each lane doing the scalar loop's operations in its
// order, with no fused multiply-adds, so the cells match it to the bit; the
// residuals are summed lane by lane, then the lanes in a fixed order.
template <bool kUnitStencil>
__attribute__((target("avx2"))) inline void sor_four_cells(const SorBatch& b, const SorRow& row,
                                                           int j, double relax, __m256d& acc) {
  const __m256d cell = _mm256_loadu_pd(row.cell + j);
  __m256d t;
  if constexpr (kUnitStencil) {
    __m256d n = _mm256_add_pd(_mm256_loadu_pd(row.east + j), _mm256_loadu_pd(row.west + j));
    n = _mm256_add_pd(n, _mm256_loadu_pd(row.north + j));
    n = _mm256_add_pd(n, _mm256_loadu_pd(row.south + j));
    t = _mm256_sub_pd(_mm256_mul_pd(_mm256_set1_pd(4.0), cell), n);
  } else {
    t = _mm256_add_pd(_mm256_mul_pd(_mm256_set1_pd(b.east), _mm256_loadu_pd(row.east + j)),
                      _mm256_mul_pd(_mm256_set1_pd(b.west), _mm256_loadu_pd(row.west + j)));
    t = _mm256_add_pd(t, _mm256_mul_pd(_mm256_set1_pd(b.north), _mm256_loadu_pd(row.north + j)));
    t = _mm256_add_pd(t, _mm256_mul_pd(_mm256_set1_pd(b.south), _mm256_loadu_pd(row.south + j)));
    t = _mm256_add_pd(t, _mm256_mul_pd(_mm256_set1_pd(b.centre), cell));
  }
  const __m256d res = _mm256_sub_pd(t, _mm256_cvtps_pd(_mm_loadu_ps(row.rhs + j)));
  _mm256_storeu_pd(row.cell + j, _mm256_sub_pd(cell, _mm256_mul_pd(res, _mm256_set1_pd(relax))));
  const __m256d magnitude = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
  acc = _mm256_add_pd(acc, _mm256_and_pd(res, magnitude));
}

template <bool kUnitStencil>
__attribute__((target("avx2"))) double sor_row_avx2(const SorBatch& b, const SorRow& given,
                                                    double relax) {
  // The row's pointers and count as a copy of our own: the compiler then
  // knows that the stores into the cells leave them alone and keeps them in
  // registers instead of loading them again for every four cells.
  const SorRow row = given;
  // Two running sums, for cells 8i..8i+3 and 8i+4..8i+7, so that no
  // addition waits on the one before it.
  __m256d sum[2] = {_mm256_setzero_pd(), _mm256_setzero_pd()};
  int j = 0;
  for (; j + 8 <= row.count; j += 8) {
    sor_four_cells<kUnitStencil>(b, row, j, relax, sum[0]);
    sor_four_cells<kUnitStencil>(b, row, j + 4, relax, sum[1]);
  }
  if (j + 4 <= row.count) {
    sor_four_cells<kUnitStencil>(b, row, j, relax, sum[0]);
    j += 4;
  }
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, _mm256_add_pd(sum[0], sum[1]));
  return sor_cells_scalar<kUnitStencil>(b, row, j, relax) +
         ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
}

#endif

inline double sor_relax_row(const SorBatch& b, const SorRow& row, double relax) {
#if defined(__x86_64__) || defined(__i386__)
  if (fluid_sampling::have_avx2())
    return b.unit_stencil ? sor_row_avx2<true>(b, row, relax) : sor_row_avx2<false>(b, row, relax);
#endif
  return sor_row_scalar(b, row, relax);
}

// Interior rows first + 1 .. last + 1 through the batch's half-sweeps.
void sor_batch_band(void* p, int first, int last) {
  SorBatch& b = *static_cast<SorBatch*>(p);
  const int nx = b.stage->width, ny = b.stage->height, K = b.sweeps;
  const int own_lo = first + 1, own_hi = last + 1;
  const int lo = std::max(0, own_lo - K), hi = std::min(ny + 1, own_hi + K);
  const int ps = b.packed_stride;
  const size_t below = static_cast<size_t>(own_lo - lo), above = static_cast<size_t>(hi - own_hi);
  const size_t need = 2 * (below + above) * static_cast<size_t>(ps);
  // The band's own rows come over from the source into the destination,
  // where they are relaxed in place; row r no later than just before the
  // first half-sweep reaches row r - 1, so that it is still in the cache.
  int brought = own_lo - 1;
  auto bring = [&](int upto) {
    for (; brought < upto; ++brought) {
      const long at = static_cast<long>(brought + 1) * ps;
      std::memcpy(b.destination.odd + at, b.source.odd + at, sizeof(double) * ps);
      std::memcpy(b.destination.even + at, b.source.even + at, sizeof(double) * ps);
    }
  };

  FluidFlowCore::SorWork& w = *b.work;
  const int slot = w.next_slot.fetch_add(1, std::memory_order_relaxed);
  double* scratch = nullptr;
  bool own_scratch = false;
  if (slot < kSorScratchSlots) {
    auto& s = w.slots[slot];
    if (reserve_doubles(s.values, s.capacity, need)) scratch = s.values;
  }
  if (!scratch) {
    scratch = static_cast<double*>(kx_malloc(sizeof(double) * need, __FILE__, __LINE__));
    own_scratch = true;
  }
  if (!scratch) {
    // No room to relax ahead: these rows keep their values for this call.
    bring(own_hi);
    for (int r = own_lo; r <= own_hi; ++r)
      for (int k = 0; k < K; ++k) b.row_residuals[static_cast<long>(k) * ny + r - 1] = HUGE_VAL;
    return;
  }
  BandRows g;
  g.odd_below = scratch;
  g.even_below = scratch + below * ps;
  g.odd_above = scratch + 2 * below * ps;
  g.even_above = g.odd_above + above * ps;
  g.odd = b.destination.odd;
  g.even = b.destination.even;
  g.lo = lo;
  g.own_lo = own_lo;
  g.own_hi = own_hi;
  g.ps = ps;
  const long below_at = static_cast<long>(lo) * ps, above_at = static_cast<long>(own_hi + 1) * ps;
  std::memcpy(g.odd_below, b.source.odd + below_at, sizeof(double) * below * ps);
  std::memcpy(g.even_below, b.source.even + below_at, sizeof(double) * below * ps);
  std::memcpy(g.odd_above, b.source.odd + above_at, sizeof(double) * above * ps);
  std::memcpy(g.even_above, b.source.even + above_at, sizeof(double) * above * ps);

  // Half-sweep k relaxes rows r0(k)..r1(k): those whose neighbours are
  // still exact after half-sweep k - 1. The half-sweeps run as a wavefront,
  // half-sweep k two rows behind half-sweep k - 1, so that a row is taken
  // through all of them while it and its neighbours are in the cache: row r
  // then reads rows r - 1 and r + 1 just as half-sweep k - 1 left them, and
  // the half-sweep after it has not yet touched them.
  int r0[kSorSweepsPerCall], r1[kSorSweepsPerCall];
  for (int k = 0; k < K; ++k) {
    const int reach = K - 1 - k;  // rows past its own that are still exact after this one
    r0[k] = std::max(1, own_lo - reach);
    r1[k] = std::min(ny, own_hi + reach);
  }
  for (int t = r0[0]; t <= r1[K - 1] + 2 * (K - 1); ++t)
    for (int k = 0; k < K; ++k) {
      const int r = t - 2 * k;
      if (r < r0[k] || r > r1[k]) continue;
      if (k == 0) bring(std::min(r + 1, own_hi));
      const double sum = sor_relax_row(b, sor_row(b, g, nx, r, b.first_sweep + k),
                                       b.omega[k] * b.inv_centre);
      if (r >= own_lo && r <= own_hi) b.row_residuals[static_cast<long>(k) * ny + r - 1] = sum;
    }
  if (own_scratch) kx_free(scratch, __FILE__, __LINE__);
}

inline double sor_next_omega(double rho, double omega, int s) {
  return s == 1 ? 1.0 / (1.0 - rho * rho / 2.0) : 1.0 / (1.0 - rho * rho * omega / 4.0);
}

}  // namespace

bool FluidFlowCore::DIRECT_SOR(float aE, float aW, float aN, float aS, float aC, float* u, float* b,
                               int nx, int ny) {
  sor_stage.converged = false;
  if (nx < 1 || ny < 1 || !u || !b) return false;
  if (!sor_work) sor_work = fluid_new<SorWork>();
  if (!sor_work) return false;
  SorWork& w = *sor_work;
  const int stride = nx + 2;
  const int ps = nx / 2 + 2;
  const size_t grid = static_cast<size_t>(ps) * static_cast<size_t>(ny + 2);
  const size_t row_sums = static_cast<size_t>(kSorSweepsPerCall) * static_cast<size_t>(ny);
  if (!reserve_doubles(w.grids, w.grids_capacity, 5 * grid) ||
      !reserve_doubles(w.residuals, w.residuals_capacity, row_sums))
    return false;

  const double rho = 0.5 * (std::cos(kSorPi / nx) + std::cos(kSorPi / ny));
  double bnorm = 0.0;
  for (int r = 1; r <= ny; ++r)
    for (int c = 1; c <= nx; ++c) bnorm += std::fabs(static_cast<double>(b[r * stride + c]));
  const double eps = kSorTolerance * bnorm;
  const bool zero_rhs = bnorm < kSorZeroRhs;

  // Both solution pairs carry the border rows (never relaxed: a band copies
  // only the interior rows it owns into the other pair), the right-hand
  // side pair only matters inside.
  double* g0 = w.grids;
  SorRows A{g0, g0 + grid}, B{g0 + 2 * grid, g0 + 3 * grid};
  auto* rhs_odd = reinterpret_cast<float*>(g0 + 4 * grid);
  float* rhs_even = rhs_odd + grid;
  for (int r = 0; r <= ny + 1; ++r) {
    const float* row = u + static_cast<long>(r) * stride;
    const float* brow = b + static_cast<long>(r) * stride;
    const long o = static_cast<long>(r) * ps;
    const bool inside = r >= 1 && r <= ny;
    for (int c = 0; c < stride; c += 2) {
      A.even[o + c / 2] = row[c];
      rhs_even[o + c / 2] = inside ? brow[c] : 0.0f;
    }
    for (int c = 1; c < stride; c += 2) {
      A.odd[o + c / 2] = row[c];
      rhs_odd[o + c / 2] = inside ? brow[c] : 0.0f;
    }
  }
  for (const long o : {0L, static_cast<long>(ny + 1) * ps}) {
    std::memcpy(B.odd + o, A.odd + o, sizeof(double) * ps);
    std::memcpy(B.even + o, A.even + o, sizeof(double) * ps);
  }

  SorStage& st = sor_stage;
  st.east = aE;
  st.west = aW;
  st.north = aN;
  st.south = aS;
  st.centre = aC;
  st.solution = u;
  st.rhs = b;
  st.width = nx;
  st.height = ny;

  SorBatch batch;
  batch.stage = &st;
  batch.east = aE;
  batch.west = aW;
  batch.north = aN;
  batch.south = aS;
  batch.centre = aC;
  batch.inv_centre = 1.0 / static_cast<double>(aC);
  batch.unit_stencil = aE == -1.0f && aW == -1.0f && aN == -1.0f && aS == -1.0f && aC == 4.0f;
  batch.packed_stride = ps;
  batch.rhs_odd = rhs_odd;
  batch.rhs_even = rhs_even;
  batch.row_residuals = w.residuals;
  batch.work = &w;
  const bool threaded = sor_mp_threshold < nx && exec_fn && exec_user;

  double omega = 1.0;
  bool converged = false;
  SorRows* current = &A;
  SorRows* other = &B;
  for (int s = 1; s <= kSorMaxHalfSweeps && !converged;) {
    // The abort test is polled before each call, not each half-sweep.
    if (aborted()) break;
    // A zero right-hand side is done after the third half-sweep.
    const int K = std::min(zero_rhs ? 3 : kSorSweepsPerCall, kSorMaxHalfSweeps - s + 1);
    batch.first_sweep = s;
    batch.sweeps = K;
    for (int k = 0; k < K; ++k) {
      batch.omega[k] = omega;
      omega = sor_next_omega(rho, omega, s + k);
    }
    batch.source = *current;
    batch.destination = *other;
    st.half_sweep = s;
    st.omega = batch.omega[0];
    w.next_slot.store(0, std::memory_order_relaxed);
    if (threaded)
      exec_fn(exec_user, sor_batch_band, ny, &batch);
    else
      sor_batch_band(&batch, 0, ny - 1);
    std::swap(current, other);
    // The stage record ends with the half-sweep that met the tolerance.
    for (int k = 0; k < K && !converged; ++k) {
      if (s + k < 3) continue;
      if (!zero_rhs) {
        const double* sums = w.residuals + static_cast<long>(k) * ny;
        double residual = 0.0;
        for (int r = 0; r < ny; ++r) residual += sums[r];
        if (!(residual < eps)) continue;
      }
      converged = true;
      st.half_sweep = s + k;
    }
    s += K;
  }

  for (int r = 1; r <= ny; ++r) {
    float* row = u + static_cast<long>(r) * stride;
    const double* o = current->odd + static_cast<long>(r) * ps;
    const double* e = current->even + static_cast<long>(r) * ps;
    for (int c = 1; c <= nx; c += 2) row[c] = static_cast<float>(o[c / 2]);
    for (int c = 2; c <= nx; c += 2) row[c] = static_cast<float>(e[c / 2]);
  }
  st.converged = converged;
  return converged;
}

bool FluidFlowCore::DIRECT_GS(float* x, float* b, int nx, int ny) {
  const int stride = nx + 2;
  for (int sweep = 0; sweep < kGaussSeidelSweeps; ++sweep)
    for (int r = 1; r <= ny; ++r)
      for (int c = 1; c <= nx; ++c) {
        const int i = r * stride + c;
        x[i] = (x[i + 1] + x[i - 1] + x[i - stride] + x[i + stride] + b[i]) * 0.25f;
      }
  return true;
}
