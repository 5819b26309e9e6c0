/*
 * Symbolics colour image dumps: a file of typed blocks in which each colour
 * separation is an image array coded by a bit-level delta and repeat code,
 * and a companion ".image" text file describing the image as a Lisp form.
 * Images are decoded at open and encoded at close, whole.
 */
#define _POSIX_C_SOURCE 200809L

#include <ctype.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

#include "imgdrvutil.h"
#include "kx_files.h"

/* Block types. */
enum {
    kSymArray = 1,
    kSymSymbol = 2,
    kSymString = 3,
    kSymPaint = 4,
    kSymInteger = 5
};

enum {
    kSymArrayHeaderBytes = 24,  /* six 4-byte fields before the code stream */
    kSymElementBits = 16,
    kSymPixelBits = 8,
    kSymSeparations = 4,
    kSymColourSeparations = 3,   /* red, green, blue; alpha may be left out */
    kSymHostNameMax = 100
};

/* A separation is held whole; one that claims more pixels is refused. */
static const long long kSymMaxPixels = 1LL << 26;

static const char* const kSymChannelSymbols[kSymSeparations] = {":RED", ":GREEN", ":BLUE", ":ALPHA"};
static const char* const kSymChannelNames[kSymSeparations] = {"RED", "GREEN", "BLUE", "ALPHA"};

/* The decoder's current value carries over between separations and files,
 * as the format's streams expect; written streams open with a literal. */
static int sym_current;

/* ------------------------------------------------------------------------
 * Numbers: high 16-bit half first, each half little-endian
 * ------------------------------------------------------------------------ */

static uint32_t get32_at(const unsigned char* b)
{
    return ((uint32_t)(b[0] | (b[1] << 8)) << 16) | (uint32_t)(b[2] | (b[3] << 8));
}

static int get32(FILE* f, uint32_t* v)
{
    unsigned char b[4];
    if (fread(b, 1, 4, f) != 4) return 0;
    *v = get32_at(b);
    return 1;
}

static int put32(FILE* f, uint32_t v)
{
    unsigned char b[4] = {(unsigned char)(v >> 16), (unsigned char)(v >> 24), (unsigned char)v,
                          (unsigned char)(v >> 8)};
    return fwrite(b, 1, 4, f) == 4;
}

/* ------------------------------------------------------------------------
 * Decoding
 * ------------------------------------------------------------------------ */

typedef struct bitreader {
    const unsigned char* words;
    size_t nbits;              /* bits available */
    size_t pos;
} bitreader;

/* The next n bits, most significant first, or -1 past the stream's end. */
static int bits(bitreader* r, int n)
{
    if (r->pos + (size_t)n > r->nbits) return -1;
    int v = 0;
    for (int i = 0; i < n; ++i, ++r->pos) {
        size_t word = r->pos / 16, bit = 15 - r->pos % 16;
        unsigned w = (unsigned)(r->words[word * 2] | (r->words[word * 2 + 1] << 8));
        v = (v << 1) | (int)((w >> bit) & 1);
    }
    return v;
}

enum { kValueOk = 0, kValueEnd = -1, kValueRepeat = -2, kValueBad = -3 };

/* A value code (literal, step, same) into sym_current. Returns kValueRepeat
 * for the prefix 0 11 10, kValueBad for 0 11 and another pair. */
static int value_code(bitreader* r)
{
    int b = bits(r, 1);
    if (b < 0) return kValueEnd;
    if (b == 1) {
        int v = bits(r, 8);
        if (v < 0) return kValueEnd;
        sym_current = v;
        return kValueOk;
    }
    int op = bits(r, 2);
    if (op < 0) return kValueEnd;
    if (op == 0 || op == 1) {
        int k = bits(r, 2);
        if (k < 0) return kValueEnd;
        sym_current = (sym_current + (op == 0 ? k + 1 : -(k + 1))) & 0xFF;
        return kValueOk;
    }
    if (op == 2) return kValueOk;
    int second = bits(r, 2);
    if (second < 0) return kValueEnd;
    return second == 2 ? kValueRepeat : kValueBad;
}

/* A count byte 1 nnnnnnnn, or -1. */
static int count_byte(bitreader* r)
{
    if (bits(r, 1) != 1) return -1;
    return bits(r, 8);
}

