// The image record: creation limits, copies, channel copies, fills and the
// row executor hook.
#include "imagetest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

using namespace imagetest;

// Cases sit on both sides of each size limit, so an off-by-one in the checks shows up. The final
// argument, 1, asks for a sample block, which is why an accepted case must also have non-null
// data.
TEST(ImageRecord, CreationLimits) {
    struct Case {
        int w, h, c, type;
        bool ok;
        const char* why;
    } cases[] = {
        {65535, 1, 1, IMAGE_TYPE_U8, true, "widest row"},
        {1, 65535, 1, IMAGE_TYPE_U8, true, "tallest column"},
        {0, 1, 1, IMAGE_TYPE_U8, false, "width 0"},
        {65536, 1, 1, IMAGE_TYPE_U8, false, "width above 65535"},
        {1, 0, 1, IMAGE_TYPE_U8, false, "height 0"},
        {1, 65536, 1, IMAGE_TYPE_U8, false, "height above 65535"},
        {1, 1, 1, 4, false, "unknown type"},
        {1, 1, 1, -1, false, "negative type"},
        {1, 1, 0, IMAGE_TYPE_U8, false, "no channels"},
        {1, 1, -3, IMAGE_TYPE_U8, false, "negative channels"},
        // 65535 x 32769 x 2 bytes wraps to 65534 in 32 bits: must not be
        // allocated as a 64 KiB block.
        {65535, 32769, 2, IMAGE_TYPE_U8, false, "size wraps in 32 bits"},
        {65535, 65535, 4, IMAGE_TYPE_FLOAT, false, "size beyond the record's byte counts"},
    };
    for (const Case& k : cases) {
        image_data* img = image_data_create(k.w, k.h, k.c, k.type, 1);
        EXPECT_EQ(img != nullptr, k.ok) << k.why;
        // The branch follows the pointer, not k.ok, so an image created against expectation is
        // still deleted after the failed check.
        if (img) {
            EXPECT_NE(img->data, nullptr);
            image_data_delete(img);
        }
    }
}

TEST(ImageRecord, FieldsOfANewImage) {
    struct Case {
        int c, type, sample;
    } cases[] = {{1, IMAGE_TYPE_U8, 1}, {3, IMAGE_TYPE_U16, 2}, {4, IMAGE_TYPE_U32, 4}, {2, IMAGE_TYPE_FLOAT, 4}};
    for (const Case& k : cases) {
        Image img(image_data_create(100, 50, k.c, k.type, 1));
        ASSERT_TRUE(img);
        EXPECT_EQ(img->width, 100);
        EXPECT_EQ(img->height, 50);
        EXPECT_EQ(img->channels, k.c);
        EXPECT_EQ(img->type, k.type);
        EXPECT_EQ(img->reserved, 0);
        EXPECT_EQ(img->owns_data, 1);
        EXPECT_EQ(img->range_known, 0);
        // A new image takes its display aspect from its size: 100 / 50 gives 2.0.
        EXPECT_DOUBLE_EQ(img->display_aspect, 2.0);
        EXPECT_EQ(img->sample_bytes, k.sample);
        EXPECT_EQ(img->pixel_bytes, k.c * k.sample);
        // Rows are packed without padding. For the 3-channel 16-bit case that is 100 * 3 * 2 = 600
        // bytes, so code may step from row to row by width times pixel_bytes.
        EXPECT_EQ(img->row_bytes, 100 * k.c * k.sample);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(img->data) % 512, 0u) << "blocks are page-aligned";
    }
    // Without a block the record owns nothing; deleting frees only the record.
    image_data* bare = image_data_create(8, 8, 4, IMAGE_TYPE_U8, 0);
    ASSERT_NE(bare, nullptr);
    EXPECT_EQ(bare->data, nullptr);
    EXPECT_EQ(bare->owns_data, 0);
    std::vector<uint8_t> own(8 * 8 * 4, 7);
    // The vector stays the owner of these 256 bytes. With owns_data at 0 the delete must leave
    // them alone; freeing them there would make the vector's destructor free them a second time.
    bare->data = own.data();
    EXPECT_EQ(image_data_delete(bare), 0);
    EXPECT_EQ(own[0], 7);
    // Deleting null is a reported failure, not a crash: -1 here against 0 for a real record.
    EXPECT_EQ(image_data_delete(nullptr), -1);

    Image img = make(4, 2, 1, IMAGE_TYPE_U8);
    // An aspect of 0 is refused. The accepted 1.5 then replaces the 4 / 2 = 2.0 that follows from
    // the size.
    EXPECT_FALSE(image_display_aspect(img.get(), 0.0));
    EXPECT_TRUE(image_display_aspect(img.get(), 1.5));
    EXPECT_DOUBLE_EQ(img->display_aspect, 1.5);
    EXPECT_EQ(image_data_create(nullptr), nullptr);
}

