// Kx-Pallenby end to end through the stand-in host: its panel, its frames
// against OpenCV's remap through a numpy model of the lens, the automatic
// fit to lines drawn with the pen along a known lens's bent grid, the line
// editing seen in the overlay, and the buttons.
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sparkhost::Control;
using sparkhost::ControlKind;
using sparkhost::Host;

const std::string kPlugin = std::string(KX_BUILD_DIR) + "/plugins/Kx-Pallenby.spark_x86_64";
const std::string kReference = std::string(KX_SOURCE_DIR) + "/tests/pallenby/pallenby_reference.py";

// The script reports problems by its exit status. A failure here is only an EXPECT, because ASSERT
// needs a function returning void, so a test goes on after a failed run with whatever output there
// was.
std::string reference(const std::string& args) {
    auto r = kxtest::run_shell(std::string(KX_PYTHON) + " " + kReference + " " + args, true);
    EXPECT_EQ(r.status, 0) << args << "\n" << r.output;
    return r.output;
}

// Each char is converted to uint8_t modulo 256, so a byte of 0xFF comes out as 255 even where char
// is signed.
std::vector<uint8_t> read_bytes(const std::string& path) {
    std::string s = kxtest::read_file(path);
    return std::vector<uint8_t>(s.begin(), s.end());
}

// A host over one clip of one frame made by the reference script.
struct Rig {
    Host host;
    kxtest::TempDir dir;
    std::vector<uint8_t> input;
    int w, h, depth;
    // The fixture is either the word "smooth" or the two lens coefficients as text, such as "0.2
    // 0". The coefficients go to the script's grid command as its last arguments, and that command
    // also writes the pen points to lines.txt. Size, depth, processors, frame range and clip are
    // all in place before the plug-in is loaded.
    Rig(int width, int height, int bits = 8, const std::string& fixture = "smooth", int procs = 3)
        : w(width), h(height), depth(bits) {
        host.set_frame_size(w, h);
        host.set_depth(depth);
        host.set_processors(procs);
        host.set_frame_range(1, 1);
        std::string size = std::to_string(w) + " " + std::to_string(h) + " " + std::to_string(depth);
        // The / binds tighter than the +, so dir / "in.raw" is joined into a path first and the
        // words around it are added afterwards.
        if (fixture == "smooth") reference("smooth " + dir / "in.raw" + " " + size);
        else reference("grid " + dir / "in.raw" + " " + dir / "lines.txt" + " " + size + " " + fixture);
        input = read_bytes(dir / "in.raw");
        host.set_clip(0, sparkhost::memory_clip({input}));
        plugintest::load(host, kPlugin);
    }
    // Sets a control as the panel does, without its callback.
    void set(const std::string& name, const std::string& value) { plugintest::set(host, name, value); }
    // Writes the text to s.txt and lets the host run it. A failed ASSERT leaves this method but
    // not the test that called it, so the checks after the call still run, on the state the script
    // left behind.
    void script(const std::string& text) {
        ASSERT_TRUE(kxtest::write_file(dir / "s.txt", text));
        std::string error;
        ASSERT_TRUE(host.run_script(dir / "s.txt", error)) << error << "\n" << text;
    }
    std::vector<uint8_t> render() { return plugintest::render(host, 1); }
    // The kind is part of the lookup because a number alone isn't unique: 27 is both the Blend
    // slider and a Reset button. The result is used unchecked, so n must be the number of an
    // existing float control.
    float value(int n) { return host.find(n, ControlKind::Float)->as_float()->Value; }
    // Gives the zero-based index of the chosen item: 2 in list 23 is "Mode: Auto Remove".
    int item(int n) { return host.find(n, ControlKind::Pup)->as_pup()->Value; }
    // The host frame as the host handed it to the plug-in (12-bit low bits stamped).
    const std::vector<uint8_t>& handed() { return host.input(0); }
};

// ---------------------------------------------------------------------------

