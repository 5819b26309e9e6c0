// The convolver's FFTW plans and the wisdom file.

#include "fftw_runtime.h"

#include "kx_env.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Makes the convolver's FFTW plans and keeps what the planner learned in a wisdom file between
// runs. The three plan functions hand plan_locked a small callable that names the transform;
// plan_locked sets up threads, takes the planner lock, picks the flags and calls it. The _locked
// helpers do the file work for callers already holding the lock, which the public read and write
// functions take themselves.
constexpr const char* kWisdomFileName = "fftw3_wisdom_kx.dat";

// Reads the wisdom file; the planner lock is held by the caller.
bool read_wisdom_locked(int* wisdom_loaded) {
  if (wisdom_loaded != nullptr) *wisdom_loaded = 0;
  char path[4096];
  if (!fftw_wisdom_path(path, sizeof path)) return false;
  FILE* file = std::fopen(path, "re");
  if (file == nullptr) return false;
  const bool loaded = fftw_import_wisdom_from_file(file) != 0;
  std::fclose(file);
  if (loaded && wisdom_loaded != nullptr) *wisdom_loaded = 1;
  return loaded;
}

// Writes the wisdom file; the planner lock is held by the caller.
bool write_wisdom_locked() {
  char path[4096];
  if (!fftw_wisdom_path(path, sizeof path)) return false;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  FILE* file = ::fdopen(fd, "w+");
  if (file == nullptr) {
    ::close(fd);
    return false;
  }
  fftw_export_wisdom_to_file(file);
  const bool written = std::ferror(file) == 0;
  return std::fclose(file) == 0 && written;
}

// The planning rules shared by both directions: thread count, wisdom read
// before the first measured plan, wisdom written after every new plan.
template <typename MakePlan>
fftw_plan plan_locked(const FftwPlanSettings& settings, MakePlan make_plan) {
  // Must come before the lock: the first call takes fftw_planner_lock() itself, and the mutex is
  // not recursive, so the reverse order would deadlock.
  fftw_runtime_init_threads();
  std::lock_guard<std::mutex> lock(fftw_planner_lock());
  // The thread count is planner state that stays set for later plans, so each request sets its
  // own; zero or negative counts become 1.
  if (settings.threads_ok) fftw_plan_with_nthreads(settings.thread_count > 0 ? settings.thread_count : 1);
  unsigned flags = FFTW_ESTIMATE;
  if (settings.use_wisdom) {
    // Without an owner's flag there is nowhere to remember a successful import, so the file is
    // read again for each plan.
    if (settings.wisdom_loaded == nullptr || *settings.wisdom_loaded == 0)
      read_wisdom_locked(settings.wisdom_loaded);
    flags = FFTW_MEASURE;
  }
  fftw_plan plan = make_plan(flags);
  if (plan != nullptr && settings.use_wisdom) write_wisdom_locked();
  return plan;
}

}  // namespace

bool fftw_wisdom_requested() { return std::getenv("KX_USE_FFTW_WISDOM") != nullptr; }

bool fftw_wisdom_path(char* buffer, std::size_t size) {
  const char* settings = get_standard_directory(KX_DIR_SETTINGS);
  if (settings == nullptr || buffer == nullptr || size == 0) return false;
  // snprintf returns the length the whole path needs, without its terminator. With size 4096, 4095
  // fits and 4096 means it was cut.
  const int length = std::snprintf(buffer, size, "%s%s%s", settings, "/", kWisdomFileName);
  return length >= 0 && static_cast<std::size_t>(length) < size;
}

bool fftw_read_wisdom(int* wisdom_loaded) {
  std::lock_guard<std::mutex> lock(fftw_planner_lock());
  return read_wisdom_locked(wisdom_loaded);
}

bool fftw_write_wisdom() {
  std::lock_guard<std::mutex> lock(fftw_planner_lock());
  return write_wisdom_locked();
}

fftw_plan fftw_runtime_plan_r2c_row(int n, double* in, fftw_complex* out,
                                    const FftwPlanSettings& settings) {
  return plan_locked(settings, [&](unsigned flags) { return fftw_plan_dft_r2c_1d(n, in, out, flags); });
}

fftw_plan fftw_runtime_plan_c2r_row(int n, fftw_complex* in, double* out,
                                    const FftwPlanSettings& settings) {
  return plan_locked(settings, [&](unsigned flags) { return fftw_plan_dft_c2r_1d(n, in, out, flags); });
}

fftw_plan fftw_runtime_plan_columns(int n, int howmany, fftw_complex* data, int sign,
                                    const FftwPlanSettings& settings) {
  return plan_locked(settings, [&](unsigned flags) {
    // Stride howmany and distance 1 walk down interleaved columns: with n = 4 and howmany = 3,
    // column 1 is cells 1, 4, 7 and 10.
    return fftw_plan_many_dft(1, &n, howmany, data, nullptr, howmany, 1, data, nullptr, howmany, 1, sign,
                              flags);
  });
}
