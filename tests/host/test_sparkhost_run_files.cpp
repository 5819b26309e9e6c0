// Every file a sparkhost run writes is known before it starts, by the name
// that is really written (a softimage frame's ".pic", a symbolics dump's
// ".image" companion) and followed through links, also to a file not yet
// made; a run whose writes meet its reads, or each other, is refused with
// every file left as it was. The files beside the frames (transcript, GL
// log, saved setup) are replaced whole or not at all, and a write of one
// that fails fails the run. Names are spelt as users type them: relative,
// with "./", through links and links that lead nowhere yet.
#include "kxtest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kProgram = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
const std::string kTool = std::string(KX_BUILD_DIR) + "/bin/imgio_tool";
const std::string kInvertBuilt = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";
const std::string kWendrake = std::string(KX_BUILD_DIR) + "/plugins/Kx-Wendrake.spark_x86_64";
// The test plug-in copied into the run's folder and named without a folder,
// so that it is an input spelt relative like every other.
const std::string kInvert = "Kx-TestInvert.spark_x86_64";

// Everything under the run's folder: each entry's kind and contents (a
// link's target, never followed), to see that a refused run changed nothing.
std::map<std::string, std::string> snapshot(const std::string& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string rel = fs::relative(it->path(), root).string();
        const fs::file_status st = it->symlink_status();
        if (fs::is_symlink(st)) out[rel] = "link " + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st)) out[rel] = "folder";
        else if (fs::is_regular_file(st)) out[rel] = "file " + kxtest::read_file(it->path().string());
        else out[rel] = "other";
    }
    return out;
}

// The entries that differ between two snapshots, for a failure message.
std::string changes(const std::map<std::string, std::string>& was, const std::map<std::string, std::string>& now) {
    std::string out;
    for (const auto& [name, what] : was) {
        if (!now.count(name)) out += "  removed " + name + "\n";
        else if (now.at(name) != what) out += "  changed " + name + "\n";
    }
    for (const auto& [name, what] : now)
        if (!was.count(name)) out += "  made " + name + "\n";
    return out;
}

class SparkhostRunFiles : public ::testing::Test {
public:
    void SetUp() override {
        if (!kxtest::have_program("convert")) GTEST_SKIP() << "ImageMagick is not installed";
        ASSERT_NE(getcwd(cwd_, sizeof cwd_), nullptr);
        ASSERT_EQ(mkdir(work().c_str(), 0755), 0);
        ASSERT_EQ(chdir(work().c_str()), 0);
        changed_dir_ = true;
        // c.0001-0003.tif: 24x16, each frame its own levels.
        for (int f = 1; f <= 3; ++f) {
            std::string ppm = "P6 24 16 255\n";
            for (int i = 0; i < 24 * 16 * 3; ++i) ppm += static_cast<char>((i * 7 + f * 40) & 0xff);
            const std::string name = "c.000" + std::to_string(f);
            ASSERT_TRUE(kxtest::write_file(home.dir() / (name + ".ppm"), ppm));
            auto r = kxtest::run({"convert", home.dir() / (name + ".ppm"), "-depth", "8", name + ".tif"}, true);
            ASSERT_EQ(r.status, 0) << r.output;
        }
        ASSERT_TRUE(fs::copy_file(kInvertBuilt, kInvert));
        for (const char* d : {"f", "g", "sy", "sz", "dz", "dy", "c2", "logs"}) ASSERT_EQ(mkdir(d, 0755), 0);
        // A softimage clip, written by sparkhost as "f/f.0001.pic" ...
        auto r = run({kInvert, "--clip", "0=c.####.tif", "--format", "softimage", "--out", "f/f.####", "--frames", "1-3"});
        ASSERT_EQ(r.status, 0) << r.output;
        // ... and TIFF files named as a symbolics dump's companions are.
        for (int f = 1; f <= 2; ++f) fs::copy_file("c.000" + std::to_string(f) + ".tif", "c2/x.000" + std::to_string(f) + ".image");
        // The user's own files where the library writes under another name.
        ASSERT_TRUE(kxtest::write_file("g/s.0001.pic", "the user's\n"));
        ASSERT_TRUE(kxtest::write_file("sy/d.0001.image", "the user's\n"));
        ASSERT_TRUE(kxtest::write_file("keep.setup", "6 Float 50\n"));
        ASSERT_TRUE(kxtest::write_file("pen.script", "set 6=40\n"));
        // Links that lead nowhere yet: to a frame the run would write, to a
        // link to another, and to a transcript still to be made.
        ASSERT_EQ(symlink("dz/z.0002.tif", "dl"), 0);
        ASSERT_EQ(symlink("dy/z.0003.tif", "dm"), 0);
        ASSERT_EQ(symlink("dm", "dl2"), 0);
        ASSERT_EQ(symlink("t.txt", "lt"), 0);
        ASSERT_EQ(symlink("logs/t.txt", "tolog"), 0);
    }
    void TearDown() override {
        if (changed_dir_) {
            EXPECT_EQ(chdir(cwd_), 0);
        }
    }
    std::string work() const { return home.dir() / "w"; }
    kxtest::CommandResult run(std::vector<std::string> args) {
        args.insert(args.begin(), kProgram);
        return kxtest::run(args, true);
    }
    // Through a shell, for a file-size limit: the limit and an ignored
    // SIGXFSZ pass to sparkhost, whose write then fails with EFBIG.
    kxtest::CommandResult limited(int blocks, const std::vector<std::string>& args) {
        std::string line = "trap '' XFSZ; ulimit -f " + std::to_string(blocks) + "; exec '" + kProgram + "'";
        for (const std::string& a : args) line += " '" + a + "'";
        return kxtest::run_shell(line, true);
    }
    kxtest::ScopedKxHome home;

private:
    char cwd_[4096] = {};
    bool changed_dir_ = false;
};

