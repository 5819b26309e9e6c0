// OverlayKx: the drawing primitives and the widget shapes.
#include "KxOverlay.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
// Angles are kept in degrees throughout; multiply by this before std::sin or std::cos, and divide
// an std::atan2 result by it.
constexpr double kDegree = kPi / 180.0;
// The longest segment of an ellipse outline, in degrees: coarser looks
// like a polygon even on a small circle.
constexpr double kMaxEllipseStep = 36.0;
// Ellipses narrower or lower than this are too small to show.
constexpr float kMinEllipseSize = 5.0f;
// These lengths hold at zoom 1 and are divided by the zoom when drawn: at zoom 2 an arm runs from
// 5 to 12.5 view units. The inner gap of 10 leaves room for a handle, which reaches 5 from its
// centre.
constexpr float kCrosshairInner = 10.0f;
constexpr float kCrosshairOuter = 25.0f;
constexpr float kDiagonalInner = 5.0f;
constexpr float kDiagonalOuter = 12.5f;
constexpr float kArrowLength = 40.0f;
constexpr double kArrowSpread = 20.0;  // degrees either side

// Emits vertices only, so it must be called between glBegin(GL_LINES) and glEnd, where each pair
// of vertices makes one line.
void segment(float x1, float y1, float x2, float y2) {
    glVertex2f(x1, y1);
    glVertex2f(x2, y2);
}

// A point of the rotated ellipse (cx, cy, rx, ry, rotation a) at angle t.
void ellipse_point(double cx, double cy, double rx, double ry, double a, double t, float& px, float& py) {
    // t is the parameter of the ellipse, not the direction seen from its centre: with rx 100, ry
    // 50 and no rotation, t = 45 gives (70.7, 35.4), which lies at about 26.6 degrees.
    double ct = std::cos(t * kDegree), st = std::sin(t * kDegree);
    double ca = std::cos(a * kDegree), sa = std::sin(a * kDegree);
    px = static_cast<float>(cx + rx * ct * ca - ry * st * sa);
    py = static_cast<float>(cy + rx * ct * sa + ry * st * ca);
}

// Keeps a coordinate walking from `start` from passing `end`.
float clamp_towards(float v, float end, float start) {
    // With start 0 and end 10, a value of 12 becomes 10; with start 10 and end 0, a value of -2
    // becomes 0.
    return start <= end ? std::min(v, end) : std::max(v, end);
}

}  // namespace

// Zoom and divisor start at 1 so that the divisions by them are defined before the first SetView;
// the zero view size puts every widget position at the origin until then.
OverlayKx::OverlayKx() : view_width(0), view_height(0), aspect(1.0f), aspect_divisor(1.0f), zoom(1.0f) {}

OverlayKx::~OverlayKx() = default;

// Stores the values unchecked. Zoom and aspect_divisor are used as divisors, so they must not be
// zero. Hit tests and drags read the same fields, so they work with the view set last.
void OverlayKx::SetView(int width, int height, float aspect_value, float aspect_divisor_value, float zoom_value) {
    view_width = width;
    view_height = height;
    aspect = aspect_value;
    aspect_divisor = aspect_divisor_value;
    zoom = zoom_value;
}

// The colour is OpenGL state: it holds for everything drawn afterwards until the next call, so set
// it before the shapes it is meant for.
void OverlayKx::SetColour(int r, int g, int b, int) {
    glColor3f(static_cast<float>(r) / 65535.0f, static_cast<float>(g) / 65535.0f, static_cast<float>(b) / 65535.0f);
}

void OverlayKx::DrawPixel(float x, float y) {
    glBegin(GL_POINTS);
    glVertex2f(x, y);
    glEnd();
}

void OverlayKx::DrawLine(float x1, float y1, float x2, float y2) {
    glBegin(GL_LINES);
    segment(x1, y1, x2, y2);
    glEnd();
}

void OverlayKx::DrawHandle(float x, float y, bool) {
    // Half the side of the square: at zoom 2 this is 2.5, so the handle covers 5 view units and
    // still looks 10 across.
    float h = kHandleSize / zoom / 2.0f;
    glBegin(GL_POLYGON);
    glVertex2f(x - h, y - h);
    glVertex2f(x + h, y - h);
    glVertex2f(x + h, y + h);
    glVertex2f(x - h, y + h);
    glEnd();
}

