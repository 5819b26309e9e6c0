// Headers whose fields point inside the header itself or describe nothing to
// read: a Cineon image-data offset within the headers, a colour-mapped Targa
// without its colour map, a Softimage picture of width or height 0. Each is
// refused at the open with a message naming the field, by the library and by
// the conversion tool, rather than read as header bytes or as grey indices
// or left for a later write to fail on.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "drvbytes.h"
#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"

using drvtest::Bytes;
using imgtest::Library;

namespace {

// Three 10-bit channels of 2 x 2 pixels in 32-bit cells, all cells present
// after the headers whatever the offset says.
Bytes cineon(uint32_t data_offset, bool industry)
{
    Bytes b(2048 + 16);
    b.be32(0, 0x802A5FD7).be32(4, data_offset).be32(8, 1024).be32(12, industry ? 1024 : 0);
    b.u8(193, 3);
    for (int c = 0; c < 3; ++c) b.u8(196 + 28 * c + 1, c + 1).u8(196 + 28 * c + 2, 10).be32(196 + 28 * c + 4, 2).be32(196 + 28 * c + 8, 2);
    b.u8(681, 5);
    return b;
}

Bytes targa(int type, int map_type, int map_length, int map_bits, std::vector<unsigned> data)
{
    Bytes b(18);
    b.u8(1, map_type).u8(2, type).le16(5, map_length).u8(7, map_bits);
    b.le16(12, 2).le16(14, 1).u8(16, 8);
    for (int i = 0; i < map_length * ((map_bits + 7) / 8); ++i) b.append({unsigned(i)});
    b.append(data);
    return b;
}

Bytes softimage(int width, int height)
{
    Bytes b(104);
    b.u8(0, 0x53).u8(1, 0x80).u8(2, 0xF6).u8(3, 0x34);
    b.text(88, "PICT").be16(92, unsigned(width)).be16(94, unsigned(height)).be16(100, 3);
    b.append({0, 8, 2, 0xE0});
    b.append(std::vector<unsigned>(64, 0));
    return b;
}

}  // namespace

TEST(HeaderFields, PointingInsideTheHeaderOrAtNothingIsRefused)
{
    struct Case {
        const char* format;
        const char* name;   // Softimage opens its names with ".pic"
        Bytes file;
        const char* message;
    };
    Case cases[] = {
        {"cin", "f.cin", cineon(100, true), "Cineon: Image data offset 100 lies inside the headers (2048 bytes).\n"},
        {"cin", "f.cin", cineon(1500, true), "Cineon: Image data offset 1500 lies inside the headers (2048 bytes).\n"},
        {"cin", "f.cin", cineon(0, false), "Cineon: Image data offset 0 lies inside the headers (1024 bytes).\n"},
        {"targa2", "f.tga", targa(1, 0, 0, 0, {0, 1}),
         "Targa: colormapped image without a colormap (colormap type or length 0) [f.tga]\n"},
        {"targa2", "f.tga", targa(9, 1, 0, 24, {0x81, 0}),
         "Targa: colormapped image without a colormap (colormap type or length 0) [f.tga]\n"},
        {"softimage", "f.pic", softimage(0, 4), "Softimage: Picture width 0 is not a size to read [f.pic]\n"},
        {"softimage", "f.pic", softimage(4, 0), "Softimage: Picture height 0 is not a size to read [f.pic]\n"},
    };
    const std::string tool = std::string(KX_BUILD_DIR) + "/bin/imgio_tool";
    for (auto& c : cases) {
        SCOPED_TRACE(c.message);
        Library lib;
        kxtest::TempDir dir;
        ASSERT_EQ(setimageformat(c.format), 0);
        imgextoverride(c.format, std::strchr(c.name, '.') + 1);
        const std::string path = dir / c.name;
        ASSERT_TRUE(kxtest::write_file(path, c.file.str()));
        std::string posted = std::string(c.message);
        if (size_t at = posted.rfind(std::string("[") + c.name); at != std::string::npos)
            posted.replace(at + 1, std::string(c.name).size(), path);
        EXPECT_EQ(openimg(path.c_str()), nullptr);
        EXPECT_TRUE(lib.posted(posted));
        int w = 0, h = 0;
        EXPECT_EQ(readbuf(path.c_str(), &w, &h), nullptr);

        // The tool's conversion says the same and fails; so does its info
        // where the format is known from the file's first bytes (Targa's is
        // not).
        std::vector<std::vector<std::string>> runs = {{tool, "convert", "--format", c.format, path, dir / "out.tif"}};
        if (std::string(c.format) != "targa2") runs.push_back({tool, "info", path});
        for (const auto& argv : runs) {
            const std::string& verb = argv[1];
            auto r = kxtest::run(argv, true);
            EXPECT_EQ(r.status, 1) << verb << ": " << r.output;
            EXPECT_NE(r.output.find(posted.substr(0, posted.size() - 1)), std::string::npos) << verb << ": " << r.output;
        }
    }
}
