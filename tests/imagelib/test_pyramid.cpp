// The image pyramid, its lookups and dumps, and the general warps.
#include "resample_test.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace imagetest;

namespace {

// Values stay between 20 and 220 and are rounded down, so each fits a byte and survives storage in
// an integer type unchanged. The channel number shifts the phase, which keeps channels apart.
Image pattern(int w, int h, int c, int type) {
    std::vector<double> v;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int k = 0; k < c; ++k) v.push_back(std::floor(120 + 100 * std::sin(0.3 * x + k) * std::cos(0.2 * y)));
    return make(w, h, c, type, v);
}

// The value of level k at level-0 position (x, y), sampled directly.
double level_value(ImagelibPyramid& p, int k, double x, double y) {
    // Positions are scaled by the spans, width - 1 and height - 1, so the first and last samples
    // of the levels coincide. On a 640-wide picture x = 123.4 becomes 123.4 x 159 / 639, about
    // 30.7, on the 160-wide level 2.
    image_data* level = p.get_level(k);
    double out = -1;
    image_data_get_point_value(level, x * (level->width - 1) / (p.levels[0]->width - 1.0),
                               y * (level->height - 1) / (p.levels[0]->height - 1.0), &out, 1, p.lookup_kernel);
    return out;
}

}  // namespace

TEST(ImagelibPyramid, LevelSizes) {
    Image img = pattern(640, 480, 1, IMAGE_TYPE_U8);
    ImagelibPyramid p(img.get(), IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_CLAMP, false);
    // Sides halve rounding down, 15 to 7 to 3. The list ends at 5 x 3; another halving would leave
    // 2 x 1.
    const int sizes[][2] = {{640, 480}, {320, 240}, {160, 120}, {80, 60}, {40, 30}, {20, 15}, {10, 7}, {5, 3}};
    ASSERT_EQ(p.last_level, 7);
    for (int k = 0; k <= 7; ++k) {
        ASSERT_NE(p.get_level(k), nullptr);
        EXPECT_EQ(p.get_level(k)->width, sizes[k][0]);
        EXPECT_EQ(p.get_level(k)->height, sizes[k][1]);
    }
    // Level 0 is the caller's own image here, so img has to outlive p.
    EXPECT_EQ(p.get_level(0), img.get()) << "no copy asked for";
    EXPECT_EQ(p.get_level(-1), nullptr);
    EXPECT_EQ(p.get_level(8), nullptr);
    double out[1];
    EXPECT_FALSE(p.interpolate_level_point_norm(8, 0.5, 0.5, out, 1));
    EXPECT_FALSE(p.interpolate_level_point_norm(-1, 0.5, 0.5, out, 1));
    // inv_max is the factor that brings 8-bit values to the range 0 to 1.
    EXPECT_DOUBLE_EQ(p.inv_max, 1.0 / 255);

    Image narrow = pattern(3, 100, 1, IMAGE_TYPE_U8);
    ImagelibPyramid q(narrow.get(), IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_CLAMP, true);
    // The short side decides: 3 would halve to 1, so there is one level in spite of the 100 rows.
    EXPECT_EQ(q.last_level, 0);
    EXPECT_NE(q.get_level(0), narrow.get()) << "copied";
    EXPECT_TRUE(same_samples(q.get_level(0), narrow.get()));

    // A single column has no span to normalise by; lookups still work.
    Image column = make(1, 9, 1, IMAGE_TYPE_U8, std::vector<double>(9, 77));
    ImagelibPyramid c(column.get(), IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_CLAMP, true);
    ASSERT_TRUE(c.lookup_point_norm(0.5, 0.5, 0.1, 0.1, out, 1));
    EXPECT_DOUBLE_EQ(out[0], 77);
    // The span of one column is 0, and its plain reciprocal would be infinite and spoil the
    // coordinates multiplied by it.
    EXPECT_TRUE(std::isfinite(c.inv_width));
}

