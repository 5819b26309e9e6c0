// Kx-Fennick, Kx-Dolvey and Kx-Harrowel end to end through the stand-in host:
// their panels, their frames against an independent Python model of the
// trails (Fennick's blurs against the image library's blur in the order the
// rule gives), what restarts a kept trail and what does not, and the
// failures that leave the input in place.
#include "imagelib.h"
#include "kxtest.h"
#include "large_allocs.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sparkhost::Control;
using sparkhost::ControlKind;
using sparkhost::Host;
using Frame = std::vector<uint8_t>;

// Both path macros are string constants set by the build, so the tests load the plug-ins from the
// build tree. Callers pass the bare effect name; the "Kx-" prefix and the suffix are added here.
std::string plugin_path(const std::string& name) {
    return std::string(KX_BUILD_DIR) + "/plugins/Kx-" + name + ".spark_x86_64";
}
// Read from the source tree when the tests run; run_model hands it to the Python interpreter
// together with a job file.
const std::string kModel = std::string(KX_SOURCE_DIR) + "/tests/trails/trails_reference.py";

// Packs 12-bit values into a host frame of the depth.
Frame pack(const std::vector<unsigned>& v, int depth) {
    // A 12-bit component takes two bytes and an 8-bit one takes one, so an 11 by 7 frame of three
    // components is 462 or 231 bytes.
    Frame bytes(depth == 12 ? v.size() * 2 : v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        if (depth == 12) {
            // The 12 bits sit at the top of the word and the low four bits are zero: 4095 becomes
            // 0xfff0. memcpy writes the word in the machine's byte order and needs no alignment of
            // the byte buffer.
            uint16_t word = static_cast<uint16_t>(v[i] << 4);
            std::memcpy(&bytes[2 * i], &word, 2);
        } else {
            // The 8-bit frame keeps the top eight of the twelve bits: 4095 gives 255, 2048 gives
            // 128, and values below 16 give 0.
            bytes[i] = static_cast<uint8_t>(v[i] >> 4);
        }
    }
    return bytes;
}

// Noise with a bright square that moves one pixel a frame, so that frames
// differ where the trail shows.
Frame picture(int w, int h, int depth, int frame, unsigned seed) {
    // The generator is seeded from the seed and the frame number alone, so a frame has the same
    // pixels whatever order the frames are made in, and two seeds give unrelated noise for the
    // same frame number.
    std::mt19937 rng(seed * 7919u + static_cast<unsigned>(frame));
    std::vector<unsigned> v(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < v.size(); ++i) {
        // i counts components, so i / 3 is the pixel. With w = 11, component 40 belongs to pixel
        // 13, which is column 2 of row 1.
        int x = static_cast<int>(i / 3 % w), y = static_cast<int>(i / 3 / w);
        // The square covers three columns and rows 2 to 4. It is cut at the right edge and does
        // not wrap: at width 11, frame 10 shows only column 10, and frame 11 starts again at
        // column 0.
        bool square = x >= frame % w && x < frame % w + 3 && y >= 2 && y < 5;
        // The square's values run from 3900 to 4095, so they stay within 12 bits. Both branches
        // draw one random number, which keeps the noise outside the square independent of where
        // the square is.
        v[i] = square ? 3900 + rng() % 196 : rng() % 4096;
    }
    return pack(v, depth);
}

// Zero and Full fix red at the two ends of the 12-bit range for the whole frame, which gives
// results that can be stated without the model: nothing of the frame shows, or the frame hides all
// beneath it.
enum class Matte { Mixed, Zero, Full };

// Red is the coverage: clear, partial and full pixels mixed; green and blue
// are noise that only Matte PreMultiply may see.
Frame matte(int w, int h, int depth, int frame, Matte kind) {
    std::mt19937 rng(4242u + static_cast<unsigned>(frame));
    // The repeated entries are weights: on average two pixels in seven are clear, two are full and
    // three are partial. In 8 bits the partial values become 43, 128 and 193.
    const unsigned reds[] = {0, 0, 700, 2048, 3100, 4095, 4095};
    std::vector<unsigned> v(static_cast<size_t>(w) * h * 3);
    for (size_t i = 0; i < v.size(); i += 3) {
        // Only Mixed draws a random number for red. The green and blue noise of Zero and Full is
        // therefore the same for a given frame, but differs from that of Mixed.
        unsigned red = kind == Matte::Zero ? 0 : kind == Matte::Full ? 4095 : reds[rng() % 7];
        v[i] = red;
        v[i + 1] = rng() % 4096;
        v[i + 2] = rng() % 4096;
    }
    return pack(v, depth);
}

// Ties together the names and clip count that differ between the effects. Rig keeps a reference to
// one of these and the case tables keep pointers, so the objects must outlive them; the three
// constants below live as long as the program.
struct Effect {
    const char* name;   // plug-in name
    const char* model;  // the model's effect name
    int clips;          // Fennick and Dolvey: input, background, matte; Harrowel: input, matte
};
const Effect kFennick{"Fennick", "fennick", 3};
const Effect kDolvey{"Dolvey", "dolvey", 3};
const Effect kHarrowel{"Harrowel", "harrowel", 2};

// A host over the effect's clips of `frames` frames numbered from 0, with the
// plug-in loaded.
struct Rig {
    Host host;
    const Effect& effect;
    int w, h, depth;
    std::vector<Frame> clips[3];

