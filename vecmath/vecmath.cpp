// Vector and matrix maths: straight-line double arithmetic, no allocation,
// in-place forms through a stack temporary.
#include "vecmath.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "kx_log.h"
#include "noiselib.h"

namespace {

// Below this a length or a homogeneous w counts as zero.
constexpr double kTinyLength = 1e-10;

// The lower bound is tested first, so with lo above hi an x below lo gives lo and any other x
// gives hi. Callers that accept bounds in either order swap them beforehand.
inline double clamp_lo_first(double x, double lo, double hi) {
  // "not >= lo" so that NaN lands on the lower bound
  if (!(x >= lo)) return lo;
  if (x > hi) return hi;
  return x;
}

}  // namespace

// ---------------------------------------------------------------- Vector3

void Vector3_Set(double* v, double x, double y, double z) {
  v[0] = x;
  v[1] = y;
  v[2] = z;
}

// Copies from index 0 upwards, so dst may equal src, but a dst that starts inside src would
// overwrite elements before they are read.
void Vector3_Copy(double* dst, const double* src) {
  for (int i = 0; i < 3; ++i) dst[i] = src[i];
}

// The in-place forms pass v as both source and destination. That works because each component
// depends only on the component with the same index.
void Vector3_X_Scalar(double* v, double s) { Vector3_X_Scalar(v, v, s); }
void Vector3_X_Scalar(double* dst, const double* src, double s) {
  for (int i = 0; i < 3; ++i) dst[i] = src[i] * s;
}

void Vector3_Add(double* v, double s) { Vector3_Add(v, v, s); }
void Vector3_Add(double* dst, const double* src, double s) {
  for (int i = 0; i < 3; ++i) dst[i] = src[i] + s;
}

void Vector3_Subtract(double* v, double s) { Vector3_Subtract(v, v, s); }
void Vector3_Subtract(double* dst, const double* src, double s) {
  for (int i = 0; i < 3; ++i) dst[i] = src[i] - s;
}

void Vector3_Add(double* a, const double* b) { Vector3_Add(a, a, b); }
void Vector3_Add(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 3; ++i) dst[i] = a[i] + b[i];
}

void Vector3_Subtract(double* a, const double* b) { Vector3_Subtract(a, a, b); }
void Vector3_Subtract(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 3; ++i) dst[i] = a[i] - b[i];
}

// Component by component, giving a vector; Vector3_Dot and Vector3_Cross are the other two
// products.
void Vector3_Multiply(double* a, const double* b) { Vector3_Multiply(a, a, b); }
void Vector3_Multiply(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 3; ++i) dst[i] = a[i] * b[i];
}

double Vector3_Dot(const double* a, const double* b) {
  return a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
}

// dst must not be a or b: dst[0] is written before a[0] and b[0] are read for the other two
// components, and there is no temporary here.
void Vector3_Cross(double* dst, const double* a, const double* b) {
  dst[0] = a[1] * b[2] - a[2] * b[1];
  dst[1] = a[2] * b[0] - a[0] * b[2];
  dst[2] = a[0] * b[1] - a[1] * b[0];
}

// The squares are summed without scaling, so components around 1e155 overflow to infinity although
// the length itself would fit in a double.
double Vector3_Length(const double* v) { return std::sqrt(Vector3_Dot(v, v)); }

double Vector3_Norm(double* v) { return Vector3_Norm(v, v); }
// Returns the length before scaling, so the caller can tell whether a direction existed: (3,4,0)
// returns 5 and stores (0.6,0.8,0).
double Vector3_Norm(double* dst, const double* src) {
  double len = Vector3_Length(src);
  // For a length of 1e-10 or less, or NaN, dst is not written; a separate dst keeps its earlier
  // contents, so check the returned length before using it.
  if (len > kTinyLength) Vector3_X_Scalar(dst, src, 1.0 / len);
  return len;
}

// t is not limited to 0..1: t = 2 goes as far beyond b as b is from a. t = 0 gives a exactly for
// finite input, while t = 1 can miss b by rounding.
void Vector3_Lerp(double* dst, const double* a, const double* b, double t) {
  for (int i = 0; i < 3; ++i) dst[i] = a[i] + (b[i] - a[i]) * t;
}

// With w = 1 the vector counts as a point, so the translation column of a 4x4 matrix applies to
// it.
void Vector3_To_Vector4(double* dst4, const double* src) {
  dst4[0] = src[0];
  dst4[1] = src[1];
  dst4[2] = src[2];
  dst4[3] = 1.0;
}

// Drops w without dividing by it; Vector4_To_Vector3 is the form that divides.
void Vector3_Extract_From_Vector4(double* dst, const double* src4) { Vector3_Copy(dst, src4); }
// Only the first three elements are written, so dst4 keeps its own w.
void Vector3_Insert_Into_Vector4(double* dst4, const double* src) { Vector3_Copy(dst4, src); }

