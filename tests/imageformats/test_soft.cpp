// The Softimage driver: round trips, the mixed run-length packets it
// writes, the pixel ratio, and hand-built files of the other packet kinds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "drvbytes.h"
#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"

extern "C" {
// The type stays incomplete here, so these tests can handle a prototype only through pointers and
// judge it by the bytes it writes.
struct prototypeInfo;
extern int VERSION;
prototypeInfo* prototypeRead(FILE* f);
int prototypeWrite(FILE* f, const prototypeInfo* p);
void prototypeDispose(prototypeInfo** p);
int prototypeInitModel(prototypeInfo** p, int allocate);
int prototypeInitSpline(prototypeInfo** p, int allocate);
}

using drvtest::Bytes;
using drvtest::rgba;
using imgtest::Library;

namespace {

// File and picture headers, then the given channel packets.
Bytes pic_header(int width, int height, const std::vector<unsigned>& packets)
{
    // The headers take 104 bytes, with multi-byte fields high byte first, so the channel packets
    // start at offset 104. Each packet is four bytes: whether another follows, bits per channel,
    // coding (0 raw, 1 pure runs, 2 mixed) and a channel mask (0x80 red, 0xE0 RGB, 0x10 alpha,
    // 0xF0 RGBA).
    Bytes b(104);
    b.append({}).u8(0, 0x53).u8(1, 0x80).u8(2, 0xF6).u8(3, 0x34).text(88, "PICT");
    b.be16(92, width).be16(94, height).be32(96, 0x3F800000).be16(100, 3);
    return b.append(packets);
}

std::string bytes_of(const std::vector<unsigned>& v)
{
    std::string s;
    // Appending one value at a time keeps zero bytes, which would end a string built from a plain
    // literal.
    for (unsigned x : v) s.push_back(char(x));
    return s;
}

}  // namespace

TEST(SoftimageDriver, RoundTripsAtBothDepths)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("softimage");
    for (int bits : {8, 16}) drvtest::expect_round_trip(dir / "rt", bits, 45, 17, 256, true);
}

TEST(SoftimageDriver, WritesMixedRunLengthPackets)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("softimage");
    // The four colours share alpha 9, so the alpha channel of a line is one run however its
    // colours change.
    const uint32_t A = rgba(1, 2, 3, 9), B = rgba(4, 5, 6, 9), C = rgba(7, 8, 9, 9), D = rgba(10, 11, 12, 9);
    std::vector<uint32_t> different(200);
    for (int x = 0; x < 200; ++x) different[x] = rgba(x, 0, 0, 9);
    // A literal's count byte is the number of pixels less one: 127 stands for 128 pixels and 71
    // for 72. One literal holds at most 128, so 200 different pixels need two.
    std::string lit128 = bytes_of({127}), lit72 = bytes_of({71});
    for (int x = 0; x < 128; ++x) lit128 += bytes_of({unsigned(x), 0, 0});
    for (int x = 128; x < 200; ++x) lit72 += bytes_of({unsigned(x), 0, 0});
    struct Case {
        const char* why;
        std::vector<uint32_t> line;
        std::string rgb;
    };
    // Count bytes above 128 are runs of the count less 127: 254 is 127 pixels and 129 is two. A
    // count of 128 puts the length in the next two bytes, high byte first: 1 * 256 + 44 = 300.
    // Unlike a single pixel, a pair is already worth a run, so A B C C D becomes a literal of two,
    // a run of two and a literal of one.
    std::vector<Case> cases = {
        {"300 equal: a long run", std::vector<uint32_t>(300, A), bytes_of({128, 1, 44, 1, 2, 3})},
        {"127 equal: a short run", std::vector<uint32_t>(127, A), bytes_of({254, 1, 2, 3})},
        {"200 different: literals of 128 and 72", different, lit128 + lit72},
        {"A B C C D", {A, B, C, C, D}, bytes_of({1, 1, 2, 3, 4, 5, 6, 129, 7, 8, 9, 0, 10, 11, 12})},
    };
    for (auto& c : cases) {
        int width = int(c.line.size());
        imghandle* h = createimg((dir / "m").c_str(), width, 1, 8);
        ASSERT_NE(h, nullptr);
        ASSERT_EQ(writeline(h, c.line.data()), 0);
        ASSERT_EQ(closeimg(h), 0);
        // The driver adds the .pic extension to the name it is given, both here and when the file
        // is opened again below.
        std::string f = kxtest::read_file(dir / "m.pic");
        // Two chained packets: mixed RGB with 1 for "another follows", then mixed alpha with 0 to
        // end the list. The line data therefore starts at 104 + 8 = 112.
        EXPECT_EQ(f.substr(104, 8), bytes_of({1, 8, 2, 0xE0, 0, 8, 2, 0x10})) << c.why;
        EXPECT_EQ(f.substr(112, c.rgb.size()), c.rgb) << c.why;
        // Alpha is coded apart from the colours and after them. Five pixels give 132, 9; two
        // hundred give 128, 0, 200, 9.
        std::string alpha = width <= 127 ? bytes_of({unsigned(width + 127), 9}) : bytes_of({128, unsigned(width >> 8), unsigned(width & 255), 9});
        // Taking the rest of the file, not a fixed length, also shows that nothing follows the
        // alpha code.
        EXPECT_EQ(f.substr(112 + c.rgb.size()), alpha) << c.why;
        imghandle* r = openimg((dir / "m").c_str());
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(drvtest::read_lines8(r), c.line) << c.why;
        closeimg(r);
    }
}

