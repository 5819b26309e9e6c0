// Affine transform: composing the map, its inverse, the point samplers in
// both precisions, minifying, and apply.

#include <cmath>

#include "xfmkx_util.h"

using namespace xfmtest;

namespace {

void map_point(const double* m, double x, double y, double& ox, double& oy) {
    const double inv_w = 1.0 / m[6];
    ox = (m[0] * x + m[2] * y + m[4]) * inv_w;
    oy = (m[1] * x + m[3] * y + m[5]) * inv_w;
}

// Column index in red, row index in green: a sampled pixel names its source.
ImagePtr coordinate_image(int w, int h) {
    return make_image(w, h, [](int x, int y) {
        return PixelKx{static_cast<unsigned short>(x * 100), static_cast<unsigned short>(y * 100), 7, 32767};
    });
}

}  // namespace

TEST(XfmAffine, FreshObjectIsIdentityTentFixedPoint) {
    ImageXfmKx x;
    const double identity[6] = {1, 0, 0, 1, 0, 0};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(x.forward_matrix[i], identity[i]);
    EXPECT_EQ(x.sample_mode, 1);
    EXPECT_EQ(x.sample_precision, 2);
    EXPECT_EQ(x.compose_order, 1);
    EXPECT_EQ(x.kernel_radius, 1);
    EXPECT_EQ(x.kernel_table[0], 1.0);
    EXPECT_EQ(x.kernel_table[256], 0.5);
    EXPECT_EQ(x.kernel_table[512], 0.0);
    EXPECT_EQ(x.kernel_table_fixed[256], 4096);
    EXPECT_EQ(x.mp_exec_fn, nullptr);
    EXPECT_EQ(x.scale_tmp, nullptr);
}

TEST(XfmAffine, RotateUsesShortPi) {
    ImageXfmKx x;
    x.rotate(90);
    const double angle = 90 * 0.017453292222222222;
    EXPECT_EQ(x.forward_matrix[0], std::cos(angle));
    EXPECT_GT(x.forward_matrix[0], 1e-9);  // not exactly a quarter turn
    EXPECT_EQ(x.forward_matrix[1], std::sin(angle));
    EXPECT_EQ(x.forward_matrix[2], -std::sin(angle));
}

TEST(XfmAffine, MagnifyAboutCentreMapsBack) {
    const double cx = 20, cy = 15;
    ImageXfmKx x;
    x.translate(cx, cy);
    x.scale(2, 2);
    x.translate(-cx, -cy);
    x.set_transform(1);
    double sx, sy;
    map_point(x.sample_matrix, cx, cy, sx, sy);
    EXPECT_DOUBLE_EQ(sx, cx);
    EXPECT_DOUBLE_EQ(sy, cy);
    map_point(x.sample_matrix, cx + 2, cy, sx, sy);
    EXPECT_DOUBLE_EQ(sx, cx + 1);
    EXPECT_DOUBLE_EQ(sy, cy);

    // The same through apply: nearest sampling names the source pixel.
    auto src = coordinate_image(40, 30);
    ImageKx dst(40, 30);
    x.apply(src.get(), &dst, 0, dst.height - 1);
    EXPECT_EQ(dst.rows[15][20].r, 2000);
    EXPECT_EQ(dst.rows[15][22].r, 2100);
    EXPECT_EQ(dst.rows[19][20].g, 1700);
}

TEST(XfmAffine, ComposeOrderDecidesWhichStepActsFirst) {
    // Order 1: the step called last acts first, so scale then translate.
    ImageXfmKx x;
    x.translate(10, 0);
    x.scale(2, 2);
    x.set_transform(2);
    double ox, oy;
    map_point(x.sample_matrix, 1, 1, ox, oy);
    EXPECT_DOUBLE_EQ(ox, 12);
    EXPECT_DOUBLE_EQ(oy, 2);

    // Any other order applies the step after the map.
    ImageXfmKx y;
    y.compose_order = 0;
    y.translate(10, 0);
    y.scale(2, 2);
    y.set_transform(2);
    map_point(y.sample_matrix, 1, 1, ox, oy);
    EXPECT_DOUBLE_EQ(ox, 22);
    EXPECT_DOUBLE_EQ(oy, 2);
}