TEST(PallenbyPanel, PageControlsAndChannelEditorAsTheTableGives) {
    Rig rig(32, 24);
    Host& h = rig.host;
    EXPECT_EQ(h.page_titles().at(0), "Pallenby");
    EXPECT_EQ(h.page_titles().at(3), "Import AIFF");
    EXPECT_EQ(h.clip_titles().at(0), "Input");
    EXPECT_EQ(h.clip_count(), 1);
    EXPECT_EQ(h.find(0, ControlKind::String)->value_text(), "1: Clip to process");

    // After the number and the title come the default value and the range, so Squeeze starts at 1
    // and runs from 0.5 to 5. The text listing at the end of this test states the same figures.
    const plugintest::FloatRow rows[] = {
        {6, "Radial1: %.3f", 0, -1, 3, 0.001f},     {7, "Radial2: %.3f", 0, -1, 3, 0.001f},
        {8, "XCurvature: %.3f", 0, -1, 1, 0.001f},  {9, "YCurvature: %.3f", 0, -1, 1, 0.001f},
        {13, "Centre X: %.2f", 50, 0, 100, 0.05f},  {14, "Centre Y: %.2f", 50, 0, 100, 0.05f},
        {16, "Squeeze: %.3f", 1, 0.5f, 5, 0.001f},  {18, "Magnify: %.3f", 1, 0.2f, 5, 0.001f},
        {27, "Blend: %.2f", 0, 0, 100, 0.1f},
    };
    for (const plugintest::FloatRow& r : rows) {
        const SparkFloatStruct* f = plugintest::expect_float_row(h, r);
        ASSERT_NE(f, nullptr);
    }
    // Here value is the zero-based default: 3 in list 17 means SharpCubic. The titles are compared
    // whole, so their two trailing spaces count.
    struct List {
        int n, value;
        std::vector<std::string> items;
    } lists[] = {
        {17, 3, {"Sampling: Nearest  ", "Sampling: Linear  ", "Sampling: Cubic  ", "Sampling: SharpCubic  ",
                 "Sampling: BSpline  "}},
        {20, 0, {"LineEdit: No Action  ", "LineEdit: Add Line  ", "LineEdit: Delete Line  ", "LineEdit: Move Point  ",
                 "LineEdit: Delete Point  ", "LineEdit: Insert Point  "}},
        {23, 0, {"Mode: Remove  ", "Mode: Add  ", "Mode: Auto Remove  "}},
        {24, 0, {"View: Result  ", "View: Input  "}},
    };
    for (const List& l : lists) {
        const SparkPupStruct* p = h.find(l.n, ControlKind::Pup)->as_pup();
        EXPECT_EQ(p->Value, l.value) << l.n;
        // Stops the test on a wrong count, since the loop below indexes Titles by the expected
        // number of items.
        ASSERT_EQ(p->Count, static_cast<int>(l.items.size())) << l.n;
        for (size_t i = 0; i < l.items.size(); ++i) EXPECT_EQ(p->Titles[i], l.items[i]) << l.n;
    }
    // The Reset button shares number 27 with the Blend slider.
    EXPECT_STREQ(h.find(21, ControlKind::Push)->as_push()->Title, "KillLines   ");
    EXPECT_STREQ(h.find(22, ControlKind::Push)->as_push()->Title, "AutoFind   ");
    EXPECT_STREQ(h.find(27, ControlKind::Push)->as_push()->Title, "Reset   ");
    EXPECT_STREQ(h.find(32, ControlKind::Push)->as_push()->Title, "Reset");
    EXPECT_EQ(h.find(34, ControlKind::Boolean)->as_boolean()->Value, 1);

    const auto& ce = h.channel_editor();
    // Has to be an ASSERT: the lines below index both entries.
    ASSERT_EQ(ce.size(), 2u);
    EXPECT_EQ(ce[0].name, "Lens");
    EXPECT_EQ(ce[0].controls,
              (std::vector<std::pair<int, int>>{{1, 6}, {1, 7}, {1, 8}, {1, 9}, {1, 13}, {1, 14}, {1, 16}, {1, 18}}));
    EXPECT_EQ(ce[1].name, "Common");
    EXPECT_EQ(ce[1].controls, (std::vector<std::pair<int, int>>{{1, 27}, {0, 93}}));
    EXPECT_EQ(h.channel_names(), (std::map<int, std::string>{{6, "Radial1"},
                                                              {7, "Radial2"},
                                                              {8, "XCurvature"},
                                                              {9, "YCurvature"},
                                                              {13, "Centre X"},
                                                              {14, "Centre Y"},
                                                              {16, "Squeeze"},
                                                              {18, "Magnify"}}));

    // Checks the panel a second time through its text listing. Each expected piece is searched for
    // anywhere in the output, so neither the order nor the rest of the text is fixed here.
    auto r = plugintest::list_plugin(kPlugin);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* line : {"Page 0: Pallenby", "Radial1: 0.000", "value 0 range -1..3", "Squeeze: 1.000",
                             "value 1 range 0.5..5", "3=Sampling: SharpCubic", "5=LineEdit: Insert Point",
                             "Push      AutoFind", "Push      Reset"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// ---------------------------------------------------------------------------
// Frames against OpenCV's remap through the model.

struct RemapCase {
    // One row of settings, given alike to the plug-in's controls and to the reference script. The
    // text in why names the row in failure messages.
    const char* why;
    int depth;
    double k1, k2, xc, yc, squeeze, cx, cy;
    // Both are list indices: mode 0 is Remove, 1 Add and 2 Auto Remove; sampling 0 is Nearest and
    // 1 Linear.
    int mode, sampling;
    double magnify;
    int tolerance;  // 0: equal where the mask says the rule is exact
};

// Holds nothing, because the frame depth differs between rows and each test therefore builds its
// own Rig.
class PallenbyRemap : public testing::TestWithParam<RemapCase> {};

// Renders a frame with the row's lens, has the script remap the very same input through its model,
// and compares the two pixel by pixel wherever the script's mask is non-zero.
TEST_P(PallenbyRemap, EqualsOpenCvRemapThroughTheModel) {
    const RemapCase& c = GetParam();
    // The sides differ, so a mix-up of width and height would show in the picture.
    const int w = 67, h = 45;
    Rig rig(w, h, c.depth);
    // Nine significant digits are enough to carry a float through text unchanged. The panel and
    // the script get the same text, so rounding can't set them apart.
    auto num = [](double v) {
        char t[64];
        std::snprintf(t, sizeof t, "%.9g", v);
        return std::string(t);
    };
    // The control numbers are those of the panel test: 6 and 7 radial, 8 and 9 curvature, 16
    // squeeze, 13 and 14 centre, 23 mode, 17 sampling, 18 magnify.
    rig.set("6", num(c.k1));
    rig.set("7", num(c.k2));
    rig.set("8", num(c.xc));
    rig.set("9", num(c.yc));
    rig.set("16", num(c.squeeze));
    rig.set("13", num(c.cx));
    rig.set("14", num(c.cy));
    rig.set("23", std::to_string(c.mode));
    rig.set("17", std::to_string(c.sampling));
    rig.set("18", num(c.magnify));
    std::vector<uint8_t> got = rig.render();

    // The script must start from the frame as handed over, not from in.raw: at 12 bits the host
    // has stamped the low bits, and those are compared below.
    ASSERT_TRUE(kxtest::write_file(rig.dir / "handed.raw", std::string(rig.handed().begin(), rig.handed().end())));
    std::ostringstream args;
    args << "remap " << rig.dir / "handed.raw" << " " << rig.dir / "want.raw" << " " << rig.dir / "mask.raw" << " " << w
         << " " << h << " " << c.depth;
    // The script takes its numbers by position: coefficients, curvatures, squeeze and centre, then
    // mode, sampling and magnify. The fit test further down spells out the same order by hand.
    for (double v : {c.k1, c.k2, c.xc, c.yc, c.squeeze, c.cx, c.cy}) args << " " << num(v);
    args << " " << c.mode << " " << c.sampling << " " << num(c.magnify);
    reference(args.str());
    std::vector<uint8_t> want = read_bytes(rig.dir / "want.raw");
    std::vector<uint8_t> mask = read_bytes(rig.dir / "mask.raw");
    // These sizes guard the indexing below. A frame has three channels of one or two bytes a
    // pixel, the mask a single byte a pixel.
    ASSERT_EQ(got.size(), want.size());
    ASSERT_EQ(mask.size(), static_cast<size_t>(w) * h);

    const size_t bytes = c.depth == 12 ? 2 : 1;
    int compared = 0, worst = 0, over = 0;
    std::string first;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!mask[static_cast<size_t>(y) * w + x]) continue;
            ++compared;
            for (int ch = 0; ch < 3; ++ch) {
                // Byte offset of one channel. At 12 bits, pixel x = 2, y = 1, channel 1 lies at
                // ((67 + 2) * 3 + 1) * 2 = 416.
                size_t at = ((static_cast<size_t>(y) * w + x) * 3 + ch) * bytes;
                int a = got[at], b = want[at];
                if (bytes == 2) {
                    // Two bytes, low one first, make a 16-bit word whose top 12 bits are the
                    // value: 0x34, 0x12 gives 0x1234, so the value is 0x123 and the host's low
                    // bits are 4.
                    a = (got[at] | got[at + 1] << 8);
                    b = (want[at] | want[at + 1] << 8);
                    // 12-bit values compare by their top 12 bits, the host's
                    // low bits must survive as they are.
                    EXPECT_EQ(a & 0xf, b & 0xf);
                    a >>= 4;
                    b >>= 4;
                }
                // The difference is in levels of the frame's own depth. A tolerance of 16 at 12
                // bits is therefore as wide as one level at 8 bits.
                int d = std::abs(a - b);
                worst = std::max(worst, d);
                if (d > c.tolerance) {
                    // Misses are counted and just the first is described, so a wrong frame gives
                    // one readable message instead of thousands.
                    ++over;
                    if (first.empty())
                        first = std::string("(") + std::to_string(x) + ", " + std::to_string(y) + ") channel " + std::to_string(ch) +
                                ": " + std::to_string(a) + " vs " + std::to_string(b);
                }
            }
        }
    // Keeps an almost empty mask from passing unnoticed: of the 3015 pixels at least 1508 must
    // have been compared.
    EXPECT_GT(compared, w * h / 2) << c.why;
    EXPECT_EQ(over, 0) << c.why << ": worst " << worst << ", first " << first;
    // Without this, a plug-in and a model that both ignored the lens would agree and pass.
    EXPECT_NE(got, rig.handed()) << c.why << ": the lens changed nothing";
}

