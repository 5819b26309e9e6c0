// Mendrow: a trail made by averaging the last Endurance frames of the
// input. The window is kept as a running sum, so a frame costs one addition
// and one subtraction whatever its length. Straight averages all channels
// over one window, Stagger gives red, green and blue windows of their own,
// Boost averages in a luma/chroma space whose luma is pressed through a
// brightness-emphasis curve so that bright pixels dominate. With Motion
// replaces each frame by its motion-blurred rendering from optical flow.
#pragma once

#include "FlowTrail.h"
#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"
#include "imagelib.h"

class FlowJob;

// The flow loop's callbacks.
bool read_input_framee(image_data* into, int frame, void* hook);
bool write_output_flowfielde(image_data* flows, int frame, void* hook);
bool read_input_flowfielde(image_data* into, int frame, void* hook);
bool set_ofc_paramse(flow_client_info* info, int frame, void* hook);
bool get_cancel_flage(int& cancel, void* hook);

// Clips, widget and controls (host numbers in the comments).
struct MendrowInfo {
    MendrowInfo();

    SourceKx input;       // 1
    SourceKx background;  // 2
    SourceKx matte_clip;  // 3
    ResultKx result;
    CrosshairOverlayKx centre_handle;

    CheckboxControlKx with_motion;   // 7
    ListControlKx type;              // 8
    TextControlKx status;            // 13
    ListControlKx image_type;        // 9
    CheckboxControlKx use_matte;     // 10
    CheckboxControlKx matte_premultiply;  // 11
    ListControlKx style;             // 15: Straight, Stagger, Boost
    ListControlKx style_motion;      // 14: Straight, Boost
    IntegerControlKx endurance;      // 21
    IntegerControlKx endurance_red;  // 22
    IntegerControlKx endurance_green;  // 23
    IntegerControlKx endurance_blue;   // 24
    FloatControlKx bright_emphasis;  // 16
    CheckboxControlKx do_blur;       // 25
    FloatControlKx blurring;         // 26
    CheckboxControlKx composite;     // 17
    CheckboxControlKx pre_multiplied;  // 18
    ButtonControlKx restart_button;  // 6
    CheckboxControlKx restart_on_process;  // 29
    IntegerControlKx motion_samples;  // 35
    FlowTuningControls tuning;       // 36..51, preset at 40

    char status_value[SPARK_STRING_LENGTH];
};

enum { MENDROW_STRAIGHT = 1, MENDROW_STAGGER = 2, MENDROW_BOOST = 3 };
enum { MENDROW_DIRECT = 1, MENDROW_DIRECT_SAVE = 2, MENDROW_ONLY_SAVE = 3, MENDROW_REUSE = 4 };

class Mendrow : public PluginKx, public MendrowInfo, public OverlayKx {
public:
    Mendrow();
    ~Mendrow() override;
    Mendrow(const Mendrow&) = delete;
    Mendrow& operator=(const Mendrow&) = delete;

    int ProcessFrame() override;
    void SyncControls() override;
    void RenderOverlay() override;
    void HandleInteraction(InterType, float, float) override {}

    // Member callbacks.
    FLOW_TRAIL_MEMBER_CALLBACKS
    void OppsCB(ControlKx*, double);
    void ProcessTypeCB(ControlKx*, double);
    void ImageTypeCB(ControlKx*, double);
    void DoStyleCB(ControlKx*, double);
    void DoStyleMCB(ControlKx*, double);
    void DoBlurCB(ControlKx*, double);
    FLOW_TUNING_MEMBER_CALLBACKS

    FLOW_TUNING_SET_SD_MEMBERS
    void UpdateControlValues() { hook.sd_control = 1.0; }
    void SetStatusDisplay(const char* text);

    static double hyperb_double(double x, double emphasis);
    static double invhyperb_double(double y, double emphasis);
    static void convert_float_to_yuv(image_data* from, image_data* to, double emphasis);
    static void convert_yuv_to_float(image_data* from, image_data* to, double emphasis);

    FlowLoopHook hook;
    FlowClientLoop* loop = nullptr;
    FlowJob* job = nullptr;
    int current_frame = 0;
    int start_frame = 0;
    int with_motion_value = 0;
    int restart_pending = 1;
    // The frame whose picture the running sums took in last; without one
    // (sums_valid false) the next frame restarts them. A host renders the
    // same frame again (Auto Preview) and jumps about the timeline.
    int sums_frame = 0;
    bool sums_valid = false;
    int last_proxy = 0, last_width = 0, last_height = 0;
    int width = 0, height = 0;
    // The host's reads of older Input and Matte frames, and the matte or
    // background image of a frame: kept from frame to frame.
    ImageKx* source_frame = nullptr;
    ImageKx* matte_frame = nullptr;
    image_data* scratch_image = nullptr;
    image_data* frame_image = nullptr;
    image_data* leave_image = nullptr;
    image_data* enter_image = nullptr;
    image_data* average_image = nullptr;
    image_data* trail_sum = nullptr;
    image_data* red_sum = nullptr;
    image_data* green_sum = nullptr;
    image_data* blue_sum = nullptr;
    image_data* yuv_sum = nullptr;
    image_data* yuv_leave = nullptr;
    image_data* yuv_enter = nullptr;
    image_data* motion_enter = nullptr;
    image_data* motion_leave = nullptr;

private:
    void restart();
    void show_endurance_for_style(int style);
    void show_endurance_for_motion_style();
    bool rebuild_buffers();
    void delete_buffers();
    bool read_with_matte(int n, bool current, image_data* into_float);
    void boost_mean_into(image_data* out, int e, double a);
    void stagger_mean_into(image_data* out);
    // The picture of the frame the sums already hold, from the sums alone.
    void mean_of_sums_into(image_data* out, bool motion);
    void straight_mean_into(image_data* out, int e);
    bool still_path();
    bool motion_path();
    void finish(image_data* out, bool ok);
    void end_call(bool ok);
    void keep_frame_image(ImageKx*& image);
};
