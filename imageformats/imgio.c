/*
 * The generic layer: the format table and settings keys, image file names
 * and frame numbers, handles with their line and whole-image calls.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "imgio_internal.h"
#include "kx_files.h"

struct imgsys imgsys;

/* ------------------------------------------------------------------------
 * Format table
 * ------------------------------------------------------------------------ */

typedef struct format_entry {
    const char* name;
    const char* ext;
    const char* seqformat;
    int order;
    const char* extkey;
    const char* seqkey;
    int has_sheader;
} format_entry;

static const format_entry kFormatTable[IMG_FORMAT_COUNT] = {
    {"unknown", "", "%s%d", 1, NULL, NULL, 0},
    {"pixar", "pxr", "%s_%4.4d", 2, "IMGIO_PIXAR_EXT", "IMGIO_PIXAR_SEQ", 1},
    {"rla", "rla", "%s.%4.4d", 1, "IMGIO_RLA_EXT", "IMGIO_RLA_SEQ", 1},
    {"softimage", "pic", "%s.%d", 2, "IMGIO_SOFTIMAGE_EXT", "IMGIO_SOFTIMAGE_SEQ", 0},
    {"alias", "als", "%s.%d", 2, "IMGIO_ALIAS_EXT", "IMGIO_ALIAS_SEQ", 0},
    {"sgirgb", "rgb", "%s_%4.4d", 1, "IMGIO_SGIRGB_EXT", "IMGIO_SGIRGB_SEQ", 0},
    {"yuv", "yuv", "%s.%d", 1, "IMGIO_YUV_EXT", "IMGIO_YUV_SEQ", 0},
    {"vertigo", "pic", "%s@%d", 1, "IMGIO_VERTIGO_EXT", "IMGIO_VERTIGO_SEQ", 0},
    {"targa2", "tga", "%s.%d", 1, "IMGIO_TARGA2_EXT", "IMGIO_TARGA2_SEQ", 1},
    {"tiff", "tif", "%s.%4.4d", 1, "IMGIO_TIFF_EXT", "IMGIO_TIFF_SEQ", 1},
    {"sun", "ras", "%s.%4.4d", 2, "IMGIO_SUN_EXT", "IMGIO_SUN_SEQ", 0},
    {"art24", "r", "%s%d", 2, "IMGIO_ART24_EXT", "IMGIO_ART24_SEQ", 0},
    {"symbolics", "dump", "%s-%4.4d", 1, "IMGIO_SYMBOLICS_EXT", "IMGIO_SYMBOLICS_SEQ", 0},
    {"gif", "gif", "%s.%4.4d", 1, "IMGIO_GIF_EXT", "IMGIO_GIF_SEQ", 0},
    {"cin", "", "%s%4.4d", 2, "IMGIO_CIN_EXT", "IMGIO_CIN_SEQ", 1},
    {"sgisgi", "sgi", "%s.%4.4d", 1, "IMGIO_SGISGI_EXT", "IMGIO_SGISGI_SEQ", 0},
    {"jpeg", "jpg", "%s.%4.4d", 2, "IMGIO_JPEG_EXT", "IMGIO_JPEG_SEQ", 0},
};

static char* dup_or_null(const char* s)
{
    return s ? IMG_STRDUP(s) : NULL;
}

static void free_descriptor_strings(imgformat* f)
{
    IMG_FREE(f->name);
    IMG_FREE(f->ext);
    IMG_FREE(f->seqformat);
    IMG_FREE(f->extkey);
    IMG_FREE(f->seqkey);
    f->name = f->ext = f->seqformat = f->extkey = f->seqkey = NULL;
}

long initimg(void)
{
    /* A second initimg without finishimg would otherwise leak the old table. */
    if (imgsys.formats[0].name || imgsys.keys) finishimg();
    memset(&imgsys, 0, sizeof imgsys);
    int short_of_memory = 0;
    for (int i = 0; i < IMG_FORMAT_COUNT; ++i) {
        const format_entry* e = &kFormatTable[i];
        imgformat* f = &imgsys.formats[i];
        f->name = dup_or_null(e->name);
        f->ext = dup_or_null(e->ext);
        f->seqformat = dup_or_null(e->seqformat);
        f->order = e->order;
        f->extkey = dup_or_null(e->extkey);
        f->seqkey = dup_or_null(e->seqkey);
        short_of_memory |= (e->name && !f->name) || (e->ext && !f->ext) || (e->seqformat && !f->seqformat) ||
                           (e->extkey && !f->extkey) || (e->seqkey && !f->seqkey);
        const imgdriver* d = i > 0 ? imgdriverfor(i) : NULL;
        if (d) {
            f->Openf = d->Openf;
            f->Createf = d->Createf;
            f->Readl = d->Readl;
            f->Writel = d->Writel;
            f->Readl16 = d->Readl16;
            f->Writel16 = d->Writel16;
            f->Closef = d->Closef;
            f->Readb = d->Readb;
            f->Writeb = d->Writeb;
            f->Readb16 = d->Readb16;
            f->Writeb16 = d->Writeb16;
            f->Sheader = e->has_sheader ? d->Sheader : NULL;
            f->MakeSeek = d->MakeSeek;
            f->SeekTo = d->SeekTo;
        }
    }
    imgsys.format = 0;
    imgsys.filter = 1;
    imgsys.frame = 1;
    imgsys.keys = NULL;
    /* A table with a name missing would refuse its format as unknown. */
    if (short_of_memory) {
        finishimg();
        return -1;
    }
    return 0;
}

