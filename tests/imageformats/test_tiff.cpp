// The TIFF driver: our files read back and by libtiff's tools, files from
// ImageMagick and tiffcp read as the driver promises, and damaged or lying
// files fail cleanly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include <tiffio.h>

#include "imgio.h"
#include "imgtest.h"
#include "kx_heap.h"
#include "kxtest.h"

using imgtest::Library;
using imgtest::Picture;
using imgtest::TiffTag;
using imgtest::shell_quote;

namespace {

// A missing program makes most of the tests below skip, since fixtures and checks come from
// several packages: tifftopnm is netpbm's, convert is ImageMagick's and the other three are
// libtiff's.
bool have_tools()
{
    return kxtest::have_program("tiffinfo") && kxtest::have_program("tifftopnm") &&
           kxtest::have_program("tiffcp") && kxtest::have_program("tiffset") && kxtest::have_program("convert");
}

// The exit status is dropped, so a failing tiffinfo shows up in the callers as expected text that
// is not found.
std::string tiffinfo(const std::string& path)
{
    return kxtest::run({"tiffinfo", path}, true).output;
}

// The picture as 8-bit values (its 16-bit values' high bytes).
Picture high_bytes(const Picture& p)
{
    Picture q = p;
    for (auto& v : q.rgba) v = uint16_t(v >> 8);
    return q;
}

// Sets alpha to the given full value, which must suit the depth: 255 for 8 bits, 65535 for 16. The
// picture is taken by value, so the caller's copy keeps its alpha. It gives the expected result
// where a file stores no alpha and the reader fills it in.
Picture opaque(Picture p, uint16_t full)
{
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) p.at(x, y, 3) = full;
    return p;
}

::testing::AssertionResult same_pixels(const Picture& got, const Picture& want)
{
    // The sizes are compared first because the loops below index both pictures with the wanted
    // size.
    if (got.width != want.width || got.height != want.height)
        return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height << " vs " << want.width
                                             << "x" << want.height;
    // The search stops at the first difference and names its pixel and channel, with y = 0 as the
    // top row.
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x)
            for (int c = 0; c < 4; ++c)
                if (got.at(x, y, c) != want.at(x, y, c))
                    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") channel " << c << ": "
                                                         << got.at(x, y, c) << " vs " << want.at(x, y, c);
    return ::testing::AssertionSuccess();
}

}  // namespace

TEST(TiffDriver, DefaultFilesRoundTripAtBothDepths)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    for (int bits : {8, 16}) {
        Picture p = imgtest::pattern(13, 9, bits == 16 ? 65535 : 255, true);
        std::string path = dir / ("rt" + std::to_string(bits) + ".tif");
        ASSERT_TRUE(imgtest::write_picture(path, p, bits));
        Picture back;
        int order = 0;
        // The picture comes back top row first whatever the file's line order, so the order is
        // fetched separately; a default file hands out its bottom line first.
        ASSERT_TRUE(imgtest::read_picture16(path, back, &order));
        EXPECT_EQ(order, IMG_ORDER_BOTTOM_FIRST);
        if (bits == 16) {
            EXPECT_TRUE(same_pixels(back, p));
            Picture back8;
            ASSERT_TRUE(imgtest::read_picture8(path, back8));
            EXPECT_TRUE(same_pixels(back8, high_bytes(p))) << "8-bit reads take the high byte";
        } else {
            Picture want = p;
            // Multiplying by 257 repeats the byte: 0x12 becomes 0x1212 and 255 becomes 65535, so
            // full white stays full white.
            for (auto& v : want.rgba) v = uint16_t(v * 257);
            EXPECT_TRUE(same_pixels(back, want)) << "16-bit reads repeat the byte";
        }
        // The tools are optional here. Without them the round trips above still run, and just the
        // look at the tags is left out.
        if (have_tools()) {
            std::string info = tiffinfo(path);
            EXPECT_NE(info.find("Bits/Sample: " + std::to_string(bits)), std::string::npos) << info;
            EXPECT_NE(info.find("Samples/Pixel: 4"), std::string::npos) << info;
            EXPECT_NE(info.find("Compression Scheme: None"), std::string::npos) << info;
            EXPECT_NE(info.find("Orientation: row 0 bottom, col 0 lhs"), std::string::npos) << info;
            EXPECT_NE(info.find("Resolution: 400, 400 pixels/inch"), std::string::npos) << info;
            EXPECT_NE(info.find("Photometric Interpretation: RGB color"), std::string::npos) << info;
            EXPECT_NE(info.find("Extra Samples: 1<unassoc-alpha>"), std::string::npos) << info;
            // The strip target is 8192 bytes. A line of 13 pixels with four samples takes 52 bytes
            // at 8 bits and 104 at 16, which gives 157 and 78 rows; both exceed the 9 rows of the
            // picture, so the file is one strip.
            int rows = 8192 / (13 * 4 * bits / 8);
            EXPECT_NE(info.find("Rows/Strip: " + std::to_string(rows)), std::string::npos) << info;
        }
    }
}

TEST(TiffDriver, WholeBuffersKeepTheBottomRowFirst)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    Picture p = imgtest::pattern(6, 5, 65535, true);
    // Whole buffers are bottom row first; the picture is top row first.
    std::vector<uint16_t> buf(p.rgba.size());
    // Picture row y goes to buffer row height - 1 - y, so with 5 rows the top one lands in row 4.
    // A row is width * 8 bytes: four samples of two bytes for each pixel.
    for (int y = 0; y < p.height; ++y)
        std::memcpy(&buf[size_t(p.height - 1 - y) * p.width * 4], &p.at(0, y, 0), size_t(p.width) * 8);
    // The orientation key changes the order of lines in the file, not the layout of a whole
    // buffer, so the same buffer must come back in both cases.
    for (const char* orient : {"botleft", "topleft"}) {
        setkeyval("IMGIO_TIFF_ORIENT", orient);
        std::string path = dir / (std::string(orient) + ".tif");
        ASSERT_EQ(writebuf16(buf.data(), p.width, p.height, path.c_str()), 0);
        int w = 0, h = 0;
        uint16_t* back = readbuf16(path.c_str(), &w, &h);
        ASSERT_NE(back, nullptr);
        ASSERT_EQ(w, p.width);
        ASSERT_EQ(h, p.height);
        EXPECT_EQ(std::memcmp(back, buf.data(), buf.size() * 2), 0) << orient;
        destroybuffer16(back);
        // Reading by lines as well guards against two faults that cancel out: a writer and a
        // reader that both flipped wrongly would still return an equal buffer.
        Picture lines;
        int order = 0;
        ASSERT_TRUE(imgtest::read_picture16(path, lines, &order));
        EXPECT_EQ(order, std::string(orient) == "topleft" ? IMG_ORDER_TOP_FIRST : IMG_ORDER_BOTTOM_FIRST);
        EXPECT_TRUE(same_pixels(lines, p)) << orient;
    }
}