void Vector3_Clamp(double* v, double lo, double hi) { Vector3_Clamp(v, v, lo, hi); }
void Vector3_Clamp(double* dst, const double* src, double lo, double hi) {
  // Bounds may come in either order. Without the swap, clamping 5 between 10 and 0 would give 10
  // instead of 5.
  if (lo > hi) std::swap(lo, hi);
  for (int i = 0; i < 3; ++i) dst[i] = clamp_lo_first(src[i], lo, hi);
}

void Vector3_Clamp_Vector3(double* v, const double* lo, const double* hi) {
  Vector3_Clamp_Vector3(v, v, lo, hi);
}
// Each component has its own bounds, and unlike the scalar form these are not swapped. With lo 10
// and hi 0, an input of 5 gives 10 and an input of 12 gives 0.
void Vector3_Clamp_Vector3(double* dst, const double* src, const double* lo, const double* hi) {
  for (int i = 0; i < 3; ++i) dst[i] = clamp_lo_first(src[i], lo[i], hi[i]);
}

void Vector3_VMin(double* a, const double* b) { Vector3_VMin(a, a, b); }
// A comparison with NaN is false, so b is taken whenever either side is NaN: a NaN in a is
// dropped, one in b is kept.
void Vector3_VMin(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 3; ++i) dst[i] = (b[i] >= a[i]) ? a[i] : b[i];
}

void Vector3_VMax(double* a, const double* b) { Vector3_VMax(a, a, b); }
// Here the false comparison selects a, so a NaN in b is dropped and one in a is kept, the reverse
// of Vector3_VMin.
void Vector3_VMax(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 3; ++i) dst[i] = (b[i] > a[i]) ? b[i] : a[i];
}

// fmin ignores a NaN operand as long as the other is a number, so the result is NaN only when all
// three components are.
double Vector3_CMin(const double* v) { return std::fmin(v[0], std::fmin(v[1], v[2])); }
double Vector3_CMax(const double* v) { return std::fmax(v[0], std::fmax(v[1], v[2])); }

void Vector3_Floor(double* v) { Vector3_Floor(v, v); }
void Vector3_Floor(double* dst, const double* src) {
  for (int i = 0; i < 3; ++i) dst[i] = std::floor(src[i]);
}
void Vector3_Ceil(double* v) { Vector3_Ceil(v, v); }
void Vector3_Ceil(double* dst, const double* src) {
  for (int i = 0; i < 3; ++i) dst[i] = std::ceil(src[i]);
}

// Makes one draw per component in x, y, z order and advances the caller's generator; changing the
// order would change which draw each component gets for a given seed.
void Vector3_Random_Range(double* dst, const double* lo, const double* hi, MTRandom* rng) {
  for (int i = 0; i < 3; ++i) dst[i] = rng->double_random_in_range(lo[i], hi[i]);
}

// Narrowing rounds to float precision, so a round trip through float need not restore the
// original; the widening direction is exact.
void Vector3_To_FloatVector3(float* dst, const double* src) {
  for (int i = 0; i < 3; ++i) dst[i] = static_cast<float>(src[i]);
}
void FloatVector3_To_Vector3(double* dst, const float* src) {
  for (int i = 0; i < 3; ++i) dst[i] = src[i];
}

// a and b are any two opposite corners; the bounds are sorted per axis, so neither has to be the
// smaller one. Points on a face count as inside.
bool Vector3_In_Box(const double* p, const double* a, const double* b) {
  for (int i = 0; i < 3; ++i) {
    double lo = a[i] < b[i] ? a[i] : b[i];
    double hi = a[i] < b[i] ? b[i] : a[i];
    // Phrased as a negated range test so that a NaN coordinate is rejected; testing for p < lo or
    // p > hi would let it through.
    if (!(p[i] >= lo && p[i] <= hi)) return false;
  }
  return true;
}

// ---------------------------------------------------------------- Vector4

void Vector4_Set(double* v, double x, double y, double z, double w) {
  v[0] = x;
  v[1] = y;
  v[2] = z;
  v[3] = w;
}

void Vector4_Copy(double* dst, const double* src) {
  for (int i = 0; i < 4; ++i) dst[i] = src[i];
}

void Vector4_X_Scalar(double* v, double s) { Vector4_X_Scalar(v, v, s); }
void Vector4_X_Scalar(double* dst, const double* src, double s) {
  for (int i = 0; i < 4; ++i) dst[i] = src[i] * s;
}

