// The zoom blur and its overlay.
#include "Wendrake.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Below this a distance counts as zero: the centre pixel and the edge of the
// clear circle.
constexpr double kTiny = 1e-4;

}  // namespace

// stripes starts at 1 because WendrakeChunk advances by stripes * kStripeRows; with 0 its row loop
// would never move on.
Wendrake::Wendrake()
    : frame_width(0), frame_height(0), pixel_aspect(1.0f), second_aspect(1.0f), clear_px(0), centre_x(0),
      centre_y(0), zoom_speed(0), sample_mode(kFirstMode), stripes(1) {
    centre_handle.SetColour(0xffff, 0xffff, 0xffff, 0xffff);
    radius_handle.SetColour(0xffff, 0xffff, 0xffff, 0xffff);
}

int Wendrake::ProcessFrame() {
    if (AbortRender()) return 0;
    ImageKx* out = result.image;
    if (!out || !source.image) return 0;
    // The workers read these fields without changing them, so all of them down to stripes must be
    // set before MultiProcess starts.
    frame_width = out->width;
    frame_height = out->height;
    pixel_aspect = static_cast<float>(out->aspect);
    second_aspect = static_cast<float>(out->aspect2);
    // The list has four items; a setup from elsewhere could hold any number,
    // and the mode indexes the grid tables.
    sample_mode = std::clamp(samples.value, kFirstMode, kLastMode);
    // The control holds a diameter as a fraction of the width, hence the half: 0.4 on a 1920-pixel
    // frame gives a radius of 384 pixels.
    clear_px = static_cast<float>(clear_radius.value * frame_width * 0.5);
    centre_x = static_cast<float>(static_cast<double>(frame_width) * centre.x);
    centre_y = static_cast<float>(static_cast<double>(frame_height) * centre.y);
    zoom_speed = static_cast<float>(speed.value / 100.0);
    stripes = kx_fork_threads();
    MultiProcess(&Wendrake::WendrakeChunk, stripes);
    // Has to follow the trails, since cvb_blur_trail writes 0 into the alpha of each pixel it
    // finishes.
    out->CopyAlpha(source.image);
    return 0;
}

void Wendrake::WendrakeChunk(int first_stripe, int last_stripe) {
    for (int s = first_stripe; s <= last_stripe; ++s) {
        // With 3 stripes, stripe 1 takes rows 4 to 7, then 16 to 19, and so on. No two stripes
        // share a row, so workers write results without locking.
        for (int run = s * kStripeRows; run < frame_height; run += stripes * kStripeRows) {
            // Cuts the last run short when the height is no multiple of kStripeRows: at height 10,
            // the run from row 8 ends after row 9.
            int end = std::min(run + kStripeRows, frame_height);
            for (int row = run; row < end; ++row) {
                if (AbortRender()) return;
                for (int x = 0; x < frame_width; ++x) cvb_blur_trail(x, row);
            }
        }
    }
}

// Finds the trail's end from the pixel's offset to the centre, then walks there in whole grid
// steps, summing input pixels. It reads only the source and writes only pixel (x, y) of the
// result.
void Wendrake::cvb_blur_trail(int x, int y) {
    const int f = kGridFactor[sample_mode];
    const int s = kGridShift[sample_mode];
    const float p = pixel_aspect, q = second_aspect;

    float ux = (static_cast<float>(x) - centre_x) / q;
    float uy = (static_cast<float>(y) - centre_y) / p;
    float d = std::sqrt(ux * ux + uy * uy);
    float e = d - clear_px;
    // Inside the circle the length becomes 0, so the trail is one sample and the pixel keeps its
    // input colour.
    if (static_cast<double>(e) < kTiny) e = 0.0f;
    // At zoom_speed 0.5, a pixel 40 beyond the circle gets r = -20; straight right of the centre,
    // with factor 2 and square pixels, ex is gx - 40, giving 41 samples.
    float r = -zoom_speed * e;

    // Start and end on the grid; for a positive speed r is negative and the
    // trail points at the centre, the ceiling rounding towards zero.
    int gx = x * f, gy = y * f;
    int ex = gx, ey = gy;
    // At the centre there is no direction and ux / d would divide by zero, so the end stays at the
    // start.
    if (static_cast<double>(d) > kTiny) {
        ex = gx + static_cast<int>(std::ceil(ux / d * r * static_cast<float>(f)) / p);
        ey = gy + static_cast<int>(std::ceil(uy / d * r * static_cast<float>(f)) / q);
    }

    int dx = ex - gx, dy = ey - gy;
    int sx = dx < 0 ? -1 : 1, sy = dy < 0 ? -1 : 1;
    int adx = dx < 0 ? -dx : dx, ady = dy < 0 ? -dy : dy;
    bool steep = ady > adx;
    int major = steep ? ady : adx, minor = steep ? adx : ady;
    // With major 5 and minor 2, err goes -5, -1, 3: the minor axis moves on the second and fourth
    // passes, 2 moves in all.
    int err = -major;
    // 64-bit sums: a long trail of bright pixels passes 2^31 in 32 bits.
    int64_t sum_r = 0, sum_g = 0, sum_b = 0;
    const int wmax = frame_width - 1, hmax = frame_height - 1;
    PixelKx** rows = source.image->rows;
    // Both ends count, hence <=; a trail of length 0 still takes one sample, which keeps n at
    // least 1 for the division.
    for (int i = 0; i <= major; ++i) {
        // Off-frame grid positions read the nearest edge pixel.
        int col = std::clamp(gx >> s, 0, wmax);
        int row = std::clamp(gy >> s, 0, hmax);
        const PixelKx& px = rows[row][col];
        sum_r += px.r;
        sum_g += px.g;
        sum_b += px.b;
        err += 2 * minor;
        if (err > 0) {
            if (steep) gx += sx;
            else gy += sy;
            err -= 2 * major;
        }
        if (steep) gy += sy;
        else gx += sx;
    }
    const int64_t n = major + 1;
    PixelKx& o = result.image->rows[y][x];
    // The division drops the fraction, and a mean cannot exceed its largest sample.
    o.r = static_cast<unsigned short>(sum_r / n);
    o.g = static_cast<unsigned short>(sum_g / n);
    o.b = static_cast<unsigned short>(sum_b / n);
    o.a = 0;
}

void Wendrake::RenderOverlay() {
    BeginRender();
    float k = static_cast<float>(aspect / aspect_divisor);
    if (centre_handle.active) {
        // The handles are refreshed from the controls on each draw, so the controls hold the real
        // values.
        centre_handle.x = static_cast<float>(centre.x);
        centre_handle.y = static_cast<float>(centre.y);
        DrawCrosshairOverlay(&centre_handle);
    }
    if (radius_handle.active) {
        radius_handle.x = static_cast<float>(centre.x);
        radius_handle.y = static_cast<float>(centre.y);
        radius_handle.size_x = static_cast<float>(clear_radius.value);
        // Only the vertical size is scaled by the aspect ratio k; size_x stays the plain control
        // value.
        radius_handle.size_y = static_cast<float>(clear_radius.value) * k;
        radius_handle.angle = 0.0f;
        radius_handle.circular = 1;
        radius_handle.dashed = 0;
        DrawCircleOverlay(&radius_handle);
    }
    EndRender();
}

void Wendrake::HandleInteraction(InterType t, float x, float y) {
    // Both handles get the event when both are active; neither takes it away from the other.
    if (centre_handle.active) centre_handle.HandleInteraction(t, x, y);
    if (radius_handle.active) radius_handle.HandleInteraction(t, x, y);
}