TEST(TiffDriver, WriterKeys)
{
    if (!have_tools()) GTEST_SKIP() << "libtiff tools missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    Picture p8 = imgtest::pattern(11, 7, 255, true);
    // The info texts are looked up in tiffinfo's listing. A samples value of 3 means that alpha
    // was not stored, so it is expected back as 255 instead of the pattern's value.
    struct Case {
        std::vector<std::pair<const char*, const char*>> keys;
        std::vector<std::string> info;   // texts tiffinfo must show
        int samples;
    } cases[] = {
        {{{"IMGIO_TIFF_CHAN", "3"}}, {"Samples/Pixel: 3"}, 3},
        {{{"IMGIO_TIFF_COMPRESS", "lzw"}}, {"Compression Scheme: LZW"}, 4},
        {{{"IMGIO_TIFF_ORIENT", "topleft"}}, {"Orientation: row 0 top, col 0 lhs"}, 4},
        {{{"IMGIO_TIFF_PHOTOMETRIC", "cmyk"}, {"IMGIO_TIFF_CHAN", "3"}},
         {"Samples/Pixel: 4", "Photometric Interpretation: separated"}, 4},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Keys stay set until they are deleted, so each case first removes all four; otherwise the
        // three channels of the first case would carry over into the next ones.
        for (const char* k : {"IMGIO_TIFF_CHAN", "IMGIO_TIFF_COMPRESS", "IMGIO_TIFF_ORIENT", "IMGIO_TIFF_PHOTOMETRIC"})
            deletekeyval(k);
        for (const auto& kv : c.keys) setkeyval(kv.first, kv.second);
        std::string path = dir / ("k" + std::to_string(n++) + ".tif");
        ASSERT_TRUE(imgtest::write_picture(path, p8, 8)) << path;
        std::string info = tiffinfo(path);
        for (const auto& want : c.info) EXPECT_NE(info.find(want), std::string::npos) << want << "\n" << info;
        Picture back;
        ASSERT_TRUE(imgtest::read_picture8(path, back));
        // The CMYK case needs no conversion here: the four values go into the file as they are and
        // come back the same way. It also shows that CMYK takes four samples although the channel
        // key says 3.
        EXPECT_TRUE(same_pixels(back, c.samples == 3 ? opaque(p8, 255) : p8)) << path;
    }

    // The values are case-sensitive: "LZW", "TopLeft" and "CMYK" are refused although their
    // lower-case forms are accepted above.
    struct Bad {
        const char* key;
        const char* value;
        const char* message;
    } bad[] = {
        {"IMGIO_TIFF_CHAN", "5", "IMGIO_TIFF_CHAN must be 3 or 4.\n"},
        {"IMGIO_TIFF_COMPRESS", "LZW", "IMGIO_TIFF_COMPRESS must be lzw or none\n"},
        {"IMGIO_TIFF_ORIENT", "TopLeft", "IMGIO_TIFF_ORIENT must be botleft or topleft\n"},
        {"IMGIO_TIFF_PHOTOMETRIC", "CMYK", "IMGIO_TIFF_PHOTOMETRIC must be rgb or cmyk\n"},
    };
    for (const auto& b : bad) {
        for (const char* k : {"IMGIO_TIFF_CHAN", "IMGIO_TIFF_COMPRESS", "IMGIO_TIFF_ORIENT", "IMGIO_TIFF_PHOTOMETRIC"})
            deletekeyval(k);
        setkeyval(b.key, b.value);
        lib.clear();
        std::string path = dir / "refused.tif";
        EXPECT_EQ(createimg(path.c_str(), 4, 4, 8), nullptr) << b.key;
        EXPECT_TRUE(lib.posted(b.message)) << b.key;
        // Two messages are expected for one refusal: the reason given above, and then the
        // library's general line with the path and format.
        EXPECT_TRUE(lib.posted("ERROR: Failed to create file [" + path + "] format [tiff]\n"));
        EXPECT_FALSE(std::filesystem::exists(path)) << "a rejected setting creates no file";
    }
}

TEST(TiffDriver, LzwFilesDecodeLikeTifftopnm)
{
    if (!have_tools()) GTEST_SKIP() << "libtiff tools missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    setkeyval("IMGIO_TIFF_COMPRESS", "lzw");
    setkeyval("IMGIO_TIFF_CHAN", "3");
    for (int bits : {8, 16}) {
        // The maximum follows the depth, and the opaque alpha built from it matches what a
        // three-sample file returns. At 16 bits a line is 1400 * 3 * 2 = 8400 bytes, more than the
        // 8192 of a strip; at 8 bits it is 120 bytes.
        int maxval = bits == 16 ? 65535 : 255;
        // Wide enough that a line exceeds 8 KB at 16 bits: one row a strip.
        Picture p = opaque(imgtest::pattern(bits == 16 ? 1400 : 40, 12, maxval, false), uint16_t(maxval));
        std::string path = dir / ("lzw" + std::to_string(bits) + ".tif");
        ASSERT_TRUE(imgtest::write_picture(path, p, bits));
        // netpbm's tifftopnm keeps only 8 bits of a 16-bit sample (rounded,
        // scaled back up); ImageMagick keeps all 16.
        auto r = kxtest::run_shell("tifftopnm " + shell_quote(path) + " 2>/dev/null");
        ASSERT_EQ(r.status, 0);
        Picture peer;
        int peer_max = 0;
        ASSERT_TRUE(imgtest::read_pnm_bytes(r.output, peer, peer_max));
        EXPECT_EQ(peer_max, maxval);
        if (bits == 8) {
            EXPECT_TRUE(same_pixels(peer, p));
        } else {
            // Rounding to 8 bits and scaling back moves a value by about half an 8-bit step, and
            // one whole step is 257, so this tolerance accepts the rounding but not a wrong
            // sample. The exact check is the one through ImageMagick below.
            for (size_t i = 0; i < p.rgba.size(); ++i)
                ASSERT_NEAR(peer.rgba[i], p.rgba[i], 257) << "value " << i;
            auto im = kxtest::run_shell("convert " + shell_quote(path) + " -auto-orient -depth 16 ppm:- 2>/dev/null");
            ASSERT_EQ(im.status, 0);
            ASSERT_TRUE(imgtest::read_pnm_bytes(im.output, peer, peer_max));
            EXPECT_TRUE(same_pixels(peer, p));
        }
    }
    // Shows that the 16-bit file really used one row to a strip. The newline in the text matters,
    // as "Rows/Strip: 1" alone would also match 10 or 15.
    EXPECT_NE(tiffinfo(dir / "lzw16.tif").find("Rows/Strip: 1\n"), std::string::npos);
}

