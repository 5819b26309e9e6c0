// Kx-Orrisel end to end through the stand-in host: its panel, single
// elements against an independent Python model, the light tracker on a
// synthetic clip, the looks, the switch callbacks and the spots line.
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sparkhost::Control;
using sparkhost::ControlKind;
using sparkhost::Host;

// The plug-in comes from the build tree and the model script from the source tree; the build
// passes both roots in as macros.
const std::string kPlugin = std::string(KX_BUILD_DIR) + "/plugins/Kx-Orrisel.spark_x86_64";
const std::string kReference = std::string(KX_SOURCE_DIR) + "/tests/orrisel/orrisel_reference.py";

// A flat frame with a soft diagonal ramp, 8 or 12 bits.
std::vector<uint8_t> ramp_frame(int w, int h, int depth, int base) {
    // n counts channel values, three to a pixel, so below i / 3 is the pixel, its quotient by w
    // the row and its remainder the column.
    size_t n = static_cast<size_t>(w) * h * 3;
    std::vector<uint8_t> bytes(depth == 12 ? n * 2 : n);
    for (size_t i = 0; i < n; ++i) {
        int y = static_cast<int>(i / 3 / w), x = static_cast<int>(i / 3 % w);
        // With base 20, the pixel at x = 5, y = 3 gives 28 * 16 = 448. Eight bits store 448 >> 4 =
        // 28; twelve bits store 448 << 4 = 7168, the value sitting in the top bits of a 16-bit
        // word. For 8 bits the base must stay at 216 or below, since the ramp adds up to 39 and a
        // byte would wrap.
        unsigned v = static_cast<unsigned>(base + (x + y) % 40) * 16;  // 12-bit value
        if (depth == 12) {
            uint16_t word = static_cast<uint16_t>(v << 4);
            std::memcpy(&bytes[2 * i], &word, 2);
        } else {
            bytes[i] = static_cast<uint8_t>(v >> 4);
        }
    }
    return bytes;
}

std::vector<uint8_t> flat_frame(int w, int h, int depth, uint8_t value) {
    size_t n = static_cast<size_t>(w) * h * 3;
    if (depth == 8) return std::vector<uint8_t>(n, value);
    std::vector<uint8_t> bytes(n * 2);
    // Scales a byte to the 12-bit range and moves it to the top of the word: 255 becomes 4095 and
    // then 65520, while 0 stays 0. Any depth other than 8 takes this path.
    uint16_t word = static_cast<uint16_t>((value * 4095 / 255) << 4);
    for (size_t i = 0; i < n; ++i) std::memcpy(&bytes[2 * i], &word, 2);
    return bytes;
}

// A host over the four clips (Input, Light, Obscure, Track), one frame each
// unless told otherwise.
struct Rig {
    Host host;
    std::vector<uint8_t> input;
    int w, h, depth;
    // The constructor sets up the host but loads nothing, so a test can still replace a clip or
    // set the pixel aspect before load(). A frame handed in must already have the size and depth
    // given here; an empty one stands for the ramp.
    Rig(int width, int height, int bits = 8, int procs = 3, std::vector<uint8_t> frame = {})
        : w(width), h(height), depth(bits) {
        host.set_frame_size(w, h);
        host.set_depth(depth);
        host.set_processors(procs);
        host.set_frame_range(1, 1);
        input = frame.empty() ? ramp_frame(w, h, depth, 20) : std::move(frame);
        host.set_clip(0, sparkhost::memory_clip({input}));
        // Light, Obscure and Track start black, so a test that needs one of them lit replaces that
        // clip itself.
        for (int c = 1; c < 4; ++c) host.set_clip(c, sparkhost::memory_clip({flat_frame(w, h, depth, 0)}));
    }
    void load() { plugintest::load(host, kPlugin); }
    // Writes the value without the control's callback, unlike touch(). Tests use it to prepare a
    // state that the plug-in's switch, look and tracking code has not reacted to.
    void set(const std::string& name, const std::string& value) { plugintest::set(host, name, value); }
    // The artist's change, callback included.
    void touch(const std::string& name, const std::string& value) { plugintest::touch(host, name, value); }
    std::vector<uint8_t> render(int frame = 1) { return plugintest::render(host, frame); }
    // The kind is part of the lookup because a number can belong to two controls: 93 is both a
    // Boolean and a UserFloat. These readers don't check for a missing control, so the number and
    // kind must exist in the panel.
    float f(int n) { return host.find(n, ControlKind::Float)->as_float()->Value; }
    int i(int n) { return host.find(n, ControlKind::Int)->as_int()->Value; }
    int b(int n) { return host.find(n, ControlKind::Boolean)->as_boolean()->Value; }
    int pup(int n) { return host.find(n, ControlKind::Pup)->as_pup()->Value; }
    std::vector<int> colour(int n) {
        const SparkColorStruct* c = host.find(n, ControlKind::Color)->as_color();
        return {c->Red, c->Green, c->Blue, c->Alpha};
    }
    // Every element switched off.
    void all_off() {
        // These are the five switches the looks table reads as flare, glow, gback, ring and secs.
        // They go through set(), so turning them off here does not run the hiding code.
        for (const char* n : {"35", "64", "19", "71", "93"}) set(n, "off");
    }
};

using plugintest::first_difference;

// ---------------------------------------------------------------------------
// Panel.

