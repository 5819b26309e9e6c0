// GeometricTransform: matrix stacks whose inverses and normal matrices are
// composed from the same factors as the matrices, never by inverting the
// product.
#include "graphicslib_transform.h"

#include <cmath>

namespace {

// Keeps a modelview and a projection stack whose entries carry a matrix, its inverse and, for
// modelview, a normal matrix. A transform call fills the work matrices with one factor and its
// inverse, then compose_work multiplies them into the top of the stack that matrix_mode selects,
// on the side that post_composition selects. Mode and order therefore have to be set before the
// transform they are meant for. The conversions ignore the mode and read the tops of whichever
// stacks they need.
constexpr double kDegToRad = 0.017453292519943295;
// Scale factors closer to zero than this are replaced by it, so that the
// inverse factor stays finite.
constexpr double kMinScale = 1e-10;

// 180 with degrees set becomes about 3.14159; without it the angle is taken as radians already.
inline double radians(double angle, bool degrees) { return degrees ? angle * kDegToRad : angle; }

// A factor of 0 becomes 1e-10, so its inverse is 1e10 rather than a division by zero. The
// replacement is positive even for a tiny negative factor.
inline double safe_scale(double s) { return std::fabs(s) < kMinScale ? kMinScale : s; }

void extend(const double* in, double* out4) { Vector3_To_Vector4(out4, in); }

}  // namespace

// Only entry 0 of each stack needs a value here, because push writes a higher entry before it is
// read as the top.
GeometricTransform::GeometricTransform()
    : matrix_mode(kModelview),
      post_composition(false),
      proj_aspect(1.0),
      proj_aspect_changed(true),
      modelview_index(0),
      projection_index(0) {
  Matrix4_Identity(work_forward);
  Matrix4_Identity(work_inverse);
  Matrix4_Identity(work_normal);
  Matrix4_Identity(modelview_stack[0]);
  Matrix4_Identity(modelview_inverse_stack[0]);
  Matrix4_Identity(normal_stack[0]);
  Matrix4_Identity(projection_stack[0]);
  Matrix4_Identity(projection_inverse_stack[0]);
}

// Copies the entries up to each index and leaves those above unset, since push overwrites them
// before use. The aspect flag starts raised whatever the source holds, so a reader of the copy
// takes its aspect as new.
GeometricTransform::GeometricTransform(const GeometricTransform& o)
    : matrix_mode(o.matrix_mode),
      post_composition(o.post_composition),
      proj_aspect(o.proj_aspect),
      proj_aspect_changed(true),
      modelview_index(o.modelview_index),
      projection_index(o.projection_index) {
  Matrix4_Copy(work_forward, o.work_forward);
  Matrix4_Copy(work_inverse, o.work_inverse);
  Matrix4_Copy(work_normal, o.work_normal);
  for (int i = 0; i <= modelview_index; ++i) {
    Matrix4_Copy(modelview_stack[i], o.modelview_stack[i]);
    Matrix4_Copy(modelview_inverse_stack[i], o.modelview_inverse_stack[i]);
    Matrix4_Copy(normal_stack[i], o.normal_stack[i]);
  }
  for (int i = 0; i <= projection_index; ++i) {
    Matrix4_Copy(projection_stack[i], o.projection_stack[i]);
    Matrix4_Copy(projection_inverse_stack[i], o.projection_inverse_stack[i]);
  }
}

GeometricTransform::~GeometricTransform() = default;

void GeometricTransform::modelview() { matrix_mode = kModelview; }
void GeometricTransform::projection() { matrix_mode = kProjection; }
void GeometricTransform::pre_compose() { post_composition = false; }
void GeometricTransform::post_compose() { post_composition = true; }

// Duplicates the current top with its companions, so later transforms change the copy and pop
// brings back the old state. The highest index is 99; a push there returns false and changes
// nothing, and a pop paired with that failed push would drop an outer entry instead.
bool GeometricTransform::push() {
  if (matrix_mode == kModelview) {
    if (modelview_index >= kStackDepth - 1) return false;
    int i = modelview_index++;
    Matrix4_Copy(modelview_stack[i + 1], modelview_stack[i]);
    Matrix4_Copy(modelview_inverse_stack[i + 1], modelview_inverse_stack[i]);
    Matrix4_Copy(normal_stack[i + 1], normal_stack[i]);
  } else {
    if (projection_index >= kStackDepth - 1) return false;
    int i = projection_index++;
    Matrix4_Copy(projection_stack[i + 1], projection_stack[i]);
    Matrix4_Copy(projection_inverse_stack[i + 1], projection_inverse_stack[i]);
  }
  return true;
}

