// imgio_tool's words: it takes and prints the format names sparkhost uses
// (the library's own names still taken), every failure says why, and its
// statuses are what its help says: 0 done, 1 a file that could not be read
// or written, 2 a usage error.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"

using imgtest::Library;

namespace {

const std::string kTool = std::string(KX_BUILD_DIR) + "/bin/imgio_tool";

// A folder with a 6x4 TIFF, c.tif, to convert.
struct Scene {
    Library lib;
    kxtest::TempDir dir;
    std::string in;
    Scene() : in(dir / "c.tif")
    {
        setimageformat("tiff");
        std::vector<uint32_t> px(6 * 4, 0xFF102030u);
        EXPECT_EQ(writebuf(px.data(), 6, 4, in.c_str()), 0);
    }
};

}  // namespace

TEST(ImgioTool, SpeaksTheFormatNamesSparkhostUses)
{
    Scene s;
    const kxtest::TempDir& dir = s.dir;
    const std::string& in = s.in;
    // Each output named by --out-format (the user's name or the library's)
    // or by its extension; guess and info then give the user's name.
    struct Case {
        std::vector<std::string> how;
        std::string out, named;
    } cases[] = {
        {{"--out-format", "targa"}, "x.bin", "targa"},  {{"--out-format", "sgi"}, "y.bin", "sgi"},
        {{"--out-format", "cineon"}, "z.bin", "cineon"}, {{"--out-format", "targa2"}, "t2.bin", "targa"},
        {{"--out-format", "sgirgb"}, "s2.bin", "sgi"},  {{"--out-format", "CIN"}, "c2.bin", "cineon"},
        {{}, "y.cin", "cineon"},                        {{}, "y.rgb", "sgi"},
        {{}, "y.TGA", "targa"},                         {{"--out-format", "softimage"}, "s.pic", "softimage"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.out);
        std::vector<std::string> argv = {kTool, "convert"};
        argv.insert(argv.end(), c.how.begin(), c.how.end());
        argv.insert(argv.end(), {in, dir / c.out});
        auto r = kxtest::run(argv, true);
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, "");
        if (c.named == "targa") continue;   // Targa has no magic number to be guessed by
        auto g = kxtest::run({kTool, "guess", dir / c.out}, true);
        EXPECT_EQ(g.status, 0) << g.output;
        EXPECT_EQ(g.output, c.named + "\n");
        auto i = kxtest::run({kTool, "info", dir / c.out});
        EXPECT_EQ(i.status, 0) << i.output;
        EXPECT_NE(i.output.find(dir / c.out + ": " + c.named + " 6x4"), std::string::npos) << i.output;
    }
    auto t = kxtest::run({kTool, "convert", "--format", "targa", dir / "x.bin", dir / "back.tif"}, true);
    EXPECT_EQ(t.status, 0) << t.output;
}

// Every refusal names its reason, with the status the help gives.
TEST(ImgioTool, EveryFailureSaysWhy)
{
    Scene s;
    const kxtest::TempDir& dir = s.dir;
    const std::string& in = s.in;
    ASSERT_TRUE(kxtest::write_file(dir / "junk.bin", "not a picture"));
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string says;
    } cases[] = {
        {{"--help"}, 0, "usage: imgio_tool"},
        {{"help"}, 2, "usage: imgio_tool"},
        {{"convert", in}, 2, "usage: imgio_tool"},
        {{"convert", "--out-format", "nosuch", in, dir / "o.bin"}, 2, "no image format \"nosuch\"; formats: tiff"},
        {{"convert", "--format", "nosuch", in, dir / "o.tif"}, 2, "no image format \"nosuch\""},
        {{"convert", in, dir / "o.xyz"}, 2, "no format for " + dir / "o.xyz"},
        {{"convert", in, dir / "o.pic"}, 2, ".pic is softimage or vertigo"},
        {{"convert", "--key", "nosuch=1", in, dir / "o.tif"}, 2, "unknown key nosuch"},
        {{"convert", "--key", "IMGIO_TIFF_COMPRESS", in, dir / "o.tif"}, 2, "--key takes KEY=VALUE"},
        {{"convert", "--bits", "12", in, dir / "o.tif"}, 2, "--bits takes 8 or 16"},
        {{"convert", dir / "absent.tif", dir / "o.tif"}, 1, "cannot read " + dir / "absent.tif"},
        {{"convert", in, dir / "missing/o.tif"}, 1, "cannot write " + dir / "missing/o.tif"},
        {{"info", dir / "junk.bin"}, 1, "format not known from its contents"},
        {{"info", "--format", "nosuch", in}, 2, "no image format \"nosuch\""},
        {{"info", "--format", "targa", in, in}, 2, "info takes one FILE"},
        {{"info", "--bits", "8", in}, 2, "unknown option --bits"},
        {{"info", "--format", "targa", dir / "absent.tga"}, 1, "cannot be read as targa"},
        {{"guess", dir / "absent.tif"}, 1, "cannot read " + dir / "absent.tif"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
        std::vector<std::string> argv = {kTool};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        auto r = kxtest::run(argv, true);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << r.output;
        if (c.status != 0) {
            EXPECT_FALSE(std::filesystem::exists(dir / "o.tif"));
        }
    }
    // Keys the drivers read are taken.
    auto k = kxtest::run({kTool, "convert", "--key", "IMGIO_TIFF_COMPRESS=none", in, dir / "k.tif"}, true);
    EXPECT_EQ(k.status, 0) << k.output;
}