void Vector4_Add(double* v, double s) { Vector4_Add(v, v, s); }
// w is treated like the other components, so adding a scalar to a homogeneous point changes its w
// as well.
void Vector4_Add(double* dst, const double* src, double s) {
  for (int i = 0; i < 4; ++i) dst[i] = src[i] + s;
}
void Vector4_Subtract(double* v, double s) { Vector4_Subtract(v, v, s); }
void Vector4_Subtract(double* dst, const double* src, double s) {
  for (int i = 0; i < 4; ++i) dst[i] = src[i] - s;
}
void Vector4_Add(double* a, const double* b) { Vector4_Add(a, a, b); }
void Vector4_Add(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 4; ++i) dst[i] = a[i] + b[i];
}
void Vector4_Subtract(double* a, const double* b) { Vector4_Subtract(a, a, b); }
void Vector4_Subtract(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 4; ++i) dst[i] = a[i] - b[i];
}
void Vector4_Multiply(double* a, const double* b) { Vector4_Multiply(a, a, b); }
void Vector4_Multiply(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 4; ++i) dst[i] = a[i] * b[i];
}

void Vector4_Clamp(double* v, double lo, double hi) { Vector4_Clamp(v, v, lo, hi); }
// Clamps w together with x, y and z, and accepts the two bounds in either order.
void Vector4_Clamp(double* dst, const double* src, double lo, double hi) {
  if (lo > hi) std::swap(lo, hi);
  for (int i = 0; i < 4; ++i) dst[i] = clamp_lo_first(src[i], lo, hi);
}
void Vector4_Clamp_Vector4(double* v, const double* lo, const double* hi) {
  Vector4_Clamp_Vector4(v, v, lo, hi);
}
// As in the three-component form, the bounds of each component are taken as given and not swapped.
void Vector4_Clamp_Vector4(double* dst, const double* src, const double* lo, const double* hi) {
  for (int i = 0; i < 4; ++i) dst[i] = clamp_lo_first(src[i], lo[i], hi[i]);
}

void Vector4_VMin(double* a, const double* b) { Vector4_VMin(a, a, b); }
// NaN follows the same rule as in Vector3_VMin: b is taken when the comparison fails.
void Vector4_VMin(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 4; ++i) dst[i] = (b[i] >= a[i]) ? a[i] : b[i];
}
void Vector4_VMax(double* a, const double* b) { Vector4_VMax(a, a, b); }
void Vector4_VMax(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 4; ++i) dst[i] = (b[i] > a[i]) ? b[i] : a[i];
}
double Vector4_CMin(const double* v) {
  return std::fmin(std::fmin(v[0], v[1]), std::fmin(v[2], v[3]));
}
double Vector4_CMax(const double* v) {
  return std::fmax(std::fmax(v[0], v[1]), std::fmax(v[2], v[3]));
}

void Vector4_Floor(double* v) { Vector4_Floor(v, v); }
void Vector4_Floor(double* dst, const double* src) {
  for (int i = 0; i < 4; ++i) dst[i] = std::floor(src[i]);
}
void Vector4_Ceil(double* v) { Vector4_Ceil(v, v); }
void Vector4_Ceil(double* dst, const double* src) {
  for (int i = 0; i < 4; ++i) dst[i] = std::ceil(src[i]);
}

// Four draws in x, y, z, w order, one more than the three-component form takes from the generator.
void Vector4_Random_Range(double* dst, const double* lo, const double* hi, MTRandom* rng) {
  for (int i = 0; i < 4; ++i) dst[i] = rng->double_random_in_range(lo[i], hi[i]);
}

void Vector4_To_FloatVector4(float* dst, const double* src) {
  for (int i = 0; i < 4; ++i) dst[i] = static_cast<float>(src[i]);
}
void FloatVector4_To_Vector4(double* dst, const float* src) {
  for (int i = 0; i < 4; ++i) dst[i] = src[i];
}

// Converts a homogeneous point to an ordinary one: (2,4,6,2) becomes (1,2,3).
void Vector4_To_Vector3(double* dst, const double* src4) {
  double w = src4[3];
  dst[0] = src4[0];
  dst[1] = src4[1];
  dst[2] = src4[2];
  // A w within 1e-10 of zero marks a direction or a point at infinity; x, y and z are then passed
  // on undivided rather than blown up.
  if (std::fabs(w) > kTinyLength) Vector3_X_Scalar(dst, 1.0 / w);
}

// ---------------------------------------------------------------- Matrices

void Matrix3_Identity(double* m) {
  // In a 3x3 array the diagonal sits at 0, 4 and 8, hence the multiples of 4; in the 4x4 one below
  // it sits at the multiples of 5.
  for (int i = 0; i < 9; ++i) m[i] = (i % 4 == 0) ? 1.0 : 0.0;
}
void Matrix4_Identity(double* m) {
  for (int i = 0; i < 16; ++i) m[i] = (i % 5 == 0) ? 1.0 : 0.0;
}
// memmove allows dst and src to overlap, which the loop in Vector3_Copy does not allow in general.
void Matrix3_Copy(double* dst, const double* src) { std::memmove(dst, src, 9 * sizeof(double)); }
void Matrix4_Copy(double* dst, const double* src) { std::memmove(dst, src, 16 * sizeof(double)); }

