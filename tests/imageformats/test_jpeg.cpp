// The JPEG driver against libjpeg-turbo's own tools and ImageMagick.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"

using imgtest::Library;
using imgtest::Picture;
using imgtest::shell_quote;

namespace {

// All three programs are needed before any comparison can run. The damaged-file test does not ask,
// since it uses only the library.
bool have_tools()
{
    return kxtest::have_program("djpeg") && kxtest::have_program("cjpeg") && kxtest::have_program("convert");
}

// Decodes a JPEG to PNM bytes through the shell. A failed run gives an empty string and its
// messages are discarded, so callers must check for empty themselves.
std::string djpeg(const std::string& path)
{
    auto r = kxtest::run_shell("djpeg -pnm " + shell_quote(path) + " 2>/dev/null");
    return r.status == 0 ? r.output : std::string();
}

}  // namespace

TEST(JpegDriver, EncodesLikeCjpegAtQuality75)
{
    if (!have_tools()) GTEST_SKIP() << "libjpeg-turbo tools missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("jpeg");
    for (int bits : {8, 16}) {
        // Neither side is a multiple of 8 (37 = 4*8 + 5, 21 = 2*8 + 5), so the partly filled
        // blocks at the right and bottom edges are compared too.
        Picture p = imgtest::pattern(37, 21, bits == 16 ? 65535 : 255, true);
        if (bits == 8)
            for (int y = 0; y < p.height; ++y) p.at(0, y, 3) = 0;   // alpha is dropped, never stored
        Picture hi = p;
        // cjpeg is given an 8-bit PPM, so its source must already be cut down: 0x1234 becomes
        // 0x12.
        if (bits == 16)
            for (auto& v : hi.rgba) v = uint16_t(v >> 8);   // only the high bytes reach the file
        std::string ppm = dir / "src.ppm";
        ASSERT_TRUE(imgtest::write_pnm(ppm, hi, 255));
        std::string ours = dir / ("ours" + std::to_string(bits) + ".jpg");
        // This handle gets no lines; it serves only to look at the folder between create and
        // close. The picture itself is written to the same path afterwards.
        imghandle* h = createimg(ours.c_str(), p.width, p.height, bits);
        ASSERT_NE(h, nullptr);
        EXPECT_FALSE(std::filesystem::exists(ours)) << "the file appears whole, at close";
        closeimg(h);
        ASSERT_TRUE(imgtest::write_picture(ours, p, bits));
        std::string theirs = dir / "theirs.jpg";
        ASSERT_EQ(kxtest::run_shell("cjpeg -quality 75 " + shell_quote(ppm) + " > " + shell_quote(theirs)).status, 0);
        // Decoded pixels are compared, not file bytes, so differences in headers alone do not
        // matter.
        std::string a = djpeg(ours), b = djpeg(theirs);
        // Two failed decodes would both be empty and compare equal, so one side must be shown to
        // hold data first.
        ASSERT_FALSE(a.empty());
        EXPECT_EQ(a, b) << bits;

        // Reading our file gives what djpeg decodes, opaque.
        Picture back, peer;
        int maxval;
        ASSERT_TRUE(imgtest::read_picture8(ours, back));
        ASSERT_TRUE(imgtest::read_pnm_bytes(a, peer, maxval));
        EXPECT_EQ(back.rgba, peer.rgba);
    }
}