    // `frames` must cover each frame number a test renders, since the clips hold nothing beyond
    // frames - 1. The host gets its size, depth, range and clips first and loads the plug-in last,
    // so the plug-in meets a host that is already complete.
    Rig(const Effect& e, int frames, int depth_ = 8, Matte kind = Matte::Mixed, int w_ = 11, int h_ = 7)
        : effect(e), w(w_), h(h_), depth(depth_) {
        host.set_frame_size(w, h);
        host.set_depth(depth);
        host.set_processors(2);
        host.set_frame_range(0, frames - 1);
        // The matte is the last clip of each effect: index 2 for Fennick and Dolvey, index 1 for
        // Harrowel, where that index would otherwise be the background.
        int matte_clip = e.clips - 1;
        for (int f = 0; f < frames; ++f) {
            clips[0].push_back(picture(w, h, depth, f, 1));
            // The other seed and the offset of 17 keep the background apart from the input in both
            // noise and square. At width 11 its square starts at column 6 when the input's starts
            // at column 0, so mixing up the two clips changes the result.
            if (e.clips == 3) clips[1].push_back(picture(w, h, depth, f + 17, 2));
            clips[matte_clip].push_back(matte(w, h, depth, f, kind));
        }
        for (int i = 0; i < e.clips; ++i) host.set_clip(i, sparkhost::memory_clip(clips[i], 0));
        plugintest::load(host, plugin_path(e.name));
        // Callbacks only arm restarts; renders happen where a test asks.
        set("Auto Preview", "off");
    }
    // As a setup or a curve would: the record alone, no callback.
    void set(const std::string& name, const std::string& value) { plugintest::set(host, name, value); }
    // The artist's change: the record, then the control's callback.
    void script(const std::string& text) {
        // An empty text runs nothing, so table rows with no preparation can pass their string
        // straight in.
        if (text.empty()) return;
        kxtest::TempDir dir;
        // A failed ASSERT leaves only this function. The calling test is marked as failed but goes
        // on with its next statement.
        ASSERT_TRUE(kxtest::write_file(dir / "s.txt", text));
        std::string error;
        ASSERT_TRUE(host.run_script(dir / "s.txt", error)) << error;
    }
    Frame render(int frame) { return plugintest::render(host, frame); }
};

// Runs the Python model over the rig's clips. `steps` are the model's "set"
// and "render FRAME RESTART" lines; the results come back in render order.
std::vector<Frame> run_model(const Rig& rig, const std::vector<std::string>& steps) {
    // The job file starts with the effect, size and depth, then has one line per clip listing its
    // raw files in frame order, then the steps. A frame's place on its clip line is its frame
    // number.
    kxtest::TempDir dir;
    std::ostringstream job;
    job << "effect " << rig.effect.model << "\nsize " << rig.w << " " << rig.h << "\ndepth " << rig.depth << "\n";
    for (int c = 0; c < rig.effect.clips; ++c) {
        job << "clip " << c;
        for (size_t f = 0; f < rig.clips[c].size(); ++f) {
            std::string path = dir / (std::string("c") + std::to_string(c) + "_" + std::to_string(f) + ".raw");
            // The raw files have no header, so the model depends on the size and depth lines to
            // read them. The checks here are EXPECT because ASSERT cannot be used in a function
            // that returns a value.
            EXPECT_TRUE(kxtest::write_file(path, std::string(rig.clips[c][f].begin(), rig.clips[c][f].end())));
            job << " " << path;
        }
        job << "\n";
    }
    int renders = 0;
    for (const std::string& s : steps) {
        job << s;
        // Only render lines get an output path, and only they advance the counter. With the steps
        // "set decay 20", "render 0 1", "set decay 5", "render 1 0", the two renders write
        // out0.raw and out1.raw.
        if (s.rfind("render", 0) == 0) job << " " << dir / ("out" + std::to_string(renders++) + ".raw");
        job << "\n";
    }
    EXPECT_TRUE(kxtest::write_file(dir / "job.txt", job.str()));
    auto r = kxtest::run({KX_PYTHON, kModel, dir / "job.txt"}, true);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<Frame> out;
    // One frame is returned for each render step, so callers can match results to their own
    // renders by index.
    for (int i = 0; i < renders; ++i) {
        std::string bytes = kxtest::read_file(dir / ("out" + std::to_string(i) + ".raw"));
        out.emplace_back(bytes.begin(), bytes.end());
    }
    return out;
}

using plugintest::first_difference;

// ---------------------------------------------------------------------------
// Panels

struct PanelRow {
    // One expected control. Integer controls are compared through these floats, which hold such
    // small whole numbers exactly. For Boolean and Push rows only the number, kind and title are
    // used.
    int n;
    ControlKind kind;
    const char* title;
    float value, min, max, increment;
};

// The expected panel of one effect. Clip titles and labels are indexed by clip number, and the
// folders are compared in order, so moving a folder is a change this test reports.
struct PanelCase {
    const Effect* effect;
    std::vector<const char*> clip_titles, labels;
    std::vector<PanelRow> rows;
    std::vector<int> hidden_at_load;
    std::vector<sparkhost::Host::CeFolder> folders;
    std::map<int, std::string> names;
};