void finishimg(void)
{
    for (int i = 0; i < IMG_FORMAT_COUNT; ++i) free_descriptor_strings(&imgsys.formats[i]);
    destroykeyval();
}

/* ------------------------------------------------------------------------
 * Settings keys
 * ------------------------------------------------------------------------ */

static imgkeyval* find_key(const char* key)
{
    if (!key) return NULL;
    for (imgkeyval* kv = imgsys.keys; kv; kv = kv->next)
        if (strcmp(kv->key, key) == 0) return kv;
    return NULL;
}

const char* getkeyval(const char* key)
{
    imgkeyval* kv = find_key(key);
    return kv ? kv->value : NULL;
}

char* setkeyval(const char* key, const char* value)
{
    if (!key) return NULL;
    /* A null value has nothing to store: the key goes, as if deleted. */
    if (!value) {
        deletekeyval(key);
        return NULL;
    }
    char* copy = IMG_STRDUP(value);
    if (!copy) return NULL;
    imgkeyval* kv = find_key(key);
    if (kv) {
        IMG_FREE(kv->value);
        kv->value = copy;
        return copy;
    }
    kv = (imgkeyval*)IMG_CALLOC(1, sizeof *kv);
    if (!kv) {
        IMG_FREE(copy);
        return NULL;
    }
    kv->key = IMG_STRDUP(key);
    if (!kv->key) {
        IMG_FREE(copy);
        IMG_FREE(kv);
        return NULL;
    }
    kv->value = copy;
    kv->next = imgsys.keys;
    imgsys.keys = kv;
    return copy;
}

void deletekeyval(const char* key)
{
    if (!key) return;
    for (imgkeyval** link = &imgsys.keys; *link; link = &(*link)->next) {
        imgkeyval* kv = *link;
        if (strcmp(kv->key, key) == 0) {
            *link = kv->next;
            IMG_FREE(kv->value);
            IMG_FREE(kv->key);
            IMG_FREE(kv);
            return;
        }
    }
}

void destroykeyval(void)
{
    imgkeyval* kv = imgsys.keys;
    while (kv) {
        imgkeyval* next = kv->next;
        IMG_FREE(kv->value);
        IMG_FREE(kv->key);
        IMG_FREE(kv);
        kv = next;
    }
    imgsys.keys = NULL;
}

/* ------------------------------------------------------------------------
 * Frame-name patterns
 * ------------------------------------------------------------------------ */

/* A frame-name pattern is handed to the formatter with the base name and the
 * frame number, so it must hold exactly one %s and after it exactly one int
 * conversion (%d or %i, with flags, width and precision but no '*' and no
 * length modifier); "%%" stands for itself. Anything else could read
 * arguments that are not there. */
static int seqpattern_is_safe(const char* pattern)
{
    if (!pattern) return 0;
    int strings = 0, ints = 0;
    for (const char* p = pattern; *p; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p && strchr("-+ #0", *p)) ++p;
        while (*p >= '0' && *p <= '9') ++p;
        if (*p == '.') {
            ++p;
            while (*p >= '0' && *p <= '9') ++p;
        }
        if (*p == 's') {
            if (strings || ints) return 0;
            ++strings;
        } else if (*p == 'd' || *p == 'i') {
            if (!strings || ints) return 0;
            ++ints;
        } else {
            return 0;
        }
    }
    return strings == 1 && ints == 1;
}

/* ------------------------------------------------------------------------
 * Choosing a format
 * ------------------------------------------------------------------------ */

static int find_format(const char* name)
{
    if (!name) return 0;
    for (int i = 1; i < IMG_FORMAT_COUNT; ++i)
        if (imgsys.formats[i].name && strcmp(imgsys.formats[i].name, name) == 0) return i;
    return 0;
}

static void replace_string(char** slot, const char* value)
{
    char* copy = IMG_STRDUP(value);
    if (!copy) return;
    IMG_FREE(*slot);
    *slot = copy;
}

int setimageformat(const char* name)
{
    int index = find_format(name);
    if (!index) return 1;
    imgsys.format = index;
    imgformat* f = &imgsys.formats[index];
    const char* ext = getkeyval(f->extkey);
    if (ext && strcmp(ext, "default") != 0) replace_string(&f->ext, ext);
    const char* seq = getkeyval(f->seqkey);
    if (seq && strcmp(seq, "default") != 0) {
        if (seqpattern_is_safe(seq))
            replace_string(&f->seqformat, seq);
        else
            messpost(IMS_INFO, "ERROR: Ignoring frame name pattern of %s: %s\n", f->seqkey, seq);
    }
    return 0;
}

int envimageformat(void)
{
    const char* value = getkeyval("IMGIO_FORMAT");
    if (!value) {
        messpost(IMS_INFO, "WARNING: IMGIO_FORMAT not set. Assuming rla ...\n");
        setimageformat("rla");
        return 0;
    }
    char* copy = IMG_STRDUP(value);
    if (!copy) return 1;
    if (setimageformat(copy) != 0) {
        messpost(IMS_INFO, "ERROR: Unknown image format: %s\n", copy);
        IMG_FREE(copy);
        return 1;
    }
    if (imgsys.format == IMG_FMT_YUV) {
        int w, h;
        if (!getyuvsize(&w, &h)) {
            yuvkeysize(&w, &h);
            messpost(IMS_INFO, "ERROR: Invalid YUV image size (%dx%d)\n", w, h);
            IMG_FREE(copy);
            return 1;
        }
        messpost(IMS_INFO, "Using %s (%dx%d) image format ...\n", copy, w, h);
    } else {
        messpost(IMS_INFO, "Using %s image format ...\n", copy);
    }
    fflush(stdout);
    IMG_FREE(copy);
    return 0;
}

