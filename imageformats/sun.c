/*
 * Sun rasterfile driver. Writes uncompressed 24-bit files without a colour
 * map; reads uncompressed 8-bit files with a colour map and 24-bit files
 * without one. Lines are stored top row first, each padded to a multiple of
 * 16 bits as every other reader and writer has them, and each read positions
 * itself, so lines may be read in any order.
 *
 * Odd-width files this driver once wrote had unpadded lines, and a header
 * length of exactly the unpadded size; a file whose data is exactly that
 * size, as its header says, is read unpadded. ImageMagick writes padded
 * lines under the same unpadded length, so a file of any other size short
 * of padded lines has lost bytes and is refused.
 */
#include <stdio.h>
#include <string.h>

#include "imgdrvutil.h"

/* ---- byte layout: eight big-endian words ---- */
enum {
    kSunHeaderBytes = 32,
    kSunMagicAt = 0,
    kSunWidthAt = 4,
    kSunHeightAt = 8,
    kSunDepthAt = 12,
    kSunLengthAt = 16,
    kSunTypeAt = 20,
    kSunMapTypeAt = 24,
    kSunMapLengthAt = 28,

    kSunWrittenDepth = 24,
    kSunTypeStandard = 1,
    kSunTypeByteEncoded = 2,
    kSunTypeRgb = 3,            /* 24-bit pixels stored red, green, blue */
    kSunMaxMapBytes = 3 * 256   /* an index byte reaches 256 entries at most */
};
static const uint32_t kSunMagic = 0x59A66A95u;

typedef struct suninfo {
    FILE* file;
    uint32_t header[8];
    size_t line_size;
    long long data_offset;
    uint8_t* map;          /* map_entries reds, then greens, then blues */
    uint32_t map_entries;
    uint8_t* line;         /* width x 3 bytes */
    int rgb_order;         /* type 3: red first, as ImageMagick writes */
} suninfo;

static void release(suninfo* s)
{
    if (!s) return;
    if (s->map) IMG_FREE(s->map);
    if (s->line) IMG_FREE(s->line);
    IMG_FREE(s);
}

static int open_fail(suninfo* s, const char* message)
{
    if (message) messpost(IMS_INFO, "%s", message);
    if (s->file) fclose(s->file);
    release(s);
    return 0;
}

static int SunOpenf(imghandle* h)
{
    suninfo* s = (suninfo*)IMG_CALLOC(1, sizeof *s);
    if (!s) return 0;
    s->file = fopen(h->name, "rb");
    if (!s->file) {
        messpost(IMS_INFO, "SUN: Could not open input file %s\n", h->name);
        release(s);
        return 0;
    }
    uint8_t hd[kSunHeaderBytes];
    if (fread(hd, 1, sizeof hd, s->file) != sizeof hd) return open_fail(s, "SUN: Could not read header\n");
    for (int i = 0; i < 8; ++i) s->header[i] = img_get_be32(hd + 4 * i);
    if (s->header[kSunMagicAt / 4] != kSunMagic) return open_fail(s, "SUN: Bad magic number.\n");

    const uint32_t w = s->header[kSunWidthAt / 4];
    const uint32_t ht = s->header[kSunHeightAt / 4];
    const uint32_t depth = s->header[kSunDepthAt / 4];
    const int has_map = s->header[kSunMapTypeAt / 4] != 0;
    const uint32_t map_length = s->header[kSunMapLengthAt / 4];
    if (!img_size_ok(w, ht)) return open_fail(s, "SUN: Bad image size.\n");
    /* Only the two uncompressed layouts can be read; anything else would
     * come out as noise. */
    if (s->header[kSunTypeAt / 4] == kSunTypeByteEncoded)
        return open_fail(s, "SUN: Cannot read run-length encoded files.\n");
    if (depth != 8 && depth != 24) {
        messpost(IMS_INFO, "SUN: Cannot read %u-bit files.\n", (unsigned)depth);
        return open_fail(s, NULL);
    }
    if (depth != (has_map ? 8u : 24u))
        return open_fail(s, has_map ? "SUN: Cannot read 24-bit files with a colour map.\n"
                                    : "SUN: Cannot read 8-bit files without a colour map.\n");
    h->width = (int32_t)w;
    h->height = (int32_t)ht;
    s->rgb_order = s->header[kSunTypeAt / 4] == kSunTypeRgb;

    if (has_map) {
        if (map_length > kSunMaxMapBytes) return open_fail(s, "SUN: Cannot read colour map.\n");
        s->map = (uint8_t*)IMG_CALLOC(1, map_length + 1);
        if (!s->map) return open_fail(s, NULL);
        if (fread(s->map, 1, map_length, s->file) != map_length)
            return open_fail(s, "SUN: Cannot read colour map.\n");
        s->map_entries = map_length / 3;
        s->line_size = w;
        s->data_offset = kSunHeaderBytes + (long long)map_length;
    } else {
        s->line_size = (size_t)w * 3;
        s->data_offset = kSunHeaderBytes;
    }
    const size_t unpadded = s->line_size;
    s->line_size += s->line_size & 1;
    if (!img_data_in_file(s->file, (unsigned long long)s->data_offset, (unsigned long long)s->line_size * ht)) {
        /* Our own old odd-width files: unpadded lines, a header whose length
         * says so, and not a byte more or less. A padded file cut short
         * (ImageMagick's give the same length) read unpadded would come out
         * with every row shifted. */
        const unsigned long long unpadded_length = (unsigned long long)unpadded * ht;
        const long size = img_stream_size(s->file);
        if (unpadded == s->line_size || s->header[kSunLengthAt / 4] != unpadded_length || size < 0 ||
            (unsigned long long)size != (unsigned long long)s->data_offset + unpadded_length)
            return open_fail(s, "SUN: File is shorter than its header says.\n");
        s->line_size = unpadded;
    }
    s->line = (uint8_t*)IMG_MALLOC((size_t)w * 3 + 1);
    if (!s->line) {
        messpost(IMS_FATAL, "SUN: Cannot allocate scanline buffer.\n");
        return open_fail(s, NULL);
    }
    h->driverdata = s;
    return 1;
}