TEST(TrailsPanel, PagesClipsControlsAndChannelEditorAsEachTableGives) {
    using K = ControlKind;
    const PanelCase cases[] = {
        {&kFennick,
         {"Trail", "Back", "Matte"},
         {"1: Input Clip", "2: Background", "3: Matte"},
         {{6, K::Int, "Endurance: %d", 10, 2, 200, 1},
          {7, K::Int, "Fade Length: %d", 5, 2, 200, 1},
          {8, K::Boolean, "Use Blur   ", 0, 0, 0, 0},
          {9, K::Boolean, "Vary Blur   ", 0, 0, 0, 0},
          {10, K::Float, "Blurring: %.2f", 1, 0, 10, 0.1f},
          {13, K::Boolean, "Use Matte Clip   ", 0, 0, 0, 0},
          {14, K::Boolean, "Composite   ", 0, 0, 0, 0},
          {15, K::Boolean, "Pre Multiplied   ", 0, 0, 0, 0}},
         {13},
         {{"Style", {{1, 10}}}, {"Common", {{1, 27}, {0, 93}}}},
         {{6, "Endurance"}, {7, "Fade Length"}, {10, "Blurring"}}},
        {&kDolvey,
         {"Trail", "Back", "Matte"},
         {"1: Input Clip", "2: Background", "3: Matte"},
         {{6, K::Push, "Restart   ", 0, 0, 0, 0},
          {10, K::Boolean, "Use Matte Clip   ", 0, 0, 0, 0},
          {11, K::Boolean, "Matte PreMultiply   ", 0, 0, 0, 0},
          {17, K::Boolean, "Composite   ", 0, 0, 0, 0},
          {18, K::Boolean, "Pre Multiplied   ", 0, 0, 0, 0},
          {29, K::Boolean, "Restart On Process   ", 0, 0, 0, 0}},
         {10, 11},
         {{"Common", {{1, 27}, {0, 93}}}},
         {}},
        {&kHarrowel,
         {"Trail", "Matte"},
         {"1: Input Clip", "2: Matte"},
         {{6, K::Push, "Restart   ", 0, 0, 0, 0},
          {13, K::Float, "Decay: %.4f", 20, 0, 30, 0.1f},
          {20, K::Boolean, "Pre Multiplied   ", 0, 0, 0, 0},
          {23, K::Boolean, "Matte PreMultipy   ", 0, 0, 0, 0},
          {24, K::Boolean, "Use Matte Clip   ", 0, 0, 0, 0},
          {29, K::Boolean, "Restart On Process   ", 0, 0, 0, 0}},
         {23, 24},
         {{"Common", {{1, 27}, {0, 93}}}},
         {{13, "Decay"}}},
    };
    for (const PanelCase& pc : cases) {
        SCOPED_TRACE(pc.effect->name);
        Rig rig(*pc.effect, 2);
        Host& h = rig.host;
        EXPECT_EQ(h.clip_count(), pc.effect->clips);
        EXPECT_EQ(h.page_titles().at(0), pc.effect->name);
        EXPECT_EQ(h.page_titles().at(3), "Import AIFF");
        for (size_t i = 0; i < pc.clip_titles.size(); ++i) {
            EXPECT_EQ(h.clip_titles().at(static_cast<int>(i)), pc.clip_titles[i]);
            // The text control that labels a clip has the clip's own index as its number, so label
            // 0 belongs to the input clip.
            EXPECT_EQ(h.find(static_cast<int>(i), K::String)->value_text(), pc.labels[i]);
        }
        for (const PanelRow& r : pc.rows) {
            // The lookup takes number and kind together, so a control with the right number but
            // another type is not accepted. The ASSERT stops the test before the null pointer
            // would be used.
            const Control* c = h.find(r.n, r.kind);
            ASSERT_NE(c, nullptr) << r.n;
            EXPECT_NE(c->callback(), nullptr) << r.n;
            switch (r.kind) {
            case K::Int:
                EXPECT_STREQ(c->as_int()->Title, r.title);
                EXPECT_EQ(c->as_int()->Value, r.value) << r.n;
                EXPECT_EQ(c->as_int()->Min, r.min) << r.n;
                EXPECT_EQ(c->as_int()->Max, r.max) << r.n;
                EXPECT_EQ(c->as_int()->Increment, r.increment) << r.n;
                break;
            case K::Float:
                EXPECT_STREQ(c->as_float()->Title, r.title);
                EXPECT_EQ(c->as_float()->Value, r.value) << r.n;
                EXPECT_EQ(c->as_float()->Min, r.min) << r.n;
                EXPECT_EQ(c->as_float()->Max, r.max) << r.n;
                // The increment of 0.1 has no exact binary form, so it is compared with a small
                // tolerance. The value and limits are whole numbers and are compared exactly.
                EXPECT_FLOAT_EQ(c->as_float()->Increment, r.increment) << r.n;
                break;
            case K::Boolean:
                EXPECT_STREQ(c->as_boolean()->Title, r.title);
                // Each checkbox in the tables starts unticked, so the expected value is the
                // literal 0 and not the row's field.
                EXPECT_EQ(c->as_boolean()->Value, 0) << r.n;
                break;
            // Push is the only kind in the tables that reaches this branch. A row of a further
            // kind would need its own case, since this one reads the control as a push button.
            default: EXPECT_STREQ(c->as_push()->Title, r.title); break;
            }
        }
        for (int n : pc.hidden_at_load) EXPECT_TRUE(h.hidden(n)) << n;
        // No overlay: no handles, no Clear Overlay, no pen.
        EXPECT_FALSE(h.has_overlay());
        EXPECT_EQ(h.find(28, K::Boolean), nullptr);
        EXPECT_STREQ(h.find(27, K::Float)->as_float()->Title, "Blend: %.2f");
        EXPECT_STREQ(h.find(31, K::Push)->as_push()->Title, "Help");
        EXPECT_STREQ(h.find(32, K::Push)->as_push()->Title, "Reset");
        EXPECT_EQ(h.find(33, K::Pup)->as_pup()->Count, 9);
        EXPECT_STREQ(h.find(114, K::Push)->as_push()->Title, "Import Amplitude File");

        const auto& ce = h.channel_editor();
        // The sizes must agree before the loop, which uses one index for both lists.
        ASSERT_EQ(ce.size(), pc.folders.size());
        for (size_t i = 0; i < ce.size(); ++i) {
            EXPECT_EQ(ce[i].name, pc.folders[i].name);
            EXPECT_EQ(ce[i].controls, pc.folders[i].controls);
        }
        EXPECT_EQ(h.channel_names(), pc.names);
    }
}

