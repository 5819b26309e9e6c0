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
    case IMG_FMT_TARGA2:
        return &kx_targa_driver;
    case IMG_FMT_SUN:
        return &kx_sun_driver;
    case IMG_FMT_SGIRGB:
    case IMG_FMT_SGISGI:
        return &kx_sgi_driver;
    case IMG_FMT_ALIAS:
        return &kx_alias_driver;
    case IMG_FMT_RLA:
        return &kx_rla_driver;
    case IMG_FMT_GIF:
        return &kx_gif_driver;
    case IMG_FMT_PIXAR:
        return &kx_pixar_driver;
    case IMG_FMT_VERTIGO:
        return &kx_vertigo_driver;
    case IMG_FMT_ART24:
        return &kx_art24_driver;
    case IMG_FMT_SYMBOLICS:
        return &kx_symbolics_driver;
    case IMG_FMT_SOFTIMAGE:
        return &kx_softimage_driver;
    case IMG_FMT_YUV:
        return &kx_yuv_driver;
    case IMG_FMT_CIN:
        return &kx_cin_driver;
    default:
        return NULL;
    }
}
