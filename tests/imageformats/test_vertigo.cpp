// The Vertigo driver: round trips, the header and plane coding it writes,
// and hand-built files with a narrow window, missing planes and colour
// difference planes.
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

// Builds only the 232-byte header. The window bounds are inclusive, so x0 = 1 and x1 = 2 make two
// columns. In mask, bit 1 marks a stored alpha plane and the other three bits the colour planes. A
// readable file then needs a 6-byte table entry for each window line (offset as high and low
// 16-bit halves, then length), followed by the coded planes.
Bytes vertigo_header(int width, int height, unsigned mask, int x0, int x1, int y0, int y1, bool cdiff = false)
{
    Bytes b(232);
    b.be32(0, 458).u8(101, mask).be16(120, width).be16(124, height).u8(126, cdiff ? 1 : 0);
    b.be32(128, x0).be32(132, x1).be32(136, y0).be32(140, y1);
    return b;
}

}  // namespace

TEST(VertigoDriver, RoundTripsAtBothDepths)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("vertigo");
    for (int bits : {8, 16}) drvtest::expect_round_trip(dir / "rt", bits, 41, 23, 256, true);
}

TEST(VertigoDriver, WritesHeaderTableAndPlanes)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("vertigo");
    // All four channels are equal, so every plane codes to the same bytes and the checks below
    // don't depend on plane order.
    std::vector<uint32_t> line(300, rgba(7, 7, 7, 7));
    // Two equal values then others stay a literal; three equal start a run.
    uint32_t a = rgba(1, 1, 1, 1), b = rgba(2, 2, 2, 2), c = rgba(3, 3, 3, 3);
    std::vector<uint32_t> second(300, c);
    second[0] = a;
    second[1] = a;
    second[2] = b;
    imghandle* h = createimg((dir / "v").c_str(), 300, 2, 8);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(writeline(h, line.data()), 0);
    ASSERT_EQ(writeline(h, second.data()), 0);
    ASSERT_EQ(closeimg(h), 0);
    std::string f = kxtest::read_file(dir / "v.pic");
    // The explicit length is needed because the bytes start with NUL, which would otherwise end
    // the string at once.
    EXPECT_EQ(f.substr(0, 4), std::string("\x00\x00\x01\xCA", 4));
    EXPECT_EQ(f.substr(4, 28), "@(#).pic     1986/06/01 1.01");
    EXPECT_EQ(drvtest::be32_at(f, 112), 0x3EE8BA2Eu);
    // Line 0 at 232 + 2 * 6: each plane is runs of 127, 127, 46.
    EXPECT_EQ(drvtest::be16_at(f, 232), 0u);
    EXPECT_EQ(drvtest::be16_at(f, 234), 244u);
    EXPECT_EQ(drvtest::be16_at(f, 236), 24u);
    const std::string plane0 = f.substr(244, 6);
    // A control byte below 128 repeats the next value control + 1 times: 0x7E gives 127 and 0x2D
    // gives 46, in total 300.
    EXPECT_EQ(plane0, std::string("\x7E\x07\x7E\x07\x2D\x07", 6));
    // Line 1: the literal 1 1 2 (control 256 - 3), then runs of 3.
    size_t l1 = drvtest::be16_at(f, 240);
    EXPECT_EQ(l1, 244u + 24u);
    EXPECT_EQ(drvtest::byte_at(f, l1), 253u);
    EXPECT_EQ(f.substr(l1 + 1, 3), std::string("\x01\x01\x02", 3));
    EXPECT_EQ(drvtest::byte_at(f, l1 + 4), 126u);
}

