/*
 * Pixar picture files: a 512-byte little-endian header, a table of tiles
 * and, per tile, a chain of fixed-size blocks holding run-length packets or
 * raw pixels of any subset of red, green, blue and alpha. Written files are
 * one RGBA tile in 8192-byte blocks of run and dump packets.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "imgdrvutil.h"
#include "imgio_internal.h"

/* Header layout. */
enum {
    kPxrHeaderBytes = 512,
    kPxrMagic = 0xE880,
    kPxrOffMagic = 0,
    kPxrOffLabel = 6,
    kPxrLabelEnd = 251,        /* label bytes 6..250, then a NUL */
    kPxrLabelShown = 59,
    kPxrOffHeight = 416,
    kPxrOffWidth = 418,
    kPxrOffTileHeight = 420,
    kPxrOffTileWidth = 422,
    kPxrOffMask = 424,
    kPxrOffStorage = 426,
    kPxrOffBlockSize = 428,
    kPxrOffFlag430 = 430,
    kPxrOffSpaces = 452,
    kPxrSpaceCount = 27,
    kPxrTileEntryBytes = 8,
    kPxrOffTileLength = 516    /* length of the only tile of a written file */
};

/* Channel mask bits and storage kinds. */
enum {
    kPxrRed = 8,
    kPxrGreen = 4,
    kPxrBlue = 2,
    kPxrAlpha = 1,
    kPxrEncoded = 0,
    kPxrRaw = 2
};

/* Packet opcodes, in the top four bits of a packet's word. */
enum {
    kOpEnd = 0,
    kOpFullDump = 1,
    kOpFullRun = 2,
    kOpPartDump = 3,
    kOpPartRun = 4
};

/* Limits of the writer. The bound on runs works out as (8192 - 3) / 5 = 1637: that many take 2 + 5
   * 1637 = 8187 bytes, while 1638 would need 8193 with the spare byte. */
enum {
    kPxrWriteBlock = 8192,
    kPxrMaxRun = 127,          /* pixels in one run or one dump */
    /* Runs in one opcode-2 packet: 5 bytes a run plus the word must leave a
     * spare byte in a whole block, as every packet does. */
    kPxrMaxRunsPerPacket = (kPxrWriteBlock - 3) / 5,
    kPlanRun = 1,
    kPlanDump = 2
};

/* Every tile keeps one block in memory; a header whose tiles and block size
 * would ask for more than this in all is refused. */
static const long long kPxrMaxBlockMemory = 1LL << 28;

/* State of one tile. cursor moves through block up to end, which stays fixed. Tiles advance
   independently of each other, so a picture line can be put together from several. */
typedef struct pixartile {
    int disk;
    /* Taken from the tile table when reading; when writing, the bytes of the blocks flushed so
       far. */
    int length;
    long next;                 /* file position of the tile's next block */
    unsigned char* block;
    unsigned char* cursor;
    unsigned char* end;
} pixartile;

/* One entry of the plan that plan_line makes. first points into the line itself, so the pixels
   must stay unchanged until the packet is written. */
typedef struct pixarpacket {
    uint16_t kind;
    uint16_t count;
    const uint32_t* first;
} pixarpacket;

/* Where the data of a line begins. PixarMakeSeek records it and PixarSeekTo restores the tile from
   it. */
typedef struct pixarseek {
    int block;                 /* file offset of the block */
    int pos;                   /* packet position within it */
} pixarseek;

/* State of one open file, kept in the handle's driverdata. plan and convline exist when writing,
   scratch when reading, index after PixarMakeSeek; the others stay null from calloc, and
   PixarWritel tests plan to turn away a handle opened for reading. */
typedef struct pixarinfo {
    FILE* f;
    unsigned char header[kPxrHeaderBytes];
    int storage;
    unsigned mask;
    int channels;
    int tilewidth, tileheight, blocksize;
    int tilecount, across, down;
    pixartile* tiles;
    int firsttile;
    pixarpacket* plan;
    uint32_t* convline;
    pixarseek* index;
    unsigned char* scratch;    /* decoded line: R, G, B, A bytes a pixel */
} pixarinfo;

static int channel_count(unsigned mask)
{
    return !!(mask & kPxrRed) + !!(mask & kPxrGreen) + !!(mask & kPxrBlue) + !!(mask & kPxrAlpha);
}

