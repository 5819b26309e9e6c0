// tkx flow-field files: our own minimal TIFF writer and reader, no libtiff.
//
// Layout written (little-endian; c = channels, B = pixel block bytes):
//   0    "II", 42, directory offset 8
//   8    entry count 15, then 15 entries of 12 bytes
//   190  next directory offset 0
//   194  c bits-per-sample values (also for c = 1, so offsets stay fixed)
//   194 + 2c  X resolution 300/1,  202 + 2c  Y resolution 300/1
//   210 + 2c  the pixel block exactly as in memory, bottom row first
//
// The reader takes that layout in either byte order and the simple
// single-directory TIFF files that resemble it. Every count, offset and strip
// size it reads is checked against the file and the image before use.
#include "imagelib.h"

#include "kx_heap.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

const char kSource[] = "imagelib_tif";

constexpr uint16_t kByteOrderII = 0x4949;
constexpr uint16_t kByteOrderMM = 0x4D4D;
constexpr uint16_t kMagic = 42;
constexpr uint32_t kDirectoryOffset = 8;
constexpr int kHeaderBytes = 8;
constexpr int kEntryBytes = 12;
constexpr int kWrittenEntries = 15;
constexpr uint32_t kBitsOffset = 194;        // 8 + 2 + 15 x 12 + 4
constexpr uint32_t kResolution = 300;
constexpr int kMaxSide = 65535;              // what an image_data can hold

// Pixel offset of a c-channel file: after the bit counts and two rationals.
constexpr uint32_t pixel_offset(int channels) { return kBitsOffset + 2u * channels + 16u; }

enum : uint16_t {
    kTagImageWidth = 256,
    kTagImageLength = 257,
    kTagBitsPerSample = 258,
    kTagCompression = 259,
    kTagPhotometric = 262,
    kTagStripOffsets = 273,
    kTagOrientation = 274,
    kTagSamplesPerPixel = 277,
    kTagRowsPerStrip = 278,
    kTagStripByteCounts = 279,
    kTagXResolution = 282,
    kTagYResolution = 283,
    kTagPlanarConfig = 284,
    kTagResolutionUnit = 296,
    kTagSampleType = IMAGE_TIFF_TAG_SAMPLE_TYPE
};

enum : uint16_t { kTypeByte = 1, kTypeAscii = 2, kTypeShort = 3, kTypeLong = 4, kTypeRational = 5 };

constexpr uint16_t kCompressionNone = 1;
constexpr uint16_t kPhotometricGrey = 1;
constexpr uint16_t kPhotometricRgb = 2;
constexpr uint16_t kPlanarContiguous = 1;
constexpr uint16_t kOrientationTopLeft = 1;
constexpr uint16_t kOrientationBottomLeft = 4;
constexpr uint16_t kResolutionUnitInch = 2;

struct tiff_entry {
    uint16_t tag;
    uint16_t type;
    uint32_t count;
    uint32_t value;   // native: the inline value, or the offset of the values
};

}  // namespace

struct image_tiff_info {
    FILE* file;
    uint16_t byte_order;
    uint16_t magic;
    uint32_t ifd_offset;
    uint16_t entry_count;
    tiff_entry* entries;
    int32_t width, height, samples, bits;
    uint32_t strip_offset, strip_bytes;
    int32_t rows_per_strip;
    uint32_t* strip_offsets;
    uint32_t* strip_byte_counts;
    int32_t strip_count;
    int32_t orientation;
    // Reader only: the file's length, against which every offset is checked,
    // and the sample type the header resolved.
    uint64_t file_bytes;
    int32_t type;
};

