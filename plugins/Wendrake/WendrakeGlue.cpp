// Kx-Wendrake's host glue: its controls, pages and clip, generated through
// the framework's template.
#include "KxGlue.h"
#include "Wendrake.h"

// Declares the plugin to the host from one list of controls and one constant spec. The list is a
// macro that applies C to each entry, so the framework's macros can expand the same entries for
// different purposes. The spec adds the clips, the page and the labels, and names the function
// that ties the overlay handles to their controls. Ids 6 to 9 recur in the list, the bindings, the
// page and the labels, so renumbering a control means changing all of them.
#define WENDRAKE_CONTROLS(C)                                                                                   \
    C(POSITION, 6, centre, nullptr, 1, 7, "Centre X: %.2f", "Centre Y: %.2f", 50, 50, -250, 350, -250, 350,    \
      0.05)                                                                                                    \
    C(SIZE, 8, clear_radius, nullptr, 1, "Clear Radius: %.2f", 40, 0, 1000, 0.05)                              \
    C(FLOAT, 9, speed, nullptr, 1, "Speed: %.2f", 10, -200, 200, 5)                                            \
    C(LIST, 11, samples, nullptr, 1, 0,                                                                        \
      ("Sample: 1 Sample  ", "Sample: 4 Samples  ", "Sample: 16 Samples  ", "Sample: 64 Samples  "))

KX_CONTROL_RECORDS(WENDRAKE_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_GLUE_OVERLAY_PAGE_1
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Clip to Zoom")

namespace {

// The centre crosshair edits Centre X and Y; the circle's one handle edits
// Clear Radius, which is both of its diameters.
void bind_wendrake_widgets(Wendrake& w) {
    OverlayKx* owner = &w;
    kx_glue_widget(w.centre_handle, owner, 0xffff, 0xffff, 0xffff, 0xffff);
    // One POSITION entry covers two ids, 6 and 7, so the crosshair needs a Spark function for each
    // axis.
    w.centre_handle.Bind(6, &SparkFloat6, &SparkFloat7);
    w.centre_handle.diagonals = 0;
    kx_glue_widget(w.radius_handle, owner, 0xffff, 0xffff, 0, 0xffff);
    w.radius_handle.Bind(8, &SparkFloat8, 8, &SparkFloat8);
}

// Clips are given as pointers to members, so this constant needs no Wendrake instance.
constexpr KxPluginSpec<Wendrake> kWendrakeSpec = {
    "Kx-Wendrake", "1", 1, 2, 2,
    1, {"Wendrake"},
    1, {"Input"}, {&Wendrake::source}, &Wendrake::result,
    "wendrake.htm", false,
    {{"Wendrake", {6, 7, 8, 9}}},
    {{6, "Centre X"}, {7, "Centre Y"}, {8, "Clear Radius"}, {9, "Speed"}},
    bind_wendrake_widgets, nullptr,
};

}  // namespace

KX_GLUE(Wendrake, WENDRAKE_CONTROLS, kWendrakeSpec)
KX_GLUE_OVERLAY(Wendrake, WENDRAKE_CONTROLS, kWendrakeSpec)
