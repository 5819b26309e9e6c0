/*
 * SGI image library: finishing an image. A written run-length image keeps
 * its row tables in memory until here, so a file whose close never ran has
 * an all-zero row start table.
 */
#include <stdio.h>
#include <unistd.h>

#include "imgio_internal.h"
#include "sgiimage.h"

/* Writes out the pending row of a buffered write; with nothing pending it succeeds without
   writing. A putrow result other than xsize marks the image with SGI_ERROR. */
int iflush(sgiimage* image)
{
    if ((image->flags & SGI_WRITE) && image->rowbase && image->count > 0) {
        int n = putrow(image, image->rowbase, (unsigned)image->y, (unsigned)image->z);
        /* Cleared before the result is checked, so a failed row is not tried again. */
        image->count = 0;
        if (n != image->xsize) {
            image->flags |= SGI_ERROR;
            return -1;
        }
    }
    return 0;
}

static int write_table(sgiimage* image, const uint32_t* table, unsigned long long entries)
{
    uint8_t* bytes = (uint8_t*)IMG_MALLOC(entries ? entries * 4 : 1);
    if (!bytes) return 0;
    /* A non-zero swap selects the byte order opposite to the machine's. On a little-endian machine
       with swap 0, the value 0x01020304 is stored as 04 03 02 01. */
    const int file_le = sgi_machine_is_little() ^ (image->swap != 0);
    for (unsigned long long i = 0; i < entries; ++i)
        for (int k = 0; k < 4; ++k) bytes[4 * i + (file_le ? k : 3 - k)] = (uint8_t)(table[i] >> (8 * k));
    int ok = write(image->fd, bytes, entries * 4) == (ssize_t)(entries * 4);
    IMG_FREE(bytes);
    return ok;
}

/* Flushes the last row before the tables go out, since they must describe it too. Buffers and
   descriptor are released after a failure as well, but the image struct itself stays. */
int iclose(sgiimage* image)
{
    int ok = iflush(image) == 0;
    lseek(image->fd, 0, SEEK_SET);
    if (image->flags & SGI_WRITE) {
        uint8_t hd[SGI_HEADER_BYTES];
        sgi_pack_header(image, hd);
        if (write(image->fd, hd, sizeof hd) != (ssize_t)sizeof hd) {
            snprintf(g_errbuf, sizeof g_errbuf, "iclose: error on write of image header\n");
            ok = 0;
        }
        if (ok && (image->type & SGI_TYPE_MASK) == SGI_TYPE_RLE) {
            unsigned long long entries = (unsigned long long)image->ysize * image->zsize;
            lseek(image->fd, SGI_DATA_START, SEEK_SET);
            /* rowsize follows rowstart directly, relying on the file position the first write
               leaves. */
            if (!write_table(image, image->rowstart, entries)) {
                snprintf(g_errbuf, sizeof g_errbuf, "iclose: error on write of rowstart\n");
                ok = 0;
            } else if (!write_table(image, image->rowsize, entries)) {
                snprintf(g_errbuf, sizeof g_errbuf, "iclose: error on write of rowsize\n");
                ok = 0;
            }
        }
    }
    IMG_FREE(image->rowbase);
    IMG_FREE(image->scratch);
    IMG_FREE(image->rowstart);
    IMG_FREE(image->rowsize);
    /* rowptr is cleared along with rowbase and is not freed separately. */
    image->rowbase = image->rowptr = NULL;
    image->scratch = NULL;
    image->rowstart = image->rowsize = NULL;
    int rc = close(image->fd);
    image->fd = -1;
    return ok ? rc : -1;
}
