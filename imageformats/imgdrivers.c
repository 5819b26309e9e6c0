/*
 * Which driver serves which entry of the format table. A format whose
 * driver is not in this library yet keeps its descriptor with empty routine
 * slots, so choosing it works and every file call on it says so.
 */
#include "imgio_internal.h"

const imgdriver* imgdriverfor(int index)
{
    switch (index) {
    case IMG_FMT_TIFF:
        return &kx_tiff_driver;
    case IMG_FMT_JPEG:
        return &kx_jpeg_driver;
    default:
        return NULL;
    }
}
