// The Symbolics driver: round trips, the block code it writes, the
// companion file, hand-built dumps with repeats and odd separation counts,
// and damaged dumps refused through imgio_tool.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "drvbytes.h"
#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"

using drvtest::rgba;
using imgtest::Library;

namespace {

// Bits into 16-bit little-endian words, most significant bit first.
struct Bits {
    std::vector<int> bits;
    Bits& put(unsigned v, int n)
    {
        for (int i = n - 1; i >= 0; --i) bits.push_back((v >> i) & 1);
        return *this;
    }
    std::string words() const
    {
        std::string out;
        for (size_t i = 0; i < bits.size(); i += 16) {
            unsigned w = 0;
            for (size_t k = 0; k < 16; ++k) w = w << 1 | (i + k < bits.size() ? bits[i + k] : 0);
            out.push_back(char(w & 0xFF));
            out.push_back(char(w >> 8));
        }
        return out;
    }
};

// A 32-bit number of the dump: high half first, each half little-endian.
std::string n32(uint32_t v)
{
    return std::string{char((v >> 16) & 0xFF), char(v >> 24), char(v & 0xFF), char((v >> 8) & 0xFF)};
}

std::string array_block(int width, int height, const std::string& code)
{
    std::string body = n32(1) + n32(16) + n32(1) + n32(0) + n32(8) + n32(uint32_t(width)) + n32(uint32_t(height)) + code;
    return n32(uint32_t(body.size())) + body;
}

}  // namespace

TEST(SymbolicsDriver, RoundTripsAllFourChannels)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("symbolics");
    for (int bits : {8, 16}) drvtest::expect_round_trip(dir / "rt", bits, 23, 11, 256, true);
    imghandle* h = openimg((dir / "rt").c_str());
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(makeseekable(h), 0);
    closeimg(h);
}

TEST(SymbolicsDriver, WritesBlocksCodeAndCompanion)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("symbolics");
    // Red flat, green steps of +1 and +5, blue steps of -4, alpha 255.
    std::vector<uint32_t> line = {rgba(9, 10, 100, 255), rgba(9, 11, 96, 255), rgba(9, 16, 92, 255)};
    imghandle* h = createimg((dir / "shot").c_str(), 3, 1, 8);
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(writeline(h, line.data()), 0);
    ASSERT_EQ(closeimg(h), 0);
    std::string f = kxtest::read_file(dir / "shot.dump");
    // The first block: the symbol :BINARY-UNIQUE-ID, 17 characters and a pad.
    EXPECT_EQ(f.substr(0, 8), std::string("\x00\x00\x22\x00\x00\x00\x02\x00", 8));
    EXPECT_EQ(f.substr(20, 17), ":BINARY-UNIQUE-ID");
    size_t red = f.find(":RED");
    ASSERT_NE(red, std::string::npos);
    size_t arr = red + 4;   // ":RED" is even: no pad
    EXPECT_EQ(f.substr(arr + 4, 4), n32(1));
    EXPECT_EQ(f.substr(arr + 24, 8), n32(3) + n32(1));
    // Red: literal 9, then 0 10 twice.
    EXPECT_EQ(f.substr(arr + 32, 2), Bits().put(0x100 | 9, 9).put(2, 3).put(2, 3).words());
    size_t green = f.find(":GREEN") + 6;
    EXPECT_EQ(f.substr(green + 32, 4), Bits().put(0x100 | 10, 9).put(0, 5).put(0x100 | 16, 9).words());
    size_t blue = f.find(":BLUE") + 5 + 1;   // odd length: one pad byte
    EXPECT_EQ(f.substr(blue + 32, 2), Bits().put(0x100 | 100, 9).put(0x7, 5).put(0x7, 5).words().substr(0, 2));

    std::string image = kxtest::read_file(dir / "shot.image");
    EXPECT_EQ(image.substr(0, 35), "(color:make-image 'color:32b-image\n");
    EXPECT_NE(image.find(":name '\"shot\"\n"), std::string::npos);
    EXPECT_NE(image.find(":width 3\n"), std::string::npos);
    EXPECT_NE(image.find(":binary-info '(:rle :rld :red :green :blue :alpha))\n"), std::string::npos);
}

