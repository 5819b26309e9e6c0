/*
 * The SGI image library: one record per open image, whole rows of one
 * channel in and out, byte-order conversion and the SGI run-length scheme.
 * Failures return null or -1 and leave a text in g_errbuf.
 */
#ifndef KX_SGIIMAGE_H
#define KX_SGIIMAGE_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    SGI_MAGIC = 474,
    SGI_HEADER_BYTES = 176,     /* the part of the 512-byte header we write */
    SGI_DATA_START = 512,
    SGI_TYPE_RLE = 0x0100,
    SGI_TYPE_MASK = 0xFF00,
    SGI_BPP_MASK = 0x00FF,
    SGI_READ = 1,
    SGI_WRITE = 2,
    SGI_ERROR = 0x20,
    SGI_RW = 0x80,
    SGI_ERRBUF_BYTES = 4096
};

typedef struct sgiimage {
    uint16_t magic;
    uint16_t type;
    uint16_t dimension;
    uint16_t xsize, ysize, zsize;
    uint32_t pixmin, pixmax;
    uint32_t waste;
    char imagename[80];
    uint32_t colormap;
    int fd;
    uint16_t flags;
    int16_t swap;
    int16_t x, y, z;
    int16_t count;
    uint16_t* rowptr;
    uint16_t* rowbase;
    uint8_t* scratch;
    uint32_t scratch_bytes;
    uint32_t position;
    uint32_t end;
    uint32_t* rowstart;
    uint32_t* rowsize;
} sgiimage;

extern char g_errbuf[SGI_ERRBUF_BYTES];

sgiimage* iopen(const char* path, const char* mode, unsigned type, unsigned dimension, unsigned xsize,
                unsigned ysize, unsigned zsize);
sgiimage* fiopen(int fd, const char* mode, unsigned type, unsigned dimension, unsigned xsize, unsigned ysize,
                 unsigned zsize);
sgiimage* imgopen(int fd, const char* path, const char* mode, unsigned type, unsigned dimension, unsigned xsize,
                  unsigned ysize, unsigned zsize);
int iclose(sgiimage* image);
int iflush(sgiimage* image);
int putrow(sgiimage* image, const uint16_t* values, unsigned y, unsigned z);
int getrow(sgiimage* image, uint16_t* values, unsigned y, unsigned z);
long img_seek(sgiimage* image, unsigned y, unsigned z);
long img_optseek(sgiimage* image, uint32_t offset);
long img_read(sgiimage* image, void* buffer, long count);
long img_write(sgiimage* image, const void* buffer, long count);
int img_badrow(const sgiimage* image, unsigned y, unsigned z);
uint32_t img_getrowsize(const sgiimage* image);
uint32_t img_setrowsize(sgiimage* image, uint32_t size, unsigned y, unsigned z);
long img_rle_compact(const void* in, int ibpp, void* out, int obpp, int count);
void img_rle_expand(const void* code, int ibpp, void* out, int obpp);
void isetname(sgiimage* image, const char* name);
void isetcolormap(sgiimage* image, uint32_t colormap);
uint8_t* ibufalloc(sgiimage* image);
void cvtshorts(void* buffer, long bytes);
void cvtlongs(void* buffer, long bytes);
void cvtimage(sgiimage* image);
uint32_t reverse(uint32_t value);

/* Header fields to and from their file form (big-endian, or reversed when
 * swap is set on a big-endian machine's terms). */
void sgi_pack_header(const sgiimage* image, uint8_t out[SGI_HEADER_BYTES]);
void sgi_unpack_header(sgiimage* image, const uint8_t in[SGI_HEADER_BYTES], int little_endian);
/* Nonzero on a little-endian machine. */
int sgi_machine_is_little(void);
/* Expands at most code_units units of code into at most count values; the
 * number of values the code gave. */
long sgi_rle_expand_bounded(const void* code, long code_units, int ibpp, uint16_t* out, long count);

#ifdef __cplusplus
}
#endif

#endif
