// Gaussian blurs of the framework image.
#include "KxBlur.h"

#include "KxBands.h"
#include "KxImage.h"

#include "KxCallbacks.h"
#include "kx_heap.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

const char* const kBlurSource = "Library/KxBlur";

constexpr int kOne = 32767;  // 1.0 on the 15-bit scale
constexpr int kChannels = 4;

// The exact kernel's taps always add up to 1 << kKernelShift.
constexpr int kKernelShift = 16;
constexpr int kKernelTotal = 1 << kKernelShift;
constexpr float kMinRadius = 0.01f;

// Box approximation: the fractional radius mixes two integer radii in tenths
// of 1024, and a fraction this small is treated as none.
constexpr int kBoxPasses = 3;
constexpr int kBoxMixOne = 1024;
constexpr int kBoxMixShift = 10;
constexpr double kBoxMinFraction = 0.01;

inline unsigned short& chan(PixelKx& p, int c) {
    switch (c) {
    case 0: return p.r;
    case 1: return p.g;
    case 2: return p.b;
    default: return p.a;
    }
}

// The recursive filters have unit gain, but their double arithmetic leaves a
// flat area a hair below its level about half the time (32766.99999999995);
// plain truncation would then take one level off it. The slack is far below
// anything the filters resolve.
constexpr double kTruncationSlack = 1e-6;

inline unsigned short clamp_out(double v) {
    v += kTruncationSlack;
    return static_cast<unsigned short>(v < 0.0 ? 0 : v > kOne ? kOne : static_cast<int>(v));
}

// Sample j of line `line`: a row for the horizontal workers, a column for the
// vertical ones.
template <bool Vertical>
inline PixelKx& sample(PixelKx** rows, int line, int j) {
    return Vertical ? rows[j][line] : rows[line][j];
}

template <bool Vertical>
inline int line_length(const ImageKx& img) {
    return Vertical ? img.height : img.width;
}

// One-channel workers clip their range to the four channels, so a channel
// number outside 0..3 changes nothing.
inline int range_first(const ImageKx& img) { return std::max(img.first_channel, 0); }
inline int range_end(const ImageKx& img) { return std::min(img.end_channel, kChannels); }

// Which channels a worker of each kind filters.
enum WorkerKind { kRange = 1, kThree = 3, kFour = 4 };

// ---------------------------------------------------------------------------
// Young and van Vliet

struct VlCoeffs {
    double B, b0, b1, b2, b3;
    int pad;
};

VlCoeffs vl_coeffs(double sigma) {
    double q;
    if (sigma >= 2.5)
        q = 0.98711 * sigma - 0.96330;
    else if (sigma >= 0.5)
        q = 3.97156 - 4.14554 * std::sqrt(1.0 - 0.26891 * sigma);
    else
        q = 2.0 * sigma * 0.3834085807;
    VlCoeffs k;
    double q2 = q * q, q3 = q2 * q;
    k.b0 = 1.57825 + 2.44413 * q + 1.4281 * q2 + 0.422205 * q3;
    k.b1 = 2.44413 * q + 2.85619 * q2 + 1.26661 * q3;
    k.b2 = -(1.4281 * q2 + 1.26661 * q3);
    k.b3 = 0.422205 * q3;
    k.B = 1.0 - (k.b1 + k.b2 + k.b3) / k.b0;
    k.pad = static_cast<int>(sigma) + 4;
    return k;
}

// Both passes start from zero; the padding of edge copies (p before, 2p
// after) absorbs most of that start-up, though a constant line still darkens
// a little at its ends. Samples are `stride` doubles apart, NCH of them
// filtered. The channels advance together, one sample at a time, so that
// their independent recursions overlap instead of each waiting on its own
// division; every sample is computed by the same expression as before.
template <int NCH>
void vl_filter(const VlCoeffs& k, const double* x, double* w, double* y, int L, int stride) {
    for (int i = 0; i < 3 && i < L; ++i)
        for (int c = 0; c < NCH; ++c) w[i * stride + c] = 0.0;
    for (int i = 3; i < L; ++i)
        for (int c = 0; c < NCH; ++c)
            w[i * stride + c] = k.B * x[i * stride + c] +
                                (k.b1 * w[(i - 1) * stride + c] + k.b2 * w[(i - 2) * stride + c] +
                                 k.b3 * w[(i - 3) * stride + c]) /
                                    k.b0;
    for (int i = L - 1; i >= L - 3 && i >= 0; --i)
        for (int c = 0; c < NCH; ++c) y[i * stride + c] = 0.0;
    for (int i = L - 4; i >= 0; --i)
        for (int c = 0; c < NCH; ++c)
            y[i * stride + c] = k.B * w[i * stride + c] +
                                (k.b1 * y[(i + 1) * stride + c] + k.b2 * y[(i + 2) * stride + c] +
                                 k.b3 * y[(i + 3) * stride + c]) /
                                    k.b0;
}