TEST(TiffDriver, ForeignFilesFromImageMagickAndTiffcp)
{
    if (!have_tools()) GTEST_SKIP() << "libtiff tools or ImageMagick missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    const std::string ppm = dir / "src.ppm";
    Picture src = opaque(imgtest::pattern(16, 8, 255, false), 255);
    ASSERT_TRUE(imgtest::write_pnm(ppm, src, 255));

    // Grey sources whose values the packed depths hold exactly.
    Picture grey4 = src, grey2 = src, grey1 = src;
    // A depth of n bits holds the multiples of 255 / (2^n - 1) exactly: steps of 17 for 4 bits, 85
    // for 2 bits and 255 for 1 bit. For example, 15 * 17 and 3 * 85 are both 255, so packing to
    // these depths and unpacking again loses nothing.
    for (int y = 0; y < src.height; ++y)
        for (int x = 0; x < src.width; ++x) {
            uint16_t v4 = uint16_t(((x + 3 * y) % 16) * 17), v2 = uint16_t(((x + y) % 4) * 85),
                     v1 = uint16_t((x + y) % 2 ? 255 : 0);
            for (int c = 0; c < 3; ++c) {
                grey4.at(x, y, c) = v4;
                grey2.at(x, y, c) = v2;
                grey1.at(x, y, c) = v1;
            }
        }
    ASSERT_TRUE(imgtest::write_pnm(dir / "g4.pgm", grey4, 255, true));
    ASSERT_TRUE(imgtest::write_pnm(dir / "g2.pgm", grey2, 255, true));
    ASSERT_TRUE(imgtest::write_pnm(dir / "g1.pgm", grey1, 255, true));
    // This is the source for the two tiffcp cases, which rearrange the same pixels into separate
    // planes and into short LZW strips. It must exist before the commands run.
    ASSERT_TRUE(imgtest::write_picture(dir / "ours.tif", src, 8));

    struct Case {
        const char* name;
        std::string command;
        const Picture* want;
        const char* info;   // what tiffinfo must show, so the fixture is what it claims
    } cases[] = {
        {"palette", "convert " + shell_quote(ppm) + " -type Palette -depth 8 " + shell_quote(dir / "palette.tif"), &src,
         "palette color"},
        {"grey4", "convert " + shell_quote(dir / "g4.pgm") + " -depth 4 " + shell_quote(dir / "grey4.tif"), &grey4,
         "Bits/Sample: 4"},
        {"grey2", "convert " + shell_quote(dir / "g2.pgm") + " -depth 2 " + shell_quote(dir / "grey2.tif"), &grey2,
         "Bits/Sample: 2"},
        {"bilevel", "convert " + shell_quote(dir / "g1.pgm") + " -depth 1 " + shell_quote(dir / "bilevel.tif"),
         &grey1, "Bits/Sample: 1"},
        {"planar", "tiffcp -p separate " + shell_quote(dir / "ours.tif") + " " + shell_quote(dir / "planar.tif"),
         &src, "separate image planes"},
        {"strips-lzw", "tiffcp -c lzw -r 3 " + shell_quote(dir / "ours.tif") + " " + shell_quote(dir / "strips-lzw.tif"),
         &src, "Rows/Strip: 3"},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(kxtest::run_shell(c.command + " 2>/dev/null").status, 0) << c.command;
        std::string path = dir / (std::string(c.name) + ".tif");
        // Checks the fixture before the reader: if a tool wrote another layout than the one asked
        // for, the pixels could match without the intended path being tested.
        EXPECT_NE(tiffinfo(path).find(c.info), std::string::npos) << c.name << "\n" << tiffinfo(path);
        Picture back;
        ASSERT_TRUE(imgtest::read_picture8(path, back)) << c.name;
        EXPECT_TRUE(same_pixels(back, *c.want)) << c.name;
    }
    // Packed grey widens to 16 bits with the value in the high byte only.
    Picture back16;
    ASSERT_TRUE(imgtest::read_picture16(dir / "grey4.tif", back16));
    // At (1, 0) the 4-bit value is 1, which makes 17 at 8 bits and 17 << 8 = 4352 at 16. Repeating
    // the byte, as is done for plain 8-bit samples, would give 4369.
    EXPECT_EQ(back16.at(1, 0, 0), grey4.at(1, 0, 0) << 8);
    // The alpha the reader supplies is full 65535, not 255 moved to the high byte.
    EXPECT_EQ(back16.at(1, 0, 3), 65535);

    // CMYK: the four stored samples come through unconverted as R, G, B, A.
    ASSERT_EQ(kxtest::run_shell("convert " + shell_quote(ppm) + " -colorspace CMYK -depth 8 " +
                                shell_quote(dir / "cmyk.tif") + " 2>/dev/null")
                  .status,
              0);
    // The cmyk: output is bare samples without a header, four bytes to a pixel, so its size must
    // be 16 * 8 * 4 = 512. It serves as the reference for what the file stores.
    auto raw = kxtest::run_shell("convert " + shell_quote(dir / "cmyk.tif") + " -depth 8 cmyk:- 2>/dev/null");
    ASSERT_EQ(raw.output.size(), size_t(16 * 8 * 4));
    Picture cmyk;
    ASSERT_TRUE(imgtest::read_picture8(dir / "cmyk.tif", cmyk));
    // Both sides run in the same order, top row first with four samples to a pixel, so one index
    // serves both. The cast is needed because char may be signed, and a sample above 127 would
    // otherwise compare as negative.
    for (int i = 0; i < 16 * 8 * 4; ++i)
        ASSERT_EQ(cmyk.rgba[i], uint8_t(raw.output[i])) << "sample " << i;
    lib.clear();
    imghandle* h = openimg((dir / "cmyk.tif").c_str());
    ASSERT_NE(h, nullptr);
    // The result is 2 for this CMYK file; an RGB file gives 1, as a later test checks.
    EXPECT_EQ(TiffGetCsp(h), 2);
    EXPECT_TRUE(lib.posted("TIFF: File has CMYK photometric.\n"));
    closeimg(h);
}

// 16-bit RGB in three samples (the film frame), both ways through
// ImageMagick: our file read back by convert, and convert's file read by us,
// odd width so that the last pixel of a line is its own case.
TEST(TiffDriver, SixteenBitRgbBothWaysThroughImageMagick)
{
    if (!have_tools()) GTEST_SKIP() << "ImageMagick missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    setkeyval("IMGIO_TIFF_CHAN", "3");
    setkeyval("IMGIO_TIFF_ORIENT", "topleft");
    // The expected alpha is full because the file stores three samples. A line is 37 * 3 = 111
    // samples, an odd number.
    Picture p = opaque(imgtest::pattern(37, 5, 65535, false), 65535);
    const std::string ours = dir / "ours.tif", ppm = dir / "p.ppm", theirs = dir / "theirs.tif";
    ASSERT_TRUE(imgtest::write_picture(ours, p, 16));
    auto r = kxtest::run_shell("convert " + shell_quote(ours) + " -depth 16 ppm:-");
    ASSERT_EQ(r.status, 0);
    Picture back;
    int maxval = 0;
    ASSERT_TRUE(imgtest::read_pnm_bytes(r.output, back, maxval));
    EXPECT_EQ(maxval, 65535);
    // PPM data carries no alpha, so it is set to full here before the comparison. For the TIFF
    // read below it is left alone, since the reader itself must supply 65535.
    EXPECT_TRUE(same_pixels(opaque(back, 65535), p));
    ASSERT_TRUE(imgtest::write_pnm(ppm, p, 65535));
    ASSERT_EQ(kxtest::run_shell("convert " + shell_quote(ppm) + " -depth 16 -compress None " + shell_quote(theirs)).status,
              0);
    ASSERT_TRUE(imgtest::read_picture16(theirs, back));
    EXPECT_TRUE(same_pixels(back, p));
}

