/*
 * TIFF driver over libtiff: reads grey (1, 2, 4, 8, 16 bits), RGB(A),
 * palette and CMYK files, contiguous or planar, in strips; writes RGB, RGBA
 * or CMYK strips of 8 or 16 bits, uncompressed or LZW.
 */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <tiffio.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "imgdrvutil.h"

/* Tags, as numbered by the TIFF 6.0 tables. */
enum {
    kTagImageWidth = 256,
    kTagImageLength = 257,
    kTagBitsPerSample = 258,
    kTagCompression = 259,
    kTagPhotometric = 262,
    kTagFillOrder = 266,
    kTagStripOffsets = 273,
    kTagOrientation = 274,
    kTagSamplesPerPixel = 277,
    kTagRowsPerStrip = 278,
    kTagMinSampleValue = 280,
    kTagMaxSampleValue = 281,
    kTagXResolution = 282,
    kTagYResolution = 283,
    kTagPlanarConfig = 284,
    kTagTileWidth = 322,
    kTagTileLength = 323,
    kTagResolutionUnit = 296,
    kTagColorMap = 320,
    kTagExtraSamples = 338
};

enum {
    kPhotoMinIsWhite = 0,
    kPhotoMinIsBlack = 1,
    kPhotoRgb = 2,
    kPhotoPalette = 3,
    kPhotoMask = 4,
    kPhotoSeparated = 5,
    kCompressNone = 1,
    kCompressLzw = 5,
    kPlanarContig = 1,
    kPlanarSeparate = 2,
    kOrientTopLeft = 1,
    kOrientBotLeft = 4,
    kFillMsbFirst = 1,
    kFillLsbFirst = 2,
    kResUnitInch = 2,
    kExtraUnassociatedAlpha = 2
};

/* Written files: strips of about this many bytes, at this resolution. */
static const int kWriteStripBytes = 8192;
static const float kWriteDpi = 400.0f;
/* Bytes past a packed line that its stores may touch (see pack_rgb16). */
enum { kPackSpare = 4 };

/* No single buffer of this driver, nor of libtiff for it, grows beyond this:
 * a directory that asks for more is refused rather than trusted. */
static const tmsize_t kMaxBufferBytes = (tmsize_t)1 << 30;

typedef struct tiffinfo {
    TIFF* tif;
    uint16_t bits;
    uint16_t samples;
    uint16_t photometric;
    uint16_t orientation;
    uint16_t planar;
    uint16_t compression;
    int32_t scanline_size;
    uint8_t* scanline;
    uint8_t* grey_map;            /* 256 entries, indexed by the raw sample */
    uint16_t* red_map;            /* libtiff's ColorMap, scaled to 0..255 in place */
    uint16_t* green_map;
    uint16_t* blue_map;
    int32_t rows_per_strip;
    int32_t strip_size;
    int32_t current_strip;
    uint8_t* strip_buffer;
    int32_t single_strip;
    uint64_t strip_offset;        /* first strip, for the direct reads */
    uint64_t strip_bytes;         /* its byte count from the directory */
    /* Tiled files: a row of tiles is put together in the strip buffer, as
     * if it were a strip of tile_length rows. */
    int32_t tiled;
    uint32_t tile_width;
    tmsize_t tile_size;
    uint8_t* tile_buffer;
    uint16_t* samples_row;        /* one line's samples, unpacked, pixel after pixel */
    struct tiffout* out;          /* written files: where libtiff's bytes go */
    int32_t next_row;             /* written files: the row the next line is */
    int32_t pending_rows;         /* its rows gathered in the strip buffer */
} tiffinfo;

static tiffinfo* info_of(imghandle* h)
{
    return h ? (tiffinfo*)h->driverdata : NULL;
}

static void out_release(struct tiffout* o);

static void free_info(tiffinfo* t)
{
    if (!t) return;
    if (t->tif) TIFFClose(t->tif);
    out_release(t->out);
    IMG_FREE(t->scanline);
    IMG_FREE(t->grey_map);
    IMG_FREE(t->strip_buffer);
    IMG_FREE(t->tile_buffer);
    IMG_FREE(t->samples_row);
    IMG_FREE(t);
}

