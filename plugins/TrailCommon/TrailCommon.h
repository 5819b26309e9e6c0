// The working parts of the trail effects (Fennick, Dolvey, Harrowel): frames
// of the clips as four-channel 16-bit images, the matte cut-out, the over
// composite, the hand-over to the result, and the accumulated trail that
// Dolvey and Harrowel keep from frame to frame.
//
// The effects hand the image library's row loops to the host's workers for
// the length of a frame (trail_rows_on_workers), and keep their frame-sized
// images from frame to frame: a render of one size makes them once.
#pragma once

#include "KxPlugin.h"
#include "imagelib.h"

constexpr unsigned TRAIL_ALL_CHANNELS = 0xf;
constexpr unsigned TRAIL_ALPHA_CHANNEL = 0x8;

// A four-channel unsigned 16-bit image, pixels not cleared; null when the
// size is impossible or memory runs out.
image_data* trail_image_create(int width, int height);
// Deletes the image (null is fine) and clears the pointer.
void trail_image_release(image_data*& image);
// Keeps `image` a four-channel 16-bit image of the size: one of that size
// stays as it is (pixels not cleared), any other is made anew. False (and
// null) when it cannot be made.
bool trail_image_keep(image_data*& image, int width, int height);

// The image library's row loops of the frame on the effect's host workers,
// for the life of the object.
class trail_rows_on_workers {
public:
    explicit trail_rows_on_workers(PluginKx* effect);

private:
    imagelib_executor_scope scope_;
};

// The clip's current frame as 16-bit into `into` (same size); false when the
// clip has no image.
bool trail_current_frame(SourceKx& source, image_data* into);

// Frame `frame` of the clip, read from the host, as 16-bit into `into`.
// `holder` receives the framework image of the read and is kept for the
// next read; a frame the host refuses is missing (false), never the frame
// read before it. False when the frame cannot be had.
bool trail_fetch_frame(SourceKx& source, double frame, ImageKx*& holder, image_data* into);

// Cuts x out by a matte: with `premultiply` every channel of x is first
// scaled by the matte's same channel (x * m / 65535); then x's alpha becomes
// the matte's red.
bool trail_apply_matte(image_data* x, image_data* matte, bool premultiply);
// The same with the matte clip's current frame, read into `scratch` (kept
// at x's size).
bool trail_apply_matte_clip(image_data* x, SourceKx& matte, bool premultiply, image_data*& scratch);

// into = a over b (Porter-Duff, whole image); into may be a or b.
bool trail_over(image_data* into, image_data* a, image_data* b, bool premultiplied);

// The effects' text when the trail cannot be handed to the result.
#define TRAIL_OUTPUT_FAILED "Failed to set output image."

// Writes the trail into the result; when that fails and `report` is set,
// tells the artist. Then the result's alpha becomes the input's either way.
bool trail_output(image_data* trail, ImageKx* result, ImageKx* input, bool report);

// A trail that lives from frame to frame: the accumulator and a work image
// of the result's shape, and the restart flag under which the next frame
// rebuilds them from its own input. A frame builds its trail in `next` and
// hands it over as the accumulator only when the whole frame succeeded
// (keep_next): a frame that fails, for memory on any thread too, leaves the
// accumulator and the flag as the last good frame left them.
class TrailBuffer {
public:
    TrailBuffer() = default;
    ~TrailBuffer();
    TrailBuffer(const TrailBuffer&) = delete;
    TrailBuffer& operator=(const TrailBuffer&) = delete;

    // Compares the result's proxy factor and size with those noted before;
    // a change is noted and sets the restart flag.
    void note_resolution(const ImageKx& result);
    // Gives the images the size (kept when they have it already); false
    // (all null) when any cannot be made.
    bool rebuild(int width, int height);
    // The frame's trail in `next` becomes the accumulator and the restart
    // is done, unless memory ran out in the frame; true when it was kept.
    bool keep_next();

    int restart = 1;  // set at construction: the first frame starts the trail
    int last_factor = 0;
    int last_width = 0;
    int last_height = 0;
    image_data* accumulator = nullptr;
    image_data* work = nullptr;
    image_data* next = nullptr;  // the trail the frame builds
    image_data* scratch = nullptr;  // the matte or background of a frame
};
