// Kx-Brisane's host glue: its controls, four pages, five clips and the wind
// widgets, generated through the framework's template.
#include "Brisane.h"
#include "KxGlue.h"

#include <initializer_list>

// Shortens the callback column of the table: B_ ProcessTypeCB becomes &Brisane::ProcessTypeCB.
#define B_ &Brisane::
// One row per control: its kind, its host number, the Brisane member, the member callback or
// nullptr, then labels, starting values and ranges. The macro C decides what a row turns into, so
// a single list serves several expansions. Menu entries sit in their own parentheses so that their
// commas do not split the row into more arguments. Positions and the colour carry further numbers,
// such as 79 with 80 for the wind source and 42 with 43, 44 and 45 for the colour. A line comment
// placed inside would swallow the rows after it.
#define BRISANE_CONTROLS(C)                                                                                        \
    C(LIST, 7, type, B_ ProcessTypeCB, 1, 0,                                                                       \
      ("Type: Direct  ", "Type: Direct and Save Flows  ", "Type: Only Save Flows  ", "Type: Reuse Flows  ",       \
       "Type: Setup Matte  "))                                                                                     \
    C(TEXT, 13, status, nullptr, 1, "Plugin Status: %s  ", "Ready. ", 0)                                            \
    C(LIST, 8, image_type, B_ ImageTypeCB, 1, 0,                                                                   \
      ("Image: Full Frame  ", "Image: NTSC Fields  ", "Image: NTSC Fields (Rev)  ", "Image: PAL Fields  ",         \
       "Image: PAL Fields (Rev)  "))                                                                               \
    C(FLOAT, 9, lum_low, nullptr, 1, "Luminance Low: %.2f", 0.8, 0, 1, 0.01)                                       \
    C(FLOAT, 10, lum_high, nullptr, 1, "Luminance High: %.2f", 1, 0, 1, 0.01)                                      \
    C(FLOAT, 11, brightness, nullptr, 1, "Brightness: %.2f", 1, 0, 10, 0.01)                                       \
    C(INTEGER, 14, shutter, B_ ResetEffectCB, 1, "Shutter: %d", 2, 2, 100, 1)                                      \
    C(INTEGER, 15, step_over, nullptr, 1, "Step Over: %d", 8, 1, 20, 1)                                            \
    C(CHECKBOX, 16, obscure, B_ DoObscureCB, 1, "Obscure   ", 0)                                                   \
    C(FLOAT, 17, obscurity, nullptr, 1, "Obscurity: %.2f", 1, -1, 1, 0.1)                                          \
    C(CHECKBOX, 18, composite, nullptr, 1, "Composite   ", 0)                                                      \
    C(BUTTON, 6, restart_button, B_ ResetEffectCB, 1, "Restart   ")                                                \
    C(CHECKBOX, 29, restart_on_process, B_ RestartPCB, 0, "Restart On Process   ", 0)                              \
    C(INTEGER, 12, seed, nullptr, 1, "Seed: %d", 127, 0, 999, 1)                                                   \
    C(FLOAT, 21, particles, nullptr, 1, "Particles: %.2f", 5, 0, 100, 1)                                           \
    C(FLOAT, 22, quantity_var, nullptr, 1, "Quantity Variance: %.2f", 10, 0, 100, 1)                               \
    C(FLOAT, 23, lifetime, nullptr, 1, "Lifetime: %.2f", 20, 1, 1000, 1)                                           \
    C(FLOAT, 24, lifetime_var, nullptr, 1, "Lifetime Var: %.2f", 5, 0, 100, 1)                                     \
    C(FLOAT, 25, extinction, nullptr, 1, "Extinction: %.2f", 20, 1, 100, 1)                                        \
    C(FLOAT, 26, extinct_var, nullptr, 1, "Extinct Var: %.2f", 5, 0, 100, 1)                                       \
    C(SIZE, 93, position_var, nullptr, 1, "Position Var: %.2f", 1, 0.1, 200, 0.05)                                 \
    C(FLOAT, 107, vel_scale, nullptr, 1, "Vel Scale: %.2f", 100, -100, 100, 0.1)                                   \
    C(FLOAT, 100, vel_mag_var, nullptr, 1, "Vel Mag Var: %.2f", 10, 0, 100, 0.5)                                   \
    C(ANGLE, 94, vel_dir, nullptr, 1, "Vel Dir: %.2f", 0, 0, 360, 0.01)                                            \
    C(FLOAT, 101, vel_dir_var, nullptr, 1, "Vel Dir Var: %.2f", 0, 0, 100, 0.5)                                    \
    C(LIST, 35, particle, B_ ParticleModeCB, 1, 4,                                                                 \
      ("Particle: Point  ", "Particle: Soft Point  ", "Particle: Streak  ", "Particle: Lump  ", "Particle: Star  ", \
       "Particle: Image  ", "Particle: Star and Streak  "))                                                        \
    C(CHECKBOX, 53, add_sparkle, B_ DoSparkleCB, 1, "Add a Sparkle   ", 0)                                          \
    C(FLOAT, 54, sparkle_amount, nullptr, 1, "Amount of Sparkle: %.2f", 0.2, 0, 1, 0.01)                           \
    C(FLOAT, 36, lump_rad, nullptr, 1, "Lump Rad: %.2f", 10, 1, 40, 0.1)                                           \
    C(FLOAT, 37, lump_rad_var, nullptr, 1, "Lump RadVar: %.2f", 100, 0, 100, 0.5)                                  \
    C(FLOAT, 38, streak_scale, nullptr, 1, "Streak Scale: %.2f", 100, 0.1, 1000, 0.05)                             \
    C(FLOAT, 39, init_dens, nullptr, 1, "Init Dens: %.2f", 100, 0, 100, 0.5)                                       \
    C(FLOAT, 40, condensation, nullptr, 1, "Condensation: %.2f", 100, 0, 100, 0.5)                                 \
    C(FLOAT, 46, colour_var, nullptr, 1, "ColourVar: %.2f", 100, 0, 100, 0.5)                                      \
    C(FLOAT, 47, mono_var, nullptr, 1, "MonoVar: %.2f", 100, 0, 100, 0.5)                                          \
    C(COLOUR_SLIDERS, 42, colour, B_ GetInitialColourCB, 1, 43, 44, 45, 0, 0, 0, "Initial Colour R: %.2f",                       \
      "Initial Colour G: %.2f", "Initial Colour B: %.2f")                                                          \
    C(LIST, 48, fade, nullptr, 1, 0, ("Fade: Col+Dens  ", "Fade: Colour  ", "Fade: Density  "))                    \
    C(LIST, 49, image_mode, nullptr, 1, 0, ("Image: Stamp  ", "Image: Punch Front&Back  ", "Image: Punch Back  ")) \
    C(CHECKBOX, 50, use_input_colours, nullptr, 1, "Use Input Colours   ", 0)                                       \
    C(CHECKBOX, 51, moving, nullptr, 1, "Moving   ", 0)                                                            \
    C(BUTTON, 52, reacquire, B_ ReacquireCB, 1, "Reacquire   ")                                                    \
    C(FLOAT, 64, scale_speed, nullptr, 1, "Scale Speed: %.2f", 100, 10, 500, 0.5)                                  \
    C(CHECKBOX, 73, gravity_on, B_ DoGravityCB, 1, "Gravity   ", 1)                                                \
    C(FLOAT, 74, gravity, nullptr, 1, "Gravity: %.3f", 0.2, 0, 10, 0.001)                                          \
    C(ANGLE, 75, grav_angle, nullptr, 1, "Grav Angle: %.2f", 270, 0, 359, 0.01)                                    \
    C(CHECKBOX, 71, friction_on, B_ DoFrictionCB, 1, "Friction   ", 1)                                             \
    C(FLOAT, 72, friction, nullptr, 1, "Friction: %.3f", 0.05, 0, 1, 0.001)                                        \
    C(CHECKBOX, 65, turbulence_on, B_ DoTurbulenceCB, 1, "Turbulence   ", 1)                                       \
    C(FLOAT, 66, swirl_dens, nullptr, 1, "SwirlDens: %.2f", 60, 0, 100, 0.5)                                       \
    C(FLOAT, 67, swirl_amp, nullptr, 1, "SwirlAmp: %.2f", 1, 0, 100, 0.5)                                          \
    C(FLOAT, 68, swirl_time, nullptr, 1, "SwlMaxTim: %.2f", 0, 0, 1000, 1)                                         \
    C(CHECKBOX, 78, wind_on, B_ DoWindCB, 1, "Wind   ", 0)                                                         \
    C(POSITION, 79, wind_source, nullptr, 1, 80, "Wind Source X: %.2f", "Wind Source Y: %.2f", 20, 40, -250, 350,   \
      -250, 350, 0.05)                                                                                             \
    C(POSITION, 81, wind_target, nullptr, 1, 82, "Wind Target X: %.2f", "Wind Target Y: %.2f", 80, 40, -250, 350,   \
      -250, 350, 0.05)                                                                                             \
    C(CHECKBOX, 77, multi_directional, B_ MultiDirectionalCB, 1, "Multi Directional   ", 0)                        \
    C(ANGLE, 83, wind_spread, nullptr, 1, "Wind Spread: %.2f", 10, 0, 180, 0.01)                                   \
    C(FLOAT, 84, wind_speed, nullptr, 1, "Wind Speed: %.2f", 5, 0, 180, 0.5)                                       \
    C(LIST, 95, tuning.preset, B_ PresetsCB, 1, 0,                                                                 \
      ("Tuning Preset: Test  ", "Tuning Preset: Fast  ", "Tuning Preset: Good  ", "Tuning Preset: Best  "))        \
    C(LIST, 96, tuning.flow_res, B_ FlowResCB, 1, 2,                                                               \
      ("Flow Resolution: Full  ", "Flow Resolution: Half  ", "Flow Resolution: Quarter  "))                        \
    C(INTEGER, 104, tuning.iterations, B_ IterationsCB, 1, "Iterations: %d", 8, 2, 100, 1)                         \
    C(INTEGER, 98, tuning.stages, B_ StagesCB, 1, "Stages: %d", 2, 1, 24, 1)                                       \
    C(FLOAT, 99, tuning.smoothness, B_ SmoothnessCB, 1, "Smoothness: %.3f", 50, 1, 100, 0.01)                      \
    C(CHECKBOX, 102, tuning.dc_shift, B_ DCShiftCB, 1, "Fix Brightness Shift   ", 0)                               \
    C(CHECKBOX, 103, tuning.proc_rgb, B_ ProcRGBCB, 1, "Process RGB   ", 0)                                        \
    C(LIST, 111, tuning.warp_mode, B_ WarpModeCB, 1, 0,                                                            \
      ("InBetween Method: Forward&Backward  ", "InBetween Method: Forward  ", "InBetween Method: Backward  ",      \
       "InBetween Method: Interpolate  "))                                                                         \
    C(POSITION, 109, tuning.centre, nullptr, 1, 110, "Centre X: %.2f", "Centre Y: %.2f", 50, 50, -100, 150, -100,  \
      150, 0.05)                                                                                                   \
    C(LIST, 97, tuning.show_vectors, B_ SeeVectorsCB, 1, 0,                                                        \
      ("Show Vectors: None  ", "Show Vectors: Forward  ", "Show Vectors: Backward  ", "Show Vectors: Both  "))