// Goes through the listing program's output and not the host's control records. Each text is
// searched for on its own, so neither the order of the lines nor additional text around them
// matters.
TEST(TrailsPanel, ListingShowsEachPage) {
    struct Case {
        const char* plugin;
        std::vector<const char*> lines;
    } cases[] = {
        {"Fennick", {"Page 0: Fennick", "Endurance: 10", "value 10 range 2..200", "Fade Length: 5", "Blurring: 1.00",
                     "value 1 range 0..10", "Use Matte Clip", "clip 2: Matte  [3: Matte]"}},
        {"Dolvey", {"Page 0: Dolvey", "Restart", "Matte PreMultiply", "Restart On Process", "clip 1: Back  [2: Background]"}},
        {"Harrowel", {"Page 0: Harrowel", "Decay: 20.0000", "value 20 range 0..30", "Matte PreMultipy",
                      "clip 1: Matte  [2: Matte]"}},
    };
    for (const Case& c : cases) {
        auto r = plugintest::list_plugin(plugin_path(c.plugin));
        ASSERT_EQ(r.status, 0) << r.output;
        for (const char* line : c.lines) EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    }
}

// Use Blur shows Blurring and Vary Blur; Use Matte Clip shows the matte
// premultiply box. Every frame starts with the visibility SyncControls gives.
TEST(TrailsPanel, CheckboxesShowAndGreyOutTheirControls) {
    struct Case {
        const Effect* effect;
        const char* box;
        std::vector<int> shown;
    } cases[] = {
        {&kFennick, "Use Blur", {9, 10}},
        {&kDolvey, "Use Matte Clip", {11}},
        {&kDolvey, "Composite", {18}},
        {&kHarrowel, "Use Matte Clip", {23}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.effect->name) + " " + c.box);
        Rig rig(*c.effect, 2);
        // The first render brings the controls to the visibility that belongs to unticked boxes,
        // which the next check relies on.
        rig.render(0);
        for (int n : c.shown) EXPECT_TRUE(rig.host.hidden(n)) << n;
        // No render follows the script, so the change of visibility must come from the checkbox's
        // callback. Switching the box off again shows that it works in both directions.
        rig.script(std::string("set ") + c.box + "=on\n");
        for (int n : c.shown) EXPECT_FALSE(rig.host.hidden(n)) << n;
        rig.script(std::string("set ") + c.box + "=off\n");
        for (int n : c.shown) EXPECT_TRUE(rig.host.hidden(n)) << n;
    }
}

// ---------------------------------------------------------------------------
// Fennick

struct FennickCase {
    const char* why;
    int depth, frame, endurance, fade;
    bool premultiplied, composite;
    Matte matte;
};

// googletest finds this by the argument's type and prints the reason in place of the object's raw
// bytes. It has to stay in the same namespace as the struct.
void PrintTo(const FennickCase& c, std::ostream* os) { *os << c.why; }

class FennickModel : public testing::TestWithParam<FennickCase> {};

TEST_P(FennickModel, EqualsThePythonModelByteForByte) {
    const FennickCase& c = GetParam();
    // The clips run one frame past the rendered one: the case at frame 50 makes 52 frames,
    // numbered 0 to 51.
    Rig rig(kFennick, c.frame + 2, c.depth, c.matte);
    rig.set("Endurance", std::to_string(c.endurance));
    rig.set("Fade Length", std::to_string(c.fade));
    rig.set("Pre Multiplied", c.premultiplied ? "on" : "off");
    rig.set("Composite", c.composite ? "on" : "off");
    Frame got = rig.render(c.frame);
    // The same settings go to the model under its own names. One render is compared, and its
    // restart flag is 0 because Fennick builds its trail from the earlier frames of the clips at
    // each render.
    std::vector<Frame> want = run_model(
        rig, {"set endurance " + std::to_string(c.endurance), "set fade " + std::to_string(c.fade),
              std::string("set premultiplied ") + (c.premultiplied ? "1" : "0"),
              std::string("set composite ") + (c.composite ? "1" : "0"), "render " + std::to_string(c.frame) + " 0"});
    ASSERT_EQ(want.size(), 1u);
    EXPECT_TRUE(got == want[0]) << c.why << ": " << first_difference(got, want[0]);
    // A trail that were only the input would prove little; an opaque
    // matte rightly shows the current frame alone.
    if (c.matte != Matte::Full) {
        EXPECT_NE(got, rig.host.input(0)) << c.why;
    }
    // With a clear matte and no background nothing reaches the cleared accumulator, so the frame
    // is black. The direct check is kept to 8 bits, because a 12-bit frame can still carry low
    // bits from the host.
    if (c.matte == Matte::Zero && !c.composite && c.depth == 8) {
        EXPECT_EQ(got, Frame(got.size(), 0)) << c.why;
    }
}

// The rows cover windows cut short at frame 0, full windows, and a fade longer than the window.
// For Endurance 2 and Fade Length 5 at frame 50 the fade becomes 2: frame 48 counts 0, frame 49
// counts one half and frame 50 is whole.
INSTANTIATE_TEST_SUITE_P(
    Cases, FennickModel,
    testing::Values(
        FennickCase{"frame 0: one step, nothing faded", 8, 0, 10, 5, false, false, Matte::Mixed},
        FennickCase{"frame 1, Fade Length 5: frame 0 transparent, frame 1 whole", 8, 1, 10, 5, false, false,
                    Matte::Mixed},
        FennickCase{"Endurance 10, Fade 5, frame 50: frames 40..50, 40..44 fading", 8, 50, 10, 5, false, false,
                    Matte::Mixed},
        FennickCase{"Endurance 2, Fade 5, frame 50: fade cut to 2", 8, 50, 2, 5, false, false, Matte::Mixed},
        FennickCase{"premultiplied over", 8, 7, 4, 3, true, false, Matte::Mixed},
        FennickCase{"over the background", 8, 7, 4, 3, false, true, Matte::Mixed},
        FennickCase{"premultiplied over the background", 8, 6, 3, 2, true, true, Matte::Mixed},
        FennickCase{"a matte of red 0: the cleared accumulator", 8, 5, 4, 2, false, false, Matte::Zero},
        FennickCase{"a matte of red 0 over the background", 8, 5, 4, 2, false, true, Matte::Zero},
        FennickCase{"12-bit frames keep the host's low bits", 12, 6, 5, 2, false, true, Matte::Mixed},
        FennickCase{"12-bit, an opaque matte", 12, 4, 3, 3, true, false, Matte::Full}));

