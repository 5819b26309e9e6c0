// Dynamic store: a binary buddy allocator (Knuth's reservation and
// liberation) over one arena of 2^order bytes, with statistics and a report
// to the log. It can stand in for the C allocator behind either pool of the
// tracked heap.
#ifndef KX_DYNSTORE_H
#define KX_DYNSTORE_H

#include <cstddef>
#include <cstdint>

// The header at the start of every block, free or reserved. The caller's
// pointer sits just past it.
struct tagKxDSA_block_control {
  tagKxDSA_block_control* linkf;  // next in the free list of its order; null while reserved
  tagKxDSA_block_control* linkb;  // previous in that list; null while reserved
  int8_t kval;                    // the block spans 2^kval bytes, header included
  uint8_t tag;                    // 1 free, 0 reserved
  int32_t size;                   // bytes asked for when the block was reserved
};
static_assert(sizeof(tagKxDSA_block_control) == 24, "block header is 24 bytes");

class kxDynamicStore {
 public:
  static constexpr int kMinOrder = 5;   // 32 bytes: the smallest block that holds a header
  static constexpr int kMaxOrder = 30;
  static constexpr int kOrders = 31;    // free lists for orders 0..30
  static constexpr int kHeaderSize = 24;

  explicit kxDynamicStore(int order);
  virtual ~kxDynamicStore();
  kxDynamicStore(const kxDynamicStore&) = delete;
  kxDynamicStore& operator=(const kxDynamicStore&) = delete;

  void* allocate(size_t n);
  // 0 when released, 1 when refused (store in error or p null).
  int release(void* p);
  void* resize_block(void* p, size_t n);
  char* duplicate_null_terminated_string(const char* s);

  // free_counts receives kOrders values; the result is the internal-error flag.
  int stats(int& arena_size, int& free_bytes, int& user_bytes, int& blocks,
            int* free_counts);
  void output_allocator_stats();
  void dumpbc(const char* label, tagKxDSA_block_control* block);
  bool check(void* p);

 private:
  // A free-list head is a sentinel block of the circular list: only its
  // links are used, the count lives beside it.
  struct FreeList {
    tagKxDSA_block_control head;
    int count;
  };

  tagKxDSA_block_control* buddy_of(tagKxDSA_block_control* b, int k) const;
  void push_front(int k, tagKxDSA_block_control* b);
  void unlink(int k, tagKxDSA_block_control* b);

  FreeList lists_[kOrders];
  void* arena_ = nullptr;
  char* aligned_base_ = nullptr;
  int max_order_ = 0;
  int arena_size_ = 0;
  int header_size_ = kHeaderSize;
  int internal_error_ = 0;
  int free_bytes_ = 0;
  int user_bytes_ = 0;
  int blocks_ = 0;
  int max_blocks_ = 0;
  int smallest_available_order_ = 0;
  int min_request_ = -1;
  int max_request_ = -1;
  int min_free_ = 0;
  int max_user_bytes_ = 0;
  double max_efficiency_ = 0.0;
  double efficiency_sum_ = 0.0;
  int allocations_ = 0;
};

// Route a pool of the tracked heap into a store (only while the heap
// manager's enable switch is on). The store must outlive the routing and
// every block handed out through it.
bool use_kxDynamicStore_for_normal_allocs(kxDynamicStore* store);
bool use_kxDynamicStore_for_image_allocs(kxDynamicStore* store);
void end_use_kxDynamicStore_for_normal_allocs();
void end_use_kxDynamicStore_for_image_allocs();

#endif  // KX_DYNSTORE_H
