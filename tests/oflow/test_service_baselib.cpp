// The service's build of the base library: whole log lines from many
// threads, and the directory watch.
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>

#include <chrono>
#include <functional>
#include <cstdio>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kx_log.h"
#include "kx_watch.h"
#include "kxtest.h"

namespace {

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
    ASSERT_EQ(sscanf(line.c_str() + at, "thread %d line %d %199s end", &t, &i, rest), 3) << line;
    EXPECT_EQ(std::string(rest), payload) << line;
    EXPECT_TRUE(line.size() >= 4 && line.compare(line.size() - 4, 4, " end") == 0) << line;
    seen.insert({t, i});
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(threads * lines));
}

struct Events {
  std::mutex m;
  std::vector<std::string> added, removed;
};
Events* g_events = nullptr;

void on_new(char* name) {
  std::lock_guard<std::mutex> lock(g_events->m);
  g_events->added.push_back(name);
}
void on_removed(char* name) {
  std::lock_guard<std::mutex> lock(g_events->m);
  g_events->removed.push_back(name);
}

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
    ASSERT_EQ(unlink((dir / "arrived").c_str()), 0);
    EXPECT_TRUE(wait_for([&] { return !events.removed.empty(); }, 5.0));
    usleep(1200000);  // one more round: nothing further is reported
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
