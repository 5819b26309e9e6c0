// The flow set-up of the flow-driven plug-ins. An effect never drives its
// FlowClientLoop's callbacks itself: it hands the loop a FlowLoopHook and
// the five callbacks below, which reach the effect's clip, job manager,
// tuning and abort test through the record. The tuning comes from the
// "Tuning" page, whose controls, presets and member-callback bodies live
// here too so that every flow plug-in behaves the same, as does the
// connection to the flow service.
//
// The tuning operations are templates over the record, so that a plug-in
// with a variant record (same field names from sd_iterations on) shares
// them.
#pragma once

#include "KxControls.h"
#include "KxPlugin.h"
#include "flow_client_loop.h"
#include "imagelib.h"
#include "ofc_params.h"
#include "spark.h"

#include <cstddef>
#include <initializer_list>

class FlowJob;

constexpr int kFlowVsMapSize = 10000;

struct FlowLoopHook {
    SourceKx* sd_source;          // clip the loop reads frames from; set before every run
    ImageKx* sd_frame_cache;      // reused for every fetched frame; the owner deletes it
    flow_client_info* sd_fci;     // the service connection, owned by the owner
    int sd_mode;                  // 2: the loop's flow may be shown by the vector overlay
    int sd_looptype;              // time-map type of the loop
    unsigned char sd_flag;
    double sd_control;            // first speed control of the time map
    double sd_control2;
    int sd_fieldsmode;            // 0 whole frames, 1..4 field orders
    int sd_reusemode;             // 1 compute, 2 compute and save, 3 reuse
    int sd_iterations;            // SOR iterations per stage
    int sd_stages;                // GNC stages
    double sd_smoothness;         // percent
    unsigned char sd_fixbrightness;
    unsigned char sd_processrgb;  // 1: three colour channels, 0: luminance
    int sd_warpmode;              // 3 both, 1 forward, 2 backward, 16 interpolate
    int sd_flowres;               // finest pyramid level: 0 full, 1 half, 2 quarter
    double sd_vsmap[kFlowVsMapSize];
    int sd_vsmap_count;
    FlowJob* sd_job;
    int sd_showvectors;           // bit 0 forward, bit 1 backward
    image_data* sd_image1;
    image_data* sd_image2;
    PluginKx* sd_owner;
    // The matte clip of the trail effects, read beside the input (null and
    // zero for the others); its frame cache is freed with the record.
    SourceKx* sd_matte_source;
    ImageKx* sd_matte_cache;
    unsigned char sd_matte_premultiply;
    unsigned char sd_matte_to_alpha;
    unsigned char sd_report_found;  // tell the artist when a stored field was found
    // The number of the connection in sd_fci: every connection this module
    // opens gets the next one, so that the loop tells a new connection from
    // the last even where the new record lies at the old one's address.
    unsigned long sd_connection;
    // The host frame at which the loop's frame 0 lies: a loop that counts
    // input times as positions in the clip reads position i as host frame
    // sd_first_frame + i (0 where the loop counts in host frames).
    int sd_first_frame;
};

// Zeroes the record and gives it the start values every flow plug-in shares
// (loop type 1, flows computed, the Fast preset); the effect sets its mode
// and flag after.
void flow_setup_hook_init(FlowLoopHook& h, FlowJob* job, PluginKx* owner);

// Puts a stored flow field into the loop's `into`: copied when the shapes
// agree, else resampled with its vectors scaled by the ratio of the sizes.
// A field of another aspect (or not of float flow channels) is not taken:
// its vectors cannot be carried over. `stored` is deleted either way.
enum FlowFieldTake { kFieldTaken, kFieldOtherShape, kFieldFailed };
FlowFieldTake flow_setup_take_field(image_data* stored, image_data* into);

