// The Sun rasterfile driver: our 24-bit files byte for byte and through
// ImageMagick and netpbm, their mapped and 24-bit files through us, and
// damaged files refused with the driver's messages.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "drvbytes.h"
#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"
#include "peer_oracle.h"

using imgtest::Library;
using imgtest::Picture;
using peer::q;

namespace {

std::vector<uint8_t> sun_header(uint32_t w, uint32_t h, uint32_t depth, uint32_t type, uint32_t maptype,
                                uint32_t maplen)
{
    uint32_t words[8] = {0x59A66A95u, w, h, depth, ((w * (depth / 8) + 1) & ~1u) * h, type, maptype, maplen};
    std::vector<uint8_t> b;
    for (uint32_t v : words)
        for (int i = 3; i >= 0; --i) b.push_back(uint8_t(v >> (8 * i)));
    return b;
}

// The header's length of the image data.
void set_length(std::vector<uint8_t>& f, uint32_t n)
{
    for (int i = 0; i < 4; ++i) f[16 + i] = uint8_t(n >> (8 * (3 - i)));
}

}  // namespace

TEST(SunDriver, WritesTheDocumentedFileAndReadsItBackAtBothDepths)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("sun");
    Picture p = imgtest::pattern(5, 3, 255, true);   // odd width: 15-byte lines padded to 16
    std::string path = dir / "o.ras";
    ASSERT_TRUE(imgtest::write_picture(path, p, 8));
    std::string b = peer::bytes_of(path);
    ASSERT_EQ(b.size(), 32u + 3 * 16);
    for (int y = 0; y < 3; ++y) EXPECT_EQ(b[32 + 16 * y + 15], 0) << "pad byte of line " << y;
    EXPECT_EQ(uint8_t(b[32 + 16 + 2]), p.at(0, 1, 0)) << "line 1 starts after the pad";
    std::vector<uint8_t> head(b.begin(), b.begin() + 32);
    EXPECT_EQ(head, sun_header(5, 3, 24, 1, 0, 0));
    EXPECT_EQ(uint8_t(b[32]), p.at(0, 0, 2));   // blue, green, red of the top-left pixel
    EXPECT_EQ(uint8_t(b[34]), p.at(0, 0, 0));
    Picture back;
    ASSERT_TRUE(imgtest::read_picture16(path, back));
    Picture want = peer::opaque(p, 255);
    for (auto& v : want.rgba) v = uint16_t(v * 257);
    EXPECT_TRUE(peer::same_pixels(back, want));

    // Lines position themselves: line 2 then line 0 read the same as in order.
    imghandle* h = openimg(path.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(makeseekable(h), 0);
    std::vector<uint32_t> line(5);
    ASSERT_EQ(seekline(h, 2), 0);
    ASSERT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(line[1] & 0xFF, p.at(1, 2, 0));
    ASSERT_EQ(seekline(h, 0), 0);
    ASSERT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(line[1] & 0xFF, p.at(1, 0, 0));
    closeimg(h);

    Picture p16 = imgtest::pattern(4, 3, 65535, false);
    ASSERT_TRUE(imgtest::write_picture(path, p16, 16));
    ASSERT_TRUE(imgtest::read_picture8(path, back));
    EXPECT_TRUE(peer::same_pixels(back, peer::opaque(peer::high_bytes(p16), 255)));
}

