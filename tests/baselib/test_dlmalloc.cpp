// The Lea allocator: block sizes across the small, tree and mapped ranges,
// alignment, resizing, the independent allocations, trimming and the
// settings, the statistics lines, and the heap routing under stress. After
// each workload the allocator's own consistency walk must pass.
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "heap_test_util.h"
#include "kx_dlmalloc.h"
#include "kx_heap.h"
#include "kxtest.h"

namespace {

constexpr size_t kPage = 4096;

bool aligned(const void* p, size_t a) { return reinterpret_cast<uintptr_t>(p) % a == 0; }

bool all_bytes(const unsigned char* p, size_t n, unsigned char v) {
  return std::all_of(p, p + n, [v](unsigned char c) { return c == v; });
}

// Grows the core by asking for blocks below the mmap threshold until the
// footprint moves; returns by how much it moved. The blocks are freed.
size_t next_core_growth() {
  std::vector<void*> held;
  size_t before = dlmalloc_footprint();
  size_t grown = 0;
  for (int i = 0; i < 1000 && grown == 0; ++i) {
    held.push_back(dlmalloc(100000));
    grown = dlmalloc_footprint() - before;
  }
  for (void* p : held) dlfree(p);
  return grown;
}

TEST(DlmallocTest, BlocksAcrossEverySizeRange) {
  // Sizes on both sides of each boundary: the smallest chunk, the last
  // small bin, the first tree bin, the mmap threshold.
  const size_t sizes[] = {0,   1,    8,    23,   24,    100,    239,    240,     241,
                          247, 248,  255,  256,  1000,  4096,   65536,  262120,  262144,
                          262145, 1 << 20, 3 << 20};
  std::vector<std::pair<unsigned char*, size_t>> live;
  for (size_t n : sizes) {
    auto* p = static_cast<unsigned char*>(dlmalloc(n));
    ASSERT_NE(p, nullptr) << n;
    EXPECT_TRUE(aligned(p, 8)) << n;
    EXPECT_GE(dlmalloc_usable_size(p), n) << n;
    memset(p, static_cast<int>(n & 0xFF), dlmalloc_usable_size(p));
    live.push_back({p, dlmalloc_usable_size(p)});
  }
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);
  // Free every other one first so that merging meets both free and used
  // neighbours.
  for (size_t i = 0; i < live.size(); i += 2) dlfree(live[i].first);
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);
  for (size_t i = 1; i < live.size(); i += 2) {
    auto [p, n] = live[i];
    ASSERT_TRUE(all_bytes(p, n, p[0])) << "block " << i;
    dlfree(p);
  }
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);
  EXPECT_EQ(dlmalloc_usable_size(nullptr), 0u);
  dlfree(nullptr);
}

TEST(DlmallocTest, MemalignRoundsTheAlignment) {
  struct Case {
    size_t alignment;
    size_t expect;
    const char* why;
  } cases[] = {
      {8, 8, "plain dlmalloc"},
      {16, 32, "at least 32"},
      {24, 32, "non-power of two rounds up"},
      {100, 128, "non-power of two rounds up"},
      {4096, 4096, "page"},
      {65536, 65536, "large"},
  };
  for (const Case& c : cases) {
    for (size_t n : {size_t{1}, size_t{200}, size_t{5000}, size_t{300000}}) {
      void* p = dlmemalign(c.alignment, n);
      ASSERT_NE(p, nullptr) << c.why;
      EXPECT_TRUE(aligned(p, c.expect)) << c.alignment << " " << n << ": " << c.why;
      EXPECT_GE(dlmalloc_usable_size(p), n);
      memset(p, 0x11, n);
      dlfree(p);
    }
  }
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);

  errno = 0;
  EXPECT_EQ(dlmemalign(64, SIZE_MAX - 100), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  errno = 0;
  EXPECT_EQ(dlmemalign(SIZE_MAX, 10), nullptr);  // no power of two above it
  EXPECT_EQ(errno, ENOMEM);

  void* v = dlvalloc(10);
  void* pv = dlpvalloc(kPage + 1);
  EXPECT_TRUE(aligned(v, kPage));
  EXPECT_TRUE(aligned(pv, kPage));
  EXPECT_GE(dlmalloc_usable_size(pv), 2 * kPage);
  dlfree(v);
  dlfree(pv);
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);
}

