// Synthetic frame pairs with known motion for the flow benchmark: a smooth
// texture, sampled analytically through affine maps so that every motion
// is exact to the sub-pixel, then noise of one grey level. Two textures:
// a coarse one with a natural spectrum (wavelengths of 4 to 256 px, the
// longer ones stronger) and the estimator tests' fine one (wavelengths of
// 5 to 40 px, all alike). The headline scenes (a shift, a rotation with a
// zoom, two layers parting) grow with the frame's width, as they do when
// the same shot is worked on at a larger size: large motions (40 x 20 px
// shift at full HD) on the coarse texture, a quarter of them (10 x 5 px)
// on the fine one. The small-motion scenes shift either texture by a few
// pixels along the headline shift's direction, whatever the size.
//
// Each scene gives the ground truth of both flows the service computes:
// the forward flow on the second frame's grid (where each of its pixels'
// content came from in the first frame) and the backward flow on the
// first frame's grid (where each of its pixels' content went to in the
// second, negated), each with a mask of the pixels that have a match.
// OpenCV's estimators run from the second frame to the first give the
// forward field negated, and from the first to the second the backward
// one.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "flow_frames.h"

namespace flowbench {

enum Motion { kTranslation, kRotationZoom, kTwoLayers, kShift };

struct Scene {
  Motion motion;
  bool fine;      // the fine texture; else the coarse, natural one
  double amount;  // share of the headline motion; the shift's length in px
};

constexpr Scene kLargeTranslation{kTranslation, false, 1.0};
constexpr Scene kLargeRotationZoom{kRotationZoom, false, 1.0};
constexpr Scene kLargeTwoLayers{kTwoLayers, false, 1.0};
constexpr Scene kFineTranslation{kTranslation, true, 0.25};
constexpr Scene kFineRotationZoom{kRotationZoom, true, 0.25};
constexpr Scene kFineTwoLayers{kTwoLayers, true, 0.25};

inline std::string scene_name(const Scene& s) {
  if (s.motion == kShift) {
    char length[32];
    std::snprintf(length, sizeof length, "%g", s.amount);
    return std::string(s.fine ? "fine" : "coarse") + "-shift-" + length + "px";
  }
  const std::string prefix = s.fine ? "fine-" : "";
  switch (s.motion) {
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

struct Truth {
  std::vector<float> uv;        // (u, v) per pixel
  std::vector<uint8_t> valid;   // the pixel has a match in the other frame
};

struct Pair {
  int w = 0, h = 0;
  std::vector<uint8_t> f1, f2;
  Truth second;  // the forward flow on the second frame's grid
  Truth first;   // the backward flow on the first frame's grid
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

inline flowtest::Affine inverse(const flowtest::Affine& m) {
  const double det = m.xx * m.yy - m.xy * m.yx;
  const double xx = m.yy / det, xy = -m.xy / det, yx = -m.yx / det, yy = m.xx / det;
  return {xx, xy, -(xx * m.x0 + xy * m.y0), yx, yy, -(yx * m.x0 + yy * m.y0)};
}

// The flow at (x, y) of a grid whose content lies at m(x, y) in the other
// frame, and whether that place is inside the other frame.
inline bool truth_at(const flowtest::Affine& m, int x, int y, int w, int h, float* uv) {
  const double sx = m.xx * x + m.xy * y + m.x0;
  const double sy = m.yx * x + m.yy * y + m.y0;
  uv[0] = static_cast<float>(x - sx);
  uv[1] = static_cast<float>(y - sy);
  return sx >= 0.0 && sy >= 0.0 && sx <= w - 1 && sy <= h - 1;
}

inline Pair make_pair(const Scene& scene, int w, int h) {
  Pair p;
  p.w = w;
  p.h = h;
  const size_t n = static_cast<size_t>(w) * h;
  const flowtest::Texture tex = scene.fine ? flowtest::Texture(2024) : flowtest::Texture::natural(2024);
  const flowtest::Texture gap = scene.fine ? flowtest::Texture(77) : flowtest::Texture::natural(77);
  p.f1 = flowtest::make_affine_frame(tex, w, h, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
  // Headline motions in pixels per 1920 of width: 40 px and 20 px at full
  // HD for the shift; one and a half degrees and 2 % zoom (up to some 30 px
  // at full HD's corners); two halves parting by 24 px, uncovering a gap.
  const double m = scene.amount;
  const double k = m * w / 1920.0;
  // The small shifts: `amount` px along the headline shift's (2, -1).
  const double along = scene.amount / std::sqrt(5.0);
  flowtest::Affine left, right;
  switch (scene.motion) {
    case kTranslation:
      left = right = motion_source(w, h, 40.0 * k, -20.0 * k, 0.0, 1.0);
      break;
    case kShift:
      left = right = motion_source(w, h, 2.0 * along, -along, 0.0, 1.0);
      break;
    case kRotationZoom:
      left = right = motion_source(w, h, 0.0, 0.0, 1.5 * m, 1.0 + 0.02 * m);
      break;
    case kTwoLayers:
      left = motion_source(w, h, -12.0 * k, 4.0 * k, 0.0, 1.0);
      right = motion_source(w, h, 12.0 * k, -4.0 * k, 0.0, 1.0);
      break;
  }
  const bool layers = scene.motion == kTwoLayers;
  const double half = w * 0.5;
  std::vector<uint8_t> second = flowtest::make_affine_frame(tex, w, h, left);
  if (layers) {
    const std::vector<uint8_t> other = flowtest::make_affine_frame(tex, w, h, right);
    const std::vector<uint8_t> fill = flowtest::make_affine_frame(gap, w, h, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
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
  // The halves part without covering each other, so every pixel of the
  // first frame is seen again in the second unless it leaves the frame;
  // in the second, the gap has no source.
  const flowtest::Affine left_to = inverse(left), right_to = inverse(right);
  for (Truth* t : {&p.second, &p.first}) {
    t->uv.resize(2 * n);
    t->valid.assign(n, 1);
  }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      bool has_source = true;
      const flowtest::Affine* from = &left;
      if (layers && !(left.xx * x + left.x0 < half)) {
        from = &right;
        has_source = right.xx * x + right.x0 >= half;
      }
      p.second.valid[i] = truth_at(*from, x, y, w, h, &p.second.uv[2 * i]) && has_source;
      const flowtest::Affine& to = layers && x >= half ? right_to : left_to;
      p.first.valid[i] = truth_at(to, x, y, w, h, &p.first.uv[2 * i]);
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

struct Error {
  double endpoint = 0.0;  // average endpoint error, px
  double along = 0.0;     // average error along the true motion: + overshoots, - falls short
};

// A flow (u plane, v plane, row stride w) against its ground truth, over
// the valid interior; pixels that do not move count in the endpoint error
// only.
inline Error flow_error(const float* u, const float* v, const Truth& t, int w, int h) {
  double sum = 0.0, along = 0.0;
  long count = 0, moving = 0;
  for (int y = kMargin; y < h - kMargin; ++y)
    for (int x = kMargin; x < w - kMargin; ++x) {
      const size_t i = static_cast<size_t>(y) * w + x;
      if (!t.valid[i]) continue;
      const double gu = t.uv[2 * i], gv = t.uv[2 * i + 1];
      const double eu = u[i] - gu, ev = v[i] - gv;
      sum += std::hypot(eu, ev);
      ++count;
      const double length = std::hypot(gu, gv);
      if (length > 0.0) {
        along += (eu * gu + ev * gv) / length;
        ++moving;
      }
    }
  return {count ? sum / count : 0.0, moving ? along / moving : 0.0};
}

}  // namespace flowbench
