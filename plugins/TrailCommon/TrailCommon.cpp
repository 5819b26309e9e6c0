/*
 * Reads clip frames into 16-bit images, mattes and composites them, and writes the trail to the
 * result. Steps are chained on their bool results, so a failed one stops those after it.
 * TrailBuffer carries the trail between frames: a frame is built in next, and keep_next makes it
 * the accumulator.
 */
#include "TrailCommon.h"

#include "KxCallbacks.h"

#include <cstdio>
#include <utility>

image_data* trail_image_create(int width, int height) {
    return image_data_create(width, height, 4, IMAGE_TYPE_U16, 1);
}

void trail_image_release(image_data*& image) {
    if (image) image_data_delete(image);
    image = nullptr;
}

bool trail_image_keep(image_data*& image, int width, int height) {
    return image_data_keep(image, width, height, 4, IMAGE_TYPE_U16) != nullptr;
}

trail_rows_on_workers::trail_rows_on_workers(PluginKx* effect) : scope_(effect, lib_mp_exec) {}

bool trail_current_frame(SourceKx& source, image_data* into) {
    return into && source.image && from_KxImage(into, source.image);
}

bool trail_fetch_frame(SourceKx& source, double frame, ImageKx*& holder, image_data* into) {
    // The read takes the kept image's aspect: give it the current frame's,
    // as a fresh image would have.
    if (holder && source.image) holder->aspect = source.image->aspect;
    // The read's own result is tested first, so a refused frame cannot pass off the picture holder
    // still has from an earlier read.
    return source.GetValue(frame, holder) && into && holder && from_KxImage(into, holder);
}

bool trail_apply_matte(image_data* x, image_data* matte, bool premultiply) {
    if (!x || !matte) return false;
    // Scaling must precede the alpha copy, or the new alpha would itself be scaled by the matte's
    // alpha. Example: red 40000 under matte red 32768 becomes about 20000.
    if (premultiply && !image_multiply_norm(x, matte)) return false;
    // Only the alpha takes a channel of the matte: its red.
    int red_into_alpha[4] = {0, 0, 0, 1};
    return image_data_copy_channels_and_permute(matte, x, red_into_alpha, 4);
}

bool trail_apply_matte_clip(image_data* x, SourceKx& matte, bool premultiply, image_data*& scratch) {
    return x && trail_image_keep(scratch, x->width, x->height) && trail_current_frame(matte, scratch) &&
           trail_apply_matte(x, scratch, premultiply);
}

bool trail_over(image_data* into, image_data* a, image_data* b, bool premultiplied) {
    return image_composite_porterduff(into, a, IMAGE_PD_A_OVER_B, b, premultiplied, -1, -1, -1, -1);
}

bool trail_output(image_data* trail, ImageKx* result, ImageKx* input, bool report) {
    if (!result) return false;
    bool ok = trail && to_KxImage(trail, result);
    if (!ok && report) {
        // PrintError takes a non-const char*, hence the local array.
        char text[] = TRAIL_OUTPUT_FAILED;
        PrintError(text);
    }
    if (input) result->CopyAlpha(input);
    return ok;
}

// ---------------------------------------------------------------------------

TrailBuffer::~TrailBuffer() {
    trail_image_release(accumulator);
    trail_image_release(work);
    trail_image_release(next);
    trail_image_release(scratch);
}

void TrailBuffer::note_resolution(const ImageKx& result) {
    // The cast drops fractions: scales 2.0 and 2.5 both count as 2.
    int factor = static_cast<int>(result.scale);
    if (factor != last_factor || result.width != last_width || result.height != last_height) {
        last_factor = factor;
        last_width = result.width;
        last_height = result.height;
        restart = 1;
    }
}

bool TrailBuffer::rebuild(int width, int height) {
    if (trail_image_keep(accumulator, width, height) && trail_image_keep(work, width, height) &&
        trail_image_keep(next, width, height))
        return true;
    // One failure releases all three, so images of different sizes never remain together; scratch
    // is sized by its own user.
    trail_image_release(accumulator);
    trail_image_release(work);
    trail_image_release(next);
    return false;
}

bool TrailBuffer::keep_next() {
    if (kx_frame_short_of_memory()) return false;
    // The old accumulator becomes next, so its memory is reused but its pixels are stale.
    std::swap(accumulator, next);
    restart = 0;
    return true;
}
