// The Alias pix driver: exact bytes of small files, runs at their limit,
// hand-built files for grey records and
// damaged lines, and seeking through the line-offset table.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"
#include "peer_oracle.h"

using imgtest::Library;
using imgtest::Picture;

// Pins the layout: big-endian width and height, 24 bits a pixel at offset 8, then one record of
// count, blue, green, red. Two red pixels make the single record 2, 0, 0, FF.
TEST(AliasDriver, WritesExactRecords)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("alias");
    std::string path = dir / "a.als";
    std::vector<uint32_t> red{0xFF0000FF, 0xFF0000FF};
    ASSERT_EQ(writebuf(red.data(), 2, 1, path.c_str()), 0);
    std::string b = peer::bytes_of(path);
    EXPECT_EQ(std::vector<uint8_t>(b.begin(), b.end()),
              (std::vector<uint8_t>{0, 2, 0, 1, 0, 0, 0, 0, 0, 0x18, 2, 0, 0, 0xFF}));

    // A run count is one byte, so 300 equal pixels split into 255 + 45.
    std::vector<uint32_t> line(300, 0x00332211);
    ASSERT_EQ(writebuf(line.data(), 300, 1, path.c_str()), 0);
    b = peer::bytes_of(path);
    EXPECT_EQ(std::vector<uint8_t>(b.begin() + 10, b.end()),
              (std::vector<uint8_t>{255, 0x33, 0x22, 0x11, 45, 0x33, 0x22, 0x11}));
    // With no two neighbours equal, every pixel costs a full 4-byte record.
    for (int x = 0; x < 300; ++x) line[x] = x & 1 ? 1 : 2;
    ASSERT_EQ(writebuf(line.data(), 300, 1, path.c_str()), 0);
    EXPECT_EQ(peer::bytes_of(path).size(), 10u + 4 * 300);
}

TEST(AliasDriver, RoundTripsAtBothDepths)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("alias");
    Picture p = imgtest::pattern(9, 5, 255, false);
    // Row 1 becomes one colour, so the round trip covers a long run as well as the single pixels
    // of the other rows.
    for (int x = 0; x < 9; ++x)
        for (int c = 0; c < 3; ++c) p.at(x, 1, c) = p.at(0, 1, c);
    std::string path = dir / "r.als";
    ASSERT_TRUE(imgtest::write_picture(path, p, 8));
    Picture back;
    ASSERT_TRUE(imgtest::read_picture8(path, back));
    EXPECT_TRUE(peer::same_pixels(back, p));
    Picture p16 = imgtest::pattern(9, 5, 65535, false);
    ASSERT_TRUE(imgtest::write_picture(path, p16, 16));
    ASSERT_TRUE(imgtest::read_picture16(path, back));
    Picture want = peer::high_bytes(p16);
    // Only the high byte is stored, and a 16-bit read repeats it in both halves: 0x12 comes back
    // as 0x1212, which is 0x12 * 257.
    for (auto& v : want.rgba) v = uint16_t(v * 257);
    EXPECT_TRUE(peer::same_pixels(back, want));
}

TEST(AliasDriver, ReadsGreyZeroRunsAndOverlongLines)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("alias");
    std::string path = dir / "g.als";
    // Grey records; a stored run of 0 counts as 1.
    peer::put_bytes(path, {0, 3, 0, 1, 0, 0, 0, 0, 0, 8, 0, 50, 2, 90});
    Picture got;
    ASSERT_TRUE(imgtest::read_picture8(path, got));
    // The records (0, 50) and (2, 90) fill three pixels as 50, 90, 90, with the grey value in each
    // colour channel.
    EXPECT_EQ(got.at(0, 0, 0), 50);
    EXPECT_EQ(got.at(0, 0, 2), 50);
    EXPECT_EQ(got.at(2, 0, 1), 90);
    // Line 1 overshoots at its second record: its pixels 1 and 2 keep line 0's.
    peer::put_bytes(path, {0, 3, 0, 2, 0, 0, 0, 0, 0, 24, 3, 1, 2, 3, 1, 9, 9, 9, 5, 7, 7, 7});
    // The driver prints this complaint to standard output instead of posting it, so the capture
    // has to start before the read. The text is compared exactly as printed, and the read still
    // succeeds.
    testing::internal::CaptureStdout();
    ASSERT_TRUE(imgtest::read_picture8(path, got));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "ALIAS: Bad line elngth!\n");
    EXPECT_EQ(got.at(0, 1, 0), 9);
    EXPECT_EQ(got.at(1, 1, 0), 3);
    EXPECT_EQ(got.at(2, 1, 2), 1);
    // A line cut short fails that line.
    peer::put_bytes(path, {0, 3, 0, 2, 0, 0, 0, 0, 0, 24, 3, 1, 2, 3, 1, 1, 2, 3});
    imghandle* h = openimg(path.c_str());
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> line(3);
    EXPECT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(readline(h, line.data()), 1);
    closeimg(h);
    // A file too short for a record a line is refused before anything is
    // allocated for its picture.
    for (std::vector<uint8_t> bytes : {std::vector<uint8_t>{0, 3, 0, 1, 0, 0, 0, 0, 0, 24, 3, 1},
                                       std::vector<uint8_t>{0x40, 0, 0x40, 0, 0, 0, 0, 0, 0, 24, 255, 1, 2, 3}}) {
        // The first file holds 2 of the 4 bytes its one line needs at least; the second claims
        // 16384 lines, at least 65536 bytes, and has 4.
        peer::put_bytes(path, bytes);
        // Without this the message of the first file would satisfy the check for the second.
        lib.clear();
        EXPECT_EQ(openimg(path.c_str()), nullptr);
        EXPECT_TRUE(lib.posted("ALIAS: File is shorter than its header says.\n"));
    }
}

TEST(AliasDriver, SeeksThroughTheLineTable)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("alias");
    Picture p = imgtest::pattern(7, 6, 255, false);
    std::string path = dir / "s.als";
    ASSERT_TRUE(imgtest::write_picture(path, p, 8));
    imghandle* h = openimg(path.c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(makeseekable(h), 0);
    std::vector<uint32_t> line(7);
    ASSERT_EQ(readline(h, line.data()), 0);   // reading starts again at the top
    EXPECT_EQ(line[3] & 0xFF, p.at(3, 0, 0));
    ASSERT_EQ(seekline(h, 4), 0);
    ASSERT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(line[3] & 0xFF, p.at(3, 4, 0));
    closeimg(h);
}
