/*
 * Alias pix driver: a 10-byte header, then run-length coded lines, top row
 * first. Lines differ in length, so seeking needs a table of line offsets
 * that AliasMakeSeek builds by decoding the file once.
 */
#include <stdio.h>
#include <string.h>

#include "imgdrvutil.h"

/* ---- byte layout: five big-endian 16-bit words ---- */
enum {
    kAliasHeaderBytes = 10,
    /* Byte offsets into the header; halved, they index the decoded words, so kAliasBitsAt (8) is
       header[4]. */
    kAliasWidthAt = 0,
    kAliasHeightAt = 2,
    kAliasXOffsetAt = 4,
    kAliasYOffsetAt = 6,
    kAliasBitsAt = 8,

    /* The driver writes colour records only; grey ones are understood when reading but never
       produced. */
    kAliasWrittenBits = 24,
    kAliasGreyBits = 8,
    kAliasColourRecord = 4,   /* run, blue, green, red */
    kAliasGreyRecord = 2,     /* run, grey */
    kAliasMaxRun = 255,
    kAliasMaxSide = 0xFFFF
};

/* State of one open image, kept in h->driverdata from open or create until close. The three
   channel buffers hold one line, and reading, writing and building the seek table all overwrite
   them. packed is scratch space for the encoder, and bits selects the record size when decoding. */
typedef struct aliasinfo {
    FILE* file;
    uint16_t header[5];
    uint8_t* red;
    uint8_t* green;
    uint8_t* blue;
    uint32_t* packed;
    int bits;
} aliasinfo;

/* The failure paths call this on a partly built struct. That works because the struct comes zeroed
   from IMG_CALLOC, so a member not yet set is null and not garbage. */
static void release(aliasinfo* a)
{
    if (!a) return;
    if (a->file) fclose(a->file);
    IMG_FREE(a->red);
    IMG_FREE(a->green);
    IMG_FREE(a->blue);
    IMG_FREE(a->packed);
    IMG_FREE(a);
}

static int allocate_buffers(aliasinfo* a, int width)
{
    /* A width of 0 still asks for one element, because calloc may return null for a zero size and
       that would look like a failed allocation. */
    size_t n = width > 0 ? (size_t)width : 1;
    /* A failure here frees nothing; the caller passes the struct to release, which drops whichever
       buffers were obtained. */
    a->red = (uint8_t*)IMG_CALLOC(1, n);
    a->green = (uint8_t*)IMG_CALLOC(1, n);
    a->blue = (uint8_t*)IMG_CALLOC(1, n);
    a->packed = (uint32_t*)IMG_CALLOC(n, sizeof(uint32_t));
    return a->red && a->green && a->blue && a->packed;
}

/* Reads and checks the header, leaving the stream at the first line's first record. h->driverdata
   is set only on success, and each failure releases the struct itself, so a failed open leaves
   nothing for AliasClosef to free. */
static int AliasOpenf(imghandle* h)
{
    aliasinfo* a = (aliasinfo*)IMG_CALLOC(1, sizeof *a);
    if (!a) return 0;
    uint8_t hd[kAliasHeaderBytes];
    a->file = fopen(h->name, "rb");
    if (!a->file || fread(hd, 1, sizeof hd, a->file) != sizeof hd) {
        release(a);
        return 0;
    }
    for (int i = 0; i < 5; ++i) a->header[i] = img_get_be16(hd + 2 * i);
    a->bits = a->header[kAliasBitsAt / 2];
    h->width = a->header[kAliasWidthAt / 2];
    h->height = a->header[kAliasHeightAt / 2];
    if (!img_size_ok(h->width, h->height)) {
        messpost(IMS_INFO, "ALIAS: Bad image size %dx%d.\n", h->width, h->height);
        release(a);
        return 0;
    }
    /* Every line takes at least one record a run of 255 pixels. */
    const unsigned long long record = a->bits == kAliasGreyBits ? kAliasGreyRecord : kAliasColourRecord;
    const unsigned long long least = (unsigned long long)h->height * (((unsigned long long)h->width + 254) / 255) * record;
    if (!img_data_in_file(a->file, kAliasHeaderBytes, least)) {
        messpost(IMS_INFO, "ALIAS: File is shorter than its header says.\n");
        release(a);
        return 0;
    }
    if (!allocate_buffers(a, h->width)) {
        release(a);
        return 0;
    }
    h->driverdata = a;
    return 1;
}

