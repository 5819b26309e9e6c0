// Separable resizing: the pass chosen for each dimension, the kernels'
// weights, the executor, and the guards for degenerate sizes.

#include <cmath>

#include "xfmkx_util.h"

using namespace xfmtest;

TEST(XfmResize, TentReductionByTwoWeighsQuarterHalfQuarter) {
    // 101 -> 51 across, height unchanged: ratio 2, so output n averages
    // source 2n-2..2n+2 with weights 0, 1/4, 1/2, 1/4, 0 (ends read the end
    // pixel).
    auto src = noise_image(101, 7);
    ImageKx dst(51, 7);
    ImageXfmKx x;
    ASSERT_TRUE(x.scale_image(src.get(), &dst));
    auto at = [&](int k, int y) { return double(src->rows[y][std::clamp(k, 0, 100)].g); };
    for (int y = 0; y < 7; ++y)
        for (int n = 0; n < 51; ++n) {
            double expect = 0.25 * at(2 * n - 1, y) + 0.5 * at(2 * n, y) + 0.25 * at(2 * n + 1, y);
            EXPECT_EQ(dst.rows[y][n].g, int(expect + 0.5)) << n << "," << y;
        }
}

TEST(XfmResize, EqualSizesCopyExactlyInEveryMode) {
    auto src = noise_image(23, 17);
    for (int mode = 1; mode <= 6; ++mode) {
        ImageXfmKx x;
        x.sampleMode(mode);
        ImageKx dst(23, 17);
        ASSERT_TRUE(x.scale_image(src.get(), &dst));
        EXPECT_TRUE(same_pixels(*src, dst)) << "mode " << mode;
    }
}

TEST(XfmResize, UnchangedDimensionIsCopied) {
    // 100 -> 50 wide, 80 high kept: every column of the result is a row
    // reduction of the same source row, untouched vertically.
    auto src = noise_image(100, 80);
    ImageKx dst(50, 80);
    ImageXfmKx x;
    x.sampleMode(3);
    ASSERT_TRUE(x.scale_image(src.get(), &dst));
    // Taller-only resize of the same rows must not mix rows: compare row 40
    // with a 1-row image resized on its own.
    auto row = make_image(100, 1, [&](int k, int) { return src->rows[40][k]; });
    ImageKx row_out(50, 1);
    ASSERT_TRUE(x.scale_image(row.get(), &row_out));
    for (int n = 0; n < 50; ++n) EXPECT_EQ(dst.rows[40][n].b, row_out.rows[0][n].b) << n;
}

TEST(XfmResize, EnlargingKeepsTheFirstPixelExceptBSpline) {
    auto src = noise_image(50, 4);
    struct Case {
        int mode;
        bool keeps;
    } cases[] = {{1, true}, {2, true}, {3, true}, {4, true}, {5, false}, {6, true}};
    for (const auto& c : cases) {
        ImageXfmKx x;
        x.sampleMode(c.mode);
        ImageKx dst(100, 4);
        ASSERT_TRUE(x.scale_image(src.get(), &dst));
        for (int y = 0; y < 4; ++y) {
            const int first = dst.rows[y][0].r, source = src->rows[y][0].r;
            if (c.keeps)
                EXPECT_EQ(first, source) << "mode " << c.mode;
            else  // (4/6) of the end pixel, 1/6 of the clamped end again, 1/6 of the next
                EXPECT_NEAR(first, (5.0 * source + src->rows[y][1].r) / 6.0, 1.0) << "mode " << c.mode;
        }
    }
}

// Enlarging with the tent aligns the ends and interpolates linearly: each
// pass is numpy's interp at n * (source - 1) / (destination - 1), with the
// intermediate rounded as ours is.
TEST(XfmResize, TentEnlargementMatchesNumpyInterp) {
    if (!have_python_module("numpy")) GTEST_SKIP() << "no numpy";
    kxtest::TempDir tmp;
    const int sw = 9, sh = 7, dw = 33, dh = 25;  // ratios of 1/4: positions on the table's grid
    auto src = noise_image(sw, sh);
    ASSERT_TRUE(kxtest::write_file(tmp / "img.raw", channel_bytes(*src, 2)));
    const char* script = R"(
import sys, numpy as np
sw, sh, dw, dh = map(int, sys.argv[2:6])
img = np.fromfile(sys.argv[1], dtype='<u2').reshape(sh, sw).astype(np.float64)
xs = np.arange(dw) * (sw - 1) / (dw - 1)
ys = np.arange(dh) * (sh - 1) / (dh - 1)
mid = np.floor(np.array([np.interp(xs, np.arange(sw), r) for r in img]) + 0.5)
out = np.floor(np.array([np.interp(ys, np.arange(sh), c) for c in mid.T]).T + 0.5)
print(' '.join('%d' % v for v in out.ravel()))
)";
    auto ref = python_numbers(script, {tmp / "img.raw", std::to_string(sw), std::to_string(sh), std::to_string(dw),
                                       std::to_string(dh)});
    ASSERT_EQ(ref.size(), size_t(dw * dh));
    ImageXfmKx x;
    x.sampleMode(2);
    ImageKx dst(dw, dh);
    ASSERT_TRUE(x.scale_image(src.get(), &dst));
    for (int y = 0; y < dh; ++y)
        for (int k = 0; k < dw; ++k) EXPECT_NEAR(dst.rows[y][k].b, ref[y * dw + k], 1.0) << k << "," << y;
}

