// An offscreen OpenGL canvas for a plug-in's overlay: Mesa's OSMesa renderer
// gives a real OpenGL 1.x context with no display. The canvas is the viewer:
// the frame is drawn as its background, scaled by the zoom, with the frame's
// bottom-left corner at the canvas origin; canvas units are pixels, y up.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sparkhost {

class OverlayCanvas {
public:
    OverlayCanvas() = default;
    ~OverlayCanvas();
    OverlayCanvas(const OverlayCanvas&) = delete;
    OverlayCanvas& operator=(const OverlayCanvas&) = delete;

    // Makes the context current over a width x height canvas and sets the
    // viewer's matrices: GL_PROJECTION = glOrtho(0, w, 0, h, -1, 1), an
    // identity GL_MODELVIEW left current.
    bool open(int width, int height, std::string& error);
    // Draws an 8-bit R, G, B frame (row 0 at the bottom) as the background.
    void draw_background(const uint8_t* rgb, int frame_width, int frame_height, float zoom);
    // The canvas as R, G, B bytes, row 0 at the bottom.
    void read(std::vector<uint8_t>& rgb);

    int width() const { return width_; }
    int height() const { return height_; }

private:
    void* context_ = nullptr;
    std::vector<uint8_t> pixels_;  // RGBA, what OSMesa draws into
    int width_ = 0, height_ = 0;
};

}  // namespace sparkhost