// Tiled files (tiffcp -t) decode through the tile interface: several tiles
// across and down, the last ones partly outside the picture, at both depths;
// tiles with separate sample planes are refused with a clear message.
TEST(TiffDriver, TiledFilesFromTiffcp)
{
    if (!have_tools()) GTEST_SKIP() << "libtiff tools missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    for (int bits : {8, 16}) {
        // With 16 x 16 tiles a 67 x 45 picture needs 5 across and 3 down, covering 80 x 48. With
        // 32 x 48 tiles it needs 3 across and 1 down. In both cases the right and bottom edges
        // hold padding that must not reach the picture.
        Picture src = imgtest::pattern(67, 45, bits == 8 ? 255 : 65535, true);
        const std::string ours = dir / "ours.tif";
        ASSERT_TRUE(imgtest::write_picture(ours, src, bits));
        struct Case {
            const char* options;
            const char* info;
        } cases[] = {{"-t -w 16 -l 16", "Tile Width: 16 Tile Length: 16"},
                     {"-t -w 32 -l 48 -c lzw", "Tile Width: 32 Tile Length: 48"}};
        for (const auto& c : cases) {
            const std::string tiled = dir / "tiled.tif";
            ASSERT_EQ(kxtest::run_shell("tiffcp " + std::string(c.options) + " " + shell_quote(ours) + " " +
                                        shell_quote(tiled) + " 2>/dev/null").status,
                      0);
            // If tiffcp had written strips, the comparison below would pass without touching the
            // tile code, so the layout is required first.
            ASSERT_NE(tiffinfo(tiled).find(c.info), std::string::npos) << tiffinfo(tiled);
            Picture back;
            ASSERT_TRUE(bits == 8 ? imgtest::read_picture8(tiled, back) : imgtest::read_picture16(tiled, back))
                << c.options;
            EXPECT_TRUE(same_pixels(back, src)) << bits << " " << c.options;
            int w = 0, h = 0;
            uint16_t* whole = readbuf16(tiled.c_str(), &w, &h);
            ASSERT_NE(whole, nullptr);
            // Picks the green sample of the last column in picture row 3. The whole buffer starts
            // at the bottom, so with 45 rows that is buffer row 44 - 3 = 41. The column sits in
            // the rightmost tile, where padding begins right after it. An 8-bit source is widened
            // by repeating the byte.
            EXPECT_EQ(whole[4 * (size_t(44 - 3) * 67 + 66) + 1], bits == 8 ? src.at(66, 3, 1) * 257 : src.at(66, 3, 1));
            destroybuffer16(whole);
        }
    }
    // Separate planes are accepted in strips, as an earlier test shows; combined with tiles they
    // must be refused at the open, before a line is read.
    ASSERT_TRUE(imgtest::write_pnm(dir / "p.ppm", imgtest::pattern(20, 10, 255, false), 255));
    ASSERT_EQ(kxtest::run_shell("convert " + shell_quote(dir / "p.ppm") + " " + shell_quote(dir / "p.tif") +
                                " && tiffcp -t -p separate " + shell_quote(dir / "p.tif") + " " +
                                shell_quote(dir / "planes.tif") + " 2>/dev/null").status,
              0);
    lib.clear();
    EXPECT_EQ(openimg((dir / "planes.tif").c_str()), nullptr);
    EXPECT_TRUE(lib.posted("TIFF: Tiled files with separate sample planes are not supported.\n"));
}

TEST(TiffDriver, EveryOrientation)
{
    if (!have_tools()) GTEST_SKIP() << "libtiff tools missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    setkeyval("IMGIO_TIFF_ORIENT", "topleft");
    // One base file is copied for each case and just its orientation tag changes, so differences
    // between the cases come from that tag alone.
    Picture src = opaque(imgtest::pattern(5, 4, 255, false), 255);
    ASSERT_TRUE(imgtest::write_picture(dir / "base.tif", src, 8));
    // File line 0 is the picture's top row as written; what changes is where
    // the file says that line belongs.
    struct Case {
        // Tag values whose first row or column lies at the top (2, 5, 6) fall back to top-left,
        // and those at the bottom (3, 7, 8) to bottom-left. Mirroring and swapped axes are not
        // carried out, and a warning says so. Order 2 is top first and 1 is bottom first.
        int tag;
        int order;
        const char* warning;
    } cases[] = {
        {1, 2, nullptr},
        {2, 2, "TIFF: Warning, using top-left orientation.\n"},
        {3, 1, "TIFF: Warning, using bottom-left orientation.\n"},
        {4, 1, nullptr},
        {5, 2, "TIFF: Warning, using top-left orientation.\n"},
        {6, 2, "TIFF: Warning, using top-left orientation.\n"},
        {7, 1, "TIFF: Warning, using bottom-left orientation.\n"},
        {8, 1, "TIFF: Warning, using bottom-left orientation.\n"},
    };
    for (const auto& c : cases) {
        std::string path = dir / ("o" + std::to_string(c.tag) + ".tif");
        // tiffcp makes a fresh copy and tiffset then rewrites tag 274, Orientation, in it; the &&
        // makes a failure of either one fail the assertion.
        ASSERT_EQ(kxtest::run_shell("tiffcp " + shell_quote(dir / "base.tif") + " " + shell_quote(path) +
                                    " && tiffset -s 274 " + std::to_string(c.tag) + " " + shell_quote(path))
                      .status,
                  0);
        lib.clear();
        imghandle* h = openimg(path.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->order, c.order) << c.tag;
        if (c.warning)
            EXPECT_TRUE(lib.posted(c.warning)) << c.tag;
        else
            EXPECT_FALSE(lib.posted_containing("Warning, using")) << c.tag;
        std::vector<uint32_t> line(5);
        ASSERT_EQ(readline(h, line.data()), 0);
        // Checks the red value of pixel 2, the low byte. It is the same for all eight tags,
        // because the reader hands out stored lines in file order and without mirroring.
        EXPECT_EQ(line[2] & 0xff, src.at(2, 0, 0)) << "line 0 is the first stored row";
        closeimg(h);
    }
}

