// Sharpen, template edges and Canny edges of the framework image.
#include "KxSharpen.h"

#include "KxCallbacks.h"
#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace {

// Sharpens an image against its own blur, or turns it into an edge map with a gradient template or
// the Canny chain of smoothing, derivatives, thinning and thresholds, on 15-bit channels. An
// operation reads the given source, or a private copy when that is missing or is the image itself,
// and writes into this image. The template and Canny entry points hand arguments to their row
// workers through the edge_ and canny_ members, so these are filled before MultiProcess, and one
// image can run one such operation at a time. Canny collects magnitudes in a separate image, which
// is finally copied or traced into this one.
const char* const kEdgeSource = "Library/KxSharpen";

constexpr int kOne = 32767;
constexpr int kLevels = 32768;  // one histogram bin per 15-bit value

// Sharpen kernel: a radial falloff in 64ths over a window of 2m - 1 taps.
constexpr int kSharpenMinHalf = 2;
// Together with the falloff this scales the bell to the window: at distance m the weight is
// exp(-0.347 x 2.5 x 2.5), about 0.114, or 7 of 64 after rounding down.
constexpr float kSharpenReach = 2.5f;
constexpr float kSharpenFalloff = 0.347f;
constexpr float kSharpenUnit = 64.0f;

// Template edges: taps carry 8 fractional bits, shifted out of each sum.
constexpr float kMinRadius = 0.01f;
constexpr double kTemplateUnit = 256.0;
// Must stay the base-2 logarithm of kTemplateUnit, or the sums come out at the wrong scale.
constexpr int kTemplateShift = 8;
constexpr float kSobelScale = 0.2f;
constexpr float kGradientScale = 0.4f;

// Canny: deviation per unit of radius, the mask's reach and its cut-off.
constexpr float kCannySigmaPerRadius = 0.33783785f;
// Limits the one-sided mask to taps 0..19 and sizes the mask arrays in canny().
constexpr int kCannyMaxMask = 20;
constexpr float kCannyMaskCutoff = 0.005f;
constexpr float kCannyFlat = 0.01f;          // gradients below this in both axes are no edge
constexpr float kCannyHighFraction = 0.95f;  // share of edge pixels below the automatic high threshold

// Channel index to member; alpha comes last so that a loop over three channels leaves it out.
constexpr unsigned short PixelKx::* kPix[4] = {&PixelKx::r, &PixelKx::g, &PixelKx::b, &PixelKx::a};
using floatCol = ImageKx::floatCol;
// Same order as kPix, because the Canny passes use one index for both tables.
constexpr float floatCol::* kCol[4] = {&floatCol::r, &floatCol::g, &floatCol::b, &floatCol::a};

inline int nchannels(const ImageKx& img) { return img.use_alpha ? 4 : 3; }

inline int clamp15(int v) { return v < 0 ? 0 : v > kOne ? kOne : v; }

// Wrap-around index for the Canny passes, for any offset.
inline int wrap(int i, int n) {
    // C++ remainders keep the sign of the dividend: for n = 10, -23 gives -3 and then 7. Adding n
    // once without the remainder would not do where the mask is wider than a small image.
    i %= n;
    return i < 0 ? i + n : i;
}

// The copy an operation reads when it has no separate source. Null when
// memory ran out (the image constructor then leaves an empty image).
ImageKx* copy_of(ImageKx& img) {
    // The caller owns the copy and deletes it.
    ImageKx* c = new ImageKx(img);
    if (c->width != img.width || c->height != img.height) {
        delete c;
        return nullptr;
    }
    return c;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sharpen

int* ImageKx::sharpen_kernel(float radius, int* size, int* total) {
    // The fraction of the radius is dropped, and everything below 3 gives the smallest window, 3 x
    // 3.
    int m = static_cast<int>(radius);
    if (m < kSharpenMinHalf) m = kSharpenMinHalf;
    const int n = 2 * m - 1;
    const int centre = m - 1;
    // Ownership passes to the caller, who releases it with kx_free; on failure size and total stay
    // unset.
    int* taps = static_cast<int*>(kx_malloc(static_cast<size_t>(n) * n * sizeof(int), kEdgeSource, __LINE__));
    if (!taps) return nullptr;
    int sum = 0;
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
            float di = static_cast<float>(i - centre), dj = static_cast<float>(j - centre);
            float d = std::sqrt(di * di + dj * dj);
            float x = kSharpenReach * d / static_cast<float>(m);
            float w = std::clamp(std::exp(-kSharpenFalloff * x * x), 0.0f, 1.0f);
            // For m = 2 the middle tap is 64, its four side neighbours 37 and the corners 21, so
            // total is 296. The middle tap is always 64, which keeps total above zero for the
            // division in Sharpen.
            int t = static_cast<int>(std::floor(w * kSharpenUnit));
            taps[i * n + j] = t;
            sum += t;
        }
    *size = n;
    *total = sum;
    return taps;
}

