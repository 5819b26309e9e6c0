// The framework's 16-bit image and its whole-image operations.
#include "KxImage.h"

#include "KxBands.h"
#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace {

// Allocations name the framework's image source, so that the tracked heap's
// reports point at the image class rather than at whoever made the image.
const char* const kImageSource = "Library/KxImage";

constexpr int kOne = 32767;            // 1.0 on the 15-bit scale
constexpr int kGammaEntries = 32768;   // one per 15-bit value
constexpr float kInvOne = 3.0518509e-5f;  // 1 / 32767 in single precision

// Hue, saturation and value work on 14-bit channels; a full hue circle is
// six sextants of 16384.
constexpr int kHsvMax = 16383;
// Equals 16384, so a shift by 14 in SetHSV finds the sextant of a hue that has been multiplied by
// six.
constexpr int kHueSextant = 32768 / 2;
constexpr int kHueCircle = 6 * kHueSextant;
constexpr float kHsvProduct = 268402688.0f;  // 16383 * 16383, as the float it rounds to
// The exact integer 16383 * 16383. It is one more than the float above, because floats of this
// size are 16 apart.
constexpr uint32_t kHsvProductPlusOne = 268402689u;

// Negative values become 0 and values above 32767 become 32767. The gamma workers need the upper
// bound, since a table entry can be 32768.
inline unsigned short clamp15(int v) { return static_cast<unsigned short>(v < 0 ? 0 : v > kOne ? kOne : v); }

// Any index other than 0, 1 or 2 selects alpha, so callers that take an index from outside reject
// the ones above 3 first.
inline unsigned short& channel_ref(PixelKx& p, int c) {
    switch (c) {
    case 0: return p.r;
    case 1: return p.g;
    case 2: return p.b;
    default: return p.a;
    }
}

// The weights 5, 8 and 3 add up to 16, which the shift by 4 divides out again. A grey therefore
// keeps its value: 32767 in all three channels gives 32767.
inline int luma(const PixelKx& p) { return (5 * p.r + 8 * p.g + 3 * p.b) >> 4; }

}  // namespace

// ---------------------------------------------------------------------------
// Pixel

void PixelKx::GetHSV(unsigned short& h, unsigned short& s, unsigned short& v) {
    // Halving brings 32767 down to 16383, so the products with kHsvMax below fit in an int.
    int R = r >> 1, G = g >> 1, B = b >> 1;
    int mx = std::max(R, std::max(G, B));
    int mn = std::min(R, std::min(G, B));
    // Black has no saturation; testing mx also avoids a division by zero.
    int S = mx ? (mx - mn) * kHsvMax / mx : 0;
    int hue = 0;
    // A non-zero S implies mx > mn, so d below cannot be zero. Greys skip the block and keep hue
    // 0.
    if (S != 0) {
        int d = mx - mn;
        // Each channel's distance from the largest one, scaled so that the smallest channel gets
        // 16383 and the largest gets 0.
        int rc = (mx - R) * kHsvMax / d;
        int gc = (mx - G) * kHsvMax / d;
        int bc = (mx - B) * kHsvMax / d;
        // Red is tested first, then green, as the sextants are laid out.
        if (R == mx) hue = bc - gc;
        else if (G == mx) hue = rc - bc + 2 * kHueSextant;
        else hue = gc - rc + 4 * kHueSextant;
        // Reds that lean towards blue come out negative and wrap to the end of the circle. With R,
        // G, B of 16383, 0, 8191, gc is 16383 and bc is 8192, so the hue is -8191 and becomes
        // 90113.
        if (hue < 0) hue += kHueCircle;
    }
    // Dividing by six fits the circle into 14 bits and doubling returns it to the 15-bit scale.
    // Pure green has hue 32768, which gives 5461 and then 10922.
    h = static_cast<unsigned short>((hue / 6) * 2);
    s = static_cast<unsigned short>(S * 2);
    v = static_cast<unsigned short>(mx * 2);
}

