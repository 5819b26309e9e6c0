// Kx-Mendrow's host glue: its controls, pages and clips, generated through
// the framework's template.
#include "KxGlue.h"
#include "Mendrow.h"

// Expands one control list into everything the host needs to know about Mendrow. MENDROW_CONTROLS
// is a list macro: it is expanded once for the control records and again by KX_GLUE and
// KX_GLUE_OVERLAY, so a row changed here changes in all three places. The spec further down
// supplies what the list does not hold: clips, help page, page names and the two setup functions.
// Control numbers tie the parts together, since the flag code, the widget binding and the spec
// refer to rows by number.
#define MENDROW_CONTROLS(C)                                                                                       \
    FLOW_TRAIL_ROWS_6_13(C, Mendrow)                                                                              \
    C(LIST, 14, style_motion, &Mendrow::DoStyleMCB, 1, 0, ("Style: Straight  ", "Style: Boost  "))                \
    C(LIST, 15, style, &Mendrow::DoStyleCB, 1, 0, ("Style: Straight  ", "Style: Stagger  ", "Style: Boost  "))    \
    C(FLOAT, 16, bright_emphasis, nullptr, 1, "Bright Emphasis: %.2f", 50, 1, 100, 1)                             \
    FLOW_TRAIL_ROWS_17_18(C, Mendrow)                                                                             \
    C(INTEGER, 21, endurance, &Mendrow::ResetEffectCB, 1, "Endurance: %d", 50, 2, 1000, 1)                        \
    C(INTEGER, 22, endurance_red, &Mendrow::ResetEffectCB, 1, "EnduranceRed: %d", 10, 2, 1000, 1)                 \
    C(INTEGER, 23, endurance_green, &Mendrow::ResetEffectCB, 1, "EnduranceGreen: %d", 30, 2, 1000, 1)             \
    C(INTEGER, 24, endurance_blue, &Mendrow::ResetEffectCB, 1, "EnduranceBlue: %d", 50, 2, 1000, 1)               \
    C(CHECKBOX, 25, do_blur, &Mendrow::DoBlurCB, 1, "DoBlur   ", 0)                                                \
    C(FLOAT, 26, blurring, nullptr, 1, "Blurring: %.2f", 1, 0, 10, 0.1)                                           \
    FLOW_TRAIL_ROWS_29_35(C, Mendrow)                                                                             \
    FLOW_TUNING_ROWS_36_39(C, Mendrow)                                                                            \
    FLOW_TUNING_PRESET_ROW(C, Mendrow, 40)                                                                        \
    FLOW_TUNING_ROWS_42_51(C, Mendrow)

// The records have to come before the code below, which names them by kind and number, such as
// SparkInt21 for the INTEGER row 21.
KX_CONTROL_RECORDS(MENDROW_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_GLUE_OVERLAY_PAGE_1
KX_GLUE_PAGE_2
KX_GLUE_OVERLAY_PAGE_2
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Input Clip")
KX_CLIP_LABEL_RECORD(1, "2: Background")
KX_CLIP_LABEL_RECORD(2, "3: Matte")

namespace {

// The numeric controls that ask the host for flag word 8.
[[maybe_unused]] const bool kMendrowFlagsSet = [] {
    // This lambda runs while the module's statics are being initialised, and the bool exists to
    // give it something to initialise.
    constexpr int kFlags = 8;
    SparkFloat16.Flags = kFlags;
    SparkInt21.Flags = kFlags;
    SparkInt22.Flags = kFlags;
    SparkInt23.Flags = kFlags;
    SparkInt24.Flags = kFlags;
    // Row 35 comes from the shared FLOW_TRAIL_ROWS_29_35 block, not from a row written out in the
    // list above.
    SparkInt35.Flags = kFlags;
    FLOW_TUNING_SET_SLIDER_FLAGS(kFlags);
    return true;
}();

// The crosshair follows Centre but is neither drawn nor offered to the pen.
void bind_mendrow_widgets(Mendrow& m) { flow_tuning_bind_centre(m, 49, &SparkFloat49, &SparkFloat50); }

// The instance is unused, because the locked controls come from the kFlowTrailLocked table; the
// parameter fits the spec's function slot.
void initialise_mendrow(Mendrow&) { flow_setup_lock_controls(kFlowTrailLocked); }

// Clip names and member pointers pair up by position, so "Back" goes with background. The number
// 26 in both small tables is the Blurring row, so renumbering that row means changing both.
constexpr KxPluginSpec<Mendrow> kMendrowSpec = {
    "Kx-Mendrow", "1", 1, 2, 2,
    2, {"Mendrow", "Tuning"},
    3, {"Trail", "Back", "Matte"},
    {&Mendrow::input, &Mendrow::background, &Mendrow::matte_clip}, &Mendrow::result,
    "mendrow.htm", true,
    {{"Style", {26}}},
    {{26, "Blurring"}},
    bind_mendrow_widgets, initialise_mendrow,
};

}  // namespace

// Both macros need the same list and the same spec.
KX_GLUE(Mendrow, MENDROW_CONTROLS, kMendrowSpec)
KX_GLUE_OVERLAY(Mendrow, MENDROW_CONTROLS, kMendrowSpec)
