// tkx flow-field files: the exact layout written, the reader in both byte
// orders, orientation, and refusal of truncated or lying files.
#include "imagetest.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace imagetest;

namespace {

// The cast to uint8_t comes first because char may be signed: a byte such as 0xF0 would otherwise
// extend its sign over the upper bits. The caller must keep at + 1 inside the string.
uint16_t le16(const std::string& s, size_t at) { return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8); }
// The high half is widened to unsigned 32 bits before the shift, since shifting it as an int could
// overflow.
uint32_t le32(const std::string& s, size_t at) { return le16(s, at) | uint32_t(le16(s, at + 2)) << 16; }
// Overwrites two bytes in place, low byte first, and never lengthens the string, so patched files
// keep their size and offsets.
void put16(std::string& s, size_t at, uint16_t v) {
    s[at] = char(v & 0xff);
    s[at + 1] = char(v >> 8);
}
// The low half goes first, matching le32.
void put32(std::string& s, size_t at, uint32_t v) {
    put16(s, at, uint16_t(v));
    put16(s, at + 2, uint16_t(v >> 16));
}

// Offset of the directory entry with the given tag in one of our files.
size_t entry_at(const std::string& file, uint16_t tag) {
    // Assumes the directory stands at offset 8, where our writer puts it: a 16-bit entry count,
    // then entries of 12 bytes from offset 10.
    for (size_t i = 0; i < le16(file, 8); ++i)
        if (le16(file, 10 + 12 * i) == tag) return 10 + 12 * i;
    // No entry can start at 0, so 0 means not found. Callers add to the result without checking
    // it, so they must ask for a tag the file contains; otherwise a patch lands in the header.
    return 0;
}

// The same arguments give the same samples on each run. Float values lie from -20 up to but not
// including 20; integer types cover their full range, except that the modulus leaves out
// 4294967295 for 32 bits.
Image random_image(int w, int h, int c, int type, unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<double> v(size_t(w) * h * c);
    for (double& x : v) {
        if (type == IMAGE_TYPE_FLOAT) x = (double(rng()) / 4294967296.0 - 0.5) * 40.0;   // flow-like values
        else x = double(rng() % (type == IMAGE_TYPE_U8 ? 256u : type == IMAGE_TYPE_U16 ? 65536u : 4294967295u));
    }
    return make(w, h, c, type, v);
}

std::string write_tkx(const kxtest::TempDir& dir, const std::string& name, image_data* img) {
    std::string path = dir / name;
    // A failed write is recorded against the calling test but does not stop it; the path is
    // returned either way.
    EXPECT_TRUE(image_write_file(path.data(), img, false));
    return path;
}

}  // namespace