// The flow store as the effects use it. A field that cannot be kept or
// found fails the frame: the status (`status_size` bytes) says "E: " and
// names the file.
// Writes `field` as the store's file of the pair (first, first + 1),
// making the store's directory where it is missing; on failure prints and
// reports "E: Cannot write the flow field PATH.".
bool flow_setup_store_field(int first, image_data* field, char* status, size_t status_size);
// Reads the store's field of the pair (first, first + 1) into `into`
// (frame-sized, four float channels). A field of another size is refused,
// or with `resample` taken when it has the frame's aspect (see
// flow_setup_take_field) with the warning "W: stored flow is WxH, the frame
// is wxh; resampled" in the status; otherwise the status reads "E: Stored
// flow field PATH is " and what is wrong: "missing", "unreadable", "not a
// flow field" or "WxH, the frame is wxh".
bool flow_setup_read_stored_field(int first, image_data* into, bool resample, char* status, size_t status_size);
// Whether a status is a warning ("W: ..."): the frame was made, but the
// artist should know how.
bool flow_setup_is_warning(const char* status);
// Whether a status already tells of a failure ("E: ...", "ERROR: ..."). A
// frame that fails after a callback left another word there (a warning, or
// that a stored field was found) must say why it failed instead.
bool flow_setup_is_failure(const char* status);
// The status of a frame that did its work: the warning the frame left in
// `status`, else "Ready.".
const char* flow_setup_ready_status(const char* status);

// The five loop callbacks; `hook` is the FlowLoopHook given to the loop.
bool read_input_framea(image_data* into, int frame, void* hook);
bool write_output_flowfielda(image_data* flows, int frame, void* hook);
bool read_input_flowfielda(image_data* into, int frame, void* hook);
bool set_ofc_paramsa(flow_client_info* fci, int frame, void* hook);
bool get_cancel_flaga(int& cancel, void* hook);

// Installs the five callbacks on a loop.
void flow_setup_install_callbacks(FlowClientLoop* loop);

// Frees what the record owns (the frame caches, the two image slots) and
// the connection, closing it first when it is open.
void flow_setup_release(FlowLoopHook& h);

// ---------------------------------------------------------------------------
// The service connection.

// The host name of the flow service: FLOW_SERVER when set, else the local
// machine.
const char* flow_setup_service_host();

// Opens a connection to the service; null on failure, with the message
// (cut to `message_size` bytes) printed and `status` (`status_size` bytes)
// holding the status line; `plural` names the effect in the busy warning
// ("Quolts").
flow_client_info* flow_setup_open(const char* plural, char* status, size_t status_size, size_t message_size);
// Opens the record's connection when none is open; false on failure, as
// flow_setup_open. A callback's re-render opens none: false, with a "W:"
// status saying that the next frame connects.
bool flow_setup_connect(FlowLoopHook& h, const char* plural, char* status, size_t status_size, size_t message_size);
// Closes and frees the record's connection, if any.
void flow_setup_disconnect(FlowLoopHook& h);
// Gives the loop the record's connection (or none) with its number, and
// flow_setup_reopen to call when the service closes it just before a request.
void flow_setup_use_connection(FlowClientLoop* loop, const FlowLoopHook& h);
// The loop's reopen_connection: a new connection in place of the hook's,
// numbered and given to the loop. The closed one stays, to be reported as
// lost, when the service cannot be had again; nothing is printed here.
bool flow_setup_reopen(FlowClientLoop* loop, void* hook);

// The status of a failed loop run: "E: " and the loop's text, or, when the
// service connection was lost on the way, "E: lost the Orvisk service at
// HOST:PORT (cause): " and the loop's text. A lost connection is freed (and
// the loop let go of it), so that the next frame opens a new one.
void flow_setup_loop_failure(FlowClientLoop* loop, FlowLoopHook& h, char* status, size_t status_size);

// Runs the loop on the hook's connection for frame n of a w x h picture and
// leaves the flow field in loop->flowfield. On failure writes the status of
// flow_setup_loop_failure and returns false. With save set, the field also
// goes to the flow store as the file of the pair (n, n + 1), as
// flow_setup_store_field writes it.
// Whether a frame's images are whole: the result and the first clip of one
// size, and every other clip given holding rows. An image whose memory
// could not be had comes empty; the frame then fails with the shortage
// noted, and an effect that reads every row draws nothing on it.
bool flow_setup_images_whole(const ResultKx& result, const SourceKx& first,
                             std::initializer_list<const SourceKx*> others);

bool flow_setup_find_flow(FlowClientLoop* loop, FlowLoopHook& h, int w, int h_pixels, int n, bool save,
                          char* status, size_t status_size);

// ---------------------------------------------------------------------------
// Presets of the Tuning Preset list (1 Test, 2 Fast, 3 Good, 4 Best).

struct FlowPreset {
    int flowres;
    int iterations;
    int stages;
    double smoothness;
    unsigned char fixbrightness;
    unsigned char processrgb;
    int warpmode;
};

