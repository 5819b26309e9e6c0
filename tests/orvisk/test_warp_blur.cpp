// Warps, in-between frames, flow images and motion-blur arithmetic, on
// small records whose flows the tests set by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "imagelib.h"
#include "imagelib_fileio.h"
#include "kxtest.h"
#include "oflow.h"
#include "oflow_blur.h"
#include "oflow_warp.h"

namespace {

struct RecordDeleter {
  void operator()(oflow_base_str* b) const { flow_delete_basestr(b); }
};
using Record = std::unique_ptr<oflow_base_str, RecordDeleter>;

struct ImageDeleter {
  void operator()(image_data* i) const { image_data_delete(i); }
};
using Image = std::unique_ptr<image_data, ImageDeleter>;

Record make_record(int w, int h, int mode) {
  Record r(flow_create_basestr(w, h, 1, -1));
  if (r) {
    flow_clear_flowfields(r.get());
    r->warp_mode = mode;
  }
  return r;
}

void set_flow(oflow_base_str* b, float fu, float fv) {
  const int n = b->width * b->height;
  for (int i = 0; i < n; ++i) {
    b->fwd_u[0][i] = fu;
    b->fwd_v[0][i] = fv;
    b->bwd_u[0][i] = -fu;
    b->bwd_v[0][i] = -fv;
  }
}

// A smooth 8-bit ramp pattern of k samples a pixel; sample c of (x, y)
// depends on x, y and c so that mix-ups of channels or rows show.
std::vector<uint8_t> pattern(int w, int h, int k, int seed) {
  std::vector<uint8_t> p(static_cast<size_t>(w) * h * k);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < k; ++c)
        p[(static_cast<size_t>(y) * w + x) * k + c] =
            static_cast<uint8_t>((x * 9 + y * 5 + c * 40 + seed * 17) % 200 + 20);
  return p;
}

}  // namespace

// Outside (0, 1) nothing is warped: the nearer image by the mix, whatever
// warp_mode asks for.
TEST(FlowWarp, PositionsOutsideThePairCopyAnImage) {
  const int w = 12, h = 9, k = 3;
  const auto p1 = pattern(w, h, k, 1);
  const auto p2 = pattern(w, h, k, 2);
  struct Case {
    float scale, mix;
    int mode;
    bool first;
  } cases[] = {{0.0f, 0.0f, 3, true},  {0.0f, 0.5f, 0x10, true}, {0.0f, 0.6f, 3, false},
               {1.0f, 0.2f, 4, true},  {1.0f, 1.0f, 3, false},   {-2.0f, 0.9f, 8, false},
               {7.0f, 0.5f, 1, true}};
  for (const Case& c : cases) {
    Record r = make_record(w, h, c.mode);
    ASSERT_TRUE(r);
    set_flow(r.get(), 3.0f, 1.0f);
    std::vector<uint8_t> out(p1.size(), 0);
    flow_warp_generate(r.get(), out.data(), p1.data(), p2.data(), k, false, c.scale, c.mix);
    EXPECT_EQ(out, c.first ? p1 : p2) << "scale " << c.scale << " mix " << c.mix;
  }
}

// With no motion nothing is splatted, every pixel is a hole and the pulls
// return the images themselves.
TEST(FlowWarp, ZeroFlowGivesTheImagesThemselves) {
  const int w = 10, h = 8, k = 4;
  const auto p1 = pattern(w, h, k, 3);
  const auto p2 = pattern(w, h, k, 5);
  const float mix = 0.25f;
  struct Case {
    int mode;
    const char* why;
  } cases[] = {{1, "forward is p1"}, {2, "backward is p2"}, {3, "combined mixes"},
               {0x10, "interpolated mixes, truncated"}};
  for (const Case& c : cases) {
    Record r = make_record(w, h, c.mode);
    ASSERT_TRUE(r);
    std::vector<uint8_t> out(p1.size(), 0);
    flow_warp_generate(r.get(), out.data(), p1.data(), p2.data(), k, false, 0.4f, mix);
    for (size_t i = 0; i < out.size(); ++i) {
      const float m = p1[i] + (p2[i] - p1[i]) * mix;
      int expect;
      switch (c.mode) {
        case 1: expect = p1[i]; break;
        case 2: expect = p2[i]; break;
        case 3: expect = static_cast<int>(std::floor(m + 0.5f)); break;
        default: expect = static_cast<int>(m); break;
      }
      ASSERT_EQ(out[i], expect) << c.why << " at sample " << i;
    }
  }
}

