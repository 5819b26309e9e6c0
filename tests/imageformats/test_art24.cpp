// The art24 driver: round trips without alpha, the header and pair coding
// it writes, raw and extended-offset files, and seeking.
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

TEST(Art24Driver, RoundTripsWithoutAlpha)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("art24");
    // The widening factor 256 means a 16-bit read leaves the low byte zero: 0x12 comes back as
    // 0x1200. Alpha is not kept and must read as 65535.
    for (int bits : {8, 16}) drvtest::expect_round_trip(dir / "rt", bits, 37, 19, 256, false);
}

TEST(Art24Driver, WritesHeaderAndPairs)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("art24");
    std::vector<uint32_t> line(600);
    // Green alternates 2, 1 to defeat the pair coding while red and blue stay constant. The alpha
    // of 77 has no place in the expected file size.
    for (int x = 0; x < 600; ++x) line[x] = rgba(9, x % 2 ? 1 : 2, 5, 77);
    imghandle* h = createimg((dir / "a").c_str(), 600, 1, 8);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(writeline(h, line.data()), 0);
    ASSERT_EQ(closeimg(h), 0);
    // The driver adds .r to the name it is given, so the test opens "a" but reads a.r.
    std::string f = kxtest::read_file(dir / "a.r");
    EXPECT_EQ(drvtest::byte_at(f, 0), 0u);
    EXPECT_EQ(drvtest::byte_at(f, 1), 181u);
    // The explicit length keeps the terminating zero in the comparison.
    EXPECT_EQ(f.substr(2, 11), std::string("No comment\0", 11));
    EXPECT_EQ(f.substr(1671, 6), "vers-6");
    EXPECT_EQ(drvtest::le16_at(f, 42), 600u);
    // Entry 200 of the table of 3-byte entries at offset 128 holds 200, as in an identity table.
    EXPECT_EQ(drvtest::byte_at(f, 128 + 3 * 200), 200u);
    // Green alternates: one (value, 1) pair a pixel; red is (9,255) (9,255) (9,90).
    size_t red = 2048 + 600 * 2;
    EXPECT_EQ(f.substr(2048, 4), std::string("\x02\x01\x01\x01", 4));
    EXPECT_EQ(f.substr(red, 6), std::string("\x09\xFF\x09\xFF\x09\x5A", 6));
    // Red and blue each take three pairs, 255 + 255 + 90 pixels, hence 12 bytes after the start of
    // red.
    EXPECT_EQ(f.size(), red + 12);
}

TEST(Art24Driver, ReadsRawAndExtendedFilesAndSeeks)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("art24");
    struct Case {
        unsigned code;
        size_t start;
        bool pairs;
    };
    // The code in byte 1 decides both where the data starts and whether it is pairs, so each case
    // must keep the three fields in step.
    for (Case c : {Case{183, 12288, false}, Case{185, 12288, true}, Case{181, 2048, true}, Case{0, 2048, false}}) {
        // The header beyond the code and sizes stays zero, colour tables included, and the samples
        // are still expected back unchanged.
        Bytes b(c.start);
        b.u8(1, c.code).le16(42, 2).le16(44, 2);
        // Two lines of planes green, red, blue: (r, g, b) = (1, 2, 3) (4, 5, 6), then all 7.
        if (c.pairs)
            b.append({2, 1, 5, 1, 1, 1, 4, 1, 3, 1, 6, 1}).append({7, 2, 7, 2, 7, 2});
        else
            b.append({2, 5, 1, 4, 3, 6}).append({7, 7, 7, 7, 7, 7});
        ASSERT_TRUE(kxtest::write_file(dir / "f.r", b.str()));
        imghandle* h = openimg((dir / "f").c_str());
        ASSERT_NE(h, nullptr) << c.code;
        ASSERT_EQ(makeseekable(h), 0);
        std::vector<uint32_t> line(2);
        ASSERT_EQ(seekline(h, 1), 0);
        ASSERT_EQ(readline(h, line.data()), 0);
        EXPECT_EQ(line, (std::vector<uint32_t>{rgba(7, 7, 7, 255), rgba(7, 7, 7, 255)})) << c.code;
        ASSERT_EQ(seekline(h, 0), 0);
        ASSERT_EQ(readline(h, line.data()), 0);
        EXPECT_EQ(line, (std::vector<uint32_t>{rgba(1, 2, 3, 255), rgba(4, 5, 6, 255)})) << c.code;
        closeimg(h);
    }
}

TEST(Art24Driver, BrokenPairsNeitherOverrunNorLoop)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("art24");
    struct Case {
        const char* why;
        std::vector<unsigned> data;
        int rc;
    };
    // The picture is 2 by 1. A count of 200 is cut to the 2 pixels of the plane, and the next pair
    // starts the next plane. Zero counts add no pixels, so the reader has to move on and fail at
    // the end of the data. A single (1, 1) pair leaves green one pixel short.
    std::vector<Case> cases = {
        {"count past the width is dropped", {1, 200, 2, 200, 3, 200}, 0},
        {"zero counts then the end", {1, 0, 1, 0}, 1},
        {"ends inside a plane", {1, 1}, 1},
    };
    for (auto& c : cases) {
        Bytes b(2048);
        b.u8(1, 181).le16(42, 2).le16(44, 1).append(c.data);
        ASSERT_TRUE(kxtest::write_file(dir / "b.r", b.str()));
        imghandle* h = openimg((dir / "b").c_str());
        ASSERT_NE(h, nullptr);
        std::vector<uint32_t> line(2);
        EXPECT_EQ(readline(h, line.data()), c.rc) << c.why;
        if (c.rc == 0) {
            // Planes come as green, red, blue, so the values 1, 2, 3 read back as red 2, green 1,
            // blue 3.
            EXPECT_EQ(line[1], rgba(2, 1, 3, 255)) << c.why;
        }
        closeimg(h);
    }
    // 1000 bytes end well before offset 2048, where pixel data would start, so the open itself has
    // to fail.
    ASSERT_TRUE(kxtest::write_file(dir / "s.r", std::string(1000, '\0')));
    EXPECT_EQ(openimg((dir / "s").c_str()), nullptr) << "colour tables cut short";
}
