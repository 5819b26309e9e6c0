/*
 * GIF87a driver. A read handle decodes the file's first image into a whole
 * buffer at open and the line routines copy rows out of it; a created handle
 * gathers rows in such a buffer and closing quantises it to 255 colours
 * (median cut) and writes the file in one go. The handle takes the size of
 * the image itself, which may differ from the logical screen's.
 */
#include <stdio.h>
#include <string.h>

#include "imgdrvutil.h"
#include "mediancut.h"

/* ---- byte layout ---- */
static const char kGifSignature[] = "GIF87a";
enum {
    kGifSignatureBytes = 6,
    kGifScreenBytes = 7,          /* width, height, flags, background, aspect */
    kGifImageBytes = 9,           /* left, top, width, height, flags */
    kGifMapPresent = 0x80,
    kGifInterlaced = 0x40,
    kGifMapSizeMask = 0x07,
    kGifTrailer = ';',
    kGifExtension = '!',
    kGifImageSeparator = ',',
    kGifWrittenScreenFlags = 0xF7,   /* global map of 256 entries, 8-bit resolution */

    kLzwMaxBits = 12,
    kLzwTableSize = 1 << kLzwMaxBits,
    kLzwStackSize = 2 * kLzwTableSize,
    kLzwMaxMinCodeSize = 8,       /* larger indexes would pass the 256-entry maps */

    kGifWriteCodeSize = 8,
    kGifWriteColours = 255,
    kGifBlockBits = 2040,         /* 255 bytes: the length byte and 254 data bytes */
    kGifEncoderEntries = 4095
};

/* A decoded image beyond this many bytes is refused: a few bytes of file can
 * claim 65535 x 65535 pixels. */
static const unsigned long long kGifMaxImageBytes = 1ull << 30;

typedef struct gifinfo {
    uint32_t* pixels;   /* width x height, bottom row first */
} gifinfo;

/* ------------------------------------------------------------------------
 * Decoder
 * ------------------------------------------------------------------------ */

static struct {
    int screen_width, screen_height;
    uint8_t map[3][256];
    /* code reader */
    uint8_t buf[280];
    int curbit, lastbit, last_byte, done;
    /* string table */
    int prefix[kLzwTableSize];
    int suffix[kLzwTableSize];
    int stack[kLzwStackSize];
    int sp;
    int set_code_size, code_size, clear_code, end_code, max_code, max_code_size;
    int firstcode, oldcode, fresh;
} dec;

/* One data sub-block into out; its length, 0 for the terminator, -1 when
 * the file ends. */
static int get_data_block(FILE* f, uint8_t* out)
{
    int count = fgetc(f);
    if (count == EOF) {
        messpost(IMS_INFO, "GIF: Error in getting buffer size\n");
        return -1;
    }
    if (count && fread(out, 1, (size_t)count, f) != (size_t)count) {
        messpost(IMS_INFO, "GIF: Error in getting buffer\n");
        return -1;
    }
    return count;
}

int GifGetCode(FILE* f, int code_size, int reset)
{
    if (reset) {
        dec.curbit = dec.lastbit = dec.last_byte = 0;
        dec.done = 0;
        return 0;
    }
    if (dec.curbit + code_size >= dec.lastbit) {
        if (dec.done) {
            if (dec.curbit >= dec.lastbit) messpost(IMS_INFO, "GIF: Ran off the end of my bits\n");
            return -1;
        }
        /* Carry the last two bytes over: a code may straddle sub-blocks. */
        if (dec.last_byte >= 2) {
            dec.buf[0] = dec.buf[dec.last_byte - 2];
            dec.buf[1] = dec.buf[dec.last_byte - 1];
        }
        int count = get_data_block(f, dec.buf + 2);
        if (count <= 0) dec.done = 1;
        if (count < 0) return -1;
        dec.last_byte = 2 + count;
        dec.curbit = dec.curbit - dec.lastbit + 16;
        dec.lastbit = (2 + count) * 8;
        if (dec.curbit < 0) dec.curbit = 0;
    }
    int code = 0;
    for (int i = dec.curbit, j = 0; j < code_size; ++i, ++j)
        code |= ((dec.buf[i / 8] >> (i % 8)) & 1) << j;
    dec.curbit += code_size;
    return code;
}

