// Kx-Brisane end to end through the stand-in host: its panel and show/hide
// rules, the birth key (against numpy), motion along a stored flow of known
// translation, gravity against a numpy model of the integration, the
// service failure paths and a real orvisk on a moving square.
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "kx_variables.h"
#include "kxtest.h"
#include "large_allocs.h"
#include "sparkhost.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using sparkhost::Control;
using sparkhost::ControlKind;
using sparkhost::Host;

const std::string kPlugin = std::string(KX_BUILD_DIR) + "/plugins/Kx-Brisane.spark_x86_64";
const std::string kOrvisk = std::string(KX_BUILD_DIR) + "/bin/orvisk";

constexpr int kW = 64, kH = 48, kFrames = 10;

using Picture = std::function<int(int frame, int x, int y, int c)>;  // 8-bit value

std::vector<uint8_t> host_frame(const Picture& p, int frame, int depth) {
    std::vector<uint8_t> bytes(static_cast<size_t>(kW) * kH * 3 * (depth == 12 ? 2 : 1));
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            for (int c = 0; c < 3; ++c) {
                size_t i = (static_cast<size_t>(y) * kW + x) * 3 + c;
                int v = p(frame, x, y, c);
                if (depth == 12) {
                    uint16_t word = static_cast<uint16_t>(((v << 4) | (v >> 4)) << 4);
                    std::memcpy(&bytes[2 * i], &word, 2);
                } else {
                    bytes[i] = static_cast<uint8_t>(v);
                }
            }
    return bytes;
}

sparkhost::Clip clip_of(const Picture& p, int depth) {
    std::vector<std::vector<uint8_t>> frames;
    for (int f = 1; f <= kFrames; ++f) frames.push_back(host_frame(p, f, depth));
    return sparkhost::memory_clip(frames, 1);
}

int input_value(int, int x, int y, int c) { return (x * 3 + y * 2 + c * 40) & 0xff; }
int black(int, int, int, int) { return 0; }

// A host with Kx-Brisane's five clips, the home in a temporary directory.
struct Rig {
    kxtest::ScopedKxHome home;
    Host host;
    int depth;
    explicit Rig(const Picture& matte, int bits = 8, int procs = 3) : depth(bits) {
        host.set_frame_size(kW, kH);
        host.set_depth(bits);
        host.set_processors(procs);
        host.set_frame_range(1, kFrames);
        host.set_clip(0, clip_of(input_value, bits));
        host.set_clip(1, clip_of([](int, int, int, int c) { return 30 + 50 * c; }, bits));
        host.set_clip(2, clip_of(matte, bits));
        host.set_clip(3, clip_of([](int, int x, int, int) { return x < kW / 2 ? 255 : 0; }, bits));
        host.set_clip(4, clip_of(black, bits));
    }
    void load() {
        std::string error;
        ASSERT_TRUE(host.load(kPlugin, error)) << error;
    }
    void set(const std::string& name, const std::string& value) {
        std::string error;
        const Control* c = host.resolve(name, error);
        ASSERT_NE(c, nullptr) << error;
        ASSERT_TRUE(host.set_value(*c, value, error)) << error;
    }
    void touch(const std::string& name, const std::string& value) {
        std::string error;
        ASSERT_TRUE(host.touch(name, value, error)) << error;
    }
    std::vector<uint8_t> render(int frame) {
        std::string error;
        EXPECT_TRUE(host.process(frame, error)) << error;
        return host.result();
    }
    std::string status() const { return host.find(13, ControlKind::String)->as_string()->Value; }
    std::string store_path(int number) const {
        char name[32];
        std::snprintf(name, sizeof name, "flowa_%04d.tkx", number);
        return home.home() + "/flow_store/" + name;
    }
    // Plain white points that neither fade nor fly: only the flow (and the
    // forces a test turns on) moves them.
    void plain_points() {
        set("Auto Preview", "0");
        set("7", "3");  // Reuse Flows
        set("35", "0");
        set("48", "2");  // Fade: Density
        set("43", "100");
        set("44", "100");
        set("45", "100");
        touch("43", "100");
        set("ColourVar", "0");
        set("MonoVar", "0");
        set("22", "0");
        set("23", "1000");
        set("24", "0");
        set("25", "100");
        set("26", "0");
        set("Vel Mag Var", "0");
        set("Position Var", "0.15");
        set("Step Over", "1");
        set("Gravity   ", "0");
        set("Friction   ", "0");
        set("Turbulence", "0");
    }
};

int at(const std::vector<uint8_t>& img, int x, int y, int c) { return img[(static_cast<size_t>(y) * kW + x) * 3 + c]; }
int brightness(const std::vector<uint8_t>& img, int x, int y) {
    return at(img, x, y, 0) + at(img, x, y, 1) + at(img, x, y, 2);
}
bool all_zero(const std::vector<uint8_t>& img) {
    return std::all_of(img.begin(), img.end(), [](uint8_t b) { return b == 0; });
}
std::set<std::pair<int, int>> lit(const std::vector<uint8_t>& img) {
    std::set<std::pair<int, int>> s;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x)
            if (brightness(img, x, y) > 0) s.insert({x, y});
    return s;
}