TEST(OrriselPanel, PagesClipsAndControlsAsTheTableGives) {
    Rig rig(64, 48);
    rig.load();
    Host& h = rig.host;
    EXPECT_EQ(h.page_titles().at(0), "Orrisel");
    EXPECT_EQ(h.page_titles().at(1), "Flare");
    EXPECT_EQ(h.page_titles().at(2), "Glow Ring");
    EXPECT_EQ(h.page_titles().at(3), "Secondaries");
    EXPECT_EQ(h.clip_count(), 4);
    EXPECT_EQ(h.clip_titles().at(0), "Input");
    EXPECT_EQ(h.clip_titles().at(1), "Light");
    EXPECT_EQ(h.clip_titles().at(2), "Obscure");
    // The fourth clip counts as a clip and has a label control, but it has no title of its own.
    EXPECT_EQ(h.clip_titles().count(3), 0u);
    const char* labels[] = {"1: Input Clip", "2: Light", "3: Obscure", "4: Track"};
    for (int c = 0; c < 4; ++c) EXPECT_EQ(h.find(c, ControlKind::String)->value_text(), labels[c]);

    // The number after each title is the value the control has straight after loading. Other tests
    // lean on these: a light that nobody moved is expected at 27 and 64, and a Reset has to bring
    // LightPos back to them.
    const plugintest::FloatRow floats[] = {
        {7, "LightPos X: %.2f", 27, -500, 500, 0.05f},     {8, "LightPos Y: %.2f", 64, -500, 500, 0.05f},
        {9, "LightBright: %.3f", 0.5f, 0, 5, 0.002f},      {12, "Contrast: %.3f", 1, 0.01f, 10, 0.002f},
        {16, "LightRad: %.2f", 10, 0.1f, 100, 0.05f},      {17, "Dither: %.2f", 0, 0, 100, 0.1f},
        {25, "TrackSearchS: %.2f", 5, 0.1f, 20, 0.05f},    {42, "MinRadius: %.2f", 41, 0.2f, 500, 0.05f},
        {43, "MinWidth: %.3f", 0.01f, 0.002f, 0.5f, 0.001f}, {49, "MaxRadius: %.2f", 94, 0.2f, 500, 0.05f},
        {66, "GlowFadeOff: %.2f", 20, 0, 500, 0.05f},      {76, "RingDistort: %.2f", 2, 0.1f, 5, 0.01f},
        {82, "RingSpectralPhase: %.2f", 0.88f, 0, 1, 0.01f}, {84, "RingPos: %.3f", 0, 0, 1, 0.002f},
        {88, "FringeAmp: %.3f", 1, 0, 1, 0.001f},          {96, "Bright: %.2f", 1, 0, 5, 0.01f},
        {101, "SpotMinFade: %.2f", 0.5f, 0.01f, 500, 0.05f}, {104, "LineLength: %.3f", 2, 0, 10, 0.002f},
        {113, "SpotSymRingProb: %.2f", 1, 0, 1, 0.01f},    {27, "Blend: %.2f", 0, 0, 100, 0.1f},
    };
    for (const plugintest::FloatRow& r : floats) {
        const SparkFloatStruct* f = plugintest::expect_float_row(h, r);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Flags, 0) << r.n;
    }
    // Both halves of the light position must run the same callback.
    EXPECT_EQ(h.find(7, ControlKind::Float)->callback(), h.find(8, ControlKind::Float)->callback());

    struct IntRow {
        int n;
        const char* title;
        int value, min, max;
    } ints[] = {{36, "Beams: %d", 30, 1, 1000},       {48, "FlareHarmonics: %d", 0, 0, 3},
                {55, "FlareSeed: %d", 12345, 0, 7483648}, {79, "RingSides: %d", 0, 0, 50},
                {85, "FringeSeed: %d", 12345, 1, 7483648}, {94, "Spots: %d", 30, 0, 300}};
    for (const IntRow& r : ints) {
        const SparkIntStruct* c = h.find(r.n, ControlKind::Int)->as_int();
        EXPECT_STREQ(c->Title, r.title);
        EXPECT_EQ(c->Value, r.value);
        EXPECT_EQ(c->Min, r.min);
        EXPECT_EQ(c->Max, r.max);
    }
    struct BoolRow {
        int n;
        const char* title;
        int value;
    } bools[] = {{14, "Use Obscure   ", 0}, {18, "FBackFill   ", 1}, {29, "TurnOffAll   ", 0},
                 {35, "Flare   ", 1},       {58, "SymmetricBeams   ", 1}, {93, "Secondaries   ", 0},
                 {106, "SpotsBothSides   ", 0}, {121, "Auto Preview", 1}, {115, "Clear Overlay", 0}};
    // Titles are compared whole, so the trailing blanks in the table are part of what is checked.
    for (const BoolRow& r : bools) {
        const SparkBooleanStruct* c = h.find(r.n, ControlKind::Boolean)->as_boolean();
        ASSERT_NE(c, nullptr) << r.n;
        EXPECT_STREQ(c->Title, r.title);
        EXPECT_EQ(c->Value, r.value) << r.n;
    }
    struct PupRow {
        int n, value, count;
        const char* first;
        const char* last;
    } pups[] = {{6, 0, 9, "Cool: Base  ", "Cool: Halo  "},
                {13, 0, 9, "Warm: Blast  ", "Warm: Pretty  "},
                {20, 0, 9, "More: Halogen  ", "More: SpotLight  "},
                {56, 1, 4, "BeamDom: None  ", "BeamDom: Both  "},
                {59, 1, 4, "Profile: Linear  ", "Profile: Tight  "},
                {69, 2, 5, "GlowProfile: Linear  ", "GlowProfile: Halo  "},
                {78, 2, 3, "RingType: OutRing  ", "RingType: SymRing  "},
                {83, 1, 3, "RingProfile: Linear  ", "RingProfile: Cosine  "},
                {120, 0, 9, "FULL", "1/32"}};
    for (const PupRow& r : pups) {
        const SparkPupStruct* c = h.find(r.n, ControlKind::Pup)->as_pup();
        EXPECT_EQ(c->Value, r.value) << r.n;
        // The count has to be right before the last title is read, because that index is derived
        // from it. Checking both ends and the count catches a list that is shifted or cut short
        // without spelling out all its entries.
        ASSERT_EQ(c->Count, r.count) << r.n;
        EXPECT_STREQ(c->Titles[0], r.first);
        EXPECT_STREQ(c->Titles[r.count - 1], r.last);
    }
    EXPECT_EQ(rig.colour(10), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(rig.colour(37), (std::vector<int>{62, 54, 255, 255}));
    EXPECT_STREQ(h.find(26, ControlKind::Push)->as_push()->Title, "SetTrackTemplate   ");
    EXPECT_STREQ(h.find(118, ControlKind::Push)->as_push()->Title, "Help");
    // This is the second control numbered 93; asking for it as a UserFloat tells it from the
    // Secondaries switch.
    EXPECT_STREQ(h.find(93, ControlKind::UserFloat)->as_float()->Title, "Amplitude Import: %.1f");

    const auto& ce = h.channel_editor();
    std::vector<std::string> folders;
    for (const auto& f : ce) folders.push_back(f.name);
    EXPECT_EQ(folders, (std::vector<std::string>{"Light", "Dither", "Flares", "Glow", "Ring", "RingPos", "Fringe",
                                                  "Fring", "Spots", "Line", "Common"}));
    // Folder contents are compared as vectors, so the order of the controls counts as well as
    // their presence.
    EXPECT_EQ(ce[0].controls, (std::vector<std::pair<int, int>>{
                                  {1, 7}, {1, 8}, {1, 9}, {1, 11}, {1, 12}, {1, 16}, {1, 24}, {1, 25}}));
    EXPECT_EQ(ce[2].controls.size(), 19u);
    EXPECT_EQ(ce[8].controls.size(), 17u);
    EXPECT_EQ(ce[10].controls, (std::vector<std::pair<int, int>>{{1, 27}, {0, 93}}));
    const auto& names = h.channel_names();
    EXPECT_EQ(names.size(), 68u);
    EXPECT_EQ(names.at(68), "Glow Colour");
    EXPECT_EQ(names.at(88), "FringeAmp");
    EXPECT_EQ(names.at(98), "Rotation");
    EXPECT_EQ(names.at(113), "SpotSymRingProb");
    // Control 93 is listed in the Common folder above, yet the map of channel names must have no
    // entry for it.
    EXPECT_EQ(names.count(93), 0u);
}

// ---------------------------------------------------------------------------
// Single elements against the model.

struct ElementCase {
    const char* why;
    const char* kind;  // "glow" or "ring"
    int depth;
    float pixel_aspect;
    double lx, ly, radius, fade, bright;
    // Counted from 1, as the model's argument is; the panel's popups count from 0, so the test
    // subtracts one when it sets them.
    int profile;
    double distort, rotation, contrast;
};

class OrriselReference : public testing::TestWithParam<ElementCase> {};

