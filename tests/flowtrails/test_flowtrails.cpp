// The flow trail plug-ins end to end through the stand-in host: their
// panels, their still trails against numpy models of the pixel rules, and
// their motion paths against a real orvisk on a clip whose square moves a
// known amount a frame.
#include "imagelib.h"
#include "kx_variables.h"
#include "kxtest.h"
#include "large_allocs.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sparkhost::ControlKind;
using sparkhost::Host;

std::string plugin_path(const std::string& name) {
    return std::string(KX_BUILD_DIR) + "/plugins/Kx-" + name + ".spark_x86_64";
}
const std::string kOrvisk = std::string(KX_BUILD_DIR) + "/bin/orvisk";
const std::string kModel = std::string(KX_SOURCE_DIR) + "/tests/flowtrails/flowtrails_reference.py";

// The clip (the model file draws the same): a textured square moving kStep
// pixels to the right a frame over a flat background; the matte is a
// horizontal ramp; the background clip a flat colour.
constexpr int kW = 48, kH = 32, kSide = 10, kSquareY = 10, kStep = 4, kFrames = 12;
int square_x(int frame) { return 6 + kStep * (frame - 1); }

using Picture = int (*)(int frame, int x, int y, int c);

int input_value(int frame, int x, int y, int c) {
    int u = x - square_x(frame), v = y - kSquareY;
    if (u < 0 || u >= kSide || v < 0 || v >= kSide) return 20 + 5 * c;
    return 120 + 5 * u + 4 * v + 10 * c;
}
int matte_value(int, int x, int, int) { return std::min(255, 5 * x + 40); }
int background_value(int, int, int, int c) { return 60 + 50 * c; }

sparkhost::Clip clip_of(Picture p, int depth) { return plugintest::clip_of(kW, kH, depth, kFrames, p); }

// A host with the plug-in's clips (Input, Background, Matte); the home lives
// in a temporary directory from before the plug-in is loaded.
struct Rig {
    kxtest::ScopedKxHome home;
    Host host;
    int depth;
    explicit Rig(int bits = 8) : depth(bits) {
        host.set_frame_size(kW, kH);
        host.set_depth(bits);
        host.set_processors(3);
        host.set_frame_range(1, kFrames);
        host.set_clip(0, clip_of(input_value, bits));
        host.set_clip(1, clip_of(background_value, bits));
        host.set_clip(2, clip_of(matte_value, bits));
    }
    void load(const std::string& name) { plugintest::load(host, plugin_path(name)); }
    void set(const std::string& name, const std::string& value) { plugintest::set(host, name, value); }
    void touch(const std::string& name, const std::string& value) { plugintest::touch(host, name, value); }
    // The result as 8-bit samples (12-bit words keep their top byte).
    std::vector<int> render(int frame) {
        const std::vector<uint8_t> r = plugintest::render(host, frame);
        std::vector<int> out(static_cast<size_t>(kW) * kH * 3);
        for (size_t i = 0; i < out.size(); ++i) {
            if (depth == 12) {
                uint16_t w;
                std::memcpy(&w, &r[2 * i], 2);
                out[i] = w >> 8;
            } else {
                out[i] = r[i];
            }
        }
        return out;
    }
    std::string status(int slot = 13) const { return host.find(slot, ControlKind::String)->as_string()->Value; }
    std::string store_path(int number) const {
        char name[32];
        std::snprintf(name, sizeof name, "flowa_%04d.tkx", number);
        return home.home() + "/flow_store/" + name;
    }
};

std::vector<int> picture(Picture p, int frame) {
    std::vector<int> out(static_cast<size_t>(kW) * kH * 3);
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) out[(static_cast<size_t>(y) * kW + x) * 3 + c] = p(frame, x, y, c);
    return out;
}

int max_difference(const std::vector<int>& a, const std::vector<int>& b) {
    int worst = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) worst = std::max(worst, std::abs(a[i] - b[i]));
    return a.size() == b.size() ? worst : 1 << 20;
}

// Frames first..last of a model from flowtrails_reference.py.
std::vector<std::vector<int>> model(const std::vector<std::string>& args, int first, int last) {
    kxtest::TempDir dir;
    std::vector<std::string> argv = {KX_PYTHON, kModel};
    argv.insert(argv.end(), args.begin(), args.end());
    argv.push_back(dir / "model.raw");
    auto r = kxtest::run(argv, true);
    EXPECT_EQ(r.status, 0) << r.output;
    std::string bytes = kxtest::read_file(dir / "model.raw");
    size_t frame_size = static_cast<size_t>(kW) * kH * 3;
    std::vector<std::vector<int>> frames;
    for (int f = first; f <= last; ++f) {
        size_t at = static_cast<size_t>(f - first) * frame_size;
        std::vector<int> img(frame_size, -1000);
        if (at + frame_size <= bytes.size())
            for (size_t i = 0; i < frame_size; ++i) img[i] = static_cast<uint8_t>(bytes[at + i]);
        frames.push_back(img);
    }
    return frames;
}

