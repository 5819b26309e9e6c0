// Quolt's trails: every keyed grid pixel traced back through the ring of
// flow fields, one field a pass, each step drawn as an anti-aliased line
// (a Hermite curve for long steps) in the pixel's colour, fading with age;
// then obscured, blurred and composited. Also the flow-vector overlay.
#include "Quolt.h"

#include "graphicslib_geometry.h"
#include "graphicslib_raster_graphics.h"
#include "imagelib_resample.h"
#include "noiselib.h"
#include "vecmath.h"

#include <GL/gl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr double kCanvasAspect = 1.33;
constexpr int kCanvas16Bit = 1;
constexpr double kFullScale15 = 32767.0;
constexpr double kKeyScale = 65535.0;
// Steps shorter than this are drawn straight; longer ones get a Hermite
// curve with one vertex a pixel of length.
constexpr double kCurveMinLength = 2.0;
constexpr unsigned kAllChannels = 0xf;
constexpr unsigned kAlphaChannel = 8;
constexpr int kVectorGrid = 10;  // overlay arrows at every tenth pixel
constexpr float kArrowSize = 0.15f;
constexpr float kArrowBack = 10.0f;
constexpr float kArrowHalfWidth = 6.0f;
constexpr float kArrowMinLength = 0.000001f;

// Pixel (x, y) of a float image: its first channel.
inline float* fpix(image_data* img, int x, int y) {
    return reinterpret_cast<float*>(static_cast<uint8_t*>(img->data) + static_cast<size_t>(y) * img->row_bytes) +
           static_cast<size_t>(x) * img->channels;
}

inline const float* fpix(const float* base, int row_floats, int channels, int x, int y) {
    return base + static_cast<size_t>(y) * row_floats + static_cast<size_t>(x) * channels;
}

void free_image(image_data*& img) {
    if (img) image_data_delete(img);
    img = nullptr;
}

}  // namespace

void Quolt::show_nice_curves_please(int w, int h) {
    RasterGraphics& g = *graphics;
    // Every drawing jitters its sub-samples as the first one did: a frame's
    // trails must not depend on how many frames were drawn before it, or a
    // frame rendered again would come out another way.
    if (jitter_start && g.generator) *g.generator = *jitter_start;
    g.create_canvas(w, h, kCanvasAspect, kCanvas16Bit);
    // One band of the render a host worker: the picture is the same for any
    // count.
    g.set_band_count(kx_fork_threads());
    double clear[4] = {0, 0, 0, 0};
    g.colour_alpha(clear);
    g.fill_canvas();
    g.line_width(0);
    g.begin_DC_2D_map(true);
    g.begin_filled_graphics_frame();

    const int s = shutter_size();
    pass_step = std::max(1, step_over.value);
    pass_newest = ring.fields() - 1;
    int passes = pass_newest < s ? pass_newest : s;
    pass_age_step = passes > 0 ? 1.0 / passes : 0.0;
    pass_oldest = pass_newest < s ? 0 : pass_newest - s;
    pass_current = pass_newest;
    pass_age = 0;
    trail_maker.width = w;
    trail_maker.height = h;
    trail_maker.transparency = transparency.value / 100.0;
    trail_maker.fade = fade_rate.value;
    trail_maker.age_step = pass_age_step;
    trail_steps = 0;
    // Every drawing's first pass writes the points the later ones read.
    image_data* pos = quolt_kept_image(trail_pos, w, h, 2, IMAGE_TYPE_FLOAT);
    image_data* vel = quolt_kept_image(trail_vel, w, h, 2, IMAGE_TYPE_FLOAT);
    pass_pos = pos && vel ? fpix(pos, 0, 0) : nullptr;
    pass_vel = pos && vel ? fpix(vel, 0, 0) : nullptr;
    pass_groups = (h + kQuoltTraceRows - 1) / kQuoltTraceRows;
    while (pass_current > pass_oldest && pass_pos && pass_vel) {
        image_data* prev = ring.field(pass_current - 1);
        image_data* cur = ring.field(pass_current);
        // The ring is emptied when the frame size changes; a field of
        // another size would end the trails there.
        if (!prev || !cur || prev->width != w || prev->height != h || cur->width != w || cur->height != h) break;
        pass_prev = fpix(prev, 0, 0);
        pass_cur = fpix(cur, 0, 0);
        // The lines of each group of rows go to a batch of the group's own;
        // the batches join the store in group order, which is row order, so
        // the store never depends on the order the workers finish in.
        g.begin_line_batches(pass_groups, &trail_maker);
        pass_next_group = 0;
        MultiProcess(&Quolt::mp_drawing, pass_groups);
        g.end_line_batches();
        pass_age += 1;
        pass_current -= 1;
    }
    g.end_DC_2D_map();
    g.end_filled_graphics_frame();

    image_data* canvas = g.get_canvas();
    image_data* a = quolt_kept_image(post_a, w, h, 4, IMAGE_TYPE_U16);
    image_data* b = quolt_kept_image(post_b, w, h, 4, IMAGE_TYPE_U16);
    if (!canvas || !a || !b) return;

    if (obscure.value && obscure_clip.image) {
        image_data* o = from_KxImage(obscure_clip.image);
        image_data* red = o ? image_data_copy(o) : nullptr;
        if (o && red) {
            int map[4] = {-1, -1, -1, 1};
            image_data_copy_channels_and_permute(red, o, map, 4);
            if (obscurity.value < 0) {
                image_data_fill_norm(a, 1.0);
                image_subtract(a, o);
                image_multiply(a, -obscurity.value, kAlphaChannel);
                image_multiply_norm(canvas, a);
            } else {
                image_multiply(o, obscurity.value, kAlphaChannel);
                image_multiply_norm(canvas, o);
            }
        }
        free_image(red);
        free_image(o);
    }

    if (blur.value > 0 && use_blur.value) {
        if (!image_gaussian_blur(canvas, a, blur.value, blur.value, kAllChannels)) {
            std::fprintf(stderr, "image_gaussian_blur() failed!\n");
            image_data_zero(a);
        }
    } else {
        image_data_copy(canvas, a);
    }

    image_data* back = nullptr;
    if (composite.value && background.image)
        back = quolt_kept_image(post_back, background.image->width, background.image->height, 4, IMAGE_TYPE_U16);
    if (back && from_KxImage(back, background.image))
        image_composite_porterduff(b, a, 1, back, true, -1, -1, -1, -1);
    else
        image_data_copy(a, b);

    to_KxImage(b, result.image);
}

