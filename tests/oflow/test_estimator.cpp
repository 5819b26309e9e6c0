// The motion estimator: working sizes, parameters, kernels, pyramid and
// expansion, then whole analyses on synthetic frames with known motion.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <random>
#include <thread>
#include <vector>

#include "flow_frames.h"
#include "oflow.h"
#include "oflow_internal.h"

namespace {

struct RecordDeleter {
  void operator()(oflow_base_str* b) const { flow_delete_basestr(b); }
};
using Record = std::unique_ptr<oflow_base_str, RecordDeleter>;

Record make_record(int w, int h, int channels = 1, int socket = -1) {
  Record r(flow_create_basestr(w, h, channels, socket));
  if (r) flow_clear_flowfields(r.get());
  return r;
}

ofc_params defaults() {
  ofc_params p;
  ofc_params_init(&p);
  return p;
}

float median(std::vector<float> v) {
  std::nth_element(v.begin(), v.begin() + v.size() / 2, v.end());
  return v[v.size() / 2];
}

// Median of a picture-layout flow frame away from the borders, where
// content enters and leaves the picture.
float interior_median(const float* frame, int w, int h, int margin) {
  std::vector<float> v;
  for (int y = margin; y < h - margin; ++y)
    for (int x = margin; x < w - margin; ++x) v.push_back(frame[static_cast<size_t>(y) * w + x]);
  return median(v);
}

TEST(FlowPyramidSize, DepthPaddingAndWindow) {
  struct Case {
    int w, h, depth, pw, ph;
  } cases[] = {
      {720, 486, 4, 736, 496},   // the broadcast frame
      {640, 480, 4, 656, 496},
      {320, 240, 3, 328, 248},   // a proxy: three levels only
      {1920, 1080, 6, 1984, 1088},
      {20, 100, 0, 24, 104},     // too narrow to halve at all
  };
  for (const Case& c : cases) {
    int pw = 0, ph = 0;
    EXPECT_EQ(flow_pyramid_size(c.w, c.h, &pw, &ph), c.depth) << c.w << "x" << c.h;
    EXPECT_EQ(pw, c.pw) << c.w << "x" << c.h;
    EXPECT_EQ(ph, c.ph) << c.w << "x" << c.h;
  }
  Record r = make_record(720, 486);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->x0, 8);
  EXPECT_EQ(r->y0, 5);
  EXPECT_EQ(r->x1, 728);
  EXPECT_EQ(r->y1, 491);
  EXPECT_EQ(r->levels[3].width, 92);
  EXPECT_EQ(r->levels[3].height, 62);
  // Creation registers 13 + 6 per channel buffers.
  EXPECT_EQ(r->nbuffers, 19);
  EXPECT_EQ(r->warp_index, 19);
}

TEST(FlowCreate, ChannelsAndSizesAreBounded) {
  struct Case {
    int asked, expected;
  } cases[] = {{0, 1}, {-3, 1}, {3, 3}, {4, 4}, {9, 4}};
  for (const Case& c : cases) {
    Record r = make_record(64, 48, c.asked);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->channels, c.expected) << c.asked;
    EXPECT_EQ(r->nbuffers, 13 + 6 * c.expected);
  }
  EXPECT_FALSE(make_record(0, 10));
  EXPECT_FALSE(make_record(10, -1));
  // A frame too small to halve still gets one level to work on.
  Record tiny = make_record(10, 8);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(tiny->depth, 0);
  EXPECT_EQ(tiny->levels_used, 1);
  EXPECT_EQ(tiny->levels[0].width, 14);
}

