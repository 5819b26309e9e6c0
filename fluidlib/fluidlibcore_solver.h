// FluidFlowCore: the two-dimensional stable-fluids solver of the fluid
// library. It owns a force field, the velocity and the previous velocity,
// four work fields and up to 16 labelled scalar slots that the flow carries
// along (density, temperature, barriers, a viscosity control field, ...),
// plus two texture-coordinate fields through which an image is warped.
//
// Grid type 2 (bordered, the one the effects use) runs semi-Lagrangian
// advection, a box low-pass for diffusion and a red-black SOR pressure
// projection; grid type 1 (periodic, N x N, N a power of two) runs the
// spectral form, with viscosity and projection applied per wave number.
//
// Positions handed to the solver are normalised (0..1 across the grid);
// velocities are in grid extents per unit time. Heavy loops run as row bands
// through the executor given to set_mp_exec (or inline without one); the
// abort test is polled with that executor's user pointer. Nothing logs or
// throws: refusals are false, null, -1 or 0.
#ifndef KX_FLUIDLIB_FLUIDLIBCORE_SOLVER_H
#define KX_FLUIDLIB_FLUIDLIBCORE_SOLVER_H

#include <atomic>

#include "fluidlibcore.h"

class FFTConvolver;
struct image_data;

constexpr int kFluidSlotCount = 16;

class FluidFlowCore {
 public:
  FluidFlowCore(int width, int height, int grid_type, int scalar_width, int scalar_height);
  virtual ~FluidFlowCore();
  FluidFlowCore(const FluidFlowCore&) = delete;
  FluidFlowCore& operator=(const FluidFlowCore&) = delete;

  // True when every field the solver was built with could be had; a solver
  // made while memory ran out (the failure noted) is incomplete and is to
  // be given back, not stepped.
  bool complete() const;

  // ---- Hooks and settings
  bool set_mp_exec(void* user, FluidExecFn exec);
  bool set_abort_test(void* user, FluidAbortFn test);
  void set_time_step(float dt);
  void set_viscosity(float v);
  void set_vorticity_confinement(float e);
  void set_gravity_angle(float degrees);
  float set_time_value(float t);
  bool set_boundary_layer_type(int t);
  void no_boundaries_mode(bool none);
  void set_wrapping(bool x, bool y);
  void trace_set_params(int steps, float weighting);
  int DIRECT_SOR_set_mp_threshold(int n);
  void set_kolmogorov_k_inertial(float k);
  void set_texture_diffusion_rate(float r);
  void set_texture_dissipation_rate(float r);
  bool get_ats_timing_info(double& total, double& velocity, double& scalar_mean, int& count);

  // ---- Slots and roles
  int create_scalar_field(const char* label);
  void delete_scalar_field(int i);
  bool set_scalar_field_diffusion_rate(int i, float rate);
  bool set_scalar_field_dissipation_rate(int i, float rate);
  bool set_scalar_field_source_field(int i, int src);
  bool set_scalar_field_is_density_field(int i, float weight);
  bool set_scalar_field_is_temperature_field(int i, float a, float b);
  bool set_scalar_field_is_barrier_field(int i);
  bool set_scalar_field_is_viscon_field(int i, float viscosity, float low, float high);
  bool copy_scalar_field(int from, int to);
  bool multiply_scalar_field(int a, int b);
  bool add_scalar_field(int a, int b, float factor);
  void normalize_scalar_field(int i);
  bool set_scalar_field_rectangle(int i, float x0, float y0, float x1, float y1, float value);
  bool put_in_box();
  bool set_scalar_time_value(int i, int j, float t);
  float evaluate_scalar_field(int i, float x, float y, bool b1, bool b2, float p1, float p2);
  image_data* scalar_field_magnitude_image(int i, bool b1, bool b2, float lo, float hi, int n);
  static void apply_colour_map(float value, float& r, float& g, float& b, float lo, float hi,
                               float* stops, float* reds, float* greens, float* blues, int n);

  // ---- Texture fields, velocity queries and images
  bool create_texture_flow();
  bool init_texture_field();
  bool evaluate_velocity(float x, float y, float& u, float& v);
  image_data* force_magnitude_image(bool b, int n);
  image_data* velocity_magnitude_image(bool b, int n);
  image_data* force_vector_image(bool b, int n);
  image_data* velocity_vector_image(bool b, int n);
  // Runs worker over lines 0..n-1 in bands, with arg (the solver when
  // null) as its argument.
  void mp_exec(FluidWorkerFn worker, int n, void* arg = nullptr);

