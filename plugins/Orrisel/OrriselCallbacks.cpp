// What the panel does between frames: dependent controls shown and hidden
// with their element switches, the switch-all-off box, the rebuild flags,
// and the overlay with its widgets and pen routing.
#include "Orrisel.h"

#include "spark.h"

#include <cmath>

// ---------------------------------------------------------------------------
// Hide lists.

void Orrisel::show_flare_group(bool show) {
    // The flare switch itself is left out of this list, so the box that brings the group back
    // stays on the panel when the group goes. The glow, ring and spots lists keep the same rule: a
    // new dependent control joins its list, the element's own switch does not.
    ControlKx* list[] = {&fbackfill,      &beams,          &flare_colour,   &flare_bright,    &flare_rotation,
                         &flare_distort,  &flare_scale,    &min_radius,     &max_radius,      &min_width,
                         &max_width,      &start_width,    &end_width,      &special_bright,  &special_length,
                         &special_width,  &flare_harmonics, &spectral_frac, &spectral_cycles, &spectral_phase,
                         &flare_seed,     &beam_dom,       &symmetric_beams, &flare_profile};
    for (ControlKx* c : list) c->Hide(!show);
}

void Orrisel::show_glow_group(bool show) {
    ControlKx* list[] = {&gbackfill, &glow_radius, &glow_fade, &glow_bright, &glow_colour, &glow_profile,
                         &glow_distort};
    for (ControlKx* c : list) c->Hide(!show);
}

void Orrisel::show_ring_group(bool show) {
    ControlKx* list[] = {&ring_radius,        &ring_fade,           &ring_bright,         &ring_colour,
                         &ring_distort,       &ring_rotation,       &ring_type,           &ring_sides,
                         &ring_spectral_frac, &ring_spectral_cycles, &ring_spectral_phase, &ring_profile,
                         &ring_pos,           &fringe_seed,         &fringe_freq,         &fringe_amp};
    for (ControlKx* c : list) c->Hide(!show);
}

void Orrisel::show_spots_group(bool show) {
    ControlKx* list[] = {&spots,          &spot_sides,         &spot_bright,       &spot_scale,
                         &spot_rotation,  &spot_distort,       &spot_min_radius,   &spot_max_radius,
                         &spot_min_fade,  &spot_max_fade,      &spot_hue_var,      &spot_bright_var,
                         &spot_colour,    &line_length,        &spot_seed,         &spots_both_sides,
                         &spot_disk_prob, &spot_out_ring_prob, &spot_in_ring_prob, &spot_sym_ring_prob};
    for (ControlKx* c : list) c->Hide(!show);
}

void Orrisel::show_tracking_group(bool show) {
    ControlKx* list[] = {&track_light, &use_track_clip, &track_template_r, &track_search_s, &set_track_template,
                         &turn_off_all};
    for (ControlKx* c : list) c->Hide(!show);
    if (show) return;
    // From here on the group is being hidden. The box is synced first so that held sees what the
    // host has, and held is worked out before SetValue clears the box. Either a ticked box or a
    // standing switches_held record is enough to let the switches go.
    turn_off_all.Sync();
    bool held = turn_off_all.value || switches_held;
    turn_off_all.SetValue(-1, false);
    if (held) {
        // TurnOffAll goes with the tracking controls; the elements it switched
        // off come back rather than staying off behind a hidden box.
        release_switches();
        // release_switches may have turned elements back on, so each group is set again from its
        // switch's new value. The flare group needs this most, since SyncControls has already
        // settled it by the time it reaches the tracking group.
        show_flare_group(flare_on.value);
        show_glow_group(glow_on.value);
        show_ring_group(ring_on.value);
        show_spots_group(secondaries_on.value);
    }
}

