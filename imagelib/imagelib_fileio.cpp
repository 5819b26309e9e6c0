// Image files by extension. The file-format library moves fixed lines of
// four values a pixel (8-bit or 16-bit); this layer picks the format, puts
// the lines in picture order and maps them to images of any channel count and
// sample type. tkx files are handled here, without that library.
#include "imagelib.h"

#include "imgio.h"
#include "kx_files.h"
#include "kx_heap.h"

#include <strings.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace {

const char kSource[] = "imagelib_fileio";

struct format_row {
    const char* extension;
    // Passed to setimageformat as the driver key, and compared literally for "tkx", "tiff" and
    // "targa2", so changing one of those strings also changes which branches the code takes.
    const char* name;
    // 1: the format stores the top row first, so file line n is image row
    // height - 1 - n (image rows count from the bottom).
    int flip;
};

// Must equal the number of rows below. A larger count would leave rows with a null extension,
// which find_format would hand to strcasecmp.
constexpr int kFormatCount = 14;
const format_row kFormats[kFormatCount] = {
    {".pxr", "pixar", 1},   {".rla", "rla", 0},         {".als", "alias", 1}, {".rgb", "sgirgb", 0},
    {".sgi", "sgisgi", 0},  {".pic", "vertigo", 0},     {".tga", "targa2", 0}, {".tif", "tiff", 1},
    {".ras", "sun", 1},     {".r", "art24", 0},         {".dump", "symbolics", 0}, {".gif", "gif", 0},
    {".jpg", "jpeg", 1},    {".tkx", "tkx", 0},
};

// Matches from the last dot to the end, ignoring case: "shot.v2.TIF" finds ".tif", while
// "shot.tiff" and "shot.jpeg" find nothing. Null means no format, and the public functions then
// fail before opening a file.
const format_row* find_format(const char* path) {
    if (!path) return nullptr;
    const char* dot = std::strrchr(path, '.');
    if (!dot) return nullptr;
    for (const format_row& row : kFormats)
        if (strcasecmp(dot, row.extension) == 0) return &row;
    return nullptr;
}

// Needs a non-null row, so callers test the result of find_format first.
bool is_tkx(const format_row* f) { return std::strcmp(f->name, "tkx") == 0; }

// Formats whose files record their own line order (TIFF's Orientation tag,
// Targa's origin bit): the driver reports it in the handle, and that wins
// over the table's fixed flip.
bool file_states_order(const format_row* f) {
    // Consulted on reading only. Writing always follows the table's flip, since a new file has no
    // recorded order yet.
    return std::strcmp(f->name, "tiff") == 0 || std::strcmp(f->name, "targa2") == 0;
}

// The file-format library is set up and torn down around every call, so no
// format, key or setting survives from one call to the next.
class imgio_session {
public:
    // Declare the session before opening a handle and close the handle before leaving the scope,
    // so that finishimg runs last on each return path.
    imgio_session() { initimg(); }
    ~imgio_session() { finishimg(); }
    imgio_session(const imgio_session&) = delete;
    imgio_session& operator=(const imgio_session&) = delete;
};

// The image row that file line n goes to (or comes from).
int row_for_line(int n, int height, bool top_first) { return top_first ? height - 1 - n : n; }

template <class T>
T* image_row(image_data* img, int row) {
    // The row is widened before multiplying because the offset can exceed an int: row 60000 at
    // 480000 bytes a row starts 28.8 billion bytes in.
    return reinterpret_cast<T*>(static_cast<unsigned char*>(img->data) + static_cast<size_t>(row) * img->row_bytes);
}

// Line value to image sample, by the scaled rules of type conversion.
template <class T>
T from_line8(uint8_t v) {
    // The factors repeat the byte through the wider sample, so both ends map exactly: 0x80 becomes
    // 0x8080 or 0x80808080, and 255 becomes 65535 or 4294967295. The unsigned constants keep the
    // products from overflowing a signed int. Float divides by 255, near enough.
    if constexpr (std::is_same_v<T, uint8_t>) return v;
    else if constexpr (std::is_same_v<T, uint16_t>) return static_cast<T>(v * 257u);
    else if constexpr (std::is_same_v<T, uint32_t>) return v * 16843009u;
    else return static_cast<float>(v) * 0.003921569f;
}

