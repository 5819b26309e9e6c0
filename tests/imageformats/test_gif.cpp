// The GIF driver and the median-cut quantiser: palettes of images with few
// colours kept exactly, our files read by ImageMagick and netpbm, their
// GIF87a files (plain and interlaced) read by us, and short, odd or crafted
// files handled without harm.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kx_heap.h"
#include "kxtest.h"
#include "mediancut.h"
#include "peer_oracle.h"

using imgtest::Library;
using imgtest::Picture;
using peer::q;

namespace {

bool have_tools()
{
    return kxtest::have_program("convert") && kxtest::have_program("giftopnm") && kxtest::have_program("ppmtogif");
}

// A GIF87a with a 2-entry global map and the given image data bytes.
std::vector<uint8_t> gif(int sw, int sh, int w, int h, int flags, std::vector<uint8_t> data)
{
    std::vector<uint8_t> b{'G', 'I', 'F', '8', '7', 'a', uint8_t(sw), uint8_t(sw >> 8), uint8_t(sh), uint8_t(sh >> 8),
                           0x80, 0, 0, 10, 20, 30, 40, 50, 60, ',', 0, 0, 0, 0, uint8_t(w), uint8_t(w >> 8),
                           uint8_t(h), uint8_t(h >> 8), uint8_t(flags)};
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

}  // namespace

TEST(MedianCut, FewColoursKeepTheirPalette)
{
    Library lib;
    // Colours far apart, and 224 colours on neighbouring five-bit levels where
    // any dither noise or spread error would land on another colour.
    Picture ramp;
    ramp.width = 32;
    ramp.height = 7;
    ramp.rgba.resize(32 * 7 * 4);
    for (int y = 0; y < 7; ++y)
        for (int x = 0; x < 32; ++x) {
            ramp.at(x, y, 0) = uint16_t(((x + y) % 32) * 8);
            ramp.at(x, y, 1) = uint16_t((y % 2) * 8);
            ramp.at(x, y, 2) = uint16_t(248 - 8 * (y / 2));
        }
    std::vector<uint16_t> r(256), g(256), b(256);
    for (const Picture& p : {peer::few_colours(30, 9), ramp}) {
        const int w = p.width, h = p.height;
        std::vector<uint32_t> px(size_t(w) * h);
        std::set<uint32_t> colours;
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                px[size_t(y) * w + x] = p.at(x, y, 0) | p.at(x, y, 1) << 8 | p.at(x, y, 2) << 16 | 0xFF000000u;
                colours.insert(px[size_t(y) * w + x] & 0xFFFFFF);
            }
        for (int dither : {0, 1}) {
            uint8_t* idx = med_cut_gen(px.data(), w, h, dither, r.data(), g.data(), b.data(), 255, 0);
            ASSERT_NE(idx, nullptr);
            std::set<uint32_t> palette;
            for (size_t i = 0; i < colours.size(); ++i) palette.insert(r[i] | g[i] << 8 | b[i] << 16);
            EXPECT_EQ(palette, colours);
            for (size_t i = 0; i < px.size(); ++i) {
                uint32_t c = r[idx[i]] | g[idx[i]] << 8 | b[idx[i]] << 16;
                ASSERT_EQ(c, px[i] & 0xFFFFFF) << "pixel " << i << " of " << w << "x" << h << " dither " << dither;
            }
            kx_image_free_c(idx, __FILE__, __LINE__);
        }
    }
    // One colour: one box, its top five bits.
    std::vector<uint32_t> one(6, 0xFF0F7FFF);
    uint8_t* idx = med_cut_gen(one.data(), 3, 2, 1, r.data(), g.data(), b.data(), 255, 0);
    ASSERT_NE(idx, nullptr);
    EXPECT_EQ(r[0], 0xF8);
    EXPECT_EQ(g[0], 0x78);
    EXPECT_EQ(b[0], 0x08);
    kx_image_free_c(idx, __FILE__, __LINE__);
}

TEST(GifDriver, RoundTripsAndPeersReadOurFiles)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("gif");
    // Long enough for the code table to fill and clear; reds 32 apart, near
    // enough that dithering would move some pixels onto their neighbours.
    Picture p = peer::few_colours(300, 40);
    for (int y = 0; y < 40; ++y)
        for (int x = 0; x < 300; ++x) p.at(x, y, 0) = uint16_t(((x * 7 + y * 13) % 8) * 32);
    std::string path = dir / "o.gif";
    ASSERT_TRUE(imgtest::write_picture(path, p, 8));
    std::string b = peer::bytes_of(path);
    EXPECT_EQ(b.substr(0, 6), "GIF87a");
    EXPECT_EQ(uint8_t(b[10]), 0xF7);
    EXPECT_EQ(b.back(), ';');
    Picture back;
    ASSERT_TRUE(imgtest::read_picture8(path, back));
    EXPECT_TRUE(peer::same_pixels(back, p));
    ASSERT_TRUE(imgtest::read_picture16(path, back));
    EXPECT_EQ(back.at(0, 0, 3), 0xFF00);
    if (!have_tools()) GTEST_SKIP() << "ImageMagick or netpbm missing";
    for (std::string cmd : {"convert " + q(path) + " -depth 8 ppm:-", "giftopnm " + q(path)}) {
        Picture got;
        int maxval;
        ASSERT_TRUE(peer::pnm_from(cmd, got, maxval)) << cmd;
        EXPECT_TRUE(peer::same_pixels(got, p, false)) << cmd;
    }
}

