/*
 * Whole-image services: per-channel statistics of an open image, a
 * nearest-sample thumbnail read through line seeks, centring a buffer in
 * another size, and separable resampling of 8-bit buffers.
 */
#include <math.h>
#include <string.h>

#include "imgio_internal.h"

/* ------------------------------------------------------------------------
 * Statistics
 * ------------------------------------------------------------------------ */

static void visit(imgstats* s, const unsigned v[4])
{
    int32_t* mins[4] = {&s->minred, &s->mingreen, &s->minblue, &s->minalpha};
    int32_t* maxs[4] = {&s->maxred, &s->maxgreen, &s->maxblue, &s->maxalpha};
    double* sums[4] = {&s->meanred, &s->meangreen, &s->meanblue, &s->meanalpha};
    for (int c = 0; c < 4; ++c) {
        /* The first pixel seeds minimum, maximum and sum alike, so no sentinel values are needed.
           With minimum <= maximum from then on, a value that lowers one cannot raise the other,
           which is why the else below is enough. */
        if (s->count == 0) {
            *mins[c] = *maxs[c] = (int32_t)v[c];
            *sums[c] = v[c];
            continue;
        }
        if ((int32_t)v[c] < *mins[c])
            *mins[c] = (int32_t)v[c];
        else if ((int32_t)v[c] > *maxs[c])
            *maxs[c] = (int32_t)v[c];
        *sums[c] += v[c];
    }
    /* Counted once per pixel, after all four channels: counting inside the loop would let only red
       be seeded from the first pixel. */
    s->count++;
}

/* Returns a block the caller owns, or NULL on failure. The mean fields hold running sums while the
   lines are read and become means only after the last one. */
imgstats* statsimg(imghandle* h)
{
    if (!h) return NULL;
    if (h->mode != IMG_MODE_READ) {
        messpost(IMS_INFO, "ERROR: Image to get statistics for not open for read.\n");
        return NULL;
    }
    /* The rewind at the end goes through seekline, so the handle has to be seekable before any
       line is read. */
    if (!h->seekable && makeseekable(h) != 0) return NULL;
    if (h->scaled) {
        messpost(IMS_INFO, "ERROR: Cannot get statistics for image opened for scaled read.\n");
        return NULL;
    }
    /* Zeroed memory matters: visit() takes count == 0 as the sign of the first pixel. */
    imgstats* s = (imgstats*)IMG_CALLOC(1, sizeof *s);
    if (!s) return NULL;
    uint32_t* line8 = NULL;
    uint16_t* line16 = NULL;
    if (h->bits16)
        line16 = createline16(h->outwidth);
    else
        line8 = createline(h->outwidth);
    /* Only the buffer for the handle's depth is requested, so both being null means that the
       allocation failed. */
    if (!line8 && !line16) {
        IMG_FREE(s);
        return NULL;
    }
    for (int y = 0; y < h->outheight; ++y) {
        int rc = h->bits16 ? readline16(h, line16) : readline(h, line8);
        if (rc != 0) {
            IMG_FREE(line8);
            IMG_FREE(line16);
            IMG_FREE(s);
            return NULL;
        }
        for (int x = 0; x < h->outwidth; ++x) {
            unsigned v[4];
            /* A 16-bit line holds four samples a pixel; an 8-bit one packs them with red in the
               low byte. 0x804020FF gives red 255, green 32, blue 64, alpha 128. */
            for (int c = 0; c < 4; ++c)
                v[c] = h->bits16 ? line16[(size_t)x * 4 + c] : (line8[x] >> (8 * c)) & 0xFF;
            visit(s, v);
        }
    }
    IMG_FREE(line8);
    IMG_FREE(line16);
    /* An image without pixels keeps its zeros instead of dividing by zero. */
    if (s->count > 0) {
        s->meanred /= s->count;
        s->meangreen /= s->count;
        s->meanblue /= s->count;
        s->meanalpha /= s->count;
    }
    /* Puts the handle back at its first line for the next reader; if that fails the finished
       statistics are dropped too. */
    if (seekline(h, 0) != 0) {
        IMG_FREE(s);
        return NULL;
    }
    return s;
}

