// OverlayKx primitives and the widgets, drawn on a real OpenGL context and
// read back from the GL call recorder.
#include "KxOverlay.h"
#include "glrecorder.h"
#include "overlay.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

using sparkhost::GlPrimitive;

constexpr double kPi = 3.14159265358979323846;

// Fixture for the drawing and pen tests. A widget test sets fields as fractions of the 200 x 100
// view, draws once so that the widget stores its handle positions in view pixels, then sends pen
// events at those positions and reads the bound records, which hold percent.
class OverlayTest : public testing::Test {
protected:
    void SetUp() override {
        std::string error;
        // A fatal failure in SetUp makes gtest skip the test body, so no test draws without a
        // context.
        ASSERT_TRUE(canvas.open(200, 100, error)) << error;
        view.SetView(200, 100, 1.0f, 1.0f, 1.0f);
    }
    // Returns only the primitives issued while `draw` runs, since the recorder starts just before
    // it and stops just after. Widget tests also call it for its side effect, the handle layout,
    // and drop the result.
    template <class F>
    std::vector<GlPrimitive> record(F draw) {
        sparkhost::GlRecorder r;
        r.start();
        draw();
        r.stop();
        return r.primitives();
    }
    // Only the value and its limits matter to these tests; a drag must leave Value within min and
    // max.
    static SparkFloatStruct record_of(float value, float min, float max) {
        return {value, min, max, 1, 0, 0, "", nullptr};
    }

    // Members are destroyed in reverse order, so the view goes first, then the canvas with its
    // context, and the host last.
    sparkhost::Host host;  // answers sparkControlUpdate
    sparkhost::OverlayCanvas canvas;
    OverlayKx view;
};

TEST_F(OverlayTest, EllipseStepsAndSmallSizes) {
    // The expected step is 360 / (width * pi / n) degrees with n = 4. Width 20 gives 360 / 15.708
    // = 22.918; width 5 would give about 91.7 and is held at 36.
    struct Case {
        const char* why;
        float w, h;
        double step;  // 0: nothing drawn
    } cases[] = {
        {"narrower than 5", 4.9f, 50, 0},
        {"lower than 5", 50, 4.9f, 0},
        {"width 1000 at n = 4", 1000, 1000, 360.0 / (1000 * kPi / 4)},
        {"width 20", 20, 20, 22.918},
        {"the step stops at 36 degrees", 5, 5, 36},
    };
    for (const Case& c : cases) {
        auto p = record([&] { view.DrawEllipse(100, 50, c.w, c.h, 0, 0, 4, 0, 360); });
        if (c.step == 0) {
            // Either no primitive at all or one without vertices counts as nothing drawn.
            EXPECT_TRUE(p.empty() || p[0].vertices.empty()) << c.why;
            continue;
        }
        ASSERT_EQ(p.size(), 1u) << c.why;
        const auto& v = p[0].vertices;
        // Two segments at least: with a single one, the closing check below would compare the
        // first vertex with itself.
        ASSERT_GE(v.size(), 4u) << c.why;
        // The first segment runs from angle 0 to one step.
        double a = std::atan2((v[1].second - 50) / (c.h / 2), (v[1].first - 100) / (c.w / 2)) * 180 / kPi;
        EXPECT_NEAR(a, c.step, 1e-3) << c.why;
        // Closed: the last segment joins the first point to the last.
        EXPECT_EQ(v[v.size() - 2], v[0]) << c.why;
    }
}

// The ten pixels split into five dashes of 2. The first, third and fifth are left out, so the
// strokes are 2 to 4 and 6 to 8.
TEST_F(OverlayTest, DottedLineDrawsEverySecondDash) {
    auto p = record([&] { view.DrawLineDotted(0, 0, 10, 0, 2); });
    ASSERT_EQ(p.size(), 1u);
    std::vector<std::pair<float, float>> want = {{2, 0}, {4, 0}, {6, 0}, {8, 0}};
    EXPECT_EQ(p[0].vertices, want);
    // A dash length below one would never end: drawn solid.
    p = record([&] { view.DrawLineDotted(0, 0, 10, 0, 0); });
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].vertices.size(), 2u);
}

TEST_F(OverlayTest, HandleAndToleranceShrinkWithZoom) {
    // Only the zoom, the last argument, differs from SetUp. The handle's half side is 5 / zoom,
    // here 2.5, so the square around (10, 20) runs from 7.5 to 12.5 and from 17.5 to 22.5.
    view.SetView(200, 100, 1, 1, 2.0f);
    EXPECT_FLOAT_EQ(view.GrabHandleSize(), 2.5f);
    auto p = record([&] { view.DrawHandle(10, 20, false); });
    ASSERT_EQ(p.size(), 1u);
    EXPECT_EQ(p[0].mode, static_cast<unsigned>(GL_POLYGON));
    std::vector<std::pair<float, float>> want = {{7.5f, 17.5f}, {12.5f, 17.5f}, {12.5f, 22.5f}, {7.5f, 22.5f}};
    EXPECT_EQ(p[0].vertices, want);
}

