// Kx-Orrisel's host glue: its controls, four pages, four clips and the
// overlay widgets, generated through the framework's template.
#include "KxGlue.h"
#include "Orrisel.h"

// Shortens the callback column of the table: O_ FlareOnCB becomes &Orrisel::FlareOnCB. Entries
// that need no callback pass nullptr instead. The macro is expanded only where the table is used,
// so it must stay defined to the end of the file.
#define O_ &Orrisel::
// The one list of controls, written as a macro that takes another macro, C, and applies it to
// every entry. Each use passes a different C, so records and glue code come from the same rows and
// cannot drift apart. An entry starts with its kind, number, name and callback. Numbers have to be
// unique, and a POSITION uses two of them: light_pos has 7 for X and 8 for Y. List texts sit in
// parentheses so that their commas stay within one macro argument. Every row but the last needs
// its trailing backslash, and a // comment inside would swallow the rows after it.
#define ORRISEL_CONTROLS(C)                                                                                      \
    C(LIST, 6, looks_cool, O_ FlarePresetACB, 1, 0,                                                              \
      ("Cool: Base  ", "Cool: Spikey  ", "Cool: SmallBlue  ", "Cool: Cute  ", "Cool: SoftBlue  ",                \
       "Cool: StarBlue  ", "Cool: BlueRing  ", "Cool: PurpleHaze  ", "Cool: Halo  "))                            \
    C(POSITION, 7, light_pos, nullptr, 1, 8, "LightPos X: %.2f", "LightPos Y: %.2f", 27, 64, -500, 500, -500, 500, \
      0.05)                                                                                                      \
    C(FLOAT, 9, light_bright, nullptr, 1, "LightBright: %.3f", 0.5, 0, 5, 0.002)                                 \
    C(COLOUR, 10, light_colour, nullptr, 1, 255, 255, 255)                                                       \
    C(FLOAT, 11, light_clip_frac, nullptr, 1, "LightClipFrac: %.3f", 0, 0, 1, 0.002)                             \
    C(FLOAT, 12, contrast, nullptr, 1, "Contrast: %.3f", 1, 0.01, 10, 0.002)                                     \
    C(LIST, 13, looks_warm, O_ FlarePresetBCB, 1, 0,                                                             \
      ("Warm: Blast  ", "Warm: Burst  ", "Warm: Smoothy  ", "Warm: Dawn  ", "Warm: Golden  ", "Warm: RedDwarf  ", \
       "Warm: Hot  ", "Warm: RainbowStar  ", "Warm: Pretty  "))                                                  \
    C(CHECKBOX, 14, use_obscure, O_ ObscureOnCB, 1, "Use Obscure   ", 0)                                         \
    C(CHECKBOX, 15, dir_obscure, nullptr, 1, "DirObscure   ", 0)                                                 \
    C(SIZE, 16, light_rad, nullptr, 1, "LightRad: %.2f", 10, 0.1, 100, 0.05)                                     \
    C(LIST, 20, looks_more, O_ FlarePresetCCB, 1, 0,                                                             \
      ("More: Halogen  ", "More: Sharp  ", "More: Graphic  ", "More: SmallWhite  ", "More: SearchLight  ",       \
       "More: CamCorder  ", "More: 105Prime  ", "More: Hi8  ", "More: SpotLight  "))                             \
    C(CHECKBOX, 21, tracking, O_ DoTrackCB, 1, "Tracking   ", 0)                                                 \
    C(CHECKBOX, 22, track_light, O_ SetTrackTemplateCB, 1, "Track Light   ", 0)                                  \
    C(CHECKBOX, 23, use_track_clip, O_ SetTrackTemplateCB, 1, "UseTrackClip   ", 0)                              \
    C(SIZE, 24, track_template_r, O_ SetTrackTemplateCB, 1, "TrackTemplateR: %.2f", 1, 0.1, 10, 0.05)            \
    C(SIZE, 25, track_search_s, nullptr, 1, "TrackSearchS: %.2f", 5, 0.1, 20, 0.05)                              \
    C(BUTTON, 26, set_track_template, O_ SetTrackTemplateCB, 1, "SetTrackTemplate   ")                           \
    C(CHECKBOX, 29, turn_off_all, O_ FXOnCB, 1, "TurnOffAll   ", 0)                                              \
    C(FLOAT, 17, dither, nullptr, 1, "Dither: %.2f", 0, 0, 100, 0.1)                                             \
    C(CHECKBOX, 18, fbackfill, nullptr, 1, "FBackFill   ", 1)                                                    \
    C(CHECKBOX, 19, gbackfill, nullptr, 1, "GBackFill   ", 0)                                                    \
    C(CHECKBOX, 35, flare_on, O_ FlareOnCB, 1, "Flare   ", 1)                                                    \
    C(INTEGER, 36, beams, O_ FlareChangedCB, 1, "Beams: %d", 30, 1, 1000, 1)                                     \
    C(COLOUR, 37, flare_colour, nullptr, 1, 62, 54, 255)                                                         \
    C(FLOAT, 38, flare_bright, nullptr, 1, "Bright: %.2f", 0.4, 0, 5, 0.01)                                      \
    C(FLOAT, 39, flare_rotation, nullptr, 1, "Rotation: %.2f", 0, 0, 360, 0.5)                                   \
    C(FLOAT, 40, flare_distort, nullptr, 1, "FlareDistort: %.2f", 1, 1, 5, 0.01)                                 \
    C(FLOAT, 41, flare_scale, nullptr, 1, "Scale: %.2f", 1, 0.01, 5, 0.01)                                       \
    C(SIZE, 42, min_radius, nullptr, 1, "MinRadius: %.2f", 41, 0.2, 500, 0.05)                                   \
    C(SIZE, 49, max_radius, nullptr, 1, "MaxRadius: %.2f", 94, 0.2, 500, 0.05)                                   \
    C(FLOAT, 43, min_width, nullptr, 1, "MinWidth: %.3f", 0.01, 0.002, 0.5, 0.001)                               \
    C(FLOAT, 50, max_width, nullptr, 1, "MaxWidth: %.3f", 0.05, 0.002, 0.5, 0.001)                               \
    C(FLOAT, 44, start_width, nullptr, 1, "StartWidth: %.2f", 0.4, 0.1, 5, 0.01)                                 \
    C(FLOAT, 51, end_width, nullptr, 1, "EndWidth: %.2f", 0.5, 0.1, 5, 0.01)                                     \
    C(FLOAT, 45, special_bright, nullptr, 1, "SpecialBright: %.2f", 2, 1, 20, 0.01)                              \
    C(FLOAT, 46, special_length, nullptr, 1, "SpecialLength: %.2f", 2, 1, 10, 0.01)                              \
    C(FLOAT, 47, special_width, nullptr, 1, "SpecialWidth: %.2f", 2, 1, 10, 0.01)                                \
    C(INTEGER, 48, flare_harmonics, O_ FlareChangedCB, 1, "FlareHarmonics: %d", 0, 0, 3, 1)                      \
    C(FLOAT, 52, spectral_frac, nullptr, 1, "SpectralFrac: %.2f", 0, 0, 1, 0.01)                                 \
    C(FLOAT, 53, spectral_cycles, nullptr, 1, "SpectralCycles: %.2f", 1, 0.1, 10, 0.01)                          \
    C(FLOAT, 54, spectral_phase, nullptr, 1, "SpectralPhase: %.2f", 0, 0, 1, 0.01)                               \
    C(INTEGER, 55, flare_seed, nullptr, 1, "FlareSeed: %d", 12345, 0, 7483648, 1)                                \
    C(LIST, 56, beam_dom, O_ FlareChangedCB, 1, 1,                                                               \
      ("BeamDom: None  ", "BeamDom: Horizontal  ", "BeamDom: Vertical  ", "BeamDom: Both  "))                    \
    C(CHECKBOX, 58, symmetric_beams, nullptr, 1, "SymmetricBeams   ", 1)                                         \
    C(LIST, 59, flare_profile, nullptr, 1, 1,                                                                    \
      ("Profile: Linear  ", "Profile: Hermite  ", "Profile: Cosine  ", "Profile: Tight  "))                      \
    C(CHECKBOX, 64, glow_on, O_ GlowBallOnCB, 1, "GlowBall   ", 0)                                               \
    C(SIZE, 65, glow_radius, nullptr, 1, "GlowRadius: %.2f", 15, 0, 500, 0.05)                                   \
    C(SIZE, 66, glow_fade, nullptr, 1, "GlowFadeOff: %.2f", 20, 0, 500, 0.05)                                    \
    C(FLOAT, 67, glow_bright, nullptr, 1, "GlowBright: %.2f", 1, 0, 5, 0.01)                                     \
    C(COLOUR, 68, glow_colour, nullptr, 1, 62, 54, 255)                                                          \
    C(LIST, 69, glow_profile, nullptr, 1, 2,                                                                     \
      ("GlowProfile: Linear  ", "GlowProfile: Hermite  ", "GlowProfile: Cosine  ", "GlowProfile: Tight  ",       \
       "GlowProfile: Halo  "))                                                                                   \
    C(FLOAT, 70, glow_distort, nullptr, 1, "GlowDistort: %.2f", 1, 1, 5, 0.01)                                   \
    C(CHECKBOX, 71, ring_on, O_ RingOnCB, 1, "Ring   ", 0)                                                       \
    C(SIZE, 72, ring_radius, nullptr, 1, "RingRadius: %.2f", 50, 0, 500, 0.05)                                   \
    C(SIZE, 73, ring_fade, nullptr, 1, "RingFadeOff: %.2f", 80, 0, 500, 0.05)                                    \
    C(FLOAT, 74, ring_bright, nullptr, 1, "RingBright: %.2f", 1, 0, 5, 0.01)                                     \
    C(COLOUR, 75, ring_colour, nullptr, 1, 255, 255, 255)                                                        \
    C(FLOAT, 76, ring_distort, nullptr, 1, "RingDistort: %.2f", 2, 0.1, 5, 0.01)                                 \
    C(FLOAT, 77, ring_rotation, nullptr, 1, "Rotation: %.2f", 0, 0, 360, 0.5)                                    \
    C(LIST, 78, ring_type, nullptr, 1, 2, ("RingType: OutRing  ", "RingType: InRing  ", "RingType: SymRing  "))  \
    C(INTEGER, 79, ring_sides, nullptr, 1, "RingSides: %d", 0, 0, 50, 1)                                         \
    C(FLOAT, 80, ring_spectral_frac, nullptr, 1, "RingSpectralFrac: %.2f", 1, 0, 1, 0.01)                        \
    C(FLOAT, 81, ring_spectral_cycles, nullptr, 1, "RingSpectralCycles: %.2f", 1, 0.1, 10, 0.01)                 \
    C(FLOAT, 82, ring_spectral_phase, nullptr, 1, "RingSpectralPhase: %.2f", 0.88, 0, 1, 0.01)                   \
    C(LIST, 83, ring_profile, nullptr, 1, 1,                                                                     \
      ("RingProfile: Linear  ", "RingProfile: Hermite  ", "RingProfile: Cosine  "))                              \
    C(FLOAT, 84, ring_pos, nullptr, 1, "RingPos: %.3f", 0, 0, 1, 0.002)                                          \
    C(INTEGER, 85, fringe_seed, O_ FringeChangedCB, 1, "FringeSeed: %d", 12345, 1, 7483648, 1)                   \
    C(FLOAT, 87, fringe_freq, O_ FringeChangedCB, 1, "FringeFreq: %.2f", 1, 1, 10, 0.01)                         \
    C(FLOAT, 88, fringe_amp, O_ FringeChangedCB, 1, "FringeAmp: %.3f", 1, 0, 1, 0.001)                           \
    C(CHECKBOX, 93, secondaries_on, O_ SecsOnCB, 1, "Secondaries   ", 0)                                         \
    C(INTEGER, 94, spots, O_ SpotsChangedCB, 1, "Spots: %d", 30, 0, 300, 1)                                      \
    C(INTEGER, 95, spot_sides, nullptr, 1, "SpotSides: %d", 0, 0, 50, 1)                                         \
    C(FLOAT, 96, spot_bright, nullptr, 1, "Bright: %.2f", 1, 0, 5, 0.01)                                         \
    C(FLOAT, 97, spot_scale, nullptr, 1, "Scale: %.2f", 1, 0.01, 5, 0.01)                                        \
    C(FLOAT, 98, spot_rotation, nullptr, 1, "Rotation: %.2f", 0, 0, 360, 0.5)                                    \
    C(FLOAT, 99, spot_distort, nullptr, 1, "SpotDistort: %.2f", 1, 0.1, 5, 0.01)                                 \
    C(SIZE, 100, spot_min_radius, nullptr, 1, "SpotMinRadius: %.2f", 0.2, 0.1, 500, 0.05)                        \
    C(SIZE, 107, spot_max_radius, nullptr, 1, "SpotMaxRadius: %.2f", 5, 0.1, 500, 0.05)                          \
    C(SIZE, 101, spot_min_fade, nullptr, 1, "SpotMinFade: %.2f", 0.5, 0.01, 500, 0.05)                           \
    C(SIZE, 108, spot_max_fade, nullptr, 1, "SpotMaxFade: %.2f", 1, 0.01, 500, 0.05)                             \
    C(FLOAT, 102, spot_hue_var, nullptr, 1, "SpotHueVar: %.2f", 0.5, 0, 1, 0.01)                                 \
    C(FLOAT, 109, spot_bright_var, nullptr, 1, "SpotBrightVar: %.2f", 0.5, 0, 1, 0.01)                           \
    C(COLOUR, 103, spot_colour, nullptr, 1, 62, 54, 255)                                                         \
    C(FLOAT, 104, line_length, nullptr, 1, "LineLength: %.3f", 2, 0, 10, 0.002)                                  \
    C(INTEGER, 105, spot_seed, nullptr, 1, "SpotSeed: %d", 12345, 1, 7483648, 1)                                 \
    C(CHECKBOX, 106, spots_both_sides, O_ SpotsChangedCB, 1, "SpotsBothSides   ", 0)                             \
    C(FLOAT, 110, spot_disk_prob, nullptr, 1, "SpotDiskProb: %.2f", 1, 0, 1, 0.01)                               \
    C(FLOAT, 111, spot_out_ring_prob, nullptr, 1, "SpotOutRingProb: %.2f", 0, 0, 1, 0.01)                        \
    C(FLOAT, 112, spot_in_ring_prob, nullptr, 1, "SpotInRingProb: %.2f", 0, 0, 1, 0.01)                          \
    C(FLOAT, 113, spot_sym_ring_prob, nullptr, 1, "SpotSymRingProb: %.2f", 1, 0, 1, 0.01)