// Flow-store files first..last of a constant motion (u, v) a frame.
void write_constant_store(const Rig& rig, int first, int last, float u, float v) {
    mkdir((rig.home.home() + "/flow_store").c_str(), 0755);
    image_data* f = image_data_create(kW, kH, 4, IMAGE_TYPE_FLOAT, 1);
    ASSERT_NE(f, nullptr);
    float* p = static_cast<float*>(f->data);
    for (int i = 0; i < kW * kH; ++i) {
        p[4 * i] = u;
        p[4 * i + 1] = v;
        p[4 * i + 2] = -u;
        p[4 * i + 3] = -v;
    }
    for (int n = first; n <= last; ++n) {
        std::string path = rig.store_path(n);
        ASSERT_TRUE(image_write_file(path.data(), f, false)) << path;
    }
    image_data_delete(f);
}

std::string python(const std::string& script, const std::string& dir) {
    std::string path = dir + "/oracle.py";
    kxtest::write_file(path, script);
    auto r = kxtest::run({KX_PYTHON, path});
    EXPECT_EQ(r.status, 0) << r.output;
    return r.output;
}

// ---------------------------------------------------------------------------
// The panel.

TEST(BrisanePanel, PagesClipsAndHiddenTuning) {
    Rig rig(black);
    rig.load();
    const auto& pages = rig.host.page_titles();
    EXPECT_EQ(pages.at(0), "Brisane");
    EXPECT_EQ(pages.at(1), "Look");
    EXPECT_EQ(pages.at(2), "Forces");
    EXPECT_EQ(pages.at(3), "Motion&Tune");
    EXPECT_EQ(rig.host.clip_count(), 5);
    for (int n : {95, 104, 98, 99, 102, 103, 111, 109, 110}) EXPECT_TRUE(rig.host.hidden(n)) << n;
    for (int n : {96, 97, 93, 94, 100, 101, 107}) EXPECT_FALSE(rig.host.hidden(n)) << n;
    struct Row {
        int n;
        ControlKind kind;
        const char* title;
    } rows[] = {
        {7, ControlKind::Pup, "Type: Direct  "},
        {14, ControlKind::Int, "Shutter: 2"},
        {35, ControlKind::Pup, "Particle: Star  "},
        {75, ControlKind::Float, "Grav Angle: 270.00"},
        {96, ControlKind::Pup, "Flow Resolution: Quarter  "},
        {93, ControlKind::Float, "Position Var: 1.00"},
    };
    for (const Row& r : rows) {
        const Control* c = rig.host.find(r.n, r.kind);
        ASSERT_NE(c, nullptr) << r.n;
        EXPECT_EQ(c->title(), r.title) << r.n;
    }
    EXPECT_EQ(rig.host.find(14, ControlKind::Int)->as_int()->Flags, 8);
    EXPECT_EQ(rig.host.find(15, ControlKind::Int)->as_int()->Flags, 0);
    EXPECT_EQ(rig.host.channel_names().at(84), "Wind Speed");
}

// The show and hide rules, as the first frame's SyncControls and the
// callbacks apply them.
TEST(BrisanePanel, ShowAndHideRules) {
    Rig rig(black);
    rig.load();
    rig.set("7", "3");  // Reuse Flows: no service asked, the same rules as Direct here
    rig.render(1);
    // Defaults: Star, gravity, friction and turbulence on, wind off.
    for (int n : {36, 37, 46, 42, 50, 74, 75, 72, 66, 67, 68}) EXPECT_FALSE(rig.host.hidden(n)) << n;
    for (int n : {38, 49, 52, 51, 53, 54, 17, 79, 81, 77, 83, 84}) EXPECT_TRUE(rig.host.hidden(n)) << n;

    rig.touch("35", "6");  // Star and Streak
    for (int n : {36, 37, 38, 53}) EXPECT_FALSE(rig.host.hidden(n)) << n;
    EXPECT_TRUE(rig.host.hidden(54));
    rig.touch("Add a Sparkle", "1");
    EXPECT_FALSE(rig.host.hidden(54));
    rig.touch("35", "5");  // Image
    for (int n : {49, 52, 51, 36}) EXPECT_FALSE(rig.host.hidden(n)) << n;
    for (int n : {46, 42, 50, 53, 54, 38}) EXPECT_TRUE(rig.host.hidden(n)) << n;

    rig.touch("Wind   ", "1");
    for (int n : {79, 81, 77, 83, 84}) EXPECT_FALSE(rig.host.hidden(n)) << n;
    rig.touch("Multi Directional", "1");
    EXPECT_TRUE(rig.host.hidden(83));
    rig.touch("Gravity   ", "0");
    EXPECT_TRUE(rig.host.hidden(74));
    EXPECT_TRUE(rig.host.hidden(75));

    rig.touch("7", "4");  // Setup Matte
    for (int n : {13, 8, 14, 15, 16, 17, 18}) EXPECT_TRUE(rig.host.hidden(n)) << n;
    for (int n : {9, 10, 11}) EXPECT_FALSE(rig.host.hidden(n)) << n;
    rig.touch("7", "2");  // Only Save Flows
    for (int n : {9, 10, 11, 14, 15, 16, 18}) EXPECT_TRUE(rig.host.hidden(n)) << n;
    EXPECT_FALSE(rig.host.hidden(8));
    rig.touch("7", "3");  // Reuse Flows
    EXPECT_TRUE(rig.host.hidden(8));
    EXPECT_FALSE(rig.host.hidden(14));
}