// Unsharp masking in the calling thread: the difference between a pixel and its blurred
// neighbourhood is scaled by amount and added back. The loops run over this image's size, so a
// separate src must be at least as large. If memory runs out the image stays unchanged.
void ImageKx::Sharpen(float radius, float amount, ImageKx* src, int alpha) {
    int size = 0, total = 0;
    int* taps = sharpen_kernel(radius, &size, &total);
    if (!taps) {
        char text[] = "Cannot allocate memory for gaussian kernel :-( \n";
        PrintError(text);
        return;
    }
    // Reading from the image being written would feed already sharpened pixels into the blur of
    // later ones.
    ImageKx* copy = src && src != this ? nullptr : copy_of(*this);
    // Null here means that the copy was needed and could not be made.
    ImageKx* from = copy ? copy : (src != this ? src : nullptr);
    if (!from) {
        kx_free(taps, kEdgeSource, __LINE__);
        return;
    }
    const int half = size / 2;
    const int nch = alpha ? 4 : 3;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            // 64-bit sums: a wide kernel over bright pixels passes 2^31.
            int64_t blur[4] = {0, 0, 0, 0};
            for (int i = 0; i < size; ++i) {
                int sy = y - half + i;
                if (sy < 0 || sy >= height) continue;
                const PixelKx* row = from->rows[sy];
                const int* trow = taps + i * size;
                for (int j = 0; j < size; ++j) {
                    int sx = x - half + j;
                    if (sx < 0 || sx >= width) continue;
                    for (int c = 0; c < nch; ++c) blur[c] += int64_t{trow[j]} * (row[sx].*kPix[c]);
                }
            }
            const PixelKx& s = from->rows[y][x];
            PixelKx& o = rows[y][x];
            for (int c = 0; c < 4; ++c) {
                int v = s.*kPix[c];
                // Unprocessed alpha is carried over from the source, unlike in the template edges,
                // which set it to 0.
                if (c >= nch) {
                    o.*kPix[c] = static_cast<unsigned short>(v);
                    continue;
                }
                // Skipped border taps lower the blur against the full total,
                // so the border brightens; that is the filter's known look.
                int diff = v - static_cast<int>(blur[c] / total);
                // With v = 20000, a blur of 18000 and amount 0.5 this gives 1000 + 20000 = 21000.
                // The added 0.5 rounds positive results; overshoot on either side is clamped on
                // the next line.
                int out = static_cast<int>(static_cast<float>(diff) * amount + v + 0.5);
                o.*kPix[c] = static_cast<unsigned short>(clamp15(out));
            }
        }
    delete copy;
    kx_free(taps, kEdgeSource, __LINE__);
}

// ---------------------------------------------------------------------------
// Template edges

void ImageKx::SobelEdge(float radius, float strength, ImageKx* src, int alpha) {
    // Strength reaches the worker only through edge_scale, since template_edge ignores its own
    // strength argument; it has to be set before the call.
    edge_scale = strength * kSobelScale;
    template_edge(2, radius, strength, src, alpha);
}

void ImageKx::GradientEdge(float radius, float strength, ImageKx* src, int alpha) {
    edge_scale = strength * kGradientScale;
    template_edge(1, radius, strength, src, alpha);
}