template <bool Vertical, int Kind>
void vl_worker(ImageKx& img, int first, int last) {
    if (img.AbortRender()) return;
    PixelKx** in = img.blur_src->rows;
    PixelKx** out = img.rows;
    const int n = line_length<Vertical>(img);
    if (n <= 0) return;
    const VlCoeffs k = vl_coeffs(img.sigma);
    const int p = k.pad;
    const int L = 3 * p + n;
    const int stride = Kind == kRange ? 1 : kChannels;
    const size_t line = static_cast<size_t>(L) * stride;
    double* x = static_cast<double*>(kx_malloc(3 * line * sizeof(double), kBlurSource, __LINE__));
    if (!x) return;  // no scratch: the band keeps its values
    double* w = x + line;
    double* y = w + line;
    for (int l = first; l <= last; ++l) {
        if (img.AbortRender()) break;
        if constexpr (Kind == kRange) {
            for (int c = range_first(img); c < range_end(img); ++c) {
                for (int i = 0; i < L; ++i) {
                    int j = std::clamp(i - p, 0, n - 1);
                    x[i] = chan(sample<Vertical>(in, l, j), c);
                }
                vl_filter<1>(k, x, w, y, L, 1);
                for (int j = 0; j < n; ++j) chan(sample<Vertical>(out, l, j), c) = clamp_out(y[p + j]);
            }
        } else {
            for (int i = 0; i < L; ++i) {
                const PixelKx& s = sample<Vertical>(in, l, std::clamp(i - p, 0, n - 1));
                double* d = x + static_cast<size_t>(i) * kChannels;
                d[0] = s.r;
                d[1] = s.g;
                d[2] = s.b;
                d[3] = s.a;
            }
            vl_filter<Kind>(k, x, w, y, L, kChannels);
            for (int j = 0; j < n; ++j) {
                PixelKx& o = sample<Vertical>(out, l, j);
                const double* d = y + static_cast<size_t>(p + j) * kChannels;
                o.r = clamp_out(d[0]);
                o.g = clamp_out(d[1]);
                o.b = clamp_out(d[2]);
                if constexpr (Kind == kFour) o.a = clamp_out(d[3]);
            }
        }
    }
    kx_free(x, kBlurSource, __LINE__);
}

// ---------------------------------------------------------------------------
// Deriche

// x: n input samples, y: causal, z: anticausal, `stride` doubles apart.
// Before the line the input repeats x[0] and the causal output is at its
// steady state for it (the bc terms); after the line likewise with x[n-1]
// (the ba terms). Written for any n, so lines shorter than the filter's
// order are filtered too.
void deriche_filter(const ImageKx& img, const double* x, double* y, double* z, int n, int stride, int nch) {
    const double* N = img.deriche_n;
    const double* M = img.deriche_m;
    const double* D = img.deriche_d;
    const double* BC = img.deriche_bc;
    const double* BA = img.deriche_ba;
    for (int c = 0; c < nch; ++c) {
        auto X = [&](int i) { return x[std::clamp(i, 0, n - 1) * stride + c]; };
        const double x0 = X(0), xn = X(n - 1);
        for (int i = 0; i < n; ++i) {
            double v = N[0] * X(i) + N[1] * X(i - 1) + N[2] * X(i - 2) + N[3] * X(i - 3);
            for (int t = 1; t <= 4; ++t) v -= i - t >= 0 ? D[t] * y[(i - t) * stride + c] : BC[t] * x0;
            y[i * stride + c] = v;
        }
        for (int i = n - 1; i >= 0; --i) {
            double v = M[1] * X(i + 1) + M[2] * X(i + 2) + M[3] * X(i + 3) + M[4] * X(i + 4);
            for (int t = 1; t <= 4; ++t) v -= i + t < n ? D[t] * z[(i + t) * stride + c] : BA[t] * xn;
            z[i * stride + c] = v;
        }
    }
}

