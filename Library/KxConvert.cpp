// Host frames to images and back.
#include "KxConvert.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#define KX_CONVERT_SSSE3 1
#endif

namespace {

constexpr unsigned short kOpaque = 0x7fff;

inline unsigned short from8(uint8_t b) { return static_cast<unsigned short>((b << 7) | (b >> 1)); }

inline unsigned short from12(uint16_t w) {
    unsigned v = w >> 4;
    return static_cast<unsigned short>((v << 3) | (v >> 9));
}

// Values above the 15-bit scale (the top bit set) clamp to the host's
// largest; below it the shift cannot exceed the host's range. Written as a
// sign test on 16-bit lanes so that the row loops vectorise.
inline uint8_t to8(unsigned short v) {
    return static_cast<int16_t>(v) < 0 ? uint8_t{255} : static_cast<uint8_t>(v >> 7);
}

// The host's low 4 bits stay as the host left them.
inline uint16_t to12(unsigned short v, uint16_t host) {
    uint16_t t = static_cast<int16_t>(v) < 0 ? uint16_t{4095} : static_cast<uint16_t>(v >> 3);
    return static_cast<uint16_t>((host & 0xf) | (t << 4));
}

// Host position sampled for image position i of a side of `size` host
// pixels at factor f. Positions f/2, f/2 + f, ... below `size` are sampled;
// an image position past the last of them (the side was rounded up to even)
// repeats the last one rather than keep whatever the block held, and a side
// too short for any sample takes its last pixel.
inline int sample_at(int i, int size, int f) {
    int half = f / 2;
    int samples = size > half ? (size - half - 1) / f + 1 : 1;
    int s = half + std::min(i, samples - 1) * f;
    return std::min(s, size - 1);
}

void settle(ImageKx* image, double aspect, int f) {
    image->scale = static_cast<float>(f);
    image->aspect = aspect;
    image->aspect2 = 1.0;
    image->spare1 = 0.0;
    image->spare2 = 0.0;
}

inline void put8(uint8_t* d, const PixelKx& p) {
    d[0] = to8(p.r);
    d[1] = to8(p.g);
    d[2] = to8(p.b);
}

inline void put12(uint16_t* d, const PixelKx& p) {
    d[0] = to12(p.r, d[0]);
    d[1] = to12(p.g, d[1]);
    d[2] = to12(p.b, d[2]);
}

// Full-size rows, one pixel at a time: the reference the vector forms below
// must match, and what every row's last few pixels take.
template <class Word, unsigned short (*Map)(Word)>
void import_row_plain(PixelKx* __restrict d, const Word* __restrict s, int n) {
    for (int x = 0; x < n; ++x) d[x] = {Map(s[3 * x]), Map(s[3 * x + 1]), Map(s[3 * x + 2]), kOpaque};
}

template <class Word, void (*Put)(Word*, const PixelKx&)>
void export_row_plain(Word* __restrict d, const PixelKx* __restrict s, int n) {
    for (int x = 0; x < n; ++x) Put(d + 3 * x, s[x]);
}

#ifdef KX_CONVERT_SSSE3
// Three-channel host pixels spread into four-channel image pixels (and
// back) with byte shuffles. Left to itself the compiler maps the channels in
// vector registers but writes every channel with a scalar store, which is
// most of the time a frame takes. A vector load may read past the pixels it
// uses, never past the row: the loops stop while a whole load still fits.

// Byte b becomes (b << 7) | (b >> 1), which is the 16-bit word b:b shifted
// right once; alpha is the word 0xffff shifted likewise, 0x7fff.
__attribute__((target("ssse3"))) void import_row8_ssse3(PixelKx* d, const uint8_t* s, int n) {
    const __m128i lo = _mm_setr_epi8(0, 0, 1, 1, 2, 2, -1, -1, 3, 3, 4, 4, 5, 5, -1, -1);
    const __m128i hi = _mm_setr_epi8(6, 6, 7, 7, 8, 8, -1, -1, 9, 9, 10, 10, 11, 11, -1, -1);
    const __m128i alpha = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1);
    int x = 0;
    for (; x + 6 <= n; x += 4, s += 12) {  // four pixels from a 16-byte load
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        __m128i a = _mm_srli_epi16(_mm_or_si128(_mm_shuffle_epi8(v, lo), alpha), 1);
        __m128i b = _mm_srli_epi16(_mm_or_si128(_mm_shuffle_epi8(v, hi), alpha), 1);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), a);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 2), b);
    }
    import_row_plain<uint8_t, from8>(d + x, s, n - x);
}

