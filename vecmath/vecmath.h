// Vector and matrix maths of the vector graphics library: free functions over
// plain arrays of doubles. Matrices are column-major (row i, column j at 3j+i
// or 4j+i) and act on column vectors; the destination comes first, and an
// overload with one array fewer works in place on its first argument.
#ifndef KX_VECMATH_H
#define KX_VECMATH_H

#include <cstdio>

// Declares stateless helpers that callers chain by hand: fill a vector or matrix, combine it with
// others, then convert the result to float or print it. The caller supplies the storage, and array
// results come back through a pointer, while scalars and success flags are returned. MTRandom
// needs no more than a forward declaration here because it appears solely as a pointer; code that
// creates one needs its full definition.
class MTRandom;

// These array types decay to plain pointers in calls, so the compiler cannot tell a Vector3 from a
// Vector4 or a Matrix3; passing the wrong size compiles and reads or writes out of bounds. Arrays
// also can't be assigned or returned, hence the Copy functions and destination parameters.
typedef double Vector3[3];
typedef double Vector4[4];
// Example of the layout: row 1, column 2 is element 3·2+1 = 7 here, but 4·2+1 = 9 in a Matrix4.
typedef double Matrix3[9];
typedef double Matrix4[16];
typedef float FloatVector3[3];
typedef float FloatVector4[4];
typedef float FloatMatrix3[9];
typedef float FloatMatrix4[16];

// ---- Vector3 ----
void Vector3_Set(double* v, double x, double y, double z);
void Vector3_Copy(double* dst, const double* src);
void Vector3_X_Scalar(double* v, double s);
void Vector3_X_Scalar(double* dst, const double* src, double s);
// The second argument's type picks between scalar and vector addition. A literal 0 is ambiguous,
// since it converts equally well to double and to a null pointer; write 0.0.
void Vector3_Add(double* v, double s);
void Vector3_Add(double* dst, const double* src, double s);
void Vector3_Subtract(double* v, double s);
void Vector3_Subtract(double* dst, const double* src, double s);
void Vector3_Add(double* a, const double* b);
void Vector3_Add(double* dst, const double* a, const double* b);
// Order matters: this is a = a − b, with b left unchanged.
void Vector3_Subtract(double* a, const double* b);
void Vector3_Subtract(double* dst, const double* a, const double* b);
void Vector3_Multiply(double* a, const double* b);
void Vector3_Multiply(double* dst, const double* a, const double* b);
double Vector3_Dot(const double* a, const double* b);
// Keep dst apart from a and b: the second component needs a[0] and b[0], which writing the first
// would already have replaced.
void Vector3_Cross(double* dst, const double* a, const double* b);
double Vector3_Length(const double* v);
// Unlike Vector3_Length, which takes a const vector, this form modifies its argument; copy v first
// if the original is still needed.
double Vector3_Norm(double* v);
double Vector3_Norm(double* dst, const double* src);
void Vector3_Lerp(double* dst, const double* a, const double* b, double t);
void Vector3_To_Vector4(double* dst4, const double* src);
void Vector3_Extract_From_Vector4(double* dst, const double* src4);
void Vector3_Insert_Into_Vector4(double* dst4, const double* src);
void Vector3_Clamp(double* v, double lo, double hi);
void Vector3_Clamp(double* dst, const double* src, double lo, double hi);
// Bounds are given per component here, whereas Vector3_Clamp applies one pair of numbers to all
// three. Each lo must not exceed its hi.
void Vector3_Clamp_Vector3(double* v, const double* lo, const double* hi);
void Vector3_Clamp_Vector3(double* dst, const double* src, const double* lo, const double* hi);
// Works component by component: (3, 1, 2) and (2, 5, 2) give (2, 1, 2). Vector3_CMin instead
// reduces one vector to a single number, 1 for (3, 1, 2).
void Vector3_VMin(double* a, const double* b);
void Vector3_VMin(double* dst, const double* a, const double* b);
void Vector3_VMax(double* a, const double* b);
void Vector3_VMax(double* dst, const double* a, const double* b);
double Vector3_CMin(const double* v);
double Vector3_CMax(const double* v);
// Floor rounds towards minus infinity, not zero, so −1.5 becomes −2.
void Vector3_Floor(double* v);
void Vector3_Floor(double* dst, const double* src);
void Vector3_Ceil(double* v);
void Vector3_Ceil(double* dst, const double* src);
void Vector3_Random_Range(double* dst, const double* lo, const double* hi, MTRandom* rng);
// Narrowing rounds to float precision, so a round trip through FloatVector3_To_Vector3 need not
// restore the original doubles.
void Vector3_To_FloatVector3(float* dst, const double* src);
void FloatVector3_To_Vector3(double* dst, const float* src);
bool Vector3_In_Box(const double* p, const double* a, const double* b);
void Vector3_Print(const double* v, FILE* file, const char* label = nullptr);
void Vector3_Console_Print(const double* v, const char* label = nullptr);