static TIFF* open_tiff(const char* name, const char* mode)
{
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return NULL;
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxBufferBytes);
    TIFF* tif = TIFFOpenExt(name, mode, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

/* ------------------------------------------------------------------------
 * Open
 * ------------------------------------------------------------------------ */

/* grey_map: for every raw value x of 0..255, x scaled from Min..Max to the
 * full scale (reversed for min-is-white). Values past Max are pinned to the
 * end of the scale, so a sample the file's range does not cover still reads
 * as a value and never indexes beyond the table. */
static int build_grey_map(tiffinfo* t, int minv, int maxv)
{
    const int full = 255;
    int range = maxv - minv;
    if (range <= 0) range = (1 << t->bits) - 1;   /* a range of nothing means no range given */
    t->grey_map = (uint8_t*)IMG_MALLOC(256);
    if (!t->grey_map) {
        messpost(IMS_FATAL, "TIFF: %s.\n", "No space for photometric conversion table");
        return 0;
    }
    for (int x = 0; x < 256; ++x) {
        int v = x > range ? full : x * full / range;
        t->grey_map[x] = (uint8_t)(t->photometric == kPhotoMinIsWhite ? full - v : v);
    }
    return 1;
}

static int read_colour_map(tiffinfo* t)
{
    if (!TIFFGetField(t->tif, kTagColorMap, &t->red_map, &t->green_map, &t->blue_map)) {
        messpost(IMS_INFO, "TIFF: Missing required \"Colormap\" tag.\n");
        return 0;
    }
    size_t n = (size_t)1 << t->bits;
    int wide = 0;
    for (size_t i = 0; i < n && !wide; ++i)
        wide = t->red_map[i] > 255 || t->green_map[i] > 255 || t->blue_map[i] > 255;
    if (!wide) {
        messpost(IMS_INFO, "TIFF: Warning, assuming 8-bit colormap.\n");
        return 1;
    }
    for (size_t i = 0; i < n; ++i) {
        t->red_map[i] = (uint16_t)(t->red_map[i] * 255u / 65535u);
        t->green_map[i] = (uint16_t)(t->green_map[i] * 255u / 65535u);
        t->blue_map[i] = (uint16_t)(t->blue_map[i] * 255u / 65535u);
    }
    return 1;
}

static int open_checked(imghandle* h, tiffinfo* t)
{
    uint16_t v16;
    uint32_t v32;

    t->bits = TIFFGetField(t->tif, kTagBitsPerSample, &v16) ? v16 : 1;
    if (t->bits == 1 || t->bits == 2 || t->bits == 4 || t->bits == 8) {
        h->bits16 = 0;
    } else if (t->bits == 16) {
        h->bits16 = 1;
    } else {
        messpost(IMS_INFO, "TIFF: Cannot read images with %d bits per sample.\n", t->bits);
        return 0;
    }

    t->samples = TIFFGetField(t->tif, kTagSamplesPerPixel, &v16) ? v16 : 1;
    if (t->samples != 1 && t->samples != 3 && t->samples != 4) {
        messpost(IMS_INFO, "Cannot read images with %d samples per pixel.\n", t->samples);
        return 0;
    }

    uint32_t width = 0, height = 0;
    TIFFGetField(t->tif, kTagImageWidth, &width);
    TIFFGetField(t->tif, kTagImageLength, &height);
    if (!img_size_ok(width, height)) {
        messpost(IMS_INFO, "TIFF: Bad image size %ux%u.\n", width, height);
        return 0;
    }
    h->width = (int32_t)width;
    h->height = (int32_t)height;

    t->tiled = TIFFIsTiled(t->tif);
    uint32_t nstrips = t->tiled ? 0 : TIFFNumberOfStrips(t->tif);
    if (t->tiled) {
        uint32_t tile_width = 0, tile_length = 0;
        TIFFGetField(t->tif, kTagTileWidth, &tile_width);
        TIFFGetField(t->tif, kTagTileLength, &tile_length);
        if (TIFFGetField(t->tif, kTagPlanarConfig, &v16) && v16 == kPlanarSeparate) {
            messpost(IMS_INFO, "TIFF: Tiled files with separate sample planes are not supported.\n");
            return 0;
        }
        t->tile_size = TIFFTileSize(t->tif);
        if (tile_width == 0 || tile_length == 0 || tile_width > (uint32_t)IMG_MAX_SIDE ||
            tile_length > (uint32_t)IMG_MAX_SIDE || t->tile_size <= 0 || t->tile_size > kMaxBufferBytes) {
            messpost(IMS_INFO, "TIFF: Bad tile size %ux%u.\n", tile_width, tile_length);
            return 0;
        }
        t->tile_width = tile_width;
        t->rows_per_strip = tile_length > height ? (int32_t)height : (int32_t)tile_length;
    } else if (TIFFGetField(t->tif, kTagRowsPerStrip, &v32)) {
        t->rows_per_strip = v32 > height ? (int32_t)height : (int32_t)v32;
    } else {
        messpost(IMS_INFO, "TIFF: Warning: RowsPerStrip tag is missing. Trying to fix...\n");
        t->rows_per_strip = nstrips ? (int32_t)(height / nstrips) : 0;
    }
    /* One strip larger than the image, or a strip of no rows, both mean the
     * file does not say; the whole image is then one strip. */
    if (t->rows_per_strip <= 0) t->rows_per_strip = (int32_t)height;

    if (TIFFGetField(t->tif, kTagCompression, &v16)) {
        t->compression = v16;
    } else {
        messpost(IMS_INFO, "TIFF: Warning: Compression tag is missing. Assuming uncompressed.\n");
        t->compression = kCompressNone;
    }

    if (TIFFGetField(t->tif, kTagPhotometric, &v16)) {
        t->photometric = v16;
    } else {
        t->photometric = t->samples == 1 ? kPhotoMinIsBlack : kPhotoRgb;
        messpost(IMS_INFO, "TIFF: No \"PhotometricInterpretation\" tag, assuming %s.\n",
                 t->samples == 1 ? "min-is-black" : "RGB");
    }

    int full = (1 << t->bits) - 1;
    int minv = TIFFGetField(t->tif, kTagMinSampleValue, &v16) ? v16 : 0;
    int maxv = TIFFGetField(t->tif, kTagMaxSampleValue, &v16) ? v16 : full;

    /* 16-bit samples go through without a table: a byte map cannot hold them. */
    switch (t->photometric) {
    case kPhotoMinIsWhite:
    case kPhotoMinIsBlack:
        if (t->bits <= 8 && !build_grey_map(t, minv, maxv)) return 0;
        break;
    case kPhotoRgb:
    case kPhotoSeparated:
        if (t->bits <= 8 && (minv != 0 || maxv != full) && !build_grey_map(t, minv, maxv)) return 0;
        break;
    case kPhotoPalette:
        if (!read_colour_map(t)) return 0;
        break;
    default:
        break;
    }

    t->planar = TIFFGetField(t->tif, kTagPlanarConfig, &v16) ? v16 : 0;
    t->orientation = TIFFGetField(t->tif, kTagOrientation, &v16) ? v16 : kOrientTopLeft;
    switch (t->orientation) {
    case 1:
        h->order = IMG_ORDER_TOP_FIRST;
        break;
    case 4:
        h->order = IMG_ORDER_BOTTOM_FIRST;
        break;
    case 2:
    case 5:
    case 6:
        messpost(IMS_INFO, "TIFF: Warning, using top-left orientation.\n");
        t->orientation = kOrientTopLeft;
        h->order = IMG_ORDER_TOP_FIRST;
        break;
    case 3:
    case 7:
    case 8:
        messpost(IMS_INFO, "TIFF: Warning, using bottom-left orientation.\n");
        t->orientation = kOrientBotLeft;
        h->order = IMG_ORDER_BOTTOM_FIRST;
        break;
    default:
        break;
    }

    /* The line conversions index the scanline by pixel and sample; a scanline
     * that libtiff sizes smaller than that (a width or layout the file lies
     * about) would let them read past it. */
    tmsize_t scanline = TIFFScanlineSize(t->tif);
    int per_plane = t->planar == kPlanarSeparate ? 1 : t->samples;
    uint64_t needed = ((uint64_t)width * per_plane * t->bits + 7) / 8;
    if (scanline <= 0 || (uint64_t)scanline < needed || scanline > kMaxBufferBytes) {
        messpost(IMS_INFO, "TIFF: Unusable scanline size for %ux%u image.\n", width, height);
        return 0;
    }
    /* Uncompressed rows are all in the file or the file is not the picture
     * its directory claims; found out before a whole-image read allocates. */
    struct stat st;
    const uint64_t planes = t->planar == kPlanarSeparate ? t->samples : 1;
    if (t->compression == kCompressNone &&
        (fstat(TIFFFileno(t->tif), &st) != 0 ||
         (uint64_t)scanline * (uint64_t)height * planes > (uint64_t)st.st_size)) {
        messpost(IMS_INFO, "TIFF: File is shorter than its %ux%u uncompressed image.\n", width, height);
        return 0;
    }
    t->scanline_size = (int32_t)scanline;
    size_t scan_alloc = (size_t)scanline * (t->planar == kPlanarSeparate ? t->samples : 1);
    t->scanline = (uint8_t*)IMG_MALLOC(scan_alloc);
    t->samples_row = (uint16_t*)IMG_MALLOC((size_t)width * t->samples * sizeof(uint16_t));
    if (!t->scanline || !t->samples_row) return 0;

    t->single_strip = !t->tiled && t->rows_per_strip == h->height;
    if (t->single_strip && t->compression != kCompressNone) {
        messpost(IMS_INFO, "TIFF: Warning: Entire image is in one strip AND it is compressed.\n");
        messpost(IMS_INFO, "TIFF: We MAY run out of memory when we decompress it!\n");
        t->single_strip = 0;
    }
    if (t->single_strip && t->planar != kPlanarSeparate) {
        if (nstrips < 1) {
            messpost(IMS_INFO, "TIFF: File has no strips.\n");
            return 0;
        }
        t->strip_offset = TIFFGetStrileOffset(t->tif, 0);
        t->strip_bytes = TIFFGetStrileByteCount(t->tif, 0);
    } else if (t->planar != kPlanarSeparate) {
        uint64_t strip = (uint64_t)t->rows_per_strip * (uint64_t)t->scanline_size;
        if (strip > (uint64_t)kMaxBufferBytes) {
            messpost(IMS_INFO, "TIFF: Strip of %llu bytes is too large.\n", (unsigned long long)strip);
            return 0;
        }
        t->strip_size = (int32_t)strip;
        t->strip_buffer = (uint8_t*)IMG_MALLOC((size_t)strip);
        if (!t->strip_buffer) return 0;
        if (t->tiled) {
            t->tile_buffer = (uint8_t*)IMG_MALLOC((size_t)t->tile_size);
            if (!t->tile_buffer) return 0;
        }
    }

    if (t->photometric == kPhotoSeparated) {
        if (t->samples != 4) {
            messpost(IMS_INFO, "TIFF: Samples per pixel of %d is incompatible with CMYK photometric.\n",
                     t->samples);
            return 0;
        }
        messpost(IMS_INFO, "TIFF: File has CMYK photometric.\n");
    }
    return 1;
}

static int TiffOpenf(imghandle* h)
{
    tiffinfo* t = (tiffinfo*)IMG_CALLOC(1, sizeof *t);
    if (!t) return 0;
    t->current_strip = -1;
    t->tif = open_tiff(h->name, "r");
    if (!t->tif || !open_checked(h, t)) {
        free_info(t);
        return 0;
    }
    h->driverdata = t;
    return 1;
}

/* ------------------------------------------------------------------------
 * Reading lines
 * ------------------------------------------------------------------------ */

/* Puts the row of tiles `row` together in the strip buffer, line after line;
 * 0 on a read error. The tiles' widths are whole multiples of 16 pixels, so
 * every tile starts on a byte in the line, whatever the bit depth. */
static int read_tile_row(tiffinfo* t, int row, uint32_t width, uint32_t height)
{
    const uint32_t y0 = (uint32_t)row * (uint32_t)t->rows_per_strip;
    const uint32_t rows = height - y0 < (uint32_t)t->rows_per_strip ? height - y0 : (uint32_t)t->rows_per_strip;
    const tmsize_t tile_row = TIFFTileRowSize(t->tif);
    if (tile_row <= 0) return 0;
    for (uint32_t x = 0, k = 0; x < width; x += t->tile_width, ++k) {
        uint32_t tile = TIFFComputeTile(t->tif, x, y0, 0, 0);
        if (TIFFReadEncodedTile(t->tif, tile, t->tile_buffer, t->tile_size) < 0) return 0;
        const uint64_t at = (uint64_t)k * (uint64_t)tile_row;
        if (at >= (uint64_t)t->scanline_size) break;
        const size_t n = (size_t)((uint64_t)t->scanline_size - at < (uint64_t)tile_row ? (uint64_t)t->scanline_size - at
                                                                                         : (uint64_t)tile_row);
        for (uint32_t r = 0; r < rows; ++r)
            memcpy(t->strip_buffer + (size_t)r * t->scanline_size + at, t->tile_buffer + (size_t)r * tile_row, n);
    }
    t->strip_bytes = (uint64_t)rows * (uint64_t)t->scanline_size;
    return 1;
}

/* Brings file line `line` into the scanline buffer (or points at it in the
 * strip cache) and returns where its bytes start; null on a read error. */
static const uint8_t* fetch_line(tiffinfo* t, int line)
{
    if (t->planar == kPlanarSeparate) {
        for (int s = 0; s < t->samples; ++s)
            if (TIFFReadScanline(t->tif, t->scanline + (size_t)s * t->scanline_size, (uint32_t)line,
                                 (uint16_t)s) < 0)
                return NULL;
        return t->scanline;
    }
    if (t->single_strip) {
        uint64_t start = (uint64_t)line * (uint64_t)t->scanline_size;
        if (start + (uint64_t)t->scanline_size > t->strip_bytes) return NULL;   /* beyond its strip */
        ssize_t got = pread(TIFFFileno(t->tif), t->scanline, (size_t)t->scanline_size,
                            (off_t)(t->strip_offset + start));
        if (got != (ssize_t)t->scanline_size) return NULL;
        uint16_t fill = kFillMsbFirst;
        TIFFGetField(t->tif, kTagFillOrder, &fill);
        if (fill == kFillLsbFirst) TIFFReverseBits(t->scanline, t->scanline_size);
        if (TIFFIsByteSwapped(t->tif) && t->bits == 16)
            TIFFSwabArrayOfShort((uint16_t*)t->scanline, t->scanline_size / 2);
        return t->scanline;
    }
    int strip = line / t->rows_per_strip;
    int within = line - strip * t->rows_per_strip;
    if (strip != t->current_strip && t->tiled) {
        t->current_strip = -1;
        uint32_t width = 0, height = 0;
        TIFFGetField(t->tif, kTagImageWidth, &width);
        TIFFGetField(t->tif, kTagImageLength, &height);
        if (!read_tile_row(t, strip, width, height)) return NULL;
        t->current_strip = strip;
    } else if (strip != t->current_strip) {
        t->current_strip = -1;
        tmsize_t got = TIFFReadEncodedStrip(t->tif, (uint32_t)strip, t->strip_buffer, t->strip_size);
        if (got < 0) return NULL;
        /* A short strip holds fewer rows than it should; only they are valid. */
        t->current_strip = strip;
        t->strip_bytes = (uint64_t)got;
    }
    if ((uint64_t)(within + 1) * (uint64_t)t->scanline_size > t->strip_bytes) return NULL;
    return t->strip_buffer + (size_t)within * t->scanline_size;
}

/* Spreads one line's samples into samples_row, pixel by pixel, whatever the
 * bit depth or plane layout. Packed samples come most significant bits first. */
static void unpack_line(tiffinfo* t, const uint8_t* src, int width)
{
    const int n = t->samples;
    uint16_t* out = t->samples_row;
    if (t->planar == kPlanarSeparate) {
        for (int s = 0; s < n; ++s) {
            const uint8_t* plane = src + (size_t)s * t->scanline_size;
            for (int x = 0; x < width; ++x) {
                uint16_t v;
                if (t->bits == 16) {
                    memcpy(&v, plane + 2 * (size_t)x, 2);
                } else if (t->bits == 8) {
                    v = plane[x];
                } else {
                    size_t bit = (size_t)x * t->bits;
                    v = (uint16_t)((plane[bit >> 3] >> (8 - t->bits - (bit & 7))) & ((1u << t->bits) - 1));
                }
                out[(size_t)x * n + s] = v;
            }
        }
        return;
    }
    size_t count = (size_t)width * n;
    if (t->bits == 16) {
        memcpy(out, src, count * 2);
    } else if (t->bits == 8) {
        for (size_t i = 0; i < count; ++i) out[i] = src[i];
    } else {
        const unsigned mask = (1u << t->bits) - 1;
        for (size_t i = 0; i < count; ++i) {
            size_t bit = i * t->bits;
            out[i] = (uint16_t)((src[bit >> 3] >> (8 - t->bits - (bit & 7))) & mask);
        }
    }
}

/* Which layout a line of this file has for the caller; the rest leave the
 * caller's line as it was. */
enum { kShapeNone, kShapeGrey, kShapeRgb, kShapeRgba, kShapePalette, kShapeCmyk };

static int line_shape(const tiffinfo* t)
{
    switch (t->photometric) {
    case kPhotoMinIsWhite:
    case kPhotoMinIsBlack:
        return kShapeGrey;
    case kPhotoRgb:
        if (t->bits < 8 || t->samples < 3) return kShapeNone;
        return t->samples == 4 ? kShapeRgba : kShapeRgb;
    case kPhotoPalette:
        return kShapePalette;
    case kPhotoSeparated:
        return t->bits < 8 ? kShapeNone : kShapeCmyk;
    default:
        return kShapeNone;
    }
}

/* A stored sample as a 16-bit value. 8-bit values (maps included) widen by
 * repeating the byte; packed grey puts its value in the high byte only. */
static inline uint16_t sample16(const tiffinfo* t, uint16_t s)
{
    if (t->bits == 16) return t->photometric == kPhotoMinIsWhite ? (uint16_t)(65535 - s) : s;
    uint16_t v = t->grey_map ? t->grey_map[s] : s;
    return (uint16_t)(t->bits < 8 ? v << 8 : v * 257);
}

static int read_line_any(imghandle* h, int is16)
{
    tiffinfo* t = info_of(h);
    if (!t) return 0;
    const uint8_t* src = fetch_line(t, h->curline);
    if (!src) return 0;
    int shape = line_shape(t);
    if (shape == kShapeNone) return 1;
    const int width = h->width;
    const int n = t->samples;
    /* The common film frame, 16-bit RGB(A) in one plane: straight from the
     * file's bytes to the caller's line, with nothing to map on the way. */
    if (is16 && t->bits == 16 && t->planar != kPlanarSeparate && (shape == kShapeRgb || shape == kShapeRgba) &&
        !t->grey_map) {
        uint16_t* o = h->line16;
        if (shape == kShapeRgb) {
            int x = 0;
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
            /* A pixel at a time as one 8-byte word, the word's top value
             * (the next pixel's red) replaced by the opaque alpha; the last
             * pixel has no next one to read past. */
            for (; x < width - 1; ++x, src += 6, o += 4) {
                uint64_t v;
                memcpy(&v, src, 8);
                v |= 0xFFFFull << 48;
                memcpy(o, &v, 8);
            }
#endif
            for (; x < width; ++x, src += 6, o += 4) {
                memcpy(o, src, 6);
                o[3] = 65535;
            }
        } else {
            memcpy(o, src, (size_t)width * 8);
        }
        return 1;
    }
    unpack_line(t, src, width);
    const uint16_t* s = t->samples_row;

    for (int x = 0; x < width; ++x, s += n) {
        uint16_t r, g, b, a = 65535;
        switch (shape) {
        case kShapeGrey:
            r = g = b = sample16(t, s[0]);
            break;
        case kShapePalette:
            r = (uint16_t)(t->red_map[s[0]] * 257);
            g = (uint16_t)(t->green_map[s[0]] * 257);
            b = (uint16_t)(t->blue_map[s[0]] * 257);
            break;
        case kShapeRgb:
            r = sample16(t, s[0]);
            g = sample16(t, s[1]);
            b = sample16(t, s[2]);
            break;
        default:   /* RGBA and CMYK: the four samples in file order */
            r = sample16(t, s[0]);
            g = sample16(t, s[1]);
            b = sample16(t, s[2]);
            a = sample16(t, s[3]);
            break;
        }
        if (is16) {
            uint16_t* o = h->line16 + 4 * (size_t)x;
            o[0] = r;
            o[1] = g;
            o[2] = b;
            o[3] = a;
        } else {
            h->line8[x] = (uint32_t)(r >> 8) | ((uint32_t)(g >> 8) << 8) | ((uint32_t)(b >> 8) << 16) |
                          ((uint32_t)(a >> 8) << 24);
        }
    }
    return 1;
}

static int TiffReadl(imghandle* h)
{
    return read_line_any(h, 0);
}

static int TiffReadl16(imghandle* h)
{
    return read_line_any(h, 1);
}

/* ------------------------------------------------------------------------
 * The written file
 * ------------------------------------------------------------------------ */

/*
 * libtiff hands a written file over a strip at a time, each strip after a
 * seek to the end; with strips of about 8 KB (a single row of a 2K film
 * frame) that is two system calls a row. Its bytes are gathered here into
 * runs of kOutBufferBytes instead and go out with one write a run; a seek
 * only moves the position libtiff sees, and the run is written out before a
 * write elsewhere, a read or the close.
 */
enum { kOutBufferBytes = 1 << 20 };

typedef struct tiffout {
    int fd;
    uint8_t* run;
    size_t run_bytes;
    uint64_t run_at;   /* file offset of run[0] */
    uint64_t pos;      /* the position libtiff sees */
    uint64_t end;      /* the file's size as libtiff sees it */
    int failed;        /* a write went wrong: so does every later one */
} tiffout;

static int put_bytes(tiffout* o, const uint8_t* p, size_t n, uint64_t at)
{
    while (n > 0) {
        ssize_t w = pwrite(o->fd, p, n, (off_t)at);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            o->failed = 1;
            return 0;
        }
        p += w;
        n -= (size_t)w;
        at += (uint64_t)w;
    }
    return 1;
}