static void reset_table(void)
{
    for (int i = 0; i < kLzwTableSize; ++i) {
        dec.prefix[i] = 0;
        dec.suffix[i] = i < dec.clear_code ? i : 0;
    }
    dec.code_size = dec.set_code_size + 1;
    dec.max_code_size = 2 * dec.clear_code;
    dec.max_code = dec.clear_code + 2;
    dec.sp = 0;
}

/* The first code of a string: a plain index, or the end of the data. */
static int first_code(FILE* f)
{
    int code;
    do {
        code = GifGetCode(f, dec.code_size, 0);
    } while (code == dec.clear_code);
    if (code == dec.end_code) return -2;
    /* Codes above the end code cannot start a string. */
    if (code > dec.end_code) return -1;
    dec.firstcode = dec.oldcode = code;
    return code;
}

int GifLzwRead(FILE* f, int init, int min_code_size)
{
    if (init) {
        dec.set_code_size = min_code_size;
        dec.clear_code = 1 << min_code_size;
        dec.end_code = dec.clear_code + 1;
        reset_table();
        GifGetCode(f, 0, 1);
        dec.fresh = 1;
        return 0;
    }
    if (dec.fresh) {
        dec.fresh = 0;
        return first_code(f);
    }
    if (dec.sp > 0) return dec.stack[--dec.sp];
    int code;
    while ((code = GifGetCode(f, dec.code_size, 0)) >= 0) {
        if (code == dec.clear_code) {
            reset_table();
            return first_code(f);
        }
        if (code == dec.end_code) {
            if (dec.done) return -2;
            uint8_t skip[256];
            int count;
            while ((count = get_data_block(f, skip)) > 0) {
            }
            if (count != 0) {
                messpost(IMS_INFO, "GIF: missing EOD in data stream.\n");
                return -3;
            }
            return -2;
        }
        const int incode = code;
        if (code >= dec.max_code) {
            dec.stack[dec.sp++] = dec.firstcode;
            code = dec.oldcode;
        }
        /* Every entry's prefix is an earlier code, so a walk longer than the
         * table can only come from a crafted file. */
        while (code >= dec.clear_code) {
            if (code == dec.prefix[code] || dec.sp >= kLzwTableSize) {
                messpost(IMS_INFO, "GIF: Circular table entry! Burble!\n");
                return -1;
            }
            dec.stack[dec.sp++] = dec.suffix[code];
            code = dec.prefix[code];
        }
        dec.stack[dec.sp++] = dec.firstcode = dec.suffix[code];
        if (dec.max_code < kLzwTableSize) {
            dec.prefix[dec.max_code] = dec.oldcode;
            dec.suffix[dec.max_code] = dec.firstcode;
            ++dec.max_code;
            if (dec.max_code >= dec.max_code_size && dec.max_code_size < kLzwTableSize) {
                dec.max_code_size *= 2;
                ++dec.code_size;
            }
        }
        dec.oldcode = incode;
        if (dec.sp > 0) return dec.stack[--dec.sp];
    }
    return code;
}

static int read_map(FILE* f, int entries)
{
    memset(dec.map, 0, sizeof dec.map);
    for (int i = 0; i < entries; ++i) {
        uint8_t rgb[3];
        if (fread(rgb, 1, 3, f) != 3) {
            messpost(IMS_INFO, "GIF: Invalid colormap.\n");
            return 0;
        }
        for (int c = 0; c < 3; ++c) dec.map[c][i] = rgb[c];
    }
    return 1;
}

