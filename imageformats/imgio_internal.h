/*
 * What the generic layer and the drivers share and the library's callers do
 * not see: heap shorthands, the driver routine sets and their registry.
 */
#ifndef KX_IMGIO_INTERNAL_H
#define KX_IMGIO_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "imgio.h"
#include "kx_heap.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IMG_MALLOC(n) kx_malloc_c((n), __FILE__, __LINE__)
#define IMG_CALLOC(n, s) kx_calloc_c((n), (s), __FILE__, __LINE__)
#define IMG_STRDUP(s) kx_strdup_c((s), __FILE__, __LINE__)
#define IMG_FREE(p) kx_free_c((p), __FILE__, __LINE__)
#define IMG_IMAGE_MALLOC(n) kx_image_malloc_c((n), __FILE__, __LINE__)
#define IMG_IMAGE_FREE(p) kx_image_free_c((p), __FILE__, __LINE__)

/* The fourteen routines of one driver, in the order of the descriptor. */
typedef struct imgdriver {
    imgroutine Openf, Createf, Readl, Writel, Readl16, Writel16, Closef;
    imgroutine Readb, Writeb, Readb16, Writeb16, Sheader, MakeSeek, SeekTo;
} imgdriver;

/* The driver of a table index, or null while that format has none. */
const imgdriver* imgdriverfor(int index);

extern const imgdriver kx_tiff_driver;
extern const imgdriver kx_jpeg_driver;
extern const imgdriver kx_targa_driver;
extern const imgdriver kx_sun_driver;
extern const imgdriver kx_sgi_driver;
extern const imgdriver kx_alias_driver;
extern const imgdriver kx_rla_driver;
extern const imgdriver kx_gif_driver;
extern const imgdriver kx_pixar_driver;
extern const imgdriver kx_vertigo_driver;
extern const imgdriver kx_art24_driver;
extern const imgdriver kx_symbolics_driver;
extern const imgdriver kx_softimage_driver;
extern const imgdriver kx_yuv_driver;
extern const imgdriver kx_cin_driver;

/* A zeroed handle of the current format, or null with the complaint posted
 * (caller names the public call). */
imghandle* imgnewhandle(const char* caller);

/* 1, with the complaint posted, when the format's driver lacks the routine
 * ("open file", "16-bit read line", ...); 0 when it has it. */
int imgnoroutine(const imgformat* f, imgroutine routine, const char* what);

/* One output row of an openimgscaled handle (scaled reading). */
int imgscaledreadline(imghandle* handle, uint32_t* line8, uint16_t* line16);

/* The YUV frame size the keys ask for, valid or not (defaults 720 x 576). */
void yuvkeysize(int* width, int* height);

/* The name a file being written will take once it is complete (drivers that
 * record the file's name in its header); the handle's own name otherwise. */
const char* imgtargetname(const imghandle* h);

/* The dot that starts the extension of name, or null. Only the final path
 * component is looked at; a dot that opens it (a hidden file's name) or
 * ends it, or that is followed by digits only (a frame number), does not
 * start an extension. */
const char* img_extension_dot(const char* name);

/* The Softimage driver's file for a name: the name with ".pic" appended
 * unless that is already its extension (in any case: "x.PIC" is kept; a
 * hidden ".pic" has none and becomes ".pic.pic"), into out (size bytes,
 * name may be out itself); 0 when it does not fit. */
int softpicname(char* out, size_t size, const char* name);

/* The Symbolics driver's companion of a dump at path: the last extension of
 * the final component becomes ".image" (none: ".image" is appended; only
 * the final component is searched, so a dot in a folder's name never sends
 * the companion to another folder, and a dot opening it is a hidden file's,
 * no extension's: ".h" has ".h.image"), into out (size bytes, path may be
 * out itself); 0 when it does not fit. */
int symcompanionname(char* out, size_t size, const char* path);

/* Size in bytes of a whole buffer, or 0 when width x height does not fit. */
size_t imgbufferbytes(int width, int height, size_t pixel_bytes);

#ifdef __cplusplus
}
#endif

#endif
