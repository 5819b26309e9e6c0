// The Cineon driver: the file it writes (size, first cell, ImageMagick's
// reading of it), depths on reading, and hand-built files with other
// orientations, cells and channel designators.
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
using imgtest::shell_quote;

namespace {

// A Cineon header of `channels` channels of `bits` bits, designators 1..n,
// data at 2048 (industry header included unless industry is false).
Bytes cin_header(int width, int height, int channels, int bits, int packing, int orientation, bool industry = true,
                 int interleave = 0)
{
    Bytes b(2048);
    b.be32(0, 0x802A5FD7).be32(4, 2048).be32(8, 1024).be32(12, industry ? 1024 : 0);
    b.u8(192, orientation).u8(193, channels);
    for (int c = 0; c < channels; ++c) {
        size_t at = 196 + 28 * c;
        b.u8(at + 1, c + 1).u8(at + 2, bits).be32(at + 4, width).be32(at + 8, height);
    }
    b.u8(680, interleave).u8(681, packing);
    return b;
}

}  // namespace

TEST(CineonDriver, WritesTenBitCellsThatImageMagickReads)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("cin");
    const int w = 7, h = 5;
    imgtest::Picture p = imgtest::pattern(w, h, 255, true);
    ASSERT_TRUE(imgtest::write_picture(dir / "c", p, 8));
    std::string f = kxtest::read_file(dir / "c");
    ASSERT_EQ(f.size(), 2048u + 4u * w * h);
    EXPECT_EQ(drvtest::be32_at(f, 0), 0x802A5FD7u);
    EXPECT_EQ(f.substr(24, 4), "V4.5");
    EXPECT_EQ(drvtest::be32_at(f, 20), 2048u + 4u * w * h);
    uint32_t first = (uint32_t(p.at(0, 0, 0)) * 4) << 22 | (uint32_t(p.at(0, 0, 1)) * 4) << 12 | (uint32_t(p.at(0, 0, 2)) * 4) << 2;
    EXPECT_EQ(drvtest::be32_at(f, 2048), first) << "the first cell is the top-left pixel";

    // Back at 8 bits: the same colours, opaque; at 16 bits (v * 4) << 6.
    imgtest::Picture back;
    ASSERT_TRUE(imgtest::read_picture8(dir / "c", back));
    imgtest::Picture back16;
    ASSERT_TRUE(imgtest::read_picture16(dir / "c", back16));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            for (int c = 0; c < 3; ++c) {
                ASSERT_EQ(back.at(x, y, c), p.at(x, y, c));
                ASSERT_EQ(back16.at(x, y, c), (p.at(x, y, c) * 4) << 6);
            }
            ASSERT_EQ(back.at(x, y, 3), 255);
            ASSERT_EQ(back16.at(x, y, 3), 65472);
        }

    imghandle* hd = openimg((dir / "c").c_str());
    ASSERT_NE(hd, nullptr);
    ASSERT_EQ(makeseekable(hd), 0);
    EXPECT_EQ(hd->lineoffsets[3], 2048 + 4 * w * 3);
    EXPECT_EQ(seekline(hd, 4), 0);
    EXPECT_EQ(hd->seekable, 1);
    EXPECT_EQ(showheader(hd), 0);
    EXPECT_TRUE(lib.posted("   Orientation: Line: left -> right; Page: top -> bottom\n"));
    EXPECT_TRUE(lib.posted(" Perfs offset: <unspecified>\n"));
    closeimg(hd);

    if (!kxtest::have_program("stream")) GTEST_SKIP() << "ImageMagick missing";
    // ImageMagick's stream tool hands out the code values, scaled to bytes.
    auto r = kxtest::run_shell("stream -map rgb -storage-type char " + shell_quote("cin:" + (dir / "c")) + " -");
    ASSERT_EQ(r.status, 0);
    ASSERT_EQ(r.output.size(), size_t(w) * h * 3);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                EXPECT_NEAR((unsigned char)r.output[(size_t(y) * w + x) * 3 + c], p.at(x, y, c), 1) << x << "," << y;
}