/* Serves a half-finished open as well as PixarClosef, so tilecount must not be larger than the
   number of entries in tiles. */
static void free_state(pixarinfo* p)
{
    if (!p) return;
    if (p->f) fclose(p->f);
    if (p->tiles) {
        for (int i = 0; i < p->tilecount; ++i) IMG_FREE(p->tiles[i].block);
        IMG_FREE(p->tiles);
    }
    IMG_FREE(p->plan);
    IMG_FREE(p->convline);
    IMG_FREE(p->index);
    IMG_FREE(p->scratch);
    IMG_FREE(p);
}

/* ------------------------------------------------------------------------
 * Reading
 * ------------------------------------------------------------------------ */

static int load_block(pixarinfo* p, pixartile* t)
{
    /* The tiles share one stream, and loading another tile has moved it, so the position is set
       for each block. */
    if (fseek(p->f, t->next, SEEK_SET) != 0) return 0;
    if (fread(t->block, 1, (size_t)p->blocksize, p->f) != (size_t)p->blocksize) return 0;
    /* From here next - blocksize is the place the block came from, which PixarMakeSeek relies on.
       The blocks of a tile lie one behind the other in the file. */
    t->next += p->blocksize;
    t->cursor = t->block;
    return 1;
}

/* Reads the header, the tile table and the first block of every tile, so that decoding can start
   at once. The handle is filled in last; on failure the state is freed and the handle left as it
   was. */
static int PixarOpenf(imghandle* h)
{
    pixarinfo* p = (pixarinfo*)IMG_CALLOC(1, sizeof *p);
    if (!p) return 0;
    p->f = fopen(h->name, "r");
    if (!p->f || fread(p->header, 1, kPxrHeaderBytes, p->f) != kPxrHeaderBytes) goto fail;
    const unsigned char* hd = p->header;
    if (img_get_le32(hd + kPxrOffMagic) != kPxrMagic) goto fail;
    int height = (int16_t)img_get_le16(hd + kPxrOffHeight);
    int width = (int16_t)img_get_le16(hd + kPxrOffWidth);
    /* Read as signed 16-bit numbers: 0x8000 and above turn negative and fail the test below. */
    p->tileheight = (int16_t)img_get_le16(hd + kPxrOffTileHeight);
    p->tilewidth = (int16_t)img_get_le16(hd + kPxrOffTileWidth);
    p->mask = img_get_le16(hd + kPxrOffMask);
    p->storage = (int16_t)img_get_le16(hd + kPxrOffStorage);
    p->blocksize = (int16_t)img_get_le16(hd + kPxrOffBlockSize);
    /* The tiling divides by the tile size and every packet needs a word. */
    if (!img_size_ok(width, height) || p->tilewidth < 1 || p->tileheight < 1 || p->blocksize < 2) goto fail;
    p->channels = channel_count(p->mask);
    /* Rounds up: a width of 100 with tiles of 64 gives 99 / 64 + 1 = 2 across. */
    p->across = (width - 1) / p->tilewidth + 1;
    p->down = (height - 1) / p->tileheight + 1;
    if (p->across < 1) p->across = 1;
    if (p->down < 1) p->down = 1;
    /* Both factors can reach 32767, so 64 bits are needed for the byte counts worked out from
       this. */
    long long count = (long long)p->across * p->down;
    long size = img_stream_size(p->f);
    /* The table has to fit in the file before memory is taken for it. */
    if (size < 0 || kPxrHeaderBytes + count * kPxrTileEntryBytes > size) goto fail;
    if (count * p->blocksize > kPxrMaxBlockMemory) goto fail;
    p->tiles = (pixartile*)IMG_CALLOC((size_t)count, sizeof *p->tiles);
    if (!p->tiles) goto fail;
    /* Set once tiles exists, since free_state walks this many entries. */
    p->tilecount = (int)count;
    /* The table is read to its end before a block is loaded, because load_block moves the stream
       away from it. */
    for (int i = 0; i < p->tilecount; ++i) {
        unsigned char e[kPxrTileEntryBytes];
        if (fread(e, 1, sizeof e, p->f) != sizeof e) goto fail;
        p->tiles[i].disk = (int32_t)img_get_le32(e);
        p->tiles[i].length = (int32_t)img_get_le32(e + 4);
    }
    for (int i = 0; i < p->tilecount; ++i) {
        pixartile* t = &p->tiles[i];
        if (t->disk < 0) goto fail;
        t->block = (unsigned char*)IMG_MALLOC((size_t)p->blocksize);
        if (!t->block) goto fail;
        t->end = t->block + p->blocksize;
        t->next = t->disk;
        if (!load_block(p, t)) goto fail;
    }
    p->scratch = (unsigned char*)IMG_CALLOC((size_t)width + 1, 4);
    if (!p->scratch) goto fail;
    h->width = width;
    h->height = height;
    h->driverdata = p;
    return 1;
fail:
    free_state(p);
    return 0;
}