// ---------------------------------------------------------------------------
// The real service on a free loopback port, its home in a temporary
// directory; the plug-ins find it through FLOW_SERVER.

class OrviskRig : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
        ASSERT_TRUE(orvisk_.start(kOrvisk, {"-d", "4"})) << "orvisk did not come up on port " << orvisk_.port();
    }

    // Points the plug-ins of `rig` (through its home) at this service.
    void use_service(Rig&) const { ASSERT_TRUE(set_variable("FLOW_SERVER", spec().c_str())); }
    std::string spec() const { return orvisk_.spec(); }

    plugintest::OrviskProcess orvisk_;
};

// Points the plug-ins of a rig (through its home) at a port where nothing
// listens.
void use_no_service() {
    ASSERT_TRUE(set_variable("FLOW_SERVER", ("127.0.0.1:" + std::to_string(kxtest::free_tcp_port())).c_str()));
}

// ===========================================================================
// Mendrow

TEST(MendrowPanel, PagesClipsAndVisibility) {
    Rig rig;
    rig.load("Mendrow");
    Host& h = rig.host;
    EXPECT_EQ(h.page_titles().at(0), "Mendrow");
    EXPECT_EQ(h.page_titles().at(1), "Tuning");
    EXPECT_EQ(h.page_titles().at(3), "Import AIFF");
    EXPECT_EQ(h.clip_titles().at(0), "Trail");
    EXPECT_EQ(h.clip_titles().at(2), "Matte");
    EXPECT_EQ(h.find(21, ControlKind::Int)->as_int()->Value, 50);
    EXPECT_EQ(h.find(36, ControlKind::Pup)->as_pup()->Value, 2);
    EXPECT_EQ(h.find(21, ControlKind::Int)->as_int()->Flags, 8);
    EXPECT_EQ(h.find(26, ControlKind::Float)->as_float()->Flags, 0);
    for (int n : {10, 11, 38, 39, 40, 42, 43, 44, 49, 50, 51}) EXPECT_TRUE(h.hidden(n)) << n;

    rig.render(1);  // the first frame syncs the visibility
    for (int n : {8, 9, 13, 14, 16, 22, 23, 24, 26}) EXPECT_TRUE(h.hidden(n)) << n;
    for (int n : {15, 21, 36, 37}) EXPECT_FALSE(h.hidden(n)) << n;

    rig.set("Auto Preview", "0");
    struct Case {
        const char* control;
        const char* value;
        std::vector<int> shown, hidden;
    } cases[] = {
        {"15", "1", {22, 23, 24}, {21, 16}},        // Stagger
        {"15", "2", {21, 16}, {22, 23, 24}},        // Boost
        {"7", "1", {8, 9, 13, 14, 21}, {15, 16, 22}},  // With Motion, two-item Straight
        {"14", "1", {16, 21}, {22}},                // Boost with motion
        {"8", "3", {13, 25}, {}},                   // Reuse Flows (With Motion shows Image again)
        {"8", "2", {9}, {25, 26}},                  // Only Save Flows: no blur
        {"7", "0", {15}, {8, 9, 13, 14}},
        {"25", "1", {26}, {}},
        {"17", "1", {18}, {}},
    };
    for (const Case& c : cases) {
        rig.touch(c.control, c.value);
        for (int n : c.shown) EXPECT_FALSE(h.hidden(n)) << c.control << "=" << c.value << " control " << n;
        for (int n : c.hidden) EXPECT_TRUE(h.hidden(n)) << c.control << "=" << c.value << " control " << n;
    }
}

TEST(MendrowPanel, PresetFillsTheTuningPage) {
    Rig rig;
    rig.load("Mendrow");
    rig.set("Auto Preview", "0");
    rig.touch("40", "3");  // Best
    Host& h = rig.host;
    EXPECT_EQ(h.find(36, ControlKind::Pup)->as_pup()->Value, 1);
    EXPECT_EQ(h.find(44, ControlKind::Int)->as_int()->Value, 100);
    EXPECT_EQ(h.find(38, ControlKind::Int)->as_int()->Value, 24);
    EXPECT_FLOAT_EQ(h.find(39, ControlKind::Float)->as_float()->Value, 50);
    EXPECT_EQ(h.find(51, ControlKind::Pup)->as_pup()->Value, 0);
}

