// Kx-Quolt's trails and Kx-Brisane's particles when a frame runs out of
// memory part-way, through sparkhost with the allocation-failure injector
// and --keep-going: the failed frame leaves the ring and the particles as
// the frames before it built them, so the frames after it still carry the
// trails (or particles) of the earlier ones, and once the failed frame has
// left the effect's window (its Shutter, and the particles' lifetime) the
// frames are byte for byte those of a run in which nothing failed.
//
// The allocations failed are a spread over two frames whose window ends
// inside the clip; whichever of them lands inside the effect's own work
// (the frame failed with the effect's out-of-memory message) is checked,
// and every such failure of one frame, early in its work or late, leaves
// the same frames after it.
#include "flow_rig.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace flowrig;

const std::string kSparkhost = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
const std::string kInjector = std::string(KX_BUILD_DIR) + "/tests/libkxfailalloc.so";

constexpr int kShutter = 3;
constexpr int kRuns = 12;  // failed allocations tried an effect
constexpr int kFirstFailed = 3, kLastFailed = 4;  // the frames they fall in

struct MemoryCase {
    const char* name;
    // Controls beyond Type and the key: a short Shutter, and for the
    // particles a short fixed life.
    std::vector<std::pair<const char*, const char*>> controls;
    // Frames after a failed one that may differ from the undisturbed run's.
    int window;
    // What the frame after a failed one keeps, at least, of the lit pixels
    // of the undisturbed run's: Quolt's trails lose one field of the
    // Shutter. (Brisane's frame shows no particle born in the failed frame,
    // and the older ones of a life this short have faded out: it is not
    // weighed.)
    double kept;
};

const MemoryCase kCases[] = {
    {"Quolt", {{"16", "3"}}, kShutter, 0.5},
    {"Brisane", {{"14", "3"}, {"23", "3"}, {"24", "0"}, {"25", "3"}, {"26", "0"}}, kShutter + 3, -1.0},
};

void PrintTo(const MemoryCase& c, std::ostream* os) { *os << c.name; }

struct Render {
    int status = -1;
    std::string output;
    long counted = 0;
    std::map<int, std::string> frames;  // the files made, by frame
    std::string out;                    // where they are
};

class FlowMemory : public ::testing::TestWithParam<MemoryCase> {
protected:
    void SetUp() override {
        if (access(kOrvisk.c_str(), X_OK) != 0) GTEST_SKIP() << "orvisk not built: " << kOrvisk;
        if (access(kInjector.c_str(), R_OK) != 0) GTEST_SKIP() << "no allocation-failure injector in this build";
        ASSERT_TRUE(orvisk.start(kOrvisk, {"-d", "4"}));
        for (int f = 1; f <= kFrames; ++f) {
            image_data* img = image_data_create(kW, kH, 3, IMAGE_TYPE_U8, 1);
            ASSERT_NE(img, nullptr);
            for (int y = 0; y < kH; ++y)
                for (int x = 0; x < kW; ++x)
                    for (int c = 0; c < 3; ++c)
                        static_cast<uint8_t*>(img->data)[static_cast<size_t>(y) * img->row_bytes + x * 3 + c] =
                            static_cast<uint8_t>(input_value(f, x, y, c));
            char name[32];
            std::snprintf(name, sizeof name, "/in.%04d.tif", f);
            std::string path = home.dir().path() + name;
            ASSERT_TRUE(image_write_file(path.data(), img, false)) << path;
            image_data_delete(img);
        }
        const std::string listing = kxtest::run({kSparkhost, plugin_path(GetParam().name), "--list"}).output;
        const size_t at = listing.find("Clips: ");
        clips = at == std::string::npos ? 1 : std::atoi(listing.c_str() + at + 7);
    }