int imgextoverride(const char* name, const char* extension)
{
    int index = find_format(name);
    if (!index) return 1;
    replace_string(&imgsys.formats[index].ext, extension ? extension : "");
    return 0;
}

int imgseqoverride(const char* name, const char* pattern)
{
    int index = find_format(name);
    if (!index || !pattern) return 1;
    if (!seqpattern_is_safe(pattern)) return 1;
    replace_string(&imgsys.formats[index].seqformat, pattern);
    return 0;
}

const char* imggetkeyvalname(const char* name, int which)
{
    int index = find_format(name);
    if (!index) return NULL;
    if (which == 1) return imgsys.formats[index].extkey;
    if (which == 2) return imgsys.formats[index].seqkey;
    return NULL;
}

/* ------------------------------------------------------------------------
 * Names
 * ------------------------------------------------------------------------ */

const char* img_extension_dot(const char* name)
{
    size_t len = strlen(name);
    const char* dot = NULL;
    size_t i = len;
    for (; i > 0; --i) {
        char c = name[i - 1];
        if (c == '/') break;
        if (c == '.') {
            dot = name + i - 1;
            break;
        }
    }
    /* A hidden file's name (".pic", "shots/.h") is all stem, in a folder
     * as bare, as the shell and the file writer's temporaries see it. */
    if (!dot || dot == name || dot[-1] == '/' || dot[1] == '\0') return NULL;
    for (const char* p = dot + 1; *p; ++p)
        if (*p < '0' || *p > '9') return dot;
    return NULL;
}

/* replaceimgext into a buffer of known size; 0 when the result does not fit. */
static int replace_ext_bounded(char* out, size_t size, const char* name, const char* ext)
{
    const char* dot = img_extension_dot(name);
    size_t stem = dot ? (size_t)(dot - name) : strlen(name);
    size_t extlen = (ext && *ext) ? strlen(ext) + 1 : 0;
    if (stem + extlen + 1 > size) {
        if (size) out[0] = '\0';
        return 0;
    }
    memcpy(out, name, stem);
    if (extlen) {
        out[stem] = '.';
        memcpy(out + stem + 1, ext, extlen - 1);
    }
    out[stem + extlen] = '\0';
    return 1;
}

void replaceimgext(char* out, const char* name, const char* ext)
{
    replace_ext_bounded(out, (size_t)-1 / 2, name, ext);
}

const char* getformatextension(const char* name, const char* format)
{
    static char result[IMG_NAME_MAX];
    int index = (format && strcmp(format, "?") == 0) ? imgsys.format : find_format(format);
    if (!index || !name) return NULL;
    if (!replace_ext_bounded(result, sizeof result, name, imgsys.formats[index].ext)) return NULL;
    return result;
}

char* addframenumber(const char* base, int frame)
{
    if (!base) return NULL;
    if (frame < 0) return IMG_STRDUP(base);
    const char* pattern = getkeyval("IMGIO_SEQ_FORMAT");
    if (!pattern || strcmp(pattern, "Default") == 0) pattern = imgsys.formats[imgsys.format].seqformat;
    if (!seqpattern_is_safe(pattern)) {
        messpost(IMS_INFO, "ERROR: Unusable frame name pattern [%s]\n", pattern ? pattern : "");
        return NULL;
    }
    int n = snprintf(NULL, 0, pattern, base, frame);
    if (n < 0) return NULL;
    char* out = (char*)IMG_MALLOC((size_t)n + 1);
    if (!out) return NULL;
    snprintf(out, (size_t)n + 1, pattern, base, frame);
    return out;
}

char* addframenumberdir(const char* dir, const char* base, int frame)
{
    if (!dir) return NULL;
    char* name = addframenumber(base, frame);
    if (!name) return NULL;
    size_t n = strlen(dir) + 1 + strlen(name) + 1;
    char* out = (char*)IMG_MALLOC(n);
    if (out) snprintf(out, n, "%s/%s", dir, name);
    IMG_FREE(name);
    return out;
}

const char* stripimgdir(const char* name)
{
    const char* slash = strrchr(name, '/');
    return slash ? slash + 1 : name;
}

static int is_frame_separator(char c)
{
    return c == '_' || c == '.' || c == '@' || c == '-';
}

const char* stripimgname(const char* name, int stripframe)
{
    static char result[IMG_NAME_MAX];
    /* Names beyond the buffer are cut; the result is only ever a stem. */
    const char* dot = img_extension_dot(name);
    size_t len = dot ? (size_t)(dot - name) : strlen(name);
    if (len > sizeof result - 1) len = sizeof result - 1;
    memcpy(result, name, len);
    result[len] = '\0';
    if (!stripframe) return result;

    char* component = strrchr(result, '/');
    component = component ? component + 1 : result;
    int digits_only = 1, has_separator = 0;
    for (const char* p = component; *p; ++p) {
        if (*p < '0' || *p > '9') digits_only = 0;
        if (is_frame_separator(*p)) has_separator = 1;
    }
    if (digits_only) {
        strcpy(result, "./");
        return result;
    }
    if (!has_separator) return result;
    while (len > 0 && result[len - 1] >= '0' && result[len - 1] <= '9') result[--len] = '\0';
    if (len > 0 && is_frame_separator(result[len - 1])) result[--len] = '\0';
    return result;
}

long setframenumber(int frame)
{
    imgsys.frame = frame;
    return 0;
}

/* ------------------------------------------------------------------------
 * Guessing a format from a file's first bytes
 * ------------------------------------------------------------------------ */

