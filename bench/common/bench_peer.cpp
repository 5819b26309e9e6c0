/*
 * Python children are started with posix_spawn, and the text they print is turned into seconds:
 * once per process through a pipe, or repeatedly over a socket pair. A PeerProcess starts its
 * child on the first call, then sends one line and reads one line in turn, so requests never
 * overlap. The first failure is kept in a flag, after which a call returns -1 without touching the
 * child.
 */
#include "bench_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

extern char** environ;

namespace kxbench {

double run_peer(const std::string& script, const std::vector<std::string>& args) {
    int fd[2];
    if (pipe(fd) != 0) return -1;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclose(&actions, fd[0]);
    posix_spawn_file_actions_adddup2(&actions, fd[1], 1);
    posix_spawn_file_actions_addclose(&actions, fd[1]);
    std::vector<std::string> argv = {kPython, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // These pointers reach into argv's strings, so argv must not change until the spawn returns.
    for (auto& a : argv) raw.push_back(a.data());
    raw.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawn(&pid, kPython, &actions, nullptr, raw.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // Until the parent drops its own write end, the read loop would never see end of file.
    close(fd[1]);
    std::string out;
    char buf[256];
    ssize_t n;
    while (rc == 0 && (n = read(fd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    close(fd[0]);
    if (rc != 0) return -1;
    // The output is drained before this wait, so a child that fills the pipe cannot block while
    // the parent waits for its exit.
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
    return std::strtod(out.c_str(), nullptr);
}

PeerProcess::~PeerProcess() {
  if (fd_ >= 0) close(fd_);  // the script's input ends, and so does it
  if (pid_ > 0) {
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

// The peer's standard input and output are one end of a socket pair, so
// that a peer that has died is a failed send, not a SIGPIPE.
bool PeerProcess::start() {
  int ends[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, ends) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 0);
  posix_spawn_file_actions_adddup2(&actions, ends[1], 1);
  // A copy of the parent's end left open in the child would keep its input from ending when the
  // destructor closes fd_.
  posix_spawn_file_actions_addclose(&actions, ends[0]);
  posix_spawn_file_actions_addclose(&actions, ends[1]);
  std::vector<std::string> argv = {kPython, "-c", script_};
  std::vector<char*> raw;
  for (auto& a : argv) raw.push_back(a.data());
  raw.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, kPython, &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(ends[1]);
  if (rc != 0) {
    close(ends[0]);
    return false;
  }
  // Set only once the spawn has succeeded, so a negative pid_ still means no child.
  pid_ = pid;
  fd_ = ends[0];
  return true;
}

double PeerProcess::call(const std::string& request) {
  if (failed_) return -1;
  if (pid_ < 0 && !start()) {
    failed_ = true;
    return -1;
  }
  const std::string line = request + "\n";
  for (size_t sent = 0; sent < line.size();) {
    const ssize_t n = send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      failed_ = true;
      return -1;
    }
    sent += static_cast<size_t>(n);
  }
  size_t end;
  // An answer may arrive in pieces: "0.01" and then "25\n" are joined in pending_ and read as
  // 0.0125.
  while ((end = pending_.find('\n')) == std::string::npos) {
    char buf[256];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      failed_ = true;
      return -1;
    }
    pending_.append(buf, static_cast<size_t>(n));
  }
  const std::string answer = pending_.substr(0, end);
  pending_.erase(0, end + 1);
  char* stop = nullptr;
  const double seconds = std::strtod(answer.c_str(), &stop);
  // The first test catches an answer with no number in it; the negated comparison rejects NaN as
  // well as negative values.
  if (stop == answer.c_str() || !(seconds >= 0)) {
    failed_ = true;
    return -1;
  }
  return seconds;
}

int free_loopback_port() {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) return 0;
    sockaddr_in a{};
    // The port stays zero, which lets the kernel pick a free one; getsockname then reads it back.
    // Closing the socket gives up the reservation, and 0 is returned on failure.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(s);
    return port;
}

}  // namespace kxbench
