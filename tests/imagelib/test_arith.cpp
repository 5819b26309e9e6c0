// Pixel arithmetic and Porter-Duff compositing.
#include "imagetest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>

using namespace imagetest;

// Each table row fills a two-pixel image with one value and runs one scalar operation through a
// lambda. Both samples must come out as expected, so a loop that stops after the first pixel shows
// up. Integer results are rounded and then held to the range of the type: 3 x 0.5 = 1.5 gives 2,
// and 2 - 3.5 gives 0. Float results are neither rounded nor clamped.
TEST(ImageArith, ScalarAndPerChannel) {
    struct Case {
        int type;
        double v;
        std::function<bool(image_data*)> op;
        double expect;
        const char* why;
    } cases[] = {
        {IMAGE_TYPE_U8, 250, [](image_data* i) { return image_add(i, 10.4); }, 255, "clamped above"},
        {IMAGE_TYPE_U8, 2, [](image_data* i) { return image_subtract(i, 3.5); }, 0, "clamped below"},
        {IMAGE_TYPE_U8, 3, [](image_data* i) { return image_multiply(i, 0.5); }, 2, "1.5 rounds up"},
        {IMAGE_TYPE_U8, 200, [](image_data* i) { return image_divide(i, 0.0); }, 200, "divide by zero: unchanged"},
        {IMAGE_TYPE_U8, 200, [](image_data* i) { return image_divide(i, 5e-11); }, 200, "tiny divisor: unchanged"},
        {IMAGE_TYPE_U8, 200, [](image_data* i) { return image_divide(i, 3.0); }, 67, "66.67 rounds"},
        {IMAGE_TYPE_U16, 1000, [](image_data* i) { return image_multiply(i, 100.0); }, 65535, "16-bit clamp"},
        {IMAGE_TYPE_U32, 4294967000.0, [](image_data* i) { return image_add(i, 1000.0); }, 4294967295.0, "32-bit clamp"},
        {IMAGE_TYPE_FLOAT, 0.5, [](image_data* i) { return image_multiply(i, 4.0); }, 2.0, "floats not clamped"},
        {IMAGE_TYPE_FLOAT, 0.5, [](image_data* i) { return image_subtract(i, 1.0); }, -0.5, "floats go negative"},
        {IMAGE_TYPE_U8, 100, [](image_data* i) { return image_add(i, 5.0, 0u); }, 100, "mask 0 selects nothing"},
    };
    for (const Case& k : cases) {
        Image img = make(2, 1, 1, k.type, {k.v, k.v});
        // The operation must report success even where it changes nothing, as with a divisor of 0
        // or 5e-11 or a mask of 0. Those are legal requests, not errors.
        EXPECT_TRUE(k.op(img.get())) << k.why;
        EXPECT_EQ(samples(img.get()), (std::vector<double>{k.expect, k.expect})) << k.why;
    }

    Image img = make(1, 1, 4, IMAGE_TYPE_FLOAT, {1, 1, 1, 1});
    double three[] = {0.1, 0.2, 0.3};
    // Three values serve four channels: channel 3 has no value of its own and takes the last one,
    // 0.3, which gives 1.3.
    ASSERT_TRUE(image_add(img.get(), three, 3, 0xF));
    EXPECT_EQ(samples(img.get()), (std::vector<double>{1.1f, 1.2f, 1.3f, 1.3f})) << "the last value repeats";
    double halves[] = {2, 4, 8, 16};
    Image m = make(1, 1, 4, IMAGE_TYPE_U8, {100, 100, 100, 100});
    // Mask 0x5 selects channels 0 and 2. Values are looked up by channel number, not by position
    // among the selected channels: channel 2 is divided by 8, and 12.5 rounds up to 13. Taking the
    // second value instead would give 25.
    ASSERT_TRUE(image_divide(m.get(), halves, 4, 0x5));
    EXPECT_EQ(samples(m.get()), (std::vector<double>{50, 100, 13, 100}));
    // This continues on the result of the divide. Mask 0x2 reaches channel 1 alone, so 100 becomes
    // 90 and the other three keep their values.
    ASSERT_TRUE(image_subtract(m.get(), 10.0, 0x2));
    EXPECT_EQ(samples(m.get()), (std::vector<double>{50, 90, 13, 100}));
    EXPECT_FALSE(image_add(m.get(), halves, 0, 0xF)) << "per-channel forms need a value";
}

