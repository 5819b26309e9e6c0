// Brisane: particles born on the keyed pixels of a matte and carried along
// the optical flow of the input clip. Every frame asks the flow service (or
// the flow store) for the flow of the frame, keeps the last Shutter fields
// in a ring, traces a grid of keyed pixels back through the ring, gives
// birth to particles along each traced path, moves them by their velocity,
// gravity, friction, wind and turbulence, and draws them in one of seven
// looks, optionally obscured by a matte and composited over a background.
#pragma once

#include "BrisaneParticles.h"
#include "FlowRing.h"
#include "FlowSetup.h"
#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"
#include "imagelib.h"

class FlowJob;
class ImageDev;

// The two handles at the ends of the wind-spread cone; dragging one sets
// the cone's full angle.
class BrisaneOverlayKx : public OverlayControlKx {
public:
    BrisaneOverlayKx();
    void Bind(int n, SparkFloatStruct* spread_record);
    void HandleInteraction(InterType t, float px, float py) override;
    void HandleInteractionPlat(InterType t, float px, float py) override;

    float spread = 0;  // full cone angle, degrees
    float source_x = 0, source_y = 0, target_x = 0, target_y = 0;  // fractions
    float handle_x[2] = {-10000, -10000};
    float handle_y[2] = {-10000, -10000};
};

// Clips, widgets and controls (host numbers in the comments).
struct BrisaneInfo {
    BrisaneInfo();

    SourceKx input;       // 1: flow and particle colours
    SourceKx background;  // 2
    SourceKx matte_clip;  // 3: birth key
    SourceKx obscure_clip;  // 4
    SourceKx sprite_clip;   // 5: the Image look's sprite
    ResultKx result;
    CrosshairOverlayKx centre_handle;  // 109/110, never drawn
    CrosshairOverlayKx wind_source_handle;  // 79/80
    CrosshairOverlayKx wind_target_handle;  // 81/82
    LineOverlayKx wind_line;                // 79/80 to 81/82
    BrisaneOverlayKx spread_handles;        // 83

    ListControlKx type;              // 7
    TextControlKx status;            // 13
    ListControlKx image_type;        // 8
    FloatControlKx lum_low;          // 9
    FloatControlKx lum_high;         // 10
    FloatControlKx brightness;       // 11
    IntegerControlKx shutter;        // 14
    IntegerControlKx step_over;      // 15
    CheckboxControlKx obscure;       // 16
    FloatControlKx obscurity;        // 17
    CheckboxControlKx composite;     // 18
    ButtonControlKx restart_button;  // 6
    CheckboxControlKx restart_on_process;  // 29
    IntegerControlKx seed;           // 12
    FloatControlKx particles;        // 21
    FloatControlKx quantity_var;     // 22
    FloatControlKx lifetime;         // 23
    FloatControlKx lifetime_var;     // 24
    FloatControlKx extinction;       // 25
    FloatControlKx extinct_var;      // 26
    SizeControlKx position_var;      // 93
    FloatControlKx vel_scale;        // 107
    FloatControlKx vel_mag_var;      // 100
    AngleControlKx vel_dir;          // 94
    FloatControlKx vel_dir_var;      // 101
    ListControlKx particle;          // 35
    CheckboxControlKx add_sparkle;   // 53
    FloatControlKx sparkle_amount;   // 54
    FloatControlKx lump_rad;         // 36
    FloatControlKx lump_rad_var;     // 37
    FloatControlKx streak_scale;     // 38
    FloatControlKx init_dens;        // 39
    FloatControlKx condensation;     // 40
    FloatControlKx colour_var;       // 46
    FloatControlKx mono_var;         // 47
    ColourControlKx colour;          // 42 with 43..45
    ListControlKx fade;              // 48
    ListControlKx image_mode;        // 49
    CheckboxControlKx use_input_colours;  // 50
    CheckboxControlKx moving;        // 51
    ButtonControlKx reacquire;       // 52
    FloatControlKx scale_speed;      // 64
    CheckboxControlKx gravity_on;    // 73
    FloatControlKx gravity;          // 74
    AngleControlKx grav_angle;       // 75
    CheckboxControlKx friction_on;   // 71
    FloatControlKx friction;         // 72
    CheckboxControlKx turbulence_on; // 65
    FloatControlKx swirl_dens;       // 66
    FloatControlKx swirl_amp;        // 67
    FloatControlKx swirl_time;       // 68
    CheckboxControlKx wind_on;       // 78
    PositionControlKx wind_source;   // 79, 80
    PositionControlKx wind_target;   // 81, 82
    CheckboxControlKx multi_directional;  // 77
    AngleControlKx wind_spread;      // 83
    FloatControlKx wind_speed;       // 84
    FlowTuningControls tuning;       // 95, 96, 97, 98, 99, 102, 103, 104, 109/110, 111
};

enum { BRISANE_DIRECT = 1, BRISANE_DIRECT_SAVE = 2, BRISANE_ONLY_SAVE = 3, BRISANE_REUSE = 4, BRISANE_SETUP_MATTE = 5 };

constexpr int kBrisaneRingSize = FlowFieldRing::kMaxSlots;

