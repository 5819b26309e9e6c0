/*
 * SGI image library: rows of one channel in and out, verbatim or in the SGI
 * run-length scheme (a count byte or word, 0 ends the row, the top bit marks
 * literals; at most 126 values a packet).
 */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "imgio_internal.h"
#include "sgiimage.h"

/* Moves rows between 16-bit caller arrays and the file through image->scratch. putrow narrows or
   packs the values into scratch, puts them in file byte order, seeks and writes; getrow seeks,
   reads into scratch and undoes those steps. Both go through img_seek, which stores the current y
   and z and finds the row by arithmetic for verbatim images or in the rowstart table for
   run-length ones. For the latter, putrow must enter the row in the tables before it seeks, and
   getrow must seek before it asks for the row's size. */
enum { kSgiMaxPacket = 126, kSgiLiteralBit = 0x80, kSgiCountMask = 0x7F };

/* Verbatim offsets stop at 0xFFFFFFFE, so they cannot equal this mark, and the next seek to one
   really calls lseek. */
static const uint32_t kSgiPositionLost = 0xFFFFFFFFu;

static int file_is_little(const sgiimage* image)
{
    /* A nonzero swap means the file's order is the opposite of the machine's: on a little-endian
       machine 1 ^ 1 gives 0, a big-endian file. */
    return sgi_machine_is_little() ^ (image->swap != 0);
}

int img_badrow(const sgiimage* image, unsigned y, unsigned z)
{
    /* The arguments are unsigned, so a caller's -1 arrives as a huge number and is refused by the
       same test. */
    return y >= image->ysize || z >= image->zsize;
}

/* Saves the system call when the descriptor already stands at offset, as it does when rows are
   taken in file order. This works only while whatever moves the descriptor also keeps position up
   to date, as img_read and img_write do. */
long img_optseek(sgiimage* image, uint32_t offset)
{
    if (image->position != offset) {
        image->position = offset;
        return (long)lseek(image->fd, (off_t)offset, SEEK_SET);
    }
    return (long)offset;
}

/* Besides moving the descriptor, this records y and z, which row_index reads later. A row out of
   range returns before they change, so the previous row stays current. */
long img_seek(sgiimage* image, unsigned y, unsigned z)
{
    if (img_badrow(image, y, z)) {
        snprintf(g_errbuf, sizeof g_errbuf, "img_seek: row number out of range\n");
        return -1;
    }
    image->x = 0;
    image->y = (int16_t)y;
    image->z = (int16_t)z;
    const unsigned bpp = image->type & SGI_BPP_MASK;
    if ((image->type & SGI_TYPE_MASK) == 0) {
        unsigned long long row;
        switch (image->dimension) {
        case 1: row = 0; break;
        case 2: row = y; break;
        /* Channels are stored as whole planes one after another: with ysize 50, row 3 of channel 2
           is row 3 + 2 * 50 = 103 of the file. The 64-bit arithmetic keeps the product from
           wrapping before the range check. */
        case 3: row = y + (unsigned long long)z * image->ysize; break;
        default:
            snprintf(g_errbuf, sizeof g_errbuf, "img_seek: weird dim\n");
            return -1;
        }
        unsigned long long at = SGI_DATA_START + row * image->xsize * bpp;
        if (at > 0xFFFFFFFEull) return -1;
        return img_optseek(image, (uint32_t)at);
    }
    if ((image->type & SGI_TYPE_MASK) == SGI_TYPE_RLE) {
        unsigned long long index;
        switch (image->dimension) {
        case 1: index = 0; break;
        case 2: index = y; break;
        case 3: index = y + (unsigned long long)z * image->ysize; break;
        default:
            snprintf(g_errbuf, sizeof g_errbuf, "img_seek: weird dim\n");
            return -1;
        }
        /* Packed rows differ in length, so their place cannot be computed. For a row being
           written, img_setrowsize must have filled rowstart first. */
        return img_optseek(image, image->rowstart[index]);
    }
    snprintf(g_errbuf, sizeof g_errbuf, "img_seek: weird image type\n");
    return -1;
}