/* ------------------------------------------------------------------------
 * Thumbnails
 * ------------------------------------------------------------------------ */

uint32_t* readsummaryimg(imghandle* h, int width, int height)
{
    if (!h) return NULL;
    if (h->mode != IMG_MODE_READ) {
        messpost(IMS_INFO, "ERROR: Image to summarize not open for read.\n");
        return NULL;
    }
    if (!h->seekable && makeseekable(h) != 0) return NULL;
    if (h->scaled) {
        messpost(IMS_INFO, "ERROR: Cannot summarize image opened for scaled read.\n");
        return NULL;
    }
    /* A thumbnail needs at least one pixel of a picture that has one. */
    if (width <= 0 || height <= 0 || h->width <= 0 || h->height <= 0) return NULL;
    uint32_t* thumb = createbuffer(width, height);
    uint32_t* line = createline(h->width);
    int* map = (int*)IMG_CALLOC((size_t)width, sizeof(int));
    if (!thumb || !line || !map) goto fail;
    /* Each thumbnail column takes one source column, worked out once for all rows. From 100
       columns to 40 the step is 2.5, so column 3 reads source column 7 (7.5 truncated). The clamp
       keeps float rounding from stepping past the last column. */
    float xstep = (float)h->width / (float)width;
    for (int j = 0; j < width; ++j) {
        int m = (int)(xstep * (float)j);
        map[j] = m < h->width - 1 ? m : h->width - 1;
    }
    float ystep = (float)h->height / (float)height;
    /* No row is -1, so the first pass always reads. When the thumbnail is taller than the picture,
       repeated rows reuse the line already held: 2 rows to 4 gives 0, 0, 1, 1 with two reads. */
    int previous = -1;
    for (int i = 0; i < height; ++i) {
        int r = (int)(ystep * (float)i);
        if (r > h->height - 1) r = h->height - 1;
        if (r != previous) {
            int fileline = h->order == IMG_ORDER_BOTTOM_FIRST ? r : h->height - 1 - r;
            if (seekline(h, fileline) != 0 || readline(h, line) != 0) goto fail;
            previous = r;
        }
        uint32_t* row = thumb + (size_t)i * width;
        for (int j = 0; j < width; ++j) row[j] = line[map[j]];
    }
    IMG_FREE(line);
    IMG_FREE(map);
    /* line and map are already freed here, so a failure must not go through the fail label. */
    if (seekline(h, 0) != 0) {
        destroybuffer(thumb);
        return NULL;
    }
    return thumb;
fail:
    destroybuffer(thumb);
    IMG_FREE(line);
    IMG_FREE(map);
    return NULL;
}

/* ------------------------------------------------------------------------
 * Centring and resampling of 8-bit buffers
 * ------------------------------------------------------------------------ */

long reshapeimage(const uint32_t* src, int sw, int sh, uint32_t* dst, int dw, int dh)
{
    if (!src || !dst || sw < 0 || sh < 0 || dw < 0 || dh < 0) return 0;
    /* Pixels the copy does not cover stay zero in all four channels. Since dst is cleared before
       src is read, the two must not overlap. */
    memset(dst, 0, (size_t)dw * (size_t)dh * 4);
    int ox = (dw - sw) / 2, oy = (dh - sh) / 2;
    int srcx = ox >= 0 ? 0 : (sw - dw) / 2;
    int dstx = ox >= 0 ? ox : 0;
    int cols = ox >= 0 ? sw : dw;
    int srcy = oy >= 0 ? 0 : (sh - dh) / 2;
    int dsty = oy >= 0 ? oy : 0;
    int rows = oy >= 0 ? sh : dh;
    for (int r = 0; r < rows; ++r)
        memcpy(dst + (size_t)(dsty + r) * dw + dstx, src + (size_t)(srcy + r) * sw + srcx, (size_t)cols * 4);
    return 0;
}

