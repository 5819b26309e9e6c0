// The SGI driver and image library: our run-length files checked field by
// field and through ImageMagick and netpbm, their verbatim, run-length and
// 16-bit files read by us, the packet rules of the coder, little-endian
// files, and rows that lie about their size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"
#include "peer_oracle.h"
#include "sgiimage.h"

using imgtest::Library;
using imgtest::Picture;
using peer::q;

namespace {

uint32_t be32(const std::string& b, size_t at)
{
    return uint32_t(uint8_t(b[at])) << 24 | uint32_t(uint8_t(b[at + 1])) << 16 | uint32_t(uint8_t(b[at + 2])) << 8 |
           uint8_t(b[at + 3]);
}

uint16_t be16(const std::string& b, size_t at)
{
    return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1]));
}

}  // namespace

TEST(SgiDriver, WritesRunLengthRgbAndReadsItBack)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("sgirgb");
    Picture p = imgtest::pattern(10, 4, 255, true);
    std::string path = dir / "o.rgb";
    ASSERT_TRUE(imgtest::write_picture(path, p, 8));
    std::string b = peer::bytes_of(path);
    EXPECT_EQ(be16(b, 0), 474);
    EXPECT_EQ(be16(b, 2), 257);
    EXPECT_EQ(be16(b, 4), 3);
    EXPECT_EQ(be16(b, 6), 10);
    EXPECT_EQ(be16(b, 8), 4);
    EXPECT_EQ(be16(b, 10), 3);
    uint32_t lo = 255, hi = 0;
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x)
            for (int c = 0; c < 3; ++c) {
                lo = std::min<uint32_t>(lo, p.at(x, y, c));
                hi = std::max<uint32_t>(hi, p.at(x, y, c));
            }
    EXPECT_EQ(be32(b, 12), lo);
    EXPECT_EQ(be32(b, 16), hi);
    EXPECT_EQ(b.substr(24, 8), std::string("no name\0", 8));
    // Coded rows lie in the order R0 G0 B0 R1 ...
    EXPECT_LT(be32(b, 512 + 4 * 0), be32(b, 512 + 4 * 4));       // R0 before G0
    EXPECT_LT(be32(b, 512 + 4 * 4), be32(b, 512 + 4 * 1));       // G0 before R1

    Picture back;
    ASSERT_TRUE(imgtest::read_picture16(path, back));
    Picture want = peer::opaque(p, 255);   // alpha is never written
    for (auto& v : want.rgba) v = uint16_t(v * 257);
    EXPECT_TRUE(peer::same_pixels(back, want));
    Picture p16 = imgtest::pattern(6, 3, 65535, false);
    ASSERT_TRUE(imgtest::write_picture(path, p16, 16));
    ASSERT_TRUE(imgtest::read_picture8(path, back));
    EXPECT_TRUE(peer::same_pixels(back, peer::opaque(peer::high_bytes(p16), 255)));
}

TEST(SgiDriver, PeersAgreeWithUs)
{
    if (!kxtest::have_program("convert") || !kxtest::have_program("sgitopnm") || !kxtest::have_program("pnmtosgi"))
        GTEST_SKIP() << "ImageMagick or netpbm missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("sgisgi");
    Picture p = imgtest::pattern(13, 5, 255, false);
    std::string ours = dir / "ours.sgi";
    ASSERT_TRUE(imgtest::write_picture(ours, p, 8));
    for (std::string cmd : {"convert " + q(ours) + " -depth 8 ppm:-", "sgitopnm " + q(ours)}) {
        Picture got;
        int maxval;
        ASSERT_TRUE(peer::pnm_from(cmd, got, maxval)) << cmd;
        EXPECT_TRUE(peer::same_pixels(got, p, false)) << cmd;
    }
    Picture p16 = imgtest::pattern(13, 5, 65535, false);
    std::string ppm = dir / "p.ppm", ppm16 = dir / "p16.ppm", pgm = dir / "g.pgm", out = dir / "peer.sgi";
    ASSERT_TRUE(imgtest::write_pnm(ppm, p, 255));
    ASSERT_TRUE(imgtest::write_pnm(ppm16, p16, 65535));
    ASSERT_TRUE(imgtest::write_pnm(pgm, p, 255, true));
    Picture grey = p;
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) grey.at(x, y, 1) = grey.at(x, y, 2) = grey.at(x, y, 0);
    struct Case {
        std::string cmd;
        const Picture* want;
        bool wide;
    } cases[] = {
        {"pnmtosgi -rle " + q(ppm) + " > " + q(out), &p, false},
        {"pnmtosgi -verbatim " + q(ppm) + " > " + q(out), &p, false},
        {"pnmtosgi " + q(pgm) + " > " + q(out), &grey, false},
        {"pnmtosgi -verbatim " + q(ppm16) + " > " + q(out), &p16, true},
        {"pnmtosgi -rle " + q(ppm16) + " > " + q(out), &p16, true},
        {"convert " + q(ppm) + " -compress None " + q(out), &p, false},
        {"convert " + q(ppm16) + " -depth 16 " + q(out), &p16, true},
    };
    for (const auto& c : cases) {
        ASSERT_EQ(kxtest::run_shell(c.cmd).status, 0) << c.cmd;
        Picture got;
        ASSERT_TRUE(imgtest::read_picture16(out, got)) << c.cmd;
        Picture want = *c.want;
        if (!c.wide)
            for (auto& v : want.rgba) v = uint16_t(v * 257);
        EXPECT_TRUE(peer::same_pixels(got, peer::opaque(want, 65535))) << c.cmd;
    }
}

