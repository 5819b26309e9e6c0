// Quolt: motion trails along the optical flow of the clip. Every frame asks
// the flow service for the flow between this frame and the next, keeps the
// last Shutter fields in a ring, and draws for every keyed grid pixel a
// faded, anti-aliased line that follows the pixel's motion back through the
// ring, coloured like the pixel. Flows can be saved to the flow store and
// drawn from there later instead of asking the service.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "FlowRing.h"
#include "FlowSetup.h"
#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"
#include "imagelib.h"

#include "graphicslib_raster_graphics.h"

class FlowJob;
class MTRandom;

// Clips, widgets and controls (host numbers in the comments).
struct QuoltInfo {
    QuoltInfo();

    SourceKx input;       // 1: the clip the trails follow
    SourceKx background;  // 2
    SourceKx matte_clip;  // 3: keyed for the trails' start points
    SourceKx obscure_clip;  // 4
    ResultKx result;
    CrosshairOverlayKx centre_handle;  // bound to Centre, neither drawn nor grabbed

    ListControlKx type;          // 7
    TextControlKx status;        // 13
    ListControlKx image_type;    // 8
    FloatControlKx lum_low;      // 9
    FloatControlKx lum_high;     // 10
    FloatControlKx brightness;   // 11
    FloatControlKx transparency; // 14
    FloatControlKx fade_rate;    // 15
    IntegerControlKx shutter;    // 16
    IntegerControlKx step_over;  // 17
    CheckboxControlKx use_blur;  // 21
    FloatControlKx blur;         // 22
    CheckboxControlKx obscure;   // 23
    FloatControlKx obscurity;    // 24
    CheckboxControlKx composite; // 25
    ButtonControlKx restart_button;      // 6
    CheckboxControlKx restart_on_process;  // 29
    FlowTuningControls tuning;   // 35..51

    char status_text[SPARK_STRING_LENGTH];
};

// Type list values.
enum { QUOLT_DIRECT = 1, QUOLT_DIRECT_SAVE = 2, QUOLT_ONLY_SAVE = 3, QUOLT_REUSE = 4, QUOLT_SETUP_MATTE = 5 };

constexpr int kQuoltRingSize = FlowFieldRing::kMaxSlots;
constexpr int kQuoltTraceRows = 8;

// One step of one trail as the renderer's store keeps it: what its line is
// made again from when the frame is drawn, a few bytes however long the
// line.
struct QuoltTrailStep {
    float p0[2];       // where the step starts
    float d[2];        // the displacement it follows: the tangent at its start
    double d1[2];      // the displacement sampled at its end: the tangent there
    uint16_t rgba[4];  // the grid pixel's 15-bit colour
    int32_t age;       // passes before this one
};

// Makes a trail step's line: a straight line for steps shorter than two
// pixels, a Hermite curve with one vertex a pixel of length otherwise, in
// the pixel's colour, fading with age.
class QuoltTrailMaker : public LineMaker {
public:
    int make_line(const void* data, std::vector<double>& out, bool colour) const override;

    // The drawing's own values.
    int width = 0, height = 0;
    double transparency = 0;  // 0..1
    double fade = 1;
    double age_step = 0;
};

class Quolt : public PluginKx, public QuoltInfo, public OverlayKx {
public:
    Quolt();
    ~Quolt() override;
    Quolt(const Quolt&) = delete;
    Quolt& operator=(const Quolt&) = delete;

    int ProcessFrame() override;
    void FrameAbandoned() override;
    void SyncControls() override;
    void RenderOverlay() override;
    void HandleInteraction(InterType, float, float) override {}

    // Member callbacks of the first page.
    void ProcessTypeCB(ControlKx*, double);
    void ImageTypeCB(ControlKx*, double);
    void DoBlurCB(ControlKx*, double);
    void DoObscureCB(ControlKx*, double);
    void ResetEffectCB(ControlKx*, double);
    void RestartPCB(ControlKx*, double);
    // Of the tuning page.
    FLOW_TUNING_MEMBER_CALLBACKS

    FLOW_TUNING_SET_SD_MEMBERS
    void set_sd_reusemode(int v) { flow_setup_reusemode(hook, v); }

    void SetStatusDisplay(const char* text);
    static char* AddError(const char* text);
    void UpdateControlValues() { hook.sd_control = 1.0; }

    // Colour curves the flow plug-ins share.
    static double hyperb_double(double v, double a);
    static double invhyperb_double(double v, double a);
    static void convert_float_to_yuv(image_data* src, image_data* dst, double strength);
    static void convert_yuv_to_float(image_data* src, image_data* dst, double strength);

    // The luminance key of the matte.
    void image_clip_range(image_data* m, double low, double high);

    // Trail drawing.
    void show_nice_curves_please(int w, int h);
    // Worker of a pass: traces groups of rows until none is left.
    void mp_drawing(int first_item, int last_item);
    void trace_rows(int first_row, int last_row, LineBatch* batch);
    void draw_arrow_line(float x0, float y0, float x1, float y1, float size);

    int width = 0, height = 0;
    FlowLoopHook hook;
    FlowClientLoop* loop = nullptr;
    FlowJob* job = nullptr;
    RasterGraphics* graphics = nullptr;
    // The renderer's sub-sample generator as it stood before the first
    // drawing; every drawing starts from it again.
    MTRandom* jitter_start = nullptr;
    int restart = 1;
    int last_scale = 0, last_width = 0, last_height = 0;

    // Pass state of one drawing.
    int pass_step = 1;
    int pass_newest = 0;
    int pass_oldest = 0;
    int pass_current = 0;
    int pass_age = 0;
    int pass_groups = 0;                // groups of kQuoltTraceRows rows
    std::atomic<int> pass_next_group{0};  // the next group a worker takes
    double pass_age_step = 0;
    float* pass_prev = nullptr;
    float* pass_cur = nullptr;
    float* pass_pos = nullptr;
    float* pass_vel = nullptr;
    QuoltTrailMaker trail_maker;
    std::atomic<long> trail_steps{0};  // steps the last drawing handed to the renderer

    // Frame-sized work images, kept from frame to frame while the size holds.
    image_data* post_a = nullptr;
    image_data* post_b = nullptr;
    image_data* post_back = nullptr;
    image_data* stored_field = nullptr;

    image_data* trail_pos = nullptr;
    image_data* trail_vel = nullptr;
    image_data* matte = nullptr;
    FlowFieldRing ring;

private:
    bool flow_step(int type, int n);
    bool flow_store_read(int n);
    bool connect();
    int shutter_size() const;
};

// `img` as a w x h image of that many channels and sample type: the one it
// holds when it has that shape, else a new one (the old one deleted). Its
// pixels are the caller's to fill. Null when memory runs out.
image_data* quolt_kept_image(image_data*& img, int w, int h, int channels, int type);

// The host name of the flow service: the FLOW_SERVER variable when it is
// set, else the local machine.
const char* quolt_service_host();