template <bool Vertical, int Kind>
void deriche_worker(ImageKx& img, int first, int last) {
    if (img.AbortRender()) return;
    PixelKx** in = img.blur_src->rows;
    PixelKx** out = img.rows;
    const int n = line_length<Vertical>(img);
    if (n <= 0) return;
    const int stride = Kind == kRange ? 1 : kChannels;
    const size_t line = static_cast<size_t>(n) * stride;
    double* x = static_cast<double*>(kx_malloc(3 * line * sizeof(double), kBlurSource, __LINE__));
    if (!x) return;
    double* y = x + line;
    double* z = y + line;
    for (int l = first; l <= last; ++l) {
        if (img.AbortRender()) break;
        if constexpr (Kind == kRange) {
            for (int c = range_first(img); c < range_end(img); ++c) {
                for (int j = 0; j < n; ++j) x[j] = chan(sample<Vertical>(in, l, j), c);
                deriche_filter(img, x, y, z, n, 1, 1);
                for (int j = 0; j < n; ++j) chan(sample<Vertical>(out, l, j), c) = clamp_out(y[j] + z[j]);
            }
        } else {
            for (int j = 0; j < n; ++j) {
                const PixelKx& s = sample<Vertical>(in, l, j);
                double* d = x + static_cast<size_t>(j) * kChannels;
                d[0] = s.r;
                d[1] = s.g;
                d[2] = s.b;
                d[3] = s.a;
            }
            deriche_filter(img, x, y, z, n, kChannels, Kind);
            for (int j = 0; j < n; ++j) {
                PixelKx& o = sample<Vertical>(out, l, j);
                const size_t b = static_cast<size_t>(j) * kChannels;
                o.r = clamp_out(y[b] + z[b]);
                o.g = clamp_out(y[b + 1] + z[b + 1]);
                o.b = clamp_out(y[b + 2] + z[b + 2]);
                if constexpr (Kind == kFour) o.a = clamp_out(y[b + 3] + z[b + 3]);
            }
        }
    }
    kx_free(x, kBlurSource, __LINE__);
}

// ---------------------------------------------------------------------------
// Box approximation

// One box pass with clamped indices, by a running sum.
void box_pass(int r, int n, const int* in, int* out) {
    const int window = 2 * r + 1;
    int sum = r * in[0];
    for (int t = 0; t <= r; ++t) sum += in[t];
    for (int j = 0; j < n; ++j) {
        out[j] = sum / window;
        sum += in[std::min(j + r + 1, n - 1)] - in[std::max(j - r, 0)];
    }
}

inline int box_radius_for(int radius, int n) { return std::max(0, std::min(radius, n / 2)); }

