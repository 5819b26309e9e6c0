// Scaled reading, statistics, thumbnails and buffer resampling, over files
// of the Vertigo driver (seekable, bottom row first) and the art24 driver
// (top row first).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drvbytes.h"
#include "imgio.h"
#include "imgtest.h"
#include "kx_heap.h"
#include "kxtest.h"

using drvtest::rgba;
using imgtest::Library;

namespace {

// A 4 x 4 file whose red channel holds 0..15 * 10 (file order), green 7,
// blue 200, alpha 255.
void write_ramp(const std::string& path)
{
    imghandle* h = createimg(path.c_str(), 4, 4, 8);
    // ASSERT needs a void function, and a failure here leaves only this helper: the calling test
    // goes on to its own open of the file.
    ASSERT_NE(h, nullptr);
    for (int y = 0; y < 4; ++y) {
        std::vector<uint32_t> line(4);
        for (int x = 0; x < 4; ++x) line[x] = rgba((y * 4 + x) * 10, 7, 200, 255);
        ASSERT_EQ(writeline(h, line.data()), 0);
    }
    ASSERT_EQ(closeimg(h), 0);
}

}  // namespace

TEST(ScaledReading, HalvingGivesBlockMeansAndSameSizeGivesTheLines)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("vertigo");
    write_ramp(dir / "r");
    imghandle* h = openimgscaled((dir / "r").c_str(), 2, 2);
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> row(2);
    ASSERT_EQ(readline(h, row.data()), 0);
    // Block means of (0, 10, 40, 50) and (20, 30, 60, 70).
    EXPECT_EQ(row, (std::vector<uint32_t>{rgba(25, 7, 200, 255), rgba(45, 7, 200, 255)}));
    EXPECT_EQ(showheader(h), 0);
    EXPECT_TRUE(lib.posted(" Scaled to: 2 x 2\n"));
    closeimg(h);

    // 16-bit rows truncate instead of rounding; the picture widens to 256 x.
    h = openimgscaled((dir / "r").c_str(), 2, 2);
    ASSERT_NE(h, nullptr);
    std::vector<uint16_t> row16(8);
    ASSERT_EQ(readline16(h, row16.data()), 0);
    ASSERT_EQ(readline16(h, row16.data()), 0);
    EXPECT_EQ(row16[0], 105 * 256);
    EXPECT_EQ(row16[4], 125 * 256);
    closeimg(h);

    h = openimgscaled((dir / "r").c_str(), 4, 4);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(invertscaled(h), 0);
    std::vector<uint32_t> line(4);
    for (int y = 3; y >= 0; --y) {
        ASSERT_EQ(readline(h, line.data()), 0);
        EXPECT_EQ(line[1], rgba((y * 4 + 1) * 10, 7, 200, 255)) << "inverted line " << y;
    }
    EXPECT_EQ(statsimg(h), nullptr);
    EXPECT_TRUE(lib.posted("ERROR: Cannot get statistics for image opened for scaled read.\n"));
    closeimg(h);

    h = openimg((dir / "r").c_str());
    // The scaled calls and the plain ones do not mix: a handle from openimg is refused with 1 and
    // a message, and stays open for closeimg.
    EXPECT_EQ(invertscaled(h), 1);
    EXPECT_TRUE(lib.posted("ERROR: Attempt to set invertscaled on file not opened with openimgscaled.\n"));
    closeimg(h);
    EXPECT_EQ(openimgscaled((dir / "r").c_str(), 0, 2), nullptr);
}