// The nearest-sampling rows ask for equality, since both sides copy whole pixels. The linear rows
// blend neighbours and are allowed a small rounding difference: 2 levels at 8 bits, 16 at 12 bits.
INSTANTIATE_TEST_SUITE_P(
    Cases, PallenbyRemap,
    testing::Values(
        RemapCase{"barrel removed, nearest", 8, 0.15, 0, 0, 0, 1, 50, 50, 0, 0, 1, 0},
        RemapCase{"both coefficients, curvatures, squeeze and an off-centre centre, linear", 8, -0.2, 0.1, 0.3, -0.2,
                  1.4, 40, 60, 0, 1, 1, 2},
        RemapCase{"Add samples at the model itself, 12-bit", 12, 0.3, -0.1, 0, 0, 1, 50, 50, 1, 0, 1, 0},
        RemapCase{"Auto Remove samples like Remove", 8, 0.25, 0.05, 0, 0, 1, 50, 50, 2, 0, 1, 0},
        RemapCase{"a folding lens: failed inverses show the input's corner pixel", 8, -1, 0, 0, 0, 1, 50, 50, 0, 0, 1,
                  0},
        // 1.37 puts no sample of this frame half-way between two pixels, where
        // the effect rounds up and OpenCV to even.
        RemapCase{"magnified about the frame centre after the correction", 8, 0.1, 0, 0, 0, 1, 50, 50, 0, 0, 1.37, 0},
        RemapCase{"magnified, linear, 12-bit", 12, -0.12, 0, 0, 0, 1, 50, 50, 0, 1, 1.7, 16}));

