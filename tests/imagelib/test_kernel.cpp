// Sampling kernels: tables, fixed-point rounding, edge modes and the point
// samplers with and without a footprint.
#include "resample_test.h"

#include "kx_heap.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace imagetest;

TEST(ImagelibKernel, TablesAndFixedEntries) {
    struct Case {
        // k indexes the table in steps of 1/512 sample, so 256 is a distance of 0.5 and 768 is
        // 1.5. The fixed entry is the value times 1024, rounded to nearest: 4/6 gives 682.67,
        // stored as 683.
        int type, k;
        double value;
        int fixed;
        const char* why;
    } cases[] = {
        {IMAGELIB_KERNEL_BOX, 256, 1.0, 1024, "box is 1 up to half a sample"},
        {IMAGELIB_KERNEL_BOX, 257, 0.0, 0, "and 0 beyond"},
        {IMAGELIB_KERNEL_TENT, 256, 0.5, 512, "tent at t = 0.5"},
        {IMAGELIB_KERNEL_TENT, 512, 0.0, 0, "tent reaches 0 at its radius"},
        {IMAGELIB_KERNEL_CUBIC, 0, 1.0, 1024, "cubic convolution interpolates"},
        {IMAGELIB_KERNEL_CUBIC, 768, -0.0625, -64, "a = -0.5 lobe at t = 1.5, rounded away from zero"},
        {IMAGELIB_KERNEL_CUBIC_SHARP, 768, -0.125, -128, "a = -1 lobe at t = 1.5"},
        {IMAGELIB_KERNEL_BSPLINE, 0, 4.0 / 6.0, 683, "B-spline centre 4/6"},
        {IMAGELIB_KERNEL_BSPLINE, 512, 1.0 / 6.0, 171, "B-spline at t = 1"},
        {IMAGELIB_KERNEL_LANCZOS2, 0, 1.0, 1024, "Lanczos centre"},
        {IMAGELIB_KERNEL_LANCZOS2, 256, (2 / M_PI) * (std::sin(M_PI / 4) / (M_PI / 4)), 587, "Lanczos at 0.5"},
    };
    for (const Case& c : cases) {
        ImagelibKernel k(c.type, IMAGELIB_EDGE_CLAMP);
        // An ASSERT, since an invalid kernel may have no tables to read below.
        ASSERT_TRUE(k.valid) << c.why;
        EXPECT_NEAR(k.table[c.k], c.value, 1e-12) << c.why;
        EXPECT_EQ(k.fixed_table[c.k], c.fixed) << c.why;
        // The test relies on the order of the type constants: box and tent come first with radius
        // 1 and 3 taps, the rest have radius 2 and 5 taps.
        EXPECT_EQ(k.radius, c.type <= IMAGELIB_KERNEL_TENT ? 1 : 2) << c.why;
        EXPECT_EQ(k.taps, 2 * k.radius + 1) << c.why;
    }
    ImagelibKernel k(IMAGELIB_KERNEL_LANCZOS2, 0);
    EXPECT_EQ(k.resolution, 512);
    EXPECT_EQ(k.fixed_scale, 1024);
    EXPECT_EQ(k.fixed_shift, 10);

    int taps = 0, radius = 0;
    double* t = imagelib_kernel_table(IMAGELIB_KERNEL_BSPLINE, &taps, &radius);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(taps, 5);
    EXPECT_EQ(radius, 2);
    // Entry 1024 is distance 1024 / 512 = 2, the radius itself, so the table includes its end
    // point.
    EXPECT_DOUBLE_EQ(t[1024], 0.0);
    // The table belongs to the caller and has to go back through kx_free, which also takes a tag
    // and a line number.
    kx_free(t, "test", __LINE__);
    EXPECT_EQ(imagelib_kernel_table(6, &taps, &radius), nullptr);
    EXPECT_FALSE(ImagelibKernel(-1, 0).valid);
}

