/*
 * art24 files: a header padded to 2048 bytes (12288 for two format codes)
 * with two colour tables, then per line the green, red and blue planes, raw
 * or as (value, count) pairs. Files carry no alpha.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "imgdrvutil.h"
#include "imgio_internal.h"

/* Header layout. */
enum {
    kArtHeaderBytes = 2048,
    kArtExtendedStart = 12288,
    kArtOffCode = 1,
    kArtOffComment = 2,
    kArtCommentBytes = 40,
    kArtOffWidth = 42,
    kArtOffHeight = 44,
    kArtOffTables = 128,
    kArtTableBytes = 768,
    kArtOffVersion = 1671,
    /* The header fields from 1671 on lie end to end: six version bytes, six kArtMystery bytes,
       then two 16-bit halves. Lengthening one would overwrite the next. */
    kArtOffMystery = 1677,
    kArtOffHalfWidth = 1683,
    kArtOffHalfHeight = 1685
};

/* Format codes: 181 and 185 are pair-coded, 183 and 185 start at 12288. */
enum {
    kArtCodeWritten = 181,
    kArtCodePairs = 181,
    kArtCodeExtended = 183,
    kArtCodePairsExtended = 185,
    kArtMaxCount = 255
};

static const unsigned char kArtMystery[6] = {0, 1, 255, 1, 1, 0};

/* State of one open file, hung on h->driverdata by Art24Openf or Art24Createf and released by
   Art24Closef. The planes buffer holds a single line: file coding works on one side of it, pixel
   packing on the other. */
typedef struct art24info {
    FILE* f;
    int code;
    int pairs;
    int extended;
    char comment[kArtCommentBytes + 1];
    int width, height;
    unsigned char tables[2 * kArtTableBytes];
    unsigned char* planes;     /* red, green, blue: width bytes each */
} art24info;

/* Also cleans up a half-built state on the fail paths, so f may still be NULL here. Art24Closef
   clears f beforehand to avoid a second fclose. */
static void free_state(art24info* a)
{
    if (!a) return;
    if (a->f) fclose(a->f);
    IMG_FREE(a->planes);
    IMG_FREE(a);
}

/* Leaves the file positioned at the first line, which Art24Readl and Art24MakeSeek rely on. The
   handle is filled in last, so a failed open leaves its size and driverdata as they were. */
static int Art24Openf(imghandle* h)
{
    art24info* a = (art24info*)IMG_CALLOC(1, sizeof *a);
    if (!a) return 0;
    unsigned char head[kArtOffTables];
    a->f = fopen(h->name, "r");
    if (!a->f || fread(head, 1, sizeof head, a->f) != sizeof head) goto fail;
    a->code = head[kArtOffCode];
    /* Codes outside the enum are not refused: they are read as raw planes starting at 2048. */
    a->pairs = a->code == kArtCodePairs || a->code == kArtCodePairsExtended;
    a->extended = a->code == kArtCodeExtended || a->code == kArtCodePairsExtended;
    memcpy(a->comment, head + kArtOffComment, kArtCommentBytes);
    /* Sizes are signed 16-bit, so a stored 40000 arrives as -25536 at the size check. */
    a->width = (int16_t)img_get_le16(head + kArtOffWidth);
    a->height = (int16_t)img_get_le16(head + kArtOffHeight);
    if (!img_size_ok(a->width, a->height)) {
        messpost(IMS_INFO, "ART24: Bad image size %dx%d.\n", a->width, a->height);
        goto fail;
    }
    if (fseek(a->f, kArtOffTables, SEEK_SET) != 0) goto fail;
    if (fread(a->tables, 1, sizeof a->tables, a->f) != sizeof a->tables) goto fail;
    if (fseek(a->f, a->extended ? kArtExtendedStart : kArtHeaderBytes, SEEK_SET) != 0) goto fail;
    /* The extra byte keeps the request above zero for an empty line, so NULL means that memory ran
       out. */
    a->planes = (unsigned char*)IMG_CALLOC((size_t)a->width * 3 + 1, 1);
    if (!a->planes) goto fail;
    h->width = a->width;
    h->height = a->height;
    h->driverdata = a;
    return 1;
fail:
    free_state(a);
    return 0;
}

/* Reads one plane; counts beyond the width are dropped. The file ending
 * inside the plane fails it, so no line loops for ever. */
static int read_plane(art24info* a, unsigned char* plane)
{
    if (!a->pairs) return fread(plane, 1, (size_t)a->width, a->f) == (size_t)a->width;
    int done = 0;
    /* With width 5, the pairs (7,3) and (9,4) give 7 7 7 9 9 and the last two 9s are dropped. A
       count of 0 adds nothing and the loop reads on. No run carries over into the next plane. */
    while (done < a->width) {
        int value = getc(a->f);
        int count = getc(a->f);
        if (value == EOF || count == EOF) return 0;
        for (int k = 0; k < count && done < a->width; ++k) plane[done++] = (unsigned char)value;
    }
    return 1;
}

