/*
 * Kodak Cineon files (header version V4.5): a 1024-byte generic header, a
 * 1024-byte motion-picture-industry header, then values packed into 8-, 16-
 * or 32-bit big-endian cells. Written files hold three 10-bit channels in
 * one 32-bit cell a pixel.
 */
#define _POSIX_C_SOURCE 200809L

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "imgdrvutil.h"
#include "imgio_internal.h"

/* Generic header layout. */
enum {
    kCinHeaderBytes = 1024,
    /* Written pictures start right after the two 1024-byte headers. */
    kCinDataOffset = 2048,
    kCinOffMagic = 0,
    kCinOffImageOffset = 4,
    kCinOffGenericLength = 8,
    kCinOffIndustryLength = 12,
    kCinOffUserLength = 16,
    kCinOffFileSize = 20,
    kCinOffVersion = 24,
    kCinOffFileName = 32,
    kCinFileNameBytes = 100,
    kCinOffDate = 132,
    kCinOffTime = 144,
    kCinDateBytes = 12,
    kCinOffOrientation = 192,
    kCinOffChannels = 193,
    /* Eight descriptions of 28 bytes run from 196 to 420, exactly where the white point starts. */
    kCinOffChannel0 = 196,
    kCinChannelBytes = 28,
    kCinMaxChannels = 8,
    kCinOffWhite = 420,
    kCinOffRedPrimary = 428,
    kCinOffGreenPrimary = 436,
    kCinOffBluePrimary = 444,
    kCinOffLabel = 452,
    /* The longest text field together with the slate; DpxSheader sizes its shared text buffer by
       it. */
    kCinLabelBytes = 200,
    kCinOffInterleave = 680,
    kCinOffPacking = 681,
    kCinOffSigned = 682,
    kCinOffSense = 683,
    kCinOffLinePad = 684,
    kCinOffChannelPad = 688,
    kCinOffXOffset = 712,
    kCinOffYOffset = 716,
    kCinOffFileName2 = 720,
    kCinOffDate2 = 820,
    kCinOffTime2 = 832,
    kCinOffDevice = 844,
    kCinDeviceBytes = 64,
    kCinOffModel = 908,
    kCinOffSerial = 940,
    kCinSerialBytes = 32,
    kCinOffXPitch = 972,
    kCinOffYPitch = 976,
    kCinOffGamma = 980
};

/* Offsets within one channel description. */
enum {
    kChMetric = 0,
    kChDesignator = 1,
    kChBits = 2,
    kChPixels = 4,
    kChLines = 8,
    kChMinData = 12,
    kChMinQuantity = 16,
    kChMaxData = 20,
    kChMaxQuantity = 24
};

/* Industry header layout, from the start of that header. */
enum {
    kMpOffPerfs = 2,
    kMpOffPrefix = 4,
    kMpOffCount = 8,
    kMpOffFormat = 12,
    kMpFormatBytes = 32,
    kMpOffFrame = 44,
    kMpOffRate = 48,
    kMpOffSlate = 84,
    kMpSlateBytes = 200
};

static const uint32_t kCinMagic = 0x802A5FD7;
/* The bit pattern of positive infinity in a 32-bit IEEE float, written where a quantity is not
   known. */
static const uint32_t kCinUndefinedFloat = 0x7F800000;
static const uint32_t kCinPitchBits = 0x4326AB85;   /* 166.67 samples a mm */
/* The top bit of the packing byte. Set, pixels may share a cell; clear, a pixel starts a new cell.
   The low seven bits choose the cell type. */
static const unsigned kCinPackingMany = 0x80;

enum {
    /* Three values of 10 bits take 30 of the 32 bits in a cell, so a written pixel costs four
       bytes. The file size in DpxCreatef depends on this. */
    kCinWriteBits = 10,
    kCinWriteChannels = 3,
    kCinWritePacking = 5,      /* 32-bit cells, left-justified */
    kCinPerfsUnspecified = 255
};

/* Picture sides beyond this are refused: the line buffers are sized by the
 * width, and no film scan comes near it. */
static const uint32_t kCinMaxSide = 1u << 20;

/* State of one open file, held in h->driverdata. Both headers are kept as raw big-endian bytes for
   later lookups, and the geometry fields are derived from them or set by DpxCreatef. Lines pass
   through buf at the file's own bit depth. */
typedef struct dpxinfo {
    FILE* f;
    unsigned char generic[kCinHeaderBytes];
    unsigned char industry[kCinHeaderBytes];
    int channels;
    /* Values already taken from the cell when reading, or put into it when writing. Equal to
       percell it means the cell is used up: next_value fetches another, and pack_line stores the
       full one before going on. */
    int counter;
    uint32_t cell;
    int bits;
    int cellbits;
    int width, height;
    int percell;
    /* The largest value of the given bits, also used as opaque alpha when reading. */
    uint32_t mask;
    /* Unused low bits of a left-justified cell; 0 when the values are right-justified. */
    int pad;
    /* 0 for values interleaved by pixel, 1 for a line of one channel after another. */
    int interleave;
    unsigned packing;
    int orientation;
    int undesignated;          /* every designator 0: channels in header order */
    int line_cells;            /* values run on through a line's cells, each line in new cells */
    uint32_t* buf[4];          /* red, green, blue, alpha */
} dpxinfo;

