/*
 * Wavefront RLA driver: a 740-byte big-endian header, a table of line
 * offsets (bottom line first) and run-length coded lines holding one record
 * each for red, green, blue and matte. Writes 8- and 16-bit files; reads
 * both at either depth. Any line can be read at any time through the table.
 */
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "imgdrvutil.h"

/* ---- byte layout of the header ---- */
enum {
    kRlaHeaderBytes = 740,
    kRlaWindowLeft = 0,
    kRlaWindowRight = 2,
    kRlaWindowBottom = 4,
    kRlaWindowTop = 6,
    kRlaActiveLeft = 8,
    kRlaActiveRight = 10,
    kRlaActiveBottom = 12,
    kRlaActiveTop = 14,
    kRlaFrame = 16,
    kRlaStorageType = 18,
    kRlaColourChannels = 20,
    kRlaMatteChannels = 22,
    kRlaAuxChannels = 24,
    kRlaRevision = 26,
    kRlaGamma = 28,              /* 16 */
    kRlaRedPrimary = 44,         /* 24 */
    kRlaGreenPrimary = 68,       /* 24 */
    kRlaBluePrimary = 92,        /* 24 */
    kRlaWhitePoint = 116,        /* 24 */
    kRlaJobNumber = 140,         /* 4 */
    kRlaName = 144,              /* 128 */
    kRlaDescription = 272,       /* 128 */
    kRlaProgram = 400,           /* 64 */
    kRlaMachine = 464,           /* 32 */
    kRlaUser = 496,              /* 32 */
    kRlaDate = 528,              /* 20 */
    kRlaAspect = 548,            /* 24 */
    kRlaAspectRatio = 572,       /* 8 */
    kRlaChannelFormat = 580,     /* 32 */
    kRlaField = 612,
    kRlaTime = 614,              /* 12 */
    kRlaFilter = 626,            /* 32 */
    kRlaChannelBits = 658,
    kRlaMatteType = 660,
    kRlaMatteBits = 662,
    kRlaAuxType = 664,
    kRlaAuxBits = 666,
    kRlaAuxFormat = 668,         /* 32 */
    kRlaReserved = 700,          /* 36 */
    kRlaNextOffset = 736,        /* 4 */

    kRlaChannels = 4,            /* red, green, blue, matte */
    kRlaRevisionWritten = 0xFFFE,
    kRlaNameChars = 29,
    kRlaUserChars = 31,
    kRlaMachineBytes = 32,
    kRlaMaxCode = 32767,         /* a channel's length is a signed 16-bit count */
    kRlaMaxLiteral = 127,
    kRlaMaxRun = 127
};

/* State of one open file, kept in the handle's driverdata. The window numbers describe the
   picture, the active ones the part of it that has stored pixels; planes holds one line of that
   part. */
typedef struct rlainfo {
    FILE* file;
    uint8_t header[kRlaHeaderBytes];   /* as in the file */
    int32_t line_bytes;                /* bytes of one plane per byte depth */
    int32_t lines;                     /* entries of the offset table */
    /* Kept in machine order in memory. Entry 0 belongs to line abottom, and an offset of 0 means
       that the line has no data. */
    uint32_t* offsets;
    /* Set by RlaCreatef so that RlaClosef can go back and fill in the table. */
    long table_offset;
    uint8_t* code;                     /* one channel's run-length code */
    int16_t code_length;
    uint8_t* planes;                   /* four planes, line_bytes x depth each */
    int32_t depth;                     /* 1 or 2 bytes a value */
    int32_t records;                   /* channel records a line: 3, or 4 with a matte */
    /* header numbers, signed as stored */
    int32_t wleft, wright, wbottom, wtop, aleft, aright, abottom, atop;
} rlainfo;

/* Signed, since corners may lie left of or below the origin: 0xFFFF is -1. */
static int16_t field16(const rlainfo* r, int at)
{
    return (int16_t)img_get_be16(r->header + at);
}

/* Works for a half-opened file too. RlaClosef clears file first, so that it is not closed twice. */
static void release(rlainfo* r)
{
    if (!r) return;
    if (r->file) fclose(r->file);
    IMG_FREE(r->offsets);
    IMG_FREE(r->code);
    IMG_FREE(r->planes);
    IMG_FREE(r);
}

