// The kxmp layer over POSIX threads and the operating system.
#include "kx_threads.h"

#include <errno.h>
#include <pwd.h>
#include <sched.h>
#include <semaphore.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/sysinfo.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <new>

#include "kx_heap.h"
#include "kx_log.h"

namespace {

constexpr int kMaxThreads = 32;
constexpr int kFirstThreadId = 4096;
constexpr int kMaxCreateTries = 10000;

int initialised = 0;
int raw_cpu_count = 0;        // 0 until the system has been asked
int configured_nprocs = 0;    // 0 = not yet fixed
int page_size_cache = -1;

// Both locks exist for the life of the process, so a first exec and a first
// thread start racing each other can never make two of them. Lock order:
// exec_mutex, then table_mutex.
pthread_mutex_t exec_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t table_mutex = PTHREAD_MUTEX_INITIALIZER;
pthread_mutex_t init_mutex = PTHREAD_MUTEX_INITIALIZER;

struct ThreadEntry {
  int id;
  pthread_t thread;
};
ThreadEntry thread_table[kMaxThreads];
int thread_count = 0;
int next_thread_id = kFirstThreadId;
int create_calls = 0;

char user_name[20];
char machine_name[256];

// The record of the exec thread running on this thread, null elsewhere.
thread_local const kxmp_exec_record* current_exec_record = nullptr;

typedef void (*exec_call6)(void*, void*, void*, void*, void*, void*);

void run_record(const kxmp_exec_record* r) {
  current_exec_record = r;
  if (r->fn)
    reinterpret_cast<exec_call6>(r->fn)(r->args[0], r->args[1], r->args[2], r->args[3],
                                        r->args[4], r->args[5]);
  current_exec_record = nullptr;
}

// Band runs of different callers take turns. Two rules:
// - Callers that ask at once go in the order they asked (a ticket each): a
//   caller that runs one band run after another would otherwise get the
//   exec lock back before a waiting thread woke up.
// - A caller that has had far more executor time lately than another caller
//   still at work stands back until that one is done or its own share has
//   decayed. Without it, a caller of a few short band runs (a service
//   connection with a small frame) would wait for one long run of a heavy
//   caller before each of its own, and take many times as long as alone;
//   with it, the light caller's runs go almost at once.
// One caller alone (a plug-in inside its host) never waits.
struct TurnCaller {
  pthread_t thread{};
  bool used = false;
  bool busy = false;     // queued for or running a band run
  double usage = 0.0;    // executor seconds, decaying with kUsageHalfLife
  double stamp = 0.0;    // when usage was last brought up to date
  double last_end = 0.0;
};

constexpr int kTurnCallers = 64;
constexpr double kUsageHalfLife = 0.25;
// A caller whose last run ended this recently is still at work: the time
// between the band runs of one analysis.
constexpr double kCallerRecent = 0.02;
// Standing back needs this much more usage than the other caller's double.
constexpr double kUsageSlack = 0.002;
constexpr auto kStandBackPoll = std::chrono::microseconds(500);

struct TurnGate {
  std::mutex m;
  std::condition_variable cv;
  unsigned long next = 0;     // the ticket the next caller draws
  unsigned long serving = 0;  // the ticket whose turn it is
  int sleepers = 0;           // callers waiting on cv
  double started = 0.0;       // start of the run in progress
  TurnCaller callers[kTurnCallers];
};
TurnGate turn_gate;

double turn_clock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double decayed(TurnCaller& c, double now) {
  if (now > c.stamp) {
    c.usage *= std::exp2(-(now - c.stamp) / kUsageHalfLife);
    c.stamp = now;
  }
  return c.usage;
}

// The calling thread's record, made on its first call; a record idle for
// long is reused. Called with the gate's mutex held.
TurnCaller& turn_caller(double now) {
  const pthread_t self = pthread_self();
  TurnCaller* free_slot = nullptr;
  TurnCaller* oldest = nullptr;  // the idle record that ended longest ago
  for (TurnCaller& c : turn_gate.callers) {
    if (c.used && pthread_equal(c.thread, self)) return c;
    if (!c.used && !free_slot) free_slot = &c;
    if (!c.busy && (!oldest || c.last_end < oldest->last_end)) oldest = &c;
  }
  // Every record busy at once: the first is shared rather than none given.
  TurnCaller& c = free_slot ? *free_slot : oldest ? *oldest : turn_gate.callers[0];
  c = TurnCaller{};
  c.thread = self;
  c.used = true;
  c.stamp = now;
  return c;
}

// True when another caller still at work has had much less executor time.
bool stand_back(TurnCaller& me, double now) {
  const double mine = decayed(me, now);
  for (TurnCaller& c : turn_gate.callers) {
    if (!c.used || &c == &me) continue;
    if (!c.busy && now - c.last_end > kCallerRecent) continue;
    if (mine > 2.0 * decayed(c, now) + kUsageSlack) return true;
  }
  return false;
}

// A thread that ends takes its record along: a thread made later may get
// the same id, and must not inherit its usage.
void forget_turn_caller() {
  std::lock_guard<std::mutex> lock(turn_gate.m);
  const pthread_t self = pthread_self();
  for (TurnCaller& c : turn_gate.callers)
    if (c.used && pthread_equal(c.thread, self)) c = TurnCaller{};
}

TurnCaller* take_turn() {
  std::unique_lock<std::mutex> lock(turn_gate.m);
  TurnCaller& me = turn_caller(turn_clock());
  while (stand_back(me, turn_clock())) {
    ++turn_gate.sleepers;
    turn_gate.cv.wait_for(lock, kStandBackPoll);
    --turn_gate.sleepers;
  }
  me.busy = true;
  const unsigned long ticket = turn_gate.next++;
  while (turn_gate.serving != ticket) {
    ++turn_gate.sleepers;
    turn_gate.cv.wait(lock);
    --turn_gate.sleepers;
  }
  turn_gate.started = turn_clock();
  return &me;
}

void end_turn(TurnCaller* me) {
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(turn_gate.m);
    const double now = turn_clock();
    me->usage = decayed(*me, now) + (now - turn_gate.started);
    me->last_end = now;
    me->busy = false;
    ++turn_gate.serving;
    wake = turn_gate.sleepers > 0;
  }
  if (wake) turn_gate.cv.notify_all();
}