static uint32_t g32(const unsigned char* hd, int off) { return img_get_be32(hd + off); }
static float gf(const unsigned char* hd, int off) { return img_float_from_bits(img_get_be32(hd + off)); }

/* Accepts a partly built state from the fail paths, where the file or some buffers may not exist
   yet. */
static void free_state(dpxinfo* d)
{
    if (!d) return;
    if (d->f) fclose(d->f);
    for (int i = 0; i < 4; ++i) IMG_FREE(d->buf[i]);
    IMG_FREE(d);
}

/* Points into the generic header held by d, so it is valid as long as d is. The index is not
   checked here: callers keep c below kCinMaxChannels. */
static const unsigned char* channel(const dpxinfo* d, int c)
{
    return d->generic + kCinOffChannel0 + c * kCinChannelBytes;
}

/* Cell geometry from the bits per value and the packing code; 0 when the
 * combination cannot be read. */
static int setup_cells(dpxinfo* d)
{
    /* Kinds 1 and 2 use 8-bit cells, 3 and 4 use 16-bit, 5 and 6 use 32-bit; odd kinds are
       left-justified. Kind 5 with 10 bits gives percell 3, mask 1023 and pad 2. */
    int kind = (int)(d->packing & 0x7F);
    if (kind == 0) {
        messpost(IMS_INFO, "Cineon: Bit field packed data is not supported.\n");
        return 0;
    }
    if (kind >= 7) {
        messpost(IMS_INFO, "Cineon: Unknown field packing code.\n");
        return 0;
    }
    d->cellbits = kind <= 2 ? 8 : kind <= 4 ? 16 : 32;
    int left = kind % 2 == 1;
    /* Also keeps a zero bit count away from the division below, and ensures that percell is at
       least 1. */
    if (d->bits < 1 || d->bits > d->cellbits) {
        messpost(IMS_INFO, "Cineon: Cell size smaller than field size! Burble!\n");
        return 0;
    }
    d->percell = d->cellbits / d->bits;
    /* Shifting a 32-bit one by 32 is undefined in C, so full-width values get their mask directly. */
    d->mask = d->bits >= 32 ? 0xFFFFFFFFu : (1u << d->bits) - 1u;
    d->pad = left ? d->cellbits - d->percell * d->bits : 0;
    return 1;
}

/* ImageMagick writes values of fewer bits than a pixel's share of a cell
 * (8-bit data in 32-bit cells) one after another through each line, with a
 * packing code that says one pixel a cell; each line starts a new cell. A
 * pixel-interleaved file is read so when it holds exactly the cells of that
 * layout and too few for the one its code names. */
static int packed_lines_only(const dpxinfo* d, uint32_t offset, uint32_t width, uint32_t height)
{
    if (d->interleave != 0 || (d->packing & kCinPackingMany)) return 0;
    const unsigned long long n = (unsigned)d->percell, c = (unsigned)d->channels;
    const unsigned long long cell_bytes = (unsigned)d->cellbits / 8;
    /* For 8-bit RGB in 32-bit cells, 10 pixels wide and 5 high, n is 4: one cell a pixel makes 200
       bytes, while 30 values a line fill 8 cells and make 160. The products are 64-bit because two
       sides of up to 1048576 overflow 32 bits. */
    const unsigned long long by_pixel = (unsigned long long)width * height * ((c + n - 1) / n) * cell_bytes;
    const unsigned long long by_line = (unsigned long long)height * (((unsigned long long)width * c + n - 1) / n) * cell_bytes;
    /* A negative size means that the length is unknown, and then the header's packing code stands.
       It also stands when both layouts need the same space, as the size then tells nothing. */
    long size = img_stream_size(d->f);
    return size >= 0 && by_line < by_pixel && (unsigned long long)size >= offset &&
           (unsigned long long)size - offset == by_line;
}

/* One extra entry keeps the request above zero for an empty line. Buffers start zeroed, so a
   colour the file does not carry reads as 0. After a failure free_state releases those already
   made. */
static int alloc_lines(dpxinfo* d)
{
    for (int i = 0; i < 4; ++i) {
        d->buf[i] = (uint32_t*)IMG_CALLOC((size_t)d->width + 1, sizeof(uint32_t));
        if (!d->buf[i]) return 0;
    }
    return 1;
}

/* Checks the header step by step, then leaves the file at the picture data. The order matters:
   setup_cells needs bits and packing, and the size checks need its percell, which it guarantees to
   be non-zero. The handle gets its size and driverdata last, when nothing can fail any more. */
