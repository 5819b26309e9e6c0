// The Targa driver and codec: round trips raw and run-length coded, our files
// read by ImageMagick and netpbm, theirs read by us, and hand-built files
// for what the tools do not write (16-bit pixels, odd origins, damage).
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"
#include "libtarga.h"
#include "peer_oracle.h"

using imgtest::Library;
using imgtest::Picture;
using peer::q;

namespace {

// The peer tests need all three programs and skip as a whole when one is missing: convert comes
// from ImageMagick, the other two from netpbm.
bool have_tools()
{
    return kxtest::have_program("convert") && kxtest::have_program("tgatoppm") && kxtest::have_program("pamtotga");
}

// A TGA header followed by the given bytes.
std::vector<uint8_t> tga(int type, int width, int height, int depth, int descriptor, std::vector<uint8_t> data,
                         std::vector<uint8_t> map = {}, int map_entries = 0, int map_bits = 0)
{
    // The header is 18 bytes and starts as zeros, so fields not set below stay zero, among them
    // the ID length, the first map index and the image origin. With no ID field, the map begins at
    // byte 18 and the pixels follow it directly.
    std::vector<uint8_t> b(18, 0);
    // The map flag and entry count come from map_entries, not from the size of map, so a case can
    // claim more than it supplies. The "short map" case below claims two 24-bit entries, 6 bytes,
    // and gives 2.
    b[1] = map_entries ? 1 : 0;
    b[2] = uint8_t(type);
    b[5] = uint8_t(map_entries);
    b[6] = uint8_t(map_entries >> 8);
    b[7] = uint8_t(map_bits);
    // Sizes are little-endian: the cast keeps the low byte and the shift gives the high one, so
    // 1000 (0x03E8) is stored as E8 03.
    b[12] = uint8_t(width);
    b[13] = uint8_t(width >> 8);
    b[14] = uint8_t(height);
    b[15] = uint8_t(height >> 8);
    b[16] = uint8_t(depth);
    b[17] = uint8_t(descriptor);
    b.insert(b.end(), map.begin(), map.end());
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

}  // namespace

TEST(TargaDriver, RoundTripsRawAndRunLengthAtBothDepths)
{
    Library lib;
    kxtest::TempDir dir;
    // A null compress removes the key, which tests the default. That default must give the same
    // raw type as "no".
    struct Case {
        const char* compress;   // null: key absent
        int bits;
        int type;               // image type byte written
    } cases[] = {{nullptr, 8, 2}, {"no", 16, 2}, {"yes", 8, 10}, {"yes", 16, 10}};
    for (const auto& c : cases) {
        if (c.compress)
            setkeyval("IMGIO_TARGA_COMPRESS", c.compress);
        else
            deletekeyval("IMGIO_TARGA_COMPRESS");
        setimageformat("targa2");
        Picture p = imgtest::pattern(131, 7, c.bits == 16 ? 65535 : 255, true);
        // A long run crossing the 128-pixel packet limit.
        for (int x = 0; x < 130; ++x)
            for (int k = 0; k < 4; ++k) p.at(x, 3, k) = p.at(0, 3, k);
        std::string path = dir / ("rt" + std::to_string(c.bits) + (c.compress ? c.compress : "") + ".tga");
        ASSERT_TRUE(imgtest::write_picture(path, p, c.bits));
        // Byte 2 of the header is the image type, 2 for raw and 10 for run-length true colour. The
        // pixels come back the same either way, so this check alone shows that the key took
        // effect.
        EXPECT_EQ(uint8_t(peer::bytes_of(path)[2]), c.type);
        Picture back;
        ASSERT_TRUE(imgtest::read_picture16(path, back));
        // The file keeps 8 bits a channel, and a 16-bit read puts them in the high byte with a
        // zero low byte. A 16-bit 0x1234 therefore returns as 0x1200, and an 8-bit 0x12 also as
        // 0x1200, not 0x1212.
        Picture want = p;
        if (c.bits == 16)
            for (auto& v : want.rgba) v = uint16_t(v & 0xFF00);
        else
            for (auto& v : want.rgba) v = uint16_t(v << 8);
        EXPECT_TRUE(peer::same_pixels(back, want)) << c.type << "/" << c.bits;
    }
}

TEST(TargaDriver, PeersReadOurFiles)
{
    if (!have_tools()) GTEST_SKIP() << "ImageMagick or netpbm missing";
    Library lib;
    kxtest::TempDir dir;
    for (const char* compress : {"no", "yes"}) {
        setkeyval("IMGIO_TARGA_COMPRESS", compress);
        setimageformat("targa2");
        Picture p = imgtest::pattern(17, 5, 255, true);
        std::string path = dir / (std::string("ours_") + compress + ".tga");
        ASSERT_TRUE(imgtest::write_picture(path, p, 8));
        // Both commands print a PPM on standard output. The -auto-orient makes convert apply the
        // origin stated in the file, so rows in the wrong order would show as different pixels. A
        // PPM has no alpha, so these peers vouch for colour and placement, not for alpha.
        for (std::string cmd : {"convert " + q(path) + " -auto-orient ppm:-", "tgatoppm " + q(path)}) {
            Picture got;
            int maxval = 0;
            ASSERT_TRUE(peer::pnm_from(cmd, got, maxval)) << cmd;
            EXPECT_TRUE(peer::same_pixels(got, p, false)) << cmd;
        }
    }
}

TEST(TargaDriver, ReadsPeerFixtures)
{
    if (!have_tools()) GTEST_SKIP() << "ImageMagick or netpbm missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("targa2");
    Picture p = imgtest::pattern(11, 6, 255, false);
    Picture mapped = peer::few_colours(11, 6);
    std::string ppm = dir / "in.ppm", mppm = dir / "mapped.ppm";
    ASSERT_TRUE(imgtest::write_pnm(ppm, p, 255));
    ASSERT_TRUE(imgtest::write_pnm(mppm, mapped, 255));
    struct Case {
        std::string command;   // {in} and {out} replaced
        bool mapped;
        int descriptor_origin; // expected origin bits of the fixture, -1 any
    } cases[] = {
        // ImageMagick writes rows in picture order and states the origin
        // from -orient; flipped first, bottom-left is honest too.
        {"convert {in} -orient TopLeft -compress None {out}", false, 1},
        {"convert {in} -flip -orient BottomLeft -compress RLE {out}", false, 0},
        {"convert {in} -type Palette -orient TopLeft -compress RLE {out}", true, 1},
        {"convert {in} -type Palette -flip -orient BottomLeft -compress None {out}", true, 0},
        {"pamtotga -norle {in} > {out}", false, -1},
        {"pamtotga {in} > {out}", false, -1},
        {"pamtotga -cmap {in} > {out}", true, -1},
    };
    int origins_seen = 0;
    for (const auto& c : cases) {
        std::string out = dir / "peer.tga", cmd = c.command;
        // The numbers 4 and 5 are the lengths of "{in}" and "{out}". A new command must contain
        // both placeholders, because the result of find is used unchecked.
        cmd.replace(cmd.find("{in}"), 4, q(c.mapped ? mppm : ppm));
        cmd.replace(cmd.find("{out}"), 5, q(out));
        ASSERT_EQ(kxtest::run_shell(cmd).status, 0) << cmd;
        std::string bytes = peer::bytes_of(out);
        // Bit 5 of the descriptor, byte 17, gives the vertical origin: 0x20 yields 1 for top, and
        // a clear bit yields 0 for bottom.
        int origin = (uint8_t(bytes[17]) >> 5) & 1;
        if (c.descriptor_origin >= 0) {
            EXPECT_EQ(origin, c.descriptor_origin) << cmd;
        }
        // Origin 0 sets bit value 1 and origin 1 sets bit value 2, so 3 at the end means that both
        // kinds of fixture were read.
        origins_seen |= 1 << origin;
        Picture got;
        ASSERT_TRUE(imgtest::read_picture8(out, got)) << cmd;
        EXPECT_TRUE(peer::same_pixels(got, c.mapped ? mapped : p)) << cmd;
    }
    EXPECT_EQ(origins_seen, 3) << "fixtures should cover both origins";
}

// The expected words hold alpha in the top byte, then blue, green and red lowest, while the file
// stores blue first: bytes 1, 2, 3, 4 become 0x04010203. In the 16-bit forms a full 5-bit channel
// of 31 becomes 0xFE. The 0x7FFF case has its one alpha bit clear and is still expected to be
// opaque.
TEST(TargaCodec, DecodesHandBuiltPixelForms)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("targa2");
    std::string path = dir / "f.tga";
    struct Case {
        const char* why;
        std::vector<uint8_t> file;
        // For the top-left case the second stored row comes out first, because the driver starts
        // at the bottom. Descriptor 0x10 instead reverses the columns. In the run case the count
        // byte 0x83 means 3 + 1 = 4 copies, which fill both rows of a 2 x 2 picture.
        std::vector<uint32_t> want;   // rows bottom first, as the driver hands them out
    } cases[] = {
        {"16-bit 0x7FFF with one alpha bit is 5-5-5", tga(2, 1, 1, 16, 1, {0xFF, 0x7F}), {0xFFFEFEFE}},
        {"16-bit without alpha bits is 5-6-5", tga(2, 1, 1, 16, 0, {0x1F, 0x00}), {0xFFFE0000}},
        {"15-bit", tga(2, 1, 1, 15, 0, {0x00, 0x7C}), {0xFF0000FE}},
        {"32-bit keeps stored alpha", tga(2, 1, 1, 32, 8, {1, 2, 3, 4}), {0x04010203}},
        {"32-bit without alpha bits is opaque", tga(2, 1, 1, 32, 0, {1, 2, 3, 4}), {0xFF010203}},
        {"grey is grey", tga(3, 2, 1, 8, 0, {7, 200}), {0xFF070707, 0xFFC8C8C8}},
        {"top-left origin: first stored row is the top", tga(2, 1, 2, 24, 0x20, {1, 1, 1, 2, 2, 2}),
         {0xFF020202, 0xFF010101}},
        {"right-to-left origin", tga(2, 2, 1, 24, 0x10, {1, 1, 1, 2, 2, 2}), {0xFF020202, 0xFF010101}},
        {"run packets may cross rows", tga(10, 2, 2, 24, 0, {0x83, 9, 8, 7}),
         {0xFF090807, 0xFF090807, 0xFF090807, 0xFF090807}},
        {"map index outside the map is black",
         tga(1, 2, 1, 8, 0, {0, 5}, {10, 20, 30}, 1, 24), {0xFF0A141E, 0xFF000000}},
    };
    for (const auto& c : cases) {
        peer::put_bytes(path, c.file);
        imghandle* h = openimg(path.c_str());
        ASSERT_NE(h, nullptr) << c.why;
        std::vector<uint32_t> got;
        std::vector<uint32_t> line(h->width);
        for (int y = 0; y < h->height; ++y) {
            ASSERT_EQ(readline(h, line.data()), 0);
            got.insert(got.end(), line.begin(), line.end());
        }
        closeimg(h);
        EXPECT_EQ(got, c.want) << c.why;
    }
}