// Moves only the index of the current stack. Entry 0 cannot be popped, so there is a top to read
// at all times.
bool GeometricTransform::pop() {
  int& index = (matrix_mode == kModelview) ? modelview_index : projection_index;
  if (index <= 0) return false;
  --index;
  return true;
}

int GeometricTransform::get_stack_index() const {
  return matrix_mode == kModelview ? modelview_index : projection_index;
}

void GeometricTransform::get_stack_top(double* out) const {
  Matrix4_Copy(out, matrix_mode == kModelview ? modelview_stack[modelview_index]
                                              : projection_stack[projection_index]);
}

void GeometricTransform::get_stack_top_inverse(double* out) const {
  Matrix4_Copy(out, matrix_mode == kModelview ? modelview_inverse_stack[modelview_index]
                                              : projection_inverse_stack[projection_index]);
}

// The projection stack keeps no normal matrices; in that mode the result is false and out is not
// written.
bool GeometricTransform::get_stack_top_normal(double* out) const {
  if (matrix_mode != kModelview) return false;
  Matrix4_Copy(out, normal_stack[modelview_index]);
  return true;
}

// Resets only the top entry; the entries below stay and return with pop. The inverse and normal
// matrix have to be reset together with the matrix, or the two directions of conversion would
// disagree.
void GeometricTransform::set_identity() {
  if (matrix_mode == kModelview) {
    Matrix4_Identity(modelview_stack[modelview_index]);
    Matrix4_Identity(modelview_inverse_stack[modelview_index]);
    Matrix4_Identity(normal_stack[modelview_index]);
  } else {
    Matrix4_Identity(projection_stack[projection_index]);
    Matrix4_Identity(projection_inverse_stack[projection_index]);
  }
}

// Multiplies one factor into the top entry. The inverse of a product is the product of the
// inverses in reverse order, (A F)^-1 = F^-1 A^-1, so the inverse stack takes its factor on the
// opposite side, hence !post. The inverse transpose keeps the order of the factors, so the normal
// matrix uses the same side as the matrix itself.
void GeometricTransform::compose_work(bool with_normal) {
  bool post = post_composition;
  if (matrix_mode == kModelview) {
    Matrix4_X_Matrix4(modelview_stack[modelview_index], work_forward, post);
    Matrix4_X_Matrix4(modelview_inverse_stack[modelview_index], work_inverse, !post);
    if (with_normal) Matrix4_X_Matrix4(normal_stack[modelview_index], work_normal, post);
  } else {
    Matrix4_X_Matrix4(projection_stack[projection_index], work_forward, post);
    Matrix4_X_Matrix4(projection_inverse_stack[projection_index], work_inverse, !post);
  }
}

void GeometricTransform::translate(double x, double y, double z) {
  // The inverse of a translation is the opposite translation, so no general inversion is needed.
  // work_normal still holds an earlier factor at this point, which is why compose_work must be
  // told to leave the normals alone.
  Matrix4_Translate(work_forward, x, y, z);
  Matrix4_Translate(work_inverse, -x, -y, -z);
  // a translation does not turn normals
  compose_work(false);
}
void GeometricTransform::translate(const double* v) { translate(v[0], v[1], v[2]); }
void GeometricTransform::translate(double x, double y) { translate(x, y, 0.0); }

void GeometricTransform::scale(double sx, double sy, double sz) {
  // Clamping has to come before both matrices are built, so that the forward and inverse factors
  // stay exact counterparts. scale(2, 4, 1) gives the factors 2, 4, 1 and the inverse factors 0.5,
  // 0.25, 1.
  sx = safe_scale(sx);
  sy = safe_scale(sy);
  sz = safe_scale(sz);
  Matrix4_Scale(work_forward, sx, sy, sz);
  Matrix4_Scale(work_inverse, 1.0 / sx, 1.0 / sy, 1.0 / sz);
  // Normals follow the inverse transpose, which keeps them perpendicular to a surface that is
  // stretched unevenly.
  Matrix4_Transpose(work_normal, work_inverse);
  compose_work(true);
}
void GeometricTransform::scale(const double* v) { scale(v[0], v[1], v[2]); }
// The 2D form passes 1 for z, because a 0 would be clamped to 1e-10 and flatten the depth.
void GeometricTransform::scale(double sx, double sy) { scale(sx, sy, 1.0); }
void GeometricTransform::scale3d(double s) { scale(s, s, s); }
void GeometricTransform::scale2d(double s) { scale(s, s); }

