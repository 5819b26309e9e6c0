// The grids of the fluid solver: ScalarField (one float a cell) and
// VectorField (x and y components), each on one of two layouts:
//   grid type 1  width x height cells, periodic (the FFT solver path)
//   grid type 2  (width + 2) x (height + 2) cells, one border cell on every
//                side; the interior is columns 1..width, rows 1..height
// Cell (c, r) is element r * stride + c, stride = width or width + 2; row 0
// is the bottom row. Coordinates handed to rectangles, sampling and dumps
// are storage coordinates (border included on type 2).
//
// The fields run no work in parallel themselves: they hand their executor
// to the FFT convolver and poll the abort test (with exec_user) once per
// row in their longer loops. Nothing logs or throws.
#ifndef KX_FLUIDLIB_FLUIDLIBCORE_H
#define KX_FLUIDLIB_FLUIDLIBCORE_H

#include <cstdint>

#include "djbfft.h"  // complex4

class FFTConvolver;
class KRVFT;
struct image_data;

// The executor convention shared by the fluid library and the FFT
// convolver: exec(user, worker, n, arg) runs worker(arg, first, last) over
// inclusive line bands covering 0..n-1 exactly once.
typedef void (*FluidWorkerFn)(void* arg, int first, int last);
typedef void (*FluidExecFn)(void* user, FluidWorkerFn worker, int n, void* arg);
typedef int (*FluidAbortFn)(void* user);

// ---------------------------------------------------------------------------
class ScalarField {
 public:
  ScalarField(int width, int height, int grid_type);
  virtual ~ScalarField();

  void get_bounds(int& x0, int& x1, int& bx, int& y0, int& y1, int& by);
  void get_steps(float& dx, float& dy);
  void set_label(const char* text);
  const char* get_label();
  bool set_mp_exec(void* user, FluidExecFn exec);
  bool set_abort_test(void* user, FluidAbortFn test);

  bool copy(ScalarField* other);
  float set(float v);
  void add(float v);
  float set_rectangle(int x0, int y0, int x1, int y1, float v);
  bool evaluate(float x, float y, float& out, bool cubic, bool clamp, float lo, float hi);
  bool evaluate_at_normalized_pos(float u, float v, float& out, bool cubic, bool clamp, float lo,
                                  float hi);
  bool forward_FFT(FFTConvolver* convolver);
  bool inverse_FFT(FFTConvolver* convolver);
  void normalize(float* min_out, float* max_out);
  bool multiply_field(ScalarField* other);
  bool add_field(ScalarField* other, float gain);
  bool add_time_field(ScalarField* other, float t);
  void get_range(float& lo, float& hi);
  void print_range(const char* text);
  bool dump(const char* path);

  // Images of the interior, owned by the caller; sample type 0 (8-bit) or
  // 1 (16-bit), anything else null.
  image_data* magnitude_image(bool recompute, bool use_range, float lo, float hi, int sample_type);
  image_data* magnitude_image_mono_map(float lo, float hi, float* stops, float* values, int n,
                                       int sample_type);
  image_data* magnitude_image_mono_map_transp(float lo, float hi, float* stops, float* values,
                                              int n, ScalarField* transparency, float tlo,
                                              float thi, int sample_type);
  image_data* magnitude_image_colour_map(float lo, float hi, float* stops, float* c0, float* c1,
                                         float* c2, int n, int sample_type);
  image_data* magnitude_image_colour_map_transp(float lo, float hi, float* stops, float* c0,
                                                float* c1, float* c2, int n,
                                                ScalarField* transparency, float tlo, float thi,
                                                int sample_type);

  int grid_type;
  int width;
  int height;
  float* values;
  complex4* spectrum;
  int spectrum_width;
  int spectrum_height;
  char label[128];
  float range_min;
  float range_max;
  bool range_valid;
  bool is_source;
  bool is_barrier;
  bool no_diffusion;
  void* exec_user;
  FluidExecFn exec_fn;
  FluidAbortFn abort_test;

