// Binary buddy allocator over one fixed arena. Blocks are powers of two and
// carry their header in their first 24 bytes; a block of order k at offset
// x from the aligned base has its buddy at x XOR 2^k, so liberation finds
// the partner to merge with by arithmetic alone.
#include "kx_dynstore.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kx_heap.h"
#include "kx_log.h"

namespace {

// The arena is over-allocated by this much so that the base can be moved up
// to a multiple of it: the smallest power of two not below the header size,
// which keeps every block (all at least this big) on its own alignment.
constexpr uintptr_t kBaseAlignment = 32;

// The result is an int, so k has to stay below 31. Order 7, for example, gives 128 bytes.
constexpr int order_bytes(int k) { return 1 << k; }

}  // namespace

// An order out of range is clamped, not refused, so the arena may be larger or smaller than asked
// for. If malloc fails, internal_error_ becomes 1 and the lists stay unset, which is why allocate
// and release test that field first.
kxDynamicStore::kxDynamicStore(int order) {
  if (order < kMinOrder) order = kMinOrder;
  if (order > kMaxOrder) order = kMaxOrder;
  internal_error_ = 0;
  header_size_ = kHeaderSize;
  arena_size_ = order_bytes(order);
  max_order_ = order;

  arena_ = malloc(static_cast<size_t>(arena_size_) + kBaseAlignment);
  if (arena_ == nullptr) {
    internal_error_ = 1;
    return;
  }
  // Adding the full alignment before masking moves the base up by 1 to 32 bytes, never by 0: an
  // arena at 4096 and one at 4112 both get base 4128. The extra bytes asked of malloc cover the
  // largest move.
  uintptr_t base = (reinterpret_cast<uintptr_t>(arena_) + kBaseAlignment) & ~(kBaseAlignment - 1);
  aligned_base_ = reinterpret_cast<char*>(base);

  for (int k = 0; k < kOrders; ++k) {
    lists_[k].head = tagKxDSA_block_control{nullptr, nullptr, 0, 0, 0};
    lists_[k].count = 0;
    if (k < order) {
      // Each list is circular with its head as sentinel, so an empty list points at itself and
      // push_front and unlink need no null tests.
      lists_[k].head.linkf = &lists_[k].head;
      lists_[k].head.linkb = &lists_[k].head;
    }
  }
  auto* whole = reinterpret_cast<tagKxDSA_block_control*>(aligned_base_);
  // The arena starts as one free block at offset 0. Tag 1 marks a free block and tag 0 an
  // allocated one.
  whole->kval = static_cast<int8_t>(order);
  whole->tag = 1;
  whole->size = 0;
  lists_[order].head.linkf = lists_[order].head.linkb = &lists_[order].head;
  push_front(order, whole);

  // free_bytes_ counts whole blocks, headers included, while user_bytes_ counts only the bytes
  // that were requested.
  free_bytes_ = min_free_ = arena_size_;
  user_bytes_ = max_user_bytes_ = 0;
  blocks_ = max_blocks_ = 1;
  smallest_available_order_ = order;
  // Minus one means that no request has been seen yet; allocate tests min_request_ for it.
  min_request_ = max_request_ = -1;
  max_efficiency_ = efficiency_sum_ = 0.0;
  allocations_ = 0;
}

kxDynamicStore::~kxDynamicStore() {
  if (!internal_error_ && aligned_base_ != nullptr) free(arena_);
}

// At k = 7, offset 256 gives 384, and 384 gives 256 back. At max_order_ the result would lie just
// past the arena, so release stops merging before that.
tagKxDSA_block_control* kxDynamicStore::buddy_of(tagKxDSA_block_control* b, int k) const {
  uintptr_t offset = reinterpret_cast<char*>(b) - aligned_base_;
  return reinterpret_cast<tagKxDSA_block_control*>(aligned_base_ + (offset ^ (uintptr_t{1} << k)));
}

