/*
 * Scaled reading: a read handle that delivers its image resampled to any
 * size by an area-averaging (box) filter in both directions, holding only
 * two file lines and one row of column sums per channel. An inverted handle
 * consumes the file from its last line to its first.
 */
#include <stdio.h>
#include <string.h>

#include "imgio_internal.h"

/* Produces one output row per imgscaledreadline call on a handle made by openimgscaled. Vertically
   it blends the two held file lines into the column sums until the output row's share of the file
   height is covered; it then walks across the sums in the same way to form the pixels. The held
   lines, curline, yleft and yneed carry over between calls, so rows come out strictly in sequence.
   invertscaled belongs between opening and the first row, since it resets where lines are taken
   from but not what is already held. */
enum { kScaledChannels = 4 };

static void free_scaler(imghandle* h)
{
    for (int i = 0; i < 2; ++i) {
        IMG_FREE(h->sline8[i]);
        IMG_FREE(h->sline16[i]);
        h->sline8[i] = NULL;
        h->sline16[i] = NULL;
    }
    for (int c = 0; c < kScaledChannels; ++c) {
        IMG_FREE(h->ssum[c]);
        h->ssum[c] = NULL;
    }
}

imghandle* openimgscaled(const char* name, int width, int height)
{
    imghandle* h = imgnewhandle("openimgscaled");
    if (!h) return NULL;
    imgformat* f = &imgsys.formats[h->format];
    const char* renamed = name ? getformatextension(name, "?") : NULL;
    if (!renamed || !(h->name = IMG_STRDUP(renamed))) {
        if (name && !renamed) messpost(IMS_INFO, "ERROR: File name too long [%s]\n", name);
        IMG_FREE(h);
        return NULL;
    }
    h->mode = IMG_MODE_READ;
    /* The value -1 tells imgscaledreadline that no file line is held yet. */
    h->curline = -1;
    h->scaled = 1;
    h->order = f->order;
    if (imgnoroutine(f, f->Openf, "open file")) goto release;
    if (!f->Openf(h)) {
        messpost(IMS_INFO, "ERROR: Failed to open file [%s] format [%s]\n", h->name, f->name);
        goto release;
    }
    /* A row of no pixels, or a file of none, gives the filter no span to
     * cover: yneed or the scale would be infinite and a row never ends. */
    if (width <= 0 || height <= 0 || h->width <= 0 || h->height <= 0) {
        messpost(IMS_INFO, "ERROR: Cannot scale [%s] of %d x %d to %d x %d\n", h->name, h->width, h->height, width,
                 height);
        goto close;
    }
    h->outwidth = width;
    h->outheight = height;
    for (int i = 0; i < 2; ++i) {
        h->sline8[i] = createline(h->width);
        h->sline16[i] = createline16(h->width);
        if (!h->sline8[i] || !h->sline16[i]) goto close;
    }
    for (int c = 0; c < kScaledChannels; ++c) {
        /* The sums must start at zero because accumulate adds to them; imgscaledreadline clears
           them again after a finished row. */
        h->ssum[c] = (float*)IMG_CALLOC((size_t)h->width, sizeof(float));
        if (!h->ssum[c]) goto close;
    }
    /* yscaleinv is the number of file lines one output row covers: 4 lines scaled to 2 rows give
       yscale 0.5 and yscaleinv 2. */
    h->yscale = (float)h->outheight / (float)h->height;
    h->yscaleinv = 1.0f / h->yscale;
    h->xscale = (float)h->outwidth / (float)h->width;
    h->xscaleinv = 1.0f / h->xscale;
    /* yneed is what the current output row still has to cover, yleft the unused part of the first
       held line, both measured in file lines. */
    h->yneed = h->yscaleinv;
    h->yleft = 1.0f;
    return h;
close:
    /* Reached once the file is open, possibly with only some of the buffers allocated. Earlier
       failures jump to release, since there is nothing to close yet. */
    if (f->Closef) f->Closef(h);
    free_scaler(h);
    IMG_FREE(h->lineoffsets);
release:
    IMG_FREE(h->name);
    IMG_FREE(h);
    return NULL;
}

