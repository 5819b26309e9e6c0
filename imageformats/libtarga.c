/*
 * Targa codec. Reads colour-mapped, true-colour and grey TGA files, raw or
 * run-length coded, into a whole image in memory; writes 24- or 32-bit
 * true-colour files, raw (type 2) or run-length coded (type 10).
 */
#include <stdio.h>
#include <string.h>

#include "imgdrvutil.h"
#include "libtarga.h"

/* ---- byte layout ---- */
enum {
    /* Header fields are taken by byte offset from a plain array, not through a struct, so compiler
       padding plays no part. The map-first, map-length, width and height fields are two bytes each
       and go through the little-endian helpers. */
    kTgaHeaderBytes = 18,
    kTgaIdLength = 0,
    kTgaMapType = 1,
    kTgaImageType = 2,
    kTgaMapFirst = 3,
    kTgaMapLength = 5,
    kTgaMapEntryBits = 7,
    kTgaWidth = 12,
    kTgaHeight = 14,
    kTgaDepth = 16,
    kTgaDescriptor = 17,

    /* Each run-length type is its raw counterpart plus 8, so the three coded types are also the
       largest. Once tga_load has rejected unlisted types, it tells coded files by type >=
       kTgaTypeMappedRle; a new type number must keep that test true. */
    kTgaTypeNone = 0,
    kTgaTypeMapped = 1,
    kTgaTypeTrue = 2,
    kTgaTypeGrey = 3,
    kTgaTypeMappedRle = 9,
    kTgaTypeTrueRle = 10,
    kTgaTypeGreyRle = 11,

    kTgaAlphaBitsMask = 0x0F,
    kTgaOriginShift = 4,
    kTgaAlpha8Descriptor = 8,   /* eight alpha bits, origin bottom-left */

    /* In a packet's first byte, bit 7 marks a run and the low seven bits hold the pixel count less
       one, so 0x00 means one raw pixel and 0xFF a run of 128. */
    kTgaPacketRun = 0x80,
    kTgaPacketMax = 128
};

/* The image ID we write: the text, its NUL and two spare zero bytes. */
static const char kTgaWrittenId[] = "Written with imgio";
/* Must be at least sizeof kTgaWrittenId (19 with its NUL), because write_header copies that much
   into the ID area, and at most 255 to fit the one-byte length field. */
enum { kTgaWrittenIdBytes = 21 };

/* A decoded image beyond this many bytes is refused: a 64 KB file may claim
 * 65535 x 65535 pixels. */
static const unsigned long long kTgaMaxImageBytes = 1ull << 30;

/* Indexed directly by the TGA_ERR codes of the header, 0 to 14, so the order here and the numbers
   there must change together. */
static const char* const kTgaErrors[] = {
    "no error",
    "bad image header",
    "cannot open file",
    "bad format argument",
    "unexpected end-of-file",
    "image contains no data",
    "found colormap for a grayscale image",
    "unsupported colormap entry size",
    "bad colormap",
    "cannot read from file",
    "unknown image type",
    "image has size 0 width or height (or both)",
    "image too large",
    "unsupported pixel depth",
    "colormapped image without a colormap (colormap type or length 0)",
};

/* Shared by all calls and not reset on success, so the value means something only right after a
   call that has reported failure. */
static int tga_error = TGA_NOERR;

/* Returns NULL so that a function returning a pointer can record its error and leave in one
   statement. */
static void* fail(int code)
{
    tga_error = code;
    return NULL;
}

const char* tga_error_string(int code)
{
    /* Codes below 0 or past the table's end get a fixed text, so a caller may pass any int. */
    if (code < 0 || code >= (int)(sizeof kTgaErrors / sizeof kTgaErrors[0])) return "unknown error";
    return kTgaErrors[code];
}

int tga_get_last_error(void)
{
    return tga_error;
}