// ---- Vector4 ----
void Vector4_Set(double* v, double x, double y, double z, double w);
void Vector4_Copy(double* dst, const double* src);
// Scales w too. For a homogeneous point this cancels on division by w: (2, 4, 6, 1) times 2 is (4,
// 8, 12, 2), still the point (2, 4, 6).
void Vector4_X_Scalar(double* v, double s);
void Vector4_X_Scalar(double* dst, const double* src, double s);
void Vector4_Add(double* v, double s);
void Vector4_Add(double* dst, const double* src, double s);
void Vector4_Subtract(double* v, double s);
void Vector4_Subtract(double* dst, const double* src, double s);
void Vector4_Add(double* a, const double* b);
void Vector4_Add(double* dst, const double* a, const double* b);
// Subtracting two points with w = 1 leaves w = 0, a direction that translation does not move.
void Vector4_Subtract(double* a, const double* b);
void Vector4_Subtract(double* dst, const double* a, const double* b);
void Vector4_Multiply(double* a, const double* b);
void Vector4_Multiply(double* dst, const double* a, const double* b);
void Vector4_Clamp(double* v, double lo, double hi);
void Vector4_Clamp(double* dst, const double* src, double lo, double hi);
void Vector4_Clamp_Vector4(double* v, const double* lo, const double* hi);
void Vector4_Clamp_Vector4(double* dst, const double* src, const double* lo, const double* hi);
void Vector4_VMin(double* a, const double* b);
void Vector4_VMin(double* dst, const double* a, const double* b);
void Vector4_VMax(double* a, const double* b);
void Vector4_VMax(double* dst, const double* a, const double* b);
double Vector4_CMin(const double* v);
double Vector4_CMax(const double* v);
void Vector4_Floor(double* v);
void Vector4_Floor(double* dst, const double* src);
void Vector4_Ceil(double* v);
void Vector4_Ceil(double* dst, const double* src);
void Vector4_Random_Range(double* dst, const double* lo, const double* hi, MTRandom* rng);
void Vector4_To_FloatVector4(float* dst, const double* src);
void FloatVector4_To_Vector4(double* dst, const float* src);
void Vector4_To_Vector3(double* dst, const double* src4);
void Vector4_Print(const double* v, FILE* file, const char* label = nullptr);
void Vector4_Console_Print(const double* v, const char* label = nullptr);