/* 1 when everything libtiff wrote is in the file. */
static int out_flush(tiffout* o)
{
    if (!o) return 1;
    if (o->run_bytes > 0 && !o->failed) put_bytes(o, o->run, o->run_bytes, o->run_at);
    o->run_bytes = 0;
    return !o->failed;
}

static tmsize_t out_write(thandle_t fd, void* data, tmsize_t size)
{
    tiffout* o = (tiffout*)fd;
    if (size < 0 || o->failed) return -1;
    size_t n = (size_t)size;
    if (o->run_bytes > 0 && (o->pos != o->run_at + o->run_bytes || o->run_bytes + n > kOutBufferBytes))
        out_flush(o);
    if (o->run_bytes == 0) o->run_at = o->pos;
    if (n >= kOutBufferBytes) {
        if (!put_bytes(o, (const uint8_t*)data, n, o->pos)) return -1;
    } else {
        /* A strip packed in place in the run (see strip_rows) is there
         * already. */
        if ((uint8_t*)data != o->run + o->run_bytes) memmove(o->run + o->run_bytes, data, n);
        o->run_bytes += n;
    }
    o->pos += n;
    if (o->pos > o->end) o->end = o->pos;
    return o->failed ? -1 : size;
}

static tmsize_t out_read(thandle_t fd, void* data, tmsize_t size)
{
    tiffout* o = (tiffout*)fd;
    if (size < 0 || !out_flush(o)) return -1;
    ssize_t got;
    do
        got = pread(o->fd, data, (size_t)size, (off_t)o->pos);
    while (got < 0 && errno == EINTR);
    if (got > 0) o->pos += (uint64_t)got;
    return got;
}