void* tga_create(int width, int height, int bytes_per_pixel)
{
    if (bytes_per_pixel != 3 && bytes_per_pixel != 4) return fail(TGA_ERR_BAD_FORMAT);
    size_t n = imgbufferbytes(width, height, (size_t)bytes_per_pixel);
    /* A zero byte count is the helper's sign that the size cannot be used, so it is caught before
       the allocation. */
    if (!n) return fail(TGA_ERR_TOO_LARGE);
    return IMG_IMAGE_MALLOC(n);
}

/* Places one pixel, counted in file order, where the in-memory layout wants it. Descriptor bits 4
   and 5 mirror the column and the row. With width 4, height 3, descriptor 0x20 and pixel 1, x is 1
   and y goes from 0 to 2, so at 3 bytes a pixel it lands at offset (1 + 4 * 2) * 3 = 27. The width
   must not be 0 and pixel must lie in 0 to width * height - 1, as nothing is checked here. */
void tga_store_pixel(unsigned char* image, int descriptor, long long pixel, int width, int height,
                     unsigned int value, int bytes_per_pixel)
{
    long long x = pixel % width;
    long long y = pixel / width;
    int origin = (descriptor >> kTgaOriginShift) & 3;
    if (origin & 1) x = width - 1 - x;
    if (origin & 2) y = height - 1 - y;
    unsigned char* p = image + ((size_t)x + (size_t)width * (size_t)y) * (size_t)bytes_per_pixel;
    /* The low byte goes first, matching the R, G, B, A order that convert packs; with 3 bytes a
       pixel the alpha byte is simply dropped. */
    for (int i = 0; i < bytes_per_pixel; ++i) p[i] = (unsigned char)(value >> (8 * i));
}

/* A stored or mapped value as R | G << 8 | B << 16 | A << 24. */
static uint32_t convert(uint32_t v, int bits, int alpha_bits)
{
    /* Alpha stays 255 unless the 32-bit case below replaces it, so 8-, 15-, 16- and 24-bit values
       come out opaque. */
    unsigned r, g, b, a = 255;
    switch (bits) {
    case 15:
    case 16:
        /* Sixteen bits are split 5-6-5 unless the descriptor declares exactly one alpha bit; then,
           as for 15 bits, they are split 5-5-5 and the top bit is ignored. The factors stretch
           0..31 and 0..63 to eight bits and the cast truncates: 16 * 8.2258 = 131.6 gives 131. */
        if (bits == 16 && alpha_bits != 1) {
            b = (unsigned)((float)(v & 0x1F) * 8.2258f);
            g = (unsigned)((float)((v >> 5) & 0x3F) * 4.0476f);
            r = (unsigned)((float)((v >> 11) & 0x1F) * 8.2258f);
        } else {
            b = (unsigned)((float)(v & 0x1F) * 8.2258f);
            g = (unsigned)((float)((v >> 5) & 0x1F) * 8.2258f);
            r = (unsigned)((float)((v >> 10) & 0x1F) * 8.2258f);
        }
        break;
    case 24:
    case 32:
        b = v & 0xFF;
        g = (v >> 8) & 0xFF;
        r = (v >> 16) & 0xFF;
        /* The fourth byte counts as alpha only if the descriptor declares alpha bits; otherwise
           the pixel stays opaque whatever that byte holds. This applies to 32-bit colour map
           entries too. */
        if (bits == 32 && alpha_bits != 0) a = v >> 24;
        break;
    default:
        /* Eight bits with no colour map are grey levels. */
        r = g = b = v & 0xFF;
        break;
    }
    return img_pack8(r, g, b, a);
}

/* Reading state for values of one size. Once eof is set it stays set and no more bytes are read;
   pixel_bytes must be 1 to 4, the size of read_value's buffer. */
typedef struct tgareader {
    FILE* file;
    int eof;
    unsigned pixel_bytes;
} tgareader;

/* Assembles a little-endian value: bytes 0x34, 0x12 give 0x1234. On a short read the missing bytes
   count as zero and eof is set, so a returned value can be trusted only after looking at eof. */