TEST(ImagelibPyramid, LookupPicksLevelsByFootprint) {
    Image img = pattern(640, 480, 1, IMAGE_TYPE_U16);
    ImagelibPyramid p(img.get(), IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_CLAMP, true);
    // A position between samples on both axes, so that a wrong level or a wrong scale changes the
    // value read.
    const double x = 123.4, y = 222.7;
    double out = 0;
    struct Case {
        double dx, dy;
        int level;
        double f;
        const char* why;
    } cases[] = {
        {0, 0, 0, 0, "no footprint: level 0"},
        {0.5, 0.5, 0, 0, "below one sample: level 0"},
        {2, 0, 1, 0, "two samples: level 1 alone"},
        {3, 0, 1, std::log2(3.0) - 1, "three samples: levels 1 and 2 blended"},
        {1000, 0, 6, 0, "beyond the coarsest: level 6 alone"},
    };
    // The level follows log2 of the footprint's length. (0.5, 0.5) has length 0.707 and stays on
    // level 0. Length 3 gives 1.585, hence 0.415 of level 1 plus 0.585 of level 2. Length 1000
    // gives about 9.97 and is held to level 6 with nothing blended in.
    for (const Case& c : cases) {
        ASSERT_TRUE(p.lookup(x, y, c.dx, c.dy, &out, 1));
        double expect = level_value(p, c.level, x, y);
        if (c.f > 0) expect = (1 - c.f) * expect + c.f * level_value(p, c.level + 1, x, y);
        EXPECT_NEAR(out, expect, 1e-9) << c.why;
    }
    double norm = 0;
    // The two normalised forms differ: lookup_value_norm takes level-0 positions and divides the
    // result by the type's maximum, while lookup_point_norm takes positions and footprint divided
    // by the spans 639 and 479 and returns plain values.
    ASSERT_TRUE(p.lookup_value_norm(x, y, 3, 0, &norm, 1));
    ASSERT_TRUE(p.lookup(x, y, 3, 0, &out, 1));
    EXPECT_NEAR(norm, out / 65535, 1e-12);
    ASSERT_TRUE(p.lookup_point_norm(x / 639, y / 479, 3.0 / 639, 0, &norm, 1));
    EXPECT_NEAR(norm, out, 1e-9);
    ASSERT_TRUE(p.interpolate_level_point_norm(2, x / 639, y / 479, &norm, 1));
    EXPECT_NEAR(norm, level_value(p, 2, x, y), 1e-9);

    EXPECT_FALSE(p.set_lookup_kernel(6, 0));
    EXPECT_FALSE(p.set_lookup_kernel(1, -1));
    // Taken after the two refused calls. Only the address is compared later; nothing is read
    // through before once the kernel has been switched.
    ImagelibKernel* before = p.lookup_kernel;
    EXPECT_TRUE(p.set_lookup_kernel(IMAGELIB_KERNEL_BOX, IMAGELIB_EDGE_ZERO));
    EXPECT_NE(p.lookup_kernel, before);
    EXPECT_EQ(p.lookup_kernel->row_edge_mode, IMAGELIB_EDGE_ZERO);
}

TEST(ImagelibPyramid, DumpLevelsWritesOneFileALevel) {
    kxtest::TempDir dir;
    // Four channels: files by extension read back as RGBA.
    Image img = pattern(32, 16, 4, IMAGE_TYPE_U8);
    ImagelibPyramid p(img.get(), IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_CLAMP, false);
    ASSERT_EQ(p.last_level, 3) << "32 x 16 down to 4 x 2";
    std::string prefix = dir / "lev";
    // The prefix is extended by a two-digit level number and .tif, giving lev00.tif to lev03.tif.
    ASSERT_TRUE(p.dumplevels(prefix.data()));
    for (int k = 0; k <= 3; ++k) {
        char name[16];
        std::snprintf(name, sizeof name, "lev%02d.tif", k);
        std::string path = dir / name;
        Image back(image_read_file(path.data()));
        ASSERT_TRUE(back) << name;
        EXPECT_TRUE(same_samples(back.get(), p.get_level(k))) << name;
    }
    std::string missing = dir / "no/such/dir/lev";
    EXPECT_FALSE(p.dumplevels(missing.data()));
}

