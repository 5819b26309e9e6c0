// FluidFlowCore's back-tracing and the advection bands of the bordered grid.
//
// Outside the pressure solve, tracing is most of a step: every cell of the
// velocity and of each carried field is traced back over several steps, two
// or four velocity samples a step. Two things make it cheaper without
// changing a bit of any field:
// - On the bordered grid with bilinear samples (what the effects run), rows
//   are traced eight cells at a time where the processor has the vector
//   instructions, each lane doing the plain trace's operations in its
//   order, with no fused multiply-adds.
// - The carried fields of one step are traced back through the same
//   velocity from the same cells. With the weighting at 1 only the end of
//   the path is sampled, so the first field's trace keeps its end points
//   and the fields after it only sample there. Weighted along the path,
//   two fields of one size are traced together, each sampled at every step
//   of the one path.
// A sample of weight 0 adds a zero to the sum, which changes nothing as
// long as the sample is finite; both shortcuts skip such samples, and so
// run only on fields whose values are all far from overflow ("tame").
#include <atomic>
#include <cmath>
#include <cstddef>

#include "fluidlibcore_internal.h"
#include "fluidlibcore_solver.h"
#include "kx_heap.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define KX_FLUID_TRACE_LANES 1
#endif

namespace {

constexpr int kVelocityTraceSteps = 5;
// Values up to this size stay finite through the bilinear and bicubic
// samplers' weighted sums.
constexpr float kTameLimit = 1e36f;
constexpr int kLanes = 8;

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

// The weights of the carried field's samples along a trace of n steps:
// with weighting q, the samples from a = (n - 1) q on ramp up to 1.
struct TraceWeights {
  float a, span;
  TraceWeights(int n, float q)
      : a(static_cast<float>(n - 1) * q), span(static_cast<float>(n) - a) {}
  float at(int k) const { return clamp01((static_cast<float>(k + 1) - a) / span); }
};

// The value of a trace whose only weighted sample is its end point, from
// that sample: the sum and the weight sum as the trace forms them.
inline float end_value(float s, float w) {
  float sum = 0.0f;
  sum += w * s;
  return w > 0.0f ? sum / w : 0.0f;
}

inline float sample_carried(const ScalarField* S, float x, float y, bool cubic) {
  return S->values ? fluid_sampling::sample_scalar(S->grid_type, S->width, S->height, S->values,
                                                   static_cast<float>(S->width) * x + 1.0f,
                                                   static_cast<float>(S->height) * y + 1.0f, cubic,
                                                   false, 0.0f, 1.0f)
                   : 0.0f;
}

// A field the eight-lane rows can index with 32-bit offsets.
[[maybe_unused]] bool lane_sized(int width, int height) {
  return static_cast<long long>(width + 2) * (height + 2) < (1LL << 30);
}

// A scan for values beyond kTameLimit (or not numbers), storage line by
// line.
struct TameScan {
  const float* values;
  int stride;
  std::atomic<bool> wild{false};
};

void tame_scan_band(void* p, int first, int last) {
  auto& scan = *static_cast<TameScan*>(p);
  const float* v = scan.values + static_cast<long>(first) * scan.stride;
  const long n = static_cast<long>(last - first + 1) * scan.stride;
  int wild = 0;
  for (long i = 0; i < n; ++i) wild += !(std::fabs(v[i]) <= kTameLimit);
  if (wild) scan.wild.store(true, std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------------------
// The plain trace

namespace {

// The plain trace from (x, y) through V, carrying the fields S[0..count-1]
// (count 0 to 2) along the one path: each field's weighted value goes to
// values[i], as its own trace would give it.
void trace_carrying(const FluidFlowCore& solver, float& x, float& y, const VectorField* V, int n,
                    const ScalarField* const* S, int count, float q, float* values) {
  if (n < 1) n = 1;
  const float o = V->grid_type == 2 ? 1.0f : -0.5f;
  const float wv = static_cast<float>(V->width), hv = static_cast<float>(V->height);
  const bool cubic = solver.cubic_interpolation;
  // The fields' own samplers, inlined; a field without values reads 0.
  const bool have_v = V->x_values && V->y_values;
  auto sample = [&](float px, float py, float& vx, float& vy) {
    if (have_v)
      fluid_sampling::sample_vector(V->grid_type, V->width, V->height, V->x_values, V->y_values,
                                    o + wv * px, o + hv * py, vx, vy, cubic);
    else
      vx = vy = 0.0f;
  };
  const float h = (1.0f / static_cast<float>(n)) * solver.time_step;
  const TraceWeights weights(n, q);
  float sum[2] = {0.0f, 0.0f}, weight_sum = 0.0f;
  for (int k = 0; k < n; ++k) {
    float vx, vy;
    float k1x, k1y, k2x, k2y;
    sample(x, y, k1x, k1y);
    if (solver.trace_rk4) {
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
    if (count > 0) {
      const float w = weights.at(k);
      for (int i = 0; i < count; ++i) sum[i] += w * sample_carried(S[i], x, y, cubic);
      weight_sum += w;
    }
  }
  for (int i = 0; i < count; ++i) values[i] = weight_sum > 0.0f ? sum[i] / weight_sum : 0.0f;
}

}  // namespace

float FluidFlowCore::trace_position_thru_velocity(float x, float y, float& out_x, float& out_y,
                                                  VectorField* V, int n, ScalarField* S, float q) {
  const ScalarField* carried[1] = {S};
  float value = 0.0f;
  trace_carrying(*this, x, y, V, n, carried, S ? 1 : 0, q, &value);
  out_x = x;
  out_y = y;
  return value;
}

// ---------------------------------------------------------------------------
// Eight cells at a time

namespace {

// What the eight-lane trace reads: the bordered velocity's components, the
// step, and the carried field (null values: none) with its weights.
struct LaneTrace {
  const float *u, *v;
  int vw, vh;
  float h;
  int n;
  bool rk4;
  const float* s;
  const float* s2;  // a second carried field of s's size, sampled along the same path (or null)
  int sw, sh;
  TraceWeights weights{1, 1.0f};
  bool every_sample;  // a field that is not tame is sampled at weight 0 too
};

#ifdef KX_FLUID_TRACE_LANES

#define KX_AVX2 __attribute__((target("avx2")))

struct Axis8 {
  __m256i cell;
  __m256 t;
};

// The plain samplers' clamp of one axis: below lo (or not a number) to lo,
// above hi to hi; then the cell and the fraction within it.
KX_AVX2 inline Axis8 axis8(__m256 p, float lo, float hi) {
  const __m256 l = _mm256_set1_ps(lo), u = _mm256_set1_ps(hi);
  p = _mm256_blendv_ps(l, p, _mm256_cmp_ps(p, l, _CMP_GE_OQ));
  p = _mm256_blendv_ps(p, u, _mm256_cmp_ps(p, u, _CMP_GT_OQ));
  const __m256i cell = _mm256_cvttps_epi32(p);
  return {cell, _mm256_sub_ps(p, _mm256_cvtepi32_ps(cell))};
}

// The plain bilinear sample of cells at, at + 1 and the same in the next
// row, with fractions tx and ty.
KX_AVX2 inline __m256 bilinear8(const float* f, __m256i at, int stride, __m256 tx, __m256 ty) {
  const __m256i one = _mm256_set1_epi32(1);
  const __m256i next_row = _mm256_add_epi32(at, _mm256_set1_epi32(stride));
  const __m256 f00 = _mm256_i32gather_ps(f, at, 4);
  const __m256 f10 = _mm256_i32gather_ps(f, _mm256_add_epi32(at, one), 4);
  const __m256 f01 = _mm256_i32gather_ps(f, next_row, 4);
  const __m256 f11 = _mm256_i32gather_ps(f, _mm256_add_epi32(next_row, one), 4);
  const __m256 ones = _mm256_set1_ps(1.0f);
  const __m256 sx = _mm256_sub_ps(ones, tx), sy = _mm256_sub_ps(ones, ty);
  const __m256 left = _mm256_add_ps(_mm256_mul_ps(sy, f00), _mm256_mul_ps(ty, f01));
  const __m256 right = _mm256_add_ps(_mm256_mul_ps(sy, f10), _mm256_mul_ps(ty, f11));
  return _mm256_add_ps(_mm256_mul_ps(sx, left), _mm256_mul_ps(tx, right));
}

// The velocity at normalised positions, as the plain trace's sampler.
KX_AVX2 inline void velocity8(const LaneTrace& t, __m256 x, __m256 y, __m256& vx, __m256& vy) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const Axis8 ax = axis8(_mm256_add_ps(one, _mm256_mul_ps(_mm256_set1_ps(static_cast<float>(t.vw)), x)),
                         0.5f, static_cast<float>(t.vw) + 0.5f);
  const Axis8 ay = axis8(_mm256_add_ps(one, _mm256_mul_ps(_mm256_set1_ps(static_cast<float>(t.vh)), y)),
                         0.5f, static_cast<float>(t.vh) + 0.5f);
  const int stride = t.vw + 2;
  const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(ay.cell, _mm256_set1_epi32(stride)), ax.cell);
  vx = bilinear8(t.u, at, stride, ax.t, ay.t);
  vy = bilinear8(t.v, at, stride, ax.t, ay.t);
}

// Where the carried fields are sampled at normalised positions, as
// sample_carried finds it: the cells and the fractions.
struct CarriedAt8 {
  __m256i at;
  __m256 tx, ty;
};

KX_AVX2 inline CarriedAt8 carried_at8(const LaneTrace& t, __m256 x, __m256 y) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const Axis8 ax = axis8(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(static_cast<float>(t.sw)), x), one),
                         0.0f, static_cast<float>(t.sw) + fluid_sampling::kScalarEdgeFraction);
  const Axis8 ay = axis8(_mm256_add_ps(_mm256_mul_ps(_mm256_set1_ps(static_cast<float>(t.sh)), y), one),
                         0.0f, static_cast<float>(t.sh) + fluid_sampling::kScalarEdgeFraction);
  const __m256i at = _mm256_add_epi32(_mm256_mullo_epi32(ay.cell, _mm256_set1_epi32(t.sw + 2)), ax.cell);
  return {at, ax.t, ay.t};
}