/* Decodes up to count values into sep. Returns the number decoded, fewer
 * than count when the stream ends first, or -1 when a malformed repeat was
 * met (the message is posted). */
static long decode_stream(bitreader* r, unsigned char* sep, size_t count)
{
    size_t done = 0;
    while (done < count) {
        int rc = value_code(r);
        if (rc == kValueEnd) return (long)done;
        if (rc == kValueOk) {
            sep[done++] = (unsigned char)sym_current;
            continue;
        }
        if (rc == kValueBad) {
            messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: Repeat op-code with invalid second part.\n");
            return -1;
        }
        int n = count_byte(r);
        if (n < 0) {
            messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: Repeat expecting constant. Didn't get it!\n");
            return -1;
        }
        unsigned long long times = (unsigned long long)n;
        for (;;) {
            rc = value_code(r);
            if (rc == kValueEnd) return (long)done;
            if (rc == kValueOk) break;
            if (rc == kValueBad) {
                messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: Repeat/repeat invalid second part.\n");
                return -1;
            }
            n = count_byte(r);
            if (n < 0) {
                messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: Repeat expecting constant. Didn't get it!\n");
                return -1;
            }
            /* Past the separation's size the count means no more. */
            times = times * 256 + (unsigned long long)n;
            if (times > count) times = count;
        }
        for (unsigned long long k = 0; k < times && done < count; ++k) sep[done++] = (unsigned char)sym_current;
    }
    return (long)done;
}

static void array_failed(void) { messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: Array block decode failed!\n"); }

static const char* skip_text(uint32_t type)
{
    switch (type) {
    case kSymSymbol: return "SYMBOLICS DECODE ERROR: Skip of symbol block failed.\n";
    case kSymString: return "SYMBOLICS DECODE ERROR: Skip of string block failed.\n";
    case kSymPaint: return "SYMBOLICS DECODE ERROR: Skip of paint data block failed.\n";
    default: return "SYMBOLICS DECODE ERROR: Skip of integer data block failed.\n";
    }
}

/* Reads one image array block whose length and type were read; places the
 * separation into *out (made by the first). 0 ends the decode in failure. */
static int decode_array(FILE* f, long filesize, uint32_t length, int index, uint32_t** out, int* width,
                        int* height)
{
    long start = ftell(f);   /* just after the type field */
    uint32_t field[6];
    for (int i = 0; i < 6; ++i)
        if (!get32(f, &field[i])) {
            array_failed();
            return 0;
        }
    if (field[0] != kSymElementBits) {
        messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: bits-per-element in image array expected to be 16, not %d\n",
                 (int)field[0]);
        array_failed();
        return 0;
    }
    if (field[3] != kSymPixelBits) {
        messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: bits-per-pixel expected to be 8, not %d\n", (int)field[3]);
        array_failed();
        return 0;
    }
    /* The block's size and the separation's are both checked before use. */
    if (length < 4 + kSymArrayHeaderBytes || start < 0 || (long long)start + length - 4 > filesize ||
        field[4] > (uint32_t)kSymMaxPixels || field[5] > (uint32_t)kSymMaxPixels ||
        (long long)field[4] * field[5] > kSymMaxPixels) {
        array_failed();
        return 0;
    }
    int w = (int)field[4], h = (int)field[5];
    /* Every separation fills the whole picture: one of another size than
     * the first is a damaged file, not a part to leave out. */
    if (*out && (w != *width || h != *height)) {
        messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: Separation is %dx%d, the first %dx%d.\n", w, h, *width, *height);
        array_failed();
        return 0;
    }
    size_t pixels = (size_t)w * (size_t)h;
    size_t codebytes = length - 4 - kSymArrayHeaderBytes;
    unsigned char* sep = (unsigned char*)IMG_IMAGE_MALLOC(pixels ? pixels : 1);
    unsigned char* code = (unsigned char*)IMG_MALLOC(codebytes ? codebytes : 1);
    if (!sep || !code) {
        if (sep) IMG_IMAGE_FREE(sep);
        IMG_FREE(code);
        messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: Cannot allocate seperation buffer.\n");
        array_failed();
        return 0;
    }
    if (fread(code, 1, codebytes, f) != codebytes) {
        IMG_IMAGE_FREE(sep);
        IMG_FREE(code);
        array_failed();
        return 0;
    }
    bitreader r = {code, (codebytes / 2) * 16, 0};
    /* A broken code or one that ends before the separation is full leaves
     * values no file holds: the picture would be wrong, so it is not read. */
    long decoded = decode_stream(&r, sep, pixels);
    IMG_FREE(code);
    if (decoded < 0 || (size_t)decoded < pixels) {
        if (decoded >= 0)
            messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: Separation ends after %ld of %zu values.\n", decoded, pixels);
        IMG_IMAGE_FREE(sep);
        array_failed();
        return 0;
    }

    int ok = 1;
    if (index >= kSymSeparations) {
        messpost(IMS_INFO, "SYMBOLICS DECODE WARNING: Seems to be more than 4 seperations in this file!\n");
    } else if (!*out) {
        *out = createbuffer(w, h);
        if (!*out) {
            messpost(IMS_FATAL, "SYMBOLICS DECODE ERROR: Cannot allocate output buffer.\n");
            ok = 0;
        } else {
            *width = w;
            *height = h;
        }
    }
    if (ok && index < kSymSeparations)
        for (int i = 0; i < h; ++i) {
            uint32_t* row = *out + (size_t)i * w;
            const unsigned char* src = sep + (size_t)(h - 1 - i) * w;
            for (int x = 0; x < w; ++x) row[x] |= (uint32_t)src[x] << (8 * index);
        }
    IMG_IMAGE_FREE(sep);
    return ok;
}

