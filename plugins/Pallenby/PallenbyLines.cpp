// The lines the artist draws over the viewer, their overlay, the
// straightness measure and the fit of the radial coefficients, and the
// member callbacks of the panel.
#include "KxCallbacks.h"
#include "Pallenby.h"

#include <cmath>

#include "kx_heap.h"

namespace {

// How near the pen must be to a point to pick it, in fractions of the frame.
constexpr double kPickRadius = 0.01;
// Half the length of the pen cross, in overlay units.
constexpr float kPenCross = 50.0f;

// The one-parameter search: a first step, the factor a step shrinks by when
// the current value beats both neighbours, the smallest step and a bound on
// the rounds.
constexpr double kSearchStep = 0.5;
constexpr double kSearchShrink = 0.25;
// Eight shrinks take the step from 0.5 to about 7.6e-6, just under this bound, so a search takes
// at least eight rounds of three error measurements each.
constexpr double kSearchSmallest = 1e-5;
constexpr int kSearchMaxSteps = 1000;
// The alternation of the two searches ends when neither coefficient moves
// more than this, or after this many rounds.
constexpr double kFitSettled = 1e-5;
constexpr int kFitMaxRounds = 50;

// Overlay colours, 0..65535.
constexpr int kFull = 65535;

// A line of two points is its own chord and has no interior point to measure, so it says nothing
// about straightness.
bool fittable(const PolyLine2DKx* line) { return line->count > 2; }

}  // namespace

// ---------------------------------------------------------------------------
// The pen

PallenbyLinePenOverlayKx::PallenbyLinePenOverlayKx() : pen_x(0), pen_y(0), effect(nullptr) {}

// A press decides through grabbed whether the gesture edits anything, drags move a point, and the
// release carries out what remains. The mode is read afresh on each event.
void PallenbyLinePenOverlayKx::HandleInteraction(InterType t, float x, float y) {
    // Without a view size there is nothing to divide by, so the pen keeps its previous position.
    if (owner && owner->view_width > 0 && owner->view_height > 0) {
        pen_x = x / static_cast<float>(owner->view_width);
        pen_y = y / static_cast<float>(owner->view_height);
    }
    if (!effect || !effect->lines) return;
    Pallenby& e = *effect;
    // The effect keeps its own copy because RenderOverlay draws the pen cross and the pending
    // segment from it.
    e.pen_x = pen_x;
    e.pen_y = pen_y;
    const tagDPT2 pen{pen_x, pen_y};
    const int edit = e.line_edit_mode;

    if (t == INTER_PRESS) {
        active = 1;
        grabbed = 0;
        // Adding needs no hit on an existing line: a press anywhere counts, and the point goes in
        // where the pen is released.
        if (edit == Pallenby::kEditAddLine) {
            grabbed = 1;
        } else if (edit >= Pallenby::kEditDeleteLine && edit <= Pallenby::kEditInsertPoint) {
            e.current_line = e.lines->pick_line(pen, kPickRadius);
            if (e.current_line) {
                grabbed = e.current_line->pick_point(pen, kPickRadius) >= 0;
                // The insertion happens on the press, so the set_point below and the drags that
                // follow work on the lengthened line. The release has nothing left to do for this
                // mode.
                if (grabbed && edit == Pallenby::kEditInsertPoint) e.current_line->insert_point(e.current_line->selected);
            }
        }
    }
    if ((t == INTER_PRESS || t == INTER_DRAG) && grabbed && e.current_line &&
        (edit == Pallenby::kEditMovePoint || edit == Pallenby::kEditInsertPoint))
        e.current_line->set_point(pen, -1);

    if (t == INTER_RELEASE && grabbed) {
        switch (edit) {
        case Pallenby::kEditAddLine:
            // A line that has gone (deleted, or every line killed) cannot
            // take the point: it starts a new one.
            if (e.new_line || !e.current_line) {
                e.current_line = e.lines->new_line(-1);
                // Later releases now extend this same line, until LineEditCB sets the flag again.
                e.new_line = 0;
            }
            if (e.current_line) e.current_line->add_point(pen);
            break;
        case Pallenby::kEditDeleteLine:
            // The pen is tested again where it is released, so moving it away from the line's
            // points after the press cancels the deletion. Delete Point below works the same way.
            if (e.current_line && e.current_line->pick_point(pen, kPickRadius) >= 0) {
                e.lines->delete_line(e.current_line);
                // The overlay and the next pen event both use current_line, so it must not keep
                // pointing at the deleted line.
                e.current_line = nullptr;
            }
            break;
        case Pallenby::kEditMovePoint:
            if (e.current_line) e.current_line->set_point(pen, -1);
            break;
        case Pallenby::kEditDeletePoint:
            if (e.current_line && e.current_line->pick_point(pen, kPickRadius) >= 0) e.current_line->delete_point(-1);
            break;
        default: break;
        }
        grabbed = 0;
    }
    HandleInteractionPlat(t, x, y);
}

