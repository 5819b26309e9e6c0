// FluidFlowCore on the bordered grid (type 2): back-tracing, the velocity
// and scalar steps, vorticity confinement, walls and barriers, the low-pass
// that stands for diffusion and the SOR pressure projection.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <initializer_list>

#include "fluidlibcore_internal.h"
#include "fluidlibcore_solver.h"
#include "kx_heap.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace {

constexpr int kVelocityTraceSteps = 5;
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

inline float clamp01(float w) {
  if (!(w > 0.0f)) return 0.0f;  // NaN as well
  return w > 1.0f ? 1.0f : w;
}

// Wraps a traced coordinate once into 0..1.
inline float wrap_once(float p) {
  if (p < 0.0f) return p + 1.0f;
  if (p > 1.0f) return p - 1.0f;
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------
// Back-tracing

float FluidFlowCore::trace_position_thru_velocity(float x, float y, float& out_x, float& out_y,
                                                  VectorField* V, int n, ScalarField* S, float q) {
  if (n < 1) n = 1;
  const float o = V->grid_type == 2 ? 1.0f : -0.5f;
  const float wv = static_cast<float>(V->width), hv = static_cast<float>(V->height);
  const bool cubic = cubic_interpolation;
  // The fields' own samplers, inlined; a field without values reads 0.
  const bool have_v = V->x_values && V->y_values;
  auto sample = [&](float px, float py, float& vx, float& vy) {
    if (have_v)
      fluid_sampling::sample_vector(V->grid_type, V->width, V->height, V->x_values, V->y_values,
                                    o + wv * px, o + hv * py, vx, vy, cubic);
    else
      vx = vy = 0.0f;
  };
  const float h = (1.0f / static_cast<float>(n)) * time_step;
  const float a = static_cast<float>(n - 1) * q;
  const float span = static_cast<float>(n) - a;
  float sum = 0.0f, weight_sum = 0.0f;
  for (int k = 0; k < n; ++k) {
    float vx, vy;
    float k1x, k1y, k2x, k2y;
    sample(x, y, k1x, k1y);
    if (trace_rk4) {
      float k3x, k3y, k4x, k4y;
      sample(x - 0.5f * h * k1x, y - 0.5f * h * k1y, k2x, k2y);
      sample(x - 0.5f * h * k2x, y - 0.5f * h * k2y, k3x, k3y);
      sample(x - h * k3x, y - h * k3y, k4x, k4y);
      vx = k1x / 6.0f + k2x / 3.0f + k3x / 3.0f + k4x / 6.0f;
      vy = k1y / 6.0f + k2y / 3.0f + k3y / 3.0f + k4y / 6.0f;
    } else {
      sample(x - h * k1x, y - h * k1y, k2x, k2y);
      vx = 0.5f * (k1x + k2x);
      vy = 0.5f * (k1y + k2y);
    }
    x -= h * vx;
    y -= h * vy;
    if (S) {
      const float s = S->values ? fluid_sampling::sample_scalar(
                                      S->grid_type, S->width, S->height, S->values,
                                      static_cast<float>(S->width) * x + 1.0f,
                                      static_cast<float>(S->height) * y + 1.0f, cubic, false, 0.0f, 1.0f)
                                : 0.0f;
      const float w = clamp01((static_cast<float>(k + 1) - a) / span);
      sum += w * s;
      weight_sum += w;
    }
  }
  out_x = x;
  out_y = y;
  return weight_sum > 0.0f ? sum / weight_sum : 0.0f;
}

// ---------------------------------------------------------------------------
// Advection bands

void FluidFlowCore::DIRECT_velocity_advect_band(void* p, int first, int last) {
  auto* s = static_cast<FluidFlowCore*>(p);
  const VelocityAdvectStage& st = s->velocity_advect_stage;
  const int stride = st.columns + 2;
  float *dx, *dy;
  st.destination->get_component_pointers(&dx, &dy);
  for (int r = first + 1; r <= last + 1; ++r) {
    if (s->aborted()) return;
    const float y = static_cast<float>(r - 1) / static_cast<float>(st.rows);
    for (int c = 1; c <= st.columns; ++c) {
      const float x = static_cast<float>(c - 1) / static_cast<float>(st.columns);
      float px, py;
      s->trace_position_thru_velocity(x, y, px, py, st.source, kVelocityTraceSteps, nullptr, 1.0f);
      if (!st.textured) {
        if (st.wrap_x) px = wrap_once(px);
        if (st.wrap_y) py = wrap_once(py);
      }
      float vx = 0.0f, vy = 0.0f;
      const VectorField* f = st.source;
      if (f->x_values && f->y_values)
        fluid_sampling::sample_vector(f->grid_type, f->width, f->height, f->x_values, f->y_values,
                                      static_cast<float>(f->width) * px + 1.0f,
                                      static_cast<float>(f->height) * py + 1.0f, vx, vy, st.cubic);
      dx[r * stride + c] = vx;
      dy[r * stride + c] = vy;
    }
  }
}

void FluidFlowCore::DIRECT_scalar_advect_band(void* p, int first, int last) {
  auto* s = static_cast<FluidFlowCore*>(p);
  const ScalarAdvectStage& st = s->scalar_advect_stage;
  const int stride = st.columns + 2;
  float* out = st.destination->values;
  for (int r = first + 1; r <= last + 1; ++r) {
    if (s->aborted()) return;
    const float y = static_cast<float>(r - 1) / static_cast<float>(st.rows);
    for (int c = 1; c <= st.columns; ++c) {
      const float x = static_cast<float>(c - 1) / static_cast<float>(st.columns);
      float px, py;
      out[r * stride + c] = s->trace_position_thru_velocity(x, y, px, py, st.velocity, st.steps,
                                                            st.sampled, st.weighting);
    }
  }
}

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
    own_work = new (std::nothrow) ScalarField(sw, sh, 2);
    if (!own_work) return false;
    work = own_work;
  }
  ScalarAdvectStage& st = scalar_advect_stage;
  st.sampled = S;
  st.destination = work;
  st.textured = texture_u_field && texture_v_field;
  st.velocity = velocity;
  st.cubic = cubic_interpolation;
  st.wrap_x = wrap_x;
  st.wrap_y = wrap_y;
  st.rows = sh;
  st.columns = sw;
  st.steps = trace_steps;
  st.weighting = trace_weighting;
  mp_exec(DIRECT_scalar_advect_band, sh);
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