// FLOW_SETUP keeps a record of the pair's shape: kept and cleared, it must
// analyse the next pair to the bit as a new record does, whatever the pair
// before it and the request that analysed it.
TEST(FlowCreate, RecordKeptForTheNextPairAnalysesItAsANewOne) {
  const int w = 160, h = 120;
  flowtest::Texture tex(21);
  const auto a1 = flowtest::make_frame(tex, w, h, 0.0, 0.0);
  const auto a2 = flowtest::make_frame(tex, w, h, 4.0, -3.0);
  const auto b1 = flowtest::make_frame(tex, w, h, 1.0, 1.0);
  const auto b2 = flowtest::make_frame(tex, w, h, -0.5, 2.0);
  const ofc_params p = defaults();
  auto analyse = [&](oflow_base_str* r, const ofc_params& q, const std::vector<uint8_t>& f1,
                     const std::vector<uint8_t>& f2) {
    flow_set_params(r, &q);
    flow_build_pyramid(r, f1.data(), f2.data(), 1, false);
    return flow_analyze(r);
  };
  Record fresh = make_record(w, h);
  Record kept = make_record(w, h);
  ASSERT_TRUE(fresh && kept);
  ASSERT_EQ(analyse(fresh.get(), p, b1, b2), FLOW_STATUS_DONE);

  ofc_params other = p;
  other.flow_direction = 1;
  other.max_flow = 64.0f;
  other.level_interpolator = FLOW_INTERP_BICUBIC;
  ASSERT_EQ(analyse(kept.get(), other, a1, a2), FLOW_STATUS_DONE);
  // Another shape is refused and changes nothing.
  EXPECT_FALSE(flow_reuse_basestr(kept.get(), w + 1, h, 1, 7));
  EXPECT_FALSE(flow_reuse_basestr(kept.get(), w, h, 2, 7));
  EXPECT_EQ(kept->status, FLOW_STATUS_DONE);
  EXPECT_EQ(kept->flow_direction, 1);
  // A channel count the record clamps to its own is the same shape.
  ASSERT_TRUE(flow_reuse_basestr(kept.get(), w, h, 0, 7));
  EXPECT_EQ(kept->status, FLOW_STATUS_CREATED);
  EXPECT_EQ(kept->flow_direction, 0);
  EXPECT_EQ(kept->socket, 7);
  kept->socket = -1;
  flow_clear_flowfields(kept.get());
  ASSERT_EQ(analyse(kept.get(), p, b1, b2), FLOW_STATUS_DONE);
  for (int f = 0; f < 4; ++f) {
    const float* x = (f == 0 ? fresh->fwd_u : f == 1 ? fresh->fwd_v : f == 2 ? fresh->bwd_u : fresh->bwd_v)[0];
    const float* y = (f == 0 ? kept->fwd_u : f == 1 ? kept->fwd_v : f == 2 ? kept->bwd_u : kept->bwd_v)[0];
    ASSERT_TRUE(std::equal(x, x + w * h, y)) << "frame " << f;
  }
}

TEST(FlowSetParams, WeightsAndLevelsUsed) {
  Record r = make_record(720, 486);
  ASSERT_TRUE(r);
  ofc_params p = defaults();
  flow_set_params(r.get(), &p);
  EXPECT_DOUBLE_EQ(r->lambda_d, 35.0 * 0.5);
  EXPECT_DOUBLE_EQ(r->lambda_s, 3.0 * 0.5);
  EXPECT_DOUBLE_EQ(r->sigma2_last, static_cast<double>(0.05f));
  EXPECT_EQ(r->smooth_taps, 9);  // flow smoothing radius 4
  EXPECT_EQ(r->pyramid_filter_taps, 11);

  // However much motion is expected, no level past the pyramid's depth is
  // used (it would alias the deepest level's buffers at the wrong size).
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  for (float mf : {15.0f, 0.0f, 1.5f, -15.0f, 40.0f, 1e9f, nan, inf}) {
    p.max_flow = mf;
    flow_set_params(r.get(), &p);
    EXPECT_EQ(r->levels_used, 4) << mf;
  }
  Record proxy = make_record(320, 240);
  ASSERT_TRUE(proxy);
  p = defaults();
  p.finest_level = 7;
  p.block_lowest_level = -2;
  flow_set_params(proxy.get(), &p);
  EXPECT_EQ(proxy->levels_used, 3);
  EXPECT_EQ(proxy->finest_level, 2);
  EXPECT_EQ(proxy->block_lowest_level, 0);

  p = defaults();
  p.pyramid_filter = 7;  // unknown: levels are halved with the coarse kernel
  p.flow_smoothing = 1.0f;
  flow_set_params(r.get(), &p);
  EXPECT_EQ(r->pyramid_filter, nullptr);
  EXPECT_EQ(r->pyramid_filter_taps, 0);
  EXPECT_EQ(r->smooth_taps, 0);
}

TEST(FlowKernels, GaussianTapsAreCutAndNormalised) {
  struct Case {
    float radius;
    int taps;
  } cases[] = {{0.5f, 1}, {1.0f, 3}, {4.0f, 9}, {5.0f, 11}, {0.0f, 1}};
  for (const Case& c : cases) {
    int taps = -1;
    float* k = flow_make_gaussian_kernel(&taps, c.radius);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(taps, c.taps) << c.radius;
    double sum = 0.0;
    for (int i = 0; i < taps; ++i) sum += k[i];
    EXPECT_NEAR(sum, 1.0, 1e-6) << c.radius;
    for (int i = 0; i < taps / 2; ++i) EXPECT_FLOAT_EQ(k[i], k[taps - 1 - i]);
    free(k);
  }
}

