// Host frames to images and back.
#include "KxConvert.h"

#include <algorithm>
#include <cstdint>
#include <vector>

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

// Host rows first..last of a w-wide buffer from the image, enlarged by f.
template <class Word, void (*Put)(Word*, const PixelKx&)>
void export_rows(ImageKx* image, Word* buffer, int w, int f, int first, int last) {
    if (image->width < 1 || image->height < 1) return;
    for (int y = first; y <= last; ++y) {
        const PixelKx* s = image->rows[std::min(y / f, image->height - 1)];
        Word* d = buffer + static_cast<size_t>(y) * w * 3;
        for (int x = 0; x < w; ++x, d += 3) Put(d, s[std::min(x / f, image->width - 1)]);
    }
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
                const Word* __restrict s = host + static_cast<size_t>(y) * w * 3;
                for (int x = 0; x < iw; ++x) {
                    d[x].r = Map(s[3 * x]);
                    d[x].g = Map(s[3 * x + 1]);
                    d[x].b = Map(s[3 * x + 2]);
                    d[x].a = kOpaque;
                }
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
                const PixelKx* __restrict s = image->rows[y];
                for (int x = 0; x < n; ++x) Put(d + 3 * x, s[x]);
            } else {
                const PixelKx* __restrict s = image->rows[rows[static_cast<size_t>(y)]];
                const int* __restrict c = cols.data();
                for (int x = 0; x < n; ++x) Put(d + 3 * x, s[c[x]]);
            }
        }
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

template <class Word, unsigned short (*Map)(Word), void (*Put)(Word*, const PixelKx&)>
void export_image(ImageKx* image, void* buffer, int w, int h, int f, bool banded) {
    if (!buffer || !image || image->width < 1 || image->height < 1) return;
    FrameCopy<Word, Map, Put> c{static_cast<Word*>(buffer), image, w, f < 2 ? 1 : f, {}, {}};
    int rows = image->height;
    if (f >= 2) {
        rows = h;
        c.rows = repeat_table(h, image->height, f);
        c.cols = repeat_table(w, image->width, f);
    } else {
        c.w = image->width;
    }
    if (rows < 1) return;
    if (banded) kx_band_fork(&FrameCopy<Word, Map, Put>::ExportRows, &c, rows);
    else c.ExportRows(0, rows - 1);
}

inline int word(void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

// Full-size rows of one band, buffer row stride the image's width.
template <class Word, unsigned short (*Map)(Word)>
void copy_band(void* buffer, ImageKx* image, int threads) {
    int first, last;
    kx_band(image->height, threads, kx_worker_index(), first, last);
    const Word* src = static_cast<const Word*>(buffer);
    for (int y = first; y <= last; ++y) {
        const Word* s = src + static_cast<size_t>(y) * image->width * 3;
        for (int x = 0; x < image->width; ++x, s += 3) image->rows[y][x] = {Map(s[0]), Map(s[1]), Map(s[2]), kOpaque};
    }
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

template <class Word, void (*Put)(Word*, const PixelKx&)>
void paste_band(void* buffer, ImageKx* image, int threads) {
    int first, last;
    kx_band(image->height, threads, kx_worker_index(), first, last);
    Word* dst = static_cast<Word*>(buffer);
    for (int y = first; y <= last; ++y) {
        Word* d = dst + static_cast<size_t>(y) * image->width * 3;
        for (int x = 0; x < image->width; ++x, d += 3) Put(d, image->rows[y][x]);
    }
}

template <class Word, void (*Put)(Word*, const PixelKx&)>
void paste_band_scaled(void* buffer, ImageKx* image, int threads, int host_h, int host_w) {
    int s = std::max(1, static_cast<int>(image->scale));
    int first, last;
    kx_band(host_h, threads, kx_worker_index(), first, last);
    export_rows<Word, Put>(image, static_cast<Word*>(buffer), host_w, s, first, last);
}

}  // namespace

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
    copy_band<uint8_t, from8>(buffer, static_cast<ImageKx*>(image), word(threads));
}

void mp_copy_pixel_data_scale(void* buffer, void* image, void* threads, void* host_h, void* host_w) {
    copy_band_scaled<uint8_t, from8>(buffer, static_cast<ImageKx*>(image), word(threads), word(host_h), word(host_w));
}

void mp_copy_pixel_data_deep12(void* buffer, void* image, void* threads) {
    copy_band<uint16_t, from12>(buffer, static_cast<ImageKx*>(image), word(threads));
}

void mp_copy_pixel_data_scale_deep12(void* buffer, void* image, void* threads, void* host_h, void* host_w) {
    copy_band_scaled<uint16_t, from12>(buffer, static_cast<ImageKx*>(image), word(threads), word(host_h),
                                       word(host_w));
}

void mp_paste_pixel_data(void* buffer, void* image, void* threads) {
    paste_band<uint8_t, put8>(buffer, static_cast<ImageKx*>(image), word(threads));
}

void mp_paste_pixel_data_scale(void* buffer, void* image, void* threads, void* host_h, void* host_w) {
    paste_band_scaled<uint8_t, put8>(buffer, static_cast<ImageKx*>(image), word(threads), word(host_h), word(host_w));
}

void mp_paste_pixel_data_deep12(void* buffer, void* image, void* threads) {
    paste_band<uint16_t, put12>(buffer, static_cast<ImageKx*>(image), word(threads));
}

void mp_paste_pixel_data_scale_deep12(void* buffer, void* image, void* threads, void* host_h, void* host_w) {
    paste_band_scaled<uint16_t, put12>(buffer, static_cast<ImageKx*>(image), word(threads), word(host_h),
                                       word(host_w));
}

}  // extern "C"
