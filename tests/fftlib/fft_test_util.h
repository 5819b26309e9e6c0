// Helpers of the convolver tests: images that free themselves, sample access,
// and numpy/scipy oracles run under the system's Python.
#pragma once

#include "FFTConvolver.h"
#include "imagelib.h"
#include "kxtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <algorithm>
#include <vector>

namespace ffttest {

// KX_USE_FFTW_WISDOM set or removed for one test.
class ScopedWisdomSwitch {
 public:
  explicit ScopedWisdomSwitch(const char* value) {
    const char* old = std::getenv("KX_USE_FFTW_WISDOM");
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value != nullptr)
      setenv("KX_USE_FFTW_WISDOM", value, 1);
    else
      unsetenv("KX_USE_FFTW_WISDOM");
  }
  ~ScopedWisdomSwitch() {
    if (had_)
      setenv("KX_USE_FFTW_WISDOM", old_.c_str(), 1);
    else
      unsetenv("KX_USE_FFTW_WISDOM");
  }

 private:
  bool had_ = false;
  std::string old_;
};

inline bool file_exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}


struct ImageDeleter {
  void operator()(image_data* img) const { image_data_delete(img); }
};
using Image = std::unique_ptr<image_data, ImageDeleter>;

inline Image make_image(int w, int h, int channels, int type) {
  Image img(image_data_create(w, h, channels, type, 1));
  if (img) image_data_zero(img.get());
  return img;
}

inline double get(const image_data* img, int x, int y, int c) {
  const auto* row = static_cast<const unsigned char*>(img->data) + static_cast<size_t>(y) * img->row_bytes;
  const size_t k = static_cast<size_t>(x) * img->channels + c;
  switch (img->type) {
    case IMAGE_TYPE_U8: return row[k];
    case IMAGE_TYPE_U16: return reinterpret_cast<const uint16_t*>(row)[k];
    case IMAGE_TYPE_U32: return reinterpret_cast<const uint32_t*>(row)[k];
    default: return reinterpret_cast<const float*>(row)[k];
  }
}

inline void set(image_data* img, int x, int y, int c, double v) {
  auto* row = static_cast<unsigned char*>(img->data) + static_cast<size_t>(y) * img->row_bytes;
  const size_t k = static_cast<size_t>(x) * img->channels + c;
  switch (img->type) {
    case IMAGE_TYPE_U8: row[k] = static_cast<uint8_t>(v); break;
    case IMAGE_TYPE_U16: reinterpret_cast<uint16_t*>(row)[k] = static_cast<uint16_t>(v); break;
    case IMAGE_TYPE_U32: reinterpret_cast<uint32_t*>(row)[k] = static_cast<uint32_t>(v); break;
    default: reinterpret_cast<float*>(row)[k] = static_cast<float>(v); break;
  }
}

// Channel c of the image as doubles, row after row.
inline std::vector<double> plane(const image_data* img, int c) {
  std::vector<double> out;
  out.reserve(static_cast<size_t>(img->width) * img->height);
  for (int y = 0; y < img->height; ++y)
    for (int x = 0; x < img->width; ++x) out.push_back(get(img, x, y, c));
  return out;
}

inline bool same_bytes(const image_data* a, const image_data* b) {
  return a->width == b->width && a->height == b->height && a->channels == b->channels &&
         a->type == b->type &&
         std::memcmp(a->data, b->data, static_cast<size_t>(a->row_bytes) * a->height) == 0;
}

// Runs a Python script with a temporary directory as its only argument.
// Every input is written there as raw native doubles, <name>.bin; the script
// writes out.bin the same way, which is returned. Empty when Python fails (the
// failure is reported through gtest).
inline std::vector<double> python_oracle(const std::string& script,
                                         const std::vector<std::pair<std::string, std::vector<double>>>& inputs) {
  kxtest::TempDir dir;
  for (const auto& [name, values] : inputs) {
    std::ofstream f(dir / (name + ".bin"), std::ios::binary);
    f.write(reinterpret_cast<const char*>(values.data()), static_cast<std::streamsize>(values.size() * sizeof(double)));
  }
  const std::string prologue =
      "import sys, numpy as np\n"
      "d = sys.argv[1]\n"
      "def load(name, shape):\n"
      "    return np.fromfile(d + '/' + name + '.bin', dtype=np.float64).reshape(shape)\n"
      "def save(a):\n"
      "    np.ascontiguousarray(a, dtype=np.float64).tofile(d + '/out.bin')\n";
  const auto result = kxtest::run({KX_PYTHON, "-c", prologue + script, dir.path()}, true);
  EXPECT_EQ(result.status, 0) << result.output;
  if (result.status != 0) return {};
  const std::string bytes = kxtest::read_file(dir / "out.bin");
  std::vector<double> out(bytes.size() / sizeof(double));
  std::memcpy(out.data(), bytes.data(), out.size() * sizeof(double));
  return out;
}

// An executor that runs the bands on real threads, as the host's workers do;
// user points at the band count.
inline void threaded_exec(void* user, FFTConvolverWorker worker, int count, void* convolver) {
  const int bands = std::max(1, std::min(*static_cast<int*>(user), count));
  std::vector<std::thread> threads;
  for (int b = 0; b < bands; ++b) {
    const int first = static_cast<int>(static_cast<long long>(count) * b / bands);
    const int last = static_cast<int>(static_cast<long long>(count) * (b + 1) / bands) - 1;
    threads.emplace_back([=] { worker(convolver, first, last); });
  }
  for (auto& t : threads) t.join();
}

}  // namespace ffttest
