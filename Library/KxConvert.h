// Conversion between the host's frames and the framework's image. Host
// frames are 8-bit (R, G, B bytes) or 12-bit (three 16-bit words a pixel,
// value in the top 12 bits, the low 4 bits the host's own); both hold row 0
// at the bottom, as the image does. A proxy factor f of 2 or more imports
// every f-th pixel of every f-th row into a reduced image and exports it
// enlarged again by repetition.
#pragma once

#include "KxBands.h"
#include "KxImage.h"

// Reduced size of one side for a proxy factor (the full size below 2).
int kx_proxy_size(int size, int factor);

// Imports a host buffer of w x h into `image` (made here when null) and
// returns it; null for a null buffer. With `copy` 0 the image only takes its
// size and settings.
ImageKx* ConvertFromDLImage8(void* buffer, int w, int h, double aspect, int f, ImageKx* image, int copy);
ImageKx* ConvertFromDLImage12(void* buffer, int w, int h, double aspect, int f, ImageKx* image, int copy);

// Exports an image made by the import of the same frame into the host buffer.
void ConvertToDLImage8(ImageKx* image, void* buffer, int w, int h, int f);
void ConvertToDLImage12(ImageKx* image, void* buffer, int w, int h, int f);

// The same conversions run over the host's row bands (the glue's per-frame
// import and export), with the pixels of the single-call forms.
ImageKx* kx_import_frame(void* buffer, int w, int h, double aspect, int f, ImageKx* image, int copy, int deep12);
void kx_export_frame(ImageKx* image, void* buffer, int w, int h, int f, int deep12);

// Full-size rows are converted with vector shuffles where the processor has
// them; `on` makes every row take the one-pixel-at-a-time form instead, so
// that tests can hold the two side by side.
void kx_convert_plain_rows(bool on);

// The same conversions as fork workers, one band of rows each; integer
// arguments travel as pointer-sized words (see sparkMpFork).
extern "C" {
KX_EXPORT void mp_copy_pixel_data(void* buffer, void* image, void* threads);
KX_EXPORT void mp_copy_pixel_data_scale(void* buffer, void* image, void* threads, void* host_h, void* host_w);
KX_EXPORT void mp_copy_pixel_data_deep12(void* buffer, void* image, void* threads);
KX_EXPORT void mp_copy_pixel_data_scale_deep12(void* buffer, void* image, void* threads, void* host_h, void* host_w);
KX_EXPORT void mp_paste_pixel_data(void* buffer, void* image, void* threads);
KX_EXPORT void mp_paste_pixel_data_scale(void* buffer, void* image, void* threads, void* host_h, void* host_w);
KX_EXPORT void mp_paste_pixel_data_deep12(void* buffer, void* image, void* threads);
KX_EXPORT void mp_paste_pixel_data_scale_deep12(void* buffer, void* image, void* threads, void* host_h, void* host_w);
}
