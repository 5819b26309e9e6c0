// The fluid warp: one simulation step a frame, then input 1 resampled
// through the texture coordinates the fluid has carried.
#include "Drimmel.h"

#include "fluidlib.h"
#include "kx_heap.h"

#include <cmath>
#include <new>

namespace {

// Angle controls hold degrees while std::cos and std::sin take radians: 90 becomes about 1.5708.
constexpr float kDegreesToRadians = 0.017453292519943295f;
// Control units to solver units: percent-like sliders become the small
// per-step amounts the solver expects.
constexpr float kForceScale = 0.01f;
// A velocity amount of 5 reaches the solver as a speed of 0.5.
constexpr float kVelocityScale = 0.1f;
// The rise and fall slider is scaled twice, by this and by kForceScale in AddForces, so a setting
// of 10 arrives at the solver as 0.01.
constexpr float kRiseFallScale = 0.1f;
// Pressure Input adds a tenth of the luminance into the density; Pressure
// Aux pushes ten times as hard from density alone.
constexpr float kPressureInputDensityShare = 0.1f;
constexpr float kPressureAuxGain = 10.0f;
constexpr float kDensityWeight = 0.01f;
// The Kolmogorov field's clock runs at 25 frames a unit.
constexpr double kFramesPerKolmogorovTime = 25.0;

// The enumerators match the list control's values, which start at 1. ApplyBuoyancyRule compares
// them by order, so the two luminance modes must stay below the two pressure modes.
enum BuoyancyMode { kNone = 1, kInputLuma, kAuxLuma, kPressureInput, kPressureAux };
// RenderOutput checks the range with the first and last names, so an output added after kBarriers
// must also move that upper bound.
enum OutputMode { kResult = 1, kOverBackground, kMatte, kGridRes, kGrid, kBarriers };

}  // namespace

// Puts the widgets of all three winds and vortices, both velocity boxes and gravity into a known
// state: active, full colour, neither grabbed nor hovered over. RenderOverlay recomputes active
// for the first wind and vortex only; the velocity and gravity widgets rely on the 1 set here. A
// widget added to the struct belongs in this list as well.
DrimmelInfo::DrimmelInfo() {
    OverlayControlKx* widgets[] = {
        &wind_handles[0].start,  &wind_handles[0].end,  &wind_handles[0].line,  &wind_handles[1].start,
        &wind_handles[1].end,    &wind_handles[1].line, &wind_handles[2].start, &wind_handles[2].end,
        &wind_handles[2].line,   &vortex_handles[0].centre, &vortex_handles[0].radius,
        &vortex_handles[1].centre, &vortex_handles[1].radius, &vortex_handles[2].centre,
        &vortex_handles[2].radius, &velocity_a_centre, &velocity_a_box, &velocity_a_direction,
        &velocity_b_centre,      &velocity_b_box,       &velocity_b_direction,  &gravity_direction,
    };
    for (OverlayControlKx* w : widgets) {
        w->active = 1;
        w->SetColour(0xffff, 0xffff, 0xffff, 0xffff);
        w->grabbed = 0;
        w->hover = 0;
    }
}

// With restart set and the last sizes at -1, the first frame takes the rebuild path whatever its
// size, so flow is not used while it is still null.
Drimmel::Drimmel()
    : flow(nullptr), work_image(nullptr), cur_w(-1), cur_h(-1), last_w(-1), last_h(-1), grid_w(-1), grid_h(-1),
      density_id(-1), temperature_id(-1), barrier_id(-1), random_type(1), viscosity(0.0f), restart(true) {}

// Both objects are owned through raw pointers. Either may still be null, which delete accepts.
Drimmel::~Drimmel() {
    delete flow;
    delete work_image;
}

// ---------------------------------------------------------------------------
// The frame.

