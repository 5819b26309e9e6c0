// The fluid and defocus effects when memory runs out, through sparkhost with
// the allocation-failure injector preloaded: one allocation of a frame fails
// at a time, at points spread over the frame. A frame either comes out as
// the undisturbed run's or is not made; the simulations carry on from the
// last good frame; the defocus never passes its input off as its result.
// The injector is not built with the sanitizers: there the tests skip.
#include "imagelib.h"
#include "injected_render.h"
#include "imagelib_fileio.h"
#include "kxtest.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

using namespace kxtest_oom;

// The same picture every frame: a simulation's frame then depends on how
// many steps came before it, not on which frame it is. A bright disc on a
// gradient gives the fire fuel and the fluid something to carry.
std::string write_still_clip(const std::string& dir, int frames) {
    image_data* im = image_data_create(kWidth, kHeight, 3, IMAGE_TYPE_U8, 1);
    if (!im) return "";
    auto* p = static_cast<unsigned char*>(im->data);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const int dx = x - kWidth / 3, dy = y - kHeight / 2;
            const bool disc = dx * dx + dy * dy < 64;
            unsigned char* q = p + static_cast<size_t>(y) * im->row_bytes + static_cast<size_t>(x) * 3;
            q[0] = disc ? 255 : static_cast<unsigned char>(x * 5);
            q[1] = disc ? 255 : static_cast<unsigned char>(y * 7);
            q[2] = disc ? 255 : static_cast<unsigned char>((x + y) * 3);
        }
    for (int f = 1; f <= frames; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "/c.%04d.tif", f);
        std::string path = dir + name;
        if (!image_write_file(path.data(), im, false)) path.clear();
    }
    image_data_delete(im);
    return dir + "/c.####.tif";
}

struct Effect {
    const char* name;
    int clips;
};

// Points spread evenly over the allocations numbered first..last.
std::vector<long> spread(long first, long last, int picks) {
    std::vector<long> ns;
    for (int i = 0; i < picks; ++i) {
        long n = first + (last - first) * i / (picks - 1);
        if (ns.empty() || ns.back() != n) ns.push_back(n);
    }
    return ns;
}

std::string run_folder(const kxtest::TempDir& tmp, long n) {
    char name[32];
    std::snprintf(name, sizeof name, "/n%ld", n);
    return tmp.path() + name;
}

class SimulationAfterAFailedFrame : public ::testing::TestWithParam<Effect> {};

// Allocations of frame 1 (where the simulation is built) and of frame 3 (a
// step of a running one) fail one at a time. The frame is not made, or made
// as the undisturbed run made it; the frames before it are exact; the
// frames after it are the undisturbed run's one step behind (the failed
// frame's work was not kept, so frame 4 is the step the undisturbed run
// made at 3, and after a failed first frame the simulation is built by the
// second). Only a failure outside the effect may leave them on time (the
// frame's file not written after the effect's work succeeded) or missing
// (the host stopped).
TEST_P(SimulationAfterAFailedFrame, CarriesOnFromTheLastGoodFrame) {
    if (!injector_built()) GTEST_SKIP() << "no allocation-failure injector in this build";
    const Effect e = GetParam();
    kxtest::TempDir tmp;
    const std::string clip = write_still_clip(tmp.path(), 5);
    const Render whole = render(e.name, e.clips, clip, 5, tmp / "whole", "");
    ASSERT_EQ(whole.status, 0) << whole.output;
    for (const std::string& f : whole.frames) ASSERT_FALSE(f.empty()) << whole.output;
    for (int f = 1; f < 5; ++f) ASSERT_NE(whole.frames[f], whole.frames[f - 1]) << "the effect stands still";
    const long first = render(e.name, e.clips, clip, 1, tmp / "one", "").counted;
    const long before = render(e.name, e.clips, clip, 2, tmp / "two", "").counted;
    const long through = render(e.name, e.clips, clip, 3, tmp / "three", "").counted;
    ASSERT_GT(first, 0);
    ASSERT_GT(through, before);
    std::vector<long> picks = spread(1, first, 16);
    for (long n : spread(before + 1, through, 10)) picks.push_back(n);

    int failed_in_effect = 0;
    for (long n : picks) {
        const Render r = render(e.name, e.clips, clip, 5, run_folder(tmp, n),
                                "KX_FAILALLOC_AT=" + std::to_string(n));
        SCOPED_TRACE("allocation " + std::to_string(n) + ": " + r.failed_at + r.output);
        ASSERT_TRUE(r.status == 0 || r.status == 1);
        size_t k = 0;
        while (k < r.frames.size() && r.frames[k] == whole.frames[k]) ++k;
        if (k == r.frames.size()) continue;
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.frames[k].empty()) << "frame " << k + 1 << " written wrong";
        const bool in_effect = r.failed_at.find("Kx-" + std::string(e.name)) != std::string::npos;
        failed_in_effect += in_effect;
        for (size_t j = k + 1; j < r.frames.size(); ++j) {
            const bool behind = r.frames[j] == whole.frames[j - 1];
            // The host stops at a frame it cannot read or write: nothing after.
            const bool host = !in_effect && (r.frames[j] == whole.frames[j] || r.frames[j].empty());
            EXPECT_TRUE(behind || host) << "frame " << j + 1 << " after failed frame " << k + 1;
        }
    }
    EXPECT_GT(failed_in_effect, 0) << "no pick failed inside the effect";
}

INSTANTIATE_TEST_SUITE_P(FluidEffects, SimulationAfterAFailedFrame,
                         ::testing::Values(Effect{"Drimmel", 4}, Effect{"Fire", 3}),
                         [](const ::testing::TestParamInfo<Effect>& i) { return std::string(i.param.name); });

// Frame 1's allocations fail one at a time: a frame that comes out equals
// the undisturbed run's (never the input passed off as the defocus), and a
// failure inside the effect ends the frame with exit 1 and says that
// memory ran out.
TEST(LumbrelOutOfMemory, FailsTheFrameInsteadOfPassingTheInputThrough) {
    if (!injector_built()) GTEST_SKIP() << "no allocation-failure injector in this build";
    kxtest::TempDir tmp;
    const std::string clip = write_still_clip(tmp.path(), 2);
    const Render whole = render("Lumbrel", 2, clip, 2, tmp / "whole", "");
    ASSERT_EQ(whole.status, 0) << whole.output;
    const long first = render("Lumbrel", 2, clip, 1, tmp / "one", "").counted;
    ASSERT_GT(first, 0);

    int failed_in_effect = 0;
    for (long n : spread(1, first, 24)) {
        const Render r = render("Lumbrel", 2, clip, 2, run_folder(tmp, n),
                                "KX_FAILALLOC_AT=" + std::to_string(n));
        SCOPED_TRACE("allocation " + std::to_string(n) + ": " + r.failed_at + r.output);
        ASSERT_TRUE(r.status == 0 || r.status == 1);
        for (size_t j = 0; j < r.frames.size(); ++j)
            EXPECT_TRUE(r.frames[j].empty() || r.frames[j] == whole.frames[j]) << "frame " << j + 1;
        if (r.status == 0) continue;
        if (r.failed_at.find("Kx-Lumbrel") == std::string::npos) continue;
        ++failed_in_effect;
        EXPECT_TRUE(says_out_of_memory(r.output));
    }
    EXPECT_GT(failed_in_effect, 0) << "no pick failed inside the effect";
}

}  // namespace