static int DpxOpenf(imghandle* h)
{
    dpxinfo* d = (dpxinfo*)IMG_CALLOC(1, sizeof *d);
    if (!d) return 0;
    d->f = fopen(h->name, "r");
    if (!d->f) {
        messpost(IMS_INFO, "Cineon: Cannot open: %s for read.\n", h->name);
        goto fail;
    }
    if (fread(d->generic, 1, kCinHeaderBytes, d->f) != kCinHeaderBytes) {
        messpost(IMS_INFO, "Cineon: Failed to read generic header.\n");
        goto fail;
    }
    const unsigned char* g = d->generic;
    if (g32(g, kCinOffMagic) != kCinMagic) {
        messpost(IMS_INFO, "Cineon: Bad magic. Is this a DPX file?\n");
        goto fail;
    }
    /* A non-zero length is taken as the presence of a header of the fixed 1024 bytes. Without one
       the industry array stays zeroed. */
    if (g32(g, kCinOffIndustryLength) != 0 && fread(d->industry, 1, kCinHeaderBytes, d->f) != kCinHeaderBytes) {
        messpost(IMS_INFO, "Cineon: Failed to read motion picture industry header.\n");
        goto fail;
    }
    /* Pixels start after the headers: an offset inside them would read
     * header fields as picture. */
    uint32_t offset = g32(g, kCinOffImageOffset);
    uint32_t headers = g32(g, kCinOffIndustryLength) != 0 ? 2 * kCinHeaderBytes : kCinHeaderBytes;
    if (offset < headers) {
        messpost(IMS_INFO, "Cineon: Image data offset %u lies inside the headers (%u bytes).\n", offset, headers);
        goto fail;
    }
    /* The bound keeps the offset representable where long has 32 bits. */
    if (offset > (uint32_t)INT32_MAX || fseek(d->f, (long)offset, SEEK_SET) != 0) {
        messpost(IMS_INFO, "Cineon: Error seeking to image data.\n");
        goto fail;
    }
    d->interleave = g[kCinOffInterleave];
    if (d->interleave > 1) {
        messpost(IMS_INFO, "Cineon: Only pixel or line channel interleave is supported.\n");
        goto fail;
    }
    d->channels = g[kCinOffChannels];
    /* The header describes at most eight channels; with none there is
     * nothing to read. */
    if (d->channels < 1 || d->channels > kCinMaxChannels) {
        messpost(IMS_INFO, "Cineon: Channel count %d is not supported.\n", d->channels);
        goto fail;
    }
    /* Geometry is taken from channel 0 alone, so the others have to agree with it. */
    for (int c = 1; c < d->channels; ++c)
        if (channel(d, c)[kChBits] != channel(d, 0)[kChBits] ||
            g32(channel(d, c), kChPixels) != g32(channel(d, 0), kChPixels) ||
            g32(channel(d, c), kChLines) != g32(channel(d, 0), kChLines)) {
            messpost(IMS_INFO, "Cineon: Channels differ in bits or resolution. This is not supported.\n");
            goto fail;
        }
    d->packing = g[kCinOffPacking];
    d->bits = channel(d, 0)[kChBits];
    if (!setup_cells(d)) goto fail;
    uint32_t width = g32(channel(d, 0), kChPixels), height = g32(channel(d, 0), kChLines);
    /* The sides are compared as unsigned numbers before they are narrowed to int or multiplied. */
    if (width > kCinMaxSide || height > kCinMaxSide || !img_size_ok(width, height)) {
        messpost(IMS_INFO, "Cineon: Picture of %u x %u pixels is too large.\n", width, height);
        goto fail;
    }
    /* The values are never compressed: at the densest packing the cells
     * they take must all be in the file. */
    unsigned long long values = (unsigned long long)width * height * (unsigned)d->channels;
    unsigned long long cells = (values + (unsigned)d->percell - 1) / (unsigned)d->percell;
    if (!img_data_in_file(d->f, offset, cells * (unsigned)(d->cellbits / 8))) {
        messpost(IMS_INFO, "Cineon: File is shorter than its header says.\n");
        goto fail;
    }
    d->line_cells = packed_lines_only(d, offset, width, height);
    /* Some writers (ImageMagick among them) leave every designator 0. */
    d->undesignated = 1;
    for (int c = 0; c < d->channels; ++c)
        if (channel(d, c)[kChDesignator] != 0) d->undesignated = 0;
    d->width = (int)width;
    d->height = (int)height;
    /* Marks the cell as used up, so the first next_value reads one from the file. */
    d->counter = d->percell;
    d->orientation = g[kCinOffOrientation];
    /* Bit 0 of the orientation selects bottom-first order. Codes above 7 leave h->order as it was. */
    if (d->orientation <= 7) h->order = (d->orientation & 1) ? IMG_ORDER_BOTTOM_FIRST : IMG_ORDER_TOP_FIRST;
    if (!alloc_lines(d)) goto fail;
    h->width = d->width;
    h->height = d->height;
    h->driverdata = d;
    return 1;
fail:
    free_state(d);
    return 0;
}

/* Bit position of value k within a cell. The values of a cell are stacked
 * from its top (after the pad), so the position counts the values the cell
 * holds, not the channels of a pixel: the two agree for the common three
 * 10-bit channels a 32-bit cell. */
static int shift_of(const dpxinfo* d, int k)
{
    /* With three 10-bit values in a 32-bit cell the shifts are 22, 12 and 2 when left-justified
       (pad 2), and 20, 10 and 0 when right-justified. For k from 0 to percell - 1 the sum already
       lies between 0 and 31. */
    int s = ((d->percell - k - 1) * d->bits + d->pad) % 32;
    return s < 0 ? s + 32 : s;
}

/* Takes the next value in file order, reading a new cell when the current one is used up. Cell and
   counter outlive the call, so values can run on across pixels, channels and lines unless
   unpack_line sets the counter to percell. Fails when the file ends. */