// Blocks enter right behind the head, where allocate also takes them, so the block listed last is
// reused first. The old first block must get its back link before head->linkf changes.
void kxDynamicStore::push_front(int k, tagKxDSA_block_control* b) {
  tagKxDSA_block_control* head = &lists_[k].head;
  b->linkf = head->linkf;
  b->linkb = head;
  head->linkf->linkb = b;
  head->linkf = b;
  lists_[k].count++;
}

// k must be the order of the list that b is on, because allocate relies on the counts to recognise
// empty lists.
void kxDynamicStore::unlink(int k, tagKxDSA_block_control* b) {
  b->linkb->linkf = b->linkf;
  b->linkf->linkb = b->linkb;
  b->linkf = b->linkb = nullptr;
  lists_[k].count--;
}

// Takes a block of the smallest non-empty order that fits and halves it down to size. In a fresh
// 1024-byte arena a request of 100 needs 124 bytes with the header, hence order 7: the block is
// split to 512, 256 and 128, and one upper half of each size stays free.
void* kxDynamicStore::allocate(size_t n) {
  if (internal_error_ || n == 0) return nullptr;

  // The request statistics are ints; a request beyond that range can only
  // fail, and is recorded as the largest int rather than wrapped.
  int request = n > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(n);
  if (min_request_ == -1) {
    min_request_ = max_request_ = request;
  } else if (request < min_request_) {
    min_request_ = request;
  } else if (request > max_request_) {
    max_request_ = request;
  }

  // This test also bounds the loop below: the whole arena would hold the request, so k cannot pass
  // max_order_.
  if (n > static_cast<size_t>(arena_size_ - header_size_)) return nullptr;
  int k = kMinOrder;
  while (static_cast<size_t>(order_bytes(k)) < n + header_size_) ++k;

  int j = k;
  while (j <= max_order_ && lists_[j].count == 0) ++j;
  if (j > max_order_) return nullptr;

  tagKxDSA_block_control* p = lists_[j].head.linkf;
  unlink(j, p);
  if (lists_[j].count == 0 && j == smallest_available_order_) smallest_available_order_ = j - 1;

  while (j > k) {
    --j;
    // The lower half stays with p. The upper half needs a complete header of its own, since
    // release later reads the tag and kval it finds at a buddy's address.
    auto* upper = reinterpret_cast<tagKxDSA_block_control*>(reinterpret_cast<char*>(p) + order_bytes(j));
    upper->tag = 1;
    upper->kval = static_cast<int8_t>(j);
    upper->size = 0;
    push_front(j, upper);
    ++blocks_;
    if (blocks_ > max_blocks_) max_blocks_ = blocks_;
  }

  p->kval = static_cast<int8_t>(k);
  p->tag = 0;
  p->size = static_cast<int32_t>(n);
  p->linkf = p->linkb = nullptr;

  user_bytes_ += static_cast<int>(n);
  if (user_bytes_ > max_user_bytes_) max_user_bytes_ = user_bytes_;
  free_bytes_ -= order_bytes(k);
  if (free_bytes_ < min_free_) min_free_ = free_bytes_;

  // The sample is a ratio of two peaks, the most user bytes held so far over the most arena bytes
  // reserved so far. A first request of 100 in a 128-byte block gives 0.78125.
  double e = arena_size_ == min_free_
                 ? 1.0
                 : static_cast<double>(max_user_bytes_) / (arena_size_ - min_free_);
  if (e > max_efficiency_) max_efficiency_ = e;
  efficiency_sum_ += e;
  ++allocations_;

  return reinterpret_cast<char*>(p) + header_size_;
}

// The header is found by stepping back from ptr, so ptr must come from allocate and must not have
// been released since. Null or a failed store gives 1, otherwise the result is 0.
int kxDynamicStore::release(void* ptr) {
  if (internal_error_ || ptr == nullptr) return 1;
  auto* b = reinterpret_cast<tagKxDSA_block_control*>(static_cast<char*>(ptr) - header_size_);
  int k = b->kval;
  // The size is read before merging, because b may move to the buddy's header.
  int s = b->size;

  while (k < max_order_) {
    tagKxDSA_block_control* buddy = buddy_of(b, k);
    // A header at the buddy's address that is free but of another order
    // belongs to a part of a split buddy: the buddy as a whole is not free.
    if (buddy->tag == 0 || buddy->kval != k) break;
    // The buddy's bytes leave the count here and return with the merged block after the loop.
    // Releasing 128 bytes beside a free 128 subtracts 128 and adds 256, a net gain of 128.
    free_bytes_ -= order_bytes(k);
    unlink(k, buddy);
    if (buddy < b) b = buddy;
    --blocks_;
    ++k;
  }

  b->tag = 1;
  b->kval = static_cast<int8_t>(k);
  b->size = 0;
  push_front(k, b);
  free_bytes_ += order_bytes(k);
  user_bytes_ -= s;
  return 0;
}

