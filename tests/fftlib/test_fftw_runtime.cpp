// Process-wide FFTW set-up: thread start, 2-D plans and the wisdom file.

#include "fftw_runtime.h"

#include "fft_test_util.h"
#include "kx_env.h"
#include "kxtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cmath>
#include <complex>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using ffttest::file_exists;
using ffttest::ScopedWisdomSwitch;

std::string wisdom_file(const kxtest::ScopedKxHome& home) {
  return home.home() + "/Settings/fftw3_wisdom_kx.dat";
}

TEST(FftwRuntime, ThreadStartIsIdempotent) {
  const int first = fftw_runtime_init_threads();
  EXPECT_NE(first, 0);
  EXPECT_EQ(fftw_runtime_init_threads(), first);
}

TEST(FftwRuntime, WisdomSwitchCountsPresenceOnly) {
  {
    ScopedWisdomSwitch on("");
    EXPECT_TRUE(fftw_wisdom_requested());
  }
  {
    ScopedWisdomSwitch off(nullptr);
    EXPECT_FALSE(fftw_wisdom_requested());
  }
}

TEST(FftwRuntime, WisdomPathIsInTheSettingsDirectory) {
  kxtest::ScopedKxHome home;
  char path[4096];
  ASSERT_TRUE(fftw_wisdom_path(path, sizeof path));
  EXPECT_EQ(std::string(path), wisdom_file(home));
  char tiny[8];
  EXPECT_FALSE(fftw_wisdom_path(tiny, sizeof tiny));
}

// A 2-D r2c plan and its c2r partner, made with threads, transform a grid
// and bring it back as N0 x N1 times itself; the DC cell is the plain sum.
TEST(FftwRuntime, TwoDimensionalPlansRoundTrip) {
  const int n = 64;
  FftwPlanSettings settings;
  settings.threads_ok = fftw_runtime_init_threads();
  settings.thread_count = 4;
  double* real = fftw_alloc_real(n * n);
  fftw_complex* spectrum = fftw_alloc_complex(n * (n / 2 + 1));
  fftw_plan forward = fftw_runtime_plan_r2c_2d(n, n, real, spectrum, settings);
  fftw_plan inverse = fftw_runtime_plan_c2r_2d(n, n, spectrum, real, settings);
  ASSERT_NE(forward, nullptr);
  ASSERT_NE(inverse, nullptr);

  std::vector<double> input(n * n);
  double sum = 0;
  for (int k = 0; k < n * n; ++k) {
    input[k] = std::sin(0.37 * k) + 0.25 * (k % 7);
    real[k] = input[k];
    sum += input[k];
  }
  fftw_execute(forward);
  EXPECT_NEAR(spectrum[0][0], sum, 1e-9 * n * n);
  EXPECT_NEAR(spectrum[0][1], 0.0, 1e-9 * n * n);
  fftw_execute(inverse);
  for (int k = 0; k < n * n; ++k) ASSERT_NEAR(real[k], input[k] * n * n, 1e-8 * n * n) << k;

  fftw_runtime_destroy_plan(&forward);
  fftw_runtime_destroy_plan(&inverse);
  EXPECT_EQ(forward, nullptr);
  fftw_runtime_destroy_plan(&forward);  // a cleared handle is accepted
  fftw_free(spectrum);
  fftw_free(real);
}

// Without the switch no wisdom file is read or written.
TEST(FftwRuntime, NoWisdomFileWithoutTheSwitch) {
  kxtest::ScopedKxHome home;
  ASSERT_TRUE(ensure_standard_environment());
  FftwPlanSettings settings;
  settings.threads_ok = fftw_runtime_init_threads();
  settings.use_wisdom = fftw_wisdom_requested() ? 1 : 0;
  ASSERT_EQ(settings.use_wisdom, 0) << "KX_USE_FFTW_WISDOM is set in the test environment";
  double* real = fftw_alloc_real(16 * 16);
  fftw_complex* spectrum = fftw_alloc_complex(16 * 9);
  fftw_plan plan = fftw_runtime_plan_r2c_2d(16, 16, real, spectrum, settings);
  EXPECT_NE(plan, nullptr);
  EXPECT_FALSE(file_exists(wisdom_file(home)));
  fftw_runtime_destroy_plan(&plan);
  fftw_free(spectrum);
  fftw_free(real);
}

// With the switch and no file, the first plan tries to read, plans and
// writes the file; the next plan reads it and marks the wisdom loaded.
TEST(FftwRuntime, WisdomFileIsWrittenAfterPlanningAndReadBack) {
  kxtest::ScopedKxHome home;
  ScopedWisdomSwitch on("1");
  ASSERT_TRUE(ensure_standard_environment());
  int wisdom_loaded = 0;
  EXPECT_FALSE(fftw_read_wisdom(&wisdom_loaded));
  EXPECT_EQ(wisdom_loaded, 0);

  FftwPlanSettings settings;
  settings.threads_ok = fftw_runtime_init_threads();
  settings.thread_count = 2;
  settings.use_wisdom = fftw_wisdom_requested() ? 1 : 0;
  settings.wisdom_loaded = &wisdom_loaded;
  const int n = 32;
  double* real = fftw_alloc_real(n * n);
  fftw_complex* spectrum = fftw_alloc_complex(n * (n / 2 + 1));
  fftw_plan forward = fftw_runtime_plan_r2c_2d(n, n, real, spectrum, settings);
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(wisdom_loaded, 0);
  ASSERT_TRUE(file_exists(wisdom_file(home)));
  const std::string text = kxtest::read_file(wisdom_file(home));
  EXPECT_EQ(text.rfind("(fftw-3", 0), 0u) << text.substr(0, 80);
  struct stat st;
  ASSERT_EQ(::stat(wisdom_file(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);

  fftw_plan inverse = fftw_runtime_plan_c2r_2d(n, n, spectrum, real, settings);
  ASSERT_NE(inverse, nullptr);
  EXPECT_EQ(wisdom_loaded, 1);

  // A file FFTW cannot parse is refused and leaves the flag clear.
  kxtest::write_file(wisdom_file(home), "not wisdom\n");
  EXPECT_FALSE(fftw_read_wisdom(&wisdom_loaded));
  EXPECT_EQ(wisdom_loaded, 0);

  fftw_runtime_destroy_plan(&forward);
  fftw_runtime_destroy_plan(&inverse);
  fftw_free(spectrum);
  fftw_free(real);
}

}  // namespace
