// Fire: fire and smoke grown out of a fuel clip. The bright parts of the
// fuel feed a persistent fluid simulation as heat and smoke, frame after
// frame; buoyancy lifts the heat, a wind and a vortex may push it and a
// barrier clip may block it. Every frame the temperature is coloured through
// a six-stop ramp, the smoke density becomes the alpha, and the fire is laid
// over the background (or given out as a matte).
#pragma once

#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"
#include "fluidlibcore_solver.h"

#include <memory>

class FluidFlow;

// Clips, widgets and controls: what the glue fills and binds.
struct FireInfo {
    SourceKx fuel;        // input 1
    SourceKx background;  // input 2
    SourceKx barrier;     // input 3
    ResultKx result;

    CrosshairOverlayKx wind_start_handle;
    CrosshairOverlayKx wind_end_handle;
    LineOverlayKx wind_line;
    CrosshairOverlayKx vortex_centre_handle;
    CircleOverlayKx vortex_radius_handle;

    ListControlKx demos;  // 30, the looks
    FloatControlKx speed;          // 13
    FloatControlKx flicker;        // 14
    FloatControlKx smoke_weight;   // 15
    FloatControlKx flame_height;   // 16
    FloatControlKx temp_diss;      // 17
    FloatControlKx fuel_amount;    // 18
    CheckboxControlKx output_matte;  // 20
    CheckboxControlKx use_barriers;  // 25
    ListControlKx boundary_layer;    // 26
    ButtonControlKx restart_fire;    // 6
    ButtonControlKx restart_wind;    // 35
    ButtonControlKx restart_colour;  // 64
    CheckboxControlKx use_wind;      // 42
    PositionControlKx wind_start;    // 43, 44
    PositionControlKx wind_end;      // 45, 46
    FloatControlKx wind_strength;    // 47
    FloatControlKx wind_tight;       // 48
    CheckboxControlKx wind_local;    // 36
    CheckboxControlKx use_vortex;    // 49
    PositionControlKx vortex_centre; // 50, 51
    SizeControlKx vortex_radius;     // 52
    FloatControlKx vortex_strength;  // 53
    CheckboxControlKx adjust_colours_only;  // 65
    FloatControlKx hot_base;   // 66
    FloatControlKx cold_base;  // 67
    FloatControlKx stop[6];        // 78..83
    ColourControlKx colour[6];     // 71..76
    CheckboxControlKx premultiply;  // 7
    FloatControlKx smoke_fader;       // 8
    FloatControlKx cold_transparency; // 9
    FloatControlKx hot_transparency;  // 10
    IntegerControlKx smoothness;      // 11
};

class Fire : public PluginKx, public FireInfo, public OverlayKx {
public:
    Fire();
    ~Fire() override;
    Fire(const Fire&) = delete;
    Fire& operator=(const Fire&) = delete;

    int ProcessFrame() override;
    void SyncControls() override;
    void RenderOverlay() override;
    void HandleInteraction(InterType t, float x, float y) override;

    void RestartCB(ControlKx* control, double frame);
    void DemosACB(ControlKx* control, double frame);
    void UseBarriersCB(ControlKx* control, double frame);
    void WindOn1CB(ControlKx* control, double frame);
    void VortexOn1CB(ControlKx* control, double frame);

    // Sets every control a look touches; looks outside 2..10 are look 1.
    void ApplyLook(int look, double frame);

    static constexpr int kGridSize = 128;  // velocity grid, whatever the frame size

    int frame_width = -1, frame_height = -1;
    int field_width = -1, field_height = -1;
    int grid_width = -1, grid_height = -1;
    int density_slot = -1;
    int barrier_slot = 0;
    int temperature_slot = 0;
    float viscosity = 1e-6f;
    float vorticity = 0.0f;
    FluidFlow* simulation = nullptr;
    bool restart = true;
    int last_width = -1, last_height = -1;
    // Whether the running simulation was made with a barrier field: only
    // then does the barrier clip go into the barrier slot, so that it never
    // lands in a smoke or heat field.
    bool simulation_has_barrier = false;
    // The simulation as the current frame found it, put back when the frame
    // fails (see ProcessFrame).
    FluidCheckpoint checkpoint;

private:
    // What a restart records of the simulation it makes.
    struct Layout {
        int field_width, field_height, grid_width, grid_height, density_slot, barrier_slot, temperature_slot;
        bool simulation_has_barrier;
    };
    Layout KeptLayout() const;
    void SetLayout(const Layout& l);
    // A new simulation of the frame's size, its layout in the members; null
    // (the shortage noted) when memory runs out.
    std::unique_ptr<FluidFlow> Build();
    // Steps 5 to 15 of a frame on f: forces, the step, the colours.
    void Run(FluidFlow* f, bool restarting);
};
