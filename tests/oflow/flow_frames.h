// Synthetic frames with known motion for the estimator's tests: a smooth
// texture of random plane waves, sampled analytically so that sub-pixel
// shifts are exact.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace flowtest {

struct Texture {
  struct Wave {
    double fx, fy, phase, amplitude;
  };
  std::vector<Wave> waves;

  explicit Texture(unsigned seed, int count = 24) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    // Wavelengths between 5 and 40 pixels: fine enough to pin motion down,
    // coarse enough to survive the pyramid's first levels.
    std::uniform_real_distribution<double> wavelength(5.0, 40.0);
    for (int i = 0; i < count; ++i) {
      const double a = angle(rng);
      const double l = wavelength(rng);
      waves.push_back({std::cos(a) / l, std::sin(a) / l, angle(rng), 90.0 / count * 2.0});
    }
  }

  double at(double x, double y) const {
    double v = 128.0;
    for (const Wave& w : waves) v += w.amplitude * std::sin(2.0 * M_PI * (w.fx * x + w.fy * y) + w.phase);
    return v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v);
  }
};

// One 8-bit frame of `channels` samples a pixel: the texture at (x - dx,
// y - dy), so that content moves by (+dx, +dy) from the unshifted frame.
// Colour channels use textures offset from each other.
inline std::vector<uint8_t> make_frame(const Texture& t, int w, int h, double dx, double dy,
                                       int channels = 1) {
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * channels);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        px[(static_cast<size_t>(y) * w + x) * channels + c] =
            static_cast<uint8_t>(std::lround(t.at(x - dx + 37.0 * c, y - dy + 11.0 * c)));
  return px;
}

}  // namespace flowtest
