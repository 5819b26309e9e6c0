// Headers are checked before anything is allocated for the picture they
// claim: every format with a size field refuses an 8 KB file claiming about
// 32767 x 65535 pixels (as near as its field allows), at the open and for a
// whole-buffer read, instead of asking for gigabytes. Under the address
// sanitizer an allocation that size would itself end the test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"

using imgtest::Library;

namespace {

struct Field {
    size_t at;
    int bytes;        // 2 or 4
    bool big_endian;
    uint32_t value;
};

void put(std::string& b, const Field& f)
{
    for (int i = 0; i < f.bytes; ++i) {
        int shift = 8 * (f.big_endian ? f.bytes - 1 - i : i);
        b[f.at + size_t(i)] = char(uint8_t(f.value >> shift));
    }
}

// Offset of the first baseline JPEG frame header's height field.
size_t jpeg_sof_height(const std::string& b)
{
    for (size_t i = 0; i + 9 < b.size(); ++i)
        if (uint8_t(b[i]) == 0xFF && uint8_t(b[i + 1]) == 0xC0) return i + 5;
    return 0;
}

}  // namespace

TEST(ImageLimits, HugeClaimsInSmallFilesAreRefusedBeforeAllocating)
{
    struct Case {
        const char* format;
        std::vector<Field> fields;   // width first, then height
    } cases[] = {
        {"sun", {{4, 4, true, 32767}, {8, 4, true, 65535}}},
        {"targa2", {{12, 2, false, 32767}, {14, 2, false, 65535}}},
        {"alias", {{0, 2, true, 32767}, {2, 2, true, 65535}}},
        {"sgirgb", {{6, 2, true, 32767}, {8, 2, true, 65535}}},
        {"sgisgi", {{6, 2, true, 32767}, {8, 2, true, 65535}}},
        // Window left 0, right 32766, bottom -32768, top 32766: signed fields.
        {"rla", {{0, 2, true, 0}, {2, 2, true, 32766}, {4, 2, true, 0x8000}, {6, 2, true, 32766}}},
        {"pixar", {{418, 2, false, 32767}, {416, 2, false, 32767}}},
        {"vertigo", {{120, 2, true, 32767}, {124, 2, true, 32767}}},
        {"art24", {{42, 2, false, 32767}, {44, 2, false, 32767}}},
        {"jpeg", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.format);
        Library lib;
        kxtest::TempDir dir;
        ASSERT_EQ(setimageformat(c.format), 0);
        imgextoverride(c.format, "img");
        const std::string path = dir / "big.img";
        std::vector<uint32_t> px(4 * 3, 0xFF336699u);
        ASSERT_EQ(writebuf(px.data(), 4, 3, path.c_str()), 0);
        std::string bytes = kxtest::read_file(path);
        if (bytes.size() < 8192) bytes.resize(8192, '\0');   // Pixar's blocks make 16 KB
        std::vector<Field> fields = c.fields;
        if (std::string(c.format) == "jpeg") {
            size_t at = jpeg_sof_height(bytes);
            ASSERT_NE(at, 0u);
            fields = {{at + 2, 2, true, 32767}, {at, 2, true, 65500}};
        }
        for (const Field& f : fields) put(bytes, f);
        ASSERT_TRUE(kxtest::write_file(path, bytes));
        imghandle* h = openimg(path.c_str());
        EXPECT_EQ(h, nullptr);
        if (h) closeimg(h);
        int w = 0, ht = 0;
        uint32_t* whole = readbuf(path.c_str(), &w, &ht);
        EXPECT_EQ(whole, nullptr);
        if (whole) destroybuffer(whole);
    }
    // TIFF: the directory's own width and length tags.
    Library lib;
    kxtest::TempDir dir;
    setimageformat("tiff");
    const std::string path = dir / "big.tif";
    ASSERT_TRUE(kxtest::write_file(
        path, imgtest::build_tiff({{256, 4, {32767}}, {257, 4, {65535}}, {258, 3, {8}}, {277, 3, {1}}, {278, 4, {65535}}},
                                  std::string(8000, 'x'))));
    EXPECT_EQ(openimg(path.c_str()), nullptr);
    EXPECT_TRUE(lib.posted("TIFF: Bad image size 32767x65535.\n"));
}