static toff_t out_seek(thandle_t fd, toff_t offset, int whence)
{
    tiffout* o = (tiffout*)fd;
    uint64_t base = whence == SEEK_CUR ? o->pos : whence == SEEK_END ? o->end : 0;
    o->pos = base + offset;   /* a backward move arrives as a wrapped offset */
    return o->pos;
}

static toff_t out_size(thandle_t fd)
{
    return ((tiffout*)fd)->end;
}

static int out_close(thandle_t fd)
{
    tiffout* o = (tiffout*)fd;
    out_flush(o);
    int rc = close(o->fd);
    o->fd = -1;
    return rc;
}

static int out_map(thandle_t fd, void** base, toff_t* size)
{
    (void)fd;
    (void)base;
    (void)size;
    return 0;
}

static void out_unmap(thandle_t fd, void* base, toff_t size)
{
    (void)fd;
    (void)base;
    (void)size;
}

static void out_release(tiffout* o)
{
    if (!o) return;
    if (o->fd >= 0) close(o->fd);
    IMG_FREE(o->run);
    IMG_FREE(o);
}

/* The file `name` made empty and opened for libtiff to write, as TIFFOpen
 * would; null when it cannot be. */
static TIFF* create_tiff(tiffinfo* t, const char* name)
{
    tiffout* o = (tiffout*)IMG_CALLOC(1, sizeof *o);
    if (!o) return NULL;
    o->fd = -1;
    t->out = o;
    o->run = (uint8_t*)IMG_MALLOC(kOutBufferBytes);
    if (!o->run) return NULL;
    o->fd = open(name, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (o->fd < 0) return NULL;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return NULL;
    TIFFOpenOptionsSetMaxSingleMemAlloc(opts, kMaxBufferBytes);
    TIFF* tif = TIFFClientOpenExt(name, "w", (thandle_t)o, out_read, out_write, out_seek, out_close, out_size,
                                  out_map, out_unmap, opts);
    TIFFOpenOptionsFree(opts);
    return tif;
}

/* ------------------------------------------------------------------------
 * Create and write
 * ------------------------------------------------------------------------ */

static int TiffCreatef(imghandle* h)
{
    uint16_t samples = 4, compression = kCompressNone, orientation = kOrientBotLeft;
    uint16_t photometric = kPhotoRgb;
    int order = IMG_ORDER_BOTTOM_FIRST;

    const char* v = getkeyval("IMGIO_TIFF_CHAN");
    if (v) {
        long n = strtol(v, NULL, 10);
        if (n != 3 && n != 4) {
            messpost(IMS_INFO, "IMGIO_TIFF_CHAN must be 3 or 4.\n");
            return 0;
        }
        samples = (uint16_t)n;
    }
    v = getkeyval("IMGIO_TIFF_COMPRESS");
    if (v) {
        if (strcmp(v, "lzw") == 0) {
            compression = kCompressLzw;
        } else if (strcmp(v, "none") == 0) {
            compression = kCompressNone;
        } else {
            messpost(IMS_INFO, "IMGIO_TIFF_COMPRESS must be lzw or none\n");
            return 0;
        }
    }
    v = getkeyval("IMGIO_TIFF_ORIENT");
    if (v && strcmp(v, "botleft") != 0) {
        if (strcmp(v, "topleft") != 0) {
            messpost(IMS_INFO, "IMGIO_TIFF_ORIENT must be botleft or topleft\n");
            return 0;
        }
        orientation = kOrientTopLeft;
        order = IMG_ORDER_TOP_FIRST;
    }
    uint16_t bits = h->bits16 ? 16 : 8;
    v = getkeyval("IMGIO_TIFF_PHOTOMETRIC");
    if (v && strcmp(v, "rgb") != 0) {
        if (strcmp(v, "cmyk") != 0) {
            messpost(IMS_INFO, "IMGIO_TIFF_PHOTOMETRIC must be rgb or cmyk\n");
            return 0;
        }
        photometric = kPhotoSeparated;
        samples = 4;
    }
    if (h->width <= 0 || h->height <= 0) return 0;

    tiffinfo* t = (tiffinfo*)IMG_CALLOC(1, sizeof *t);
    if (!t) return 0;
    t->bits = bits;
    t->samples = samples;
    t->photometric = photometric;
    t->orientation = orientation;
    t->planar = kPlanarContig;
    t->compression = compression;
    t->current_strip = -1;
    h->order = order;

    t->tif = create_tiff(t, h->name);
    if (!t->tif) {
        free_info(t);
        return 0;
    }
    TIFFSetField(t->tif, kTagImageWidth, (uint32_t)h->width);
    TIFFSetField(t->tif, kTagImageLength, (uint32_t)h->height);
    TIFFSetField(t->tif, kTagBitsPerSample, bits);
    TIFFSetField(t->tif, kTagSamplesPerPixel, samples);
    TIFFSetField(t->tif, kTagPhotometric, photometric);
    TIFFSetField(t->tif, kTagPlanarConfig, (uint16_t)kPlanarContig);
    TIFFSetField(t->tif, kTagCompression, compression);
    TIFFSetField(t->tif, kTagOrientation, orientation);
    if (photometric == kPhotoRgb && samples == 4) {
        /* The fourth sample of an RGB file is the line's alpha; saying so
         * keeps other readers from guessing (and warning) about it. */
        uint16_t extra = kExtraUnassociatedAlpha;
        TIFFSetField(t->tif, kTagExtraSamples, (uint16_t)1, &extra);
    }
    tmsize_t scanline = TIFFScanlineSize(t->tif);
    if (scanline <= 0 || scanline > kMaxBufferBytes) {
        free_info(t);
        return 0;
    }
    uint32_t rows = (uint32_t)(kWriteStripBytes / scanline);
    if (rows < 1) rows = 1;
    TIFFSetField(t->tif, kTagRowsPerStrip, rows);
    TIFFSetField(t->tif, kTagXResolution, kWriteDpi);
    TIFFSetField(t->tif, kTagYResolution, kWriteDpi);
    TIFFSetField(t->tif, kTagResolutionUnit, (uint16_t)kResUnitInch);

    /* Lines are packed straight into their place in the strip, with room
     * to spare for the stores past the last pixel (see pack_rgb16). The tag
     * may promise more rows than the picture has; the buffer holds no more
     * than there are. */
    t->scanline_size = (int32_t)scanline;
    t->rows_per_strip = rows > (uint32_t)h->height ? h->height : (int32_t)rows;
    t->strip_size = t->rows_per_strip * (int32_t)scanline;
    t->strip_buffer = (uint8_t*)IMG_MALLOC((size_t)t->strip_size + kPackSpare);
    if (!t->strip_buffer) {
        free_info(t);
        return 0;
    }
    h->driverdata = t;
    return 1;
}

/* The gathered rows out as their strip: uncompressed, as they are (the file
 * has the machine's byte order, so there is nothing to swap); LZW through
 * the encoder, a strip at a time. */
/* Where the pending strip's rows are packed. An uncompressed strip goes
 * straight into the output run, just where libtiff's write of it will put
 * it, so that the write finds it in place instead of copying it there. */
static uint8_t* strip_rows(tiffinfo* t)
{
    tiffout* o = t->out;
    const size_t room = (size_t)t->strip_size + kPackSpare;
    if (!o || t->compression != kCompressNone || room > kOutBufferBytes) return t->strip_buffer;
    if (t->pending_rows == 0 && o->run_bytes + room > kOutBufferBytes) out_flush(o);
    return o->run + o->run_bytes;
}

static int write_strip(tiffinfo* t)
{
    if (t->pending_rows == 0) return 1;
    uint32_t strip = (uint32_t)((t->next_row - 1) / t->rows_per_strip);
    tmsize_t bytes = (tmsize_t)t->pending_rows * t->scanline_size;
    uint8_t* rows = strip_rows(t);
    t->pending_rows = 0;
    tmsize_t done = t->compression == kCompressNone ? TIFFWriteRawStrip(t->tif, strip, rows, bytes)
                                                    : TIFFWriteEncodedStrip(t->tif, strip, rows, bytes);
    return done == bytes;
}

static void pack_rgb16_words(const uint16_t* in, int width, uint8_t* out)
{
    /* Each pixel as its whole 8-byte word, the alpha landing where the next
     * pixel's red overwrites it. */
    for (int x = 0; x < width; ++x, in += 4, out += 6) memcpy(out, in, 8);
}

#if defined(__x86_64__) || defined(__i386__)
__attribute__((target("ssse3"))) static void pack_rgb16_ssse3(const uint16_t* in, int width, uint8_t* out)
{
    /* Two pixels a register, their alphas shuffled out: 12 bytes kept of
     * each 16-byte store. */
    const __m128i keep = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
    int x = 0;
    for (; x + 4 <= width; x += 4, in += 16, out += 24) {
        __m128i a = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)in), keep);
        __m128i b = _mm_shuffle_epi8(_mm_loadu_si128((const __m128i*)(in + 8)), keep);
        _mm_storeu_si128((__m128i*)out, a);
        _mm_storeu_si128((__m128i*)(out + 12), b);
    }
    pack_rgb16_words(in, width - x, out);
}
#endif