TEST_P(OrriselReference, OneElementEqualsThePythonModel) {
    const ElementCase& c = GetParam();
    const int w = 73, h = 41;
    Rig rig(w, h, c.depth);
    rig.host.set_pixel_aspect(c.pixel_aspect);
    rig.load();
    // The flare is on after loading, so everything is switched off first and then just the element
    // under test is turned on.
    rig.all_off();
    // Nine significant digits are enough to carry a float through text unchanged, so the plug-in
    // and the model start from the same numbers.
    auto num = [](double v) {
        char s[64];
        std::snprintf(s, sizeof s, "%.9g", v);
        return std::string(s);
    };
    rig.set("7", num(c.lx));
    rig.set("8", num(c.ly));
    rig.set("12", num(c.contrast));
    bool glow = std::string(c.kind) == "glow";
    int colour[3];
    if (glow) {
        rig.set("64", "on");
        rig.set("65", num(c.radius));
        rig.set("66", num(c.fade));
        rig.set("67", num(c.bright));
        // The cosine glow has profile 3 in the table and so selects popup entry 2.
        rig.set("69", std::to_string(c.profile - 1));
        rig.set("70", num(c.distort));
        // The test does not set the glow's colour, so the model has to be told the one the panel
        // loads with. A change of that default must be made here too.
        colour[0] = 62, colour[1] = 54, colour[2] = 255;
    } else {
        rig.set("71", "on");
        rig.set("72", num(c.radius));
        rig.set("73", num(c.fade));
        rig.set("74", num(c.bright));
        rig.set("83", std::to_string(c.profile - 1));
        rig.set("76", num(c.distort));
        rig.set("77", num(c.rotation));
        // The model's arguments have no place for a spectrum or fringes, so the ring must be drawn
        // without them for the two pictures to agree.
        rig.set("80", "0");  // no spectrum
        rig.set("88", "0");  // no fringes
        colour[0] = colour[1] = colour[2] = 255;
    }
    std::vector<uint8_t> got = rig.render();

    kxtest::TempDir dir;
    std::ostringstream args;
    // The arguments are positional, so their order must match what the script reads. Rotation is
    // passed for a glow as well, although no glow control receives it; the glow cases therefore
    // keep it at 0.
    args << w << " " << h
        << " " << c.depth << " " << c.pixel_aspect << " " << c.kind << " " << num(c.lx) << " " << num(c.ly)
        << " 0.5 " << num(c.radius) << " " << num(c.fade) << " " << num(c.bright) << " " << colour[0] << " "
        << colour[1] << " " << colour[2] << " " << c.profile << " " << num(c.distort) << " " << num(c.rotation)
        << " " << num(c.contrast);
    std::vector<uint8_t> want;
    // The model gets the very frame the host was given and fills want with its result. Its exit
    // status is checked before the comparison, so a script that failed shows its own output
    // instead of a pixel difference.
    auto r = plugintest::run_reference(kReference, rig.host.input(0), dir, args.str(), want);
    ASSERT_EQ(r.status, 0) << r.output;
    // The match is exact, byte for byte, with no tolerance for rounding.
    EXPECT_TRUE(got == want) << c.why << ": " << first_difference(got, want);
    // Without this check a case would also pass when both sides left the frame as it was.
    EXPECT_NE(got, rig.host.input(0)) << c.why << ": the element drew nothing";
}

// The numbers follow the fields of ElementCase. In the second case they read: 12 bits, pixel
// aspect 1, light at 60 and 30, radius 10, fade 30, brightness 1.5, profile 4 (popup entry 3),
// distortion 2.5, rotation 0, contrast 1.
INSTANTIATE_TEST_SUITE_P(
    Cases, OrriselReference,
    testing::Values(
        ElementCase{"glow, cosine fall-off", "glow", 8, 1.0f, 40, 55, 15, 40, 1, 3, 1, 0, 1},
        ElementCase{"glow, tight, squeezed, 12-bit", "glow", 12, 1.0f, 60, 30, 10, 30, 1.5, 4, 2.5, 0, 1},
        ElementCase{"glow, halo, contrast 2", "glow", 8, 1.0f, 50, 50, 5, 35, 0.8, 5, 1, 0, 2},
        ElementCase{"glow of no radius, linear, pixel aspect 2", "glow", 8, 2.0f, 30, 40, 0, 25, 1, 1, 1, 0, 1},
        ElementCase{"ring, hermite, distorted and turned", "ring", 8, 1.0f, 45, 50, 20, 30, 1, 2, 2, 30, 1},
        ElementCase{"ring, cosine, 12-bit, contrast 1.5", "ring", 12, 1.0f, 55, 45, 25, 32, 0.9, 3, 1, 0, 1.5},
        ElementCase{"ring fade below its radius keeps a 3-pixel edge", "ring", 8, 1.0f, 50, 50, 20, 10, 1, 1, 1, 0,
                    1}));

// ---------------------------------------------------------------------------
// Frames that must equal their input.

TEST(OrriselFrames, InputComesBackWhenNothingLights) {
    struct Case {
        const char* why;
        int depth;
        std::vector<std::pair<const char*, const char*>> sets;
        bool all_off;
    } cases[] = {
        {"every element off still composites", 8, {}, true},
        {"every element off, 12-bit", 12, {}, true},
        {"Blend 100 gives the input back", 8, {{"64", "on"}, {"71", "on"}, {"93", "on"}, {"27", "100"}}, false},
        {"LightBright 0", 8, {{"64", "on"}, {"71", "on"}, {"93", "on"}, {"9", "0"}}, false},
        {"an obscure clip white over the light's disc", 8, {{"64", "on"}, {"14", "on"}}, false},
    };
    for (const Case& c : cases) {
        const int w = 48, h = 32;
        Rig rig(w, h, c.depth);
        // The Obscure clip is white in all of the cases, but it matters just for the last one, the
        // only one that turns control 14 on.
        rig.host.set_clip(2, sparkhost::memory_clip({flat_frame(w, h, c.depth, 255)}));
        rig.load();
        // The order matters: all_off() would undo the switches that a case turns on in its own
        // list.
        if (c.all_off) rig.all_off();
        for (const auto& [n, v] : c.sets) rig.set(n, v);
        // first_difference gives "equal" for matching frames and otherwise says where they part,
        // so a failure prints the place along with the case.
        EXPECT_EQ(first_difference(rig.render(), rig.host.input(0)), "equal") << c.why;
    }
}

TEST(OrriselFrames, BlackObscureClipLeavesTheFullLight) {
    const int w = 48, h = 32;
    std::vector<uint8_t> results[2];
    for (int k = 0; k < 2; ++k) {
        Rig rig(w, h);
        rig.load();
        rig.set("64", "on");
        // The Obscure clip is the black one from the constructor. The first round ignores it and
        // the second uses it, so equal pictures mean that black holds back no light.
        rig.set("14", k == 0 ? "off" : "on");
        results[k] = rig.render();
    }
    EXPECT_EQ(first_difference(results[0], results[1]), "equal");
}