// Walks the line in steps of length n and draws the odd ones, so it starts with a gap. A line of
// length 10 with n = 4 has 2.5 steps and shows one dash, from 4 to 8; a line no longer than n
// shows nothing.
void OverlayKx::DrawLineDotted(float x1, float y1, float x2, float y2, int n) {
    // A dash length below one would never finish the walk.
    if (n < 1) {
        DrawLine(x1, y1, x2, y2);
        return;
    }
    double length = std::hypot(static_cast<double>(x2 - x1), static_cast<double>(y2 - y1));
    double steps = length / n;
    // Equal end points give zero steps, which would divide by zero just below.
    if (steps <= 0.0) return;
    float dx = static_cast<float>((x2 - x1) / steps), dy = static_cast<float>((y2 - y1) / steps);
    float cx = x1, cy = y1;
    glBegin(GL_LINES);
    for (int i = 0; i < steps; ++i) {
        float nx = cx + dx, ny = cy + dy;
        // The last step may reach past the end: a line of length 6 with n = 4 would draw its dash
        // from 4 to 8, and the clamp stops it at 6. Each axis is limited separately because each
        // may run in either direction.
        if (i & 1) segment(cx, cy, clamp_towards(nx, x2, x1), clamp_towards(ny, y2, y1));
        cx = nx;
        cy = ny;
    }
    glEnd();
}

void OverlayKx::DrawCrosshair(float x, float y, bool diagonals) {
    // The arms start away from the centre and leave it open; both ends shrink with the zoom so the
    // mark keeps its size on screen.
    float a = kCrosshairInner / zoom, b = kCrosshairOuter / zoom;
    glBegin(GL_LINES);
    segment(x + a, y, x + b, y);
    segment(x - a, y, x - b, y);
    segment(x, y + a, x, y + b);
    segment(x, y - a, x, y - b);
    if (diagonals) {
        float c = kDiagonalInner / zoom, d = kDiagonalOuter / zoom;
        segment(x + c, y + c, x + d, y + d);
        segment(x - c, y + c, x - d, y + d);
        segment(x - c, y - c, x - d, y - d);
        segment(x + c, y - c, x + d, y - d);
    }
    glEnd();
}

void OverlayKx::DrawArrow(float x1, float y1, float x2, float y2) {
    // Direction from (x1, y1) towards (x2, y2), by quadrant.
    double e = std::atan2(std::fabs(y1 - y2), std::fabs(x1 - x2)) / kDegree;
    // The angle computed above lies between 0 and 90 and is mirrored into its quadrant here. Up
    // and right needs no change, and equal points keep 0.
    if (x1 > x2 && y1 <= y2) e = 180.0 - e;
    else if (x1 >= x2 && y1 > y2) e = e + 180.0;
    else if (x1 < x2 && y1 > y2) e = 360.0 - e;
    double len = kArrowLength / zoom;
    glBegin(GL_LINES);
    // The two barbs run from the tip back towards (x2, y2), 20 degrees to either side. With the
    // tip at (10, 0) and the other point at (0, 0), e is 180 and the barbs leave at 160 and 200
    // degrees.
    for (double side : {-kArrowSpread, kArrowSpread}) {
        double a = (e + side) * kDegree;
        segment(x1, y1, static_cast<float>(x1 + len * std::cos(a)), static_cast<float>(y1 + len * std::sin(a)));
    }
    glEnd();
}

void OverlayKx::DrawEllipse(float cx, float cy, float w, float h, float angle, int dashed, int n, float from,
                            float to) {
    if (w < kMinEllipseSize || h < kMinEllipseSize) return;
    // w * pi / n is the number of segments of length n around a circle of diameter w, so the step
    // is the angle of one. With w = 100 and n = 4 that is about 78.5 segments of 4.6 degrees. The
    // height plays no part, so segments of a flat or tall ellipse vary in length.
    double step = 360.0 / (w * kPi / n);
    if (!(step > 0.0)) return;  // a segment count of 0 or below has no length
    // Small shapes need the limit: w = 5 with n = 4 would give a step of about 92 degrees, a rough
    // quadrilateral.
    step = std::min(step, kMaxEllipseStep);
    double rx = w / 2.0, ry = h / 2.0;
    float first_x = 0, first_y = 0, last_x = 0, last_y = 0;
    int count = 0;
    glBegin(GL_LINES);
    for (int i = 0;; ++i) {
        // Multiplying from the start, instead of adding the step each time, keeps rounding errors
        // from piling up along the outline.
        double t = from + i * step;
        if (t > to) break;
        float px, py;
        ellipse_point(cx, cy, rx, ry, angle, t, px, py);
        if (count == 0) first_x = px, first_y = py;
        else if (!dashed || (count & 1)) segment(last_x, last_y, px, py);
        // Updated for skipped dashes too, so that the next dash starts at its neighbouring point
        // and the closing segment starts at the last point reached.
        last_x = px;
        last_y = py;
        ++count;
    }
    // The walk stops short of 360 unless the step divides it: close the gap.
    if (from == 0.0f && to == 360.0f && count > 0) segment(first_x, first_y, last_x, last_y);
    glEnd();
}