// The colour's percent sliders and its swatch follow each other at the
// host's depth.
TEST(BrisanePanel, ColourSlidersAndSwatch) {
    struct Case {
        int bits;
        const char* percent;
        int byte;
        int back;  // the slider from a swatch byte of 255
    } cases[] = {{8, "100", 255, 100}, {8, "50", 127, 100}, {12, "100", 255, 99}, {12, "50", 127, 99}};
    for (const Case& c : cases) {
        Rig rig(black, c.bits);
        rig.load();
        rig.set("Auto Preview", "0");
        rig.touch("44", c.percent);
        const SparkColorStruct* swatch = rig.host.find(42, ControlKind::Color)->as_color();
        EXPECT_EQ(swatch->Green, c.byte) << c.bits << " " << c.percent;
        EXPECT_EQ(swatch->Red, 0);
        rig.touch("42", "255,0,0");
        EXPECT_FLOAT_EQ(rig.host.find(43, ControlKind::Float)->as_float()->Value, static_cast<float>(c.back))
            << c.bits;
        EXPECT_FLOAT_EQ(rig.host.find(44, ControlKind::Float)->as_float()->Value, 0.0f);
    }
}

// ---------------------------------------------------------------------------
// The birth key.

// A matte of five grey levels in vertical bands; the key (luma strictly
// between Low and High) keeps two of them. With no motion every keyed grid
// pixel gets a white point, and nothing else lights.
TEST(BrisaneBirths, BornOnlyOnKeyedGridPixels) {
    static const int levels[] = {0, 60, 128, 200, 255};
    // The last row and column stay dark: a trace there is clamped one pixel in.
    auto matte = [](int, int x, int y, int) {
        return x == kW - 1 || y == kH - 1 ? 0 : levels[((x + y / 3) / 5) % 5];
    };
    for (int step : {1, 3}) {
        Rig rig(matte);
        write_constant_store(rig, 1, kFrames, 0, 0);
        rig.load();
        rig.plain_points();
        rig.set("Step Over", std::to_string(step));
        rig.set("Luminance Low", "0.4");
        rig.set("Luminance High", "0.9");
        EXPECT_TRUE(all_zero(rig.render(1)));  // one field: nothing to trace
        std::vector<uint8_t> img = rig.render(2);
        EXPECT_EQ(rig.status(), "Ready.");

        // numpy: the 8-bit matte widened to 16 bits, the integer luma, the
        // strict band and the grid.
        std::vector<uint8_t> m = host_frame(matte, 2, 8);
        std::string raw = rig.home.home() + "/matte.raw";
        kxtest::write_file(raw, std::string(m.begin(), m.end()));
        std::ostringstream py;
        py << "import numpy as np\n"
           << "m = np.fromfile('" << raw << "', dtype=np.uint8).reshape(" << kH << "," << kW << ",3).astype(np.int64)\n"
           << "m16 = m * 257\n"
           << "luma = (5 * m16[:,:,0] + 8 * m16[:,:,1] + 3 * m16[:,:,2]) >> 4\n"
           << "lo, hi = int(0.4 * 65535), int(0.9 * 65535)\n"
           << "key = np.where((luma >= lo) & (luma <= hi), luma, 0)\n"
           << "ok = (key > 0.4 * 65535) & (key < 0.9 * 65535)\n"
           << "grid = np.zeros_like(ok)\n"
           << "grid[::" << step << ", ::" << step << "] = True\n"
           << "ys, xs = np.nonzero(ok & grid)\n"
           << "print(len(xs))\n"
           << "print(' '.join('%d,%d' % (x, y) for x, y in zip(xs, ys)))\n";
        std::istringstream out(python(py.str(), rig.home.home()));
        size_t count = 0;
        out >> count;
        std::set<std::pair<int, int>> expected;
        std::string pair;
        while (out >> pair) {
            int x = 0, y = 0;
            ASSERT_EQ(std::sscanf(pair.c_str(), "%d,%d", &x, &y), 2);
            expected.insert({x, y});
        }
        ASSERT_EQ(expected.size(), count);
        ASSERT_GT(count, 0u);
        EXPECT_EQ(lit(img), expected) << "step " << step;
        int dim = 0;
        for (const auto& [x, y] : expected) dim += brightness(img, x, y) < 3 * 250;
        EXPECT_EQ(dim, 0);
    }
}

