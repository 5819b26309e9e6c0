// The orvisk program end to end: started on a free loopback port with its
// home in a temporary directory, driven by a Python client written from the
// protocol (orvisk_client.py), and stopped by its pid.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kxtest.h"
#include "orvisk_commands.h"
#include "orvisk_process.h"

extern char** environ;

namespace {

const std::string kClient = std::string(KX_SOURCE_DIR) + "/tests/orvisk/orvisk_client.py";

using orvisktest::ping_answered;
using orvisktest::wait_exit;

class OrviskTest : public ::testing::Test {
 protected:
  // Starts orvisk -noservice -p PORT -d 4 plus extra options and waits
  // until it answers pings.
  void start(const std::vector<std::string>& extra = {}, const char* port_option = "-p") {
    port_ = kxtest::free_tcp_port();
    std::vector<std::string> args = {ORVISK_PROGRAM, "-noservice", port_option,
                                     std::to_string(port_), "-d", "4"};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = kxtest::start_background(ORVISK_PROGRAM, args, home_.dir() / "orvisk.out");
    ASSERT_GT(pid_, 0);
    for (int i = 0; i < 100 && !ping_answered(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(ping_answered(port_)) << log();
  }

  void TearDown() override { stop(); }

  void stop() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      if (wait_exit(pid_, 10) == -1) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
      }
      pid_ = -1;
    }
  }

  std::string log() const { return kxtest::read_file(home_.home() + "/Logs/Orvisk.log"); }

  // Runs one scenario of the Python client, with any arguments of its own;
  // its output on failure.
  void scenario(const char* name, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {KX_PYTHON, kClient, name, std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    kxtest::CommandResult r = kxtest::run(argv, true);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(ping_answered(port_)) << "service gone after " << name;
  }

  kxtest::ScopedKxHome home_;
  pid_t pid_ = -1;
  int port_ = 0;
};

TEST_F(OrviskTest, BannerPingAndEveryCommand) {
  start();
  std::string reply;
  ASSERT_TRUE(ping_answered(port_, &reply));
  EXPECT_EQ(reply.rfind("Brenvik Orvisk Service V2.0 on ", 0), 0u) << reply;
  scenario("full");
  const std::string text = log();
  EXPECT_NE(text.find("Brenvik Orvisk Service V2.0"), std::string::npos);
  EXPECT_NE(text.find("Listening on 127.0.0.1 port"), std::string::npos);
  EXPECT_NE(text.find("Got IN_BETWEEN_AT_VAL command."), std::string::npos);
  EXPECT_NE(text.find("Motion blur: sample = 3, weight = 1.000000"), std::string::npos);
  EXPECT_NE(kxtest::read_file(home_.dir() / "orvisk.out").find("Brenvik Orvisk Service V2.0"),
            std::string::npos);
}

// Option names ignore case; the protocol's refusals and the progress halt.
TEST_F(OrviskTest, ProtocolSequencesAndRefusals) {
  start({}, "-P");
  scenario("protocol");
  scenario("bigendian");
  scenario("set_flows");
  EXPECT_NE(log().find("No flow fields (GET_FLOWS command) yet!"), std::string::npos);
}

TEST_F(OrviskTest, HostileInputIsRefusedWhileAnotherClientWorks) {
  start();
  scenario("hostile");
  const std::string text = log();
  EXPECT_NE(text.find("NEW_PAIR command: Failed to get first image."), std::string::npos);
  EXPECT_NE(text.find("does not fit the flow fields"), std::string::npos);
}

TEST_F(OrviskTest, TenSlotsTheEleventhRefused) {
  start();
  scenario("eleven");
  EXPECT_NE(log().find("Server busy (no free slot). Rejecting."), std::string::npos);
}

TEST_F(OrviskTest, TenClientsAnalyseAtOnce) {
  start();
  scenario("ten");
}

TEST_F(OrviskTest, VanishedAndStalledClientsFreeTheirSlots) {
  start({"-t", "1"});
  scenario("vanish");
  scenario("stall");
  EXPECT_NE(log().find("Image transfer stalled"), std::string::npos);
}

// Clients that trickle a request block or an image, leave a progress poll
// unanswered or say nothing at all lose their slots at the deadlines
// instead of holding them at will.
TEST_F(OrviskTest, TricklingAndIdleClientsLoseTheirSlots) {
  start({"-t", "2", "-i", "3"});
  scenario("trickle");
  scenario("trickle_image");
  scenario("silent");
  scenario("idle");
  const std::string text = log();
  EXPECT_NE(text.find("Request block not received whole within 2 secs"), std::string::npos);
  EXPECT_NE(text.find("Connection sent no request within 2 secs of being accepted"),
            std::string::npos);
  EXPECT_NE(text.find("Image transfer stalled"), std::string::npos);
  EXPECT_NE(text.find("Connection idle for 3 secs; closing it."), std::string::npos);
}

TEST_F(OrviskTest, CostlyAndNonFiniteRequestsAreRefused) {
  start();
  scenario("refusals");
  const std::string text = log();
  EXPECT_NE(text.find("ANALYZE command: Request block field sigma2_last is out of range."),
            std::string::npos);
  EXPECT_NE(text.find("ANALYZE command: Refused: the request would take about"), std::string::npos);
}

// The normal flow beside the heavy one may take at most 3.5 times as long as
// alone. Measured on a machine loaded 20 to 40 deep, on 8 processors and on
// 2: 0.75-2.8 times, and 4.3-10 times without the executor's rule that a
// caller with far more executor time stands back. Under the sanitizers the
// normal flow's own instrumented work hides the rule (1.0-1.1 times with it,
// 0.9-2.0 without), so there only the turns and the halt are checked; the
// optimised run of this suite checks the share.
TEST_F(OrviskTest, AHeavyAnalysisTakesTurnsAndHaltsAtOnce) {
  start();
#if defined(__SANITIZE_ADDRESS__)
  scenario("fair");
#else
  scenario("fair", {"3.5"});
#endif
}

TEST_F(OrviskTest, QuitFromTheLocalMachineStopsTheService) {
  start();
  kxtest::CommandResult r = kxtest::run({KX_PYTHON, kClient, "quit", std::to_string(port_)}, true);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(wait_exit(pid_, 20), 0) << log();
  pid_ = -1;
  EXPECT_NE(log().find("Done QUIT command."), std::string::npos);
}

// A SET_FLOWS cut short in the middle of its image has replaced part of
// the flows the connection held: they no longer count as held. The service
// side is the connection loop itself, on a socket of the test's, so that
// its record can be read when the loop ends (a connection always ends after
// such a cut: a stall closes it, and so does the client that went quiet).
TEST(OrviskConnection, ASetFlowsCutShortNoLongerHoldsFlows) {
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len), 0);
  int state = -1;
  std::thread service([&] {
    const int sock = accept(listener, nullptr, nullptr);
    if (sock < 0) return;
    conn_info* c = create_conn_info(sock);
    process_active_connection(c);
    state = c->state;
    delete_connection_data(c);
    free_conn_info(c);
    close(sock);
  });
  kxtest::CommandResult r =
      kxtest::run({KX_PYTHON, kClient, "set_flows_cut", std::to_string(ntohs(at.sin_port))}, true);
  service.join();
  close(listener);
  EXPECT_EQ(r.status, 0) << r.output;
  ASSERT_NE(state, -1);
  EXPECT_TRUE(state & STATE_HAVE_FLOW_SETUP);
  EXPECT_FALSE(state & STATE_HAVE_FLOW_FIELDS) << "half-replaced flows still count as held";
}

