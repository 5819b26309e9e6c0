// The five flow-driven plug-ins through the stand-in host against a real
// orvisk that goes away and comes back on the same port, a listener that
// accepts and never answers, and a clip with a frame the host cannot give;
// and flows stored by one plug-in found by another for the same two frames.
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "kx_variables.h"
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace {

using sparkhost::ControlKind;
using sparkhost::Host;

const std::string kOrvisk = std::string(KX_BUILD_DIR) + "/bin/orvisk";

std::string plugin_path(const std::string& name) {
    return std::string(KX_BUILD_DIR) + "/plugins/Kx-" + name + ".spark_x86_64";
}

// A textured square moving kStep pixels to the right a frame.
constexpr int kW = 48, kH = 32, kSide = 10, kSquareY = 10, kStep = 4, kFrames = 12;
constexpr int kMissingFrame = 5;

int input_value(int frame, int x, int y, int c) {
    int u = x - (6 + kStep * (frame - 1)), v = y - kSquareY;
    if (u < 0 || u >= kSide || v < 0 || v >= kSide) return 20 + 5 * c;
    return 120 + 5 * u + 4 * v + 10 * c;
}

// One flow plug-in as these tests drive it.
struct Effect {
    const char* name;
    int status_slot;
    // Controls (touched in order) that make it ask the service every frame
    // and, where it keeps a store, save each flow there.
    std::vector<std::pair<const char*, const char*>> setup;
    // The host frame whose flow runs from frame 4 to frame 5.
    int frame_of_pair_4_5;
    bool stores;
};

const Effect kEffects[] = {
    {"Quolt", 13, {{"7", "1"}}, 4, true},
    {"Brisane", 13, {{"7", "1"}}, 4, true},
    {"Mendrow", 13, {{"7", "1"}, {"8", "1"}}, 3, true},
    {"Caskell", 13, {{"7", "1"}, {"8", "1"}}, 3, true},
    // Half speed: output frame f shows input time f / 2.
    {"Tervant", 19, {{"6", "1"}, {"10", "4"}, {"15", "50"}, {"9", "11"}}, 9, false},
};

// A host with every clip the five plug-ins take, the input missing frame
// `missing` (0: none), and its home in a temporary directory with a store.
struct Rig {
    kxtest::ScopedKxHome home;
    Host host;
    const Effect& effect;

    Rig(const Effect& e, const std::string& service, int missing = 0) : effect(e) {
        host.set_frame_size(kW, kH);
        host.set_depth(8);
        host.set_processors(2);
        host.set_frame_range(1, kFrames);
        sparkhost::Clip input = plugintest::clip_of(kW, kH, 8, kFrames, input_value);
        if (missing) {
            sparkhost::FrameProvider all = input.provider;
            input.provider = [all, missing](int frame, void* pixels, std::string& error) {
                if (frame == missing) {
                    error = "frame " + std::to_string(frame) + " is missing";
                    return false;
                }
                return all(frame, pixels, error);
            };
        }
        host.set_clip(0, input);
        for (int k = 1; k < 5; ++k)
            host.set_clip(k, plugintest::clip_of(kW, kH, 8, kFrames, [k](int, int, int, int) { return 40 * k; }));
        mkdir((home.home() + "/flow_store").c_str(), 0755);
        EXPECT_TRUE(set_variable("FLOW_SERVER", service.c_str()));
        plugintest::load(host, plugin_path(e.name));
        plugintest::set(host, "Auto Preview", "0");
        for (auto& [n, v] : e.setup) plugintest::touch(host, n, v);
    }
    std::vector<uint8_t> render(int frame) { return plugintest::render(host, frame); }
    std::string status() const { return host.find(effect.status_slot, ControlKind::String)->as_string()->Value; }
    std::string store_path(int number) const {
        char name[32];
        std::snprintf(name, sizeof name, "flowa_%04d.tkx", number);
        return home.home() + "/flow_store/" + name;
    }
    // Numbers of the files in the store.
    std::vector<int> stored() const {
        std::vector<int> numbers;
        for (const auto& entry : std::filesystem::directory_iterator(home.home() + "/flow_store")) {
            int n = 0;
            if (std::sscanf(entry.path().filename().c_str(), "flowa_%d.tkx", &n) == 1) numbers.push_back(n);
        }
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }
};

image_data* read_field(const std::string& path) {
    std::string p = path;
    return image_read_file(p.data());
}

// The largest difference between two stored flow fields (infinity when
// either is missing or their shapes differ).
double field_difference(const std::string& a, const std::string& b) {
    image_data* fa = read_field(a);
    image_data* fb = read_field(b);
    double worst = INFINITY;
    if (fa && fb && fa->width == fb->width && fa->height == fb->height && fa->channels == fb->channels &&
        fa->type == IMAGE_TYPE_FLOAT && fb->type == IMAGE_TYPE_FLOAT) {
        worst = 0;
        size_t n = static_cast<size_t>(fa->width) * fa->height * fa->channels;
        const float* pa = static_cast<const float*>(fa->data);
        const float* pb = static_cast<const float*>(fb->data);
        for (size_t i = 0; i < n; ++i) worst = std::max(worst, static_cast<double>(std::fabs(pa[i] - pb[i])));
    }
    if (fa) image_data_delete(fa);
    if (fb) image_data_delete(fb);
    return worst;
}

// The forward motion of the square's middle in a stored field.
double square_motion(const std::string& path, int frame) {
    image_data* f = read_field(path);
    if (!f) return NAN;
    int x = 6 + kStep * (frame - 1) + kSide / 2, y = kSquareY + kSide / 2;
    double u = static_cast<const float*>(f->data)[(static_cast<size_t>(y) * f->width + x) * 4];
    image_data_delete(f);
    return u;
}

void PrintTo(const Effect& e, std::ostream* os) { *os << e.name; }

class FlowFailures : public ::testing::TestWithParam<Effect> {
protected:
    void SetUp() override {
        if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
    }
};

// A connection the service closed for being idle (here after 1 s) is
// opened again before the next frame: no frame fails for it.
TEST_P(FlowFailures, IdleConnectionClosedByTheServiceIsReopened) {
    const Effect& e = GetParam();
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk, {"-i", "1"}));
    Rig rig(e, orvisk.spec());
    rig.render(e.frame_of_pair_4_5);
    ASSERT_EQ(rig.status().rfind("E:", 0), std::string::npos) << rig.status();
    usleep(2500 * 1000);  // past the idle limit: the service has closed the connection
    rig.render(e.frame_of_pair_4_5 + 1);
    EXPECT_EQ(rig.status().rfind("E:", 0), std::string::npos) << rig.status();
}

