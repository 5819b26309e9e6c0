// The Lea allocator, written for this library after Doug Lea's published
// 2.8 design. Memory is cut into chunks with boundary tags: each chunk's
// head word holds its size and two flags (this chunk in use, the previous
// chunk in use), and a free chunk repeats its size in the first word of the
// next chunk so that a release can merge backwards. Free chunks below 256
// bytes sit in 32 exact-size lists; larger ones in 32 bitwise tries keyed by
// size. The last split remainder (the designated victim) serves runs of
// small requests from one place, and the top chunk borders unused memory.
//
// Memory comes from the system in two ways. Ordinary growth extends one
// contiguous core region (our own break: address space reserved once and
// committed page-granular as the top grows, handed back from the end when
// the top grows past the trim threshold). We never move the process break
// itself: the C library's allocator owns it, and two users of sbrk in one
// multi-threaded process would race. Requests at or above the mmap
// threshold get their own private mapping, released with munmap and resized
// with mremap.
//
// No internal lock: callers serialise.
#include "kx_dlmalloc.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kx_heap.h"
#include "kx_log.h"

namespace {

// ---- chunk layout ----

constexpr size_t kSizeTSize = sizeof(size_t);
constexpr size_t kAlignment = 8;
constexpr size_t kAlignMask = kAlignment - 1;
constexpr size_t kChunkOverhead = kSizeTSize;            // the head word of an in-use chunk
constexpr size_t kMmapChunkOverhead = 2 * kSizeTSize;    // plus the offset word of a mapping
constexpr size_t kMmapFootPad = 4 * kSizeTSize;          // room for the fenceposts after a mapped chunk
constexpr size_t kMaxSize = ~size_t{0};

constexpr size_t kPinuse = 1;  // previous chunk in use
constexpr size_t kCinuse = 2;  // this chunk in use
constexpr size_t kInuse = kPinuse | kCinuse;
constexpr size_t kFlagBits = 7;
constexpr size_t kIsMmapped = 1;  // in prev_foot of a mapped chunk (sizes never have bit 0)
constexpr size_t kFencepostHead = kInuse | kSizeTSize;

struct Chunk {
  size_t prev_foot;  // size of the previous chunk when that one is free
  size_t head;       // size | flags
  Chunk* fd;         // list links, valid only while free
  Chunk* bk;
};

struct TreeChunk {
  size_t prev_foot;
  size_t head;
  TreeChunk* fd;  // ring of chunks of the same size
  TreeChunk* bk;
  TreeChunk* child[2];
  TreeChunk* parent;  // null for a ring member that is not the tree node
  unsigned index;
};

constexpr size_t kMinChunkSize = sizeof(Chunk);  // 32
constexpr size_t kMinRequest = kMinChunkSize - kChunkOverhead - 1;
constexpr size_t kMaxRequest = (0 - kMinChunkSize) << 2;

constexpr unsigned kSmallBins = 32;
constexpr unsigned kTreeBins = 32;
constexpr unsigned kSmallBinShift = 3;
constexpr unsigned kTreeBinShift = 8;
constexpr size_t kMinLargeSize = size_t{1} << kTreeBinShift;
constexpr size_t kMaxSmallSize = kMinLargeSize - 1;
constexpr size_t kMaxSmallRequest = kMaxSmallSize - kAlignMask - kChunkOverhead;
constexpr unsigned kSizeTBits = sizeof(size_t) * 8;

constexpr size_t kDefaultMmapThreshold = 256 * 1024;
constexpr size_t kDefaultTrimThreshold = 2 * 1024 * 1024;

// The top chunk always keeps at least a minimum chunk, so that its head
// word stays inside committed memory after any split.
constexpr size_t kTopFootSize = kMinChunkSize;

inline size_t chunksize(const Chunk* p) { return p->head & ~kFlagBits; }
inline size_t chunksize(const TreeChunk* p) { return p->head & ~kFlagBits; }
inline bool cinuse(const Chunk* p) { return (p->head & kCinuse) != 0; }
inline bool pinuse(const Chunk* p) { return (p->head & kPinuse) != 0; }
inline bool is_mmapped(const Chunk* p) { return !pinuse(p) && (p->prev_foot & kIsMmapped) != 0; }
inline size_t overhead_for(const Chunk* p) { return is_mmapped(p) ? kMmapChunkOverhead : kChunkOverhead; }

inline Chunk* at(void* p, size_t offset) { return reinterpret_cast<Chunk*>(static_cast<char*>(p) + offset); }
inline Chunk* before(void* p, size_t offset) { return reinterpret_cast<Chunk*>(static_cast<char*>(p) - offset); }
inline void* chunk2mem(void* p) { return static_cast<char*>(p) + 2 * kSizeTSize; }
inline Chunk* mem2chunk(void* m) { return reinterpret_cast<Chunk*>(static_cast<char*>(m) - 2 * kSizeTSize); }

inline size_t pad_request(size_t req) { return (req + kChunkOverhead + kAlignMask) & ~kAlignMask; }
inline size_t request2size(size_t req) { return req < kMinRequest ? kMinChunkSize : pad_request(req); }

// Head updates. The "inuse" forms also tell the next chunk that this one
// is in use; the free form writes the size into the next chunk's foot.
inline void set_inuse(Chunk* p, size_t s) {
  p->head = (p->head & kPinuse) | s | kCinuse;
  at(p, s)->head |= kPinuse;
}
inline void set_inuse_and_pinuse(Chunk* p, size_t s) {
  p->head = s | kPinuse | kCinuse;
  at(p, s)->head |= kPinuse;
}
inline void set_size_and_pinuse_of_inuse_chunk(Chunk* p, size_t s) { p->head = s | kPinuse | kCinuse; }
inline void set_size_and_pinuse_of_free_chunk(Chunk* p, size_t s) {
  p->head = s | kPinuse;
  at(p, s)->prev_foot = s;
}
inline void set_free_with_pinuse(Chunk* p, size_t s, Chunk* next) {
  next->head &= ~kPinuse;
  set_size_and_pinuse_of_free_chunk(p, s);
}

// ---- bins ----

inline bool is_small(size_t s) { return (s >> kSmallBinShift) < kSmallBins; }
inline unsigned small_index(size_t s) { return static_cast<unsigned>(s >> kSmallBinShift); }
inline size_t small_index2size(unsigned i) { return static_cast<size_t>(i) << kSmallBinShift; }

inline unsigned compute_tree_index(size_t s) {
  size_t x = s >> kTreeBinShift;
  if (x == 0) return 0;
  if (x > 0xFFFF) return kTreeBins - 1;
  unsigned k = 31u - static_cast<unsigned>(__builtin_clz(static_cast<unsigned>(x)));
  return (k << 1) + static_cast<unsigned>((s >> (k + (kTreeBinShift - 1))) & 1);
}

// Shift that brings the first size bit below a bin's range to the top of
// the word; the trie descends on successive bits from there.
inline unsigned leftshift_for_tree_index(unsigned i) {
  return i == kTreeBins - 1 ? 0 : (kSizeTBits - 1) - ((i >> 1) + kTreeBinShift - 2);
}

inline unsigned bit_index(unsigned x) { return static_cast<unsigned>(__builtin_ctz(x)); }
inline unsigned least_bit(unsigned x) { return x & (0u - x); }
inline unsigned left_bits(unsigned x) { return (x << 1) | (0u - (x << 1)); }

inline TreeChunk* leftmost_child(TreeChunk* t) { return t->child[0] != nullptr ? t->child[0] : t->child[1]; }

struct Params {
  bool ready = false;
  size_t page_size = 0;
  size_t granularity = 0;
  size_t mmap_threshold = 0;
  size_t trim_threshold = 0;
};

struct State {
  unsigned smallmap = 0;
  unsigned treemap = 0;
  size_t dvsize = 0;
  size_t topsize = 0;
  Chunk* dv = nullptr;
  Chunk* top = nullptr;
  size_t trim_check = 0;
  size_t footprint = 0;
  size_t max_footprint = 0;
  bool mmap_enabled = true;
  Chunk smallbins[kSmallBins];  // sentinels of circular lists
  TreeChunk* treebins[kTreeBins] = {};
  // The core region: [core_base, core_base + core_used) is committed.
  char* core_base = nullptr;
  size_t core_reserved = 0;
  size_t core_used = 0;
};

Params mparams;
State gm;

[[noreturn]] void corruption(const char* what) {
  fprintf(stderr, "dlmalloc: %s\n", what);
  abort();
}

void init_mparams() {
  if (mparams.ready) return;
  long ps = sysconf(_SC_PAGESIZE);
  size_t page = ps > 0 ? static_cast<size_t>(ps) : 4096;
  if ((page & (page - 1)) != 0) abort();
  mparams.page_size = page;
  mparams.granularity = page;
  mparams.mmap_threshold = kDefaultMmapThreshold;
  mparams.trim_threshold = kDefaultTrimThreshold;
  for (unsigned i = 0; i < kSmallBins; ++i) gm.smallbins[i].fd = gm.smallbins[i].bk = &gm.smallbins[i];
  gm.trim_check = mparams.trim_threshold;
  mparams.ready = true;
}

inline size_t page_align(size_t s) { return (s + mparams.page_size - 1) & ~(mparams.page_size - 1); }
inline size_t granularity_align(size_t s) { return (s + mparams.granularity - 1) & ~(mparams.granularity - 1); }

inline bool in_core(const void* p) {
  const char* c = static_cast<const char*>(p);
  return c >= gm.core_base && c < gm.core_base + gm.core_used;
}

void note_footprint(size_t added) {
  gm.footprint += added;
  if (gm.footprint > gm.max_footprint) gm.max_footprint = gm.footprint;
}

// ---- the core region ----

bool core_reserve() {
  // Address space only: nothing is committed until the top grows into it.
  for (size_t size = size_t{1} << 35; size >= (size_t{1} << 24); size >>= 1) {
    void* r = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (r != MAP_FAILED) {
      gm.core_base = static_cast<char*>(r);
      gm.core_reserved = size;
      return true;
    }
  }
  return false;
}

bool core_grow(size_t n) {
  if (gm.core_base == nullptr && !core_reserve()) return false;
  if (n > gm.core_reserved - gm.core_used) return false;
  if (mprotect(gm.core_base + gm.core_used, n, PROT_READ | PROT_WRITE) != 0) return false;
  gm.core_used += n;
  return true;
}

bool core_shrink(size_t n) {
  // Mapping fresh inaccessible pages over the tail hands its memory back
  // and keeps the address range reserved for later growth.
  void* r = mmap(gm.core_base + gm.core_used - n, n, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
  if (r == MAP_FAILED) return false;
  gm.core_used -= n;
  return true;
}

// ---- bin operations ----

void insert_small_chunk(Chunk* p, size_t s) {
  unsigned i = small_index(s);
  Chunk* b = &gm.smallbins[i];
  Chunk* f = b->fd;
  if (f != b && !in_core(f)) corruption("corrupted small bin");
  gm.smallmap |= 1u << i;
  b->fd = p;
  f->bk = p;
  p->fd = f;
  p->bk = b;
}

void unlink_small_chunk(Chunk* p, size_t s) {
  unsigned i = small_index(s);
  Chunk* f = p->fd;
  Chunk* b = p->bk;
  if (f->bk != p || b->fd != p) corruption("corrupted small bin links");
  f->bk = b;
  b->fd = f;
  if (gm.smallbins[i].fd == &gm.smallbins[i]) gm.smallmap &= ~(1u << i);
}

void insert_large_chunk(TreeChunk* x, size_t s) {
  unsigned i = compute_tree_index(s);
  TreeChunk** h = &gm.treebins[i];
  x->index = i;
  x->child[0] = x->child[1] = nullptr;
  if ((gm.treemap & (1u << i)) == 0) {
    gm.treemap |= 1u << i;
    *h = x;
    x->parent = reinterpret_cast<TreeChunk*>(h);  // the root's parent is its bin slot
    x->fd = x->bk = x;
    return;
  }
  TreeChunk* t = *h;
  size_t k = s << leftshift_for_tree_index(i);
  for (;;) {
    if (chunksize(t) != s) {
      TreeChunk** c = &t->child[(k >> (kSizeTBits - 1)) & 1];
      k <<= 1;
      if (*c != nullptr) {
        t = *c;
      } else {
        if (!in_core(t)) corruption("corrupted tree bin");
        *c = x;
        x->parent = t;
        x->fd = x->bk = x;
        return;
      }
    } else {
      TreeChunk* f = t->fd;
      if (!in_core(f)) corruption("corrupted tree ring");
      t->fd = f->bk = x;
      x->fd = f;
      x->bk = t;
      x->parent = nullptr;
      return;
    }
  }
}

void unlink_large_chunk(TreeChunk* x) {
  TreeChunk* xp = x->parent;
  TreeChunk* r;
  if (x->bk != x) {
    TreeChunk* f = x->fd;
    r = x->bk;
    if (f->bk != x || r->fd != x) corruption("corrupted tree ring links");
    f->bk = r;
    r->fd = f;
  } else {
    // Replace x by a leaf of its subtree (any leaf keeps the trie ordered,
    // since all of them lie within x's bit prefix).
    TreeChunk** rp;
    if ((r = *(rp = &x->child[1])) != nullptr || (r = *(rp = &x->child[0])) != nullptr) {
      TreeChunk** cp;
      while (*(cp = &r->child[1]) != nullptr || *(cp = &r->child[0]) != nullptr) r = *(rp = cp);
      *rp = nullptr;
    }
  }
  if (xp == nullptr) return;  // a ring member that was not the tree node
  TreeChunk** h = &gm.treebins[x->index];
  if (x == *h) {
    if ((*h = r) == nullptr) gm.treemap &= ~(1u << x->index);
  } else if (xp->child[0] == x) {
    xp->child[0] = r;
  } else {
    xp->child[1] = r;
  }
  if (r != nullptr) {
    r->parent = xp;
    if (TreeChunk* c0 = x->child[0]; c0 != nullptr) {
      r->child[0] = c0;
      c0->parent = r;
    }
    if (TreeChunk* c1 = x->child[1]; c1 != nullptr) {
      r->child[1] = c1;
      c1->parent = r;
    }
  }
}

inline void insert_chunk(Chunk* p, size_t s) {
  if (is_small(s)) {
    insert_small_chunk(p, s);
  } else {
    insert_large_chunk(reinterpret_cast<TreeChunk*>(p), s);
  }
}

inline void unlink_chunk(Chunk* p, size_t s) {
  if (is_small(s)) {
    unlink_small_chunk(p, s);
  } else {
    unlink_large_chunk(reinterpret_cast<TreeChunk*>(p));
  }
}

// Makes p the designated victim and bins the old one.
void replace_dv(Chunk* p, size_t s) {
  if (gm.dvsize != 0) insert_chunk(gm.dv, gm.dvsize);
  gm.dvsize = s;
  gm.dv = p;
}

Chunk* take_small_bin_head(unsigned i) {
  Chunk* b = &gm.smallbins[i];
  Chunk* p = b->fd;
  if (p == b) corruption("small bin map out of step");
  unlink_small_chunk(p, small_index2size(i));
  return p;
}

// Takes nb bytes from the start of the top chunk, which the caller has
// found large enough; the rest stays top.
void* take_from_top(size_t nb) {
  Chunk* p = gm.top;
  gm.topsize -= nb;
  gm.top = at(p, nb);
  gm.top->head = gm.topsize | kPinuse;
  set_size_and_pinuse_of_inuse_chunk(p, nb);
  return chunk2mem(p);
}

// Takes tree chunk v (rsize bytes more than nb) for a request of nb bytes.
// A remainder too small to be a chunk stays with it; a larger one is split
// off and goes back to its bin, or becomes the designated victim.
void* carve_tree_chunk(TreeChunk* v, size_t nb, size_t rsize, bool remainder_to_dv) {
  Chunk* vc = reinterpret_cast<Chunk*>(v);
  unlink_large_chunk(v);
  if (rsize < kMinChunkSize) {
    set_inuse_and_pinuse(vc, rsize + nb);
  } else {
    Chunk* r = at(vc, nb);
    set_size_and_pinuse_of_inuse_chunk(vc, nb);
    set_size_and_pinuse_of_free_chunk(r, rsize);
    if (remainder_to_dv) replace_dv(r, rsize);
    else insert_chunk(r, rsize);
  }
  return chunk2mem(vc);
}

// Best fit from the tries for a large request; null when the designated
// victim fits at least as well.
void* tmalloc_large(size_t nb) {
  TreeChunk* v = nullptr;
  size_t rsize = 0 - nb;  // anything found is better than this
  unsigned idx = compute_tree_index(nb);
  TreeChunk* t = gm.treebins[idx];
  if (t != nullptr) {
    size_t sizebits = nb << leftshift_for_tree_index(idx);
    TreeChunk* rst = nullptr;  // the deepest untaken right subtree
    for (;;) {
      size_t trem = chunksize(t) - nb;
      if (trem < rsize) {
        v = t;
        if ((rsize = trem) == 0) break;
      }
      TreeChunk* rt = t->child[1];
      t = t->child[(sizebits >> (kSizeTBits - 1)) & 1];
      if (rt != nullptr && rt != t) rst = rt;
      if (t == nullptr) {
        t = rst;
        break;
      }
      sizebits <<= 1;
    }
  }
  if (t == nullptr && v == nullptr) {
    unsigned leftbits = left_bits(1u << idx) & gm.treemap;
    if (leftbits != 0) t = gm.treebins[bit_index(leftbits)];
  }
  while (t != nullptr) {
    size_t trem = chunksize(t) - nb;
    if (trem < rsize) {
      rsize = trem;
      v = t;
    }
    t = leftmost_child(t);
  }
  if (v == nullptr || rsize >= gm.dvsize - nb) return nullptr;

  return carve_tree_chunk(v, nb, rsize, false);
}

// A small request when no small bin can serve it: the smallest tree chunk.
void* tmalloc_small(size_t nb) {
  TreeChunk* t = gm.treebins[bit_index(least_bit(gm.treemap))];
  TreeChunk* v = t;
  size_t rsize = chunksize(t) - nb;
  while ((t = leftmost_child(t)) != nullptr) {
    size_t trem = chunksize(t) - nb;
    if (trem < rsize) {
      rsize = trem;
      v = t;
    }
  }
  return carve_tree_chunk(v, nb, rsize, true);
}

// ---- system memory ----

void* mmap_alloc(size_t nb) {
  size_t mmsize = granularity_align(nb + 6 * kSizeTSize + kAlignMask);
  if (mmsize <= nb) return nullptr;  // wrapped
  void* mm = mmap(nullptr, mmsize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mm == MAP_FAILED) return nullptr;
  // A mapping is page-aligned, so the chunk starts at its first byte.
  size_t psize = mmsize - kMmapFootPad;
  Chunk* p = static_cast<Chunk*>(mm);
  p->prev_foot = 0 | kIsMmapped;
  p->head = psize | kCinuse;
  at(p, psize)->head = kFencepostHead;
  at(p, psize + kSizeTSize)->head = 0;
  note_footprint(mmsize);
  return chunk2mem(p);
}

Chunk* mmap_resize(Chunk* oldp, size_t nb) {
  size_t oldsize = chunksize(oldp);
  if (is_small(nb)) return nullptr;  // a mapping never shrinks to a small chunk
  if (oldsize >= nb + kSizeTSize && oldsize - nb <= (mparams.granularity << 1)) return oldp;
  size_t offset = oldp->prev_foot & ~kIsMmapped;
  size_t oldmmsize = oldsize + offset + kMmapFootPad;
  size_t newmmsize = granularity_align(nb + 6 * kSizeTSize + kAlignMask);
  if (newmmsize <= nb) return nullptr;
  void* cp = mremap(reinterpret_cast<char*>(oldp) - offset, oldmmsize, newmmsize, MREMAP_MAYMOVE);
  if (cp == MAP_FAILED) return nullptr;
  Chunk* newp = at(cp, offset);
  size_t psize = newmmsize - offset - kMmapFootPad;
  newp->head = psize | kCinuse;
  at(newp, psize)->head = kFencepostHead;
  at(newp, psize + kSizeTSize)->head = 0;
  if (newmmsize >= oldmmsize) {
    note_footprint(newmmsize - oldmmsize);
  } else {
    gm.footprint -= oldmmsize - newmmsize;
  }
  return newp;
}

void* sys_alloc(size_t nb) {
  bool tried_mmap = false;
  if (gm.mmap_enabled && nb >= mparams.mmap_threshold) {
    tried_mmap = true;
    if (void* mem = mmap_alloc(nb)) return mem;
  }
  if (nb < kMaxRequest) {
    size_t have = gm.top != nullptr ? gm.topsize : 0;
    size_t need = nb + kTopFootSize - have + 1;  // have < nb + kTopFootSize here
    size_t asize = granularity_align(need);
    if (asize >= need) {
      if (core_grow(asize)) {
        if (gm.top == nullptr) {
          gm.top = reinterpret_cast<Chunk*>(gm.core_base + gm.core_used - asize);
          gm.topsize = 0;
        }
        gm.topsize += asize;
        gm.top->head = gm.topsize | kPinuse;
        gm.trim_check = mparams.trim_threshold;
        note_footprint(asize);
        return take_from_top(nb);
      }
    }
    // The core is exhausted: a mapping of its own still serves the request.
    if (gm.mmap_enabled && !tried_mmap) {
      if (void* mem = mmap_alloc(nb)) return mem;
    }
  }
  errno = ENOMEM;
  return nullptr;
}

// Hands memory above pad at the end of the core back to the system.
bool sys_trim(size_t pad) {
  size_t released = 0;
  if (pad < kMaxRequest && gm.top != nullptr) {
    pad += kTopFootSize;
    if (gm.topsize > pad) {
      size_t unit = mparams.granularity;
      size_t extra = ((gm.topsize - pad + (unit - 1)) / unit - 1) * unit;
      if (extra > 0 && core_shrink(extra)) {
        gm.topsize -= extra;
        gm.top->head = gm.topsize | kPinuse;
        gm.footprint -= extra;
        released = extra;
      }
    }
    // Nothing to give: stop trying on every release until the core grows.
    if (released == 0 && gm.topsize > gm.trim_check) gm.trim_check = kMaxSize;
  }
  return released != 0;
}

// ---- the entry points' bodies ----

void* internal_malloc(size_t bytes) {
  size_t nb;
  if (bytes <= kMaxSmallRequest) {
    nb = bytes < kMinRequest ? kMinChunkSize : pad_request(bytes);
    unsigned idx = small_index(nb);
    unsigned smallbits = gm.smallmap >> idx;
    if ((smallbits & 3u) != 0) {
      // This bin or the next: the remainder (0 or 8 bytes) cannot stand alone.
      idx += ~smallbits & 1u;
      Chunk* p = take_small_bin_head(idx);
      set_inuse_and_pinuse(p, small_index2size(idx));
      return chunk2mem(p);
    }
    if (nb > gm.dvsize) {
      if (smallbits != 0) {
        unsigned leftbits = (smallbits << idx) & left_bits(1u << idx);
        unsigned i = bit_index(leftbits);
        Chunk* p = take_small_bin_head(i);
        size_t rsize = small_index2size(i) - nb;
        if (rsize < kMinChunkSize) {
          set_inuse_and_pinuse(p, small_index2size(i));
        } else {
          set_size_and_pinuse_of_inuse_chunk(p, nb);
          Chunk* r = at(p, nb);
          set_size_and_pinuse_of_free_chunk(r, rsize);
          replace_dv(r, rsize);
        }
        return chunk2mem(p);
      }
      if (gm.treemap != 0) return tmalloc_small(nb);
    }
  } else if (bytes >= kMaxRequest) {
    nb = kMaxSize;  // only sys_alloc sees it, and refuses it
  } else {
    nb = pad_request(bytes);
    if (gm.treemap != 0) {
      if (void* mem = tmalloc_large(nb)) return mem;
    }
  }

  if (nb <= gm.dvsize) {
    size_t rsize = gm.dvsize - nb;
    Chunk* p = gm.dv;
    if (rsize >= kMinChunkSize) {
      Chunk* r = gm.dv = at(p, nb);
      gm.dvsize = rsize;
      set_size_and_pinuse_of_free_chunk(r, rsize);
      set_size_and_pinuse_of_inuse_chunk(p, nb);
    } else {
      size_t dvs = gm.dvsize;
      gm.dvsize = 0;
      gm.dv = nullptr;
      set_inuse_and_pinuse(p, dvs);
    }
    return chunk2mem(p);
  }
  if (gm.top != nullptr && nb < gm.topsize && gm.topsize - nb >= kTopFootSize) {
    return take_from_top(nb);
  }
  return sys_alloc(nb);
}

void internal_free(void* mem) {
  Chunk* p = mem2chunk(mem);
  if ((reinterpret_cast<uintptr_t>(mem) & kAlignMask) != 0 || !cinuse(p)) {
    corruption("free of a block that is not in use");
  }
  size_t psize = chunksize(p);
  if (!pinuse(p)) {
    size_t prevsize = p->prev_foot;
    if ((prevsize & kIsMmapped) != 0) {
      prevsize &= ~kIsMmapped;
      psize += prevsize + kMmapFootPad;
      if (munmap(reinterpret_cast<char*>(p) - prevsize, psize) == 0) gm.footprint -= psize;
      return;
    }
    if (!in_core(p)) corruption("free of a pointer outside the heap");
    Chunk* prev = before(p, prevsize);
    if (!in_core(prev)) corruption("corrupted previous size");
    Chunk* next = at(p, psize);
    psize += prevsize;
    p = prev;
    if (p != gm.dv) {
      unlink_chunk(p, prevsize);
    } else if ((next->head & kInuse) == kInuse) {
      gm.dvsize = psize;
      set_free_with_pinuse(p, psize, next);
      return;
    }
  } else if (!in_core(p)) {
    corruption("free of a pointer outside the heap");
  }

  Chunk* next = at(p, psize);
  if (!pinuse(next)) corruption("next chunk does not see this one in use");
  if (!cinuse(next)) {
    if (next == gm.top) {
      size_t tsize = gm.topsize += psize;
      gm.top = p;
      p->head = tsize | kPinuse;
      if (p == gm.dv) {
        gm.dv = nullptr;
        gm.dvsize = 0;
      }
      if (tsize > gm.trim_check) sys_trim(0);
      return;
    }
    if (next == gm.dv) {
      size_t dsize = gm.dvsize += psize;
      gm.dv = p;
      set_size_and_pinuse_of_free_chunk(p, dsize);
      return;
    }
    size_t nsize = chunksize(next);
    psize += nsize;
    unlink_chunk(next, nsize);
    set_size_and_pinuse_of_free_chunk(p, psize);
    if (p == gm.dv) {
      gm.dvsize = psize;
      return;
    }
  } else {
    set_free_with_pinuse(p, psize, next);
  }
  insert_chunk(p, psize);
}

void* internal_memalign(size_t alignment, size_t bytes) {
  if (alignment <= kAlignment) return internal_malloc(bytes);
  // Beyond this, rounding up to a power of two would overflow (and loop).
  if (alignment > (kMaxSize >> 2)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (alignment < kMinChunkSize) alignment = kMinChunkSize;
  if ((alignment & (alignment - 1)) != 0) {
    size_t a = kAlignment << 1;
    while (a < alignment) a <<= 1;
    alignment = a;
  }
  if (bytes >= kMaxRequest - alignment) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t nb = request2size(bytes);
  size_t req = nb + alignment + kMinChunkSize - kChunkOverhead;
  char* mem = static_cast<char*>(internal_malloc(req));
  if (mem == nullptr) return nullptr;

  Chunk* p = mem2chunk(mem);
  Chunk* leader = nullptr;
  Chunk* trailer = nullptr;
  if (reinterpret_cast<uintptr_t>(mem) % alignment != 0) {
    // The first aligned spot that leaves room for a free leading chunk.
    uintptr_t aligned = (reinterpret_cast<uintptr_t>(mem) + alignment - 1) & (0 - alignment);
    char* br = reinterpret_cast<char*>(mem2chunk(reinterpret_cast<void*>(aligned)));
    char* pos = static_cast<size_t>(br - reinterpret_cast<char*>(p)) >= kMinChunkSize ? br : br + alignment;
    Chunk* newp = reinterpret_cast<Chunk*>(pos);
    size_t leadsize = static_cast<size_t>(pos - reinterpret_cast<char*>(p));
    size_t newsize = chunksize(p) - leadsize;
    if (is_mmapped(p)) {
      newp->prev_foot = p->prev_foot + leadsize;
      newp->head = newsize | kCinuse;
    } else {
      set_inuse(newp, newsize);
      set_inuse(p, leadsize);  // also marks newp's previous as in use
      leader = p;
    }
    p = newp;
  }
  if (!is_mmapped(p)) {
    size_t size = chunksize(p);
    if (size > nb + kMinChunkSize) {
      size_t rsize = size - nb;
      Chunk* r = at(p, nb);
      set_inuse(p, nb);
      set_inuse(r, rsize);
      trailer = r;
    }
  }
  if (leader != nullptr) internal_free(chunk2mem(leader));
  if (trailer != nullptr) internal_free(chunk2mem(trailer));
  return chunk2mem(p);
}

// Carves count blocks out of one allocation. opts bit 0: all of sizes[0];
// bit 1: zero them.
void** ialloc(size_t count, const size_t* sizes, int opts, void** chunks) {
  void** marray;
  size_t array_size;
  if (chunks != nullptr) {
    if (count == 0) return chunks;
    marray = chunks;
    array_size = 0;
  } else {
    if (count == 0) return static_cast<void**>(internal_malloc(0));
    if (count > kMaxRequest / sizeof(void*)) return nullptr;
    marray = nullptr;
    array_size = request2size(count * sizeof(void*));
  }

  size_t element_size;
  size_t contents_size;
  if ((opts & 1) != 0) {
    element_size = request2size(sizes[0]);
    if (sizes[0] >= kMaxRequest || element_size > kMaxRequest / count) return nullptr;
    contents_size = count * element_size;
  } else {
    element_size = 0;
    contents_size = 0;
    for (size_t i = 0; i < count; ++i) {
      if (sizes[i] >= kMaxRequest) return nullptr;
      contents_size += request2size(sizes[i]);
      if (contents_size >= kMaxRequest) return nullptr;
    }
  }
  size_t size = contents_size + array_size;
  if (size >= kMaxRequest) return nullptr;

  // One chunk out of the core: a mapping could not be split into blocks.
  bool was_enabled = gm.mmap_enabled;
  gm.mmap_enabled = false;
  void* mem = internal_malloc(size - kChunkOverhead);
  gm.mmap_enabled = was_enabled;
  if (mem == nullptr) return nullptr;

  Chunk* p = mem2chunk(mem);
  size_t remainder_size = chunksize(p);
  if ((opts & 2) != 0) memset(mem, 0, remainder_size - kSizeTSize - array_size);

  if (marray == nullptr) {
    Chunk* array_chunk = at(p, contents_size);
    marray = static_cast<void**>(chunk2mem(array_chunk));
    set_size_and_pinuse_of_inuse_chunk(array_chunk, remainder_size - contents_size);
    remainder_size = contents_size;
  }
  // A chunk fresh from the allocator always has an in-use predecessor, so
  // every carved block can carry the previous-in-use flag.
  for (size_t i = 0;; ++i) {
    marray[i] = chunk2mem(p);
    if (i != count - 1) {
      size_t s = element_size != 0 ? element_size : request2size(sizes[i]);
      remainder_size -= s;
      set_size_and_pinuse_of_inuse_chunk(p, s);
      p = at(p, s);
    } else {
      set_size_and_pinuse_of_inuse_chunk(p, remainder_size);
      break;
    }
  }
  return marray;
}

// ---- consistency walk ----

int check_failed(const char* what) {
  fprintf(stderr, "dlmalloc check: %s\n", what);
  return 1;
}

int check_tree(TreeChunk* t, unsigned i, size_t& count) {
  size_t size = chunksize(t);
  if (compute_tree_index(size) != i) return check_failed("tree chunk in the wrong bin");
  TreeChunk* u = t;
  do {
    if (chunksize(u) != size) return check_failed("tree ring of mixed sizes");
    if (cinuse(reinterpret_cast<Chunk*>(u))) return check_failed("tree chunk in use");
    if (u->fd->bk != u || u->bk->fd != u) return check_failed("tree ring links");
    if (u != t && u->parent != nullptr) return check_failed("tree ring member with a parent");
    ++count;
    u = u->fd;
  } while (u != t);
  for (TreeChunk* c : t->child) {
    if (c == nullptr) continue;
    if (c->parent != t) return check_failed("tree child with the wrong parent");
    if (check_tree(c, i, count) != 0) return 1;
  }
  return 0;
}

}  // namespace

// ---- C entry points ----

extern "C" {

void* dlmalloc(size_t n) {
  init_mparams();
  return internal_malloc(n);
}

void dlfree(void* p) {
  init_mparams();
  if (p != nullptr) internal_free(p);
}

void* dlcalloc(size_t n, size_t size) {
  init_mparams();
  size_t req = 0;
  if (n != 0) {
    req = n * size;
    if (req / n != size) req = kMaxSize;  // overflow: let the allocation fail
  }
  void* mem = internal_malloc(req);
  // A fresh mapping is zero already.
  if (mem != nullptr && !is_mmapped(mem2chunk(mem))) memset(mem, 0, req);
  return mem;
}

void* dlrealloc(void* oldmem, size_t bytes) {
  init_mparams();
  if (oldmem == nullptr) return internal_malloc(bytes);
  if (bytes >= kMaxRequest) {
    errno = ENOMEM;
    return nullptr;
  }
  size_t nb = request2size(bytes);
  Chunk* oldp = mem2chunk(oldmem);
  if (!cinuse(oldp)) corruption("realloc of a block that is not in use");
  size_t oldsize = chunksize(oldp);
  Chunk* newp = nullptr;
  void* extra = nullptr;

  if (is_mmapped(oldp)) {
    newp = mmap_resize(oldp, nb);
  } else {
    if (!in_core(oldp)) corruption("realloc of a pointer outside the heap");
    Chunk* next = at(oldp, oldsize);
    if (oldsize >= nb) {
      size_t rsize = oldsize - nb;
      newp = oldp;
      if (rsize >= kMinChunkSize) {
        Chunk* r = at(newp, nb);
        set_inuse(newp, nb);
        set_inuse(r, rsize);
        extra = chunk2mem(r);
      }
    } else if (next == gm.top && oldsize + gm.topsize > nb &&
               oldsize + gm.topsize - nb >= kTopFootSize) {
      size_t newtopsize = oldsize + gm.topsize - nb;
      set_inuse(oldp, nb);
      gm.top = at(oldp, nb);
      gm.topsize = newtopsize;
      gm.top->head = newtopsize | kPinuse;
      newp = oldp;
    }
  }
  if (newp != nullptr) {
    if (extra != nullptr) internal_free(extra);
    return chunk2mem(newp);
  }
  void* newmem = internal_malloc(bytes);
  if (newmem != nullptr) {
    size_t oc = oldsize - overhead_for(oldp);
    memcpy(newmem, oldmem, oc < bytes ? oc : bytes);
    internal_free(oldmem);
  }
  return newmem;
}

void* dlmemalign(size_t alignment, size_t n) {
  init_mparams();
  return internal_memalign(alignment, n);
}

void* dlvalloc(size_t n) {
  init_mparams();
  return internal_memalign(mparams.page_size, n);
}

void* dlpvalloc(size_t n) {
  init_mparams();
  size_t page = mparams.page_size;
  if (n > kMaxSize - page) {
    errno = ENOMEM;
    return nullptr;
  }
  return internal_memalign(page, (n + page - 1) & ~(page - 1));
}

void** dlindependent_calloc(size_t count, size_t size, void** chunks) {
  init_mparams();
  size_t sz = size;
  return ialloc(count, &sz, 3, chunks);
}

void** dlindependent_comalloc(size_t count, size_t* sizes, void** chunks) {
  init_mparams();
  return ialloc(count, sizes, 0, chunks);
}

int dlmalloc_trim(size_t pad) {
  init_mparams();
  return sys_trim(pad) ? 1 : 0;
}

size_t dlmalloc_footprint(void) {
  init_mparams();
  return gm.footprint;
}

size_t dlmalloc_max_footprint(void) {
  init_mparams();
  return gm.max_footprint;
}

size_t dlmalloc_usable_size(void* mem) {
  init_mparams();
  if (mem == nullptr) return 0;
  Chunk* p = mem2chunk(mem);
  if (!cinuse(p)) return 0;
  return chunksize(p) - overhead_for(p);
}

void dlmalloc_stats(void) {
  init_mparams();
  size_t maxfp = gm.max_footprint;
  size_t fp = gm.footprint;
  size_t used = fp;
  if (gm.top != nullptr) {
    used -= gm.topsize;
    for (Chunk* q = reinterpret_cast<Chunk*>(gm.core_base); q != gm.top; q = at(q, chunksize(q))) {
      if (!cinuse(q)) used -= chunksize(q);
    }
  }
  fprintf(stderr, "max system bytes = %10lu\n", static_cast<unsigned long>(maxfp));
  fprintf(stderr, "system bytes     = %10lu\n", static_cast<unsigned long>(fp));
  fprintf(stderr, "in use bytes     = %10lu\n", static_cast<unsigned long>(used));
}

int dlmallopt(int parameter, int value) {
  init_mparams();
  size_t val = static_cast<size_t>(static_cast<long>(value));
  switch (parameter) {
    case KX_DL_M_TRIM_THRESHOLD:
      mparams.trim_threshold = val;
      return 1;
    case KX_DL_M_GRANULARITY:
      if (value > 0 && val >= mparams.page_size && (val & (val - 1)) == 0) {
        mparams.granularity = val;
        return 1;
      }
      return 0;
    case KX_DL_M_MMAP_THRESHOLD:
      mparams.mmap_threshold = val;
      return 1;
    default:
      return 0;
  }
}

int kx_dlmalloc_check_state(void) {
  if (!mparams.ready) return 0;
  size_t free_chunks = 0;
  if (gm.top != nullptr) {
    bool prev_inuse = true;
    bool saw_dv = false;
    Chunk* q = reinterpret_cast<Chunk*>(gm.core_base);
    while (q != gm.top) {
      if (q > gm.top) return check_failed("chunk walk overran the top");
      size_t size = chunksize(q);
      if (size < kMinChunkSize || (size & kAlignMask) != 0) return check_failed("bad chunk size");
      if (pinuse(q) != prev_inuse) return check_failed("previous-in-use flag out of step");
      if (!cinuse(q)) {
        if (!prev_inuse) return check_failed("two free chunks side by side");
        if (at(q, size)->prev_foot != size) return check_failed("free chunk foot differs from head");
        if (q == gm.dv) {
          saw_dv = true;
          if (size != gm.dvsize) return check_failed("designated victim size");
        } else {
          ++free_chunks;
        }
      }
      prev_inuse = cinuse(q);
      q = at(q, size);
    }
    if (!prev_inuse) return check_failed("free chunk before the top");
    if (!pinuse(gm.top) || cinuse(gm.top)) return check_failed("top flags");
    if (chunksize(gm.top) != gm.topsize || gm.topsize < kTopFootSize) return check_failed("top size");
    if (reinterpret_cast<char*>(gm.top) + gm.topsize != gm.core_base + gm.core_used) {
      return check_failed("top does not reach the end of the core");
    }
    if (gm.dv != nullptr && !saw_dv) return check_failed("designated victim not in the heap");
  }

  size_t binned = 0;
  for (unsigned i = 0; i < kSmallBins; ++i) {
    Chunk* b = &gm.smallbins[i];
    bool marked = (gm.smallmap & (1u << i)) != 0;
    if (marked != (b->fd != b)) return check_failed("small bin map out of step");
    for (Chunk* p = b->fd; p != b; p = p->fd) {
      if (!in_core(p)) return check_failed("small bin chunk outside the heap");
      if (p->fd->bk != p || p->bk->fd != p) return check_failed("small bin links");
      if (cinuse(p) || small_index(chunksize(p)) != i) return check_failed("small bin chunk");
      if (p == gm.dv) return check_failed("designated victim in a bin");
      ++binned;
    }
  }
  for (unsigned i = 0; i < kTreeBins; ++i) {
    TreeChunk* t = gm.treebins[i];
    bool marked = (gm.treemap & (1u << i)) != 0;
    if (marked != (t != nullptr)) return check_failed("tree map out of step");
    if (t == nullptr) continue;
    if (t->parent != reinterpret_cast<TreeChunk*>(&gm.treebins[i])) return check_failed("tree root parent");
    if (check_tree(t, i, binned) != 0) return 1;
  }
  if (binned != free_chunks) return check_failed("free chunks and binned chunks differ");
  return 0;
}

}  // extern "C"

// ---- routing the tracked heap's pools into the allocator ----

namespace {
// Non-null tokens for the heap's store slot; the callbacks ignore them.
int normal_token;
int image_token;
}  // namespace

void* lea_malloc_callback(void*, size_t size) {
  Console::printf("Calling dlmalloc(%d)\n", static_cast<int>(size));
  return dlmalloc(size);
}

void* lea_realloc_callback(void*, void* p, size_t size) { return dlrealloc(p, size); }

char* lea_strdup_callback(void*, const char* s) {
  if (s == nullptr) return nullptr;
  size_t n = strlen(s) + 1;
  char* q = static_cast<char*>(dlmalloc(n));
  if (q != nullptr) memcpy(q, s, n);
  return q;
}

void lea_free_callback(void*, void* p) {
  if (p != nullptr) dlfree(p);
}

bool use_lea_allocator_for_normal_allocs() {
  return set_kx_heap_normal_memory_overrides(&normal_token, lea_malloc_callback, lea_realloc_callback,
                                             lea_strdup_callback, lea_free_callback) == 1;
}

bool use_lea_allocator_for_image_allocs() {
  return set_kx_heap_image_memory_overrides(&image_token, lea_malloc_callback, lea_realloc_callback,
                                            lea_free_callback) == 1;
}

void end_use_lea_allocator_for_normal_allocs() {
  set_kx_heap_normal_memory_overrides(nullptr, nullptr, nullptr, nullptr, nullptr);
}

void end_use_lea_allocator_for_image_allocs() {
  set_kx_heap_image_memory_overrides(nullptr, nullptr, nullptr, nullptr);
}
