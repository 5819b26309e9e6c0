// The flow set-up of the trail plug-ins that read a matte beside the input:
// the start values of the loop record, the frame and flow-store callbacks
// over its matte clip, the emphasis colour space and the small float-image
// steps of the running sums.
#pragma once

#include "FlowSetup.h"
#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"
#include "flow_client_loop.h"
#include "imagelib.h"

class FlowJob;

// Zeroes the record and gives it the start values of a trail effect; it is
// freed with flow_setup_release.
void flow_trail_hook_init(FlowLoopHook& h, FlowJob* job, PluginKx* owner);

// The status text of the module, written by the callbacks; each plug-in
// carries its own copy of the library.
constexpr int kFlowTrailStatusSize = SPARK_STRING_LENGTH;
extern char flow_trail_status_text[kFlowTrailStatusSize];

// The loop callbacks of the trail effects that differ from the flow
// plug-ins' own: the frame comes with its matte as alpha, and flows go to
// and come from the flow store. The request block and the cancel test are
// set_ofc_paramsa and get_cancel_flaga.
bool flow_trail_read_frame(image_data* into, int frame, void* hook);
bool flow_trail_write_flowfield(image_data* flows, int frame, void* hook);
bool flow_trail_read_flowfield(image_data* into, int frame, void* hook);

// The connection's message and status sizes of the trail effects.
constexpr size_t kFlowTrailMessageSize = kFlowTrailStatusSize * 3;

// Type list values shared by the trail effects' first page (1 direct,
// 2 direct and save, 3 only save, 4 reuse) and the loop's reuse mode of
// each.
constexpr int kFlowTrailOnlySave = 3;
constexpr int kFlowTrailReuseFlows = 4;
constexpr int kFlowTrailReuseModes[5] = {1, 1, 2, 2, 3};

// Frame numbers from the host are doubles; a hair is added before taking
// the integer part so that 4.9999999 counts as frame 5.
constexpr double kFlowTrailFrameRounding = 0.0001;

// The start of a trail effect's frame: the result shows the input, the
// frame's number and With Motion are taken, and a new proxy scale or size
// asks for a fresh trail. False when there is no frame to make or the
// render is being aborted.
template <class Effect>
bool flow_trail_begin_frame(Effect& e) {
    ImageKx* out = e.result.image;
    if (!out || !e.input.image) return false;
    e.width = out->width;
    e.height = out->height;
    out->CopyValues(e.input.image, 1.0f, 1.0f, 1.0f, 1.0f);
    if (e.AbortRender()) return false;
    e.with_motion_value = e.with_motion.value ? 1 : 0;
    e.current_frame = static_cast<int>(e.frame + kFlowTrailFrameRounding);
    int proxy = static_cast<int>(out->scale);
    if (proxy != e.last_proxy || e.width != e.last_width || e.height != e.last_height) {
        e.restart_pending = 1;
        e.last_proxy = proxy;
        e.last_width = e.width;
        e.last_height = e.height;
    }
    return true;
}

// Host numbers of the trail effects' controls that the host shows greyed
// from the start; the effect reads their stored values.
constexpr int kFlowTrailLocked[] = {10, 11, 38, 39, 40, 42, 43, 44, 49, 50, 51};

// What the Type list shows of the first page: the status, the Image list
// unless flows are reused, and the blur controls unless flows are only
// saved.
inline void flow_trail_show_for_type(int type, TextControlKx& status, ListControlKx& image_type,
                                     CheckboxControlKx& blur_on, FloatControlKx& blurring) {
    status.Hide(false);
    image_type.Hide(type == kFlowTrailReuseFlows);
    blur_on.Hide(type == kFlowTrailOnlySave);
    blurring.Hide(type == kFlowTrailOnlySave || !blur_on.value);
}

