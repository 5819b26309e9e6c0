// The flow set-up of the flow-driven plug-ins. An effect never drives its
// FlowClientLoop's callbacks itself: it hands the loop a FlowLoopHook and
// the five callbacks below, which reach the effect's clip, job manager,
// tuning and abort test through the record. The tuning comes from the
// "Tuning" page, whose controls, presets and member-callback bodies live
// here too so that every flow plug-in behaves the same.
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
};

// The five loop callbacks; `hook` is the FlowLoopHook given to the loop.
bool read_input_framea(image_data* into, int frame, void* hook);
bool write_output_flowfielda(image_data* flows, int frame, void* hook);
bool read_input_flowfielda(image_data* into, int frame, void* hook);
bool set_ofc_paramsa(flow_client_info* fci, int frame, void* hook);
bool get_cancel_flaga(int& cancel, void* hook);

// Installs the five callbacks on a loop.
void flow_setup_install_callbacks(FlowClientLoop* loop);

// Frees what the record owns (the frame cache, the two image slots) and the
// connection, closing it first when it is open.
void flow_setup_release(FlowLoopHook& h);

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