/* line_bytes and depth must be set before. code has room for the largest length a record can
   state, 32767, so read_planes needs no further bound. On failure the caller's release frees what
   was obtained. */
static int allocate_buffers(rlainfo* r)
{
    size_t plane = (size_t)r->line_bytes * (size_t)r->depth;
    r->code = (uint8_t*)IMG_MALLOC(kRlaMaxCode);
    r->planes = (uint8_t*)IMG_CALLOC(kRlaChannels, plane ? plane : 1);
    return r->code && r->planes;
}

static int RlaOpenf(imghandle* h)
{
    rlainfo* r = (rlainfo*)IMG_CALLOC(1, sizeof *r);
    if (!r) return 0;
    r->file = fopen(h->name, "rb");
    if (!r->file || fread(r->header, 1, kRlaHeaderBytes, r->file) != kRlaHeaderBytes) goto fail;
    r->wleft = field16(r, kRlaWindowLeft);
    r->wright = field16(r, kRlaWindowRight);
    r->wbottom = field16(r, kRlaWindowBottom);
    r->wtop = field16(r, kRlaWindowTop);
    r->aleft = field16(r, kRlaActiveLeft);
    r->aright = field16(r, kRlaActiveRight);
    r->abottom = field16(r, kRlaActiveBottom);
    r->atop = field16(r, kRlaActiveTop);
    /* Both corners belong to the window: 0 to 639 is 640 pixels. */
    r->line_bytes = r->aright - r->aleft + 1;
    r->lines = r->atop - r->abottom + 1;
    h->width = r->wright - r->wleft + 1;
    h->height = r->wtop - r->wbottom + 1;
    /* Empty or inverted windows describe no picture. */
    if (!img_size_ok(h->width, h->height) || r->line_bytes <= 0 || r->lines <= 0) goto fail;
    /* A picture without a matte channel is opaque. */
    r->records = field16(r, kRlaMatteChannels) > 0 ? kRlaChannels : kRlaChannels - 1;
    r->offsets = (uint32_t*)IMG_CALLOC((size_t)r->lines, sizeof(uint32_t));
    if (!r->offsets) goto fail;
    for (int i = 0; i < r->lines; ++i) {
        uint8_t b[4];
        if (fread(b, 1, 4, r->file) != 4) goto fail;
        r->offsets[i] = img_get_be32(b);
    }
    /* Anything but 16 is read as one byte a value, including the 0 that RlaSheader reports as the
       old format. */
    r->depth = img_get_be16(r->header + kRlaChannelBits) == 16 ? 2 : 1;
    h->bits16 = r->depth == 2;
    if (!allocate_buffers(r)) goto fail;
    h->driverdata = r;
    return 1;
fail:
    release(r);
    return 0;
}

/* Decodes count bytes of code into out, which holds size bytes. A run that
 * would pass the plane's end stops there, as does a literal. */
static void decode(const uint8_t* code, int count, uint8_t* out, size_t size)
{
    /* A code byte c below 128 repeats the next byte c + 1 times; from 128 up, the next 256 - c
       bytes are copied. So 05 41 gives 41 six times, and FD 01 02 03 gives 01 02 03. */
    size_t o = 0;
    int i = 0;
    while (i < count && o < size) {
        int c = code[i++];
        if (c >= 128) {
            int n = 256 - c;
            while (n-- > 0 && i < count && o < size) out[o++] = code[i++];
        } else {
            /* A run code with nothing behind it has no value to repeat. */
            if (i >= count) break;
            uint8_t v = code[i++];
            for (int n = c + 1; n > 0 && o < size; --n) out[o++] = v;
        }
    }
}

/* Loads the records of one line into the planes. A return of 1 with blank set means that the line
   has no data; the planes then still hold an earlier line, so the caller must test blank before
   using them. */
