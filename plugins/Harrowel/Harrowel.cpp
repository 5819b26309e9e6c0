#include "Harrowel.h"

void Harrowel::SyncControls() {
    matte_premultiply.Hide(!use_matte.value);
    trail.restart = 1;
}

void Harrowel::ResetEffectCB(ControlKx*, double) { trail.restart = 1; }

void Harrowel::MatteShuffleCB(ControlKx*, double) {
    matte_premultiply.Hide(!use_matte.value);
    trail.restart = 1;
}

void Harrowel::RestartPCB(ControlKx*, double) {
    if (restart_on_process.value) trail.restart = 1;
}

int Harrowel::ProcessFrame() {
    // From the value of this frame, so an animated Decay varies without a
    // restart.
    double f = (kDecayBase + decay.value) / 100.0;
    ImageKx* input = source.image;
    ImageKx* out = result.image;
    if (!input || !out) return 0;
    out->CopyValues(input, 1.0f, 1.0f, 1.0f, 1.0f);
    if (AbortRender()) return 0;
    trail.note_resolution(*out);
    trail_rows_on_workers rows(this);

    // The frame's trail is built in trail.next; a failure anywhere leaves the
    // accumulator (and a pending restart) for the next frame.
    if (trail.restart) {
        // The first frame of a trail is the input itself: no matte, no decay.
        if (!trail.rebuild(out->width, out->height)) return 0;
        if (!trail_current_frame(source, trail.next)) return 0;
    } else {
        if (!trail_current_frame(source, trail.work) ||
            !trail_apply_matte_clip(trail.work, matte, matte_premultiply.value, trail.scratch))
            return 0;
        trail_over(trail.next, trail.work, trail.accumulator, premultiplied.value);
        image_multiply(trail.next, f);
    }
    trail_output(trail.next, out, input, true);
    trail.keep_next();
    return 0;
}