// Word w keeps its top 12 bits V and becomes (V << 3) | (V >> 9).
__attribute__((target("ssse3"))) inline __m128i map12_pair(__m128i v) {
    const __m128i spread = _mm_setr_epi8(0, 1, 2, 3, 4, 5, -1, -1, 6, 7, 8, 9, 10, 11, -1, -1);
    const __m128i alpha = _mm_setr_epi16(0, 0, 0, 0x7fff, 0, 0, 0, 0x7fff);
    __m128i w = _mm_srli_epi16(_mm_shuffle_epi8(v, spread), 4);
    return _mm_or_si128(_mm_or_si128(_mm_slli_epi16(w, 3), _mm_srli_epi16(w, 9)), alpha);
}

__attribute__((target("ssse3"))) void import_row12_ssse3(PixelKx* d, const uint16_t* s, int n) {
    int x = 0;
    for (; x + 5 <= n; x += 4, s += 12) {  // pixels 0, 1 from words 0..7 and 2, 3 from 6..13
        __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
        __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + 6));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x), map12_pair(a));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x + 2), map12_pair(b));
    }
    import_row_plain<uint16_t, from12>(d + x, s, n - x);
}

// Channels shifted down 7 and packed with unsigned saturation: values with
// the top bit set come out above 255 and saturate to it, as to8 clamps them.
// Eight pixels make exactly 24 bytes, so nothing past them is written.
__attribute__((target("ssse3"))) void export_row8_ssse3(uint8_t* d, const PixelKx* s, int n) {
    const __m128i drop_alpha = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    int x = 0;
    for (; x + 8 <= n; x += 8, d += 24) {
        const __m128i* p = reinterpret_cast<const __m128i*>(s + x);
        __m128i a = _mm_packus_epi16(_mm_srli_epi16(_mm_loadu_si128(p), 7), _mm_srli_epi16(_mm_loadu_si128(p + 1), 7));
        __m128i b = _mm_packus_epi16(_mm_srli_epi16(_mm_loadu_si128(p + 2), 7), _mm_srli_epi16(_mm_loadu_si128(p + 3), 7));
        a = _mm_shuffle_epi8(a, drop_alpha);
        b = _mm_shuffle_epi8(b, drop_alpha);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(d), _mm_or_si128(a, _mm_slli_si128(b, 12)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 16), _mm_srli_si128(b, 4));
    }
    export_row_plain<uint8_t, put8>(d, s + x, n - x);
}

// The word's top 12 bits are v >> 3, or 4095 when v has its top bit set
// (the sign fills them); the host's low 4 bits are kept.
__attribute__((target("ssse3"))) inline __m128i top12_pair(const __m128i* p) {
    const __m128i drop_alpha = _mm_setr_epi8(0, 1, 2, 3, 4, 5, 8, 9, 10, 11, 12, 13, -1, -1, -1, -1);
    __m128i v = _mm_loadu_si128(p);
    return _mm_shuffle_epi8(_mm_or_si128(_mm_slli_epi16(v, 1), _mm_srai_epi16(v, 15)), drop_alpha);
}

__attribute__((target("ssse3"))) void export_row12_ssse3(uint16_t* d, const PixelKx* s, int n) {
    const __m128i top = _mm_set1_epi16(static_cast<short>(0xfff0)), low = _mm_set1_epi16(0xf);
    int x = 0;
    for (; x + 4 <= n; x += 4, d += 12) {
        const __m128i* p = reinterpret_cast<const __m128i*>(s + x);
        __m128i a = top12_pair(p), b = top12_pair(p + 1);
        __m128i* o = reinterpret_cast<__m128i*>(d);
        __m128i h0 = _mm_loadu_si128(o), h1 = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(d + 8));
        __m128i w0 = _mm_or_si128(a, _mm_slli_si128(b, 12)), w1 = _mm_srli_si128(b, 4);
        _mm_storeu_si128(o, _mm_or_si128(_mm_and_si128(w0, top), _mm_and_si128(h0, low)));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 8), _mm_or_si128(_mm_and_si128(w1, top), _mm_and_si128(h1, low)));
    }
    export_row_plain<uint16_t, put12>(d, s + x, n - x);
}
#endif