static int read_planes(imghandle* h, rlainfo* r, int* blank)
{
    int line = h->curline;
    *blank = 1;
    if (line < r->abottom || line > r->atop) return 1;
    uint32_t at = r->offsets[line - r->abottom];
    if (at == 0) return 1;
    /* The seek for each line is what makes the order of reading free. */
    if (fseeko(r->file, (off_t)at, SEEK_SET) != 0) return 0;
    const size_t plane = (size_t)r->line_bytes * (size_t)r->depth;
    for (int c = 0; c < r->records; ++c) {
        uint8_t b[2];
        if (fread(b, 1, 2, r->file) != 2) return 0;
        int16_t n = (int16_t)img_get_be16(b);
        /* As a size_t a negative length would become a huge count for fread. */
        if (n < 0) return 0;
        /* The records of a line follow one another, so the stream stands at the next length
           afterwards. */
        if (fread(r->code, 1, (size_t)n, r->file) != (size_t)n) return 0;
        r->code_length = n;
        decode(r->code, n, r->planes + c * plane, plane);
    }
    *blank = 0;
    return 1;
}

/* Both depths go through 16-bit values here, so the source and the output depth can be combined
   freely. Pixels outside the active window come out as zero in all four channels. */
static int read_any(imghandle* h, int is16)
{
    rlainfo* r = (rlainfo*)h->driverdata;
    if (!r) return 0;
    int blank;
    if (!read_planes(h, r, &blank)) return 0;
    const size_t plane = (size_t)r->line_bytes * (size_t)r->depth;
    for (int x = 0; x < h->width; ++x) {
        /* Pixel numbers count from the window's left edge. */
        int px = r->wleft + x;
        /* With wleft = 0 and aleft = 10, x = 12 takes value 2 of the plane, while x = 5 is
           outside. */
        int inside = !blank && px >= r->aleft && px <= r->aright;
        size_t i = inside ? (size_t)(px - r->aleft) : 0;
        unsigned v[kRlaChannels] = {0, 0, 0, 0};
        /* Opaque at either output depth, since the 8-bit path keeps the high byte, 0xFF. */
        if (inside && r->records < kRlaChannels) v[3] = 0xFFFF;
        for (int c = 0; inside && c < r->records; ++c) {
            const uint8_t* p = r->planes + c * plane;
            /* A 16-bit plane holds the high bytes of the line first and the low bytes line_bytes
               further on: 12 and 34 make 0x1234. An 8-bit value is placed in the high byte, and
               the 8-bit output shifts it down again. */
            v[c] = r->depth == 2 ? ((unsigned)p[i] << 8 | p[r->line_bytes + i]) : (unsigned)p[i] << 8;
        }
        if (is16) {
            uint16_t* o = h->line16 + 4 * (size_t)x;
            for (int c = 0; c < kRlaChannels; ++c) o[c] = (uint16_t)v[c];
        } else {
            h->line8[x] = img_pack8(v[0] >> 8, v[1] >> 8, v[2] >> 8, v[3] >> 8);
        }
    }
    return 1;
}

static int RlaReadl(imghandle* h)
{
    return read_any(h, 0);
}

static int RlaReadl16(imghandle* h)
{
    return read_any(h, 1);
}

/* A header text field: as much of the text as fits, always NUL-ended. */
static void put_text(uint8_t* field, size_t size, const char* text)
{
    if (size == 0) return;
    size_t n = strlen(text);
    /* Longer text is cut to leave room for the NUL. The bytes behind it stay as they are, which is
       zero in a header cleared by RlaCreatef. */
    if (n > size - 1) n = size - 1;
    memcpy(field, text, n);
    field[n] = 0;
}

/* Writes the header and a table of zeros, behind which write_any appends the lines. The real
   offsets reach the file in RlaClosef, so a file that is not closed through it has an empty table. */
