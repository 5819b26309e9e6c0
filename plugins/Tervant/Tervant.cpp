// The Tervant effect: time maps of the eight methods, the expected output
// length, the vari-speed map, the frame step through the flow loop, and
// the member callbacks of its controls.
#include "Tervant.h"

#include "FlowJob.h"
#include "FlowTrail.h"
#include "KxCallbacks.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

// Where the host numbers the clip's frames from; a host without it numbers
// every clip from 0.
extern "C" int sparkClipFirstFrame(int clip) __attribute__((weak));

namespace {

// Cleared by the first SyncControls of the module's effect object.
unsigned char first_sync = 1;

// Loop types by Method list value.
constexpr int kLoopTypes[9] = {0, 1, 8, 4, 5, 3, 6, 9, 2};
constexpr int kVariSpeedType = 2;
constexpr int kFinalLengthType = 9;

// Input Length's range on the panel.
constexpr int kShortestInput = 1;
constexpr int kLongestInput = 10000;

// Percent Shorter below this leaves at least a sliver of the clip; at 100
// and beyond every output frame would map to input 0.
constexpr double kPercentShorterLimit = 100.0;

}  // namespace

TervantInfo::TervantInfo() : expected_value{}, status_value{} {
    std::snprintf(expected_value, sizeof expected_value, "Default 125 ");
    std::snprintf(status_value, sizeof status_value, "Ready. ");
    expected_length.value = expected_value;
    status.value = status_value;
}

Tervant::Tervant() {
    loop = new FlowClientLoop();
    flow_setup_install_callbacks(loop);
    job = new FlowJob();
    flow_setup_hook_init(hook, job, this);
    hook.sd_mode = 1;
    first_sync = 1;
}

Tervant::~Tervant() {
    flow_setup_release(hook);
    delete job;
    delete loop;
}

int Tervant::loop_type_of(int method_value) { return kLoopTypes[std::clamp(method_value, 1, 8)]; }

void Tervant::SetStatusDisplay(const char* text) { status.SetValue(frame, text); }

void Tervant::UpdateControlValues() {
    switch (std::clamp(method.value, 1, 8)) {
    case TERVANT_TIMES_LONGER: hook.sd_control = times_longer.value; break;
    case TERVANT_TIMES_SHORTER: hook.sd_control = times_shorter.value; break;
    case TERVANT_PERCENT_LONGER: hook.sd_control = percent_longer.value; break;
    case TERVANT_PERCENT_SHORTER: hook.sd_control = percent_shorter.value; break;
    case TERVANT_PERCENT_OF_IN: hook.sd_control = percent_speed.value; break;
    case TERVANT_FPS_RATIO:
        hook.sd_control = input_fps.value;
        hook.sd_control2 = output_fps.value;
        break;
    case TERVANT_FINAL_LENGTH:
        hook.sd_control = input_length.value;
        hook.sd_control2 = output_length.value;
        break;
    default: hook.sd_control2 = varispeed_length.value; break;
    }
}

// Gives the loop the method's time map. Percent Shorter is handed over as
// the equivalent final-length map (n in, n (100 - c) / 100 out): the
// loop's own percent-shorter map does not take output time t back to
// t x 100 / (100 - c), which a retime that shortens by c percent needs.
void Tervant::give_loop_timing() {
    hook.sd_looptype = loop_type_of(method.value);
    if (std::clamp(method.value, 1, 8) == TERVANT_PERCENT_SHORTER) {
        loop->set_type(kFinalLengthType);
        loop->set_n_in(input_length.value);
        loop->set_control(100.0);
        loop->set_control2(100.0 - hook.sd_control);
        return;
    }
    loop->set_type(hook.sd_looptype);
    loop->set_n_in(input_length.value);
    loop->set_control(hook.sd_control);
    loop->set_control2(hook.sd_control2);
}

int Tervant::clip_start() { return sparkClipFirstFrame ? sparkClipFirstFrame(0) : 0; }