// The blur, in the order the rule gives, with the image library's blur (its
// own tests hold its pixels): a 16-bit image of a host frame, and back.
image_data* to16(const Frame& f, int w, int h) {
    // The caller owns the returned image and must delete it. The frame must be 8-bit, since one
    // byte is read for each component.
    image_data* img = image_data_create(w, h, 4, IMAGE_TYPE_U16, 1);
    auto* p = static_cast<uint16_t*>(img->data);
    for (int i = 0; i < w * h; ++i) {
        for (int c = 0; c < 3; ++c) {
            unsigned v = f[static_cast<size_t>(i) * 3 + c];
            // The byte is widened to 15 bits by repeating its top bits at the bottom, then moved
            // up by one. So 255 gives 32767 and then 0xfffe, 128 gives 16448 and then 32896, and 0
            // stays 0.
            p[i * 4 + c] = static_cast<uint16_t>(((v << 7) | (v >> 1)) << 1);
        }
        // Alpha gets the same number a full byte widens to, so it means fully opaque on this
        // scale. fennick_blurred replaces it with the matte for trail frames.
        p[i * 4 + 3] = 0xfffe;
    }
    return img;
}

// Undoes to16 exactly: the two shifts drop the eight low bits, so a byte that went through to16
// comes back unchanged. Alpha is dropped, and the image still belongs to the caller.
Frame to_host8(const image_data* img) {
    const auto* p = static_cast<const uint16_t*>(img->data);
    Frame out(static_cast<size_t>(img->width) * img->height * 3);
    for (size_t i = 0; i < out.size() / 3; ++i)
        for (int c = 0; c < 3; ++c) out[i * 3 + c] = static_cast<uint8_t>(std::min((p[i * 4 + c] >> 1) >> 7, 255));
    return out;
}

Frame fennick_blurred(const Rig& rig, int n, int endurance, int fade_length, float blurring, bool vary) {
    // For n = 8, endurance 5 and fade 2, the trail starts at frame 3 and takes 5 steps. Near the
    // beginning it shrinks: n = 1 gives start 0, one step and a fade of 1. At n = 0 both steps and
    // fade are 0.
    int start = std::max(n - endurance, 0), steps = std::min(endurance, n), fade = std::min(fade_length, steps);
    image_data* acc = image_data_create(rig.w, rig.h, 4, IMAGE_TYPE_U16, 1);
    // The trail must start from transparent black, because the first composite already reads the
    // accumulator.
    image_data_zero(acc);
    // The loop includes both ends, so steps + 1 frames are laid down, oldest first. That order
    // leaves the current frame on top.
    for (int i = 0; i <= steps; ++i) {
        image_data* t = to16(rig.clips[0][start + i], rig.w, rig.h);
        image_data* m = to16(rig.clips[2][start + i], rig.w, rig.h);
        auto* tp = static_cast<uint16_t*>(t->data);
        auto* mp = static_cast<uint16_t*>(m->data);
        // The matte's red replaces the opaque alpha, and it must do so before the composite, which
        // uses alpha as the frame's coverage.
        for (int p = 0; p < rig.w * rig.h; ++p) tp[p * 4 + 3] = mp[p * 4];
        // With a fade of 2 the factors are 0 and 0.5, and frames from i = 2 on are left whole. The
        // condition also keeps a fade of 0 away from the division.
        if (i < fade) image_multiply(t, static_cast<float>(i) / static_cast<float>(fade), 8);
        // The accumulator is both the lower layer and the destination, so each frame is added in
        // place over all the older ones.
        image_composite_porterduff(acc, t, IMAGE_PD_A_OVER_B, acc, false, -1, -1, -1, -1);
        // The last step is left out: its size would be 0, and so the current frame stays sharp.
        // The test also avoids dividing by zero when there are no steps.
        if (vary && i < steps) {
            // With 5 steps and Blurring 2.5 the sizes are 2.5, 2.0, 1.5, 1.0 and 0.5. The whole
            // accumulator is blurred each time, so an old frame is softened again at each later
            // step.
            float size = (1.0f - static_cast<float>(i) / static_cast<float>(steps)) * blurring;
            image_gaussian_blur(acc, size, size, 0xf);
        }
        image_data_delete(t);
        image_data_delete(m);
    }
    // Without Vary Blur the finished trail is blurred once at full size, and this includes the
    // current frame.
    if (!vary) image_gaussian_blur(acc, blurring, blurring, 0xf);
    Frame out = to_host8(acc);
    image_data_delete(acc);
    return out;
}

TEST(FennickBlur, OnceAfterTheTrailOrAtEveryStepByAge) {
    for (bool vary : {false, true}) {
        SCOPED_TRACE(vary ? "Vary Blur" : "one blur");
        Rig rig(kFennick, 10);
        rig.set("Endurance", "5");
        rig.set("Fade Length", "2");
        rig.set("Use Blur", "on");
        rig.set("Vary Blur", vary ? "on" : "off");
        rig.set("Blurring", "2.5");
        // At frame 8 with Endurance 5 the trail reads frames 3 to 8, all inside the ten the rig
        // holds.
        Frame got = rig.render(8);
        Frame want = fennick_blurred(rig, 8, 5, 2, 2.5f, vary);
        EXPECT_TRUE(got == want) << first_difference(got, want);
        // The same rig is rendered again without blur. If the result did not change, the match
        // above could hold even with a blur that does nothing.
        rig.set("Use Blur", "off");
        EXPECT_NE(rig.render(8), got) << "the blur changed nothing";
    }
}

