/*
 * Softimage PIC files: an 88-byte file header, the picture header, a list
 * of channel packets and per line each packet's channel data, uncompressed,
 * pure run-length or mixed run-length. Numbers are big-endian. The driver
 * keeps one line per channel in memory.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "imgdrvutil.h"
#include "imgio_internal.h"

/* File and picture header layout. */
enum {
    /* Magic 4, version 4 and comment 80 bytes add up to these 88. */
    kPicHeaderBytes = 88,
    kPicOffVersion = 4,
    kPicOffComment = 8,
    kPicCommentBytes = 80,
    kPicPictBytes = 16,        /* "PICT", width, height, ratio, fields, pad */
    kPicPacketBytes = 4
};

static const unsigned char kPicMagic[4] = {0x53, 0x80, 0xF6, 0x34};
static const uint32_t kPicId = 0x50494354;     /* "PICT" */
static const uint32_t kPicRatioVideo = 0x3F888889;   /* 1.0666667: 720 x 576 pixels */
static const uint32_t kPicRatioSquare = 0x3F800000;  /* 1.0 */
/* 720 / 576, the proportion SoftCreatef looks for. */
static const float kPicVideoAspect = 1.25f;
enum { kPicFullFrame = 3 };

/* Channel codes and compression types. */
enum {
    /* One bit a channel, so a packet can name several at once: red, green and blue together are
       0xE0. */
    kChanRed = 0x80,
    kChanGreen = 0x40,
    kChanBlue = 0x20,
    kChanAlpha = 0x10,
    kTypeRaw = 0,
    kTypeRun = 1,
    kTypeMixed = 2
};

enum {
    /* A literal's count byte is the count less one and must stay below 128, where the run codes
       begin: 128 pixels are coded as 127. */
    kMixedMaxLiteral = 128,
    kMixedShortRun = 127,      /* runs up to this length take one byte */
    /* The most that the two count bytes after a 128 can hold. */
    kMixedMaxRun = 65535,
    kPureMaxRun = 255,
    /* Every packet codes at least one channel, of four; a list much longer
     * than that is not a picture. */
    kPicMaxPackets = 64
};

/* Written into the version field of picture files and into the text header line. */
float RELEASE_NUMBER = 2.1f;
/* Nonzero selects the longer lists in the prototype init routines. */
int VERSION = 1;
/* Nonzero gives token 11 the list 1, 2, 0 in place of 1, 0. */
int NORMAL = 1;

/* One entry of the file's packet list. chained is nonzero while another entry follows, the low
   four bits of type choose the coding, and the bits of channel name the channels whose bytes lie
   side by side in a pixel value. */
typedef struct channelPacket {
    unsigned char chained, size, type, channel;
    struct channelPacket* next;
} channelPacket;

/* The buffers own the pixel memory and the cursors point into them at the line being worked on. A
   buffer spans one line in the driver and the whole picture in pictureReadFile; the scanline
   routines serve both because they go by the cursors. */
typedef struct pictureInfo {
    int16_t width, height;
    uint32_t ratio;
    int16_t fields;
    unsigned char* buffers[4];   /* red, green, blue, alpha */
    unsigned char* cursors[4];
} pictureInfo;

/* Driver state between open and close, reached through h->driverdata. */
typedef struct softinfo {
    FILE* f;
    pictureInfo* picture;
    channelPacket* packets;
} softinfo;

/* Same order as the buffers, and also the order of the channel bytes inside a pixel value. */
static const unsigned kChanBits[4] = {kChanRed, kChanGreen, kChanBlue, kChanAlpha};

/* ------------------------------------------------------------------------
 * Picture routines
 * ------------------------------------------------------------------------ */

pictureInfo* pictureAllocate(void)
{
    /* Zeroed, so a buffer that is not allocated stays null, which the line routines take as an
       absent channel. */
    pictureInfo* p = (pictureInfo*)IMG_CALLOC(1, sizeof *p);
    if (p) p->ratio = kPicRatioSquare;
    return p;
}

/* Frees the picture with its buffers and nulls the caller's pointer. The cursors are not freed, as
   they point into the buffers. */
void pictureDispose(pictureInfo** picture)
{
    if (!picture || !*picture) return;
    for (int c = 0; c < 4; ++c) IMG_FREE((*picture)->buffers[c]);
    IMG_FREE(*picture);
    *picture = NULL;
}

void channelPacketDispose(channelPacket** packets)
{
    if (!packets) return;
    channelPacket* p = *packets;
    while (p) {
        /* Saved first, because p is freed on the next line. */
        channelPacket* next = p->next;
        IMG_FREE(p);
        p = next;
    }
    *packets = NULL;
}

/* Returns 0 and leaves out untouched when the result does not fit. The extension is compared
   without regard to case, so a name ending in .PIC is kept; the name "a" needs 1 + 4 + 1 = 6
   bytes. */
int softpicname(char* out, size_t size, const char* name)
{
    size_t n = strlen(name);
    const char* dot = img_extension_dot(name);
    int has = dot && strcasecmp(dot, ".pic") == 0;
    size_t need = n + (has ? 0 : 4) + 1;
    if (need > size) return 0;
    /* memmove allows out and name to be the same buffer. */
    memmove(out, name, n + 1);
    if (!has) memcpy(out + n, ".pic", 5);
    return 1;
}

/* name, with ".pic" appended unless that is its extension. */
static char* pic_name(const char* name)
{
    /* Four more for the extension and one for the terminator. */
    size_t size = strlen(name) + 5;
    char* out = (char*)IMG_MALLOC(size);
    if (out && !softpicname(out, size, name)) {
        IMG_FREE(out);
        out = NULL;
    }
    return out;
}

/* Reads the 88 header bytes together with the next four, which open the picture header, and
   returns those four as a number for the caller to compare with kPicId. A short file or a wrong
   magic gives 0. On success the stream stands 92 bytes in. version and comment may be null;
   comment needs room for 80 bytes. */