TEST(CineonDriver, ReadsOtherOrientationsCellsAndDesignators)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("cin");
    struct Case {
        const char* why;
        Bytes file;
        int order;
        std::vector<uint32_t> lines;   // in file order
    };
    // 2 x 2, three 10-bit channels in 32-bit cells; values v * 4.
    auto cells = [](Bytes b, std::vector<std::vector<unsigned>> px) {
        size_t at = 2048;
        for (auto& v : px) {
            b.be32(at, (v[0] * 4) << 22 | (v[1] * 4) << 12 | (v[2] * 4) << 2);
            at += 4;
        }
        return b;
    };
    std::vector<std::vector<unsigned>> four = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {10, 11, 12}};
    // 16-bit right-justified cells holding 10-bit values, one channel a cell.
    Bytes words = cin_header(2, 1, 3, 10, 4, 0);
    for (int i = 0; i < 6; ++i) words.be16(2048 + 2 * i, (i + 1) * 40);
    // Designator 0 (black and white) first: read and dropped.
    Bytes bw = cin_header(1, 1, 2, 16, 3, 0);
    bw.u8(196 + 1, 0).u8(196 + 28 + 1, 2).be16(2048, 0x1234).be16(2050, 0x5600);
    // Bit 7: values run on across pixels and lines: 8-bit in 32-bit cells.
    Bytes many = cin_header(1, 2, 2, 8, 0x80 | 5, 0);
    many.be32(2048, 0x0A141E28);
    std::vector<Case> cases = {
        {"odd orientation: bottom row first", cells(cin_header(2, 2, 3, 10, 5, 1), four), 1,
         {rgba(1, 2, 3, 255), rgba(4, 5, 6, 255), rgba(7, 8, 9, 255), rgba(10, 11, 12, 255)}},
        {"orientation 2 mirrors lines", cells(cin_header(2, 2, 3, 10, 5, 2), four), 2,
         {rgba(4, 5, 6, 255), rgba(1, 2, 3, 255), rgba(10, 11, 12, 255), rgba(7, 8, 9, 255)}},
        {"orientation 8 stores nothing", cells(cin_header(2, 2, 3, 10, 5, 8), four), 2, {0, 0, 0, 0}},
        {"no industry header", cells(cin_header(2, 2, 3, 10, 5, 0, false), four), 2,
         {rgba(1, 2, 3, 255), rgba(4, 5, 6, 255), rgba(7, 8, 9, 255), rgba(10, 11, 12, 255)}},
        {"16-bit cells", words, 2, {rgba(10, 20, 30, 255), rgba(40, 50, 60, 255)}},
        {"black-and-white channel dropped", bw, 2, {rgba(0, 0x56, 0, 255)}},
        {"many pixels a cell", many, 2, {rgba(10, 20, 0, 255), rgba(30, 40, 0, 255)}},
    };
    for (auto& c : cases) {
        std::string path = dir / "f";
        ASSERT_TRUE(kxtest::write_file(path, c.file.str()));
        imghandle* h = openimg(path.c_str());
        ASSERT_NE(h, nullptr) << c.why;
        EXPECT_EQ(h->order, c.order) << c.why;
        EXPECT_EQ(drvtest::read_lines8(h), c.lines) << c.why;
        closeimg(h);
    }
}

TEST(CineonDriver, RefusesWhatItCannotRead)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("cin");
    Bytes differ = cin_header(2, 2, 3, 10, 5, 0);
    differ.be32(196 + 28 + 4, 3);
    struct Case {
        Bytes file;
        const char* message;
    };
    std::vector<Case> cases = {
        {Bytes(100), "Cineon: Failed to read generic header.\n"},
        {[] { Bytes b = cin_header(2, 2, 3, 10, 5, 0); b.be32(0, 0x12345678); return b; }(),
         "Cineon: Bad magic. Is this a DPX file?\n"},
        {cin_header(2, 2, 3, 10, 5, 0, true, 2), "Cineon: Only pixel or line channel interleave is supported.\n"},
        {cin_header(2, 2, 3, 10, 0, 0), "Cineon: Bit field packed data is not supported.\n"},
        {cin_header(2, 2, 3, 10, 7, 0), "Cineon: Unknown field packing code.\n"},
        {differ, "Cineon: Channels differ in bits or resolution. This is not supported.\n"},
        {cin_header(2, 2, 3, 12, 1, 0), "Cineon: Cell size smaller than field size! Burble!\n"},
        {cin_header(2, 2, 3, 0, 5, 0), "Cineon: Cell size smaller than field size! Burble!\n"},
        {cin_header(2, 2, 9, 10, 5, 0), "Cineon: Channel count 9 is not supported.\n"},
    };
    for (auto& c : cases) {
        lib.clear();
        ASSERT_TRUE(kxtest::write_file(dir / "bad", c.file.str()));
        EXPECT_EQ(openimg((dir / "bad").c_str()), nullptr) << c.message;
        EXPECT_TRUE(lib.posted(c.message)) << c.message;
    }
    // A file cut inside its data, or claiming more than the size limit, is
    // refused before anything is allocated for it.
    Bytes cut = cin_header(2, 2, 3, 10, 5, 0);
    cut.be32(2048, 0);   // one of four cells
    Bytes huge = cin_header(32767, 65535, 3, 10, 5, 0);
    huge.be32(8188, 0);
    for (Case c : {Case{cut, "Cineon: File is shorter than its header says.\n"},
                    Case{huge, "Cineon: Picture of 32767 x 65535 pixels is too large.\n"}}) {
        lib.clear();
        ASSERT_TRUE(kxtest::write_file(dir / "cut", c.file.str()));
        EXPECT_EQ(openimg((dir / "cut").c_str()), nullptr) << c.message;
        EXPECT_TRUE(lib.posted(c.message)) << c.message;
    }
}

