// Handles and guides an effect draws over the host's viewer, and the widgets
// the artist drags there.
//
// Drawing is OpenGL 1.x immediate mode. SparkOverlay has already translated
// to the image's place in the viewer and scaled by the viewer zoom, so
// everything here is in view units (frame pixels, x times the viewer ratio);
// sizes that must look the same at every zoom are divided by the zoom.
//
// A widget edits one or two pairs of host float records directly: it reads
// their value and range, writes the new value (fractions as percent) and
// tells the host. Everything runs on the host thread.
#pragma once

#include "spark.h"

// The pen event SparkInteract hands on.
enum InterType { INTER_HOVER = 0, INTER_PRESS = 1, INTER_DRAG = 2, INTER_RELEASE = 3 };

class OverlayControlKx;
class CrosshairOverlayKx;
class LineOverlayKx;
class AngleOverlayKx;
class CircleOverlayKx;
class RectangleOverlayKx;

// Characters of the overlay font, one record of kGlyphInts ints each: vertex
// count, advance width, then the (x, y) pairs in font units (baseline 0, cap
// height 21); (-1, -1) lifts the pen.
constexpr int kGlyphFirst = 32;
constexpr int kGlyphLast = 126;
constexpr int kGlyphCount = kGlyphLast - kGlyphFirst + 1;
constexpr int kGlyphInts = 112;
extern const int kx_overlay_glyphs[kGlyphCount][kGlyphInts];

class OverlayKx {
public:
    OverlayKx();
    virtual ~OverlayKx();

    virtual void RenderOverlay() {}
    virtual void HandleInteraction(InterType, float, float) {}

    // The viewer as SparkOverlay sees it before every draw.
    void SetView(int width, int height, float aspect_value, float aspect_divisor_value, float zoom_value);
    // Vertical stretch of rectangles and angles.
    float Stretch() const { return aspect / aspect_divisor; }

    void BeginRender() {}
    void EndRender() {}

    // Components 0..65535; alpha is not drawn.
    void SetColour(int r, int g, int b, int a);
    void DrawPixel(float x, float y);
    void DrawLine(float x1, float y1, float x2, float y2);
    // The flag marks a highlighted handle; it is drawn the same.
    void DrawHandle(float x, float y, bool highlighted);
    float GrabHandleSize() const { return kGrabTolerance / zoom; }
    // Every second dash of length n along the line.
    void DrawLineDotted(float x1, float y1, float x2, float y2, int n);
    void DrawCrosshair(float x, float y, bool diagonals);
    // Only the head, at (x1, y1), pointing away from (x2, y2).
    void DrawArrow(float x1, float y1, float x2, float y2);
    // Outline between angles `from` and `to` (degrees) of a w x h ellipse
    // rotated by `angle` degrees; n sets the segment length.
    void DrawEllipse(float cx, float cy, float w, float h, float angle, int dashed, int n, float from, float to);
    void DrawRectangle(float cx, float cy, float w, float h, float angle, int dashed, int n);
    // Width of the text at scale sx; drawn only when `draw` is set.
    float DrawText(float x, float y, const char* text, float sx, float sy, int draw);

    void DrawCrosshairOverlay(CrosshairOverlayKx* w);
    void DrawLineOverlay(LineOverlayKx* w);
    void DrawAngleOverlay(AngleOverlayKx* w);
    void DrawPointyAngleOverlay(AngleOverlayKx* w);
    void DrawCircleOverlay(CircleOverlayKx* w);
    void DrawRectangleOverlay(RectangleOverlayKx* w);

    // Handles are 10 units across and grabbed within 5, at zoom 1.
    static constexpr float kHandleSize = 10.0f;
    static constexpr float kGrabTolerance = 5.0f;

    int view_width;        // frame width x viewer ratio
    int view_height;       // frame height
    float aspect;          // pixel aspect + 1 - viewer ratio
    float aspect_divisor;  // 1.0
    float zoom;
};

// ---------------------------------------------------------------------------
// Widgets.

class OverlayControlKx {
public:
    OverlayControlKx();
    virtual ~OverlayControlKx();

    // Hover, grab, move, release; the base does nothing.
    virtual void HandleInteraction(InterType, float, float) {}
    // Writes the widget back into its host records (drag), ends nothing.
    virtual void HandleInteractionPlat(InterType, float, float) {}

