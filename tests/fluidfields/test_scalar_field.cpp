// ScalarField: layouts, sampling, rectangles, whole-field arithmetic, the
// square FFT pair, dumps and the display images.
#include <gtest/gtest.h>

#include <cmath>
#include <array>
#include <cstring>
#include <vector>
#include <string>

#include "FFTConvolver.h"
#include "fluidlibcore.h"
#include "imagelib.h"
#include "kxtest.h"

namespace {

// Takes storage coordinates, not interior ones. Type 2 keeps a one-cell border on each side, so
// its rows are width + 2 long and its first interior cell is (1, 1); type 1 has no border and
// starts at (0, 0). In a 3 x 1 type 2 field, (1, 1) is values[1 * 5 + 1] = values[6]. Nothing
// checks the range.
float& cell(ScalarField& f, int c, int r) {
  int stride = f.grid_type == 2 ? f.width + 2 : f.width;
  return f.values[r * stride + c];
}

// Counts newline characters, so a last line without one would not be counted.
int count_lines(const std::string& s) {
  int n = 0;
  for (char ch : s) n += ch == '\n';
  return n;
}

// Steps by the image's own row_bytes and pixel_bytes, so padded rows are read correctly. Type 0 is
// read as 8-bit channels and any other type as 16-bit ones, which covers the two depths these
// tests draw.
unsigned sample(image_data* img, int col, int row, int ch) {
  const uint8_t* p = (const uint8_t*)img->data + row * img->row_bytes + col * img->pixel_bytes;
  return img->type == 0 ? p[ch] : ((const uint16_t*)p)[ch];
}

// Counts its polls; answers "abort" once the count reaches `stop_at`.
struct AbortProbe {
  // The default limit is far above the number of polls in any test here, so a probe left alone
  // just counts.
  int polls = 0;
  int stop_at = 1 << 30;
};
// `user` is the pointer given to set_mp_exec, not the first argument of set_abort_test, which the
// tests leave null. The count goes up before the comparison, so stop_at = 1 aborts on the very
// first poll.
int probe_abort(void* user) {
  AbortProbe* p = (AbortProbe*)user;
  return ++p->polls >= p->stop_at;
}

}  // namespace

TEST(ScalarField, ConstructionBoundsAndLabel) {
  ScalarField tiny(0, -3, 2);  // sizes below 1 become 1
  EXPECT_EQ(tiny.width, 1);
  EXPECT_EQ(tiny.height, 1);
  int x0, x1, bx, y0, y1, by;
  tiny.get_bounds(x0, x1, bx, y0, y1, by);
  // Each axis gives its first interior index, one past its last, and its border width. One
  // interior cell inside a border is therefore 1, 2, 1, while the 8-wide type 1 field below gives
  // 0, 8, 0.
  EXPECT_EQ((std::array<int, 6>{x0, x1, bx, y0, y1, by}), (std::array<int, 6>{1, 2, 1, 1, 2, 1}));
  float dx, dy;
  tiny.get_steps(dx, dy);
  EXPECT_EQ(dx, 1.0f);
  EXPECT_EQ(dy, 1.0f);
  // A 1 x 1 type 2 field stores 3 x 3 cells, and all nine start at zero.
  for (int i = 0; i < 9; i++) EXPECT_EQ(tiny.values[i], 0.0f);
  EXPECT_EQ(tiny.spectrum_width, -1);

  ScalarField periodic(8, 4, 1);
  periodic.get_bounds(x0, x1, bx, y0, y1, by);
  EXPECT_EQ((std::array<int, 6>{x0, x1, bx, y0, y1, by}), (std::array<int, 6>{0, 8, 0, 0, 4, 0}));
  periodic.get_steps(dx, dy);
  EXPECT_EQ(dx, 0.125f);
  EXPECT_EQ(dy, 0.25f);

  std::string longer(200, 'q');
  // The label keeps at most 127 characters; a longer one is cut, not refused.
  tiny.set_label(longer.c_str());
  EXPECT_EQ(std::string(tiny.get_label()), longer.substr(0, 127));

  // Only the two layouts exist: another type is an empty field, not a crash.
  ScalarField bogus(4, 4, 3);
  EXPECT_EQ(bogus.values, nullptr);
  EXPECT_FALSE(bogus.copy(&tiny));
}

