// The trail and retiming effects when memory runs out, through sparkhost
// with the allocation-failure injector preloaded: allocations spread over a
// steady frame (the effect's window already built) fail in turn, with
// --keep-going. A run ends with the undisturbed frames, or with exit 1, a
// message that says memory ran out and the failed frame not written; the
// frames before it are exact, and an effect that keeps no picture, or steps
// its window through the frame that failed, gives the undisturbed frames
// after it. The injector is not built with the sanitizers: there the tests
// skip.
#include "imagelib.h"
#include "injected_render.h"
#include "imagelib_fileio.h"
#include "kxtest.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace kxtest_oom;

// Runs at once: each is a small process that mostly waits on itself.
constexpr int kParallelRuns = 3;

// A bright square that moves across a gradient, so that every frame of a
// trail differs from its neighbours and from a restarted trail.
std::string write_moving_clip(const std::string& dir, int frames) {
    image_data* im = image_data_create(kWidth, kHeight, 3, IMAGE_TYPE_U8, 1);
    if (!im) return "";
    std::string pattern = dir + "/c.####.tif";
    for (int f = 1; f <= frames; ++f) {
        auto* p = static_cast<unsigned char*>(im->data);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < kWidth; ++x) {
                const bool square = x >= 4 + 5 * f && x < 12 + 5 * f && y >= 10 && y < 20;
                unsigned char* q = p + static_cast<size_t>(y) * im->row_bytes + static_cast<size_t>(x) * 3;
                q[0] = square ? 250 : static_cast<unsigned char>(x * 4);
                q[1] = square ? 240 : static_cast<unsigned char>(y * 6);
                q[2] = square ? 30 : static_cast<unsigned char>(60 + f * 9);
            }
        char name[64];
        std::snprintf(name, sizeof name, "/c.%04d.tif", f);
        if (!image_write_file((dir + name).data(), im, false)) pattern.clear();
    }
    image_data_delete(im);
    return pattern;
}

struct Effect {
    const char* name;
    int clips;
    // The frames after a failed one are the undisturbed run's: the effect
    // keeps no picture (Fennick, Tervant) or steps its window through the
    // failed frame (Mendrow). The accumulating trails carry everything
    // before the failed frame, without it.
    bool exact_after;
    const char* settings;  // extra sparkhost arguments
};

// Frames 1..frames of the effect with its settings (see render above).
Render render(const Effect& e, const std::string& clip, int frames, const std::string& dir,
              const std::string& failure) {
    return kxtest_oom::render(e.name, e.clips, clip, frames, dir, failure, e.settings);
}

std::string folder(const kxtest::TempDir& tmp, const char* what, long n) {
    char name[48];
    std::snprintf(name, sizeof name, "/%s%ld", what, n);
    return tmp.path() + name;
}

// The renders with the N-th allocation failed, for each N of `ns`.
std::vector<Render> render_failing(const Effect& e, const std::string& clip, int frames, const kxtest::TempDir& tmp,
                                   const std::vector<long>& ns) {
    std::vector<Render> runs(ns.size());
    std::atomic<size_t> next{0};
    std::vector<std::thread> workers;
    for (int w = 0; w < kParallelRuns; ++w)
        workers.emplace_back([&] {
            for (size_t i = next++; i < ns.size(); i = next++)
                runs[i] = render(e, clip, frames, folder(tmp, "n", ns[i]), "KX_FAILALLOC_AT=" + std::to_string(ns[i]));
        });
    for (std::thread& t : workers) t.join();
    return runs;
}

// The allocations a render of frames 1..n counts.
long allocations_through(const Effect& e, const std::string& clip, int n, const kxtest::TempDir& tmp) {
    return render(e, clip, n, folder(tmp, "count", n), "").counted;
}

// Every stride-th allocation of frame k, from its first.
std::vector<long> allocations_of_frame(const Effect& e, const std::string& clip, int k, const kxtest::TempDir& tmp,
                                       int stride) {
    const long first = allocations_through(e, clip, k - 1, tmp) + 1, last = allocations_through(e, clip, k, tmp);
    std::vector<long> ns;
    for (long n = first; n <= last; n += stride) ns.push_back(n);
    return ns;
}

// The allocation that failed was the effect's own (not the host's file work).
bool failed_in_effect(const Render& r, const Effect& e) {
    return r.failed_at.find(std::string("Kx-") + e.name) != std::string::npos;
}

class TrailOutOfMemory : public ::testing::TestWithParam<Effect> {};

