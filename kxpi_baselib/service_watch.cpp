// Directory watch. The service's build polls the directory once a second
// from a thread of the kxmp thread table; the plug-ins' build only keeps the
// interface, because a thread left running inside a host would outlive the
// plug-in's code.
#include "kx_watch.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>

#include "kx_heap.h"
#include "kx_threads.h"

#if KX_SERVICE_BUILD

namespace {

constexpr double kWatchRoundSeconds = 1.0;
// A new file is reported once its size holds still between two looks this
// far apart; one that keeps changing for longer than the give-up time is
// never reported (it becomes known and stays silent).
constexpr double kWatchSettleSeconds = 0.1;
constexpr double kWatchGiveUpSeconds = 100.0;

int compare_names(const void* a, const void* b) {
  return strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}

bool find_name(char** names, int n, const char* name) {
  if (n <= 0) return false;
  return bsearch(&name, names, n, sizeof(char*), compare_names) != nullptr;
}

void free_names(char** names, int n) {
  for (int i = 0; i < n; ++i) kx_free(names[i], __FILE__, __LINE__);
}

// Waits out the given time unless the end call wakes the thread; true when
// the watch is ending. The thread is stopped this way, at a wait, rather
// than cancelled: a cancelled thread would be unwound in the middle of
// whatever call it was in.
bool watch_sleep(tagDWATCH* w, double seconds) {
  timespec until;
  clock_gettime(CLOCK_REALTIME, &until);
  const long long ns = static_cast<long long>(seconds * 1e9) + until.tv_nsec;
  until.tv_sec += static_cast<time_t>(ns / 1000000000LL);
  until.tv_nsec = static_cast<long>(ns % 1000000000LL);
  while (!__atomic_load_n(&w->stopping, __ATOMIC_ACQUIRE)) {
    if (sem_timedwait(&w->wake, &until) == 0) continue;
    if (errno == ETIMEDOUT) break;
    if (errno != EINTR) break;
  }
  return __atomic_load_n(&w->stopping, __ATOMIC_ACQUIRE);
}

// Directory, a slash and the name in the record's scratch buffer; false when
// the result would not fit (such an entry cannot be looked at).
bool build_path(tagDWATCH* w, const char* name) {
  int n = snprintf(w->path, sizeof w->path, "%s/%s", w->directory, name);
  return n >= 0 && n < static_cast<int>(sizeof w->path);
}

bool watch_scan_directory(tagDWATCH* w, char*** names, int* count, int* capacity) {
  if (*names) {
    free_names(*names, *count);
  } else {
    *names = static_cast<char**>(kx_malloc(2 * sizeof(char*), __FILE__, __LINE__));
    if (!*names) {
      *capacity = 0;
      *count = 0;
      return false;
    }
    *capacity = 2;
  }
  *count = 0;
  w->dir = opendir(w->directory);
  if (!w->dir) return false;
  bool ok = true;
  while (dirent* e = readdir(w->dir)) {
    struct stat st;
    if (!build_path(w, e->d_name) || stat(w->path, &st) != 0 || !S_ISREG(st.st_mode)) continue;
    if (*count == *capacity) {
      int grown = *capacity * 2;
      char** bigger = static_cast<char**>(
          kx_realloc(*names, static_cast<size_t>(grown) * sizeof(char*), __FILE__, __LINE__));
      if (!bigger) {
        ok = false;
        break;
      }
      *names = bigger;
      *capacity = grown;
    }
    char* copy = kx_strdup(e->d_name, __FILE__, __LINE__);
    if (!copy) {
      ok = false;
      break;
    }
    (*names)[(*count)++] = copy;
  }
  closedir(w->dir);
  w->dir = nullptr;
  if (ok && *count > 1) qsort(*names, *count, sizeof(char*), compare_names);
  return ok;
}

void report(tagDWATCH* w, dwatch_callback fn, char* name) {
  if (w->full_path) {
    if (build_path(w, name)) fn(w->path);
  } else {
    fn(name);
  }
}

// Waits for a new file to stop growing; true when it did within the give-up
// time, false when it vanished, could not be looked at or kept changing.
bool wait_until_settled(tagDWATCH* w, const char* name, bool* stopping) {
  struct stat st;
  if (!build_path(w, name) || stat(w->path, &st) != 0) return false;
  off_t last = st.st_size;
  double waited = 0.0;
  while (waited <= kWatchGiveUpSeconds) {
    if (watch_sleep(w, kWatchSettleSeconds)) {
      *stopping = true;
      return false;
    }
    waited += kWatchSettleSeconds;
    if (!build_path(w, name) || stat(w->path, &st) != 0) return false;
    if (st.st_size == last) return true;
    last = st.st_size;
  }
  return false;
}

void* watch_directory_thread(void* arg) {
  tagDWATCH* w = static_cast<tagDWATCH*>(arg);
  bool stopping = false;
  while (!stopping && !watch_sleep(w, kWatchRoundSeconds)) {
    if (!watch_scan_directory(w, &w->scan, &w->nscan, &w->capscan)) continue;
    if (w->removed_file) {
      for (int i = 0; i < w->nknown; ++i)
        if (!find_name(w->scan, w->nscan, w->known[i])) report(w, w->removed_file, w->known[i]);
    }
    if (w->new_file) {
      for (int i = 0; i < w->nscan && !stopping; ++i) {
        if (find_name(w->known, w->nknown, w->scan[i])) continue;
        if (wait_until_settled(w, w->scan[i], &stopping)) report(w, w->new_file, w->scan[i]);
      }
    }
    char** names = w->known;
    int n = w->nknown;
    int cap = w->capknown;
    w->known = w->scan;
    w->nknown = w->nscan;
    w->capknown = w->capscan;
    w->scan = names;
    w->nscan = n;
    w->capscan = cap;
  }
  kxmp_leaving_thread();
  sem_post(&w->finished);
  return nullptr;
}

void release_lists(tagDWATCH* w) {
  if (w->known) {
    free_names(w->known, w->nknown);
    kx_free(w->known, __FILE__, __LINE__);
  }
  if (w->scan) {
    free_names(w->scan, w->nscan);
    kx_free(w->scan, __FILE__, __LINE__);
  }
  kx_free(w->directory, __FILE__, __LINE__);
  w->known = w->scan = nullptr;
  w->nknown = w->nscan = w->capknown = w->capscan = 0;
  w->directory = nullptr;
}

}  // namespace

