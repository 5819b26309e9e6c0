// Tracked heap. The default path is one test of the enable switch before the
// plain C library call; everything else hangs off that test.
#include "kx_heap.h"
#include <dlfcn.h>

#include <pthread.h>

#include <atomic>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/time.h>

#include "kx_log.h"
#include "kx_threads.h"

namespace {

// While this is 0 the kx_ functions go straight to the C library. Turn it off only when no block
// from an override store is still out, because kx_free would then hand that block to free().
int hm_enable = 0;
// Blocks allocated before this is switched on are not in the tables, so a tracked free reports
// them as not allocated and leaves them alone.
int hm_debug = 0;
int hm_trace = 0;

struct NormalOverride {
  void* store = nullptr;
  kx_heap_allocate_fn allocate = nullptr;
  kx_heap_resize_fn resize = nullptr;
  kx_heap_duplicate_fn duplicate = nullptr;
  kx_heap_release_fn release = nullptr;
  // Set only when the store and all its functions are given; a partly filled override counts as
  // none.
  int active = 0;
};

struct ImageOverride {
  void* store = nullptr;
  kx_heap_allocate_fn allocate = nullptr;
  kx_heap_resize_fn resize = nullptr;
  kx_heap_release_fn release = nullptr;
  int active = 0;
};

NormalOverride normal_override;
ImageOverride image_override;

// ---------------------------------------------------------------------------
// Tracking tables (debug mode).

constexpr int kBuckets = 16384;
constexpr int kFileChars = 48;

// Used both for the buckets inside the table and for the malloc'ed nodes of their chains, so an
// entry can move between the two by plain assignment.
struct hm_info_node {
  void* address;
  uint64_t size;
  int32_t line;
  char file[kFileChars];
  hm_info_node* next;
};

// The first entry of a chain lives in the bucket itself. A bucket with a null address has no
// chain, which lets searches stop at the first null address.
struct hm_info_table {
  char name[20];
  hm_info_node buckets[kBuckets];  // next of a bucket is the head of its chain
  int32_t collisions;
  int32_t allocations;
  int32_t frees;
  // Counts the sizes that callers asked for, without headers or rounding by the allocator.
  uint64_t current_bytes;
  uint64_t peak_bytes;
  int32_t internal_error;
  double elapsed;
  // There is one start time per table, so it is valid only while the mutex stays held from
  // hm_begin to hm_end.
  double call_start;
};

hm_info_table normal_table;
hm_info_table image_table;
int normal_table_init = 0;
int image_table_init = 0;

// Statically initialised, so two first callers can never both set it up.
pthread_mutex_t hm_mutex = PTHREAD_MUTEX_INITIALIZER;
int hm_mutex_init = 1;

// This is wall-clock time, so setting the system clock during a tracked call distorts the elapsed
// total.
double now_seconds() {
  timeval tv;
  gettimeofday(&tv, nullptr);
  return tv.tv_sec + tv.tv_usec * 1e-6;
}

// One mutex guards both tables and the calls into override stores, so both pools can share a
// store. It is not recursive: code that holds it must use plain malloc and free, not the kx_
// functions.
void get_hm_mutex() {
  if (pthread_mutex_lock(&hm_mutex) != 0)
    kx_notify(KX_ERROR, "Kx-HM-DEBUG: INTERNAL ERROR: pthread_mutex_lock() failed!\n");
}

void release_hm_mutex() {
  if (!hm_mutex_init) {
    kx_notify(KX_ERROR, "Kx-HM-DEBUG: INTERNAL ERROR: release_hm_mutex() found hm_mutex_init=0!\n");
    return;
  }
  if (pthread_mutex_unlock(&hm_mutex) != 0)
    kx_notify(KX_ERROR, "Kx-HM-DEBUG: INTERNAL ERROR: pthread_mutex_unlock() failed!\n");
}

// One-at-a-time hash over the address bytes, least significant first,
// without the usual closing h += h << 15.
uint32_t hm_bucket(const void* p) {
  // Eight bytes are hashed whatever the pointer size; widening to 64 bits first keeps the shifts
  // up to 56 defined.
  uint64_t a = reinterpret_cast<uintptr_t>(p);
  uint32_t h = 0;
  for (int i = 0; i < 8; ++i) {
    h += static_cast<uint32_t>((a >> (8 * i)) & 0xFF);
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  // The mask replaces a modulo and works only because the number of buckets is a power of two.
  return h & (kBuckets - 1);
}

// Call this with the mutex held, since neither the flag nor the table is protected here. The
// clearing happens once per table, so later calls keep the entries and totals.
bool hm_init_table(hm_info_table* t) {
  int* flag;
  const char* name;
  if (t == &normal_table) {
    flag = &normal_table_init;
    name = "NORMAL";
  } else if (t == &image_table) {
    flag = &image_table_init;
    name = "IMAGE";
  } else {
    kx_notify(KX_ERROR, "Kx-HM-DEBUG: INTERNAL ERROR: Asked to initialize unknown info at: %p.\n",
              static_cast<void*>(t));
    return false;
  }
  if (!*flag) {
    memset(t, 0, sizeof(*t));
    snprintf(t->name, sizeof(t->name), "%s", name);
    *flag = 1;
  }
  return true;
}

void copy_file_name(char* dest, const char* file) {
  if (!file) file = "";
  size_t n = strlen(file);
  // A long path loses its beginning, since its end tells more. A path of 60 characters skips 13
  // and keeps the last 47, which leaves room for the terminator.
  if (n >= static_cast<size_t>(kFileChars)) file += n - (kFileChars - 1);
  snprintf(dest, kFileChars, "%s", file);
}

// The newest entry always takes the bucket, and an older one there is copied to a new node that
// becomes the head of the chain. Nothing checks whether p is already listed, so a caller reusing
// an address must remove its old entry first.
void hm_add_info(hm_info_table* t, void* p, uint64_t size, const char* file, int line) {
  if (!hm_init_table(t)) return;
  hm_info_node* b = &t->buckets[hm_bucket(p)];
  if (b->address) {
    t->collisions += 1;
    // Plain malloc: the table must never recurse into the family.
    hm_info_node* node = static_cast<hm_info_node*>(malloc(sizeof(hm_info_node)));
    if (!node) {
      kx_notify(KX_ERROR, "Kx-HM-DEBUG: INTERNAL ERROR: Cannot allocate space for info node.\n");
      // The block itself is still handed to the caller but remains untracked; the report shows
      // this state as the internal error.
      t->internal_error = 1;
      return;
    }
    *node = *b;
    b->next = node;
  }
  b->address = p;
  b->size = size;
  b->line = line;
  copy_file_name(b->file, file);
  t->allocations += 1;
  t->current_bytes += size;
  if (t->current_bytes > t->peak_bytes) t->peak_bytes = t->current_bytes;
}

// Only the record is removed here; releasing the block is up to the caller.
void hm_remove_info(hm_info_table* t, void* p) {
  if (!hm_init_table(t)) return;
  hm_info_node* b = &t->buckets[hm_bucket(p)];
  uint64_t size = 0;
  bool removed = false;
  if (b->address == p && p) {
    size = b->size;
    // The bucket must not become empty while its chain has entries, or searches would stop too
    // early. So the first chained node is copied up into the bucket and its own memory is freed.
    if (hm_info_node* first = b->next) {
      *b = *first;  // carries first->next along as the new chain head
      free(first);
    } else {
      memset(b, 0, sizeof(*b));
    }
    removed = true;
  } else if (b->address) {
    // link points at the pointer that leads to the current node, so the first and later nodes are
    // unlinked in the same way, without a separate previous pointer.
    for (hm_info_node** link = &b->next; *link; link = &(*link)->next) {
      if ((*link)->address == p) {
        hm_info_node* gone = *link;
        size = gone->size;
        *link = gone->next;
        free(gone);
        removed = true;
        break;
      }
    }
  }
  if (!removed) {
    kx_notify(KX_ERROR, "Kx-HM-DEBUG: Attempt to free %p - Not allocated in %s!\n", p, t->name);
    return;
  }
  t->frees += 1;
  t->current_bytes -= size;
}

// size must not be null and is set to 0 when nothing is found. file and line may be null, but a
// file buffer needs room for kFileChars characters.
bool hm_find_info(hm_info_table* t, void* p, uint64_t* size, char* file, int* line) {
  *size = 0;
  if (!hm_init_table(t) || !p) return false;
  for (hm_info_node* n = &t->buckets[hm_bucket(p)]; n && n->address; n = n->next) {
    if (n->address == p) {
      *size = n->size;
      if (file) snprintf(file, kFileChars, "%s", n->file);
      if (line) *line = n->line;
      return true;
    }
  }
  return false;
}

// Opens a tracked call: lock, table ready, clock started.
void hm_begin(hm_info_table* t) {
  // The mutex is still held on return, so each path out of a tracked call has to go through
  // hm_end.
  get_hm_mutex();
  hm_init_table(t);
  t->call_start = now_seconds();
}

void hm_end(hm_info_table* t) {
  // The elapsed total is updated before unlocking, because the next call overwrites call_start.
  t->elapsed += now_seconds() - t->call_start;
  release_hm_mutex();
}

// ---------------------------------------------------------------------------
// Allocation paths shared by both pools.

struct Pool {
  hm_info_table* table;
  const char* malloc_name;
  const char* realloc_name;
  const char* free_name;
  // managed_realloc also uses this flag to tell the pools apart, for its treatment of a null
  // pointer and for its message text.
  bool trace_needs_line;  // the NORMAL pool traces only calls with a line
  void* store;
  kx_heap_allocate_fn allocate;
  kx_heap_resize_fn resize;
  kx_heap_release_fn release;
  int active;
};

Pool normal_pool() {
  return {&normal_table, "kx_malloc", "kx_realloc", "kx_free", true, normal_override.store,
          normal_override.allocate, normal_override.resize, normal_override.release,
          normal_override.active};
}

Pool image_pool() {
  return {&image_table, "kx_image_malloc", "kx_image_realloc", "kx_image_free", false,
          image_override.store, image_override.allocate, image_override.resize,
          image_override.release, image_override.active};
}

// Without debug mode nothing is recorded, and the mutex is taken only for an override store. In
// debug mode the allocation and its record are made under one lock, and a size of 0 is refused
// with a message.
void* managed_malloc(const Pool& pool, size_t size, const char* file, int line) {
  void* r;
  if (!hm_debug) {
    if (pool.active) {
      get_hm_mutex();
      r = pool.allocate(pool.store, size);
      release_hm_mutex();
    } else {
      r = malloc(size);
    }
  } else {
    if (size == 0) {
      kx_notify(KX_ERROR, "Kx-HM-DEBUG: %s( size=0 ) attempted! [%s(%d)]\n", pool.malloc_name,
                file, line);
      return nullptr;
    }
    hm_begin(pool.table);
    r = pool.active ? pool.allocate(pool.store, size) : malloc(size);
    if (r) hm_add_info(pool.table, r, size, file, line);
    hm_end(pool.table);
  }
  if (hm_trace && (line != 0 || !pool.trace_needs_line))
    kx_notify(KX_INFO, "Kx-HM-TRACE: %s(%d) ret (%p) at [%s(%d)]\n", pool.malloc_name,
              static_cast<int>(size), r, file, line);
  return r;
}

// In debug mode a pointer must be in the table before it is resized, so an unknown one never
// reaches realloc or the store.
void* managed_realloc(const Pool& pool, void* p, size_t size, const char* file, int line) {
  void* r;
  if (!hm_debug) {
    if (pool.active) {
      get_hm_mutex();
      r = pool.resize(pool.store, p, size);
      release_hm_mutex();
    } else {
      r = realloc(p, size);
    }
  } else {
    if (size == 0) {
      kx_notify(KX_ERROR, "Kx-HM-DEBUG: %s( size=0 ) attempted! [%s(%d)]\n", pool.realloc_name,
                file, line);
      return nullptr;
    }
    hm_begin(pool.table);
    // The IMAGE pool looks up every pointer, so a null one is refused there.
    if (p || !pool.trace_needs_line) {
      // Only needed because hm_find_info writes the size without a null test; the value is not
      // used here.
      uint64_t old_size;
      if (!hm_find_info(pool.table, p, &old_size, nullptr, nullptr)) {
        if (pool.trace_needs_line)
          kx_notify(KX_ERROR,
                    "Kx-HM-DEBUG: kx_realloc(%p,%d) attempted - but %p is not allocated!  [%s(%d)]\n",
                    p, static_cast<int>(size), p, file, line);
        else
          kx_notify(KX_ERROR,
                    "Kx-HM-DEBUG: kx_image_realloc(%p,%d) attempted - but %p is not allocated! [%s(%d)]\n",
                    p, static_cast<int>(size), p, file, line);
        hm_end(pool.table);
        return nullptr;
      }
    }
    r = pool.active ? pool.resize(pool.store, p, size) : realloc(p, size);
    if (r) {
      // On failure the old entry stays, as the old block is still allocated. On success it must go
      // before the new one is added, since r may equal p. Resizing 100 bytes to 300 adds one free
      // and one allocation and raises the current total by 200, and the peak never counts both
      // sizes.
      if (p) hm_remove_info(pool.table, p);
      hm_add_info(pool.table, r, size, file, line);
    }
    hm_end(pool.table);
  }
  if (hm_trace && (line != 0 || !pool.trace_needs_line))
    kx_notify(KX_INFO, "Kx-HM-TRACE: %s(%p,%d) ret (%p) at [%s(%d)]\n", pool.realloc_name, p,
              static_cast<int>(size), r, file, line);
  return r;
}

// In debug mode only a pointer found in the table is released. A null or unknown one is reported
// and otherwise ignored.
void managed_free(const Pool& pool, void* p, const char* file, int line) {
  if (!hm_debug) {
    if (pool.active) {
      get_hm_mutex();
      pool.release(pool.store, p);
      if (hm_trace)
        kx_notify(KX_INFO, "Kx-HM-TRACE: %s(%p) at [%s(%d)]\n", pool.free_name, p, file, line);
      release_hm_mutex();
    } else {
      free(p);
    }
    return;
  }
  if (!p) {
    kx_notify(KX_ERROR, "Kx-HM-DEBUG: %s( NULL ) attempted! [%s(%d)]\n", pool.free_name, file,
              line);
    return;
  }
  hm_begin(pool.table);
  uint64_t size;
  // Copies of the record are kept because the table entry is gone by the time the trace message is
  // printed.
  char rec_file[kFileChars];
  int rec_line = 0;
  if (hm_find_info(pool.table, p, &size, rec_file, &rec_line)) {
    // The block is released before its record is removed, but under the same lock. Another tracked
    // call therefore cannot receive this address and record it while the old entry still exists.
    if (pool.active)
      pool.release(pool.store, p);
    else
      free(p);
    hm_remove_info(pool.table, p);
    hm_end(pool.table);
    if (hm_trace) {
      kx_notify(KX_INFO, "Kx-HM-TRACE: %s(%p) at [%s(%d)].\n", pool.free_name, p, file, line);
      kx_msgcont("            Alloc at [%s(%d)], size %d\n", rec_file, rec_line,
                 static_cast<int>(size));
    }
    return;
  }
  kx_notify(KX_ERROR, "Kx-HM-DEBUG: %s(%p) attempted - but %p is not allocated! [%s(%d)]\n",
            pool.free_name, p, p, file, line);
  hm_end(pool.table);
}

// This has its own function because only the normal pool has a duplicate function; the image
// override has none.
char* managed_strdup(const char* s, const char* file, int line) {
  const NormalOverride& o = normal_override;
  char* r;
  if (!hm_debug) {
    if (o.active) {
      get_hm_mutex();
      r = o.duplicate(o.store, s);
      release_hm_mutex();
    } else {
      size_t n = strlen(s) + 1;
      r = static_cast<char*>(malloc(n));
      if (r) memcpy(r, s, n);
    }
  } else {
    if (!s) {
      kx_notify(KX_ERROR, "Kx-HM-DEBUG: kx_strdup( NULL ) attempted! [%s(%d)]\n", file, line);
      return nullptr;
    }
    hm_begin(&normal_table);
    // The recorded size includes the terminator, so "abc" counts as 4 bytes.
    size_t n = strlen(s) + 1;
    if (o.active) {
      r = o.duplicate(o.store, s);
    } else {
      r = static_cast<char*>(malloc(n));
      if (r) memcpy(r, s, n);
    }
    if (r) hm_add_info(&normal_table, r, n, file, line);
    hm_end(&normal_table);
  }
  if (hm_trace)
    kx_notify(KX_INFO, "Kx-HM-TRACE: kx_strdup(%p) ret (%p) at [%s(%d)]\n",
              static_cast<const void*>(s), static_cast<void*>(r), file, line);
  return r;
}

int table_statistics(hm_info_table* t, int& allocations, int& frees,
                     unsigned long& current_bytes, unsigned long& peak_bytes) {
  // With debug mode off the output arguments are left untouched, and the result 0 looks the same
  // as a table without errors. Callers should set the arguments beforehand.
  if (!hm_debug) {
    kx_notify(KX_INFO, "Kx-HM-DEBUG: Debug mode not set. Statistics not available.\n");
    return 0;
  }
  get_hm_mutex();
  hm_init_table(t);
  allocations = t->allocations;
  frees = t->frees;
  current_bytes = t->current_bytes;
  peak_bytes = t->peak_bytes;
  // Copied under the lock so that it belongs to the same moment as the totals.
  int error = t->internal_error;
  release_hm_mutex();
  return error;
}

// The mutex is held throughout, so the totals and the dump agree, and tracked calls in other
// threads wait until the report is done.
void table_report(hm_info_table* t, bool dump, const char* title, bool dump_as_info) {
  if (!hm_debug) {
    kx_notify(KX_INFO, "Kx-HM-DEBUG: Debug mode not set. Statistics not available.\n");
    return;
  }
  get_hm_mutex();
  hm_init_table(t);
  kx_notify(KX_INFO, "%s", title);
  kx_msgcont("Hash table collisions: %d\n", t->collisions);
  kx_msgcont("Total allocation calls: %d\n", t->allocations);
  kx_msgcont("Total free calls: %d\n", t->frees);
  // A successful resize counts on both sides, so the difference remains the number of recorded
  // blocks.
  kx_msgcont("Blocks currently allocated: %d\n", t->allocations - t->frees);
  kx_msgcont("Total size now allocated: %d\n", static_cast<int>(t->current_bytes));
  kx_msgcont("Peak size allocated: %d\n", static_cast<int>(t->peak_bytes));
  kx_msgcont("Internal error state: %d\n", t->internal_error);
  kx_msgcont("Elapsed time in allocator: %fs\n", t->elapsed);
  if (dump) {
    kx_notify(KX_INFO, "DUMP OF CURRENTLY ALLOCATED BLOCKS\n");
    int number = 0;
    for (int i = 0; i < kBuckets; ++i) {
      // Entries appear in bucket order, newest first within a bucket, so the printed number is
      // only a running index and not the order of allocation.
      for (hm_info_node* n = &t->buckets[i]; n && n->address; n = n->next) {
        if (dump_as_info)
          kx_notify(KX_INFO, "%6d: %p, %d %48s %6d\n", number, n->address,
                    static_cast<int>(n->size), n->file, n->line);
        else
          kx_msgcont("%6d: %p, %d %48s %6d\n", number, n->address, static_cast<int>(n->size),
                     n->file, n->line);
        ++number;
      }
    }
    kx_msgcont("END OF ALLOCATION REPORT\n");
  }
  release_hm_mutex();
}

// Frees the tracking nodes, not the blocks they describe. Buckets are part of the static table, so
// their entries stay, as do the totals. Blocks recorded in a chain are forgotten, so call this
// once tracked frees are over.
void table_cleanup(hm_info_table* t) {
  if (!hm_debug) return;
  get_hm_mutex();
  hm_init_table(t);
  for (int i = 0; i < kBuckets; ++i) {
    hm_info_node* n = t->buckets[i].next;
    while (n) {
      // The successor is read first because free(n) ends the life of n->next.
      hm_info_node* next = n->next;
      free(n);
      n = next;
    }
    t->buckets[i].next = nullptr;
  }
  release_hm_mutex();
}

}  // namespace

// ---------------------------------------------------------------------------
// The family.

namespace {

std::atomic<bool> out_of_memory{false};
std::atomic<size_t> out_of_memory_bytes{0};

// A block of `size` bytes that could not be had (a block of no bytes is no
// failure).
inline void* noted(void* r, size_t size) {
  if (!r && size) kx_note_out_of_memory(size);
  return r;
}

}  // namespace

void kx_note_out_of_memory(size_t bytes) {
  size_t seen = out_of_memory_bytes.load(std::memory_order_relaxed);
  // Keeps the largest size under concurrent calls. A failed exchange reloads seen, so the loop
  // ends once another thread has stored something at least as large: after 500 and 200 the value
  // is 500.
  while (bytes > seen && !out_of_memory_bytes.compare_exchange_weak(seen, bytes, std::memory_order_relaxed)) {
  }
  // The flag is set after the size and with release order, so a thread that sees the flag also
  // sees the size.
  out_of_memory.store(true, std::memory_order_release);
}

// Reading clears the state, so one failure is reported to one caller. bytes may be null; when
// nothing ran out it receives 0.
bool kx_take_out_of_memory(size_t* bytes) {
  bool ran_out = out_of_memory.exchange(false, std::memory_order_acq_rel);
  size_t largest = out_of_memory_bytes.exchange(0, std::memory_order_relaxed);
  if (bytes) *bytes = ran_out ? largest : 0;
  return ran_out;
}

// Leaves the flag set, unlike kx_take_out_of_memory.
bool kx_out_of_memory_noted() { return out_of_memory.load(std::memory_order_acquire); }

void* kx_malloc(size_t size, const char* file, int line) {
  if (!hm_enable) return noted(malloc(size), size);
  return noted(managed_malloc(normal_pool(), size, file, line), size);
}

void* kx_realloc(void* p, size_t size, const char* file, int line) {
  // realloc may return null for a size of 0, and noted does not count that as a failure.
  if (!hm_enable) return noted(realloc(p, size), size);
  return noted(managed_realloc(normal_pool(), p, size, file, line), size);
}

void* kx_calloc(size_t n, size_t size, const char* file, int line) {
  // An unchecked product would hand back a short block the caller overruns.
  if (size != 0 && n > SIZE_MAX / size) {
    // The real size does not fit in size_t, so the largest value stands in for it. With 64 bits, n
    // and size both 2^32 would wrap to a product of 0.
    kx_note_out_of_memory(SIZE_MAX);
    return nullptr;
  }
  // Going through kx_malloc gives the block its tracking record and notes a failure, so neither is
  // repeated here.
  void* r = kx_malloc(n * size, file, line);
  if (r) memset(r, 0, n * size);
  return r;
}

char* kx_strdup(const char* s, const char* file, int line) {
  char* r = hm_enable ? managed_strdup(s, file, line) : strdup(s);
  // A null s is no memory failure, so only a real string that could not be copied is noted.
  if (!r && s) kx_note_out_of_memory(strlen(s) + 1);
  return r;
}

void kx_free(void* p, const char* file, int line) {
  if (!hm_enable) {
    free(p);
    return;
  }
  managed_free(normal_pool(), p, file, line);
}

void* kx_image_malloc(size_t size, const char* file, int line) {
  if (!hm_enable) return noted(malloc(size), size);
  return noted(managed_malloc(image_pool(), size, file, line), size);
}

void* kx_image_realloc(void* p, size_t size, const char* file, int line) {
  if (!hm_enable) return noted(realloc(p, size), size);
  return noted(managed_realloc(image_pool(), p, size, file, line), size);
}

void kx_image_free(void* p, const char* file, int line) {
  if (!hm_enable) {
    free(p);
    return;
  }
  managed_free(image_pool(), p, file, line);
}

extern "C" {
// The functions above have C++ linkage; these wrappers give C code unmangled names and pass the
// caller's file and line through.
void* kx_malloc_c(size_t size, const char* file, int line) { return kx_malloc(size, file, line); }
void* kx_realloc_c(void* p, size_t size, const char* file, int line) {
  return kx_realloc(p, size, file, line);
}
void* kx_calloc_c(size_t n, size_t size, const char* file, int line) {
  return kx_calloc(n, size, file, line);
}
char* kx_strdup_c(const char* s, const char* file, int line) { return kx_strdup(s, file, line); }
void kx_free_c(void* p, const char* file, int line) { kx_free(p, file, line); }
void* kx_image_malloc_c(size_t size, const char* file, int line) {
  return kx_image_malloc(size, file, line);
}
void* kx_image_realloc_c(void* p, size_t size, const char* file, int line) {
  return kx_image_realloc(p, size, file, line);
}
void kx_image_free_c(void* p, const char* file, int line) { kx_image_free(p, file, line); }
}

// ---------------------------------------------------------------------------
// Switches, overrides, statistics.

void set_kx_heap_memory_enable(bool on) { hm_enable = on ? 1 : 0; }
void set_kx_heap_memory_debug(bool on) { hm_debug = on ? 1 : 0; }
void set_kx_heap_memory_trace(bool on) { hm_trace = on ? 1 : 0; }

// The fields are written one by one without the mutex, so call this while no other thread
// allocates. Passing nulls removes the override and returns 0.
int set_kx_heap_normal_memory_overrides(void* store, kx_heap_allocate_fn allocate,
                                        kx_heap_resize_fn resize,
                                        kx_heap_duplicate_fn duplicate,
                                        kx_heap_release_fn release) {
  NormalOverride& o = normal_override;
  o.store = store;
  o.allocate = allocate;
  o.resize = resize;
  o.duplicate = duplicate;
  o.release = release;
  o.active = (store && allocate && resize && duplicate && release) ? 1 : 0;
  return o.active;
}

int set_kx_heap_image_memory_overrides(void* store, kx_heap_allocate_fn allocate,
                                       kx_heap_resize_fn resize, kx_heap_release_fn release) {
  ImageOverride& o = image_override;
  o.store = store;
  o.allocate = allocate;
  o.resize = resize;
  o.release = release;
  o.active = (store && allocate && resize && release) ? 1 : 0;
  return o.active;
}

int get_kx_heap_normal_memory_statistics(int& allocations, int& frees,
                                         unsigned long& current_bytes,
                                         unsigned long& peak_bytes) {
  return table_statistics(&normal_table, allocations, frees, current_bytes, peak_bytes);
}

int get_kx_heap_image_memory_statistics(int& allocations, int& frees,
                                        unsigned long& current_bytes,
                                        unsigned long& peak_bytes) {
  return table_statistics(&image_table, allocations, frees, current_bytes, peak_bytes);
}

void output_kx_heap_normal_memory_report(bool dump) {
  table_report(&normal_table, dump, "NORMAL MEMORY ALLOCATOR REPORT\n", false);
}

void output_kx_heap_image_memory_report(bool dump) {
  table_report(&image_table, dump, "IMAGE MEMORY ALLOCATOR REPORT\n", true);
}

void kx_heap_normal_memory_cleanup() { table_cleanup(&normal_table); }
void kx_heap_image_memory_cleanup() { table_cleanup(&image_table); }

// ---------------------------------------------------------------------------
// Aligned blocks.

void* mem_align_alloc(size_t size, int align, bool image) {
  // (The header records the size in 32 bits.)
  if (size > 0x7FFFFFFFu) return noted(nullptr, size);
  // An alignment below 4, including 0 or a negative one, selects the page size.
  if (align < 4) align = kxmp_get_pagesize();
  // Room for the 8-byte header plus the largest shift, which is a full align. With b = 4088 and
  // align 64, b + 8 is already aligned, so p becomes b + 72 and the data ends exactly at b +
  // total.
  size_t total = size + static_cast<size_t>(align) + 8;
  // Tracking shows this place as the origin, not the caller of mem_align_alloc.
  char* b = static_cast<char*>(image ? kx_image_malloc(total, __FILE__, __LINE__)
                                     : kx_malloc(total, __FILE__, __LINE__));
  if (!b) return nullptr;
  uintptr_t after_header = reinterpret_cast<uintptr_t>(b) + 8;
  // Always moves forward, even when b + 8 is already aligned, so the header
  // can never be empty.
  uintptr_t shift = static_cast<uintptr_t>(align) - after_header % static_cast<uintptr_t>(align);
  char* p = b + 8 + shift;
  int32_t stored_size = static_cast<int32_t>(size);
  // With b = 4096 and align 64, the shift is 56 and the distance 64. mem_align_free subtracts it
  // to get back to b.
  int32_t distance = static_cast<int32_t>(p - b);
  // The size lies at p - 8 and the distance at p - 4. memcpy works even if p is not aligned for an
  // int, since align may be any number from 4 up.
  memcpy(p - 8, &stored_size, 4);
  memcpy(p - 4, &distance, 4);
  return p;
}

// Always moves to a new block, and if that fails p stays valid. p must come from mem_align_alloc
// with the same image flag, because it is released to that pool.
void* mem_align_realloc(void* p, size_t size, int align, bool image) {
  void* fresh = mem_align_alloc(size, align, image);
  if (!fresh) return nullptr;
  if (!p) return fresh;
  int32_t old_size;
  memcpy(&old_size, static_cast<char*>(p) - 8, 4);
  if (old_size > 0) {
    // The smaller of both sizes is copied, so neither block is overrun: growing from 100 to 300
    // copies 100 and leaves the rest uninitialised.
    size_t n = static_cast<size_t>(old_size) < size ? static_cast<size_t>(old_size) : size;
    memcpy(fresh, p, n);
  }
  mem_align_free(p, image);
  return fresh;
}

void mem_align_free(void* p, bool image) {
  // Like free(), a null block is nothing to release (there is no header to read).
  if (!p) return;
  char* c = static_cast<char*>(p);
  int32_t distance;
  // The allocator knows only the start of the raw block, so p itself must not go to kx_free. The
  // image flag must match the one used for allocation.
  memcpy(&distance, c - 4, 4);
  if (image)
    kx_image_free(c - distance, __FILE__, __LINE__);
  else
    kx_free(c - distance, __FILE__, __LINE__);
}

void kx_arm_allocation_failures(const char* phase) {
  // Looked up, not linked: a program run without the injector has no such
  // symbol and behaves as ever.
  using Arm = void (*)(const char*);
  // The lookup runs once, at the first call, and its result is kept, so a library loaded later is
  // not noticed.
  static const Arm arm = reinterpret_cast<Arm>(dlsym(RTLD_DEFAULT, "kx_failalloc_arm"));
  if (arm) arm(phase);
}