/* One channel byte of the current block, or -1 at its end: a packet body
 * never runs on into the next block. */
static int take(pixartile* t)
{
    if (t->cursor >= t->end) return -1;
    return *t->cursor++;
}

/* Reads the colour bytes the mask names into rgba (absent ones keep what
 * they hold); alpha too when with_alpha. 0 when the block ends first. */
static int take_pixel(const pixarinfo* p, pixartile* t, unsigned char rgba[4], int with_alpha)
{
    /* The order of the channels in the file. A pixel takes one byte for each of these bits set in
       the mask: with mask 14 it has red, green and blue, and alpha stays at the caller's value. */
    static const unsigned bits[4] = {kPxrRed, kPxrGreen, kPxrBlue, kPxrAlpha};
    for (int c = 0; c < (with_alpha ? 4 : 3); ++c) {
        if (!(p->mask & bits[c])) continue;
        int v = take(t);
        if (v < 0) return 0;
        rgba[c] = (unsigned char)v;
    }
    return 1;
}

/* Repeats one pixel and moves the caller's line position on. Callers go on taking a packet's bytes
   after the line is full, so the cursor still ends at the next packet. */
static void put(unsigned char* line, int width, int* i, const unsigned char rgba[4], int repeat)
{
    /* Pixels a packet covers beyond the line are dropped. */
    for (int r = 0; r < repeat && *i < width; ++r, ++*i) memcpy(line + (size_t)*i * 4, rgba, 4);
}

/* Decodes one packet (or one raw pixel) of tile t into line from pixel *i. */
static int decode_unit(pixarinfo* p, pixartile* t, unsigned char* line, int width, int* i)
{
    /* What channels absent from the mask are left with: black and opaque. */
    unsigned char px[4] = {0, 0, 0, 255};
    if (p->storage == kPxrRaw) {
        if (!take_pixel(p, t, px, 1)) return 0;
        put(line, width, i, px, 1);
        if (t->cursor >= t->end && !load_block(p, t)) return 0;
        return 1;
    }
    if (p->storage != kPxrEncoded) return 0;
    /* A packet word does not straddle blocks, so a single byte left at the end is passed over. */
    if (t->end - t->cursor < 2 && !load_block(p, t)) return 0;
    unsigned word = img_get_le16(t->cursor);
    t->cursor += 2;
    /* Opcode in the top four bits, count less one in the other twelve: 0x2004 is five runs, 0x1002
       a dump of three pixels. */
    int op = (int)(word >> 12);
    int n = (int)(word & 0xFFF) + 1;
    switch (op) {
    case kOpEnd:
        /* Gives up the rest of the block without producing a pixel; the check after the switch
           then loads the next one. The zeros behind the packets of a written block read as this
           opcode. */
        t->cursor = t->end;
        break;
    case kOpFullDump:
        for (int k = 0; k < n; ++k) {
            if (!take_pixel(p, t, px, 1)) return 0;
            put(line, width, i, px, 1);
        }
        break;
    case kOpFullRun:
        for (int k = 0; k < n; ++k) {
            int c = take(t);
            if (c < 0 || !take_pixel(p, t, px, 1)) return 0;
            /* The count byte is one less than the run: 126 stands for 127 pixels. */
            put(line, width, i, px, c + 1);
        }
        break;
    case kOpPartDump:
    case kOpPartRun:
        /* These two packets carry a single alpha byte, ahead of the colours, that holds for all
           their pixels. */
        if (p->mask & kPxrAlpha) {
            int a = take(t);
            if (a < 0) return 0;
            px[3] = (unsigned char)a;
        }
        for (int k = 0; k < n; ++k) {
            /* A dump has no count bytes; 0 makes each of its pixels appear once. */
            int c = op == kOpPartRun ? take(t) : 0;
            if (c < 0 || !take_pixel(p, t, px, 0)) return 0;
            put(line, width, i, px, c + 1);
        }
        break;
    default:
        break;   /* unknown opcodes are the word alone */
    }
    /* Moving on as soon as the block is used up means that between lines the cursor points at a
       byte that can be read, which is the kind of position PixarMakeSeek stores. */
    if (t->cursor >= t->end && !load_block(p, t)) return 0;
    return 1;
}

