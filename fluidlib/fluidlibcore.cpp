// ScalarField and VectorField: storage, sampling, arithmetic, drawing
// primitives, square FFTs, ranges and dumps. Their images are in
// fluidlibcore_images.cpp.
#include "fluidlibcore.h"
#include "fluidlibcore_internal.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <memory>

#include "FFTConvolver.h"
#include "kx_heap.h"
#include "noiselib.h"

using namespace fluid_sampling;

namespace {

// Values and spectra sit in the image pool, aligned for the FFT layer.
constexpr int kValueAlign = 8;
// Alignment of the value array that ScalarField::inverse_FFT allocates when it has to replace the
// old one. The constructor aligns the same array to kValueAlign, so code using the values can
// count on no more than this.
constexpr int kInverseScalarAlign = 4;
// Keeps a normalisation of a flat field finite. Added in double, so that it
// still counts against a span of a few units.
constexpr double kSpanGuard = 1e-7;
// Below this a radius or a direction counts as zero.
constexpr float kTinyLength = 1e-5f;
// Two pi to six decimals, which turns a random draw into an angle in radians for cos and sin.
constexpr double kRandomAngleScale = 6.283185;
// Kolmogorov forcing: a 64^3 field pair, evolving from time 0.
constexpr int kKolmogorovHalfSize = 32;
constexpr float kMinKolmogorovKInertial = 2.0f;

// The count is widened to size_t before the multiplication, so the byte size is not computed in
// int. The result may be null and holds no defined values, so callers test it and clear or fill it
// themselves.
float* alloc_floats(long count, int align) {
  return (float*)mem_align_alloc((size_t)count * sizeof(float), align, true);
}

complex4* alloc_spectrum(long count) {
  return (complex4*)mem_align_alloc((size_t)count * sizeof(complex4), kValueAlign, true);
}

// Gives back blocks from alloc_floats and alloc_spectrum, with the same flag they were allocated
// with. Null is accepted, which lets destructors pass arrays that were never made. The caller's
// pointer is not cleared, so it must be overwritten before anything reads it again.
void free_block(void* p) {
  if (p) mem_align_free(p, true);
}

// Clears all 128 bytes first and copies at most 127, so the last byte stays zero and a longer text
// is cut but still terminated. A null text gives an empty label.
void copy_label(char* label, const char* text) {
  memset(label, 0, 128);
  if (text) strncpy(label, text, 127);
}

// Corners ordered, then clamped into the storage (border included).
void order_and_clamp(int& x0, int& y0, int& x1, int& y1, int last_x, int last_y) {
  // Ordering has to come before clamping so that callers may name any two opposite corners. With
  // last_x = 5, corners 9 and -3 become -3 and 9, then 0 and 5.
  if (x0 > x1) {
    int t = x0;
    x0 = x1;
    x1 = t;
  }
  if (y0 > y1) {
    int t = y0;
    y0 = y1;
    y1 = t;
  }
  auto clamp = [](int v, int hi) { return v < 0 ? 0 : (v > hi ? hi : v); };
  // A rectangle lying wholly outside does not become empty but collapses onto the nearest edge:
  // with last_x = 5, columns 8 to 12 become 5 to 5. The loops that use the corners include both
  // ends, so that edge column is still written.
  x0 = clamp(x0, last_x);
  x1 = clamp(x1, last_x);
  y0 = clamp(y0, last_y);
  y1 = clamp(y1, last_y);
}

}  // namespace

// ===========================================================================
// ScalarField

ScalarField::ScalarField(int w, int h, int type)
    : grid_type(type),
      width(w < 1 ? 1 : w),
      height(h < 1 ? 1 : h),
      values(nullptr),
      spectrum(nullptr),
      spectrum_width(-1),
      spectrum_height(-1),
      label{},
      range_min(0.0f),
      range_max(0.0f),
      range_valid(false),
      is_source(false),
      is_barrier(false),
      no_diffusion(false),
      exec_user(nullptr),
      exec_fn(nullptr),
      abort_test(nullptr) {
  // Only the two layouts exist; any other type leaves the field without
  // values, which every operation treats as an empty field.
  if (grid_type != 1 && grid_type != 2) return;
  // A failed allocation leaves values null, the same state as an unknown layout, so the null tests
  // in the methods cover both. The zero fill takes in the border cells of layout 2.
  values = alloc_floats(stored_cells(), kValueAlign);
  if (values) memset(values, 0, (size_t)stored_cells() * sizeof(float));
}

