// One-dimensional filtering: the standard shapes, the padded lengths, rows
// and columns against scipy.ndimage.convolve1d, and the refusals.

#include "FFTConvolver.h"

#include "fft_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

namespace {

using ffttest::Image;
using ffttest::make_image;

// Half of a symmetric filter, centre tap first and then outward, as raw values before any scaling
// to unit sum: {1, 0.5, 0} stands for 0, 0.5, 1, 0.5, 0. The result is a copy, so it stays
// comparable after later calls on the convolver.
std::vector<float> taps_of(const FFTConvolver& cv) {
  return std::vector<float>(cv.filter_1D, cv.filter_1D + cv.filter_1D_length);
}

TEST(FFTFilter1D, StandardShapes) {
  // The expected taps are the unscaled shape sampled outward from the centre. For Keys at size 2,
  // tap k lies at distance k / 2: with A = -0.75, tap 1 is 1.25 * 0.125 - 2.25 * 0.25 + 1 =
  // 0.59375 and tap 3 is 0.125 * A = -0.09375. Passing a = 0 selects A = -0.75. The list in first
  // may be shorter than count, as for the Gaussian, where four of seven taps are compared.
  struct Case {
    int type;
    float size, a;
    int count;
    std::vector<float> first;  // leading taps
    const char* why;
  } cases[] = {
      {1, 1.0f, 0, 2, {1, 0}, "box of size 1 does not smooth"},
      {1, 1.5f, 0, 2, {1, 1}, "box of 1.5: a three-tap mean"},
      {1, 0.2f, 0, 2, {1, 0}, "box raised to 1"},
      {2, 2.0f, 0, 3, {1, 0.5f, 0}, "triangle"},
      {3, 3.0f, 0, 7, {1, std::exp(-0.5f), std::exp(-2.0f), std::exp(-4.5f)}, "Gaussian, sigma 1"},
      {4, 2.0f, 0, 5, {1, 0.59375f, 0, -0.09375f, 0}, "Keys with A = -0.75"},
      {4, 2.0f, -0.5f, 5, {1, 0.5625f, 0, -0.0625f, 0}, "Keys with A = -0.5"},
      {5, 1.0f, 0, 3, {4.0f / 6, 1.0f / 6, 0}, "cubic B-spline"},
      {6, 1.0f, 0, 3, {1, 0, 0}, "windowed sinc: zero at the integers"},
      {9, 2.0f, 0, 5, {1, 0.5732f, 0, -0.0637f, 0}, "Lanczos-2"},
  };
  for (const Case& c : cases) {
    FFTConvolver cv(1);
    ASSERT_TRUE(cv.set_standard_filter(c.type, c.size, c.a, 0)) << c.why;
    ASSERT_EQ(cv.filter_1D_length, c.count) << c.why;
    const std::vector<float> t = taps_of(cv);
    for (size_t k = 0; k < c.first.size(); ++k) EXPECT_NEAR(t[k], c.first[k], 1e-4) << c.why << " tap " << k;
  }

  FFTConvolver cv(1);
  // A known triangle goes in first so that each refused type below has a filter to leave intact; a
  // refusal must not clear or half-replace the taps.
  ASSERT_TRUE(cv.set_standard_filter(2, 2.0f, 0, 0));
  for (int type : {0, 7, 8, -1, 10}) {
    EXPECT_FALSE(cv.set_standard_filter(type, 3.0f, 0, 0)) << type;
    EXPECT_EQ(taps_of(cv), (std::vector<float>{1, 0.5f, 0})) << type;
  }
  EXPECT_FALSE(cv.set_standard_filter(3, NAN, 0, 0));
  EXPECT_FALSE(cv.set_standard_filter(3, 1e9f, 0, 0)) << "more taps than any line can hold";
}

TEST(FFTFilter1D, PaddedLengths) {
  // The table agrees with size + 2 * taps, rounded up to a power of two from 4 to 8192. 3000 + 6 =
  // 3006 gives 4096, 2 + 6 = 8 stays 8, and 1 + 2 = 3 gives 4. 8185 + 8 = 8193 is one too many,
  // and 8000 + 200 = 8200 shows that a column alone can cause the refusal although the row of 5
  // would fit.
  struct Case {
    int width, height, taps;
    int row_length, column_length;  // 0: refused with error 1
  } cases[] = {{3000, 2, 3, 4096, 8}, {1, 1, 1, 4, 4}, {8185, 1, 4, 0, 0}, {5, 8000, 100, 0, 0}};
  for (const Case& c : cases) {
    FFTConvolver cv(4);
    std::vector<float> taps(c.taps, 1.0f);
    // The filter has to be in place before the image is attached, because the number of taps
    // enters the lengths checked below.
    ASSERT_TRUE(cv.set_filter_1D(taps.data(), c.taps));
    Image image = make_image(c.width, c.height, 1, IMAGE_TYPE_U8);
    if (c.row_length == 0) {
      EXPECT_FALSE(cv.set_image_1D(image.get())) << c.width;
      EXPECT_EQ(cv.get_error(), FFT_ERROR_SIZE);
      // A refused image must not remain attached, or a later convolve_1D would run with lengths
      // that were never accepted.
      EXPECT_EQ(cv.image_1D, nullptr);
      continue;
    }
    ASSERT_TRUE(cv.set_image_1D(image.get())) << c.width;
    EXPECT_EQ(cv.grid_1D_width, c.row_length);
    EXPECT_EQ(cv.grid_1D_height, c.column_length);
  }
}

// scipy.ndimage.convolve1d with the normalised symmetric filter; with both
// passes the intermediate is truncated into the image's type, as the
// convolver's working copy is. params: h, w, flags, edge mode, full scale
// (0 for float).
const char* kFilterOracle = R"(
from scipy.ndimage import convolve1d
p = load('params', (5,))
h, w, flags, mode, full = int(p[0]), int(p[1]), int(p[2]), int(p[3]), p[4]
img = load('img', (h, w))
t = np.fromfile(d + '/taps.bin', dtype=np.float64)
k = np.concatenate([t[:0:-1], t])
k = k / k.sum()
m = 'nearest' if mode == 2 else 'constant'
out = img
if flags & 1:
    out = convolve1d(out, k, axis=1, mode=m, cval=0.0)
    if flags & 2 and full:
        out = np.clip(np.trunc(out), 0, full)
if flags & 2:
    out = convolve1d(out, k, axis=0, mode=m, cval=0.0)
save(out)
)";