static uint32_t* SymDecode(const char* path, int* width, int* height)
{
    FILE* f = fopen(path, "r");
    if (!f) return NULL;
    long filesize = 0;
    if (fseek(f, 0, SEEK_END) == 0) filesize = ftell(f);
    rewind(f);
    uint32_t* out = NULL;
    int separations = 0;
    int w = 0, h = 0;
    uint32_t last_type = 0;
    for (;;) {
        /* A whole dump ends where a block does. */
        unsigned char head[8];
        size_t got = fread(head, 1, sizeof head, f);
        if (got == 0) break;
        if (got < sizeof head) {
            messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: File ends inside a block's length and type.\n");
            goto fail;
        }
        uint32_t length = get32_at(head), type = get32_at(head + 4);
        last_type = type;
        if (type == kSymSymbol || type == kSymString || type == kSymPaint || type == kSymInteger) {
            if (length < 4 || fseek(f, (long)length - 4, SEEK_CUR) != 0 || ftell(f) > filesize) {
                messpost(IMS_INFO, "%s", skip_text(type));
                goto fail;
            }
        } else if (type == kSymArray) {
            long start = ftell(f);
            if (!decode_array(f, filesize, length, separations, &out, &w, &h)) goto fail;
            ++separations;
            /* The next block starts where this one's length says. */
            if (fseek(f, start + (long)length - 4, SEEK_SET) != 0) break;
        }
    }
    /* A symbol names the block after it (":RED" its image array): a dump
     * that ends on one was cut short. So was one with fewer separations
     * than red, green and blue, which holds no colour picture (a dump
     * without alpha is whole). */
    if (out && last_type == kSymSymbol) {
        messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: File ends after a symbol block, before the value it names.\n");
        goto fail;
    }
    if (out && separations < kSymColourSeparations) {
        messpost(IMS_INFO, "SYMBOLICS DECODE ERROR: Only %d separation(s); red, green and blue are needed.\n",
                 separations);
        goto fail;
    }
    fclose(f);
    *width = w;
    *height = h;
    return out;
fail:
    fclose(f);
    if (out) destroybuffer(out);
    return NULL;
}

/* ------------------------------------------------------------------------
 * Encoding
 * ------------------------------------------------------------------------ */

typedef struct bitwriter {
    FILE* f;
    unsigned acc;
    int n;
    int ok;
} bitwriter;

static void put_bits(bitwriter* w, unsigned v, int n)
{
    for (int i = n - 1; i >= 0; --i) {
        w->acc = (w->acc << 1) | ((v >> i) & 1);
        if (++w->n == 16) {
            unsigned char b[2] = {(unsigned char)w->acc, (unsigned char)(w->acc >> 8)};
            if (fwrite(b, 1, 2, w->f) != 2) w->ok = 0;
            w->acc = 0;
            w->n = 0;
        }
    }
}