ScalarField::~ScalarField() {
  free_block(values);
  free_block(spectrum);
}

// Gives the interior as half-open ranges, plus the border thickness. Layout 2 stores one extra
// cell on each side: with width 4 a row has 6 cells and the interior columns are 1 to 4, so x0 = 1
// and x1 = 5. In layout 1 every stored cell is interior.
void ScalarField::get_bounds(int& x0, int& x1, int& bx, int& y0, int& y1, int& by) {
  if (grid_type == 2) {
    x0 = 1, x1 = width + 1, bx = 1, y0 = 1, y1 = height + 1, by = 1;
  } else {
    x0 = 0, x1 = width, bx = 0, y0 = 0, y1 = height, by = 0;
  }
}

// Size of one cell when the whole field spans 1 by 1. The constructor raises both dimensions to at
// least 1, which keeps the division finite.
void ScalarField::get_steps(float& dx, float& dy) {
  dx = 1.0f / (float)width;
  dy = 1.0f / (float)height;
}

void ScalarField::set_label(const char* text) { copy_label(label, text); }

const char* ScalarField::get_label() { return label; }

bool ScalarField::set_mp_exec(void* user, FluidExecFn exec) {
  exec_user = user;
  exec_fn = exec;
  return true;
}

bool ScalarField::set_abort_test(void*, FluidAbortFn test) {
  abort_test = test;
  return true;
}

bool ScalarField::copy(ScalarField* other) {
  // Differing layouts would read past the smaller array.
  if (!other || !values || !other->values || other->width != width || other->height != height ||
      other->grid_type != grid_type)
    return false;
  // Equal size and layout mean equal stored_cells, so a single block copy covers interior and
  // border. Only the values are taken over; label, range, flags and spectrum stay as they were in
  // this field.
  memcpy(values, other->values, (size_t)stored_cells() * sizeof(float));
  return true;
}

float ScalarField::set(float v) {
  if (values)
    for (long i = 0, n = stored_cells(); i < n; i++) values[i] = v;
  return v;
}

void ScalarField::add(float v) {
  if (values)
    for (long i = 0, n = stored_cells(); i < n; i++) values[i] += v;
}

// Both corners are included and count stored cells, so in layout 2 column 0 and row 0 are the
// border and the interior starts at 1.
float ScalarField::set_rectangle(int x0, int y0, int x1, int y1, float v) {
  if (!values) return v;
  order_and_clamp(x0, y0, x1, y1, stride() - 1, stored_rows() - 1);
  for (int r = y0; r <= y1; r++)
    for (int c = x0; c <= x1; c++) values[(long)r * stride() + c] = v;
  return v;
}

bool ScalarField::evaluate(float x, float y, float& out, bool cubic, bool clamp, float lo,
                           float hi) {
  // An empty field still answers true. The result is lo when clamping is asked for, because a
  // plain 0 could lie outside the caller's range.
  if (!values) {
    out = clamp ? lo : 0.0f;
    return true;
  }
  out = sample_scalar(grid_type, width, height, values, x, y, cubic, clamp, lo, hi);
  return true;
}

bool ScalarField::evaluate_at_normalized_pos(float u, float v, float& out, bool cubic, bool clamp,
                                             float lo, float hi) {
  // Maps 0..1 onto cell coordinates starting at 1, with the same offset for both layouts. At width
  // 64, u = 0 gives 1, u = 0.5 gives 33 and u = 1 gives 65.
  return evaluate((float)width * u + 1.0f, (float)height * v + 1.0f, out, cubic, clamp, lo, hi);
}

// Both hooks go out with exec_user, the pointer stored by set_mp_exec, since set_abort_test
// ignores its own user argument. With no such pointer neither hook is handed over, and the
// convolver keeps whatever it had.
void ScalarField::hand_hooks_to(FFTConvolver* convolver) {
  if (!exec_user) return;
  if (exec_fn) convolver->set_mp_exec(exec_user, exec_fn);
  if (abort_test) convolver->set_abort_test(exec_user, abort_test);
}

