// The convolver's set-up: engines, settings, error codes, the raw square FFT
// of the fluid solver, FFTW's shared state and the wisdom file, and the
// point-spread functions with their padded grids and polygon fill.

#include "FFTConvolver.h"

#include "fft_test_util.h"
#include "kx_env.h"
#include "kxtest.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <cmath>
#include <complex>
#include <cstdlib>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace {

using ffttest::Image;
using ffttest::make_image;

using ffttest::file_exists;
using ffttest::ScopedWisdomSwitch;

// A one-channel 8-bit PSF image with a single full pixel at (x, y).
Image point_psf(int w, int h, int x, int y) {
  Image psf = make_image(w, h, 1, IMAGE_TYPE_U8);
  ffttest::set(psf.get(), x, y, 0, 255);
  return psf;
}

// ---------------------------------------------------------------------------
// Engines and settings

TEST(FFTConvolverSetup, EngineCodes) {
  struct Case {
    int given, engine;
  } cases[] = {{5, 4}, {4, 4}, {2, 2}, {3, 3}, {0, 0}, {1, 1}, {7, 7}};
  for (const Case& c : cases) {
    FFTConvolver cv(c.given);
    EXPECT_EQ(cv.engine, c.engine) << c.given;
    EXPECT_EQ(cv.get_error(), 0);
    EXPECT_EQ(cv.edge_mode, 2);
    EXPECT_EQ(cv.fftw_threads_ok != 0, true);
    EXPECT_GE(cv.fftw_thread_count, 1);
  }
  EXPECT_EQ(FFTConvolver().engine, 4);

  // Engines 0, 1 and 7 are all the single-precision layer: same grid and the
  // same convolution bit for bit.
  Image image = make_image(12, 10, 1, IMAGE_TYPE_U16);
  for (int k = 0; k < 120; ++k) ffttest::set(image.get(), k % 12, k / 12, 0, (k * 977) % 65536);
  Image psf = make_image(12, 10, 1, IMAGE_TYPE_U8);
  ffttest::set(psf.get(), 6, 5, 0, 200);
  ffttest::set(psf.get(), 7, 5, 0, 55);
  std::vector<Image> results;
  for (int engine : {0, 1, 7}) {
    FFTConvolver cv(engine);
    ASSERT_TRUE(cv.set_PSF_2D(psf.get(), 3));
    EXPECT_EQ(cv.grid_width, 32);
    EXPECT_EQ(cv.grid_height, 16);
    ASSERT_TRUE(cv.set_image_2D(image.get()));
    results.push_back(make_image(12, 10, 1, IMAGE_TYPE_U16));
    ASSERT_TRUE(cv.convolve_2D(results.back().get(), 1));
  }
  EXPECT_TRUE(ffttest::same_bytes(results[0].get(), results[1].get()));
  EXPECT_TRUE(ffttest::same_bytes(results[0].get(), results[2].get()));
}

TEST(FFTConvolverSetup, EngineNoneAnswersFalseWithoutError) {
  FFTConvolver cv(3);
  Image psf = point_psf(8, 8, 4, 4);
  Image image = make_image(8, 8, 3, IMAGE_TYPE_U8);
  EXPECT_FALSE(cv.set_PSF_2D(psf.get(), 2));
  EXPECT_FALSE(cv.set_standard_PSF(8, 8, 1, 2, 2, 0, 6));
  EXPECT_FALSE(cv.convolve_2D(image.get(), 7));
  EXPECT_FALSE(cv.convolve_2D_YC(image.get(), 7));
  EXPECT_EQ(cv.get_error(), 0);
}

