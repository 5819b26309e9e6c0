// Two-dimensional convolution on every engine: scipy.signal.fftconvolve as
// the oracle for convolve_2D in both edge modes, the luma/chroma path with a
// one-point PSF, the bright emphasis, refusals, aborts and threaded bands.

#include "FFTConvolver.h"

#include "fft_passes.h"
#include "fft_test_util.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

namespace {

using ffttest::Image;
using ffttest::make_image;

constexpr int kEngines[] = {FFT_ENGINE_DJB_SINGLE, FFT_ENGINE_DJB_DOUBLE, FFT_ENGINE_FFTW};

// A disc of the given radius around (w/2, h/2), 255 inside.
Image disc_psf(int w, int h, double radius) {
  Image psf = make_image(w, h, 1, IMAGE_TYPE_U8);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if (std::hypot(x - w / 2, y - h / 2) <= radius) ffttest::set(psf.get(), x, y, 0, 255);
  return psf;
}

Image noise_image(int w, int h, int channels, int type, unsigned seed) {
  Image img = make_image(w, h, channels, type);
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> dist(0, 1);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        // Smooth structure plus noise, so that both the blur and the edges
        // show up in the comparison.
        const double v = 0.5 + 0.3 * std::sin(0.2 * x + c) * std::cos(0.15 * y) + 0.2 * (dist(rng) - 0.5);
        switch (type) {
          case IMAGE_TYPE_U8: ffttest::set(img.get(), x, y, c, std::floor(v * 255)); break;
          case IMAGE_TYPE_U16: ffttest::set(img.get(), x, y, c, std::floor(v * 65535)); break;
          default: ffttest::set(img.get(), x, y, c, 2 * v - 0.5); break;  // -0.5 .. 1.5
        }
      }
  return img;
}

// scipy's fftconvolve of the padded channel with the normalised PSF, centred
// on pixel (w/2, h/2) of the PSF as the convolver centres it. params: h, w,
// padding, edge mode, gamma (1 = none), full scale (0 for float).
const char* kConvolveOracle = R"(
from scipy.signal import fftconvolve
p = load('params', (6,))
h, w, r, mode, gamma, full = int(p[0]), int(p[1]), int(p[2]), int(p[3]), p[4], p[5]
img = load('img', (h, w))
psf = load('psf', (h, w))
k = psf / psf.sum()
if gamma != 1:
    img = np.maximum(img / full if full else img, 0) ** gamma
padded = np.pad(img, r, mode='edge' if mode == 2 else 'constant')
out = fftconvolve(padded, k, mode='full')[r + h // 2 : r + h // 2 + h, r + w // 2 : r + w // 2 + w]
if gamma != 1:
    out = np.maximum(out, 0) ** (1 / gamma)
    if full:
        out = out * full
save(out)
)";

