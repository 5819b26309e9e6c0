/*
 * Starts commands for tests, collects what they print and clears up the processes they leave, and
 * provides objects that set up scratch state and undo it when destroyed. In run(), a spawned
 * command gets a pipe for its output and a tag in its environment; the pipe is drained first, then
 * the command is waited for, then leftovers are found by scanning /proc for the tag.
 * start_background() instead forks a child that the kernel kills with its parent. ScopedKxHome and
 * ScopedFileSizeLimit change state of the whole process, which commands started meanwhile inherit,
 * so overlapping objects must be destroyed in reverse order.
 */
#include "kxtest.h"

#include <arpa/inet.h>
#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

extern char** environ;

namespace kxtest {

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/kxtest.XXXXXX";
    // mkdtemp writes the chosen name over the X's, so it needs a writable, NUL-terminated copy.
    std::vector<char> buf(tmpl.begin(), tmpl.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    std::error_code ec;
    // Tests may leave read-only directories behind; make them writable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // chmod follows symbolic links, so links are skipped to keep it inside the tree. A
        // directory is changed when it is visited, before the next increment descends into it.
        if (it->is_directory(ec) && !it->is_symlink(ec))
            ::chmod(it->path().c_str(), 0755);
    }
    std::filesystem::remove_all(path_, ec);
}

namespace {
const char* kVars[] = {"KX_HOME_DIR", "DIR_KX", "TERVANT_WORK_AREA", "KX_HELP_BROWSER"};
}

ScopedKxHome::ScopedKxHome() {
    home_ = dir_ / "home";
    ::mkdir(home_.c_str(), 0755);
    // The flag tells an unset variable from an empty one: unset is saved as {false, ""} and later
    // unset again. The value is copied because setenv may invalidate what getenv returned.
    for (const char* name : kVars) {
        const char* old = std::getenv(name);
        saved_.push_back({name, {old != nullptr, old ? old : ""}});
    }
    setenv("KX_HOME_DIR", home_.c_str(), 1);
    // Unlike home, these three paths are set without being created.
    setenv("DIR_KX", (dir_ / "dirkx").c_str(), 1);
    setenv("TERVANT_WORK_AREA", (dir_ / "workarea").c_str(), 1);
    setenv("KX_HELP_BROWSER", (dir_ / "browser").c_str(), 1);
}

// The variables are restored before dir_ is destroyed, since members go after the destructor body.
ScopedKxHome::~ScopedKxHome() {
    for (auto& [name, val] : saved_) {
        if (val.first) setenv(name.c_str(), val.second.c_str(), 1);
        else unsetenv(name.c_str());
    }
}

namespace {

// Every process a run starts carries this variable, with a value of that
// run's own, in its environment: it is how the run finds them again, even a
// daemon that has left the process group and the session.
constexpr const char kRunTagName[] = "KXTEST_RUN_TAG";

// In process 4711 the first tag is KXTEST_RUN_TAG=4711.1 and the second ends in 4711.2. The atomic
// counter keeps runs on different threads apart, the pid keeps test processes apart.
std::string next_run_tag() {
    static std::atomic<unsigned> count{0};
    return std::string(kRunTagName) + "=" + std::to_string(getpid()) + "." + std::to_string(++count);
}

// The processes whose environment holds exactly `tag`.
std::vector<pid_t> processes_tagged(const std::string& tag) {
    std::vector<pid_t> found;
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator("/proc", ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // Entries of /proc that are not plain numbers, such as self, are not processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = static_cast<pid_t>(std::stol(name));
        if (pid != getpid() && process_environ_has(pid, tag)) found.push_back(pid);
    }
    return found;
}

// Kills every process still carrying the tag, and waits (bounded) until
// they are gone.
void kill_tagged(const std::string& tag) {
    // A process can fork between the scan and its kill, and the child inherits the tag, so the
    // scan is repeated. Each round waits at most 100 times 20 ms, about 2 s.
    for (int round = 0; round < 3; ++round) {
        std::vector<pid_t> left = processes_tagged(tag);
        if (left.empty()) return;
        for (pid_t pid : left) ::kill(pid, SIGKILL);
        for (int i = 0; i < 100; ++i) {
            bool any = false;
            for (pid_t pid : left) any = any || process_running(pid);
            if (!any) break;
            usleep(20000);
        }
    }
}

double seconds_now() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

}  // namespace

