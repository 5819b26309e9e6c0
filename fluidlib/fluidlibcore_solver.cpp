// FluidFlowCore: construction, hooks, settings, slots and roles, the texture
// coordinates, queries and images, and the step driver.
#include "fluidlibcore_solver.h"

#include <cmath>
#include <cstring>
#include <initializer_list>
#include <new>

#include "FFTConvolver.h"
#include "fluidlibcore_internal.h"
#include "kx_heap.h"
#include "kx_threads.h"

namespace {

// Floors that keep the step and the viscosity strictly positive; the setters below replace zero,
// negative and NaN arguments with them.
constexpr float kMinTimeStep = 1e-6f;
constexpr float kMinViscosity = 1e-10f;
constexpr int kDefaultTraceSteps = 5;
constexpr int kDefaultSorThreshold = 256;
constexpr int kMinSorThreshold = 16;
// Pi / 180, held in double so that the conversion in set_gravity_angle rounds only once, at the
// final cast to float.
constexpr double kDegreesToRadians = 0.017453292519943295;

}  // namespace

// Builds every field up front but reports no failure itself: fluid_new can leave a pointer null or
// a field without values, so a caller asks complete() before the first step. A grid size below 1
// is raised to 1.
FluidFlowCore::FluidFlowCore(int w, int h, int type, int sw, int sh)
    : grid_type(type),
      width(w < 1 ? 1 : w),
      height(h < 1 ? 1 : h),
      scalar_width(0),
      scalar_height(0),
      force(nullptr),
      velocity(nullptr),
      previous_velocity(nullptr),
      viscosity(0.001f),
      time_step(1.0f),
      vorticity_confinement(0.0f),
      convolver(nullptr),
      scalar_advect_work(nullptr),
      scalar_diffuse_work(nullptr),
      divergence_work(nullptr),
      pressure_work(nullptr),
      trace_rk4(true),
      cubic_interpolation(false),
      trace_steps(kDefaultTraceSteps),
      trace_weighting(1.0f),
      scalar_field_count(0),
      density_field(nullptr),
      density_weight(0.0f),
      time_value(0.0f),
      temperature_field(nullptr),
      temperature_density_coefficient(0.0f),
      temperature_coefficient(0.0f),
      gravity_angle(0.0f),
      barrier_field(nullptr),
      boundary_layer_type(1),
      texture_u_field(nullptr),
      texture_v_field(nullptr),
      viscon_field(nullptr),
      viscon_viscosity(0.0f),
      viscon_low(0.0f),
      viscon_high(0.0f),
      texture_diffusion_rate(0.0f),
      texture_dissipation_rate(0.0f),
      wall_left(true),
      wall_right(true),
      wall_top(true),
      wall_bottom(true),
      wrap_x(false),
      wrap_y(false),
      exec_fn(nullptr),
      exec_user(nullptr),
      abort_test(nullptr),
      timing_valid(false),
      time_total(0.0),
      time_velocity(0.0),
      time_scalar_mean(0.0),
      scalar_solve_count(0),
      sor_mp_threshold(kDefaultSorThreshold),
      velocity_advect_stage(),
      scalar_advect_stage(),
      lowpass_stage(),
      variable_lowpass_stage(),
      sor_stage(),
      sor_work(nullptr),
      trace_paths(nullptr),
      scalar_pair_partner(nullptr),
      scalar_pair_advected(nullptr),
      scalar_pair_work(nullptr),
      scalar_pair_cut_short(false) {
  // A scalar width of 0 means "same grid as the velocity", and the scalar height is then ignored
  // too. Any other width takes both sizes as given, each raised to at least 1: sw = -3, sh = 40
  // gives a 1 x 40 scalar grid.
  if (sw != 0) {
    scalar_width = sw < 1 ? 1 : sw;
    scalar_height = sh < 1 ? 1 : sh;
  } else {
    scalar_width = width;
    scalar_height = height;
  }
  // Empties every slot, not just those below scalar_field_count, because put_in_box and the step
  // driver scan the full range.
  for (int i = 0; i < kFluidSlotCount; ++i) {
    scalar_fields[i] = nullptr;
    source_fields[i] = nullptr;
    diffusion_rates[i] = 0.0f;
    dissipation_rates[i] = 0.0f;
  }
  force = fluid_new<VectorField>(width, height, grid_type);
  velocity = fluid_new<VectorField>(width, height, grid_type);
  previous_velocity = fluid_new<VectorField>(width, height, grid_type);
  scalar_advect_work = fluid_new<ScalarField>(scalar_width, scalar_height, grid_type);
  scalar_diffuse_work = fluid_new<ScalarField>(scalar_width, scalar_height, grid_type);
  divergence_work = fluid_new<ScalarField>(width, height, grid_type);
  pressure_work = fluid_new<ScalarField>(width, height, grid_type);
}