TEST(TiffDriver, LinesPastTheEndSeekingAndHandleRules)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    Picture p = imgtest::pattern(4, 10, 255, true);
    std::string path = dir / "lines.tif";

    imghandle* w = createimg(path.c_str(), p.width, p.height, 8);
    ASSERT_NE(w, nullptr);
    std::vector<uint32_t> line(4, 0x01020304u);
    std::vector<uint16_t> line16(16);
    lib.clear();
    EXPECT_EQ(writeline16(w, line16.data()), 1);
    EXPECT_TRUE(lib.posted("ERROR: writeline16(): File was created for 8 bit data.\n"));
    EXPECT_EQ(readline(w, line.data()), 1);
    EXPECT_TRUE(lib.posted("ERROR: Attempt to read from file opened for write.\n"));
    EXPECT_EQ(seekline(w, 0), 1);
    for (int i = 0; i < p.height; ++i) {
        for (int x = 0; x < 4; ++x) line[x] = uint32_t(i * 16 + x);
        ASSERT_EQ(writeline(w, line.data()), 0);
    }
    lib.clear();
    EXPECT_EQ(writeline(w, line.data()), 1);
    EXPECT_TRUE(lib.messages().empty()) << "writing past the end fails silently";
    // The refused eleventh write must not move the line counter past the height.
    EXPECT_EQ(w->curline, p.height);
    ASSERT_EQ(closeimg(w), 0);

    imghandle* h = openimg(path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(writeline(h, line.data()), 1);
    EXPECT_TRUE(lib.posted("ERROR: Attempt to write to file opened for read.\n"));
    EXPECT_EQ(seekline(h, 3), 1);
    EXPECT_TRUE(lib.posted("ERROR: Attempt to seek in file not made seekable.\n"));
    // Reads three lines more than the file has, and those must also return 0. The buffer is filled
    // with a marker before each read, so a reader that left it untouched past the end would be
    // caught.
    for (int i = 0; i < p.height + 3; ++i) {
        std::fill(line.begin(), line.end(), 0xdeadbeefu);
        ASSERT_EQ(readline(h, line.data()), 0);
        if (i < p.height)
            EXPECT_EQ(line[1], uint32_t(i * 16 + 1));
        else
            EXPECT_EQ(line[1] | line[3], 0u) << "past the last line come transparent black lines";
    }
    ASSERT_EQ(makeseekable(h), 0);
    ASSERT_EQ(seekline(h, 5), 0);
    ASSERT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(line[0] & 0xff, 5u * 16);
    ASSERT_EQ(seekline(h, -1), 0);
    ASSERT_EQ(readline16(h, line16.data()), 0);
    EXPECT_EQ(line16[0] | line16[3], 0) << "a seek before the first line gives a zero line";
    ASSERT_EQ(readline16(h, line16.data()), 0);
    EXPECT_EQ(line16[4], 1 * 257) << "then line 0";

    lib.clear();
    ASSERT_EQ(showheader(h), 0);
    // The messages are joined before the search, so the test does not depend on how the header is
    // split into separate posts.
    std::string all;
    for (const auto& m : lib.messages()) all += m.text;
    EXPECT_NE(all.find("\nGeneric Image File Information\n==============================\n      Name: " + path +
                       "\n    Format: tiff\n      Size: 4 x 10\n Precision: 8 bits/channel\n  Open for: read\n"),
              std::string::npos)
        << all;
    EXPECT_NE(all.find("\nTIFF Specific Image Information.\n================================\n         Bits: 8\n"
                       "     Channels: 4\n   Interleave: By pixel.\n  Compression: None.\n"
                       "  Orientation: 1st. pixel = bottom left of image.\n"
                       "  Value meaning: RGB, possibly with matte.\n"),
              std::string::npos)
        << all;
    EXPECT_EQ(TiffGetCsp(h), 1);
    EXPECT_EQ(closeimg(h), 0);
}

