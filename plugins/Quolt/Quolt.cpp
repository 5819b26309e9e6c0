// The Quolt effect: the per-frame sequence, the service connection, the
// ring of flow fields, the flow store, the matte key and the colour curves.
#include "Quolt.h"

#include "FlowJob.h"
#include "KxCallbacks.h"
#include "graphicslib_raster_graphics.h"
#include "kx_heap.h"
#include "kx_variables.h"
#include "noiselib.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Frame numbers from the host are doubles; a hair is added before taking
// the integer part so that 4.9999999 counts as frame 5.
constexpr double kFrameRounding = 0.0001;
constexpr int kSubSamplesPerAxis = 3;
constexpr int kShutterMin = 2;

void delete_image(image_data*& img) {
    if (img) image_data_delete(img);
    img = nullptr;
}

}  // namespace

image_data* quolt_kept_image(image_data*& img, int w, int h, int channels, int type) {
    if (img && img->width == w && img->height == h && img->channels == channels && img->type == type) return img;
    delete_image(img);
    img = image_data_create(w, h, channels, type, 1);
    return img;
}

const char* quolt_service_host() { return flow_setup_service_host(); }

QuoltInfo::QuoltInfo() : status_text{} {
    std::snprintf(status_text, sizeof status_text, "Ready. ");
    status.value = status_text;
}

Quolt::Quolt() {
    loop = new FlowClientLoop();
    flow_setup_install_callbacks(loop);
    job = new FlowJob();
    flow_setup_hook_init(hook, job, this);
    hook.sd_mode = 2;
    graphics = new RasterGraphics(true);
    graphics->set_axis_subsamples(kSubSamplesPerAxis);
    graphics->set_mp_exec(static_cast<PluginKx*>(this), lib_mp_exec);
    if (graphics->generator) jitter_start = new MTRandom(*graphics->generator);
    centre_handle.SetColour(65535, 65535, 65535, 65535);
}

Quolt::~Quolt() {
    flow_setup_release(hook);
    delete job;
    delete loop;
    delete graphics;
    delete jitter_start;
    delete_image(trail_pos);
    delete_image(trail_vel);
    delete_image(matte);
    delete_image(post_a);
    delete_image(post_b);
    delete_image(post_back);
    delete_image(stored_field);
}

int Quolt::shutter_size() const {
    // The ring holds at most kQuoltRingSize fields; a stored setup may hold
    // any number.
    return std::clamp(shutter.value, kShutterMin, kQuoltRingSize);
}

void Quolt::SetStatusDisplay(const char* text) { status.SetValue(frame, text); }

char* Quolt::AddError(const char* text) {
    static char buffer[SPARK_STRING_LENGTH + 16];
    std::snprintf(buffer, sizeof buffer, "ERROR: %s", text);
    return buffer;
}

