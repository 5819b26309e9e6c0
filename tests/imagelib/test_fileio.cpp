// Image files by extension: the format table, row order, value and channel
// mappings, frame-numbered names; ImageMagick as the outside reader.
#include "imagetest.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

using namespace imagetest;

namespace {

// The Debian ImageMagick, called by its own path.
const char kMagick[] = "/usr/bin/convert";

// Builds a test picture with interleaved channels, row 0 first. A fourth channel is constant at
// maxval; the others rise with x and y. For 4 x 4 x 4 at 255 the first sample is 1 / 12 * 1 / 4 *
// 255 = 5.3, stored as 5.
Image gradient(int w, int h, int c, int type, int maxval) {
    std::vector<double> v(size_t(w) * h * c);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int ch = 0; ch < c; ++ch) {
                // Distinct rows and channels, smooth enough for JPEG.
                double t = ch == 3 ? 1.0 : (x + 2.0 * y + 1) / (w + 2.0 * h) * (ch + 1) / c;
                // The colour fraction stays below 1, since its numerator is at most w + 2h - 2, so
                // no sample exceeds maxval. Widening y first makes the index computation use
                // size_t throughout.
                v[(size_t(y) * w + x) * c + ch] = std::floor(t * maxval);
            }
    return make(w, h, c, type, v);
}

}  // namespace

TEST(ImageFiles, FormatTable) {
    EXPECT_EQ(image_io_number_of_formats(), 14);
    EXPECT_STREQ(image_io_get_format_extension(0), ".pxr");
    EXPECT_STREQ(image_io_get_format_extension(7), ".tif");
    EXPECT_STREQ(image_io_get_format_extension(13), ".tkx");
    // An index outside 0..13 falls back to entry 0 instead of returning null, so a caller can't
    // detect the end of the table from the result and must use the count.
    EXPECT_STREQ(image_io_get_format_extension(14), ".pxr");
    EXPECT_STREQ(image_io_get_format_extension(-1), ".pxr");

    kxtest::TempDir dir;
    Image img = gradient(4, 4, 4, IMAGE_TYPE_U8, 255);
    // The third name has its dot in the directory part. An extension search that ignored the slash
    // would take it for a TIFF.
    for (const char* name : {"a.tar", "noextension", "dir.tif/plain"}) {
        std::string path = dir / name;
        EXPECT_FALSE(image_write_file(path.data(), img.get(), false)) << name;
        EXPECT_EQ(image_read_file(path.data()), nullptr) << name;
        EXPECT_FALSE(image_read_file(path.data(), img.get())) << name;
        int w, h, c, t;
        EXPECT_FALSE(image_read_file_info(path.data(), w, h, c, t)) << name;
    }
    // An unknown extension has to be refused before a file is created; an empty file left by a
    // failed write would show here.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << "no file touched";
}

TEST(ImageFiles, SixteenBitRgbaTiffRoundTrip) {
    kxtest::TempDir dir;
    Image img = gradient(13, 7, 4, IMAGE_TYPE_U16, 65535);
    // The gradient's alpha is constant, so row 0 gets a ramp from 0 to 12000. A reader that
    // dropped alpha or filled it with full scale would then fail the comparison.
    for (int x = 0; x < 13; ++x) static_cast<uint16_t*>(img->data)[x * 4 + 3] = uint16_t(1000 * x);
    // Upper-case extension selects TIFF too; the file gets TIFF's own name.
    std::string path = dir / "rgba.TIF";
    ASSERT_TRUE(image_write_file(path.data(), img.get(), false));
    std::string lower = dir / "rgba.tif";
    ASSERT_TRUE(std::filesystem::exists(lower));

    int w, h, c, t;
    // The info call must report the shape from the file before any image exists, and it accepts
    // the same path string that was used for writing.
    ASSERT_TRUE(image_read_file_info(path.data(), w, h, c, t));
    EXPECT_EQ(std::vector<int>({w, h, c, t}), (std::vector<int>{13, 7, 4, IMAGE_TYPE_U16}));
    Image back(image_read_file(lower.data()));
    ASSERT_TRUE(back);
    EXPECT_TRUE(same_samples(img.get(), back.get()));
    // The second read form fills an image the caller has already sized, in contrast to the one
    // that allocates the result.
    Image into = make(13, 7, 4, IMAGE_TYPE_U16);
    ASSERT_TRUE(image_read_file(path.data(), into.get()));
    EXPECT_TRUE(same_samples(img.get(), into.get()));

    // The third argument turns compression on. The write replaces the earlier file, so the next
    // read can only see the compressed data.
    ASSERT_TRUE(image_write_file(path.data(), img.get(), true)) << "LZW";
    Image lzw(image_read_file(lower.data()));
    ASSERT_TRUE(lzw);
    EXPECT_TRUE(same_samples(img.get(), lzw.get()));

    // ImageMagick lists the rows top first: our top row (row 6) comes first.
    if (!kxtest::have_program(kMagick)) GTEST_SKIP() << "no ImageMagick";
    // Raw 16-bit samples, low byte first, match the memory layout of a little-endian machine, so
    // rows can be compared as byte strings.
    auto r = kxtest::run({kMagick, lower, "-depth", "16", "-endian", "LSB", "rgba:-"});
    ASSERT_EQ(r.status, 0);
    // 13 * 7 pixels of 8 bytes make 728. The length is asserted first because the offsets below
    // assume a complete dump.
    ASSERT_EQ(r.output.size(), 13u * 7 * 8);
    for (int y = 0; y < 7; ++y)
        EXPECT_EQ(r.output.substr(size_t(y) * 13 * 8, 13 * 8),
                  raw(img.get()).substr(size_t(6 - y) * 13 * 8, 13 * 8))
            << "ImageMagick row " << y;
}