// Inverse of GetHSV, up to rounding; alpha is not touched.
void PixelKx::SetHSV(unsigned short h, unsigned short s, unsigned short v) {
    int H = h >> 1, S = s >> 1, V = v >> 1;
    int t6 = H * 6;
    int sextant = t6 >> 14;
    // Position inside the sextant. For h = 10922, H is 5461, t6 is 32766, the sextant is 1 and f
    // is 16383, which is the pure green end of that sextant.
    int f = t6 - sextant * kHsvMax;
    // Folds the value and the division by 16383 * 16383 into one factor for the two ramps below.
    float k = static_cast<float>(V) / kHsvProduct;
    // The floor that the weakest channel takes: V when the saturation is 0, and 0 when it is full.
    int p = (kHsvMax - S) * V / kHsvMax;
    uint32_t us = static_cast<uint32_t>(S);
    // q falls from V towards p as f grows, and t below rises from p towards V. At full saturation
    // with f = 16383 the bracket is exactly 0, so q is 0.
    int q = static_cast<int>(k * static_cast<float>(kHsvProductPlusOne - us * static_cast<uint32_t>(f)));
    int t = static_cast<int>(k * static_cast<float>(kHsvProductPlusOne - us * static_cast<uint32_t>(kHsvMax - f)));
    int R, G, B;
    // In each sextant one channel holds V, one holds p and the third follows a ramp: t in the even
    // sextants, q in the odd ones.
    switch (sextant) {
    case 0: R = V, G = t, B = p; break;
    case 1: R = q, G = V, B = p; break;
    case 2: R = p, G = V, B = t; break;
    case 3: R = p, G = q, B = V; break;
    case 4: R = t, G = p, B = V; break;
    default: R = V, G = p, B = q; break;  // sextant 5; hues past the circle land here too
    }
    // Back to the 15-bit scale. The low bit dropped by the halving does not return, so results are
    // even.
    r = static_cast<unsigned short>(R * 2);
    g = static_cast<unsigned short>(G * 2);
    b = static_cast<unsigned short>(B * 2);
}

void PixelKx::GetLuminance(unsigned short& l) { l = static_cast<unsigned short>(luma(*this)); }

// Alpha keeps its value.
void PixelKx::SetLuminance(unsigned short l) { r = g = b = l; }

// ---------------------------------------------------------------------------
// Construction

void ImageKx::ClearMembers() {
    // Every member is plain data; zero first, then set what has a meaning.
    pixels = nullptr;
    owns_pixels = 0;
    use_alpha = 0;
    src_image = merge_image = merge_mask = nullptr;
    merge_direct = merge_alpha = 0;
    for (int i = 0; i < 5; ++i)
        deriche_n[i] = deriche_m[i] = deriche_d[i] = deriche_d_copy[i] = deriche_bc[i] = deriche_ba[i] = 0.0;
    blur_src = nullptr;
    first_channel = end_channel = 0;
    box_radius = sigma = 0.0;
    edge_scale = 0.0f;
    edge_kernel = nullptr;
    edge_kernel_size = edge_kernel_half = 0;
    edge_src = nullptr;
    canny_smx = canny_smy = canny_dx = canny_dy = nullptr;
    canny_src = canny_mag = nullptr;
    canny_low = canny_high = nullptr;
    canny_gau = canny_dgau = nullptr;
    canny_nonmax = canny_hysteresis = 0;
    canny_width = canny_height = canny_mask_width = 0;
    canny_sigma = canny_scale = 0.0f;
    rows = nullptr;
    width = height = 0;
    aspect = aspect2 = 1.0;
    spare1 = spare2 = 0.0;
    scale = 1.0f;
    renderop = nullptr;
    aux_src = nullptr;
    // Null tells FillGammaTable to allocate on first use, and lets the destructor delete it even
    // if no gamma was ever mapped.
    gamma_lut = nullptr;
    blend_amount = 0.0f;
    blend_colour = {0, 0, 0, 0};
    cutout_channel = cutout_invert = cutout_alpha_mode = 0;
}

