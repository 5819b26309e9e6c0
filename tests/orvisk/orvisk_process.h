// The orvisk program as the end-to-end tests run it: started in the
// foreground on a free loopback port with its home in the test's temporary
// directory, its standard output in a file there, and stopped by its pid.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "kxtest.h"

extern char** environ;

namespace orvisktest {

// One UDP probe; true when the service answered within the wait.
inline bool ping_answered(int port, std::string* reply = nullptr, int wait_ms = 100) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  if (s < 0) return false;
  timeval tv{wait_ms / 1000, (wait_ms % 1000) * 1000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buf[1024];
  ssize_t got = -1;
  if (sendto(s, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0)
    got = recv(s, buf, sizeof buf, 0);
  close(s);
  if (got > 0 && reply) reply->assign(buf, static_cast<size_t>(got));
  return got > 0;
}

// Waits (bounded) for a child to end; its exit status, or -1 when it did
// not exit normally in time.
inline int wait_exit(pid_t pid, int seconds) {
  for (int i = 0; i < seconds * 20; ++i) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return -1;
}

// "orvisk -noservice -p PORT" and the given options; standard output goes
// to `out`. With `file_blocks` the program runs under that file-size limit
// (512-byte blocks, as the shell's ulimit -f counts them). The pid once it
// answers pings, or -1.
inline pid_t start_orvisk(int port, const std::vector<std::string>& options, const std::string& out,
                          unsigned long file_blocks = 0) {
  std::vector<std::string> args = {ORVISK_PROGRAM, "-noservice", "-p", std::to_string(port)};
  args.insert(args.end(), options.begin(), options.end());
  if (file_blocks) {
    std::string line = "ulimit -f " + std::to_string(file_blocks) + " && exec";
    for (const std::string& a : args) line += " '" + a + "'";
    args = {"/bin/sh", "-c", line};
  }
  // Bound to this process: a test killed by CTest's time limit takes its
  // service with it.
  const pid_t pid = kxtest::start_background(args[0], args, out);
  if (pid < 0) return -1;
  for (int i = 0; i < 100 && !ping_answered(port); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (ping_answered(port)) return pid;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

// Command lines the service must refuse are run under this limit: a
// refusal takes a moment, and one wrongly let through starts a live
// service, which the limit then ends with everything it started, so that
// its test fails instead of waiting for ever.
constexpr int kStartLimitSecs = 20;

// Runs the program with these arguments (no -noservice or port of its own),
// standard error merged, under kStartLimitSecs.
inline kxtest::CommandResult run_orvisk(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ORVISK_PROGRAM};
  argv.insert(argv.end(), args.begin(), args.end());
  kxtest::RunOptions options;
  options.merge_stderr = true;
  options.time_limit_secs = kStartLimitSecs;
  return kxtest::run(argv, options);
}

// Holds a loopback port for the life of the object when it can be had, so
// that a service started on it fails at the bind (status 231) at once: a
// port check that wrongly lets the port through then ends its case quickly
// instead of starting a live service. When the port cannot be had, someone
// else holds it, to the same effect.
class HeldPort {
 public:
  explicit HeldPort(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 1) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  ~HeldPort() {
    if (fd_ >= 0) close(fd_);
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;

 private:
  int fd_ = -1;
};

// The orvisk processes still running whose home is `home`: those a test
// with that (private) home has started.
inline std::vector<pid_t> orvisks_with_home(const std::string& home) {
  std::vector<pid_t> found;
  const std::string wanted = std::string("KX_HOME_DIR=") + home;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    const std::string dir = std::string("/proc/") + e->d_name;
    char exe[4096] = {};
    if (readlink((dir + "/exe").c_str(), exe, sizeof exe - 1) <= 0) continue;
    if (std::string(exe).find("orvisk") == std::string::npos) continue;
    if (kxtest::process_running(pid) && kxtest::process_environ_has(pid, wanted)) found.push_back(pid);
  }
  closedir(proc);
  return found;
}

// SIGTERM, then SIGKILL when the service has not ended within ten seconds.
inline void stop_orvisk(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  if (wait_exit(pid, 10) == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

}  // namespace orvisktest