// The rule a frame follows for what the effect keeps: the simulation, its
// layout and the restart request change only when the frame's work has
// succeeded. A frame that fails (memory ran out anywhere in it, on any
// thread) leaves them as the frame found them: a rebuild's new simulation
// is given back and the old one, with the request, stays for the next
// frame; a step on the running simulation is undone from the checkpoint
// taken before it. The next frame then steps from where the last good frame
// left the fluid, as if the failed frame had not been asked for.
int Drimmel::ProcessFrame() {
    ImageKx* out = result.image;
    ImageKx* in1 = flow_clip.image;
    // A frame whose images could not be had has failed already.
    if (!out || !in1 || fluid_frame_out_of_memory()) return 0;
    cur_w = out->width;
    cur_h = out->height;
    // The tick is turned into a request before any work, and the box is cleared only after a
    // rebuild has succeeded, so a failed frame loses neither.
    if (restart_on_process.value) restart = true;
    // The slider is exponential, 10 to the power 3v - 3: 0 gives 0.001, 0.5 gives about 0.032 and
    // 1 gives 1.
    viscosity = std::pow(10.0f, 3.0f * static_cast<float>(viscosity_control.value) - 3.0f);

    // Only a request or a new image size leads to a rebuild. Grid size, random type, eddy size and
    // boundary type are read in Rebuild alone, so a change to them takes effect once restart is
    // set.
    if (restart || cur_w != last_w || cur_h != last_h) {
        // Must be taken before Rebuild, which overwrites these members at its very start, even if
        // it fails later.
        const Layout before = KeptLayout();
        // Scratch of the old size, not state.
        delete work_image;
        // Nulled so that RenderOutput allocates a new one when it next needs it, also after a
        // failed rebuild has put the old size back.
        work_image = nullptr;
        // The new simulation stays apart from flow until the whole frame has worked, and the
        // failing return frees it. Until then the old and the new one are both in memory.
        std::unique_ptr<FluidFlow> made = Rebuild();
        const int mode = output.value;
        if (made) {
            // The first frame of a new simulation shows the picture as it
            // is; the flow starts to show from the next one.
            if (mode == kResult || mode == kOverBackground) out->CopyValues(in1, 1.0f, 1.0f, 1.0f, 1.0f);
            else Step(made.get());
        }
        // A null from Rebuild is not the only failure: a shortage while copying the picture or in
        // Step shows only in the second test.
        if (!made || fluid_frame_out_of_memory()) {
            SetLayout(before);
            return 0;
        }
        delete flow;
        flow = made.release();
        restart = false;
        // Without clearing the tick, the next frame would set restart again and rebuild once more.
        if (restart_on_process.value) restart_on_process.SetValue(-1, false);
        return 0;
    }
    // No checkpoint, no step: a failure in the middle of one could not be undone.
    if (!flow || !checkpoint.take(*flow)) return 0;
    // Made after the checkpoint and before Step, so that it spans all changes to the simulation.
    // The call after Step settles whether they stay.
    FluidFrameUndo undo(checkpoint, *flow);
    Step(flow);
    undo.keep_unless_failed();
    return 0;
}

// The braces fill Layout by position. All eight fields are int, so the compiler would not notice
// two of them swapped; the order must match the declaration in the header.
Drimmel::Layout Drimmel::KeptLayout() const {
    return {last_w, last_h, grid_w, grid_h, density_id, temperature_id, barrier_id, random_type};
}

// Makes the slot numbers and sizes fit the simulation that stays in flow after a failed rebuild. A
// further layout member written by Rebuild has to be added to Layout, KeptLayout and here.
void Drimmel::SetLayout(const Layout& l) {
    last_w = l.last_w;
    last_h = l.last_h;
    grid_w = l.grid_w;
    grid_h = l.grid_h;
    density_id = l.density_id;
    temperature_id = l.temperature_id;
    barrier_id = l.barrier_id;
    random_type = l.random_type;
}

// Works on the simulation it is given, since on a rebuild frame that is the new one, not yet
// stored in flow. Barriers and forces go in before the time step and the drawing comes after it,
// so the picture shows what this frame's controls did.
void Drimmel::Step(FluidFlow* f) {
    f->set_viscosity(viscosity);
    // Use Barriers may have been ticked after a rebuild that made no slot; barrier_id is then -1
    // and the clip is left out. Inserting on each step lets a moving barrier image be followed.
    if (use_barriers.value && barrier_id >= 0 && barrier_clip.image)
        f->insert_imageKx_LUM_as_scalar(barrier_clip.image, barrier_id, 1.0f, false, false);
    AddForces(f);
    f->advance_time_step(false);
    RenderOutput(f, output.value);
}

