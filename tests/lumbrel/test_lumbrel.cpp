// Kx-Lumbrel end to end through the stand-in host: its panel and the
// controls each shape shows, its frames against scipy's FFT convolution of
// the same point-spread function, the PSF cache, the overlay and the pen.
#include "FFTConvolver.h"
#include "Lumbrel.h"
#include "imagelib.h"
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <GL/gl.h>
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sparkhost::Control;
using sparkhost::ControlKind;
using sparkhost::Host;

// KX_BUILD_DIR and KX_SOURCE_DIR are string literals given by the build. Wrapping them in
// std::string is what lets + join the rest. The cache tests hand this same path to dlopen to find
// the copy the host has loaded, so both have to name one file.
const std::string kPlugin = std::string(KX_BUILD_DIR) + "/plugins/Kx-Lumbrel.spark_x86_64";
const std::string kReference = std::string(KX_SOURCE_DIR) + "/tests/lumbrel/lumbrel_reference.py";

// Host words or bytes of one frame, from 12-bit values.
std::vector<uint8_t> host_frame(const std::vector<unsigned>& values, int depth) {
    // A 12-bit sample sits in the top bits of a 16-bit word with its low four bits zero, so 4095
    // becomes 0xFFF0. At 8 bits the four low bits are dropped and 4095 becomes 255. Values must
    // stay within 0..4095: 4096 shifted left would wrap to 0 in the word.
    std::vector<uint8_t> bytes(depth == 12 ? values.size() * 2 : values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        if (depth == 12) {
            uint16_t word = static_cast<uint16_t>(values[i] << 4);
            std::memcpy(&bytes[2 * i], &word, 2);
        } else {
            bytes[i] = static_cast<uint8_t>(values[i] >> 4);
        }
    }
    return bytes;
}

// Dim coloured noise with a few small highlights, which the Bright Emphasis
// makes bloom into the PSF's shape.
std::vector<uint8_t> scene_frame(int w, int h, int depth, unsigned seed) {
    // The seeded generator repeats the same noise on each run, so two rigs of equal size and depth
    // hold identical scenes and their rendered frames can be compared byte for byte.
    std::mt19937 rng(seed);
    std::vector<unsigned> v(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                // Highlights are single pixels, 23 columns and 17 rows apart, plus a dash three
                // pixels wide starting at mid-width, a third of the way down.
                bool spot = (x % 23 == 7 && y % 17 == 5) || (x >= w / 2 && x < w / 2 + 3 && y == h / 3);
                // The three channels get offset ranges, 400..1599, 700..1899 and 1000..2199, so a
                // channel mix-up changes the frame. Spots are full white in all three, far above
                // the noise.
                v[(static_cast<size_t>(y) * w + x) * 3 + c] = spot ? 4095 : 400 + c * 300 + rng() % 1200;
            }
    return host_frame(v, depth);
}