TEST(JpegDriver, ReadsImageMagickFilesColourAndGrey)
{
    if (!have_tools()) GTEST_SKIP() << "libjpeg-turbo tools or ImageMagick missing";
    Library lib;
    kxtest::TempDir dir;
    setimageformat("jpeg");
    Picture p = imgtest::pattern(30, 17, 255, false);
    std::string ppm = dir / "src.ppm";
    ASSERT_TRUE(imgtest::write_pnm(ppm, p, 255));
    for (const char* kind : {"colour", "grey"}) {
        std::string jpg = dir / (std::string(kind) + ".jpg");
        std::string extra = std::string(kind) == "grey" ? " -colorspace Gray" : "";
        ASSERT_EQ(kxtest::run_shell("convert " + shell_quote(ppm) + extra + " -quality 90 " + shell_quote(jpg)).status,
                  0);
        Picture peer, back8, back16;
        int maxval;
        ASSERT_TRUE(imgtest::read_pnm_bytes(djpeg(jpg), peer, maxval)) << kind;
        int order = 0;
        ASSERT_TRUE(imgtest::read_picture16(jpg, back16, &order));
        ASSERT_TRUE(imgtest::read_picture8(jpg, back8));
        EXPECT_EQ(order, IMG_ORDER_TOP_FIRST);
        EXPECT_EQ(back8.rgba, peer.rgba) << kind;
        // Multiplying by 257 repeats the byte in both halves, so the full range is kept: 0x80
        // gives 0x8080 and 255 gives 65535.
        for (size_t i = 0; i < back8.rgba.size(); ++i)
            ASSERT_EQ(back16.rgba[i], back8.rgba[i] * 257) << kind << " value " << i;
    }

    // Any line can be read next once the handle is seekable.
    imghandle* h = openimg((dir / "colour.jpg").c_str());
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(makeseekable(h), 0);
    ASSERT_EQ(seekline(h, 5), 0);
    // One element per pixel, for the picture's width of 30.
    std::vector<uint32_t> line(30);
    ASSERT_EQ(readline(h, line.data()), 0);
    Picture all;
    ASSERT_TRUE(imgtest::read_picture8(dir / "colour.jpg", all));
    EXPECT_EQ(line[4] & 0xff, all.at(4, 5, 0)) << "row 5 counted from the top";
    closeimg(h);

    // Whole buffers hold the bottom row first: row 0 is the file's last line.
    int w = 0, hh = 0;
    // The picture has 17 rows, so the buffer's first row is compared with row 16 counted from the
    // top.
    uint32_t* buf = readbuf((dir / "colour.jpg").c_str(), &w, &hh);
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(buf[3] & 0xff, all.at(3, hh - 1, 0));
    destroybuffer(buf);
}

// libjpeg's default error handler calls exit(), which would end the whole test program here; a
// driver failure has to come back as a null result instead.
TEST(JpegDriver, DamagedFilesFailWithoutExit)
{
    Library lib;
    kxtest::TempDir dir;
    setimageformat("jpeg");
    Picture p = imgtest::pattern(64, 48, 255, false);
    std::string good = dir / "good.jpg";
    ASSERT_TRUE(imgtest::write_picture(good, p, 8));
    std::string bytes = kxtest::read_file(good);
    // The garbage entry passes its length because its first NUL, after four bytes, would otherwise
    // end the string.
    struct Case {
        const char* name;
        std::string data;
    } cases[] = {
        {"cut", bytes.substr(0, bytes.size() / 2)},
        {"header-only", bytes.substr(0, 200)},
        {"garbage", std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00 and then nothing that decodes", 40)},
        {"empty", std::string()},
    };
    for (const auto& c : cases) {
        std::string path = dir / (std::string(c.name) + ".jpg");
        ASSERT_TRUE(kxtest::write_file(path, c.data));
        // Messages from the previous case must go, so that the one looked for below comes from
        // this file.
        lib.clear();
        // Even the half file, whose start is intact, has to be refused at the open rather than at
        // a later line.
        EXPECT_EQ(openimg(path.c_str()), nullptr) << c.name;
        EXPECT_TRUE(lib.posted("ERROR: Failed to open file [" + path + "] format [jpeg]\n")) << c.name;
        int w, h;
        EXPECT_EQ(readbuf(path.c_str(), &w, &h), nullptr) << c.name;
    }
    lib.clear();
    EXPECT_EQ(openimg((dir / "missing.jpg").c_str()), nullptr);
    EXPECT_TRUE(lib.posted("JPEG: Cannot open input file: " + (dir / "missing.jpg") + "\n"));
}