// Frees what the solver owns. The source links, the density, temperature, barrier and viscosity
// control roles and the pair pointers are aliases of fields held elsewhere, so deleting them here
// would free the same memory twice.
FluidFlowCore::~FluidFlowCore() {
  delete force;
  delete velocity;
  delete previous_velocity;
  delete scalar_advect_work;
  delete scalar_diffuse_work;
  delete divergence_work;
  delete pressure_work;
  delete convolver;
  for (ScalarField* f : scalar_fields) delete f;
  delete texture_u_field;
  delete texture_v_field;
  release_sor_work();
  release_trace_paths();
  delete scalar_pair_work;
}

// Looks past the pointers to the value arrays, since a field object can exist although its values
// could not be had. The optional fields (slots, texture coordinates, pair scratch) are not part of
// the test.
bool FluidFlowCore::complete() const {
  for (const VectorField* f : {force, velocity, previous_velocity})
    if (!f || !f->x_values || !f->y_values) return false;
  for (const ScalarField* f : {scalar_advect_work, scalar_diffuse_work, divergence_work, pressure_work})
    if (!f || !f->values) return false;
  return true;
}

// ---------------------------------------------------------------------------
// Hooks and settings

bool FluidFlowCore::set_mp_exec(void* user, FluidExecFn exec) {
  exec_user = user;
  exec_fn = exec;
  for (VectorField* f : {force, velocity, previous_velocity})
    if (f) f->set_mp_exec(user, exec);
  return true;
}

// Here user goes to the vector fields only; the solver's own polls pass exec_user, so a later
// set_mp_exec also changes what the test receives from them.
bool FluidFlowCore::set_abort_test(void* user, FluidAbortFn test) {
  abort_test = test;
  for (VectorField* f : {force, velocity, previous_velocity})
    if (f) f->set_abort_test(user, test);
  return true;
}

// Written as "greater than the floor, else the floor", so a NaN fails the comparison and becomes
// the floor instead of spreading through the step. The viscosity and confinement setters rely on
// the same form.
void FluidFlowCore::set_time_step(float dt) { time_step = dt > kMinTimeStep ? dt : kMinTimeStep; }

void FluidFlowCore::set_viscosity(float v) { viscosity = v > kMinViscosity ? v : kMinViscosity; }

void FluidFlowCore::set_vorticity_confinement(float e) { vorticity_confinement = e > 0.0f ? e : 0.0f; }

// Takes degrees and stores radians: 90 is kept as about 1.5708.
void FluidFlowCore::set_gravity_angle(float degrees) {
  gravity_angle = static_cast<float>(static_cast<double>(degrees) * kDegreesToRadians);
}

float FluidFlowCore::set_time_value(float t) {
  time_value = t;
  return t;
}

// Only 1, 2 and 3 are accepted; anything else leaves the current type in place.
bool FluidFlowCore::set_boundary_layer_type(int t) {
  if (t < 1 || t > 3) return false;
  boundary_layer_type = t;
  return true;
}