TEST(FFTFilter1D, MatchesScipyAlongRowsColumnsAndBoth) {
  if (!kxtest::have_program(KX_PYTHON)) GTEST_SKIP() << "no " << KX_PYTHON;
  const int w = 50, h = 37;
  // The fixed seed gives the same noise on each run, so a tolerance that fails can be reproduced.
  std::mt19937 rng(3);
  std::uniform_real_distribution<double> dist(0, 1);
  Image u16 = make_image(w, h, 2, IMAGE_TYPE_U16);
  Image f32 = make_image(w, h, 2, IMAGE_TYPE_FLOAT);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 2; ++c) {
        // v stays within 0.05 to 0.95, so the 16-bit samples fit their range. The float samples, 3
        // * v - 1, run from about -0.85 to 1.85, which would expose any clamping to 0..1. The
        // factor c + 1 gives the two channels different patterns, so mixing them up would show.
        const double v = 0.5 + 0.4 * std::sin(0.3 * x * (c + 1)) * std::cos(0.2 * y) + 0.1 * (dist(rng) - 0.5);
        ffttest::set(u16.get(), x, y, c, std::floor(v * 65535));
        ffttest::set(f32.get(), x, y, c, 3 * v - 1);
      }
  // In flags, bit 1 filters along rows and bit 2 along columns. The two-pass limit of 2.3 covers 1
  // * 1.25 from the first truncation plus 1 from the second, 2.25, with a little left for
  // rounding.
  struct Case {
    image_data* image;
    int filter, flags, edge_mode;
    float size;
    double tolerance;
  } cases[] = {
      // One pass: truncation plus single-precision rounding. Two passes: a
      // unit lost to truncation in between is filtered once more (the sum
      // of the taps' magnitudes stays below 1.25) before the final one.
      {u16.get(), 3, 1, 2, 4.0f, 1.01}, {u16.get(), 3, 2, 1, 4.0f, 1.01}, {u16.get(), 4, 3, 2, 3.0f, 2.3},
      {u16.get(), 2, 3, 1, 5.0f, 2.3},  {f32.get(), 9, 3, 2, 2.5f, 2e-5}, {f32.get(), 5, 1, 1, 2.0f, 2e-5},
  };
  for (const Case& c : cases) {
    FFTConvolver cv(4);
    ASSERT_TRUE(cv.set_edge_mode(c.edge_mode));
    ASSERT_TRUE(cv.set_standard_filter(c.filter, c.size, 0, 0));
    ASSERT_TRUE(cv.set_image_1D(c.image));
    Image out = make_image(w, h, 2, c.image->type);
    ASSERT_TRUE(cv.convolve_1D(out.get(), 3, c.flags));
    // The oracle gets the convolver's own half filter and mirrors and normalises it itself. This
    // test therefore judges the filtering and not the tap values, which StandardShapes covers.
    std::vector<double> taps(cv.filter_1D, cv.filter_1D + cv.filter_1D_length);
    // Zero marks a float image, for which neither the script nor the comparison below clips.
    const double full = c.image->type == IMAGE_TYPE_FLOAT ? 0 : 65535;
    for (int ch = 0; ch < 2; ++ch) {
      const std::vector<double> expected = ffttest::python_oracle(
          kFilterOracle, {{"params", {h, w, double(c.flags), double(c.edge_mode), full}},
                          {"img", ffttest::plane(c.image, ch)},
                          {"taps", taps}});
      ASSERT_EQ(expected.size(), size_t(w * h));
      const std::vector<double> got = ffttest::plane(out.get(), ch);
      double worst = 0;
      for (int k = 0; k < w * h; ++k) {
        // The script clips between the passes but not after the last one, so the final clip to the
        // sample range is made here. It does not truncate the final result either; that difference
        // of up to one unit is part of the tolerance.
        const double want = full ? std::clamp(expected[k], 0.0, full) : expected[k];
        worst = std::max(worst, std::fabs(got[k] - want));
      }
      EXPECT_LE(worst, c.tolerance) << "filter " << c.filter << " flags " << c.flags << " edge " << c.edge_mode;
    }
  }
}