static int SunCreatef(imghandle* h)
{
    /* Width, height and the data length must fit their 32-bit words. */
    const unsigned long long line_size = ((unsigned long long)h->width * 3 + 1) & ~1ull;
    if (h->width <= 0 || h->height <= 0 || line_size * (unsigned long long)h->height > 0xFFFFFFFFull) return 0;
    suninfo* s = (suninfo*)IMG_CALLOC(1, sizeof *s);
    if (!s) return 0;
    s->line_size = (size_t)line_size;
    s->line = (uint8_t*)IMG_CALLOC(1, s->line_size);
    s->file = s->line ? fopen(h->name, "w+b") : NULL;
    if (!s->file) {
        release(s);
        return 0;
    }
    uint32_t words[8] = {kSunMagic,
                         (uint32_t)h->width,
                         (uint32_t)h->height,
                         kSunWrittenDepth,
                         (uint32_t)(line_size * (unsigned long long)h->height),
                         kSunTypeStandard,
                         0,
                         0};
    uint8_t hd[kSunHeaderBytes];
    for (int i = 0; i < 8; ++i) {
        s->header[i] = words[i];
        img_put_be32(hd + 4 * i, words[i]);
    }
    if (fwrite(hd, 1, sizeof hd, s->file) != sizeof hd) {
        fclose(s->file);
        release(s);
        return 0;
    }
    h->driverdata = s;
    return 1;
}

static int read_any(imghandle* h, int is16)
{
    suninfo* s = (suninfo*)h->driverdata;
    if (!s || !s->file || h->curline < 0 || h->curline >= h->height) return 0;
    long long at = s->data_offset + (long long)h->curline * (long long)s->line_size;
    if (fseeko(s->file, (off_t)at, SEEK_SET) != 0) return 0;
    if (fread(s->line, 1, s->line_size, s->file) != s->line_size) return 0;
    const uint32_t p = s->map_entries;
    for (int x = 0; x < h->width; ++x) {
        unsigned r, g, b;
        if (s->map) {
            uint32_t i = s->line[x];
            /* An index past the map's end gives black. */
            r = i < p ? s->map[i] : 0;
            g = i < p ? s->map[p + i] : 0;
            b = i < p ? s->map[2 * p + i] : 0;
        } else {
            const uint8_t* q = s->line + 3 * (size_t)x;
            b = q[s->rgb_order ? 2 : 0];
            g = q[1];
            r = q[s->rgb_order ? 0 : 2];
        }
        if (is16) {
            uint16_t* o = h->line16 + 4 * (size_t)x;
            o[0] = (uint16_t)(r * 257);
            o[1] = (uint16_t)(g * 257);
            o[2] = (uint16_t)(b * 257);
            o[3] = 0xFFFF;
        } else {
            h->line8[x] = img_pack8(r, g, b, 0xFF);
        }
    }
    return 1;
}

static int SunReadl(imghandle* h)
{
    return read_any(h, 0);
}

static int SunReadl16(imghandle* h)
{
    return read_any(h, 1);
}

static int write_any(imghandle* h, int is16)
{
    suninfo* s = (suninfo*)h->driverdata;
    if (!s || !s->file) return 0;
    for (int x = 0; x < h->width; ++x) {
        uint8_t* q = s->line + 3 * (size_t)x;
        if (is16) {
            const uint16_t* in = h->line16 + 4 * (size_t)x;
            q[0] = (uint8_t)(in[2] >> 8);
            q[1] = (uint8_t)(in[1] >> 8);
            q[2] = (uint8_t)(in[0] >> 8);
        } else {
            uint32_t v = h->line8[x];
            q[0] = (uint8_t)(v >> 16);
            q[1] = (uint8_t)(v >> 8);
            q[2] = (uint8_t)v;
        }
    }
    /* The pad byte of an odd line stays 0 from the allocation. */
    return fwrite(s->line, 1, s->line_size, s->file) == s->line_size;
}

static int SunWritel(imghandle* h)
{
    return write_any(h, 0);
}

static int SunWritel16(imghandle* h)
{
    return write_any(h, 1);
}

static int SunClosef(imghandle* h)
{
    suninfo* s = (suninfo*)h->driverdata;
    if (!s) return 0;
    int ok = !s->file || fclose(s->file) == 0;
    release(s);
    h->driverdata = NULL;
    return ok;
}

static int SunReadb(imghandle* h)
{
    return img_read_whole(h, 0, SunOpenf, SunReadl, SunClosef, 1);
}

static int SunReadb16(imghandle* h)
{
    return img_read_whole(h, 1, SunOpenf, SunReadl16, SunClosef, 1);
}

static int SunWriteb(imghandle* h)
{
    return img_write_whole(h, 0, SunCreatef, SunWritel, SunClosef);
}

static int SunWriteb16(imghandle* h)
{
    return img_write_whole(h, 1, SunCreatef, SunWritel16, SunClosef);
}

static int SunMakeSeek(imghandle* h)
{
    (void)h;
    return 1;
}

static int SunSeekTo(imghandle* h)
{
    (void)h;
    return 1;
}

const imgdriver kx_sun_driver = {
    SunOpenf, SunCreatef, SunReadl,   SunWritel,   SunReadl16, SunWritel16, SunClosef,
    SunReadb, SunWriteb,  SunReadb16, SunWriteb16, NULL,       SunMakeSeek, SunSeekTo,
};