uint32_t headerReadBinary(FILE* f, float* version, char* comment)
{
    unsigned char hd[kPicHeaderBytes + 4];
    if (fread(hd, 1, sizeof hd, f) != sizeof hd) return 0;
    if (memcmp(hd, kPicMagic, 4) != 0) return 0;
    if (version) *version = img_float_from_bits(img_get_be32(hd + kPicOffVersion));
    if (comment) {
        memcpy(comment, hd + kPicOffComment, kPicCommentBytes);
        /* The field may be full to its last byte, which gives way to a terminator. */
        comment[kPicCommentBytes - 1] = '\0';
    }
    return img_get_be32(hd + kPicHeaderBytes);
}

int headerWriteBinary(FILE* f, const char* comment)
{
    unsigned char hd[kPicHeaderBytes];
    /* Makes the bytes behind the comment's end go out as zeros. */
    memset(hd, 0, sizeof hd);
    memcpy(hd, kPicMagic, 4);
    img_put_be32(hd + kPicOffVersion, img_bits_from_float(RELEASE_NUMBER));
    /* snprintf cuts the text to 79 characters and a terminator, so it cannot run over the field. */
    snprintf((char*)hd + kPicOffComment, kPicCommentBytes, "%s", comment ? comment : "No comment...");
    return fwrite(hd, 1, sizeof hd, f) == sizeof hd;
}

/* Whether the rest of the file can hold the picture's lines at their most
 * compact (a raw value a pixel, a run of 255 or, in mixed packets, of 65535
 * for one value), and the size is within the library's limit: checked
 * before anything is allocated for the picture. */
static int lines_fit(FILE* f, const pictureInfo* picture, const channelPacket* packets)
{
    if (!img_size_ok(picture->width, picture->height)) return 0;
    const unsigned long long w = (unsigned long long)picture->width;
    unsigned long long line = 0;
    for (const channelPacket* p = packets; p; p = p->next) {
        unsigned n = 0;
        for (int c = 0; c < 4; ++c) n += (p->channel & kChanBits[c]) != 0;
        switch (p->type & 0x0F) {
        case kTypeRaw: line += w * n; break;
        /* Rounded up to whole runs: 720 pixels take (720 + 254) / 255 = 3 runs, and with three
           channels 3 * (1 + 3) = 12 bytes. */
        case kTypeRun: line += (w + 254) / 255 * (1 + n); break;
        /* A width ends at 32767, so this comes to one run of 1 + n bytes. It is a lower bound,
           since a run above 127 really spends three bytes on its count. */
        case kTypeMixed: line += (w + 65534) / 65535 * (1 + n); break;
        default: break;
        }
    }
    /* The stream stands right behind the packet list here, which is where the lines begin. */
    long here = ftell(f);
    return here >= 0 && img_data_in_file(f, (unsigned long long)here, line * (unsigned long long)picture->height);
}

/* Opens the file and reads up to the first line, where the returned stream stands; closing it and
   disposing the packets is then the caller's task. *packets must hold no list on entry, because it
   is overwritten by the first entry read, or disposed if that entry cannot be read. After a
   failure in the list *packets is null, but the picture's sizes may already be set. */
FILE* pictureReadFileHeader(const char* name, pictureInfo* picture, channelPacket** packets)
{
    char* path = pic_name(name);
    if (!path) return NULL;
    FILE* f = fopen(path, "r");
    IMG_FREE(path);
    if (!f) return NULL;
    float version;
    char comment[kPicCommentBytes];
    /* headerReadBinary has consumed the first four of the 16 bytes, so 12 remain. */
    unsigned char rest[kPicPictBytes - 4];
    if (headerReadBinary(f, &version, comment) != kPicId || fread(rest, 1, sizeof rest, f) != sizeof rest) {
        fclose(f);
        return NULL;
    }
    /* The sizes are signed: a stored 40000 turns into -25536, which the callers refuse. */
    picture->width = (int16_t)img_get_be16(rest);
    picture->height = (int16_t)img_get_be16(rest + 2);
    picture->ratio = img_get_be32(rest + 4);
    picture->fields = (int16_t)img_get_be16(rest + 8);
    channelPacket** tail = packets;
    int count = 0;
    for (;;) {
        unsigned char b[kPicPacketBytes];
        /* A list cut short by the file's end, or one without end, is no
         * picture. */
        if (fread(b, 1, sizeof b, f) != sizeof b || ++count > kPicMaxPackets) goto fail;
        channelPacket* p = (channelPacket*)IMG_CALLOC(1, sizeof *p);
        if (!p) goto fail;
        p->chained = b[0];
        p->size = b[1];
        p->type = b[2];
        p->channel = b[3];
        *tail = p;
        /* tail is the link to fill next, so entries keep the file's order. That is also the order
           in which their data follow each other within a line. */
        tail = &p->next;
        if (!p->chained) break;
    }
    /* Sizes of zero or less are left to the callers: SoftOpenf refuses both, while pictureReadFile
       lets zero through. */
    if (picture->width > 0 && picture->height > 0 && !lines_fit(f, picture, *packets)) goto fail;
    return f;
fail:
    channelPacketDispose(packets);
    fclose(f);
    return NULL;
}

/* Writes file header, picture header and packet list, and returns the stream placed for the first
   line. An empty list is filled with default packets chosen by whether an alpha buffer exists, so
   the buffers must be set up before the call. The list stays with the caller to dispose, even when
   null is returned. */