bool ScalarField::forward_FFT(FFTConvolver* convolver) {
  // Layout 2 is refused because its border cells sit between the rows, while the transform is
  // handed values as one plain block of width by height.
  if (grid_type != 1 || !convolver || !values) return false;
  if (!convolver->fft_check_dimension(width, nullptr) ||
      !convolver->fft_check_dimension(height, nullptr))
    return false;
  // The transform is square with the width as its side.
  if (width != height) return false;
  // The spectrum is kept between calls and made again only when the size has changed, so repeated
  // transforms of one field do not allocate.
  if (!spectrum || spectrum_width != width || spectrum_height != height) {
    free_block(spectrum);
    spectrum = alloc_spectrum((long)width * height);
    if (!spectrum) {
      // The spectrum pointer is null here, so inverse_FFT will refuse, and the -1 sizes match no
      // real field.
      spectrum_width = spectrum_height = -1;
      return false;
    }
    spectrum_width = width;
    spectrum_height = height;
  }
  hand_hooks_to(convolver);
  convolver->forward_fft_2D_r4_to_c4(width, values, spectrum);
  return true;
}

bool ScalarField::inverse_FFT(FFTConvolver* convolver) {
  if (grid_type != 1 || !convolver || !spectrum) return false;
  if (!convolver->fft_check_dimension(spectrum_width, nullptr) ||
      !convolver->fft_check_dimension(spectrum_height, nullptr) ||
      spectrum_width != spectrum_height)
    return false;
  // The spectrum decides the size: if it differs from the field, the values are replaced and the
  // field takes on the spectrum's width and height. The dimensions change only after the
  // allocation has succeeded.
  if (!values || spectrum_width != width || spectrum_height != height) {
    free_block(values);
    values = alloc_floats((long)spectrum_width * spectrum_height, kInverseScalarAlign);
    if (!values) return false;
    width = spectrum_width;
    height = spectrum_height;
  }
  hand_hooks_to(convolver);
  convolver->inverse_fft_2D_c4_to_r4(width, spectrum, values);
  // The forward call applies no scale, so the whole normalisation of a round trip sits here. For a
  // 64 by 64 field each value is multiplied by 1/4096.
  const float scale = 1.0f / (float)(width * height);
  for (long i = 0, n = (long)width * height; i < n; i++) values[i] *= scale;
  return true;
}

void ScalarField::normalize(float* min_out, float* max_out) {
  if (!values) return;
  int x0, x1, bx, y0, y1, by;
  get_bounds(x0, x1, bx, y0, y1, by);
  const int s = stride();
  // Minimum and maximum start from the same interior cell, so a value below the minimum can never
  // also exceed the maximum, and the else below skips no update.
  float mn = values[(long)y0 * s + x0];
  float mx = mn;
  for (int r = y0; r < y1; r++)
    for (int c = x0; c < x1; c++) {
      float v = values[(long)r * s + c];
      if (v < mn)
        mn = v;
      else if (v > mx)
        mx = v;
    }
  // The range found before rescaling is reported only when both pointers are given; passing just
  // one writes nothing.
  if (min_out && max_out) {
    *min_out = mn;
    *max_out = mx;
  }
  // Interior values 2 to 6 give a scale of about 0.25, so 3 becomes about 0.25 and 6 about 1. In a
  // flat field the span is 0, but v - mn is 0 as well, so every interior cell ends at 0. Border
  // cells are neither measured nor rescaled.
  const float scale = (float)(1.0 / ((double)(mx - mn) + kSpanGuard));
  for (int r = y0; r < y1; r++)
    for (int c = x0; c < x1; c++) {
      float& v = values[(long)r * s + c];
      v = (v - mn) * scale;
    }
}

namespace {

// Walks the interior of two fields of one shape and layout.
template <typename Fn>
bool combine(ScalarField* self, ScalarField* other, Fn fn) {
  // Refuses before touching any cell, so a false answer means the field is unchanged. On success
  // only the interior changes, and the border of layout 2 keeps its old values.
  if (!other || !self->values || !other->values || other->width != self->width ||
      other->height != self->height || other->grid_type != self->grid_type)
    return false;
  int x0, x1, bx, y0, y1, by;
  self->get_bounds(x0, x1, bx, y0, y1, by);
  const int s = self->grid_type == 2 ? self->width + 2 : self->width;
  for (int r = y0; r < y1; r++)
    for (int c = x0; c < x1; c++) {
      long i = (long)r * s + c;
      fn(self->values[i], other->values[i]);
    }
  return true;
}

}  // namespace

bool ScalarField::multiply_field(ScalarField* other) {
  return combine(this, other, [](float& v, float o) { v = v * o; });
}