// The member callbacks that the trail effects share. The class has the
// first page's `restart_on_process`, `use_matte`, `matte_premultiply`,
// `composite` and `pre_multiplied`, the tuning page's `tuning`, the record
// `hook`, the FlowClientLoop* `loop`, `width` and `height` and a
// `restart()` that asks for a fresh trail.
#define FLOW_TRAIL_MEMBER_CALLBACKS                                          \
    void ResetEffectCB(ControlKx*, double);                                  \
    void RestartPCB(ControlKx*, double);                                     \
    void MatteShuffleCB(ControlKx*, double);                                 \
    void DoCompCB(ControlKx*, double);                                       \
    void set_sd_reusemode(int v);                                            \
    void draw_arrow_line(float x0, float y0, float x1, float y1, float size);

#define FLOW_TRAIL_MEMBER_CALLBACK_BODIES(X)                                                               \
    void X::ResetEffectCB(ControlKx*, double) {                                                            \
        flow_setup_invalidate(loop);                                                                       \
        restart();                                                                                         \
    }                                                                                                      \
    void X::RestartPCB(ControlKx*, double) {                                                               \
        if (!restart_on_process.value) return;                                                             \
        restart();                                                                                         \
        flow_setup_invalidate(loop);                                                                       \
    }                                                                                                      \
    void X::MatteShuffleCB(ControlKx*, double) {                                                           \
        matte_premultiply.Hide(!use_matte.value);                                                          \
        restart();                                                                                         \
    }                                                                                                      \
    void X::DoCompCB(ControlKx*, double) {                                                                 \
        pre_multiplied.Hide(!composite.value);                                                             \
        restart();                                                                                         \
    }                                                                                                      \
    void X::SeeVectorsCB(ControlKx*, double) { flow_tuning_show_vectors_cb(tuning, hook); }                \
    void X::set_sd_reusemode(int v) {                                                                      \
        if (v >= 1 && v <= 4) hook.sd_reusemode = kFlowTrailReuseModes[v];                                 \
    }                                                                                                      \
    void X::RenderOverlay() {                                                                              \
        flow_trail_draw_vectors(*this, loop, hook.sd_mode, hook.sd_showvectors, width, height);            \
    }                                                                                                      \
    void X::draw_arrow_line(float x0, float y0, float x1, float y1, float size) {                          \
        flow_trail_draw_arrow(*this, x0, y0, x1, y1, size);                                                \
    }

// Rows of the trail effects' first page for a glue's control table
// (KxGlue.h), in the runs the effects share; `X` is the effect class.
#define FLOW_TRAIL_ROWS_6_13(C, X)                                                                                 \
    C(BUTTON, 6, restart_button, &X::ResetEffectCB, 1, "Restart   ")                                                \
    C(CHECKBOX, 7, with_motion, &X::OppsCB, 1, "With Motion   ", 0)                                                \
    C(LIST, 8, type, &X::ProcessTypeCB, 1, 0,                                                                      \
      ("Type: Direct  ", "Type: Direct and Save Flows  ", "Type: Only Save Flows  ", "Type: Reuse Flows  "))       \
    C(LIST, 9, image_type, &X::ImageTypeCB, 1, 0,                                                                  \
      ("Image: Full Frame  ", "Image: NTSC Fields  ", "Image: NTSC Fields (Rev)  ", "Image: PAL Fields  ",         \
       "Image: PAL Fields (Rev)  "))                                                                               \
    C(CHECKBOX, 10, use_matte, &X::MatteShuffleCB, 1, "Use Matte Clip   ", 0)                                      \
    C(CHECKBOX, 11, matte_premultiply, &X::ResetEffectCB, 1, "Matte PreMultiply   ", 0)                            \
    C(TEXT, 13, status, nullptr, 1, "Plugin Status: %s  ", "Ready. ", 0)
#define FLOW_TRAIL_ROWS_17_18(C, X)                                                                                \
    C(CHECKBOX, 17, composite, &X::DoCompCB, 1, "Composite   ", 0)                                                 \
    C(CHECKBOX, 18, pre_multiplied, nullptr, 1, "Pre Multiplied   ", 0)
#define FLOW_TRAIL_ROWS_29_35(C, X)                                                                                \
    C(CHECKBOX, 29, restart_on_process, &X::RestartPCB, 0, "Restart On Process   ", 0)                             \
    C(INTEGER, 35, motion_samples, nullptr, 0, "Motion Samples: %d", 4, 4, 32, 1)