TEST(ImageFiles, TiffRowsPlacedByTheirOrientationTag) {
    if (!kxtest::have_program(kMagick)) GTEST_SKIP() << "no ImageMagick";
    kxtest::TempDir dir;
    // A 2 x 3 picture; ImageMagick's first row is the pixel (10, 20).
    kxtest::write_file(dir / "p.ppm", std::string("P6 2 3 255\n") +
                                          std::string("\x0a\x14\x1e\x28\x32\x3c\x46\x50\x5a\x64\x6e\x78\x82\x8c\x96\xa0\xaa\xb4", 18));
    struct Case {
        const char* orient;
        bool first_line_is_top;
    } cases[] = {{"TopLeft", true}, {"BottomLeft", false}};
    for (const Case& k : cases) {
        std::string path = dir / (std::string(k.orient) + ".tif");
        // Turning alpha off keeps the file at three channels. The -orient option is there to write
        // the tag, so the two files differ in where their first stored line belongs.
        ASSERT_EQ(kxtest::run({kMagick, dir / "p.ppm", "-orient", k.orient, "-alpha", "off", path}).status, 0);
        auto dump = kxtest::run({"tiffdump", path});
        // Confirms that the file really carries the tag under test, 1 for top left or 4 for bottom
        // left. Without this the row checks could pass or fail for the wrong reason.
        ASSERT_NE(dump.output.find(std::string("Orientation (274) SHORT (3) 1<") + (k.first_line_is_top ? "1>" : "4>")),
                  std::string::npos)
            << dump.output;
        Image img(image_read_file(path.data()));
        ASSERT_TRUE(img);
        // The first line stored is ImageMagick's first row, which the tag
        // places at the top (row 2) or at the bottom (row 0).
        int row = k.first_line_is_top ? 2 : 0;
        EXPECT_EQ(at(img.get(), 0, row, 0), 10) << k.orient;
        // Blue of the second pixel is 60. Checking another column and channel shows that the line
        // was placed without being mirrored or having its channels swapped.
        EXPECT_EQ(at(img.get(), 1, row, 2), 60) << k.orient;
    }
}

