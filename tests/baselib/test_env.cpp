// Standard environment: home and standard directories, the rotating log, the
// banner, the lock file, the process count and exit handlers. Whatever
// changes process-wide state (standard error, signal handlers, at-exit
// routines) runs in a forked child.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <regex>
#include <set>
#include <string>

#include "kx_env.h"
#include "kx_files.h"
#include "kx_log.h"
#include "kxtest.h"

namespace {

// The tests call the environment functions either directly, with KX_HOME_DIR steering where the
// directories go, or inside a forked child whose exit status and output files carry the results
// back. A child that must stay alive reports ready once its setup is done; the parent then probes
// it, and sends either the go byte or a signal before collecting the status with wait(). Paths and
// names the child needs have to be set before the fork, because it works on its own copy of
// memory.
mode_t mode_of(const std::string& path) {
    struct stat st;
    // The mask drops the file type and keeps the permission bits; a path that cannot be examined
    // gives 0.
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

// access() follows symbolic links, so a link to a missing target counts as absent.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

// A forked child running body; its standard output and error go to the named
// files (when given), and it ends through exit() so that at-exit routines
// run. The parent talks to it through two pipes: the child's ready byte and
// the parent's go byte.
class Child {
public:
    // In the child this constructor never returns: body runs inside it and exit() follows. If a
    // pipe or the fork fails, pid_ stays -1 and the later checks on the child fail.
    Child(std::function<int(Child&)> body, const std::string& out = "", const std::string& err = "") {
        if (::pipe(to_parent_) != 0 || ::pipe(to_child_) != 0) return;
        // Unwritten buffer contents would be copied by the fork and written a second time when the
        // child exits.
        fflush(stdout);
        fflush(stderr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(to_parent_[0]);
            ::close(to_child_[1]);
            redirect(out, STDOUT_FILENO);
            redirect(err, STDERR_FILENO);
            // Besides running the at-exit routines, this keeps the child from carrying on with the
            // rest of the parent's test.
            exit(body(*this));
        }
        ::close(to_parent_[1]);
        ::close(to_child_[0]);
    }
    // A child not yet collected, for instance after a failed assertion, is killed and reaped, so
    // none outlives its test. SIGKILL works even where the child handles other signals.
    ~Child() {
        if (pid_ > 0 && status_ == kRunning) {
            ::kill(pid_, SIGKILL);
            wait();
        }
        ::close(to_parent_[0]);
        ::close(to_child_[1]);
    }

    // In the child.
    void ready() { (void)!::write(to_parent_[1], "r", 1); }
    // Blocks until the parent sends its byte; a closed pipe also ends the wait.
    void wait_for_go() {
        char c;
        (void)!::read(to_child_[0], &c, 1);
    }

    // In the parent.
    pid_t pid() const { return pid_; }
    // False when the child ends without reporting. The read then meets end of file, which works
    // only because the parent closed its own copy of the write end.
    bool await_ready() {
        char c;
        return ::read(to_parent_[0], &c, 1) == 1;
    }
    void go() { (void)!::write(to_child_[1], "g", 1); }
    // The status is fetched once and kept, so a second call, or the destructor, does not wait
    // again for a process already reaped.
    int wait() {
        if (status_ == kRunning && pid_ > 0) ::waitpid(pid_, &status_, 0);
        return status_;
    }

private:
    // An empty path leaves the inherited descriptor in place.
    static void redirect(const std::string& path, int fd) {
        if (path.empty()) return;
        int f = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        ::dup2(f, fd);
        ::close(f);
    }

    // Stands for "no status collected yet". Its low seven bits are not zero, so exit_code() does
    // not take it for a normal exit and returns -1.
    static constexpr int kRunning = -12345;
    pid_t pid_ = -1;
    int status_ = kRunning;
    int to_parent_[2] = {-1, -1};
    int to_child_[2] = {-1, -1};
};

// Real exit codes lie between 0 and 255, so -1 clearly means that the process did not end through
// an exit.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

class EnvTest : public ::testing::Test {
protected:
    std::string at(const std::string& name) const { return home_.dir() / name; }
    kxtest::ScopedKxHome home_;
};

TEST_F(EnvTest, StandardDirectoriesFollowTheHome) {
    struct Case { const char* home; int id; const char* expected; };  // home null: unset
    // 69 is the home itself, 70 its settings, 71 the variables below them and 73 the logs. Ids
    // without a directory, here 5 and 72, give a single space rather than null.
    const Case cases[] = {
        {nullptr, 71, "/usr/local/Brenvik/Settings/Variables"},
        {nullptr, 69, "/usr/local/Brenvik"},
        {"/srv/h", 71, "/srv/h/Settings/Variables"},
        {"/srv/h", 70, "/srv/h/Settings"},
        {"/srv/h", 73, "/srv/h/Logs"},
        {"", 71, "/Settings/Variables"},          // set but empty still counts as set
        {"", 69, ""},
        {"/srv/h/", 71, "/srv/h//Settings/Variables"},
        {"/srv/h", 5, " "},
        {"/srv/h", 72, " "},
    };
    // The variable changes on every turn and the answer has to follow, so a home remembered from
    // an earlier call would fail here.
    for (const Case& c : cases) {
        if (c.home == nullptr) unsetenv("KX_HOME_DIR");
        else setenv("KX_HOME_DIR", c.home, 1);
        EXPECT_STREQ(get_home_directory(), c.home == nullptr ? "/usr/local/Brenvik" : c.home);
        EXPECT_STREQ(get_standard_directory(c.id), c.expected) << (c.home ? c.home : "(unset)") << " " << c.id;
    }
    EXPECT_STREQ(get_system_directory(), "/");
    EXPECT_STREQ(round_get_mode(), "unknown");

    // A home too long for the buffer is refused rather than cut short.
    setenv("KX_HOME_DIR", std::string(KX_PATH_MAX, 'h').c_str(), 1);
    EXPECT_EQ(get_standard_directory(73), nullptr);
    EXPECT_FALSE(ensure_standard_environment());
}

TEST_F(EnvTest, EnsureStandardEnvironmentKeepsPermissions) {
    // With this mask a directory requested as 0777 comes out as 0755, the mode expected below; the
    // old mask is put back at the end.
    mode_t old = umask(022);
    ASSERT_EQ(::chmod(home_.home().c_str(), 0700), 0);
    EXPECT_TRUE(ensure_standard_environment());
    for (const char* sub : {"/Settings", "/Settings/Variables", "/Logs"})
        EXPECT_EQ(mode_of(home_.home() + sub), 0755u) << sub;
    EXPECT_EQ(mode_of(home_.home()), 0700u);  // not opened to group and others

    // A removed directory is made again on the next call.
    ASSERT_EQ(::rmdir((home_.home() + "/Logs").c_str()), 0);
    EXPECT_TRUE(ensure_standard_environment());
    EXPECT_TRUE(file_is_directory((home_.home() + "/Logs").c_str()));

    // A home that cannot be made is a failure.
    ASSERT_TRUE(kxtest::write_file(at("plain"), "x"));
    // A regular file stands where a parent directory is needed, so creation fails even for a
    // privileged user, which removing permissions would not ensure.
    setenv("KX_HOME_DIR", at("plain/home").c_str(), 1);
    EXPECT_FALSE(ensure_standard_environment());
    umask(old);
}

TEST_F(EnvTest, EnsureStandardDirectoryJoinsAndCreates) {
    std::string home = home_.home();
    setenv("KX_HOME_DIR", (home + "/").c_str(), 1);  // no doubled slash in the result
    char out[KX_PATH_MAX];
    // Compares pointers: the result is the caller's own buffer.
    EXPECT_EQ(ensure_standard_directory("Logs", "x.log", out), out);
    EXPECT_EQ(std::string(out), home + "/Logs/x.log");
    EXPECT_TRUE(file_is_directory((home + "/Logs").c_str()));

    // Without a buffer the function supplies the storage itself, and without a file name the
    // result ends in a slash.
    char* scratch = ensure_standard_directory("Other", nullptr, nullptr);
    ASSERT_NE(scratch, nullptr);
    EXPECT_EQ(std::string(scratch), home + "/Other/");

    // A name this long cannot fit the buffer together with the directory, and null is expected
    // instead of a shortened path.
    std::string long_file(KX_PATH_MAX, 'f');
    EXPECT_EQ(ensure_standard_directory("Logs", long_file.c_str(), out), nullptr);
    // Only the last level is made: a missing middle directory fails.
    EXPECT_EQ(ensure_standard_directory("no/such", "f", out), nullptr);
}

TEST_F(EnvTest, OpenLogKeepsTenPredecessors) {
    std::string logs = home_.home() + "/Logs";
    // Builds a child body that opens the log count times in one process and writes the run's
    // number into each, so a file's content tells which run it came from.
    auto open_logs = [](int first, int count) {
        return [first, count](Child&) {
            umask(022);
            char name[] = "app";
            for (int run = first; run < first + count; ++run) {
                // Success returns stderr itself, now leading to the log file.
                if (open_log(name) != stderr) return 1;
                kx_notify(KX_INFO, "run %d\n", run);
            }
            return 0;
        };
    };
    auto log_files = [&logs]() {
        std::set<std::string> names;
        // Looks past the limit of 10, so that a predecessor kept too long would show up in the
        // set.
        for (int k = 0; k <= 12; ++k) {
            std::string name = k == 0 ? "app.log" : "app." + std::to_string(k) + ".log";
            if (exists(logs + "/" + name)) names.insert(name);
        }
        return names;
    };

    Child two(open_logs(0, 2));
    ASSERT_EQ(exit_code(two.wait()), 0);
    // Run 0 was moved to app.1.log when run 1 opened its own log.
    EXPECT_EQ(log_files(), (std::set<std::string>{"app.log", "app.1.log"}));
    std::string current = kxtest::read_file(logs + "/app.log");
    EXPECT_NE(current.find("(app)"), std::string::npos) << current;
    EXPECT_NE(current.find("run 1\n"), std::string::npos) << current;
    EXPECT_EQ(current.find("run 0\n"), std::string::npos) << current;
    EXPECT_NE(kxtest::read_file(logs + "/app.1.log").find("run 0\n"), std::string::npos);
    EXPECT_EQ(mode_of(logs), 0755u);
    EXPECT_EQ(mode_of(logs + "/app.log"), 0644u);

    // Eleven more runs: thirteen in all, of which the newest eleven are kept.
    Child more(open_logs(2, 11));
    // After run 12, app.k.log holds run 12 - k: app.log has 12, app.10.log has 2, and runs 0 and 1
    // are gone.
    ASSERT_EQ(exit_code(more.wait()), 0);
    EXPECT_EQ(log_files().size(), 11u);
    EXPECT_FALSE(exists(logs + "/app.11.log"));
    for (int k = 0; k <= 10; ++k) {
        std::string name = k == 0 ? "app.log" : "app." + std::to_string(k) + ".log";
        std::string text = kxtest::read_file(logs + "/" + name);
        // The newline in the pattern keeps "run 1" from matching inside "run 12".
        EXPECT_NE(text.find("run " + std::to_string(12 - k) + "\n"), std::string::npos) << name << ": " << text;
    }
}

TEST_F(EnvTest, OpenLogFailureLeavesStandardErrorAlone) {
    ASSERT_TRUE(kxtest::write_file(at("plain"), "x"));
    std::string err = at("stderr.txt");
    // The child's standard error already goes to a file, so the line printed after the failed call
    // shows whether the stream was left pointing there.
    Child child(
        [this](Child&) {
            setenv("KX_HOME_DIR", at("plain/home").c_str(), 1);
            char name[] = "app";
            if (open_log(name) != nullptr) return 1;
            fprintf(stderr, "still here\n");
            return 0;
        },
        "", err);
    EXPECT_EQ(exit_code(child.wait()), 0);
    EXPECT_NE(kxtest::read_file(err).find("still here\n"), std::string::npos);
}

TEST_F(EnvTest, StartupBannerOnOutputAndLog) {
    std::string out = at("stdout.txt");
    std::string err = at("stderr.txt");
    Child child(
        [](Child&) {
            char title[] = "Brenvik Test V1";
            char date[] = "Jan  1 2024";
            char time[] = "12:00:00";
            startup_info(title, date, time);
            startup_info(nullptr, date, time);  // nothing printed
            startup_info_c(title);
            return 0;
        },
        out, err);
    ASSERT_EQ(exit_code(child.wait()), 0);
    // The first block comes from startup_info, the second from startup_info_c, which has no build
    // line. The underline has as many signs as the title has letters, 15 here.
    EXPECT_EQ(kxtest::read_file(out),
              "\nBrenvik Test V1\n===============\n[Built on: Jan  1 2024 at 12:00:00]\n\n"
              "\nBrenvik Test V1\n===============\n\n");
    std::string log = kxtest::read_file(err);
    // Only the title line carries a time and a kind; the lines continuing the message have blanks
    // in their place. The whole log must match, so the call with a null title may add nothing.
    std::regex banner(
        "\\(Kx LIB\\) [0-9:.]+ INFO : Brenvik Test V1\n"
        "\\(Kx LIB\\) +: ===============\n"
        "\\(Kx LIB\\) +: \\[Built on: Jan  1 2024 at 12:00:00\\]\n"
        "\\(Kx LIB\\) [0-9:.]+ INFO : Brenvik Test V1\n"
        "\\(Kx LIB\\) +: ===============\n");
    EXPECT_TRUE(std::regex_match(log, banner)) << log;
    // The child did nothing but print the banner, so the startup call made the standard
    // directories too.
    EXPECT_TRUE(file_is_directory((home_.home() + "/Settings/Variables").c_str()));
}

TEST_F(EnvTest, ProgramLockIsExclusiveAndRemovedAtExit) {
    // A fresh identifier in the name keeps test runs on the same machine from meeting each other's
    // lock.
    char* id = uuid_new();
    std::string name = "kxtest-lock-" + std::string(id);
    uuid_delete(id);
    std::string path = "/tmp/" + name;

    Child holder([&name](Child& self) {
        // program_lock takes a writable string, hence the copy with its own terminator.
        std::vector<char> n(name.begin(), name.end());
        n.push_back('\0');
        if (!program_lock(n.data(), nullptr, 0)) return 1;
        self.ready();
        self.wait_for_go();
        return 0;  // a normal exit removes the lock
    });
    // From here on the child holds the lock and keeps it until the go byte arrives.
    ASSERT_TRUE(holder.await_ready());

    std::vector<char> n(name.begin(), name.end());
    n.push_back('\0');
    char info[256] = "untouched";
    EXPECT_FALSE(program_lock(n.data(), info, sizeof info));
    // The refused caller is told the holder's process id and a date in the style of ctime, for
    // example "4321 Mon Jan  1 12:00:00 2024" and a newline.
    std::regex holder_line(std::to_string(holder.pid()) + " \\w{3} \\w{3} [ 0-9]\\d \\d\\d:\\d\\d:\\d\\d \\d{4}\n");
    EXPECT_TRUE(std::regex_match(info, holder_line)) << info;
    EXPECT_EQ(mode_of(path), 0644u);
    char small[8];
    EXPECT_FALSE(program_lock(n.data(), small, sizeof small));
    // The text is cut to fit: 7 characters and the terminator fill the 8 bytes.
    EXPECT_EQ(strlen(small), 7u);

    holder.go();
    EXPECT_EQ(exit_code(holder.wait()), 0);
    EXPECT_FALSE(exists(path));
    ::unlink(path.c_str());
}

TEST_F(EnvTest, ProgramCountComesFromTheProcessTable) {
    // A name of our own, so that nothing else on the machine can match it.
    char name[16];
    // Three letters and eight hex digits make 11 characters, within the 15 that Linux keeps of a
    // process name. Multiplying by an odd number modulo 2^32 gives different process ids different
    // names.
    snprintf(name, sizeof name, "kxb%08x", static_cast<unsigned>(getpid()) * 2654435761u);
    Child sleeper([&name](Child& self) {
        prctl(PR_SET_NAME, name, 0, 0, 0);
        self.ready();
        self.wait_for_go();
        return 0;
    });
    // The child has to be renamed before it can be counted, so the parent waits for its byte.
    ASSERT_TRUE(sleeper.await_ready());

    std::string upper(name);
    for (char& ch : upper) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(is_program_running(upper.data()), 1);  // case does not matter
    sleeper.go();
    EXPECT_EQ(exit_code(sleeper.wait()), 0);
    // Counted only after wait() has reaped the child, as an unreaped process would still be in the
    // process table.
    EXPECT_EQ(is_program_running(name), 0);

    char no_such[] = "no-such-prog";
    EXPECT_EQ(is_program_running(no_such), 0);
}

// Exit handlers append their tag to this file, so the parent can read the
// order in which a child ran them.
std::string g_trace_path;
// Opens, appends and closes on each call, so every tag is in the file even if the process ends
// right after the handler.
void trace_handler(void* tag) {
    FILE* f = fopen(g_trace_path.c_str(), "a");
    if (f == nullptr) return;
    fputs(static_cast<const char*>(tag), f);
    fclose(f);
}

TEST_F(EnvTest, SignalsRunExitHandlersInReverseOrder) {
    struct Case { int sig; int status; const char* report; };
    // The exit status follows the kind of signal: 1 for an interruption by the user, 2 for a fatal
    // error, 3 for a quota or an alarm.
    const Case cases[] = {
        {SIGTERM, 1, "SIGNAL: Interrupted by user (signal 15)"},
        {SIGINT, 1, "SIGNAL: Interrupted by user (signal 2)"},
        {SIGTSTP, 1, "SIGNAL: Interrupted by user (signal 20)"},
        {SIGSEGV, 2, "SIGNAL: Fatal internal error (signal 11)"},
        {SIGFPE, 2, "SIGNAL: Fatal internal error (signal 8)"},
        {SIGXFSZ, 3, "SIGNAL: Quota exceeded (signal 25)"},
        {SIGALRM, 3, "SIGNAL: Alarm call (signal 14)"},
    };
    for (const Case& c : cases) {
        // Set before the fork, since the child's handler reads its own copy. The signal number in
        // the names keeps the cases from reading each other's files.
        g_trace_path = at("trace-" + std::to_string(c.sig));
        std::string out = at("out-" + std::to_string(c.sig));
        std::string err = at("err-" + std::to_string(c.sig));
        Child child(
            [](Child& self) {
                kx_notify_setlevel(4);  // the DEBUG reports are wanted too
                install_exit_signal_handlers();
                register_exit_handler(trace_handler, const_cast<char*>("A"));
                // A null handler is skipped, so it leaves no trace between B and A.
                register_exit_handler(nullptr, const_cast<char*>("ignored"));
                register_exit_handler(trace_handler, const_cast<char*>("B"));
                self.ready();
                // pause() returns after a handled signal, so the loop makes sure that only the
                // signal handling itself can end the child.
                for (;;) pause();
                return 99;
            },
            out, err);
        // A signal sent before the handlers are in place would kill the child by default action,
        // and exit_code() would give -1.
        ASSERT_TRUE(child.await_ready());
        ::kill(child.pid(), c.sig);
        int status = child.wait();
        EXPECT_EQ(exit_code(status), c.status) << "signal " << c.sig << " raw status " << status;
        EXPECT_EQ(kxtest::read_file(g_trace_path), "BA") << "signal " << c.sig;
        EXPECT_EQ(kxtest::read_file(out), "In call_exit_handlers_abend( " + std::to_string(c.sig) + " )\n");
        EXPECT_NE(kxtest::read_file(err).find(c.report), std::string::npos) << kxtest::read_file(err);
    }
}

TEST_F(EnvTest, RegisteringLeavesSignalsToTheProgram) {
    g_trace_path = at("trace");

    // A normal exit runs the handlers, most recent first.
    Child normal([](Child&) {
        register_exit_handler(trace_handler, const_cast<char*>("1"));
        register_exit_handler(trace_handler, const_cast<char*>("2"));
        register_exit_handler(trace_handler, const_cast<char*>("3"));
        return 7;
    });
    EXPECT_EQ(exit_code(normal.wait()), 7);
    EXPECT_EQ(kxtest::read_file(g_trace_path), "321");

    // Without the program asking, registration installs no signal handler:
    // a plug-in must not take the host's signals over.
    ::unlink(g_trace_path.c_str());
    Child plain([](Child& self) {
        register_exit_handler(trace_handler, const_cast<char*>("X"));
        struct sigaction now;
        // With a null new action the call only asks for the current one and changes nothing.
        sigaction(SIGTERM, nullptr, &now);
        if (now.sa_handler != SIG_DFL) return 1;
        self.ready();
        for (;;) pause();
        return 99;
    });
    ASSERT_TRUE(plain.await_ready());
    ::kill(plain.pid(), SIGTERM);
    int status = plain.wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "raw status " << status;
    // Death by an uncaught signal skips the at-exit routines, so the handler must not have written
    // its file.
    EXPECT_FALSE(exists(g_trace_path));

    // exit_wait ends the process with the code, through the handlers.
    Child waiting([](Child&) {
        register_exit_handler(trace_handler, const_cast<char*>("W"));
        // Ends the process here: the expected code is 5, not the 0 of the return below.
        exit_wait_c(5);
        return 0;
    });
    EXPECT_EQ(exit_code(waiting.wait()), 5);
    EXPECT_EQ(kxtest::read_file(g_trace_path), "W");
}

}  // namespace
