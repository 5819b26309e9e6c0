// Drimmel: a two-dimensional stable-fluids simulation on a fixed grid that
// carries the input picture along. The artist stirs the fluid with random
// forces, two velocity boxes, a wind, a vortex, buoyancy or pressure from a
// luminance and gravity, may block it with a barrier image, and sees input 1
// resampled through the advected texture coordinates (or one of the
// diagnostic views). The simulation lives from frame to frame and is built
// again only on request or when the image size changes.
#pragma once

#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"
#include "fluidlibcore_solver.h"

#include <memory>

class FluidFlow;

// The control objects of one wind; only the first wind is on the panel.
struct DrimmelWindControls {
    CheckboxControlKx on;     // Use Wind1
    PositionControlKx start;  // fractions of the image
    PositionControlKx end;
    FloatControlKx strength;
    FloatControlKx tight;
    CheckboxControlKx local;
};

// The control objects of one vortex; only the first is on the panel.
struct DrimmelVortexControls {
    CheckboxControlKx on;
    PositionControlKx centre;
    SizeControlKx radius;
    FloatControlKx strength;
};

struct DrimmelWindHandles {
    CrosshairOverlayKx start;
    CrosshairOverlayKx end;
    LineOverlayKx line;
};

struct DrimmelVortexHandles {
    CrosshairOverlayKx centre;
    CircleOverlayKx radius;
};

// Clips, result, widgets and controls: what the glue fills and binds.
struct DrimmelInfo {
    DrimmelInfo();

    SourceKx flow_clip;     // 1: the picture the fluid carries
    SourceKx background;    // 2: under the flowed picture
    SourceKx alt_clip;      // 3: luminance for buoyancy or pressure
    SourceKx barrier_clip;  // 4: luminance of the barriers
    ResultKx result;

    // Overlay widgets; the first wind and vortex groups are the live ones.
    DrimmelWindHandles wind_handles[3];
    DrimmelVortexHandles vortex_handles[3];
    CrosshairOverlayKx velocity_a_centre;
    RectangleOverlayKx velocity_a_box;
    AngleOverlayKx velocity_a_direction;
    CrosshairOverlayKx velocity_b_centre;
    RectangleOverlayKx velocity_b_box;
    AngleOverlayKx velocity_b_direction;
    AngleOverlayKx gravity_direction;

    // Page "Drimmel".
    FloatControlKx viscosity_control;  // 7
    FloatControlKx swirl;              // 8
    CheckboxControlKx finer_grid;      // 18
    CheckboxControlKx edge_escape;     // 19
    ListControlKx buoyancy_mode;       // 10
    FloatControlKx pressure_force;     // 12
    FloatControlKx rise_fall;          // 11
    ListControlKx random_force_type;   // 14
    FloatControlKx initial_random;     // 15
    FloatControlKx each_random;        // 16
    FloatControlKx eddy_size;          // 17
    ListControlKx output;              // 29
    CheckboxControlKx premultiply;     // 30
    CheckboxControlKx restart_on_process;  // 13
    ButtonControlKx restart_buttons[4];    // 6, 35, 64; the fourth is never bound

    // Page "Forces1".
    CheckboxControlKx remove_net_force;  // 56
    CheckboxControlKx use_barriers;      // 36
    ListControlKx boundary_layer;        // 37
    CheckboxControlKx use_gravity;       // 38
    FloatControlKx grav_force;           // 39
    AngleControlKx gravity_angle;        // 40
    CheckboxControlKx use_velocity_a;    // 42
    PositionControlKx centre_a;          // 43, 44
    SizeControlKx scale_a_x;             // 45
    SizeControlKx scale_a_y;             // 46
    AngleControlKx velocity_a_angle;     // 47
    FloatControlKx vel_add_a;            // 48
    CheckboxControlKx use_velocity_b;    // 49
    PositionControlKx centre_b;          // 50, 51
    SizeControlKx scale_b_x;             // 52
    SizeControlKx scale_b_y;             // 53
    AngleControlKx velocity_b_angle;     // 54
    FloatControlKx vel_add_b;            // 55

    // Page "Forces2": wind 1 is 71..77 and 65, vortex 1 is 78..82.
    DrimmelWindControls wind[3];
    DrimmelVortexControls vortex[3];
};

class Drimmel : public PluginKx, public DrimmelInfo, public OverlayKx {
public:
    Drimmel();
    ~Drimmel() override;

    int ProcessFrame() override;
    void SyncControls() override;
    void RenderOverlay() override;
    void HandleInteraction(InterType t, float x, float y) override;

    // Member callbacks of the controls (Restart buttons, checkboxes, lists).
    void RestartCB(ControlKx* control, double frame);
    void RestartPCB(ControlKx* control, double frame);
    void WindOnACB(ControlKx* control, double frame);
    void WindOnBCB(ControlKx* control, double frame);
    void WindOnCCB(ControlKx* control, double frame);
    void VortexOnACB(ControlKx* control, double frame);
    void VortexOnBCB(ControlKx* control, double frame);
    void VortexOnCCB(ControlKx* control, double frame);
    void UseVelocityACB(ControlKx* control, double frame);
    void UseVelocityBCB(ControlKx* control, double frame);
    void UseGravityCB(ControlKx* control, double frame);
    void UseBarriersCB(ControlKx* control, double frame);
    void BuoyModeCB(ControlKx* control, double frame);
    void RandomModeCB(ControlKx* control, double frame);

    // Grid sides the simulation is built with.
    static constexpr int kCoarseGrid = 128;
    static constexpr int kFineGrid = 256;

    FluidFlow* flow;
    ImageKx* work_image;
    int cur_w, cur_h;
    int last_w, last_h;
    int grid_w, grid_h;
    int density_id, temperature_id;
    // -1 while the simulation holds no barrier slot (Use Barriers was off at
    // the last rebuild): barriers then wait for the next rebuild.
    int barrier_id;
    int random_type;
    float viscosity;
    bool restart;

    // The simulation as the current frame found it, put back when the frame
    // fails (see ProcessFrame).
    FluidCheckpoint checkpoint;

private:
    // The rebuild's layout: the sizes, grid, random type and slots the
    // members above hold for the running simulation.
    struct Layout {
        int last_w, last_h, grid_w, grid_h, density_id, temperature_id, barrier_id, random_type;
    };
    Layout KeptLayout() const;
    void SetLayout(const Layout& l);
    // A new simulation for the current frame, its layout in the members;
    // null (the shortage noted) when memory runs out.
    std::unique_ptr<FluidFlow> Rebuild();
    void Step(FluidFlow* f);
    void AddForces(FluidFlow* f);
    void RenderOutput(FluidFlow* f, int mode);
    void ApplyWindRule(DrimmelWindControls& w);
    void ApplyVortexRule(DrimmelVortexControls& v);
    void ApplyVelocityARule();
    void ApplyVelocityBRule();
    void ApplyBarrierRule();
    void ApplyGravityRule();
    void ApplyBuoyancyRule();
    void ApplyRandomRule();
};