KX_AVX2 inline __m256 carried8(const LaneTrace& t, const float* field, const CarriedAt8& c) {
  return bilinear8(field, c.at, t.sw + 2, c.tx, c.ty);
}

// p - by * v, a move along the trace.
KX_AVX2 inline __m256 step(__m256 p, __m256 by, __m256 v) { return _mm256_sub_ps(p, _mm256_mul_ps(by, v)); }

// trace_position_thru_velocity for eight positions; x and y become the
// traced ones. With a carried field, its weighted value along the path goes
// to values[0], and the second field's to values[1].
KX_AVX2 inline void trace8(const LaneTrace& t, __m256& x, __m256& y, __m256* values = nullptr) {
  const __m256 h = _mm256_set1_ps(t.h), half_h = _mm256_set1_ps(0.5f * t.h);
  const __m256 sixth = _mm256_set1_ps(6.0f), third = _mm256_set1_ps(3.0f), half = _mm256_set1_ps(0.5f);
  __m256 sum = _mm256_setzero_ps(), sum2 = _mm256_setzero_ps();
  float weight_sum = 0.0f;
  for (int k = 0; k < t.n; ++k) {
    __m256 k1x, k1y, k2x, k2y, vx, vy;
    velocity8(t, x, y, k1x, k1y);
    if (t.rk4) {
      __m256 k3x, k3y, k4x, k4y;
      velocity8(t, step(x, half_h, k1x), step(y, half_h, k1y), k2x, k2y);
      velocity8(t, step(x, half_h, k2x), step(y, half_h, k2y), k3x, k3y);
      velocity8(t, step(x, h, k3x), step(y, h, k3y), k4x, k4y);
      vx = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_div_ps(k1x, sixth), _mm256_div_ps(k2x, third)),
                                       _mm256_div_ps(k3x, third)),
                         _mm256_div_ps(k4x, sixth));
      vy = _mm256_add_ps(_mm256_add_ps(_mm256_add_ps(_mm256_div_ps(k1y, sixth), _mm256_div_ps(k2y, third)),
                                       _mm256_div_ps(k3y, third)),
                         _mm256_div_ps(k4y, sixth));
    } else {
      velocity8(t, step(x, h, k1x), step(y, h, k1y), k2x, k2y);
      vx = _mm256_mul_ps(half, _mm256_add_ps(k1x, k2x));
      vy = _mm256_mul_ps(half, _mm256_add_ps(k1y, k2y));
    }
    x = step(x, h, vx);
    y = step(y, h, vy);
    if (t.s) {
      const float w = t.weights.at(k);
      if (w == 0.0f && !t.every_sample) continue;
      const CarriedAt8 at = carried_at8(t, x, y);
      sum = _mm256_add_ps(sum, _mm256_mul_ps(_mm256_set1_ps(w), carried8(t, t.s, at)));
      if (t.s2) sum2 = _mm256_add_ps(sum2, _mm256_mul_ps(_mm256_set1_ps(w), carried8(t, t.s2, at)));
      weight_sum += w;
    }
  }
  if (!values) return;
  const __m256 total = _mm256_set1_ps(weight_sum);
  values[0] = weight_sum > 0.0f ? _mm256_div_ps(sum, total) : _mm256_setzero_ps();
  values[1] = weight_sum > 0.0f ? _mm256_div_ps(sum2, total) : _mm256_setzero_ps();
}