// "Luminance Low" 0 keeps no pixel of matte value 0 (the test is strict);
// types 3 and 5 draw no particles, and 5 shows the keyed matte.
TEST(BrisaneBirths, StrictKeyAndTypesWithoutParticles) {
    auto matte = [](int, int x, int, int) { return x < kW / 2 ? 0 : 128; };
    Rig rig(matte);
    write_constant_store(rig, 1, kFrames, 0, 0);
    rig.load();
    rig.plain_points();
    rig.set("Luminance Low", "0");
    rig.set("Luminance High", "1");
    rig.render(1);
    auto s = lit(rig.render(2));
    ASSERT_FALSE(s.empty());
    for (const auto& [x, y] : s) EXPECT_GE(x, kW / 2);

    rig.set("Luminance High", "0.3");
    rig.set("Luminance Low", "1");  // swapped bounds key the same band
    for (int type : {2, 4}) {       // Only Save Flows needs a service; Setup Matte does not
        rig.set("7", std::to_string(type));
        std::vector<uint8_t> img = rig.render(3);
        if (type == 4) {
            EXPECT_NEAR(at(img, kW - 3, 5, 0), 128, 1);
            EXPECT_EQ(at(img, 3, 5, 0), 0);
            EXPECT_EQ(rig.status(), "Ready.");
        } else {
            EXPECT_TRUE(all_zero(img));
        }
    }
}

// ---------------------------------------------------------------------------
// Motion.

// One keyed pixel on frame 2 only; the stored flow moves everything 3 pixels
// right a frame. The points born along the traced segment move by the
// displacement of the trace each frame: "Vel Scale" -100 carries them with
// the flow, 100 against it.
TEST(BrisaneMotion, PointsMoveByTheFlow) {
    constexpr int kx = 30, ky = 20, kStep = 3;
    auto matte = [](int frame, int x, int y, int) { return frame == 2 && x == kx && y == ky ? 255 : 0; };
    for (int sign : {-1, 1}) {
        Rig rig(matte);
        write_constant_store(rig, 1, kFrames, kStep, 0);
        rig.load();
        rig.plain_points();
        rig.set("21", "20");
        rig.set("Vel Scale", sign < 0 ? "-100" : "100");
        rig.render(1);
        auto born = lit(rig.render(2));
        ASSERT_FALSE(born.empty());
        // Born on the backward trace x - 3 .. x, then moved once.
        int d = -sign * kStep;
        for (const auto& [x, y] : born) {
            EXPECT_EQ(y, ky);
            EXPECT_GE(x, kx - kStep + d);
            EXPECT_LE(x, kx + d);
        }
        for (int f = 3; f <= 5; ++f) {
            std::set<std::pair<int, int>> moved;
            for (const auto& [x, y] : born) moved.insert({x + d * (f - 2), y});
            EXPECT_EQ(lit(rig.render(f)), moved) << "frame " << f << " sign " << sign;
        }
    }
}

// The stored flow changes every frame and turns round at frame 4; one
// pixel is keyed on every frame, and points live one update, carried one
// step along the displacement they were born on ("Vel Scale" -100). At
// frame n the trace (Shutter 2) goes back from the keyed pixel by the
// motion from frame n - 1 to n, then by the field of frame n at that
// step's end: the points lie on those two segments, each moved one step
// along its own motion, and so on no other frame's.
TEST(BrisaneMotion, EachFramesPointsFollowItsOwnFlow) {
    constexpr int kx = 30, ky = 20, kLast = 8;
    // Motion n: from frame n to frame n + 1, the field the store keeps for
    // frame n (file n + 1).
    constexpr int kMotion[kLast + 1][2] = {{0, 0},  {3, 0},   {0, 3},  {2, 3}, {-3, 0},
                                           {-2, -3}, {0, -3}, {3, -2}, {-3, 2}};
    Rig rig([](int, int x, int y, int) { return x == kx && y == ky ? 255 : 0; });
    for (int n = 1; n <= kLast; ++n) write_constant_store(rig, n + 1, n + 1, kMotion[n][0], kMotion[n][1]);
    rig.load();
    rig.plain_points();
    rig.set("21", "20");
    rig.set("Lifetime", "2");
    rig.set("Vel Scale", "-100");
    // Within a pixel of the segment from (x0, y0) to (x0 + u, y0 + v).
    auto on_segment = [](int x, int y, int x0, int y0, int u, int v) {
        const double across = std::abs((x - x0) * v - (y - y0) * u) / std::hypot(u, v);
        return x >= std::min(x0, x0 + u) && x <= std::max(x0, x0 + u) && y >= std::min(y0, y0 + v) &&
               y <= std::max(y0, y0 + v) && across <= 1.0;
    };
    EXPECT_TRUE(all_zero(rig.render(1))) << "one field: nothing traced";
    for (int n = 2; n <= kLast; ++n) {
        const int u1 = kMotion[n - 1][0], v1 = kMotion[n - 1][1], u2 = kMotion[n][0], v2 = kMotion[n][1];
        const std::set<std::pair<int, int>> points = lit(rig.render(n));
        EXPECT_EQ(rig.status(), "Ready.") << "frame " << n;
        int first = 0;
        for (const auto& [x, y] : points) {
            // Born on key .. key - m1, moved by m1; born on key - m1 ..
            // key - m1 - m2, moved by m2.
            const bool one = on_segment(x, y, kx, ky, u1, v1);
            const bool two = on_segment(x, y, kx - u1, ky - v1, u2, v2);
            first += one;
            EXPECT_TRUE(one || two) << "frame " << n << ": a point at (" << x << ", " << y
                                    << "), off the traces of the motions (" << u1 << ", " << v1 << ") and (" << u2
                                    << ", " << v2 << ")";
        }
        EXPECT_GE(first, 3) << "frame " << n << ": the points spread along the motion into the frame";
    }
}