TEST(DlmallocTest, ReallocKeepsContentsAcrossRanges) {
  // Up through small, tree and mapped chunks and back down.
  const size_t steps[] = {10, 200, 5000, 100000, 600000, 3000000, 700000, 300, 16, 1};
  unsigned char* p = static_cast<unsigned char*>(dlrealloc(nullptr, 1));
  ASSERT_NE(p, nullptr);
  p[0] = 0;
  size_t have = 1;
  for (size_t n : steps) {
    p = static_cast<unsigned char*>(dlrealloc(p, n));
    ASSERT_NE(p, nullptr) << n;
    size_t keep = std::min(have, n);
    for (size_t i = 0; i < keep; ++i) ASSERT_EQ(p[i], static_cast<unsigned char>(i * 7)) << n;
    for (size_t i = 0; i < n; ++i) p[i] = static_cast<unsigned char>(i * 7);
    have = n;
    ASSERT_EQ(kx_dlmalloc_check_state(), 0) << n;
  }
  errno = 0;
  EXPECT_EQ(dlrealloc(p, SIZE_MAX), nullptr);
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(p[0], 0);  // the old block survives a refused resize
  dlfree(p);
}

TEST(DlmallocTest, CallocZeroesReusedMemoryAndRefusesOverflow) {
  for (size_t n : {size_t{64}, size_t{4000}, size_t{500000}}) {
    void* dirty = dlmalloc(n);
    memset(dirty, 0xAB, n);
    dlfree(dirty);
    auto* z = static_cast<unsigned char*>(dlcalloc(n / 4, 4));
    ASSERT_NE(z, nullptr);
    ASSERT_TRUE(all_bytes(z, n, 0)) << n;
    dlfree(z);
  }
  errno = 0;
  EXPECT_EQ(dlcalloc(SIZE_MAX / 2, 3), nullptr);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(DlmallocTest, IndependentAllocationsAreSeparateBlocks) {
  // Same size, zeroed, with the array made for us.
  void** blocks = dlindependent_calloc(10, 100, nullptr);
  ASSERT_NE(blocks, nullptr);
  std::vector<void*> seen(blocks, blocks + 10);
  for (void* b : seen) {
    ASSERT_NE(b, nullptr);
    EXPECT_GE(dlmalloc_usable_size(b), 100u);
    ASSERT_TRUE(all_bytes(static_cast<unsigned char*>(b), 100, 0));
    memset(b, 0xCC, 100);
  }
  // Given sizes into the caller's array.
  size_t sizes[] = {1, 300, 17, 4000};
  void* mine[4];
  ASSERT_EQ(dlindependent_comalloc(4, sizes, mine), mine);
  for (int i = 0; i < 4; ++i) {
    EXPECT_GE(dlmalloc_usable_size(mine[i]), sizes[i]);
    memset(mine[i], i, sizes[i]);
    seen.push_back(mine[i]);
  }
  // No two blocks overlap.
  std::vector<std::pair<uintptr_t, uintptr_t>> spans;
  for (void* b : seen) {
    uintptr_t s = reinterpret_cast<uintptr_t>(b);
    spans.push_back({s, s + dlmalloc_usable_size(b)});
  }
  std::sort(spans.begin(), spans.end());
  for (size_t i = 1; i < spans.size(); ++i) EXPECT_LE(spans[i - 1].second, spans[i].first);
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);

  // Each is freed on its own, in any order, and the array too.
  for (int i = 3; i >= 0; --i) dlfree(mine[i]);
  for (size_t i = 0; i < 10; i += 2) dlfree(blocks[i]);
  for (size_t i = 1; i < 10; i += 2) dlfree(blocks[i]);
  dlfree(blocks);
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);
  EXPECT_EQ(dlindependent_calloc(0, 10, mine), mine);
}