// The normalised x of cells c .. c + 7 of a row of `columns`.
KX_AVX2 inline __m256 columns8(int c, int columns) {
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  const __m256 index = _mm256_cvtepi32_ps(_mm256_add_epi32(_mm256_set1_epi32(c - 1), lanes));
  return _mm256_div_ps(index, _mm256_set1_ps(static_cast<float>(columns)));
}

KX_AVX2 inline __m256 wrap8(__m256 p) {
  const __m256 zero = _mm256_setzero_ps(), one = _mm256_set1_ps(1.0f);
  const __m256 up = _mm256_cmp_ps(p, zero, _CMP_LT_OQ), down = _mm256_cmp_ps(p, one, _CMP_GT_OQ);
  const __m256 q = _mm256_blendv_ps(p, _mm256_sub_ps(p, one), down);
  return _mm256_blendv_ps(q, _mm256_add_ps(p, one), up);
}

KX_AVX2 void velocity_advect_row8(const LaneTrace& t, bool wrap_x, bool wrap_y, float y, int c,
                                  int columns, float* dx, float* dy) {
  __m256 px = columns8(c, columns), py = _mm256_set1_ps(y);
  trace8(t, px, py);
  if (wrap_x) px = wrap8(px);
  if (wrap_y) py = wrap8(py);
  __m256 vx, vy;
  velocity8(t, px, py, vx, vy);
  _mm256_storeu_ps(dx + c, vx);
  _mm256_storeu_ps(dy + c, vy);
}