void Tervant::UpdateNOut() {
    give_loop_timing();
    char text[32];
    std::snprintf(text, sizeof text, "%d", loop->n_out);
    expected_length.SetValue(frame, text);
    if (hook.sd_looptype != kVariSpeedType) return;
    // Entry i is the input time of output time i, the curve's value at the
    // host frame of that position.
    const int start = clip_start();
    int count = std::clamp(loop->n_out + 1, 0, kFlowVsMapSize);
    for (int i = 0; i < count; ++i) {
        double v = vari_speed_curve.value;
        vari_speed_curve.GetValue(static_cast<double>(start + i), v);
        hook.sd_vsmap[i] = v;
    }
    hook.sd_vsmap_count = count;
}

bool Tervant::take_clip_length(double f) {
    // Before the host has sent a frame the clip length is not known (0):
    // the control keeps its value rather than taking one off its range.
    int length = static_cast<int>(frames) - 1;
    if (length < kShortestInput) return false;
    input_length.SetValue(f, std::min(length, kLongestInput));
    return true;
}

const char* Tervant::timing_problem() const {
    if (std::clamp(method.value, 1, 8) == TERVANT_PERCENT_SHORTER && !(percent_shorter.value < kPercentShorterLimit))
        return "E: Percent Shorter must be below 100 (usable: 0 to 99.9).";
    return nullptr;
}

bool Tervant::connect() {
    char line[kFlowTrailStatusSize];
    if (flow_setup_connect(hook, "Tervants", line, sizeof line, kFlowTrailMessageSize)) return true;
    SetStatusDisplay(line);
    return false;
}

// A sync that ran before any frame could not set the clip's length: the
// first chance after it takes the length and the values that follow from it.
void Tervant::take_first_clip_length() {
    if (!first_sync || !take_clip_length(frame)) return;
    UpdateControlValues();
    UpdateNOut();
    flow_setup_invalidate(loop);
    first_sync = 0;
}

int Tervant::ProcessFrame() {
    ImageKx* out = result.image;
    if (!out || !input.image) return 0;
    take_first_clip_length();
    width = out->width;
    height = out->height;
    out->CopyValues(input.image, 1.0f, 1.0f, 1.0f, 1.0f);
    if (AbortRender()) return 0;
    vectors_mode = tuning.show_vectors.value - 1;
    hook.sd_showvectors = vectors_mode;

    if (hook.sd_mode != 2) {
        flow_setup_disconnect(hook);
        out->CopyValues(input.image, 1.0f, 1.0f, 1.0f, 1.0f);
        SetStatusDisplay("Turn on PROCESS NOW to process");
    } else if (const char* problem = timing_problem()) {
        SetStatusDisplay(problem);
    } else if (connect()) {
        SetStatusDisplay("Processing.");
        UpdateControlValues();
        UpdateNOut();
        if (hook.sd_looptype == kVariSpeedType) loop->set_vsmap(hook.sd_vsmap, hook.sd_vsmap_count);
        flow_setup_fieldsmode(hook, image_type.value);
        loop->set_fieldsmode(hook.sd_fieldsmode);
        if (motion_blur.value) {
            loop->set_s_angle(shutter_angle.value);
            loop->set_s_phase(shutter_phase.value);
            loop->set_u_sample(motion_samples.value);
        } else {
            loop->set_s_angle(0.0);
        }
        if (flows.value >= 1 && flows.value <= 3) hook.sd_reusemode = flows.value;
        loop->set_flow_reuse(hook.sd_reusemode);
        flow_setup_flowres(hook, tuning.flow_res.value);
        flow_setup_warpmode(hook, tuning.warp_mode.value);
        hook.sd_fixbrightness = tuning.dc_shift.value ? 1 : 0;
        hook.sd_processrgb = tuning.proc_rgb.value ? 1 : 0;
        hook.sd_smoothness = tuning.smoothness.value;
        hook.sd_stages = tuning.stages.value;
        hook.sd_iterations = tuning.iterations.value;
        flow_setup_use_connection(loop, hook);
        loop->set_client_hook(&hook);
        hook.sd_source = &input;
        // Times are positions in the clip: output time t is the host frame
        // t after the clip's first, and input time i is read from the host
        // frame i after it; Input Length, the clip length minus 1, is the
        // last input's position.
        hook.sd_first_frame = clip_start();
        loop->set_image_par(width, height, 4, IMAGE_TYPE_U16);
        loop->prepare_buffers();
        if (loop->find_output_frame(static_cast<int>(frame) - hook.sd_first_frame)) {
            bool ok = true;
            if (loop->output && !to_KxImage(loop->output, out)) {
                PrintError(const_cast<char*>("Failed to set output image."));
                SetStatusDisplay("ERROR: Failed to set output image.");
                ok = false;
            }
            if (ok) SetStatusDisplay("Ready.");
        } else {
            char line[SPARK_STRING_LENGTH];
            flow_setup_loop_failure(loop, hook, line, sizeof line);
            SetStatusDisplay(line);
        }
    }
    out->CopyAlpha(input.image);
    return 0;
}