// Frame 2 of 3: its window (or trail) stands on frame 1, and frame 3 steps
// on from whatever frame 2 left.
TEST_P(TrailOutOfMemory, ASteadyFrameFailsWholeAndTheOthersStand) {
    if (!injector_built()) GTEST_SKIP() << "no allocation-failure injector in this build";
    const Effect e = GetParam();
    kxtest::TempDir tmp;
    const std::string clip = write_moving_clip(tmp.path(), 3);
    ASSERT_FALSE(clip.empty());
    const Render whole = render(e, clip, 3, tmp / "whole", "");
    ASSERT_EQ(whole.status, 0) << whole.output;
    // Every third: the frame's images come in runs of a few allocations
    // each (the record, its block, its row table), and a stride of three
    // meets each kind in some run.
    const std::vector<long> ns = allocations_of_frame(e, clip, 2, tmp, 3);
    ASSERT_GT(ns.size(), 1u);
    const std::vector<Render> runs = render_failing(e, clip, 3, tmp, ns);
    int failed = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Render& r = runs[i];
        SCOPED_TRACE(std::string(e.name) + " N=" + std::to_string(ns[i]) + ": " + r.failed_at + r.output);
        // Wherever the allocation was, the render ends: never a signal.
        ASSERT_TRUE(r.status == 0 || r.status == 1);
        // The host's own file work is not the effect's: only an allocation
        // the effect asked for is judged further.
        if (!failed_in_effect(r, e)) continue;
        EXPECT_TRUE(r.frames[0] == whole.frames[0]) << "frame 1 differs";
        if (r.status == 0) {
            EXPECT_TRUE(r.frames == whole.frames) << "a frame differs";
            continue;
        }
        ++failed;
        EXPECT_TRUE(says_out_of_memory(r.output));
        EXPECT_TRUE(r.frames[1].empty());
        EXPECT_FALSE(r.frames[2].empty());
        if (e.exact_after) {
            EXPECT_TRUE(r.frames[2] == whole.frames[2]) << "frame 3 differs";
        }
    }
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Effects, TrailOutOfMemory,
                         ::testing::Values(Effect{"Mendrow", 3, true, ""}, Effect{"Caskell", 3, false, ""},
                                           Effect{"Tervant", 1, true, ""}, Effect{"Fennick", 3, true, ""},
                                           Effect{"Dolvey", 3, false, ""}, Effect{"Harrowel", 2, false, ""}),
                         [](const ::testing::TestParamInfo<Effect>& info) { return std::string(info.param.name); });

class AccumulatedTrailOutOfMemory : public ::testing::TestWithParam<Effect> {};

// Frame 3 of 5 failing inside the effect leaves the trail as frames 1 and 2
// built it: frames 4 and 5 are those of a render whose clip has no frame 3
// (the host cannot read it, so the effect never sees it).
TEST_P(AccumulatedTrailOutOfMemory, TheFramesAfterCarryTheTrailWithoutTheFailedFrame) {
    if (!injector_built()) GTEST_SKIP() << "no allocation-failure injector in this build";
    const Effect e = GetParam();
    kxtest::TempDir tmp;
    const std::string clip = write_moving_clip(tmp.path(), 5);
    ASSERT_FALSE(clip.empty());
    ASSERT_EQ(mkdir((tmp / "gap").c_str(), 0755), 0);
    const std::string gap = write_moving_clip(tmp / "gap", 5);
    ASSERT_EQ(unlink((tmp / "gap/c.0003.tif").c_str()), 0);
    const Render whole = render(e, clip, 5, tmp / "whole", "");
    ASSERT_EQ(whole.status, 0) << whole.output;
    const Render without = render(e, gap, 5, tmp / "without", "");
    ASSERT_TRUE(without.frames[2].empty() && !without.frames[3].empty()) << without.output;
    ASSERT_FALSE(without.frames[3] == whole.frames[3]);
    const std::vector<long> ns = allocations_of_frame(e, clip, 3, tmp, 2);
    const std::vector<Render> runs = render_failing(e, clip, 5, tmp, ns);
    int failed = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Render& r = runs[i];
        if (r.status != 1 || !failed_in_effect(r, e)) continue;
        SCOPED_TRACE(std::string(e.name) + " N=" + std::to_string(ns[i]) + ": " + r.failed_at + r.output);
        ++failed;
        EXPECT_TRUE(r.frames[2].empty());
        for (int f : {0, 1}) EXPECT_TRUE(r.frames[f] == whole.frames[f]) << "frame " << f + 1 << " differs";
        for (int f : {3, 4}) EXPECT_TRUE(r.frames[f] == without.frames[f]) << "frame " << f + 1 << " differs";
    }
    EXPECT_GT(failed, 0);
}

INSTANTIATE_TEST_SUITE_P(Effects, AccumulatedTrailOutOfMemory,
                         // Caskell blurs its faded trail: the blur's memory comes after the fade.
                         ::testing::Values(Effect{"Caskell", 3, false, "--set 23=1 --set 24=2"},
                                           Effect{"Dolvey", 3, false, ""}, Effect{"Harrowel", 2, false, ""}),
                         [](const ::testing::TestParamInfo<Effect>& info) { return std::string(info.param.name); });

// Mendrow's window of three frames with frame 3 of 6 failing inside the
// effect: frames 4 to 6 are the undisturbed run's, frame 4 stepping the
// kept sums through frame 3 before its own.
TEST(MendrowOutOfMemory, TheWindowStepsThroughTheFailedFrame) {
    if (!injector_built()) GTEST_SKIP() << "no allocation-failure injector in this build";
    const Effect e{"Mendrow", 3, true, "--set 21=3"};
    kxtest::TempDir tmp;
    const std::string clip = write_moving_clip(tmp.path(), 6);
    ASSERT_FALSE(clip.empty());
    const Render whole = render(e, clip, 6, tmp / "whole", "");
    ASSERT_EQ(whole.status, 0) << whole.output;
    for (int f = 1; f < 6; ++f) ASSERT_FALSE(whole.frames[f] == whole.frames[f - 1]);
    const std::vector<long> ns = allocations_of_frame(e, clip, 3, tmp, 5);
    const std::vector<Render> runs = render_failing(e, clip, 6, tmp, ns);
    int failed = 0;
    for (size_t i = 0; i < runs.size(); ++i) {
        const Render& r = runs[i];
        if (r.status != 1 || !failed_in_effect(r, e)) continue;
        SCOPED_TRACE("N=" + std::to_string(ns[i]) + ": " + r.failed_at + r.output);
        ++failed;
        EXPECT_TRUE(r.frames[2].empty());
        for (int f : {0, 1, 3, 4, 5}) EXPECT_TRUE(r.frames[f] == whole.frames[f]) << "frame " << f + 1 << " differs";
    }
    EXPECT_GT(failed, 0);
}

}  // namespace