// TurnOffAll let go: the four switches show again on every path, and take
// back what they were only while they are still as TurnOffAll left them
// (all off); a look or a Reset since has set them, and that holds.
void Orrisel::release_switches() {
    CheckboxControlKx* sw[] = {&flare_on, &glow_on, &ring_on, &secondaries_on};
    // Matched to sw by position, and FXOnCB fills the saves in the same order. A switch added or
    // moved in one table must take the same place in the others, or one element would get back
    // another's state.
    const unsigned char saved[] = {saved_flare, saved_glow, saved_ring, saved_secs};
    sync_switches();
    bool untouched = true;
    for (CheckboxControlKx* c : sw) untouched = untouched && !c->value;
    // With saves of 1, 0, 1, 0 and all four switches still off, flare and ring come back on while
    // glow and spots stay off. If one was turned on in the meantime, no value is written and the
    // loop only shows the boxes again.
    for (int k = 0; k < 4; ++k) {
        sw[k]->Hide(false);
        if (untouched && saved[k] == 1) sw[k]->SetValue(-1, true);
    }
    // Ends the hold, so the next tick of TurnOffAll saves a fresh set instead of returning early.
    switches_held = false;
}

// The switches as the host holds them now: a box may be clicked before the
// first frame has refreshed the objects.
void Orrisel::sync_switches() {
    CheckboxControlKx* boxes[] = {&use_obscure, &tracking, &track_light, &turn_off_all,
                                  &flare_on,    &glow_on,  &ring_on,     &secondaries_on};
    for (CheckboxControlKx* c : boxes) c->Sync();
}

void Orrisel::SyncControls() {
    sync_switches();
    // A Reset clears TurnOffAll's record without its callback.
    if (switches_held && !turn_off_all.value) release_switches();
    // These callbacks ignore their arguments and read the members, so they serve here as plain
    // refresh calls. The tracking group comes before glow, ring and spots because hiding it can
    // restore their switches, and the later calls then read the restored values.
    ObscureOnCB(&use_obscure, frame);
    FlareOnCB(&flare_on, frame);
    show_tracking_group(tracking.value);
    show_glow_group(glow_on.value);
    show_ring_group(ring_on.value);
    show_spots_group(secondaries_on.value);
}

// ---------------------------------------------------------------------------
// Member callbacks.

void Orrisel::ObscureOnCB(CheckboxControlKx*, double) {
    use_obscure.Sync();
    dir_obscure.Hide(!use_obscure.value);
    light_rad.Hide(!use_obscure.value);
}

void Orrisel::DoTrackCB(CheckboxControlKx*, double) {
    // Turning tracking off does more than hide controls: through show_tracking_group it also
    // clears TurnOffAll and gives the element switches back.
    tracking.Sync();
    show_tracking_group(tracking.value);
}

void Orrisel::FXOnCB(CheckboxControlKx*, double) {
    CheckboxControlKx* sw[] = {&flare_on, &glow_on, &ring_on, &secondaries_on};
    unsigned char* saved[] = {&saved_flare, &saved_glow, &saved_ring, &saved_secs};
    sync_switches();
    if (turn_off_all.value) {
        // Without this return a second call during the hold would find the four switches already
        // off and save 0, 0, 0, 0 over the real states, leaving release_switches nothing to
        // restore.
        if (switches_held) return;  // already off: what was saved stays
        for (int k = 0; k < 4; ++k) {
            *saved[k] = sw[k]->value ? 1 : 0;
            // The value must be saved before this line, which overwrites it. The switch is then
            // hidden, so it cannot be turned on from the panel while TurnOffAll holds it.
            sw[k]->SetValue(-1, false);
            sw[k]->Hide(true);
        }
        switches_held = true;
    } else {
        release_switches();
    }
}

void Orrisel::FlareOnCB(CheckboxControlKx*, double) {
    flare_on.Sync();
    show_flare_group(flare_on.value);
}
void Orrisel::GlowBallOnCB(CheckboxControlKx*, double) {
    glow_on.Sync();
    show_glow_group(glow_on.value);
}
void Orrisel::RingOnCB(CheckboxControlKx*, double) {
    ring_on.Sync();
    show_ring_group(ring_on.value);
}
void Orrisel::SecsOnCB(CheckboxControlKx*, double) {
    secondaries_on.Sync();
    show_spots_group(secondaries_on.value);
}
// The four callbacks from here only raise a flag and rebuild nothing themselves, so several edits
// made before a flag is read ask for one rebuild.
void Orrisel::FlareChangedCB(ControlKx*, double) { remake_flare = 1; }
void Orrisel::SpotsChangedCB(ControlKx*, double) { remake_spots = 1; }
void Orrisel::FringeChangedCB(ControlKx*, double) { remake_fringe = 1; }
void Orrisel::SetTrackTemplateCB(ControlKx*, double) { retake_template = 1; }

