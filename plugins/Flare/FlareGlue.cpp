// Kx-Flare's host glue: its controls, pages and clips, generated through the
// framework's template.
#include "Flare.h"
#include "KxGlue.h"

// Describes the Flare effect to the host from one table of controls, expanded several times.
// FLARE_CONTROLS applies whichever macro it is given to each row, so the control records and both
// glue blocks at the end draw on the same numbers, members, callbacks and ranges. The numbers tie
// the parts together: the startup override, the handle bindings and kFlareSpec's groups and labels
// all repeat them by hand, so renumbering a row means changing those too. Row 15 also uses up
// number 16, for Centre Y.
#define FLARE_CONTROLS(C)                                                                                      \
    C(CHECKBOX, 6, light_map_only, &Flare::LMapCB, 1, "Light Map Only   ", 1)                                  \
    C(CHECKBOX, 7, match_scales, &Flare::MatchScalesCB, 1, "Match Scales   ", 1)                               \
    C(SIZE, 8, scale_x, nullptr, 1, "Scale X: %.2f", 20, 1, 200, 0.05)                                         \
    C(SIZE, 9, scale_y, nullptr, 1, "Scale Y: %.2f", 20, 1, 200, 0.05)                                         \
    C(COLOUR, 13, low_colour, &Flare::LoColCB, 1, 0xe5, 0xe5, 0xe5)                                            \
    C(FLOAT, 14, low_light, &Flare::LoLightCB, 1, "Low Light: %.2f", 90, 0, 100, 1.00101)                      \
    C(POSITION, 15, centre, nullptr, 1, 16, "Centre X: %.2f", "Centre Y: %.2f", 20, 30, -100, 200, -100, 200,  \
      0.05)                                                                                                    \
    C(COLOUR, 20, high_colour, &Flare::HiColCB, 1, 0xff, 0xff, 0xff)                                           \
    C(FLOAT, 21, high_light, &Flare::HiLightCB, 1, "High Light: %.2f", 100, 0, 100, 1.00101)                   \
    C(FLOAT, 35, aperture, nullptr, 1, "Aperture (mm): %.2f", 4, 0.1, 20.1, 0.05)                              \
    C(INTEGER, 36, halo_fringes, nullptr, 1, "Halo Fringes: %d", 100, 0, 100, 1)                               \
    C(FLOAT, 37, halo_strength, nullptr, 1, "HaloStrength: %.2f", 50, 0.1, 100, 0.05)                          \
    C(FLOAT, 38, halo_fringe_str, nullptr, 1, "Halo FrnStr: %.2f", 50, 0, 100, 1)                              \
    C(FLOAT, 41, contrast, nullptr, 1, "Contrast: %.2f", 135, 0.5, 300, 10)                                    \
    C(INTEGER, 42, streaks, nullptr, 1, "Streaks: %d", 2, 0, 1000, 1)                                          \
    C(FLOAT, 43, mono_streak, nullptr, 1, "Mono Streak: %.2f", 5, 0, 100, 10)                                  \
    C(INTEGER, 44, streak_length, nullptr, 1, "Streak Length: %d", 75, 0, 1000, 1)                             \
    C(FLOAT, 45, streak_rot, nullptr, 1, "Streak Rot: %.2f", 0, 0, 360, 10)                                    \
    C(FLOAT, 46, streak_strength, nullptr, 1, "Streak Strength: %.2f", 10, 0.1, 100, 5)                        \
    C(FLOAT, 49, glow_radius, nullptr, 1, "Glow Radius: %.2f", 10, 1, 200, 10)                                 \
    C(FLOAT, 50, glow_strength, nullptr, 1, "Glow Strength: %.2f", 40, 0.1, 100, 5)                            \
    C(INTEGER, 51, reflections, &Flare::RflCB, 1, "Reflections: %d", 0, 0, 10, 1)                              \
    C(FLOAT, 52, reflectivity, nullptr, 1, "Reflectivity: %.2f", 20, 0, 100, 1)                                \
    C(FLOAT, 53, refl_scale, nullptr, 1, "Refl Scale: %.2f", 100, 10, 1000, 10)

