// Kx-Flare end to end through the stand-in host: its panel and the controls
// it shows and hides, the paired light sliders and colours, frames against
// an independent Python model of the kernels and the splat, the edge cases
// of the light map, the overlay and the pen.
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cmath>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sparkhost::Control;
using sparkhost::ControlKind;
using sparkhost::Host;

// The tests load the built plugin from the build tree, while the Python model is run straight from
// the source tree, so a change to the kernels has to be built before these tests see it.
const std::string kPlugin = std::string(KX_BUILD_DIR) + "/plugins/Kx-Flare.spark_x86_64";
const std::string kReference = std::string(KX_SOURCE_DIR) + "/tests/flare/flare_reference.py";

using plugintest::first_difference;
using plugintest::make_frame;

// A dark light map with a few bright points: one well inside, one coloured,
// one on the frame's corner; and a background with a gentle pattern.
std::vector<uint8_t> points_frame(int w, int h, int depth) {
    // The first test that matches wins, so the points override the pattern. The pattern ends in %
    // 60, so it peaks at 59 of 255, about 23 %, well under the Low Light of 60 that many tests
    // set. The second point differs per channel (255, 240, 200) so that a mix-up of channels would
    // show. A frame must be wider than 30 and taller than 22 to hold both inner points.
    return make_frame(w, h, depth, [w, h](int x, int y, int c) {
        if (x == 17 && y == 14) return 255;
        if (x == 30 && y == 22) return c == 0 ? 255 : c == 1 ? 240 : 200;
        if (x == w - 1 && y == h - 1) return 250;
        return (x * 3 + y * 5 + c * 11) % 60;
    });
}

std::vector<uint8_t> backdrop_frame(int w, int h, int depth) {
    // The levels run from 40 to 129, so the background is nowhere black and nowhere near full.
    // Light added to it can show as a change instead of vanishing into clipping.
    return make_frame(w, h, depth, [](int x, int y, int c) { return 40 + (x * 7 + y * 3 + c * 29) % 90; });
}

// A host set up with both clips but with the plugin not yet loaded. The tests call load()
// themselves, which lets them replace the light map or set the pixel aspect first. A new Rig means
// a fresh effect with default controls and nothing kept from earlier frames.
struct Rig {
    Host host;
    std::vector<uint8_t> light, back;
    Rig(int w, int h, int depth = 8, int procs = 3) {
        host.set_frame_size(w, h);
        host.set_depth(depth);
        host.set_processors(procs);
        host.set_frame_range(1, 2);
        light = points_frame(w, h, depth);
        back = backdrop_frame(w, h, depth);
        // Both frames of the range hold the same picture, so frames 1 and 2 may be compared with
        // each other directly.
        host.set_clip(0, sparkhost::memory_clip({light, light}));
        host.set_clip(1, sparkhost::memory_clip({back, back}));
    }
    void use_light(std::vector<uint8_t> frame) {
        light = std::move(frame);
        // The braces copy the frame into the clip, so a new light map has to be registered again;
        // assigning to light alone would leave the host with the old one.
        host.set_clip(0, sparkhost::memory_clip({light, light}));
    }
    void load() { plugintest::load(host, kPlugin); }
    void set(const std::string& name, const std::string& value) { plugintest::set(host, name, value); }
    // The artist's change, callback included.
    void touch(const std::string& name, const std::string& value) { plugintest::touch(host, name, value); }
    std::vector<uint8_t> render(int frame = 1) { return plugintest::render(host, frame); }
    // The control number must belong to a loaded Float control: find() gives null for a number and
    // kind that do not exist, and the result is used here without a check.
    float value(int n) { return host.find(n, ControlKind::Float)->as_float()->Value; }
    // This returns a pointer to the host's own struct, not a copy, so a test may hold it and read
    // later changes through it.
    const SparkColorStruct* colour(int n) { return host.find(n, ControlKind::Color)->as_color(); }
};

// The controls of the flare page that Light Map Only hides. The last two, Reflectivity and Refl
// Scale, depend on Reflections as well.
constexpr int kFlareControls[] = {35, 36, 37, 38, 41, 42, 43, 44, 45, 46, 49, 50, 51, 52, 53};

// ---------------------------------------------------------------------------
// The panel.

