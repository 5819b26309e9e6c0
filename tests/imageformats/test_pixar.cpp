// The Pixar driver: round trips, the writer's packets and block layout, and
// hand-built files with tiles, partial packets and several blocks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "drvbytes.h"
#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"

using drvtest::Bytes;
using drvtest::rgba;
using imgtest::Library;

namespace {

// A header of the given geometry; the tile table follows at 512.
Bytes pixar_header(int width, int height, int tw, int th, unsigned mask, int storage, int block)
{
    Bytes b(512);
    b.le32(0, 0xE880).le16(416, height).le16(418, width).le16(420, th).le16(422, tw);
    b.le16(424, mask).le16(426, storage).le16(428, block);
    return b;
}

std::vector<uint32_t> read_all(const std::string& path, int* w = nullptr, int* h = nullptr)
{
    imghandle* hd = openimg(path.c_str());
    if (!hd) return {};
    if (w) *w = hd->width;
    if (h) *h = hd->height;
    auto lines = drvtest::read_lines8(hd);
    closeimg(hd);
    return lines;
}

}  // namespace

TEST(PixarDriver, RoundTripsAtBothDepths)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("pixar");
    // 70 x 50 RGBA spills over several 8192-byte blocks.
    for (int bits : {8, 16}) drvtest::expect_round_trip(dir / "rt", bits, 70, 50, 257, true);
    int w, h;
    uint32_t* buf = readbuf((dir / "rt").c_str(), &w, &h);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(w, 70);
    destroybuffer(buf);
}

TEST(PixarDriver, WritesRunsAndDumpsInBlocks)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("pixar");
    const uint32_t a = rgba(1, 2, 3, 4), b = rgba(5, 6, 7, 8), c = rgba(9, 10, 11, 12);
    std::vector<uint32_t> flat(300, a);
    std::vector<uint32_t> mixed = {a, a, b, c};
    imghandle* h = createimg((dir / "w").c_str(), 300, 2, 8);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(writeline(h, flat.data()), 0);
    mixed.resize(300, c);   // the tail of 296 equal pixels is runs again
    ASSERT_EQ(writeline(h, mixed.data()), 0);
    ASSERT_EQ(closeimg(h), 0);
    std::string f = kxtest::read_file(dir / "w.pxr");
    ASSERT_EQ(f.size(), 16384u);
    EXPECT_EQ(drvtest::le32_at(f, 0), 0xE880u);
    EXPECT_EQ(f.substr(6, 20), "Written by imgio on ");
    EXPECT_EQ(drvtest::le32_at(f, 512), 8192u);
    // Line 0: runs of 127, 127 and 46 in one opcode-2 packet.
    size_t p = 8192;
    EXPECT_EQ(drvtest::le16_at(f, p), 0x2002u);
    EXPECT_EQ(drvtest::byte_at(f, p + 2), 126u);
    EXPECT_EQ(drvtest::le32_at(f, p + 3), a);
    EXPECT_EQ(drvtest::byte_at(f, p + 7), 126u);
    EXPECT_EQ(drvtest::byte_at(f, p + 12), 45u);
    p += 2 + 15;
    // Line 1: a run of two, then one dump (b), then runs of c: the dump
    // stops before the three equal pixels.
    EXPECT_EQ(drvtest::le16_at(f, p), 0x2000u);
    EXPECT_EQ(drvtest::byte_at(f, p + 2), 1u);
    EXPECT_EQ(drvtest::le16_at(f, p + 7), 0x1000u);
    EXPECT_EQ(drvtest::le32_at(f, p + 9), b);
    EXPECT_EQ(drvtest::le16_at(f, p + 13), 0x2002u);
    // Two packets of runs (3 runs each, 17 bytes) and the dump (6 bytes):
    // the tile length is the used part of the only block.
    EXPECT_EQ(drvtest::le32_at(f, 516), 17u + 7u + 6u + 17u);
    auto back = read_all(dir / "w");
    ASSERT_EQ(back.size(), 600u);
    EXPECT_EQ(std::vector<uint32_t>(back.begin(), back.begin() + 300), flat);
    EXPECT_EQ(std::vector<uint32_t>(back.begin() + 300, back.end()), mixed);
}