/* Decodes line curline into the scratch line (R, G, B, A bytes). */
static int read_scratch(imghandle* h, pixarinfo* p)
{
    int first = (h->curline / p->tileheight) * p->across;
    int width = h->width;
    memset(p->scratch, 0, (size_t)width * 4);
    int i = 0;
    while (i < width) {
        /* A packet can cover many pixels, so the tile is worked out again from the position
           reached. */
        int tile = first + i / p->tilewidth;
        if (tile >= p->tilecount) return 0;
        if (!decode_unit(p, &p->tiles[tile], p->scratch, width, &i)) return 0;
    }
    /* A file with red alone is treated as grey: the value is copied to green and blue. */
    if (p->mask == kPxrRed)
        for (int x = 0; x < width; ++x) {
            unsigned char* px = p->scratch + (size_t)x * 4;
            px[1] = px[2] = px[0];
            px[3] = 255;
        }
    return 1;
}

static int PixarReadl(imghandle* h)
{
    pixarinfo* p = (pixarinfo*)h->driverdata;
    if (!p || !p->tiles || !read_scratch(h, p)) return 0;
    for (int x = 0; x < h->width; ++x) {
        const unsigned char* px = p->scratch + (size_t)x * 4;
        h->line8[x] = (uint32_t)px[0] | (uint32_t)px[1] << 8 | (uint32_t)px[2] << 16 | (uint32_t)px[3] << 24;
    }
    return 1;
}

static int PixarReadl16(imghandle* h)
{
    pixarinfo* p = (pixarinfo*)h->driverdata;
    if (!p || !p->tiles || !read_scratch(h, p)) return 0;
    /* Times 257 puts the byte into both halves, so 0 stays 0 and 255 becomes 65535. */
    for (size_t k = 0; k < (size_t)h->width * 4; ++k) h->line16[k] = (uint16_t)(p->scratch[k] * 257);
    return 1;
}

/* ------------------------------------------------------------------------
 * Writing
 * ------------------------------------------------------------------------ */