TEST(TargaCodec, RefusesBrokenHeaders)
{
    Library lib;
    kxtest::TempDir dir;
    std::string path = dir / "bad.tga";
    // Oversized claims and missing data have different codes: 1000 x 1000 at 24 bits needs
    // 3,000,000 bytes and ends early with 100, while 32767 x 65535 is refused for its size. The
    // cut run-length file holds two whole runs, 8 of 16 pixels, and then one byte of a three-byte
    // pixel.
    struct Case {
        const char* why;
        std::vector<uint8_t> file;
        int code;
    } cases[] = {
        {"short header", {0, 0, 2, 0}, TGA_ERR_BAD_HEADER},
        {"zero width", tga(2, 0, 5, 24, 0, {}), TGA_ERR_BAD_DIMENSIONS},
        {"no data", tga(0, 1, 1, 24, 0, {}), TGA_ERR_NODATA_IMAGE},
        {"unknown type", tga(5, 1, 1, 24, 0, {}), TGA_ERR_BAD_IMAGE_TYPE},
        {"map for grey", tga(3, 1, 1, 8, 0, {0}, {1, 2, 3}, 1, 24), TGA_ERR_COLORMAP_FOR_GRAY},
        {"map entry size", tga(1, 1, 1, 8, 0, {0}, {1, 2, 3}, 1, 12), TGA_ERR_BAD_COLORMAP_ENTRY_SIZE},
        {"short map", tga(1, 1, 1, 8, 0, {}, {1, 2}, 2, 24), TGA_ERR_BAD_COLORMAP},
        {"depth wider than 32 bits", tga(2, 1, 1, 48, 0, {}), TGA_ERR_BAD_DEPTH},
        {"65535 x 65535 claimed by a tiny file", tga(10, 65535, 65535, 32, 8, {0x80, 1, 2, 3, 4}),
         TGA_ERR_TOO_LARGE},
        {"32767 x 65535 claimed by an 8 KB file", tga(2, 32767, 65535, 24, 0, std::vector<uint8_t>(8192)),
         TGA_ERR_TOO_LARGE},
        // Cut short: an error, never a picture padded with zeros.
        {"raw pixels cut short", tga(2, 2, 1, 24, 0, {1, 2, 3}), TGA_ERR_UNEXPECTED_EOF},
        {"raw pixels far past the end", tga(2, 1000, 1000, 24, 0, std::vector<uint8_t>(100)),
         TGA_ERR_UNEXPECTED_EOF},
        {"run-length packets cut short", tga(10, 4, 4, 24, 0, {0x83, 9, 8, 7, 0x83, 1, 2, 3, 0x83, 4}),
         TGA_ERR_UNEXPECTED_EOF},
        {"raw packet cut inside a pixel", tga(10, 2, 1, 24, 0, {0x01, 9, 8, 7, 6, 5}), TGA_ERR_UNEXPECTED_EOF},
    };
    for (const auto& c : cases) {
        peer::put_bytes(path, c.file);
        int w = 0, h = 0;
        EXPECT_EQ(tga_load(path.c_str(), &w, &h, 4), nullptr) << c.why;
        EXPECT_EQ(tga_get_last_error(), c.code) << c.why;
    }
    // A code without a text of its own must still give a printable string.
    EXPECT_STREQ(tga_error_string(99), "unknown error");
    int w, h;
    EXPECT_EQ(tga_load((dir / "absent.tga").c_str(), &w, &h, 4), nullptr);
    EXPECT_STREQ(tga_error_string(tga_get_last_error()), "cannot open file");
    setimageformat("targa2");
    // The same kind of header goes through the driver here: the codec's failure has to surface as
    // a null handle and a posted message.
    peer::put_bytes(path, tga(2, 1, 1, 48, 0, {}));
    EXPECT_EQ(openimg(path.c_str()), nullptr);
    EXPECT_TRUE(lib.posted_containing("ERROR: Failed to open file"));
}

