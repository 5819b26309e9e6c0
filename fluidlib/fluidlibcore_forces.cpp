// FluidFlowCore: the operations that write the force and velocity fields
// between steps, and the forces derived from the scalar roles.
#include <cmath>

#include "fluidlibcore_solver.h"

namespace {

// Turns requests in normalised coordinates into writes on the force and velocity fields, and adds
// forces computed from density and temperature. The shape operations scale their arguments to
// cells and hand the work to the vector field, except for the wedge, which writes the velocity
// storage itself. The derived forces loop over the bounds reported by the force field, sample the
// scalar fields at the matching normalised position and add to what is already there, so several
// can be combined. Those that follow gravity_angle push along (sin, cos) of it.
constexpr float kMinDensityWeight = 1e-10f;
constexpr float kMinBuoyancyDenominator = 1e-6f;

}  // namespace

// Normalised rectangle to storage indices: the border offset on the bordered
// grid, truncation towards zero; the vector field sorts and clamps.
void FluidFlowCore::map_rectangle(float x0, float y0, float x1, float y1, int& ix0, int& iy0,
                                  int& ix1, int& iy1) const {
  // With width 100, x = 0.25 maps to column 25 on the plain grid and 26 on the bordered one. At x
  // = 1 the results are 100 and 101: one past the last plain column, and the right border column.
  const float o = grid_type == 2 ? 1.0f : 0.0f;
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  ix0 = static_cast<int>(x0 * w + o);
  iy0 = static_cast<int>(y0 * h + o);
  ix1 = static_cast<int>(x1 * w + o);
  iy1 = static_cast<int>(y1 * h + o);
}

void FluidFlowCore::set_force(float fx, float fy) { force->set(fx, fy); }

void FluidFlowCore::add_force(float fx, float fy) { force->add(fx, fy); }

void FluidFlowCore::add_force_angular_wind(float strength, float x0, float y0, float x1, float y1,
                                           float tightness, bool local) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // Positions are passed on as fractional cell coordinates, with no truncation and no border
  // offset, unlike the rectangle operations. Strength and tightness are not scaled.
  force->add_angular_wind(strength, x0 * w, y0 * h, x1 * w, y1 * h, tightness, local);
}

void FluidFlowCore::add_force_vortex(float strength, float x, float y, float radius, float y_scale) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // The radius is scaled by the width alone, so on a grid that is not square it means a fraction
  // of the width in both directions; y_scale is passed on as given.
  force->add_vortex(strength, x * w, y * h, radius * w, y_scale);
}

void FluidFlowCore::add_force_divergence(float strength, float x, float y, float radius,
                                         float y_scale) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  force->add_divergence(strength, x * w, y * h, radius * w, y_scale);
}

void FluidFlowCore::add_force_rectangle(float x0, float y0, float x1, float y1, float fx, float fy) {
  int a, b, c, d;
  map_rectangle(x0, y0, x1, y1, a, b, c, d);
  force->add_rectangle(a, b, c, d, fx, fy);
}

void FluidFlowCore::add_random_force_rectangle(float x0, float y0, float x1, float y1,
                                               float amplitude) {
  int a, b, c, d;
  map_rectangle(x0, y0, x1, y1, a, b, c, d);
  force->add_random_vector_rectangle(a, b, c, d, amplitude);
}

void FluidFlowCore::add_kolmogorov_random_force_rectangle(float x0, float y0, float x1, float y1,
                                                          float amplitude, float time) {
  int a, b, c, d;
  map_rectangle(x0, y0, x1, y1, a, b, c, d);
  force->add_kolmogorov_random_vector_rectangle(a, b, c, d, amplitude, time);
}

void FluidFlowCore::set_velocity_rectangle(float x0, float y0, float x1, float y1, float vx,
                                           float vy, int mode) {
  int a, b, c, d;
  map_rectangle(x0, y0, x1, y1, a, b, c, d);
  velocity->set_rectangle(a, b, c, d, vx, vy, mode);
  // The same cells of the force receive zeros with mode 1, whatever mode the velocity was given.
  // The periodic velocity solver adds dt times the force before anything else, so a force left
  // here would alter the velocity just written.
  force->set_rectangle(a, b, c, d, 0.0f, 0.0f, 1);
}

