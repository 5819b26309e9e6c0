// Every effect's pictures pinned: each of the fifteen renders a small clip
// through the real sparkhost at two control sets (its defaults and one set
// away from them), at 1, 3 and 8 workers, with the frame cache off and at
// its default, and every frame must give the bytes recorded below. How many
// workers share a frame, and whether input frames are kept, never change a
// picture. The flow effects ask a real orvisk for their flows. A few render
// clips 321, 322 and 323 pixels wide as well, whose rows leave 1, 2 and 3
// pixels past the last four (or eight, or two) that the row loops of the
// host, the image library, the effects' frame conversions and their own
// pixel loops take at once: a 320-wide row leaves none, or four.
//
// The table is made by a build known good: run this program with
// KX_PIN_BUILD=<that build's folder> and KX_PIN_PRINT=1; it renders with
// that build's sparkhost, effects and orvisk, checks that its runs at every
// worker count and cache setting agree, and prints the table in place of
// checking it.
#include "frame_io.h"
#include "kxtest.h"
#include "plugintest.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace {

constexpr int kWidth = 320, kHeight = 180, kFrames = 3;

// A control set by --set NAME=VALUE; the first set of each effect is empty
// (its defaults).
struct Look {
    const char* plugin;
    std::vector<std::string> sets;
};

// The second set of each effect moves the controls that choose its heavier
// stages: blurs, motion, more particles or samples, the other shapes.
const Look kLooks[] = {
    {"Brisane", {"21=20", "35=6", "12=7", "51=on"}},
    {"Caskell", {"7=on", "21=40", "23=on", "24=2"}},
    {"Dolvey", {"17=on", "27=30"}},
    {"Drimmel", {"8=0.5", "18=on", "29=1", "15=0.3", "38=on"}},
    {"Fennick", {"6=3", "7=2", "8=on", "9=on", "10=2.5"}},
    {"Fire", {"30=2", "42=on", "49=on", "20=on"}},
    {"Flare", {"6=off", "42=6", "51=3", "27=20"}},
    {"Harrowel", {"13=5", "27=25"}},
    {"Lumbrel", {"6=2", "14=6", "22=30"}},
    {"Mendrow", {"7=on", "15=1", "25=on", "21=3"}},
    // (Dither stays at 0: its grain is drawn from one sequence that the
    // workers share in whatever order they reach it.)
    {"Orrisel", {"6=3", "36=60", "13=2", "9=1.5"}},
    {"Pallenby", {"6=0.4", "8=0.3", "17=4", "18=1.3"}},
    {"Quolt", {"16=4", "21=on", "14=20", "17=2"}},
    {"Tervant", {"6=on", "11=2", "35=on", "36=180"}},
    {"Wendrake", {"9=-30", "11=2", "6=30"}},
};

// The narrow clips' renders, each on 3 workers. Each width is rendered at
// both depths by an effect whose picture shows every input pixel (Drimmel,
// Fire, Lumbrel): the host's 8-bit row packing, the 16-bit TIFF rows and
// the frame conversions of either depth. The effects with pixel loops of
// their own, two pixels at a time, render the odd widths: Flare (its light
// map copied, lit over the whole frame to its last column, and its
// background darkened) and Lumbrel.
struct Narrow {
    const char* plugin;
    int width, depth;
    std::vector<std::string> sets;
};
const std::vector<std::string> kFlareLitToTheEdge = {"8=200", "15=50", "16=50", "14=10"};
const std::vector<std::string> kFlareOverItsBackground = {"6=off", "42=6", "51=3", "27=20"};
const Narrow kNarrow[] = {
    {"Flare", 321, 8, kFlareLitToTheEdge},       {"Lumbrel", 321, 12, {}}, {"Drimmel", 321, 8, {}},
    {"Flare", 322, 12, kFlareOverItsBackground}, {"Lumbrel", 322, 8, {}},  {"Fire", 322, 12, {}},
    {"Flare", 323, 8, kFlareLitToTheEdge},       {"Lumbrel", 323, 12, {}}, {"Drimmel", 323, 8, {}},
};

