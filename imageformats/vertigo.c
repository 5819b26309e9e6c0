/*
 * Vertigo picture files: a 232-byte big-endian header, a table giving each
 * line's file offset and coded length, and per line up to four run-length
 * coded planes. The table lets lines be read in any order.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "imgdrvutil.h"
#include "imgio_internal.h"

/* Header layout. */
enum {
    kVtgHeaderBytes = 232,
    kVtgMagic = 458,
    kVtgOffMagic = 0,
    kVtgOffIdent = 4,
    kVtgOffSpace = 33,
    kVtgOffMagic2 = 96,
    kVtgOffMask = 101,
    kVtgOffDepths = 102,
    kVtgOffGamma = 112,
    kVtgOffWidth = 120,
    kVtgOffHeight = 124,
    kVtgOffColourDiff = 126,
    kVtgOffX0 = 128,
    kVtgOffX1 = 132,
    kVtgOffY0 = 136,
    kVtgOffY1 = 140,
    kVtgEntryBytes = 6,
    kVtgMaxCoded = 65535,      /* the table's length field is 16 bits */
    kVtgMaxSpan = 32767        /* no window of a 16-bit picture is wider */
};

/* Create copies these 28 characters without the closing NUL, so they fill header bytes 4 to 31. */
static const char kVtgIdent[] = "@(#).pic     1986/06/01 1.01";
static const uint32_t kVtgGammaBits = 0x3EE8BA2E;   /* 1/2.2 */

/* Plane bits of the mask, in the order the planes are stored. */
static const unsigned kVtgPlaneBits[4] = {8, 4, 2, 1};

/* Longest packet the coder emits, for runs and literals alike. The decoder takes up to 128 of
   either: a control byte of 127 repeats a value 128 times and 128 announces 128 literals. */
enum { kVtgMaxRun = 127 };

/* One table entry in memory. hi and lo are the upper and lower halves of a 32-bit file offset, so
   offset 70000 is held as hi 1, lo 4464. A length of 0 marks a line without data. */
typedef struct vertigoline {
    uint16_t hi, lo, length;
} vertigoline;

/* State of one open picture, for reading or writing. It owns the file, the table and all the
   buffers, and free_state releases them together. */
typedef struct vertigoinfo {
    FILE* f;
    unsigned char header[kVtgHeaderBytes];
    vertigoline* table;
    /* The window in picture coordinates, both ends inclusive. */
    int x0, x1, y0, y1;
    int span;                  /* x1 - x0 + 1 */
    int lines;                 /* y1 - y0 + 1 */
    unsigned mask;
    int colourdiff;
    /* Set by create only; close goes back here to write the finished table. */
    long tableoffset;
    /* Holds a whole coded line when reading, but only one coded plane at a time when writing, so
       the two openers size it differently. */
    unsigned char* coded;
    unsigned char* planes[4];
} vertigoinfo;

/* Also used on half-built states, which works because the struct starts zeroed and an unopened
   file is still NULL. */
static void free_state(vertigoinfo* v)
{
    if (!v) return;
    if (v->f) fclose(v->f);
    IMG_FREE(v->table);
    IMG_FREE(v->coded);
    for (int i = 0; i < 4; ++i) IMG_FREE(v->planes[i]);
    IMG_FREE(v);
}

/* On failure the planes already obtained stay in v for the caller's free_state. The extra byte
   keeps the request above zero when size is 0. */
static int alloc_planes(vertigoinfo* v, int size)
{
    for (int i = 0; i < 4; ++i) {
        v->planes[i] = (unsigned char*)IMG_CALLOC((size_t)size + 1, 1);
        if (!v->planes[i]) return 0;
    }
    return 1;
}