template <bool Vertical, int Kind>
void box_worker(ImageKx& img, int first, int last) {
    if (img.AbortRender()) return;
    PixelKx** in = img.blur_src->rows;
    PixelKx** out = img.rows;
    const int n = line_length<Vertical>(img);
    if (n <= 0) return;
    const double r = std::min(img.box_radius, static_cast<double>(n / 2));
    const int r0 = static_cast<int>(std::floor(static_cast<float>(r)));
    const double frac = r - r0;
    const int f = static_cast<int>(frac * kBoxMixOne + 0.5);
    const int g = kBoxMixOne - f;
    const bool mix = frac > kBoxMinFraction;
    const int ra = std::min(r0, n - 1);
    // Per channel: the line, the first result, and a second copy of the line
    // for the second radius (the passes overwrite their input).
    const int nch = Kind == kRange ? 1 : Kind;
    const size_t nn = static_cast<size_t>(n);
    int* buf = static_cast<int*>(kx_malloc(3 * nch * nn * sizeof(int), kBlurSource, __LINE__));
    if (!buf) return;
    int* lineA[kChannels];
    int* outA[kChannels];
    int* lineB[kChannels];
    for (int c = 0; c < nch; ++c) {
        lineA[c] = buf + (3 * c) * nn;
        outA[c] = buf + (3 * c + 1) * nn;
        lineB[c] = buf + (3 * c + 2) * nn;
    }
    auto run = [&](int cfirst, int cend, int l) {
        // cfirst..cend are image channels; scratch slot s = c - cfirst.
        const int k = cend - cfirst;
        for (int s = 0; s < k; ++s) {
            for (int j = 0; j < n; ++j) lineA[s][j] = chan(sample<Vertical>(in, l, j), cfirst + s);
            if (mix) std::memcpy(lineB[s], lineA[s], nn * sizeof(int));
        }
        for (int s = 0; s < k; ++s) box_blur_passes_1(ra, kBoxPasses, n, lineA[s], outA[s]);
        if (mix)
            for (int s = 0; s < k; ++s) box_blur_passes_1(r0 + 1, kBoxPasses, n, lineB[s], lineA[s]);
        for (int s = 0; s < k; ++s)
            for (int j = 0; j < n; ++j) {
                int v = mix ? (g * outA[s][j] + f * lineA[s][j]) >> kBoxMixShift : outA[s][j];
                chan(sample<Vertical>(out, l, j), cfirst + s) = static_cast<unsigned short>(v);
            }
    };
    for (int l = first; l <= last; ++l) {
        if (img.AbortRender()) break;
        if constexpr (Kind == kRange) {
            for (int c = range_first(img); c < range_end(img); ++c) run(c, c + 1, l);
        } else {
            run(0, Kind, l);
        }
    }
    kx_free(buf, kBlurSource, __LINE__);
}

// ---------------------------------------------------------------------------
// Exact convolution

// Replaces (keep) or clears every row of img over src's extent before a
// one-channel blur, so that the other channels hold src's values or zeros.
void prepare_channel_rows(ImageKx& img, ImageKx* src, int keep) {
    if (!src) return;
    const int h = std::min(src->height, img.height);
    const size_t bytes = static_cast<size_t>(std::min(src->width, img.width)) * sizeof(PixelKx);
    for (int y = 0; y < h; ++y) {
        if (src == &img) {
            if (!keep) std::memset(img.rows[y], 0, bytes);
        } else if (keep) {
            std::memcpy(img.rows[y], src->rows[y], bytes);
        } else {
            std::memset(img.rows[y], 0, bytes);
        }
    }
}

// One exact pass over rows or columns of the channels [cfirst, cend), its
// lines split over the host's workers. A row, or a strip of adjacent columns,
// is first copied with its edge rule applied into the band's own scratch and
// then summed from there, so src may be img itself and no frame-sized copy is
// needed.
//
// The sums run on blocks of kBlockLanes samples side by side: 16 pixels of a
// row, or one row of a 16-column strip, all four channels. Every lane is one
// output sample summed over the taps exactly as written, so vectorising
// across the lanes changes no result. The sums are exact in 32-bit unsigned
// arithmetic: the taps are not negative and add up to 65536, so no sum
// exceeds 65536 x 65535 < 2^32. A tap whose sample falls outside the line
// with clamp zero is skipped; a zero in the scratch does the same.
constexpr int kBlockPixels = 16;
constexpr int kBlockLanes = kBlockPixels * kChannels;
constexpr int kVectorLanes = 8;
constexpr int kBlockVectors = kBlockLanes / kVectorLanes;

typedef uint32_t LanesU32 __attribute__((vector_size(kVectorLanes * sizeof(uint32_t))));
typedef uint16_t LanesU16 __attribute__((vector_size(kVectorLanes * sizeof(uint16_t))));

// sums[k] = sum over t of taps[t] x in[k + t x step], k < kBlockLanes.
__attribute__((target_clones("avx2", "default"))) void sum_block(const uint16_t* in, std::ptrdiff_t step,
                                                                 const uint32_t* taps, int size, uint32_t* sums) {
    LanesU32 acc[kBlockVectors] = {};
    for (int t = 0; t < size; ++t) {
        const uint16_t* p = in + t * step;
        const uint32_t w = taps[t];
        for (int v = 0; v < kBlockVectors; ++v) {
            LanesU16 s;
            std::memcpy(&s, p + v * kVectorLanes, sizeof s);
            acc[v] += __builtin_convertvector(s, LanesU32) * w;
        }
    }
    std::memcpy(sums, acc, sizeof acc);
}

