// Small helpers shared by every test executable: a private temporary
// directory, running a command and capturing its output, whole-file I/O.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace kxtest {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const { return path_; }
    std::string operator/(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

// Points KX_HOME_DIR, DIR_KX, TERVANT_WORK_AREA and KX_HELP_BROWSER into a
// temporary directory for the life of the object, so that nothing a test
// does reaches the real home directory. Restores the old values afterwards.
class ScopedKxHome {
public:
    ScopedKxHome();
    ~ScopedKxHome();
    const std::string& home() const { return home_; }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    std::string home_;
    std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

struct CommandResult {
    int status = -1;        // exit status, or -1 when the command did not exit normally
    std::string output;     // standard output (and standard error when merged)
    bool timed_out = false; // ended by the time limit
};

// The time a command run by run() or run_shell() may take unless the caller
// says otherwise: far beyond any render or tool run of the suites under the
// sanitizers, and well inside CTest's 300 s, so that a command that hangs
// fails its test with a message rather than the whole test being killed
// with the processes it started left running.
constexpr int kRunTimeLimitSecs = 120;

struct RunOptions {
    bool merge_stderr = false;
    int time_limit_secs = kRunTimeLimitSecs;
    // A daemon the command starts may outlive it (the daemon test ends it
    // itself); otherwise nothing the command started is left running.
    bool leave_detached = false;
};

// Runs argv[0] with the given arguments (no shell), standard output captured;
// standard error is captured too when merge_stderr is set. The command runs
// in a process group of its own. When the time limit passes, that group and
// every process started from the command, a daemon that detached into a
// session of its own included, are killed: status -1, timed_out set and a
// line saying so at the end of the output. Any of them still running when
// the command has ended are killed as well, unless leave_detached is set.
CommandResult run(const std::vector<std::string>& argv, const RunOptions& options);
CommandResult run(const std::vector<std::string>& argv, bool merge_stderr = false);

// Starts `program` in the background with the arguments `argv` (argv[0]
// included), standard output (and standard error when merge_stderr is set)
// into the file `out_path`, in this process's environment with the entries
// of `env` ("NAME=value") set. It is killed when the thread that started it
// ends, and so when the test process ends however it ends (a crash, CTest's
// time limit): a service a test started never outlives the test. Call it
// from the test's own thread. The pid, or -1.
pid_t start_background(const std::string& program, const std::vector<std::string>& argv,
                       const std::string& out_path, bool merge_stderr = false,
                       const std::vector<std::string>& env = {});

// True when process `pid` is running (neither gone nor a zombie).
bool process_running(pid_t pid);
// True when the environment of process `pid` holds exactly `entry`
// ("NAME=value"); false when it cannot be read.
bool process_environ_has(pid_t pid, const std::string& entry);

// Runs a shell command line (for test fixtures built with outside tools).
CommandResult run_shell(const std::string& command, bool merge_stderr = false);

// True when the named program is on PATH (or is an absolute path that exists).
bool have_program(const std::string& name);

std::string read_file(const std::string& path);
bool write_file(const std::string& path, const std::string& bytes);

// A TCP port on 127.0.0.1 that was free a moment ago.
int free_tcp_port();

// A loopback port held for the life of the object by a listener that takes
// connections into its backlog and never says a word: a mute service, or a
// port some other program holds. port() is -1 when none could be had.
class SilentListener {
public:
    SilentListener();
    ~SilentListener();
    SilentListener(const SilentListener&) = delete;
    SilentListener& operator=(const SilentListener&) = delete;
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = -1;
};

// For the life of the object this process may write files of at most the
// given size, and a write past it fails (EFBIG) instead of killing the
// process: a full disk on demand.
class ScopedFileSizeLimit {
public:
    explicit ScopedFileSizeLimit(unsigned long bytes);
    ~ScopedFileSizeLimit();
    ScopedFileSizeLimit(const ScopedFileSizeLimit&) = delete;
    ScopedFileSizeLimit& operator=(const ScopedFileSizeLimit&) = delete;

private:
    unsigned long old_soft_ = 0;
    void (*old_handler_)(int) = nullptr;
};

}  // namespace kxtest
