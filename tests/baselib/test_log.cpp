// Message log: exact line forms, level and continuation rules, and that no
// text coming through the free functions is ever taken as a format.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>

#include "kx_log.h"
#include "kxtest.h"

namespace {

std::string slurp(FILE* f) {
  fflush(f);
  std::string out;
  rewind(f);
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

// A log object of its own, writing into a temporary stream.
struct OwnLog {
  FILE* f = tmpfile();
  kxMessageLog log{f};
  ~OwnLog() { fclose(f); }
  std::string text() { return slurp(f); }
};

// The global log pointed at a temporary stream, restored afterwards.
class GlobalLog : public ::testing::Test {
 protected:
  void SetUp() override {
    f_ = tmpfile();
    kx_global_log().setFile(f_);
    kx_notify_setlevel(3);
    // Other tests in this program may have renamed the facility.
    kx_notify_set_facility("Kx LIB");
  }
  void TearDown() override {
    kx_notify_setlevel(3);
    kx_global_log().setFile(nullptr);
    fclose(f_);
  }
  std::string text() { return slurp(f_); }
  FILE* f_ = nullptr;
};

// Runs body with file descriptor fd pointed at a temporary file; returns
// what was written there.
template <typename Body>
std::string capture_fd(int fd, Body body) {
  kxtest::TempDir dir;
  std::string path = dir / "captured";
  FILE* sink = fopen(path.c_str(), "w");
  fflush(fd == 1 ? stdout : stderr);
  int saved = dup(fd);
  dup2(fileno(sink), fd);
  body();
  fflush(fd == 1 ? stdout : stderr);
  dup2(saved, fd);
  close(saved);
  fclose(sink);
  return kxtest::read_file(path);
}

const char* const kStamp = R"(\(Kx LIB\) ([0-9]{2}):([0-9]{2}):([0-9]{2}\.[0-9]{2}) )";

TEST(MessageLog, StampedLineHasFacilityTimeKindAndText) {
  OwnLog o;
  o.log.kx_notify(KX_INFO, "ready");
  std::smatch m;
  std::string line = o.text();
  ASSERT_TRUE(std::regex_match(line, m, std::regex(std::string(kStamp) + "INFO : ready\n")))
      << line;
  EXPECT_LT(std::stoi(m[1]), 24);
  EXPECT_LT(std::stoi(m[2]), 60);
  EXPECT_LT(std::stod(m[3]), 60.0);
}

TEST(MessageLog, KindNamesAndClampAtFullLevel) {
  struct Case {
    int kind;
    const char* name;
  } cases[] = {{1, "ERROR"}, {2, "WARN "}, {3, "INFO "}, {4, "DEBUG"}, {5, "TRACE"},
               {9, "TRACE"}};  // kinds above 5 count as TRACE
  for (const Case& c : cases) {
    OwnLog o;
    o.log.kx_notify_setlevel(5);
    o.log.kx_notify(c.kind, "k%d", c.kind);
    std::string want = std::string(kStamp) + c.name + ": k" + std::to_string(c.kind) + "\n";
    EXPECT_TRUE(std::regex_match(o.text(), std::regex(want))) << "kind " << c.kind;
  }
}

TEST(MessageLog, LevelRule) {
  struct Case {
    int level, kind;
    bool printed;
  } cases[] = {
      {3, 0, false},  {3, 1, true},  {3, 3, true},   {3, 4, false}, {3, 9, false},
      {5, 9, true},   {5, 0, false}, {0, 1, false},  {1, 1, true},  {1, 2, false},
      {-1, 1, false}, {-2, 1, false}, {-5, 3, false}, {3, -1, false},
  };
  for (const Case& c : cases) {
    OwnLog o;
    o.log.kx_notify_setlevel(c.level);
    o.log.kx_notify(c.kind, "x");
    EXPECT_EQ(!o.text().empty(), c.printed) << "level " << c.level << " kind " << c.kind;
  }
}

TEST(MessageLog, ContinuationFollowsLastPrintedMessage) {
  const std::string cont = "\\(Kx LIB\\)                  : ";
  {
    OwnLog o;  // nothing printed yet: a continuation has nothing to follow
    o.log.kx_msgcont("orphan");
    EXPECT_EQ(o.text(), "");
  }
  {
    OwnLog o;  // a dropped DEBUG does not change the last kind (INFO)
    o.log.kx_notify(KX_INFO, "head");
    o.log.kx_notify(KX_DEBUG, "hidden");
    o.log.kx_msgcont("tail %d", 7);
    EXPECT_TRUE(std::regex_match(o.text(), std::regex(std::string(kStamp) + "INFO : head\n" +
                                                      cont + "tail 7\n")))
        << o.text();
  }
  {
    OwnLog o;  // printed at level 5, then the level drops below its kind
    o.log.kx_notify_setlevel(5);
    o.log.kx_notify(KX_DEBUG, "head");
    o.log.kx_notify_setlevel(3);
    o.log.kx_msgcont("tail");
    EXPECT_EQ(o.text().find("tail"), std::string::npos);
  }
  {
    OwnLog o;  // kx_trace does not become the last kind
    o.log.kx_notify_setlevel(5);
    o.log.kx_trace("t");
    o.log.kx_msgcont("c");
    EXPECT_TRUE(std::regex_match(o.text(), std::regex(std::string(kStamp) + "TRACE: t\n")))
        << o.text();
  }
}

TEST(MessageLog, TraceAndMsgNeedTheirLevels) {
  for (int level : {2, 3, 4, 5}) {
    OwnLog o;
    o.log.kx_notify_setlevel(level);
    o.log.kx_trace("t");
    o.log.kx_msg("m");
    std::string out = o.text();
    EXPECT_EQ(out.find("TRACE: t\n") != std::string::npos, level >= 5) << level;
    EXPECT_EQ(out.find("(Kx LIB)                  : m\n") != std::string::npos, level >= 3)
        << level;
  }
}

TEST(MessageLog, NewlineAndEmptyTextAndLongText) {
  OwnLog o;
  o.log.kx_msg("one\n");
  o.log.kx_msg("%s", "");
  EXPECT_EQ(o.text(), "(Kx LIB)                  : one\n(Kx LIB)                  : \n");

  OwnLog big;
  std::string huge(6000, 'a');
  big.log.kx_msg("%s", huge.c_str());
  std::string out = big.text();
  const std::string prefix = "(Kx LIB)                  : ";
  EXPECT_EQ(out, prefix + std::string(4094, 'a') + "\n");
}

TEST(MessageLog, FacilityAndLogfileFlag) {
  OwnLog o;
  EXPECT_FALSE(o.log.kx_have_logfile());
  o.log.kx_notify_set_facility("orvisk");
  EXPECT_TRUE(o.log.kx_have_logfile());
  o.log.kx_notify(KX_ERROR, "bad");
  EXPECT_TRUE(std::regex_match(o.text(), std::regex(R"(\(orvisk\) [0-9:.]{11} ERROR: bad\n)")))
      << o.text();
  kxMessageLog unset(nullptr);
  unset.kx_notify_set_facility("x");
  EXPECT_FALSE(unset.kx_have_logfile());
}

TEST_F(GlobalLog, ArgumentsAreNeverTakenAsFormats) {
  // "%d" and "%s" in an argument must come out literally (a format step
  // over them would read missing arguments); a doubled percent folds to one.
  kx_notify(KX_INFO, "open %s", "shot.%d.%s.tif");
  kx_msgcont("%s", "100%% done %n");
  kx_msg("rate 50%%%% of %d", 4);
  std::string out = text();
  EXPECT_TRUE(std::regex_match(
      out, std::regex(std::string(kStamp) +
                      "INFO : open shot\\.%d\\.%s\\.tif\n"
                      "\\(Kx LIB\\)                  : 100% done %n\n"
                      "\\(Kx LIB\\)                  : rate 50% of 4\n")))
      << out;
}

TEST_F(GlobalLog, FreeFunctionsApplyTheSameRules) {
  kx_notify(KX_DEBUG, "hidden");
  kx_notify(0, "never");
  kx_trace("no trace at 3");
  EXPECT_EQ(text(), "");
  EXPECT_EQ(kx_notify_getlevel(), 3);
  kx_notify_setlevel(5);
  kx_notify(12, "clamped");
  EXPECT_NE(text().find("TRACE: clamped\n"), std::string::npos);
}

TEST_F(GlobalLog, LevelMinusOneSilencesAndDropsTarget) {
  kx_notify_setlevel(-1);
  kx_notify(KX_ERROR, "silent");
  kx_msg("silent");
  kx_trace("silent");
  EXPECT_EQ(text(), "");
  kx_notify_setlevel(3);
  std::string err = capture_fd(2, [] { kx_notify(KX_ERROR, "back on stderr"); });
  EXPECT_TRUE(std::regex_match(err, std::regex(std::string(kStamp) + "ERROR: back on stderr\n")))
      << err;
  EXPECT_EQ(text(), "");
}

TEST(ConsoleOutput, WritesToBothStreamsAndTheLogFile) {
  std::string err_text, out_text;
  err_text = capture_fd(2, [&] {
    out_text = capture_fd(1, [] { EXPECT_FALSE(Console::printf("n=%d\n", 5)); });
  });
  EXPECT_EQ(out_text, "n=5\n");
  EXPECT_EQ(err_text, "n=5\n");
  EXPECT_NE(Console::theConsole_, nullptr);

  // With a log file open, logprintf also leaves a marked copy in it.
  FILE* f = tmpfile();
  kx_global_log().setFile(f);
  kx_notify_set_facility("app");
  capture_fd(2, [] { capture_fd(1, [] { Console::logprintf("%s", "hello\n"); }); });
  EXPECT_EQ(slurp(f), "CONSOLE LOG:hello\n");
  kx_global_log().setFile(nullptr);
  fclose(f);
}

}  // namespace
