// Kx-Quolt end to end through the stand-in host: its panel, the matte key,
// the failure paths of the service connection, trails drawn from a flow
// store of known motion, and trails from a real orvisk on a clip with a
// square moving a known amount a frame.
#include "Quolt.h"
#include "flow_client.h"
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "kx_variables.h"
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <arpa/inet.h>
#include <dlfcn.h>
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
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sparkhost::Control;
using sparkhost::ControlKind;
using sparkhost::Host;

const std::string kPlugin = std::string(KX_BUILD_DIR) + "/plugins/Kx-Quolt.spark_x86_64";
const std::string kOrvisk = std::string(KX_BUILD_DIR) + "/bin/orvisk";
const std::string kReference = std::string(KX_SOURCE_DIR) + "/tests/quolt/quolt_trail_reference.py";

// The clip: a textured square moving kStep pixels to the right every frame
// on a dark background; the matte clip holds the same square in white.
constexpr int kW = 64, kH = 48, kSide = 12, kSquareY = 18, kStep = 4, kFrames = 10;
int square_x(int frame) { return 12 + kStep * (frame - 1); }
bool in_square(int frame, int x, int y) {
    int u = x - square_x(frame), v = y - kSquareY;
    return u >= 0 && u < kSide && v >= 0 && v < kSide;
}

using Picture = int (*)(int frame, int x, int y, int c);  // 8-bit value

int input_value(int frame, int x, int y, int c) {
    if (!in_square(frame, x, y)) return 20 + c * 5;
    return 120 + 5 * (x - square_x(frame)) + 4 * (y - kSquareY) + 10 * c;
}
int matte_value(int frame, int x, int y, int) { return in_square(frame, x, y) ? 255 : 0; }
int background_value(int, int, int, int c) { return 40 + 40 * c; }
int obscure_value(int, int x, int, int) { return x < kW / 2 ? 255 : 0; }

std::vector<uint8_t> host_frame(Picture p, int frame, int depth) {
    return plugintest::make_frame(kW, kH, depth, [p, frame](int x, int y, int c) { return p(frame, x, y, c); });
}

sparkhost::Clip clip_of(Picture p, int depth) { return plugintest::clip_of(kW, kH, depth, kFrames, p); }

// A host with Kx-Quolt's four clips; the home (and the work area) lives in
// a temporary directory from before the plug-in is loaded.
struct Rig {
    kxtest::ScopedKxHome home;
    Host host;
    int depth;
    explicit Rig(int bits = 8, int procs = 3) : depth(bits) {
        host.set_frame_size(kW, kH);
        host.set_depth(bits);
        host.set_processors(procs);
        host.set_frame_range(1, kFrames - 1);
        host.set_clip(0, clip_of(input_value, bits));
        host.set_clip(1, clip_of(background_value, bits));
        host.set_clip(2, clip_of(matte_value, bits));
        host.set_clip(3, clip_of(obscure_value, bits));
    }
    void load() { plugintest::load(host, kPlugin); }
    void set(const std::string& name, const std::string& value) { plugintest::set(host, name, value); }
    void touch(const std::string& name, const std::string& value) { plugintest::touch(host, name, value); }
    std::vector<uint8_t> render(int frame) { return plugintest::render(host, frame); }
    std::string status() const { return host.find(13, ControlKind::String)->as_string()->Value; }
    std::string store_path(int number) const {
        char name[32];
        std::snprintf(name, sizeof name, "flowa_%04d.tkx", number);
        return home.home() + "/flow_store/" + name;
    }
};

// 8-bit channel c of pixel (x, y) of a result.
int at(const std::vector<uint8_t>& img, int x, int y, int c) { return img[(static_cast<size_t>(y) * kW + x) * 3 + c]; }
int brightness(const std::vector<uint8_t>& img, int x, int y) { return at(img, x, y, 0) + at(img, x, y, 1) + at(img, x, y, 2); }
bool all_zero(const std::vector<uint8_t>& img) {
    return std::all_of(img.begin(), img.end(), [](uint8_t b) { return b == 0; });
}