// The layout adds up as follows: an 8-byte header, a 2-byte entry count, 15 entries of 12 bytes up
// to 190, the 4-byte link to a next directory, four bit counts from 194, two 8-byte resolutions
// from 202, and the pixels from 218. The pixel block takes 64 * 32 * 4 * 4 = 32768 bytes, so the
// file has 32986.
TEST(TkxFile, LayoutOfAFloatFlowField) {
    kxtest::TempDir dir;
    Image img = random_image(64, 32, 4, IMAGE_TYPE_FLOAT, 1);
    std::string path = write_tkx(dir, "flow.tkx", img.get());
    std::string file = kxtest::read_file(path);
    ASSERT_EQ(file.size(), 32986u);
    // The explicit length keeps the zero byte, which would otherwise end the string after three
    // characters.
    EXPECT_EQ(file.substr(0, 4), std::string("II\x2a\0", 4));
    EXPECT_EQ(le32(file, 4), 8u);
    EXPECT_EQ(le16(file, 8), 15);
    EXPECT_EQ(le32(file, 190), 0u) << "one directory";
    // The substring runs to the end of the file, so this also shows that nothing follows the
    // pixels.
    EXPECT_EQ(file.substr(218), raw(img.get())) << "pixels as in memory, at 210 + 2c";

    // Every entry: tag, type, count, value.
    struct Entry {
        uint16_t tag, type;
        uint32_t count, value;
    } expect[] = {
        {256, 3, 1, 64},  {257, 3, 1, 32},   {258, 3, 4, 194},     {259, 3, 1, 1},
        {262, 3, 1, 2},   {273, 4, 1, 218},  {274, 3, 1, 4},       {277, 3, 1, 4},
        {278, 3, 1, 32},  {279, 4, 1, 32768}, {282, 5, 1, 202},    {283, 5, 1, 210},
        {284, 3, 1, 1},   {296, 3, 1, 2},    {44411, 3, 1, 3},
    };
    for (size_t i = 0; i < 15; ++i) {
        // Within an entry the tag is at 0, the type at 2, the count at 4 and the value at 8. A
        // single SHORT fills only the low half of the value, so reading it as 32 bits also checks
        // that the other half is zero.
        size_t at = 10 + 12 * i;
        EXPECT_EQ(le16(file, at), expect[i].tag) << i;
        EXPECT_EQ(le16(file, at + 2), expect[i].type) << i;
        EXPECT_EQ(le32(file, at + 4), expect[i].count) << i;
        EXPECT_EQ(le32(file, at + 8), expect[i].value) << i;
    }
    // Four 16-bit counts need 8 bytes and do not fit in the 4-byte value field, so entry 258 holds
    // their offset, 194.
    for (int c = 0; c < 4; ++c) EXPECT_EQ(le16(file, 194 + 2 * c), 32);
    // A resolution is a fraction of two 32-bit numbers, here 300 / 1.
    EXPECT_EQ(le32(file, 202), 300u);
    EXPECT_EQ(le32(file, 206), 1u);

    int w, h, c, t;
    ASSERT_TRUE(image_read_file_info(path.data(), w, h, c, t));
    EXPECT_EQ(std::vector<int>({w, h, c, t}), (std::vector<int>{64, 32, 4, IMAGE_TYPE_FLOAT}));
    Image back(image_read_file(path.data()));
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_samples(img.get(), back.get()));
    // This overload fills an image the caller has already made, whose shape and sample type must
    // match the file.
    Image into = make(64, 32, 4, IMAGE_TYPE_FLOAT);
    ASSERT_TRUE(image_read_file(path.data(), into.get()));
    EXPECT_TRUE(same_samples(img.get(), into.get()));
    // A 32-bit integer image of this shape has just as many bytes as the float one, so a check of
    // sizes alone would let it through.
    Image wrong = make(64, 32, 4, IMAGE_TYPE_U32);
    EXPECT_FALSE(image_read_file(path.data(), wrong.get())) << "another sample type";

    // An independent reader confirms the same entries where the program is installed; without it
    // this step is skipped.
    if (kxtest::have_program("tiffdump")) {
        auto dump = kxtest::run({"tiffdump", path}, true);
        for (const char* text : {"ImageWidth (256) SHORT (3) 1<64>", "ImageLength (257) SHORT (3) 1<32>",
                                 "BitsPerSample (258) SHORT (3) 4<32 32 32 32>", "StripOffsets (273) LONG (4) 1<218>",
                                 "Orientation (274) SHORT (3) 1<4>", "StripByteCounts (279) LONG (4) 1<32768>",
                                 "44411 (0xad7b) SHORT (3) 1<3>"})
            EXPECT_NE(dump.output.find(text), std::string::npos) << text << "\n" << dump.output;
    }
}