// Every extension whose format this build can write round-trips; the ones
// it cannot are listed, and TIFF, JPEG and tkx must be among the working.
TEST(ImageFiles, EveryExtensionRoundTrips) {
    kxtest::TempDir dir;
    Image img = gradient(32, 16, 4, IMAGE_TYPE_U8, 255);
    std::vector<std::string> working, missing;
    for (int i = 0; i < image_io_number_of_formats(); ++i) {
        std::string ext = image_io_get_format_extension(i);
        std::string path = dir / ("round" + ext);
        // A failed write is taken to mean that the format has no driver and is only recorded here;
        // the list at the end decides which absences are failures.
        if (!image_write_file(path.data(), img.get(), false)) {
            missing.push_back(ext);
            continue;
        }
        working.push_back(ext);
        // Reading into a prepared 8-bit RGBA image makes the formats comparable, whatever channel
        // count or sample type their files use.
        Image back = make(32, 16, 4, IMAGE_TYPE_U8);
        ASSERT_TRUE(image_read_file(path.data(), back.get())) << ext;
        // JPEG compresses and GIF quantises to a palette: near, not equal.
        bool lossy = ext == ".jpg" || ext == ".gif";
        for (int y = 0; y < 16; ++y)
            for (int x = 0; x < 32; ++x)
                for (int c = 0; c < 3; ++c) {
                    double want = at(img.get(), x, y, c), got = at(back.get(), x, y, c);
                    // The loop stops at three channels because alpha is not kept by formats such
                    // as JPEG. ASSERT ends the test at the first bad sample rather than reporting
                    // up to 1536 of them for one format.
                    if (lossy) ASSERT_NEAR(got, want, 16) << ext << " " << x << "," << y << "," << c;
                    else ASSERT_EQ(got, want) << ext << " " << x << "," << y << "," << c;
                }
    }
    std::string list;
    for (auto& m : missing) list += m + " ";
    std::cout << "formats without a driver in this build: " << (list.empty() ? "none" : list) << "\n";
    for (const char* needed : {".tif", ".jpg", ".tkx"})
        EXPECT_NE(std::find(working.begin(), working.end(), needed), working.end()) << needed;
}

TEST(ImageFiles, ValueAndChannelMappings) {
    kxtest::TempDir dir;
    std::string path = dir / "m.tif";

    // Float 0.5 and 1.5 go out as 32767 and 65535; 32-bit as the upper half.
    Image f = make(2, 1, 4, IMAGE_TYPE_FLOAT, {0.5, 1.5, -1, 1, 0.5, 1.5, -1, 1});
    // All writes in this test go to the same path, so each read sees the latest file and must come
    // before the next write.
    ASSERT_TRUE(image_write_file(path.data(), f.get(), false));
    Image back(image_read_file(path.data()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, IMAGE_TYPE_U16);
    EXPECT_EQ(samples(back.get()), (std::vector<double>{32767, 65535, 0, 65535, 32767, 65535, 0, 65535}));
    Image u = make(1, 1, 4, IMAGE_TYPE_U32, {0x12345678, 0xFFFFFFFF, 0, 0x00010000});
    ASSERT_TRUE(image_write_file(path.data(), u.get(), false));
    back.reset(image_read_file(path.data()));
    // Going from 32 to 16 bits is a shift without rounding: 0x12345678 gives 0x1234 and 0x00010000
    // gives 1.
    EXPECT_EQ(samples(back.get()), (std::vector<double>{0x1234, 0xFFFF, 0, 1}));

    // Grey: written as grey RGB and grey alpha. Three channels: blue as alpha.
    Image grey = make(1, 1, 1, IMAGE_TYPE_U8, {77});
    ASSERT_TRUE(image_write_file(path.data(), grey.get(), false));
    back.reset(image_read_file(path.data()));
    EXPECT_EQ(samples(back.get()), (std::vector<double>{77, 77, 77, 77}));
    Image rgb = make(1, 1, 3, IMAGE_TYPE_U8, {10, 20, 30});
    ASSERT_TRUE(image_write_file(path.data(), rgb.get(), false));
    back.reset(image_read_file(path.data()));
    EXPECT_EQ(samples(back.get()), (std::vector<double>{10, 20, 30, 30}));
    Image rgb_back = make(1, 1, 3, IMAGE_TYPE_U8);
    // The file has four channels, as the read above showed. A three-channel image takes the first
    // three and the added alpha is dropped.
    ASSERT_TRUE(image_read_file(path.data(), rgb_back.get()));
    EXPECT_EQ(samples(rgb_back.get()), (std::vector<double>{10, 20, 30}));

    // Reading 8-bit lines into other shapes.
    Image rgba = make(1, 1, 4, IMAGE_TYPE_U8, {51, 102, 153, 204});
    ASSERT_TRUE(image_write_file(path.data(), rgba.get(), false));
    Image two = make(1, 1, 2, IMAGE_TYPE_FLOAT);
    ASSERT_TRUE(image_read_file(path.data(), two.get()));
    // A two-channel image gets the first two file channels, and the factor of about 1 / 255 brings
    // them to 0..1, so 51 becomes 0.2.
    EXPECT_EQ(samples(two.get()), (std::vector<double>{51 * 0.003921569f, 102 * 0.003921569f}));
    Image six = make(1, 1, 6, IMAGE_TYPE_U8);
    ASSERT_TRUE(image_read_file(path.data(), six.get()));
    // Channels beyond the file's four repeat its last one, so 204 fills channels 4 and 5.
    EXPECT_EQ(samples(six.get()), (std::vector<double>{51, 102, 153, 204, 204, 204}));
    Image wide = make(1, 1, 4, IMAGE_TYPE_U16);
    ASSERT_TRUE(image_read_file(path.data(), wide.get()));
    // Multiplying by 257 repeats the byte in both halves, 51 = 0x33 becoming 0x3333, and maps 255
    // exactly to 65535.
    EXPECT_EQ(samples(wide.get()), (std::vector<double>{51 * 257, 102 * 257, 153 * 257, 204 * 257}));

    // A file of another size leaves the image as it was.
    Image other = make(2, 1, 4, IMAGE_TYPE_U8, {1, 2, 3, 4, 5, 6, 7, 8});
    EXPECT_FALSE(image_read_file(path.data(), other.get()));
    EXPECT_EQ(samples(other.get()), (std::vector<double>{1, 2, 3, 4, 5, 6, 7, 8}));

    // Floats as an 8-bit file: scaled and truncated.
    Image fl = make(2, 1, 4, IMAGE_TYPE_FLOAT, {0.999, 0.5, 0, 1, 2, -1, 0.25, 1});
    ASSERT_TRUE(write_float_image_as_byte(path.data(), fl.get()));
    back.reset(image_read_file(path.data()));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->type, IMAGE_TYPE_U8);
    // Values are limited to 0..1, multiplied by 255 and cut: 0.999 gives 254.7 and so 254, 0.25
    // gives 63.75 and so 63, while 2 and -1 end at 255 and 0.
    EXPECT_EQ(samples(back.get()), (std::vector<double>{254, 127, 0, 255, 255, 0, 63, 255}));
}

