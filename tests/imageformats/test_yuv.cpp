// The YUV driver: exact samples of black and white frames, resizing to the
// frame size, the size keys, and agreement with netpbm's and ImageMagick's
// 4:2:2 converters.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "drvbytes.h"
#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"

using drvtest::rgba;
using imgtest::Library;
using imgtest::Picture;
using imgtest::shell_quote;

namespace {

// Our coefficients and netpbm's differ in the chroma gain and the luma
// rounding; the weak colours below move by at most this many steps.
constexpr int kNetpbmTolerance = 12;
// Against ImageMagick, once its full-range reading is allowed for.
constexpr int kMagickTolerance = 8;

// Pairs of equal pixels in slow, weakly saturated gradients: 4:2:2 chroma
// loses nothing, the peers' chroma interpolation between pairs has little
// to blur, and netpbm's chroma gain (about 0.78 of the BT.601 gain we use)
// moves a colour by a few steps only.
Picture paired(int width, int height)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.rgba.resize(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int pair = x / 2;
            p.at(x, y, 0) = uint16_t(95 + 2 * pair);
            p.at(x, y, 1) = uint16_t(100 + 3 * y);
            p.at(x, y, 2) = uint16_t(135 - 2 * pair);
            p.at(x, y, 3) = 255;
        }
    return p;
}

// The largest difference of a colour channel between two pictures, each
// value of b first passed through map.
int max_difference(const Picture& a, const Picture& b, int (*map)(int))
{
    EXPECT_EQ(a.width, b.width);
    EXPECT_EQ(a.height, b.height);
    int worst = 0;
    for (int y = 0; y < a.height && a.width == b.width && a.height == b.height; ++y)
        for (int x = 0; x < a.width; ++x)
            for (int c = 0; c < 3; ++c) worst = std::max(worst, std::abs(a.at(x, y, c) - map(b.at(x, y, c))));
    return worst;
}

int same(int v) { return v; }

// ImageMagick takes 4:2:2 samples as full-range, so video-range values come
// back lifted to 16 + 219/255 of themselves.
int as_full_range(int v) { return 16 + v * 219 / 255; }

}  // namespace

TEST(YuvDriver, DecodesBlackAndWhiteAndEncodesWhite)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("yuv");
    // Top row black, bottom row white, at 720 x 576.
    std::string frame;
    for (int i = 0; i < 576; ++i)
        for (int j = 0; j < 360; ++j) frame += i == 0 ? std::string("\x80\x10\x80\x10", 4) : std::string("\x80\xEB\x80\xEB", 4);
    ASSERT_TRUE(kxtest::write_file(dir / "f.yuv", frame));
    imghandle* h = openimg((dir / "f").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(h->width, 720);
    std::vector<uint32_t> line(720);
    ASSERT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(line[0], rgba(255, 255, 255, 255)) << "line 0 is the last row of the file";
    ASSERT_EQ(makeseekable(h), 0);
    ASSERT_EQ(seekline(h, 575), 0);
    std::vector<uint16_t> l16(720 * 4);
    ASSERT_EQ(readline16(h, l16.data()), 0);
    EXPECT_EQ(l16[0], 0);
    EXPECT_EQ(l16[3], 65280);
    closeimg(h);

    std::vector<uint32_t> white(720 * 576, rgba(255, 255, 255, 255));
    ASSERT_EQ(writebuf(white.data(), 720, 576, (dir / "w").c_str()), 0);
    std::string f = kxtest::read_file(dir / "w.yuv");
    ASSERT_EQ(f.size(), 829440u);
    EXPECT_EQ(f.substr(0, 8), std::string("\x80\xEB\x80\xEB\x80\xEB\x80\xEB", 8));
}

TEST(YuvDriver, ResizesToTheFrameAndChecksTheSizeKeys)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("yuv");
    imghandle* h = createimg((dir / "half").c_str(), 360, 288, 8);
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> line(360, rgba(200, 100, 50, 255));
    for (int y = 0; y < 288; ++y) ASSERT_EQ(writeline(h, line.data()), 0);
    ASSERT_EQ(closeimg(h), 0);
    std::string f = kxtest::read_file(dir / "half.yuv");
    ASSERT_EQ(f.size(), 829440u);
    // A flat picture stays flat through the box filter.
    EXPECT_EQ(f.substr(0, 4), f.substr(f.size() - 4));

    for (const char* bad : {"721", "722", "-2"}) {
        setkeyval("IMGIO_YUV_LINESIZE", bad);
        EXPECT_EQ(openimg((dir / "half").c_str()), nullptr) << bad;
        EXPECT_EQ(writebuf(line.data(), 360, 1, (dir / "x").c_str()), 1) << bad;
    }
    setkeyval("IMGIO_YUV_LINESIZE", "0");
    ASSERT_EQ(writebuf(line.data(), 360, 1, (dir / "empty").c_str()), 0);
    EXPECT_EQ(kxtest::read_file(dir / "empty.yuv").size(), 0u);
}

TEST(YuvDriver, AgreesWithNetpbmAndImageMagick)
{
    if (!kxtest::have_program("ppmtoyuv") || !kxtest::have_program("yuvtoppm") || !kxtest::have_program("convert"))
        GTEST_SKIP() << "netpbm or ImageMagick missing";
    Library lib;
    kxtest::TempDir dir;
    setkeyval("IMGIO_YUV_LINESIZE", "32");
    setkeyval("IMGIO_YUV_LINES", "12");
    setimageformat("yuv");
    Picture p = paired(32, 12);
    std::string ppm = dir / "src.ppm";
    ASSERT_TRUE(imgtest::write_pnm(ppm, p, 255));

    // Their frame, our reader.
    ASSERT_EQ(kxtest::run_shell("ppmtoyuv " + shell_quote(ppm) + " > " + shell_quote(dir / "theirs.yuv")).status, 0);
    Picture ours;
    ASSERT_TRUE(imgtest::read_picture8(dir / "theirs.yuv", ours));
    int worst = max_difference(ours, p, same);
    EXPECT_LE(worst, kNetpbmTolerance) << "ppmtoyuv read by us";
    RecordProperty("netpbm_read_max_difference", worst);

    // Our frame, their readers.
    ASSERT_TRUE(imgtest::write_picture(dir / "ours.yuv", p, 8));
    auto r = kxtest::run_shell("yuvtoppm 32 12 " + shell_quote(dir / "ours.yuv") + " 2>/dev/null");
    ASSERT_EQ(r.status, 0);
    Picture back;
    int maxval;
    ASSERT_TRUE(imgtest::read_pnm_bytes(r.output, back, maxval));
    worst = max_difference(back, p, same);
    EXPECT_LE(worst, kNetpbmTolerance) << "ours read by yuvtoppm";
    RecordProperty("netpbm_write_max_difference", worst);
    r = kxtest::run_shell("convert -size 32x12 -depth 8 uyvy:" + shell_quote(dir / "ours.yuv") + " ppm:-");
    ASSERT_EQ(r.status, 0);
    ASSERT_TRUE(imgtest::read_pnm_bytes(r.output, back, maxval));
    worst = max_difference(back, p, as_full_range);
    EXPECT_LE(worst, kMagickTolerance) << "ours read by ImageMagick uyvy";
    RecordProperty("magick_max_difference", worst);
}