TEST(FlowConvolve, ConstantStaysConstantAndImpulseSpreadsByTheKernel) {
  Record r = make_record(200, 150);
  ASSERT_TRUE(r);
  const int w = 97, h = 81;
  std::vector<float> src(w * h, 7.0f), dst(w * h, 0.0f);
  const float k3[3] = {0.25f, 0.5f, 0.25f};
  ASSERT_EQ(flow_convolve(r.get(), src.data(), dst.data(), w, h, k3, 3), 0);
  for (float v : dst) ASSERT_FLOAT_EQ(v, 7.0f);
  std::fill(src.begin(), src.end(), 0.0f);
  src[40 * w + 50] = 16.0f;
  ASSERT_EQ(flow_convolve(r.get(), src.data(), dst.data(), w, h, k3, 3), 0);
  EXPECT_FLOAT_EQ(dst[40 * w + 50], 4.0f);
  EXPECT_FLOAT_EQ(dst[40 * w + 51], 2.0f);
  EXPECT_FLOAT_EQ(dst[41 * w + 51], 1.0f);
  EXPECT_FLOAT_EQ(dst[42 * w + 50], 0.0f);
}

// Carrying a flow down a level convolves and halves it in one pass; the
// result must be the separate steps' to the bit, split among threads or
// not, with the flow copied aside on the way.
TEST(FlowConvolve, ConvolvedAndHalvedInOnePassAsInSteps) {
  Record r = make_record(200, 150);
  ASSERT_TRUE(r);
  std::mt19937 rng(3);
  std::uniform_real_distribution<float> value(-20.0f, 20.0f);
  const float k3[3] = {0.25f, 0.5f, 0.25f};
  for (const int taps : {3, 5, 11}) {
    const float* kernel = taps == 3 ? k3 : taps == 5 ? kFlowCoarseKernel : r->pyramid_filter;
    ASSERT_EQ(taps == 11 ? r->pyramid_filter_taps : taps, taps);
    for (const auto& [w, h] : {std::pair{36, 12}, std::pair{210, 166}}) {
      std::vector<float> src(w * h);
      for (float& v : src) v = value(rng);
      std::vector<float> full(w * h), steps(w * h / 4), fused(w * h / 4, -1.0f), copy(w * h, 0.0f);
      ASSERT_EQ(flow_convolve(r.get(), src.data(), full.data(), w, h, kernel, taps), 0);
      flow_decimate(full.data(), steps.data(), w, h);
      flow_scale(steps.data(), nullptr, 0.5f, w / 2, h / 2);
      ASSERT_TRUE(flow_convolve_decimate(r.get(), src.data(), fused.data(), copy.data(), w, h, kernel, taps, 0.5f));
      EXPECT_EQ(fused, steps) << taps << " taps, " << w << "x" << h;
      EXPECT_EQ(copy, src);
    }
  }
}

TEST(FlowExpand, InterpolatorsFollowTheHalfPixelGridAndCopyBorders) {
  Record r = make_record(200, 150);
  ASSERT_TRUE(r);
  const int cw = 40, ch = 30, w = 80, h = 60;
  // A linear coarse field: every interpolator reproduces it exactly where
  // it interpolates, at coarse position x/2 - 1/4.
  std::vector<float> coarse(cw * ch);
  for (int y = 0; y < ch; ++y)
    for (int x = 0; x < cw; ++x) coarse[y * cw + x] = 2.0f * x + 3.0f * y;
  for (int interp : {FLOW_INTERP_BILINEAR, FLOW_INTERP_BICUBIC, FLOW_INTERP_BSPLINE}) {
    std::vector<float> fine(w * h, -1.0f);
    flow_expand(r.get(), coarse.data(), fine.data(), w, h, interp);
    for (int y = 4; y < h - 4; ++y)
      for (int x = 4; x < w - 4; ++x)
        ASSERT_NEAR(fine[y * w + x], 2.0f * (x * 0.5f - 0.25f) + 3.0f * (y * 0.5f - 0.25f), 1e-3)
            << "interpolator " << interp << " at " << x << "," << y;
    for (int y = 0; y < h; ++y) {
      EXPECT_EQ(fine[y * w], fine[y * w + 1]);
      EXPECT_EQ(fine[y * w + w - 1], fine[y * w + w - 2]);
    }
    for (int x = 0; x < w; ++x) {
      EXPECT_EQ(fine[x], fine[w + x]);
      EXPECT_EQ(fine[(h - 1) * w + x], fine[(h - 2) * w + x]);
    }
  }
}

