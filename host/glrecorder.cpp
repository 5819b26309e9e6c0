// The recorded gl* entry points and the recorder they report to.
#include "glrecorder.h"

#include <GL/gl.h>
#include <dlfcn.h>

#include <cstdio>

namespace sparkhost {

namespace {

// Null while nothing records, and then the entry points below only pass their calls on. The
// recorder is borrowed, so it must outlive its recording: only stop() or another start() changes
// this pointer.
GlRecorder* g_recorder = nullptr;

// Mesa's own entry point of the same name: the next definition after ours.
template <class F>
F next_entry(const char* name) {
    // RTLD_NEXT searches after the object holding this code; a plain lookup could find our own
    // glBegin and recurse without end. The result is null when no later object defines the name,
    // hence the test before each hand-on.
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

const char* mode_name(unsigned mode) {
    switch (mode) {
    case GL_POINTS: return "POINTS";
    case GL_LINES: return "LINES";
    case GL_LINE_STRIP: return "LINE_STRIP";
    case GL_LINE_LOOP: return "LINE_LOOP";
    case GL_TRIANGLES: return "TRIANGLES";
    case GL_QUADS: return "QUADS";
    case GL_POLYGON: return "POLYGON";
    default: return "OTHER";
    }
}

}  // namespace

GlRecorder* active_gl_recorder() { return g_recorder; }
void set_active_gl_recorder(GlRecorder* recorder) { g_recorder = recorder; }

// Takes over from whichever recorder was active. colour_ is kept, so primitives begun before the
// next glColor3f carry the last colour noted, or the initial white.
void GlRecorder::start() {
    primitives_.clear();
    open_ = false;
    set_active_gl_recorder(this);
}

void GlRecorder::stop() {
    // A recorder already replaced by another's start() must not switch the newer one off.
    if (g_recorder == this) set_active_gl_recorder(nullptr);
}

bool GlRecorder::running() const { return g_recorder == this; }

void GlRecorder::begin(unsigned mode, const float modelview[16]) {
    for (int i = 0; i < 16; ++i) modelview_[i] = modelview[i];
    current_ = GlPrimitive{};
    current_.mode = mode;
    // Taken once here: a glColor3f before glEnd shows only in the next primitive.
    for (int i = 0; i < 3; ++i) current_.colour[i] = colour_[i];
    open_ = true;
}

void GlRecorder::vertex(float x, float y) {
    if (!open_) return;
    current_.vertices.push_back({x, y});
    // Column-major: x' = m0 x + m4 y + m12, y' = m1 x + m5 y + m13.
    const float* m = modelview_;
    // With unit scale, m12 = 10 and m13 = 20, vertex (3, 4) lands at (13, 24).
    current_.canvas.push_back({m[0] * x + m[4] * y + m[12], m[1] * x + m[5] * y + m[13]});
}

void GlRecorder::end() {
    // Only a closed primitive is stored; one without its glEnd never reaches primitives_.
    if (!open_) return;
    primitives_.push_back(current_);
    open_ = false;
}

void GlRecorder::colour(float r, float g, float b) {
    colour_[0] = r;
    colour_[1] = g;
    colour_[2] = b;
}

std::string GlRecorder::text() const {
    std::string out;
    char buf[128];
    for (const GlPrimitive& p : primitives_) {
        std::snprintf(buf, sizeof buf, "%s colour %.4g %.4g %.4g:", mode_name(p.mode), p.colour[0], p.colour[1],
                      p.colour[2]);
        out += buf;
        for (const auto& [x, y] : p.canvas) {
            // The widest float takes 45 characters in this form, so a pair needs at most 92 and
            // fits buf.
            std::snprintf(buf, sizeof buf, " %.4f,%.4f", x, y);
            out += buf;
        }
        out += "\n";
    }
    return out;
}

extern "C" int sparkhost_glrecorder_anchor(void) { return 1; }

}  // namespace sparkhost

// ---------------------------------------------------------------------------
// The recorded entry points. Each hands on to Mesa after noting the call.

using sparkhost::g_recorder;

extern "C" {

void glBegin(GLenum mode) {
    static auto real = sparkhost::next_entry<void (*)(GLenum)>("glBegin");
    if (g_recorder) {
        static auto get = sparkhost::next_entry<void (*)(GLenum, GLfloat*)>("glGetFloatv");
        float m[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
        // Read before the real glBegin, since OpenGL refuses glGetFloatv between glBegin and
        // glEnd. Without it the identity stays and canvas equals the given vertices.
        if (get) get(GL_MODELVIEW_MATRIX, m);
        g_recorder->begin(mode, m);
    }
    if (real) real(mode);
}

void glEnd(void) {
    static auto real = sparkhost::next_entry<void (*)(void)>("glEnd");
    if (g_recorder) g_recorder->end();
    if (real) real();
}

void glVertex2f(GLfloat x, GLfloat y) {
    static auto real = sparkhost::next_entry<void (*)(GLfloat, GLfloat)>("glVertex2f");
    if (g_recorder) g_recorder->vertex(x, y);
    if (real) real(x, y);
}

void glVertex2d(GLdouble x, GLdouble y) {
    static auto real = sparkhost::next_entry<void (*)(GLdouble, GLdouble)>("glVertex2d");
    // Only the note is narrowed to float; Mesa gets the doubles.
    if (g_recorder) g_recorder->vertex(static_cast<float>(x), static_cast<float>(y));
    if (real) real(x, y);
}

void glVertex2i(GLint x, GLint y) {
    static auto real = sparkhost::next_entry<void (*)(GLint, GLint)>("glVertex2i");
    if (g_recorder) g_recorder->vertex(static_cast<float>(x), static_cast<float>(y));
    if (real) real(x, y);
}

void glColor3f(GLfloat r, GLfloat g, GLfloat b) {
    static auto real = sparkhost::next_entry<void (*)(GLfloat, GLfloat, GLfloat)>("glColor3f");
    if (g_recorder) g_recorder->colour(r, g, b);
    if (real) real(r, g, b);
}

}  // extern "C"