TEST(TiffDriver, HandBuiltFilesAndTheirTags)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    const std::string grey(8, '\0');
    std::string ramp;
    for (int i = 0; i < 8; ++i) ramp += char(i * 32);
    // Describes the picture as one strip, since RowsPerStrip (278) equals the height. Type 3 is a
    // 16-bit and type 4 a 32-bit value. The order matters to the code below, which replaces
    // BitsPerSample as tags[2] and RowsPerStrip as the last tag.
    auto base = [](uint32_t w, uint32_t h, uint16_t bits, uint16_t spp) {
        return std::vector<TiffTag>{{256, 4, {w}}, {257, 4, {h}}, {258, 3, {bits}}, {277, 3, {spp}}, {278, 4, {h}}};
    };
    auto write = [&](const std::string& name, const std::vector<TiffTag>& tags, const std::string& strip) {
        std::string path = dir / name;
        EXPECT_TRUE(kxtest::write_file(path, imgtest::build_tiff(tags, strip)));
        return path;
    };

    // Palette with 16-bit colour map entries: scaled to 8 bits, 65535 -> 255.
    {
        auto tags = base(4, 2, 8, 1);
        tags.push_back({262, 3, {3}});
        // A colour map for 8 bits has 3 * 256 entries: all reds first, then the greens, then the
        // blues. That is why green of index 2 sits at 256 + 2 and blue of index 3 at 512 + 3.
        std::vector<uint32_t> map(768, 0);
        map[1] = 65535;                // red of index 1
        map[256 + 2] = 65535 / 2;      // green of index 2
        map[512 + 3] = 256 * 100;      // blue of index 3
        tags.push_back({320, 3, map});
        std::string px = {0, 1, 2, 3, 3, 2, 1, 0};
        std::string path = write("pal16.tif", tags, px);
        Picture p8, p16;
        ASSERT_TRUE(imgtest::read_picture8(path, p8));
        ASSERT_TRUE(imgtest::read_picture16(path, p16));
        EXPECT_EQ(p8.at(1, 0, 0), 255);
        EXPECT_EQ(p16.at(1, 0, 0), 65535);
        EXPECT_EQ(p8.at(2, 0, 1), 127);
        // The entry is 25600, and 25600 * 255 / 65535 = 99.6, cut to 99. Taking the high byte
        // would give 100, so this value tells the two ways of scaling apart.
        EXPECT_EQ(p8.at(3, 0, 2), 99);
        EXPECT_EQ(p8.at(0, 0, 3), 255);
        EXPECT_FALSE(lib.posted("TIFF: Warning, assuming 8-bit colormap.\n"));
        // An all-small map is taken as 8-bit values.
        tags.back().values.assign(768, 7);
        // The earlier file must not have posted the warning, so the messages are emptied before
        // the map of small values is read. With every entry at 7, the colour comes back as 7
        // without scaling.
        lib.clear();
        path = write("pal8.tif", tags, px);
        ASSERT_TRUE(imgtest::read_picture8(path, p8));
        EXPECT_EQ(p8.at(0, 0, 0), 7);
        EXPECT_TRUE(lib.posted("TIFF: Warning, assuming 8-bit colormap.\n"));
        // Without a colour map there is nothing to index.
        tags.pop_back();
        // The photometric tag still says palette, but the map was removed and the depth is now 4
        // bits. The open itself must fail.
        tags[2] = {258, 3, {4}};
        EXPECT_EQ(openimg(write("nomap.tif", tags, px).c_str()), nullptr);
    }
    // Min-is-white inverts; a range of Min..Max stretches; Min = Max is no range.
    {
        auto tags = base(8, 1, 8, 1);
        tags.push_back({262, 3, {0}});
        Picture p;
        ASSERT_TRUE(imgtest::read_picture8(write("white.tif", tags, ramp), p));
        // The ramp holds 0, 32 and so on up to 224, so inverted it starts at 255 and ends at 255 -
        // 224 = 31.
        EXPECT_EQ(p.at(0, 0, 0), 255);
        EXPECT_EQ(p.at(7, 0, 1), 255 - 224);
        tags.back() = {262, 3, {1}};
        tags.push_back({280, 3, {0}});
        tags.push_back({281, 3, {127}});
        ASSERT_TRUE(imgtest::read_picture8(write("range.tif", tags, ramp), p));
        // Sample 2 of the ramp is 64. In a range of 0 to 127 it becomes 64 * 255 / 127 = 128 in
        // whole numbers, so the division truncates. The last sample, 224, lies beyond the range
        // and is held at 255.
        EXPECT_EQ(p.at(2, 0, 0), 64 * 255 / 127);
        EXPECT_EQ(p.at(7, 0, 0), 255) << "values past Max are pinned to white";
        // Minimum and maximum are now both 0, a range of zero width that cannot be divided by. The
        // test asks that the file still reads and leaves the values open.
        tags.back() = {281, 3, {0}};
        EXPECT_TRUE(imgtest::read_picture8(write("norange.tif", tags, ramp), p));
    }
    // Refusals: CMYK with three samples, odd depths and sample counts.
    {
        struct Bad {
            std::vector<TiffTag> tags;
            const char* message;
        } bad[] = {
            {[&] { auto t = base(2, 1, 8, 3); t.push_back({262, 3, {5}}); return t; }(),
             "TIFF: Samples per pixel of 3 is incompatible with CMYK photometric.\n"},
            {[&] { auto t = base(2, 1, 12, 1); t.push_back({262, 3, {1}}); return t; }(),
             "TIFF: Cannot read images with 12 bits per sample.\n"},
            {[&] { auto t = base(2, 1, 8, 2); t.push_back({262, 3, {1}}); return t; }(),
             "Cannot read images with 2 samples per pixel.\n"},
        };
        int n = 0;
        for (const auto& b : bad) {
            lib.clear();
            // Eight bytes are more than these 2 x 1 pictures need (at most 6), so the refusal
            // comes from the tags and not from missing data.
            std::string path = write("bad" + std::to_string(n++) + ".tif", b.tags, std::string(8, '\x10'));
            EXPECT_EQ(openimg(path.c_str()), nullptr) << b.message;
            EXPECT_TRUE(lib.posted(b.message)) << b.message;
        }
    }
    // No Orientation: top-left, first line the top row. A RowsPerStrip far
    // beyond the height is one strip read straight from the file.
    {
        auto tags = base(8, 1, 8, 1);
        // RowsPerStrip is still the last tag here and must be replaced before the photometric tag
        // is added. The value is the largest a 32-bit field holds, so rounding up with it in
        // 32-bit arithmetic would overflow.
        tags.back() = {278, 4, {0xFFFFFFFFu}};
        tags.push_back({262, 3, {1}});
        imghandle* h = openimg(write("bigstrip.tif", tags, ramp).c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(h->order, IMG_ORDER_TOP_FIRST);
        std::vector<uint32_t> line(8);
        ASSERT_EQ(readline(h, line.data()), 0);
        // Sample 3 of the ramp is 96, or 0x60, repeated in the three colours with full alpha in
        // the top byte.
        EXPECT_EQ(line[3], 0xff000000u | 0x606060u);
        closeimg(h);
    }
    (void)grey;
}

TEST(TiffDriver, DamagedAndLyingFilesFailCleanly)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    auto base = [](uint32_t w, uint32_t h, uint32_t rps) {
        return std::vector<TiffTag>{{256, 4, {w}}, {257, 4, {h}}, {258, 3, {8}},
                                    {262, 3, {1}}, {277, 3, {1}}, {278, 4, {rps}}};
    };
    // Returns -1 when the open is refused, otherwise the sum of the line results, which is 0 when
    // each line was read. Damage may show at either stage, so most callers just ask for a value
    // other than 0.
    auto read_all = [&](const std::string& path) {
        imghandle* h = openimg(path.c_str());
        if (!h) return -1;
        std::vector<uint16_t> line(size_t(h->width) * 4);
        int failures = 0;
        for (int i = 0; i < h->height; ++i) failures += readline16(h, line.data());
        closeimg(h);
        return failures;
    };
    // The short count gives 100 bytes for 64 rows of 64, which need 4096. The far offsets point
    // 2^30 bytes into a tiny file. The 16384 x 16384 picture needs 2^28 bytes and has 64. The text
    // with a zero byte inside is given an explicit length, since a plain conversion would stop at
    // that byte.
    struct Case {
        const char* name;
        std::string bytes;
    } cases[] = {
        // A strip byte count shorter than the rows it should hold.
        {"short-count", imgtest::build_tiff(
                            [&] { auto t = base(64, 64, 64); t.push_back({279, 4, {100}}); return t; }(),
                            std::string(200, 'x'))},
        // Strips that start beyond the end of the file.
        {"far-offset", imgtest::build_tiff(
                           [&] { auto t = base(16, 16, 4); t.push_back({273, 4, {1u << 30, 1u << 30, 1u << 30, 1u << 30}});
                                 t.push_back({279, 4, {64, 64, 64, 64}}); return t; }(),
                           std::string(16, 'x'))},
        // A size far beyond its data.
        {"huge", imgtest::build_tiff(base(1u << 20, 1u << 20, 1), std::string(64, 'x'))},
        // Within the size limit, but its uncompressed rows are not in the file.
        {"rows-missing", imgtest::build_tiff(base(16384, 16384, 1), std::string(64, 'x'))},
        {"not-a-tiff", std::string("II*\0garbage that is no directory at all", 40)},
        {"empty", std::string()},
    };
    for (const auto& c : cases) {
        std::string path = dir / (std::string(c.name) + ".tif");
        ASSERT_TRUE(kxtest::write_file(path, c.bytes));
        lib.clear();
        int failures = read_all(path);
        EXPECT_NE(failures, 0) << c.name;
        // A failure has to be explained: a bad result without a message counts as a fault here.
        EXPECT_FALSE(lib.messages().empty()) << c.name;
        if (std::string(c.name) == "rows-missing") {
            EXPECT_EQ(failures, -1) << "refused at the open";
            EXPECT_TRUE(lib.posted("TIFF: File is shorter than its 16384x16384 uncompressed image.\n"));
        }
    }

    // Our own LZW file cut in half.
    setkeyval("IMGIO_TIFF_COMPRESS", "lzw");
    Picture p = imgtest::pattern(64, 64, 255, true);
    std::string whole = dir / "whole.tif";
    ASSERT_TRUE(imgtest::write_picture(whole, p, 8));
    // The file is cut at half its length, so part of the compressed data is lost, and the
    // directory too if it lies in the second half. Either the open or some line must then fail.
    std::string bytes = kxtest::read_file(whole);
    ASSERT_TRUE(kxtest::write_file(dir / "cut.tif", bytes.substr(0, bytes.size() / 2)));
    lib.clear();
    EXPECT_NE(read_all(dir / "cut.tif"), 0);
    int w, h;
    // A whole-buffer read must give no buffer at all instead of a partly filled one.
    EXPECT_EQ(readbuf((dir / "cut.tif").c_str(), &w, &h), nullptr);
    EXPECT_TRUE(lib.posted_containing("ERROR: Failed to read whole image from ["));
}

