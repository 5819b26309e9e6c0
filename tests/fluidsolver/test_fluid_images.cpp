// The image layer: images into slots and back, the texture warps and
// sources, the blur-and-fade, field images and the over-composites.
#include <cmath>
#include <memory>

#include "KxImage.h"
#include "fluid_test_util.h"

using fluidtest::at;
using fluidtest::ux;

namespace {

// Each helper hands ownership to the test through a unique_ptr, and the tests pass the raw pointer
// on with get(). An image must therefore stay in scope for as long as a call works on it.
std::unique_ptr<ImageKx> image(int w, int h, PixelKx fill) {
  auto img = std::make_unique<ImageKx>(w, h);
  img->Fill(fill.r, fill.g, fill.b, fill.a);
  return img;
}

// Red grows by 1500 a column and 700 a row, so no two pixels of the sizes used here share a value
// and a misplaced sample shows up. The largest, 12 by 10, ends at 1000 + 16500 + 6300 = 23800,
// below the 32767 of full scale.
std::unique_ptr<ImageKx> pattern(int w, int h) {
  auto img = std::make_unique<ImageKx>(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      // Smooth, so that a sample a hair off a pixel centre stays within 1.
      const auto v = static_cast<unsigned short>(1000 + x * 1500 + y * 700);
      img->rows[y][x] = PixelKx{v, static_cast<unsigned short>(v / 2), 300, 32767};
    }
  return img;
}

// Compares all four channels exactly. A failed EXPECT_TRUE around it prints no values, so callers
// stream the position or the channels themselves.
bool same(const PixelKx& a, const PixelKx& b) { return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a; }

}  // namespace

TEST(FluidImage, RgbaInsertAndExtractRoundTrip) {
  FluidFlow f(8, 6, 2, 0, 0);
  int s[4];
  // All four slots get the same label. The slot number alone tells them apart, and the position in
  // s decides which channel a slot carries.
  for (int& i : s) i = f.create_scalar_field("c");
  auto white = image(8, 6, {32767, 32767, 32767, 32767});
  ASSERT_TRUE(f.insert_imageKx_RGBA_as_scalars(white.get(), s[0], s[1], s[2], s[3], 1.0f, false));
  // A channel is divided by 32768, not 32767, so full white lands just under 1. Both numbers are
  // exact in a float, which is why this compares with EXPECT_EQ.
  for (int i : s) EXPECT_EQ(at(f.scalar_fields[i], 3, 3), 32767.0f / 32768.0f);
  EXPECT_EQ(at(f.scalar_fields[s[0]], 0, 0), 32767.0f / 32768.0f) << "the border repeats the edge";
  auto out = image(8, 6, {0, 0, 0, 0});
  ASSERT_TRUE(f.extract_imageKx_from_scalars(out.get(), s[0], s[1], s[2], s[3]));
  EXPECT_TRUE(same(out->rows[2][5], PixelKx{32767, 32767, 32767, 32767}));

  // Field values to channels: clamped, rounded, NaN as 0.
  struct {
    float v;
    // Going out, 1.0 becomes 32768, one step more than the 32767 a white pixel brings in. A value
    // of 1.5 is limited to the same 32768, and 0.5 gives 0.5 x 32768 = 16384.
    unsigned short expect;
  } cases[] = {{1.5f, 32768}, {1.0f, 32768}, {-0.2f, 0}, {NAN, 0}, {0.5f, 16384}};
  for (const auto& c : cases) {
    for (int i : s) f.scalar_fields[i]->set(c.v);
    ASSERT_TRUE(f.extract_imageKx_from_scalars(out.get(), s[0], s[1], s[2], s[3]));
    // Red and alpha come from the first and the last slot, so the conversion is checked at both
    // ends of the channel order.
    EXPECT_EQ(out->rows[1][1].r, c.expect) << c.v;
    EXPECT_EQ(out->rows[1][1].a, c.expect) << c.v;
  }
}