TEST(PixarDriver, ReadsTilesPartialPacketsAndChainedBlocks)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("pixar");
    // 4 x 2 in two tiles of 2 x 2; mask 14 (no alpha); 64-byte blocks.
    Bytes b = pixar_header(4, 2, 2, 2, 14, 0, 64);
    b.le32(512, 576).le32(516, 128).le32(520, 704).le32(524, 64);
    // Tile 0, block at 576: an unknown opcode, then a partial run of two.
    b.le16(576, 0x5000).le16(578, 0x4000).u8(580, 1).u8(581, 10).u8(582, 20).u8(583, 30);
    // The zero tail ends the block; line 1 is a full dump in the next one.
    b.le16(640, 0x1001).u8(642, 1).u8(643, 2).u8(644, 3).u8(645, 4).u8(646, 5).u8(647, 6);
    // Tile 1: a full run, then a partial dump.
    b.le16(704, 0x2000).u8(706, 1).u8(707, 7).u8(708, 8).u8(709, 9);
    b.le16(710, 0x3001).u8(712, 11).u8(713, 12).u8(714, 13).u8(715, 14).u8(716, 15).u8(717, 16);
    b.grow(768);
    ASSERT_TRUE(kxtest::write_file(dir / "t.pxr", b.str()));
    int w, h;
    auto px = read_all(dir / "t", &w, &h);
    ASSERT_EQ(px.size(), 8u);
    std::vector<uint32_t> want = {rgba(10, 20, 30, 255), rgba(10, 20, 30, 255), rgba(7, 8, 9, 255),
                                  rgba(7, 8, 9, 255),    rgba(1, 2, 3, 255),    rgba(4, 5, 6, 255),
                                  rgba(11, 12, 13, 255), rgba(14, 15, 16, 255)};
    EXPECT_EQ(px, want);

    // Two tiles cannot be indexed.
    imghandle* hd = openimg((dir / "t").c_str());
    ASSERT_NE(hd, nullptr);
    EXPECT_EQ(makeseekable(hd), 1);
    EXPECT_TRUE(lib.posted("PIXAR: Sorry, I can only make 1 tile images seekable.\n"));
    EXPECT_EQ(showheader(hd), 0);
    EXPECT_TRUE(lib.posted("     Tiles: 2 x 1 = 2\n"));
    EXPECT_TRUE(lib.posted("  Channels: 3 (0x0e)\n"));
    closeimg(hd);

    // Red only, raw storage: grey, opaque.
    Bytes g = pixar_header(2, 1, 2, 1, 8, 2, 64);
    g.le32(512, 576).le32(516, 2).u8(576, 50).u8(577, 60);
    g.grow(640);
    ASSERT_TRUE(kxtest::write_file(dir / "g.pxr", g.str()));
    EXPECT_EQ(read_all(dir / "g"), (std::vector<uint32_t>{rgba(50, 50, 50, 255), rgba(60, 60, 60, 255)}));
    imghandle* gh = openimg((dir / "g").c_str());
    ASSERT_NE(gh, nullptr);
    std::vector<uint16_t> l16(8);
    ASSERT_EQ(readline16(gh, l16.data()), 0);
    EXPECT_EQ(l16, (std::vector<uint16_t>{50 * 257, 50 * 257, 50 * 257, 65535, 60 * 257, 60 * 257, 60 * 257, 65535}));
    closeimg(gh);
}

TEST(PixarDriver, SeeksInOneTileFiles)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("pixar");
    ASSERT_TRUE(imgtest::write_picture(dir / "s", imgtest::pattern(90, 40, 255, true), 8));
    imghandle* h = openimg((dir / "s").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(makeseekable(h), 0);
    auto all = drvtest::read_lines8(h);
    std::vector<uint32_t> line(90);
    for (int target : {31, 0, 39, 17}) {
        ASSERT_EQ(seekline(h, target), 0);
        ASSERT_EQ(readline(h, line.data()), 0);
        EXPECT_EQ(line, std::vector<uint32_t>(all.begin() + target * 90, all.begin() + (target + 1) * 90)) << target;
    }
    closeimg(h);
}

TEST(PixarDriver, RefusesOrFailsOnBrokenFiles)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("pixar");
    struct Case {
        const char* why;
        Bytes file;
        bool opens;
    };
    Bytes past = pixar_header(4, 1, 4, 1, 15, 0, 16);
    past.le32(512, 528).le16(528, 0x1003);   // four pixels of 16 bytes do not fit a 16-byte block
    past.grow(544);
    Bytes unknown = pixar_header(2, 1, 2, 1, 15, 7, 16);
    unknown.le32(512, 528).grow(544);
    Bytes hugetable = pixar_header(32767, 32767, 1, 1, 15, 0, 16);
    std::vector<Case> cases = {
        {"tile width 0", pixar_header(4, 1, 0, 1, 15, 0, 64), false},
        {"block of one byte", pixar_header(4, 1, 4, 1, 15, 0, 1), false},
        {"tile table past the end", hugetable, false},
        {"short first block", [] { Bytes b = pixar_header(4, 1, 4, 1, 15, 0, 64); b.le32(512, 528); b.grow(540); return b; }(), false},
        {"packet past the block", past, true},
        {"unknown storage", unknown, true},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(kxtest::write_file(dir / "bad.pxr", c.file.str()));
        imghandle* h = openimg((dir / "bad").c_str());
        EXPECT_EQ(h != nullptr, c.opens) << c.why;
        if (!h) continue;
        std::vector<uint32_t> line(h->width);
        EXPECT_EQ(readline(h, line.data()), 1) << c.why;
        closeimg(h);
    }
}