bool g_plain_rows = false;

bool vector_rows() {
#ifdef KX_CONVERT_SSSE3
    static const bool ssse3 = __builtin_cpu_supports("ssse3");
    return ssse3 && !g_plain_rows;
#else
    return false;
#endif
}

void import_row(PixelKx* d, const uint8_t* s, int n) {
#ifdef KX_CONVERT_SSSE3
    if (vector_rows()) return import_row8_ssse3(d, s, n);
#endif
    import_row_plain<uint8_t, from8>(d, s, n);
}

void import_row(PixelKx* d, const uint16_t* s, int n) {
#ifdef KX_CONVERT_SSSE3
    if (vector_rows()) return import_row12_ssse3(d, s, n);
#endif
    import_row_plain<uint16_t, from12>(d, s, n);
}

void export_row(uint8_t* d, const PixelKx* s, int n) {
#ifdef KX_CONVERT_SSSE3
    if (vector_rows()) return export_row8_ssse3(d, s, n);
#endif
    export_row_plain<uint8_t, put8>(d, s, n);
}

void export_row(uint16_t* d, const PixelKx* s, int n) {
#ifdef KX_CONVERT_SSSE3
    if (vector_rows()) return export_row12_ssse3(d, s, n);
#endif
    export_row_plain<uint16_t, put12>(d, s, n);
}

// Host position of every image position of one side, made once per frame
// rather than per pixel.
std::vector<int> sample_table(int count, int size, int f) {
    std::vector<int> t(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) t[static_cast<size_t>(i)] = sample_at(i, size, f);
    return t;
}

// Image position that each host position of an enlarged side repeats.
std::vector<int> repeat_table(int count, int image_size, int f) {
    std::vector<int> t(static_cast<size_t>(std::max(count, 0)));
    for (int i = 0; i < count; ++i) t[static_cast<size_t>(i)] = std::min(i / f, image_size - 1);
    return t;
}

// One frame's conversion, split by rows (the import by image rows, the export
// by host rows) so that the glue can hand the bands to the host's workers.
// Full-size rows are plain loops the compiler vectorises; proxy rows read the
// positions from tables made once.
template <class Word, unsigned short (*Map)(Word), void (*Put)(Word*, const PixelKx&)>
struct FrameCopy {
    Word* host;
    ImageKx* image;
    int w, f;
    std::vector<int> rows, cols;

    void ImportRows(int first, int last) {
        const int iw = image->width;
        for (int y = first; y <= last; ++y) {
            PixelKx* __restrict d = image->rows[y];
            if (f < 2) {
                import_row(d, host + static_cast<size_t>(y) * w * 3, iw);
            } else {
                const Word* row = host + static_cast<size_t>(rows[static_cast<size_t>(y)]) * w * 3;
                const int* __restrict c = cols.data();
                for (int x = 0; x < iw; ++x) {
                    const Word* s = row + static_cast<size_t>(c[x]) * 3;
                    d[x] = {Map(s[0]), Map(s[1]), Map(s[2]), kOpaque};
                }
            }
        }
    }

    void ExportRows(int first, int last) {
        const int n = f < 2 ? image->width : w;  // read once: the stores below could alias the members
        for (int y = first; y <= last; ++y) {
            Word* __restrict d = host + static_cast<size_t>(y) * w * 3;
            if (f < 2) {
                export_row(d, image->rows[y], n);
            } else if (y > first && rows[static_cast<size_t>(y)] == rows[static_cast<size_t>(y) - 1]) {
                // A host row that repeats the image row of the one before takes
                // that row's values: the enlargement converts each image row
                // once, not once for every host row it fills.
                repeat_row(d, d - static_cast<size_t>(w) * 3, static_cast<size_t>(n) * 3);
            } else {
                const PixelKx* __restrict s = image->rows[rows[static_cast<size_t>(y)]];
                const int* __restrict c = cols.data();
                for (int x = 0; x < n; ++x) Put(d + 3 * x, s[c[x]]);
            }
        }
    }

    static void repeat_row(uint8_t* __restrict d, const uint8_t* __restrict before, size_t count) {
        std::memcpy(d, before, count);
    }
    // The host's own low 4 bits of each word stay as they are.
    static void repeat_row(uint16_t* __restrict d, const uint16_t* __restrict before, size_t count) {
        for (size_t i = 0; i < count; ++i) d[i] = static_cast<uint16_t>((before[i] & 0xfff0) | (d[i] & 0xf));
    }
};