static uint32_t read_value(tgareader* t)
{
    uint8_t bytes[4] = {0, 0, 0, 0};
    size_t got = t->eof ? 0 : fread(bytes, 1, t->pixel_bytes, t->file);
    if (got < t->pixel_bytes) t->eof = 1;
    uint32_t v = 0;
    for (unsigned i = 0; i < t->pixel_bytes; ++i) v |= (uint32_t)bytes[i] << (8 * i);
    return v;
}

/* The stream position carries the file layout: header, ID, colour map, pixels. Each step leaves
   the file at the start of the next, so the steps cannot be reordered. The width and height
   outputs are written only on success. */
void* tga_load(const char* path, int* width, int* height, int bytes_per_pixel)
{
    if (bytes_per_pixel != 3 && bytes_per_pixel != 4) return fail(TGA_ERR_BAD_FORMAT);
    FILE* f = fopen(path, "rb");
    if (!f) return fail(TGA_ERR_OPEN_FAILS);
    uint8_t hd[kTgaHeaderBytes];
    uint32_t* map = NULL;
    unsigned char* image = NULL;
    int code = TGA_NOERR;

    if (fread(hd, 1, sizeof hd, f) != sizeof hd) {
        code = TGA_ERR_BAD_HEADER;
        goto done;
    }
    const int id_length = hd[kTgaIdLength];
    const int map_type = hd[kTgaMapType];
    const int type = hd[kTgaImageType];
    const int map_first = img_get_le16(hd + kTgaMapFirst);
    const int map_length = img_get_le16(hd + kTgaMapLength);
    const int map_bits = hd[kTgaMapEntryBits];
    const int w = img_get_le16(hd + kTgaWidth);
    const int h = img_get_le16(hd + kTgaHeight);
    const int depth = hd[kTgaDepth];
    const int descriptor = hd[kTgaDescriptor];
    const int alpha_bits = descriptor & kTgaAlphaBitsMask;

    if ((long long)w * h == 0) {
        code = TGA_ERR_BAD_DIMENSIONS;
        goto done;
    }
    /* Seeking past the end of a file normally succeeds, so an ID length that runs beyond it is
       noticed only by the later reads or the size check. */
    if (fseek(f, id_length, SEEK_CUR) != 0) {
        code = TGA_ERR_UNEXPECTED_EOF;
        goto done;
    }
    if (type == kTgaTypeNone) {
        code = TGA_ERR_NODATA_IMAGE;
        goto done;
    }
    if (type != kTgaTypeMapped && type != kTgaTypeTrue && type != kTgaTypeGrey && type != kTgaTypeMappedRle &&
        type != kTgaTypeTrueRle && type != kTgaTypeGreyRle) {
        code = TGA_ERR_BAD_IMAGE_TYPE;
        goto done;
    }
    /* Without its map a colour-mapped image's indices would read as grey. */
    if ((type == kTgaTypeMapped || type == kTgaTypeMappedRle) && (map_type == 0 || map_length == 0)) {
        code = TGA_ERR_MAPPED_WITHOUT_MAP;
        goto done;
    }
    /* A true-colour file may carry a map as well. It is still read, because that moves the stream
       on to the pixels, but the mapped flag below stays 0 and its entries go unused. */
    if (map_type != 0) {
        if (type == kTgaTypeGrey || type == kTgaTypeGreyRle) {
            code = TGA_ERR_COLORMAP_FOR_GRAY;
            goto done;
        }
        if (map_bits != 15 && map_bits != 16 && map_bits != 24 && map_bits != 32) {
            code = TGA_ERR_BAD_COLORMAP_ENTRY_SIZE;
            goto done;
        }
        /* map_length entries follow the ID directly; the first one stands
         * for index map_first. */
        map = (uint32_t*)IMG_CALLOC((size_t)map_length + 1, sizeof *map);
        /* The one spare entry keeps the request above zero when a true-colour file has a map type
           but a map length of 0. */
        if (!map) {
            code = TGA_ERR_BAD_COLORMAP;
            goto done;
        }
        /* Bits are rounded up to whole bytes, so 15- and 16-bit entries both take 2: (15 + 7) / 8
           = 2. */
        tgareader mr = {f, 0, (unsigned)(map_bits + 7) / 8};
        for (int i = 0; i < map_length; ++i) {
            map[i] = read_value(&mr);
            if (mr.eof) {
                code = TGA_ERR_BAD_COLORMAP;
                goto done;
            }
        }
    }
    /* Stored values wider than 32 bits cannot be held; the known depths are
     * 8 (index or grey), 15, 16, 24 and 32. */
    if (depth != 8 && depth != 15 && depth != 16 && depth != 24 && depth != 32) {
        code = TGA_ERR_BAD_DEPTH;
        goto done;
    }
    /* Computed in 64 bits, since 65535 x 65535 alone exceeds a 32-bit int. The limit is tested
       before the cast to size_t at the allocation, so that cast cannot lose bits. */
    const unsigned long long bytes = (unsigned long long)w * (unsigned long long)h * (unsigned)bytes_per_pixel;
    if (!img_size_ok(w, h) || bytes > kTgaMaxImageBytes) {
        code = TGA_ERR_TOO_LARGE;
        goto done;
    }
    {
        /* The pixels must be in the file before room is made for them:
         * all of them when raw; at least one packet a 128 when run-length
         * coded. */
        const unsigned long long stored_bytes = (unsigned)(depth + 7) / 8;
        /* This is a lower bound. For 300 pixels of 24 bits, raw data needs 900 bytes, while coded
           data needs at least (300 + 127) / 128 = 3 packets of 1 + 3 bytes, 12 in all. Passing it
           does not prove coded data complete, so the decoding loop still watches for the end. */
        const unsigned long long pixels = (unsigned long long)w * (unsigned long long)h;
        const unsigned long long need = type >= kTgaTypeMappedRle
                                            ? (pixels + kTgaPacketMax - 1) / kTgaPacketMax * (1 + stored_bytes)
                                            : pixels * stored_bytes;
        long here = ftell(f);
        if (here < 0 || !img_data_in_file(f, (unsigned long long)here, need)) {
            code = TGA_ERR_UNEXPECTED_EOF;
            goto done;
        }
    }
    image = (unsigned char*)IMG_IMAGE_MALLOC((size_t)bytes);
    if (!image) {
        code = TGA_ERR_TOO_LARGE;
        goto done;
    }

    const int mapped = map && (type == kTgaTypeMapped || type == kTgaTypeMappedRle);
    /* For a mapped image the map entry's width decides the conversion, not the index's: an 8-bit
       index into a 24-bit map converts as 24 bits. Without a map, 8 bits fall to convert's grey
       case. */
    const int conv_bits = mapped ? map_bits : depth;
    tgareader rd = {f, 0, (unsigned)(depth + 7) / 8};
    const long long total = (long long)w * h;
    const int rle = type >= kTgaTypeMappedRle;

    /* Reads and converts one pixel; an index outside the map is black. */
#define NEXT_PIXEL(out)                                                                       \
    do {                                                                                      \
        uint32_t v_ = read_value(&rd);                                                        \
        if (mapped) {                                                                         \
            long long i_ = (long long)v_ - map_first;                                         \
            v_ = (i_ >= 0 && i_ < map_length) ? map[i_] : 0;                                  \
        }                                                                                     \
        (out) = convert(v_, conv_bits, alpha_bits);                                           \
    } while (0)

    /* Counts pixels in file order across all packets. A raw file goes through the same loop as
       packets of one pixel with no packet byte. */
    long long k = 0;
    while (k < total && !rd.eof) {
        long long n = 1;
        int run = 0;
        if (rle) {
            int c = rd.eof ? EOF : fgetc(f);
            if (c == EOF) {
                rd.eof = 1;
                break;
            }
            /* For example, 0x85 is a run of 6 pixels sharing one stored value, and 0x05 is
               followed by 6 separate values. */
            run = (c & kTgaPacketRun) != 0;
            n = (c & 0x7F) + 1;
        }
        if (n > total - k) n = total - k;   /* a packet may not pass the image's end */
        uint32_t px = 0;
        /* A run's single value is read once before the loop and then repeated; a raw packet reads
           a fresh value for each pixel. */
        if (run) NEXT_PIXEL(px);
        for (long long i = 0; i < n; ++i, ++k) {
            if (!run) NEXT_PIXEL(px);
            tga_store_pixel(image, descriptor, k, w, h, px, bytes_per_pixel);
        }
    }
    /* A file cut short is an error, not a picture padded with zeros. */
    if (k < total || rd.eof) {
        code = TGA_ERR_UNEXPECTED_EOF;
        goto done;
    }
#undef NEXT_PIXEL
    *width = w;
    *height = h;

/* Once the file is open, success and failure both leave through here. The map and the stream are
   released either way; the image is freed on failure and otherwise passes to the caller. */
done:
    if (map) IMG_FREE(map);
    fclose(f);
    if (code != TGA_NOERR) {
        if (image) IMG_IMAGE_FREE(image);
        return fail(code);
    }
    return image;
}