TEST(GifDriver, ReadsPeerFixtures)
{
    if (!have_tools()) GTEST_SKIP() << "ImageMagick or netpbm missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("gif");
    Picture p = imgtest::pattern(23, 11, 255, false);   // fewer than 256 colours
    std::string ppm = dir / "p.ppm", out = dir / "peer.gif";
    ASSERT_TRUE(imgtest::write_pnm(ppm, p, 255));
    // GIF89a is what current programs write; ImageMagick's with a delay
    // carries a graphic-control extension before the image.
    for (std::string cmd : {"convert " + q(ppm) + " GIF87:" + q(out),
                            "convert " + q(ppm) + " -interlace GIF GIF87:" + q(out),
                            "ppmtogif " + q(ppm) + " > " + q(out),
                            "ppmtogif -interlace " + q(ppm) + " > " + q(out),
                            "convert " + q(ppm) + " -delay 7 GIF:" + q(out)}) {
        ASSERT_EQ(kxtest::run_shell(cmd).status, 0) << cmd;
        const std::string bytes = peer::bytes_of(out);
        if (cmd.find("delay") != std::string::npos) {
            ASSERT_EQ(bytes.substr(0, 6), "GIF89a") << cmd;
            ASSERT_NE(bytes.find("!\xF9"), std::string::npos) << "graphic-control extension";
        } else {
            ASSERT_EQ(bytes.substr(0, 6), "GIF87a") << cmd;
        }
        Picture got;
        ASSERT_TRUE(imgtest::read_picture8(out, got)) << cmd;
        EXPECT_TRUE(peer::same_pixels(got, p)) << cmd;
    }
}

TEST(GifDriver, OddAndDamagedFiles)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("gif");
    std::string path = dir / "x.gif";
    // 3 rows of one pixel, interlaced, min code size 2: clear, 1, 0, 1, end.
    // Codes of 3 bits, least significant first: 4, 1, 0, 1, 5.
    std::vector<uint8_t> data{2, 2, 0x0C, 0x52, 0, ';'};
    peer::put_bytes(path, gif(1, 3, 1, 3, 0x40, data));
    Picture got;
    ASSERT_TRUE(imgtest::read_picture8(path, got));
    // Interlaced rows come as 0, 2, 1: indexes 1, 0, 1 land on rows 0, 2, 1.
    EXPECT_EQ(got.at(0, 0, 0), 40);
    EXPECT_EQ(got.at(0, 2, 0), 10);
    EXPECT_EQ(got.at(0, 1, 0), 40);

    // The screen may differ from the image: the handle takes the image's size,
    // and an extension before the image is skipped quietly.
    std::vector<uint8_t> f = gif(50, 50, 1, 3, 0, data);
    f.insert(f.begin() + 19, {'!', 0xF9, 2, 0, 0, 0});
    peer::put_bytes(path, f);
    lib.clear();
    imghandle* h = openimg(path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(h->width, 1);
    EXPECT_EQ(h->height, 3);
    closeimg(h);
    EXPECT_FALSE(lib.posted_containing("WARNING"));

    // Data that ends before the picture is complete (a file cut short) is
    // an error, not a picture padded with black; so is a header claiming
    // more pixels than the rest of the file could code.
    std::vector<uint8_t> cut = gif(1, 3, 1, 3, 0, data);
    cut.resize(cut.size() - 4);
    std::vector<uint8_t> huge = gif(32767, 65535, 32767, 65535, 0, data), big = gif(1, 1, 16384, 16384, 0, data);
    huge.resize(8192, 0);
    big.resize(8192, 0);

    struct Case {
        std::vector<uint8_t> file;
        const char* message;
    } bad[] = {
        {{'G', 'I', 'F', '9', '0', 'a', 1, 0, 1, 0, 0, 0, 0}, "GIF: bad magic number (version mismatch?)\n"},
        {{'G', 'I', 'F'}, "GIF: Error reading magic number\n"},
        {{'G', 'I', 'F', '8', '7', 'a', 1, 0}, "GIF: error reading screen descriptor\n"},
        {{'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0x87, 0, 0, 1, 2}, "GIF: Invalid colormap.\n"},
        {{'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0, 0, 0}, "GIF: No image data -- EOF\n"},
        {{'G', 'I', 'F', '8', '7', 'a', 1, 0, 1, 0, 0, 0, 0, '!', 1, 5, 1}, "GIF: EOF in extension.\n"},
        {gif(1, 1, 1, 1, 0, {12, 2, 0x0C, 0x52, 0}), "GIF: Bad code size.\n"},
        {gif(1, 1, 65535, 65535, 0, {2}), "GIF: Bad image size.\n"},
        {gif(1, 3, 1, 3, 0, {2, 1, 0x0C}), "GIF: Image data ends before the picture is complete.\n"},
        {cut, "GIF: Image data ends before the picture is complete.\n"},
        {huge, "GIF: Bad image size.\n"},
        {big, "GIF: File is too short for its image size.\n"},
    };
    for (const auto& c : bad) {
        peer::put_bytes(path, c.file);
        lib.clear();
        EXPECT_EQ(openimg(path.c_str()), nullptr) << c.message;
        EXPECT_TRUE(lib.posted(c.message)) << c.message;
    }
    // A self-referring code chain stops decoding instead of overrunning.
    peer::put_bytes(path, gif(8, 8, 8, 8, 0, {2, 4, 0x0C, 0xFF, 0xFF, 0xFF, 0}));
    EXPECT_FALSE(imgtest::read_picture8(path, got));
}