TEST(ImagelibKernel, EdgeModeSetters) {
    ImagelibKernel k(IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_MIRROR);
    // A refused mode must leave the three fields as the constructor set them, which the next
    // checks confirm.
    EXPECT_FALSE(k.set_edge_mode(4));
    EXPECT_FALSE(k.set_edge_mode(-1));
    EXPECT_EQ(k.line_edge_mode, 3);
    EXPECT_EQ(k.column_edge_mode, 3);
    EXPECT_EQ(k.row_edge_mode, 3);
    // The x setter changes column_edge_mode and the y setter row_edge_mode. Neither touches
    // line_edge_mode, so that one stays at 3 until set_edge_mode changes the modes together.
    EXPECT_TRUE(k.set_x_edge_mode(IMAGELIB_EDGE_WRAP));
    EXPECT_TRUE(k.set_y_edge_mode(IMAGELIB_EDGE_ZERO));
    EXPECT_EQ(k.column_edge_mode, 2);
    EXPECT_EQ(k.row_edge_mode, 1);
    EXPECT_EQ(k.line_edge_mode, 3);
    EXPECT_TRUE(k.set_edge_mode(0));
    EXPECT_EQ(k.row_edge_mode, 0);
}

// With the tent at an integer position only the centre tap has weight, so
// the sample shows which index the edge mode read.
TEST(ImagelibKernel, EdgeModeIndexes) {
    std::vector<double> v;
    // Sample i holds 10 + i, so a result minus 10 is the index that was read.
    for (int i = 0; i < 10; ++i) v.push_back(10 + i);
    Image img = make(10, 1, 1, IMAGE_TYPE_U8, v);
    struct Case {
        // Mirroring differs at the two ends. On the left -i reads i, so sample 0 is not repeated;
        // on the right i reads 19 - i, so 10 reads the last sample, 9, again.
        int mode, tap;
        double value;
        const char* why;
    } cases[] = {
        {IMAGELIB_EDGE_CLAMP, -3, 10, "clamp left"},   {IMAGELIB_EDGE_CLAMP, 12, 19, "clamp right"},
        {IMAGELIB_EDGE_ZERO, -1, 0, "zero left"},      {IMAGELIB_EDGE_ZERO, 10, 0, "zero right"},
        {IMAGELIB_EDGE_WRAP, -1, 19, "wrap -1 -> 9"},  {IMAGELIB_EDGE_WRAP, -10, 10, "wrap -10 -> 0"},
        {IMAGELIB_EDGE_WRAP, 10, 10, "wrap 10 -> 0"},  {IMAGELIB_EDGE_MIRROR, -1, 11, "mirror -1 -> 1"},
        {IMAGELIB_EDGE_MIRROR, -2, 12, "mirror -2 -> 2"}, {IMAGELIB_EDGE_MIRROR, 10, 19, "mirror 10 -> 9"},
        {IMAGELIB_EDGE_MIRROR, 11, 18, "mirror 11 -> 8"},
    };
    for (const Case& c : cases) {
        ImagelibKernel k(IMAGELIB_KERNEL_TENT, c.mode);
        // The image has a single row and the test is about x, so rows are clamped and can't add an
        // effect of their own.
        k.set_y_edge_mode(IMAGELIB_EDGE_CLAMP);
        double out = -1;
        ASSERT_TRUE(image_data_get_point_value(img.get(), c.tap, 0, &out, 1, &k)) << c.why;
        EXPECT_DOUBLE_EQ(out, c.value) << c.why;
    }
}

