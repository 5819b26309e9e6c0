// A run's files at their edges, end to end through sparkhost: the guard
// weighs the files there are and the frames written, not every number in
// between; a descriptor's name in any spelling is written where the shell
// left it; a reader that goes away fails the write; empty names are usage
// errors; devices are not one file; a replaced file keeps its owner.
#include "kxtest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
const std::string kTool = std::string(KX_BUILD_DIR) + "/bin/imgio_tool";
const std::string kInvertBuilt = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";
// Reads only the current frame, unlike the test plug-in, which fetches.
const std::string kWendrake = std::string(KX_BUILD_DIR) + "/plugins/Kx-Wendrake.spark_x86_64";
const std::string kInvert = "Kx-TestInvert.spark_x86_64";

class SparkhostRunEdges : public ::testing::Test {
public:
    void SetUp() override {
        if (!kxtest::have_program("convert")) GTEST_SKIP() << "ImageMagick is not installed";
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(mkdir(work().c_str(), 0755), 0);
        ASSERT_EQ(chdir(work().c_str()), 0);
        changed_dir_ = true;
        ASSERT_TRUE(fs::copy_file(kInvertBuilt, kInvert));
        make("c", {1, 2, 3});
    }
    void TearDown() override {
        if (changed_dir_) {
            EXPECT_EQ(chdir(cwd_), 0);
        }
    }
    // stem.NNNN.tif for each frame: 24x16, each its own levels.
    void make(const std::string& stem, const std::vector<int>& frames) {
        for (int f : frames) {
            std::string ppm = "P6 24 16 255\n";
            for (int i = 0; i < 24 * 16 * 3; ++i) ppm += static_cast<char>((i * 7 + f * 40) & 0xff);
            const std::string ppm_path = home.dir() / "frame.ppm";
            ASSERT_TRUE(kxtest::write_file(ppm_path, ppm));
            char name[64];
            std::snprintf(name, sizeof name, "%s.%04d.tif", stem.c_str(), f);
            auto r = kxtest::run({"convert", ppm_path, "-depth", "8", name}, true);
            ASSERT_EQ(r.status, 0) << r.output;
        }
    }
    std::string work() const { return home.dir() / "w"; }
    kxtest::CommandResult run(std::vector<std::string> args, int time_limit = kxtest::kRunTimeLimitSecs) {
        args.insert(args.begin(), kProgram);
        kxtest::RunOptions options;
        options.merge_stderr = true;
        options.time_limit_secs = time_limit;
        return kxtest::run(args, options);
    }
    kxtest::CommandResult shell(const std::string& line) { return kxtest::run_shell(line, true); }
    kxtest::ScopedKxHome home;

private:
    char cwd_[4096] = {};
    bool changed_dir_ = false;
};

// ---------------------------------------------------------------------------
// The guard's cost

// A run bounded in time and memory: sparkhost started by a small Python
// parent that reports its peak resident set ("peak KB" on the last line).
struct Bounded {
    kxtest::CommandResult result;
    long peak_kb = -1;
};

Bounded bounded(std::vector<std::string> args, int time_limit) {
    static const char* const kPeak =
        "import os, subprocess, sys\n"
        "p = subprocess.Popen(sys.argv[1:])\n"
        "_, status, usage = os.wait4(p.pid, 0)\n"
        "print('peak', usage.ru_maxrss)\n"
        "sys.exit(os.waitstatus_to_exitcode(status) & 255)\n";
    args.insert(args.begin(), {KX_PYTHON, "-c", kPeak, kProgram});
    kxtest::RunOptions options;
    options.merge_stderr = true;
    options.time_limit_secs = time_limit;
    Bounded out;
    out.result = kxtest::run(args, options);
    const size_t at = out.result.output.rfind("peak ");
    if (at != std::string::npos) out.peak_kb = std::atol(out.result.output.c_str() + at + 5);
    return out;
}