// Matrices are stored by columns: row r, column c is m[3 * c + r]. dst must not be v, because each
// output row reads all three input components.
void Matrix3_X_Vector3(double* dst, const double* m, const double* v) {
  for (int i = 0; i < 3; ++i) dst[i] = m[i] * v[0] + m[3 + i] * v[1] + m[6 + i] * v[2];
}

// Same column layout with a step of 4, so elements 12 to 14 hold the translation, scaled here by
// v[3]. dst must be separate from v.
void Matrix4_X_Vector4(double* dst, const double* m, const double* v) {
  for (int i = 0; i < 4; ++i)
    dst[i] = m[i] * v[0] + m[4 + i] * v[1] + m[8 + i] * v[2] + m[12 + i] * v[3];
}

// Treats v as a point with w = 1, so the translation is added whole. The bottom row is ignored and
// nothing is divided by w, which makes this suitable for affine matrices but not for a perspective
// projection.
void Matrix4_X_Vector3(double* dst, const double* m, const double* v) {
  for (int i = 0; i < 3; ++i) dst[i] = m[i] * v[0] + m[4 + i] * v[1] + m[8 + i] * v[2] + m[12 + i];
}

// Column j of the result is a applied to column j of b, so multiplying a vector by the result
// applies b first and then a. dst must not overlap a or b, since later entries still read them.
void Matrix3_X_Matrix3(double* dst, const double* a, const double* b) {
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i)
      dst[3 * j + i] = a[i] * b[3 * j] + a[3 + i] * b[3 * j + 1] + a[6 + i] * b[3 * j + 2];
}

void Matrix4_X_Matrix4(double* dst, const double* a, const double* b) {
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i)
      dst[4 * j + i] = a[i] * b[4 * j] + a[4 + i] * b[4 * j + 1] + a[8 + i] * b[4 * j + 2] +
                       a[12 + i] * b[4 * j + 3];
}

// With pre set, a becomes b * a, so b acts after the transform already in a; otherwise a becomes a
// * b and b acts first. For a rotation a and a translation b, pre moves the rotated point, while
// the other order rotates the moved one.
void Matrix3_X_Matrix3(double* a, const double* b, bool pre) {
  Matrix3 t;
  if (pre)
    Matrix3_X_Matrix3(t, b, a);
  else
    Matrix3_X_Matrix3(t, a, b);
  // The product is complete in t before a is touched, which is also why b may be the same matrix
  // as a.
  Matrix3_Copy(a, t);
}

void Matrix4_X_Matrix4(double* a, const double* b, bool pre) {
  Matrix4 t;
  if (pre)
    Matrix4_X_Matrix4(t, b, a);
  else
    Matrix4_X_Matrix4(t, a, b);
  Matrix4_Copy(a, t);
}

// Outer product: row i, column j holds a[i] * b[j]. With a unit vector passed twice it is the
// projection onto that vector, which the axis rotation below relies on.
void Matrix3_From_Vector3_Product(double* m, const double* a, const double* b) {
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) m[3 * j + i] = a[i] * b[j];
}
void Matrix4_From_Vector4_Product(double* m, const double* a, const double* b) {
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) m[4 * j + i] = a[i] * b[j];
}

// Each element depends only on its own index, so dst may be either operand; the in-place overloads
// rely on that.
void Matrix3_Add_Matrix3(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 9; ++i) dst[i] = a[i] + b[i];
}
void Matrix3_Add_Matrix3(double* a, const double* b) { Matrix3_Add_Matrix3(a, a, b); }
void Matrix4_Add_Matrix4(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 16; ++i) dst[i] = a[i] + b[i];
}
void Matrix4_Add_Matrix4(double* a, const double* b) { Matrix4_Add_Matrix4(a, a, b); }
void Matrix3_Subtract_Matrix3(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 9; ++i) dst[i] = a[i] - b[i];
}
void Matrix3_Subtract_Matrix3(double* a, const double* b) { Matrix3_Subtract_Matrix3(a, a, b); }
void Matrix4_Subtract_Matrix4(double* dst, const double* a, const double* b) {
  for (int i = 0; i < 16; ++i) dst[i] = a[i] - b[i];
}
void Matrix4_Subtract_Matrix4(double* a, const double* b) { Matrix4_Subtract_Matrix4(a, a, b); }

void Matrix3_X_Scalar(double* dst, const double* src, double s) {
  for (int i = 0; i < 9; ++i) dst[i] = src[i] * s;
}
void Matrix3_X_Scalar(double* m, double s) { Matrix3_X_Scalar(m, m, s); }
void Matrix4_X_Scalar(double* dst, const double* src, double s) {
  for (int i = 0; i < 16; ++i) dst[i] = src[i] * s;
}
void Matrix4_X_Scalar(double* m, double s) { Matrix4_X_Scalar(m, m, s); }