FILE* pictureWriteFileHeader(const char* name, pictureInfo* picture, channelPacket** packets)
{
    if (!*packets) {
        channelPacket* rgb = (channelPacket*)IMG_CALLOC(1, sizeof *rgb);
        if (!rgb) return NULL;
        *rgb = (channelPacket){1, 8, kTypeMixed, kChanRed | kChanGreen | kChanBlue, NULL};
        *packets = rgb;
        /* Alpha gets a packet of its own, so its runs do not depend on the colours. */
        if (picture->buffers[3]) {
            channelPacket* alpha = (channelPacket*)IMG_CALLOC(1, sizeof *alpha);
            /* The first packet already hangs on *packets, where the caller finds it to free. */
            if (!alpha) return NULL;
            *alpha = (channelPacket){0, 8, kTypeMixed, kChanAlpha, NULL};
            rgb->next = alpha;
        } else {
            /* The first packet now has to end the list, or a reader would take line data for
               another packet. */
            rgb->chained = 0;
        }
    }
    char* path = pic_name(name);
    if (!path) return NULL;
    FILE* f = fopen(path, "w");
    IMG_FREE(path);
    if (!f) return NULL;
    unsigned char pict[kPicPictBytes];
    img_put_be32(pict, kPicId);
    img_put_be16(pict + 4, (unsigned)(uint16_t)picture->width);
    img_put_be16(pict + 6, (unsigned)(uint16_t)picture->height);
    img_put_be32(pict + 8, picture->ratio);
    img_put_be16(pict + 12, (unsigned)(uint16_t)picture->fields);
    img_put_be16(pict + 14, 0);
    int ok = headerWriteBinary(f, NULL) && fwrite(pict, 1, sizeof pict, f) == sizeof pict;
    for (channelPacket* p = *packets; p && ok; p = p->next) {
        unsigned char b[kPicPacketBytes] = {p->chained, p->size, p->type, p->channel};
        ok = fwrite(b, 1, sizeof b, f) == sizeof b;
    }
    if (!ok) {
        fclose(f);
        return NULL;
    }
    return f;
}

/* The cursors of a packet's channels, red to alpha; absent buffers are
 * skipped, so such a channel's bytes are read and dropped. */
static int packet_cursors(pictureInfo* pic, const channelPacket* p, unsigned char** cur, int* present)
{
    int n = 0;
    for (int c = 0; c < 4; ++c)
        if (p->channel & kChanBits[c]) {
            /* Filled from 0 upwards: a packet of green and alpha has green in cur[0] and alpha in
               cur[1], matching the byte order of its values. */
            cur[n] = pic->cursors[c];
            present[n] = pic->cursors[c] != NULL;
            ++n;
        }
    return n;
}

/* One pixel value of n channel bytes; 0 at the file's end. */
static int read_value(FILE* f, unsigned char* value, int n)
{
    for (int i = 0; i < n; ++i) {
        int b = getc(f);
        if (b == EOF) return 0;
        value[i] = (unsigned char)b;
    }
    return 1;
}

/* Puts one pixel value into column at. The bytes of absent channels are dropped here, after
   read_value has consumed them to keep the stream in step. */
static void store(unsigned char** cur, const int* present, int n, int at, const unsigned char* value)
{
    for (int i = 0; i < n; ++i)
        if (present[i]) cur[i][at] = value[i];
}

/* Moves one line from the stream into the channel buffers at the cursors;
 * 0 when a packet does not complete the line. A packet that meets the
 * file's end ends there, and a mixed count that passes the line abandons
 * the file, as the format's readers do: either is an error, never a line
 * padded with zeros. */
int pictureReadScanline(FILE* f, pictureInfo* pic, channelPacket* packets)
{
    int width = pic->width;
    for (const channelPacket* p = packets; p; p = p->next) {
        unsigned char* cur[4];
        int present[4];
        unsigned char value[4];
        /* A packet naming none of the four channels gives n = 0, and read_value then succeeds
           without consuming a byte. */
        int n = packet_cursors(pic, p, cur, present);
        int done = 0;
        /* The high four bits of the type byte play no part. */
        switch (p->type & 0x0F) {
        case kTypeRaw:
            for (; done < width; ++done) {
                if (!read_value(f, value, n)) break;
                store(cur, present, n, done, value);
            }
            break;
        case kTypeRun:
            while (done < width) {
                /* A count of 0 consumes its value and adds no pixel, so the loop simply goes on. */
                int count = getc(f);
                if (count == EOF || !read_value(f, value, n)) break;
                /* A run that passes the line is cut, unlike in a mixed packet: with 10 pixels
                   left, a count of 255 stores 10. */
                if (count > width - done) count = width - done;
                for (int k = 0; k < count; ++k) store(cur, present, n, done++, value);
            }
            break;
        case kTypeMixed:
            while (done < width) {
                int c = getc(f);
                if (c == EOF) break;
                /* Below 128 come c + 1 separate pixels, so 0 stands for one pixel and 127 for 128. */
                if (c < 128) {
                    int count = c + 1;
                    if (done + count > width) {
                        /* With the stream at its end the following lines fail too, instead of
                           being decoded from the middle of a packet. */
                        fseek(f, 0, SEEK_END);
                        break;
                    }
                    int k = 0;
                    for (; k < count && read_value(f, value, n); ++k) store(cur, present, n, done++, value);
                    if (k < count) break;
                } else {
                    int count;
                    if (c == 128) {
                        /* The high byte comes first: 0x01 and 0x2C give 300 pixels. */
                        int hi = getc(f), lo = getc(f);
                        if (hi == EOF || lo == EOF) break;
                        count = (hi << 8) | lo;
                    } else {
                        /* 129 stands for 2 pixels and 255 for 128; write_run goes no further than
                           254 here. */
                        count = c - 127;
                    }
                    if (done + count > width) {
                        fseek(f, 0, SEEK_END);
                        break;
                    }
                    if (!read_value(f, value, n)) break;
                    for (int k = 0; k < count; ++k) store(cur, present, n, done++, value);
                }
            }
            break;
        default:
            done = width;   /* a packet type not known: its channels stay 0 */
            break;
        }
        /* Leaves before the cursors move, so they still point at the line that failed. */
        if (done < width) return 0;
    }
    /* Steps a whole-picture buffer to its next line. The driver's buffers hold one line, so
       read_line and write_line rewind the cursors before each call. */
    for (int c = 0; c < 4; ++c)
        if (pic->cursors[c]) pic->cursors[c] += width;
    return 1;
}

/* An absent channel is written as 0, so that a value keeps its n bytes and the reader stays in
   step. */
