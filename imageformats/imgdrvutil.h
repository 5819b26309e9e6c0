/*
 * Small pieces the file-format drivers share: byte-order reads and writes
 * of header fields, 8-bit and 16-bit pixel conversions, and the whole-image
 * read and write loops built from a driver's own open, line and close
 * routines. Numbers are taken from and put into byte arrays, never by
 * casting a record over file bytes, so the host's order and alignment never
 * matter.
 */
#ifndef KX_IMGDRVUTIL_H
#define KX_IMGDRVUTIL_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "imgio_internal.h"

static inline uint16_t img_get_be16(const uint8_t* p)
{
    return (uint16_t)((p[0] << 8) | p[1]);
}

static inline uint32_t img_get_be32(const uint8_t* p)
{
    return ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | p[3];
}

static inline uint16_t img_get_le16(const uint8_t* p)
{
    return (uint16_t)(p[0] | (p[1] << 8));
}

static inline uint32_t img_get_le32(const uint8_t* p)
{
    return (uint32_t)p[0] | ((uint32_t)p[1] << 8) | ((uint32_t)p[2] << 16) | ((uint32_t)p[3] << 24);
}

static inline void img_put_be16(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 8);
    p[1] = (uint8_t)v;
}

static inline void img_put_be32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)(v >> 24);
    p[1] = (uint8_t)(v >> 16);
    p[2] = (uint8_t)(v >> 8);
    p[3] = (uint8_t)v;
}

static inline void img_put_le16(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
}

static inline void img_put_le32(uint8_t* p, uint32_t v)
{
    p[0] = (uint8_t)v;
    p[1] = (uint8_t)(v >> 8);
    p[2] = (uint8_t)(v >> 16);
    p[3] = (uint8_t)(v >> 24);
}

static inline float img_float_from_bits(uint32_t bits)
{
    float f;
    memcpy(&f, &bits, sizeof f);
    return f;
}

static inline uint32_t img_bits_from_float(float f)
{
    uint32_t bits;
    memcpy(&bits, &f, sizeof bits);
    return bits;
}

/*
 * Every driver refuses a header claiming more than these before it
 * allocates anything: a few bytes of file can claim 65535 x 65535 pixels.
 * 32768 a side covers any film or display raster; 2^28 pixels (16384 x
 * 16384) is a 1 GB 8-bit buffer.
 */
enum { IMG_MAX_SIDE = 32768 };
#define IMG_MAX_PIXELS (1ull << 28)

static inline int img_size_ok(long long width, long long height)
{
    return width > 0 && height > 0 && width <= IMG_MAX_SIDE && height <= IMG_MAX_SIDE &&
           (unsigned long long)width * (unsigned long long)height <= IMG_MAX_PIXELS;
}

/* Size of an open stream in bytes, or -1; the stream's position is kept. */
static inline long img_stream_size(FILE* f)
{
    long here = ftell(f);
    if (here < 0 || fseek(f, 0, SEEK_END) != 0) return -1;
    long size = ftell(f);
    if (fseek(f, here, SEEK_SET) != 0) return -1;
    return size;
}

/* 1 when the stream holds at least bytes from offset on: the pixel data an
 * uncompressed header implies must be in the file before anything is
 * allocated for it. */
static inline int img_data_in_file(FILE* f, unsigned long long offset, unsigned long long bytes)
{
    long size = img_stream_size(f);
    return size >= 0 && offset <= (unsigned long long)size && bytes <= (unsigned long long)size - offset;
}

static inline uint32_t img_pack8(unsigned r, unsigned g, unsigned b, unsigned a)
{
    return (uint32_t)(r & 0xFF) | ((uint32_t)(g & 0xFF) << 8) | ((uint32_t)(b & 0xFF) << 16) |
           ((uint32_t)(a & 0xFF) << 24);
}

/* 8-bit pixels widened to 16-bit ones: each byte becomes the high byte. */
static inline void img_widen(const uint32_t* src, uint16_t* dst, size_t pixels)
{
    for (size_t x = 0; x < pixels; ++x)
        for (int c = 0; c < 4; ++c) dst[x * 4 + c] = (uint16_t)(((src[x] >> (8 * c)) & 0xFF) << 8);
}

/* 16-bit pixels narrowed to 8-bit ones: each value keeps its high byte. */
static inline void img_narrow(const uint16_t* src, uint32_t* dst, size_t pixels)
{
    for (size_t x = 0; x < pixels; ++x) {
        const uint16_t* p = src + x * 4;
        dst[x] = img_pack8(p[0] >> 8, p[1] >> 8, p[2] >> 8, p[3] >> 8);
    }
}

