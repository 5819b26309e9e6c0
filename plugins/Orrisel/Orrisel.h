// Orrisel: synthetic lens flares around one light. Beams, a glow disk, a
// fill glow, a ring with random fringes and secondary spots along the line
// from the light through the frame centre are drawn into four float planes
// and added onto the input. The light may take its colour from a clip, be
// dimmed by an obscuring clip and follow a feature through a point tracker.
//
// Three coordinate conventions share the input's pixel (0, 0) as origin:
// "VESKO" fractions (0..1 across width and height, what position controls
// hold), flare units (y -1..1 down the frame, x -A..A across it, A the
// frame's aspect, so the centre is (0, 0)) and raster columns and rows.
#pragma once

#include "CLRKx.h"
#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"

#include <cstdint>

// Lays out the flare engine's parts and the state they share. Control objects are copied once a
// frame into plain members; these shape the elements, workers draw the elements into the float
// planes, and the planes end up in the result. A star holds its beams as a linked list and the
// spots form a linked list of elements, while flare, glow, fill glow and ring are single objects
// owned by the effect. Elements and the line widget also point back to the effect, which is why it
// is declared before its definition.
class Orrisel;

// One beam of a star.
class ArmObject {
public:
    ArmObject(double angle, double length, double width, double start_scale, double end_scale);
    virtual ~ArmObject() = default;

    void set_special(bool b) { special = b ? 1 : 0; }
    // ProcessFrame calls this on every beam of the primary flare once the adjust steps are done
    // and before a pass starts. Changing an angle, length or width later in the frame would leave
    // the derived values stale.
    void compute_drawing_parameters();
    // Distance across the arm and along it of an offset from its root.
    void get_arm_width_length_parameters(double dx, double dy, double& across, double& along) const;
    // The outputs come in the order x0, x1, y0, y1, the same order norm_bounds_to_raster_bounds
    // takes them in.
    void get_arm_bounds(double x, double y, double margin, double scale, double& x0, double& x1, double& y0,
                        double& y1) const;

    double angle;  // radians
    double length;
    double width;  // half-width
    double start_width_scale, end_width_scale;
    unsigned char special;
    double c, s, c2, s2, cs, n, inv_n;
    // Next beam of the same star; null ends the list that starts at FlareObject::arms.
    ArmObject* next;
};

// Element types.
enum { FLARE_ARMS = 1, FLARE_DISK = 2, FLARE_OUT_RING = 3, FLARE_IN_RING = 4, FLARE_SYM_RING = 5 };

// The element's own generator and the effect's generators share this step.
uint32_t orrisel_lcg_step(uint32_t s);
// Three steps folded into one value in 0..1.
double orrisel_norm_random(uint32_t& state);
// Advances the state passed in, so a caller's sequence depends only on its own seed and on how
// many numbers it has drawn.
int orrisel_short_rand(uint32_t& state);

// One visible element: a star of arms, a disk or a ring.
class FlareObject {
public:
    explicit FlareObject(int id);
    virtual ~FlareObject();