TEST(FennickBlur, BlurringZeroLeavesTheTrailAsItIs) {
    Rig rig(kFennick, 8);
    rig.set("Endurance", "4");
    // Rendered while Use Blur is still at its unticked default, so this is the trail with no blur
    // step at all. Both the blur at every step and the single blur must then reproduce it at size
    // 0.
    Frame plain = rig.render(6);
    rig.set("Blurring", "0");
    for (const char* vary : {"on", "off"}) {
        rig.set("Use Blur", "on");
        rig.set("Vary Blur", vary);
        EXPECT_EQ(rig.render(6), plain) << "Vary Blur " << vary;
    }
}

// A frame the host cannot give ends the trail; the input stands.
TEST(FennickFrames, AnEarlierFrameTheHostRefusesLeavesTheInput) {
    Rig rig(kFennick, 8);
    // The reader captures its own copy of the frames, so it does not depend on this variable or on
    // the rig's clip list.
    std::vector<Frame> frames = rig.clips[0];
    rig.host.set_clip(0, sparkhost::Clip{[frames](int f, void* pixels, std::string& error) {
                                             if (f == 3) {
                                                 error = "frame 3 is missing";
                                                 return false;
                                             }
                                             std::memcpy(pixels, frames[f].data(), frames[f].size());
                                             return true;
                                         },
                                         0, 7});
    // Endurance is at its default of 10, so frame 6 needs frames 0 to 6 and meets the refused
    // frame 3. Frame 2 needs only 0 to 2, and rendering it afterwards shows that the failure does
    // not carry over to the next render.
    EXPECT_EQ(rig.render(6), rig.host.input(0));
    EXPECT_NE(rig.render(2), rig.host.input(0)) << "frames 0..2 are all there";
}

// ---------------------------------------------------------------------------
// Dolvey and Harrowel: kept trails against the model, render by render.

struct KeptCase {
    // One sequence of renders. Settings are given twice, in the panel's names for the plug-in and
    // in the model's names for the script, and the two lists must say the same thing.
    const char* why;
    const Effect* effect;
    int depth;
    Matte matte;
    std::vector<std::pair<std::string, std::string>> controls;  // panel name, value
    std::vector<std::string> model;                             // the model's settings
    std::vector<int> frames;                                    // render order; the first restarts
};

void PrintTo(const KeptCase& c, std::ostream* os) { *os << c.effect->name << ": " << c.why; }

class KeptTrailModel : public testing::TestWithParam<KeptCase> {};

TEST_P(KeptTrailModel, EveryRenderEqualsThePythonModel) {
    const KeptCase& c = GetParam();
    // Six frames are made, so the render orders in the tables may use frame numbers 0 to 5.
    Rig rig(*c.effect, 6, c.depth, c.matte);
    for (const auto& [name, value] : c.controls) rig.set(name, value);
    std::vector<std::string> steps = c.model;
    std::vector<Frame> got;
    for (size_t i = 0; i < c.frames.size(); ++i) {
        got.push_back(rig.render(c.frames[i]));
        // The order 1, 2, 3, 1 becomes "render 1 1", "render 2 0", "render 3 0", "render 1 0". The
        // model runs once over the whole list, because each result depends on the trail left by
        // the renders before it.
        steps.push_back("render " + std::to_string(c.frames[i]) + (i == 0 ? " 1" : " 0"));
    }
    std::vector<Frame> want = run_model(rig, steps);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i)
        EXPECT_TRUE(got[i] == want[i]) << c.why << ", render " << i << ": " << first_difference(got[i], want[i]);
    // After several renders the result must differ from the plain input, or a trail that was never
    // drawn could pass unnoticed.
    EXPECT_NE(got.back(), rig.host.input(0)) << c.why;
}

// The row that goes from frame 3 back to frame 1 shows that a kept trail follows the order of
// rendering and not frame numbers: the second render of frame 1 carries no restart and is laid
// over the others.
INSTANTIATE_TEST_SUITE_P(
    Dolvey, KeptTrailModel,
    testing::Values(
        KeptCase{"1, 2, 3 then 1 again on top", &kDolvey, 8, Matte::Mixed, {}, {}, {1, 2, 3, 1}},
        KeptCase{"premultiplied over, Composite off", &kDolvey, 8, Matte::Mixed, {{"Pre Multiplied", "on"}},
                 {"set premultiplied 1"}, {0, 1, 2}},
        KeptCase{"over the background", &kDolvey, 8, Matte::Mixed, {{"Composite", "on"}}, {"set composite 1"},
                 {2, 3, 4}},
        KeptCase{"premultiplied over the background, matte premultiplied", &kDolvey, 8, Matte::Mixed,
                 {{"Composite", "on"}, {"Pre Multiplied", "on"}, {"Matte PreMultiply", "on"}},
                 {"set composite 1", "set premultiplied 1", "set matte_premultiply 1"}, {0, 1, 2}},
        KeptCase{"12-bit, matte premultiplied", &kDolvey, 12, Matte::Mixed, {{"Matte PreMultiply", "on"}},
                 {"set matte_premultiply 1"}, {3, 4, 5}}));