TEST(DlmallocTest, TrimGivesTheTopBack) {
  std::vector<void*> held;
  for (int i = 0; i < 40; ++i) held.push_back(dlmalloc(100000));  // 4 MB of core
  size_t peak = dlmalloc_footprint();
  EXPECT_GE(dlmalloc_max_footprint(), peak);
  for (auto it = held.rbegin(); it != held.rend(); ++it) dlfree(*it);
  // The release above may already have trimmed past the 2 MB threshold;
  // what is left above a small pad goes now.
  dlmalloc_trim(0);
  size_t after = dlmalloc_footprint();
  EXPECT_LT(after, peak - 2 * 1000000);
  EXPECT_EQ(dlmalloc_trim(0), 0);  // nothing more to give
  EXPECT_EQ(dlmalloc_max_footprint() >= peak, true);
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);
}

TEST(DlmallocTest, SettingsAppliedAndRefused) {
  // Mmap threshold: 512 KB is mapped by default (its release returns the
  // footprint at once) and comes from the core under a 1 MB threshold.
  size_t base = dlmalloc_footprint();
  void* big = dlmalloc(512 * 1024);
  EXPECT_GT(dlmalloc_footprint(), base + 512 * 1024 - 1);
  dlfree(big);
  EXPECT_EQ(dlmalloc_footprint(), base);

  EXPECT_EQ(dlmallopt(KX_DL_M_MMAP_THRESHOLD, 1048576), 1);
  EXPECT_EQ(dlmallopt(KX_DL_M_TRIM_THRESHOLD, 64 << 20), 1);  // keep the core from shrinking
  big = dlmalloc(512 * 1024);
  size_t grown = dlmalloc_footprint();
  dlfree(big);
  EXPECT_EQ(dlmalloc_footprint(), grown);  // core memory stays until trimmed
  EXPECT_EQ(dlmallopt(KX_DL_M_MMAP_THRESHOLD, 262144), 1);
  EXPECT_EQ(dlmallopt(KX_DL_M_TRIM_THRESHOLD, 2 << 20), 1);
  dlmalloc_trim(0);

  // Granularity: the core grows in whole units of it; a refused value
  // leaves the unit as it was.
  ASSERT_EQ(dlmallopt(KX_DL_M_GRANULARITY, 1 << 20), 1);
  size_t g1 = next_core_growth();
  EXPECT_EQ(g1 % (1 << 20), 0u) << g1;
  EXPECT_EQ(dlmallopt(KX_DL_M_GRANULARITY, 3000), 0);          // below a page
  EXPECT_EQ(dlmallopt(KX_DL_M_GRANULARITY, 3 * 4096 * 16), 0);  // not a power of two
  EXPECT_EQ(dlmallopt(KX_DL_M_GRANULARITY, -4096), 0);
  dlmalloc_trim(0);
  size_t g2 = next_core_growth();
  EXPECT_EQ(g2 % (1 << 20), 0u) << g2;
  EXPECT_EQ(dlmallopt(KX_DL_M_GRANULARITY, static_cast<int>(sysconf(_SC_PAGESIZE))), 1);
  dlmalloc_trim(0);

  EXPECT_EQ(dlmallopt(1, 100), 0);
  EXPECT_EQ(dlmallopt(-4, 100), 0);
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);
}

TEST(DlmallocTest, StatisticsLines) {
  void* p = dlmalloc(5000);
  std::string text;
  {
    kxg::CapturedFd err(2);
    dlmalloc_stats();
    text = err.text();
  }
  std::smatch m;
  std::regex form(
      "max system bytes = +([0-9]+)\nsystem bytes     = +([0-9]+)\nin use bytes     = +([0-9]+)\n");
  ASSERT_TRUE(std::regex_match(text, m, form)) << text;
  EXPECT_EQ(text.find('\n'), 29u);  // the value right-aligned in ten columns
  EXPECT_EQ(std::stoul(m[1]), dlmalloc_max_footprint());
  EXPECT_EQ(std::stoul(m[2]), dlmalloc_footprint());
  unsigned long in_use = std::stoul(m[3]);
  EXPECT_GE(in_use, 5000u);
  EXPECT_LE(in_use, dlmalloc_footprint());
  dlfree(p);
}

