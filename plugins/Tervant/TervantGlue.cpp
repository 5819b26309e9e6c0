// Kx-Tervant's host glue: its controls, pages and clip, generated through
// the framework's template.
#include "KxCallbacks.h"
#include "KxGlue.h"
#include "Tervant.h"

#include <initializer_list>

// The timing parameters update the expected length only when the artist
// has let go of the control (callback reason 1), and never re-render by
// themselves: a kind of their own that differs from INTEGER and FLOAT only
// in its callback.
namespace {
// Sync comes first because the member reads control values: FindLengthCB goes through
// UpdateControlValues, which copies them into the hook. A disabled control is therefore still
// synced, but its member is not called.
void* tervant_reason1_changed(ControlKx& control, KxMemberCB member, int arg, SparkInfo info) {
    control.Sync();
    if (control.disabled) return nullptr;
    // A null member is allowed, for a row without a callback. The host's frame goes along as the
    // time of the event, though FindLengthCB, which the R1 rows name, ignores it.
    if (member && arg == 1) member(&control, info.Frame);
    return nullptr;
}
}  // namespace
// Everything but the callback is forwarded with its arguments unchanged, so an R1 row has the same
// columns as an INTEGER or FLOAT row and keeps that kind's declaration, binding, reset and
// clamping.
#define KX_DECLARE_INTEGER_R1_(N, ...) KX_DECLARE_INTEGER_(N, __VA_ARGS__)
#define KX_DEFINE_INTEGER_R1_(N, ...) KX_DEFINE_INTEGER_(N, __VA_ARGS__)
#define KX_BIND_INTEGER_R1_(c, N, notify, ...) KX_BIND_INTEGER_(c, N, notify, __VA_ARGS__)
#define KX_RESET_INTEGER_R1_(c, N, ...) KX_RESET_INTEGER_(c, N, __VA_ARGS__)
#define KX_CLAMP_INTEGER_R1_(N, ...) KX_CLAMP_INTEGER_(N, __VA_ARGS__)
#define KX_DECLARE_FLOAT_R1_(N, ...) KX_DECLARE_FLOAT_(N, __VA_ARGS__)
#define KX_DEFINE_FLOAT_R1_(N, ...) KX_DEFINE_FLOAT_(N, __VA_ARGS__)
#define KX_BIND_FLOAT_R1_(c, N, notify, ...) KX_BIND_FLOAT_(c, N, notify, __VA_ARGS__)
#define KX_RESET_FLOAT_R1_(c, N, ...) KX_RESET_FLOAT_(c, N, __VA_ARGS__)
#define KX_CLAMP_FLOAT_R1_(N, ...) KX_CLAMP_FLOAT_(N, __VA_ARGS__)
// Writes the host callback of one control: the row of Times Longer yields dlcb_11, which hands on
// Instance.times_longer and FindLengthCB. Instance is resolved where the macro is expanded, so it
// has to be declared by then, not here.
#define KX_CALLBACK_REASON1_(N, member, cb)                                                       \
    void* dlcb_##N(int arg, SparkInfo info) {                                                     \
        return tervant_reason1_changed(Instance.member, KX_MEMBER_CB_(cb), arg, info);            \
    }
#define KX_CALLBACK_INTEGER_R1_(N, member, cb) KX_CALLBACK_REASON1_(N, member, cb)
#define KX_CALLBACK_FLOAT_R1_(N, member, cb) KX_CALLBACK_REASON1_(N, member, cb)

