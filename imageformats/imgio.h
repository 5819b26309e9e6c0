/*
 * imgio: reads and writes raster image files line by line through one table
 * of format drivers.
 *
 * Pixels: an 8-bit line is one 32-bit word a pixel, red in the low byte, then
 * green, blue, alpha (bytes R, G, B, A in memory); a 16-bit line is four
 * uint16 values a pixel, R, G, B, A. Lines move in file order; the handle's
 * `order` says where line 0 sits in the picture (1 bottom row, 2 top row).
 * Whole-image buffers always hold the bottom row first.
 *
 * Public calls return 0 for success and 1 for failure (or a pointer, null on
 * failure); what went wrong is posted to the message ring (imssys), never
 * returned. Driver routines return nonzero for success and 0 for failure.
 *
 * The library keeps process-wide state and is for one thread at a time.
 */
#ifndef KX_IMGIO_H
#define KX_IMGIO_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    IMG_FORMAT_COUNT = 17,   /* index 0 "unknown", then the sixteen formats */
    IMG_MODE_READ = 1,
    IMG_MODE_WRITE = 2,
    IMG_ORDER_BOTTOM_FIRST = 1,
    IMG_ORDER_TOP_FIRST = 2,
    IMG_NAME_MAX = 1024      /* name buffers; a name is at most 1023 bytes */
};

/* Format indexes of the table. */
enum {
    IMG_FMT_UNKNOWN = 0,
    IMG_FMT_PIXAR = 1,
    IMG_FMT_RLA = 2,
    IMG_FMT_SOFTIMAGE = 3,
    IMG_FMT_ALIAS = 4,
    IMG_FMT_SGIRGB = 5,
    IMG_FMT_YUV = 6,
    IMG_FMT_VERTIGO = 7,
    IMG_FMT_TARGA2 = 8,
    IMG_FMT_TIFF = 9,
    IMG_FMT_SUN = 10,
    IMG_FMT_ART24 = 11,
    IMG_FMT_SYMBOLICS = 12,
    IMG_FMT_GIF = 13,
    IMG_FMT_CIN = 14,
    IMG_FMT_SGISGI = 15,
    IMG_FMT_JPEG = 16
};

typedef struct imghandle imghandle;
typedef int (*imgroutine)(imghandle* handle);

struct imghandle {
    int32_t format;          /* index into imgsys.formats */
    int32_t mode;            /* 1 read, 2 write */
    char* name;              /* file name after the extension change (owned) */
    uint32_t* line8;         /* caller's 8-bit line, or whole 8-bit buffer */
    uint16_t* line16;        /* caller's 16-bit line, or whole 16-bit buffer */
    int32_t outwidth, outheight;
    int32_t width, height;
    int32_t scaled;
    int32_t bits16;
    int32_t frame;
    int32_t curline;
    int32_t order;
    int32_t seekable;
    /* scaler state of openimgscaled handles */
    uint32_t* sline8[2];
    uint16_t* sline16[2];
    float* ssum[4];
    float yscale, yscaleinv, xscale, xscaleinv, yneed, yleft;
    int32_t* lineoffsets;    /* a driver's seek table; closeimg frees it */
    int32_t seektarget;
    int32_t inverted, invline;
    void* driverdata;        /* the driver's own record; its Closef frees it */
};

typedef struct imgformat {
    char* name;
    char* ext;
    char* seqformat;
    int32_t order;
    imgroutine Openf, Createf, Readl, Writel, Readl16, Writel16, Closef;
    imgroutine Readb, Writeb, Readb16, Writeb16, Sheader, MakeSeek, SeekTo;
    char* extkey;
    char* seqkey;
} imgformat;

typedef struct imgkeyval {
    char* key;
    char* value;
    struct imgkeyval* next;
} imgkeyval;

struct imgsys {
    int32_t format;
    int32_t filter;
    int32_t frame;
    imghandle bufhandle;
    imgformat formats[IMG_FORMAT_COUNT];
    imgkeyval* keys;
};
extern struct imgsys imgsys;

/* ---- message ring ---- */

enum {
    IMS_INFO = 1,
    IMS_ERROR = 2,
    IMS_FATAL = 3,
    IMS_NSLOTS = 40,
    IMS_SLOTSIZE = 132,
    IMS_TEXTSIZE = 136,
    IMS_MARKER = 0x3F0F54
};

struct imssys;
typedef int (*imsproc)(struct imssys* record);

struct imssys {
    int32_t level;
    int32_t marker;
    imsproc proc;
    char* ring;
    int32_t nslots;
    int32_t slotsize;
    int32_t count;
    int32_t scroll;
    char text[IMS_TEXTSIZE];
};
extern struct imssys imssys;