static void flush_bits(bitwriter* w)
{
    if (w->n == 0) return;
    w->acc <<= 16 - w->n;
    unsigned char b[2] = {(unsigned char)w->acc, (unsigned char)(w->acc >> 8)};
    if (fwrite(b, 1, 2, w->f) != 2) w->ok = 0;
    w->acc = 0;
    w->n = 0;
}

static int SymPutString(FILE* f, const char* text, long* count, int type)
{
    uint32_t n = (uint32_t)strlen(text);
    uint32_t fields[5] = {n + (n % 2) + 16, (uint32_t)type, 8, 1, n};
    for (int i = 0; i < 5; ++i) {
        if (!put32(f, fields[i])) return 0;
        *count += 4;
    }
    if (fwrite(text, 1, n, f) != n) return 0;
    if (n % 2 && putc(0, f) == EOF) return 0;
    return 1;
}

static int SymPutArray(FILE* f, const unsigned char* sep, int width, int height)
{
    long lengthpos = ftell(f);
    if (lengthpos < 0 || !put32(f, 0) || !put32(f, kSymArray) || !put32(f, kSymElementBits) || !put32(f, 1))
        return 0;
    long countpos = ftell(f);
    if (!put32(f, 0) || !put32(f, kSymPixelBits) || !put32(f, (uint32_t)width) || !put32(f, (uint32_t)height))
        return 0;
    bitwriter w = {f, 0, 0, 1};
    size_t n = (size_t)width * (size_t)height;
    for (size_t i = 0; i < n; ++i) {
        int d = i ? (int)sep[i] - (int)sep[i - 1] : 1000;
        if (d == 0)
            put_bits(&w, 2, 3);                        /* 0 10 */
        else if (d >= 1 && d <= 4)
            put_bits(&w, (unsigned)(d - 1), 5);        /* 0 00 kk */
        else if (d >= -4 && d <= -1)
            put_bits(&w, 0x4u | (unsigned)(-d - 1), 5); /* 0 01 kk */
        else
            put_bits(&w, 0x100u | sep[i], 9);          /* 1 vvvvvvvv */
    }
    flush_bits(&w);
    long end = ftell(f);
    if (!w.ok || end < 0) return 0;
    if (fseek(f, lengthpos, SEEK_SET) != 0 || !put32(f, (uint32_t)(end - lengthpos - 4))) return 0;
    if (fseek(f, countpos, SEEK_SET) != 0 || !put32(f, (uint32_t)((end - countpos) / 2))) return 0;
    return fseek(f, 0, SEEK_END) == 0;
}

int symcompanionname(char* out, size_t size, const char* path)
{
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    const char* dot = NULL;
    for (const char* p = path + strlen(path) - 1; p > base; --p)
        if (*p == '.') {
            dot = p;
            break;
        }
    size_t stem = dot ? (size_t)(dot - path) : strlen(path);
    if (stem + 7 > size) return 0;
    memmove(out, path, stem);
    memcpy(out + stem, ".image", 7);
    return 1;
}

/* The companion's path, and the image name it records: the final
 * component without its last extension. */
static char* companion_path(const char* path, const char** name_start, size_t* name_len)
{
    size_t size = strlen(path) + 7;
    char* out = (char*)IMG_MALLOC(size);
    if (!out) return NULL;
    if (!symcompanionname(out, size, path)) {
        IMG_FREE(out);
        return NULL;
    }
    const char* slash = strrchr(path, '/');
    const char* base = slash ? slash + 1 : path;
    size_t stem = strlen(out) - 6;
    *name_start = base;
    *name_len = stem > (size_t)(base - path) ? stem - (size_t)(base - path) : 0;
    return out;
}

/* The companion being written beside its dump: put in place only once the
 * dump is whole, so that a failed write leaves neither file new, and an
 * earlier companion stays with its earlier dump. */
typedef struct companion {
    FILE* f;
    char* path;
    char temp[KX_PATH_MAX];
} companion;