/* Returns 0 on success and 1 on failure. The lines must be seekable because they are fetched from
   the last to the first. */
int invertscaled(imghandle* h)
{
    if (!h) return 1;
    if (h->mode != IMG_MODE_READ) {
        messpost(IMS_INFO, "ERROR: Attempt to set invertscaled on file opened for write.\n");
        return 1;
    }
    if (!h->scaled) {
        messpost(IMS_INFO, "ERROR: Attempt to set invertscaled on file not opened with openimgscaled.\n");
        return 1;
    }
    if (makeseekable(h) != 0) {
        messpost(IMS_FATAL, "UGH: Failed to make image line seekable.\n");
        return 1;
    }
    h->inverted = 1;
    h->invline = h->height - 1;
    return 0;
}

/* Reads the next file line (backwards for inverted handles) into buf. */
static int take_line(imghandle* h, void* buf, int is16)
{
    imgformat* f = &imgsys.formats[h->format];
    if (h->inverted) {
        /* SeekTo takes its line number from the handle, not as an argument. */
        h->seektarget = h->invline;
        if (!f->SeekTo || !f->SeekTo(h)) {
            messpost(IMS_INFO, "ERROR: Failed to seek to line [%d] in file [%s] format [%s]\n", h->invline, h->name,
                     f->name);
            return 0;
        }
        if (h->invline > 0) h->invline--;
        h->curline = h->seektarget;
    } else {
        h->curline++;
    }
    if (is16) {
        h->line16 = (uint16_t*)buf;
        return f->Readl16(h);
    }
    h->line8 = (uint32_t*)buf;
    return f->Readl(h);
}

/* Channel c of pixel x of a held line. */
static float sample(const imghandle* h, int which, int is16, int x, int c)
{
    /* A 16-bit line holds four values in a row for each pixel; an 8-bit line packs them into one
       word, channel 0 lowest. Channel 1 of 0x80402010 is 0x20. */
    if (is16) return (float)h->sline16[which][(size_t)x * 4 + c];
    return (float)((h->sline8[which][x] >> (8 * c)) & 0xFF);
}

/* Adds (A blended towards B by the unconsumed part yleft) times weight to
 * the column sums. */
static void accumulate(imghandle* h, int is16, float weight)
{
    float yleft = h->yleft;
    for (int c = 0; c < kScaledChannels; ++c) {
        float* sum = h->ssum[c];
        for (int x = 0; x < h->width; ++x) {
            float a = sample(h, 0, is16, x, c), b = sample(h, 1, is16, x, c);
            /* With a = 100, b = 200 and yleft 0.25, the blend is 175; a weight of 0.25 adds 43.75
               to the sum. */
            sum[x] += ((a - b) * yleft + b) * weight;
        }
    }
}

/* Exchanges the pointers rather than the pixels, so B becomes A at no cost and the old A is free
   for the next line. */
static void swap_lines(imghandle* h, int is16)
{
    if (is16) {
        uint16_t* t = h->sline16[0];
        h->sline16[0] = h->sline16[1];
        h->sline16[1] = t;
    } else {
        uint32_t* t = h->sline8[0];
        h->sline8[0] = h->sline8[1];
        h->sline8[1] = t;
    }
}

/* A non-null line16 selects 16-bit output, otherwise line8 is filled. Returns 0 on success, 1 on
   failure. A handle should keep to one depth, because the first call loads only the lines of the
   depth it was asked for. */