/* Resamples one channel of one row or column from n samples to m. The steps are the distances in
   bytes between neighbouring samples, so the same code runs along either axis. */
void resizeimagerow(const unsigned char* src, unsigned char* dst, int n, int m, int srcstep, int dststep)
{
    if (n <= 0 || m <= 0) return;
    /* c is output samples per input sample and d the input span of one output. For 4 samples to 7,
       c = 7 / 3.5 = 2 and d = 0.5. */
    double c = n < m ? m / (n - 0.5) : m < n ? (m - 0.5) / n : 1.0;
    double d = 1.0 / c;
    /* Without a filter each output copies the sample at floor(k * d). For 4 to 8, d = 0.4375 and
       the sources are 0, 0, 0, 1, 1, 2, 2, 3. */
    if (imgsys.filter == 0) {
        for (int k = 0; k < m; ++k) {
            int i = (int)floor(k * d);
            if (i > n - 1) i = n - 1;
            dst[(size_t)k * dststep] = src[(size_t)i * srcstep];
        }
        return;
    }
    /* A single sample has no successor to slide towards: it is its own. */
    int lastpair = n >= 2 ? n - 2 : 0;
    int nextoff = n >= 2 ? 1 : 0;
    int p = 0, k = 0;
    /* left is the unused part of the current input sample, need the span the current output still
       lacks, acc its weighted sum so far. For 4 samples to 7 starting 10, 30, the first three
       outputs are 10, 20 and 30. */
    double left = 1.0, need = d, acc = 0.0;
    while (k < m) {
        double a = src[(size_t)p * srcstep], b = src[(size_t)(p + nextoff) * srcstep];
        double g = left * a + (1.0 - left) * b;
        if (left < need) {
            acc += g * left;
            need -= left;
            left = 1.0;
            if (p < lastpair) ++p;
        } else {
            /* The weights gathered for one output add up to d, so multiplying by c = 1 / d turns
               the sum into an average; the fraction is cut off, not rounded. */
            dst[(size_t)k * dststep] = (unsigned char)((int)((acc + g * need) * c) & 0xFF);
            ++k;
            acc = 0.0;
            left -= need;
            need = d;
        }
    }
}

/* Returns 0 when dst is filled, 1 on bad arguments or lack of memory. The filter is stored in
   shared state that resizeimagerow() reads, and it stays set after the call, even a refused one. */
int resizeimage(const uint32_t* src, int sw, int sh, uint32_t* dst, int dw, int dh, int filter)
{
    imgsys.filter = filter;
    if (!src || !dst || sw <= 0 || sh <= 0 || dw <= 0 || dh <= 0) return 1;
    if (sw == dw && sh == dh) {
        memcpy(dst, src, (size_t)sw * (size_t)sh * 4);
        return 0;
    }
    /* Widths are changed first, so the intermediate has the new width and the old height. */
    uint32_t* tmp = createbuffer(dw, sh);
    if (!tmp) return 1;
    const unsigned char* s = (const unsigned char*)src;
    unsigned char* t = (unsigned char*)tmp;
    unsigned char* o = (unsigned char*)dst;
    /* c is the byte offset of a channel within its 4-byte pixel. All rows of a channel must be in
       tmp before the column pass, which reads the full height of each column. */
    for (int c = 0; c < 4; ++c) {
        for (int y = 0; y < sh; ++y)
            resizeimagerow(s + (size_t)y * sw * 4 + c, t + (size_t)y * dw * 4 + c, sw, dw, 4, 4);
        for (int x = 0; x < dw; ++x)
            resizeimagerow(t + (size_t)x * 4 + c, o + (size_t)x * 4 + c, sh, dh, dw * 4, dw * 4);
    }
    destroybuffer(tmp);
    return 0;
}