  // ---- Forces (written between steps; the caller rebuilds them per frame)
  void set_force(float fx, float fy);
  void add_force(float fx, float fy);
  void add_force_angular_wind(float strength, float x0, float y0, float x1, float y1,
                              float tightness, bool local);
  void add_force_vortex(float strength, float x, float y, float radius, float y_scale);
  void add_force_divergence(float strength, float x, float y, float radius, float y_scale);
  void add_force_rectangle(float x0, float y0, float x1, float y1, float fx, float fy);
  void add_random_force_rectangle(float x0, float y0, float x1, float y1, float amplitude);
  void add_kolmogorov_random_force_rectangle(float x0, float y0, float x1, float y1,
                                             float amplitude, float time);
  void add_buoyancy_forces();
  void add_temperature_dependent_buoyancy_forces(bool relative);
  void add_pressure_forces(float strength);
  void add_gravitational_forces(float strength);
  void remove_net_force();
  void set_velocity_rectangle(float x0, float y0, float x1, float y1, float vx, float vy, int mode);
  void add_velocity_rectangle(float x0, float y0, float x1, float y1, float vx, float vy);
  void add_random_velocity_rectangle(float x0, float y0, float x1, float y1, float amplitude);
  void add_kolmogorov_random_velocity_rectangle(float x0, float y0, float x1, float y1,
                                                float amplitude, float time);
  void add_velocity_vortex(float strength, float x, float y, float radius, float y_scale);
  void add_velocity_divergence(float strength, float x, float y, float radius, float y_scale);
  void set_velocity_vertical_wedge(float x0, float y0, float x1, float y1, float speed,
                                   float spread);

  // ---- The time step
  bool advance_time_step(bool reset_texture);

  // Bordered grid (type 2).
  bool DIRECT_Velocity_Solver();
  bool DIRECT_Scalar_Solver(ScalarField* field, ScalarField* source, float diffusion,
                            float dissipation);
  float trace_position_thru_velocity(float x, float y, float& out_x, float& out_y,
                                     VectorField* velocity_field, int steps, ScalarField* sample,
                                     float weighting);
  void DIRECT_vorticity_confinement(VectorField* v, ScalarField* curl, ScalarField* curl_magnitude);
  void DIRECT_fix_velocities(VectorField* field);
  void DIRECT_fix_velocity_components(float* u, float* v, int w, int h);
  void DIRECT_set_continuity_boundaries(ScalarField* field);
  void DIRECT_diffuse_lowpass(float* source, float* temporary, float* destination,
                              int line_length, int line_count, float x);
  void DIRECT_Vector_Diffuse(VectorField* source, VectorField* destination);
  void DIRECT_Scalar_Diffuse(ScalarField* source, ScalarField* destination, float rate);
  void DIRECT_diffuse_variable_lowpass(ScalarField* control, float* source, float* destination,
                                       int line_length, int line_count, float low, float high,
                                       float radius_low, float radius_high);
  void DIRECT_Vector_Variable_Diffuse(VectorField* source, VectorField* destination,
                                      ScalarField* control, float low, float high);
  void DIRECT_Project(VectorField* v, ScalarField* divergence, ScalarField* pressure);
  bool DIRECT_SOR(float east, float west, float north, float south, float centre, float* solution,
                  float* rhs, int width, int height);
  bool DIRECT_GS(float* solution, float* rhs, int width, int height);

  // Periodic grid (type 1).
  bool FFT_Velocity_Solver();
  bool FFT_Scalar_Solver(ScalarField* field, ScalarField* source, float diffusion,
                         float dissipation);
  void FFT_fix_velocities(VectorField* field);

  // Band workers: worker(solver, first, last), reading the stage records.
  static void DIRECT_velocity_advect_band(void* solver, int first, int last);
  static void DIRECT_scalar_advect_band(void* solver, int first, int last);
  static void DIRECT_lowpass_row_band(void* solver, int first, int last);
  static void DIRECT_lowpass_column_band(void* solver, int first, int last);
  static void DIRECT_variable_lowpass_band(void* solver, int first, int last);
  static void DIRECT_SOR_band(void* solver, int first, int last);
  // Three (or any number of) running-sum box passes of radius a over one
  // line of n values; in and out swap roles after each pass, so with an odd
  // count the result ends in out and in is scratch.
  static void box_filter_passes(int a, int passes, int n, float* in, float* out);

