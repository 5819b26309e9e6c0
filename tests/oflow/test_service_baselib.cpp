// The service's build of the base library: whole log lines from many
// threads, the log rotated while it is written, and the directory watch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_env.h"
#include "kx_log.h"
#include "kx_watch.h"
#include "kxtest.h"

namespace {

// Eight threads write 200 numbered lines each through the one global log, and the file is then
// parsed back. A lost line leaves the set short of 8 * 200 = 1600 pairs; a spliced one fails the
// parse, the payload check or the tail check.
TEST(ServiceLog, LinesFromManyThreadsStayWhole) {
  kxtest::TempDir dir;
  const std::string path = dir / "log.txt";
  FILE* f = fopen(path.c_str(), "w");
  ASSERT_NE(f, nullptr);
  kxMessageLog& log = kx_global_log();
  FILE* old = log.getFile();
  const int old_level = kx_notify_getlevel();
  log.setFile(f);
  kx_notify_setlevel(3);
  const int threads = 8, lines = 200;
  const std::string payload(120, 'x');
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t)
    pool.emplace_back([&, t] {
      for (int i = 0; i < lines; ++i) kx_notify(KX_INFO, "thread %d line %d %s end\n", t, i, payload.c_str());
    });
  // The threads must be done before the old file goes back and f is closed, or a late line would
  // land in another log or a closed stream.
  for (std::thread& t : pool) t.join();
  log.setFile(old);
  kx_notify_setlevel(old_level);
  fclose(f);

  std::istringstream in(kxtest::read_file(path));
  std::string line;
  std::set<std::pair<int, int>> seen;
  while (std::getline(in, line)) {
    const size_t at = line.find("thread ");
    ASSERT_NE(at, std::string::npos) << line;
    int t = -1, i = -1;
    char rest[200] = {};
    // sscanf counts conversions, so it returns 3 even when " end" is missing; the tail is
    // therefore checked apart. The width 199 leaves room for the terminator in rest.
    ASSERT_EQ(sscanf(line.c_str() + at, "thread %d line %d %199s end", &t, &i, rest), 3) << line;
    EXPECT_EQ(std::string(rest), payload) << line;
    EXPECT_TRUE(line.size() >= 4 && line.compare(line.size() - 4, 4, " end") == 0) << line;
    seen.insert({t, i});
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * lines));
}

// A log opened for appending keeps what it held; past its size it is
// rotated while it is written, ten older copies kept, and the lines run on
// from copy to copy without a gap. Standard error is the process's, so the
// log lives in a child.
TEST(ServiceLog, RotatesPastItsSizeWhileWritten) {
  kxtest::ScopedKxHome home;
  const std::string logs = home.home() + "/Logs";
  mkdir(logs.c_str(), 0755);
  ASSERT_TRUE(kxtest::write_file(logs + "/rot.log", "from an earlier run\n"));
  constexpr int kLines = 400;
  constexpr long kLimit = 2000;
  // Anything still buffered at the fork would be copied into the child and could be written twice.
  fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    char name[] = "rot";
    // The child leaves through _exit, so it runs neither the rest of the test nor the destructor
    // of home, which the parent still needs.
    if (open_log_append(name) != stderr) _exit(1);
    kx_notify_set_rotation(kLimit, rotate_log);
    // Each message is 50 bytes with its newline, so 400 of them make at least 20000 bytes, ten
    // times the limit.
    for (int i = 0; i < kLines; ++i) kx_notify(KX_ERROR, "line %03d %s\n", i, std::string(40, '.').c_str());
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  std::string all;
  // The highest number is the oldest copy, so counting down to the live log joins the text in the
  // order it was written.
  for (int k = 10; k >= 0; --k) {
    const std::string path = logs + (k ? "/rot." + std::to_string(k) + ".log" : "/rot.log");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0) << path;
    EXPECT_LT(st.st_size, kLimit + 100) << path;
    all += kxtest::read_file(path);
  }
  struct stat st;
  EXPECT_NE(stat((logs + "/rot.11.log").c_str(), &st), 0);
  std::istringstream in(all);
  std::string line;
  int expected = -1;
  while (std::getline(in, line)) {
    int i = -1;
    const size_t at = line.find("line ");
    // The line from the earlier run holds no "line ", so this also requires that it has been
    // rotated out of the last copy.
    ASSERT_NE(at, std::string::npos) << line;
    ASSERT_EQ(sscanf(line.c_str() + at, "line %d", &i), 1) << line;
    // The oldest lines may be gone, so the first number found sets the start and each later one
    // must be one higher.
    if (expected >= 0) {
      EXPECT_EQ(i, expected) << "lines lost between the copies";
    }
    expected = i + 1;
  }
  EXPECT_EQ(expected, kLines);
}

