// Peers timed beside our code: a script run in Debian's Python that prints
// its own seconds per call.
#pragma once

#include <string>
#include <vector>

namespace kxbench {

// Always this interpreter: it is the one with numpy, OpenCV and friends.
constexpr const char* kPython = "/usr/bin/python3";

// Runs `python3 -c script args...` and returns its printed seconds per call,
// or a negative value when the peer is missing or failed.
double run_peer(const std::string& script, const std::vector<std::string>& args);

// A loopback TCP port nobody listens on just now, for a service the bench
// starts.
int free_loopback_port();

}  // namespace kxbench
