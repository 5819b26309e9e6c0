// The shared flow set-up of the trail plug-ins.
#include "FlowTrail.h"

#include "FlowJob.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// The flow-field callbacks below have no status parameter, so they leave their word here for the
// effect to read after the loop has run. There is one buffer for the whole module, and each store
// or read that reports overwrites what stood in it. It must stay an array: the callers take its
// size with sizeof.
char flow_trail_status_text[kFlowTrailStatusSize];

namespace {

FlowLoopHook* hook_of(void* hook) { return static_cast<FlowLoopHook*>(hook); }

// Keeps `cache` at `into`'s size and fills it with frame n of `clip`; false
// when the host cannot give that frame or gives it at another size (the
// cache then holds no picture of frame n).
bool read_clip_frame(SourceKx* clip, ImageKx*& cache, const image_data* into, int n) {
    // The cache is passed by reference, so the pointer in the caller's record follows the
    // replacement. It must be nulled after the delete, since the next test makes a new image only
    // for a null pointer.
    if (cache && (cache->width != into->width || cache->height != into->height)) {
        delete cache;
        cache = nullptr;
    }
    if (!cache) cache = new ImageKx(into->width, into->height, 1.0f);
    if (!clip) return true;
    return clip->GetValue(static_cast<double>(n), cache) && cache && cache->width == into->width &&
           cache->height == into->height;
}

// Widening the width first makes the whole product size_t: 40000 x 30000 x 4 is 4.8e9, more than
// 32 bits hold.
size_t samples_of(const image_data* img) {
    return static_cast<size_t>(img->width) * img->height * img->channels;
}

// Runs step(first, last) over the image's pixels in row bands through the
// image library's executor; first and last are pixel indexes, last excluded.
template <class Step>
void over_pixel_rows(const image_data* img, Step& step) {
    // The executor takes a plain function and one pointer, so the step and the row length travel
    // in this record. It lies on this stack frame, and so it must not be used once the call below
    // has returned.
    struct Job {
        Step* step;
        size_t row_pixels;
    } job{&step, img->width};
    imagelib_run_rows(
        [](void* j, int first, int last) {
            // The executor's last row is included while the step's end is not, hence the + 1: with
            // 100 pixels a row, rows 2 to 4 become pixels 200 to 500. Indexes run straight on from
            // row to row, so the steps count on rows without padding.
            Job* job = static_cast<Job*>(j);
            (*job->step)(static_cast<size_t>(first) * job->row_pixels,
                         static_cast<size_t>(last + 1) * job->row_pixels);
        },
        img->height, &job);
}

// The same over samples: first and last are sample indexes.
template <class Step>
void over_sample_rows(const image_data* img, Step step) {
    size_t channels = img->channels;
    // Named rather than passed directly because over_pixel_rows takes its step by non-const
    // reference. With four channels, pixels 200 to 500 become samples 800 to 2000.
    auto samples = [&](size_t first, size_t last) { step(first * channels, last * channels); };
    over_pixel_rows(img, samples);
}

}  // namespace

void flow_trail_hook_init(FlowLoopHook& h, FlowJob* job, PluginKx* owner) {
    flow_setup_hook_init(h, job, owner);
    // These must follow the shared start, which zeroes the record and sets its common values.
    h.sd_mode = 1;
    h.sd_flag = 1;
}

// Works in place on a 16-bit frame. The matte is first converted into `scratch`, which
// image_data_keep may set and which stays with the caller for the next frame. A failed step skips
// the ones after it and gives false, when the target may already have been multiplied.
bool flow_trail_apply_matte(image_data* target, ImageKx* matte, bool premultiply, image_data*& scratch) {
    if (!matte) return true;  // no matte clip: the frame keeps its alpha
    image_data* m = image_data_keep(scratch, target->width, target->height, 4, IMAGE_TYPE_U16);
    if (!m) return false;
    bool ok = from_KxImage(m, matte);
    if (ok && premultiply) ok = image_multiply_norm(target, m);
    if (ok) {
        // Done after the multiply, so that the alpha ends as the matte's red itself, whatever the
        // multiply did to it.
        int map[4] = {0, 0, 0, 1};  // 0 leaves a channel; alpha := the matte's red
        ok = image_data_copy_channels_and_permute(m, target, map, 4);
    }
    return ok;
}