// A uniform translation by two pixels: half-way, the forward, backward and
// combined frames are both images moved by one pixel, exactly, away from
// the edges where content enters.
TEST(FlowWarp, HalfWayFrameOfATranslation) {
  const int w = 16, h = 10, k = 3;
  std::vector<uint8_t> p1(static_cast<size_t>(w) * h * k), p2(p1.size());
  auto value = [](int x, int y, int c) { return static_cast<uint8_t>(40 + 7 * x + 3 * y + 20 * c); };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < k; ++c) {
        p1[(static_cast<size_t>(y) * w + x) * k + c] = value(x, y, c);
        p2[(static_cast<size_t>(y) * w + x) * k + c] = value(x - 2, y, c);
      }
  for (int mode : {1, 2, 3}) {
    Record r = make_record(w, h, mode);
    ASSERT_TRUE(r);
    set_flow(r.get(), 2.0f, 0.0f);
    std::vector<uint8_t> out(p1.size(), 0);
    flow_warp_generate(r.get(), out.data(), p1.data(), p2.data(), k, false, 0.5f, 0.5f);
    for (int y = 0; y < h; ++y)
      for (int x = 2; x < w - 2; ++x)
        for (int c = 0; c < k; ++c)
          ASSERT_EQ(out[(static_cast<size_t>(y) * w + x) * k + c], value(x - 1, y, c))
              << "mode " << mode << " at " << x << "," << y;
  }
}

TEST(FlowWarp, InterpolatedModeTakesNoWorkSet) {
  const int w = 8, h = 8, k = 3;
  const auto p = pattern(w, h, k, 1);
  Record r = make_record(w, h, 0x10);
  ASSERT_TRUE(r);
  set_flow(r.get(), 1.0f, 1.0f);
  const int buffers = r->nbuffers;
  const int index = r->warp_index;
  std::vector<uint8_t> out(p.size());
  flow_warp_generate(r.get(), out.data(), p.data(), p.data(), k, false, 0.5f, 0.5f);
  EXPECT_EQ(r->nbuffers, buffers);
  EXPECT_EQ(r->warp_index, index);
  // The combined mode registers its two sets once and reuses them.
  r->warp_mode = 3;
  flow_warp_generate(r.get(), out.data(), p.data(), p.data(), k, false, 0.5f, 0.5f);
  EXPECT_EQ(r->nbuffers, buffers + 12);
  flow_warp_generate(r.get(), out.data(), p.data(), p.data(), k, false, 0.3f, 0.5f);
  EXPECT_EQ(r->nbuffers, buffers + 12);
  EXPECT_EQ(r->warp_index, index);
}

// The motion mask grows with each pixel's own flow length (full scale at one
// pixel) and is zero where a pixel moves less than the splat threshold; the
// coverage mask of a still picture with the
// default thresholds is the still-hole class on both sides.
TEST(FlowWarp, DiagnosticMasks) {
  const int w = 6, h = 5, k = 4;
  std::vector<uint16_t> p(static_cast<size_t>(w) * h * k, 1000);
  {
    Record r = make_record(w, h, FLOW_WARP_MOTION_MASK);
    ASSERT_TRUE(r);
    r->fwd_u[0][7] = 1.5f;   // beyond one pixel: full scale
    r->fwd_u[0][9] = 0.5f;   // half a pixel: half scale, rounded up
    r->fwd_u[0][8] = 0.02f;  // m = 0.0004: below the threshold
    std::vector<uint16_t> out(p.size(), 1);
    flow_warp_generate(r.get(), out.data(), p.data(), p.data(), k, true, 0.5f, 0.5f);
    for (int i = 0; i < w * h; ++i) {
      EXPECT_EQ(out[i * k], i == 7 ? 65535 : (i == 9 ? 32768 : 0)) << i;
      EXPECT_EQ(out[i * k + 3], 65535) << i;
    }
  }
  {
    Record r = make_record(w, h, FLOW_WARP_COVERAGE_MASK);
    ASSERT_TRUE(r);
    std::vector<uint16_t> out(p.size(), 1);
    flow_warp_generate(r.get(), out.data(), p.data(), p.data(), k, true, 0.5f, 0.5f);
    const uint16_t expect[4] = {32767, 65535, 32767, 65535};
    for (int i = 0; i < w * h; ++i)
      for (int c = 0; c < 4; ++c) ASSERT_EQ(out[i * k + c], expect[c]) << i;
  }
}