/* Planes stored green, red, blue; held red, green, blue. */
static int read_line(art24info* a)
{
    unsigned char* red = a->planes;
    unsigned char* green = red + a->width;
    unsigned char* blue = green + a->width;
    return read_plane(a, green) && read_plane(a, red) && read_plane(a, blue);
}

static int Art24Readl(imghandle* h)
{
    art24info* a = (art24info*)h->driverdata;
    if (!a || !read_line(a)) return 0;
    const unsigned char *r = a->planes, *g = r + a->width, *b = g + a->width;
    /* Red goes in the lowest byte and alpha is set opaque: red 0x10, green 0x20, blue 0x30 become
       0xFF302010. */
    for (int x = 0; x < h->width; ++x)
        h->line8[x] = (uint32_t)r[x] | (uint32_t)g[x] << 8 | (uint32_t)b[x] << 16 | 0xFF000000u;
    return 1;
}

static int Art24Readl16(imghandle* h)
{
    art24info* a = (art24info*)h->driverdata;
    if (!a || !read_line(a)) return 0;
    const unsigned char *r = a->planes, *g = r + a->width, *b = g + a->width;
    for (int x = 0; x < h->width; ++x) {
        uint16_t* px = h->line16 + (size_t)x * 4;
        /* The byte moves to the high half without being repeated below, so 255 becomes 65280.
           Art24Writel16 shifts it back without loss. */
        px[0] = (uint16_t)(r[x] << 8);
        px[1] = (uint16_t)(g[x] << 8);
        px[2] = (uint16_t)(b[x] << 8);
        px[3] = 65535;
    }
    return 1;
}

static int Art24Createf(imghandle* h)
{
    /* 32767 is the largest side that Art24Openf can read back from its signed 16-bit fields. */
    if (h->width < 0 || h->height < 0 || h->width > 32767 || h->height > 32767) return 0;
    art24info* a = (art24info*)IMG_CALLOC(1, sizeof *a);
    if (!a) return 0;
    a->width = h->width;
    a->height = h->height;
    a->code = kArtCodeWritten;
    a->pairs = 1;
    a->planes = (unsigned char*)IMG_CALLOC((size_t)a->width * 3 + 1, 1);
    unsigned char* hd = (unsigned char*)IMG_CALLOC(1, kArtHeaderBytes);
    if (!a->planes || !hd) goto fail;
    hd[kArtOffCode] = kArtCodeWritten;
    /* The text is stored without a terminator; the zeroed header supplies the rest of the 40
       bytes. */
    memcpy(hd + kArtOffComment, "No comment", 10);
    img_put_le16(hd + kArtOffWidth, (unsigned)a->width);
    img_put_le16(hd + kArtOffHeight, (unsigned)a->height);
    /* Both tables are identity ramps: entry i holds i three times, so entry 5 of the second table
       is 5 5 5 at byte 128 + 768 + 15 = 911. */
    for (int t = 0; t < 2; ++t)
        for (int i = 0; i < 256; ++i) memset(hd + kArtOffTables + t * kArtTableBytes + i * 3, i, 3);
    memcpy(hd + kArtOffVersion, "vers-6", 6);
    memcpy(hd + kArtOffMystery, kArtMystery, sizeof kArtMystery);
    img_put_le16(hd + kArtOffHalfWidth, (unsigned)(a->width / 2));
    img_put_le16(hd + kArtOffHalfHeight, (unsigned)(a->height / 2));
    /* Opening with "w+" empties an existing file, so it waits until both allocations have
       succeeded. */
    a->f = fopen(h->name, "w+");
    if (!a->f || fwrite(hd, 1, kArtHeaderBytes, a->f) != kArtHeaderBytes) goto fail;
    IMG_FREE(hd);
    h->driverdata = a;
    return 1;
fail:
    IMG_FREE(hd);
    free_state(a);
    return 0;
}

/* Emits value then count, the order read_plane expects. 7 7 9 becomes (7,2) (9,1), and 300 equal
   bytes become (v,255) (v,45) because a count fills one byte. */
static void write_plane(art24info* a, const unsigned char* plane)
{
    int x = 0;
    while (x < a->width) {
        int len = 1;
        /* The width test comes first so that the last byte of a plane is not compared with one
           beyond it. */
        if (a->width - x >= 2 && plane[x + 1] == plane[x])
            while (x + len < a->width && len < kArtMaxCount && plane[x + len] == plane[x]) ++len;
        putc(plane[x], a->f);
        putc(len, a->f);
        x += len;
    }
}