enum {
    kGuessHeadBytes = 16,
    kJfifOffset = 6,
    kRlaSpaceOffset = 580,   /* RLA header: colour space name */
    kAliasMaxSide = 16383
};

typedef struct magic_entry {
    const char* name;
    int swapped;
    size_t offset;
    size_t length;
    const unsigned char* bytes;
} magic_entry;

#define MAGIC(name, swapped, offset, ...)                                      \
    {name, swapped, offset, sizeof((const unsigned char[]){__VA_ARGS__}),      \
     (const unsigned char[]){__VA_ARGS__}}

/* Tested in this order; the first match wins. */
static const magic_entry kMagic[] = {
    MAGIC("pixar", 0, 0, 0x80, 0xE8, 0x00, 0x00),
    MAGIC("pixar", 1, 0, 0x00, 0x00, 0xE8, 0x80),
    MAGIC("softimage", 0, 0, 0x53, 0x80, 0xF6, 0x34),
    MAGIC("softimage", 1, 0, 0x34, 0xF6, 0x80, 0x53),
    MAGIC("sgirgb", 0, 0, 0x01, 0xDA),
    MAGIC("sgirgb", 1, 0, 0xDA, 0x01),
    MAGIC("vertigo", 0, 0, 0x00, 0x00, 0x01, 0xCA),
    MAGIC("vertigo", 1, 0, 0xCA, 0x01, 0x00, 0x00),
    MAGIC("tiff", 0, 0, 0x4D, 0x4D),
    MAGIC("tiff", 1, 0, 0x49, 0x49),
    MAGIC("sun", 0, 0, 0x59, 0xA6, 0x6A, 0x95),
    MAGIC("sun", 1, 0, 0x95, 0x6A, 0xA6, 0x59),
    MAGIC("ps", 0, 0, 0x25, 0x21, 0x50, 0x53),
    MAGIC("gif", 0, 0, 'G', 'I', 'F', '8', '7', 'a'),
    MAGIC("gif", 0, 0, 'G', 'I', 'F', '8', '9', 'a'),
    MAGIC("cin", 0, 0, 0x80, 0x2A, 0x5F, 0xD7),
    MAGIC("cin", 1, 0, 0xD7, 0x5F, 0x2A, 0x80),
    MAGIC("symbolics", 0, 0, 0x00, 0x00, 0x22, 0x00, 0x00, 0x00, 0x02, 0x00),
    MAGIC("tdi", 0, 0, 0x46, 0x4F, 0x52, 0x34),
    MAGIC("jpeg", 0, kJfifOffset, 0x4A, 0x46, 0x49, 0x46),
};

static int looks_like_rla(FILE* f)
{
    unsigned char space[3];
    if (fseek(f, kRlaSpaceOffset, SEEK_SET) != 0) return 0;
    if (fread(space, 1, sizeof space, f) != sizeof space) return 0;
    return memcmp(space, "rgb", 3) == 0 || memcmp(space, "xyz", 3) == 0;
}

static int looks_like_alias(const unsigned char* head)
{
    /* Big-endian words, as the driver writes and reads them. */
    unsigned w[5];
    for (int i = 0; i < 5; ++i) w[i] = ((unsigned)head[2 * i] << 8) | (unsigned)head[2 * i + 1];
    return (w[4] == 8 || w[4] == 24) && w[0] >= 1 && w[0] <= kAliasMaxSide && w[1] >= 1 &&
           w[1] <= kAliasMaxSide;
}

int imgguessformat(const char* path, char* name, char* extension, int* swapped)
{
    const char* dot = img_extension_dot(path);
    strcpy(extension, dot ? dot : "");

    /* Only a regular file is looked into: a FIFO would block the open until
     * some process wrote to it, and its first bytes, once read, would be
     * gone for the reader that follows. */
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return 1;
    struct stat st;
    FILE* f = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? fdopen(fd, "rb") : NULL;
    if (!f) {
        close(fd);
        return 1;
    }
    unsigned char head[kGuessHeadBytes];
    if (fread(head, 1, sizeof head, f) != sizeof head) {
        fclose(f);
        return 1;
    }
    const char* found = NULL;
    int swap = 0;
    for (size_t i = 0; i < sizeof kMagic / sizeof kMagic[0] && !found; ++i) {
        const magic_entry* m = &kMagic[i];
        if (memcmp(head + m->offset, m->bytes, m->length) == 0) {
            found = m->name;
            swap = m->swapped;
        }
    }
    if (!found && looks_like_rla(f)) found = "rla";
    if (!found && looks_like_alias(head)) found = "alias";
    if (!found) found = "unknown";
    fclose(f);
    strcpy(name, found);
    *swapped = swap;
    return 0;
}

/* ------------------------------------------------------------------------
 * Lines and buffers
 * ------------------------------------------------------------------------ */

size_t imgbufferbytes(int width, int height, size_t pixel_bytes)
{
    if (width < 0 || height < 0) return 0;
    unsigned long long n = (unsigned long long)width * (unsigned long long)height;
    if (n != 0 && pixel_bytes > (unsigned long long)(SIZE_MAX / 2) / n) return 0;
    n *= pixel_bytes;
    return n ? (size_t)n : 1;   /* an empty image still gets a block of its own */
}

uint32_t* createline(int width)
{
    size_t n = imgbufferbytes(width, 1, 4);
    return n ? (uint32_t*)IMG_CALLOC(1, n) : NULL;
}

uint16_t* createline16(int width)
{
    size_t n = imgbufferbytes(width, 1, 8);
    return n ? (uint16_t*)IMG_CALLOC(1, n) : NULL;
}

