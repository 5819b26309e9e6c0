// VectorField: rectangles and their modes, boundaries, winds, vortices,
// sources, random forcing, sampling, the FFT pair, dumps and the images.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "FFTConvolver.h"
#include "fluidlibcore.h"
#include "imagelib.h"
#include "kxtest.h"
#include "noiselib.h"

namespace {

struct Cell {
  float x, y;
};

Cell get(VectorField& f, int c, int r) {
  int s = f.grid_type == 2 ? f.width + 2 : f.width;
  return {f.x_values[r * s + c], f.y_values[r * s + c]};
}

void put(VectorField& f, int c, int r, float x, float y) {
  int s = f.grid_type == 2 ? f.width + 2 : f.width;
  f.x_values[r * s + c] = x;
  f.y_values[r * s + c] = y;
}

long stored(VectorField& f) {
  return f.grid_type == 2 ? (long)(f.width + 2) * (f.height + 2) : (long)f.width * f.height;
}

unsigned sample(image_data* img, int col, int row, int ch) {
  const uint8_t* p = (const uint8_t*)img->data + row * img->row_bytes + col * img->pixel_bytes;
  return img->type == 0 ? p[ch] : ((const uint16_t*)p)[ch];
}

struct AbortProbe {
  int polls = 0;
  int stop_at = 1 << 30;
};
int probe_abort(void* user) {
  AbortProbe* p = (AbortProbe*)user;
  return ++p->polls >= p->stop_at;
}

}  // namespace

TEST(VectorField, ConstructionAndDefaults) {
  VectorField f(0, 5, 2);
  EXPECT_EQ(f.width, 1);
  EXPECT_EQ(f.random_vector_seed, 54321u);
  EXPECT_EQ(f.kolmogorov_seed, 12345u);
  EXPECT_EQ(f.kolmogorov_k_inertial, 4.0f);
  EXPECT_EQ(f.kolmogorov_field, nullptr);
  for (long i = 0; i < stored(f); i++) EXPECT_EQ(f.x_values[i] + f.y_values[i], 0.0f);
  float *x = nullptr, *y = nullptr;
  f.get_component_pointers(&x, &y);
  EXPECT_EQ(x, f.x_values);
  EXPECT_EQ(y, f.y_values);
  f.set(1.0f, 2.0f);
  EXPECT_EQ(get(f, 0, 0).y, 2.0f);  // border too

  struct Seed {
    int in;
    unsigned out;
  } seeds[] = {{-7, 7u}, {0, 1u}, {42, 42u}};
  for (const Seed& s : seeds) {
    f.set_random_vector_seed(s.in);
    EXPECT_EQ(f.random_vector_seed, s.out);
    f.set_kolmogorov_seed(s.in);
    EXPECT_EQ(f.kolmogorov_seed, s.out);
  }
  f.set_kolmogorov_k_inertial(1.5f);
  EXPECT_EQ(f.kolmogorov_k_inertial, 2.0f);
}

TEST(VectorField, RectangleModes) {
  VectorField f(4, 4, 2);
  for (int r = 0; r < 6; r++)
    for (int c = 0; c < 6; c++) put(f, c, r, (float)c, (float)r + 0.5f);
  std::vector<float> x0(f.x_values, f.x_values + 36), y0(f.y_values, f.y_values + 36);

  f.set_rectangle(0, 0, 5, 5, 9, 9, 4);
  f.set_rectangle(0, 0, 5, 5, 9, 9, 4);  // mode 4 twice restores
  f.set_rectangle(0, 0, 5, 5, 9, 9, 7);  // mode 7 does nothing
  f.set_rectangle(0, 0, 5, 5, 9, 9, 0);
  EXPECT_EQ(std::memcmp(x0.data(), f.x_values, 36 * sizeof(float)), 0);
  EXPECT_EQ(std::memcmp(y0.data(), f.y_values, 36 * sizeof(float)), 0);

  struct Case {
    int mode;
    float ex, ey;
  } cases[] = {{1, 9, 8}, {2, 9, 3.5f}, {3, 2, 8}, {4, -2, -3.5f}, {5, -2, 3.5f}, {6, 2, -3.5f}};
  for (const Case& c : cases) {
    put(f, 2, 3, 2.0f, 3.5f);
    f.set_rectangle(2, 3, 2, 3, 9, 8, c.mode);
    EXPECT_EQ(get(f, 2, 3).x, c.ex) << "mode " << c.mode;
    EXPECT_EQ(get(f, 2, 3).y, c.ey) << "mode " << c.mode;
  }

  // Reversed, out-of-range corners: same cells as the ordered, clamped form.
  VectorField a(4, 4, 2), b(4, 4, 2);
  a.add_rectangle(9, 2, -5, 0, 1.0f, -1.0f);
  b.add_rectangle(0, 0, 5, 2, 1.0f, -1.0f);
  EXPECT_EQ(std::memcmp(a.x_values, b.x_values, 36 * sizeof(float)), 0);
  EXPECT_EQ(get(a, 5, 0).x, 1.0f);  // reaches the border on type 2
  VectorField p(4, 4, 1);
  p.add_rectangle(-3, -3, 10, 0, 1.0f, 0.0f);
  EXPECT_EQ(get(p, 3, 0).x, 1.0f);
  EXPECT_EQ(get(p, 3, 1).x, 0.0f);
}