// Gravity alone, from rest: the row of the one particle follows the
// integration v += g, y += v, checked against a numpy model of both birth
// velocities the path allows (the gravity gathered along a path of the
// same pixel twice is 0 or half a step).
TEST(BrisaneMotion, GravityFollowsTheIntegration) {
    constexpr int kx = 20, ky = 5;
    auto matte = [](int frame, int x, int y, int) { return frame == 2 && x == kx && y == ky ? 255 : 0; };
    for (const char* friction : {"0", "0.1"}) {
        Rig rig(matte);
        write_constant_store(rig, 1, kFrames, 0, 0);
        rig.load();
        rig.plain_points();
        rig.set("21", "1");
        rig.set("Gravity   ", "1");
        rig.set("74", "0.4");
        rig.set("Grav Angle", "90");
        if (std::string(friction) != "0") {
            rig.set("Friction   ", "1");
            rig.set("72", friction);
        }
        // The birth scatter (radius width x 0.0015 x 0.5 < 0.05 pixels)
        // shifts the whole path a little: each frame's row is one of the
        // rows that the model's y, give or take that, rounds to.
        std::ostringstream py;
        py << "import numpy as np\n"
           << "g, f, r = np.float32(0.4), np.float32(" << friction << "), 0.05\n"
           << "gy = np.float32(np.sin(90 * 3.14159 / 180))\n"
           << "for q in (np.float32(0.0), np.float32(0.5)):\n"
           << "    vy, y, rows = q * g * gy, np.float32(" << ky << "), []\n"
           << "    for m in range(6):\n"
           << "        vy = np.float32(vy - f * vy + g * gy); y = np.float32(y + vy)\n"
           << "        rows += [int(y - r + 0.5), int(y + r + 0.5)]\n"
           << "    print(' '.join(map(str, rows)))\n";
        std::istringstream out(python(py.str(), rig.home.home()));
        std::vector<std::vector<int>> candidates(2, std::vector<int>(12));
        for (auto& c : candidates)
            for (int& r : c) out >> r;
        rig.render(1);
        std::vector<int> rows;
        for (int f = 2; f <= 7; ++f) {
            auto s = lit(rig.render(f));
            ASSERT_EQ(s.size(), 1u) << "frame " << f;
            EXPECT_EQ(s.begin()->first, kx);
            rows.push_back(s.begin()->second);
        }
        auto fits = [&rows](const std::vector<int>& c) {
            for (size_t m = 0; m < rows.size(); ++m)
                if (rows[m] < c[2 * m] || rows[m] > c[2 * m + 1]) return false;
            return true;
        };
        EXPECT_TRUE(fits(candidates[0]) || fits(candidates[1]))
            << "friction " << friction << ": rows " << rows[0] << " " << rows[1] << " " << rows[2] << " "
            << rows[3] << " " << rows[4] << " " << rows[5];
    }
}

// Lifetime 1: born and dead at the first update, so never drawn. The same
// frame rendered again with the same carried particles repeats its births.
TEST(BrisaneMotion, ShortLivesAndRepeatableFrames) {
    auto matte = [](int, int x, int y, int) { return x > 20 && x < 40 && y > 10 && y < 30 ? 255 : 0; };
    {
        Rig rig(matte);
        write_constant_store(rig, 1, kFrames, 2, 1);
        rig.load();
        rig.plain_points();
        rig.set("23", "1");
        rig.render(1);
        EXPECT_TRUE(all_zero(rig.render(2)));
        EXPECT_TRUE(all_zero(rig.render(3)));
    }
    {
        Rig rig(matte);
        write_constant_store(rig, 1, kFrames, 2, 1);
        rig.load();
        rig.set("7", "3");
        rig.set("Restart On Process", "1");
        rig.set("Auto Preview", "0");
        rig.render(1);
        std::vector<uint8_t> first = rig.render(2);
        EXPECT_FALSE(all_zero(first));
        // A restart drops the particles and empties the ring; frames 1 and 2
        // again give the same picture.
        std::string error;
        ASSERT_TRUE(rig.host.push("Restart", error)) << error;
        rig.render(1);
        EXPECT_EQ(rig.render(2), first);
    }
}

// Every look draws something on a moving, keyed block (the Image look with
// a sprite from input 5, an all-black input 5 giving none), and a second
// render of the same frame after a restart repeats it.
TEST(BrisaneMotion, EveryLookDraws) {
    auto matte = [](int, int x, int y, int) { return x > 16 && x < 44 && y > 12 && y < 36 ? 230 : 0; };
    for (int look = 0; look < 7; ++look) {
        for (bool sprite : {true, false}) {
            if (look != 5 && !sprite) continue;
            Rig rig(matte);
            if (sprite)
                rig.host.set_clip(4, clip_of([](int, int x, int y, int c) {
                    return x > 20 && x < 40 && y > 14 && y < 30 ? 100 + 40 * c : 0;
                }, 8));
            write_constant_store(rig, 1, kFrames, 2, -1);
            rig.load();
            rig.set("Auto Preview", "0");
            rig.set("7", "3");
            rig.set("35", std::to_string(look));
            rig.set("43", "80");
            rig.touch("43", "80");
            rig.set("Add a Sparkle", "1");
            rig.set("Step Over", "4");
            rig.set("Wind   ", "1");
            rig.set("Multi Directional", look % 2 ? "1" : "0");
            std::vector<uint8_t> img;
            for (int f = 1; f <= 4; ++f) img = rig.render(f);
            EXPECT_EQ(all_zero(img), !sprite) << "look " << look;
        }
    }
}

