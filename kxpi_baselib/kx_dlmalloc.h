// The Lea allocator: a general-purpose allocator of Doug Lea's published
// 2.8 design (boundary-tagged chunks, small and tree bins, a designated
// victim, a top chunk, memory-mapped large chunks, trimming), under the dl
// prefix so that it lives beside the C library's allocator and never
// replaces it. It takes no lock: callers serialise (the tracked heap calls
// it with its own mutex held).
#ifndef KX_DLMALLOC_H
#define KX_DLMALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* dlmalloc(size_t n);
void dlfree(void* p);
void* dlcalloc(size_t n, size_t size);
void* dlrealloc(void* p, size_t n);
void* dlmemalign(size_t alignment, size_t n);
void* dlvalloc(size_t n);
void* dlpvalloc(size_t n);
void** dlindependent_calloc(size_t count, size_t size, void** chunks);
void** dlindependent_comalloc(size_t count, size_t* sizes, void** chunks);
int dlmalloc_trim(size_t pad);
size_t dlmalloc_footprint(void);
size_t dlmalloc_max_footprint(void);
size_t dlmalloc_usable_size(void* p);
void dlmalloc_stats(void);
int dlmallopt(int parameter, int value);

// Parameters of dlmallopt.
#define KX_DL_M_TRIM_THRESHOLD (-1)
#define KX_DL_M_GRANULARITY (-2)
#define KX_DL_M_MMAP_THRESHOLD (-3)

// Walks every chunk and bin of the core and checks boundary tags, bin maps
// and links against each other: 0 when consistent, else 1 with the first
// fault written to standard error. Not for use while another thread is in
// the allocator.
int kx_dlmalloc_check_state(void);

#ifdef __cplusplus
}  // extern "C"

// Route a pool of the tracked heap into the allocator (only while the heap
// manager's enable switch is on). A routed pool must stay routed while any
// of its blocks live.
bool use_lea_allocator_for_normal_allocs();
bool use_lea_allocator_for_image_allocs();
void end_use_lea_allocator_for_normal_allocs();
void end_use_lea_allocator_for_image_allocs();

// The heap callbacks; the token is ignored.
void* lea_malloc_callback(void* token, size_t size);
void* lea_realloc_callback(void* token, void* p, size_t size);
char* lea_strdup_callback(void* token, const char* s);
void lea_free_callback(void* token, void* p);
#endif  // __cplusplus

#endif  // KX_DLMALLOC_H