    void set_position(double x, double y) { pos_x = x, pos_y = y; }
    // A plain back pointer: the effect owns its elements, not the other way round.
    void set_parent(Orrisel* p) { parent = p; }
    void set_line_position(double f);
    void set_center_radius(double r) { center_radius = r; }
    void set_fade_off(double f) { fade_off = f; }
    void set_rdistort(double d);
    void set_profile_type(int t);
    void set_type(int t);
    void set_shape(int n) { shape = n; }
    void set_fbackfill_type(bool b);
    void set_arm_update(bool b);
    void set_narm(int n);
    void set_special_dir(int d);
    void set_symmetric(bool b);
    void set_user_random_seed(unsigned int s);
    void set_arm_radius(double a, double b);
    void set_arm_width(double a, double b);
    void set_arm_width_scales(double s, double e);
    void set_total_scale(double s);
    void set_brightness(double b);
    // Takes degrees, while the rotation field is kept in radians, so code writing the field
    // directly has to convert first.
    void set_rotation(double degrees);
    void set_base_colour(double r, double g, double b, double a);
    void set_spectral_frac(double f);
    void set_spectral_phase(double p);
    void set_spectral_cycles(double c);
    void set_special_scales(double l, double w);
    void set_beam_harmonic_sets(int n);
    void get_arm_radius(double& a, double& b) const { a = arm_radius_min, b = arm_radius_max; }
    void get_arm_width(double& a, double& b) const { a = arm_width_min, b = arm_width_max; }
    void get_arm_width_scales(double& s, double& e) const { s = start_width_scale, e = end_width_scale; }
    void get_base_colour(double& r, double& g, double& b, double& a) const { r = red, g = green, b = blue, a = alpha; }
    void del_arms();
    // Replaces the running state that short_rand and norm_random advance. Setting the same seed
    // again replays the same numbers, which lets an element be rebuilt with an unchanged look.
    void set_random_seed(unsigned int s) { random_state = s; }
    int short_rand() { return orrisel_short_rand(random_state); }
    double norm_random() { return orrisel_norm_random(random_state); }
    // Drawing box of a disk or ring; false for a star (its arms have boxes).
    bool get_bounds(double x, double y, double margin, double scale, double& x0, double& x1, double& y0,
                    double& y1) const;
    int arm_total() const;

    // One of the FLARE_ codes above.
    int type;
    int shape;
    double pos_x, pos_y;
    double line_position;
    double center_radius;
    double fade_off;
    int profile_type;
    int id;
    unsigned char arm_update;
    int arm_count;
    int harmonic_sets;
    int special_dir;
    double special_length_scale, special_width_scale;
    unsigned char symmetric;
    double arm_radius_min, arm_radius_max;
    double arm_width_min, arm_width_max;
    double rotation;  // radians
    double start_width_scale, end_width_scale;
    double total_scale;
    double brightness;
    double red, green, blue, alpha;
    double spectral_frac, spectral_cycles, spectral_phase;
    unsigned int user_random_seed;
    // Every element carries its own state, so drawing numbers for one does not shift the sequence
    // of another.
    uint32_t random_state;
    double rdistort;
    unsigned char fill_back;
    Orrisel* parent;
    // Head of the beam list, null when there are no beams; ProcessFrame walks it through
    // ArmObject::next.
    ArmObject* arms;
    // Links the elements of a list such as spot_list.
    FlareObject* next;

private:
    void regenerate();
    void gen_arms();
    void push_arm(ArmObject* a);
};

// Follows a small luma template from frame to frame.
class SimpleTracker {
public:
    SimpleTracker();
    virtual ~SimpleTracker();
    int set_template(const ImageKx* image, double u, double v, double radius);
    // Const, so a search leaves the tracker's members as set_template left them and the same
    // template can be compared with one frame after another. The position found comes back through
    // out_u and out_v.
    int search(const ImageKx* image, double u, double v, double size, double& out_u, double& out_v) const;

    // An odd size gives the template a centre pixel, so it can sit squarely on the tracked point.
    int size;  // odd, >= 3; -1 when none
    int half;
    uint16_t* templ;
};

// The line of secondary spots: one handle at its end sets LineLength.
class SpotsLineOverlayKx : public OverlayControlKx {
public:
    SpotsLineOverlayKx();
    void HandleInteraction(InterType t, float px, float py) override;
    void HandleInteractionPlat(InterType t, float px, float py) override;

    float light_u, light_v;
    float end_u, end_v;
    float length;
    float handle_x, handle_y;
    // The widget is itself a member of the effect's base OrriselInfo; this pointer is its way back
    // to the effect and carries no ownership.
    Orrisel* effect;
};