TEST(FlarePanel, PagesClipsControlsAndChannelEditorAsTheTablesGive) {
    Rig rig(32, 24);
    rig.load();
    Host& h = rig.host;
    EXPECT_EQ(h.page_titles().at(0), "ROI");
    EXPECT_EQ(h.page_titles().at(1), "Flares");
    EXPECT_EQ(h.page_titles().at(3), "Import AIFF");
    EXPECT_EQ(h.clip_count(), 2);
    EXPECT_EQ(h.clip_titles().at(0), "Light");
    EXPECT_EQ(h.clip_titles().at(1), "Back");
    EXPECT_EQ(h.find(0, ControlKind::String)->value_text(), "1: Light Map");
    EXPECT_EQ(h.find(1, ControlKind::String)->value_text(), "2: Background");

    const plugintest::FloatRow floats[] = {
        {8, "Scale X: %.2f", 20, 1, 200, 0.05f},        {9, "Scale Y: %.2f", 20, 1, 200, 0.05f},
        {14, "Low Light: %.2f", 90, 0, 100, 1.00101f},  {15, "Centre X: %.2f", 20, -100, 200, 0.05f},
        {16, "Centre Y: %.2f", 30, -100, 200, 0.05f},   {21, "High Light: %.2f", 100, 0, 100, 1.00101f},
        {27, "Blend: %.2f", 0, 0, 100, 0.1f},           {35, "Aperture (mm): %.2f", 4, 0.1f, 20.1f, 0.05f},
        {37, "HaloStrength: %.2f", 50, 0.1f, 100, 0.05f}, {38, "Halo FrnStr: %.2f", 50, 0, 100, 1},
        {41, "Contrast: %.2f", 135, 0.5f, 300, 10},     {43, "Mono Streak: %.2f", 5, 0, 100, 10},
        {45, "Streak Rot: %.2f", 0, 0, 360, 10},        {46, "Streak Strength: %.2f", 10, 0.1f, 100, 5},
        {49, "Glow Radius: %.2f", 10, 1, 200, 10},      {50, "Glow Strength: %.2f", 40, 0.1f, 100, 5},
        {52, "Reflectivity: %.2f", 20, 0, 100, 1},      {53, "Refl Scale: %.2f", 100, 10, 1000, 10},
    };
    // The row check hands back the control's struct so that Flags can be read too. The assertion
    // stops the test before a null one is used.
    for (const plugintest::FloatRow& r : floats) {
        const SparkFloatStruct* f = plugintest::expect_float_row(h, r);
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->Flags, 0) << r.n;
    }
    struct IntRow {
        int n;
        const char* title;
        int value, min, max;
    } ints[] = {{36, "Halo Fringes: %d", 100, 0, 100},
                {42, "Streaks: %d", 2, 0, 1000},
                {44, "Streak Length: %d", 75, 0, 1000},
                {51, "Reflections: %d", 0, 0, 10}};
    for (const IntRow& r : ints) {
        const SparkIntStruct* i = h.find(r.n, ControlKind::Int)->as_int();
        EXPECT_STREQ(i->Title, r.title);
        EXPECT_EQ(i->Value, r.value) << r.n;
        EXPECT_EQ(i->Min, r.min) << r.n;
        EXPECT_EQ(i->Max, r.max) << r.n;
    }
    EXPECT_STREQ(h.find(6, ControlKind::Boolean)->as_boolean()->Title, "Light Map Only   ");
    EXPECT_EQ(h.find(6, ControlKind::Boolean)->as_boolean()->Value, 1);
    EXPECT_STREQ(h.find(7, ControlKind::Boolean)->as_boolean()->Title, "Match Scales   ");
    // The stored default is 3, not 1, and a fresh panel hides Scale Y as it does for "on". Code
    // reading this toggle must therefore test for non-zero and not compare with 1.
    EXPECT_EQ(h.find(7, ControlKind::Boolean)->as_boolean()->Value, 3);
    // 0xe5 is 229, which is 90 % of 255 rounded down, and so agrees with the Low Light default of
    // 90. In the same way the high swatch's 0xff agrees with High Light at 100.
    EXPECT_EQ(rig.colour(13)->Red, 0xe5);
    EXPECT_EQ(rig.colour(13)->Blue, 0xe5);
    EXPECT_EQ(rig.colour(20)->Green, 0xff);
    // Both centre records call back through dlcb_15.
    EXPECT_EQ(h.find(15, ControlKind::Float)->callback(), h.find(16, ControlKind::Float)->callback());
    // Page 2 has its own page utilities but no Blend.
    for (int n : {57, 63}) EXPECT_NE(h.find(n, ControlKind::Boolean), nullptr) << n;
    EXPECT_STREQ(h.find(60, ControlKind::Push)->as_push()->Title, "Help");
    EXPECT_STREQ(h.find(61, ControlKind::Push)->as_push()->Title, "Reset");
    EXPECT_EQ(h.find(62, ControlKind::Pup)->as_pup()->Count, 9);
    // A null result is the expected outcome here: it is how the host reports that no Float control
    // has this number.
    EXPECT_EQ(h.find(56, ControlKind::Float), nullptr);

    using Pairs = std::vector<std::pair<int, int>>;
    const auto& ce = h.channel_editor();
    std::map<std::string, Pairs> folders;
    std::vector<std::string> order;
    // The map makes folders easy to look up but sorts them by name, so the order in which the
    // plugin gave them is recorded separately. A folder name given twice would overwrite its entry
    // in the map, yet still show up as an extra entry in the order.
    for (const auto& f : ce) {
        folders[f.name] = f.controls;
        order.push_back(f.name);
    }
    EXPECT_EQ(order, (std::vector<std::string>{"Halo", "Contrast", "Reflections", "Streaks", "Glow", "ROI", "Zone",
                                               "Common"}));
    EXPECT_EQ(folders["Halo"], (Pairs{{1, 35}, {1, 36}, {1, 37}, {1, 38}}));
    EXPECT_EQ(folders["Streaks"], (Pairs{{1, 42}, {1, 43}, {1, 44}, {1, 45}, {1, 46}}));
    EXPECT_EQ(folders["ROI"], (Pairs{{1, 15}, {1, 16}, {1, 8}, {1, 9}}));
    EXPECT_EQ(folders["Zone"], (Pairs{{1, 14}, {1, 21}}));
    EXPECT_EQ(folders["Common"], (Pairs{{1, 27}, {0, 93}}));
    EXPECT_EQ(h.channel_names().size(), 23u);
    // The names are looked up by control number, not by position, which is why 35 and 38 are valid
    // although there are 23 entries.
    EXPECT_EQ(h.channel_names().at(13), "Low Colour");
    EXPECT_EQ(h.channel_names().at(35), "Aperture (mm)");
    EXPECT_EQ(h.channel_names().at(38), "Halo FrnStr");
    EXPECT_EQ(h.channel_names().at(21), "High Light");
}

