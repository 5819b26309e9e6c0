// Geometry and curve helpers: pure functions over the caller's arrays.
#include "graphicslib_geometry.h"

#include <cmath>

namespace {

constexpr double kTiny = 1e-10;
// Two 2-D directions whose cross product squared is below this fraction of
// the product of their squared lengths count as parallel.
constexpr double kParallelTolerance = 1e-9;
constexpr double kTwoPi = 6.283185307179586476925286766559;

inline double clamp01(double s) {
  if (!(s >= 0.0)) return 0.0;  // NaN too
  if (s > 1.0) return 1.0;
  return s;
}

// Hermite basis (h00, h10, h01, h11) at s through the basis matrix, the form
// the trail drawing relies on for bit-identical points.
void hermite_basis(double s, double* h) {
  static const Matrix4 kBasis = {2, 1, -2, 1, -3, -2, 3, -1, 0, 1, 0, 0, 1, 0, 0, 0};
  Vector4 pw = {s * s * s, s * s, s, 1.0};
  Matrix4_X_Vector4(h, kBasis, pw);
}

void hermite_combine(const double* h, const double* p0, const double* t0, const double* p1,
                     const double* t1, double* out) {
  Vector3 acc, term;
  Vector3_X_Scalar(acc, p0, h[0]);
  Vector3_X_Scalar(term, t0, h[1]);
  Vector3_Add(acc, term);
  Vector3_X_Scalar(term, p1, h[2]);
  Vector3_Add(acc, term);
  Vector3_X_Scalar(term, t1, h[3]);
  Vector3_Add(acc, term);
  Vector3_Copy(out, acc);
}

void curve_point_tangent(const double (*points)[3], int count, int index, double* tangent,
                         double tension) {
  if (index < 0) index = 0;
  if (index > count - 1) index = count - 1;
  double k = (1.0 - tension) / 2.0;
  Vector3 q;
  if (index == 0) {
    // mirror p1 about p0 to make the missing predecessor
    for (int i = 0; i < 3; ++i) q[i] = points[0][i] - (points[1][i] - points[0][i]);
    for (int i = 0; i < 3; ++i) tangent[i] = (points[1][i] - q[i]) * k;
  } else if (index == count - 1) {
    const double* a = points[count - 1];
    const double* b = points[count - 2];
    for (int i = 0; i < 3; ++i) q[i] = a[i] + (a[i] - b[i]);
    for (int i = 0; i < 3; ++i) tangent[i] = (q[i] - b[i]) * k;
  } else {
    for (int i = 0; i < 3; ++i) tangent[i] = (points[index + 1][i] - points[index - 1][i]) * k;
  }
}

void hermite_curve_segment(const double (*points)[3], int count, int segment, double* out,
                           bool clamp_tangents, double s) {
  s = clamp01(s);
  const double* p0 = points[segment];
  const double* p1 = points[segment + 1];
  Vector3 t0, t1;
  curve_point_tangent(points, count, segment, t0, 0.0);
  curve_point_tangent(points, count, segment + 1, t1, 0.0);
  double dx = p1[0] - p0[0];
  if (clamp_tangents && std::fabs(dx) >= kTiny) {
    // keeps a y(x) curve monotone within a monotone segment
    double m = 3.0 * (p1[1] - p0[1]) / dx;
    Vector3_Clamp(t0, 0.0, m);
    Vector3_Clamp(t1, 0.0, m);
  }
  Vector4 h;
  hermite_basis(s, h);
  hermite_combine(h, p0, t0, p1, t1, out);
}

bool segment_point(int type, const double (*points)[3], int count, int i, double f, double* out,
                   bool clamp_tangents) {
  if (type != 1 && type != 2) return false;
  if (i >= count - 1) {
    Vector3_Copy(out, points[count - 1]);
    return true;
  }
  if (type == 1)
    Vector3_Lerp(out, points[i], points[i + 1], f);
  else
    hermite_curve_segment(points, count, i, out, clamp_tangents, f);
  return true;
}

}  // namespace

void Geom_Normalize_Plane(double* plane) { Vector3_Norm(plane); }

void Geom_Plane_From_Vector(double* plane, const double* v) {
  double len = Vector3_Length(v);
  if (len <= kTiny) {
    // no direction: a unit z normal through the origin rather than garbage
    plane[0] = 0.0;
    plane[1] = 0.0;
    plane[2] = 1.0;
    plane[3] = 0.0;
    return;
  }
  Vector3_Norm(plane, v);
  plane[3] = len;
}

void Geom_Project_Vector3_Onto_Plane(double* out, const double* v, const double* plane) {
  double d = Vector3_Dot(v, plane);
  for (int i = 0; i < 3; ++i) out[i] = v[i] - plane[i] * d;
}

void Geom_Find_Plane_Relative_Coord_System(const double* plane, double* origin, double* u,
                                           double* v, double* n) {
  Vector3_Copy(n, plane);
  Vector3_Norm(n);
  Vector3_X_Scalar(origin, n, plane[3]);
  if (std::fabs(n[0]) >= std::fabs(n[1])) {
    double l = std::sqrt(n[0] * n[0] + n[2] * n[2]);
    Vector3_Set(u, n[2] / l, 0.0, -n[0] / l);
  } else {
    double l = std::sqrt(n[1] * n[1] + n[2] * n[2]);
    Vector3_Set(u, 0.0, n[2] / l, -n[1] / l);
  }
  Vector3_Cross(v, n, u);
}

void Geom_Point_In_Plane_Relative_Coord_System(double* out, const double* c, const double* origin,
                                               const double* u, const double* v, const double* n) {
  for (int i = 0; i < 3; ++i) out[i] = origin[i] + c[0] * u[i] + c[1] * v[i] + c[2] * n[i];
}

