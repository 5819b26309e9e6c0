// Process-wide FFTW set-up: thread support once, one planner lock, and plan
// destruction under it. There is deliberately no tear-down function.

#include "fftw_runtime.h"

#include <fftw3.h>

#include <mutex>

namespace {

std::once_flag g_threads_once;
int g_threads_ok = 0;

}  // namespace

int fftw_runtime_init_threads() {
  std::call_once(g_threads_once, [] {
    std::lock_guard<std::mutex> lock(fftw_planner_lock());
    // FFTW's own init is idempotent as well; calling it from every copy of
    // this library in the process is therefore harmless.
    const int ok_double = fftw_init_threads();
    const int ok_single = fftwf_init_threads();
    g_threads_ok = (ok_double != 0 && ok_single != 0) ? ok_double : 0;
    if (ok_double != 0) fftw_make_planner_thread_safe();
    if (ok_single != 0) fftwf_make_planner_thread_safe();
  });
  return g_threads_ok;
}

std::mutex& fftw_planner_lock() {
  // Constant-initialised and with nothing to tear down, so it is usable from
  // other static objects' destructors at exit, and it leaves nothing behind
  // when the host unloads the plug-in that carries it.
  constinit static std::mutex lock;
  return lock;
}

void fftw_runtime_destroy_plan(fftw_plan* plan) {
  if (plan == nullptr || *plan == nullptr) return;
  std::lock_guard<std::mutex> lock(fftw_planner_lock());
  fftw_destroy_plan(*plan);
  *plan = nullptr;
}