// With a block, the image works on the caller's memory, which must hold width * height pixels
// without gaps and outlive the image. Without one it allocates its own.
ImageKx::ImageKx(int w, int h, float, PixelKx* block, renderop_tag* op) {
    ClearMembers();
    width = std::max(0, w);
    height = std::max(0, h);
    // Scale relative to a width of 720: an image 360 wide gets 2.0.
    scale = 720.0f / static_cast<float>(w);
    renderop = op;
    if (block) {
        pixels = block;
        owns_pixels = 0;
    } else {
        // Widened before multiplying, so that large images do not overflow an int.
        size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
        pixels = static_cast<PixelKx*>(kx_image_malloc(n * sizeof(PixelKx), kImageSource, __LINE__));
        owns_pixels = 1;
    }
    // The row table belongs to the image even when the pixels are the caller's.
    rows = static_cast<PixelKx**>(kx_malloc(static_cast<size_t>(height) * sizeof(PixelKx*), kImageSource, __LINE__));
    // A null row table counts as a failure only when there are rows, because a request for zero
    // bytes may return null.
    if (!pixels || (!rows && height > 0)) {
        // Out of memory: an empty image, so that every operation does nothing
        // instead of writing through a null block.
        if (owns_pixels && pixels) kx_image_free(pixels, kImageSource, __LINE__);
        if (rows) kx_free(rows, kImageSource, __LINE__);
        pixels = nullptr;
        rows = nullptr;
        owns_pixels = 0;
        width = height = 0;
        return;
    }
    // Rows follow each other without padding. The copy constructor, FillChannel and ApplyLUT
    // depend on this when they treat the pixels as one run.
    for (int i = 0; i < height; ++i) rows[i] = pixels + static_cast<size_t>(i) * width;
}

// Makes a deep copy with its own pixel block, even when the other image works on a caller's block.
// Pending operation arguments and the gamma table are not carried over.
ImageKx::ImageKx(ImageKx& other) : ImageKx(other.width, other.height) {
    aspect = other.aspect;
    aspect2 = other.aspect2;
    spare1 = other.spare1;
    spare2 = other.spare2;
    scale = other.scale;
    renderop = other.renderop;
    // Either image may be empty, in which case there is nothing to copy.
    if (pixels && other.pixels)
        std::memcpy(pixels, other.pixels, static_cast<size_t>(width) * height * sizeof(PixelKx));
}

ImageKx::~ImageKx() {
    // A caller's block is left alone; only pixels allocated by the constructor are freed.
    if (owns_pixels && pixels) kx_image_free(pixels, kImageSource, __LINE__);
    if (rows) kx_free(rows, kImageSource, __LINE__);
    delete[] gamma_lut;
}

// Hands fn to the bands of 0 to n - 1; the row workers treat both first and last as included.
// Negative deletes its copy as soon as this returns, so it must not return before the bands are
// done.
void ImageKx::MultiProcess(void (ImageKx::*fn)(int first, int last), int n) {
    kx_band_fork(fn, this, n, &image_band_worker);
}

// Plain function with untyped arguments, which restores the ImageKx type by choosing the template
// instance.
void image_band_worker(void* fn, void* object, void* rows, void* threads) {
    kx_band_worker<ImageKx>(fn, object, rows, threads);
}

// ---------------------------------------------------------------------------
// Sampling

void ImageKx::PointSampleB(float x, float y, PixelKx& out) {
    // Rounds down rather than towards zero, so the fraction stays positive left of the image: x =
    // -0.25 gives x0 = -1 and a fraction of 0.75.
    int x0 = static_cast<int>(std::floor(static_cast<double>(x)));
    int y0 = static_cast<int>(std::floor(static_cast<double>(y)));
    // Fractions are scaled so that 32768 is 1.0; the largest weight product is then 2 to the power
    // 30, which fits an int.
    int fx = static_cast<int>((x - static_cast<float>(x0)) * 32768.0f);
    int fy = static_cast<int>((y - static_cast<float>(y0)) * 32768.0f);
    int w00 = ((32768 - fx) * (32768 - fy)) >> 15;
    int w10 = (fx * (32768 - fy)) >> 15;
    int w01 = ((32768 - fx) * fy) >> 15;
    // Taking the remainder makes the four weights add up to exactly 32768 despite the truncation
    // above, so flat areas keep their value. At x = 2.5, y = 4.25 the weights are 12288, 12288,
    // 4096 and 4096.
    int w11 = 32768 - w00 - w10 - w01;
    const struct {
        int dx, dy, w;
    } taps[4] = {{0, 0, w00}, {1, 0, w10}, {0, 1, w01}, {1, 1, w11}};
    // Neighbours outside the image add nothing and the weights stay as they
    // are, so samples fade to transparent black at the edges.
    int64_t sr = 0, sg = 0, sb = 0, sa = 0;
    for (const auto& t : taps) {
        int px = x0 + t.dx, py = y0 + t.dy;
        // At x = -0.5, y = 0 only the tap on column 0 counts, with weight 16384, so the result is
        // half that pixel.
        if (px < 0 || py < 0 || px >= width || py >= height) continue;
        const PixelKx& p = rows[py][px];
        sr += static_cast<int64_t>(t.w) * p.r;
        sg += static_cast<int64_t>(t.w) * p.g;
        sb += static_cast<int64_t>(t.w) * p.b;
        sa += static_cast<int64_t>(t.w) * p.a;
    }
    out.r = static_cast<unsigned short>(sr >> 15);
    out.g = static_cast<unsigned short>(sg >> 15);
    out.b = static_cast<unsigned short>(sb >> 15);
    out.a = static_cast<unsigned short>(sa >> 15);
}