template <class T>
T from_line16(uint16_t v) {
    // Going to 8 bits drops the low byte without rounding, so 0x80FF gives 0x80. A value widened
    // from 8 bits by 257 comes back unchanged. The 32-bit factor is 0x10001, which takes 65535 to
    // 4294967295.
    if constexpr (std::is_same_v<T, uint8_t>) return static_cast<T>(v >> 8);
    else if constexpr (std::is_same_v<T, uint16_t>) return v;
    else if constexpr (std::is_same_v<T, uint32_t>) return v * 65537u;
    else return static_cast<float>(v) * 1.5259022e-05f;
}

// Image sample to a 16-bit line value (8-bit images go out as 8-bit lines).
template <class T>
uint16_t to_line16(T v) {
    // Images of 8-bit samples take 8-bit lines, but by_sample_type instantiates its callback for
    // each sample type, so this case has to compile.
    if constexpr (std::is_same_v<T, uint8_t>) return static_cast<uint16_t>(v * 257u);
    else if constexpr (std::is_same_v<T, uint16_t>) return v;
    else if constexpr (std::is_same_v<T, uint32_t>) return static_cast<uint16_t>(v >> 16);
    else {
        // Clamping comes before the cast because converting an out-of-range float to an integer is
        // undefined.
        float f = v > 0.0f ? (v < 1.0f ? v : 1.0f) : 0.0f;   // NaN gives 0
        // Truncates: 0.5 gives 32767.5, stored as 32767.
        return static_cast<uint16_t>(f * 65535.0f);
    }
}

// Line values 0..3 go to channels 0..3; channels from 4 up repeat alpha.
template <class T, class L>
void line_to_row(const L* line, T* row, int width, int channels) {
    // The two pointers advance by different amounts: four values for the line, the image's own
    // channel count for the row.
    for (int x = 0; x < width; ++x, line += 4, row += channels) {
        for (int c = 0; c < channels; ++c) {
            // A one-channel image keeps line value 0 alone; a six-channel image receives values 0,
            // 1, 2, 3, 3, 3.
            L v = line[std::min(c, 3)];
            if constexpr (std::is_same_v<L, uint8_t>) row[c] = from_line8<T>(v);
            else row[c] = from_line16<T>(v);
        }
    }
}

// Line value k is channel k, or the last channel when the image has fewer.
template <class T, class L>
void row_to_line(const T* row, L* line, int width, int channels) {
    for (int x = 0; x < width; ++x, line += 4, row += channels) {
        for (int k = 0; k < 4; ++k) {
            // One channel fills all four values, the fourth included; with three channels the
            // fourth value repeats channel 2. Channels from 4 up are not written to the file.
            T v = row[std::min(k, channels - 1)];
            // No scaling here: the cast is exact only for 8-bit samples, which holds because
            // image_write_file picks 8-bit lines for that type alone.
            if constexpr (std::is_same_v<L, uint8_t>) line[k] = static_cast<uint8_t>(v);
            else line[k] = to_line16<T>(v);
        }
    }
}

// Turns the run-time type code into a compile-time type. The value passed to f is a dummy;
// callbacks recover the type with decltype. For an unknown code f is not called and the result is
// false.
template <class F>
bool by_sample_type(int type, F&& f) {
    switch (type) {
    case IMAGE_TYPE_U8: f(uint8_t{}); return true;
    case IMAGE_TYPE_U16: f(uint16_t{}); return true;
    case IMAGE_TYPE_U32: f(uint32_t{}); return true;
    case IMAGE_TYPE_FLOAT: f(float{}); return true;
    default: return false;
    }
}

// Unlike the other formats, tkx is not converted on reading: size, channel count and sample type
// must all equal those of img.
bool read_tkx_into(char* path, image_data* img) {
    if (!img || !img->data) return false;
    FILE* file = std::fopen(path, "rb");
    if (!file) return false;
    void* info = nullptr;
    int w = 0, h = 0, c = 0, t = 0;
    // The order matters: the header fills the four values and info, the comparison guards the
    // buffer, and only then are pixels read. A mismatch stops before img is handed to the reader.
    bool ok = image_tiff_read_header(file, w, h, c, t, &info) && w == img->width && h == img->height &&
              c == img->channels && t == img->type && image_tiff_read_data(img, &info);
    image_tiff_free_info(&info);
    std::fclose(file);
    return ok;
}

