// Exchange with the framework image: 15-bit pixels to and from image_data.
#include "imagetest.h"

#include "KxImage.h"

#include <gtest/gtest.h>

using namespace imagetest;

// A 15-bit value becomes 16 bits by doubling, so full scale 32767 arrives as 65534, not 65535, and
// 16384 as 32768. Channels keep their r, g, b, a order.
TEST(ImageExchange, FrameworkToLibrary) {
    ImageKx kx(2, 1);
    kx.rows[0][0] = {32767, 0, 16384, 32767};
    kx.rows[0][1] = {1, 2, 3, 4};

    Image u16(from_KxImage(&kx));
    ASSERT_TRUE(u16);
    EXPECT_EQ(u16->type, IMAGE_TYPE_U16);
    EXPECT_EQ(samples(u16.get()), (std::vector<double>{65534, 0, 32768, 65534, 2, 4, 6, 8}));

    Image f(from_KxImage_float(&kx));
    ASSERT_TRUE(f);
    EXPECT_EQ(f->type, IMAGE_TYPE_FLOAT);
    EXPECT_EQ(at(f.get(), 0), 1.0);
    EXPECT_EQ(at(f.get(), 1), 0.0);
    // The expected value uses the same float factor, about 1 / 32767, so exact equality is
    // possible. Multiplying by 16384, a power of two, adds no rounding of its own.
    EXPECT_EQ(at(f.get(), 2), 16384 * 3.0518509e-05f);
    EXPECT_NEAR(at(f.get(), 2), 0.500015, 1e-6);

    Image three = make(2, 1, 3, IMAGE_TYPE_U16);
    // The form that fills an existing image converts nothing but the framework pixel's own shape.
    // Three channels, 8-bit samples and a width of 3 against 2 are each refused.
    EXPECT_FALSE(from_KxImage(three.get(), &kx));
    Image u8 = make(2, 1, 4, IMAGE_TYPE_U8);
    EXPECT_FALSE(from_KxImage(u8.get(), &kx));
    Image bigger = make(3, 1, 4, IMAGE_TYPE_U16);
    EXPECT_FALSE(from_KxImage(bigger.get(), &kx));
}

TEST(ImageExchange, LibraryToFramework) {
    ImageKx kx(2, 2);
    Image u16 = make(2, 2, 4, IMAGE_TYPE_U16, {65535, 0, 32768, 65534, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
    // Sixteen-bit samples are halved, dropping the lowest bit: 65535 gives 32767 and 32768 gives
    // 16384. The last sample, 12, becomes alpha 6 at row 1, column 1.
    ASSERT_TRUE(to_KxImage(u16.get(), &kx));
    EXPECT_EQ(kx.rows[0][0].r, 32767);
    EXPECT_EQ(kx.rows[0][0].b, 16384);
    EXPECT_EQ(kx.rows[1][1].a, 6) << "row i of the image is row i of the framework image";
    // The round trip loses the lowest bit.
    Image again(from_KxImage(&kx));
    EXPECT_EQ(at(again.get(), 0), 65534);

    Image rgb8 = make(2, 2, 3, IMAGE_TYPE_U8, {255, 0, 128, 1, 2, 3, 4, 5, 6, 7, 8, 9});
    ASSERT_TRUE(to_KxImage(rgb8.get(), &kx));
    const PixelKx& p = kx.rows[0][0];
    // Eight bits widen to 15 by repeating the top bits below: 128 gives (128 << 7) | (128 >> 1) =
    // 16448, and 255 reaches exactly 32767. With no fourth channel, alpha is set to full scale.
    EXPECT_EQ(std::vector<int>({p.r, p.g, p.b, p.a}), (std::vector<int>{32767, 0, 16448, 32767}));
    Image rgba8 = make(2, 2, 4, IMAGE_TYPE_U8, {255, 0, 128, 64});
    ASSERT_TRUE(to_KxImage(rgba8.get(), &kx));
    EXPECT_EQ(kx.rows[0][0].a, (64 << 7) | 32);
    Image rgb16 = make(2, 2, 3, IMAGE_TYPE_U16, {65535, 2, 4});
    ASSERT_TRUE(to_KxImage(rgb16.get(), &kx));
    EXPECT_EQ(kx.rows[0][0].g, 1);
    EXPECT_EQ(kx.rows[0][0].a, 32767);

    // Refusals leave the framework image as it was.
    kx.rows[0][0] = {1, 2, 3, 4};
    // Each pair breaks one requirement: a channel count other than 3 or 4, or a sample type other
    // than 8 or 16 bits. The samples hold 9, which would convert to something other than the 1
    // placed in r.
    for (auto [c, type] : {std::pair{2, IMAGE_TYPE_U8}, {5, IMAGE_TYPE_U8}, {4, IMAGE_TYPE_FLOAT}, {3, IMAGE_TYPE_U32}}) {
        Image img = make(2, 2, c, type, std::vector<double>(size_t(4) * c, 9));
        EXPECT_FALSE(to_KxImage(img.get(), &kx)) << c << " channels, type " << type;
        EXPECT_EQ(kx.rows[0][0].r, 1);
    }
    Image smaller = make(1, 2, 4, IMAGE_TYPE_U16);
    EXPECT_FALSE(to_KxImage(smaller.get(), &kx));
}

// Splits the rows into three bands, the last first, and counts its calls.
void backwards_three_bands(void* context, imagelib_worker worker, int count, void* job) {
    ++*static_cast<int*>(context);
    const int a = count / 3, b = 2 * count / 3;
    worker(job, b, count - 1);
    worker(job, a, b - 1);
    worker(job, 0, a - 1);
}

TEST(ImageExchange, BandedExchangeKeepsEveryRow) {
    const int w = 5, h = 7;
    ImageKx kx(w, h);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            // The products differ from pixel to pixel, so a row that is skipped or written to the
            // wrong place changes the result. The remainders keep the colours within 15 bits;
            // alpha reaches at most 6 * 4000 + 4 = 24004.
            const int v = (y * w + x) * 911;
            kx.rows[y][x] = {static_cast<uint16_t>(v % 32768), static_cast<uint16_t>((v + 7) % 32768),
                             static_cast<uint16_t>((v * 3) % 32768), static_cast<uint16_t>(y * 4000 + x)};
        }
    // The reference results have to be made before the executor is installed, while the rows still
    // run inline.
    Image u16_inline(from_KxImage(&kx));
    Image f_inline(from_KxImage_float(&kx));
    ImageKx back_inline(w, h);
    ASSERT_TRUE(to_KxImage(u16_inline.get(), &back_inline));

    int calls = 0;
    // The scope object keeps the address of calls, so calls is declared first and outlives it.
    imagelib_executor_scope bands(&calls, backwards_three_bands);
    Image u16_banded(from_KxImage(&kx));
    Image f_banded(from_KxImage_float(&kx));
    ImageKx back_banded(w, h);
    ASSERT_TRUE(to_KxImage(u16_banded.get(), &back_banded));
    // One executor call for each of the three conversions; the bands inside a call are not
    // counted.
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(same_samples(u16_inline.get(), u16_banded.get()));
    EXPECT_TRUE(same_samples(f_inline.get(), f_banded.get()));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const PixelKx &a = back_inline.rows[y][x], &b = back_banded.rows[y][x];
            EXPECT_TRUE(a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a) << x << "," << y;
            // Comparing with the source as well catches an error that both paths share. Doubling
            // and then halving a 15-bit value loses nothing, so green must come back exactly.
            EXPECT_EQ(a.g, kx.rows[y][x].g);
        }
}
