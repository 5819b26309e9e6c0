// kxmp layer: band splits, the executor's contract (every band exactly once,
// on distinct threads, with distinct indexes), the thread table, waits and
// system figures.
#include <gtest/gtest.h>
#include <errno.h>
#include <pthread.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kx_heap.h"
#include "kx_log.h"
#include "kx_threads.h"

namespace {

// The processor count is fixed once per process; the tests that depend on
// it ask for 4 and skip when something earlier fixed another count.
bool four_procs() {
  // The answer rests on the count read back at the end, not on the set. In a full run each test
  // after the first sets 4 again, and the refusal does no harm because the count is 4 already. The
  // log level is saved first so that only this one call is silenced.
  int level = kx_notify_getlevel();
  kx_notify_setlevel(0);  // the refusal message of a second set is expected
  kxmp_set_nprocs(4);
  kx_notify_setlevel(level);
  return kxmp_get_nprocs() == 4;
}

// Shared by the threads of one exec. Entry k of ids and entry k of bands come from the same call,
// and k is the order of arrival, not the thread index.
struct BandLog {
  std::mutex m;
  std::vector<std::pair<int, int>> bands;  // (first, last) per call, by kxmp_id
  std::vector<int> ids;
};

void record_band(void* arg, int first, int last) {
  BandLog* log = static_cast<BandLog*>(arg);
  // One lock covers both pushes. With a lock for each, another thread could slip in between and an
  // id would be paired with a foreign band.
  std::lock_guard<std::mutex> lock(log->m);
  log->ids.push_back(kxmp_id());
  log->bands.push_back({first, last});
}

// Bands here include both ends, so an empty band has its last one below its first. For 10 rows on
// 4 threads, 10 / 4 gives 2 rows each and thread 3 runs from 6 to 9. For 3 rows the quotient is 0,
// so thread 0 gets 0..2 and the others get (3, 2).
TEST(BandExecutor, LibMpExecSplitsRowsIntoBands) {
  if (!four_procs()) GTEST_SKIP() << "processor count already fixed at " << kxmp_get_nprocs();
  struct Case {
    int n;
    std::vector<std::pair<int, int>> want;  // indexed by thread
    const char* why;
  } cases[] = {
      {10, {{0, 1}, {2, 3}, {4, 5}, {6, 9}}, "the last thread takes the remainder"},
      {3, {{0, 2}, {3, 2}, {3, 2}, {3, 2}}, "fewer rows than threads: thread 0 takes all"},
      {4, {{0, 0}, {1, 1}, {2, 2}, {3, 3}}, "one row each"},
      {0, {{0, -1}, {0, -1}, {0, -1}, {0, -1}}, "no rows: every band empty"},
      {1000, {{0, 249}, {250, 499}, {500, 749}, {750, 999}}, "even split"},
  };
  for (const Case& c : cases) {
    BandLog log;
    kxmp_lib_mp_exec(nullptr, record_band, c.n, &log);
    // The log is read without its mutex, which relies on the exec returning only after its last
    // band has finished.
    ASSERT_EQ(log.ids.size(), 4u) << c.why;
    // The -99 pairs mark slots nobody filled. If the ids were 0, 1, 1, 3, slot 2 would keep its
    // mark and the comparison would fail.
    std::vector<std::pair<int, int>> by_thread(4, {-99, -99});
    for (size_t k = 0; k < 4; ++k) by_thread[log.ids[k]] = log.bands[k];
    EXPECT_EQ(by_thread, c.want) << "n=" << c.n << ": " << c.why;
  }
}

// Unlike the row split above, neighbouring bands share their border value. For 100..200 the step
// is 100 / 4 = 25. For 0..11 it is 11 / 4 = 2 and the last band stretches to 11. For 5..7 the span
// of 2 is below the thread count, so thread 0 takes it all and the rest get the empty 7..7.
TEST(BandExecutor, FindBandOnFourThreads) {
  if (!four_procs()) GTEST_SKIP() << "processor count already fixed";
  struct Case {
    int first, last;
    std::vector<std::pair<int, int>> want;
  } cases[] = {
      {100, 200, {{100, 125}, {125, 150}, {150, 175}, {175, 200}}},
      {0, 11, {{0, 2}, {2, 4}, {4, 6}, {6, 11}}},
      {5, 7, {{5, 7}, {7, 7}, {7, 7}, {7, 7}}},
  };
  for (const Case& c : cases) {
    // No mutex is needed, because a thread writes only to the slots under its own kxmp_id.
    struct Out {
      const Case* c;
      std::pair<int, int> got[4];
      int index[4];
    } out{&c, {}, {}};
    // The unary plus turns the lambda into a plain function pointer that can be cast. That works
    // only without captures, so the case and the result slots travel through the first argument.
    kxmp_exec(reinterpret_cast<kxmp_exec_fn>(+[](void* a, void*, void*, void*, void*, void*) {
                Out* o = static_cast<Out*>(a);
                int bf = 0, bl = 0;
                int i = kxmp_find_band(o->c->first, o->c->last, bf, bl);
                o->got[kxmp_id()] = {bf, bl};
                o->index[kxmp_id()] = i;
              }),
              &out, nullptr, nullptr, nullptr, nullptr, nullptr);
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(out.got[i], c.want[i]) << c.first << ".." << c.last << " thread " << i;
      // The value returned by kxmp_find_band must be the index of the calling thread, the same
      // number that chose the slot.
      EXPECT_EQ(out.index[i], i);
    }
  }
}