// Each style over frames 1..6 from a restart at frame 1, against the model's
// windowed means (window frames before the restart count as the restart
// frame). Host values: style 0 Straight, 1 Stagger, 2 Boost.
TEST(MendrowStill, StylesFollowTheWindowedMean) {
    struct Case {
        const char* what;
        int style, e, er, eg, eb;
        double emphasis;
        bool premultiply;
        int depth;
        int tolerance;
    } cases[] = {
        {"straight 3", 0, 3, 10, 30, 50, 50, false, 8, 1},
        {"straight 2 (minimum)", 0, 2, 10, 30, 50, 50, false, 8, 1},
        {"straight 4, 12-bit", 0, 4, 10, 30, 50, 50, false, 12, 2},
        {"straight 3, premultiplied by the matte", 0, 3, 10, 30, 50, 50, true, 8, 1},
        {"stagger 2/3/5", 1, 50, 2, 3, 5, 50, false, 8, 1},
        {"boost 50", 2, 3, 10, 30, 50, 50, false, 8, 1},
        {"boost 1 (identity curve)", 2, 3, 10, 30, 50, 1, false, 8, 1},
        {"boost 100 (power 2.5)", 2, 4, 10, 30, 50, 100, false, 8, 1},
    };
    const int first = 1, last = 6;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.depth);
        rig.load("Mendrow");
        rig.set("15", std::to_string(c.style));
        rig.set("21", std::to_string(c.e));
        rig.set("22", std::to_string(c.er));
        rig.set("23", std::to_string(c.eg));
        rig.set("24", std::to_string(c.eb));
        rig.set("16", std::to_string(c.emphasis));
        rig.set("11", c.premultiply ? "1" : "0");
        auto expected = model({"mendrow", std::to_string(c.style + 1), std::to_string(c.e), std::to_string(c.er),
                               std::to_string(c.eg), std::to_string(c.eb), std::to_string(c.emphasis),
                               std::to_string(first), std::to_string(last), c.premultiply ? "1" : "0"},
                              first, last);
        for (int f = first; f <= last; ++f) {
            auto got = rig.render(f);
            EXPECT_LE(max_difference(got, expected[f - first]), c.tolerance) << "frame " << f;
            EXPECT_EQ(rig.status(), "Ready.");
        }
    }
}

// A list or Endurance change restarts the trail at the next frame (which
// then shows its own frame); Bright Emphasis and Restart On Process do not
// re-render by themselves, and Blend 100 gives the input back.
TEST(MendrowStill, RestartsAndBlend) {
    Rig rig;
    rig.load("Mendrow");
    rig.set("Auto Preview", "0");
    rig.set("21", "4");
    for (int f = 1; f <= 3; ++f) rig.render(f);
    auto trail = rig.render(4);
    EXPECT_GT(max_difference(trail, picture(input_value, 4)), 20) << "frame 4 carries a trail";

    rig.touch("21", "5");  // restart
    EXPECT_LE(max_difference(rig.render(5), picture(input_value, 5)), 1);
    auto expected = model({"mendrow", "1", "5", "10", "30", "50", "50", "5", "7", "0"}, 5, 7);
    EXPECT_LE(max_difference(rig.render(6), expected[1]), 1);

    rig.touch("16", "20");  // no restart: the window goes on
    EXPECT_LE(max_difference(rig.render(7), expected[2]), 1);

    rig.touch("Blend", "100");
    EXPECT_LE(max_difference(rig.render(8), picture(input_value, 8)), 1);
}