    // Frames 1..frames with the `at`-th allocation failed (0: none).
    Render render(long at, int frames = kFrames) {
        const std::string out = home.dir().path() + "/run" + std::to_string(at) + "-" + std::to_string(frames);
        const std::string report = out + ".report";
        EXPECT_EQ(mkdir(out.c_str(), 0755), 0) << out;
        std::vector<std::string> args = {"/usr/bin/env", "LD_PRELOAD=" + kInjector, "KX_FAILALLOC_START=render",
                                         "KX_FAILALLOC_REPORT=" + report};
        if (at) args.push_back("KX_FAILALLOC_AT=" + std::to_string(at));
        args.insert(args.end(), {kSparkhost, plugin_path(GetParam().name), "--frames", "1-" + std::to_string(frames),
                                 "--quiet", "--procs", "1", "--keep-going", "--flow-server", orvisk.spec(), "--out",
                                 out + "/o.####.tif", "--set", "7=0", "--set", "9=0.1"});
        for (int k = 0; k < clips; ++k)
            args.insert(args.end(), {"--clip", std::to_string(k) + "=" + home.dir().path() + "/in.####.tif"});
        for (auto& [n, v] : GetParam().controls) args.insert(args.end(), {"--set", std::string(n) + "=" + v});
        kxtest::CommandResult r = kxtest::run(args, true);
        Render got;
        got.out = out;
        got.status = r.status;
        got.output = r.output;
        std::sscanf(kxtest::read_file(report).c_str(), "counted %ld", &got.counted);
        for (int f = 1; f <= kFrames; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "/o.%04d.tif", f);
            if (access((out + name).c_str(), R_OK) == 0) got.frames[f] = kxtest::read_file(out + name);
        }
        return got;
    }

    // The lit pixels of a frame the render made.
    static int lit(const Render& r, int frame) {
        char name[32];
        std::snprintf(name, sizeof name, "/o.%04d.tif", frame);
        std::string path = r.out + name;
        image_data* img = image_read_file(path.data());
        if (!img) return -1;
        int n = 0;
        for (int y = 0; y < img->height; ++y)
            for (int x = 0; x < img->width; ++x) {
                const uint8_t* p = static_cast<uint8_t*>(img->data) + static_cast<size_t>(y) * img->row_bytes +
                                   static_cast<size_t>(x) * img->pixel_bytes;
                bool any = false;
                for (int b = 0; b < 3 * img->sample_bytes; ++b) any |= p[b] != 0;
                n += any;
            }
        image_data_delete(img);
        return n;
    }

    kxtest::ScopedKxHome home;
    plugintest::OrviskProcess orvisk;
    int clips = 1;
};

TEST_P(FlowMemory, FramesAfterAFailedOneKeepWhatEarlierFramesBuilt) {
    const MemoryCase& c = GetParam();
    const Render plain = render(0);
    ASSERT_EQ(plain.status, 0) << plain.output;
    ASSERT_EQ(static_cast<int>(plain.frames.size()), kFrames) << plain.output;
    ASSERT_GT(plain.counted, 0);
    // Frames whose window ends inside the clip, after the first (whose own
    // failure leaves nothing to carry).
    const int first = kFirstFailed, last = kFrames - c.window - 1;
    ASSERT_LE(kLastFailed, last);
    const std::string oom = std::string("Kx-") + c.name + ": out of memory";
    // The allocations of the frames the failures are to fall in: those of
    // the renders that end before them and with them (each with the same
    // few made as the program ends).
    const long from = render(0, first - 1).counted, to = render(0, kLastFailed).counted;
    ASSERT_LT(from, to);
    int checked = 0;
    std::map<int, Render> first_of_frame;  // the first run that failed each frame
    for (int k = 0; k < kRuns; ++k) {
        const long at = from + (to - from) * (2 * k + 1) / (2 * kRuns);
        const Render r = render(at);
        std::set<int> failed;
        for (int f = 1; f <= kFrames; ++f)
            if (!r.frames.count(f)) failed.insert(f);
        // Only a frame the effect itself failed for memory is checked: a
        // file the host could not read or write is the host's to report.
        if (failed.size() != 1 || r.output.find(oom) == std::string::npos) continue;
        const int bad = *failed.begin();
        if (bad < first || bad > last) continue;
        ++checked;
        const std::string where = "allocation " + std::to_string(at) + " failed frame " + std::to_string(bad);
        EXPECT_EQ(r.status, 1) << where << "\n" << r.output;
        const int before = lit(plain, bad + 1), after = lit(r, bad + 1);
        if (c.kept >= 0) {
            EXPECT_GT(after, before * c.kept) << where << ": the frame after it lost what earlier frames built ("
                                              << after << " lit pixels against " << before << ")\n" << r.output;
        }
        for (int f = bad + c.window + 1; f <= kFrames; ++f)
            EXPECT_TRUE(r.frames.at(f) == plain.frames.at(f)) << where << ": frame " << f << " past the window";
        // Wherever in the frame's work memory ran out, the frame left the
        // ring and the particles as it found them.
        auto [earlier, none] = first_of_frame.try_emplace(bad, r);
        if (!none) {
            for (int f = bad + 1; f <= kFrames; ++f)
                EXPECT_TRUE(r.frames.at(f) == earlier->second.frames.at(f))
                    << where << ": frame " << f << " differs from the one after an earlier failure of frame " << bad;
        }
    }
    EXPECT_GE(checked, 3) << "too few of the failed allocations fell inside the effect's frames";
}

INSTANTIATE_TEST_SUITE_P(Effects, FlowMemory, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<MemoryCase>& p) { return std::string(p.param.name); });

}  // namespace