// Builds one signed n x n template for the horizontal gradient and runs the row worker over the
// image; the worker transposes the template for the vertical gradient. When the copy or the
// template cannot be allocated, the pixels stay as they were.
void ImageKx::template_edge(int weight, float radius, float, ImageKx* src, int alpha) {
    // The worker takes its channel count from this member, so it must be set before MultiProcess.
    use_alpha = alpha;
    ImageKx* copy = src && src != this ? nullptr : copy_of(*this);
    edge_src = copy ? copy : (src != this ? src : nullptr);
    if (!edge_src) return;
    float r = radius < kMinRadius ? kMinRadius : radius;
    // The template never reaches past half the smaller side.
    float h = static_cast<float>((std::min(width, height) + 1) / 2);
    float d = std::min(h, r);
    // Rounding up lets a fractional radius add an outer ring of small weights: d = 1.5 gives e = 2
    // and a 5 x 5 template. As e - 1 is less than d, no weight turns negative.
    int e = static_cast<int>(std::ceil(d));
    int n = 2 * e + 1;
    edge_kernel_size = n;
    edge_kernel_half = e;
    int* T = static_cast<int*>(kx_malloc(static_cast<size_t>(n) * n * sizeof(int), kEdgeSource, __LINE__));
    if (!T) {
        char text[] = "Cannot allocate memory for kernel";
        PrintError(text);
        delete copy;
        // The member must not keep pointing at the deleted copy, so it falls back to the caller's
        // pointer.
        edge_src = src;
        return;
    }
    // Weights fall linearly with the distance from the middle; the middle
    // row weighs weight x (1 + 1/d), the middle column nothing.
    const float g = -static_cast<float>(weight) / d;
    for (int j = 0; j < n; ++j) {
        float R = static_cast<float>(std::abs(j - e) - 1) * g + static_cast<float>(weight);
        for (int k = 0; k < n; ++k) {
            float C = k == e ? 0.0f : static_cast<float>(std::abs(k - e) - 1) * g + static_cast<float>(weight);
            // For weight 2 and d = 1 the right column becomes 1024, 2048, 1024, the 1-2-1 Sobel
            // pattern in fixed point; weight 1 gives 256, 512, 256.
            int t = static_cast<int>(std::floor(static_cast<float>(static_cast<double>(R) * kTemplateUnit * C)));
            // Mirroring the sign makes the taps of a row cancel, so a flat area inside the image
            // yields no gradient.
            T[j * n + k] = k < e ? -t : t;
        }
    }
    edge_kernel = T;
    MultiProcess(&ImageKx::mp_template_edge, height);
    edge_kernel = nullptr;
    kx_free(T, kEdgeSource, __LINE__);
    delete copy;
    edge_src = src;
}