// Exec threads are kept between calls: a call hands every worker its record
// and waits until all have finished, so callers see exactly what a fresh set
// of N joined threads would give them, without paying for N thread starts.
//
// The hand-off spins before it sleeps: the loops of an image operation come
// one right after another, often tens of microseconds apart, and a wake
// through the condition variable costs as much as such a loop. Workers
// watch the generation, the caller the count of bands left, for a short
// while; only then do they block. The sleeper counts and the caller's flag
// are read after the change they guard (all sequentially consistent), so a
// side that is about to block is always woken.
struct ExecPool {
  int n = 0;
  kxmp_exec_record* records = nullptr;
  std::mutex m;
  std::condition_variable start_cv;
  std::condition_variable done_cv;
  std::atomic<unsigned long> generation{0};
  std::atomic<int> remaining{0};
  std::atomic<bool> stopping{false};
  std::atomic<int> sleepers{0};            // workers blocked on start_cv
  std::atomic<bool> caller_asleep{false};  // the caller blocked on done_cv
};

struct WorkerStart {
  ExecPool* pool;
  int index;
};

// Never deleted: workers may still be parked on its condition variables
// when the process ends.
ExecPool* exec_pool = nullptr;
kxmp_exec_record* exec_records = nullptr;  // records of the call in progress

// How long a side of the hand-off spins before it blocks.
constexpr std::chrono::microseconds kHandOffSpin(100);

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#endif
}

// True as soon as ready() holds, false when the spin ran out first. After a
// brief busy spin it yields between polls, so that spinners give way to
// runnable threads on a busy machine.
template <class Ready>
bool spin_until(Ready ready) {
  for (int i = 0; i < 256; ++i) {
    if (ready()) return true;
    cpu_relax();
  }
  const auto until = std::chrono::steady_clock::now() + kHandOffSpin;
  for (;;) {
    for (int i = 0; i < 32; ++i) {
      if (ready()) return true;
      cpu_relax();
    }
    if (std::chrono::steady_clock::now() >= until) return ready();
    sched_yield();
  }
}