TEST(WarpGeneral, IdentityHalvingAndRefusals) {
    Image img = pattern(64, 48, 2, IMAGE_TYPE_U8);
    ImagelibPyramid p(img.get(), IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_CLAMP, false);

    // Builds a map whose pixel (c, r) holds the source position (c, r) x scale as two floats.
    // norm_x and norm_y are 1 for sample positions, or one over the spans for normalised ones.
    auto map_of = [](int w, int h, double scale, double norm_x, double norm_y) {
        Image m = make(w, h, 2, IMAGE_TYPE_FLOAT);
        for (int r = 0; r < h; ++r)
            for (int c = 0; c < w; ++c) {
                float* px = static_cast<float*>(m->data) + (r * w + c) * 2;
                px[0] = float(c * scale * norm_x);
                px[1] = float(r * scale * norm_y);
            }
        return m;
    };

    Image identity = map_of(64, 48, 1, 1, 1);
    Image dst = make(64, 48, 2, IMAGE_TYPE_U8);
    ASSERT_TRUE(warp_general(&p, identity.get(), dst.get()));
    EXPECT_TRUE(same_samples(dst.get(), img.get())) << "footprint 0.707: level 0 at the samples";

    // Normalised coordinates: the footprint is taken from the normalised
    // neighbours and scaled back by the spans.
    Image normalised = map_of(64, 48, 1, 1.0 / 63, 1.0 / 47);
    Image dst_norm = make(64, 48, 2, IMAGE_TYPE_U8);
    ASSERT_TRUE(warp_general_point_norm(&p, normalised.get(), dst_norm.get()));
    // The footprint on either axis is half the diagonal formed by the steps to the next map column
    // and row. Scaled back by 63 and 47 its length is about 1.04, so a little of level 1 is
    // blended in and the result cannot be compared with img itself.
    const double d = 0.5 * std::sqrt(1.0 / (63.0 * 63.0) + 1.0 / (47.0 * 47.0));
    // Starting at 1 and stopping before the last row and column keeps to pixels with neighbours on
    // both sides, for which d holds.
    for (int r = 1; r < 47; r += 7)
        for (int c = 1; c < 63; c += 5) {
            const float* m = static_cast<const float*>(normalised->data) + (r * 64 + c) * 2;
            double v[2];
            p.lookup_point_norm(m[0], m[1], d, d, v, 2);
            // One level of slack: d is worked out in doubles here, while the map's neighbours are
            // floats.
            EXPECT_NEAR(at(dst_norm.get(), c, r, 0), std::floor(v[0] + 0.5), 1.0) << c << "," << r;
        }

    // Halving: footprint 1.414, a length of 2, level 1 alone (inside the map,
    // where the neighbours are not clamped).
    Image halving = map_of(32, 24, 2, 1, 1);
    Image half = make(32, 24, 2, IMAGE_TYPE_U8);
    ASSERT_TRUE(warp_general(&p, halving.get(), half.get()));
    for (int r = 1; r < 23; r += 5)
        for (int c = 1; c < 31; c += 3) {
            double v[2];
            // A footprint of (2, 0) has the same length as the warp's (1.414, 1.414), and log2 of
            // 2 picks level 1 without a blend.
            p.lookup(2 * c, 2 * r, 2, 0, v, 2);
            EXPECT_EQ(at(half.get(), c, r, 1), std::floor(v[1] + 0.5)) << c << "," << r;
        }

    Image also = make(32, 24, 2, IMAGE_TYPE_U8);
    ASSERT_TRUE(warp_general(img.get(), halving.get(), also.get(), IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_CLAMP));
    EXPECT_TRUE(same_samples(also.get(), half.get())) << "the image form builds the same pyramid";

    // The map must be float with two channels, and the destination must have the map's size and
    // the pyramid's channel count. The cases below break one of these at a time.
    Image byte_map = make(32, 24, 2, IMAGE_TYPE_U8);
    Image one_channel = make(32, 24, 1, IMAGE_TYPE_FLOAT);
    Image wrong_size = make(31, 24, 2, IMAGE_TYPE_U8);
    Image wrong_channels = make(32, 24, 3, IMAGE_TYPE_U8);
    EXPECT_FALSE(warp_general(&p, byte_map.get(), half.get()));
    EXPECT_FALSE(warp_general(&p, one_channel.get(), half.get()));
    EXPECT_FALSE(warp_general(&p, halving.get(), wrong_size.get()));
    EXPECT_FALSE(warp_general(&p, halving.get(), wrong_channels.get()));

    // A map holding what a float can (a broken flow field) still warps.
    static_cast<float*>(halving->data)[0] = NAN;
    // Index 3 is the y of the second pixel. 1e38 is still a finite float, but its square is not.
    // Only the return value is checked, as no useful sample can be expected there.
    static_cast<float*>(halving->data)[3] = 1e38f;
    EXPECT_TRUE(warp_general(&p, halving.get(), half.get()));
}

// Every level of a flat picture's pyramid is flat, whatever the kernel.
TEST(ImagelibPyramid, LevelsOfAFlatPictureAreFlat) {
    for (int type : {IMAGE_TYPE_U8, IMAGE_TYPE_U16})
        for (int kernel = IMAGELIB_KERNEL_BOX; kernel <= IMAGELIB_KERNEL_LANCZOS2; ++kernel) {
            // 40000 lies above 32767, so a 16-bit value treated as signed would show.
            const double v = type == IMAGE_TYPE_U8 ? 200 : 40000;
            Image img = make(37, 29, 1, type, std::vector<double>(37 * 29, v));
            ImagelibPyramid p(img.get(), kernel, IMAGELIB_EDGE_CLAMP, false);
            // Without enough levels the loop below would check little or nothing. Level 0 is
            // skipped there because it is the input itself.
            ASSERT_GE(p.last_level, 3);
            for (int k = 1; k <= p.last_level; ++k)
                for (double got : samples(p.get_level(k)))
                    ASSERT_EQ(got, v) << "type " << type << " kernel " << kernel << " level " << k;
        }
}
