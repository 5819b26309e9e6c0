/*
 * Renders fire from a fluid simulation that lives on from frame to frame. Each frame sets the
 * forces, advances the solver, feeds the fuel clip into temperature and density, colours the two
 * through a six-stop ramp and composites the picture over the background. ProcessFrame either
 * builds a new simulation and runs it, or steps the kept one under a checkpoint; Run does the work
 * for both. The control callbacks ask for a restart, load a preset look or hide controls, and the
 * overlay handles are placed from the same wind and vortex controls that Run reads.
 */
#include "Fire.h"

#include "fluidlib.h"
#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <new>

namespace {

// The Smoothness slider's range.
constexpr int kSmoothnessMin = 5;
// Run clamps to these two bounds; ApplyLook sets the lower one.
constexpr int kSmoothnessMax = 50;

// One preset look: the values in which the looks differ.
struct Look {
    // The table below fills these by position, so a field added or moved here shifts every row.
    float flicker, smoke_weight, flame_height, temp_diss, cold_base, smoke_fader;
    bool premultiply;
    int colours;  // 0: the flame set, 1: the smoky set
};

// Row order is the order of the Demos list, whose values count from 1: list value 3 is row 2,
// "Wilder".
constexpr Look kLooks[10] = {
    {1.0f, 0.5f, 1.0f, 0.3f, 1.0f, 0.2f, false, 0},  // Base
    {0.5f, 0.7f, 2.0f, 0.4f, 1.0f, 0.1f, false, 0},  // More Smoke
    {1.0f, 0.3f, 1.4f, 0.5f, 1.0f, 0.1f, false, 0},  // Wilder
    {1.0f, 0.3f, 1.4f, 0.5f, 1.0f, 0.1f, false, 0},  // Calm Smoke
    {1.0f, 1.0f, 3.0f, 0.4f, 1.0f, 0.1f, false, 0},  // Extreme
    {1.0f, 0.8f, 5.0f, 0.6f, 1.0f, 0.05f, false, 0}, // Bold Smoke
    {0.5f, 1.3f, 3.0f, 0.5f, 1.0f, 0.2f, false, 0},  // Smooth Dramatic
    {1.0f, 0.2f, 0.5f, 0.5f, 1.5f, 0.3f, true, 0},   // Lapping Fast
    {0.2f, 0.6f, 0.8f, 0.4f, 1.5f, 0.3f, true, 0},   // Lapping Slow
    {1.0f, 0.2f, 1.0f, 0.5f, 1.0f, 0.1f, true, 1},   // Smokey
};

// The ramp colours of the looks, 15-bit, Cold to Hottest.
constexpr unsigned short kLookColours[2][6][3] = {
    {{0, 0, 0}, {16384, 2816, 2048}, {32640, 640, 640}, {32640, 16384, 640}, {32640, 32640, 640},
     {32640, 32640, 32640}},
    {{16384, 16384, 8192}, {16384, 8192, 1024}, {32640, 1024, 1024}, {32640, 16384, 1024}, {32640, 32640, 1024},
     {32640, 32640, 32640}},
};
// The same value as the brightest ramp entries. Run reads only red, green and blue from a colour,
// so this does not change the rendered fire.
constexpr unsigned short kLookAlpha = 32640;

// Spaces the six ramp colours evenly, a fifth apart.
constexpr float kStops[6] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};

// Below this a wind or vortex strength draws no handles.
constexpr double kShownStrength = 1e-5;

}  // namespace

Fire::Fire() = default;

// The simulation is held by a plain owning pointer. It is null until a first frame succeeds, and
// deleting null does nothing.
Fire::~Fire() { delete simulation; }