void FluidFlowCore::add_velocity_rectangle(float x0, float y0, float x1, float y1, float vx,
                                           float vy) {
  int a, b, c, d;
  map_rectangle(x0, y0, x1, y1, a, b, c, d);
  velocity->add_rectangle(a, b, c, d, vx, vy);
  // Done after the velocity write with the same corners, so both fields are changed over the same
  // cells.
  force->set_rectangle(a, b, c, d, 0.0f, 0.0f, 1);
}

void FluidFlowCore::add_random_velocity_rectangle(float x0, float y0, float x1, float y1,
                                                  float amplitude) {
  int a, b, c, d;
  map_rectangle(x0, y0, x1, y1, a, b, c, d);
  velocity->add_random_vector_rectangle(a, b, c, d, amplitude);
  force->set_rectangle(a, b, c, d, 0.0f, 0.0f, 1);
}

void FluidFlowCore::add_kolmogorov_random_velocity_rectangle(float x0, float y0, float x1, float y1,
                                                             float amplitude, float time) {
  int a, b, c, d;
  map_rectangle(x0, y0, x1, y1, a, b, c, d);
  velocity->add_kolmogorov_random_vector_rectangle(a, b, c, d, amplitude, time);
}

void FluidFlowCore::add_velocity_vortex(float strength, float x, float y, float radius,
                                        float y_scale) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  velocity->add_vortex(strength, x * w, y * h, radius * w, y_scale);
}

void FluidFlowCore::add_velocity_divergence(float strength, float x, float y, float radius,
                                            float y_scale) {
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  velocity->add_divergence(strength, x * w, y * h, radius * w, y_scale);
}

void FluidFlowCore::set_velocity_vertical_wedge(float x0, float y0, float x1, float y1, float speed,
                                                float spread) {
  const float o = grid_type == 2 ? 1.0f : 0.0f;
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  const float xs = x0 * w + o, xe = x1 * w + o;
  // Centre and width come from the untruncated edges, so the fan stays symmetric about the
  // requested rectangle even when its edges fall inside cells.
  const float xm = (xs + xe) / 2.0f, span = xe - xs;
  const int stride = grid_type == 2 ? width + 2 : width;
  const int rows = grid_type == 2 ? height + 2 : height;
  float *u, *v;
  velocity->get_component_pointers(&u, &v);
  // The corners are not sorted here: if the first lies past the second by a cell or more, the
  // loops are empty and nothing is written. Both end cells are included.
  const int r0 = static_cast<int>(y0 * h + o), r1 = static_cast<int>(y1 * h + o);
  const int c0 = static_cast<int>(xs), c1 = static_cast<int>(xe);
  for (int r = r0; r <= r1; ++r) {
    // The corners are the caller's to keep inside the unit square; a row or
    // column past the storage is skipped rather than written.
    if (r < 0 || r >= rows) continue;
    for (int c = c0; c <= c1; ++c) {
      if (c < 0 || c >= stride) continue;
      // Slope of the flow at this column, running from about -spread / 2 to spread / 2 across the
      // wedge. A rectangle of zero width gets slope 0, a straight flow along y, instead of a
      // division by zero.
      const float t = span != 0.0f ? (static_cast<float>(c) - xm) * spread / span : 0.0f;
      const float L = std::sqrt(t * t + 1.0f);
      // Dividing by the length of (t, 1) gives every cell the same speed and varies just the
      // direction. With spread 2 and speed 10, the middle gets (0, 10) and the right edge, where t
      // = 1, about (7.07, 7.07).
      u[r * stride + c] = L > 1e-6f ? t * speed / L : t;
      v[r * stride + c] = L > 1e-6f ? speed / L : 1.0f;
    }
  }
}

// ---------------------------------------------------------------------------
// Role-derived forces