struct Refusal {
    const char* why;
    std::vector<std::string> args;  // the plug-in first
    std::string says;
};

// Each refused with status 2 before anything is written: every file of the
// run's folder as it was, and none made.
TEST_F(SparkhostRunFiles, ARunWhoseWritesMeetItsFilesIsRefusedAndChangesNothing) {
    const std::vector<std::string> c = {"--clip", "0=c.####.tif"};
    auto with = [](std::vector<std::string> a, const std::vector<std::string>& b) {
        a.insert(a.end(), b.begin(), b.end());
        return a;
    };
    const Refusal cases[] = {
        // Names the driver changes.
        {"a softimage clip rendered over, named without .pic",
         {kInvert, "--format", "softimage", "--clip", "0=f/f.####", "--format", "softimage", "--out", "f/f.####", "--frames", "1-3"},
         "--out f/f.#### would write f/f.0001.pic at frame 1 over a file of clip 0 (f/f.####) that a later frame reads"},
        {"the same, the clip spelt with ./",
         {kInvert, "--format", "softimage", "--clip", "0=./f/f.####", "--format", "softimage", "--out", "f/f.####", "--frames", "1-3"},
         "--out f/f.#### would write f/f.0001.pic at frame 1 over a file of clip 0 (./f/f.####) that a later frame reads"},
        {"a transcript where a softimage frame goes", with({kInvert}, with(c, {"--format", "softimage", "--out", "g/s.####", "--transcript", "g/s.0001.pic"})),
         "--transcript g/s.0001.pic would write over the file --out g/s.#### writes at frame 1"},
        {"a transcript on a symbolics companion", with({kInvert}, with(c, {"--out", "sy/d.####.dump", "--transcript", "sy/d.0001.image"})),
         "--transcript sy/d.0001.image would write over the companion of the file --out sy/d.####.dump writes at frame 1"},
        {"a saved setup on a symbolics companion", with({kInvert}, with(c, {"--out", "sy/d.####.dump", "--save-setup", "./sy/d.0001.image"})),
         "--save-setup ./sy/d.0001.image would write over the companion of the file --out sy/d.####.dump writes at frame 1"},
        {"a GL log on a companion not there yet", with({kInvert}, with(c, {"--out", "sy/n.####.dump", "--gl-log", "sy/n.0001.image"})),
         "--gl-log sy/n.0001.image would write over the companion of the file --out sy/n.####.dump writes at frame 1"},
        {"companions over the clip's files", {kWendrake, "--format", "tiff", "--clip", "0=c2/x.####.image", "--out", "c2/x.####.dump", "--frames", "1-2"},
         "--out c2/x.####.dump would write the companion c2/x.0001.image at frame 1 over a file of clip 0 (c2/x.####.image)"},
        {"frames that share one companion", with({kInvert}, with(c, {"--format", "symbolics", "--out", "sz/e.####", "--frames", "1-2"})),
         "--out sz/e.#### would write one companion sz/e.image for frames 1 and 2"},
        {"a dump named as its own companion", with({kInvert}, with(c, {"--format", "symbolics", "--out", "sy/e.####.image"})),
         "--out sy/e.####.image would write sy/e.0001.image as a symbolics dump and as its companion"},
        {"an overlay on a companion", {kWendrake, "--clip", "0=c.####.tif", "--out", "sy/o.####.dump", "--format", "tiff", "--overlay", "sy/o.####.image"},
         "--overlay sy/o.####.image would write sy/o.0001.image, which is the companion of the file --out sy/o.####.dump writes at frame 1"},
        // Links, also to files that are not there yet.
        {"a saved setup through a link to a frame to be written", with({kInvert}, with(c, {"--out", "dz/z.####.tif", "--save-setup", "dl", "--frames", "1-3"})),
         "--save-setup dl would write over the file --out dz/z.####.tif writes at frame 2"},
        {"a transcript through two links", with({kInvert}, with(c, {"--out", "dy/z.####.tif", "--transcript", "dl2", "--frames", "1-3"})),
         "--transcript dl2 would write over the file --out dy/z.####.tif writes at frame 3"},
        {"two side outputs, one through a link to the other", with({kInvert}, with(c, {"--transcript", "t.txt", "--gl-log", "lt"})),
         "--gl-log lt would write over the file --transcript writes"},
        // The run's own inputs, spelt relative.
        {"the setup loaded", with({kInvert}, with(c, {"--setup", "keep.setup", "--transcript", "./keep.setup"})),
         "--transcript ./keep.setup would write over the setup --setup keep.setup loads"},
        {"the setup loaded, as a GL log", with({kInvert}, with(c, {"--raw-setup", "./keep.setup", "--gl-log", "keep.setup"})),
         "--gl-log keep.setup would write over the setup --raw-setup ./keep.setup loads"},
        {"the plug-in", with({kInvert}, with(c, {"--gl-log", "./" + kInvert})),
         "--gl-log ./" + kInvert + " would write over the plug-in"},
        {"an input frame spelt with ./", with({kInvert}, with(c, {"--transcript", "./c.0002.tif"})),
         "--transcript ./c.0002.tif would write over a file of clip 0 (c.####.tif)"},
        {"the script", with({kInvert}, with(c, {"--script", "pen.script", "--save-setup", "./pen.script"})),
         "--save-setup ./pen.script would write over the script --script pen.script"},
        {"results over the setup loaded", with({kInvert}, with(c, {"--setup", "keep.setup", "--format", "tiff", "--out", "./keep.setup"})),
         "--out ./keep.setup would write ./keep.setup at frame 1 over the setup --setup keep.setup loads"},
        {"results over the plug-in", with({kInvert}, with(c, {"--format", "tiff", "--out", kInvert})),
         "--out " + kInvert + " would write " + kInvert + " at frame 1 over the plug-in"},
        // A file option given twice, as a clip given twice is.
        {"--out twice", with({kInvert}, with(c, {"--out", "a.####.tif", "--out", "b.####.tif"})), "--out b.####.tif: --out is already given (--out a.####.tif)"},
        {"--overlay twice", with({kWendrake}, with(c, {"--overlay", "a.####.tif", "--overlay", "b.####.tif"})), "--overlay b.####.tif: --overlay is already given (--overlay a.####.tif)"},
        {"--transcript twice", with({kInvert}, with(c, {"--transcript", "a.txt", "--transcript", "b.txt"})), "--transcript b.txt: --transcript is already given (--transcript a.txt)"},
        {"--gl-log twice", with({kInvert}, with(c, {"--gl-log", "a.txt", "--gl-log", "b.txt"})), "--gl-log b.txt: --gl-log is already given"},
        {"--save-setup twice", with({kInvert}, with(c, {"--save-setup", "a.setup", "--save-setup", "b.setup"})), "--save-setup b.setup: --save-setup is already given"},
        {"--script twice", with({kInvert}, with(c, {"--script", "pen.script", "--script", "pen.script"})), "--script pen.script: --script is already given"},
        {"--setup, then --raw-setup", with({kInvert}, with(c, {"--setup", "keep.setup", "--raw-setup", "keep.setup"})), "--raw-setup keep.setup: a setup is already given (--setup keep.setup)"},
    };
    for (const Refusal& t : cases) {
        SCOPED_TRACE(t.why);
        const auto before = snapshot(work());
        auto r = run(t.args);
        EXPECT_EQ(r.status, 2) << r.output;
        EXPECT_NE(r.output.find("sparkhost: " + t.says), std::string::npos) << "wanted \"" << t.says << "\" in:\n" << r.output;
        const auto after = snapshot(work());
        EXPECT_TRUE(after == before) << "the refused run changed files:\n" << changes(before, after);
    }
}