// The host's band count does not change the picture: every list is born,
// moved and drawn whatever the number of workers; a streak's anti-aliasing
// neighbour across a band edge included.
TEST(BrisaneMotion, SameFramesWithOneOrManyWorkers) {
    auto matte = [](int, int x, int y, int) { return x > 10 && x < 50 && y > 8 && y < 40 ? 220 : 0; };
    for (const char* look : {"2", "3"}) {  // Streak, Lump
        std::vector<std::vector<uint8_t>> runs;
        for (int procs : {1, 3, 7}) {
            Rig rig(matte, 8, procs);
            write_constant_store(rig, 1, kFrames, 1.5f, 0.5f);
            rig.load();
            rig.set("7", "3");
            rig.set("35", look);
            rig.set("Step Over", "3");
            rig.set("Streak Scale", "400");
            std::vector<uint8_t> img;
            for (int f = 1; f <= 5; ++f) img = rig.render(f);
            EXPECT_FALSE(all_zero(img));
            runs.push_back(img);
        }
        auto differing = [&runs](size_t k) {
            size_t n = 0;
            for (size_t i = 0; i < runs[0].size(); ++i) n += runs[0][i] != runs[k][i];
            return n;
        };
        EXPECT_EQ(differing(1), 0u) << "look " << look << ", 3 workers";
        EXPECT_EQ(differing(2), 0u) << "look " << look << ", 7 workers";
    }
}

// A frame of the size of the one before makes no block of a frame's size
// for its keyed matte: the matte is kept from frame to frame.
TEST(BrisaneFrames, LaterFramesOfOneSizeMakeNoFrameSizedBlock) {
    if (!kxtest::LargeAllocations::available()) GTEST_SKIP() << "no allocation hooks in this build";
    auto matte = [](int, int x, int y, int) { return x > 10 && x < 50 && y > 8 && y < 40 ? 220 : 0; };
    Rig rig(matte, 8, 3);
    rig.load();
    rig.set("7", "4");  // Setup Matte: the keyed matte is the picture
    rig.set("11", "1.5");  // Brightness
    for (int f = 1; f <= 3; ++f) rig.render(f);
    rig.host.transcript().keep_lines(false);  // the effect's blocks, not the test host's log
    // A four-channel 16-bit image of the frame; the host's frames are smaller.
    kxtest::LargeAllocations blocks(static_cast<size_t>(kW) * kH * 8);
    for (int f = 4; f <= 6; ++f) rig.render(f);
    EXPECT_EQ(blocks.count(), 0);
}

// A smaller proxy keeps the particles where they were relative to the frame
// and empties the ring: the frame after the change draws the old points,
// rescaled, and gives no births.
TEST(BrisaneMotion, ProxyChangeRemapsTheParticles) {
    constexpr int kx = 20, ky = 10;
    auto matte = [](int, int x, int y, int) { return x == kx && y == ky ? 255 : 0; };
    Rig rig(matte);
    write_constant_store(rig, 1, 3, 0, 0);
    rig.load();
    rig.plain_points();
    rig.render(1);
    EXPECT_EQ(lit(rig.render(2)), (std::set<std::pair<int, int>>{{kx, ky}}));
    // Half-size fields for the frames at 1/2.
    image_data* f = image_data_create(kW / 2, kH / 2, 4, IMAGE_TYPE_FLOAT, 1);
    ASSERT_NE(f, nullptr);
    image_data_zero(f);
    for (int n = 4; n <= 6; ++n) {
        std::string path = rig.store_path(n);
        ASSERT_TRUE(image_write_file(path.data(), f, false));
    }
    image_data_delete(f);
    rig.set("33", "1");  // 1/2
    std::vector<uint8_t> img = rig.render(3);
    // The host shows the half-size result doubled: the point at (10, 5) of
    // the proxy frame covers (20..21, 10..11).
    auto s = lit(img);
    ASSERT_FALSE(s.empty());
    for (const auto& [x, y] : s) {
        EXPECT_GE(x, kx - 1);
        EXPECT_LE(x, kx + 1);
        EXPECT_GE(y, ky - 1);
        EXPECT_LE(y, ky + 1);
    }
}

// ---------------------------------------------------------------------------
// Overlay and pen. Wind Source at (20%, 40%) and Target at (80%, 40%) of a
// 64 x 48 frame: (12.8, 19.2) and (51.2, 19.2); with a spread of 60 the
// cone's first handle is 30 degrees below the axis, clear of the target.