static void gather(unsigned char** cur, int n, int at, unsigned char* value)
{
    for (int i = 0; i < n; ++i) value[i] = cur[i] ? cur[i][at] : 0;
}

/* Compares columns a and b. An absent channel counts as equal, in keeping with the constant 0 that
   gather gives for it. */
static int same(unsigned char** cur, int n, int a, int b)
{
    for (int i = 0; i < n; ++i)
        if (cur[i] && cur[i][a] != cur[i][b]) return 0;
    return 1;
}

/* Failed writes are not noticed here; the stream remembers them for the ferror calls in write_line
   and pictureWriteFile. */
static void write_pixels(FILE* f, unsigned char** cur, int n, int from, int count)
{
    unsigned char value[4];
    for (int k = 0; k < count; ++k) {
        gather(cur, n, from + k, value);
        fwrite(value, 1, (size_t)n, f);
    }
}

static void write_run(FILE* f, unsigned char** cur, int n, int at, int count)
{
    /* Short runs fold code and count into one byte: 5 pixels give 132. Longer ones take 128 and
       two count bytes, so 300 becomes 128, 1, 44. */
    if (count <= kMixedShortRun) {
        putc(count + 127, f);
    } else {
        putc(128, f);
        putc(count >> 8, f);
        putc(count & 0xFF, f);
    }
    /* The run's pixels are equal, so the first one stands for them. */
    write_pixels(f, cur, n, at, 1);
}

/* count must lie between 1 and 128; a larger one would give a byte that reads as a run. */
static void write_literal(FILE* f, unsigned char** cur, int n, int from, int count)
{
    putc(count - 1, f);
    write_pixels(f, cur, n, from, count);
}

/* Mixed run-length coding of one packet's line. start and count describe
 * the pending packet: a run when run is set, else a literal. */
static void write_mixed(FILE* f, unsigned char** cur, int n, int width)
{
    if (width <= 0) return;
    /* The first pixel is pending from the start. Whether it opens a run or a literal is settled
       when the second is compared with it. */
    int start = 0, count = 1, run = 0;
    /* For A A B C C C this gives a run of two A, a literal B and a run of three C; with one
       channel the bytes are 129 A 0 B 130 C. */
    for (int x = 1; x < width; ++x) {
        int eq = same(cur, n, x, x - 1);
        /* The packet before was full and has been written, so this pixel opens a new one even if
           it equals its neighbour. */
        if (count == 0) {
            start = x;
            count = 1;
            run = 0;
        } else if (count == 1) {
            run = eq;
            count = 2;
        } else if (run) {
            if (eq) {
                if (++count == kMixedMaxRun) {
                    write_run(f, cur, n, start, count);
                    count = 0;
                }
            } else {
                write_run(f, cur, n, start, count);
                start = x;
                count = 1;
                run = 0;
            }
        } else if (!eq) {
            /* A full literal goes out at once; count = 0 tells the next round to start afresh. */
            if (++count == kMixedMaxLiteral) {
                write_literal(f, cur, n, start, count);
                count = 0;
            }
        } else {
            /* The literal's last pixel and this one begin a run. */
            write_literal(f, cur, n, start, count - 1);
            start = x - 1;
            count = 2;
            run = 1;
        }
    }
    /* Writes what is still pending. A single pixel goes out as a literal of one, and a count of 0
       means that the last packet was full exactly at the line's end. */
    if (count >= 2 && run)
        write_run(f, cur, n, start, count);
    else if (count >= 1)
        write_literal(f, cur, n, start, count);
}

/* Writes the line at the cursors, packet after packet in list order, then moves the cursors on by
   a line. The result is 1 even if the stream has failed, so callers have to ask ferror. */
int pictureWriteScanline(FILE* f, pictureInfo* pic, channelPacket* packets)
{
    int width = pic->width;
    for (const channelPacket* p = packets; p; p = p->next) {
        unsigned char* cur[4];
        int present[4];
        int n = packet_cursors(pic, p, cur, present);
        for (int i = 0; i < n; ++i)
            if (!present[i]) cur[i] = NULL;
        switch (p->type & 0x0F) {
        case kTypeRaw:
            write_pixels(f, cur, n, 0, width);
            break;
        case kTypeRun:
            /* Pixels are compared with the first of their run: 300 equal ones become runs of 255
               and 45, and a lone pixel is a run of 1. */
            for (int x = 0; x < width;) {
                int len = 1;
                while (x + len < width && len < kPureMaxRun && same(cur, n, x + len, x)) ++len;
                putc(len, f);
                write_pixels(f, cur, n, x, 1);
                x += len;
            }
            break;
        case kTypeMixed:
            write_mixed(f, cur, n, width);
            break;
        default:
            break;
        }
    }
    for (int c = 0; c < 4; ++c)
        if (pic->cursors[c]) pic->cursors[c] += width;
    return 1;
}

/* ------------------------------------------------------------------------
 * Driver routines
 * ------------------------------------------------------------------------ */

static void free_state(softinfo* s)
{
    /* Serves opens and creates that fail half-way, before h->driverdata is set, so it copes with
       missing parts and leaves the handle alone. */
    if (!s) return;
    channelPacketDispose(&s->packets);
    pictureDispose(&s->picture);
    if (s->f) fclose(s->f);
    IMG_FREE(s);
}

/* The scanline routines leave the cursors a line further on, so this has to come before a buffer
   is used from its start again. */
static void rewind_cursors(pictureInfo* pic)
{
    for (int c = 0; c < 4; ++c) pic->cursors[c] = pic->buffers[c];
}

/* Opens for reading. The size and driverdata go into h after the last step that can fail, so a
   failed open needs no undoing there. */