image_data* read_tkx_new(char* path) {
    FILE* file = std::fopen(path, "rb");
    if (!file) return nullptr;
    void* info = nullptr;
    int w = 0, h = 0, c = 0, t = 0;
    image_data* img = nullptr;
    if (image_tiff_read_header(file, w, h, c, t, &info)) {
        img = image_data_create(w, h, c, t, 1);
        // A partly read image is deleted, so the caller gets either a complete image or null.
        if (img && !image_tiff_read_data(img, &info)) {
            image_data_delete(img);
            img = nullptr;
        }
    }
    image_tiff_free_info(&info);
    std::fclose(file);
    return img;
}

// Written beside the target and renamed over it once complete, so a full
// disk never leaves a truncated field where a good one was.
bool write_tkx(char* path, image_data* img) {
    char temp[KX_PATH_MAX];
    FILE* file = file_replace_open(path, temp);
    if (!file) return false;
    void* info = nullptr;
    bool ok = image_tiff_write_header(file, img->width, img->height, img->channels, img->type, &info) &&
              image_tiff_write_data(img, &info);
    image_tiff_free_info(&info);
    // Called after a failed write too, with ok telling it the outcome, so the file and its
    // temporary name are handed back on both paths. Its result decides success, as closing and
    // renaming can still fail.
    return file_replace_close(file, temp, path, ok) != 0;
}

// Builds the frame-numbered name of path into name (KX_PATH_MAX bytes).
bool sequence_name(char* path, int frame, char* name) {
    // The length test makes the strcpy below fit and bounds what the name helpers receive.
    if (!path || std::strlen(path) >= KX_PATH_MAX) return false;
    // A negative frame means path is already the final name and is used as it stands.
    if (frame < 0) {
        std::strcpy(name, path);
        return true;
    }
    char dir[KX_PATH_MAX], base[KX_PATH_MAX], extension[KX_PATH_MAX], digits[KX_PATH_MAX];
    if (!file_name_before_lastcomponent(path, dir)) return false;
    // The digit count found in path is handed on to the formatter together with the new frame; the
    // digits themselves are not used.
    int ndigits = file_name_parse_image_file_name(path, base, extension, digits);
    if (ndigits < 0) return false;
    char full_base[KX_PATH_MAX];
    // A file in the root directory keeps its root: its directory part is
    // empty once the trailing "/" is gone.
    const char* separator = (dir[0] != '\0' || path[0] == '/') ? "/" : "";
    int n = std::snprintf(full_base, sizeof full_base, "%s%s%s", dir, separator, base);
    // snprintf returns the length it wanted, so a value at or above the buffer size means the name
    // was cut. Failing here avoids opening a different file.
    if (n < 0 || n >= static_cast<int>(sizeof full_base)) return false;
    return file_name_format_image_file_name(full_base, extension, frame, ndigits, name) >= 0;
}

}  // namespace

int image_io_number_of_formats() { return kFormatCount; }

// An index out of range yields the first entry, ".pxr", rather than null. The pointer refers to a
// string literal, so callers must not write through it or free it.
char* image_io_get_format_extension(int index) {
    if (index < 0 || index >= kFormatCount) index = 0;
    return const_cast<char*>(kFormats[index].extension);
}

bool image_read_file_info(char* path, int& width, int& height, int& channels, int& type) {
    // Cleared first and set only on success, so a failed call leaves all four at 0.
    width = height = channels = type = 0;
    const format_row* f = find_format(path);
    if (!f) return false;
    if (is_tkx(f)) {
        FILE* file = std::fopen(path, "rb");
        if (!file) return false;
        void* info = nullptr;
        int w = 0, h = 0, c = 0, t = 0;
        bool ok = image_tiff_read_header(file, w, h, c, t, &info);
        image_tiff_free_info(&info);
        std::fclose(file);
        if (ok) {
            width = w;
            height = h;
            channels = c;
            type = t;
        }
        return ok;
    }
    imgio_session session;
    if (setimageformat(f->name) != 0) return false;
    imghandle* h = openimg(path);
    if (!h) return false;
    width = h->width;
    height = h->height;
    // Lines carry four values a pixel whatever the file stores, so this is the count
    // image_read_file would create, not the file's own.
    channels = 4;
    type = h->bits16 ? IMAGE_TYPE_U16 : IMAGE_TYPE_U8;
    closeimg(h);
    return true;
}