template <class Word, unsigned short (*Map)(Word), void (*Put)(Word*, const PixelKx&)>
ImageKx* import(void* buffer, int w, int h, double aspect, int f, ImageKx* image, int copy, bool banded) {
    if (!buffer) return nullptr;
    if (f < 2) f = 1;
    if (!image) image = f < 2 ? new ImageKx(w, h) : new ImageKx(kx_proxy_size(w, f), kx_proxy_size(h, f));
    settle(image, aspect, f);
    if (!copy || w < 1 || h < 1 || image->height < 1) return image;
    FrameCopy<Word, Map, Put> c{static_cast<Word*>(buffer), image, w, f, {}, {}};
    if (f >= 2) {
        c.rows = sample_table(image->height, h, f);
        c.cols = sample_table(image->width, w, f);
    }
    if (banded) kx_band_fork(&FrameCopy<Word, Map, Put>::ImportRows, &c, image->height);
    else c.ImportRows(0, image->height - 1);
    return image;
}

// The export of an image into a w x h host buffer at factor f: the
// enlargement's tables and the host rows it writes. At factor 1 the image's
// own size is the frame's, unless `enlarge` asks for the host's size with
// the image's edge repeated.
template <class Word, unsigned short (*Map)(Word), void (*Put)(Word*, const PixelKx&)>
int export_setup(FrameCopy<Word, Map, Put>& c, int w, int h, int f, bool enlarge = false) {
    ImageKx* image = c.image;
    if (f < 2 && !enlarge) {
        c.f = 1;
        c.w = image->width;
        return image->height;
    }
    c.f = std::max(f, 2);  // the tables' path, also at factor 1
    c.w = w;
    c.rows = repeat_table(h, image->height, std::max(f, 1));
    c.cols = repeat_table(w, image->width, std::max(f, 1));
    return h;
}

template <class Word, unsigned short (*Map)(Word), void (*Put)(Word*, const PixelKx&)>
void export_image(ImageKx* image, void* buffer, int w, int h, int f, bool banded) {
    if (!buffer || !image || image->width < 1 || image->height < 1) return;
    FrameCopy<Word, Map, Put> c{static_cast<Word*>(buffer), image, w, f, {}, {}};
    int rows = export_setup(c, w, h, f);
    if (rows < 1) return;
    if (banded) kx_band_fork(&FrameCopy<Word, Map, Put>::ExportRows, &c, rows);
    else c.ExportRows(0, rows - 1);
}

inline int word(void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

// Full-size rows of one band, buffer row stride the image's width.
template <class Word, unsigned short (*Map)(Word), void (*Put)(Word*, const PixelKx&)>
void copy_band(void* buffer, ImageKx* image, int threads) {
    int first, last;
    kx_band(image->height, threads, kx_worker_index(), first, last);
    FrameCopy<Word, Map, Put> c{static_cast<Word*>(buffer), image, image->width, 1, {}, {}};
    c.ImportRows(first, last);
}

// Host rows 0, s, 2s, ... of one band of host rows, columns 0, s, 2s, ...
template <class Word, unsigned short (*Map)(Word)>
void copy_band_scaled(void* buffer, ImageKx* image, int threads, int host_h, int host_w) {
    int s = std::max(1, static_cast<int>(image->scale));
    int first, last;
    kx_band(host_h, threads, kx_worker_index(), first, last);
    const Word* src = static_cast<const Word*>(buffer);
    for (int y = first; y <= last; ++y) {
        if (y % s != 0 || y / s >= image->height) continue;
        const Word* row = src + static_cast<size_t>(y) * host_w * 3;
        PixelKx* d = image->rows[y / s];
        for (int x = 0; x < host_w && x / s < image->width; x += s) {
            const Word* p = row + static_cast<size_t>(x) * 3;
            d[x / s] = {Map(p[0]), Map(p[1]), Map(p[2]), kOpaque};
        }
    }
}

// One band of host rows of the export at the image's own scale (1: full
// size, with the image's width as the row stride).
template <class Word, unsigned short (*Map)(Word), void (*Put)(Word*, const PixelKx&)>
void paste_band(void* buffer, ImageKx* image, int threads, int scale, int host_h, int host_w, bool enlarge) {
    if (image->width < 1 || image->height < 1) return;
    FrameCopy<Word, Map, Put> c{static_cast<Word*>(buffer), image, host_w, scale, {}, {}};
    int rows = export_setup(c, host_w, host_h, scale, enlarge);
    int first, last;
    kx_band(rows, threads, kx_worker_index(), first, last);
    c.ExportRows(first, last);
}

}  // namespace