TEST(FluidImage, LuminanceInsertionGainCentreAndAdd) {
  FluidFlow f(4, 4, 2, 0, 0);
  const int s = f.create_scalar_field("lum");
  auto white = image(4, 4, {32767, 32767, 32767, 0});
  auto black = image(4, 4, {0, 0, 0, 32767});
  ASSERT_TRUE(f.insert_imageKx_LUM_as_scalar(white.get(), s, 2.0f, false, false));
  // The divisor 98304 is 3 x 32768: the three colours are averaged, scaled to 1 and multiplied by
  // the gain of 2, giving about 1.9999. White has alpha 0 here and black has full alpha, so an
  // alpha that leaked into the luminance would change the results.
  EXPECT_FLOAT_EQ(at(f.scalar_fields[s], 2, 2), 2.0f * 3 * 32767 / 98304);
  ASSERT_TRUE(f.insert_imageKx_LUM_as_scalar(white.get(), s, 2.0f, false, false));
  EXPECT_FLOAT_EQ(at(f.scalar_fields[s], 2, 2), 2.0f * 3 * 32767 / 98304) << "add false replaces";
  ASSERT_TRUE(f.insert_imageKx_LUM_as_scalar(white.get(), s, 2.0f, false, true));
  EXPECT_FLOAT_EQ(at(f.scalar_fields[s], 2, 2), 4.0f * 3 * 32767 / 98304) << "add true adds";
  ASSERT_TRUE(f.insert_imageKx_LUM_as_scalar(white.get(), s, 2.0f, true, false));
  // Centring takes away 49152, half of 98304, before the gain is applied. White gives 2 x 49149 /
  // 98304, just under 1, and black gives 2 x -49152 / 98304 = -1 exactly.
  EXPECT_FLOAT_EQ(at(f.scalar_fields[s], 2, 2), 2.0f * (3 * 32767 - 49152) / 98304);
  ASSERT_TRUE(f.insert_imageKx_LUM_as_scalar(black.get(), s, 2.0f, true, false));
  EXPECT_FLOAT_EQ(at(f.scalar_fields[s], 4, 1), -1.0f);

  // Refused slots change nothing.
  for (int bad : {16, -1, 3}) {
    // Slot 16 is past the table, -1 is before it, and 3 is in range but empty, because only one
    // slot has been created.
    EXPECT_FALSE(f.insert_imageKx_LUM_as_scalar(white.get(), bad, 1.0f, false, false)) << bad;
    EXPECT_FALSE(f.insert_imageKx_RGBA_as_scalars(white.get(), s, s, bad, s, 1.0f, false)) << bad;
    EXPECT_FALSE(f.extract_imageKx_from_scalars(white.get(), s, bad, s, s)) << bad;
  }
  // The -1 left by the black image is still there. The RGBA call had the valid slot s listed ahead
  // of the bad one, so the slots must all be checked before the first write.
  EXPECT_FLOAT_EQ(at(f.scalar_fields[s], 4, 1), -1.0f);
}

// ---------------------------------------------------------------------------
// Texture warp

TEST(FluidWarp, IdentityReproducesTheSourceAndFadesTheEdges) {
  const int W = 12, H = 10;
  FluidFlow f(W, H, 2, 0, 0);
  auto src = pattern(W, H);
  auto dst = image(W, H, {1, 1, 1, 1});
  EXPECT_FALSE(f.resample_image_using_texture_field(src.get(), dst.get(), true)) << "no texture yet";
  ASSERT_TRUE(f.create_texture_flow());
  ASSERT_TRUE(f.init_texture_field());
  // One column short of the grid is enough for a refusal; the warp does not scale to fit the
  // destination.
  auto small = image(W - 1, H, {0, 0, 0, 0});
  EXPECT_FALSE(f.resample_image_using_texture_field(src.get(), small.get(), false));

  // The coordinates land a float rounding off the pixel centres; the
  // sampler's fixed-point weights turn that into a step or two.
  ASSERT_TRUE(f.resample_image_using_texture_field(src.get(), dst.get(), false));
  // Red rises by 1500 a pixel along x, so a difference of 2 stands for little more than a
  // thousandth of a pixel of drift.
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) EXPECT_NEAR(dst->rows[y][x].r, src->rows[y][x].r, 2) << x << "," << y;

  // With the flag true, the outermost ring goes to 0 in colour and alpha alike. Only that one ring
  // may change, which the checks at (1, 1) and (W - 2, H - 2) hold it to.
  ASSERT_TRUE(f.resample_image_using_texture_field(src.get(), dst.get(), true));
  for (int y = 0; y < H; ++y) {
    EXPECT_EQ(dst->rows[y][0].r, 0);
    EXPECT_EQ(dst->rows[y][W - 1].a, 0);
  }
  EXPECT_EQ(dst->rows[0][5].g, 0);
  EXPECT_NEAR(dst->rows[1][1].r, src->rows[1][1].r, 2) << "the next ring is untouched";
  EXPECT_NEAR(dst->rows[H - 2][W - 2].r, src->rows[H - 2][W - 2].r, 2);

  // This variant is held to the same interior. Its outer ring only has to come out darker than the
  // source, not at 0 as with the plain warp.
  ASSERT_TRUE(f.resample_image_using_texture_field_not_recursive(src.get(), dst.get(), true));
  for (int y = 1; y < H - 1; ++y)
    for (int x = 1; x < W - 1; ++x) EXPECT_NEAR(dst->rows[y][x].r, src->rows[y][x].r, 2) << x << "," << y;
  EXPECT_LT(dst->rows[4][0].r, src->rows[4][0].r) << "the outer ring fades";
}