TEST(BrisanePen, SpreadHandlesAndWindWidgets) {
    Rig rig(black);
    rig.load();
    rig.set("7", "3");
    rig.set("Auto Preview", "0");
    std::string error;
    std::vector<uint8_t> rgb;
    int cw = 0, ch = 0;
    float hx = 12.8f + 38.4f * std::cos(-5 * 3.14159265f / 180), hy = 19.2f + 38.4f * std::sin(-5 * 3.14159265f / 180);
    // Wind off: nothing reacts.
    ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
    ASSERT_TRUE(rig.host.interact(1, hx, hy, error)) << error;
    ASSERT_TRUE(rig.host.interact(1, 0, 19.2f, error)) << error;
    ASSERT_TRUE(rig.host.interact(0, 0, 19.2f, error)) << error;
    EXPECT_FLOAT_EQ(rig.host.find(83, ControlKind::Float)->as_float()->Value, 10.0f);

    rig.touch("Wind   ", "1");
    rig.set("Wind Spread", "60");
    struct Case {
        float x, y, spread;
    } cases[] = {{0, 19.2f, 180}, {12.8f, 19.2f, 180}};  // behind the source: the control's end
    for (const Case& c : cases) {
        ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
        float spread = rig.host.find(83, ControlKind::Float)->as_float()->Value;
        float a = spread / 2 * 3.14159265f / 180;
        hx = 12.8f + 38.4f * std::cos(-a);
        hy = 19.2f + 38.4f * std::sin(-a);
        ASSERT_TRUE(rig.host.interact(1, hx, hy, error)) << error;
        ASSERT_TRUE(rig.host.interact(1, c.x, c.y, error)) << error;
        EXPECT_NEAR(rig.host.find(83, ControlKind::Float)->as_float()->Value, c.spread, 0.05) << c.x;
        ASSERT_TRUE(rig.host.interact(0, c.x, c.y, error)) << error;
        EXPECT_FLOAT_EQ(rig.host.find(81, ControlKind::Float)->as_float()->Value, 80.0f);
        rig.set("Wind Spread", "60");
    }
    // Multi Directional: no cone, so the handles are parked out of reach.
    rig.touch("Multi Directional", "1");
    ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
    hx = 12.8f + 38.4f * std::cos(-30 * 3.14159265f / 180);
    hy = 19.2f + 38.4f * std::sin(-30 * 3.14159265f / 180);
    ASSERT_TRUE(rig.host.interact(1, hx, hy, error)) << error;
    ASSERT_TRUE(rig.host.interact(1, 0, 19.2f, error)) << error;
    ASSERT_TRUE(rig.host.interact(0, 0, 19.2f, error)) << error;
    EXPECT_FLOAT_EQ(rig.host.find(83, ControlKind::Float)->as_float()->Value, 60.0f);
}

// ---------------------------------------------------------------------------
// Finishing passes and the framework's paths.

TEST(BrisaneFrames, ObscureCompositeBlendAndDepths) {
    auto matte = [](int, int, int, int) { return 200; };
    {
        Rig rig(matte);
        write_constant_store(rig, 1, kFrames, 0, 0);
        rig.load();
        rig.plain_points();
        rig.set("Luminance Low", "0.5");
        rig.set("Step Over", "4");
        rig.set("Obscure", "1");
        rig.set("Obscurity", "1");
        rig.render(1);
        auto s = lit(rig.render(2));
        ASSERT_FALSE(s.empty());
        for (const auto& [x, y] : s) EXPECT_LT(x, kW / 2);
        rig.set("Obscurity", "-1");  // the inverted matte keeps the other half
        s = lit(rig.render(3));
        ASSERT_FALSE(s.empty());
        for (const auto& [x, y] : s) EXPECT_GE(x, kW / 2);
        // Composite: the background where no particle is, white points on it.
        rig.set("Obscure", "0");
        rig.set("Composite", "1");
        std::vector<uint8_t> img = rig.render(4);
        EXPECT_EQ(at(img, 1, 1, 0), 30);
        EXPECT_EQ(at(img, 1, 1, 2), 130);
        EXPECT_EQ(at(img, 4, 4, 2), 255);
    }
    // Blend 100 gives the input back at both depths.
    for (int bits : {8, 12}) {
        Rig rig(matte, bits);
        write_constant_store(rig, 1, kFrames, 1, 0);
        rig.load();
        rig.set("7", "3");
        rig.set("Blend", "100");
        rig.render(1);
        std::vector<uint8_t> out = rig.render(2);
        EXPECT_EQ(out, rig.host.input(0)) << bits;
    }
}

// Without a service every flow type reports it, leaves a black frame and
// tries again on the next frame.
TEST(BrisaneFrames, NoServiceIsReported) {
    Rig rig([](int, int, int, int) { return 255; });
    int port = kxtest::free_tcp_port();
    std::string spec = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(set_variable("FLOW_SERVER", spec.c_str()));
    rig.load();
    EXPECT_TRUE(all_zero(rig.render(1)));
    EXPECT_EQ(rig.status(), "E: No Orvisk: FLOW_CANNOT_CONNECT.");
    bool said = false;
    for (const std::string& e : rig.host.messages())
        said |= e.find("Cannot contact/open Orvisk service on " + spec + ". Reason UNKNOWN.") != std::string::npos;
    EXPECT_TRUE(said);
    rig.render(2);
    EXPECT_EQ(rig.status(), "E: No Orvisk: FLOW_CANNOT_CONNECT.");
    rig.set("7", "3");
    EXPECT_TRUE(all_zero(rig.render(3)));
    EXPECT_EQ(rig.status(), "E: Stored flow field " + rig.store_path(4) + " is missing.");
    set_variable("FLOW_SERVER", "");
}