static int AliasCreatef(imghandle* h)
{
    /* Width and height are stored as 16-bit words, so a larger side could not be represented in
       the header. */
    if (h->width < 0 || h->height < 0 || h->width > kAliasMaxSide || h->height > kAliasMaxSide) return 0;
    aliasinfo* a = (aliasinfo*)IMG_CALLOC(1, sizeof *a);
    if (!a) return 0;
    /* The buffers come first because "w+b" truncates: if memory runs out, a file already under
       that name is left untouched. */
    if (!allocate_buffers(a, h->width) || !(a->file = fopen(h->name, "w+b"))) {
        release(a);
        return 0;
    }
    uint8_t hd[kAliasHeaderBytes];
    memset(hd, 0, sizeof hd);
    img_put_be16(hd + kAliasWidthAt, (uint32_t)h->width);
    img_put_be16(hd + kAliasHeightAt, (uint32_t)h->height);
    img_put_be16(hd + kAliasBitsAt, kAliasWrittenBits);
    a->bits = kAliasWrittenBits;
    for (int i = 0; i < 5; ++i) a->header[i] = img_get_be16(hd + 2 * i);
    if (fwrite(hd, 1, sizeof hd, a->file) != sizeof hd) {
        release(a);
        return 0;
    }
    h->driverdata = a;
    return 1;
}

static int put_record(FILE* f, int count, uint32_t packed)
{
    /* Blue sits in bits 16 to 23 of the packed pixel and red in the lowest byte, which gives the
       run, blue, green, red order that AliasDecodel expects. */
    uint8_t r[kAliasColourRecord] = {(uint8_t)count, (uint8_t)(packed >> 16), (uint8_t)(packed >> 8),
                                     (uint8_t)packed};
    return fwrite(r, 1, sizeof r, f) == sizeof r;
}

/* Codes one line as runs of equal pixels. Runs never continue into the next line, so each line can
   be decoded from its own offset. Returns 0 as soon as a record cannot be written. */
static int AliasEncodel(uint32_t* packed, FILE* file, const uint8_t* red, const uint8_t* green, const uint8_t* blue,
                 int width)
{
    if (width <= 0) return 1;
    for (int x = 0; x < width; ++x)
        packed[x] = (uint32_t)blue[x] << 16 | (uint32_t)green[x] << 8 | red[x];
    uint32_t current = packed[0];
    int count = 0;
    for (int x = 0; x < width; ++x) {
        if (packed[x] != current) {
            if (count > 0 && !put_record(file, count, current)) return 0;
            current = packed[x];
            /* The new run already includes this pixel, so its count starts at 1. */
            count = 1;
        } else if (count == kAliasMaxRun - 1) {
            if (!put_record(file, kAliasMaxRun, current)) return 0;
            count = 0;
        } else {
            ++count;
        }
    }
    /* The count is 0 when the line ended exactly on a full run, for example 510 equal pixels, and
       then no record is left to write. */
    return count > 0 ? put_record(file, count, current) : 1;
}

/* Decodes records until the line is full, leaving the stream at the next line. Any bits value
   other than 8 is read as four-byte colour records. A short read returns 0. */
static int AliasDecodel(FILE* file, uint8_t* red, uint8_t* green, uint8_t* blue, int width, int bits)
{
    const int grey = bits == kAliasGreyBits;
    const size_t record = grey ? kAliasGreyRecord : kAliasColourRecord;
    int x = 0;
    while (x < width) {
        uint8_t r[kAliasColourRecord];
        if (fread(r, 1, record, file) != record) return 0;
        /* A stored run of 0 counts as one pixel, so x advances with each record and the loop ends. */
        int run = r[0] ? r[0] : 1;
        if (run > width - x) {
            /* The record would overrun the line: drop it and end the line. */
            if (!grey) {
                fputs("ALIAS: Bad line elngth!\n", stdout);
                fflush(stdout);
            }
            return 1;
        }
        uint8_t rv = grey ? r[1] : r[3], gv = grey ? r[1] : r[2], bv = r[1];
        memset(red + x, rv, (size_t)run);
        memset(green + x, gv, (size_t)run);
        memset(blue + x, bv, (size_t)run);
        x += run;
    }
    return 1;
}

static int read_any(imghandle* h, int is16)
{
    aliasinfo* a = (aliasinfo*)h->driverdata;
    if (!a || !a->file) return 0;
    if (!AliasDecodel(a->file, a->red, a->green, a->blue, h->width, a->bits)) return 0;
    for (int x = 0; x < h->width; ++x) {
        if (is16) {
            uint16_t* o = h->line16 + 4 * (size_t)x;
            /* Multiplying by 257 repeats the byte in both halves, 0xAB becoming 0xABAB, so 255
               maps to the full 65535; the shift by 8 in write_any gets the same byte back. */
            o[0] = (uint16_t)(a->red[x] * 257);
            o[1] = (uint16_t)(a->green[x] * 257);
            o[2] = (uint16_t)(a->blue[x] * 257);
            o[3] = 0xFFFF;
        } else {
            h->line8[x] = img_pack8(a->red[x], a->green[x], a->blue[x], 0xFF);
        }
    }
    return 1;
}

