// Tone curve, colour-difference and alpha planes: their round trips and
// fixed points, and the floatCol arrays.
#include "KxImage.h"
#include "filtertest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

using floatCol = ImageKx::floatCol;

TEST(ToneCurve, FixedPointsAndInverse) {
    for (float x : {-0.5f, 0.0f, 0.3f, 1.0f, 1.7f})
        EXPECT_EQ(ImageKx::hyperb(x, 1.0f), x) << "k 1 leaves x, even outside 0..1";
    for (float k : {1.001f, 1.5f, 4.0f, 50.0f, 60.0f, 100.0f, 250.0f}) {
        EXPECT_FLOAT_EQ(ImageKx::hyperb(0.0f, k), 0.0f) << k;
        EXPECT_FLOAT_EQ(ImageKx::hyperb(1.0f, k), 1.0f) << k;
        // Round trip, also above 50 where the power steepens the curve and
        // past 100 where the power stops growing.
        for (int i = 0; i <= 20; ++i) {
            float x = i / 20.0f;
            // Curves above k 50 get twenty times the tolerance, 2e-3 against 1e-4; k 50 itself is
            // still held to the tight one.
            EXPECT_NEAR(ImageKx::invhyperb(ImageKx::hyperb(x, k), k), x, k > 50 ? 2e-3 : 1e-4)
                << "k " << k << " x " << x;
        }
    }
}

TEST(ColourDiff, GreyAndRoundTrip) {
    ImageKx img(13, 7);
    filtertest::fill_random(img, 17);
    // The grey pixel goes in before the copy is taken, so index 0 has known plane values and still
    // takes part in the round trip.
    img.rows[0][0] = PixelKx{20000, 20000, 20000, 5};
    ImageKx before(img);
    const size_t n = 13 * 7;
    for (float k : {1.0f, 3.0f, 70.0f}) {
        std::vector<float> Y(n), P(n), Q(n);
        ImageKx::to_colour_diff(&img, Y.data(), P.data(), Q.data(), k);
        EXPECT_FLOAT_EQ(P[0], 0.5f) << "grey has no red difference";
        // Worked out, 20000 / 32767 is 0.61037, so Q[0] is about 0.5 - 0.00871 = 0.49129. The
        // expected value has no k in it: the same figure must come out for all three curves.
        EXPECT_NEAR(Q[0], 0.5f - 0.014266f * 20000 / 32767, 1e-6) << "and a small blue one";
        // Wiping the colours means the comparison below can pass only if they come back from the
        // planes. The new alpha differs from the source's 5, so a restored alpha would show.
        img.Fill(0, 0, 0, 1234);
        ImageKx::from_colour_diff(&img, Y.data(), P.data(), Q.data(), k);
        for (int y = 0; y < 7; ++y)
            for (int x = 0; x < 13; ++x) {
                const PixelKx &a = img.rows[y][x], &b = before.rows[y][x];
                int tol = k > 50 ? 24 : 3;
                EXPECT_NEAR(a.r, b.r, tol) << x << "," << y << " k " << k;
                EXPECT_NEAR(a.g, b.g, tol);
                EXPECT_NEAR(a.b, b.b, tol);
                EXPECT_EQ(a.a, 1234) << "alpha left as it is";
            }
        // Out-of-range planes clamp rather than wrap.
        Y[1] = 3.0f;
        // With the red difference at its grey value, the luma of 3 alone pushes red past the top.
        P[1] = Q[1] = 0.5f;
        ImageKx::from_colour_diff(&img, Y.data(), P.data(), Q.data(), 1.0f);
        EXPECT_EQ(img.rows[0][1].r, 32767);
        // The next k converts img again and compares it with before, so the wiped alpha and the
        // clamped pixel must not carry over.
        img.CopyValues(&before, 1, 1, 1, 1);
    }
}

TEST(AlphaPlane, RoundTripAndUnclampedWrite) {
    ImageKx img(9, 4);
    filtertest::fill_random(img, 2);
    ImageKx before(img);
    std::vector<float> A(36);
    ImageKx::get_alpha(&img, A.data(), 5.0f);
    ImageKx::put_alpha(&img, A.data(), 5.0f);
    for (int i = 0; i < 36; ++i) EXPECT_NEAR(img.pixels[i].a, before.pixels[i].a, 2) << i;
    // Full scale is 1.0, so 2.0 becomes 2 x 32767 = 65534, which still fits 16 bits and is stored
    // as it is, unlike the clamped colours above.
    A[0] = 1.0f;
    A[1] = 2.0f;
    ImageKx::put_alpha(&img, A.data(), 1.0f);
    EXPECT_EQ(img.pixels[0].a, 32767);
    EXPECT_EQ(img.pixels[1].a, 65534) << "the caller keeps the plane in range";
    EXPECT_EQ(img.pixels[1].r, before.pixels[1].r);
}

TEST(FloatArrays, ZeroFilledAndReleased) {
    floatCol** a = ImageKx::f2d(5, 7);
    ASSERT_NE(a, nullptr);
    for (int i = 0; i < 5; ++i)
        for (int j = 0; j < 7; ++j) EXPECT_TRUE(a[i][j].r == 0 && a[i][j].g == 0 && a[i][j].b == 0 && a[i][j].a == 0);
    a[4][6].a = 1.0f;  // the last record is writable
    // The array is handed back with the dimensions it was made with, the empty one included.
    ImageKx::f2d_clean(a, 5, 7);
    floatCol** e = ImageKx::f2d(0, 0);
    EXPECT_NE(e, nullptr) << "an empty array is not a failure";
    ImageKx::f2d_clean(e, 0, 0);
    // A negative dimension gives null, so there is nothing to release here.
    EXPECT_EQ(ImageKx::f2d(-1, 3), nullptr);

    ImageKx img(3, 3);
    img.Fill(1, 2, 3, 4);
    float plane[9] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    ImageKx::FourierFilter(plane, 9, 1.0f, &img, true, false);
    EXPECT_EQ(plane[8], 9);
    EXPECT_EQ(img.pixels[8].a, 4);
}

}  // namespace
