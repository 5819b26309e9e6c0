// Tracked heap: plain path, aligned blocks, the calloc overflow guard, and
// the heap manager's trace, debug tracking and override routing.
#include <gtest/gtest.h>
#include <stdint.h>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "kx_heap.h"
#include "kx_log.h"
#include "kx_threads.h"
#include "kxtest.h"

namespace {

TEST(TrackedHeap, PlainPathAndCallocZeroFill) {
  char* s = kx_strdup("frame", __FILE__, __LINE__);
  ASSERT_STREQ(s, "frame");
  // Growing may move the block, so the old pointer is replaced at once and the text is read
  // through the new one.
  s = static_cast<char*>(kx_realloc(s, 64, __FILE__, __LINE__));
  ASSERT_STREQ(s, "frame");
  kx_free(s, __FILE__, __LINE__);
  // Releasing null is accepted while the manager is off. Debug mode reports it, as a later test
  // shows.
  kx_free(nullptr, __FILE__, __LINE__);

  unsigned char* z = static_cast<unsigned char*>(kx_calloc(100, 3, __FILE__, __LINE__));
  ASSERT_NE(z, nullptr);
  // 100 elements of 3 bytes make the 300 bytes checked.
  for (int i = 0; i < 300; ++i) ASSERT_EQ(z[i], 0) << i;
  kx_free(z, __FILE__, __LINE__);

  void* img = kx_image_realloc(kx_image_malloc(16, __FILE__, __LINE__), 4096, __FILE__, __LINE__);
  ASSERT_NE(img, nullptr);
  // Writing all 4096 bytes shows that the block really grew from 16.
  memset(img, 1, 4096);
  kx_image_free(img, __FILE__, __LINE__);
}

TEST(TrackedHeap, CallocRefusesProductsThatOverflow) {
  // On a 64-bit size_t, SIZE_MAX times 2 wraps to SIZE_MAX - 1, and the last two products, 2^64
  // and 2^66, both wrap to 0. Without a check before multiplying, a caller could get a tiny block
  // for a huge request.
  struct Case {
    size_t n, size;
  } cases[] = {
      {SIZE_MAX, 2}, {2, SIZE_MAX}, {SIZE_MAX / 2 + 1, 2}, {size_t(1) << 33, size_t(1) << 33},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kx_calloc(c.n, c.size, __FILE__, __LINE__), nullptr) << c.n << " x " << c.size;
    EXPECT_EQ(kx_calloc_c(c.n, c.size, __FILE__, __LINE__), nullptr);
  }
}

// Reads one of the two 32-bit words stored directly below an aligned block: the size at offset 8
// and the distance at offset 4. memcpy asks neither for an alignment nor for an int32_t object at
// that address.
int32_t header_word(void* p, int offset) {
  int32_t v;
  memcpy(&v, static_cast<char*>(p) - offset, 4);
  return v;
}

TEST(AlignedBlocks, AlignmentHeaderAndDistance) {
  // Requests with an alignment below 4 fall back to this value, so the expected alignment is taken
  // from the running system.
  const int page = kxmp_get_pagesize();
  struct Case {
    size_t size;
    int align, want_align;
    const char* why;
  } cases[] = {
      {100, 16, 16, "plain alignment"},
      {100, 0, page, "below 4 means the page size"},
      {100, 3, page, "below 4 means the page size"},
      {1, 4, 4, "smallest explicit alignment"},
      {0, 64, 64, "empty block still gets its header"},
      {5000, 4096, 4096, "alignment larger than a typical malloc's"},
      {77, 48, 48, "alignment that is not a power of two"},
  };
  // Normal and image blocks must share the same layout, so every case runs for both.
  for (bool image : {false, true}) {
    for (const Case& c : cases) {
      void* p = mem_align_alloc(c.size, c.align, image);
      ASSERT_NE(p, nullptr) << c.why;
      // A remainder and not a bit mask, because 48 is among the alignments and is no power of two.
      EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % c.want_align, 0u) << c.why;
      EXPECT_EQ(header_word(p, 8), static_cast<int32_t>(c.size)) << c.why;
      int32_t distance = header_word(p, 4);
      // For alignment 16 the distance must lie between 9 and 24. Below 9 the 8 header bytes would
      // not fit under the block, and above 8 plus the alignment an earlier aligned address would
      // have done.
      EXPECT_GE(distance, 9) << c.why;
      EXPECT_LE(distance, 8 + c.want_align) << c.why;
      memset(p, 0xAB, c.size);  // the sanitizer sees any overrun of the carve
      // The image flag must be the one used for the allocation, so that the block returns by the
      // matching path.
      mem_align_free(p, image);
    }
  }
  // 2147483648 is 2^31, one more than a signed 32-bit size word can hold, so the request is
  // refused.
  EXPECT_EQ(mem_align_alloc(2147483648u, 16, false), nullptr);
}