static int PixarCreatef(imghandle* h)
{
    /* The header's sizes are read back as signed 16-bit numbers, so 32767 is the largest that
       survives. */
    if (h->width < 0 || h->height < 0 || h->width > 32767 || h->height > 32767) return 0;
    pixarinfo* p = (pixarinfo*)IMG_CALLOC(1, sizeof *p);
    if (!p) return 0;
    p->f = fopen(h->name, "w+");
    if (!p->f) goto fail;
    p->tilewidth = h->width;
    p->tileheight = h->height;
    p->mask = 0xff;
    p->channels = 4;
    p->storage = kPxrEncoded;
    p->blocksize = kPxrWriteBlock;
    p->across = p->down = p->tilecount = 1;
    /* A plan needs at most one entry a pixel. */
    p->plan = (pixarpacket*)IMG_CALLOC((size_t)h->width + 1, sizeof *p->plan);
    p->convline = (uint32_t*)IMG_CALLOC((size_t)h->width + 1, sizeof *p->convline);
    p->tiles = (pixartile*)IMG_CALLOC(1, sizeof *p->tiles);
    if (!p->plan || !p->convline || !p->tiles) goto fail;
    pixartile* t = &p->tiles[0];
    t->block = (unsigned char*)IMG_CALLOC(1, kPxrWriteBlock);
    if (!t->block) goto fail;
    t->cursor = t->block;
    t->end = t->block + kPxrWriteBlock;
    /* The header and the tile table take up the first 8192 bytes of the file, and the tile's
       blocks follow. */
    t->disk = kPxrWriteBlock;
    t->next = kPxrWriteBlock;

    unsigned char* hd = p->header;
    memset(hd, 0, sizeof p->header);
    img_put_le32(hd + kPxrOffMagic, kPxrMagic);
    memset(hd + kPxrOffLabel, ' ', kPxrLabelEnd - kPxrOffLabel);
    time_t now = time(NULL);
    const char* when = ctime(&now);
    /* The size given lets the closing NUL fall no further than offset 251. ctime ends its text
       with a newline, and so does the substitute. */
    snprintf((char*)hd + kPxrOffLabel, kPxrLabelEnd - kPxrOffLabel + 1, "Written by imgio on %s", when ? when : "\n");
    hd[kPxrLabelEnd] = 0;
    img_put_le16(hd + kPxrOffHeight, (unsigned)h->height);
    img_put_le16(hd + kPxrOffWidth, (unsigned)h->width);
    img_put_le16(hd + kPxrOffTileHeight, (unsigned)h->height);
    img_put_le16(hd + kPxrOffTileWidth, (unsigned)h->width);
    img_put_le16(hd + kPxrOffMask, 15);
    img_put_le16(hd + kPxrOffStorage, kPxrEncoded);
    img_put_le16(hd + kPxrOffBlockSize, kPxrWriteBlock);
    img_put_le16(hd + kPxrOffFlag430, 1);
    memset(hd + kPxrOffSpaces, ' ', kPxrSpaceCount);

    unsigned char first[kPxrWriteBlock];
    memset(first, 0, sizeof first);
    memcpy(first, hd, kPxrHeaderBytes);
    /* The only table entry: the tile's address, then a length of 0 that PixarClosef overwrites, at
       offset 512 + 4 = 516. */
    img_put_le32(first + kPxrHeaderBytes, kPxrWriteBlock);
    img_put_le32(first + kPxrHeaderBytes + 4, 0);
    if (fwrite(first, 1, sizeof first, p->f) != sizeof first) goto fail;
    h->driverdata = p;
    return 1;
fail:
    free_state(p);
    return 0;
}

/* Splits a line into runs of equal pixels and dumps between them. */
static int plan_line(pixarpacket* plan, const uint32_t* line, int width)
{
    /* The entries cover the line without gaps. A A A B C C becomes a run of 3 and a dump of 3: the
       last two equal pixels are too few to end a dump, though a pair where an entry starts does
       make a run. */
    int n = 0, x = 0;
    while (x < width) {
        int r = width - x;
        int len = 1;
        if (r >= 2 && line[x + 1] == line[x]) {
            len = 2;
            while (len < r && len < kPxrMaxRun && line[x + len] == line[x]) ++len;
            plan[n].kind = kPlanRun;
        } else {
            /* A dump stops before three equal pixels, which a run codes
             * better; the test needs three pixels left to look at. */
            while (len < r && len < kPxrMaxRun) {
                int y = x + len;
                if (width - y >= 3 && line[y] == line[y + 1] && line[y] == line[y + 2]) break;
                ++len;
            }
            plan[n].kind = kPlanDump;
        }
        plan[n].count = (uint16_t)len;
        plan[n].first = line + x;
        ++n;
        x += len;
    }
    return n;
}

static int flush_block(pixarinfo* p, pixartile* t)
{
    /* Written where the stream stands, without a seek. PixarCreatef leaves it at the tile's first
       block, so nothing may move it before PixarClosef. */
    if (fwrite(t->block, 1, kPxrWriteBlock, p->f) != kPxrWriteBlock) return 0;
    t->length += kPxrWriteBlock;
    t->next += kPxrWriteBlock;
    /* Needed because space left unused behind the next packets must read as the end opcode, not as
       old pixels. */
    memset(t->block, 0, kPxrWriteBlock);
    t->cursor = t->block;
    return 1;
}

/* Makes room for a packet of size bytes, keeping one byte spare. */
static int room_for(pixarinfo* p, pixartile* t, int size)
{
    /* A packet is not split, so size + 1 may not exceed a block. Without the spare byte the last
       packet of a file could bring the reader's cursor to the block's end, and decode_unit would
       then fail trying to load a block that does not exist. */
    if (t->end - t->cursor < size + 1) return flush_block(p, t);
    return 1;
}