void kx_convert_plain_rows(bool on) { g_plain_rows = on; }

int kx_proxy_size(int size, int factor) {
    if (factor < 2) return size;
    int n = size / factor;
    if (n & 1) ++n;
    // A side shorter than the factor would leave an empty image, which no
    // export can enlarge from; the smallest even side stands in.
    return std::max(n, 2);
}

ImageKx* ConvertFromDLImage8(void* buffer, int w, int h, double aspect, int f, ImageKx* image, int copy) {
    return import<uint8_t, from8, put8>(buffer, w, h, aspect, f, image, copy, false);
}

ImageKx* ConvertFromDLImage12(void* buffer, int w, int h, double aspect, int f, ImageKx* image, int copy) {
    return import<uint16_t, from12, put12>(buffer, w, h, aspect, f, image, copy, false);
}

void ConvertToDLImage8(ImageKx* image, void* buffer, int w, int h, int f) {
    export_image<uint8_t, from8, put8>(image, buffer, w, h, f, false);
}

void ConvertToDLImage12(ImageKx* image, void* buffer, int w, int h, int f) {
    export_image<uint16_t, from12, put12>(image, buffer, w, h, f, false);
}

ImageKx* kx_import_frame(void* buffer, int w, int h, double aspect, int f, ImageKx* image, int copy, int deep12) {
    return deep12 ? import<uint16_t, from12, put12>(buffer, w, h, aspect, f, image, copy, true)
                  : import<uint8_t, from8, put8>(buffer, w, h, aspect, f, image, copy, true);
}

void kx_export_frame(ImageKx* image, void* buffer, int w, int h, int f, int deep12) {
    if (deep12) export_image<uint16_t, from12, put12>(image, buffer, w, h, f, true);
    else export_image<uint8_t, from8, put8>(image, buffer, w, h, f, true);
}

extern "C" {

void mp_copy_pixel_data(void* buffer, void* image, void* threads) {
    copy_band<uint8_t, from8, put8>(buffer, static_cast<ImageKx*>(image), word(threads));
}

void mp_copy_pixel_data_scale(void* buffer, void* image, void* threads, void* host_h, void* host_w) {
    copy_band_scaled<uint8_t, from8>(buffer, static_cast<ImageKx*>(image), word(threads), word(host_h), word(host_w));
}

void mp_copy_pixel_data_deep12(void* buffer, void* image, void* threads) {
    copy_band<uint16_t, from12, put12>(buffer, static_cast<ImageKx*>(image), word(threads));
}

void mp_copy_pixel_data_scale_deep12(void* buffer, void* image, void* threads, void* host_h, void* host_w) {
    copy_band_scaled<uint16_t, from12>(buffer, static_cast<ImageKx*>(image), word(threads), word(host_h),
                                       word(host_w));
}

void mp_paste_pixel_data(void* buffer, void* image, void* threads) {
    paste_band<uint8_t, from8, put8>(buffer, static_cast<ImageKx*>(image), word(threads), 1, 0, 0, false);
}

void mp_paste_pixel_data_scale(void* buffer, void* image, void* threads, void* host_h, void* host_w) {
    auto* i = static_cast<ImageKx*>(image);
    paste_band<uint8_t, from8, put8>(buffer, i, word(threads), std::max(1, static_cast<int>(i->scale)), word(host_h),
                                     word(host_w), true);
}

void mp_paste_pixel_data_deep12(void* buffer, void* image, void* threads) {
    paste_band<uint16_t, from12, put12>(buffer, static_cast<ImageKx*>(image), word(threads), 1, 0, 0, false);
}

void mp_paste_pixel_data_scale_deep12(void* buffer, void* image, void* threads, void* host_h, void* host_w) {
    auto* i = static_cast<ImageKx*>(image);
    paste_band<uint16_t, from12, put12>(buffer, i, word(threads), std::max(1, static_cast<int>(i->scale)),
                                        word(host_h), word(host_w), true);
}

}  // extern "C"