static int RlaCreatef(imghandle* h)
{
    /* Window corners are signed 16-bit numbers. */
    if (h->width <= 0 || h->height <= 0 || h->width > 32767 || h->height > 32767) return 0;
    rlainfo* r = (rlainfo*)IMG_CALLOC(1, sizeof *r);
    if (!r) return 0;
    r->depth = h->bits16 ? 2 : 1;
    r->line_bytes = h->width;
    r->lines = h->height;
    r->file = fopen(h->name, "w+b");
    if (!r->file) goto fail;

    uint8_t* hd = r->header;
    memset(hd, 0, sizeof r->header);
    /* Left and bottom stay 0 from the memset, so right and top are the size less one. */
    img_put_be16(hd + kRlaWindowRight, (uint32_t)(h->width - 1));
    img_put_be16(hd + kRlaWindowTop, (uint32_t)(h->height - 1));
    img_put_be16(hd + kRlaActiveRight, (uint32_t)(h->width - 1));
    img_put_be16(hd + kRlaActiveTop, (uint32_t)(h->height - 1));
    img_put_be16(hd + kRlaFrame, (uint32_t)h->frame);
    img_put_be16(hd + kRlaColourChannels, 3);
    img_put_be16(hd + kRlaMatteChannels, 1);
    img_put_be16(hd + kRlaRevision, kRlaRevisionWritten);
    char text[64];
    snprintf((char*)hd + kRlaGamma, 16, "%7.4f", 1.7);
    snprintf((char*)hd + kRlaRedPrimary, 24, "%7.4f %7.4f", 0.625, 0.34);
    snprintf((char*)hd + kRlaGreenPrimary, 24, "%7.4f %7.4f", 0.28, 0.595);
    snprintf((char*)hd + kRlaBluePrimary, 24, "%7.4f %7.4f", 0.155, 0.07);
    snprintf((char*)hd + kRlaWhitePoint, 24, "%7.4f %7.4f", 0.283, 0.298);
    const char* name = imgtargetname(h);
    const char* slash = strrchr(name, '/');
    snprintf((char*)hd + kRlaName, kRlaNameChars + 1, "%s", slash ? slash : name);
    put_text(hd + kRlaDescription, 128, "Written by imgio");
    put_text(hd + kRlaProgram, 64, "imgio library");
    char machine[kRlaMachineBytes + 1];
    memset(machine, 0, sizeof machine);
    /* gethostname need not end a name that was cut, so the buffer has one zero byte more than it
       is told about. The header field itself may be filled without a NUL, which text_field allows
       for. */
    if (gethostname(machine, kRlaMachineBytes) != 0) machine[0] = '\0';
    memcpy(hd + kRlaMachine, machine, kRlaMachineBytes);
    const char* user = getkeyval("IMGIO_USER");
    snprintf((char*)hd + kRlaUser, kRlaUserChars + 1, "%s", user ? user : "daemon");
    time_t now = time(NULL);
    char stamp[32];
    if (ctime_r(&now, stamp)) {
        /* ctime_r gives text such as "Thu Jan  1 00:00:00 1970"; this leaves out the weekday and
           the seconds: "Jan  1 00:00 1970", 17 characters that fit the field of 20. */
        snprintf(text, sizeof text, "%.12s%.5s", stamp + 4, stamp + 19);
        put_text(hd + kRlaDate, 20, text);
    }
    put_text(hd + kRlaAspect, 24, "user defined");
    snprintf((char*)hd + kRlaAspectRatio, 8, "%3.2f", (double)((float)h->width / (float)h->height));
    put_text(hd + kRlaChannelFormat, 32, "rgb");
    put_text(hd + kRlaFilter, 32, "unknown");
    img_put_be16(hd + kRlaChannelBits, (uint32_t)(8 * r->depth));
    img_put_be16(hd + kRlaMatteBits, (uint32_t)(8 * r->depth));
    put_text(hd + kRlaAuxFormat, 32, "unknown");
    if (fwrite(hd, 1, kRlaHeaderBytes, r->file) != kRlaHeaderBytes) goto fail;

    r->offsets = (uint32_t*)IMG_CALLOC((size_t)r->lines, sizeof(uint32_t));
    if (!r->offsets) goto fail;
    r->table_offset = kRlaHeaderBytes;
    /* Reserves four bytes a line, so with 480 lines the first record starts at 740 + 4 * 480 =
       2660. */
    if (fwrite(r->offsets, sizeof(uint32_t), (size_t)r->lines, r->file) != (size_t)r->lines) goto fail;
    /* The other corners remain 0 from calloc, in agreement with the header. */
    r->aright = r->wright = h->width - 1;
    r->atop = r->wtop = h->height - 1;
    if (!allocate_buffers(r)) goto fail;
    h->driverdata = r;
    return 1;
fail:
    release(r);
    return 0;
}

/* Run-length codes n bytes into out (room for kRlaMaxCode bytes from pos);
 * returns the new end, or -1 when the code would not fit. */