void* exec_worker(void* arg) {
  WorkerStart start = *static_cast<WorkerStart*>(arg);
  free(arg);
  ExecPool* pool = start.pool;
  unsigned long seen = 0;
  for (;;) {
    auto fresh = [&] { return pool->stopping.load() || pool->generation.load() != seen; };
    if (!spin_until(fresh)) {
      std::unique_lock<std::mutex> lock(pool->m);
      pool->sleepers.fetch_add(1);
      pool->start_cv.wait(lock, fresh);
      pool->sleepers.fetch_sub(1);
    }
    if (pool->stopping.load()) return nullptr;
    seen = pool->generation.load();
    run_record(&pool->records[start.index]);
    if (pool->remaining.fetch_sub(1) == 1 && pool->caller_asleep.load()) {
      std::lock_guard<std::mutex> lock(pool->m);
      pool->done_cv.notify_one();
    }
  }
}

void stop_pool(ExecPool* pool) {
  {
    std::lock_guard<std::mutex> lock(pool->m);
    pool->stopping.store(true);
  }
  pool->start_cv.notify_all();
  for (int i = 0; i < pool->n; ++i) pthread_join(pool->records[i].thread, nullptr);
  free(pool->records);
  pool->records = nullptr;
  pool->n = 0;
}

// Starts n workers; on failure stops those already started and reports the
// index that could not be created. Called with exec_mutex held.
ExecPool* start_pool(int n, int* failed_index) {
  // A pool that cannot be had is a pool that did not start: the caller runs
  // the bands itself.
  ExecPool* pool = exec_pool ? exec_pool : new (std::nothrow) ExecPool;
  if (!pool) {
    *failed_index = 0;
    return nullptr;
  }
  exec_pool = pool;
  pool->stopping.store(false);
  pool->generation.store(0);
  pool->remaining.store(0);
  pool->sleepers.store(0);
  pool->caller_asleep.store(false);
  pool->records =
      static_cast<kxmp_exec_record*>(kx_calloc(n, sizeof(kxmp_exec_record), __FILE__, __LINE__));
  if (!pool->records) {
    *failed_index = 0;
    return nullptr;
  }
  for (int i = 0; i < n; ++i) {
    WorkerStart* ws = static_cast<WorkerStart*>(malloc(sizeof(WorkerStart)));
    int rc = ws ? 0 : ENOMEM;
    if (ws) {
      *ws = {pool, i};
      rc = pthread_create(&pool->records[i].thread, nullptr, exec_worker, ws);
      if (rc != 0) free(ws);
    }
    if (rc != 0) {
      pool->n = i;
      stop_pool(pool);
      *failed_index = i;
      return nullptr;
    }
  }
  pool->n = n;
  return pool;
}

}  // namespace

// ---------------------------------------------------------------------------
// Clock, sleeping and system figures.

double kxmp_getclock() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec * 1e-6;
}

void kxmp_yield() { sched_yield(); }

int kxmp_timedwait(long long ns) {
  if (ns < 0) ns = 0;
  timespec want = {static_cast<time_t>(ns / 1000000000LL), static_cast<long>(ns % 1000000000LL)};
  timespec left;
  while (nanosleep(&want, &left) != 0) {
    if (errno != EINTR) return -1;
    want = left;
  }
  return 0;
}

int kxmp_get_raw_cpu_count() { return get_nprocs(); }

const char* kxmp_username() {
  // The name of the effective user, as cuserid gives it, without its
  // static-buffer and deprecation troubles.
  struct passwd pw;
  struct passwd* found = nullptr;
  char buf[1024];
  if (getpwuid_r(geteuid(), &pw, buf, sizeof(buf), &found) == 0 && found && found->pw_name &&
      found->pw_name[0]) {
    snprintf(user_name, sizeof(user_name), "%s", found->pw_name);
  } else {
    snprintf(user_name, sizeof(user_name), "%s", "unknown_user");
  }
  return user_name;
}

const char* kxmp_machinename() {
  if (gethostname(machine_name, sizeof(machine_name)) != 0) {
    snprintf(machine_name, sizeof(machine_name), "%s", "unknown_machine");
  }
  machine_name[sizeof(machine_name) - 1] = '\0';
  return machine_name;
}

int kxmp_get_pagesize() {
  if (page_size_cache < 0) {
    long ps = sysconf(_SC_PAGESIZE);
    if (ps <= 0) return 512;  // asked again next time
    page_size_cache = ps < 512 ? 512 : static_cast<int>(ps);
  }
  return page_size_cache;
}

const char* kxos_errormsg() { return strerror(errno); }