// Cells c .. c + 7: traced (their end points kept in ends_x, ends_y, cell
// c at index c - 1, when given), or sampled at the end points kept there
// when `reuse`. The second carried field's values go to out2.
KX_AVX2 void scalar_advect_row8(const LaneTrace& t, float y, int c, int columns, float* out, float* out2,
                                float* ends_x, float* ends_y, bool reuse) {
  __m256 px, py;
  if (reuse) {
    px = _mm256_loadu_ps(ends_x + c - 1);
    py = _mm256_loadu_ps(ends_y + c - 1);
  } else {
    px = columns8(c, columns);
    py = _mm256_set1_ps(y);
    if (!ends_x) {
      __m256 values[2];
      trace8(t, px, py, values);
      _mm256_storeu_ps(out + c, values[0]);
      if (t.s2) _mm256_storeu_ps(out2 + c, values[1]);
      return;
    }
    LaneTrace path_only = t;
    path_only.s = nullptr;
    trace8(path_only, px, py);
    _mm256_storeu_ps(ends_x + c - 1, px);
    _mm256_storeu_ps(ends_y + c - 1, py);
  }
  const float w = t.weights.at(t.n - 1);
  const __m256 sum =
      _mm256_add_ps(_mm256_setzero_ps(), _mm256_mul_ps(_mm256_set1_ps(w), carried8(t, t.s, carried_at8(t, px, py))));
  _mm256_storeu_ps(out + c, w > 0.0f ? _mm256_div_ps(sum, _mm256_set1_ps(w)) : _mm256_setzero_ps());
}

#undef KX_AVX2
#endif  // KX_FLUID_TRACE_LANES