// ---------------------------------------------------------------------------
// Overlay.

void Orrisel::RenderOverlay() {
    BeginRender();
    // Vertical sizes below are multiplied by this factor, so one radius value gives both the width
    // and the height of a circle or box.
    const float aspect_k = static_cast<float>(aspect / aspect_divisor);
    const float u = static_cast<float>(light_pos.x), v = static_cast<float>(light_pos.y);

    if (light_handle.active) {
        light_handle.x = u;
        light_handle.y = v;
        light_handle.diagonals = 1;
        DrawCrosshairOverlay(&light_handle);
    }

    // Each row ties a widget to the control that sizes it and the switch that shows it. These
    // switches must agree with the tests in HandleInteraction, or a circle could be drawn without
    // answering the pen. The dashed circles mark the minimum flare radius and the two fades.
    struct Circle {
        CircleOverlayKx* w;
        const SizeControlKx* size;
        bool on;
        int dashed;
    } circles[] = {
        {&light_radius_circle, &light_rad, use_obscure.value, 0},
        {&max_radius_circle, &max_radius, flare_on.value, 0},
        {&min_radius_circle, &min_radius, flare_on.value, 1},
        {&glow_radius_circle, &glow_radius, glow_on.value, 0},
        {&glow_fade_circle, &glow_fade, glow_on.value, 1},
        {&ring_radius_circle, &ring_radius, ring_on.value, 0},
        {&ring_fade_circle, &ring_fade, ring_on.value, 1},
    };
    for (const Circle& c : circles) {
        // The active mark is written before the skip, so a circle whose element was just turned
        // off loses it in this frame and does not keep the old one.
        c.w->active = c.on ? 1 : 0;
        if (!c.on) continue;
        const float r = static_cast<float>(c.size->value);
        c.w->x = u;
        c.w->y = v;
        c.w->size_x = r;
        c.w->size_y = r * aspect_k;
        c.w->angle = 0;
        c.w->circular = 1;
        c.w->dashed = c.dashed;
        DrawCircleOverlay(c.w);
    }

    struct Box {
        RectangleOverlayKx* w;
        const SizeControlKx* size;
    } boxes[] = {{&template_box, &track_template_r}, {&search_box, &track_search_s}};
    for (const Box& b : boxes) {
        b.w->active = track_light.value ? 1 : 0;
        if (!b.w->active) continue;
        const float r = static_cast<float>(b.size->value);
        b.w->x = u;
        b.w->y = v;
        b.w->size_x = r;
        b.w->size_y = r * aspect_k;
        b.w->angle = 0;
        b.w->square = 0;
        DrawRectangleOverlay(b.w);
    }

    SpotsLineOverlayKx& line = spots_line;
    // Set even when the line is not drawn. The pointer starts null in the constructor, and the
    // drag code does nothing until an overlay has been rendered and filled it in.
    line.effect = this;
    line.active = secondaries_on.value ? 1 : 0;
    if (line.active) {
        line.light_u = u;
        line.light_v = v;
        // Called before flare_aspect is read, here and again in the drag code, so that both work
        // from the same mapping. In it x runs from -A to A and y from -1 to 1, with the frame's
        // centre at 0, 0.
        find_coord_xfm_consts();
        const double A = flare_aspect;
        const double fx = 2 * A * u - A, fy = 2.0 * v - 1;
        const double d = std::sqrt(fx * fx + fy * fy);
        // The line leaves the light and heads through the centre. With A = 1, the light at u 0.75,
        // v 0.5 and a length of 1, fx is 0.5, the direction is -1, 0 and the end falls at x -0.5,
        // which is u 0.25.
        double dx = -fx, dy = -fy;
        // With the light on the centre there is no direction to normalise. Dividing is skipped,
        // the near-zero offsets stay, and the line shrinks to a point with its handle on the
        // light.
        if (d > 1e-6) dx /= d, dy /= d;
        const double L = line_length.value;
        const double ex = fx + L * dx, ey = fy + L * dy;
        line.end_u = static_cast<float>((ex + A) / (2 * A));
        line.end_v = static_cast<float>((ey + 1) * 0.5);
        line.length = static_cast<float>(L);
        // The end is kept as a fraction of the frame but the handle in view pixels, because the
        // pen test compares it with pen positions directly.
        line.handle_x = line.end_u * static_cast<float>(view_width);
        line.handle_y = line.end_v * static_cast<float>(view_height);
        SetColour(65535, 40000, 40000, 65535);
        DrawLine(u * static_cast<float>(view_width), v * static_cast<float>(view_height), line.handle_x,
                 line.handle_y);
        DrawHandle(line.handle_x, line.handle_y, true);
    }
    EndRender();
}