// Takes one bilinear sample at the centre of the rectangle; the size of the rectangle has no
// influence.
void ImageKx::AreaSampleB(float x0, float y0, float x1, float y1, PixelKx& out) {
    PointSampleB((x0 + x1) * 0.5f, (y0 + y1) * 0.5f, out);
}

// ---------------------------------------------------------------------------
// Row-parallel operations

void ImageKx::CopyAlpha(ImageKx* src) {
    // Workers receive only a row range, so the source travels in a member that must be set before
    // the fork. They index it with this image's width and height, so it must be at least as large.
    src_image = src;
    MultiProcess(&ImageKx::mp_copy_alpha, height);
}

void ImageKx::CopyRGB(ImageKx* src) {
    src_image = src;
    MultiProcess(&ImageKx::mp_copy_rgb, height);
}

void ImageKx::CopyR(ImageKx* src) {
    src_image = src;
    MultiProcess(&ImageKx::mp_copy_r, height);
}

void ImageKx::CopyG(ImageKx* src) {
    src_image = src;
    MultiProcess(&ImageKx::mp_copy_g, height);
}

void ImageKx::CopyB(ImageKx* src) {
    src_image = src;
    MultiProcess(&ImageKx::mp_copy_b, height);
}

void ImageKx::CopyLumaToChannel(ImageKx* src, int channel) {
    src_image = src;
    // The index is checked in the worker; outside 0 to 3 the image stays unchanged.
    first_channel = channel;
    MultiProcess(&ImageKx::mp_copy_l2c, height);
}

void ImageKx::UseHSV(ImageKx* src) {
    src_image = src;
    MultiProcess(&ImageKx::mp_usehsv, height);
}

void ImageKx::ReplaceHSV(ImageKx* src) {
    src_image = src;
    MultiProcess(&ImageKx::mp_replacehsv, height);
}

// The mask's red channel decides the mix. With direct set, a high mask value keeps this image;
// otherwise it lets the other image through. Alpha is mixed only when the last argument is
// non-zero.
void ImageKx::Merge(ImageKx* image, ImageKx* mask, bool direct, int alpha) {
    merge_image = image;
    merge_mask = mask;
    merge_direct = direct ? 1 : 0;
    merge_alpha = alpha;
    MultiProcess(&ImageKx::mp_Merge, height);
}

void ImageKx::FillGammaTable(float gamma) {
    // The table is kept for later calls and refilled for each gamma.
    if (!gamma_lut) gamma_lut = new int[kGammaEntries];
    float inv = 1.0f / gamma;
    for (int i = 0; i < kGammaEntries; ++i) {
        // Raises the value to 1 / gamma and rounds, so a gamma above 1 brightens. With gamma 2,
        // entry 8192 is about 0.25, its root about 0.5, and the table holds 16384.
        float v = powf(static_cast<float>(i) * kInvOne, inv) * 32768.0f + 0.5f;
        gamma_lut[i] = static_cast<int>(std::min(v, 32768.0f));
    }
}

void ImageKx::MapGamma_RGBA(ImageKx* src, float gamma) {
    aux_src = src;
    // Filled before the fork, so that the bands only read the table.
    FillGammaTable(gamma);
    MultiProcess(&ImageKx::mp_map_gamma_rgba, height);
}

void ImageKx::MapGamma_Alpha(ImageKx* src, float gamma) {
    aux_src = src;
    FillGammaTable(gamma);
    MultiProcess(&ImageKx::mp_map_gamma_alpha, height);
}