static int next_value(dpxinfo* d, uint32_t* value)
{
    if (d->counter >= d->percell) {
        unsigned char b[4];
        size_t n = (size_t)d->cellbits / 8;
        if (fread(b, 1, n, d->f) != n) return 0;
        /* Cells are big-endian whatever the machine; the value ends up in the low cellbits bits. */
        d->cell = n == 1 ? b[0] : n == 2 ? img_get_be16(b) : img_get_be32(b);
        d->counter = 0;
    }
    int s = shift_of(d, d->counter++);
    *value = (d->cell >> s) & d->mask;
    return 1;
}

/* The line buffer a channel's values go to, by its designator; -1 drops. */
static int target_of(const dpxinfo* d, int c)
{
    /* Without designators the first three channels count as red, green and blue, and further ones
       are dropped. */
    if (d->undesignated) return c < 3 ? c : -1;
    int des = channel(d, c)[kChDesignator];
    return des >= 1 && des <= 3 ? des - 1 : -1;
}

/* Fills the buffers with the next line of the file. Lines have to be taken in order, or after
   DpxSeekTo, since both the file position and the current cell carry over. */
static int unpack_line(dpxinfo* d)
{
    uint32_t v;
    if (d->interleave == 0) {
        if (d->line_cells) d->counter = d->percell;
        for (int x = 0; x < d->width; ++x) {
            for (int c = 0; c < d->channels; ++c) {
                /* The value is read even when its channel is dropped, because skipping the read
                   would shift the values after it. */
                if (!next_value(d, &v)) return 0;
                int t = target_of(d, c);
                if (t >= 0) d->buf[t][x] = v;
            }
            d->buf[3][x] = d->mask;
            /* Throws away the rest of the cell after a pixel. With 8-bit RGB in 32-bit cells, the
               fourth value of the cell is passed over this way. */
            if (!(d->packing & kCinPackingMany) && !d->line_cells) d->counter = d->percell;
        }
    } else {
        /* The counter is not touched here, so a channel's values may begin in the middle of the
           cell where the previous channel ended. */
        for (int c = 0; c < d->channels; ++c) {
            int t = target_of(d, c);
            for (int x = 0; x < d->width; ++x) {
                if (!next_value(d, &v)) return 0;
                if (t >= 0) d->buf[t][x] = v;
                d->buf[3][x] = d->mask;
            }
        }
    }
    return 1;
}

/* A value of b bits scaled to `to` bits by shifting, as the format's
 * readers do (no replication of the low bits). */
static uint32_t rescale(uint32_t v, int b, int to)
{
    /* From 10 to 8 bits 1023 becomes 255; from 10 to 16 bits it becomes 65472 rather than 65535,
       as the low bits stay zero. */
    return b >= to ? v >> (b - to) : v << (to - b);
}

/* Index of the buffer entry that output pixel x takes; -1 stores nothing. */
static int source_x(const dpxinfo* d, int x)
{
    if (d->orientation > 7) return -1;
    /* Codes 2, 3, 6 and 7 run their lines right to left or bottom to top. With width 10 and code
       2, output pixel 0 takes entry 9. */
    static const int kMirror[8] = {0, 0, 1, 1, 0, 0, 1, 1};
    return kMirror[d->orientation] ? d->width - 1 - x : x;
}

static int DpxReadl(imghandle* h)
{
    dpxinfo* d = (dpxinfo*)h->driverdata;
    if (!d || !unpack_line(d)) return 0;
    for (int x = 0; x < d->width; ++x) {
        int s = source_x(d, x);
        /* An orientation above 7 leaves the caller's line as it was and still reports success. The
           file data has been consumed, so the next call gets the next line. */
        if (s < 0) break;
        uint32_t px = 0;
        /* Red goes in the lowest byte and alpha in the highest, the same layout that DpxWritel
           takes apart. */
        for (int c = 0; c < 4; ++c) px |= (rescale(d->buf[c][s], d->bits, 8) & 0xFF) << (8 * c);
        h->line8[x] = px;
    }
    return 1;
}

static int DpxReadl16(imghandle* h)
{
    dpxinfo* d = (dpxinfo*)h->driverdata;
    if (!d || !unpack_line(d)) return 0;
    for (int x = 0; x < d->width; ++x) {
        int s = source_x(d, x);
        if (s < 0) break;
        /* Four 16-bit values a pixel: red, green, blue, alpha. Opaque alpha is scaled like the
           colours, so with 10 bits it comes out as 65472. */
        for (int c = 0; c < 4; ++c) h->line16[(size_t)x * 4 + c] = (uint16_t)rescale(d->buf[c][s], d->bits, 16);
    }
    return 1;
}

/* Cuts the text to size - 1 characters and terminates it, so a 100-byte name field keeps at most
   99. */
static void put_text(unsigned char* hd, int off, int size, const char* text)
{
    snprintf((char*)hd + off, (size_t)size, "%s", text);
}

/* Builds both headers in memory, writes them, then prepares an empty cell for pack_line. The
   headers remain in d, because target_of and DpxSheader read them later. */