TEST(FFTFilter1D, RefusalsAndUntouchedOutput) {
  FFTConvolver cv(1);
  Image image = make_image(20, 10, 3, IMAGE_TYPE_U8);
  Image out = make_image(20, 10, 3, IMAGE_TYPE_U8);
  // Mask 7 selects channels 0 to 2 and flags 3 asks for both passes. Neither filter nor image is
  // set yet; the next call repeats this with a filter alone, so each missing half is tested.
  EXPECT_FALSE(cv.convolve_1D(out.get(), 7, 3));
  EXPECT_EQ(cv.get_error(), FFT_ERROR_NOTHING_SET);
  ASSERT_TRUE(cv.set_standard_filter(2, 2, 0, 0));
  EXPECT_FALSE(cv.convolve_1D(out.get(), 7, 3)) << "no image attached";
  EXPECT_EQ(cv.get_error(), FFT_ERROR_NOTHING_SET);
  for (int k = 0; k < 200; ++k) ffttest::set(image.get(), k % 20, k / 20, k % 3, (k * 37) % 256);
  ASSERT_TRUE(cv.set_image_1D(image.get()));
  // The output must match the attached image in both size and sample type; each of these two
  // differs in one respect.
  Image narrow = make_image(19, 10, 3, IMAGE_TYPE_U8);
  Image wide_type = make_image(20, 10, 3, IMAGE_TYPE_U16);
  EXPECT_FALSE(cv.convolve_1D(narrow.get(), 7, 3));
  EXPECT_EQ(cv.get_error(), FFT_ERROR_MISMATCH);
  EXPECT_FALSE(cv.convolve_1D(wide_type.get(), 7, 3));
  EXPECT_EQ(cv.get_error(), FFT_ERROR_MISMATCH);

  for (int k = 0; k < 200 * 3; ++k) static_cast<uint8_t*>(out->data)[k] = 77;
  Image before = make_image(20, 10, 3, IMAGE_TYPE_U8);
  image_data_copy(out.get(), before.get());
  // No pass requested, or no channel selected, counts as success and writes nothing: the 77s must
  // survive both calls.
  EXPECT_TRUE(cv.convolve_1D(out.get(), 7, 0));
  EXPECT_TRUE(cv.convolve_1D(out.get(), 0, 3));
  EXPECT_TRUE(ffttest::same_bytes(out.get(), before.get()));

  // A longer filter after attaching: the lengths follow the new filter.
  std::vector<float> long_taps(30, 1.0f);
  ASSERT_TRUE(cv.set_filter_1D(long_taps.data(), 30));
  EXPECT_TRUE(cv.convolve_1D(out.get(), 1, 1));
  // The image is not attached again. 20 + 2 * 30 = 80 needs 128, whereas the earlier three-tap
  // triangle needs 20 + 6 = 26, which fits in 32.
  EXPECT_EQ(cv.grid_1D_width, 128);
}