constexpr int kFlowPresetCount = 5;  // row 0 is never chosen
constexpr FlowPreset kFlowPresets[kFlowPresetCount] = {
    {0, 0, 0, 0.0, 0, 0, 0},
    {2, 8, 2, 50.0, 0, 0, 3},
    {1, 30, 5, 50.0, 0, 0, 3},
    {1, 60, 16, 50.0, 0, 0, 3},
    {1, 100, 24, 50.0, 0, 0, 3},
};
constexpr int kFlowPresetFast = 2;

// Warp bits of the InBetween Method list values 1..4, and back.
constexpr int kFlowWarpBits[5] = {0, 3, 1, 2, 16};

template <class Hook>
void flow_setup_apply_preset(Hook& h, int v) {
    if (v < 1 || v >= kFlowPresetCount) return;  // a stored setup may hold anything
    const FlowPreset& p = kFlowPresets[v];
    h.sd_flowres = p.flowres;
    h.sd_iterations = p.iterations;
    h.sd_stages = p.stages;
    h.sd_smoothness = p.smoothness;
    h.sd_fixbrightness = p.fixbrightness;
    h.sd_processrgb = p.processrgb;
    h.sd_warpmode = p.warpmode;
}

// The set_sd operations: 1-based list values; values off the list change
// nothing.
template <class Hook>
void flow_setup_fieldsmode(Hook& h, int v) {
    if (v >= 1 && v <= 5) h.sd_fieldsmode = v - 1;
}
template <class Hook>
void flow_setup_reusemode(Hook& h, int) {
    h.sd_reusemode = FlowClientLoop::kFlowCompute;
}
template <class Hook>
void flow_setup_flowres(Hook& h, int v) {
    if (v >= 1 && v <= 3) h.sd_flowres = v - 1;
}
template <class Hook>
void flow_setup_warpmode(Hook& h, int v) {
    if (v >= 1 && v <= 4) h.sd_warpmode = kFlowWarpBits[v];
}

// The request-block words that the tuning reaches; every other word keeps
// what the connection's defaults put there.
template <class Hook>
void flow_setup_write_block(ofc_params& p, const Hook& h) {
    p.smoothness = static_cast<float>(h.sd_smoothness);
    p.fix_brightness = h.sd_fixbrightness;
    p.gnc_stages = h.sd_stages;
    p.sor_iterations = h.sd_iterations;
    p.finest_level = h.sd_flowres;
    p.block_match = 0;
    p.flow_channels = h.sd_processrgb ? 3 : 1;
    p.warp_mode = h.sd_warpmode;
}

// ---------------------------------------------------------------------------
// The controls of the "Tuning" page (host numbers in the comments) and the
// bodies of their member callbacks. Every callback but the vector display's
// invalidates the loop's caches, so that the next frame asks for its flow
// again with the new tuning.

struct FlowTuningControls {
    ListControlKx preset;         // 35
    ListControlKx flow_res;       // 36
    ListControlKx show_vectors;   // 37
    IntegerControlKx stages;      // 38
    FloatControlKx smoothness;    // 39
    CheckboxControlKx dc_shift;   // 42
    CheckboxControlKx proc_rgb;   // 43
    IntegerControlKx iterations;  // 44
    PositionControlKx centre;     // 49, 50
    ListControlKx warp_mode;      // 51
};

// Host numbers of the tuning controls that the host shows greyed.
constexpr int kFlowTuningLocked[] = {35, 44, 38, 39, 42, 43, 51, 49, 50};

inline void flow_setup_invalidate(FlowClientLoop* loop) {
    if (loop) loop->invalidate_cache(true);
}