TEST(SgiLibrary, RunLengthPackets)
{
    struct Case {
        std::vector<uint16_t> in;
        std::vector<uint8_t> code;
        const char* why;
    } cases[] = {
        {std::vector<uint16_t>(126, 5), {126, 5, 0}, "126 equal values: one packet"},
        {std::vector<uint16_t>(127, 5), {126, 5, 1, 5, 0}, "127: 126 and 1"},
        {{1, 2, 2, 3, 4, 4}, {0x84, 1, 2, 2, 3, 2, 4, 0}, "two equal values stay literal; the last two go out as a run"},
        {{1, 7, 7, 7, 2}, {0x81, 1, 3, 7, 1, 2, 0}, "three equal values start a run"},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> out(1024);
        long n = img_rle_compact(c.in.data(), 2, out.data(), 1, int(c.in.size()));
        out.resize(size_t(n));
        EXPECT_EQ(out, c.code) << c.why;
        std::vector<uint16_t> back(c.in.size() + 4, 0xFFFF);
        sgi_rle_expand_bounded(out.data(), n, 1, back.data(), long(c.in.size()));
        back.resize(c.in.size());
        EXPECT_EQ(back, c.in) << c.why;
    }
}

TEST(SgiDriver, LittleEndianFilesAndLyingRows)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("sgirgb");
    std::string path = dir / "le.rgb";
    // A little-endian verbatim 2 x 1 grey image of two-byte values.
    std::vector<uint8_t> f(512, 0);
    auto le16 = [&](size_t at, unsigned v) { f[at] = uint8_t(v); f[at + 1] = uint8_t(v >> 8); };
    le16(0, 474);
    le16(2, 2);
    le16(4, 2);
    le16(6, 2);
    le16(8, 1);
    le16(10, 1);
    f.insert(f.end(), {0x34, 0x12, 0xCD, 0xAB});
    peer::put_bytes(path, f);
    Picture got;
    ASSERT_TRUE(imgtest::read_picture16(path, got));
    EXPECT_EQ(got.at(0, 0, 0), 0x1234);
    EXPECT_EQ(got.at(1, 0, 2), 0xABCD);

    // Run-length image whose row claims far more bytes than a row can code,
    // and one whose tables would need more bytes than the file has.
    std::vector<uint8_t> r(512, 0);
    auto be = [&](size_t at, unsigned v) { r[at] = uint8_t(v >> 8); r[at + 1] = uint8_t(v); };
    be(0, 474);
    be(2, 257);
    be(4, 2);
    be(6, 4);
    be(8, 1);
    be(10, 1);
    r.insert(r.end(), {0, 0, 2, 8, 0x7F, 0xFF, 0xFF, 0xFF, 0x84, 1, 2, 3, 4, 0});
    peer::put_bytes(path, r);
    imghandle* h = openimg(path.c_str());
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> line(4);
    EXPECT_EQ(readline(h, line.data()), 1);
    closeimg(h);
    be(8, 65535);
    be(10, 65535);
    r.resize(600);
    peer::put_bytes(path, r);
    EXPECT_EQ(openimg(path.c_str()), nullptr);
    std::vector<uint8_t> bad(176, 0);
    peer::put_bytes(path, bad);
    EXPECT_EQ(openimg(path.c_str()), nullptr);
    EXPECT_STREQ(g_errbuf, "iopen: bad magic in image file 0\n");
}

// A run-length row that decodes to fewer values than the width is a damaged
// file: the read fails rather than pad the row with zeros. Both damages start
// from a file we wrote: the first packet of the top row's blue code made ten
// values shorter, and the width field raised to 32767 over rows coded for 40
// values.
TEST(SgiDriver, ShortRunLengthRowsAreReadErrors)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("sgirgb");
    const int w = 40, h = 23;
    std::string path = dir / "o.rgb";
    ASSERT_TRUE(imgtest::write_picture(path, imgtest::pattern(w, h, 255, false), 8));
    const std::string good = peer::bytes_of(path);
    auto put_be16 = [](std::string& b, size_t at, unsigned v) {
        b[at] = char(v >> 8);
        b[at + 1] = char(v);
    };
    std::string blue_cut = good;
    const size_t top_blue = (h - 1) + 2 * size_t(h);   // row y + z * ysize
    const size_t first_packet = be32(good, 512 + 4 * top_blue);
    const unsigned count = uint8_t(good[first_packet]);
    ASSERT_GT(count & 0x7F, 10u);
    blue_cut[first_packet] = char((count & 0x80) | ((count & 0x7F) - 10));
    std::string wide = good;
    put_be16(wide, 6, 32767);
    struct Case {
        const char* why;
        std::string bytes;
        int good_lines;   // lines read before the damaged one, bottom first
    } cases[] = {
        {"top row's blue code ends early", blue_cut, h - 1},
        {"width 32767 over rows of 40", wide, 0},
    };
    for (const auto& c : cases) {
        peer::put_bytes(path, std::vector<uint8_t>(c.bytes.begin(), c.bytes.end()));
        imghandle* hd = openimg(path.c_str());
        ASSERT_NE(hd, nullptr) << c.why;
        std::vector<uint32_t> line(size_t(hd->width));
        for (int y = 0; y < c.good_lines; ++y) EXPECT_EQ(readline(hd, line.data()), 0) << c.why << " line " << y;
        lib.clear();
        EXPECT_EQ(readline(hd, line.data()), 1) << c.why;
        EXPECT_TRUE(lib.posted_containing("ERROR: Failed to read line " + std::to_string(c.good_lines))) << c.why;
        closeimg(hd);
        int rw = 0, rh = 0;
        EXPECT_EQ(readbuf(path.c_str(), &rw, &rh), nullptr) << c.why;
    }
    // The row code of the undamaged file still reads whole.
    peer::put_bytes(path, std::vector<uint8_t>(good.begin(), good.end()));
    Picture back;
    EXPECT_TRUE(imgtest::read_picture8(path, back));
}