TEST(XfmResize, ExecutorBandsGiveTheSerialResult) {
    // Every pass kind: reduce/enlarge/copy across and down.
    struct Case {
        int sw, sh, dw, dh;
    } cases[] = {{40, 30, 17, 30}, {40, 30, 40, 71}, {40, 30, 90, 13}, {40, 30, 40, 30}, {40, 30, 23, 44}};
    auto src = noise_image(40, 30);
    for (const auto& c : cases)
        for (int mode : {2, 6}) {
            ImageXfmKx serial, banded;
            serial.sampleMode(mode);
            banded.sampleMode(mode);
            BandRecorder rec;
            ASSERT_TRUE(banded.set_mp_exec(&rec, uneven_exec));
            ImageKx a(c.dw, c.dh), b(c.dw, c.dh);
            ASSERT_TRUE(serial.scale_image(src.get(), &a));
            ASSERT_TRUE(banded.scale_image(src.get(), &b));
            EXPECT_TRUE(same_pixels(a, b)) << c.dw << "x" << c.dh << " mode " << mode;
            EXPECT_EQ(rec.calls, c.dw == 40 && c.dh == 30 ? 1 : 2);
            EXPECT_GT(rec.bands, rec.calls);
        }
}

TEST(XfmResize, ExecutorNeedsAUserPointer) {
    ImageXfmKx x;
    BandRecorder rec;
    x.set_mp_exec(nullptr, uneven_exec);
    auto src = noise_image(8, 8);
    ImageKx dst(4, 4);
    ASSERT_TRUE(x.scale_image(src.get(), &dst));
    EXPECT_EQ(rec.calls, 0);
}

TEST(XfmResize, SideOfOneTakesTheWholeLine) {
    // A line of one pixel would divide the ratio by zero; it takes the mean
    // of the line around its middle instead.
    auto flat = make_image(40, 30, [](int, int) { return grey(12345); });
    ImageKx one(1, 1);
    ImageXfmKx x;
    ASSERT_TRUE(x.scale_image(flat.get(), &one));
    EXPECT_EQ(one.rows[0][0].r, 12345);

    // A plane through the middle: symmetric weights (and end pixels read
    // symmetrically past both ends) give the middle's value.
    auto ramp = make_image(41, 31, [](int k, int y) { return grey(100 * k + 200 * y); });
    ASSERT_TRUE(x.scale_image(ramp.get(), &one));
    EXPECT_NEAR(one.rows[0][0].r, 100 * 20 + 200 * 15, 1);
    ImageKx column(1, 31);
    ASSERT_TRUE(x.scale_image(ramp.get(), &column));
    for (int y = 0; y < 31; ++y) EXPECT_NEAR(column.rows[y][0].r, 2000 + 200 * y, 1) << y;

    // The other way: one pixel enlarged to many replicates it.
    auto dot = make_image(1, 3, [](int, int y) { return grey(1000 * (y + 1)); });
    ImageKx wide(6, 3);
    for (int mode = 1; mode <= 6; ++mode) {
        ImageXfmKx m;
        m.sampleMode(mode);
        ASSERT_TRUE(m.scale_image(dot.get(), &wide));
        for (int y = 0; y < 3; ++y)
            for (int k = 0; k < 6; ++k) EXPECT_EQ(wide.rows[y][k].r, 1000 * (y + 1)) << "mode " << mode;
    }
}

TEST(XfmResize, StrongReductionAveragesWideFootprints) {
    // 600 -> 3: footprints of hundreds of source pixels.
    auto src = make_image(600, 2, [](int k, int) { return grey(k % 2 ? 30000 : 10000); });
    ImageKx dst(3, 2);
    for (int mode : {2, 3, 5, 6}) {
        ImageXfmKx x;
        x.sampleMode(mode);
        ASSERT_TRUE(x.scale_image(src.get(), &dst));
        EXPECT_NEAR(dst.rows[0][1].r, 20000, 200) << "mode " << mode;
    }
}

TEST(XfmResize, EmptyImagesAreRefused) {
    auto src = noise_image(8, 8);
    ImageKx empty(0, 5), dst(4, 4);
    const PixelKx before = dst.rows[0][0];
    ImageXfmKx x;
    EXPECT_FALSE(x.scale_image(&empty, &dst));
    EXPECT_FALSE(x.scale_image(src.get(), &empty));
    EXPECT_FALSE(x.scale_image(nullptr, &dst));
    EXPECT_EQ(dst.rows[0][0].r, before.r);
}