TEST(SunDriver, PeersAgreeWithUs)
{
    if (!kxtest::have_program("convert") || !kxtest::have_program("rasttopnm") || !kxtest::have_program("pnmtorast"))
        GTEST_SKIP() << "ImageMagick or netpbm missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("sun");
    Picture p = imgtest::pattern(7, 5, 255, false);   // odd width: lines padded to 16 bits both ways
    std::string ours = dir / "ours.ras";
    ASSERT_TRUE(imgtest::write_picture(ours, p, 8));
    for (std::string cmd : {"convert " + q(ours) + " -depth 8 ppm:-", "rasttopnm " + q(ours)}) {
        Picture got;
        int maxval;
        ASSERT_TRUE(peer::pnm_from(cmd, got, maxval)) << cmd;
        EXPECT_TRUE(peer::same_pixels(got, p, false)) << cmd;
    }
    Picture few = peer::few_colours(7, 5);
    std::string ppm = dir / "p.ppm", fppm = dir / "f.ppm", out = dir / "peer.ras";
    ASSERT_TRUE(imgtest::write_pnm(ppm, p, 255));
    ASSERT_TRUE(imgtest::write_pnm(fppm, few, 255));
    struct Case {
        std::string cmd;
        const Picture* want;
    } cases[] = {
        {"pnmtorast -standard " + q(ppm) + " > " + q(out), &p},
        {"pnmtorast -standard " + q(fppm) + " > " + q(out), &few},   // 8-bit with a colour map
        {"convert " + q(ppm) + " " + q(out), &p},                     // 24-bit, red first
        {"convert " + q(fppm) + " -type Palette " + q(out), &few},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(kxtest::run_shell(c.cmd).status, 0) << c.cmd;
        Picture got;
        ASSERT_TRUE(imgtest::read_picture8(out, got)) << c.cmd;
        EXPECT_TRUE(peer::same_pixels(got, *c.want)) << c.cmd;
    }
}

// Odd-width files with unpadded lines, as this driver once wrote them: their
// header gives the unpadded length (width x height x 3), so they still read
// as written. The same lines under a header that gives the padded length are
// a padded file cut short, and are refused.
TEST(SunDriver, OurOldUnpaddedFilesStillRead)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("sun");
    std::string path = dir / "old.ras";
    std::vector<uint8_t> f = sun_header(3, 2, 24, 1, 0, 0);
    set_length(f, 18);
    for (int i = 0; i < 18; ++i) f.push_back(uint8_t(10 * i));   // blue, green, red
    peer::put_bytes(path, f);
    Picture got;
    ASSERT_TRUE(imgtest::read_picture8(path, got));
    EXPECT_EQ(got.at(2, 1, 0), 170);
    EXPECT_EQ(got.at(2, 1, 2), 150);
    EXPECT_EQ(got.at(0, 1, 1), 100);
    set_length(f, 20);
    peer::put_bytes(path, f);
    lib.clear();
    EXPECT_FALSE(imgtest::read_picture8(path, got));
    EXPECT_TRUE(lib.posted("SUN: File is shorter than its header says.\n"));
    set_length(f, 18);
    f.pop_back();   // neither padded nor unpadded: short
    peer::put_bytes(path, f);
    EXPECT_FALSE(imgtest::read_picture8(path, got));
}

// A padded file with one byte a row cut away (5,915 bytes where the header
// gives 5,920 bytes of data) is refused by imgio_tool, as ImageMagick refuses
// it, instead of being read as unpadded lines with every row shifted; an
// unpadded file whose header's length says so converts whole.
TEST(SunDriver, ToolRefusesAFileShortOfItsHeadersLength)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("sun");
    const int w = 53, h = 37;   // 159-byte lines, padded to 160
    Picture p = imgtest::pattern(w, h, 255, false);
    ASSERT_TRUE(imgtest::write_picture(dir / "ours.ras", p, 8));
    const std::string padded = peer::bytes_of(dir / "ours.ras");
    ASSERT_EQ(padded.size(), 32u + 160 * h);
    std::vector<uint8_t> cut(padded.begin(), padded.begin() + 32);
    for (int y = 0; y < h; ++y) {
        const auto line = padded.begin() + 32 + 160 * y;
        cut.insert(cut.end(), line, line + 159);
    }
    ASSERT_EQ(cut.size(), 5915u);
    ASSERT_EQ(drvtest::be32_at(padded, 16), 5920u);
    std::vector<uint8_t> unpadded = cut;
    set_length(unpadded, 159 * h);

    struct Case {
        const char* why;
        std::vector<uint8_t> bytes;
        bool reads;
    } cases[] = {
        {"cut by one byte a row", cut, false},
        {"unpadded, as its header's length says", unpadded, true},
    };
    const std::string tool = std::string(KX_BUILD_DIR) + "/bin/imgio_tool";
    const bool magick = kxtest::have_program("convert");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string in = dir / "in.ras", out = dir / "out.tif";
        peer::put_bytes(in, c.bytes);
        std::remove(out.c_str());
        auto r = kxtest::run({tool, "convert", in, out}, true);
        if (c.reads) {
            EXPECT_EQ(r.status, 0) << r.output;
            setimageformat("tiff");
            Picture got;
            ASSERT_TRUE(imgtest::read_picture8(out, got));
            EXPECT_TRUE(peer::same_pixels(got, p, false));
            setimageformat("sun");
        } else {
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_NE(r.output.find("SUN: File is shorter than its header says."), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(in), std::string::npos) << r.output;
            EXPECT_FALSE(std::filesystem::exists(out)) << "an output was written";
        }
        // ImageMagick knows only padded lines (it reads our old files
        // shifted), so it speaks only for the refusal.
        if (magick && !c.reads) {
            EXPECT_NE(kxtest::run_shell("convert " + q(in) + " ppm:- >/dev/null 2>&1").status, 0)
                << "ImageMagick reads it";
        }
    }
}