static int SoftOpenf(imghandle* h)
{
    softinfo* s = (softinfo*)IMG_CALLOC(1, sizeof *s);
    if (!s) return 0;
    s->picture = pictureAllocate();
    if (!s->picture) goto fail;
    s->f = pictureReadFileHeader(h->name, s->picture, &s->packets);
    if (!s->f) goto fail;
    /* A picture with no pixels in a line or no lines has nothing to read,
     * and nothing a copy of it could be written as. */
    if (s->picture->width <= 0 || s->picture->height <= 0) {
        int width_bad = s->picture->width <= 0;
        messpost(IMS_INFO, "Softimage: Picture %s %d is not a size to read [%s]\n", width_bad ? "width" : "height",
                 width_bad ? s->picture->width : s->picture->height, h->name);
        goto fail;
    }
    /* Allocates one line for each channel that a packet names, once even if two packets name it.
       The other channels keep a null buffer, which the line routines turn into 0 for a colour and
       opaque for alpha. */
    for (const channelPacket* p = s->packets; p; p = p->next)
        for (int c = 0; c < 4; ++c)
            if ((p->channel & kChanBits[c]) && !s->picture->buffers[c]) {
                s->picture->buffers[c] = (unsigned char*)IMG_CALLOC((size_t)s->picture->width + 1, 1);
                if (!s->picture->buffers[c]) goto fail;
            }
    h->width = s->picture->width;
    h->height = s->picture->height;
    h->driverdata = s;
    return 1;
fail:
    free_state(s);
    return 0;
}

/* Decodes whichever line the stream stands at. h->curline is not consulted, so reading out of
   order needs SoftSeekTo first. */
static int read_line(softinfo* s)
{
    pictureInfo* pic = s->picture;
    /* What a short line does not reach reads as zero. */
    for (int c = 0; c < 4; ++c)
        if (pic->buffers[c]) memset(pic->buffers[c], 0, (size_t)pic->width);
    rewind_cursors(pic);
    return pictureReadScanline(s->f, pic, s->packets);
}

static int SoftReadl(imghandle* h)
{
    softinfo* s = (softinfo*)h->driverdata;
    if (!s || !read_line(s)) return 0;
    unsigned char** b = s->picture->buffers;
    for (int x = 0; x < h->width; ++x) {
        uint32_t v = 0;
        /* Red goes into the low byte and alpha into the high one: red 1, green 2 and blue 3
           without an alpha channel give 0xFF030201. */
        for (int c = 0; c < 3; ++c)
            if (b[c]) v |= (uint32_t)b[c][x] << (8 * c);
        v |= (uint32_t)(b[3] ? b[3][x] : 255) << 24;
        h->line8[x] = v;
    }
    return 1;
}

static int SoftReadl16(imghandle* h)
{
    softinfo* s = (softinfo*)h->driverdata;
    if (!s || !read_line(s)) return 0;
    unsigned char** b = s->picture->buffers;
    for (int x = 0; x < h->width; ++x) {
        uint16_t* px = h->line16 + (size_t)x * 4;
        /* The byte fills the high half and the low half is 0, so 255 becomes 65280. SoftWritel16
           shifts the same byte back out. */
        for (int c = 0; c < 3; ++c) px[c] = b[c] ? (uint16_t)(b[c][x] << 8) : 0;
        px[3] = b[3] ? (uint16_t)(b[3][x] << 8) : 65535;
    }
    return 1;
}

static int SoftCreatef(imghandle* h)
{
    /* Both sizes are stored as int16_t, hence the limit of 32767. */
    if (h->width < 0 || h->height < 0 || h->width > 32767 || h->height > 32767) return 0;
    softinfo* s = (softinfo*)IMG_CALLOC(1, sizeof *s);
    if (!s) return 0;
    pictureInfo* pic = s->picture = pictureAllocate();
    if (!pic) goto fail;
    pic->width = (int16_t)h->width;
    pic->height = (int16_t)h->height;
    /* A height of 0 must not reach the division; the aspect 0 then leads to the square ratio. */
    float aspect = h->height ? (float)h->width / (float)h->height : 0.0f;
    /* Just the proportion is compared, so 1280 x 1024 gets the video ratio as 720 x 576 does. */
    pic->ratio = (aspect - kPicVideoAspect < 0.0001f && kPicVideoAspect - aspect < 0.0001f) ? kPicRatioVideo
                                                                                             : kPicRatioSquare;
    pic->fields = kPicFullFrame;
    /* The alpha buffer makes pictureWriteFileHeader add an alpha packet, so files created here
       carry four channels. The buffers therefore come before the header. */
    for (int c = 0; c < 4; ++c) {
        pic->buffers[c] = (unsigned char*)IMG_CALLOC((size_t)h->width + 1, 1);
        if (!pic->buffers[c]) goto fail;
    }
    s->f = pictureWriteFileHeader(h->name, pic, &s->packets);
    if (!s->f) goto fail;
    h->driverdata = s;
    return 1;
fail:
    free_state(s);
    return 0;
}

/* Takes its result from the stream's error flag, which stays set, so one failed write also makes
   the later lines report 0. */
static int write_line(softinfo* s)
{
    rewind_cursors(s->picture);
    pictureWriteScanline(s->f, s->picture, s->packets);
    return !ferror(s->f);
}

static int SoftWritel(imghandle* h)
{
    softinfo* s = (softinfo*)h->driverdata;
    /* A handle opened for reading may lack some of the four buffers that are filled below. */
    if (!s || h->mode != IMG_MODE_WRITE) return 0;
    for (int x = 0; x < h->width; ++x)
        for (int c = 0; c < 4; ++c) s->picture->buffers[c][x] = (unsigned char)(h->line8[x] >> (8 * c));
    return write_line(s);
}

static int SoftWritel16(imghandle* h)
{
    softinfo* s = (softinfo*)h->driverdata;
    if (!s || h->mode != IMG_MODE_WRITE) return 0;
    /* The file holds bytes, so the high half of a value is kept: 0xABCD goes out as 0xAB. */
    for (int x = 0; x < h->width; ++x)
        for (int c = 0; c < 4; ++c) s->picture->buffers[c][x] = (unsigned char)(h->line16[(size_t)x * 4 + c] >> 8);
    return write_line(s);
}