void kxmp_get_meminfo(unsigned* total_kb, unsigned* free_kb, int with_swap) {
  *total_kb = 0;
  *free_kb = 0;
  struct sysinfo si;
  if (sysinfo(&si) != 0) {
    kx_notify(KX_ERROR, "MP MEMORY ERROR: sysinfo failed\n");
    return;
  }
  unsigned long long unit = si.mem_unit;
  unsigned long long total = si.totalram * unit;
  unsigned long long free_bytes = si.freeram * unit;
  if (with_swap) {
    total += si.totalswap * unit;
    free_bytes += si.freeswap * unit;
  }
  *total_kb = static_cast<unsigned>(total / 1024);
  *free_kb = static_cast<unsigned>(free_bytes / 1024);
}

unsigned kxmp_memfree(unsigned* out) {
  struct sysinfo si;
  unsigned result = 0;
  if (sysinfo(&si) == 0) {
    unsigned long long unit = si.mem_unit;
    result = static_cast<unsigned>((si.freeram + si.freeswap) * unit / 1024);
  }
  if (out) *out = result;
  return result;
}

kxmp_sysinfo* kxmp_get_sysinfo() {
  kxmp_sysinfo* info =
      static_cast<kxmp_sysinfo*>(kx_malloc(sizeof(kxmp_sysinfo), __FILE__, __LINE__));
  if (!info) return nullptr;
  info->text[0] = '\0';
  struct utsname u;
  if (uname(&u) == 0) {
    // Composed whole, then cut to fit the record.
    char full[3 * sizeof(u.sysname) + 16];
    snprintf(full, sizeof(full), "%s Version %s (%s)", u.sysname, u.release, u.machine);
    size_t n = strnlen(full, sizeof(info->text) - 1);
    memcpy(info->text, full, n);
    info->text[n] = '\0';
  }
  info->uptime = -1;
  if (FILE* f = fopen("/proc/uptime", "r")) {
    double up = 0;
    info->uptime = fscanf(f, "%lf", &up) == 1 ? static_cast<int>(up) : 0;
    fclose(f);
  }
  return info;
}

void kxmp_scheduler_setup(int report) {
  if (!report) return;
  static bool first = true;
  if (first) {
    first = false;
    kxmp_init_threads();
    struct utsname u;
    if (uname(&u) == 0) kx_notify(KX_INFO, "%s Version %s (%s)", u.sysname, u.release, u.machine);
    // The user and group ids are left alone: a library never changes them.
  }
  unsigned total = 0, free_kb = 0;
  kxmp_get_meminfo(&total, &free_kb, 0);
  kx_msgcont("Physical memory: %8.2f MBytes total", total / 1024.0);
  kx_msgcont("               : %8.2f MBytes free", free_kb / 1024.0);
  kxmp_get_meminfo(&total, &free_kb, 1);
  kx_msgcont(" Virtual memory: %8.2f MBytes total", total / 1024.0);
  kx_msgcont("               : %8.2f MBytes free", free_kb / 1024.0);
  if (kx_notify_getlevel() > 3) kx_msgcont("Largest cont.blk: %8.2f MBytes", kxmp_memfree(nullptr) / 1024.0);
  kx_msgcont("   Current user: '%s'", kxmp_username());
}

int kxmp_schedule_ndpi() {
  int prio = sched_get_priority_max(SCHED_OTHER);
  if (prio > 0) {
    struct sched_param sp;
    sp.sched_priority = prio;
    return sched_setscheduler(0, sched_getscheduler(0), &sp);
  }
  return prio;
}

void kxmp_schedule_high() {}
void kxmp_schedule_normal() {}
void kxmp_schedule_low() {}
void kxmp_list_activeinfo() {}

// ---------------------------------------------------------------------------
// Processor count.

int kxmp_get_nprocs() {
  if (configured_nprocs > 0) return configured_nprocs;
  // Asked of the system here as well, so that a first reading before
  // kxmp_init_threads does not pin the process to one processor.
  int raw = raw_cpu_count > 0 ? raw_cpu_count : kxmp_get_raw_cpu_count();
  configured_nprocs = raw > 0 ? raw : 1;
  return configured_nprocs;
}

void kxmp_set_nprocs(int n) {
  if (configured_nprocs > 0) {
    kx_notify(KX_WARN, "%d-way Multi-processing already setup. (Can't change it)", n);
    return;
  }
  kx_msg("Simulating %d-way multi-processing", n);
  configured_nprocs = n;
}

// ---------------------------------------------------------------------------
// Mutexes, condition blocks, semaphores.