    void SetColour(int r, int g, int b, int a);
    void SetOwner(OverlayKx* o) { owner = o; }

    // Control numbers and host records the widget edits (per kind).
    int control[2];
    SparkFloatStruct* record[4];
    int colour[4];          // red, green, blue, alpha, 0..0xffff
    unsigned char active;   // events go to active widgets only
    int grabbed;            // 0 none, else the grabbed handle
    int hover;              // 0 none, else the handle under the pen
    OverlayKx* owner;
    float x, y;             // position, fractions of the view width and height

protected:
    // A handle drawn at (hx, hy) is under the pen within the grab tolerance,
    // edges excluded.
    bool Hit(float hx, float hy, float px, float py) const;
    // Writes a fraction into a record as percent, limited to its range;
    // returns the fraction actually written.
    static float WriteFraction(SparkFloatStruct* r, float f);
    static float WriteDegrees(SparkFloatStruct* r, float degrees);
    // Hover and press mark the handle under the pen (0: none); a drag writes
    // the widget back, already moved by the caller; a release writes it back
    // and lets go.
    void Interact(InterType t, int hit, float px, float py);
    // The two size widgets: size x in control N and record 0, size y in
    // control M and record 1. Handle 1 writes both sizes, 2 size x, 3 size y.
    void BindSizes(int n, SparkFloatStruct* size_x_record, int m, SparkFloatStruct* size_y_record);
    void WriteSizes(int handle, float& size_x, float& size_y);
};

// A point: position control N (x) and N + 1 (y).
class CrosshairOverlayKx : public OverlayControlKx {
public:
    CrosshairOverlayKx();
    void Bind(int n, SparkFloatStruct* x_record, SparkFloatStruct* y_record);
    void HandleInteraction(InterType t, float px, float py) override;
    void HandleInteractionPlat(InterType t, float px, float py) override;

    float handle_x, handle_y;  // as drawn
    int diagonals;
};

// A segment from (x, y) to (end_x, end_y): start position N, end position M.
class LineOverlayKx : public OverlayControlKx {
public:
    LineOverlayKx();
    void Bind(int n, SparkFloatStruct* x1, SparkFloatStruct* y1, int m, SparkFloatStruct* x2, SparkFloatStruct* y2);
    void HandleInteraction(InterType t, float px, float py) override;
    void HandleInteractionPlat(InterType t, float px, float py) override;

    float end_x, end_y;
    float mid_x, mid_y;  // as drawn
};

// A direction from the pivot (x, y): angle control N, in degrees.
class AngleOverlayKx : public OverlayControlKx {
public:
    AngleOverlayKx();
    void Bind(int n, SparkFloatStruct* angle_record);
    void HandleInteraction(InterType t, float px, float py) override;
    void HandleInteractionPlat(InterType t, float px, float py) override;

    float length;  // fraction of the view width
    float angle;   // degrees
    float end_x, end_y;  // as drawn
};

// An ellipse around (x, y): size-x control N and size-y control M, both
// fractions of the view width (the diameters). Handles: 1 on the diagonal,
// 2 at the end of the x axis, 3 at the end of the y axis.
class CircleOverlayKx : public OverlayControlKx {
public:
    CircleOverlayKx();
    void Bind(int n, SparkFloatStruct* size_x_record, int m, SparkFloatStruct* size_y_record);
    void HandleInteraction(InterType t, float px, float py) override;
    void HandleInteractionPlat(InterType t, float px, float py) override;

    float size_x, size_y;
    float angle;
    int circular;  // only handle 2 is drawn and grabbed
    int dashed;
    float handle[3][2];  // handles 1..3 as drawn
};

// A rotated rectangle around (x, y): size-x control N (fraction of the view
// width) and size-y control M (of the view height). Handles: 1 at a corner,
// 2 on the x side, 3 on the y side.
class RectangleOverlayKx : public OverlayControlKx {
public:
    RectangleOverlayKx();
    void Bind(int n, SparkFloatStruct* size_x_record, int m, SparkFloatStruct* size_y_record);
    void HandleInteraction(InterType t, float px, float py) override;
    void HandleInteractionPlat(InterType t, float px, float py) override;

    float size_x, size_y;
    float angle;
    float handle[3][2];
    int square;  // drawn with size x for both sides; every handle writes size x
};