// dst must be separate from src: writing one element of a mirrored pair in place would destroy the
// value the other still needs. The one-argument form goes through a temporary for this reason.
void Matrix3_Transpose(double* dst, const double* src) {
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) dst[3 * j + i] = src[3 * i + j];
}
void Matrix3_Transpose(double* m) {
  Matrix3 t;
  Matrix3_Transpose(t, m);
  Matrix3_Copy(m, t);
}
void Matrix4_Transpose(double* dst, const double* src) {
  for (int j = 0; j < 4; ++j)
    for (int i = 0; i < 4; ++i) dst[4 * j + i] = src[4 * i + j];
}
void Matrix4_Transpose(double* m) {
  Matrix4 t;
  Matrix4_Transpose(t, m);
  Matrix4_Copy(m, t);
}

// Keeps the upper-left block and drops the translation and the bottom row. The column step changes
// from 4 to 3, so the elements cannot be copied as one run.
void Matrix3_From_Matrix4(double* dst3, const double* src4) {
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) dst3[3 * j + i] = src4[4 * j + i];
}

void Matrix4_From_Matrix3(double* dst4, const double* src3) {
  // Sets the last row and column to those of the identity before the block is filled in. Since it
  // writes all of dst4 first, src3 must not lie inside dst4.
  Matrix4_Identity(dst4);
  for (int j = 0; j < 3; ++j)
    for (int i = 0; i < 3; ++i) dst4[4 * j + i] = src3[3 * j + i];
}

namespace {

// Adjugate (transposed cofactors) of a column-major 3x3 and its determinant
// by expansion along the first column.
double adjugate3(double* adj, const double* m) {
  // Reads by row and column, so that the cofactor formulas below follow the usual matrix notation
  // despite the column storage.
  auto e = [m](int r, int c) { return m[3 * c + r]; };
  // The three cofactors of the first column are kept in variables because they serve twice: in the
  // determinant and as the first row of the adjugate.
  double c00 = e(1, 1) * e(2, 2) - e(1, 2) * e(2, 1);
  double c10 = -(e(0, 1) * e(2, 2) - e(0, 2) * e(2, 1));
  double c20 = e(0, 1) * e(1, 2) - e(0, 2) * e(1, 1);
  double det = e(0, 0) * c00 + e(1, 0) * c10 + e(2, 0) * c20;
  // adj(i, j) = cofactor(j, i)
  auto put = [adj](int r, int c, double v) { adj[3 * c + r] = v; };
  put(0, 0, c00);
  put(0, 1, c10);
  put(0, 2, c20);
  put(1, 0, -(e(1, 0) * e(2, 2) - e(1, 2) * e(2, 0)));
  put(1, 1, e(0, 0) * e(2, 2) - e(0, 2) * e(2, 0));
  put(1, 2, -(e(0, 0) * e(1, 2) - e(0, 2) * e(1, 0)));
  put(2, 0, e(1, 0) * e(2, 1) - e(1, 1) * e(2, 0));
  put(2, 1, -(e(0, 0) * e(2, 1) - e(0, 1) * e(2, 0)));
  put(2, 2, e(0, 0) * e(1, 1) - e(0, 1) * e(1, 0));
  return det;
}

// Zero or NaN: no inverse. There is deliberately no tolerance.
inline bool singular(double det) { return !(det != 0.0) || std::isnan(det); }

}  // namespace

// dst may be src, since the adjugate is built in a temporary. On failure dst becomes the identity,
// not a copy of src. For diag(2,4,5) the determinant is 40 and the result diag(0.5,0.25,0.2).
bool Matrix3_Invert(double* dst, const double* src, double* det) {
  Matrix3 adj;
  double d = adjugate3(adj, src);
  // Stored before the singularity test, so a caller that passes det also receives the zero or NaN
  // that caused a failure.
  if (det) *det = d;
  if (singular(d)) {
    Matrix3_Identity(dst);
    return false;
  }
  Matrix3_X_Scalar(dst, adj, 1.0 / d);
  return true;
}

