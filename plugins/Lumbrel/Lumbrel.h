// Lumbrel: a lens defocus. Every frame convolves input 1 by FFT with a
// point-spread function: a circle, an ellipse or a regular polygon drawn from
// the controls, or the picture of input 2 taken around a centre point. The
// convolution runs on luma and chroma with the luma stretched first, so that
// highlights dominate the blur (Bright Emphasis). The result keeps the
// input's alpha.
#pragma once

#include "FFTConvolver.h"
#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"

// Clips, widgets and controls: what the glue fills and binds.
struct LumbrelInfo {
    SourceKx input;   // "1: Input"
    SourceKx spread;  // "2: Spread": the picture of the Image shape
    ResultKx result;
    CrosshairOverlayKx centre_handle;  // Centre X / Y of the Spread PSF
    CircleOverlayKx inner_handle;      // RadiusPSF1, drawn solid
    CircleOverlayKx outer_handle;      // RadiusPSF2, drawn dashed
    ListControlKx shape;               // 6: 1 Circle, 2 Ellipse, 3 Polygon, 4 Image
    CheckboxControlKx match_radii;     // 13: polygon radii equal
    SizeControlKx radius_x;            // 14: fraction of half the frame width
    SizeControlKx radius_y;            // 15: fraction of half the frame width
    PositionControlKx centre;          // 16, 17: Spread PSF centre, fractions
    SizeControlKx radius_psf1;         // 18: one ring radius, fraction of half the width
    SizeControlKx radius_psf2;         // 19: the other ring radius
    FloatControlKx bright_emphasis;    // 21: luma stretch, 1..100
    FloatControlKx rotation;           // 22: degrees
    IntegerControlKx sides;            // 23: polygon corners
};

struct image_data;

class Lumbrel : public PluginKx, public LumbrelInfo, public OverlayKx {
public:
    Lumbrel();
    ~Lumbrel() override;
    Lumbrel(const Lumbrel&) = delete;
    Lumbrel& operator=(const Lumbrel&) = delete;

    int ProcessFrame() override;
    void SyncControls() override;
    void RenderOverlay() override;
    void HandleInteraction(InterType t, float x, float y) override;

    void ShapeCB(ListControlKx* control, double frame);
    void MatchRadiiCB(CheckboxControlKx* control, double frame);

    enum Shape { kCircle = 1, kEllipse = 2, kPolygon = 3, kImage = 4 };

    // Changes below these leave the PSF as it is.
    static constexpr float kRadiusTolerance = 0.01f;    // pixels
    static constexpr float kRotationTolerance = 0.01f;  // degrees
    static constexpr float kAspectTolerance = 0.01f;
    // Radii below half a pixel would give the convolver nothing to draw.
    static constexpr float kMinimumRadius = 0.5f;
    // The ellipse is drawn as a many-sided polygon; this side count is
    // handed along but not used by it.
    static constexpr int kEllipseSides = 6;
    // convolve_2D_YC's mask: red, green and blue; alpha stays the input's.
    static constexpr int kColourMask = 7;

    // Read every frame.
    float aspect_x, aspect_y;
    // What the current PSF was built from.
    float cached_radius_x, cached_radius_y;
    float cached_rotation;
    int cached_shape;
    int cached_sides;
    float cached_aspect_x, cached_aspect_y;
    int cached_width, cached_height;
    bool psf_set;
    FFTConvolver* convolver;
    // The frame's 16-bit copies for the convolver, kept from frame to frame
    // while the size holds.
    image_data* frame_source = nullptr;
    image_data* frame_target = nullptr;

    // Per-pixel passes over the host's row bands: the input frame into
    // frame_source, and export_from's colour with the input's alpha into the
    // result.
    void mp_import(int first, int last);
    void mp_export(int first, int last);
    image_data* export_from = nullptr;

private:
    // The three Spread widgets take the pen and are drawn only for the
    // Image shape.
    void set_widgets_active();
    // True when the convolver's last call failed for memory or the FFT (the
    // frame is failed, the reason noted or shown).
    bool ConvolverFailed();
};