TEST(FFTConvolve2D, MatchesScipyOnEveryEngineAndEdgeMode) {
  if (!kxtest::have_program(KX_PYTHON)) GTEST_SKIP() << "no " << KX_PYTHON;
  const int w = 96, h = 64, radius = 6;
  Image psf = disc_psf(w, h, 5.0);
  struct Case {
    int type, edge_mode;
    float gamma;
    double tolerance;
    std::vector<int> engines;
    const char* why;
  } cases[] = {
      // Truncation costs up to one unit, rounding a little more where the
      // exact value is a whole number.
      {IMAGE_TYPE_U16, 2, 1.0f, 1.01, {1, 2, 4}, "u16, border replicated"},
      {IMAGE_TYPE_U16, 1, 1.0f, 1.01, {1, 2, 4}, "u16, black padding"},
      {IMAGE_TYPE_FLOAT, 2, 1.0f, 2e-4, {1, 2, 4}, "float: no clamping, no truncation"},
      {IMAGE_TYPE_FLOAT, 1, 1.0f, 2e-4, {1, 2, 4}, "float, black padding"},
      {IMAGE_TYPE_U16, 2, 2.2f, 1.01, {4}, "gamma on the FFTW engine"},
  };
  for (const Case& c : cases) {
    Image image = noise_image(w, h, 2, c.type, 7);
    const double full = c.type == IMAGE_TYPE_FLOAT ? 0 : 65535;
    const std::vector<double> params = {h, w, radius, double(c.edge_mode), c.gamma, full};
    std::vector<std::vector<double>> expected;
    for (int ch = 0; ch < 2; ++ch) {
      expected.push_back(ffttest::python_oracle(
          kConvolveOracle,
          {{"params", params}, {"img", ffttest::plane(image.get(), ch)}, {"psf", ffttest::plane(psf.get(), 0)}}));
      ASSERT_EQ(expected.back().size(), size_t(w * h)) << c.why;
    }
    for (int engine : c.engines) {
      FFTConvolver cv(engine);
      ASSERT_TRUE(cv.set_edge_mode(c.edge_mode));
      cv.set_convolve_2D_gamma_stretch(c.gamma);
      ASSERT_TRUE(cv.set_PSF_2D(psf.get(), radius));
      ASSERT_TRUE(cv.set_image_2D(image.get()));
      Image out = make_image(w, h, 2, c.type);
      ASSERT_TRUE(cv.convolve_2D(out.get(), 3)) << c.why << " engine " << engine;
      EXPECT_EQ(cv.get_error(), 0);
      double worst = 0;
      for (int ch = 0; ch < 2; ++ch) {
        const std::vector<double> got = ffttest::plane(out.get(), ch);
        for (int k = 0; k < w * h; ++k) worst = std::max(worst, std::fabs(got[k] - expected[ch][k]));
      }
      EXPECT_LE(worst, c.tolerance) << c.why << " engine " << engine;
    }
  }
}

// Channels outside the mask, or beyond the smaller channel count, are left
// alone; a second call reuses the grids and gives the same result.
TEST(FFTConvolve2D, MaskSelectsChannelsAndCallsRepeat) {
  for (int engine : kEngines) {
    Image psf = disc_psf(32, 32, 3);
    Image image = noise_image(32, 32, 3, IMAGE_TYPE_U8, 3);
    FFTConvolver cv(engine);
    ASSERT_TRUE(cv.set_PSF_2D(psf.get(), 4));
    ASSERT_TRUE(cv.set_image_2D(image.get()));
    Image out = make_image(32, 32, 2, IMAGE_TYPE_U8);
    for (int k = 0; k < 32 * 32; ++k) ffttest::set(out.get(), k % 32, k / 32, 0, 17);
    ASSERT_TRUE(cv.convolve_2D(out.get(), 0x6));  // channel 2 is beyond out
    for (int k = 0; k < 32 * 32; ++k) ASSERT_EQ(ffttest::get(out.get(), k % 32, k / 32, 0), 17);
    Image again = make_image(32, 32, 2, IMAGE_TYPE_U8);
    for (int k = 0; k < 32 * 32; ++k) ffttest::set(again.get(), k % 32, k / 32, 0, 17);
    ASSERT_TRUE(cv.convolve_2D(again.get(), 0x6));
    EXPECT_TRUE(ffttest::same_bytes(out.get(), again.get())) << engine;
  }
}

