// The allocators side by side on one workload: the C library's malloc, the
// buddy store and the Lea allocator. Each runs the same precomputed
// sequence of allocations, resizes and frees over a set of live slots,
// every call under one mutex as the tracked heap would make it. The first
// argument is the largest request: small blocks only, or up to 4 MiB.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <random>
#include <vector>

#include "kx_dlmalloc.h"
#include "kx_dynstore.h"

namespace {

constexpr int kSlots = 64;
constexpr int kOps = 20000;
constexpr int kStoreOrder = 28;  // 256 MiB arena: room for the live set in buddy sizes

struct Op {
  int slot;
  int kind;  // 0 allocate or free (by slot state), 1 resize
  size_t size;
};

std::vector<Op> make_ops(size_t max_size) {
  std::mt19937_64 rng(42);
  int max_bits = 0;
  while ((size_t{1} << max_bits) < max_size) ++max_bits;
  std::vector<Op> ops(kOps);
  for (Op& op : ops) {
    op.slot = static_cast<int>(rng() % kSlots);
    op.kind = rng() % 4 == 0 ? 1 : 0;
    size_t s = size_t{1} << (rng() % (max_bits + 1));
    op.size = 1 + rng() % s;
  }
  return ops;
}

struct CAllocator {
  void* allocate(size_t n) { return malloc(n); }
  void* resize(void* p, size_t n) { return realloc(p, n); }
  void release(void* p) { free(p); }
};

struct StoreAllocator {
  kxDynamicStore store{kStoreOrder};
  void* allocate(size_t n) { return store.allocate(n); }
  void* resize(void* p, size_t n) { return store.resize_block(p, n); }
  void release(void* p) { store.release(p); }
};

struct LeaAllocator {
  void* allocate(size_t n) { return dlmalloc(n); }
  void* resize(void* p, size_t n) { return dlrealloc(p, n); }
  void release(void* p) { dlfree(p); }
};

template <class Allocator>
void BM_AllocWorkload(benchmark::State& state) {
  const std::vector<Op> ops = make_ops(static_cast<size_t>(state.range(0)));
  Allocator a;
  std::mutex heap_lock;
  int64_t refused = 0;
  for (auto _ : state) {
    void* live[kSlots] = {};
    for (const Op& op : ops) {
      void*& p = live[op.slot];
      std::lock_guard<std::mutex> lock(heap_lock);
      if (p == nullptr) {
        p = a.allocate(op.size);
        if (p == nullptr) {
          ++refused;
          continue;
        }
        // Touch both ends, as a caller filling the block would.
        static_cast<char*>(p)[0] = 1;
        static_cast<char*>(p)[op.size - 1] = 1;
      } else if (op.kind == 1) {
        void* q = a.resize(p, op.size);
        if (q == nullptr) {
          ++refused;
          continue;
        }
        p = q;
        static_cast<char*>(p)[op.size - 1] = 2;
      } else {
        a.release(p);
        p = nullptr;
      }
    }
    for (void* p : live) {
      if (p != nullptr) a.release(p);
    }
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * kOps);
  state.counters["refused"] = static_cast<double>(refused);
}

BENCHMARK(BM_AllocWorkload<CAllocator>)->Name("AllocWorkload/libc")->Arg(512)->Arg(4 << 20);
BENCHMARK(BM_AllocWorkload<StoreAllocator>)->Name("AllocWorkload/dynstore")->Arg(512)->Arg(4 << 20);
BENCHMARK(BM_AllocWorkload<LeaAllocator>)->Name("AllocWorkload/lea")->Arg(512)->Arg(4 << 20);

}  // namespace