// The loop's frame callback: converts frame `frame` of the input clip into `into`, then brings in
// the matte through a temporary 16-bit image as the record's two matte switches ask. A missing or
// wrongly sized input frame fails before the matte is touched.
bool flow_trail_read_frame(image_data* into, int frame, void* hook) {
    FlowLoopHook* h = hook_of(hook);
    if (!h || !into) return false;
    if (!read_clip_frame(h->sd_source, h->sd_frame_cache, into, frame) || !from_KxImage(into, h->sd_frame_cache))
        return false;
    bool ok = true;
    // The matte is optional: without one the cache's picture stands in.
    read_clip_frame(h->sd_matte_source, h->sd_matte_cache, into, frame);
    ImageKx* mk = h->sd_matte_cache;
    if (!mk) return false;
    image_data* m = image_data_create(into->width, into->height, 4, IMAGE_TYPE_U16, 1);
    if (!m) return false;
    ok = from_KxImage(m, mk);
    if (h->sd_matte_premultiply) {
        if (!h->sd_matte_to_alpha) {
            image_data_delete(m);
            return ok;
        }
        ok = image_multiply_norm(into, m);
    }
    if (h->sd_matte_to_alpha) {
        int map[4] = {0, 0, 0, 1};
        image_data_copy_channels_and_permute(m, into, map, 4);
    }
    image_data_delete(m);
    return ok;
}

// The hook is not needed: the store names the file by the pair's first frame, and a failure is
// told in the shared status text.
bool flow_trail_write_flowfield(image_data* flows, int frame, void*) {
    return flow_setup_store_field(frame, flows, flow_trail_status_text, sizeof flow_trail_status_text);
}

bool flow_trail_read_flowfield(image_data* into, int frame, void* hook) {
    FlowLoopHook* h = hook_of(hook);
    if (!into) return false;
    // A proxy frame takes the full frame's stored flows, resampled.
    if (!flow_setup_read_stored_field(frame, into, true, flow_trail_status_text, sizeof flow_trail_status_text))
        return false;
    // A resampling warning is kept, since the artist should see it rather than the plain notice. A
    // null hook only loses the notice.
    if (h && h->sd_report_found && !flow_setup_is_warning(flow_trail_status_text))
        std::snprintf(flow_trail_status_text, sizeof flow_trail_status_text, "Found the Flowfields");
    return true;
}

// Copies one frame's settings into both the record and the loop, then has the loop make its
// buffers. The record's sd_control2 must be set before, and its connection opened, as both are
// passed on from there. False means either an abort or a failure of the buffers; after an abort
// the connection, hook and clips have not been handed over.
bool flow_trail_program(FlowClientLoop* loop, FlowLoopHook& h, const FlowTrailMotion& m) {
    h.sd_looptype = 1;
    h.sd_control = 1.0;
    loop->set_type(1);
    loop->set_n_in(9999);
    loop->set_control(1.0);
    loop->set_control2(h.sd_control2);
    // The list value is 1-based and the record's mode 0-based, so 3 gives 2. A value off the list
    // leaves the former mode, which is why the loop is given the record's field and not m.image.
    flow_setup_fieldsmode(h, m.image);
    loop->set_fieldsmode(h.sd_fieldsmode);
    loop->set_s_angle(360.0);
    loop->set_s_phase(360.0);
    if (h.sd_owner && h.sd_owner->AbortRender()) return false;
    loop->set_u_sample(m.samples);
    if (h.sd_owner && h.sd_owner->AbortRender()) return false;
    // The clamp keeps a stored type off the list from reading past the table: 7 is taken as 4.
    h.sd_reusemode = kFlowTrailReuseModes[std::clamp(m.type, 0, 4)];
    loop->set_flow_reuse(h.sd_reusemode);
    flow_setup_flowres(h, m.flow_res);
    h.sd_fixbrightness = m.fix_brightness ? 1 : 0;
    h.sd_warpmode = 3;
    h.sd_processrgb = m.process_rgb ? 1 : 0;
    h.sd_matte_premultiply = m.matte_premultiply ? 1 : 0;
    h.sd_matte_to_alpha = 1;
    h.sd_smoothness = m.smoothness;
    h.sd_stages = m.stages;
    h.sd_iterations = m.iterations;
    flow_setup_use_connection(loop, h);
    // The loop keeps this pointer and hands it to the callbacks, so the record must stay in place
    // while the loop may run.
    loop->set_client_hook(&h);
    h.sd_source = m.input;
    h.sd_matte_source = m.matte;
    loop->set_image_par(m.width, m.height, 4, IMAGE_TYPE_U16);
    return loop->prepare_buffers();
}