// The service killed after frame 2 and back on the same port before frame
// 5: frame 3 says the service was lost and where, frame 4 that there is
// none, and from frame 5 on the plug-in works again, giving what an
// uninterrupted run gives.
TEST_P(FlowFailures, LostServiceIsFoundAgainOnItsPort) {
    const Effect& e = GetParam();
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk, {"-d", "4"}));

    std::map<int, std::vector<uint8_t>> steady;
    Rig a(e, orvisk.spec());
    for (int f = 1; f <= 6; ++f) {
        steady[f] = a.render(f);
        ASSERT_EQ(a.status(), "Ready.") << "frame " << f;
    }

    Rig b(e, orvisk.spec());
    for (int f = 1; f <= 2; ++f) {
        b.render(f);
        ASSERT_EQ(b.status(), "Ready.") << "frame " << f;
    }
    orvisk.stop();
    b.render(3);
    const std::string lost = "E: lost the Orvisk service at 127.0.0.1:" + std::to_string(orvisk.port()) + " (";
    EXPECT_EQ(b.status().rfind(lost, 0), 0u) << b.status();
    b.render(4);
    EXPECT_EQ(b.status().rfind("E: ", 0), 0u) << b.status();
    std::vector<int> before = b.stored();
    ASSERT_TRUE(orvisk.restart()) << "orvisk did not come back on port " << orvisk.port();
    for (int f = 5; f <= 6; ++f) {
        std::vector<uint8_t> out = b.render(f);
        EXPECT_EQ(b.status(), "Ready.") << "frame " << f;
        if (!e.stores) {
            EXPECT_EQ(plugintest::first_difference(out, steady[f], kW), "equal") << "frame " << f;
        }
    }
    if (e.stores) {
        std::vector<int> after = b.stored();
        std::vector<int> made;
        std::set_difference(after.begin(), after.end(), before.begin(), before.end(), std::back_inserter(made));
        EXPECT_EQ(made.size(), 2u) << "frames 5 and 6 store their flows";
        for (int n : made) EXPECT_LE(field_difference(b.store_path(n), a.store_path(n)), 1e-4) << n;
    }
}

// A listener that accepts and never says a word costs one connect time-out
// (10 s) and the error message's pause, not the minutes an analysis may
// take.
TEST_P(FlowFailures, AMuteServiceFailsTheFrameSoon) {
    const Effect& e = GetParam();
    int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(kxtest::free_tcp_port()));
    ASSERT_EQ(::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(lfd, 8), 0);
    Rig rig(e, "127.0.0.1:" + std::to_string(ntohs(addr.sin_port)));
    auto start = std::chrono::steady_clock::now();
    std::vector<uint8_t> out = rig.render(3);
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(lfd);
    EXPECT_EQ(rig.status(), "E: No Orvisk: FLOW_CANNOT_OPEN_ERROR.");
    EXPECT_LT(seconds, 10.0 + 2.0 + 15.0);
}

