/*
 * GIF driver. A read handle decodes the file's first image (GIF87a or
 * GIF89a, extension blocks skipped) into a whole buffer at open and the line
 * routines copy rows out of it; every decoding and encoding keeps its own
 * state, so threads may read and write GIFs at once. A created handle
 * gathers rows in such a buffer and closing quantises it to 255 colours
 * (median cut) and writes the file in one go. The handle takes the size of
 * the image itself, which may differ from the logical screen's.
 */
#include <stdio.h>
#include <string.h>

#include "imgdrvutil.h"
#include "mediancut.h"

/* ---- byte layout ---- */
static const char kGifSignature[] = "GIF87a";      /* what we write */
static const char kGifSignature89[] = "GIF89a";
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
    /* One string pushes at most 4097 indexes before GifLzwRead ends the walk, so twice the table's
       length leaves room to spare. */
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

typedef struct gifdecoder {
    FILE* f;
    int screen_width, screen_height;
    uint8_t map[3][256];
    /* code reader */
    uint8_t buf[280];
    /* curbit is the next bit to read and lastbit the number of bits loaded, both counted from the
       start of buf. Once done is set, GifGetCode loads no more sub-blocks. */
    int curbit, lastbit, last_byte, done;
    /* string table */
    int prefix[kLzwTableSize];
    /* A string is its prefix code's string plus one index, the suffix; codes below clear_code are
       single indexes and their own suffix. */
    int suffix[kLzwTableSize];
    int stack[kLzwStackSize];
    int sp;
    /* max_code is the next free table slot. max_code_size is the value of max_code at which codes
       grow by a bit: 512 for 9-bit codes, then 1024. */
    int set_code_size, code_size, clear_code, end_code, max_code, max_code_size;
    /* oldcode is the previous code and firstcode the first index of its string; a new entry joins
       the previous string to the first index of the current one. */
    int firstcode, oldcode, fresh;
} gifdecoder;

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

/* Returns the next code_size bits, lowest bit first, or -1 once the data has run out. With reset
   set it just empties the bit buffer, so the first real call finds nothing loaded and fetches a
   sub-block. */
static int GifGetCode(gifdecoder* d, int code_size, int reset)
{
    if (reset) {
        d->curbit = d->lastbit = d->last_byte = 0;
        d->done = 0;
        return 0;
    }
    if (d->curbit + code_size >= d->lastbit) {
        if (d->done) {
            if (d->curbit >= d->lastbit) messpost(IMS_INFO, "GIF: Ran off the end of my bits\n");
            return -1;
        }
        /* Carry the last two bytes over: a code may straddle sub-blocks. */
        if (d->last_byte >= 2) {
            d->buf[0] = d->buf[d->last_byte - 2];
            d->buf[1] = d->buf[d->last_byte - 1];
        }
        int count = get_data_block(d->f, d->buf + 2);
        if (count <= 0) d->done = 1;
        if (count < 0) return -1;
        d->last_byte = 2 + count;
        /* The carried bytes take bits 0 to 15, so the position moves by 16 - lastbit. With lastbit
           2048 and curbit 2041, the 7 unread bits land at 9 to 15 and the new block follows at 16.
           On the first call 0 - 0 + 16 steps over the two bytes that nothing was carried into. */
        d->curbit = d->curbit - d->lastbit + 16;
        d->lastbit = (2 + count) * 8;
        if (d->curbit < 0) d->curbit = 0;
    }
    int code = 0;
    for (int i = d->curbit, j = 0; j < code_size; ++i, ++j)
        code |= ((d->buf[i / 8] >> (i % 8)) & 1) << j;
    d->curbit += code_size;
    return code;
}

/* Runs at the start and at a clear code. For a minimum code size of 8, codes go back to 9 bits,
   max_code to 258 and max_code_size to 512. */
static void reset_table(gifdecoder* d)
{
    for (int i = 0; i < kLzwTableSize; ++i) {
        d->prefix[i] = 0;
        d->suffix[i] = i < d->clear_code ? i : 0;
    }
    d->code_size = d->set_code_size + 1;
    d->max_code_size = 2 * d->clear_code;
    d->max_code = d->clear_code + 2;
    d->sp = 0;
}

/* The first code of a string: a plain index, or the end of the data. */
static int first_code(gifdecoder* d)
{
    int code;
    do {
        code = GifGetCode(d, d->code_size, 0);
    } while (code == d->clear_code);
    if (code == d->end_code) return -2;
    /* Codes above the end code cannot start a string. */
    if (code > d->end_code) return -1;
    d->firstcode = d->oldcode = code;
    return code;
}