TEST(VertigoDriver, ReadsWindowsMissingPlanesAndColourDifference)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("vertigo");
    // 4 x 3 picture, window columns 1..2 on lines 0..1, no alpha plane.
    Bytes b = vertigo_header(4, 3, 14, 1, 2, 0, 1);
    // Line 0: planes of two values each; line 1: no data.
    b.be16(232, 0).be16(234, 244).be16(236, 9);
    b.be16(238, 0).be16(240, 0).be16(242, 0);
    // 0xFE is 256 - 2, a literal of two values. Three planes of three bytes make up the length 9
    // in the table, and the two entries put the data at 232 + 12 = 244.
    b.append({0xFE, 10, 20}).append({0xFE, 30, 40}).append({0xFE, 50, 60});
    ASSERT_TRUE(kxtest::write_file(dir / "w.pic", b.str()));
    imghandle* h = openimg((dir / "w").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(makeseekable(h), 0);
    std::vector<uint32_t> line(4);
    std::vector<uint16_t> l16(16);
    // Read in reverse: lines are found through the table.
    ASSERT_EQ(seekline(h, 2), 0);
    ASSERT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(line, std::vector<uint32_t>(4, 0)) << "outside y0..y1";
    ASSERT_EQ(seekline(h, 1), 0);
    ASSERT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(line, (std::vector<uint32_t>{0, 0, 0, 0})) << "length 0: alpha 0 too";
    ASSERT_EQ(seekline(h, 0), 0);
    ASSERT_EQ(readline16(h, l16.data()), 0);
    // Columns 0 and 3 lie outside the window and stay 0. Inside it, samples are scaled by 256, and
    // the absent alpha plane reads as opaque, 255 * 256 = 65280, unlike the line with no data.
    EXPECT_EQ(l16, (std::vector<uint16_t>{0, 0, 0, 0, 10 * 256, 30 * 256, 50 * 256, 65280, 20 * 256, 40 * 256,
                                          60 * 256, 65280, 0, 0, 0, 0}));
    closeimg(h);

    // Colour difference: Y 100 with zero Cr and Cb is grey 100.
    Bytes cd = vertigo_header(1, 1, 15, 0, 0, 0, 0, true);
    // With one table entry the data starts at 238. Control 0 is a run of one value, so four planes
    // take 8 bytes.
    cd.be16(232, 0).be16(234, 238).be16(236, 8).append({0, 100, 0, 0, 0, 0, 0, 255});
    ASSERT_TRUE(kxtest::write_file(dir / "c.pic", cd.str()));
    h = openimg((dir / "c").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(line[0], rgba(100, 100, 100, 255));
    closeimg(h);
}

TEST(VertigoDriver, BrokenFilesFailWithoutOverrun)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("vertigo");
    struct Case {
        const char* why;
        Bytes file;
        bool opens;
    };
    // Mask 1 stores alpha alone, which is why the pixels expected below are 0, 0, 0, 9.
    Bytes runs = vertigo_header(2, 1, 1, 0, 1, 0, 0);
    runs.be16(232, 0).be16(234, 238).be16(236, 2).append({100, 9});   // a run of 101 into two values
    Bytes shortdata = vertigo_header(2, 1, 15, 0, 1, 0, 0);
    shortdata.be16(232, 0).be16(234, 238).be16(236, 400);
    // Five window lines need 30 table bytes, but that file ends at its header. For the huge
    // window, x1 - x0 is already 2^31, one more than a 32-bit int holds.
    std::vector<Case> cases = {
        {"short header", Bytes(100), false},
        {"table cut short", vertigo_header(2, 5, 15, 0, 1, 0, 4), false},
        {"window of 2^31 columns", vertigo_header(2, 1, 15, -2147483647, 1, 0, 0), false},
        {"run longer than the plane", runs, true},
        {"line beyond the file", shortdata, true},
    };
    for (auto& c : cases) {
        ASSERT_TRUE(kxtest::write_file(dir / "bad.pic", c.file.str()));
        imghandle* h = openimg((dir / "bad").c_str());
        EXPECT_EQ(h != nullptr, c.opens) << c.why;
        if (!h) continue;
        std::vector<uint32_t> line(h->width);
        int rc = readline(h, line.data());
        // The overlong run is judged by its pixels, cut off at the two the line holds; the other
        // file that opens must make readline return 1.
        if (std::string(c.why) == "run longer than the plane")
            EXPECT_EQ(line, (std::vector<uint32_t>{rgba(0, 0, 0, 9), rgba(0, 0, 0, 9)}));
        else
            EXPECT_EQ(rc, 1) << c.why;
        closeimg(h);
    }
}