// Writes flow-store files first..last of a constant motion (u, v) a frame:
// forward (u, v), backward (-u, -v).
void write_constant_store(const Rig& rig, int first, int last, float u, float v, int w = kW, int h = kH) {
    mkdir((rig.home.home() + "/flow_store").c_str(), 0755);
    image_data* f = image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1);
    ASSERT_NE(f, nullptr);
    float* p = static_cast<float*>(f->data);
    for (int i = 0; i < w * h; ++i) {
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

// The lit pixels of a result lie in the box left of the square of `frame`
// that `passes` steps of kStep pixels sweep, give or take the anti-aliased
// edge; the columns just left of the square are lit.
void expect_trail(const std::vector<uint8_t>& img, int frame, int passes, const std::string& what) {
    int x0 = square_x(frame);
    int left = x0 - kStep * passes, right = x0 + kSide - 1;
    int stray = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) {
            bool inside = x >= left - 1 && x <= right + 1 && y >= kSquareY - 1 && y <= kSquareY + kSide;
            if (!inside && brightness(img, x, y) > 0) ++stray;
        }
    EXPECT_EQ(stray, 0) << what << ": lit pixels outside the swept box";
    int mid = kSquareY + kSide / 2;
    for (int x = left + 1; x < x0; ++x) EXPECT_GT(brightness(img, x, mid), 0) << what << ": column " << x;
    if (left - 2 >= 0) {
        EXPECT_EQ(brightness(img, left - 2, mid), 0) << what << ": beyond the trail";
    }
}

// ---------------------------------------------------------------------------

TEST(QuoltPanel, PagesClipsAndControls) {
    Rig rig;
    rig.load();
    Host& h = rig.host;
    EXPECT_EQ(h.clip_count(), 4);
    EXPECT_EQ(h.page_titles().at(0), "Quolt");
    EXPECT_EQ(h.page_titles().at(1), "Tuning");
    EXPECT_EQ(h.page_titles().at(3), "Import AIFF");
    EXPECT_EQ(h.clip_titles().at(0), "Trail");
    EXPECT_EQ(h.clip_titles().at(1), "Back");
    EXPECT_EQ(h.clip_titles().at(2), "Matte");

    struct Row {
        int n;
        ControlKind kind;
        const char* title;
        double value, min, max;
        int flags;
    } rows[] = {
        {9, ControlKind::Float, "Luminance Low: 0.80", 0.8, 0, 1, 0},
        {10, ControlKind::Float, "Luminance High: 1.00", 1, 0, 1, 0},
        {11, ControlKind::Float, "Brightness: 1.00", 1, 0, 10, 0},
        {14, ControlKind::Float, "Transparency: 50.00", 50, 0, 100, 0},
        {15, ControlKind::Float, "Fade Rate: 1.00", 1, 0.1, 10, 0},
        {16, ControlKind::Int, "Shutter: 10", 10, 2, 100, 8},
        {17, ControlKind::Int, "Step Over: 1", 1, 1, 20, 0},
        {22, ControlKind::Float, "Blur: 1.00", 1, 0, 10, 0},
        {24, ControlKind::Float, "Obscurity: 0.00", 0, -1, 1, 0},
        {38, ControlKind::Int, "Stages: 2", 2, 1, 24, 8},
        {39, ControlKind::Float, "Smoothness: 50.000", 50, 1, 100, 8},
        {44, ControlKind::Int, "Iterations: 8", 8, 2, 100, 8},
        {49, ControlKind::Float, "Centre X: 50.00", 50, -100, 150, 8},
        {50, ControlKind::Float, "Centre Y: 50.00", 50, -100, 150, 8},
    };
    for (const Row& r : rows) {
        const Control* c = h.find(r.n, r.kind);
        ASSERT_NE(c, nullptr) << r.n;
        EXPECT_EQ(c->title(), r.title) << r.n;
        if (r.kind == ControlKind::Int) {
            EXPECT_EQ(c->as_int()->Value, r.value) << r.n;
            EXPECT_EQ(c->as_int()->Min, r.min) << r.n;
            EXPECT_EQ(c->as_int()->Max, r.max) << r.n;
            EXPECT_EQ(c->as_int()->Flags, r.flags) << r.n;
        } else {
            EXPECT_FLOAT_EQ(c->as_float()->Value, r.value) << r.n;
            EXPECT_FLOAT_EQ(c->as_float()->Min, r.min) << r.n;
            EXPECT_FLOAT_EQ(c->as_float()->Max, r.max) << r.n;
            EXPECT_EQ(c->as_float()->Flags, r.flags) << r.n;
        }
    }
    struct Pup {
        int n, value, items;
        const char* first;
    } pups[] = {{7, 0, 5, "Type: Direct  "},           {8, 0, 5, "Image: Full Frame  "},
                {35, 0, 4, "Tuning Preset: Test  "},   {36, 2, 3, "Flow Resolution: Full  "},
                {37, 0, 4, "Show Vectors: None  "},    {51, 0, 4, "InBetween Method: Forward&Backward  "}};
    for (const Pup& p : pups) {
        const Control* c = h.find(p.n, ControlKind::Pup);
        ASSERT_NE(c, nullptr) << p.n;
        EXPECT_EQ(c->as_pup()->Value, p.value) << p.n;
        EXPECT_EQ(c->as_pup()->Count, p.items) << p.n;
        EXPECT_STREQ(c->as_pup()->Titles[0], p.first) << p.n;
    }
    EXPECT_STREQ(h.find(13, ControlKind::String)->as_string()->Value, "Ready. ");
    EXPECT_STREQ(h.find(6, ControlKind::Push)->as_push()->Title, "Restart   ");
    EXPECT_EQ(h.find(34, ControlKind::Boolean)->as_boolean()->Value, 1);
    // The tuning page is greyed but for the vector display and resolution.
    for (int n : {35, 38, 39, 42, 43, 44, 49, 50, 51}) EXPECT_TRUE(h.hidden(n)) << n;
    for (int n : {36, 37}) EXPECT_FALSE(h.hidden(n)) << n;
    EXPECT_EQ(h.channel_names().at(15), "Fade Rate");
}