// Clips, widgets and control objects.
struct OrriselInfo {
    // The input decides the size of the planes. The light and obscure clips are read with the same
    // row and column numbers, so they count only when their width and height equal the input's.
    SourceKx input, light, obscure, track;
    ResultKx result;

    CrosshairOverlayKx light_handle;
    CircleOverlayKx light_radius_circle, max_radius_circle, min_radius_circle, glow_radius_circle,
        glow_fade_circle, ring_radius_circle, ring_fade_circle;
    RectangleOverlayKx template_box, search_box;
    SpotsLineOverlayKx spots_line;

    ListControlKx looks_cool, looks_warm, looks_more;  // 6, 13, 20
    // Holds fractions of the frame, with (0.5, 0.5) as the centre; get_control_values_from_ui_pf
    // turns them into flare units.
    PositionControlKx light_pos;                     // 7, 8
    FloatControlKx light_bright;                     // 9
    ColourControlKx light_colour;                    // 10
    FloatControlKx light_clip_frac, contrast;        // 11, 12
    CheckboxControlKx use_obscure, dir_obscure;      // 14, 15
    // A share of the frame width, not of the height. In the obscure average, it gives a circle of
    // the same pixel radius in both directions.
    SizeControlKx light_rad;                         // 16
    CheckboxControlKx tracking, track_light, use_track_clip;  // 21, 22, 23
    SizeControlKx track_template_r, track_search_s;  // 24, 25
    ButtonControlKx set_track_template;              // 26
    CheckboxControlKx turn_off_all;                  // 29
    // Set in percent and divided by 100 before use.
    FloatControlKx dither;                           // 17
    CheckboxControlKx fbackfill, gbackfill;          // 18, 19
    CheckboxControlKx flare_on;                      // 35
    IntegerControlKx beams;                          // 36
    ColourControlKx flare_colour;                    // 37
    FloatControlKx flare_bright, flare_rotation, flare_distort, flare_scale;  // 38..41
    SizeControlKx min_radius, max_radius;            // 42, 49
    FloatControlKx min_width, max_width, start_width, end_width;  // 43, 50, 44, 51
    FloatControlKx special_bright, special_length, special_width;  // 45, 46, 47
    IntegerControlKx flare_harmonics;                // 48
    FloatControlKx spectral_frac, spectral_cycles, spectral_phase;  // 52, 53, 54
    IntegerControlKx flare_seed;                     // 55
    ListControlKx beam_dom;                          // 56
    CheckboxControlKx symmetric_beams;               // 58
    ListControlKx flare_profile;                     // 59
    CheckboxControlKx glow_on;                       // 64
    SizeControlKx glow_radius, glow_fade;            // 65, 66
    FloatControlKx glow_bright;                      // 67
    ColourControlKx glow_colour;                     // 68
    ListControlKx glow_profile;                      // 69
    FloatControlKx glow_distort;                     // 70
    CheckboxControlKx ring_on;                       // 71
    SizeControlKx ring_radius, ring_fade;            // 72, 73
    FloatControlKx ring_bright;                      // 74
    ColourControlKx ring_colour;                     // 75
    FloatControlKx ring_distort, ring_rotation;      // 76, 77
    // The stored choice is two below the matching FLARE_ code, so reordering the list or the enum
    // breaks the match.
    ListControlKx ring_type;                         // 78
    IntegerControlKx ring_sides;                     // 79
    FloatControlKx ring_spectral_frac, ring_spectral_cycles, ring_spectral_phase;  // 80, 81, 82
    ListControlKx ring_profile;                      // 83
    FloatControlKx ring_pos;                         // 84
    IntegerControlKx fringe_seed;                    // 85
    FloatControlKx fringe_freq, fringe_amp;          // 87, 88
    CheckboxControlKx secondaries_on;                // 93
    IntegerControlKx spots, spot_sides;              // 94, 95
    FloatControlKx spot_bright, spot_scale, spot_rotation, spot_distort;  // 96, 97, 98, 99
    SizeControlKx spot_min_radius, spot_max_radius, spot_min_fade, spot_max_fade;  // 100, 107, 101, 108
    FloatControlKx spot_hue_var, spot_bright_var;    // 102, 109
    ColourControlKx spot_colour;                     // 103
    // Measured in flare units, where the frame is 2 high: a value of 2 puts the far end of the
    // line one frame height from the light, whatever the frame's width.
    FloatControlKx line_length;                      // 104
    IntegerControlKx spot_seed;                      // 105
    CheckboxControlKx spots_both_sides;              // 106
    // Relative weights that need not add up to 1, since they are divided by their sum when read.
    // Doubling all four changes nothing.
    FloatControlKx spot_disk_prob, spot_out_ring_prob, spot_in_ring_prob, spot_sym_ring_prob;  // 110..113
};