/* Starts the companion of the dump target; 0 with the complaint posted. */
static int begin_companion(companion* c, const char* target, int width, int height, const struct tm* tm)
{
    const char* name;
    size_t namelen;
    c->f = NULL;
    c->path = companion_path(target, &name, &namelen);
    if (!c->path) return 0;
    /* A dump named "<stem>.image" would be its own companion: one file
     * would overwrite the other. */
    if (strcmp(c->path, target) == 0) {
        messpost(IMS_INFO, "SYMBOLICS ENCODE ERROR: The dump [%s] would be its own .image file.\n", target);
        IMG_FREE(c->path);
        c->path = NULL;
        return 0;
    }
    c->f = file_replace_open(c->path, c->temp);
    if (!c->f) {
        messpost(IMS_INFO, "SYMBOLICS ENCODE ERROR: Cannot write .image file.\n");
        IMG_FREE(c->path);
        c->path = NULL;
        return 0;
    }
    struct passwd* pw = getpwuid(geteuid());
    const char* user = pw && pw->pw_name ? pw->pw_name : "";
    fprintf(c->f, "(color:make-image 'color:32b-image\n");
    fprintf(c->f, "                  :name '\"%.*s\"\n", (int)namelen, name);
    fprintf(c->f, "                  :properties '(:author \"%s\"\n", user);
    fprintf(c->f, "                                :date \"%d/%d/%2.2d %2.2d:%2.2d:%2.2d\")\n", tm->tm_mon + 1,
            tm->tm_mday, tm->tm_year, tm->tm_hour, tm->tm_min, tm->tm_sec);
    fprintf(c->f, "                  :width %d\n", width);
    fprintf(c->f, "                  :height %d\n", height);
    fprintf(c->f, "                  :rle '(color:rle-array-1 color:rld-array-1)\n");
    fprintf(c->f, "                  :binary-info '(:rle :rld :red :green :blue :alpha))\n");
    return 1;
}

/* Puts the companion in place (ok) or removes it; 1 when it is in place. */
static int end_companion(companion* c, int ok)
{
    if (!c->f) return 0;
    int done = file_replace_close(c->f, c->temp, c->path, ok);
    if (ok && !done) messpost(IMS_INFO, "SYMBOLICS ENCODE ERROR: Cannot write .image file.\n");
    IMG_FREE(c->path);
    c->f = NULL;
    c->path = NULL;
    return done;
}

/* path is the file written now; target the name it will take, from which
 * the companion is named. */
static int SymEncode(const char* path, const char* target, const uint32_t* buffer, int width, int height)
{
    time_t now = time(NULL);
    struct tm tm;
    localtime_r(&now, &tm);
    companion comp;
    if (!begin_companion(&comp, target, width, height, &tm)) return 0;
    FILE* f = fopen(path, "w+");
    if (!f) {
        messpost(IMS_INFO, "SYMBOLICS ENCODE ERROR: Cannot open output file.\n");
        end_companion(&comp, 0);
        return 0;
    }
    size_t pixels = (size_t)width * (size_t)height;
    unsigned char* sep = (unsigned char*)IMG_IMAGE_MALLOC(pixels ? pixels : 1);
    if (!sep) {
        messpost(IMS_FATAL, "SYMBOLICS ENCODE ERROR: Cannot allocate separation buffer.\n");
        fclose(f);
        end_companion(&comp, 0);
        return 0;
    }
    char host[kSymHostNameMax + 1] = "";
    gethostname(host, kSymHostNameMax);
    host[kSymHostNameMax] = '\0';
    for (char* p = host; *p; ++p) *p = (char)toupper((unsigned char)*p);
    char id[kSymHostNameMax + 64];
    snprintf(id, sizeof id, "%s:%d/%d/%2.2d %2.2d:%2.2d:%2.2d #%d", host, tm.tm_mon + 1, tm.tm_mday, tm.tm_year,
             tm.tm_hour, tm.tm_min, tm.tm_sec, (int)(getpid() % 999));
    long count = 0;
    int ok = SymPutString(f, ":BINARY-UNIQUE-ID", &count, kSymSymbol) && SymPutString(f, id, &count, kSymString) &&
             SymPutString(f, ":RLD", &count, kSymSymbol) && SymPutString(f, "COLOR:RLD-ARRAY-2", &count, kSymSymbol);
    if (!ok) messpost(IMS_INFO, "SYMBOLICS ENCODE ERROR: Symbol/string block write failed.\n");
    for (int c = 0; c < kSymSeparations && ok; ++c) {
        for (int l = 0; l < height; ++l) {
            const uint32_t* row = buffer + (size_t)(height - 1 - l) * width;
            for (int x = 0; x < width; ++x) sep[(size_t)l * width + x] = (unsigned char)(row[x] >> (8 * c));
        }
        if (!SymPutString(f, kSymChannelSymbols[c], &count, kSymSymbol) || !SymPutArray(f, sep, width, height)) {
            messpost(IMS_INFO, "SYMBOLICS ENCODE ERROR: %s encode/write failed.\n", kSymChannelNames[c]);
            ok = 0;
        }
    }
    IMG_IMAGE_FREE(sep);
    /* The companion is put in place only with a whole dump. */
    if (fclose(f) != 0) ok = 0;
    return end_companion(&comp, ok) && ok;
}