// Reads into an image the caller already has. Width and height must match the file; except for
// tkx, the channel count and sample type may differ and are converted line by line.
bool image_read_file(char* path, image_data* img) {
    const format_row* f = find_format(path);
    if (!f) return false;
    if (is_tkx(f)) return read_tkx_into(path, img);
    if (!img || !img->data) return false;

    imgio_session session;
    if (setimageformat(f->name) != 0) return false;
    imghandle* h = openimg(path);
    if (!h) return false;
    // This check keeps each row write inside the pixel block, since the library fills lines of the
    // file's width.
    if (h->width != img->width || h->height != img->height) {
        closeimg(h);
        return false;
    }
    bool top_first = file_states_order(f) ? h->order == IMG_ORDER_TOP_FIRST : f->flip == 1;
    bool bits16 = h->bits16 != 0;
    int height = img->height;

    // Lines the image's rows can take as they are need no buffer.
    if (img->channels == 4 && ((img->type == IMAGE_TYPE_U16 && bits16) || (img->type == IMAGE_TYPE_U8 && !bits16))) {
        for (int n = 0; n < height; ++n) {
            int row = row_for_line(n, height, top_first);
            // An 8-bit line is passed as one uint32_t a pixel, covering the same four bytes as
            // four interleaved 8-bit samples.
            int failed = bits16 ? readline16(h, image_row<uint16_t>(img, row))
                                : readline(h, image_row<uint32_t>(img, row));
            // Rows read before a failure stay overwritten, so after false the image may hold a mix
            // of old and new lines.
            if (failed) {
                closeimg(h);
                return false;
            }
        }
        return closeimg(h) == 0;
    }

    // Four values a pixel of two bytes or one: a width of 1920 needs 15360 or 7680 bytes.
    size_t line_bytes = static_cast<size_t>(img->width) * (bits16 ? 8 : 4);
    void* line = kx_malloc(line_bytes, kSource, __LINE__);
    if (!line) {
        closeimg(h);
        return false;
    }
    bool ok = true;
    for (int n = 0; ok && n < height; ++n) {
        int row = row_for_line(n, height, top_first);
        ok = (bits16 ? readline16(h, static_cast<uint16_t*>(line)) : readline(h, static_cast<uint32_t*>(line))) == 0;
        if (!ok) break;
        by_sample_type(img->type, [&](auto tag) {
            using T = decltype(tag);
            if (bits16) line_to_row(static_cast<const uint16_t*>(line), image_row<T>(img, row), img->width, img->channels);
            else line_to_row(static_cast<const uint8_t*>(line), image_row<T>(img, row), img->width, img->channels);
        });
    }
    kx_free(line, kSource, __LINE__);
    if (!ok) {
        closeimg(h);
        return false;
    }
    return closeimg(h) == 0;
}

image_data* image_read_file(char* path) {
    const format_row* f = find_format(path);
    if (!f) return nullptr;
    if (is_tkx(f)) return read_tkx_new(path);

    imgio_session session;
    if (setimageformat(f->name) != 0) return nullptr;
    imghandle* h = openimg(path);
    if (!h) return nullptr;
    bool bits16 = h->bits16 != 0;
    // The image takes the file's own depth and four channels, so lines go straight into its rows
    // without conversion.
    image_data* img = image_data_create(h->width, h->height, 4, bits16 ? IMAGE_TYPE_U16 : IMAGE_TYPE_U8, 1);
    bool top_first = file_states_order(f) ? h->order == IMG_ORDER_TOP_FIRST : f->flip == 1;
    bool ok = img != nullptr;
    // Testing ok first also protects img->height when the image could not be created.
    for (int n = 0; ok && n < img->height; ++n) {
        int row = row_for_line(n, img->height, top_first);
        ok = (bits16 ? readline16(h, image_row<uint16_t>(img, row)) : readline(h, image_row<uint32_t>(img, row))) == 0;
    }
    // A failing close discards the image even if each line was read.
    if (closeimg(h) != 0) ok = false;
    if (!ok) {
        image_data_delete(img);
        return nullptr;
    }
    return img;
}

