// Host frames to images and back.
#include "KxConvert.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr unsigned short kOpaque = 0x7fff;

inline unsigned short from8(uint8_t b) { return static_cast<unsigned short>((b << 7) | (b >> 1)); }

inline unsigned short from12(uint16_t w) {
    unsigned v = w >> 4;
    return static_cast<unsigned short>((v << 3) | (v >> 9));
}

inline uint8_t to8(unsigned short v) {
    unsigned b = v >> 7;
    return static_cast<uint8_t>(b > 254 ? 255 : b);
}

// The host's low 4 bits stay as the host left them.
inline uint16_t to12(unsigned short v, uint16_t host) {
    unsigned t = v >= 32760 ? 4095u : static_cast<unsigned>(v >> 3);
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

template <class Word, unsigned short (*Map)(Word)>
ImageKx* import(void* buffer, int w, int h, double aspect, int f, ImageKx* image, int copy) {
    if (!buffer) return nullptr;
    const Word* src = static_cast<const Word*>(buffer);
    if (f < 2) {
        if (!image) image = new ImageKx(w, h);
        settle(image, aspect, 1);
        if (copy)
            for (int y = 0; y < image->height; ++y) {
                const Word* s = src + static_cast<size_t>(y) * w * 3;
                PixelKx* d = image->rows[y];
                for (int x = 0; x < image->width; ++x, s += 3) d[x] = {Map(s[0]), Map(s[1]), Map(s[2]), kOpaque};
            }
        return image;
    }
    if (!image) image = new ImageKx(kx_proxy_size(w, f), kx_proxy_size(h, f));
    settle(image, aspect, f);
    if (copy && w > 0 && h > 0)
        for (int y = 0; y < image->height; ++y) {
            const Word* row = src + static_cast<size_t>(sample_at(y, h, f)) * w * 3;
            PixelKx* d = image->rows[y];
            for (int x = 0; x < image->width; ++x) {
                const Word* s = row + static_cast<size_t>(sample_at(x, w, f)) * 3;
                d[x] = {Map(s[0]), Map(s[1]), Map(s[2]), kOpaque};
            }
        }
    return image;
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

template <class Word, void (*Put)(Word*, const PixelKx&)>
void export_image(ImageKx* image, void* buffer, int w, int h, int f) {
    if (!buffer || !image) return;
    Word* dst = static_cast<Word*>(buffer);
    if (f <= 1) {
        for (int y = 0; y < image->height; ++y) {
            Word* d = dst + static_cast<size_t>(y) * image->width * 3;
            for (int x = 0; x < image->width; ++x, d += 3) Put(d, image->rows[y][x]);
        }
        return;
    }
    export_rows<Word, Put>(image, dst, w, f, 0, h - 1);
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
    return import<uint8_t, from8>(buffer, w, h, aspect, f, image, copy);
}

ImageKx* ConvertFromDLImage12(void* buffer, int w, int h, double aspect, int f, ImageKx* image, int copy) {
    return import<uint16_t, from12>(buffer, w, h, aspect, f, image, copy);
}

void ConvertToDLImage8(ImageKx* image, void* buffer, int w, int h, int f) {
    export_image<uint8_t, put8>(image, buffer, w, h, f);
}

void ConvertToDLImage12(ImageKx* image, void* buffer, int w, int h, int f) {
    export_image<uint16_t, put12>(image, buffer, w, h, f);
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