TEST(FlarePanel, ListingShowsBothPages) {
    // This checks the same defaults as text, with each title's format applied: "Aperture (mm):
    // %.2f" at 4 has to come out as "Aperture (mm): 4.00".
    auto r = plugintest::list_plugin(kPlugin);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* line : {"Page 0: ROI", "Page 1: Flares", "clip 0: Light  [1: Light Map]",
                             "clip 1: Back  [2: Background]", "Aperture (mm): 4.00", "value 4 range 0.1..20.1",
                             "Streaks: 2", "value 2 range 0..1000", "Contrast: 135.00", "Refl Scale: 100.00"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// ---------------------------------------------------------------------------
// Which controls the artist sees.

TEST(FlareControls, VisibilityFollowsLightMapOnlyReflectionsAndMatchScales) {
    Rig rig(32, 24);
    rig.load();
    rig.render();  // the first frame runs SyncControls
    Host& h = rig.host;
    for (int n : kFlareControls) EXPECT_TRUE(h.hidden(n)) << "fresh, Light Map Only: " << n;
    EXPECT_TRUE(h.hidden(9)) << "Match Scales on hides Scale Y";
    EXPECT_FALSE(h.hidden(8));

    // No frame is rendered from here on, so the change callback alone has to bring the visibility
    // up to date. That is why touch() is used and not set().
    rig.touch("Light Map Only", "off");
    // Two conditions are nested. Light Map Only off shows the page, but 52 and 53 stay hidden
    // until Reflections is above 0.
    for (int n : kFlareControls) EXPECT_EQ(h.hidden(n), n == 52 || n == 53) << "flare shown, Reflections 0: " << n;
    rig.touch("Reflections", "2");
    for (int n : kFlareControls) EXPECT_FALSE(h.hidden(n)) << "Reflections 2: " << n;
    rig.touch("Reflections", "0");
    EXPECT_TRUE(h.hidden(52));
    EXPECT_TRUE(h.hidden(53));
    rig.touch("Light Map Only", "on");
    for (int n : kFlareControls) EXPECT_TRUE(h.hidden(n)) << "back on: " << n;

    // Scale Y is the one control that Match Scales hides; while it is hidden, Scale X serves for
    // both directions.
    rig.touch("Match Scales", "off");
    EXPECT_FALSE(h.hidden(9));
    rig.touch("Match Scales", "on");
    EXPECT_TRUE(h.hidden(9));
}

TEST(FlareControls, LightSlidersAndColourSwatchesKeepInStep) {
    Rig rig(32, 24);
    rig.load();
    struct Case {
        const char* why;
        const char* colour;
        int light;
    } cases[] = {{"low pair", "13", 14}, {"high pair", "20", 21}};
    for (const Case& c : cases) {
        // Picking a colour turns it grey and moves the slider to its mean:
        // (200, 100, 0) is 15-bit 25700, 12850, 0, mean 12850, byte 100.
        rig.touch(c.colour, "200,100,0");
        // The pointer is fetched once and read again after the slider moves, so the later checks
        // see what the slider's callback wrote into the same struct.
        const SparkColorStruct* col = rig.colour(std::atoi(c.colour));
        EXPECT_EQ(col->Red, 100) << c.why;
        EXPECT_EQ(col->Green, 100) << c.why;
        EXPECT_EQ(col->Blue, 100) << c.why;
        EXPECT_NEAR(rig.value(c.light), 12850.0f / 32767.0f * 100.0f, 1e-4) << c.why;
        // The line above derives the value from the 15-bit mean; this one pins it to a plain
        // number. 12850 / 32767 is 0.39216, so the slider stands at 39.216, within 0.005 of 39.22.
        EXPECT_NEAR(rig.value(c.light), 39.22f, 0.005f) << c.why;
        // Moving the slider greys the swatch to its level: 50 % is 16383,
        // byte 127.
        rig.touch(std::to_string(c.light), "50");
        // Half of 32767 cut down to a whole number is 16383, and dropping its low seven bits gives
        // 127, not 128. The level is truncated at both steps, not rounded.
        EXPECT_EQ(col->Red, 127) << c.why;
        EXPECT_EQ(col->Green, 127) << c.why;
        EXPECT_EQ(col->Blue, 127) << c.why;
    }
}

TEST(FlareControls, ResetOfEachPageRestoresItsDefaultsOnly) {
    Rig rig(32, 24);
    rig.load();
    kxtest::TempDir dir;
    // The script changes controls on both pages before it pushes the second page's Reset, so a
    // reset that reached too far would show. The answer to the confirmation is given ahead of the
    // push that asks for it.
    ASSERT_TRUE(kxtest::write_file(dir / "s.txt",
                                   "set Light Map Only=off\nset Centre X=70\nset 13=10,20,30\nset Low Light=12\n"
                                   "set Aperture=9\nset Streaks=40\nconfirm yes\npush 61\n"));
    std::string error;
    ASSERT_TRUE(rig.host.run_script(dir / "s.txt", error)) << error;
    EXPECT_FLOAT_EQ(rig.value(35), 4.0f);
    EXPECT_EQ(rig.host.find(42, ControlKind::Int)->as_int()->Value, 2);
    EXPECT_FLOAT_EQ(rig.value(15), 70.0f) << "page 1 is not page 2's to reset";
    EXPECT_EQ(rig.host.find(6, ControlKind::Boolean)->as_boolean()->Value, 0);
    // Page 2 reset leaves Light Map Only off, so its controls show.
    EXPECT_FALSE(rig.host.hidden(35));

    // Control 32 is the first page's Reset. The values that the first script gave to that page are
    // still in place, so this reset has something to restore.
    ASSERT_TRUE(kxtest::write_file(dir / "r.txt", "confirm yes\npush 32\n"));
    ASSERT_TRUE(rig.host.run_script(dir / "r.txt", error)) << error;
    EXPECT_FLOAT_EQ(rig.value(15), 20.0f);
    EXPECT_FLOAT_EQ(rig.value(14), 90.0f);
    EXPECT_EQ(rig.colour(13)->Red, 0xe5);
    EXPECT_EQ(rig.colour(13)->Blue, 0xe5);
    EXPECT_NE(rig.host.find(6, ControlKind::Boolean)->as_boolean()->Value, 0);
    // Nothing has touched Light Map Only by hand here, so the reset itself has to update what is
    // shown after it puts the toggle back on.
    EXPECT_TRUE(rig.host.hidden(35)) << "Light Map Only on again hides the flare page";
}

// ---------------------------------------------------------------------------
// Frames against the model.

struct ModelCase {
    // The controls listed in a case are laid over the test's base values, replacing one or adding
    // to them. A control in neither list is not passed to the model at all, so the model's own
    // default for it has to equal the panel's. Each model name must have an entry in kControlOf,
    // because the lookup throws on an unknown one.
    const char* why;
    int depth;
    float aspect;
    std::vector<std::pair<const char*, const char*>> controls;  // model name, value (host units)
};

// Host control of each model name.
const std::map<std::string, std::string> kControlOf = {
    {"lmap", "6"},       {"match", "7"},         {"scale_x", "8"},     {"scale_y", "9"},      {"low", "14"},
    {"high", "21"},      {"cx", "15"},           {"cy", "16"},         {"aperture", "35"},    {"fringes", "36"},
    {"halo", "37"},      {"frnstr", "38"},       {"contrast", "41"},   {"streaks", "42"},     {"mono", "43"},
    {"length", "44"},    {"rot", "45"},          {"sstrength", "46"},  {"glow_radius", "49"}, {"glow", "50"},
    {"reflections", "51"}, {"reflectivity", "52"}, {"refl_scale", "53"},
};

// The fixture holds no state; each case builds its own Rig and temporary directory.
class FlareModel : public testing::TestWithParam<ModelCase> {};

TEST_P(FlareModel, EqualsThePythonModel) {
    const ModelCase& c = GetParam();
    const int w = 48, h = 36;
    Rig rig(w, h, c.depth);
    rig.host.set_pixel_aspect(c.aspect);
    rig.load();
    // A region around the two inner points; thresholds that take the points
    // but not the dark floor.
    std::map<std::string, std::string> values = {{"lmap", "0"}, {"cx", "50"}, {"cy", "50"}, {"scale_x", "90"},
                                                 {"low", "60"}};
    // With this base the region on the 48 x 36 frame is centred at (24, 18) and reaches 21.6
    // pixels to each side and 16.2 up and down. Points (17, 14) and (30, 22) fall inside and the
    // corner point (47, 35) outside. Match Scales is on by default, so scale_x sets both
    // directions unless a case turns that off.
    for (const auto& [k, v] : c.controls) values[k] = v;
    std::ostringstream args;
    for (const auto& [k, v] : values) {
        const std::string& control = kControlOf.at(k);
        std::string text = v;
        // The host takes the toggles as words while the model takes 0 or 1, so the text is
        // translated for the host and the raw value goes on the command line.
        if (k == "lmap" || k == "match") text = v == std::string("0") ? "off" : "on";
        rig.set(control, text);
        args << " " << k << "=" << v;
    }
    // The pixel aspect is not a panel control, so it is passed to the model separately. It must be
    // the value given to the host before loading.
    args << " aspect=" << c.aspect;
    std::vector<uint8_t> low_bits = rig.host.result();
    std::vector<uint8_t> got = rig.render();

    kxtest::TempDir dir;
    // A failed assertion inside a lambda leaves the lambda, not the test.
    auto save = [&](const char* name, const std::vector<uint8_t>& bytes) {
        ASSERT_TRUE(kxtest::write_file(dir / name, std::string(bytes.begin(), bytes.end())));
    };
    // The inputs come from the host's own buffers and not from rig.light and rig.back, so both
    // sides work on the bytes as the host holds them at this depth.
    save("light.raw", rig.host.input(0));
    save("back.raw", rig.host.input(1));
    save("low.raw", got);  // the host's low bits survive in 12-bit mode
    std::ostringstream cmd;
    // The script's arguments are positional: light, back, low bits, output, width, height, depth.
    // The name=value pairs follow, and args already starts with a space. A change of order here
    // needs the same change in the script.
    cmd << KX_PYTHON << " " << kReference << " " << dir / "light.raw" << " " << dir / "back.raw" << " "
        << dir / "low.raw" << " " << dir / "out.raw" << " " << w << " " << h << " " << c.depth << args.str();
    auto r = kxtest::run_shell(cmd.str(), true);
    ASSERT_EQ(r.status, 0) << r.output;
    std::string expected = kxtest::read_file(dir / "out.raw");
    std::vector<uint8_t> want(expected.begin(), expected.end());
    // The frames must agree byte for byte, with no tolerance, so a change in rounding or in the
    // order of float operations can fail this. Comparing with == keeps a failure message down to
    // the first difference instead of two whole frames.
    EXPECT_TRUE(got == want) << c.why << ": " << first_difference(got, want, w);
    // A flare that left the background alone would pass trivially.
    if (values["lmap"] == "0") {
        EXPECT_NE(got, rig.host.input(1)) << c.why;
    }
}

// Each case leaves the defaults in a few places to reach one behaviour. In the whole-light-map
// case, for example, scale_x 5 would give a region about 2.4 pixels wide around (24, 18) that
// holds none of the bright points, so applying the region by mistake would change the frame. The
// flat-region case has Low at 0 too, but High at 99 in place of 100, and there the region does
// count.
INSTANTIATE_TEST_SUITE_P(
    Cases, FlareModel,
    testing::Values(
        ModelCase{"defaults of the flare page", 8, 1.0f, {}},
        ModelCase{"wide halo, few fringes, rotated streaks", 12, 1.0f,
                  {{"aperture", "1"}, {"fringes", "7"}, {"frnstr", "90"}, {"streaks", "5"}, {"rot", "30"},
                   {"length", "20"}}},
        ModelCase{"white streak cores, small glow, strong contrast", 12, 1.0f,
                  {{"mono", "60"}, {"sstrength", "40"}, {"glow_radius", "3"}, {"contrast", "40"}, {"length", "12"}}},
        ModelCase{"no streaks, Mono 0, Contrast 100", 12, 1.0f,
                  {{"streaks", "0"}, {"mono", "0"}, {"contrast", "100"}}},
        ModelCase{"streaks of one pixel: zero-length walks", 12, 1.0f, {{"length", "1"}, {"streaks", "30"}}},
        ModelCase{"ghosts, some off the frame", 12, 1.0f,
                  {{"reflections", "3"}, {"reflectivity", "80"}, {"refl_scale", "250"}, {"length", "10"}}},
        ModelCase{"whole light map: Low 0, High 100, region ignored", 12, 1.0f,
                  {{"low", "0"}, {"high", "100"}, {"scale_x", "5"}, {"glow_radius", "2"}, {"streaks", "1"},
                   {"length", "6"}, {"fringes", "3"}}},
        ModelCase{"Light Map Only with ghosts", 8, 1.0f,
                  {{"lmap", "1"}, {"reflections", "2"}, {"reflectivity", "100"}, {"refl_scale", "60"}}},
        ModelCase{"separate scales make a flat region", 8, 1.0f,
                  {{"lmap", "1"}, {"match", "0"}, {"scale_x", "80"}, {"scale_y", "10"}, {"cy", "40"},
                   {"low", "0"}, {"high", "99"}}},
        ModelCase{"wide pixels: kernels squeezed across", 12, 2.0f,
                  {{"aperture", "2"}, {"fringes", "12"}, {"length", "15"}, {"rot", "60"}, {"glow_radius", "4"}}},
        ModelCase{"tall pixels", 12, 0.8f, {{"aperture", "2"}, {"length", "15"}, {"rot", "100"}}},
        ModelCase{"12-bit frames keep the host's low bits", 12, 1.0f,
                  {{"aperture", "1.5"}, {"length", "25"}, {"streaks", "3"}}}));

// ---------------------------------------------------------------------------
// Edge cases of the light map and the kernels.

TEST(FlareFrames, NothingLitGivesTheBackgroundUnchanged) {
    // On the 0 to 100 scale the white point is at 100 and the corner point, level 250, at about
    // 98, so neither lies between 99.5 and 99.6. In the second case the centre lies 32 pixels left
    // of a frame 40 wide and the region reaches 0.4 pixels to each side, so it never touches the
    // frame.
    struct Case {
        const char* why;
        std::vector<std::pair<const char*, const char*>> set;
    } cases[] = {
        {"a band of thresholds between the points' levels", {{"Low Light", "99.5"}, {"High Light", "99.6"}}},
        {"region far from the points", {{"Centre X", "-80"}, {"Centre Y", "-80"}, {"Scale X", "2"}}},
    };
    for (int depth : {8, 12})
        for (const Case& c : cases) {
            Rig rig(40, 30, depth);
            rig.load();
            rig.set("Light Map Only", "off");
            rig.set("Centre X", "50");
            rig.set("Centre Y", "50");
            rig.set("Scale X", "100");
            rig.set("Low Light", "60");
            // The case's values are set last, so they win over the base settings above.
            for (const auto& [k, v] : c.set) rig.set(k, v);
            std::vector<uint8_t> got = rig.render();
            // With nothing lit the output must equal the background bit for bit at both depths, so
            // a pass through the effect must not round or rescale it.
            EXPECT_TRUE(got == rig.host.input(1)) << c.why << ", depth " << depth;
        }
}

TEST(FlareFrames, BoundaryRowsAndColumnsOfTheRegionAreNeverLit) {
    // An all-white light map, Light Map Only: the lit set is exactly the
    // open rectangle x0 < c < x1, y0 < r < y1.
    const int w = 40, h = 30;
    Rig rig(w, h);
    // With every pixel white the thresholds let everything through, which leaves the region as the
    // sole thing that decides what is lit.
    rig.use_light(make_frame(w, h, 8, [](int, int, int) { return 255; }));
    rig.load();
    rig.set("Centre X", "50");
    rig.set("Centre Y", "40");
    rig.set("Scale X", "25");
    // Light Map Only is left at its default, on, so the frame shows the thresholded light map
    // itself: white where lit and black elsewhere.
    std::vector<uint8_t> got = rig.render();
    // cx W = 20, 0.5 W sx = 5: x0 = 15, x1 = 26; cy H = 12, 0.5 H sx = 3.75:
    // y0 = 8, y1 = 16.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // Both bounds are exclusive, which leaves columns 16 to 25 and rows 9 to 15, 70 pixels
            // in all. Making either comparison inclusive would light an extra row or column.
            bool lit = x > 15 && x < 26 && y > 8 && y < 16;
            EXPECT_EQ(got[(static_cast<size_t>(y) * w + x) * 3], lit ? 255 : 0) << x << "," << y;
        }
}

TEST(FlareFrames, LowAboveHighLightsOnlyTheLowLevel) {
    const int w = 30, h = 20;
    Rig rig(w, h);
    // Greys 127, 128 and 129 in stripes; 128 is 15-bit 16448.
    rig.use_light(make_frame(w, h, 8, [](int x, int, int) { return 127 + x % 3; }));
    rig.load();
    // The float Low Light whose threshold is exactly 16448.
    float low = 16448.0f / 32767.0f * 100.0f;
    while (static_cast<int>(static_cast<double>(low) / 100.0 * 32767) < 16448) low = std::nextafter(low, 200.0f);
    while (static_cast<int>(static_cast<double>(low) / 100.0 * 32767) > 16448) low = std::nextafter(low, 0.0f);
    ASSERT_EQ(static_cast<int>(static_cast<double>(low) / 100.0 * 32767), 16448);
    char text[64];
    // Nine significant digits are enough to carry a float through text and back unchanged; fewer
    // could move the threshold off 16448.
    std::snprintf(text, sizeof text, "%.9g", low);
    rig.set("Low Light", text);
    rig.set("High Light", "10");
    // Low Light is written again after High Light, so the last write to the pair is the exact
    // value.
    rig.set("Low Light", text);
    // At 200 % around the centre the region reaches 30 pixels to each side of column 15, past both
    // edges of the frame. No border pixel is lost to the exclusive bounds, so the levels alone
    // decide.
    rig.set("Scale X", "200");
    rig.set("Centre X", "50");
    rig.set("Centre Y", "50");
    std::vector<uint8_t> got = rig.render();
    int lit = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t v = got[(static_cast<size_t>(y) * w + x) * 3];
            // Only the grey equal to Low Light survives. Level 129 is dark although it is above
            // Low Light, and 127 is dark although it is above High Light.
            EXPECT_EQ(v, x % 3 == 1 ? 128 : 0) << x << "," << y;
            lit += v != 0;
        }
    EXPECT_GT(lit, 0);
}