// Lifts x along a hyperbola that keeps 0 and 1 in place and darkens what lies between. With a = 2,
// b is 0.5 and d is 1.5, so x = 0.5 gives (1 / 1.25 - 0.5) / 1.5 = 0.2. An `a` of about 1 or less
// returns x unclamped, which also keeps d from being zero.
double flow_trail_hyperb(double x, double a, double cap) {
    if (a - 1.0 < 0.001) return x;
    x = std::clamp(x, 0.0, 1.0);
    double b = 1.0 / a, d = a - b;
    double y = (1.0 / ((1.0 - x) * d + b) - b) / d;
    // Steepens the curve further for large a: with a = 100 and a cap no lower, the exponent is 1 +
    // 0.03 * 50 = 2.5. The inverse must use the same cap.
    if (a > 50.0) y = std::pow(y, 1.0 + 0.03 * (std::min(a, cap) - 50.0));
    return y;
}

// Undoes flow_trail_hyperb in the reverse order, the power first and then the hyperbola. With a =
// 2, y = 0.2 gives 1 - (1 / 0.8 - 0.5) / 1.5 = 0.5, the value that went in.
double flow_trail_invhyperb(double y, double a, double cap) {
    if (a - 1.0 < 0.001) return y;
    y = std::clamp(y, 0.0, 1.0);
    if (a > 50.0) y = std::pow(y, 1.0 / (1.0 + 0.03 * (std::min(a, cap) - 50.0)));
    double b = 1.0 / a, d = a - b;
    double x = 1.0 - (1.0 / (y * d + b) - b) / d;
    return static_cast<float>(x);
}

// Only the luminance goes through the curve; the two colour differences stay linear, moved up by
// 0.5. Both images must hold floats with at least four channels, and `to` at least as many pixels
// as `from`. Each pixel is read whole before it is written.
void flow_trail_to_yuv(image_data* from, image_data* to, double a, double cap) {
    if (samples_of(from) < 1) return;
    const float* s = static_cast<const float*>(from->data);
    float* o = static_cast<float*>(to->data);
    size_t sc = from->channels, oc = to->channels;
    auto step = [=](size_t first, size_t last) {
        for (size_t p = first; p < last; ++p) {
            size_t i = p * sc, j = p * oc;
            float r = s[i], g = s[i + 1], b = s[i + 2], al = s[i + 3];
            o[j] = static_cast<float>(flow_trail_hyperb(0.299f * r + 0.587f * g + 0.114f * b, a, cap));
            o[j + 1] = 0.5f * r - 0.418688f * g - 0.081312f * b + 0.5f;
            o[j + 2] = -0.213267f * r - 0.418688f * g + 0.617689f * b + 0.5f;
            o[j + 3] = al;
        }
    };
    over_pixel_rows(from, step);
}

// The weights belong to those of flow_trail_to_yuv and must change together with them. White has a
// second difference of -0.014266 there, and here blue comes back as 1.020408 - 0.020409, about 1.
// Colours are cut to 0..1, while alpha passes untouched.
void flow_trail_from_yuv(image_data* from, image_data* to, double a, double cap) {
    if (samples_of(from) < 1) return;
    const float* s = static_cast<const float*>(from->data);
    float* o = static_cast<float*>(to->data);
    size_t sc = from->channels, oc = to->channels;
    auto step = [=](size_t first, size_t last) {
        for (size_t p = first; p < last; ++p) {
            size_t i = p * sc, j = p * oc;
            float y = static_cast<float>(flow_trail_invhyperb(s[i], a, cap));
            float u = s[i + 1] - 0.5f, v = s[i + 2] - 0.5f;
            float al = s[i + 3];
            o[j] = std::clamp(y + 1.402f * u, 0.0f, 1.0f);
            o[j + 1] = std::clamp(0.996036f * y - 0.714136f * u - 0.277836f * v, 0.0f, 1.0f);
            o[j + 2] = std::clamp(1.020408f * y + 1.430612f * v, 0.0f, 1.0f);
            o[j + 3] = al;
        }
    };
    over_pixel_rows(from, step);
}

// Compares the number of samples, not the shapes, so the caller must see that width, height and
// channels agree.
bool flow_trail_u16_to_float(const image_data* from, image_data* to) {
    if (!from || !to || samples_of(from) != samples_of(to)) return false;
    const uint16_t* s = static_cast<const uint16_t*>(from->data);
    float* o = static_cast<float*>(to->data);
    over_sample_rows(from, [=](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) o[i] = static_cast<float>(s[i]) / 65535.0f;
    });
    return true;
}