// The rule a frame follows for what the effect keeps: the simulation, its
// layout and the restart request change only when the frame's work has
// succeeded. A frame that fails (memory ran out anywhere in it, on any
// thread) leaves them as the frame found them: a restart's new simulation is
// given back and the old one, with the request, stays for the next frame; a
// step on the running simulation is undone from the checkpoint taken before
// it, fuel fed after the step included. The next frame then steps from where
// the last good frame left the fire, as if the failed frame had not been
// asked for.
int Fire::ProcessFrame() {
    ImageKx* out = result.image;
    // A frame whose images could not be had has failed already.
    if (!out || fluid_frame_out_of_memory()) return 0;
    frame_width = out->width;
    frame_height = out->height;
    // Viscosity is fixed and has no control. Both values are set before the paths part, because
    // Run reads them on either one.
    viscosity = 1e-6f;
    vorticity = static_cast<float>(flicker.value);

    // A change of frame size needs a rebuild because Build sizes the simulation's fields from the
    // frame.
    if (restart || frame_width != last_width || frame_height != last_height) {
        // Build overwrites the layout members as it goes, even when it fails halfway, so they have
        // to be copied first.
        const Layout before = KeptLayout();
        std::unique_ptr<FluidFlow> made = Build();
        if (made) Run(made.get(), true);
        // Run returns nothing, so memory that ran out inside it shows only through the second
        // test. On return the unique_ptr frees the new simulation.
        if (!made || fluid_frame_out_of_memory()) {
            SetLayout(before);
            return 0;
        }
        // From here nothing can fail. Ownership passes from the unique_ptr to the member, and the
        // size is noted so that the next frame of that size steps instead of rebuilding.
        delete simulation;
        simulation = made.release();
        restart = false;
        last_width = out->width;
        last_height = out->height;
        return 0;
    }
    // Without a checkpoint a failed step could not be undone, so the simulation is not touched at
    // all.
    if (!simulation || !checkpoint.take(*simulation)) return 0;
    // Must be made before Run, while the checkpoint and the simulation still agree.
    FluidFrameUndo undo(checkpoint, *simulation);
    Run(simulation, false);
    undo.keep_unless_failed();
    return 0;
}

// Listed in the member order of Layout. A member that Build comes to change must be added here and
// in SetLayout, or a failed rebuild would leave it describing a simulation that is gone.
Fire::Layout Fire::KeptLayout() const {
    return {field_width, field_height, grid_width,       grid_height,
            density_slot, barrier_slot, temperature_slot, simulation_has_barrier};
}

void Fire::SetLayout(const Layout& l) {
    field_width = l.field_width;
    field_height = l.field_height;
    grid_width = l.grid_width;
    grid_height = l.grid_height;
    density_slot = l.density_slot;
    barrier_slot = l.barrier_slot;
    temperature_slot = l.temperature_slot;
    simulation_has_barrier = l.simulation_has_barrier;
}

// Returns null on failure, perhaps with the layout already changed; the caller puts it back.
std::unique_ptr<FluidFlow> Fire::Build() {
    simulation_has_barrier = false;
    field_width = frame_width;
    field_height = frame_height;
    // The grid is a fixed square whatever the frame size; only the fields follow the frame.
    grid_width = kGridSize;
    grid_height = kGridSize;
    // The nothrow form gives null instead of throwing, and the failure is then noted by hand so
    // that the frame counts as failed.
    std::unique_ptr<FluidFlow> made(
        new (std::nothrow) FluidFlow(grid_width, grid_height, 2, field_width, field_height));
    if (!made) kx_note_out_of_memory(sizeof(FluidFlow));
    // The object can exist and still be incomplete, so both are tested before it is used.
    if (!made || !made->complete()) return nullptr;
    FluidFlow* sim = made.get();
    sim->set_mp_exec(static_cast<PluginKx*>(this), lib_mp_exec);
    // Speed is read here and not in Run, so a new value reaches the solver only with the next
    // Build.
    sim->set_time_step(static_cast<float>(speed.value));
    sim->set_wrapping(false, false);
    sim->no_boundaries_mode(false);
    density_slot = sim->create_scalar_field("density");
    temperature_slot = sim->create_scalar_field("temperature");
    // A negative slot means the field could not be made.
    if (density_slot < 0 || temperature_slot < 0) return nullptr;
    // The barrier field exists only if the box was on at build time. simulation_has_barrier
    // records that, because the box can change while the simulation runs on.
    if (use_barriers.value) {
        barrier_slot = sim->create_scalar_field("barrier");
        if (barrier_slot < 0) return nullptr;
        sim->set_scalar_field_is_barrier_field(barrier_slot);
        sim->set_boundary_layer_type(boundary_layer.value);
        simulation_has_barrier = true;
    }
    return made;
}