// Builds into a local owner, so each early return frees the half-made simulation. The members are
// already changed by then, which is why the caller keeps a copy of the layout; flow and restart
// are left to ProcessFrame.
std::unique_ptr<FluidFlow> Drimmel::Rebuild() {
    last_w = result.image->width;
    last_h = result.image->height;
    // The grid is square whatever the picture's shape. Forces are placed in fractions of the
    // image, so the same settings serve both grid sizes.
    grid_w = grid_h = finer_grid.value ? kFineGrid : kCoarseGrid;
    // AddForces goes by this member and not by the control, so one simulation keeps one random
    // type for its whole life.
    random_type = random_force_type.value;
    // The old slot numbers belong to the old simulation and mean nothing in the new one.
    density_id = temperature_id = barrier_id = -1;

    std::unique_ptr<FluidFlow> made(new (std::nothrow) FluidFlow(grid_w, grid_h, 2, 0, 0));
    // The nothrow form of new reports a shortage only by null, so it is noted by hand. The test of
    // complete() then covers an object that exists but could not be fully set up.
    if (!made) kx_note_out_of_memory(sizeof(FluidFlow));
    if (!made || !made->complete()) return nullptr;
    FluidFlow* f = made.get();
    // The simulation is handed this plug-in for its worker and abort callbacks, so it must not
    // outlive it; the destructor deletes it.
    f->set_mp_exec(this, lib_mp_exec);
    f->set_abort_test(this, lib_abort_render);
    f->set_time_step(1.0f);
    f->no_boundaries_mode(false);
    if (!f->create_texture_flow()) return nullptr;
    // The texture coordinates start afresh, so a rebuild drops all the warping carried so far.
    f->init_texture_field();

    density_id = f->create_scalar_field("density");
    temperature_id = f->create_scalar_field("temperature");
    if (density_id < 0 || temperature_id < 0) return nullptr;
    // The slot exists only if the box is ticked at this moment. The boundary type is likewise set
    // only here.
    if (use_barriers.value) {
        barrier_id = f->create_scalar_field("barrier");
        if (barrier_id < 0) return nullptr;
        f->set_scalar_field_is_barrier_field(barrier_id);
        f->set_boundary_layer_type(boundary_layer.value);
    }

    const float initial = kForceScale * static_cast<float>(initial_random.value);
    if (random_type == 1) {
        f->add_random_velocity_rectangle(0, 0, 1, 1, initial);
    } else {
        // Set only here although AddForces lays down Kolmogorov forces on each step, so a new eddy
        // size waits for the next rebuild.
        f->set_kolmogorov_k_inertial(static_cast<float>(eddy_size.value));
        // The field's time follows the frame number: frame 50 gives 2.0.
        f->add_kolmogorov_random_velocity_rectangle(0, 0, 1, 1, initial,
                                                    static_cast<float>(frame / kFramesPerKolmogorovTime));
    }

    // The pressure modes have their density field declared and first filled here, which their
    // branches in AddForces do not repeat. The luminance modes need nothing at this point, as
    // AddForces does both for them on each step. Without an image in the chosen clip the seeding
    // is skipped.
    const int mode = buoyancy_mode.value;
    ImageKx* luma = mode == kPressureInput ? flow_clip.image : mode == kPressureAux ? alt_clip.image : nullptr;
    if (luma) {
        f->set_scalar_field_is_density_field(density_id, kDensityWeight);
        f->insert_imageKx_LUM_as_scalar(luma, density_id, 1.0f, false, false);
    }
    return made;
}