TEST(ScalarField, SetNormalizeAndRange) {
  ScalarField f(3, 2, 2);
  EXPECT_EQ(f.set(5.0f), 5.0f);
  EXPECT_EQ(cell(f, 0, 0), 5.0f);  // the border too
  // Both result pointers may be null. Only the interior is rescaled, which is why the border cells
  // still hold 5 afterwards.
  f.normalize(nullptr, nullptr);
  EXPECT_EQ(cell(f, 0, 0), 5.0f);
  EXPECT_EQ(cell(f, 4, 3), 5.0f);
  EXPECT_EQ(cell(f, 1, 1), 0.0f);  // (v - min) * 1e7 with max == min

  // Interior 2..4: 2 -> 0, 4 -> 2 / (2 + 1e-7).
  ScalarField g(2, 1, 2);
  // Leaves 100 in the border while both interior cells are overwritten, so a minimum of 2 and a
  // maximum of 4 show that normalize ignores the border.
  g.set(100.0f);
  cell(g, 1, 1) = 2.0f;
  cell(g, 2, 1) = 4.0f;
  float mn = 0, mx = 0;
  g.normalize(&mn, &mx);
  EXPECT_EQ(mn, 2.0f);
  EXPECT_EQ(mx, 4.0f);
  EXPECT_EQ(cell(g, 1, 1), 0.0f);
  // Repeats the arithmetic in the same order, a double reciprocal rounded to float and then
  // multiplied, because the comparison is exact. The added 1e-7 keeps the top value just under 1.
  EXPECT_EQ(cell(g, 2, 1), 2.0f * (float)(1.0 / (2.0 + 1e-7)));
  EXPECT_LT(cell(g, 2, 1), 1.0f);

  float lo, hi;
  g.add(1.0f);
  // add() reaches the border as well: 100 becomes 101 there, while the interior minimum goes from
  // 0 to 1.
  g.get_range(lo, hi);  // border included
  EXPECT_FLOAT_EQ(lo, 1.0f);
  EXPECT_FLOAT_EQ(hi, 101.0f);
}

TEST(ScalarField, RectanglesOrderAndClampTheirCorners) {
  ScalarField f(32, 32, 2);
  // The corners come in reversed and partly negative. Sorted and clamped they span 0 to 10 on both
  // axes, ends included, so 11 x 11 = 121 cells are set, border cells among them.
  EXPECT_EQ(f.set_rectangle(10, 10, -4, -4, 1.0f), 1.0f);
  int set = 0;
  for (int r = 0; r < 34; r++)
    for (int c = 0; c < 34; c++) {
      bool inside = r <= 10 && c <= 10;
      EXPECT_EQ(cell(f, c, r), inside ? 1.0f : 0.0f) << c << "," << r;
      set += inside;
    }
  EXPECT_EQ(set, 121);

  // Wholly outside still reaches the edge cells next to it (border on type 2).
  ScalarField g(4, 4, 1);
  // Columns 10 and 20 both clamp to 3, the last column, so the rectangle shrinks to one column
  // over rows 1 and 2 instead of vanishing.
  g.set_rectangle(10, 1, 20, 2, 3.0f);
  EXPECT_EQ(cell(g, 3, 1), 3.0f);
  EXPECT_EQ(cell(g, 3, 2), 3.0f);
  EXPECT_EQ(cell(g, 2, 1), 0.0f);
}

TEST(ScalarField, BilinearSamplingPerLayout) {
  ScalarField f(4, 3, 2);
  // Each stored cell holds 10 * row + column, so a sampled value tells which position was really
  // read.
  for (int r = 0; r < 5; r++)
    for (int c = 0; c < 6; c++) cell(f, c, r) = (float)(10 * r + c);
  struct Case {
    float x, y, expect;
    const char* why;
  } cases[] = {
      {1.0f, 1.0f, 11.0f, "a stored cell exactly"},
      {1.5f, 2.25f, 24.0f, "bilinear inside: 10*2.25 + 1.5"},
      {-3.0f, 1.0f, 10.0f, "left of the grid: column 0, fraction 0"},
      {9.0f, 1.0f, 10.0f + 4.999f, "right of the grid: columns 4, 5, fraction 0.999"},
      {0.0f, 0.0f, 0.0f, "corner"},
  };
  for (const Case& c : cases) {
    float out = -1;
    // The flags choose cubic instead of bilinear sampling, then clamping of the result; the last
    // two arguments are the clamp's limits and do not matter while it is off.
    EXPECT_TRUE(f.evaluate(c.x, c.y, out, false, false, 0, 0));
    EXPECT_NEAR(out, c.expect, 1e-4f) << c.why;
  }
  float out;
  // Normalised (0, 0) maps to storage position (1, 1). Cubic sampling gives the same 11 because
  // the spline passes through its nodes.
  f.evaluate_at_normalized_pos(0.0f, 0.0f, out, false, false, 0, 0);
  EXPECT_EQ(out, 11.0f);  // the first interior cell
  f.evaluate_at_normalized_pos(0.0f, 0.0f, out, true, false, 0, 0);
  EXPECT_EQ(out, 11.0f);

  // Type 1 clamps its indices but keeps the unclamped fraction.
  ScalarField p(4, 1, 1);
  for (int c = 0; c < 4; c++) cell(p, c, 0) = (float)c;
  p.evaluate(-0.25f, 0.0f, out, false, false, 0, 0);
  EXPECT_EQ(out, 0.0f);  // both indices at column 0
  p.evaluate(1.25f, 0.0f, out, false, false, 0, 0);
  EXPECT_FLOAT_EQ(out, 1.25f);
  p.evaluate_at_normalized_pos(0.0f, 0.0f, out, false, false, 0, 0);
  EXPECT_EQ(out, 1.0f);  // storage position (1, 1), row clamped
}

