// Colour-difference planes, alpha planes and the Canny stage arrays.
#include "KxImage.h"

#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

const char* const kArraySource = "Library/KxColourDiff";

constexpr float kOne = 32767.0f;
constexpr float kInvOne = 1.0f / 32767.0f;

// Above this k the curve is steepened further by a power, up to k = 100.
constexpr float kPowerFrom = 50.0f;
constexpr float kPowerTo = 100.0f;
constexpr float kPowerStep = 0.03f;

inline float clamp01(float v) { return v < 0.0f ? 0.0f : v > 1.0f ? 1.0f : v; }

// The exponent rises from 1.0 at k = 50 to 2.5 at k = 100 and stays there, so the curve has no
// jump where the power sets in.
inline float curve_power(float k) { return (std::min(k, kPowerTo) - kPowerFrom) * kPowerStep + 1.0f; }

}  // namespace

float ImageKx::hyperb(float x, float k) {
    // Near k = 1 the divisor k - c approaches zero, so x goes back as it came, without the clamp
    // below.
    if (k - 1.0f < 0.001f) return x;
    float c = 1.0f / k;
    x = clamp01(x);
    // Maps 0 to 0 and 1 to 1; with k = 2, c is 0.5 and x = 0.5 gives (0.8 - 0.5) / 1.5 = 0.2.
    float y = (1.0f / ((1.0f - x) * (k - c) + c) - c) / (k - c);
    if (k > kPowerFrom) y = std::pow(y, curve_power(k));
    return y;
}

float ImageKx::invhyperb(float x, float k) {
    if (static_cast<double>(k) - 1.0 < 0.001) return x;
    x = clamp01(x);
    // hyperb applies the power last, so it has to be undone first.
    if (k > kPowerFrom) x = std::pow(x, 1.0f / curve_power(k));
    float c = 1.0f / k;
    return 1.0f - (1.0f / (x * (k - c) + c) - c) / (k - c);
}

void ImageKx::to_colour_diff(ImageKx* image, float* Y, float* P, float* Q, float k) {
    const int w = image->width;
    for (int y = 0; y < image->height; ++y) {
        const PixelKx* row = image->rows[y];
        for (int x = 0; x < w; ++x) {
            const float r = row[x].r * kInvOne, g = row[x].g * kInvOne, b = row[x].b * kInvOne;
            // Widened before the multiplication, so a large image cannot overflow int.
            const size_t i = static_cast<size_t>(y) * w + x;
            Y[i] = hyperb(0.299f * r + 0.587f * g + 0.114f * b, k);
            P[i] = 0.5f * r - 0.418688f * g - 0.081312f * b + 0.5f;
            // Unlike P, Q can leave 0..1: full blue alone gives 1.117689.
            Q[i] = -0.213267f * r - 0.418688f * g + 0.617689f * b + 0.5f;
        }
    }
}

void ImageKx::from_colour_diff(ImageKx* image, float* Y, float* P, float* Q, float k) {
    const int w = image->width;
    // Clamping comes before the cast, which could not hold a negative or oversized value; adding
    // 0.5 rounds to nearest.
    auto out = [](float v) { return static_cast<unsigned short>(static_cast<int>(clamp01(v) * kOne + 0.5f)); };
    for (int y = 0; y < image->height; ++y) {
        PixelKx* row = image->rows[y];
        for (int x = 0; x < w; ++x) {
            const size_t i = static_cast<size_t>(y) * w + x;
            const float l = invhyperb(Y[i], k);
            const float p = P[i] - 0.5f, q = Q[i] - 0.5f;
            row[x].r = out(l + 1.402f * p);
            // The luma factors here and for blue offset Q's weights, which sum to -0.014266
            // instead of zero: white has q = -0.014266, and 1.020408 - 0.020409 returns blue to
            // about 1.
            row[x].g = out(0.996036f * l - 0.714136f * p - 0.277836f * q);
            row[x].b = out(1.020408f * l + 1.430612f * q);
        }
    }
}

void ImageKx::get_alpha(ImageKx* image, float* A, float k) {
    const int w = image->width;
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < w; ++x) A[static_cast<size_t>(y) * w + x] = hyperb(image->rows[y][x].a / kOne, k);
}

void ImageKx::put_alpha(ImageKx* image, float* A, float k) {
    const int w = image->width;
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < w; ++x) {
            // invhyperb clamps only when k is above about 1.001; below that the plane's value
            // reaches the cast unchanged.
            int v = static_cast<int>(invhyperb(A[static_cast<size_t>(y) * w + x], k) * kOne + 0.5f);
            image->rows[y][x].a = static_cast<unsigned short>(v);
        }
}

ImageKx::floatCol** ImageKx::f2d(int rows, int cols) {
    if (rows < 0 || cols < 0) return nullptr;
    // One spare entry keeps the requested size above zero when rows is 0.
    auto** table = static_cast<floatCol**>(
        kx_calloc(static_cast<size_t>(rows) + 1, sizeof(floatCol*), kArraySource, __LINE__));
    if (!table) {
        std::fputs("Out of storage: F2D.\n", stderr);
        return nullptr;
    }
    for (int i = 0; i < rows; ++i) {
        table[i] = static_cast<floatCol*>(
            kx_calloc(static_cast<size_t>(cols) + 1, sizeof(floatCol), kArraySource, __LINE__));
        if (!table[i]) {
            std::fprintf(stderr, "Out of storage: F2D %d.\n", i);
            // Passing i frees just the rows allocated before the failure, and then the table.
            f2d_clean(table, i, cols);
            return nullptr;
        }
    }
    return table;
}

// rows must be the count given to f2d, since the table does not record it; a null array is
// ignored.
void ImageKx::f2d_clean(floatCol** array, int rows, int) {
    if (!array) return;
    for (int i = 0; i < rows; ++i) kx_free(array[i], kArraySource, __LINE__);
    kx_free(array, kArraySource, __LINE__);
}

void ImageKx::FourierFilter(float*, int, float, ImageKx*, bool, bool) {}