TEST(SoftimageDriver, PixelRatioFollowsTheShape)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("softimage");
    // 0x3F888889 is the float 1.0667, which equals 4/3 * 576 / 720, and 0x3F800000 is 1.0. The
    // square 512 x 512 picture also gets 1.0, where the same formula would give 1.333.
    for (auto [w, h, bits] : {std::tuple{720, 576, 0x3F888889u}, {640, 480, 0x3F800000u}, {512, 512, 0x3F800000u}}) {
        imghandle* hd = createimg((dir / "r").c_str(), w, h, 8);
        ASSERT_NE(hd, nullptr);
        // No line is written before the close; only the header is looked at.
        closeimg(hd);
        std::string f = kxtest::read_file(dir / "r.pic");
        EXPECT_EQ(drvtest::be32_at(f, 96), bits) << w << "x" << h;
        EXPECT_EQ(f.substr(0, 4), bytes_of({0x53, 0x80, 0xF6, 0x34}));
        EXPECT_EQ(drvtest::be32_at(f, 4), 0x40066666u);
        EXPECT_EQ(f.substr(8, 13), "No comment...");
    }
}

TEST(SoftimageDriver, ReadsRawAndPureRunPacketsAndSeeks)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("softimage");
    // No alpha packet: raw RGB; second line has 255 to show 65280 at 16 bits.
    Bytes raw = pic_header(2, 2, {0, 8, 0, 0xE0});
    raw.append({1, 2, 3, 4, 5, 6, 255, 255, 255, 0, 0, 0});
    ASSERT_TRUE(kxtest::write_file(dir / "raw.pic", raw.str()));
    imghandle* h = openimg((dir / "raw").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(makeseekable(h), 0);
    std::vector<uint16_t> l16(8);
    ASSERT_EQ(seekline(h, 1), 0);
    ASSERT_EQ(readline16(h, l16.data()), 0);
    // Eight-bit values are widened by 256, so 255 becomes 65280, while the alpha missing from the
    // file is filled in at the full 65535.
    EXPECT_EQ(l16, (std::vector<uint16_t>{65280, 65280, 65280, 65535, 0, 0, 0, 65535}));
    ASSERT_EQ(seekline(h, 0), 0);
    std::vector<uint32_t> line(2);
    ASSERT_EQ(readline(h, line.data()), 0);
    EXPECT_EQ(line, (std::vector<uint32_t>{rgba(1, 2, 3, 255), rgba(4, 5, 6, 255)}));
    closeimg(h);

    // Pure runs of RGBA; a count beyond the line is clipped to it.
    Bytes runs = pic_header(3, 1, {0, 8, 1, 0xF0});
    // In pure runs the count byte is the length itself. The first run sets one pixel; the second
    // claims nine, but only two are left of the three.
    runs.append({1, 10, 20, 30, 40, 9, 50, 60, 70, 80});
    ASSERT_TRUE(kxtest::write_file(dir / "run.pic", runs.str()));
    h = openimg((dir / "run").c_str());
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> three(3);
    ASSERT_EQ(readline(h, three.data()), 0);
    EXPECT_EQ(three, (std::vector<uint32_t>{rgba(10, 20, 30, 40), rgba(50, 60, 70, 80), rgba(50, 60, 70, 80)}));
    closeimg(h);
}