static int DpxCreatef(imghandle* h)
{
    if (h->width < 0 || h->height < 0 || (uint32_t)h->width > kCinMaxSide || (uint32_t)h->height > kCinMaxSide)
        return 0;
    dpxinfo* d = (dpxinfo*)IMG_CALLOC(1, sizeof *d);
    if (!d) return 0;
    d->f = fopen(h->name, "w+");
    if (!d->f) goto fail;
    unsigned char* g = d->generic;
    unsigned char* m = d->industry;
    img_put_be32(g + kCinOffMagic, kCinMagic);
    img_put_be32(g + kCinOffImageOffset, kCinDataOffset);
    img_put_be32(g + kCinOffGenericLength, kCinHeaderBytes);
    img_put_be32(g + kCinOffIndustryLength, kCinHeaderBytes);
    img_put_be32(g + kCinOffUserLength, 0);
    /* Four bytes a pixel plus the two headers: 100 x 50 pixels give 20000 + 2048 = 22048. The
       product is formed in 64 bits. */
    img_put_be32(g + kCinOffFileSize, (uint32_t)((uint64_t)h->width * (uint64_t)h->height * 4 + kCinDataOffset));
    put_text(g, kCinOffVersion, 8, "V4.5");
    put_text(g, kCinOffFileName, kCinFileNameBytes, imgtargetname(h));
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    /* The date takes ten characters and the time eight, so both fit their 12-byte fields with the
       terminator. */
    strftime((char*)g + kCinOffDate, kCinDateBytes, "%Y:%m:%d", &tm);
    strftime((char*)g + kCinOffTime, kCinDateBytes, "%H:%M:%S", &tm);
    g[kCinOffOrientation] = 0;
    g[kCinOffChannels] = kCinWriteChannels;
    for (int c = 0; c < kCinWriteChannels; ++c) {
        unsigned char* ch = g + kCinOffChannel0 + c * kCinChannelBytes;
        ch[kChMetric] = 0;
        /* Designators 1, 2 and 3 stand for red, green and blue. pack_line depends on them too, as
           target_of looks them up in this same header. */
        ch[kChDesignator] = (unsigned char)(c + 1);
        ch[kChBits] = kCinWriteBits;
        img_put_be32(ch + kChPixels, (uint32_t)h->width);
        img_put_be32(ch + kChLines, (uint32_t)h->height);
        img_put_be32(ch + kChMinData, img_bits_from_float(0.0f));
        img_put_be32(ch + kChMinQuantity, img_bits_from_float(0.0f));
        /* 1023 is the largest 10-bit value, so it has to change together with kCinWriteBits. */
        img_put_be32(ch + kChMaxData, img_bits_from_float(1023.0f));
        img_put_be32(ch + kChMaxQuantity, img_bits_from_float(2.0f));
    }
    img_put_be32(g + kCinOffWhite, img_bits_from_float(0.3324f));
    img_put_be32(g + kCinOffWhite + 4, img_bits_from_float(0.3474f));
    /* Covers six floats from 428 up to the label at 452: an x and a y for each of the three
       primaries. */
    for (int off = kCinOffRedPrimary; off < kCinOffLabel; off += 4) img_put_be32(g + off, kCinUndefinedFloat);
    g[kCinOffInterleave] = 0;
    g[kCinOffPacking] = kCinWritePacking;
    memcpy(g + kCinOffFileName2, g + kCinOffFileName, kCinFileNameBytes);
    memcpy(g + kCinOffDate2, g + kCinOffDate, kCinDateBytes);
    memcpy(g + kCinOffTime2, g + kCinOffTime, kCinDateBytes);
    put_text(g, kCinOffDevice, kCinDeviceBytes, "Q-4");
    img_put_be32(g + kCinOffXPitch, kCinPitchBits);
    img_put_be32(g + kCinOffYPitch, kCinPitchBits);
    img_put_be32(g + kCinOffGamma, img_bits_from_float(1.0f));
    m[kMpOffPerfs] = kCinPerfsUnspecified;
    /* All bits set means unspecified; DpxSheader tests for the same value. */
    img_put_be32(m + kMpOffPrefix, 0xFFFFFFFFu);
    img_put_be32(m + kMpOffCount, 0xFFFFFFFFu);
    img_put_be32(m + kMpOffFrame, 1);
    img_put_be32(m + kMpOffRate, img_bits_from_float(24.0f));
    /* The headers are laid out big-endian in place, so they go out as they
     * stand and stay readable for the show-header routine. */
    if (fwrite(g, 1, kCinHeaderBytes, d->f) != kCinHeaderBytes) {
        messpost(IMS_FATAL, "Cineon: Failed to write generic header.\n");
        goto fail;
    }
    if (fwrite(m, 1, kCinHeaderBytes, d->f) != kCinHeaderBytes) {
        messpost(IMS_FATAL, "Cineon:  Failed to write motion picture industry header.\n");
        goto fail;
    }
    d->channels = kCinWriteChannels;
    d->bits = kCinWriteBits;
    d->packing = kCinWritePacking;
    d->width = h->width;
    d->height = h->height;
    /* Depends on the fields set just above: setup_cells reads bits and packing, and alloc_lines
       reads width. */
    if (!setup_cells(d) || !alloc_lines(d)) goto fail;
    /* Writing starts with an empty cell, unlike reading, which starts with a used-up one. If no
       line follows, DpxClosef finds 0 here and adds no cell to the file. */
    d->counter = 0;
    d->cell = 0;
    h->driverdata = d;
    return 1;
fail:
    free_state(d);
    return 0;
}

/* Stores four bytes, which matches the 32-bit cells that DpxCreatef sets up. */
static int store_cell(dpxinfo* d)
{
    unsigned char b[4];
    img_put_be32(b, d->cell);
    return fwrite(b, 1, 4, d->f) == 4;
}