namespace {

int type_sample_bytes(int type) {
    switch (type) {
    case IMAGE_TYPE_U8: return 1;
    case IMAGE_TYPE_U16: return 2;
    case IMAGE_TYPE_U32:
    case IMAGE_TYPE_FLOAT: return 4;
    default: return 0;
    }
}

// ---------------------------------------------------------------------------
// Writer

void put16(unsigned char* p, uint16_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

void put32(unsigned char* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

unsigned char* put_entry(unsigned char* p, uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    put16(p, tag);
    put16(p + 2, type);
    put32(p + 4, count);
    // A SHORT value lies in the first two bytes, the other two zero.
    if (type == kTypeShort) {
        put16(p + 8, static_cast<uint16_t>(value));
        put16(p + 10, 0);
    } else {
        put32(p + 8, value);
    }
    return p + kEntryBytes;
}

// ---------------------------------------------------------------------------
// Reader

uint16_t get16(const unsigned char* p, bool swap) {
    uint16_t v = static_cast<uint16_t>(p[0] | (p[1] << 8));
    return swap ? __builtin_bswap16(v) : v;
}

uint32_t get32(const unsigned char* p, bool swap) {
    uint32_t v = static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
                 (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
    return swap ? __builtin_bswap32(v) : v;
}

// "MM" files are swapped relative to the little-endian reads above.
bool swapped(const image_tiff_info* t) { return t->byte_order == kByteOrderMM; }

// Sizes of the TIFF field types, used to tell inline values from offsets.
// Types the reader does not know count as 4 bytes.
int field_type_bytes(uint16_t type) {
    switch (type) {
    case kTypeByte:
    case kTypeAscii:
    case 6:    // SBYTE
    case 7:    // UNDEFINED
        return 1;
    case kTypeShort:
    case 8:    // SSHORT
        return 2;
    case kTypeRational:
    case 10:   // SRATIONAL
    case 12:   // DOUBLE
        return 8;
    default:
        return 4;
    }
}

bool read_at(image_tiff_info* t, uint64_t offset, void* out, uint64_t bytes) {
    if (offset > t->file_bytes || bytes > t->file_bytes - offset) return false;
    if (fseeko(t->file, static_cast<off_t>(offset), SEEK_SET) != 0) return false;
    return fread(out, 1, bytes, t->file) == bytes;
}

const tiff_entry* find_entry(const image_tiff_info* t, uint16_t tag) {
    for (int i = 0; i < t->entry_count; ++i)
        if (t->entries[i].tag == tag) return &t->entries[i];
    return nullptr;
}

// Reads every value of an entry from the offset its value field names into
// array (capacity values at most); false for a missing entry, too many
// values, a type other than BYTE, SHORT or LONG, or values outside the file.
bool image_tiff_read_tag_array(image_tiff_info* t, uint16_t tag, uint32_t* array, int capacity) {
    const tiff_entry* e = find_entry(t, tag);
    if (!e || e->count > static_cast<uint32_t>(capacity)) return false;
    int size;
    switch (e->type) {
    case kTypeByte: size = 1; break;
    case kTypeShort: size = 2; break;
    case kTypeLong: size = 4; break;
    default: return false;
    }
    uint64_t bytes = static_cast<uint64_t>(e->count) * size;
    auto* raw = static_cast<unsigned char*>(kx_malloc(bytes ? bytes : 1, kSource, __LINE__));
    if (!raw) return false;
    bool ok = read_at(t, e->value, raw, bytes);
    for (uint32_t i = 0; ok && i < e->count; ++i) {
        const unsigned char* p = raw + i * size;
        array[i] = size == 1 ? p[0] : size == 2 ? get16(p, swapped(t)) : get32(p, swapped(t));
    }
    kx_free(raw, kSource, __LINE__);
    return ok;
}

// The value of a one-value entry, or false when it is absent.
bool entry_value(const image_tiff_info* t, uint16_t tag, uint32_t& out) {
    const tiff_entry* e = find_entry(t, tag);
    if (!e) return false;
    out = e->value;
    return true;
}

void free_strip_arrays(image_tiff_info* t) {
    if (t->strip_offsets) kx_free(t->strip_offsets, kSource, __LINE__);
    if (t->strip_byte_counts) kx_free(t->strip_byte_counts, kSource, __LINE__);
    t->strip_offsets = nullptr;
    t->strip_byte_counts = nullptr;
}

image_tiff_info* new_info(FILE* file, void** info) {
    auto* t = static_cast<image_tiff_info*>(kx_calloc(1, sizeof(image_tiff_info), kSource, __LINE__));
    if (t) t->file = file;
    if (info) *info = t;
    return t;
}

// Reads the 8-byte header and the directory into t.
bool read_directory(image_tiff_info* t) {
    if (fseeko(t->file, 0, SEEK_END) != 0) return false;
    off_t end = ftello(t->file);
    if (end < 0) return false;
    t->file_bytes = static_cast<uint64_t>(end);

    unsigned char head[kHeaderBytes];
    if (!read_at(t, 0, head, sizeof head)) return false;
    t->byte_order = static_cast<uint16_t>(head[0] | (head[1] << 8));
    if (t->byte_order != kByteOrderII && t->byte_order != kByteOrderMM) return false;
    t->magic = get16(head + 2, swapped(t));
    t->ifd_offset = get32(head + 4, swapped(t));
    if (t->magic != kMagic || t->ifd_offset == 0) return false;

    unsigned char count[2];
    if (!read_at(t, t->ifd_offset, count, 2)) return false;
    t->entry_count = get16(count, swapped(t));
    uint64_t table_bytes = static_cast<uint64_t>(t->entry_count) * kEntryBytes;
    // The table and the next-directory offset after it must lie in the file
    // before anything is allocated for them.
    if (static_cast<uint64_t>(t->ifd_offset) + 2 + table_bytes + 4 > t->file_bytes) return false;

    auto* raw = static_cast<unsigned char*>(kx_malloc(table_bytes + 4, kSource, __LINE__));
    if (!raw) return false;
    t->entries = static_cast<tiff_entry*>(kx_calloc(t->entry_count ? t->entry_count : 1, sizeof(tiff_entry), kSource, __LINE__));
    bool ok = t->entries && read_at(t, static_cast<uint64_t>(t->ifd_offset) + 2, raw, table_bytes + 4);
    for (int i = 0; ok && i < t->entry_count; ++i) {
        const unsigned char* p = raw + i * kEntryBytes;
        tiff_entry& e = t->entries[i];
        e.tag = get16(p, swapped(t));
        e.type = get16(p + 2, swapped(t));
        e.count = get32(p + 4, swapped(t));
        uint64_t bytes = static_cast<uint64_t>(e.count) * field_type_bytes(e.type);
        if (bytes > 4) e.value = get32(p + 8, swapped(t));
        else if (field_type_bytes(e.type) == 1) e.value = p[8];
        else if (field_type_bytes(e.type) == 2) e.value = get16(p + 8, swapped(t));
        else e.value = get32(p + 8, swapped(t));
    }
    // One directory only.
    if (ok && get32(raw + table_bytes, swapped(t)) != 0) ok = false;
    kx_free(raw, kSource, __LINE__);
    return ok;
}

bool read_header_fields(image_tiff_info* t) {
    if (!read_directory(t)) return false;

    uint32_t width, height, samples, compression, photometric;
    if (!entry_value(t, kTagImageWidth, width) || !entry_value(t, kTagImageLength, height) ||
        !entry_value(t, kTagSamplesPerPixel, samples) || !entry_value(t, kTagCompression, compression) ||
        !entry_value(t, kTagPhotometric, photometric))
        return false;
    uint32_t planar = kPlanarContiguous, orientation = kOrientationTopLeft, rows_per_strip = 0;
    entry_value(t, kTagPlanarConfig, planar);
    entry_value(t, kTagOrientation, orientation);
    bool have_rps = entry_value(t, kTagRowsPerStrip, rows_per_strip);

    if (width < 1 || width > kMaxSide || height < 1 || height > kMaxSide) return false;
    if (samples < 1 || samples > IMAGE_TIFF_MAX_SAMPLES) return false;
    if (have_rps && rows_per_strip == 0) return false;
    if (compression != kCompressionNone) return false;
    if (photometric != kPhotometricGrey && photometric != kPhotometricRgb) return false;
    if (planar != kPlanarContiguous) return false;

    t->width = static_cast<int32_t>(width);
    t->height = static_cast<int32_t>(height);
    t->samples = static_cast<int32_t>(samples);
    t->orientation = static_cast<int32_t>(orientation);
    t->rows_per_strip = have_rps ? static_cast<int32_t>(std::min<uint32_t>(rows_per_strip, INT32_MAX)) : -1;
    t->strip_count = (!have_rps || rows_per_strip >= height)
                         ? 1
                         : static_cast<int32_t>((height + rows_per_strip - 1) / rows_per_strip);

    // Bit counts: one shared value of 8, 16 or 32.
    uint32_t bits[IMAGE_TIFF_MAX_SAMPLES];
    int nbits = 1;
    if (samples > 1) {
        const tiff_entry* e = find_entry(t, kTagBitsPerSample);
        if (!e || e->count < 1 || !image_tiff_read_tag_array(t, kTagBitsPerSample, bits, static_cast<int>(samples)))
            return false;
        nbits = static_cast<int>(e->count);
    } else if (!entry_value(t, kTagBitsPerSample, bits[0])) {
        return false;
    }
    for (int i = 1; i < nbits; ++i)
        if (bits[i] != bits[0]) return false;
    if (bits[0] != 8 && bits[0] != 16 && bits[0] != 32) return false;
    t->bits = static_cast<int32_t>(bits[0]);

    // Strips: each must lie inside the file, and together they must fill the
    // pixel block exactly, no byte more and no byte left undefined.
    if (t->strip_count == 1) {
        const tiff_entry* offsets = find_entry(t, kTagStripOffsets);
        const tiff_entry* counts = find_entry(t, kTagStripByteCounts);
        if (!offsets || !counts || offsets->count != 1 || counts->count != 1) return false;
        t->strip_offset = offsets->value;
        t->strip_bytes = counts->value;
    } else {
        size_t n = static_cast<size_t>(t->strip_count);
        t->strip_offsets = static_cast<uint32_t*>(kx_calloc(n, sizeof(uint32_t), kSource, __LINE__));
        t->strip_byte_counts = static_cast<uint32_t*>(kx_calloc(n, sizeof(uint32_t), kSource, __LINE__));
        const tiff_entry* offsets = find_entry(t, kTagStripOffsets);
        const tiff_entry* counts = find_entry(t, kTagStripByteCounts);
        if (!t->strip_offsets || !t->strip_byte_counts || !offsets || !counts ||
            offsets->count != n || counts->count != n ||
            !image_tiff_read_tag_array(t, kTagStripOffsets, t->strip_offsets, t->strip_count) ||
            !image_tiff_read_tag_array(t, kTagStripByteCounts, t->strip_byte_counts, t->strip_count))
            return false;
    }
    uint64_t block = static_cast<uint64_t>(width) * height * samples * (t->bits / 8);
    uint64_t total = 0;
    for (int i = 0; i < t->strip_count; ++i) {
        uint64_t off = t->strip_offsets ? t->strip_offsets[i] : t->strip_offset;
        uint64_t bytes = t->strip_byte_counts ? t->strip_byte_counts[i] : t->strip_bytes;
        if (off + bytes > t->file_bytes) return false;
        total += bytes;
    }
    if (total != block) return false;

    uint32_t stored_type = 0;
    entry_value(t, kTagSampleType, stored_type);
    if (t->bits == 8) t->type = IMAGE_TYPE_U8;
    else if (t->bits == 16) t->type = IMAGE_TYPE_U16;
    else t->type = stored_type == IMAGE_TYPE_U32 ? IMAGE_TYPE_U32 : IMAGE_TYPE_FLOAT;
    return true;
}

}  // namespace

bool image_tiff_write_header(FILE* file, int width, int height, int channels, int type, void** info) {
    image_tiff_info* t = new_info(file, info);
    int sbytes = type_sample_bytes(type);
    // The SHORT fields hold the sides; the fixed tables hold 32 channels.
    if (!t || !file || sbytes == 0 || width < 1 || width > kMaxSide || height < 1 || height > kMaxSide ||
        channels < 1 || channels > IMAGE_TIFF_MAX_SAMPLES)
        return false;
    uint64_t block = static_cast<uint64_t>(width) * height * channels * sbytes;
    if (block > UINT32_MAX) return false;
    uint16_t bits = static_cast<uint16_t>(8 * sbytes);
    uint32_t c = static_cast<uint32_t>(channels);

    unsigned char header[kBitsOffset + 2 * IMAGE_TIFF_MAX_SAMPLES + 16];
    unsigned char* p = header;
    put16(p, kByteOrderII);
    put16(p + 2, kMagic);
    put32(p + 4, kDirectoryOffset);
    put16(p + 8, kWrittenEntries);
    p += 10;
    p = put_entry(p, kTagImageWidth, kTypeShort, 1, static_cast<uint32_t>(width));
    p = put_entry(p, kTagImageLength, kTypeShort, 1, static_cast<uint32_t>(height));
    p = put_entry(p, kTagBitsPerSample, kTypeShort, c, c == 1 ? bits : kBitsOffset);
    p = put_entry(p, kTagCompression, kTypeShort, 1, kCompressionNone);
    p = put_entry(p, kTagPhotometric, kTypeShort, 1, c == 1 ? kPhotometricGrey : kPhotometricRgb);
    p = put_entry(p, kTagStripOffsets, kTypeLong, 1, pixel_offset(channels));
    p = put_entry(p, kTagOrientation, kTypeShort, 1, kOrientationBottomLeft);
    p = put_entry(p, kTagSamplesPerPixel, kTypeShort, 1, c);
    p = put_entry(p, kTagRowsPerStrip, kTypeShort, 1, static_cast<uint32_t>(height));
    p = put_entry(p, kTagStripByteCounts, kTypeLong, 1, static_cast<uint32_t>(block));
    p = put_entry(p, kTagXResolution, kTypeRational, 1, kBitsOffset + 2 * c);
    p = put_entry(p, kTagYResolution, kTypeRational, 1, kBitsOffset + 2 * c + 8);
    p = put_entry(p, kTagPlanarConfig, kTypeShort, 1, kPlanarContiguous);
    p = put_entry(p, kTagResolutionUnit, kTypeShort, 1, kResolutionUnitInch);
    p = put_entry(p, kTagSampleType, kTypeShort, 1, static_cast<uint32_t>(type));
    put32(p, 0);
    p += 4;
    for (uint32_t i = 0; i < c; ++i, p += 2) put16(p, bits);
    put32(p, kResolution);
    put32(p + 4, 1);
    put32(p + 8, kResolution);
    put32(p + 12, 1);
    p += 16;

    size_t bytes = static_cast<size_t>(p - header);
    if (fseeko(file, 0, SEEK_SET) != 0 || fwrite(header, 1, bytes, file) != bytes) return false;
    t->byte_order = kByteOrderII;
    t->magic = kMagic;
    t->ifd_offset = kDirectoryOffset;
    t->width = width;
    t->height = height;
    t->samples = channels;
    t->bits = bits;
    t->type = type;
    t->strip_count = 1;
    t->rows_per_strip = height;
    t->orientation = kOrientationBottomLeft;
    t->strip_offset = pixel_offset(channels);
    t->strip_bytes = static_cast<uint32_t>(block);
    return true;
}

bool image_tiff_write_data(image_data* img, void** info) {
    auto* t = info ? static_cast<image_tiff_info*>(*info) : nullptr;
    if (!t || !t->file || !img || !img->data) return false;
    // The header promised exactly this block.
    if (img->width != t->width || img->height != t->height || img->channels != t->samples ||
        img->type != t->type)
        return false;
    if (fseeko(t->file, t->strip_offset, SEEK_SET) != 0) return false;
    return fwrite(img->data, 1, t->strip_bytes, t->file) == t->strip_bytes;
}

bool image_tiff_read_header(FILE* file, int& width, int& height, int& channels, int& type, void** info) {
    image_tiff_info* t = new_info(file, info);
    if (!t || !file) return false;
    if (!read_header_fields(t)) {
        free_strip_arrays(t);
        return false;
    }
    width = t->width;
    height = t->height;
    channels = t->samples;
    type = t->type;
    return true;
}

bool image_tiff_read_data(image_data* img, void** info) {
    auto* t = info ? static_cast<image_tiff_info*>(*info) : nullptr;
    if (!t || !t->file || !img || !img->data) return false;
    // The strips were checked to fill exactly this block.
    if (img->width != t->width || img->height != t->height || img->channels != t->samples ||
        img->sample_bytes * 8 != t->bits)
        return false;
    auto* out = static_cast<unsigned char*>(img->data);
    if (t->strip_count == 1) {
        if (!read_at(t, t->strip_offset, out, t->strip_bytes)) return false;
    } else {
        size_t done = 0;
        for (int i = 0; i < t->strip_count; ++i) {
            if (!read_at(t, t->strip_offsets[i], out + done, t->strip_byte_counts[i])) return false;
            done += t->strip_byte_counts[i];
        }
    }
    if (swapped(t)) {
        size_t n = static_cast<size_t>(img->width) * img->height * img->channels;
        if (t->bits == 16) {
            auto* s = static_cast<uint16_t*>(img->data);
            for (size_t i = 0; i < n; ++i) s[i] = __builtin_bswap16(s[i]);
        } else if (t->bits == 32) {
            auto* s = static_cast<uint32_t*>(img->data);
            for (size_t i = 0; i < n; ++i) s[i] = __builtin_bswap32(s[i]);
        }
    }
    // Rows are kept bottom first; only a file that says top first is turned.
    if (t->orientation == kOrientationTopLeft) image_mirror_in_y(img);
    return true;
}

void image_tiff_free_info(void** info) {
    if (!info || !*info) return;
    auto* t = static_cast<image_tiff_info*>(*info);
    if (t->entries) kx_free(t->entries, kSource, __LINE__);
    free_strip_arrays(t);
    kx_free(t, kSource, __LINE__);
    *info = nullptr;
}