// A Spread picture: an off-centre bright triangle on noise.
std::vector<uint8_t> spread_frame(int w, int h, int depth) {
    std::mt19937 rng(11);
    std::vector<unsigned> v(static_cast<size_t>(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The triangle is centred on pixel (38, 35) whatever the frame size. On 96 x 64 that
            // is 39.6% across and 54.7% down, the centre the Spread cases use. Smaller frames may
            // cut it off or miss it entirely.
            int dx = x - 38, dy = y - 35;
            // The half-width shrinks as dy grows: 6 pixels at dy = -6, 3 at dy = 0 and a single
            // pixel at dy = 6.
            bool tri = dy >= -6 && dy <= 6 && std::abs(dx) <= (6 - dy) / 2;
            unsigned r = tri ? 3500 + rng() % 500 : rng() % 600;
            // Red carries the bright triangle while green and blue carry its inverse, so a PSF
            // taken from another channel would have a different shape and fail the comparison.
            for (int c = 0; c < 3; ++c) v[(static_cast<size_t>(y) * w + x) * 3 + c] = c == 0 ? r : 4095 - r;
        }
    return host_frame(v, depth);
}

// A host over the scene and spread clips of one frame, with the plug-in loaded.
struct Rig {
    Host host;
    std::vector<uint8_t> scene, spread;
    // Size, depth, processors and clips are set before load(), which is separate so that a test
    // can still change the pixel aspect, a clip or the API version first. The clips' bytes are
    // laid out for the given depth and must agree with set_depth.
    Rig(int w, int h, int depth = 8, int procs = 3) {
        host.set_frame_size(w, h);
        host.set_depth(depth);
        host.set_processors(procs);
        host.set_frame_range(1, 1);
        scene = scene_frame(w, h, depth, 5);
        spread = spread_frame(w, h, depth);
        host.set_clip(0, sparkhost::memory_clip({scene}));
        host.set_clip(1, sparkhost::memory_clip({spread}));
    }
    void load() { plugintest::load(host, kPlugin); }
    // Sets a control as the panel does, without its callback.
    void set(const std::string& name, const std::string& value) { plugintest::set(host, name, value); }
    // Sets a control and runs its callback, as the artist does.
    void touch(const std::string& name, const std::string& value) { plugintest::touch(host, name, value); }
    std::vector<uint8_t> render(int frame = 1) { return plugintest::render(host, frame); }
    // The lookup's result is used directly, so n must be the number of a float control. Sides is
    // an int control and the shape list a popup, so tests read those through their own kinds.
    float value(int n) { return host.find(n, ControlKind::Float)->as_float()->Value; }
};

std::string fmt_value(double v) {
    char text[64];
    // Nine significant digits are enough to bring any float back exactly when the text is parsed,
    // so the plug-in and the model start from the same number.
    std::snprintf(text, sizeof text, "%.9g", v);
    return text;
}

// The host frame as 12-bit (or 8-bit) values, with the 12-bit low bits apart.
std::vector<int> samples(const std::vector<uint8_t>& frame, int depth, std::vector<int>* low = nullptr) {
    // Undoes host_frame: the word 0xFFF0 gives sample 4095 and low bits 0. At depth 8 nothing is
    // added to low, so comparing the low bits of two 8-bit frames compares two empty lists.
    std::vector<int> out;
    if (depth == 8) {
        out.assign(frame.begin(), frame.end());
        return out;
    }
    for (size_t i = 0; i + 1 < frame.size(); i += 2) {
        uint16_t word;
        std::memcpy(&word, &frame[i], 2);
        out.push_back(word >> 4);
        if (low) low->push_back(word & 0xf);
    }
    return out;
}

// FFTs of different libraries round differently in the last bits: a sample
// may land one step away where the exact value sits on a rounding edge.
void expect_close(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int depth, const char* why) {
    // The loop below indexes both frames by the first one's length, so unequal sizes must stop
    // here. The ASSERT leaves only this function; the calling test carries on.
    ASSERT_EQ(got.size(), want.size()) << why;
    std::vector<int> low_got, low_want;
    std::vector<int> g = samples(got, depth, &low_got), w = samples(want, depth, &low_want);
    size_t off = 0;
    int worst = 0;
    size_t worst_at = 0;
    for (size_t i = 0; i < g.size(); ++i) {
        int d = std::abs(g[i] - w[i]);
        if (d != 0) ++off;
        // The strict comparison keeps the first sample with the largest difference, which is the
        // one the failure message reports.
        if (d > worst) worst = d, worst_at = i;
    }
    EXPECT_LE(worst, 1) << why << ": sample " << worst_at << " is " << g[worst_at] << ", scipy says " << w[worst_at];
    // At most one sample in a hundred may differ, by integer division: a 96 x 64 frame has 18432
    // samples, so 184 may be one step off. This catches a small bias over the whole frame, which
    // the limit of one step would let through.
    EXPECT_LE(off, g.size() / 100) << why << ": " << off << " of " << g.size() << " samples differ";
    EXPECT_EQ(low_got, low_want) << why << ": the host's low bits moved";
}

// Runs the scipy model over the rig's input frame.
std::vector<uint8_t> reference(Rig& rig, int w, int h, int depth, double emphasis, const std::vector<std::string>& psf_args,
                               const kxtest::TempDir& dir) {
    // The model takes its arguments by position: width, height, depth, emphasis, then the kind of
    // PSF ("psf" or "spread") followed by that kind's own values.
    std::ostringstream args;
    args << w << " " << h << " " << depth << " " << emphasis;
    for (const std::string& a : psf_args) args << " " << a;
    std::vector<uint8_t> out;
    auto r = plugintest::run_reference(kReference, rig.host.input(0), dir, args.str(), out);
    // A fatal ASSERT cannot be used in a function that returns a value, so a failed run is
    // recorded here with the script's output.
    EXPECT_EQ(r.status, 0) << r.output;
    return out;
}

// The raster a drawn PSF is made of, written where the model reads it: the
// fft library's own drawing of the shape the plug-in should have asked for.
void write_standard_psf(const std::string& path, int w, int h, float aspect, int type, float rx, float ry, float angle,
                        int sides) {
    FFTConvolver cv(FFT_ENGINE_FFTW);
    // The aspect ratios have to be set before the PSF is drawn, since the drawing call below is
    // what makes the raster.
    cv.set_aspect_ratios(aspect, 1.0f);
    ASSERT_TRUE(cv.set_standard_PSF(w, h, type, rx, ry, angle, sides)) << cv.get_error();
    // The raster is reached through cv, so its bytes are copied out while cv is still in scope.
    const image_data* r = cv.psf_raster;
    // Rows are copied one at a time because row_bytes may be larger than w. The file then holds
    // exactly w * h bytes, one per pixel, without padding.
    std::string bytes;
    for (int y = 0; y < h; ++y)
        bytes.append(static_cast<const char*>(r->data) + static_cast<size_t>(y) * r->row_bytes, w);
    ASSERT_TRUE(kxtest::write_file(path, bytes));
}

// ---------------------------------------------------------------------------
// Panel.

TEST(LumbrelPanel, PageClipsAndChannelEditorAsTheTableGives) {
    Rig rig(32, 24);
    rig.load();
    Host& h = rig.host;
    EXPECT_EQ(h.page_titles().at(0), "Lumbrel");
    EXPECT_EQ(h.page_titles().at(3), "Import AIFF");
    EXPECT_EQ(h.clip_count(), 2);
    EXPECT_EQ(h.clip_titles().at(0), "Scene");
    EXPECT_EQ(h.clip_titles().at(1), "Spread");
    EXPECT_EQ(h.find(0, ControlKind::String)->value_text(), "1: Input");
    EXPECT_EQ(h.find(1, ControlKind::String)->value_text(), "2: Spread");

    // Each row gives the control number, title format, default, minimum, maximum and increment.
    // The listing test below expects the same defaults and ranges in the printed page, so a
    // changed default has to be changed in both.
    const plugintest::FloatRow rows[] = {
        {14, "RadiusX: %.2f", 3, 0, 30, 0.05f},         {15, "RadiusY: %.2f", 3, 0, 30, 0.05f},
        {16, "Centre X: %.2f", 50, 0, 100, 0.05f},      {17, "Centre Y: %.2f", 50, 0, 100, 0.05f},
        {18, "RadiusPSF1: %.2f", 10, 0.1f, 100, 0.05f}, {19, "RadiusPSF2: %.2f", 15, 0.1f, 100, 0.05f},
        {21, "Bright Emphasis: %.2f", 50, 1, 100, 1},   {22, "Rotation: %.2f", 0, -1000, 1000, 10},
        {27, "Blend: %.2f", 0, 0, 100, 0.1f},
    };
    for (const plugintest::FloatRow& r : rows) {
        const SparkFloatStruct* f = plugintest::expect_float_row(h, r);
        // The pointer is dereferenced on the next line, so a missing control has to end the test
        // here.
        ASSERT_NE(f, nullptr);
        EXPECT_NE(f->Callback, nullptr) << r.n;
    }
    const SparkIntStruct* sides = h.find(23, ControlKind::Int)->as_int();
    EXPECT_STREQ(sides->Title, "Sides: %d");
    EXPECT_EQ(sides->Value, 6);
    EXPECT_EQ(sides->Min, 3);
    EXPECT_EQ(sides->Max, 20);
    EXPECT_EQ(sides->Increment, 1);

    const SparkPupStruct* shape = h.find(6, ControlKind::Pup)->as_pup();
    // The count is fatal because the loop below reads four titles. The blanks at the end of each
    // title are part of the compared text.
    ASSERT_EQ(shape->Count, 4);
    EXPECT_EQ(shape->Value, 0);
    const char* items[] = {"Shape: Circle  ", "Shape: Ellipse  ", "Shape: Polygon  ", "Shape: Image  "};
    for (int i = 0; i < 4; ++i) EXPECT_STREQ(shape->Titles[i], items[i]);
    const SparkBooleanStruct* match = h.find(13, ControlKind::Boolean)->as_boolean();
    EXPECT_STREQ(match->Title, "Match Radii   ");
    EXPECT_EQ(match->Value, 1);
    EXPECT_EQ(h.find(34, ControlKind::Boolean)->as_boolean()->Value, 1);

    const auto& ce = h.channel_editor();
    // The groups are compared in order as well as by content: Style, for one, lists Sides, then
    // Rotation, then Bright Emphasis.
    ASSERT_EQ(ce.size(), 4u);
    EXPECT_EQ(ce[0].name, "Size");
    EXPECT_EQ(ce[0].controls, (std::vector<std::pair<int, int>>{{1, 14}, {1, 15}}));
    EXPECT_EQ(ce[1].name, "Style");
    EXPECT_EQ(ce[1].controls, (std::vector<std::pair<int, int>>{{1, 23}, {1, 22}, {1, 21}}));
    EXPECT_EQ(ce[2].name, "ImageROI");
    EXPECT_EQ(ce[2].controls, (std::vector<std::pair<int, int>>{{1, 16}, {1, 17}, {1, 18}, {1, 19}}));
    EXPECT_EQ(ce[3].name, "Common");
    EXPECT_EQ(ce[3].controls, (std::vector<std::pair<int, int>>{{1, 27}, {0, 93}}));
    // Whole maps are compared, so an extra name fails as much as a missing one. Blend (27) stands
    // in the Common group above yet has no entry here.
    EXPECT_EQ(h.channel_names(),
              (std::map<int, std::string>{{14, "RadiusX"}, {15, "RadiusY"}, {23, "Sides"}, {22, "Rotation"},
                                          {21, "Bright Emphasis"}, {16, "Centre X"}, {17, "Centre Y"},
                                          {18, "RadiusPSF1"}, {19, "RadiusPSF2"}}));
}

TEST(LumbrelPanel, ListingShowsThePage) {
    // The command-line host runs as a separate process, so this also covers its printing: the
    // title format "RadiusX: %.2f" has to come out with the value filled in, as "RadiusX: 3.00".
    auto r = kxtest::run_shell(std::string(KX_BUILD_DIR) + "/bin/sparkhost " +
                               kPlugin + " --list");
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* line : {"Page 0: Lumbrel", "clip 0: Scene  [1: Input]", "clip 1: Spread  [2: Spread]",
                             "RadiusX: 3.00", "value 3 range 0..30", "RadiusPSF1: 10.00", "value 10 range 0.1..100",
                             "Bright Emphasis: 50.00", "value 50 range 1..100", "Rotation: 0.00",
                             "value 0 range -1000..1000", "Sides: 6", "value 6 range 3..20", "3=Shape: Image"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
}

// Each shape shows only the controls that shape reads.
TEST(LumbrelPanel, ShapeAndMatchRadiiShowTheirControls) {
    // Sides 23, Rotation 22, RadiusX 14, RadiusY 15, Match Radii 13,
    // Centre 16 and 17, RadiusPSF1 18, RadiusPSF2 19.
    const int controls[] = {23, 22, 14, 15, 13, 16, 17, 18, 19};
    struct Case {
        const char* why;
        const char* shape;
        const char* match;
        const char* shown;  // '1' shown, '0' hidden, in the order of `controls`
    } cases[] = {
        {"circle", "0", "on", "001000000"},
        {"ellipse", "1", "on", "011100000"},
        {"polygon with Match Radii", "2", "on", "111010000"},
        {"polygon without Match Radii", "2", "off", "111110000"},
        {"image", "3", "off", "000001111"},
    };
    for (const Case& c : cases) {
        Rig rig(32, 24);
        rig.load();
        // Match Radii is set without its callback, so the shape's callback alone has to work out
        // what is visible from both controls. For the unmatched polygon the mask 111110000 shows
        // Sides, Rotation and both radii, and hides the Spread controls.
        rig.set("13", c.match);
        rig.touch("6", c.shape);
        for (int i = 0; i < 9; ++i)
            EXPECT_EQ(!rig.host.hidden(controls[i]), c.shown[i] == '1') << c.why << ": control " << controls[i];
        EXPECT_FALSE(rig.host.hidden(21)) << c.why << ": Bright Emphasis is always shown";
    }
    // Ticking Match Radii on a polygon hides RadiusY at once, and back.
    Rig rig(32, 24);
    // From here on the shape stays a polygon and only Match Radii is touched, which checks that
    // its own callback updates the panel too.
    rig.load();
    rig.touch("6", "2");
    rig.touch("13", "off");
    EXPECT_FALSE(rig.host.hidden(15));
    rig.touch("13", "on");
    EXPECT_TRUE(rig.host.hidden(15));
}

TEST(LumbrelPanel, ResetReturnsToACircleWithMatchedRadii) {
    Rig rig(32, 24);
    rig.load();
    kxtest::TempDir dir;
    // Controls are first moved off their defaults, so finding a default afterwards proves that
    // Reset restored it. The confirm line comes before the push so that the answer is ready when
    // Reset asks.
    ASSERT_TRUE(kxtest::write_file(dir / "s.txt",
                                   "set 6=3\nset 13=off\nset RadiusX=20\nset Centre X=10\nset Sides=9\nset Blend=40\n"
                                   "set Bright Emphasis=3\nset RadiusPSF2=70\nconfirm yes\npush Reset\n"));
    std::string error;
    ASSERT_TRUE(rig.host.run_script(dir / "s.txt", error)) << error;
    EXPECT_EQ(rig.host.find(6, ControlKind::Pup)->as_pup()->Value, 0);
    EXPECT_EQ(rig.host.find(13, ControlKind::Boolean)->as_boolean()->Value, 1);
    EXPECT_EQ(rig.host.find(23, ControlKind::Int)->as_int()->Value, 6);
    // Blend is the exception: it was set to 40 and must still be 40, while RadiusX goes from 20
    // back to 3 and RadiusPSF2 from 70 back to 15.
    for (auto [n, v] : {std::pair{14, 3.0f}, {16, 50.0f}, {19, 15.0f}, {21, 50.0f}, {27, 40.0f}})
        EXPECT_FLOAT_EQ(rig.value(n), v) << n;
    // The reset's SyncControls shows the circle's controls.
    EXPECT_FALSE(rig.host.hidden(14));
    EXPECT_TRUE(rig.host.hidden(15));
    EXPECT_TRUE(rig.host.hidden(16));
}

// ---------------------------------------------------------------------------
// Frames against scipy.

struct DrawnCase {
    // The cases below fill these fields by position, so a new field has to go in at the same place
    // in every case.
    const char* why;
    int depth;
    int shape;  // list item: 0 circle, 1 ellipse, 2 polygon
    bool match;
    double rx, ry, rotation;  // percent, percent, degrees
    int sides;
    double emphasis;
    // Width of a pixel relative to its height; the drawn PSF is narrowed across by this factor.
    float aspect;
};

// Cases are listed (and named by ctest) by their few words of why.
void PrintTo(const DrawnCase& c, std::ostream* os) { *os << c.why; }

class LumbrelDrawnPsf : public testing::TestWithParam<DrawnCase> {};

// The plug-in renders first. The test then works out in pixels the shape it should have used, has
// the fft library draw it, and lets the scipy model convolve the same input with that raster. Only
// the convolution and tone steps are computed independently; the drawing code is shared.
TEST_P(LumbrelDrawnPsf, EqualsScipyConvolutionOfTheSamePsf) {
    const DrawnCase& c = GetParam();
    const int w = 96, h = 64;
    Rig rig(w, h, c.depth);
    // The pixel aspect is given to the host before the plug-in is loaded, and the same figure goes
    // to write_standard_psf below.
    rig.host.set_pixel_aspect(c.aspect);
    rig.load();
    rig.set("6", std::to_string(c.shape));
    rig.set("13", c.match ? "on" : "off");
    rig.set("14", fmt_value(c.rx));
    rig.set("15", fmt_value(c.ry));
    rig.set("22", fmt_value(c.rotation));
    rig.set("23", std::to_string(c.sides));
    rig.set("21", fmt_value(c.emphasis));
    std::vector<uint8_t> got = rig.render();

    // Radii in pixels, both against the width, at least half a pixel.
    auto px = [&](double pct) { return std::max(static_cast<float>(static_cast<float>(pct) / 100.0 * 0.5 * w), 0.5f); };
    // 10 percent on the 96-pixel frame is 0.1 * 0.5 * 96 = 4.8 pixels. 0 percent is raised to 0.5,
    // which is why the radius 0 case still expects a blur.
    float rx = px(c.rx), ry = rx;
    // RadiusY counts only for the ellipse and the unmatched polygon. The circle cases leave it at
    // 3 percent, 1.44 pixels, so a plug-in that read it would draw a flattened shape and fail.
    if (c.shape == 1 || (c.shape == 2 && !c.match)) ry = px(c.ry);
    kxtest::TempDir dir;
    // A circle is drawn as an ellipse with equal radii. Sides matters only for the polygon, so the
    // other shapes pass a fixed 6.
    write_standard_psf(dir / "psf.raw", w, h, c.aspect, c.shape == 2 ? FFT_PSF_POLYGON : FFT_PSF_ELLIPSE, rx, ry,
                       static_cast<float>(c.rotation), c.shape == 2 ? c.sides : 6);
    std::vector<uint8_t> want = reference(rig, w, h, c.depth, c.emphasis, {"psf", dir / "psf.raw"}, dir);
    expect_close(got, want, c.depth, c.why);
    // Guards against a frame that was merely passed through, which could stay within the tolerance
    // if the model blurred nothing either.
    EXPECT_NE(got, rig.host.input(0)) << c.why << ": nothing was blurred";
}

// The two polygon cases differ only in Match Radii: RadiusY is 5.76 pixels when it follows RadiusX
// at 12 percent and 2.4 at its own 5 percent. Emphasis 1 and 100 are the two ends of that
// control's range.
INSTANTIATE_TEST_SUITE_P(
    Cases, LumbrelDrawnPsf,
    testing::Values(DrawnCase{"circle", 8, 0, true, 10, 3, 0, 6, 50, 1.0f},
                    DrawnCase{"radius 0 still blurs by a pixel", 8, 0, true, 0, 3, 0, 6, 50, 1.0f},
                    DrawnCase{"ellipse turned by 30 degrees", 8, 1, true, 12, 5, 30, 6, 50, 1.0f},
                    DrawnCase{"polygon with Match Radii: RadiusY unused", 8, 2, true, 12, 5, 20, 5, 50, 1.0f},
                    DrawnCase{"polygon stretched without Match Radii", 8, 2, false, 12, 5, 20, 5, 50, 1.0f},
                    DrawnCase{"emphasis 1: linear luma and chroma", 8, 0, true, 10, 3, 0, 6, 1, 1.0f},
                    DrawnCase{"emphasis 100 adds the power step", 8, 0, true, 10, 3, 0, 6, 100, 1.0f},
                    DrawnCase{"12-bit frames keep the host's low bits", 12, 1, true, 10, 6, 45, 6, 75, 1.0f},
                    DrawnCase{"wide pixels narrow the PSF", 8, 1, true, 14, 8, 0, 6, 20, 1.6f}));

// The centre is in percent of the frame's width and height, the two ring radii in percent of half
// the width. On 96 pixels, radii of 8 and 16 are 3.84 and 7.68 pixels.
struct SpreadCase {
    const char* why;
    int depth;
    double cx, cy, r1, r2, emphasis;
};

// gtest finds this overload through the argument's type, so it has to stay in the same namespace
// as SpreadCase.
void PrintTo(const SpreadCase& c, std::ostream* os) { *os << c.why; }

class LumbrelSpreadPsf : public testing::TestWithParam<SpreadCase> {};

// Unlike the drawn shapes, no finished PSF is handed to the model. It gets the raw Spread frame
// with the centre and radii in percent and does the masking itself, so the plug-in's masking is
// checked along with its convolution.
TEST_P(LumbrelSpreadPsf, EqualsScipyConvolutionWithTheMaskedPicture) {
    const SpreadCase& c = GetParam();
    const int w = 96, h = 64;
    Rig rig(w, h, c.depth);
    rig.load();
    rig.set("6", "3");
    rig.set("16", fmt_value(c.cx));
    rig.set("17", fmt_value(c.cy));
    rig.set("18", fmt_value(c.r1));
    rig.set("19", fmt_value(c.r2));
    rig.set("21", fmt_value(c.emphasis));
    std::vector<uint8_t> got = rig.render();

    kxtest::TempDir dir;
    // The model is given the Spread bytes as the host holds them, in the same layout and depth as
    // the scene.
    ASSERT_TRUE(kxtest::write_file(dir / "spread.raw", std::string(rig.host.input(1).begin(), rig.host.input(1).end())));
    std::vector<uint8_t> want = reference(
        rig, w, h, c.depth, c.emphasis,
        {"spread", dir / "spread.raw", fmt_value(c.cx), fmt_value(c.cy), fmt_value(c.r1), fmt_value(c.r2)}, dir);
    expect_close(got, want, c.depth, c.why);
    EXPECT_NE(got, rig.host.input(0)) << c.why << ": nothing was blurred";
}

INSTANTIATE_TEST_SUITE_P(Cases, LumbrelSpreadPsf,
                         testing::Values(SpreadCase{"triangle inside the ring", 8, 39.6, 54.7, 8, 16, 50},
                                         SpreadCase{"soft fade into the noise", 8, 40, 55, 5, 30, 10},
                                         SpreadCase{"12-bit, linear", 12, 39.6, 54.7, 8, 16, 1}));

// The order of the two radii must not matter: 9 and 16 percent of half of 64 pixels are 2.88 and
// 5.12 pixels either way round.
TEST(LumbrelFrames, SwappedRingRadiiGiveTheSameFrame) {
    std::vector<uint8_t> frames[2];
    const char* radii[2][2] = {{"9", "16"}, {"16", "9"}};
    for (int i = 0; i < 2; ++i) {
        Rig rig(64, 48);
        rig.load();
        rig.set("6", "3");
        rig.set("18", radii[i][0]);
        rig.set("19", radii[i][1]);
        frames[i] = rig.render();
        // Without this check, two frames that were both left unblurred would also compare equal.
        EXPECT_NE(frames[i], rig.scene);
    }
    EXPECT_EQ(frames[0], frames[1]);
}

TEST(LumbrelFrames, GivesTheInputBackWhereNothingSpreads) {
    // Spread pictures: all black, or bright but black within 10 pixels of
    // the frame centre, where the ring (at most 4.8 pixels) looks.
    enum Spread { kOwn, kBlack, kBlackDisc };
    struct Case {
        const char* why;
        const char* script;
        Spread spread;
    } cases[] = {
        {"Blend 100 gives input 1 back", "set RadiusX=20\nset Blend=100\n", kOwn},
        {"a black Spread picture is one bright centre pixel", "set 6=3\n", kBlack},
        {"black within the ring is one bright centre pixel", "set 6=3\nset 18=20\nset 19=10\n", kBlackDisc},
    };
    for (const Case& c : cases) {
        // Both depths are run because the comparison below is exact: neither a rounding step nor a
        // change in the low bits of a 12-bit word is allowed.
        for (int depth : {8, 12}) {
            const int w = 48, h = 32;
            Rig rig(w, h, depth);
            if (c.spread != kOwn) {
                // The picture starts all black, and the loop's condition fails at once for kBlack,
                // so only kBlackDisc paints the bright surround. Pixel (24, 16) is the centre of
                // the 48 x 32 frame, and the largest ring, 20 percent of 24, reaches 4.8 pixels
                // and stays inside the black disc.
                std::vector<unsigned> v(static_cast<size_t>(w) * h * 3, 0);
                for (int y = 0; y < h && c.spread == kBlackDisc; ++y)
                    for (int x = 0; x < w; ++x)
                        for (int ch = 0; ch < 3; ++ch)
                            v[(static_cast<size_t>(y) * w + x) * 3 + ch] = std::hypot(x - 24, y - 16) > 10 ? 3000 : 0;
                rig.host.set_clip(1, sparkhost::memory_clip({host_frame(v, depth)}));
            }
            rig.load();
            kxtest::TempDir dir;
            ASSERT_TRUE(kxtest::write_file(dir / "s.txt", c.script));
            std::string error;
            ASSERT_TRUE(rig.host.run_script(dir / "s.txt", error)) << error;
            EXPECT_EQ(rig.render(), rig.host.input(0)) << c.why << ", depth " << depth;
        }
    }
}

// A single white pixel on black at emphasis 1 comes back as the PSF itself:
// its extent shows the radius in pixels, against the frame width, divided
// by the pixel aspect across.
TEST(LumbrelFrames, PointSpreadsToTheRadiusAndThePixelAspect) {
    struct Case {
        const char* why;
        float aspect;
        const char* shape;
        const char* rx;
        const char* ry;
        // 12.5 percent of half of 128 pixels is 8, and 6.25 percent is 4. A pixel aspect of 2
        // divides only the horizontal extent, so the circle becomes 4 across and 8 down.
        int half_x, half_y;  // extent of the lit pixels either side of the point
    } cases[] = {
        {"circle of 8 pixels on a 128-pixel frame", 1.0f, "0", "12.5", "3", 8, 8},
        {"ellipse 8 by 4 pixels", 1.0f, "1", "12.5", "6.25", 8, 4},
        {"pixel aspect 2 halves the width", 2.0f, "0", "12.5", "3", 4, 8},
    };
    const int w = 128, h = 64;
    for (const Case& c : cases) {
        // 12 bits keep the spread-out point visible: 4095 shared evenly over a disc of radius 8,
        // about 201 pixels, leaves about 20 each, where 255 at 8 bits would leave little more than
        // 1.
        Rig rig(w, h, 12);
        std::vector<unsigned> v(static_cast<size_t>(w) * h * 3, 0);
        for (int ch = 0; ch < 3; ++ch) v[(static_cast<size_t>(32) * w + 64) * 3 + ch] = 4095;
        rig.host.set_clip(0, sparkhost::memory_clip({host_frame(v, 12)}));
        rig.host.set_pixel_aspect(c.aspect);
        rig.load();
        rig.set("6", c.shape);
        rig.set("14", c.rx);
        rig.set("15", c.ry);
        rig.set("21", "1");
        std::vector<int> out = samples(rig.render(), 12);
        // The bounds start inside out so that the first lit pixel sets all four. If no pixel is
        // lit they stay that way, and the extent of -128 fails the checks below.
        int x0 = w, x1 = -1, y0 = h, y1 = -1;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                if (out[(static_cast<size_t>(y) * w + x) * 3 + 1] > 0) {
                    x0 = std::min(x0, x), x1 = std::max(x1, x), y0 = std::min(y0, y), y1 = std::max(y1, y);
                }
        // The drawn outline is centred between pixels: one side reaches a
        // pixel further than the other.
        EXPECT_NEAR(x1 - x0 + 1, 2 * c.half_x, 1) << c.why;
        EXPECT_NEAR(y1 - y0 + 1, 2 * c.half_y, 1) << c.why;
        // Lit columns 56 to 71, for example, are 16 wide with their middle at 63.5, within one
        // pixel of the point at 64.
        EXPECT_NEAR((x0 + x1) / 2.0, 64, 1) << c.why;
        EXPECT_NEAR((y0 + y1) / 2.0, 32, 1) << c.why;
    }
}

TEST(LumbrelFrames, BandsOnThreadsGiveTheSerialResult) {
    std::vector<uint8_t> results[2];
    for (int i = 0; i < 2; ++i) {
        // One processor against six. Neither 80 nor 50 divides evenly by six, so bands of equal
        // size cannot cover the frame and a wrong split at an edge would show. The comparison is
        // exact, as both runs use the same arithmetic.
        Rig rig(80, 50, 8, i == 0 ? 1 : 6);
        rig.load();
        rig.set("6", "2");
        rig.set("14", "9");
        results[i] = rig.render();
    }
    EXPECT_EQ(results[0], results[1]);
}

// ---------------------------------------------------------------------------
// The PSF cache.

// The PSF cache of the effect object inside the loaded plug-in. The class
// lives in the plug-in, whose type information the test does not have: the
// read is plain member access, kept from the sanitizer's type check.
struct PsfCache {
    // A copy of the plug-in's values, taken at one moment. It has to be read again after each
    // render to see a change.
    bool psf_set = false;
    int shape = 0;
    float radius_x = 0, radius_y = 0, rotation = 0;
};

__attribute__((no_sanitize("vptr"))) bool read_psf_cache(PsfCache& out) {
    // RTLD_NOLOAD loads nothing: it returns a handle only if the plug-in is already in the
    // process, so the rig must have loaded it. The handle adds a reference, which the dlclose
    // below gives back; otherwise the host's unload would leave the library mapped.
    void* handle = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (!handle) return false;
    // The symbol's address is taken as the effect object itself, not as a pointer to one. Its
    // members are then read at the offsets in Lumbrel.h, so test and plug-in must be built from
    // the same header.
    const auto* effect = static_cast<const Lumbrel*>(dlsym(handle, "Instance"));
    if (effect) {
        out.psf_set = effect->psf_set;
        out.shape = effect->cached_shape;
        out.radius_x = effect->cached_radius_x;
        out.radius_y = effect->cached_radius_y;
        out.rotation = effect->cached_rotation;
    }
    dlclose(handle);
    // The pointer is only compared with null here. After dlclose it must not be followed, which is
    // why the values were copied out before.
    return effect != nullptr;
}

TEST(LumbrelCache, ChangesRebuildThePsfAndSmallStepsAddUp) {
    const int w = 64, h = 48;
    Rig rig(w, h);
    rig.load();
    PsfCache cache;
    rig.set("6", "1");
    rig.set("14", "15");
    rig.render();
    ASSERT_TRUE(read_psf_cache(cache));
    EXPECT_TRUE(cache.psf_set);
    // The cache counts shapes from one: list item 1, the ellipse, is held as 2, and the polygon
    // further down as 3.
    EXPECT_EQ(cache.shape, 2);
    // 15 percent of half of 64 pixels is 4.8, and RadiusY, left at its default of 3 percent, is
    // 0.96.
    EXPECT_FLOAT_EQ(cache.radius_x, 4.8f);
    EXPECT_FLOAT_EQ(cache.radius_y, 0.96f);

    // Steps below the tolerance keep the PSF; once they add up past it the
    // PSF follows.
    rig.set("22", "0.006");
    rig.render();
    ASSERT_TRUE(read_psf_cache(cache));
    // The cache still holds the rotation the PSF was drawn with, not the one last asked for.
    // Storing the new value here would hide a slow drift.
    EXPECT_FLOAT_EQ(cache.rotation, 0.0f);
    // This is again a step of only 0.006 from the last frame, but 0.012 from the cached 0. The PSF
    // is redrawn only if the comparison is made with the cached value.
    rig.set("22", "0.012");
    rig.render();
    ASSERT_TRUE(read_psf_cache(cache));
    EXPECT_FLOAT_EQ(cache.rotation, 0.012f);

    // A new shape, and the Spread picture of every frame, are drawn afresh:
    // the frames equal those of a fresh plug-in.
    auto fresh = [&](const char* shape) {
        // Repeats the settings the long-lived rig has by then, RadiusX 15 and rotation 0.012, so
        // that the cache's history is the only difference between the two frames.
        Rig other(w, h);
        other.load();
        other.set("6", shape);
        other.set("14", "15");
        other.set("22", "0.012");
        return other.render();
    };
    rig.set("6", "2");
    std::vector<uint8_t> polygon = rig.render();
    ASSERT_TRUE(read_psf_cache(cache));
    EXPECT_EQ(cache.shape, 3);
    rig.set("6", "3");
    std::vector<uint8_t> image = rig.render();
    // The effect object belongs to the library, and loading the same path twice in one process
    // gives the same copy. The first rig lets go of it before the fresh ones load, so that they do
    // not inherit its cached PSF.
    rig.host.unload();
    EXPECT_EQ(polygon, fresh("2"));
    EXPECT_EQ(image, fresh("3"));
}

TEST(LumbrelCache, TheImageShapeFollowsAMovingSpreadClip) {
    const int w = 64, h = 48;
    Rig rig(w, h);
    // The clamp to column 0 repeats the left edge in the first two columns, so the moved picture
    // has no black border of its own.
    std::vector<uint8_t> moved(rig.spread.size());
    // The same picture two pixels to the right.
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                moved[(static_cast<size_t>(y) * w + x) * 3 + c] =
                    rig.spread[(static_cast<size_t>(y) * w + std::max(x - 2, 0)) * 3 + c];
    rig.host.set_frame_range(1, 2);
    // The scene is the same in both frames, so a difference between the two results can only come
    // from the Spread clip.
    rig.host.set_clip(0, sparkhost::memory_clip({rig.scene, rig.scene}));
    rig.host.set_clip(1, sparkhost::memory_clip({rig.spread, moved}));
    rig.load();
    rig.set("6", "3");
    std::vector<uint8_t> first = rig.render(1), second = rig.render(2);
    EXPECT_NE(first, second);
    rig.host.unload();

    // Here the moved picture is the clip's only frame. Equality shows that the second frame above
    // used nothing left over from the first one's PSF.
    Rig fresh(w, h);
    fresh.host.set_clip(1, sparkhost::memory_clip({moved}));
    fresh.load();
    fresh.set("6", "3");
    EXPECT_EQ(second, fresh.render());
}

// ---------------------------------------------------------------------------
// Overlay and pen. A 96 x 64 frame; the Spread centre at (48, 32).

TEST(LumbrelOverlay, TheImageShapeShowsItsCentreAndRings) {
    const int w = 96, h = 64;
    for (const char* shape : {"0", "3"}) {
        Rig rig(w, h);
        rig.load();
        rig.set("6", shape);
        rig.set("16", "40");
        rig.set("17", "60");
        std::vector<uint8_t> rgb;
        int cw = 0, ch = 0;
        std::string error;
        ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
        const auto& prims = rig.host.gl_recorder().primitives();
        // With the circle chosen, not even a hidden or empty primitive may be recorded; the
        // geometry checks below apply to the Image shape only.
        if (shape[0] == '0') {
            EXPECT_TRUE(prims.empty()) << "only the Image shape has handles";
            continue;
        }
        // 40 percent of 96 and 60 percent of 64 both come to 38.4 canvas units.
        const float cx = 0.40f * w, cy = 0.60f * h;
        int white_handles = 0;
        std::vector<const sparkhost::GlPrimitive*> rings;
        for (const sparkhost::GlPrimitive& p : prims) {
            bool white = p.colour[0] == 1 && p.colour[1] == 1 && p.colour[2] == 1;
            bool yellow = p.colour[0] == 1 && p.colour[1] == 1 && p.colour[2] == 0;
            if (p.mode == GL_POLYGON && white) {
                ++white_handles;
                // Vertices 0 and 2 are opposite corners, so their midpoint is the handle's centre
                // whatever its size.
                float hx = (p.canvas[0].first + p.canvas[2].first) / 2, hy = (p.canvas[0].second + p.canvas[2].second) / 2;
                EXPECT_NEAR(hx, cx, 1e-3);
                EXPECT_NEAR(hy, cy, 1e-3);
            }
            // These point into the recorder's own list, so nothing may be drawn again while they
            // are in use.
            if (p.mode == GL_LINES && yellow) rings.push_back(&p);
        }
        EXPECT_EQ(white_handles, 1);
        // The loop below takes rings by index and relies on the drawing order: the RadiusPSF1 ring
        // comes first, with a radius of 4.8, then RadiusPSF2 with 7.2.
        ASSERT_EQ(rings.size(), 2u);
        // RadiusPSF1 (10) solid, RadiusPSF2 (15) dashed, each a radius of
        // its percent of half the width: the PSF's own radii.
        const float radius[2] = {0.10f * w / 2, 0.15f * w / 2};
        for (int i = 0; i < 2; ++i) {
            const auto& v = rings[i]->canvas;
            for (const auto& [x, y] : v) EXPECT_NEAR(std::hypot(x - cx, y - cy), radius[i], 1e-2) << "ring " << i;
            bool joined = true;
            // GL_LINES takes vertices in pairs, so one segment ends at v[1] and the next begins at
            // v[2]. In a solid ring the two are equal at each such step; dashes leave a gap.
            for (size_t k = 1; k + 1 < v.size(); k += 2) joined = joined && v[k] == v[k + 1];
            EXPECT_EQ(joined, i == 0) << "ring " << i << " solid or dashed";
        }
    }
}

TEST(LumbrelPen, HandlesMoveTheSpreadControlsOnlyForTheImageShape) {
    const int w = 96, h = 64;
    struct Case {
        const char* why;
        const char* shape;
        bool moves;
    } cases[] = {{"image shape", "3", true}, {"hidden handles do not react", "0", false}};
    for (const Case& c : cases) {
        Rig rig(w, h);
        rig.load();
        // The handles are drawn once for the Image shape, then the shape
        // under test is chosen: a hidden handle keeps its last place.
        rig.touch("6", "3");
        std::vector<uint8_t> rgb;
        int cw, ch;
        std::string error;
        // Drawing the overlay is what gives the handles their places on the canvas, so it must
        // come before the shape is switched and the pen is used.
        ASSERT_TRUE(rig.host.render_overlay(1.0f, rgb, cw, ch, error)) << error;
        rig.touch("6", c.shape);
        kxtest::TempDir dir;
        // The centre crosshair, then the outer ring's handle at angle 0,
        // 60% of half the width right of the moved centre (the inner one's
        // at 30%, both well away from the other handles).
        ASSERT_TRUE(kxtest::write_file(dir / "pen.txt",
                                       "set 18=30\nset 19=60\npress 48 32\ndrag 48 32 24 16 3\nrelease\n"
                                       "press 52.8 16\ndrag 52.8 16 43.2 16 3\nrelease\n"));
        // The first drag ends at (24, 16), a quarter of 96 and of 64. The outer handle is then at
        // 24 + 0.6 * 48 = 52.8, where the second press lands. Dragging it to 43.2 leaves 19.2
        // pixels from the centre, 40 percent of 48.
        ASSERT_TRUE(rig.host.run_script(dir / "pen.txt", error)) << error;
        if (c.moves) {
            EXPECT_FLOAT_EQ(rig.value(16), 25.0f) << c.why;
            EXPECT_FLOAT_EQ(rig.value(17), 25.0f) << c.why;
            EXPECT_NEAR(rig.value(19), 40.0f, 1e-3) << c.why;
        } else {
            // The same pen strokes must leave the controls as they were: the centre at its default
            // and RadiusPSF2 at the 60 the script gave it.
            EXPECT_FLOAT_EQ(rig.value(16), 50.0f) << c.why;
            EXPECT_FLOAT_EQ(rig.value(17), 50.0f) << c.why;
            EXPECT_FLOAT_EQ(rig.value(19), 60.0f) << c.why;
        }
        // The inner radius holds in both cases, so neither moving the centre nor dragging the
        // outer handle may change it.
        EXPECT_FLOAT_EQ(rig.value(18), 30.0f) << c.why;
    }
}

// ---------------------------------------------------------------------------

TEST(LumbrelStartup, NamesItselfInTheBannerAndTheVersionCheck) {
    Rig rig(16, 16);
    // 3.5 lies below the 4.0 the message asks for. It must be set before loading, since the
    // complaint is expected by the time load() returns.
    rig.host.set_api_version(3.5f);
    // Only the load is captured, and the capture is ended before the checks so that their own
    // output is printed normally.
    testing::internal::CaptureStdout();
    rig.load();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Brenvik TQ-V1.2.1 Tarnel Kx-Lumbrel for Vidazoru  \n"), std::string::npos) << out;
    ASSERT_EQ(rig.host.errors().size(), 1u);
    EXPECT_EQ(rig.host.errors()[0], "This version of \"Kx-Lumbrel\" needs VUVIZ 7.0/4.0 (sparks API 4.0) or higher.");
    std::string error;
    // The version check warns but does not refuse: a frame must still process on the older host.
    EXPECT_TRUE(rig.host.process(1, error)) << error;
}

TEST(LumbrelStartup, HelpOpensTheLumbrelPage) {
    kxtest::ScopedKxHome home;
    // The browser the home points at notes its arguments.
    const std::string browser = home.dir() / "browser", log = home.dir() / "browser.log";
    ASSERT_TRUE(kxtest::write_file(browser, "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + log + "'\n"));
    ASSERT_EQ(::chmod(browser.c_str(), 0755), 0);
    Rig rig(16, 16);
    rig.load();
    std::string error;
    ASSERT_TRUE(rig.host.push("Help", error)) << error;
    // The browser may still be running when push returns, so the log is polled for up to 250 * 20
    // ms = 5 seconds. The wait is for the page name and not for the file, because the shell
    // creates the file before anything is written to it.
    for (int i = 0; i < 250 && kxtest::read_file(log).find(".htm") == std::string::npos; ++i) usleep(20000);
    // The newline in the searched text ties the match to the end of an argument, so nothing may
    // follow the page name.
    EXPECT_NE(kxtest::read_file(log).find("/dl/help/lumbrel.htm\n"), std::string::npos) << kxtest::read_file(log);
    EXPECT_TRUE(rig.host.errors().empty());
}

}  // namespace
