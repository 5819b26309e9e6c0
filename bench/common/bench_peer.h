// Peers timed beside our code: a script run in Debian's Python that prints
// its own seconds per call.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace kxbench {

// Always this interpreter: it is the one with numpy, OpenCV and friends.
constexpr const char* kPython = "/usr/bin/python3";

// Runs `python3 -c script args...` and returns its printed seconds per call,
// or a negative value when the peer is missing or failed.
double run_peer(const std::string& script, const std::vector<std::string>& args);

// A peer that stays up: one interpreter, started at the first call, runs
// `script`, which reads one request a line on its standard input and
// answers each with the seconds its work took, on a line of its own: the
// peer's calls are timed in one warm process, as our side's are. The
// interpreter ends when the object goes.
class PeerProcess {
 public:
  explicit PeerProcess(std::string script) : script_(std::move(script)) {}
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // The seconds the peer answers for `request` (one line, no newline), or a
  // negative value when the peer is missing or failed; after a failure
  // every later call fails too.
  double call(const std::string& request);

 private:
  bool start();
  std::string script_;
  int pid_ = -1;
  int fd_ = -1;
  bool failed_ = false;
  std::string pending_;  // what the peer wrote past its last answer
};

// A loopback TCP port nobody listens on just now, for a service the bench
// starts.
int free_loopback_port();

}  // namespace kxbench