// The pictures of the build that made the table: effect/look/depth[/width], then
// one FNV-1a hash of each frame's host bytes.
struct Pinned {
    const char* key;
    const char* frames;
};
const Pinned kPinned[] = {
#include "pictures_pinned.inc"
};

uint64_t fnv1a(const std::vector<uint8_t>& bytes) {
    uint64_t h = 1469598103934665603ull;
    for (uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    return h;
}

// The clip: ramps, a bright disc moving right and a fine texture that the
// flow service can follow, drawn in 16-bit values so that a 12-bit render
// sees more than 8 bits of them.
bool write_clip(const std::string& dir, int depth, int width, std::string& error) {
    const int bytes_per = depth == 12 ? 2 : 1;
    for (int f = 1; f <= kFrames; ++f) {
        std::vector<uint8_t> frame(static_cast<size_t>(width) * kHeight * 3 * bytes_per);
        for (int y = 0; y < kHeight; ++y)
            for (int x = 0; x < width; ++x) {
                const double dx = x - (kWidth / 3.0 + 5.0 * f), dy = y - kHeight / 2.0;
                const bool disc = dx * dx + dy * dy < 30.0 * 30.0;
                const unsigned tx = static_cast<unsigned>(x - 3 * f + 64), ty = static_cast<unsigned>(y + f);
                const unsigned grain = ((tx * 73856093u) ^ (ty * 19349663u)) % 97u;  // drifts with the disc
                for (int c = 0; c < 3; ++c) {
                    unsigned v = disc ? 65535u
                                      : (static_cast<unsigned>(x) * 150u + static_cast<unsigned>(y) * 90u +
                                         8000u * static_cast<unsigned>(c) + grain * 97u) % 60000u;
                    size_t i = (static_cast<size_t>(y) * width + x) * 3 + c;
                    if (depth == 12) {
                        uint16_t w = static_cast<uint16_t>(v & 0xfff0);
                        frame[2 * i] = static_cast<uint8_t>(w), frame[2 * i + 1] = static_cast<uint8_t>(w >> 8);
                    } else {
                        frame[i] = static_cast<uint8_t>(v >> 8);
                    }
                }
            }
        char name[32];
        std::snprintf(name, sizeof name, "/in.%04d.tif", f);
        std::string path = dir + name, format;
        if (!sparkhost::format_for_name(path, "", true, format, error) ||
            !sparkhost::write_frame(path, format, depth, width, kHeight, frame, error))
            return false;
    }
    return true;
}

// The build whose programs render: this one, or the one named to make the table.
std::string build_dir() {
    const char* other = std::getenv("KX_PIN_BUILD");
    return other && *other ? other : KX_BUILD_DIR;
}
bool printing() {
    const char* p = std::getenv("KX_PIN_PRINT");
    return p && *p && std::string(p) != "0";
}

struct Setting {
    int procs;
    bool cache;
};

// One render: its exit, its output on failure, and where its frames are.
struct Rendered {
    std::string what, output;
    bool ok = false;
    std::unique_ptr<kxtest::TempDir> home;  // each render its own home, flow store and work area
};

// How many clips the effect takes, as its panel lists them (sparkhost
// refuses a clip beyond them); 0 when the panel does not say.
int clip_count(const std::string& plugin) {
    kxtest::CommandResult listed =
        kxtest::run({build_dir() + "/bin/sparkhost", build_dir() + "/plugins/Kx-" + plugin + ".spark_x86_64", "--list"},
                    true);
    const std::string key = "Clips: ";
    const size_t at = listed.output.find(key);
    return listed.status == 0 && at != std::string::npos ? std::atoi(listed.output.c_str() + at + key.size()) : 0;
}

// Renders in a process of its own (several may run at once).
Rendered render(const std::string& plugin, int clips, const std::vector<std::string>& sets, int depth,
                const Setting& run, const std::string& clip_dir, const std::string& flow_server) {
    Rendered r;
    r.what = plugin;
    r.what += " --procs " + std::to_string(run.procs);
    if (!run.cache) r.what += " --frame-cache 0";
    r.what += " --depth " + std::to_string(depth);
    for (const std::string& s : sets) r.what += " --set " + s;
    r.what += " on clip " + clip_dir.substr(clip_dir.rfind('/') + 1);
    r.home = std::make_unique<kxtest::TempDir>();
    const kxtest::TempDir& home = *r.home;
    const std::string out = home / "out";
    mkdir(out.c_str(), 0755);
    std::vector<std::string> args = {"/usr/bin/env",
                                     "KX_HOME_DIR=" + home.path(),
                                     "DIR_KX=" + home.path(),
                                     "TERVANT_WORK_AREA=" + (home / "work"),
                                     build_dir() + "/bin/sparkhost",
                                     build_dir() + "/plugins/Kx-" + plugin + ".spark_x86_64",
                                     "--frames",
                                     "1-" + std::to_string(kFrames),
                                     "--depth",
                                     std::to_string(depth),
                                     "--procs",
                                     std::to_string(run.procs),
                                     "--out",
                                     out + "/o.####.tif",
                                     "--quiet",
                                     "--flow-server",
                                     flow_server};
    if (!run.cache) args.insert(args.end(), {"--frame-cache", "0"});
    for (int c = 0; c < clips; ++c) args.insert(args.end(), {"--clip", std::to_string(c) + "=" + clip_dir + "/in.####.tif"});
    for (const std::string& s : sets) args.insert(args.end(), {"--set", s});
    kxtest::CommandResult result = kxtest::run(args, true);
    r.output = result.output;
    r.ok = result.status == 0;
    return r;
}

// Each frame's hash, read back through the file formats (on one thread:
// they keep state of their own).
bool frame_hashes(const Rendered& r, int depth, int width, std::vector<uint64_t>& hashes, std::string& error) {
    for (int f = 1; f <= kFrames; ++f) {
        char name[32];
        std::snprintf(name, sizeof name, "out/o.%04d.tif", f);
        std::vector<uint8_t> frame;
        if (!sparkhost::read_frame(*r.home / name, "", depth, width, kHeight, frame, error)) return false;
        hashes.push_back(fnv1a(frame));
    }
    return true;
}

std::string hash_text(const std::vector<uint64_t>& hashes) {
    std::string out;
    for (uint64_t h : hashes) {
        char t[24];
        std::snprintf(t, sizeof t, "%s%016llx", out.empty() ? "" : " ", static_cast<unsigned long long>(h));
        out += t;
    }
    return out;
}

class PicturesPinned : public ::testing::TestWithParam<Look> {
protected:
    static void SetUpTestSuite() {
        clips_ = new kxtest::TempDir;
        std::vector<std::pair<int, int>> clips = {{8, kWidth}, {12, kWidth}};  // depth, width
        for (const Narrow& n : kNarrow) clips.push_back({n.depth, n.width});
        for (auto [depth, width] : clips) {
            std::string dir = clip_dir(depth, width), error;
            if (mkdir(dir.c_str(), 0755) != 0) continue;  // made for another effect
            if (!write_clip(dir, depth, width, error)) clip_error_ = error;
        }
        orvisk_ = new plugintest::OrviskProcess;
        if (!orvisk_->start(build_dir() + "/bin/orvisk")) clip_error_ += " orvisk did not start";
    }
    static void TearDownTestSuite() {
        delete orvisk_;
        delete clips_;
    }
    static std::string clip_dir(int depth, int width) {
        return *clips_ / ((depth == 12 ? "d12_" : "d8_") + std::to_string(width));
    }
    static kxtest::TempDir* clips_;
    static plugintest::OrviskProcess* orvisk_;
    static std::string clip_error_;
};
kxtest::TempDir* PicturesPinned::clips_ = nullptr;
plugintest::OrviskProcess* PicturesPinned::orvisk_ = nullptr;
std::string PicturesPinned::clip_error_;

TEST_P(PicturesPinned, EveryWorkerCountAndCacheSettingGivesThePinnedBytes) {
    ASSERT_TRUE(clip_error_.empty()) << clip_error_;
    const Look& look = GetParam();
    std::map<std::string, std::string> pinned;
    for (const Pinned& p : kPinned) pinned[p.key] = p.frames;

    // The cases: both looks in 8-bit, the defaults in 12-bit. Each look
    // renders at two or three worker counts and both cache settings
    // between them, every run a process of its own (most of whose time, in
    // a small clip, is its start).
    struct Case {
        std::string key;
        std::vector<std::string> sets;
        int depth;
        std::vector<Setting> runs;
        int width = kWidth;
    };
    const std::string name = look.plugin;
    std::vector<Case> cases = {
        {name + "/defaults/8", {}, 8, {{1, false}, {3, true}, {8, true}}},
        {name + "/moved/8", look.sets, 8, {{3, false}, {8, false}}},
        {name + "/defaults/12", {}, 12, {{8, true}}},
    };
    for (const Narrow& n : kNarrow)
        if (name == n.plugin)
            cases.push_back({name + "/" + (n.sets.empty() ? "defaults" : "set") + "/" + std::to_string(n.depth) + "/" +
                                 std::to_string(n.width),
                             n.sets, n.depth, {{3, true}}, n.width});
    const int clips = clip_count(name);
    ASSERT_GT(clips, 0) << name << ": --list names no clips";
    std::vector<std::future<Rendered>> renders;
    std::vector<const Case*> of;
    for (const Case& c : cases)
        for (const Setting& run : c.runs) {
            const std::string dir = clip_dir(c.depth, c.width);
            renders.push_back(std::async(std::launch::deferred, render, name, clips, c.sets, c.depth, run, dir, orvisk_->spec()));
            of.push_back(&c);
        }
    // Two renders at a time: the machine running the tests has a few cores,
    // and the renders themselves ask for up to eight workers.
    for (size_t i = 0; i < renders.size(); i += 2) {
        auto second = i + 1 < renders.size()
                          ? std::async(std::launch::async, [&renders, i] { renders[i + 1].wait(); })
                          : std::future<void>();
        renders[i].wait();
        if (second.valid()) second.wait();
    }
    std::map<std::string, std::string> seen;  // key -> the first run's hashes
    for (size_t i = 0; i < renders.size(); ++i) {
        Rendered r = renders[i].get();
        const Case& c = *of[i];
        ASSERT_TRUE(r.ok) << r.what << "\n" << r.output;
        std::vector<uint64_t> hashes;
        std::string error;
        ASSERT_TRUE(frame_hashes(r, c.depth, c.width, hashes, error)) << r.what << ": " << error;
        const std::string got = hash_text(hashes);
        if (printing()) {
            auto [at, fresh] = seen.emplace(c.key, got);
            EXPECT_EQ(at->second, got) << r.what << ": this build's runs disagree";
            if (fresh) std::printf("    {\"%s\", \"%s\"},\n", c.key.c_str(), got.c_str());
            continue;
        }
        auto want = pinned.find(c.key);
        ASSERT_NE(want, pinned.end()) << c.key << " has no pinned pictures";
        EXPECT_EQ(got, want->second) << r.what << ": the frames (hash each) differ from the pinned pictures";
    }
}

INSTANTIATE_TEST_SUITE_P(Effects, PicturesPinned, ::testing::ValuesIn(kLooks),
                         [](const ::testing::TestParamInfo<Look>& info) { return std::string(info.param.plugin); });

}  // namespace