// Sets up the eight-lane trace through V (and the carried field S, when
// given) with the solver's settings; false where those rows cannot run
// (no vector unit, bicubic samples, another grid type, a field without
// values), and the cells go through the plain trace.
bool lane_trace_setup(const FluidFlowCore& solver, const VectorField* V, int n, const ScalarField* S,
                      const ScalarField* S2, float q, bool every_sample, LaneTrace& t) {
#ifdef KX_FLUID_TRACE_LANES
  if (!fluid_sampling::have_avx2() || solver.cubic_interpolation) return false;
  if (V->grid_type != 2 || !V->x_values || !V->y_values || !lane_sized(V->width, V->height))
    return false;
  if (S && (S->grid_type != 2 || !S->values || !lane_sized(S->width, S->height))) return false;
  if (S2 && (!S || !S2->values || S2->grid_type != 2 || S2->width != S->width || S2->height != S->height))
    return false;
  t.u = V->x_values;
  t.v = V->y_values;
  t.vw = V->width;
  t.vh = V->height;
  t.n = n < 1 ? 1 : n;
  t.h = (1.0f / static_cast<float>(t.n)) * solver.time_step;
  t.rk4 = solver.trace_rk4;
  t.s = S ? S->values : nullptr;
  t.s2 = S2 ? S2->values : nullptr;
  t.sw = S ? S->width : 0;
  t.sh = S ? S->height : 0;
  t.weights = TraceWeights(t.n, q);
  t.every_sample = every_sample;
  return true;
#else
  (void)solver, (void)V, (void)n, (void)S, (void)S2, (void)q, (void)every_sample, (void)t;
  return false;
#endif
}

// Is a tame field's trace of n steps with weighting q its end point's
// sample alone (every earlier weight 0)?
bool only_end_weighted(int n, float q) {
  const TraceWeights w(n, q);
  for (int k = 0; k + 1 < n; ++k)
    if (w.at(k) != 0.0f) return false;
  return true;
}

bool some_weight_zero(int n, float q) {
  const TraceWeights w(n, q);
  for (int k = 0; k < n; ++k)
    if (w.at(k) == 0.0f) return true;
  return false;
}

// Are all of a bordered field's values within kTameLimit? The rows are
// scanned in bands through the solver's executor.
bool field_is_tame(const FluidFlowCore& solver, const ScalarField* S) {
  if (!S->values || S->grid_type != 2) return false;
  TameScan scan;
  scan.values = S->values;
  scan.stride = S->width + 2;
  const int lines = S->height + 2;
  if (solver.exec_fn && solver.exec_user)
    solver.exec_fn(solver.exec_user, tame_scan_band, lines, &scan);
  else
    tame_scan_band(&scan, 0, lines - 1);
  return !scan.wild.load(std::memory_order_relaxed);
}

}  // namespace

// ---------------------------------------------------------------------------
// The end points shared by one step's carried fields

struct FluidFlowCore::TracePaths {
  float* x = nullptr;  // normalised end points, row after row of width
  float* y = nullptr;
  size_t capacity = 0;
  int width = 0, height = 0;
  bool live = false;   // within a step's scalar fields
  bool valid = false;  // x and y hold this step's end points for width x height
  std::atomic<bool> cut_short{false};  // a band stopped at the abort test

  ~TracePaths() { release(); }
  void release() {
    if (x) kx_free(x, __FILE__, __LINE__);
    if (y) kx_free(y, __FILE__, __LINE__);
    x = y = nullptr;
    capacity = 0;
  }
  bool reserve(size_t n) {
    if (capacity >= n) return true;
    release();
    x = static_cast<float*>(kx_malloc(sizeof(float) * n, __FILE__, __LINE__));
    y = static_cast<float*>(kx_malloc(sizeof(float) * n, __FILE__, __LINE__));
    if (!x || !y) {
      release();
      return false;
    }
    capacity = n;
    return true;
  }
};

void FluidFlowCore::share_scalar_traces(bool on) {
  if (on && !trace_paths) trace_paths = fluid_new<TracePaths>();
  if (!trace_paths) return;
  trace_paths->live = on;
  trace_paths->valid = false;
}

void FluidFlowCore::release_trace_paths() {
  delete trace_paths;
  trace_paths = nullptr;
}

// ---------------------------------------------------------------------------
// Advection bands

