// Statistics, mirrors, field split and weave, difference and value range.
#include "imagetest.h"

#include <gtest/gtest.h>

#include <random>

using namespace imagetest;

// The expected numbers fix the conventions of the statistics. The variance divides by the number
// of samples: 10 and 30 lie 10 from the mean 20, so (100 + 100) / 2 = 100, where dividing by n - 1
// would give 200.
TEST(ImageStats, TwoSamples) {
    Image img = make(2, 1, 1, IMAGE_TYPE_U8, {10, 30});
    image_stats* s = image_stats_create(img.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->channels, 1);
    EXPECT_EQ(s->min[0], 10);
    EXPECT_EQ(s->max[0], 30);
    EXPECT_EQ(s->mean[0], 20);
    EXPECT_EQ(s->variance[0], 100);
    image_stats_delete(s);
    // Deleting a null pointer has to be harmless.
    image_stats_delete(nullptr);

    // Per channel, float samples, a falling sequence (min moves every pixel).
    Image f = make(3, 1, 2, IMAGE_TYPE_FLOAT, {3, -1, 2, -2, 1, -3});
    // Samples are interleaved, so channel 0 holds 3, 2, 1 and channel 1 holds -1, -2, -3. The
    // all-negative channel would expose a maximum that starts from 0 instead of from the first
    // sample.
    s = image_stats_create(f.get());
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->min[0], 1);
    EXPECT_EQ(s->max[0], 3);
    EXPECT_EQ(s->min[1], -3);
    EXPECT_EQ(s->max[1], -1);
    EXPECT_DOUBLE_EQ(s->mean[1], -2);
    // The squared distances from the mean 2 are 1, 0 and 1, which gives 2 / 3; the quotient is not
    // exact in binary, hence the tolerance.
    EXPECT_NEAR(s->variance[0], 2.0 / 3.0, 1e-12);
    image_stats_delete(s);
}

