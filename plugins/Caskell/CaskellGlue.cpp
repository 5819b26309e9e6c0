// Kx-Caskell's host glue: its controls, pages and clips, generated through
// the framework's template.
#include "KxGlue.h"
#include "Caskell.h"

#define CASKELL_CONTROLS(C)                                                                                       \
    C(BUTTON, 6, restart_button, &Caskell::ResetEffectCB, 1, "Restart   ")                                          \
    C(CHECKBOX, 7, with_motion, &Caskell::OppsCB, 1, "With Motion   ", 0)                                          \
    C(LIST, 8, type, &Caskell::ProcessTypeCB, 1, 0,                                                               \
      ("Type: Direct  ", "Type: Direct and Save Flows  ", "Type: Only Save Flows  ", "Type: Reuse Flows  "))      \
    C(LIST, 9, image_type, &Caskell::ImageTypeCB, 1, 0,                                                           \
      ("Image: Full Frame  ", "Image: NTSC Fields  ", "Image: NTSC Fields (Rev)  ", "Image: PAL Fields  ",        \
       "Image: PAL Fields (Rev)  "))                                                                              \
    C(CHECKBOX, 10, use_matte, &Caskell::MatteShuffleCB, 1, "Use Matte Clip   ", 0)                                \
    C(CHECKBOX, 11, matte_premultiply, &Caskell::ResetEffectCB, 1, "Matte PreMultiply   ", 0)                      \
    C(TEXT, 13, status, nullptr, 1, "Plugin Status: %s  ", "Ready. ", 0)                                           \
    C(CHECKBOX, 17, composite, &Caskell::DoCompCB, 1, "Composite   ", 0)                                           \
    C(CHECKBOX, 18, pre_multiplied, nullptr, 1, "Pre Multiplied   ", 0)                                            \
    C(FLOAT, 21, endurance, &Caskell::ResetEffectCB, 1, "Endurance: %.4f", 90, 2, 100, 0.5)                       \
    C(FLOAT, 22, fluctuate, nullptr, 1, "Fluctuate: %.4f", 100, 0, 100, 0.5)                                      \
    C(CHECKBOX, 23, use_blur, &Caskell::DoBlurCB, 1, "Use Blur   ", 0)                                             \
    C(FLOAT, 24, blurring, nullptr, 1, "Blurring: %.2f", 1, 0, 10, 0.1)                                           \
    C(CHECKBOX, 29, restart_on_process, &Caskell::RestartPCB, 0, "Restart On Process   ", 0)                       \
    C(INTEGER, 35, motion_samples, nullptr, 0, "Motion Samples: %d", 4, 4, 32, 1)                                 \
    C(LIST, 36, tuning.flow_res, &Caskell::FlowResCB, 1, 2,                                                       \
      ("Flow Resolution: Full  ", "Flow Resolution: Half  ", "Flow Resolution: Quarter  "))                       \
    C(LIST, 37, tuning.show_vectors, &Caskell::SeeVectorsCB, 1, 0,                                                \
      ("Show Vectors: None  ", "Show Vectors: Forward  ", "Show Vectors: Backward  ", "Show Vectors: Both  "))     \
    C(INTEGER, 38, tuning.stages, &Caskell::StagesCB, 1, "Stages: %d", 2, 1, 24, 1)                               \
    C(FLOAT, 39, tuning.smoothness, &Caskell::SmoothnessCB, 1, "Smoothness: %.3f", 50.0, 1, 100, 0.01)            \
    C(LIST, 40, tuning.preset, &Caskell::PresetsCB, 1, 0,                                                         \
      ("Tuning Preset: Test  ", "Tuning Preset: Fast  ", "Tuning Preset: Good  ", "Tuning Preset: Best  "))       \
    C(CHECKBOX, 42, tuning.dc_shift, &Caskell::DCShiftCB, 1, "Fix Brightness Shift   ", 0)                        \
    C(CHECKBOX, 43, tuning.proc_rgb, &Caskell::ProcRGBCB, 1, "Process RGB   ", 0)                                 \
    C(INTEGER, 44, tuning.iterations, &Caskell::IterationsCB, 1, "Iterations: %d", 8, 2, 100, 1)                  \
    C(POSITION, 49, tuning.centre, nullptr, 1, 50, "Centre X: %.2f", "Centre Y: %.2f", 50, 50, -100, 150, -100,   \
      150, 0.05)                                                                                                  \
    C(LIST, 51, tuning.warp_mode, &Caskell::WarpModeCB, 1, 0,                                                     \
      ("InBetween Method: Forward&Backward  ", "InBetween Method: Forward  ", "InBetween Method: Backward  ",     \
       "InBetween Method: Interpolate  "))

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
    constexpr int kFlags = 8;
    SparkFloat21.Flags = kFlags;
    SparkInt35.Flags = kFlags;
    SparkInt38.Flags = kFlags;
    SparkFloat39.Flags = kFlags;
    SparkInt44.Flags = kFlags;
    SparkFloat49.Flags = kFlags;
    SparkFloat50.Flags = kFlags;
    return true;
}();

// The crosshair follows Centre but is neither drawn nor offered to the pen.
void bind_caskell_widgets(Caskell& m) {
    m.centre_handle.SetOwner(&m);
    m.centre_handle.SetColour(65535, 65535, 65535, 65535);
    m.centre_handle.Bind(49, &SparkFloat49, &SparkFloat50);
}

// These controls are shown greyed from the start; the effect reads their
// stored values.
constexpr int kCaskellLocked[] = {10, 11, 38, 39, 40, 42, 43, 44, 49, 50, 51};

void initialise_caskell(Caskell&) {
    for (int n : kCaskellLocked) {
        sparkDisableParameter(1, n);
        sparkControlUpdate(n);
    }
}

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