void FluidFlowCore::DIRECT_SOR_band(void* p, int first, int last) {
  auto* s = static_cast<FluidFlowCore*>(p);
  const SorStage& st = s->sor_stage;
  const int nx = st.width, stride = nx + 2;
  float* u = st.solution;
  const float* b = st.rhs;
  const double relax = st.omega * (1.0 / static_cast<double>(st.centre));
  for (int r = first + 1; r <= last + 1; ++r) {
    double sum = 0.0;
    const int c0 = ((st.half_sweep + r) & 1) ? 1 : 2;
    for (int c = c0; c <= nx; c += 2) {
      const int i = r * stride + c;
      const float res = st.east * u[i + 1] + st.west * u[i - 1] + st.north * u[i + stride] +
                        st.south * u[i - stride] + st.centre * u[i] - b[i];
      u[i] = static_cast<float>(u[i] - static_cast<double>(res) * relax);
      sum += std::fabs(static_cast<double>(res));
    }
    s->sor_row_residuals[r - 1] = sum;
  }
}

// ---------------------------------------------------------------------------
// Red-black SOR
//
// For the sweeps the solution and the right-hand side are split by column
// parity into two packed grids, so that a half-sweep reads and writes the
// cells of its colour, and their neighbours, as contiguous runs. Every cell
// is updated with the same operations in the same order as in place.
//
// From the third half-sweep on, the convergence test sums the colour's
// absolute residuals per row in column order, then the rows in row order,
// so that the total does not depend on how the rows were split into bands.
// That ordered sum is a chain of dependent additions costlier than the
// sweep, so the sweep takes a quick sum in lane order instead. Both add the
// same non-negative terms and differ by far less than a millionth of
// either; only when the quick sum lies that close to the tolerance (or is
// not a number) does the ordered sum decide, from each row's residuals as
// the sweep kept them.