// The data always moves to a new block, even when shrinking, so both blocks must fit at once. If
// no new block is found, p stays allocated with its contents.
void* kxDynamicStore::resize_block(void* p, size_t n) {
  if (internal_error_) return nullptr;
  if (p == nullptr) return allocate(n);
  void* q = allocate(n);
  if (q == nullptr) return nullptr;
  auto* old = reinterpret_cast<tagKxDSA_block_control*>(static_cast<char*>(p) - header_size_);
  size_t keep = static_cast<size_t>(old->size) < n ? static_cast<size_t>(old->size) : n;
  memcpy(q, p, keep);
  release(p);
  return q;
}

char* kxDynamicStore::duplicate_null_terminated_string(const char* s) {
  // A null string has no copy; answering null keeps a routed kx_strdup from
  // crashing where the C library's strdup would.
  if (internal_error_ || s == nullptr) return nullptr;
  size_t n = strlen(s) + 1;
  char* q = static_cast<char*>(allocate(n));
  if (q != nullptr) memcpy(q, s, n);
  return q;
}

int kxDynamicStore::stats(int& arena_size, int& free_bytes, int& user_bytes, int& blocks,
                          int* free_counts) {
  arena_size = arena_size_;
  free_bytes = free_bytes_;
  user_bytes = user_bytes_;
  blocks = blocks_;
  if (free_counts != nullptr) {
    for (int k = 0; k < kOrders; ++k) free_counts[k] = lists_[k].count;
  }
  return internal_error_;
}

// The percent signs are doubled twice: once for the formatting of the free
// log function, once for the log object's own folding of "%%".
void kxDynamicStore::output_allocator_stats() {
  kx_notify(KX_INFO, "Kx-DYNAMIC-STORE ALLOCATOR REPORT\n");
  kx_msgcont(" Allocator Object Address: %p\n", static_cast<void*>(this));
  kx_msgcont(" Allocator Internal Error: %d\n", internal_error_);
  kx_msgcont(" Arena size: %d bytes\n", arena_size_);
  kx_msgcont(" Arena base: %p\n", arena_);
  kx_msgcont(" Arena aligned base: %p\n", static_cast<void*>(aligned_base_));

  int reserved = arena_size_ - free_bytes_;
  double efficiency = reserved == 0 ? 100.0 : 100.0 * user_bytes_ / reserved;
  kx_msgcont("CURRENT DATA\n");
  kx_msgcont(" Free arena: %d bytes\n", free_bytes_);
  kx_msgcont(" Allocated bytes: %d\n", reserved);
  kx_msgcont(" Bytes available to user: %d\n", user_bytes_);
  kx_msgcont(" Blocks in arena: %d\n", blocks_);
  kx_msgcont(" Space efficiency: %.1f %%%%\n", efficiency);

  double average = allocations_ == 0 ? 100.0 : 100.0 * efficiency_sum_ / allocations_;
  kx_msgcont("HISTORICAL DATA\n");
  kx_msgcont(" Number of allocations: %d\n", allocations_);
  kx_msgcont(" Maximum blocks in arena: %d\n", max_blocks_);
  kx_msgcont(" Minimum size of available block: %d\n", order_bytes(smallest_available_order_));
  kx_msgcont(" Maximum request size: %d\n", max_request_);
  kx_msgcont(" Minimum request size: %d\n", min_request_);
  kx_msgcont(" Minimum free space: %d\n", min_free_);
  kx_msgcont(" Maximum user bytes available: %d\n", max_user_bytes_);
  kx_msgcont(" Maximum space efficiency: %.1f %%%%\n", 100.0 * max_efficiency_);
  kx_msgcont(" Average space efficiency: %.1f %%%%\n", average);

  kx_msgcont("FREE BLOCK SIZE DISTRIBUTION\n");
  if (max_order_ > 4) {
    char line[256];
    size_t used = 0;
    int items = 0;
    line[0] = '\0';
    for (int k = kMinOrder; k <= max_order_; ++k) {
      int w = snprintf(line + used, sizeof line - used, "[bs:%d,nb:%d] ", order_bytes(k),
                       lists_[k].count);
      // snprintf returns the length it wanted to write, not what fitted. Without the clamp, used
      // could pass the end of line and the next size would wrap to a huge value.
      if (w > 0) used += static_cast<size_t>(w) < sizeof line - used ? w : sizeof line - used - 1;
      if (++items == 3) {
        kx_msgcont("   %s\n", line);
        used = 0;
        items = 0;
        line[0] = '\0';
      }
    }
    if (items > 0) kx_msgcont("   %s\n", line);
  }
  kx_msgcont("END OF Kx-DYNAMIC-STORE REPORT\n");
}