struct ExactPass {
    ImageKx* img;
    ImageKx* from;
    const uint32_t* taps;
    int size, half, clamp, cfirst, cend, n;
    bool vertical, one_channel;
    std::atomic<bool> failed{false};

    // Sample j of the line as the edge rule sees it: null for a skipped tap.
    const PixelKx* at(int line, int j) const {
        if (j < 0 || j >= n) {
            if (!clamp) return nullptr;
            j = j < 0 ? 0 : n - 1;
        }
        return vertical ? &from->rows[j][line] : &from->rows[line][j];
    }

    void store(PixelKx& o, const uint32_t* sums) const {
        for (int c = cfirst; c < cend; ++c) {
            int v = static_cast<int>(sums[c] >> kKernelShift);
            // A one-channel result with its top bit set is taken as an
            // overshoot and saturated.
            if (one_channel && (v & 0x8000)) v = kOne;
            chan(o, c) = static_cast<unsigned short>(v);
        }
    }

    // A row padded by the edge rule: pixel p of the scratch is row pixel
    // p - half, and the last block may run past the row's end.
    void Row(int line, uint16_t* pad, uint32_t* sums) {
        const int padded = (n + kBlockPixels - 1) / kBlockPixels * kBlockPixels + size - 1;
        for (int p = 0; p < padded; ++p) {
            const PixelKx* s = at(line, p - half);
            uint16_t* d = pad + static_cast<std::size_t>(p) * kChannels;
            if (s) {
                d[0] = s->r, d[1] = s->g, d[2] = s->b, d[3] = s->a;
            } else {
                d[0] = d[1] = d[2] = d[3] = 0;
            }
        }
        PixelKx* out = img->rows[line];
        for (int i = 0; i < n; i += kBlockPixels) {
            sum_block(pad + static_cast<std::size_t>(i) * kChannels, kChannels, taps, size, sums);
            for (int k = 0; k < kBlockPixels && i + k < n; ++k) store(out[i + k], sums + k * kChannels);
        }
    }

    // Columns x0..x0+count-1 of every row, padded above and below by the
    // edge rule: row p of the scratch is image row p - half.
    void Strip(int x0, int count, uint16_t* pad, uint32_t* sums) {
        for (int p = 0; p < n + size - 1; ++p) {
            uint16_t* d = pad + static_cast<std::size_t>(p) * kBlockLanes;
            std::memset(d, 0, kBlockLanes * sizeof(uint16_t));
            for (int k = 0; k < count; ++k) {
                const PixelKx* s = at(x0 + k, p - half);
                if (!s) break;
                d[k * kChannels] = s->r, d[k * kChannels + 1] = s->g;
                d[k * kChannels + 2] = s->b, d[k * kChannels + 3] = s->a;
            }
        }
        for (int i = 0; i < n; ++i) {
            sum_block(pad + static_cast<std::size_t>(i) * kBlockLanes, kBlockLanes, taps, size, sums);
            PixelKx* out = img->rows[i] + x0;
            for (int k = 0; k < count; ++k) store(out[k], sums + k * kChannels);
        }
    }

    void Lines(int first, int last) {
        const std::size_t row_samples =
            (static_cast<std::size_t>(n) + kBlockPixels + size) * kChannels;
        const std::size_t strip_samples = (static_cast<std::size_t>(n) + size) * kBlockLanes;
        auto* pad = static_cast<uint16_t*>(
            kx_malloc((vertical ? strip_samples : row_samples) * sizeof(uint16_t), kBlurSource, __LINE__));
        if (!pad) {
            failed = true;
            return;
        }
        uint32_t sums[kBlockLanes];
        if (vertical) {
            for (int x0 = first; x0 <= last; x0 += kBlockPixels)
                Strip(x0, std::min(kBlockPixels, last - x0 + 1), pad, sums);
        } else {
            for (int l = first; l <= last; ++l) Row(l, pad, sums);
        }
        kx_free(pad, kBlurSource, __LINE__);
    }
};

