// The programs that write pictures (sparkhost, imgio_tool) stopped in the
// middle of a write. SIGTERM, SIGINT, SIGHUP and SIGQUIT remove the file being
// written and end the program by that signal (a shell reports 128 + the
// signal); the earlier picture stays. After kill -9 the temporary file stays
// until the next write into its folder, of any picture, removes it; a
// running writer's stays.
//
// Each writer is caught while its temporary file exists: the test waits for
// the file to appear, stops the program (SIGSTOP) and checks that the file is
// still there before it signals, so no timing decides the outcome.
#include "kxtest.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

const std::string kSparkhost = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
const std::string kInvert = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";
const std::string kTool = std::string(KX_BUILD_DIR) + "/bin/imgio_tool";

// A 4500x3000 frame: its SGI file is some 40 MB, long in the writing.
constexpr int kWidth = 4500, kHeight = 3000;
// Reading the frame comes first; under the sanitizers that takes seconds.
constexpr auto kTemporaryWait = std::chrono::seconds(120);

// A 24-bit Sun raster of busy pixels (the SGI writer's runs stay short).
std::string sun_raster(int w, int h) {
    std::string f;
    const uint32_t words[8] = {0x59A66A95u, uint32_t(w), uint32_t(h), 24, uint32_t(w * h * 3), 1, 0, 0};
    for (uint32_t v : words)
        for (int i = 3; i >= 0; --i) f.push_back(char(v >> (8 * i)));
    f.resize(32 + size_t(w) * h * 3);
    for (size_t i = 32; i < f.size(); ++i) f[i] = char((i * 2654435761u) >> 13);
    return f;
}

// Names in a folder that begin with a dot: temporary files.
std::vector<std::string> hidden(const std::string& dir) {
    std::vector<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] == '.' && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                out.push_back(e->d_name);
        closedir(d);
    }
    return out;
}

// One program writing a picture, started with the terminating signals at
// their defaults whatever this test inherited (a background job's shell
// ignores SIGINT), or with one of them ignored as nohup starts a program;
// its output kept in a log.
class Writer {
public:
    Writer(const std::vector<std::string>& argv, const std::string& log, int ignored = 0) {
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2(&actions, 1, 2);
        posix_spawnattr_t attr;
        posix_spawnattr_init(&attr);
        sigset_t defaults, none;
        sigemptyset(&defaults);
        for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM})
            if (sig != ignored) sigaddset(&defaults, sig);
        sigemptyset(&none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
        // An ignored signal passes to the program through exec.
        struct sigaction ignore {}, was {};
        ignore.sa_handler = SIG_IGN;
        if (ignored) sigaction(ignored, &ignore, &was);
        if (posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ) != 0) pid_ = -1;
        if (ignored) sigaction(ignored, &was, nullptr);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    ~Writer() {
        if (pid_ <= 0) return;
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    bool started() const { return pid_ > 0; }

    // Waits for a temporary file in dir besides those named in before, then
    // stops the program; the new file's name, or "" when none appeared, the
    // program ended first or the file was gone by the time it stopped.
    std::string stop_while_writing(const std::string& dir, const std::vector<std::string>& before = {}) {
        const auto deadline = std::chrono::steady_clock::now() + kTemporaryWait;
        std::string name;
        while (name.empty()) {
            for (const auto& n : hidden(dir))
                if (std::find(before.begin(), before.end(), n) == before.end()) name = n;
            if (!name.empty()) break;
            if (waitpid(pid_, nullptr, WNOHANG) != 0) pid_ = -1;   // ended, and reaped
            if (pid_ <= 0 || std::chrono::steady_clock::now() > deadline) return "";
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        int st = 0;
        if (kill(pid_, SIGSTOP) != 0 || waitpid(pid_, &st, WUNTRACED) != pid_) return "";
        if (!WIFSTOPPED(st)) {
            pid_ = -1;
            return "";
        }
        auto now = hidden(dir);
        return std::find(now.begin(), now.end(), name) != now.end() ? name : "";
    }

    // Sends sig to the stopped program, lets it go on and waits for its end.
    int signal_and_wait(int sig) {
        int status = -1;
        kill(pid_, sig);
        kill(pid_, SIGCONT);
        waitpid(pid_, &status, 0);
        pid_ = -1;
        return status;
    }

private:
    pid_t pid_ = -1;
};

// The folder for one writer: the input frame beside an "out" folder holding
// an earlier picture at the name the writer replaces.
struct Scene {
    kxtest::TempDir dir;
    std::string in, out;
    explicit Scene(const std::string& frame) : in(dir / "in.0001.ras"), out(dir / "out") {
        kxtest::write_file(in, frame);
        mkdir(out.c_str(), 0755);
    }
    std::vector<std::string> command(const std::string& program, const std::string& name) const {
        if (program == "sparkhost")
            return {kSparkhost, kInvert, "--clip", "0=" + dir / "in.####.ras", "--out", out + "/" + name,
                    "--frames", "1-1", "--quiet"};
        return {kTool, "convert", in, out + "/" + name};
    }
};

// The shell's form of a status: the exit code, or 128 + the signal.
int shell_status(int status) {
    return WIFEXITED(status) ? WEXITSTATUS(status) : WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

}  // namespace

TEST(WriteSignals, TerminatingSignalsRemoveTheFileBeingWritten) {
    const std::string frame = sun_raster(kWidth, kHeight);
    struct Case {
        const char* program;
        int sig;
    } cases[] = {
        {"sparkhost", SIGTERM}, {"sparkhost", SIGINT}, {"sparkhost", SIGHUP}, {"sparkhost", SIGQUIT},
        {"imgio_tool", SIGTERM}, {"imgio_tool", SIGINT}, {"imgio_tool", SIGHUP}, {"imgio_tool", SIGQUIT},
    };
    // SIGQUIT (Ctrl-\) would dump a core of the writer; none is wanted here.
    struct rlimit no_core {0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.program) + ", " + strsignal(c.sig));
        Scene s(frame);
        // sparkhost names frame 1 of its pattern as the tool is told.
        const std::string earlier = s.out + "/o.0001.sgi";
        ASSERT_TRUE(kxtest::write_file(earlier, "the earlier picture"));
        Writer w(s.command(c.program, std::string(c.program) == "sparkhost" ? "o.####.sgi" : "o.0001.sgi"),
                 s.dir / "log");
        ASSERT_TRUE(w.started());
        const std::string temp = w.stop_while_writing(s.out);
        ASSERT_NE(temp, "") << "no write was caught under way: " << kxtest::read_file(s.dir / "log");
        const int status = w.signal_and_wait(c.sig);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.sig) << kxtest::read_file(s.dir / "log");
        EXPECT_EQ(shell_status(status), 128 + c.sig);
        EXPECT_EQ(hidden(s.out), std::vector<std::string>{}) << "left behind";
        EXPECT_EQ(kxtest::read_file(earlier), "the earlier picture");
    }
}

