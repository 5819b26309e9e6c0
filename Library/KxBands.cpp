// Frame globals and the band rule of every fork.
#include "KxBands.h"

extern "C" {
KX_EXPORT int DLwidth = 0;
KX_EXPORT int DLheight = 0;
KX_EXPORT int DLscalesr = 1;
KX_EXPORT int DLnumProc = 1;
KX_EXPORT int DL_Sync_Ctrl = 1;
}

int kx_fork_threads() {
    // A host that reports no processors still has the thread it calls us on.
    return DLnumProc < 1 ? 1 : DLnumProc;
}

void kx_band(int rows, int threads, int index, int& first, int& last) {
    if (threads < 1) threads = 1;
    int band = rows / threads;
    first = band * index;
    last = index < threads - 1 ? band * (index + 1) - 1 : rows - 1;
}

int kx_worker_index() {
    uint64_t p = 0, q = 1;
    sparkMpInfo(&p, &q);
    if (q == 0) return 0;
    // The host's quotient may come from a ratio of clock counts; the small
    // bias keeps an exact index from truncating one below.
    return static_cast<int>(static_cast<double>(p / q) + 0.2);
}
