// Region extraction and the log-polar maps, on ramps whose values name the
// position they were read from.
#include "resample_test.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace imagetest;

// A 5 x 5 window centred on (cx, cy) puts dst(2, 2) on that point, so for whole centres dst(x, y)
// reads src(x + cx - 2, y + cy - 2). Centre (4, 3) gives the offsets 2 and 1 used below.
TEST(ImageRegionExtract, WindowsInsideAcrossAndOutside) {
    std::vector<double> v;
    // With i up to 79 the largest value is 237, below 251, so no two samples are equal and a
    // window read one sample off shows up.
    for (int i = 0; i < 10 * 8; ++i) v.push_back(3 * i % 251);
    Image src = make(10, 8, 1, IMAGE_TYPE_U8, v);
    Image dst = make(5, 5, 1, IMAGE_TYPE_U8);
    for (int kernel : {IMAGELIB_KERNEL_TENT, IMAGELIB_KERNEL_CUBIC, IMAGELIB_KERNEL_CUBIC_SHARP}) {
        ASSERT_TRUE(image_region_extract(src.get(), dst.get(), 4, 3, kernel));
        for (int y = 0; y < 5; ++y)
            for (int x = 0; x < 5; ++x)
                EXPECT_EQ(at(dst.get(), x, y, 0), at(src.get(), x + 2, y + 1, 0)) << "kernel " << kernel;
    }
    // A centre of 4.5 makes dst(0, 0) read x = 2.5, midway between the samples 36 and 39; their
    // mean 37.5 is stored as 37.
    ASSERT_TRUE(image_region_extract(src.get(), dst.get(), 4.5, 3, IMAGELIB_KERNEL_TENT));
    EXPECT_EQ(at(dst.get(), 0, 0, 0), std::floor((at(src.get(), 2, 1, 0) + at(src.get(), 3, 1, 0)) / 2));

    ASSERT_TRUE(image_region_extract(src.get(), dst.get(), 1, 1, IMAGELIB_KERNEL_TENT));
    EXPECT_EQ(at(dst.get(), 0, 0, 0), 0) << "beyond src reads 0";
    EXPECT_EQ(at(dst.get(), 1, 1, 0), at(src.get(), 0, 0, 0));

    // The 9s prove that the zeros checked below were written by the call. Missing src altogether
    // is not an error: the call still returns true.
    image_data_fill(dst.get(), 9);
    ASSERT_TRUE(image_region_extract(src.get(), dst.get(), 100, -50, IMAGELIB_KERNEL_TENT));
    EXPECT_EQ(samples(dst.get()), std::vector<double>(25, 0)) << "a window that misses src";

    Image other = make(5, 5, 1, IMAGE_TYPE_U16);
    EXPECT_FALSE(image_region_extract(src.get(), other.get(), 4, 3, 1));
}