static void* zeroed_image_block(size_t n)
{
    if (!n) return NULL;
    void* p = IMG_IMAGE_MALLOC(n);
    if (p) memset(p, 0, n);
    return p;
}

uint32_t* createbuffer(int width, int height)
{
    return (uint32_t*)zeroed_image_block(imgbufferbytes(width, height, 4));
}

uint16_t* createbuffer16(int width, int height)
{
    return (uint16_t*)zeroed_image_block(imgbufferbytes(width, height, 8));
}

void destroybuffer(uint32_t* buffer)
{
    if (buffer) IMG_IMAGE_FREE(buffer);
}

void destroybuffer16(uint16_t* buffer)
{
    if (buffer) IMG_IMAGE_FREE(buffer);
}

void valswap(uint32_t* values, int count)
{
    for (int i = count - 1; i >= 0; --i) {
        uint32_t v = values[i];
        values[i] = (v >> 24) | ((v >> 8) & 0xFF00u) | ((v << 8) & 0xFF0000u) | (v << 24);
    }
}

void vasswap(uint16_t* values, int count)
{
    for (int i = count - 1; i >= 0; --i) values[i] = (uint16_t)((values[i] >> 8) | (values[i] << 8));
}

/* ------------------------------------------------------------------------
 * Handles
 * ------------------------------------------------------------------------ */

static const char* format_name(const imghandle* h)
{
    return imgsys.formats[h->format].name ? imgsys.formats[h->format].name : "";
}

/* The file a handle of format opens for name: the name with the format's
 * extension, and the driver's own rule on top (Softimage appends ".pic"),
 * so that a write's temporary file and its rename go to the file the driver
 * really writes, and a read finds it. Names that do not fit the library's
 * 1023 characters are refused, not cut, so a different file is never
 * opened or overwritten. */
static int driver_file_name(char* out, size_t size, const char* name, int format)
{
    if (!replace_ext_bounded(out, size, name, imgsys.formats[format].ext)) return 0;
    if (format == IMG_FMT_SOFTIMAGE) return softpicname(out, size, out);
    return 1;
}

static char* renamed_copy(const char* name, int format)
{
    char buffer[IMG_NAME_MAX];
    if (!name) return NULL;
    if (!driver_file_name(buffer, sizeof buffer, name, format)) {
        messpost(IMS_INFO, "ERROR: File name too long [%s]\n", name);
        return NULL;
    }
    return IMG_STRDUP(buffer);
}

const char* imgfilename(const char* name)
{
    static char result[IMG_NAME_MAX];
    int index = imgsys.format;
    if (!name || index <= 0 || index >= IMG_FORMAT_COUNT) return NULL;
    if (!driver_file_name(result, sizeof result, name, index)) return NULL;
    return result;
}

const char* imgcompanionname(const char* name)
{
    static char result[IMG_NAME_MAX];
    if (imgsys.format != IMG_FMT_SYMBOLICS) return NULL;
    const char* file = imgfilename(name);
    if (!file || !symcompanionname(result, sizeof result, file)) return NULL;
    return result;
}

/*
 * A file being written lives under a temporary name beside its target until
 * the driver has closed it, so a failed or interrupted write never leaves
 * half a picture where a good one was. The driver sees only the temporary
 * name; each open write handle's target is kept here, with the descriptor
 * of the replacement: held open to the end, it keeps the temporary file
 * marked as in use, and a pipe's reader from seeing an end before the
 * driver has even opened it.
 */
typedef struct pending_write {
    const imghandle* handle;
    char* target;
    int fd;
    FILE* spool;  /* a descriptor's picture, made here whole first, or null */
    int failed;   /* a line could not be written: the file is abandoned */
    struct pending_write* next;
} pending_write;
static pending_write* g_pending;

/* Swaps the handle's name for a fresh temporary file's and records the
 * write's target; 0 with the complaint posted (the handle's name is then
 * unchanged). */
static int begin_replace(imghandle* h)
{
    pending_write* p = (pending_write*)IMG_CALLOC(1, sizeof *p);
    if (!p) return 0;
    char temp[KX_PATH_MAX];
    p->fd = file_replace_create(h->name, temp);
    if (p->fd < 0) {
        struct stat st;
        if (errno == ENXIO && lstat(h->name, &st) == 0 && S_ISFIFO(st.st_mode))
            messpost(IMS_INFO, "ERROR: Cannot create file [%s]: no process reads FIFO\n", h->name);
        else
            messpost(IMS_INFO, "ERROR: Cannot create file [%s]\n", h->name);
        IMG_FREE(p);
        return 0;
    }
    /* A device or pipe is written where it is, under its own name; a name
     * of one of the process's descriptors (/dev/stdout), which the driver
     * would open anew from its first byte, is made whole in a file of its
     * own (which drivers that seek need) and sent on to the descriptor as
     * it stands at the close. */
    char spool_name[64];
    if (!temp[0] && file_own_descriptor(h->name) >= 0) {
        p->spool = tmpfile();
        if (!p->spool) {
            messpost(IMS_INFO, "ERROR: Cannot create file [%s]: %s\n", h->name, strerror(errno));
            file_replace_commit(p->fd, temp, NULL, 0);
            IMG_FREE(p);
            return 0;
        }
        snprintf(spool_name, sizeof spool_name, "/proc/self/fd/%d", fileno(p->spool));
    }
    char* temp_copy = IMG_STRDUP(p->spool ? spool_name : temp[0] ? temp : h->name);
    if (!temp_copy) {
        file_replace_commit(p->fd, temp, NULL, 0);
        if (p->spool) fclose(p->spool);
        IMG_FREE(p);
        return 0;
    }
    p->handle = h;
    p->target = h->name;
    h->name = temp_copy;
    p->next = g_pending;
    g_pending = p;
    return 1;
}