TEST(QuoltPanel, TypeChoosesTheVisibleControls) {
    Rig rig;
    rig.load();
    rig.render(1);  // the first frame syncs the visibility
    struct Case {
        int type;  // host value
        std::vector<int> shown, hidden;
    } cases[] = {
        {0, {8, 9, 10, 11, 13, 14, 15, 16, 17, 21, 23, 25}, {22, 24}},
        {3, {9, 10, 11, 13, 14, 15, 16, 17, 21, 23, 25}, {8, 22, 24}},
        {2, {8, 13}, {9, 10, 11, 14, 15, 16, 17, 21, 22, 23, 24, 25}},
        {4, {9, 10, 11}, {8, 13, 14, 15, 16, 17, 21, 22, 23, 24, 25}},
    };
    rig.set("Auto Preview", "0");
    for (const Case& c : cases) {
        rig.touch("7", std::to_string(c.type));
        for (int n : c.shown) EXPECT_FALSE(rig.host.hidden(n)) << "type " << c.type << " control " << n;
        for (int n : c.hidden) EXPECT_TRUE(rig.host.hidden(n)) << "type " << c.type << " control " << n;
    }
    rig.touch("7", "0");
    rig.touch("Use Blur", "1");
    rig.touch("Obscure", "1");
    EXPECT_FALSE(rig.host.hidden(22));
    EXPECT_FALSE(rig.host.hidden(24));
}

TEST(QuoltPanel, PresetFillsTheTuningPage) {
    Rig rig;
    rig.load();
    rig.set("Auto Preview", "0");
    rig.touch("35", "3");  // Best
    EXPECT_EQ(rig.host.find(36, ControlKind::Pup)->as_pup()->Value, 1);  // Half
    EXPECT_EQ(rig.host.find(44, ControlKind::Int)->as_int()->Value, 100);
    EXPECT_EQ(rig.host.find(38, ControlKind::Int)->as_int()->Value, 24);
    EXPECT_FLOAT_EQ(rig.host.find(39, ControlKind::Float)->as_float()->Value, 50);
    EXPECT_EQ(rig.host.find(42, ControlKind::Boolean)->as_boolean()->Value, 0);
    EXPECT_EQ(rig.host.find(43, ControlKind::Boolean)->as_boolean()->Value, 0);
    EXPECT_EQ(rig.host.find(51, ControlKind::Pup)->as_pup()->Value, 0);
}