TEST(ImageLogPolar, ForwardSamplesRingsAndAngles) {
    const int n = 200;
    const double cx = 100, cy = 100, rmin = 1, rmax = 80;
    std::vector<double> v;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // Channel 0 holds x and channel 1 holds y, so a result sample tells the position it
            // was read from.
            v.push_back(x);
            v.push_back(y);
        }
    Image src = make(n, n, 2, IMAGE_TYPE_FLOAT, v);
    Image lp = make(n, n, 2, IMAGE_TYPE_FLOAT);
    ASSERT_TRUE(image_cartesian_to_log_polar(src.get(), lp.get(), rmin, rmax, cx, cy, IMAGELIB_KERNEL_TENT,
                                             IMAGELIB_EDGE_CLAMP));
    const double L = std::log(rmax / rmin);
    // Table weights are truncated to 1/512 steps and wide footprints are not
    // centred on a sample: half a level on values near 100 covers both.
    const double tol = 0.5;
    for (int j : {0, 57, 199}) {
        // The radius grows by a constant factor a column: j = 0 gives 1, j = 57 about 3.51 and j =
        // 199 gives 80.
        const double r = rmin * std::exp(L * j / (n - 1));
        EXPECT_NEAR(at(lp.get(), j, 0, 0), cx + r, tol) << "row 0 lies along +x, column " << j;
        EXPECT_NEAR(at(lp.get(), j, 0, 1), cy, tol);
        EXPECT_NEAR(at(lp.get(), j, n / 4, 0), cx, tol) << "row H/4 lies along +y";
        EXPECT_NEAR(at(lp.get(), j, n / 4, 1), cy + r, tol);
    }
    EXPECT_NEAR(at(lp.get(), n - 1, n / 2, 0), cx - rmax, tol) << "the last column is the ring of rmax";

    Image small = make(n, n - 1, 2, IMAGE_TYPE_FLOAT);
    // An rmin of 0.5 is refused where 1 was accepted, and so are equal radii, whose log ratio of 0
    // leaves nothing to spread the columns over. The two images must also agree in size.
    EXPECT_FALSE(image_cartesian_to_log_polar(src.get(), lp.get(), 0.5, rmax, cx, cy, 1, 0));
    EXPECT_FALSE(image_cartesian_to_log_polar(src.get(), lp.get(), 5, 5, cx, cy, 1, 0));
    EXPECT_FALSE(image_cartesian_to_log_polar(src.get(), small.get(), rmin, rmax, cx, cy, 1, 0));
    EXPECT_FALSE(image_log_polar_to_cartesian(src.get(), lp.get(), rmin, rmin, cx, cy, 1, 0));

    // One column holds only the ring of rmin.
    Image thin = make(1, 8, 1, IMAGE_TYPE_FLOAT, std::vector<double>(8, 0.25));
    Image thin_lp = make(1, 8, 1, IMAGE_TYPE_FLOAT);
    // With a width of 1 the column formula above would divide by n - 1 = 0.
    ASSERT_TRUE(image_cartesian_to_log_polar(thin.get(), thin_lp.get(), 1, 2, 0, 4, 1, 0));
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(at(thin_lp.get(), 0, i, 0), 0.25, 0.002);
}

TEST(ImageLogPolar, InverseReadsColumnsAndWrapsRows) {
    const int n = 200;
    const double cx = 100, cy = 100, rmin = 1, rmax = 80, L = std::log(rmax / rmin);
    std::vector<double> v;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            // Here the log-polar picture is the source: channel 0 names the column read and
            // channel 1 the row.
            v.push_back(j);
            v.push_back(i);
        }
    Image lp = make(n, n, 2, IMAGE_TYPE_FLOAT, v);
    Image cart = make(n, n, 2, IMAGE_TYPE_FLOAT);
    ASSERT_TRUE(image_log_polar_to_cartesian(lp.get(), cart.get(), rmin, rmax, cx, cy, IMAGELIB_KERNEL_TENT,
                                             IMAGELIB_EDGE_CLAMP));
    EXPECT_NEAR(at(cart.get(), 101, 100, 0), 0, 1e-4) << "distance rmin on +x reads column 0";
    EXPECT_NEAR(at(cart.get(), 101, 100, 1), 0, 1e-4) << "of row 0";
    // Distance 40 falls on column 199 x ln 40 / ln 80, about 167.5.
    EXPECT_NEAR(at(cart.get(), 140, 100, 0), (n - 1) * std::log(40.0) / L, 1.0);

    // Just below a full turn: between the last row and row 0.
    const double a = 2 * M_PI - std::atan2(1.0, 40.0);
    // The point (140, 99) lies at row 199.2, so frac is about 0.2. Blending row 199 with row 0
    // gives 0.8 x 199, about 158; clamping to the last row would give 199.
    const double frac = n * a / (2 * M_PI) - (n - 1);
    EXPECT_NEAR(at(cart.get(), 140, 99, 1), (1 - frac) * (n - 1), 1.0) << "wrapped, not clamped to the last row";

    const double centre = at(cart.get(), 100, 100, 0);
    EXPECT_TRUE(std::isfinite(centre)) << "the centre has no logarithm but must read something";
}