// Harrowel's checkbox is titled "Matte PreMultipy" on its panel, and controls are set by that
// title, so the rows use this spelling while Dolvey's use "Matte PreMultiply". The Decay 0 row
// runs backwards through the clip, again without a restart.
INSTANTIATE_TEST_SUITE_P(
    Harrowel, KeptTrailModel,
    testing::Values(
        KeptCase{"Decay 20: f = 0.89", &kHarrowel, 8, Matte::Mixed, {}, {}, {0, 1, 2, 3}},
        KeptCase{"Decay 30 and 0, premultiplied", &kHarrowel, 8, Matte::Mixed,
                 {{"Decay", "30"}, {"Pre Multiplied", "on"}}, {"set decay 30", "set premultiplied 1"}, {0, 1, 2}},
        KeptCase{"Decay 0", &kHarrowel, 8, Matte::Mixed, {{"Decay", "0"}}, {"set decay 0"}, {4, 3, 2, 1}},
        KeptCase{"a clear matte: the first frame only darkens", &kHarrowel, 8, Matte::Zero, {}, {}, {0, 1, 2, 3, 4}},
        KeptCase{"an opaque matte, matte premultiplied", &kHarrowel, 8, Matte::Full, {{"Matte PreMultipy", "on"}},
                 {"set matte_premultiply 1"}, {0, 1, 2}},
        KeptCase{"12-bit, Decay 12.5", &kHarrowel, 12, Matte::Mixed, {{"Decay", "12.5"}}, {"set decay 12.5"},
                 {0, 1, 2}}));

// The edge cases the rules single out, stated directly.
TEST(KeptTrails, FirstAndSecondFramesAsTheRulesSay) {
    {
        // Harrowel's first frame is the input itself.
        Rig rig(kHarrowel, 3);
        EXPECT_EQ(rig.render(0), rig.host.input(0));
    }
    {
        // An opaque matte covers the trail: Dolvey shows the current frame.
        Rig rig(kDolvey, 4, 8, Matte::Full);
        // Two renders put something into the trail first, so the third shows that an opaque frame
        // hides it and not merely that an empty trail adds nothing.
        rig.render(0);
        rig.render(1);
        EXPECT_EQ(rig.render(2), rig.host.input(0));
    }
}