bool ScalarField::add_field(ScalarField* other, float gain) {
  return combine(this, other, [gain](float& v, float o) { v = v + gain * o; });
}

bool ScalarField::add_time_field(ScalarField* other, float t) {
  // Stamps t into the cells where the other field is above a tiny threshold and leaves the rest
  // alone, so earlier stamps survive. With t = 2, a cell where other is 0.5 becomes 2, while one
  // where other is 0 or negative keeps its value.
  return combine(this, other, [t](float& v, float o) {
    if ((double)o > 1e-8) v = t;
  });
}

// Covers all stored cells, border included, unlike normalize, which looks at the interior only.
// Without values lo and hi are not written, so the caller should set them beforehand.
void ScalarField::get_range(float& lo, float& hi) {
  if (!values) return;
  lo = hi = values[0];
  for (long i = 0, n = stored_cells(); i < n; i++) {
    float v = values[i];
    if (v < lo)
      lo = v;
    else if (v > hi)
      hi = v;
  }
}

void ScalarField::print_range(const char*) {
  float lo, hi;
  get_range(lo, hi);
}

bool ScalarField::dump(const char* path) {
  if (!path) return false;
  // Replaces an existing file. Each line holds column, row and value, in that order, with border
  // cells included. A field without values produces an empty file and still answers true.
  FILE* f = fopen(path, "w+");
  if (!f) return false;
  if (values) {
    const int s = stride();
    for (int r = 0; r < stored_rows(); r++)
      for (int c = 0; c < s; c++) fprintf(f, "%5d %5d %f\n", c, r, (double)values[(long)r * s + c]);
  }
  fclose(f);
  return true;
}

// ===========================================================================
// VectorField

VectorField::VectorField(int w, int h, int type)
    : grid_type(type),
      width(w < 1 ? 1 : w),
      height(h < 1 ? 1 : h),
      x_values(nullptr),
      y_values(nullptr),
      x_spectrum(nullptr),
      y_spectrum(nullptr),
      spectrum_width(-1),
      spectrum_height(-1),
      label{},
      magnitude_range_min(0.0f),
      magnitude_range_max(0.0f),
      magnitude_range_valid(false),
      vector_range_min(0.0f),
      vector_range_max(0.0f),
      vector_range_valid(false),
      exec_user(nullptr),
      exec_fn(nullptr),
      abort_test(nullptr),
      random_vector_seed(54321),
      kolmogorov_field(nullptr),
      kolmogorov_seed(12345),
      kolmogorov_k_inertial(4.0f) {
  if (grid_type != 1 && grid_type != 2) return;
  const size_t bytes = (size_t)stored_cells() * sizeof(float);
  // The two components are allocated separately, so one may exist without the other. That is why
  // the methods below test both pointers and treat a half-made field as empty.
  x_values = alloc_floats(stored_cells(), kValueAlign);
  y_values = alloc_floats(stored_cells(), kValueAlign);
  if (x_values) memset(x_values, 0, bytes);
  if (y_values) memset(y_values, 0, bytes);
}

VectorField::~VectorField() {
  free_block(x_values);
  free_block(y_values);
  free_block(x_spectrum);
  free_block(y_spectrum);
  delete kolmogorov_field;
}

// The same half-open interior as in ScalarField, so one pair of loops can walk a scalar and a
// vector field of equal shape and layout.
void VectorField::get_bounds(int& x0, int& x1, int& bx, int& y0, int& y1, int& by) {
  if (grid_type == 2) {
    x0 = 1, x1 = width + 1, bx = 1, y0 = 1, y1 = height + 1, by = 1;
  } else {
    x0 = 0, x1 = width, bx = 0, y0 = 0, y1 = height, by = 0;
  }
}

void VectorField::get_steps(float& dx, float& dy) {
  dx = 1.0f / (float)width;
  dy = 1.0f / (float)height;
}

void VectorField::set_label(const char* text) { copy_label(label, text); }

const char* VectorField::get_label() { return label; }

bool VectorField::set_mp_exec(void* user, FluidExecFn exec) {
  exec_user = user;
  exec_fn = exec;
  return true;
}

bool VectorField::set_abort_test(void*, FluidAbortFn test) {
  abort_test = test;
  return true;
}

// The arrays stay owned by the field. inverse_FFT may replace them when the size changes, so fetch
// the pointers again after it. Either argument may be null when only one component is wanted.
void VectorField::get_component_pointers(float** x, float** y) {
  if (x) *x = x_values;
  if (y) *y = y_values;
}