// Moves this image towards src: 0 leaves it as it is and 1 gives almost exactly src. See
// mp_blendback for the weights.
void ImageKx::BlendBack(float amount, ImageKx* src) {
    aux_src = src;
    blend_amount = amount;
    MultiProcess(&ImageKx::mp_blendback, height);
}

void ImageKx::BlendBackCol(float amount, PixelKx colour) {
    blend_colour = colour;
    blend_amount = amount;
    MultiProcess(&ImageKx::mp_blendbackcol, height);
}

// Multiplies this image's colours by a matte taken from src. Channels 0 to 3 pick r, g, b or a,
// and any other value picks the luminance.
void ImageKx::CutOut(ImageKx* src, int channel, int invert, int alpha_mode) {
    aux_src = src;
    cutout_channel = channel;
    cutout_invert = invert;
    cutout_alpha_mode = alpha_mode;
    MultiProcess(&ImageKx::mp_cutout, height);
}

void ImageKx::Negative(ImageKx* src) {
    if (src) {
        src_image = src;
        MultiProcess(&ImageKx::mp_negative, height);
        return;
    }
    // In place: every band reads the copy, never a row another band wrote.
    ImageKx* copy = new ImageKx(*this);
    src_image = copy;
    MultiProcess(&ImageKx::mp_negative, height);
    // Cleared so that the member does not point at the deleted copy.
    src_image = nullptr;
    delete copy;
}

// Row workers: each reads its sources at its own rows only.

void ImageKx::mp_copy_alpha(int first, int last) {
    // The last row belongs to the band, hence the <= here and in the other row workers.
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) rows[y][x].a = src_image->rows[y][x].a;
}

void ImageKx::mp_copy_rgb(int first, int last) {
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) {
            const PixelKx& s = src_image->rows[y][x];
            PixelKx& d = rows[y][x];
            d.r = s.r;
            d.g = s.g;
            d.b = s.b;
        }
}

void ImageKx::mp_copy_r(int first, int last) {
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) rows[y][x].r = src_image->rows[y][x].r;
}

void ImageKx::mp_copy_g(int first, int last) {
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) rows[y][x].g = src_image->rows[y][x].g;
}

void ImageKx::mp_copy_b(int first, int last) {
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) rows[y][x].b = src_image->rows[y][x].b;
}

void ImageKx::mp_copy_l2c(int first, int last) {
    // channel_ref would turn any other index into alpha, so such indices stop here.
    if (first_channel < 0 || first_channel > 3) return;
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x)
            channel_ref(rows[y][x], first_channel) = static_cast<unsigned short>(luma(src_image->rows[y][x]));
}

void ImageKx::mp_usehsv(int first, int last) {
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) {
            // A copy, so that the conversion still reads the original values when the source is
            // this image.
            PixelKx s = src_image->rows[y][x];
            unsigned short h, sat, v;
            s.GetHSV(h, sat, v);
            // Hue goes to red, saturation to green and value to blue, which is the layout
            // mp_replacehsv reads back.
            rows[y][x] = {h, sat, v, s.a};
        }
}

void ImageKx::mp_replacehsv(int first, int last) {
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) {
            PixelKx s = src_image->rows[y][x];
            PixelKx& d = rows[y][x];
            d.SetHSV(s.r, s.g, s.b);
            d.a = s.a;
        }
}

void ImageKx::mp_Merge(int first, int last) {
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) {
            const PixelKx& im = merge_image->rows[y][x];
            // d is the weight of this image's own pixel and 32767 - d that of the other image.
            // With direct set, a mask of 0 shows only the other image and 32767 only this one.
            int d = merge_direct ? merge_mask->rows[y][x].r : kOne - merge_mask->rows[y][x].r;
            PixelKx& p = rows[y][x];
            // The weights add up to 32767 while the shift divides by 32768, so a full 32767 comes
            // out as 32766.
            p.r = static_cast<unsigned short>((int64_t{im.r} * (kOne - d) + int64_t{p.r} * d) >> 15);
            p.g = static_cast<unsigned short>((int64_t{im.g} * (kOne - d) + int64_t{p.g} * d) >> 15);
            p.b = static_cast<unsigned short>((int64_t{im.b} * (kOne - d) + int64_t{p.b} * d) >> 15);
            if (merge_alpha) p.a = static_cast<unsigned short>((int64_t{im.a} * (kOne - d) + int64_t{p.a} * d) >> 15);
        }
}