/* Gives one pixel index for each call, or a negative number when there is none to give. The init
   call must come first. A code is unwound onto the stack, last index first, and the following
   calls pop it before another code is read. */
static int GifLzwRead(gifdecoder* d, int init, int min_code_size)
{
    if (init) {
        d->set_code_size = min_code_size;
        d->clear_code = 1 << min_code_size;
        d->end_code = d->clear_code + 1;
        reset_table(d);
        GifGetCode(d, 0, 1);
        d->fresh = 1;
        return 0;
    }
    /* The first code makes no table entry, as there is no previous string to extend, so it takes
       its own path. */
    if (d->fresh) {
        d->fresh = 0;
        return first_code(d);
    }
    if (d->sp > 0) return d->stack[--d->sp];
    int code;
    while ((code = GifGetCode(d, d->code_size, 0)) >= 0) {
        if (code == d->clear_code) {
            reset_table(d);
            return first_code(d);
        }
        if (code == d->end_code) {
            /* done means the terminator was already met while refilling; otherwise the remaining
               sub-blocks are skipped up to it. */
            if (d->done) return -2;
            uint8_t skip[256];
            int count;
            while ((count = get_data_block(d->f, skip)) > 0) {
            }
            if (count != 0) {
                messpost(IMS_INFO, "GIF: missing EOD in data stream.\n");
                return -3;
            }
            return -2;
        }
        /* The walk below uses up code, while oldcode needs the code as it was read. */
        const int incode = code;
        /* A code not in the table yet can be the entry about to be made: the previous string plus
           its own first index. With indexes 5 5 5 sent as 5, 258, the second code arrives while
           max_code is still 258; 5 is pushed, then oldcode 5 is unwound, giving 5 5. */
        if (code >= d->max_code) {
            d->stack[d->sp++] = d->firstcode;
            code = d->oldcode;
        }
        /* Every entry's prefix is an earlier code, so a walk longer than the
         * table can only come from a crafted file. */
        while (code >= d->clear_code) {
            if (code == d->prefix[code] || d->sp >= kLzwTableSize) {
                messpost(IMS_INFO, "GIF: Circular table entry! Burble!\n");
                return -1;
            }
            d->stack[d->sp++] = d->suffix[code];
            code = d->prefix[code];
        }
        d->stack[d->sp++] = d->firstcode = d->suffix[code];
        /* A full table takes no more entries, and codes stay at 12 bits until a clear code. */
        if (d->max_code < kLzwTableSize) {
            d->prefix[d->max_code] = d->oldcode;
            d->suffix[d->max_code] = d->firstcode;
            ++d->max_code;
            /* Filling slot 511 brings max_code to 512, which needs 10 bits, so the next code is
               read one bit wider. */
            if (d->max_code >= d->max_code_size && d->max_code_size < kLzwTableSize) {
                d->max_code_size *= 2;
                ++d->code_size;
            }
        }
        d->oldcode = incode;
        if (d->sp > 0) return d->stack[--d->sp];
    }
    return code;
}

/* A local map replaces the global one whole: the table is cleared first, so indexes past its last
   entry come out black. */
static int read_map(gifdecoder* d, int entries)
{
    memset(d->map, 0, sizeof d->map);
    for (int i = 0; i < entries; ++i) {
        uint8_t rgb[3];
        if (fread(rgb, 1, 3, d->f) != 3) {
            messpost(IMS_INFO, "GIF: Invalid colormap.\n");
            return 0;
        }
        for (int c = 0; c < 3; ++c) d->map[c][i] = rgb[c];
    }
    return 1;
}

static uint32_t* fail_decode(uint32_t* pixels, const char* message)
{
    if (message) messpost(IMS_INFO, "%s", message);
    if (pixels) IMG_IMAGE_FREE(pixels);
    return NULL;
}

/* The most pixels the rest of the stream can hold: every code takes at
 * least min_code_size + 1 bits and gives at most a table's length of
 * pixels. A header claiming more is refused before the buffer is made. */
static unsigned long long most_pixels(FILE* f, int min_code_size)
{
    /* The stream must stand just after the minimum code size here. With 100 bytes left and a
       minimum of 8, 800 / 9 = 88 codes of up to 4096 pixels allow 360448 pixels. */
    long here = ftell(f), size = img_stream_size(f);
    if (here < 0 || size < here) return 0;
    return (unsigned long long)(size - here) * 8 / (unsigned)(min_code_size + 1) * kLzwTableSize;
}

