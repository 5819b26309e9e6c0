/*
 * SGI image library: opening images, their header and byte order. Our own
 * files are written big-endian, the byte order of the format as every other
 * reader expects it; files of either order are read.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imgio_internal.h"
#include "sgiimage.h"

/* ---- header layout ---- */
enum {
    /* Byte offsets of the fields in the file's header. sgi_pack_header and sgi_unpack_header both
       go by them, so the in-memory layout of sgiimage never reaches the disk. */
    kSgiMagicAt = 0,
    kSgiTypeAt = 2,
    kSgiDimensionAt = 4,
    kSgiXsizeAt = 6,
    kSgiYsizeAt = 8,
    kSgiZsizeAt = 10,
    kSgiPixminAt = 12,
    kSgiPixmaxAt = 16,
    kSgiWasteAt = 20,
    kSgiNameAt = 24,
    kSgiNameBytes = 80,
    kSgiColormapAt = 104
};

/* Starting pixmin of a new file. With pixmax starting at 0 the range is inverted, so the header
   written at open describes no pixel values yet. */
static const uint32_t kSgiPixminStart = 10000000u;

/* Text of the latest failure. It is one buffer for the whole library, not one per image, and the
   next message overwrites it. */
char g_errbuf[SGI_ERRBUF_BYTES];

/* Looks at the first byte in memory of the 16-bit value 1. The result is exactly 0 or 1, which
   file_is_little needs for its exclusive or. */
int sgi_machine_is_little(void)
{
    const uint16_t one = 1;
    return *(const uint8_t*)&one == 1;
}

/* Stores the low 16 bits of v byte by byte, so neither the machine's order nor the alignment of p
   matters. 0x01DA becomes 01 DA with le = 0 and DA 01 with le = 1. */
static void put16(uint8_t* p, uint32_t v, int le)
{
    p[le ? 0 : 1] = (uint8_t)v;
    p[le ? 1 : 0] = (uint8_t)(v >> 8);
}

static void put32(uint8_t* p, uint32_t v, int le)
{
    for (int i = 0; i < 4; ++i) p[le ? i : 3 - i] = (uint8_t)(v >> (8 * i));
}

static uint16_t get16(const uint8_t* p, int le)
{
    return le ? (uint16_t)(p[0] | p[1] << 8) : (uint16_t)(p[0] << 8 | p[1]);
}

static uint32_t get32(const uint8_t* p, int le)
{
    uint32_t v = 0;
    /* The cast comes before the shift: a byte of 0x80 or more moved up by 24 would overflow a
       signed int. */
    for (int i = 0; i < 4; ++i) v |= (uint32_t)p[le ? i : 3 - i] << (8 * i);
    return v;
}

/* swap marks a file whose order is the reverse of this machine's. */
static int file_is_little(const sgiimage* image)
{
    return sgi_machine_is_little() ^ (image->swap != 0);
}

/* Takes the file's byte order from image->swap, which must therefore be set before the call.
   imagename has to hold at least kSgiNameBytes bytes. */
void sgi_pack_header(const sgiimage* image, uint8_t out[SGI_HEADER_BYTES])
{
    const int le = file_is_little(image);
    memset(out, 0, SGI_HEADER_BYTES);
    put16(out + kSgiMagicAt, image->magic, le);
    put16(out + kSgiTypeAt, image->type, le);
    put16(out + kSgiDimensionAt, image->dimension, le);
    put16(out + kSgiXsizeAt, image->xsize, le);
    put16(out + kSgiYsizeAt, image->ysize, le);
    put16(out + kSgiZsizeAt, image->zsize, le);
    put32(out + kSgiPixminAt, image->pixmin, le);
    put32(out + kSgiPixmaxAt, image->pixmax, le);
    put32(out + kSgiWasteAt, image->waste, le);
    memcpy(out + kSgiNameAt, image->imagename, kSgiNameBytes);
    put32(out + kSgiColormapAt, image->colormap, le);
    /* Bytes 108 to 175 held the writer's working fields; nobody reads them. */
}

