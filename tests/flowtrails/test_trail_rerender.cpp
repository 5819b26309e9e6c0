// Kx-Mendrow's first frame rendered again (Auto Preview renders it while a
// control is set, then the host asks for the frame) is the picture of its
// first render, to the host's last bit: the restart frame is the frame as
// read, not the window's mean taken back out of the float sums.
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int kW = 64, kH = 32, kFrames = 4;

// Every 8-bit level in every channel, shifted a little each frame.
int ramp_value(int frame, int x, int y, int c) { return (x + kW * y + 85 * c + 3 * frame) % 256; }

TEST(MendrowRerender, TheFirstFrameRenderedAgainIsTheSamePicture) {
    const struct {
        int depth;
        std::vector<std::pair<const char*, const char*>> sets;
        const char* what;
    } cases[] = {
        {12, {}, "12-bit, Straight"},
        {12, {{"Style", "Boost"}}, "12-bit, Boost"},
        {8, {{"DoBlur", "1"}, {"Blurring", "2"}}, "8-bit, blurred"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        kxtest::ScopedKxHome home;
        sparkhost::Host host;
        host.set_frame_size(kW, kH);
        host.set_depth(c.depth);
        host.set_processors(2);
        host.set_frame_range(1, kFrames);
        for (int clip = 0; clip < 3; ++clip) host.set_clip(clip, plugintest::clip_of(kW, kH, c.depth, kFrames, ramp_value));
        plugintest::load(host, std::string(KX_BUILD_DIR) + "/plugins/Kx-Mendrow.spark_x86_64");
        plugintest::set(host, "34", "0");  // Auto Preview: the renders are the test's own
        for (auto& [name, value] : c.sets) plugintest::touch(host, name, value);
        std::vector<uint8_t> once = plugintest::render(host, 1);
        std::vector<uint8_t> again = plugintest::render(host, 1);
        EXPECT_EQ(plugintest::first_difference(again, once, kW), "equal");
        plugintest::render(host, 2);
        EXPECT_EQ(plugintest::first_difference(plugintest::render(host, 2), plugintest::render(host, 2), kW), "equal")
            << "frame 2 again";
    }
}

}  // namespace