TEST(FFTConvolve2D, Refusals) {
  for (int engine : kEngines) {
    Image psf = disc_psf(16, 12, 2);
    Image image = make_image(16, 12, 3, IMAGE_TYPE_U16);
    FFTConvolver cv(engine);
    EXPECT_FALSE(cv.set_image_2D(image.get())) << "no PSF yet";
    EXPECT_EQ(cv.get_error(), FFT_ERROR_IMAGE_SIZE);
    EXPECT_FALSE(cv.convolve_2D(image.get(), 7));
    EXPECT_EQ(cv.get_error(), FFT_ERROR_NOTHING_SET);

    ASSERT_TRUE(cv.set_PSF_2D(psf.get(), 3));
    ASSERT_TRUE(cv.set_image_2D(image.get()));
    Image narrow = make_image(15, 12, 3, IMAGE_TYPE_U16);
    EXPECT_FALSE(cv.set_image_2D(narrow.get()));
    EXPECT_EQ(cv.get_error(), FFT_ERROR_IMAGE_SIZE);
    EXPECT_EQ(cv.image_2D, nullptr) << "a refused image detaches the previous one";
    ASSERT_TRUE(cv.set_image_2D(image.get()));

    struct Case {
      int channels, type, mask, error;
      bool yc;
      const char* why;
    } cases[] = {
        {3, IMAGE_TYPE_U8, 7, FFT_ERROR_MISMATCH, false, "other sample type"},
        {3, IMAGE_TYPE_U8, 7, FFT_ERROR_MISMATCH, true, "other sample type, luma/chroma"},
        {3, IMAGE_TYPE_U16, 3, FFT_ERROR_NEED_RGB, true, "mask without blue"},
        {2, IMAGE_TYPE_U16, 7, FFT_ERROR_NEED_RGB, true, "two channels"},
    };
    for (const Case& c : cases) {
      Image target = make_image(16, 12, c.channels, c.type);
      for (int k = 0; k < 16 * 12; ++k) ffttest::set(target.get(), k % 16, k / 16, 0, 9);
      EXPECT_FALSE(c.yc ? cv.convolve_2D_YC(target.get(), c.mask) : cv.convolve_2D(target.get(), c.mask)) << c.why;
      EXPECT_EQ(cv.get_error(), c.error) << c.why << " engine " << engine;
      for (int k = 0; k < 16 * 12; ++k) ASSERT_EQ(ffttest::get(target.get(), k % 16, k / 16, 0), 9) << c.why;
    }

    Image floats = make_image(16, 12, 3, IMAGE_TYPE_FLOAT);
    ASSERT_TRUE(cv.set_image_2D(floats.get()));
    Image float_out = make_image(16, 12, 3, IMAGE_TYPE_FLOAT);
    EXPECT_FALSE(cv.convolve_2D_YC(float_out.get(), 7));
    EXPECT_EQ(cv.get_error(), FFT_ERROR_FLOAT_IMAGE);
  }
}

// With a one-point PSF the luma/chroma round trip reproduces the image within
// one unit, alpha included when asked for and left alone otherwise.
TEST(FFTConvolve2D, OnePointPsfReproducesTheImageThroughLumaChroma) {
  for (int engine : kEngines) {
    for (int type : {IMAGE_TYPE_U16, IMAGE_TYPE_U8}) {
      const int w = 40, h = 30;
      Image psf = make_image(w, h, 1, IMAGE_TYPE_U8);
      ffttest::set(psf.get(), w / 2, h / 2, 0, 255);
      Image image = noise_image(w, h, 4, type, 11);
      FFTConvolver cv(engine);
      ASSERT_TRUE(cv.set_PSF_2D(psf.get(), 2));
      ASSERT_TRUE(cv.set_image_2D(image.get()));
      for (int mask : {15, 7}) {
        Image out = make_image(w, h, 4, type);
        ASSERT_TRUE(cv.convolve_2D_YC(out.get(), mask));
        for (int y = 0; y < h; ++y)
          for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c)
              ASSERT_NEAR(ffttest::get(out.get(), x, y, c), ffttest::get(image.get(), x, y, c), 1.0)
                  << "engine " << engine << " type " << type << " at " << x << "," << y << " c" << c;
            ASSERT_EQ(ffttest::get(out.get(), x, y, 3), mask == 15 ? ffttest::get(image.get(), x, y, 3) : 0.0)
                << "alpha, mask " << mask;
          }
      }
      // Three-channel images with mask 15: colour only.
      Image rgb = noise_image(w, h, 3, type, 12);
      ASSERT_TRUE(cv.set_image_2D(rgb.get()));
      Image rgb_out = make_image(w, h, 3, type);
      ASSERT_TRUE(cv.convolve_2D_YC(rgb_out.get(), 15));
      EXPECT_NEAR(ffttest::get(rgb_out.get(), 5, 6, 1), ffttest::get(rgb.get(), 5, 6, 1), 1.0);
      // convolve_2D gives the raw values back up to truncation.
      Image plain = make_image(w, h, 3, type);
      ASSERT_TRUE(cv.convolve_2D(plain.get(), 7));
      for (int k = 0; k < w * h; ++k)
        ASSERT_NEAR(ffttest::get(plain.get(), k % w, k / w, 2), ffttest::get(rgb.get(), k % w, k / w, 2), 1.0);
    }
  }
}

