// Helpers of the Brisane effect that its looks do not call: single points,
// Catmull-Rom resampling and the emphasis colour space of the trail effects.
#include "BrisaneHelpers.h"

#include <algorithm>
#include <cmath>

#include "Brisane.h"
#include "BrisaneParticles.h"
#include "FlowTrail.h"

namespace {

// The trail effects' emphasis curve in full: its power step runs to 100.
constexpr double kEmphasisCap = 100.0;

// Weights just above a half are raised by one so that a full weight of
// 0x7fff blends to exactly the colour. A weight outside 0..0x7fff (a scale
// above 1, say) is held at its end first: the blend is only defined inside.
int rounded_weight(int w) {
    w = std::clamp(w, 0, 0x7fff);
    return w > 0x4000 ? w + 1 : w;
}

}  // namespace

void part_anti_aliased_point(ImageKx* image, int width, int height, int x, int y, int red, int green, int blue,
                             int alpha, int first_row, int last_row) {
    if (!image || x < 0 || x >= width || y < first_row || y > last_row || y < 0 || y >= height) return;
    part_blend(image->rows[y][x], red, green, blue, rounded_weight(alpha));
}

void part_anti_aliased_point_os(ImageKx* image, int width, int height, int x, int y, int red, int green, int blue,
                                int alpha, float scale, int first_row, int last_row) {
    // Held in float first: a large (or not-a-number) scale must not overflow
    // the conversion.
    float w = alpha * scale;
    w = w > 0 ? std::min(w, 32767.0f) : 0.0f;
    part_anti_aliased_point(image, width, height, x, y, red, green, blue, static_cast<int>(w), first_row, last_row);
}

int catrom(const float* xs, const float* ys, int n, float* out_x, float* out_y, int m) {
    if (!xs || !ys || !out_x || !out_y || n < 1 || m < 1) return 0;
    auto at = [n](const float* v, int k) { return static_cast<double>(v[std::clamp(k, 0, n - 1)]); };
    auto spline = [](double p0, double p1, double p2, double p3, double u) {
        return 0.5 * (2 * p1 + (p2 - p0) * u + (2 * p0 - 5 * p1 + 4 * p2 - p3) * u * u +
                      (3 * p1 - p0 - 3 * p2 + p3) * u * u * u);
    };
    // The divisor just above m - 1 keeps the last parameter inside the
    // last segment.
    for (int i = 0; i < m; ++i) {
        double t = i * static_cast<double>(n - 1) / (m - 0.99999);
        int k = static_cast<int>(std::floor(t));
        double u = t - k;
        out_x[i] = static_cast<float>(spline(at(xs, k - 1), at(xs, k), at(xs, k + 1), at(xs, k + 2), u));
        out_y[i] = static_cast<float>(spline(at(ys, k - 1), at(ys, k), at(ys, k + 1), at(ys, k + 2), u));
    }
    return m;
}

void Brisane::convert_float_to_yuv(image_data* from, image_data* to, double emphasis) {
    if (from && to) flow_trail_to_yuv(from, to, emphasis, kEmphasisCap);
}

void Brisane::convert_yuv_to_float(image_data* from, image_data* to, double emphasis) {
    if (from && to) flow_trail_from_yuv(from, to, emphasis, kEmphasisCap);
}