TEST(FluidWarp, WrappedCoordinatesSampleAcrossTheEdge) {
  const int W = 9, H = 5;
  FluidFlow f(W, H, 2, 0, 0);
  ASSERT_TRUE(f.create_texture_flow());
  // Only x wraps. The coordinate -0.25 then means 0.75 and 1.25 means 0.25, while v stays at an
  // ordinary 0.5.
  f.set_wrapping(true, false);
  auto src = pattern(W, H);
  for (float u : {-0.25f, 1.25f}) {
    // Setting the whole field to one value makes every output pixel sample the same spot, so no
    // identity ramp has to be set up first.
    f.texture_u_field->set(u);
    f.texture_v_field->set(0.5f);
    auto dst = image(W, H, {0, 0, 0, 0});
    ASSERT_TRUE(f.resample_image_using_texture_field(src.get(), dst.get(), true));
    // Coordinates span the pixel centres, so 9 columns are 8 steps wide and 5 rows are 4: v = 0.5
    // gives row 2. All these products are exact, hence the exact comparison, and the corner pixel
    // would show a fade if the true flag still caused one.
    const int sx = u < 0 ? 6 : 2;  // 0.75 x 8 and 0.25 x 8
    EXPECT_TRUE(same(dst->rows[0][0], src->rows[2][sx])) << u << ": sampled, never faded";
  }
}

TEST(FluidWarp, EdgePinningRestoresTheOuterCoordinates) {
  FluidFlow f(8, 8, 2, 0, 0);
  ASSERT_TRUE(f.create_texture_flow());
  ASSERT_TRUE(f.init_texture_field());
  // Columns 1 and 8 are the outermost interior columns. They are moved off 0 and 1 so that the
  // call has something to put back.
  for (int r = 1; r <= 8; ++r) at(f.texture_u_field, 1, r) = 0.2f, at(f.texture_u_field, 8, r) = 0.7f;
  at(f.texture_v_field, 4, 1) = 0.3f;
  auto src = pattern(8, 8), dst = pattern(8, 8);
  // The warp writes to the texture fields as well as to dst: the edge coordinates are reset in the
  // fields themselves. Code that reads u or v after this call sees the pinned values.
  ASSERT_TRUE(f.resample_image_using_texture_field_not_recursive(src.get(), dst.get(), true));
  for (int r = 1; r <= 8; ++r) {
    EXPECT_EQ(at(f.texture_u_field, 1, r), 0.0f);
    EXPECT_EQ(at(f.texture_u_field, 8, r), 1.0f);
  }
  EXPECT_EQ(at(f.texture_v_field, 4, 1), 0.0f);
  EXPECT_EQ(at(f.texture_v_field, 4, 8), 1.0f);
}