template <class Hook>
void flow_tuning_iterations_cb(FlowTuningControls& c, Hook& h, FlowClientLoop* loop) {
    h.sd_iterations = c.iterations.value;
    flow_setup_invalidate(loop);
}
template <class Hook>
void flow_tuning_stages_cb(FlowTuningControls& c, Hook& h, FlowClientLoop* loop) {
    h.sd_stages = c.stages.value;
    flow_setup_invalidate(loop);
}
template <class Hook>
void flow_tuning_smoothness_cb(FlowTuningControls& c, Hook& h, FlowClientLoop* loop) {
    h.sd_smoothness = c.smoothness.value;
    flow_setup_invalidate(loop);
}
template <class Hook>
void flow_tuning_dc_shift_cb(FlowTuningControls& c, Hook& h, FlowClientLoop* loop) {
    h.sd_fixbrightness = c.dc_shift.value ? 1 : 0;
    flow_setup_invalidate(loop);
}
template <class Hook>
void flow_tuning_proc_rgb_cb(FlowTuningControls& c, Hook& h, FlowClientLoop* loop) {
    h.sd_processrgb = c.proc_rgb.value ? 1 : 0;
    flow_setup_invalidate(loop);
}
template <class Hook>
void flow_tuning_flow_res_cb(FlowTuningControls& c, Hook& h, FlowClientLoop* loop) {
    flow_setup_flowres(h, c.flow_res.value);
    flow_setup_invalidate(loop);
}
template <class Hook>
void flow_tuning_warp_mode_cb(FlowTuningControls& c, Hook& h, FlowClientLoop* loop) {
    flow_setup_warpmode(h, c.warp_mode.value);
    flow_setup_invalidate(loop);
}
template <class Hook>
void flow_tuning_image_type_cb(ListControlKx& image, Hook& h, FlowClientLoop* loop) {
    flow_setup_fieldsmode(h, image.value);
    flow_setup_invalidate(loop);
}
template <class Hook>
void flow_tuning_show_vectors_cb(FlowTuningControls& c, Hook& h) {
    h.sd_showvectors = c.show_vectors.value - 1;
}

// The preset is copied into the record and shown on the page; the other
// controls' own callbacks do not run.
template <class Hook>
void flow_tuning_presets_cb(FlowTuningControls& c, Hook& h, FlowClientLoop* loop, double frame) {
    int v = c.preset.value;
    flow_setup_apply_preset(h, v);
    c.flow_res.SetValue(frame, h.sd_flowres >= 0 && h.sd_flowres <= 2 ? h.sd_flowres + 1 : v);
    c.iterations.SetValue(frame, h.sd_iterations);
    c.stages.SetValue(frame, h.sd_stages);
    c.smoothness.SetValue(frame, h.sd_smoothness);
    c.dc_shift.SetValue(frame, h.sd_fixbrightness != 0);
    c.proc_rgb.SetValue(frame, h.sd_processrgb != 0);
    int method = v;
    for (int k = 1; k <= 4; ++k)
        if (kFlowWarpBits[k] == h.sd_warpmode) method = k;
    c.warp_mode.SetValue(frame, method);
    flow_setup_invalidate(loop);
}

// The Centre crosshair of the tuning page follows the Centre records (host
// number `n` and its pair) but is neither drawn nor offered to the pen.
template <class Effect>
void flow_tuning_bind_centre(Effect& e, int n, SparkFloatStruct* x, SparkFloatStruct* y) {
    e.centre_handle.SetOwner(&e);
    e.centre_handle.SetColour(65535, 65535, 65535, 65535);
    e.centre_handle.Bind(n, x, y);
}

// Shows the given controls greyed: the effect reads their stored values.
template <size_t N>
void flow_setup_lock_controls(const int (&numbers)[N]) {
    for (int n : numbers) {
        sparkDisableParameter(1, n);
        sparkControlUpdate(n);
    }
}

// ---------------------------------------------------------------------------
// The tuning page as an effect class carries it: a class with a
// FlowTuningControls `tuning`, a record `hook` and a FlowClientLoop* `loop`
// declares the member callbacks with FLOW_TUNING_MEMBER_CALLBACKS and
// defines the eight that only pass to the templates above with
// FLOW_TUNING_MEMBER_CALLBACK_BODIES(Class); SeeVectorsCB stays the
// effect's own, as the vector display differs between effects.

#define FLOW_TUNING_MEMBER_CALLBACKS                \
    void PresetsCB(ControlKx*, double frame);      \
    void FlowResCB(ControlKx*, double);            \
    void IterationsCB(ControlKx*, double);         \
    void StagesCB(ControlKx*, double);             \
    void SmoothnessCB(ControlKx*, double);         \
    void DCShiftCB(ControlKx*, double);            \
    void ProcRGBCB(ControlKx*, double);            \
    void WarpModeCB(ControlKx*, double);           \
    void SeeVectorsCB(ControlKx*, double);

