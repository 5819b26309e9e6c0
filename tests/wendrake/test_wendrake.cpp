// Kx-Wendrake end to end through the stand-in host: its panel, its frames
// against an independent Python model of the blur, the start-up checks, the
// overlay and the pen, and setups.
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sparkhost::Control;
using sparkhost::ControlKind;
using sparkhost::Host;

const std::string kPlugin = std::string(KX_BUILD_DIR) + "/plugins/Kx-Wendrake.spark_x86_64";
const std::string kReference = std::string(KX_SOURCE_DIR) + "/tests/wendrake/wendrake_reference.py";

// A frame of noise with a bright square, so that trails carry structure.
std::vector<uint8_t> noise_frame(int w, int h, int depth, unsigned seed) {
    // The standard fixes the sequence of mt19937, so a given seed gives the same frame on every
    // platform and two rigs can be compared with each other.
    std::mt19937 rng(seed);
    size_t n = static_cast<size_t>(w) * h * 3;
    // n counts channel values, not pixels. At depth 12 each value takes two bytes, at other depths
    // one.
    std::vector<uint8_t> bytes(depth == 12 ? n * 2 : n);
    for (size_t i = 0; i < n; ++i) {
        // i / 3 is the pixel index, which is then split into row and column. With w = 61, i = 400
        // is pixel 133, so y = 2 and x = 11.
        int y = static_cast<int>(i / 3 / w), x = static_cast<int>(i / 3 % w);
        bool square = x > w / 5 && x < w / 3 && y > h / 4 && y < h / 2;
        unsigned v = square ? 4000 + rng() % 96 : rng() % 4096;
        if (depth == 12) {
            // The 12 bits sit at the top of a 16-bit word with the low four bits zero, so 4095
            // becomes 65520. The 8-bit branch drops the low four bits instead, and 4095 becomes
            // 255.
            uint16_t word = static_cast<uint16_t>(v << 4);
            std::memcpy(&bytes[2 * i], &word, 2);
        } else {
            bytes[i] = static_cast<uint8_t>(v >> 4);
        }
    }
    return bytes;
}

// A host over one clip of one frame, with the plug-in loaded.
struct Rig {
    Host host;
    std::vector<uint8_t> input;
    // Sets up the host but does not load the plug-in. Tests that change the interface version, the
    // free buffers or the setup files do so between construction and load(), because start-up is
    // where those take effect.
    Rig(int w, int h, int depth = 8, int procs = 3, std::vector<uint8_t> frame = {}) {
        host.set_frame_size(w, h);
        host.set_depth(depth);
        host.set_processors(procs);
        host.set_frame_range(1, 1);
        // An empty frame argument means the default noise with seed 7, so two rigs of the same
        // size and depth start from the same picture. The copy in input lets a test compare a
        // render with what went in.
        input = frame.empty() ? noise_frame(w, h, depth, 7) : std::move(frame);
        host.set_clip(0, sparkhost::memory_clip({input}));
    }
    void load() { plugintest::load(host, kPlugin); }
    // Sets a control as the panel does, without its callback.
    void set(const std::string& name, const std::string& value) { plugintest::set(host, name, value); }
    std::vector<uint8_t> render() { return plugintest::render(host, 1); }
    // Takes the control number, not its title, and must be given a Float control that exists,
    // since the result of find is used without a check.
    float value(int n) { return host.find(n, ControlKind::Float)->as_float()->Value; }
};

// Gives a short text for a failure message: the two sizes if they differ, otherwise the first
// differing byte with both values in decimal, or "equal".
std::string hex_first_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i])
            return "byte " + std::to_string(i) + ": " + std::to_string(a[i]) + " vs " + std::to_string(b[i]);
    return "equal";
}

// ---------------------------------------------------------------------------

