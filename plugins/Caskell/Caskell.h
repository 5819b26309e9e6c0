// Caskell: a stop-motion persistence trail. One trail image is kept; every
// frame its alpha is scaled to Endurance percent, the new frame's alpha
// (from the matte) to Fluctuate percent, and the new frame is laid over it,
// so that earlier frames show through where the matte lets them and fade
// away. With Motion lays the frame's motion-blurred rendering from optical
// flow instead.
#pragma once

#include "FlowTrail.h"
#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"
#include "imagelib.h"

class FlowJob;

// The flow loop's callbacks.
bool read_input_frameb(image_data* into, int frame, void* hook);
bool write_output_flowfieldb(image_data* flows, int frame, void* hook);
bool read_input_flowfieldb(image_data* into, int frame, void* hook);
bool set_ofc_paramsb(flow_client_info* info, int frame, void* hook);
bool get_cancel_flagb(int& cancel, void* hook);

// Clips, widget and controls (host numbers in the comments).
struct CaskellInfo {
    CaskellInfo();

    SourceKx input;       // 1
    SourceKx background;  // 2
    SourceKx matte_clip;  // 3
    ResultKx result;
    CrosshairOverlayKx centre_handle;

    CheckboxControlKx with_motion;        // 7
    ListControlKx type;                   // 8
    TextControlKx status;                 // 13
    ListControlKx image_type;             // 9
    CheckboxControlKx use_matte;          // 10
    CheckboxControlKx matte_premultiply;  // 11
    FloatControlKx endurance;             // 21: percent of the trail's alpha kept a frame
    FloatControlKx fluctuate;             // 22: percent of the new frame's alpha
    CheckboxControlKx use_blur;           // 23
    FloatControlKx blurring;              // 24
    CheckboxControlKx composite;          // 17
    CheckboxControlKx pre_multiplied;     // 18
    ButtonControlKx restart_button;       // 6
    CheckboxControlKx restart_on_process; // 29
    IntegerControlKx motion_samples;      // 35
    FlowTuningControls tuning;            // 36..51, preset at 40

    char status_value[SPARK_STRING_LENGTH];
};

enum { CASKELL_DIRECT = 1, CASKELL_DIRECT_SAVE = 2, CASKELL_ONLY_SAVE = 3, CASKELL_REUSE = 4 };

class Caskell : public PluginKx, public CaskellInfo, public OverlayKx {
public:
    Caskell();
    ~Caskell() override;
    Caskell(const Caskell&) = delete;
    Caskell& operator=(const Caskell&) = delete;

    int ProcessFrame() override;
    void SyncControls() override;
    void RenderOverlay() override;
    void HandleInteraction(InterType, float, float) override {}

    FLOW_TRAIL_MEMBER_CALLBACKS
    void OppsCB(ControlKx*, double);
    void ProcessTypeCB(ControlKx*, double);
    void ImageTypeCB(ControlKx*, double);
    void DoBlurCB(ControlKx*, double);
    FLOW_TUNING_MEMBER_CALLBACKS

    FLOW_TUNING_SET_SD_MEMBERS
    void UpdateControlValues() { hook.sd_control = 1.0; }
    void SetStatusDisplay(const char* text);

    // The emphasis space of the trail plug-ins; Caskell's curve stops its
    // power step at 50, and nothing here uses them.
    static double hyperb_double(double x, double emphasis);
    static double invhyperb_double(double y, double emphasis);
    static void convert_float_to_yuv(image_data* from, image_data* to, double emphasis);
    static void convert_yuv_to_float(image_data* from, image_data* to, double emphasis);

    FlowLoopHook hook;
    FlowClientLoop* loop = nullptr;
    FlowJob* job = nullptr;
    int current_frame = 0;
    int with_motion_value = 0;
    int restart_pending = 1;
    int last_proxy = 0, last_width = 0, last_height = 0;
    int width = 0, height = 0;
    image_data* trail_image = nullptr;
    image_data* frame_image = nullptr;
    image_data* scratch_image = nullptr;  // the matte or background of a frame, kept
    // The trail the frame builds: it becomes trail_image only when the whole
    // frame succeeded, so a frame that fails leaves the trail as it was.
    image_data* next_image = nullptr;

private:
    void restart() { restart_pending = 1; }
    bool read_with_matte(image_data* into);
    void fluctuate_alpha(image_data* img);
    // next_image := the kept trail faded and blurred.
    bool fade_and_blur_trail();
    bool output_trail();
    // Keeps the frame's trail when nothing failed, memory included.
    void settle(bool ok);
    void still_path();
    void motion_path();
    void end_call(bool ok);
};
