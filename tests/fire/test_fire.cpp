// Kx-Fire end to end through the stand-in host: its panel, frames of a
// frozen simulation against an independent Python model of the colour ramp
// and the composite, heat that rises, the looks, the Restart buttons and
// the handles. Frames are small: a fluid step is costly.
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sparkhost::Control;
using sparkhost::ControlKind;
using sparkhost::Host;

// KX_BUILD_DIR and KX_SOURCE_DIR must reach the compiler as string-literal macros. The tests load
// the built plug-in binary from the build tree, so the plug-in has to be built before they run,
// while the Python model is read straight from the source tree.
const std::string kPlugin = std::string(KX_BUILD_DIR) + "/plugins/Kx-Fire.spark_x86_64";
const std::string kReference = std::string(KX_SOURCE_DIR) + "/tests/fire/fire_reference.py";

// A host frame from an 8-bit value per pixel and channel, widened for 12-bit.
using PixelFn = uint8_t (*)(int x, int y, int c);
using plugintest::make_frame;

uint8_t black(int, int, int) { return 0; }
// The unsigned multiplier makes the product wrap modulo 2^32, and the shift then keeps its top
// byte. For x = 1, y = 0, c = 0 the product 37 * 2654435761 leaves 3724842645, whose top byte is
// 222. The result depends on the position alone, so two hosts get the same picture.
uint8_t noise(int x, int y, int c) { return static_cast<uint8_t>((x * 37 + y * 101 + c * 53) * 2654435761u >> 24); }
// Fuel whose luma sweeps 0..1 along x, with channels that differ.
uint8_t sweep(int x, int y, int c) {
    // x = 63 gives the full 255, so a 64-wide frame covers the whole range and a wider one would
    // clip. Channel 1 carries the plain ramp; channels 0 and 2 move apart from it by up to 12. At
    // x = 10, y = 4 the three values are 28, 40 and 52.
    int v = (x * 255) / 63 + (c - 1) * (y % 5) * 3;
    // The clamp comes before the narrowing: at x = 0, y = 4, c = 0 the value is -12, which would
    // wrap to 244 in a byte and put a bright pixel at the dark end.
    return static_cast<uint8_t>(v < 0 ? 0 : v > 255 ? 255 : v);
}
// A bright bar of fuel near the bottom of the picture (row 0 is the bottom).
uint8_t bar(int x, int y, int) { return x >= 24 && x < 40 && y >= 2 && y < 8 ? 255 : 0; }

// A host over Fuel, BackGround and Barrier clips of one frame each, with the
// plug-in loaded and Auto Preview off, so that only render() steps the fire.
struct Rig {
    Host host;
    int w, h;
    // Fuel, BackGround and Barrier go to clips 0, 1 and 2, the order in which the panel lists
    // them. Auto Preview is control 34 of the plug-in, so it can be switched off only after the
    // load.
    Rig(int width, int height, int depth, PixelFn fuel, PixelFn back = black, PixelFn barrier = black)
        : w(width), h(height) {
        host.set_frame_size(w, h);
        host.set_depth(depth);
        host.set_processors(3);
        host.set_frame_range(1, 1);
        host.set_clip(0, sparkhost::memory_clip({make_frame(w, h, depth, fuel)}));
        host.set_clip(1, sparkhost::memory_clip({make_frame(w, h, depth, back)}));
        host.set_clip(2, sparkhost::memory_clip({make_frame(w, h, depth, barrier)}));
        plugintest::load(host, kPlugin);
        set("34", "off");
    }
    // Takes a control's number, such as "34", or its title, such as "Blend". What a callback does,
    // such as applying a look, needs touch() instead.
    void set(const std::string& name, const std::string& value) { plugintest::set(host, name, value); }
    // Sets a control as the artist does: its callback runs.
    void touch(const std::string& name, const std::string& value) { plugintest::touch(host, name, value); }
    // A failed ASSERT leaves only this function, not the test that called it, so the test goes on
    // after a failed push with the failure recorded.
    void push(const std::string& name) {
        std::string error;
        ASSERT_TRUE(host.push(name, error)) << error;
    }
    // The frame number is 1 every time, as the clips hold one frame. Time passes in the simulation
    // because render() is called again, not because the frame number moves.
    std::vector<uint8_t> render() { return plugintest::render(host, 1); }
    // The four readers below and this one dereference what find() returns, so the number must
    // belong to a control of exactly the kind asked for.
    float value(int n) { return host.find(n, ControlKind::Float)->as_float()->Value; }
    int integer(int n) { return host.find(n, ControlKind::Int)->as_int()->Value; }
    bool box(int n) { return host.find(n, ControlKind::Boolean)->as_boolean()->Value != 0; }
    int item(int n) { return host.find(n, ControlKind::Pup)->as_pup()->Value; }
    std::array<int, 3> colour(int n) {
        const SparkColorStruct* c = host.find(n, ControlKind::Color)->as_color();
        return {c->Red, c->Green, c->Blue};
    }
};

using plugintest::first_difference;

// ---------------------------------------------------------------------------
// The panel.