// The two-image forms round differently from the scalar ones, and also differ between types: 8-bit
// 200 / 3 is cut to 66, while 32-bit 10 / 4 = 2.5 becomes 3. An integer division by 0 gives the
// largest value of the type; a float division by 0 or by 1e-7 leaves the sample as it was.
TEST(ImageArith, ImageOperands) {
    struct Case {
        int type;
        double a, b;
        // The exact pointer type selects the overload that takes two images and no mask, so the
        // table can name the overloaded functions directly.
        bool (*op)(image_data*, image_data*);
        double expect;
    } cases[] = {
        {IMAGE_TYPE_U8, 200, 3, image_divide, 66},
        {IMAGE_TYPE_U8, 7, 0, image_divide, 255},
        {IMAGE_TYPE_U16, 7, 0, image_divide, 65535},
        {IMAGE_TYPE_U32, 10, 4, image_divide, 3},
        {IMAGE_TYPE_U32, 10, 0, image_divide, 4294967295.0},
        {IMAGE_TYPE_FLOAT, 3, 0, image_divide, 3},
        {IMAGE_TYPE_FLOAT, 3, 1e-7, image_divide, 3},
        {IMAGE_TYPE_FLOAT, 3, 2, image_divide, 1.5},
        {IMAGE_TYPE_U16, 65535, 65535, image_multiply, 65535},
        {IMAGE_TYPE_U16, 300, 300, image_multiply, 65535},
        {IMAGE_TYPE_U8, 255, 255, image_multiply_norm, 255},
        {IMAGE_TYPE_U8, 255, 128, image_multiply_norm, 128},
        {IMAGE_TYPE_U8, 1, 128, image_multiply_norm, 1},
        {IMAGE_TYPE_U8, 100, 100, image_multiply_norm, 39},
        {IMAGE_TYPE_U32, 4294967295.0, 4294967295.0, image_multiply_norm, 4294967294.0},
        {IMAGE_TYPE_U8, 200, 100, image_add, 255},
        {IMAGE_TYPE_U16, 100, 200, image_subtract, 0},
        {IMAGE_TYPE_U32, 4294967295.0, 1, image_add, 4294967295.0},
    };
    for (const Case& k : cases) {
        // The result is written into the first operand, so both images are built afresh for each
        // row.
        Image a = make(1, 1, 1, k.type, {k.a});
        Image b = make(1, 1, 1, k.type, {k.b});
        ASSERT_TRUE(k.op(a.get(), b.get()));
        EXPECT_EQ(at(a.get(), 0), k.expect) << k.a << " and " << k.b << " type " << k.type;
    }
    Image a = make(2, 1, 4, IMAGE_TYPE_U8, {1, 2, 3, 4, 5, 6, 7, 8});
    Image b = make(2, 1, 4, IMAGE_TYPE_U8, {10, 10, 10, 10, 10, 10, 10, 10});
    // Mask 0x9 selects channels 0 and 3 in each pixel: 1, 4, 5 and 8 grow by 10, and the channels
    // between them stay.
    ASSERT_TRUE(image_add(a.get(), b.get(), 0x9u));
    EXPECT_EQ(samples(a.get()), (std::vector<double>{11, 2, 3, 14, 15, 6, 7, 18}));
    Image three = make(2, 1, 3, IMAGE_TYPE_U8);
    // Operands with different channel counts are refused, and so is a null operand. The check of
    // sample 0 after both calls shows that it still holds the 11 from the masked add.
    EXPECT_FALSE(image_add(a.get(), three.get()));
    EXPECT_FALSE(image_multiply_norm(a.get(), nullptr));
    EXPECT_EQ(at(a.get(), 0), 11);
}