// Plugin, controls and overlay are one object. The members ending in _v are copies of the controls
// taken once near the start of a frame; drawing from the copies gives all passes and workers the
// same values, even if a control moves meanwhile.
class Orrisel : public PluginKx, public OrriselInfo, public OverlayKx {
public:
    Orrisel();
    ~Orrisel() override;

    int ProcessFrame() override;
    void SyncControls() override;
    void RenderOverlay() override;
    void HandleInteraction(InterType t, float x, float y) override;

    // The function given to MultiProcess for every pass, with pass_type telling the passes apart.
    // Workers share the planes, so each must write only within the rows it was given.
    void OrriselChunk(int first_row, int last_row);

    // Coordinates.
    void find_coord_xfm_consts();
    void VESKO_norm_to_flare_norm(double u, double v, double& x, double& y) const;
    void flare_norm_to_VESKO_norm(double x, double y, double& u, double& v) const;
    // The raster conversions go by the plane size, not by the input image. Before planes exist
    // they return 0 rather than fail, so a result of 0 is no sign that a plane is there.
    double raster_x_to_flare_norm(int i) const;
    double raster_y_to_flare_norm(int j) const;
    int flare_norm_to_raster_x(double x) const;
    int flare_norm_to_raster_y(double y) const;
    void norm_bounds_to_raster_bounds(double x0, double x1, double y0, double y1, int first_row, int last_row,
                                      int& i0, int& i1, int& j0, int& j1) const;
    // f is a fraction of line_len: 0 is the light itself and 1 the far end of the line. Values
    // outside that range simply extend it.
    void get_pos_from_linefrac(double f, double& x, double& y) const;

    // Hue is in degrees and the other values are on the 0..1 scale. Both conversions are static
    // and use nothing but their arguments.
    static void rgb_to_hsv(double r, double g, double b, double& h, double& s, double& v);
    static void hsv_to_rgb(double h, double s, double v, double& r, double& g, double& b);

    // Frame steps.
    bool allocate_drawing_buffers(int w, int h);
    void free_drawing_buffers();
    void get_control_values_from_ui_pf();
    void track_light_position();
    void find_light_colour_and_obscured_brightness();

    // Elements.
    void make_primary_flare();
    // The make functions run when a remake flag is set, the adjust functions on every frame. A
    // control that only a make function reads therefore has no effect until something raises the
    // flag for it.
    void adjust_primary_flare();
    void make_primary_glow();
    void adjust_primary_glow();
    void make_primary_fillglow();
    void adjust_primary_fillglow();
    void make_primary_ring();
    void adjust_primary_ring();
    void make_spot_set();
    void adjust_spot_set();
    // Also called from the destructor, so it has to cope with an effect that never rendered a
    // frame and still has a null spot_list.
    void delete_spots();
    int spot_total() const;

