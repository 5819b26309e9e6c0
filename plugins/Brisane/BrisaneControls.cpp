// The member callbacks of Brisane's controls: the show and hide rules, the
// restarts, the flow tuning and its presets; and the overlay with the wind
// widgets and the spread handles.
#include "Brisane.h"

#include "KxCallbacks.h"
#include "vecmath.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <initializer_list>

// The five widgets have different classes, so the list holds base pointers and one loop can give
// them the same starting state: white, active, neither hovered nor grabbed. RenderOverlay tests
// the active flag of wind_line and wind_source_handle, so clearing it stops their drawing even
// while the wind is on.
BrisaneInfo::BrisaneInfo() {
    for (OverlayControlKx* w : {static_cast<OverlayControlKx*>(&centre_handle),
                                static_cast<OverlayControlKx*>(&wind_source_handle),
                                static_cast<OverlayControlKx*>(&wind_target_handle),
                                static_cast<OverlayControlKx*>(&wind_line),
                                static_cast<OverlayControlKx*>(&spread_handles)}) {
        w->SetColour(0xffff, 0xffff, 0xffff, 0xffff);
        w->active = 1;
        w->hover = 0;
        w->grabbed = 0;
    }
}

// ---------------------------------------------------------------------------
// Show and hide.

void Brisane::ProcessTypeCB(ControlKx*, double) {
    // SyncControls calls this callback too, so refreshing the panel also restarts the effect.
    restart_effect();
    const int t = type.value;
    const bool trails = t == BRISANE_DIRECT || t == BRISANE_DIRECT_SAVE || t == BRISANE_REUSE;
    const bool show_9 = t != BRISANE_ONLY_SAVE;
    lum_low.Hide(!show_9);
    lum_high.Hide(!show_9);
    brightness.Hide(!show_9);
    status.Hide(t == BRISANE_SETUP_MATTE);
    image_type.Hide(!(t == BRISANE_DIRECT || t == BRISANE_DIRECT_SAVE || t == BRISANE_ONLY_SAVE));
    shutter.Hide(!trails);
    step_over.Hide(!trails);
    obscure.Hide(!trails);
    // Obscurity needs both a trail-making type and a ticked Obscure. DoObscureCB looks at the box
    // alone, so SyncControls has to run this callback after it.
    obscurity.Hide(!(trails && obscure.value));
    composite.Hide(!trails);
}

void Brisane::ParticleModeCB(ControlKx*, double) {
    // The numbers follow the Particle menu counted from one: 3 is Streak, 4 Lump, 5 Star, 6 Image,
    // 7 Star and Streak. Choice 6 swaps the colour controls for the image ones, and 7 shows the
    // lump, streak and sparkle controls together. Reordering the menu means changing these tests
    // as well.
    const int p = particle.value;
    const bool shaped = p == 4 || p == 5 || p == 6 || p == 7;
    lump_rad.Hide(!shaped);
    lump_rad_var.Hide(!shaped);
    streak_scale.Hide(!(p == 3 || p == 7));
    colour_var.Hide(p == 6);
    colour.Hide(p == 6);
    use_input_colours.Hide(p == 6);
    image_mode.Hide(p != 6);
    moving.Hide(p != 6);
    reacquire.Hide(p != 6);
    add_sparkle.Hide(p != 7);
    sparkle_amount.Hide(!(p == 7 && add_sparkle.value));
}

void Brisane::DoObscureCB(ControlKx*, double) { obscurity.Hide(!obscure.value); }
void Brisane::DoSparkleCB(ControlKx*, double) { sparkle_amount.Hide(!add_sparkle.value); }
void Brisane::DoGravityCB(ControlKx*, double) {
    gravity.Hide(!gravity_on.value);
    grav_angle.Hide(!gravity_on.value);
}
void Brisane::DoFrictionCB(ControlKx*, double) { friction.Hide(!friction_on.value); }
void Brisane::DoTurbulenceCB(ControlKx*, double) {
    swirl_dens.Hide(!turbulence_on.value);
    swirl_amp.Hide(!turbulence_on.value);
    swirl_time.Hide(!turbulence_on.value);
}
// Testing its own box is enough for a click, because DoWindCB hides that box while the wind is
// off.
void Brisane::MultiDirectionalCB(ControlKx*, double) { wind_spread.Hide(multi_directional.value); }
void Brisane::DoWindCB(ControlKx*, double) {
    const bool on = wind_on.value;
    wind_source.Hide(!on);
    wind_target.Hide(!on);
    multi_directional.Hide(!on);
    wind_speed.Hide(!on);
    wind_spread.Hide(!on || multi_directional.value);
}

