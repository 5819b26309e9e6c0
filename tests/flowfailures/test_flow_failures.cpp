// The five flow-driven plug-ins through the stand-in host against a real
// orvisk that goes away and comes back on the same port, a listener that
// accepts and never answers, and a clip with a frame the host cannot give;
// and flows stored by one plug-in found by another for the same two frames.
#include "flow_rig.h"
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "kxtest.h"
#include "plugintest.h"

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

using namespace flowrig;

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