TEST(FFTFilter1D, EdgesSaturationChannelsAndFilterSums) {
  // Edge mode 2 keeps a constant line constant; edge mode 1 darkens its ends.
  Image flat = make_image(40, 6, 1, IMAGE_TYPE_U16);
  for (int k = 0; k < 240; ++k) ffttest::set(flat.get(), k % 40, k / 40, 0, 40000);
  for (int mode : {2, 1}) {
    FFTConvolver cv(1);
    cv.set_edge_mode(mode);
    ASSERT_TRUE(cv.set_standard_filter(3, 4, 0, 0));
    ASSERT_TRUE(cv.set_image_1D(flat.get()));
    Image out = make_image(40, 6, 1, IMAGE_TYPE_U16);
    // Edge mode 1 runs along rows alone, so the darkening is confined to the left and right ends
    // and even the top row can be tested at x = 39.
    ASSERT_TRUE(cv.convolve_1D(out.get(), 1, mode == 2 ? 3 : 1));
    if (mode == 2) {
      for (int k = 0; k < 240; ++k) ASSERT_NEAR(ffttest::get(out.get(), k % 40, k / 40, 0), 40000, 1) << k;
    } else {
      EXPECT_NEAR(ffttest::get(out.get(), 20, 3, 0), 40000, 40);
      // At x = 0 the taps reaching outside meet zeros, leaving half the filter plus half the
      // centre weight c: 40000 * (0.5 + c / 2), which is below 30000 as long as c is under 0.5.
      EXPECT_LT(ffttest::get(out.get(), 0, 3, 0), 30000);
      EXPECT_LT(ffttest::get(out.get(), 39, 0, 0), 30000);
    }
  }

  // A step through the Keys cubic overshoots: 32-bit samples saturate rather
  // than wrap.
  Image step = make_image(32, 1, 1, IMAGE_TYPE_U32);
  for (int x = 16; x < 32; ++x) ffttest::set(step.get(), x, 0, 0, 4294967295.0);
  // No edge mode is set, and the checks up to x = 31 rely on the default carrying the last level
  // past the edge. With zeros outside, x = 31 would fall to 0.5 + 0.297 - 0.047 = 0.75 of full
  // scale.
  FFTConvolver keys(1);
  ASSERT_TRUE(keys.set_standard_filter(4, 2, 0, 0));
  ASSERT_TRUE(keys.set_image_1D(step.get()));
  Image step_out = make_image(32, 1, 1, IMAGE_TYPE_U32);
  ASSERT_TRUE(keys.convolve_1D(step_out.get(), 1, 1));
  // Taps 0.5, 0.297, 0, -0.047: a quarter short at the step, 4.7 % over just
  // after it.
  EXPECT_NEAR(ffttest::get(step_out.get(), 16, 0, 0), 0.75 * 4294967295.0, 1e4);
  // At 17 and 18 the negative tap at distance 3 lands on the dark samples 14 and 15, so its -0.047
  // is missing and the sum is 1.047. From 19 on it lands on bright samples again and the sum
  // returns to 1.
  for (int x = 17; x <= 18; ++x) EXPECT_EQ(ffttest::get(step_out.get(), x, 0, 0), 4294967295.0) << x;
  // Single-precision rounding at 2^32 is a few hundred units either way.
  for (int x = 19; x < 32; ++x) EXPECT_GE(ffttest::get(step_out.get(), x, 0, 0), 4294967295.0 - 4096) << x;
  EXPECT_LT(ffttest::get(step_out.get(), 0, 0, 0), 4096.0);

  // Mask 0x10 on five channels: only the fifth is filtered.
  Image five = make_image(16, 4, 5, IMAGE_TYPE_U8);
  for (int k = 0; k < 64; ++k)
    for (int c = 0; c < 5; ++c) ffttest::set(five.get(), k % 16, k / 16, c, (k % 2) * 200);
  FFTConvolver cv(1);
  ASSERT_TRUE(cv.set_standard_filter(2, 2, 0, 0));
  ASSERT_TRUE(cv.set_image_1D(five.get()));
  Image five_out = make_image(16, 4, 5, IMAGE_TYPE_U8);
  // The output starts as a copy of the input, so the unselected channel 3 must still read 200 at
  // the odd x = 5.
  image_data_copy(five.get(), five_out.get());
  ASSERT_TRUE(cv.convolve_1D(five_out.get(), 0x10, 1));
  EXPECT_EQ(ffttest::get(five_out.get(), 5, 1, 3), 200);
  EXPECT_NEAR(ffttest::get(five_out.get(), 5, 1, 4), 100, 1);  // 1/4, 1/2, 1/4 of 0, 200, 0 ... 200, 0, 200

  // A filter with a negative sum is brought to unit sum (the identity here);
  // a filter summing to zero stays zero.
  struct {
    // These are half filters too: {2, -1} stands for -1, 2, -1, whose sum is 0, while -2 divided
    // by its own sum is 1.
    std::vector<float> taps;
    bool identity;
  } sums[] = {{{-2.0f}, true}, {{2.0f, -1.0f}, false}};
  Image ramp = make_image(24, 3, 1, IMAGE_TYPE_U8);
  // The ramp ends at 10 * 23 = 230, so it fits 8 bits and the identity case cannot be hidden by
  // saturation.
  for (int k = 0; k < 72; ++k) ffttest::set(ramp.get(), k % 24, k / 24, 0, 10 * (k % 24));
  for (auto& s : sums) {
    FFTConvolver f(1);
    ASSERT_TRUE(f.set_filter_1D(s.taps.data(), static_cast<int>(s.taps.size())));
    ASSERT_TRUE(f.set_image_1D(ramp.get()));
    Image out = make_image(24, 3, 1, IMAGE_TYPE_U8);
    ASSERT_TRUE(f.convolve_1D(out.get(), 1, 1));
    for (int k = 0; k < 72; ++k)
      ASSERT_NEAR(ffttest::get(out.get(), k % 24, k / 24, 0), s.identity ? 10 * (k % 24) : 0, 1) << k;
  }
}

}  // namespace