TEST(WendrakePanel, PageControlsAndChannelEditorAsTheTableGives) {
    Rig rig(64, 48);
    rig.load();
    Host& h = rig.host;
    EXPECT_EQ(h.page_titles().at(0), "Wendrake");
    EXPECT_EQ(h.page_titles().at(3), "Import AIFF");
    EXPECT_EQ(h.clip_titles().at(0), "Input");
    EXPECT_EQ(h.clip_count(), 1);
    EXPECT_EQ(h.find(0, ControlKind::String)->value_text(), "1: Clip to Zoom");

    // Each row gives the control number, its title format, its default and its lower and upper
    // limit, then one more setting. The centre may lie well outside the frame, from -250 to 350
    // percent.
    const plugintest::FloatRow rows[] = {
        {6, "Centre X: %.2f", 50, -250, 350, 0.05f},   {7, "Centre Y: %.2f", 50, -250, 350, 0.05f},
        {8, "Clear Radius: %.2f", 40, 0, 1000, 0.05f}, {9, "Speed: %.2f", 10, -200, 200, 5},
        {27, "Blend: %.2f", 0, 0, 100, 0.1f},
    };
    for (const plugintest::FloatRow& r : rows) {
        const SparkFloatStruct* f = plugintest::expect_float_row(h, r);
        // Stops the test before the pointer is used if the row could not be found.
        ASSERT_NE(f, nullptr);
        EXPECT_NE(f->Callback, nullptr) << r.n;
    }
    // Both records of the centre call back through the same dlcb_6.
    EXPECT_EQ(h.find(6, ControlKind::Float)->callback(), h.find(7, ControlKind::Float)->callback());

    const SparkPupStruct* samples = h.find(11, ControlKind::Pup)->as_pup();
    // Has to be an ASSERT, because the loop below indexes four titles. The two spaces at the end
    // of the titles are part of the expected text.
    ASSERT_EQ(samples->Count, 4);
    EXPECT_EQ(samples->Value, 0);
    const char* items[] = {"Sample: 1 Sample  ", "Sample: 4 Samples  ", "Sample: 16 Samples  ",
                           "Sample: 64 Samples  "};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(samples->Titles[i], items[i]);
    EXPECT_EQ(h.find(33, ControlKind::Pup)->as_pup()->Count, 9);
    EXPECT_EQ(h.find(34, ControlKind::Boolean)->as_boolean()->Value, 1);
    EXPECT_STREQ(h.find(28, ControlKind::Boolean)->as_boolean()->Title, "Clear Overlay");
    EXPECT_STREQ(h.find(31, ControlKind::Push)->as_push()->Title, "Help");
    EXPECT_STREQ(h.find(32, ControlKind::Push)->as_push()->Title, "Reset");
    EXPECT_STREQ(h.find(114, ControlKind::Push)->as_push()->Title, "Import Amplitude File");
    EXPECT_STREQ(h.find(93, ControlKind::UserFloat)->as_float()->Title, "Amplitude Import: %.1f");

    const auto& ce = h.channel_editor();
    // Both entries are indexed below, so a wrong count must end the test here. The control pairs
    // are compared in order, and 93, the UserFloat, is the one whose first figure is 0.
    ASSERT_EQ(ce.size(), 2u);
    EXPECT_EQ(ce[0].name, "Wendrake");
    EXPECT_EQ(ce[0].controls, (std::vector<std::pair<int, int>>{{1, 6}, {1, 7}, {1, 8}, {1, 9}}));
    EXPECT_EQ(ce[1].name, "Common");
    EXPECT_EQ(ce[1].controls, (std::vector<std::pair<int, int>>{{1, 27}, {0, 93}}));
    // The whole map is compared, so a name for any further control would fail too. Blend and the
    // amplitude import are in the editor but have no entry here.
    EXPECT_EQ(h.channel_names(), (std::map<int, std::string>{
                                     {6, "Centre X"}, {7, "Centre Y"}, {8, "Clear Radius"}, {9, "Speed"}}));
}