TEST(SoftimageDriver, BrokenFilesAreRefusedOrAbandoned)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("softimage");
    // The packet list ends with the file.
    ASSERT_TRUE(kxtest::write_file(dir / "cut.pic", pic_header(2, 1, {1, 8, 2, 0xE0}).str()));
    EXPECT_EQ(openimg((dir / "cut").c_str()), nullptr);
    Bytes badid = pic_header(2, 1, {0, 8, 2, 0xE0});
    badid.text(88, "PICX");
    ASSERT_TRUE(kxtest::write_file(dir / "id.pic", badid.str()));
    EXPECT_EQ(openimg((dir / "id").c_str()), nullptr);

    // A mixed count that passes the line abandons the file, and a file cut
    // inside its lines ends there: the line fails, never padded with zeros.
    // A file too short for its lines at their most compact, or claiming more
    // than the size limit, is refused at the open.
    Bytes over = pic_header(2, 2, {0, 8, 2, 0x80});
    over.append({0, 5, 200, 6, 0, 7, 7, 0, 0});
    Bytes cut = pic_header(4, 2, {0, 8, 2, 0x80});
    cut.append({3, 1, 2, 3, 4, 3, 1, 2});
    struct Case {
        const char* why;
        Bytes file;
        int good_lines;
    } cases[] = {{"count past the line", over, 0}, {"cut in line 1", cut, 1}};
    for (auto& c : cases) {
        ASSERT_TRUE(kxtest::write_file(dir / "bad.pic", c.file.str()));
        imghandle* h = openimg((dir / "bad").c_str());
        ASSERT_NE(h, nullptr) << c.why;
        std::vector<uint32_t> line(size_t(h->width));
        for (int y = 0; y < c.good_lines; ++y) EXPECT_EQ(readline(h, line.data()), 0) << c.why;
        EXPECT_EQ(readline(h, line.data()), 1) << c.why;
        closeimg(h);
        int w = 0, ht = 0;
        EXPECT_EQ(readbuf((dir / "bad").c_str(), &w, &ht), nullptr) << c.why;
    }
    Bytes shorter = pic_header(4, 2, {0, 8, 2, 0x80});
    shorter.append({3, 1, 2});   // under the two bytes a line of one channel takes at least
    Bytes huge = pic_header(32767, 32767, {0, 8, 2, 0x80});
    huge.append(std::vector<unsigned>(8192, 0));
    for (Bytes b : {shorter, huge}) {
        ASSERT_TRUE(kxtest::write_file(dir / "bad.pic", b.str()));
        EXPECT_EQ(openimg((dir / "bad").c_str()), nullptr);
    }
}

namespace {

// The 16-bit numbers of a prototype stream after its "PROT".
std::vector<short> proto_numbers(const std::string& bytes)
{
    // Needs at least the four tag bytes, because the unsigned subtraction would wrap on less. The
    // numbers are copied in the machine's own byte order, as proto_bytes lays them out, and an odd
    // last byte is dropped.
    std::vector<short> v((bytes.size() - 4) / 2);
    std::memcpy(v.data(), bytes.data() + 4, v.size() * 2);
    return v;
}

std::string proto_bytes(const std::vector<short>& v)
{
    return "PROT" + std::string(reinterpret_cast<const char*>(v.data()), v.size() * 2);
}

}  // namespace