// One probe serves one exec. The caller fills args before the exec starts, and the workers only
// read them.
struct ExecProbe {
  std::atomic<int> calls{0};
  std::mutex m;
  std::vector<int> ids;
  std::set<pthread_t> threads;
  void* args[6];
  bool args_ok = true;
};

void probe_worker(void* a1, void* a2, void* a3, void* a4, void* a5, void* a6) {
  ExecProbe* p = static_cast<ExecProbe*>(a1);
  void* got[6] = {a1, a2, a3, a4, a5, a6};
  std::lock_guard<std::mutex> lock(p->m);
  p->calls++;
  p->ids.push_back(kxmp_id());
  p->threads.insert(pthread_self());
  // The flag is only ever cleared here, so one worker with a wrong or swapped argument is enough
  // to fail the round.
  if (!std::equal(got, got + 6, p->args)) p->args_ok = false;
}

TEST(BandExecutor, EveryIndexExactlyOnceOnDistinctThreadsAcrossCalls) {
  if (!four_procs()) GTEST_SKIP() << "processor count already fixed";
  // Repeated calls: a kept worker must never run a band twice or skip one.
  for (int round = 0; round < 200; ++round) {
    // A fresh probe for each round keeps a skipped band from being hidden by counts of an earlier
    // round.
    ExecProbe p;
    // These are never read or written. Their addresses merely give six different pointers, so that
    // arguments passed in the wrong order show up.
    int x2, x3, x4, x5, x6;
    void* args[6] = {&p, &x2, &x3, &x4, &x5, &x6};
    std::copy(args, args + 6, p.args);
    kxmp_exec(reinterpret_cast<kxmp_exec_fn>(probe_worker), args[0], args[1], args[2], args[3],
              args[4], args[5]);
    ASSERT_EQ(p.calls.load(), 4) << "round " << round;
    // Arrival order depends on scheduling, so the ids are sorted first. The count alone is not
    // enough: ids 0, 1, 1, 3 also make four calls.
    std::sort(p.ids.begin(), p.ids.end());
    ASSERT_EQ(p.ids, (std::vector<int>{0, 1, 2, 3})) << "round " << round;
    // A set drops duplicates, so four entries mean that no thread ran two bands of this round.
    ASSERT_EQ(p.threads.size(), 4u);
    ASSERT_EQ(p.threads.count(pthread_self()), 0u) << "the caller does no band itself";
    ASSERT_TRUE(p.args_ok);
  }
  // Zero is also the index of the first band, so the value cannot tell whether the caller is
  // inside an exec.
  EXPECT_EQ(kxmp_id(), 0) << "outside an exec";

  // Closing the layer stops the kept workers; the next call starts afresh.
  kxmp_close_threads();
  ExecProbe p;
  std::fill(p.args, p.args + 6, nullptr);
  p.args[0] = &p;
  kxmp_exec(reinterpret_cast<kxmp_exec_fn>(probe_worker), &p, nullptr, nullptr, nullptr, nullptr,
            nullptr);
  EXPECT_EQ(p.calls.load(), 4);
  EXPECT_TRUE(p.args_ok);
}