TEST(VectorField, ContinuityBoundaries) {
  VectorField f(4, 4, 2);
  put(f, 1, 1, 2.0f, 0.0f);
  f.set_continuity_boundaries();
  EXPECT_EQ(get(f, 1, 0).x, 2.0f);
  EXPECT_EQ(get(f, 0, 1).x, 2.0f);
  EXPECT_EQ(get(f, 0, 0).x, 2.0f);
  EXPECT_EQ(get(f, 5, 5).x, 0.0f);
  put(f, 4, 4, 0.0f, 6.0f);
  put(f, 3, 4, 0.0f, 2.0f);
  f.set_continuity_boundaries();
  EXPECT_EQ(get(f, 5, 4).y, 6.0f);
  EXPECT_EQ(get(f, 3, 5).y, 2.0f);
  EXPECT_EQ(get(f, 5, 5).y, (6.0f + 6.0f) * 0.5f);  // from (5, 4) and (4, 5)
}

TEST(VectorField, AngularWind) {
  // Tightness 0: every cell gets the full weight, behind the origin too.
  VectorField f(5, 1, 1);
  f.add_angular_wind(2.0f, 2.0f, 0.0f, 4.0f, 0.0f, 0.0f, false);
  for (int c = 0; c < 5; c++) {
    EXPECT_FLOAT_EQ(get(f, c, 0).x, 2.0f) << c;
    EXPECT_EQ(get(f, c, 0).y, 0.0f);
  }
  // Tightness 1, local: cosine of the angle times the fall-off to length 2.
  VectorField g(5, 5, 1);
  g.add_angular_wind(1.0f, 0.0f, 0.0f, 2.0f, 0.0f, 1.0f, true);
  EXPECT_FLOAT_EQ(get(g, 1, 0).x, 0.5f);   // dead ahead, half way
  EXPECT_EQ(get(g, 0, 1).x, 0.0f);         // at right angles
  EXPECT_FLOAT_EQ(get(g, 1, 1).x, std::sqrt(0.5f) * (1.0f - std::sqrt(2.0f) / 2.0f));
  EXPECT_EQ(get(g, 2, 0).x, 0.0f);         // at the length: nothing
  // Equal end points add nothing but still refresh a type-2 border.
  VectorField h(3, 3, 2);
  put(h, 1, 1, 4.0f, 0.0f);
  h.add_angular_wind(5.0f, 1.0f, 1.0f, 1.0f, 1.0f, 0.0f, false);
  EXPECT_EQ(get(h, 1, 1).x, 4.0f);
  EXPECT_EQ(get(h, 0, 1).x, 4.0f);
}

