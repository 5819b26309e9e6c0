// Flare: glare spread from the bright parts of a light map onto a
// background. Every lit pixel (inside the region of interest, between the
// low and high thresholds, plus mirrored ghosts) radiates a spectrally
// coloured diffraction halo from the Fraunhofer pattern of a slit aperture,
// long anti-aliased streaks in random directions coloured by a two-slit
// pattern, and a speckled glow. The sums land in three double planes that a
// power-law contrast table compresses before they are added to the
// background.
#pragma once

#include "CLRKx.h"
#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"

#include <cstdint>
#include <vector>

// Clips, widgets and controls: what the glue fills and binds.
struct FlareInfo {
    SourceKx light_map;   // input 1: where the light comes from
    SourceKx background;  // input 2: what the glare lands on
    ResultKx result;
    CrosshairOverlayKx centre_handle;  // the region's centre
    RectangleOverlayKx region_handle;  // the region's size

    FloatControlKx aperture;         // 35, mm
    IntegerControlKx halo_fringes;   // 36
    FloatControlKx halo_strength;    // 37
    FloatControlKx halo_fringe_str;  // 38, percent
    FloatControlKx contrast;         // 41, percent
    IntegerControlKx reflections;    // 51
    FloatControlKx reflectivity;     // 52, percent
    FloatControlKx refl_scale;       // 53, percent
    IntegerControlKx streaks;        // 42
    FloatControlKx mono_streak;      // 43, percent
    IntegerControlKx streak_length;  // 44, full-resolution pixels
    FloatControlKx streak_rot;       // 45, degrees
    FloatControlKx streak_strength;  // 46
    FloatControlKx glow_radius;      // 49, full-resolution pixels
    FloatControlKx glow_strength;    // 50
    CheckboxControlKx light_map_only;  // 6
    CheckboxControlKx match_scales;    // 7
    PositionControlKx centre;          // 15, 16
    SizeControlKx scale_x;             // 8
    SizeControlKx scale_y;             // 9
    FloatControlKx low_light;          // 14, percent of full scale
    ColourControlKx low_colour;        // 13
    FloatControlKx high_light;         // 21, percent of full scale
    ColourControlKx high_colour;       // 20
};

class Flare : public PluginKx, public FlareInfo, public OverlayKx, public CLRKx {
public:
    // A diffraction kernel: a radial table (layout 1) or a square one
    // (layout 2, (2n+1)^2 entries, centre at (n, n)).
    struct tagDIFKERN {
        int n;
        struct Entry {
            double r, g, b;
            double spare;  // fringe_add's darkness
        } * entries;
        double slit_width;    // mm
        double slit_spacing;  // mm
        int slits;
        int layout;
    };
    // The glow: (2r+1)^2 values, centre at (r, r).
    struct tagMONOKERN {
        int r;
        double* values;
    };
    struct tagSTREAKDEF {
        double angle_offset;   // radians, 0..pi
        double length_factor;  // 0..1
    };

    static constexpr int kContrastEntries = 160000;
    static constexpr int kStreakDefs = 1000;

    Flare();
    ~Flare() override;

    int ProcessFrame() override;
    void SyncControls() override;
    void RenderOverlay() override;
    void HandleInteraction(InterType t, float x, float y) override;

    // Member callbacks of the controls.
    void LoLightCB(FloatControlKx* c, double frame);
    void HiLightCB(FloatControlKx* c, double frame);
    void LoColCB(ColourControlKx* c, double frame);
    void HiColCB(ColourControlKx* c, double frame);
    void MatchScalesCB(CheckboxControlKx* c, double frame);
    void RflCB(IntegerControlKx* c, double frame);
    void LMapCB(CheckboxControlKx* c, double frame);

    static double diffgrat(double lambda_nm, double theta_deg, double slit_width_mm, double slit_spacing_mm, int n);
    tagDIFKERN* difkern_create(double slit_width, double slit_spacing, int slits, double theta_max_deg, int n,
                               double strength);
    tagDIFKERN* difkern_to2D(tagDIFKERN* kernel);
    void fringe_add(tagDIFKERN* kernel, int count, double strength);
    static void mono_streak_add(tagDIFKERN* kernel, double mono, double strength);
    tagMONOKERN* fuzzkern_create(double radius, double strength);
    static void difkern_destroy(tagDIFKERN* kernel);
    static void fuzzkern_destroy(tagMONOKERN* kernel);
    void lens_reflect(int width, int height, int reflections_plus_one, int low, int high, double reflectivity_value,
                      double scale, int rx0, int ry0, int rx1, int ry1);
    void flare_streak(int width, int x, int y, const tagDIFKERN* kernel, const tagSTREAKDEF* definitions, int k,
                      int arm, int r, int g, int b, double rotation_deg, int length, int first_row, int end_row);
    void mp_FlareEffects(int first_row, int last_row);
    // The splatting over interleaved chunks of rows, one band of chunks per
    // index (run with as many "rows" as the fork has bands).
    void mp_FlareEffectChunks(int first_band, int last_band);
    void mp_FlareConvert(int first_row, int last_row);
    void mp_ClearFrame(int first_row, int last_row);
    void clear_plane_row(int y);
    void mp_LightMap(int first_row, int last_row);
    void mp_CopyLightMap(int first_row, int last_row);