// The compress flag reaches only TIFF and Targa; tkx and the remaining formats ignore it.
bool image_write_file(char* path, image_data* img, bool compress) {
    const format_row* f = find_format(path);
    if (!f || !img || !img->data) return false;
    if (is_tkx(f)) return write_tkx(path, img);

    imgio_session session;
    if (std::strcmp(f->name, "tiff") == 0) {
        setkeyval("IMGIO_TIFF_COMPRESS", compress ? "lzw" : "none");
        // Must agree with the table's flip of 1 for ".tif", because the loops below send the top
        // row first.
        setkeyval("IMGIO_TIFF_ORIENT", "topleft");
    } else if (std::strcmp(f->name, "targa2") == 0) {
        setkeyval("IMGIO_TARGA_COMPRESS", compress ? "yes" : "no");
    }
    if (setimageformat(f->name) != 0) return false;
    // Only 8-bit images are written as 8 bits; 16-bit, 32-bit and float images all become 16-bit
    // files, with float clamped to 0..1.
    bool bits8 = img->type == IMAGE_TYPE_U8;
    imghandle* h = createimg(path, img->width, img->height, bits8 ? 8 : 16);
    if (!h) return false;
    bool top_first = f->flip == 1;
    int height = img->height;

    // Samples already laid out like a line are written directly from the image's rows.
    if (img->channels == 4 && (bits8 || img->type == IMAGE_TYPE_U16)) {
        for (int n = 0; n < height; ++n) {
            int row = row_for_line(n, height, top_first);
            int failed = bits8 ? writeline(h, image_row<uint32_t>(img, row)) : writeline16(h, image_row<uint16_t>(img, row));
            if (failed) {
                closeimg(h);
                return false;
            }
        }
        return closeimg(h) == 0;
    }

    void* line = kx_malloc(static_cast<size_t>(img->width) * (bits8 ? 4 : 8), kSource, __LINE__);
    if (!line) {
        closeimg(h);
        return false;
    }
    bool ok = true;
    for (int n = 0; ok && n < height; ++n) {
        int row = row_for_line(n, height, top_first);
        by_sample_type(img->type, [&](auto tag) {
            using T = decltype(tag);
            if (bits8) row_to_line(image_row<T>(img, row), static_cast<uint8_t*>(line), img->width, img->channels);
            else row_to_line(image_row<T>(img, row), static_cast<uint16_t*>(line), img->width, img->channels);
        });
        ok = (bits8 ? writeline(h, static_cast<uint32_t*>(line)) : writeline16(h, static_cast<uint16_t*>(line))) == 0;
    }
    kx_free(line, kSource, __LINE__);
    if (!ok) {
        closeimg(h);
        return false;
    }
    return closeimg(h) == 0;
}

bool write_float_image_as_byte(char* path, image_data* img) {
    if (!img) return false;
    image_data* bytes = image_data_create(img->width, img->height, img->channels, IMAGE_TYPE_U8, 1);
    if (!bytes) return false;
    // Scaling maps float 0..1 to the 8-bit range, and the 8-bit copy makes image_write_file choose
    // 8-bit lines. Nothing is written if the conversion fails.
    bool ok = image_convert(img, bytes, true, 1, 0.0f, 1.0f) && image_write_file(path, bytes, false);
    image_data_delete(bytes);
    return ok;
}

image_data* read_image_sequence_file(char* path, int frame, char* name_out) {
    char name[KX_PATH_MAX];
    if (!sequence_name(path, frame, name)) return nullptr;
    // Filled before the read, so the caller learns which file was tried even when reading fails.
    // The buffer should hold KX_PATH_MAX bytes.
    if (name_out) std::strcpy(name_out, name);
    return image_read_file(name);
}

bool write_image_sequence_file(image_data* img, char* path, int frame, char* name_out) {
    char name[KX_PATH_MAX];
    if (!sequence_name(path, frame, name)) return false;
    if (name_out) std::strcpy(name_out, name);
    // Sequence files are always written with compression off.
    return image_write_file(name, img, false);
}
