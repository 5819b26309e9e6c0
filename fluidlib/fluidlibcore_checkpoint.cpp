// FluidCheckpoint: the solver's state copied aside before a frame's work,
// and put back when the frame fails.
#include "fluidlibcore_internal.h"
#include "fluidlibcore_solver.h"
#include "kx_heap.h"

namespace {

// Null on either side gives false. copy_into relies on this to allocate on the first take, and
// restore relies on it to skip a field or copy that is absent.
bool same_shape(const ScalarField* a, const ScalarField* b) {
  return a && b && a->width == b->width && a->height == b->height && a->grid_type == b->grid_type;
}

bool same_shape(const VectorField* a, const VectorField* b) {
  return a && b && a->width == b->width && a->height == b->height && a->grid_type == b->grid_type;
}

// A copy of the shape of `like` (kept when it already has that shape), its
// values then copied from `like`. False when memory runs out (noted).
bool copy_into(ScalarField*& copy, const ScalarField* like) {
  // A copy whose width, height and grid type still match is reused, so repeated takes on an
  // unchanged grid allocate no new field here.
  if (!same_shape(copy, like)) {
    delete copy;
    copy = fluid_new<ScalarField>(like->width, like->height, like->grid_type);
    // An object without its cell array counts as a failed allocation. Deleting it leaves the copy
    // null, so a later take allocates again instead of matching the shape of an empty field.
    if (copy && !copy->values) {
      delete copy;
      copy = nullptr;
    }
    if (!copy) return false;
  }
  return copy->copy(const_cast<ScalarField*>(like));
}

bool copy_into(VectorField*& copy, const VectorField* like) {
  if (!same_shape(copy, like)) {
    delete copy;
    copy = fluid_new<VectorField>(like->width, like->height, like->grid_type);
    // Both components are needed; one missing array discards the whole copy.
    if (copy && (!copy->x_values || !copy->y_values)) {
      delete copy;
      copy = nullptr;
    }
    if (!copy) return false;
  }
  return copy->copy(const_cast<VectorField*>(like));
}

}  // namespace

FluidCheckpoint::~FluidCheckpoint() { release(); }

// Nulling each pointer after its delete lets this run again, as it does when the destructor
// follows an explicit release. With owner null, restore does nothing until another take succeeds.
void FluidCheckpoint::release() {
  for (VectorField*& v : vectors) {
    delete v;
    v = nullptr;
  }
  for (ScalarField*& s : scalars) {
    delete s;
    s = nullptr;
  }
  for (const ScalarField*& f : taken_from) f = nullptr;
  owner = nullptr;
}

// owner is cleared first and set only after everything is saved, so a take that fails halfway
// leaves a checkpoint that restore ignores. Copies already allocated stay for the next attempt.
bool FluidCheckpoint::take(const FluidFlowCore& flow) {
  owner = nullptr;
  const VectorField* const fields[kVectors] = {flow.force, flow.velocity, flow.previous_velocity};
  for (int i = 0; i < kVectors; ++i) {
    if (!fields[i] || !fields[i]->x_values || !fields[i]->y_values) continue;
    if (!copy_into(vectors[i], fields[i])) return false;
  }
  for (int i = 0; i < kScalars; ++i) {
    // Indexes below kFluidSlotCount are the slots, kFluidSlotCount itself is texture_u_field and
    // anything above it texture_v_field. restore must use the same mapping.
    const ScalarField* f = i < kFluidSlotCount ? flow.scalar_fields[i]
                           : i == kFluidSlotCount ? flow.texture_u_field
                                                  : flow.texture_v_field;
    // Cleared before the skip below, so an old copy left in scalars[i] cannot be matched to a slot
    // that is empty now.
    taken_from[i] = nullptr;
    if (!f || !f->values) continue;
    if (!copy_into(scalars[i], f)) return false;
    taken_from[i] = f;
    scalar_flags[i][0] = f->is_source;
    scalar_flags[i][1] = f->is_barrier;
    scalar_flags[i][2] = f->no_diffusion;
  }
  Settings& s = settings;
  s.viscosity = flow.viscosity;
  s.time_step = flow.time_step;
  s.vorticity_confinement = flow.vorticity_confinement;
  for (int i = 0; i < kFluidSlotCount; ++i) {
    // Only the pointer is saved here, not the field's cells, so restore has to check that it still
    // names a field in a slot.
    s.source_fields[i] = flow.source_fields[i];
    s.diffusion_rates[i] = flow.diffusion_rates[i];
    s.dissipation_rates[i] = flow.dissipation_rates[i];
  }
  s.density_field = flow.density_field;
  s.density_weight = flow.density_weight;
  s.time_value = flow.time_value;
  s.temperature_field = flow.temperature_field;
  s.temperature_density_coefficient = flow.temperature_density_coefficient;
  s.temperature_coefficient = flow.temperature_coefficient;
  s.gravity_angle = flow.gravity_angle;
  s.barrier_field = flow.barrier_field;
  s.boundary_layer_type = flow.boundary_layer_type;
  s.viscon_field = flow.viscon_field;
  s.viscon_viscosity = flow.viscon_viscosity;
  s.viscon_low = flow.viscon_low;
  s.viscon_high = flow.viscon_high;
  s.texture_diffusion_rate = flow.texture_diffusion_rate;
  s.texture_dissipation_rate = flow.texture_dissipation_rate;
  s.trace_steps = flow.trace_steps;
  s.trace_weighting = flow.trace_weighting;
  s.wall_left = flow.wall_left;
  s.wall_right = flow.wall_right;
  s.wall_top = flow.wall_top;
  s.wall_bottom = flow.wall_bottom;
  s.wrap_x = flow.wrap_x;
  s.wrap_y = flow.wrap_y;
  owner = &flow;
  return true;
}