void OverlayKx::DrawRectangle(float cx, float cy, float w, float h, float angle, int dashed, int n) {
    float k = Stretch();
    // The height is divided by the stretch before the rotation and the stretch is put back after
    // it. Unrotated, the rectangle keeps its height: h = 120 with k = 1.2 gives hy = 50, and 1.2 *
    // 50 = 60 is half of 120 again. Turned by 90 degrees, it is h / k wide and k * w high.
    double hx = w / 2.0, hy = h / k / 2.0;
    double ca = std::cos(angle * kDegree), sa = std::sin(angle * kDegree);
    const double corners[4][2] = {{hx, hy}, {hx, -hy}, {-hx, -hy}, {-hx, hy}};
    float p[4][2];
    for (int i = 0; i < 4; ++i) {
        p[i][0] = static_cast<float>(corners[i][0] * ca - corners[i][1] * sa + cx);
        p[i][1] = static_cast<float>(k * (corners[i][0] * sa + corners[i][1] * ca) + cy);
    }
    for (int i = 0; i < 4; ++i) {
        const float* a = p[i];
        // The modulo joins the fourth corner back to the first. The corners are listed in order
        // around the rectangle, so neighbours in the array share a side.
        const float* b = p[(i + 1) % 4];
        if (dashed) DrawLineDotted(a[0], a[1], b[0], b[1], n);
        else DrawLine(a[0], a[1], b[0], b[1]);
    }
}

// Sums the glyph widths in font units and, when drawing, places each glyph's strokes at the sum so
// far. With `draw` unset no OpenGL call is made, so text can be measured first.
float OverlayKx::DrawText(float x, float y, const char* text, float sx, float sy, int draw) {
    float advance = 0.0f;
    if (!text) return 0.0f;
    if (draw) glBegin(GL_LINES);
    for (const unsigned char* c = reinterpret_cast<const unsigned char*>(text); *c; ++c) {
        // A byte outside the font is dropped without advancing, so it leaves no gap.
        if (*c < kGlyphFirst || *c > kGlyphLast) continue;
        const int* g = kx_overlay_glyphs[*c - kGlyphFirst];
        // Limits the count to the 55 pairs that fit in a record of 112 ints after its two header
        // ints, so the loop below cannot read past the record.
        int count = std::clamp(g[0], 0, (kGlyphInts - 2) / 2);
        const int* v = g + 2;
        if (draw) {
            // Joins each vertex to the next; a pair in which either one is the pen-lift mark is
            // skipped, which separates the strokes.
            for (int i = 0; i + 1 < count; ++i) {
                const int* a = v + 2 * i;
                const int* b = a + 2;
                if ((a[0] == -1 && a[1] == -1) || (b[0] == -1 && b[1] == -1)) continue;
                segment(x + (advance + a[0]) * sx / zoom, y + a[1] * sy / zoom, x + (advance + b[0]) * sx / zoom,
                        y + b[1] * sy / zoom);
            }
        }
        advance += static_cast<float>(g[1]);
    }
    if (draw) glEnd();
    // Not divided by the zoom, unlike the vertices: the drawn text covers this value / zoom view
    // units.
    return advance * sx;
}

// ---------------------------------------------------------------------------
// Widget shapes. Each records where its handles landed for the hit tests.

void OverlayKx::DrawCrosshairOverlay(CrosshairOverlayKx* w) {
    SetColour(w->colour[0], w->colour[1], w->colour[2], w->colour[3]);
    float cx = view_width * w->x, cy = view_height * w->y;
    DrawCrosshair(cx, cy, w->diagonals != 0);
    DrawHandle(cx, cy, w->hover || w->grabbed);
    // The hit test compares the pen with this stored position, so a widget can be grabbed only
    // where it was last drawn.
    w->handle_x = cx;
    w->handle_y = cy;
}

void OverlayKx::DrawLineOverlay(LineOverlayKx* w) {
    SetColour(w->colour[0], w->colour[1], w->colour[2], w->colour[3]);
    float x1 = view_width * w->x, y1 = view_height * w->y;
    float x2 = view_width * w->end_x, y2 = view_height * w->end_y;
    DrawLine(x1, y1, x2, y2);
    // The single handle sits at the midpoint, since dragging moves the whole line and not one end.
    w->mid_x = (x1 + x2) / 2.0f;
    w->mid_y = (y1 + y2) / 2.0f;
    DrawHandle(w->mid_x, w->mid_y, w->hover || w->grabbed);
}

