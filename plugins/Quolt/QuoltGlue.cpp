// Kx-Quolt's host glue: its controls, pages and clips, generated through
// the framework's template.
#include "KxGlue.h"
#include "Quolt.h"

// Each row ties a host number to a QuoltInfo member, its callback (nullptr for none) and its
// label; number rows end with default, minimum, maximum and step, so Shutter starts at 10 and runs
// from 2 to 100 by 1. The Type entries stand in the order of the QUOLT_ values, so a new entry
// must keep both lists in step. Ranges are in user units that the drawing scales: Luminance Low
// 0.8 becomes 0.8 * 65535 = 52428 against the matte, and Transparency 50 becomes 0.5.
#define QUOLT_CONTROLS(C)                                                                                        \
    C(BUTTON, 6, restart_button, &Quolt::ResetEffectCB, 1, "Restart   ")                                           \
    C(LIST, 7, type, &Quolt::ProcessTypeCB, 1, 0,                                                                \
      ("Type: Direct  ", "Type: Direct and Save Flows  ", "Type: Only Save Flows  ", "Type: Reuse Flows  ",     \
       "Type: Setup Matte  "))                                                                                   \
    C(LIST, 8, image_type, &Quolt::ImageTypeCB, 1, 0,                                                            \
      ("Image: Full Frame  ", "Image: NTSC Fields  ", "Image: NTSC Fields (Rev)  ", "Image: PAL Fields  ",       \
       "Image: PAL Fields (Rev)  "))                                                                             \
    C(FLOAT, 9, lum_low, nullptr, 1, "Luminance Low: %.2f", 0.8, 0, 1, 0.01)                                     \
    C(FLOAT, 10, lum_high, nullptr, 1, "Luminance High: %.2f", 1.0, 0, 1, 0.01)                                  \
    C(FLOAT, 11, brightness, nullptr, 1, "Brightness: %.2f", 1.0, 0, 10, 0.01)                                   \
    C(TEXT, 13, status, nullptr, 1, "Plugin Status: %s  ", "Ready. ", 0)                                          \
    C(FLOAT, 14, transparency, nullptr, 1, "Transparency: %.2f", 50.0, 0, 100, 0.5)                              \
    C(FLOAT, 15, fade_rate, nullptr, 1, "Fade Rate: %.2f", 1.0, 0.1, 10, 0.05)                                   \
    C(INTEGER, 16, shutter, &Quolt::ResetEffectCB, 1, "Shutter: %d", 10, 2, 100, 1)                              \
    C(INTEGER, 17, step_over, nullptr, 1, "Step Over: %d", 1, 1, 20, 1)                                          \
    C(CHECKBOX, 21, use_blur, &Quolt::DoBlurCB, 1, "Use Blur   ", 0)                                             \
    C(FLOAT, 22, blur, nullptr, 1, "Blur: %.2f", 1.0, 0, 10, 0.1)                                                \
    C(CHECKBOX, 23, obscure, &Quolt::DoObscureCB, 1, "Obscure   ", 0)                                            \
    C(FLOAT, 24, obscurity, nullptr, 1, "Obscurity: %.2f", 0.0, -1, 1, 0.1)                                      \
    C(CHECKBOX, 25, composite, nullptr, 1, "Composite   ", 0)                                                    \
    C(CHECKBOX, 29, restart_on_process, &Quolt::RestartPCB, 0, "Restart On Process   ", 0)                       \
    FLOW_TUNING_PRESET_ROW(C, Quolt, 35)                                                                         \
    FLOW_TUNING_ROWS_36_39(C, Quolt)                                                                             \
    FLOW_TUNING_ROWS_42_51(C, Quolt)

// The records have to stand before the code below that names them, such as SparkInt16 for row 16.
// Clip labels are indexed from 0 while the clips count from 1, in the same order as the clip
// members in kQuoltSpec.
KX_CONTROL_RECORDS(QUOLT_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_GLUE_OVERLAY_PAGE_1
KX_GLUE_PAGE_2
KX_GLUE_OVERLAY_PAGE_2
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Input Clip")
KX_CLIP_LABEL_RECORD(1, "2: Background")
KX_CLIP_LABEL_RECORD(2, "3: Matte")
KX_CLIP_LABEL_RECORD(3, "4: Obscure")

namespace {

// The records of the slider kinds carry a flags word the table does not
// spell; these ones ask the host for 8.
constexpr int kQuoltSliderFlags = 8;
// The lambda runs during static initialisation, so the flags are set before any Quolt built later
// exists. Nothing reads the bool; it is there only to make the lambda run.
[[maybe_unused]] const bool kQuoltFlagsSet = [] {
    // Number 16 is Shutter, the one slider of the first page that the Style list in kQuoltSpec
    // leaves out.
    SparkInt16.Flags = kQuoltSliderFlags;
    FLOW_TUNING_SET_SLIDER_FLAGS(kQuoltSliderFlags);
    return true;
}();

// The crosshair follows Centre but is not offered to the pen.
void bind_quolt_widgets(Quolt& q) { flow_tuning_bind_centre(q, 49, &SparkFloat49, &SparkFloat50); }

// The tuning page is shown greyed: the effect reads its stored values.
void initialise_quolt(Quolt&) {
    flow_setup_lock_controls(kFlowTuningLocked);
}

// Clips are given as pointers to members, so the template can reach them in whichever instance it
// holds. The numbers in the Style list and beside the names are the table's row numbers:
// renumbering a row means changing both here too.
constexpr KxPluginSpec<Quolt> kQuoltSpec = {
    "Kx-Quolt", "1", 1, 2, 2,
    2, {"Quolt", "Tuning"},
    4, {"Trail", "Back", "Matte"},
    {&Quolt::input, &Quolt::background, &Quolt::matte_clip, &Quolt::obscure_clip}, &Quolt::result,
    "quolt.htm", true,
    {{"Style", {9, 10, 11, 14, 15, 17, 22, 24}}},
    {{9, "Luminance Low"}, {10, "Luminance High"}, {11, "Brightness"}, {14, "Transparency"},
     {15, "Fade Rate"}, {17, "Step Over"}, {22, "Blur"}, {24, "Obscurity"}},
    bind_quolt_widgets, initialise_quolt,
};

}  // namespace

// Both expansions take the same table and spec, and must stay in this file because kQuoltSpec has
// internal linkage.
KX_GLUE(Quolt, QUOLT_CONTROLS, kQuoltSpec)
KX_GLUE_OVERLAY(Quolt, QUOLT_CONTROLS, kQuoltSpec)
