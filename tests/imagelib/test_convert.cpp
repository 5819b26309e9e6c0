// Sample type and channel conversion.
#include "imagetest.h"

#include <gtest/gtest.h>

#include <random>

using namespace imagetest;

// With scaling, integers widen by repeating their bits (0x12 to 0x12121212) and narrow by keeping
// the high bits (0x1280 to 0x12). Without it, values are kept and clamped, so 0x1280 becomes 255
// in 8 bits. Floats are truncated on the way to integers: 0.999 x 255 = 254.7 gives 254. 16777217
// turns into 16777216 because a float holds 24 significant bits.
TEST(ImageConvert, SampleTable) {
    struct Case {
        int from;
        double v;
        int to;
        bool scale;
        double expect;
    } cases[] = {
        {IMAGE_TYPE_U8, 255, IMAGE_TYPE_U16, true, 65535},
        {IMAGE_TYPE_U8, 255, IMAGE_TYPE_U16, false, 255},
        {IMAGE_TYPE_U8, 255, IMAGE_TYPE_U32, true, 4294967295.0},
        {IMAGE_TYPE_U8, 0x12, IMAGE_TYPE_U32, true, 0x12121212},
        {IMAGE_TYPE_U8, 255, IMAGE_TYPE_FLOAT, true, 255 * 0.003921569f},
        {IMAGE_TYPE_U8, 200, IMAGE_TYPE_FLOAT, false, 200},
        {IMAGE_TYPE_U16, 0x1280, IMAGE_TYPE_U8, true, 0x12},
        {IMAGE_TYPE_U16, 0x1280, IMAGE_TYPE_U8, false, 255},
        {IMAGE_TYPE_U16, 65535, IMAGE_TYPE_U32, true, 4294967295.0},
        {IMAGE_TYPE_U16, 65535, IMAGE_TYPE_FLOAT, true, 65535 * 1.5259022e-05f},
        {IMAGE_TYPE_U32, 4294967295.0, IMAGE_TYPE_U8, true, 255},
        {IMAGE_TYPE_U32, 0x12345678, IMAGE_TYPE_U16, true, 0x1234},
        {IMAGE_TYPE_U32, 70000, IMAGE_TYPE_U16, false, 65535},
        {IMAGE_TYPE_U32, 2147483648.0, IMAGE_TYPE_FLOAT, true, 0.5},
        {IMAGE_TYPE_U32, 16777217, IMAGE_TYPE_FLOAT, false, 16777216},
        {IMAGE_TYPE_FLOAT, 1.0, IMAGE_TYPE_U8, true, 255},
        {IMAGE_TYPE_FLOAT, 0.5, IMAGE_TYPE_U8, true, 127},
        {IMAGE_TYPE_FLOAT, 0.999, IMAGE_TYPE_U8, true, 254},
        {IMAGE_TYPE_FLOAT, -0.2, IMAGE_TYPE_U8, true, 0},
        {IMAGE_TYPE_FLOAT, 300.7, IMAGE_TYPE_U8, false, 255},
        {IMAGE_TYPE_FLOAT, 1.0, IMAGE_TYPE_U16, true, 65535},
        {IMAGE_TYPE_FLOAT, 1.0, IMAGE_TYPE_U32, true, 4294967295.0},
        {IMAGE_TYPE_FLOAT, 0.5, IMAGE_TYPE_U32, true, 2147483648.0},
        {IMAGE_TYPE_FLOAT, 12.9, IMAGE_TYPE_U32, false, 12},
    };
    for (const Case& k : cases) {
        // Two channels into one, so that the plain copy never short-cuts.
        Image src = make(1, 1, 2, k.from, {k.v, k.v});
        Image dst = make(1, 1, 1, k.to);
        ASSERT_TRUE(image_convert(src.get(), dst.get(), k.scale, 1, 0.0f, 1.0f));
        // The comparison is exact, so float expectations are written as the same single-precision
        // products.
        EXPECT_EQ(at(dst.get(), 0), k.expect) << k.v << " from " << k.from << " to " << k.to << " scale " << k.scale;
    }
}