bool VectorField::copy(VectorField* other) {
  if (!other || !x_values || !y_values || !other->x_values || !other->y_values ||
      other->width != width || other->height != height || other->grid_type != grid_type)
    return false;
  const size_t bytes = (size_t)stored_cells() * sizeof(float);
  memcpy(x_values, other->x_values, bytes);
  memcpy(y_values, other->y_values, bytes);
  return true;
}

void VectorField::set(float vx, float vy) {
  if (!x_values || !y_values) return;
  for (long i = 0, n = stored_cells(); i < n; i++) {
    x_values[i] = vx;
    y_values[i] = vy;
  }
}

void VectorField::add(float dx, float dy) {
  if (!x_values || !y_values) return;
  for (long i = 0, n = stored_cells(); i < n; i++) {
    x_values[i] += dx;
    y_values[i] += dy;
  }
}

// Copies the outermost interior cells into the border, giving both components zero slope across
// the edge. Methods that change only the interior call this last, so that the border matches the
// new values.
void VectorField::set_continuity_boundaries() {
  if (grid_type != 2 || !x_values || !y_values) return;
  const int s = width + 2;
  const int w = width, h = height;
  for (float* v : {x_values, y_values}) {
    auto at = [v, s](int c, int r) -> float& { return v[(long)r * s + c]; };
    for (int c = 1; c <= w; c++) {
      at(c, 0) = at(c, 1);
      at(c, h + 1) = at(c, h);
    }
    for (int r = 1; r <= h; r++) {
      at(0, r) = at(1, r);
      at(w + 1, r) = at(w, r);
    }
    // Corners must come after the edges, because they average the two border cells beside them.
    // Both of those were just copied from the same interior cell, so the corner takes the value of
    // its diagonal interior neighbour.
    at(0, 0) = (at(0, 1) + at(1, 0)) * 0.5f;
    at(0, h + 1) = (at(0, h) + at(1, h + 1)) * 0.5f;
    at(w + 1, 0) = (at(w + 1, 1) + at(w, 0)) * 0.5f;
    at(w + 1, h + 1) = (at(w + 1, h) + at(w, h + 1)) * 0.5f;
  }
}

void VectorField::add_angular_wind(float s, float x0, float y0, float x1, float y1, float p,
                                   bool local) {
  if (!x_values || !y_values) return;
  float dx = x1 - x0, dy = y1 - y0;
  float L = sqrtf(dx * dx + dy * dy);
  // Written as a negated comparison so that a NaN length is replaced too. After this L is never
  // zero, which the division rho / L relies on. If the two points coincide, the direction below
  // stays zero.
  if (!(L > kTinyLength)) L = kTinyLength;
  float ex = 0.0f, ey = 0.0f;
  if (L > kTinyLength) {
    ex = dx / L;
    ey = dy / L;
  }
  int cx0, cx1, bx, cy0, cy1, by;
  get_bounds(cx0, cx1, bx, cy0, cy1, by);
  const int st = stride();
  for (int r = cy0; r < cy1; r++) {
    if (aborted()) break;
    for (int c = cx0; c < cx1; c++) {
      // The start point is measured in stored cells, so in layout 2 the first interior cell lies
      // at 1, not 0.
      float rx = (float)c - x0, ry = (float)r - y0;
      float rho = sqrtf(rx * rx + ry * ry);
      float qx = 0.0f, qy = 0.0f;
      if (rho > kTinyLength) {
        qx = rx / rho;
        qy = ry / rho;
      }
      float dot = qx * ex + qy * ey;
      // dot is the cosine of the angle between the wind and the line from the start point to the
      // cell. A higher p narrows the cone: 60 degrees off the axis, p = 2 gives 0.25 and p = 4
      // gives 0.0625. Cells behind the start are cut to 0 first, because powf of a negative base
      // with a fractional exponent is NaN.
      float g = powf(dot > 0.0f ? dot : 0.0f, p);
      float f = 1.0f;
      // A local wind fades linearly to nothing at distance L from the start: half way along, f is
      // 0.5. Otherwise distance does not matter.
      if (local) {
        f = 1.0f - rho / L;
        if (f < 0.0f) f = 0.0f;
      }
      long i = (long)r * st + c;
      x_values[i] += s * ex * g * f;
      y_values[i] += s * ey * g * f;
    }
  }
  // Reached after an abort as well, so the border always agrees with the rows already written.
  if (grid_type == 2) set_continuity_boundaries();
}