TEST(AlignedBlocks, ReallocCopiesTheSmallerSize) {
  EXPECT_EQ(mem_align_alloc(2147483648u, 0, true), nullptr);

  // A null block makes the resize a plain allocation with a header of its own.
  char* p = static_cast<char*>(mem_align_realloc(nullptr, 32, 16, false));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(header_word(p, 8), 32);
  for (int i = 0; i < 32; ++i) p[i] = static_cast<char>(i);

  // The old size, 32, is read from the block's header, so the caller need not pass it. Here
  // min(32, 8) = 8 bytes are copied, and the alignment changes from 16 to 64 at the same time.
  char* small = static_cast<char*>(mem_align_realloc(p, 8, 64, false));
  ASSERT_NE(small, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(small) % 64, 0u);
  EXPECT_EQ(header_word(small, 8), 8);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(small[i], i);

  // Growing from 8 to 1000 copies 8 bytes. The rest has no defined content until the memset below
  // fills bytes 8 to 999.
  char* big = static_cast<char*>(mem_align_realloc(small, 1000, 32, false));
  ASSERT_NE(big, nullptr);
  for (int i = 0; i < 8; ++i) EXPECT_EQ(big[i], i);
  memset(big + 8, 0, 992);
  // After a failed resize the caller still owns the old block, which is why big is read and freed
  // below.
  EXPECT_EQ(mem_align_realloc(big, 2147483648u, 32, false), nullptr);
  EXPECT_EQ(big[7], 7) << "a failed resize leaves the block alone";
  mem_align_free(big, false);
  mem_align_free(nullptr, false);
}

TEST(TrackedHeap, HeaderCompilesAsC) {
  if (!kxtest::have_program("cc")) GTEST_SKIP() << "no C compiler";
  kxtest::TempDir dir;
  // Uses the _c names, which are the entry points for callers written in C.
  kxtest::write_file(dir / "use.c",
                     "#include \"kx_heap.h\"\n"
                     "void* f(void) { void* p = kx_calloc_c(2, 3, __FILE__, __LINE__);\n"
                     "  kx_free_c(p, __FILE__, __LINE__);\n"
                     "  return kx_image_malloc_c(4, __FILE__, __LINE__); }\n");
  // Checking the syntax needs no library to link with, and -Werror turns a warning, such as one
  // for an undeclared function, into a failure. The include path is joined from adjacent literals,
  // so KX_SOURCE_DIR must be a string literal.
  auto r = kxtest::run({"cc", "-std=c99", "-Wall", "-Werror", "-fsyntax-only",
                        "-I" KX_SOURCE_DIR "/kxpi_baselib", dir / "use.c"},
                       true);
  EXPECT_EQ(r.status, 0) << r.output;
}

// ---------------------------------------------------------------------------
// Heap manager. Each test switches what it needs on and everything off again,
// and reads the global log through a temporary stream.

class HeapManager : public ::testing::Test {
 protected:
  // The log is global, so each test points it at a stream of its own and reads back what it
  // caused.
  void SetUp() override {
    f_ = tmpfile();
    kx_global_log().setFile(f_);
    kx_notify_setlevel(3);
  }
  void TearDown() override {
    set_kx_heap_memory_trace(false);
    set_kx_heap_memory_debug(false);
    set_kx_heap_memory_enable(false);
    // The managers are global too. Clearing the overrides keeps them from holding a store that
    // lived on a test's stack.
    set_kx_heap_normal_memory_overrides(nullptr, nullptr, nullptr, nullptr, nullptr);
    set_kx_heap_image_memory_overrides(nullptr, nullptr, nullptr, nullptr);
    // The log must let go of the stream before fclose, or a later message would be written to a
    // closed file.
    kx_global_log().setFile(nullptr);
    fclose(f_);
  }
  // Returns everything logged so far and can be called repeatedly. The flush is needed before
  // turning from writing to reading, and since the loop reads up to the end of the file, the next
  // log line is appended after the earlier ones.
  std::string log_text() {
    fflush(f_);
    rewind(f_);
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f_)) > 0) out.append(buf, n);
    return out;
  }
  bool logged(const std::string& piece) { return log_text().find(piece) != std::string::npos; }
  FILE* f_ = nullptr;
};