TEST(FFTConvolverSetup, SettingsAreClamped) {
  FFTConvolver cv(1);
  struct {
    float given, stored;
  } yc[] = {{-3, 0}, {900, 500}, {50, 50}, {NAN, 0}};
  for (auto c : yc) {
    cv.set_convolve_2D_YC_stretch(c.given);
    EXPECT_EQ(cv.yc_stretch, c.stored) << c.given;
  }
  struct {
    float given, stored;
    bool active;
  } gamma[] = {{0.1f, 0.2f, true}, {1.0f, 1.0f, false}, {7.0f, 5.0f, true}, {NAN, 0.2f, true}, {2.2f, 2.2f, true}};
  for (auto c : gamma) {
    cv.set_convolve_2D_gamma_stretch(c.given);
    EXPECT_EQ(cv.gamma_stretch, c.stored) << c.given;
    EXPECT_EQ(cv.gamma_active, c.active) << c.given;
  }
  EXPECT_TRUE(cv.set_aspect_ratios(-2.0f, 0.5f));  // stored unchanged
  EXPECT_EQ(cv.aspect_x, -2.0f);

  EXPECT_TRUE(cv.set_edge_mode(1));
  EXPECT_FALSE(cv.set_edge_mode(3));
  EXPECT_EQ(cv.get_error(), FFT_ERROR_EDGE_MODE);
  EXPECT_EQ(cv.edge_mode, 1);
  // Settings never reset the code.
  cv.set_convolve_2D_YC_stretch(2);
  EXPECT_EQ(cv.get_error(), FFT_ERROR_EDGE_MODE);
}

TEST(FFTConvolverSetup, CheckDimension) {
  FFTConvolver cv(1);
  int exponent = -1;
  EXPECT_TRUE(cv.fft_check_dimension(8192, &exponent));
  EXPECT_EQ(exponent, 13);
  EXPECT_TRUE(cv.fft_check_dimension(2, nullptr));
  for (int bad : {1, 0, -4, 3, 12, 16384}) {
    FFTConvolver fresh(1);
    EXPECT_FALSE(fresh.fft_check_dimension(bad, &exponent)) << bad;
    EXPECT_EQ(fresh.get_error(), FFT_ERROR_SIZE) << bad;
  }
}

// ---------------------------------------------------------------------------
// Raw square FFT

// The forward transform against a direct 2-D DFT (natural order, signed
// frequencies from fft_2D_frequency), then the round trip gives n^2 times
// the input.
TEST(FFTConvolverRawFft, ForwardMatchesDftAndRoundTripScalesByNSquared) {
  for (int n : {2, 8, 64}) {
    FFTConvolver cv;
    float fx, fy;
    EXPECT_FALSE(cv.fft_2D_frequency(0, 0, fx, fy));
    std::mt19937 rng(n);
    std::uniform_real_distribution<float> dist(-1, 1);
    std::vector<float> in(n * n), back(n * n);
    for (float& v : in) v = dist(rng);
    const std::vector<float> original = in;
    std::vector<complex4> spectrum(n * n);
    ASSERT_TRUE(cv.forward_fft_2D_r4_to_c4(n, in.data(), spectrum.data()));
    EXPECT_EQ(in, original);

    for (int r = 0; r < n; r += std::max(1, n / 8)) {
      for (int c = 0; c < n; c += std::max(1, n / 8)) {
        ASSERT_TRUE(cv.fft_2D_frequency(c, r, fx, fy));
        EXPECT_EQ(fx, c < n / 2 ? c : c - n);
        EXPECT_EQ(fy, r < n / 2 ? r : r - n);
        std::complex<double> sum = 0;
        for (int y = 0; y < n; ++y)
          for (int x = 0; x < n; ++x)
            sum += static_cast<double>(original[y * n + x]) *
                   std::polar(1.0, -2 * M_PI * (static_cast<double>(fx) * x + static_cast<double>(fy) * y) / n);
        EXPECT_NEAR(spectrum[r * n + c].re, sum.real(), 1e-4 * n) << n << " " << r << " " << c;
        EXPECT_NEAR(spectrum[r * n + c].im, sum.imag(), 1e-4 * n) << n << " " << r << " " << c;
      }
    }
    EXPECT_FALSE(cv.fft_2D_frequency(n, 0, fx, fy));
    EXPECT_FALSE(cv.fft_2D_frequency(0, -1, fx, fy));

    ASSERT_TRUE(cv.inverse_fft_2D_c4_to_r4(n, spectrum.data(), back.data()));
    for (int k = 0; k < n * n; ++k)
      ASSERT_NEAR(back[k], original[k] * n * n, 1e-4 * n * n) << n << " " << k;
  }
  FFTConvolver cv;
  std::vector<float> in(9);
  std::vector<complex4> out(9);
  EXPECT_FALSE(cv.forward_fft_2D_r4_to_c4(3, in.data(), out.data()));
  EXPECT_EQ(cv.get_error(), FFT_ERROR_SIZE);
}

