// Wendrake: a radial zoom blur. Every pixel outside a clear circle around the
// centre becomes the mean of the input along a straight trail towards the
// centre (away from it for a negative speed), as long as the pixel's
// distance beyond the circle times the speed. The trail is walked with
// Bresenham steps on a grid of 1, 2, 4 or 8 steps a pixel and averaged in
// integers.
#pragma once

#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"

// Clips, widgets and controls: what the glue fills and binds.
struct WendrakeInfo {
    SourceKx source;
    ResultKx result;
    CrosshairOverlayKx centre_handle;  // drags the centre
    CircleOverlayKx radius_handle;     // drags the clear radius
    PositionControlKx centre;          // 6, 7: percent of width and height
    SizeControlKx clear_radius;        // 8: diameter, percent of the width
    FloatControlKx speed;              // 9: percent of the distance beyond the radius
    ListControlKx samples;             // 11: 1, 4, 16 or 64 samples
};

class Wendrake : public PluginKx, public WendrakeInfo, public OverlayKx {
public:
    Wendrake();

    int ProcessFrame() override;
    void RenderOverlay() override;
    void HandleInteraction(InterType t, float x, float y) override;

    // Stripes first..last of the frame: stripe s takes every stripes-th run
    // of kStripeRows rows from run s, so that every worker gets rows near
    // the centre (short trails) and far from it (long ones) alike.
    void WendrakeChunk(int first_stripe, int last_stripe);
    void cvb_blur_trail(int x, int y);

    // Grid steps a pixel and their shift, by sample mode (1..4 are used).
    static constexpr int kGridFactor[6] = {0, 1, 2, 4, 8, 16};
    static constexpr int kGridShift[6] = {0, 0, 1, 2, 3, 4};
    static constexpr int kFirstMode = 1;
    static constexpr int kLastMode = 4;
    static constexpr int kStripeRows = 4;

    // Set at the start of every frame.
    int frame_width, frame_height;
    float pixel_aspect, second_aspect;
    float clear_px;            // clear radius in pixels
    float centre_x, centre_y;  // in pixels
    float zoom_speed;          // Speed / 100
    int sample_mode;
    int stripes;  // one a worker
};