TEST(FlareFrames, SettingsThatMustNotChangeTheFrame) {
    // Settings a and b go to two separate rigs and the two frames must match. An empty b means the
    // defaults, which for the first case have Reflections at 0.
    struct Case {
        const char* why;
        std::vector<std::pair<const char*, const char*>> a, b;
        const char* resolution;
    } cases[] = {
        {"Reflectivity 0 is Reflections 0", {{"Reflections", "3"}, {"Reflectivity", "0"}}, {}, "0"},
        {"Streak Length 0 draws no streaks, however many", {{"Streak Length", "0"}, {"Streaks", "400"}},
         {{"Streak Length", "0"}, {"Streaks", "0"}}, "0"},
        // 20.1 mm at 1/2 leaves a halo of radius 1: nothing to spread.
        {"an empty halo has no strength", {{"Aperture", "20.1"}, {"HaloStrength", "0.11"}},
         {{"Aperture", "20.1"}, {"HaloStrength", "100"}}, "1"},
    };
    for (const Case& c : cases) {
        std::vector<uint8_t> frames[2];
        for (int i = 0; i < 2; ++i) {
            Rig rig(48, 36);
            rig.load();
            rig.set("Light Map Only", "off");
            rig.set("Centre X", "50");
            rig.set("Centre Y", "50");
            rig.set("Scale X", "90");
            rig.set("Low Light", "60");
            rig.set("33", c.resolution);
            for (const auto& [k, v] : i == 0 ? c.a : c.b) rig.set(k, v);
            frames[i] = rig.render();
            // Both frames must also differ from the background, or two frames without a flare
            // would count as equal.
            EXPECT_NE(frames[i], rig.host.input(1)) << c.why;
        }
        EXPECT_TRUE(frames[0] == frames[1]) << c.why;
    }
    // The control of the last case: at full size the same apertures differ.
    std::vector<uint8_t> full[2];
    for (int i = 0; i < 2; ++i) {
        Rig rig(48, 36);
        rig.load();
        rig.set("Light Map Only", "off");
        rig.set("Aperture", "2");
        rig.set("Low Light", "60");
        rig.set("Centre X", "50");
        rig.set("Centre Y", "50");
        rig.set("Scale X", "90");
        // HaloStrength is the one difference between the two rigs. That these frames differ shows
        // that the strength does act once the halo has pixels to spread over, so the equality
        // above comes from the empty halo.
        rig.set("HaloStrength", i ? "100" : "0.11");
        full[i] = rig.render();
    }
    EXPECT_NE(full[0], full[1]);
}