static int SoftClosef(imghandle* h)
{
    softinfo* s = (softinfo*)h->driverdata;
    if (!s) return 0;
    int ok = 1;
    channelPacketDispose(&s->packets);
    pictureDispose(&s->picture);
    /* fclose flushes what is still buffered, so a write can fail as late as here and its result
       has to count. */
    if (s->f && fclose(s->f) != 0) ok = 0;
    s->f = NULL;
    IMG_FREE(s);
    h->driverdata = NULL;
    return ok;
}

static int SoftReadb(imghandle* h)
{
    /* The second argument goes with the line routine: 0 with the 8-bit one here, 1 with the 16-bit
       one below. The write pair follows the same pattern. */
    return img_read_whole(h, 0, SoftOpenf, SoftReadl, SoftClosef, 1);
}

static int SoftReadb16(imghandle* h)
{
    return img_read_whole(h, 1, SoftOpenf, SoftReadl16, SoftClosef, 1);
}

static int SoftWriteb(imghandle* h)
{
    return img_write_whole(h, 0, SoftCreatef, SoftWritel, SoftClosef);
}

static int SoftWriteb16(imghandle* h)
{
    return img_write_whole(h, 1, SoftCreatef, SoftWritel16, SoftClosef);
}

/* Compressed lines differ in length, so their starts are found by decoding the picture once and
   noting the position before each line. The stream must still stand at the first line when this is
   called, and it is put back there at the end. The channel buffers are overwritten on the way. */
static int SoftMakeSeek(imghandle* h)
{
    softinfo* s = (softinfo*)h->driverdata;
    if (!s || h->mode != IMG_MODE_READ) return 0;
    int32_t* offsets = (int32_t*)IMG_CALLOC((size_t)h->height + 1, sizeof *offsets);
    if (!offsets) return 0;
    for (int line = 0; line < h->height; ++line) {
        long pos = ftell(s->f);
        /* The table holds 32-bit offsets, so a line that starts beyond INT32_MAX makes the call
           fail. */
        if (pos < 0 || pos > INT32_MAX) {
            IMG_FREE(offsets);
            return 0;
        }
        offsets[line] = (int32_t)pos;
        read_line(s);
    }
    long start = h->height > 0 ? offsets[0] : ftell(s->f);
    if (start < 0 || fseek(s->f, start, SEEK_SET) != 0) {
        IMG_FREE(offsets);
        return 0;
    }
    /* The old table is dropped after the new one is complete, so a failed call leaves
       h->lineoffsets as it was. */
    IMG_FREE(h->lineoffsets);
    h->lineoffsets = offsets;
    return 1;
}

/* Puts the stream at the start of line seektarget, so that the next read decodes that line. It
   depends on the table from SoftMakeSeek and on h->seekable being set. */
static int SoftSeekTo(imghandle* h)
{
    softinfo* s = (softinfo*)h->driverdata;
    if (!s || !h->seekable || !h->lineoffsets || h->seektarget < 0 || h->seektarget >= h->height) return 0;
    return fseek(s->f, h->lineoffsets[h->seektarget], SEEK_SET) == 0;
}

const imgdriver kx_softimage_driver = {
    SoftOpenf, SoftCreatef, SoftReadl,   SoftWritel,   SoftReadl16, SoftWritel16, SoftClosef,
    SoftReadb, SoftWriteb,  SoftReadb16, SoftWriteb16, NULL,        SoftMakeSeek, SoftSeekTo,
};

/* ------------------------------------------------------------------------
 * Whole-file picture routines and string utilities
 * ------------------------------------------------------------------------ */

pictureInfo* pictureReadFile(const char* name)
{
    /* Reads the picture in one go. The result belongs to the caller, who frees it with
       pictureDispose; its buffers are null for channels the file does not code. */
    pictureInfo* pic = pictureAllocate();
    channelPacket* packets = NULL;
    if (!pic) return NULL;
    FILE* f = pictureReadFileHeader(name, pic, &packets);
    if (!f || pic->width < 0 || pic->height < 0) goto fail;
    size_t size = (size_t)pic->width * (size_t)pic->height;
    for (const channelPacket* p = packets; p; p = p->next)
        for (int c = 0; c < 4; ++c)
            if ((p->channel & kChanBits[c]) && !pic->buffers[c]) {
                /* The extra byte keeps the request above zero for a picture without pixels. */
                pic->buffers[c] = (unsigned char*)IMG_CALLOC(size + 1, 1);
                if (!pic->buffers[c]) goto fail;
            }
    rewind_cursors(pic);
    for (int y = 0; y < pic->height; ++y)
        if (!pictureReadScanline(f, pic, packets)) goto fail;
    fclose(f);
    channelPacketDispose(&packets);
    /* Reading has left the cursors behind the last line; the caller gets them back at the first. */
    rewind_cursors(pic);
    return pic;
fail:
    if (f) fclose(f);
    channelPacketDispose(&packets);
    pictureDispose(&pic);
    return NULL;
}

/* Writes a picture whose buffers hold its full height. A packet list passed in is used as it is
   and stays the caller's. With null, pictureWriteFileHeader builds the default list, which is kept
   in own and disposed here on both ways out. */
int pictureWriteFile(const char* name, pictureInfo* picture, channelPacket* packets)
{
    channelPacket* own = NULL;
    channelPacket** list = packets ? &packets : &own;
    FILE* f = pictureWriteFileHeader(name, picture, list);
    if (!f) {
        channelPacketDispose(&own);
        return 0;
    }
    rewind_cursors(picture);
    for (int y = 0; y < picture->height; ++y) pictureWriteScanline(f, picture, *list);
    rewind_cursors(picture);
    /* Both checks are needed: ferror tells of writes that failed on the way, fclose of the final
       flush. */
    int ok = !ferror(f);
    ok = (fclose(f) == 0) && ok;
    channelPacketDispose(&own);
    return ok;
}

enum { kPicStringMax = 263 };

/* Texts longer than the format's 263 characters are cut there; the rest
 * up to the terminator is passed over. */
