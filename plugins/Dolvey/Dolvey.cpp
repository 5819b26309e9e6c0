#include "Dolvey.h"

void Dolvey::SyncControls() {
    matte_premultiply.Hide(!use_matte.value);
    premultiplied.Hide(!composite.value);
    trail.restart = 1;
}

void Dolvey::ResetEffectCB(ControlKx*, double) { trail.restart = 1; }

void Dolvey::MatteShuffleCB(ControlKx*, double) {
    matte_premultiply.Hide(!use_matte.value);
    trail.restart = 1;
}

void Dolvey::DoCompCB(ControlKx*, double) {
    premultiplied.Hide(!composite.value);
    trail.restart = 1;
}

void Dolvey::RestartPCB(ControlKx*, double) {
    if (restart_on_process.value) trail.restart = 1;
}

bool Dolvey::matted_frame(image_data* x) {
    return trail_current_frame(source, x) && trail_apply_matte_clip(x, matte, matte_premultiply.value, trail.scratch);
}

bool Dolvey::output(image_data* trail_now, ImageKx* input, ImageKx* out) {
    bool made;
    if (composite.value) {
        made = trail_image_keep(trail.scratch, out->width, out->height) &&
               trail_current_frame(background, trail.scratch) &&
               trail_over(trail.work, trail_now, trail.scratch, premultiplied.value);
    } else {
        made = image_data_copy(trail_now, trail.work);
    }
    if (!made) return false;
    trail_output(trail.work, out, input, true);
    return true;
}

int Dolvey::ProcessFrame() {
    ImageKx* input = source.image;
    ImageKx* out = result.image;
    if (!input || !out) return 0;
    out->CopyValues(input, 1.0f, 1.0f, 1.0f, 1.0f);
    if (AbortRender()) return 0;
    trail.note_resolution(*out);
    trail_rows_on_workers rows(this);

    bool premult = premultiplied.value;
    bool restarting = trail.restart;
    // The frame's trail is built in trail.next; a failure anywhere leaves the
    // accumulator (and a pending restart) for the next frame.
    if (restarting) {
        if (AbortRender()) return 0;
        if (!trail.rebuild(out->width, out->height)) return 0;
        if (!matted_frame(trail.next)) return 0;
        // Over itself: partly covered pixels gain coverage, the rest stay.
        trail_over(trail.next, trail.next, trail.next, premult);
    } else {
        if (!matted_frame(trail.work)) return 0;
        trail_over(trail.next, trail.work, trail.accumulator, premult);
    }
    // A trail that cannot be shown (no background frame) still goes on,
    // except the restart's, which the next frame tries again.
    if (!output(trail.next, input, out) && restarting) return 0;
    trail.keep_next();
    return 0;
}