// Order matters where two callbacks set the same control, since the last one wins: DoSparkleCB
// goes before ParticleModeCB, DoObscureCB before ProcessTypeCB, and the bare wind_spread rule
// before DoWindCB, because the later one applies the fuller condition. The callbacks called here
// ignore their control argument, so nullptr will do.
void Brisane::SyncControls() {
    DoSparkleCB(nullptr, frame);
    DoObscureCB(nullptr, frame);
    wind_spread.Hide(multi_directional.value);
    DoWindCB(nullptr, frame);
    DoGravityCB(nullptr, frame);
    DoFrictionCB(nullptr, frame);
    DoTurbulenceCB(nullptr, frame);
    ParticleModeCB(nullptr, frame);
    ProcessTypeCB(nullptr, frame);
}

// ---------------------------------------------------------------------------
// Restarts and the flow tuning.

void Brisane::ResetEffectCB(ControlKx*, double) {
    restart_effect();
    loop->invalidate_cache(true);
}
void Brisane::RestartCB(ControlKx* c, double f) { ResetEffectCB(c, f); }
void Brisane::RestartPreRollCB(ControlKx* c, double f) {
    ResetEffectCB(c, f);
    // Raised after the reset, so nothing done during the restart can overwrite the flag.
    pre_roll = 1;
}
void Brisane::RestartPCB(ControlKx* c, double f) {
    // Ticking the box restarts at once; unticking it changes nothing here.
    if (restart_on_process.value) ResetEffectCB(c, f);
}
void Brisane::ReacquireCB(ControlKx*, double) {
    // Clearing the pointer after the destroy keeps a second press from destroying the same sprite
    // twice.
    if (set && set->sprite) {
        part_lump_destroy(set->sprite);
        set->sprite = nullptr;
    }
}
void Brisane::SeeVectorsCB(ControlKx*, double) { flow_tuning_show_vectors_cb(tuning, hook); }
void Brisane::ImageTypeCB(ControlKx*, double) { flow_tuning_image_type_cb(image_type, hook, loop); }
void Brisane::FlowResCB(ControlKx*, double) { flow_tuning_flow_res_cb(tuning, hook, loop); }
void Brisane::WarpModeCB(ControlKx*, double) { flow_tuning_warp_mode_cb(tuning, hook, loop); }
void Brisane::IterationsCB(ControlKx*, double) { flow_tuning_iterations_cb(tuning, hook, loop); }
void Brisane::StagesCB(ControlKx*, double) { flow_tuning_stages_cb(tuning, hook, loop); }
void Brisane::SmoothnessCB(ControlKx*, double) { flow_tuning_smoothness_cb(tuning, hook, loop); }
void Brisane::DCShiftCB(ControlKx*, double) { flow_tuning_dc_shift_cb(tuning, hook, loop); }
void Brisane::ProcRGBCB(ControlKx*, double) { flow_tuning_proc_rgb_cb(tuning, hook, loop); }
void Brisane::PresetsCB(ControlKx*, double f) { flow_tuning_presets_cb(tuning, hook, loop, f); }

// ---------------------------------------------------------------------------
// Overlay.

void Brisane::draw_arrow_line(float x1, float y1, float x2, float y2, float s) {
    // The direction is reduced to unit length so the head keeps its size whatever the length of
    // the line. From (0,0) to (100,0) with s = 1 the barbs start at (90,6) and (90,-6). A line of
    // almost no length skips the division, which would otherwise be by zero, and its head shrinks
    // to the tip.
    float dx = x2 - x1, dy = y2 - y1;
    float l = std::sqrt(dx * dx + dy * dy);
    if (l > 1e-6f) {
        dx /= l;
        dy /= l;
    }
    DrawLine(x1, y1, x2, y2);
    float m = 10 * s, n = 6 * s;
    DrawLine(x2 - dx * m - n * dy, y2 - dy * m + n * dx, x2, y2);
    DrawLine(x2, y2, x2 - dx * m + n * dy, y2 - dy * m - n * dx);
}

// Here a is the half angle in degrees, and both edges are as long as the axis. With the axis from
// (0,0) to (100,0) and a = 5, the ends fall near (99.6,-8.7) and (99.6,8.7). They are stored as
// handles i and j, so drawing the cone is also what places the points the pen can grab.
void Brisane::draw_cone(float x1, float y1, float x2, float y2, float a, int i, int j, int dotted) {
    float r = std::sqrt((x2 - x1) * (x2 - x1) + (y2 - y1) * (y2 - y1));
    float th = std::atan2(y2 - y1, x2 - x1);
    float ar = a * static_cast<float>(M_PI / 180.0);
    float e1x = x1 + r * std::cos(th - ar), e1y = y1 + r * std::sin(th - ar);
    float e2x = x1 + r * std::cos(th + ar), e2y = y1 + r * std::sin(th + ar);
    if (dotted) {
        DrawLineDotted(x1, y1, e1x, e1y, 10);
        DrawLineDotted(x1, y1, e2x, e2y, 10);
    } else {
        DrawLine(x1, y1, e1x, e1y);
        DrawLine(x1, y1, e2x, e2y);
    }
    spread_handles.handle_x[i] = e1x;
    spread_handles.handle_y[i] = e1y;
    spread_handles.handle_x[j] = e2x;
    spread_handles.handle_y[j] = e2y;
}