TEST(PallenbyFrames, GivesTheInputBackWhereTheLensDoesNothing) {
    // Each pair in sets is a control number and its value as text. An empty list leaves the panel
    // at its defaults.
    struct Case {
        const char* why;
        std::vector<std::pair<const char*, const char*>> sets;
    } cases[] = {
        {"the defaults: identity model, SharpCubic at whole pixels", {}},
        {"nearest sampling", {{"17", "0"}}},
        {"squeeze without k1 has no effect", {{"16", "3.5"}, {"8", "0.4"}}},
        {"magnify within 0.01 of 1", {{"18", "1.005"}}},
        {"View Input shows the input whatever the lens", {{"6", "0.8"}, {"24", "1"}}},
        {"Blend 100 gives the input back", {{"6", "0.8"}, {"18", "2"}, {"27", "100"}}},
    };
    // A new Rig for each case keeps settings from leaking into the next. The result is compared
    // byte for byte with the handed frame, so at 12 bits the stamped low bits must come through
    // too.
    for (int depth : {8, 12}) {
        for (const Case& c : cases) {
            Rig rig(40, 30, depth);
            for (const auto& [n, v] : c.sets) rig.set(n, v);
            EXPECT_EQ(rig.render(), rig.handed()) << c.why << ", " << depth << "-bit";
        }
    }
}

TEST(PallenbyFrames, ViewInputKeepsTheMapForTheNextResult) {
    // A result, the input while the lens changes, then the result of the
    // new lens: equal to a fresh render of it.
    Rig rig(40, 30);
    rig.set("6", "0.3");
    std::vector<uint8_t> first = rig.render();
    rig.set("24", "1");
    rig.set("6", "-0.3");
    // The lens already has its new value here, but View is still at Input, so the frame must come
    // back untouched.
    EXPECT_EQ(rig.render(), rig.handed());
    rig.set("24", "0");
    std::vector<uint8_t> after = rig.render();
    Rig fresh(40, 30);
    fresh.set("6", "-0.3");
    EXPECT_EQ(after, fresh.render());
    // Shows that the two lenses really give different frames. Only then does the equality above
    // prove that the first lens's map wasn't used again.
    EXPECT_NE(after, first);
}

// Renders the same lens with one processor and then with five. The 37 rows don't divide evenly by
// 5, so an equal split can't hide a mistake in the left-over rows.
TEST(PallenbyFrames, BandsOnThreadsGiveTheSerialResult) {
    std::vector<uint8_t> results[2];
    for (int i = 0; i < 2; ++i) {
        Rig rig(53, 37, 8, "smooth", i == 0 ? 1 : 5);
        rig.set("6", "0.2");
        rig.set("7", "-0.1");
        rig.set("18", "1.2");
        results[i] = rig.render();
    }
    EXPECT_EQ(results[0], results[1]);
}