  // True when the abort test is set and asks to stop.
  bool aborted() const { return abort_test && abort_test(exec_user) != 0; }

  // ---- State (public: the image layer and the tests read it directly)
  int grid_type;
  int width, height;
  int scalar_width, scalar_height;
  VectorField* force;
  VectorField* velocity;
  VectorField* previous_velocity;
  float viscosity;
  float time_step;
  float vorticity_confinement;
  FFTConvolver* convolver;
  ScalarField* scalar_advect_work;
  ScalarField* scalar_diffuse_work;
  ScalarField* divergence_work;
  ScalarField* pressure_work;
  bool trace_rk4;
  bool cubic_interpolation;
  int trace_steps;
  float trace_weighting;
  ScalarField* scalar_fields[kFluidSlotCount];
  ScalarField* source_fields[kFluidSlotCount];
  float diffusion_rates[kFluidSlotCount];
  float dissipation_rates[kFluidSlotCount];
  int scalar_field_count;
  ScalarField* density_field;
  float density_weight;
  float time_value;
  ScalarField* temperature_field;
  float temperature_density_coefficient;
  float temperature_coefficient;
  float gravity_angle;
  ScalarField* barrier_field;
  int boundary_layer_type;
  ScalarField* texture_u_field;
  ScalarField* texture_v_field;
  ScalarField* viscon_field;
  float viscon_viscosity, viscon_low, viscon_high;
  float texture_diffusion_rate, texture_dissipation_rate;
  bool wall_left, wall_right, wall_top, wall_bottom;
  bool wrap_x, wrap_y;
  FluidExecFn exec_fn;
  void* exec_user;
  FluidAbortFn abort_test;
  bool timing_valid;
  double time_total, time_velocity, time_scalar_mean;
  int scalar_solve_count;
  int sor_mp_threshold;

  // Stage records: written by the calling thread before a stage, only read
  // by its band workers.
  struct VelocityAdvectStage {
    bool textured;
    VectorField* source;
    VectorField* destination;
    bool cubic, wrap_x, wrap_y;
    int rows, columns;
  } velocity_advect_stage;
  struct ScalarAdvectStage {
    ScalarField* sampled;
    ScalarField* destination;
    // A second field traced along the same paths, and where it goes (null:
    // one field).
    ScalarField* sampled2;
    ScalarField* destination2;
    bool textured;
    VectorField* velocity;
    bool cubic, wrap_x, wrap_y;
    int rows, columns;
    int steps;
    float weighting;
    // The trace shared with the step's other carried fields: none, made
    // and its end points kept, or those end points sampled.
    enum Share { kNone, kFill, kReuse } share;
    // Every value far from overflow, so that samples of weight 0 may be
    // left out (false, unscanned, when no weight is 0).
    bool tame;
  } scalar_advect_stage;
  struct LowpassStage {
    float* source;
    float* destination;
    int line_length, line_count;
    float radius;
  } lowpass_stage;
  struct VariableLowpassStage {
    ScalarField* control;
    float* source;
    float* destination;
    int line_length, line_count;
    float low, high, radius_low, radius_high;
  } variable_lowpass_stage;
  struct SorStage {
    float east, west, north, south, centre;
    float* solution;
    float* rhs;
    int width, height;
    int half_sweep;
    double omega;
    bool converged;  // the last solve met its tolerance before the half-sweep cap
  } sor_stage;
  // The relaxation's grids, band scratch and per-row residual sums, kept
  // between solves.
  struct SorWork;
  SorWork* sor_work;
  void release_sor_work();
  // The end points of the carried fields' back-traces, shared by the fields
  // of one step while share_scalar_traces is on; kept between steps.
  struct TracePaths;
  TracePaths* trace_paths;
  void share_scalar_traces(bool on);
  void release_trace_paths();
  // Pairs of carried fields traced together: the step driver names the
  // field to trace along with the one it solves next (scalar_pair_partner);
  // that field's advected values then wait in scalar_pair_work until its own
  // solve (scalar_pair_advected), unless a band was cut short.
  ScalarField* scalar_pair_partner;
  ScalarField* scalar_pair_advected;
  ScalarField* scalar_pair_work;  // kept between steps
  std::atomic<bool> scalar_pair_cut_short;