TEST(FluidWarp, SteepCoordinatesAverageTheSource) {
  // u climbing two source pixels an output pixel: the four corners span
  // 1.5 pixels, so the footprint warp filters where the plain warp hits
  // the bright even columns exactly.
  const int W = 8, H = 8;
  FluidFlow f(W, H, 2, 0, 0);
  ASSERT_TRUE(f.create_texture_flow());
  ASSERT_TRUE(f.init_texture_field());
  // Column c belongs to output pixel c - 1, so pixel x reads source column 2x. The loops take in
  // the border cells too, so that the slope goes on past the edge for the corners of the outer
  // pixels.
  for (int r = 0; r <= H + 1; ++r)
    for (int c = 0; c <= W + 1; ++c) at(f.texture_u_field, c, r) = 2.0f * (c - 1) / 7.0f;
  auto src = image(W, H, {0, 0, 0, 32767});
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; x += 2) src->rows[y][x].r = 32767;
  auto plain = image(W, H, {0, 0, 0, 0}), foot = image(W, H, {0, 0, 0, 0});
  ASSERT_TRUE(f.resample_image_using_texture_field(src.get(), plain.get(), false));
  ASSERT_TRUE(f.resample_image_using_texture_field_not_recursive(src.get(), foot.get(), false));
  // Pixels 1 to 3 read source columns 2, 4 and 6. From pixel 4 on, u is 8/7 or more and points
  // past the source, so those pixels are left out.
  for (int x = 1; x <= 3; ++x) {
    EXPECT_NEAR(plain->rows[4][x].r, 32767, 1) << x;
    // The two limits only ask for a real mix of bright and black columns. They do not fix the
    // filter's exact weights.
    EXPECT_LT(foot->rows[4][x].r, 30000) << x;
    EXPECT_GT(foot->rows[4][x].r, 3000) << x;
  }
}

TEST(FluidWarp, TextureSourcesAndMotionBlur) {
  FluidFlow f(6, 6, 2, 0, 0);
  auto src = image(6, 6, {20000, 20000, 100, 0});
  auto dst = image(6, 6, {10000, 10000, 10000, 10000});
  // A scale this small must leave the destination exactly as it was.
  ASSERT_TRUE(f.add_source_for_texture_method(src.get(), dst.get(), 1e-7f));
  EXPECT_TRUE(same(dst->rows[3][3], PixelKx{10000, 10000, 10000, 10000}));
  ASSERT_TRUE(f.add_source_for_texture_method(src.get(), dst.get(), 2.0f));
  // Red and green reach 10000 + 2 x 20000 = 50000 and are limited to 32767. Blue gives 10000 + 2 x
  // 100 = 10200, and alpha gains nothing from a source alpha of 0.
  EXPECT_TRUE(same(dst->rows[3][3], PixelKx{32767, 32767, 10200, 10000}));
  auto other = image(5, 6, {0, 0, 0, 0});
  EXPECT_FALSE(f.add_source_for_texture_method(src.get(), other.get(), 1.0f));

  // Still fluid: two samples at the same place, the source itself.
  auto pat = pattern(6, 6);
  auto blurred = image(6, 6, {0, 0, 0, 0});
  fluidtest::BandLog log;
  // The bands now run through this executor, so the blurred image must come out the same however
  // the rows are divided.
  f.set_mp_exec(&log, fluidtest::uneven_exec);
  ASSERT_TRUE(f.motion_blur_image(pat.get(), blurred.get()));
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) EXPECT_TRUE(same(blurred->rows[y][x], pat->rows[y][x])) << x << "," << y;
  // The images belong to the test. A pointer left in the solver after the call would outlive them.
  EXPECT_EQ(f.band_source, nullptr);

  auto acc = image(6, 6, {100, 100, 100, 100});
  ASSERT_TRUE(f.add_source_for_texture_method_with_motion_blur(pat.get(), acc.get(), 0.5f));
  // The sum is rounded by adding 0.5 and cutting: pattern red at (4, 2) is 8400, so 8400 x 0.5 +
  // 100.5 = 4300.5 becomes 4300.
  EXPECT_EQ(acc->rows[2][4].r, static_cast<int>(pat->rows[2][4].r * 0.5 + 100.5));
}