// The first expansion of the table makes the host records, named by kind and number, such as
// SparkFloat83 for Wind Spread. The code below refers to them by those names, so renumbering a row
// means changing each such use, the number lists in the plugin spec and the locked list too. The
// clip labels 0 to 4 must stay in the order of the clip members in kBrisaneSpec: input,
// background, matte, obscure, sprite.
KX_CONTROL_RECORDS(BRISANE_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_GLUE_PAGE_2
KX_GLUE_PAGE_3
KX_GLUE_PAGE(4, 118, 119, 120, 121)
KX_GLUE_OVERLAY_PAGE_1
KX_GLUE_OVERLAY_PAGE_2
KX_GLUE_OVERLAY_PAGE_3
KX_GLUE_OVERLAY_PAGE(4, 115)
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Input Clip")
KX_CLIP_LABEL_RECORD(1, "2: Background")
KX_CLIP_LABEL_RECORD(2, "3: Matte")
KX_CLIP_LABEL_RECORD(3, "4: Obscure")
KX_CLIP_LABEL_RECORD(4, "5: Particle Image")

namespace {

// What the table cannot spell: the flags word 8 of some sliders and the
// colour sliders' step.
constexpr int kSliderFlags = 8;
constexpr float kColourSliderStep = 0.2f;
// The lambda runs once while the plugin's globals are being set up; the bool exists only to
// trigger it, hence maybe_unused. Globals within one source file are initialised from top to
// bottom, so this has to stay below the records it changes.
[[maybe_unused]] const bool kBrisaneRecordsSet = [] {
    // The flags word is assigned whole, replacing what the record held. The numbers are Shutter
    // (14), Stages (98), Smoothness (99), Iterations (104) and the two halves of Centre (109 and
    // 110).
    SparkInt14.Flags = kSliderFlags;
    SparkInt98.Flags = kSliderFlags;
    SparkFloat99.Flags = kSliderFlags;
    SparkInt104.Flags = kSliderFlags;
    SparkFloat109.Flags = kSliderFlags;
    SparkFloat110.Flags = kSliderFlags;
    // The colour row of the table has no step column, unlike the FLOAT rows, so the three sliders
    // get theirs here.
    SparkFloat43.Increment = kColourSliderStep;
    SparkFloat44.Increment = kColourSliderStep;
    SparkFloat45.Increment = kColourSliderStep;
    return true;
}();

// Red, green, blue and alpha on a scale that ends at 0xffff: full blue, opaque.
constexpr int kWidgetBlue[4] = {0, 0, 0xffff, 0xffff};

// Ties each widget to its owner and to the records it edits. The owner matters:
// BrisaneOverlayKx::HandleInteraction returns at once without one, and it takes the view size and
// the grab distance from it. The numbers given to Bind must belong to the records beside them,
// because a drag writes the record and then asks the host to refresh the control by number.
void bind_brisane_widgets(Brisane& b) {
    OverlayKx* owner = &b;
    // The centre crosshair follows Centre but is neither drawn nor offered
    // to the pen, so it is not listed with the others.
    b.centre_handle.SetOwner(owner);
    b.centre_handle.SetColour(0xffff, 0xffff, 0xffff, 0xffff);
    b.centre_handle.Bind(109, &SparkFloat109, &SparkFloat110);
    kx_glue_widget(b.wind_source_handle, owner, kWidgetBlue[0], kWidgetBlue[1], kWidgetBlue[2], kWidgetBlue[3]);
    b.wind_source_handle.Bind(79, &SparkFloat79, &SparkFloat80);
    kx_glue_widget(b.wind_target_handle, owner, kWidgetBlue[0], kWidgetBlue[1], kWidgetBlue[2], kWidgetBlue[3]);
    b.wind_target_handle.Bind(81, &SparkFloat81, &SparkFloat82);
    kx_glue_widget(b.wind_line, owner, kWidgetBlue[0], kWidgetBlue[1], kWidgetBlue[2], kWidgetBlue[3]);
    // The line is bound to the same four records as the two handles, source first and target
    // second, so all three work on one pair of points.
    b.wind_line.Bind(79, &SparkFloat79, &SparkFloat80, 81, &SparkFloat81, &SparkFloat82);
    kx_glue_widget(b.spread_handles, owner, kWidgetBlue[0], kWidgetBlue[1], kWidgetBlue[2], kWidgetBlue[3]);
    // Only the spread itself is bound. The source and target that the drag needs are copied in by
    // RenderOverlay.
    b.spread_handles.Bind(83, &SparkFloat83);
}

// The tuning controls that stay greyed: the effect reads their values.
constexpr int kBrisaneLocked[] = {95, 104, 98, 99, 102, 103, 111, 109, 110};

// Disables each listed control and then refreshes it by number. Flow Resolution (96) and Show
// Vectors (97) are not in the list, so they stay usable among the tuning controls.
void initialise_brisane(Brisane&) {
    for (int n : kBrisaneLocked) {
        sparkDisableParameter(1, n);
        sparkControlUpdate(n);
    }
}

// The fields are filled by position, so a value added or dropped in the middle shifts the ones
// after it. The 4 and 5 count the pages and clips, and the clip members follow the order of the
// clip labels. The first number table sorts controls into named groups and the second gives each
// number its name; both now hold the same 41 numbers, so a change to one needs the same change in
// the other. The last two entries are the functions above that bind the widgets and grey out the
// locked controls.
constexpr KxPluginSpec<Brisane> kBrisaneSpec = {
    "Kx-Brisane", "1", 1, 2, 2,
    4, {"Brisane", "Look", "Forces", "Motion&Tune"},
    5, {"Trail", "Back", "Matte"},
    {&Brisane::input, &Brisane::background, &Brisane::matte_clip, &Brisane::obscure_clip, &Brisane::sprite_clip},
    &Brisane::result,
    "brisane.htm", true,
    {{"Style", {9, 10, 11, 15, 17, 12, 54, 36, 37, 38, 39, 40}},
     {"Particles", {21, 22, 23, 24, 25, 26}},
     {"Location", {93}},
     {"Velocity", {107, 100, 94, 101}},
     {"Colour", {46, 47, 43, 44, 45}},
     {"Speed", {64}},
     {"Gravity", {74, 75}},
     {"Friction", {72}},
     {"Turbulence", {66, 67, 68}},
     {"Wind", {79, 80, 81, 82, 83, 84}}},
    {{9, "Luminance Low"}, {10, "Luminance High"}, {11, "Brightness"}, {15, "Step Over"}, {17, "Obscurity"},
     {12, "Seed"}, {21, "Particles"}, {22, "Quantity Variance"}, {23, "Lifetime"}, {24, "Lifetime Var"},
     {25, "Extinction"}, {26, "Extinct Var"}, {93, "Position Var"}, {107, "Vel Scale"}, {100, "Vel Mag Var"},
     {94, "Vel Dir"}, {101, "Vel Dir Var"}, {54, "Amount of Sparkle"}, {36, "Lump Rad"}, {37, "Lump RadVar"},
     {38, "Streak Scale"}, {39, "Init Dens"}, {40, "Condensation"}, {46, "ColourVar"}, {47, "MonoVar"},
     {43, "Initial Colour R"}, {44, "Initial Colour G"}, {45, "Initial Colour B"}, {64, "Scale Speed"},
     {74, "Gravity"}, {75, "Grav Angle"}, {72, "Friction"}, {66, "SwirlDens"}, {67, "SwirlAmp"},
     {68, "SwlMaxTim"}, {79, "Wind Source X"}, {80, "Wind Source Y"}, {81, "Wind Target X"},
     {82, "Wind Target Y"}, {83, "Wind Spread"}, {84, "Wind Speed"}},
    bind_brisane_widgets, initialise_brisane,
};

}  // namespace

// Both expansions take the same table that made the records, so a row added there reaches all of
// them. They stand outside the unnamed namespace, after the spec and the two functions it points
// to.
KX_GLUE(Brisane, BRISANE_CONTROLS, kBrisaneSpec)
KX_GLUE_OVERLAY(Brisane, BRISANE_CONTROLS, kBrisaneSpec)

// ---------------------------------------------------------------------------
// The colour swatch and its three percent sliders, kept in step both ways
// at the host's depth.

extern "C" KX_EXPORT void* SetInitialColourCB(int arg, SparkInfo info);

// Carries a colour picked in the swatch over to the sliders; SetInitialColourCB does the reverse.
// The slider and byte arrays run in the same order, red, green, blue, which lets 43 + k name the
// control that matches each value.
void Brisane::GetInitialColourCB(ControlKx*, double) {
    SparkFloatStruct* sliders[3] = {&SparkFloat43, &SparkFloat44, &SparkFloat45};
    const unsigned char bytes[3] = {SparkColor42.Red, SparkColor42.Green, SparkColor42.Blue};
    for (int k = 0; k < 3; ++k) {
        // Turns a byte into a whole percentage, cutting off the fraction. At 8 bits 128 / 2.55 is
        // 50.2 and gives 50. At 12 bits the byte is first raised to that scale: 128 * 16 is 2048,
        // and 2048 / 40.95 is 50.01, again 50.
        int percent = kx_glue.deep12 ? static_cast<int>((bytes[k] * 16) / 40.95) : static_cast<int>(bytes[k] / 2.55);
        sliders[k]->Value = static_cast<float>(percent);
        sparkControlUpdate(43 + k);
    }
}

// Callback of the three sliders, a free function because the host records hold plain function
// pointers; the declaration above gives it C linkage and exports it. It finds the effect through
// the global Instance.
void* SetInitialColourCB(int arg, SparkInfo info) {
    ColourControlKx& c = Instance.colour;
    // While the colour control is disabled the event ends here: the swatch keeps its colour and
    // DefaultCB is not called.
    if (c.disabled) return nullptr;
    // Only an arg of 1 rebuilds the swatch; other values go straight to DefaultCB.
    if (arg == 1) {
        // Turns a percentage into a byte. At 8 bits 50 gives 127.55, cut to 127; at 12 bits it
        // gives 2047, and the shift by 4 drops it to the byte scale, again 127. The factors lie a
        // little above 2.55 and 40.95 because the cast cuts off fractions: 100 gives 255.1 and so
        // reaches 255, where a product just short of 255 would end at 254.
        auto byte = [](float v) {
            return kx_glue.deep12 ? static_cast<unsigned char>((static_cast<int>(v * 40.951) >> 4) & 0xff)
                                  : static_cast<unsigned char>(static_cast<int>(v * 2.551) & 0xff);
        };
        // All three channels are rebuilt from the sliders whichever one moved, so the swatch
        // cannot keep an old value in the other two.
        SparkColor42.Red = byte(SparkFloat43.Value);
        SparkColor42.Green = byte(SparkFloat44.Value);
        SparkColor42.Blue = byte(SparkFloat45.Value);
        SparkColor42.Alpha = 0xff;
        // The record is complete, alpha included, before Sync and the refreshes run, so nothing
        // called from here on meets a half-changed colour.
        c.Sync();
        for (int n : {43, 44, 45}) sparkControlUpdate(n);
    }
    // The default handling runs after the swatch has been updated, and its result is what the host
    // gets back.
    return DefaultCB(arg, info);
}

namespace {

// The colour row names just one callback, GetInitialColourCB, which reads the swatch, so the
// sliders get theirs here when the plugin loads. Without this step moving a slider would not reach
// the swatch through SetInitialColourCB. As with the flags above, it relies on the records being
// defined earlier in the same source file.
[[maybe_unused]] const bool kBrisaneSlidersHooked = [] {
    SparkFloat43.Callback = SetInitialColourCB;
    SparkFloat44.Callback = SetInitialColourCB;
    SparkFloat45.Callback = SetInitialColourCB;
    return true;
}();

}  // namespace
