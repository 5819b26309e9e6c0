/*
 * YUV frame size from the settings keys. The size is needed by the format
 * choice as well as by the driver, so it lives on its own.
 */
#include <errno.h>
#include <limits.h>
#include <stdlib.h>

#include "imgio_internal.h"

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

void yuvkeysize(int* width, int* height)
{
    const char* w = getkeyval("IMGIO_YUV_LINESIZE");
    const char* h = getkeyval("IMGIO_YUV_LINES");
    *width = w ? leading_int(w) : kYuvMaxWidth;
    *height = h ? leading_int(h) : kYuvMaxHeight;
}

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
