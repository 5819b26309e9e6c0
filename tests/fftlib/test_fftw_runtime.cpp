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

// The convolver's one-dimensional plans, run on other arrays as the passes
// run them: a row and its half spectrum come back as n times the row (the DC
// cell is the plain sum), and a block of columns side by side comes back as
// n times itself, each column transformed on its own.
TEST(FftwRuntime, RowAndColumnPlansRoundTrip) {
  const int n = 60, columns = 8;
  FftwPlanSettings settings;
  settings.threads_ok = fftw_runtime_init_threads();
  double* real = fftw_alloc_real(n);
  fftw_complex* spectrum = fftw_alloc_complex(n / 2 + 1);
  fftw_complex* block = fftw_alloc_complex(n * columns);
  fftw_plan forward = fftw_runtime_plan_r2c_row(n, real, spectrum, settings);
  fftw_plan inverse = fftw_runtime_plan_c2r_row(n, spectrum, real, settings);
  fftw_plan down = fftw_runtime_plan_columns(n, columns, block, FFTW_FORWARD, settings);
  fftw_plan up = fftw_runtime_plan_columns(n, columns, block, FFTW_BACKWARD, settings);
  ASSERT_TRUE(forward && inverse && down && up);

  double* row = fftw_alloc_real(n);
  fftw_complex* half = fftw_alloc_complex(n / 2 + 1);
  std::vector<double> input(n);
  double sum = 0;
  for (int k = 0; k < n; ++k) {
    input[k] = row[k] = std::sin(0.37 * k) + 0.25 * (k % 7);
    sum += input[k];
  }
  fftw_execute_dft_r2c(forward, row, half);
  EXPECT_NEAR(half[0][0], sum, 1e-9 * n);
  EXPECT_NEAR(half[0][1], 0.0, 1e-9 * n);
  fftw_execute_dft_c2r(inverse, half, row);
  for (int k = 0; k < n; ++k) ASSERT_NEAR(row[k], input[k] * n, 1e-8 * n) << k;

  fftw_complex* cells = fftw_alloc_complex(n * columns);
  for (int k = 0; k < n * columns; ++k) {
    cells[k][0] = std::cos(0.11 * k);
    cells[k][1] = (k % columns) * 0.5;  // each column its own imaginary level
  }
  fftw_execute_dft(down, cells, cells);
  for (int c = 0; c < columns; ++c) EXPECT_NEAR(cells[c][1], c * 0.5 * n, 1e-9 * n) << "DC of column " << c;
  fftw_execute_dft(up, cells, cells);
  for (int k = 0; k < n * columns; ++k) ASSERT_NEAR(cells[k][0], std::cos(0.11 * k) * n, 1e-8 * n) << k;

  for (fftw_plan* plan : {&forward, &inverse, &down, &up}) fftw_runtime_destroy_plan(plan);
  EXPECT_EQ(forward, nullptr);
  fftw_runtime_destroy_plan(&forward);  // a cleared handle is accepted
  for (void* p : {static_cast<void*>(real), static_cast<void*>(spectrum), static_cast<void*>(block),
                  static_cast<void*>(row), static_cast<void*>(half), static_cast<void*>(cells)})
    fftw_free(p);
}

// Without the switch no wisdom file is read or written.
TEST(FftwRuntime, NoWisdomFileWithoutTheSwitch) {
  kxtest::ScopedKxHome home;
  ASSERT_TRUE(ensure_standard_environment());
  FftwPlanSettings settings;
  settings.threads_ok = fftw_runtime_init_threads();
  settings.use_wisdom = fftw_wisdom_requested() ? 1 : 0;
  ASSERT_EQ(settings.use_wisdom, 0) << "KX_USE_FFTW_WISDOM is set in the test environment";
  double* real = fftw_alloc_real(16);
  fftw_complex* spectrum = fftw_alloc_complex(9);
  fftw_plan plan = fftw_runtime_plan_r2c_row(16, real, spectrum, settings);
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
  double* real = fftw_alloc_real(n);
  fftw_complex* spectrum = fftw_alloc_complex(n / 2 + 1);
  fftw_plan forward = fftw_runtime_plan_r2c_row(n, real, spectrum, settings);
  ASSERT_NE(forward, nullptr);
  EXPECT_EQ(wisdom_loaded, 0);
  ASSERT_TRUE(file_exists(wisdom_file(home)));
  const std::string text = kxtest::read_file(wisdom_file(home));
  EXPECT_EQ(text.rfind("(fftw-3", 0), 0u) << text.substr(0, 80);
  struct stat st;
  ASSERT_EQ(::stat(wisdom_file(home).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0022, 0u);

  fftw_plan inverse = fftw_runtime_plan_c2r_row(n, spectrum, real, settings);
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