/* 16-bit RGBA pixels as RGB samples. Stores run past the last pixel by up
 * to kPackSpare bytes, which the strip buffer keeps for them; the next
 * line's samples then overwrite what they left. */
static void pack_rgb16(const uint16_t* in, int width, uint8_t* out)
{
#if defined(__x86_64__) || defined(__i386__)
    if (__builtin_cpu_supports("ssse3")) {
        pack_rgb16_ssse3(in, width, out);
        return;
    }
#endif
    pack_rgb16_words(in, width, out);
}

/* One caller's line as the file's samples, at out. */
static void pack_line(const imghandle* h, const tiffinfo* t, int is16, uint8_t* out)
{
    const int n = t->samples;   /* 3 drops alpha; 4 keeps it (CMYK: C, M, Y, K as given) */
    const int width = h->width;
    if (is16 && n == 4) {
        memcpy(out, h->line16, (size_t)width * 8);
    } else if (is16) {
        pack_rgb16(h->line16, width, out);
    } else {
        const uint32_t* in = h->line8;
        for (int x = 0; x < width; ++x, out += n) {
            uint32_t p = in[x];
            out[0] = (uint8_t)p;
            out[1] = (uint8_t)(p >> 8);
            out[2] = (uint8_t)(p >> 16);
            if (n == 4) out[3] = (uint8_t)(p >> 24);
        }
    }
}