// Cells and flags go back first, then the settings, which return even where a field was skipped.
// The checkpoint itself is unchanged, so it can be restored more than once.
void FluidCheckpoint::restore(FluidFlowCore& flow) const {
  if (owner != &flow) return;
  VectorField* const fields[kVectors] = {flow.force, flow.velocity, flow.previous_velocity};
  for (int i = 0; i < kVectors; ++i)
    if (same_shape(fields[i], vectors[i])) fields[i]->copy(vectors[i]);
  for (int i = 0; i < kScalars; ++i) {
    ScalarField* f = i < kFluidSlotCount ? flow.scalar_fields[i]
                     : i == kFluidSlotCount ? flow.texture_u_field
                                            : flow.texture_v_field;
    // The slot must hold the very field that was copied, at the same shape. If slot 2 held A at
    // the take and holds B now, B keeps its own cells and flags.
    if (!f || f != taken_from[i] || !same_shape(f, scalars[i])) continue;
    f->copy(scalars[i]);
    // The cells have just been replaced, so a range cached from the failed frame no longer
    // describes them.
    f->range_valid = false;
    f->is_source = scalar_flags[i][0];
    f->is_barrier = scalar_flags[i][1];
    f->no_diffusion = scalar_flags[i][2];
  }
  // A role or link names a field only while that field is still in a slot.
  auto present = [&flow](ScalarField* f) -> ScalarField* {
    if (!f) return nullptr;
    // Only addresses are compared; the saved pointer is not dereferenced, since its field may have
    // been deleted after the take. If density_field was A and A has left the slots, the role
    // becomes null instead of dangling.
    for (ScalarField* s : flow.scalar_fields)
      if (s == f) return f;
    return nullptr;
  };
  const Settings& s = settings;
  flow.viscosity = s.viscosity;
  flow.time_step = s.time_step;
  flow.vorticity_confinement = s.vorticity_confinement;
  for (int i = 0; i < kFluidSlotCount; ++i) {
    // A link whose source has left the slots becomes null, while the slot's rates are still
    // restored.
    flow.source_fields[i] = present(s.source_fields[i]);
    flow.diffusion_rates[i] = s.diffusion_rates[i];
    flow.dissipation_rates[i] = s.dissipation_rates[i];
  }
  flow.density_field = present(s.density_field);
  flow.density_weight = s.density_weight;
  flow.time_value = s.time_value;
  flow.temperature_field = present(s.temperature_field);
  flow.temperature_density_coefficient = s.temperature_density_coefficient;
  flow.temperature_coefficient = s.temperature_coefficient;
  flow.gravity_angle = s.gravity_angle;
  flow.barrier_field = present(s.barrier_field);
  flow.boundary_layer_type = s.boundary_layer_type;
  flow.viscon_field = present(s.viscon_field);
  flow.viscon_viscosity = s.viscon_viscosity;
  flow.viscon_low = s.viscon_low;
  flow.viscon_high = s.viscon_high;
  flow.texture_diffusion_rate = s.texture_diffusion_rate;
  flow.texture_dissipation_rate = s.texture_dissipation_rate;
  flow.trace_steps = s.trace_steps;
  flow.trace_weighting = s.trace_weighting;
  flow.wall_left = s.wall_left;
  flow.wall_right = s.wall_right;
  flow.wall_top = s.wall_top;
  flow.wall_bottom = s.wall_bottom;
  flow.wrap_x = s.wrap_x;
  flow.wrap_y = s.wrap_y;
}

// Asks whether an allocation failure was noted. The note is taken and then recorded again with the
// same byte count, so that asking does not use it up for a later reader.
bool fluid_frame_out_of_memory() {
  size_t bytes = 0;
  if (!kx_take_out_of_memory(&bytes)) return false;
  kx_note_out_of_memory(bytes);
  return true;
}
