// Kx-Fire's host glue: its controls, pages, clips and handles, generated
// through the framework's template.
#include "Fire.h"
#include "KxGlue.h"

// One table describes the plugin's controls, and the glue macros, the handle bindings and the spec
// all work from its ids. The table is a macro taking another macro C, so each user of it expands
// the same rows in its own way. A row names its FireInfo member and its callback, or nullptr for
// none. The widgets share the records of the wind and vortex rows, and the spec repeats the ids in
// its groups and names, so an id changed here must be changed there too. Rows are joined by
// backslashes, so a // comment inside the table would swallow the rows after it.
#define FIRE_CONTROLS(C)                                                                                        \
    C(LIST, 30, demos, &Fire::DemosACB, 1, 0,                                                                   \
      ("Demos: Base  ", "Demos: More Smoke  ", "Demos: Wilder  ", "Demos: Calm Smoke  ", "Demos: Extreme  ",    \
       "Demos: Bold Smoke  ", "Demos: Smooth Dramatic  ", "Demos: Lapping Fast  ", "Demos: Lapping Slow  ",     \
       "Demos: Smokey  "))                                                                                      \
    C(FLOAT, 13, speed, nullptr, 1, "Speed: %.3f", 1, 0.1, 10, 0.001)                                           \
    C(FLOAT, 14, flicker, nullptr, 1, "Flicker: %.3f", 0.5, 0, 10, 0.001)                                       \
    C(FLOAT, 15, smoke_weight, nullptr, 1, "SmokeWeight: %.3f", 0, 0, 10, 0.001)                                \
    C(FLOAT, 16, flame_height, nullptr, 1, "FlameHeight: %.3f", 1, 0, 10, 0.001)                                \
    C(FLOAT, 17, temp_diss, nullptr, 1, "TempDiss: %.3f", 0.5, 0, 1, 0.001)                                     \
    C(FLOAT, 18, fuel_amount, nullptr, 1, "FuelAmount: %.3f", 1, 0, 1, 0.001)                                   \
    C(CHECKBOX, 20, output_matte, nullptr, 1, "Output Matte   ", 0)                                             \
    C(CHECKBOX, 25, use_barriers, &Fire::UseBarriersCB, 1, "Use Barriers   ", 0)                                \
    C(LIST, 26, boundary_layer, nullptr, 1, 0,                                                                  \
      ("BoundaryLayer: Slippery  ", "BoundaryLayer: Rough  ", "BoundaryLayer: Sticky  "))                       \
    C(BUTTON, 6, restart_fire, &Fire::RestartCB, 1, "Restart   ")                                               \
    C(BUTTON, 35, restart_wind, &Fire::RestartCB, 1, "Restart   ")                                              \
    C(BUTTON, 64, restart_colour, &Fire::RestartCB, 1, "Restart   ")                                            \
    C(CHECKBOX, 42, use_wind, &Fire::WindOn1CB, 1, "Use Wind 1   ", 0)                                          \
    C(POSITION, 43, wind_start, nullptr, 1, 44, "Wind 1 Start X: %.2f", "Wind 1 Start Y: %.2f", 0, 0, -50, 150, \
      -50, 150, 0.05)                                                                                           \
    C(POSITION, 45, wind_end, nullptr, 1, 46, "Wind 1 End X: %.2f", "Wind 1 End Y: %.2f", 50, 50, -50, 150,     \
      -50, 150, 0.05)                                                                                           \
    C(FLOAT, 47, wind_strength, nullptr, 1, "Wind 1 Strength: %.3f", 0.05, 0, 1, 0.001)                         \
    C(FLOAT, 48, wind_tight, nullptr, 1, "Wind 1 Tight: %.2f", 1, 0, 200, 0.1)                                  \
    C(CHECKBOX, 36, wind_local, nullptr, 1, "Wind 1 Local   ", 1)                                               \
    C(CHECKBOX, 49, use_vortex, &Fire::VortexOn1CB, 1, "Use Vortex 1   ", 0)                                    \
    C(POSITION, 50, vortex_centre, nullptr, 1, 51, "Vortex 1 Center X: %.2f", "Vortex 1 Center Y: %.2f", 33.3,  \
      50, -50, 150, -50, 150, 0.05)                                                                             \
    C(SIZE, 52, vortex_radius, nullptr, 1, "Vortex 1 Radius: %.2f", 10, 0.1, 100, 0.05)                         \
    C(FLOAT, 53, vortex_strength, nullptr, 1, "Vortex 1 Strength: %.3f", 0.1, -1, 1, 0.001)                     \
    C(CHECKBOX, 65, adjust_colours_only, nullptr, 1, "AdjustColoursOnly   ", 0)                                 \
    C(FLOAT, 66, hot_base, nullptr, 1, "HotBase: %.3f", 0, 0, 1, 0.001)                                         \
    C(FLOAT, 67, cold_base, nullptr, 1, "ColdBase: %.3f", 1, 0, 10, 0.001)                                      \
    C(FLOAT, 78, stop[0], nullptr, 1, "Cold: %.3f", 0, 0, 1, 0.001)                                             \
    C(COLOUR, 71, colour[0], nullptr, 1, 0, 0, 0)                                                               \
    C(FLOAT, 79, stop[1], nullptr, 1, "Warm: %.3f", 0.2, 0, 1, 0.001)                                           \
    C(COLOUR, 72, colour[1], nullptr, 1, 32, 10, 7)                                                             \
    C(FLOAT, 80, stop[2], nullptr, 1, "Warmer: %.3f", 0.4, 0, 1, 0.001)                                         \
    C(COLOUR, 73, colour[2], nullptr, 1, 255, 0, 0)                                                             \
    C(FLOAT, 81, stop[3], nullptr, 1, "Hot: %.3f", 0.6, 0, 1, 0.001)                                            \
    C(COLOUR, 74, colour[3], nullptr, 1, 255, 125, 0)                                                           \
    C(FLOAT, 82, stop[4], nullptr, 1, "Hotter: %.3f", 0.8, 0, 1, 0.001)                                         \
    C(COLOUR, 75, colour[4], nullptr, 1, 255, 255, 0)                                                           \
    C(FLOAT, 83, stop[5], nullptr, 1, "Hottest: %.3f", 1, 0, 1, 0.001)                                          \
    C(COLOUR, 76, colour[5], nullptr, 1, 255, 255, 255)                                                         \
    C(CHECKBOX, 7, premultiply, nullptr, 1, "PreMultiplyForeground   ", 0)                                      \
    C(FLOAT, 8, smoke_fader, nullptr, 1, "SmokeFader: %.3f", 0.2, 0, 1, 0.001)                                  \
    C(FLOAT, 9, cold_transparency, nullptr, 1, "Cold Transparency: %.3f", 0, 0, 21, 0.001)                      \
    C(FLOAT, 10, hot_transparency, nullptr, 1, "Hot Transparency: %.3f", 1, 0, 21, 0.001)                       \
    C(INTEGER, 11, smoothness, nullptr, 1, "Smoothness: %d", 5, 5, 50, 1)