static int write_line_any(imghandle* h, int is16)
{
    tiffinfo* t = info_of(h);
    if (!t || !t->strip_buffer) return 0;
    /* The generic layer hands the lines over in file order, one each. */
    if (h->curline != t->next_row) {
        messpost(IMS_INFO, "TIFF: Error writing TIFF scanline.\n");
        return 0;
    }
    pack_line(h, t, is16, strip_rows(t) + (size_t)t->pending_rows * t->scanline_size);
    t->next_row++;
    t->pending_rows++;
    if ((t->pending_rows == t->rows_per_strip || t->next_row == h->height) && !write_strip(t)) {
        messpost(IMS_INFO, "TIFF: Error writing TIFF scanline.\n");
        return 0;
    }
    return 1;
}

static int TiffWritel(imghandle* h)
{
    return write_line_any(h, 0);
}

static int TiffWritel16(imghandle* h)
{
    return write_line_any(h, 1);
}

static int TiffClosef(imghandle* h)
{
    tiffinfo* t = info_of(h);
    if (!t) return 0;
    /* The last strip and the directory go out only now; a full disk shows
     * here or nowhere. */
    int ok = 1;
    if (h->mode == IMG_MODE_WRITE && t->tif) {
        /* A picture left short still keeps the rows it was given. */
        ok = write_strip(t);
        ok = TIFFFlush(t->tif) == 1 && ok;
        ok = out_flush(t->out) && ok;
    }
    free_info(t);
    h->driverdata = NULL;
    return ok;
}