int Quolt::ProcessFrame() {
    ImageKx* out = result.image;
    // The ring holds the flows of frames rendered one after another since
    // the last restart. The frame it took in last is drawn again from it (a
    // re-render, as Auto Preview or an artist stepping back asks for), the
    // next frame steps it on, and any other frame starts it afresh there. A
    // frame that fails still takes its place: the next steps on over it.
    const int n = static_cast<int>(frame + kFrameRounding);
    if (ring.place(n) == FlowFieldRing::kAfresh) restart = 1;
    // Nothing is drawn on a frame that lost an image for memory (it fails
    // with the shortage it noted): the trails read every row of theirs.
    if (!flow_setup_images_whole(result, input, {&background, &matte_clip, &obscure_clip})) return 0;
    width = out->width;
    height = out->height;
    out->CopyValues(input.image, 1.0f, 1.0f, 1.0f, 1.0f);
    if (AbortRender()) return 0;

    int scale = static_cast<int>(out->scale);
    if (scale != last_scale || height != last_height || width != last_width) {
        last_scale = scale;
        last_height = height;
        last_width = width;
        restart = 1;
        delete_image(trail_pos);
        delete_image(trail_vel);
        ring.release();
    }

    int kind = type.value;
    if (quolt_kept_image(matte, width, height, 4, IMAGE_TYPE_U16)) {
        // A matte clip of another size keys nothing.
        if (!matte_clip.image || !from_KxImage(matte, matte_clip.image)) image_data_zero(matte);
        if (brightness.value != 1.0) image_multiply(matte, brightness.value);
        image_clip_range(matte, lum_low.value, lum_high.value);
        if (kind == QUOLT_SETUP_MATTE) to_KxImage(matte, out);
    }

    bool ok = true;
    if (kind == QUOLT_DIRECT || kind == QUOLT_DIRECT_SAVE || kind == QUOLT_ONLY_SAVE) ok = flow_step(kind, n);
    if (ok) SetStatusDisplay("Ready.");
    if (AbortRender()) return 0;
    if (kind == QUOLT_REUSE) ok = flow_store_read(n);

    if (ok && kind != QUOLT_ONLY_SAVE && kind != QUOLT_SETUP_MATTE && matte) {
        // A single field has no trail to trace: the restart frame draws
        // none, and so does every render of it.
        if (restart == 1 || ring.fields() < 2) {
            restart = 0;
            if (composite.value && background.image) out->CopyValues(background.image, 1.0f, 1.0f, 1.0f, 1.0f);
            else out->Fill(0, 0, 0, 0);
        } else {
            out->Fill(0, 0, 0, 0);
            show_nice_curves_please(width, height);
        }
    }
    if (ok) SetStatusDisplay("Ready.");
    out->CopyAlpha(input.image);
    // The ring keeps the frame's field only now that the frame has been
    // made: a frame that ran out of memory anywhere, on any thread, fails,
    // and the next one steps on from what the frames before it built.
    if (ok && !kx_out_of_memory_noted()) ring.commit();
    return 0;
}

void Quolt::FrameAbandoned() {
    // A frame that failed before it was drawn still takes its place in the
    // ring: the next steps on over it.
    if (ring.place(static_cast<int>(frame + kFrameRounding)) == FlowFieldRing::kAfresh) restart = 1;
}

bool Quolt::connect() {
    char status_line[SPARK_STRING_LENGTH];
    if (flow_setup_connect(hook, "Quolts", status_line, sizeof status_line, SPARK_STRING_LENGTH * 2)) return true;
    SetStatusDisplay(status_line);
    return false;
}

bool Quolt::flow_step(int kind, int n) {
    hook.sd_mode = 2;
    hook.sd_showvectors = tuning.show_vectors.value - 1;
    if (!connect()) return false;
    SetStatusDisplay("Processing.");

    hook.sd_control = 1.0;
    hook.sd_looptype = 1;
    loop->set_type(1);
    loop->set_n_in(9999);
    loop->set_control(hook.sd_control);
    loop->set_control2(hook.sd_control2);
    if (hook.sd_looptype == 2) loop->set_vsmap(hook.sd_vsmap, hook.sd_vsmap_count);
    flow_setup_fieldsmode(hook, image_type.value);
    loop->set_fieldsmode(hook.sd_fieldsmode);
    loop->set_s_angle(0);
    // Flows always come from the service: Quolt keeps its own flow store.
    hook.sd_reusemode = FlowClientLoop::kFlowCompute;
    loop->set_flow_reuse(FlowClientLoop::kFlowCompute);
    flow_setup_flowres(hook, tuning.flow_res.value);
    hook.sd_stages = tuning.stages.value;
    hook.sd_warpmode = 3;
    hook.sd_smoothness = tuning.smoothness.value;
    hook.sd_fixbrightness = tuning.dc_shift.value ? 1 : 0;
    hook.sd_processrgb = tuning.proc_rgb.value ? 1 : 0;
    hook.sd_iterations = tuning.iterations.value;
    hook.sd_source = &input;
    char status_line[SPARK_STRING_LENGTH];
    const bool save = kind == QUOLT_DIRECT_SAVE || kind == QUOLT_ONLY_SAVE;
    if (!flow_setup_find_flow(loop, hook, width, height, n, save, status_line, sizeof status_line)) {
        SetStatusDisplay(status_line);
        return false;
    }
    // (A field the ring has no memory for fails the frame: the copy's
    // allocation says so.)
    if (ring.stage(loop->flowfield, shutter_size())) return true;
    SetStatusDisplay("E: Not enough memory to keep the flow field.");
    return false;
}