void* kxmp_new_mutex(int lock_now) {
  pthread_mutex_t* m = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
  if (!m) return nullptr;
  pthread_mutex_init(m, nullptr);
  if (lock_now) pthread_mutex_lock(m);
  return m;
}

int kxmp_get_mutex(void* m) {
  int rc = pthread_mutex_lock(static_cast<pthread_mutex_t*>(m));
  if (rc != 0) kx_notify(KX_ERROR, "THREAD: mutex lock errors...\n");
  return rc;
}

int kxmp_release_mutex(void* m) {
  int rc = pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m));
  if (rc != 0) kx_notify(KX_ERROR, "THREAD: mutex lock errors...\n");
  return rc;
}

bool kxmp_test_mutex(void* m) {
  return pthread_mutex_trylock(static_cast<pthread_mutex_t*>(m)) == 0;
}

int kxmp_delete_mutex(void* m) {
  if (!m) return 0;
  int rc = pthread_mutex_destroy(static_cast<pthread_mutex_t*>(m));
  free(m);
  return rc;
}

void* kxmp_new_cond_block() {
  pthread_cond_t* c =
      static_cast<pthread_cond_t*>(kx_malloc(sizeof(pthread_cond_t), __FILE__, __LINE__));
  if (!c) return nullptr;
  pthread_cond_init(c, nullptr);
  return c;
}

int kxmp_delete_cond_block(void* c) {
  if (!c) return 0;
  int rc = pthread_cond_destroy(static_cast<pthread_cond_t*>(c));
  kx_free(c, __FILE__, __LINE__);
  return rc;
}

int kxmp_cond_signal(void* c) { return pthread_cond_signal(static_cast<pthread_cond_t*>(c)); }

int kxmp_cond_wait(void* c, void* m) {
  return pthread_cond_wait(static_cast<pthread_cond_t*>(c), static_cast<pthread_mutex_t*>(m));
}

int kxmp_cond_timedwait(void* c, void* m, int ns) {
  timeval tv;
  gettimeofday(&tv, nullptr);
  timespec deadline;
  long long nsec = static_cast<long long>(tv.tv_usec) * 1000 + ns % 1000000000;
  deadline.tv_sec = tv.tv_sec + ns / 1000000000 + nsec / 1000000000;
  deadline.tv_nsec = static_cast<long>(nsec % 1000000000);
  if (deadline.tv_nsec < 0) {
    deadline.tv_nsec += 1000000000;
    deadline.tv_sec -= 1;
  }
  // A frame timer: wake-ups before the deadline are slept through.
  for (;;) {
    int rc = pthread_cond_timedwait(static_cast<pthread_cond_t*>(c),
                                    static_cast<pthread_mutex_t*>(m), &deadline);
    if (rc == 0) continue;
    if (rc != ETIMEDOUT) kx_notify(KX_ERROR, "ERROR: Video frame timer error: '%s'\n", strerror(rc));
    return rc;
  }
}

void* kxmp_new_sema(int value) {
  sem_t* s = static_cast<sem_t*>(kx_malloc(sizeof(sem_t), __FILE__, __LINE__));
  if (!s) return nullptr;
  if (value < 0 || sem_init(s, 0, static_cast<unsigned>(value)) != 0) {
    kx_free(s, __FILE__, __LINE__);
    return nullptr;
  }
  return s;
}

int kxmp_delete_sema(void* s) {
  if (!s) return 0;
  sem_destroy(static_cast<sem_t*>(s));
  kx_free(s, __FILE__, __LINE__);
  return 0;
}

int kxmp_post_sema(void* s) { return sem_post(static_cast<sem_t*>(s)); }