TEST_F(HeapManager, SwitchedOffWritesNothing) {
  void* p = kx_malloc(0, "x.cpp", 1);
  kx_free(p, "x.cpp", 2);
  kx_free(nullptr, "x.cpp", 3);
  // Values that the call would hardly produce by itself, so an unwanted write shows.
  int a = -7, f = -7;
  unsigned long cur = 9, peak = 9;
  set_kx_heap_memory_enable(true);
  get_kx_heap_normal_memory_statistics(a, f, cur, peak);  // debug off: left untouched
  EXPECT_EQ(a, -7);
  EXPECT_EQ(cur, 9u);
  EXPECT_TRUE(logged("Kx-HM-DEBUG: Debug mode not set. Statistics not available.\n"));
}

TEST_F(HeapManager, TraceLinesOfThePlainManagedPath) {
  set_kx_heap_memory_enable(true);
  set_kx_heap_memory_trace(true);
  void* a = kx_malloc(24, "a.cpp", 0);  // line 0: not traced
  void* b = kx_malloc(24, "b.cpp", 11);
  b = kx_realloc(b, 48, "b.cpp", 12);
  char* s = kx_strdup("x", "s.cpp", 0);  // strdup traces every line
  void* img = kx_image_malloc(8, "i.cpp", 0);
  kx_free(a, "a.cpp", 20);  // no release traces without an override
  kx_free(b, "b.cpp", 21);
  kx_free(s, "s.cpp", 22);
  kx_image_free(img, "i.cpp", 23);
  std::string out = log_text();
  EXPECT_EQ(out.find("a.cpp"), std::string::npos) << out;
  EXPECT_NE(out.find("INFO : Kx-HM-TRACE: kx_malloc(24) ret (0x"), std::string::npos) << out;
  EXPECT_NE(out.find(") at [b.cpp(11)]\n"), std::string::npos) << out;
  // The addresses differ from run to run, so a pattern stands in for them, while the size 48 and
  // the place of the call must match exactly.
  EXPECT_TRUE(std::regex_search(out, std::regex(R"(Kx-HM-TRACE: kx_realloc\(0x[0-9a-f]+,48\) ret \(0x[0-9a-f]+\) at \[b\.cpp\(12\)\])")))
      << out;
  EXPECT_NE(out.find(") at [s.cpp(0)]\n"), std::string::npos);
  EXPECT_NE(out.find("Kx-HM-TRACE: kx_image_malloc(8) ret"), std::string::npos);
  EXPECT_EQ(out.find("kx_free"), std::string::npos);
  EXPECT_EQ(out.find("kx_image_free"), std::string::npos);
}