TEST(BandExecutor, ConcurrentCallersAreSerialised) {
  if (!four_procs()) GTEST_SKIP() << "processor count already fixed";
  // The counters are static because the worker captures nothing and gets null for all its
  // arguments.
  static std::atomic<int> inside{0};
  static std::atomic<int> overlap{0};
  auto worker = +[](void*, void*, void*, void*, void*, void*) {
    // One exec has four bands running at most, so a fifth thread in here can only come from a
    // second exec running at the same time. The short sleep keeps bands inside long enough for
    // such an overlap to be seen.
    if (++inside > 4) overlap++;
    usleep(100);
    --inside;
  };
  std::vector<pthread_t> callers(4);
  for (pthread_t& t : callers)
    pthread_create(&t, nullptr, +[](void* w) -> void* {
      // Four callers with 50 execs of 4 bands each make 800 worker runs. The worker's address
      // arrives as the thread argument.
      for (int i = 0; i < 50; ++i)
        kxmp_exec(reinterpret_cast<kxmp_exec_fn>(w), nullptr, nullptr, nullptr, nullptr, nullptr,
                  nullptr);
      return nullptr;
    }, reinterpret_cast<void*>(worker));
  for (pthread_t t : callers) pthread_join(t, nullptr);
  EXPECT_EQ(overlap.load(), 0);
}