// Images of one sample a pixel and flows that point far outside the
// picture or are not numbers: no read or write outside the images.
TEST(FlowWarp, NarrowImagesAndWildFlowsStayInBounds) {
  const int w = 9, h = 7;
  for (int k : {1, 2}) {
    const auto p1 = pattern(w, h, k, 1);
    const auto p2 = pattern(w, h, k, 2);
    for (float f : {1e30f, -1e30f, NAN, 3.5f}) {
      Record r = make_record(w, h, 3);
      ASSERT_TRUE(r);
      set_flow(r.get(), f, -f);
      r->warp_threshold2 = 0.5f;
      r->warp_blur1 = 1e30f;
      std::vector<uint8_t> out(p1.size(), 0);
      flow_warp_generate(r.get(), out.data(), p1.data(), p2.data(), k, false, 0.5f, 0.5f);
      flow_warp_generate(r.get(), out.data(), p1.data(), p2.data(), k, false, NAN, NAN);
    }
  }
}

TEST(FlowImages, DirectionChoosesTheHalves) {
  const int w = 5, h = 4;
  Record r = make_record(w, h, 3);
  ASSERT_TRUE(r);
  set_flow(r.get(), 1.5f, -2.5f);
  Image img(image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1));
  ASSERT_TRUE(img);
  struct Case {
    int direction;
    float expect[4];
  } cases[] = {{1, {1.5f, -2.5f, 0, 0}}, {-1, {0, 0, -1.5f, 2.5f}}, {0, {1.5f, -2.5f, -1.5f, 2.5f}},
               {7, {0, 0, 0, 0}}};
  for (const Case& c : cases) {
    r->flow_direction = c.direction;
    image_data_fill(img.get(), 9.0);
    copy_flowfield_to_image(r.get(), img.get());
    const float* px = static_cast<const float*>(img->data);
    for (int i = 0; i < w * h; ++i)
      for (int ch = 0; ch < 4; ++ch) ASSERT_EQ(px[i * 4 + ch], c.expect[ch]) << c.direction;
  }
  // Loading follows the same halves: forward only leaves backward alone.
  r->flow_direction = 1;
  image_data_fill(img.get(), 4.0);
  copy_image_to_flowfield(r.get(), img.get());
  EXPECT_EQ(r->fwd_u[0][3], 4.0f);
  EXPECT_EQ(r->bwd_u[0][3], -1.5f);
  // An image of the wrong size loads nothing.
  Image small(image_data_create(w - 1, h, 4, IMAGE_TYPE_FLOAT, 1));
  image_data_fill(small.get(), 8.0);
  r->flow_direction = 0;
  copy_image_to_flowfield(r.get(), small.get());
  EXPECT_EQ(r->fwd_u[0][3], 4.0f);
}

TEST(MotionBlur, JitterStretchesWithinItsBandAndKeepsDirection) {
  const int w = 40, h = 30;
  Image src(image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1));
  Image dst(image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1));
  ASSERT_TRUE(src && dst);
  float* s = static_cast<float*>(src->data);
  for (int i = 0; i < w * h; ++i) {
    s[i * 4 + 0] = 3.0f;
    s[i * 4 + 1] = -4.0f;   // length 5
    s[i * 4 + 2] = 5e-5f;   // shorter than the jitter threshold
    s[i * 4 + 3] = 0.0f;
  }
  for (int n : {4, 1, 0, -3}) {
    motion_blur_sample_flows(src.get(), dst.get(), n, 1.0f);
    const float spread = 0.5f / static_cast<float>(n < 1 ? 1 : n);
    const float* d = static_cast<const float*>(dst->data);
    for (int i = 0; i < w * h; ++i) {
      const float k = d[i * 4] / 3.0f;
      ASSERT_GE(k, 1.0f - spread - 1e-5f) << n;
      ASSERT_LE(k, 1.0f + spread + 1e-5f) << n;
      ASSERT_NEAR(d[i * 4 + 1] / -4.0f, k, 1e-5f);
      ASSERT_EQ(d[i * 4 + 2], 5e-5f);
      ASSERT_EQ(d[i * 4 + 3], 0.0f);
    }
  }
}