// Takes a shorter path when the bottom row is exactly 0 0 0 1 and the full adjugate otherwise.
// Both paths allow dst to be src and leave the identity in dst on failure.
bool Matrix4_Invert(double* dst, const double* src, double* det) {
  if (src[3] == 0.0 && src[7] == 0.0 && src[11] == 0.0 && src[15] == 1.0) {
    // Affine: invert the 3x3 block and carry the translation through it.
    Matrix3 block, adj;
    Matrix3_From_Matrix4(block, src);
    double d = adjugate3(adj, block);
    // With a bottom row of 0 0 0 1 the determinant of the block equals that of the whole matrix,
    // so both paths report the same quantity.
    if (det) *det = d;
    if (singular(d)) {
      Matrix4_Identity(dst);
      return false;
    }
    Matrix3 inv;
    Matrix3_X_Scalar(inv, adj, 1.0 / d);
    Vector3 t, it;
    // The translation is copied out before dst is written; when dst is src, the call that fills
    // dst below would otherwise wipe it.
    Vector3_Set(t, src[12], src[13], src[14]);
    // From y = B x + t follows x = inv(B) y - inv(B) t, so the new translation is the negated,
    // transformed old one. A scale of 2 with a shift of 4 inverts to a scale of 0.5 with a shift
    // of -2.
    Matrix3_X_Vector3(it, inv, t);
    Matrix4_From_Matrix3(dst, inv);
    dst[12] = -it[0];
    dst[13] = -it[1];
    dst[14] = -it[2];
    dst[3] = dst[7] = dst[11] = 0.0;
    dst[15] = 1.0;
    return true;
  }
  // Full 4x4 adjugate by 2x2 sub-determinants of the row pairs.
  const double* m = src;
  // Receives the unscaled adjugate. Nothing goes to dst until all entries are computed, because
  // each formula still reads src through m.
  double inv[16];
  // Each entry is a signed sum of six triple products, the cofactor of the mirrored position.
  // Signs and indices depend on one another, so check any edit by multiplying the result with the
  // source.
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] +
           m[9] * m[7] * m[14] + m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] -
           m[8] * m[7] * m[14] - m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] +
           m[8] * m[7] * m[13] + m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] -
            m[8] * m[6] * m[13] - m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] -
           m[9] * m[3] * m[14] - m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] +
           m[8] * m[3] * m[14] + m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] -
           m[8] * m[3] * m[13] - m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] +
            m[8] * m[2] * m[13] + m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] +
           m[5] * m[3] * m[14] + m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] -
           m[4] * m[3] * m[14] - m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] +
            m[4] * m[3] * m[13] + m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] -
            m[4] * m[2] * m[13] - m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] -
           m[5] * m[3] * m[10] - m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] +
           m[4] * m[3] * m[10] + m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] -
            m[4] * m[3] * m[9] - m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] +
            m[4] * m[2] * m[9] + m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // Expands along the first column, m[0] to m[3], using the first row of the adjugate, which
  // column storage puts at 0, 4, 8 and 12.
  double d = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  if (det) *det = d;
  if (singular(d)) {
    Matrix4_Identity(dst);
    return false;
  }
  Matrix4_X_Scalar(dst, inv, 1.0 / d);
  return true;
}

// Replaces m with a scale matrix; it does not scale what m held before. Use Matrix3_X_Matrix3 to
// combine the two.
void Matrix3_Scale(double* m, double sx, double sy, double sz) {
  Matrix3_Identity(m);
  m[0] = sx;
  m[4] = sy;
  m[8] = sz;
}
void Matrix4_Scale(double* m, double sx, double sy, double sz) {
  Matrix4_Identity(m);
  m[0] = sx;
  m[5] = sy;
  m[10] = sz;
}

// Overwrites m with a pure translation held in the last column. It moves vectors with w = 1 and
// leaves those with w = 0 unchanged.
void Matrix4_Translate(double* m, double tx, double ty, double tz) {
  Matrix4_Identity(m);
  m[12] = tx;
  m[13] = ty;
  m[14] = tz;
}
void Matrix4_Translate(double* m, const double* t) { Matrix4_Translate(m, t[0], t[1], t[2]); }

namespace {
// Row-major 3x3 into column-major storage.
void set_rows3(double* m, double a, double b, double c, double d, double e, double f, double g,
               double h, double i) {
  // Each line here writes one matrix row, whose elements lie 3 apart in column storage; the
  // callers can thus list their values as they appear on paper.
  m[0] = a, m[3] = b, m[6] = c;
  m[1] = d, m[4] = e, m[7] = f;
  m[2] = g, m[5] = h, m[8] = i;
}
}  // namespace