void Quolt::mp_drawing(int, int) {
    // Trails bunch in a few rows (a bright title, a lit edge): each worker
    // takes the next group of rows still to trace, whatever its band.
    for (int group; (group = pass_next_group.fetch_add(1)) < pass_groups;) {
        int first_row = group * kQuoltTraceRows;
        trace_rows(first_row, std::min(first_row + kQuoltTraceRows, height) - 1, graphics->line_batch(group));
    }
}

namespace {

// Where a step from p0 by d ends: the end stays where a 2x2 cell of the
// field lies under it; a frame one pixel across has only its one column or
// row, which stands in for both sides of the cell.
void trail_step_end(const Vector3 p0, const Vector3 d, int w, int h, Vector3 p1) {
    Vector3_Add(p1, p0, d);
    p1[0] = std::min(std::max(p1[0], 0.0), static_cast<double>(std::max(w - 2, 0)));
    p1[1] = std::min(std::max(p1[1], 0.0), static_cast<double>(std::max(h - 2, 0)));
}

}  // namespace

int QuoltTrailMaker::make_line(const void* data, std::vector<double>& line, bool colour) const {
    QuoltTrailStep step;
    std::memcpy(&step, data, sizeof step);
    Vector3 p0, d, p1, d1;
    Vector3_Set(p0, step.p0[0], step.p0[1], 0);
    Vector3_Set(d, step.d[0], step.d[1], 0);
    Vector3_Set(d1, step.d1[0], step.d1[1], 0);
    trail_step_end(p0, d, width, height, p1);
    const double r = step.rgba[0] / kFullScale15, g = step.rgba[1] / kFullScale15, b = step.rgba[2] / kFullScale15;
    const double a = step.rgba[3] / kFullScale15;
    const double lum = ((5 * step.rgba[0] + 8 * step.rgba[1] + 3 * step.rgba[2]) >> 4) / kFullScale15;
    const double f0 = 1.0 - step.age * age_step;
    const double f1 = 1.0 - (step.age + 1) * age_step;
    const double dist = Geom_Distance_Between_Points(p0, p1);
    line.clear();
    auto vertex = [&line](double vr, double vg, double vb, double va, double vx, double vy) {
        for (double value : {vr, vg, vb, va, vx, vy, 0.0}) line.push_back(value);
    };
    if (dist > 0 && dist < kCurveMinLength) {
        vertex(r, g, b, a * transparency * lum * f0 * f0, p0[0], p0[1]);
        vertex(r, g, b, colour ? a * std::max(std::pow(f1, fade), 0.0) * transparency * lum : 0, p1[0], p1[1]);
    } else if (dist >= kCurveMinLength) {
        int k = static_cast<int>(dist);
        for (int i = 0; i <= k; ++i) {
            double s = static_cast<double>(i) / k;
            Vector3 v;
            Hermite_Interpolate(p0, d, p1, d1, s, v);
            double alpha =
                colour ? std::min(1.0, std::pow(transparency * (f0 - (static_cast<double>(i) / (k + 1)) * age_step), fade)) : 0;
            vertex(r, g, b, a * alpha * lum, v[0], v[1]);
        }
    }
    return static_cast<int>(line.size() / 7);
}