namespace {

// A null setting leaves its key unset, so the driver's default applies; write_with_libtiff has to
// make the same choice by itself. The lines field comes last with a default, so the cases that
// write the whole picture can leave it out.
struct WriterCase {
    int width, height, bits;
    const char* chan;          // IMGIO_TIFF_CHAN, or null
    const char* photometric;   // IMGIO_TIFF_PHOTOMETRIC, or null
    const char* compress;      // IMGIO_TIFF_COMPRESS, or null
    const char* orient;        // IMGIO_TIFF_ORIENT, or null
    int lines = 0;             // written before the close; 0 for every line
};

int lines_of(const WriterCase& c)
{
    return c.lines ? c.lines : c.height;
}

// The picture's first lines_of(c) file rows through the driver.
bool write_lines(const std::string& path, const Picture& p, const WriterCase& c)
{
    // A complete picture goes through the common helper; the loop below serves the cases that
    // close early.
    if (!c.lines) return imgtest::write_picture(path, p, c.bits);
    imghandle* h = createimg(path.c_str(), p.width, p.height, c.bits);
    if (!h) return false;
    std::vector<uint16_t> line16(size_t(p.width) * 4);
    std::vector<uint32_t> line8(p.width);
    bool ok = true;
    for (int i = 0; i < c.lines && ok; ++i) {
        // The picture is stored top row first, while the driver takes lines in file order. A
        // bottom-first file with 9 rows therefore gets row 8 first, and closing after 5 lines
        // leaves out the top 4 rows.
        const int y = h->order == IMG_ORDER_TOP_FIRST ? i : p.height - 1 - i;
        for (int x = 0; x < p.width; ++x) {
            for (int k = 0; k < 4; ++k) line16[4 * x + k] = p.at(x, y, k);
            // An 8-bit pixel is one word with red in the low byte and alpha in the high one.
            line8[x] = uint32_t(p.at(x, y, 0)) | uint32_t(p.at(x, y, 1)) << 8 | uint32_t(p.at(x, y, 2)) << 16 |
                       uint32_t(p.at(x, y, 3)) << 24;
        }
        ok = (c.bits == 16 ? writeline16(h, line16.data()) : writeline(h, line8.data())) == 0;
    }
    // The close comes first in the expression so that it also runs after a failed line; with the
    // operands swapped, a failure would leave the handle open.
    return closeimg(h) == 0 && ok;
}

// The same rows, tags and strips written a scanline at a time through
// libtiff's own file interface: what the driver's files are held to.
bool write_with_libtiff(const std::string& path, const Picture& p, const WriterCase& c)
{
    const bool cmyk = c.photometric && std::string(c.photometric) == "cmyk";
    // CMYK takes four samples whatever the channel setting says, and an unset channel count means
    // four as well.
    const uint16_t samples = cmyk || !c.chan ? 4 : uint16_t(std::stoi(c.chan));
    const bool lzw = c.compress && std::string(c.compress) == "lzw";
    const bool top_first = c.orient && std::string(c.orient) == "topleft";
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) return false;
    // TIFFSetField takes variable arguments and cannot convert them, so each value is cast to the
    // type libtiff expects for its tag.
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(p.width));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(p.height));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(c.bits));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(cmyk ? PHOTOMETRIC_SEPARATED : PHOTOMETRIC_RGB));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    TIFFSetField(tif, TIFFTAG_COMPRESSION, uint16_t(lzw ? COMPRESSION_LZW : COMPRESSION_NONE));
    TIFFSetField(tif, TIFFTAG_ORIENTATION, uint16_t(top_first ? ORIENTATION_TOPLEFT : ORIENTATION_BOTLEFT));
    // Four samples are one more than RGB needs, so the fourth is declared as unassociated alpha.
    // In CMYK the fourth is the black ink and no extra tag is written; an extra one would change
    // the bytes.
    if (!cmyk && samples == 4) {
        uint16_t extra = EXTRASAMPLE_UNASSALPHA;
        TIFFSetField(tif, TIFFTAG_EXTRASAMPLES, uint16_t(1), &extra);
    }
    // The scanline size depends on the width, depth, sample count and plane layout, so it can be
    // asked for only after those tags are set.
    const tmsize_t scanline = TIFFScanlineSize(tif);
    // At 700 pixels of four 8-bit samples a line is 2800 bytes, so a strip takes 2 rows. A line of
    // 8240 bytes gives 0 by the division, and the lower bound raises it to 1.
    TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, uint32_t(std::max<tmsize_t>(1, 8192 / scanline)));
    TIFFSetField(tif, TIFFTAG_XRESOLUTION, 400.0f);
    TIFFSetField(tif, TIFFTAG_YRESOLUTION, 400.0f);
    TIFFSetField(tif, TIFFTAG_RESOLUTIONUNIT, uint16_t(RESUNIT_INCH));
    std::vector<uint8_t> row(static_cast<size_t>(scanline));
    bool ok = true;
    for (int i = 0; i < lines_of(c) && ok; ++i) {
        const int y = top_first ? i : p.height - 1 - i;
        uint8_t* out = row.data();
        for (int x = 0; x < p.width; ++x)
            for (int s = 0; s < samples; ++s) {
                const uint16_t v = p.at(x, y, s);
                if (c.bits == 16) {
                    // 16-bit samples go in with the machine's own byte order, which is what
                    // libtiff expects in a scanline buffer.
                    std::memcpy(out, &v, 2);
                    out += 2;
                } else {
                    *out++ = uint8_t(v);
                }
            }
        // Rows are numbered in file order from 0, not by picture row; y above has already chosen
        // which row belongs there. LZW strips also need their rows written in sequence.
        ok = TIFFWriteScanline(tif, row.data(), uint32_t(i), 0) >= 0;
    }
    // The close writes out the last strip and the directory, so it is needed after an early stop
    // too. It returns nothing, and a failure there would show later as differing bytes.
    TIFFClose(tif);
    return ok;
}

}  // namespace