TEST(SunDriver, MapsAndDamage)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("sun");
    std::string path = dir / "m.ras";
    // 256-entry map: index 7 takes red map[7], green map[263], blue map[519];
    // index 9 lies past a 3-entry map and reads black.
    std::vector<uint8_t> f = sun_header(2, 1, 8, 1, 1, 768);
    for (int i = 0; i < 768; ++i) f.push_back(uint8_t(i * 7));
    f.push_back(7);
    f.push_back(3);
    peer::put_bytes(path, f);
    Picture got;
    ASSERT_TRUE(imgtest::read_picture8(path, got));
    EXPECT_EQ(got.at(0, 0, 0), uint8_t(7 * 7));
    EXPECT_EQ(got.at(0, 0, 1), uint8_t(263 * 7));
    EXPECT_EQ(got.at(0, 0, 2), uint8_t(519 * 7));
    f = sun_header(1, 1, 8, 1, 1, 9);
    f.insert(f.end(), {1, 2, 3, 4, 5, 6, 7, 8, 9, 9, 0});   // index 9 and the line's pad byte
    peer::put_bytes(path, f);
    ASSERT_TRUE(imgtest::read_picture8(path, got));
    EXPECT_EQ(got.at(0, 0, 0) + got.at(0, 0, 1) + got.at(0, 0, 2), 0);

    struct Case {
        std::vector<uint8_t> bytes;
        const char* message;
    } bad[] = {
        {{0x59, 0xA6}, "SUN: Could not read header\n"},
        {std::vector<uint8_t>(32, 0), "SUN: Bad magic number.\n"},
        {sun_header(1, 1, 8, 1, 1, 768), "SUN: Cannot read colour map.\n"},
        {sun_header(1, 1, 8, 1, 1, 0x7FFFFFFF), "SUN: Cannot read colour map.\n"},
        {sun_header(0, 1, 24, 1, 0, 0), "SUN: Bad image size.\n"},
    };
    for (const auto& c : bad) {
        peer::put_bytes(path, c.bytes);
        lib.clear();
        EXPECT_EQ(openimg(path.c_str()), nullptr) << c.message;
        EXPECT_TRUE(lib.posted(c.message)) << c.message;
    }
    // A file cut inside its lines is refused before anything is read or
    // allocated for it; so is a size past the library's limit.
    f = sun_header(4, 4, 24, 1, 0, 0);
    f.resize(40);
    std::vector<uint8_t> huge = sun_header(32767, 65535, 24, 1, 0, 0);
    huge.resize(8192);
    for (const auto& c : {Case{f, "SUN: File is shorter than its header says.\n"},
                          Case{huge, "SUN: Bad image size.\n"}}) {
        peer::put_bytes(path, c.bytes);
        lib.clear();
        EXPECT_EQ(openimg(path.c_str()), nullptr) << c.message;
        EXPECT_TRUE(lib.posted(c.message)) << c.message;
    }
    lib.clear();
    EXPECT_EQ(openimg((dir / "absent.ras").c_str()), nullptr);
    EXPECT_TRUE(lib.posted_containing("SUN: Could not open input file"));
}