/* The byte order is a parameter because imgopen has not set swap yet when it reads a header. The
   numbers end up in machine order. */
void sgi_unpack_header(sgiimage* image, const uint8_t in[SGI_HEADER_BYTES], int le)
{
    image->magic = get16(in + kSgiMagicAt, le);
    image->type = get16(in + kSgiTypeAt, le);
    image->dimension = get16(in + kSgiDimensionAt, le);
    image->xsize = get16(in + kSgiXsizeAt, le);
    image->ysize = get16(in + kSgiYsizeAt, le);
    image->zsize = get16(in + kSgiZsizeAt, le);
    image->pixmin = get32(in + kSgiPixminAt, le);
    image->pixmax = get32(in + kSgiPixmaxAt, le);
    image->waste = get32(in + kSgiWasteAt, le);
    memcpy(image->imagename, in + kSgiNameAt, kSgiNameBytes);
    /* A name that fills its whole field has no NUL in the file, so the last byte is given up for
       one. */
    image->imagename[kSgiNameBytes - 1] = '\0';
    image->colormap = get32(in + kSgiColormapAt, le);
}

/* Swaps in place, byte by byte, so the buffer needs no alignment. An odd last byte stays as it is:
   with bytes = 5, offsets 0 to 3 are swapped in pairs and 4 is left. */
void cvtshorts(void* buffer, long bytes)
{
    uint8_t* p = (uint8_t*)buffer;
    for (long i = 0; i + 1 < bytes; i += 2) {
        uint8_t t = p[i];
        p[i] = p[i + 1];
        p[i + 1] = t;
    }
}