// The centre can be dragged in No Action alone; every other mode sends the pen to the lines.
// RenderOverlay makes the same split, so the handle on view is the one that responds.
void Pallenby::HandleInteraction(InterType t, float x, float y) {
    if (line_edit_mode == kEditNone) centre_handle.HandleInteraction(t, x, y);
    else line_pen.HandleInteraction(t, x, y);
}

// ---------------------------------------------------------------------------
// The overlay

void Pallenby::RenderOverlay() {
    BeginRender();
    const float vw = static_cast<float>(view_width), vh = static_cast<float>(view_height);
    if (line_edit_mode == kEditNone) {
        centre_handle.x = static_cast<float>(centre_ctl.x);
        centre_handle.y = static_cast<float>(centre_ctl.y);
        DrawCrosshairOverlay(&centre_handle);
    } else {
        const float px = pen_x * vw, py = pen_y * vh;
        SetColour(kFull, kFull, 10000, kFull);
        DrawLine(px - kPenCross, py, px + kPenCross, py);
        DrawLine(px, py - kPenCross, px, py + kPenCross);
    }
    for (PolyLine2DKx* line = lines ? lines->head : nullptr; line; line = line->next) {
        if (line == current_line) SetColour(20000, kFull, 10000, kFull);
        else SetColour(20000, 10000, kFull, kFull);
        // Each point from the second on is joined to the one before it, so a line of one point
        // shows as a bare handle.
        for (int i = 0; i < line->count; ++i) {
            const float x = static_cast<float>(line->points[i].x) * vw, y = static_cast<float>(line->points[i].y) * vh;
            if (i > 0)
                DrawLine(static_cast<float>(line->points[i - 1].x) * vw, static_cast<float>(line->points[i - 1].y) * vh,
                         x, y);
            DrawHandle(x, y, false);
        }
        // The pending segment shows what the next release would add. It is left out while new_line
        // is set, because that release starts a separate line.
        if (line == current_line && line_edit_mode == kEditAddLine && line->count > 0 && !new_line) {
            const tagDPT2& end = line->points[line->count - 1];
            SetColour(kFull, kFull, 10000, kFull);
            DrawLine(static_cast<float>(end.x) * vw, static_cast<float>(end.y) * vh, pen_x * vw, pen_y * vh);
        }
    }
    if (fit_points && fit_point_count > 0) {
        SetColour(kFull, 0, 0, kFull);
        for (int i = 0; i < fit_point_count; ++i)
            DrawHandle(static_cast<float>(fit_points[i].x), static_cast<float>(fit_points[i].y), false);
    }
    EndRender();
}

// ---------------------------------------------------------------------------
// The fit