TEST(OrriselFrames, LightClipColoursTheLightAboveItsThreshold) {
    const int w = 48, h = 32;
    // A pure red Light clip.
    std::vector<uint8_t> red(static_cast<size_t>(w) * h * 3, 0);
    for (size_t i = 0; i < red.size(); i += 3) red[i] = 255;
    std::vector<uint8_t> results[3];
    const char* fractions[] = {"0", "0.0005", "1"};
    for (int k = 0; k < 3; ++k) {
        // The input is black, so whatever is not zero in the result was put there by the light.
        Rig rig(w, h, 8, 3, flat_frame(w, h, 8, 0));
        rig.host.set_clip(1, sparkhost::memory_clip({red}));
        rig.load();
        rig.set("64", "on");
        // Control 11 takes the values 0, 0.0005 and 1. The first two must give the same picture;
        // the third must take its colour from the red clip.
        rig.set("11", fractions[k]);
        results[k] = rig.render();
    }
    EXPECT_EQ(first_difference(results[0], results[1]), "equal") << "0.0005 is not above the threshold";
    bool green_or_blue = false, lit = false;
    // Steps by whole pixels: i is the red byte, i + 1 and i + 2 are green and blue.
    for (size_t i = 0; i < results[2].size(); i += 3) {
        lit |= results[2][i] > 0;
        green_or_blue |= results[2][i + 1] > 0 || results[2][i + 2] > 0;
    }
    EXPECT_TRUE(lit);
    EXPECT_FALSE(green_or_blue) << "a red light lights red only";
}

TEST(OrriselFrames, DitherOnlyWhereThereIsLight) {
    const int w = 64, h = 40;
    std::vector<uint8_t> plain, dithered, in;
    for (int k = 0; k < 2; ++k) {
        Rig rig(w, h);
        rig.load();
        rig.all_off();
        rig.set("64", "on");
        // A small radius and fade keep the glow to a small disc, which leaves the unlit area that
        // the counts below depend on.
        rig.set("65", "5");
        rig.set("66", "12");
        rig.set("17", k == 0 ? "0" : "60");
        (k == 0 ? plain : dithered) = rig.render();
        in = rig.input;
    }
    int changed = 0, untouched = 0, untouched_changed = 0;
    // A byte counts as untouched when the render without dither equals the input there. Of the 64
    // * 40 * 3 = 7680 bytes, more than 3840 must be untouched, and less than about one in fifty of
    // those may change under the dither.
    for (size_t i = 0; i < plain.size(); ++i) {
        changed += dithered[i] != plain[i];
        if (plain[i] == in[i]) {
            ++untouched;
            untouched_changed += dithered[i] != in[i];
        }
    }
    EXPECT_GT(changed, 0) << "the dither did nothing";
    // The glow's disc is small: most of the frame is unlit and must stay as
    // it was. A lit pixel may round back to its input byte without the
    // dither, so a few of the "untouched" may move.
    EXPECT_GT(untouched, static_cast<int>(plain.size()) / 2);
    EXPECT_LT(untouched_changed, untouched / 50);
}

TEST(OrriselFrames, DirectionalObscureDimsOnlyTheBeamsBehindTheObscurer) {
    const int w = 96, h = 64;
    // White from column 52 on: right of the light at column 48.
    std::vector<uint8_t> wall(static_cast<size_t>(w) * h * 3, 0);
    // Fills all three channels from column 52 to the right edge with white and leaves the rest
    // black.
    for (int y = 0; y < h; ++y)
        for (int x = 52; x < w; ++x)
            for (int c = 0; c < 3; ++c) wall[(static_cast<size_t>(y) * w + x) * 3 + c] = 255;
    std::vector<uint8_t> results[2];
    for (int k = 0; k < 2; ++k) {
        Rig rig(w, h, 8, 3, flat_frame(w, h, 8, 0));
        rig.host.set_clip(2, sparkhost::memory_clip({wall}));
        rig.load();
        rig.set("7", "50");
        rig.set("8", "50");
        rig.set("9", "2");
        rig.set("16", "100");
        rig.set("14", "on");
        // Obscuring is on in both rounds; control 15 is the one thing that differs, so a
        // difference between the pictures comes from the directional mode.
        rig.set("15", k == 0 ? "off" : "on");
        results[k] = rig.render();
    }
    long left_diff = 0, right[2] = {0, 0};
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                size_t i = (static_cast<size_t>(y) * w + x) * 3 + c;
                // Columns 47 to 55, around the light and the near edge of the wall, are left out.
                // To the left the two pictures must agree byte for byte.
                if (x < 47) left_diff += results[0][i] != results[1][i];
                // To the right the brightness is added up, since the beams are dimmed there and
                // not removed in a known pattern. The 40 columns sum to at most 40 * 64 * 3 * 255
                // = 1958400, which fits a long.
                if (x > 55) right[0] += results[0][i], right[1] += results[1][i];
            }
    EXPECT_EQ(left_diff, 0);
    EXPECT_GT(right[0], 0);
    EXPECT_LT(right[1], right[0]);
}

TEST(OrriselFrames, BandsOnThreadsGiveTheSerialResultWithEveryElement) {
    std::vector<uint8_t> results[2];
    for (int k = 0; k < 2; ++k) {
        // One processor against six, with everything else the same. An element that depended on
        // where a band starts, or on another band's progress, would make the two frames differ.
        Rig rig(80, 45, 8, k == 0 ? 1 : 6);
        rig.load();
        // The flare is already on after loading, so these four complete the set of five elements.
        for (const char* n : {"64", "19", "71", "93"}) rig.set(n, "on");
        rig.set("52", "0.5");  // spectral beams
        results[k] = rig.render();
    }
    EXPECT_EQ(first_difference(results[0], results[1]), "equal");
}

TEST(OrriselFrames, RenderingTheSameFrameTwiceRepeatsIt) {
    Rig rig(64, 36);
    rig.load();
    for (const char* n : {"64", "71", "93"}) rig.set(n, "on");
    rig.set("55", "777");  // seeded beams
    std::vector<uint8_t> first = rig.render();
    // The plug-in stays loaded between the two renders, so anything the first one leaves behind
    // and the second picks up would show here.
    EXPECT_EQ(first_difference(rig.render(), first), "equal");
}

// ---------------------------------------------------------------------------
// Tracker: a bright spot moves a known amount every frame.

std::vector<uint8_t> spot_frame(int w, int h, int sx, int sy) {
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3, 30);
    for (int y = sy - 2; y <= sy + 2; ++y)
        for (int x = sx - 2; x <= sx + 2; ++x) {
            // A spot close to the border is cut off at the frame's edge instead of being written
            // outside the buffer.
            if (x < 0 || y < 0 || x >= w || y >= h) continue;
            // The distance is counted in steps along x and y, so the brightness falls from 250 at
            // the centre through 200 and 140 to 90 at three or four steps. The single peak gives
            // the search one best position.
            int d = std::abs(x - sx) + std::abs(y - sy);
            uint8_t v = static_cast<uint8_t>(d == 0 ? 250 : d == 1 ? 200 : d == 2 ? 140 : 90);
            for (int c = 0; c < 3; ++c) f[(static_cast<size_t>(y) * w + x) * 3 + c] = v;
        }
    return f;
}

