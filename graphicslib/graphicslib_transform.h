// GeometricTransform: the modelview and projection matrix stacks of the
// vector graphics library. Each entry keeps its inverse (and, on the
// modelview stack, its normal matrix) built from the same factors, so points
// move both ways between model, view and projection space without inverting
// anything while drawing.
#ifndef KX_GRAPHICSLIB_TRANSFORM_H
#define KX_GRAPHICSLIB_TRANSFORM_H

#include "vecmath.h"

class GeometricTransform {
 public:
  static constexpr int kStackDepth = 100;
  static constexpr int kModelview = 1;
  static constexpr int kProjection = 2;

  GeometricTransform();
  GeometricTransform(const GeometricTransform& other);
  GeometricTransform& operator=(const GeometricTransform&) = delete;
  virtual ~GeometricTransform();

  void modelview();
  void projection();
  void pre_compose();
  void post_compose();
  bool push();
  bool pop();
  int get_stack_index() const;
  void get_stack_top(double* out) const;
  void get_stack_top_inverse(double* out) const;
  bool get_stack_top_normal(double* out) const;
  void set_identity();

  void translate(double x, double y, double z);
  void translate(const double* v);
  void translate(double x, double y);
  void scale(double sx, double sy, double sz);
  void scale(const double* v);
  void scale(double sx, double sy);
  void scale3d(double s);
  void scale2d(double s);
  void rotate_x(double angle, bool degrees = false);
  void rotate_y(double angle, bool degrees = false);
  void rotate_z(double angle, bool degrees = false);
  void rotate(double angle, bool degrees = false);
  void rotate_vector(const double* axis, double angle, bool degrees = false);
  bool arbitrary(const double* m);
  bool frustum(double left, double right, double bottom, double top, double near, double far);
  bool field_of_view(double angle, double aspect, double near, double far, bool degrees = false);
  bool orthographic(double left, double right, double bottom, double top, double near,
                    double far);

  void model_to_view(const double* in, double* out) const;
  void view_to_model(const double* in, double* out) const;
  void normal_model_to_view(const double* in, double* out) const;
  void normal_view_to_model(const double* in, double* out) const;
  void model_to_proj(const double* in, double* out) const;
  void proj_to_model(const double* in, double* out) const;
  void model_to_proj4(const double* in, double* out4) const;
  void proj4_to_model(const double* in4, double* out) const;
  void view_to_proj(const double* in, double* out) const;
  void proj_to_view(const double* in, double* out) const;
  void view_to_proj4(const double* in, double* out4) const;
  void proj4_to_view(const double* in4, double* out) const;
  void proj_box(const double* centre, double half, double* lo, double* hi) const;

  Matrix4 work_forward;
  Matrix4 work_inverse;
  Matrix4 work_normal;
  int matrix_mode;
  bool post_composition;
  double proj_aspect;
  bool proj_aspect_changed;
  int modelview_index;
  Matrix4 modelview_stack[kStackDepth];
  Matrix4 modelview_inverse_stack[kStackDepth];
  Matrix4 normal_stack[kStackDepth];
  int projection_index;
  Matrix4 projection_stack[kStackDepth];
  Matrix4 projection_inverse_stack[kStackDepth];

 private:
  // Composes the work matrices into the current top; normal only on the
  // modelview stack and only when with_normal is set.
  void compose_work(bool with_normal);
};

#endif  // KX_GRAPHICSLIB_TRANSFORM_H
