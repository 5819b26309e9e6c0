// The orvisk program against peers and starters that do not play fair, with
// its default options unless a case says otherwise: connections that never
// speak, an image past the memory budget, a client gone during ANALYZE, a
// flood of identical bad requests, a file-size limit on its log, failed
// starts beside a running service, bad option values and stop signals.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kxtest.h"
#include "orvisk_process.h"

namespace {

using orvisktest::ping_answered;
using orvisktest::wait_exit;

const std::string kHostile = std::string(KX_SOURCE_DIR) + "/tests/orvisk/orvisk_hostile.py";
const std::string kClient = std::string(KX_SOURCE_DIR) + "/tests/orvisk/orvisk_client.py";

long file_size(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// How many times `line` occurs in `text`.
size_t occurrences(const std::string& text, const std::string& line) {
  size_t n = 0;
  for (size_t at = text.find(line); at != std::string::npos; at = text.find(line, at + 1)) ++n;
  return n;
}

// The peak resident size of a process, in KiB (VmHWM), or -1.
long peak_rss_kib(pid_t pid) {
  const std::string status = kxtest::read_file("/proc/" + std::to_string(pid) + "/status");
  const size_t at = status.find("VmHWM:");
  return at == std::string::npos ? -1 : std::atol(status.c_str() + at + 6);
}

class OrviskHostile : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& options = {}, unsigned long file_blocks = 0) {
    port_ = kxtest::free_tcp_port();
    pid_ = orvisktest::start_orvisk(port_, options, out(), file_blocks);
    ASSERT_GT(pid_, 0) << log();
  }
  void TearDown() override { orvisktest::stop_orvisk(pid_); }

  std::string out() const { return home_.dir() / "orvisk.out"; }
  std::string log_path() const { return home_.home() + "/Logs/Orvisk.log"; }
  std::string log() const { return kxtest::read_file(log_path()); }

  // Runs one scenario of a Python peer, with any arguments of its own; its
  // output on failure.
  void scenario(const std::string& script, const char* name,
                const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {KX_PYTHON, script, name, std::to_string(port_)};
    argv.insert(argv.end(), args.begin(), args.end());
    kxtest::CommandResult r = kxtest::run(argv, true);
    EXPECT_EQ(r.status, 0) << name << ":\n" << r.output;
    EXPECT_TRUE(ping_answered(port_)) << "service gone after " << name;
  }

  kxtest::ScopedKxHome home_;
  pid_t pid_ = -1;
  int port_ = 0;
};

// Ten connections that never send a byte, then two hundred: a normal client
// is served within 2 s (the silent ones are closed only at the 10 s
// first-request deadline, so a client they kept out would be served late),
// the ping answered at once, the silent ones closed at that deadline.
TEST_F(OrviskHostile, SilentConnectionsHoldNoSlotAndNeverBlockThePing) {
  start();
  scenario(kHostile, "silent_ten");
}

// A 32768 x 32768 image is refused before anything is allocated for it: the
// service's peak resident size stays far below the gigabyte it announces,
// and the connection goes on to a normal analysis.
TEST_F(OrviskHostile, AnImagePastTheBudgetIsRefusedBeforeItIsHeld) {
  start();
  scenario(kHostile, "budget_huge");
  const long peak = peak_rss_kib(pid_);
  EXPECT_GT(peak, 0);
  EXPECT_LT(peak, 512L * 1024) << "peak resident size " << peak << " KiB";
  EXPECT_NE(log().find("NEW_PAIR command: Refused: a 32768x32768 image"), std::string::npos) << log();
}

// The budget is the whole service's, set with -m, and given back at CLOSE.
TEST_F(OrviskHostile, TheBudgetIsSharedByTheConnectionsAndCanBeSet) {
  start({"-m", "300"});
  scenario(kHostile, "budget_shared");
}

TEST_F(OrviskHostile, AClientGoneDuringAnalyzeFreesItsSlotWithinASecond) {
  start();
  scenario(kHostile, "vanish_analyze");
}