// Random bytes go through three operations here and through the same formulas in numpy, and the
// raw bytes must be identical. The fixed seed makes every run use the same samples.
TEST(ImageArith, AgreesWithNumpy) {
    kxtest::TempDir dir;
    std::mt19937 rng(11);
    std::vector<double> av(32 * 4), bv(32 * 4);
    for (size_t i = 0; i < av.size(); ++i) {
        av[i] = rng() % 256;
        // At least every ninth divisor is 0, so the rule that an integer division by 0 gives 255
        // is sure to be exercised.
        bv[i] = i % 9 == 0 ? 0 : rng() % 256;
    }
    Image a = make(32, 1, 4, IMAGE_TYPE_U8, av), b = make(32, 1, 4, IMAGE_TYPE_U8, bv);
    kxtest::write_file(dir / "a.bin", raw(a.get()));
    kxtest::write_file(dir / "b.bin", raw(b.get()));
    // The operations work in place, so each starts from its own copy of a. Sharing one image would
    // feed the result of one into the next.
    Image div(image_data_copy(a.get())), norm(image_data_copy(a.get())), sc(image_data_copy(a.get()));
    image_divide(div.get(), b.get());
    image_multiply_norm(norm.get(), b.get());
    image_multiply(sc.get(), 1.37);
    bool ok = false;
    // The oracle repeats the rounding of each operation: the quotient is floored, while the other
    // two add 0.5 and floor. k is 1/255 in single precision, slightly above the true value, so 255
    // x 255 x k lands just over 255 and needs the minimum. np.maximum(b, 1) only keeps numpy from
    // dividing by 0; np.where then puts 255 there.
    std::string out = numpy(dir,
                            "a = np.fromfile(D + '/a.bin', dtype=np.uint8).astype(np.int64)\n"
                            "b = np.fromfile(D + '/b.bin', dtype=np.uint8).astype(np.int64)\n"
                            "div = np.where(b != 0, a // np.maximum(b, 1), 255)\n"
                            "k = float(np.float32(1.0 / 255.0))\n"
                            "norm = np.floor(np.minimum(a * b * k, 255.0) + 0.5)\n"
                            "sc = np.floor(np.clip(a * 1.37, 0, 255) + 0.5)\n"
                            "sys.stdout.buffer.write(b''.join(x.astype(np.uint8).tobytes() for x in (div, norm, sc)))\n",
                            &ok);
    ASSERT_TRUE(ok) << out;
    // The order div, norm, sc must match the tuple at the end of the script, because the blocks
    // are joined without any separator.
    EXPECT_EQ(out, raw(div.get()) + raw(norm.get()) + raw(sc.get()));
}