// The flag is inverted on its way in: none = true takes all four walls away, false puts all four
// back, whatever each was before.
void FluidFlowCore::no_boundaries_mode(bool none) {
  wall_left = wall_right = wall_top = wall_bottom = !none;
}

void FluidFlowCore::set_wrapping(bool x, bool y) {
  wrap_x = x;
  wrap_y = y;
}

// At least two steps are kept, so 1, 0 and negative counts all become 2. The weighting is held to
// 0..1.
void FluidFlowCore::trace_set_params(int steps, float weighting) {
  trace_steps = steps > 1 ? steps : 2;
  // The negated test sends NaN to 0 as well.
  if (!(weighting > 0.0f))
    trace_weighting = 0.0f;
  else
    trace_weighting = weighting > 1.0f ? 1.0f : weighting;
}

// Returns the threshold now in effect, which may differ from the one asked for: 10 gives 16, 300
// gives 300.
int FluidFlowCore::DIRECT_SOR_set_mp_threshold(int n) {
  sor_mp_threshold = n > kMinSorThreshold ? n : kMinSorThreshold;
  return sor_mp_threshold;
}

void FluidFlowCore::set_kolmogorov_k_inertial(float k) {
  if (force) force->set_kolmogorov_k_inertial(k);
  if (velocity) velocity->set_kolmogorov_k_inertial(k);
}

void FluidFlowCore::set_texture_diffusion_rate(float r) { texture_diffusion_rate = r > 0.0f ? r : 0.0f; }

void FluidFlowCore::set_texture_dissipation_rate(float r) {
  texture_dissipation_rate = r > 0.0f ? r : 0.0f;
}

// The figures are those of the last step that ran to its end. Before the first step, and after one
// that returned early, all outputs are zeroed and the result is false.
bool FluidFlowCore::get_ats_timing_info(double& total, double& vel, double& scalar_mean, int& count) {
  if (!timing_valid) {
    total = vel = scalar_mean = 0.0;
    count = 0;
    return false;
  }
  total = time_total;
  vel = time_velocity;
  scalar_mean = time_scalar_mean;
  count = scalar_solve_count;
  return true;
}

// ---------------------------------------------------------------------------
// Slots and roles

int FluidFlowCore::create_scalar_field(const char* label) {
  int slot = -1;
  for (int i = 0; i < scalar_field_count; ++i)
    if (!scalar_fields[i]) {
      slot = i;
      break;
    }
  if (slot < 0) {
    if (scalar_field_count >= kFluidSlotCount) return -1;
    slot = scalar_field_count;
  }
  // The field is made completely before the slot or the count changes, so a failure returns -1
  // with the solver as it was.
  ScalarField* f = fluid_new<ScalarField>(scalar_width, scalar_height, grid_type);
  // A field whose values could not be had (noted) takes no slot.
  if (f && !f->values) {
    delete f;
    f = nullptr;
  }
  if (!f) return -1;
  if (label) f->set_label(label);
  scalar_fields[slot] = f;
  if (slot == scalar_field_count) ++scalar_field_count;
  return slot;
}

// The slot's diffusion and dissipation rates are not reset, so a field made later in the same slot
// starts with them unless they are set again.
void FluidFlowCore::delete_scalar_field(int i) {
  if (!valid_slot(i)) return;
  ScalarField* f = scalar_fields[i];
  // Roles and links are aliases: drop every one that names the field, so
  // that no later step or force reads freed memory.
  for (ScalarField*& s : source_fields)
    if (s == f) s = nullptr;
  if (density_field == f) density_field = nullptr;
  if (temperature_field == f) temperature_field = nullptr;
  if (barrier_field == f) barrier_field = nullptr;
  if (viscon_field == f) viscon_field = nullptr;
  delete f;
  scalar_fields[i] = nullptr;
}

// Rates belong to the slot, not to the field, so they may be set while the slot is still empty;
// only the index range is checked.
bool FluidFlowCore::set_scalar_field_diffusion_rate(int i, float rate) {
  if (i < 0 || i >= kFluidSlotCount) return false;
  diffusion_rates[i] = rate;
  return true;
}