/*
 * For drivers that decode a whole 8-bit image at once: the image widened
 * into a fresh 16-bit buffer left in line16, with its size. The 8-bit
 * buffer is freed either way; a null one fails.
 */
static inline int img_take_widened(imghandle* h, uint32_t* pixels, int width, int height)
{
    if (!pixels) return 0;
    uint16_t* wide = createbuffer16(width, height);
    if (wide) {
        img_widen(pixels, wide, (size_t)width * (size_t)height);
        h->width = width;
        h->height = height;
        h->line16 = wide;
    }
    destroybuffer(pixels);
    return wide != NULL;
}

/* The caller's whole 16-bit image (line16) narrowed into a fresh 8-bit
 * buffer for an 8-bit encoder, or null; destroybuffer frees it. */
static inline uint32_t* img_narrowed_copy(const imghandle* h)
{
    if (!h->line16) return NULL;
    uint32_t* narrow = createbuffer(h->width, h->height);
    if (narrow) img_narrow(h->line16, narrow, (size_t)h->width * (size_t)h->height);
    return narrow;
}

/* Buffer row of file line i: whole buffers hold the bottom row first. */
static inline size_t img_buffer_row(const imghandle* h, int i, int top_first)
{
    return (size_t)(top_first ? h->height - 1 - i : i);
}

/*
 * Whole-image read through a driver's routines: open, one line a row into a
 * fresh buffer (rows placed by top_first), close. On success the buffer is in
 * line8 or line16; on failure nothing is left allocated.
 */
static inline int img_read_whole_lines(imghandle* h, int is16, imgroutine open, imgroutine readl, imgroutine close,
                                       int top_first_unless_order1, imgroutine fills_lines)
{
    if (!open(h)) return 0;
    /* Where the opened file's line reads write every sample of a line
     * (fills_lines says so), the buffer needs no zeroing: zeroing a
     * frame-sized block costs as much as a pass over the picture. */
    void* buffer;
    if (fills_lines && fills_lines(h)) {
        size_t bytes = imgbufferbytes(h->width, h->height, is16 ? 8 : 4);
        buffer = bytes ? IMG_IMAGE_MALLOC(bytes) : NULL;
    } else {
        buffer = is16 ? (void*)createbuffer16(h->width, h->height) : (void*)createbuffer(h->width, h->height);
    }
    if (!buffer) {
        close(h);
        return 0;
    }
    int top_first = top_first_unless_order1 && h->order != IMG_ORDER_BOTTOM_FIRST;
    for (int i = 0; i < h->height; ++i) {
        h->curline++;
        size_t row = img_buffer_row(h, i, top_first) * (size_t)h->width;
        if (is16)
            h->line16 = (uint16_t*)buffer + 4 * row;
        else
            h->line8 = (uint32_t*)buffer + row;
        if (!readl(h)) {
            close(h);
            IMG_IMAGE_FREE(buffer);
            h->line8 = NULL;
            h->line16 = NULL;
            return 0;
        }
    }
    if (!close(h)) {
        IMG_IMAGE_FREE(buffer);
        return 0;
    }
    if (is16)
        h->line16 = (uint16_t*)buffer;
    else
        h->line8 = (uint32_t*)buffer;
    return 1;
}

static inline int img_read_whole(imghandle* h, int is16, imgroutine open, imgroutine readl, imgroutine close,
                                 int top_first_unless_order1)
{
    return img_read_whole_lines(h, is16, open, readl, close, top_first_unless_order1, NULL);
}

/* Whole-image write: create, one line a row from the caller's buffer, close.
 * The first failed line stops the writing; the file is closed either way. */
static inline int img_write_whole(imghandle* h, int is16, imgroutine create, imgroutine writel, imgroutine close)
{
    uint32_t* buffer8 = h->line8;
    uint16_t* buffer16 = h->line16;
    if (is16 ? !buffer16 : !buffer8) return 0;
    if (!create(h)) return 0;
    int top_first = h->order != IMG_ORDER_BOTTOM_FIRST;
    int ok = 1;
    for (int i = 0; i < h->height && ok; ++i) {
        h->curline++;
        size_t row = img_buffer_row(h, i, top_first) * (size_t)h->width;
        if (is16)
            h->line16 = buffer16 + 4 * row;
        else
            h->line8 = buffer8 + row;
        ok = writel(h);
    }
    h->line8 = buffer8;
    h->line16 = buffer16;
    int closed = close(h);
    return ok && closed;
}

#endif