bool watch_directory_start(tagDWATCH* w, const char* directory, dwatch_callback new_file,
                           dwatch_callback removed_file, bool full_path) {
  if (!w || !directory) return false;
  memset(w, 0, sizeof *w);
  w->directory = kx_strdup(directory, __FILE__, __LINE__);
  if (!w->directory) return false;
  w->new_file = new_file;
  w->removed_file = removed_file;
  w->full_path = full_path;
  if (!watch_scan_directory(w, &w->known, &w->nknown, &w->capknown)) {
    release_lists(w);
    return false;
  }
  if (sem_init(&w->finished, 0, 0) != 0) {
    release_lists(w);
    return false;
  }
  if (sem_init(&w->wake, 0, 0) != 0) {
    sem_destroy(&w->finished);
    release_lists(w);
    return false;
  }
  w->finished_ready = true;
  w->thread_id = kxmp_start_thread(watch_directory_thread, w);
  if (w->thread_id < 0) {
    sem_destroy(&w->finished);
    sem_destroy(&w->wake);
    w->finished_ready = false;
    release_lists(w);
    return false;
  }
  return true;
}

void watch_directory_end(tagDWATCH* w) {
  if (!w || !w->finished_ready) return;
  __atomic_store_n(&w->stopping, true, __ATOMIC_RELEASE);
  sem_post(&w->wake);
  // The thread may still be scanning or calling back; the lists wait for it.
  while (sem_wait(&w->finished) != 0 && errno == EINTR) {
  }
  sem_destroy(&w->finished);
  sem_destroy(&w->wake);
  w->finished_ready = false;
  release_lists(w);
}

#else  // the plug-ins' build

bool watch_directory_start(tagDWATCH*, const char*, dwatch_callback, dwatch_callback, bool) {
  return false;
}

void watch_directory_end(tagDWATCH*) {}

#endif
