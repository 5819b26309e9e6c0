// Synthetic frame pairs with known motion for the flow benchmark: a smooth
// texture, sampled analytically through affine maps so that every motion
// is exact to the sub-pixel, then noise of one grey level. The motion
// grows with the frame's width, as it does when the same shot is worked on
// at a larger size. Two sets of scenes: large motions (40 x 20 px shift at
// full HD) on a texture with a natural spectrum (wavelengths of 4 to 256
// px, the longer ones stronger), and the same scenes with a quarter of the
// motion (10 x 5 px) on the estimator tests' finer texture (wavelengths of
// 5 to 40 px, all alike). Each scene gives the ground truth of the forward
// flow on the second frame's grid (where each pixel's content came from:
// our estimator's forward flow, and the negated flow of OpenCV's
// estimators run from the second frame to the first), with a mask of the
// second frame's pixels that have a source.
#pragma once

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "flow_frames.h"

namespace flowbench {

enum Scene { kTranslation, kRotationZoom, kTwoLayers };
enum Set { kLargeNatural, kSmallFine };

inline std::string scene_name(Scene s, Set set) {
  const std::string prefix = set == kSmallFine ? "fine-" : "";
  switch (s) {
    case kTranslation:
      return prefix + "translation";
    case kRotationZoom:
      return prefix + "rotation+zoom";
    default:
      return prefix + "two-layers";
  }
}

// Grey levels of noise added to both frames.
constexpr double kNoiseSigma = 1.0;

struct Pair {
  int w = 0, h = 0;
  std::vector<uint8_t> f1, f2;
  std::vector<float> gt_second;  // (u, v) per pixel of frame 2
  std::vector<uint8_t> valid_second;
};

// Where frame 2's pixels came from for a motion p' = c + R (p - c) + t
// about the centre c, R a rotation by `degrees` with scale `zoom`.
inline flowtest::Affine motion_source(int w, int h, double tx, double ty, double degrees, double zoom) {
  const double cx = w * 0.5, cy = h * 0.5;
  const double a = degrees * M_PI / 180.0;
  const double c = std::cos(a) * zoom, s = std::sin(a) * zoom;
  const double det = c * c + s * s;
  const double ox = -tx - cx, oy = -ty - cy;
  return {c / det, s / det, cx + (c * ox + s * oy) / det, -s / det, c / det, cy + (-s * ox + c * oy) / det};
}

inline Pair make_pair(Scene scene, int w, int h, Set set) {
  Pair p;
  p.w = w;
  p.h = h;
  const size_t n = static_cast<size_t>(w) * h;
  const bool fine = set == kSmallFine;
  const flowtest::Texture tex = fine ? flowtest::Texture(2024) : flowtest::Texture::natural(2024);
  const flowtest::Texture gap = fine ? flowtest::Texture(77) : flowtest::Texture::natural(77);
  p.f1 = flowtest::make_affine_frame(tex, w, h, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
  // Large motions in pixels per 1920 of width: 40 px and 20 px at full HD
  // for the shift; one and a half degrees and 2 % zoom (up to some 30 px
  // at full HD's corners); two halves parting by 24 px, uncovering a gap.
  // The small ones are a quarter of these.
  const double m = fine ? 0.25 : 1.0;
  const double k = m * w / 1920.0;
  flowtest::Affine left, right;
  std::vector<uint8_t> second, other;
  switch (scene) {
    case kTranslation:
      left = right = motion_source(w, h, 40.0 * k, -20.0 * k, 0.0, 1.0);
      break;
    case kRotationZoom:
      left = right = motion_source(w, h, 0.0, 0.0, 1.5 * m, 1.0 + 0.02 * m);
      break;
    case kTwoLayers:
      left = motion_source(w, h, -12.0 * k, 4.0 * k, 0.0, 1.0);
      right = motion_source(w, h, 12.0 * k, -4.0 * k, 0.0, 1.0);
      break;
  }
  second = flowtest::make_affine_frame(tex, w, h, left);
  if (scene == kTwoLayers) {
    other = flowtest::make_affine_frame(tex, w, h, right);
    const std::vector<uint8_t> fill = flowtest::make_affine_frame(gap, w, h, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
    const double half = w * 0.5;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const size_t i = static_cast<size_t>(y) * w + x;
        // A pixel shows the left half where its source lies left of the
        // middle, the right half likewise; neither: the revealed gap.
        const bool from_left = left.xx * x + left.x0 < half;
        const bool from_right = right.xx * x + right.x0 >= half;
        if (!from_left) second[i] = from_right ? other[i] : fill[i];
      }
  }
  p.gt_second.resize(2 * n);
  p.valid_second.assign(n, 1);
  const double half = w * 0.5;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      const flowtest::Affine* m = &left;
      if (scene == kTwoLayers && !(left.xx * x + left.x0 < half)) {
        m = &right;
        p.valid_second[i] = right.xx * x + right.x0 >= half;
      }
      const double sx = m->xx * x + m->xy * y + m->x0;
      const double sy = m->yx * x + m->yy * y + m->y0;
      p.gt_second[2 * i] = static_cast<float>(x - sx);
      p.gt_second[2 * i + 1] = static_cast<float>(y - sy);
      // Content from outside the first frame has nothing to match.
      if (sx < 0.0 || sy < 0.0 || sx > w - 1 || sy > h - 1) p.valid_second[i] = 0;
    }
  p.f2 = std::move(second);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0.0, kNoiseSigma);
  for (std::vector<uint8_t>* f : {&p.f1, &p.f2})
    for (uint8_t& v : *f) v = static_cast<uint8_t>(std::clamp(std::lround(v + noise(rng)), 0L, 255L));
  return p;
}

// Pixels this far from the frame's edge count; content near the edge leaves
// or enters the picture.
constexpr int kMargin = 16;

// Average endpoint error of a flow (u plane, v plane, row stride w) against
// a ground truth of interleaved (u, v), over the valid interior.
inline double endpoint_error(const float* u, const float* v, const std::vector<float>& gt,
                             const std::vector<uint8_t>& valid, int w, int h) {
  double sum = 0.0;
  long count = 0;
  for (int y = kMargin; y < h - kMargin; ++y)
    for (int x = kMargin; x < w - kMargin; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (!valid[i]) continue;
      sum += std::hypot(u[i] - gt[2 * i], v[i] - gt[2 * i + 1]);
      ++count;
    }
  return count ? sum / count : 0.0;
}

}  // namespace flowbench
