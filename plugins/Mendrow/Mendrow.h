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
    // A frame a little past sums_frame steps the sums through the frames
    // between (frames that failed, in the effect or before the host could
    // hand them over, or that the host skipped): its window is then the one
    // a render of every frame gives. A farther jump starts the window afresh.
    static constexpr int kMostFramesStepped = 16;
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
    // The running sums as the last frame that succeeded left them (Straight,
    // the three of Stagger, Boost; those of the working set above, in that
    // order). A frame works on copies and hands them over only when it
    // succeeds, so a frame that fails leaves the window as it was.
    static constexpr int kSums = 5;
    image_data* kept_sums[kSums] = {};

private:
    void restart();
    void show_endurance_for_style(int style);
    void show_endurance_for_motion_style();
    bool rebuild_buffers();
    void delete_buffers();
    bool read_with_matte(int n, bool current, image_data* into_float);
    // The working sums of the frame, in kept_sums' order.
    image_data** working_sum(int i);
    // The sums the style steps: bit i for kept_sums[i].
    unsigned sums_in_use(bool motion) const;
    // Working sums := the kept ones; false when a copy cannot be made.
    bool take_kept_sums(bool motion);
    // Hands the frame's working sums over as the kept ones.
    void keep_working_sums();
    // Step the working sums from frame n - 1 to frame n.
    bool still_step(int n);
    // The loop's picture of frame n into `copy`; false (the status says
    // why) when it cannot be had.
    bool render_motion(int n, image_data*& copy);
    bool motion_step(int n);
    // What the call decided about the window: started afresh at
    // frame_start, or stepped on from sums_frame.
    bool frame_restart = true;
    int frame_start = 0;
    void boost_mean_into(image_data* out, int e, double a);
    void stagger_mean_into(image_data* out);
    // The picture of the frame the sums already hold, from the sums alone.
    void mean_of_sums_into(image_data* out, bool motion);
    void straight_mean_into(image_data* out, int e);
    bool still_path();
    bool motion_path();
    void finish(image_data* out, bool ok);
    // The end of a frame whose output is made: the window the frame built
    // is kept when nothing failed, memory included.
    void settle(bool ok);
    void end_call(bool ok);
    bool keep_frame_image(ImageKx*& image);
};