char* stringReadBinary(FILE* f)
{
    char text[kPicStringMax + 1];
    size_t n = 0;
    int c;
    while ((c = getc(f)) != EOF && c != 0)
        if (n < kPicStringMax) text[n++] = (char)c;
    text[n] = '\0';
    /* The caller gets a copy, since text lives on the stack. A stream that ends before the
       terminator yields what was read so far, perhaps an empty text. */
    return IMG_STRDUP(text);
}

/* Returns the next text in double quotes, passing over what stands before it. Null can mean that
   no opening quote was found; without a closing one the text runs to the file's end. Beyond 263
   characters the rest is consumed up to the quote but not kept. */
char* stringReadAscii(FILE* f)
{
    int c;
    while ((c = getc(f)) != EOF && c != '"') {
    }
    if (c == EOF) return NULL;
    char text[kPicStringMax + 1];
    size_t n = 0;
    while ((c = getc(f)) != EOF && c != '"')
        if (n < kPicStringMax) text[n++] = (char)c;
    text[n] = '\0';
    return IMG_STRDUP(text);
}

/* A null text is stored as a lone terminator. The result tells whether there was a text, not
   whether the writes succeeded. */
int stringWriteBinary(FILE* f, const char* text)
{
    if (text) fwrite(text, 1, strlen(text), f);
    putc(0, f);
    return text != NULL;
}

uint32_t headerReadAscii(FILE* f, int* out)
{
    unsigned char magic[4] = {0, 0, 0, 0};
    if (fread(magic, 1, 4, f) != 4) return 0;
    int c, n = 0;
    while ((c = getc(f)) != EOF && c != '\n' && n < 80) ++n;
    if (out) *out = 0;
    return img_get_be32(magic);
}

/* For the name cube and release 2.1 the first line reads "cube: SOFTIMAGE 4D Creative Environment
   v2.10"; an empty line follows. */
int headerWriteAscii(FILE* f, const char* name)
{
    fprintf(f, "%s: ", name ? name : "");
    fprintf(f, "%s v%3.2f\n", "SOFTIMAGE 4D Creative Environment", RELEASE_NUMBER);
    fprintf(f, "\n");
    return !ferror(f);
}

/* ------------------------------------------------------------------------
 * Model prototype toolkit: lists of 16-bit numbers, one per token, each
 * ending in 0, written as "PROT", then token, count and numbers (machine
 * byte order), closed by a 0 token.
 * ------------------------------------------------------------------------ */

enum { kProtoLists = 15, kProtoEnd = 0 };

/* Tokens 3 and 5..18; list slot i holds the list of kProtoTokens[i]. */
static const short kProtoTokens[kProtoLists] = {3, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18};
/* Holds the same 15 tokens as kProtoTokens, so proto_slot finds a slot for each and prototypeWrite
   can use it as an index directly. */
static const short kProtoWriteOrder[kProtoLists] = {5, 7, 6, 8, 12, 10, 11, 9, 3, 18, 16, 17, 13, 14, 15};

/* A null list with count 0 means that the token has none. */
typedef struct prototypeInfo {
    short count[kProtoLists];   /* entries of each list, its closing 0 included */
    short* list[kProtoLists];
} prototypeInfo;

/* Slots follow the table and not the token's value: token 3 is slot 0 and token 5 is slot 1. An
   unknown token gives -1. */
static int proto_slot(short token)
{
    for (int i = 0; i < kProtoLists; ++i)
        if (kProtoTokens[i] == token) return i;
    return -1;
}

prototypeInfo* prototypeAllocate(void)
{
    return (prototypeInfo*)IMG_CALLOC(1, sizeof(prototypeInfo));
}

void prototypeDispose(prototypeInfo** p)
{
    if (!p || !*p) return;
    for (int i = 0; i < kProtoLists; ++i) IMG_FREE((*p)->list[i]);
    IMG_FREE(*p);
    *p = NULL;
}

int prototypeWrite(FILE* f, const prototypeInfo* p)
{
    if (!f || !p) return 0;
    fwrite("PROT", 1, 4, f);
    for (int k = 0; k < kProtoLists; ++k) {
        short token = kProtoWriteOrder[k];
        int i = proto_slot(token);
        short n = p->count[i];
        /* Tokens without a list are left out of the file. That holds for 16 and 17 unless they
           came in through prototypeRead, as no init routine sets them. */
        if (n <= 0 || !p->list[i]) continue;
        fwrite(&token, sizeof token, 1, f);
        fwrite(&n, sizeof n, 1, f);
        fwrite(p->list[i], sizeof(short), (size_t)n, f);
    }
    /* prototypeRead returns its record on meeting this token; without it the read would run into
       the file's end and give null. */
    short end = kProtoEnd;
    fwrite(&end, sizeof end, 1, f);
    return !ferror(f);
}

/* Reads lists until the 0 token. A file that does not start with "PROT",
 * a negative count or a stream that ends inside the lists gives null. */
prototypeInfo* prototypeRead(FILE* f)
{
    char magic[4];
    if (!f || fread(magic, 1, 4, f) != 4 || memcmp(magic, "PROT", 4) != 0) return NULL;
    prototypeInfo* p = prototypeAllocate();
    if (!p) return NULL;
    for (;;) {
        short token, n;
        if (fread(&token, sizeof token, 1, f) != 1) goto fail;
        if (token == kProtoEnd) return p;
        if (fread(&n, sizeof n, 1, f) != 1 || n < 0) goto fail;
        int i = proto_slot(token);
        if (i < 0) {
            printf("Error: %s %d): illegal token: %hd\n", __FILE__, __LINE__, token);
            /* Passes over the numbers of an unknown token, so that the lists behind it can still
               be read. */
            if (fseek(f, (long)n * (long)sizeof(short), SEEK_CUR) != 0) goto fail;
            continue;
        }
        /* A count of 0 still asks for one number, so that null can be taken as a lack of memory. */
        short* list = (short*)IMG_MALLOC((size_t)(n ? n : 1) * sizeof(short));
        if (!list) goto fail;
        if (fread(list, sizeof(short), (size_t)n, f) != (size_t)n) {
            IMG_FREE(list);
            goto fail;
        }
        IMG_FREE(p->list[i]);   /* a repeated token replaces its list */
        p->list[i] = list;
        p->count[i] = n;
    }
fail:
    prototypeDispose(&p);
    return NULL;
}

