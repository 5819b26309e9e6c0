// The flow set-up of the trail plug-ins that read a matte beside the input:
// the loop record with the matte clip, the frame and flow-store callbacks
// over it, the service connection, the emphasis colour space and the small
// float-image steps of the running sums.
#pragma once

#include "FlowSetup.h"
#include "KxOverlay.h"
#include "KxPlugin.h"
#include "flow_client_loop.h"
#include "imagelib.h"

class FlowJob;

// The loop record of Mendrow and Caskell: the flow plug-ins' record with the
// matte clip, its cached frame and the two matte bytes. The tuning fields
// keep the shared names, so that the tuning templates of FlowSetup.h apply.
struct FlowTrailHook {
    SourceKx* sd_source;        // Input clip
    SourceKx* sd_matte_source;  // Matte clip
    ImageKx* sd_frame_cache;
    ImageKx* sd_matte_cache;
    flow_client_info* sd_fci;
    unsigned char sd_matte_premultiply;
    unsigned char sd_matte_to_alpha;
    int sd_mode;  // 1 still, 2 with motion
    int sd_looptype;
    unsigned char sd_flag;
    double sd_control;
    double sd_control2;
    int sd_fieldsmode;
    int sd_reusemode;
    int sd_iterations;
    int sd_stages;
    double sd_smoothness;
    unsigned char sd_fixbrightness;
    unsigned char sd_processrgb;
    int sd_warpmode;
    int sd_flowres;
    double sd_vsmap[kFlowVsMapSize];
    int sd_vsmap_count;
    FlowJob* sd_job;
    int sd_showvectors;
    image_data* sd_image1;
    image_data* sd_image2;
    PluginKx* sd_owner;
    // Caskell tells the artist when a stored field was found.
    unsigned char sd_report_found;
};

// Zeroes the record and gives it the start values of a trail effect.
void flow_trail_hook_init(FlowTrailHook& h, FlowJob* job, PluginKx* owner);
// Frees the cached frames, the image slots and the connection (closing it).
void flow_trail_hook_release(FlowTrailHook& h);

// The status text of the module, written by the callbacks and the
// connection code; each plug-in carries its own copy of the library.
constexpr int kFlowTrailStatusSize = 96;
extern char flow_trail_status_text[kFlowTrailStatusSize];

// Loop callbacks over a FlowTrailHook.
bool flow_trail_read_frame(image_data* into, int frame, void* hook);
bool flow_trail_write_flowfield(image_data* flows, int frame, void* hook);
bool flow_trail_read_flowfield(image_data* into, int frame, void* hook);
bool flow_trail_set_params(flow_client_info* fci, int frame, void* hook);
bool flow_trail_cancel(int& cancel, void* hook);

// The host name of the flow service: FLOW_SERVER when set, else the local
// machine.
const char* flow_trail_service_host();

// Opens a connection to the service; null on failure, with the message
// printed and `status` (kFlowTrailStatusSize bytes) holding the status line;
// `plural` names the effect in the busy warning ("Mendrows").
flow_client_info* flow_trail_open(const char* plural, char* status);
// Opens the record's connection when none is open. False on failure, with
// the message printed and `status` (kFlowTrailStatusSize bytes) holding the
// status line; `plural` names the effect in the busy warning ("Mendrows").
bool flow_trail_connect(FlowTrailHook& h, const char* plural, char* status);
// Closes and frees an open connection.
void flow_trail_disconnect(FlowTrailHook& h);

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
bool flow_trail_program(FlowClientLoop* loop, FlowTrailHook& h, const FlowTrailMotion& m);

// The brightness-emphasis curve and its inverse; `cap` bounds the emphasis
// that the power step sees (100 for Mendrow).
double flow_trail_hyperb(double x, double a, double cap);
double flow_trail_invhyperb(double y, double a, double cap);
void flow_trail_to_yuv(image_data* from, image_data* to, double a, double cap);
void flow_trail_from_yuv(image_data* from, image_data* to, double a, double cap);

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
bool flow_trail_apply_matte(image_data* target, ImageKx* matte, bool premultiply);

// The flow-vector display: every tenth pixel of the loop's current field,
// forward vectors (bit 0 of `bits`) red, backward (bit 1) green, scaled from
// the image of `width` x `height` to the overlay. Only while `mode` is 2.
void flow_trail_draw_vectors(OverlayKx& ov, const FlowClientLoop* loop, int mode, int bits, int width, int height);
// A line with a two-stroke head at (x1, y1), `size` scaling the head.
void flow_trail_draw_arrow(OverlayKx& ov, float x0, float y0, float x1, float y1, float size);
