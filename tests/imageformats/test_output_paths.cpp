// What the programs that write pictures (sparkhost, imgio_tool) do with the
// output path they are given: a symbolic link there is replaced, whatever it
// points at, and never written through; a FIFO named directly is written in
// place when a process reads it, and waited for, saying so, when none does; stale
// temporary files that earlier, killed writes left in the folder are
// removed; a file-size limit fails the write instead of killing the program.
// Every run is bounded by `timeout`, so a program that would block on a FIFO
// fails the test instead of hanging it.
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"

using imgtest::Library;
using imgtest::shell_quote;

namespace {

const std::string kSparkhost = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
const std::string kPlugin = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";
const std::string kTool = std::string(KX_BUILD_DIR) + "/bin/imgio_tool";
constexpr int kWidth = 64, kHeight = 48;

// A folder with one input frame, in.0001.tif, and a folder "elsewhere" for
// the things links point at.
struct Scene {
    Library lib;
    kxtest::TempDir dir;
    Scene()
    {
        setimageformat("tiff");
        std::vector<uint32_t> px(size_t(kWidth) * kHeight);
        for (size_t i = 0; i < px.size(); ++i) px[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
        EXPECT_EQ(writebuf(px.data(), kWidth, kHeight, (dir / "in.0001.tif").c_str()), 0);
        std::filesystem::create_directory(dir / "elsewhere");
    }
    std::string sparkhost_to(const std::string& out) const
    {
        return shell_quote(kSparkhost) + " " + shell_quote(kPlugin) + " --clip 0=" +
               shell_quote(dir / "in.####.tif") + " --out " + shell_quote(out) + " --frames 1-1";
    }
    std::string tool_to(const std::string& out) const
    {
        return shell_quote(kTool) + " convert " + shell_quote(dir / "in.0001.tif") + " " + shell_quote(out);
    }
    // Names in the output folder that begin with a dot.
    std::vector<std::string> hidden() const
    {
        std::vector<std::string> out;
        for (auto& e : std::filesystem::directory_iterator(dir.path()))
            if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
        return out;
    }
};

struct Timed {
    kxtest::CommandResult result;
    double seconds;
};

Timed run_bounded(const std::string& command)
{
    auto start = std::chrono::steady_clock::now();
    auto r = kxtest::run_shell("exec timeout -s KILL 20 " + command, true);
    return {r, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count()};
}

// Only a regular file is read: a FIFO left in place would block the test.
bool is_tiff_of_frame_size(const std::string& path)
{
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    int w = 0, h = 0;
    setimageformat("tiff");
    uint32_t* back = readbuf(path.c_str(), &w, &h);
    if (back) destroybuffer(back);
    return back && w == kWidth && h == kHeight;
}

bool is_fifo(const std::string& path)
{
    struct stat st {};
    return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

}  // namespace

TEST(OutputPaths, ALinkIsReplacedWhateverItPointsAt)
{
    struct Target {
        const char* what;
        bool fifo;
        bool device;
    } targets[] = {{"a FIFO elsewhere", true, false}, {"/dev/null", false, true}, {"a file elsewhere", false, false}};
    for (const char* program : {"sparkhost", "imgio_tool"}) {
        for (const auto& t : targets) {
            SCOPED_TRACE(std::string(program) + ", link to " + t.what);
            Scene s;
            std::string target = t.device ? "/dev/null" : s.dir / "elsewhere/target";
            if (t.fifo) {
                ASSERT_EQ(mkfifo(target.c_str(), 0644), 0);
            } else if (!t.device) {
                ASSERT_TRUE(kxtest::write_file(target, "keep me"));
            }
            const std::string out = s.dir / "out.0001.tif";
            ASSERT_EQ(symlink(target.c_str(), out.c_str()), 0);
            auto r = run_bounded(std::string(program) == "sparkhost" ? s.sparkhost_to(s.dir / "out.####.tif")
                                                                     : s.tool_to(out));
            EXPECT_EQ(r.result.status, 0) << r.result.output;
            struct stat st {};
            ASSERT_EQ(lstat(out.c_str(), &st), 0);
            EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was not replaced";
            EXPECT_TRUE(is_tiff_of_frame_size(out));
            if (t.fifo) {
                EXPECT_TRUE(is_fifo(target));
            } else if (t.device) {
                EXPECT_TRUE(stat("/dev/null", &st) == 0 && S_ISCHR(st.st_mode));
            } else {
                EXPECT_EQ(kxtest::read_file(target), "keep me");
            }
            EXPECT_EQ(s.hidden(), std::vector<std::string>{});
        }
    }
}

// A FIFO named as the output is written in place for the process that reads
// it: the reader gets the very bytes a write to a plain file gives, not an
// early end. Targa (written by the driver itself) and YUV (through a stream)
// go front to back, so they can go down a pipe; TIFF's header is written
// last, at its start. A FIFO that no process reads yet is waited for (a
// minute), with a message saying so.
TEST(OutputPaths, AFifoIsWrittenForItsReaderOrWaitedFor)
{
    for (const char* program : {"sparkhost", "imgio_tool"}) {
        SCOPED_TRACE(program);
        Scene s;
        // Frame 1 of stem: sparkhost is given the frame pattern, the tool
        // the file name.
        const bool host = std::string(program) == "sparkhost";
        auto run_to = [&](const std::string& stem, const std::string& ext) {
            return host ? s.sparkhost_to(s.dir / (stem + ".####." + ext)) : s.tool_to(s.dir / (stem + ".0001." + ext));
        };
        for (const std::string ext : {"tga", "yuv"}) {
            SCOPED_TRACE(ext);
            ASSERT_EQ(run_bounded(run_to("plain", ext)).result.status, 0);
            const std::string want = kxtest::read_file(s.dir / ("plain.0001." + ext));
            ASSERT_GT(want.size(), 1000u);

            const std::string fifo = s.dir / ("out.0001." + ext);
            ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
            const std::string got = s.dir / ("elsewhere/got." + ext);
            // Each process of the pipeline is bounded on its own: one left
            // blocked on the FIFO would keep the output open past its shell.
            const std::string run = run_to("out", ext);
            auto r = run_bounded("sh -c " + shell_quote("timeout -s KILL 15 cat " + shell_quote(fifo) + " > " +
                                                        shell_quote(got) + " 2>/dev/null & timeout -s KILL 15 " +
                                                        run + "; status=$?; wait; exit $status"));
            EXPECT_EQ(r.result.status, 0) << r.result.output;
            EXPECT_TRUE(is_fifo(fifo));
            const std::string bytes = kxtest::read_file(got);
            EXPECT_TRUE(bytes == want) << "the reader got " << bytes.size() << " of " << want.size() << " bytes";

            // Without a reader the run waits, saying for what, until it is
            // stopped (here after a few seconds): nothing of it is left behind.
            r = run_bounded("timeout --preserve-status -s TERM 5 " + run);
            EXPECT_EQ(r.result.status, 128 + SIGTERM) << r.result.output;
            EXPECT_NE(r.result.output.find(std::string(program) + ": waiting up to 60 s for a process to read the FIFO " +
                                           fifo + "\n"),
                      std::string::npos)
                << r.result.output;
            EXPECT_TRUE(is_fifo(fifo));
        }
        EXPECT_EQ(s.hidden(), std::vector<std::string>{});
    }
}

// A write killed on the way (kill -9, a power cut) leaves its temporary file
// beside the target, named after it with our tag and the writer's process
// id. The next write into that folder removes such files, of any target,
// unless a running process still holds one (here this test, by its lock);
// names of other shapes stay, untagged temporaries of earlier versions too.
TEST(OutputPaths, StaleTemporariesInTheFolderAreRemoved)
{
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    const std::string pid = std::to_string(ended);
    const std::string tag = ".kxpart-";
    for (const char* program : {"sparkhost", "imgio_tool"}) {
        SCOPED_TRACE(program);
        Scene s;
        const std::vector<std::string> stale = {".out.0001.tif" + tag + pid + ".Ab12Cd.tif",
                                                ".out.0002.tif" + tag + pid + ".zzzzzz.tif"};
        const std::string held = ".out.0001.tif" + tag + pid + ".Held00.tif";
        const std::vector<std::string> others = {".out.0001.tif" + tag + "Ab12Cd.tif",
                                                 ".out.0001.tif" + tag + pid + ".Ab12C.tif",
                                                 ".out.0001.tif" + tag + pid + ".Ab12Cd.tif.bak",
                                                 "out.0001.tif" + tag + pid + ".Ab12Cd.tif",
                                                 ".out.0001.tif." + pid + ".Ab12Cd.tif"};
        for (const auto& name : stale) ASSERT_TRUE(kxtest::write_file(s.dir / name, std::string(4096, 'x')));
        for (const auto& name : others) ASSERT_TRUE(kxtest::write_file(s.dir / name, "other"));
        ASSERT_TRUE(kxtest::write_file(s.dir / held, "in use"));
        int fd = open((s.dir / held).c_str(), O_RDONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(flock(fd, LOCK_EX), 0);

        const std::string out = s.dir / "out.0001.tif";
        auto r = run_bounded(std::string(program) == "sparkhost" ? s.sparkhost_to(s.dir / "out.####.tif")
                                                                 : s.tool_to(out));
        EXPECT_EQ(r.result.status, 0) << r.result.output;
        EXPECT_TRUE(is_tiff_of_frame_size(out));
        for (const auto& name : stale) EXPECT_FALSE(std::filesystem::exists(s.dir / name)) << name;
        EXPECT_EQ(kxtest::read_file(s.dir / held), "in use");
        for (const auto& name : others) EXPECT_EQ(kxtest::read_file(s.dir / name), "other") << name;
        close(fd);
    }
}

// imgio_tool sets SIGXFSZ aside as sparkhost does: past a file-size limit the
// conversion fails with a message that names the file written to and the
// cause, and the earlier picture stays whole, rather than the signal killing
// the program and leaving its temporary file.
TEST(OutputPaths, ToolPastAFileSizeLimitFailsAndKeepsTheEarlierFile)
{
    for (const std::string ext : {"tif", "rla"}) {
        SCOPED_TRACE(ext);
        Scene s;
        const std::string out = s.dir / ("keep." + ext);
        ASSERT_EQ(run_bounded(s.tool_to(out)).result.status, 0);
        const std::string before = kxtest::read_file(out);
        ASSERT_GT(before.size(), 4096u);
        // The limit is in blocks of 512 or 1024 bytes.
        auto r = run_bounded("sh -c " + shell_quote("ulimit -f 2; exec " + s.tool_to(out)));
        EXPECT_EQ(r.result.status, 1) << r.result.output;
        EXPECT_NE(r.result.output.find("whole image to [" + out + "]"), std::string::npos) << r.result.output;
        EXPECT_NE(r.result.output.find("]: File too large\n"), std::string::npos) << r.result.output;
        EXPECT_TRUE(kxtest::read_file(out) == before) << "the earlier picture changed";
        EXPECT_EQ(s.hidden(), std::vector<std::string>{});
    }
}