// Lays down everything that stirs the fluid in one step. The velocity boxes add velocity directly,
// while the rest are forces gathered from a zero start. Step must call this before
// advance_time_step.
void Drimmel::AddForces(FluidFlow* f) {
    auto add_box = [f](const PositionControlKx& centre, const SizeControlKx& w, const SizeControlKx& h,
                       const AngleControlKx& angle, const FloatControlKx& amount) {
        // The rectangle wants corners, the controls give centre and size: centre 0.5 with width
        // 0.2 spans 0.4 to 0.6. Nothing here limits the corners, so a box near the edge may reach
        // below 0 or past 1.
        const float cx = static_cast<float>(centre.x), cy = static_cast<float>(centre.y);
        const float hw = 0.5f * static_cast<float>(w.value), hh = 0.5f * static_cast<float>(h.value);
        // Angle 0 pushes along x and 90 along y: an amount of 10 at 90 degrees gives a velocity of
        // about (0, 1).
        const float a = static_cast<float>(angle.value) * kDegreesToRadians;
        const float speed = static_cast<float>(amount.value) * kVelocityScale;
        f->add_velocity_rectangle(cx - hw, cy - hh, cx + hw, cy + hh, std::cos(a) * speed, std::sin(a) * speed);
    };
    if (use_velocity_a.value) add_box(centre_a, scale_a_x, scale_a_y, velocity_a_angle, vel_add_a);
    if (use_velocity_b.value) add_box(centre_b, scale_b_x, scale_b_y, velocity_b_angle, vel_add_b);

    // The force is zeroed before the first contribution; placed any lower, this line would wipe
    // out the forces above it.
    f->set_force(0.0f, 0.0f);
    const float each = kForceScale * static_cast<float>(each_random.value);
    if (random_type == 1) f->add_random_force_rectangle(0, 0, 1, 1, each);
    else f->add_kolmogorov_random_force_rectangle(0, 0, 1, 1, each, static_cast<float>(frame / kFramesPerKolmogorovTime));

    // Wind and vortex are always laid down, at strength 0 while off.
    const DrimmelWindControls& w = wind[0];
    f->add_force_angular_wind(w.on.value ? kForceScale * static_cast<float>(w.strength.value) : 0.0f,
                              static_cast<float>(w.start.x), static_cast<float>(w.start.y),
                              static_cast<float>(w.end.x), static_cast<float>(w.end.y),
                              static_cast<float>(w.tight.value), w.local.value);
    const DrimmelVortexControls& v = vortex[0];
    f->add_force_vortex(v.on.value ? kForceScale * static_cast<float>(v.strength.value) : 0.0f,
                        static_cast<float>(v.centre.x), static_cast<float>(v.centre.y),
                        static_cast<float>(v.radius.value), 1.0f);

    // One signed slider is split into two amounts that are never negative: 10 gives rise 1 and
    // fall 0, -10 gives rise 0 and fall 1.
    const float rf = static_cast<float>(rise_fall.value);
    const float rise = rf >= 0.0f ? kRiseFallScale * rf : 0.0f;
    const float fall = rf >= 0.0f ? 0.0f : -kRiseFallScale * rf;
    const int mode = buoyancy_mode.value;
    // Both fields carry the same luminance. Density has to be filled before it is copied to
    // temperature, and the copy made before the buoyancy call that works from it.
    if (mode == kInputLuma || mode == kAuxLuma) {
        ImageKx* luma = mode == kInputLuma ? flow_clip.image : alt_clip.image;
        f->set_scalar_field_is_density_field(density_id, kDensityWeight);
        f->set_scalar_field_is_temperature_field(temperature_id, kForceScale * fall, kForceScale * rise);
        f->insert_imageKx_LUM_as_scalar(luma, density_id, 1.0f, false, false);
        f->copy_scalar_field(density_id, temperature_id);
        f->add_temperature_dependent_buoyancy_forces(false);
    } else if (mode == kPressureInput) {
        // Temperature is only a go-between here: it takes this frame's luminance, and a tenth of
        // that is added to the density. A luminance of 0.5 thus contributes 0.05 on each step, on
        // top of what Rebuild seeded.
        f->insert_imageKx_LUM_as_scalar(flow_clip.image, temperature_id, 1.0f, false, false);
        f->add_scalar_field(density_id, temperature_id, kPressureInputDensityShare);
        f->add_pressure_forces(static_cast<float>(pressure_force.value));
    } else if (mode == kPressureAux) {
        // Here the luminance goes to density without the detour through temperature. A pressure
        // slider of 0.5 is passed on as 5.
        f->insert_imageKx_LUM_as_scalar(alt_clip.image, density_id, 1.0f, false, false);
        f->add_pressure_forces(kPressureAuxGain * static_cast<float>(pressure_force.value));
    }

    if (use_gravity.value) {
        // The dial is offset by a quarter turn and its sense reversed: 0 becomes -90 and 90
        // becomes -180.
        f->set_gravity_angle(-(90.0f + static_cast<float>(gravity_angle.value)));
        f->add_gravitational_forces(kForceScale * static_cast<float>(grav_force.value));
    } else {
        f->add_gravitational_forces(0.0f);
    }
    f->set_vorticity_confinement(static_cast<float>(swirl.value));
    // Comes after all the forces, since one added later would not be balanced out.
    if (remove_net_force.value) f->remove_net_force();
}