// Setup Matte shows the keyed matte: a grey at luma v stays where
// Low <= v <= High (bounds in either order) and is black elsewhere.
TEST(QuoltMatte, SetupMatteKeysTheLuminanceBand) {
    for (int depth : {8, 12}) {
        Rig rig(depth);
        auto ramp = [](int, int x, int, int) { return x * 255 / (kW - 1); };
        rig.host.set_clip(2, clip_of(ramp, depth));
        rig.host.set_clip(0, clip_of(ramp, depth));
        rig.load();
        rig.set("7", "4");
        struct Case {
            const char *low, *high;
            double lo, hi;
        } cases[] = {{"0.3", "0.7", 0.3, 0.7}, {"0.7", "0.3", 0.3, 0.7}, {"0", "1", 0, 1}};
        for (const Case& c : cases) {
            rig.set("Luminance Low", c.low);
            rig.set("Luminance High", c.high);
            std::vector<uint8_t> out = rig.render(1);
            std::vector<uint8_t> in = host_frame(ramp, 1, depth);
            for (int x = 0; x < kW; ++x) {
                int v = ramp(1, x, 0, 0);
                bool keep = v / 255.0 >= c.lo - 0.004 && v / 255.0 <= c.hi + 0.004;
                bool edge = std::abs(v / 255.0 - c.lo) < 0.004 || std::abs(v / 255.0 - c.hi) < 0.004;
                if (edge) continue;  // the bounds are cut in 16 bits
                for (int y : {0, kH / 2, kH - 1})
                    for (int ch = 0; ch < 3; ++ch) {
                        size_t i = (static_cast<size_t>(y) * kW + x) * 3 + ch;
                        if (depth == 8) {
                            EXPECT_EQ(out[i], keep ? in[i] : 0) << c.low << ".." << c.high << " x " << x;
                        } else {
                            uint16_t o, n;
                            std::memcpy(&o, &out[2 * i], 2);
                            std::memcpy(&n, &in[2 * i], 2);
                            EXPECT_EQ(o >> 4, keep ? n >> 4 : 0) << "12-bit x " << x;
                        }
                    }
            }
        }
        // Blend 100 returns the input (the host's own low bits aside).
        rig.set("Blend", "100");
        std::vector<uint8_t> out = rig.render(1), in = host_frame(ramp, 1, depth);
        if (depth == 8) {
            EXPECT_EQ(out, in);
        } else {
            for (size_t i = 0; i < in.size(); i += 2) {
                uint16_t o, n;
                std::memcpy(&o, &out[i], 2);
                std::memcpy(&n, &in[i], 2);
                ASSERT_EQ(o >> 4, n >> 4) << "12-bit word " << i / 2;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Trails from a flow store of known motion: no service involved.

TEST(QuoltTrails, ReuseFlowsFollowTheKnownMotion) {
    Rig rig;
    write_constant_store(rig, 1, kFrames, kStep, 0);
    rig.load();
    rig.set("7", "3");

    // The first frame after loading restarts: transparent black.
    std::vector<uint8_t> first = rig.render(1);
    EXPECT_TRUE(all_zero(first));
    EXPECT_EQ(rig.status(), "Ready.");
    for (int f = 2; f <= 5; ++f) expect_trail(rig.render(f), f, f - 1, "frame " + std::to_string(f));

    // Younger segments are brighter: the columns just left of the square
    // outshine those at the far end of a four-pass trail.
    std::vector<uint8_t> img = rig.render(6);
    int x0 = square_x(6), near = 0, far = 0;
    for (int y = kSquareY; y < kSquareY + kSide; ++y)
        for (int k = 1; k <= 4; ++k) {
            near += brightness(img, x0 - k, y);
            far += brightness(img, x0 - 4 * 5 + k, y);
        }
    EXPECT_GT(near, 2 * far);
    EXPECT_GT(far, 0);
}

// Per-column sums of the rendered trails against a numpy model of the
// trail rule (vertex alphas and fade by age, lines composited over): the
// anti-aliased renderer spreads a line over neighbouring rows and jitters
// it, so the two profiles are compared by their shape.
TEST(QuoltTrails, ColumnProfileFollowsTheTrailRule) {
    struct Case {
        const char *transparency, *fade;
    } cases[] = {{"50", "1"}, {"90", "3"}, {"30", "0.5"}};
    for (const Case& c : cases) {
        Rig rig;
        write_constant_store(rig, 1, kFrames, kStep, 0);
        rig.load();
        rig.set("7", "3");
        rig.set("Transparency", c.transparency);
        rig.set("Fade Rate", c.fade);
        constexpr int kFrame = 5, kPasses = 4;
        std::vector<uint8_t> img;
        for (int f = 1; f <= kFrame; ++f) img = rig.render(f);

        kxtest::TempDir dir;
        ASSERT_TRUE(kxtest::write_file(dir / "in.raw", std::string(reinterpret_cast<const char*>(host_frame(input_value, kFrame, 8).data()), kW * kH * 3)));
        ASSERT_TRUE(kxtest::write_file(dir / "matte.raw", std::string(reinterpret_cast<const char*>(host_frame(matte_value, kFrame, 8).data()), kW * kH * 3)));
        std::ostringstream cmd;
        cmd << KX_PYTHON << " " << kReference << " " << dir / "in.raw" << " " << dir / "matte.raw" << " " << kW << " "
            << kH << " " << kPasses << " " << kStep << " 0 " << c.transparency << " " << c.fade << " 0.8 1";
        auto r = kxtest::run_shell(cmd.str(), true);
        ASSERT_EQ(r.status, 0) << r.output;
        std::istringstream numbers(r.output);
        std::vector<double> model, rendered(kW, 0.0);
        for (double v; numbers >> v;) model.push_back(v);
        ASSERT_EQ(model.size(), static_cast<size_t>(kW)) << r.output;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) rendered[x] += brightness(img, x, y);
        // Pearson correlation over the columns.
        double ma = 0, mb = 0;
        for (int x = 0; x < kW; ++x) {
            ma += model[x] / kW;
            mb += rendered[x] / kW;
        }
        double sab = 0, saa = 0, sbb = 0;
        for (int x = 0; x < kW; ++x) {
            sab += (model[x] - ma) * (rendered[x] - mb);
            saa += (model[x] - ma) * (model[x] - ma);
            sbb += (rendered[x] - mb) * (rendered[x] - mb);
        }
        double corr = sab / std::sqrt(saa * sbb);
        EXPECT_GT(corr, 0.98) << "transparency " << c.transparency << " fade " << c.fade;
        double peak = *std::max_element(model.begin(), model.end());
        for (int x = 0; x < kW; ++x) {
            // The offsets of the anti-aliasing passes carry a line's end
            // vertex into the pixel past it, which the model leaves dark.
            if (model[x] == 0 && x > 0 && model[x - 1] > 0) {
                EXPECT_LE(rendered[x], model[x - 1]) << "column " << x;
                continue;
            }
            if (model[x] == 0) {
                EXPECT_EQ(rendered[x], 0) << "column " << x;
            }
            EXPECT_NEAR(rendered[x], model[x], 0.25 * peak) << "column " << x << " transparency " << c.transparency;
        }
    }
}

// A trail is drawn in its pixel's colour, channel for channel: over the
// black of a restart, every lit pixel of a square's trail has the square's
// red : green : blue, whatever its alpha. (The other cases' squares are
// near grey, where a channel taken for another shows in no sum.)
TEST(QuoltTrails, TrailsTakeTheirPixelsColour) {
    static constexpr int kColour[3] = {250, 130, 20};
    Rig rig;
    rig.host.set_clip(0, clip_of([](int frame, int x, int y, int c) { return in_square(frame, x, y) ? kColour[c] : 0; },
                                 rig.depth));
    write_constant_store(rig, 1, kFrames, kStep, 0);
    rig.load();
    rig.set("7", "3");
    std::vector<uint8_t> img;
    for (int f = 1; f <= 5; ++f) img = rig.render(f);
    int lit = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < square_x(5); ++x) {
            const int r = at(img, x, y, 0);
            if (r < 40) continue;   // too dim for its ratios to show
            ++lit;
            for (int c = 1; c < 3; ++c)
                EXPECT_NEAR(at(img, x, y, c) * double(kColour[0]) / r, kColour[c], 12)
                    << "channel " << c << " at " << x << "," << y << ": " << r << " " << at(img, x, y, 1) << " "
                    << at(img, x, y, 2);
        }
    EXPECT_GT(lit, kSide * kStep) << "the trail is lit";
}

TEST(QuoltTrails, ShutterLimitsTheTrailAndCompositeShowsTheBackground) {
    Rig rig;
    write_constant_store(rig, 1, kFrames, kStep, 0);
    rig.load();
    rig.set("7", "3");
    rig.set("Shutter", "2");
    rig.set("Composite", "1");
    std::vector<uint8_t> first = rig.render(1);
    EXPECT_EQ(first, host_frame(background_value, 1, 8));
    rig.set("Composite", "0");
    rig.render(2);
    rig.render(3);
    for (int f = 4; f <= 6; ++f) expect_trail(rig.render(f), f, 2, "shutter 2 frame " + std::to_string(f));
}

TEST(QuoltTrails, MissingOrForeignStoreFileLeavesTheInput) {
    Rig rig;
    write_constant_store(rig, 1, kFrames, kStep, 0);
    // Frame 4 reads file 5: of another size; frame 5 reads file 6: missing.
    write_constant_store(rig, 5, 5, kStep, 0, kW / 2, kH);
    unlink(rig.store_path(6).c_str());
    rig.load();
    rig.set("7", "3");
    rig.render(1);
    rig.render(2);
    rig.render(3);
    const std::string problems[] = {"32x48, the frame is 64x48", "missing"};
    for (int f : {4, 5}) {
        EXPECT_EQ(rig.render(f), host_frame(input_value, f, 8)) << f;
        EXPECT_EQ(rig.status(), "E: Stored flow field " + rig.store_path(f + 1) + " is " + problems[f - 4] + ".");
    }
    // The failed frames left the ring as frame 3 left it: the frames after
    // them step on over the gap and carry the trails of frames 1 to 3, one
    // segment a field the ring holds.
    expect_trail(rig.render(6), 6, 3, "after the gap");
    EXPECT_EQ(rig.status(), "Ready.");
    expect_trail(rig.render(7), 7, 4, "after the gap, a frame on");
}

// The obscure clip is white on the left half only: a positive Obscurity
// keeps the trails there, a negative one keeps them on the right.
TEST(QuoltTrails, ObscureClipMasksTheTrails) {
    Rig rig;
    write_constant_store(rig, 1, kFrames, kStep, 0);
    rig.load();
    rig.set("7", "3");
    rig.set("Obscure", "1");
    rig.set("Obscurity", "1");
    for (int f = 1; f <= 5; ++f) rig.render(f);
    auto halves = [](const std::vector<uint8_t>& img, int& left, int& right) {
        left = right = 0;
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x) (x < kW / 2 ? left : right) += brightness(img, x, y);
    };
    int left, right;
    halves(rig.render(6), left, right);  // the trail spans x = 12..43
    EXPECT_GT(left, 0);
    EXPECT_EQ(right, 0);
    rig.set("Obscurity", "-1");
    halves(rig.render(6), left, right);
    EXPECT_EQ(left, 0);
    EXPECT_GT(right, 0);
}

// Use Blur spreads the trails over rows the sharp ones leave dark.
TEST(QuoltTrails, BlurSpreadsTheTrails) {
    auto lit_rows = [](bool blur) {
        Rig rig;
        write_constant_store(rig, 1, kFrames, kStep, 0);
        rig.load();
        rig.set("7", "3");
        rig.set("Use Blur", blur ? "1" : "0");
        rig.set("Blur", "3");
        std::vector<uint8_t> img;
        for (int f = 1; f <= 3; ++f) img = rig.render(f);
        int rows = 0;
        for (int y = 0; y < kH; ++y) {
            int sum = 0;
            for (int x = 0; x < kW; ++x) sum += brightness(img, x, y);
            rows += sum > 0;
        }
        return rows;
    };
    int sharp = lit_rows(false), blurred = lit_rows(true);
    EXPECT_LE(sharp, kSide + 2);
    EXPECT_GE(blurred, sharp + 4);
}

// The renderer's store of the loaded plug-in's last drawing, as the store
// counts it, and the trail steps the drawing handed it. The class lives in
// the plug-in, whose type information the test does not have: the read is
// plain member access, kept from the sanitizer's type check.
struct TrailStore {
    size_t bytes = 0;
    long steps = 0;
};

__attribute__((no_sanitize("vptr"))) bool read_trail_store(TrailStore& out) {
    void* handle = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    const auto* effect = static_cast<const Quolt*>(dlsym(handle, "Instance"));
    if (effect && effect->graphics) {
        out.bytes = effect->graphics->store_bytes;
        out.steps = effect->trail_steps.load();
    }
    dlclose(handle);
    return effect && effect->graphics;
}

// Past its Shutter a render keeps drawing Shutter passes of every keyed
// pixel's trail: the store holds a few bytes a trail step, however many
// pixels the step is long (here 9, drawn as a curve of 9 segments).
TEST(QuoltTrails, StorePastShutterKeepsAFewBytesAStep) {
    constexpr int kShutter = 4, kMove = 9;
    Rig rig;
    write_constant_store(rig, 1, kFrames, kMove, 0);
    rig.load();
    rig.set("7", "3");
    rig.set("Shutter", std::to_string(kShutter));
    for (int f = 1; f <= kShutter + 4; ++f) rig.render(f);
    TrailStore store;
    ASSERT_TRUE(read_trail_store(store));
    // Every keyed pixel of the square, in every pass.
    EXPECT_EQ(store.steps, kShutter * kSide * kSide);
    EXPECT_LE(store.bytes, static_cast<size_t>(store.steps) * 160)
        << store.bytes << " bytes for " << store.steps << " steps";
}

// Which controls restart the trails: after three frames of trails a
// restart makes the next frame draw nothing (the background with Composite
// on); other changes redraw the stored fields.
TEST(QuoltTrails, ControlsThatRestartTheTrails) {
    struct Case {
        const char* control;
        const char* value;
        bool by_callback;  // the artist's change, or only the record (no callback)
        bool restarts;
        bool background;
    } cases[] = {
        {"Composite", "1", true, true, true},
        {"Restart On Process", "1", true, true, false},
        {"Shutter", "5", true, true, false},
        {"Luminance Low", "0.5", true, false, false},
        {"Transparency", "80", true, false, false},
    };
    for (const Case& c : cases) {
        Rig rig;
        write_constant_store(rig, 1, kFrames, kStep, 0);
        rig.load();
        rig.set("7", "3");
        rig.set("Auto Preview", "0");
        for (int f = 1; f <= 3; ++f) rig.render(f);
        if (c.by_callback) rig.touch(c.control, c.value);
        else rig.set(c.control, c.value);
        std::vector<uint8_t> img = rig.render(4);
        if (!c.restarts) expect_trail(img, 4, 3, c.control);
        else if (c.background) EXPECT_EQ(img, host_frame(background_value, 4, 8)) << c.control;
        else EXPECT_TRUE(all_zero(img)) << c.control;
    }
    // Switching Restart On Process off again does nothing.
    Rig rig;
    write_constant_store(rig, 1, kFrames, kStep, 0);
    rig.load();
    rig.set("Restart On Process", "1");
    rig.set("7", "3");
    rig.set("Auto Preview", "0");
    for (int f = 1; f <= 3; ++f) rig.render(f);
    rig.touch("Restart On Process", "0");
    expect_trail(rig.render(4), 4, 3, "Restart On Process off");
}

// Another proxy resolution empties the ring: the next frame draws nothing
// and trails come back from the fields stored at the new size.
TEST(QuoltTrails, ProxyResolutionEmptiesTheRing) {
    Rig rig;
    write_constant_store(rig, 1, kFrames, kStep, 0);
    rig.load();
    rig.set("7", "3");
    for (int f = 1; f <= 3; ++f) rig.render(f);
    write_constant_store(rig, 1, kFrames, kStep / 2.0f, 0, kW / 2, kH / 2);
    rig.set("33", "1");  // 1/2
    EXPECT_TRUE(all_zero(rig.render(4)));
    std::vector<uint8_t> img = rig.render(5);
    int lit = 0;
    for (int y = 0; y < kH; ++y)
        for (int x = 0; x < kW; ++x) lit += brightness(img, x, y) > 0;
    EXPECT_GT(lit, 0);
}

// ---------------------------------------------------------------------------
// The service.

TEST(QuoltService, NoServiceShowsTheInputAndTriesAgain) {
    Rig rig;
    int port = kxtest::free_tcp_port();
    std::string spec = "127.0.0.1:" + std::to_string(port);
    ASSERT_TRUE(set_variable("FLOW_SERVER", spec.c_str()));
    rig.load();
    EXPECT_EQ(rig.render(1), host_frame(input_value, 1, 8));
    EXPECT_EQ(rig.status(), "E: No Orvisk: FLOW_CANNOT_CONNECT.");
    std::string text = "Cannot contact/open Orvisk service on " + spec + ". Reason UNKNOWN.";
    auto count = [&] { return std::count(rig.host.messages().begin(), rig.host.messages().end(), text); };
    EXPECT_EQ(count(), 1);
    rig.render(2);
    EXPECT_EQ(count(), 2);
}

class QuoltOrvisk : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
        ASSERT_TRUE(orvisk_.start(kOrvisk)) << "orvisk did not come up on port " << orvisk_.port();
    }

    std::string spec() const { return orvisk_.spec(); }

    plugintest::OrviskProcess orvisk_;
};