// The nearest cases on the other side of each guard still run.
TEST_F(SparkhostRunFiles, WritesThatMeetNothingStillRun) {
    ASSERT_TRUE(kxtest::write_file("mine.0001.tif", "the user's own file, to be replaced\n"));
    // Standard output by a link of the test's own, made as /dev/stdout is:
    // were it taken for a file, the link replaced would be the test's, never
    // the system's.
    ASSERT_EQ(symlink("/proc/self/fd/1", "stdout"), 0);
    ASSERT_EQ(chmod("keep.setup", 0600), 0);
    ASSERT_EQ(mkdir("ip", 0755), 0);
    for (int f = 1; f <= 3; ++f) fs::copy_file("f/f.000" + std::to_string(f) + ".pic", "ip/f.000" + std::to_string(f) + ".pic");
    const std::string ip2 = kxtest::read_file("ip/f.0002.pic");
    struct Case {
        const char* why;
        std::vector<std::string> args;
        std::function<void(const kxtest::CommandResult&)> check;
    } cases[] = {
        {"a name shaped like a frame that no frame reads", {kWendrake, "--clip", "0=c.####.tif", "--frames", "1-3", "--gl-log", "c.0004.tif"},
         [](auto&) { EXPECT_TRUE(fs::exists("c.0004.tif")); }},
        {"a name softimage does not write", {kInvert, "--clip", "0=c.####.tif", "--format", "softimage", "--out", "g/s.####", "--transcript", "g/s.0001"},
         [](auto&) {
             EXPECT_NE(kxtest::read_file("g/s.0001").find("> SparkInitialise"), std::string::npos);
             EXPECT_EQ(kxtest::read_file("g/s.0001.pic").compare(0, 4, "\x53\x80\xf6\x34"), 0) << "no softimage frame";
         }},
        {"the setup saved over the one loaded, as private as it was", {kInvert, "--clip", "0=c.####.tif", "--setup", "keep.setup", "--save-setup", "./keep.setup", "--set", "Amount=30"},
         [](auto&) {
             EXPECT_NE(kxtest::read_file("keep.setup").find("6 Float 30\n"), std::string::npos);
             struct stat st;
             EXPECT_TRUE(stat("keep.setup", &st) == 0 && (st.st_mode & 0777) == 0600) << std::oct << st.st_mode;
         }},
        {"results over a file of the user's that nothing reads", {kInvert, "--clip", "0=c.####.tif", "--out", "mine.####.tif"},
         [](auto&) { EXPECT_EQ(kxtest::read_file("mine.0001.tif").compare(0, 2, "II"), 0) << "not replaced"; }},
        {"one frame of a pattern whose frames share a companion", {kInvert, "--clip", "0=c.####.tif", "--format", "symbolics", "--out", "sz/e.####", "--frames", "2"},
         [](auto&) { EXPECT_TRUE(fs::exists("sz/e.0002") && fs::exists("sz/e.image")); }},
        {"every frame onto one dump and its companion", {kInvert, "--clip", "0=c.####.tif", "--format", "symbolics", "--out", "sz/still", "--frames", "1-2"},
         [](auto&) { EXPECT_TRUE(fs::exists("sz/still") && fs::exists("sz/still.image")); }},
        {"softimage results in place, one frame at a time", {kWendrake, "--format", "softimage", "--clip", "0=ip/f.####", "--format", "softimage", "--out", "ip/f.####", "--frames", "1-3", "--set", "Speed=20"},
         [&](auto&) { EXPECT_NE(kxtest::read_file("ip/f.0002.pic"), ip2) << "not rendered in place"; }},
        // As a frame's, a link at the name is replaced, never written through.
        {"a transcript named by a link to a file not there yet", {kInvert, "--clip", "0=c.####.tif", "--transcript", "tolog"},
         [](auto&) {
             EXPECT_FALSE(fs::is_symlink(fs::symlink_status("tolog"))) << "written through the link";
             EXPECT_NE(kxtest::read_file("tolog").find("> unload"), std::string::npos);
             EXPECT_FALSE(fs::exists("logs/t.txt"));
         }},
        {"a transcript on standard output", {kInvert, "--clip", "0=c.####.tif", "--transcript", "stdout"},
         [](const kxtest::CommandResult& r) { EXPECT_NE(r.output.find("> SparkInitialise"), std::string::npos) << r.output; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.output;
        c.check(r);
    }
    // Standard output sent on to a file is written where the shell's
    // descriptor stands, after what is there: not replaced.
    ASSERT_TRUE(kxtest::write_file("so.txt", "before\n"));
    auto r = kxtest::run_shell("exec '" + kProgram + "' " + kInvert + " --clip 0=c.####.tif --quiet --transcript stdout >> so.txt", true);
    EXPECT_EQ(r.status, 0) << r.output;
    const std::string so = kxtest::read_file("so.txt");
    EXPECT_EQ(so.compare(0, 7, "before\n"), 0) << so;
    EXPECT_NE(so.find("> unload"), std::string::npos) << so;
    // A frame named by a descriptor's name is written where the descriptor
    // stands: the link stays.
    ASSERT_EQ(symlink("/proc/self/fd/3", "fd3.tif"), 0);
    r = kxtest::run_shell("exec '" + kProgram + "' " + kInvert + " --clip 0=c.####.tif --frames 1 --quiet --out fd3.tif 3> by-fd3.tif", true);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status("fd3.tif"))) << "the link was replaced";
    EXPECT_EQ(kxtest::read_file("by-fd3.tif").compare(0, 2, "II"), 0) << "no picture behind the descriptor";
    // A FIFO is written straight, for the process reading it.
    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    const std::string got = home.dir() / "got";
    pid_t reader = kxtest::start_background("/bin/cat", {"cat", "pipe"}, got);
    ASSERT_GT(reader, 0);
    r = run({kInvert, "--clip", "0=c.####.tif", "--transcript", "pipe"});
    EXPECT_EQ(r.status, 0) << r.output;
    for (int i = 0; i < 100 && kxtest::process_running(reader); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(kxtest::read_file(got).find("> unload"), std::string::npos) << kxtest::read_file(got);
    EXPECT_TRUE(fs::is_fifo(fs::symlink_status("pipe")));
}

// A file beside the frames that cannot be written, at the start or halfway,
// fails the run with status 1 and a reason, and leaves the file it was to
// replace as it was; nothing of it is left behind.
TEST_F(SparkhostRunFiles, AFileThatCannotBeWrittenFailsTheRunAndKeepsTheOldOne) {
    ASSERT_TRUE(kxtest::write_file("tr.txt", "the old transcript\n"));
    const std::string ppm_free = "0=c.####.tif";
    struct Case {
        const char* why;
        int blocks;  // a file-size limit in 512-byte blocks, or -1
        std::vector<std::string> args;
        std::string says;
        std::vector<std::string> absent;
        std::string not_says = "";  // a run stopped where the write failed goes no further
    } cases[] = {
        {"a setup that cannot be saved over the one loaded", 0,
         {kInvert, "--clip", ppm_free, "--setup", "keep.setup", "--save-setup", "keep.setup", "--set", "Amount=30"},
         "keep.setup: cannot write the setup (File too large)", {}},
        {"a transcript cut short by a size limit", 1,
         {kInvert, "--clip", ppm_free, "--frames", "1-6", "--transcript", "tr.txt"},
         "tr.txt: cannot write the transcript (File too large)", {}, "[6/6] frame 6 done"},
        {"a transcript on a full disk", -1, {kInvert, "--clip", ppm_free, "--transcript", "/dev/full"},
         "/dev/full: cannot write the transcript (No space left on device)", {}},
        {"a GL log on a full disk", -1, {kWendrake, "--clip", ppm_free, "--overlay", "ov.####.tif", "--gl-log", "/dev/full"},
         "/dev/full: cannot write the GL log (No space left on device)", {}},
        {"a setup on a full disk", -1, {kInvert, "--list", "--save-setup", "/dev/full"},
         "/dev/full: cannot write the setup (No space left on device)", {}},
        // Refused before any frame renders.
        {"a setup saved onto a folder", -1, {kInvert, "--clip", ppm_free, "--out", "q.####.tif", "--save-setup", "dz"},
         "--save-setup dz: cannot write the setup (a folder, not a file)", {"q.0001.tif"}},
        {"a transcript onto a folder", -1, {kInvert, "--clip", ppm_free, "--out", "q.####.tif", "--transcript", "logs"},
         "--transcript logs: cannot write the transcript (a folder, not a file)", {"q.0001.tif"}},
        {"results into a folder that takes no files", -1, {kInvert, "--clip", ppm_free, "--out", "/proc/self/o.####.tif"},
         "/proc/self/o.0001.tif: the folder /proc/self is not writable", {}},
        {"a transcript into such a folder", -1, {kInvert, "--clip", ppm_free, "--out", "q.####.tif", "--transcript", "/proc/self/t.txt"},
         "--transcript /proc/self/t.txt: the folder /proc/self is not writable", {"q.0001.tif"}},
        {"a setup into such a folder, from --list", -1, {kInvert, "--list", "--save-setup", "/proc/self/x.setup"},
         "--save-setup /proc/self/x.setup: the folder /proc/self is not writable", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = c.blocks >= 0 ? limited(c.blocks, c.args) : run(c.args);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find("sparkhost: " + c.says), std::string::npos) << "wanted \"" << c.says << "\" in:\n" << r.output;
        if (!c.not_says.empty()) {
            EXPECT_EQ(r.output.find(c.not_says), std::string::npos) << r.output;
        }
        EXPECT_EQ(kxtest::read_file("keep.setup"), "6 Float 50\n");
        EXPECT_EQ(kxtest::read_file("tr.txt"), "the old transcript\n");
        for (const std::string& f : c.absent) EXPECT_FALSE(fs::exists(f)) << f;
        for (auto& e : fs::directory_iterator(work()))
            EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
    }
}

// A missing frame is named as the file looked for, not as typed; a name
// without an extension is told how to give its format.
TEST_F(SparkhostRunFiles, MessagesNameTheFilesAsWritten) {
    ASSERT_EQ(mkdir("h", 0755), 0);
    for (int f : {1, 3}) fs::copy_file("f/f.000" + std::to_string(f) + ".pic", "h/f.000" + std::to_string(f) + ".pic");
    const Refusal cases[] = {
        {"a frame missing from the range", {kWendrake, "--format", "softimage", "--clip", "0=h/f.####", "--frames", "1-3"},
         "h/f.0002.pic: no such file (clip 0, frame 2 of the range 1-3)"},
        {"a frame missing inside the clip", {kInvert, "--format", "softimage", "--clip", "0=h/f.####", "--frames", "1-3"},
         "clip 0 has no file for 1 of its frames 1-3 (h/f.0002.pic first)"},
        {"a clip without its first frame", {kInvert, "--format", "softimage", "--clip", "0=none/f.####"},
         "none/f.0001.pic: no such file (clip 0)"},
        {"a name without an extension", {kInvert, "--clip", "0=c.####.tif", "--out", "noext.####"},
         "noext.0001: the name has no extension: give its format with --format NAME; formats: tiff (.tif .tiff)"},
    };
    for (const Refusal& t : cases) {
        SCOPED_TRACE(t.why);
        auto r = run(t.args);
        EXPECT_NE(r.output.find("sparkhost: " + t.says), std::string::npos) << "wanted \"" << t.says << "\" in:\n" << r.output;
        EXPECT_EQ(r.output.find("no extension names no"), std::string::npos) << r.output;
    }
}

// imgio_tool writes a symbolics dump's companion too: one that would be
// the picture converted is refused, and the input kept.
TEST_F(SparkhostRunFiles, ImgioToolKeepsTheInputItsCompanionWouldReplace) {
    fs::copy_file("c.0001.tif", "it.image");
    const std::string input = kxtest::read_file("it.image");
    auto r = kxtest::run({kTool, "convert", "--format", "tiff", "./it.image", "it.dump"}, true);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("imgio_tool: it.dump: its companion it.image would replace the input ./it.image"),
              std::string::npos)
        << r.output;
    EXPECT_EQ(kxtest::read_file("it.image"), input);
    EXPECT_FALSE(fs::exists("it.dump"));
    // Another input converts, with its companion beside the dump.
    r = kxtest::run({kTool, "convert", "c.0002.tif", "it.dump"}, true);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(kxtest::read_file("it.image").find("(color:make-image"), std::string::npos);
}

}  // namespace
