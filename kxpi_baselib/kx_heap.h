// Tracked heap: every allocation of the system names its source file and
// line. With the heap manager switched off (the default) each call is the
// plain C library call; switched on it can track, trace and reroute a pool.
//
// This header is shared with C code, which sees only the C-linkage wrappers.
#ifndef KX_HEAP_H
#define KX_HEAP_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* kx_malloc_c(size_t size, const char* file, int line);
void* kx_realloc_c(void* p, size_t size, const char* file, int line);
void* kx_calloc_c(size_t n, size_t size, const char* file, int line);
char* kx_strdup_c(const char* s, const char* file, int line);
void kx_free_c(void* p, const char* file, int line);
void* kx_image_malloc_c(size_t size, const char* file, int line);
void* kx_image_realloc_c(void* p, size_t size, const char* file, int line);
void kx_image_free_c(void* p, const char* file, int line);

#ifdef __cplusplus
}  // extern "C"

// NORMAL pool: records, strings, everything that is not pixels.
void* kx_malloc(size_t size, const char* file, int line);
void* kx_realloc(void* p, size_t size, const char* file, int line);
// Returns null when n * size does not fit in size_t.
void* kx_calloc(size_t n, size_t size, const char* file, int line);
char* kx_strdup(const char* s, const char* file, int line);
void kx_free(void* p, const char* file, int line);

// IMAGE pool: pixel buffers.
void* kx_image_malloc(size_t size, const char* file, int line);
void* kx_image_realloc(void* p, size_t size, const char* file, int line);
void kx_image_free(void* p, const char* file, int line);

// Memory that ran out. Every call above that cannot have its block notes
// the size it asked for, and code that meets a failed allocation elsewhere
// (a container's, caught where a worker's band ends) notes it too, with
// the size when it is known (0 when not); any thread may note. The plug-in
// framework takes the note when an effect's frame is done and fails the
// frame.
void kx_note_out_of_memory(size_t bytes);
// True when memory ran out since the last call, with the largest size
// noted since in *bytes (when given); clears the note.
bool kx_take_out_of_memory(size_t* bytes);
// True when memory ran out since the note was last taken; leaves the note,
// for an effect that keeps what a frame built only when the frame succeeds.
bool kx_out_of_memory_noted();

// Tells a test's allocation-failure injector, when one is preloaded, that
// the program has reached `phase` ("load", "render", "request"), from which
// it may count the allocations it fails. Without one it does nothing.
void kx_arm_allocation_failures(const char* phase);

// Heap-manager switches; all start off.
void set_kx_heap_memory_enable(bool on);
void set_kx_heap_memory_debug(bool on);
void set_kx_heap_memory_trace(bool on);

// Allocator overrides: consulted only while the manager is enabled. A pool's
// override is active exactly when the store and every callback are non-null;
// the setters return that active flag. All nulls switch an override off.
typedef void* (*kx_heap_allocate_fn)(void* store, size_t size);
typedef void* (*kx_heap_resize_fn)(void* store, void* p, size_t size);
typedef char* (*kx_heap_duplicate_fn)(void* store, const char* s);
typedef void (*kx_heap_release_fn)(void* store, void* p);

int set_kx_heap_normal_memory_overrides(void* store, kx_heap_allocate_fn allocate,
                                        kx_heap_resize_fn resize,
                                        kx_heap_duplicate_fn duplicate,
                                        kx_heap_release_fn release);
int set_kx_heap_image_memory_overrides(void* store, kx_heap_allocate_fn allocate,
                                       kx_heap_resize_fn resize,
                                       kx_heap_release_fn release);

// Statistics (debug mode only); the result is the pool's internal-error flag.
int get_kx_heap_normal_memory_statistics(int& allocations, int& frees,
                                         unsigned long& current_bytes,
                                         unsigned long& peak_bytes);
int get_kx_heap_image_memory_statistics(int& allocations, int& frees,
                                        unsigned long& current_bytes,
                                        unsigned long& peak_bytes);
void output_kx_heap_normal_memory_report(bool dump);
void output_kx_heap_image_memory_report(bool dump);
void kx_heap_normal_memory_cleanup();
void kx_heap_image_memory_cleanup();

// Aligned blocks: the requested size sits as an int32 at P - 8 and the
// distance back to the pool allocation at P - 4. An align below 4 means the
// page size. The image flag of the free must name the pool of the alloc.
void* mem_align_alloc(size_t size, int align, bool image);
void* mem_align_realloc(void* p, size_t size, int align, bool image);
void mem_align_free(void* p, bool image);

#endif  // __cplusplus

#endif  // KX_HEAP_H