// With every slot of the service taken the frame passes the input through
// with a warning, and the next frame tries again.
TEST_F(QuoltOrvisk, BusyServiceWarnsAndTriesAgain) {
    std::vector<flow_client_info*> others;
    for (int k = 0; k < 10; ++k) {
        others.push_back(flow_client_open(spec().c_str()));
        ASSERT_EQ(others.back()->connected, 1) << k;
    }
    Rig rig;
    ASSERT_TRUE(set_variable("FLOW_SERVER", spec().c_str()));
    rig.load();
    EXPECT_EQ(rig.render(1), host_frame(input_value, 1, 8));
    EXPECT_EQ(rig.status(), "W: Orvisk BUSY (Multiple Quolts?).");
    const std::vector<std::string>& m = rig.host.messages();
    EXPECT_NE(std::find(m.begin(), m.end(), "Orvisk service on " + spec() + " already BUSY."), m.end());

    flow_client_close(others.back());
    std::free(others.back());
    others.pop_back();
    usleep(200000);  // the service frees the slot after the close
    rig.render(2);
    EXPECT_EQ(rig.status(), "Ready.");
    for (flow_client_info* f : others) {
        flow_client_close(f);
        std::free(f);
    }
}

// Flows of the moving square from the service: saved to the store, drawn
// as trails to the left of the square, and drawn the same from the store.
TEST_F(QuoltOrvisk, TrailsFromTheServiceAndFromTheStore) {
    std::vector<std::vector<uint8_t>> direct;
    std::vector<std::string> stored;
    {
        Rig rig(8, 1);
        ASSERT_TRUE(set_variable("FLOW_SERVER", spec().c_str()));
        mkdir((rig.home.home() + "/flow_store").c_str(), 0755);
        rig.load();
        rig.set("7", "1");  // Direct and Save Flows
        // Full resolution and the "Best" effort: the square is small and
        // the "Test" preset's 8 iterations leave its motion half found.
        rig.set("36", "0");
        rig.set("Iterations", "100");
        rig.set("Stages", "24");
        for (int f = 1; f <= 4; ++f) {
            direct.push_back(rig.render(f));
            EXPECT_EQ(rig.status(), "Ready.") << f;
        }
        EXPECT_TRUE(all_zero(direct[0]));
        for (int f = 2; f <= 4; ++f) {
            const std::vector<uint8_t>& img = direct[f - 1];
            int lit = 0;
            for (int x = square_x(f) - kStep; x < square_x(f); ++x)
                lit += brightness(img, x, kSquareY + kSide / 2) > 0;
            EXPECT_EQ(lit, kStep) << "frame " << f << ": trail left of the square";
        }
        // The stored fields carry the known motion inside the square.
        for (int n = 2; n <= 5; ++n) {
            image_data* f = image_data_create(kW, kH, 4, IMAGE_TYPE_FLOAT, 1);
            std::string path = rig.store_path(n);
            ASSERT_TRUE(image_read_file(path.data(), f)) << path;
            int x = square_x(n - 1) + kSide / 2, y = kSquareY + kSide / 2;
            const float* p = static_cast<const float*>(f->data) + (static_cast<size_t>(y) * kW + x) * 4;
            EXPECT_NEAR(p[0], kStep, 1.0) << path;
            EXPECT_NEAR(p[1], 0, 1.0) << path;
            image_data_delete(f);
        }
        // Only Save Flows passes the input through.
        rig.set("7", "2");
        EXPECT_EQ(rig.render(5), host_frame(input_value, 5, 8));
        EXPECT_FALSE(kxtest::read_file(rig.store_path(6)).empty());

        for (int n = 2; n <= 5; ++n) stored.push_back(kxtest::read_file(rig.store_path(n)));

        // Show Vectors draws the loop's last field as arrows, three lines
        // each: reddish forward, greenish backward, none when switched off.
        rig.set("Auto Preview", "0");
        auto arrows = [&](const char* show, int& red, int& green) {
            rig.touch("37", show);
            std::vector<uint8_t> rgb;
            int cw, ch;
            std::string error;
            ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
            red = green = 0;
            for (const sparkhost::GlPrimitive& p : rig.host.gl_recorder().primitives()) {
                if (p.colour[0] == 1.0f && p.colour[1] < 0.2f) ++red;
                else if (p.colour[1] == 1.0f && p.colour[0] < 0.2f) ++green;
                else ADD_FAILURE() << "a primitive of another colour";
            }
        };
        int red, green;
        arrows("3", red, green);
        EXPECT_GT(red, 0);
        EXPECT_EQ(red % 3, 0);
        EXPECT_EQ(green, red);  // the service's fields are nonzero wherever the forward one is
        arrows("1", red, green);
        EXPECT_GT(red, 0);
        EXPECT_EQ(green, 0);
        arrows("0", red, green);
        EXPECT_EQ(red + green, 0);
    }
    // Reuse Flows in a freshly loaded plug-in (the renderer's jitter starts
    // anew) draws the same trails from the store; one worker, so that the
    // renderer's primitives arrive in one order.
    Rig rig(8, 1);
    mkdir((rig.home.home() + "/flow_store").c_str(), 0755);
    for (int n = 2; n <= 5; ++n) ASSERT_TRUE(kxtest::write_file(rig.store_path(n), stored[n - 2]));
    rig.load();
    rig.set("7", "3");
    for (int f = 1; f <= 4; ++f) EXPECT_EQ(rig.render(f), direct[f - 1]) << "reused frame " << f;
}

}  // namespace