long img_read(sgiimage* image, void* buffer, long count)
{
    ssize_t got = read(image->fd, buffer, (size_t)count);
    /* After a short or failed read the true place of the descriptor is not known, so position is
       given up rather than guessed. */
    if (got == count)
        image->position += (uint32_t)count;
    else
        image->position = kSgiPositionLost;
    return (long)got;
}

long img_write(sgiimage* image, const void* buffer, long count)
{
    ssize_t put = write(image->fd, buffer, (size_t)count);
    if (put == count)
        image->position += (uint32_t)count;
    else
        image->position = kSgiPositionLost;
    return (long)put;
}

/* Works from the y and z left by img_seek, so it is meaningful only after a seek that succeeded. */
static unsigned long long row_index(const sgiimage* image)
{
    switch (image->dimension) {
    case 1: return 0;
    case 2: return (unsigned)image->y;
    default: return (unsigned)image->y + (unsigned long long)(unsigned)image->z * image->ysize;
    }
}

uint32_t img_getrowsize(const sgiimage* image)
{
    return image->rowsize[row_index(image)];
}

/* A row is never rewritten in place: it gets new space at end, and its old bytes are counted as
   waste. With end 1000 and an old size of 40, a new size of 30 gives rowstart 1000, waste 40
   higher, end 1030 and the result 40. */
uint32_t img_setrowsize(sgiimage* image, uint32_t size, unsigned y, unsigned z)
{
    if (img_badrow(image, y, z)) return 0;
    unsigned long long i = image->dimension == 1 ? 0 : image->dimension == 2 ? y : y + (unsigned long long)z * image->ysize;
    uint32_t previous = image->rowsize[i];
    image->rowstart[i] = image->end;
    /* A size of 0xFFFFFFFF marks a row without stored data, which getrow refuses too, so there is
       nothing to count as waste. */
    if (previous != 0xFFFFFFFFu) image->waste += previous;
    image->rowsize[i] = size;
    image->end += size;
    return previous;
}

static unsigned get_value(const void* p, int bpp, long i)
{
    /* Any width other than 1 is taken as 16 bits, so the callers check the width beforehand. */
    return bpp == 1 ? ((const uint8_t*)p)[i] : ((const uint16_t*)p)[i];
}

static void put_value(void* p, int bpp, long i, unsigned v)
{
    /* One-byte output keeps the low 8 bits: 0x1234 is stored as 0x34. */
    if (bpp == 1)
        ((uint8_t*)p)[i] = (uint8_t)v;
    else
        ((uint16_t*)p)[i] = (uint16_t)v;
}

/* Returns the number of units written, each obpp bytes wide, including the closing 0. An empty row
   therefore gives 1, and 0 can only mean a bad width. The output can be longer than the input, so
   out needs room for that: 1 2 3 4 becomes 0x82 1 2, 1 3, 1 4, 0, which is 8 units. */
long img_rle_compact(const void* in, int ibpp, void* out, int obpp, int count)
{
    if ((ibpp != 1 && ibpp != 2) || (obpp != 1 && obpp != 2)) {
        snprintf(g_errbuf, sizeof g_errbuf, "rle_compact: bad bpp: %d %d\n", ibpp, obpp);
        return 0;
    }
    long o = 0, i = 0;
    const long end = count;
    while (i < end) {
        /* Literals run up to where three equal values begin, or to the last
         * two values, which always go out as runs. */
        long start = i;
        /* Starting two ahead lets the test look at i - 2, i - 1 and i. The step back afterwards
           puts i on the first of three equal values, or two before the end. With 5 5 5 7 it
           returns to the start, so no literals go out and the run 3 5 follows. */
        i += 2;
        while (i < end && (get_value(in, ibpp, i - 2) != get_value(in, ibpp, i - 1) ||
                           get_value(in, ibpp, i - 1) != get_value(in, ibpp, i)))
            ++i;
        i -= 2;
        long n = i - start;
        while (n > 0) {
            long todo = n > kSgiMaxPacket ? kSgiMaxPacket : n;
            n -= todo;
            put_value(out, obpp, o++, kSgiLiteralBit | (unsigned)todo);
            while (todo-- > 0) put_value(out, obpp, o++, get_value(in, ibpp, start++));
        }
        if (i >= end) break;
        start = i;
        unsigned cc = get_value(in, ibpp, i++);
        while (i < end && get_value(in, ibpp, i) == cc) ++i;
        n = i - start;
        /* Long runs are split into packets: 300 equal values go out with counts 126, 126 and 48. */
        while (n > 0) {
            long todo = n > kSgiMaxPacket ? kSgiMaxPacket : n;
            n -= todo;
            put_value(out, obpp, o++, (unsigned)todo);
            put_value(out, obpp, o++, cc);
        }
    }
    put_value(out, obpp, o++, 0);
    return o;
}