TEST(FirePanel, ListShowsThePagesControlsAndDefaults) {
    auto r = plugintest::list_plugin(kPlugin);
    ASSERT_EQ(r.status, 0) << r.output;
    // Each string need only occur somewhere in the listing; neither its position nor the order of
    // the lines is checked. The whole listing is printed with a failure.
    for (const char* line :
         {"Clips: 3", "clip 0: Input  [1: Fuel]", "clip 1: Back  [2: BackGround]", "clip 2: Barriers  [3: Barrier]",
          "Page 0: Fire", "Page 1: WandV", "Page 2: Colour", "Page 3: Import AIFF",
          "SmokeFader: 0.200", "value 0.2 range 0..1", "Cold Transparency: 0.000", "value 0 range 0..21",
          "Smoothness: 5", "value 5 range 5..50", "Speed: 1.000", "value 1 range 0.1..10",
          "Wind 1 Start X: 0.00", "value 0 range -50..150", "Vortex 1 Center X: 33.30",
          "Vortex 1 Radius: 10.00", "value 10 range 0.1..100", "Vortex 1 Strength: 0.100", "value 0.1 range -1..1",
          "ColdBase: 1.000", "value 1 range 0..10", "value 32,10,7", "value 255,125,0",
          "0=BoundaryLayer: Slippery   1=BoundaryLayer: Rough   2=BoundaryLayer: Sticky",
          "0=Demos: Base   1=Demos: More Smoke", "9=Demos: Smokey"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

TEST(FirePanel, ControlsTitlesDefaultsAndRangesAsTheTableGives) {
    Rig rig(16, 16, 8, black);
    Host& h = rig.host;
    // A title is the printf format the panel shows the value with, so 33.3 under "%.2f" reads
    // 33.30, the text that the list test above looks for.
    struct Row {
        int n;
        const char* title;
        float value, min, max, increment;
    } rows[] = {
        {8, "SmokeFader: %.3f", 0.2f, 0, 1, 0.001f},         {9, "Cold Transparency: %.3f", 0, 0, 21, 0.001f},
        {10, "Hot Transparency: %.3f", 1, 0, 21, 0.001f},    {13, "Speed: %.3f", 1, 0.1f, 10, 0.001f},
        {14, "Flicker: %.3f", 0.5f, 0, 10, 0.001f},          {15, "SmokeWeight: %.3f", 0, 0, 10, 0.001f},
        {16, "FlameHeight: %.3f", 1, 0, 10, 0.001f},         {17, "TempDiss: %.3f", 0.5f, 0, 1, 0.001f},
        {18, "FuelAmount: %.3f", 1, 0, 1, 0.001f},           {27, "Blend: %.2f", 0, 0, 100, 0.1f},
        {43, "Wind 1 Start X: %.2f", 0, -50, 150, 0.05f},    {44, "Wind 1 Start Y: %.2f", 0, -50, 150, 0.05f},
        {45, "Wind 1 End X: %.2f", 50, -50, 150, 0.05f},     {46, "Wind 1 End Y: %.2f", 50, -50, 150, 0.05f},
        {47, "Wind 1 Strength: %.3f", 0.05f, 0, 1, 0.001f},  {48, "Wind 1 Tight: %.2f", 1, 0, 200, 0.1f},
        {50, "Vortex 1 Center X: %.2f", 33.3f, -50, 150, 0.05f}, {51, "Vortex 1 Center Y: %.2f", 50, -50, 150, 0.05f},
        {52, "Vortex 1 Radius: %.2f", 10, 0.1f, 100, 0.05f}, {53, "Vortex 1 Strength: %.3f", 0.1f, -1, 1, 0.001f},
        {66, "HotBase: %.3f", 0, 0, 1, 0.001f},              {67, "ColdBase: %.3f", 1, 0, 10, 0.001f},
        {78, "Cold: %.3f", 0, 0, 1, 0.001f},                 {79, "Warm: %.3f", 0.2f, 0, 1, 0.001f},
        {80, "Warmer: %.3f", 0.4f, 0, 1, 0.001f},            {81, "Hot: %.3f", 0.6f, 0, 1, 0.001f},
        {82, "Hotter: %.3f", 0.8f, 0, 1, 0.001f},            {83, "Hottest: %.3f", 1, 0, 1, 0.001f},
    };
    for (const Row& r : rows) {
        // A missing control, or one of another kind, comes back null, and the ASSERT stops the
        // test before the pointer is used.
        const Control* c = h.find(r.n, ControlKind::Float);
        ASSERT_NE(c, nullptr) << r.n;
        const SparkFloatStruct* f = c->as_float();
        EXPECT_STREQ(f->Title, r.title) << r.n;
        EXPECT_FLOAT_EQ(f->Value, r.value) << r.n;
        EXPECT_FLOAT_EQ(f->Min, r.min) << r.n;
        EXPECT_FLOAT_EQ(f->Max, r.max) << r.n;
        EXPECT_FLOAT_EQ(f->Increment, r.increment) << r.n;
    }
    const SparkIntStruct* smooth = h.find(11, ControlKind::Int)->as_int();
    EXPECT_STREQ(smooth->Title, "Smoothness: %d");
    EXPECT_EQ(smooth->Value, 5);
    EXPECT_EQ(smooth->Min, 5);
    EXPECT_EQ(smooth->Max, 50);

    // The second value is the default state; of these boxes only Wind 1 Local starts on. The
    // trailing spaces belong to the titles, which are compared exactly.
    std::map<int, std::pair<const char*, int>> boxes = {
        {7, {"PreMultiplyForeground   ", 0}}, {20, {"Output Matte   ", 0}}, {25, {"Use Barriers   ", 0}},
        {36, {"Wind 1 Local   ", 1}},         {42, {"Use Wind 1   ", 0}},    {49, {"Use Vortex 1   ", 0}},
        {65, {"AdjustColoursOnly   ", 0}},
    };
    for (const auto& [n, b] : boxes) {
        const SparkBooleanStruct* r = h.find(n, ControlKind::Boolean)->as_boolean();
        EXPECT_STREQ(r->Title, b.first) << n;
        EXPECT_EQ(r->Value, b.second) << n;
    }
    for (int n : {6, 35, 64}) EXPECT_STREQ(h.find(n, ControlKind::Push)->as_push()->Title, "Restart   ") << n;
    EXPECT_EQ(h.find(30, ControlKind::Pup)->as_pup()->Count, 10);
    EXPECT_STREQ(h.find(30, ControlKind::Pup)->as_pup()->Titles[6], "Demos: Smooth Dramatic  ");
    EXPECT_EQ(h.find(26, ControlKind::Pup)->as_pup()->Count, 3);

    // The colour words: red in the lowest byte, 0xff on top.
    const uint32_t words[6] = {0xff000000, 0xff070a20, 0xff0000ff, 0xff007dff, 0xff00ffff, 0xffffffff};
    for (int i = 0; i < 6; ++i) {
        uint32_t word = 0;
        // Copies the first four bytes of the colour structure into a word, which on this
        // little-endian platform puts red lowest. The default 32,10,7 is 0x20, 0x0a, 0x07 in hex
        // and so reads 0xff070a20.
        std::memcpy(&word, h.find(71 + i, ControlKind::Color)->as_color(), 4);
        EXPECT_EQ(word, words[i]) << 71 + i;
    }

    EXPECT_EQ(h.page_titles().at(0), "Fire");
    EXPECT_EQ(h.page_titles().at(1), "WandV");
    EXPECT_EQ(h.page_titles().at(2), "Colour");
    EXPECT_EQ(h.page_titles().at(3), "Import AIFF");
    EXPECT_EQ(h.clip_titles().at(2), "Barriers");
    EXPECT_EQ(h.find(1, ControlKind::String)->value_text(), "2: BackGround");

    // Each folder of the channel editor is reduced to its name and its control numbers in order,
    // so moving a control within a folder fails the comparison as surely as dropping it.
    std::vector<std::pair<std::string, std::vector<int>>> folders;
    for (const auto& f : h.channel_editor()) {
        std::vector<int> numbers;
        for (const auto& e : f.controls) numbers.push_back(e.second);
        folders.push_back({f.name, numbers});
    }
    // This has to be an ASSERT: the lines below index up to folders[8].
    ASSERT_EQ(folders.size(), 9u);
    EXPECT_EQ(folders[0], (std::pair<std::string, std::vector<int>>{"Forces", {13, 14, 15, 16, 17, 18}}));
    EXPECT_EQ(folders[4], (std::pair<std::string, std::vector<int>>{"Vortex1", {50, 51, 52, 53}}));
    EXPECT_EQ(folders[7], (std::pair<std::string, std::vector<int>>{"Look", {8, 9, 10, 11}}));
    EXPECT_EQ(folders[8], (std::pair<std::string, std::vector<int>>{"Common", {27, 93}}));
    EXPECT_EQ(h.channel_names().size(), 34u);
    EXPECT_EQ(h.channel_names().at(76), "Hottest Colour");
    EXPECT_EQ(h.channel_names().at(51), "Vortex 1 Center Y");
    EXPECT_EQ(h.channel_names().at(9), "Cold Transparency");
}

// ---------------------------------------------------------------------------
// Frames.

// The luminance-weighted centroid row of the frame (row 0 the bottom), and
// the total brightness.
std::pair<double, double> centroid_row(const std::vector<uint8_t>& rgb, int w, int h) {
    // Every channel byte counts with equal weight, and the layout must be packed 8-bit RGB, three
    // bytes a pixel. If row 2 adds up to 100 and row 4 to 300, the centroid is (200 + 1200) / 400
    // = 3.5.
    double sum = 0, weighted = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                double v = rgb[(static_cast<size_t>(y) * w + x) * 3 + c];
                sum += v;
                weighted += v * y;
            }
    // A black frame gives row 0 with a sum of 0, which looks like a picture at the very bottom, so
    // callers have to check the sum before they trust the row.
    return {sum > 0 ? weighted / sum : 0.0, sum};
}

TEST(FireFrames, NoFuelLeavesTheBackgroundUnchanged) {
    for (int depth : {8, 12}) {
        Rig rig(40, 30, depth, black, noise);
        // Three renders, so that a simulation stepped without any fuel is seen to stay empty as
        // well as the freshly made one.
        for (int i = 0; i < 3; ++i) {
            std::vector<uint8_t> got = rig.render();
            const std::vector<uint8_t>& back = rig.host.input(1);
            // The fire's alpha 0 keeps 32767 / 32768 of the background, so a
            // value may lose its last step (in 8-bit only the value 1 does).
            ASSERT_EQ(got.size(), back.size());
            int changed = 0;
            if (depth == 8) {
                for (size_t k = 0; k < got.size(); ++k) {
                    // Both are bytes promoted to int, so the difference can be negative. This line
                    // limits the loss to one step for the value 1 and none for others; the next
                    // one forbids any gain.
                    ASSERT_LE(back[k] - got[k], back[k] == 1 ? 1 : 0) << "frame " << i << " byte " << k;
                    ASSERT_GE(back[k] - got[k], 0) << "frame " << i << " byte " << k;
                    changed += got[k] != back[k];
                }
            } else {
                for (size_t k = 0; k + 1 < got.size(); k += 2) {
                    // A 12-bit sample sits in the upper bits of a little-endian 16-bit word. Bytes
                    // 0x30, 0x12 form 0x1230, and the shift by four leaves 0x123, so the limits
                    // below are counted in 12-bit steps.
                    int a = (got[k] | got[k + 1] << 8) >> 4, b = (back[k] | back[k + 1] << 8) >> 4;
                    ASSERT_LE(b - a, 1) << "frame " << i << " word " << k / 2;
                    ASSERT_GE(b - a, 0) << "frame " << i << " word " << k / 2;
                }
            }
            // Only the 8-bit branch counts changes. A frame has 40 * 30 * 3 = 3600 bytes, so fewer
            // than 72 may differ; the value 1 is about one in 256 of the noise, far below that.
            EXPECT_LT(changed, static_cast<int>(got.size()) / 50) << "frame " << i;
        }
    }
}

TEST(FireFrames, HeatRisesFromTheFuel) {
    const int w = 64, h = 48;
    Rig rig(w, h, 8, bar);
    // One centroid for each render. The first should lie near 4.5, the mean of the bar's rows 2 to
    // 7, since the background is black and only the fire adds brightness.
    std::vector<double> rows;
    for (int i = 0; i < 8; ++i) {
        auto [row, sum] = centroid_row(rig.render(), w, h);
        ASSERT_GT(sum, 0) << "frame " << i;
        rows.push_back(row);
    }
    // The bar sits at rows 2..7; the flame climbs above it, frame by frame.
    EXPECT_NEAR(rows[0], 4.5, 1.0);
    for (int i = 1; i < 8; ++i) EXPECT_GT(rows[i], rows[i - 1]) << "frame " << i;
    EXPECT_GT(rows[7], rows[0] + 2.0);
}

TEST(FireFrames, EveryRenderStepsTheSimulationUnlessColoursOnly) {
    Rig rig(64, 48, 8, bar);
    // Declarators in one declaration are initialised from left to right, so a is the first frame
    // and b the second. The same holds for c and d below.
    std::vector<uint8_t> a = rig.render(), b = rig.render();
    EXPECT_NE(a, b);
    // Control 65 is AdjustColoursOnly: while it is on, render() draws the fields as they stand and
    // does not step them.
    rig.set("65", "on");
    std::vector<uint8_t> c = rig.render(), d = rig.render();
    EXPECT_EQ(c, d);
    // Recolouring a frozen fire changes the colours, not the shape.
    rig.set("76", "0,0,255");
    rig.set("75", "0,0,255");
    std::vector<uint8_t> e = rig.render();
    EXPECT_NE(e, d);
    // These are the defaults of controls 76 and 75. Getting d back byte for byte shows that the
    // fields did not move during the recoloured render either.
    rig.set("76", "255,255,255");
    rig.set("75", "255,255,0");
    EXPECT_EQ(rig.render(), d);
}

TEST(FireFrames, BandsOnThreadsGiveTheSerialResult) {
    // Odd sizes, so that no band boundary falls on a row of eight cells;
    // wind and vortex on, over three steps; the picture and the matte.
    for (const char* matte : {"off", "on"})
        for (int depth : {8, 12}) {
            std::vector<uint8_t> results[2];
            for (int i = 0; i < 2; ++i) {
                Rig rig(61, 43, depth, noise, sweep);
                // Replaces the three processors the Rig asks for: the first pass runs on one, the
                // second on five. Everything else about the two rigs is the same.
                rig.host.set_processors(i == 0 ? 1 : 5);
                rig.set("42", "on");
                rig.set("47", "0.4");
                rig.set("49", "on");
                rig.set("53", "0.5");
                rig.set("20", matte);
                // Each render overwrites the last, so only the third frame is compared. A
                // difference between bands in an early step has had two more steps to spread by
                // then.
                for (int k = 0; k < 3; ++k) results[i] = rig.render();
            }
            EXPECT_EQ(results[0], results[1]) << "matte " << matte << ", depth " << depth;
        }
}

// An even fuel over the whole frame stays even: the first frame is the seed,
// one step of dissipation, then the fuel once more.
TEST(FireFrames, TheFirstFrameSeedsStepsAndAddsTheFuelAgain) {
    const int w = 40, h = 30;
    auto grey = [](int, int, int) -> uint8_t { return 100; };
    Rig rig(w, h, 8, grey);
    rig.set("20", "on");  // the matte: smoke density, 0..1
    rig.set("8", "0.2");
    std::vector<uint8_t> got = rig.render();
    // An 8-bit 100 widens to 15 bits as (100 << 7) | 50 = 12850, the 50 being 100 >> 1, so a
    // different grey needs both numbers changed. Three equal channels over 3 * 32768 = 98304 give
    // a luma of about 0.3922.
    const double luma = 3.0 * ((100 << 7) | 50) / 98304.0;
    // The seed fades by 1 / (1 + SmokeFader) in the step and the fuel is then added again: 0.3922
    // / 1.2 + 0.3922 is about 0.7189. Leaving out either the seed or the second fuel would miss
    // this by far more than the tolerance.
    const double density = luma / (1.0 + 0.2) + luma;
    // The cast binds before the shifts: 0.7189 scales to 47116, >> 1 brings it to 15 bits as
    // 23558, and >> 7 to the 8-bit value 184.
    const int want = static_cast<int>(density * 65535 + 0.5) >> 1 >> 7;
    int off = 0;
    // Two cells along each edge are left out, so the check covers the even interior only. One
    // channel is enough for a matte, and a rounding difference of one step is allowed.
    for (int y = 2; y < h - 2; ++y)
        for (int x = 2; x < w - 2; ++x) off += std::abs(got[(static_cast<size_t>(y) * w + x) * 3] - want) > 1;
    EXPECT_EQ(off, 0) << "want " << want << ", centre " << int(got[(static_cast<size_t>(h / 2) * w + w / 2) * 3]);
}

TEST(FireFrames, BlendOneHundredGivesTheFuel) {
    Rig rig(32, 24, 8, sweep, noise);
    // Fuel and background are different patterns, so any trace of the background or of the fire
    // would break the exact comparison below.
    rig.set("Blend", "100");
    EXPECT_EQ(rig.render(), rig.host.input(0));
}

// One frame of a frozen simulation: heat and smoke are the fuel's luma, so
// the picture is the ramp and the composite alone.
struct RampCase {
    // Printed with the first differing byte when a case fails, so it should say what sets the case
    // apart.
    const char* why;
    int depth;
    float hot_base, cold_base;
    std::array<float, 6> stops;
    // Six red, green, blue triples in a row: triple i is the colour of control 71 + i and belongs
    // to stops[i], which is control 78 + i.
    std::array<int, 18> colours;
    float cold_t, hot_t;
    bool matte, premultiply;
    PixelFn back;
};

// kStops and kColours repeat the plug-in's own defaults, as the panel test checks them. The
// triples of kOdd have little in common with each other, so a colour taken from the wrong stop
// shows.
constexpr std::array<float, 6> kStops = {0, 0.2f, 0.4f, 0.6f, 0.8f, 1};
constexpr std::array<int, 18> kColours = {0, 0, 0, 32, 10, 7, 255, 0, 0, 255, 125, 0, 255, 255, 0, 255, 255, 255};
constexpr std::array<int, 18> kOdd = {10, 200, 30, 250, 20, 90, 0, 0, 255, 60, 120, 180, 255, 0, 255, 40, 255, 0};

class FireRamp : public testing::TestWithParam<RampCase> {};

TEST_P(FireRamp, EqualsThePythonModelByteForByte) {
    const RampCase& c = GetParam();
    const int w = 64, h = 20;
    Rig rig(w, h, c.depth, sweep, c.back);
    // This has to be on before the first render. Otherwise that render would step the fire and add
    // the fuel again, and the heat would no longer be the plain luma the model works from.
    rig.set("65", "on");
    char v[64];
    // The plug-in gets four decimals and the model gets the stream's default six significant
    // digits, so case values should need no more than four decimals or the two sides would compute
    // from different numbers. The buffer v is shared, but each call hands its text on before the
    // next one writes.
    auto set_float = [&](int n, float x) {
        std::snprintf(v, sizeof v, "%.4f", x);
        rig.set(std::to_string(n), v);
    };
    set_float(66, c.hot_base);
    set_float(67, c.cold_base);
    for (int i = 0; i < 6; ++i) {
        set_float(78 + i, c.stops[i]);
        std::snprintf(v, sizeof v, "%d,%d,%d", c.colours[3 * i], c.colours[3 * i + 1], c.colours[3 * i + 2]);
        rig.set(std::to_string(71 + i), v);
    }
    set_float(9, c.cold_t);
    set_float(10, c.hot_t);
    rig.set("20", c.matte ? "on" : "off");
    rig.set("7", c.premultiply ? "on" : "off");
    std::vector<uint8_t> got = rig.render();

    kxtest::TempDir dir;
    const auto& fuel = rig.host.input(0);
    const auto& back = rig.host.input(1);
    // The model reads the host's own frame bytes, already widened to the case's depth, so both
    // sides start from identical input and the widening itself is not under test.
    ASSERT_TRUE(kxtest::write_file(dir / "fuel.raw", std::string(fuel.begin(), fuel.end())));
    ASSERT_TRUE(kxtest::write_file(dir / "back.raw", std::string(back.begin(), back.end())));
    std::ostringstream cmd;
    // The arguments are positional and their order must match what the script reads: files, size,
    // depth, bases, stops, colours, transparencies, then the two boxes. The stream prints a bool
    // as 1 or 0.
    cmd << KX_PYTHON << " " << kReference << " " << dir / "fuel.raw" << " " << dir / "back.raw" << " "
        << dir / "out.raw" << " " << w << " " << h << " " << c.depth << " " << c.hot_base << " " << c.cold_base;
    for (float s : c.stops) cmd << " " << s;
    for (int k : c.colours) cmd << " " << k;
    cmd << " " << c.cold_t << " " << c.hot_t << " " << c.matte << " " << c.premultiply;
    auto r = kxtest::run_shell(cmd.str(), true);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string expected = kxtest::read_file(dir / "out.raw");
    std::vector<uint8_t> want(expected.begin(), expected.end());
    // There is no tolerance. EXPECT_TRUE on the comparison keeps a failure to one line with the
    // first difference, where EXPECT_EQ would print from both vectors.
    EXPECT_TRUE(got == want) << c.why << ": " << first_difference(got, want);
}

// The values follow the field order of RampCase. Besides the defaults there are edge cases: equal
// bases and equal transparencies leave a range of zero width, and the stops out of order test that
// the plug-in and the model treat an unsorted ramp alike.
INSTANTIATE_TEST_SUITE_P(
    Cases, FireRamp,
    testing::Values(
        RampCase{"defaults over black", 8, 0, 1, kStops, kColours, 0, 1, false, false, black},
        RampCase{"defaults, 12-bit", 12, 0, 1, kStops, kColours, 0, 1, false, false, black},
        RampCase{"shifted bases and odd colours", 8, 0.1f, 0.7f, kStops, kOdd, 0, 1, false, false, black},
        RampCase{"cold base beyond the hottest fuel", 8, 0, 2.5f, kStops, kOdd, 0, 1, false, false, black},
        RampCase{"hot base equal to cold base: a step", 8, 0.5f, 0.5f, kStops, kOdd, 0, 1, false, false, black},
        RampCase{"stops out of order", 8, 0, 1, {0.3f, 0.1f, 0.7f, 0.5f, 0.9f, 0.6f}, kOdd, 0, 1, false, false,
                 black},
        RampCase{"over a background", 8, 0, 1, kStops, kOdd, 0.2f, 0.9f, false, false, noise},
        RampCase{"premultiplied over a background", 12, 0, 1, kStops, kOdd, 0.2f, 0.9f, false, true, noise},
        RampCase{"matte", 8, 0, 1, kStops, kOdd, 0.1f, 0.6f, true, false, noise},
        RampCase{"matte with a hard threshold", 12, 0, 1, kStops, kOdd, 0.4f, 0.4f, true, true, noise}));

// ---------------------------------------------------------------------------
// Looks, Restart, Reset and what the boxes hide.

struct LookValues {
    // Holds only what differs between looks. The values that all ten share, such as Speed 1 and
    // HotBase 0, are written out in the test.
    float flicker, smoke_weight, flame_height, temp_diss, cold_base, smoke_fader;
    bool premultiply;
    std::array<int, 18> colours;
};

constexpr std::array<int, 18> kSetA = {0, 0, 0, 128, 22, 16, 255, 5, 5, 255, 128, 5, 255, 255, 5, 255, 255, 255};
constexpr std::array<int, 18> kSetB = {128, 128, 64, 128, 64, 8, 255, 8, 8, 255, 128, 8, 255, 255, 8, 255, 255, 255};

// The index is the item number of the Demos popup. Rows 2 and 3 are equal, which the restart test
// relies on. The last three looks premultiply, and only the last one uses kSetB.
const LookValues kLookTable[10] = {
    {1, 0.5f, 1, 0.3f, 1, 0.2f, false, kSetA},   {0.5f, 0.7f, 2, 0.4f, 1, 0.1f, false, kSetA},
    {1, 0.3f, 1.4f, 0.5f, 1, 0.1f, false, kSetA}, {1, 0.3f, 1.4f, 0.5f, 1, 0.1f, false, kSetA},
    {1, 1, 3, 0.4f, 1, 0.1f, false, kSetA},       {1, 0.8f, 5, 0.6f, 1, 0.05f, false, kSetA},
    {0.5f, 1.3f, 3, 0.5f, 1, 0.2f, false, kSetA}, {1, 0.2f, 0.5f, 0.5f, 1.5f, 0.3f, true, kSetA},
    {0.2f, 0.6f, 0.8f, 0.4f, 1.5f, 0.3f, true, kSetA}, {1, 0.2f, 1, 0.5f, 1, 0.1f, true, kSetB},
};

// Moves every control a look sets away from what any look gives.
void scramble(Rig& rig) {
    // One number has to suit every slider in the next list: 0.123 lies inside each range, even
    // that of Speed, which starts at 0.1, and no look uses it.
    for (const char* n : {"25", "42", "49", "65", "7"}) rig.set(n, "on");
    for (const char* n : {"13", "14", "15", "16", "17", "18", "66", "67", "78", "79", "80", "81", "82", "83", "8",
                          "9", "10"})
        rig.set(n, "0.123");
    rig.set("11", "17");
    for (int n = 71; n <= 76; ++n) rig.set(std::to_string(n), "1,2,3");
}

TEST(FireLooks, EveryLookSetsItsValuesAndSwitchesTheExtrasOff) {
    Rig rig(16, 16, 8, black);
    for (int look = 0; look < 10; ++look) {
        // Without this, a value left by the previous look could pass as one set by the next, since
        // many are the same in all of them.
        scramble(rig);
        // The look is applied by the popup's callback, so set() would change the item and leave
        // the other controls alone.
        rig.touch("30", std::to_string(look));
        const LookValues& k = kLookTable[look];
        const std::string at = "look " + std::to_string(look + 1);
        EXPECT_EQ(rig.item(30), look) << at;
        for (int n : {25, 42, 49, 65}) EXPECT_FALSE(rig.box(n)) << at << " control " << n;
        EXPECT_EQ(rig.box(7), k.premultiply) << at;
        std::map<int, float> floats = {{13, 1},         {14, k.flicker},   {15, k.smoke_weight}, {16, k.flame_height},
                                       {17, k.temp_diss}, {18, 1},           {66, 0},              {67, k.cold_base},
                                       {78, 0},         {79, 0.2f},        {80, 0.4f},           {81, 0.6f},
                                       {82, 0.8f},      {83, 1},           {9, 0},               {10, 1},
                                       {8, k.smoke_fader}};
        for (const auto& [n, v] : floats) EXPECT_FLOAT_EQ(rig.value(n), v) << at << " control " << n;
        EXPECT_EQ(rig.integer(11), 5) << at;
        for (int i = 0; i < 6; ++i)
            EXPECT_EQ(rig.colour(71 + i), (std::array<int, 3>{k.colours[3 * i], k.colours[3 * i + 1],
                                                                k.colours[3 * i + 2]}))
                << at << " colour " << 71 + i;
        // The boxes switched off hide what they govern.
        for (int n : {26, 36, 43, 44, 45, 46, 47, 48, 50, 51, 52, 53}) EXPECT_TRUE(rig.host.hidden(n)) << at << " " << n;
    }
}

TEST(FireLooks, DefaultsAreNotTheBaseLook) {
    Rig rig(16, 16, 8, black);
    EXPECT_FLOAT_EQ(rig.value(14), 0.5f);
    EXPECT_FLOAT_EQ(rig.value(15), 0);
    EXPECT_FLOAT_EQ(rig.value(17), 0.5f);
    EXPECT_EQ(rig.colour(72), (std::array<int, 3>{32, 10, 7}));
    // Item 0 is already the popup's default, yet choosing it applies the look: the callback runs
    // for the touch, whether or not the item changes.
    rig.touch("30", "0");
    EXPECT_FLOAT_EQ(rig.value(14), 1);
    EXPECT_FLOAT_EQ(rig.value(15), 0.5f);
    EXPECT_FLOAT_EQ(rig.value(17), 0.3f);
    EXPECT_EQ(rig.colour(72), (std::array<int, 3>{128, 22, 16}));
    EXPECT_EQ(rig.colour(73), (std::array<int, 3>{255, 5, 5}));
}

TEST(FireLooks, ALookRestartsTheSimulation) {
    const int w = 64, h = 48;
    Rig rig(w, h, 8, bar);
    rig.touch("30", "2");
    std::vector<uint8_t> first = rig.render();
    rig.render();
    std::vector<uint8_t> third = rig.render();
    // Guards the checks below: if the third frame equalled the first, getting the first back would
    // say nothing about a restart.
    EXPECT_NE(third, first);
    rig.touch("30", "2");
    EXPECT_EQ(rig.render(), first);
    // Wilder and Calm Smoke are one look.
    rig.touch("30", "3");
    EXPECT_EQ(rig.render(), first);
}

TEST(FireRestart, EveryRestartButtonRestartsAndEndsColoursOnly) {
    Rig rig(64, 48, 8, bar);
    std::vector<uint8_t> first = rig.render();
    for (const char* button : {"6", "35", "64"}) {
        // Moves the fire on by one step, so that the frozen frame drawn next is not the first
        // frame and the push has something to undo.
        rig.render();
        rig.set("65", "on");
        EXPECT_NE(rig.render(), first) << button;
        rig.push(button);
        EXPECT_FALSE(rig.box(65)) << button;
        EXPECT_EQ(rig.render(), first) << button;
    }
}

// The frames of a host made afresh (one host at a time runs the plug-in),
// with `between` run after the frame it is given.
template <class Between>
std::vector<std::vector<uint8_t>> frames_of(int count, PixelFn barrier, Between between) {
    // Each call has its own Rig, destroyed on return, so two calls never have hosts alive together
    // as long as they are made one after the other.
    Rig rig(64, 48, 8, bar, black, barrier);
    std::vector<std::vector<uint8_t>> out;
    for (int i = 0; i < count; ++i) {
        out.push_back(rig.render());
        // Runs after frame i is stored, so a change made here shows from frame i + 1 on. Restart
        // pushed at i == 1 makes out[2] the first frame of a new simulation.
        between(rig, i);
    }
    return out;
}

TEST(FireRestart, SpeedAndBoundaryLayerWaitForARestart) {
    auto steady = frames_of(4, black, [](Rig& rig, int i) {
        if (i == 1) rig.push("6");
    });
    auto changed = frames_of(4, black, [](Rig& rig, int i) {
        // The new speed and boundary layer are set after frame 0 and the restart follows after
        // frame 1. Frame 1 must therefore still match the steady run, and frame 2 is the first
        // that may differ.
        if (i == 0) {
            rig.set("13", "3");
            rig.set("26", "2");
        }
        if (i == 1) rig.push("6");
    });
    // A reload starts from nothing.
    EXPECT_EQ(changed[0], steady[0]);
    EXPECT_EQ(changed[1], steady[1]);
    EXPECT_NE(changed[2], steady[2]);
    // Shows that the steady run really did restart, so the difference in frame 2 comes from the
    // changed controls and not from the restart itself.
    EXPECT_EQ(steady[2], steady[0]);
}

TEST(FireRestart, ASizeChangeRestarts) {
    Rig rig(64, 48, 8, bar);
    rig.render();
    rig.render();
    // Half resolution makes a new simulation of the smaller frame.
    rig.set("33", "1");
    std::vector<uint8_t> half = rig.render();
    // If the size change had kept any of the two earlier steps, the half-size frame would differ
    // from the one drawn after an explicit restart.
    rig.push("6");
    EXPECT_EQ(rig.render(), half);
}

TEST(FireReset, PageOneGoesBackToTheDefaultsWithoutALook) {
    Rig rig(16, 16, 8, black);
    // Look 4 moves all four values checked below away from their defaults: flicker 1, smoke weight
    // 1, flame height 3 and dissipation 0.4.
    rig.touch("30", "4");
    // The button asks for confirmation while it is being pushed, so the answer has to be waiting
    // beforehand.
    rig.host.queue_confirm(true);
    rig.push("32");
    EXPECT_EQ(rig.item(30), 0);
    // The defaults, not the Base look.
    EXPECT_FLOAT_EQ(rig.value(14), 0.5f);
    EXPECT_FLOAT_EQ(rig.value(15), 0);
    EXPECT_FLOAT_EQ(rig.value(17), 0.5f);
    EXPECT_FLOAT_EQ(rig.value(16), 1);
    // Colours are page 3's and stay as the look left them.
    EXPECT_EQ(rig.colour(72), (std::array<int, 3>{128, 22, 16}));
}

TEST(FireBoxes, UseBoxesShowWhatTheyGovern) {
    Rig rig(16, 16, 8, black);
    rig.render();  // the first frame applies the hide rules
    const std::vector<int> wind = {36, 43, 44, 45, 46, 47, 48}, vortex = {50, 51, 52, 53};
    for (int n : wind) EXPECT_TRUE(rig.host.hidden(n)) << n;
    for (int n : vortex) EXPECT_TRUE(rig.host.hidden(n)) << n;
    EXPECT_TRUE(rig.host.hidden(26));
    // touch() runs the callback, and the hiding must follow at once: no render comes between here
    // and the checks.
    rig.touch("42", "on");
    for (int n : wind) EXPECT_FALSE(rig.host.hidden(n)) << n;
    for (int n : vortex) EXPECT_TRUE(rig.host.hidden(n)) << n;
    rig.touch("49", "on");
    for (int n : vortex) EXPECT_FALSE(rig.host.hidden(n)) << n;
    rig.touch("25", "on");
    EXPECT_FALSE(rig.host.hidden(26));
    rig.touch("42", "off");
    for (int n : wind) EXPECT_TRUE(rig.host.hidden(n)) << n;
}

// The brightness-weighted centroid column.
double centroid_column(const std::vector<uint8_t>& rgb, int w) {
    double sum = 0, weighted = 0;
    for (size_t k = 0; k < rgb.size(); ++k) {
        sum += rgb[k];
        // k / 3 is the pixel and % w its column: with w = 64, byte 200 belongs to pixel 66 in
        // column 2. As in centroid_row, the frame must be packed 8-bit RGB.
        weighted += rgb[k] * static_cast<double>(k / 3 % w);
    }
    return sum > 0 ? weighted / sum : 0.0;
}

TEST(FireForces, WindAndVortexActOnlyWhenOnAndStrong) {
    // The setup runs after frame 0 and is followed by a restart, so the sixth frame is the fifth
    // of the new simulation. The still run restarts as well, with an empty setup, so all the
    // frames compared below are of the same age.
    auto last_frame = [](auto setup) {
        return frames_of(6, black, [&](Rig& rig, int i) {
                   if (i == 0) {
                       setup(rig);
                       rig.push("6");
                   }
               })
            .back();
    };
    std::vector<uint8_t> still = last_frame([](Rig&) {});
    // Boxes on with no strength: the forces are applied, and add nothing.
    std::vector<uint8_t> idle = last_frame([](Rig& rig) {
        rig.set("42", "on");
        rig.set("47", "0");
        rig.set("49", "on");
        rig.set("53", "0");
    });
    EXPECT_EQ(idle, still);
    // A strong wind along the bottom, left to right, pushes the flame right.
    std::vector<uint8_t> windy = last_frame([](Rig& rig) {
        rig.set("42", "on");
        rig.set("47", "1");
        rig.set("43", "0");
        rig.set("44", "10");
        rig.set("45", "100");
        rig.set("46", "10");
    });
    // The bar spans columns 24 to 39, centred on 31.5. The wind has to move the centroid more than
    // one whole column beyond that of the still flame.
    EXPECT_GT(centroid_column(windy, 64), centroid_column(still, 64) + 1.0);
    // Strength set but the box off: no wind.
    std::vector<uint8_t> off = last_frame([](Rig& rig) {
        rig.set("47", "1");
        rig.set("45", "100");
        rig.set("46", "0");
    });
    EXPECT_EQ(off, still);
    // A vortex turns the flame aside too.
    std::vector<uint8_t> swirled = last_frame([](Rig& rig) {
        rig.set("49", "on");
        rig.set("53", "1");
        rig.set("50", "50");
        rig.set("51", "20");
        rig.set("52", "40");
    });
    EXPECT_NE(swirled, still);
}

// ---------------------------------------------------------------------------
// Barriers.

// Switching Use Barriers on under a simulation made without a barrier field
// must not pour the barrier clip into the smoke or the heat.
TEST(FireBarriers, ABarrierBoxTickedLateLeavesTheFieldsAlone) {
    auto white = [](int, int, int) -> uint8_t { return 255; };
    Rig rig(64, 48, 8, bar, black, white);
    rig.set("20", "on");  // the matte shows the smoke
    // Builds the simulation while Use Barriers is off, and so without a barrier field. No restart
    // may follow, or the situation under test would be gone.
    rig.render();
    rig.set("65", "on");
    std::vector<uint8_t> frozen = rig.render();
    // The barrier clip is white all over, so if any of it reached the smoke the whole matte would
    // change, not just a few bytes.
    rig.set("25", "on");
    EXPECT_EQ(rig.render(), frozen);
}

// Brightness of the rows from 12 up (row 0 the bottom) after 8 frames.
double heat_above_lid(PixelFn barrier, bool use) {
    auto frames = frames_of(8, barrier, [use](Rig& rig, int i) {
        // The restart is needed because a box ticked late does not give the running simulation a
        // barrier field; without the push the lid would have no effect.
        if (i == 0 && use) {
            rig.set("25", "on");
            rig.push("6");
        }
    });
    double sum = 0;
    const std::vector<uint8_t>& last = frames.back();
    // Row 12 starts at byte 12 * 64 * 3 = 2304 and is the first row above the lid, which fills
    // rows 9 to 11. The 64 must stay equal to the width that frames_of uses.
    for (size_t k = static_cast<size_t>(12) * 64 * 3; k < last.size(); ++k) sum += last[k];
    return sum;
}

TEST(FireBarriers, ABarrierBlocksTheRisingHeat) {
    // A lid over the bar, a few rows above it.
    auto lid = [](int x, int y, int) -> uint8_t { return x >= 8 && x < 56 && y >= 9 && y < 12 ? 255 : 0; };
    // Both runs get the same lid clip and differ only in the box, so the open run also shows that
    // an unused barrier clip lets the heat through.
    double open = heat_above_lid(lid, false), closed = heat_above_lid(lid, true);
    EXPECT_GT(open, 0);
    EXPECT_LT(closed, open / 2);
}

// ---------------------------------------------------------------------------
// Handles.

struct Drawn {
    // Counts of drawn primitives by exact colour: the tests tie white to the wind handle and red
    // to the vortex handle.
    int white = 0, red = 0;
};

Drawn draw_overlay(Rig& rig) {
    std::vector<uint8_t> rgb;
    int cw = 0, ch = 0;
    std::string error;
    // EXPECT rather than ASSERT, because a gtest ASSERT returns without a value and will not
    // compile in a function that returns one.
    EXPECT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
    Drawn d;
    for (const sparkhost::GlPrimitive& p : rig.host.gl_recorder().primitives()) {
        if (p.colour[0] == 1 && p.colour[1] == 1 && p.colour[2] == 1) ++d.white;
        if (p.colour[0] == 1 && p.colour[1] == 0 && p.colour[2] == 0) ++d.red;
    }
    return d;
}

TEST(FireOverlay, HandlesShowOnlyWithTheirBoxAndAStrength) {
    Rig rig(64, 48, 8, black);
    rig.render();
    Drawn d = draw_overlay(rig);
    EXPECT_EQ(d.white, 0);
    EXPECT_EQ(d.red, 0);

    rig.set("42", "on");
    rig.set("49", "on");
    rig.set("47", "0");
    rig.set("53", "0");
    d = draw_overlay(rig);
    EXPECT_EQ(d.white, 0);
    EXPECT_EQ(d.red, 0);

    // Only the wind gets a strength here, while both boxes are on, so white without red shows that
    // each handle follows its own strength.
    rig.set("47", "0.05");
    d = draw_overlay(rig);
    EXPECT_GT(d.white, 0);
    EXPECT_EQ(d.red, 0);

    rig.set("53", "-0.2");  // a negative strength turns the other way and still shows
    d = draw_overlay(rig);
    EXPECT_GT(d.red, 0);

    // Both handles were showing just before this, so the zero below is the box's doing and not a
    // lack of strength.
    rig.set("Clear Overlay", "on");
    d = draw_overlay(rig);
    EXPECT_EQ(d.white + d.red, 0);
}

TEST(FireOverlay, DraggingTheVortexCentreMovesItsControls) {
    // A width of 100 makes a pixel column equal to its percentage; a height of 80 keeps the rows
    // apart from theirs, so mixing up width and height would show.
    const int w = 100, h = 80;
    Rig rig(w, h, 8, black);
    // The centre can be dragged only while its handle shows; the default strength of 0.1 is enough
    // for that once the box is on.
    rig.set("49", "on");
    rig.render();
    draw_overlay(rig);
    std::string error;
    // The centre starts at 33.3 %, 50 %.
    ASSERT_TRUE(rig.host.interact(0.0f, 33.3f, 40.0f, error)) << error;
    // The first argument goes 0, 1, 1, 0 over the four calls: approach, press on the handle, drag
    // with it held, let go. The press must land on the centre, row 40 being 50 % of 80.
    ASSERT_TRUE(rig.host.interact(1.0f, 33.3f, 40.0f, error)) << error;
    ASSERT_TRUE(rig.host.interact(1.0f, 60.0f, 20.0f, error)) << error;
    ASSERT_TRUE(rig.host.interact(0.0f, 60.0f, 20.0f, error)) << error;
    EXPECT_NEAR(rig.value(50), 60.0f, 0.5f);
    // Row 20 of 80 is 25 %, and column 60 of 100 is 60 %. The half-percent tolerance is less than
    // one pixel in either direction.
    EXPECT_NEAR(rig.value(51), 25.0f, 0.5f);
}

}  // namespace