/* Reads the parts in file order, so each step relies on the stream position the one before it
   left. width and height are set just on success, and the caller owns the returned buffer. */
static uint32_t* decode(gifdecoder* d, int* width, int* height)
{
    FILE* f = d->f;
    char magic[kGifSignatureBytes];
    if (fread(magic, 1, sizeof magic, f) != sizeof magic) return fail_decode(NULL, "GIF: Error reading magic number\n");
    if (memcmp(magic, kGifSignature, kGifSignatureBytes) != 0 &&
        memcmp(magic, kGifSignature89, kGifSignatureBytes) != 0)
        return fail_decode(NULL, "GIF: bad magic number (version mismatch?)\n");
    uint8_t sd[kGifScreenBytes];
    if (fread(sd, 1, sizeof sd, f) != sizeof sd) return fail_decode(NULL, "GIF: error reading screen descriptor\n");
    d->screen_width = img_get_le16(sd);
    d->screen_height = img_get_le16(sd + 2);
    memset(d->map, 0, sizeof d->map);
    /* The size field n stands for 2 << n entries: 0 gives 2, 7 gives 256. */
    if ((sd[4] & kGifMapPresent) && !read_map(d, 2 << (sd[4] & kGifMapSizeMask))) return NULL;

    /* GIF89a's extensions (graphic control, comments, application data)
     * are skipped whole, sub-block by sub-block. */
    for (;;) {
        int c = fgetc(f);
        if (c == EOF) return fail_decode(NULL, "GIF: No image data -- EOF\n");
        if (c == kGifTrailer) return fail_decode(NULL, "GIF: No image in file\n");
        if (c == kGifExtension) {
            if (fgetc(f) == EOF) return fail_decode(NULL, "GIF: No extension function code -- EOF\n");
            for (;;) {
                int n = fgetc(f);
                if (n == EOF) return fail_decode(NULL, "GIF: EOF in extension\n");
                if (n == 0) break;
                uint8_t skip[256];
                if (fread(skip, 1, (size_t)n, f) != (size_t)n) return fail_decode(NULL, "GIF: EOF in extension.\n");
            }
            continue;
        }
        if (c == kGifImageSeparator) break;
        messpost(IMS_INFO, "GIF WARNING: Invalid character (wanted ,). Ignoring '%c'\n", c);
    }

    uint8_t id[kGifImageBytes];
    if (fread(id, 1, sizeof id, f) != sizeof id) return fail_decode(NULL, "GIF: Couldn't read left/top/width/height\n");
    const int w = img_get_le16(id + 4);
    const int h = img_get_le16(id + 6);
    const int flags = id[8];
    if ((flags & kGifMapPresent) && !read_map(d, 1 << ((flags & kGifMapSizeMask) + 1))) return NULL;
    /* The product is taken in 64 bits because 65535 x 65535 x 4 does not fit an int. 16384 x 16384
       comes to exactly the limit and is not refused by it. */
    if (!img_size_ok(w, h) || (unsigned long long)w * (unsigned long long)h * 4 > kGifMaxImageBytes)
        return fail_decode(NULL, "GIF: Bad image size.\n");
    int min_code_size = fgetc(f);
    if (min_code_size == EOF) return fail_decode(NULL, "GIF: Invalid image data -- EOF\n");
    if (min_code_size > kLzwMaxMinCodeSize) return fail_decode(NULL, "GIF: Bad code size.\n");
    if ((unsigned long long)w * (unsigned long long)h > most_pixels(f, min_code_size))
        return fail_decode(NULL, "GIF: File is too short for its image size.\n");
    uint32_t* pixels = createbuffer(w, h);
    if (!pixels) {
        messpost(IMS_FATAL, "GIF: cannot allocate image buffer.\n");
        return NULL;
    }
    GifLzwRead(d, 1, min_code_size);

    /* Interlaced images come in four passes: every 8th row from 0, every
     * 8th from 4, every 4th from 2, every 2nd from 1. */
    static const int pass_start[4] = {0, 4, 2, 1};
    static const int pass_step[4] = {8, 8, 4, 2};
    const int interlaced = (flags & kGifInterlaced) != 0;
    int pass = 0, y = 0, x = 0, complete = 0;
    while (!complete) {
        int index = GifLzwRead(d, 0, min_code_size);
        /* A file cut short or damaged is an error, not a picture padded
         * with black. */
        if (index < 0) return fail_decode(pixels, "GIF: Image data ends before the picture is complete.\n");
        /* The file stores the top row first and the buffer the bottom row first, hence h - 1 - y.
           Extensions were skipped, transparency with them, so each pixel gets 0xFF as its fourth
           value. */
        pixels[(size_t)(h - 1 - y) * w + x] =
            img_pack8(d->map[0][index & 0xFF], d->map[1][index & 0xFF], d->map[2][index & 0xFF], 0xFF);
        if (++x < w) continue;
        x = 0;
        if (!interlaced) {
            complete = ++y >= h;
            continue;
        }
        /* The next pass may start outside a short image, so passes are skipped until one fits.
           With 3 rows, row 0 steps to 8, pass 1 would start at 4, pass 2 gives row 2 and pass 3
           row 1: the order is 0, 2, 1. */
        y += pass_step[pass];
        while (y >= h && pass < 3) y = pass_start[++pass];
        complete = y >= h;
    }
    *width = w;
    *height = h;
    return pixels;
}