 private:
  int stride() const { return grid_type == 2 ? width + 2 : width; }
  int stored_rows() const { return grid_type == 2 ? height + 2 : height; }
  long stored_cells() const { return (long)stride() * stored_rows(); }
  bool aborted() const { return abort_test && abort_test(exec_user) != 0; }
  void hand_hooks_to(FFTConvolver* convolver);
  image_data* map_image(int channels, float lo, float hi, float* stops, float** maps, int n,
                        ScalarField* transparency, float tlo, float thi, int sample_type);
};

// ---------------------------------------------------------------------------
class VectorField {
 public:
  VectorField(int width, int height, int grid_type);
  virtual ~VectorField();

  void get_bounds(int& x0, int& x1, int& bx, int& y0, int& y1, int& by);
  void get_steps(float& dx, float& dy);
  void set_label(const char* text);
  const char* get_label();
  bool set_mp_exec(void* user, FluidExecFn exec);
  bool set_abort_test(void* user, FluidAbortFn test);
  void get_component_pointers(float** x, float** y);

  bool copy(VectorField* other);
  void set(float vx, float vy);
  void add(float dx, float dy);
  void set_continuity_boundaries();
  void add_angular_wind(float strength, float x0, float y0, float x1, float y1, float tightness,
                        bool local);
  void add_vortex(float strength, float x, float y, float radius, float y_scale);
  void add_divergence(float strength, float x, float y, float radius, float y_scale);
  // mode 1 set both, 2 set x, 3 set y, 4 negate both, 5 negate x,
  // 6 negate y; other modes do nothing.
  void set_rectangle(int x0, int y0, int x1, int y1, float vx, float vy, int mode);
  void add_rectangle(int x0, int y0, int x1, int y1, float dx, float dy);
  void add_random_vector_rectangle(int x0, int y0, int x1, int y1, float amplitude);
  void set_random_vector_seed(int seed);
  void add_kolmogorov_random_vector_rectangle(int x0, int y0, int x1, int y1, float amplitude,
                                              float time);
  void set_kolmogorov_seed(int seed);
  void set_kolmogorov_k_inertial(float k);
  bool evaluate(float x, float y, float& vx, float& vy, bool cubic);
  bool evaluate_at_normalized_pos(float u, float v, float& vx, float& vy, bool cubic);
  bool forward_FFT(FFTConvolver* convolver);
  bool inverse_FFT(FFTConvolver* convolver);
  // Images of the interior, 3 channels, depth 0 (8-bit) or 1 (16-bit).
  image_data* magnitude_image(bool recompute, int depth);
  image_data* vector_image(bool recompute, int depth);
  void get_range(float& xmin, float& xmax, float& ymin, float& ymax);
  void print_range(const char* text);
  bool dump(const char* path);

  int grid_type;
  int width;
  int height;
  float* x_values;
  float* y_values;
  complex4* x_spectrum;
  complex4* y_spectrum;
  int spectrum_width;
  int spectrum_height;
  char label[128];
  float magnitude_range_min;
  float magnitude_range_max;
  bool magnitude_range_valid;
  float vector_range_min;
  float vector_range_max;
  bool vector_range_valid;
  void* exec_user;
  FluidExecFn exec_fn;
  FluidAbortFn abort_test;
  uint32_t random_vector_seed;
  KRVFT* kolmogorov_field;
  uint32_t kolmogorov_seed;
  float kolmogorov_k_inertial;

 private:
  int stride() const { return grid_type == 2 ? width + 2 : width; }
  int stored_rows() const { return grid_type == 2 ? height + 2 : height; }
  long stored_cells() const { return (long)stride() * stored_rows(); }
  bool aborted() const { return abort_test && abort_test(exec_user) != 0; }
  void clamp_rectangle(int& x0, int& y0, int& x1, int& y1) const;
  void hand_hooks_to(FFTConvolver* convolver);
  template <typename Fn>
  void radial_flow(float cx, float cy, float radius, float y_scale, Fn apply);
  void refresh_range(bool recompute, float& lo, float& hi, bool& valid);
};

#endif  // KX_FLUIDLIB_FLUIDLIBCORE_H