TEST(FlowSamplers, BicubicInterpolatesAlongGridLines) {
  const int w = 8, h = 6;
  std::vector<float> f(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) f[y * w + x] = static_cast<float>(x * x + 10 * y);
  EXPECT_FLOAT_EQ(flow_sample_bicubic(f.data(), w, h, 3.0f, 2.0f), f[2 * w + 3]);
  // Half-way between rows 2 and 3 on column 3: the rows' mean, not row 2.
  EXPECT_FLOAT_EQ(flow_sample_bicubic(f.data(), w, h, 3.0f, 2.5f), 9.0f + 25.0f);
  EXPECT_NEAR(flow_sample_bicubic(f.data(), w, h, 3.5f, 2.0f), 3.5f * 3.5f + 20.0f, 0.3f);
  // The cubic B-spline approximates: a linear ramp comes back exactly.
  std::vector<float> ramp(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) ramp[y * w + x] = static_cast<float>(x + 2 * y);
  EXPECT_NEAR(flow_sample_bspline(ramp.data(), w, h, 3.3f, 2.6f), 3.3f + 5.2f, 1e-4);
}

TEST(FlowPyramid, LevelZeroScalesAndChannels) {
  const int w = 40, h = 36;
  struct Case {
    int estimator_channels, image_channels;
    bool is_16bit;
    std::vector<unsigned> pixel;  // one pixel, repeated over the frame
    std::vector<float> expected;  // level-0 value of each estimated channel
    const char* why;
  } cases[] = {
      {1, 3, true, {65535, 65535, 65535}, {255.0f}, "16-bit white is 255"},
      {1, 3, false, {255, 255, 255}, {255.0f}, "8-bit white is 255"},
      {3, 3, false, {10, 20, 30}, {10.0f, 20.0f, 30.0f}, "colour channels unscaled"},
      {1, 2, false, {40, 200}, {40.0f}, "two samples: the first, no luminance"},
      {3, 2, true, {65535, 0}, {255.0f, 0.0f}, "clamped to the samples the image has"},
  };
  for (const Case& c : cases) {
    Record r = make_record(w, h, c.estimator_channels);
    ASSERT_TRUE(r);
    ofc_params p = defaults();
    flow_set_params(r.get(), &p);
    std::vector<uint16_t> px16;
    std::vector<uint8_t> px8;
    for (int i = 0; i < w * h; ++i)
      for (unsigned s : c.pixel) {
        px16.push_back(static_cast<uint16_t>(s));
        px8.push_back(static_cast<uint8_t>(s));
      }
    const void* px = c.is_16bit ? static_cast<const void*>(px16.data()) : px8.data();
    flow_build_pyramid(r.get(), px, px, c.image_channels, c.is_16bit);
    ASSERT_EQ(r->active_channels, static_cast<int>(c.expected.size())) << c.why;
    for (size_t ch = 0; ch < c.expected.size(); ++ch) {
      const float* l0 = r->levels[0].img1[ch];
      // Inside the window and in the padding, which repeats the edge.
      EXPECT_NEAR(l0[r->y0 * r->padded_width + r->x0 + 3], c.expected[ch], 1e-3) << c.why;
      EXPECT_NEAR(l0[0], c.expected[ch], 1e-3) << c.why;
      EXPECT_NEAR(r->levels[1].img2[ch][5], c.expected[ch], 1e-2) << c.why;
    }
  }
}

struct MotionCase {
  int w, h;
  double dx, dy;
};

class FlowMotion : public ::testing::TestWithParam<MotionCase> {};

// Forward flow says where content of the first frame went; backward flow
// the way back. Both medians must sit within a tenth of a pixel.
TEST_P(FlowMotion, MedianFlowMatchesTheShift) {
  const MotionCase c = GetParam();
  flowtest::Texture tex(1234);
  const auto f1 = flowtest::make_frame(tex, c.w, c.h, 0.0, 0.0);
  const auto f2 = flowtest::make_frame(tex, c.w, c.h, c.dx, c.dy);
  Record r = make_record(c.w, c.h);
  ASSERT_TRUE(r);
  ofc_params p = defaults();
  flow_set_params(r.get(), &p);
  flow_build_pyramid(r.get(), f1.data(), f2.data(), 1, false);
  ASSERT_EQ(flow_analyze(r.get()), FLOW_STATUS_DONE);
  EXPECT_EQ(r->status, FLOW_STATUS_DONE);
  const int m = c.w / 16;
  EXPECT_NEAR(interior_median(r->fwd_u[0], c.w, c.h, m), c.dx, 0.1);
  EXPECT_NEAR(interior_median(r->fwd_v[0], c.w, c.h, m), c.dy, 0.1);
  EXPECT_NEAR(interior_median(r->bwd_u[0], c.w, c.h, m), -c.dx, 0.1);
  EXPECT_NEAR(interior_median(r->bwd_v[0], c.w, c.h, m), -c.dy, 0.1);
}

