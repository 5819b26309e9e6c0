// Shared set-up of the job manager's tests: a temporary home whose work
// area the job manager finds through the environment, a fixed clock, and a
// few file-system probes.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <ctime>
#include <string>

#include "FlowJob.h"
#include "kxtest.h"

namespace jobs_test {

// 2005-03-07 09:05:01 local time.
inline time_t fixed_time() {
  tm t{};
  t.tm_year = 2005 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 7;
  t.tm_hour = 9;
  t.tm_min = 5;
  t.tm_sec = 1;
  t.tm_isdst = -1;
  return mktime(&t);
}

inline bool is_dir(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline long long size_of(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

inline bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

class JobsTest : public ::testing::Test {
 protected:
  void SetUp() override { fjm_set_clock(fixed_time); }
  void TearDown() override { fjm_set_clock(nullptr); }

  std::string area() const { return home.dir() / "workarea"; }
  std::string catalog(const std::string& entry) const { return area() + "/Catalog/" + entry; }

  kxtest::ScopedKxHome home;
};

}  // namespace jobs_test