// The processor count is process-wide and fixed at first reading, so these
// run in a fresh process each (threadsafe death tests re-execute the program).
class FreshProcess : public ::testing::Test {
 protected:
  // googletest restores its flags after each test, so the style is set anew in every SetUp.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Each child_* runs in its own fresh process and ends it with its verdict.
[[noreturn]] void child_first_reading() {
  // The count must be read before the init call, since the test is that a first reading fixes the
  // number and a later init leaves it alone.
  int n = kxmp_get_nprocs();
  kxmp_init_threads();
  exit(n == std::max(1, kxmp_get_raw_cpu_count()) && kxmp_get_nprocs() == n ? 0 : 1);
}

void two_thread_find_band(void* a, void*, void*, void*, void*, void*) {
  // Restores the type of the caller's two-row array. Each thread fills the row of its own index,
  // so the rows need no lock.
  int(*b)[2] = static_cast<int(*)[2]>(a);
  int i = kxmp_id();
  kxmp_find_band(100, 200, b[i][0], b[i][1]);
}

[[noreturn]] void child_set_nprocs() {
  kxmp_set_nprocs(2);
  // This set is refused, and its warning is what the parent test matches, so the log level is not
  // lowered here as it is in four_procs.
  kxmp_set_nprocs(8);
  bool ok = kxmp_get_nprocs() == 2;
  int bands[2][2] = {};
  kxmp_exec(reinterpret_cast<kxmp_exec_fn>(two_thread_find_band), bands, nullptr, nullptr,
            nullptr, nullptr, nullptr);
  // With two threads the step is 100 / 2 = 50, which would not come out if the refused 8 had taken
  // effect.
  ok = ok && bands[0][0] == 100 && bands[0][1] == 150 && bands[1][0] == 150 &&
       bands[1][1] == 200;
  exit(ok ? 0 : 1);
}

// Plain fields are enough because the worker is expected to run on the calling thread. The id
// starts at -1 so that an unset one cannot pass for index 0.
struct InlineRun {
  pthread_t t;
  int id = -1;
  int calls = 0;
};

void inline_worker(void* a, void*, void*, void*, void*, void*) {
  InlineRun* r = static_cast<InlineRun*>(a);
  r->t = pthread_self();
  r->id = kxmp_id();
  r->calls++;
}

[[noreturn]] void child_one_processor() {
  kxmp_set_nprocs(1);
  InlineRun r;
  kxmp_exec(reinterpret_cast<kxmp_exec_fn>(inline_worker), &r, nullptr, nullptr, nullptr, nullptr,
            nullptr);
  exit(r.calls == 1 && r.id == 0 && pthread_equal(r.t, pthread_self()) ? 0 : 1);
}

struct TableThreadArgs {
  void* go;  // semaphore: posted when the threads may leave
  std::atomic<int> left{0};
  std::atomic<int> id_ok{0};
};

void* table_thread(void* a) {
  TableThreadArgs* t = static_cast<TableThreadArgs*>(a);
  // All threads block here, so the 32 entries are still taken when the 33rd start is tried.
  kxmp_wait_sema(t->go);
  if (kxmp_threadid() >= 4096) t->id_ok++;
  // The table entry is given up before left is raised. The other way round, the child could see 32
  // and start the next thread while the table was still full.
  kxmp_leaving_thread();
  t->left++;
  return nullptr;
}

// Never returns by itself, so the thread is still there when kxmp_kill_thread is called on it.
void* parked_thread(void*) {
  for (;;) pause();
}

[[noreturn]] void child_thread_table() {
  TableThreadArgs args;
  args.go = kxmp_new_sema(0);
  bool ok = true;
  for (int i = 0; i < 32; ++i) ok = ok && kxmp_start_thread(table_thread, &args) == 4096 + i;
  ok = ok && kxmp_start_thread(table_thread, &args) == -1;  // the 33rd
  for (int i = 0; i < 32; ++i) kxmp_post_sema(args.go);
  while (args.left.load() < 32) usleep(1000);
  // The main thread was not started through the table, so it has no id and gets -1.
  ok = ok && args.id_ok.load() == 32 && kxmp_threadid() == -1;
  // Room again; the refused 33rd never reached the table, so no id was spent.
  int again = kxmp_start_thread(parked_thread, nullptr);
  // Ids go on counting though entries are free again: 4096 to 4127 are used up, so the next is
  // 4128.
  ok = ok && again == 4096 + 32;
  kxmp_kill_thread(again);
  exit(ok ? 0 : 1);
}

TEST_F(FreshProcess, FirstReadingBeforeInitTakesTheSystemCount) {
  // The empty pattern accepts any error output, so only the exit code decides.
  EXPECT_EXIT(child_first_reading(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcess, SetNprocsOnceThenRefusedAndFindBandHalves) {
  EXPECT_EXIT(child_set_nprocs(), ::testing::ExitedWithCode(0),
              "WARN : 8-way Multi-processing already setup\\. \\(Can't change it\\)");
}

TEST_F(FreshProcess, OneProcessorRunsInlineWithIndexZero) {
  EXPECT_EXIT(child_one_processor(), ::testing::ExitedWithCode(0), "");
}

TEST_F(FreshProcess, ThreadTableHoldsThirtyTwoWithIdsFrom4096) {
  EXPECT_EXIT(child_thread_table(), ::testing::ExitedWithCode(0),
              "Maximum number of thread's reached !!");
}

TEST(Synchronisation, MutexSemaphoreAndConditionBasics) {
  void* m = kxmp_new_mutex(1);
  ASSERT_NE(m, nullptr);
  EXPECT_FALSE(kxmp_test_mutex(m)) << "created locked";
  EXPECT_EQ(kxmp_release_mutex(m), 0);
  // A successful test takes the mutex, hence the second release. It leaves the mutex free for the
  // timed wait further down.
  EXPECT_TRUE(kxmp_test_mutex(m));
  EXPECT_EQ(kxmp_release_mutex(m), 0);

  void* s = kxmp_new_sema(1);
  ASSERT_NE(s, nullptr);
  // The count goes from 1 to 0 with the first test, and the second finds nothing to take. The post
  // brings it back to 1 for the wait.
  EXPECT_EQ(kxmp_test_sema(s), 1);
  EXPECT_EQ(kxmp_test_sema(s), 0);
  EXPECT_EQ(kxmp_post_sema(s), 0);
  EXPECT_EQ(kxmp_wait_sema(s), 1);
  EXPECT_EQ(kxmp_delete_sema(s), 0);

  // A frame timer returns at its deadline with ETIMEDOUT even when the
  // condition is signalled half-way.
  void* c = kxmp_new_cond_block();
  ASSERT_NE(c, nullptr);
  struct Sig {
    void* c;
    void* m;
  } sig{c, m};
  pthread_t t;
  pthread_create(&t, nullptr, +[](void* a) -> void* {
    Sig* s = static_cast<Sig*>(a);
    usleep(50000);
    // The main thread holds this mutex except while it waits on the condition, so the signal falls
    // within the wait.
    kxmp_get_mutex(s->m);
    kxmp_cond_signal(s->c);
    kxmp_release_mutex(s->m);
    return nullptr;
  }, &sig);
  kxmp_get_mutex(m);
  double start = kxmp_getclock();
  // The time is in nanoseconds, here 0.2 s. A wait ended by the signal would last about 0.05 s,
  // while the 0.19 s bound leaves some room for clock error.
  int rc = kxmp_cond_timedwait(c, m, 200000000);
  double waited = kxmp_getclock() - start;
  kxmp_release_mutex(m);
  // The thread uses the condition, the mutex and the local sig, so it must be finished before they
  // go.
  pthread_join(t, nullptr);
  EXPECT_EQ(rc, ETIMEDOUT);
  EXPECT_GE(waited, 0.19);
  kxmp_delete_cond_block(c);
  kxmp_delete_mutex(m);

  start = kxmp_getclock();
  EXPECT_EQ(kxmp_timedwait(20000000LL), 0);
  EXPECT_GE(kxmp_getclock() - start, 0.019);
}

TEST(SystemFigures, MatchTheSystem) {
  EXPECT_GE(kxmp_get_pagesize(), 512);
  EXPECT_EQ(kxmp_get_pagesize(), std::max<long>(512, sysconf(_SC_PAGESIZE)));
  EXPECT_GE(kxmp_get_raw_cpu_count(), 1);

  kxmp_sysinfo* info = kxmp_get_sysinfo();
  ASSERT_NE(info, nullptr);
  struct utsname u;
  ASSERT_EQ(uname(&u), 0);
  char want[256];
  snprintf(want, sizeof want, "%s Version %s (%s)", u.sysname, u.release, u.machine);
  EXPECT_STREQ(info->text, want);
  EXPECT_GT(info->uptime, 0);
  // The caller owns the returned block and releases it with kx_free.
  kx_free(info, __FILE__, __LINE__);

  unsigned total = 0, free_kb = 0, vtotal = 0, vfree = 0;
  kxmp_get_meminfo(&total, &free_kb, 0);
  kxmp_get_meminfo(&vtotal, &vfree, 1);
  EXPECT_GT(total, 0u);
  EXPECT_LE(free_kb, total);
  EXPECT_GE(vtotal, total);
  unsigned out = 0;
  unsigned mf = kxmp_memfree(&out);
  EXPECT_EQ(mf, out);
  EXPECT_GT(mf, 0u);

  EXPECT_STRNE(kxmp_username(), "");
  char host[256] = {};
  // One byte less than the zeroed buffer is offered, so the name stays terminated even if it is
  // cut off.
  gethostname(host, sizeof host - 1);
  EXPECT_STREQ(kxmp_machinename(), host);
  EXPECT_EQ(kxmp_schedule_ndpi(), 0);
}

}  // namespace
