/*
 * SGI driver for the formats "sgirgb" and "sgisgi". Writes run-length coded
 * RGB files of one byte a value; reads verbatim and run-length files of one
 * or two bytes a value, with one (grey), three or four channels (the fourth
 * is not read: alpha comes back opaque).
 */
#include <sys/stat.h>

#include "imgdrvutil.h"
#include "sgiimage.h"

/* Adapts a library that moves single-channel rows to the driver table at the end. Opening or
   creating a file gives an sgiimage, which attach joins with three channel rows in one record on
   h->driverdata; the line routines pick it up there and closing releases it. Reading takes rows
   from getrow and merges them into h->line8 or h->line16, while writing splits such a line into
   the rows and passes them to putrow. The row number is h->curline, so it has to be set before a
   line is read or written, after a successful open or create. */
enum {
    /* The run-length flag sits in the high byte and the bytes a value in the low one, so this is
       0x0101. */
    kSgiWrittenType = SGI_TYPE_RLE | 1,
    kSgiWrittenDimension = 3,
    kSgiWrittenChannels = 3
};

typedef struct sgiinfo {
    sgiimage* image;
    uint16_t* rows[3];   /* channels 0, 1, 2 of one line */
} sgiinfo;

/* Frees the image record without closing it, so iclose has to run first. Clearing driverdata makes
   a second close return 0. */
static void release(imghandle* h, sgiinfo* s)
{
    if (!s) return;
    for (int c = 0; c < 3; ++c) IMG_FREE(s->rows[c]);
    IMG_FREE(s->image);
    IMG_FREE(s);
    h->driverdata = NULL;
}

/* Takes over the image: if memory runs out it is closed and freed here, so callers must not touch
   it after a 0. */
static int attach(imghandle* h, sgiimage* image)
{
    /* Zeroed, so that release finds null for rows not yet allocated. */
    sgiinfo* s = (sgiinfo*)IMG_CALLOC(1, sizeof *s);
    if (!s) {
        iclose(image);
        IMG_FREE(image);
        return 0;
    }
    s->image = image;
    h->driverdata = s;
    for (int c = 0; c < 3; ++c) {
        s->rows[c] = (uint16_t*)IMG_CALLOC(image->xsize ? image->xsize : 1, sizeof(uint16_t));
        if (!s->rows[c]) {
            iclose(image);
            release(h, s);
            return 0;
        }
    }
    return 1;
}

static int SgiOpenf(imghandle* h)
{
    sgiimage* image = iopen(h->name, "r", 0, 0, 0, 0, 0);
    if (!image) return 0;
    const unsigned bpp = image->type & SGI_BPP_MASK;
    const unsigned storage = image->type & SGI_TYPE_MASK;
    /* Refuse what the row routines cannot serve before any line is asked. */
    if ((bpp != 1 && bpp != 2) || (storage != 0 && storage != SGI_TYPE_RLE) || image->dimension < 1 ||
        image->dimension > 3 || image->xsize == 0 || image->ysize == 0 || image->zsize == 0) {
        iclose(image);
        IMG_FREE(image);
        return 0;
    }
    h->width = image->xsize;
    h->height = image->dimension < 2 ? 1 : image->ysize;
    /* Verbatim rows are never compressed: all of them must be in the file. */
    struct stat st;
    /* A 100 x 50 file with three channels of two bytes needs 512 + 100 * 50 * 3 * 2 = 30512 bytes. */
    const unsigned long long verbatim = (unsigned long long)SGI_DATA_START + (unsigned long long)h->width * (unsigned long long)h->height *
                                                     (image->dimension < 3 ? 1u : image->zsize) * bpp;
    if (!img_size_ok(h->width, h->height) ||
        (storage == 0 && (fstat(image->fd, &st) != 0 || (unsigned long long)st.st_size < verbatim))) {
        messpost(IMS_INFO, "SGI: Image size %dx%d does not fit the file or the size limit.\n", h->width, h->height);
        iclose(image);
        IMG_FREE(image);
        return 0;
    }
    h->bits16 = bpp == 2;
    return attach(h, image);
}

static int SgiCreatef(imghandle* h)
{
    /* The image record keeps its sizes in 16 bits, hence the limit of 65535. */
    if (h->width <= 0 || h->height <= 0 || h->width > 0xFFFF || h->height > 0xFFFF) return 0;
    sgiimage* image = iopen(h->name, "w", kSgiWrittenType, kSgiWrittenDimension, (unsigned)h->width,
                            (unsigned)h->height, kSgiWrittenChannels);
    if (!image) return 0;
    return attach(h, image);
}