// A rotation's inverse is its transpose and its normal matrix the rotation
// itself.
void GeometricTransform::rotate_x(double angle, bool degrees) {
  Matrix4_Rotate_About_X(work_forward, radians(angle, degrees));
  // work_forward has to be complete before this line and the next, as both derive their matrix
  // from it.
  Matrix4_Transpose(work_inverse, work_forward);
  Matrix4_Copy(work_normal, work_forward);
  compose_work(true);
}
void GeometricTransform::rotate_y(double angle, bool degrees) {
  Matrix4_Rotate_About_Y(work_forward, radians(angle, degrees));
  Matrix4_Transpose(work_inverse, work_forward);
  Matrix4_Copy(work_normal, work_forward);
  compose_work(true);
}
void GeometricTransform::rotate_z(double angle, bool degrees) {
  Matrix4_Rotate_About_Z(work_forward, radians(angle, degrees));
  Matrix4_Transpose(work_inverse, work_forward);
  Matrix4_Copy(work_normal, work_forward);
  compose_work(true);
}
void GeometricTransform::rotate(double angle, bool degrees) { rotate_z(angle, degrees); }
void GeometricTransform::rotate_vector(const double* axis, double angle, bool degrees) {
  Matrix4_Rotate_About_Vector3(work_forward, axis, radians(angle, degrees));
  // The transpose serves as the inverse only while work_forward is a pure rotation; a factor with
  // scale or shear has to go through arbitrary.
  Matrix4_Transpose(work_inverse, work_forward);
  Matrix4_Copy(work_normal, work_forward);
  compose_work(true);
}

// Takes a matrix of unknown structure, so its inverse has to be computed. A singular matrix
// returns false before compose_work runs: the stacks stay as they were, though work_forward has
// been overwritten.
bool GeometricTransform::arbitrary(const double* m) {
  Matrix4_Copy(work_forward, m);
  if (!Matrix4_Invert(work_inverse, work_forward, nullptr)) return false;
  Matrix4_Transpose(work_normal, work_inverse);
  compose_work(true);
  return true;
}

bool GeometricTransform::frustum(double left, double right, double bottom, double top,
                                 double near, double far) {
  // Both checks come before compose_work, so a failed call changes neither the stack nor the
  // aspect. The factor goes onto the stack that matrix_mode selects, so projection() has to be
  // called first for it to act as a projection.
  if (!Matrix4_Projection_Frustum(work_forward, left, right, bottom, top, near, far)) return false;
  if (!Matrix4_Invert(work_inverse, work_forward, nullptr)) return false;
  Matrix4_Transpose(work_normal, work_inverse);
  compose_work(true);
  proj_aspect_changed = true;
  // Width over height of the window: left -2, right 2, bottom -1, top 1 gives 4 / 2 = 2.
  proj_aspect = (right - left) / (top - bottom);
  return true;
}

bool GeometricTransform::field_of_view(double angle, double aspect, double near, double far,
                                       bool degrees) {
  // The angle is converted to radians first; aspect is stored as given once the matrix has been
  // built and inverted.
  if (!Matrix4_Projection_ViewAngle(work_forward, radians(angle, degrees), aspect, near, far))
    return false;
  if (!Matrix4_Invert(work_inverse, work_forward, nullptr)) return false;
  Matrix4_Transpose(work_normal, work_inverse);
  compose_work(true);
  proj_aspect_changed = true;
  proj_aspect = aspect;
  return true;
}

bool GeometricTransform::orthographic(double left, double right, double bottom, double top,
                                      double near, double far) {
  // Follows the same steps as frustum, with the same rule that a failure leaves the stack and the
  // aspect alone.
  if (!Matrix4_Projection_Ortho(work_forward, left, right, bottom, top, near, far)) return false;
  if (!Matrix4_Invert(work_inverse, work_forward, nullptr)) return false;
  Matrix4_Transpose(work_normal, work_inverse);
  compose_work(true);
  proj_aspect_changed = true;
  proj_aspect = (right - left) / (top - bottom);
  return true;
}

// ---- conversions: each applies its matrices one after the other