/* A null result covers a failed open, a lack of memory and a bad file alike. The decoder goes with
   the call; the pixels are the caller's to free. */
uint32_t* GifDecode(const char* name, int* width, int* height)
{
    gifdecoder* d = (gifdecoder*)IMG_CALLOC(1, sizeof *d);
    if (!d) return NULL;
    d->f = fopen(name, "rb");
    uint32_t* pixels = d->f ? decode(d, width, height) : NULL;
    if (d->f) fclose(d->f);
    IMG_FREE(d);
    return pixels;
}

/* ------------------------------------------------------------------------
 * Encoder
 * ------------------------------------------------------------------------ */

typedef struct lzwentry {
    int code;
    int prefix;
    int index;
    /* Strings that extend the same prefix by one index form a binary tree ordered by index, linked
       by smaller and greater; extensions is the root of the tree for strings one index longer. */
    struct lzwentry* smaller;
    struct lzwentry* greater;
    struct lzwentry* extensions;
} lzwentry;

typedef struct gifencoder {
    const uint8_t* indexes;
    int width, height;
    long countdown;
    int column, row;
    int pass, interlaced;
    uint8_t block[256];
    /* The next bit to fill in block, counted from the length byte, so an empty block stands at 8. */
    int bitpos;
    FILE* file;
    int failed;
} gifencoder;

static int GifGetPixel(const gifencoder* e, int x, int y)
{
    return e->indexes[(size_t)(e->height - 1 - y) * e->width + x];
}

static void flush_block(gifencoder* e, int bytes)
{
    /* A length of 0 would mark the end of the image data, so an empty block is not written. */
    if (bytes <= 0) return;
    e->block[0] = (uint8_t)bytes;
    if (fwrite(e->block, 1, (size_t)bytes + 1, e->file) != (size_t)bytes + 1) e->failed = 1;
}

static void put_bits(gifencoder* e, int code, int size)
{
    for (int i = 0; i < size; ++i) {
        /* With bitpos 2032 and 9 bits to go, 2041 passes 2040, so 2032 / 8 - 1 = 253 data bytes go
           out and the whole code opens the next block. From 2035, 5 bits fill the last byte and 4
           move on. */
        if (e->bitpos % 8 == 0 && e->bitpos + (size - i) > kGifBlockBits) {
            /* The code does not fit the sub-block: what is whole goes out,
             * the rest continues in a fresh one. */
            flush_block(e, e->bitpos / 8 - 1);
            e->bitpos = 8;
        }
        int byte = e->bitpos / 8, bit = e->bitpos % 8;
        /* block is reused after a flush, so each byte is zeroed before its first bit is set. */
        if (bit == 0) e->block[byte] = 0;
        if ((code >> i) & 1) e->block[byte] |= (uint8_t)(1 << bit);
        ++e->bitpos;
    }
}

static void finish_bits(gifencoder* e)
{
    int bit = e->bitpos % 8;
    if (bit) {
        /* The unused high bits are padded with ones; with 3 bits used, 0xF8 is merged in. */
        e->block[e->bitpos / 8] |= (uint8_t)(0xFF << bit);
        e->bitpos += 8 - bit;
    }
    flush_block(e, e->bitpos / 8 - 1);
    e->bitpos = 8;
}

/* The encoder's internal failures fail the write; the library never ends
 * the process. */
static int encode_error(const char* what)
{
    messpost(IMS_FATAL, "GIF: Internal error: %s\n", what);
    return 1;
}

/* Follows the longest string already in the tree, writes its code, records that string plus the
   next index as a new entry and starts again from that index. */