// ImageMagick pads the lines of odd widths but gives a 24-bit header's
// length unpadded. Such a file reads exact against the picture it was made
// from, 24-bit and mapped; cut by one to three bytes (short of the padded lines,
// not exactly the unpadded size) it is refused, never read as unpadded
// lines shifted row by row. Heights are even and above 3, so no cut lands
// on the unpadded size (the height in bytes short of the padded one).
TEST(SunDriver, ImageMagicksOddWidthFilesReadExactAndCutOnesAreRefused)
{
    if (!kxtest::have_program("convert")) GTEST_SKIP() << "ImageMagick missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("sun");
    const std::string tool = std::string(KX_BUILD_DIR) + "/bin/imgio_tool";
    struct Case {
        int w, h;
        bool mapped;
    } cases[] = {{33, 4, false}, {7, 6, false}, {1, 4, false}, {53, 8, false}, {33, 4, true}, {5, 6, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + (c.mapped ? " mapped" : " 24-bit"));
        Picture p = c.mapped ? peer::few_colours(c.w, c.h) : imgtest::pattern(c.w, c.h, 255, false);
        const std::string ppm = dir / "src.ppm", ras = dir / "im.ras";
        ASSERT_TRUE(imgtest::write_pnm(ppm, p, 255));
        ASSERT_EQ(kxtest::run_shell("convert " + q(ppm) + (c.mapped ? " -type Palette " : " ") + q(ras)).status, 0);
        const std::string whole = peer::bytes_of(ras);
        // Its mapped files give the padded length: cut, they are short of
        // their header, as before.
        if (!c.mapped) {
            ASSERT_EQ(drvtest::be32_at(whole, 16), uint32_t(3 * c.w * c.h)) << "not the case at issue";
        }
        ASSERT_EQ(drvtest::be32_at(whole, 24) != 0, c.mapped);
        Picture got;
        ASSERT_TRUE(imgtest::read_picture8(ras, got));
        EXPECT_TRUE(peer::same_pixels(got, p, false));
        for (size_t cut = 1; cut <= 3; ++cut) {
            SCOPED_TRACE("cut by " + std::to_string(cut));
            const std::string in = dir / "cut.ras", out = dir / "out.tif";
            peer::put_bytes(in, std::vector<uint8_t>(whole.begin(), whole.end() - long(cut)));
            std::remove(out.c_str());
            lib.clear();
            EXPECT_FALSE(imgtest::read_picture8(in, got));
            EXPECT_TRUE(lib.posted("SUN: File is shorter than its header says.\n"));
            auto r = kxtest::run({tool, "convert", in, out}, true);
            EXPECT_EQ(r.status, 1) << r.output;
            EXPECT_FALSE(std::filesystem::exists(out));
        }
    }
}

// What the reader does not take is named in its refusal: 1-bit and 32-bit
// files by their depth, run-length files by their encoding.
TEST(SunDriver, UnreadableDepthsAndEncodingsAreNamed)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("sun");
    struct Case {
        uint32_t depth, type, maptype, maplen;
        const char* message;
    } cases[] = {
        {1, 1, 0, 0, "SUN: Cannot read 1-bit files.\n"},
        {32, 1, 0, 0, "SUN: Cannot read 32-bit files.\n"},
        {24, 2, 0, 0, "SUN: Cannot read run-length encoded files.\n"},
        {8, 2, 1, 6, "SUN: Cannot read run-length encoded files.\n"},
        {8, 1, 0, 0, "SUN: Cannot read 8-bit files without a colour map.\n"},
        {24, 1, 1, 6, "SUN: Cannot read 24-bit files with a colour map.\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        std::vector<uint8_t> f = sun_header(4, 2, c.depth, c.type, c.maptype, c.maplen);
        f.resize(f.size() + c.maplen + 4096);
        peer::put_bytes(dir / "x.ras", f);
        lib.clear();
        Picture got;
        EXPECT_FALSE(imgtest::read_picture8(dir / "x.ras", got));
        EXPECT_TRUE(lib.posted(c.message));
    }
}