// Start-up failures and their statuses; nothing is left running. Each start
// runs under a short time limit, and the port below the range is held, so
// that a port check that let a bad port through fails its case at once
// (the bind's 231) or at the limit, never hangs the test on a live service.
TEST(OrviskCommandLine, BadOptionsAndPortsFail) {
  kxtest::ScopedKxHome home;
  orvisktest::HeldPort held(6999);
  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;  // in the output or the log
  } cases[] = {
      {{"-noservice", "-p", "6999"}, 1, "Bad value for -p (port): 6999 (7000 to 65535)"},
      {{"-noservice", "-p", "65536"}, 1, "Bad value for -p (port): 65536 (7000 to 65535)"},
      {{"-p", "65536"}, 1, "Bad value for -p (port): 65536 (7000 to 65535)"},  // as a daemon
      {{"-noservice", "-x"}, 1, "Usage: orvisk [-install] [-remove] [-noservice] [-p <port>] [-d <debuglevel>]"},
      {{"-noservice", "-p"}, 1, "Missing argument to -p (port) option."},
      {{"-install"}, 0, "Request to install Orvisk as a service ignored (not Win32 platform)."},
      // An address that is none is the command line's fault, not the bind's 231.
      {{"-noservice", "-a", "nonsense"}, 1, "Bad value for -a (address): nonsense (an IPv4 address or a host name)"},
      {{"-a", "nonsense"}, 1, "Bad value for -a (address): nonsense"},  // as a daemon
      {{"-noservice", "-a", ""}, 1, "Bad value for -a (address):  (an IPv4 address"},
      {{"-noservice", "-a", "127.0.0.256"}, 1, "Bad value for -a (address): 127.0.0.256"},
  };
  for (const Case& c : cases) {
    kxtest::CommandResult r = orvisktest::run_orvisk(c.args);
    EXPECT_FALSE(r.timed_out) << c.text << "\n" << r.output;
    EXPECT_EQ(r.status, c.status) << c.text;
    const std::string all = r.output + kxtest::read_file(home.home() + "/Logs/Orvisk.log");
    EXPECT_NE(all.find(c.text), std::string::npos) << all;
  }
  // An address by its name or its numbers is taken.
  for (const char* address : {"localhost", "127.0.0.1"}) {
    const pid_t pid = orvisktest::start_orvisk(kxtest::free_tcp_port(), {"-a", address}, home.home() + "/a.out");
    EXPECT_GT(pid, 0) << address;
    if (pid > 0) {
      kill(pid, SIGTERM);
      EXPECT_EQ(orvisktest::wait_exit(pid, 10), 0) << address;
    }
  }
  EXPECT_TRUE(orvisktest::orvisks_with_home(home.home()).empty());
}