// Method's entries follow the order of the TERVANT_ constants and of kLoopTypes, which is indexed
// by the list value, so moving one means changing all three. Input Length's 1 to 10000 is repeated
// as kShortestInput and kLongestInput, which bound what take_clip_length writes. Percent Shorter
// can be set to 100 or more, but timing_problem then turns the retime down. The text "Default 125
// " is 25 x 5, the defaults of Input Length and Times Longer, and is repeated in TervantInfo's
// constructor.
#define TERVANT_CONTROLS(C)                                                                                       \
    C(CHECKBOX, 6, process_now, &Tervant::ProcessCB, 1, "Process Now   ", 0)                                      \
    C(LIST, 8, image_type, &Tervant::ImageTypeCB, 1, 0,                                                           \
      ("Image: Full Frame  ", "Image: NTSC Fields  ", "Image: NTSC Fields (Rev)  ", "Image: PAL Fields  ",        \
       "Image: PAL Fields (Rev)  "))                                                                              \
    C(INTEGER_R1, 9, input_length, &Tervant::FindLengthCB, 0, "Input Length: %d", 25, 1, 10000, 1)               \
    C(LIST, 10, method, &Tervant::SlowTypeCB, 1, 0,                                                               \
      ("Method: Times Longer  ", "Method: Times Shorter  ", "Method: Percent Longer  ",                          \
       "Method: Percent Shorter  ", "Method: Percent of In  ", "Method: FPS Ratio  ", "Method: Final Length  ",  \
       "Method: VariSpeed  "))                                                                                    \
    C(INTEGER_R1, 11, times_longer, &Tervant::FindLengthCB, 0, "Times Longer: %d", 5, 1, 100, 1)                 \
    C(INTEGER_R1, 12, times_shorter, &Tervant::FindLengthCB, 0, "Times Shorter: %d", 5, 1, 100, 1)               \
    C(FLOAT_R1, 13, percent_longer, &Tervant::FindLengthCB, 0, "Percent Longer: %.2f", 0, 0, 10000, 0.1)         \
    C(FLOAT_R1, 14, percent_shorter, &Tervant::FindLengthCB, 0, "Percent Shorter: %.2f", 0, 0, 10000, 0.1)       \
    C(FLOAT_R1, 15, percent_speed, &Tervant::FindLengthCB, 0, "Percent Input Speed: %.2f", 100, 1, 10000, 0.1)   \
    C(INTEGER_R1, 16, input_fps, &Tervant::FindLengthCB, 0, "Input FPS: %d", 25, 1, 1000, 1)                     \
    C(INTEGER_R1, 17, output_fps, &Tervant::FindLengthCB, 0, "Output FPS: %d", 25, 1, 1000, 1)                   \
    C(TEXT, 18, expected_length, nullptr, 1, "Expected Output Length: %s  ", "Default 125 ", 0)                   \
    C(TEXT, 19, status, nullptr, 1, "Plugin Status: %s  ", "Ready. ", 0)                                          \
    C(INTEGER_R1, 20, output_length, &Tervant::FindLengthCB, 0, "Output Length: %d", 80, 1, 10000, 1)            \
    C(FLOAT, 21, vari_speed_curve, nullptr, 0, "Vari Speed Curve: %.2f", 1, 0, 10000, 0)                         \
    C(LIST, 22, tuning.preset, &Tervant::PresetsCB, 1, 0,                                                         \
      ("Tuning Preset: Test  ", "Tuning Preset: Fast  ", "Tuning Preset: Good  ", "Tuning Preset: Best  "))       \
    C(LIST, 23, flows, &Tervant::FlowFieldsCB, 1, 0,                                                              \
      ("Flows: Make and Discard  ", "Flows: Make & Save  ", "Flows: Read & Re-use  "))                            \
    C(BUTTON, 29, get_length, &Tervant::SetLenCB, 0, "Get Sequence Length   ")                                    \
    C(CHECKBOX, 35, motion_blur, &Tervant::MoblurOnCB, 1, "Add Motion Blur   ", 0)                                \
    C(FLOAT, 36, shutter_angle, nullptr, 0, "Shutter Angle: %.4f", 0, 0, 360, 0.1)                               \
    C(FLOAT, 37, shutter_phase, nullptr, 0, "Shutter Phase: %.4f", 0, 0, 360, 0.1)                               \
    C(INTEGER, 38, motion_samples, nullptr, 0, "Motion Samples: %d", 16, 4, 256, 1)                               \
    C(INTEGER, 49, varispeed_length, &Tervant::FindLengthCB, 0, "VariSpeed Length: %d", 80, 1, 10000, 1)          \
    C(LIST, 64, tuning.flow_res, &Tervant::FlowResCB, 1, 2,                                                       \
      ("Flow Resolution: Full  ", "Flow Resolution: Half  ", "Flow Resolution: Quarter  "))                       \
    C(INTEGER, 65, tuning.iterations, &Tervant::IterationsCB, 1, "Iterations: %d", 8, 2, 100, 1)                  \
    C(INTEGER, 66, tuning.stages, &Tervant::StagesCB, 1, "Stages: %d", 2, 1, 24, 1)                               \
    C(FLOAT, 67, tuning.smoothness, &Tervant::SmoothnessCB, 1, "Smoothness: %.3f", 50.0, 1, 100, 0.01)            \
    C(CHECKBOX, 71, tuning.dc_shift, &Tervant::DCShiftCB, 1, "Fix Brightness Shift   ", 0)                        \
    C(CHECKBOX, 72, tuning.proc_rgb, &Tervant::ProcRGBCB, 1, "Process RGB   ", 0)                                 \
    C(LIST, 73, tuning.warp_mode, &Tervant::WarpModeCB, 1, 0,                                                     \
      ("InBetween Method: Forward&Backward  ", "InBetween Method: Forward  ", "InBetween Method: Backward  ",     \
       "InBetween Method: Interpolate  "))                                                                        \
    C(POSITION, 74, tuning.centre, nullptr, 1, 75, "Centre X: %.2f", "Centre Y: %.2f", 50, 50, -100, 150, -100,   \
      150, 0.05)                                                                                                  \
    C(LIST, 78, tuning.show_vectors, &Tervant::SeeVectorsCB, 1, 0,                                                \
      ("Show Vectors: None  ", "Show Vectors: Forward  ", "Show Vectors: Backward  ", "Show Vectors: Both  "))