// A constant colour stays constant in edge mode 2 whatever the PSF and the
// emphasis; in edge mode 1 the black padding darkens the border.
TEST(FFTConvolve2D, ConstantImageAndEdgeModes) {
  for (int engine : kEngines) {
    const int w = 48, h = 32;
    Image psf = disc_psf(w, h, 6);
    Image image = make_image(w, h, 3, IMAGE_TYPE_U8);
    for (int k = 0; k < w * h; ++k) {
      ffttest::set(image.get(), k % w, k / w, 0, 200);
      ffttest::set(image.get(), k % w, k / w, 1, 100);
      ffttest::set(image.get(), k % w, k / w, 2, 50);
    }
    FFTConvolver cv(engine);
    cv.set_convolve_2D_YC_stretch(50);
    ASSERT_TRUE(cv.set_PSF_2D(psf.get(), 7));
    ASSERT_TRUE(cv.set_image_2D(image.get()));
    Image out = make_image(w, h, 3, IMAGE_TYPE_U8);
    ASSERT_TRUE(cv.convolve_2D_YC(out.get(), 7));
    for (int k = 0; k < w * h; ++k)
      for (int c = 0; c < 3; ++c)
        ASSERT_NEAR(ffttest::get(out.get(), k % w, k / w, c), ffttest::get(image.get(), k % w, k / w, c), 1.0)
            << "engine " << engine << " pixel " << k << " c" << c;

    ASSERT_TRUE(cv.set_edge_mode(1));
    ASSERT_TRUE(cv.convolve_2D_YC(out.get(), 7));
    auto luma = [&](int x, int y) {
      return 0.299 * ffttest::get(out.get(), x, y, 0) + 0.587 * ffttest::get(out.get(), x, y, 1) +
             0.114 * ffttest::get(out.get(), x, y, 2);
    };
    EXPECT_NEAR(luma(w / 2, h / 2), 0.299 * 200 + 0.587 * 100 + 0.114 * 50, 1.5);
    EXPECT_LT(luma(0, 0), luma(w / 2, h / 2) - 20) << engine;
    EXPECT_LT(luma(w - 1, h / 2), luma(w / 2, h / 2) - 10) << engine;
  }
}

TEST(FFTConvolve2D, BrightEmphasisCurve) {
  const fftconv::Emphasis<double> m50(50);
  ASSERT_TRUE(m50.active);
  struct {
    double s, e;
  } points[] = {{0, 0}, {1, 1}, {0.5, 0.0004}, {0.99, 0.038}};
  for (auto p : points) {
    EXPECT_NEAR(m50.forward(p.s), p.e, 0.0001) << p.s;
    EXPECT_NEAR(m50.inverse(m50.forward(p.s)), p.s, 1e-9) << p.s;
  }
  // Above 50 the power step sharpens further; the inverse still undoes it.
  const fftconv::Emphasis<double> m80(80);
  EXPECT_LT(m80.forward(0.9), fftconv::Emphasis<double>(50).forward(0.9));
  EXPECT_NEAR(m80.inverse(m80.forward(0.7)), 0.7, 1e-9);
  EXPECT_FALSE(fftconv::Emphasis<float>(0.5f).active);
  EXPECT_FALSE(fftconv::Emphasis<float>(1.0f).active);
}

