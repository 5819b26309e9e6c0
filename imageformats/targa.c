/*
 * Targa driver. The codec works on whole images, so a read handle decodes
 * the file at open and hands rows out of memory, and a created handle
 * gathers its rows and encodes the file at close (run-length coded when the
 * key IMGIO_TARGA_COMPRESS says anything but "no").
 */
#include <string.h>

#include "imgdrvutil.h"
#include "libtarga.h"

/* Keeps one RGBA buffer per handle, hung on driverdata, and moves rows between it and the handle's
   line buffers. Open or create builds the buffer, the line calls step a shared row cursor through
   it, and close frees it after encoding if the handle was created for writing. Seeking only moves
   that cursor. The whole-image calls pass these same open, line and close functions to shared
   helpers. */
enum { kTargaPixelBytes = 4 };

typedef struct targainfo {
    unsigned char* pixels;   /* R, G, B, A a pixel, bottom row first */
    int32_t width, height;
    int32_t row;             /* next row to read or write */
    int32_t writing;
    int32_t flip;            /* never set: whole reads fill from the bottom */
} targainfo;

/* Clearing driverdata makes a second call harmless and lets later row calls fail on the null check
   instead of touching freed memory. */
static void release(imghandle* h)
{
    targainfo* t = (targainfo*)h->driverdata;
    if (!t) return;
    if (t->pixels) IMG_IMAGE_FREE(t->pixels);
    IMG_FREE(t);
    h->driverdata = NULL;
}

static int TargaOpenf(imghandle* h)
{
    targainfo* t = (targainfo*)IMG_CALLOC(1, sizeof *t);
    if (!t) return 0;
    int w = 0, ht = 0;
    t->pixels = (unsigned char*)tga_load(h->name, &w, &ht, kTargaPixelBytes);
    if (!t->pixels) {
        messpost(IMS_INFO, "Targa: %s [%s]\n", tga_error_string(tga_get_last_error()), h->name);
        IMG_FREE(t);
        return 0;
    }
    t->width = h->width = w;
    t->height = h->height = ht;
    /* Attached only once decoding has succeeded, so a failed open leaves nothing here for close to
       free. */
    h->driverdata = t;
    return 1;
}

static int TargaCreatef(imghandle* h)
{
    /* The header holds 16-bit sizes. */
    if (h->width <= 0 || h->height <= 0 || h->width > 0xFFFF || h->height > 0xFFFF) return 0;
    targainfo* t = (targainfo*)IMG_CALLOC(1, sizeof *t);
    if (!t) return 0;
    size_t n = imgbufferbytes(h->width, h->height, kTargaPixelBytes);
    /* A byte count of zero is treated like a failed allocation, and the create is refused. */
    t->pixels = n ? (unsigned char*)IMG_IMAGE_MALLOC(n) : NULL;
    if (!t->pixels) {
        IMG_FREE(t);
        return 0;
    }
    /* Rows the caller never writes are encoded as zeros, alpha included. */
    memset(t->pixels, 0, n);
    t->width = h->width;
    t->height = h->height;
    t->writing = 1;
    h->driverdata = t;
    return 1;
}

/* Readers and writers share this cursor. With width 100 and row 2 it returns offset 800 and leaves
   row at 3; past the last row it returns null and the line call fails. */
static unsigned char* next_row(imghandle* h)
{
    targainfo* t = (targainfo*)h->driverdata;
    if (!t || !t->pixels || t->row < 0 || t->row >= t->height) return NULL;
    return t->pixels + (size_t)t->row++ * (size_t)t->width * kTargaPixelBytes;
}

static int TargaReadl(imghandle* h)
{
    const unsigned char* p = next_row(h);
    if (!p) return 0;
    memcpy(h->line8, p, (size_t)h->width * kTargaPixelBytes);
    return 1;
}

static int TargaReadl16(imghandle* h)
{
    const unsigned char* p = next_row(h);
    if (!p) return 0;
    /* The byte fills the high half and the low half stays zero: 0xAB becomes 0xAB00, which
       TargaWritel16 turns back into 0xAB. */
    for (size_t i = 0; i < (size_t)h->width * 4; ++i) h->line16[i] = (uint16_t)(p[i] << 8);
    return 1;
}

static int TargaWritel(imghandle* h)
{
    unsigned char* p = next_row(h);
    if (!p) return 0;
    memcpy(p, h->line8, (size_t)h->width * kTargaPixelBytes);
    return 1;
}

static int TargaWritel16(imghandle* h)
{
    unsigned char* p = next_row(h);
    if (!p) return 0;
    /* The low byte is dropped without rounding, so 0x12FF is stored as 0x12. */
    for (size_t i = 0; i < (size_t)h->width * 4; ++i) p[i] = (unsigned char)(h->line16[i] >> 8);
    return 1;
}

static int TargaClosef(imghandle* h)
{
    targainfo* t = (targainfo*)h->driverdata;
    if (!t) return 0;
    int ok = 1;
    if (t->writing) {
        const char* compress = getkeyval("IMGIO_TARGA_COMPRESS");
        /* An unset key also selects the raw writer. */
        if (compress && strcmp(compress, "no") != 0)
            ok = tga_write_rle(h->name, t->width, t->height, t->pixels, kTargaPixelBytes);
        else
            ok = tga_write_raw(h->name, t->width, t->height, t->pixels, kTargaPixelBytes);
    }
    /* The buffer is freed even when encoding failed; the result is kept in ok. */
    release(h);
    return ok;
}

static int TargaReadb(imghandle* h)
{
    return img_read_whole(h, 0, TargaOpenf, TargaReadl, TargaClosef, 0);
}

static int TargaReadb16(imghandle* h)
{
    return img_read_whole(h, 1, TargaOpenf, TargaReadl16, TargaClosef, 0);
}

static int TargaWriteb(imghandle* h)
{
    return img_write_whole(h, 0, TargaCreatef, TargaWritel, TargaClosef);
}

static int TargaWriteb16(imghandle* h)
{
    return img_write_whole(h, 1, TargaCreatef, TargaWritel16, TargaClosef);
}

static int TargaMakeSeek(imghandle* h)
{
    /* TargaSeekTo refuses to move until this is set. */
    h->seekable = 1;
    return 1;
}

static int TargaSeekTo(imghandle* h)
{
    targainfo* t = (targainfo*)h->driverdata;
    if (!t || !h->seekable || h->seektarget < 0 || h->seektarget >= t->height) return 0;
    /* The next line call uses this row and then carries on from it. */
    t->row = h->seektarget;
    return 1;
}

static int TargaSheader(imghandle* h)
{
    (void)h;
    messpost(IMS_INFO, "\nTarga Specific Image Information.\n");
    messpost(IMS_INFO, "=================================\n");
    return 1;
}

const imgdriver kx_targa_driver = {
    TargaOpenf, TargaCreatef, TargaReadl,   TargaWritel,   TargaReadl16,  TargaWritel16, TargaClosef,
    TargaReadb, TargaWriteb,  TargaReadb16, TargaWriteb16, TargaSheader, TargaMakeSeek, TargaSeekTo,
};
