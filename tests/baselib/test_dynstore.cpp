// The buddy store: block sizes and splitting, merging back to one block,
// statistics, the report, and the heap routing under a threaded stress.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "heap_test_util.h"
#include "kx_dynstore.h"
#include "kx_heap.h"
#include "kx_log.h"
#include "kxtest.h"

// Shared with the Lea allocator's tests (same executable); declared in
// heap_test_util.h.
namespace kxg {

// Output is captured by pointing a descriptor at a temporary file and reading that file back,
// while the stress routine drives the tracked heap from several threads and counts pattern
// mismatches. The store tests build a local store, act on it, and compare snapshots of its
// statistics after each step, so they check sizes and block counts rather than internals. The
// routing tests install local stores behind the heap calls, switch routing on, free what they
// took, and then switch routing off before the stores go out of scope.
CapturedFd::CapturedFd(int fd) : fd_(fd), path_(dir_ / "captured") {
  // Text still held in the stdio buffers belongs to the old destination; without this flush it
  // would turn up in the captured file.
  fflush(stdout);
  fflush(stderr);
  // The duplicate keeps the original destination open once dup2 has replaced fd_, and restore()
  // needs it to switch back.
  saved_ = dup(fd_);
  int f = open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  dup2(f, fd_);
  close(f);
}

// Harmless after an explicit restore(), because that call has already set saved_ to -1.
CapturedFd::~CapturedFd() { restore(); }

// Can be called while the capture is still running: the flush pushes pending output into the file,
// and the descriptor stays redirected.
std::string CapturedFd::text() {
  fflush(stdout);
  fflush(stderr);
  return kxtest::read_file(path_);
}

void CapturedFd::restore() {
  if (saved_ < 0) return;
  // The flush must come before the switch back, or the last buffered text would go to the original
  // destination.
  fflush(stdout);
  fflush(stderr);
  dup2(saved_, fd_);
  close(saved_);
  saved_ = -1;
}

// The log's lines with their prefix (facility, time, kind) cut off.
std::vector<std::string> log_texts(const std::string& captured) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < captured.size()) {
    size_t end = captured.find('\n', pos);
    // The last line may lack a newline, in which case it runs to the end of the text.
    if (end == std::string::npos) end = captured.size();
    std::string line = captured.substr(pos, end - pos);
    // Only the first colon followed by a space ends the prefix. The colons in the time have no
    // space after them, and later ones stay in the text, so "INFO :  Arena size: 1024 bytes"
    // yields " Arena size: 1024 bytes" with its leading space.
    size_t colon = line.find(": ");
    out.push_back(colon == std::string::npos ? line : line.substr(colon + 2));
    pos = end + 1;
  }
  return out;
}