#define FLOW_TUNING_MEMBER_CALLBACK_BODIES(X)                                                      \
    void X::PresetsCB(ControlKx*, double f) { flow_tuning_presets_cb(tuning, hook, loop, f); }     \
    void X::FlowResCB(ControlKx*, double) { flow_tuning_flow_res_cb(tuning, hook, loop); }         \
    void X::IterationsCB(ControlKx*, double) { flow_tuning_iterations_cb(tuning, hook, loop); }    \
    void X::StagesCB(ControlKx*, double) { flow_tuning_stages_cb(tuning, hook, loop); }            \
    void X::SmoothnessCB(ControlKx*, double) { flow_tuning_smoothness_cb(tuning, hook, loop); }    \
    void X::DCShiftCB(ControlKx*, double) { flow_tuning_dc_shift_cb(tuning, hook, loop); }         \
    void X::ProcRGBCB(ControlKx*, double) { flow_tuning_proc_rgb_cb(tuning, hook, loop); }         \
    void X::WarpModeCB(ControlKx*, double) { flow_tuning_warp_mode_cb(tuning, hook, loop); }

// The set_sd operations of the list values as members over `hook`; the
// reuse mode is left to the effect, whose Type list differs.
#define FLOW_TUNING_SET_SD_MEMBERS                                           \
    void set_sd_fieldsmode(int v) { flow_setup_fieldsmode(hook, v); }        \
    void set_sd_flowres(int v) { flow_setup_flowres(hook, v); }              \
    void set_sd_warpmode(int v) { flow_setup_warpmode(hook, v); }

// Rows of the "Tuning" page for a glue's control table (KxGlue.h), for the
// effects that keep the page at host numbers 36..51: the preset row, whose
// number and place differ, and the rows before and after it.
#define FLOW_TUNING_PRESET_ROW(C, X, N)                                                                          \
    C(LIST, N, tuning.preset, &X::PresetsCB, 1, 0,                                                                \
      ("Tuning Preset: Test  ", "Tuning Preset: Fast  ", "Tuning Preset: Good  ", "Tuning Preset: Best  "))
#define FLOW_TUNING_ROWS_36_39(C, X)                                                                              \
    C(LIST, 36, tuning.flow_res, &X::FlowResCB, 1, 2,                                                             \
      ("Flow Resolution: Full  ", "Flow Resolution: Half  ", "Flow Resolution: Quarter  "))                       \
    C(LIST, 37, tuning.show_vectors, &X::SeeVectorsCB, 1, 0,                                                      \
      ("Show Vectors: None  ", "Show Vectors: Forward  ", "Show Vectors: Backward  ", "Show Vectors: Both  "))     \
    C(INTEGER, 38, tuning.stages, &X::StagesCB, 1, "Stages: %d", 2, 1, 24, 1)                                     \
    C(FLOAT, 39, tuning.smoothness, &X::SmoothnessCB, 1, "Smoothness: %.3f", 50.0, 1, 100, 0.01)
#define FLOW_TUNING_ROWS_42_51(C, X)                                                                              \
    C(CHECKBOX, 42, tuning.dc_shift, &X::DCShiftCB, 1, "Fix Brightness Shift   ", 0)                              \
    C(CHECKBOX, 43, tuning.proc_rgb, &X::ProcRGBCB, 1, "Process RGB   ", 0)                                       \
    C(INTEGER, 44, tuning.iterations, &X::IterationsCB, 1, "Iterations: %d", 8, 2, 100, 1)                        \
    C(POSITION, 49, tuning.centre, nullptr, 1, 50, "Centre X: %.2f", "Centre Y: %.2f", 50, 50, -100, 150, -100,   \
      150, 0.05)                                                                                                  \
    C(LIST, 51, tuning.warp_mode, &X::WarpModeCB, 1, 0,                                                           \
      ("InBetween Method: Forward&Backward  ", "InBetween Method: Forward  ", "InBetween Method: Backward  ",     \
       "InBetween Method: Interpolate  "))

// Flags word of the tuning page's sliders at 36..51 (the records that
// KX_CONTROL_RECORDS made from the rows above).
#define FLOW_TUNING_SET_SLIDER_FLAGS(F) \
    SparkInt38.Flags = (F);             \
    SparkFloat39.Flags = (F);           \
    SparkInt44.Flags = (F);             \
    SparkFloat49.Flags = (F);           \
    SparkFloat50.Flags = (F)
