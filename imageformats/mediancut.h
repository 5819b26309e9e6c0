/*
 * Median-cut colour quantiser: reduces 32-bit pixels (R in the low byte) to
 * at most `limit` palette entries and an index image of one byte a pixel,
 * in the same row order as the pixels. An image whose colours each get a
 * palette entry of their own is mapped exactly, with or without dithering.
 */
#ifndef KX_MEDIANCUT_H
#define KX_MEDIANCUT_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* red, green, blue: 256 entries each, receiving the palette. The index image
 * comes from the image pool (kx_image_free_c); null on allocation failure. */
uint8_t* med_cut_gen(const uint32_t* pixels, int width, int height, int dither, uint16_t* red, uint16_t* green,
                     uint16_t* blue, int limit, int offset);
int med_cut_cmp(const void* a, const void* b);
int med_cut_cmp2(const void* a, const void* b);

#ifdef __cplusplus
}
#endif

#endif