TEST(MotionBlur, AccumulateAndNormaliseLimitAndTruncate) {
  Image frame(image_data_create(2, 1, 1, IMAGE_TYPE_U16, 1));
  Image sum(image_data_create(2, 1, 1, IMAGE_TYPE_FLOAT, 1));
  ASSERT_TRUE(frame && sum);
  float* s = static_cast<float*>(sum->data);
  uint16_t* f = static_cast<uint16_t*>(frame->data);
  const int n = 4;
  s[0] = 65534.9f * n;
  s[1] = -10.0f;  // a negative weight left the sum below zero
  motion_blur_normalise(sum.get(), frame.get(), n);
  EXPECT_EQ(f[0], 65534);
  EXPECT_EQ(f[1], 0);
  // No samples still divides by one, never by zero.
  s[0] = 70000.0f;
  motion_blur_normalise(sum.get(), frame.get(), 0);
  EXPECT_EQ(f[0], 65535);

  f[0] = 100;
  f[1] = 200;
  s[0] = s[1] = 1.0f;
  motion_blur_accumulate(frame.get(), sum.get(), 0.5f);
  EXPECT_FLOAT_EQ(s[0], 51.0f);
  EXPECT_FLOAT_EQ(s[1], 101.0f);
  // A float frame adds nothing.
  Image ffloat(image_data_create(2, 1, 1, IMAGE_TYPE_FLOAT, 1));
  image_data_fill(ffloat.get(), 0.5);
  motion_blur_accumulate(ffloat.get(), sum.get(), 1.0f);
  EXPECT_FLOAT_EQ(s[0], 51.0f);
}

// The diagnostic dump writes its four pictures; the magnitude picture is
// full scale where the vector is longest.
TEST(FlowDumps, FourPicturesOfOneDirection) {
  kxtest::TempDir dir;
  const int w = 64, h = 40;
  Record r = make_record(w, h, 3);
  ASSERT_TRUE(r);
  set_flow(r.get(), 1.0f, 0.0f);
  r->fwd_u[0][5 * w + 7] = 4.0f;
  Image a(image_data_create(w, h, 3, IMAGE_TYPE_U8, 1));
  Image b(image_data_create(w, h, 3, IMAGE_TYPE_U8, 1));
  image_data_fill(a.get(), 100.0);
  image_data_fill(b.get(), 100.0);
  const std::string name = dir / "flow";
  write_flowfield_dumps(r.get(), 1, name.c_str(), a.get(), b.get());
  for (const char* suffix : {"_mag.tif", "_u.tif", "_v.tif", "_vec.tif"}) {
    std::string path = name + suffix;
    Image img(image_read_file(path.data()));
    ASSERT_TRUE(img) << path;
    EXPECT_EQ(img->width, w);
    EXPECT_EQ(img->height, h);
  }
  std::string mag = name + "_mag.tif";
  Image m(image_read_file(mag.data()));
  ASSERT_TRUE(m);
  ASSERT_EQ(m->type, IMAGE_TYPE_U8);
  const uint8_t* px = static_cast<const uint8_t*>(m->data);
  // Row order and channel expansion on reading are the file library's
  // business; the one full-scale pixel and the quarter-scale rest are not.
  int full = 0, quarter = 0;
  for (int i = 0; i < w * h; ++i) {
    full += px[static_cast<size_t>(i) * m->channels] == 255;
    quarter += px[static_cast<size_t>(i) * m->channels] == 64;
  }
  EXPECT_EQ(full, 1);
  EXPECT_EQ(quarter, w * h - 1);
}
