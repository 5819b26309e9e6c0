// Overlay widgets: hit tests, moves under the pen, and the write-back into
// the host's float records.
#include "KxOverlay.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kDegree = kPi / 180.0;

// Direction in degrees (0..360) of (px, py) seen from (cx, cy), with the
// vertical difference first divided by the view's stretch k.
float direction(float px, float py, float cx, float cy, float k) {
    // Gives 0 to 90 degrees, which the branches below mirror into the right quadrant. With k = 1,
    // a pen 3 right of and 3 below the centre (smaller y) gives 45, then 360 - 45 = 315. With k =
    // 2, an offset of (10, 20) counts as (10, 10) and gives 45.
    double a = std::atan2(std::fabs(py - cy) / k, std::fabs(px - cx)) / kDegree;
    if (px < cx && py >= cy) a = 180.0 - a;
    else if (px <= cx && py < cy) a = a + 180.0;
    else if (px > cx && py < cy) a = 360.0 - a;
    return static_cast<float>(a);
}

void update(int n) { sparkControlUpdate(n); }

}  // namespace

// Starts white, active and centred, bound to nothing. Null records and a null owner are valid: the
// write functions then hand values back unchanged, and drags skip the move that needs the view.
OverlayControlKx::OverlayControlKx()
    : control{0, 0}, record{nullptr, nullptr, nullptr, nullptr}, colour{0xffff, 0xffff, 0xffff, 0xffff}, active(1),
      grabbed(0), hover(0), owner(nullptr), x(0.5f), y(0.5f) {}

// Records and owner are only pointed to and are not freed here; they must outlive their use by the
// widget.
OverlayControlKx::~OverlayControlKx() = default;

void OverlayControlKx::SetColour(int r, int g, int b, int a) {
    colour[0] = r;
    colour[1] = g;
    colour[2] = b;
    colour[3] = a;
}

bool OverlayControlKx::Hit(float hx, float hy, float px, float py) const {
    // The tolerance shrinks as the zoom grows, so the grab area keeps its size on screen. At zoom
    // 2 it is 2.5: a handle at x = 100 is hit from 102.4 but not from 102.5.
    float t = owner ? owner->GrabHandleSize() : OverlayKx::kGrabTolerance;
    return px - t < hx && hx < px + t && py - t < hy && hy < py + t;
}

float OverlayControlKx::WriteFraction(SparkFloatStruct* r, float f) {
    if (!r) return f;
    // std::clamp needs its lower bound not above the upper one; the inner std::max ensures that,
    // and a record whose Max is below its Min yields Min. With a range of 0 to 100, a fraction of
    // 1.2 is stored as 100 and returned as 1.0.
    float percent = std::clamp(f * 100.0f, r->Min, std::max(r->Min, r->Max));
    r->Value = percent;
    return percent / 100.0f;
}

// Degrees are stored as they are, without the percent scaling, and limited, not wrapped: 350
// against a maximum of 180 becomes 180.
float OverlayControlKx::WriteDegrees(SparkFloatStruct* r, float degrees) {
    if (!r) return degrees;
    r->Value = std::clamp(degrees, r->Min, std::max(r->Min, r->Max));
    return r->Value;
}

// `hit` matters only for hover and press. During a drag the handle chosen at the press stays
// grabbed, even if the pen leaves its tolerance.
void OverlayControlKx::Interact(InterType t, int hit, float px, float py) {
    switch (t) {
    case INTER_HOVER: hover = hit; break;
    // A press beside every handle sets both to 0, so the drag that follows changes nothing.
    case INTER_PRESS: hover = grabbed = hit; break;
    case INTER_DRAG: HandleInteractionPlat(t, px, py); break;
    case INTER_RELEASE:
        // Called while `grabbed` is still set, because the overrides read it. The overrides in
        // this file act on drags alone, so the values written by the last drag stand.
        HandleInteractionPlat(t, px, py);
        grabbed = 0;
        break;
    }
}

// Stores the pointers without reading the records, so the size fields keep what they held; setting
// them is up to the caller.
void OverlayControlKx::BindSizes(int n, SparkFloatStruct* size_x_record, int m, SparkFloatStruct* size_y_record) {
    control[0] = n;
    control[1] = m;
    record[0] = size_x_record;
    record[1] = size_y_record;
}

// The sizes are references so that the limited value goes back into the widget and the next draw
// shows what the record holds. Handle 0 matches neither test and writes nothing.
void OverlayControlKx::WriteSizes(int handle, float& size_x, float& size_y) {
    if (handle == 1 || handle == 2) {
        size_x = WriteFraction(record[0], size_x);
        update(control[0]);
    }
    if (handle == 1 || handle == 3) {
        size_y = WriteFraction(record[1], size_y);
        update(control[1]);
    }
}

// ---------------------------------------------------------------------------
// Crosshair

CrosshairOverlayKx::CrosshairOverlayKx() : handle_x(0), handle_y(0), diagonals(0) {}