void FluidFlowCore::sample_role(ScalarField* field, int c, int r, int x0, int x1, int y0, int y1,
                                float& out) {
  // Maps the cell range to [0, 1) by its lower edge: four columns give 0, 0.25, 0.5 and 0.75.
  // Because the position is normalised, the scalar field may have another resolution than the
  // force grid. The range must not be empty, which holds inside the callers' loops.
  const float nx = static_cast<float>(c - x0) / static_cast<float>(x1 - x0);
  const float ny = static_cast<float>(r - y0) / static_cast<float>(y1 - y0);
  field->evaluate_at_normalized_pos(nx, ny, out, false, false, 0.0f, 1.0f);
}

void FluidFlowCore::add_buoyancy_forces() {
  // Written as a negated comparison so that a NaN weight also returns early. A weight this small
  // would give forces close to zero anyway.
  if (!density_field || !(std::fabs(density_weight) > kMinDensityWeight)) return;
  int x0, x1, bx, y0, y1, by;
  force->get_bounds(x0, x1, bx, y0, y1, by);
  const int stride = grid_type == 2 ? width + 2 : width;
  // Angle 0 gives the direction (0, 1), and a quarter turn gives (1, 0).
  const float dx = std::sin(gravity_angle), dy = std::cos(gravity_angle);
  float *fx, *fy;
  force->get_component_pointers(&fx, &fy);
  for (int r = y0; r < y1; ++r) {
    // Rows finished before an abort keep their added force; nothing is rolled back.
    if (aborted()) return;
    for (int c = x0; c < x1; ++c) {
      float rho;
      sample_role(density_field, c, r, x0, x1, y0, y1, rho);
      const float s = 1.0f + rho * density_weight;
      // Relative change of specific volume. Zero density gives no force, rho = 1 with weight 1
      // gives -0.5, and rho = 1 with weight -0.5 gives 1. When s is nearly zero the reciprocal
      // would explode, so that cell gets no force.
      const float b = std::fabs(s) > kMinBuoyancyDenominator ? 1.0f / s - 1.0f : 0.0f;
      fx[r * stride + c] += b * dx;
      fy[r * stride + c] += b * dy;
    }
  }
}

void FluidFlowCore::add_temperature_dependent_buoyancy_forces(bool relative) {
  if (!density_field || !temperature_field) return;
  int x0, x1, bx, y0, y1, by;
  force->get_bounds(x0, x1, bx, y0, y1, by);
  const int stride = grid_type == 2 ? width + 2 : width;
  // Summed in double, since adding many small float samples to a large float total would lose
  // digits. The pass runs in both modes, although the mean is used just when relative is set.
  double total = 0.0;
  long count = 0;
  for (int r = y0; r < y1; ++r) {
    if (aborted()) break;
    for (int c = x0; c < x1; ++c) {
      float t;
      sample_role(temperature_field, c, r, x0, x1, y0, y1, t);
      total += t;
      ++count;
    }
  }
  const float mean = count ? static_cast<float>(total / static_cast<double>(count)) : 0.0f;
  const float dx = std::sin(gravity_angle), dy = std::cos(gravity_angle);
  float *fx, *fy;
  force->get_component_pointers(&fx, &fy);
  for (int r = y0; r < y1; ++r) {
    if (aborted()) return;
    for (int c = x0; c < x1; ++c) {
      float rho, t;
      sample_role(density_field, c, r, x0, x1, y0, y1, rho);
      sample_role(temperature_field, c, r, x0, x1, y0, y1, t);
      // In relative mode cells colder than the mean are pushed the opposite way: a mean of 0.5
      // turns t = 0.25 into -0.25. Otherwise just positive temperatures count, and zero or less
      // contributes nothing.
      const float tp = relative ? t - mean : (t > 0.0f ? t : 0.0f);
      // Heat and density pull in opposite directions when both coefficients are positive. With
      // coefficients 2 and 1, tp = 0.25 and rho = 0.1 the result is 0.5 - 0.1 = 0.4.
      const float b = temperature_coefficient * tp - temperature_density_coefficient * rho;
      fx[r * stride + c] += b * dx;
      fy[r * stride + c] += b * dy;
    }
  }
}