static void put_pixel_bytes(pixartile* t, uint32_t v)
{
    /* Red is in the low byte, so little-endian order gives red, green, blue, alpha, as take_pixel
       expects them. */
    img_put_le32(t->cursor, v);
    t->cursor += 4;
}

/* Codes line8 into the tile's current block, which is carried over from line to line, so the lines
   must come in file order. Nothing reaches the disk until a block is full or the file is closed. */
static int PixarWritel(imghandle* h)
{
    pixarinfo* p = (pixarinfo*)h->driverdata;
    if (!p || !p->plan) return 0;
    pixartile* t = &p->tiles[0];
    int n = plan_line(p->plan, h->line8, h->width);
    for (int e = 0; e < n;) {
        if (p->plan[e].kind == kPlanRun) {
            int k = 1;
            while (e + k < n && p->plan[e + k].kind == kPlanRun && k < kPxrMaxRunsPerPacket) ++k;
            if (!room_for(p, t, 5 * k + 2)) return 0;
            /* Neighbouring runs share one word: two runs give 0x2001 and two groups of five bytes,
               12 bytes in all. A dump gets a packet of its own. */
            img_put_le16(t->cursor, 0x2000u | (unsigned)(k - 1));
            t->cursor += 2;
            for (int j = 0; j < k; ++j) {
                *t->cursor++ = (unsigned char)(p->plan[e + j].count - 1);
                put_pixel_bytes(t, p->plan[e + j].first[0]);
            }
            e += k;
        } else {
            int m = p->plan[e].count;
            if (!room_for(p, t, 4 * m + 2)) return 0;
            img_put_le16(t->cursor, 0x1000u | (unsigned)(m - 1));
            t->cursor += 2;
            for (int j = 0; j < m; ++j) put_pixel_bytes(t, p->plan[e].first[j]);
            ++e;
        }
    }
    return 1;
}

static int PixarWritel16(imghandle* h)
{
    pixarinfo* p = (pixarinfo*)h->driverdata;
    if (!p || !p->convline) return 0;
    img_narrow(h->line16, p->convline, (size_t)h->width);
    /* PixarWritel takes its pixels from line8, so the narrowed line is lent to it there and the
       caller's pointer put back whether or not the write worked. */
    uint32_t* caller = h->line8;
    h->line8 = p->convline;
    int ok = PixarWritel(h);
    h->line8 = caller;
    return ok;
}

static int PixarClosef(imghandle* h)
{
    pixarinfo* p = (pixarinfo*)h->driverdata;
    if (!p) return 0;
    int ok = 1;
    if (h->mode == IMG_MODE_WRITE && p->tiles) {
        pixartile* t = &p->tiles[0];
        int used = (int)(t->cursor - t->block);
        int length = t->length;
        if (used > 0) {
            /* The last block is written whole, but the length counts its used bytes alone: two
               flushed blocks and 100 bytes give 2 * 8192 + 100 = 16484. */
            length += used;
            ok = fwrite(t->block, 1, kPxrWriteBlock, p->f) == kPxrWriteBlock;
        }
        unsigned char b[4];
        img_put_le32(b, (uint32_t)length);
        ok = ok && fseek(p->f, kPxrOffTileLength, SEEK_SET) == 0 && fwrite(b, 1, 4, p->f) == 4;
        /* Buffered data can still fail to reach the file here, so the result counts. Clearing f
           afterwards keeps free_state from closing it twice. */
        ok = (fclose(p->f) == 0) && ok;
        p->f = NULL;
    }
    free_state(p);
    h->driverdata = NULL;
    return ok;
}

/* ------------------------------------------------------------------------
 * Whole images
 * ------------------------------------------------------------------------ */

static int PixarReadb(imghandle* h)
{
    return img_read_whole(h, 0, PixarOpenf, PixarReadl, PixarClosef, 1);
}

static int PixarReadb16(imghandle* h)
{
    return img_read_whole(h, 1, PixarOpenf, PixarReadl16, PixarClosef, 1);
}

static int PixarWriteb(imghandle* h)
{
    return img_write_whole(h, 0, PixarCreatef, PixarWritel, PixarClosef);
}