TEST(ImageRecord, WholeCopies) {
    Image src = make(3, 2, 4, IMAGE_TYPE_U16, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24});
    // A new image starts with range_known at 0, so the range is set by hand here. Otherwise the
    // copy could drop all three fields unnoticed.
    src->range_min = 1;
    src->range_max = 24;
    src->range_known = 1;
    image_display_aspect(src.get(), 1.5);

    Image copy(image_data_copy(src.get()));
    ASSERT_TRUE(copy);
    EXPECT_TRUE(same_samples(src.get(), copy.get()));
    EXPECT_EQ(copy->range_known, 1);
    EXPECT_EQ(copy->range_min, 1);
    EXPECT_EQ(copy->range_max, 24);
    EXPECT_DOUBLE_EQ(copy->display_aspect, 1.5) << "a new copy has width / height";
    EXPECT_EQ(image_data_copy(nullptr), nullptr);

    // Mismatched shapes leave the destination alone.
    Image other = make(3, 2, 3, IMAGE_TYPE_U16, std::vector<double>(18, 99));
    // The two-argument form writes into an existing image and reports success as a bool. Width,
    // height and type agree here; four channels against three is enough for a refusal.
    EXPECT_FALSE(image_data_copy(src.get(), other.get()));
    EXPECT_EQ(at(other.get(), 0), 99);
    EXPECT_FALSE(image_data_copy(src.get(), nullptr));

    // The row-by-row path (threshold 0) copies the same bytes.
    Image dst = make(3, 2, 4, IMAGE_TYPE_U16);
    // The setter hands back the threshold now in force, not the one it replaced. At 0 even this 3
    // x 2 image takes the row path.
    int old = image_data_copy_set_mp_thresh(0);
    EXPECT_EQ(old, 0);
    EXPECT_TRUE(image_data_copy(src.get(), dst.get()));
    // The threshold belongs to the library, not to an image, so it has to be raised again or later
    // copies in this process would keep using the row path.
    image_data_copy_set_mp_thresh(1048576);
    EXPECT_TRUE(same_samples(src.get(), dst.get()));
}