TEST(OrriselTracker, LightFollowsASpotMovedAcrossTheClip) {
    const int w = 101, h = 81;
    // The spot goes through x = 30, 34, 38, 42 and y = 40, 37, 34, 31. On a frame of 101 by 81 one
    // pixel is 1 % of the width and 1.25 % of the height.
    const int frames = 4, x0 = 30, y0 = 40, step_x = 4, step_y = -3;
    for (bool track_clip : {false, true}) {
        std::vector<std::vector<uint8_t>> clip;
        for (int k = 0; k < frames; ++k) clip.push_back(spot_frame(w, h, x0 + k * step_x, y0 + k * step_y));
        Rig rig(w, h);
        // A flat clip without a spot. It takes the place of whichever clip must not be the one
        // followed, so reading the wrong source leaves the tracker nothing to find.
        std::vector<std::vector<uint8_t>> plain(frames, flat_frame(w, h, 8, 60));
        rig.host.set_frame_range(1, frames);
        // With the Track clip in use the spot is only there.
        rig.host.set_clip(0, sparkhost::memory_clip(track_clip ? plain : clip));
        rig.host.set_clip(3, sparkhost::memory_clip(track_clip ? clip : plain));
        rig.host.set_clip(1, sparkhost::memory_clip(plain));
        rig.host.set_clip(2, sparkhost::memory_clip(plain));
        rig.load();
        rig.all_off();
        rig.set("34", "off");  // no renders from the callbacks
        // Puts the light on the spot of the first frame. Positions are percentages of the last
        // pixel's index: 100 * 30 / 100 = 30 across and 100 * 40 / 80 = 50 for the row.
        rig.set("7", std::to_string(100.0 * x0 / (w - 1)));
        rig.set("8", std::to_string(100.0 * y0 / (h - 1)));
        rig.set("24", "8");   // template 8 % of the width
        // Twelve per cent of 101 columns is about 12 pixels, well beyond the 4 and 3 the spot
        // moves from frame to frame.
        rig.set("25", "12");  // window 12 % of the width either way
        rig.touch("21", "on");
        if (track_clip) rig.touch("23", "on");
        // This switch comes last, when the light, the template, the window and the choice of clip
        // are in place.
        rig.touch("22", "on");
        for (int k = 0; k < frames; ++k) {
            rig.render(k + 1);
            // For the third frame x must be 100 * 38 / 100 = 38, and y in the next check 100 * 34
            // / 80 = 42.5. The tolerance is a twentieth of a pixel across, so a result one pixel
            // off fails.
            EXPECT_NEAR(rig.f(7), 100.0 * (x0 + k * step_x) / (w - 1), 0.05) << "frame " << k + 1;
            EXPECT_NEAR(rig.f(8), 100.0 * (y0 + k * step_y) / (h - 1), 0.05) << "frame " << k + 1;
        }
    }
}

// Rendering the frame last tracked again (Auto Preview after a change)
// leaves the light where the search put it, even on a flat area where every
// candidate matches as well.
TEST(OrriselTracker, ARerenderOfTheTrackedFrameKeepsTheLight) {
    const int w = 64, h = 48;
    Rig rig(w, h, 8, 3, flat_frame(w, h, 8, 60));
    rig.load();
    rig.all_off();
    rig.set("34", "off");
    rig.touch("21", "on");
    rig.touch("22", "on");
    rig.render();
    // The position after the first render is the reference, wherever the search has put it; the
    // test asks only that two more renders of the same frame don't move it.
    float x = rig.f(7), y = rig.f(8);
    rig.render();
    rig.render();
    EXPECT_FLOAT_EQ(rig.f(7), x);
    EXPECT_FLOAT_EQ(rig.f(8), y);
}

TEST(OrriselTracker, TrackLightOffLeavesTheLightWhereTheControlPutsIt) {
    const int w = 64, h = 48;
    Rig rig(w, h, 8, 3, spot_frame(w, h, 40, 20));
    rig.load();
    // Control 22 stays off here, unlike in the tests above, so the light must keep its loaded
    // position although a spot is there to be found.
    rig.touch("21", "on");
    rig.render();
    EXPECT_FLOAT_EQ(rig.f(7), 27);
    EXPECT_FLOAT_EQ(rig.f(8), 64);
}

// ---------------------------------------------------------------------------
// Looks.

TEST(OrriselLooks, CoolBaseIsTheDefaultsButTwo) {
    Rig fresh(32, 24);
    fresh.load();
    std::vector<std::pair<int, ControlKind>> all;
    // The numbers run in pages of 29 starting at 6, and the last seven of each page are left out:
    // 28 gives 22 and is skipped, 35 gives 0 and is kept. Control 27 gives 21 and would pass, so
    // it is excluded by its number.
    for (const Control& c : fresh.host.controls())
        if (c.number >= 7 && c.number <= 113 && c.kind != ControlKind::Push && c.kind != ControlKind::UserFloat &&
            c.number != 27 && (c.number - 6) % 29 < 22)  // not Blend nor the page utilities
            all.push_back({c.number, c.kind});
    std::vector<std::string> before;
    for (auto& [n, k] : all) before.push_back(fresh.host.find(n, k)->value_text());
    // The first host lets the plug-in go before the second loads it; two hosts at once would share
    // the same plug-in.
    fresh.host.unload();

    Rig rig(32, 24);
    rig.load();
    rig.set("34", "off");
    // Moves two controls by hand, so that a look which failed to write them would be noticed.
    rig.set("36", "99");
    rig.set("42", "3");
    rig.touch("6", "1");  // Cool: Spikey first, so that Base has to undo it
    rig.touch("6", "0");
    for (size_t k = 0; k < all.size(); ++k) {
        int n = all[k].first;
        std::string now = rig.host.find(n, all[k].second)->value_text();
        // The two controls where the look departs from the defaults: the green of 37 goes from 54
        // to 116, and 42 goes from 41 to 42. The rest must read as they did on the fresh panel.
        if (n == 37) EXPECT_EQ(rig.colour(37), (std::vector<int>{62, 116, 255, 255}));
        else if (n == 42) EXPECT_EQ(rig.f(42), 42.0f);
        else EXPECT_EQ(now, before[k]) << "control " << n;
    }
}

TEST(OrriselLooks, FullyGivenLooksSetTheirValues) {
    Rig rig(32, 24);
    rig.load();
    rig.set("34", "off");
    rig.touch("13", "7");  // Warm: RainbowStar
    EXPECT_FLOAT_EQ(rig.f(7), 72);
    EXPECT_FLOAT_EQ(rig.f(41), 1.939f);
    EXPECT_FLOAT_EQ(rig.f(44), 5);
    EXPECT_EQ(rig.i(55), 2522114);
    EXPECT_EQ(rig.pup(56), 0);
    EXPECT_EQ(rig.pup(69), 3);
    EXPECT_EQ(rig.colour(68), (std::vector<int>{255, 185, 128, 255}));
    EXPECT_FLOAT_EQ(rig.f(107), 236);
    EXPECT_FLOAT_EQ(rig.f(113), 0.5f);
    EXPECT_EQ(rig.i(105), 1281365);

    // Applied on top of the look before it, so the values checked below must have been written by
    // this one and not left over.
    rig.touch("20", "2");  // More: Graphic
    EXPECT_FLOAT_EQ(rig.f(7), 40);
    EXPECT_FLOAT_EQ(rig.f(8), 60);
    EXPECT_FLOAT_EQ(rig.f(12), 1.5f);
    EXPECT_EQ(rig.b(18), 0);
    EXPECT_EQ(rig.i(48), 2);
    EXPECT_EQ(rig.colour(37), (std::vector<int>{63, 84, 213, 255}));
    EXPECT_EQ(rig.colour(103), (std::vector<int>{179, 179, 255, 255}));
    EXPECT_FLOAT_EQ(rig.f(51), 0.1f);
    EXPECT_FLOAT_EQ(rig.f(111), 1);
    EXPECT_FLOAT_EQ(rig.f(112), 1);
    EXPECT_EQ(rig.i(55), 0);
}