void CrosshairOverlayKx::Bind(int n, SparkFloatStruct* x_record, SparkFloatStruct* y_record) {
    control[0] = n;
    record[0] = x_record;
    record[1] = y_record;
}

void CrosshairOverlayKx::HandleInteraction(InterType t, float px, float py) {
    // The centre jumps to the pen.
    if (t == INTER_DRAG && grabbed && owner && owner->view_width > 0 && owner->view_height > 0) {
        // Turns the pen position back into fractions of the view, the reverse of the
        // multiplication done when drawing. This must come before Interact, which limits x and y
        // and writes them out.
        x = px / owner->view_width;
        y = py / owner->view_height;
    }
    Interact(t, Hit(handle_x, handle_y, px, py) ? 1 : 0, px, py);
}

void CrosshairOverlayKx::HandleInteractionPlat(InterType t, float, float) {
    if (t != INTER_DRAG || !grabbed) return;
    x = WriteFraction(record[0], x);
    y = WriteFraction(record[1], y);
    // Both records are written before the first notification, so neither call finds a half-changed
    // position. The y control is taken to be numbered right after the x control.
    update(control[0]);
    update(control[0] + 1);
}

// ---------------------------------------------------------------------------
// Line

LineOverlayKx::LineOverlayKx() : end_x(0.5f), end_y(0.5f), mid_x(0), mid_y(0) {}

void LineOverlayKx::Bind(int n, SparkFloatStruct* x1, SparkFloatStruct* y1, int m, SparkFloatStruct* x2,
                         SparkFloatStruct* y2) {
    control[0] = n;
    control[1] = m;
    record[0] = x1;
    record[1] = y1;
    record[2] = x2;
    record[3] = y2;
}

void LineOverlayKx::HandleInteraction(InterType t, float px, float py) {
    // The midpoint follows the pen; length and direction stay.
    if (t == INTER_DRAG && grabbed && owner && owner->view_width > 0 && owner->view_height > 0) {
        // Half the difference between the ends. With x = 0.2 and end_x = 0.6, r is -0.2; a pen at
        // 0.5 moves them to 0.3 and 0.7, still 0.4 apart.
        float r = (x - end_x) / 2.0f, m = (y - end_y) / 2.0f;
        float fx = px / owner->view_width, fy = py / owner->view_height;
        x = fx + r;
        end_x = fx - r;
        y = fy + m;
        end_y = fy - m;
    }
    Interact(t, Hit(mid_x, mid_y, px, py) ? 1 : 0, px, py);
}

void LineOverlayKx::HandleInteractionPlat(InterType t, float, float) {
    if (t != INTER_DRAG || !grabbed) return;
    // Each coordinate is limited by its own record. At the edge of a range one end stops while the
    // other moves on, so the line gets shorter there, and the next drag starts from that shorter
    // line.
    x = WriteFraction(record[0], x);
    y = WriteFraction(record[1], y);
    end_x = WriteFraction(record[2], end_x);
    end_y = WriteFraction(record[3], end_y);
    update(control[0]);
    update(control[0] + 1);
    update(control[1]);
    update(control[1] + 1);
}

// ---------------------------------------------------------------------------
// Angle

AngleOverlayKx::AngleOverlayKx() : length(0.1f), angle(0), end_x(0), end_y(0) {}

void AngleOverlayKx::Bind(int n, SparkFloatStruct* angle_record) {
    control[0] = n;
    record[0] = angle_record;
}

void AngleOverlayKx::HandleInteraction(InterType t, float px, float py) {
    // No view size check is needed, as nothing is divided by the width or height; only the stretch
    // is a divisor.
    if (t == INTER_DRAG && grabbed && owner)
        angle = direction(px, py, owner->view_width * x, owner->view_height * y, owner->Stretch());
    Interact(t, Hit(end_x, end_y, px, py) ? 1 : 0, px, py);
}

void AngleOverlayKx::HandleInteractionPlat(InterType t, float, float) {
    if (t != INTER_DRAG || !grabbed) return;
    angle = WriteDegrees(record[0], angle);
    update(control[0]);
}

// ---------------------------------------------------------------------------
// Circle

CircleOverlayKx::CircleOverlayKx() : size_x(0.1f), size_y(0.1f), angle(0), circular(0), dashed(0), handle{} {}

void CircleOverlayKx::Bind(int n, SparkFloatStruct* size_x_record, int m, SparkFloatStruct* size_y_record) {
    BindSizes(n, size_x_record, m, size_y_record);
}