TEST(WendrakePanel, ListingShowsThePage) {
    auto r = plugintest::list_plugin(kPlugin);
    ASSERT_EQ(r.status, 0) << r.output;
    // The texts are looked for anywhere in the listing, so neither their order nor what stands
    // between them is checked.
    for (const char* line : {"Page 0: Wendrake", "Centre X: 50.00", "value 50 range -250..350",
                             "Clear Radius: 40.00", "value 40 range 0..1000", "Speed: 10.00",
                             "value 10 range -200..200", "0=Sample: 1 Sample", "3=Sample: 64 Samples"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// ---------------------------------------------------------------------------
// Frames against the model.

struct BlurCase {
    const char* why;
    // samples is the index of the menu item, 0 to 3, not the number of samples: 3 stands for 64
    // Samples. The same index goes to the model.
    int depth, samples;
    double speed, radius, cx, cy;
};

class WendrakeReference : public testing::TestWithParam<BlurCase> {};

TEST_P(WendrakeReference, EqualsThePythonModelByteForByte) {
    const BlurCase& c = GetParam();
    // Width and height differ and are odd. At 8 bits a row is 61 * 3 = 183 bytes, not a multiple
    // of four, so padded rows or swapped dimensions would show up as differing bytes.
    const int w = 61, h = 43;
    Rig rig(w, h, c.depth);
    rig.load();
    char v[64];
    // %g prints a double with six significant digits, as the argument stream below does by
    // default, so the plug-in and the model receive the same numbers.
    std::snprintf(v, sizeof v, "%g", c.speed);
    rig.set("9", v);
    std::snprintf(v, sizeof v, "%g", c.radius);
    rig.set("8", v);
    std::snprintf(v, sizeof v, "%g", c.cx);
    rig.set("6", v);
    std::snprintf(v, sizeof v, "%g", c.cy);
    rig.set("7", v);
    // The item by its text: "1" alone is item 1 by number and "1 Sample" by text.
    const char* const sample_items[] = {"1 Sample", "4 Samples", "16 Samples", "64 Samples"};
    rig.set("11", sample_items[c.samples]);
    std::vector<uint8_t> got = rig.render();

    kxtest::TempDir dir;
    // The model reads the frame as the host handed it (low bits stamped).
    std::ostringstream args;
    // The model takes its arguments by position, so this order must match the script: width,
    // height, depth, centre, radius, speed, sample index.
    args << w << " " << h << " " << c.depth << " " << c.cx << " " << c.cy << " " << c.radius << " " << c.speed << " "
         << c.samples;
    std::vector<uint8_t> want;
    auto r = plugintest::run_reference(kReference, rig.host.input(0), dir, args.str(), want);
    // A model that failed to run is reported with its own output here, before its result is
    // compared.
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(got == want) << c.why << ": " << hex_first_difference(got, want);
    // A blur that changed nothing would pass trivially.
    if (c.speed != 0) {
        EXPECT_NE(got, rig.host.input(0)) << c.why;
    }
}

// The first four cases differ only in the sample index, so a failure in one of them points at that
// sampling mode. The others vary direction, centre and depth.
INSTANTIATE_TEST_SUITE_P(
    Cases, WendrakeReference,
    testing::Values(BlurCase{"1 sample", 8, 0, 10, 40, 50, 50}, BlurCase{"4 samples", 8, 1, 10, 40, 50, 50},
                    BlurCase{"16 samples", 8, 2, 10, 40, 50, 50}, BlurCase{"64 samples", 8, 3, 10, 40, 50, 50},
                    BlurCase{"negative speed: trails away from the centre", 8, 1, -60, 20, 40, 55},
                    BlurCase{"centre off the frame, trails leave the frame", 8, 2, 80, 10, -40, 130},
                    BlurCase{"12-bit frames keep the host's low bits", 12, 1, 35, 25, 60, 45}));

TEST(WendrakeFrames, CopiesTheInputWhereNothingMoves) {
    struct Case {
        const char* why;
        const char* control;
        const char* value;
    } cases[] = {
        {"speed 0", "9", "0"},
        {"every pixel inside a clear circle wider than the frame", "8", "1000"},
        {"Blend 100 gives input 0 back", "27", "100"},
    };
    for (const Case& c : cases) {
        Rig rig(40, 30);
        rig.load();
        // A strong blur is set first, so that the radius and Blend cases have something to cancel.
        // The speed case then overwrites this same control with 0.
        rig.set("9", "150");
        // For the radius case, 1000 gives 1000 / 100 * 40 / 2 = 200 pixels, while the diagonal of
        // the 40 x 30 frame is 50, so the circle covers the frame from its centre.
        rig.set(c.control, c.value);
        EXPECT_EQ(rig.render(), rig.input) << c.why;
    }
}

// The rows are shared out in interleaved stripes, one a worker: any number
// of workers, more of them than the frame has stripes too, gives the one
// worker's picture.
TEST(WendrakeFrames, BandsOnThreadsGiveTheSerialResult) {
    std::vector<uint8_t> serial;
    // The count of 1 must stay first, because its picture fills serial, against which the later
    // ones are compared.
    for (int workers : {1, 3, 5, 8, 16}) {
        Rig rig(50, 37, 8, workers);
        rig.load();
        rig.set("11", "2");
        // Moves the centre away from the middle, so the left and right halves of the picture are
        // not treated alike.
        rig.set("6", "35");
        std::vector<uint8_t> got = rig.render();
        if (workers == 1) serial = got;
        else EXPECT_EQ(got, serial) << workers << " workers";
    }
}

// ---------------------------------------------------------------------------
// Start-up.

std::vector<std::string> lines_of(const std::string& text) {
    // getline gives no extra entry for a final newline. An empty last entry therefore means that a
    // blank line was really printed, which the banner test relies on for its eighth line.
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(WendrakeStartup, BannerLinesOnStandardOutput) {
    for (int depth : {8, 12}) {
        Rig rig(16, 16, depth);
        // The capture has to start before loading, since the banner is printed during start-up. It
        // ends before the first check, so failure messages are not swallowed.
        testing::internal::CaptureStdout();
        rig.load();
        std::vector<std::string> got = lines_of(testing::internal::GetCapturedStdout());
        ASSERT_EQ(got.size(), 8u);
        EXPECT_EQ(got[0], std::string(51, '='));
        EXPECT_EQ(got[1], "Brenvik TQ-V1.2.1 Tarnel Kx-Wendrake for Vidazoru  ");
        // The build date and time change with each build, so only their form is matched. The day
        // may start with a space, as __DATE__ pads days below 10.
        EXPECT_TRUE(std::regex_match(got[2], std::regex("    VESKO  Built [A-Z][a-z]{2} [ 0-9]\\d \\d{4} at \\d\\d:\\d\\d:\\d\\d")))
            << got[2];
        EXPECT_EQ(got[3], std::string(51, '='));
        EXPECT_EQ(got[4], depth == 12 ? "... 12 bit mode selected." : "... 8-10 bit mode selected.");
        EXPECT_EQ(got[5], "Available buffers = 32");
        EXPECT_EQ(got[6], std::string(51, '+'));
        EXPECT_EQ(got[7], "");
        EXPECT_TRUE(rig.host.errors().empty());
    }
}

TEST(WendrakeStartup, OlderInterfaceIsToldAndTheEffectCarriesOn) {
    Rig rig(16, 16);
    // Set before load(), because the version is examined at start-up. One error is expected, and
    // processing a frame must still succeed afterwards.
    rig.host.set_api_version(3.5f);
    rig.load();
    ASSERT_EQ(rig.host.errors().size(), 1u);
    EXPECT_EQ(rig.host.errors()[0],
              "This version of \"Kx-Wendrake\" needs VUVIZ 7.0/4.0 (sparks API 4.0) or higher.");
    std::string error;
    EXPECT_TRUE(rig.host.process(1, error)) << error;
}

// Takes 15 seconds: the plug-in holds the artist 5 seconds at each message.
TEST(WendrakeStartup, TooFewBuffersTurnProcessingOff) {
    Rig rig(16, 16);
    // One buffer is one fewer than the two named in the message. This too must be set before
    // loading.
    rig.host.set_free_buffers(1);
    testing::internal::CaptureStdout();
    rig.load();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("ERROR: we need 2 image buffers, but we only got 1.\n... Processing will be turned off ...\n"),
              std::string::npos)
        << out;
    ASSERT_FALSE(rig.host.messages().empty());
    EXPECT_EQ(rig.host.messages()[0], "Insufficient image buffers available! Giving up!");
    // Two calls show that the refusal lasts: both fail, and the message is shown as the latest one
    // after each.
    for (int frame = 1; frame <= 2; ++frame) {
        std::string error;
        EXPECT_FALSE(rig.host.process(frame, error));
        EXPECT_EQ(rig.host.messages().back(), " Kx-Wendrake cannot run due to insufficient buffers.");
    }
}

// ---------------------------------------------------------------------------
// Overlay and pen. A 64 x 48 frame: the centre at (32, 24), the circle's
// radius handle at 40% of the width / 2 = 12.8 pixels to its right.

TEST(WendrakePen, DraggingTheCrosshairMovesTheCentreWithinItsRange) {
    Rig rig(64, 48);
    rig.load();
    std::string error;
    bool rendered = false;
    // The first argument is the pen: 1 while it is down, 0 when it is lifted. Pressing at the
    // centre takes hold of the crosshair, and the later calls with 1 continue the same drag.
    ASSERT_TRUE(rig.host.interact(1, 32, 24, error, &rendered)) << error;
    EXPECT_EQ(rig.host.cursor(), 14);
    ASSERT_TRUE(rig.host.interact(1, 48, 12, error)) << error;
    // The position is turned into percent of the frame: 48 / 64 is 75 and 12 / 48 is 25.
    EXPECT_FLOAT_EQ(rig.value(6), 75.0f);
    EXPECT_FLOAT_EQ(rig.value(7), 25.0f);
    // Checks that the panel was refreshed as well, not just the stored value. The lower bound of 1
    // leaves the number of refreshes open.
    EXPECT_GE(rig.host.control_updates(6), 1);
    EXPECT_GE(rig.host.control_updates(7), 1);
    // Far beyond the range: the host keeps the range's edge.
    ASSERT_TRUE(rig.host.interact(1, -1000, 1000, error)) << error;
    EXPECT_FLOAT_EQ(rig.value(6), -250.0f);
    EXPECT_FLOAT_EQ(rig.value(7), 350.0f);
    // Auto Preview is on: releasing a grab renders once.
    ASSERT_TRUE(rig.host.interact(0, -1000, 1000, error, &rendered)) << error;
    EXPECT_TRUE(rendered);
    EXPECT_EQ(rig.host.cursor(), 1);
}

TEST(WendrakePen, DraggingTheCircleHandleSetsTheClearRadius) {
    Rig rig(64, 48);
    rig.load();
    kxtest::TempDir dir;
    // The press is at 32 + 12.8 = 44.8, on the circle's handle. The script has no release, so the
    // handle is still held when it ends.
    ASSERT_TRUE(kxtest::write_file(dir / "pen.txt", "hover 44.8 24\npress 44.8 24\ndrag 44.8 24 52 24 4\n"));
    std::string error;
    ASSERT_TRUE(rig.host.run_script(dir / "pen.txt", error)) << error;
    // The pen is 20 pixels from the centre: a diameter of 40 of 64 pixels.
    EXPECT_FLOAT_EQ(rig.value(8), 62.5f);
    EXPECT_FLOAT_EQ(rig.value(6), 50.0f);  // the centre stays
    // Carries on the drag left open by the first script, so the two must run in this order on the
    // same rig. At x = 2000 the pen is 1968 pixels from the centre, which would be 6150 percent,
    // and the value stops at the limit of 1000.
    ASSERT_TRUE(kxtest::write_file(dir / "far.txt", "drag 52 24 2000 24 2\nrelease\n"));
    ASSERT_TRUE(rig.host.run_script(dir / "far.txt", error)) << error;
    EXPECT_FLOAT_EQ(rig.value(8), 1000.0f);
}

TEST(WendrakePen, MissesAndLiveSettingsDecideOnRendering) {
    // rendered tells whether the script may cause a render, and cursor is the cursor expected once
    // the script has ended, after the release where there is one.
    struct Case {
        const char* why;
        const char* script;
        bool rendered;
        int cursor;
    } cases[] = {
        {"hover over the handle shows the handle cursor", "hover 32 24\n", false, 20},
        {"press outside every widget renders nothing at release", "press 5 5\nrelease\n", false, 1},
        {"Auto Preview off: a grabbed release only redraws", "set Auto Preview=off\npress 32 24\ndrag 32 24 40 30 2\nrelease\n",
         false, 1},
        {"Clear Overlay: the pen is ignored", "set Clear Overlay=on\npress 32 24\ndrag 32 24 40 30 2\nrelease\n",
         false, 1},
    };
    for (const Case& c : cases) {
        Rig rig(64, 48);
        rig.load();
        kxtest::TempDir dir;
        ASSERT_TRUE(kxtest::write_file(dir / "s.txt", c.script));
        // A render is recognised by the sparkCursorBusy() line in the transcript. The transcript
        // also holds what was logged before the script, so those lines are counted first and
        // subtracted by starting the second count below zero.
        int renders_before = 0;
        for (const std::string& l : rig.host.transcript().lines()) renders_before += l == "sparkCursorBusy()";
        std::string error;
        ASSERT_TRUE(rig.host.run_script(dir / "s.txt", error)) << c.why << ": " << error;
        int renders = -renders_before;
        for (const std::string& l : rig.host.transcript().lines()) renders += l == "sparkCursorBusy()";
        // Setting Auto Preview or Clear Overlay never renders; only a release could.
        EXPECT_EQ(renders > 0, c.rendered) << c.why;
        EXPECT_EQ(rig.host.cursor(), c.cursor) << c.why;
        // With the overlay cleared the drag must not move the centre, which stays at its default.
        // The Auto Preview case is left out here because its drag does take hold of the crosshair.
        if (std::strstr(c.script, "Clear Overlay")) {
            EXPECT_FLOAT_EQ(rig.value(6), 50.0f) << c.why;
        }
    }
}

// Looks for the colour in the 3 x 3 pixels around the point, since rasterising may shift a thin
// line by a pixel. Each channel must differ by less than 40, so 216 to 255 passes for 255. Pixels
// outside the image are skipped, and if none is left the answer is false.
bool near_colour(const std::vector<uint8_t>& rgb, int w, int h, float fx, float fy, int r, int g, int b) {
    int x0 = static_cast<int>(std::floor(fx)), y0 = static_cast<int>(std::floor(fy));
    for (int y = y0 - 1; y <= y0 + 1; ++y)
        for (int x = x0 - 1; x <= x0 + 1; ++x) {
            if (x < 0 || y < 0 || x >= w || y >= h) continue;
            const uint8_t* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
            if (std::abs(p[0] - r) < 40 && std::abs(p[1] - g) < 40 && std::abs(p[2] - b) < 40) return true;
        }
    return false;
}

TEST(WendrakeOverlay, ImageShowsTheCrosshairAndYellowCircleWhereTheRecorderSaysTheyAre) {
    const int w = 96, h = 64;
    // A flat dark grey is far from both white and yellow, so a match for either colour cannot come
    // from the background.
    std::vector<uint8_t> grey(static_cast<size_t>(w) * h * 3, 60);
    for (float zoom : {1.0f, 2.0f}) {
        Rig rig(w, h, 8, 2, grey);
        rig.load();
        // Unequal percentages away from the middle make swapped axes show. On the 96 x 64 frame
        // the centre is at 28.8, 38.4 at zoom 1 and at 57.6, 76.8 at zoom 2.
        rig.set("6", "30");
        rig.set("7", "60");
        rig.render();
        std::vector<uint8_t> rgb;
        int cw = 0, ch = 0;
        std::string error;
        ASSERT_TRUE(rig.host.render_overlay(zoom, rgb, cw, ch, error)) << error;
        // near_colour computes pixel offsets from these sizes, so a wrong size has to stop the
        // test here.
        ASSERT_EQ(cw, static_cast<int>(w * zoom));
        ASSERT_EQ(ch, static_cast<int>(h * zoom));
        // The background is the frame: a corner far from the handles.
        EXPECT_TRUE(near_colour(rgb, cw, ch, cw - 2.0f, 1.0f, 60, 60, 60));

        const auto& prims = rig.host.gl_recorder().primitives();
        int white_handles = 0, yellow_lines = 0;
        for (const sparkhost::GlPrimitive& p : prims) {
            // Shapes are told apart by drawing mode and exact colour. Primitives that match
            // neither pair are passed over without a check.
            bool white = p.colour[0] == 1 && p.colour[1] == 1 && p.colour[2] == 1;
            bool yellow = p.colour[0] == 1 && p.colour[1] == 1 && p.colour[2] == 0;
            if (p.mode == GL_POLYGON && white) {
                ++white_handles;
                // Vertices 0 and 2 are opposite corners of the square, so their midpoint is its
                // centre and their x difference its width. The count is checked before they are
                // indexed.
                ASSERT_EQ(p.canvas.size(), 4u);
                // The handle is 10 canvas pixels across at any zoom, centred on
                // the centre control scaled by the zoom.
                float cx = (p.canvas[0].first + p.canvas[2].first) / 2, cy = (p.canvas[0].second + p.canvas[2].second) / 2;
                EXPECT_NEAR(p.canvas[2].first - p.canvas[0].first, 10.0f, 1e-4);
                EXPECT_NEAR(cx, 0.30f * w * zoom, 1e-3);
                EXPECT_NEAR(cy, 0.60f * h * zoom, 1e-3);
                EXPECT_TRUE(near_colour(rgb, cw, ch, cx, cy, 255, 255, 255)) << "zoom " << zoom;
            }
            if (p.mode == GL_LINES && yellow) {
                ++yellow_lines;
                // The outline runs at Clear Radius / 100 x width / 2 around the centre.
                for (size_t i = 0; i < p.canvas.size(); i += 7) {
                    float dx = p.canvas[i].first - 0.30f * w * zoom, dy = p.canvas[i].second - 0.60f * h * zoom;
                    EXPECT_NEAR(std::hypot(dx, dy), 0.40f * w / 2 * zoom, 1e-2);
                    EXPECT_TRUE(near_colour(rgb, cw, ch, p.canvas[i].first, p.canvas[i].second, 255, 255, 0))
                        << "zoom " << zoom << " vertex " << i;
                }
            }
        }
        // Without these counts the loop would pass when nothing had been drawn, because its checks
        // run just for shapes that are found.
        EXPECT_EQ(white_handles, 1);
        EXPECT_EQ(yellow_lines, 1);
    }
}

TEST(WendrakeOverlay, ClearOverlayDrawsNothing) {
    Rig rig(32, 32);
    rig.load();
    rig.set("Clear Overlay", "on");
    std::vector<uint8_t> rgb;
    int cw, ch;
    std::string error;
    ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
    // The check is on the recorded drawing calls, not on the image: no primitive may have been
    // issued.
    EXPECT_TRUE(rig.host.gl_recorder().primitives().empty());
}

// ---------------------------------------------------------------------------

TEST(WendrakeSetup, ARestoredSetupGivesTheSameRender) {
    // Declared outside both blocks, so the setup file outlives the first rig and is there for the
    // second.
    kxtest::TempDir dir;
    std::vector<uint8_t> first, fresh, restored;
    {
        Rig rig(48, 36);
        rig.host.set_save_setup_file(dir / "setup.txt");
        rig.load();
        // Rendered with the defaults, to compare with the changed settings later.
        fresh = rig.render();
        rig.set("Speed", "-45");
        rig.set("Centre X", "30");
        rig.set("Clear Radius", "15");
        rig.set("11", "3");
        first = rig.render();
        // Unloads while the host still exists, so that problems with the setup can be read from it
        // before the second rig opens the file.
        rig.host.unload();
        ASSERT_TRUE(rig.host.setup_problems().empty());
    }
    {
        Rig rig(48, 36);
        rig.host.set_setup_file(dir / "setup.txt");
        rig.load();
        ASSERT_TRUE(rig.host.setup_problems().empty());
        restored = rig.render();
    }
    // Shows that the changed settings alter the picture. If they did not, a setup that was ignored
    // on loading would pass the comparison below.
    EXPECT_NE(first, fresh);
    EXPECT_EQ(first, restored);
}

TEST(WendrakeSetup, ResetAnsweredNoKeepsTheSettingsAndYesRestoresTheDefaults) {
    Rig rig(32, 24);
    rig.load();
    kxtest::TempDir dir;
    // The answer to the confirmation is given before Reset is pushed, so that it is ready when the
    // question comes.
    ASSERT_TRUE(kxtest::write_file(dir / "s.txt", "set Speed=-100\nset 11=2\nconfirm no\npush Reset\n"));
    std::string error;
    ASSERT_TRUE(rig.host.run_script(dir / "s.txt", error)) << error;
    EXPECT_FLOAT_EQ(rig.value(9), -100.0f);
    // Speed and the sample item still hold the values from the first script, so this reset has
    // three changed controls to bring back: 9, 6 and 11.
    ASSERT_TRUE(kxtest::write_file(dir / "y.txt", "set Centre X=10\nconfirm yes\npush Reset\n"));
    ASSERT_TRUE(rig.host.run_script(dir / "y.txt", error)) << error;
    EXPECT_FLOAT_EQ(rig.value(9), 10.0f);
    EXPECT_FLOAT_EQ(rig.value(6), 50.0f);
    EXPECT_EQ(rig.host.find(11, ControlKind::Pup)->as_pup()->Value, 0);
    EXPECT_FLOAT_EQ(rig.value(27), 0.0f);
}

}  // namespace