TEST(OrriselLooks, DefiningSwitchesOfEveryLook) {
    // A row gives the popup's number and entry, then the expected controls. In {6, 2, ...} the
    // third entry of Cool has flare, ring and secondaries on, glow and gback off, 56 beams and 71
    // spots. A new column needs a matching check in the loop below.
    struct Look {
        int list, item;
        int flare, glow, gback, ring, secs, beams, seed, harm;
        float sf;
        int ring_type, spots;
        float contrast;
    } looks[] = {
        {6, 0, 1, 0, 0, 0, 0, 30, 12345, 0, 0, 2, 30, 1},        {6, 1, 1, 0, 0, 0, 0, 56, 12345, 0, 0, 2, 71, 2},
        {6, 2, 1, 0, 0, 1, 1, 56, 5813615, 0, 0, 2, 71, 1},      {6, 3, 1, 1, 0, 0, 1, 26, 5813615, 0, 0, 2, 45, 1},
        {6, 4, 1, 0, 0, 0, 0, 244, 12345, 0, 0, 2, 45, 2},       {6, 5, 1, 0, 0, 1, 0, 67, 12345, 0, 0, 0, 45, 1},
        {6, 6, 1, 1, 0, 0, 1, 67, 12345, 0, 0, 0, 23, 1},        {6, 7, 1, 1, 0, 1, 1, 67, 12345, 0, 0, 2, 23, 1.25f},
        {6, 8, 1, 1, 1, 1, 0, 45, 289432, 0, 0, 2, 23, 1},       {13, 0, 1, 0, 0, 0, 1, 54, 5813615, 0, 0, 2, 45, 1},
        {13, 1, 1, 0, 0, 0, 1, 54, 5813615, 0, 0, 2, 45, 1},     {13, 2, 1, 1, 0, 0, 1, 54, 5813615, 0, 0, 2, 53, 1},
        {13, 3, 1, 1, 1, 1, 1, 459, 7483560, 0, 0, 0, 8, 1},     {13, 4, 1, 1, 1, 0, 1, 56, 12345, 0, 0, 0, 45, 1},
        {13, 5, 1, 1, 1, 0, 1, 34, 454807, 0, 0, 0, 45, 1},      {13, 6, 1, 1, 0, 0, 1, 67, 454807, 0, 0, 0, 45, 1},
        {13, 7, 1, 1, 0, 0, 0, 5, 2522114, 0, 1, 2, 45, 1},      {13, 8, 1, 0, 0, 0, 1, 29, 454807, 0, 0.46f, 2, 45, 1},
        {20, 0, 1, 1, 0, 0, 1, 122, 12345, 0, 0.31f, 2, 68, 1},  {20, 1, 1, 1, 0, 0, 0, 2, 123038, 0, 0.55f, 2, 68, 1},
        {20, 2, 1, 1, 0, 0, 0, 5, 0, 2, 0, 2, 68, 1.5f},         {20, 3, 1, 0, 0, 0, 0, 89, 1777884, 2, 0, 2, 68, 1.5f},
        {20, 4, 1, 1, 0, 1, 1, 3, 0, 0, 0, 2, 27, 1},            {20, 5, 1, 1, 0, 1, 0, 3, 413461, 0, 0, 2, 27, 1},
        {20, 6, 1, 1, 0, 1, 1, 18, 413461, 0, 0, 2, 31, 1},      {20, 7, 1, 1, 0, 1, 1, 1, 413461, 0, 0, 2, 31, 1},
        {20, 8, 1, 1, 0, 0, 1, 12, 0, 0, 0, 2, 31, 0.5f},
    };
    Rig rig(32, 24);
    rig.load();
    rig.set("34", "off");
    // The other look is four entries further on, wrapped at nine: entry 7 is preceded by (7 + 4) %
    // 9 = 2. Four is not a multiple of nine, so it is never the same entry.
    for (const Look& l : looks) {
        // Start from something else, so that nothing passes by staying put.
        rig.touch(std::to_string(l.list), std::to_string((l.item + 4) % 9));
        rig.touch(std::to_string(l.list), std::to_string(l.item));
        std::string why = std::to_string(l.list) + "/" + std::to_string(l.item);
        EXPECT_EQ(rig.b(35), l.flare) << why;
        EXPECT_EQ(rig.b(64), l.glow) << why;
        EXPECT_EQ(rig.b(19), l.gback) << why;
        EXPECT_EQ(rig.b(71), l.ring) << why;
        EXPECT_EQ(rig.b(93), l.secs) << why;
        EXPECT_EQ(rig.i(36), l.beams) << why;
        EXPECT_EQ(rig.i(55), l.seed) << why;
        EXPECT_EQ(rig.i(48), l.harm) << why;
        EXPECT_FLOAT_EQ(rig.f(52), l.sf) << why;
        EXPECT_EQ(rig.pup(78), l.ring_type) << why;
        EXPECT_EQ(rig.i(94), l.spots) << why;
        EXPECT_FLOAT_EQ(rig.f(12), l.contrast) << why;
        // No look touches these.
        EXPECT_FLOAT_EQ(rig.f(16), 10) << why;
        EXPECT_FLOAT_EQ(rig.f(17), 0) << why;
    }
}

TEST(OrriselLooks, EveryLookRenders) {
    Rig rig(64, 36);
    rig.load();
    rig.set("34", "off");
    for (int list : {6, 13, 20})
        for (int item = 0; item < 9; ++item) {
            rig.touch(std::to_string(list), std::to_string(item));
            // Asks just that each look draws something over the input; the picture itself is not
            // checked here.
            EXPECT_NE(rig.render(), rig.host.input(0)) << list << "/" << item;
        }
}

// A look picked after a render remakes what it shapes (its spots, beams
// and fringes): the next frame is a fresh render of the look.
TEST(OrriselLooks, ALookAfterARenderEqualsAFreshRenderOfIt) {
    // The rig lives inside the lambda, so each call loads the plug-in afresh and the two runs are
    // never open together. The extra render in one of them is their only difference.
    auto look = [](bool render_first) {
        Rig rig(96, 54);
        rig.load();
        rig.set("34", "off");
        if (render_first) rig.render();
        rig.touch("6", "2");  // 71 spots where the defaults have 30, and the ring
        return rig.render();
    };
    std::vector<uint8_t> fresh = look(false);
    EXPECT_EQ(first_difference(look(true), fresh), "equal");
}

// The ring's fringes are those of the full-resolution frame at any proxy
// size: a 1/4 preview followed by a full render equals a fresh full render.
TEST(OrriselFrames, AProxyPreviewLeavesTheFullRenderAlone) {
    auto full = [](bool preview_first) {
        Rig rig(160, 90);
        rig.load();
        rig.set("34", "off");
        rig.touch("6", "2");  // a look with the ring and its fringes
        if (preview_first) {
            rig.set("33", "3");  // 1/4
            rig.render();
            // Back to full size in the same rig, so fringes kept from the small preview would show
            // in the next render.
            rig.set("33", "0");
        }
        return rig.render();
    };
    std::vector<uint8_t> fresh = full(false);
    EXPECT_EQ(first_difference(full(true), fresh), "equal");
}