TEST(SoftimagePrototype, WritesListsInTokenOrderAndReadsThemBack)
{
    kxtest::TempDir dir;
    std::string path = dir / "m.prot";
    prototypeInfo* p = nullptr;
    ASSERT_NE(prototypeInitModel(&p, 1), 0);
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    EXPECT_NE(prototypeWrite(f, p), 0);
    std::fclose(f);
    // Dispose takes the address of the pointer so that it can clear it, which lets the same
    // variable serve again for the read below.
    prototypeDispose(&p);
    EXPECT_EQ(p, nullptr);

    const std::string written = kxtest::read_file(path);
    ASSERT_EQ(written.substr(0, 4), "PROT");
    std::vector<short> v = proto_numbers(written);
    // The model list opens the stream; then token, count, numbers per list.
    std::vector<short> model = {5, 12, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0};
    // Checked first because the range taken on the next line would run past the end of a shorter
    // stream.
    ASSERT_GE(v.size(), model.size());
    EXPECT_EQ(std::vector<short>(v.begin(), v.begin() + 14), model);
    std::vector<short> tokens;
    // Each step skips token, count and numbers: token 5 with count 12 leads to index 14. The count
    // includes the list's own closing zero, so only a zero in a token's place ends the stream.
    for (size_t i = 0; i < v.size() && v[i] != 0; i += 2 + size_t(v[i + 1])) tokens.push_back(v[i]);
    EXPECT_EQ(tokens, (std::vector<short>{5, 7, 6, 8, 12, 10, 11, 9, 3, 18, 13, 14, 15}));
    EXPECT_EQ(v.back(), 0);

    // Read back and written again: the same bytes. An unknown token's numbers
    // are passed over; a repeated token keeps its last list.
    std::vector<short> extra = {4, 2, 9, 0, 7, 2, 1, 0};
    // The closing zero has to come off before lists are added and go back after them, or reading
    // would stop ahead of the additions. Token 4 is the unknown one, with two numbers; token 7
    // comes a second time.
    std::vector<short> with_extra(v.begin(), v.end() - 1);
    with_extra.insert(with_extra.end(), extra.begin(), extra.end());
    with_extra.push_back(0);
    std::vector<short> replaced = v;   // token 7 holds (1, 0) in place of (1, 2, 0)
    const std::vector<short> face = {7, 3, 1, 2, 0};
    // The whole five-number list is searched for, since a 7 alone also occurs among the model
    // list's numbers.
    auto at = std::search(replaced.begin(), replaced.end(), face.begin(), face.end());
    ASSERT_NE(at, replaced.end());
    at = replaced.erase(at, at + 5);
    // The new list goes where the old one stood, not at the end, because the writer follows its
    // own token order and not the order read.
    replaced.insert(at, {7, 2, 1, 0});
    for (const auto& [input, want] : {std::pair{written, v}, std::pair{proto_bytes(with_extra), replaced}}) {
        ASSERT_TRUE(kxtest::write_file(path, input));
        f = std::fopen(path.c_str(), "rb");
        p = prototypeRead(f);
        std::fclose(f);
        ASSERT_NE(p, nullptr);
        f = std::fopen(path.c_str(), "wb");
        prototypeWrite(f, p);
        std::fclose(f);
        prototypeDispose(&p);
        EXPECT_EQ(proto_numbers(kxtest::read_file(path)), want);
    }

    // Streams that end inside a list, or are not prototypes, give null.
    for (const std::string& bad : {proto_bytes({5, 3, 1}), std::string("PRO"), std::string("ABCD\0\0", 6)}) {
        ASSERT_TRUE(kxtest::write_file(path, bad));
        f = std::fopen(path.c_str(), "rb");
        EXPECT_EQ(prototypeRead(f), nullptr);
        std::fclose(f);
    }
}

TEST(SoftimagePrototype, SplineListsFollowTheVersion)
{
    kxtest::TempDir dir;
    std::string path = dir / "s.prot";
    for (int version : {1, 0}) {
        // The global is set before the prototype is made and stays unchanged until it is written,
        // so both steps see the same version.
        VERSION = version;
        prototypeInfo* p = nullptr;
        ASSERT_NE(prototypeInitSpline(&p, 1), 0);
        FILE* f = std::fopen(path.c_str(), "wb");
        prototypeWrite(f, p);
        std::fclose(f);
        prototypeDispose(&p);
        // With version 1, token 3 has eight numbers and a second list under token 18 has seven;
        // with version 0, only token 3 is written, with the seven numbers that token 18 has
        // otherwise. The last zero ends the stream in both cases.
        std::vector<short> want = version ? std::vector<short>{3, 8, 8, 1, 7, 3, 4, 5, 6, 0, 18, 7, 1, 2, 3, 4, 5, 6, 0, 0}
                                          : std::vector<short>{3, 7, 1, 2, 3, 4, 5, 6, 0, 0};
        EXPECT_EQ(proto_numbers(kxtest::read_file(path)), want) << "VERSION " << version;
    }
    // The loop ends with 0 in a global shared by the whole test program, so 1 is put back for
    // tests that run later.
    VERSION = 1;
}
