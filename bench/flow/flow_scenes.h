// Synthetic frame pairs with known motion for the flow benchmark: a smooth
// random texture sampled analytically, so that every motion is exact to the
// sub-pixel. Each scene gives the ground truth twice: on the first frame's
// grid (where content goes: the convention of OpenCV's estimators) and on
// the second frame's grid (where content came from: our estimator's forward
// flow), with a mask of the second frame's pixels that have a source.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace flowbench {

struct Texture {
  struct Wave {
    double fx, fy, phase, amplitude;
  };
  std::vector<Wave> waves;

  // Wavelengths spread evenly in octaves from 4 to 256 pixels, the longer
  // ones stronger, as in natural pictures: coarse pyramid levels keep
  // something to match, fine levels something to refine.
  explicit Texture(unsigned seed, int count = 48) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> angle(0.0, 2.0 * M_PI);
    std::uniform_real_distribution<double> octave(2.0, 8.0);
    double power = 0.0;
    for (int i = 0; i < count; ++i) {
      const double a = angle(rng);
      const double l = std::exp2(octave(rng));
      const double amplitude = std::sqrt(l);
      waves.push_back({std::cos(a) / l, std::sin(a) / l, angle(rng), amplitude});
      power += amplitude * amplitude * 0.5;
    }
    // About 40 grey levels of standard deviation around mid-grey.
    const double gain = 40.0 / std::sqrt(power);
    for (Wave& w : waves) w.amplitude *= gain;
  }

  double at(double x, double y) const {
    double v = 128.0;
    for (const Wave& w : waves) v += w.amplitude * std::sin(2.0 * M_PI * (w.fx * x + w.fy * y) + w.phase);
    return v < 0.0 ? 0.0 : (v > 255.0 ? 255.0 : v);
  }
};

enum Scene { kTranslation, kRotationZoom, kRegionsApart };

inline const char* scene_name(Scene s) {
  switch (s) {
    case kTranslation:
      return "translation";
    case kRotationZoom:
      return "rotation+zoom";
    default:
      return "regions-apart";
  }
}

struct Pair {
  int w = 0, h = 0;
  std::vector<uint8_t> f1, f2;
  std::vector<float> gt_first;   // (u, v) per pixel of frame 1
  std::vector<float> gt_second;  // (u, v) per pixel of frame 2
  std::vector<uint8_t> valid_second;
};

inline Pair make_pair(Scene scene, int w, int h) {
  Pair p;
  p.w = w;
  p.h = h;
  const size_t n = static_cast<size_t>(w) * h;
  p.f1.resize(n);
  p.f2.resize(n);
  p.gt_first.resize(2 * n);
  p.gt_second.resize(2 * n);
  p.valid_second.assign(n, 1);
  const Texture tex(2024);
  const Texture gap(77);
  const double cx = w * 0.5, cy = h * 0.5;
  // Rotation of one degree and a zoom of 1.5 percent about the centre.
  const double theta = M_PI / 180.0, scale = 1.015;
  const double ct = std::cos(theta) * scale, st = std::sin(theta) * scale;
  const double det = ct * ct + st * st;
  const double left_u = -2.25, left_v = 0.75, right_u = 2.25, right_v = -0.75;
  const double shift_u = 2.6, shift_v = -1.3;
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      p.f1[i] = static_cast<uint8_t>(std::lround(tex.at(x, y)));
      double fu = 0, fv = 0;   // forward motion of frame 1's pixel
      double sx = 0, sy = 0;   // source in frame 1 of frame 2's pixel
      bool valid = true;
      switch (scene) {
        case kTranslation:
          fu = shift_u;
          fv = shift_v;
          sx = x - shift_u;
          sy = y - shift_v;
          break;
        case kRotationZoom: {
          const double dx = x - cx, dy = y - cy;
          fu = cx + ct * dx - st * dy - x;
          fv = cy + st * dx + ct * dy - y;
          sx = cx + (ct * dx + st * dy) / det;
          sy = cy + (-st * dx + ct * dy) / det;
          break;
        }
        case kRegionsApart:
          fu = x < cx ? left_u : right_u;
          fv = x < cx ? left_v : right_v;
          if (x < cx + left_u) {
            sx = x - left_u;
            sy = y - left_v;
          } else if (x >= cx + right_u) {
            sx = x - right_u;
            sy = y - right_v;
          } else {
            valid = false;  // revealed between the two regions
          }
          break;
      }
      p.gt_first[2 * i] = static_cast<float>(fu);
      p.gt_first[2 * i + 1] = static_cast<float>(fv);
      p.gt_second[2 * i] = static_cast<float>(x - sx);
      p.gt_second[2 * i + 1] = static_cast<float>(y - sy);
      p.valid_second[i] = valid;
      p.f2[i] = static_cast<uint8_t>(std::lround(valid ? tex.at(sx, sy) : gap.at(x, y)));
    }
  }
  return p;
}

// Pixels this far from the frame's edge count; content near the edge leaves
// or enters the picture.
constexpr int kMargin = 16;

// Average endpoint error of a flow (u plane, v plane, row stride w) against
// a ground truth of interleaved (u, v), over the valid interior.
inline double endpoint_error(const float* u, const float* v, const std::vector<float>& gt,
                             const std::vector<uint8_t>* valid, int w, int h) {
  double sum = 0.0;
  long count = 0;
  for (int y = kMargin; y < h - kMargin; ++y)
    for (int x = kMargin; x < w - kMargin; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (valid && !(*valid)[i]) continue;
      sum += std::hypot(u[i] - gt[2 * i], v[i] - gt[2 * i + 1]);
      ++count;
    }
  return count ? sum / count : 0.0;
}

}  // namespace flowbench