static int VertigoOpenf(imghandle* h)
{
    vertigoinfo* v = (vertigoinfo*)IMG_CALLOC(1, sizeof *v);
    if (!v) return 0;
    v->f = fopen(h->name, "r");
    if (!v->f || fread(v->header, 1, kVtgHeaderBytes, v->f) != kVtgHeaderBytes) goto fail;
    const unsigned char* hd = v->header;
    /* The picture size is a signed 16-bit field, so 0xFFFF becomes -1 before the size check sees
       it. */
    int width = (int16_t)img_get_be16(hd + kVtgOffWidth);
    int height = (int16_t)img_get_be16(hd + kVtgOffHeight);
    v->x0 = (int32_t)img_get_be32(hd + kVtgOffX0);
    v->x1 = (int32_t)img_get_be32(hd + kVtgOffX1);
    v->y0 = (int32_t)img_get_be32(hd + kVtgOffY0);
    v->y1 = (int32_t)img_get_be32(hd + kVtgOffY1);
    v->mask = hd[kVtgOffMask];
    v->colourdiff = hd[kVtgOffColourDiff] != 0;
    if (!img_size_ok(width, height)) goto fail;
    /* The window's size decides the plane buffers and the table read. */
    long long span = (long long)v->x1 - v->x0 + 1;
    /* Done in long long because the corners are arbitrary 32-bit values whose difference can
       overflow an int. */
    long long lines = (long long)v->y1 - v->y0 + 1;
    /* A span or line count of 0 passes, as when x1 is x0 - 1; the window then covers no pixels.
       The upper limit bounds the allocations below. */
    if (span < 0 || span > kVtgMaxSpan || lines < 0 || lines > kVtgMaxSpan) goto fail;
    v->span = (int)span;
    v->lines = (int)lines;
    v->table = (vertigoline*)IMG_CALLOC((size_t)v->lines + 1, sizeof *v->table);
    if (!v->table) goto fail;
    /* The table directly follows the header, so reading simply continues from there. A file that
       ends inside the table is refused. */
    for (int k = 0; k < v->lines; ++k) {
        unsigned char e[kVtgEntryBytes];
        if (fread(e, 1, sizeof e, v->f) != sizeof e) goto fail;
        v->table[k].hi = img_get_be16(e);
        v->table[k].lo = img_get_be16(e + 2);
        v->table[k].length = img_get_be16(e + 4);
    }
    /* Any coded length the table can state fits. */
    v->coded = (unsigned char*)IMG_MALLOC(kVtgMaxCoded + 1);
    if (!v->coded || !alloc_planes(v, v->span)) goto fail;
    /* The handle is filled in only once nothing more can fail, so a failed open leaves it
       untouched. */
    h->width = width;
    h->height = height;
    h->driverdata = v;
    return 1;
fail:
    free_state(v);
    return 0;
}

/* Decodes one plane of count values from the coded bytes [*in, end).
 * Values beyond the plane are dropped; 0 when the bytes end first. */
static int decode_plane(const unsigned char** in, const unsigned char* end, unsigned char* plane, int count)
{
    const unsigned char* p = *in;
    int done = 0;
    while (done < count) {
        if (p >= end) return 0;
        int b = *p++;
        /* A control byte below 128 repeats the next byte b + 1 times; from 128 up, 256 - b literal
           bytes follow. Thus 3 7 255 9 decodes to 7 7 7 7 9. */
        if (b < 128) {
            if (p >= end) return 0;
            int value = *p++;
            for (int k = 0; k <= b && done < count; ++k) plane[done++] = (unsigned char)value;
        } else {
            int n = 256 - b;
            if (end - p < n) return 0;
            /* Literals past the end of the plane are still stepped over, so that the next plane
               starts at its own first control byte. */
            for (int k = 0; k < n; ++k, ++p)
                if (done < count) plane[done++] = *p;
        }
    }
    *in = p;
    return 1;
}

/* Drops the fraction, then limits to 0..255: 170.1 gives 170 and -3.5 gives 0. */
static int clamp255(double v)
{
    int i = (int)v;
    return i < 0 ? 0 : i > 255 ? 255 : i;
}

/* Decodes line curline into the four planes; 0 on a read failure. A line
 * outside the window, or one without data, leaves them as told below. */