/* A descriptor's picture, sent on from its first byte to the descriptor
 * where it stands; 0 with errno when a write fails (a reader gone: EPIPE). */
static int send_spool(int spool, int to)
{
    char block[65536];
    if (lseek(spool, 0, SEEK_SET) != 0) return 0;
    for (;;) {
        ssize_t n = read(spool, block, sizeof block);
        if (n == 0) return 1;
        if (n < 0) {
            if (errno == EINTR) continue;
            return 0;
        }
        for (ssize_t at = 0; at < n;) {
            ssize_t w = write(to, block + at, (size_t)(n - at));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) return 0;
            at += w;
        }
    }
}

/* Ends the handle's write: puts the written file in place (ok, and no line
 * failed) or removes it; the handle takes its target name back. 1 when the
 * target holds the new picture, or when no write was pending. */
static int finish_replace(imghandle* h, int ok)
{
    pending_write* p = NULL;
    for (pending_write** at = &g_pending; *at; at = &(*at)->next) {
        if ((*at)->handle != h) continue;
        p = *at;
        *at = p->next;
        break;
    }
    if (!p) return 1;
    if (p->failed) ok = 0;
    int in_place = p->spool || strcmp(h->name, p->target) == 0;
    if (p->spool) {
        if (ok && !send_spool(fileno(p->spool), p->fd)) {
            messpost(IMS_INFO, "ERROR: Cannot write file [%s]: %s\n", p->target, strerror(errno));
            ok = 0;
        }
        fclose(p->spool);
    }
    int done = file_replace_commit(p->fd, in_place ? "" : h->name, p->target, ok);
    if (ok && !done) messpost(IMS_INFO, "ERROR: Cannot replace file [%s]\n", p->target);
    IMG_FREE(h->name);
    h->name = p->target;
    IMG_FREE(p);
    return done;
}

/* The cause a failed write names after its file and format (": File too
 * large"), or "". Only a file-size limit, a full disk, a quota and a
 * reader gone from a pipe are named: a refused write leaves them in errno, which is cleared before the
 * driver's call; any other value may come from a call that succeeded on
 * the way. */
static const char* write_cause(int err)
{
    static char text[96];
    if (err != EFBIG && err != ENOSPC && err != EDQUOT && err != EPIPE) return "";
    snprintf(text, sizeof text, ": %s", strerror(err));
    return text;
}

static void mark_failed(const imghandle* h)
{
    for (pending_write* p = g_pending; p; p = p->next)
        if (p->handle == h) p->failed = 1;
}

const char* imgtargetname(const imghandle* h)
{
    for (const pending_write* p = g_pending; p; p = p->next)
        if (p->handle == h) return p->target;
    return h->name;
}

static void release_handle(imghandle* h)
{
    IMG_FREE(h->name);
    IMG_FREE(h);
}

imghandle* imgnewhandle(const char* caller)
{
    imghandle* h = (imghandle*)IMG_CALLOC(1, sizeof *h);
    if (!h) {
        messpost(IMS_FATAL, "ERROR: Couldn't allocate space for image info.\n");
        return NULL;
    }
    h->format = imgsys.format;
    if (h->format <= 0 || h->format >= IMG_FORMAT_COUNT) {
        IMG_FREE(h);
        messpost(IMS_INFO, "ERROR: Image format not set at [%s()]\n", caller);
        return NULL;
    }
    return h;
}

int imgnoroutine(const imgformat* f, imgroutine routine, const char* what)
{
    if (routine) return 0;
    messpost(IMS_FATAL, "UGH: No %s routine defined for format [%s]!\n", what, f->name);
    return 1;
}

imghandle* openimg(const char* name)
{
    imghandle* h = imgnewhandle("openimg");
    if (!h) return NULL;
    imgformat* f = &imgsys.formats[h->format];
    h->name = renamed_copy(name, h->format);
    if (!h->name) {
        IMG_FREE(h);
        return NULL;
    }
    h->mode = IMG_MODE_READ;
    h->curline = -1;
    h->order = f->order;
    if (imgnoroutine(f, f->Openf, "open file")) {
        release_handle(h);
        return NULL;
    }
    if (!f->Openf(h)) {
        messpost(IMS_INFO, "ERROR: Failed to open file [%s] format [%s]\n", h->name, f->name);
        release_handle(h);
        return NULL;
    }
    h->outwidth = h->width;
    h->outheight = h->height;
    return h;
}

imghandle* createimg(const char* name, int width, int height, int bits)
{
    imghandle* h = imgnewhandle("createimg");
    if (!h) return NULL;
    imgformat* f = &imgsys.formats[h->format];
    h->name = renamed_copy(name, h->format);
    if (!h->name) {
        IMG_FREE(h);
        return NULL;
    }
    h->curline = -1;
    h->mode = IMG_MODE_WRITE;
    h->width = h->outwidth = width;
    h->height = h->outheight = height;
    h->frame = imgsys.frame;
    h->order = f->order;
    if (bits == 8 || bits == 16) {
        h->bits16 = bits == 16;
    } else {
        messpost(IMS_INFO, "ERROR: nbits must be 8 or 16 in [createimg()].\n");
        release_handle(h);
        return NULL;
    }
    if (imgnoroutine(f, f->Createf, "create file")) {
        release_handle(h);
        return NULL;
    }
    /* The target is known before the driver runs, so that a header naming
     * the file names the target, not the temporary file. */
    if (!begin_replace(h)) {
        release_handle(h);
        return NULL;
    }
    if (!f->Createf(h)) {
        finish_replace(h, 0);
        messpost(IMS_INFO, "ERROR: Failed to create file [%s] format [%s]\n", h->name, f->name);
        release_handle(h);
        return NULL;
    }
    return h;
}