TEST(ScalarField, CubicSamplingAndClamp) {
  // Catmull-Rom reproduces a linear ramp exactly between inner nodes.
  ScalarField f(6, 6, 2);
  // The position sampled below needs columns 2 to 5 and rows 1 to 4, all of them stored, so no
  // edge handling disturbs the ramp.
  for (int r = 0; r < 8; r++)
    for (int c = 0; c < 8; c++) cell(f, c, r) = 2.0f * c + 3.0f * r;
  float out;
  f.evaluate(3.4f, 2.7f, out, true, false, 0, 0);
  EXPECT_NEAR(out, 2.0f * 3.4f + 3.0f * 2.7f, 1e-4f);
  // A peak: the spline overshoots the linear blend's value at the midpoint.
  ScalarField g(6, 1, 2);
  cell(g, 3, 1) = 1.0f;
  cell(g, 3, 0) = cell(g, 3, 2) = 1.0f;
  float lin, cub;
  g.evaluate(3.5f, 1.0f, lin, false, false, 0, 0);
  // Column 3 holds 1 and column 4 holds 0. The slope at column 3 is (0 - 0) / 2 = 0 and at column
  // 4 (0 - 1) / 2 = -0.5; h11(.5) is -0.125, which adds 0.0625 to the linear 0.5.
  g.evaluate(3.5f, 1.0f, cub, true, false, 0, 0);
  EXPECT_FLOAT_EQ(lin, 0.5f);
  EXPECT_FLOAT_EQ(cub, 0.5625f);  // h00(.5) + h11(.5) * (0 - 1) / 2

  // Clamping: NaN and values below lo become lo, above hi become hi.
  ScalarField h(2, 2, 2);
  // NaN fails every ordered comparison, so a clamp that only asked "below lo?" and "above hi?"
  // would let it through.
  h.set(NAN);
  h.evaluate(1.5f, 1.5f, out, false, true, 0.0f, 1.0f);
  EXPECT_EQ(out, 0.0f);
  h.set(7.0f);
  h.evaluate(1.5f, 1.5f, out, false, true, 0.0f, 1.0f);
  EXPECT_EQ(out, 1.0f);
}

TEST(ScalarField, CellByCellCombinations) {
  ScalarField a(3, 1, 2), b(3, 1, 2), wrong(2, 1, 2), other_layout(3, 1, 1);
  a.set(2.0f);
  cell(b, 1, 1) = 0.0f;
  cell(b, 2, 1) = 1e-9f;
  cell(b, 3, 1) = 1e-7f;
  // The time replaces a cell's value where b exceeds a small threshold: 1e-7 passes and gives 7,
  // not 2 + 7, while 0 and 1e-9 leave the 2 alone.
  EXPECT_TRUE(a.add_time_field(&b, 7.0f));
  EXPECT_EQ(cell(a, 1, 1), 2.0f);
  EXPECT_EQ(cell(a, 2, 1), 2.0f);
  EXPECT_EQ(cell(a, 3, 1), 7.0f);

  b.set(3.0f);
  // Adds b times the factor, 2 + 3 * 0.5 = 3.5. The border of b holds 3 too, yet the border of a
  // keeps its 2.
  EXPECT_TRUE(a.add_field(&b, 0.5f));
  EXPECT_EQ(cell(a, 1, 1), 3.5f);
  EXPECT_EQ(cell(a, 0, 0), 2.0f);  // border untouched
  EXPECT_TRUE(a.multiply_field(&b));
  EXPECT_EQ(cell(a, 1, 1), 10.5f);

  EXPECT_FALSE(a.multiply_field(&wrong));
  EXPECT_FALSE(a.add_field(&wrong, 1.0f));
  EXPECT_FALSE(a.copy(&wrong));
  // Same size, other layout: refused rather than read past the smaller array.
  EXPECT_FALSE(a.copy(&other_layout));
  EXPECT_FALSE(a.add_field(&other_layout, 1.0f));
  // A refused call changes nothing: the 10.5 from the multiplication is still there after five
  // refusals.
  EXPECT_EQ(cell(a, 1, 1), 10.5f);

  ScalarField c(3, 1, 2);
  EXPECT_TRUE(c.copy(&a));
  // 15 is (3 + 2) * (1 + 2), so copy() carries the border along with the interior.
  EXPECT_EQ(std::memcmp(c.values, a.values, 15 * sizeof(float)), 0);
}