static uint32_t* fail_decode(FILE* f, uint32_t* pixels, const char* message)
{
    if (message) messpost(IMS_INFO, "%s", message);
    if (pixels) IMG_IMAGE_FREE(pixels);
    fclose(f);
    return NULL;
}

uint32_t* GifDecode(const char* name, int* width, int* height)
{
    FILE* f = fopen(name, "rb");
    if (!f) return NULL;
    char magic[kGifSignatureBytes];
    if (fread(magic, 1, sizeof magic, f) != sizeof magic)
        return fail_decode(f, NULL, "GIF: Error reading magic number\n");
    if (memcmp(magic, kGifSignature, kGifSignatureBytes) != 0)
        return fail_decode(f, NULL, "GIF: bad magic number (version mismatch?)\n");
    uint8_t sd[kGifScreenBytes];
    if (fread(sd, 1, sizeof sd, f) != sizeof sd)
        return fail_decode(f, NULL, "GIF: error reading screen descriptor\n");
    dec.screen_width = img_get_le16(sd);
    dec.screen_height = img_get_le16(sd + 2);
    memset(dec.map, 0, sizeof dec.map);
    if ((sd[4] & kGifMapPresent) && !read_map(f, 2 << (sd[4] & kGifMapSizeMask))) return fail_decode(f, NULL, NULL);

    for (;;) {
        int c = fgetc(f);
        if (c == EOF) return fail_decode(f, NULL, "GIF: No image data -- EOF\n");
        if (c == kGifTrailer) return fail_decode(f, NULL, NULL);
        if (c == kGifExtension) {
            if (fgetc(f) == EOF) return fail_decode(f, NULL, "GIF: No extension function code -- EOF\n");
            for (;;) {
                int n = fgetc(f);
                if (n == EOF) return fail_decode(f, NULL, "GIF: EOF in extension\n");
                if (n == 0) break;
                uint8_t skip[256];
                if (fread(skip, 1, (size_t)n, f) != (size_t)n) return fail_decode(f, NULL, "GIF: EOF in extension.\n");
            }
            continue;
        }
        if (c == kGifImageSeparator) break;
        messpost(IMS_INFO, "GIF WARNING: Invalid character (wanted ,). Ignoring '%c'\n", c);
    }

    uint8_t id[kGifImageBytes];
    if (fread(id, 1, sizeof id, f) != sizeof id)
        return fail_decode(f, NULL, "GIF: Couldn't read left/top/width/height\n");
    const int w = img_get_le16(id + 4);
    const int h = img_get_le16(id + 6);
    const int flags = id[8];
    if ((flags & kGifMapPresent) && !read_map(f, 1 << ((flags & kGifMapSizeMask) + 1))) return fail_decode(f, NULL, NULL);
    if (w == 0 || h == 0 || (unsigned long long)w * (unsigned long long)h * 4 > kGifMaxImageBytes)
        return fail_decode(f, NULL, "GIF: Bad image size.\n");
    uint32_t* pixels = createbuffer(w, h);
    if (!pixels) {
        messpost(IMS_FATAL, "GIF: cannot allocate image buffer.\n");
        fclose(f);
        return NULL;
    }
    int min_code_size = fgetc(f);
    if (min_code_size == EOF) return fail_decode(f, pixels, "GIF: Invalid image data -- EOF\n");
    if (min_code_size > kLzwMaxMinCodeSize) return fail_decode(f, pixels, "GIF: Bad code size.\n");
    GifLzwRead(f, 1, min_code_size);

    /* Interlaced images come in four passes: every 8th row from 0, every
     * 8th from 4, every 4th from 2, every 2nd from 1. */
    static const int pass_start[4] = {0, 4, 2, 1};
    static const int pass_step[4] = {8, 8, 4, 2};
    const int interlaced = (flags & kGifInterlaced) != 0;
    int pass = 0, y = 0, x = 0;
    while (y < h) {
        int index = GifLzwRead(f, 0, min_code_size);
        if (index < 0) break;   /* early end or damage: the rest stays 0 */
        pixels[(size_t)(h - 1 - y) * w + x] =
            img_pack8(dec.map[0][index & 0xFF], dec.map[1][index & 0xFF], dec.map[2][index & 0xFF], 0xFF);
        if (++x < w) continue;
        x = 0;
        if (!interlaced) {
            ++y;
            continue;
        }
        y += pass_step[pass];
        while (y >= h && pass < 3) y = pass_start[++pass];
        if (y >= h) break;
    }
    fclose(f);
    *width = w;
    *height = h;
    return pixels;
}

