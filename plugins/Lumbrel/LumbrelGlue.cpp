// Kx-Lumbrel's host glue: its controls, page and clips, generated through
// the framework's template.
#include "KxGlue.h"
#include "Lumbrel.h"

// Describes one plugin to the host from a single control list, which is expanded once for the
// control records and again by each of the two glue macros at the end. Each entry ties a host
// control number to a Lumbrel member; only the shape list and the match checkbox name a member
// callback, the rest pass nullptr. The spec then refers to controls by number alone, and carries
// the function that binds the on-screen handles.
#define LUMBREL_CONTROLS(C)                                                                                   \
    C(LIST, 6, shape, &Lumbrel::ShapeCB, 1, 0,                                                                \
      ("Shape: Circle  ", "Shape: Ellipse  ", "Shape: Polygon  ", "Shape: Image  "))                        \
    C(CHECKBOX, 13, match_radii, &Lumbrel::MatchRadiiCB, 1, "Match Radii   ", 1)                            \
    C(SIZE, 14, radius_x, nullptr, 1, "RadiusX: %.2f", 3, 0, 30, 0.05)                                        \
    C(SIZE, 15, radius_y, nullptr, 1, "RadiusY: %.2f", 3, 0, 30, 0.05)                                        \
    C(POSITION, 16, centre, nullptr, 1, 17, "Centre X: %.2f", "Centre Y: %.2f", 50, 50, 0, 100, 0, 100, 0.05) \
    C(SIZE, 18, radius_psf1, nullptr, 1, "RadiusPSF1: %.2f", 10, 0.1, 100, 0.05)                              \
    C(SIZE, 19, radius_psf2, nullptr, 1, "RadiusPSF2: %.2f", 15, 0.1, 100, 0.05)                              \
    C(FLOAT, 21, bright_emphasis, nullptr, 1, "Bright Emphasis: %.2f", 50, 1, 100, 1)                         \
    C(FLOAT, 22, rotation, nullptr, 1, "Rotation: %.2f", 0, -1000, 1000, 10)                                  \
    C(INTEGER, 23, sides, nullptr, 1, "Sides: %d", 6, 3, 20, 1)

KX_CONTROL_RECORDS(LUMBREL_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_GLUE_OVERLAY_PAGE_1
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Input")
KX_CLIP_LABEL_RECORD(1, "2: Spread")

namespace {

// The crosshair edits Centre X and Y; each circle's one handle edits its
// ring radius, which is both of its diameters.
void bind_lumbrel_widgets(Lumbrel& l) {
    // The implicit conversion needs OverlayKx to be an accessible base of Lumbrel; all three
    // handles get this same base pointer.
    OverlayKx* owner = &l;
    kx_glue_widget(l.centre_handle, owner, 0xffff, 0xffff, 0xffff, 0xffff);
    // 16 and 17 are the two numbers of the one centre entry, so both must change together with it.
    l.centre_handle.Bind(16, &SparkFloat16, &SparkFloat17);
    l.centre_handle.diagonals = 0;
    kx_glue_widget(l.inner_handle, owner, 0xffff, 0xffff, 0, 0xffff);
    // Giving 18 for both axes leaves the circle a single value, so it cannot become an ellipse.
    l.inner_handle.Bind(18, &SparkFloat18, 18, &SparkFloat18);
    kx_glue_widget(l.outer_handle, owner, 0xffff, 0xffff, 0, 0xffff);
    l.outer_handle.Bind(19, &SparkFloat19, 19, &SparkFloat19);
}

// Numbers here must match the control list: 17, for instance, exists only as the second number of
// the centre entry.
constexpr KxPluginSpec<Lumbrel> kLumbrelSpec = {
    "Kx-Lumbrel", "1", 1, 2, 2,
    1, {"Lumbrel"},
    2, {"Scene", "Spread"}, {&Lumbrel::input, &Lumbrel::spread}, &Lumbrel::result,
    "lumbrel.htm", false,
    {{"Size", {14, 15}}, {"Style", {23, 22, 21}}, {"ImageROI", {16, 17, 18, 19}}},
    {{14, "RadiusX"}, {15, "RadiusY"}, {23, "Sides"}, {22, "Rotation"}, {21, "Bright Emphasis"},
     {16, "Centre X"}, {17, "Centre Y"}, {18, "RadiusPSF1"}, {19, "RadiusPSF2"}},
    bind_lumbrel_widgets, nullptr,
};

}  // namespace

KX_GLUE(Lumbrel, LUMBREL_CONTROLS, kLumbrelSpec)
KX_GLUE_OVERLAY(Lumbrel, LUMBREL_CONTROLS, kLumbrelSpec)