TEST(ImagelibKernel, PointSamplesAtAndBetweenSamples) {
    Image img = make(5, 1, 1, IMAGE_TYPE_U8, {10, 200, 140, 90, 0});
    double out = 0;
    // These kernels are 1 at distance 0 and 0 at the other whole distances, so at an integer
    // position the neighbours drop out. The B-spline below has 4/6 and 1/6 there and blends them
    // in.
    for (int type : {IMAGELIB_KERNEL_TENT, IMAGELIB_KERNEL_CUBIC, IMAGELIB_KERNEL_CUBIC_SHARP}) {
        ImagelibKernel k(type, IMAGELIB_EDGE_CLAMP);
        ASSERT_TRUE(image_data_get_point_value(img.get(), 2, 0, &out, 1, &k));
        EXPECT_DOUBLE_EQ(out, 140) << "kernel " << type << " reproduces samples";
    }
    ImagelibKernel spline(IMAGELIB_KERNEL_BSPLINE, IMAGELIB_EDGE_CLAMP);
    ASSERT_TRUE(image_data_get_point_value(img.get(), 2, 0, &out, 1, &spline));
    // Rows are weighted too: the row above and below clamp to row 0, which
    // adds its 1/6 twice.
    EXPECT_NEAR(out, (200 + 4 * 140 + 90) / 6.0 * (4.0 / 6 + 2.0 / 6), 1e-9);

    ImagelibKernel box(IMAGELIB_KERNEL_BOX, IMAGELIB_EDGE_CLAMP);
    // At 0.5 both neighbours lie exactly half a sample away, where the box is still 1. Without a
    // footprint the weights are not normalised, so the result is the sum 10 + 200.
    ASSERT_TRUE(image_data_get_point_value(img.get(), 0.5, 0, &out, 1, &box));
    EXPECT_DOUBLE_EQ(out, 210) << "both neighbours at weight 1";
    // 200 + 140 = 340 goes past the 8-bit range and is limited to 255.
    ASSERT_TRUE(image_data_get_point_value(img.get(), 1.5, 0, &out, 1, &box));
    EXPECT_DOUBLE_EQ(out, 255) << "sum clamped to the 8-bit maximum";

    ImagelibKernel tent(IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_CLAMP);
    ASSERT_TRUE(image_data_get_point_value(img.get(), 1.25, 0, &out, 1, &tent));
    EXPECT_DOUBLE_EQ(out, 0.75 * 200 + 0.25 * 140);
    int iout = 0;
    // In fixed point the weights are 768 and 256, and (768 * 200 + 256 * 140) / 1024 is exactly
    // 185, so the integer form agrees with the double one.
    ASSERT_TRUE(image_data_get_point_value_int(img.get(), 1.25, 0, 1, 1, &iout, 1, &tent));
    EXPECT_EQ(iout, 185);
}

TEST(ImagelibKernel, FootprintNormalisesAndZeroModeDarkens) {
    Image img = make(8, 1, 1, IMAGE_TYPE_U16, std::vector<double>(8, 1000));
    ImagelibKernel clamp(IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_CLAMP);
    ImagelibKernel zero(IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_ZERO);
    zero.set_y_edge_mode(IMAGELIB_EDGE_CLAMP);
    double a = 0, b = 0;
    // A footprint of 2 in x stretches the tent: taps at distance 0, 1 and 2 weigh 1, 0.5 and 0,
    // which add up to 2. Dividing by that sum keeps a constant image constant.
    ASSERT_TRUE(image_data_get_point_value(img.get(), 0, 0, 2, 1, &a, 1, &clamp));
    ASSERT_TRUE(image_data_get_point_value(img.get(), 0, 0, 2, 1, &b, 1, &zero));
    EXPECT_NEAR(a, 1000, 1e-9) << "a constant stays constant under a normalised footprint";
    // The outside taps (weights 0.5 and 0) still count in the sum of
    // weights: 1.5 of its 2 units carry samples.
    EXPECT_NEAR(b, 1000 * 1.5 / 2.0, 1e-9);

    int ia = 0, ib = 0;
    ASSERT_TRUE(image_data_get_point_value_int(img.get(), 0, 0, 2, 1, &ia, 1, &clamp));
    ASSERT_TRUE(image_data_get_point_value_int(img.get(), 0, 0, 2, 1, &ib, 1, &zero));
    EXPECT_EQ(ia, 1000);
    EXPECT_EQ(ib, 750);

    // Integer sums stay exact where 32 bits would wrap: a footprint of 200
    // over 16-bit full-scale samples.
    Image wide = make(600, 1, 1, IMAGE_TYPE_U16, std::vector<double>(600, 65535));
    // The tent weights add up to about 200, or 204800 at the fixed scale of 1024; times 65535 that
    // is about 13.4 billion, beyond 32 bits. The taps stay between 100 and 500, so the edge mode
    // plays no part.
    ASSERT_TRUE(image_data_get_point_value_int(wide.get(), 300, 0, 200, 1, &ia, 1, &clamp));
    EXPECT_EQ(ia, 65535);
}