 private:
  bool valid_slot(int i) const { return i >= 0 && i < kFluidSlotCount && scalar_fields[i]; }
  void map_rectangle(float x0, float y0, float x1, float y1, int& ix0, int& iy0, int& ix1,
                     int& iy1) const;
  bool ensure_convolver();
  bool fft_grid_ok();
  void sample_role(ScalarField* field, int c, int r, int x0, int x1, int y0, int y1, float& out);
  void DIRECT_scalar_advect(ScalarField* field, ScalarField* work);
  ScalarAdvectStage& scalar_advect_setup(ScalarField* field, ScalarField* work, ScalarField* field2,
                                         ScalarField* work2);
  bool DIRECT_scalar_advect_pair(ScalarField* field, ScalarField* work, ScalarField* field2);
};

// What a frame's forces and time step change in a solver, copied aside so
// that a frame that cannot finish puts the solver back as the frame found
// it: the velocity, previous velocity and force, every scalar slot's values,
// the texture coordinates, and the settings and roles the effects set
// between steps. The copies are kept from frame to frame, made again only
// when the solver's grids change. Slots are taken as they are: a slot made
// or given up between take and restore is left as it is then.
//
// Not copied: the Kolmogorov stirring's fields, which follow the integer
// time they are asked for rather than the steps taken, and the solver's
// scratch and caches, which every step writes before it reads them.
class FluidCheckpoint {
 public:
  FluidCheckpoint() = default;
  ~FluidCheckpoint();
  FluidCheckpoint(const FluidCheckpoint&) = delete;
  FluidCheckpoint& operator=(const FluidCheckpoint&) = delete;

  // Copies the state of flow aside. False when the copies cannot be had
  // (the shortage noted with the framework); flow is not touched either way.
  bool take(const FluidFlowCore& flow);
  // Puts the state last taken back into the same solver.
  void restore(FluidFlowCore& flow) const;
  // Gives the copies back.
  void release();

 private:
  struct Settings {
    float viscosity, time_step, vorticity_confinement;
    ScalarField* source_fields[kFluidSlotCount];
    float diffusion_rates[kFluidSlotCount];
    float dissipation_rates[kFluidSlotCount];
    ScalarField* density_field;
    float density_weight, time_value;
    ScalarField* temperature_field;
    float temperature_density_coefficient, temperature_coefficient, gravity_angle;
    ScalarField* barrier_field;
    int boundary_layer_type;
    ScalarField* viscon_field;
    float viscon_viscosity, viscon_low, viscon_high;
    float texture_diffusion_rate, texture_dissipation_rate;
    int trace_steps;
    float trace_weighting;
    bool wall_left, wall_right, wall_top, wall_bottom, wrap_x, wrap_y;
  };
  static constexpr int kVectors = 3;
  static constexpr int kScalars = kFluidSlotCount + 2;  // the slots, then texture u and v

  const FluidFlowCore* owner = nullptr;
  Settings settings{};
  VectorField* vectors[kVectors] = {};
  ScalarField* scalars[kScalars] = {};
  // The field each copy was taken from (null: none taken).
  const ScalarField* taken_from[kScalars] = {};
  bool scalar_flags[kScalars][3] = {};  // is_source, is_barrier, no_diffusion
};

// True when the framework has been told since the frame began that memory
// ran out (on any thread); the note is left for the framework to take.
bool fluid_frame_out_of_memory();

// Puts a solver back from its checkpoint on every way out of a frame's
// scope, a return or a thrown bad_alloc, unless the frame's work is kept.
class FluidFrameUndo {
 public:
  FluidFrameUndo(const FluidCheckpoint& checkpoint, FluidFlowCore& flow)
      : checkpoint_(checkpoint), flow_(flow) {}
  ~FluidFrameUndo() {
    if (!kept_) checkpoint_.restore(flow_);
  }
  FluidFrameUndo(const FluidFrameUndo&) = delete;
  FluidFrameUndo& operator=(const FluidFrameUndo&) = delete;
  // The frame's work stays unless memory ran out in the frame.
  void keep_unless_failed() { kept_ = !fluid_frame_out_of_memory(); }

 private:
  const FluidCheckpoint& checkpoint_;
  FluidFlowCore& flow_;
  bool kept_ = false;
};

#endif  // KX_FLUIDLIB_FLUIDLIBCORE_SOLVER_H
