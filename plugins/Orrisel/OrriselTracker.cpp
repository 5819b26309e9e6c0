// The light tracker: a luma template taken once around the light, matched
// exhaustively in a window around the last position, refined to a fraction
// of a pixel by a parabola through the neighbouring sums.
#include "Orrisel.h"

#include "kx_heap.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace {

// Positions (fractions of the frame) closer than this are the same: the
// light's position makes a round trip through the host's float percent.
constexpr double kSamePosition = 1e-5;

inline int luma(const PixelKx& p) { return (96 * p.r + 128 * p.g + 32 * p.b) >> 8; }

inline int luma_at(const ImageKx* img, int x, int y) {
    x = std::clamp(x, 0, img->width - 1);
    y = std::clamp(y, 0, img->height - 1);
    return luma(img->rows[y][x]);
}

int odd_at_least_3(double v) {
    int n = v < 3 ? 3 : static_cast<int>(std::min(v, 1e6));
    if (n < 3) n = 3;
    if (n % 2 == 0) ++n;
    return n;
}

}  // namespace

SimpleTracker::SimpleTracker() : size(-1), half(-1), templ(nullptr) {}

SimpleTracker::~SimpleTracker() {
    if (templ) kx_image_free(templ, __FILE__, __LINE__);
}

int SimpleTracker::set_template(const ImageKx* image, double u, double v, double radius) {
    if (!image || image->width <= 0 || image->height <= 0) return 0;
    const int W = image->width, H = image->height;
    const int n = odd_at_least_3(W * 2 * radius);
    if (!templ || n != size) {
        if (templ) kx_image_free(templ, __FILE__, __LINE__);
        templ = static_cast<uint16_t*>(kx_image_malloc(static_cast<size_t>(n) * n * sizeof(uint16_t), __FILE__,
                                                       __LINE__));
        if (!templ) {
            size = half = -1;
            return 0;
        }
        size = n;
        half = n / 2;
    }
    const int x0 = static_cast<int>((W - 1) * u + 0.5), y0 = static_cast<int>(0.5 + (H - 1) * v);
    for (int dy = -half; dy <= half; ++dy)
        for (int dx = -half; dx <= half; ++dx)
            templ[(dy + half) * size + dx + half] = static_cast<uint16_t>(luma_at(image, x0 + dx, y0 + dy));
    return 1;
}

int SimpleTracker::search(const ImageKx* image, double u, double v, double s, double& out_u, double& out_v) const {
    out_u = u;
    out_v = v;
    if (!image || !templ || size < 3 || half < 1 || image->width <= 0 || image->height <= 0) return 0;
    const int W = image->width, H = image->height;
    const int N = odd_at_least_3(size + W * 2 * s);
    const int k = N / 2;
    const int x0 = static_cast<int>((W - 1) * u + 0.5), y0 = static_cast<int>(0.5 + (H - 1) * v);

    auto sad = [&](int cx, int cy) {
        int32_t sum = 0;
        for (int dy = -half; dy <= half; ++dy) {
            const uint16_t* t = templ + (dy + half) * size + half;
            for (int dx = -half; dx <= half; ++dx) sum += std::abs(luma_at(image, cx + dx, cy + dy) - t[dx]);
        }
        return sum;
    };

    int bx = x0 - k, by = y0 - k;
    int32_t best = sad(bx, by);
    for (int y = y0 - k; y <= y0 + k; ++y)
        for (int x = x0 - k; x <= x0 + k; ++x) {
            int32_t d = sad(x, y);
            if (d <= best) best = d, bx = x, by = y;
        }
    bx = std::clamp(bx, 0, W - 1);
    by = std::clamp(by, 0, H - 1);

    auto refine = [](double b, int32_t s0, int32_t sl, int32_t sr) {
        double a = (static_cast<double>(sr) + sl - 2.0 * s0) * 0.5;
        if (std::fabs(static_cast<float>(a)) >= 1e-6f) return b - ((sr - s0) - a) / (2 * a);
        return b;
    };
    const double rx = refine(bx, best, sad(bx - 1, by), sad(bx + 1, by));
    const double ry = refine(by, best, sad(bx, by - 1), sad(bx, by + 1));
    out_u = W > 1 ? rx / (W - 1) : u;
    out_v = H > 1 ? ry / (H - 1) : v;
    return 1;
}

void Orrisel::track_light_position() {
    const double A = flare_aspect;
    double u = (light_x + A) / (2 * A), v = (light_y + 1) * 0.5;
    const ImageKx* image = use_track_clip_v && track.image ? track.image : input.image;
    if (retake_template) {
        tracker->set_template(image, u, v, 0.5 * track_template_radius);
        retake_template = 0;
        have_tracked = false;
    }
    // A re-render of the frame last tracked, with the light still where
    // that search put it, shows the same result: searching again from there
    // would walk the light on over a flat area at every re-render.
    double nu = tracked_u, nv = tracked_v;
    const bool same = have_tracked && frame == tracked_frame && std::fabs(u - tracked_u) < kSamePosition &&
                      std::fabs(v - tracked_v) < kSamePosition;
    if (!same) {
        tracker->search(image, u, v, 0.5 * track_search_size, nu, nv);
        have_tracked = true;
        tracked_frame = frame;
        tracked_u = nu;
        tracked_v = nv;
    }
    light_y = 2 * nv - 1;
    light_x = 2 * A * nu - A;
    light_pos.SetValue(frame, nu, nv);
}