// ---------------------------------------------------------------------------
// Switch callbacks.

TEST(OrriselSwitches, TurnOffAllSavesAndRestoresTheElementSwitches) {
    Rig rig(32, 24);
    rig.load();
    rig.set("34", "off");
    rig.touch("21", "on");
    EXPECT_FALSE(rig.host.hidden(29));
    // Turned on before TurnOffAll, so the saved state differs from the loaded one and going back
    // to the defaults would not pass.
    rig.touch("71", "on");  // Flare and Ring on, GlowBall and Secondaries off
    rig.touch("29", "on");
    // The switches are really cleared, not just hidden, so the render sees the elements as off.
    for (int n : {35, 64, 71, 93}) {
        EXPECT_EQ(rig.b(n), 0) << n;
        EXPECT_TRUE(rig.host.hidden(n)) << n;
    }
    EXPECT_TRUE(rig.host.hidden(36));  // the flare's own controls follow
    // Letting go must bring back the mixed state: 35 and 71 on, 64 and 93 off. The controls below
    // follow it, with the ring's 72 shown and the glow's 65 hidden.
    rig.touch("29", "off");
    EXPECT_EQ(rig.b(35), 1);
    EXPECT_EQ(rig.b(71), 1);
    EXPECT_EQ(rig.b(64), 0);
    EXPECT_EQ(rig.b(93), 0);
    for (int n : {35, 64, 71, 93}) EXPECT_FALSE(rig.host.hidden(n)) << n;
    EXPECT_FALSE(rig.host.hidden(36));
    EXPECT_FALSE(rig.host.hidden(72));
    EXPECT_TRUE(rig.host.hidden(65));

    // Turning Tracking off while everything is switched off brings the
    // switches back instead of leaving them hidden behind a hidden box.
    rig.touch("29", "on");
    rig.touch("21", "off");
    // Tracking's own callback has to clear 29, since nobody can reach that switch once it is
    // hidden.
    EXPECT_EQ(rig.b(29), 0);
    EXPECT_TRUE(rig.host.hidden(29));
    EXPECT_EQ(rig.b(35), 1);
    EXPECT_EQ(rig.b(71), 1);
    for (int n : {35, 64, 71, 93, 36, 72}) EXPECT_FALSE(rig.host.hidden(n)) << n;
}

// Every control's value and whether the panel shows it.
std::vector<std::string> panel_state(const Host& host) {
    std::vector<std::string> out;
    // Whether a control is hidden is asked by number alone, so two controls that share a number
    // carry the same mark.
    for (const sparkhost::Control& c : host.controls())
        out.push_back(std::to_string(c.number) + " " + sparkhost::kind_name(c.kind) + " " + c.value_text() +
                      (host.hidden(c.number) ? " hidden" : ""));
    return out;
}

// The picture and the panel of a rig, taken while it is the one host (two
// hosts at once would share the one loaded plug-in).
struct Outcome {
    std::vector<uint8_t> picture;
    std::vector<std::string> panel;
};

void expect_same(const Outcome& got, const Outcome& want, const std::string& what) {
    EXPECT_EQ(first_difference(got.picture, want.picture), "equal") << what;
    // The sizes must agree before the loop indexes both panels. A failed ASSERT leaves this
    // helper, not the test that called it.
    ASSERT_EQ(got.panel.size(), want.panel.size()) << what;
    for (size_t i = 0; i < got.panel.size(); ++i) EXPECT_EQ(got.panel[i], want.panel[i]) << what;
}

// A fresh load (Auto Preview off) through `steps`, then a frame.
Outcome outcome_of(void (*steps)(Rig&)) {
    // steps is a plain function pointer, so the lambdas passed in may not capture anything. The
    // rig ends with this function and the outcome is returned as copies, which lets a test compare
    // two runs that never had a host open together.
    Rig rig(64, 36);
    rig.load();
    rig.set("34", "off");
    steps(rig);
    Outcome o;
    o.picture = rig.render();
    // The panel is read after the render, because a render may itself hide controls to match the
    // switches.
    o.panel = panel_state(rig.host);
    return o;
}

// GlowBall and Ring on, then TurnOffAll under Tracking.
void glow_ring_then_turn_off_all(Rig& rig) {
    // The two elements go on first, so that what TurnOffAll saves has flare, glow and ring on.
    // Tracking has to come before control 29, which is hidden without it.
    rig.touch("64", "on");
    rig.touch("71", "on");
    rig.touch("21", "on");
    rig.touch("29", "on");
}

void reset_page_one(Rig& rig) {
    // The answer to the Reset's question has to be queued before the button is pushed.
    rig.host.queue_confirm(true);
    std::string error;
    ASSERT_TRUE(rig.host.push("32", error)) << error;
}

// A look or the page's Reset after TurnOffAll holds over what TurnOffAll
// saved: letting TurnOffAll go then gives the panel and the picture of a
// fresh load followed by the look or the Reset.
TEST(OrriselSwitches, ALookOrResetAfterTurnOffAllHolds) {
    // If the saved switches came back over the look, glow and ring would be on in the first
    // outcome and off in the second. Both sides turn Tracking off last, so their tracking controls
    // end alike.
    expect_same(outcome_of([](Rig& rig) {
                    glow_ring_then_turn_off_all(rig);
                    rig.touch("13", "1");  // Flare and Secondaries; GlowBall and Ring off
                    rig.touch("21", "off");
                }),
                outcome_of([](Rig& rig) {
                    rig.touch("13", "1");
                    rig.touch("21", "off");
                }),
                "look");
    // Here glow and ring must be on in the end: the first page's Reset does not touch those
    // switches, so releasing TurnOffAll has to restore them. The second outcome has them on
    // without TurnOffAll ever being used.
    expect_same(outcome_of([](Rig& rig) {
                    glow_ring_then_turn_off_all(rig);
                    reset_page_one(rig);
                }),
                outcome_of([](Rig& rig) {
                    rig.touch("64", "on");
                    rig.touch("71", "on");
                    reset_page_one(rig);
                }),
                "Reset");
}

TEST(OrriselSwitches, TurnOffAllAfterAReloadLeavesTheSwitchesAsTheyAre) {
    Rig rig(32, 24);
    rig.load();
    rig.set("34", "off");
    rig.touch("21", "on");
    // No callback runs, so TurnOffAll is on with nothing saved. Letting it go must then leave the
    // four switches off, yet shown, instead of bringing back some earlier or default state.
    rig.set("29", "on");  // as a stored setup would hold it
    rig.set("35", "off");
    rig.touch("29", "off");
    for (int n : {35, 64, 71, 93}) {
        EXPECT_EQ(rig.b(n), 0) << n;
        EXPECT_FALSE(rig.host.hidden(n)) << n;
    }
}