// Ten thousand identical bad requests from one connection add a few lines
// to the log, one of them counting the repeats.
TEST_F(OrviskHostile, RepeatedComplaintsAreCountedNotEachWritten) {
  start();
  const long before = file_size(log_path());
  scenario(kHostile, "bad_blocks");
  const long grown = file_size(log_path()) - before;
  EXPECT_LT(grown, 2048) << log().substr(0, 4096);
  EXPECT_NE(log().find("No OPEN command yet!"), std::string::npos);
  EXPECT_NE(log().find("repeated 9999 more times"), std::string::npos) << log().substr(0, 4096);
}

// Under a file-size limit smaller than its log, the service loses log lines,
// not its life.
TEST_F(OrviskHostile, ALogPastTheFileSizeLimitDoesNotStopTheService) {
  start({"-d", "4"}, 8);
  kxtest::CommandResult r = kxtest::run({KX_PYTHON, kClient, "full", std::to_string(port_)}, true);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(ping_answered(port_, nullptr, 500)) << "service gone";
  EXPECT_LE(file_size(log_path()), 8 * 512);
  r = kxtest::run({KX_PYTHON, kClient, "bigendian", std::to_string(port_)}, true);
  EXPECT_EQ(r.status, 0) << r.output;
}

// A client that never reads its replies holds its slot only until a reply
// to it has waited out the transfer deadline (-t, here 2 s): then its
// connection is closed, with a line in the log, and every slot serves
// again. Getting the service stuck on a reply takes a client some 300,000
// requests; OrviskReplies puts each kind of reply at the limit directly.
TEST_F(OrviskHostile, AClientThatReadsNoReplyLosesItsSlotAtTheDeadline) {
  start({"-t", "2"});
  scenario(kHostile, "never_read", {"1", "2"});
  EXPECT_NE(log().find("Reply not taken within 2 secs; closing the connection."), std::string::npos)
      << log().substr(0, 4096);
}

// A client that asks for frames and takes none is closed once one has
// waited out the transfer limit (-t, here 1 s), and sees the close at once:
// a reset, where a closing FIN would wait behind the frames it never read.
TEST_F(OrviskHostile, AClientThatTakesNoFrameSeesItsConnectionResetAtOnce) {
  start({"-t", "1"});
  scenario(kHostile, "unread_frames", {"1"});
  EXPECT_NE(log().find("Image not taken within 1 secs and more by its size; closing the connection."),
            std::string::npos)
      << log().substr(0, 4096);
}

// A client that has stopped reading, its replies waiting on the service's
// side, and then stops sending part-way through a request (half a request
// block, part of an image, part of a refused image's payload) is closed at
// the deadline (-t, here 1 s) and sees the close at once: a reset, where a
// closing FIN would wait behind the replies it never read.
TEST_F(OrviskHostile, AClientThatStopsSendingHalfWaySeesItsConnectionResetAtOnce) {
  start({"-t", "1"});
  for (const char* what : {"0", "1", "2"}) scenario(kHostile, "half_sent", {"1", what});
  for (const char* line :
       {"Request block not received whole within 1 secs; closing the connection.",
        "Image transfer stalled: not received whole within its time limit (1 secs and more by its "
        "size); closing the connection.",
        "Refused image's payload not received within 1 secs, or silent for 1; closing the "
        "connection."})
    EXPECT_NE(log().find(line), std::string::npos) << line << "\n" << log().substr(0, 4096);
  EXPECT_EQ(log().find("Reply not taken"), std::string::npos) << log().substr(0, 4096);
}

// The same at the service's default options, as users run it: ten clients
// that read no reply hold every slot, so a normal client is refused busy;
// once their replies have waited out the default 60 s transfer limit all
// ten are closed, one line in the log each, and every slot serves again.
// Some 70 s, nearly all of it spent waiting, so it runs only when
// KX_SLOW_E2E is set: make test runs it beside the other suites that
// mostly wait, not in the sanitizer run.
class OrviskDefaults : public OrviskHostile {};

TEST_F(OrviskDefaults, TenClientsThatReadNoReplyHoldEverySlotOnlyUntilTheDefaultLimit) {
  if (!std::getenv("KX_SLOW_E2E"))
    GTEST_SKIP() << "waits out the default 60 s transfer limit; set KX_SLOW_E2E=1 to run it";
  start();
  scenario(kHostile, "never_read", {"10", "60"});
  const std::string text = log();
  EXPECT_EQ(occurrences(text, "Reply not taken within 60 secs; closing the connection."), 10u)
      << text.substr(0, 4096);
}