/* ------------------------------------------------------------------------
 * Driver routines
 * ------------------------------------------------------------------------ */

static int SymOpenf(imghandle* h)
{
    int w, hh;
    uint32_t* buf = SymDecode(h->name, &w, &hh);
    if (!buf) return 0;
    h->width = w;
    h->height = hh;
    h->driverdata = buf;
    return 1;
}

static int SymCreatef(imghandle* h)
{
    if (h->width < 0 || h->height < 0 || (long long)h->width * h->height > kSymMaxPixels) return 0;
    uint32_t* buf = createbuffer(h->width, h->height);
    if (!buf) return 0;
    h->driverdata = buf;
    return 1;
}

static uint32_t* row_of(imghandle* h)
{
    return (uint32_t*)h->driverdata + (size_t)h->curline * h->width;
}

static int SymReadl(imghandle* h)
{
    if (!h->driverdata) return 0;
    memcpy(h->line8, row_of(h), (size_t)h->width * 4);
    return 1;
}

static int SymReadl16(imghandle* h)
{
    if (!h->driverdata) return 0;
    img_widen(row_of(h), h->line16, (size_t)h->width);
    return 1;
}

static int SymWritel(imghandle* h)
{
    if (!h->driverdata) return 0;
    memcpy(row_of(h), h->line8, (size_t)h->width * 4);
    return 1;
}

static int SymWritel16(imghandle* h)
{
    if (!h->driverdata) return 0;
    img_narrow(h->line16, row_of(h), (size_t)h->width);
    return 1;
}

static int SymClosef(imghandle* h)
{
    uint32_t* buf = (uint32_t*)h->driverdata;
    if (!buf) return 0;
    int ok = h->mode != IMG_MODE_WRITE || SymEncode(h->name, imgtargetname(h), buf, h->width, h->height);
    destroybuffer(buf);
    h->driverdata = NULL;
    return ok;
}

static int SymReadb(imghandle* h)
{
    uint32_t* buf = SymDecode(h->name, &h->width, &h->height);
    if (!buf) return 0;
    h->line8 = buf;
    return 1;
}

static int SymReadb16(imghandle* h)
{
    int w, hh;
    uint32_t* buf = SymDecode(h->name, &w, &hh);
    return img_take_widened(h, buf, w, hh);
}

static int SymWriteb(imghandle* h)
{
    if (h->width < 0 || h->height < 0) return 0;
    return SymEncode(h->name, imgtargetname(h), h->line8, h->width, h->height);
}

static int SymWriteb16(imghandle* h)
{
    uint32_t* buf = img_narrowed_copy(h);
    if (!buf) return 0;
    int ok = SymEncode(h->name, imgtargetname(h), buf, h->width, h->height);
    destroybuffer(buf);
    return ok;
}

/* The whole image is in memory and lines are read by their number. */
static int SymMakeSeek(imghandle* h)
{
    (void)h;
    return 1;
}

static int SymSeekTo(imghandle* h)
{
    (void)h;
    return 1;
}

const imgdriver kx_symbolics_driver = {
    SymOpenf, SymCreatef, SymReadl,   SymWritel,   SymReadl16, SymWritel16, SymClosef,
    SymReadb, SymWriteb,  SymReadb16, SymWriteb16, NULL,       SymMakeSeek, SymSeekTo,
};