TEST(ImageRecord, ChannelCopies) {
    std::vector<double> a_values, b_values;
    for (int i = 0; i < 8; ++i) {
        // The two ranges do not overlap, so a sample tells which image, pixel and channel it came
        // from: 12 is channel 2 of the first pixel of a, and 105 is channel 1 of the second pixel
        // of b.
        a_values.push_back(10 + i);
        b_values.push_back(100 + i);
    }
    EXPECT_TRUE(image_data_copy_channels(nullptr, nullptr, 0)) << "mask 0 never looks at the images";
    EXPECT_TRUE(image_data_copy_channels_and_permute(nullptr, nullptr, nullptr, 0));

    Image a = make(2, 1, 4, IMAGE_TYPE_U8, a_values);
    Image b = make(2, 1, 4, IMAGE_TYPE_U8, b_values);
    // Mask 5 has bits 0 and 2 set, so channels 0 and 2 come from a while 1 and 3 keep the values
    // of b. The call changes b, which is why the next mask gets a fresh image.
    EXPECT_TRUE(image_data_copy_channels(a.get(), b.get(), 5));
    EXPECT_EQ(samples(b.get()), (std::vector<double>{10, 101, 12, 103, 14, 105, 16, 107}));
    // Bit j mod 32: bit 1 of the mask selects channel 1 through 33 as well.
    Image c = make(2, 1, 4, IMAGE_TYPE_U8, b_values);
    EXPECT_TRUE(image_data_copy_channels(a.get(), c.get(), 0xFFFFFFFEu));
    EXPECT_EQ(samples(c.get()), (std::vector<double>{100, 11, 12, 13, 104, 15, 16, 17}));
    Image wrong = make(2, 1, 3, IMAGE_TYPE_U8);
    // Channel 0 exists in both images, yet the call is refused: the channel counts must match
    // whatever the mask selects.
    EXPECT_FALSE(image_data_copy_channels(a.get(), wrong.get(), 1));

    struct Case {
        // Entry i names the source for destination channel i, counted from 1, with 0 meaning keep.
        // In {3, 2, 1, 4} the first entry reads source channel 2, which holds 12. In {2, 1} the
        // channels 2 and 3 reuse the last entry, 1, and get 10.
        std::vector<int> map;
        std::vector<double> pixel0;
        const char* why;
    } cases[] = {
        {{3, 2, 1, 4}, {12, 11, 10, 13}, "red and blue swap"},
        {{1}, {10, 10, 10, 10}, "channel 0 everywhere"},
        {{2, 1}, {11, 10, 10, 10}, "last entry repeats"},
        {{9, 9, 9, 9}, {13, 13, 13, 13}, "too high reads the last channel"},
        {{0, 1, 1, 1}, {100, 10, 10, 10}, "entry 0 leaves the channel alone"},
    };
    for (const Case& k : cases) {
        // The destination is rebuilt for each case because entry 0 exposes its old content: 100
        // must still be the starting value, not a leftover from the previous map.
        Image dst = make(2, 1, 4, IMAGE_TYPE_U8, b_values);
        std::vector<int> map = k.map;
        EXPECT_TRUE(image_data_copy_channels_and_permute(a.get(), dst.get(), map.data(), int(map.size()))) << k.why;
        std::vector<double> got = samples(dst.get());
        EXPECT_EQ(std::vector<double>(got.begin(), got.begin() + 4), k.pixel0) << k.why;
    }
    int map[] = {1};
    EXPECT_FALSE(image_data_copy_channels_and_permute(a.get(), wrong.get(), map, 1));
    // A negative count is refused although the shapes match, unlike a count of 0, which succeeded
    // above as nothing to do.
    EXPECT_FALSE(image_data_copy_channels_and_permute(a.get(), b.get(), map, -1));
}

TEST(ImageRecord, Fills) {
    struct Case {
        int type;
        double value;
        double expect;
        // Selects the _norm form, which limits the value to 0..1 and scales it to the full range
        // of the type. For 16 bits 0.5 gives 32767.5, cut to 32767. The plain form limits integer
        // types to their range and cuts the fraction, but stores floats unchanged.
        bool norm;
    } cases[] = {
        {IMAGE_TYPE_U8, 300.0, 255, false},   {IMAGE_TYPE_U8, -1.0, 0, false},
        {IMAGE_TYPE_U8, 127.9, 127, false},   {IMAGE_TYPE_U16, 70000, 65535, false},
        {IMAGE_TYPE_U32, 5e9, 4294967295.0, false}, {IMAGE_TYPE_FLOAT, 2.0, 2.0, false},
        {IMAGE_TYPE_FLOAT, -3.5, -3.5, false}, {IMAGE_TYPE_U16, 0.5, 32767, true},
        {IMAGE_TYPE_U16, 1.5, 65535, true},    {IMAGE_TYPE_FLOAT, 2.5, 1.0, true},
        {IMAGE_TYPE_U8, -0.5, 0, true},
    };
    // Both the direct path and the row-worker path (threshold 0).
    for (int thresh : {1048576, 0}) {
        EXPECT_EQ(image_data_fill_set_mp_thresh(thresh), thresh);
        for (const Case& k : cases) {
            Image img = make(3, 2, 2, k.type);
            if (k.norm) image_data_fill_norm(img.get(), k.value);
            else image_data_fill(img.get(), k.value);
            for (double v : samples(img.get())) EXPECT_EQ(v, k.expect) << k.value << " type " << k.type;
        }
        // Starting from 4.0 makes the zeroing visible in all 12 samples.
        Image z = make(3, 2, 2, IMAGE_TYPE_FLOAT, std::vector<double>(12, 4.0));
        image_data_zero(z.get());
        for (double v : samples(z.get())) EXPECT_EQ(v, 0.0);
    }
    EXPECT_EQ(image_data_fill_set_mp_thresh(-5), 0) << "negative thresholds are stored as 0";
    image_data_fill_set_mp_thresh(1048576);
    image_data_zero(nullptr);
}