// The raw forward transform of a fixed n x n picture.
std::vector<complex4> raw_spectrum(FFTConvolver& cv, int n) {
  std::vector<float> in(n * n);
  for (int k = 0; k < n * n; ++k) in[k] = std::sin(0.01f * k) + (k % 13) * 0.1f;
  std::vector<complex4> out(n * n);
  EXPECT_TRUE(cv.forward_fft_2D_r4_to_c4(n, in.data(), out.data()));
  return out;
}

bool same_bits(const std::vector<complex4>& a, const std::vector<complex4>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), sizeof(complex4) * a.size()) == 0;
}

// Bands on several threads give exactly what the calling thread gives.
TEST(FFTConvolverRawFft, ThreadedExecutorGivesTheSameSpectrum) {
  FFTConvolver a, b;
  int bands = 5;
  b.set_mp_exec(&bands, ffttest::threaded_exec);
  EXPECT_TRUE(same_bits(raw_spectrum(a, 128), raw_spectrum(b, 128)));
}

// An executor that keeps no context of its own is given a null user pointer,
// and still runs every pass: the caller asked for its threads. Taking the
// executor away again brings the passes back to the calling thread.
namespace contextless {
std::atomic<int> passes{0};
void exec(void* user, FFTConvolverWorker worker, int count, void* convolver) {
  EXPECT_EQ(user, nullptr);
  ++passes;
  int bands = 3;
  ffttest::threaded_exec(&bands, worker, count, convolver);
}
}  // namespace contextless

TEST(FFTConvolverRawFft, AnExecutorWithoutAUserPointerRunsEveryPass) {
  FFTConvolver a, b;
  const std::vector<complex4> inline_spectrum = raw_spectrum(a, 64);
  contextless::passes = 0;
  EXPECT_TRUE(b.set_mp_exec(nullptr, contextless::exec));
  EXPECT_TRUE(same_bits(raw_spectrum(b, 64), inline_spectrum));
  EXPECT_GE(contextless::passes.load(), 2) << "the row and the column pass";

  const int seen = contextless::passes;
  EXPECT_TRUE(b.set_mp_exec(nullptr, nullptr));
  EXPECT_TRUE(same_bits(raw_spectrum(b, 64), inline_spectrum));
  EXPECT_EQ(contextless::passes.load(), seen);
}

// A raw transform on an object that also holds a PSF leaves the PSF's grid
// size in place, so that the next convolution walks its own grids.
TEST(FFTConvolverRawFft, PsfGridSurvivesARawTransform) {
  for (int engine : {1, 4}) {
    FFTConvolver cv(engine);
    Image psf = point_psf(20, 20, 10, 10);
    Image image = make_image(20, 20, 1, IMAGE_TYPE_U8);
    for (int k = 0; k < 400; ++k) ffttest::set(image.get(), k % 20, k / 20, 0, k % 256);
    ASSERT_TRUE(cv.set_PSF_2D(psf.get(), 5));
    std::vector<float> in(8 * 8, 1.0f);
    std::vector<complex4> out(8 * 8);
    ASSERT_TRUE(cv.forward_fft_2D_r4_to_c4(8, in.data(), out.data()));
    EXPECT_EQ(out[0].re, 64.0f);
    EXPECT_EQ(cv.grid_width, engine == FFT_ENGINE_FFTW ? 30 : 32);
    ASSERT_TRUE(cv.set_image_2D(image.get()));
    Image result = make_image(20, 20, 1, IMAGE_TYPE_U8);
    ASSERT_TRUE(cv.convolve_2D(result.get(), 1));
    for (int k = 0; k < 400; ++k) ASSERT_NEAR(ffttest::get(result.get(), k % 20, k / 20, 0), k % 256, 1.0) << k;
  }
}

// ---------------------------------------------------------------------------
// FFTW shared by several convolvers, and the wisdom file

