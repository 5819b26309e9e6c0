/*
 * Raw 4:2:2 video frames of a fixed size set by the settings keys. The
 * frame size is needed by the format choice as well as by the driver.
 */
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "imgdrvutil.h"
#include "kx_files.h"

/* Upper limits on the frame size, also used as the size when a key is absent. They fix the length
   of the row buffers in YuvWriteFrame, so raising the width enlarges those static arrays too. */
enum {
    kYuvMaxWidth = 720,   /* CCIR 601 line, in pixels */
    kYuvMaxHeight = 576   /* PAL frame, in lines */
};

/* The decimal integer at the start of a key's value; text without leading
 * digits reads as 0, and values beyond int are pinned so they stay invalid. */
static int leading_int(const char* text)
{
    errno = 0;
    long v = strtol(text, NULL, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

/* Gives the configured size without checking it: a missing key yields the maximum, and a value
   such as "700x" yields 700. getyuvsize adds the limits, so code that allocates or indexes by the
   size should go through that one. */
void yuvkeysize(int* width, int* height)
{
    const char* w = getkeyval("IMGIO_YUV_LINESIZE");
    const char* h = getkeyval("IMGIO_YUV_LINES");
    *width = w ? leading_int(w) : kYuvMaxWidth;
    *height = h ? leading_int(h) : kYuvMaxHeight;
}

/* Returns 1 and fills both outputs for a usable size, or 0 with the outputs untouched. A zero size
   passes; an odd width fails because two neighbouring pixels share one Cb and one Cr. */
int getyuvsize(int* width, int* height)
{
    int w, h;
    yuvkeysize(&w, &h);
    /* Taken as unsigned, so a negative size is as invalid as a huge one. */
    if ((unsigned)w > kYuvMaxWidth || (unsigned)h > kYuvMaxHeight || (w & 1)) return 0;
    *width = w;
    *height = h;
    return 1;
}

/* ------------------------------------------------------------------------
 * Frames: 4:2:2 groups Cb, Y0, Cr, Y1, top row first, video range
 * ------------------------------------------------------------------------ */

enum {
    kYuvGroupBytes = 4,        /* one pair of pixels */
    kYuvBlack = 16,            /* luma of black, and the lowest written byte */
    kYuvLumaSteps = 219,
    kYuvChromaZero = 128,
    kYuvChromaSteps = 224,
    kYuvPadBefore = 2,         /* filter taps reaching left of a row */
    kYuvPadAfter = 4
};

/* Truncates toward zero before limiting, so 254.9 becomes 254 and -0.5 becomes 0. */
static int clamp_byte(double v)
{
    int i = (int)v;
    return i < 0 ? 0 : i > 255 ? 255 : i;
}

/* Decodes one frame into a new buffer that the caller must release with destroybuffer, or returns
   NULL. The outputs are written just before success, so a failed read leaves them alone. Bytes
   after the first frame are ignored, while a short file is an error. */
uint32_t* YuvReadFrame(const char* name, int* width, int* height)
{
    int w, h;
    if (!getyuvsize(&w, &h)) return NULL;
    size_t bytes = (size_t)w * (size_t)h * 2;
    FILE* f = fopen(name, "r");
    if (!f) return NULL;
    /* An empty frame still asks for one byte, so a null result can be taken as failure. */
    unsigned char* data = (unsigned char*)IMG_IMAGE_MALLOC(bytes ? bytes : 1);
    if (!data || fread(data, 1, bytes, f) != bytes) {
        if (data) IMG_IMAGE_FREE(data);
        fclose(f);
        return NULL;
    }
    fclose(f);
    uint32_t* frame = createbuffer(w, h);
    if (!frame) {
        IMG_IMAGE_FREE(data);
        return NULL;
    }
    for (int i = 0; i < h; ++i) {
        const unsigned char* g = data + (size_t)i * w * 2;
        /* The file starts with the top row and the buffer with the bottom one, so file row 0 lands
           in buffer row h - 1. */
        uint32_t* row = frame + (size_t)(h - 1 - i) * w;
        for (int j = 0; j < w; j += 2, g += kYuvGroupBytes) {
            /* Bytes 16 to 240 map to -0.5 to 0.5, with 128 as no colour. Both pixels of the group
               use this one pair. */
            double u = (g[0] - 128.0) / kYuvChromaSteps;
            double v = (g[2] - 128.0) / kYuvChromaSteps;
            for (int k = 0; k < 2; ++k) {
                /* The luma bytes sit at g[1] and g[3]. Byte 16 maps to 0 and 235 to 1; with
                   neutral chroma, byte 126 gives 110 / 219 * 255 = 128.08, stored as 128 in red,
                   green and blue. */
                double y = (g[1 + 2 * k] - 16.0) / kYuvLumaSteps;
                int r = clamp_byte((y + 0.00006 * u + 1.402581 * v) * 255);
                int gr = clamp_byte((y - 0.34437 * u - 0.714407 * v) * 255);
                int b = clamp_byte((y + 1.77304 * u - 0.00013 * v) * 255);
                /* Red is the lowest byte and alpha the highest; the file holds no alpha, so each
                   pixel is made opaque. */
                row[j + k] = (uint32_t)r | (uint32_t)gr << 8 | (uint32_t)b << 16 | 0xFF000000u;
            }
        }
    }
    IMG_IMAGE_FREE(data);
    *width = w;
    *height = h;
    return frame;
}

/* Scales a colour difference of about -127.5 to 127.5 onto 128 plus or minus 112: 100 gives 87.8,
   cut to 87, and so byte 215. */
static int chroma_byte(double c)
{
    int v = (int)(c * kYuvChromaSteps / 255.0) + kYuvChromaZero;
    return v < kYuvBlack ? kYuvBlack : v > 255 ? 255 : v;
}

/* Puts luma 0 to 255 on bytes 16 to 235. The filter taps can push y outside that range, so low
   results stop at 16 and high ones may run up to 255. */
static int luma_byte(double y)
{
    int v = (int)(y * kYuvLumaSteps / 255.0) + kYuvBlack;
    return v < kYuvBlack ? kYuvBlack : v > 255 ? 255 : v;
}

/* Returns 0 for success and 1 for failure, the reverse of the driver routines. A picture whose
   size differs from the configured frame is resized into a temporary buffer first. */
int YuvWriteFrame(const uint32_t* buffer, int width, int height, const char* name)
{
    int fw, fh;
    if (!getyuvsize(&fw, &fh) || !buffer || width < 0 || height < 0) return 1;
    const uint32_t* src = buffer;
    uint32_t* resized = NULL;
    if (width != fw || height != fh) {
        resized = createbuffer(fw, fh);
        if (!resized) return 1;
        /* An empty frame needs nothing; an empty picture leaves it black. */
        int empty = fw == 0 || fh == 0 || width == 0 || height == 0;
        if (!empty && resizeimage(buffer, width, height, resized, fw, fh, 1) != 0) {
            destroybuffer(resized);
            return 1;
        }
        src = resized;
    }
    const char* fv = getkeyval("IMGIO_YUV_FILTER");
    /* The comparison is exact, so a missing key or a value other than yes turns the filter off. */
    int filter = fv && strcmp(fv, "yes") == 0;
    size_t bytes = (size_t)fw * (size_t)fh * 2;
    unsigned char* out = (unsigned char*)IMG_IMAGE_MALLOC(bytes ? bytes : 1);
    if (!out) {
        if (resized) destroybuffer(resized);
        return 1;
    }
    memset(out, 0, bytes ? bytes : 1);
    /* Rows with zero padding, so the filter taps need no edge cases. */
    static double Y[kYuvMaxWidth + kYuvPadBefore + kYuvPadAfter];
    static double Cb[kYuvMaxWidth + kYuvPadBefore + kYuvPadAfter];
    static double Cr[kYuvMaxWidth + kYuvPadBefore + kYuvPadAfter];
    for (int i = 0; i < fh; ++i) {
        /* The arrays are static and keep samples from earlier rows and calls; clearing them keeps
           old samples out of the padding to the right of a narrower frame. */
        memset(Y, 0, sizeof Y);
        memset(Cb, 0, sizeof Cb);
        memset(Cr, 0, sizeof Cr);
        const uint32_t* row = src + (size_t)i * fw;
        for (int x = 0; x < fw; ++x) {
            double r = row[x] & 0xFF, g = (row[x] >> 8) & 0xFF, b = (row[x] >> 16) & 0xFF;
            Y[x + kYuvPadBefore] = 0.299 * r + 0.587 * g + 0.114 * b;
            Cb[x + kYuvPadBefore] = -0.1686 * r - 0.3311 * g + 0.4997 * b;
            Cr[x + kYuvPadBefore] = 0.4998 * r - 0.4185 * g - 0.0813 * b;
        }
        unsigned char* o = out + (size_t)(fh - 1 - i) * fw * 2;
        for (int j = 0; j < fw; j += 2, o += kYuvGroupBytes) {
            const double* y = Y + j + kYuvPadBefore;
            const double* cb = Cb + j + kYuvPadBefore;
            const double* cr = Cr + j + kYuvPadBefore;
            /* Each set of taps adds up to 1, so flat areas keep their value away from the row
               ends. Chroma is averaged around the even pixel of the pair, luma around each pixel
               itself. */
            if (filter) {
                o[0] = (unsigned char)chroma_byte(0.14963 * cb[-2] + 0.2201 * cb[-1] + 0.26054 * cb[0] +
                                                  0.2201 * cb[1] + 0.14963 * cb[2]);
                o[2] = (unsigned char)chroma_byte(0.14963 * cr[-2] + 0.2201 * cr[-1] + 0.26054 * cr[0] +
                                                  0.2201 * cr[1] + 0.14963 * cr[2]);
                for (int k = 0; k < 2; ++k) {
                    const double* yk = y + k;
                    o[1 + 2 * k] = (unsigned char)luma_byte(-0.05674 * yk[-2] + 0.01883 * yk[-1] + 1.07582 * yk[0] +
                                                            0.01883 * yk[1] - 0.05674 * yk[2]);
                }
            } else {
                /* Without the filter the chroma of the even pixel stands for both, and that of the
                   odd pixel is dropped. */
                o[0] = (unsigned char)chroma_byte(cb[0]);
                o[1] = (unsigned char)luma_byte(y[0]);
                o[2] = (unsigned char)chroma_byte(cr[0]);
                o[3] = (unsigned char)luma_byte(y[1]);
            }
        }
    }
    if (resized) destroybuffer(resized);
    char temp[KX_PATH_MAX];
    FILE* f = file_replace_open(name, temp);
    /* A failed open skips the write. Otherwise the last argument tells whether the whole frame was
       accepted by fwrite. */
    int ok = f && file_replace_close(f, temp, name, fwrite(out, 1, bytes, f) == bytes);
    IMG_IMAGE_FREE(out);
    return ok ? 0 : 1;
}

/* ------------------------------------------------------------------------
 * Driver routines: the frame is decoded or encoded whole, lines are rows
 * of the frame buffer.
 * ------------------------------------------------------------------------ */

typedef struct yuvinfo {
    uint32_t* frame;
} yuvinfo;

static int YuvOpenf(imghandle* h)
{
    yuvinfo* y = (yuvinfo*)IMG_CALLOC(1, sizeof *y);
    if (!y) return 0;
    y->frame = YuvReadFrame(h->name, &h->width, &h->height);
    if (!y->frame) {
        IMG_FREE(y);
        return 0;
    }
    h->driverdata = y;
    return 1;
}

/* Reserves a frame at the picture's own size. The file itself is written in YuvClosef, where the
   size is fitted to the settings. */
static int YuvCreatef(imghandle* h)
{
    if (h->width < 0 || h->height < 0) return 0;
    yuvinfo* y = (yuvinfo*)IMG_CALLOC(1, sizeof *y);
    if (!y) return 0;
    y->frame = createbuffer(h->width, h->height);
    if (!y->frame) {
        IMG_FREE(y);
        return 0;
    }
    h->driverdata = y;
    return 1;
}

/* Shared guard of the four line routines: a missing frame or a curline outside the picture gives
   NULL, which they report as 0. */
static uint32_t* frame_row(imghandle* h)
{
    yuvinfo* y = (yuvinfo*)h->driverdata;
    if (!y || !y->frame || h->curline < 0 || h->curline >= h->height) return NULL;
    return y->frame + (size_t)h->curline * h->width;
}

static int YuvReadl(imghandle* h)
{
    uint32_t* row = frame_row(h);
    if (!row) return 0;
    memcpy(h->line8, row, (size_t)h->width * 4);
    return 1;
}

static int YuvReadl16(imghandle* h)
{
    uint32_t* row = frame_row(h);
    if (!row) return 0;
    img_widen(row, h->line16, (size_t)h->width);
    return 1;
}

static int YuvWritel(imghandle* h)
{
    uint32_t* row = frame_row(h);
    if (!row) return 0;
    memcpy(row, h->line8, (size_t)h->width * 4);
    return 1;
}

static int YuvWritel16(imghandle* h)
{
    uint32_t* row = frame_row(h);
    if (!row) return 0;
    img_narrow(h->line16, row, (size_t)h->width);
    return 1;
}

/* In write mode this is where the file is produced, so the result reports the encoding. The frame
   and the record are freed even when that fails, and clearing driverdata makes a second close
   return 0. */
static int YuvClosef(imghandle* h)
{
    yuvinfo* y = (yuvinfo*)h->driverdata;
    if (!y) return 0;
    int ok = h->mode != IMG_MODE_WRITE || YuvWriteFrame(y->frame, h->width, h->height, h->name) == 0;
    destroybuffer(y->frame);
    IMG_FREE(y);
    h->driverdata = NULL;
    return ok;
}

static int YuvReadb(imghandle* h)
{
    h->line8 = YuvReadFrame(h->name, &h->width, &h->height);
    return h->line8 != NULL;
}

static int YuvReadb16(imghandle* h)
{
    int w, hh;
    uint32_t* frame = YuvReadFrame(h->name, &w, &hh);
    return img_take_widened(h, frame, w, hh);
}

static int YuvWriteb(imghandle* h) { return YuvWriteFrame(h->line8, h->width, h->height, h->name) == 0; }

static int YuvWriteb16(imghandle* h)
{
    uint32_t* tmp = img_narrowed_copy(h);
    if (!tmp) return 0;
    int ok = YuvWriteFrame(tmp, h->width, h->height, h->name) == 0;
    destroybuffer(tmp);
    return ok;
}

/* The frame is in memory; lines are rows indexed by curline. */
static int YuvMakeSeek(imghandle* h)
{
    (void)h;
    return 1;
}

static int YuvSeekTo(imghandle* h)
{
    (void)h;
    return 1;
}

const imgdriver kx_yuv_driver = {
    YuvOpenf, YuvCreatef, YuvReadl,   YuvWritel,   YuvReadl16, YuvWritel16, YuvClosef,
    YuvReadb, YuvWriteb,  YuvReadb16, YuvWriteb16, NULL,       YuvMakeSeek, YuvSeekTo,
};