TEST(ScalarField, ForwardAndInverseFftRoundTrip) {
  FFTConvolver conv;
  ScalarField f(64, 64, 1);
  // The r * c term makes rows and columns differ, so a result that came back transposed would be
  // caught.
  for (int r = 0; r < 64; r++)
    for (int c = 0; c < 64; c++) cell(f, c, r) = std::sin(0.3f * c) + std::cos(0.17f * r * c);
  std::vector<float> before(f.values, f.values + 4096);
  ASSERT_TRUE(f.forward_FFT(&conv));
  ASSERT_NE(f.spectrum, nullptr);
  EXPECT_EQ(f.spectrum_width, 64);
  // DC term: the plain sum of the values.
  double sum = 0;
  for (float v : before) sum += v;
  // The forward transform is unscaled, so the division by 4096 that restores the original values
  // belongs to the inverse.
  EXPECT_NEAR(f.spectrum[0].re, sum, 1e-2);
  // Wipes the values but leaves the spectrum, so what the inverse writes can only come from the
  // spectrum.
  f.set(0.0f);
  ASSERT_TRUE(f.inverse_FFT(&conv));
  for (int i = 0; i < 4096; i++) ASSERT_NEAR(f.values[i], before[i], 1e-4f) << i;

  struct Case {
    int w, h, type;
  } refused[] = {{64, 64, 2}, {96, 96, 1}, {64, 32, 1}};
  // One case for each refusal: a bordered layout, a side that is not a power of two, and a field
  // that is not square.
  for (const Case& c : refused) {
    ScalarField g(c.w, c.h, c.type);
    EXPECT_FALSE(g.forward_FFT(&conv)) << c.w << "x" << c.h << " type " << c.type;
  }
  EXPECT_FALSE(f.forward_FFT(nullptr));
  ScalarField never(8, 8, 1);
  EXPECT_FALSE(never.inverse_FFT(&conv));  // no spectrum yet
}

TEST(ScalarField, DumpWritesEveryStoredCell) {
  kxtest::TempDir dir;
  ScalarField two(2, 1, 2), one(2, 1, 1);
  cell(two, 1, 1) = 1.5f;
  ASSERT_TRUE(two.dump((dir / "two.txt").c_str()));
  ASSERT_TRUE(one.dump((dir / "one.txt").c_str()));
  std::string t = kxtest::read_file(dir / "two.txt");
  // The dump includes the border: (2 + 2) * (1 + 2) = 12 lines, against 2 for the borderless
  // field. Its indices are storage coordinates, so the first line is a border corner.
  EXPECT_EQ(count_lines(t), 12);
  EXPECT_EQ(t.substr(0, t.find('\n') + 1), "    0     0 0.000000\n");
  EXPECT_NE(t.find("    1     1 1.500000\n"), std::string::npos);
  EXPECT_EQ(count_lines(kxtest::read_file(dir / "one.txt")), 2);
  EXPECT_FALSE(two.dump((dir / "missing/x.txt").c_str()));
}