TEST(SymbolicsDriver, DecodesRepeatsAndOddSeparationCounts)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("symbolics");
    // 2 x 3: literal 7, then a repeat with an extended count of
    // 0 * 256 + 5, value step +1 (8): 7 8 8 8 8 8.
    std::string rep = Bits().put(0x100 | 7, 9).put(0x0E, 5).put(0x100, 9).put(0x0E, 5).put(0x105, 9).put(0, 5).words();
    std::string flat = Bits().put(0x100 | 50, 9).put(2, 3).put(2, 3).put(2, 3).put(2, 3).put(2, 3).words();
    struct Case {
        const char* why;
        int arrays;
        uint32_t top_left, bottom_right;
    };
    for (Case c : {Case{"three arrays: alpha 0", 3, rgba(7, 50, 7, 0), rgba(8, 50, 8, 0)},
                   Case{"five arrays: the fifth dropped", 5, rgba(7, 50, 7, 50), rgba(8, 50, 8, 50)}}) {
        std::string f;
        for (int i = 0; i < c.arrays; ++i) f += array_block(2, 3, i % 2 ? flat : rep);
        ASSERT_TRUE(kxtest::write_file(dir / "r.dump", f));
        lib.clear();
        imghandle* h = openimg((dir / "r").c_str());
        ASSERT_NE(h, nullptr) << c.why;
        auto px = drvtest::read_lines8(h);
        closeimg(h);
        // Line 0 is the bottom row: the last separation row.
        EXPECT_EQ(px[4], c.top_left) << c.why;
        EXPECT_EQ(px[1], c.bottom_right) << c.why;
        EXPECT_EQ(lib.posted("SYMBOLICS DECODE WARNING: Seems to be more than 4 seperations in this file!\n"),
                  c.arrays == 5)
            << c.why;
    }
}

TEST(SymbolicsDriver, BrokenDumpsFailWithTheirMessages)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("symbolics");
    std::string badbits = n32(28) + n32(1) + n32(8) + n32(1) + n32(0) + n32(8) + n32(1) + n32(1);
    std::string huge = array_block(1 << 20, 1 << 20, "");
    std::string badrepeat = array_block(1, 2, Bits().put(0x100 | 3, 9).put(0x0F, 5).words());
    struct Case {
        const char* why;
        std::string file;
        bool opens;
        const char* message;
    };
    std::vector<Case> cases = {
        {"no image array", n32(20) + n32(2) + n32(8) + n32(1) + n32(4) + "ABCD", false, nullptr},
        {"bits per element 8", badbits, false,
         "SYMBOLICS DECODE ERROR: bits-per-element in image array expected to be 16, not 8\n"},
        {"2^40 pixels", huge, false, "SYMBOLICS DECODE ERROR: Array block decode failed!\n"},
        {"skip past the end", n32(100) + n32(3), false, "SYMBOLICS DECODE ERROR: Skip of string block failed.\n"},
        {"bad repeat", badrepeat, false, "SYMBOLICS DECODE ERROR: Repeat op-code with invalid second part.\n"},
    };
    for (auto& c : cases) {
        lib.clear();
        ASSERT_TRUE(kxtest::write_file(dir / "b.dump", c.file));
        imghandle* h = openimg((dir / "b").c_str());
        EXPECT_EQ(h != nullptr, c.opens) << c.why;
        if (h) closeimg(h);
        if (c.message) {
            EXPECT_TRUE(lib.posted(c.message)) << c.why;
        }
    }
}

namespace {

// The blocks of a dump: where each starts, its length and type.
struct Block {
    size_t at;
    uint32_t length, type;
};

uint32_t get_n32(const std::string& f, size_t at)
{
    return drvtest::le16_at(f, at) << 16 | drvtest::le16_at(f, at + 2);
}

std::vector<Block> blocks_of(const std::string& f)
{
    std::vector<Block> out;
    for (size_t at = 0; at + 8 <= f.size(); at += 4 + out.back().length)
        out.push_back({at, get_n32(f, at), get_n32(f, at + 4)});
    return out;
}

}  // namespace