// The running sums follow the frames the host asks for: a re-render of the
// frame they hold (Auto Preview after a change that does not restart) shows
// it again without adding it twice, and a jump restarts the window there.
TEST(MendrowStill, ReRendersAndJumpsKeepTheWindowWhole) {
    for (const char* style : {"0", "1", "2"}) {  // Straight, Stagger, Boost
        SCOPED_TRACE(std::string("style ") + style);
        auto loaded = [style](Rig& rig) {
            rig.load("Mendrow");
            rig.set("15", style);
            rig.set("21", "3");
            rig.set("22", "2");
            rig.set("23", "3");
            rig.set("24", "4");
        };
        auto fresh = [&loaded](int first, int last) {
            Rig rig;
            loaded(rig);
            std::vector<std::vector<int>> out;
            for (int f = first; f <= last; ++f) out.push_back(rig.render(f));
            return out;
        };
        auto uninterrupted = fresh(1, 8);

        Rig rig;
        loaded(rig);
        for (int f = 1; f <= 3; ++f) rig.render(f);
        rig.touch("Blurring", "0");  // Auto Preview on: frame 3 again
        std::vector<int> again(rig.host.result().begin(), rig.host.result().end());
        EXPECT_LE(max_difference(again, uninterrupted[2]), 1) << "the re-rendered frame 3";
        for (int f = 4; f <= 8; ++f)
            EXPECT_LE(max_difference(rig.render(f), uninterrupted[f - 1]), 1) << "frame " << f << " after the re-render";

        // Out of order: 2 after 8 restarts at 2, as a fresh start there does.
        auto from_two = fresh(2, 4);
        for (int f = 2; f <= 4; ++f)
            EXPECT_LE(max_difference(rig.render(f), from_two[f - 2]), 1) << "frame " << f << " after the jump back";
    }
}

TEST(MendrowStill, BlurAndCompositeFinishTheFrame) {
    Rig rig;
    rig.load("Mendrow");
    rig.set("21", "2");
    rig.set("17", "1");  // Composite over the background, by the matte's alpha
    auto out = rig.render(1);
    // Left of the square the frame is background colour mixed by the ramp.
    for (int x : {0, 20, 40}) {
        double a = std::min(255, 5 * x + 40) / 255.0;
        for (int c = 0; c < 3; ++c) {
            double want = (20 + 5 * c) * a + (60 + 50 * c) * (1 - a);
            EXPECT_NEAR(out[(static_cast<size_t>(2) * kW + x) * 3 + c], want, 1.5) << x << " " << c;
        }
    }
    rig.set("17", "0");
    rig.set("25", "1");
    rig.set("26", "3");
    rig.touch("21", "3");
    auto blurred = rig.render(2);
    // The square's sharp left edge is spread out.
    int x0 = square_x(2), mid = (kSquareY + 5) * kW;
    EXPECT_GT(blurred[(mid + x0 - 1) * 3], 25);
    EXPECT_LT(blurred[(mid + x0) * 3], 120);
}

// Once a still trail runs, a frame of the same size makes no block of a
// frame's size: the older frames' reads, the matte and the background
// images are kept from frame to frame.
TEST(FlowTrailsStill, LaterFramesOfOneSizeMakeNoFrameSizedBlock) {
    if (!kxtest::LargeAllocations::available()) GTEST_SKIP() << "no allocation hooks in this build";
    // A four-channel 16-bit image of the frame; the host's frames are smaller.
    const size_t frame_block = static_cast<size_t>(kW) * kH * 8;
    for (const char* name : {"Mendrow", "Caskell"}) {
        Rig rig;
        rig.load(name);
        rig.set("10", "1");  // Use Matte Clip
        rig.set("17", "1");  // Composite
        for (int f = 1; f <= 3; ++f) rig.render(f);
        // The effect's blocks, not the test host's record of every call.
        rig.host.transcript().keep_lines(false);
        kxtest::LargeAllocations blocks(frame_block);
        // The host's bytes, not the rig's wider copy of them.
        for (int f = 4; f <= 6; ++f) plugintest::render(rig.host, f);
        EXPECT_EQ(blocks.count(), 0) << name;
    }
}

TEST(MendrowMotion, NoServiceLeavesTheInputAndRetries) {
    Rig rig;
    use_no_service();
    rig.load("Mendrow");
    rig.set("7", "1");
    for (int f = 1; f <= 2; ++f) {
        EXPECT_LE(max_difference(rig.render(f), picture(input_value, f)), 1);
        EXPECT_EQ(rig.status().rfind("E: No Orvisk: ", 0), 0u) << rig.status();
    }
    rig.touch("7", "0");
    rig.render(3);
    EXPECT_EQ(rig.status(), "Ready.");
}

using MendrowOrvisk = OrviskRig;