// A request block whose byte-order word is no byte order is refused and its
// connection closed, with a line in the log naming the word (and none
// saying that no message came).
TEST_F(OrviskHostile, ABlockOfNoByteOrderClosesItsConnection) {
  start();
  scenario(kHostile, "bad_order_words");
  EXPECT_NE(log().find("byte-order word 0x12345678"), std::string::npos) << log();
  EXPECT_EQ(log().find("Failed to get OFC client message."), std::string::npos) << log();
}

// A refused image header's payload is read and dropped when the header
// says how long it is, so that it is never taken for requests; when it
// cannot say, the connection is closed.
TEST_F(OrviskHostile, ARefusedImagesPayloadIsDroppedOrItsConnectionClosed) {
  start();
  scenario(kHostile, "refused_headers");
}

// A refused header is answered at once, and its payload, which the client
// owes nothing, is not waited on as an image would be: ten clients stalled
// after a header announcing 2 GiB each hold a slot only as long as a silent
// connection does (10 s), so a normal client is served within some 15 s.
TEST_F(OrviskHostile, ClientsStalledAfterARefusedHeaderHoldNoSlotForLong) {
  start();
  scenario(kHostile, "refused_stalled");
}

// One that trickles a refused payload is cut at the transfer limit (-t),
// whatever length its header announced.
TEST_F(OrviskHostile, ATrickledRefusedPayloadIsCutAtTheTransferLimit) {
  start({"-t", "3"});
  scenario(kHostile, "refused_trickle", {"3"});
}

// Past 16 MiB the service's log is rotated while it runs: the full log is
// moved up as Orvisk.1.log and the service writes on into a fresh
// Orvisk.log; at the second rotation that one moves up in its turn, the
// first going on to Orvisk.2.log. The home is new, so the rotation at
// start-up (after the bind) has nothing to move up.
TEST_F(OrviskHostile, ItsLogRotatesPast16MiBWhileItRuns) {
  constexpr long kRotateBytes = 16L * 1024 * 1024;
  start({"-d", "4"});
  // Some 220 bytes of log a request: two rotations and part of a third log.
  scenario(kHostile, "chatter", {"170000"});
  const std::string oldest = home_.home() + "/Logs/Orvisk.2.log";
  const std::string older = home_.home() + "/Logs/Orvisk.1.log";
  EXPECT_GE(file_size(oldest), kRotateBytes);
  EXPECT_GE(file_size(older), kRotateBytes);
  EXPECT_EQ(file_size(home_.home() + "/Logs/Orvisk.3.log"), -1);
  // The start is in the oldest log and nowhere else.
  EXPECT_NE(kxtest::read_file(oldest).find("Brenvik Orvisk Service V2.0"), std::string::npos);
  EXPECT_EQ(kxtest::read_file(older).find("Brenvik Orvisk Service V2.0"), std::string::npos);
  const long now = file_size(log_path());
  EXPECT_GT(now, 0);
  EXPECT_LT(now, kRotateBytes);
  char target[4096] = {};
  const std::string fd2 = "/proc/" + std::to_string(pid_) + "/fd/2";
  ASSERT_GT(readlink(fd2.c_str(), target, sizeof target - 1), 0);
  EXPECT_EQ(std::string(target), log_path());
  EXPECT_NE(log().find("Got OFC client message."), std::string::npos);
}

// HUP and QUIT stop the service as TERM does: status 0, nothing on standard
// output but the start-up lines, the stop in the log.
TEST_F(OrviskHostile, HangupAndQuitEndQuietly) {
  for (int sig : {SIGHUP, SIGQUIT}) {
    start();
    kill(pid_, sig);
    EXPECT_EQ(wait_exit(pid_, 10), 0) << sig << "\n" << log();
    pid_ = -1;
    const std::string text = kxtest::read_file(out());
    EXPECT_EQ(text.find("call_exit_handlers_abend"), std::string::npos) << text;
    EXPECT_NE(log().find("Stopping on signal " + std::to_string(sig)), std::string::npos) << log();
  }
}