bool FluidFlowCore::set_scalar_field_dissipation_rate(int i, float rate) {
  if (i < 0 || i >= kFluidSlotCount) return false;
  dissipation_rates[i] = rate;
  return true;
}

// A negative src removes the link. Otherwise the source must already exist, because the link is a
// plain pointer to its field, which delete_scalar_field later clears.
bool FluidFlowCore::set_scalar_field_source_field(int i, int src) {
  if (i < 0 || i >= kFluidSlotCount || src >= kFluidSlotCount) return false;
  if (src < 0) {
    source_fields[i] = nullptr;
    return true;
  }
  if (!scalar_fields[src]) return false;
  source_fields[i] = scalar_fields[src];
  // The mark takes the source field out of the carried set in advance_time_step: it feeds others
  // but is not itself moved by the flow.
  scalar_fields[src]->is_source = true;
  return true;
}

bool FluidFlowCore::set_scalar_field_is_density_field(int i, float weight) {
  if (!valid_slot(i)) return false;
  density_field = scalar_fields[i];
  density_weight = weight;
  return true;
}

bool FluidFlowCore::set_scalar_field_is_temperature_field(int i, float a, float b) {
  if (!valid_slot(i)) return false;
  temperature_field = scalar_fields[i];
  temperature_density_coefficient = a;
  temperature_coefficient = b;
  return true;
}

bool FluidFlowCore::set_scalar_field_is_barrier_field(int i) {
  if (!valid_slot(i)) return false;
  barrier_field = scalar_fields[i];
  // Besides filling the role, the mark keeps the field from being carried by the flow and lets
  // put_in_box find it.
  barrier_field->is_barrier = true;
  return true;
}

// A negative index clears the role and keeps the old viscosity and limits. An empty slot in range
// is accepted and leaves the role null, though the three settings are still stored.
bool FluidFlowCore::set_scalar_field_is_viscon_field(int i, float visc, float low, float high) {
  if (i < 0) {
    viscon_field = nullptr;
    return true;
  }
  if (i >= kFluidSlotCount) return false;
  viscon_viscosity = visc;
  viscon_low = low;
  viscon_high = high;
  viscon_field = scalar_fields[i];
  return true;
}

bool FluidFlowCore::copy_scalar_field(int from, int to) {
  if (!valid_slot(from) || !valid_slot(to)) return false;
  return scalar_fields[to]->copy(scalar_fields[from]);
}

// The result lands in the first slot named, as in add_scalar_field; copy_scalar_field is the other
// way round and writes its second.
bool FluidFlowCore::multiply_scalar_field(int a, int b) {
  if (!valid_slot(a) || !valid_slot(b)) return false;
  return scalar_fields[a]->multiply_field(scalar_fields[b]);
}

bool FluidFlowCore::add_scalar_field(int a, int b, float factor) {
  if (!valid_slot(a) || !valid_slot(b)) return false;
  return scalar_fields[a]->add_field(scalar_fields[b], factor);
}

void FluidFlowCore::normalize_scalar_field(int i) {
  if (valid_slot(i)) scalar_fields[i]->normalize(nullptr, nullptr);
}

bool FluidFlowCore::set_scalar_field_rectangle(int i, float x0, float y0, float x1, float y1,
                                               float value) {
  if (!valid_slot(i)) return false;
  const float sw = static_cast<float>(scalar_width), sh = static_cast<float>(scalar_height);
  // Corners go from 0..1 to cells by truncation toward zero: on a 200-cell axis 0.25 becomes 50
  // and 0.999 becomes 199.
  scalar_fields[i]->set_rectangle(static_cast<int>(x0 * sw), static_cast<int>(y0 * sh),
                                  static_cast<int>(x1 * sw), static_cast<int>(y1 * sh), value);
  return true;
}