TEST_F(HeapManager, DebugModeTracksRefusesAndReports) {
  set_kx_heap_memory_enable(true);
  set_kx_heap_memory_debug(true);
  int a0, f0;
  unsigned long c0, p0;
  // The counters may already hold blocks from earlier activity in the process, so the checks below
  // compare differences with this starting point.
  get_kx_heap_normal_memory_statistics(a0, f0, c0, p0);

  // Debug mode treats a request for 0 bytes as an error and returns null. It must not count as an
  // allocation below.
  EXPECT_EQ(kx_malloc(0, "z.cpp", 5), nullptr);
  EXPECT_TRUE(logged("ERROR: Kx-HM-DEBUG: kx_malloc( size=0 ) attempted! [z.cpp(5)]\n"));

  std::string long_path = "/very/long/source/tree/" + std::string(30, 'd') + "/mod.cpp";
  // 23 characters of directories, 30 of d and 8 for "/mod.cpp" make 61, enough for the report to
  // have to shorten the path.
  ASSERT_GT(long_path.size(), 48u);
  void* x = kx_malloc(100, long_path.c_str(), 7);
  void* y = kx_realloc(nullptr, 50, "r.cpp", 8);  // allocates and records
  void* z = kx_calloc(2, 10, "c.cpp", 9);
  kx_free(y, "r.cpp", 10);

  int a, f;
  unsigned long cur, peak;
  EXPECT_EQ(get_kx_heap_normal_memory_statistics(a, f, cur, peak), 0);
  // The malloc, the realloc from null and the calloc make 3 allocations, and releasing y makes 1
  // release.
  EXPECT_EQ(a - a0, 3);
  EXPECT_EQ(f - f0, 1);
  // x with 100 bytes and z with 2 x 10 remain. Before y was released the sum was 170, which the
  // peak must have reached.
  EXPECT_EQ(cur - c0, 120u);
  EXPECT_GE(peak, c0 + 170);

  // Never recorded: refused and left alone.
  void* stray = malloc(16);
  // The block comes from plain malloc, so the table does not know it. Because the release is
  // refused, the test still owns the block and frees it itself below.
  kx_free(stray, "s.cpp", 30);
  // The \1 requires the second address in the message to be the same as the first.
  EXPECT_TRUE(std::regex_search(log_text(), std::regex(R"(Kx-HM-DEBUG: kx_free\((0x[0-9a-f]+)\) attempted - but \1 is not allocated! \[s\.cpp\(30\)\])")));
  free(stray);
  // Unlike kx_realloc above, the image variant does not take null as a request for a new block in
  // debug mode.
  EXPECT_EQ(kx_image_realloc(nullptr, 10, "i.cpp", 31), nullptr);
  EXPECT_TRUE(logged("is not allocated! [i.cpp(31)]"));
  kx_free(nullptr, "n.cpp", 32);
  EXPECT_TRUE(logged("Kx-HM-DEBUG: kx_free( NULL ) attempted! [n.cpp(32)]\n"));

  output_kx_heap_normal_memory_report(true);
  std::string out = log_text();
  EXPECT_NE(out.find("INFO : NORMAL MEMORY ALLOCATOR REPORT\n"), std::string::npos);
  char want[64];
  // Allocations less releases, which is the number of blocks still live and not a difference from
  // the starting point.
  snprintf(want, sizeof want, ": Blocks currently allocated: %d\n", a - f);
  EXPECT_NE(out.find(want), std::string::npos) << out;
  // The dump line of x: the path's last 47 characters, right-aligned in 48.
  char dump_line[160];
  // 14 of the 61 characters are cut from the front, so the file name at the end survives. The
  // address printed with %p ties the line to x.
  snprintf(dump_line, sizeof dump_line, "%p, 100 %48s      7\n", x,
           long_path.substr(long_path.size() - 47).c_str());
  EXPECT_NE(out.find(dump_line), std::string::npos) << out;
  EXPECT_NE(out.find(": END OF ALLOCATION REPORT\n"), std::string::npos);

  // The file and line of a release need not be those of the allocation: the address alone
  // identifies the block.
  kx_free(x, "x.cpp", 40);
  kx_free(z, "z.cpp", 41);
  kx_heap_normal_memory_cleanup();
}

// An override store that hands out addresses chosen by the test, so that two
// live blocks can be made to share a hash bucket.
struct ArenaStore {
  // Addresses are taken from the front of next, and released records what comes back and in what
  // order. The store owns no memory itself.
  std::vector<char*> next;
  std::vector<void*> released;
};

// Ignores the size, because the test cares about which address is tracked and not about its
// contents. An empty queue gives null, like an allocator that has run out.
void* arena_allocate(void* store, size_t) {
  ArenaStore* a = static_cast<ArenaStore*>(store);
  if (a->next.empty()) return nullptr;
  char* p = a->next.front();
  a->next.erase(a->next.begin());
  return p;
}
// Together with the duplicate function below it fills a slot that a complete set of overrides
// needs. Returning null would show up as a failed call.
void* arena_resize(void*, void*, size_t) { return nullptr; }
char* arena_duplicate(void*, const char*) { return nullptr; }
void arena_release(void* store, void* p) { static_cast<ArenaStore*>(store)->released.push_back(p); }