/* ------------------------------------------------------------------------
 * Whole images
 * ------------------------------------------------------------------------ */

/* Every layout but the undecoded one writes each sample of the line. */
static int TiffFillsLines(imghandle* h)
{
    const tiffinfo* t = info_of(h);
    return t && line_shape(t) != kShapeNone;
}

static int TiffReadb(imghandle* h)
{
    return img_read_whole_lines(h, 0, TiffOpenf, TiffReadl, TiffClosef, 1, TiffFillsLines);
}

static int TiffReadb16(imghandle* h)
{
    return img_read_whole_lines(h, 1, TiffOpenf, TiffReadl16, TiffClosef, 1, TiffFillsLines);
}

static int TiffWriteb(imghandle* h)
{
    return img_write_whole(h, 0, TiffCreatef, TiffWritel, TiffClosef);
}

static int TiffWriteb16(imghandle* h)
{
    return img_write_whole(h, 1, TiffCreatef, TiffWritel16, TiffClosef);
}

/* ------------------------------------------------------------------------
 * Header summary and seeking
 * ------------------------------------------------------------------------ */

typedef struct tag_text {
    unsigned value;
    const char* text;
} tag_text;

static const tag_text kPlanarTexts[] = {
    {1, "   Interleave: By pixel.\n"},
    {2, "   Interleave: By band.\n"},
};
static const tag_text kCompressionTexts[] = {
    {1, "  Compression: None.\n"},
    {2, "  Compression: CCITT modified Huffman RLE.\n"},
    {3, "  Compression: CCITT Group 3 fax encoding.\n"},
    {4, "  Compression: CCITT Group 4 fax encoding.\n"},
    {5, "  Compression: Lempel-Ziv & Welch.\n"},
    {32766, "  Compression: NeXT 2-bit RLE.\n"},
    {32771, "  Compression: CCITT modified Huffman RLE word aligned.\n"},
    {32773, "  Compression: Macintosh RLE.\n"},
    {32809, "  Compression: ThunderScan RLE.\n"},
    {32900, "  Compression: 1986ish Pixar picio RLE.\n"},
    {32901, "  Compression: Silicon Graphics RLE.\n"},
};
static const tag_text kOrientationTexts[] = {
    {1, "  Orientation: 1st. pixel = top left of image.\n"},
    {2, "  Orientation: 1st. pixel = top right of image.\n"},
    {3, "  Orientation: 1st. pixel = bottom right of image.\n"},
    {4, "  Orientation: 1st. pixel = bottom left of image.\n"},
    {5, "  Orientation: 1st. pixel = top left of image. Transposed.\n"},
    {6, "  Orientation: 1st. pixel = top right of image. Transposed.\n"},
    {7, "  Orientation: 1st. pixel = bottom right of image. Transposed.\n"},
    {8, "  Orientation: 1st. pixel = bottom left of image. Transposed.\n"},
};
static const tag_text kPhotometricTexts[] = {
    {0, "  Value meaning: Monochrome, min value is white.\n"},
    {1, "  Value meaning: Monochrome, min value is black.\n"},
    {2, "  Value meaning: RGB, possibly with matte.\n"},
    {3, "  Value meaning: Colour map is indexed.\n"},
    {4, "  Value meaning: Holdout mask.\n"},
    {5, "  Value meaning: CMYK seperations.\n"},
    {32768, "  Value meaning: Depth information.\n"},
};

