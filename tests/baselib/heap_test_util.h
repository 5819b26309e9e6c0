// Helpers of the allocator tests, defined in test_dynstore.cpp.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "kxtest.h"

namespace kxg {

// Sends a file descriptor (1 or 2) into a temporary file while alive;
// text() reads back what was written so far.
class CapturedFd {
 public:
  explicit CapturedFd(int fd);
  ~CapturedFd();
  std::string text();
  void restore();

 private:
  kxtest::TempDir dir_;
  int fd_;
  std::string path_;
  int saved_ = -1;
};

// The log's lines with their prefix (facility, time, kind) cut off.
std::vector<std::string> log_texts(const std::string& captured);

// Many threads allocate, resize and free through the tracked heap; returns
// the number of blocks found damaged.
int run_heap_stress(bool image_pool, int threads, int ops_per_thread, int live_slots, size_t max_size,
                    unsigned seed);

}  // namespace kxg