void Fire::Run(FluidFlow* sim, bool restarting) {
    ImageKx* out = result.image;
    // Both tests are needed: ticked after the build, there is no field to fill; unticked after it,
    // the field is there but is no longer refreshed.
    if (use_barriers.value && simulation_has_barrier)
        sim->insert_imageKx_LUM_as_scalar(barrier.image, barrier_slot, 1.0f, false, false);

    sim->set_viscosity(viscosity);
    sim->set_vorticity_confinement(vorticity);
    // The force starts from zero before the wind and the vortex are added.
    sim->set_force(0.0f, 0.0f);
    // Both forces are applied every frame, with no strength when off.
    const float wind = use_wind.value ? static_cast<float>(wind_strength.value * 0.01) : 0.0f;
    sim->add_force_angular_wind(wind, static_cast<float>(wind_start.x), static_cast<float>(wind_start.y),
                                static_cast<float>(wind_end.x), static_cast<float>(wind_end.y),
                                static_cast<float>(wind_tight.value), wind_local.value);
    // Like the wind, the slider is scaled by a hundredth: a strength of 0.5 becomes 0.005.
    const float swirl = use_vortex.value ? static_cast<float>(vortex_strength.value * 0.01) : 0.0f;
    sim->add_force_vortex(swirl, static_cast<float>(vortex_centre.x), static_cast<float>(vortex_centre.y),
                          static_cast<float>(vortex_radius.value), 1.0f);

    sim->set_scalar_field_is_density_field(density_slot, 0.0f);
    // Smoke weight and flame height are scaled the same way; the Base look's 0.5 and 1.0 become
    // 0.005 and 0.01.
    sim->set_scalar_field_is_temperature_field(temperature_slot, static_cast<float>(smoke_weight.value * 0.01),
                                               static_cast<float>(flame_height.value * 0.01));
    // A new simulation starts with the fuel's brightness in both fields, at a gain of 1 and not
    // the fuel amount. The copy must follow the insert.
    if (restarting) {
        sim->insert_imageKx_LUM_as_scalar(fuel.image, density_slot, 1.0f, false, false);
        sim->copy_scalar_field(density_slot, temperature_slot);
    }
    // Needs the temperature field named and, on a restart, seeded. The forces come from the
    // temperature as it stands before this frame's step.
    sim->add_temperature_dependent_buoyancy_forces(false);
    sim->set_scalar_field_dissipation_rate(temperature_slot, static_cast<float>(temp_diss.value));
    sim->set_scalar_field_dissipation_rate(density_slot, static_cast<float>(smoke_fader.value));
    sim->set_scalar_field_is_viscon_field(-1, 0.0f, 0.0f, 0.0f);

    // With only the colours adjusted, the solver and the fuel are both skipped: the fire stands
    // still while the ramp below is still applied.
    if (!adjust_colours_only.value) {
        // Each step of smoothness is a full pass of the solver: the
        // slider's range bounds the frame's cost whatever set the value.
        sim->trace_set_params(std::clamp(smoothness.value, kSmoothnessMin, kSmoothnessMax), 0.0f);
        sim->advance_time_step(true);
        const float gain = static_cast<float>(fuel_amount.value);
        // Fed after the step, so this frame's fuel appears where the clip has it and is first
        // carried along by the next step.
        sim->insert_imageKx_LUM_as_scalar(fuel.image, temperature_slot, gain, false, true);
        sim->insert_imageKx_LUM_as_scalar(fuel.image, density_slot, gain, false, true);
    }

    float stops[6], reds[6], greens[6], blues[6];
    for (int i = 0; i < 6; ++i) {
        stops[i] = static_cast<float>(stop[i].value);
        // 15-bit colour to a fraction: 32767 gives 1, and 16384 gives about 0.5.
        reds[i] = colour[i].r / 32767.0f;
        greens[i] = colour[i].g / 32767.0f;
        blues[i] = colour[i].b / 32767.0f;
    }
    // The fire is drawn into the output first; the composite below then takes that image as both
    // its foreground and its destination.
    sim->combine_scalar_fields_to_image(temperature_slot, density_slot, out, static_cast<float>(hot_base.value),
                                        static_cast<float>(cold_base.value), stops, reds, greens, blues, 6,
                                        static_cast<float>(cold_transparency.value),
                                        static_cast<float>(hot_transparency.value), nullptr, nullptr, 0, 0,
                                        0.0f, 0.0f);
    if (output_matte.value) sim->composite_over_extract_matte(background.image, out, out);
    else sim->composite_over_by_alpha(background.image, out, out, premultiply.value);
}