static int decode_line(imghandle* h, vertigoinfo* v, int* inside)
{
    *inside = h->curline >= v->y0 && h->curline <= v->y1;
    if (!*inside) return 1;
    const vertigoline* e = &v->table[h->curline - v->y0];
    for (int i = 0; i < 4; ++i) memset(v->planes[i], 0, (size_t)v->span);
    /* Returns before the fill with 255 further down, so a line without data is 0 in all four
       planes, whatever the mask says. */
    if (e->length == 0) return 1;
    long offset = (long)e->hi * 65536L + e->lo;
    if (fseek(v->f, offset, SEEK_SET) != 0) return 0;
    if (fread(v->coded, 1, e->length, v->f) != e->length) return 0;
    const unsigned char* in = v->coded;
    const unsigned char* end = v->coded + e->length;
    for (int i = 0; i < 4; ++i) {
        /* Planes absent from the mask take no bytes from the coded line. They stay 0, except the
           fourth, which becomes 255. */
        if (v->mask & kVtgPlaneBits[i]) {
            if (!decode_plane(&in, end, v->planes[i], v->span)) return 0;
        } else if (i == 3) {
            memset(v->planes[3], 255, (size_t)v->span);
        }
    }
    if (v->colourdiff)
        for (int x = 0; x < v->span; ++x) {
            /* The first three planes hold signed values here and are converted in place, so all
               three are fetched before any is overwritten. For 100, 50 and 0 the results are 170,
               64 and 100. */
            double y = (signed char)v->planes[0][x];
            double cr = (signed char)v->planes[1][x];
            double cb = (signed char)v->planes[2][x];
            v->planes[0][x] = (unsigned char)clamp255(y + 1.402 * cr);
            v->planes[1][x] = (unsigned char)clamp255(y - 0.714 * cr - 0.344 * cb);
            v->planes[2][x] = (unsigned char)clamp255(y + 1.772 * cb);
        }
    return 1;
}

/* The plane index of picture column x, or -1 outside the window. */
static int window_col(const vertigoinfo* v, int x)
{
    long long k = (long long)x - v->x0;
    return (k >= 0 && k < v->span) ? (int)k : -1;
}

/* Builds a full picture line: columns or lines outside the window become 0, and plane 0 goes into
   the low byte of each pixel. */
static int VertigoReadl(imghandle* h)
{
    vertigoinfo* v = (vertigoinfo*)h->driverdata;
    int inside;
    if (!v || !decode_line(h, v, &inside)) return 0;
    for (int x = 0; x < h->width; ++x) {
        int k = inside ? window_col(v, x) : -1;
        h->line8[x] = k < 0 ? 0
                            : (uint32_t)v->planes[0][k] | (uint32_t)v->planes[1][k] << 8 |
                                  (uint32_t)v->planes[2][k] << 16 | (uint32_t)v->planes[3][k] << 24;
    }
    return 1;
}

static int VertigoReadl16(imghandle* h)
{
    vertigoinfo* v = (vertigoinfo*)h->driverdata;
    int inside;
    if (!v || !decode_line(h, v, &inside)) return 0;
    for (int x = 0; x < h->width; ++x) {
        int k = inside ? window_col(v, x) : -1;
        /* The 8-bit sample goes into the high byte, so 0xAB becomes 0xAB00; the 16-bit writer
           takes the same byte back. */
        for (int c = 0; c < 4; ++c) h->line16[(size_t)x * 4 + c] = k < 0 ? 0 : (uint16_t)(v->planes[c][k] << 8);
    }
    return 1;
}

