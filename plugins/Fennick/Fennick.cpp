/*
 * Draws a trail by laying earlier frames of a clip, each cut out by its matte, over one another in
 * an accumulator, which is then blurred, put over the background if asked, and written to the
 * result. ProcessFrame must clear the accumulator before build_trail adds to it. coverage_ holds
 * mattes during the trail and the background afterwards, so the background step has to come last.
 */
#include "Fennick.h"

#include <algorithm>
#include <cstdio>

Fennick::~Fennick() {
    trail_image_release(accumulator_);
    trail_image_release(trail_);
    trail_image_release(coverage_);
    delete read_trail_;
    delete read_matte_;
}

void Fennick::SyncControls() { DoBlurCB(&use_blur, frame); }

void Fennick::DoBlurCB(ControlKx*, double) {
    bool shown = use_blur.value;
    blurring.Hide(!shown);
    vary_blur.Hide(!shown);
}

void Fennick::blur(image_data* accumulator, float size) {
    if (!image_gaussian_blur(accumulator, size, size, TRAIL_ALL_CHANNELS))
        std::fputs("image_gaussian_blur() failed!\n", stderr);
}

bool Fennick::build_trail(image_data* accumulator) {
    ImageKx* input = source.image;
    // The small addition keeps a frame number such as 6.99999 from being cut down to 6.
    int n = static_cast<int>(frame + 0.0001);
    int endurance_frames = endurance.value;
    int fade_frames = fade_length.value;
    int start = std::max(n - endurance_frames, 0);
    // Near the start of the clip the trail is shorter. With endurance 10, frame 3 gives start 0
    // and 3 steps, so four frames; frame 20 gives start 10 and eleven frames.
    int steps = std::min(endurance_frames, n);
    // With 3 steps a fade of 5 becomes 3: alpha is scaled by 0, 1/3 and 2/3, and the current frame
    // stays whole.
    int fade = std::min(fade_frames, steps);

    bool ok = trail_image_keep(trail_, input->width, input->height) &&
              trail_image_keep(coverage_, input->width, input->height);
    image_data* trail = trail_;
    image_data* coverage = coverage_;
    // Oldest first, so that each newer frame lies over the ones before it.
    for (int i = 0; ok && i <= steps; ++i) {
        if (AbortRender()) {
            ok = false;
            break;
        }
        double at = start + i;
        ok = trail_fetch_frame(source, at, read_trail_, trail) && trail_fetch_frame(matte, at, read_matte_, coverage) &&
             trail_apply_matte(trail, coverage, false);
        if (!ok) break;
        // Fades in from fully transparent at the oldest frame.
        if (i < fade) image_multiply(trail, static_cast<double>(static_cast<float>(i) / static_cast<float>(fade)),
                                     TRAIL_ALPHA_CHANNEL);
        trail_over(accumulator, trail, accumulator, premultiplied.value);
        // Each blur also falls on every older frame already in the trail, so
        // the oldest are blurred most.
        if (use_blur.value && vary_blur.value && i < steps) {
            // The test on i also rules out a division by zero when steps is 0.
            float ratio = static_cast<float>(i) / static_cast<float>(steps);
            blur(accumulator, static_cast<float>((1.0f - ratio) * blurring.value));
        }
    }
    return ok;
}

int Fennick::ProcessFrame() {
    ImageKx* input = source.image;
    ImageKx* out = result.image;
    if (!input || !out) return 0;
    out->CopyValues(input, 1.0f, 1.0f, 1.0f, 1.0f);
    if (AbortRender()) return 0;

    trail_rows_on_workers rows(this);
    if (!trail_image_keep(accumulator_, out->width, out->height)) return 0;
    image_data* accumulator = accumulator_;
    image_data_zero(accumulator);
    // On a failure the result keeps the input copy.
    if (!build_trail(accumulator)) return 0;
    if (use_blur.value && !vary_blur.value && blurring.value > 0.0) blur(accumulator, static_cast<float>(blurring.value));
    if (composite.value) {
        bool ok = trail_image_keep(coverage_, out->width, out->height) && trail_current_frame(background, coverage_) &&
                  trail_over(accumulator, accumulator, coverage_, premultiplied.value);
        if (!ok) return 0;
    }
    trail_output(accumulator, out, input, false);
    return 0;
}