// An abort answered at once: the call still succeeds, no error, and the
// target is not written. Threaded bands give the inline result exactly.
TEST(FFTConvolve2D, AbortAndThreadedBands) {
  const int w = 64, h = 48;
  Image psf = disc_psf(w, h, 4);
  Image image = noise_image(w, h, 4, IMAGE_TYPE_U16, 5);
  for (int engine : kEngines) {
    FFTConvolver cv(engine);
    ASSERT_TRUE(cv.set_PSF_2D(psf.get(), 5));
    ASSERT_TRUE(cv.set_image_2D(image.get()));
    // Both paths give the same bytes whether inline or on bands.
    Image inline_out = make_image(w, h, 4, IMAGE_TYPE_U16);
    Image inline_plain = make_image(w, h, 4, IMAGE_TYPE_U16);
    ASSERT_TRUE(cv.convolve_2D_YC(inline_out.get(), 15));
    ASSERT_TRUE(cv.convolve_2D(inline_plain.get(), 15));

    int bands = 4;
    cv.set_mp_exec(&bands, ffttest::threaded_exec);
    Image threaded_out = make_image(w, h, 4, IMAGE_TYPE_U16);
    Image threaded_plain = make_image(w, h, 4, IMAGE_TYPE_U16);
    ASSERT_TRUE(cv.convolve_2D_YC(threaded_out.get(), 15));
    ASSERT_TRUE(cv.convolve_2D(threaded_plain.get(), 15));
    EXPECT_TRUE(ffttest::same_bytes(inline_out.get(), threaded_out.get())) << engine;
    EXPECT_TRUE(ffttest::same_bytes(inline_plain.get(), threaded_plain.get())) << engine;

    cv.set_abort_test(&bands, [](void* user) { return *static_cast<int*>(user) == 4 ? 1 : 0; });
    Image aborted = make_image(w, h, 4, IMAGE_TYPE_U16);
    Image untouched = make_image(w, h, 4, IMAGE_TYPE_U16);
    EXPECT_TRUE(cv.convolve_2D(aborted.get(), 15));
    EXPECT_TRUE(cv.convolve_2D_YC(aborted.get(), 15));
    EXPECT_EQ(cv.get_error(), 0);
    EXPECT_TRUE(ffttest::same_bytes(aborted.get(), untouched.get())) << engine;
  }
}

// Frame sizes odd and even along each side: the PSF's centre pixel is its
// origin on every one, so nothing the convolver does may move the picture.
struct FrameSize {
  int w, h;
};
constexpr FrameSize kOddAndEvenSizes[] = {{31, 31}, {32, 32}, {33, 20}};

// A single point at the PSF's centre, whether given as a raster or made by
// set_image_PSF from a black picture, gives every image back in place.
TEST(FFTConvolve2D, OnePointPsfKeepsTheImageInPlaceOnOddAndEvenSizes) {
  for (const FrameSize s : kOddAndEvenSizes) {
    Image image = noise_image(s.w, s.h, 1, IMAGE_TYPE_FLOAT, 21);
    Image point = make_image(s.w, s.h, 1, IMAGE_TYPE_U8);
    ffttest::set(point.get(), s.w / 2, s.h / 2, 0, 255);
    Image black = make_image(s.w, s.h, 1, IMAGE_TYPE_U8);
    for (int engine : kEngines) {
      for (bool from_picture : {false, true}) {
        FFTConvolver cv(engine);
        ASSERT_TRUE(from_picture ? cv.set_image_PSF(black.get(), 3, 4, 2.0f, 1.0f) : cv.set_PSF_2D(point.get(), 3));
        ASSERT_TRUE(cv.set_image_2D(image.get()));
        Image out = make_image(s.w, s.h, 1, IMAGE_TYPE_FLOAT);
        ASSERT_TRUE(cv.convolve_2D(out.get(), 1));
        double worst = 0;
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x)
            worst = std::max(worst, std::fabs(ffttest::get(out.get(), x, y, 0) - ffttest::get(image.get(), x, y, 0)));
        EXPECT_LE(worst, 1e-4) << s.w << "x" << s.h << " engine " << engine
                               << (from_picture ? " point from set_image_PSF" : " point raster");
      }
    }
  }
}

// A disc on a frame of odd width and height against scipy's 'same'
// convolution with a disc kernel centred on its middle pixel: the oracle
// knows nothing of the convolver's grid or centre.
const char* kCentredDiscOracle = R"(
from scipy.signal import fftconvolve
p = load('params', (5,))
h, w, r, mode, radius = int(p[0]), int(p[1]), int(p[2]), int(p[3]), p[4]
img = load('img', (h, w))
R = int(radius)
ys, xs = np.mgrid[-R:R + 1, -R:R + 1]
k = (np.hypot(xs, ys) <= radius).astype(np.float64)
k /= k.sum()
padded = np.pad(img, r, mode='edge' if mode == 2 else 'constant')
save(fftconvolve(padded, k, mode='same')[r:r + h, r:r + w])
)";