// Every key's value is checked before anything is read or written: one a
// driver cannot use is a usage error naming the key and what it takes, and
// a key is known only by its whole name (neither a real key's start nor a
// real key with more after it). The values the drivers take convert.
TEST(ImgioTool, KeyValuesADriverCannotUseAreRefusedUpFront)
{
    Scene s;
    const kxtest::TempDir& dir = s.dir;
    struct Case {
        std::string key, out;
        int status;
        std::string says;
    } cases[] = {
        {"IMGIO_TARGA_COMPRESS=bogus", "o.tga", 2, "IMGIO_TARGA_COMPRESS takes yes or no"},
        {"IMGIO_TARGA_COMPRESS=yes", "o.tga", 0, ""},
        {"IMGIO_TARGA_COMPRESS=no", "o.tga", 0, ""},
        {"IMGIO_TIFF_COMPRESS=bogus", "o.tif", 2, "IMGIO_TIFF_COMPRESS takes lzw or none"},
        {"IMGIO_TIFF_COMPRESS=LZW", "o.tif", 2, "IMGIO_TIFF_COMPRESS takes lzw or none"},
        {"IMGIO_TIFF_COMPRESS=", "o.tif", 2, "IMGIO_TIFF_COMPRESS takes lzw or none"},
        {"IMGIO_TIFF_COMPRESS=lzw", "o.tif", 0, ""},
        {"IMGIO_TIFF_CHAN=5", "o.tif", 2, "IMGIO_TIFF_CHAN takes 3 or 4"},
        {"IMGIO_TIFF_CHAN=3x", "o.tif", 2, "IMGIO_TIFF_CHAN takes 3 or 4"},
        {"IMGIO_TIFF_CHAN=3", "o.tif", 0, ""},
        {"IMGIO_TIFF_ORIENT=top", "o.tif", 2, "IMGIO_TIFF_ORIENT takes botleft or topleft"},
        {"IMGIO_TIFF_ORIENT=topleft", "o.tif", 0, ""},
        {"IMGIO_TIFF_PHOTOMETRIC=yuv", "o.tif", 2, "IMGIO_TIFF_PHOTOMETRIC takes rgb or cmyk"},
        {"IMGIO_TIFF_PHOTOMETRIC=cmyk", "o.tif", 0, ""},
        {"IMGIO_YUV_LINESIZE=abc", "o.yuv", 2, "IMGIO_YUV_LINESIZE takes an even width of 2 to 720"},
        {"IMGIO_YUV_LINESIZE=7", "o.yuv", 2, "IMGIO_YUV_LINESIZE takes an even width of 2 to 720"},
        {"IMGIO_YUV_LINESIZE=722", "o.yuv", 2, "IMGIO_YUV_LINESIZE takes an even width of 2 to 720"},
        {"IMGIO_YUV_LINESIZE=0", "o.yuv", 2, "IMGIO_YUV_LINESIZE takes an even width of 2 to 720"},
        {"IMGIO_YUV_LINESIZE=720", "o.yuv", 0, ""},
        {"IMGIO_YUV_LINES=577", "o.yuv", 2, "IMGIO_YUV_LINES takes a height of 1 to 576"},
        {"IMGIO_YUV_LINES=-4", "o.yuv", 2, "IMGIO_YUV_LINES takes a height of 1 to 576"},
        {"IMGIO_YUV_LINES=4", "o.yuv", 0, ""},
        {"IMGIO_YUV_FILTER=on", "o.yuv", 2, "IMGIO_YUV_FILTER takes yes or no"},
        {"IMGIO_YUV_FILTER=yes", "o.yuv", 0, ""},
        {"IMGIO_USER=" + std::string(32, 'u'), "o.rla", 2, "IMGIO_USER takes a name of at most 31 characters"},
        {"IMGIO_USER=" + std::string(31, 'u'), "o.rla", 0, ""},
        // Known by the whole name only.
        {"IMGIO_TIFF=1", "o.tif", 2, "unknown key IMGIO_TIFF"},
        {"IMGIO_TIFF_COMPRESSION=lzw", "o.tif", 2, "unknown key IMGIO_TIFF_COMPRESSION"},
        {"imgio_tiff_compress=lzw", "o.tif", 2, "unknown key imgio_tiff_compress"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        std::filesystem::remove(dir / c.out);
        auto r = kxtest::run({kTool, "convert", "--key", c.key, s.in, dir / c.out}, true);
        EXPECT_EQ(r.status, c.status) << r.output;
        if (c.status == 0) {
            EXPECT_TRUE(std::filesystem::exists(dir / c.out));
            continue;
        }
        EXPECT_NE(r.output.find("imgio_tool: " + (c.says.find("unknown") == 0 ? "" : "--key " + c.key + ": ") + c.says),
                  std::string::npos)
            << r.output;
        EXPECT_FALSE(std::filesystem::exists(dir / c.out));
    }
}