void Orrisel::HandleInteraction(InterType t, float x, float y) {
    // Each event goes to every widget whose element is on, and a grab by one does not stop the
    // rest from seeing it. Where handles overlap, more than one may respond.
    light_handle.HandleInteraction(t, x, y);
    // The light-radius circle takes the pen only while it is drawn, like
    // every other widget; otherwise its stale handle could change LightRad
    // unseen.
    if (use_obscure.value) light_radius_circle.HandleInteraction(t, x, y);
    if (flare_on.value) {
        max_radius_circle.HandleInteraction(t, x, y);
        min_radius_circle.HandleInteraction(t, x, y);
    }
    if (glow_on.value) {
        glow_radius_circle.HandleInteraction(t, x, y);
        glow_fade_circle.HandleInteraction(t, x, y);
    }
    if (ring_on.value) {
        ring_radius_circle.HandleInteraction(t, x, y);
        ring_fade_circle.HandleInteraction(t, x, y);
    }
    if (secondaries_on.value) spots_line.HandleInteraction(t, x, y);
    if (track_light.value) {
        template_box.HandleInteraction(t, x, y);
        search_box.HandleInteraction(t, x, y);
    }
}

// ---------------------------------------------------------------------------
// The spots line.

SpotsLineOverlayKx::SpotsLineOverlayKx()
    : light_u(0), light_v(0), end_u(0), end_v(0), length(0), handle_x(0), handle_y(0), effect(nullptr) {}

void SpotsLineOverlayKx::HandleInteraction(InterType t, float px, float py) {
    const float g = owner ? owner->GrabHandleSize() : OverlayKx::kGrabTolerance;
    // A square test with open edges: with g at 5 and the handle at 100, a pen at 96 is on it and
    // one at 95 is not.
    const bool on = handle_x > px - g && handle_x < px + g && handle_y > py - g && handle_y < py + g;
    switch (t) {
        case INTER_HOVER:
            hover = on ? 1 : 0;
            if (on) return;
            break;
        case INTER_PRESS:
            if (on) hover = 1, grabbed = 1;
            break;
        case INTER_DRAG:
            // The grab made on press lasts until release, so the pen may leave the handle's square
            // during a drag. The drag does not test on again.
            if (grabbed && effect) {
                effect->find_coord_xfm_consts();
                const double A = effect->flare_aspect;
                // A view that has no size yet counts as one pixel, which avoids dividing by zero.
                const double w = effect->view_width > 0 ? effect->view_width : 1;
                const double h = effect->view_height > 0 ? effect->view_height : 1;
                const double pu = px / w, pv = py / h;
                end_u = static_cast<float>(pu);
                end_v = static_cast<float>(pv);
                // Only the distance from light to pen is kept, not the direction. With A = 1, the
                // light at 0.5, 0.5 and the pen at 0.75, 0.5, dx is 0.5 and so is the length. The
                // next RenderOverlay puts the end back on the line through the centre.
                const double dx = (2 * A * pu - A) - (2 * A * light_u - A);
                const double dy = (2 * pv - 1) - (2.0 * light_v - 1);
                length = static_cast<float>(std::sqrt(dx * dx + dy * dy));
            }
            break;
        case INTER_RELEASE: grabbed = 0; break;
    }
    HandleInteractionPlat(t, px, py);
}

void SpotsLineOverlayKx::HandleInteractionPlat(InterType t, float, float) {
    // Runs after length has been updated and passes on drags only. Each drag step writes the
    // control's value and then tells Spark of it, so release has nothing left to store.
    if (t != INTER_DRAG || !grabbed || !effect || !record[0]) return;
    record[0]->Value = length;
    sparkControlUpdate(control[0]);
}