TEST_F(OverlayTest, TextFromTheStrokeFont) {
    // Both characters lie below the space, so they add nothing to the returned advance.
    EXPECT_FLOAT_EQ(view.DrawText(0, 0, "\x01\x1f", 1, 1, 1), 0.0f);
    EXPECT_FLOAT_EQ(view.DrawText(0, 0, " ", 2, 1, 0), 32.0f);
    // "A" of the simplex Roman font: two legs from the apex and the bar.
    auto p = record([&] { EXPECT_FLOAT_EQ(view.DrawText(10, 20, "A", 1, 1, 1), 18.0f); });
    ASSERT_EQ(p.size(), 1u);
    // Glyph coordinates are added to the text position (10, 20): the apex (19, 41) is glyph point
    // (9, 21). The vertices come in pairs, one pair a stroke, which is why the apex appears twice.
    std::vector<std::pair<float, float>> want = {{19, 41}, {11, 20}, {19, 41}, {27, 20}, {14, 27}, {24, 27}};
    EXPECT_EQ(p[0].vertices, want);
    const int* a = kx_overlay_glyphs['A' - kGlyphFirst];
    EXPECT_EQ(a[0], 8);
    // The second entry is the advance, the same 18 that DrawText returned at scale 1.
    EXPECT_EQ(a[1], 18);
}

TEST_F(OverlayTest, CrosshairHitDragClampAndRelease) {
    // The limits differ from 0 to 100 on the x axis so that the clamp is seen to come from the
    // record and not from the edge of the view.
    SparkFloatStruct rx = record_of(50, -10, 110), ry = record_of(50, 0, 100);
    CrosshairOverlayKx w;
    w.SetOwner(&view);
    w.Bind(6, &rx, &ry);
    w.x = 0.5f;
    w.y = 0.5f;
    record([&] { view.DrawCrosshairOverlay(&w); });
    ASSERT_FLOAT_EQ(w.handle_x, 100);
    ASSERT_FLOAT_EQ(w.handle_y, 50);
    // Exactly the tolerance away misses; just inside hits.
    w.HandleInteraction(INTER_PRESS, 105, 50);
    EXPECT_EQ(w.grabbed, 0);
    w.HandleInteraction(INTER_RELEASE, 105, 50);
    EXPECT_EQ(w.grabbed, 0);
    // 4.9 pixels off on both axes is nearly 7 pixels away in a straight line, yet it hits: the
    // tolerance of 5 applies to each axis on its own.
    w.HandleInteraction(INTER_HOVER, 104.9f, 54.9f);
    EXPECT_EQ(w.hover, 1);
    w.HandleInteraction(INTER_PRESS, 104.9f, 54.9f);
    EXPECT_EQ(w.grabbed, 1);
    // Pixel 300 of 200 is 150 percent, limited to 110; pixel -20 of 100 is -20 percent, limited to
    // 0. The widget's own fractions must follow the limited values, 1.1 and 0.
    w.HandleInteraction(INTER_DRAG, 300, -20);
    EXPECT_FLOAT_EQ(rx.Value, 110);
    EXPECT_FLOAT_EQ(ry.Value, 0);
    EXPECT_FLOAT_EQ(w.x, 1.1f);
    EXPECT_FLOAT_EQ(w.y, 0.0f);
    // Bind got only the index 6; the y record is reported under the next one, 7. The hover, press
    // and drag together tell the host once for each axis.
    EXPECT_EQ(host.control_updates(6), 1);
    EXPECT_EQ(host.control_updates(7), 1);
    w.HandleInteraction(INTER_RELEASE, 300, -20);
    EXPECT_EQ(w.grabbed, 0);
}

TEST_F(OverlayTest, LineDragKeepsLengthAndDirection) {
    // Limits this wide keep the clamp out of play, so the results show the pure shift.
    SparkFloatStruct r[4] = {record_of(10, -100, 200), record_of(20, -100, 200), record_of(30, -100, 200),
                             record_of(60, -100, 200)};
    LineOverlayKx w;
    w.SetOwner(&view);
    w.Bind(10, &r[0], &r[1], 12, &r[2], &r[3]);
    w.x = 0.1f, w.y = 0.2f, w.end_x = 0.3f, w.end_y = 0.6f;
    record([&] { view.DrawLineOverlay(&w); });
    w.HandleInteraction(INTER_PRESS, w.mid_x, w.mid_y);
    ASSERT_EQ(w.grabbed, 1);
    // The line runs from (20, 20) to (60, 60) in pixels with its middle at (40, 40). The pen moves
    // the middle by (60, 10), so the ends become (80, 30) and (120, 70), which are 40, 30, 60 and
    // 70 percent.
    w.HandleInteraction(INTER_DRAG, 100, 50);
    EXPECT_NEAR(r[0].Value, 40, 1e-3);
    EXPECT_NEAR(r[1].Value, 30, 1e-3);
    EXPECT_NEAR(r[2].Value, 60, 1e-3);
    EXPECT_NEAR(r[3].Value, 70, 1e-3);
}