namespace {

constexpr double kSorDecisionMargin = 1e-6;
// The residuals are kept once the last quick sum is within this factor of
// the tolerance; before that a copy of the solution is taken every so many
// half-sweeps.
constexpr double kSorKeepFactor = 4.0;
constexpr int kSorSaveInterval = 32;

struct SorPass {
  const FluidFlowCore::SorStage* stage;
  double relax;
  float* odd;  // columns 1, 3, 5, ... of every row, border rows included
  float* even;  // columns 0, 2, 4, ...
  float* rhs_odd;
  float* rhs_even;
  int packed_stride;
  bool sum_residuals;  // the quick sums
  bool keep_residuals;
  float* residuals;  // per row, the colour's residuals in column order
  double* quick_sums;  // per row
};

// One row's cells of the colour and their neighbours, as runs of count.
struct SorRow {
  float* cell;
  const float *east, *west, *north, *south, *rhs;
  int count;
};

inline SorRow sor_row(const SorPass& p, int r) {
  const int nx = p.stage->width, ps = p.packed_stride;
  const long o = static_cast<long>(r) * ps;
  if (((p.stage->half_sweep + r) & 1) != 0)  // columns 1, 3, ...
    return {p.odd + o, p.even + o + 1, p.even + o, p.odd + o + ps, p.odd + o - ps, p.rhs_odd + o,
            (nx + 1) / 2};
  return {p.even + o + 1, p.odd + o + 1, p.odd + o, p.even + o + ps + 1, p.even + o - ps + 1,
          p.rhs_even + o + 1, nx / 2};
}

// Cells j.. of a row one at a time; returns their part of the quick sum.
inline double sor_cells_scalar(const SorPass& pass, const SorRow& row, int j, float* kept) {
  const FluidFlowCore::SorStage& st = *pass.stage;
  double sum = 0.0;
  for (; j < row.count; ++j) {
    const float res = st.east * row.east[j] + st.west * row.west[j] + st.north * row.north[j] +
                      st.south * row.south[j] + st.centre * row.cell[j] - row.rhs[j];
    row.cell[j] = static_cast<float>(row.cell[j] - static_cast<double>(res) * pass.relax);
    if (kept) kept[j] = res;
    if (pass.sum_residuals) sum += std::fabs(static_cast<double>(res));
  }
  return sum;
}

inline float* sor_kept_row(const SorPass& pass, int r) {
  return pass.keep_residuals ? pass.residuals + static_cast<long>(r - 1) * pass.packed_stride
                             : nullptr;
}

void sor_rows_scalar(const SorPass& pass, int first, int last) {
  for (int r = first + 1; r <= last + 1; ++r) {
    float* kept = sor_kept_row(pass, r);
    const double sum = sor_cells_scalar(pass, sor_row(pass, r), 0, kept);
    if (pass.sum_residuals) pass.quick_sums[r - 1] = sum;
  }
}

#if defined(__x86_64__) || defined(__i386__)
// Eight cells at a time, each lane doing the scalar loop's operations in
// its order and precision, with no fused multiply-adds, so the updates
// match it to the bit.
__attribute__((target("avx2"))) void sor_rows_avx2(const SorPass& pass, int first, int last) {
  const FluidFlowCore::SorStage& st = *pass.stage;
  const __m256 east = _mm256_set1_ps(st.east), west = _mm256_set1_ps(st.west);
  const __m256 north = _mm256_set1_ps(st.north), south = _mm256_set1_ps(st.south);
  const __m256 centre = _mm256_set1_ps(st.centre);
  const __m256 magnitude = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
  const __m256d relax = _mm256_set1_pd(pass.relax);
  for (int r = first + 1; r <= last + 1; ++r) {
    const SorRow row = sor_row(pass, r);
    float* kept = sor_kept_row(pass, r);
    __m256d quick_lo = _mm256_setzero_pd(), quick_hi = _mm256_setzero_pd();
    int j = 0;
    for (; j + 8 <= row.count; j += 8) {
      const __m256 cell = _mm256_loadu_ps(row.cell + j);
      __m256 t = _mm256_add_ps(_mm256_mul_ps(east, _mm256_loadu_ps(row.east + j)),
                               _mm256_mul_ps(west, _mm256_loadu_ps(row.west + j)));
      t = _mm256_add_ps(t, _mm256_mul_ps(north, _mm256_loadu_ps(row.north + j)));
      t = _mm256_add_ps(t, _mm256_mul_ps(south, _mm256_loadu_ps(row.south + j)));
      t = _mm256_add_ps(t, _mm256_mul_ps(centre, cell));
      const __m256 res = _mm256_sub_ps(t, _mm256_loadu_ps(row.rhs + j));
      const __m128 res_lo = _mm256_castps256_ps128(res), res_hi = _mm256_extractf128_ps(res, 1);
      const __m256d next_lo =
          _mm256_sub_pd(_mm256_cvtps_pd(_mm256_castps256_ps128(cell)),
                        _mm256_mul_pd(_mm256_cvtps_pd(res_lo), relax));
      const __m256d next_hi =
          _mm256_sub_pd(_mm256_cvtps_pd(_mm256_extractf128_ps(cell, 1)),
                        _mm256_mul_pd(_mm256_cvtps_pd(res_hi), relax));
      _mm256_storeu_ps(row.cell + j,
                       _mm256_set_m128(_mm256_cvtpd_ps(next_hi), _mm256_cvtpd_ps(next_lo)));
      if (kept) _mm256_storeu_ps(kept + j, res);
      if (pass.sum_residuals) {
        const __m256 m = _mm256_and_ps(res, magnitude);
        quick_lo = _mm256_add_pd(quick_lo, _mm256_cvtps_pd(_mm256_castps256_ps128(m)));
        quick_hi = _mm256_add_pd(quick_hi, _mm256_cvtps_pd(_mm256_extractf128_ps(m, 1)));
      }
    }
    const double tail = sor_cells_scalar(pass, row, j, kept);
    if (pass.sum_residuals) {
      alignas(32) double lanes[4];
      _mm256_store_pd(lanes, _mm256_add_pd(quick_lo, quick_hi));
      pass.quick_sums[r - 1] = tail + ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3]));
    }
  }
}

