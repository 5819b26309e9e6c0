// Kx-Pallenby's host glue: its controls, page and clip, generated through the
// framework's template.
//
// Two host controls carry number 27: the template's Blend slider (a float
// record) and this plug-in's Reset button (a push record). The host tells
// records apart by kind as well as number, so both keep the number.
#include "KxGlue.h"
#include "Pallenby.h"

#define PALLENBY_CONTROLS(C)                                                                                    \
    C(FLOAT, 6, radial1_ctl, nullptr, 1, "Radial1: %.3f", 0, -1, 3, 0.001)                                      \
    C(FLOAT, 7, radial2_ctl, nullptr, 1, "Radial2: %.3f", 0, -1, 3, 0.001)                                      \
    C(FLOAT, 8, xcurvature_ctl, nullptr, 1, "XCurvature: %.3f", 0, -1, 1, 0.001)                                \
    C(FLOAT, 9, ycurvature_ctl, nullptr, 1, "YCurvature: %.3f", 0, -1, 1, 0.001)                                \
    C(POSITION, 13, centre_ctl, nullptr, 1, 14, "Centre X: %.2f", "Centre Y: %.2f", 50, 50, 0, 100, 0, 100,     \
      0.05)                                                                                                     \
    C(FLOAT, 16, squeeze_ctl, nullptr, 1, "Squeeze: %.3f", 1, 0.5, 5, 0.001)                                    \
    C(LIST, 17, sampling_ctl, nullptr, 1, 3,                                                                    \
      ("Sampling: Nearest  ", "Sampling: Linear  ", "Sampling: Cubic  ", "Sampling: SharpCubic  ",              \
       "Sampling: BSpline  "))                                                                                  \
    C(FLOAT, 18, magnify_ctl, nullptr, 1, "Magnify: %.3f", 1, 0.2, 5, 0.001)                                    \
    C(LIST, 20, line_edit_ctl, &Pallenby::LineEditCB, 1, 0,                                                     \
      ("LineEdit: No Action  ", "LineEdit: Add Line  ", "LineEdit: Delete Line  ", "LineEdit: Move Point  ",    \
       "LineEdit: Delete Point  ", "LineEdit: Insert Point  "))                                                 \
    C(BUTTON, 21, kill_lines_ctl, &Pallenby::KillLinesCB, 1, "KillLines   ")                                    \
    C(BUTTON, 22, auto_find_ctl, &Pallenby::AutoCB, 1, "AutoFind   ")                                           \
    C(LIST, 23, mode_ctl, nullptr, 1, 0, ("Mode: Remove  ", "Mode: Add  ", "Mode: Auto Remove  "))              \
    C(LIST, 24, view_ctl, nullptr, 1, 0, ("View: Result  ", "View: Input  "))                                   \
    C(BUTTON, 27, reset_ctl, &Pallenby::ResetCB, 1, "Reset   ")

KX_CONTROL_RECORDS(PALLENBY_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_GLUE_OVERLAY_PAGE_1
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Clip to process")

namespace {

// The crosshair edits the centre; the line pen belongs to the effect's own
// overlay and edits no host record.
void bind_pallenby_widgets(Pallenby& p) {
    OverlayKx* owner = &p;
    kx_glue_widget(p.centre_handle, owner, 65535, 65535, 0, 65535);
    p.centre_handle.Bind(13, &SparkFloat13, &SparkFloat14);
    p.centre_handle.diagonals = 0;
    kx_glue_widget(p.line_pen, owner, 65535, 65535, 65535, 65535);
    p.line_pen.effect = &p;
}

constexpr KxPluginSpec<Pallenby> kPallenbySpec = {
    "Kx-Pallenby", "1", 1, 2, 2,
    1, {"Pallenby"},
    1, {"Input"}, {&Pallenby::source}, &Pallenby::result,
    "pallenby.htm", false,
    {{"Lens", {6, 7, 8, 9, 13, 14, 16, 18}}},
    {{6, "Radial1"}, {7, "Radial2"}, {8, "XCurvature"}, {9, "YCurvature"}, {13, "Centre X"}, {14, "Centre Y"},
     {16, "Squeeze"}, {18, "Magnify"}},
    bind_pallenby_widgets, nullptr,
};

}  // namespace

KX_GLUE(Pallenby, PALLENBY_CONTROLS, kPallenbySpec)
KX_GLUE_OVERLAY(Pallenby, PALLENBY_CONTROLS, kPallenbySpec)