static int AliasReadl(imghandle* h)
{
    return read_any(h, 0);
}

static int AliasReadl16(imghandle* h)
{
    return read_any(h, 1);
}

static int write_any(imghandle* h, int is16)
{
    aliasinfo* a = (aliasinfo*)h->driverdata;
    if (!a || !a->file) return 0;
    for (int x = 0; x < h->width; ++x) {
        if (is16) {
            const uint16_t* in = h->line16 + 4 * (size_t)x;
            a->red[x] = (uint8_t)(in[0] >> 8);
            a->green[x] = (uint8_t)(in[1] >> 8);
            a->blue[x] = (uint8_t)(in[2] >> 8);
        } else {
            /* Red is in the low byte of an 8-bit pixel; the top byte is ignored, as the format's
               records have no room for alpha. */
            uint32_t v = h->line8[x];
            a->red[x] = (uint8_t)v;
            a->green[x] = (uint8_t)(v >> 8);
            a->blue[x] = (uint8_t)(v >> 16);
        }
    }
    return AliasEncodel(a->packed, a->file, a->red, a->green, a->blue, h->width);
}

static int AliasWritel(imghandle* h)
{
    return write_any(h, 0);
}

static int AliasWritel16(imghandle* h)
{
    return write_any(h, 1);
}

/* Clearing h->driverdata makes a second close return 0 instead of touching freed memory. */
static int AliasClosef(imghandle* h)
{
    aliasinfo* a = (aliasinfo*)h->driverdata;
    if (!a) return 0;
    /* A created file is only complete once its stream has been flushed. */
    int ok = 1;
    if (a->file) {
        if (ferror(a->file) || fclose(a->file) != 0) ok = 0;
        a->file = NULL;
    }
    release(a);
    h->driverdata = NULL;
    return ok;
}

static int AliasReadb(imghandle* h)
{
    return img_read_whole(h, 0, AliasOpenf, AliasReadl, AliasClosef, 1);
}

static int AliasReadb16(imghandle* h)
{
    return img_read_whole(h, 1, AliasOpenf, AliasReadl16, AliasClosef, 1);
}

static int AliasWriteb(imghandle* h)
{
    return img_write_whole(h, 0, AliasCreatef, AliasWritel, AliasClosef);
}

static int AliasWriteb16(imghandle* h)
{
    return img_write_whole(h, 1, AliasCreatef, AliasWritel16, AliasClosef);
}

/* Finds each line's start by decoding all the lines before it, then returns the stream to the
   first line. The channel buffers hold the last line afterwards. A table already present in the
   handle is filled again, not reallocated. */
static int AliasMakeSeek(imghandle* h)
{
    aliasinfo* a = (aliasinfo*)h->driverdata;
    if (!a || !a->file || h->height <= 0) return 0;
    if (!h->lineoffsets) {
        h->lineoffsets = (int32_t*)IMG_CALLOC((size_t)h->height, sizeof(int32_t));
        if (!h->lineoffsets) return 0;
    }
    if (fseeko(a->file, kAliasHeaderBytes, SEEK_SET) != 0) return 0;
    for (int i = 0; i < h->height; ++i) {
        off_t at = ftello(a->file);
        /* Offsets are stored as signed 32-bit values, so a line starting beyond 2147483647 bytes
           makes the call fail rather than wrap. */
        if (at < 0 || at > INT32_MAX) return 0;
        h->lineoffsets[i] = (int32_t)at;
        if (!AliasDecodel(a->file, a->red, a->green, a->blue, h->width, a->bits)) return 0;
    }
    return fseeko(a->file, h->lineoffsets[0], SEEK_SET) == 0;
}

/* Moves the stream to the start of line h->seektarget, counted from 0 in file order, so the next
   line read decodes that one. It needs the table from AliasMakeSeek and h->seekable set. */
static int AliasSeekTo(imghandle* h)
{
    aliasinfo* a = (aliasinfo*)h->driverdata;
    if (!a || !a->file || !h->seekable || !h->lineoffsets || h->seektarget < 0 || h->seektarget >= h->height)
        return 0;
    return fseeko(a->file, h->lineoffsets[h->seektarget], SEEK_SET) == 0;
}

/* The entries are matched by position, so their order must follow the members of imgdriver. */
const imgdriver kx_alias_driver = {
    AliasOpenf, AliasCreatef, AliasReadl,   AliasWritel,   AliasReadl16, AliasWritel16, AliasClosef,
    AliasReadb, AliasWriteb,  AliasReadb16, AliasWriteb16, NULL,         AliasMakeSeek, AliasSeekTo,
};
