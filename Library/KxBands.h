// Frame globals of the current host call, and the band fork that splits every
// row loop of the framework over the host's worker threads.
#pragma once

#include "kx_heap.h"
#include "spark.h"

#include <cstdint>
#include <new>

#define KX_EXPORT __attribute__((visibility("default")))

// Written by SparkProcess from the host's frame record and the resolution
// list before any frame is converted; read by frame conversion, random frame
// access and every fork.
extern "C" {
extern KX_EXPORT int DLwidth;      // frame width of the current call
extern KX_EXPORT int DLheight;     // frame height of the current call
extern KX_EXPORT int DLscalesr;    // proxy factor: 1, 2, 3, 4, 6, 8, 12, 16 or 32
extern KX_EXPORT int DLnumProc;    // bands of every fork
extern KX_EXPORT int DL_Sync_Ctrl; // 1: the next frame syncs the effect's controls first
}

// True when memory has run out so far in the current frame, on any thread;
// the note stays for the glue, which fails the frame. An effect keeps what
// a frame built from frame to frame only when this is false at the frame's
// end. Called on the host's thread between forks.
inline bool kx_frame_short_of_memory() {
    size_t bytes = 0;
    if (!kx_take_out_of_memory(&bytes)) return false;
    kx_note_out_of_memory(bytes);
    return true;
}

// Bands a fork makes: DLnumProc, and at least one.
int kx_fork_threads();

// The band of `rows` that worker `index` of `threads` takes, inclusive; the
// last worker takes the remainder. A band may be empty (last < first).
void kx_band(int rows, int threads, int index, int& first, int& last);

// Index of the calling fork worker, from the host.
int kx_worker_index();

// The worker every band fork hands to the host: recovers the member function
// and the object and runs the caller's band of rows. Arguments arrive as the
// host passes them, one pointer-sized word each.
template <class T>
void kx_band_worker(void* fn, void* object, void* rows, void* threads) {
    using Member = void (T::*)(int, int);
    int n = static_cast<int>(reinterpret_cast<intptr_t>(rows));
    int t = static_cast<int>(reinterpret_cast<intptr_t>(threads));
    int first, last;
    kx_band(n, t, kx_worker_index(), first, last);
    Member m = *static_cast<Member*>(fn);
    // A band whose memory runs out (a container's, which throws) ends there
    // and the frame fails once every band is done: thrown on into the
    // host's thread, it would end the process.
    try {
        (static_cast<T*>(object)->*m)(first, last);
    } catch (const std::bad_alloc&) {
        kx_note_out_of_memory(0);
    }
}

// Runs `fn` on `object` over bands of `rows` on the host's worker threads and
// returns when every band is done. The member pointer lives on this frame,
// which outlives the fork.
using KxBandWorker = void (*)(void* fn, void* object, void* rows, void* threads);

template <class T>
void kx_band_fork(void (T::*fn)(int, int), T* object, int rows, KxBandWorker worker = &kx_band_worker<T>) {
    void (T::*member)(int, int) = fn;
    int threads = kx_fork_threads();
    sparkMpFork(reinterpret_cast<SparkMpWorker>(worker), 4, static_cast<void*>(&member),
                static_cast<void*>(object), reinterpret_cast<void*>(static_cast<intptr_t>(rows)),
                reinterpret_cast<void*>(static_cast<intptr_t>(threads)));
}
