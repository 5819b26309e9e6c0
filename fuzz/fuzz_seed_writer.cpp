// Writes the seed corpus of the file-reader fuzz targets with our own
// writers, so that every run starts from valid files of each format rather
// than from bytes that seldom pass a magic number: every format at both
// depths, run-length coded and not where the writer offers both, in two
// picture shapes (one with runs and alpha, one of all-different values).
// The tkx target gets the image processing library's own files, tkx of
// every sample type and the other formats it reads by extension.
//
// Usage: fuzz_seed_writer SEED_ROOT
// Files land in SEED_ROOT/<target>/seed-<format>-<variant>-<bits>-<w>x<h>.
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz_scratch.h"
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "imgio.h"
#include "kx_log.h"

namespace {

// The YUV target reads frames of this size (its keys in fuzz_driver_reader.h).
constexpr int kYuvWidth = 16, kYuvHeight = 8;

struct Shape {
    int width, height;
};
// Small enough that a run spends its time mutating, not reading.
constexpr Shape kShapes[] = {{13, 7}, {40, 3}};

struct Variant {
    const char* name;
    std::vector<std::pair<const char*, const char*>> keys;
};

struct Format {
    const char* format;
    const char* target;
    std::vector<Variant> variants;
};

const std::vector<Format>& formats()
{
    static const std::vector<Format> table = {
        {"pixar", "fuzz_pixar", {{"plain", {}}}},
        {"rla", "fuzz_rla", {{"plain", {}}}},
        {"softimage", "fuzz_soft", {{"plain", {}}}},
        {"alias", "fuzz_alias", {{"plain", {}}}},
        {"sgirgb", "fuzz_sgi", {{"plain", {}}}},
        {"vertigo", "fuzz_vertigo", {{"plain", {}}}},
        {"targa2", "fuzz_targa", {{"raw", {{"IMGIO_TARGA_COMPRESS", "no"}}}, {"rle", {{"IMGIO_TARGA_COMPRESS", "yes"}}}}},
        {"sun", "fuzz_sun", {{"plain", {}}}},
        {"art24", "fuzz_art24", {{"plain", {}}}},
        {"symbolics", "fuzz_symbolics", {{"plain", {}}}},
        {"gif", "fuzz_gif", {{"plain", {}}}},
        {"cin", "fuzz_cineon", {{"plain", {}}}},
        {"yuv", "fuzz_yuv", {{"plain", {{"IMGIO_YUV_FILTER", "no"}}}, {"filtered", {{"IMGIO_YUV_FILTER", "yes"}}}}},
        {"jpeg", "fuzz_imgio_readers", {{"plain", {}}}},
        {"tiff",
         "fuzz_imgio_readers",
         {{"rgba", {{"IMGIO_TIFF_COMPRESS", "none"}, {"IMGIO_TIFF_CHAN", "4"}, {"IMGIO_TIFF_ORIENT", "botleft"}}},
          {"rgba-lzw", {{"IMGIO_TIFF_COMPRESS", "lzw"}, {"IMGIO_TIFF_CHAN", "4"}, {"IMGIO_TIFF_ORIENT", "botleft"}}},
          {"rgb-top", {{"IMGIO_TIFF_COMPRESS", "none"}, {"IMGIO_TIFF_CHAN", "3"}, {"IMGIO_TIFF_ORIENT", "topleft"}}},
          {"rgb-lzw-top", {{"IMGIO_TIFF_COMPRESS", "lzw"}, {"IMGIO_TIFF_CHAN", "3"}, {"IMGIO_TIFF_ORIENT", "topleft"}}},
          {"cmyk", {{"IMGIO_TIFF_COMPRESS", "none"}, {"IMGIO_TIFF_PHOTOMETRIC", "cmyk"}}}}},
    };
    return table;
}

int quiet(struct imssys*) { return 0; }

std::string read_whole(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

bool put(const std::string& root, const std::string& target, const std::string& name, const std::string& bytes)
{
    const std::string folder = root + "/" + target;
    mkdir(root.c_str(), 0755);
    mkdir(folder.c_str(), 0755);
    std::ofstream out(folder + "/seed-" + name, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size()));
    return bool(out);
}

// Runs of equal pixels in the left half of each row and distinct values in
// the right, with a varying alpha, so that run-length coders write both
// kinds of packet; 16-bit values differ in their low bytes.
std::vector<uint32_t> picture8(Shape s)
{
    std::vector<uint32_t> px(size_t(s.width) * s.height);
    for (int y = 0; y < s.height; ++y)
        for (int x = 0; x < s.width; ++x) {
            unsigned v = x < s.width / 2 ? 40u * (y % 3) : unsigned(x * 37 + y * 11);
            unsigned a = (x * 13 + y * 29 + 5) & 0xFF;
            px[size_t(y) * s.width + x] = (v & 0xFF) | ((v * 3 + 17) & 0xFF) << 8 | ((v * 7 + 91) & 0xFF) << 16 | a << 24;
        }
    return px;
}

std::vector<uint16_t> picture16(Shape s)
{
    std::vector<uint32_t> p8 = picture8(s);
    std::vector<uint16_t> px(p8.size() * 4);
    for (size_t i = 0; i < p8.size(); ++i)
        for (int c = 0; c < 4; ++c) px[i * 4 + c] = uint16_t(((p8[i] >> (8 * c)) & 0xFF) << 8 | (i * 5 + c) % 256);
    return px;
}

int write_image_formats(const std::string& root, const std::string& scratch)
{
    int written = 0;
    for (const Format& f : formats()) {
        std::vector<Shape> shapes(std::begin(kShapes), std::end(kShapes));
        if (std::strcmp(f.format, "yuv") == 0) shapes = {{kYuvWidth, kYuvHeight}};
        for (const Variant& v : f.variants) {
            for (const auto& [key, value] : v.keys) setkeyval(key, value);
            if (setimageformat(f.format) != 0) return -1;
            for (const Shape& s : shapes) {
                for (int bits : {8, 16}) {
                    const char* path = getformatextension((scratch + "/seed").c_str(), f.format);
                    if (!path) return -1;
                    const std::string file = path;
                    int rc = bits == 8 ? writebuf(picture8(s).data(), s.width, s.height, file.c_str())
                                       : writebuf16(picture16(s).data(), s.width, s.height, file.c_str());
                    if (rc != 0) {
                        std::fprintf(stderr, "fuzz_seed_writer: %s %s %d-bit not written\n", f.format, v.name, bits);
                        return -1;
                    }
                    const std::string name = std::string(f.format) + "-" + v.name + "-" + std::to_string(bits) + "-" +
                                             std::to_string(s.width) + "x" + std::to_string(s.height);
                    if (!put(root, f.target, name, read_whole(file))) return -1;
                    std::remove(file.c_str());
                    ++written;
                }
            }
            for (const auto& kv : v.keys) deletekeyval(kv.first);
        }
    }
    return written;
}

// The tkx target's first byte picks the extension: below 128 tkx, else the
// format table's row (byte modulo the row count).
char selector_for(int row)
{
    const int rows = image_io_number_of_formats();
    for (int b = 128; b < 256; ++b)
        if (b % rows == row) return char(b);
    return 0;
}

image_data* sample_image(int width, int height, int channels, int type)
{
    image_data* img = image_data_create(width, height, channels, type, 1);
    if (!img) return nullptr;
    for (int y = 0; y < height; ++y) {
        uint8_t* row = static_cast<uint8_t*>(img->data) + size_t(y) * img->row_bytes;
        for (int i = 0; i < width * channels; ++i) {
            const int v = (i * 37 + y * 11) % 251;
            switch (type) {
            case IMAGE_TYPE_U8: row[i] = uint8_t(v); break;
            case IMAGE_TYPE_U16: reinterpret_cast<uint16_t*>(row)[i] = uint16_t(v * 257 + i); break;
            case IMAGE_TYPE_U32: reinterpret_cast<uint32_t*>(row)[i] = uint32_t(v) * 16777259u; break;
            default: reinterpret_cast<float*>(row)[i] = (v - 125) * 0.25f; break;
            }
        }
    }
    return img;
}

int write_imagelib_files(const std::string& root, const std::string& scratch)
{
    struct Kind {
        const char* name;
        int channels, type;
    } kinds[] = {{"flow-float", 4, IMAGE_TYPE_FLOAT}, {"grey-u8", 1, IMAGE_TYPE_U8}, {"rgb-u16", 3, IMAGE_TYPE_U16},
                 {"rgba-u32", 4, IMAGE_TYPE_U32}, {"rgb-u8", 3, IMAGE_TYPE_U8}};
    int written = 0;
    const int rows = image_io_number_of_formats();
    for (int row = 0; row < rows; ++row) {
        std::string ext = image_io_get_format_extension(row);
        // The target leaves Targa and Symbolics to their own targets.
        if (ext == ".tga" || ext == ".dump") continue;
        const char selector = ext == ".tkx" ? 0 : selector_for(row);
        for (const Kind& k : kinds) {
            // Other formats take 8-bit pictures; tkx takes every type.
            if (ext != ".tkx" && k.type != IMAGE_TYPE_U8) continue;
            for (bool compress : {false, true}) {
                image_data* img = sample_image(11, 5, k.channels, k.type);
                std::string path = scratch + "/seed" + ext;
                bool ok = img && image_write_file(path.data(), img, compress);
                if (img) image_data_delete(img);
                if (!ok) continue;   // a format that cannot take this kind
                const std::string name = ext.substr(1) + "-" + k.name + (compress ? "-compressed" : "");
                if (!put(root, "fuzz_tkx", name, std::string(1, selector) + read_whole(path))) return -1;
                std::remove(path.c_str());
                ++written;
            }
        }
    }
    return written;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: fuzz_seed_writer SEED_ROOT\n");
        return 2;
    }
    const std::string root = argv[1];
    const std::string scratch = fuzzscratch::dir("fuzz_seeds_");
    kx_notify_setlevel(-1);
    initimg();
    messsetproc(quiet);
    setkeyval("IMGIO_YUV_LINESIZE", std::to_string(kYuvWidth).c_str());
    setkeyval("IMGIO_YUV_LINES", std::to_string(kYuvHeight).c_str());
    int images = write_image_formats(root, scratch);
    // The image processing library sets the file-format library up around
    // each of its calls.
    finishimg();
    int files = images < 0 ? -1 : write_imagelib_files(root, scratch);
    if (images < 0 || files < 0) return 1;
    std::printf("fuzz_seed_writer: %d image files, %d files read by extension, in %s\n", images, files, root.c_str());
    return 0;
}