// Only Save Flows returns the motion-blurred frame and stores its flows;
// Direct with Endurance 2 then averages two such renderings; Reuse Flows
// without a stored field reports it and leaves the input.
TEST_F(MendrowOrvisk, MotionTrailAveragesTheRenderedFrames) {
    Rig rig;
    use_service(rig);
    rig.load("Mendrow");
    mkdir((rig.home.home() + "/flow_store").c_str(), 0755);
    rig.set("Auto Preview", "0");
    rig.set("7", "1");
    rig.set("8", "2");  // Only Save Flows
    rig.set("21", "2");
    rig.set("35", "8");
    auto r2 = rig.render(2);
    EXPECT_EQ(rig.status(), "Ready.");
    auto r3 = rig.render(3);
    EXPECT_GT(max_difference(r3, picture(input_value, 3)), 10) << "the frame is blurred along the motion";
    struct stat st{};
    // Frame 3 blurs along the pair (4, 5), filed under the pair's later frame.
    EXPECT_EQ(stat(rig.store_path(5).c_str(), &st), 0) << "the flow of the pair (4, 5) is stored";
    // The blur spreads the square along its motion (a full shutter, phase
    // 360: towards the next frames), never backwards or beyond two steps.
    int row = (kSquareY + 5) * kW, x0 = square_x(3), x1 = x0 + kSide;
    EXPECT_GT(r3[(row + x1 + 1) * 3], 30);
    for (int x : {x0 - 2, x1 + 2 * kStep + 2}) EXPECT_LE(std::abs(r3[(row + x) * 3] - 20), 3) << x;

    rig.touch("8", "0");  // Direct: restarts
    auto first = rig.render(2);
    EXPECT_LE(max_difference(first, r2), 1) << "the restart frame is the rendered frame";
    auto mean = rig.render(3);
    std::vector<int> want(r2.size());
    for (size_t i = 0; i < want.size(); ++i) want[i] = (r2[i] + r3[i] + 1) / 2;
    EXPECT_LE(max_difference(mean, want), 2);

    rig.touch("8", "3");  // Reuse Flows, nothing stored for frame 9
    auto reused = rig.render(9);
    EXPECT_EQ(rig.status(), "E: Stored flow field " + rig.store_path(11) + " is missing.");
    EXPECT_LE(max_difference(reused, picture(input_value, 9)), 1);
}

// A restart frame that fails (no service yet) leaves the restart pending:
// once the service answers, the frames are those of a run that started on
// the live service.
TEST_F(MendrowOrvisk, AFailedRestartFrameStaysPending) {
    auto motion_rig = [](Rig& rig) {
        rig.load("Mendrow");
        rig.set("Auto Preview", "0");
        rig.set("7", "1");
        rig.set("21", "3");
        rig.set("35", "8");
    };
    std::vector<std::vector<int>> live;
    {
        Rig rig;
        use_service(rig);
        motion_rig(rig);
        for (int f = 3; f <= 5; ++f) live.push_back(rig.render(f));
        EXPECT_EQ(rig.status(), "Ready.");
    }
    Rig rig;
    use_no_service();
    motion_rig(rig);
    rig.render(2);
    EXPECT_EQ(rig.status().rfind("E: No Orvisk: ", 0), 0u) << rig.status();
    use_service(rig);
    for (int f = 3; f <= 5; ++f) {
        EXPECT_LE(max_difference(rig.render(f), live[f - 3]), 1) << "frame " << f;
        EXPECT_EQ(rig.status(), "Ready.") << f;
    }
}

// ===========================================================================
// Caskell

TEST(CaskellPanel, PagesClipsAndVisibility) {
    Rig rig;
    rig.load("Caskell");
    Host& h = rig.host;
    EXPECT_EQ(h.page_titles().at(0), "Caskell");
    EXPECT_EQ(h.page_titles().at(1), "Tuning");
    EXPECT_EQ(h.clip_titles().at(1), "Back");
    const SparkFloatStruct* e = h.find(21, ControlKind::Float)->as_float();
    EXPECT_FLOAT_EQ(e->Value, 90);
    EXPECT_FLOAT_EQ(e->Min, 2);
    EXPECT_FLOAT_EQ(e->Increment, 0.5);
    EXPECT_EQ(e->Flags, 8);
    EXPECT_STREQ(e->Title, "Endurance: %.4f");
    EXPECT_FLOAT_EQ(h.find(22, ControlKind::Float)->as_float()->Value, 100);
    EXPECT_EQ(h.channel_names().at(22), "Fluctuate");
    for (int n : {10, 11, 38, 39, 40, 42, 43, 44, 49, 50, 51}) EXPECT_TRUE(h.hidden(n)) << n;

    rig.render(1);
    for (int n : {8, 9, 13, 24}) EXPECT_TRUE(h.hidden(n)) << n;
    rig.set("Auto Preview", "0");
    rig.touch("7", "1");
    for (int n : {8, 9, 13}) EXPECT_FALSE(h.hidden(n)) << n;
    rig.touch("23", "1");
    EXPECT_FALSE(h.hidden(24));
    rig.touch("8", "2");  // Only Save Flows: no Use Blur (With Motion's own rule keeps Blurring)
    EXPECT_TRUE(h.hidden(23));
}