// Frame numbers far apart cost no more than the files there are: a stray
// file numbered in the millions beside a short clip, and a range of a
// hundred million frames over 8 files (its first missing file named before
// anything is weighed). Both once grew for minutes. The limits are far
// beyond a run's own (about 0.3 s and 60 MB optimised; the sanitizers'
// shadow memory is counted too); bench_run_files.py times them.
TEST_F(SparkhostRunEdges, FrameNumbersFarApartCostNoMoreThanTheirFiles) {
    make("c", {4, 5, 6});
    ASSERT_TRUE(fs::copy_file("c.0001.tif", "s.0001.tif"));
    ASSERT_TRUE(fs::copy_file("c.0001.tif", "c.9999999.tif"));
    make("e", {1, 2, 3, 4, 5, 6, 7, 8});
    constexpr int kSeconds = 60;
    constexpr long kPeakKb = 400 * 1024;
    struct Case {
        const char* why;
        std::vector<std::string> args;
        int status;
        std::string says;
        std::string made;
    } cases[] = {
        {"a stray file beside a clip, by an effect that fetches frames",
         {kInvert, "--clip", "0=c.####.tif", "--frames", "1-2", "--out", "a.####.tif"}, 0, "", "a.0002.tif"},
        {"the same by an effect that reads the current frame",
         {kWendrake, "--clip", "0=c.####.tif", "--frames", "5-6", "--out", "b.####.tif"}, 0, "", "b.0006.tif"},
        {"a hundred million frames over 8 files",
         {kWendrake, "--clip", "0=e.####.tif", "--frames", "1-99999999", "--out", "d.####.tif"}, 1,
         "sparkhost: e.0009.tif: no such file (clip 0, frame 9 of the range 1-99999999)", ""},
        {"the same without --out", {kWendrake, "--clip", "0=e.####.tif", "--frames", "1-99999999"}, 1,
         "sparkhost: e.0009.tif: no such file (clip 0, frame 9 of the range 1-99999999)", ""},
        {"a still clip refused at its last frame of many",
         {kInvert, "--clip", "0=s.0001.tif", "--frames", "1-300000", "--out", "o.######.tif", "--overlay",
          "o.300000.tif"},
         2, "--overlay o.300000.tif would write o.300000.tif, which --out o.######.tif writes at frame 300000", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        Bounded b = bounded(c.args, kSeconds);
        EXPECT_FALSE(b.result.timed_out) << b.result.output;
        EXPECT_EQ(b.result.status, c.status) << b.result.output;
        EXPECT_NE(b.result.output.find(c.says), std::string::npos) << "wanted \"" << c.says << "\" in:\n"
                                                                   << b.result.output;
        EXPECT_GT(b.peak_kb, 0) << b.result.output;
        EXPECT_LT(b.peak_kb, kPeakKb) << b.result.output;
        if (!c.made.empty()) {
            EXPECT_TRUE(fs::exists(c.made)) << b.result.output;
        }
    }
}

// ---------------------------------------------------------------------------
// Names

// An empty name (an unset shell variable) is a usage error naming its
// option, with nothing written.
TEST_F(SparkhostRunEdges, AnEmptyNameIsAUsageError) {
    for (const char* option : {"--out", "--overlay", "--transcript", "--gl-log", "--save-setup"}) {
        SCOPED_TRACE(option);
        auto r = run({kWendrake, "--clip", "0=c.####.tif", option, ""});
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find(std::string("sparkhost: ") + option + " is given an empty name"), std::string::npos)
            << r.output;
    }
    std::vector<std::string> left;
    for (auto& e : fs::directory_iterator(work())) left.push_back(e.path().filename().string());
    EXPECT_EQ(left.size(), 4u) << "a refused run wrote a file";
}

