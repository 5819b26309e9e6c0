// What the defocus benchmarks share: the smooth RGB test frame (the peers
// make the same pattern) and the convolver's row passes on threads, as the
// host's workers run them.
#pragma once

#include "FFTConvolver.h"
#include "imagelib.h"

#include <cmath>
#include <map>
#include <thread>
#include <utility>
#include <vector>

namespace fftbench {

// One frame per size, made once.
inline image_data* defocus_frame(int w, int h) {
  static std::map<std::pair<int, int>, image_data*> frames;
  image_data*& f = frames[{w, h}];
  if (f == nullptr) {
    f = image_data_create(w, h, 3, IMAGE_TYPE_U16, 1);
    auto* p = static_cast<uint16_t*>(f->data);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x)
        for (int c = 0; c < 3; ++c)
          p[(static_cast<size_t>(y) * w + x) * 3 + c] =
              static_cast<uint16_t>(32767 + 30000 * std::sin(0.01 * x * (c + 1)) * std::cos(0.013 * y));
  }
  return f;
}

// The executor: `*user` bands of the pass, each on its own thread.
inline void run_bands(void* user, FFTConvolverWorker worker, int count, void* convolver) {
  const int bands = *static_cast<int*>(user);
  std::vector<std::thread> threads;
  for (int b = 0; b < bands; ++b) {
    const int first = count * b / bands, last = count * (b + 1) / bands - 1;
    if (first <= last) threads.emplace_back([=] { worker(convolver, first, last); });
  }
  for (auto& t : threads) t.join();
}

}  // namespace fftbench