double Pallenby::MeasureError(double value, bool second) {
    // The model takes its coefficients from the members, so the trial value stands in for one of
    // them during the measurement and the kept value goes back before the return. The other
    // coefficient stays at its current value.
    float& coefficient = second ? k2 : k1;
    const float kept = coefficient;
    coefficient = static_cast<float>(value);
    // Every trial refills the markers from the start, so they show the latest trial measured.
    fit_point_count = 0;
    double error = 0.0;
    const double w = width, h = height;
    // Line points are fractions of the frame and the model works in pixels: with a width of 1920,
    // an x of 0.25 goes in as 480.
    auto mapped = [&](const tagDPT2& p) {
        tagDPT2 out;
        MapUndistortedToDistorted(tagDPT2{p.x * w, p.y * h}, out);
        return out;
    };
    for (PolyLine2DKx* line = lines ? lines->head : nullptr; line; line = line->next) {
        if (!fittable(line)) continue;
        const int n = line->count;
        // The chord joins the mapped end points, so it moves with the trial value and has to be
        // found anew for each one.
        const tagDPT2 a = mapped(line->points[0]);
        const tagDPT2 b = mapped(line->points[n - 1]);
        // Without room for the points (their allocation failed) the sum is
        // still measured; only the overlay's markers are missing.
        tagDPT2* keep = fit_points && fit_point_count + n <= fit_capacity ? fit_points + fit_point_count : nullptr;
        // The two ends lie on the chord by construction, so the interior points alone add to the
        // sum. Nothing is divided by the count: a line of ten points adds eight terms and a line
        // of three adds one.
        for (int i = 1; i < n - 1; ++i) {
            const tagDPT2 p = mapped(line->points[i]);
            error += dist_from_point_to_line_2D(p, a, b);
            if (keep) keep[i] = p;
        }
        if (keep) {
            keep[0] = a;
            keep[n - 1] = b;
            fit_point_count += n;
        }
    }
    coefficient = kept;
    return error;
}

namespace {

// Steps towards the lower of the two neighbours, shrinking the step when the
// current value beats both; ties go to x + b.
template <class Error>
float search(double x, Error error) {
    // For an error of |x - 0.3| and a start at 0, x moves to 0.5, the step shrinks to 0.125, x
    // moves to 0.375 and then 0.25, and the step shrinks to 0.03125.
    double b = kSearchStep;
    int steps = 0;
    do {
        const double e0 = error(x), e_plus = error(x + b), e_minus = error(x - b);
        // Both comparisons are strict, so an error that is flat around x moves x on without
        // shrinking the step; the bound on the rounds is what ends such a search.
        if (e0 < e_plus && e0 < e_minus) b *= kSearchShrink;
        else if (e_minus < e_plus) x -= b;
        else x += b;
        ++steps;
    } while (b > kSearchSmallest && steps < kSearchMaxSteps);
    return static_cast<float>(x);
}

}  // namespace

// Fits one coefficient at a time, each search starting from the value the last round left. A false
// return comes before anything is changed, so the caller has no coefficients or controls to
// restore.
bool Pallenby::OptimizeK1K2() {
    if (!lines) return false;
    int total = 0;
    bool any = false;
    for (PolyLine2DKx* line = lines->head; line; line = line->next) {
        // Short lines are counted too, which makes the total an upper bound on the points
        // MeasureError stores.
        total += line->count;
        any = any || fittable(line);
    }
    if (!any) return false;
    // The model needs the frame size; before the first frame there is none.
    if (width <= 0 || height <= 0) return false;

    FreeFitPoints();
    fit_points = static_cast<tagDPT2*>(kx_malloc(static_cast<size_t>(total) * sizeof(tagDPT2), __FILE__, __LINE__));
    if (fit_points) {
        fit_capacity = total;
        fit_point_count = total;
    }

    // The fit starts from a model with no curvature, a middle centre and zero coefficients,
    // replacing the artist's values; the squeeze stays and takes part in the fit. Members and
    // controls are set together, the centre as pixels in the member and as a fraction in the
    // control.
    x_curvature = y_curvature = 0.0f;
    centre_x = static_cast<float>(width / 2.0);
    centre_y = static_cast<float>(height / 2.0);
    k1 = k2 = 0.0f;
    xcurvature_ctl.SetValue(frame, 0.0);
    ycurvature_ctl.SetValue(frame, 0.0);
    centre_ctl.SetValue(frame, 0.5, 0.5);
    radial1_ctl.SetValue(frame, 0.0);
    radial2_ctl.SetValue(frame, 0.0);

    for (int round = 0; round < kFitMaxRounds; ++round) {
        const float previous_k1 = k1, previous_k2 = k2;
        k1 = search(k1, [this](double v) { return MeasureError(v, false); });
        // This search already uses the k1 just found, which can shift the best k1 in turn; hence
        // the repeated rounds.
        k2 = search(k2, [this](double v) { return MeasureError(v, true); });
        radial1_ctl.SetValue(frame, k1);
        radial2_ctl.SetValue(frame, k2);
        // The first round cannot end the loop, so k1 is searched at least once more after k2 has
        // been fitted.
        if (round > 0 && std::fabs(k1 - previous_k1) < kFitSettled && std::fabs(k2 - previous_k2) < kFitSettled) break;
    }
    // Running out of rounds also counts as success, with the last values kept.
    return true;
}