// A device, a FIFO or a descriptor takes every write as it comes: two
// outputs there are not one file written twice. The same regular file
// still is.
TEST_F(SparkhostRunEdges, DevicesAndDescriptorsAreNotOneFile) {
    const std::string run = "exec '" + kProgram + "' '" + kWendrake + "' --clip 0=c.####.tif --quiet ";
    struct Case {
        const char* why;
        std::string line;
        int status;
        std::string says;
    } cases[] = {
        {"both on /dev/null", run + "--transcript /dev/null --gl-log /dev/null --overlay ov.####.tif", 0, ""},
        {"standard output and error on one file", run + "--transcript /dev/stdout --gl-log /dev/stderr "
                                                        "--overlay ov.####.tif > both.txt 2>&1", 0, ""},
        {"a setup and a transcript on /dev/null", run + "--transcript /dev/null --save-setup /dev/null", 0, ""},
        {"one regular file twice", run + "--transcript t.txt --gl-log ./t.txt --overlay ov.####.tif", 2,
         "--gl-log ./t.txt would write over the file --transcript writes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = shell(c.line);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    }
    const std::string both = kxtest::read_file("both.txt");
    EXPECT_NE(both.find("> SparkInitialise"), std::string::npos) << both;
    EXPECT_NE(both.find("frame 1\n"), std::string::npos) << both;
}

// ---------------------------------------------------------------------------
// Descriptors and pipes

// A name of one of sparkhost's own descriptors, however spelt, is written
// where the shell left that descriptor: ">>" keeps what the file held.
// Frames too, each after the one before.
TEST_F(SparkhostRunEdges, ADescriptorInAnySpellingIsWrittenWhereTheShellLeftIt) {
    ASSERT_EQ(symlink("/dev/fd", "fds"), 0);
    const std::string line = "exec '" + kProgram + "' '" + kWendrake + "' --clip 0=c.####.tif --quiet ";
    for (const std::string name : {"/dev//fd/1", "/proc/thread-self/fd/1", "/proc/self/fd//1", "/dev/fd/./1", "fds/1",
                                   "/dev/stdout"})
        for (const char* option : {"--transcript", "--gl-log", "--save-setup"}) {
            SCOPED_TRACE(std::string(option) + " " + name);
            ASSERT_TRUE(kxtest::write_file("log.txt", "keep\n"));
            const bool gl = std::string(option) == "--gl-log";
            auto r = shell(line + option + " " + name + (gl ? " --overlay ov.####.tif" : "") + " >> log.txt");
            EXPECT_EQ(r.status, 0) << r.output;
            const std::string log = kxtest::read_file("log.txt");
            EXPECT_EQ(log.compare(0, 5, "keep\n"), 0) << log;
            EXPECT_GT(log.size(), 5u) << "nothing written";
        }
    // Frames: each after what was there, the picture whole.
    ASSERT_TRUE(kxtest::write_file("one.tif", ""));
    auto r = run({kWendrake, "--clip", "0=c.####.tif", "--quiet", "--out", "one.tif"});
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string picture = kxtest::read_file("one.tif");
    for (const std::string name : {"/dev/stdout", "/dev//fd/1", "fds/./1"}) {
        SCOPED_TRACE(name);
        ASSERT_TRUE(kxtest::write_file("log.bin", "keep\n"));
        r = shell(line + "--frames 1 --format tiff --out " + name + " >> log.bin");
        EXPECT_EQ(r.status, 0) << r.output;
        const std::string got = kxtest::read_file("log.bin");
        EXPECT_TRUE(got == "keep\n" + picture) << got.size() << " bytes, not " << 5 + picture.size() << ", starting "
                                               << got.substr(0, 5);
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("fds")));
    std::vector<std::string> hidden;
    for (auto& e : fs::directory_iterator(work()))
        if (e.path().filename().string()[0] == '.') hidden.push_back(e.path().filename().string());
    EXPECT_TRUE(hidden.empty()) << hidden[0];
}

// A FIFO whose reader quits fails the write: status 1 with the file named,
// not a silent death by SIGPIPE. A reader that comes late is waited for,
// and told of.
TEST_F(SparkhostRunEdges, AReaderThatGoesAwayFailsTheWriteAndALateOneIsAwaited) {
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    // Frames larger than a pipe holds, so that the writer is still writing
    // when the reader quits.
    ASSERT_EQ(kxtest::run({"convert", "-size", "256x256", "xc:gray", "-depth", "8", "big.0001.tif"}, true).status, 0);
    const std::string program = "'" + kProgram + "' " + kInvert + " --quiet ";
    const std::string run = "exec " + program;
    struct Case {
        const char* why;
        std::string line;
        std::string says;
    } cases[] = {
        {"a transcript", run + "--clip 0=c.####.tif --frames 1-200 --transcript pipe",
         "sparkhost: pipe: cannot write the transcript (Broken pipe)"},
        {"frames", run + "--clip 0=big.####.tif --format targa --out pipe", "Broken pipe"},
        {"frames through standard output", run + "--clip 0=big.####.tif --format tiff --out /dev/stdout > pipe",
         "sparkhost: /dev/stdout: cannot finish the image (ERROR: Cannot write file [/dev/stdout]: Broken pipe)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = shell("head -c 10 pipe > /dev/null & " + c.line);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("pipe"), std::string::npos) << r.output;
    }
    // A reader that opens the FIFO a second after sparkhost has said it waits.
    auto r = shell("(" + program +
                   "--clip 0=c.####.tif --transcript pipe 2> err.txt; echo $? > status.txt) & "
                   "until grep -q waiting err.txt 2> /dev/null; do sleep 0.1; done; sleep 1; cat pipe > got.txt; wait");
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(kxtest::read_file("status.txt"), "0\n");
    EXPECT_NE(kxtest::read_file("err.txt").find("sparkhost: waiting up to 60 s for a process to read the FIFO pipe\n"),
              std::string::npos)
        << kxtest::read_file("err.txt");
    EXPECT_NE(kxtest::read_file("got.txt").find("> unload"), std::string::npos);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status("pipe")));
}

