#include "Fennick.h"

#include <algorithm>
#include <cstdio>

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
    int n = static_cast<int>(frame + 0.0001);
    int endurance_frames = endurance.value;
    int fade_frames = fade_length.value;
    int start = std::max(n - endurance_frames, 0);
    int steps = std::min(endurance_frames, n);
    int fade = std::min(fade_frames, steps);

    image_data* trail = trail_image_create(input->width, input->height);
    image_data* coverage = trail_image_create(input->width, input->height);
    ImageKx* read_trail = nullptr;
    ImageKx* read_matte = nullptr;
    bool ok = trail && coverage;
    // Oldest first, so that each newer frame lies over the ones before it.
    for (int i = 0; ok && i <= steps; ++i) {
        if (AbortRender()) {
            ok = false;
            break;
        }
        double at = start + i;
        ok = trail_fetch_frame(source, at, read_trail, trail) && trail_fetch_frame(matte, at, read_matte, coverage) &&
             trail_apply_matte(trail, coverage, false);
        if (!ok) break;
        // Fades in from fully transparent at the oldest frame.
        if (i < fade) image_multiply(trail, static_cast<double>(static_cast<float>(i) / static_cast<float>(fade)),
                                     TRAIL_ALPHA_CHANNEL);
        trail_over(accumulator, trail, accumulator, premultiplied.value);
        // Each blur also falls on every older frame already in the trail, so
        // the oldest are blurred most.
        if (use_blur.value && vary_blur.value && i < steps) {
            float ratio = static_cast<float>(i) / static_cast<float>(steps);
            blur(accumulator, static_cast<float>((1.0f - ratio) * blurring.value));
        }
    }
    delete read_trail;
    delete read_matte;
    trail_image_release(trail);
    trail_image_release(coverage);
    return ok;
}

int Fennick::ProcessFrame() {
    ImageKx* input = source.image;
    ImageKx* out = result.image;
    if (!input || !out) return 0;
    out->CopyValues(input, 1.0f, 1.0f, 1.0f, 1.0f);
    if (AbortRender()) return 0;

    image_data* accumulator = trail_image_create(out->width, out->height);
    if (!accumulator) return 0;
    image_data_zero(accumulator);
    if (!build_trail(accumulator)) {
        // The result keeps the input copy.
        trail_image_release(accumulator);
        return 0;
    }
    if (use_blur.value && !vary_blur.value && blurring.value > 0.0) blur(accumulator, static_cast<float>(blurring.value));
    if (composite.value) {
        image_data* back = trail_image_create(out->width, out->height);
        bool ok = trail_current_frame(background, back) && trail_over(accumulator, accumulator, back, premultiplied.value);
        trail_image_release(back);
        if (!ok) {
            trail_image_release(accumulator);
            return 0;
        }
    }
    trail_output(accumulator, out, input, false);
    trail_image_release(accumulator);
    return 0;
}