template <typename Fn>
void VectorField::radial_flow(float cx, float cy, float radius, float y_scale, Fn apply) {
  // Walks the interior and hands apply each cell's two components, the unit direction away from
  // the centre and a fall-off from 1 at the centre to 0 at the radius. The callers differ only in
  // what they add.
  if (!x_values || !y_values) return;
  float R = radius > kTinyLength ? radius : kTinyLength;
  int x0, x1, bx, y0, y1, by;
  get_bounds(x0, x1, bx, y0, y1, by);
  const int st = stride();
  for (int r = y0; r < y1; r++) {
    if (aborted()) break;
    for (int c = x0; c < x1; c++) {
      // Scaling the row distance before taking the length makes the footprint an ellipse. With
      // radius 10 and y_scale 2, the effect reaches 10 columns sideways but only 5 rows up and
      // down. The direction is taken in the same scaled space.
      float ry = ((float)r - cy) * y_scale;
      float rx = (float)c - cx;
      float rho = sqrtf(rx * rx + ry * ry);
      float ex = 0.0f, ey = 0.0f;
      // On the centre cell the direction stays zero rather than dividing by zero, so vortex and
      // divergence leave that cell as it was.
      if (rho > kTinyLength) {
        ex = rx / rho;
        ey = ry / rho;
      }
      float fall = 1.0f - rho / R;
      long i = (long)r * st + c;
      // With R = 10, a cell at rho = 2.5 gets 0.75 and one at rho = 12 gets 0 instead of -0.2,
      // which would reverse the flow outside the radius.
      apply(x_values[i], y_values[i], ex, ey, fall > 0.0f ? fall : 0.0f);
    }
  }
  if (grid_type == 2) set_continuity_boundaries();
}

void VectorField::add_vortex(float s, float x, float y, float radius, float y_scale) {
  // The outward direction turned by a quarter: for positive s, a cell at a larger column than the
  // centre is pushed towards larger rows. A negative s turns the vortex the other way.
  radial_flow(x, y, radius, y_scale, [s](float& vx, float& vy, float ex, float ey, float fall) {
    float f = s * fall;
    vx += -ey * f;
    vy += ex * f;
  });
}

void VectorField::add_divergence(float s, float x, float y, float radius, float y_scale) {
  // Pushes along the outward direction, so positive s spreads the flow from the centre and
  // negative s draws it in.
  radial_flow(x, y, radius, y_scale, [s](float& vx, float& vy, float ex, float ey, float fall) {
    float f = s * fall;
    vx += ex * f;
    vy += ey * f;
  });
}

void VectorField::clamp_rectangle(int& x0, int& y0, int& x1, int& y1) const {
  order_and_clamp(x0, y0, x1, y1, stride() - 1, stored_rows() - 1);
}

void VectorField::set_rectangle(int x0, int y0, int x1, int y1, float vx, float vy, int mode) {
  // Modes 1 to 3 assign both components, x alone or y alone; modes 4 to 6 negate the same choices
  // and ignore vx and vy. Any other mode leaves the field untouched.
  if (!x_values || !y_values || mode < 1 || mode > 6) return;
  clamp_rectangle(x0, y0, x1, y1);
  const int st = stride();
  for (int r = y0; r <= y1; r++)
    for (int c = x0; c <= x1; c++) {
      long i = (long)r * st + c;
      switch (mode) {
        case 1: x_values[i] = vx; y_values[i] = vy; break;
        case 2: x_values[i] = vx; break;
        case 3: y_values[i] = vy; break;
        case 4: x_values[i] = -x_values[i]; y_values[i] = -y_values[i]; break;
        case 5: x_values[i] = -x_values[i]; break;
        case 6: y_values[i] = -y_values[i]; break;
      }
    }
}

void VectorField::add_rectangle(int x0, int y0, int x1, int y1, float dx, float dy) {
  if (!x_values || !y_values) return;
  clamp_rectangle(x0, y0, x1, y1);
  const int st = stride();
  for (int r = y0; r <= y1; r++)
    for (int c = x0; c <= x1; c++) {
      long i = (long)r * st + c;
      x_values[i] += dx;
      y_values[i] += dy;
    }
}