/* Packs the buffers into cells in header channel order. A full cell is stored when the next value
   arrives, not when it fills, so the last one stays pending after the final line until DpxClosef
   writes it. */
static int pack_line(dpxinfo* d)
{
    for (int x = 0; x < d->width; ++x) {
        for (int c = 0; c < d->channels; ++c) {
            if (d->counter == d->percell) {
                if (!store_cell(d)) return 0;
                d->counter = 0;
                /* The cell must be cleared because values are merged into it with OR. */
                d->cell = 0;
            }
            int t = target_of(d, c);
            uint32_t v = t >= 0 ? d->buf[t][x] : 0;
            /* Red 1023, green 0 and blue 1 are shifted by 22, 12 and 2, giving the cell
               0xFFC00004. */
            d->cell |= (v & d->mask) << shift_of(d, d->counter);
            d->counter++;
        }
        /* Closes the cell after a pixel even if it has room left, as the clear top bit of the
           packing code promises. */
        if (!(d->packing & kCinPackingMany)) d->counter = d->percell;
    }
    return 1;
}

static int DpxWritel(imghandle* h)
{
    dpxinfo* d = (dpxinfo*)h->driverdata;
    if (!d || h->mode != IMG_MODE_WRITE) return 0;
    /* Eight bits become ten by a shift of 2, so 255 is stored as 1020 and DpxReadl gets 255 back.
       Alpha is put in buf[3], but no written channel maps to it, so it does not reach the file. */
    for (int x = 0; x < d->width; ++x)
        for (int c = 0; c < 4; ++c)
            d->buf[c][x] = ((h->line8[x] >> (8 * c)) & 0xFF) << (d->bits - 8);
    return pack_line(d);
}

static int DpxWritel16(imghandle* h)
{
    dpxinfo* d = (dpxinfo*)h->driverdata;
    if (!d || h->mode != IMG_MODE_WRITE) return 0;
    /* The low 6 of 16 bits are lost: 65535 becomes 1023, which DpxReadl16 returns as 65472. */
    for (int x = 0; x < d->width; ++x)
        for (int c = 0; c < 4; ++c) d->buf[c][x] = (uint32_t)h->line16[(size_t)x * 4 + c] >> (16 - d->bits);
    return pack_line(d);
}

static int DpxClosef(imghandle* h)
{
    dpxinfo* d = (dpxinfo*)h->driverdata;
    if (!d) return 0;
    int ok = 1;
    /* Stores the cell pack_line left pending, which has to happen before the file is closed. The
       mode test matters because the counter is also above 0 while reading. */
    if (h->mode == IMG_MODE_WRITE && d->counter > 0) ok = store_cell(d);
    /* A failed store does not stop the close, so file and buffers are released either way. fclose
       also flushes buffered output, so its failure makes the whole call fail. */
    if (fclose(d->f) != 0) ok = 0;
    d->f = NULL;
    free_state(d);
    h->driverdata = NULL;
    return ok;
}

/* The second argument goes with the line width: 0 here with the 8-bit DpxReadl, 1 below with
   DpxReadl16. The two write wrappers follow the same pattern. */
static int DpxReadb(imghandle* h)
{
    return img_read_whole(h, 0, DpxOpenf, DpxReadl, DpxClosef, 1);
}

static int DpxReadb16(imghandle* h)
{
    return img_read_whole(h, 1, DpxOpenf, DpxReadl16, DpxClosef, 1);
}

static int DpxWriteb(imghandle* h)
{
    return img_write_whole(h, 0, DpxCreatef, DpxWritel, DpxClosef);
}

static int DpxWriteb16(imghandle* h)
{
    return img_write_whole(h, 1, DpxCreatef, DpxWritel16, DpxClosef);
}

/* ------------------------------------------------------------------------
 * Header summary
 * ------------------------------------------------------------------------ */

static const char* coded(int code, const char* const* texts, int count)
{
    /* Codes come straight from the file, so the bounds test keeps an unknown one from indexing
       past the table. */
    return code >= 0 && code < count ? texts[code] : "Unknown";
}

/* A text field of the header, bounded by its size. */
static const char* field_text(const unsigned char* hd, int off, int size, char* out)
{
    /* A field filled to its last byte has no terminator of its own, so out needs size + 1 bytes.
       Returning out lets the call stand inside an argument list. */
    memcpy(out, hd + off, (size_t)size);
    out[size] = '\0';
    return out;
}

/* Prints the summary from the header bytes kept in d, so it works for an image being written as
   well as for one being read, and does not touch the file position. */