// An animated Decay (a curve: the record changes, no callback) changes f
// from frame to frame without a restart.
TEST(KeptTrails, HarrowelDecayFromACurveDoesNotRestart) {
    Rig rig(kHarrowel, 4);
    std::vector<Frame> got;
    const char* decays[] = {"20", "5", "27.5", "12"};
    std::vector<std::string> steps;
    for (int f = 0; f < 4; ++f) {
        rig.set("Decay", decays[f]);
        got.push_back(rig.render(f));
        // Each render is preceded by its own decay line, so the model changes the value at the
        // same point as the plug-in. Only frame 0 is marked as a restart.
        steps.push_back(std::string("set decay ") + decays[f]);
        steps.push_back("render " + std::to_string(f) + (f == 0 ? " 1" : " 0"));
    }
    std::vector<Frame> want = run_model(rig, steps);
    ASSERT_EQ(want.size(), got.size());
    for (size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << i << ": " << first_difference(got[i], want[i]);
}

// After frames 0..2, `action` either restarts the trail (frame 3 then equals
// frame 3 rendered first by a freshly loaded plug-in given the same actions)
// or it does not.
struct RestartCase {
    // `before` brings a control to the state the action needs, such as a ticked box that is to be
    // unticked. `action` is the one step under test.
    const char* why;
    const Effect* effect;
    std::string before;  // script run before frame 0 in both hosts
    std::string action;  // script run before frame 3
    bool restarts;
};

TEST(KeptTrails, WhatRestartsTheTrailAndWhatDoesNot) {
    // In the reset rows the "confirm" line comes first, so that the answer is ready when the
    // button asks its question.
    const RestartCase cases[] = {
        {"Restart button", &kDolvey, "", "push Restart\n", true},
        {"ticking Restart On Process", &kDolvey, "", "set Restart On Process=on\n", true},
        {"unticking Restart On Process", &kDolvey, "set Restart On Process=on\n", "set Restart On Process=off\n",
         false},
        {"Use Matte Clip", &kDolvey, "", "set Use Matte Clip=on\n", true},
        {"Matte PreMultiply", &kDolvey, "", "set Matte PreMultiply=on\n", true},
        {"Composite", &kDolvey, "", "set Composite=on\n", true},
        {"Pre Multiplied (through SyncControls)", &kDolvey, "", "set Pre Multiplied=on\n", true},
        {"a page reset", &kDolvey, "", "confirm yes\npush Reset\n", true},
        {"a reset answered no", &kDolvey, "", "confirm no\npush Reset\n", false},
        {"Blend changes nothing of the trail", &kDolvey, "", "set Blend=0\n", false},
        {"Restart button", &kHarrowel, "", "push Restart\n", true},
        {"a new Decay value", &kHarrowel, "", "set Decay=25\n", true},
        {"ticking Restart On Process", &kHarrowel, "", "set Restart On Process=on\n", true},
        {"unticking Restart On Process", &kHarrowel, "set Restart On Process=on\n", "set Restart On Process=off\n",
         false},
        {"Use Matte Clip", &kHarrowel, "", "set Use Matte Clip=on\n", true},
        {"Matte PreMultipy (through SyncControls)", &kHarrowel, "", "set Matte PreMultipy=on\n", true},
        {"a page reset", &kHarrowel, "", "confirm yes\npush Reset\n", true},
    };
    for (const RestartCase& c : cases) {
        SCOPED_TRACE(std::string(c.effect->name) + ": " + c.why);
        // One plug-in loaded at a time: a second load of the same object
        // would share its effect and records.
        Frame got, first;
        {
            Rig kept(*c.effect, 5);
            kept.script(c.before);
            // These three renders fill the trail, so at frame 3 a kept trail and a restarted one
            // give different pictures.
            for (int f = 0; f < 3; ++f) kept.render(f);
            kept.script(c.action);
            got = kept.render(3);
        }
        {
            Rig fresh(*c.effect, 5);
            fresh.script(c.before);
            // The fresh plug-in gets the same scripts so that its settings match. What is left to
            // differ is the trail of frames 0 to 2, which it never had.
            fresh.script(c.action);
            first = fresh.render(3);
        }
        if (c.restarts) {
            EXPECT_TRUE(got == first) << first_difference(got, first);
        } else {
            // Equal frames here would mean that the action threw the trail away.
            EXPECT_NE(got, first);
        }
    }
}

// A new proxy resolution restarts the trail, and so does going back.
TEST(KeptTrails, ChangingTheResolutionRestarts) {
    for (const Effect* e : {&kDolvey, &kHarrowel}) {
        SCOPED_TRACE(e->name);
        Frame half, full;
        {
            Rig kept(*e, 6, 8, Matte::Mixed, 24, 16);
            for (int f = 0; f < 3; ++f) kept.render(f);
            // 33 is the number of the resolution menu. set() changes the record without a
            // callback, so the restart has to come from the render finding a new size.
            kept.set("33", "1");
            half = kept.render(3);
            kept.set("33", "0");
            // Frame 4 must match a first render at full size, so it may hold neither the full-size
            // trail of frames 0 to 2 nor the smaller frame 3.
            full = kept.render(4);
        }
        {
            Rig fresh(*e, 6, 8, Matte::Mixed, 24, 16);
            fresh.set("33", "1");
            EXPECT_EQ(half, fresh.render(3));
        }
        {
            Rig fresh(*e, 6, 8, Matte::Mixed, 24, 16);
            EXPECT_EQ(full, fresh.render(4));
        }
    }
}

// ---------------------------------------------------------------------------
// All three

TEST(TrailsFrames, Blend100GivesTheInputBack) {
    for (const Effect* e : {&kFennick, &kDolvey, &kHarrowel}) {
        for (int depth : {8, 12}) {
            Rig rig(*e, 4, depth);
            rig.set("Blend", "100");
            // Two earlier renders give the kept trails some content, which a full Blend must then
            // hide completely in the third.
            rig.render(0);
            rig.render(1);
            EXPECT_EQ(rig.render(2), rig.host.input(0)) << e->name << " " << depth;
        }
    }
}

TEST(TrailsFrames, OneThreadOrManyGiveTheSameTrail) {
    for (const Effect* e : {&kFennick, &kDolvey, &kHarrowel}) {
        Frame results[2];
        for (int i = 0; i < 2; ++i) {
            // The 21 rows do not divide evenly among six threads, so the work is shared out in
            // unequal parts.
            Rig rig(*e, 5, 8, Matte::Mixed, 33, 21);
            // Replaces the rig's setting of two processors before the first render, so the whole
            // trail is built with one thread count.
            rig.host.set_processors(i == 0 ? 1 : 6);
            rig.set("Blend", "30");
            // Only frame 3 is kept for the comparison. For Dolvey and Harrowel it carries the
            // earlier frames too, so a difference in one of those can still show.
            for (int f = 0; f < 4; ++f) results[i] = rig.render(f);
        }
        EXPECT_EQ(results[0], results[1]) << e->name;
    }
}

// A render of one size keeps its images: once the first frames have made
// them, further frames make no block of a frame's size anywhere in the
// effect (its clips' reads, the trail, the matte and background images).
TEST(TrailsFrames, LaterFramesOfOneSizeMakeNoFrameSizedBlock) {
    // Without the hooks nothing would be counted and the test would pass without checking
    // anything, so it is skipped.
    if (!kxtest::LargeAllocations::available()) GTEST_SKIP() << "no allocation hooks in this build";
    const int w = 96, h = 64;
    // A four-channel 16-bit image of the frame is w * h * 8 bytes; the host's
    // own 8-bit frames are smaller.
    const size_t frame_block = static_cast<size_t>(w) * h * 8;
    // At 96 by 64 the limit is 49152 bytes, while the host's 8-bit frame takes 18432, so the
    // host's frame buffers stay below it.
    for (const Effect* e : {&kFennick, &kDolvey, &kHarrowel}) {
        Rig rig(*e, 8, 8, Matte::Mixed, w, h);
        rig.host.set_processors(3);
        // Composite brings the background image into use as well. Harrowel has no background clip
        // and so no such control.
        if (e->clips == 3) rig.set("Composite", "on");
        for (int f = 0; f < 3; ++f) rig.render(f);
        rig.host.transcript().keep_lines(false);  // the effect's blocks, not the test host's log
        // The counter is made after the first three renders, so the images they set up are not
        // counted.
        kxtest::LargeAllocations blocks(frame_block);
        for (int f = 3; f < 6; ++f) rig.render(f);
        EXPECT_EQ(blocks.count(), 0) << e->name;
    }
}

TEST(TrailsStartup, BannerNamesEachPlugIn) {
    for (const Effect* e : {&kFennick, &kDolvey, &kHarrowel}) {
        // Loads the plug-in directly and not through Rig, so that the capture of standard output
        // can start just before the load and take in what is printed during it.
        Host host;
        host.set_frame_size(8, 8);
        testing::internal::CaptureStdout();
        std::string error;
        ASSERT_TRUE(host.load(plugin_path(e->name), error)) << error;
        std::string out = testing::internal::GetCapturedStdout();
        // The banner may have other text around it, since only this part is looked for. The
        // captured output is shown when it is not found.
        EXPECT_NE(out.find(std::string("Tarnel Kx-") + e->name + " for Vidazoru"), std::string::npos) << out;
        EXPECT_TRUE(host.errors().empty());
    }
}

}  // namespace