TEST(FFTConvolverFftw, TwoConvolversSurviveEachOthersDestruction) {
  Image psf = point_psf(32, 24, 16, 12);
  Image image = make_image(32, 24, 1, IMAGE_TYPE_U16);
  for (int k = 0; k < 32 * 24; ++k) ffttest::set(image.get(), k % 32, k / 32, 0, (k * 131) % 60000);
  Image out = make_image(32, 24, 1, IMAGE_TYPE_U16);

  auto first = std::make_unique<FFTConvolver>(4);
  FFTConvolver second(4);
  ASSERT_TRUE(first->set_PSF_2D(psf.get(), 4));
  ASSERT_TRUE(second.set_PSF_2D(psf.get(), 4));
  ASSERT_TRUE(first->set_image_2D(image.get()));
  ASSERT_TRUE(first->convolve_2D(out.get(), 1));
  first.reset();

  ASSERT_TRUE(second.set_image_2D(image.get()));
  image_data_zero(out.get());
  ASSERT_TRUE(second.convolve_2D(out.get(), 1));
  for (int k = 0; k < 32 * 24; ++k)
    ASSERT_NEAR(ffttest::get(out.get(), k % 32, k / 32, 0), ffttest::get(image.get(), k % 32, k / 32, 0), 1.0) << k;
  // A new convolver after the destruction plans as well.
  FFTConvolver third(4);
  EXPECT_TRUE(third.set_PSF_2D(psf.get(), 20));
  EXPECT_EQ(third.get_error(), 0);
}

TEST(FFTConvolverFftw, WisdomFileOnlyWhenAsked) {
  Image psf = point_psf(16, 16, 8, 8);
  {
    kxtest::ScopedKxHome home;
    ScopedWisdomSwitch off(nullptr);
    ASSERT_TRUE(ensure_standard_environment());
    {
      FFTConvolver cv;
      EXPECT_EQ(cv.use_wisdom, 0);
      ASSERT_TRUE(cv.set_PSF_2D(psf.get(), 2));
    }
    EXPECT_FALSE(file_exists(home.home() + "/Settings/fftw3_wisdom_kx.dat"));
  }
  {
    kxtest::ScopedKxHome home;
    ScopedWisdomSwitch on("");
    ASSERT_TRUE(ensure_standard_environment());
    const std::string path = home.home() + "/Settings/fftw3_wisdom_kx.dat";
    FFTConvolver cv;
    EXPECT_EQ(cv.use_wisdom, 1);
    ASSERT_TRUE(cv.set_PSF_2D(psf.get(), 2));
    EXPECT_TRUE(file_exists(path));
    EXPECT_EQ(kxtest::read_file(path).rfind("(fftw-3", 0), 0u);
    // The next new plan reads the file before planning.
    Image image = make_image(16, 16, 1, IMAGE_TYPE_U8);
    ASSERT_TRUE(cv.set_image_2D(image.get()));
    ASSERT_TRUE(cv.convolve_2D(image.get(), 1));
    EXPECT_EQ(cv.wisdom_loaded, 1);
  }
}

// ---------------------------------------------------------------------------
// Padded grids

TEST(FFTConvolverPsf, PaddedGridTable) {
  struct Case {
    int engine, w, h, radius;
    int gw, gh, ox, oy;
  } cases[] = {
      {1, 1920, 1080, 10, 2048, 2048, 64, 484},
      {2, 1920, 1080, 10, 2048, 2048, 64, 484},
      // FFTW takes any size: the smallest even sides with prime factors up to 7.
      {4, 1920, 1080, 10, 1944, 1120, 12, 20},
      {4, 2048, 1556, 30, 2160, 1620, 56, 32},
      {1, 720, 486, 4, 1024, 512, 152, 13},
      {2, 720, 486, 4, 1024, 512, 152, 13},
      {4, 720, 486, 4, 750, 500, 15, 7},
  };
  for (const Case& c : cases) {
    FFTConvolver cv(c.engine);
    Image psf = point_psf(c.w, c.h, c.w / 2, c.h / 2);
    ASSERT_TRUE(cv.set_PSF_2D(psf.get(), c.radius)) << c.engine << " " << c.w;
    EXPECT_EQ(cv.grid_width, c.gw) << c.engine << " " << c.w;
    EXPECT_EQ(cv.grid_height, c.gh) << c.engine << " " << c.w;
    EXPECT_EQ(cv.offset_x, c.ox) << c.engine << " " << c.w;
    EXPECT_EQ(cv.offset_y, c.oy) << c.engine << " " << c.w;
    EXPECT_EQ(cv.psf_radius, c.radius);
  }
}