/* Stops at a zero count, at the end of the code or when out is full, and returns how many values
   were stored, so that a caller can tell a short row from a whole one. */
long sgi_rle_expand_bounded(const void* code, long code_units, int ibpp, uint16_t* out, long count)
{
    long i = 0, o = 0;
    while (i < code_units && o < count) {
        unsigned c = get_value(code, ibpp, i++);
        /* Only the low seven bits count, even in a 16-bit unit: 0x83 announces three literals,
           0x03 a run of three. */
        unsigned n = c & kSgiCountMask;
        if (n == 0) break;
        if (c & kSgiLiteralBit) {
            while (n-- > 0 && i < code_units && o < count) out[o++] = (uint16_t)get_value(code, ibpp, i++);
        } else {
            if (i >= code_units) break;
            unsigned v = get_value(code, ibpp, i++);
            while (n-- > 0 && o < count) out[o++] = (uint16_t)v;
        }
    }
    return o;
}

/* The zero count is what ends the loop, so code must contain one and out must have room for all
   values before it. With a bad width out is left untouched. */
void img_rle_expand(const void* code, int ibpp, void* out, int obpp)
{
    /* Unbounded form kept for callers that know their row; the row routines
     * use the bounded one. */
    if ((ibpp != 1 && ibpp != 2) || (obpp != 1 && obpp != 2)) {
        snprintf(g_errbuf, sizeof g_errbuf, "rle_expand: bad bpp: %d %d\n", ibpp, obpp);
        return;
    }
    long i = 0, o = 0;
    for (;;) {
        unsigned c = get_value(code, ibpp, i++);
        unsigned n = c & kSgiCountMask;
        if (n == 0) return;
        if (c & kSgiLiteralBit) {
            while (n-- > 0) put_value(out, obpp, o++, get_value(code, ibpp, i++));
        } else {
            unsigned v = get_value(code, ibpp, i++);
            while (n-- > 0) put_value(out, obpp, o++, v);
        }
    }
}

/* 16-bit units between memory and file order. */
static void to_file_order(const sgiimage* image, uint16_t* v, long n)
{
    /* Swapping bytes is its own inverse, 0x1234 to 0x3412 and back, so the same routine serves
       putrow and getrow. */
    if (file_is_little(image) == sgi_machine_is_little()) return;
    for (long i = 0; i < n; ++i) v[i] = (uint16_t)(v[i] >> 8 | v[i] << 8);
}

/* Returns the width, or -1 on failure. The caller's values stay unchanged because narrowing,
   packing and byte swapping take place in scratch. */