TEST(FluidWarp, BlurAndFade) {
  FluidFlow f(8, 8, 2, 0, 0);
  f.set_texture_dissipation_rate(1.0f);
  auto img = pattern(8, 8);
  auto before = pattern(8, 8);
  f.texture_diffuse_dissipate(img.get());
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      // A dissipation rate of 1 halves each channel, with the fraction cut off: 1000 becomes 500
      // and 32767 becomes 16383. Every pixel is compared, edges included, so any blur mixed in
      // would show.
      EXPECT_EQ(img->rows[y][x].r, before->rows[y][x].r / 2);
      EXPECT_EQ(img->rows[y][x].a, 32767 / 2);
    }
  // With a rate the blur keeps a constant and spreads a point.
  f.set_texture_dissipation_rate(0.0f);
  // Dissipation is back at 0, so whatever changes from here on is the blur's doing. The bright
  // point is in red only, which leaves green as the constant channel to check.
  f.set_texture_diffusion_rate(0.5f);
  auto spot = image(8, 8, {1000, 1000, 1000, 1000});
  spot->rows[4][4].r = 9000;
  f.texture_diffuse_dissipate(spot.get());
  EXPECT_EQ(spot->rows[0][0].g, 1000);
  EXPECT_LT(spot->rows[4][4].r, 9000);
  EXPECT_GT(spot->rows[4][5].r, 1000);

  // Radius 5 on four samples works as radius 2: a mean of five, ends
  // repeating.
  int a[4] = {0, 10, 20, 70}, z[4] = {0, 0, 0, 0};
  int b[4], c[4];
  int* in[4] = {a, z, z, z};
  // Three channels read the same zeros and share one output array, so only the first channel has a
  // result worth reading.
  int* out[4] = {b, c, c, c};
  FluidFlow::box_filter_rgba_passes(5, 1, 4, in, out);
  // The window around sample 0 reaches two places before the start, and the first sample fills
  // both: 30 / 5 = 6. At the other end 70 counts three times, giving 240 / 5 = 48.
  EXPECT_EQ(b[0], (0 + 0 + 0 + 10 + 20) / 5);
  EXPECT_EQ(b[3], (10 + 20 + 70 + 70 + 70) / 5);
}

// ---------------------------------------------------------------------------
// Field images and composites

TEST(FluidImage, CompositesTable) {
  FluidFlow f(2, 2, 2, 0, 0);
  const PixelKx full{0x7fff, 0x7fff, 0x7fff, 0x7fff};
  struct {
    int op;  // 0 by alpha, 1 by value, 2 extract matte
    PixelKx fg, bg;
    bool premultiply;
    float opacity;
    // Many expected values sit one below the input because a product of two 15-bit values is cut,
    // not rounded: 32767 x 32767 >> 15 is 32766. In the same way a background of 5 under a
    // transparent foreground keeps 4, and adding the foreground's 1 gives 5.
    PixelKx expect;
    const char* why;
  } cases[] = {
      {0, full, {100, 200, 300, 400}, true, 0, {0x7ffe, 0x7ffe, 0x7ffe, 0x7fff}, "opaque premultiplied"},
      {0, {5000, 6000, 7000, 0x7fff}, {1, 2, 3, 4}, false, 0, {5000, 6000, 7000, 0x7fff}, "opaque"},
      {0, {9, 9, 9, 0}, full, true, 0, {0x7ffe, 0x7ffe, 0x7ffe, 0x7ffe}, "transparent premultiplied"},
      {0, {20000, 1, 2, 0}, {20000, 5, 6, 0x7fff}, false, 0, {0x7fff, 5, 7, 0x7ffe}, "added, limited"},
      {1, full, {0, 0, 0, 0}, false, 0.5f, {0x7fff, 0x7fff, 0x7fff, 16382}, "opacity 0.5"},
      {1, full, {1000, 2000, 3000, 0x7fff}, true, 0.0f, {999, 1999, 2999, 0x7ffe}, "opacity 0"},
      {2, {1, 2, 3, 0x1234}, full, false, 0, {0x1234, 0x1234, 0x1234, 0x1234}, "matte"},
      {2, {1, 2, 3, 0x8000}, full, false, 0, full, "matte past full scale"},
  };
  for (const auto& c : cases) {
    // Each case gets fresh images, since the in-place pass below overwrites the foreground.
    auto fg = image(2, 2, c.fg), bg = image(2, 2, c.bg), out = image(2, 2, {0, 0, 0, 0});
    // The background comes first in all three calls and the foreground second. Swapping them still
    // compiles, as both are image pointers.
    bool ok = c.op == 0   ? f.composite_over_by_alpha(bg.get(), fg.get(), out.get(), c.premultiply)
              : c.op == 1 ? f.composite_over_by_value(bg.get(), fg.get(), out.get(), c.premultiply, c.opacity)
                          : f.composite_over_extract_matte(bg.get(), fg.get(), out.get());
    ASSERT_TRUE(ok) << c.why;
    const PixelKx& p = out->rows[1][1];
    EXPECT_TRUE(same(p, c.expect)) << c.why << ": " << p.r << " " << p.g << " " << p.b << " " << p.a;
    // In place over the foreground gives the same.
    if (c.op == 0) {
      // This has to follow the check on out, because it destroys the foreground that produced it.
      ASSERT_TRUE(f.composite_over_by_alpha(bg.get(), fg.get(), fg.get(), c.premultiply));
      EXPECT_TRUE(same(fg->rows[0][1], c.expect)) << c.why;
    }
  }
  auto a = image(2, 2, full), b = image(3, 2, full);
  EXPECT_FALSE(f.composite_over_by_alpha(a.get(), b.get(), a.get(), true));
  EXPECT_FALSE(f.composite_over_extract_matte(a.get(), a.get(), b.get()));
}