TEST(TargaCodec, RunLengthPacketsFollowTheRowsAndLimits)
{
    Library lib;
    kxtest::TempDir dir;
    std::string path = dir / "p.tga";
    // This writes the pixels and walks the packets from byte 39 on. A count byte with its high bit
    // set is a run followed by one 4-byte pixel; otherwise n whole pixels follow. Ending exactly
    // at the file size shows that no packet is cut and nothing trails the last one.
    auto packets = [&](int width, int height, const std::vector<uint8_t>& rgba) {
        EXPECT_EQ(tga_write_rle(path.c_str(), width, height, rgba.data(), 4), 1);
        std::string b = peer::bytes_of(path);
        std::vector<int> counts;   // + run length, - raw length
        size_t at = 39;
        while (at < b.size()) {
            int c = uint8_t(b[at]);
            int n = (c & 0x7F) + 1;
            counts.push_back(c & 0x80 ? n : -n);
            at += 1 + (c & 0x80 ? 4 : 4 * size_t(n));
        }
        EXPECT_EQ(at, b.size());
        return counts;
    };
    // A packet holds at most 128 pixels, so 129 equal ones give a full run and a lone pixel, which
    // is written raw.
    std::vector<uint8_t> same(129 * 4, 9);
    EXPECT_EQ(packets(129, 1, same), (std::vector<int>{128, -1}));
    // No two neighbours are equal, so the packets are raw. Each row of 130 splits into 128 and 2:
    // the writer starts afresh at a row's start, where packing across rows would give 128, 128 and
    // 4.
    std::vector<uint8_t> alternating(260 * 4);
    for (size_t i = 0; i < 260; ++i) alternating[4 * i] = uint8_t(i & 1);
    EXPECT_EQ(packets(130, 2, alternating), (std::vector<int>{-128, -2, -128, -2}));
    std::vector<uint8_t> tail{1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0};
    EXPECT_EQ(packets(3, 1, tail), (std::vector<int>{-1, 2}));
    std::vector<uint8_t> tail2{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0};
    EXPECT_EQ(packets(3, 1, tail2), (std::vector<int>{-3}));
    // A run starting right after 127 distinct pixels: the 128th joins the raw packet.
    std::vector<uint8_t> edge(130 * 4);
    // Pixels 127, 128 and 129 all hold the value 127. The raw packet has room for one more after
    // the first 127 pixels and takes the first of them, which leaves a run of 2.
    for (size_t i = 0; i < 128; ++i) edge[4 * i] = uint8_t(i);
    edge[4 * 128] = 127;
    edge[4 * 129] = 127;
    EXPECT_EQ(packets(130, 1, edge), (std::vector<int>{-128, 2}));
}

TEST(TargaDriver, FailedWriteIsReported)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("targa2");
    std::vector<uint32_t> px(4, 0xFF102030);
    EXPECT_EQ(writebuf(px.data(), 2, 2, (dir / "missing/dir/x.tga").c_str()), 1);
    // The device exists on Linux; elsewhere this half is passed over. It covers a failure after a
    // successful open, where the missing directory above fails at the open itself.
    if (std::filesystem::exists("/dev/full")) {
        // /dev/full takes the open but refuses every byte.
        imgextoverride("targa2", "");
        EXPECT_EQ(writebuf(px.data(), 2, 2, "/dev/full"), 1);
    }
}