// ---------------------------------------------------------------------------
// Member callbacks

void Pallenby::LineEditCB(ListControlKx* control, double) {
    const int previous = line_edit_mode;
    line_edit_mode = control->value;
    if (line_edit_mode == kEditNone) current_line = nullptr;
    // Choosing Add Line again while it is already the mode keeps extending the current line;
    // coming from another mode starts a new one.
    if (line_edit_mode == kEditAddLine && previous != kEditAddLine) new_line = 1;
}

void Pallenby::KillLinesCB(ButtonControlKx*, double) {
    if (!lines) return;
    lines->reset();
    current_line = nullptr;
    // The markers were measured from the lines just removed, so they go with them.
    FreeFitPoints();
    line_edit_mode = kEditNone;
    line_edit_ctl.SetValue(frame, kEditNone);
}

void Pallenby::AutoCB(ButtonControlKx*, double) {
    // Lines too short to fit pass this test and end in the second message below instead.
    if (!lines || !lines->head) {
        char text[] = "Need drawn lines to auto remove.";
        PrintError(text);
        return;
    }
    // The member and the list are saved separately, so a failed fit gives each its own value back.
    // The view stays on Result either way.
    const int previous_mode = mode, previous_list = mode_ctl.value;
    mode = kModeAutoRemove;
    mode_ctl.SetValue(frame, kModeAutoRemove);
    view_ctl.SetValue(frame, kViewResult);
    if (!OptimizeK1K2()) {
        mode = previous_mode;
        mode_ctl.SetValue(frame, previous_list);
        char text[] = "Optimization failed.";
        PrintError(text);
    }
}

// Goes further than the reset at the start of a fit: squeeze, sampling, magnification, mode and
// view return to fixed values too, and the drawn lines are dropped.
void Pallenby::ResetCB(ButtonControlKx*, double) {
    x_curvature = y_curvature = 0.0f;
    xcurvature_ctl.SetValue(frame, 0.0);
    ycurvature_ctl.SetValue(frame, 0.0);
    centre_x = static_cast<float>(width / 2.0);
    centre_y = static_cast<float>(height / 2.0);
    centre_ctl.SetValue(frame, 0.5, 0.5);
    k1 = k2 = 0.0f;
    radial1_ctl.SetValue(frame, 0.0);
    radial2_ctl.SetValue(frame, 0.0);
    mode = kModeRemove;
    mode_ctl.SetValue(frame, kModeRemove);
    view_ctl.SetValue(frame, kViewResult);
    squeeze = 1.0f;
    squeeze_ctl.SetValue(frame, 1.0);
    sampling = kSharpCubic;
    sampling_ctl.SetValue(frame, kSharpCubic);
    magnify = 1.0f;
    magnify_ctl.SetValue(frame, 1.0);
    line_edit_mode = kEditNone;
    line_edit_ctl.SetValue(frame, kEditNone);
    if (lines) lines->reset();
    // Cleared along with the set, since the line it pointed to belonged there.
    current_line = nullptr;
    FreeFitPoints();
}
