// Kx-Caskell's host glue: its controls, pages and clips, generated through
// the framework's template.
#include "KxGlue.h"
#include "Caskell.h"

// Each row is handed in turn to the macro passed as C, so the control records and the glue at the
// end of the file grow from this one list and cannot disagree. A row's kind and number reappear in
// the record's name: the FLOAT row 21 is SparkFloat21 below. A nullptr in place of a callback
// leaves the control without one.
#define CASKELL_CONTROLS(C)                                                                                       \
    FLOW_TRAIL_ROWS_6_13(C, Caskell)                                                                              \
    FLOW_TRAIL_ROWS_17_18(C, Caskell)                                                                             \
    C(FLOAT, 21, endurance, &Caskell::ResetEffectCB, 1, "Endurance: %.4f", 90, 2, 100, 0.5)                       \
    C(FLOAT, 22, fluctuate, nullptr, 1, "Fluctuate: %.4f", 100, 0, 100, 0.5)                                      \
    C(CHECKBOX, 23, use_blur, &Caskell::DoBlurCB, 1, "Use Blur   ", 0)                                             \
    C(FLOAT, 24, blurring, nullptr, 1, "Blurring: %.2f", 1, 0, 10, 0.1)                                           \
    FLOW_TRAIL_ROWS_29_35(C, Caskell)                                                                             \
    FLOW_TUNING_ROWS_36_39(C, Caskell)                                                                            \
    FLOW_TUNING_PRESET_ROW(C, Caskell, 40)                                                                        \
    FLOW_TUNING_ROWS_42_51(C, Caskell)

// These records have to be expanded before the namespace below, which names SparkFloat21,
// SparkInt35, SparkFloat49 and SparkFloat50 directly.
KX_CONTROL_RECORDS(CASKELL_CONTROLS)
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
[[maybe_unused]] const bool kCaskellFlagsSet = [] {
    // The lambda runs while the statics are initialised; the bool exists only to trigger it.
    constexpr int kFlags = 8;
    SparkFloat21.Flags = kFlags;
    SparkInt35.Flags = kFlags;
    FLOW_TUNING_SET_SLIDER_FLAGS(kFlags);
    return true;
}();

// The crosshair follows Centre but is neither drawn nor offered to the pen.
void bind_caskell_widgets(Caskell& m) { flow_tuning_bind_centre(m, 49, &SparkFloat49, &SparkFloat50); }

void initialise_caskell(Caskell&) { flow_setup_lock_controls(kFlowTrailLocked); }

// The fields are filled by position. The clip members follow the order of the clip labels above,
// and 22 and 24 are row numbers from the control table, so renumbering a row there means changing
// it here too.
constexpr KxPluginSpec<Caskell> kCaskellSpec = {
    "Kx-Caskell", "1", 1, 2, 2,
    2, {"Caskell", "Tuning"},
    3, {"Trail", "Back", "Matte"},
    {&Caskell::input, &Caskell::background, &Caskell::matte_clip}, &Caskell::result,
    "caskell.htm", true,
    {{"Style", {24}}},
    {{22, "Fluctuate"}, {24, "Blurring"}},
    bind_caskell_widgets, initialise_caskell,
};

}  // namespace

KX_GLUE(Caskell, CASKELL_CONTROLS, kCaskellSpec)
KX_GLUE_OVERLAY(Caskell, CASKELL_CONTROLS, kCaskellSpec)