// ---------------------------------------------------------------------------
// Owners

// Run as root, a file of another user's replaced (a side output, a frame,
// a conversion) stays that user's, with its group and its mode.
TEST_F(SparkhostRunEdges, AReplacedFileKeepsItsOwnerAndGroup) {
    const passwd* other = getpwnam("nobody");
    if (!other || other->pw_uid == geteuid()) GTEST_SKIP() << "no other user to give a file to";
    const std::vector<std::string> files = {"t.txt", "s.setup", "o.0001.tif", "x.tif"};
    for (const std::string& f : files) {
        ASSERT_TRUE(kxtest::write_file(f, "the user's\n"));
        ASSERT_EQ(chmod(f.c_str(), 0600), 0);
        if (chown(f.c_str(), other->pw_uid, other->pw_gid) != 0)
            GTEST_SKIP() << "another user's file cannot be made here: only root can give a file away";
    }
    auto r = run({kInvert, "--clip", "0=c.####.tif", "--out", "o.####.tif", "--transcript", "t.txt", "--save-setup",
                  "s.setup"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = kxtest::run({kTool, "convert", "c.0002.tif", "x.tif"}, true);
    ASSERT_EQ(r.status, 0) << r.output;
    for (const std::string& f : files) {
        SCOPED_TRACE(f);
        EXPECT_NE(kxtest::read_file(f), "the user's\n") << "not replaced";
        struct stat st;
        ASSERT_EQ(stat(f.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, other->pw_uid);
        EXPECT_EQ(st.st_gid, other->pw_gid);
        EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << st.st_mode;
    }
}

// ---------------------------------------------------------------------------
// The guard's blind spots

// Refusals whose faults no other case shows: a file read by two frames
// counts at the later (a held frame made with a link, rendered in place);
// a relative link leads from its own folder, not the working one; a setup
// saved over a file the run also reads as its script. Each refused with
// status 2 and every file as it was.
TEST_F(SparkhostRunEdges, RefusalsAtTheGuardsBlindSpots) {
    make("h", {1, 2});
    ASSERT_EQ(symlink("h.0001.tif", "h.0003.tif"), 0);
    ASSERT_EQ(mkdir("lk", 0755), 0);
    ASSERT_EQ(symlink("../o.0001.tif", "lk/c.0001.tif"), 0);
    ASSERT_TRUE(kxtest::write_file("keep.setup", "6 Float 50\n"));
    struct Case {
        const char* why;
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {"a held frame rendered in place", {kWendrake, "--clip", "0=h.####.tif", "--out", "h.####.tif", "--frames", "1-3"},
         "--out h.####.tif would write h.0001.tif at frame 1 over a file of clip 0 (h.####.tif) that a later frame "
         "reads"},
        {"a relative link in a folder", {kWendrake, "--clip", "0=c.####.tif", "--out", "o.####.tif", "--transcript", "lk/c.0001.tif"},
         "--transcript lk/c.0001.tif would write over the file --out o.####.tif writes at frame 1"},
        {"one file as setup, script and saved setup",
         {kWendrake, "--clip", "0=c.####.tif", "--setup", "keep.setup", "--script", "keep.setup", "--save-setup",
          "keep.setup"},
         "--save-setup keep.setup would write over the script --script keep.setup"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string h1 = kxtest::read_file("h.0001.tif");
        auto r = run(c.args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("sparkhost: " + c.says), std::string::npos) << "wanted \"" << c.says << "\" in:\n"
                                                                            << r.output;
        EXPECT_EQ(kxtest::read_file("h.0001.tif"), h1);
        EXPECT_EQ(kxtest::read_file("keep.setup"), "6 Float 50\n");
        EXPECT_TRUE(fs::is_symlink(fs::symlink_status("lk/c.0001.tif")));
        EXPECT_FALSE(fs::exists("o.0001.tif"));
    }
}

}  // namespace