bool sor_have_avx2() {
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
}
#endif

void sor_pass_band(void* p, int first, int last) {
  const SorPass& pass = *static_cast<const SorPass*>(p);
#if defined(__x86_64__) || defined(__i386__)
  if (sor_have_avx2()) {
    sor_rows_avx2(pass, first, last);
    return;
  }
#endif
  sor_rows_scalar(pass, first, last);
}

// Rows first..last (0 .. ny + 1) of f, columns 0 .. nx + 1, into the packed
// grids.
void sor_pack(const float* f, int nx, int first, int last, float* odd, float* even, int ps) {
  const int stride = nx + 2;
  for (int r = first; r <= last; ++r) {
    const float* row = f + static_cast<long>(r) * stride;
    float* o = odd + static_cast<long>(r) * ps;
    float* e = even + static_cast<long>(r) * ps;
    for (int c = 0; c < stride; c += 2) e[c / 2] = row[c];
    for (int c = 1; c < stride; c += 2) o[c / 2] = row[c];
  }
}

struct SorRun {
  FluidFlowCore* solver;
  SorPass pass;
  double rho, eps;
  bool zero_rhs;
  double omega;
  bool converged;
  double last_estimate;
};

inline double sor_next_omega(double rho, double omega, int s) {
  return s == 1 ? 1.0 / (1.0 - rho * rho / 2.0) : 1.0 / (1.0 - rho * rho * omega / 4.0);
}

enum class SorNext { kGoOn, kStop, kReplay };

// The test after half-sweep s: go on (with the stage set for s + 1), stop,
// or replay s to keep its residuals because the quick sum could not decide.
SorNext sor_after_sweep(SorRun& run, int s) {
  FluidFlowCore& f = *run.solver;
  if (s >= 3) {
    if (run.zero_rhs) {
      run.converged = true;
      return SorNext::kStop;
    }
    const int ny = f.sor_stage.height;
    double estimate = 0.0;
    for (int r = 0; r < ny; ++r) estimate += run.pass.quick_sums[r];
    run.last_estimate = estimate;
    if (!(estimate > run.eps * (1.0 + kSorDecisionMargin))) {
      bool below = estimate < run.eps * (1.0 - kSorDecisionMargin);
      if (!below) {
        if (!run.pass.keep_residuals) return SorNext::kReplay;
        double residual = 0.0;
        for (int r = 1; r <= ny; ++r) {
          const int n = sor_row(run.pass, r).count;
          const float* kept = sor_kept_row(run.pass, r);
          double sum = 0.0;
          for (int k = 0; k < n; ++k) sum += std::fabs(static_cast<double>(kept[k]));
          f.sor_row_residuals[r - 1] = sum;
          residual += sum;
        }
        below = residual < run.eps;
      }
      if (below) {
        run.converged = true;
        return SorNext::kStop;
      }
    }
  }
  run.omega = sor_next_omega(run.rho, run.omega, s);
  if (s >= kSorMaxHalfSweeps || f.aborted()) return SorNext::kStop;
  f.sor_stage.half_sweep = s + 1;
  f.sor_stage.omega = run.omega;
  run.pass.relax = run.omega * (1.0 / static_cast<double>(f.sor_stage.centre));
  return SorNext::kGoOn;
}

}  // namespace