// The records are defined at global scope because the host finds them by symbol name. They also
// have to stand above kTervantRecordsSet, which refers to them by number.
KX_CONTROL_RECORDS(TERVANT_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_GLUE_OVERLAY_PAGE_1
KX_GLUE_PAGE_2
KX_GLUE_OVERLAY_PAGE_2
KX_GLUE_PAGE_3
KX_GLUE_OVERLAY_PAGE_3
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Input Clip")

namespace {

constexpr const char* kManualsMessage = "Please read the pdf manuals in /usr/local/Brenvik/docs";
constexpr int kMessageSeconds = 5;

// Tervant has no help page: its Help buttons point at the manuals.
void* TervantHelpCB(int, SparkInfo) {
    // The message goes out before the pause, so the artist has kMessageSeconds to read it before
    // the callback returns.
    sparkMessage(kManualsMessage);
    kx_pause(kMessageSeconds);
    return nullptr;
}

// The lambda is run for its side effects while the module's static objects are initialised; the
// bool only gives it something to initialise. Within one source file that happens in order of
// definition, so the records above are already set up when it changes them.
[[maybe_unused]] const bool kTervantRecordsSet = [] {
    constexpr int kFlags = 8;
    // These are the numbers of all the INTEGER and INTEGER_R1 rows; a new row of either kind gets
    // this flag value only if its record is added here.
    for (SparkIntStruct* r : {&SparkInt9, &SparkInt11, &SparkInt12, &SparkInt16, &SparkInt17, &SparkInt20,
                              &SparkInt38, &SparkInt49, &SparkInt65, &SparkInt66})
        r->Flags = kFlags;
    // Float records 21, 36 and 37 are left out and keep the flags they were defined with; they are
    // the three that kTervantSpec lists with names of their own.
    for (SparkFloatStruct* r : {&SparkFloat13, &SparkFloat14, &SparkFloat15, &SparkFloat67, &SparkFloat74,
                                &SparkFloat75})
        r->Flags = kFlags;
    // These three buttons have no row in TERVANT_CONTROLS, so their callback is set on the record
    // itself, replacing the one it was defined with.
    SparkPush31.Callback = TervantHelpCB;
    SparkPush60.Callback = TervantHelpCB;
    SparkPush89.Callback = TervantHelpCB;
    return true;
}();

// The crosshair follows Centre but is neither drawn nor offered to the pen.
void bind_tervant_widgets(Tervant& t) { flow_tuning_bind_centre(t, 74, &SparkFloat74, &SparkFloat75); }

// Greyed for the life of the plug-in, except VariSpeed Length, which the
// method shows.
constexpr int kTervantLocked[] = {29, 49, 23, 67, 73, 74, 75};

void initialise_tervant(Tervant&) {
    // With Get Sequence Length (29) greyed, Input Length gets the clip's length from
    // take_first_clip_length instead. VariSpeed Length (49) comes back through the Hide call in
    // SlowTypeCB.
    flow_setup_lock_controls(kTervantLocked);
}

// The values are positional and must keep the field order of KxPluginSpec. The clip and the result
// are given as pointers to members, so the spec is a constant that needs no effect object.
constexpr KxPluginSpec<Tervant> kTervantSpec = {
    "Kx-Tervant", "1", 1, 2, 2,
    3, {"Tervant", "Motion", "Tuning"},
    1, {"Motion"},
    {&Tervant::input}, &Tervant::result,
    "", true,
    {{"VariSpeed", {21}}},
    {{21, "Vari Speed Curve"}, {36, "Shutter Angle"}, {37, "Shutter Phase"}},
    bind_tervant_widgets, initialise_tervant,
};

}  // namespace

// Both expansions take the same table and spec, so they stay at the end, after the R1 macros and
// kTervantSpec.
KX_GLUE(Tervant, TERVANT_CONTROLS, kTervantSpec)
KX_GLUE_OVERLAY(Tervant, TERVANT_CONTROLS, kTervantSpec)