TEST(FFTConvolverPsf, SizeAndSumRefusals) {
  for (int engine : {1, 2, 4}) {
    struct Case {
      int w, h, radius;
      const char* why;
    } too_big[] = {{1, 1, 0, "grid side 1"}, {8000, 4, 200, "needs 8400"}, {16, 16, -5, "negative padding"}};
    for (const Case& c : too_big) {
      FFTConvolver cv(engine);
      Image psf = point_psf(c.w, c.h, 0, 0);
      EXPECT_FALSE(cv.set_PSF_2D(psf.get(), c.radius)) << c.why;
      EXPECT_EQ(cv.get_error(), FFT_ERROR_SIZE) << c.why;
      EXPECT_EQ(cv.psf_image, nullptr);
    }

    // A PSF that sums to zero cannot be normalised: refused, and a later
    // convolution finds no PSF instead of dividing by zero.
    FFTConvolver cv(engine);
    Image good = point_psf(16, 16, 8, 8);
    ASSERT_TRUE(cv.set_PSF_2D(good.get(), 2));
    Image black = make_image(16, 16, 1, IMAGE_TYPE_U8);
    EXPECT_FALSE(cv.set_PSF_2D(black.get(), 2)) << engine;
    EXPECT_EQ(cv.get_error(), FFT_ERROR_NOTHING_SET);
    EXPECT_EQ(cv.psf_image, nullptr);
    EXPECT_FALSE(cv.set_standard_PSF(16, 16, 9, 3, 3, 0, 6)) << "shape outside 1..4 draws nothing";
    EXPECT_EQ(cv.get_error(), FFT_ERROR_NOTHING_SET);
    Image image = make_image(16, 16, 1, IMAGE_TYPE_U8);
    EXPECT_TRUE(cv.set_image_2D(image.get()));
    EXPECT_FALSE(cv.convolve_2D(image.get(), 1));
    EXPECT_EQ(cv.get_error(), FFT_ERROR_NOTHING_SET);
  }
}

// Two PSFs of the same grid size in a row give what the second gives alone.
TEST(FFTConvolverPsf, ReusedGridGivesTheSameSpectrum) {
  for (int engine : {1, 2}) {
    Image first = point_psf(20, 20, 3, 4);
    Image second = point_psf(20, 20, 10, 10);
    ffttest::set(second.get(), 11, 10, 0, 128);
    FFTConvolver reused(engine), alone(engine);
    ASSERT_TRUE(reused.set_PSF_2D(first.get(), 5));
    ASSERT_TRUE(reused.set_PSF_2D(second.get(), 5));
    ASSERT_TRUE(alone.set_PSF_2D(second.get(), 5));
    const size_t bytes = size_t(reused.grid_width) * reused.grid_height * (engine == 2 ? 16 : 8);
    EXPECT_EQ(std::memcmp(reused.psf_spectrum, alone.psf_spectrum, bytes), 0) << engine;
  }
}

// ---------------------------------------------------------------------------
// Builders and the polygon fill

psf_polygon polygon_of(std::initializer_list<std::pair<float, float>> points) {
  psf_polygon p{};
  for (auto [x, y] : points) {
    p.xy[2 * p.count] = x;
    p.xy[2 * p.count + 1] = y;
    ++p.count;
  }
  return p;
}