TEST(ImageStatistics, StatsAndThumbnails)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("art24");   // top row first, no alpha
    write_ramp(dir / "a");
    imghandle* h = openimg((dir / "a").c_str());
    ASSERT_NE(h, nullptr);
    imgstats* s = statsimg(h);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->count, 16);
    EXPECT_EQ(s->minred, 0);
    EXPECT_EQ(s->maxred, 150);
    // The reds sum to 10 * (0 + 1 + ... + 15) = 1200, and 1200 / 16 = 75. Alpha is not stored by
    // this driver, so its statistics are those of the filled-in 255.
    EXPECT_DOUBLE_EQ(s->meanred, 75.0);
    EXPECT_EQ(s->minalpha, 255);
    EXPECT_EQ(s->maxalpha, 255);
    EXPECT_DOUBLE_EQ(s->meanalpha, 255.0);
    EXPECT_EQ(s->mingreen, 7);
    // The caller owns the statistics and frees them through the kx heap; the summary buffers below
    // go back through destroybuffer instead.
    kx_free_c(s, __FILE__, __LINE__);

    // The file's own size: the image, bottom row first.
    uint32_t* t = readsummaryimg(h, 4, 4);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t[0], rgba(120, 7, 200, 255));
    EXPECT_EQ(t[15], rgba(30, 7, 200, 255));
    destroybuffer(t);
    // Halving here picks single pixels and does not average: the bottom left block would have a
    // mean of 105, but its corner value 120 is expected.
    t = readsummaryimg(h, 2, 2);
    ASSERT_NE(t, nullptr);
    // Columns 0 and 2 of the bottom row and of row 2 from the bottom.
    EXPECT_EQ(t[0], rgba(120, 7, 200, 255));
    EXPECT_EQ(t[1], rgba(140, 7, 200, 255));
    EXPECT_EQ(t[3], rgba(60, 7, 200, 255));
    destroybuffer(t);
    std::vector<uint32_t> line(4);
    ASSERT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(line[0], rgba(0, 7, 200, 255)) << "left at line 0";
    closeimg(h);
}

TEST(BufferResampling, BoxNearestAndReshape)
{
    Library lib;
    const unsigned char in[8] = {10, 20, 30, 40, 50, 60, 70, 80};
    unsigned char out[4] = {};
    imgsys.filter = 1;
    resizeimagerow(in, out, 8, 4, 1, 1);
    // Means of neighbouring pairs would be 15, 35, 55 and 75; the expected values hold the
    // function to its own weighting, with whole-number results.
    EXPECT_EQ(std::vector<int>(out, out + 4), (std::vector<int>{16, 40, 62, 70}));

    std::vector<uint32_t> src(4 * 4);
    for (int i = 0; i < 16; ++i) src[i] = rgba(i, 2 * i, 3 * i, 255);
    // The fill value can't come from the source: each source pixel has a byte of 255 for alpha,
    // and 0xDEADBEEF has no such byte.
    std::vector<uint32_t> dst(3 * 5, 0xDEADBEEF);
    ASSERT_EQ(resizeimage(src.data(), 4, 4, dst.data(), 3, 5, 0), 0);
    // The last argument of resizeimage ends up in the global filter setting, replacing the 1 set
    // above, so a call changes state that outlives it.
    EXPECT_EQ(imgsys.filter, 0);
    for (uint32_t v : dst) EXPECT_NE(v, 0xDEADBEEFu) << "nearest sampling sets every pixel";
    std::vector<uint32_t> same(16);
    ASSERT_EQ(resizeimage(src.data(), 4, 4, same.data(), 4, 4, 1), 0);
    EXPECT_EQ(same, src);

    std::vector<uint32_t> small(4);
    // Reshaping moves pixels without scaling them. Going from 4 x 4 to 2 x 2 drops one pixel on
    // each side, which leaves indices 5, 6, 9 and 10.
    reshapeimage(src.data(), 4, 4, small.data(), 2, 2);
    EXPECT_EQ(small, (std::vector<uint32_t>{src[5], src[6], src[9], src[10]}));
    // Filled with 1 so that the zeros expected in the corners must have been written by the call
    // as the border around the centred 2 x 2 picture.
    std::vector<uint32_t> big(16, 1);
    reshapeimage(small.data(), 2, 2, big.data(), 4, 4);
    EXPECT_EQ(big[5], small[0]);
    EXPECT_EQ(big[10], small[3]);
    EXPECT_EQ(big[0], 0u);
    EXPECT_EQ(big[15], 0u);
}