void GeometricTransform::model_to_view(const double* in, double* out) const {
  // The input is copied to a local before out is written, so in and out may be the same array.
  Vector4 a, b;
  extend(in, a);
  Matrix4_X_Vector4(b, modelview_stack[modelview_index], a);
  Vector4_To_Vector3(out, b);
}

void GeometricTransform::view_to_model(const double* in, double* out) const {
  Vector4 a, b;
  extend(in, a);
  Matrix4_X_Vector4(b, modelview_inverse_stack[modelview_index], a);
  Vector4_To_Vector3(out, b);
}

// Uses the normal matrix instead of the modelview matrix, which under uneven scaling would tilt a
// normal away from its surface. The result is not normalised here.
void GeometricTransform::normal_model_to_view(const double* in, double* out) const {
  Vector4 a, b;
  extend(in, a);
  Matrix4_X_Vector4(b, normal_stack[modelview_index], a);
  Vector4_To_Vector3(out, b);
}

void GeometricTransform::normal_view_to_model(const double* in, double* out) const {
  // No inverse of the normal matrix is kept on the stack, so this direction computes one on each
  // call and costs more than the other conversions.
  Matrix4 inv;
  Matrix4_Invert(inv, normal_stack[modelview_index], nullptr);
  Vector4 a, b;
  extend(in, a);
  Matrix4_X_Vector4(b, inv, a);
  Vector4_To_Vector3(out, b);
}

// Applies modelview first and projection second, and leaves the result in four components for
// callers that need the fourth.
void GeometricTransform::model_to_proj4(const double* in, double* out4) const {
  Vector4 a, b;
  extend(in, a);
  Matrix4_X_Vector4(b, modelview_stack[modelview_index], a);
  Matrix4_X_Vector4(out4, projection_stack[projection_index], b);
}

void GeometricTransform::model_to_proj(const double* in, double* out) const {
  Vector4 c;
  model_to_proj4(in, c);
  Vector4_To_Vector3(out, c);
}

// Undoes model_to_proj4 in reverse order: the projection inverse first, then the modelview
// inverse.
void GeometricTransform::proj4_to_model(const double* in4, double* out) const {
  Vector4 b, c;
  Matrix4_X_Vector4(b, projection_inverse_stack[projection_index], in4);
  Matrix4_X_Vector4(c, modelview_inverse_stack[modelview_index], b);
  Vector4_To_Vector3(out, c);
}

void GeometricTransform::proj_to_model(const double* in, double* out) const {
  Vector4 a;
  extend(in, a);
  proj4_to_model(a, out);
}

// Starts from view space, so only the projection top is involved and the modelview stack has no
// effect.
void GeometricTransform::view_to_proj4(const double* in, double* out4) const {
  Vector4 a;
  extend(in, a);
  Matrix4_X_Vector4(out4, projection_stack[projection_index], a);
}

void GeometricTransform::view_to_proj(const double* in, double* out) const {
  Vector4 b;
  view_to_proj4(in, b);
  Vector4_To_Vector3(out, b);
}

void GeometricTransform::proj4_to_view(const double* in4, double* out) const {
  Vector4 b;
  Matrix4_X_Vector4(b, projection_inverse_stack[projection_index], in4);
  Vector4_To_Vector3(out, b);
}

void GeometricTransform::proj_to_view(const double* in, double* out) const {
  Vector4 a;
  extend(in, a);
  proj4_to_view(a, out);
}

// Finds the axis-aligned bounds, in projection space, of a model-space cube with edge 2 * half.
// All eight corners are projected, since a rotation or perspective can make any of them the
// extreme one.
void GeometricTransform::proj_box(const double* centre, double half, double* lo,
                                  double* hi) const {
  for (int k = 0; k < 8; ++k) {
    Vector3 corner, p;
    // The bits of k choose the side on each axis, a set bit meaning plus: k = 5 has bits 1 and 4
    // set and gives +half in x, -half in y and +half in z.
    corner[0] = centre[0] - ((k & 1) ? -half : half);
    corner[1] = centre[1] - ((k & 2) ? -half : half);
    corner[2] = centre[2] - ((k & 4) ? -half : half);
    model_to_proj(corner, p);
    // The first corner seeds both bounds, so lo and hi need no starting values from the caller.
    if (k == 0) {
      Vector3_Copy(lo, p);
      Vector3_Copy(hi, p);
    } else {
      Vector3_VMin(lo, p);
      Vector3_VMax(hi, p);
    }
  }
}