TEST(FluidImage, VelocityGridAndGridResolution) {
  FluidFlow f(5, 4, 2, 0, 0);
  auto img = image(5, 4, {0, 0, 0, 0});
  ASSERT_TRUE(f.get_velocity_grid_image(img.get()));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      // The image has one pixel per velocity cell, so the grid shows as a checkerboard that starts
      // with the lighter grey at (0, 0).
      const unsigned short g = (x + y) % 2 == 0 ? 22936 : 6553;
      EXPECT_TRUE(same(img->rows[y][x], PixelKx{g, g, g, 0x3fff})) << x << "," << y;
    }

  auto pat = pattern(5, 4), copy = pattern(5, 4);
  // At the grid's own size each cell covers a single pixel, so taking the cell's first pixel
  // changes nothing.
  ASSERT_TRUE(f.reduce_to_velocity_grid_resolution(pat.get(), false));
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) EXPECT_TRUE(same(pat->rows[y][x], copy->rows[y][x]));
  auto grey = image(5, 4, {0x4001, 0x4001, 0x4001, 7});
  grey->rows[2][3] = PixelKx{0x4000, 0x4000, 0x4000, 7};
  // With the flag true, pixels also turn into pure black or white. The cut lies between 0x4000 and
  // 0x4001, and alpha follows the result instead of keeping its 7.
  ASSERT_TRUE(f.reduce_to_velocity_grid_resolution(grey.get(), true));
  EXPECT_TRUE(same(grey->rows[0][0], PixelKx{0x7fff, 0x7fff, 0x7fff, 0x7fff}));
  EXPECT_TRUE(same(grey->rows[2][3], PixelKx{0, 0, 0, 0}));
  EXPECT_EQ(f.band_target, nullptr);

  // A larger image takes the first pixel of each velocity cell.
  FluidFlow coarse(3, 3, 2, 0, 0);
  auto big = pattern(9, 9), ref = pattern(9, 9);
  ASSERT_TRUE(coarse.reduce_to_velocity_grid_resolution(big.get(), false));
  // Cells are spread from the first pixel to the last: 8 pixel steps over 2 cell steps make 4
  // pixels a cell. Pixel 3 therefore still belongs to the cell that starts at 0, while pixels 4
  // and 5 belong to the one that starts at 4.
  EXPECT_TRUE(same(big->rows[3][3], ref->rows[0][0]));
  EXPECT_TRUE(same(big->rows[4][5], ref->rows[4][4]));
}

TEST(FluidImage, TransparencyByTemperature) {
  FluidFlow f(4, 4, 2, 0, 0);
  const int t = f.create_scalar_field("temperature");
  f.scalar_fields[t]->set(3.0f);
  auto a = image(4, 4, {1000, 2000, 3001, 32767});
  ASSERT_TRUE(f.temperature_controlled_transparency(t, 0.5f, 0.25f, a.get()));
  // The uniform 3 acts as a level of 1 here. That is 0.5 past the threshold, twice the band of
  // 0.25, so nothing is left; with a band of 1.0 below, half remains.
  EXPECT_TRUE(same(a->rows[2][2], PixelKx{0, 0, 0, 0}));
  auto b = image(4, 4, {1000, 2000, 3001, 32767});
  ASSERT_TRUE(f.temperature_controlled_transparency(t, 0.5f, 1.0f, b.get()));
  // Halves are rounded up: 3001 gives 1501 and 32767 gives 16384. Alpha fades along with the
  // colours.
  EXPECT_TRUE(same(b->rows[1][3], PixelKx{500, 1000, 1501, 16384}));
  auto c = image(4, 4, {1000, 2000, 3001, 32767});
  ASSERT_TRUE(f.temperature_controlled_transparency(t, 1.0f, 1.0f, c.get()));
  EXPECT_TRUE(same(c->rows[1][3], PixelKx{1000, 2000, 3001, 32767})) << "at the threshold: unchanged";
  EXPECT_FALSE(f.temperature_controlled_transparency(7, 0.5f, 1.0f, c.get()));
}

