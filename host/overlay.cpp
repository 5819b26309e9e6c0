// The OSMesa canvas of the stand-in host's overlays.
#include "overlay.h"

#include "glrecorder.h"

#include <GL/gl.h>
#include <GL/osmesa.h>

namespace sparkhost {

OverlayCanvas::~OverlayCanvas() {
    if (!context_) return;
    // Let go of the drawing buffer before the context, or Mesa keeps both.
    OSMesaMakeCurrent(nullptr, nullptr, 0, 0, 0);
    OSMesaDestroyContext(static_cast<OSMesaContext>(context_));
}

bool OverlayCanvas::open(int width, int height, std::string& error) {
    // Keeps the recorded gl* entry points in the program.
    sparkhost_glrecorder_anchor();
    if (width < 1 || height < 1 || width > 16384 || height > 16384) {
        error = "overlay canvas of " + std::to_string(width) + "x" + std::to_string(height) + " is out of range";
        return false;
    }
    if (!context_) {
        context_ = OSMesaCreateContextExt(OSMESA_RGBA, 16, 0, 0, nullptr);
        if (!context_) {
            error = "cannot create an OSMesa context for the overlay";
            return false;
        }
    }
    width_ = width;
    height_ = height;
    pixels_.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 4u, 0);
    if (!OSMesaMakeCurrent(static_cast<OSMesaContext>(context_), pixels_.data(), GL_UNSIGNED_BYTE, width, height)) {
        error = "cannot make the OSMesa overlay context current";
        return false;
    }
    glViewport(0, 0, width, height);
    glMatrixMode(GL_PROJECTION);
    glLoadIdentity();
    glOrtho(0, width, 0, height, -1, 1);
    glMatrixMode(GL_MODELVIEW);
    glLoadIdentity();
    glDisable(GL_DEPTH_TEST);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    return true;
}

void OverlayCanvas::draw_background(const uint8_t* rgb, int frame_width, int frame_height, float zoom) {
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glRasterPos2i(0, 0);
    glPixelZoom(zoom, zoom);
    glDrawPixels(frame_width, frame_height, GL_RGB, GL_UNSIGNED_BYTE, rgb);
    glPixelZoom(1, 1);
}

void OverlayCanvas::read(std::vector<uint8_t>& rgb) {
    glFinish();
    // OSMesa keeps row 0 at the bottom, as host frames do.
    size_t n = static_cast<size_t>(width_) * static_cast<size_t>(height_);
    rgb.resize(n * 3);
    for (size_t i = 0; i < n; ++i) {
        rgb[3 * i] = pixels_[4 * i];
        rgb[3 * i + 1] = pixels_[4 * i + 1];
        rgb[3 * i + 2] = pixels_[4 * i + 2];
    }
}

}  // namespace sparkhost

// Mesa keeps the drawing buffers OSMesaMakeCurrent makes in a list of its
// own that nothing frees before exit; under LeakSanitizer that is Mesa's
// business, not a leak of ours. FFTW is one library for the whole host: a
// plug-in never tears its state down (another plug-in's plans would die with
// it), so what FFTW allocated for a plug-in outlives that plug-in's unload;
// once FFTW itself is unloaded its frames have no module name left, and only
// the one-time start-up it ran under (pthread_once) still names them.
extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_suppressions() {
    return "leak:libOSMesa.so\nleak:libfftw3\nleak:__pthread_once_slow\n";
}

extern "C" __attribute__((used, visibility("default"))) const char* __lsan_default_options() {
    return "print_suppressions=0";
}