// Samples the reader does not decode (here CIE L*a*b*)
// read as clear black in a whole buffer too, even where the buffer's
// memory last held a picture.
TEST(TiffDriver, UndecodedSamplesReadAsClearBlackInWholeBuffers)
{
    Library lib;
    kxtest::TempDir dir;
    const int w = 37, h = 23;
    const std::string odd = dir / "lab.tif";
    TIFF* tif = TIFFOpen(odd.c_str(), "w");
    ASSERT_TRUE(tif);
    TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, uint32_t(w));
    TIFFSetField(tif, TIFFTAG_IMAGELENGTH, uint32_t(h));
    TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, uint16_t(16));
    TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, uint16_t(3));
    TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, uint16_t(PHOTOMETRIC_CIELAB));
    TIFFSetField(tif, TIFFTAG_PLANARCONFIG, uint16_t(PLANARCONFIG_CONTIG));
    // The stored samples are all far from zero, so a sample that slipped through undecoded would
    // be counted as a fault below.
    std::vector<uint16_t> row(size_t(w) * 3, 40000);
    for (int y = 0; y < h; ++y) ASSERT_GE(TIFFWriteScanline(tif, row.data(), uint32_t(y), 0), 0);
    TIFFClose(tif);
    const std::string full = dir / "full.tif";
    setimageformat("tiff");
    // This file has the same size as the L*a*b* one, so its buffer has the same length, and memory
    // freed from it may well be handed out for the next read.
    std::vector<uint16_t> bright(size_t(w) * h * 4, 50000);
    ASSERT_EQ(writebuf16(bright.data(), w, h, full.c_str()), 0);
    for (int round = 0; round < 2; ++round) {
        int rw = 0, rh = 0;
        // The bright picture is read and released right before the odd file, to leave values of
        // 50000 in memory that the next buffer may reuse. A reader that skipped filling its buffer
        // could then return them.
        uint16_t* b = readbuf16(full.c_str(), &rw, &rh);
        ASSERT_TRUE(b);
        destroybuffer16(b);
        b = readbuf16(odd.c_str(), &rw, &rh);
        ASSERT_TRUE(b);
        ASSERT_EQ(rw, w);
        ASSERT_EQ(rh, h);
        // Counts every value, 37 * 23 * 4 = 3404 of them. Alpha must be 0 as well: opaque black
        // would fail.
        EXPECT_EQ(std::count(b, b + size_t(w) * h * 4, uint16_t(0)), long(w) * h * 4);
        destroybuffer16(b);
    }
}

// Every kind of file the driver writes is, byte for byte, the file libtiff
// writes from the same rows a scanline at a time: one row or several to a
// strip (a short strip last), both depths, three and four samples, CMYK,
// LZW, both orientations and a picture closed before its last line; so the
// way rows reach the file may change without a reader anywhere seeing a
// difference.
TEST(TiffDriver, WrittenFilesMatchLibtiffsScanlineWriterByteForByte)
{
    // The sizes are chosen by bytes to a line. 700 pixels at 8 bits take 2800, so 5 rows make
    // strips of 2, 2 and 1; 1001 pixels of three samples take 3003, so 7 rows make 2, 2, 2 and 1.
    // The early closes after 5 and 3 lines end in a strip of one row.
    const WriterCase cases[] = {
        {13, 9, 16, nullptr, nullptr, nullptr, nullptr},        // the defaults: one strip
        {700, 5, 8, nullptr, nullptr, nullptr, "topleft"},      // two rows a strip, a short last one
        {1001, 7, 8, "3", nullptr, "lzw", nullptr},
        {2101, 5, 16, "3", nullptr, nullptr, nullptr},          // the film frame: a row a strip, odd width
        {2101, 4, 16, "3", nullptr, "lzw", "topleft"},
        {1030, 3, 16, "4", nullptr, nullptr, "topleft"},        // exactly 8240 bytes: a row a strip
        {701, 6, 16, "3", "cmyk", nullptr, nullptr},            // CMYK takes four samples
        {97, 5, 8, nullptr, "cmyk", "lzw", "topleft"},
        // Closed early: the rows given so far, the last strip short.
        {700, 9, 8, nullptr, nullptr, nullptr, nullptr, 5},
        {700, 9, 8, nullptr, nullptr, "lzw", "topleft", 3},
    };
    Library lib;
    kxtest::TempDir dir;
    int n = 0;
    for (const WriterCase& c : cases) {
        const std::string label = std::to_string(c.width) + "x" + std::to_string(c.height) + " " +
                                  std::to_string(c.bits) + "-bit chan " + (c.chan ? c.chan : "-") + " " +
                                  (c.photometric ? c.photometric : "-") + " " + (c.compress ? c.compress : "-") +
                                  " " + (c.orient ? c.orient : "-") + " lines " + std::to_string(lines_of(c));
        setimageformat("tiff");
        // Clears the keys of the previous case, so that a null in this one really means the
        // default.
        destroykeyval();
        if (c.chan) setkeyval("IMGIO_TIFF_CHAN", c.chan);
        if (c.photometric) setkeyval("IMGIO_TIFF_PHOTOMETRIC", c.photometric);
        if (c.compress) setkeyval("IMGIO_TIFF_COMPRESS", c.compress);
        if (c.orient) setkeyval("IMGIO_TIFF_ORIENT", c.orient);
        // Both writers get this one picture, with alpha included; for three-sample files both have
        // to leave the fourth value out.
        const Picture p = imgtest::pattern(c.width, c.height, c.bits == 16 ? 65535 : 255, true);
        const std::string ours = dir / ("ours" + std::to_string(n) + ".tif");
        const std::string theirs = dir / ("libtiff" + std::to_string(n) + ".tif");
        ++n;
        ASSERT_TRUE(write_lines(ours, p, c)) << label;
        ASSERT_TRUE(write_with_libtiff(theirs, p, c)) << label;
        const std::string a = kxtest::read_file(ours), b = kxtest::read_file(theirs);
        // Two empty files would compare equal, so the reference must hold something.
        ASSERT_FALSE(b.empty()) << label;
        EXPECT_EQ(a.size(), b.size()) << label;
        // The files are compared as a plain condition, which keeps their binary contents out of
        // the log. The message gives the offset of the first difference instead; mismatch is given
        // both ends, so files of unequal length are handled too.
        EXPECT_TRUE(a == b) << label << ": first difference at byte "
                            << std::distance(a.begin(), std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first);
    }
}
