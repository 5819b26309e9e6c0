// Synthetic frames with known motion for the estimator's tests: a smooth
// texture of random plane waves, sampled analytically so that sub-pixel
// shifts are exact.
#pragma once

#include <algorithm>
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

  // Wavelengths between 5 and 40 pixels: fine enough to pin motion down,
  // coarse enough to survive the pyramid's first levels.
  explicit Texture(unsigned seed, int count = 24) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    std::uniform_real_distribution<double> wavelength(5.0, 40.0);
    for (int i = 0; i < count; ++i) {
      const double a = angle(rng);
      const double l = wavelength(rng);
      waves.push_back({std::cos(a) / l, std::sin(a) / l, angle(rng), 90.0 / count * 2.0});
    }
  }

  // Wavelengths spread evenly in octaves from 4 to 256 pixels, the longer
  // ones stronger, as in natural pictures: large motions need the long
  // ones, for the coarse levels to see.
  static Texture natural(unsigned seed, int count = 48) {
    Texture t(seed, 0);
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    std::uniform_real_distribution<double> octave(2.0, 8.0);
    double power = 0.0;
    for (int i = 0; i < count; ++i) {
      const double a = angle(rng);
      const double l = std::exp2(octave(rng));
      const double amplitude = std::sqrt(l);
      t.waves.push_back({std::cos(a) / l, std::sin(a) / l, angle(rng), amplitude});
      power += amplitude * amplitude * 0.5;
    }
    // About 40 grey levels of standard deviation around mid-grey.
    for (Wave& w : t.waves) w.amplitude *= 40.0 / std::sqrt(power);
    return t;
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

// Where a frame's pixel (x, y) takes its content from: an affine map,
// source = (xx * x + xy * y + x0, yx * x + yy * y + y0).
struct Affine {
  double xx, xy, x0, yx, yy, y0;
};

// One 8-bit frame that shows the texture through an affine map, clamped
// as Texture::at does. Along a row every wave's phase grows by a constant
// step, so the waves are advanced by rotation instead of a sine each: a
// full-HD frame in a fraction of the time.
inline std::vector<uint8_t> make_affine_frame(const Texture& t, int w, int h, const Affine& m) {
  std::vector<double> sum(static_cast<size_t>(w));
  std::vector<uint8_t> px(static_cast<size_t>(w) * h);
  const double two_pi = 2.0 * M_PI;
  for (int y = 0; y < h; ++y) {
    std::fill(sum.begin(), sum.end(), 128.0);
    double* out = sum.data();
    for (const Texture::Wave& wave : t.waves) {
      const double phase = two_pi * (wave.fx * (m.xy * y + m.x0) + wave.fy * (m.yy * y + m.y0)) + wave.phase;
      const double step = two_pi * (wave.fx * m.xx + wave.fy * m.yx);
      const double cs = std::cos(step), sn = std::sin(step);
      double re = std::cos(phase), im = std::sin(phase);
      for (int x = 0; x < w; ++x) {
        out[x] += wave.amplitude * im;
        const double r = re * cs - im * sn;
        im = re * sn + im * cs;
        re = r;
      }
    }
    uint8_t* row = px.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) row[x] = static_cast<uint8_t>(std::lround(std::clamp(out[x], 0.0, 255.0)));
  }
  return px;
}

}  // namespace flowtest