static int VertigoCreatef(imghandle* h)
{
    /* Width and height must fit the signed 16-bit header fields that open reads back. */
    if (h->width < 0 || h->height < 0 || h->width > 32767 || h->height > 32767) return 0;
    vertigoinfo* v = (vertigoinfo*)IMG_CALLOC(1, sizeof *v);
    if (!v) return 0;
    unsigned char* hd = v->header;
    img_put_be32(hd + kVtgOffMagic, kVtgMagic);
    memcpy(hd + kVtgOffIdent, kVtgIdent, sizeof kVtgIdent - 1);
    hd[kVtgOffSpace] = 0x20;
    img_put_be32(hd + kVtgOffMagic2, kVtgMagic);
    hd[kVtgOffMask] = 15;
    memset(hd + kVtgOffDepths, 8, 4);
    img_put_be32(hd + kVtgOffGamma, kVtgGammaBits);
    img_put_be16(hd + kVtgOffWidth, (unsigned)h->width);
    img_put_be16(hd + kVtgOffHeight, (unsigned)h->height);
    img_put_be32(hd + kVtgOffX0, 0);
    /* Corners are inclusive, so a width of 0 stores -1, which open turns back into a span of 0. */
    img_put_be32(hd + kVtgOffX1, (uint32_t)(h->width - 1));
    img_put_be32(hd + kVtgOffY0, 0);
    img_put_be32(hd + kVtgOffY1, (uint32_t)(h->height - 1));
    v->mask = 15;
    v->x1 = h->width - 1;
    v->y1 = h->height - 1;
    v->span = h->width;
    v->lines = h->height;
    v->tableoffset = kVtgHeaderBytes;
    v->table = (vertigoline*)IMG_CALLOC((size_t)h->height + 1, sizeof *v->table);
    /* Reserves the table's place in the file, since offsets and lengths are known only after the
       lines are coded. A line never written keeps length 0. */
    unsigned char* zeros = (unsigned char*)IMG_CALLOC((size_t)h->height + 1, kVtgEntryBytes);
    /* Enough for any one plane: a run turns at least three values into two bytes, and a literal
       packet adds one byte to at least one value, so no value costs more than two. */
    v->coded = (unsigned char*)IMG_MALLOC(2 * (size_t)h->width + 2);
    if (!v->table || !zeros || !v->coded || !alloc_planes(v, h->width)) goto fail;
    v->f = fopen(h->name, "w+");
    if (!v->f) goto fail;
    if (fwrite(hd, 1, kVtgHeaderBytes, v->f) != kVtgHeaderBytes) goto fail;
    if (fwrite(zeros, kVtgEntryBytes, (size_t)h->height, v->f) != (size_t)h->height) goto fail;
    IMG_FREE(zeros);
    h->driverdata = v;
    return 1;
fail:
    IMG_FREE(zeros);
    free_state(v);
    return 0;
}

/* Codes one plane into out; returns the bytes used. Runs need three equal
 * values, since a run of two costs what a literal pair does. */
static int code_plane(const unsigned char* plane, int count, unsigned char* out)
{
    int n = 0, x = 0;
    while (x < count) {
        int r = count - x;
        /* The test on r comes first, keeping the look at the next two values inside the plane. */
        if (r >= 3 && plane[x + 1] == plane[x] && plane[x + 2] == plane[x]) {
            int len = 3;
            while (len < r && len < kVtgMaxRun && plane[x + len] == plane[x]) ++len;
            out[n++] = (unsigned char)(len - 1);
            out[n++] = plane[x];
            x += len;
        } else {
            int len = 1;
            while (len < r && len < kVtgMaxRun) {
                int y = x + len;
                /* Ends the literal packet where a run of three begins. 1 2 5 5 5 is coded as 254 1
                   2 2 5: two literals, then a run of three. */
                if (count - y >= 3 && plane[y] == plane[y + 1] && plane[y] == plane[y + 2]) break;
                ++len;
            }
            out[n++] = (unsigned char)(256 - len);
            memcpy(out + n, plane + x, (size_t)len);
            n += len;
            x += len;
        }
    }
    return n;
}

/* Appends the line at the current file position and notes where it went, so lines may be written
   in any order. curline indexes the table unchecked and must lie in 0..height - 1. */
static int write_planes(imghandle* h, vertigoinfo* v)
{
    long pos = ftell(v->f);
    if (pos < 0 || pos > 0xFFFFFFFFL) return 0;
    vertigoline* e = &v->table[h->curline];
    long total = 0;
    for (int i = 0; i < 4; ++i) {
        int n = code_plane(v->planes[i], h->width, v->coded);
        if (fwrite(v->coded, 1, (size_t)n, v->f) != (size_t)n) return 0;
        total += n;
    }
    /* Wide lines that hardly compress can reach this: at width 20000 a plane of pure literals
       takes 20158 bytes, and four take 80632. */
    if (total > kVtgMaxCoded) {
        messpost(IMS_INFO, "VERTIGO: Line %d codes to %ld bytes, more than a line may hold.\n", h->curline, total);
        return 0;
    }
    /* The entry is set only after all four planes are written, so a line that failed keeps its
       earlier entry. */
    e->hi = (uint16_t)((unsigned long)pos >> 16);
    e->lo = (uint16_t)((unsigned long)pos & 0xFFFF);
    e->length = (uint16_t)total;
    return 1;
}