static int encode(const uint8_t* in, int n, uint8_t* out, int pos)
{
    /* The bytes 7 7 7 1 2 become 02 07 for the run and FE 01 02 for the literal. A run is coded as
       1 to 126 and a literal as 129 to 255, so decode can tell them apart by the top bit. */
    int i = 0;
    while (i < n) {
        int left = n - i;
        if (left >= 2 && in[i] == in[i + 1]) {
            int run = 2;
            while (run < left && run < kRlaMaxRun && in[i + run] == in[i]) ++run;
            if (pos + 2 > kRlaMaxCode) return -1;
            out[pos++] = (uint8_t)(run - 1);
            out[pos++] = in[i];
            i += run;
            continue;
        }
        /* A literal takes bytes until three equal ones begin (two are fine). */
        int len = 1;
        for (int j = 1; j < left && j < kRlaMaxLiteral; ++j) {
            /* The first condition keeps in[i + j + 2] within the input. */
            if (left - j > 2 && in[i + j] == in[i + j + 1] && in[i + j] == in[i + j + 2]) break;
            len = j + 1;
        }
        if (pos + 1 + len > kRlaMaxCode) return -1;
        out[pos++] = (uint8_t)(256 - len);
        memcpy(out + pos, in + i, (size_t)len);
        pos += len;
        i += len;
    }
    return pos;
}

/* Splits the line into four planes, then codes each into a record of its own, a 16-bit length and
   the code. Red, green, blue and matte go out in that order, as read_planes expects them. */
static int write_any(imghandle* h, int is16)
{
    rlainfo* r = (rlainfo*)h->driverdata;
    if (!r || !r->file || h->curline < 0 || h->curline >= r->lines) return 0;
    const int w = r->line_bytes;
    const size_t plane = (size_t)w * (size_t)r->depth;
    for (int x = 0; x < w; ++x) {
        for (int c = 0; c < kRlaChannels; ++c) {
            uint8_t* p = r->planes + c * plane;
            if (r->depth == 2) {
                /* An 8-bit source is widened by 257, so 0xFF becomes 0xFFFF. */
                uint16_t v = is16 ? h->line16[4 * (size_t)x + c] : (uint16_t)(((h->line8[x] >> (8 * c)) & 0xFF) * 257);
                p[x] = (uint8_t)(v >> 8);
                p[w + x] = (uint8_t)v;
            } else {
                /* Of a 16-bit source the high byte is kept. */
                p[x] = is16 ? (uint8_t)(h->line16[4 * (size_t)x + c] >> 8) : (uint8_t)(h->line8[x] >> (8 * c));
            }
        }
    }
    /* The line goes wherever the stream stands, behind the one before, and its table entry
       remembers the place. Lines may therefore come in any order, but an offset has to fit in 32
       bits. */
    off_t at = ftello(r->file);
    if (at < 0 || at > (off_t)UINT32_MAX) return 0;
    r->offsets[h->curline] = (uint32_t)at;
    for (int c = 0; c < kRlaChannels; ++c) {
        const uint8_t* p = r->planes + c * plane;
        int len = encode(p, w, r->code, 0);
        /* The low bytes are coded as a pass of their own behind the high bytes, under the same
           length. decode sees a single stream that fills both halves of the plane. */
        if (len >= 0 && r->depth == 2) len = encode(p + w, w, r->code, len);
        if (len < 0) return 0;   /* wider than one record can hold */
        uint8_t b[2];
        img_put_be16(b, (uint32_t)len);
        r->code_length = (int16_t)len;
        if (fwrite(b, 1, 2, r->file) != 2 || fwrite(r->code, 1, (size_t)len, r->file) != (size_t)len) return 0;
    }
    return 1;
}

static int RlaWritel(imghandle* h)
{
    return write_any(h, 0);
}

static int RlaWritel16(imghandle* h)
{
    return write_any(h, 1);
}

static int RlaClosef(imghandle* h)
{
    rlainfo* r = (rlainfo*)h->driverdata;
    if (!r) return 0;
    int ok = 1;
    if (h->mode == IMG_MODE_WRITE && r->file) {
        /* The file wants big-endian numbers while offsets is in machine order, hence the separate
           copy. A line that was not written keeps offset 0 and is read back as blank. */
        uint8_t* table = (uint8_t*)IMG_MALLOC((size_t)r->lines * 4);
        if (!table) {
            ok = 0;
        } else {
            for (int i = 0; i < r->lines; ++i) img_put_be32(table + 4 * i, r->offsets[i]);
            if (fseek(r->file, r->table_offset, SEEK_SET) != 0 ||
                fwrite(table, 4, (size_t)r->lines, r->file) != (size_t)r->lines)
                ok = 0;
            IMG_FREE(table);
        }
        /* Also catches a write that failed on an earlier line. */
        if (ferror(r->file)) ok = 0;
    }
    if (r->file) {
        /* Buffered data may fail to reach the file only now, so this result counts as well. */
        if (fclose(r->file) != 0) ok = 0;
        r->file = NULL;
    }
    release(r);
    h->driverdata = NULL;
    return ok;
}