TEST(DlmallocTest, ForeignPointerStopsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A fake in-use chunk outside the allocator's memory.
  alignas(16) size_t fake[8] = {0, 64 | 3, 0, 0, 0, 0, 0, 0};
  EXPECT_DEATH(dlfree(&fake[2]), "dlmalloc");
}

TEST(DlmallocTest, HeapRoutingPrintsEachAllocation) {
  ASSERT_TRUE(use_lea_allocator_for_normal_allocs());
  ASSERT_TRUE(use_lea_allocator_for_image_allocs());
  set_kx_heap_memory_enable(true);
  std::string out, err;
  {
    kxg::CapturedFd cout_(1), cerr_(2);
    void* a = kx_malloc(100, __FILE__, __LINE__);
    char* s = kx_strdup("lea", __FILE__, __LINE__);
    void* b = kx_realloc(a, 4000, __FILE__, __LINE__);
    void* im = kx_image_malloc(77, __FILE__, __LINE__);
    EXPECT_STREQ(s, "lea");
    EXPECT_GE(dlmalloc_usable_size(b), 4000u);  // a block of ours
    EXPECT_GE(dlmalloc_usable_size(im), 77u);
    kx_free(s, __FILE__, __LINE__);
    kx_free(b, __FILE__, __LINE__);
    kx_image_free(im, __FILE__, __LINE__);
    out = cout_.text();
    err = cerr_.text();
  }
  set_kx_heap_memory_enable(false);
  end_use_lea_allocator_for_normal_allocs();
  end_use_lea_allocator_for_image_allocs();

  // Only the allocate callback speaks, on both streams.
  EXPECT_EQ(out, "Calling dlmalloc(100)\nCalling dlmalloc(77)\n");
  EXPECT_EQ(err, out);
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);
}

TEST(DlmallocTest, RandomWorkloadKeepsTheHeapConsistent) {
  std::mt19937 rng(5);
  std::vector<std::pair<unsigned char*, size_t>> live;
  for (int op = 0; op < 30000; ++op) {
    int what = static_cast<int>(rng() % 10);
    if (live.empty() || what < 5) {
      size_t n = rng() % (1u << (rng() % 19));
      unsigned char* p = static_cast<unsigned char*>(
          what == 0 ? dlmemalign(size_t{16} << (rng() % 6), n) : dlmalloc(n));
      ASSERT_NE(p, nullptr);
      memset(p, static_cast<int>(n & 0xFF), n);
      live.push_back({p, n});
    } else {
      size_t i = rng() % live.size();
      auto [p, n] = live[i];
      ASSERT_TRUE(all_bytes(p, n, n & 0xFF));
      if (what < 7) {
        size_t m = rng() % (1u << (rng() % 19));
        p = static_cast<unsigned char*>(dlrealloc(p, m));
        ASSERT_NE(p, nullptr);
        ASSERT_TRUE(all_bytes(p, std::min(n, m), n & 0xFF));
        memset(p, static_cast<int>(m & 0xFF), m);
        live[i] = {p, m};
      } else {
        dlfree(p);
        live[i] = live.back();
        live.pop_back();
      }
    }
    if (op % 500 == 0) {
      ASSERT_EQ(kx_dlmalloc_check_state(), 0) << "after op " << op;
    }
  }
  for (auto [p, n] : live) dlfree(p);
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);
}

TEST(DlmallocTest, ThreadedStressThroughTheHeapLock) {
  ASSERT_TRUE(use_lea_allocator_for_normal_allocs());
  ASSERT_TRUE(use_lea_allocator_for_image_allocs());
  set_kx_heap_memory_enable(true);
  int damaged = 0;
  {
    // Every allocation announces itself on both streams; keep that out of
    // the test's own output.
    kxg::CapturedFd out(1), err(2);
    damaged += kxg::run_heap_stress(false, 8, 1500, 32, 4u << 20, 101);
    damaged += kxg::run_heap_stress(true, 8, 1500, 32, 4u << 20, 202);
  }
  set_kx_heap_memory_enable(false);
  end_use_lea_allocator_for_normal_allocs();
  end_use_lea_allocator_for_image_allocs();
  EXPECT_EQ(damaged, 0);
  EXPECT_EQ(kx_dlmalloc_check_state(), 0);
}

}  // namespace