TEST(VectorField, VortexAndSource) {
  VectorField v(5, 5, 2), s(5, 5, 2);
  v.add_vortex(1.0f, 3.0f, 3.0f, 2.0f, 1.0f);
  s.add_divergence(1.0f, 3.0f, 3.0f, 2.0f, 1.0f);
  // Centre cell: nothing; at or beyond the radius: nothing.
  EXPECT_EQ(get(v, 3, 3).x, 0.0f);
  EXPECT_EQ(get(v, 3, 3).y, 0.0f);
  EXPECT_EQ(get(v, 5, 3).y, 0.0f);
  EXPECT_EQ(get(s, 1, 3).x, 0.0f);
  // One cell right of the centre: half strength, turning anticlockwise
  // for the vortex, outwards for the source.
  EXPECT_EQ(get(v, 4, 3).x, 0.0f);
  EXPECT_FLOAT_EQ(get(v, 4, 3).y, 0.5f);
  EXPECT_FLOAT_EQ(get(s, 4, 3).x, 0.5f);
  EXPECT_FLOAT_EQ(get(s, 3, 2).y, -0.5f);
  EXPECT_FLOAT_EQ(get(v, 3, 4).x, -0.5f);
  // A negative strength makes a sink; y_scale stretches rows.
  VectorField k(5, 5, 2);
  k.add_divergence(-1.0f, 3.0f, 3.0f, 2.0f, 2.0f);
  EXPECT_EQ(get(k, 3, 4).y, 0.0f);  // row distance 2 reaches the radius
  EXPECT_FLOAT_EQ(get(k, 4, 3).x, -0.5f);
  // The border follows the interior on type 2.
  EXPECT_EQ(get(s, 0, 3).x, get(s, 1, 3).x);
}

TEST(VectorField, GaussianRandomRectangles) {
  VectorField f(4, 3, 2);
  f.add_random_vector_rectangle(1, 1, 4, 3, 2.0f);
  std::vector<float> once(f.x_values, f.x_values + 30);
  // The draws, written out: angle then Gaussian length, cell by cell.
  MTRandom g(54321);
  for (int r = 1; r <= 3; r++)
    for (int c = 1; c <= 4; c++) {
      double theta = 6.283185 * g.double_random();
      double m = g.double_gaussian_random_in_range(0.0, 2.0);
      EXPECT_EQ(get(f, c, r).x, (float)(m * std::cos(theta)));
      EXPECT_EQ(get(f, c, r).y, (float)(m * std::sin(theta)));
    }
  EXPECT_EQ(get(f, 0, 0).x, 0.0f);
  // Same seed, same vectors: a second call doubles them.
  f.add_random_vector_rectangle(1, 1, 4, 3, 2.0f);
  for (int i = 0; i < 30; i++) EXPECT_FLOAT_EQ(f.x_values[i], 2.0f * once[i]);
}

TEST(VectorField, KolmogorovRectanglesBuildOnceAndAdvanceInTime) {
  VectorField f(6, 6, 2);
  f.add_kolmogorov_random_vector_rectangle(1, 1, 6, 6, 1.0f, 0.0f);
  ASSERT_NE(f.kolmogorov_field, nullptr);
  KRVFT* built = f.kolmogorov_field;
  EXPECT_EQ(built->half_size, 32);
  EXPECT_EQ(built->seed, 12345);
  // Later settings do not touch the existing field.
  f.set_kolmogorov_seed(7);
  f.set_kolmogorov_k_inertial(9.0f);
  KRVFT ref;
  ref.set_parameters(0.0, 12345, 32, 4.0, 1.0);
  double vx, vy, vz;
  // Positions are cell * (1 / (width + 1)) in float, as the field takes them.
  const float step = 1.0f / 7.0f;
  ref.vector_at_norm_pos(3.0f * step, 2.0f * step, 0.0, 0.0, vx, vy, vz);
  EXPECT_FLOAT_EQ(get(f, 3, 2).x, (float)vx);
  EXPECT_FLOAT_EQ(get(f, 3, 2).y, (float)vy);
  f.add_kolmogorov_random_vector_rectangle(1, 1, 6, 6, 1.0f, 0.5f);
  EXPECT_EQ(f.kolmogorov_field, built);
  EXPECT_EQ(f.kolmogorov_field->seed, 12345);
}