void Brisane::RenderOverlay() {
    BeginRender();
    const float W = static_cast<float>(view_width), H = static_cast<float>(view_height);
    // A wind speed of zero counts as no wind, the same rule HandleInteraction uses, so the pen
    // reaches the widgets only when they can be on screen.
    const bool wind = wind_on.value && wind_speed.value != 0.0;
    image_data* field = loop ? loop->flowfield : nullptr;
    // Four channels are required because the loop reads p[0] to p[3], two for each direction.
    if (field && field->type == IMAGE_TYPE_FLOAT && field->channels >= 4 && hook.sd_showvectors != 0) {
        const float w = static_cast<float>(field->width), h = static_cast<float>(field->height);
        for (int y = 0; y < field->height; y += 10)
            for (int x = 0; x < field->width; x += 10) {
                // The row offset is counted in bytes and must be added before the cast to float;
                // the column offset is then counted in floats.
                const float* p = reinterpret_cast<const float*>(static_cast<const uint8_t*>(field->data) +
                                                                static_cast<size_t>(y) * field->row_bytes) +
                                 static_cast<size_t>(x) * field->channels;
                // Bit 1 draws the first pair of channels in red and bit 2 the second pair in
                // green, so 3 draws both. Zero vectors are skipped, as they have no direction to
                // show.
                if ((hook.sd_showvectors & 1) && !(p[0] == 0 && p[1] == 0)) {
                    SetColour(0xffff, 10000, 10000, 0xffff);
                    // Positions and vectors are scaled together from field to view. With a field
                    // 320 wide in a view 640 wide, x = 10 and a vector of 5 run from 20 to 30.
                    draw_arrow_line(x * W / w, y * H / h, (x + p[0]) * W / w, (y + p[1]) * H / h, 0.15f);
                }
                if ((hook.sd_showvectors & 2) && !(p[2] == 0 && p[3] == 0)) {
                    SetColour(10000, 0xffff, 10000, 0xffff);
                    draw_arrow_line(x * W / w, y * H / h, (x + p[2]) * W / w, (y + p[3]) * H / h, 0.15f);
                }
            }
    }
    const float sx = static_cast<float>(wind_source.x), sy = static_cast<float>(wind_source.y);
    const float tx = static_cast<float>(wind_target.x), ty = static_cast<float>(wind_target.y);
    if (wind_line.active && !multi_directional.value && wind) {
        wind_line.x = sx;
        wind_line.y = sy;
        wind_line.end_x = tx;
        wind_line.end_y = ty;
        DrawLineOverlay(&wind_line);
    }
    if (wind_source_handle.active && wind) {
        wind_source_handle.x = sx;
        wind_source_handle.y = sy;
        wind_target_handle.x = tx;
        wind_target_handle.y = ty;
        SetColour(wind_source_handle.colour[0], wind_source_handle.colour[1], wind_source_handle.colour[2],
                  wind_source_handle.colour[3]);
        // The drag code in BrisaneOverlayKx works from these copies, so they are refreshed from
        // the controls at each redraw before the handles are drawn.
        spread_handles.spread = static_cast<float>(wind_spread.value);
        spread_handles.source_x = sx;
        spread_handles.source_y = sy;
        spread_handles.target_x = tx;
        spread_handles.target_y = ty;
        if (multi_directional.value) {
            float Q = aspect, P = aspect_divisor;
            // Distance from source to target in view pixels, with x divided by aspect and y by
            // aspect_divisor. With Q = 2 and P = 1, a level gap of 200 pixels gives d = 100.
            float d = std::sqrt(((sx - tx) * W) * ((sx - tx) * W) / (Q * Q) + ((sy - ty) * H) * ((sy - ty) * H) / (P * P));
            DrawEllipse(sx * W, sy * H, 2 * d, 2 * d * Stretch(), 0, 1, 10, 0, 360);
            // Wind in all directions has no cone, so its handles are parked far outside the view.
            // Left in place, the old positions could still be grabbed though nothing is drawn
            // there.
            spread_handles.handle_x[0] = spread_handles.handle_x[1] = -10000;
            spread_handles.handle_y[0] = spread_handles.handle_y[1] = -10000;
        } else {
            // The control holds the full opening, so a spread of 10 puts each edge 5 degrees from
            // the axis. This must run before the two DrawHandle calls, which read the positions it
            // stores.
            draw_cone(sx * W, sy * H, tx * W, ty * H, static_cast<float>(wind_spread.value / 2), 0, 1, 1);
            DrawHandle(spread_handles.handle_x[0], spread_handles.handle_y[0], spread_handles.grabbed == 1);
            DrawHandle(spread_handles.handle_x[1], spread_handles.handle_y[1], spread_handles.grabbed == 2);
        }
        DrawCrosshairOverlay(&wind_source_handle);
        DrawCrosshairOverlay(&wind_target_handle);
    } else {
        spread_handles.handle_x[0] = spread_handles.handle_x[1] = -10000;
        spread_handles.handle_y[0] = spread_handles.handle_y[1] = -10000;
    }
    EndRender();
}