    // Distance of an offset inside a kernel under the frame's aspect ratio;
    // the squared sum in single precision.
    float kernel_distance_squared(int dx, int dy) const;

    // Frame parameters.
    double aperture_mm;
    double glow_radius_px;
    double streak_rotation;
    int streak_count;
    int fringe_count;
    double streak_len;
    double halo_gain;
    double streak_gain;
    double mono;
    double glow_gain;
    double fringe_gain;
    int reflection_count;  // Reflections + 1
    double reflectivity_gain;
    double reflection_scale;
    double contrast_c;
    int low_threshold;
    int high_threshold;
    // Region of interest, bounds exclusive.
    int x0, y0, x1, y1;
    int map_width, map_height;
    // The light map's thresholds as lens_reflect's row passes take them, and
    // whether they copy each thresholded row to the ghosts' scratch image.
    int map_low, map_top;
    bool map_scratch;
    // Rows above and below its own that a lit pixel's halo, streaks and glow
    // reach.
    int effects_reach;

    uint16_t contrast_table[kContrastEntries];
    // Kept from frame to frame while the values it was built from hold
    // (halo_built), as the glow kernel is (glow_built).
    tagDIFKERN* halo_kernel;
    // Kept from frame to frame while the values it was built from hold: its
    // spectra are most of a frame's serial work.
    tagDIFKERN* streak_kernel;
    int streak_kernel_n = -1;
    double streak_kernel_gain = 0, streak_kernel_mono = 0;
    tagMONOKERN* glow_kernel;
    tagSTREAKDEF streak_defs[kStreakDefs];
    int streak_defs_pending;
    double cached_contrast;
    int seed;

    int width, height;
    float proxy;
    double pixel_aspect, second_aspect;
    float aspect_ratio;  // second aspect / pixel aspect
    double* plane_r;
    double* plane_g;
    double* plane_b;
    // The columns of each plane row that may hold light (non-zero), lo..hi;
    // empty when lo > hi. The light map is mostly dark, so only these are
    // read by the conversion and cleared for the next frame. Each band
    // writes its own rows' entries.
    std::vector<int> plane_lo, plane_hi;
    void mark_plane_row(int y, int lo, int hi) {
        const size_t row = static_cast<size_t>(y);
        if (lo < plane_lo[row]) plane_lo[row] = lo;
        if (hi > plane_hi[row]) plane_hi[row] = hi;
    }
    // Rows of the work image with a lit pixel this frame (ghosts included):
    // the only rows the splatting reads. And rows that may hold anything but
    // zero from the last frame, which a dark row must clear.
    std::vector<unsigned char> map_lit;
    std::vector<unsigned char> work_dirty;
    ImageKx* work;

private:
    // Rows a splatting band writes: first..last, and with an owner table
    // only the rows whose owner is `band`.
    struct SplatRows {
        int first, last, band;
        const unsigned char* owner;
        bool owns(int row) const { return row >= first && row <= last && (!owner || owner[row] == band); }
    };
    // Rows of a chunk, and each row's band: chunk c goes to band c modulo
    // the band count.
    static constexpr int kSplatChunk = 8;
    std::vector<unsigned char> splat_owner;
    void splat(const SplatRows& rows);
    void flare_streak(int width, int x, int y, const tagDIFKERN* kernel, const tagSTREAKDEF* definitions, int k,
                      int arm, int r, int g, int b, double rotation_deg, int length, const SplatRows& rows);
    void show_flare_controls(bool show);
    void apply_reflection_rule();
    void apply_match_rule();
    void apply_light_map_rule();
    // Frees the halo and glow kernels (the streak kernel stays).
    void release_frame();
    // What a kept halo or glow kernel was made from.
    struct KernelKey {
        double size, gain, fringe_gain;
        float aspect;
        int fringes;
        bool operator==(const KernelKey&) const = default;
    };
    KernelKey halo_built{}, glow_built{};
    // The planes and the work image, kept from frame to frame while the
    // frame size holds (a frame-sized block taken and given back every frame
    // costs its page faults every frame); false when memory runs out.
    bool keep_buffers(int w, int h);
    void release_buffers();
};