int closeimg(imghandle* h)
{
    if (!h) return 1;
    imgformat* f = &imgsys.formats[h->format];
    if (imgnoroutine(f, f->Closef, "close file")) return 1;
    errno = 0;
    int closed = f->Closef(h);
    int err = errno;
    /* After a failed line the earlier file stays as it was. */
    int replaced = h->mode == IMG_MODE_WRITE ? finish_replace(h, closed) : 1;
    if (!closed) {
        messpost(IMS_INFO, "ERROR: Failed to close file [%s] format [%s]%s\n", h->name, f->name, write_cause(err));
        if (h->mode == IMG_MODE_WRITE) {
            /* Nothing more can be done with a file that is abandoned. */
            IMG_FREE(h->lineoffsets);
            release_handle(h);
        }
        return 1;
    }
    int rc = replaced ? 0 : 1;
    if (h->scaled) {
        for (int i = 0; i < 2; ++i) {
            IMG_FREE(h->sline8[i]);
            IMG_FREE(h->sline16[i]);
        }
        for (int i = 0; i < 4; ++i) IMG_FREE(h->ssum[i]);
    }
    IMG_FREE(h->lineoffsets);
    release_handle(h);
    return rc;
}

void abandonimg(imghandle* h)
{
    if (!h) return;
    if (h->mode == IMG_MODE_WRITE) mark_failed(h);
    closeimg(h);
}

static int read_common(imghandle* h, uint32_t* line8, uint16_t* line16)
{
    int is16 = line16 != NULL;
    if (!h || (!line8 && !line16)) return 1;
    imgformat* f = &imgsys.formats[h->format];
    if (h->mode != IMG_MODE_READ) {
        messpost(IMS_INFO, "ERROR: Attempt to read from file opened for write.\n");
        return 1;
    }
    imgroutine readl = is16 ? f->Readl16 : f->Readl;
    if (imgnoroutine(f, readl, is16 ? "16-bit read line" : "read line")) return 1;
    if (h->scaled) return imgscaledreadline(h, line8, line16);
    if (is16)
        h->line16 = line16;
    else
        h->line8 = line8;
    h->curline++;
    if (h->curline < 0 || h->curline >= h->height) {
        /* Past either end the picture is transparent black, for ever. */
        if (h->width > 0) memset(is16 ? (void*)line16 : (void*)line8, 0, (size_t)h->width * (is16 ? 8 : 4));
        return 0;
    }
    if (readl(h)) return 0;
    messpost(IMS_INFO, "ERROR: Failed to read line %d from [%s] format [%s]\n", h->curline, h->name, f->name);
    return 1;
}

int readline(imghandle* h, uint32_t* line)
{
    if (!line) return 1;
    return read_common(h, line, NULL);
}

int readline16(imghandle* h, uint16_t* line)
{
    if (!line) return 1;
    return read_common(h, NULL, line);
}

static int write_common(imghandle* h, const uint32_t* line8, const uint16_t* line16)
{
    int is16 = line16 != NULL;
    if (!h || (!line8 && !line16)) return 1;
    imgformat* f = &imgsys.formats[h->format];
    if (h->mode != IMG_MODE_WRITE) {
        messpost(IMS_INFO, "ERROR: Attempt to write to file opened for read.\n");
        return 1;
    }
    if (!is16 && h->bits16) {
        messpost(IMS_INFO, "ERROR: writeline(): File was created for 16 bit data.\n");
        return 1;
    }
    if (is16 && !h->bits16) {
        messpost(IMS_INFO, "ERROR: writeline16(): File was created for 8 bit data.\n");
        return 1;
    }
    if (is16)
        h->line16 = (uint16_t*)line16;
    else
        h->line8 = (uint32_t*)line8;
    h->curline++;
    if (h->curline < 0 || h->curline >= h->height) return 1;
    imgroutine writel = is16 ? f->Writel16 : f->Writel;
    if (imgnoroutine(f, writel, is16 ? "16-bit write line" : "write line")) return 1;
    errno = 0;
    if (writel(h)) return 0;
    int err = errno;
    mark_failed(h);
    messpost(IMS_INFO, "ERROR: Failed to write line %d to [%s] format [%s]%s\n", h->curline, imgtargetname(h), f->name,
             write_cause(err));
    return 1;
}

int writeline(imghandle* h, const uint32_t* line)
{
    if (!line) return 1;
    return write_common(h, line, NULL);
}

int writeline16(imghandle* h, const uint16_t* line)
{
    if (!line) return 1;
    return write_common(h, NULL, line);
}

/* Whole-image calls share imgsys.bufhandle, zeroed and filled anew each time. */
static imghandle* start_bufhandle(const char* caller, const char* name, int mode)
{
    imghandle* h = &imgsys.bufhandle;
    memset(h, 0, sizeof *h);
    h->format = imgsys.format;
    if (h->format <= 0 || h->format >= IMG_FORMAT_COUNT) {
        messpost(IMS_INFO, "ERROR: Image format not set at [%s()]\n", caller);
        return NULL;
    }
    h->name = renamed_copy(name, h->format);
    if (!h->name) return NULL;
    h->curline = -1;
    h->mode = mode;
    h->order = imgsys.formats[h->format].order;
    return h;
}

