// A recorder of the OpenGL calls a plug-in makes while it draws its overlay.
//
// The program defines the few immediate-mode entry points the framework's
// overlays use (glBegin, glVertex2f, glColor3f, ...). Since the program
// exports its symbols, a plug-in's undefined gl* names bind to these
// definitions first; each one notes the call and hands it on to Mesa's own
// entry point. Nothing is noted unless a recording is running, so the
// definitions cost one test per call otherwise.
#pragma once

#include <string>
#include <vector>

namespace sparkhost {

struct GlPrimitive {
    unsigned mode = 0;                // GL_LINES, GL_POLYGON, GL_POINTS, ...
    float colour[3] = {0, 0, 0};      // the current glColor3f
    // Vertices as the plug-in gave them, and where they land on the canvas
    // (the model-view matrix of glBegin applied; the stand-in's projection
    // maps canvas units to pixels one to one).
    std::vector<std::pair<float, float>> vertices;
    std::vector<std::pair<float, float>> canvas;
};

class GlRecorder {
public:
    // Starts a recording; only one runs at a time.
    void start();
    void stop();
    bool running() const;
    const std::vector<GlPrimitive>& primitives() const { return primitives_; }
    // One line a primitive: mode name, colour, canvas vertices.
    std::string text() const;

    // Called by the recorded entry points.
    void begin(unsigned mode, const float modelview[16]);
    void vertex(float x, float y);
    void end();
    void colour(float r, float g, float b);

private:
    std::vector<GlPrimitive> primitives_;
    GlPrimitive current_;
    float modelview_[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    float colour_[3] = {1, 1, 1};
    bool open_ = false;
};

// The recorder the gl* definitions report to, or null.
GlRecorder* active_gl_recorder();
void set_active_gl_recorder(GlRecorder* recorder);

// Keeps the recorder's object file in a program that links the host library.
extern "C" int sparkhost_glrecorder_anchor(void);

}  // namespace sparkhost