// The settings a motion frame gives the loop and the record.
struct FlowTrailMotion {
    int type;           // Type list value: 1 direct, 2 direct and save, 3 only save, 4 reuse
    int image;          // Image list value
    int samples;        // Motion Samples
    int flow_res;       // Flow Resolution list value
    bool fix_brightness;
    bool process_rgb;
    bool matte_premultiply;
    double smoothness;
    int stages;
    int iterations;
    SourceKx* input;
    SourceKx* matte;
    int width, height;
};
// Programs the loop for one motion-blurred frame; false on a cancel or when
// its buffers cannot be made.
bool flow_trail_program(FlowClientLoop* loop, FlowLoopHook& h, const FlowTrailMotion& m);

// The first steps of an effect's motion frame: the record shows the loop's
// flow, the service is reached and "Processing." shown; false, with the
// connection's status line shown, when it cannot be reached.
template <class Effect>
bool flow_trail_connect_for_motion(Effect& e, const char* plural) {
    e.hook.sd_showvectors = e.tuning.show_vectors.value - 1;
    e.hook.sd_mode = 2;
    char line[kFlowTrailStatusSize];
    if (!flow_setup_connect(e.hook, plural, line, sizeof line, kFlowTrailMessageSize)) {
        e.SetStatusDisplay(line);
        return false;
    }
    e.SetStatusDisplay("Processing.");
    return true;
}

// Programs the effect's loop from its first and tuning pages.
template <class Effect>
bool flow_trail_program_effect(Effect& e) {
    FlowTrailMotion m{e.type.value, e.image_type.value, e.motion_samples.value, e.tuning.flow_res.value,
                      e.tuning.dc_shift.value, e.tuning.proc_rgb.value, e.matte_premultiply.value,
                      e.tuning.smoothness.value, e.tuning.stages.value, e.tuning.iterations.value,
                      &e.input, &e.matte_clip, e.width, e.height};
    return flow_trail_program(e.loop, e.hook, m);
}

// The brightness-emphasis curve and its inverse; `cap` bounds the emphasis
// that the power step sees (100 for Mendrow).
double flow_trail_hyperb(double x, double a, double cap);
double flow_trail_invhyperb(double y, double a, double cap);
void flow_trail_to_yuv(image_data* from, image_data* to, double a, double cap);
void flow_trail_from_yuv(image_data* from, image_data* to, double a, double cap);

// The per-sample steps below run in row bands through the image library's
// executor: on the host's workers while the effect has one installed.

// 16-bit <-> float (0..1) conversions of four-channel images of one size:
// to float divides by 65535; back multiplies, clamps and truncates.
bool flow_trail_u16_to_float(const image_data* from, image_data* to);
bool flow_trail_float_to_u16(const image_data* from, image_data* to);
// dst op= src sample by sample (float images of one shape).
void flow_trail_add(image_data* dst, const image_data* src);
void flow_trail_sub(image_data* dst, const image_data* src);
void flow_trail_scale(image_data* img, double factor);
void flow_trail_divide(image_data* img, double divisor);

// The frame `frame_image` gets from the current Input and Matte images: the
// matte (its red channel) becomes the alpha, after an optional premultiply.
// The matte is read into `scratch`, kept at the target's shape.
bool flow_trail_apply_matte(image_data* target, ImageKx* matte, bool premultiply, image_data*& scratch);

// The flow-vector display: every tenth pixel of the loop's current field,
// forward vectors (bit 0 of `bits`) red, backward (bit 1) green, scaled from
// the image of `width` x `height` to the overlay. Only while `mode` is 2.
void flow_trail_draw_vectors(OverlayKx& ov, const FlowClientLoop* loop, int mode, int bits, int width, int height);
// A line with a two-stroke head at (x1, y1), `size` scaling the head.
void flow_trail_draw_arrow(OverlayKx& ov, float x0, float y0, float x1, float y1, float size);