pid_t start_background(const std::string& program, const std::vector<std::string>& argv,
                       const std::string& out_path, bool merge_stderr,
                       const std::vector<std::string>& env) {
    if (argv.empty()) return -1;
    // Everything the child needs is made before the fork: after it, in a
    // process with threads, only async-signal-safe calls.
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (char** e = environ; *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // The compared length includes the '=': for PATH=/bin it is 5, so an entry for PATHX does
        // not replace PATH.
        const size_t name = eq ? size_t(eq - *e) + 1 : std::strlen(*e);
        bool replaced = false;
        for (const std::string& set : env) replaced = replaced || set.compare(0, name, *e, name) == 0;
        if (!replaced) envp.push_back(*e);
    }
    for (const std::string& set : env) envp.push_back(const_cast<char*>(set.c_str()));
    envp.push_back(nullptr);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    // The parent returns here, with -1 if fork failed. Later failures in the child show up only as
    // exit status 127, which the caller sees by waiting for the pid.
    if (pid != 0) return pid;
    // The death signal covers only a parent that dies after prctl. If it died earlier, getppid()
    // no longer matches the pid taken before the fork, and the child quits.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) _exit(127);
    const int fd = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || dup2(fd, 1) < 0 || (merge_stderr && dup2(fd, 2) < 0)) _exit(127);
    // execve does not search PATH, so program must be a path, unlike argv[0] in run().
    execve(program.c_str(), args.data(), envp.data());
    _exit(127);
}

bool process_running(pid_t pid) {
    const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The state letter follows the parenthesised command name, which may itself contain ')', hence
    // the last one: in "12 (a) b) Z" it is at 8 and the state at 10. A vanished process reads as
    // an empty string and gives false.
    const size_t paren = stat.rfind(')');
    return paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] != 'Z';
}

bool process_environ_has(pid_t pid, const std::string& entry) {
    // Read with plain calls: every run reads every process's environment.
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/environ", static_cast<int>(pid));
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::string env;
    char buf[16384];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) env.append(buf, size_t(n));
    ::close(fd);
    // Entries are separated by NUL bytes and compared whole, so a tag ending in .1 does not match
    // one ending in .10.
    for (size_t at = 0; at < env.size();) {
        size_t end = env.find('\0', at);
        if (end == std::string::npos) end = env.size();
        if (env.compare(at, end - at, entry) == 0) return true;
        at = end + 1;
    }
    return false;
}

CommandResult run(const std::vector<std::string>& argv, bool merge_stderr) {
    RunOptions options;
    options.merge_stderr = merge_stderr;
    return run(argv, options);
}