static void post_tag_text(const tag_text* table, size_t count, unsigned value)
{
    for (size_t i = 0; i < count; ++i)
        if (table[i].value == value) {
            messpost(IMS_INFO, "%s", table[i].text);
            return;
        }
}

#define POST_TAG(table, value) post_tag_text(table, sizeof table / sizeof table[0], value)

static int TiffSheader(imghandle* h)
{
    tiffinfo* t = info_of(h);
    if (!t) return 0;
    messpost(IMS_INFO, "\nTIFF Specific Image Information.\n");
    messpost(IMS_INFO, "================================\n");
    messpost(IMS_INFO, "         Bits: %d\n", t->bits);
    messpost(IMS_INFO, "     Channels: %d\n", t->samples);
    POST_TAG(kPlanarTexts, t->planar);
    POST_TAG(kCompressionTexts, t->compression);
    POST_TAG(kOrientationTexts, t->orientation);
    POST_TAG(kPhotometricTexts, t->photometric);
    return 1;
}

/* Every line can be fetched by its number, so seeking needs no preparation. */
static int TiffMakeSeek(imghandle* h)
{
    (void)h;
    return 1;
}

static int TiffSeekTo(imghandle* h)
{
    (void)h;
    return 1;
}

int TiffGetCsp(imghandle* h)
{
    tiffinfo* t = info_of(h);
    if (!t) return 0;
    return t->photometric == kPhotoSeparated ? 2 : 1;
}

const imgdriver kx_tiff_driver = {
    TiffOpenf, TiffCreatef, TiffReadl,   TiffWritel,   TiffReadl16,  TiffWritel16, TiffClosef,
    TiffReadb, TiffWriteb,  TiffReadb16, TiffWriteb16, TiffSheader,  TiffMakeSeek, TiffSeekTo,
};