/* ------------------------------------------------------------------------
 * Encoder
 * ------------------------------------------------------------------------ */

typedef struct lzwentry {
    int code;
    int prefix;
    int index;
    struct lzwentry* smaller;
    struct lzwentry* greater;
    struct lzwentry* extensions;
} lzwentry;

static struct {
    const uint8_t* indexes;
    int width, height;
    long countdown;
    int column, row;
    int pass, interlaced;
    uint8_t block[256];
    int bitpos;
    FILE* file;
    int failed;
} enc = {.bitpos = 8};

int GifGetPixel(int x, int y)
{
    return enc.indexes[(size_t)(enc.height - 1 - y) * enc.width + x];
}

static void flush_block(int bytes)
{
    if (bytes <= 0) return;
    enc.block[0] = (uint8_t)bytes;
    if (fwrite(enc.block, 1, (size_t)bytes + 1, enc.file) != (size_t)bytes + 1) enc.failed = 1;
}

static void put_bits(int code, int size)
{
    for (int i = 0; i < size; ++i) {
        if (enc.bitpos % 8 == 0 && enc.bitpos + (size - i) > kGifBlockBits) {
            /* The code does not fit the sub-block: what is whole goes out,
             * the rest continues in a fresh one. */
            flush_block(enc.bitpos / 8 - 1);
            enc.bitpos = 8;
        }
        int byte = enc.bitpos / 8, bit = enc.bitpos % 8;
        if (bit == 0) enc.block[byte] = 0;
        if ((code >> i) & 1) enc.block[byte] |= (uint8_t)(1 << bit);
        ++enc.bitpos;
    }
}

static void finish_bits(void)
{
    int bit = enc.bitpos % 8;
    if (bit) {
        enc.block[enc.bitpos / 8] |= (uint8_t)(0xFF << bit);
        enc.bitpos += 8 - bit;
    }
    flush_block(enc.bitpos / 8 - 1);
    enc.bitpos = 8;
}

/* The encoder's internal failures fail the write; the library never ends
 * the process. */
static int encode_error(const char* what)
{
    messpost(IMS_FATAL, "GIF: Internal error: %s\n", what);
    return 1;
}