void VectorField::add_random_vector_rectangle(int x0, int y0, int x1, int y1, float amplitude) {
  if (!x_values || !y_values) return;
  clamp_rectangle(x0, y0, x1, y1);
  // The generator starts afresh from the stored seed on every call, so the same rectangle gets the
  // same pattern each time. Draws run row by row from the rectangle's first corner, so changing
  // its width shifts the pattern from the second row on.
  MTRandom rng(random_vector_seed);
  const int st = stride();
  for (int r = y0; r <= y1; r++) {
    if (aborted()) break;
    for (int c = x0; c <= x1; c++) {
      // Two draws per cell, angle first and then length. Swapping them or skipping a cell would
      // change the result of every later cell for a given seed.
      double theta = kRandomAngleScale * rng.double_random();
      double m = rng.double_gaussian_random_in_range(0.0, amplitude);
      long i = (long)r * st + c;
      x_values[i] = (float)((double)x_values[i] + m * cos(theta));
      y_values[i] = (float)((double)y_values[i] + m * sin(theta));
    }
  }
}

void VectorField::set_random_vector_seed(int seed) {
  // Zero becomes 1 and a negative seed its magnitude, so -5 and 5 give the same pattern. Negating
  // in unsigned arithmetic keeps the lowest int well defined: it becomes 2147483648.
  random_vector_seed = seed == 0 ? 1u : (seed < 0 ? 0u - (uint32_t)seed : (uint32_t)seed);
}

void VectorField::add_kolmogorov_random_vector_rectangle(int x0, int y0, int x1, int y1,
                                                         float amplitude, float time) {
  if (!x_values || !y_values) return;
  if (!kolmogorov_field) {
    // Kept only when built whole: a field short of memory (noted, or thrown
    // as bad_alloc) is made again by the next call.
    std::unique_ptr<KRVFT> made(new KRVFT());
    // Seed and inertial value are read at this point, when the field is built; later calls reuse
    // the finished field and differ only in rectangle, amplitude and time.
    made->set_parameters(0.0, (int)kolmogorov_seed, kKolmogorovHalfSize, kolmogorov_k_inertial, 1.0);
    if (!made->ready()) return;
    kolmogorov_field = made.release();
  }
  float sx, sy;
  // Maps the first stored cell to 0 and the last to 1. Layout 2 has width + 2 columns, so at width
  // 62 the last index 63 times 1/63 gives 1; layout 1 ends at width - 1.
  if (grid_type == 2) {
    sx = 1.0f / (float)(width + 1);
    sy = 1.0f / (float)(height + 1);
  } else {
    // A single column or row spans no distance: sample it at 0 rather
    // than at 0 times infinity.
    sx = width > 1 ? 1.0f / (float)(width - 1) : 0.0f;
    sy = height > 1 ? 1.0f / (float)(height - 1) : 0.0f;
  }
  clamp_rectangle(x0, y0, x1, y1);
  const int st = stride();
  for (int r = y0; r <= y1; r++) {
    if (aborted()) break;
    for (int c = x0; c <= x1; c++) {
      double vx, vy, vz;
      // Samples the plane z = 0 of a 3D vector field at the given time. The third component is
      // computed but not used.
      kolmogorov_field->vector_at_norm_pos((double)((float)c * sx), (double)((float)r * sy), 0.0,
                                           (double)time, vx, vy, vz);
      long i = (long)r * st + c;
      x_values[i] += (float)(amplitude * vx);
      y_values[i] += (float)(amplitude * vy);
    }
  }
}

void VectorField::set_kolmogorov_seed(int seed) {
  kolmogorov_seed = seed == 0 ? 1u : (seed < 0 ? 0u - (uint32_t)seed : (uint32_t)seed);
}

void VectorField::set_kolmogorov_k_inertial(float k) {
  // Values of 2 or less are raised to 2, and so is NaN, because the comparison is then false.
  kolmogorov_k_inertial = k > kMinKolmogorovKInertial ? k : kMinKolmogorovKInertial;
}

bool VectorField::evaluate(float x, float y, float& vx, float& vy, bool cubic) {
  if (!x_values || !y_values) {
    vx = vy = 0.0f;
    return true;
  }
  sample_vector(grid_type, width, height, x_values, y_values, x, y, vx, vy, cubic);
  return true;
}

bool VectorField::evaluate_at_normalized_pos(float u, float v, float& vx, float& vy, bool cubic) {
  return evaluate((float)width * u + 1.0f, (float)height * v + 1.0f, vx, vy, cubic);
}