// ---- Matrix3 / Matrix4 ----
void Matrix3_Identity(double* m);
void Matrix4_Identity(double* m);
void Matrix3_Copy(double* dst, const double* src);
void Matrix4_Copy(double* dst, const double* src);
void Matrix3_X_Vector3(double* dst, const double* m, const double* v);
// Use this with perspective matrices: it yields the w that the caller must divide by, which
// Matrix4_X_Vector3 leaves out.
void Matrix4_X_Vector4(double* dst, const double* m, const double* v);
// The point (v, 1) through the upper three rows; nothing is divided.
void Matrix4_X_Vector3(double* dst, const double* m, const double* v);
// dst should not be a or b, since each input element contributes to several outputs; the overloads
// taking pre cover the in-place case.
void Matrix3_X_Matrix3(double* dst, const double* a, const double* b);
void Matrix4_X_Matrix4(double* dst, const double* a, const double* b);
// pre true: a = b·a; pre false: a = a·b.
void Matrix3_X_Matrix3(double* a, const double* b, bool pre);
// With column vectors, b·a applies a first and then b, so pre = true appends b after the existing
// transform, and pre = false makes b act before it.
void Matrix4_X_Matrix4(double* a, const double* b, bool pre);
// Fills nine elements from two three-element vectors, unlike Vector3_Multiply, which gives three,
// and Vector3_Dot, which gives one.
void Matrix3_From_Vector3_Product(double* m, const double* a, const double* b);
void Matrix4_From_Vector4_Product(double* m, const double* a, const double* b);
void Matrix3_Add_Matrix3(double* dst, const double* a, const double* b);
void Matrix3_Add_Matrix3(double* a, const double* b);
void Matrix4_Add_Matrix4(double* dst, const double* a, const double* b);
void Matrix4_Add_Matrix4(double* a, const double* b);
void Matrix3_Subtract_Matrix3(double* dst, const double* a, const double* b);
void Matrix3_Subtract_Matrix3(double* a, const double* b);
void Matrix4_Subtract_Matrix4(double* dst, const double* a, const double* b);
void Matrix4_Subtract_Matrix4(double* a, const double* b);
void Matrix3_X_Scalar(double* dst, const double* src, double s);
void Matrix3_X_Scalar(double* m, double s);
void Matrix4_X_Scalar(double* dst, const double* src, double s);
void Matrix4_X_Scalar(double* m, double s);
void Matrix3_Transpose(double* dst, const double* src);
void Matrix3_Transpose(double* m);
void Matrix4_Transpose(double* dst, const double* src);
void Matrix4_Transpose(double* m);
// The column strides differ, so copying the first nine doubles would not do: element 3 starts
// column 1 in a Matrix3 but is the bottom of column 0 in a Matrix4.
void Matrix3_From_Matrix4(double* dst3, const double* src4);
void Matrix4_From_Matrix3(double* dst4, const double* src3);
// A singular matrix has no inverse, so check the result before using dst. det may be omitted and
// is then null.
bool Matrix3_Invert(double* dst, const double* src, double* det = nullptr);
bool Matrix4_Invert(double* dst, const double* src, double* det = nullptr);
void Matrix3_Scale(double* m, double sx, double sy, double sz);
void Matrix4_Scale(double* m, double sx, double sy, double sz);
// An offset occupies column 3 of a Matrix4, elements 12 to 14, which a Matrix3 doesn't have; hence
// there is no Matrix3 counterpart.
void Matrix4_Translate(double* m, double tx, double ty, double tz);
void Matrix4_Translate(double* m, const double* t);
void Matrix3_Rotate_About_X(double* m, double angle);
void Matrix3_Rotate_About_Y(double* m, double angle);
void Matrix3_Rotate_About_Z(double* m, double angle);
void Matrix4_Rotate_About_X(double* m, double angle);
void Matrix4_Rotate_About_Y(double* m, double angle);
void Matrix4_Rotate_About_Z(double* m, double angle);
// The axis must have a direction, so a zero vector does not define a rotation.
void Matrix3_Rotate_About_Vector3(double* m, const double* axis, double angle);
void Matrix4_Rotate_About_Vector3(double* m, const double* axis, double angle);
// Opposite planes must differ, as the extents right − left, top − bottom and far − near act as
// divisors. Check the result before using m.
bool Matrix4_Projection_Frustum(double* m, double left, double right, double bottom, double top,
                                double near, double far);
bool Matrix4_Projection_ViewAngle(double* m, double angle, double aspect, double near, double far);
// An orthographic matrix keeps w at 1, so Matrix4_X_Vector3 is enough to apply it, unlike the
// perspective ones.
bool Matrix4_Projection_Ortho(double* m, double left, double right, double bottom, double top,
                              double near, double far);
void Matrix3_To_FloatMatrix3(float* dst, const double* src);
void FloatMatrix3_To_Matrix3(double* dst, const float* src);
void Matrix4_To_FloatMatrix4(float* dst, const double* src);
void FloatMatrix4_To_Matrix4(double* dst, const float* src);
// label defaults to null, so the implementation has to cope with having none.
void Matrix3_Print(const double* m, FILE* file, const char* label = nullptr);
void Matrix4_Print(const double* m, FILE* file, const char* label = nullptr);
void Matrix3_Console_Print(const double* m, const char* label = nullptr);
void Matrix4_Console_Print(const double* m, const char* label = nullptr);

#endif  // KX_VECMATH_H