// Draws the given simulation into the result. The grid and barrier views return early; the other
// four outputs share the warp, and three of them then rework the result in place.
void Drimmel::RenderOutput(FluidFlow* f, int mode) {
    ImageKx* out = result.image;
    ImageKx* in1 = flow_clip.image;
    // A setup from elsewhere may hold a list value past the six outputs.
    if (mode < kResult || mode > kBarriers) mode = kResult;
    if (mode == kGrid) {
        f->get_velocity_grid_image(out);
        return;
    }
    if (mode == kBarriers) {
        // With a slot the view shows the field the solver holds, otherwise the raw clip. With
        // neither, nothing is written to the result here.
        if (use_barriers.value && barrier_id >= 0)
            f->get_scalar_field_magnitude_image(barrier_id, out, true, false, 0.0f, 0.0f);
        else if (barrier_clip.image)
            out->CopyValues(barrier_clip.image, 1.0f, 1.0f, 1.0f, 1.0f);
        return;
    }
    // The warp reads input 1 where it has the result's size; a copy of the
    // result's size is made (and kept) only for one that has not.
    ImageKx* source = in1;
    if (in1->width != out->width || in1->height != out->height) {
        // The last sizes equal the result's by now: either Rebuild has just set them or
        // ProcessFrame found them the same.
        if (!work_image) work_image = new (std::nothrow) ImageKx(last_w, last_h, 1.0f, nullptr, nullptr);
        // Its pixels are noted by the heap when they cannot be had.
        if (!work_image) kx_note_out_of_memory(sizeof(ImageKx));
        // An image object can exist without pixels. It is dropped, so that a later frame allocates
        // again instead of reusing an empty one; the noted shortage makes ProcessFrame discard
        // this frame's step.
        if (!work_image || !work_image->pixels) {
            delete work_image;
            work_image = nullptr;
            return;
        }
        // Only the allocation is kept between frames; the picture is copied anew each time.
        work_image->CopyValues(in1, 1.0f, 1.0f, 1.0f, 1.0f);
        source = work_image;
    }
    // The warp starts from the unwarped picture on each frame and the texture field alone
    // remembers the movement, so repeated resampling does not soften the image.
    f->resample_image_using_texture_field_not_recursive(source, out, edge_escape.value);
    // The warped result is both input and output of these composites. Without an image on input 2,
    // both modes end as the plain warp.
    if (mode == kOverBackground && background.image)
        f->composite_over_by_alpha(background.image, out, out, premultiply.value);
    else if (mode == kMatte && background.image)
        f->composite_over_extract_matte(background.image, out, out);
    else if (mode == kGridRes)
        f->reduce_to_velocity_grid_resolution(out, false);
}

// ---------------------------------------------------------------------------
// Callbacks and the rules that offer only the parameters of active features.

namespace {

// Asks through GetValue instead of the value member. The start value of false means a call that
// sets nothing counts as unticked.
bool ticked(CheckboxControlKx& c) {
    bool v = false;
    c.GetValue(0, v);
    return v;
}

}  // namespace

// Only raises the request; the next ProcessFrame does the rebuild and lowers the flag once it has
// succeeded.
void Drimmel::RestartCB(ControlKx*, double) { restart = true; }

// Unticking does not withdraw a restart that is already pending.
void Drimmel::RestartPCB(ControlKx*, double) {
    if (restart_on_process.value) restart = true;
}

// A wind that is not on the panel may have no record behind its controls, so the rule leaves
// before it asks for a value or hides anything.
void Drimmel::ApplyWindRule(DrimmelWindControls& w) {
    if (!w.on.record) return;
    const bool hide = !ticked(w.on);
    w.start.Hide(hide);
    w.end.Hide(hide);
    w.strength.Hide(hide);
    w.tight.Hide(hide);
    w.local.Hide(hide);
}

// Guards against an unbound vortex as ApplyWindRule does for a wind.
void Drimmel::ApplyVortexRule(DrimmelVortexControls& v) {
    if (!v.on.record) return;
    const bool hide = !ticked(v.on);
    v.centre.Hide(hide);
    v.radius.Hide(hide);
    v.strength.Hide(hide);
}

void Drimmel::ApplyVelocityARule() {
    const bool hide = !ticked(use_velocity_a);
    centre_a.Hide(hide);
    scale_a_x.Hide(hide);
    scale_a_y.Hide(hide);
    velocity_a_angle.Hide(hide);
    vel_add_a.Hide(hide);
}