INSTANTIATE_TEST_SUITE_P(Shifts, FlowMotion,
                         ::testing::Values(MotionCase{640, 480, 3.0, -2.0},
                                           MotionCase{640, 480, 0.5, 0.0},
                                           MotionCase{320, 240, 3.0, -2.0},
                                           MotionCase{320, 240, 0.5, 0.0}));

// A pair whose second frame shows the first's content moved by a known
// motion, and the average endpoint error of the forward flow against it,
// over pixels whose content came from inside the first frame (content that
// enters the picture has nothing to match). Of the second frame's pixels at
// least `margin` pixels inside, `inside` counts those whose content came
// from at least `margin` pixels inside the first frame, `to_edges` every
// one; `band` counts the pixels of the outer band, `margin` pixels wide,
// where the flow has neighbours on one side only.
struct KnownMotion {
  const char* name;
  double dx, dy;          // shift
  double degrees, zoom;   // rotation and scale about the centre
};

struct MotionErrors {
  double inside = 1e9;
  double to_edges = 1e9;
  double band = 1e9;
};

MotionErrors forward_errors(const KnownMotion& m, int w, int h, const flowtest::Texture& tex, int margin) {
  const double cx = w * 0.5, cy = h * 0.5;
  const double a = m.degrees * M_PI / 180.0;
  const double c = std::cos(a) * m.zoom, s = std::sin(a) * m.zoom;
  const double det = c * c + s * s;
  // Where frame 2's pixel came from in frame 1: the motion undone.
  const double ox = -m.dx - cx, oy = -m.dy - cy;
  const flowtest::Affine back{c / det,  s / det, cx + (c * ox + s * oy) / det,
                              -s / det, c / det, cy + (-s * ox + c * oy) / det};
  const auto f1 = flowtest::make_affine_frame(tex, w, h, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
  const auto f2 = flowtest::make_affine_frame(tex, w, h, back);
  MotionErrors e;
  Record r = make_record(w, h);
  if (!r) return e;
  ofc_params p = defaults();
  p.flow_direction = 1;
  flow_set_params(r.get(), &p);
  flow_build_pyramid(r.get(), f1.data(), f2.data(), 1, false);
  if (flow_analyze(r.get()) != FLOW_STATUS_DONE) return e;
  double sum[3] = {0.0, 0.0, 0.0};
  long count[3] = {0, 0, 0};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double sx = back.xx * x + back.xy * y + back.x0;
      const double sy = back.yx * x + back.yy * y + back.y0;
      if (sx < 0.0 || sy < 0.0 || sx > w - 1 || sy > h - 1) continue;
      const size_t i = static_cast<size_t>(y) * w + x;
      const double err = std::hypot(r->fwd_u[0][i] - (x - sx), r->fwd_v[0][i] - (y - sy));
      const bool in_band = x < margin || y < margin || x >= w - margin || y >= h - margin;
      const bool inside = sx >= margin && sy >= margin && sx <= w - 1 - margin && sy <= h - 1 - margin;
      const int k = in_band ? 2 : inside ? 0 : 1;
      sum[k] += err;
      ++count[k];
    }
  // to_edges: the inside pixels and those whose content came from nearer
  // the first frame's edges.
  sum[1] += sum[0];
  count[1] += count[0];
  if (count[0]) e.inside = sum[0] / count[0];
  if (count[1]) e.to_edges = sum[1] / count[1];
  if (count[2]) e.band = sum[2] / count[2];
  return e;
}

double forward_error(const KnownMotion& m, int w, int h, const flowtest::Texture& tex, int margin) {
  return forward_errors(m, w, h, tex, margin).inside;
}

// Motions of tens of pixels at full HD are found through the coarse levels
// of the pyramid: the error stays that of a small motion, out to the
// picture's edges, where the flow has neighbours on one side only. The
// outer band is where a level's unrelaxed ring of cells acts: read as a
// neighbour, or left with the flow it was handed on the way down, it pulls
// the edges after it (band error 0.35-1.45 px against 0.21-0.22).
TEST(FlowAnalyze, LargeMotionsAtFullHdAreFound) {
  const flowtest::Texture tex = flowtest::Texture::natural(2024);
  const KnownMotion cases[] = {{"40 px shift", 40.0, -20.0, 0.0, 1.0},
                               {"rotation 1.5 degrees, zoom 2 %", 0.0, 0.0, 1.5, 1.02}};
  for (const KnownMotion& m : cases) {
    const MotionErrors e = forward_errors(m, 1920, 1080, tex, 16);
    EXPECT_LT(e.inside, 0.2) << m.name;
    EXPECT_LT(e.to_edges, 0.1) << m.name;
    EXPECT_LT(e.band, 0.3) << m.name;
  }
}