// Allocation failures are told to the artist here, on the calling thread;
// lines whose band could not get its scratch stay as they were.
void exact_pass(ImageKx& img, float radius, int clamp, ImageKx* src, bool vertical, int cfirst, int cend,
                bool one_channel) {
    int size = 0, total = 0, shift = 0;
    int* taps = ImageKx::gaussian_kernel(radius, &size, &total, &shift);
    if (!taps) {
        char text[] = "Cannot allocate memory for gaussian kernel :-( \n";
        PrintError(text);
        return;
    }
    // The taps are never negative (see ExactPass).
    const uint32_t* utaps = reinterpret_cast<const uint32_t*>(taps);
    ExactPass pass{&img,  src ? src : &img, utaps, size, size / 2, clamp, cfirst,
                   cend,  vertical ? img.height : img.width, vertical, one_channel};
    const int lines = vertical ? img.width : img.height;
    // An empty line has no edge sample for the clamped taps to repeat.
    if (lines > 0 && pass.n > 0) kx_band_fork(&ExactPass::Lines, &pass, lines);
    kx_free(taps, kBlurSource, __LINE__);
    if (pass.failed) {
        char text[] = "Cannot allocate memory for gaussian blur lines :-( \n";
        PrintError(text);
    }
}

using BlurWorker = void (ImageKx::*)(int first, int last);

// Fast blur dispatch shared by the four-, three- and one-channel forms.
void fast_dispatch(ImageKx& img, float amount, ImageKx* src, int direction, BlurWorker horiz, BlurWorker vert) {
    img.sigma = static_cast<double>(amount) * 0.25 + 0.05;
    if (direction < 0 || direction > 2) return;
    // A worker reads its whole line into its own scratch before writing the
    // line back, and no two workers share a line, so a pass can read the
    // image it writes: no frame-sized copy is needed.
    img.blur_src = src ? src : &img;
    if (direction == 0) {
        img.MultiProcess(horiz, img.height);
    } else if (direction == 1) {
        img.MultiProcess(vert, img.width);
    } else {
        img.MultiProcess(horiz, img.height);
        // The vertical pass reads the horizontal result.
        img.blur_src = &img;
        img.MultiProcess(vert, img.width);
    }
    img.blur_src = src;
}

}  // namespace

// ---------------------------------------------------------------------------
// Fast blurs

void ImageKx::Fast_GaussianBlur(float amount, ImageKx* src, int direction, int alpha) {
    if (alpha)
        fast_dispatch(*this, amount, src, direction, &ImageKx::mp_vl_fgb_horiz_4, &ImageKx::mp_vl_fgb_vert_4);
    else
        fast_dispatch(*this, amount, src, direction, &ImageKx::mp_vl_fgb_horiz_3, &ImageKx::mp_vl_fgb_vert_3);
}

void ImageKx::Fast_GaussianBlur_Channel(float amount, ImageKx* src, int direction, int channel, int keep) {
    prepare_channel_rows(*this, src, keep);
    first_channel = channel;
    end_channel = channel + 1;
    fast_dispatch(*this, amount, src, direction, &ImageKx::mp_vl_fgb_horiz, &ImageKx::mp_vl_fgb_vert);
}

void ImageKx::mp_vl_fgb_horiz(int first, int last) { vl_worker<false, kRange>(*this, first, last); }
void ImageKx::mp_vl_fgb_horiz_4(int first, int last) { vl_worker<false, kFour>(*this, first, last); }
void ImageKx::mp_vl_fgb_horiz_3(int first, int last) { vl_worker<false, kThree>(*this, first, last); }
void ImageKx::mp_vl_fgb_vert(int first, int last) { vl_worker<true, kRange>(*this, first, last); }
void ImageKx::mp_vl_fgb_vert_4(int first, int last) { vl_worker<true, kFour>(*this, first, last); }
void ImageKx::mp_vl_fgb_vert_3(int first, int last) { vl_worker<true, kThree>(*this, first, last); }

// ---------------------------------------------------------------------------
// Exact blurs

