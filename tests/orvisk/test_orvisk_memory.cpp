// The orvisk program when memory runs out: every allocation it makes from
// its start, and every one a flow request makes, failed in turn by the
// preloaded injector (orvisk_allocfail.py runs the sweep); and threads that
// cannot start. It either refuses to start with a message, or serves, answers
// a failed request at once, serves its other clients and stops on SIGTERM.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kxtest.h"
#include "orvisk_process.h"

namespace {

const std::string kSweep = std::string(KX_SOURCE_DIR) + "/tests/orvisk/orvisk_allocfail.py";

#ifdef KX_FAILALLOC_LIBRARY
const char* const kInjector = KX_FAILALLOC_LIBRARY;
#else
const char* const kInjector = nullptr;
#endif

// A sweep: the phase allocations are counted from, whether only the N-th
// fails or every one from it on, and the most runs.
struct Sweep {
  const char* phase;
  const char* mode;
  const char* runs;
};

class OrviskMemory : public ::testing::TestWithParam<Sweep> {};

// Counted from the start, N also reaches the pings and the first client's
// requests; counted from the first request, every allocation of a flow
// with its warps: about two hundred runs with one allocation failed, each
// a service of its own, and a spread of runs where every allocation from
// the N-th on fails.
TEST_P(OrviskMemory, EachAllocationFailedInTurnIsRefusedOrServed) {
  if (!kInjector || !std::filesystem::exists(kInjector))
    GTEST_SKIP() << "the allocation-failure injector is built only without the sanitizers";
  kxtest::TempDir work;
  const Sweep& s = GetParam();
  kxtest::CommandResult r = kxtest::run({KX_PYTHON, kSweep, s.phase, ORVISK_PROGRAM, kInjector, work.path(),
                                         "--mode", s.mode, "--runs", s.runs, "--table"},
                                        true);
  // The table of outcomes, in the failure or beside the pass.
  EXPECT_EQ(r.status, 0) << r.output;
  if (r.status == 0) std::printf("%s", r.output.c_str());
}

INSTANTIATE_TEST_SUITE_P(CountedFrom, OrviskMemory,
                         ::testing::Values(Sweep{"main", "at", "160"}, Sweep{"request", "at", "160"},
                                           Sweep{"main", "from", "12"}, Sweep{"request", "from", "12"}));

// Thread stacks of 4 GB under a 2 GB address space: no thread can start.
// The service, whose stops are taken by a thread and whose connections each
// need one, says so and does not start; had it started, a SIGTERM would
// have to stop it.
TEST(OrviskThreads, NoThreadToTakeTheStopSignalsIsAFailedStart) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than the limit leaves";
#endif
  const std::string limits = "ulimit -s 4000000 && ulimit -v 2000000";
  if (kxtest::run_shell(limits).status != 0) GTEST_SKIP() << "cannot set " << limits;
  kxtest::ScopedKxHome home;
  const int port = kxtest::free_tcp_port();
  const std::string out = home.dir() / "orvisk.out";
  const std::string line = limits + " && exec '" + ORVISK_PROGRAM + "' -noservice -p " + std::to_string(port);
  const pid_t pid = kxtest::start_background("/bin/sh", {"/bin/sh", "-c", line}, out, true);
  ASSERT_GT(pid, 0);
  int status = -2;
  for (int i = 0; i < 100 && status == -2; ++i) {
    int w = 0;
    if (waitpid(pid, &w, WNOHANG) == pid)
      status = WIFEXITED(w) ? WEXITSTATUS(w) : -1;
    else if (orvisktest::ping_answered(port))
      break;
  }
  if (status == -2) {
    kill(pid, SIGTERM);
    status = orvisktest::wait_exit(pid, 5);
    if (status == -1) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    EXPECT_EQ(status, 0) << "a service that started must stop on SIGTERM\n" << kxtest::read_file(out);
    return;
  }
  EXPECT_GT(status, 0);
  EXPECT_NE(kxtest::read_file(out).find("orvisk: cannot start the thread that takes the stop signals"),
            std::string::npos)
      << kxtest::read_file(out);
}

}  // namespace