TEST(ScalarFieldImages, MagnitudeRampAndItsCache) {
  ScalarField f(3, 1, 2);
  cell(f, 1, 1) = 0.0f;
  cell(f, 2, 1) = 5.0f;
  cell(f, 3, 1) = 10.0f;
  cell(f, 0, 1) = 1000.0f;  // the border never counts
  // The arguments are recompute, use an explicit range, its two ends, and the depth (0 for 8-bit,
  // 1 for 16-bit). No recompute is asked for, but with no valid range cached yet the field
  // measures one anyway. The caller owns the image and must delete it.
  image_data* img = f.magnitude_image(false, false, 0, 0, 0);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->width, 3);
  EXPECT_EQ(img->channels, 3);
  // The ramp runs from red at the minimum through green halfway to blue at the maximum.
  const unsigned expect[3][3] = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
  for (int c = 0; c < 3; c++)
    for (int k = 0; k < 3; k++) EXPECT_EQ(sample(img, c, 0, k), expect[c][k]) << c << "," << k;
  image_data_delete(img);
  EXPECT_TRUE(f.range_valid);
  EXPECT_EQ(f.range_max, 10.0f);

  // The cache holds until a recompute is asked for.
  cell(f, 3, 1) = 20.0f;
  img = f.magnitude_image(false, false, 0, 0, 1);
  EXPECT_EQ(sample(img, 1, 0, 1), 65535u);  // 5 still mid-range
  image_data_delete(img);
  img = f.magnitude_image(true, false, 0, 0, 1);
  // With the maximum now 20, level 0.25 lies midway between red and green, so red is at half
  // strength.
  EXPECT_EQ(sample(img, 1, 0, 0), (unsigned)(0.5f * 65535 + 0.5f));  // 5 is now a quarter
  image_data_delete(img);
  // An explicit range neither reads nor writes the cache.
  img = f.magnitude_image(false, true, 0.0f, 5.0f, 0);
  EXPECT_EQ(sample(img, 1, 0, 2), 255u);
  image_data_delete(img);
  EXPECT_EQ(f.range_max, 20.0f);

  ScalarField flat(2, 2, 2);
  // With every value equal the level is 0, so the whole image is red.
  img = flat.magnitude_image(true, false, 0, 0, 0);
  for (int r = 0; r < 2; r++)
    for (int c = 0; c < 2; c++) EXPECT_EQ(sample(img, c, r, 0), 255u);
  image_data_delete(img);

  EXPECT_EQ(f.magnitude_image(true, false, 0, 0, 2), nullptr);
}

TEST(ScalarFieldImages, MonoAndColourMaps) {
  // Levels 0, 0.25, 0.75, 1 on a 4 x 1 field with range 0..1.
  ScalarField f(4, 1, 1);
  const float level[4] = {0.0f, 0.25f, 0.75f, 1.0f};
  for (int c = 0; c < 4; c++) cell(f, c, 0) = level[c] * (1.0f + 1e-7f);
  // A tent: the output rises from 0 to 1 at level 0.5 and falls back, so levels 0.25 and 0.75 both
  // give one half.
  float stops[3] = {0.0f, 0.5f, 1.0f}, vals[3] = {0.0f, 1.0f, 0.0f};
  image_data* img = f.magnitude_image_mono_map(0.0f, 1.0f, stops, vals, 3, 1);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(img->channels, 1);
  const float L = 65535.0f;
  EXPECT_EQ(sample(img, 0, 0, 0), 0u);
  EXPECT_NEAR(sample(img, 1, 0, 0), 0.5f * L, 2.0f);
  EXPECT_NEAR(sample(img, 2, 0, 0), 0.5f * L, 2.0f);
  EXPECT_EQ(sample(img, 3, 0, 0), 0u);
  image_data_delete(img);

  // End stops hold their values beyond them.
  float stops2[2] = {0.2f, 0.8f}, vals2[2] = {0.1f, 0.9f};
  img = f.magnitude_image_mono_map(0.0f, 1.0f, stops2, vals2, 2, 0);
  EXPECT_EQ(sample(img, 0, 0, 0), (unsigned)(0.1f * 255 + 0.5f));
  EXPECT_EQ(sample(img, 3, 0, 0), (unsigned)(0.9f * 255 + 0.5f));
  image_data_delete(img);

  // No stops: the level itself; the colour form makes it grey.
  img = f.magnitude_image_colour_map(0.0f, 1.0f, nullptr, nullptr, nullptr, nullptr, 0, 0);
  for (int k = 0; k < 3; k++) EXPECT_EQ(sample(img, 1, 0, k), 64u);
  image_data_delete(img);

  float c0[2] = {1, 0}, c1[2] = {0, 1}, c2[2] = {0.5f, 0.5f}, s01[2] = {0, 1};
  // The three channels have value arrays of their own but share the stops. Level 0.25 gives 0.75,
  // 0.25 and 0.5.
  img = f.magnitude_image_colour_map(0.0f, 1.0f, s01, c0, c1, c2, 2, 0);
  EXPECT_EQ(sample(img, 1, 0, 0), (unsigned)(0.75f * 255 + 0.5f));
  EXPECT_EQ(sample(img, 1, 0, 1), (unsigned)(0.25f * 255 + 0.5f));
  EXPECT_EQ(sample(img, 1, 0, 2), 128u);
  image_data_delete(img);

  EXPECT_EQ(f.magnitude_image_mono_map(0.0f, 1.0f, stops, vals, 3, 2), nullptr);
}

