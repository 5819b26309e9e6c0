// The defocus, its control visibility and its overlay.
#include "Lumbrel.h"

#include "imagelib.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

Lumbrel::Lumbrel()
    : aspect_x(0), aspect_y(0), cached_radius_x(0), cached_radius_y(0), cached_rotation(0), cached_shape(0),
      cached_sides(0), cached_aspect_x(0), cached_aspect_y(0), cached_width(0), cached_height(0), psf_set(false),
      convolver(new FFTConvolver(FFT_ENGINE_FFTW)) {
    centre_handle.SetColour(0xffff, 0xffff, 0xffff, 0xffff);
    inner_handle.SetColour(0xffff, 0xffff, 0, 0xffff);
    outer_handle.SetColour(0xffff, 0xffff, 0, 0xffff);
}

Lumbrel::~Lumbrel() {
    delete convolver;
    convolver = nullptr;
    image_data_delete(frame_source);
    image_data_delete(frame_target);
}

namespace {

const char* convolver_failure(int code) {
    switch (code) {
        case FFT_ERROR_SIZE: return "the frame and its blur need a transform larger than the FFT takes";
        case FFT_ERROR_FFTW_PLAN: return "FFTW made no plan for the transform";
        case FFT_ERROR_FFTW_THREADS: return "FFTW's threads failed to start";
        default: return "the FFT convolution failed";
    }
}

}  // namespace

// Only a convolver with nothing to blur with (no PSF, or one that sums to
// nothing) leaves the input as it came; memory or the FFT failing fails the
// frame, with the framework's out-of-memory report or a message of its own.
bool Lumbrel::ConvolverFailed() {
    const int code = convolver->get_error();
    if (code == FFT_ERROR_NONE || code == FFT_ERROR_NOTHING_SET) return false;
    if (code == FFT_ERROR_MEMORY) {
        kx_note_out_of_memory(0);
    } else {
        char text[256];
        std::snprintf(text, sizeof text, "Kx-Lumbrel: %s; the frame is not made", convolver_failure(code));
        sparkError(text);
    }
    return true;
}

int Lumbrel::ProcessFrame() {
    if (!convolver) return 0;
    ImageKx* in = input.image;
    ImageKx* out = result.image;
    if (!in || !out) return 0;
    const int w = in->width, h = in->height;
    aspect_x = static_cast<float>(out->aspect);
    aspect_y = static_cast<float>(out->aspect2);

    if (!frame_source || !frame_target || frame_source->width != w || frame_source->height != h) {
        image_data_delete(frame_source);
        image_data_delete(frame_target);
        frame_source = image_data_create(w, h, 4, IMAGE_TYPE_U16, 1);
        frame_target = image_data_create(w, h, 4, IMAGE_TYPE_U16, 1);
        if (!frame_source || !frame_target)
            kx_note_out_of_memory(static_cast<size_t>(w) * static_cast<size_t>(h) * 8);
    }
    image_data* source = frame_source;
    image_data* target = frame_target;
    // The frame's images could not be had (the framework noted it and fails
    // the frame): nothing is written.
    if (!source || !target || out->width != w || out->height != h || w == 0) return 0;
    MultiProcess(&Lumbrel::mp_import, h);
    void* self = static_cast<PluginKx*>(this);
    convolver->set_mp_exec(self, lib_mp_exec);
    convolver->set_abort_test(self, lib_abort_render);
    convolver->set_fftw_thread_count(kx_fork_threads());

    // Both radii are measured against the width, so that an ellipse keeps
    // its proportions whatever the frame's shape.
    auto pixels = [w](double v) { return static_cast<float>(v * 0.5 * w); };
    const int shape_now = shape.value;
    float rx = pixels(radius_x.value), ry = rx;
    if (shape_now == kEllipse || (shape_now == kPolygon && !match_radii.value)) ry = pixels(radius_y.value);
    rx = std::max(rx, kMinimumRadius);
    ry = std::max(ry, kMinimumRadius);
    const float angle = static_cast<float>(rotation.value);
    const int corners = sides.value;
    convolver->set_aspect_ratios(aspect_x, aspect_y);

    // The cache holds the values the PSF was built from, not those of the
    // last frame: a slow animation that moves less than the tolerance a
    // frame still rebuilds once it has drifted that far.
    const bool keep = psf_set && shape_now == cached_shape && shape_now != kImage && w == cached_width &&
                      h == cached_height && std::fabs(angle - cached_rotation) < kRotationTolerance &&
                      std::fabs(rx - cached_radius_x) < kRadiusTolerance &&
                      std::fabs(ry - cached_radius_y) < kRadiusTolerance && corners == cached_sides &&
                      std::fabs(aspect_x - cached_aspect_x) < kAspectTolerance &&
                      std::fabs(aspect_y - cached_aspect_y) < kAspectTolerance;
    if (!keep) {
        if (shape_now == kPolygon) {
            convolver->set_standard_PSF(w, h, FFT_PSF_POLYGON, rx, ry, angle, corners);
        } else if (shape_now == kImage) {
            const float r1 = static_cast<float>(radius_psf1.value * w * 0.5);
            const float r2 = static_cast<float>(radius_psf2.value * w * 0.5);
            const float inner = std::min(r1, r2), outer = std::max(r1, r2);
            const int cx = static_cast<int>(centre.x * w + 0.5);
            const int cy = static_cast<int>(centre.y * h + 0.5);
            image_data* picture = spread.image ? from_KxImage(spread.image) : nullptr;
            if (!picture && spread.image && spread.image->width > 0) {
                kx_note_out_of_memory(0);
                return 0;
            }
            if (picture) convolver->set_image_PSF(picture, cx, cy, inner, outer - inner);
            // The convolver keeps its own raster of the PSF.
            image_data_delete(picture);
        } else {
            convolver->set_standard_PSF(w, h, FFT_PSF_ELLIPSE, rx, ry, angle, kEllipseSides);
        }
        // A PSF that could not be built is built again by the next frame:
        // the cache is left unset.
        if (ConvolverFailed()) {
            psf_set = false;
            return 0;
        }
        psf_set = true;
        cached_width = w;
        cached_height = h;
        cached_shape = shape_now;
        cached_sides = corners;
        cached_aspect_x = aspect_x;
        cached_aspect_y = aspect_y;
        cached_radius_x = rx;
        cached_radius_y = ry;
        cached_rotation = angle;
    }

    // With no PSF to blur with, the input is shown as it came.
    convolver->set_image_2D(source);
    convolver->set_convolve_2D_YC_stretch(static_cast<float>(bright_emphasis.value));
    const bool convolved = convolver->convolve_2D_YC(target, kColourMask);
    if (!convolved && ConvolverFailed()) return 0;
    export_from = convolved ? target : source;
    MultiProcess(&Lumbrel::mp_export, h);
    return 0;
}