TEST(FFTConvolverPsf, PolygonFillOfASquareAndOfASubPixelShape) {
  Image raster = make_image(5, 5, 1, IMAGE_TYPE_U8);
  for (int k = 0; k < 25; ++k) ffttest::set(raster.get(), k % 5, k / 5, 0, 7);  // marks unwritten pixels
  fill_polygon_coverage(raster.get(), polygon_of({{1, 1}, {3, 1}, {3, 3}, {1, 3}}));
  const int expected[5][5] = {
      // rows from y = 0 upwards; 7 = untouched
      {7, 7, 7, 7, 7},
      {7, 255, 255, 0, 7},
      {7, 255, 255, 0, 7},
      {7, 0, 0, 0, 7},
      {7, 7, 7, 7, 7},
  };
  for (int y = 0; y < 5; ++y)
    for (int x = 0; x < 5; ++x)
      EXPECT_EQ(ffttest::get(raster.get(), x, y, 0), expected[y][x]) << x << "," << y;

  image_data_zero(raster.get());
  fill_polygon_coverage(raster.get(), polygon_of({{2.2f, 3.1f}, {2.6f, 3.3f}, {2.3f, 3.8f}}));
  for (int k = 0; k < 25; ++k)
    EXPECT_EQ(ffttest::get(raster.get(), k % 5, k / 5, 0), k == 3 * 5 + 2 ? 255 : 0) << k;

  // Partial coverage: a triangle over half of pixel (0, 0) and a quarter-box
  // clip.
  EXPECT_NEAR(clip_polygon_to_box(polygon_of({{0, 0}, {1, 0}, {0, 1}}), -0.5f, -0.5f, 0.5f, 0.5f), 0.25f, 1e-6f);
  EXPECT_NEAR(clip_polygon_to_box(polygon_of({{0, 0}, {2, 0}, {0, 2}}), 0, 0, 1, 1), 1.0f, 1e-6f);
  EXPECT_NEAR(clip_polygon_to_box(polygon_of({{0, 0}, {2, 0}, {0, 2}}), 1, 1, 2, 2), 0.0f, 1e-6f);
  EXPECT_EQ(clip_polygon_to_box(polygon_of({{5, 0}, {6, 0}, {6, 1}}), 0, 0, 1, 1), 0.0f);
}

double raster_mass(const image_data* r, double* cx = nullptr, double* cy = nullptr) {
  double sum = 0, sx = 0, sy = 0;
  for (int y = 0; y < r->height; ++y)
    for (int x = 0; x < r->width; ++x) {
      const double v = ffttest::get(r, x, y, 0);
      sum += v;
      sx += v * (x + 0.5);
      sy += v * (y + 0.5);
    }
  if (cx) *cx = sx / sum;
  if (cy) *cy = sy / sum;
  return sum / 255.0;
}