// Content that enters the picture has nothing to match in the first frame;
// the flow there must not bend the flow of the content beside it, which
// is found as well as anywhere inside.
TEST(FlowAnalyze, ContentEnteringThePictureLeavesTheFlowBesideItAlone) {
  const flowtest::Texture tex = flowtest::Texture::natural(2024);
  const KnownMotion cases[] = {{"shift of 26.7, -13.3 px", 26.7, -13.3, 0.0, 1.0},
                               {"shift of -20, 17 px", -20.0, 17.0, 0.0, 1.0}};
  for (const KnownMotion& m : cases) {
    const MotionErrors e = forward_errors(m, 1280, 720, tex, 16);
    EXPECT_LT(e.inside, 0.2) << m.name;
    EXPECT_LT(e.to_edges, e.inside * 1.3) << m.name;
  }
}

// Small motions at 640x480, where the coarse levels matter little, keep the
// error they had before the coarse levels were made to carry large motions
// (to within 2 %).
TEST(FlowAnalyze, SmallMotionsKeepTheirAccuracy) {
  const flowtest::Texture tex = flowtest::Texture::natural(2024);
  struct Case {
    KnownMotion motion;
    double error;
  };
  const Case cases[] = {{{"3 px shift", 3.0, -2.0, 0.0, 1.0}, 0.0541},
                        {{"half-pixel shift", 0.5, 0.0, 0.0, 1.0}, 0.0626},
                        {{"rotation 0.5 degrees, zoom 1 %", 0.0, 0.0, 0.5, 1.01}, 0.0677}};
  for (const Case& c : cases)
    EXPECT_LT(forward_error(c.motion, 640, 480, tex, 16), c.error * 1.02) << c.motion.name;
}

// The relaxation's wide-vector rows and its plain loop give the same
// flow to the bit, the ring and the cells past the last group of eight
// included (a width that leaves a remainder on every level).
TEST(FlowAnalyze, WideAndPlainRelaxationRowsAgree) {
  const flowtest::Texture tex = flowtest::Texture::natural(77);
  const int w = 203, h = 91;
  const auto f1 = flowtest::make_affine_frame(tex, w, h, {1.0, 0.0, 0.0, 0.0, 1.0, 0.0});
  const auto f2 = flowtest::make_affine_frame(tex, w, h, {0.995, 0.02, -2.3, -0.02, 0.995, 1.7});
  std::vector<float> flows[2];
  for (int plain = 0; plain < 2; ++plain) {
    flow_sor_plain_rows(plain == 1);
    Record r = make_record(w, h);
    ASSERT_TRUE(r);
    ofc_params p = defaults();
    flow_set_params(r.get(), &p);
    flow_build_pyramid(r.get(), f1.data(), f2.data(), 1, false);
    const int status = flow_analyze(r.get());
    flow_sor_plain_rows(false);
    ASSERT_EQ(status, FLOW_STATUS_DONE);
    const size_t n = static_cast<size_t>(w) * h;
    for (const float* f : {r->fwd_u[0], r->fwd_v[0], r->bwd_u[0], r->bwd_v[0]})
      flows[plain].insert(flows[plain].end(), f, f + n);
  }
  ASSERT_EQ(flows[0].size(), flows[1].size());
  EXPECT_EQ(0, std::memcmp(flows[0].data(), flows[1].data(), flows[0].size() * sizeof(float)));
}

TEST(FlowAnalyze, ColourChannelsAreMergedIntoOneField) {
  const int w = 320, h = 240;
  flowtest::Texture tex(99);
  const auto f1 = flowtest::make_frame(tex, w, h, 0.0, 0.0, 3);
  const auto f2 = flowtest::make_frame(tex, w, h, -1.5, 1.0, 3);
  Record r = make_record(w, h, 3);
  ASSERT_TRUE(r);
  ofc_params p = defaults();
  p.flow_channels = 3;
  flow_set_params(r.get(), &p);
  flow_build_pyramid(r.get(), f1.data(), f2.data(), 3, false);
  ASSERT_EQ(flow_analyze(r.get()), FLOW_STATUS_DONE);
  EXPECT_NEAR(interior_median(r->fwd_u[0], w, h, 20), -1.5, 0.1);
  EXPECT_NEAR(interior_median(r->fwd_v[0], w, h, 20), 1.0, 0.1);
  EXPECT_NEAR(interior_median(r->bwd_u[0], w, h, 20), 1.5, 0.1);
}

