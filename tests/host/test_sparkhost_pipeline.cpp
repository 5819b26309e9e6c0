// sparkhost as a render pipeline meets it on its second day: results
// written over the clip they come from, a file missing inside a sequence,
// setups the effects save themselves, the flow server of one run among
// others, command-line changes before the first frame, hostile values, and
// the files and messages the README promises. Real sparkhost and orvisk
// processes; clips made by numpy and ImageMagick.
#include "kxtest.h"
#include "plugintest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const std::string kProgram = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
const std::string kInvert = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";
const std::string kOrvisk = std::string(KX_BUILD_DIR) + "/bin/orvisk";
std::string plugin(const std::string& name) { return std::string(KX_BUILD_DIR) + "/plugins/Kx-" + name + ".spark_x86_64"; }

const char* const kEffects[] = {"Drimmel", "Fire",    "Lumbrel", "Quolt",    "Brisane", "Mendrow", "Caskell", "Tervant",
                                "Fennick", "Dolvey",  "Harrowel", "Orrisel", "Pallenby", "Flare",  "Wendrake"};

// make DIR STEM FRAMES W H: STEM.NNNN.tif, each frame its own ramps, so
// that a frame read in place of another shows.
const char* const kFrames = R"PY(
import subprocess, sys
import numpy as np
d, stem, frames, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
y, x = np.mgrid[0:h, 0:w]
for f in range(1, frames + 1):
    a = np.stack([(x * 7 + f * 19) % 256, ((x + y) * 5 + f * 11) % 256, np.full_like(x, f * 20 % 256)], -1)
    ppm = '%s/%s.%04d.ppm' % (d, stem, f)
    open(ppm, 'wb').write(b'P6 %d %d 255\n' % (w, h) + a.astype(np.uint8).tobytes())
    subprocess.run(['convert', ppm, '-depth', '8', '%s/%s.%04d.tif' % (d, stem, f)], check=True)
)PY";