namespace {

// Computes the pivot and the end of the arm. The vertical part is multiplied by the stretch;
// direction() in the widget code divides by it again, so a dragged arm points at the pen.
void angle_end(const OverlayKx& o, const AngleOverlayKx* w, float& px, float& py, float& ex, float& ey) {
    px = o.view_width * w->x;
    py = o.view_height * w->y;
    float l = o.view_width * w->length;
    ex = static_cast<float>(px + l * std::cos(w->angle * kDegree));
    ey = static_cast<float>(py + o.Stretch() * l * std::sin(w->angle * kDegree));
}

}  // namespace

void OverlayKx::DrawAngleOverlay(AngleOverlayKx* w) {
    SetColour(w->colour[0], w->colour[1], w->colour[2], w->colour[3]);
    float px, py, ex, ey;
    angle_end(*this, w, px, py, ex, ey);
    DrawLine(px, py, ex, ey);
    DrawHandle(ex, ey, w->hover || w->grabbed);
    w->end_x = ex;
    w->end_y = ey;
}

// Draws no handle, yet the recorded arrow tip can still be grabbed.
void OverlayKx::DrawPointyAngleOverlay(AngleOverlayKx* w) {
    SetColour(w->colour[0], w->colour[1], w->colour[2], w->colour[3]);
    float px, py, ex, ey;
    angle_end(*this, w, px, py, ex, ey);
    DrawCrosshair(px, py, true);
    DrawLine(px, py, ex, ey);
    DrawArrow(ex, ey, px, py);
    w->end_x = ex;
    w->end_y = ey;
}

void OverlayKx::DrawCircleOverlay(CircleOverlayKx* w) {
    SetColour(w->colour[0], w->colour[1], w->colour[2], w->colour[3]);
    double cx = view_width * w->x, cy = view_height * w->y;
    // Both radii are taken from the view width, so equal sizes make a circle whatever the shape of
    // the view.
    double rx = view_width * w->size_x / 2.0, ry = view_width * w->size_y / 2.0;
    DrawEllipse(static_cast<float>(cx), static_cast<float>(cy), static_cast<float>(2 * rx), static_cast<float>(2 * ry),
                w->angle, w->dashed, 4, 0.0f, 360.0f);
    double a = w->angle * kDegree, ca = std::cos(a), sa = std::sin(a);
    const double c45 = std::cos(45 * kDegree), s45 = std::sin(45 * kDegree);
    // Handles in the ellipse's own frame: 1 on the lower diagonal, 2 on the
    // x axis, 3 below the centre; turned like the ellipse.
    const double local[3][2] = {{rx * c45, -ry * s45}, {rx, 0.0}, {0.0, -ry}};
    // All three positions are recorded, even those a circular widget does not draw; its hit test
    // skips them.
    for (int i = 0; i < 3; ++i) {
        w->handle[i][0] = static_cast<float>(cx + local[i][0] * ca - local[i][1] * sa);
        w->handle[i][1] = static_cast<float>(cy + local[i][0] * sa + local[i][1] * ca);
    }
    DrawHandle(w->handle[1][0], w->handle[1][1], w->hover == 2 || w->grabbed == 2);
    if (!w->circular) {
        DrawHandle(w->handle[2][0], w->handle[2][1], w->hover == 3 || w->grabbed == 3);
        DrawHandle(w->handle[0][0], w->handle[0][1], w->hover == 1 || w->grabbed == 1);
    }
}

void OverlayKx::DrawRectangleOverlay(RectangleOverlayKx* w) {
    SetColour(w->colour[0], w->colour[1], w->colour[2], w->colour[3]);
    float cx = view_width * w->x, cy = view_height * w->y;
    float width = view_width * w->size_x;
    float height = view_height * (w->square ? w->size_x : w->size_y);
    DrawRectangle(cx, cy, width, height, w->angle, 0, 0);
    float k = Stretch();
    // The same unstretch, rotate and stretch as in DrawRectangle; the two must agree or the
    // handles would leave the outline.
    double hx = width / 2.0, hy = height / k / 2.0;
    double a = w->angle * kDegree, ca = std::cos(a), sa = std::sin(a);
    const double local[3][2] = {{hx, -hy}, {hx, 0.0}, {0.0, -hy}};
    for (int i = 0; i < 3; ++i) {
        w->handle[i][0] = static_cast<float>(local[i][0] * ca - local[i][1] * sa + cx);
        w->handle[i][1] = static_cast<float>(k * (local[i][0] * sa + local[i][1] * ca) + cy);
    }
    DrawHandle(w->handle[0][0], w->handle[0][1], w->hover == 1 || w->grabbed == 1);
    DrawHandle(w->handle[1][0], w->handle[1][1], w->hover == 2 || w->grabbed == 2);
    if (!w->square) DrawHandle(w->handle[2][0], w->handle[2][1], w->hover == 3 || w->grabbed == 3);
}