void VectorField::hand_hooks_to(FFTConvolver* convolver) {
  if (exec_user && exec_fn) convolver->set_mp_exec(exec_user, exec_fn);
  if (exec_user && abort_test) convolver->set_abort_test(exec_user, abort_test);
}

bool VectorField::forward_FFT(FFTConvolver* convolver) {
  if (grid_type != 1 || !convolver || !x_values || !y_values) return false;
  if (!convolver->fft_check_dimension(width, nullptr) ||
      !convolver->fft_check_dimension(height, nullptr) || width != height)
    return false;
  const long n = (long)width * height;
  // Decided before the loop and valid for both spectra, since they share one recorded size.
  const bool keep = spectrum_width == width && spectrum_height == height;
  for (complex4** spec : {&x_spectrum, &y_spectrum}) {
    if (*spec && keep) continue;
    free_block(*spec);
    *spec = alloc_spectrum(n);
    // If either allocation fails both spectra are dropped, so a spectrum of the new size is never
    // paired with one of the old, and inverse_FFT refuses until a forward transform succeeds.
    if (!*spec) {
      free_block(x_spectrum);
      free_block(y_spectrum);
      x_spectrum = y_spectrum = nullptr;
      spectrum_width = spectrum_height = -1;
      return false;
    }
  }
  spectrum_width = width;
  spectrum_height = height;
  hand_hooks_to(convolver);
  convolver->forward_fft_2D_r4_to_c4(spectrum_width, x_values, x_spectrum);
  convolver->forward_fft_2D_r4_to_c4(spectrum_width, y_values, y_spectrum);
  return true;
}

bool VectorField::inverse_FFT(FFTConvolver* convolver) {
  if (grid_type != 1 || !convolver || !x_spectrum || !y_spectrum) return false;
  if (!convolver->fft_check_dimension(spectrum_width, nullptr) ||
      !convolver->fft_check_dimension(spectrum_height, nullptr) ||
      spectrum_width != spectrum_height)
    return false;
  // Must be worked out before width and height are overwritten below, since both components need
  // the same answer.
  const bool resize = spectrum_width != width || spectrum_height != height;
  const long n = (long)spectrum_width * spectrum_height;
  for (float** comp : {&x_values, &y_values}) {
    if (*comp && !resize) continue;
    free_block(*comp);
    *comp = alloc_floats(n, kValueAlign);
    // The failed component is null and the recorded size is still the old one, so the methods that
    // test both pointers see an empty field.
    if (!*comp) return false;
  }
  width = spectrum_width;
  height = spectrum_height;
  hand_hooks_to(convolver);
  convolver->inverse_fft_2D_c4_to_r4(spectrum_width, x_spectrum, x_values);
  convolver->inverse_fft_2D_c4_to_r4(spectrum_width, y_spectrum, y_values);
  const float scale = 1.0f / (float)(width * height);
  for (long i = 0; i < n; i++) {
    x_values[i] *= scale;
    y_values[i] *= scale;
  }
  return true;
}

void VectorField::get_range(float& xmin, float& xmax, float& ymin, float& ymax) {
  if (!x_values || !y_values) return;
  xmin = xmax = x_values[0];
  ymin = ymax = y_values[0];
  // Each component gets its own signed range over all stored cells, border included; this is not
  // the range of the vector's length. Without values the four outputs are left unwritten.
  for (long i = 0, n = stored_cells(); i < n; i++) {
    float x = x_values[i], y = y_values[i];
    if (x < xmin)
      xmin = x;
    else if (x > xmax)
      xmax = x;
    if (y < ymin)
      ymin = y;
    else if (y > ymax)
      ymax = y;
  }
}

void VectorField::print_range(const char*) {
  float a, b, c, d;
  get_range(a, b, c, d);
}

bool VectorField::dump(const char* path) {
  if (!path) return false;
  FILE* f = fopen(path, "w+");
  if (!f) return false;
  // One line per stored cell, border included: column, row, x and y. Without both components the
  // file is left empty.
  if (x_values && y_values) {
    const int st = stride();
    for (int r = 0; r < stored_rows(); r++)
      for (int c = 0; c < st; c++) {
        long i = (long)r * st + c;
        fprintf(f, "%5d %5d %f %f\n", c, r, (double)x_values[i], (double)y_values[i]);
      }
  }
  fclose(f);
  return true;
}