bool flow_trail_float_to_u16(const image_data* from, image_data* to) {
    if (!from || !to || samples_of(from) != samples_of(to)) return false;
    const float* s = static_cast<const float*>(from->data);
    uint16_t* o = static_cast<uint16_t*>(to->data);
    // The clamp comes before the cast because converting a float outside the 16-bit range is
    // undefined. The cast cuts the fraction off: 0.5 becomes 32767, not 32768.
    over_sample_rows(from, [=](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i)
            o[i] = static_cast<uint16_t>(std::clamp(s[i] * 65535.0f, 0.0f, 65535.0f));
    });
    return true;
}

// Goes by dst's size alone, so src must hold at least as many float samples; the same holds for
// flow_trail_sub.
void flow_trail_add(image_data* dst, const image_data* src) {
    float* d = static_cast<float*>(dst->data);
    const float* s = static_cast<const float*>(src->data);
    over_sample_rows(dst, [=](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) d[i] += s[i];
    });
}

void flow_trail_sub(image_data* dst, const image_data* src) {
    float* d = static_cast<float*>(dst->data);
    const float* s = static_cast<const float*>(src->data);
    over_sample_rows(dst, [=](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) d[i] -= s[i];
    });
}

void flow_trail_scale(image_data* img, double factor) {
    float* d = static_cast<float*>(img->data);
    float f = static_cast<float>(factor);
    over_sample_rows(img, [=](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) d[i] *= f;
    });
}

// The divisor must not be zero, as nothing here tests it.
void flow_trail_divide(image_data* img, double divisor) {
    float* d = static_cast<float*>(img->data);
    float f = static_cast<float>(divisor);
    over_sample_rows(img, [=](size_t first, size_t last) {
        for (size_t i = first; i < last; ++i) d[i] /= f;
    });
}

// Draws the shaft and two head strokes, which start 10 * size behind the tip and 6 * size to
// either side. From (0, 0) to (10, 0) at size 1 the strokes run from (0, 6) and (0, -6) to the
// tip.
void flow_trail_draw_arrow(OverlayKx& ov, float x0, float y0, float x1, float y1, float size) {
    float dx = x1 - x0, dy = y1 - y0;
    float len = std::sqrt(dx * dx + dy * dy);
    // Avoids dividing by zero; for such a short arrow the head shrinks to almost a point.
    if (len > 0.000001f) {
        dx /= len;
        dy /= len;
    }
    float b = 10.0f * size, w = 6.0f * size;
    ov.DrawLine(x0, y0, x1, y1);
    ov.DrawLine(x1 - b * dx - w * dy, y1 - b * dy + w * dx, x1, y1);
    ov.DrawLine(x1, y1, x1 - b * dx + w * dy, y1 - b * dy - w * dx);
}

// Draws an arrow at every tenth pixel and row of the loop's last field, forward in red and
// backward in green. BeginRender and EndRender are called as a pair even when there is nothing to
// draw.
void flow_trail_draw_vectors(OverlayKx& ov, const FlowClientLoop* loop, int mode, int bits, int width, int height) {
    constexpr int kGrid = 10;
    constexpr float kArrowSize = 0.15f;
    ov.BeginRender();
    const image_data* field = loop ? loop->flowfield : nullptr;
    if (mode == 2 && field && bits && width > 0 && height > 0 && field->type == IMAGE_TYPE_FLOAT &&
        field->channels >= 4) {
        // Scales picture pixels to the view: at a view 960 wide for a picture 1920 wide, a vector
        // of 8 at x = 100 runs from 50 to 54.
        float sx = static_cast<float>(ov.view_width) / width;
        float sy = static_cast<float>(ov.view_height) / height;
        for (int y = 0; y < field->height; y += kGrid) {
            // Steps by row_bytes, so rows with padding are read rightly here.
            const float* row = reinterpret_cast<const float*>(static_cast<const char*>(field->data) +
                                                              static_cast<size_t>(y) * field->row_bytes);
            for (int x = 0; x < field->width; x += kGrid) {
                const float* f = row + static_cast<size_t>(x) * field->channels;
                if ((bits & 1) && (f[0] != 0 || f[1] != 0)) {
                    ov.SetColour(65535, 10000, 10000, 65535);
                    flow_trail_draw_arrow(ov, x * sx, y * sy, (x + f[0]) * sx, (y + f[1]) * sy, kArrowSize);
                }
                if ((bits & 2) && (f[2] != 0 || f[3] != 0)) {
                    ov.SetColour(10000, 65535, 10000, 65535);
                    flow_trail_draw_arrow(ov, x * sx, y * sy, (x + f[2]) * sx, (y + f[3]) * sy, kArrowSize);
                }
            }
        }
    }
    ov.EndRender();
}