TEST(FlareFrames, RepeatableAcrossFramesThreadsAndControlChanges) {
    std::vector<uint8_t> serial, threaded, again, after_change;
    // One processor gives the reference frame and five give the frame to compare. The control
    // changes run in the threaded rig only.
    for (int procs : {1, 5}) {
        Rig rig(48, 36, 8, procs);
        rig.load();
        rig.set("Light Map Only", "off");
        rig.set("Low Light", "60");
        rig.set("Centre X", "50");
        rig.set("Centre Y", "50");
        rig.set("Scale X", "90");
        rig.set("Streaks", "6");
        (procs == 1 ? serial : threaded) = rig.render(1);
        if (procs == 5) {
            // Both frames of the clip are the same picture, so a difference here would mean that
            // the frame number or state kept from the first frame had leaked into the result.
            again = rig.render(2);
            // Streak directions are made once: other controls and back again
            // give the first frame.
            rig.set("Streaks", "50");
            rig.set("Halo Fringes", "3");
            rig.set("Contrast", "80");
            // The results of the renders in between are thrown away; they are there to make the
            // effect replace what it keeps for the earlier settings.
            rig.render(1);
            // Halo and glow kernels kept from frame to frame: made for other
            // values and for the first again, and a glow remade beside a kept
            // halo (whose fringes' draws must still be taken).
            rig.set("Aperture", "1.5");
            rig.render(1);
            rig.set("Aperture", "4");
            rig.set("Halo Fringes", "100");
            rig.render(1);
            rig.set("Glow Radius", "4");
            rig.render(1);
            rig.set("Glow Radius", "10");
            rig.set("Streaks", "6");
            rig.set("Contrast", "135");
            // By now each control changed above is back at its first value: Streaks 6, Halo
            // Fringes 100, Contrast 135, Aperture 4, Glow Radius 10. A control added to this walk
            // has to be put back as well, or the comparison no longer means anything.
            after_change = rig.render(1);
        }
    }
    EXPECT_TRUE(serial == threaded);
    EXPECT_TRUE(threaded == again);
    EXPECT_TRUE(threaded == after_change);
}