TEST(FlowAnalyze, ChannelsOfATinyPictureAreMergedWithinIt) {
  // Merging looks n lines and columns on for each pixel's gradient; a
  // picture shorter than that must not send it outside the plane.
  const int w = 10, h = 1, channels = 4;
  flowtest::Texture tex(5);
  const auto f1 = flowtest::make_frame(tex, w, h, 0.0, 0.0, channels);
  const auto f2 = flowtest::make_frame(tex, w, h, 1.0, 0.0, channels);
  Record r = make_record(w, h, channels);
  ASSERT_TRUE(r);
  ofc_params p = defaults();
  p.flow_channels = channels;
  flow_set_params(r.get(), &p);
  flow_build_pyramid(r.get(), f1.data(), f2.data(), channels, false);
  ASSERT_EQ(flow_analyze(r.get()), FLOW_STATUS_DONE);
  for (float* frame : {r->fwd_u[0], r->fwd_v[0], r->bwd_u[0], r->bwd_v[0]})
    for (int i = 0; i < w * h; ++i) ASSERT_TRUE(std::isfinite(frame[i]));
}

TEST(FlowAnalyze, IdenticalFramesGiveZeroFlow) {
  const int w = 160, h = 120;
  flowtest::Texture tex(7);
  const auto f = flowtest::make_frame(tex, w, h, 0.0, 0.0);
  Record r = make_record(w, h);
  ASSERT_TRUE(r);
  ofc_params p = defaults();
  flow_set_params(r.get(), &p);
  // A flow left from an earlier pair must not survive.
  std::fill(r->fwd_u[0], r->fwd_u[0] + r->padded_width * r->padded_height, 5.0f);
  flow_build_pyramid(r.get(), f.data(), f.data(), 1, false);
  ASSERT_EQ(flow_analyze(r.get()), FLOW_STATUS_DONE);
  for (float* frame : {r->fwd_u[0], r->fwd_v[0], r->bwd_u[0], r->bwd_v[0]})
    for (int i = 0; i < w * h; ++i) ASSERT_EQ(frame[i], 0.0f);
}

TEST(FlowAnalyze, OnlyTheAskedDirectionIsComputed) {
  const int w = 160, h = 120;
  flowtest::Texture tex(8);
  const auto f1 = flowtest::make_frame(tex, w, h, 0.0, 0.0);
  const auto f2 = flowtest::make_frame(tex, w, h, 1.0, 0.0);
  Record r = make_record(w, h);
  ASSERT_TRUE(r);
  ofc_params p = defaults();
  p.flow_direction = 1;
  flow_set_params(r.get(), &p);
  flow_build_pyramid(r.get(), f1.data(), f2.data(), 1, false);
  ASSERT_EQ(flow_analyze(r.get()), FLOW_STATUS_DONE);
  EXPECT_NEAR(interior_median(r->fwd_u[0], w, h, 10), 1.0, 0.15);
  for (int i = 0; i < w * h; ++i) ASSERT_EQ(r->bwd_u[0][i], 0.0f);
}

// The client's side of the progress exchange: answers `halt_at`-th poll
// (from 1) with 'H', every other with 'F', and counts the polls.
struct PollClient {
  int fd;
  int halt_at;
  std::atomic<int> polls{0};
  std::atomic<bool> saw_done{false};
  std::thread thread;

  PollClient(int fd_, int halt_at_) : fd(fd_), halt_at(halt_at_) {
    thread = std::thread([this] {
      unsigned char byte;
      while (read(fd, &byte, 1) == 1) {
        if (byte == POLL_DONE) {
          saw_done = true;
          return;
        }
        const int n = ++polls;
        unsigned char answer = n == halt_at ? POLL_HALT : POLL_CONTINUE;
        if (write(fd, &answer, 1) != 1 || read(fd, &byte, 1) != 1 || byte != answer) return;
      }
    });
  }
  ~PollClient() {
    shutdown(fd, SHUT_RDWR);
    thread.join();
  }
};

