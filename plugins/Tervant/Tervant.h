// Tervant: retiming of one clip. Every output frame shows the input at a
// time worked out from the output frame number by one of eight methods;
// times between input frames are filled by the flow loop with in-between
// frames from the optical-flow service, optionally averaged over a shutter.
#pragma once

#include "FlowSetup.h"
#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"
#include "imagelib.h"

class FlowJob;

// Clip, widget and controls (host numbers in the comments).
struct TervantInfo {
    TervantInfo();

    SourceKx input;  // 1
    ResultKx result;
    CrosshairOverlayKx centre_handle;

    CheckboxControlKx process_now;       // 6
    ListControlKx image_type;            // 8
    IntegerControlKx input_length;       // 9
    ListControlKx method;                // 10
    IntegerControlKx times_longer;       // 11
    IntegerControlKx times_shorter;      // 12
    FloatControlKx percent_longer;       // 13
    FloatControlKx percent_shorter;      // 14
    FloatControlKx percent_speed;        // 15
    IntegerControlKx input_fps;          // 16
    IntegerControlKx output_fps;         // 17
    TextControlKx expected_length;       // 18
    TextControlKx status;                // 19
    IntegerControlKx output_length;      // 20
    FloatControlKx vari_speed_curve;     // 21
    ListControlKx flows;                 // 23
    ButtonControlKx get_length;          // 29
    CheckboxControlKx motion_blur;       // 35
    FloatControlKx shutter_angle;        // 36
    FloatControlKx shutter_phase;        // 37
    IntegerControlKx motion_samples;     // 38
    IntegerControlKx varispeed_length;   // 49
    // Tuning Preset (22), Flow Resolution (64), Iterations (65), Stages (66),
    // Smoothness (67), Fix Brightness Shift (71), Process RGB (72),
    // InBetween Method (73), Centre (74, 75), Show Vectors (78).
    FlowTuningControls tuning;

    char expected_value[SPARK_STRING_LENGTH];
    char status_value[SPARK_STRING_LENGTH];
};

enum {
    TERVANT_TIMES_LONGER = 1,
    TERVANT_TIMES_SHORTER,
    TERVANT_PERCENT_LONGER,
    TERVANT_PERCENT_SHORTER,
    TERVANT_PERCENT_OF_IN,
    TERVANT_FPS_RATIO,
    TERVANT_FINAL_LENGTH,
    TERVANT_VARISPEED
};

class Tervant : public PluginKx, public TervantInfo, public OverlayKx {
public:
    Tervant();
    ~Tervant() override;
    Tervant(const Tervant&) = delete;
    Tervant& operator=(const Tervant&) = delete;

    int ProcessFrame() override;
    void SyncControls() override;
    void RenderOverlay() override;
    void HandleInteraction(InterType, float, float) override {}

    void UpdateControlValues();
    void UpdateNOut();

    void ProcessCB(ControlKx*, double);
    void FindLengthCB(ControlKx*, double);
    void SetLenCB(ControlKx*, double);
    void SlowTypeCB(ControlKx*, double);
    void MoblurOnCB(ControlKx*, double);
    void ImageTypeCB(ControlKx*, double);
    void FlowFieldsCB(ControlKx*, double);
    FLOW_TUNING_MEMBER_CALLBACKS

    void SetStatusDisplay(const char* text);
    void draw_arrow_line(float x0, float y0, float x1, float y1, float w);

    // Loop type of a Method list value (clamped to 1..8).
    static int loop_type_of(int method_value);
    // The host frame of the clip's first frame: position 0 of its times.
    static int clip_start();

    int width = 0, height = 0;
    FlowLoopHook hook;
    int vectors_mode = 0;
    FlowClientLoop* loop = nullptr;
    FlowJob* job = nullptr;

private:
    void give_loop_timing();
    bool connect();
    // Input Length from the clip length the host gave with the last frame;
    // false (nothing written) while no usable length is known.
    bool take_clip_length(double f);
    void take_first_clip_length();
    // The "E:" text of timing controls that give no retime, or null.
    const char* timing_problem() const;
};