// Starts refused because the port is taken neither rotate the running
// service's log away nor write anywhere but to their starter and the end of
// that log.
TEST_F(OrviskHostile, FailedStartsLeaveTheRunningServicesLogInPlace) {
  start();
  const std::string fd2 = "/proc/" + std::to_string(pid_) + "/fd/2";
  char target[4096] = {};
  ASSERT_GT(readlink(fd2.c_str(), target, sizeof target - 1), 0);
  const std::string logged_to = target;
  for (int i = 0; i < 11; ++i) {
    kxtest::CommandResult r = orvisktest::run_orvisk({"-noservice", "-p", std::to_string(port_)});
    EXPECT_EQ(r.status, 231) << r.output;
    EXPECT_NE(r.output.find("orvisk: Failed to open service socket on port."), std::string::npos)
        << r.output;
  }
  char now[4096] = {};
  ASSERT_GT(readlink(fd2.c_str(), now, sizeof now - 1), 0);
  EXPECT_EQ(std::string(now), logged_to);
  EXPECT_EQ(logged_to, log_path());
  EXPECT_EQ(file_size(home_.home() + "/Logs/Orvisk.1.log"), -1);
  const std::string text = log();
  EXPECT_NE(text.find("Brenvik Orvisk Service V2.0"), std::string::npos) << text;
  EXPECT_EQ(occurrences(text, "Failed to open service socket on port."), 11u) << text;
  // The running service still writes there.
  kxtest::CommandResult r =
      kxtest::run({KX_PYTHON, kHostile, "bad_blocks", std::to_string(port_)}, true);
  EXPECT_EQ(r.status, 0) << r.output;
  EXPECT_NE(log().find("No OPEN command yet!"), std::string::npos);
}

// A value out of its option's range is a bad command line like an unknown
// option: status 1, the reason on standard error and in the log. The port
// given is taken, so a value wrongly accepted ends with the bind's 231
// instead of starting a service.
TEST(OrviskOptions, ValuesOutOfRangeAreRefusedOnStandardErrorAndInTheLog) {
  kxtest::ScopedKxHome home;
  kxtest::SilentListener taken;
  ASSERT_GT(taken.port(), 0);
  const std::string busy = std::to_string(taken.port());
  struct Case {
    std::vector<std::string> options;
    const char* says;
  } cases[] = {
      {{"-d", "9"}, "Bad value for -d (debuglevel): 9 (0 to 5)"},
      {{"-d", "-1"}, "Bad value for -d (debuglevel): -1 (0 to 5)"},
      {{"-d", "two"}, "Bad value for -d (debuglevel): two (0 to 5)"},
      {{"-t", "-1"}, "Bad value for -t (seconds): -1 (0 or more)"},
      {{"-i", "soon"}, "Bad value for -i (seconds): soon (0 or more)"},
      {{"-m", "0"}, "Bad value for -m (MiB): 0 (1 or more)"},
      {{"-p", "abc"}, "Bad value for -p (port): abc (7000 to 65535)"},
      {{"-p", "7000x"}, "Bad value for -p (port): 7000x (7000 to 65535)"},
      {{"-p", "6999"}, "Bad value for -p (port): 6999 (7000 to 65535)"},
      {{"-p", "65536"}, "Bad value for -p (port): 65536 (7000 to 65535)"},
      {{"-p", "70000"}, "Bad value for -p (port): 70000 (7000 to 65535)"},
      {{"-x"}, "Unknown command line option: -x"},
      {{"-i"}, "Missing argument to -i (seconds) option."},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"-noservice", "-p", busy};
    args.insert(args.end(), c.options.begin(), c.options.end());
    kxtest::CommandResult r = orvisktest::run_orvisk(args);
    EXPECT_FALSE(r.timed_out) << c.says << "\n" << r.output;
    EXPECT_EQ(r.status, 1) << c.says << "\n" << r.output;
    EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
    const std::string text = kxtest::read_file(home.home() + "/Logs/Orvisk.log");
    EXPECT_NE(text.find(c.says), std::string::npos) << c.says << " not in the log:\n" << text;
  }
  EXPECT_TRUE(orvisktest::orvisks_with_home(home.home()).empty());
}

}  // namespace