// Calls the callbacks directly so that the hidden controls match the boxes. They ignore both
// arguments.
void Fire::SyncControls() {
    WindOn1CB(&use_wind, -1.0);
    VortexOn1CB(&use_vortex, -1.0);
    UseBarriersCB(&use_barriers, -1.0);
}

void Fire::RestartCB(ControlKx*, double frame) {
    restart = true;
    // Brings the value up to date before it is tested. Left on, the option would make Run skip the
    // solver after the rebuild, and the fire would not move.
    adjust_colours_only.Sync();
    if (adjust_colours_only.value) adjust_colours_only.SetValue(frame, false);
}

void Fire::DemosACB(ControlKx*, double frame) {
    // A look needs a rebuild because it sets the speed and the barrier box, which only Build
    // passes on.
    restart = true;
    ApplyLook(demos.value, frame);
}

void Fire::UseBarriersCB(ControlKx*, double) { boundary_layer.Hide(!use_barriers.value); }

void Fire::WindOn1CB(ControlKx*, double) {
    const bool hide = !use_wind.value;
    wind_start.Hide(hide);
    wind_end.Hide(hide);
    wind_strength.Hide(hide);
    wind_tight.Hide(hide);
    wind_local.Hide(hide);
}

void Fire::VortexOn1CB(ControlKx*, double) {
    const bool hide = !use_vortex.value;
    vortex_centre.Hide(hide);
    vortex_radius.Hide(hide);
    vortex_strength.Hide(hide);
}

void Fire::ApplyLook(int look, double frame) {
    // Values 2 to 10 pick rows 1 to 9; 1 and anything out of range fall back to row 0, "Base", so
    // the index stays inside the table.
    if (look < 2 || look > 10) look = 1;
    const Look& k = kLooks[look - 1];
    // Every look turns barriers, wind and vortex off. Switches and colours are set at time -1, the
    // numeric controls at the given frame.
    use_barriers.SetValue(-1.0, false);
    use_wind.SetValue(-1.0, false);
    use_vortex.SetValue(-1.0, false);
    speed.SetValue(frame, 1.0);
    flicker.SetValue(frame, k.flicker);
    smoke_weight.SetValue(frame, k.smoke_weight);
    flame_height.SetValue(frame, k.flame_height);
    temp_diss.SetValue(frame, k.temp_diss);
    fuel_amount.SetValue(frame, 1.0);
    adjust_colours_only.SetValue(-1.0, false);
    hot_base.SetValue(frame, 0.0);
    cold_base.SetValue(frame, k.cold_base);
    for (int i = 0; i < 6; ++i) stop[i].SetValue(frame, kStops[i]);
    for (int i = 0; i < 6; ++i) {
        // The look's set number picks one of the two ramps, and i runs from Cold to Hottest.
        const unsigned short* c = kLookColours[k.colours][i];
        colour[i].SetValue(-1.0, c[0], c[1], c[2], kLookAlpha);
    }
    smoothness.SetValue(frame, 5);
    cold_transparency.SetValue(frame, 0.0);
    hot_transparency.SetValue(frame, 1.0);
    smoke_fader.SetValue(frame, k.smoke_fader);
    premultiply.SetValue(-1.0, k.premultiply);
}