// The framework's 15-bit samples become full-range 16-bit ones and back.
void Lumbrel::mp_import(int first, int last) {
    const ImageKx* in = input.image;
    const size_t samples = static_cast<size_t>(in->width) * 4;
    for (int y = first; y <= last; ++y) {
        const auto* s = reinterpret_cast<const uint16_t*>(in->rows[y]);
        auto* d = reinterpret_cast<uint16_t*>(static_cast<unsigned char*>(frame_source->data) +
                                              static_cast<size_t>(y) * frame_source->row_bytes);
        for (size_t i = 0; i < samples; ++i) d[i] = static_cast<uint16_t>(s[i] << 1);
    }
}

void Lumbrel::mp_export(int first, int last) {
    const ImageKx* in = input.image;
    ImageKx* out = result.image;
    const int w = out->width;
    for (int y = first; y <= last; ++y) {
        const auto* s = reinterpret_cast<const uint16_t*>(static_cast<const unsigned char*>(export_from->data) +
                                                          static_cast<size_t>(y) * export_from->row_bytes);
        const PixelKx* a = in->rows[y];
        PixelKx* d = out->rows[y];
        int x = 0;
#ifdef __SSE2__
        // Two pixels at a time: colour lanes halved, the alpha lane the input's.
        const __m128i alpha = _mm_setr_epi16(0, 0, 0, -1, 0, 0, 0, -1);
        for (; x + 2 <= w; x += 2, s += 8) {
            __m128i colour = _mm_srli_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)), 1);
            __m128i from = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + x));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(d + x),
                             _mm_or_si128(_mm_andnot_si128(alpha, colour), _mm_and_si128(alpha, from)));
        }
#endif
        for (; x < w; ++x, s += 4) {
            d[x].r = static_cast<uint16_t>(s[0] >> 1);
            d[x].g = static_cast<uint16_t>(s[1] >> 1);
            d[x].b = static_cast<uint16_t>(s[2] >> 1);
            d[x].a = a[x].a;
        }
    }
}

// ---------------------------------------------------------------------------
// Which controls the panel shows for each shape.

void Lumbrel::ShapeCB(ListControlKx*, double) {
    const int s = shape.value;
    const bool polygon = s == kPolygon, image = s == kImage;
    sides.Hide(!polygon);
    rotation.Hide(!(s == kEllipse || polygon));
    radius_x.Hide(image);
    radius_y.Hide(!(s == kEllipse || (polygon && !match_radii.value)));
    match_radii.Hide(!polygon);
    centre.Hide(!image);
    radius_psf1.Hide(!image);
    radius_psf2.Hide(!image);
}

void Lumbrel::MatchRadiiCB(CheckboxControlKx*, double) {
    const int s = shape.value;
    radius_y.Hide(!(s == kEllipse || (s == kPolygon && !match_radii.value)));
}

void Lumbrel::SyncControls() {
    ShapeCB(&shape, -1.0);
    MatchRadiiCB(&match_radii, -1.0);
}

// ---------------------------------------------------------------------------
// Overlay: the Spread PSF's centre and its two ring radii.

void Lumbrel::set_widgets_active() {
    const unsigned char on = shape.value == kImage ? 1 : 0;
    centre_handle.active = on;
    inner_handle.active = on;
    outer_handle.active = on;
}

void Lumbrel::RenderOverlay() {
    BeginRender();
    set_widgets_active();
    if (centre_handle.active) {
        centre_handle.x = static_cast<float>(centre.x);
        centre_handle.y = static_cast<float>(centre.y);
        DrawCrosshairOverlay(&centre_handle);
        const float k = Stretch();
        CircleOverlayKx* rings[2] = {&inner_handle, &outer_handle};
        const double radii[2] = {radius_psf1.value, radius_psf2.value};
        for (int i = 0; i < 2; ++i) {
            CircleOverlayKx& c = *rings[i];
            c.x = static_cast<float>(centre.x);
            c.y = static_cast<float>(centre.y);
            c.size_x = static_cast<float>(radii[i]);
            c.size_y = static_cast<float>(radii[i]) * k;
            c.angle = 0.0f;
            c.circular = 1;
            c.dashed = i;
            DrawCircleOverlay(&c);
        }
    }
    EndRender();
}

// Hidden handles do not react: a press where they were last drawn would
// otherwise move a control the panel does not show.
void Lumbrel::HandleInteraction(InterType t, float x, float y) {
    set_widgets_active();
    if (!centre_handle.active) return;
    centre_handle.HandleInteraction(t, x, y);
    inner_handle.HandleInteraction(t, x, y);
    outer_handle.HandleInteraction(t, x, y);
}