// The records are expanded at file scope, ahead of the unnamed namespace, because
// bind_fire_widgets takes the addresses of SparkFloat objects and needs their names declared by
// then. The clip label records count from 0 while their texts count from 1: index 2 is "3:
// Barrier". Their order matches the clip members listed in kFireSpec.
KX_CONTROL_RECORDS(FIRE_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_GLUE_PAGE_2
KX_GLUE_PAGE_3
KX_GLUE_OVERLAY_PAGE_1
KX_GLUE_OVERLAY_PAGE_2
KX_GLUE_OVERLAY_PAGE_3
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Fuel")
KX_CLIP_LABEL_RECORD(1, "2: BackGround")
KX_CLIP_LABEL_RECORD(2, "3: Barrier")

namespace {

// Four 16-bit channel levels held as ints, 0xffff being the highest. The last one is full in both
// colours.
constexpr int kWhite[4] = {0xffff, 0xffff, 0xffff, 0xffff};
constexpr int kRed[4] = {0xffff, 0, 0, 0xffff};

// Takes the base class, so that crosshairs, the line and the circle go through one call. The
// colour is a reference to an array of exactly four, so a shorter array fails to compile instead
// of being read past its end. The widgets are members of f, so the owner passed here lives as long
// as they do.
void widget(OverlayControlKx& w, Fire& f, const int (&c)[4]) { kx_glue_widget(w, &f, c[0], c[1], c[2], c[3]); }

// Wind 1 is two crosshairs and the line between them; Vortex 1 a crosshair
// at its centre and a circle whose one handle sets its radius.
void bind_fire_widgets(Fire& f) {
    widget(f.wind_start_handle, f, kWhite);
    // A position is one row in the table but two float records: row 43 carries 44 as its second
    // id. Bind gets the first id and then both records, X before Y.
    f.wind_start_handle.Bind(43, &SparkFloat43, &SparkFloat44);
    f.wind_start_handle.diagonals = 0;
    widget(f.wind_end_handle, f, kWhite);
    // The same pairing for the other end: 45 is X and 46 is Y.
    f.wind_end_handle.Bind(45, &SparkFloat45, &SparkFloat46);
    f.wind_end_handle.diagonals = 0;
    widget(f.wind_line, f, kWhite);
    // The line uses the same four records as the two crosshairs, start pair first, and holds no
    // position of its own. With the defaults it runs from 0, 0 to 50, 50. Swapping the pairs here
    // would turn the line round against its handles.
    f.wind_line.Bind(43, &SparkFloat43, &SparkFloat44, 45, &SparkFloat45, &SparkFloat46);
    widget(f.vortex_centre_handle, f, kRed);
    // Records 50 and 51 default to 33.3 and 50, which is where the crosshair starts out.
    f.vortex_centre_handle.Bind(50, &SparkFloat50, &SparkFloat51);
    f.vortex_centre_handle.diagonals = 0;
    widget(f.vortex_radius_handle, f, kRed);
    // The one radius control is given for both sizes, id and record alike, so the two cannot
    // differ and the shape stays a circle. The centre is not part of this binding; it belongs to
    // records 50 and 51.
    f.vortex_radius_handle.Bind(52, &SparkFloat52, 52, &SparkFloat52);
}

// The spec follows bind_fire_widgets because it names that function. Each count must agree with
// the list after it, as with 3 and the three page names. Clip names and clip members pair up by
// position, so "Back" goes with background, and reordering one list alone would cross the inputs.
// The groups hold float and integer ids, with both ids of a position: Wind1S is 43 and 44. The id
// and name pairs cover every grouped id and also the colours 71 to 76, which are in no group.
// Buttons, checkboxes and lists appear in neither, so a new slider needs entries here besides its
// table row.
constexpr KxPluginSpec<Fire> kFireSpec = {
    "Kx-Fire", "1", 1, 2, 2,
    3, {"Fire", "WandV", "Colour"},
    3, {"Input", "Back", "Barriers"}, {&Fire::fuel, &Fire::background, &Fire::barrier}, &Fire::result,
    "fire.htm", true,
    {{"Forces", {13, 14, 15, 16, 17, 18}},
     {"Wind1S", {43, 44}},
     {"Wind1E", {45, 46}},
     {"Wind1", {47, 48}},
     {"Vortex1", {50, 51, 52, 53}},
     {"Colours", {66, 67}},
     {"Colour", {78, 79, 80, 81, 82, 83}},
     {"Look", {8, 9, 10, 11}}},
    {{13, "Speed"}, {14, "Flicker"}, {15, "SmokeWeight"}, {16, "FlameHeight"}, {17, "TempDiss"},
     {18, "FuelAmount"}, {43, "Wind 1 Start X"}, {44, "Wind 1 Start Y"}, {45, "Wind 1 End X"},
     {46, "Wind 1 End Y"}, {47, "Wind 1 Strength"}, {48, "Wind 1 Tight"}, {50, "Vortex 1 Center X"},
     {51, "Vortex 1 Center Y"}, {52, "Vortex 1 Radius"}, {53, "Vortex 1 Strength"}, {66, "HotBase"},
     {67, "ColdBase"}, {78, "Cold"}, {79, "Warm"}, {80, "Warmer"}, {81, "Hot"}, {82, "Hotter"},
     {83, "Hottest"}, {71, "Cold Colour"}, {72, "Warm Colour"}, {73, "Warmer Colour"}, {74, "Hot Colour"},
     {75, "Hotter Colour"}, {76, "Hottest Colour"}, {8, "SmokeFader"}, {9, "Cold Transparency"}, {10, "Hot Transparency"},
     {11, "Smoothness"}},
    bind_fire_widgets, nullptr,
};

}  // namespace

// Both expansions read the table again together with the finished spec, so they come last. They
// sit outside the unnamed namespace but in the same source file, where kFireSpec can still be
// named.
KX_GLUE(Fire, FIRE_CONTROLS, kFireSpec)
KX_GLUE_OVERLAY(Fire, FIRE_CONTROLS, kFireSpec)