/* 0x01020304 becomes 0x04030201; a second call restores the value. */
uint32_t reverse(uint32_t v)
{
    return (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
}

void cvtlongs(void* buffer, long bytes)
{
    uint8_t* p = (uint8_t*)buffer;
    for (long i = 0; i + 3 < bytes; i += 4) {
        uint32_t v;
        /* memcpy allows a buffer that is not aligned to four bytes. */
        memcpy(&v, p + i, 4);
        v = reverse(v);
        memcpy(p + i, &v, 4);
    }
}

static uint16_t swap16(uint16_t v)
{
    return (uint16_t)(v >> 8 | v << 8);
}

/* Reverses the numbers and leaves imagename alone, as text has no byte order. The pack and unpack
   functions convert by themselves, so a header that goes through them must not be swapped here as
   well. */
void cvtimage(sgiimage* image)
{
    image->magic = swap16(image->magic);
    image->type = swap16(image->type);
    image->dimension = swap16(image->dimension);
    image->xsize = swap16(image->xsize);
    image->ysize = swap16(image->ysize);
    image->zsize = swap16(image->zsize);
    image->pixmin = reverse(image->pixmin);
    image->pixmax = reverse(image->pixmax);
    image->waste = reverse(image->waste);
    image->colormap = reverse(image->colormap);
}

void isetname(sgiimage* image, const char* name)
{
    /* A longer name is cut. strncpy fills the rest with NULs, so nothing of an earlier, longer
       name stays behind. */
    strncpy(image->imagename, name, sizeof image->imagename - 1);
    image->imagename[sizeof image->imagename - 1] = '\0';
}

void isetcolormap(sgiimage* image, uint32_t colormap)
{
    image->colormap = colormap;
}

uint8_t* ibufalloc(sgiimage* image)
{
    /* Room for a row of two-byte values coded at worst one packet a value,
     * plus the terminator. */
    uint32_t bytes = ((uint32_t)image->xsize + image->xsize / 64u) * 4u + 8u;
    /* For xsize = 640 this is (640 + 10) * 4 + 8 = 2608 bytes; the largest xsize, 65535, gives
       266240, well within 32 bits. */
    image->scratch_bytes = bytes;
    return (uint8_t*)IMG_MALLOC(bytes);
}

/* Common way out of imgopen: frees the half-built image and returns NULL to pass on. A null text
   keeps the message already formatted into g_errbuf. The descriptor is closed only when imgopen
   opened it itself; one handed in through fiopen stays open for its owner. */
static sgiimage* fail(sgiimage* image, int fd_owned, const char* text)
{
    if (text) snprintf(g_errbuf, sizeof g_errbuf, "%s", text);
    if (image) {
        if (fd_owned && image->fd >= 0) close(image->fd);
        IMG_FREE(image->rowstart);
        IMG_FREE(image->rowsize);
        IMG_FREE(image->scratch);
        IMG_FREE(image);
    }
    return NULL;
}

/* Opens path when there is one and otherwise uses fd. The type and size arguments count for
   writing only; when reading, the header supplies them. */
sgiimage* imgopen(int fd, const char* path, const char* mode, unsigned type, unsigned dimension, unsigned xsize,
                  unsigned ysize, unsigned zsize)
{
    sgiimage* image = (sgiimage*)IMG_CALLOC(1, sizeof *image);
    if (!image) return fail(NULL, 0, "iopen: error on image struct alloc\n");
    /* The 0 left by calloc would be a valid descriptor, so -1 stands for no file yet. */
    image->fd = -1;
    if (mode[0] && mode[1] == '+') return fail(image, 0, "iopen: read/write mode not supported\n");
    const int owned = path != NULL;
    const int writing = mode[0] == 'w';
    if (writing) {
        if (path) fd = open(path, O_WRONLY | O_CREAT | O_TRUNC, 0666);
        image->fd = fd;
        if (fd < 0) {
            snprintf(g_errbuf, sizeof g_errbuf, "iopen: can't open output file %s\n", path ? path : "");
            return fail(image, owned, NULL);
        }
        /* The header has 16 bits for each of these, so a larger number would be cut: 65536 would
           be stored as 0. */
        if (xsize > 0xFFFF || ysize > 0xFFFF || zsize > 0xFFFF || type > 0xFFFF)
            return fail(image, owned, "iopen: image size out of range\n");
        image->magic = SGI_MAGIC;
        image->type = (uint16_t)type;
        image->xsize = (uint16_t)xsize;
        image->ysize = dimension < 2 ? 1 : (uint16_t)ysize;
        image->zsize = dimension < 3 ? 1 : (uint16_t)zsize;
        /* Derived from the sizes, not copied from the argument: 640 x 480 x 1 asked for with
           dimension 3 is stored as 2. */
        image->dimension = image->zsize != 1 ? 3 : image->ysize == 1 ? 1 : 2;
        image->pixmin = kSgiPixminStart;
        image->pixmax = 0;
        isetname(image, "no name");
        /* The format is big-endian: a little-endian machine writes swapped. */
        image->swap = (int16_t)sgi_machine_is_little();
        uint8_t hd[SGI_HEADER_BYTES];
        sgi_pack_header(image, hd);
        if (write(fd, hd, sizeof hd) != (ssize_t)sizeof hd)
            return fail(image, owned, "iopen: error on write of image header\n");
    } else {
        if (path) fd = open(path, O_RDONLY);
        image->fd = fd;
        if (fd < 0) return fail(image, owned, NULL);
        uint8_t hd[SGI_HEADER_BYTES];
        if (read(fd, hd, sizeof hd) != (ssize_t)sizeof hd)
            return fail(image, owned, "iopen: error on read of image header\n");
        /* The magic is 0x01DA, so DA in front means low byte first. Other files are taken as
           big-endian and have to pass the magic test below. */
        int file_le = hd[0] == 0xDA && hd[1] == 0x01;
        sgi_unpack_header(image, hd, file_le);
        image->swap = (int16_t)(file_le != sgi_machine_is_little());
        if (image->magic != SGI_MAGIC) {
            snprintf(g_errbuf, sizeof g_errbuf, "iopen: bad magic in image file %x\n", image->magic);
            return fail(image, owned, NULL);
        }
    }
    image->flags = writing ? SGI_WRITE : SGI_READ;

    if ((image->type & SGI_TYPE_MASK) == SGI_TYPE_RLE) {
        /* 65535 rows times 65535 planes times 4 bytes needs more than 32 bits. */
        const unsigned long long entries = (unsigned long long)image->ysize * image->zsize;
        const unsigned long long table_bytes = entries * 4;
        if (!writing) {
            /* Both tables must lie inside the file before they are allocated. */
            struct stat st;
            if (fstat(fd, &st) != 0 || (unsigned long long)st.st_size < SGI_DATA_START + 2 * table_bytes)
                return fail(image, owned, "iopen: error on read of rowstart (table past end of file)\n");
        }
        /* image->end is a 32-bit file offset, so the tables may not reach past that range. */
        if (SGI_DATA_START + 2 * table_bytes > 0xFFFFFFFFull)
            return fail(image, owned, "iopen: error on table alloc\n");
        image->rowstart = (uint32_t*)IMG_CALLOC(entries ? entries : 1, 4);
        image->rowsize = (uint32_t*)IMG_CALLOC(entries ? entries : 1, 4);
        if (!image->rowstart || !image->rowsize) return fail(image, owned, "iopen: error on table alloc\n");
        /* First byte after both tables. */
        image->end = (uint32_t)(SGI_DATA_START + 2 * table_bytes);
        if (writing) {
            for (unsigned long long i = 0; i < entries; ++i) image->rowsize[i] = 0xFFFFFFFFu;
        } else {
            if (lseek(fd, SGI_DATA_START, SEEK_SET) != SGI_DATA_START)
                return fail(image, owned, "iopen: error seeking to rowstart\n");
            ssize_t got = read(fd, image->rowstart, (size_t)table_bytes);
            if (got != (ssize_t)table_bytes) {
                snprintf(g_errbuf, sizeof g_errbuf, "iopen: error on read of rowstart (%d read, e=%d)\n", (int)got,
                         errno);
                return fail(image, owned, NULL);
            }
            got = read(fd, image->rowsize, (size_t)table_bytes);
            if (got != (ssize_t)table_bytes) {
                snprintf(g_errbuf, sizeof g_errbuf, "iopen: error on read of rowsize (%d read, e=%d)\n", (int)got,
                         errno);
                return fail(image, owned, NULL);
            }
            /* The tables are big-endian in a big-endian file. */
            const int file_le = sgi_machine_is_little() ^ (image->swap != 0);
            for (unsigned long long i = 0; i < entries; ++i) {
                /* get32 has read the four bytes before the result is stored over them, so the
                   conversion works in place. */
                image->rowstart[i] = get32((const uint8_t*)&image->rowstart[i], file_le);
                image->rowsize[i] = get32((const uint8_t*)&image->rowsize[i], file_le);
            }
        }
    }
    image->scratch = ibufalloc(image);
    if (!image->scratch) {
        snprintf(g_errbuf, sizeof g_errbuf, "iopen: error on tmpbuf alloc %d\n", image->xsize);
        return fail(image, owned, NULL);
    }
    image->x = image->y = image->z = 0;
    image->position = SGI_DATA_START;
    /* Reading the tables moved the descriptor past them; this brings it back in step with
       position. */
    lseek(fd, SGI_DATA_START, SEEK_SET);
    return image;
}

sgiimage* iopen(const char* path, const char* mode, unsigned type, unsigned dimension, unsigned xsize,
                unsigned ysize, unsigned zsize)
{
    /* imgopen would take a null path as a request to use the descriptor, which is -1 here. */
    if (!path) return NULL;
    return imgopen(-1, path, mode, type, dimension, xsize, ysize, zsize);
}

sgiimage* fiopen(int fd, const char* mode, unsigned type, unsigned dimension, unsigned xsize, unsigned ysize,
                 unsigned zsize)
{
    return imgopen(fd, NULL, mode, type, dimension, xsize, ysize, zsize);
}