static int write_line(art24info* a)
{
    const unsigned char *r = a->planes, *g = r + a->width, *b = g + a->width;
    write_plane(a, g);
    write_plane(a, r);
    write_plane(a, b);
    return 1;
}

static int Art24Writel(imghandle* h)
{
    art24info* a = (art24info*)h->driverdata;
    if (!a || h->mode != IMG_MODE_WRITE) return 0;
    unsigned char *r = a->planes, *g = r + a->width, *b = g + a->width;
    /* Splits the packed pixels into planes, undoing the layout of Art24Readl; the alpha byte is
       left out. */
    for (int x = 0; x < a->width; ++x) {
        r[x] = (unsigned char)h->line8[x];
        g[x] = (unsigned char)(h->line8[x] >> 8);
        b[x] = (unsigned char)(h->line8[x] >> 16);
    }
    return write_line(a);
}

static int Art24Writel16(imghandle* h)
{
    art24info* a = (art24info*)h->driverdata;
    if (!a || h->mode != IMG_MODE_WRITE) return 0;
    unsigned char *r = a->planes, *g = r + a->width, *b = g + a->width;
    for (int x = 0; x < a->width; ++x) {
        const uint16_t* px = h->line16 + (size_t)x * 4;
        r[x] = (unsigned char)(px[0] >> 8);
        g[x] = (unsigned char)(px[1] >> 8);
        b[x] = (unsigned char)(px[2] >> 8);
    }
    return write_line(a);
}

static int Art24Closef(imghandle* h)
{
    art24info* a = (art24info*)h->driverdata;
    if (!a) return 0;
    /* fclose flushes what stdio still buffers, so its result counts towards success. */
    int ok = fclose(a->f) == 0;
    a->f = NULL;
    free_state(a);
    h->driverdata = NULL;
    return ok;
}

static int Art24Readb(imghandle* h)
{
    return img_read_whole(h, 0, Art24Openf, Art24Readl, Art24Closef, 1);
}

static int Art24Readb16(imghandle* h)
{
    return img_read_whole(h, 1, Art24Openf, Art24Readl16, Art24Closef, 1);
}

static int Art24Writeb(imghandle* h)
{
    return img_write_whole(h, 0, Art24Createf, Art24Writel, Art24Closef);
}

static int Art24Writeb16(imghandle* h)
{
    return img_write_whole(h, 1, Art24Createf, Art24Writel16, Art24Closef);
}

/* Pair-coded lines vary in length, so the offsets are found by decoding the whole picture. Call it
   while the file stands at the first line; the scan overwrites the planes buffer. */
static int Art24MakeSeek(imghandle* h)
{
    art24info* a = (art24info*)h->driverdata;
    if (!a || h->mode != IMG_MODE_READ) return 0;
    int32_t* offsets = (int32_t*)IMG_CALLOC((size_t)h->height + 1, sizeof *offsets);
    if (!offsets) return 0;
    for (int line = 0; line < h->height; ++line) {
        /* The position is taken before the line is decoded, and has to fit the 32-bit table. */
        long pos = ftell(a->f);
        if (pos < 0 || pos > INT32_MAX || !read_line(a)) {
            IMG_FREE(offsets);
            return 0;
        }
        offsets[line] = (int32_t)pos;
    }
    /* Returns to the first line so that reading can go on as after an open. */
    long start = h->height > 0 ? offsets[0] : ftell(a->f);
    if (start < 0 || fseek(a->f, start, SEEK_SET) != 0) {
        IMG_FREE(offsets);
        return 0;
    }
    /* The old table is replaced once the new one is complete, so a failed scan keeps it. */
    IMG_FREE(h->lineoffsets);
    h->lineoffsets = offsets;
    return 1;
}

/* Moving the file position is enough, because no decoder state survives from one line to the next. */
static int Art24SeekTo(imghandle* h)
{
    art24info* a = (art24info*)h->driverdata;
    if (!a || !h->seekable || !h->lineoffsets || h->seektarget < 0 || h->seektarget >= h->height) return 0;
    return fseek(a->f, h->lineoffsets[h->seektarget], SEEK_SET) == 0;
}

/* The entries are positional. The NULL stands where kx_cin_driver has its header summary. */
const imgdriver kx_art24_driver = {
    Art24Openf,   Art24Createf,  Art24Readl,    Art24Writel,  Art24Readl16, Art24Writel16, Art24Closef,
    Art24Readb,   Art24Writeb,   Art24Readb16,  Art24Writeb16, NULL,        Art24MakeSeek, Art24SeekTo,
};