void ImageKx::mp_map_gamma_rgba(int first, int last) {
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) {
            const PixelKx& s = aux_src->rows[y][x];
            PixelKx& d = rows[y][x];
            // A channel can hold up to 65535 but the table has 32768 entries, so the index is
            // limited before the lookup.
            d.r = clamp15(gamma_lut[std::min<int>(s.r, kOne)]);
            d.g = clamp15(gamma_lut[std::min<int>(s.g, kOne)]);
            d.b = clamp15(gamma_lut[std::min<int>(s.b, kOne)]);
            d.a = clamp15(gamma_lut[std::min<int>(s.a, kOne)]);
        }
}

void ImageKx::mp_map_gamma_alpha(int first, int last) {
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x)
            rows[y][x].a = clamp15(gamma_lut[std::min<int>(aux_src->rows[y][x].a, kOne)]);
}

void ImageKx::mp_blendback(int first, int last) {
    int k = static_cast<int>(32767.0f * blend_amount);
    // The weights add up to 32768, so blending two equal values changes nothing. An amount of 0.5
    // gives k = 16383 and keep = 16385; an amount of 1 still leaves a keep of 1.
    int keep = 32768 - k;
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) {
            const PixelKx& s = aux_src->rows[y][x];
            PixelKx& d = rows[y][x];
            d.r = static_cast<unsigned short>((int64_t{d.r} * keep + int64_t{s.r} * k) >> 15);
            d.g = static_cast<unsigned short>((int64_t{d.g} * keep + int64_t{s.g} * k) >> 15);
            d.b = static_cast<unsigned short>((int64_t{d.b} * keep + int64_t{s.b} * k) >> 15);
            d.a = static_cast<unsigned short>((int64_t{d.a} * keep + int64_t{s.a} * k) >> 15);
        }
}

// Same weights as mp_blendback, with one fixed colour in place of a source pixel.
void ImageKx::mp_blendbackcol(int first, int last) {
    int k = static_cast<int>(32767.0f * blend_amount);
    int keep = 32768 - k;
    const PixelKx s = blend_colour;
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) {
            PixelKx& d = rows[y][x];
            d.r = static_cast<unsigned short>((int64_t{d.r} * keep + int64_t{s.r} * k) >> 15);
            d.g = static_cast<unsigned short>((int64_t{d.g} * keep + int64_t{s.g} * k) >> 15);
            d.b = static_cast<unsigned short>((int64_t{d.b} * keep + int64_t{s.b} * k) >> 15);
            d.a = static_cast<unsigned short>((int64_t{d.a} * keep + int64_t{s.a} * k) >> 15);
        }
}

void ImageKx::mp_cutout(int first, int last) {
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) {
            const PixelKx& s = aux_src->rows[y][x];
            int m;
            switch (cutout_channel) {
            case 0: m = s.r; break;
            case 1: m = s.g; break;
            case 2: m = s.b; break;
            case 3: m = s.a; break;
            default: m = luma(s); break;
            }
            // Turns the matte around: 32767 becomes 0, so the parts that were kept are now cut.
            if (cutout_invert) m = kOne - m;
            PixelKx& d = rows[y][x];
            int sa = s.a;  // read before the write, in case the source is this image
            d.r = static_cast<unsigned short>((int64_t{d.r} * m) >> 15);
            d.g = static_cast<unsigned short>((int64_t{d.g} * m) >> 15);
            d.b = static_cast<unsigned short>((int64_t{d.b} * m) >> 15);
            // Mode 0 scales this image's alpha by the matte, mode 1 stores the matte itself, modes
            // 2 and 3 store the source alpha times the matte, and any other mode leaves alpha
            // alone.
            switch (cutout_alpha_mode) {
            case 0: d.a = static_cast<unsigned short>((int64_t{d.a} * m) >> 15); break;
            case 1: d.a = static_cast<unsigned short>(m); break;
            case 2:
            case 3: d.a = static_cast<unsigned short>((int64_t{sa} * m) >> 15); break;
            default: break;
            }
        }
}