void Drimmel::ApplyVelocityBRule() {
    const bool hide = !ticked(use_velocity_b);
    centre_b.Hide(hide);
    scale_b_x.Hide(hide);
    scale_b_y.Hide(hide);
    velocity_b_angle.Hide(hide);
    vel_add_b.Hide(hide);
}

void Drimmel::ApplyBarrierRule() { boundary_layer.Hide(!ticked(use_barriers)); }

void Drimmel::ApplyGravityRule() {
    const bool hide = !ticked(use_gravity);
    grav_force.Hide(hide);
    gravity_angle.Hide(hide);
}

// Mode 1 hides both sliders, 2 and 3 show only the rise and fall, 4 and 5 only the pressure force.
// The start value of 1 hides both if the list gives no answer.
void Drimmel::ApplyBuoyancyRule() {
    int m = 1;
    buoyancy_mode.GetValue(0, m);
    rise_fall.Hide(m == kNone || m > kAuxLuma);
    pressure_force.Hide(m <= kAuxLuma);
}

// Eddy size feeds the Kolmogorov field alone, which is type 2 in the list.
void Drimmel::ApplyRandomRule() {
    int t = 1;
    random_force_type.GetValue(0, t);
    eddy_size.Hide(t != 2);
}

// Callbacks receive no index, so each wind and vortex has its own to pick the array element.
void Drimmel::WindOnACB(ControlKx*, double) { ApplyWindRule(wind[0]); }
void Drimmel::WindOnBCB(ControlKx*, double) { ApplyWindRule(wind[1]); }
void Drimmel::WindOnCCB(ControlKx*, double) { ApplyWindRule(wind[2]); }
void Drimmel::VortexOnACB(ControlKx*, double) { ApplyVortexRule(vortex[0]); }
void Drimmel::VortexOnBCB(ControlKx*, double) { ApplyVortexRule(vortex[1]); }
void Drimmel::VortexOnCCB(ControlKx*, double) { ApplyVortexRule(vortex[2]); }
void Drimmel::UseVelocityACB(ControlKx*, double) { ApplyVelocityARule(); }
void Drimmel::UseVelocityBCB(ControlKx*, double) { ApplyVelocityBRule(); }
void Drimmel::UseGravityCB(ControlKx*, double) { ApplyGravityRule(); }
void Drimmel::UseBarriersCB(ControlKx*, double) { ApplyBarrierRule(); }
void Drimmel::BuoyModeCB(ControlKx*, double) { ApplyBuoyancyRule(); }
void Drimmel::RandomModeCB(ControlKx*, double) { ApplyRandomRule(); }

// Runs each rule once so that the whole panel agrees with the current values without a click. A
// new rule needs a call here besides its callback.
void Drimmel::SyncControls() {
    ApplyWindRule(wind[0]);
    ApplyVortexRule(vortex[0]);
    ApplyVelocityARule();
    ApplyVelocityBRule();
    ApplyBarrierRule();
    ApplyGravityRule();
    ApplyBuoyancyRule();
    ApplyRandomRule();
}

// ---------------------------------------------------------------------------
// Overlay.