void kxDynamicStore::dumpbc(const char* label, tagKxDSA_block_control* block) {
  if (internal_error_) {
    fprintf(stderr, "------( Error = %d )------\n", internal_error_);
    return;
  }
  fprintf(stderr, "------( %s @ %p )------\n", label, static_cast<void*>(block));
  fprintf(stderr, " linkf = %p\n", static_cast<void*>(block->linkf));
  fprintf(stderr, " linkb = %p\n", static_cast<void*>(block->linkb));
  fprintf(stderr, " kval = %d (size: %d)\n", block->kval, order_bytes(block->kval));
  fprintf(stderr, " tag = %d\n", block->tag);
  fprintf(stderr, "------------\n");
}

bool kxDynamicStore::check(void* p) {
  if (internal_error_) return false;
  // The range is tested on integers before the header is read. A null p wraps to an address near
  // the top of memory and fails the upper bound.
  uintptr_t header = reinterpret_cast<uintptr_t>(p) - header_size_;
  uintptr_t base = reinterpret_cast<uintptr_t>(aligned_base_);
  if (header < base || header > base + arena_size_ - 1) return false;
  auto tag = static_cast<signed char>(reinterpret_cast<tagKxDSA_block_control*>(header)->tag);
  return tag < 2;
}

// ---- routing the tracked heap's pools into a store ----

namespace {

void* store_allocate(void* store, size_t size) {
  return static_cast<kxDynamicStore*>(store)->allocate(size);
}

void* store_resize(void* store, void* p, size_t size) {
  return static_cast<kxDynamicStore*>(store)->resize_block(p, size);
}

char* store_duplicate(void* store, const char* s) {
  return static_cast<kxDynamicStore*>(store)->duplicate_null_terminated_string(s);
}

void store_release(void* store, void* p) { static_cast<kxDynamicStore*>(store)->release(p); }

}  // namespace

// The store has no lock of its own; the heap calls it with its mutex held. The override takes
// effect only while the heap's enable switch is on, and a null store makes this return false.
bool use_kxDynamicStore_for_normal_allocs(kxDynamicStore* store) {
  return set_kx_heap_normal_memory_overrides(store, store_allocate, store_resize,
                                             store_duplicate, store_release) == 1;
}

bool use_kxDynamicStore_for_image_allocs(kxDynamicStore* store) {
  return set_kx_heap_image_memory_overrides(store, store_allocate, store_resize,
                                            store_release) == 1;
}

// Release the store's blocks before this call, since kx_free passes later pointers to the C
// library's free.
void end_use_kxDynamicStore_for_normal_allocs() {
  set_kx_heap_normal_memory_overrides(nullptr, nullptr, nullptr, nullptr, nullptr);
}

void end_use_kxDynamicStore_for_image_allocs() {
  set_kx_heap_image_memory_overrides(nullptr, nullptr, nullptr, nullptr);
}