// A start that rotates only once it knows it will run: an empty log is kept
// as the fresh one, a written one moved aside.
TEST(ServiceLog, RotatingAnEmptyLogKeepsIt) {
  kxtest::ScopedKxHome home;
  const std::string logs = home.home() + "/Logs";
  fflush(stderr);
  const pid_t child = fork();
  if (child == 0) {
    char name[] = "fresh";
    if (open_log_append(name) != stderr || !rotate_log()) _exit(1);
    kx_notify(KX_ERROR, "first run\n");
    if (open_log_append(name) != stderr || !rotate_log()) _exit(2);
    kx_notify(KX_ERROR, "second run\n");
    _exit(0);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_NE(kxtest::read_file(logs + "/fresh.1.log").find("first run"), std::string::npos);
  const std::string now = kxtest::read_file(logs + "/fresh.log");
  EXPECT_NE(now.find("second run"), std::string::npos);
  EXPECT_EQ(now.find("first run"), std::string::npos);
  struct stat st;
  // Had the first rotate_log moved the empty file aside, the second would have pushed it on to
  // this name.
  EXPECT_NE(stat((logs + "/fresh.2.log").c_str(), &st), 0);
}

struct Events {
  std::mutex m;
  std::vector<std::string> added, removed;
};
// The callbacks receive just a name, so they reach the running test's Events through this pointer.
// It must be set before a watch starts.
Events* g_events = nullptr;

void on_new(char* name) {
  std::lock_guard<std::mutex> lock(g_events->m);
  g_events->added.push_back(name);
}
void on_removed(char* name) {
  std::lock_guard<std::mutex> lock(g_events->m);
  g_events->removed.push_back(name);
}

// Polls every 20 ms and looks once more after the deadline. The condition runs with the mutex
// held, so it may read the vectors but must not lock again.
bool wait_for(const std::function<bool()>& done, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> lock(g_events->m);
      if (done()) return true;
    }
    usleep(20000);
  }
  std::lock_guard<std::mutex> lock(g_events->m);
  return done();
}

TEST(DirectoryWatch, ReportsNewAndRemovedFilesOnce) {
  kxtest::TempDir dir;
  ASSERT_TRUE(kxtest::write_file(dir / "present", "old"));
  for (bool full_path : {false, true}) {
    Events events;
    g_events = &events;
    tagDWATCH watch;
    ASSERT_TRUE(watch_directory_start(&watch, dir.path().c_str(), on_new, on_removed, full_path));
    const std::string prefix = full_path ? dir.path() + "/" : "";
    ASSERT_TRUE(kxtest::write_file(dir / "arrived", "new file"));
    ASSERT_EQ(mkdir((dir / "subdir").c_str(), 0755), 0);  // directories are not files
    EXPECT_TRUE(wait_for([&] { return !events.added.empty(); }, 5.0));
    // The file goes only after its arrival was seen; one created and deleted between two looks
    // might not be reported at all.
    ASSERT_EQ(unlink((dir / "arrived").c_str()), 0);
    EXPECT_TRUE(wait_for([&] { return !events.removed.empty(); }, 5.0));
    usleep(1200000);  // one more round: nothing further is reported
    // The watch ends before the vectors are read without the lock and before events goes out of
    // scope.
    watch_directory_end(&watch);
    EXPECT_EQ(events.added, std::vector<std::string>{prefix + "arrived"});
    EXPECT_EQ(events.removed, std::vector<std::string>{prefix + "arrived"});
    rmdir((dir / "subdir").c_str());
  }
  g_events = nullptr;
}

TEST(DirectoryWatch, StartFailsWithoutADirectory) {
  kxtest::TempDir dir;
  tagDWATCH watch;
  EXPECT_FALSE(watch_directory_start(&watch, (dir / "missing").c_str(), on_new, on_removed, false));
  EXPECT_FALSE(watch_directory_start(&watch, nullptr, on_new, on_removed, false));
  EXPECT_FALSE(watch_directory_start(nullptr, dir.path().c_str(), on_new, on_removed, false));
}

}  // namespace