TEST(XfmAffine, InverseUndoesShearRotateScale) {
    ImageXfmKx x;
    x.translate(3, -4);
    x.rotate(33);
    x.shearx(0.4);
    x.sheary(-0.2);
    x.scale(1.5, 0.7);
    double fwd[7];
    std::copy(x.forward_matrix, x.forward_matrix + 6, fwd);
    fwd[6] = 1;
    x.set_transform(1);
    EXPECT_NEAR(x.sample_matrix[6], 1.0, 1e-15);
    for (auto [px, py] : {std::pair{0.0, 0.0}, {12.5, -3.0}, {-7.0, 40.0}}) {
        double fx, fy, bx, by;
        map_point(fwd, px, py, fx, fy);
        map_point(x.sample_matrix, fx, fy, bx, by);
        EXPECT_NEAR(bx, px, 1e-12);
        EXPECT_NEAR(by, py, 1e-12);
    }
}

TEST(XfmAffine, SingularMapBecomesIdentityUnlessCopied) {
    ImageXfmKx x;
    x.scale(1e-7, 1.0);  // determinant 1e-7
    x.translate(5, 5);
    x.set_transform(1);
    const double identity[7] = {1, 0, 0, 1, 0, 0, 1};
    for (int i = 0; i < 7; ++i) EXPECT_EQ(x.sample_matrix[i], identity[i]) << i;

    x.set_transform(2);
    for (int i = 0; i < 6; ++i) EXPECT_EQ(x.sample_matrix[i], x.forward_matrix[i]) << i;
    EXPECT_EQ(x.sample_matrix[6], 1.0);
    EXPECT_EQ(x.sample_matrix[0], 1e-7);
}

TEST(XfmAffine, NearestTruncatesTowardZero) {
    auto src = coordinate_image(4, 3);
    ImageXfmKx x;
    struct Case {
        double x, y;
        int col;  // -1: the zero pixel
        const char* why;
    } cases[] = {
        {-1.2, 0, 0, "(-1.5, 0.5) truncates onto column 0"},
        {-1.6, 0, -1, "below -1.5 is outside"},
        {0.49, 1, 0, "rounds down"},
        {0.5, 1, 1, "half rounds up"},
        {3.49, 2, 3, "last column"},
        {3.5, 2, -1, "past the last column"},
        {2.0, -1.6, -1, "below the first row"},
        {NAN, 1, -1, "not a number"},
        {1e300, 1, -1, "far out"},
    };
    for (const auto& c : cases) {
        PixelKx p = x.sample(src.get(), c.x, c.y);
        if (c.col < 0)
            EXPECT_EQ(p.a, 0) << c.why;
        else
            EXPECT_EQ(p.r, c.col * 100) << c.why;
    }
}

TEST(XfmAffine, BilinearHalfOutsideFadesInBothPrecisions) {
    auto src = make_image(4, 6, [](int x, int y) { return x == 0 && y == 3 ? grey(1000) : grey(0); });
    for (int precision : {1, 2}) {
        ImageXfmKx x;
        x.sampleMode(2);
        x.sample_precision = precision;
        PixelKx p = x.sample(src.get(), -0.5, 3);
        EXPECT_EQ(p.r, 500) << "precision " << precision;
        EXPECT_EQ(p.a, 500) << "precision " << precision;
        EXPECT_EQ(x.sample(src.get(), -1.0, 3).r, 0) << "i + 1 < 0 is outside";
        EXPECT_EQ(x.sample(src.get(), 4.0, 3).r, 0) << "i >= width is outside";
    }
}