void Tervant::SyncControls() {
    SlowTypeCB(&method, frame);
    MoblurOnCB(&motion_blur, frame);
    take_first_clip_length();
}

// ---------------------------------------------------------------------------
// Member callbacks.

void Tervant::ProcessCB(ControlKx*, double) { hook.sd_mode = process_now.value ? 2 : 1; }

void Tervant::FindLengthCB(ControlKx*, double) {
    UpdateControlValues();
    UpdateNOut();
    flow_setup_invalidate(loop);
}

void Tervant::SetLenCB(ControlKx*, double f) {
    take_clip_length(f);
    FindLengthCB(nullptr, f);
}

void Tervant::SlowTypeCB(ControlKx*, double f) {
    int m = std::clamp(method.value, 1, 8);
    hook.sd_looptype = loop_type_of(m);
    times_longer.Hide(m != TERVANT_TIMES_LONGER);
    times_shorter.Hide(m != TERVANT_TIMES_SHORTER);
    percent_longer.Hide(m != TERVANT_PERCENT_LONGER);
    percent_shorter.Hide(m != TERVANT_PERCENT_SHORTER);
    percent_speed.Hide(m != TERVANT_PERCENT_OF_IN);
    input_fps.Hide(m != TERVANT_FPS_RATIO);
    output_fps.Hide(m != TERVANT_FPS_RATIO);
    output_length.Hide(m != TERVANT_FINAL_LENGTH);
    varispeed_length.Hide(m != TERVANT_VARISPEED);
    vari_speed_curve.Hide(m != TERVANT_VARISPEED);
    FindLengthCB(nullptr, f);
}

void Tervant::MoblurOnCB(ControlKx*, double) {
    bool on = motion_blur.value;
    shutter_angle.Hide(!on);
    shutter_phase.Hide(!on);
    motion_samples.Hide(!on);
    flow_setup_invalidate(loop);
}

void Tervant::ImageTypeCB(ControlKx*, double) { flow_tuning_image_type_cb(image_type, hook, loop); }

void Tervant::FlowFieldsCB(ControlKx*, double) {
    if (flows.value >= 1 && flows.value <= 3) hook.sd_reusemode = flows.value;
    flow_setup_invalidate(loop);
}

FLOW_TUNING_MEMBER_CALLBACK_BODIES(Tervant)
void Tervant::SeeVectorsCB(ControlKx*, double) { vectors_mode = tuning.show_vectors.value - 1; }

void Tervant::RenderOverlay() { flow_trail_draw_vectors(*this, loop, hook.sd_mode, vectors_mode, width, height); }

void Tervant::draw_arrow_line(float x0, float y0, float x1, float y1, float w) {
    flow_trail_draw_arrow(*this, x0, y0, x1, y1, w);
}
