/*
 * JPEG (JFIF) driver over libjpeg (interface 62). A read handle decodes the
 * whole file at open and the line calls copy rows out; a created handle
 * gathers its rows in memory and encodes them at close. libjpeg's errors
 * come back here through a replaced error exit and longjmp, so a damaged
 * file fails the call instead of ending the process.
 */
#include <setjmp.h>
#include <stdio.h>
#include <string.h>

#include <jpeglib.h>
#include <jerror.h>

#include "imgdrvutil.h"

/* Bytes a pixel of a created file: JFIF colour, no alpha. */
enum { kWriteComponents = 3 };

/* A decoded image beyond this many bytes is refused: a header can claim
 * 65500 x 65500 pixels with next to no data behind it. */
static const size_t kMaxPixelBytes = (size_t)1 << 30;

typedef struct jpeginfo {
    FILE* file;
    int32_t width;
    int32_t height;
    int32_t components;
    int32_t line;
    uint8_t* pixels;                         /* rows top first, image pool */
    struct jpeg_compress_struct compress;
    struct jpeg_decompress_struct decompress;
    struct jpeg_error_mgr error;
    jmp_buf jump;
    int damaged;                             /* libjpeg warned that image data is missing or garbled */
} jpeginfo;

static void JpegErrorExit(j_common_ptr cinfo)
{
    jpeginfo* j = (jpeginfo*)cinfo->client_data;
    longjmp(j->jump, 1);
}

/* libjpeg patches over a truncated or garbled file with grey and only warns;
 * those warnings make the read fail, since the pixels are not the file's.
 * Nothing of libjpeg's own text is printed. */
static void JpegMessage(j_common_ptr cinfo, int msg_level)
{
    if (msg_level >= 0) return;
    cinfo->err->num_warnings++;
    switch (cinfo->err->msg_code) {
    case JWRN_JPEG_EOF:
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_NOT_SEQUENTIAL:
        ((jpeginfo*)cinfo->client_data)->damaged = 1;
        break;
    default:
        break;
    }
}

static struct jpeg_error_mgr* setup_errors(jpeginfo* j)
{
    struct jpeg_error_mgr* err = jpeg_std_error(&j->error);
    err->error_exit = JpegErrorExit;
    err->emit_message = JpegMessage;
    return err;
}

static void release(jpeginfo* j)
{
    if (!j) return;
    if (j->pixels) IMG_IMAGE_FREE(j->pixels);
    if (j->file) fclose(j->file);
    IMG_FREE(j);
}