// Covers worked pixels, rectangle handling, refused inputs, the one-image operators and the
// dissolve. Stored 8-bit results are truncated here, not rounded as in the scalar arithmetic, so
// expected values such as 99, 127 and 63 are one lower than rounding would give.
TEST(ImageComposite, PorterDuffCases) {
    auto pixel = [](const image_data* img) {
        std::vector<double> all = samples(img);
        return std::vector<double>(all.begin(), all.begin() + 4);
    };
    {
        Image a = make(1, 1, 4, IMAGE_TYPE_U8, {100, 0, 0, 128});
        Image b = make(1, 1, 4, IMAGE_TYPE_U8, {0, 200, 0, 255});
        // The destination is also the first input, so each pixel must be read in full before it is
        // overwritten. Green is 200 x (1 - 128/255) = 99.6, stored as 99; alpha is 128 + 127 =
        // 255.
        ASSERT_TRUE(image_composite_porterduff(a.get(), a.get(), IMAGE_PD_A_OVER_B, b.get(), true, -1, -1, -1, -1));
        EXPECT_EQ(pixel(a.get()), (std::vector<double>{100, 99, 0, 255})) << "premultiplied A over B into A";
    }
    {
        Image a = make(1, 1, 4, IMAGE_TYPE_U8, {255, 0, 0, 0});
        Image b = make(1, 1, 4, IMAGE_TYPE_U8, {0, 0, 255, 255});
        Image d = make(1, 1, 4, IMAGE_TYPE_U8);
        // With straight alpha the colour is weighted by its own alpha first, so the red of a fully
        // transparent A adds nothing and B comes through unchanged.
        ASSERT_TRUE(image_composite_porterduff(d.get(), a.get(), IMAGE_PD_A_OVER_B, b.get(), false, -1, -1, -1, -1));
        EXPECT_EQ(pixel(d.get()), (std::vector<double>{0, 0, 255, 255})) << "straight A over B";
        Image z = make(1, 1, 4, IMAGE_TYPE_U8, {50, 60, 70, 0});
        // The output alpha is 0, so there is nothing to divide the colour by. The result must be
        // four zeros, neither the 50, 60, 70 of the input nor the blue left in d by the previous
        // call.
        ASSERT_TRUE(image_composite_porterduff(d.get(), z.get(), IMAGE_PD_A_OVER_B, z.get(), false, -1, -1, -1, -1));
        EXPECT_EQ(pixel(d.get()), (std::vector<double>{0, 0, 0, 0})) << "both alphas 0";
    }
    {
        // 16-bit straight B in A: FB = alpha of A, output alpha A3 x B3.
        Image a = make(1, 1, 4, IMAGE_TYPE_FLOAT, {0.2, 0.4, 0.6, 0.5});
        Image b = make(1, 1, 4, IMAGE_TYPE_FLOAT, {0.8, 0.6, 0.4, 1.0});
        Image d = make(1, 1, 4, IMAGE_TYPE_FLOAT);
        // Float samples with the premultiplied flag set: every channel of B is multiplied by the
        // alpha of A, 0.5, with no rounding afterwards.
        ASSERT_TRUE(image_composite_porterduff(d.get(), a.get(), IMAGE_PD_B_IN_A, b.get(), true, -1, -1, -1, -1));
        EXPECT_EQ(pixel(d.get()), (std::vector<double>{0.8f * 0.5f, 0.6f * 0.5f, 0.4f * 0.5f, 0.5f}));
        // Exclusive-or weighs A by 1 - 1.0 = 0 and B by 1 - 0.5 = 0.5, so these inputs give the
        // same pixel as B in A.
        ASSERT_TRUE(image_composite_porterduff(d.get(), a.get(), IMAGE_PD_A_XOR_B, b.get(), true, -1, -1, -1, -1));
        EXPECT_EQ(pixel(d.get()), (std::vector<double>{0.8f * 0.5f, 0.6f * 0.5f, 0.4f * 0.5f, 0.5f}));
    }

    // Rectangles: which pixels of a 10 x 10 image change.
    struct Rect {
        // The second corner is exclusive: 2 to 5 covers columns 2 to 4. Corners may come in either
        // order, -1 stands for the image edge on its side, and parts beyond the image are cut off.
        // Equal x values, or a rectangle wholly outside, select nothing.
        int x0, y0, x1, y1;
        int cols_from, cols_to, rows_from, rows_to;   // inclusive; from > to: none
    } rects[] = {
        {2, 2, 5, 4, 2, 4, 2, 3},        {5, 4, 2, 2, 2, 4, 2, 3},
        {3, 0, 3, 9, 1, 0, 1, 0},        {-1, -1, -1, -1, 0, 9, 0, 9},
        {-1, -1, 4, -1, 0, 3, 0, 9},     {8, 8, 20, 20, 8, 9, 8, 9},
        {12, 0, 20, 5, 1, 0, 1, 0},
    };
    for (const Rect& r : rects) {
        Image a = make(10, 10, 4, IMAGE_TYPE_U8, std::vector<double>(400, 200));
        Image b = make(10, 10, 4, IMAGE_TYPE_U8, std::vector<double>(400, 100));
        // A dissolve at 1.0 yields pure B, so a pixel inside the rectangle turns from 200 to 100
        // and one outside keeps 200. The call succeeds even when the rectangle is empty.
        ASSERT_TRUE(image_cross_dissolve_porterduff(a.get(), a.get(), b.get(), 1.0, r.x0, r.y0, r.x1, r.y1));
        for (int y = 0; y < 10; ++y)
            for (int x = 0; x < 10; ++x) {
                bool inside = x >= r.cols_from && x <= r.cols_to && y >= r.rows_from && y <= r.rows_to;
                EXPECT_EQ(at(a.get(), x, y, 0), inside ? 100 : 200) << r.x0 << "," << r.y0 << "," << r.x1 << "," << r.y1 << " at " << x << "," << y;
            }
    }

    Image three = make(2, 2, 3, IMAGE_TYPE_U8);
    // Compositing needs four channels, and the inputs must agree in sample type; the calls below
    // cover both rules for the different entry points.
    EXPECT_FALSE(image_composite_porterduff(three.get(), three.get(), 1, three.get(), true, -1, -1, -1, -1));
    EXPECT_FALSE(image_unary_op_porterduff(three.get(), 12, 0.5, -1, -1, -1, -1));
    Image u8 = make(2, 2, 4, IMAGE_TYPE_U8), u16 = make(2, 2, 4, IMAGE_TYPE_U16);
    EXPECT_FALSE(image_composite_porterduff(u8.get(), u8.get(), 1, u16.get(), true, -1, -1, -1, -1));
    EXPECT_FALSE(image_cross_dissolve_porterduff(u8.get(), u16.get(), u8.get(), 0.5, -1, -1, -1, -1));
    Image small = make(1, 1, 4, IMAGE_TYPE_U8);
    EXPECT_FALSE(image_composite_porterduff(u8.get(), small.get(), 1, u8.get(), true, -1, -1, -1, -1))
        << "a smaller input would be read past its end";

    // Unary scaling, with the factor limited to [0, 1].
    struct Unary {
        // The rows show what each operator scales: 10 the colour, 12 the alpha, 11 both. Operators
        // 0 and 13 change nothing yet still succeed. Factor 2.0 acts as 1 and -1 as 0; 255 x 0.5 =
        // 127.5 is stored as 127.
        int op;
        double factor;
        std::vector<double> out;
    } unary[] = {
        {12, 0.5, {10, 20, 30, 127}}, {10, 2.0, {10, 20, 30, 255}}, {10, -1, {0, 0, 0, 255}},
        {11, 0.5, {5, 10, 15, 127}},  {0, 0.5, {10, 20, 30, 255}},  {13, 0.5, {10, 20, 30, 255}},
    };
    for (const Unary& u : unary) {
        Image img = make(1, 1, 4, IMAGE_TYPE_U8, {10, 20, 30, 255});
        ASSERT_TRUE(image_unary_op_porterduff(img.get(), u.op, u.factor, -1, -1, -1, -1));
        EXPECT_EQ(pixel(img.get()), u.out) << "op " << u.op << " factor " << u.factor;
    }
    // Operator 0 and unknown two-image operators leave the destination alone.
    for (int op : {0, 13}) {
        Image a = make(1, 1, 4, IMAGE_TYPE_U8, {1, 2, 3, 4});
        Image z = make(1, 1, 4, IMAGE_TYPE_U8, {9, 9, 9, 9});
        ASSERT_TRUE(image_composite_porterduff(a.get(), z.get(), op, z.get(), true, -1, -1, -1, -1));
        EXPECT_EQ(pixel(a.get()), (std::vector<double>{1, 2, 3, 4}));
    }

    Image d0 = make(1, 1, 4, IMAGE_TYPE_U8, {0, 0, 0, 0}), d1 = make(1, 1, 4, IMAGE_TYPE_U8, {255, 255, 255, 255});
    Image out = make(1, 1, 4, IMAGE_TYPE_U8);
    // 0.25 x 255 = 63.75 is cut to 63. The next two calls show the weight held to 0 and 1: -3
    // gives pure d0, and 7 gives pure d1.
    ASSERT_TRUE(image_cross_dissolve_porterduff(out.get(), d0.get(), d1.get(), 0.25, -1, -1, -1, -1));
    EXPECT_EQ(at(out.get(), 0), 63);
    ASSERT_TRUE(image_cross_dissolve_porterduff(out.get(), d0.get(), d1.get(), -3, -1, -1, -1, -1));
    EXPECT_EQ(at(out.get(), 0), 0);
    ASSERT_TRUE(image_cross_dissolve_porterduff(out.get(), d0.get(), d1.get(), 7, -1, -1, -1, -1));
    EXPECT_EQ(at(out.get(), 0), 255);
}

