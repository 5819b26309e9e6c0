// The recorder without its gl* entry points: overlays draw straight into
// Mesa and nothing is noted.
#include "glrecorder.h"

namespace sparkhost {

namespace {
GlRecorder* g_recorder = nullptr;
}

GlRecorder* active_gl_recorder() { return g_recorder; }
void set_active_gl_recorder(GlRecorder* recorder) { g_recorder = recorder; }
void GlRecorder::start() { primitives_.clear(); }
void GlRecorder::stop() {}
bool GlRecorder::running() const { return false; }
std::string GlRecorder::text() const { return {}; }
void GlRecorder::begin(unsigned, const float*) {}
void GlRecorder::vertex(float, float) {}
void GlRecorder::end() {}
void GlRecorder::colour(float, float, float) {}
extern "C" int sparkhost_glrecorder_anchor(void) { return 1; }

}  // namespace sparkhost