// ---------------------------------------------------------------------------
// The fit. The grid frame shows a straight grid through a lens of known
// coefficients; the pen clicks points along four of its bent lines.

// The pen script of lines.txt: Add Line, a click a point, the mode left and
// entered again between lines so that each starts a line of its own.
std::string pen_script(const std::string& lines_path) {
    std::ifstream in(lines_path);
    std::ostringstream s;
    // Item 1 of list 20 is Add Line and item 0 No Action. For the lines "10 10", "50 12", blank,
    // "20 60" the script enters Add Line, clicks twice, goes through No Action back to Add Line,
    // and clicks once more. It ends with Add Line still on.
    s << "set 20=1\n";
    // True once a point has been written since the last break, so a leading or doubled blank line
    // adds no needless mode change.
    bool open = false;
    for (std::string line; std::getline(in, line);) {
        if (line.empty()) {
            if (open) s << "set 20=0\nset 20=1\n";
            open = false;
            continue;
        }
        s << "press " << line << "\nrelease\n";
        open = true;
    }
    return s.str();
}

// The middle of a handle in canvas coordinates. The overlay is drawn at scale 1, and the pen tests
// expect a click at 10 10 to show up here as 10, 10.
struct Handle {
    float x, y;
};

// The handles (filled squares) the last overlay drew in a colour.
std::vector<Handle> handles(Host& host, float r, float g, float b) {
    std::vector<uint8_t> rgb;
    int cw = 0, ch = 0;
    std::string error;
    // Draws the overlay again on each call, so the primitives read below belong to the host's
    // present state. It is an EXPECT because the function returns a value.
    EXPECT_TRUE(host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
    std::vector<Handle> out;
    for (const sparkhost::GlPrimitive& p : host.gl_recorder().primitives()) {
        // A handle is a filled polygon of four corners; lines, crosses and other shapes are passed
        // over.
        if (p.mode != GL_POLYGON || p.canvas.size() != 4) continue;
        // Colours are compared with a small slack, as they are fractions held in floats. The
        // nearest two used here, about 0.305 and 0.153, lie far further apart than 0.001.
        if (std::fabs(p.colour[0] - r) > 1e-3 || std::fabs(p.colour[1] - g) > 1e-3 || std::fabs(p.colour[2] - b) > 1e-3)
            continue;
        // Corners 0 and 2 are opposite, so their mean is the centre: (8, 8) and (12, 12) give (10,
        // 10).
        out.push_back({(p.canvas[0].first + p.canvas[2].first) / 2, (p.canvas[0].second + p.canvas[2].second) / 2});
    }
    return out;
}

// Colour parts given as fractions of the 16-bit maximum, about 0.305 and 0.153.
constexpr float kC20 = 20000.0f / 65535.0f, kC10 = 10000.0f / 65535.0f;
// The overlay tells lines apart by colour alone: the selected line is mostly green, the others
// mostly blue.
std::vector<Handle> current_line(Host& h) { return handles(h, kC20, 1, kC10); }
std::vector<Handle> other_lines(Host& h) { return handles(h, kC20, kC10, 1); }
// Pure red marks show where the fitted lens takes the drawn points.
std::vector<Handle> fit_marks(Host& h) { return handles(h, 1, 0, 0); }

// Draws the pen points of a known lens, pushes AutoFind, and checks the outcome in three ways: the
// coefficients on the panel, the red marks in the overlay, and the corrected frame against the
// true lens.
TEST(PallenbyFit, AutoFindRecoversTheLensFromLinesDrawnOnItsBentGrid) {
    struct Case {
        const char* why;
        int depth;
        double k1, k2;
    } cases[] = {
        {"barrel, 8-bit", 8, 0.12, 0.0},
        {"pincushion with a fourth-order term, 12-bit", 12, -0.15, 0.06},
    };
    for (const Case& c : cases) {
        const int w = 160, h = 120;
        char lens[64];
        // This text is the Rig's fixture, so "0.12 0" bends the grid by the same coefficients the
        // fit is asked to find.
        std::snprintf(lens, sizeof lens, "%g %g", c.k1, c.k2);
        Rig rig(w, h, c.depth, lens);
        // The clicks land on the grid's dark lines: the strokes follow the
        // bent edges of the picture.
        std::ifstream in(rig.dir / "lines.txt");
        int points = 0;
        for (float x, y; in >> x >> y; ++points) {
            // Offset of the first channel of the pixel nearest the point, with two bytes a channel
            // at 12 bits.
            size_t at = (static_cast<size_t>(std::lround(y)) * w + static_cast<size_t>(std::lround(x))) * 3 *
                        (c.depth == 12 ? 2 : 1);
            // At 12 bits just the high byte of the word is kept, 0x1234 becoming 0x12, so one
            // darkness limit serves both depths.
            int v = c.depth == 8 ? rig.input[at] : (rig.input[at] | rig.input[at + 1] << 8) >> 8;
            EXPECT_LT(v, 120) << c.why << ": point " << x << ", " << y << " is off the grid line";
        }
        // If lines.txt were missing or short, the loop above would pass without checking much; the
        // count rules that out.
        ASSERT_EQ(points, 40);

        // Settings the fit must put back: curvatures, centre, the view.
        rig.set("8", "0.4");
        rig.set("9", "-0.3");
        rig.set("13", "30");
        rig.set("14", "70");
        rig.set("24", "1");
        // Linear sampling, to match the sampling argument given to the script for the comparison
        // below.
        rig.set("17", "1");
        rig.script(pen_script(rig.dir / "lines.txt") + "push AutoFind\n");
        // The coefficients come out of an optimisation, so they get some slack, while the settings
        // that are put back are compared exactly.
        EXPECT_NEAR(rig.value(6), c.k1, 2e-3) << c.why;
        EXPECT_NEAR(rig.value(7), c.k2, 3e-3) << c.why;
        EXPECT_EQ(rig.value(8), 0.0f);
        EXPECT_EQ(rig.value(9), 0.0f);
        EXPECT_EQ(rig.value(13), 50.0f);
        EXPECT_EQ(rig.value(14), 50.0f);
        EXPECT_EQ(rig.item(23), 2) << "Mode: Auto Remove";
        EXPECT_EQ(rig.item(24), 0) << "View: Result";
        // A refused fit leaves a message with the host, as the refusal test below shows, so an
        // empty list means the fit went through.
        EXPECT_TRUE(rig.host.messages().empty());
        // Every drawn point is marked where the fitted lens takes it.
        EXPECT_EQ(fit_marks(rig.host).size(), 40u);

        // The corrected frame against OpenCV's remap of the input through
        // the true lens: the grid comes out straight.
        std::vector<uint8_t> got = rig.render();
        ASSERT_TRUE(kxtest::write_file(rig.dir / "handed.raw", std::string(rig.handed().begin(), rig.handed().end())));
        std::ostringstream args;
        // After the true coefficients come no curvature, squeeze 1, centre 50 50, mode 2 (Auto
        // Remove), sampling 1 (Linear) and magnify 1, which is the state the panel should be in
        // after the fit.
        args << "remap " << rig.dir / "handed.raw" << " " << rig.dir / "want.raw" << " " << rig.dir / "mask.raw" << " "
             << w << " " << h << " " << c.depth << " " << c.k1 << " " << c.k2 << " 0 0 1 50 50 2 1 1";
        reference(args.str());
        std::vector<uint8_t> want = read_bytes(rig.dir / "want.raw");
        std::vector<uint8_t> mask = read_bytes(rig.dir / "mask.raw");
        ASSERT_EQ(got.size(), want.size());
        const size_t bytes = c.depth == 12 ? 2 : 1;
        double sum = 0;
        int n = 0, worst = 0;
        // Compares the first channel of each masked pixel, at 12 bits by its high byte, so the sum
        // is in 8-bit levels at both depths.
        for (size_t p = 0; p < mask.size(); ++p) {
            if (!mask[p]) continue;
            size_t at = p * 3 * bytes;
            int a = bytes == 1 ? got[at] : (got[at] | got[at + 1] << 8) >> 8;
            int b = bytes == 1 ? want[at] : (want[at] | want[at + 1] << 8) >> 8;
            sum += std::abs(a - b);
            worst = std::max(worst, std::abs(a - b));
            ++n;
        }
        // The mean is judged and not the worst pixel, because a tiny error in the coefficients
        // shifts the grid's edges and can change single pixels a lot. With an empty mask 0.0 / 0
        // is NaN, which is not less than 1, so that fails as well.
        EXPECT_LT(sum / n, 1.0) << c.why << ": worst " << worst;
    }
}

// Runs the fit through the sparkhost program instead of the in-process host, and reads the
// coefficients from the setup it saves.
TEST(PallenbyFit, TheProgramFitsFromAScriptAndSavesTheCoefficients) {
    const int w = 120, h = 90;
    Rig rig(w, h, 8, "0.2 0");
    // The clip as a TIFF file, top row first as TIFF keeps it.
    ASSERT_TRUE(kxtest::have_program("convert"));
    auto made = kxtest::run({"convert", "-size", std::to_string(w) + "x" + std::to_string(h), "-depth", "8",
                             "rgb:" + rig.dir / "in.raw", "-flip", rig.dir / "in.tif"},
                            true);
    ASSERT_EQ(made.status, 0) << made.output;
    ASSERT_TRUE(kxtest::write_file(rig.dir / "fit.txt", pen_script(rig.dir / "lines.txt") + "push AutoFind\n"));
    auto r = kxtest::run({std::string(KX_BUILD_DIR) + "/bin/sparkhost", kPlugin, "--clip", "0=" + rig.dir / "in.tif",
                          "--frames", "1-1", "--script", rig.dir / "fit.txt", "--save-setup", rig.dir / "setup.txt",
                          "--out", rig.dir / "out.####.tif"},
                         true);
    ASSERT_EQ(r.status, 0) << r.output;
    std::istringstream setup(kxtest::read_file(rig.dir / "setup.txt"));
    // The start values lie far outside the tolerances, so a setup without these lines fails.
    double k1 = 99, k2 = 99;
    for (std::string line; std::getline(setup, line);) {
        // When a line doesn't begin with the literal text, sscanf stores nothing, so trying both
        // patterns on each line is harmless. A line for control 16 fails at its first character.
        std::sscanf(line.c_str(), "6 Float %lf", &k1);
        std::sscanf(line.c_str(), "7 Float %lf", &k2);
    }
    EXPECT_NEAR(k1, 0.2, 2e-3);
    EXPECT_NEAR(k2, 0.0, 3e-3);
}

TEST(PallenbyFit, RefusesWithoutALineOfThreePoints) {
    // Each refusal holds the artist 2 seconds.
    struct Case {
        const char* why;
        const char* script;
        const char* message;
    } cases[] = {
        {"no lines at all", "set 23=1\npush AutoFind\n", "Need drawn lines to auto remove."},
        {"two-point lines never count", "set 23=1\nset 20=1\npress 10 10\nrelease\npress 50 12\nrelease\npush AutoFind\n",
         "Optimization failed."},
    };
    for (const Case& c : cases) {
        Rig rig(64, 48);
        // A lens value that a failed fit has to leave as it was.
        rig.set("6", "0.3");
        rig.script(c.script);
        // Must stop the test when there is no message, since back() on an empty list is undefined.
        ASSERT_FALSE(rig.host.messages().empty()) << c.why;
        EXPECT_EQ(rig.host.messages().back(), c.message) << c.why;
        EXPECT_EQ(rig.item(23), 1) << c.why << ": Mode stays Add";
        EXPECT_FLOAT_EQ(rig.value(6), 0.3f) << c.why;
    }
}

// ---------------------------------------------------------------------------
// Editing lines with the pen, seen in the overlay. A 100 x 80 frame: the pick
// radius is 0.01 of it, one pixel across and 0.8 up.

std::vector<std::pair<float, float>> at(const std::vector<Handle>& hs) {
    // Rounding to a tenth of a pixel lets the points be compared with ==: a handle at 49.98
    // becomes 50.
    std::vector<std::pair<float, float>> out;
    for (const Handle& h : hs) out.push_back({std::round(h.x * 10) / 10, std::round(h.y * 10) / 10});
    return out;
}

using Points = std::vector<std::pair<float, float>>;

TEST(PallenbyPen, AddLinesThenEditThem) {
    Rig rig(100, 80);
    Host& h = rig.host;
    // Leaving and entering Add Line between the third and fourth click starts the second line. The
    // line drawn last is the current one.
    rig.script("set 20=1\npress 10 10\nrelease\npress 50 12\nrelease\npress 90 10\nrelease\n"
               "set 20=0\nset 20=1\npress 20 60\nrelease\npress 80 60\nrelease\n");
    EXPECT_EQ(at(current_line(h)), (Points{{20, 60}, {80, 60}}));
    EXPECT_EQ(at(other_lines(h)), (Points{{10, 10}, {50, 12}, {90, 10}}));

    // The handles expected after a script, for the selected line and for all the others, in
    // drawing order.
    struct Step {
        const char* why;
        const char* script;
        Points current, others;
    } steps[] = {
        {"Move Point drags the picked point", "set 20=3\npress 20 60\ndrag 20 60 30 70 3\nrelease\n",
         {{30, 70}, {80, 60}}, {{10, 10}, {50, 12}, {90, 10}}},
        {"Insert Point duplicates the picked point and moves the copy",
         "set 20=5\npress 30 70\ndrag 30 70 40 40 2\nrelease\n", {{30, 70}, {40, 40}, {80, 60}},
         {{10, 10}, {50, 12}, {90, 10}}},
        {"Delete Point needs the release on the point", "set 20=4\npress 80 60\nrelease\n", {{30, 70}, {40, 40}},
         {{10, 10}, {50, 12}, {90, 10}}},
        {"Delete Point: a press that picks nothing does nothing", "press 60 30\nrelease\n", {},
         {{30, 70}, {40, 40}, {10, 10}, {50, 12}, {90, 10}}},
        {"Delete Line: released away from every point keeps the line", "set 20=2\npress 50 12\ndrag 50 12 70 40 2\nrelease\n",
         {{10, 10}, {50, 12}, {90, 10}}, {{30, 70}, {40, 40}}},
        {"Delete Line: released within the radius deletes it", "press 50 12\ndrag 50 12 50.5 12.5 1\nrelease\n", {},
         {{30, 70}, {40, 40}}},
    };
    // The steps share one host, so each starts from the lines, the selection and the edit mode the
    // step before left. That is why some scripts have no "set 20". A press that picks nothing also
    // clears the selection, which moves the line's points into the others. The last release, at
    // 50.5, 12.5, is half a pixel off the point each way and so within the radius.
    for (const Step& s : steps) {
        rig.script(s.script);
        EXPECT_EQ(at(current_line(h)), s.current) << s.why;
        EXPECT_EQ(at(other_lines(h)), s.others) << s.why;
    }
}

TEST(PallenbyPen, ResetsAndKillLines) {
    struct Case {
        const char* why;
        const char* script;
        int handles_left;    // line handles after the script
        int line_edit_item;  // the list as the host holds it
        bool pen_adds;       // a click afterwards still adds a point
    } cases[] = {
        {"KillLines deletes every line and leaves No Action", "push KillLines\n", 0, 0, false},
        {"the Reset button deletes the lines and resets the lens", "push Reset\n", 0, 0, false},
        {"the page reset keeps the lines, and the pen its edit mode", "confirm yes\npush 32\n", 3, 0, true},
    };
    for (const Case& c : cases) {
        Rig rig(100, 80);
        // Moves the lens controls and lists off their defaults, then draws one line of three
        // points.
        rig.script("set 6=0.5\nset 16=2\nset 17=0\nset 23=1\nset 24=1\nset 8=0.2\nset 13=20\n"
                   "set 20=1\npress 10 10\nrelease\npress 50 12\nrelease\npress 90 10\nrelease\n");
        rig.script(c.script);
        // Adds both colours together, because the case is about how many points remain, not which
        // line is selected.
        EXPECT_EQ(current_line(rig.host).size() + other_lines(rig.host).size(), static_cast<size_t>(c.handles_left))
            << c.why;
        EXPECT_EQ(rig.item(20), c.line_edit_item) << c.why;
        // A probe click well away from the drawn points. After the page reset it must bring the
        // count from 3 to 4 although the list already reads No Action.
        rig.script("press 70 70\nrelease\n");
        size_t after = current_line(rig.host).size() + other_lines(rig.host).size();
        EXPECT_EQ(after, static_cast<size_t>(c.handles_left + (c.pen_adds ? 1 : 0))) << c.why;
        if (std::strstr(c.script, "Reset")) {
            // Both resets restore the lens controls.
            EXPECT_EQ(rig.value(6), 0.0f) << c.why;
            EXPECT_EQ(rig.value(8), 0.0f) << c.why;
            EXPECT_EQ(rig.value(13), 50.0f) << c.why;
            EXPECT_EQ(rig.value(16), 1.0f) << c.why;
            EXPECT_EQ(rig.item(17), 3) << c.why;
            EXPECT_EQ(rig.item(23), 0) << c.why;
            EXPECT_EQ(rig.item(24), 0) << c.why;
        }
    }
}

TEST(PallenbyPen, NoActionDragsTheCentreCrosshair) {
    Rig rig(100, 80);
    // Yellow crosshair handle at the centre; no pen cross in No Action.
    auto centre = handles(rig.host, 1, 1, 0);
    ASSERT_EQ(centre.size(), 1u);
    // The default centre of 50 and 50 percent is (50, 40) in a 100 x 80 frame.
    EXPECT_FLOAT_EQ(centre[0].x, 50.0f);
    EXPECT_FLOAT_EQ(centre[0].y, 40.0f);
    bool rendered = false;
    std::string error;
    // Pen down on the handle, a move with the pen still down, then the release at the same place;
    // the last call also reports whether a render took place.
    ASSERT_TRUE(rig.host.interact(1, 50, 40, error)) << error;
    ASSERT_TRUE(rig.host.interact(1, 25, 60, error)) << error;
    ASSERT_TRUE(rig.host.interact(0, 25, 60, error, &rendered)) << error;
    // The controls hold percentages of the frame: 25 of 100 is 25, and 60 of 80 is 75.
    EXPECT_FLOAT_EQ(rig.value(13), 25.0f);
    EXPECT_FLOAT_EQ(rig.value(14), 75.0f);
    EXPECT_TRUE(rendered);
    // In an edit mode the same drag leaves the centre alone.
    rig.script("set 20=3\npress 25 60\ndrag 25 60 80 20 2\nrelease\n");
    // That drag began exactly on the crosshair's new place, so it was the edit mode, not a missed
    // pick, that kept the centre still.
    EXPECT_FLOAT_EQ(rig.value(13), 25.0f);
}

}  // namespace