class SparkhostPipeline : public ::testing::Test {
public:
    void SetUp() override {
        if (!kxtest::have_program("convert")) GTEST_SKIP() << "ImageMagick is not installed";
        ASSERT_TRUE(kxtest::write_file(dir() / "frames.py", kFrames));
    }
    const kxtest::TempDir& dir() const { return home.dir(); }
    void make(const std::string& stem, int frames, int w = 32, int h = 18) {
        auto r = kxtest::run({KX_PYTHON, dir() / "frames.py", dir().path(), stem, std::to_string(frames),
                              std::to_string(w), std::to_string(h)},
                             true);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    kxtest::CommandResult sparkhost(const std::string& plug, std::vector<std::string> args, bool merge = true) {
        args.insert(args.begin(), {kProgram, plug});
        return kxtest::run(args, merge);
    }
    // --clip i=PATTERN for every clip the effect takes.
    std::vector<std::string> clips(const std::string& plug, const std::string& pattern) {
        std::string listing = sparkhost(plug, {"--list"}, false).output;
        size_t at = listing.find("Clips: ");
        int n = at == std::string::npos ? 1 : std::atoi(listing.c_str() + at + 7);
        std::vector<std::string> out;
        for (int i = 0; i < n; ++i) out.insert(out.end(), {"--clip", std::to_string(i) + "=" + pattern});
        return out;
    }
    bool exists(const std::string& name) const { return access((dir() / name).c_str(), F_OK) == 0; }
    std::string bytes(const std::string& name) const { return kxtest::read_file(dir() / name); }
    kxtest::ScopedKxHome home;
};

// "t.0007.tif" for stem "t" and frame 7.
std::string numbered(const std::string& stem, int frame) {
    char name[32];
    std::snprintf(name, sizeof name, ".%04d.tif", frame);
    return stem + name;
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// A sparkhost left running in the background, stopped by its pid.
class Background {
public:
    Background(const std::vector<std::string>& argv, const std::string& log) {
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
        posix_spawn_file_actions_destroy(&actions);
    }
    ~Background() {
        if (pid_ > 0) signal_and_wait(SIGKILL);
    }
    bool running() {
        if (pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;  // ended, and reaped
        return pid_ > 0;
    }
    // The wait status once the signal has ended it.
    int signal_and_wait(int sig) {
        int status = -1;
        if (pid_ <= 0) return status;
        kill(pid_, sig);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

// True once a connection to the loopback port is established (from the
// kernel's table, whoever made it), waiting up to `seconds`.
bool connected_to(int port, int seconds) {
    char wanted[16];
    std::snprintf(wanted, sizeof wanted, ":%04X ", port);
    for (int k = 0; k < seconds * 10; ++k) {
        std::ifstream table("/proc/net/tcp");
        std::string line;
        while (std::getline(table, line)) {
            // sl local remote st ...: a remote address on the port, established (01).
            std::istringstream words(line);
            std::string sl, local, remote, state;
            words >> sl >> local >> remote >> state;
            if (state == "01" && (remote + " ").find(wanted) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// ---------------------------------------------------------------------------

TEST_F(SparkhostPipeline, ResultsWrittenOverTheirClipAreRefusedWhereALaterFrameReadsThem) {
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk));
    make("t", 12);
    std::vector<std::string> before;
    for (int f = 1; f <= 12; ++f) before.push_back(bytes(numbered("t", f)));
    const std::string clip = dir() / "t.####.tif";
    struct Case {
        const char* why;
        std::string plugin;
        std::vector<std::string> args;
    } refused[] = {
        {"a retiming effect reads inputs it would have overwritten", plugin("Tervant"),
         {"--clip", "0=" + clip, "--out", clip, "--frames", "1-24", "--flow-server", orvisk.spec(), "--set",
          "Process Now=on", "--set", "Times Longer=2"}},
        {"the same files, the folder spelt another way", kInvert,
         {"--clip", "0=" + clip, "--out", dir() / "./t.####.tif", "--frames", "1-3", "--set", "8=Previous"}},
        {"a still that every frame reads", plugin("Wendrake"),
         {"--clip", "0=" + dir() / "t.0003.tif", "--out", clip, "--frames", "1-5"}},
        {"the overlay over the clip", plugin("Wendrake"),
         {"--clip", "0=" + dir() / "t.0003.tif", "--out", dir() / "o.####.tif", "--overlay", clip, "--frames", "2-4"}},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.why);
        for (int f = 1; f <= 12; ++f)
            ASSERT_TRUE(kxtest::write_file(dir() / numbered("t", f), before[f - 1]));
        auto r = sparkhost(c.plugin, c.args + std::vector<std::string>{"--quiet"});
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("clip 0"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(c.args[1].substr(2)), std::string::npos) << "the clip's pattern is not named\n" << r.output;
        for (int f = 1; f <= 12; ++f)
            EXPECT_TRUE(bytes(numbered("t", f)) == before[f - 1])
                << "input " << f << " was overwritten";
        EXPECT_FALSE(exists("t.0013.tif"));
    }

    // An effect that reads only the current frame still renders in place,
    // as it would into another folder.
    ASSERT_EQ(mkdir((dir() / "ip").c_str(), 0755), 0);
    for (int f = 1; f <= 6; ++f) ASSERT_TRUE(kxtest::write_file(dir() / numbered("ip/t", f), before[f - 1]));
    const std::vector<std::string> zoom = {"--clip", "0=" + dir() / "ip/t.####.tif", "--frames", "1-6", "--set", "Speed=20", "--quiet"};
    auto r = sparkhost(plugin("Wendrake"), zoom + std::vector<std::string>{"--out", dir() / "ref.####.tif"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = sparkhost(plugin("Wendrake"), zoom + std::vector<std::string>{"--out", dir() / "ip/t.####.tif"});
    ASSERT_EQ(r.status, 0) << r.output;
    for (int f = 1; f <= 6; ++f) {
        EXPECT_TRUE(bytes(numbered("ip/t", f)) == bytes(numbered("ref", f))) << "frame " << f;
        EXPECT_TRUE(bytes(numbered("ip/t", f)) != before[f - 1]) << "frame " << f << " was not rendered";
    }
}

TEST_F(SparkhostPipeline, AFileMissingInsideASequenceFailsTheFramesThatNeedIt) {
    make("t", 6);
    const std::string clip = "0=" + dir() / "t.####.tif";
    // References from the whole clip: the effect inverting each frame, and
    // the same effect showing the frame before.
    ASSERT_EQ(sparkhost(kInvert, {"--clip", clip, "--out", dir() / "inv.####.tif", "--frames", "1-6"}).status, 0);
    ASSERT_EQ(sparkhost(kInvert, {"--clip", clip, "--out", dir() / "prev.####.tif", "--frames", "1-6", "--set", "8=Previous"}).status, 0);
    ASSERT_EQ(unlink((dir() / "t.0004.tif").c_str()), 0);
    struct Case {
        const char* why;
        const char* stem;               // of the outputs
        std::vector<std::string> args;
        std::string says;
        std::vector<int> failed;        // frames without output
        const char* ref;                // the others equal these
    } cases[] = {
        {"the frame itself is missing", "a", {"--keep-going"}, "1 of 6 frames failed", {4}, "inv"},
        {"a frame that fetches the missing one", "b", {"--keep-going", "--set", "8=Previous"}, "2 of 6 frames failed", {4, 5}, "prev"},
        {"without --keep-going the run stops there", "c", {}, "stopped at frame 4", {4, 5, 6}, "inv"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = sparkhost(kInvert, std::vector<std::string>{"--clip", clip, "--frames", "1-6", "--out",
                                                            dir() / (std::string(c.stem) + ".####.tif")} + c.args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("frame 4 failed"), std::string::npos) << r.output;
        EXPECT_NE(r.output.find(dir() / "t.0004.tif"), std::string::npos) << "the missing file is not named\n" << r.output;
        for (int f = 1; f <= 6; ++f) {
            if (std::find(c.failed.begin(), c.failed.end(), f) != c.failed.end()) {
                EXPECT_FALSE(exists(numbered(c.stem, f))) << "frame " << f;
            } else {
                EXPECT_TRUE(exists(numbered(c.stem, f))) << "frame " << f;
                EXPECT_TRUE(bytes(numbered(c.stem, f)) == bytes(numbered(c.ref, f))) << "frame " << f << " did not use its own file";
            }
        }
    }
}

// Each switch of the setup stored as 3, as an effect keeps its own byte for
// one (Kx-Flare's Match Scales): the listing shows only on or off, the file
// every byte.
std::string switches_at_3(const std::string& setup) {
    std::istringstream in(setup);
    std::string out, line;
    while (std::getline(in, line)) {
        size_t kind = line.find(" Boolean ");
        out += (kind == std::string::npos ? line : line.substr(0, kind) + " Boolean 3") + "\n";
    }
    return out;
}

TEST_F(SparkhostPipeline, EveryEffectsOwnSetupLoadsBackToTheSamePanel) {
    for (const char* name : kEffects) {
        SCOPED_TRACE(name);
        const std::string setup = dir() / (std::string(name) + ".setup");
        auto saved = sparkhost(plugin(name), {"--list", "--quiet", "--save-setup", setup}, false);
        ASSERT_EQ(saved.status, 0) << saved.output;
        auto loaded = sparkhost(plugin(name), {"--list", "--quiet", "--setup", setup, "--save-setup", setup + ".again"});
        EXPECT_EQ(loaded.status, 0) << loaded.output;
        EXPECT_EQ(loaded.output, saved.output);
        EXPECT_EQ(kxtest::read_file(setup + ".again"), kxtest::read_file(setup));

        const std::string threes = switches_at_3(kxtest::read_file(setup));
        ASSERT_NE(threes.find(" Boolean 3\n"), std::string::npos);
        ASSERT_TRUE(kxtest::write_file(setup + ".3", threes));
        loaded = sparkhost(plugin(name), {"--list", "--quiet", "--setup", setup + ".3", "--save-setup", setup + ".3again"});
        EXPECT_EQ(loaded.status, 0) << loaded.output;
        EXPECT_EQ(kxtest::read_file(setup + ".3again"), threes);
    }
}

// The home's FLOW_SERVER belongs to the user: runs that name their own
// service, side by side or killed, leave it as it was.
TEST_F(SparkhostPipeline, ARunsFlowServerLeavesTheHomesValueAlone) {
    plugintest::OrviskProcess mine, theirs;
    ASSERT_TRUE(mine.start(kOrvisk));
    ASSERT_TRUE(theirs.start(kOrvisk));
    make("t", 3);
    const std::string variables = home.home() + "/Settings/Variables";
    ASSERT_EQ(kxtest::run_shell("mkdir -p '" + variables + "'").status, 0);
    const std::string users = std::string("\x0f\0\0\0otherhost:9999\0", 19);
    ASSERT_TRUE(kxtest::write_file(variables + "/FLOW_SERVER", users));
    const std::vector<std::string> quolt = clips(plugin("Quolt"), dir() / "t.####.tif");

    // A long run on one service...
    std::vector<std::string> argv = std::vector<std::string>{kProgram, plugin("Quolt"), "--frames", "1-100000",
                                                             "--quiet", "--flow-server", theirs.spec()} + quolt;
    Background other(argv, dir() / "other.log");
    ASSERT_TRUE(connected_to(theirs.port(), 60)) << kxtest::read_file(dir() / "other.log");
    EXPECT_EQ(kxtest::read_file(variables + "/FLOW_SERVER"), users) << "changed while a run goes on";

    // ... and beside it short runs on others: each reaches its own.
    auto r = sparkhost(plugin("Quolt"), quolt + std::vector<std::string>{"--out", dir() / "q.####.tif", "--flow-server", mine.spec()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(exists("q.0001.tif"));
    const std::string absent = "127.0.0.1:" + std::to_string(kxtest::free_tcp_port());
    r = sparkhost(plugin("Quolt"), quolt + std::vector<std::string>{"--flow-server", absent});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(absent), std::string::npos) << r.output;
    EXPECT_EQ(kxtest::read_file(variables + "/FLOW_SERVER"), users) << "changed by runs side by side";

    // Killed halfway, the long run leaves nothing to put back.
    ASSERT_TRUE(other.running()) << kxtest::read_file(dir() / "other.log");
    int status = other.signal_and_wait(SIGTERM);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(kxtest::read_file(variables + "/FLOW_SERVER"), users) << "changed by a run killed by SIGTERM";

    // Without a value of its own in the home, none is made.
    ASSERT_EQ(unlink((variables + "/FLOW_SERVER").c_str()), 0);
    r = sparkhost(plugin("Quolt"), quolt + std::vector<std::string>{"--flow-server", mine.spec()});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(access((variables + "/FLOW_SERVER").c_str(), F_OK), 0);
}

TEST_F(SparkhostPipeline, ANoOpChangeBeforeTheFirstFrameChangesNoFrameOfAnyEffect) {
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk));
    make("t", 3);
    ASSERT_TRUE(kxtest::write_file(dir() / "blend.script", "set 27=0\n"));
    const std::vector<std::vector<std::string>> ways = {{}, {"--set", "27=0"}, {"--script", dir() / "blend.script"}};
    for (const char* name : kEffects) {
        SCOPED_TRACE(name);
        std::vector<std::string> base = clips(plugin(name), dir() / "t.####.tif") +
                                        std::vector<std::string>{"--frames", "1-2", "--quiet", "--flow-server", orvisk.spec()};
        for (size_t w = 0; w < ways.size(); ++w) {
            const std::string out = std::string(name) + "." + std::to_string(w);
            auto r = sparkhost(plugin(name), base + ways[w] + std::vector<std::string>{"--out", dir() / (out + ".####.tif")});
            ASSERT_EQ(r.status, 0) << r.output;
            if (w == 0) continue;
            for (const char* f : {".0001.tif", ".0002.tif"})
                EXPECT_TRUE(bytes(out + f) == bytes(std::string(name) + ".0" + f)) << ways[w][0] << ", frame " << f;
        }
    }
}

TEST_F(SparkhostPipeline, HostileValuesAreRefusedNamingFileAndLine) {
    make("t", 1);
    const std::string clip = "0=" + dir() / "t.####.tif";
    for (const char* line : {"drag 16 9 nan 12 4", "press inf 3", "hover 4 -inf", "drag 1 2 3 4e39 2", "press 0x1p200 2"}) {
        SCOPED_TRACE(line);
        ASSERT_TRUE(kxtest::write_file(dir() / "pen.script", std::string("# a pen stroke\n") + line + "\n"));
        auto r = sparkhost(plugin("Wendrake"), {"--clip", clip, "--script", dir() / "pen.script", "--list"});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(dir() / "pen.script:2:"), std::string::npos) << r.output;
    }

    // A plug-in named without a folder is the file of that name in the
    // current folder, never one found along the library path.
    const std::string here = dir() / "here", elsewhere = dir() / "elsewhere";
    auto made = kxtest::run_shell("mkdir '" + here + "' '" + elsewhere + "' && cp '" + kInvert + "' '" + here +
                                  "/' && cp '" + plugin("Wendrake") + "' '" + elsewhere + "/Kx-TestInvert.spark_x86_64'");
    ASSERT_EQ(made.status, 0) << made.output;
    for (const char* path : {"", "LD_LIBRARY_PATH='ELSEWHERE' "}) {
        std::string env = path;
        if (!env.empty()) env.replace(env.find("ELSEWHERE"), 9, elsewhere);
        auto r = kxtest::run_shell("cd '" + here + "' && " + env + "'" + kProgram + "' Kx-TestInvert.spark_x86_64 --list", true);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_NE(r.output.find("Page 0: TestInvert"), std::string::npos) << env << "\n" << r.output;
    }
}

TEST_F(SparkhostPipeline, WhatTheReadmePromises) {
    make("t", 2);
    const std::string clip = "0=" + dir() / "t.####.tif";
    // --quiet: neither the plug-in's banner nor progress.
    auto r = sparkhost(plugin("Wendrake"), {"--clip", clip, "--frames", "1-2", "--out", dir() / "w.####.tif", "--quiet"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.output, "");
    r = sparkhost(plugin("Wendrake"), {"--list", "--quiet"});
    EXPECT_EQ(r.output.rfind("Plug-in ", 0), 0u) << r.output;

    // A flow effect that cannot reach its service: the failure line names
    // the host and port it was given.
    const std::string absent = "127.0.0.1:" + std::to_string(kxtest::free_tcp_port());
    r = sparkhost(plugin("Quolt"), clips(plugin("Quolt"), dir() / "t.####.tif") + std::vector<std::string>{"--flow-server", absent});
    EXPECT_EQ(r.status, 1);
    size_t line = r.output.find("sparkhost: frame 1 failed");
    ASSERT_NE(line, std::string::npos) << r.output;
    EXPECT_NE(r.output.substr(line, r.output.find('\n', line) - line).find(absent), std::string::npos) << r.output;

    // Output files have the channels of the picture: an RGB clip gives RGB
    // files, a clip with alpha keeps it.
    ASSERT_EQ(kxtest::run_shell("convert '" + dir() / "t.0001.tif" + "' -alpha set -channel A -evaluate set 50% +channel '" +
                                dir() / "a.0001.tif" + "'").status, 0);
    // Alpha that is opaque down to the middle row only: the rows above keep theirs.
    ASSERT_EQ(kxtest::run_shell("convert '" + dir() / "t.0001.tif" + "' -alpha set -channel A -fx 'j<h/2?1:0.5' +channel '" +
                                dir() / "h.0001.tif" + "'").status, 0);
    ASSERT_EQ(sparkhost(kInvert, {"--clip", clip, "--out", dir() / "rgb.####.tif"}).status, 0);
    ASSERT_EQ(sparkhost(kInvert, {"--clip", "0=" + dir() / "a.####.tif", "--out", dir() / "rgba.####.tif"}).status, 0);
    ASSERT_EQ(sparkhost(kInvert, {"--clip", "0=" + dir() / "h.####.tif", "--out", dir() / "half.####.tif"}).status, 0);
    struct Channels {
        const char* file;
        const char* format;
        const char* want;
    } outputs[] = {
        {"rgb.0001.tif", "%[channels]", "srgb"},
        {"rgba.0001.tif", "%[channels] %[fx:minima.a*255] %[fx:maxima.a*255]", "srgba 128 128"},
        {"half.0001.tif", "%[fx:round(p{0,0}.a*255)] %[fx:round(p{0,h/2-1}.a*255)] %[fx:round(p{0,h-1}.a*255)]",
         "255 255 127"},
    };
    for (const Channels& c : outputs)
        EXPECT_EQ(kxtest::run({"convert", dir() / c.file, "-auto-orient", "-format", c.format, "info:"}).output, c.want)
            << c.file;

    // 12-bit frames into a format of fewer bits a channel: said, not silent,
    // naming the format as --format takes it.
    struct Depth {
        const char* ext;
        const char* note;  // null: none
    } depths[] = {{"jpg", "jpeg files hold 8 bits a channel: the 12-bit frames are written with 8"},
                  {"gif", "gif files hold 8 bits"},
                  {"tga", "targa files hold 8 bits"},
                  {"sgi", "sgi files hold 8 bits"},
                  {"rgb", "sgi files hold 8 bits"},
                  {"cin", "cineon files hold 10 bits a channel: the 12-bit frames are written with 10"},
                  {"tif", nullptr}};
    for (const Depth& d : depths) {
        SCOPED_TRACE(d.ext);
        r = sparkhost(kInvert, {"--clip", clip, "--depth", "12", "--quiet", "--out", dir() / (std::string("d.####.") + d.ext)});
        EXPECT_EQ(r.status, 0) << r.output;
        if (d.note) EXPECT_NE(r.output.find(std::string("sparkhost: note: ") + d.note), std::string::npos) << r.output;
        else EXPECT_EQ(r.output.find("note"), std::string::npos) << r.output;
    }

    // Frame numbers start at 0.
    r = sparkhost(kInvert, {"--clip", clip, "--frames", "-2-0", "--out", dir() / "n.####.tif"});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("--frames -2-0"), std::string::npos) << r.output;
    EXPECT_FALSE(exists("n.-002.tif"));
}

}  // namespace