TEST(FluidImage, CombineSlotsAndModulate) {
  FluidFlow f(4, 3, 2, 0, 0);
  const int col = f.create_scalar_field("colour");
  const int mat = f.create_scalar_field("matte");
  for (int r = 1; r <= 3; ++r)
    for (int c = 1; c <= 4; ++c) at(f.scalar_fields[mat], c, r) = (c - 1) / 3.0f;
  f.scalar_fields[col]->set(0.5f);
  auto img = image(4, 3, {0, 0, 0, 0});
  ASSERT_TRUE(f.combine_scalar_fields_to_image(col, mat, img.get(), 0, 1, nullptr, nullptr, nullptr,
                                               nullptr, 0, 0, 1, nullptr, nullptr, 0, 0, 0, 1));
  for (int x = 0; x < 4; ++x) {
    // The matte runs 0, 1/3, 2/3, 1 along x. It is scaled to 16 bits and then halved to 15: at x =
    // 1, 21845 >> 1 = 10922, and at x = 3, 65535 >> 1 = 32767.
    const int ramp = static_cast<int>(x / 3.0 * 65535 + 0.5) >> 1;
    EXPECT_NEAR(img->rows[1][x].a, ramp, 1) << x;
    EXPECT_NEAR(img->rows[1][x].r, 16383, 1);
  }
  EXPECT_FALSE(f.combine_scalar_fields_to_image(col, 9, img.get(), 0, 1, nullptr, nullptr, nullptr,
                                                nullptr, 0, 0, 1, nullptr, nullptr, 0, 0, 0, 1));

  // Still fluid fades everything; a moving one keeps what lies below the
  // level band.
  auto src = pattern(4, 3), dst = pattern(4, 3);
  ASSERT_TRUE(f.modulate_image_with_scalar_field(col, src.get(), dst.get(), 2, 1, 1));
  // dst started as a copy of the pattern, so the zeros, alpha included, were written by the call
  // and are not left over.
  EXPECT_TRUE(same(dst->rows[1][2], PixelKx{0, 0, 0, 0}));
  f.velocity->set(3, 4);
  ASSERT_TRUE(f.modulate_image_with_scalar_field(col, src.get(), dst.get(), 2, 1, 1));
  EXPECT_TRUE(same(dst->rows[1][2], src->rows[1][2]));
  auto other = pattern(3, 3);
  EXPECT_FALSE(f.modulate_image_with_scalar_field(col, src.get(), other.get(), 2, 1, 1));
}

TEST(FluidImage, FieldImagesResizeIntoTheCallersImage) {
  FluidFlow f(8, 8, 2, 0, 0);
  f.velocity->set(0, 0);
  // Cells count from 1 and pixels from 0, so cell (4, 4) is pixel (3, 3) of an image of the grid's
  // size.
  ux(f.velocity, 4, 4) = 1.0f;
  auto same_size = image(8, 8, {1, 1, 1, 1});
  ASSERT_TRUE(f.get_velocity_magnitude_image(same_size.get(), true));
  EXPECT_TRUE(same(same_size->rows[0][0], PixelKx{32767, 0, 0, 32767})) << "zero speed is the ramp's start";
  EXPECT_TRUE(same(same_size->rows[3][3], PixelKx{0, 0, 32767, 32767})) << "the fastest cell its end";
  auto larger = image(20, 12, {1, 1, 1, 1});
  ASSERT_TRUE(f.get_force_vector_image(larger.get(), true));
  // The image began with alpha 1, so full alpha in the middle shows that the 8 by 8 picture was
  // stretched over the larger image.
  EXPECT_EQ(larger->rows[6][10].a, 32767);
  const int s = f.create_scalar_field("s");
  ASSERT_TRUE(f.get_scalar_field_magnitude_image(s, larger.get(), true, true, 0, 1));
  EXPECT_TRUE(same(larger->rows[5][5], PixelKx{32767, 0, 0, 32767}));
  EXPECT_FALSE(f.get_scalar_field_magnitude_image(s + 1, larger.get(), true, true, 0, 1));
  // Without any field to draw, the call is refused.
  EXPECT_FALSE(f.get_some_field_image(larger.get(), true, nullptr, nullptr, false, false, 0, 1));
}