// The trail over frames 1..5 from a restart at 1 against the model: the
// matte ramp lets earlier frames show through and fade by Endurance.
TEST(CaskellStill, TrailFollowsThePersistenceModel) {
    struct Case {
        const char* what;
        double endurance, fluctuate;
        int depth, tolerance;
    } cases[] = {
        {"defaults", 90, 100, 8, 1},
        {"endurance 2 (minimum)", 2, 100, 8, 1},
        {"endurance 100 keeps the alpha", 100, 100, 8, 1},
        {"fluctuate 40 lets the trail through everywhere", 75, 40, 8, 1},
        {"12-bit", 60, 80, 12, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Rig rig(c.depth);
        rig.load("Caskell");
        rig.set("21", std::to_string(c.endurance));
        rig.set("22", std::to_string(c.fluctuate));
        auto expected = model({"caskell", std::to_string(c.endurance), std::to_string(c.fluctuate), "1", "5"}, 1, 5);
        for (int f = 1; f <= 5; ++f) {
            EXPECT_LE(max_difference(rig.render(f), expected[f - 1]), c.tolerance) << "frame " << f;
            EXPECT_EQ(rig.status(), "Ready.");
        }
    }
}

// Endurance restarts the trail, Fluctuate does not; Use Blur softens the
// trail only with Blurring above 0; Blend 100 gives the input back.
TEST(CaskellStill, RestartsBlurAndBlend) {
    Rig rig;
    rig.load("Caskell");
    rig.set("Auto Preview", "0");
    for (int f = 1; f <= 3; ++f) rig.render(f);
    rig.touch("21", "80");
    EXPECT_LE(max_difference(rig.render(4), picture(input_value, 4)), 1) << "a restart shows its own frame";
    rig.touch("22", "100");
    auto expected = model({"caskell", "80", "100", "4", "5"}, 4, 5);
    EXPECT_LE(max_difference(rig.render(5), expected[1]), 1) << "Fluctuate does not restart";

    rig.touch("23", "1");
    rig.set("24", "0");
    rig.touch("21", "90");
    rig.render(1);
    auto unblurred = model({"caskell", "90", "100", "1", "2"}, 1, 2);
    EXPECT_LE(max_difference(rig.render(2), unblurred[1]), 1) << "Blurring 0 does nothing";
    rig.set("24", "3");
    EXPECT_GT(max_difference(rig.render(3), model({"caskell", "90", "100", "1", "3"}, 1, 3)[2]), 3);

    rig.touch("Blend", "100");
    EXPECT_LE(max_difference(rig.render(6), picture(input_value, 6)), 1);
}

TEST(CaskellMotion, NoServiceLeavesTheInput) {
    Rig rig;
    use_no_service();
    rig.load("Caskell");
    rig.set("7", "1");
    EXPECT_LE(max_difference(rig.render(1), picture(input_value, 1)), 1);
    EXPECT_EQ(rig.status().rfind("E: No Orvisk: ", 0), 0u) << rig.status();
}

using CaskellOrvisk = OrviskRig;

// Only Save Flows leaves the input and stores the flows; Direct lays the
// motion-blurred rendering; Reuse Flows reads what was stored, and reports
// a missing field.
TEST_F(CaskellOrvisk, MotionPathsAndTheStore) {
    Rig rig;
    use_service(rig);
    rig.load("Caskell");
    mkdir((rig.home.home() + "/flow_store").c_str(), 0755);
    rig.set("Auto Preview", "0");
    rig.set("7", "1");
    rig.set("8", "2");  // Only Save Flows
    rig.set("35", "8");
    EXPECT_LE(max_difference(rig.render(3), picture(input_value, 3)), 1);
    EXPECT_EQ(rig.status(), "Ready.");
    // Frame 3 blurs along the pair (4, 5): its flow is filed under the
    // pair's later frame, as every flow plug-in names it.
    struct stat st{};
    EXPECT_EQ(stat(rig.store_path(5).c_str(), &st), 0);

    rig.touch("8", "0");  // Direct
    auto blurred = rig.render(3);
    int row = (kSquareY + 5) * kW, x1 = square_x(3) + kSide;
    EXPECT_GT(blurred[(row + x1 + 1) * 3], 30) << "the square is smeared along its motion";
    EXPECT_EQ(rig.status(), "Ready.");

    rig.touch("8", "3");  // Reuse Flows
    auto reused = rig.render(3);
    EXPECT_EQ(rig.status(), "Ready.");
    EXPECT_LE(max_difference(reused, blurred), 2) << "the stored flow gives the same rendering";
    rig.render(9);
    EXPECT_EQ(rig.status(), "E: Stored flow field " + rig.store_path(11) + " is missing.");
}

// ===========================================================================
// Tervant

std::string expected_length(const Rig& rig) { return rig.status(18); }

// Brightness-weighted column of the square in a result (its middle rows).
double square_centre(const std::vector<int>& img) {
    double sum = 0, weight = 0;
    for (int y = kSquareY + 2; y < kSquareY + kSide - 2; ++y)
        for (int x = 0; x < kW; ++x) {
            int v = img[(static_cast<size_t>(y) * kW + x) * 3] - 20;
            if (v > 10) {
                sum += x * v;
                weight += v;
            }
        }
    return weight > 0 ? sum / weight : -1;
}

TEST(TervantPanel, ExpectedLengthFollowsTheMethod) {
    Rig rig;
    rig.load("Tervant");
    Host& h = rig.host;
    EXPECT_EQ(h.page_titles().at(0), "Tervant");
    EXPECT_EQ(h.page_titles().at(1), "Motion");
    EXPECT_EQ(h.page_titles().at(2), "Tuning");
    EXPECT_EQ(h.clip_titles().at(0), "Motion");
    for (int n : {9, 38}) EXPECT_EQ(h.find(n, ControlKind::Int)->as_int()->Flags, 8) << n;
    EXPECT_EQ(h.find(21, ControlKind::Float)->as_float()->Flags, 0);
    for (int n : {23, 29, 49, 67, 73, 74, 75}) EXPECT_TRUE(h.hidden(n)) << n;
    rig.render(1);
    rig.set("Auto Preview", "0");

    // Only reason 1 updates the expected length.
    rig.set("9", "25");
    h.call_callback(*h.find(9, ControlKind::Int), 0);
    std::string before = expected_length(rig);
    rig.touch("9", "25");
    EXPECT_EQ(expected_length(rig), "125") << "default Times Longer 5, was " << before;

    struct Case {
        int method;  // host value
        std::vector<std::pair<const char*, const char*>> values;
        const char* length;
        std::vector<int> shown, hidden;
    } cases[] = {
        {6, {{"9", "25"}, {"20", "80"}}, "80", {20}, {11, 49, 21}},           // Final Length
        {3, {{"9", "100"}, {"14", "20"}}, "80", {14}, {13, 20}},              // Percent Shorter
        {2, {{"9", "100"}, {"13", "50"}}, "150", {13}, {14}},                 // Percent Longer
        {4, {{"9", "10"}, {"15", "50"}}, "20", {15}, {13}},                   // Percent of In
        {5, {{"9", "10"}, {"16", "24"}, {"17", "30"}}, "8", {16, 17}, {15}},   // FPS Ratio: n x in / out
        {1, {{"9", "10"}, {"12", "3"}}, "4", {12}, {11}},                     // Times Shorter
        {7, {{"49", "80"}, {"20", "33"}}, "80", {49, 21}, {20, 11}},          // VariSpeed
        {0, {{"9", "25"}}, "125", {11}, {49, 21}},                            // back to Times Longer
    };
    for (const Case& c : cases) {
        rig.touch("10", std::to_string(c.method));
        for (auto& [n, v] : c.values) rig.touch(n, v);
        EXPECT_EQ(expected_length(rig), c.length) << "method " << c.method;
        for (int n : c.shown) EXPECT_FALSE(h.hidden(n)) << "method " << c.method << " control " << n;
        for (int n : c.hidden) EXPECT_TRUE(h.hidden(n)) << "method " << c.method << " control " << n;
    }
    rig.touch("35", "1");
    for (int n : {36, 37, 38}) EXPECT_FALSE(h.hidden(n)) << n;
    rig.touch("22", "3");  // Best
    EXPECT_EQ(h.find(64, ControlKind::Pup)->as_pup()->Value, 1);
    EXPECT_EQ(h.find(65, ControlKind::Int)->as_int()->Value, 100);
    EXPECT_EQ(h.find(66, ControlKind::Int)->as_int()->Value, 24);
}

TEST(TervantPanel, HelpShowsTheManualsMessage) {
    Rig rig;
    rig.load("Tervant");
    std::string error;
    ASSERT_TRUE(rig.host.push("31", error)) << error;
    ASSERT_FALSE(rig.host.messages().empty());
    EXPECT_EQ(rig.host.messages().back(), "Please read the pdf manuals in /usr/local/Brenvik/docs");
}

TEST(TervantProcess, OffOrWithoutServiceTheInputPasses) {
    Rig rig;
    use_no_service();
    rig.load("Tervant");
    EXPECT_LE(max_difference(rig.render(3), picture(input_value, 3)), 1);
    EXPECT_EQ(rig.status(19), "Turn on PROCESS NOW to process");
    rig.touch("6", "1");
    EXPECT_LE(max_difference(rig.render(3), picture(input_value, 3)), 1);
    EXPECT_EQ(rig.status(19), "E: No Orvisk: FLOW_CANNOT_CONNECT.");
}

using TervantOrvisk = OrviskRig;

// Times are positions in the clip, whose first frame is host frame 1: host
// frame f is time f - 1. Half speed puts every other output frame between
// two input frames: its square sits half-way. Percent Shorter 20 shows
// output time 8 at input time 10 exactly.
TEST_F(TervantOrvisk, RetimedFramesSitWhereTheTimeMapSays) {
    Rig rig;
    use_service(rig);
    rig.load("Tervant");
    rig.set("Auto Preview", "0");
    rig.render(1);
    rig.touch("10", "4");  // Percent of In
    rig.touch("15", "50");
    rig.touch("9", "11");
    rig.touch("6", "1");
    auto whole = rig.render(5);  // output time 4: input time 2, host frame 3
    EXPECT_EQ(rig.status(19), "Ready.");
    EXPECT_NEAR(square_centre(whole), square_centre(picture(input_value, 3)), 0.3);
    auto half = rig.render(6);  // input time 2.5
    double want = (square_centre(picture(input_value, 3)) + square_centre(picture(input_value, 4))) / 2;
    EXPECT_NEAR(square_centre(half), want, 0.75);
    EXPECT_GT(max_difference(half, picture(input_value, 3)), 20);

    rig.touch("10", "3");  // Percent Shorter
    rig.touch("14", "20");
    rig.touch("9", "11");
    EXPECT_EQ(expected_length(rig), "9");
    auto shorter = rig.render(9);  // output time 8: input time 10, host frame 11
    EXPECT_NEAR(square_centre(shorter), square_centre(picture(input_value, 11)), 0.3);

    // VariSpeed with the curve at its default 1.0 shows input time 1 (host
    // frame 2) whatever the output frame.
    rig.touch("10", "7");
    rig.touch("49", "80");
    EXPECT_EQ(expected_length(rig), "80");
    EXPECT_NEAR(square_centre(rig.render(6)), square_centre(picture(input_value, 2)), 0.3);

    rig.touch("Blend", "100");
    EXPECT_LE(max_difference(rig.render(7), picture(input_value, 7)), 1);
    rig.touch("Blend", "0");
    rig.touch("6", "0");
    EXPECT_LE(max_difference(rig.render(8), picture(input_value, 8)), 1);
    EXPECT_EQ(rig.status(19), "Turn on PROCESS NOW to process");
}

// Process Now switched on before the host has sent a frame: the clip length
// is not known yet, so Input Length keeps its value until the first frame
// brings one. A Percent Shorter of 100 retimes nothing and says so.
TEST_F(TervantOrvisk, ProcessNowBeforeTheFirstFrameAndAnEmptyRetime) {
    Rig rig;
    use_service(rig);
    rig.load("Tervant");
    rig.set("Auto Preview", "0");
    rig.touch("6", "1");
    auto input_length = [&] { return rig.host.find(9, ControlKind::Int)->as_int()->Value; };
    EXPECT_EQ(input_length(), 25);
    // Times Longer 5: output time 10 (host frame 11) shows input time 2
    // (host frame 3).
    auto out = rig.render(11);
    EXPECT_EQ(rig.status(19), "Ready.");
    EXPECT_EQ(input_length(), kFrames - 1) << "the first frame gives the clip length";
    EXPECT_NEAR(square_centre(out), square_centre(picture(input_value, 3)), 0.3);

    rig.touch("10", "3");  // Percent Shorter
    rig.touch("14", "100");
    EXPECT_LE(max_difference(rig.render(4), picture(input_value, 4)), 1);
    EXPECT_EQ(rig.status(19), "E: Percent Shorter must be below 100 (usable: 0 to 99.9).");
    rig.touch("14", "99.9");
    rig.render(1);
    EXPECT_EQ(rig.status(19), "Ready.");
}

}  // namespace