bool Quolt::flow_store_read(int n) {
    image_data* field = quolt_kept_image(stored_field, width, height, 4, IMAGE_TYPE_FLOAT);
    char status_line[SPARK_STRING_LENGTH] = "E: Not enough memory for a stored flow field.";
    bool ok = field && flow_setup_read_stored_field(n, field, false, status_line, sizeof status_line);
    if (!ok) SetStatusDisplay(status_line);
    return ok && ring.stage(field, shutter_size());
}

void Quolt::image_clip_range(image_data* m, double low, double high) {
    if (!m || m->type != IMAGE_TYPE_U16 || m->channels < 3) return;
    if (low > high) std::swap(low, high);
    const long lo = static_cast<long>(low * 65535.0);
    const long hi = static_cast<long>(high * 65535.0);
    for (int y = 0; y < height && y < m->height; ++y) {
        auto* row = reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(m->data) + static_cast<size_t>(y) * m->row_bytes);
        for (int x = 0; x < width && x < m->width; ++x) {
            uint16_t* p = row + static_cast<size_t>(x) * m->channels;
            long luma = (5L * p[0] + 8L * p[1] + 3L * p[2]) >> 4;
            uint16_t v = lo <= luma && luma <= hi ? static_cast<uint16_t>(luma) : 0;
            p[0] = p[1] = p[2] = v;
        }
    }
}

// ---------------------------------------------------------------------------
// Visibility and the member callbacks of the first page.

void Quolt::SyncControls() {
    obscurity.Hide(!obscure.value);
    blur.Hide(!use_blur.value);
    ProcessTypeCB(&type, frame);
}

void Quolt::ProcessTypeCB(ControlKx*, double) {
    restart = 1;
    ring.restart();
    ControlKx* trails[] = {&lum_low, &lum_high, &brightness, &transparency, &fade_rate,
                           &shutter, &step_over, &use_blur, &obscure, &composite};
    switch (type.value) {
    case QUOLT_DIRECT:
    case QUOLT_DIRECT_SAVE:
    case QUOLT_REUSE:
        for (ControlKx* c : trails) c->Hide(false);
        image_type.Hide(type.value == QUOLT_REUSE);
        status.Hide(false);
        blur.Hide(!use_blur.value);
        obscurity.Hide(!obscure.value);
        break;
    case QUOLT_ONLY_SAVE:
        for (ControlKx* c : trails) c->Hide(true);
        blur.Hide(true);
        obscurity.Hide(true);
        image_type.Hide(false);
        status.Hide(false);
        break;
    case QUOLT_SETUP_MATTE:
        for (ControlKx* c : trails) c->Hide(true);
        blur.Hide(true);
        obscurity.Hide(true);
        image_type.Hide(true);
        status.Hide(true);
        lum_low.Hide(false);
        lum_high.Hide(false);
        brightness.Hide(false);
        break;
    default:
        break;
    }
}

void Quolt::ImageTypeCB(ControlKx*, double) { flow_tuning_image_type_cb(image_type, hook, loop); }
void Quolt::DoBlurCB(ControlKx*, double) { blur.Hide(!use_blur.value); }
void Quolt::DoObscureCB(ControlKx*, double) { obscurity.Hide(!obscure.value); }

void Quolt::ResetEffectCB(ControlKx*, double) {
    loop->invalidate_cache(true);
    restart = 1;
    ring.restart();
}