int* ImageKx::gaussian_kernel(float radius, int* size, int* total, int* shift) {
    float r = radius < kMinRadius ? kMinRadius : radius;
    int a = static_cast<int>(std::ceil(r));
    int n = 2 * a + 1;
    int* taps = static_cast<int*>(kx_malloc(static_cast<size_t>(n) * sizeof(int), kBlurSource, __LINE__));
    if (!taps) return nullptr;
    // Twice the variance of a Gaussian whose deviation is a third of r.
    double c = (r / 3.0) * (2.0 * r / 3.0);
    float w[2 * 64 + 1];
    float* tmp = n <= static_cast<int>(sizeof(w) / sizeof(w[0])) ? w : new float[n];
    int count = 0;
    float sum = 0.0f;
    for (int i = 0; i < n; ++i) {
        double d = i - a;
        float e = std::exp(static_cast<float>(-(d * d) / c));
        float t = std::floor(static_cast<float>(static_cast<double>(e) * kKernelTotal));
        // Zero taps drop out; the rest stay symmetric about the peak.
        if (t != 0.0f) {
            tmp[count++] = t;
            sum += t;
        }
    }
    float scale = static_cast<float>(kKernelTotal) / sum;
    int newsum = 0;
    for (int i = 0; i < count; ++i) {
        taps[i] = static_cast<int>(tmp[i] * scale);
        newsum += taps[i];
    }
    // The rounding remainder goes to the middle, so the taps sum exactly.
    taps[count / 2] += kKernelTotal - newsum;
    if (tmp != w) delete[] tmp;
    *size = count;
    *total = kKernelTotal;
    *shift = kKernelShift;
    return taps;
}

void ImageKx::Exact_GaussianHoriz(float radius, int clamp, ImageKx* src, int alpha) {
    exact_pass(*this, radius, clamp, src, false, 0, alpha ? 4 : 3, false);
}

void ImageKx::Exact_GaussianVert(float radius, int clamp, ImageKx* src, int alpha) {
    exact_pass(*this, radius, clamp, src, true, 0, alpha ? 4 : 3, false);
}

void ImageKx::Exact_GaussianBlur(float radius, int clamp, ImageKx* src, int direction, int alpha) {
    switch (direction) {
    case 0: Exact_GaussianHoriz(radius, clamp, src, alpha); break;
    case 1: Exact_GaussianVert(radius, clamp, src, alpha); break;
    case 2:
        Exact_GaussianHoriz(radius, clamp, src, alpha);
        Exact_GaussianVert(radius, clamp, nullptr, alpha);
        break;
    default: break;
    }
}

void ImageKx::Exact_GaussianBlurHoriz_Channel(float radius, int clamp, ImageKx* src, int channel) {
    first_channel = channel;
    end_channel = channel + 1;
    exact_pass(*this, radius, clamp, src, false, range_first(*this), range_end(*this), true);
}

void ImageKx::Exact_GaussianBlurVert_Channel(float radius, int clamp, ImageKx* src, int channel) {
    first_channel = channel;
    end_channel = channel + 1;
    exact_pass(*this, radius, clamp, src, true, range_first(*this), range_end(*this), true);
}

void ImageKx::Exact_GaussianBlur_Channel(float radius, int clamp, ImageKx* src, int direction, int channel,
                                         int keep) {
    prepare_channel_rows(*this, src, keep);
    switch (direction) {
    case 0: Exact_GaussianBlurHoriz_Channel(radius, clamp, src, channel); break;
    case 1: Exact_GaussianBlurVert_Channel(radius, clamp, src, channel); break;
    case 2:
        Exact_GaussianBlurHoriz_Channel(radius, clamp, src, channel);
        Exact_GaussianBlurVert_Channel(radius, clamp, nullptr, channel);
        break;
    default: break;
    }
}

// ---------------------------------------------------------------------------
// Deriche

