// Kx-Tervant's times are positions in the clip, counted from its first
// frame: a clip of 24 files numbered from 1 holds input times 0 to 23, and
// a retime that lands on a whole input time shows that file exactly. Run
// through the stand-in host's program on files, against a real orvisk.
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "kx_variables.h"
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string kOrvisk = std::string(KX_BUILD_DIR) + "/bin/orvisk";
const std::string kHost = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
const std::string kTervant = std::string(KX_BUILD_DIR) + "/plugins/Kx-Tervant.spark_x86_64";

constexpr int kW = 40, kH = 24, kFiles = 24;

// File f: a textured square three pixels further right each file, on a
// background that changes with f, so that every file differs from every
// other one everywhere.
int file_value(int f, int x, int y, int c) {
    int u = x - 3 * (f - 1) % 30, v = y - 7;
    if (u >= 0 && u < 8 && v >= 0 && v < 8) return 120 + 9 * u + 7 * v + 11 * c;
    return 10 + 3 * f + 2 * c;
}

std::string numbered(const std::string& stem, int f) {
    char name[32];
    std::snprintf(name, sizeof name, ".%04d.tif", f);
    return stem + name;
}

// The red, green and blue bytes of an 8-bit file, pixel by pixel.
std::vector<uint8_t> read_pixels(const std::string& path) {
    std::string p = path;
    image_data* img = image_read_file(p.data());
    std::vector<uint8_t> out;
    if (img && img->type == IMAGE_TYPE_U8 && img->channels >= 3)
        for (int y = 0; y < img->height; ++y) {
            const auto* row = static_cast<const uint8_t*>(img->data) + static_cast<size_t>(y) * img->row_bytes;
            for (int x = 0; x < img->width; ++x) out.insert(out.end(), row + x * img->channels, row + x * img->channels + 3);
        }
    if (img) image_data_delete(img);
    return out;
}

class TervantPositions : public ::testing::Test {
protected:
    void SetUp() override {
        if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
        ASSERT_TRUE(orvisk.start(kOrvisk, {"-d", "4"}));
        for (int f = 1; f <= kFiles; ++f) {
            image_data* img = image_data_create(kW, kH, 3, IMAGE_TYPE_U8, 1);
            auto* p = static_cast<uint8_t*>(img->data);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    for (int c = 0; c < 3; ++c) p[(static_cast<size_t>(y) * kW + x) * 3 + c] = file_value(f, x, y, c);
            std::string path = numbered(dir / "in", f);
            ASSERT_TRUE(image_write_file(path.data(), img, false)) << path;
            image_data_delete(img);
        }
    }

    // Renders output frames 1..last with the given settings; the run must
    // succeed.
    void retime(int last, const std::vector<std::string>& sets) {
        std::vector<std::string> args = {kHost, kTervant, "--quiet", "--clip", "0=" + dir / "in.####.tif",
                                         "--out", dir / "out.####.tif", "--frames", "1-" + std::to_string(last),
                                         "--flow-server", orvisk.spec(), "--set", "Process Now=1"};
        for (const std::string& s : sets) args.insert(args.end(), {"--set", s});
        kxtest::CommandResult r = kxtest::run(args, true);
        ASSERT_EQ(r.status, 0) << r.output;
    }

    // Output frame `out` is input file `in`, byte for byte.
    void expect_shows(int out, int in) {
        std::vector<uint8_t> got = read_pixels(numbered(dir / "out", out));
        std::vector<uint8_t> want = read_pixels(numbered(dir / "in", in));
        ASSERT_FALSE(want.empty());
        EXPECT_EQ(plugintest::first_difference(got, want, kW), "equal") << "output " << out << ", input " << in;
    }

    kxtest::ScopedKxHome home;
    kxtest::TempDir dir;
    plugintest::OrviskProcess orvisk;
};

// Half speed: 24 inputs (times 0..23) give output times 0..46; output
// frame 1 is input 1, every second one an input, output 47 the last input.
// Each method that can say "half speed" says it on the same positions.
TEST_F(TervantPositions, HalfSpeedRunsFromTheFirstInputToTheLast) {
    const std::vector<std::string> ways[] = {
        {"Times Longer=2"},
        {"Method=Final Length", "Output Length=46"},  // Input Length is 23, the last input's time
        {"Method=FPS Ratio", "Input FPS=50", "Output FPS=25"},
    };
    for (const auto& sets : ways) {
        SCOPED_TRACE(sets.front());
        retime(47, sets);
        for (int k = 0; k < kFiles; ++k) expect_shows(1 + 2 * k, 1 + k);
        // The others lie between two inputs.
        for (int out : {2, 24, 46}) {
            std::vector<uint8_t> got = read_pixels(numbered(dir / "out", out));
            for (int in : {out / 2, out / 2 + 1})
                EXPECT_NE(plugintest::first_difference(got, read_pixels(numbered(dir / "in", in)), kW), "equal")
                    << "output " << out << ", input " << in;
        }
    }
}

// Percent Shorter 50: output time t shows input time 2t, so output frame k
// is input 2k - 1; the last output (time 12, beyond input time 23) shows
// the last input.
TEST_F(TervantPositions, PercentShorterFiftyTakesEverySecondInput) {
    retime(13, {"Method=Percent Shorter", "Percent Shorter=50"});
    for (int k = 1; k <= 12; ++k) expect_shows(k, 2 * k - 1);
    expect_shows(13, kFiles);
}

// VariSpeed: the curve, keyed in host frames, gives each output time its
// input time. A curve that climbs one input a frame from the clip's first
// frame (time 0 there) leaves every frame where it was.
TEST_F(TervantPositions, AVariSpeedCurveIsReadAtTheOutputFrames) {
    const int frames = 12;
    sparkhost::Host host;
    host.set_frame_size(kW, kH);
    host.set_depth(8);
    host.set_processors(2);
    host.set_frame_range(1, frames);
    host.set_clip(0, plugintest::clip_of(kW, kH, 8, frames, file_value));
    ASSERT_TRUE(set_variable("FLOW_SERVER", orvisk.spec().c_str()));
    plugintest::load(host, kTervant);
    plugintest::set(host, "Auto Preview", "0");
    plugintest::touch(host, "Method", "VariSpeed");
    plugintest::touch(host, "VariSpeed Length", std::to_string(frames - 1));
    plugintest::touch(host, "Process Now", "1");
    std::map<float, float>& curve = host.curve(1, 21);
    curve[1.0f] = 0.0f;
    curve[static_cast<float>(frames)] = static_cast<float>(frames - 1);
    for (int f = 1; f <= frames; ++f) {
        std::vector<uint8_t> out = plugintest::render(host, f);
        EXPECT_EQ(host.find(19, sparkhost::ControlKind::String)->as_string()->Value, std::string("Ready."));
        std::vector<uint8_t> want = plugintest::make_frame(kW, kH, 8, [f](int x, int y, int c) {
            return file_value(f, x, y, c);
        });
        EXPECT_EQ(plugintest::first_difference(out, want, kW), "equal") << "frame " << f;
    }
}

}  // namespace