static int lzw_encode(gifencoder* e)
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
    put_bits(e, clear, code_size);
    long remaining = (long)e->width * e->height;
    if (remaining <= 0) {
        IMG_FREE(pool);
        return encode_error("premature end of data");
    }
    e->column = e->row = 0;
    lzwentry* current = &pool[GifGetPixel(e, 0, 0)];
    long done = 1;
    while (done < remaining) {
        int x = (int)(done % e->width), y = (int)(done / e->width);
        int index = GifGetPixel(e, x, y);
        ++done;
        /* Search the extensions of the current string for this index. */
        lzwentry** link = &current->extensions;
        while (*link && (*link)->index != index) link = index < (*link)->index ? &(*link)->smaller : &(*link)->greater;
        /* A longer string is known, so nothing is written yet. Otherwise link is the empty pointer
           where the new entry belongs. */
        if (*link) {
            current = *link;
            continue;
        }
        lzwentry* entry = &pool[next];
        entry->code = next;
        entry->prefix = current->code;
        entry->index = index;
        entry->smaller = entry->greater = entry->extensions = NULL;
        *link = entry;
        put_bits(e, current->code, code_size);
        /* A decoder makes each entry one code later than this loop does, so codes widen when entry
           512 is made here, not 511; the code that follows then has 10 bits on both sides. */
        if (next >= (1 << code_size)) ++code_size;
        if (next == kGifEncoderEntries) {
            put_bits(e, clear, code_size);
            /* Cutting the links from the 256 roots drops the whole tree; deeper entries are reset
               when they are handed out again. */
            for (int i = 0; i < clear; ++i) pool[i].extensions = NULL;
            code_size = kGifWriteCodeSize + 1;
            next = first_free;
        } else {
            ++next;
        }
        /* The index that broke the string begins the next one, since the code just written did not
           cover it. */
        current = &pool[index];
    }
    put_bits(e, current->code, code_size);
    put_bits(e, end, code_size);
    finish_bits(e);
    IMG_FREE(pool);
    return 0;
}

/* Quantises before it opens the file, so a failure there leaves an existing file alone. Returns 0
   on success and 1 on failure, the reverse of the driver routines. */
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
    /* 6 + 7 + 768 + 1 + 9 + 1 = 792 bytes, filled exactly by the steps below. */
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
    /* No local map and no interlacing, which matches lzw_encode's plain top-down walk. */
    p[8] = 0;
    p += kGifImageBytes;
    *p++ = kGifWriteCodeSize;
    int failed = fwrite(head, 1, (size_t)(p - head), f) != (size_t)(p - head);

    /* bitpos must start at 8, past the length byte; the fields not named here start at zero. */
    gifencoder state = {.indexes = indexes, .width = width, .height = height, .bitpos = 8, .file = f};
    gifencoder* e = &state;
    e->countdown = (long)width * height;
    if (!failed) failed = lzw_encode(e);
    failed |= e->failed;
    IMG_IMAGE_FREE(indexes);
    /* An empty sub-block closes the image data, then the trailer closes the file. */
    const uint8_t tail[2] = {0, kGifTrailer};
    if (!failed && fwrite(tail, 1, 2, f) != 2) failed = 1;
    if (ferror(f)) failed = 1;
    /* Buffered bytes may be written as late as fclose, so its result counts too. */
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
    /* Set just on success, so a failed open leaves the handle without a new record. */
    h->driverdata = g;
    return 1;
}

static int GifCreatef(imghandle* h)
{
    /* The file's size fields have 16 bits, so a larger image is refused before any row is
       gathered. */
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

/* curline 0 is the bottom row, as the buffer is stored. The null for a missing buffer or a row
   outside the image becomes a 0 from the line routines. */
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
    /* curline is left as it is, so moving to the next row is up to the caller. */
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

/* For a write handle this is where the file is made, so a 0 can mean that the image was not saved.
   A second close finds no record and also returns 0. */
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
    /* The decoded buffer passes to the handle here and is not freed by this routine. */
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
    /* The narrowed copy belongs to this routine and goes whether or not the encoding succeeded. */
    destroybuffer(narrow);
    return ok;
}

/* The whole image is in memory and row_of finds a row from curline, so seeking needs no
   preparation. */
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

/* The entries are matched by position, so their order must follow imgdriver's fields. The routines
   listed are static and reached through this table. */
const imgdriver kx_gif_driver = {
    GifOpenf, GifCreatef, GifReadl,   GifWritel,   GifReadl16, GifWritel16, GifClosef,
    GifReadb, GifWriteb,  GifReadb16, GifWriteb16, NULL,       GifMakeSeek, GifSeekTo,
};
