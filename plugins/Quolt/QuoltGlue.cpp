// Kx-Quolt's host glue: its controls, pages and clips, generated through
// the framework's template.
#include "KxGlue.h"
#include "Quolt.h"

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
    C(LIST, 35, tuning.preset, &Quolt::PresetsCB, 1, 0,                                                          \
      ("Tuning Preset: Test  ", "Tuning Preset: Fast  ", "Tuning Preset: Good  ", "Tuning Preset: Best  "))      \
    C(LIST, 36, tuning.flow_res, &Quolt::FlowResCB, 1, 2,                                                        \
      ("Flow Resolution: Full  ", "Flow Resolution: Half  ", "Flow Resolution: Quarter  "))                      \
    C(LIST, 37, tuning.show_vectors, &Quolt::SeeVectorsCB, 1, 0,                                                 \
      ("Show Vectors: None  ", "Show Vectors: Forward  ", "Show Vectors: Backward  ", "Show Vectors: Both  "))    \
    C(INTEGER, 38, tuning.stages, &Quolt::StagesCB, 1, "Stages: %d", 2, 1, 24, 1)                                \
    C(FLOAT, 39, tuning.smoothness, &Quolt::SmoothnessCB, 1, "Smoothness: %.3f", 50.0, 1, 100, 0.01)             \
    C(CHECKBOX, 42, tuning.dc_shift, &Quolt::DCShiftCB, 1, "Fix Brightness Shift   ", 0)                         \
    C(CHECKBOX, 43, tuning.proc_rgb, &Quolt::ProcRGBCB, 1, "Process RGB   ", 0)                                  \
    C(INTEGER, 44, tuning.iterations, &Quolt::IterationsCB, 1, "Iterations: %d", 8, 2, 100, 1)                   \
    C(POSITION, 49, tuning.centre, nullptr, 1, 50, "Centre X: %.2f", "Centre Y: %.2f", 50, 50, -100, 150, -100,  \
      150, 0.05)                                                                                                 \
    C(LIST, 51, tuning.warp_mode, &Quolt::WarpModeCB, 1, 0,                                                      \
      ("InBetween Method: Forward&Backward  ", "InBetween Method: Forward  ", "InBetween Method: Backward  ",    \
       "InBetween Method: Interpolate  "))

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
[[maybe_unused]] const bool kQuoltFlagsSet = [] {
    SparkInt16.Flags = kQuoltSliderFlags;
    SparkInt38.Flags = kQuoltSliderFlags;
    SparkFloat39.Flags = kQuoltSliderFlags;
    SparkInt44.Flags = kQuoltSliderFlags;
    SparkFloat49.Flags = kQuoltSliderFlags;
    SparkFloat50.Flags = kQuoltSliderFlags;
    return true;
}();

// The crosshair follows Centre but is not offered to the pen.
void bind_quolt_widgets(Quolt& q) {
    q.centre_handle.SetOwner(&q);
    q.centre_handle.SetColour(65535, 65535, 65535, 65535);
    q.centre_handle.Bind(49, &SparkFloat49, &SparkFloat50);
}

// The tuning page is shown greyed: the effect reads its stored values.
void initialise_quolt(Quolt&) {
    for (int n : kFlowTuningLocked) {
        sparkDisableParameter(1, n);
        sparkControlUpdate(n);
    }
}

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

KX_GLUE(Quolt, QUOLT_CONTROLS, kQuoltSpec)
KX_GLUE_OVERLAY(Quolt, QUOLT_CONTROLS, kQuoltSpec)