TEST(VectorField, SamplingPerLayout) {
  // Type 1 wraps: width 8, x = -0.25 uses columns 7 and 0 with t = 0.75.
  VectorField p(8, 1, 1);
  for (int c = 0; c < 8; c++) put(p, c, 0, (float)c, 0.0f);
  float vx, vy;
  p.evaluate(-0.25f, 0.0f, vx, vy, false);
  EXPECT_FLOAT_EQ(vx, 0.25f * 7.0f + 0.75f * 0.0f);
  p.evaluate(8.5f, 0.0f, vx, vy, false);  // one period on
  EXPECT_FLOAT_EQ(vx, 0.5f);

  // Type 2 clamps to 0.5 .. width + 0.5: x = 0 samples columns 0 and 1 at 0.5.
  VectorField f(4, 4, 2);
  for (int r = 0; r < 6; r++)
    for (int c = 0; c < 6; c++) put(f, c, r, (float)c, (float)r);
  f.evaluate(0.0f, 2.0f, vx, vy, false);
  EXPECT_FLOAT_EQ(vx, 0.5f);
  EXPECT_FLOAT_EQ(vy, 2.0f);
  f.evaluate(100.0f, 2.0f, vx, vy, false);
  EXPECT_FLOAT_EQ(vx, 4.5f);
  f.evaluate_at_normalized_pos(0.0f, 0.0f, vx, vy, false);
  EXPECT_EQ(vx, 1.0f);
  EXPECT_EQ(vy, 1.0f);
  // Catmull-Rom is exact on a linear ramp away from the edges.
  f.evaluate(2.3f, 2.6f, vx, vy, true);
  EXPECT_NEAR(vx, 2.3f, 1e-5f);
  EXPECT_NEAR(vy, 2.6f, 1e-5f);
}

TEST(VectorField, FftRoundTripAndRefusals) {
  FFTConvolver conv;
  VectorField f(64, 64, 1);
  for (int r = 0; r < 64; r++)
    for (int c = 0; c < 64; c++) put(f, c, r, std::sin(0.2f * c * r), std::cos(0.1f * c) * r);
  std::vector<float> x(f.x_values, f.x_values + 4096), y(f.y_values, f.y_values + 4096);
  ASSERT_TRUE(f.forward_FFT(&conv));
  f.set(0.0f, 0.0f);
  ASSERT_TRUE(f.inverse_FFT(&conv));
  for (int i = 0; i < 4096; i++) {
    ASSERT_NEAR(f.x_values[i], x[i], 1e-4f) << i;
    ASSERT_NEAR(f.y_values[i], y[i], 1e-3f) << i;
  }
  VectorField t2(64, 64, 2), odd(96, 96, 1);
  EXPECT_FALSE(t2.forward_FFT(&conv));
  EXPECT_FALSE(odd.forward_FFT(&conv));
  EXPECT_FALSE(f.forward_FFT(nullptr));
  EXPECT_FALSE(odd.inverse_FFT(&conv));
}

TEST(VectorField, CopyRangeAndDump) {
  VectorField a(2, 1, 2), b(2, 1, 2), c(3, 1, 2), d(2, 1, 1);
  put(a, 1, 1, -3.0f, 4.0f);
  put(a, 2, 1, 5.0f, -1.0f);
  EXPECT_TRUE(b.copy(&a));
  EXPECT_FALSE(c.copy(&a));
  EXPECT_FALSE(d.copy(&a));  // other layout
  float xmin, xmax, ymin, ymax;
  b.get_range(xmin, xmax, ymin, ymax);
  EXPECT_EQ(xmin, -3.0f);
  EXPECT_EQ(xmax, 5.0f);
  EXPECT_EQ(ymin, -1.0f);
  EXPECT_EQ(ymax, 4.0f);

  kxtest::TempDir dir;
  ASSERT_TRUE(b.dump((dir / "v.txt").c_str()));
  std::string s = kxtest::read_file(dir / "v.txt");
  int lines = 0;
  for (char ch : s) lines += ch == '\n';
  EXPECT_EQ(lines, 12);
  EXPECT_NE(s.find("    1     1 -3.000000 4.000000\n"), std::string::npos);
  ASSERT_TRUE(d.dump((dir / "d.txt").c_str()));
  EXPECT_EQ(kxtest::read_file(dir / "d.txt"), "    0     0 0.000000 0.000000\n    1     0 0.000000 0.000000\n");
  EXPECT_FALSE(b.dump((dir / "no/such.txt").c_str()));
}