void Fire::RenderOverlay() {
    BeginRender();
    if (use_wind.value) {
        // The absolute value lets a negative strength show its handles too.
        const bool shown = std::fabs(wind_strength.value) > kShownStrength;
        // HandleInteraction reads these flags, so handles left undrawn for lack of strength also
        // stop taking the pen.
        wind_start_handle.active = wind_end_handle.active = wind_line.active = shown;
        if (shown) {
            const float sx = static_cast<float>(wind_start.x), sy = static_cast<float>(wind_start.y);
            const float ex = static_cast<float>(wind_end.x), ey = static_cast<float>(wind_end.y);
            wind_start_handle.x = sx;
            wind_start_handle.y = sy;
            DrawCrosshairOverlay(&wind_start_handle);
            wind_end_handle.x = ex;
            wind_end_handle.y = ey;
            DrawCrosshairOverlay(&wind_end_handle);
            const float w = static_cast<float>(view_width), h = static_cast<float>(view_height);
            const int* c = wind_line.colour;
            SetColour(c[0], c[1], c[2], c[3]);
            // The handles use fractions of the view, but the arrow needs pixels: 0.25 across a
            // view 1920 wide is 480. The end point is passed first.
            DrawArrow(ex * w, ey * h, sx * w, sy * h);
            wind_line.x = sx;
            wind_line.y = sy;
            wind_line.end_x = ex;
            wind_line.end_y = ey;
            DrawLineOverlay(&wind_line);
        }
    }
    if (use_vortex.value) {
        const bool shown = std::fabs(vortex_strength.value) > kShownStrength;
        vortex_centre_handle.active = vortex_radius_handle.active = shown;
        if (shown) {
            const float cx = static_cast<float>(vortex_centre.x), cy = static_cast<float>(vortex_centre.y);
            vortex_centre_handle.x = cx;
            vortex_centre_handle.y = cy;
            DrawCrosshairOverlay(&vortex_centre_handle);
            vortex_radius_handle.x = cx;
            vortex_radius_handle.y = cy;
            vortex_radius_handle.size_x = static_cast<float>(vortex_radius.value);
            // The height is scaled by the aspect so that the circle has its own measure on each
            // axis: a radius of 0.1 with an aspect of 2 gives 0.1 by 0.2.
            vortex_radius_handle.size_y = static_cast<float>(vortex_radius.value) * aspect;
            vortex_radius_handle.angle = 0.0f;
            vortex_radius_handle.circular = 1;
            vortex_radius_handle.dashed = 0;
            DrawCircleOverlay(&vortex_radius_handle);
        }
    }
    EndRender();
}

void Fire::HandleInteraction(InterType t, float x, float y) {
    // Handles that are not drawn take no pen events, even when their Use box
    // was switched off after they were last shown.
    if (use_wind.value) {
        // Each active handle is offered the event in turn, and none stops it from reaching the
        // next.
        if (wind_start_handle.active) wind_start_handle.HandleInteraction(t, x, y);
        if (wind_end_handle.active) wind_end_handle.HandleInteraction(t, x, y);
        if (wind_line.active) wind_line.HandleInteraction(t, x, y);
    }
    if (use_vortex.value) {
        if (vortex_centre_handle.active) vortex_centre_handle.HandleInteraction(t, x, y);
        if (vortex_radius_handle.active) vortex_radius_handle.HandleInteraction(t, x, y);
    }
}