// Draws walls of value 1 along the four edges of the first slot marked as a barrier, and returns
// false when no slot is marked.
bool FluidFlowCore::put_in_box() {
  int slot = -1;
  for (int i = 0; i < kFluidSlotCount; ++i)
    if (scalar_fields[i] && scalar_fields[i]->is_barrier) {
      slot = i;
      break;
    }
  if (slot < 0) return false;
  // The strips differ in width on purpose: with int(x * SW) the thin ones
  // still reach the last interior cell and the border beyond it.
  static const float kStrips[4][4] = {
      {0.0f, 0.0f, 0.01f, 1.0f},   // left
      {0.995f, 0.0f, 1.0f, 1.0f},  // right
      {0.0f, 0.0f, 1.0f, 0.005f},  // bottom
      {0.0f, 0.99f, 1.0f, 1.0f},   // top
  };
  // On a 200 x 200 scalar grid the corners handed on are columns 0 to 2 (left), 199 to 200
  // (right), rows 0 to 1 (bottom) and 198 to 200 (top).
  for (const auto& s : kStrips) set_scalar_field_rectangle(slot, s[0], s[1], s[2], s[3], 1.0f);
  return true;
}

bool FluidFlowCore::set_scalar_time_value(int i, int j, float t) {
  if (!valid_slot(i) || !valid_slot(j)) return false;
  scalar_fields[i]->add_time_field(scalar_fields[j], t);
  return true;
}

// An empty slot gives 0, which a caller can't tell from a field that is 0 at that point.
float FluidFlowCore::evaluate_scalar_field(int i, float x, float y, bool b1, bool b2, float p1,
                                           float p2) {
  if (!valid_slot(i)) return 0.0f;
  float out = 0.0f;
  scalar_fields[i]->evaluate(x, y, out, b1, b2, p1, p2);
  return out;
}

image_data* FluidFlowCore::scalar_field_magnitude_image(int i, bool b1, bool b2, float lo, float hi,
                                                        int n) {
  if (!valid_slot(i)) return nullptr;
  return scalar_fields[i]->magnitude_image(b1, b2, lo, hi, n);
}

// Scales value to 0..1 between lo and hi, then interpolates the three colour tables linearly
// between stops, which must rise. With missing tables or n below 1 the outputs are left untouched.
void FluidFlowCore::apply_colour_map(float value, float& r, float& g, float& b, float lo, float hi,
                                     float* stops, float* reds, float* greens, float* blues, int n) {
  if (n < 1 || !stops || !reds || !greens || !blues) return;
  // The small addend keeps the divisor from being zero when lo equals hi.
  float t = (value - lo) / (hi - lo + 1e-7f);
  if (!(t > 0.0f)) t = 0.0f;  // NaN as well
  if (t > 1.0f) t = 1.0f;
  // The two end tests also guard the search: past them the first stop is below t and the last is
  // above it, so n is at least 2 and a bracketing pair exists.
  if (stops[0] >= t) {
    r = reds[0], g = greens[0], b = blues[0];
    return;
  }
  if (!(stops[n - 1] > t)) {
    r = reds[n - 1], g = greens[n - 1], b = blues[n - 1];
    return;
  }
  // Finds the first stop strictly above t, so the span divided by is positive even where stops
  // repeat. With stops 0, 0.5, 1 and t = 0.25, k stays 1 and f is 0.5, halfway between the first
  // two colours.
  int k = 1;
  while (k < n - 1 && !(stops[k] > t)) ++k;
  const float f = (t - stops[k - 1]) / (stops[k] - stops[k - 1]);
  r = reds[k - 1] + (reds[k] - reds[k - 1]) * f;
  g = greens[k - 1] + (greens[k] - greens[k - 1]) * f;
  b = blues[k - 1] + (blues[k] - blues[k - 1]) * f;
}

// ---------------------------------------------------------------------------
// Texture coordinates, queries and images