TEST_F(OverlayTest, AngleFollowsThePenByQuadrant) {
    SparkFloatStruct ra = record_of(0, 0, 360);
    AngleOverlayKx w;
    w.SetOwner(&view);
    w.Bind(20, &ra);
    w.x = 0.5f, w.y = 0.5f, w.length = 0.1f, w.angle = 0;
    // The pivot is (100, 50), and angles grow from +x towards +y. The pen at (130, 80) is (30, 30)
    // away, hence 45 degrees; straight towards smaller y reads 270, not -90.
    struct Case {
        float px, py, degrees;
    } cases[] = {{100, 20, 270}, {150, 50, 0}, {50, 50, 180}, {100, 90, 90}, {130, 80, 45}};
    for (const Case& c : cases) {
        // Each drag turns the widget, so it is drawn again to refresh the end point that the next
        // press aims at.
        record([&] { view.DrawAngleOverlay(&w); });
        w.HandleInteraction(INTER_PRESS, w.end_x, w.end_y);
        ASSERT_EQ(w.grabbed, 1);
        w.HandleInteraction(INTER_DRAG, c.px, c.py);
        EXPECT_NEAR(ra.Value, c.degrees, 1e-3) << c.px << "," << c.py;
        w.HandleInteraction(INTER_RELEASE, c.px, c.py);
    }
}

TEST_F(OverlayTest, CircularCircleOffersOnlyItsRadiusHandle) {
    SparkFloatStruct rs = record_of(20, 0, 1000);
    CircleOverlayKx w;
    w.SetOwner(&view);
    // Both sizes share one record and one index, as a circular circle has a single size.
    w.Bind(8, &rs, 8, &rs);
    w.x = 0.5f, w.y = 0.5f, w.size_x = w.size_y = 0.2f, w.circular = 1;
    auto p = record([&] { view.DrawCircleOverlay(&w); });
    int handles = 0;
    // A handle is drawn as one GL_POLYGON, so counting that mode counts handles.
    for (const GlPrimitive& q : p) handles += q.mode == GL_POLYGON;
    EXPECT_EQ(handles, 1);
    EXPECT_FLOAT_EQ(w.handle[1][0], 120);
    EXPECT_FLOAT_EQ(w.handle[1][1], 50);
    // Whatever positions the other two slots hold, a press there must grab nothing while the
    // circle is circular. `grabbed` is the slot number plus one, so the radius handle in slot 1
    // reads as 2 below.
    w.HandleInteraction(INTER_PRESS, w.handle[2][0], w.handle[2][1]);
    EXPECT_EQ(w.grabbed, 0);
    w.HandleInteraction(INTER_PRESS, w.handle[0][0], w.handle[0][1]);
    EXPECT_EQ(w.grabbed, 0);
    w.HandleInteraction(INTER_PRESS, 120, 50);
    ASSERT_EQ(w.grabbed, 2);
    w.HandleInteraction(INTER_DRAG, 100, 80);
    EXPECT_FLOAT_EQ(rs.Value, 30);  // 30 pixels from the centre: a 60 of 200 diameter
}