// On a tall frame the streaks of a lit pixel reach row bands far from its
// own (further still where the pixels' shape stretches them vertically), and
// a streak kernel kept from the frame before follows its controls.
TEST(FlareFrames, TallFramesInManyBandsAndKeptStreaksGiveTheSerialFrame) {
    for (float aspect : {0.5f, 1.0f, 2.0f}) {
        std::vector<uint8_t> serial;
        // One processor has to come first, because it fills the frame that the threaded run is
        // compared with.
        for (int procs : {1, 8}) {
            Rig rig(40, 300, 8, procs);
            rig.host.set_pixel_aspect(aspect);
            rig.load();
            rig.set("Light Map Only", "off");
            rig.set("Low Light", "60");
            rig.set("Centre X", "50");
            // The centre sits at row 30 of 300, so the region covers the two points near the top,
            // at rows 14 and 22, while the corner point in column 39 lies outside. The streaks
            // start near the top and have many rows below them.
            rig.set("Centre Y", "10");
            rig.set("Scale X", "90");
            rig.set("Streaks", "8");
            rig.set("Streak Rot", "90");
            // The threaded rig renders once at length 20 so that it holds a kernel of the wrong
            // length when it is switched to 60. Using the old kernel again would give streaks that
            // are too short.
            rig.set("Streak Length", procs == 1 ? "60" : "20");
            std::vector<uint8_t> got = rig.render();
            if (procs == 1) {
                serial = got;
                continue;
            }
            rig.set("Streak Length", "60");
            got = rig.render();
            EXPECT_TRUE(got == serial) << "pixel aspect " << aspect;
            EXPECT_NE(got, rig.host.input(1));
        }
    }
}