static int JpegOpenf(imghandle* h)
{
    jpeginfo* j = (jpeginfo*)IMG_CALLOC(1, sizeof *j);
    if (!j) return 0;
    j->decompress.err = setup_errors(j);
    j->decompress.client_data = j;
    if (setjmp(j->jump)) {
        jpeg_destroy_decompress(&j->decompress);
        release(j);
        return 0;
    }
    jpeg_create_decompress(&j->decompress);
    j->file = fopen(h->name, "rb");
    if (!j->file) {
        messpost(IMS_INFO, "JPEG: Cannot open input file: %s\n", h->name);
        jpeg_destroy_decompress(&j->decompress);
        release(j);
        return 0;
    }
    jpeg_stdio_src(&j->decompress, j->file);
    jpeg_read_header(&j->decompress, TRUE);
    /* Checked before libjpeg sizes its own buffers (a progressive file's
     * hold the whole image) from the header's claim. */
    if (!img_size_ok(j->decompress.image_width, j->decompress.image_height)) {
        messpost(IMS_INFO, "JPEG: Image too large (%ux%u).\n", (unsigned)j->decompress.image_width,
                 (unsigned)j->decompress.image_height);
        jpeg_destroy_decompress(&j->decompress);
        release(j);
        return 0;
    }
    jpeg_start_decompress(&j->decompress);

    j->width = (int32_t)j->decompress.output_width;
    j->height = (int32_t)j->decompress.output_height;
    j->components = j->decompress.output_components;
    size_t bytes = imgbufferbytes(j->width, j->height, (size_t)(j->components > 0 ? j->components : 1));
    if (j->width <= 0 || j->height <= 0 || j->components <= 0 || bytes == 0 || bytes > kMaxPixelBytes) {
        messpost(IMS_INFO, "JPEG: Image too large (%dx%d, %d components).\n", j->width, j->height,
                 j->components);
        jpeg_destroy_decompress(&j->decompress);
        release(j);
        return 0;
    }
    j->pixels = (uint8_t*)IMG_IMAGE_MALLOC(bytes);
    if (!j->pixels) {
        jpeg_destroy_decompress(&j->decompress);
        release(j);
        return 0;
    }
    const size_t stride = (size_t)j->width * (size_t)j->components;
    while (j->decompress.output_scanline < j->decompress.output_height) {
        JSAMPROW row = j->pixels + (size_t)j->decompress.output_scanline * stride;
        if (jpeg_read_scanlines(&j->decompress, &row, 1) != 1) {
            /* The stdio source never suspends; no progress means no data. */
            j->damaged = 1;
            break;
        }
    }
    if (!j->damaged) jpeg_finish_decompress(&j->decompress);
    jpeg_destroy_decompress(&j->decompress);
    if (j->damaged) {
        release(j);
        return 0;
    }
    h->driverdata = j;
    h->width = j->width;
    h->height = j->height;
    j->line = 0;
    return 1;
}

static int JpegCreatef(imghandle* h)
{
    size_t bytes = imgbufferbytes(h->width, h->height, kWriteComponents);
    if (h->width <= 0 || h->height <= 0 || bytes == 0) return 0;
    jpeginfo* j = (jpeginfo*)IMG_CALLOC(1, sizeof *j);
    if (!j) return 0;
    j->width = h->width;
    j->height = h->height;
    j->components = kWriteComponents;
    j->pixels = (uint8_t*)IMG_IMAGE_MALLOC(bytes);
    if (!j->pixels) {
        release(j);
        return 0;
    }
    j->file = fopen(h->name, "w+");
    if (!j->file) {
        messpost(IMS_INFO, "JPEG: Cannot open input file: %s\n", h->name);
        release(j);
        return 0;
    }
    j->line = 0;
    h->driverdata = j;
    return 1;
}

static uint8_t* row_of(jpeginfo* j)
{
    if (!j || !j->pixels || j->line < 0 || j->line >= j->height) return NULL;
    return j->pixels + (size_t)j->line * (size_t)j->width * (size_t)j->components;
}

static int read_line_any(imghandle* h, int is16)
{
    jpeginfo* j = (jpeginfo*)h->driverdata;
    const uint8_t* p = row_of(j);
    if (!p) return 0;
    const int n = j->components;
    for (int x = 0; x < j->width; ++x, p += n) {
        uint8_t c[4];
        switch (n) {
        case 1:
            c[0] = c[1] = c[2] = p[0];
            c[3] = 255;
            break;
        case 3:
            c[0] = p[0];
            c[1] = p[1];
            c[2] = p[2];
            c[3] = 255;
            break;
        default:
            for (int k = 0; k < 4; ++k) c[k] = k < n ? p[k] : 255;
            break;
        }
        if (is16) {
            uint16_t* o = h->line16 + 4 * (size_t)x;
            for (int k = 0; k < 4; ++k) o[k] = (uint16_t)(c[k] * 257);
        } else {
            h->line8[x] = (uint32_t)c[0] | ((uint32_t)c[1] << 8) | ((uint32_t)c[2] << 16) | ((uint32_t)c[3] << 24);
        }
    }
    j->line++;
    return 1;
}

static int JpegReadl(imghandle* h)
{
    return read_line_any(h, 0);
}

static int JpegReadl16(imghandle* h)
{
    return read_line_any(h, 1);
}