// The bucket function of the tracking table, as published for it.
uint32_t bucket_of(const void* p) {
  // Mixes the eight address bytes, lowest first, and keeps 14 bits, which gives 16384 buckets. It
  // must agree with the table's own function, or the collisions counted at the end do not occur.
  uint64_t a = reinterpret_cast<uintptr_t>(p);
  uint32_t h = 0;
  for (int i = 0; i < 8; ++i) {
    h += (a >> (8 * i)) & 0xFF;
    h += h << 10;
    h ^= h >> 6;
  }
  h += h << 3;
  h ^= h >> 11;
  return h & 0x3FFF;
}

TEST_F(HeapManager, OverrideRoutingAndBucketCollisions) {
  // An incomplete set is refused with 0: here the resize function is null, and in the next call
  // the store is.
  EXPECT_EQ(set_kx_heap_image_memory_overrides(this, arena_allocate, nullptr, arena_release), 0);
  EXPECT_EQ(set_kx_heap_normal_memory_overrides(nullptr, arena_allocate, arena_resize,
                                                arena_duplicate, arena_release),
            0);

  // About a million addresses spread over 16384 buckets put some 64 in each, so a partner for the
  // first one is practically certain to turn up.
  std::vector<char> arena(1 << 20);
  char* first = arena.data();
  char* second = nullptr;
  for (char* p = first + 1; p < arena.data() + arena.size(); ++p)
    if (bucket_of(p) == bucket_of(first)) {
      second = p;
      break;
    }
  ASSERT_NE(second, nullptr);
  ArenaStore store;
  EXPECT_EQ(set_kx_heap_image_memory_overrides(&store, arena_allocate, arena_resize, arena_release),
            1);

  // Not enabled: overrides are not consulted.
  void* plain = kx_image_malloc(8, "p.cpp", 1);
  // Overrides are installed, but the manager is off, so this release must not reach the store.
  kx_image_free(plain, "p.cpp", 2);
  EXPECT_TRUE(store.released.empty());

  set_kx_heap_memory_enable(true);
  set_kx_heap_memory_debug(true);
  // The collision counter is cumulative, so its value is read from a report before the test adds
  // to it.
  output_kx_heap_image_memory_report(false);
  std::smatch m;
  // The match object refers into the text searched, so the text needs a variable that outlives it.
  std::string before = log_text();
  ASSERT_TRUE(std::regex_search(before, m, std::regex(R"(Hash table collisions: (\d+))")));
  int collisions0 = std::stoi(m[1]);

  for (int round = 0; round < 2; ++round) {
    // Refilled each round. The same two addresses can be used again because both were released in
    // the round before.
    store.next = {first, second};
    ASSERT_EQ(kx_image_malloc(10, "a.cpp", 1), first);
    // first is live in the same bucket at this point, so tracking second counts as one collision
    // in each round.
    ASSERT_EQ(kx_image_malloc(20, "b.cpp", 2), second);
    // round 0 frees the older block (the newer stays in the bucket), round 1
    // the newer (the older comes up from the chain); either way the other
    // block must still be found and freed.
    void* a = round == 0 ? first : second;
    void* b = round == 0 ? second : first;
    kx_image_free(a, "f.cpp", 3);
    kx_image_free(b, "f.cpp", 4);
    // released is not emptied between rounds, so it holds 2 entries after the first and 4 after
    // the second.
    ASSERT_EQ(store.released.size(), size_t(2 * round + 2));
    EXPECT_EQ(store.released[2 * round], a);
    EXPECT_EQ(store.released[2 * round + 1], b);
  }
  // This message would mean that a lookup lost one of the two blocks when the other was unlinked
  // from the chain.
  EXPECT_EQ(log_text().find("not allocated"), std::string::npos) << log_text();

  // The earlier report is still in the old stream and a search would find its figure first, so the
  // second report goes to a fresh one. The log is detached before the old stream is closed.
  kx_global_log().setFile(nullptr);
  fclose(f_);
  f_ = tmpfile();
  kx_global_log().setFile(f_);
  output_kx_heap_image_memory_report(false);
  std::string after = log_text();
  ASSERT_TRUE(std::regex_search(after, m, std::regex(R"(Hash table collisions: (\d+))")));
  // One collision for each of the two rounds. Releases add none.
  EXPECT_EQ(std::stoi(m[1]) - collisions0, 2);
}

}  // namespace