// ImageMagick leaves every channel designator 0: the channels are then red,
// green and blue in header order, not dropped. (Its values are log-encoded;
// the reader hands over the file's code values, read here from the cells.)
TEST(CineonDriver, ReadsUndesignatedChannelsInHeaderOrder)
{
    if (!kxtest::have_program("convert")) GTEST_SKIP() << "ImageMagick missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("cin");
    imgtest::Picture p = imgtest::pattern(5, 3, 255, false);
    ASSERT_TRUE(imgtest::write_pnm(dir / "p.ppm", p, 255));
    std::string cin = dir / "im";
    ASSERT_EQ(kxtest::run_shell("convert " + shell_quote(dir / "p.ppm") + " -depth 10 cin:" + shell_quote(cin)).status,
              0);
    std::string bytes = kxtest::read_file(cin);
    ASSERT_EQ(bytes.size(), 2048u + 15 * 4);
    ASSERT_EQ(bytes[196 + 1] | bytes[196 + 28 + 1] | bytes[196 + 56 + 1], 0) << "designators all 0";
    imgtest::Picture got;
    ASSERT_TRUE(imgtest::read_picture8(cin, got));
    ASSERT_EQ(got.width * 10 + got.height, 53);
    int lit = 0;
    for (int i = 0; i < 15; ++i) {
        uint32_t cell = uint32_t(uint8_t(bytes[2048 + 4 * i])) << 24 | uint32_t(uint8_t(bytes[2049 + 4 * i])) << 16 |
                        uint32_t(uint8_t(bytes[2050 + 4 * i])) << 8 | uint8_t(bytes[2051 + 4 * i]);
        for (int c = 0; c < 3; ++c) {
            int want = int(cell >> (22 - 10 * c) & 0x3FF) >> 2;
            EXPECT_NEAR(got.at(i % 5, i / 5, c), want, 1) << "pixel " << i << " channel " << c;
            lit += want > 0;
        }
    }
    EXPECT_GT(lit, 30);
}

// ImageMagick writes 8-bit Cineon files with 32-bit cells whose packing code
// says one pixel a cell, yet packs the values of a line one after another,
// four to a cell, each line starting a new cell: 15 bytes of a 5-pixel line
// and one byte to fill its last cell. The reader takes that layout when the
// file holds exactly it and too little for the one its code names; the code
// values come out as ImageMagick's own stream tool reads them. A file cut
// short of both layouts is still refused.
TEST(CineonDriver, ReadsImageMagicksEightBitFiles)
{
    if (!kxtest::have_program("convert") || !kxtest::have_program("stream")) GTEST_SKIP() << "ImageMagick missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("cin");
    struct Case {
        int width, height;
    } cases[] = {{5, 3}, {4, 2}, {7, 6}, {1, 1}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        imgtest::Picture p = imgtest::pattern(c.width, c.height, 255, false);
        ASSERT_TRUE(imgtest::write_pnm(dir / "p.ppm", p, 255));
        const std::string cin = dir / "im8";
        ASSERT_EQ(kxtest::run_shell("convert " + shell_quote(dir / "p.ppm") + " -depth 8 cin:" + shell_quote(cin)).status,
                  0);
        const std::string bytes = kxtest::read_file(cin);
        ASSERT_EQ(bytes.size(), 2048u + size_t(c.height) * ((size_t(c.width) * 3 + 3) / 4 * 4)) << "layout as described";
        auto r = kxtest::run_shell("stream -map rgb -storage-type char " + shell_quote("cin:" + cin) + " -");
        ASSERT_EQ(r.status, 0);
        ASSERT_EQ(r.output.size(), size_t(c.width) * c.height * 3);
        imgtest::Picture got;
        ASSERT_TRUE(imgtest::read_picture8(cin, got));
        ASSERT_EQ(got.width, c.width);
        ASSERT_EQ(got.height, c.height);
        for (int y = 0; y < c.height; ++y)
            for (int x = 0; x < c.width; ++x) {
                for (int ch = 0; ch < 3; ++ch)
                    ASSERT_EQ(got.at(x, y, ch), (unsigned char)r.output[(size_t(y) * c.width + x) * 3 + ch])
                        << x << "," << y << " channel " << ch;
                ASSERT_EQ(got.at(x, y, 3), 255);
            }
        // One byte short of the packed lines: neither layout is there.
        ASSERT_TRUE(kxtest::write_file(cin, bytes.substr(0, bytes.size() - 1)));
        int w = 0, h = 0;
        EXPECT_EQ(readbuf(cin.c_str(), &w, &h), nullptr);
    }
}
