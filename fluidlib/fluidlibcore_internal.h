// Grid sampling shared by the fields and the solver's inner loops: the
// solver's back-tracing samples the fields millions of times per step, and
// these inline here where a call into the field would not.
#ifndef KX_FLUIDLIB_FLUIDLIBCORE_INTERNAL_H
#define KX_FLUIDLIB_FLUIDLIBCORE_INTERNAL_H

#include <cmath>
#include <new>
#include <utility>

#include "kx_heap.h"

// An object the solver cannot do without, made without throwing: one that
// cannot be had is noted with the framework, so that the frame it was asked
// for fails instead of going on without it.
template <class T, class... Args>
T* fluid_new(Args&&... args) {
  T* made = new (std::nothrow) T(std::forward<Args>(args)...);
  if (!made) kx_note_out_of_memory(sizeof(T));
  return made;
}

namespace fluid_sampling {

// The vector rows of the trace and the relaxation run where the processor
// has AVX2, the plain loops elsewhere; both give the same bits.
inline bool have_avx2() {
#if defined(__x86_64__) || defined(__i386__)
  static const bool yes = __builtin_cpu_supports("avx2");
  return yes;
#else
  return false;
#endif
}

// Largest position past the last stored cell a type-2 scalar sample reads,
// so that its right neighbour is still a stored cell.
constexpr float kScalarEdgeFraction = 0.999f;

inline float hermite(float t, float pm1, float p0, float p1, float p2) {
  float t2 = t * t, t3 = t2 * t;
  float h00 = 2 * t3 - 3 * t2 + 1;
  float h01 = -2 * t3 + 3 * t2;
  float h10 = t3 - 2 * t2 + t;
  float h11 = t3 - t2;
  return h00 * p0 + h10 * (p1 - pm1) * 0.5f + h01 * p1 + h11 * (p2 - p0) * 0.5f;
}

inline float bilinear(const float* v, int stride, int x0, int x1, int y0, int y1, float tx,
                      float ty) {
  return (1 - tx) * ((1 - ty) * v[y0 * stride + x0] + ty * v[y1 * stride + x0]) +
         tx * ((1 - ty) * v[y0 * stride + x1] + ty * v[y1 * stride + x1]);
}

inline float bicubic(const float* v, int stride, const int* xi, const int* yi, float tx,
                     float ty) {
  float r[4];
  for (int k = 0; k < 4; k++) {
    const float* row = v + (long)yi[k] * stride;
    r[k] = hermite(tx, row[xi[0]], row[xi[1]], row[xi[2]], row[xi[3]]);
  }
  return hermite(ty, r[0], r[1], r[2], r[3]);
}

// Sampling indices of one axis for the scalar field: {i-1, i0, i1, i+2}.
inline void scalar_axis(int grid_type, int size, float x, int* idx, float& t) {
  if (grid_type == 1) {
    float fl = floorf(x);
    if (!(fl == fl)) fl = 0.0f;  // a NaN position samples the first cell
    float c = fl < 0.0f ? 0.0f : (fl > (float)(size - 1) ? (float)(size - 1) : fl);
    int i0 = (int)c;
    // The right neighbour comes from the unclamped floor, so left of the
    // grid both indices stay on the first column.
    float n1 = fl + 1.0f;
    n1 = n1 < 0.0f ? 0.0f : (n1 > (float)(size - 1) ? (float)(size - 1) : n1);
    idx[1] = i0;
    idx[2] = (int)n1;
    idx[0] = i0 == 0 ? size - 1 : i0 - 1;
    idx[3] = (i0 + 2) % size;
    t = x - fl;
  } else {
    float hi = (float)size + kScalarEdgeFraction;
    float p = x;
    if (!(p >= 0.0f)) p = 0.0f;
    if (p > hi) p = hi;
    int i0 = (int)p;
    idx[1] = i0;
    idx[2] = i0 + 1;
    idx[0] = i0 - 1 > 0 ? i0 - 1 : 0;
    idx[3] = i0 + 2 < size + 1 ? i0 + 2 : size + 1;
    t = p - (float)i0;
  }
}

// Sampling indices of one axis for the vector field: periodic on type 1.
inline void vector_axis(int grid_type, int size, float x, int* idx, float& t) {
  if (grid_type == 1) {
    double fl = floor((double)x);
    if (!std::isfinite(fl)) fl = 0.0;
    double m = fmod(fl, (double)size);
    if (m < 0) m += size;
    int i0 = (int)m;
    idx[1] = i0;
    idx[2] = (i0 + 1) % size;
    idx[0] = i0 == 0 ? size - 1 : i0 - 1;
    idx[3] = (i0 + 2) % size;
    t = (float)((double)x - fl);
    if (!std::isfinite(x)) t = 0.0f;
  } else {
    float p = x;
    if (!(p >= 0.5f)) p = 0.5f;
    if (p > (float)size + 0.5f) p = (float)size + 0.5f;
    int i0 = (int)p;
    idx[1] = i0;
    idx[2] = i0 + 1;
    idx[0] = i0 - 1 > 0 ? i0 - 1 : 0;
    idx[3] = i0 + 2 < size + 1 ? i0 + 2 : size + 1;
    t = p - (float)i0;
  }
}

// The samples of VectorField::evaluate and ScalarField::evaluate on their
// storage (grid type 1 or 2, values present).
inline void sample_vector(int grid_type, int width, int height, const float* xs, const float* ys,
                          float x, float y, float& vx, float& vy, bool cubic) {
  int xi[4], yi[4];
  float tx, ty;
  vector_axis(grid_type, width, x, xi, tx);
  vector_axis(grid_type, height, y, yi, ty);
  const int st = grid_type == 2 ? width + 2 : width;
  if (cubic) {
    vx = bicubic(xs, st, xi, yi, tx, ty);
    vy = bicubic(ys, st, xi, yi, tx, ty);
  } else {
    vx = bilinear(xs, st, xi[1], xi[2], yi[1], yi[2], tx, ty);
    vy = bilinear(ys, st, xi[1], xi[2], yi[1], yi[2], tx, ty);
  }
}

inline float sample_scalar(int grid_type, int width, int height, const float* values, float x,
                           float y, bool cubic, bool clamp, float lo, float hi) {
  int xi[4], yi[4];
  float tx, ty;
  scalar_axis(grid_type, width, x, xi, tx);
  scalar_axis(grid_type, height, y, yi, ty);
  const int st = grid_type == 2 ? width + 2 : width;
  float r = cubic ? bicubic(values, st, xi, yi, tx, ty)
                  : bilinear(values, st, xi[1], xi[2], yi[1], yi[2], tx, ty);
  if (clamp) {
    if (!(r >= lo))
      r = lo;
    else if (r > hi)
      r = hi;
  }
  return r;
}

}  // namespace fluid_sampling

#endif  // KX_FLUIDLIB_FLUIDLIBCORE_INTERNAL_H