static int lzw_encode(void)
{
    const int clear = 1 << kGifWriteCodeSize, end = clear + 1, first_free = clear + 2;
    lzwentry* pool = (lzwentry*)IMG_CALLOC(kGifEncoderEntries + 1, sizeof *pool);
    if (!pool) return encode_error("can't allocate heap");
    /* Roots 0..255, then the extensions handed out from first_free on. */
    for (int i = 0; i < clear; ++i) {
        pool[i].code = i;
        pool[i].prefix = -1;
        pool[i].index = i;
    }
    int code_size = kGifWriteCodeSize + 1;
    int next = first_free;
    put_bits(clear, code_size);
    long remaining = (long)enc.width * enc.height;
    if (remaining <= 0) {
        IMG_FREE(pool);
        return encode_error("premature end of data");
    }
    enc.column = enc.row = 0;
    lzwentry* current = &pool[GifGetPixel(0, 0)];
    long done = 1;
    while (done < remaining) {
        int x = (int)(done % enc.width), y = (int)(done / enc.width);
        int index = GifGetPixel(x, y);
        ++done;
        /* Search the extensions of the current string for this index. */
        lzwentry** link = &current->extensions;
        while (*link && (*link)->index != index) link = index < (*link)->index ? &(*link)->smaller : &(*link)->greater;
        if (*link) {
            current = *link;
            continue;
        }
        lzwentry* e = &pool[next];
        e->code = next;
        e->prefix = current->code;
        e->index = index;
        e->smaller = e->greater = e->extensions = NULL;
        *link = e;
        put_bits(current->code, code_size);
        if (next >= (1 << code_size)) ++code_size;
        if (next == kGifEncoderEntries) {
            put_bits(clear, code_size);
            for (int i = 0; i < clear; ++i) pool[i].extensions = NULL;
            code_size = kGifWriteCodeSize + 1;
            next = first_free;
        } else {
            ++next;
        }
        current = &pool[index];
    }
    put_bits(current->code, code_size);
    put_bits(end, code_size);
    finish_bits();
    IMG_FREE(pool);
    return 0;
}

int GifEncode(const uint32_t* pixels, int width, int height, const char* name)
{
    if (!pixels || width <= 0 || height <= 0 || width > 0xFFFF || height > 0xFFFF)
        return encode_error("premature end of data");
    uint16_t red[256], green[256], blue[256];
    memset(red, 0, sizeof red);
    memset(green, 0, sizeof green);
    memset(blue, 0, sizeof blue);
    uint8_t* indexes = med_cut_gen(pixels, width, height, 1, red, green, blue, kGifWriteColours, 0);
    if (!indexes) {
        messpost(IMS_FATAL, "GIF: Failed to create colour index from median cut.\n");
        return 1;
    }
    FILE* f = fopen(name, "wb");
    if (!f) {
        IMG_IMAGE_FREE(indexes);
        return 1;
    }
    uint8_t head[kGifSignatureBytes + kGifScreenBytes + 768 + 1 + kGifImageBytes + 1];
    uint8_t* p = head;
    memcpy(p, kGifSignature, kGifSignatureBytes);
    p += kGifSignatureBytes;
    img_put_le16(p, (uint32_t)width);
    img_put_le16(p + 2, (uint32_t)height);
    p[4] = kGifWrittenScreenFlags;
    p[5] = 0;
    p[6] = 0;
    p += kGifScreenBytes;
    /* Entries past the boxes stay black. */
    for (int i = 0; i < 256; ++i) {
        *p++ = (uint8_t)red[i];
        *p++ = (uint8_t)green[i];
        *p++ = (uint8_t)blue[i];
    }
    *p++ = kGifImageSeparator;
    memset(p, 0, 4);
    img_put_le16(p + 4, (uint32_t)width);
    img_put_le16(p + 6, (uint32_t)height);
    p[8] = 0;
    p += kGifImageBytes;
    *p++ = kGifWriteCodeSize;
    int failed = fwrite(head, 1, (size_t)(p - head), f) != (size_t)(p - head);

    enc.indexes = indexes;
    enc.width = width;
    enc.height = height;
    enc.countdown = (long)width * height;
    enc.pass = enc.interlaced = 0;
    enc.bitpos = 8;
    enc.file = f;
    enc.failed = 0;
    if (!failed) failed = lzw_encode();
    failed |= enc.failed;
    enc.bitpos = 8;
    enc.indexes = NULL;
    IMG_IMAGE_FREE(indexes);
    const uint8_t tail[2] = {0, kGifTrailer};
    if (!failed && fwrite(tail, 1, 2, f) != 2) failed = 1;
    if (ferror(f)) failed = 1;
    if (fclose(f) != 0) failed = 1;
    return failed ? 1 : 0;
}

/* ------------------------------------------------------------------------
 * Driver routines
 * ------------------------------------------------------------------------ */