CommandResult run(const std::vector<std::string>& argv, const RunOptions& options) {
    CommandResult result;
    int pipefd[2];
    // Close-on-exec keeps commands started by other threads from inheriting the write end, which
    // would delay end of file here.
    if (argv.empty() || pipe2(pipefd, O_CLOEXEC) != 0) return result;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    if (options.merge_stderr) posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Group 0 makes the child's pid its group id, so kill(-pid) reaches the group without hitting
    // the test.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string tag = next_run_tag();
    std::vector<char*> env;
    const size_t tag_name = sizeof kRunTagName - 1;
    // An inherited tag is dropped so that the command carries just this run's. The character after
    // the name is read only once the name has matched, so the index stays within the string.
    for (char** e = environ; *e; ++e)
        if (std::strncmp(*e, kRunTagName, tag_name) != 0 || (*e)[tag_name] != '=') env.push_back(*e);
    env.push_back(const_cast<char*>(tag.c_str()));
    env.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), env.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    // While this process held the write end, read could not report end of file.
    close(pipefd[1]);
    if (rc != 0) {
        close(pipefd[0]);
        return result;
    }
    // Output until every holder of the pipe has closed it, as long as the
    // time limit allows.
    const double deadline = seconds_now() + options.time_limit_secs;
    char buf[65536];
    // A daemon that keeps the pipe open holds this loop until the limit, even after the command
    // has ended and even with leave_detached.
    for (;;) {
        const double left = deadline - seconds_now();
        if (left <= 0.0) {
            result.timed_out = true;
            break;
        }
        pollfd p{pipefd[0], POLLIN, 0};
        // Adding 1 rounds up: with 0.4 ms left, poll waits 1 ms instead of spinning on a timeout
        // of 0.
        const int ready = poll(&p, 1, static_cast<int>(left * 1000.0) + 1);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        const ssize_t n = read(pipefd[0], buf, sizeof buf);
        if (n > 0) {
            result.output.append(buf, size_t(n));
        } else if (n == 0 || errno != EINTR) {
            break;
        }
    }
    close(pipefd[0]);
    // The command itself, within what is left of the limit: its pidfd
    // becomes readable when it ends.
    int status = 0;
    pid_t ended = 0;
    // If this fails, the loop below falls back to checking every millisecond.
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    while (!result.timed_out) {
        ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid || (ended < 0 && errno != EINTR)) break;
        const double left = deadline - seconds_now();
        if (left <= 0.0) {
            result.timed_out = true;
        } else if (pidfd >= 0) {
            pollfd p{pidfd, POLLIN, 0};
            poll(&p, 1, static_cast<int>(left * 1000.0) + 1);
        } else {
            usleep(1000);
        }
    }
    if (pidfd >= 0) close(pidfd);
    if (result.timed_out) {
        ::kill(-pid, SIGKILL);
        // The group kill catches members that dropped the tag, this one those that left the group.
        // The command is reaped only afterwards, so its pid cannot have been reused by then.
        kill_tagged(tag);
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        result.status = -1;
        result.output += "\n[kxtest: " + argv[0] + " killed after the time limit of " +
                         std::to_string(options.time_limit_secs) + " s]\n";
        return result;
    }
    if (!options.leave_detached) kill_tagged(tag);
    // A command ended by a signal gives -1 with timed_out still false.
    result.status = ended == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

CommandResult run_shell(const std::string& command, bool merge_stderr) {
    return run({"/bin/sh", "-c", command}, merge_stderr);
}

bool have_program(const std::string& name) {
    if (name.find('/') != std::string::npos) return access(name.c_str(), X_OK) == 0;
    const char* path = std::getenv("PATH");
    std::stringstream ss(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(ss, dir, ':')) {
        // Empty PATH elements are skipped, not taken as the current directory.
        if (!dir.empty() && access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    }
    return false;
}

// A missing file gives an empty string, just as an empty file does.
std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool write_file(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

int free_tcp_port() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose; getsockname then reads the choice back.
    addr.sin_port = 0;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        socklen_t len = sizeof addr;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) port = ntohs(addr.sin_port);
    }
    close(fd);
    return port;
}

SilentListener::SilentListener() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The kernel completes connections into the backlog without accept being called. If a step
    // fails, port_ stays -1 and the destructor still closes the socket.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && listen(fd_, 8) == 0 &&
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port_ = ntohs(addr.sin_port);
}

SilentListener::~SilentListener() {
    if (fd_ >= 0) close(fd_);
}

ScopedFileSizeLimit::ScopedFileSizeLimit(unsigned long bytes) {
    // The signal is ignored before the limit drops and restored after it is lifted, so no write
    // meets the limit with the old handler in place.
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    old_soft_ = limit.rlim_cur;
    // Only the soft limit moves; lowering the hard one could not be undone without privilege.
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

ScopedFileSizeLimit::~ScopedFileSizeLimit() {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = old_soft_;
    setrlimit(RLIMIT_FSIZE, &limit);
    std::signal(SIGXFSZ, old_handler_);
}

}  // namespace kxtest