void Brisane::HandleInteraction(InterType t, float x, float y) {
    if (!(wind_on.value && wind_speed.value != 0.0)) return;
    // Each widget gets the event with no early exit, so one press can reach several that overlap.
    wind_source_handle.HandleInteraction(t, x, y);
    wind_target_handle.HandleInteraction(t, x, y);
    wind_line.HandleInteraction(t, x, y);
    spread_handles.HandleInteraction(t, x, y);
}

BrisaneOverlayKx::BrisaneOverlayKx() = default;

// Keeps the pointer to the record rather than a copy, so the record has to outlive the widget.
void BrisaneOverlayKx::Bind(int n, SparkFloatStruct* spread_record) {
    control[0] = n;
    record[0] = spread_record;
}

// Event 0 only updates the hover mark, 1 grabs, 2 drags and 3 releases. Handles are numbered from
// one in hover and grabbed, leaving zero for none.
void BrisaneOverlayKx::HandleInteraction(InterType t, float x, float y) {
    if (!owner) return;
    const float g = owner->GrabHandleSize();
    auto under = [&](int k) {
        return x - g < handle_x[k] && handle_x[k] < x + g && y - g < handle_y[k] && handle_y[k] < y + g;
    };
    switch (static_cast<int>(t)) {
        case 0:
            hover = under(0) ? 1 : (under(1) ? 2 : 0);
            HandleInteractionPlat(t, x, y);
            break;
        case 1:
            // There is no break after a hit, so if both handles lie under the pen the second one
            // is taken and grabbed becomes 2.
            for (int k = 0; k < 2; ++k)
                if (under(k)) hover = grabbed = k + 1;
            HandleInteractionPlat(t, x, y);
            break;
        case 2:
            if (grabbed == 1 || grabbed == 2) {
                const float W = static_cast<float>(owner->view_width), H = static_cast<float>(owner->view_height);
                // The stored points are fractions of the view while the pen arrives in pixels, so
                // they are scaled before the directions are compared.
                double S[2] = {source_x * W, source_y * H}, T[2] = {target_x * W, target_y * H};
                double u[3] = {x - S[0], y - S[1], 0}, v[3] = {T[0] - S[0], T[1] - S[1], 0};
                Vector3_Norm(u);
                Vector3_Norm(v);
                float dot = static_cast<float>(u[0] * v[0] + u[1] * v[1]);
                // The spread is twice the angle between the pen and the wind axis, whichever side
                // the pen is on, so both edges open together: a pen 45 degrees off the axis gives
                // 90. Limiting the dot product to -1..1 keeps a rounding error from making acos
                // return NaN.
                spread = 2.0f * std::acos(std::fmax(-1.0f, std::fmin(1.0f, dot))) / static_cast<float>(M_PI / 180.0);
            }
            HandleInteractionPlat(t, x, y);
            break;
        case 3:
            HandleInteractionPlat(t, x, y);
            grabbed = 0;
            break;
        default:
            break;
    }
}

// Second half of a drag: HandleInteraction has computed spread, and this writes it to the bound
// record and tells the host. Other events, or a widget with no record, change nothing.
void BrisaneOverlayKx::HandleInteractionPlat(InterType t, float, float) {
    if (static_cast<int>(t) == 2 && (grabbed == 1 || grabbed == 2) && record[0]) {
        // Handles dragged behind the source open the cone past what the
        // control allows (up to 360 degrees): the pen stops at its ends.
        spread = std::clamp(spread, record[0]->Min, record[0]->Max);
        record[0]->Value = spread;
        sparkControlUpdate(control[0]);
    }
}
