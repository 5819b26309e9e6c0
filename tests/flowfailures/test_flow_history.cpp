// Kx-Quolt's trails and Kx-Brisane's particles are histories of the frames
// rendered one after another: a frame rendered again (Auto Preview, an
// artist stepping back and forth) shows the same picture and leaves the
// history as it was, and a jump starts the history afresh where it lands.
#include "flow_rig.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

using namespace flowrig;

const Effect kHistoryEffects[] = {kEffects[0], kEffects[1]};

class History : public ::testing::TestWithParam<Effect> {
protected:
    void SetUp() override {
        if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
        ASSERT_TRUE(orvisk.start(kOrvisk, {"-d", "4"}));
    }

    // The pictures of rendering `frames` in that order on a fresh load,
    // every render of each frame.
    std::map<int, std::vector<std::vector<uint8_t>>> run(const std::vector<int>& frames) {
        std::map<int, std::vector<std::vector<uint8_t>>> out;
        Rig rig(GetParam(), orvisk.spec());
        plugintest::touch(rig.host, GetParam().type_slot, GetParam().type_direct);
        plugintest::set(rig.host, "9", "0.1");  // Luminance Low: the whole matte clip is keyed
        for (int f : frames) {
            out[f].push_back(rig.render(f));
            EXPECT_EQ(rig.status(), "Ready.") << "frame " << f;
        }
        return out;
    }

    plugintest::OrviskProcess orvisk;
};

bool all_zero(const std::vector<uint8_t>& v) {
    for (uint8_t b : v)
        if (b) return false;
    return true;
}

TEST_P(History, ARenderedFrameRenderedAgainChangesNothing) {
    auto plain = run({1, 2, 3});
    ASSERT_FALSE(all_zero(plain[3][0])) << "nothing drawn: the test would show nothing";
    auto again = run({1, 1, 2, 2, 2, 3});
    for (int f = 1; f <= 3; ++f)
        for (size_t k = 0; k < again[f].size(); ++k)
            EXPECT_EQ(plugintest::first_difference(again[f][k], plain[f][0], kW), "equal")
                << "frame " << f << ", render " << k + 1;
}

TEST_P(History, AJumpStartsAfreshWhereItLands) {
    auto plain = run({6, 7, 8});
    ASSERT_FALSE(all_zero(plain[8][0])) << "nothing drawn: the test would show nothing";
    for (const std::vector<int>& before : {std::vector<int>{1, 2, 3}, std::vector<int>{9, 10}}) {
        std::vector<int> frames = before;
        frames.insert(frames.end(), {6, 7, 8});
        auto jumped = run(frames);
        for (int f = 6; f <= 8; ++f)
            EXPECT_EQ(plugintest::first_difference(jumped[f][0], plain[f][0], kW), "equal")
                << "frame " << f << " after a jump from " << before.back();
    }
}

INSTANTIATE_TEST_SUITE_P(Effects, History, ::testing::ValuesIn(kHistoryEffects),
                         [](const ::testing::TestParamInfo<Effect>& p) { return std::string(p.param.name); });

}  // namespace