TEST(FlowAnalyze, HaltFromTheClientStopsTheAnalysis) {
  const int w = 160, h = 120;
  flowtest::Texture tex(5);
  const auto f1 = flowtest::make_frame(tex, w, h, 0.0, 0.0);
  const auto f2 = flowtest::make_frame(tex, w, h, 2.0, 1.0);
  for (int halt_at : {1, 4, 6}) {
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    {
      PollClient client(sv[1], halt_at);
      Record r = make_record(w, h, 1, sv[0]);
      ASSERT_TRUE(r);
      ofc_params p = defaults();
      flow_set_params(r.get(), &p);
      flow_build_pyramid(r.get(), f1.data(), f2.data(), 1, false);
      EXPECT_EQ(flow_analyze(r.get()), FLOW_STATUS_ABORTED) << "halt at poll " << halt_at;
      EXPECT_EQ(r->status, FLOW_STATUS_ABORTED);
      EXPECT_EQ(client.polls.load(), halt_at) << "no poll after the halt";
      EXPECT_EQ(analyze_progress_poll(sv[0], true), POLL_DONE);
      for (int i = 0; i < 100 && !client.saw_done; ++i) usleep(10000);
      EXPECT_TRUE(client.saw_done);
    }
    close(sv[0]);
    close(sv[1]);
  }
}

TEST(FlowAnalyze, HaltAtTheFirstEstimationPollLeavesTheFlowAlone) {
  const int w = 160, h = 120;
  flowtest::Texture tex(6);
  const auto f1 = flowtest::make_frame(tex, w, h, 0.0, 0.0);
  const auto f2 = flowtest::make_frame(tex, w, h, 2.0, 1.0);
  Record r = make_record(w, h);
  ASSERT_TRUE(r);
  ofc_params p = defaults();
  flow_set_params(r.get(), &p);
  flow_build_pyramid(r.get(), f1.data(), f2.data(), 1, false);
  int sv[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  {
    PollClient client(sv[1], 1);
    r->socket = sv[0];
    const size_t n = static_cast<size_t>(r->padded_width) * r->padded_height;
    std::vector<float> u(n, 0.25f), v(n, -0.75f);
    flow_process(r.get(), u.data(), v.data());
    EXPECT_EQ(r->status, FLOW_STATUS_ABORTED);
    EXPECT_TRUE(std::all_of(u.begin(), u.end(), [](float x) { return x == 0.25f; }));
    EXPECT_TRUE(std::all_of(v.begin(), v.end(), [](float x) { return x == -0.75f; }));
  }
  close(sv[0]);
  close(sv[1]);
}

// A zero smoothness and a zero smoothness scale leave nothing that bounds
// the step where the image is flat; the flow must stay finite.
TEST(FlowAnalyze, DegenerateWeightsKeepTheFlowFinite) {
  const int w = 160, h = 120;
  flowtest::Texture tex(3);
  auto f1 = flowtest::make_frame(tex, w, h, 0.0, 0.0);
  auto f2 = flowtest::make_frame(tex, w, h, 1.0, 0.0);
  // A flat patch: no gradient at all there.
  for (int y = 40; y < 80; ++y)
    for (int x = 40; x < 100; ++x) f1[y * w + x] = f2[y * w + x] = 100;
  for (int variant = 0; variant < 2; ++variant) {
    Record r = make_record(w, h);
    ASSERT_TRUE(r);
    ofc_params p = defaults();
    if (variant == 0) p.smoothness = 0.0f;
    if (variant == 1) p.sigma2_first = p.sigma2_last = 0.0f;
    flow_set_params(r.get(), &p);
    flow_build_pyramid(r.get(), f1.data(), f2.data(), 1, false);
    ASSERT_EQ(flow_analyze(r.get()), FLOW_STATUS_DONE);
    for (int i = 0; i < w * h; ++i) ASSERT_TRUE(std::isfinite(r->fwd_u[0][i])) << variant << " at " << i;
  }
}

TEST(FlowBlockMatch, FindsAnIntegerShiftAndKeepsFlatAreasStill) {
  const int w = 160, h = 120;
  flowtest::Texture tex(11);
  auto f1 = flowtest::make_frame(tex, w, h, 0.0, 0.0);
  auto f2 = flowtest::make_frame(tex, w, h, 2.0, -1.0);
  Record r = make_record(w, h);
  ASSERT_TRUE(r);
  ofc_params p = defaults();
  p.block_match = 1;
  p.block_lowest_level = 0;
  p.block_size = 3;
  p.block_range = 4;
  p.sor_iterations = 0;
  p.gnc_stages = 1;
  p.outlier_threshold = 0.0f;
  p.flow_smoothing = 0.0f;
  flow_set_params(r.get(), &p);
  flow_build_pyramid(r.get(), f1.data(), f2.data(), 1, false);
  ASSERT_EQ(flow_analyze(r.get()), FLOW_STATUS_DONE);
  EXPECT_EQ(interior_median(r->fwd_u[0], w, h, 16), 2.0f);
  EXPECT_EQ(interior_median(r->fwd_v[0], w, h, 16), -1.0f);
}

}  // namespace