// Angles are in radians and a positive one turns y towards z: at a quarter turn (0,1,0) goes to
// (0,0,1), up to the rounding of the cosine.
void Matrix3_Rotate_About_X(double* m, double angle) {
  double c = std::cos(angle), s = std::sin(angle);
  set_rows3(m, 1, 0, 0, 0, c, -s, 0, s, c);
}
// A positive angle turns z towards x, so the minus sign sits in the bottom row, opposite to the
// pattern of the X and Z rotations.
void Matrix3_Rotate_About_Y(double* m, double angle) {
  double c = std::cos(angle), s = std::sin(angle);
  set_rows3(m, c, 0, s, 0, 1, 0, -s, 0, c);
}
// A positive angle turns x towards y.
void Matrix3_Rotate_About_Z(double* m, double angle) {
  double c = std::cos(angle), s = std::sin(angle);
  set_rows3(m, c, -s, 0, s, c, 0, 0, 0, 1);
}
// Builds the 3x3 rotation and embeds it, so the result has no translation and a bottom row of 0 0
// 0 1. The Y and Z forms work the same way.
void Matrix4_Rotate_About_X(double* m, double angle) {
  Matrix3 r;
  Matrix3_Rotate_About_X(r, angle);
  Matrix4_From_Matrix3(m, r);
}
void Matrix4_Rotate_About_Y(double* m, double angle) {
  Matrix3 r;
  Matrix3_Rotate_About_Y(r, angle);
  Matrix4_From_Matrix3(m, r);
}
void Matrix4_Rotate_About_Z(double* m, double angle) {
  Matrix3 r;
  Matrix3_Rotate_About_Z(r, angle);
  Matrix4_From_Matrix3(m, r);
}

// Builds the rotation as P + cos(angle) * (I - P) + sin(angle) * K, where P projects onto the unit
// axis n and K v is the cross product of n and v. The axis may have any length above the tiny
// limit, as it is normalised into n first.
void Matrix3_Rotate_About_Vector3(double* m, const double* axis, double angle) {
  Vector3 n;
  // An axis too short to normalise has no direction to turn about: identity.
  if (Vector3_Norm(n, axis) <= kTinyLength) {
    Matrix3_Identity(m);
    return;
  }
  double c = std::cos(angle), s = std::sin(angle);
  Matrix3 k, t;
  // The cross-product matrix K: zero diagonal and opposite signs across it. Reversing the signs
  // would turn the rotation the other way.
  set_rows3(k, 0, -n[2], n[1], n[2], 0, -n[0], -n[1], n[0], 0);
  Matrix3_X_Scalar(k, s);
  // m holds P for now, the part of a vector along the axis, which the rotation leaves unchanged.
  Matrix3_From_Vector3_Product(m, n, n);
  Matrix3_Identity(t);
  // t becomes I - P, the part across the axis, and is then scaled by the cosine. This must happen
  // before t is added to m, since m still has to be plain P here.
  Matrix3_Subtract_Matrix3(t, m);
  Matrix3_X_Scalar(t, c);
  Matrix3_Add_Matrix3(m, t);
  // Adds the sine part. For the axis (0,0,1) and a quarter turn, P contributes only the 1 at the
  // lower right, t nearly vanishes and k supplies -1 and 1, which matches the Z rotation.
  Matrix3_Add_Matrix3(m, k);
}

void Matrix4_Rotate_About_Vector3(double* m, const double* axis, double angle) {
  Matrix3 r;
  Matrix3_Rotate_About_Vector3(r, axis, angle);
  Matrix4_From_Matrix3(m, r);
}

namespace {
// Each span must be positive and at least 1e-10, as the projections divide by it. Reversed bounds
// give a negative span and are refused, and so is NaN, because its comparisons are false.
inline bool volume_ok(double left, double right, double bottom, double top, double near,
                      double far) {
  return right - left >= kTinyLength && top - bottom >= kTinyLength && far - near >= kTinyLength;
}
}  // namespace

bool Matrix4_Projection_Frustum(double* m, double left, double right, double bottom, double top,
                                double near, double far) {
  // A refusal leaves m untouched, so the caller must look at the result before using the matrix.
  if (!volume_ok(left, right, bottom, top, near, far)) return false;
  for (int i = 0; i < 16; ++i) m[i] = 0.0;
  m[0] = 2.0 * near / (right - left);
  m[5] = 2.0 * near / (top - bottom);
  // These two terms shift an off-centre window to the middle; they are zero when left = -right and
  // bottom = -top.
  m[8] = (right + left) / (right - left);
  m[9] = (top + bottom) / (top - bottom);
  // Together with m[14] this maps z = -near to -1 and z = -far to 1 after the divide by w. For
  // near 1 and far 3 the entries are -2 and -3: z = -3 gives 6 - 3 = 3, and dividing by w = 3
  // gives 1.
  m[10] = -(far + near) / (far - near);
  // Makes w equal to -z, so that dividing by w shrinks distant points; the view looks along
  // negative z.
  m[11] = -1.0;
  m[14] = -2.0 * far * near / (far - near);
  return true;
}

bool Matrix4_Projection_ViewAngle(double* m, double angle, double aspect, double near,
                                  double far) {
  // angle is the full vertical opening in radians, and h is half the window's height at the near
  // plane. A right angle with near 1 gives h = 1, and an aspect of 2 then makes the window run
  // from -2 to 2 across.
  double h = std::tan(angle / 2.0) * near;
  return Matrix4_Projection_Frustum(m, -aspect * h, aspect * h, -h, h, near, far);
}