class Brisane : public PluginKx, public BrisaneInfo, public OverlayKx {
public:
    Brisane();
    ~Brisane() override;
    Brisane(const Brisane&) = delete;
    Brisane& operator=(const Brisane&) = delete;

    int ProcessFrame() override;
    void FrameAbandoned() override;
    void SyncControls() override;
    void RenderOverlay() override;
    void HandleInteraction(InterType t, float x, float y) override;

    // Row workers.
    void mp_Remap_Particles(int first_row, int last_row);
    void mp_PartUpdate(int first_row, int last_row);
    // Stripes first..last of the drawing: stripe s takes every
    // render_stripes-th run of kRenderRunRows rows from run s.
    void mp_PartRender(int first_stripe, int last_stripe);
    void mp_compobs(int first_row, int last_row);
    void mp_compover(int first_row, int last_row);
    void mp_clip_range(int first_row, int last_row);

    // The trail effects' emphasis colour space (BrisaneHelpers.cpp); no look
    // uses it.
    static void convert_float_to_yuv(image_data* from, image_data* to, double emphasis);
    static void convert_yuv_to_float(image_data* from, image_data* to, double emphasis);

    void image_clip_range(image_data* m, double low, double high);
    void get_birth_vals(int w, int h);
    void part_info_from_spark();
    void part_set_execute(const float* xs, const float* ys, int n, int frame_number, bool births, bool update,
                          bool draw);

    // Member callbacks.
    void ProcessTypeCB(ControlKx*, double);
    void ParticleModeCB(ControlKx*, double);
    void DoObscureCB(ControlKx*, double);
    void DoSparkleCB(ControlKx*, double);
    void DoGravityCB(ControlKx*, double);
    void DoFrictionCB(ControlKx*, double);
    void DoTurbulenceCB(ControlKx*, double);
    void DoWindCB(ControlKx*, double);
    void MultiDirectionalCB(ControlKx*, double);
    void ResetEffectCB(ControlKx*, double);
    void RestartPCB(ControlKx*, double);
    void ReacquireCB(ControlKx*, double);
    void SeeVectorsCB(ControlKx*, double);
    void ImageTypeCB(ControlKx*, double);
    void FlowResCB(ControlKx*, double);
    void WarpModeCB(ControlKx*, double);
    void IterationsCB(ControlKx*, double);
    void StagesCB(ControlKx*, double);
    void SmoothnessCB(ControlKx*, double);
    void DCShiftCB(ControlKx*, double);
    void ProcRGBCB(ControlKx*, double);
    void PresetsCB(ControlKx*, double frame);
    // The swatch into the three percent sliders (in the glue: it needs the
    // host depth).
    void GetInitialColourCB(ControlKx*, double);
    void RestartCB(ControlKx*, double);
    void RestartPreRollCB(ControlKx*, double);
    void DoPreRollNowCB(ControlKx*, double) { pre_roll = 1; }
    void UpdateControlValues() { hook.sd_control = 1.0; }
    void set_sd_fieldsmode(int v) { flow_setup_fieldsmode(hook, v); }
    void set_sd_flowres(int v) { flow_setup_flowres(hook, v); }
    void set_sd_warpmode(int v) { flow_setup_warpmode(hook, v); }
    void set_sd_reusemode(int v) { flow_setup_reusemode(hook, v); }
    void SetStatusDisplay(const char* text);

    void draw_arrow_line(float x1, float y1, float x2, float y2, float scale);
    void draw_cone(float x1, float y1, float x2, float y2, float half_angle, int i, int j, int dotted);

    int frame_width = 0, frame_height = 0;
    float pixel_aspect = 1, second_aspect = 1;
    int generator_state = 0;
    int pre_roll = 0;
    float speed = 1;
    tagPARTSET* set = nullptr;
    float proxy_scale = 1;
    float gradients[256 * 3] = {};
    float* random_table = nullptr;
    int clear_particles = 1;
    int first_frame = 1;
    int last_part_width = 0, last_part_height = 0;
    float last_shape_aspect = -400.0f;
    int list_count = 1;
    FlowLoopHook hook;
    FlowClientLoop* loop = nullptr;
    FlowJob* job = nullptr;
    ImageDev* image_dev = nullptr;
    int current_frame = 0;
    int last_scale = 0, last_width = 0, last_height = 0;
    image_data* matte = nullptr;  // the keyed matte, kept from frame to frame
    image_data* stored_field = nullptr;  // a flow read from the store, kept
    // The image and bounds of image_clip_range's bands.
    image_data* clip_image = nullptr;
    long clip_low = 0, clip_high = 0;
    static constexpr int kRenderRunRows = 32;
    int render_stripes = 1;  // one a worker
    image_data* tracked_pos = nullptr;
    image_data* tracked_vel = nullptr;
    FlowFieldRing ring;
    // The live particles that frame start_frame began from, for rendering
    // it again, and for putting back when a frame fails.
    PartSnapshot start_particles;
    int start_frame = 0;

    // Size change of the current remap.
    float remap_sx = 1, remap_sy = 1;

private:
    void restart_effect();
    bool connect();
    bool flow_step(int kind);
    bool flow_store_read();
    bool build_shapes(float shape_aspect);
    int list_of_band(int first_row) const;
    int shutter_size() const;
};