int imgscaledreadline(imghandle* h, uint32_t* line8, uint16_t* line16)
{
    int is16 = line16 != NULL;
    imgformat* f = &imgsys.formats[h->format];
    void* lineA = is16 ? (void*)h->sline16[0] : (void*)h->sline8[0];
    void* lineB = is16 ? (void*)h->sline16[1] : (void*)h->sline8[1];
    if (!lineA || !lineB || !h->ssum[0]) return 1;
    size_t linebytes = (size_t)h->width * (is16 ? 8 : 4);

    if (h->curline < 0) {
        int okA = take_line(h, lineA, is16);
        int okB;
        if (h->height > 1) {
            okB = take_line(h, lineB, is16);
        } else {
            /* A single line serves as its own successor. */
            memcpy(lineB, lineA, linebytes);
            okB = 1;
        }
        if (!okA || !okB) {
            messpost(IMS_INFO,
                     is16 ? "ERROR: Failed to read lines 0 or 1 from [%s] format [%s]\n"
                          : "ERROR: Failed to read initial lines from [%s] format [%s]\n",
                     h->name, f->name);
            return 1;
        }
    }
    while (h->yleft < h->yneed) {
        accumulate(h, is16, h->yleft);
        h->yneed -= h->yleft;
        h->yleft = 1.0f;
        swap_lines(h, is16);
        /* The swap has changed which buffer is second, so the pointer must be fetched again before
           it is filled. */
        lineB = is16 ? (void*)h->sline16[1] : (void*)h->sline8[1];
        if (h->curline < h->height - 1) {
            if (!take_line(h, lineB, is16)) {
                messpost(IMS_INFO, "ERROR: Failed to read line %d from [%s] format [%s]\n", h->curline, h->name,
                         f->name);
                return 1;
            }
        } else {
            /* Beyond the last line the picture fades to transparent black. */
            memset(lineB, 0, linebytes);
        }
    }
    accumulate(h, is16, h->yneed);
    for (int c = 0; c < kScaledChannels; ++c)
        for (int x = 0; x < h->width; ++x) h->ssum[c][x] *= h->yscale;
    /* The unused part of A stays for the next row. When enlarging 2 lines to 4 rows, yneed is 0.5,
       so one line serves two rows. */
    h->yleft -= h->yneed;
    h->yneed = h->yscaleinv;

    /* Horizontal pass over the column sums. */
    float need = h->xscaleinv, left = 1.0f;
    int last = h->width - 1;
    /* With a single column both indexes are 0 and the blend yields that column itself. */
    int i0 = 0, i1 = last < 1 ? last : 1;
    float s[kScaledChannels] = {0, 0, 0, 0};
    for (int k = 0; k < h->outwidth;) {
        /* The same scheme as the vertical pass. Column sums 30, 60, 90 scaled to two pixels need
           1.5 columns each: the first is (30 + 60 * 0.5) / 1.5 = 40, the second (75 * 0.5 + 90) /
           1.5 = 85. */
        if (left < need) {
            for (int c = 0; c < kScaledChannels; ++c) {
                const float* sum = h->ssum[c];
                s[c] += ((sum[i0] - sum[i1]) * left + sum[i1]) * left;
            }
            need -= left;
            left = 1.0f;
            /* Past the right edge the last column repeats, so rounding in need and left cannot
               lead outside the sums. */
            i0 = i0 + 1 < last ? i0 + 1 : last;
            i1 = i0 + 1 < last ? i0 + 1 : last;
        } else {
            uint32_t px8 = 0;
            for (int c = 0; c < kScaledChannels; ++c) {
                const float* sum = h->ssum[c];
                float v = (s[c] + ((sum[i0] - sum[i1]) * left + sum[i1]) * need) * h->xscale;
                /* 16-bit values are cut to whole numbers, while 8-bit ones are rounded by adding
                   0.49: 84.6 becomes 85. */
                if (is16)
                    line16[(size_t)k * 4 + c] = (uint16_t)((long)v & 0xFFFF);
                else
                    px8 |= (uint32_t)((long)(v + 0.49f) & 0xFF) << (8 * c);
                s[c] = 0;
            }
            if (!is16) line8[k] = px8;
            ++k;
            /* What is left of the current column goes to the next pixel, so i0 does not move here. */
            left -= need;
            need = h->xscaleinv;
        }
    }
    /* Only the sums are cleared; the held lines and yleft are still needed for the next row. */
    for (int c = 0; c < kScaledChannels; ++c) memset(h->ssum[c], 0, (size_t)h->width * sizeof(float));
    return 0;
}