TEST(ScalarFieldImages, TransparencyForms) {
  // The layouts differ on purpose. Only width and height have to match, and interior cells are
  // paired, so storage (0, 0) of t goes with (1, 1) of f.
  ScalarField f(3, 1, 2), t(3, 1, 1);
  f.set(1.0f);  // level 1: beyond the last stop
  cell(t, 0, 0) = 0.0f;  // at tlo: opaque
  cell(t, 1, 0) = 0.5f;  // halfway: half
  cell(t, 2, 0) = 2.0f;  // beyond thi: transparent
  float stops[2] = {0.0f, 0.5f}, vals[2] = {0.0f, 0.8f};
  // Opacity falls linearly from 1 at tlo to 0 at thi and scales the mapped value: 0.8, then 0.5 *
  // 0.8, then 0.
  image_data* img = f.magnitude_image_mono_map_transp(0.0f, 1.0f, stops, vals, 2, &t, 0.0f, 1.0f, 0);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(sample(img, 0, 0, 0), (unsigned)(255 * 0.8f + 0.5f));
  EXPECT_EQ(sample(img, 1, 0, 0), (unsigned)(255 * 0.5f * 0.8f + 0.5f));
  EXPECT_EQ(sample(img, 2, 0, 0), 0u);
  image_data_delete(img);

  EXPECT_EQ(f.magnitude_image_mono_map_transp(0.0f, 1.0f, stops, vals, 2, &t, 0.5f, 0.5f, 0),
            nullptr);
  // The colour form takes equal ends as a step at tlo.
  cell(t, 0, 0) = 0.2f;
  // At a step, a cell equal to tlo is already transparent, unlike on the ramp above: 0.2 stays
  // opaque, while 0.5 and 2 go black.
  img = f.magnitude_image_colour_map_transp(0.0f, 1.0f, nullptr, nullptr, nullptr, nullptr, 0, &t,
                                            0.5f, 0.5f, 0);
  ASSERT_NE(img, nullptr);
  EXPECT_EQ(sample(img, 0, 0, 0), 255u);
  EXPECT_EQ(sample(img, 1, 0, 1), 0u);
  EXPECT_EQ(sample(img, 2, 0, 2), 0u);
  image_data_delete(img);

  // A transparency field of another size is refused, not overrun.
  ScalarField small(2, 1, 1);
  EXPECT_EQ(f.magnitude_image_colour_map_transp(0.0f, 1.0f, nullptr, nullptr, nullptr, nullptr, 0,
                                                &small, 0.0f, 1.0f, 0),
            nullptr);
}

TEST(ScalarFieldImages, Type2FieldsPollTheAbortTestOncePerRow) {
  ScalarField f(3, 4, 2), p(3, 4, 1);
  AbortProbe probe;
  f.set_mp_exec(&probe, nullptr);
  f.set_abort_test(nullptr, probe_abort);
  image_data* img = f.magnitude_image_mono_map(0.0f, 1.0f, nullptr, nullptr, 0, 0);
  ASSERT_NE(img, nullptr);
  image_data_delete(img);
  // Four interior rows give four polls; the two border rows add none.
  EXPECT_EQ(probe.polls, 4);

  AbortProbe stop_first;
  stop_first.stop_at = 1;
  f.set_mp_exec(&stop_first, nullptr);
  img = f.magnitude_image(true, false, 0, 0, 0);
  ASSERT_NE(img, nullptr);  // handed back, with no row written
  image_data_delete(img);
  // The first abort answer ends the drawing, with no further polls for the remaining rows.
  EXPECT_EQ(stop_first.polls, 1);

  AbortProbe never;
  p.set_mp_exec(&never, nullptr);
  p.set_abort_test(nullptr, probe_abort);
  img = p.magnitude_image(true, false, 0, 0, 0);
  image_data_delete(img);
  EXPECT_EQ(never.polls, 0);  // type 1 never polls
}