// The work image, its lit rows and the ghosts' scratch rows are kept from
// frame to frame: a frame whose light sits elsewhere, or that thresholds
// differently, gives what a fresh effect gives for it alone.
TEST(FlareFrames, NothingOfTheFrameBeforeIsLeftBehind) {
    const int w = 48, h = 36;
    // The bright points lie at other places than in the usual light map, and the pattern stays
    // below 50. Anything left over from the first frame would therefore land where the second has
    // no light.
    std::vector<uint8_t> moved = make_frame(w, h, 8, [](int x, int y, int c) {
        if (x == 9 && y == 30) return 255;
        if (x == 40 && y == 5) return c == 2 ? 255 : 180;
        return (x * 5 + y * 3 + c * 7) % 50;
    });
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, std::string>> first, second;
    } cases[] = {
        {"whole effect", {{"Light Map Only", "off"}}, {{"Light Map Only", "off"}}},
        {"light map with ghosts", {{"Reflections", "3"}, {"Reflectivity", "80"}}, {{"Reflections", "3"}, {"Reflectivity", "80"}}},
        {"whole light map, then thresholded", {{"Low Light", "0"}, {"High Light", "100"}}, {}},
        {"ghosts, then none", {{"Light Map Only", "off"}, {"Reflections", "2"}, {"Reflectivity", "100"}},
         {{"Light Map Only", "off"}, {"Reflections", "0"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each setup writes the six base controls again and then the case's own. A control named
        // only in the first list would keep its value, so the last case sets Reflections back to 0
        // itself. Its Reflectivity stays at 100 in the reused rig and at the default in the fresh
        // one, which does not matter without reflections.
        auto setup = [&](Rig& rig, const std::vector<std::pair<std::string, std::string>>& values) {
            rig.set("Low Light", "60");
            rig.set("High Light", "100");
            rig.set("Centre X", "50");
            rig.set("Centre Y", "50");
            rig.set("Scale X", "95");
            rig.set("Scale Y", "95");
            for (const auto& [name, value] : values) rig.set(name, value);
        };
        Rig fresh(w, h, 8, 3);
        // The fresh rig has the moved picture as both frames but also renders frame 2, so the
        // frame number is the same on both sides of the comparison.
        fresh.host.set_clip(0, sparkhost::memory_clip({moved, moved}));
        fresh.load();
        setup(fresh, c.second);
        std::vector<uint8_t> want = fresh.render(2);

        Rig rig(w, h, 8, 3);
        // Frame 1 is the usual light map and frame 2 the moved one, so the light changes place
        // between the two renders of a single effect.
        rig.host.set_clip(0, sparkhost::memory_clip({rig.light, moved}));
        rig.load();
        setup(rig, c.first);
        rig.render(1);
        setup(rig, c.second);
        std::vector<uint8_t> got = rig.render(2);
        EXPECT_TRUE(got == want) << first_difference(got, want, w);
    }
}

TEST(FlareFrames, BlendAtOneHundredGivesTheLightMapBack) {
    for (int depth : {8, 12}) {
        Rig rig(40, 30, depth);
        rig.load();
        rig.set("Light Map Only", "off");
        rig.set("Low Light", "60");
        rig.set("Blend", "100");
        // Light Map Only is off, so without the blend a flare over the background would come out.
        // At 100 the light map must come back byte for byte, not merely close to it.
        EXPECT_TRUE(rig.render() == rig.host.input(0)) << depth;
    }
}

// ---------------------------------------------------------------------------
// Overlay and pen. A 64 x 48 frame with the centre at 50 %, 50 % and Scale X
// 25 %: the region is 16 pixels wide, its side handle at (40, 24).

TEST(FlareOverlay, CrosshairAndRegionAreDrawnWhite) {
    const int w = 64, h = 48;
    Rig rig(w, h);
    rig.load();
    rig.set("Centre X", "50");
    rig.set("Centre Y", "50");
    rig.set("Scale X", "25");
    rig.render();
    std::vector<uint8_t> rgb;
    int cw = 0, ch = 0;
    std::string error;
    // The checks below read the recorded drawing calls, not the pixels in rgb. At a zoom of 1 the
    // canvas units are frame pixels.
    ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
    int handles = 0, widths = 0, heights = 0;
    // With Match Scales the region is Scale X of the width by Scale X of
    // the height: 16 x 12 pixels around (32, 24).
    for (const sparkhost::GlPrimitive& p : rig.host.gl_recorder().primitives()) {
        EXPECT_TRUE(p.colour[0] == 1 && p.colour[1] == 1 && p.colour[2] == 1);
        if (p.mode == GL_POLYGON) ++handles;
        if (p.mode != GL_LINES) continue;
        // GL_LINES takes its vertices in pairs, each pair one separate segment, hence the step of
        // two.
        for (size_t i = 0; i + 1 < p.canvas.size(); i += 2) {
            auto [ax, ay] = p.canvas[i];
            auto [bx, by] = p.canvas[i + 1];
            // A horizontal edge counts when it is 16 long and lies 6 above or below row 24; a
            // vertical one, further down, when it is 12 long and lies 8 to either side of column
            // 32. The crosshair's lines through the centre fail the distance test, so they are not
            // counted as edges.
            if (std::fabs(ay - by) < 1e-3f && std::fabs(std::fabs(ax - bx) - 16.0f) < 1e-3f &&
                std::fabs(std::fabs(ay - 24.0f) - 6.0f) < 1e-3f)
                ++widths;
            if (std::fabs(ax - bx) < 1e-3f && std::fabs(std::fabs(ay - by) - 12.0f) < 1e-3f &&
                std::fabs(std::fabs(ax - 32.0f) - 8.0f) < 1e-3f)
                ++heights;
        }
    }
    // The crosshair's handle and the rectangle's corner and side handles; no
    // height handle while the scales match.
    EXPECT_EQ(handles, 3);
    // Two of each, top and bottom, left and right: an edge drawn twice would fail as surely as one
    // left out.
    EXPECT_EQ(widths, 2);
    EXPECT_EQ(heights, 2);
}

TEST(FlarePen, HandlesMoveTheCentreAndTheScales) {
    Rig rig(64, 48);
    rig.load();
    rig.set("Centre X", "50");
    rig.set("Centre Y", "50");
    rig.set("Scale X", "25");
    kxtest::TempDir dir;
    // The crosshair at (32, 24) to (16, 12).
    ASSERT_TRUE(kxtest::write_file(dir / "c.txt", "press 32 24\ndrag 32 24 16 12 4\nrelease\n"));
    std::string error;
    ASSERT_TRUE(rig.host.run_script(dir / "c.txt", error)) << error;
    // 16 of 64 pixels and 12 of 48 are both 25 %, so one drag has to move both centre sliders.
    EXPECT_FLOAT_EQ(rig.value(15), 25.0f);
    EXPECT_FLOAT_EQ(rig.value(16), 25.0f);
    // The side handle at (16 + 8, 12) out to 16 pixels: Scale X 50 %, and
    // with Match Scales on Scale Y stays.
    ASSERT_TRUE(kxtest::write_file(dir / "s.txt", "press 24 12\ndrag 24 12 32 12 4\nrelease\n"));
    // The press point depends on the first script having moved the centre to (16, 12). The handle
    // sits half the region's width from it, so dragging it from 8 to 16 pixels out makes the
    // region 32 of 64 pixels wide.
    ASSERT_TRUE(rig.host.run_script(dir / "s.txt", error)) << error;
    EXPECT_FLOAT_EQ(rig.value(8), 50.0f);
    // 20 is Scale Y's default, so the drag wrote nothing to it, although Scale X now sets the
    // height as well.
    EXPECT_FLOAT_EQ(rig.value(9), 20.0f);
}

}  // namespace