// The tuning preset writes its row into the hidden tuning controls.
TEST(BrisaneFrames, TuningPresetBest) {
    Rig rig(black);
    rig.load();
    std::string error;
    const Control* preset = rig.host.find(95, ControlKind::Pup);
    ASSERT_NE(preset, nullptr);
    preset->as_pup()->Value = 3;
    rig.host.call_callback(*preset, 1);
    EXPECT_EQ(rig.host.find(96, ControlKind::Pup)->as_pup()->Value, 1);
    EXPECT_EQ(rig.host.find(104, ControlKind::Int)->as_int()->Value, 100);
    EXPECT_EQ(rig.host.find(98, ControlKind::Int)->as_int()->Value, 24);
    EXPECT_FLOAT_EQ(rig.host.find(99, ControlKind::Float)->as_float()->Value, 50.0f);
    EXPECT_EQ(rig.host.find(111, ControlKind::Pup)->as_pup()->Value, 0);
}

// ---------------------------------------------------------------------------
// A real orvisk.

class BrisaneOrvisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
        port_ = kxtest::free_tcp_port();
        pid_ = fork();
        if (pid_ == 0) {
            setenv("KX_HOME_DIR", service_home_.path().c_str(), 1);
            int devnull = ::open("/dev/null", O_WRONLY);
            dup2(devnull, 1);
            dup2(devnull, 2);
            std::string port = std::to_string(port_);
            execl(kOrvisk.c_str(), "orvisk", "-noservice", "-p", port.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        ASSERT_GT(pid_, 0);
        ASSERT_TRUE(wait_for_ping()) << "orvisk did not come up on port " << port_;
    }

    void TearDown() override {
        set_variable("FLOW_SERVER", "");
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        int status;
        for (int k = 0; k < 100; ++k) {
            if (waitpid(pid_, &status, WNOHANG) == pid_) return;
            usleep(50000);
        }
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
    }

    bool wait_for_ping() {
        int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(static_cast<uint16_t>(port_));
        bool up = false;
        for (int k = 0; k < 100 && !up; ++k) {
            sendto(fd, "?", 1, 0, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 100) > 0) {
                char buf[800];
                up = recv(fd, buf, sizeof buf, 0) > 0;
            }
        }
        close(fd);
        return up;
    }

    std::string spec() const { return "127.0.0.1:" + std::to_string(port_); }

    kxtest::TempDir service_home_;
    int port_ = 0;
    pid_t pid_ = -1;
};

// The whole picture, a smooth texture, moves 4 pixels right a frame; a
// patch in the middle is keyed on frame 3 only (the first frame's backward
// flow would look before the clip). The flow comes from the service (and is
// saved to the store); the points born there travel with the picture.
TEST_F(BrisaneOrvisk, PointsTravelWithTheMeasuredFlow) {
    constexpr int kStep = 4;
    Picture clip = [](int frame, int x, int y, int c) {
        double u = 2 * 3.14159265 * (x - kStep * frame) / 16.0, v = 2 * 3.14159265 * y / 12.0;
        return static_cast<int>(120 + 50 * std::sin(u) * std::cos(v) + 30 * std::cos(0.5 * u + v)) + 5 * c;
    };
    Picture matte = [](int frame, int x, int y, int) {
        return frame == 3 && x >= 28 && x < 34 && y >= 20 && y < 26 ? 255 : 0;
    };
    Rig rig(matte, 8, 1);
    rig.host.set_clip(0, clip_of(clip, 8));
    ASSERT_TRUE(set_variable("FLOW_SERVER", spec().c_str()));
    mkdir((rig.home.home() + "/flow_store").c_str(), 0755);
    rig.load();
    rig.plain_points();
    rig.set("7", "1");   // Direct and Save Flows
    rig.set("96", "0");  // full resolution
    rig.set("Iterations", "100");
    rig.set("Stages", "24");
    rig.set("Vel Scale", "-100");
    rig.set("21", "10");
    auto centroid = [](const std::set<std::pair<int, int>>& s, double& cx, double& cy) {
        cx = cy = 0;
        for (const auto& [x, y] : s) {
            cx += x;
            cy += y;
        }
        cx /= static_cast<double>(s.size());
        cy /= static_cast<double>(s.size());
    };
    EXPECT_TRUE(all_zero(rig.render(1)));
    EXPECT_EQ(rig.status(), "Ready.");
    EXPECT_TRUE(all_zero(rig.render(2)));
    double px = 0, py = 0;
    for (int f = 3; f <= 5; ++f) {
        auto s = lit(rig.render(f));
        EXPECT_EQ(rig.status(), "Ready.") << f;
        ASSERT_FALSE(s.empty()) << f;
        double cx, cy;
        centroid(s, cx, cy);
        if (f > 3) {
            EXPECT_NEAR(cx - px, kStep, 1.5) << f;
            EXPECT_NEAR(cy - py, 0, 1.0) << f;
        }
        px = cx;
        py = cy;
    }
    EXPECT_EQ(access(rig.store_path(3).c_str(), R_OK), 0);
}

}  // namespace
