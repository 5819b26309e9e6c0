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

    if (trail.restart) {
        // The first frame of a trail is the input itself: no matte, no decay.
        // A failure leaves the flag set: the next frame tries again.
        if (!trail.rebuild(out->width, out->height)) return 0;
        if (!trail_current_frame(source, trail.accumulator) || !image_data_copy(trail.accumulator, trail.work))
            return 0;
        trail.restart = 0;
    } else {
        if (!trail_current_frame(source, trail.work) ||
            !trail_apply_matte_clip(trail.work, matte, matte_premultiply.value, trail.scratch))
            return 0;
        trail_over(trail.accumulator, trail.work, trail.accumulator, premultiplied.value);
        image_multiply(trail.accumulator, f);
        image_data_copy(trail.accumulator, trail.work);
    }
    trail_output(trail.work, out, input, true);
    return 0;
}