int putrow(sgiimage* image, const uint16_t* values, unsigned y, unsigned z)
{
    if (!(image->flags & (SGI_WRITE | SGI_RW))) return -1;
    /* Coordinates that the image's dimension does not have are forced to 0, so whatever the caller
       passes for them does no harm. */
    if (image->dimension < 2) y = 0;
    if (image->dimension < 3) z = 0;
    const unsigned xsize = image->xsize;
    const unsigned bpp = image->type & SGI_BPP_MASK;
    /* The range is taken from the full 16-bit values, before one-byte storage cuts them down. */
    for (unsigned i = 0; i < xsize; ++i) {
        if (values[i] < image->pixmin) image->pixmin = values[i];
        if (values[i] > image->pixmax) image->pixmax = values[i];
    }
    long bytes, put;
    if ((image->type & SGI_TYPE_MASK) == 0) {
        if (bpp == 1) {
            for (unsigned i = 0; i < xsize; ++i) image->scratch[i] = (uint8_t)values[i];
            bytes = xsize;
        } else if (bpp == 2) {
            memcpy(image->scratch, values, 2 * (size_t)xsize);
            to_file_order(image, (uint16_t*)image->scratch, xsize);
            bytes = 2 * (long)xsize;
        } else {
            snprintf(g_errbuf, sizeof g_errbuf, "putrow: weird bpp\n");
            return -1;
        }
        if (img_seek(image, y, z) < 0) return -1;
    } else if ((image->type & SGI_TYPE_MASK) == SGI_TYPE_RLE) {
        if (bpp != 1 && bpp != 2) {
            snprintf(g_errbuf, sizeof g_errbuf, "putrow: weird bpp\n");
            return -1;
        }
        /* The row is packed before any seek, because its size has to be known to reserve space for
           it. */
        long units = img_rle_compact(values, 2, image->scratch, (int)bpp, (int)xsize);
        bytes = units * (long)bpp;
        /* The counts are 16-bit words as well, so all units are swapped, not just the pixel
           values. */
        if (bpp == 2) to_file_order(image, (uint16_t*)image->scratch, units);
        /* img_setrowsize answers 0 for a bad row, which could also be an old size, so the row is
           checked here. */
        if (img_badrow(image, y, z)) return -1;
        img_setrowsize(image, (uint32_t)bytes, y, z);
        if (img_seek(image, y, z) < 0) return -1;
    } else {
        snprintf(g_errbuf, sizeof g_errbuf, "putrow: weird image type\n");
        return -1;
    }
    put = img_write(image, image->scratch, bytes);
    return put == bytes ? (int)xsize : -1;
}

int getrow(sgiimage* image, uint16_t* values, unsigned y, unsigned z)
{
    if (!(image->flags & (SGI_READ | SGI_RW))) return -1;
    if (image->dimension < 2) y = 0;
    if (image->dimension < 3) z = 0;
    if (img_seek(image, y, z) < 0) return -1;
    const unsigned xsize = image->xsize;
    const unsigned bpp = image->type & SGI_BPP_MASK;
    if (bpp != 1 && bpp != 2) {
        snprintf(g_errbuf, sizeof g_errbuf, "getrow: weird bpp\n");
        return -1;
    }
    /* Clearing comes after the seek and width checks: those failures leave values alone, while
       later ones leave zeros or the part that was decoded. */
    memset(values, 0, (size_t)xsize * 2);
    if ((image->type & SGI_TYPE_MASK) == SGI_TYPE_RLE) {
        /* Relies on the y and z that img_seek has just stored. */
        uint32_t size = img_getrowsize(image);
        /* A row longer than any coding of xsize values is refused, not read
         * past the scratch buffer. */
        if (size == 0xFFFFFFFFu || size > image->scratch_bytes) return -1;
        if (img_read(image, image->scratch, (long)size) != (long)size) return -1;
        /* A leftover odd byte in a two-byte row is dropped: 7 bytes make 3 units. */
        long units = (long)size / (long)bpp;
        if (bpp == 2) to_file_order(image, (uint16_t*)image->scratch, units);
        /* A row that ends before it fills the width is damaged, not a
         * row with zeros at its end. */
        if (sgi_rle_expand_bounded(image->scratch, units, (int)bpp, values, xsize) != (long)xsize) {
            snprintf(g_errbuf, sizeof g_errbuf, "getrow: run-length row shorter than the width\n");
            return -1;
        }
    } else if ((image->type & SGI_TYPE_MASK) == 0) {
        long bytes = (long)xsize * bpp;
        if (img_read(image, image->scratch, bytes) != bytes) return -1;
        if (bpp == 1) {
            for (unsigned i = 0; i < xsize; ++i) values[i] = image->scratch[i];
        } else {
            memcpy(values, image->scratch, (size_t)bytes);
            to_file_order(image, values, xsize);
        }
    } else {
        snprintf(g_errbuf, sizeof g_errbuf, "getrow: weird image type\n");
        return -1;
    }
    return (int)xsize;
}