/* ---- writing ---- */

static int write_header(FILE* f, int width, int height, int bytes_per_pixel, int type)
{
    uint8_t hd[kTgaHeaderBytes + kTgaWrittenIdBytes];
    /* Fields not set below rely on these zeros: no colour map, an origin of 0, and the ID bytes
       after the text. */
    memset(hd, 0, sizeof hd);
    hd[kTgaIdLength] = kTgaWrittenIdBytes;
    hd[kTgaImageType] = (uint8_t)type;
    img_put_le16(hd + kTgaWidth, (uint32_t)width);
    img_put_le16(hd + kTgaHeight, (uint32_t)height);
    hd[kTgaDepth] = (uint8_t)(8 * bytes_per_pixel);
    /* Without the eight declared alpha bits, convert would load the file back as opaque. */
    hd[kTgaDescriptor] = bytes_per_pixel == 4 ? kTgaAlpha8Descriptor : 0;
    memcpy(hd + kTgaHeaderBytes, kTgaWrittenId, sizeof kTgaWrittenId);
    return fwrite(hd, 1, sizeof hd, f) == sizeof hd;
}

/* The stored form of one pixel: B, G, R[, A]. */
static void stored(uint8_t* out, const unsigned char* p, int bpp)
{
    /* The output must not overlap the input: out[0] is written before p[0] is read. */
    out[0] = p[2];
    out[1] = p[1];
    out[2] = p[0];
    if (bpp == 4) out[3] = p[3];
}