static void* read_whole(const char* name, int* width, int* height, int is16)
{
    imghandle* h = start_bufhandle(is16 ? "readbuf16" : "readbuf", name, IMG_MODE_READ);
    if (!h) return NULL;
    imgformat* f = &imgsys.formats[h->format];
    imgroutine readb = is16 ? f->Readb16 : f->Readb;
    void* result = NULL;
    if (imgnoroutine(f, readb, is16 ? "16-bit read whole buffer" : "read whole buffer")) {
        /* nothing to call; the complaint is posted */
    } else if (!readb(h)) {
        messpost(IMS_INFO,
                 is16 ? "ERROR: Failed to read 16-bit whole image from [%s] format [%s]\n"
                      : "ERROR: Failed to read whole image from [%s] format [%s]\n",
                 h->name, f->name);
    } else {
        h->outwidth = h->width;
        h->outheight = h->height;
        if (width) *width = h->width;
        if (height) *height = h->height;
        result = is16 ? (void*)h->line16 : (void*)h->line8;
    }
    IMG_FREE(h->name);
    h->name = NULL;
    return result;
}

uint32_t* readbuf(const char* name, int* width, int* height)
{
    return (uint32_t*)read_whole(name, width, height, 0);
}

uint16_t* readbuf16(const char* name, int* width, int* height)
{
    return (uint16_t*)read_whole(name, width, height, 1);
}

static int write_whole(const void* buffer, int width, int height, const char* name, int is16)
{
    imghandle* h = start_bufhandle(is16 ? "writebuf16" : "writebuf", name, IMG_MODE_WRITE);
    if (!h) return 1;
    imgformat* f = &imgsys.formats[h->format];
    h->width = h->outwidth = width;
    h->height = h->outheight = height;
    h->bits16 = is16;
    h->frame = imgsys.frame;
    if (is16)
        h->line16 = (uint16_t*)buffer;
    else
        h->line8 = (uint32_t*)buffer;
    imgroutine writeb = is16 ? f->Writeb16 : f->Writeb;
    int rc = 1;
    if (imgnoroutine(f, writeb, is16 ? "16-bit write whole buffer" : "write whole buffer")) {
        /* nothing to call; the complaint is posted */
    } else if (!begin_replace(h)) {
        /* the complaint is posted */
    } else {
        errno = 0;
        int ok = writeb(h);
        int err = errno;
        if (finish_replace(h, ok))
            rc = 0;
        else if (!ok)
            messpost(IMS_INFO,
                     is16 ? "ERROR: Failed to write 16-bit whole image to [%s] format [%s]%s\n"
                          : "ERROR: Failed to write whole image to [%s] format [%s]%s\n",
                     h->name, f->name, write_cause(err));
    }
    IMG_FREE(h->name);
    h->name = NULL;
    return rc;
}

int writebuf(const uint32_t* buffer, int width, int height, const char* name)
{
    return write_whole(buffer, width, height, name, 0);
}

int writebuf16(const uint16_t* buffer, int width, int height, const char* name)
{
    return write_whole(buffer, width, height, name, 1);
}

int makeseekable(imghandle* h)
{
    if (!h) return 1;
    imgformat* f = &imgsys.formats[h->format];
    if (imgnoroutine(f, f->MakeSeek, "make seekable")) return 1;
    if (!f->MakeSeek(h)) {
        messpost(IMS_INFO, "ERROR: Failed to make image [%s] seekable, format [%s]\n", h->name, f->name);
        return 1;
    }
    h->seekable = 1;
    return 0;
}

int seekline(imghandle* h, int line)
{
    if (!h) return 1;
    imgformat* f = &imgsys.formats[h->format];
    if (h->mode != IMG_MODE_READ) {
        messpost(IMS_INFO, "ERROR: Attempt to seek in file opened for write.\n");
        return 1;
    }
    if (!h->seekable) {
        messpost(IMS_INFO, "ERROR: Attempt to seek in file not made seekable.\n");
        return 1;
    }
    if (imgnoroutine(f, f->SeekTo, "seek to line")) return 1;
    if (line < 0 || line >= h->height) {
        /* The next read gives a zero line, the one after it line 0. */
        h->curline = -2;
        return 0;
    }
    h->seektarget = line;
    if (!f->SeekTo(h)) {
        messpost(IMS_INFO, "ERROR: Failed to seek to line [%d] in file [%s] format [%s]\n", line, h->name,
                 f->name);
        return 1;
    }
    h->curline = h->seektarget - 1;
    return 0;
}

int showheader(imghandle* h)
{
    if (!h) return 1;
    imgformat* f = &imgsys.formats[h->format];
    messpost(IMS_INFO, "\nGeneric Image File Information\n");
    messpost(IMS_INFO, "==============================\n");
    messpost(IMS_INFO, "      Name: %s\n", h->name ? h->name : "");
    messpost(IMS_INFO, "    Format: %s\n", format_name(h));
    messpost(IMS_INFO, "      Size: %d x %d\n", h->width, h->height);
    if (h->scaled) messpost(IMS_INFO, " Scaled to: %d x %d\n", h->outwidth, h->outheight);
    messpost(IMS_INFO, h->bits16 ? " Precision: 16 bits/channel\n" : " Precision: 8 bits/channel\n");
    messpost(IMS_INFO, h->mode == IMG_MODE_WRITE ? "  Open for: write\n" : "  Open for: read\n");
    fflush(stdout);
    if (!f->Sheader) {
        messpost(IMS_INFO, "\n");
        return 0;
    }
    if (!f->Sheader(h)) {
        messpost(IMS_INFO, "ERROR: Failed to display format specific header information.\n");
        return 1;
    }
    fflush(stdout);
    return 0;
}