int messadd(void);
void messsetproc(imsproc proc);
long messsetscroll(int n);
int messtostderr(struct imssys* record);
/* Formats text (bounded to the text field) at the given level and posts it. */
int messpost(int level, const char* fmt, ...)
#ifdef __GNUC__
    __attribute__((format(printf, 2, 3)))
#endif
    ;

/* ---- format table and settings keys ---- */

/* 0, or -1 when memory ran out setting up the format table (then unset). */
long initimg(void);
void finishimg(void);
const char* getkeyval(const char* key);
char* setkeyval(const char* key, const char* value);
void deletekeyval(const char* key);
void destroykeyval(void);
int setimageformat(const char* name);
int envimageformat(void);
int imgextoverride(const char* name, const char* extension);
int imgseqoverride(const char* name, const char* pattern);
const char* imggetkeyvalname(const char* name, int which);
int imgguessformat(const char* path, char* name, char* extension, int* swapped);

/* ---- names and frame numbers ---- */

void replaceimgext(char* out, const char* name, const char* ext);
/* The file a read or write of name in the current format really uses: the
 * name with the format's extension and its driver's own rule (Softimage
 * appends ".pic" to a name not ending so). A static buffer, overwritten by
 * the next call; null when the name does not fit or no format is set. */
const char* imgfilename(const char* name);
/* The second file a write of name in the current format makes beside the
 * one imgfilename gives (the Symbolics driver's "<stem>.image" companion);
 * null when the format writes one file, the name does not fit or no format
 * is set. A static buffer of its own, overwritten by the next call. */
const char* imgcompanionname(const char* name);
const char* getformatextension(const char* name, const char* format);
char* addframenumber(const char* base, int frame);
char* addframenumberdir(const char* dir, const char* base, int frame);
const char* stripimgdir(const char* name);
const char* stripimgname(const char* name, int stripframe);
long setframenumber(int frame);

/* ---- handles, lines and buffers ---- */

imghandle* openimg(const char* name);
imghandle* createimg(const char* name, int width, int height, int bits);
int closeimg(imghandle* handle);
/* Ends a handle whose work the caller cannot finish: a write's file is
 * removed and the file it was to replace stays as it was. */
void abandonimg(imghandle* handle);
int readline(imghandle* handle, uint32_t* line);
int readline16(imghandle* handle, uint16_t* line);
int writeline(imghandle* handle, const uint32_t* line);
int writeline16(imghandle* handle, const uint16_t* line);
uint32_t* readbuf(const char* name, int* width, int* height);
uint16_t* readbuf16(const char* name, int* width, int* height);
int writebuf(const uint32_t* buffer, int width, int height, const char* name);
int writebuf16(const uint16_t* buffer, int width, int height, const char* name);
int makeseekable(imghandle* handle);
int seekline(imghandle* handle, int line);
int showheader(imghandle* handle);
uint32_t* createline(int width);
uint16_t* createline16(int width);
uint32_t* createbuffer(int width, int height);
uint16_t* createbuffer16(int width, int height);
void destroybuffer(uint32_t* buffer);
void destroybuffer16(uint16_t* buffer);
void valswap(uint32_t* values, int count);
void vasswap(uint16_t* values, int count);

/* YUV frame size from IMGIO_YUV_LINESIZE and IMGIO_YUV_LINES: 1 valid, 0 not. */
int getyuvsize(int* width, int* height);

/* TIFF colour space of an open handle: 0 no driver state, 2 CMYK, else 1. */
int TiffGetCsp(imghandle* handle);

/* ---- scaled reading ---- */

/* Opens for reading with every line delivered resampled to width x height. */
imghandle* openimgscaled(const char* name, int width, int height);
/* Makes a scaled handle consume the file from its last line to its first. */
int invertscaled(imghandle* handle);

/* ---- statistics, thumbnails and buffer resampling ---- */

typedef struct imgstats {
    int32_t minred, maxred, mingreen, maxgreen, minblue, maxblue, minalpha, maxalpha;
    int32_t count;
    double meanred, meangreen, meanblue, meanalpha;
} imgstats;

imgstats* statsimg(imghandle* handle);
uint32_t* readsummaryimg(imghandle* handle, int width, int height);
long reshapeimage(const uint32_t* src, int sw, int sh, uint32_t* dst, int dw, int dh);
int resizeimage(const uint32_t* src, int sw, int sh, uint32_t* dst, int dw, int dh, int filter);
void resizeimagerow(const unsigned char* src, unsigned char* dst, int n, int m, int srcstep, int dststep);

/* ---- YUV frames ---- */

uint32_t* YuvReadFrame(const char* name, int* width, int* height);
int YuvWriteFrame(const uint32_t* buffer, int width, int height, const char* name);

#ifdef __cplusplus
}
#endif

#endif /* KX_IMGIO_H */