// Many threads allocate, resize and free through the tracked heap (so its
// lock serialises the routed allocator). Every block carries a pattern
// made from its own tag, checked in full before every resize and free.
// Returns the number of blocks found damaged.
int run_heap_stress(bool image_pool, int threads, int ops_per_thread, int live_slots,
                    size_t max_size, unsigned seed) {
  // A null p marks a free slot. Only whole 8-byte words carry the pattern, so a request of 7 bytes
  // has words 0 and one of 100 bytes has 12, with the last 4 bytes unchecked.
  struct Block {
    uint64_t* p = nullptr;
    size_t words = 0;
    uint64_t tag = 0;
  };
  // Each word depends on the tag and its own index, so both a foreign block's data and shifted
  // data are noticed. The unsigned product may wrap without harm.
  auto fill = [](Block& b, size_t from) {
    for (size_t i = from; i < b.words; ++i) b.p[i] = b.tag * 0x9E3779B97F4A7C15ull + i;
  };
  auto intact = [](const Block& b, size_t words) {
    for (size_t i = 0; i < words; ++i)
      if (b.p[i] != b.tag * 0x9E3779B97F4A7C15ull + i) return false;
    return true;
  };
  auto h_alloc = [image_pool](size_t n) {
    return image_pool ? kx_image_malloc(n, __FILE__, __LINE__) : kx_malloc(n, __FILE__, __LINE__);
  };
  auto h_realloc = [image_pool](void* p, size_t n) {
    return image_pool ? kx_image_realloc(p, n, __FILE__, __LINE__)
                      : kx_realloc(p, n, __FILE__, __LINE__);
  };
  auto h_free = [image_pool](void* p) {
    image_pool ? kx_image_free(p, __FILE__, __LINE__) : kx_free(p, __FILE__, __LINE__);
  };

  // Each thread writes only its own element, and the sum is taken after the joins, so the counters
  // need no lock.
  std::vector<int> damaged(threads, 0);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      // A separate fixed seed gives each thread a repeatable sequence of choices, although the
      // interleaving of threads still varies.
      std::mt19937_64 rng(seed + t);
      // Sizes spread evenly over their logarithm: mostly small, some huge.
      int max_bits = 0;
      while ((size_t{1} << max_bits) < max_size) ++max_bits;
      // First picks a power of two up to 2^max_bits, then a size from 1 to that power. A max_size
      // of 4 MiB gives max_bits 22, so sizes run from 1 to 4194304.
      auto size = [&] {
        size_t s = size_t{1} << (rng() % (max_bits + 1));
        return 1 + rng() % s;
      };
      std::vector<Block> live(live_slots);
      // The thread number fills the upper 32 bits, keeping tags of different threads apart: thread
      // 0 starts at 1, thread 1 at 4294967297.
      uint64_t next_tag = (uint64_t(t) << 32) + 1;
      for (int op = 0; op < ops_per_thread; ++op) {
        Block& b = live[rng() % live_slots];
        if (b.p == nullptr) {
          size_t n = size();
          b.p = static_cast<uint64_t*>(h_alloc(n));
          if (b.p == nullptr) continue;  // a full store may refuse
          b.words = n / 8;
          b.tag = next_tag++;
          fill(b, 0);
        } else if (rng() % 4 == 0) {
          size_t n = size();
          // Only the words common to both sizes survive a resize. Going from 100 to 300 bytes
          // keeps 12 words, and fill() later writes words 12 to 36.
          size_t keep = std::min(b.words, n / 8);
          if (!intact(b, b.words)) ++damaged[t];
          void* q = h_realloc(b.p, n);
          if (q == nullptr) continue;  // the old block stays as it was
          b.p = static_cast<uint64_t*>(q);
          // Checks the preserved part at its new address before the slot takes on its new length.
          if (!intact(b, keep)) ++damaged[t];
          b.words = n / 8;
          fill(b, keep);
        } else {
          if (!intact(b, b.words)) ++damaged[t];
          h_free(b.p);
          b.p = nullptr;
        }
      }
      // Whatever is still live is checked and freed, so the caller can expect the store to be back
      // to one block.
      for (Block& b : live) {
        if (b.p == nullptr) continue;
        if (!intact(b, b.words)) ++damaged[t];
        h_free(b.p);
      }
    });
  }
  for (auto& th : pool) th.join();
  int total = 0;
  for (int d : damaged) total += d;
  return total;
}

}  // namespace kxg

