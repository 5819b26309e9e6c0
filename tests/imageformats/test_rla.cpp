// The RLA driver: header fields, channel records and the run-length coder
// of our files, round trips at both depths, and hand-built files whose offsets or records lie.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"
#include "peer_oracle.h"

using imgtest::Library;
using imgtest::Picture;
using peer::q;

namespace {

uint16_t be16(const std::string& b, size_t at)
{
    return uint16_t(uint8_t(b[at]) << 8 | uint8_t(b[at + 1]));
}

uint32_t be32(const std::string& b, size_t at)
{
    return uint32_t(be16(b, at)) << 16 | be16(b, at + 2);
}

}  // namespace

TEST(RlaDriver, HeaderAndRoundTripsAtBothDepths)
{
    Library lib;
    kxtest::TempDir dir;
    deletekeyval("IMGIO_USER");
    setimageformat("rla");
    Picture p = imgtest::pattern(140, 3, 255, true);
    for (int x = 0; x < 128; ++x) p.at(x, 1, 0) = 77;   // 128 equal red bytes in line 1
    std::string path = dir / "o.rla";
    ASSERT_TRUE(imgtest::write_picture(path, p, 8));
    std::string b = peer::bytes_of(path);
    EXPECT_EQ(be16(b, 2), 139);
    EXPECT_EQ(be16(b, 6), 2);
    EXPECT_EQ(be16(b, 26), 0xFFFE);
    EXPECT_EQ(be16(b, 658), 8);
    EXPECT_EQ(b.substr(496, 7), std::string("daemon\0", 7));
    EXPECT_EQ(b.substr(144, 7), std::string("/o.rla\0", 7));
    EXPECT_EQ(b.substr(580, 4), std::string("rgb\0", 4));
    // File line 1 is picture row 1 from the bottom; its red record opens
    // with a run of 127, then a literal taking the 128th and the 12 bytes after it.
    uint32_t line1 = be32(b, 740 + 4);
    EXPECT_EQ(uint8_t(b[line1 + 2]), 126);
    EXPECT_EQ(uint8_t(b[line1 + 3]), 77);
    EXPECT_EQ(uint8_t(b[line1 + 4]), 256 - 13);

    Picture back;
    ASSERT_TRUE(imgtest::read_picture16(path, back));
    Picture want = p;
    for (auto& v : want.rgba) v = uint16_t(v << 8);
    EXPECT_TRUE(peer::same_pixels(back, want));

    Picture p16 = imgtest::pattern(20, 4, 65535, true);
    ASSERT_TRUE(imgtest::write_picture(path, p16, 16));
    EXPECT_EQ(be16(peer::bytes_of(path), 658), 16);
    ASSERT_TRUE(imgtest::read_picture16(path, back));
    EXPECT_TRUE(peer::same_pixels(back, p16));
    ASSERT_TRUE(imgtest::read_picture8(path, back));
    EXPECT_TRUE(peer::same_pixels(back, peer::high_bytes(p16)));
}

TEST(RlaDriver, LyingFilesFailCleanly)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("rla");
    Picture p = imgtest::pattern(4, 3, 255, true);
    std::string path = dir / "x.rla";
    ASSERT_TRUE(imgtest::write_picture(path, p, 8));
    const std::string good = peer::bytes_of(path);
    auto with = [&](size_t at, std::vector<uint8_t> bytes, size_t keep = std::string::npos) {
        std::string b = good.substr(0, keep);
        for (size_t i = 0; i < bytes.size(); ++i) b[at + i] = char(bytes[i]);
        peer::put_bytes(path, std::vector<uint8_t>(b.begin(), b.end()));
    };
    std::vector<uint32_t> line(4);
    // Channel bits 0: an old 8-bit file, with its own summary line.
    with(658, {0, 0});
    imghandle* h = openimg(path.c_str());
    ASSERT_NE(h, nullptr);
    lib.clear();
    showheader(h);
    EXPECT_TRUE(lib.posted("           Bits: 8 (old format rla file)\n"));
    closeimg(h);
    // A line offset past the end fails that line only; offset 0 reads blank.
    with(740 + 4, {0x7F, 0, 0, 0});
    h = openimg(path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(readline(h, line.data()), 1);
    closeimg(h);
    with(740, {0, 0, 0, 0});
    h = openimg(path.c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(line, std::vector<uint32_t>(4, 0));
    closeimg(h);
    // A record length beyond the file, and a negative one.
    uint32_t line0 = be32(good, 740);
    for (std::vector<uint8_t> len : {std::vector<uint8_t>{0x7F, 0xFF}, std::vector<uint8_t>{0x80, 0x00}}) {
        with(line0, len);
        h = openimg(path.c_str());
        ASSERT_NE(h, nullptr);
        EXPECT_EQ(readline(h, line.data()), 1);
        closeimg(h);
    }
    // Inverted windows and a table cut short refuse the open.
    with(2, {0xFF, 0xF0});
    EXPECT_EQ(openimg(path.c_str()), nullptr);
    with(0, {}, 746);
    EXPECT_EQ(openimg(path.c_str()), nullptr);
}

// A file without a matte channel (matte count 0: three records a line) is
// an opaque picture, not a refusal.
TEST(RlaDriver, FilesWithoutAMatteReadOpaque)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("rla");
    std::vector<uint8_t> f(740, 0);
    auto put16 = [&](size_t at, int v) {
        f[at] = uint8_t(v >> 8);
        f[at + 1] = uint8_t(v);
    };
    put16(2, 1);    // window 0..1 x 0..0
    put16(10, 1);   // active the same
    put16(20, 3);   // colour channels
    put16(22, 0);   // no matte
    put16(658, 8);
    f.insert(f.end(), {0, 0, 0x02, 0xE8});   // line 0 at 744
    for (uint8_t v : {10, 20, 30}) f.insert(f.end(), {0, 2, 0x01, v});   // a run of two
    std::string path = dir / "nomatte.rla";
    peer::put_bytes(path, f);
    Picture got;
    ASSERT_TRUE(imgtest::read_picture8(path, got));
    ASSERT_EQ(got.width * 10 + got.height, 21);
    for (int x = 0; x < 2; ++x)
        EXPECT_EQ((std::vector<int>{got.at(x, 0, 0), got.at(x, 0, 1), got.at(x, 0, 2), got.at(x, 0, 3)}),
                  (std::vector<int>{10, 20, 30, 255}));
    ASSERT_TRUE(imgtest::read_picture16(path, got));
    EXPECT_EQ(got.at(1, 0, 3), 65535);
    EXPECT_EQ(got.at(1, 0, 2), 30 << 8);
}