TEST(TkxFile, OtherShapesAndTypes) {
    kxtest::TempDir dir;
    // One 16-bit channel: the bit count inline, grey, pixels at 212.
    Image grey = random_image(5, 3, 1, IMAGE_TYPE_U16, 2);
    std::string file = kxtest::read_file(write_tkx(dir, "g.tkx", grey.get()));
    // A single bit count fits in the entry, so the value is 16 itself and not an offset.
    EXPECT_EQ(le32(file, entry_at(file, 258) + 8), 16u);
    EXPECT_EQ(le16(file, entry_at(file, 262) + 8), 1);
    EXPECT_EQ(le32(file, entry_at(file, 273) + 8), 212u);
    // 5 * 3 samples of 2 bytes make 30.
    EXPECT_EQ(file.size(), 212u + 30);

    for (int type : {IMAGE_TYPE_U8, IMAGE_TYPE_U16, IMAGE_TYPE_U32, IMAGE_TYPE_FLOAT})
        for (int c : {1, 2, 3, 7, 32}) {
            // Type and channel count both enter the seed, so each combination gets its own
            // samples. 32 channels is the most a file may hold, and 33 is refused below.
            Image img = random_image(6, 5, c, type, unsigned(type * 100 + c));
            std::string path = write_tkx(dir, "t.tkx", img.get());
            Image back(image_read_file(path.data()));
            ASSERT_TRUE(back) << "type " << type << " channels " << c;
            EXPECT_TRUE(same_samples(img.get(), back.get())) << "type " << type << " channels " << c;
        }
    Image wide = make(2, 2, 33, IMAGE_TYPE_U8);
    std::string path = dir / "wide.tkx";
    EXPECT_FALSE(image_write_file(path.data(), wide.get(), false)) << "more channels than a tkx holds";

    // Without the private tag a 32-bit file is float.
    Image u32 = random_image(4, 4, 2, IMAGE_TYPE_U32, 9);
    path = write_tkx(dir, "u.tkx", u32.get());
    file = kxtest::read_file(path);
    // Changing the tag number hides the entry while the size and all offsets stay valid.
    put16(file, entry_at(file, 44411), 44410);
    kxtest::write_file(path, file);
    Image back(image_read_file(path.data()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, IMAGE_TYPE_FLOAT);
    // The bytes are compared, not the samples, because the same 32 bits mean other numbers once
    // they are read as float.
    EXPECT_EQ(raw(back.get()), raw(u32.get()));
}

// Our files are written with orientation 4, rows from the bottom up as in memory. A file marked 1
// starts at the top, so the reader must reverse the rows: (1, 2), (3, 4), (5, 6) become (5, 6),
// (3, 4), (1, 2).
TEST(TkxFile, OrientationTopFirstIsTurned) {
    kxtest::TempDir dir;
    Image img = make(2, 3, 1, IMAGE_TYPE_U8, {1, 2, 3, 4, 5, 6});
    std::string path = write_tkx(dir, "o.tkx", img.get());
    std::string file = kxtest::read_file(path);
    size_t orient = entry_at(file, 274);

    std::string top = file;
    // The value sits 8 bytes into the entry, and as a SHORT it needs only its two low bytes
    // replaced.
    put16(top, orient + 8, 1);
    kxtest::write_file(path, top);
    Image a(image_read_file(path.data()));
    ASSERT_TRUE(a);
    EXPECT_EQ(samples(a.get()), (std::vector<double>{5, 6, 3, 4, 1, 2}));

    std::string absent = file;
    // This overwrites the tag itself, not the value. The tags are then no longer in ascending
    // order, and the reader must still find the entries that follow.
    put16(absent, orient, 999);   // no Orientation tag: top first
    kxtest::write_file(path, absent);
    Image b(image_read_file(path.data()));
    ASSERT_TRUE(b);
    EXPECT_EQ(samples(b.get()), (std::vector<double>{5, 6, 3, 4, 1, 2}));
}

// A big-endian file of our layout, and one with two strips, built by Python
// from the pixel block; both must read back as the image.
TEST(TkxFile, BigEndianFilesFromPython) {
    kxtest::TempDir dir;
    struct Case {
        int type, c;
        const char* dtype;
    } cases[] = {{IMAGE_TYPE_FLOAT, 4, "f4"}, {IMAGE_TYPE_U16, 3, "u2"}, {IMAGE_TYPE_U32, 1, "u4"}, {IMAGE_TYPE_U8, 2, "u1"}};
    for (const Case& k : cases) {
        Image img = random_image(7, 6, k.c, k.type, unsigned(k.c));
        // The block is little-endian as raw() gives it; the script swaps each sample to big-endian
        // by its own width.
        kxtest::write_file(dir / "block.bin", raw(img.get()));
        // In a big-endian entry a single SHORT occupies the first two value bytes, followed by two
        // zero bytes. With two strips, the arrays of offsets and byte counts follow the pixels.
        // For 4 float channels the pixels start at 218 and take 672 bytes, so the strips start at
        // 218 and 554, the offset array at 890 and the count array at 898.
        std::string script = std::string("import struct\n") +
            "w, h, c, typ, dt = 7, 6, " + std::to_string(k.c) + ", " + std::to_string(k.type) + ", '" + k.dtype + "'\n"
            "px = np.fromfile(D + '/block.bin', dtype='<' + dt).astype('>' + dt).tobytes()\n"
            "bits = 8 * np.dtype(dt).itemsize\n"
            "def build(strips):\n"
            "    rps = h // strips\n"
            "    pix = 210 + 2 * c\n"
            "    arrays = pix + len(px)\n"
            "    chunk = len(px) // strips\n"
            "    def e(tag, typ_, count, value):\n"
            "        if typ_ == 3 and count == 1:\n"
            "            return struct.pack('>HHIHH', tag, typ_, count, value, 0)\n"
            "        return struct.pack('>HHII', tag, typ_, count, value)\n"
            "    so = e(273, 4, 1, pix) if strips == 1 else e(273, 4, strips, arrays)\n"
            "    sb = e(279, 4, 1, len(px)) if strips == 1 else e(279, 4, strips, arrays + 4 * strips)\n"
            // Two SHORT counts fit the value field, so there the offset
            // stands where a SHORT value would, as our writer puts it.
            "    bps = e(258, 3, 1, bits) if c == 1 else (struct.pack('>HHIHH', 258, 3, 2, 194, 0) if c == 2\n"
            "          else struct.pack('>HHII', 258, 3, c, 194))\n"
            "    ents = [e(256, 3, 1, w), e(257, 3, 1, h), bps, e(259, 3, 1, 1), e(262, 3, 1, 1 if c == 1 else 2),\n"
            "            so, e(274, 3, 1, 4), e(277, 3, 1, c), e(278, 3, 1, rps), sb,\n"
            "            struct.pack('>HHII', 282, 5, 1, 194 + 2 * c), struct.pack('>HHII', 283, 5, 1, 202 + 2 * c),\n"
            "            e(284, 3, 1, 1), e(296, 3, 1, 2), e(44411, 3, 1, typ)]\n"
            "    out = b'MM' + struct.pack('>HI', 42, 8) + struct.pack('>H', 15) + b''.join(ents) + struct.pack('>I', 0)\n"
            "    out += struct.pack('>' + 'H' * c, *([bits] * c)) + struct.pack('>IIII', 300, 1, 300, 1)\n"
            "    assert len(out) == pix\n"
            "    out += px\n"
            "    if strips > 1:\n"
            "        out += struct.pack('>' + 'I' * strips, *[pix + i * chunk for i in range(strips)])\n"
            "        out += struct.pack('>' + 'I' * strips, *([chunk] * strips))\n"
            "    return out\n"
            "open(D + '/be1.tkx', 'wb').write(build(1))\n"
            "open(D + '/be2.tkx', 'wb').write(build(2))\n";
        bool ok = false;
        std::string out = numpy(dir, script, &ok);
        ASSERT_TRUE(ok) << out;
        // The first file holds one strip of 6 rows, the second two strips of 3 rows, which the
        // reader must join in order.
        for (const char* name : {"be1.tkx", "be2.tkx"}) {
            std::string path = dir / name;
            Image back(image_read_file(path.data()));
            ASSERT_TRUE(back) << name << " type " << k.type;
            EXPECT_TRUE(same_samples(img.get(), back.get())) << name << " type " << k.type;
        }
    }
}

TEST(TkxFile, TruncatedOrLyingFilesAreRefused) {
    kxtest::TempDir dir;
    Image img = random_image(8, 4, 4, IMAGE_TYPE_U16, 4);
    // 8 * 4 * 4 samples of 2 bytes make 256 bytes of pixels, placed after the 218 bytes that four
    // channels need.
    std::string good = kxtest::read_file(write_tkx(dir, "good.tkx", img.get()));
    ASSERT_EQ(good.size(), 218u + 256);

    // Works on a copy, so each case differs from the good file in one place only. The upper half
    // of the value field stays as it was, which suits SHORT entries.
    auto patched16 = [&](uint16_t tag, uint16_t v) {
        std::string f = good;
        put16(f, entry_at(f, tag) + 8, v);
        return f;
    };
    // For LONG entries, where the whole 4-byte value is replaced.
    auto patched32 = [&](uint16_t tag, uint32_t v) {
        std::string f = good;
        put32(f, entry_at(f, tag) + 8, v);
        return f;
    };
    // The large values test the arithmetic of the bounds check: 218 + 0xFFFFFFF0 wraps to 202 in
    // 32 bits, and 0xFFFFFF00 + 256 wraps to 0, so both would seem to lie inside the 474 bytes.
    // The offset 300 fails without wrapping, as 300 + 256 = 556 passes the end.
    struct Case {
        std::string bytes;
        const char* why;
    } cases[] = {
        {good.substr(0, 6), "cut inside the header"},
        {good.substr(0, 100), "cut inside the directory"},
        {good.substr(0, 200), "cut before the bit counts"},
        {good.substr(0, 218 + 100), "cut inside the pixels"},
        {good.substr(0, good.size() - 1), "one pixel byte short"},
        {[&] { std::string f = good; f[0] = 'X'; return f; }(), "bad byte order"},
        {[&] { std::string f = good; put16(f, 2, 43); return f; }(), "bad magic"},
        {[&] { std::string f = good; put32(f, 4, 0); return f; }(), "no directory"},
        {[&] { std::string f = good; put32(f, 4, 100000); return f; }(), "directory past the end"},
        {[&] { std::string f = good; put16(f, 8, 60000); return f; }(), "entry count beyond the file"},
        {[&] { std::string f = good; put32(f, 190, 8); return f; }(), "a second directory"},
        {patched16(259, 5), "compression 5"},
        {patched16(262, 3), "palette photometric"},
        {patched16(284, 2), "planar configuration 2"},
        {[&] { std::string f = good; put16(f, 196, 8); return f; }(), "bit counts 16 and 8 mixed"},
        {patched16(258, 0), "bit counts read from the wrong place"},
        {patched16(277, 40), "more than 32 samples"},
        {patched16(277, 0), "no samples"},
        {patched16(256, 0), "width 0"},
        {patched16(278, 0), "RowsPerStrip 0"},
        {patched32(279, 256 + 1), "strip larger than the pixel block"},
        {patched32(279, 128), "strip smaller than the pixel block"},
        {patched32(279, 0xFFFFFFF0u), "strip byte count wraps"},
        {patched32(273, 0xFFFFFF00u), "strip offset past the end"},
        {patched32(273, 300), "strip runs past the end"},
        {patched16(278, 1), "four strips announced, one given"},
        {[&] { std::string f = good; put32(f, entry_at(f, 258) + 4, 33); return f; }(), "more bit counts than samples"},
        {[&] { std::string f = good; put16(f, entry_at(f, 256), 300); return f; }(), "no ImageWidth"},
    };
    std::string path = dir / "bad.tkx";
    for (const Case& k : cases) {
        kxtest::write_file(path, k.bytes);
        // The values start at 1 so that a sum of 0 shows the reader has reset them on failure and
        // not merely left them alone.
        int w = 1, h = 1, c = 1, t = 1;
        EXPECT_FALSE(image_read_file_info(path.data(), w, h, c, t)) << k.why;
        EXPECT_EQ(w + h + c + t, 0) << k.why;
        // The pointer is raw here, so it is deleted by hand; this frees the image if a bad file is
        // accepted after all, and is given null otherwise.
        image_data* back = image_read_file(path.data());
        EXPECT_EQ(back, nullptr) << k.why;
        image_data_delete(back);
        // The shape and type are those of the good file, so a refusal must come from the damage
        // and not from a mismatch with the target.
        Image into = make(8, 4, 4, IMAGE_TYPE_U16);
        EXPECT_FALSE(image_read_file(path.data(), into.get())) << k.why;
    }
    // Written to the same path, the good bytes must load, which shows that the refusals above were
    // due to the changes.
    kxtest::write_file(path, good);
    Image back(image_read_file(path.data()));
    ASSERT_TRUE(back) << "the untouched file still reads";
    EXPECT_TRUE(same_samples(img.get(), back.get()));
}

// A flow field that cannot be written whole (a full disk, here a file-size
// limit) leaves the earlier field as it was and reports the failure.
TEST(TkxFile, AFailedWriteKeepsTheEarlierField) {
    kxtest::TempDir dir;
    Image first = random_image(16, 12, 4, IMAGE_TYPE_FLOAT, 7);
    std::string path = write_tkx(dir, "flowa_0001.tkx", first.get());
    std::string before = kxtest::read_file(path);
    // Same shape, so the file would have the same size; the other seed gives other pixels, so even
    // a partly overwritten file would differ from the first.
    Image second = random_image(16, 12, 4, IMAGE_TYPE_FLOAT, 8);
    {
        // The full file has 218 + 3072 = 3290 bytes, so the limit of 1645 strikes in the middle of
        // the pixels, after a complete header and directory. The inner block ends the limit before
        // the file is checked.
        kxtest::ScopedFileSizeLimit limit(before.size() / 2);
        EXPECT_FALSE(image_write_file(path.data(), second.get(), false));
    }
    // Comparing inside EXPECT_TRUE keeps the binary contents out of the failure message.
    EXPECT_TRUE(kxtest::read_file(path) == before);
}