bool FluidFlowCore::create_texture_flow() {
  if (scalar_width != width || scalar_height != height) return false;
  ScalarField* u = fluid_new<ScalarField>(scalar_width, scalar_height, grid_type);
  ScalarField* v = fluid_new<ScalarField>(scalar_width, scalar_height, grid_type);
  if (!u || !v || !u->values || !v->values) {
    delete u;
    delete v;
    return false;
  }
  // Both new fields exist by now, so the old pair is given up only once its replacement is
  // certain; a failure above keeps it.
  u->no_diffusion = v->no_diffusion = true;
  delete texture_u_field;
  delete texture_v_field;
  texture_u_field = u;
  texture_v_field = v;
  return true;
}

// Writes the undistorted image coordinates: u runs 0 to 1 along a row and v along a column, so
// each cell names its own place until the flow carries the values away.
bool FluidFlowCore::init_texture_field() {
  if (scalar_width != width || scalar_height != height || !texture_u_field || !texture_v_field)
    return false;
  int x0, x1, bx, y0, y1, by;
  texture_u_field->get_bounds(x0, x1, bx, y0, y1, by);
  // A one-cell axis has no spacing; its single coordinate stays at 0.
  const float du = scalar_width > 1 ? 1.0f / static_cast<float>(scalar_width - 1) : 0.0f;
  const float dv = scalar_height > 1 ? 1.0f / static_cast<float>(scalar_height - 1) : 0.0f;
  // Grid type 2 stores one border cell on each side, hence rows of width + 2 values and loops that
  // start one cell before the interior and end one after it.
  const bool bordered = grid_type == 2;
  const int col_first = bordered ? x0 - 1 : x0, col_last = bordered ? x1 : x1 - 1;
  const int row_first = bordered ? y0 - 1 : y0, row_last = bordered ? y1 : y1 - 1;
  const int stride = bordered ? scalar_width + 2 : scalar_width;
  float* uf = texture_u_field->values;
  float* vf = texture_v_field->values;
  for (int r = row_first; r <= row_last; ++r) {
    float v = static_cast<float>(r - y0) * dv;
    if (r == row_first)
      v = wrap_y ? v - dv : 0.0f;
    else if (r == y1)
      v = wrap_y ? v + dv : 1.0f;
    for (int c = col_first; c <= col_last; ++c) {
      float u = static_cast<float>(c - x0) * du;
      if (c == col_first)
        u = wrap_x ? u - du : 0.0f;
      else if (c == x1)
        u = wrap_x ? u + du : 1.0f;
      uf[r * stride + c] = u;
      vf[r * stride + c] = v;
    }
  }
  return true;
}

bool FluidFlowCore::evaluate_velocity(float x, float y, float& u, float& v) {
  return velocity->evaluate_at_normalized_pos(x, y, u, v, false);
}

image_data* FluidFlowCore::force_magnitude_image(bool b, int n) { return force->magnitude_image(b, n); }

image_data* FluidFlowCore::velocity_magnitude_image(bool b, int n) {
  return velocity->magnitude_image(b, n);
}

image_data* FluidFlowCore::force_vector_image(bool b, int n) { return force->vector_image(b, n); }

image_data* FluidFlowCore::velocity_vector_image(bool b, int n) { return velocity->vector_image(b, n); }

// Worker bands are inclusive at both ends, so the inline call covers 0 to n - 1. With n below 1
// the worker is not called at all.
void FluidFlowCore::mp_exec(FluidWorkerFn worker, int n, void* arg) {
  if (n < 1) return;
  if (!arg) arg = this;
  if (exec_fn && exec_user)
    exec_fn(exec_user, worker, n, arg);
  else
    worker(arg, 0, n - 1);
}

// ---------------------------------------------------------------------------
// The step driver