void Geom_Cartesian_To_Spherical(double* out, const double* p) {
  double r = Vector3_Length(p);
  if (std::fabs(r) < kTiny) {
    Vector3_Set(out, r, 0.0, 0.0);
    return;
  }
  double theta = std::acos(p[2] / r);
  double phi = std::atan2(p[1], p[0]);
  if (phi < 0.0) phi += kTwoPi;
  Vector3_Set(out, r, phi, theta);
}

void Geom_Spherical_To_Cartesian(double* out, const double* s) {
  double r = s[0], theta = s[2];
  double phi = std::fmod(s[1], kTwoPi);
  if (phi < 0.0) phi += kTwoPi;
  Vector3_Set(out, r * std::sin(theta) * std::cos(phi), r * std::sin(theta) * std::sin(phi),
              r * std::cos(theta));
}

int Geom_Homogeneous_Point_Clip(const double* p, const double* lo, const double* hi) {
  double w = p[3];
  int code = 0;
  if (!(p[0] >= lo[0] * w)) code |= 1;
  if (p[0] > hi[0] * w) code |= 2;
  if (!(p[1] >= lo[1] * w)) code |= 4;
  if (p[1] > hi[1] * w) code |= 8;
  if (!(p[2] >= lo[2] * w)) code |= 16;
  if (p[2] > hi[2] * w) code |= 32;
  return code;
}

void Geom_Select_Corner_From_Bounds(double* out, const double* lo, const double* hi, int corner) {
  // x, y, z from hi (1) or lo (0); the upper face runs round the face
  static const int kPick[8][3] = {{0, 0, 0}, {1, 0, 0}, {0, 1, 0}, {1, 1, 0},
                                  {0, 0, 1}, {1, 0, 1}, {1, 1, 1}, {0, 1, 1}};
  if (corner < 1 || corner > 8) return;
  for (int i = 0; i < 3; ++i) out[i] = kPick[corner - 1][i] ? hi[i] : lo[i];
}

double Geom_Distance_To_Line(const double* p, const double* a, const double* b) {
  Vector3 d, ap;
  Vector3_Subtract(d, b, a);
  Vector3_Subtract(ap, p, a);
  double dd = Vector3_Dot(d, d);
  if (dd < kTiny) return Vector3_Length(ap);
  Vector3 f;
  double k = Vector3_Dot(d, ap) / dd;
  for (int i = 0; i < 3; ++i) f[i] = a[i] + d[i] * k;
  return Geom_Distance_Between_Points(p, f);
}

double Geom_Distance_Between_Points(const double* a, const double* b) {
  Vector3 d;
  Vector3_Subtract(d, a, b);
  return Vector3_Length(d);
}

void Geom_2D_Normal_To_Line_Segment(double* out, const double* a, const double* b) {
  double dx = b[0] - a[0], dy = b[1] - a[1];
  double len = std::sqrt(dx * dx + dy * dy);
  Vector3_Set(out, 0.0, 0.0, 0.0);
  if (len >= kTiny) Vector3_Set(out, (a[1] - b[1]) / len, (b[0] - a[0]) / len, 0.0);
}

bool Geom_2D_Intersection_Point_Of_Lines(double* out, const double* p0, const double* d0,
                                         const double* p1, const double* d1) {
  double wx = p1[0] - p0[0], wy = p1[1] - p0[1];
  double k = d0[0] * d1[1] - d0[1] * d1[0];
  if (k * k <= kParallelTolerance * (d0[0] * d0[0] + d0[1] * d0[1]) *
                   (d1[0] * d1[0] + d1[1] * d1[1]))
    return false;
  double t = (wx * d1[1] - d1[0] * wy) / k;
  for (int i = 0; i < 3; ++i) out[i] = p0[i] + t * d0[i];
  return true;
}

void Hermite_Interpolate(const double* p0, const double* t0, const double* p1, const double* t1,
                         double s, double* out) {
  Vector4 h;
  hermite_basis(clamp01(s), h);
  hermite_combine(h, p0, t0, p1, t1, out);
}

bool Interpolate_Curve(int type, const double (*points)[3], int count, double t, double* out,
                       bool clamp_tangents) {
  if (count <= 1) return false;
  double u = (count - 1) * clamp01(t);
  int i = static_cast<int>(u);
  return segment_point(type, points, count, i, u - i, out, clamp_tangents);
}

bool Interpolate_Curve_By_Segment(int type, const double (*points)[3], int count, double x,
                                  double* out, bool clamp_tangents) {
  if (count <= 1) return false;
  int i = 0;
  double f = 0.0;
  if (x >= 0.0) {
    if (x > count - 1) x = count - 1;
    i = static_cast<int>(x);
    f = x - i;
  }
  return segment_point(type, points, count, i, f, out, clamp_tangents);
}

bool Interpolate_Curve_At_X(int type, const double (*points)[3], int count, double x, double* out,
                            bool clamp_tangents) {
  if (count < 2) return false;
  int seg = -1;
  for (int i = 0; i + 1 < count; ++i) {
    if (points[i][0] <= x && x <= points[i + 1][0]) {
      seg = i;
      break;
    }
  }
  if (seg < 0) return false;
  Vector3_Copy(out, points[seg]);
  double dx = points[seg + 1][0] - points[seg][0];
  if (std::fabs(dx) < kTiny) return true;
  if (type != 1 && type != 2) return false;
  double f = (x - points[seg][0]) / dx;
  Vector3 tmp;
  segment_point(type, points, count, seg, f, tmp, clamp_tangents);
  Vector3_Copy(out, tmp);
  return true;
}