// Has to stand at file scope and ahead of the widget code, which takes the addresses of records
// such as SparkFloat7 and SparkFloat104. A control that gets a new number in the table therefore
// needs the same change in bind_orrisel_widgets and in both number lists of kOrriselSpec.
KX_CONTROL_RECORDS(ORRISEL_CONTROLS)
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
KX_CLIP_LABEL_RECORD(1, "2: Light")
KX_CLIP_LABEL_RECORD(2, "3: Obscure")
KX_CLIP_LABEL_RECORD(3, "4: Track")

namespace {

// Full strength of a 16-bit colour channel, 65535. An 8-bit level is brought to this scale by
// multiplying by 257: 255 gives 65535, and the 41120 used for the template box is 160 * 257.
constexpr int kFull = 0xffff;

// Sets up a circle that already exists inside the effect; nothing is allocated here. The number n
// and the record have to belong to the same control, as in 16 with &SparkFloat16. The compiler
// cannot check this, because every size record has the same type and a wrong pair would still
// build.
void bind_circle(CircleOverlayKx& c, OverlayKx* owner, int n, SparkFloatStruct* rec, int r, int g, int b) {
    kx_glue_widget(c, owner, r, g, b, kFull);
    // Bind takes two pairs of control and record. A circle has only one size, so both pairs name
    // the same control, and a drag in either direction ends up in one value.
    c.Bind(n, rec, n, rec);
}

// Does for a box what bind_circle does for a circle. It is a separate function because the widget
// types differ, so a change to the way one is bound usually belongs in the other as well.
void bind_box(RectangleOverlayKx& box, OverlayKx* owner, int n, SparkFloatStruct* rec, int r, int g, int b) {
    kx_glue_widget(box, owner, r, g, b, kFull);
    // The pair is given twice here too, which keeps the box tied to a single size instead of a
    // separate width and height.
    box.Bind(n, rec, n, rec);
}

// Every circle and box is centred on the light; each edits one size.
void bind_orrisel_widgets(Orrisel& e) {
    // The conversion relies on Orrisel deriving from OverlayKx. All widgets below share this one
    // owner, and they are members of the same effect, so the pointer stays valid for as long as
    // they exist.
    OverlayKx* owner = &e;
    kx_glue_widget(e.light_handle, owner, kFull, 0, kFull, kFull);
    // The handle edits a position, so it gets two different records, X from control 7 and Y from
    // control 8. Only the first number is passed, which fits the table, where light_pos is one
    // entry numbered 7 with its second value at 8.
    e.light_handle.Bind(7, &SparkFloat7, &SparkFloat8);
    e.light_handle.diagonals = 1;
    // Magenta, like the light handle, so that the light's position and its radius read as one
    // group on screen. The pairs that follow use the same idea: yellow for the beam radii, red for
    // the glow and blue for the ring.
    bind_circle(e.light_radius_circle, owner, 16, &SparkFloat16, kFull, 0, kFull);
    // The two beam radii have the numbers 49 and 42, which are neither adjacent nor in order of
    // size. Take numbers from the table rather than counting on from the line before.
    bind_circle(e.max_radius_circle, owner, 49, &SparkFloat49, kFull, kFull, 0);
    bind_circle(e.min_radius_circle, owner, 42, &SparkFloat42, kFull, kFull, 0);
    // Both glow circles show distances from the light, not a radius and a band width. With the
    // default 15 and 20 the fade circle lies 5 outside the radius circle, and adjust_primary_glow
    // works out that difference itself.
    bind_circle(e.glow_radius_circle, owner, 65, &SparkFloat65, kFull, 0, 0);
    bind_circle(e.glow_fade_circle, owner, 66, &SparkFloat66, kFull, 0, 0);
    // As with the glow, both circles are measured from the centre. The fade circle may be dragged
    // inside the radius circle, because adjust_primary_ring keeps the sign of the difference.
    bind_circle(e.ring_radius_circle, owner, 72, &SparkFloat72, 0, 0, kFull);
    bind_circle(e.ring_fade_circle, owner, 73, &SparkFloat73, 0, 0, kFull);
    // Controls 24 and 25 size the tracking template and the area searched for it. The two boxes
    // share a centre, so they get clearly different colours, purple here and green for the search
    // box, to be told apart when their sizes are close.
    bind_box(e.template_box, owner, 24, &SparkFloat24, 41120, 8224, 61680);
    bind_box(e.search_box, owner, 25, &SparkFloat25, 0, kFull, 0);
    // The line has no bind helper in this file, so its control number and record are filled in by
    // hand after the common widget setup.
    kx_glue_widget(e.spots_line, owner, kFull, kFull, kFull, kFull);
    // Both control slots name LineLength, number 104, so either one leads to the same value. If
    // that control is renumbered, this line and the record address below it have to change
    // together.
    e.spots_line.control[0] = e.spots_line.control[1] = 104;
    e.spots_line.record[0] = &SparkFloat104;
}

// Describes the plugin to the glue template. The 4 before the page names and the 4 before the clip
// names are counts that must match their lists, and the clip members follow the order of the clip
// label records 0 to 3. The first number table sorts controls into named groups; the second gives
// each number its own name and adds the five colours. Names repeat, for example "Rotation" for 39,
// 77 and 98, so only the number identifies a control. Lists, checkboxes and the button are in
// neither table. bind_orrisel_widgets has to be defined above, since its address is stored here.
constexpr KxPluginSpec<Orrisel> kOrriselSpec = {
    "Kx-Orrisel", "1", 1, 2, 2,
    4, {"Orrisel", "Flare", "Glow Ring", "Secondaries"},
    4, {"Input", "Light", "Obscure", nullptr},
    {&Orrisel::input, &Orrisel::light, &Orrisel::obscure, &Orrisel::track}, &Orrisel::result,
    "orrisel.htm", false,
    {
        {"Light", {7, 8, 9, 11, 12, 16, 24, 25}},
        {"Dither", {17}},
        {"Flares", {36, 38, 39, 40, 41, 42, 49, 43, 50, 44, 51, 45, 46, 47, 48, 52, 53, 54, 55}},
        {"Glow", {65, 66, 67, 70}},
        {"Ring", {72, 73, 74, 76, 77, 79, 80, 81, 82}},
        {"RingPos", {84}},
        {"Fringe", {85, 87}},
        {"Fring", {88}},
        {"Spots", {94, 95, 96, 97, 98, 99, 100, 107, 101, 108, 102, 109, 105, 110, 111, 112, 113}},
        {"Line", {104}},
    },
    {
        {7, "LightPos X"}, {8, "LightPos Y"}, {9, "LightBright"}, {11, "LightClipFrac"}, {12, "Contrast"},
        {16, "LightRad"}, {24, "TrackTemplateR"}, {25, "TrackSearchS"}, {17, "Dither"}, {36, "Beams"},
        {38, "Bright"}, {39, "Rotation"}, {40, "FlareDistort"}, {41, "Scale"}, {42, "MinRadius"},
        {49, "MaxRadius"}, {43, "MinWidth"}, {50, "MaxWidth"}, {44, "StartWidth"}, {51, "EndWidth"},
        {45, "SpecialBright"}, {46, "SpecialLength"}, {47, "SpecialWidth"}, {48, "FlareHarmonics"},
        {52, "SpectralFrac"}, {53, "SpectralCycles"}, {54, "SpectralPhase"}, {55, "FlareSeed"},
        {65, "GlowRadius"}, {66, "GlowFadeOff"}, {67, "GlowBright"}, {70, "GlowDistort"}, {72, "RingRadius"},
        {73, "RingFadeOff"}, {74, "RingBright"}, {76, "RingDistort"}, {77, "Rotation"}, {79, "RingSides"},
        {80, "RingSpectralFrac"}, {81, "RingSpectralCycles"}, {82, "RingSpectralPhase"}, {84, "RingPos"},
        {85, "FringeSeed"}, {87, "FringeFreq"}, {88, "FringeAmp"}, {94, "Spots"}, {95, "SpotSides"},
        {96, "Bright"}, {97, "Scale"}, {98, "Rotation"}, {99, "SpotDistort"}, {100, "SpotMinRadius"},
        {107, "SpotMaxRadius"}, {101, "SpotMinFade"}, {108, "SpotMaxFade"}, {102, "SpotHueVar"},
        {109, "SpotBrightVar"}, {104, "LineLength"}, {105, "SpotSeed"}, {110, "SpotDiskProb"},
        {111, "SpotOutRingProb"}, {112, "SpotInRingProb"}, {113, "SpotSymRingProb"}, {10, "Light Colour"},
        {37, "Flare Colour"}, {68, "Glow Colour"}, {75, "Ring Colour"}, {103, "Spot Colour"},
    },
    bind_orrisel_widgets, nullptr,
};

}  // namespace

// Both macros are used outside the unnamed namespace but in the same file, because kOrriselSpec
// has internal linkage and cannot be named from another source file. They are given the same
// control table and the same spec, so the two sets of glue agree on numbers and names; pass any
// replacement table or spec to both.
KX_GLUE(Orrisel, ORRISEL_CONTROLS, kOrriselSpec)
KX_GLUE_OVERLAY(Orrisel, ORRISEL_CONTROLS, kOrriselSpec)
