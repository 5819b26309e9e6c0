// FFTW's process-wide state, as this library uses it.
//
// FFTW is one shared library per process, used by every plug-in the host has
// loaded (each plug-in carries its own copy of this library, not of FFTW).
// Hence the rules kept here:
// - Thread support is started once and the call is idempotent; FFTW's own
//   planner lock is switched on as well, so that plug-ins planning on
//   different threads cannot corrupt each other's planner.
// - Nothing here ever tears FFTW down (no fftw_cleanup, no
//   fftw_cleanup_threads): another convolver's or another plug-in's plans
//   would die with it. Plans are destroyed one by one by their owners.
// - Every planner call of this library (plans, plan destruction, wisdom
//   import and export, the thread count of the next plan) happens under
//   fftw_planner_lock(). Executing plans needs no lock.
#ifndef KX_FFTLIB_FFTW_RUNTIME_H
#define KX_FFTLIB_FFTW_RUNTIME_H

#include <fftw3.h>

#include <cstddef>
#include <mutex>

// Starts FFTW's thread support for both precisions, once per process copy
// of this library. Returns fftw_init_threads' result (non-zero when threads
// are available); later calls return the same value without touching FFTW.
int fftw_runtime_init_threads();

// The lock around every FFTW planner call of this library.
std::mutex& fftw_planner_lock();

// Wisdom switch: true when KX_USE_FFTW_WISDOM is present in the environment
// (any value, the empty string included).
bool fftw_wisdom_requested();

// <settings>/fftw3_wisdom_kx.dat with the settings directory of the base
// library (<home>/Settings). False when the path does not fit.
bool fftw_wisdom_path(char* buffer, std::size_t size);

// Imports the double-precision wisdom file; true when FFTW accepted it.
// *wisdom_loaded (when given) is cleared first and set on success.
bool fftw_read_wisdom(int* wisdom_loaded);

// Writes the double-precision wisdom to the wisdom file (created 0644 or
// truncated); false when the file cannot be opened or written.
bool fftw_write_wisdom();

// Settings of one planning request, as the convolver keeps them.
struct FftwPlanSettings {
  int thread_count = 1;     // threads for the plan (used when threads_ok)
  int threads_ok = 0;       // result of fftw_runtime_init_threads
  int use_wisdom = 0;       // plan with FFTW_MEASURE and keep the wisdom file
  int* wisdom_loaded = nullptr;  // the owner's flag; may be null
};

// The convolver's plans, made under the planner lock: the thread count set,
// FFTW_ESTIMATE, or with wisdom on the wisdom file read first (while not yet
// loaded), FFTW_MEASURE, and the wisdom file written after the plan was
// made (FFTW_MEASURE overwrites the arrays given). Null when FFTW made no
// plan. One grid row of n reals to its n/2+1 spectrum cells (r2c) and back
// (c2r), and `howmany` complex columns of n cells side by side (cell k of
// column j at data[k * howmany + j]) transformed in place with the given
// sign. They are made on the arrays given and run on others through the
// new-array execute functions, which need arrays of the same SIMD alignment.
fftw_plan fftw_runtime_plan_r2c_row(int n, double* in, fftw_complex* out,
                                    const FftwPlanSettings& settings);
fftw_plan fftw_runtime_plan_c2r_row(int n, fftw_complex* in, double* out,
                                    const FftwPlanSettings& settings);
fftw_plan fftw_runtime_plan_columns(int n, int howmany, fftw_complex* data, int sign,
                                    const FftwPlanSettings& settings);

// Destroys a plan under the planner lock and clears the handle; null is
// accepted.
void fftw_runtime_destroy_plan(fftw_plan* plan);

#endif  // KX_FFTLIB_FFTW_RUNTIME_H