// Dumps that do not decode are refused, not read as pictures. Each is made
// from one we wrote (53x37, four separations): one bit of a run code
// flipped, the file cut short, a separation's width changed. imgio_tool's
// conversion fails with the decoder's reason and writes nothing. (Cut just
// after the blue array, a dump is one without alpha, and reads.)
TEST(SymbolicsDriver, ToolRefusesDumpsThatDoNotDecode)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("symbolics");
    const int w = 53, h = 37;
    imgtest::Picture p = imgtest::pattern(w, h, 255, true);
    // The red code opens with a literal, the same value again (0 10) and a
    // step of +1 (0 00 00): flipping the last bit of "0 10" makes "0 11"
    // followed by "00", a repeat with an invalid second part.
    p.at(0, 0, 0) = 100;
    p.at(1, 0, 0) = 100;
    p.at(2, 0, 0) = 101;
    ASSERT_TRUE(imgtest::write_picture(dir / "good.dump", p, 8));
    const std::string good = kxtest::read_file(dir / "good.dump");
    std::vector<Block> arrays;
    for (const Block& b : blocks_of(good))
        if (b.type == 1) arrays.push_back(b);
    ASSERT_EQ(arrays.size(), 4u);
    const Block& red = arrays[0];
    const Block& green = arrays[1];
    const size_t red_code = red.at + 8 + 24;
    ASSERT_EQ(good.substr(red_code, 2), Bits().put(0x100 | 100, 9).put(2, 3).put(0, 4).words());
    std::string flipped = good;
    flipped.replace(red_code, 2, Bits().put(0x100 | 100, 9).put(3, 3).put(0, 4).words());

    const size_t red_end = red.at + 4 + red.length;   // where the :GREEN symbol block starts
    const size_t green_end = green.at + 4 + green.length;
    auto with_width = [&](const Block& b, uint32_t width) {
        return good.substr(0, b.at + 24) + n32(width) + good.substr(b.at + 28);
    };
    struct Case {
        const char* why;
        std::string file;
        const char* message;
    };
    const Case cases[] = {
        {"a run code's bit flipped", flipped, "SYMBOLICS DECODE ERROR: Repeat op-code with invalid second part."},
        {"cut after the red array", good.substr(0, red_end),
         "SYMBOLICS DECODE ERROR: Only 1 separation(s); red, green and blue are needed."},
        {"cut inside the block after red", good.substr(0, red_end + 4),
         "SYMBOLICS DECODE ERROR: File ends inside a block's length and type."},
        {"cut after the :GREEN symbol", good.substr(0, green.at),
         "SYMBOLICS DECODE ERROR: File ends after a symbol block, before the value it names."},
        // Two whole separations are still no picture: blue is missing.
        {"cut after the green array", good.substr(0, green_end),
         "SYMBOLICS DECODE ERROR: Only 2 separation(s); red, green and blue are needed."},
        {"red width 53 + 2^20", with_width(red, w + (1u << 20)),
         "SYMBOLICS DECODE ERROR: Separation ends after "},
        {"green width 52", with_width(green, w - 1),
         "SYMBOLICS DECODE ERROR: Separation is 52x37, the first 53x37."},
    };
    const std::string tool = std::string(KX_BUILD_DIR) + "/bin/imgio_tool";
    const std::string out = dir / "out.tif";
    ASSERT_EQ(kxtest::run({tool, "convert", dir / "good.dump", out}, true).status, 0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        const std::string in = dir / "in.dump";
        ASSERT_TRUE(kxtest::write_file(in, c.file));
        std::remove(out.c_str());
        auto r = kxtest::run({tool, "convert", in, out}, true);
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
        EXPECT_NE(r.output.find("cannot be read as symbolics"), std::string::npos) << r.output;
        EXPECT_FALSE(std::filesystem::exists(out)) << "an output was written";
    }
}