static int write_line_any(imghandle* h, int is16)
{
    jpeginfo* j = (jpeginfo*)h->driverdata;
    uint8_t* p = row_of(j);
    if (!p) return 0;
    for (int x = 0; x < j->width; ++x, p += kWriteComponents) {
        if (is16) {
            const uint16_t* in = h->line16 + 4 * (size_t)x;
            p[0] = (uint8_t)(in[0] >> 8);
            p[1] = (uint8_t)(in[1] >> 8);
            p[2] = (uint8_t)(in[2] >> 8);
        } else {
            uint32_t v = h->line8[x];
            p[0] = (uint8_t)v;
            p[1] = (uint8_t)(v >> 8);
            p[2] = (uint8_t)(v >> 16);
        }
    }
    j->line++;
    return 1;
}

static int JpegWritel(imghandle* h)
{
    return write_line_any(h, 0);
}

static int JpegWritel16(imghandle* h)
{
    return write_line_any(h, 1);
}

static int encode(jpeginfo* j)
{
    j->compress.err = setup_errors(j);
    j->compress.client_data = j;
    if (setjmp(j->jump)) {
        jpeg_destroy_compress(&j->compress);
        return 0;
    }
    jpeg_create_compress(&j->compress);
    jpeg_stdio_dest(&j->compress, j->file);
    j->compress.image_width = (JDIMENSION)j->width;
    j->compress.image_height = (JDIMENSION)j->height;
    j->compress.input_components = kWriteComponents;
    j->compress.in_color_space = JCS_RGB;
    jpeg_set_defaults(&j->compress);
    jpeg_start_compress(&j->compress, TRUE);
    const size_t stride = (size_t)j->width * kWriteComponents;
    while (j->compress.next_scanline < j->compress.image_height) {
        JSAMPROW row = j->pixels + (size_t)j->compress.next_scanline * stride;
        jpeg_write_scanlines(&j->compress, &row, 1);
    }
    jpeg_finish_compress(&j->compress);
    jpeg_destroy_compress(&j->compress);
    return 1;
}

static int JpegClosef(imghandle* h)
{
    jpeginfo* j = (jpeginfo*)h->driverdata;
    if (!j || !j->pixels || !j->file) return 0;
    int ok = 1;
    if (h->mode == IMG_MODE_WRITE) {
        ok = encode(j);
        /* The data is only on disk once the stream is flushed and closed. */
        if (fclose(j->file) != 0) ok = 0;
        j->file = NULL;
    }
    release(j);
    h->driverdata = NULL;
    return ok;
}

static int JpegReadb(imghandle* h)
{
    return img_read_whole(h, 0, JpegOpenf, JpegReadl, JpegClosef, 1);
}

static int JpegReadb16(imghandle* h)
{
    return img_read_whole(h, 1, JpegOpenf, JpegReadl16, JpegClosef, 1);
}

static int JpegWriteb(imghandle* h)
{
    return img_write_whole(h, 0, JpegCreatef, JpegWritel, JpegClosef);
}

static int JpegWriteb16(imghandle* h)
{
    return img_write_whole(h, 1, JpegCreatef, JpegWritel16, JpegClosef);
}

/* The image is in memory, so any line can be next. */
static int JpegMakeSeek(imghandle* h)
{
    (void)h;
    return 1;
}

static int JpegSeekTo(imghandle* h)
{
    jpeginfo* j = (jpeginfo*)h->driverdata;
    if (!j || h->seektarget < 0 || h->seektarget >= h->height) return 0;
    j->line = h->seektarget;
    return 1;
}

const imgdriver kx_jpeg_driver = {
    JpegOpenf, JpegCreatef, JpegReadl,   JpegWritel,   JpegReadl16, JpegWritel16, JpegClosef,
    JpegReadb, JpegWriteb,  JpegReadb16, JpegWriteb16, NULL,        JpegMakeSeek, JpegSeekTo,
};