TEST(ImageRecord, ChannelFills) {
    for (int thresh : {1048576, 0}) {
        image_data_fill_set_mp_thresh(thresh);
        Image img = make(2, 2, 4, IMAGE_TYPE_U8);
        // Channel numbers outside the image are limited to the nearest one: -2 becomes 0 and 7
        // becomes 3. Channel 2 is not filled, so it must still read 0 afterwards.
        image_data_channel_fill(img.get(), 9, -2);     // channel 0
        image_data_channel_fill(img.get(), 300, 7);    // channel 3, limited to 255
        image_data_channel_fill_norm(img.get(), 0.5, 1);
        // p walks the four pixels of the 2 x 2 image as x = p % 2 and y = p / 2, so p = 3 is (1,
        // 1). Checking all of them catches a fill that stops after the first row.
        for (int p = 0; p < 4; ++p) {
            EXPECT_EQ(at(img.get(), p % 2, p / 2, 0), 9);
            EXPECT_EQ(at(img.get(), p % 2, p / 2, 1), 127);
            EXPECT_EQ(at(img.get(), p % 2, p / 2, 2), 0);
            EXPECT_EQ(at(img.get(), p % 2, p / 2, 3), 255);
        }
    }
    image_data_fill_set_mp_thresh(1048576);

    // n = 6 on three channels reads only three values.
    Image three = make(2, 1, 3, IMAGE_TYPE_FLOAT);
    double values[3] = {0.25, 2.5, 7};
    // The count has to be cut to the three channels, since values holds three entries and reading
    // six would run past its end.
    image_data_channel_fill_vector(three.get(), values, 6);
    EXPECT_EQ(samples(three.get()), (std::vector<double>{0.25, 2.5, 7, 0.25, 2.5, 7}));
    // The vector _norm form scales without limiting first.
    image_data_channel_fill_vector_norm(three.get(), values, 3);
    EXPECT_EQ(at(three.get(), 1), 2.5);
    // The single-channel form does limit first, so the same 2.5 that the vector form stored as it
    // was now becomes 1.0.
    image_data_channel_fill_norm(three.get(), 2.5, 1);
    EXPECT_EQ(at(three.get(), 1), 1.0);
}

namespace {

// Splits the rows into three bands and records what each worker was given.
struct BandLog {
    // First and last row of a band, both inclusive, in the order the workers were called.
    std::vector<std::pair<int, int>> bands;
};

// Workers run one after another on the calling thread, so the log needs no lock. The job pointer
// is passed on untouched; it means something only to the worker.
void three_band_executor(void* context, imagelib_worker worker, int count, void* job) {
    auto* log = static_cast<BandLog*>(context);
    // Rounding up keeps the number of bands at three or fewer. Seven rows give a step of (7 + 2) /
    // 3 = 3 and the bands 0-2, 3-5 and 6-6.
    int step = (count + 2) / 3;
    for (int first = 0; first < count; first += step) {
        int last = std::min(count, first + step) - 1;
        log->bands.push_back({first, last});
        worker(job, first, last);
    }
}

}  // namespace

TEST(ImageRecord, InstalledExecutorRunsRowLoops) {
    Image img = make(5, 7, 2, IMAGE_TYPE_U16);
    BandLog log;
    imagelib_set_mp_exec(&log, three_band_executor);
    // Without the zero threshold an image of 5 x 7 could be filled directly and the executor would
    // see nothing.
    image_data_fill_set_mp_thresh(0);
    image_data_fill(img.get(), 1234);
    image_data_fill_set_mp_thresh(1048576);
    // The executor is removed before the first ASSERT, which returns from the test on failure. The
    // library would otherwise keep a pointer to log after it has gone out of scope.
    imagelib_set_mp_exec(nullptr, nullptr);

    // This has to be an ASSERT because front() and back() below are undefined on an empty vector.
    ASSERT_EQ(log.bands.size(), 3u);
    EXPECT_EQ(log.bands.front().first, 0);
    EXPECT_EQ(log.bands.back().second, 6);
    for (double v : samples(img.get())) EXPECT_EQ(v, 1234);

    // Back to inline: nothing more reaches the log.
    image_add(img.get(), 1.0);
    EXPECT_EQ(log.bands.size(), 3u);
    EXPECT_EQ(at(img.get(), 0), 1235);

    // A limit of 0 does not mean no threads; it reads back as 16, whereas 4 is kept as given.
    imagelib_set_max_threads(0);
    EXPECT_EQ(imagelib_get_max_threads(), 16);
    imagelib_set_max_threads(4);
    EXPECT_EQ(imagelib_get_max_threads(), 4);
    imagelib_set_max_threads(16);
}