void ImageKx::make_coeffs(double sigma, double* n, double* m, double* d, double* d_copy, double* bc, double* ba) {
    const double s = 2.5066282749176025 * sigma;  // sqrt(2 pi) sigma
    const double a0 = 1.6803 / s, a1 = 3.735 / s, c0 = -0.6803 / s, c1 = -0.2598 / s;
    const double u0 = 1.783 / sigma, u1 = 1.723 / sigma, w0 = 0.6318 / sigma, w1 = 1.997 / sigma;
    const double cw0 = std::cos(w0), sw0 = std::sin(w0), cw1 = std::cos(w1), sw1 = std::sin(w1);
    n[0] = a0 + c0;
    n[1] = std::exp(-u1) * (c1 * sw1 - (2 * a0 + c0) * cw1) + std::exp(-u0) * (a1 * sw0 - (2 * c0 + a0) * cw0);
    n[2] = 2 * std::exp(-u0 - u1) * ((a0 + c0) * cw1 * cw0 - a1 * cw1 * sw0 - c1 * cw0 * sw1) +
           c0 * std::exp(-2 * u0) + a0 * std::exp(-2 * u1);
    n[3] = std::exp(-u1 - 2 * u0) * (c1 * sw1 - c0 * cw1) + std::exp(-u0 - 2 * u1) * (a1 * sw0 - a0 * cw0);
    n[4] = 0.0;
    d[0] = 0.0;
    d[1] = -2 * std::exp(-u1) * cw1 - 2 * std::exp(-u0) * cw0;
    d[2] = 4 * cw1 * cw0 * std::exp(-u0 - u1) + std::exp(-2 * u1) + std::exp(-2 * u0);
    d[3] = -2 * cw0 * std::exp(-u0 - 2 * u1) - 2 * cw1 * std::exp(-u1 - 2 * u0);
    d[4] = std::exp(-2 * u0 - 2 * u1);
    m[0] = 0.0;
    for (int i = 1; i < 5; ++i) m[i] = n[i] - n[0] * d[i];
    double sn = 0, sm = 0, sd = 0;
    for (int i = 0; i < 5; ++i) {
        d_copy[i] = d[i];
        sn += n[i];
        sm += m[i];
        sd += d[i];
    }
    // Unit gain for a constant line, split between the two directions.
    const double gn = sn / (1.0 + sd), gm = sm / (1.0 + sd), k = 1.0 / (gn + gm);
    for (int i = 0; i < 5; ++i) {
        bc[i] = d[i] * gn * k;
        ba[i] = d[i] * gm * k;
        n[i] *= k;
        m[i] *= k;
    }
}

void ImageKx::mp_fgb_horiz(int first, int last) { deriche_worker<false, kRange>(*this, first, last); }
void ImageKx::mp_fgb_horiz_4(int first, int last) { deriche_worker<false, kFour>(*this, first, last); }
void ImageKx::mp_fgb_horiz_3(int first, int last) { deriche_worker<false, kThree>(*this, first, last); }
void ImageKx::mp_fgb_vert(int first, int last) { deriche_worker<true, kRange>(*this, first, last); }
void ImageKx::mp_fgb_vert_4(int first, int last) { deriche_worker<true, kFour>(*this, first, last); }
void ImageKx::mp_fgb_vert_3(int first, int last) { deriche_worker<true, kThree>(*this, first, last); }

// ---------------------------------------------------------------------------
// Box approximation

void box_blur_passes_1(int radius, int passes, int n, int* in, int* out) {
    if (n <= 0) return;
    const int r = box_radius_for(radius, n);
    int* a = in;
    int* b = out;
    for (int p = 0; p < passes; ++p) {
        box_pass(r, n, a, b);
        std::swap(a, b);
    }
}

void box_blur_passes_3(int radius, int passes, int n, int* in_r, int* in_g, int* in_b, int* out_r, int* out_g,
                       int* out_b) {
    box_blur_passes_1(radius, passes, n, in_r, out_r);
    box_blur_passes_1(radius, passes, n, in_g, out_g);
    box_blur_passes_1(radius, passes, n, in_b, out_b);
}

void box_blur_passes_4(int radius, int passes, int n, int* in_r, int* in_g, int* in_b, int* in_a, int* out_r,
                       int* out_g, int* out_b, int* out_a) {
    box_blur_passes_3(radius, passes, n, in_r, in_g, in_b, out_r, out_g, out_b);
    box_blur_passes_1(radius, passes, n, in_a, out_a);
}

void ImageKx::mp_box_gauss_hor_4(int first, int last) { box_worker<false, kFour>(*this, first, last); }
void ImageKx::mp_box_gauss_hor_3(int first, int last) { box_worker<false, kThree>(*this, first, last); }
void ImageKx::mp_box_gauss_hor_1(int first, int last) { box_worker<false, kRange>(*this, first, last); }
void ImageKx::mp_box_gauss_vert_4(int first, int last) { box_worker<true, kFour>(*this, first, last); }
void ImageKx::mp_box_gauss_vert_3(int first, int last) { box_worker<true, kThree>(*this, first, last); }
void ImageKx::mp_box_gauss_vert_1(int first, int last) { box_worker<true, kRange>(*this, first, last); }