void Drimmel::RenderOverlay() {
    // Each widget is refreshed from its controls just before it is drawn, and those stored
    // positions are what HandleInteraction works with later.
    BeginRender();
    const float a = aspect / aspect_divisor;
    const float tiny = 1e-5f;
    auto fx = [](double v) { return static_cast<float>(v); };

    DrimmelWindHandles& wh = wind_handles[0];
    const DrimmelWindControls& w = wind[0];
    if (w.on.value) {
        // The flag decides both whether a handle is drawn and whether HandleInteraction offers it
        // the pen. A strength of -5 keeps the handles because the size alone counts; 0 removes
        // them.
        const unsigned char live = std::fabs(static_cast<float>(w.strength.value)) > tiny;
        wh.start.active = wh.end.active = wh.line.active = live;
        if (wh.start.active) {
            wh.start.x = fx(w.start.x);
            wh.start.y = fx(w.start.y);
            DrawCrosshairOverlay(&wh.start);
        }
        if (wh.end.active) {
            wh.end.x = fx(w.end.x);
            wh.end.y = fx(w.end.y);
            DrawCrosshairOverlay(&wh.end);
        }
        if (wh.line.active) {
            wh.line.x = fx(w.start.x);
            wh.line.y = fx(w.start.y);
            wh.line.end_x = fx(w.end.x);
            wh.line.end_y = fx(w.end.y);
            // DrawArrow takes view units, hence the products with the view size, while the widgets
            // hold fractions. The wind's end point is passed first.
            DrawArrow(fx(w.end.x) * view_width, fx(w.end.y) * view_height, fx(w.start.x) * view_width,
                      fx(w.start.y) * view_height);
            DrawLineOverlay(&wh.line);
        }
    }

    DrimmelVortexHandles& vh = vortex_handles[0];
    const DrimmelVortexControls& v = vortex[0];
    if (v.on.value) {
        const unsigned char live = std::fabs(static_cast<float>(v.strength.value)) > tiny;
        vh.centre.active = vh.radius.active = live;
        if (vh.centre.active) {
            vh.centre.x = fx(v.centre.x);
            vh.centre.y = fx(v.centre.y);
            DrawCrosshairOverlay(&vh.centre);
        }
        if (vh.radius.active) {
            vh.radius.x = fx(v.centre.x);
            vh.radius.y = fx(v.centre.y);
            vh.radius.size_x = fx(v.radius.value);
            // The single radius is scaled by the aspect for the vertical so that the ring is not
            // stretched.
            vh.radius.size_y = fx(v.radius.value) * a;
            vh.radius.angle = 0.0f;
            vh.radius.circular = 1;
            vh.radius.dashed = 0;
            DrawCircleOverlay(&vh.radius);
        }
    }

    auto velocity_box = [&](CrosshairOverlayKx& centre_w, RectangleOverlayKx& box_w, AngleOverlayKx& angle_w,
                            const PositionControlKx& centre, const SizeControlKx& sx, const SizeControlKx& sy,
                            const AngleControlKx& angle) {
        if (centre_w.active) {
            centre_w.x = fx(centre.x);
            centre_w.y = fx(centre.y);
            DrawCrosshairOverlay(&centre_w);
        }
        if (box_w.active) {
            box_w.x = fx(centre.x);
            box_w.y = fx(centre.y);
            box_w.size_x = fx(sx.value);
            box_w.size_y = fx(sy.value);
            // The box stays upright whatever the push angle, because AddForces fills an unrotated
            // rectangle; the pointer below shows the direction.
            box_w.angle = 0.0f;
            box_w.square = 0;
            DrawRectangleOverlay(&box_w);
        }
        if (angle_w.active) {
            angle_w.x = fx(centre.x);
            angle_w.y = fx(centre.y);
            angle_w.length = 0.1f;
            angle_w.angle = fx(angle.value);
            DrawPointyAngleOverlay(&angle_w);
        }
    };
    if (use_velocity_a.value)
        velocity_box(velocity_a_centre, velocity_a_box, velocity_a_direction, centre_a, scale_a_x, scale_a_y,
                     velocity_a_angle);
    if (use_velocity_b.value)
        velocity_box(velocity_b_centre, velocity_b_box, velocity_b_direction, centre_b, scale_b_x, scale_b_y,
                     velocity_b_angle);

    if (use_gravity.value && gravity_direction.active) {
        // Gravity has no place in the picture, so its pointer sits at a fixed spot just beside the
        // centre and only the angle follows the control.
        gravity_direction.x = 0.55f;
        gravity_direction.y = 0.5f;
        gravity_direction.length = 0.1f;
        gravity_direction.angle = fx(gravity_angle.value);
        DrawPointyAngleOverlay(&gravity_direction);
    }
    EndRender();
}

// Offers the pen event to each widget in turn without stopping at the first that reacts. Wind and
// vortex handles take part only while RenderOverlay has left them active.
void Drimmel::HandleInteraction(InterType t, float x, float y) {
    DrimmelWindHandles& wh = wind_handles[0];
    DrimmelVortexHandles& vh = vortex_handles[0];
    OverlayControlKx* gated[] = {&wh.start, &wh.end, &wh.line, &vh.centre, &vh.radius};
    for (OverlayControlKx* w : gated)
        if (w->active) w->HandleInteraction(t, x, y);
    // The velocity and gravity handles answer wherever they were last drawn,
    // whether their feature is on or not.
    OverlayControlKx* always[] = {&velocity_a_box,    &velocity_a_centre, &velocity_a_direction, &velocity_b_box,
                                  &velocity_b_centre, &velocity_b_direction, &gravity_direction};
    for (OverlayControlKx* w : always) w->HandleInteraction(t, x, y);
}