TEST(ImagelibKernel, SamplerOutputsAndRefusals) {
    Image img = make(4, 4, 2, IMAGE_TYPE_FLOAT, std::vector<double>(32, -0.5));
    ImagelibKernel k(IMAGELIB_KERNEL_CUBIC, IMAGELIB_EDGE_CLAMP);
    // Filled with 9 so that outputs the sampler fails to write are noticed. The image has two
    // channels, but four outputs are requested.
    double out[4] = {9, 9, 9, 9};
    ASSERT_TRUE(image_data_get_point_value(img.get(), 1.3, 2.6, out, 4, &k));
    EXPECT_EQ(out[0], 0.0) << "negative float samples never give a negative result";
    EXPECT_EQ(out[2], 0.0) << "outputs past the channel count are 0";
    EXPECT_EQ(out[3], 0.0);
    ASSERT_TRUE(image_data_get_point_value_norm(img.get(), 1.3, 2.6, out, 4, &k));
    EXPECT_EQ(out[3], 0.0);

    Image u8 = make(4, 4, 1, IMAGE_TYPE_U8, std::vector<double>(16, 51));
    ASSERT_TRUE(image_data_get_point_value_norm(u8.get(), 1, 1, out, 1, &k));
    // The _norm result is divided by the type's maximum: 51 / 255 = 0.2.
    EXPECT_NEAR(out[0], 0.2, 1e-12);
    // Normalised coordinates run over the width itself: (1, 1) is one sample
    // past the last, where the edge mode decides.
    ASSERT_TRUE(image_data_get_point_norm_value(u8.get(), 1.0, 1.0, out, 1, &k));
    EXPECT_DOUBLE_EQ(out[0], 51);
    ImagelibKernel zero(IMAGELIB_KERNEL_TENT, IMAGELIB_EDGE_ZERO);
    ASSERT_TRUE(image_data_get_point_norm_value(u8.get(), 1.0, 1.0, out, 1, &zero));
    EXPECT_DOUBLE_EQ(out[0], 0);
    // 0.25 * 4 is position 1, well inside the image, so the zero edge mode has no influence here
    // and the sample comes through whole.
    ASSERT_TRUE(image_data_get_point_norm_value_norm(u8.get(), 0.25, 0.25, out, 1, &zero));
    EXPECT_NEAR(out[0], 0.2, 1e-12);

    int iout[1];
    EXPECT_FALSE(image_data_get_point_value_int(img.get(), 1, 1, 1, 1, iout, 1, &k)) << "float image";
    EXPECT_FALSE(image_data_get_point_value(nullptr, 1, 1, out, 1, &k));
    EXPECT_FALSE(image_data_get_point_value(u8.get(), 1, 1, out, 1, nullptr));
    // Construction with an unknown type does not fail by itself; the samplers have to notice the
    // invalid kernel and return false.
    ImagelibKernel bad(9, 0);
    out[0] = 7;
    EXPECT_FALSE(image_data_get_point_value(u8.get(), 1, 1, out, 1, &bad));
    EXPECT_EQ(out[0], 7) << "a refused kernel leaves the outputs alone";

    // Positions a map may hold (NaN, huge) sample an edge instead of
    // overflowing the tap loop.
    ASSERT_TRUE(image_data_get_point_value(u8.get(), NAN, 1e300, 1, 1, out, 1, &k));
    EXPECT_DOUBLE_EQ(out[0], 51);

    Image many = make(2, 2, 65, IMAGE_TYPE_U8);
    std::vector<double> outs(65);
    EXPECT_FALSE(image_data_get_point_value(many.get(), 0, 0, outs.data(), 65, &k))
        << "accumulators hold 64 channels";
    // The limit applies to the number of outputs requested, not to the image: the same 65-channel
    // image is accepted when 64 are asked for.
    EXPECT_TRUE(image_data_get_point_value(many.get(), 0, 0, outs.data(), 64, &k));
}