static FILE* start_file(const char* path, int width, int height, int bpp, int type)
{
    if (bpp != 3 && bpp != 4) {
        tga_error = TGA_ERR_BAD_FORMAT;
        return NULL;
    }
    /* The header holds each dimension in two bytes, so 65535 is the largest that can be written. */
    if (width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF) {
        tga_error = TGA_ERR_BAD_DIMENSIONS;
        return NULL;
    }
    /* Opening with "wb" empties an existing file, so the arguments are checked first and a bad
       call leaves the old file intact. */
    FILE* f = fopen(path, "wb");
    if (!f) {
        tga_error = TGA_ERR_OPEN_FAILS;
        return NULL;
    }
    if (!write_header(f, width, height, bpp, type)) {
        fclose(f);
        tga_error = TGA_ERR_OPEN_FAILS;
        return NULL;
    }
    return f;
}

/* A write that did not reach the disk fails the call: the data is only
 * known to be there once the stream is flushed and closed. */
static int finish_file(FILE* f, int ok)
{
    /* The stream is closed even when ok is already 0, so a caller must not touch f afterwards. */
    if (ferror(f)) ok = 0;
    if (fclose(f) != 0) ok = 0;
    if (!ok) tga_error = TGA_ERR_OPEN_FAILS;
    return ok;
}

/* Rows go out in memory order without padding, which agrees with the bottom-left origin in the
   header. */