// The drawn area of each shape matches its geometry, and the shapes point
// where they should: the bar at 90 degrees along -y, the ellipse's first
// vertex at 90 degrees towards +y.
TEST(FFTConvolverPsf, StandardShapesHaveTheirAreaAndDirection) {
  const double pi = M_PI;
  struct Case {
    int shape;
    float rx, ry, angle;
    int sides;
    double area;  // in pixels
    int dir_x, dir_y;  // sign of the centroid's offset from the centre
    const char* why;
  } cases[] = {
      {1, 10, 10, 0, 6, 50 * 0.5 * 100 * std::sin(2 * pi / 50), 0, 0, "circle: 50-gon"},
      {1, 12, 6, 30, 6, 50 * 0.5 * 72 * std::sin(2 * pi / 50), 0, 0, "ellipse"},
      {2, 10, 10, 0, 2, 3 * 0.5 * 100 * std::sin(2 * pi / 3), 0, 0, "two sides draw a triangle"},
      {2, 10, 10, 0, 6, 6 * 0.5 * 100 * std::sin(2 * pi / 6), 0, 0, "hexagon"},
      {1, 0.3f, 0.3f, 0, 6, 50 * 0.5 * std::sin(2 * pi / 50), 0, 0, "radius raised to 1"},
      {3, 10, 4, 90, 6, 10 * 4, 0, -1, "bar turns the other way"},
      {3, 10, 4, 0, 6, 10 * 4, 1, 0, "bar along +x"},
      {4, 10, 4, 90, 6, 10 * 4, 0, 0, "centred bar"},
  };
  for (const Case& c : cases) {
    FFTConvolver cv(1);
    ASSERT_TRUE(cv.set_standard_PSF(64, 48, c.shape, c.rx, c.ry, c.angle, c.sides)) << c.why;
    EXPECT_EQ(cv.psf_radius, static_cast<int>(std::ceil(std::max(c.rx, c.ry))) + 1) << c.why;
    double cx, cy;
    const double area = raster_mass(cv.psf_raster, &cx, &cy);
    // A sub-pixel shape fills its one pixel.
    const double tolerance = c.area < 1 ? 1.0 : 0.02 * c.area;
    EXPECT_NEAR(area, c.area < 1 ? 1.0 : c.area, tolerance) << c.why;
    // Measured from the middle of the centre pixel (32, 24).
    const double dx = cx - 32.5, dy = cy - 24.5;
    auto sign = [](double v) { return std::fabs(v) < 0.5 ? 0 : (v > 0 ? 1 : -1); };
    EXPECT_EQ(sign(dx), c.dir_x) << c.why << " dx " << dx;
    EXPECT_EQ(sign(dy), c.dir_y) << c.why << " dy " << dy;
  }

  // Ellipse at 90 degrees: its radius_x now lies along y.
  FFTConvolver cv(1);
  ASSERT_TRUE(cv.set_standard_PSF(64, 48, 1, 12, 3, 90, 6));
  EXPECT_GT(ffttest::get(cv.psf_raster, 32, 24 + 10, 0), 200);
  EXPECT_EQ(ffttest::get(cv.psf_raster, 32 + 10, 24, 0), 0);
  // Aspect ratios divide the offsets: x squeezed by 2.
  cv.set_aspect_ratios(2, 1);
  ASSERT_TRUE(cv.set_standard_PSF(64, 48, 1, 10, 10, 0, 6));
  EXPECT_NEAR(raster_mass(cv.psf_raster), 50 * 0.25 * 100 * std::sin(2 * pi / 50), 3);
}

TEST(FFTConvolverPsf, ImagePsf) {
  // A picture with a bright disc of radius 3 around (20, 12): its PSF is the
  // disc moved to the raster centre, fading over the softness band.
  Image picture = make_image(40, 30, 3, IMAGE_TYPE_U16);
  for (int y = 0; y < 30; ++y)
    for (int x = 0; x < 40; ++x) ffttest::set(picture.get(), x, y, 0, 0xC000);
  FFTConvolver cv(1);
  ASSERT_TRUE(cv.set_image_PSF(picture.get(), 20, 12, 3.5f, 1.0f));
  EXPECT_EQ(cv.psf_radius, 6);  // ceil(3.5 + 1) + 1
  const image_data* r = cv.psf_raster;
  EXPECT_EQ(ffttest::get(r, 20, 15, 0), 0xC0);       // centre (w/2, h/2)
  EXPECT_EQ(ffttest::get(r, 23, 15, 0), 0xC0);       // d = 3, inside
  EXPECT_EQ(ffttest::get(r, 24, 15, 0), 0xC0 / 2);   // d = 4, half way through the band
  EXPECT_EQ(ffttest::get(r, 25, 15, 0), 0);          // beyond radius + softness
  ASSERT_TRUE(cv.set_image_PSF(picture.get(), 20, 12, 3.5f, 0.2f));
  EXPECT_EQ(cv.psf_radius, 6) << "softness raised to 1";

  // Black picture or a centre far outside: the single point.
  Image black = make_image(40, 30, 3, IMAGE_TYPE_U8);
  for (auto [img, cx, cy] : {std::tuple{black.get(), 20, 12}, std::tuple{picture.get(), 5000, -900}}) {
    ASSERT_TRUE(cv.set_image_PSF(img, cx, cy, 3, 1));
    EXPECT_NEAR(raster_mass(cv.psf_raster), 1.0, 1e-9);
    EXPECT_EQ(ffttest::get(cv.psf_raster, 20, 15, 0), 255);
  }

  Image floats = make_image(40, 30, 3, IMAGE_TYPE_FLOAT);
  EXPECT_FALSE(cv.set_image_PSF(floats.get(), 20, 12, 3, 1));
  EXPECT_EQ(cv.get_error(), FFT_ERROR_FLOAT_IMAGE);
}

}  // namespace