void Quolt::RestartPCB(ControlKx*, double) {
    if (!restart_on_process.value) return;
    restart = 1;
    loop->invalidate_cache(true);
    ring.restart();
}

FLOW_TUNING_MEMBER_CALLBACK_BODIES(Quolt)
void Quolt::SeeVectorsCB(ControlKx*, double) { flow_tuning_show_vectors_cb(tuning, hook); }

// ---------------------------------------------------------------------------
// Colour curves.

namespace {
constexpr double kCurveFlat = 0.001;  // strengths this close to 1 leave values alone
constexpr double kCurveStrengthCap = 50.0;
constexpr double kCurvePowerSlope = 0.03;
}  // namespace

double Quolt::hyperb_double(double v, double a) {
    if (a - 1.0 < kCurveFlat) return v;
    v = std::clamp(v, 0.0, 1.0);
    double c = 1.0 / a;
    double r = (1.0 / ((1.0 - v) * (a - c) + c) - c) / (a - c);
    if (a > kCurveStrengthCap) r = std::pow(r, 1.0 + (std::min(a, kCurveStrengthCap) - kCurveStrengthCap) * kCurvePowerSlope);
    return r;
}

double Quolt::invhyperb_double(double v, double a) {
    if (a - 1.0 < kCurveFlat) return v;
    v = std::clamp(v, 0.0, 1.0);
    if (a > kCurveStrengthCap) {
        a = std::min(a, kCurveStrengthCap);
        v = std::pow(v, 1.0 / (1.0 + (a - kCurveStrengthCap) * kCurvePowerSlope));
    }
    double c = 1.0 / a;
    return static_cast<float>(1.0 - (1.0 / (v * (a - c) + c) - c) / (a - c));
}

void Quolt::convert_float_to_yuv(image_data* src, image_data* dst, double strength) {
    if (!src || !dst || src->type != IMAGE_TYPE_FLOAT || dst->type != IMAGE_TYPE_FLOAT || src->channels < 4 ||
        dst->channels < 4 || src->width != dst->width || src->height != dst->height)
        return;
    const float* s = static_cast<const float*>(src->data);
    float* d = static_cast<float*>(dst->data);
    size_t pixels = static_cast<size_t>(src->width) * src->height;
    for (size_t i = 0; i < pixels; ++i, s += src->channels, d += dst->channels) {
        float r = s[0], g = s[1], b = s[2];
        d[0] = static_cast<float>(hyperb_double(0.299f * r + 0.587f * g + 0.114f * b, strength));
        d[1] = 0.5f * r - 0.418688f * g - 0.081312f * b + 0.5f;
        d[2] = -0.213267f * r - 0.418688f * g + 0.617689f * b + 0.5f;
        d[3] = s[3];
    }
}

void Quolt::convert_yuv_to_float(image_data* src, image_data* dst, double strength) {
    if (!src || !dst || src->type != IMAGE_TYPE_FLOAT || dst->type != IMAGE_TYPE_FLOAT || src->channels < 4 ||
        dst->channels < 4 || src->width != dst->width || src->height != dst->height)
        return;
    const float* s = static_cast<const float*>(src->data);
    float* d = static_cast<float*>(dst->data);
    size_t pixels = static_cast<size_t>(src->width) * src->height;
    for (size_t i = 0; i < pixels; ++i, s += src->channels, d += dst->channels) {
        float y = static_cast<float>(invhyperb_double(s[0], strength));
        float u = s[1] - 0.5f, v = s[2] - 0.5f;
        d[0] = std::clamp(y + 1.402f * u, 0.0f, 1.0f);
        d[1] = std::clamp(0.996036f * y - 0.714136f * u - 0.277836f * v, 0.0f, 1.0f);
        d[2] = std::clamp(1.020408f * y + 1.430612f * v, 0.0f, 1.0f);
        d[3] = s[3];
    }
}