static int PixarWriteb16(imghandle* h)
{
    return img_write_whole(h, 1, PixarCreatef, PixarWritel16, PixarClosef);
}

/* ------------------------------------------------------------------------
 * Header summary and seeking
 * ------------------------------------------------------------------------ */

static int PixarSheader(imghandle* h)
{
    pixarinfo* p = (pixarinfo*)h->driverdata;
    if (!p) return 0;
    char label[kPxrLabelShown + 1];
    memcpy(label, p->header + kPxrOffLabel, kPxrLabelShown);
    /* The 59 bytes copied need not contain a NUL. */
    label[kPxrLabelShown] = '\0';
    messpost(IMS_INFO, "\nPIXAR Specific Image Information.\n");
    messpost(IMS_INFO, "=================================\n");
    messpost(IMS_INFO, "     Label: %s\n", label);
    messpost(IMS_INFO, " Tile size: %d x %d\n", p->tilewidth, p->tileheight);
    messpost(IMS_INFO, "     Tiles: %d x %d = %d\n", p->across, p->down, p->tilecount);
    messpost(IMS_INFO, "Block size: %d bytes.\n", p->blocksize);
    messpost(IMS_INFO, "  Channels: %d (0x%2.2x)\n", p->channels, p->mask);
    /* A file being written gets its final tile length in PixarClosef, so the tiles are listed when
       reading only. */
    if (h->mode == IMG_MODE_READ)
        for (int i = 0; i < p->tilecount; ++i) {
            messpost(IMS_INFO, "Tile %d ...\n", i + 1);
            messpost(IMS_INFO, "Disk address: %d\n", p->tiles[i].disk);
            messpost(IMS_INFO, "      Length: %d bytes.\n", p->tiles[i].length);
        }
    return 1;
}

static int PixarMakeSeek(imghandle* h)
{
    pixarinfo* p = (pixarinfo*)h->driverdata;
    if (!p || h->mode != IMG_MODE_READ) return 0;
    /* The index has room for one position a line, but a line across several tiles would need one
       for each. */
    if (p->tilecount != 1) {
        messpost(IMS_INFO, "PIXAR: Sorry, I can only make 1 tile images seekable.\n");
        return 0;
    }
    if (p->storage != kPxrEncoded && p->storage != kPxrRaw) return 0;
    pixarseek* index = (pixarseek*)IMG_CALLOC((size_t)h->height + 1, sizeof *index);
    if (!index) return 0;
    pixartile* t = &p->tiles[0];
    /* Decodes the whole image into scratch to find out where the lines begin. The walk starts
       wherever the tile stands, so it has to come before the first line is read. */
    for (int line = 0; line < h->height; ++line) {
        index[line].block = (int)(t->next - p->blocksize);
        index[line].pos = (int)(t->cursor - t->block);
        int i = 0;
        while (i < h->width)
            if (!decode_unit(p, t, p->scratch, h->width, &i)) {
                IMG_FREE(index);
                return 0;
            }
    }
    /* Back to the tile's first block, where line 0 begins. */
    t->next = t->disk;
    if (!load_block(p, t)) {
        IMG_FREE(index);
        return 0;
    }
    /* An earlier index is given up only now that the new one is complete. */
    IMG_FREE(p->index);
    p->index = index;
    return 1;
}

static int PixarSeekTo(imghandle* h)
{
    pixarinfo* p = (pixarinfo*)h->driverdata;
    if (!p || !h->seekable || !p->index || h->seektarget < 0 || h->seektarget >= h->height) return 0;
    pixartile* t = &p->tiles[0];
    const pixarseek* s = &p->index[h->seektarget];
    /* load_block reads at next and moves it on, so block, next and cursor are again as they were
       when the walk reached this line. */
    t->next = s->block;
    if (!load_block(p, t)) return 0;
    t->cursor = t->block + s->pos;
    return 1;
}

/* The entries are matched by position and must keep the order of the fields in imgdriver. */
const imgdriver kx_pixar_driver = {
    PixarOpenf, PixarCreatef, PixarReadl,   PixarWritel,   PixarReadl16,  PixarWritel16, PixarClosef,
    PixarReadb, PixarWriteb,  PixarReadb16, PixarWriteb16, PixarSheader,  PixarMakeSeek, PixarSeekTo,
};