// Float samplers against scipy's map_coordinates: order 1 is bilinear, and
// order 3 without prefiltering is the cubic B-spline kernel itself. With
// 'grid-constant' the outside counts as zero, as ours does. Positions sit on
// the 1/512 grid so that the table lookup is exact.
TEST(XfmAffine, FloatSamplersMatchScipy) {
    if (!have_python_module("scipy.ndimage")) GTEST_SKIP() << "no scipy";
    kxtest::TempDir tmp;
    const int w = 13, h = 9;
    auto src = noise_image(w, h);
    ASSERT_TRUE(kxtest::write_file(tmp / "img.raw", channel_bytes(*src, 0)));

    std::vector<std::pair<double, double>> pts;
    for (int k = 0; k < 60; ++k) {
        double px = -2.5 + (k * 37 % 131) / 8.0;   // -2.5 .. 13.75
        double py = -2.25 + (k * 53 % 97) / 8.0;   // -2.25 .. 9.75
        pts.emplace_back(px, py);
    }
    std::string coords;
    for (auto& p : pts) coords += std::to_string(p.first) + " " + std::to_string(p.second) + " ";

    const char* script = R"(
import sys, numpy as np
from scipy import ndimage
w, h = int(sys.argv[2]), int(sys.argv[3])
img = np.fromfile(sys.argv[1], dtype='<u2').reshape(h, w).astype(np.float64)
c = np.array(sys.argv[4].split(), dtype=np.float64).reshape(-1, 2)
for order in (1, 3):
    v = ndimage.map_coordinates(img, [c[:, 1], c[:, 0]], order=order, prefilter=False, mode='grid-constant', cval=0.0)
    print(' '.join('%.6f' % t for t in v))
)";
    auto ref = python_numbers(script, {tmp / "img.raw", std::to_string(w), std::to_string(h), coords});
    ASSERT_EQ(ref.size(), 2 * pts.size());

    ImageXfmKx x;
    x.sample_precision = 1;
    for (int pass = 0; pass < 2; ++pass) {
        x.sampleMode(pass == 0 ? 2 : 5);
        for (size_t i = 0; i < pts.size(); ++i) {
            double expect = std::min(32767.0, std::max(0.0, ref[pass * pts.size() + i]));
            PixelKx p = x.sample(src.get(), pts[i].first, pts[i].second);
            EXPECT_NEAR(p.r, expect, 0.5 + 1e-6) << "mode " << x.sample_mode << " at " << pts[i].first << ","
                                                 << pts[i].second;
        }
    }
}

TEST(XfmAffine, FixedPointFollowsFloatClosely) {
    auto src = noise_image(17, 11);
    for (int mode = 2; mode <= 6; ++mode) {
        ImageXfmKx f, q;
        f.sampleMode(mode);
        q.sampleMode(mode);
        f.sample_precision = 1;
        int worst = 0;
        for (double y = -2.3; y < 12.5; y += 0.37)
            for (double xx = -2.1; xx < 18.5; xx += 0.41) {
                PixelKx a = f.sample(src.get(), xx, y), b = q.sample(src.get(), xx, y);
                worst = std::max(worst, std::abs(int(a.g) - int(b.g)));
            }
        // Each 13-bit weight may be off by 1/8192 of full scale (and the
        // negative lobes round toward zero), over five taps and two
        // stages: a couple of dozen counts of 32767 at most.
        EXPECT_LE(worst, 24) << "mode " << mode;
    }
}

TEST(XfmAffine, ZeroFractionKernelSamples) {
    // One bright pixel: sampling on whole positions reads the kernel's
    // values at distances 0, 1 and 2 in both directions.
    auto src = make_image(11, 11, [](int x, int y) { return x == 5 && y == 5 ? grey(3600) : grey(0); });
    struct Case {
        int mode;
        int at55, at65, at66;
        const char* why;
    } cases[] = {
        {3, 3600, 0, 0, "bicubic -0.5 interpolates"},
        {4, 3600, 0, 0, "bicubic -1 interpolates"},
        {6, 3600, 0, 0, "Lanczos-2 interpolates"},
        {5, 1600, 400, 100, "B-spline blends 1/6, 4/6, 1/6"},
    };
    for (const auto& c : cases)
        for (int precision : {1, 2}) {
            ImageXfmKx x;
            x.sampleMode(c.mode);
            x.sample_precision = precision;
            const int slack = precision == 1 ? 0 : 1;  // fixed point does not round
            EXPECT_NEAR(x.sample(src.get(), 5, 5).r, c.at55, slack) << c.why;
            EXPECT_NEAR(x.sample(src.get(), 6, 5).r, c.at65, slack) << c.why;
            EXPECT_NEAR(x.sample(src.get(), 6, 6).r, c.at66, slack) << c.why;
            EXPECT_NEAR(x.sample(src.get(), 3, 5).r, 0, slack) << c.why << ": distance 2 weighs 0";
        }
}

TEST(XfmAffine, KernelOvershootIsClamped) {
    // A hard edge from 0 to full scale rings on both sides.
    auto src = make_image(12, 5, [](int x, int) { return x < 6 ? grey(0) : grey(32767); });
    for (int mode : {3, 4, 6})
        for (int precision : {1, 2}) {
            ImageXfmKx x;
            x.sampleMode(mode);
            x.sample_precision = precision;
            int low = 65535, high = 0;
            for (double xx = 3; xx <= 9; xx += 1.0 / 16) {
                int v = x.sample(src.get(), xx, 2).r;
                low = std::min(low, v);
                high = std::max(high, v);
            }
            EXPECT_EQ(low, 0) << "mode " << mode << " precision " << precision;
            EXPECT_EQ(high, 32767) << "mode " << mode << " precision " << precision;
        }
}

