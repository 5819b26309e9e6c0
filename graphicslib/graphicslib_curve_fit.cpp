// Schneider's curve fitting: chord-length parameters, a least-squares fit of
// the inner control points along fixed end tangents, Newton-Raphson
// reparameterisation, and recursive splitting at the point of largest error.
#include "graphicslib_curve_fit.h"

#include <cmath>

#include "graphicslib_geometry.h"
#include "graphicslib_paths.h"
#include "kx_heap.h"
#include "vecmath.h"

namespace {

constexpr int kMaxReparameterize = 4;
constexpr double kTiny = 1e-10;
// Handles longer than this many chords are cut back to kHandleCut chords.
constexpr double kMaxHandleChords = 3.0;
constexpr double kHandleCut = 0.3;
constexpr double kMinChord = 1e-6;

typedef double Bezier[4][3];

double b0_eval(double u) { return (1 - u) * (1 - u) * (1 - u); }
double b1_eval(double u) { return 3 * u * (1 - u) * (1 - u); }
double b2_eval(double u) { return 3 * u * u * (1 - u); }
double b3_eval(double u) { return u * u * u; }

void get_left_tangent(double (*points)[3], int i, double* out) {
  Vector3_Subtract(out, points[i + 1], points[i]);
  Vector3_Norm(out);
}
void get_right_tangent(double (*points)[3], int i, double* out) {
  Vector3_Subtract(out, points[i - 1], points[i]);
  Vector3_Norm(out);
}
void get_center_tangent(double (*points)[3], int i, double* out) {
  Vector3_Subtract(out, points[i - 1], points[i + 1]);
  Vector3_Norm(out);
}

// de Casteljau on x and y; z from the first control point.
void evaluate_bezier(int degree, const double (*v)[3], double t, double* out) {
  double tmp[4][2];
  for (int i = 0; i <= degree; ++i) {
    tmp[i][0] = v[i][0];
    tmp[i][1] = v[i][1];
  }
  for (int i = 1; i <= degree; ++i)
    for (int j = 0; j <= degree - i; ++j) {
      tmp[j][0] = (1 - t) * tmp[j][0] + t * tmp[j + 1][0];
      tmp[j][1] = (1 - t) * tmp[j][1] + t * tmp[j + 1][1];
    }
  Vector3_Set(out, tmp[0][0], tmp[0][1], v[0][2]);
}

double* chord_length_parameterize(double (*points)[3], int first, int last) {
  int n = last - first + 1;
  double* u = static_cast<double*>(kx_malloc(n * sizeof(double), __FILE__, __LINE__));
  if (!u) return nullptr;
  u[0] = 0.0;
  for (int k = 1; k < n; ++k)
    u[k] = u[k - 1] + Geom_Distance_Between_Points(points[first + k], points[first + k - 1]);
  double total = u[n - 1];
  // Coincident points have no chord to divide by: spread them evenly.
  for (int k = 1; k < n; ++k) u[k] = total > kTiny ? u[k] / total : double(k) / (n - 1);
  return u;
}

bool generate_bezier_segment(double (*points)[3], int first, int last, const double* u,
                             const double* t1, const double* t2, Bezier bez) {
  int n = last - first + 1;
  double* a = static_cast<double*>(kx_malloc(2 * 3 * n * sizeof(double), __FILE__, __LINE__));
  if (!a) return false;
  const double* d0 = points[first];
  const double* dl = points[last];
  double c00 = 0, c01 = 0, c11 = 0, x0 = 0, x1 = 0;
  for (int k = 0; k < n; ++k) {
    double* a1 = a + 6 * k;
    double* a2 = a1 + 3;
    Vector3_X_Scalar(a1, t1, b1_eval(u[k]));
    Vector3_X_Scalar(a2, t2, b2_eval(u[k]));
    c00 += Vector3_Dot(a1, a1);
    c01 += Vector3_Dot(a1, a2);
    c11 += Vector3_Dot(a2, a2);
    Vector3 t;
    double w0 = b0_eval(u[k]) + b1_eval(u[k]);
    double w1 = b2_eval(u[k]) + b3_eval(u[k]);
    for (int i = 0; i < 3; ++i) t[i] = points[first + k][i] - (d0[i] * w0 + dl[i] * w1);
    x0 += Vector3_Dot(a1, t);
    x1 += Vector3_Dot(a2, t);
  }
  kx_free(a, __FILE__, __LINE__);
  double c10 = c01;
  double det = c00 * c11 - c10 * c01;
  double alpha1, alpha2;
  if (std::fabs(det) > kTiny) {
    alpha1 = (x0 * c11 - x1 * c01) / det;
    alpha2 = (c00 * x1 - c01 * x0) / det;
  } else if (std::fabs(c00 + c01) > kTiny) {
    alpha1 = alpha2 = x0 / (c00 + c01);
  } else if (std::fabs(c10 + c11) > kTiny) {
    alpha1 = alpha2 = x1 / (c10 + c11);
  } else {
    alpha1 = alpha2 = 0.0;
  }
  if (!(alpha1 >= 0.0 && alpha2 >= 0.0)) alpha1 = alpha2 = Geom_Distance_Between_Points(d0, dl) / 3.0;
  Vector3_Copy(bez[0], d0);
  Vector3_Copy(bez[3], dl);
  for (int i = 0; i < 3; ++i) {
    bez[1][i] = d0[i] + t1[i] * alpha1;
    bez[2][i] = dl[i] + t2[i] * alpha2;
  }
  return true;
}

double find_max_error(double (*points)[3], int first, int last, const Bezier bez, const double* u,
                      int& split) {
  split = (first + last + 1) / 2;
  double max_d = 0.0;
  for (int i = first + 1; i < last; ++i) {
    Vector3 p, v;
    evaluate_bezier(3, bez, u[i - first], p);
    Vector3_Subtract(v, p, points[i]);
    v[2] = 0.0;
    double d = Vector3_Dot(v, v);
    if (d >= max_d) {
      max_d = d;
      split = i;
    }
  }
  return max_d;
}

double nr_root_find(const Bezier q, const double* p, double u) {
  double q1[3][3], q2[2][3];
  for (int i = 0; i < 3; ++i)
    for (int c = 0; c < 3; ++c) q1[i][c] = 3.0 * (q[i + 1][c] - q[i][c]);
  for (int i = 0; i < 2; ++i)
    for (int c = 0; c < 3; ++c) q2[i][c] = 2.0 * (q1[i + 1][c] - q1[i][c]);
  Vector3 qu, q1u, q2u;
  evaluate_bezier(3, q, u, qu);
  evaluate_bezier(2, q1, u, q1u);
  evaluate_bezier(1, q2, u, q2u);
  double dx = qu[0] - p[0], dy = qu[1] - p[1];
  double num = dx * q1u[0] + dy * q1u[1];
  double den = q1u[0] * q1u[0] + q1u[1] * q1u[1] + dx * q2u[0] + dy * q2u[1];
  if (den > 0.0) return u - num / den;
  // No Newton step: nudge u away from the side the error points to.
  if (num > 0.0) return 0.98 * u - 0.01;
  if (num == 0.0) return u;
  return 0.98 * u + 0.031;
}

double* reparameterize(double (*points)[3], int first, int last, const double* u,
                       const Bezier bez) {
  int n = last - first + 1;
  double* nu = static_cast<double*>(kx_malloc(n * sizeof(double), __FILE__, __LINE__));
  if (!nu) return nullptr;
  for (int k = 0; k < n; ++k) nu[k] = nr_root_find(bez, points[first + k], u[k]);
  return nu;
}

bool fit_cubic_add_curve_to(GraphicsPath* path, Bezier bez) {
  double chord = Geom_Distance_Between_Points(bez[0], bez[3]);
  if (chord > kMinChord) {
    for (int h = 0; h < 2; ++h) {
      double* end = h == 0 ? bez[0] : bez[3];
      double* handle = h == 0 ? bez[1] : bez[2];
      Vector3 d;
      Vector3_Subtract(d, handle, end);
      double len = Vector3_Length(d);
      if (len / chord > kMaxHandleChords) {
        Vector3_X_Scalar(d, kHandleCut * chord / len);
        Vector3_Add(handle, end, d);
      }
    }
  }
  return path->curve_to(bez[3], bez[1], bez[2]);
}

bool fit_cubic(GraphicsPath* path, double (*points)[3], int first, int last, const double* t1,
               const double* t2, double error) {
  if (last == first + 1) {
    path->line_to(points[last]);
    return true;
  }
  double* u = chord_length_parameterize(points, first, last);
  if (!u) return false;
  Bezier bez;
  int split;
  if (!generate_bezier_segment(points, first, last, u, t1, t2, bez)) {
    kx_free(u, __FILE__, __LINE__);
    return false;
  }
  double e = find_max_error(points, first, last, bez, u, split);
  if (e < error) {
    kx_free(u, __FILE__, __LINE__);
    fit_cubic_add_curve_to(path, bez);
    return true;
  }
  if (e < error * error) {
    for (int r = 0; r < kMaxReparameterize; ++r) {
      double* nu = reparameterize(points, first, last, u, bez);
      if (!nu) {
        kx_free(u, __FILE__, __LINE__);
        return false;
      }
      kx_free(u, __FILE__, __LINE__);
      u = nu;
      if (!generate_bezier_segment(points, first, last, u, t1, t2, bez)) {
        kx_free(u, __FILE__, __LINE__);
        return false;
      }
      e = find_max_error(points, first, last, bez, u, split);
      if (e < error) {
        kx_free(u, __FILE__, __LINE__);
        fit_cubic_add_curve_to(path, bez);
        return true;
      }
    }
  }
  kx_free(u, __FILE__, __LINE__);
  Vector3 tc;
  get_center_tangent(points, split, tc);
  if (!fit_cubic(path, points, first, split, t1, tc, error)) return false;
  Vector3_X_Scalar(tc, -1.0);
  return fit_cubic(path, points, split, last, tc, t2, error);
}

}  // namespace

bool graphicspath_fit_to_2D_points(GraphicsPath* path, double (*points)[3], int count,
                                   double error) {
  if (!path || !points || count < 1) return false;
  for (int i = 0; i < count; ++i) points[i][2] = 0.0;
  path->begin_path();
  path->set_continuity(0);
  path->start_path(points[0]);
  // A single point is a path of its start point alone: nothing to fit.
  if (count < 2) {
    path->end_path();
    return false;
  }
  Vector3 t1, t2;
  get_left_tangent(points, 0, t1);
  get_right_tangent(points, count - 1, t2);
  bool ok = fit_cubic(path, points, 0, count - 1, t1, t2, error);
  path->end_path();
  if (ok) {
    path->set_continuity(1);
    path->apply_continuity_to_path();
  }
  return ok;
}

bool GraphicsPath::fit_path_to_2D_points(double (*points)[3], int count, double error) {
  return graphicspath_fit_to_2D_points(this, points, count, error);
}