static int VertigoWritel(imghandle* h)
{
    vertigoinfo* v = (vertigoinfo*)h->driverdata;
    if (!v || h->mode != IMG_MODE_WRITE) return 0;
    /* Undoes the reader's packing: 0x44332211 puts 0x11 in plane 0 and 0x44 in plane 3. */
    for (int x = 0; x < h->width; ++x)
        for (int c = 0; c < 4; ++c) v->planes[c][x] = (unsigned char)(h->line8[x] >> (8 * c));
    return write_planes(h, v);
}

static int VertigoWritel16(imghandle* h)
{
    vertigoinfo* v = (vertigoinfo*)h->driverdata;
    if (!v || h->mode != IMG_MODE_WRITE) return 0;
    /* Only the high byte of each sample is kept, so 0x12FF is stored as 0x12. */
    for (int x = 0; x < h->width; ++x)
        for (int c = 0; c < 4; ++c) v->planes[c][x] = (unsigned char)(h->line16[(size_t)x * 4 + c] >> 8);
    return write_planes(h, v);
}

/* When writing, this step makes the file readable: it replaces the zeroed table with the real
   offsets and lengths. */
static int VertigoClosef(imghandle* h)
{
    vertigoinfo* v = (vertigoinfo*)h->driverdata;
    if (!v) return 0;
    int ok = 1;
    if (h->mode == IMG_MODE_WRITE) {
        ok = fseek(v->f, v->tableoffset, SEEK_SET) == 0;
        for (int k = 0; k < v->lines && ok; ++k) {
            unsigned char e[kVtgEntryBytes];
            img_put_be16(e, v->table[k].hi);
            img_put_be16(e + 2, v->table[k].lo);
            img_put_be16(e + 4, v->table[k].length);
            ok = fwrite(e, 1, sizeof e, v->f) == sizeof e;
        }
    }
    /* Buffered output may fail only at this point, so the result counts. Clearing f then stops
       free_state from closing the file twice. */
    if (fclose(v->f) != 0) ok = 0;
    v->f = NULL;
    free_state(v);
    h->driverdata = NULL;
    return ok;
}

static int VertigoReadb(imghandle* h)
{
    return img_read_whole(h, 0, VertigoOpenf, VertigoReadl, VertigoClosef, 1);
}

static int VertigoReadb16(imghandle* h)
{
    return img_read_whole(h, 1, VertigoOpenf, VertigoReadl16, VertigoClosef, 1);
}

static int VertigoWriteb(imghandle* h)
{
    return img_write_whole(h, 0, VertigoCreatef, VertigoWritel, VertigoClosef);
}

static int VertigoWriteb16(imghandle* h)
{
    return img_write_whole(h, 1, VertigoCreatef, VertigoWritel16, VertigoClosef);
}

/* Every line is found through the table, so any line can be read next. */
static int VertigoMakeSeek(imghandle* h)
{
    (void)h;
    return 1;
}

/* Nothing has to move here, because decode_line seeks to the table's offset for curline on every
   read. */
static int VertigoSeekTo(imghandle* h)
{
    (void)h;
    return 1;
}

/* The entries are matched by position, so their order must follow the members of imgdriver. */
const imgdriver kx_vertigo_driver = {
    VertigoOpenf,   VertigoCreatef,  VertigoReadl,   VertigoWritel,   VertigoReadl16,
    VertigoWritel16, VertigoClosef,  VertigoReadb,   VertigoWriteb,   VertigoReadb16,
    VertigoWriteb16, NULL,           VertigoMakeSeek, VertigoSeekTo,
};