bool FluidFlowCore::advance_time_step(bool reset_texture) {
  // Cleared before anything can return, so a refused or cut-off step doesn't leave the previous
  // step's timings looking current.
  timing_valid = false;
  time_total = time_velocity = time_scalar_mean = 0.0;
  scalar_solve_count = 0;
  if (!force || !velocity || !previous_velocity || !scalar_advect_work || !scalar_diffuse_work ||
      !divergence_work || !pressure_work)
    return false;
  const double t0 = kxmp_getclock();
  const bool textured = texture_u_field && texture_v_field;
  if (reset_texture && textured) init_texture_field();

  // Any other grid type solves nothing, yet the step still returns true with a solve count of 0.
  if (grid_type == 1 || grid_type == 2) {
    const bool direct = grid_type == 2;
    double t = kxmp_getclock();
    if (!(direct ? DIRECT_Velocity_Solver() : FFT_Velocity_Solver())) return false;
    time_velocity = kxmp_getclock() - t;

    // The carried fields of a bordered step all trace back through the
    // velocity just made: they share their traces, or are traced in pairs,
    // until the step ends, however it ends.
    struct SharedTraces {
      FluidFlowCore* solver;
      ~SharedTraces() {
        if (!solver) return;
        solver->share_scalar_traces(false);
        solver->scalar_pair_partner = solver->scalar_pair_advected = nullptr;
      }
    } shared{direct ? this : nullptr};
    // Switched on only after the guard above exists, so each early return below also switches
    // sharing off. The kept end points belong to this step's velocity and would be wrong for the
    // next.
    if (direct) share_scalar_traces(true);
    scalar_pair_partner = scalar_pair_advected = nullptr;
    auto carried = [this](int i) {
      const ScalarField* f = scalar_fields[i];
      return f && !f->is_source && !f->is_barrier;
    };
    for (int i = 0; i < kFluidSlotCount; ++i) {
      ScalarField* f = scalar_fields[i];
      if (!carried(i)) continue;
      t = kxmp_getclock();
      // The next carried field goes along with this one's trace when nothing
      // is added to it before its advection.
      scalar_pair_partner = nullptr;
      // A field whose values already wait from its predecessor's trace names no partner. With
      // slots 0 to 3 carried and no sources, 0 takes 1 along, 1 uses what waits, and 2 takes 3.
      if (direct && scalar_pair_advected != f)
        for (int j = i + 1; j < kFluidSlotCount; ++j)
          if (carried(j)) {
            // A field with a source can't go along: it would be advected before its source was
            // added. The search stops at the next carried field either way, since there is one
            // pair scratch field and the very next solve must use it.
            if (!source_fields[j]) scalar_pair_partner = scalar_fields[j];
            break;
          }
      const bool ok = direct ? DIRECT_Scalar_Solver(f, source_fields[i], diffusion_rates[i],
                                                    dissipation_rates[i])
                             : FFT_Scalar_Solver(f, source_fields[i], diffusion_rates[i],
                                                 dissipation_rates[i]);
      scalar_pair_partner = nullptr;
      if (!ok) return false;
      time_scalar_mean += kxmp_getclock() - t;
      ++scalar_solve_count;
    }
    if (textured) {
      t = kxmp_getclock();
      // Forgets any scalar slot's waiting values, so the pair scratch is free for u to take v
      // along.
      scalar_pair_advected = nullptr;
      for (ScalarField* f : {texture_u_field, texture_v_field}) {
        scalar_pair_partner = direct && f == texture_u_field ? texture_v_field : nullptr;
        // Zero rates and no source: the coordinates are only moved, as blurring or fading them
        // would distort the warped image.
        const bool ok = direct ? DIRECT_Scalar_Solver(f, nullptr, 0.0f, 0.0f)
                               : FFT_Scalar_Solver(f, nullptr, 0.0f, 0.0f);
        scalar_pair_partner = nullptr;
        if (!ok) return false;
      }
      time_scalar_mean += kxmp_getclock() - t;
      // The two coordinate solves count separately in the mean: three carried slots plus the
      // texture pair divide the summed time by 5.
      scalar_solve_count += 2;
    }
  }
  time_total = kxmp_getclock() - t0;
  // With one solve the sum is already the mean, and with none the test avoids dividing by zero.
  if (scalar_solve_count > 1) time_scalar_mean /= scalar_solve_count;
  timing_valid = true;
  return true;
}