// Handles rows first to last inclusive. Neighbouring rows are read from edge_src and only the
// band's own rows are written, so bands do not disturb each other.
void ImageKx::mp_template_edge(int first, int last) {
    const int n = edge_kernel_size;
    const int e = edge_kernel_half;
    const int* T = edge_kernel;
    const ImageKx& src = *edge_src;
    const int nch = nchannels(*this);
    for (int y = first; y <= last; ++y) {
        if (AbortRender()) return;
        for (int x = 0; x < width; ++x) {
            int64_t gx[4] = {0, 0, 0, 0}, gy[4] = {0, 0, 0, 0};
            for (int l = 0; l < n; ++l) {
                int sy = y - e + l;
                // Taps outside the image add nothing, as if black lay beyond it; a bright area
                // touching the border therefore shows an edge there.
                if (sy < 0 || sy >= height) continue;
                const PixelKx* row = src.rows[sy];
                for (int k = 0; k < n; ++k) {
                    int sx = x - e + k;
                    if (sx < 0 || sx >= width) continue;
                    // The vertical gradient uses the transposed template.
                    int64_t tx = T[l * n + k], ty = T[k * n + l];
                    for (int c = 0; c < nch; ++c) {
                        int v = row[sx].*kPix[c];
                        gx[c] += tx * v;
                        gy[c] += ty * v;
                    }
                }
            }
            PixelKx& o = rows[y][x];
            for (int c = 0; c < 4; ++c) {
                if (c >= nch) {
                    o.*kPix[c] = 0;
                    continue;
                }
                // The absolute value comes before the shift so that rising and falling edges round
                // alike. Under the 3 x 3 Sobel template a vertical step from 0 to 1000 sums to
                // 4096000, shifts to 16000 and, at strength 1, ends near 3200.
                int64_t sum = (std::llabs(gx[c]) >> kTemplateShift) + (std::llabs(gy[c]) >> kTemplateShift);
                float v = static_cast<float>(sum) * edge_scale;
                o.*kPix[c] = static_cast<unsigned short>(v >= kOne ? kOne : v <= 0.0f ? 0 : static_cast<int>(v));
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Canny helpers

float gauss(float x, float s) {
    // A zero deviation would divide by zero. The curve peaks at 1; scaling is left to the callers.
    if (s == 0.0f) return 0.0f;
    return std::exp(-x * x / (2.0f * s * s));
}

float meanGauss(float x, float s) {
    // A zero deviation has no mask at all; 0 rather than 0 / 0.
    if (s == 0.0f) return 0.0f;
    // Averaging samples half a pixel to either side approximates the bell's mean over the pixel
    // better than its centre value alone.
    float z = (gauss(x, s) + gauss(x + 0.5f, s) + gauss(x - 0.5f, s)) / 3.0f;
    return z / (static_cast<float>(2.0 * M_PI) * s * s);
}

float dGauss(float x, float s) {
    if (s == 0.0f) return 0.0f;
    // Zero at x = 0 and negative for positive x; canny() divides by the sum of these taps, which
    // turns the weights positive.
    return -x / (s * s) * gauss(x, s);
}

float norm(float x, float y) { return std::sqrt(x * x + y * y); }

// Tests against the size stored by CannyEdge, so it is meaningful only during or after such a
// call.
int ImageKx::range(int row, int col) {
    return row >= 0 && row < canny_height && col >= 0 && col < canny_width ? 1 : 0;
}

// ---------------------------------------------------------------------------
// Canny

void ImageKx::CannyEdge(float radius, bool nonmax, float strength, bool hyst, PixelKx* low, PixelKx* high,
               ImageKx* src, int alpha) {
    // Both pointers are dereferenced when hyst is set, and automatic thresholds are written back
    // through them.
    canny_low = low;
    canny_high = high;
    canny_scale = 2.0f * strength;
    canny_sigma = radius * kCannySigmaPerRadius;
    canny_nonmax = nonmax ? 1u : 0u;
    canny_hysteresis = hyst ? 1u : 0u;
    canny_width = width;
    canny_height = height;
    ImageKx* mag = new ImageKx(width, height);
    if (mag->width != width || mag->height != height) {
        delete mag;
        return;
    }
    // Stages leave the one-pixel border (after suppression) and an
    // unprocessed alpha unwritten; they come out as 0, not as stale memory.
    mag->Fill(0, 0, 0, 0);
    canny_mag = mag;
    use_alpha = alpha;
    ImageKx* copy = src && src != this ? nullptr : copy_of(*this);
    canny_src = copy ? copy : (src != this ? src : nullptr);
    // canny() writes only to the magnitude image, so a failure there leaves this image's pixels
    // untouched.
    if (canny_src && canny()) {
        if (hyst)
            hysteresis();
        else
            CopyValues(mag, 1.0f, 1.0f, 1.0f, 1.0f);
    }
    delete mag;
    delete copy;
    canny_mag = nullptr;
    canny_src = src;
}

// Builds the masks, then smooths, differentiates and fills canny_mag. Returns false when a work
// plane could not be allocated.
bool ImageKx::canny() {
    const float s = canny_sigma;
    float gau[kCannyMaxMask] = {}, dgau[kCannyMaxMask] = {};
    float sum = 0.0f, dsum = 0.0f;
    int W = kCannyMaxMask;
    for (int i = 0; i < kCannyMaxMask; ++i) {
        gau[i] = meanGauss(static_cast<float>(i), s);
        sum += gau[i];
        // With a deviation of 1, taps 0 to 2 stay above the cut-off and tap 3 is about 0.003, so W
        // is 3. A zero deviation stops at tap 0: W is 0, nothing is divided by the zero sum, and
        // both derivatives come out 0.
        if (gau[i] < kCannyMaskCutoff) {
            W = i;
            break;
        }
        dgau[i] = dGauss(static_cast<float>(i), s);
        dsum += dgau[i];
    }
    // The smoothing sum includes the tap that ended the mask.
    for (int j = 0; j < W; ++j) {
        gau[j] /= sum;
        // A mask of one tap has only the derivative at 0, so dsum is 0 and must not be divided by.
        if (dsum != 0.0f) dgau[j] /= dsum;
    }
    // These point at arrays on this call's stack and are cleared before it returns.
    canny_gau = gau;
    canny_dgau = dgau;
    canny_mask_width = W;

    const int h = canny_height, w = canny_width;
    bool ok = false;
    canny_smx = f2d(h, w);
    canny_smy = f2d(h, w);
    canny_dx = canny_dy = nullptr;
    if (canny_smx && canny_smy) {
        MultiProcess(&ImageKx::mp_seperable_convolution, h);
        canny_dx = f2d(h, w);
        if (canny_dx) MultiProcess(&ImageKx::mp_dxy_seperable_convolution_horz, h);
        // Freed as soon as dx is computed, before dy is allocated, so that at most three planes
        // exist at once. Clearing the pointer keeps the cleanup at the end from releasing it
        // again.
        f2d_clean(canny_smx, h, w);
        canny_smx = nullptr;
        if (canny_dx) {
            canny_dy = f2d(h, w);
            if (canny_dy) MultiProcess(&ImageKx::mp_dxy_seperable_convolution_vert, h);
        }
        f2d_clean(canny_smy, h, w);
        canny_smy = nullptr;
        ok = canny_dx && canny_dy;
    }
    if (ok) {
        if (canny_nonmax) {
            MultiProcess(&ImageKx::mp_nonmax_suppress, h);
        } else {
            const int nch = nchannels(*this);
            for (int i = 0; i < h; ++i)
                for (int j = 0; j < w; ++j)
                    for (int c = 0; c < nch; ++c) {
                        float dx = canny_dx[i][j].*kCol[c], dy = canny_dy[i][j].*kCol[c];
                        // Without thinning every pixel gets its gradient length, border included.
                        float g = static_cast<float>(std::sqrt(dx * dx + dy * dy)) * canny_scale;
                        canny_mag->rows[i][j].*kPix[c] =
                            static_cast<unsigned short>(g >= kOne ? kOne : static_cast<int>(g));
                    }
        }
    }
    f2d_clean(canny_smx, h, w);
    f2d_clean(canny_smy, h, w);
    f2d_clean(canny_dx, h, w);
    f2d_clean(canny_dy, h, w);
    canny_smx = canny_smy = canny_dx = canny_dy = nullptr;
    canny_gau = canny_dgau = nullptr;
    return ok;
}

// Smooths the source twice, along the row into canny_smx and along the column into canny_smy. The
// mask holds one side only, so tap k weighs both pixels at distance k; indices wrap to the
// opposite border.
void ImageKx::mp_seperable_convolution(int first, int last) {
    const int W = canny_mask_width, h = canny_height, w = canny_width;
    const float* gau = canny_gau;
    PixelKx** in = canny_src->rows;
    const int nch = nchannels(*this);
    for (int i = first; i <= last; ++i) {
        if (AbortRender()) return;
        for (int j = 0; j < w; ++j)
            for (int c = 0; c < nch; ++c) {
                unsigned short PixelKx::* m = kPix[c];
                float v = in[i][j].*m;
                float x = gau[0] * v, y = gau[0] * v;
                for (int k = 1; k < W; ++k) {
                    x += gau[k] * (static_cast<float>(in[i][wrap(j - k, w)].*m) + in[i][wrap(j + k, w)].*m);
                    y += gau[k] * (static_cast<float>(in[wrap(i + k, h)][j].*m) + in[wrap(i - k, h)][j].*m);
                }
                canny_smx[i][j].*kCol[c] = x;
                canny_smy[i][j].*kCol[c] = y;
            }
    }
}

void ImageKx::mp_dxy_seperable_convolution_horz(int first, int last) {
    const int W = canny_mask_width, w = canny_width;
    const float* dgau = canny_dgau;
    const int nch = nchannels(*this);
    for (int i = first; i <= last; ++i) {
        if (AbortRender()) return;
        const floatCol* sm = canny_smx[i];
        for (int j = 0; j < w; ++j)
            for (int c = 0; c < nch; ++c) {
                float d = 0.0f;
                // Left minus right: smoothed values 100, 200, 300 under a single tap of weight 1
                // give -200. The vertical pass takes upper minus lower, and the matching order
                // matters because thinning compares the signs of dx and dy. Tap 0 is skipped as
                // its derivative is zero.
                for (int k = 1; k < W; ++k) d += dgau[k] * (sm[wrap(j - k, w)].*kCol[c] - sm[wrap(j + k, w)].*kCol[c]);
                canny_dx[i][j].*kCol[c] = d;
            }
    }
}

void ImageKx::mp_dxy_seperable_convolution_vert(int first, int last) {
    const int W = canny_mask_width, h = canny_height, w = canny_width;
    const float* dgau = canny_dgau;
    floatCol** sm = canny_smy;
    const int nch = nchannels(*this);
    for (int i = first; i <= last; ++i) {
        if (AbortRender()) return;
        for (int j = 0; j < w; ++j)
            for (int c = 0; c < nch; ++c) {
                float d = 0.0f;
                for (int k = 1; k < W; ++k)
                    d += dgau[k] * (sm[wrap(i - k, h)][j].*kCol[c] - sm[wrap(i + k, h)][j].*kCol[c]);
                canny_dy[i][j].*kCol[c] = d;
            }
    }
}

// Keeps a pixel only where its gradient is a peak along the gradient's own direction, which thins
// broad slopes to narrow lines.
void ImageKx::mp_nonmax_suppress(int first, int last) {
    const int h = canny_height, w = canny_width;
    floatCol** DX = canny_dx;
    floatCol** DY = canny_dy;
    const int nch = nchannels(*this);
    // The eight neighbours are read without wrapping, so the band is trimmed to leave out the
    // first and last row.
    const int r0 = std::max(first, 1), r1 = std::min(last, h - 2);
    for (int i = r0; i <= r1; ++i) {
        if (AbortRender()) return;
        for (int j = 1; j < w - 1; ++j)
            for (int c = 0; c < nch; ++c) {
                const float floatCol::* m = kCol[c];
                auto N = [&](int a, int b) { return norm(DX[a][b].*m, DY[a][b].*m); };
                unsigned short& out = canny_mag->rows[i][j].*kPix[c];
                out = 0;
                const float xc = DX[i][j].*m, yc = DY[i][j].*m;
                // Also keeps t below from becoming 0 / 0.
                if (std::fabs(xc) < kCannyFlat && std::fabs(yc) < kCannyFlat) continue;
                const float g = N(i, j);
                float t, g1, g2, g3, g4;
                if (std::fabs(yc) > std::fabs(xc)) {
                    // The gradient points between a straight and a diagonal neighbour, and t is
                    // the diagonal's share. With dx = 30 and dy = 60, t is 0.5 and each side is
                    // the mean of its two neighbours.
                    t = std::fabs(xc) / std::fabs(yc);
                    g2 = N(i - 1, j);
                    g4 = N(i + 1, j);
                    // Equal signs mean the gradient runs from upper left to lower right, so those
                    // diagonals are used; otherwise the other pair.
                    if (xc * yc > 0.0f) {
                        g1 = N(i - 1, j - 1);
                        g3 = N(i + 1, j + 1);
                    } else {
                        g1 = N(i - 1, j + 1);
                        g3 = N(i + 1, j - 1);
                    }
                } else {
                    t = std::fabs(yc) / std::fabs(xc);
                    g2 = N(i, j + 1);
                    g4 = N(i, j - 1);
                    if (xc * yc > 0.0f) {
                        g1 = N(i + 1, j + 1);
                        g3 = N(i - 1, j - 1);
                    } else {
                        g1 = N(i - 1, j + 1);
                        g3 = N(i + 1, j - 1);
                    }
                }
                // The comparison is strict on both sides, so a pixel that only equals a
                // neighbouring value is dropped.
                if (g > t * g1 + (1.0f - t) * g2 && g > t * g3 + (1.0f - t) * g4) {
                    float v = g * canny_scale;
                    out = static_cast<unsigned short>(v >= kOne ? kOne : static_cast<int>(v));
                }
            }
    }
}

// Seeds a walk at each magnitude of at least high and lets it continue through pixels of at least
// low. Alpha stays as it was when it is not processed.
void ImageKx::hysteresis() {
    const int nch = nchannels(*this);
    for (int c = 0; c < nch; ++c) {
        unsigned short PixelKx::* m = kPix[c];
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) rows[y][x].*m = 0;
        unsigned short& high = canny_high->*m;
        unsigned short& low = canny_low->*m;
        // A high below low asks for automatic thresholds, chosen separately for each channel.
        if (high < low) estimate_thresh(&high, &low, c);
        for (int y = 0; y < canny_height; ++y)
            for (int x = 0; x < canny_width; ++x)
                if (canny_mag->rows[y][x].*m >= high) trace(y, x, low, c);
    }
}

void ImageKx::estimate_thresh(unsigned short* high, unsigned short* low, int channel) {
    const int W = canny_mask_width;
    unsigned short PixelKx::* m = kPix[channel & 3];
    std::vector<int> hist(kLevels, 0);
    // A margin as wide as the mask is left out, because wrapped taps mix in the opposite border
    // there.
    for (int y = W; y < canny_height - W; ++y)
        for (int x = W; x < canny_width - W; ++x) ++hist[std::min<int>(canny_mag->rows[y][x].*m, kOne)];
    // Values 0 (no edge) and 32767 (saturated) stay out of the count.
    int64_t edges = 0;
    for (int k = 1; k < kOne; ++k) edges += hist[k];
    // With 1000 counted edge pixels the target is 950, and high becomes the first level by which
    // more than 950 have been counted. If that is 12000 and the lowest level present is 0, low
    // becomes 6000. With no edge pixels high stays 32767.
    const int target = static_cast<int>(static_cast<float>(edges) * kCannyHighFraction);
    int hi = kOne;
    int64_t count = 0;
    for (int k = 1; k < kOne; ++k) {
        count += hist[k];
        if (count > target) {
            hi = k;
            break;
        }
    }
    // An empty counted region (an image no wider or higher than twice the
    // mask) is read as a region without edges: lowest 0.
    int lowest = 0;
    while (lowest < kOne && hist[lowest] == 0) ++lowest;
    if (hist[lowest] == 0) lowest = 0;
    *high = static_cast<unsigned short>(hi);
    *low = static_cast<unsigned short>(static_cast<int>((hi + lowest) * 0.5));
}

// Marks one connected path from a seed. Returns 0 when the seed was already marked and 1
// otherwise. At a fork one branch is taken; another is picked up only by a walk from a different
// seed.
int ImageKx::trace(int row, int col, int low, int channel) {
    unsigned short PixelKx::* m = kPix[channel & 3];
    if (rows[row][col].*m != 0) return 0;
    rows[row][col].*m = kOne;
    // Each step goes to the first unmarked neighbour (rows -1..1 outer,
    // columns -1..1 inner) at or above low, and the walk ends where there is
    // none: a marked neighbour is passed over, a newly marked one ends the
    // search at this pixel. Walking instead of recursing keeps a long edge
    // off the thread's stack.
    for (;;) {
        bool moved = false;
        for (int dr = -1; dr <= 1 && !moved; ++dr)
            for (int dc = -1; dc <= 1 && !moved; ++dc) {
                if (dr == 0 && dc == 0) continue;
                int r = row + dr, c = col + dc;
                if (!range(r, c) || canny_mag->rows[r][c].*m < low) continue;
                if (rows[r][c].*m != 0) continue;
                // Marking before moving on guarantees an end, since each step uses up an unmarked
                // pixel.
                rows[r][c].*m = kOne;
                row = r;
                col = c;
                moved = true;
            }
        if (!moved) return 1;
    }
}