// Frame 5 cannot be had: the frames whose flow needs it fail with the
// loop's own words, and no flow of the pair (4, 5) is stored.
TEST_P(FlowFailures, AFrameTheHostCannotGiveFailsItsPair) {
    const Effect& e = GetParam();
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk, {"-d", "4"}));
    Rig rig(e, orvisk.spec(), kMissingFrame);
    rig.render(e.frame_of_pair_4_5 - 2);
    EXPECT_EQ(rig.status(), "Ready.");
    rig.render(e.frame_of_pair_4_5);
    EXPECT_EQ(rig.status(), "E: Image 2 get_input_frame override failed.");
    struct stat st{};
    EXPECT_NE(stat(rig.store_path(kMissingFrame).c_str(), &st), 0) << "nothing stored for the pair (4, 5)";
}

INSTANTIATE_TEST_SUITE_P(Effects, FlowFailures, ::testing::ValuesIn(kEffects),
                         [](const ::testing::TestParamInfo<Effect>& p) { return std::string(p.param.name); });

// The flow of the frames 4 and 5 is one file for every plug-in: Kx-Caskell
// (which draws frame 3 with it) and Kx-Brisane (frame 4) store the same
// field under the same name, and each reuses what the other stored.
TEST(FlowStore, OnePairOneFileAcrossEffects) {
    if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk, {"-d", "4"}));
    const Effect& brisane = kEffects[1];
    const Effect& caskell = kEffects[3];
    kxtest::TempDir keep;
    std::string from_caskell = keep / "caskell.tkx", from_brisane = keep / "brisane.tkx";
    std::vector<uint8_t> caskell_direct;
    {
        Rig rig(caskell, orvisk.spec());
        caskell_direct = rig.render(3);
        ASSERT_EQ(rig.status(), "Ready.");
        EXPECT_EQ(rig.stored(), std::vector<int>{5});
        std::filesystem::copy_file(rig.store_path(5), from_caskell);
    }
    {
        Rig rig(brisane, orvisk.spec());
        rig.render(4);
        ASSERT_EQ(rig.status(), "Ready.");
        EXPECT_EQ(rig.stored(), std::vector<int>{5});
        std::filesystem::copy_file(rig.store_path(5), from_brisane);
    }
    EXPECT_GT(square_motion(from_caskell, 4), 1.0) << "the square moves from frame 4 to 5";
    EXPECT_LE(field_difference(from_caskell, from_brisane), 0.05) << "one pair, one field";

    {
        Rig rig(brisane, orvisk.spec());
        plugintest::touch(rig.host, "7", "3");  // Reuse Flows
        std::filesystem::copy_file(from_caskell, rig.store_path(5));
        rig.render(4);
        EXPECT_EQ(rig.status(), "Ready.") << "Kx-Brisane finds Kx-Caskell's field of its frame";
    }
    {
        Rig rig(caskell, orvisk.spec());
        plugintest::touch(rig.host, "8", "3");  // Reuse Flows
        std::filesystem::copy_file(from_brisane, rig.store_path(5));
        std::vector<uint8_t> reused = rig.render(3);
        EXPECT_EQ(rig.status(), "Ready.");
        int worst = 0;
        for (size_t i = 0; i < reused.size(); ++i)
            worst = std::max(worst, std::abs(static_cast<int>(reused[i]) - caskell_direct[i]));
        EXPECT_LE(worst, 2) << "Kx-Caskell draws the same frame from Kx-Brisane's field";
    }
}

// Through the stand-in host's program: a Percent Shorter of 100 or more
// fails the frame with its "E:" status, and the run ends with an error.
TEST(TervantProgram, AnEmptyRetimeFailsTheRun) {
    const std::string program = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
    kxtest::ScopedKxHome home;
    kxtest::TempDir dir;
    for (int f = 1; f <= 6; ++f) {
        image_data* img = image_data_create(kW, kH, 3, IMAGE_TYPE_U8, 1);
        auto* p = static_cast<uint8_t*>(img->data);
        for (int y = 0; y < kH; ++y)
            for (int x = 0; x < kW; ++x)
                for (int c = 0; c < 3; ++c) p[(static_cast<size_t>(y) * kW + x) * 3 + c] = input_value(f, x, y, c);
        std::string path = dir / ("in.000" + std::to_string(f) + ".tif");
        ASSERT_TRUE(image_write_file(path.data(), img, false)) << path;
        image_data_delete(img);
    }
    std::vector<std::string> args = {program,  plugin_path("Tervant"), "--clip", "0=" + dir / "in.####.tif",
                                     "--out",  dir / "out.####.tif",   "--frames", "4-4",
                                     "--set",  "Process Now=1",        "--set",   "Method=3",
                                     "--set",  "Percent Shorter=100"};
    kxtest::CommandResult r = kxtest::run(args, true);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("E: Percent Shorter must be below 100"), std::string::npos) << r.output;
}

}  // namespace