static int RlaReadb(imghandle* h)
{
    return img_read_whole(h, 0, RlaOpenf, RlaReadl, RlaClosef, 1);
}

static int RlaReadb16(imghandle* h)
{
    return img_read_whole(h, 1, RlaOpenf, RlaReadl16, RlaClosef, 1);
}

static int RlaWriteb(imghandle* h)
{
    return img_write_whole(h, 0, RlaCreatef, RlaWritel, RlaClosef);
}

static int RlaWriteb16(imghandle* h)
{
    return img_write_whole(h, 1, RlaCreatef, RlaWritel16, RlaClosef);
}

static int RlaMakeSeek(imghandle* h)
{
    (void)h;
    /* Nothing to build: RlaOpenf has already loaded the offset table. */
    return 1;
}

static int RlaSeekTo(imghandle* h)
{
    (void)h;
    /* Nothing to move: read_planes finds the place from curline each time. */
    return 1;
}

/* A text field of the header, bounded by its own size even when the file
 * left it without a NUL. */
static const char* text_field(const rlainfo* r, int at, int size, char* out)
{
    /* out must have room for size + 1 bytes. The result is out itself, so it holds until the
       buffer is used again. */
    memcpy(out, r->header + at, (size_t)size);
    out[size] = '\0';
    return out;
}

static int RlaSheader(imghandle* h)
{
    rlainfo* r = (rlainfo*)h->driverdata;
    if (!r) return 0;
    /* Two buffers because the aspect line prints two fields in one call; a single one would show
       the same text twice. */
    char a[129], b[129];
    messpost(IMS_INFO, "\nRLA Specific Image Information.\n");
    messpost(IMS_INFO, "===============================\n");
    messpost(IMS_INFO, "  Active window: %d -> %d x %d -> %d\n", r->aleft, r->aright, r->abottom, r->atop);
    /* Taken from the header and not from depth, so that a stored 0 can be told from 8. */
    int bits = img_get_be16(r->header + kRlaChannelBits);
    if (bits == 0)
        messpost(IMS_INFO, "           Bits: 8 (old format rla file)\n");
    else
        messpost(IMS_INFO, "           Bits: %d\n", bits);
    messpost(IMS_INFO, "           User: %s\n", text_field(r, kRlaUser, 32, a));
    messpost(IMS_INFO, "        Machine: %s\n", text_field(r, kRlaMachine, 32, a));
    messpost(IMS_INFO, "     Created on: %s\n", text_field(r, kRlaDate, 20, a));
    messpost(IMS_INFO, "     Created by: %s\n", text_field(r, kRlaProgram, 64, a));
    messpost(IMS_INFO, "   Aspect ratio: %s (%s)\n", text_field(r, kRlaAspectRatio, 8, a),
             text_field(r, kRlaAspect, 24, b));
    messpost(IMS_INFO, "          Gamma: %s\n", text_field(r, kRlaGamma, 16, a));
    messpost(IMS_INFO, "    White point: %s\n", text_field(r, kRlaWhitePoint, 24, a));
    messpost(IMS_INFO, "    Red primary: %s\n", text_field(r, kRlaRedPrimary, 24, a));
    messpost(IMS_INFO, "  Green primary: %s\n", text_field(r, kRlaGreenPrimary, 24, a));
    messpost(IMS_INFO, "   Blue primary: %s\n", text_field(r, kRlaBluePrimary, 24, a));
    return 1;
}

/* Filled by position, so the order must stay that of the fields in imgdriver. */
const imgdriver kx_rla_driver = {
    RlaOpenf, RlaCreatef, RlaReadl,   RlaWritel,   RlaReadl16, RlaWritel16, RlaClosef,
    RlaReadb, RlaWriteb,  RlaReadb16, RlaWriteb16, RlaSheader, RlaMakeSeek, RlaSeekTo,
};