// Maps the box linearly to -1..1 on each axis, with z = -near going to -1 and z = -far to 1. As in
// the frustum form, m is left unwritten when the volume is refused.
bool Matrix4_Projection_Ortho(double* m, double left, double right, double bottom, double top,
                              double near, double far) {
  if (!volume_ok(left, right, bottom, top, near, far)) return false;
  for (int i = 0; i < 16; ++i) m[i] = 0.0;
  m[0] = 2.0 / (right - left);
  m[5] = 2.0 / (top - bottom);
  m[10] = -2.0 / (far - near);
  // The centre of the box has to land on zero, so the last column subtracts the midpoint in
  // already scaled units: left 0 and right 10 give a scale of 0.2 and an offset of -1.
  m[12] = -(right + left) / (right - left);
  m[13] = -(top + bottom) / (top - bottom);
  m[14] = -(far + near) / (far - near);
  // Keeps w at 1 for points, so no perspective shrinking takes place.
  m[15] = 1.0;
  return true;
}

// The element order is unchanged, so the float copy is stored by columns too; only precision is
// lost.
void Matrix3_To_FloatMatrix3(float* dst, const double* src) {
  for (int i = 0; i < 9; ++i) dst[i] = static_cast<float>(src[i]);
}
void FloatMatrix3_To_Matrix3(double* dst, const float* src) {
  for (int i = 0; i < 9; ++i) dst[i] = src[i];
}
void Matrix4_To_FloatMatrix4(float* dst, const double* src) {
  for (int i = 0; i < 16; ++i) dst[i] = static_cast<float>(src[i]);
}
void FloatMatrix4_To_Matrix4(double* dst, const float* src) {
  for (int i = 0; i < 16; ++i) dst[i] = src[i];
}

// ---------------------------------------------------------------- Print-outs
// One writer for both destinations, so the stream and console forms print the
// same lines.

namespace {

// n selects the layout: 3 prints three components, and any other value reads four. The output goes
// through out, which takes printf-style arguments.
template <typename Out>
void print_vector(Out out, const double* v, int n, const char* label) {
  // The label is passed as an argument and not as the format, so a percent sign in it is printed
  // as it stands.
  out("+--- %s \n", label);
  if (n == 3)
    out("| %f %f %f\n", v[0], v[1], v[2]);
  else
    out("| %f %f %f %f\n", v[0], v[1], v[2], v[3]);
  out("+---\n");
}

// Prints one matrix row per line by stepping n elements at a time through the column storage, so
// the text reads like the matrix on paper and not like the array.
template <typename Out>
void print_matrix(Out out, const double* m, int n, const char* label) {
  out("+------- %s -------\n", label);
  for (int i = 0; i < n; ++i) {
    if (n == 3)
      out("| %f %f %f\n", m[i], m[i + 3], m[i + 6]);
    else
      out("| %f %f %f %f\n", m[i], m[i + 4], m[i + 8], m[i + 12]);
  }
  out("+----------------------\n");
}

// Borrows the stream for the duration of the call; closing it stays with the caller.
struct FileOut {
  FILE* f;
  template <typename... A>
  void operator()(const char* fmt, A... a) const {
    std::fprintf(f, fmt, a...);
  }
};

// Has the same call form as FileOut, which is what lets the two print templates serve either
// destination.
struct ConsoleOut {
  template <typename... A>
  void operator()(const char* fmt, A... a) const {
    Console::printf(fmt, a...);
  }
};

}  // namespace

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"

void Vector3_Print(const double* v, FILE* file, const char* label) {
  // A null file prints nothing, and a null label falls back to the type's name. The other stream
  // forms keep the same two rules.
  if (file) print_vector(FileOut{file}, v, 3, label ? label : "Vector3");
}
// The console forms have no stream to check, so they print on every call.
void Vector3_Console_Print(const double* v, const char* label) {
  print_vector(ConsoleOut{}, v, 3, label ? label : "Vector3");
}
void Vector4_Print(const double* v, FILE* file, const char* label) {
  if (file) print_vector(FileOut{file}, v, 4, label ? label : "Vector4");
}
void Vector4_Console_Print(const double* v, const char* label) {
  print_vector(ConsoleOut{}, v, 4, label ? label : "Vector4");
}
void Matrix3_Print(const double* m, FILE* file, const char* label) {
  if (file) print_matrix(FileOut{file}, m, 3, label ? label : "Matrix3");
}
void Matrix4_Print(const double* m, FILE* file, const char* label) {
  if (file) print_matrix(FileOut{file}, m, 4, label ? label : "Matrix4");
}
void Matrix3_Console_Print(const double* m, const char* label) {
  print_matrix(ConsoleOut{}, m, 3, label ? label : "Matrix3");
}
void Matrix4_Console_Print(const double* m, const char* label) {
  print_matrix(ConsoleOut{}, m, 4, label ? label : "Matrix4");
}

#pragma GCC diagnostic pop