// A 40 x 40 rectangle in the middle of the 200 x 100 view: the corner
// handle sets both sizes, the side handles one each, every write limited to
// its record; a square one keeps and writes only its width.
TEST_F(OverlayTest, RectangleHandlesSetTheirSizes) {
    // The height stops at 50 while the width is practically free, so the cases can tell a limited
    // axis from an unlimited one.
    SparkFloatStruct rw = record_of(20, 0, 1000), rh = record_of(40, 0, 50);
    RectangleOverlayKx w;
    w.SetOwner(&view);
    w.Bind(8, &rw, 9, &rh);
    w.x = 0.5f, w.y = 0.5f, w.size_x = 0.2f, w.size_y = 0.4f, w.angle = 0;
    auto p = record([&] { view.DrawRectangleOverlay(&w); });
    int handles = 0;
    for (const GlPrimitive& q : p) handles += q.mode == GL_POLYGON;
    EXPECT_EQ(handles, 3);
    const float expect[3][2] = {{120, 30}, {120, 50}, {100, 30}};  // corner, side, bottom
    for (int h = 0; h < 3; ++h) {
        EXPECT_NEAR(w.handle[h][0], expect[h][0], 1e-3) << "handle " << h + 1;
        EXPECT_NEAR(w.handle[h][1], expect[h][1], 1e-3) << "handle " << h + 1;
    }

    // The cases build on each other, each press aiming at the shape the previous drag left. In the
    // first the pen is 30 and 15 pixels from the centre, giving 60 x 30 pixels, or 30 percent of
    // each side; that puts the corner at (130, 35), where the second case presses.
    struct Case {
        float press_x, press_y, pen_x, pen_y;
        int grabbed;
        float width, height;  // host percent after the drag
        const char* why;
    } cases[] = {
        {120, 30, 130, 35, 1, 30, 30, "the corner sets both sizes"},
        {130, 35, 130, 10, 1, 30, 50, "a height beyond its record stops at the record's maximum"},
        {130, 50, 100, 85, 2, 35, 50, "the side handle sets the width from the pen's distance"},
        {100, 25, 80, 85, 3, 35, 50, "the bottom handle sets the height, limited again"},
    };
    for (const Case& c : cases) {
        record([&] { view.DrawRectangleOverlay(&w); });
        w.HandleInteraction(INTER_PRESS, c.press_x, c.press_y);
        ASSERT_EQ(w.grabbed, c.grabbed) << c.why;
        w.HandleInteraction(INTER_DRAG, c.pen_x, c.pen_y);
        EXPECT_NEAR(rw.Value, c.width, 1e-3) << c.why;
        EXPECT_NEAR(rh.Value, c.height, 1e-3) << c.why;
        w.HandleInteraction(INTER_RELEASE, c.pen_x, c.pen_y);
        EXPECT_EQ(w.grabbed, 0);
    }

    // The height record already stands at its limit of 50, so its value alone could not show an
    // unwanted write; the update count can.
    int height_updates = host.control_updates(9);
    w.square = 1;
    auto q = record([&] { view.DrawRectangleOverlay(&w); });
    handles = 0;
    for (const GlPrimitive& prim : q) handles += prim.mode == GL_POLYGON;
    EXPECT_EQ(handles, 2) << "a square has no height handle";
    w.HandleInteraction(INTER_PRESS, w.handle[1][0], w.handle[1][1]);
    ASSERT_EQ(w.grabbed, 2);
    // 50 pixels from the centre make a width of 100 of 200 pixels, 50 percent.
    w.HandleInteraction(INTER_DRAG, 150, 50);
    EXPECT_NEAR(rw.Value, 50, 1e-3);
    EXPECT_NEAR(rh.Value, 50, 1e-3);
    EXPECT_EQ(host.control_updates(9), height_updates) << "a square writes its width only";
}

// The pointy angle's arrow head sits at the end, its two strokes 40 / zoom
// long at 20 degrees either side of the way back to the pivot.
TEST_F(OverlayTest, PointyAngleArrowPointsBackAtThePivot) {
    AngleOverlayKx w;
    w.SetOwner(&view);
    w.x = 0.5f, w.y = 0.5f, w.length = 0.25f, w.angle = 0;  // pivot (100, 50), end (150, 50)
    auto p = record([&] { view.DrawPointyAngleOverlay(&w); });
    EXPECT_FLOAT_EQ(w.end_x, 150);
    EXPECT_FLOAT_EQ(w.end_y, 50);
    ASSERT_FALSE(p.empty());
    // The arrow head is expected as the last primitive, with each stroke starting at the end
    // point.
    const GlPrimitive& head = p.back();
    ASSERT_EQ(head.mode, GL_LINES);
    ASSERT_EQ(head.vertices.size(), 4u);
    // About 37.59 back along the shaft and 13.68 to either side, so the stroke tips lie near
    // (112.41, 36.32) and (112.41, 63.68).
    const double c = 40 * std::cos(20 * kPi / 180), s = 40 * std::sin(20 * kPi / 180);
    for (int i = 0; i < 2; ++i) {
        EXPECT_NEAR(head.vertices[2 * i].first, 150, 1e-3);
        EXPECT_NEAR(head.vertices[2 * i].second, 50, 1e-3);
        EXPECT_NEAR(head.vertices[2 * i + 1].first, 150 - c, 1e-3);
    }
    // The sum and the absolute difference of the two tips' y check symmetry about y = 50 and the
    // spread without fixing which stroke is drawn first.
    EXPECT_NEAR(head.vertices[1].second + head.vertices[3].second, 100, 1e-3);
    EXPECT_NEAR(std::fabs(head.vertices[1].second - head.vertices[3].second), 2 * s, 1e-3);
}

}  // namespace