TEST(ImageMirror, RowsAndColumns) {
    // Three rows of two samples: (1, 2), (3, 4), (5, 6). The odd height leaves the middle row in
    // place while the outer two change places, and a second mirror must restore the image.
    Image img = make(2, 3, 1, IMAGE_TYPE_U16, {1, 2, 3, 4, 5, 6});
    image_mirror_in_y(img.get());
    EXPECT_EQ(samples(img.get()), (std::vector<double>{5, 6, 3, 4, 1, 2}));
    image_mirror_in_y(img.get());
    EXPECT_EQ(samples(img.get()), (std::vector<double>{1, 2, 3, 4, 5, 6}));

    // With a single row there is nothing to exchange, so the mirror in y must leave the samples
    // alone.
    Image one = make(3, 1, 2, IMAGE_TYPE_U8, {1, 2, 3, 4, 5, 6});
    image_mirror_in_y(one.get());
    EXPECT_EQ(samples(one.get()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    // Pixels move whole, channels stay in order; the middle column stays.
    image_mirror_in_x(one.get());
    EXPECT_EQ(samples(one.get()), (std::vector<double>{5, 6, 3, 4, 1, 2}));

    // The _new variants return a mirrored image of their own. Mirroring the already mirrored row
    // again brings back 1 to 6.
    Image fresh(image_mirror_in_x_new(one.get()));
    ASSERT_TRUE(fresh);
    EXPECT_EQ(samples(fresh.get()), (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(at(one.get(), 0), 5) << "the source stays as it was";
    // img was mirrored twice above and is back to its first state, so the expected rows are those
    // of a single mirror.
    Image flipped(image_mirror_in_y_new(img.get()));
    EXPECT_EQ(samples(flipped.get()), (std::vector<double>{5, 6, 3, 4, 1, 2}));
}

// The rows that delace rebuilds are those of parity field ^ p1 ^ p2; each becomes the mean of its
// two neighbours, and the rest are copied. At an edge the row itself stands in for the missing
// neighbour: with parity 0, row 0 becomes (10 + 20) / 2 = 15, and with parity 1, row 3 becomes (30
// + 40) / 2 = 35. The inner rows hide the change, since (20 + 40) / 2 is again 30.
TEST(ImageFields, DelaceAndRelace) {
    // Rows 10, 20, 30, 40 from the bottom.
    struct Case {
        int field;
        bool p1, p2;
        std::vector<double> rows;
    } cases[] = {
        {0, false, false, {15, 20, 30, 40}},
        {1, false, false, {10, 20, 30, 35}},
        {0, true, true, {15, 20, 30, 40}},
        {0, true, false, {10, 20, 30, 35}},   // exactly one parity flag: the other rows
        {0, false, true, {10, 20, 30, 35}},
        {1, true, false, {15, 20, 30, 40}},
        {7, false, false, {15, 20, 30, 40}},   // any field but 1 is field 0
    };
    Image src = make(1, 4, 1, IMAGE_TYPE_U8, {10, 20, 30, 40});
    for (const Case& k : cases) {
        Image dst = make(1, 4, 1, IMAGE_TYPE_U8);
        ASSERT_TRUE(image_delace(src.get(), dst.get(), k.field, k.p1, k.p2));
        EXPECT_EQ(samples(dst.get()), k.rows) << "field " << k.field << " " << k.p1 << k.p2;
    }
    // The mean by type: 32-bit halves first (3 and 5 give 1 + 2), float exact.
    Image u32 = make(1, 2, 1, IMAGE_TYPE_U32, {3, 5});
    Image u32d = make(1, 2, 1, IMAGE_TYPE_U32);
    ASSERT_TRUE(image_delace(u32.get(), u32d.get(), 0, false, false));
    EXPECT_EQ(at(u32d.get(), 0), 3);
    // Even a constant image changes here: 3 and 3 give 1 + 1 = 2.
    Image u32s = make(1, 2, 1, IMAGE_TYPE_U32, {3, 3});
    ASSERT_TRUE(image_delace(u32s.get(), u32d.get(), 0, false, false));
    EXPECT_EQ(at(u32d.get(), 0), 2);
    // The sum 131068 does not fit in 16 bits; wrapped to 65532 it would give 32766 instead of
    // 65534.
    Image u16 = make(1, 2, 1, IMAGE_TYPE_U16, {65535, 65533});
    Image u16d = make(1, 2, 1, IMAGE_TYPE_U16);
    ASSERT_TRUE(image_delace(u16.get(), u16d.get(), 0, false, false));
    EXPECT_EQ(at(u16d.get(), 0), 65534) << "the sum is taken wider than the sample";

    // Same width, height and type as src but two channels, so a mismatch in the channel count
    // alone must be refused.
    Image other = make(1, 4, 2, IMAGE_TYPE_U8);
    EXPECT_FALSE(image_delace(src.get(), other.get(), 0, false, false));
    EXPECT_FALSE(image_delace(src.get(), nullptr, 0, false, false));

    // Weave: rows of parity 1 - p from the first field, parity p from the second.
    Image first = make(1, 4, 1, IMAGE_TYPE_U8, {1, 2, 3, 4});
    // The two fields share no value, so each woven sample tells which image its row came from.
    // Here p is p1 ^ p2: with both flags false, rows 0 and 2 come from the second image.
    Image second = make(1, 4, 1, IMAGE_TYPE_U8, {5, 6, 7, 8});
    Image woven = make(1, 4, 1, IMAGE_TYPE_U8);
    ASSERT_TRUE(image_relace(first.get(), second.get(), woven.get(), false, false));
    EXPECT_EQ(samples(woven.get()), (std::vector<double>{5, 2, 7, 4}));
    ASSERT_TRUE(image_relace(first.get(), second.get(), woven.get(), true, false));
    EXPECT_EQ(samples(woven.get()), (std::vector<double>{1, 6, 3, 8}));
    // Equal flags give parity 0 again, but with the same image on both sides the choice of rows
    // cannot show; the result must simply equal the input.
    ASSERT_TRUE(image_relace(first.get(), first.get(), woven.get(), true, true));
    EXPECT_EQ(samples(woven.get()), samples(first.get()));
    EXPECT_FALSE(image_relace(first.get(), other.get(), woven.get(), false, false));

    // Delace with field 0 keeps what relace takes from the first field.
    for (bool p1 : {false, true}) {
        Image kept = make(1, 4, 1, IMAGE_TYPE_U8);
        image_delace(src.get(), kept.get(), 0, p1, false);
        image_relace(src.get(), second.get(), woven.get(), p1, false);
        // The values of second, 5 to 8, never occur in src, so an equal sample marks a row taken
        // from src. For p1 false those are rows 1 and 3, with 20 and 40, which delace must have
        // copied unchanged.
        for (int r = 0; r < 4; ++r)
            if (at(woven.get(), r) == at(src.get(), r)) {
                EXPECT_EQ(at(kept.get(), r), at(src.get(), r)) << r;
            }
    }
}

TEST(ImageFields, DelaceAgreesWithNumpy) {
    kxtest::TempDir dir;
    // The fixed seed makes the samples the same on each run.
    std::mt19937 rng(7);
    std::vector<double> v(9 * 7 * 3);
    for (double& x : v) x = double(rng() % 65536);
    Image src = make(9, 7, 3, IMAGE_TYPE_U16, v);
    kxtest::write_file(dir / "src.bin", raw(src.get()));
    // With p1 set, field 0 rebuilds rows 1, 3 and 5, while field 1 rebuilds 0, 2, 4 and 6. The odd
    // height thus puts both edge rows into the second case.
    for (int field : {0, 1}) {
        Image dst = make(9, 7, 3, IMAGE_TYPE_U16);
        ASSERT_TRUE(image_delace(src.get(), dst.get(), field, true, false));
        bool ok = false;
        // A row is 9 * 3 = 27 samples, so whole rows are averaged at once and channels never mix.
        // The int64 copy keeps the sum from wrapping, and writing little-endian 16-bit values
        // allows a byte comparison with the raw samples.
        std::string out = numpy(dir,
                                "a = np.fromfile(D + '/src.bin', dtype='<u2').reshape(7, 27).astype(np.int64)\n"
                                "p = (1 ^ 0 ^ " + std::to_string(field) + ")\n"
                                "d = a.copy()\n"
                                "for r in range(p, 7, 2):\n"
                                "    lo = a[max(r - 1, 0)]; hi = a[min(r + 1, 6)]\n"
                                "    d[r] = (lo + hi) // 2\n"
                                "sys.stdout.buffer.write(d.astype('<u2').tobytes())\n",
                                &ok);
        ASSERT_TRUE(ok) << out;
        EXPECT_EQ(out, raw(dst.get())) << "field " << field;
    }
}

TEST(ImageRange, DifferenceAndRange) {
    // The samples are swapped between a and b, so both signs of the difference occur. A plain
    // 8-bit subtraction would turn 10 - 250 into 16.
    Image a = make(2, 1, 1, IMAGE_TYPE_U8, {10, 250});
    Image b = make(2, 1, 1, IMAGE_TYPE_U8, {250, 10});
    Image d = make(2, 1, 1, IMAGE_TYPE_U8);
    ASSERT_TRUE(image_difference(d.get(), a.get(), b.get()));
    EXPECT_EQ(samples(d.get()), (std::vector<double>{240, 240}));
    Image fa = make(1, 1, 1, IMAGE_TYPE_FLOAT, {-1.5});
    Image fb = make(1, 1, 1, IMAGE_TYPE_FLOAT, {2.0});
    Image fd = make(1, 1, 1, IMAGE_TYPE_FLOAT);
    ASSERT_TRUE(image_difference(fd.get(), fa.get(), fb.get()));
    EXPECT_EQ(at(fd.get(), 0), 3.5);
    Image ua = make(1, 1, 1, IMAGE_TYPE_U32, {5});
    // The distance is larger than a signed 32-bit integer can hold, and a wrapped subtraction
    // would give 6.
    Image ub = make(1, 1, 1, IMAGE_TYPE_U32, {4294967295.0});
    Image ud = make(1, 1, 1, IMAGE_TYPE_U32);
    ASSERT_TRUE(image_difference(ud.get(), ua.get(), ub.get()));
    EXPECT_EQ(at(ud.get(), 0), 4294967290.0);
    // Only the sample type of the destination differs, which is enough for a refusal.
    Image wrong = make(2, 1, 1, IMAGE_TYPE_U16);
    EXPECT_FALSE(image_difference(wrong.get(), a.get(), b.get()));
    EXPECT_FALSE(image_difference(d.get(), a.get(), nullptr));

    // There is one range for the whole image, not one per channel: the maximum 700 lies in channel
    // 0 and the minimum 3 in channel 1.
    Image r = make(2, 2, 2, IMAGE_TYPE_U16, {5, 9, 700, 3, 8, 8, 8, 8});
    ASSERT_TRUE(image_get_range(r.get()));
    EXPECT_EQ(r->range_known, 1);
    EXPECT_EQ(r->range_min, 3);
    EXPECT_EQ(r->range_max, 700);

    // The smallest input goes to low and the largest to high, linearly between them. In the last
    // case 1 lies halfway between 0 and 2, giving 127.5, which rounds to 128.
    struct Case {
        std::vector<double> in;
        double low, high;
        std::vector<double> out;
        const char* why;
    } cases[] = {
        {{0, 255}, 200, 100, {100, 200}, "bounds exchanged"},
        {{0, 255}, -5, 300, {0, 255}, "bounds limited to the type"},
        {{7, 7}, 30, 90, {30, 30}, "constant image is filled with low"},
        {{0, 1, 2}, 0, 255, {0, 128, 255}, "rounded to nearest"},
    };
    for (const Case& k : cases) {
        Image img = make(int(k.in.size()), 1, 1, IMAGE_TYPE_U8, k.in);
        ASSERT_TRUE(image_set_range(img.get(), k.low, k.high)) << k.why;
        EXPECT_EQ(samples(img.get()), k.out) << k.why;
        // The front element serves as the expected minimum, so a new case must list its smallest
        // output first.
        EXPECT_EQ(img->range_min, k.out.front()) << "range fields describe the new samples";
    }

    // The flag decides where the lower sample of a byte image lands, 128 with true and 0 with
    // false; the upper one reaches 255 either way.
    Image n = make(2, 1, 1, IMAGE_TYPE_U8, {100, 200});
    ASSERT_TRUE(image_normalize(n.get(), true));
    EXPECT_EQ(samples(n.get()), (std::vector<double>{128, 255}));
    Image n2 = make(2, 1, 1, IMAGE_TYPE_U8, {100, 200});
    ASSERT_TRUE(image_normalize(n2.get(), false));
    EXPECT_EQ(samples(n2.get()), (std::vector<double>{0, 255}));
    // Float images are scaled to 0 to 1 and not to 255. The smallest sample lands on 0 even with
    // the flag set.
    Image nf = make(3, 1, 1, IMAGE_TYPE_FLOAT, {2, 4, 6});
    ASSERT_TRUE(image_normalize(nf.get(), true));
    EXPECT_EQ(samples(nf.get()), (std::vector<double>{0, 0.5, 1}));
    Image bad = make(1, 1, 1, IMAGE_TYPE_U8);
    // A sample type the library does not know must be refused. The real type is put back
    // afterwards, so bad is destroyed as a valid image.
    bad->type = 9;
    EXPECT_FALSE(image_normalize(bad.get(), true));
    bad->type = IMAGE_TYPE_U8;
}