void FluidFlowCore::add_pressure_forces(float strength) {
  if (!density_field) return;
  int x0, x1, bx, y0, y1, by;
  force->get_bounds(x0, x1, bx, y0, y1, by);
  const int stride = grid_type == 2 ? width + 2 : width;
  float sdx, sdy;
  // The offsets come from the density field and not from the force grid, so the difference follows
  // the resolution of the data being sampled.
  density_field->get_steps(sdx, sdy);
  float *fx, *fy;
  force->get_component_pointers(&fx, &fy);
  auto rho = [this](float x, float y) {
    float v = 0.0f;
    density_field->evaluate_at_normalized_pos(x, y, v, false, false, 0.0f, 1.0f);
    return v;
  };
  for (int r = y0; r < y1; ++r) {
    if (aborted()) return;
    const float ny = static_cast<float>(r - y0) / static_cast<float>(y1 - y0);
    for (int c = x0; c < x1; ++c) {
      const float nx = static_cast<float>(c - x0) / static_cast<float>(x1 - x0);
      // Negated central difference, so a positive strength pushes from dense towards thin regions.
      // Densities of 0.2 on the left and 0.6 on the right give gx = -0.2, and strength 5 adds -1.
      // It is not divided by the step, so it measures change per sample, not per unit length. In
      // the first column the left sample lies below 0 and depends on how the field treats its
      // edge.
      const float gx = -0.5f * (rho(nx + sdx, ny) - rho(nx - sdx, ny));
      const float gy = -0.5f * (rho(nx, ny + sdy) - rho(nx, ny - sdy));
      fx[r * stride + c] += strength * gx;
      fy[r * stride + c] += strength * gy;
    }
  }
}

void FluidFlowCore::add_gravitational_forces(float strength) {
  if (!density_field) return;
  int x0, x1, bx, y0, y1, by;
  force->get_bounds(x0, x1, bx, y0, y1, by);
  const int stride = grid_type == 2 ? width + 2 : width;
  const float dx = std::sin(gravity_angle), dy = std::cos(gravity_angle);
  float *fx, *fy;
  force->get_component_pointers(&fx, &fy);
  for (int r = y0; r < y1; ++r) {
    if (aborted()) return;
    for (int c = x0; c < x1; ++c) {
      float rho;
      sample_role(density_field, c, r, x0, x1, y0, y1, rho);
      // Linear in the density and independent of density_weight. At angle 0, strength 2 and rho =
      // 0.5 add -1 to the y component; a negative strength reverses the push.
      const float m = -(strength * rho);
      fx[r * stride + c] += m * dx;
      fy[r * stride + c] += m * dy;
    }
  }
}

void FluidFlowCore::remove_net_force() {
  int x0, x1, bx, y0, y1, by;
  force->get_bounds(x0, x1, bx, y0, y1, by);
  const int stride = grid_type == 2 ? width + 2 : width;
  float *fx, *fy;
  force->get_component_pointers(&fx, &fy);
  // The mean is gathered completely before any cell changes, as subtracting during the sum would
  // distort it. Call this after the other force operations, since a force added later can bring a
  // net push back.
  double sx = 0.0, sy = 0.0;
  long count = 0;
  for (int r = y0; r < y1; ++r) {
    if (aborted()) break;
    for (int c = x0; c < x1; ++c) {
      sx += fx[r * stride + c];
      sy += fy[r * stride + c];
      ++count;
    }
  }
  // An empty range, or an abort before the first row, leaves no samples to divide by, and the
  // force stays unchanged.
  if (count == 0) return;
  const float mx = static_cast<float>(sx / static_cast<double>(count));
  const float my = static_cast<float>(sy / static_cast<double>(count));
  for (int r = y0; r < y1; ++r) {
    if (aborted()) return;
    for (int c = x0; c < x1; ++c) {
      // Subtracting one constant keeps the differences between cells: 1, 2 and 6 have mean 3 and
      // become -2, -1 and 3, which sum to zero. On the periodic grid a net force would otherwise
      // feed the mean flow, which the spectral step does not damp.
      fx[r * stride + c] -= mx;
      fy[r * stride + c] -= my;
    }
  }
}