void ImageKx::mp_negative(int first, int last) {
    for (int y = first; y <= last; ++y)
        for (int x = 0; x < width; ++x) {
            // Copied before the write, so the source may be this image. Alpha is inverted along
            // with the colours, and channels are expected to be at most 32767.
            const PixelKx s = src_image->rows[y][x];
            rows[y][x] = {static_cast<unsigned short>(kOne - s.r), static_cast<unsigned short>(kOne - s.g),
                          static_cast<unsigned short>(kOne - s.b), static_cast<unsigned short>(kOne - s.a)};
        }
}

// ---------------------------------------------------------------------------
// Operations on the calling thread

void ImageKx::CopyValues(ImageKx* src, float wr, float wg, float wb, float wa) {
    if (!src) return;
    // Either image may be one whose memory could not be had (empty): only
    // the pixels both hold are copied.
    const int h = std::min(height, src->height), w = std::min(width, src->width);
    // With all weights exactly 1 the rows are copied bit for bit; this path does not clamp values
    // above 32767.
    if (wr == 1.0f && wg == 1.0f && wb == 1.0f && wa == 1.0f) {
        for (int y = 0; y < h; ++y) std::memcpy(rows[y], src->rows[y], static_cast<size_t>(w) * sizeof(PixelKx));
        return;
    }
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const PixelKx& s = src->rows[y][x];
            PixelKx& d = rows[y][x];
            // Weights may exceed 1 or be negative: 20000 * 2 is limited to 32767, and a negative
            // product becomes 0.
            d.r = clamp15(static_cast<int>(static_cast<float>(s.r) * wr));
            d.g = clamp15(static_cast<int>(static_cast<float>(s.g) * wg));
            d.b = clamp15(static_cast<int>(static_cast<float>(s.b) * wb));
            d.a = clamp15(static_cast<int>(static_cast<float>(s.a) * wa));
        }
}

// Float counterpart of BlendBack. Nothing is clamped, so amount is expected within 0 to 1, and src
// must be at least as large as this image. With 0.25, a source of 1000 over 2000 gives 250 + 1500
// = 1750.
void ImageKx::InBlend(float amount, ImageKx* src) {
    float keep = 1.0f - amount;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const PixelKx& s = src->rows[y][x];
            PixelKx& d = rows[y][x];
            d.r = static_cast<unsigned short>(static_cast<int>(static_cast<float>(s.r) * amount + static_cast<float>(d.r) * keep));
            d.g = static_cast<unsigned short>(static_cast<int>(static_cast<float>(s.g) * amount + static_cast<float>(d.g) * keep));
            d.b = static_cast<unsigned short>(static_cast<int>(static_cast<float>(s.b) * amount + static_cast<float>(d.b) * keep));
            d.a = static_cast<unsigned short>(static_cast<int>(static_cast<float>(s.a) * amount + static_cast<float>(d.a) * keep));
        }
}

void ImageKx::Fill(unsigned short r, unsigned short g, unsigned short b, unsigned short a) {
    // An empty image has no first row to serve as the pattern.
    if (height < 1) return;
    // The first row is written pixel by pixel and then copied as a block into the others.
    for (int x = 0; x < width; ++x) rows[0][x] = {r, g, b, a};
    for (int y = 1; y < height; ++y) std::memcpy(rows[y], rows[0], static_cast<size_t>(width) * sizeof(PixelKx));
}

void ImageKx::FillChannel(unsigned short value, unsigned short channel) {
    // Without this test channel_ref would write alpha for any larger index.
    if (channel > 3) return;
    size_t n = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < n; ++i) channel_ref(pixels[i], channel) = value;
}

// Each table is indexed by the raw channel value without a limit, so it must have an entry for
// every value that occurs in its channel. Results are stored unclamped.
void ImageKx::ApplyLUT(unsigned short* lr, unsigned short* lg, unsigned short* lb, unsigned short* la) {
    size_t n = static_cast<size_t>(width) * height;
    for (size_t i = 0; i < n; ++i) {
        PixelKx& p = pixels[i];
        p = {lr[p.r], lg[p.g], lb[p.b], la[p.a]};
    }
}

void ImageKx::RankFilter(int n, int m, int) {
    // The rank filter was never finished: it takes its scratch block and
    // leaves the image alone.
    if (n <= 0 || m <= 0) return;
    void* scratch = kx_malloc(static_cast<size_t>(n) * static_cast<size_t>(m) * sizeof(PixelKx), kImageSource, __LINE__);
    kx_free(scratch, kImageSource, __LINE__);
}