void CircleOverlayKx::HandleInteraction(InterType t, float px, float py) {
    int hit = 0;
    // The first match wins, so where handles overlap on a small ellipse the lower number is
    // grabbed.
    for (int h = 1; h <= 3 && !hit; ++h) {
        if (circular && h != 2) continue;
        if (Hit(handle[h - 1][0], handle[h - 1][1], px, py)) hit = h;
    }
    // Only the width has to be positive, because both sizes are fractions of it.
    if (t == INTER_DRAG && grabbed && owner && owner->view_width > 0) {
        float w = static_cast<float>(owner->view_width);
        float cx = w * x, cy = owner->view_height * y;
        float d = std::hypot(px - cx, py - cy);
        if (grabbed == 2) {
            // The distance to the centre is the new radius, and the size is a diameter: with a
            // width of 1000, a pen 150 away gives 0.3. The direction of the pen does not matter.
            size_x = 2.0f * d / w;
        } else if (grabbed == 3) {
            size_y = 2.0f * d / w;
        } else if (size_x != 0.0f) {
            // The diagonal handle scales both radii, keeping their
            // ratio, so that its x follows the pen.
            double a = angle * kDegree, ratio = size_y / size_x;
            // The x offset of the drawn diagonal handle divided by rx, with ry written as ratio *
            // rx. At angle 0 it is cos 45, about 0.707: a pen 70.7 to the right gives rx = 100,
            // and with a ratio of 0.5 and a width of 1000 the sizes become 0.2 and 0.1. At zero
            // the handle's x does not depend on the size, so the sizes are left alone.
            double den = std::cos(a) * std::cos(-45 * kDegree) - std::sin(-45 * kDegree) * ratio * std::sin(a);
            if (den != 0.0) {
                double rx = (px - cx) / den;
                size_y = static_cast<float>(ratio * 2.0 * rx / w);
                size_x = static_cast<float>(2.0 * rx / w);
            }
        }
    }
    Interact(t, hit, px, py);
}

void CircleOverlayKx::HandleInteractionPlat(InterType t, float, float) {
    if (t != INTER_DRAG) return;
    // No test for a grabbed handle is needed here, since WriteSizes ignores 0.
    WriteSizes(grabbed, size_x, size_y);
}

// ---------------------------------------------------------------------------
// Rectangle

RectangleOverlayKx::RectangleOverlayKx() : size_x(0.1f), size_y(0.1f), angle(0), handle{}, square(0) {}

void RectangleOverlayKx::Bind(int n, SparkFloatStruct* size_x_record, int m, SparkFloatStruct* size_y_record) {
    BindSizes(n, size_x_record, m, size_y_record);
}

namespace {

// The pen's offset from the rectangle's centre in the rectangle's own frame.
void rectangle_frame(const RectangleOverlayKx& r, float px, float py, double& u1, double& u2) {
    // Dereferences the owner unchecked; callers must test it first.
    const OverlayKx& o = *r.owner;
    double k = o.Stretch();
    double dx = px - o.view_width * r.x, dy = py - o.view_height * r.y;
    double a = -r.angle * kDegree;
    // Undoes the rotation and stretch used for drawing. u1 compares with half the width and u2
    // with half the height, as u2 has the stretch put back in; both are in view units.
    u1 = dx * std::cos(a) - std::sin(a) * dy / k;
    u2 = std::sin(a) * k * dx + std::cos(a) * dy;
}

}  // namespace

void RectangleOverlayKx::HandleInteraction(InterType t, float px, float py) {
    int hit = 0;
    for (int h = 1; h <= 3 && !hit; ++h)
        if (Hit(handle[h - 1][0], handle[h - 1][1], px, py)) hit = h;
    if (t == INTER_DRAG && grabbed && owner && owner->view_width > 0 && owner->view_height > 0) {
        double u1, u2;
        rectangle_frame(*this, px, py, u1, u2);
        double w = owner->view_width, h = owner->view_height;
        if (grabbed == 1) {
            // The absolute value lets the pen be on any side of the centre: u1 = -150 in a view
            // 1000 wide gives a size of 0.3.
            size_x = static_cast<float>(2.0 * std::fabs(u1) / w);
            size_y = static_cast<float>(2.0 * std::fabs(u2) / h);
        } else if (grabbed == 2) {
            // On the handle's own axis the other coordinate is 0, so this equals the distance
            // along it; off the axis the full distance from the centre counts.
            size_x = static_cast<float>(2.0 * std::hypot(u1, u2) / w);
        } else {
            size_y = static_cast<float>(2.0 * std::hypot(u1, u2) / h);
        }
    }
    Interact(t, hit, px, py);
}

void RectangleOverlayKx::HandleInteractionPlat(InterType t, float px, float py) {
    if (t != INTER_DRAG) return;
    if (square) {
        // Linked sides: whatever handle moves, the width is what is kept.
        if (grabbed == 3 && owner && owner->view_width > 0) {
            double u1, u2;
            rectangle_frame(*this, px, py, u1, u2);
            size_x = static_cast<float>(2.0 * std::hypot(u1, u2) / owner->view_width);
        }
        // Only the first record and control are written. size_y may have been changed by the drag,
        // but a square widget is drawn from size_x alone.
        size_x = WriteFraction(record[0], size_x);
        update(control[0]);
        return;
    }
    WriteSizes(grabbed, size_x, size_y);
}