static int read_any(imghandle* h, int is16)
{
    sgiinfo* s = (sgiinfo*)h->driverdata;
    if (!s || h->curline < 0) return 0;
    sgiimage* im = s->image;
    /* Files of fewer than three channels read as grey from channel 0. */
    const unsigned channels = im->dimension < 3 || im->zsize < 3 ? 1 : 3;
    for (unsigned c = 0; c < channels; ++c)
        if (getrow(im, s->rows[c], (unsigned)h->curline, c) != im->xsize) return 0;
    const int wide = (im->type & SGI_BPP_MASK) == 2;
    for (int x = 0; x < h->width; ++x) {
        unsigned v[3];
        for (int c = 0; c < 3; ++c) v[c] = s->rows[channels == 3 ? c : 0][x];
        if (is16) {
            uint16_t* o = h->line16 + 4 * (size_t)x;
            /* Times 257 repeats the byte in both halves: 0xAB becomes 0xABAB and 255 reaches
               65535. */
            for (int c = 0; c < 3; ++c) o[c] = (uint16_t)(wide ? v[c] : (v[c] & 0xFF) * 257);
            o[3] = 0xFFFF;
        } else {
            /* Eight-bit output keeps the high byte of a two-byte value. */
            if (wide)
                for (int c = 0; c < 3; ++c) v[c] >>= 8;
            h->line8[x] = img_pack8(v[0], v[1], v[2], 0xFF);
        }
    }
    return 1;
}

static int SgiReadl(imghandle* h)
{
    return read_any(h, 0);
}

static int SgiReadl16(imghandle* h)
{
    return read_any(h, 1);
}

static int write_any(imghandle* h, int is16)
{
    sgiinfo* s = (sgiinfo*)h->driverdata;
    if (!s || h->curline < 0) return 0;
    for (int x = 0; x < h->width; ++x) {
        /* The file takes one byte a value, so 16-bit input keeps its high byte: 0xABCD is stored
           as 0xAB. */
        for (int c = 0; c < 3; ++c)
            s->rows[c][x] = is16 ? (uint16_t)(h->line16[4 * (size_t)x + c] >> 8)
                                 : (uint16_t)((h->line8[x] >> (8 * c)) & 0xFF);
    }
    for (unsigned c = 0; c < 3; ++c)
        if (putrow(s->image, s->rows[c], (unsigned)h->curline, c) != s->image->xsize) return 0;
    return 1;
}

static int SgiWritel(imghandle* h)
{
    return write_any(h, 0);
}

static int SgiWritel16(imghandle* h)
{
    return write_any(h, 1);
}

static int SgiClosef(imghandle* h)
{
    sgiinfo* s = (sgiinfo*)h->driverdata;
    if (!s) return 0;
    /* The result is taken before release, which frees the image. */
    int ok = iclose(s->image) == 0;
    release(h, s);
    return ok;
}

static int SgiReadb(imghandle* h)
{
    return img_read_whole(h, 0, SgiOpenf, SgiReadl, SgiClosef, 1);
}

static int SgiReadb16(imghandle* h)
{
    return img_read_whole(h, 1, SgiOpenf, SgiReadl16, SgiClosef, 1);
}

static int SgiWriteb(imghandle* h)
{
    return img_write_whole(h, 0, SgiCreatef, SgiWritel, SgiClosef);
}

static int SgiWriteb16(imghandle* h)
{
    return img_write_whole(h, 1, SgiCreatef, SgiWritel16, SgiClosef);
}

/* Nothing to prepare: read_any hands curline to getrow, so rows are asked for by number and not by
   stream position. */
static int SgiMakeSeek(imghandle* h)
{
    (void)h;
    return 1;
}

static int SgiSeekTo(imghandle* h)
{
    (void)h;
    return 1;
}

const imgdriver kx_sgi_driver = {
    SgiOpenf, SgiCreatef, SgiReadl,   SgiWritel,   SgiReadl16, SgiWritel16, SgiClosef,
    SgiReadb, SgiWriteb,  SgiReadb16, SgiWriteb16, NULL,       SgiMakeSeek, SgiSeekTo,
};