TEST(VectorFieldImages, MagnitudeImageAndItsCache) {
  VectorField f(3, 1, 2);
  put(f, 1, 1, 3.0f, 4.0f);  // the longest vector
  put(f, 2, 1, 0.0f, 2.5f);  // half of it
  put(f, 0, 1, 100.0f, 0);   // border: never counted
  EXPECT_EQ(f.magnitude_image(true, 2), nullptr);
  image_data* img = f.magnitude_image(true, 0);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->width, 3);
  EXPECT_EQ(img->type, 0);
  const unsigned expect[3][3] = {{0, 0, 255}, {0, 255, 0}, {255, 0, 0}};
  for (int c = 0; c < 3; c++)
    for (int k = 0; k < 3; k++) EXPECT_EQ(sample(img, c, 0, k), expect[c][k]) << c << "," << k;
  image_data_delete(img);
  EXPECT_EQ(f.magnitude_range_max, 5.0f);
  EXPECT_EQ(f.magnitude_range_min, 0.0f);
  EXPECT_FALSE(f.vector_range_valid);  // separate caches

  // Doubled field, stale cache: colours against the old maximum.
  put(f, 1, 1, 6.0f, 8.0f);
  put(f, 2, 1, 0.0f, 5.0f);
  img = f.magnitude_image(false, 1);
  EXPECT_EQ(sample(img, 0, 0, 2), 65535u);  // clamps at 1
  EXPECT_EQ(sample(img, 1, 0, 2), 65535u);  // 5 of old 5: now the top
  image_data_delete(img);
  img = f.magnitude_image(true, 1);
  EXPECT_EQ(sample(img, 1, 0, 1), 65535u);  // back to half
  image_data_delete(img);

  VectorField still(2, 2, 2);
  img = still.magnitude_image(true, 0);
  for (int k = 0; k < 3; k++) EXPECT_EQ(sample(img, 0, 0, k), 255u);
  image_data_delete(img);
}

TEST(VectorFieldImages, VectorImageColoursByDirection) {
  VectorField f(3, 1, 2);
  put(f, 1, 1, 1.0f, 0.0f);  // M = 1: full right
  put(f, 2, 1, 0.0f, -0.5f); // half down
  image_data* img = f.vector_image(true, 0);
  ASSERT_NE(img, nullptr);
  // (x/(2m) + 0.5) w, 0.5 w, (y/(2m) + 0.5) w with m = |v|/M, w = m/M.
  EXPECT_EQ(sample(img, 0, 0, 0), 255u);
  EXPECT_EQ(sample(img, 0, 0, 1), 128u);
  EXPECT_EQ(sample(img, 0, 0, 2), 128u);
  EXPECT_EQ(sample(img, 1, 0, 0), (unsigned)(0.25f * 255 + 0.5f));
  EXPECT_EQ(sample(img, 1, 0, 1), (unsigned)(0.25f * 255 + 0.5f));
  EXPECT_EQ(sample(img, 1, 0, 2), 0u);
  // A zero vector while M is not zero: channels 1 and 3 full, 2 empty.
  EXPECT_EQ(sample(img, 2, 0, 0), 255u);
  EXPECT_EQ(sample(img, 2, 0, 1), 0u);
  EXPECT_EQ(sample(img, 2, 0, 2), 255u);
  image_data_delete(img);

  // Type 1 uses the magnitude ramp.
  VectorField p(2, 1, 1);
  put(p, 0, 0, 0.0f, 2.0f);
  img = p.vector_image(true, 0);
  EXPECT_EQ(sample(img, 0, 0, 2), 255u);
  EXPECT_EQ(sample(img, 1, 0, 0), 255u);
  image_data_delete(img);
}

TEST(VectorFieldImages, AbortOnTheFirstRowOfAType2Field) {
  VectorField f(2, 3, 2);
  AbortProbe stop;
  stop.stop_at = 1;
  f.set_mp_exec(&stop, nullptr);
  f.set_abort_test(nullptr, probe_abort);
  image_data* img = f.vector_image(true, 0);
  ASSERT_NE(img, nullptr);
  image_data_delete(img);
  EXPECT_EQ(stop.polls, 1);
  // The drawing loops poll too, and still refresh the border after an abort.
  AbortProbe count;
  f.set_mp_exec(&count, nullptr);
  put(f, 1, 1, 3.0f, 0.0f);
  f.add_vortex(1.0f, 1.0f, 1.0f, 2.0f, 1.0f);
  EXPECT_EQ(count.polls, 3);
  AbortProbe stop2;
  stop2.stop_at = 1;
  f.set_mp_exec(&stop2, nullptr);
  put(f, 0, 1, -9.0f, 0.0f);
  f.add_divergence(1.0f, 1.0f, 1.0f, 2.0f, 1.0f);
  EXPECT_EQ(get(f, 0, 1).x, 3.0f);
}