// The mode decides what fills destination channels that the source lacks: 1 repeats the last
// source channel, 3 fills with the upper value, and 0 and 2 with the lower one.
TEST(ImageConvert, ChannelModes) {
    Image grey = make(1, 1, 1, IMAGE_TYPE_U8, {200});
    struct Case {
        int mode;
        std::vector<double> out;
    } cases[] = {{1, {200, 200, 200, 200}}, {3, {200, 255, 255, 255}}, {0, {200, 0, 0, 0}}, {2, {200, 0, 0, 0}}};
    for (const Case& k : cases) {
        // The destination starts at 9, so a channel that the conversion fails to write is noticed.
        Image dst = make(1, 1, 4, IMAGE_TYPE_U8, {9, 9, 9, 9});
        ASSERT_TRUE(image_convert(grey.get(), dst.get(), true, k.mode, 0.0f, 1.0f));
        EXPECT_EQ(samples(dst.get()), k.out) << "mode " << k.mode;
    }
    Image g16 = make(1, 1, 1, IMAGE_TYPE_U16, {1000});
    Image f3 = make(1, 1, 3, IMAGE_TYPE_FLOAT);
    // For float destinations the last two arguments are the lower and upper fill values: mode 3
    // writes 0.75, and mode 0 below writes 0.25. The converted sample itself, 1000/65535, is not
    // affected by them.
    ASSERT_TRUE(image_convert(g16.get(), f3.get(), true, 3, 0.25f, 0.75f));
    EXPECT_EQ(samples(f3.get()), (std::vector<double>{1000 * 1.5259022e-05f, 0.75f, 0.75f}));
    ASSERT_TRUE(image_convert(g16.get(), f3.get(), true, 0, 0.25f, 0.75f));
    EXPECT_EQ(at(f3.get(), 2), 0.25f);

    Image rgba = make(1, 1, 4, IMAGE_TYPE_U16, {1, 2, 3, 4});
    Image rgb = make(1, 1, 3, IMAGE_TYPE_U16);
    // Going from four channels to three drops the last one. No alpha is multiplied in.
    ASSERT_TRUE(image_convert(rgba.get(), rgb.get(), true, 1, 0.0f, 1.0f));
    EXPECT_EQ(samples(rgb.get()), (std::vector<double>{1, 2, 3}));

    // Same shape: a plain copy, range fields included; another size: false.
    rgba->range_known = 1;
    rgba->range_max = 4;
    Image same = make(1, 1, 4, IMAGE_TYPE_U16);
    ASSERT_TRUE(image_convert(rgba.get(), same.get(), true, 1, 0.0f, 1.0f));
    EXPECT_EQ(same->range_known, 1);
    EXPECT_EQ(same->range_max, 4);
    Image bigger = make(2, 1, 4, IMAGE_TYPE_U16);
    // Conversion never resizes: a different width is refused even when type and channels agree.
    EXPECT_FALSE(image_convert(rgba.get(), bigger.get(), true, 1, 0.0f, 1.0f));
}

TEST(ImageConvert, AgreesWithNumpy) {
    kxtest::TempDir dir;
    std::mt19937 rng(3);
    // The range runs past 0 and 1 on both sides, so clamping at either end is exercised.
    std::uniform_real_distribution<double> uni(-0.3, 1.3);
    std::vector<double> f(16 * 8 * 3), w(16 * 8 * 3);
    for (double& x : f) x = uni(rng);
    for (double& x : w) x = double(rng() % 65536);
    Image fsrc = make(16, 8, 3, IMAGE_TYPE_FLOAT, f);
    Image wsrc = make(16, 8, 3, IMAGE_TYPE_U16, w);
    // The files are written from the finished images, so numpy reads the values already narrowed
    // to float, not the doubles they came from.
    kxtest::write_file(dir / "f.bin", raw(fsrc.get()));
    kxtest::write_file(dir / "w.bin", raw(wsrc.get()));

    Image f8 = make(16, 8, 3, IMAGE_TYPE_U8), f16 = make(16, 8, 3, IMAGE_TYPE_U16);
    Image w8 = make(16, 8, 3, IMAGE_TYPE_U8), wf = make(16, 8, 3, IMAGE_TYPE_FLOAT);
    // Two channels more in the destination: they repeat the last one (mode 1).
    Image w5 = make(16, 8, 5, IMAGE_TYPE_U32);
    ASSERT_TRUE(image_convert(fsrc.get(), f8.get(), true, 1, 0, 1));
    ASSERT_TRUE(image_convert(fsrc.get(), f16.get(), true, 1, 0, 1));
    ASSERT_TRUE(image_convert(wsrc.get(), w8.get(), true, 1, 0, 1));
    ASSERT_TRUE(image_convert(wsrc.get(), wf.get(), true, 1, 0, 1));
    ASSERT_TRUE(image_convert(wsrc.get(), w5.get(), true, 1, 0, 1));

    bool ok = false;
    // The script scales floats in single precision, clips and then truncates. 16-bit samples
    // become 8-bit by a shift, and 32-bit by x 65537, which repeats the word: 0x1234 gives
    // 0x12341234. The cast to uint64 comes first because the product does not fit in 16 bits.
    // Column 2 is appended twice to form the five channels of mode 1.
    std::string out = numpy(dir,
                            "f = np.fromfile(D + '/f.bin', dtype='<f4')\n"
                            "w = np.fromfile(D + '/w.bin', dtype='<u2')\n"
                            "def tr(p, top):\n"
                            "    return np.trunc(np.clip(p, np.float32(0), np.float32(top)))\n"
                            "out = [tr(f * np.float32(255), 255).astype('<u1'),\n"
                            "       tr(f * np.float32(65535), 65535).astype('<u2'),\n"
                            "       (w >> 8).astype('<u1'),\n"
                            "       (w.astype(np.float32) * np.float32(1.0 / 65535)).astype('<f4')]\n"
                            "w3 = w.reshape(-1, 3).astype(np.uint64) * 65537\n"
                            "out.append(np.concatenate([w3, w3[:, 2:3], w3[:, 2:3]], axis=1).astype('<u4'))\n"
                            "sys.stdout.buffer.write(b''.join(o.tobytes() for o in out))\n",
                            &ok);
    ASSERT_TRUE(ok) << out;
    // The blocks differ in sample size and carry no separators, so this order must follow the
    // script's list. The float block has to match bit for bit too.
    EXPECT_EQ(out, raw(f8.get()) + raw(f16.get()) + raw(w8.get()) + raw(wf.get()) + raw(w5.get()));
}