// What whoever starts the service sees, apart from the log: each start-up
// problem on standard error with a failing status, the daemon's included
// (its starting process waits for the bind), and the usage on request.
// Under a time limit, with the bad ports held where they can be, as above.
TEST(OrviskCommandLine, StartUpProblemsReachTheStarterAndFail) {
  kxtest::ScopedKxHome home;
  // A port some other program holds.
  kxtest::SilentListener taken;
  ASSERT_GT(taken.port(), 0);
  orvisktest::HeldPort held(6999);
  const std::string busy = std::to_string(taken.port());
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"-noservice", "-p", busy}, 231, "orvisk: Failed to open service socket on port. (127.0.0.1 port " + busy},
      {{"-p", busy}, 231, "Address already in use"},  // as a daemon
      {{"-noservice", "-p", "6999"}, 1, "Bad value for -p (port): 6999 (7000 to 65535)"},
      {{"-p", "6999"}, 1, "Bad value for -p (port): 6999 (7000 to 65535)"},  // as a daemon
      {{"-p", "65536"}, 1, "Bad value for -p (port): 65536 (7000 to 65535)"},  // as a daemon
      {{"-noservice", "--bogus"}, 1, "Unknown command line option: --bogus"},
  };
  for (const Case& c : cases) {
    kxtest::CommandResult r = orvisktest::run_orvisk(c.args);
    EXPECT_FALSE(r.timed_out) << c.args[0] << " " << c.args.back() << "\n" << r.output;
    EXPECT_EQ(r.status, c.status) << c.args[0] << " " << c.args.back() << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
  }
  for (const char* help : {"-h", "--help"}) {
    kxtest::CommandResult r = orvisktest::run_orvisk({help});
    EXPECT_EQ(r.status, 0) << help;
    EXPECT_EQ(r.output.rfind("Usage: orvisk ", 0), 0u) << r.output;
    EXPECT_NE(r.output.find("-noservice: Stay in the foreground"), std::string::npos) << r.output;
  }
  EXPECT_TRUE(orvisktest::orvisks_with_home(home.home()).empty());
}

// In the foreground the service says once where it listens, answers pings
// with its own uptime, and SIGTERM or SIGINT end it with status 0 and no
// alarm.
TEST_F(OrviskTest, StopSignalsEndQuietlyAndPingTellsTheServiceUptime) {
  for (int sig : {SIGTERM, SIGINT}) {
    start();
    std::string reply;
    ASSERT_TRUE(ping_answered(port_, &reply));
    const size_t up = reply.find("(up ");
    ASSERT_NE(up, std::string::npos) << reply;
    EXPECT_LT(std::atoi(reply.c_str() + up + 4), 30) << reply;
    kill(pid_, sig);
    EXPECT_EQ(wait_exit(pid_, 10), 0) << log();
    pid_ = -1;
    const std::string out = kxtest::read_file(home_.dir() / "orvisk.out");
    const std::string line = "orvisk: listening on 127.0.0.1 port " + std::to_string(port_);
    const size_t first = out.find(line);
    EXPECT_NE(first, std::string::npos) << out;
    EXPECT_EQ(out.find(line, first + 1), std::string::npos) << out;
    EXPECT_EQ(out.find("call_exit_handlers_abend"), std::string::npos) << out;
    EXPECT_NE(log().find("Stopping on signal " + std::to_string(sig)), std::string::npos) << log();
  }
}

// Without -noservice the program becomes a daemon: the starting process
// returns at once and the service, found by the pid in its log, serves.
TEST(OrviskDaemon, DetachesAndServes) {
  kxtest::ScopedKxHome home;
  const int port = kxtest::free_tcp_port();
  kxtest::RunOptions detached;
  detached.merge_stderr = true;
  detached.time_limit_secs = orvisktest::kStartLimitSecs;
  detached.leave_detached = true;
  kxtest::CommandResult r = kxtest::run({ORVISK_PROGRAM, "-p", std::to_string(port)}, detached);
  EXPECT_EQ(r.status, 0) << r.output;
  int pid = -1;
  for (int i = 0; i < 100 && pid < 0; ++i) {
    const std::string text = kxtest::read_file(home.home() + "/Logs/Orvisk.log");
    const size_t at = text.find("(pid ");
    if (at != std::string::npos) pid = std::atoi(text.c_str() + at + 5);
    if (pid < 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(pid, 0);
  bool answered = false;
  for (int i = 0; i < 50 && !answered; ++i) answered = ping_answered(port);
  EXPECT_TRUE(answered);
  kill(pid, SIGTERM);
  for (int i = 0; i < 100 && kill(pid, 0) == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  if (kill(pid, 0) == 0) kill(pid, SIGKILL);
}

}  // namespace