void Quolt::trace_rows(int first_row, int last_row, LineBatch* batch) {
    const int w = width, h = height;
    const int flow_row = w * 4;  // the ring's fields are w x h, four floats a pixel
    const int trail_row = w * 2;
    const bool first_pass = pass_current == pass_newest;
    const double low = lum_low.value * kKeyScale, high = lum_high.value * kKeyScale;
    ImageKx* in = input.image;
    if (!batch) return;
    long steps = 0;

    // The rows sampled are every pass_step-th row of the frame, wherever
    // the band starts.
    const int first_sampled = (first_row + pass_step - 1) / pass_step * pass_step;
    for (int y = first_sampled; y <= last_row; y += pass_step) {
        for (int x = 0; x < w; x += pass_step) {
            // The step's start and its displacement are floats (a grid
            // pixel, or the trail's stored end and displacement), kept as
            // such for the line to be made again from.
            QuoltTrailStep step;
            float* pos = pass_pos + static_cast<size_t>(y) * trail_row + static_cast<size_t>(x) * 2;
            float* vel = pass_vel + static_cast<size_t>(y) * trail_row + static_cast<size_t>(x) * 2;
            if (first_pass) {
                const float* f = fpix(pass_prev, flow_row, 4, x, y);
                step.p0[0] = static_cast<float>(x), step.p0[1] = static_cast<float>(y);
                step.d[0] = f[2], step.d[1] = f[3];
            } else {
                step.p0[0] = pos[0], step.p0[1] = pos[1];
                step.d[0] = vel[0], step.d[1] = vel[1];
            }
            Vector3 p0, d, p1;
            Vector3_Set(p0, step.p0[0], step.p0[1], 0);
            Vector3_Set(d, step.d[0], step.d[1], 0);
            trail_step_end(p0, d, w, h, p1);

            int ix = static_cast<int>(p1[0]), iy = static_cast<int>(p1[1]);
            int ix1 = std::min(ix + 1, w - 1), iy1 = std::min(iy + 1, h - 1);
            double fx = p1[0] - ix, fy = p1[1] - iy;
            const float* c00 = fpix(pass_cur, flow_row, 4, ix, iy);
            const float* c10 = fpix(pass_cur, flow_row, 4, ix1, iy);
            const float* c01 = fpix(pass_cur, flow_row, 4, ix, iy1);
            const float* c11 = fpix(pass_cur, flow_row, 4, ix1, iy1);
            for (int k = 0; k < 2; ++k)
                step.d1[k] = ((1 - fx) * c00[2 + k] + fx * c10[2 + k]) * (1 - fy) + ((1 - fx) * c01[2 + k] + fx * c11[2 + k]) * fy;

            const uint16_t* mp = reinterpret_cast<const uint16_t*>(static_cast<const uint8_t*>(matte->data) +
                                                                   static_cast<size_t>(y) * matte->row_bytes) +
                                 static_cast<size_t>(x) * matte->channels;
            double m = mp[0];
            // A step of no length draws nothing.
            if (low < m && m < high && in && Geom_Distance_Between_Points(p0, p1) > 0) {
                const PixelKx& px = in->rows[y][x];
                step.rgba[0] = px.r, step.rgba[1] = px.g, step.rgba[2] = px.b, step.rgba[3] = px.a;
                step.age = pass_age;
                // (A step the store has no room for fails the frame: its
                // block's allocation says so.)
                graphics->batch_made_line(*batch, &step, sizeof step);
                ++steps;
            }
            pos[0] = static_cast<float>(p1[0]);
            pos[1] = static_cast<float>(p1[1]);
            vel[0] = static_cast<float>(step.d1[0]);
            vel[1] = static_cast<float>(step.d1[1]);
        }
    }
    trail_steps += steps;
}

void Quolt::RenderOverlay() {
    BeginRender();
    image_data* field = loop ? loop->flowfield : nullptr;
    if (hook.sd_mode == 2 && field && hook.sd_showvectors && width > 0 && height > 0 &&
        field->type == IMAGE_TYPE_FLOAT && field->channels >= 4) {
        float sx = static_cast<float>(view_width) / width;
        float sy = static_cast<float>(view_height) / height;
        for (int y = 0; y < field->height; y += kVectorGrid) {
            for (int x = 0; x < field->width; x += kVectorGrid) {
                const float* f = fpix(field, x, y);
                if ((hook.sd_showvectors & 1) && (f[0] != 0 || f[1] != 0)) {
                    SetColour(65535, 10000, 10000, 65535);
                    draw_arrow_line(x * sx, y * sy, (x + f[0]) * sx, (y + f[1]) * sy, kArrowSize);
                }
                if ((hook.sd_showvectors & 2) && (f[2] != 0 || f[3] != 0)) {
                    SetColour(10000, 65535, 10000, 65535);
                    draw_arrow_line(x * sx, y * sy, (x + f[2]) * sx, (y + f[3]) * sy, kArrowSize);
                }
            }
        }
    }
    EndRender();
}

void Quolt::draw_arrow_line(float x0, float y0, float x1, float y1, float size) {
    float dx = x1 - x0, dy = y1 - y0;
    float len = std::sqrt(dx * dx + dy * dy);
    float ux = dx, uy = dy;
    if (len > kArrowMinLength) {
        ux = dx / len;
        uy = dy / len;
    }
    float b = kArrowBack * size, w = kArrowHalfWidth * size;
    DrawLine(x0, y0, x1, y1);
    DrawLine(x1 - b * ux - w * uy, y1 - b * uy + w * ux, x1, y1);
    DrawLine(x1, y1, x1 - b * ux + w * uy, y1 - b * uy - w * ux);
}