int kxmp_wait_sema(void* s) {
  int rc;
  do {
    rc = sem_wait(static_cast<sem_t*>(s));
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 1 : -1;
}

int kxmp_test_sema(void* s) {
  if (sem_trywait(static_cast<sem_t*>(s)) == 0) return 1;
  return errno == EAGAIN ? 0 : -1;
}

// ---------------------------------------------------------------------------
// Thread table.

void kxmp_init_threads() {
  pthread_mutex_lock(&init_mutex);
  if (!initialised) {
    pthread_mutex_lock(&table_mutex);
    thread_count = 0;
    pthread_mutex_unlock(&table_mutex);
    int raw = kxmp_get_raw_cpu_count();
    raw_cpu_count = raw > 0 ? raw : 1;
    initialised = 1;
  }
  pthread_mutex_unlock(&init_mutex);
}

int kxmp_start_thread(void* (*fn)(void*), void* arg) {
  create_calls += 1;
  if (!initialised) kxmp_init_threads();
  pthread_mutex_lock(&table_mutex);
  if (thread_count >= kMaxThreads) {
    kx_notify(KX_ERROR, "ERROR: Maximum number of thread's reached !!\n");
    pthread_mutex_unlock(&table_mutex);
    return -1;
  }
  int id = next_thread_id++;
  for (int attempt = 0; attempt < kMaxCreateTries; ++attempt) {
    pthread_t thread;
    int rc = pthread_create(&thread, nullptr, fn, arg);
    if (rc == 0) {
      pthread_detach(thread);
      // The entry is written only now, under the lock: a retry below lets
      // other starters in, and the new thread cannot look itself up before
      // the lock is released.
      thread_table[thread_count].id = id;
      thread_table[thread_count].thread = thread;
      thread_count += 1;
      kx_trace("Created thread id = %d, create_calls=%d\n", id, create_calls);
      pthread_mutex_unlock(&table_mutex);
      return id;
    }
    if (rc != EAGAIN) break;
    kx_trace("==> EAGAIN condition! (try=%d)\n", attempt);
    pthread_mutex_unlock(&table_mutex);
    sleep(1);
    pthread_mutex_lock(&table_mutex);
    if (thread_count >= kMaxThreads) break;
  }
  kx_trace("ERROR: Can't create thread: %d, create_calls: %d\n", id, create_calls);
  pthread_mutex_unlock(&table_mutex);
  return -1;
}

int kxmp_threadid() {
  // Under the table lock: a neighbour leaving compacts the table, and an
  // unlocked scan could step past our own entry while it moves.
  pthread_t self = pthread_self();
  int id = -1;
  pthread_mutex_lock(&table_mutex);
  for (int i = 0; i < thread_count; ++i) {
    if (pthread_equal(thread_table[i].thread, self)) {
      id = thread_table[i].id;
      break;
    }
  }
  pthread_mutex_unlock(&table_mutex);
  return id;
}

namespace {
// Called with the table mutex held.
void remove_entry(int i) {
  for (int j = i + 1; j < thread_count; ++j) thread_table[j - 1] = thread_table[j];
  thread_count -= 1;
}
}  // namespace

void kxmp_leaving_thread() {
  forget_turn_caller();
  pthread_mutex_lock(&exec_mutex);
  pthread_mutex_lock(&table_mutex);
  pthread_t self = pthread_self();
  for (int i = 0; i < thread_count; ++i) {
    if (pthread_equal(thread_table[i].thread, self)) {
      remove_entry(i);
      break;
    }
  }
  pthread_mutex_unlock(&table_mutex);
  pthread_mutex_unlock(&exec_mutex);
}

void kxmp_kill_thread(int id) {
  pthread_mutex_lock(&exec_mutex);
  pthread_mutex_lock(&table_mutex);
  for (int i = 0; i < thread_count; ++i) {
    if (thread_table[i].id == id) {
      if (pthread_cancel(thread_table[i].thread) != 0)
        kx_notify(KX_ERROR, "ERROR: Can't cancel thread: %d\n", id);
      remove_entry(i);
      break;
    }
  }
  pthread_mutex_unlock(&table_mutex);
  pthread_mutex_unlock(&exec_mutex);
}

void kxmp_close_threads() {
  pthread_mutex_lock(&init_mutex);
  if (!initialised) {
    pthread_mutex_unlock(&init_mutex);
    return;
  }
  // An exec in progress is let finish rather than cancelled: its workers are
  // kept threads now, and the caller is waiting for every one of them.
  pthread_mutex_lock(&exec_mutex);
  if (exec_pool && exec_pool->n > 0) stop_pool(exec_pool);
  pthread_mutex_lock(&table_mutex);
  for (int i = 0; i < thread_count; ++i) pthread_cancel(thread_table[i].thread);
  thread_count = 0;
  pthread_mutex_unlock(&table_mutex);
  pthread_mutex_unlock(&exec_mutex);
  initialised = 0;
  pthread_mutex_unlock(&init_mutex);
}

// ---------------------------------------------------------------------------
// Band execution.

void kxmp_exec(kxmp_exec_fn fn, void* a1, void* a2, void* a3, void* a4, void* a5, void* a6) {
  int n = kxmp_get_nprocs();
  if (n <= 1) {
    kxmp_exec_record inline_record = {0, pthread_self(), {a1, a2, a3, a4, a5, a6}, fn};
    const kxmp_exec_record* outer = current_exec_record;
    run_record(&inline_record);
    current_exec_record = outer;
    return;
  }
  if (!initialised) kxmp_init_threads();
  TurnCaller* turn = take_turn();
  pthread_mutex_lock(&exec_mutex);
  ExecPool* pool = exec_pool;
  if (pool && pool->n != n && pool->n > 0) stop_pool(pool);
  if (!pool || pool->n != n) {
    int failed = 0;
    pool = start_pool(n, &failed);
    if (!pool) {
      kx_notify(KX_ERROR, "Can't create MP thread: %d\n", failed);
      // From here on every exec runs inline in its caller.
      configured_nprocs = 1;
      kxmp_exec_record inline_record = {0, pthread_self(), {a1, a2, a3, a4, a5, a6}, fn};
      run_record(&inline_record);
      pthread_mutex_unlock(&exec_mutex);
      end_turn(turn);
      return;
    }
  }
  // The workers are all between calls: none reads the records until it
  // sees the new generation.
  for (int i = 0; i < n; ++i) {
    kxmp_exec_record& r = pool->records[i];
    r.index = i;
    r.args[0] = a1;
    r.args[1] = a2;
    r.args[2] = a3;
    r.args[3] = a4;
    r.args[4] = a5;
    r.args[5] = a6;
    r.fn = fn;
  }
  exec_records = pool->records;
  pool->remaining.store(n);
  pool->generation.fetch_add(1);
  if (pool->sleepers.load() > 0) {
    // Taken and let go: a worker that counted itself asleep is now waiting
    // on the condition and gets the notification.
    { std::lock_guard<std::mutex> lock(pool->m); }
    pool->start_cv.notify_all();
  }
  auto finished = [&] { return pool->remaining.load() == 0; };
  if (!spin_until(finished)) {
    std::unique_lock<std::mutex> lock(pool->m);
    pool->caller_asleep.store(true);
    pool->done_cv.wait(lock, finished);
    pool->caller_asleep.store(false);
  }
  exec_records = nullptr;
  pthread_mutex_unlock(&exec_mutex);
  end_turn(turn);
}

int kxmp_id() {
  if (configured_nprocs <= 1 || !current_exec_record) return 0;
  return current_exec_record->index;
}

namespace {

typedef void (*band_fn)(void* arg, int first, int last);

void kxmp_band_callback(void* fn_word, void* n_word, void* arg, void*, void*, void*) {
  band_fn fn = reinterpret_cast<band_fn>(fn_word);
  intptr_t n = reinterpret_cast<intptr_t>(n_word);
  int count = n > 2147483647 ? 2147483647 : static_cast<int>(n);
  int procs = kxmp_get_nprocs();
  if (procs <= 1) {
    fn(arg, 0, count - 1);
    return;
  }
  int band = static_cast<int>(static_cast<float>(count) / static_cast<float>(procs));
  int i = kxmp_id();
  int first, end;
  if (band > 0) {
    first = i * band;
    end = first + band;
    if (end > count || i == procs - 1) end = count;
  } else if (i == 0) {
    first = 0;
    end = count;
  } else {
    first = count;
    end = count;
  }
  fn(arg, first, end - 1);
}

}  // namespace

void kxmp_lib_mp_exec(void* owner, void (*fn)(void* arg, int first, int last), int n, void* arg) {
  (void)owner;
  kxmp_exec(reinterpret_cast<kxmp_exec_fn>(kxmp_band_callback), reinterpret_cast<void*>(fn),
            reinterpret_cast<void*>(static_cast<intptr_t>(n)), arg, nullptr, nullptr, nullptr);
}

int kxmp_find_band(int first, int last, int& band_first, int& band_last) {
  int procs = kxmp_get_nprocs();
  if (procs <= 1) {
    band_first = first;
    band_last = last;
    return 0;
  }
  int band = static_cast<int>(static_cast<float>(last - first) / static_cast<float>(procs));
  int i = kxmp_id();
  if (band > 0) {
    band_first = first + i * band;
    band_last = first + (i + 1) * band;
    if (band_last > last || i == procs - 1) band_last = last;
  } else if (i == 0) {
    band_first = first;
    band_last = last;
  } else {
    band_first = last;
    band_last = last;
  }
  return i;
}