TEST(ImageFiles, FrameNumberedNames) {
    kxtest::TempDir dir;
    // The directory is made first so that the numbered names have somewhere to go.
    std::filesystem::create_directory(dir / "out");
    Image img = gradient(3, 2, 4, IMAGE_TYPE_U8, 255);
    char name[4096];
    struct Case {
        std::string path;
        int frame;
        // The digits before the extension are replaced and padded to their old width, so 0001 with
        // frame 7 gives 0007. The width is a minimum: 01 with frame 123 grows to 123. Frame -1, or
        // a name without digits, leaves the path unchanged.
        std::string expect;
    } cases[] = {
        {dir / "out/f.0001.tif", 7, dir / "out/f.0007.tif"},
        {dir / "out/f.0001.tif", -1, dir / "out/f.0001.tif"},
        {dir / "out/take0007.tif", 12, dir / "out/take0012.tif"},
        {dir / "out/plain.tif", 12, dir / "out/plain.tif"},
        {dir / "out/f.01.tkx", 123, dir / "out/f.123.tkx"},
    };
    for (Case& k : cases) {
        // Clearing the buffer before both calls shows that the call itself filled in the name, not
        // the previous one.
        name[0] = 0;
        ASSERT_TRUE(write_image_sequence_file(img.get(), k.path.data(), k.frame, name)) << k.path;
        EXPECT_EQ(std::string(name), k.expect);
        EXPECT_TRUE(std::filesystem::exists(k.expect)) << k.expect;
        name[0] = 0;
        // Reading starts from the same unresolved path and frame, so both directions must arrive
        // at the same file name.
        Image back(read_image_sequence_file(k.path.data(), k.frame, name));
        ASSERT_TRUE(back) << k.expect;
        EXPECT_EQ(std::string(name), k.expect);
        EXPECT_TRUE(same_samples(img.get(), back.get()));
    }
    // Relative names keep no directory part.
    std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    char rel[] = "r.0001.tif";
    // The name buffer is optional; null means that the caller does not want the resolved name.
    ASSERT_TRUE(write_image_sequence_file(img.get(), rel, 3, nullptr));
    EXPECT_TRUE(std::filesystem::exists(dir / "r.0003.tif"));
    // The working directory belongs to the whole process, so it is restored before later code uses
    // relative paths.
    std::filesystem::current_path(old);

    std::string bad = dir / "out/noext";
    EXPECT_FALSE(write_image_sequence_file(img.get(), bad.data(), 3, name));
    EXPECT_EQ(read_image_sequence_file(bad.data(), 3, nullptr), nullptr);
}