int tga_write_raw(const char* path, int width, int height, const unsigned char* pixels, int bytes_per_pixel)
{
    FILE* f = start_file(path, width, height, bytes_per_pixel, kTgaTypeTrue);
    if (!f) return 0;
    const size_t row_bytes = (size_t)width * (size_t)bytes_per_pixel;
    uint8_t* row = (uint8_t*)IMG_MALLOC(row_bytes);
    /* If the row buffer is missing, the loop is skipped and finish_file still closes the file and
       reports the failure. */
    int ok = row != NULL;
    for (int y = 0; ok && y < height; ++y) {
        const unsigned char* p = pixels + (size_t)y * row_bytes;
        for (int x = 0; x < width; ++x) stored(row + (size_t)x * bytes_per_pixel, p + (size_t)x * bytes_per_pixel,
                                               bytes_per_pixel);
        ok = fwrite(row, 1, row_bytes, f) == row_bytes;
    }
    if (row) IMG_FREE(row);
    return finish_file(f, ok);
}

/* n must be 1 to 128; a run of 3 gets the packet byte 0x82. The buffer fits that byte and a
   four-byte pixel. */
static int put_run(FILE* f, const unsigned char* px, int n, int bpp)
{
    uint8_t b[5];
    b[0] = (uint8_t)(kTgaPacketRun | (n - 1));
    stored(b + 1, px, bpp);
    return fwrite(b, 1, (size_t)bpp + 1, f) == (size_t)bpp + 1;
}

/* n must be 1 to 128, for which the buffer is sized at 1 + 128 * 4 bytes; three pixels get the
   packet byte 0x02. */
static int put_raw(FILE* f, const unsigned char* first, int n, int bpp)
{
    uint8_t b[1 + kTgaPacketMax * 4];
    b[0] = (uint8_t)(n - 1);
    for (int i = 0; i < n; ++i) stored(b + 1 + i * bpp, first + (size_t)i * bpp, bpp);
    size_t len = 1 + (size_t)n * bpp;
    return fwrite(b, 1, len, f) == len;
}

int tga_write_rle(const char* path, int width, int height, const unsigned char* pixels, int bytes_per_pixel)
{
    FILE* f = start_file(path, width, height, bytes_per_pixel, kTgaTypeTrueRle);
    if (!f) return 0;
    const int bpp = bytes_per_pixel;
    int ok = 1;
    /* Packets never cross a row, so each row is coded on its own: runs of
     * two or more equal pixels, raw packets between them, 128 at most. */
    for (int y = 0; ok && y < height; ++y) {
        const unsigned char* row = pixels + (size_t)y * width * bpp;
        int x = 0;
        while (ok && x < width) {
            /* A row A A A B C C becomes a run of 3 A, a raw packet of one B and a run of 2 C: at
               24 bits, 12 bytes instead of 18. A longer stretch of equal pixels is cut at 128 and
               the search restarts from there. */
            int run = 1;
            while (x + run < width && run < kTgaPacketMax &&
                   memcmp(row + (size_t)(x + run) * bpp, row + (size_t)x * bpp, (size_t)bpp) == 0)
                ++run;
            if (run >= 2) {
                ok = put_run(f, row + (size_t)x * bpp, run, bpp);
                x += run;
                continue;
            }
            /* A raw packet ends where two equal pixels begin a run, unless
             * the first of them is the packet's 128th pixel. */
            int n = 1;
            /* The pixel at x can be taken unseen, because the search above found that it starts no
               run. */
            while (x + n < width && n < kTgaPacketMax) {
                if (n + 1 < kTgaPacketMax && x + n + 1 < width &&
                    memcmp(row + (size_t)(x + n) * bpp, row + (size_t)(x + n + 1) * bpp, (size_t)bpp) == 0)
                    break;
                ++n;
            }
            ok = put_raw(f, row + (size_t)x * bpp, n, bpp);
            x += n;
        }
    }
    return finish_file(f, ok);
}
