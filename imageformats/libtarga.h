/*
 * The Targa codec: whole Truevision TGA images to and from memory. Images in
 * memory are width x height pixels of 3 or 4 bytes (R, G, B[, A]), row 0 the
 * bottom row. Errors leave a code for tga_get_last_error.
 */
#ifndef KX_LIBTARGA_H
#define KX_LIBTARGA_H

#ifdef __cplusplus
extern "C" {
#endif

enum {
    TGA_NOERR = 0,
    TGA_ERR_BAD_HEADER = 1,
    TGA_ERR_OPEN_FAILS = 2,
    TGA_ERR_BAD_FORMAT = 3,
    TGA_ERR_UNEXPECTED_EOF = 4,
    TGA_ERR_NODATA_IMAGE = 5,
    TGA_ERR_COLORMAP_FOR_GRAY = 6,
    TGA_ERR_BAD_COLORMAP_ENTRY_SIZE = 7,
    TGA_ERR_BAD_COLORMAP = 8,
    TGA_ERR_READ_FAILS = 9,
    TGA_ERR_BAD_IMAGE_TYPE = 10,
    TGA_ERR_BAD_DIMENSIONS = 11,
    TGA_ERR_TOO_LARGE = 12,
    TGA_ERR_BAD_DEPTH = 13,
    TGA_ERR_MAPPED_WITHOUT_MAP = 14
};

void* tga_load(const char* path, int* width, int* height, int bytes_per_pixel);
int tga_write_raw(const char* path, int width, int height, const unsigned char* pixels, int bytes_per_pixel);
int tga_write_rle(const char* path, int width, int height, const unsigned char* pixels, int bytes_per_pixel);
void* tga_create(int width, int height, int bytes_per_pixel);
const char* tga_error_string(int code);
int tga_get_last_error(void);
void tga_store_pixel(unsigned char* image, int descriptor, long long pixel, int width, int height,
                     unsigned int value, int bytes_per_pixel);

#ifdef __cplusplus
}
#endif

#endif