TEST(OrriselSwitches, DependentControlsFollowTheirSwitches) {
    Rig rig(32, 24);
    rig.load();
    rig.set("34", "off");
    // The first frame hides what the loaded switches say.
    rig.render();
    // These depend on switches that are off after loading. The next list holds the element
    // switches themselves and the controls of the flare, which loads switched on.
    for (int n : {15, 16, 22, 23, 24, 25, 26, 29, 19, 65, 68, 70, 72, 85, 88, 94, 103, 113})
        EXPECT_TRUE(rig.host.hidden(n)) << n;
    for (int n : {18, 36, 37, 59, 35, 64, 71, 93, 9}) EXPECT_FALSE(rig.host.hidden(n)) << n;

    rig.touch("14", "on");
    EXPECT_FALSE(rig.host.hidden(15));
    EXPECT_FALSE(rig.host.hidden(16));
    rig.touch("35", "off");
    // Control 18 is on the first page but goes with the flare's own controls.
    for (int n : {18, 36, 37, 42, 49, 55, 56, 58, 59}) EXPECT_TRUE(rig.host.hidden(n)) << n;
    rig.touch("93", "on");
    for (int n : {94, 103, 104, 106, 113}) EXPECT_FALSE(rig.host.hidden(n)) << n;

    // Tracking off hides its six controls and clears TurnOffAll.
    rig.touch("21", "on");
    // Written without its callback, so the clearing checked below must come from turning Tracking
    // off.
    rig.set("29", "on");
    rig.touch("21", "off");
    for (int n : {22, 23, 24, 25, 26, 29}) EXPECT_TRUE(rig.host.hidden(n)) << n;
    EXPECT_EQ(rig.b(29), 0);
}

TEST(OrriselSwitches, PageResetsWriteTheDefaults) {
    Rig rig(32, 24);
    rig.load();
    rig.set("34", "off");
    rig.set("7", "80");
    rig.set("8", "10");
    rig.touch("20", "2");  // More: Graphic: 5 beams
    // Writes into the control's structure directly, which leaves the host's count of updates
    // alone. That count is taken next and must be the same after the Reset, although the colour
    // itself has to be white again.
    SparkColorStruct* light = rig.host.find(10, ControlKind::Color)->as_color();
    light->Red = 10, light->Green = 20, light->Blue = 30;
    int colour_updates = rig.host.control_updates(10);
    rig.host.queue_confirm(true);
    std::string error;
    ASSERT_TRUE(rig.host.push("32", error)) << error;
    EXPECT_FLOAT_EQ(rig.f(7), 27);
    EXPECT_FLOAT_EQ(rig.f(8), 64);
    EXPECT_EQ(rig.colour(10), (std::vector<int>{255, 255, 255, 255}));
    EXPECT_EQ(rig.host.control_updates(10), colour_updates);
    EXPECT_FLOAT_EQ(rig.f(12), 1);
    // The five beams came from the look and belong to the second page, so the first page's Reset
    // must leave them.
    EXPECT_EQ(rig.i(36), 5);  // page 2 untouched
    rig.host.queue_confirm(false);
    // With the question answered no, pushing the second page's Reset still succeeds as a call but
    // must change nothing.
    ASSERT_TRUE(rig.host.push("61", error)) << error;
    EXPECT_EQ(rig.i(36), 5);
}

// ---------------------------------------------------------------------------
// The spots line on the overlay.

TEST(OrriselOverlay, SpotsLineHandleSetsTheLineLength) {
    const int w = 200, h = 100;
    Rig rig(w, h);
    rig.load();
    rig.set("34", "off");
    rig.set("93", "on");
    rig.set("7", "25");
    rig.set("8", "50");  // light on the centre row, left of the centre
    rig.set("104", "1");
    rig.render();
    std::vector<uint8_t> rgb;
    int cw, ch;
    std::string error;
    // The overlay is drawn before the pen is used, so that the handles are laid out for the
    // current values.
    ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
    // A = 2: the light is at x = -1 flare units; length 1 puts the handle at
    // the frame centre.
    float hx = w * 0.5f, hy = h * 0.5f;
    // The first argument is 0 with the pen up and 1 with it down. The sequence is hover, press on
    // the handle, drag with the pen down, then lift.
    ASSERT_TRUE(rig.host.interact(0.0f, hx, hy, error)) << error;
    ASSERT_TRUE(rig.host.interact(1.0f, hx, hy, error)) << error;
    // Drag 0.5 flare units from the light at an angle: (x, y) offsets of
    // 0.3 and 0.4 units are 15 and 20 pixels.
    float lx = w * 0.25f, ly = h * 0.5f;
    ASSERT_TRUE(rig.host.interact(1.0f, lx + 15, ly + 20, error)) << error;
    ASSERT_TRUE(rig.host.interact(0.0f, lx + 15, ly + 20, error)) << error;
    // One flare unit is half the height, 50 pixels. The pen is sqrt(15 * 15 + 20 * 20) = 25 pixels
    // from the light, which makes 0.5; the direction of the drag does not count.
    EXPECT_NEAR(rig.f(104), 0.5f, 1e-4);

    // Redrawn, the handle sits on the line towards the centre, 0.5 units
    // (25 pixels) from the light, not under the pen.
    ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
    ASSERT_TRUE(rig.host.interact(0.0f, lx + 15, ly + 20, error)) << error;
    EXPECT_EQ(rig.host.cursor(), SPARK_CURSOR_NORMAL);
    // The light is at column 50 and the handle 25 pixels towards the centre, at column 75 of the
    // same row.
    ASSERT_TRUE(rig.host.interact(0.0f, lx + 25, ly, error)) << error;
    EXPECT_EQ(rig.host.cursor(), SPARK_CURSOR_HANDLE);
}

TEST(OrriselOverlay, LightOnTheCentreKeepsTheSpotsHandleOnTheLight) {
    const int w = 120, h = 80;
    Rig rig(w, h);
    rig.load();
    rig.set("34", "off");
    rig.set("93", "on");
    rig.set("7", "50");
    rig.set("8", "50");
    // Three units would be 3 * 40 = 120 pixels, but with the light on the centre the line has no
    // direction, so the handle must stay on the light whatever the length.
    rig.set("104", "3");
    std::vector<uint8_t> rgb;
    int cw, ch;
    std::string error;
    ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
    // The crosshair shares the spot, so the handle is found there either way;
    // away from the light nothing is.
    ASSERT_TRUE(rig.host.interact(0.0f, w * 0.5f + 30, h * 0.5f, error)) << error;
    EXPECT_EQ(rig.host.cursor(), SPARK_CURSOR_NORMAL);
    ASSERT_TRUE(rig.host.interact(0.0f, w * 0.5f, h * 0.5f, error)) << error;
    EXPECT_EQ(rig.host.cursor(), SPARK_CURSOR_HANDLE);
    // Dragging from there still sets the length from the pen's distance:
    // 16 pixels across is 0.4 flare units.
    ASSERT_TRUE(rig.host.interact(1.0f, w * 0.5f, h * 0.5f, error)) << error;
    ASSERT_TRUE(rig.host.interact(1.0f, w * 0.5f + 16, h * 0.5f, error)) << error;
    ASSERT_TRUE(rig.host.interact(0.0f, w * 0.5f + 16, h * 0.5f, error)) << error;
    // The unit here is 80 / 2 = 40 pixels, so 16 pixels give 0.4. The length follows from the
    // distance alone and needs no direction for the line.
    EXPECT_NEAR(rig.f(104), 0.4f, 1e-4);
}

}  // namespace