TEST(FFTConvolve2D, DiscOnOddSizedFrameMatchesScipyCentredKernel) {
  if (!kxtest::have_program(KX_PYTHON)) GTEST_SKIP() << "no " << KX_PYTHON;
  const int w = 33, h = 21, radius = 5;
  const double disc = 4.0;
  Image psf = disc_psf(w, h, disc);
  struct Case {
    int type, edge_mode;
    double tolerance;
  } cases[] = {{IMAGE_TYPE_FLOAT, 1, 2e-4}, {IMAGE_TYPE_U16, 2, 1.01}};
  for (const Case& c : cases) {
    Image image = noise_image(w, h, 1, c.type, 9);
    const std::vector<double> expected = ffttest::python_oracle(
        kCentredDiscOracle, {{"params", {h, w, radius, double(c.edge_mode), disc}}, {"img", ffttest::plane(image.get(), 0)}});
    ASSERT_EQ(expected.size(), size_t(w * h));
    for (int engine : kEngines) {
      FFTConvolver cv(engine);
      ASSERT_TRUE(cv.set_edge_mode(c.edge_mode));
      ASSERT_TRUE(cv.set_PSF_2D(psf.get(), radius));
      ASSERT_TRUE(cv.set_image_2D(image.get()));
      Image out = make_image(w, h, 1, c.type);
      ASSERT_TRUE(cv.convolve_2D(out.get(), 1));
      const std::vector<double> got = ffttest::plane(out.get(), 0);
      double worst = 0;
      for (int k = 0; k < w * h; ++k) worst = std::max(worst, std::fabs(got[k] - expected[k]));
      EXPECT_LE(worst, c.tolerance) << "type " << c.type << " engine " << engine;
    }
  }
}

// A bright point blurred by a drawn circle, ellipse or polygon stays where
// it was: the centroid of the blur is the point itself, to a small fraction
// of a pixel, on odd and even frames alike.
TEST(FFTConvolve2D, DrawnShapesKeepTheBlurWhereThePointWas) {
  struct Shape {
    int shape;
    float rx, ry, angle;
    int sides;
    const char* why;
  } shapes[] = {
      {FFT_PSF_ELLIPSE, 3.5f, 3.5f, 0, 6, "circle"},
      {FFT_PSF_ELLIPSE, 4.0f, 2.5f, 30, 6, "turned ellipse"},
      {FFT_PSF_POLYGON, 4.0f, 4.0f, 10, 6, "hexagon"},
      {FFT_PSF_POLYGON, 4.0f, 4.0f, 0, 5, "pentagon"},
  };
  for (const FrameSize s : kOddAndEvenSizes) {
    const int px = s.w / 3, py = s.h / 3 + 1;
    Image image = make_image(s.w, s.h, 1, IMAGE_TYPE_FLOAT);
    ffttest::set(image.get(), px, py, 0, 1.0);
    for (const Shape& sh : shapes) {
      for (int engine : kEngines) {
        FFTConvolver cv(engine);
        ASSERT_TRUE(cv.set_edge_mode(1));
        ASSERT_TRUE(cv.set_standard_PSF(s.w, s.h, sh.shape, sh.rx, sh.ry, sh.angle, sh.sides));
        ASSERT_TRUE(cv.set_image_2D(image.get()));
        Image out = make_image(s.w, s.h, 1, IMAGE_TYPE_FLOAT);
        ASSERT_TRUE(cv.convolve_2D(out.get(), 1));
        double sum = 0, sx = 0, sy = 0;
        for (int y = 0; y < s.h; ++y)
          for (int x = 0; x < s.w; ++x) {
            const double v = ffttest::get(out.get(), x, y, 0);
            sum += v, sx += v * x, sy += v * y;
          }
        ASSERT_NEAR(sum, 1.0, 1e-4) << sh.why;
        EXPECT_NEAR(sx / sum, px, 0.02) << s.w << "x" << s.h << " " << sh.why << " engine " << engine;
        EXPECT_NEAR(sy / sum, py, 0.02) << s.w << "x" << s.h << " " << sh.why << " engine " << engine;
      }
    }
  }
}

}  // namespace