// The records come before the code below because that code names the SparkBoolean and SparkFloat
// variables carrying the row numbers. The label format must suit the row's kind: INTEGER rows
// print with %d, FLOAT and SIZE rows with %.2f.
KX_CONTROL_RECORDS(FLARE_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_GLUE_PAGE_2
KX_GLUE_OVERLAY_PAGE_1
KX_GLUE_OVERLAY_PAGE_2
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Light Map")
KX_CLIP_LABEL_RECORD(1, "2: Background")

namespace {

// Match Scales starts as the byte 3 that setups of this effect have always
// stored for "on"; any non-zero byte reads as on.
[[maybe_unused]] const bool match_scales_default = [] {
    // The constant exists only so that its initialiser runs this assignment at load. Initialisers
    // in one file run from top to bottom, so the 3 replaces the 1 given in row 7 rather than being
    // overwritten by it.
    SparkBoolean7.Value = 3;
    return true;
}();

// The crosshair edits Centre X and Y; the rectangle's width handle Scale X
// and its height handle Scale Y (Scale X alone while the scales match).
void bind_flare_widgets(Flare& f) {
    OverlayKx* owner = &f;
    kx_glue_widget(f.centre_handle, owner, 0xffff, 0xffff, 0xffff, 0xffff);
    // One number serves two values here, because the single POSITION row 15 covers both 15 and 16.
    f.centre_handle.Bind(15, &SparkFloat15, &SparkFloat16);
    f.centre_handle.diagonals = 0;
    kx_glue_widget(f.region_handle, owner, 0xffff, 0xffff, 0xffff, 0xffff);
    // Scale X and Scale Y are separate SIZE rows, so each value is passed with its own number,
    // unlike the centre's pair.
    f.region_handle.Bind(8, &SparkFloat8, 9, &SparkFloat9);
}

// The clip names and the image members pair up by position: "Light" with light_map, "Back" with
// background. The groups and the labels are separate lists keyed by control number: colours 13 and
// 20 have a label but no group, and checkboxes 6 and 7 are in neither.
constexpr KxPluginSpec<Flare> kFlareSpec = {
    "Kx-Flare", "1", 1, 2, 2,
    2, {"ROI", "Flares"},
    2, {"Light", "Back"}, {&Flare::light_map, &Flare::background}, &Flare::result,
    "flare.htm", false,
    {{"Halo", {35, 36, 37, 38}},
     {"Contrast", {41}},
     {"Reflections", {51, 52, 53}},
     {"Streaks", {42, 43, 44, 45, 46}},
     {"Glow", {49, 50}},
     {"ROI", {15, 16, 8, 9}},
     {"Zone", {14, 21}}},
    {{35, "Aperture (mm)"}, {36, "Halo Fringes"}, {37, "HaloStrength"}, {38, "Halo FrnStr"}, {41, "Contrast"},
     {51, "Reflections"}, {52, "Reflectivity"}, {53, "Refl Scale"}, {42, "Streaks"}, {43, "Mono Streak"},
     {44, "Streak Length"}, {45, "Streak Rot"}, {46, "Streak Strength"}, {49, "Glow Radius"},
     {50, "Glow Strength"}, {15, "Centre X"}, {16, "Centre Y"}, {8, "Scale X"}, {9, "Scale Y"},
     {14, "Low Light"}, {21, "High Light"}, {13, "Low Colour"}, {20, "High Colour"}},
    bind_flare_widgets, nullptr,
};

}  // namespace

// Both expansions stay outside the unnamed namespace, where anything they define would get
// internal linkage and be invisible beyond this file. They follow kFlareSpec because they name it.
KX_GLUE(Flare, FLARE_CONTROLS, kFlareSpec)
KX_GLUE_OVERLAY(Flare, FLARE_CONTROLS, kFlareSpec)