/* Stores the n numbers (the closing 0 among them) as the list of token. */
static int proto_set(prototypeInfo* p, short token, const short* values, int n)
{
    /* token must be one of kProtoTokens, as the slot is used as an index right away. */
    int i = proto_slot(token);
    short* list = (short*)IMG_MALLOC((size_t)n * sizeof(short));
    if (!list) return 0;
    memcpy(list, values, (size_t)n * sizeof(short));
    /* Freed after the new list is ready, so running out of memory leaves the old one in place. */
    IMG_FREE(p->list[i]);
    p->list[i] = list;
    p->count[i] = (short)n;
    return 1;
}

/* The common start of every init routine: a new record when asked. */
static int proto_begin(prototypeInfo** p, int allocate)
{
    if (!p) return 0;
    /* Overwrites *p without disposing what it held, so it should not be the last pointer to a
       record. Without allocate, *p must already hold one. */
    if (allocate) *p = prototypeAllocate();
    return *p != NULL;
}

/* Disposes the whole record, including lists set earlier, and leaves the caller's pointer null. */
static int proto_fail(prototypeInfo** p)
{
    prototypeDispose(p);
    return 0;
}

/* On failure this returns from the routine that uses it, with the record gone. The count is taken
   from the array, closing 0 included, so 1, 2, 0 is stored with count 3. The do-while form lets it
   stand without braces between if and else. */
#define PROTO_SET(p, token, ...)                                                                   \
    do {                                                                                           \
        static const short values_[] = {__VA_ARGS__};                                              \
        if (!proto_set(*(p), (token), values_, (int)(sizeof values_ / sizeof values_[0])))         \
            return proto_fail(p);                                                                  \
    } while (0)

/* Like the other init routines, adds its lists to the record and replaces those already there for
   the same tokens. If memory runs out the record is disposed and *p is null, even if the caller
   had supplied it. */
int prototypeInitSpline(prototypeInfo** p, int allocate)
{
    if (!proto_begin(p, allocate)) return 0;
    if (VERSION) {
        PROTO_SET(p, 3, 8, 1, 7, 3, 4, 5, 6, 0);
        PROTO_SET(p, 18, 1, 2, 3, 4, 5, 6, 0);
    } else {
        PROTO_SET(p, 3, 1, 2, 3, 4, 5, 6, 0);
    }
    return 1;
}

int prototypeInitFace(prototypeInfo** p, int allocate)
{
    if (!proto_begin(p, allocate)) return 0;
    PROTO_SET(p, 7, 1, 2, 0);
    /* A face carries the spline lists too. The 0 keeps the present record; allocating here would
       lose the list just set for token 7. */
    return prototypeInitSpline(p, 0);
}

int prototypeInitMesh(prototypeInfo** p, int allocate)
{
    if (!proto_begin(p, allocate)) return 0;
    PROTO_SET(p, 8, 6, 2, 3, 4, 5, 0);
    PROTO_SET(p, 12, 1, 4, 0);
    if (VERSION)
        PROTO_SET(p, 10, 2, 3, 0);
    else
        PROTO_SET(p, 10, 2, 0);
    if (NORMAL)
        PROTO_SET(p, 11, 1, 2, 0);
    else
        PROTO_SET(p, 11, 1, 0);
    PROTO_SET(p, 9, 1, 3, 0);
    return 1;
}

int prototypeInitPatch(prototypeInfo** p, int allocate)
{
    if (!proto_begin(p, allocate)) return 0;
    PROTO_SET(p, 6, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0);
    return 1;
}

int prototypeInitMaterial(prototypeInfo** p, int allocate)
{
    if (!proto_begin(p, allocate)) return 0;
    /* A nonzero VERSION puts 16 and 17 before the closing 0. */
    if (VERSION)
        PROTO_SET(p, 13, 1, 2, 3, 4, 5, 6, 7, 13, 11, 16, 17, 0);
    else
        PROTO_SET(p, 13, 1, 2, 3, 4, 5, 6, 7, 13, 11, 0);
    return 1;
}

int prototypeInitTexture(prototypeInfo** p, int allocate)
{
    if (!proto_begin(p, allocate)) return 0;
    /* The longer list goes on after 16 with 18 and 20 to 31; 17 and 19 do not occur. */
    if (VERSION)
        PROTO_SET(p, 14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 18, 20, 21, 22, 23, 24, 25, 26,
                  27, 28, 29, 30, 31, 0);
    else
        PROTO_SET(p, 14, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 0);
    return 1;
}

int prototypeInitTexture3D(prototypeInfo** p, int allocate)
{
    if (!proto_begin(p, allocate)) return 0;
    /* The two lists differ in 31, 32 and 33 before the closing 0. */
    if (VERSION)
        PROTO_SET(p, 15, 1, 2, 3, 4, 5, 22, 23, 24, 25, 26, 10, 27, 28, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21,
                  29, 31, 32, 33, 0);
    else
        PROTO_SET(p, 15, 1, 2, 3, 4, 5, 22, 23, 24, 25, 26, 10, 27, 28, 11, 12, 13, 14, 15, 16, 17, 18, 19, 21,
                  29, 0);
    return 1;
}

int prototypeInitModel(prototypeInfo** p, int allocate)
{
    if (!proto_begin(p, allocate)) return 0;
    PROTO_SET(p, 5, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 0);
    /* The calls pass 0 to fill this same record. The chain stops at the first failure, when the
       record is already disposed and *p is null. */
    return prototypeInitFace(p, 0) && prototypeInitMesh(p, 0) && prototypeInitPatch(p, 0) &&
           prototypeInitMaterial(p, 0) && prototypeInitTexture(p, 0) && prototypeInitTexture3D(p, 0);
}

#undef PROTO_SET