    // Drawing.
    static double profile(double x, double power, int type);
    static void FindPolar(double x, double y, double cx, double cy, double rot, double dist, double& radius,
                          double& angle);
    static void ModifyRadii(double theta, const FlareObject* e, double& outer, double& inner, double r,
                            double& fraction);
    void add_colour(int i, int j, double v, double b, double r, double g, double bl, double a, double sf, double p);
    void get_spectral_colour(double x, double& r, double& g, double& b) const;
    double get_fringe_amplitude(double theta) const;
    double get_directional_attenuation(double theta) const;
    void make_spectrum();
    void make_fringe_table();
    void release_switches();
    void make_directional_attenuation_table();
    void draw_arms(const FlareObject* e, int first_row, int last_row);
    void draw_disk(const FlareObject* e, int first_row, int last_row);
    void draw_ring(const FlareObject* e, int first_row, int last_row, bool fringes);
    void composite(int first_row, int last_row);

    void set_random_seed(unsigned int s) { spot_random_state = s; }
    int short_rand() { return orrisel_short_rand(spot_random_state); }
    double norm_random() { return orrisel_norm_random(spot_random_state); }
    // The fringe generator has a state apart from the spots' one. ProcessFrame can rebuild the
    // fringe table or the spots alone, and neither rebuild shifts the numbers the other one gets.
    void fm_set_random_seed(unsigned int s) { fringe_random_state = s; }
    int fm_short_rand() { return orrisel_short_rand(fringe_random_state); }
    double fm_norm_random() { return orrisel_norm_random(fringe_random_state); }

    // Member callbacks.
    void FlarePresetACB(ListControlKx* c, double frame);
    void FlarePresetBCB(ListControlKx* c, double frame);
    void FlarePresetCCB(ListControlKx* c, double frame);
    void apply_look(int list, int item);
    void ObscureOnCB(CheckboxControlKx* c, double frame);
    void DoTrackCB(CheckboxControlKx* c, double frame);
    void FXOnCB(CheckboxControlKx* c, double frame);
    void FlareOnCB(CheckboxControlKx* c, double frame);
    void GlowBallOnCB(CheckboxControlKx* c, double frame);
    void RingOnCB(CheckboxControlKx* c, double frame);
    void SecsOnCB(CheckboxControlKx* c, double frame);
    void FlareChangedCB(ControlKx* c, double frame);
    void SpotsChangedCB(ControlKx* c, double frame);
    void FringeChangedCB(ControlKx* c, double frame);
    void SetTrackTemplateCB(ControlKx* c, double frame);

    void sync_switches();
    // Hide lists of the element switches.
    void show_flare_group(bool show);
    void show_glow_group(bool show);
    void show_ring_group(bool show);
    void show_spots_group(bool show);
    void show_tracking_group(bool show);

    // --- state, in the order the engine keeps it ---
    unsigned char remake_all;
    // What the workers are to do: 1 flare, 2 glow, 3 ring, 4 spots, 6 fill glow, and 5 for the
    // closing pass that runs even with every element off.
    int pass_type;
    // The remake flags are one-shot: ProcessFrame clears each right after the rebuild it asks for,
    // so a change that needs a rebuild has to raise its flag again.
    unsigned char remake_spots, remake_flare, remake_fringe, retake_template;