// Saving flows replaces the store's files whole: a link planted in the store
// is replaced, never written through, and a store write that fails (a full
// disk, here a file-size limit) keeps the earlier field and is reported.
TEST_F(QuoltOrvisk, StoreWritesReplaceLinksAndReportAFullDisk) {
    Rig rig(8, 1);
    ASSERT_TRUE(set_variable("FLOW_SERVER", spec().c_str()));
    write_constant_store(rig, 3, 3, 1.0f, 0.0f);
    const std::string victim = rig.home.home() + "/victim.txt";
    ASSERT_TRUE(kxtest::write_file(victim, "keep me"));
    ASSERT_EQ(symlink(victim.c_str(), rig.store_path(2).c_str()), 0);
    rig.load();
    rig.set("7", "1");  // Direct and Save Flows
    rig.render(1);
    EXPECT_EQ(rig.status(), "Ready.");
    EXPECT_EQ(kxtest::read_file(victim), "keep me");
    struct stat st {};
    ASSERT_EQ(lstat(rig.store_path(2).c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0644u);

    const std::string before = kxtest::read_file(rig.store_path(3));
    {
        kxtest::ScopedFileSizeLimit limit(before.size() / 2);
        rig.render(2);
    }
    EXPECT_EQ(rig.status().rfind("E: Cannot write the flow field", 0), 0u) << rig.status();
    EXPECT_TRUE(kxtest::read_file(rig.store_path(3)) == before) << "the earlier field changed";
    bool told = false;
    for (const auto* list : {&rig.host.messages(), &rig.host.errors()})
        for (const std::string& m : *list) told |= m.find(rig.store_path(3)) != std::string::npos;
    EXPECT_TRUE(told) << "the message names the file";
}