namespace {

// A snapshot of the statistics; counts[k] is the number of free blocks of 2^k bytes.
struct StoreState {
  int arena = 0, free_bytes = 0, user = 0, blocks = 0;
  int counts[kxDynamicStore::kOrders] = {};
};

// A failing stats call is recorded as a test failure, but the snapshot is still returned and the
// test goes on.
StoreState state_of(kxDynamicStore& s) {
  StoreState st;
  EXPECT_EQ(s.stats(st.arena, st.free_bytes, st.user, st.blocks, st.counts), 0);
  return st;
}

TEST(DynStoreTest, OrderIsClampedToFiveThroughThirty) {
  struct Case {
    int order;
    int arena;
  } cases[] = {{3, 32}, {5, 32}, {12, 4096}, {40, 1 << 30}};
  // The arena holds 2 to the clamped order: 3 is raised to 5 and gives 32 bytes, 40 is lowered to
  // 30 and gives 1073741824, which still fits an int.
  for (const Case& c : cases) {
    kxDynamicStore s(c.order);
    StoreState st = state_of(s);
    EXPECT_EQ(st.arena, c.arena) << "order " << c.order;
    EXPECT_EQ(st.free_bytes, c.arena);
    EXPECT_EQ(st.blocks, 1);
  }
}

TEST(DynStoreTest, SmallestRequestSplitsDownAndReleaseMergesBack) {
  kxDynamicStore s(10);
  void* p = s.allocate(1);
  ASSERT_NE(p, nullptr);
  StoreState st = state_of(s);
  // The 24-byte header makes this a 25-byte need, so 1024 is halved down to 32. That leaves free
  // blocks of 512, 256, 128, 64 and 32 beside the reserved one, six in all.
  EXPECT_EQ(st.blocks, 6);
  EXPECT_EQ(st.free_bytes, 1024 - 32);
  EXPECT_EQ(st.user, 1);
  for (int k = 0; k < kxDynamicStore::kOrders; ++k)
    EXPECT_EQ(st.counts[k], (k >= 5 && k <= 9) ? 1 : 0) << "order " << k;

  // The freed 32 joins its free buddy to make 64, and so on up to 1024, which empties the lower
  // orders again.
  EXPECT_EQ(s.release(p), 0);
  st = state_of(s);
  EXPECT_EQ(st.blocks, 1);
  EXPECT_EQ(st.free_bytes, 1024);
  EXPECT_EQ(st.user, 0);
  EXPECT_EQ(st.counts[10], 1);
  EXPECT_EQ(st.counts[5], 0);
}

TEST(DynStoreTest, BlockSizeIncludesTheHeader) {
  struct Case {
    size_t n;
    int block;
    const char* why;
  } cases[] = {
      {1, 32, "smallest block"},
      {8, 32, "8 + 24 fills 32 exactly"},
      {9, 64, "9 + 24 spills over 32"},
      {1000, 1024, "whole arena"},
  };
  for (const Case& c : cases) {
    // A fresh store for each case makes the drop in free bytes equal to the size of this one
    // block, for example 1024 - 64 = 960 for a request of 9.
    kxDynamicStore s(10);
    void* p = s.allocate(c.n);
    ASSERT_NE(p, nullptr) << c.why;
    EXPECT_EQ(state_of(s).free_bytes, 1024 - c.block) << c.why;
    memset(p, 0x5A, c.n);  // the caller owns every byte asked for
  }
}

TEST(DynStoreTest, RefusalsLeaveTheStoreAlone) {
  kxDynamicStore s(10);
  EXPECT_EQ(s.allocate(0), nullptr);
  EXPECT_EQ(s.allocate(1001), nullptr);  // 1001 + 24 > 1024
  // Adding the 24-byte header to SIZE_MAX wraps round to 23, which would pass for a small request,
  // so this catches a size check that overflows.
  EXPECT_EQ(s.allocate(SIZE_MAX), nullptr);
  EXPECT_EQ(s.release(nullptr), 1);
  StoreState st = state_of(s);
  EXPECT_EQ(st.blocks, 1);
  EXPECT_EQ(st.counts[10], 1);
  EXPECT_EQ(st.free_bytes, 1024);

  // Full: the next request fails, and nothing is lost.
  void* whole = s.allocate(1000);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(s.allocate(1), nullptr);
  EXPECT_EQ(s.duplicate_null_terminated_string("x"), nullptr);
  EXPECT_EQ(s.resize_block(whole, 10), nullptr);  // no room for the new block: p untouched
  // The refused resize left the block valid and still owned by the caller, so it is released here
  // as usual.
  EXPECT_EQ(s.release(whole), 0);
  EXPECT_EQ(state_of(s).free_bytes, 1024);
}

TEST(DynStoreTest, ResizeCopiesTheSmallerOfOldAndNewSize) {
  kxDynamicStore s(12);
  char* p = static_cast<char*>(s.allocate(100));
  for (int i = 0; i < 100; ++i) p[i] = static_cast<char>(i);

  char* bigger = static_cast<char*>(s.resize_block(p, 300));
  ASSERT_NE(bigger, nullptr);
  for (int i = 0; i < 100; ++i) ASSERT_EQ(bigger[i], static_cast<char>(i));

  char* smaller = static_cast<char*>(s.resize_block(bigger, 10));
  ASSERT_NE(smaller, nullptr);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(smaller[i], static_cast<char>(i));
  // Only the newest block counts, which shows that both resizes gave the old block back.
  EXPECT_EQ(state_of(s).user, 10);

  // Resizing null acts as a plain allocation, adding 50 to the 10 bytes in use.
  void* fresh = s.resize_block(nullptr, 50);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(state_of(s).user, 60);
  s.release(fresh);
  s.release(smaller);
  EXPECT_EQ(state_of(s).blocks, 1);

  char* dup = s.duplicate_null_terminated_string("buddy");
  ASSERT_NE(dup, nullptr);
  EXPECT_STREQ(dup, "buddy");
  // Five letters and the terminator; the earlier blocks were all released before.
  EXPECT_EQ(state_of(s).user, 6);
  EXPECT_EQ(s.duplicate_null_terminated_string(nullptr), nullptr);
}

TEST(DynStoreTest, CheckKnowsItsOwnBlocks) {
  kxDynamicStore s(10);
  void* p = s.allocate(1);
  EXPECT_TRUE(s.check(p));  // the first block: 24 past the aligned base
  char outside[64];
  EXPECT_FALSE(s.check(outside + 32));
  // Adding the arena size keeps the block alignment but lands 24 bytes past the end of the arena.
  EXPECT_FALSE(s.check(static_cast<char*>(p) + 1024));
}

// Random reservations and liberations; whatever the order, releasing
// everything must merge the arena back into one block.
TEST(DynStoreTest, RandomWorkloadMergesBackToOneBlock) {
  kxDynamicStore s(20);
  std::mt19937 rng(7);
  std::vector<std::pair<unsigned char*, size_t>> live;
  long used = 0;
  for (int op = 0; op < 20000; ++op) {
    // Two of three steps allocate, so the store tends to fill up and refusals are part of the run.
    // Sizes range from 1 to 16384.
    if (live.empty() || rng() % 3 != 0) {
      size_t n = 1 + rng() % (1u << (rng() % 15));
      auto* p = static_cast<unsigned char*>(s.allocate(n));
      if (p == nullptr) continue;
      // The fill byte is the low byte of the size, so a 300-byte block holds 44 throughout and can
      // be checked from its size alone.
      memset(p, static_cast<int>(n & 0xFF), n);
      live.push_back({p, n});
      used += static_cast<long>(n);
    } else {
      size_t i = rng() % live.size();
      // The pair is copied, because live[i] is overwritten by the last entry a few lines below.
      auto [p, n] = live[i];
      ASSERT_TRUE(std::all_of(p, p + n, [n](unsigned char c) { return c == (n & 0xFF); }));
      ASSERT_TRUE(s.check(p));
      ASSERT_EQ(s.release(p), 0);
      used -= static_cast<long>(n);
      live[i] = live.back();
      live.pop_back();
    }
    if (op % 1000 == 0) {
      ASSERT_EQ(state_of(s).user, used);
    }
  }
  for (auto [p, n] : live) s.release(p);
  StoreState st = state_of(s);
  EXPECT_EQ(st.blocks, 1);
  EXPECT_EQ(st.free_bytes, 1 << 20);
  EXPECT_EQ(st.counts[20], 1);
}

TEST(DynStoreTest, ReportLines) {
  int level = kx_notify_getlevel();
  kx_notify_setlevel(3);
  kxDynamicStore s(10);
  s.allocate(1);
  std::string captured;
  {
    // The inner scope ends the capture before the comparisons start, so standard error is back in
    // place by then.
    kxg::CapturedFd err(2);
    s.output_allocator_stats();
    captured = err.text();
  }
  kx_notify_setlevel(level);

  char self[32];
  snprintf(self, sizeof self, "%p", static_cast<void*>(&s));
  // One request of 1 byte takes a 32-byte block, hence 992 free and an efficiency of 1/32, printed
  // as 3.1 %. An empty entry marks a line whose address varies and of which only the beginning is
  // checked below.
  std::vector<std::string> want = {
      "Kx-DYNAMIC-STORE ALLOCATOR REPORT",
      std::string(" Allocator Object Address: ") + self,
      " Allocator Internal Error: 0",
      " Arena size: 1024 bytes",
      "",  // arena base: an address
      "",  // aligned base
      "CURRENT DATA",
      " Free arena: 992 bytes",
      " Allocated bytes: 32",
      " Bytes available to user: 1",
      " Blocks in arena: 6",
      " Space efficiency: 3.1 %",
      "HISTORICAL DATA",
      " Number of allocations: 1",
      " Maximum blocks in arena: 6",
      " Minimum size of available block: 512",
      " Maximum request size: 1",
      " Minimum request size: 1",
      " Minimum free space: 992",
      " Maximum user bytes available: 1",
      " Maximum space efficiency: 3.1 %",
      " Average space efficiency: 3.1 %",
      "FREE BLOCK SIZE DISTRIBUTION",
      "   [bs:32,nb:1] [bs:64,nb:1] [bs:128,nb:1] ",
      "   [bs:256,nb:1] [bs:512,nb:1] [bs:1024,nb:0] ",
      "END OF Kx-DYNAMIC-STORE REPORT",
  };
  std::vector<std::string> got = kxg::log_texts(captured);
  // Stops the test on a length mismatch, since the indexing below relies on equal sizes.
  ASSERT_EQ(got.size(), want.size()) << captured;
  for (size_t i = 0; i < want.size(); ++i) {
    if (want[i].empty()) continue;
    EXPECT_EQ(got[i], want[i]) << "line " << i;
  }
  EXPECT_EQ(got[4].rfind(" Arena base: 0x", 0), 0u) << got[4];
  EXPECT_EQ(got[5].rfind(" Arena aligned base: 0x", 0), 0u) << got[5];
  EXPECT_NE(captured.find("INFO"), std::string::npos);
}

TEST(DynStoreTest, DumpOfOneHeader) {
  kxDynamicStore s(10);
  void* p = s.allocate(100);
  // The header lies directly before the user bytes. 100 + 24 = 124 rounds up to 128, which is 2^7,
  // so the dump shows kval 7, and tag 0 for a reserved block.
  auto* header = reinterpret_cast<tagKxDSA_block_control*>(static_cast<char*>(p) - 24);
  kxg::CapturedFd err(2);
  s.dumpbc("reserved", header);
  std::string text = err.text();
  EXPECT_NE(text.find("------( reserved @ 0x"), std::string::npos) << text;
  EXPECT_NE(text.find(" kval = 7 (size: 128)\n tag = 0\n------------\n"), std::string::npos) << text;
}

TEST(DynStoreTest, HeapPoolsRouteIntoTheStore) {
  kxDynamicStore normal(16), image(16);
  ASSERT_TRUE(use_kxDynamicStore_for_normal_allocs(&normal));
  ASSERT_TRUE(use_kxDynamicStore_for_image_allocs(&image));
  EXPECT_FALSE(use_kxDynamicStore_for_normal_allocs(nullptr));  // all-null store: not installed
  // Installed again so that what follows does not depend on what the refused call left behind.
  ASSERT_TRUE(use_kxDynamicStore_for_normal_allocs(&normal));
  set_kx_heap_memory_enable(true);

  void* a = kx_malloc(100, __FILE__, __LINE__);
  char* d = kx_strdup("routed", __FILE__, __LINE__);
  void* im = kx_image_malloc(1000, __FILE__, __LINE__);
  void* r = kx_realloc(a, 200, __FILE__, __LINE__);
  EXPECT_TRUE(normal.check(d));
  EXPECT_TRUE(normal.check(r));
  EXPECT_TRUE(image.check(im));
  EXPECT_STREQ(d, "routed");
  // The 100-byte block gave way to one of 200, and "routed" takes 6 letters and a terminator.
  EXPECT_EQ(state_of(normal).user, 200 + 7);
  EXPECT_EQ(state_of(image).user, 1000);
  kx_free(d, __FILE__, __LINE__);
  kx_free(r, __FILE__, __LINE__);
  kx_image_free(im, __FILE__, __LINE__);

  // The blocks were freed while routing was still on, so they went back to their stores. Routing
  // must also end before the two local stores are destroyed.
  set_kx_heap_memory_enable(false);
  end_use_kxDynamicStore_for_normal_allocs();
  end_use_kxDynamicStore_for_image_allocs();
  EXPECT_EQ(state_of(normal).blocks, 1);
  EXPECT_EQ(state_of(image).blocks, 1);

  // Switched off again: plain C blocks, outside the store.
  void* plain = kx_malloc(100, __FILE__, __LINE__);
  EXPECT_FALSE(normal.check(plain));
  kx_free(plain, __FILE__, __LINE__);
}

TEST(DynStoreTest, ThreadedStressThroughTheHeapLock) {
  kxDynamicStore normal(28), image(28);
  ASSERT_TRUE(use_kxDynamicStore_for_normal_allocs(&normal));
  ASSERT_TRUE(use_kxDynamicStore_for_image_allocs(&image));
  set_kx_heap_memory_enable(true);
  // Eight threads with 12 slots of up to 4 MiB could ask for 384 MiB together, more than the 256
  // MiB arena, which is why the stress puts up with refusals.
  int damaged_normal = kxg::run_heap_stress(false, 8, 1500, 12, 4u << 20, 11);
  int damaged_image = kxg::run_heap_stress(true, 8, 1500, 12, 4u << 20, 23);
  set_kx_heap_memory_enable(false);
  end_use_kxDynamicStore_for_normal_allocs();
  end_use_kxDynamicStore_for_image_allocs();

  EXPECT_EQ(damaged_normal, 0);
  EXPECT_EQ(damaged_image, 0);
  // The stores are read directly here, which is fine because the worker threads were joined inside
  // the stress routine.
  for (kxDynamicStore* s : {&normal, &image}) {
    StoreState st = state_of(*s);
    EXPECT_EQ(st.blocks, 1);
    EXPECT_EQ(st.user, 0);
    EXPECT_EQ(st.free_bytes, 1 << 28);
  }
}

}  // namespace