    // light_x and light_y are in flare units and dither_v is a fraction, not the panel's
    // percentage.
    double light_x, light_y, light_radius, light_brightness, line_len, contrast_v, dither_v;
    unsigned char use_obscure_v, dir_obscure_v, flare_on_v, glow_on_v, fillglow_on_v, ring_on_v, spots_on_v,
        track_light_v;
    double track_template_radius, track_search_size;
    unsigned char use_track_clip_v;
    // Scaled so that a full channel of 32767 is 1.0, as are the other colour triples.
    double light_colour_v[3];
    double light_clip_fraction;
    int beams_v, beam_dominance;
    unsigned char symmetric_v;
    double flare_rotation_v, flare_scale_v, flare_brightness;
    int flare_seed_v;
    unsigned char fill_back_v;
    double min_radius_v, max_radius_v, min_width_v, max_width_v, start_width_v, end_width_v;
    double flare_colour_v[3];
    double spectral_frac_v, spectral_cycles_v, spectral_phase_v;
    int flare_profile_v;
    double flare_distortion;
    double special_bright_v, special_length_v, special_width_v;
    int flare_harmonics_v;
    double glow_radius_v, glow_fade_v, glow_bright_v, glow_colour_v[3];
    int glow_profile_v;
    double glow_distort_v;
    double ring_pos_v, ring_radius_v, ring_fade_v, ring_bright_v, ring_colour_v[3];
    int ring_type_v, ring_sides_v;
    double ring_sf_v, ring_sc_v, ring_sp_v;
    int ring_profile_v;
    double ring_distort_v, ring_rotation_v;
    double fringe_freq_v, fringe_amp_v;
    int fringe_seed_v, spot_count, spot_sides_v;
    double spot_rotation_v, spot_scale_v, spot_bright_v, spot_distort_v;
    int spot_seed_v;
    double spot_min_radius_v, spot_max_radius_v, spot_min_fade_v, spot_max_fade_v, spot_hue_var_v,
        spot_bright_var_v, spot_colour_v[3];
    unsigned char spots_both_sides_v;
    // Shares that add up to 1, except when the panel's weights are all about zero and are kept
    // unscaled. The order is disk, outer ring, inner ring, symmetric ring.
    double spot_prob[4];

    // Each plane holds plane_width * plane_height floats. The four are allocated and released
    // together, so one being present means that all are.
    float* plane_red;
    float* plane_green;
    float* plane_blue;
    float* plane_cover;
    // Both are -1 while there are no planes, and they get real values only after all four
    // allocations have succeeded.
    int plane_width, plane_height;

    // The effect owns these elements and deletes them in its destructor. They stay null until the
    // first frame builds them.
    FlareObject* primary_flare;
    FlareObject* primary_glow;
    FlareObject* primary_fillglow;
    FlareObject* primary_ring;
    FlareObject* spot_list;

    SimpleTracker* tracker;

    uint32_t spot_random_state;
    double result_aspect1, result_aspect2;
    // flare_aspect starts at 0, meaning that no frame has set it yet; find_coord_xfm_consts always
    // leaves it positive. Code that converts coordinates between frames has to call that first.
    double pixel_aspect, flare_aspect;
    double eff_light_colour[3];
    // The panel's brightness after dimming by the obscure clip, worked out afresh for each frame
    // so that dimming does not build up.
    double obscured_bright;
    // One row for each colour channel; 301 entries make 300 steps with both ends included.
    double spectrum_table[3][301];
    // Released with kx_free, so it has to be allocated from that heap and not with new.
    double* fringe_table;
    uint32_t fringe_random_state;
    // Refreshed only on frames where both the obscure and the directional switches are on; at
    // other times it holds older values, or the zeros it started with.
    double dir_atten_table[500];

    unsigned char saved_flare, saved_glow, saved_ring, saved_secs;
    // TurnOffAll holds the element switches off (and greyed) until it is let
    // go, by its own box, by Tracking going off or by a Reset.
    bool switches_held = false;
    // The full-resolution frame height the fringe table was made for: the
    // same fringes at every proxy size.
    int fringe_height = 0;
    // The light tracker's last search: the frame and where it put the light.
    bool have_tracked = false;
    // Meaningful only while have_tracked is true; the zeros are placeholders, not a tracked frame
    // or position.
    double tracked_frame = 0, tracked_u = 0, tracked_v = 0;

    static constexpr int kFringeEntries = 10240;
};

// The file-wide dither generator, shared by every worker of the composite.
double self_contained_norm_random();
int self_contained_short_rand();
// The state belongs to the file and not to an effect, so a reset changes the dither sequence for
// every Orrisel object in the process.
void orrisel_reset_dither_state(uint32_t s);