static int GifOpenf(imghandle* h)
{
    gifinfo* g = (gifinfo*)IMG_CALLOC(1, sizeof *g);
    if (!g) return 0;
    int w = 0, ht = 0;
    g->pixels = GifDecode(h->name, &w, &ht);
    if (!g->pixels) {
        IMG_FREE(g);
        return 0;
    }
    h->width = w;
    h->height = ht;
    h->driverdata = g;
    return 1;
}

static int GifCreatef(imghandle* h)
{
    if (h->width <= 0 || h->height <= 0 || h->width > 0xFFFF || h->height > 0xFFFF) return 0;
    gifinfo* g = (gifinfo*)IMG_CALLOC(1, sizeof *g);
    if (!g) return 0;
    g->pixels = createbuffer(h->width, h->height);
    if (!g->pixels) {
        IMG_FREE(g);
        return 0;
    }
    h->driverdata = g;
    return 1;
}

static uint32_t* row_of(imghandle* h)
{
    gifinfo* g = (gifinfo*)h->driverdata;
    if (!g || !g->pixels || h->curline < 0 || h->curline >= h->height) return NULL;
    return g->pixels + (size_t)h->curline * (size_t)h->width;
}

static int GifReadl(imghandle* h)
{
    const uint32_t* row = row_of(h);
    if (!row) return 0;
    memcpy(h->line8, row, (size_t)h->width * 4);
    return 1;
}

static int GifReadl16(imghandle* h)
{
    const uint32_t* row = row_of(h);
    if (!row) return 0;
    img_widen(row, h->line16, (size_t)h->width);
    return 1;
}

static int GifWritel(imghandle* h)
{
    uint32_t* row = row_of(h);
    if (!row) return 0;
    memcpy(row, h->line8, (size_t)h->width * 4);
    return 1;
}

static int GifWritel16(imghandle* h)
{
    uint32_t* row = row_of(h);
    if (!row) return 0;
    img_narrow(h->line16, row, (size_t)h->width);
    return 1;
}

static int GifClosef(imghandle* h)
{
    gifinfo* g = (gifinfo*)h->driverdata;
    if (!g) return 0;
    /* The record goes whether the encoding succeeds or not. */
    int ok = h->mode != IMG_MODE_WRITE || GifEncode(g->pixels, h->width, h->height, h->name) == 0;
    if (g->pixels) IMG_IMAGE_FREE(g->pixels);
    IMG_FREE(g);
    h->driverdata = NULL;
    return ok;
}

static int GifReadb(imghandle* h)
{
    int w = 0, ht = 0;
    uint32_t* pixels = GifDecode(h->name, &w, &ht);
    if (!pixels) return 0;
    h->width = w;
    h->height = ht;
    h->line8 = pixels;
    return 1;
}

static int GifReadb16(imghandle* h)
{
    int w = 0, ht = 0;
    uint32_t* pixels = GifDecode(h->name, &w, &ht);
    return img_take_widened(h, pixels, w, ht);
}

static int GifWriteb(imghandle* h)
{
    return GifEncode(h->line8, h->width, h->height, h->name) == 0;
}

static int GifWriteb16(imghandle* h)
{
    uint32_t* narrow = img_narrowed_copy(h);
    if (!narrow) return 0;
    int ok = GifEncode(narrow, h->width, h->height, h->name) == 0;
    destroybuffer(narrow);
    return ok;
}

static int GifMakeSeek(imghandle* h)
{
    (void)h;
    return 1;
}

static int GifSeekTo(imghandle* h)
{
    (void)h;
    return 1;
}

const imgdriver kx_gif_driver = {
    GifOpenf, GifCreatef, GifReadl,   GifWritel,   GifReadl16, GifWritel16, GifClosef,
    GifReadb, GifWriteb,  GifReadb16, GifWriteb16, NULL,       GifMakeSeek, GifSeekTo,
};