// A program started to ignore a signal (nohup ... for SIGHUP) goes on
// writing through it and puts its picture in place.
TEST(WriteSignals, AnIgnoredSignalStaysIgnored) {
    Scene s(sun_raster(kWidth, kHeight));
    Writer w(s.command("imgio_tool", "o.sgi"), s.dir / "log", SIGHUP);
    ASSERT_TRUE(w.started());
    ASSERT_NE(w.stop_while_writing(s.out), "") << kxtest::read_file(s.dir / "log");
    const int status = w.signal_and_wait(SIGHUP);
    EXPECT_EQ(shell_status(status), 0) << kxtest::read_file(s.dir / "log");
    EXPECT_EQ(hidden(s.out), std::vector<std::string>{});
    EXPECT_GT(kxtest::read_file(s.out + "/o.sgi").size(), size_t(kWidth) * kHeight * 3);
}

TEST(WriteSignals, AKilledWritersFileGoesWithTheNextWriteIntoItsFolder) {
    const std::string frame = sun_raster(kWidth, kHeight);
    for (const char* next : {"sparkhost", "imgio_tool"}) {
        SCOPED_TRACE(std::string("next write by ") + next);
        Scene s(frame);
        std::string killed_temp;
        {
            Writer killed(s.command("sparkhost", "k.####.ras"), s.dir / "killed.log");
            ASSERT_TRUE(killed.started());
            killed_temp = killed.stop_while_writing(s.out);
            ASSERT_NE(killed_temp, "") << kxtest::read_file(s.dir / "killed.log");
            EXPECT_EQ(shell_status(killed.signal_and_wait(SIGKILL)), 128 + SIGKILL);
        }
        EXPECT_EQ(hidden(s.out), std::vector<std::string>{killed_temp}) << "kill -9 leaves the temporary file";

        // A writer still alive (stopped) keeps its file.
        Writer running(s.command("imgio_tool", "r.sgi"), s.dir / "running.log");
        ASSERT_TRUE(running.started());
        const std::string running_temp = running.stop_while_writing(s.out, {killed_temp});
        ASSERT_NE(running_temp, "") << kxtest::read_file(s.dir / "running.log");

        // Another picture into the same folder.
        const std::string small = s.dir / "small.0001.ras";
        ASSERT_TRUE(kxtest::write_file(small, sun_raster(16, 8)));
        std::vector<std::string> argv =
            std::string(next) == "sparkhost"
                ? std::vector<std::string>{kSparkhost, kInvert, "--clip", "0=" + s.dir / "small.####.ras", "--out",
                                           s.out + "/n.####.tif", "--frames", "1-1", "--quiet"}
                : std::vector<std::string>{kTool, "convert", small, s.out + "/n.0001.tif"};
        auto r = kxtest::run(argv, true);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(hidden(s.out), std::vector<std::string>{running_temp});
    }
}