// Every operator, both alpha modes, against numpy's single-precision
// formulas on random 8-bit pixels; the dissolve too.
TEST(ImageComposite, AgreesWithNumpy) {
    kxtest::TempDir dir;
    std::mt19937 rng(5);
    std::vector<double> av(64 * 4), bv(64 * 4);
    for (size_t i = 0; i < av.size(); ++i) {
        av[i] = rng() % 256;
        bv[i] = rng() % 256;
    }
    av[3] = bv[3] = 0;   // one pixel with both alphas 0
    Image a = make(64, 1, 4, IMAGE_TYPE_U8, av), b = make(64, 1, 4, IMAGE_TYPE_U8, bv);
    kxtest::write_file(dir / "a.bin", raw(a.get()));
    kxtest::write_file(dir / "b.bin", raw(b.get()));
    std::string ours;
    // The results are joined as 19 blocks of 256 bytes: operators 1 to 9 premultiplied, the same
    // nine straight, then the dissolve. The script appends its blocks in this order, so the loops
    // and the script must change together.
    for (int premul = 1; premul >= 0; --premul)
        for (int op = 1; op <= 9; ++op) {
            Image d = make(64, 1, 4, IMAGE_TYPE_U8);
            ASSERT_TRUE(image_composite_porterduff(d.get(), a.get(), op, b.get(), premul, -1, -1, -1, -1));
            ours += raw(d.get());
        }
    Image dis = make(64, 1, 4, IMAGE_TYPE_U8);
    ASSERT_TRUE(image_cross_dissolve_porterduff(dis.get(), a.get(), b.get(), 0.3, -1, -1, -1, -1));
    ours += raw(dis.get());

    bool ok = false;
    // The table fr holds the weights of A and B for each operator. The straight pass also weights
    // colours by their own alpha and divides by the output alpha, unless that is at most 1e-6.
    // Everything stays in single precision, because store truncates and a tiny difference just
    // below a whole number would change the byte.
    std::string out = numpy(dir,
                            "f = np.float32\n"
                            "A = np.fromfile(D + '/a.bin', dtype=np.uint8).reshape(-1, 4).astype(f)\n"
                            "B = np.fromfile(D + '/b.bin', dtype=np.uint8).reshape(-1, 4).astype(f)\n"
                            "k = f(1.0 / 255.0)\n"
                            "aA = A[:, 3:4] * k; aB = B[:, 3:4] * k; one = f(1); zero = np.zeros_like(aA)\n"
                            "ones = np.ones_like(aA)\n"
                            "fr = {1: (ones, one - aA), 2: (one - aB, ones), 3: (aB, zero), 4: (zero, aA),\n"
                            "      5: (one - aB, zero), 6: (zero, one - aA), 7: (aB, one - aA), 8: (one - aB, aA),\n"
                            "      9: (one - aB, one - aA)}\n"
                            "def store(v):\n"
                            "    return np.trunc(np.clip(v, f(0), f(255))).astype(np.uint8)\n"
                            "res = []\n"
                            "for op in range(1, 10):\n"
                            "    FA, FB = fr[op]\n"
                            "    res.append(store(A * FA + B * FB))\n"
                            "for op in range(1, 10):\n"
                            "    FA, FB = fr[op]\n"
                            "    alpha = np.minimum(A[:, 3:4] * FA + B[:, 3:4] * FB, f(255))\n"
                            "    ao = alpha * k\n"
                            "    col = A * aA * FA + B * aB * FB\n"
                            "    safe = np.where(ao > f(1e-6), ao, one)\n"
                            "    col = np.where(ao > f(1e-6), col * (one / safe), col)\n"
                            "    col[:, 3:4] = alpha\n"
                            "    res.append(store(col))\n"
                            "t = f(0.3)\n"
                            "res.append(store(A * (one - t) + B * t))\n"
                            "sys.stdout.buffer.write(b''.join(r.tobytes() for r in res))\n",
                            &ok);
    ASSERT_TRUE(ok) << out;
    // Equal sizes are required before the loop indexes both strings.
    ASSERT_EQ(out.size(), ours.size());
    // The block number leads back to the case: 0 to 8 are premultiplied, 9 to 17 straight, 18 the
    // dissolve. Block 12, for example, is operator 4 with straight alpha.
    for (size_t i = 0; i < ours.size(); ++i)
        ASSERT_EQ(uint8_t(out[i]), uint8_t(ours[i])) << "block " << i / 256 << " pixel " << (i % 256) / 4 << " channel " << i % 4;
}