static int DpxSheader(imghandle* h)
{
    static const char* const kOrient[] = {
        "Line: left -> right; Page: top -> bottom", "Line: left -> right; Page: bottom -> top",
        "Line: right -> left; Page: top -> bottom", "Line: right -> left; Page: bottom -> top",
        "Line: top -> bottom; Page: left -> right", "Line: top -> bottom; Page: right -> left",
        "Line: bottom -> top; Page: left -> right", "Line: bottom -> top; Page: right -> left"};
    static const char* const kMetric[] = {"Universal metric", "Kodak specific"};
    static const char* const kSemantics[] = {"Black & White",  "Red density",      "Green density",
                                             "Blue density",   "Red CCIR XA/11",   "Green CCIR XA/11",
                                             "Blue CCIR XA/11"};
    static const char* const kInterleave[] = {"Pixel", "Line", "Channel"};
    static const char* const kCell[] = {"Bit fields",
                                        "Byte boundaries, left justified",
                                        "Byte boundaries, right justified",
                                        "Word boundaries, left justified",
                                        "Word boundaries, right justified",
                                        "Longword boundaries, left justified",
                                        "Longword boundaries, right justified"};
    dpxinfo* d = (dpxinfo*)h->driverdata;
    if (!d) return 0;
    const unsigned char* g = d->generic;
    const unsigned char* m = d->industry;
    /* Shared by the text fields below and overwritten by each field_text call, so a message can
       show just one of them. */
    char t[kCinLabelBytes + 1];
    messpost(IMS_INFO, "Cineon Generic header\n");
    messpost(IMS_INFO, "=====================\n");
    messpost(IMS_INFO, " File information\n");
    messpost(IMS_INFO, " ----------------\n");
    messpost(IMS_INFO, "          Format version: %s\n", field_text(g, kCinOffVersion, 8, t));
    messpost(IMS_INFO, "       Image data offset: %u bytes\n", g32(g, kCinOffImageOffset));
    messpost(IMS_INFO, "  Variable header length: %u bytes\n", g32(g, kCinOffUserLength));
    messpost(IMS_INFO, "          Full file size: %u bytes\n", g32(g, kCinOffFileSize));
    messpost(IMS_INFO, "               File name: %s\n", field_text(g, kCinOffFileName, kCinFileNameBytes, t));
    messpost(IMS_INFO, "           Creation date: %s\n", field_text(g, kCinOffDate, kCinDateBytes, t));
    messpost(IMS_INFO, "           Creation time: %s\n", field_text(g, kCinOffTime, kCinDateBytes, t));
    messpost(IMS_INFO, "\n");
    messpost(IMS_INFO, " Image information\n");
    messpost(IMS_INFO, " -----------------\n");
    messpost(IMS_INFO, "   Orientation: %s\n", coded(g[kCinOffOrientation], kOrient, 8));
    messpost(IMS_INFO, "      Channels: %d\n", g[kCinOffChannels]);
    messpost(IMS_INFO, "   White point: (%f,%f)\n", gf(g, kCinOffWhite), gf(g, kCinOffWhite + 4));
    messpost(IMS_INFO, "   Red primary: (%f,%f)\n", gf(g, kCinOffRedPrimary), gf(g, kCinOffRedPrimary + 4));
    messpost(IMS_INFO, " Green primary: (%f,%f)\n", gf(g, kCinOffGreenPrimary), gf(g, kCinOffGreenPrimary + 4));
    messpost(IMS_INFO, "  Blue primary: (%f,%f)\n", gf(g, kCinOffBluePrimary), gf(g, kCinOffBluePrimary + 4));
    messpost(IMS_INFO, "         Label: %s\n", field_text(g, kCinOffLabel, kCinLabelBytes, t));
    /* Limits the loop to the eight descriptions the header has room for, as channel does not check
       its index. */
    int channels = g[kCinOffChannels] > kCinMaxChannels ? kCinMaxChannels : g[kCinOffChannels];
    for (int c = 0; c < channels; ++c) {
        const unsigned char* ch = channel(d, c);
        messpost(IMS_INFO, "\n");
        messpost(IMS_INFO, " (Channel %d information)\n", c);
        messpost(IMS_INFO, "      Metric type: %s\n", coded(ch[kChMetric], kMetric, 2));
        messpost(IMS_INFO, "   Data semantics: %s\n", coded(ch[kChDesignator], kSemantics, 7));
        messpost(IMS_INFO, "             Bits: %d\n", ch[kChBits]);
        messpost(IMS_INFO, "           Pixels: %d\n", (int)g32(ch, kChPixels));
        messpost(IMS_INFO, "            Lines: %d\n", (int)g32(ch, kChLines));
        messpost(IMS_INFO, "        Min. data: %f for quantity %f\n", gf(ch, kChMinData), gf(ch, kChMinQuantity));
        messpost(IMS_INFO, "        Max. data: %f for quantity %f\n", gf(ch, kChMaxData), gf(ch, kChMaxQuantity));
    }
    messpost(IMS_INFO, "\n");
    messpost(IMS_INFO, " Data format information\n");
    messpost(IMS_INFO, " -----------------------\n");
    messpost(IMS_INFO, " Channel interleave: %s\n", coded(g[kCinOffInterleave], kInterleave, 3));
    /* The top bit is the one-or-many flag printed on the next line, so it is masked off before the
       lookup. */
    messpost(IMS_INFO, "     Data cell type: %s\n", coded(g[kCinOffPacking] & 0x7F, kCell, 7));
    messpost(IMS_INFO, "       Cell packing: %s\n",
             (g[kCinOffPacking] & kCinPackingMany) ? "Maybe many pixels per cell" : "One pixel per cell");
    messpost(IMS_INFO, "          Data type: %s\n", g[kCinOffSigned] ? "Signed" : "Unsigned");
    messpost(IMS_INFO, "        Image sense: %s\n", g[kCinOffSense] ? "Negative" : "Positive");
    messpost(IMS_INFO, "    End of line pad: %d bytes\n", (int)g32(g, kCinOffLinePad));
    messpost(IMS_INFO, " End of channel pad: %d bytes\n", (int)g32(g, kCinOffChannelPad));
    messpost(IMS_INFO, "\n");
    messpost(IMS_INFO, " Origination information\n");
    messpost(IMS_INFO, " -----------------------\n");
    messpost(IMS_INFO, " X offset wrt source: %d\n", (int)g32(g, kCinOffXOffset));
    messpost(IMS_INFO, " Y offset wrt source: %d\n", (int)g32(g, kCinOffYOffset));
    messpost(IMS_INFO, "        Input device: %s\n", field_text(g, kCinOffDevice, kCinDeviceBytes, t));
    messpost(IMS_INFO, "        Device model: %s\n", field_text(g, kCinOffModel, kCinSerialBytes, t));
    messpost(IMS_INFO, "       Device serial: %s\n", field_text(g, kCinOffSerial, kCinSerialBytes, t));
    messpost(IMS_INFO, "      X samples / mm: %f\n", gf(g, kCinOffXPitch));
    messpost(IMS_INFO, "      Y samples / mm: %f\n", gf(g, kCinOffYPitch));
    messpost(IMS_INFO, "       Capture gamma: %f\n", gf(g, kCinOffGamma));
    messpost(IMS_INFO, "\n");
    messpost(IMS_INFO, "Motion Picture Industry Specific Header\n");
    messpost(IMS_INFO, "=======================================\n");
    /* A file without an industry header leaves these bytes zero, so the fields print as 0 and not
       as unspecified. */
    if (m[kMpOffPerfs] == kCinPerfsUnspecified)
        messpost(IMS_INFO, " Perfs offset: <unspecified>\n");
    else
        messpost(IMS_INFO, " Perfs offset: %d\n", m[kMpOffPerfs]);
    if (g32(m, kMpOffPrefix) == 0xFFFFFFFFu)
        messpost(IMS_INFO, "       Prefix: <unspecified>\n");
    else
        messpost(IMS_INFO, "       Prefix: %u\n", g32(m, kMpOffPrefix));
    if (g32(m, kMpOffCount) == 0xFFFFFFFFu)
        messpost(IMS_INFO, "        Count: <unspecified>\n");
    else
        messpost(IMS_INFO, "        Count: %u\n", g32(m, kMpOffCount));
    messpost(IMS_INFO, "       Format: %s\n", field_text(m, kMpOffFormat, kMpFormatBytes, t));
    messpost(IMS_INFO, " Frame in seq: %u\n", g32(m, kMpOffFrame));
    messpost(IMS_INFO, "   Frame rate: %f per sec.\n", gf(m, kMpOffRate));
    messpost(IMS_INFO, "        Slate: %s\n", field_text(m, kMpOffSlate, kMpSlateBytes, t));
    return 1;
}