void FluidFlowCore::DIRECT_velocity_advect_band(void* p, int first, int last) {
  auto* s = static_cast<FluidFlowCore*>(p);
  const VelocityAdvectStage& st = s->velocity_advect_stage;
  const int stride = st.columns + 2;
  float *dx, *dy;
  st.destination->get_component_pointers(&dx, &dy);
  const VectorField* f = st.source;
  LaneTrace lanes;
  [[maybe_unused]] const bool wide = !st.cubic && lane_trace_setup(*s, f, kVelocityTraceSteps, nullptr, nullptr, 1.0f, false, lanes);
  const bool wrap_x = !st.textured && st.wrap_x, wrap_y = !st.textured && st.wrap_y;
  for (int r = first + 1; r <= last + 1; ++r) {
    if (s->aborted()) return;
    const float y = static_cast<float>(r - 1) / static_cast<float>(st.rows);
    int c = 1;
#ifdef KX_FLUID_TRACE_LANES
    if (wide)
      for (; c + kLanes - 1 <= st.columns; c += kLanes)
        velocity_advect_row8(lanes, wrap_x, wrap_y, y, c, st.columns, dx + r * stride, dy + r * stride);
#endif
    for (; c <= st.columns; ++c) {
      const float x = static_cast<float>(c - 1) / static_cast<float>(st.columns);
      float px, py;
      s->trace_position_thru_velocity(x, y, px, py, st.source, kVelocityTraceSteps, nullptr, 1.0f);
      if (wrap_x) px = wrap_once(px);
      if (wrap_y) py = wrap_once(py);
      float vx = 0.0f, vy = 0.0f;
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
  float* out2 = st.sampled2 ? st.destination2->values : nullptr;
  const ScalarField* carried[2] = {st.sampled, st.sampled2};
  const int carried_count = st.sampled2 ? 2 : 1;
  // Sharing: the end points are kept (fill) or read (reuse), a row of
  // `columns` per interior row; cell c of a row at index c - 1.
  TracePaths* paths = st.share == ScalarAdvectStage::kNone ? nullptr : s->trace_paths;
  const bool reuse = st.share == ScalarAdvectStage::kReuse;
  const int n = st.steps < 1 ? 1 : st.steps;
  const float end_weight = TraceWeights(n, st.weighting).at(n - 1);
  LaneTrace lanes;
  [[maybe_unused]] const bool wide =
      lane_trace_setup(*s, st.velocity, n, st.sampled, st.sampled2, st.weighting, !st.tame, lanes);
  for (int r = first + 1; r <= last + 1; ++r) {
    if (s->aborted()) {
      if (paths) paths->cut_short.store(true, std::memory_order_relaxed);
      if (out2) s->scalar_pair_cut_short.store(true, std::memory_order_relaxed);
      return;
    }
    const float y = static_cast<float>(r - 1) / static_cast<float>(st.rows);
    float* ends_x = paths ? paths->x + static_cast<long>(r - 1) * st.columns : nullptr;
    float* ends_y = paths ? paths->y + static_cast<long>(r - 1) * st.columns : nullptr;
    float* row = out + r * stride;
    float* row2 = out2 ? out2 + r * stride : nullptr;
    int c = 1;
#ifdef KX_FLUID_TRACE_LANES
    if (wide)
      for (; c + kLanes - 1 <= st.columns; c += kLanes)
        scalar_advect_row8(lanes, y, c, st.columns, row, row2, ends_x, ends_y, reuse);
#endif
    for (; c <= st.columns; ++c) {
      float px, py;
      if (!paths) {
        float values[2];
        px = static_cast<float>(c - 1) / static_cast<float>(st.columns);
        py = y;
        trace_carrying(*s, px, py, st.velocity, st.steps, carried, carried_count, st.weighting, values);
        row[c] = values[0];
        if (row2) row2[c] = values[1];
        continue;
      }
      if (reuse) {
        px = ends_x[c - 1];
        py = ends_y[c - 1];
      } else {
        const float x = static_cast<float>(c - 1) / static_cast<float>(st.columns);
        s->trace_position_thru_velocity(x, y, px, py, st.velocity, st.steps, nullptr, 1.0f);
        ends_x[c - 1] = px;
        ends_y[c - 1] = py;
      }
      row[c] = end_value(sample_carried(st.sampled, px, py, st.cubic), end_weight);
    }
  }
}

// The advection stage of S into work (and S2 into work2, when given) with
// the solver's settings, sharing nothing yet.
FluidFlowCore::ScalarAdvectStage& FluidFlowCore::scalar_advect_setup(ScalarField* S, ScalarField* work,
                                                                     ScalarField* S2, ScalarField* work2) {
  ScalarAdvectStage& st = scalar_advect_stage;
  st.sampled = S;
  st.destination = work;
  st.sampled2 = S2;
  st.destination2 = work2;
  st.textured = texture_u_field && texture_v_field;
  st.velocity = velocity;
  st.cubic = cubic_interpolation;
  st.wrap_x = wrap_x;
  st.wrap_y = wrap_y;
  st.rows = S->height;
  st.columns = S->width;
  st.steps = trace_steps;
  st.weighting = trace_weighting;
  st.share = ScalarAdvectStage::kNone;
  return st;
}

// The advection of a carried field S into work: every cell's back-trace
// through the velocity, weighted along the path. The fields of one step
// whose weighting leaves only the end point share their traces: the first
// one keeps its end points for the rest.
void FluidFlowCore::DIRECT_scalar_advect(ScalarField* S, ScalarField* work) {
  ScalarAdvectStage& st = scalar_advect_setup(S, work, nullptr, nullptr);
  const int n = st.steps < 1 ? 1 : st.steps;
  // Only a field whose samples of weight 0 may be skipped needs the scan.
  st.tame = some_weight_zero(n, st.weighting) && field_is_tame(*this, S);
  TracePaths* paths = trace_paths;
  if (paths && paths->live && st.tame && only_end_weighted(n, st.weighting)) {
    if (paths->valid && paths->width == st.columns && paths->height == st.rows) {
      st.share = ScalarAdvectStage::kReuse;
    } else if (paths->reserve(static_cast<size_t>(st.columns) * static_cast<size_t>(st.rows))) {
      paths->valid = false;
      paths->width = st.columns;
      paths->height = st.rows;
      paths->cut_short.store(false, std::memory_order_relaxed);
      st.share = ScalarAdvectStage::kFill;
    }
  }
  mp_exec(DIRECT_scalar_advect_band, st.rows);
  if (st.share == ScalarAdvectStage::kFill)
    paths->valid = !paths->cut_short.load(std::memory_order_relaxed);
}

// The advection of two carried fields of one size, S into work and S2 into
// scalar_pair_work (made or remade to their size), along one trace a cell:
// what the two DIRECT_scalar_advect calls give, bit for bit. Only a trace weighted along its path gains from it
// (one weighted at its end alone is shared through its end points), and
// only fields whose samples of weight 0 are treated alike can share a path.
// False, with nothing done, where the pair does not qualify; true with
// scalar_pair_cut_short set when the abort test stopped a band.
bool FluidFlowCore::DIRECT_scalar_advect_pair(ScalarField* S, ScalarField* work, ScalarField* S2) {
  if (!S || !S2 || !work || S == S2 || work == S || work == S2) return false;
  for (const ScalarField* f : {S, S2, work})
    if (f->grid_type != 2 || !f->values || f->width != S->width || f->height != S->height) return false;
  const int n = trace_steps < 1 ? 1 : trace_steps;
  if (only_end_weighted(n, trace_weighting)) return false;
  const bool zeros = some_weight_zero(n, trace_weighting);
  const bool tame = zeros && field_is_tame(*this, S);
  if (tame != (zeros && field_is_tame(*this, S2))) return false;
  ScalarField*& work2 = scalar_pair_work;
  if (work2 && (work2->width != S->width || work2->height != S->height)) {
    delete work2;
    work2 = nullptr;
  }
  if (!work2) work2 = fluid_new<ScalarField>(S->width, S->height, 2);
  if (!work2 || !work2->values) return false;
  ScalarAdvectStage& st = scalar_advect_setup(S, work, S2, work2);
  st.tame = tame;
  scalar_pair_cut_short.store(false, std::memory_order_relaxed);
  mp_exec(DIRECT_scalar_advect_band, st.rows);
  st.sampled2 = st.destination2 = nullptr;
  return true;
}