TEST(XfmAffine, FootprintChoosesPointOrTriangle) {
    auto src = make_image(20, 20, [](int x, int y) { return (x + y) % 2 ? grey(32767) : grey(0); });
    ImageXfmKx x;
    x.sampleMode(2);
    EXPECT_EQ(x.sample_image(src.get(), 10, 10, 1.0, 1.0).r, 0) << "footprint 1 point-samples";
    const int filtered = x.sample_image(src.get(), 10, 10, 1.01, 1.0).r;
    EXPECT_GT(filtered, 0) << "footprint 1.01 minifies";
    EXPECT_LT(filtered, 32767);

    // Mode 1 has no triangle: the minifying path takes the nearest pixel.
    x.sampleMode(1);
    EXPECT_EQ(x.sample_image(src.get(), 11.2, 10, 3, 3).r, 32767);
    // A mode outside 1..6 point-samples nothing but still minifies by nearest.
    x.sampleMode(9);
    EXPECT_EQ(x.kernel_radius, 1);
    EXPECT_EQ(x.sample(src.get(), 11, 10).r, 0);
    EXPECT_EQ(x.sample_down(src.get(), 11, 10, 2, 2).r, 32767);
}

TEST(XfmAffine, TriangleHalfWidthStopsAtFifteen) {
    // Footprint 40 at column 50 of 101: the window is inside, the filter
    // reaches 15 columns, so a stripe at distance 14 shows and one at 16 not.
    for (auto [stripe, shows] : {std::pair{64, true}, {66, false}, {36, true}, {34, false}}) {
        auto src = make_image(101, 101, [s = stripe](int x, int) { return x == s ? grey(32767) : grey(0); });
        ImageXfmKx x;
        x.sampleMode(3);
        PixelKx p = x.sample_image(src.get(), 50, 50, 40, 40);
        EXPECT_EQ(p.r > 0, shows) << "stripe at " << stripe;
    }
}

TEST(XfmAffine, TriangleNormalisesInsideAndFadesAtBorder) {
    auto src = make_image(30, 30, [](int, int) { return grey(20000); });
    ImageXfmKx x;
    x.sampleMode(2);
    EXPECT_EQ(x.sample_down(src.get(), 15.3, 14.8, 2.5, 3.5).r, 20000);
    const int corner = x.sample_down(src.get(), 0, 0, 2.5, 2.5).r;
    EXPECT_GT(corner, 0);
    EXPECT_LT(corner, 20000);
    EXPECT_EQ(x.sample_down(src.get(), -10, 5, 2.5, 2.5).r, 0);
    EXPECT_EQ(x.sample_down(src.get(), NAN, 5, 2.5, 2.5).r, 0);
}

TEST(XfmAffine, ApplyMinifiesWhenTheMapShrinks) {
    // Halving a checkerboard: the triangle filter averages to mid grey,
    // point sampling would alias to one colour.
    auto src = make_image(40, 40, [](int x, int y) { return (x + y) % 2 ? grey(32000) : grey(0); });
    ImageXfmKx x;
    x.sampleMode(2);
    x.scale(0.5, 0.5);
    x.set_transform(1);
    ImageKx dst(20, 20);
    x.apply(src.get(), &dst, 0, 19);
    for (int r = 3; r < 16; ++r)
        for (int k = 3; k < 16; ++k) EXPECT_NEAR(dst.rows[r][k].r, 16000, 2500) << k << "," << r;
}

TEST(XfmAffine, ApplyRotationMatchesPointSamples) {
    // apply is a band worker: rows done in two calls equal a pixel-by-pixel
    // evaluation of the sampling matrix.
    auto src = noise_image(32, 24);
    ImageXfmKx x;
    x.sampleMode(6);
    x.translate(16, 12);
    x.rotate(25);
    x.translate(-16, -12);
    x.set_transform(1);
    ImageKx dst(32, 24);
    x.apply(src.get(), &dst, 0, 10);
    x.apply(src.get(), &dst, 11, 23);
    for (int r = 0; r < 24; r += 5)
        for (int k = 0; k < 32; k += 3) {
            double sx, sy;
            map_point(x.sample_matrix, k, r, sx, sy);
            PixelKx p = x.sample(src.get(), sx, sy);
            EXPECT_EQ(dst.rows[r][k].b, p.b);
        }
}