/* ------------------------------------------------------------------------
 * Seeking
 * ------------------------------------------------------------------------ */

static int DpxMakeSeek(imghandle* h)
{
    dpxinfo* d = (dpxinfo*)h->driverdata;
    if (!d || h->mode != IMG_MODE_READ) return 0;
    /* Lines start at known offsets only when every pixel starts a cell of
     * its own; then a line is width times the cells of one pixel. */
    if (d->interleave != 0 || (d->packing & kCinPackingMany)) return 0;
    /* Rounded up to whole cells: three 10-bit channels at three to a cell take 1 cell, four take
       2. */
    long long cells = (d->channels + d->percell - 1) / d->percell;
    long long line = (long long)d->width * cells * (d->cellbits / 8);
    long long start = g32(d->generic, kCinOffImageOffset);
    /* The end of the picture is tested in 64 bits, so that every line start before it fits the
       32-bit table. */
    if (start + line * d->height > INT32_MAX) return 0;
    int32_t* offsets = (int32_t*)IMG_CALLOC((size_t)d->height + 1, sizeof *offsets);
    if (!offsets) return 0;
    for (int i = 0; i < d->height; ++i) offsets[i] = (int32_t)(start + line * i);
    /* The previous table is released once the new one is filled, so the early returns leave it in
       place. */
    IMG_FREE(h->lineoffsets);
    h->lineoffsets = offsets;
    return 1;
}

/* Refuses a target outside the picture or a handle without a table. The cell has to be dropped
   along with the move, since next_value would otherwise go on with values from the old position. */
static int DpxSeekTo(imghandle* h)
{
    dpxinfo* d = (dpxinfo*)h->driverdata;
    if (!d || !h->seekable || !h->lineoffsets || h->seektarget < 0 || h->seektarget >= h->height) return 0;
    if (fseek(d->f, h->lineoffsets[h->seektarget], SEEK_SET) != 0) return 0;
    d->counter = d->percell;   /* the line starts a fresh cell */
    return 1;
}

/* The slots have the same order as in kx_art24_driver, here with the header summary filled in. */
const imgdriver kx_cin_driver = {
    DpxOpenf, DpxCreatef, DpxReadl,   DpxWritel,   DpxReadl16, DpxWritel16, DpxClosef,
    DpxReadb, DpxWriteb,  DpxReadb16, DpxWriteb16, DpxSheader, DpxMakeSeek, DpxSeekTo,
};