bool FluidFlowCore::DIRECT_SOR(float aE, float aW, float aN, float aS, float aC, float* u, float* b,
                               int nx, int ny) {
  if (nx < 1 || ny < 1 || !u || !b) return false;
  if (sor_row_capacity < ny) {
    auto* rows = static_cast<double*>(kx_malloc(sizeof(double) * static_cast<size_t>(ny), __FILE__, __LINE__));
    if (!rows) return false;
    if (sor_row_residuals) kx_free(sor_row_residuals, __FILE__, __LINE__);
    sor_row_residuals = rows;
    sor_row_capacity = ny;
  }
  const int stride = nx + 2;
  SorRun run;
  run.solver = this;
  run.rho = 0.5 * (std::cos(kSorPi / nx) + std::cos(kSorPi / ny));
  double bnorm = 0.0;
  for (int r = 1; r <= ny; ++r)
    for (int c = 1; c <= nx; ++c) bnorm += std::fabs(static_cast<double>(b[r * stride + c]));
  run.eps = kSorTolerance * bnorm;
  // A zero right-hand side stops after the third half-sweep whatever the
  // residual.
  run.zero_rhs = bnorm < kSorZeroRhs;
  run.omega = 1.0;
  run.converged = false;

  SorPass& pass = run.pass;
  pass.stage = &sor_stage;
  pass.packed_stride = nx / 2 + 2;
  const size_t grid = static_cast<size_t>(pass.packed_stride) * static_cast<size_t>(ny + 2);
  auto* block = static_cast<float*>(kx_malloc(sizeof(float) * 7 * grid, __FILE__, __LINE__));
  double* quick = static_cast<double*>(kx_malloc(sizeof(double) * static_cast<size_t>(ny), __FILE__, __LINE__));
  if (!block || !quick) {
    if (block) kx_free(block, __FILE__, __LINE__);
    if (quick) kx_free(quick, __FILE__, __LINE__);
    return false;
  }
  pass.odd = block;
  pass.even = block + grid;
  pass.rhs_odd = block + 2 * grid;
  pass.rhs_even = block + 3 * grid;
  pass.residuals = block + 4 * grid;
  pass.quick_sums = quick;
  sor_pack(u, nx, 0, ny + 1, pass.odd, pass.even, pass.packed_stride);
  sor_pack(b, nx, 1, ny, pass.rhs_odd, pass.rhs_even, pass.packed_stride);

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
  st.half_sweep = 1;
  st.omega = run.omega;
  pass.relax = run.omega * (1.0 / static_cast<double>(aC));
  pass.sum_residuals = pass.keep_residuals = false;
  run.last_estimate = HUGE_VAL;
  const bool threaded = sor_mp_threshold < nx && exec_fn && exec_user;
  auto sweep = [&] {
    if (threaded)
      exec_fn(exec_user, sor_pass_band, ny, &pass);
    else
      sor_pass_band(&pass, 0, ny - 1);
  };
  // Far from the tolerance the residuals are not kept; instead a copy of the
  // solution from a recent half-sweep lets the rare undecided one be redone
  // with them, every value as it was.
  float* saved = pass.residuals + grid;
  int saved_sweep = 0;
  double saved_omega = 0.0;
  if (!aborted()) {
    for (int s = 1;; ++s) {
      pass.sum_residuals = s >= 3 && !run.zero_rhs;
      pass.keep_residuals =
          pass.sum_residuals && !(run.last_estimate > kSorKeepFactor * run.eps);
      if (!pass.keep_residuals && (saved_sweep == 0 || s - saved_sweep >= kSorSaveInterval)) {
        std::memcpy(saved, pass.odd, sizeof(float) * 2 * grid);
        saved_sweep = s;
        saved_omega = run.omega;
      }
      sweep();
      SorNext next = sor_after_sweep(run, s);
      if (next == SorNext::kReplay) {
        std::memcpy(pass.odd, saved, sizeof(float) * 2 * grid);
        double omega = saved_omega;
        for (int k = saved_sweep; k <= s; ++k) {
          st.half_sweep = k;
          st.omega = omega;
          pass.relax = omega * (1.0 / static_cast<double>(aC));
          pass.sum_residuals = pass.keep_residuals = k == s;
          sweep();
          omega = sor_next_omega(run.rho, omega, k);
        }
        next = sor_after_sweep(run, s);
      }
      if (next != SorNext::kGoOn) break;
    }
  }

  for (int r = 1; r <= ny; ++r) {
    float* row = u + static_cast<long>(r) * stride;
    const float* o = pass.odd + static_cast<long>(r) * pass.packed_stride;
    const float* e = pass.even + static_cast<long>(r) * pass.packed_stride;
    for (int c = 1; c <= nx; c += 2) row[c] = o[c / 2];
    for (int c = 2; c <= nx; c += 2) row[c] = e[c / 2];
  }
  kx_free(block, __FILE__, __LINE__);
  kx_free(quick, __FILE__, __LINE__);
  return run.converged;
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
