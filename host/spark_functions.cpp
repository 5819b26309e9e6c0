// The host functions a plug-in calls, with C linkage, answered by the current
// Host. Without a Host (a plug-in's code run in a test program on its own)
// they give the answers of an idle host: one band, no buffers, yes.
#include "spark.h"
#include "sparkhost.h"

#include <cstdarg>
#include <cstring>

namespace sparkhost {
// Reached from sparkMpInfo without asking for a Host first, so it has to give an answer when there
// is none too.
void band_info(uint64_t* p, uint64_t* q);
// `args` holds `nargs` words, 0 to 6 after the clamping in sparkMpFork, and the array lives on
// that function's stack, so it may not be used after the call returns.
void run_worker(SparkMpWorker worker, int nargs, void* const* args);
}

using sparkhost::Host;

extern "C" {

// Does no work when called. A reference to it from another object makes a linker pull this object
// out of a static library, and the spark functions come with it.
int sparkhost_functions_anchor(void) { return 1; }

float sparkAPIVersionInfo(void) {
    Host* h = Host::current();
    return h ? h->api_version() : SPARK_API_VERSION;
}

void sparkError(const char* text) {
    if (Host* h = Host::current()) h->error(text);
}

void sparkMessage(const char* text) {
    if (Host* h = Host::current()) h->message(text);
}

int sparkMessageConfirm(const char* text) {
    Host* h = Host::current();
    return h ? h->message_confirm(text) : 1;
}

void sparkLoadSetup(SparkInfo* info) {
    if (Host* h = Host::current()) h->load_setup(info);
}

void sparkSaveSetup(SparkInfo* info) {
    if (Host* h = Host::current()) h->save_setup(info);
}

int sparkMemGetFreeMemory(void) {
    Host* h = Host::current();
    return h ? h->mem_free() : 0;
}

// The 0 given without a Host is neither the result's id (1) nor the first input's (2).
int sparkMemRegisterBuffer(void) {
    Host* h = Host::current();
    return h ? h->mem_register() : 0;
}

// Without a Host the record is left as the caller had it, so the 0 has to be checked before any
// field is read.
int sparkMemGetBuffer(int id, SparkBuffer* buffer) {
    Host* h = Host::current();
    return h ? h->mem_get_buffer(id, buffer) : 0;
}

// Without a Host nothing is written to `pixels`; the 0 is the only sign of it.
int sparkGetFrame(int clip, int frame, void* pixels) {
    Host* h = Host::current();
    return h ? h->get_frame(clip, frame, pixels) : 0;
}

int sparkClipFirstFrame(int clip) {
    Host* h = Host::current();
    return h ? h->clip_first_frame(clip) : 0;
}

void sparkGraphSetup(SparkGraphInfo* record) {
    if (Host* h = Host::current()) h->graph_setup(record);
    else if (record) {
        // Clearing comes first, since it covers the whole record: Width, Height and the reserved
        // bytes stay 0, and only the two ratios are then set to 1.
        std::memset(record, 0, sizeof *record);
        record->PixelAspect = 1.0f;
        record->ViewerRatio = 1.0f;
    }
}

float sparkGetViewerRatio(void) {
    Host* h = Host::current();
    return h ? h->viewer_ratio() : 1.0f;
}

void sparkCursorBusy(void) {
    if (Host* h = Host::current()) h->cursor_busy();
}

void sparkViewingCursor(int shape) {
    if (Host* h = Host::current()) h->viewing_cursor(shape);
}

void sparkViewingDraw(void) {
    if (Host* h = Host::current()) h->viewing_draw();
}

void sparkControlTitle(int page, const char* text) {
    if (Host* h = Host::current()) h->control_title(page, text);
}

void sparkClipControlTitle(int clip, const char* text) {
    if (Host* h = Host::current()) h->clip_control_title(clip, text);
}

void sparkControlUpdate(int control) {
    if (Host* h = Host::current()) h->control_update(control);
}

void sparkEnableParameter(int kind, int control) {
    if (Host* h = Host::current()) h->enable_parameter(kind, control, true);
}

// Shares the Host's enable_parameter with sparkEnableParameter; only the last argument differs.
void sparkDisableParameter(int kind, int control) {
    if (Host* h = Host::current()) h->enable_parameter(kind, control, false);
}

float sparkGetCurveValuef(int kind, int control, float frame) {
    Host* h = Host::current();
    return h ? h->curve_value(kind, control, frame) : 0.0f;
}

int sparkSetCurveKey(int kind, int control, float frame, float value) {
    Host* h = Host::current();
    return h ? h->set_curve_key(kind, control, frame, value) : 0;
}

void sparkWorkingDir(char* buffer) {
    // Without a Host only the first byte is written, which makes an empty string; the rest of the
    // caller's 256 bytes keep their contents.
    if (Host* h = Host::current()) h->working_dir(buffer);
    else if (buffer) buffer[0] = '\0';
}

// Without a Host the callback is not called, so a caller can't count on it to go on.
void sparkFileBrowserDisplay(const char* dir, const char* extension, SparkFileBrowserCallback callback) {
    if (Host* h = Host::current()) h->file_browser(dir, extension, callback);
}

int sparkMpFork(SparkMpWorker worker, int nargs, ...) {
    if (!worker) return 0;
    // The count is brought into 0..6 to fit `args`: -3 becomes 0, and 9 becomes 6, with the last
    // three arguments dropped.
    if (nargs < 0) nargs = 0;
    if (nargs > 6) nargs = 6;
    void* args[6] = {};
    va_list ap;
    va_start(ap, nargs);
    // Each word is read as a pointer, so the caller must have passed at least `nargs`
    // pointer-sized arguments; reading past them is undefined.
    for (int i = 0; i < nargs; ++i) args[i] = va_arg(ap, void*);
    va_end(ap);
    if (Host* h = Host::current()) return h->mp_fork(worker, nargs, args);
    // No host: one band on the calling thread.
    sparkhost::run_worker(worker, nargs, args);
    return 1;
}

void sparkMpInfo(uint64_t* p, uint64_t* q) { sparkhost::band_info(p, q); }

int sparkCeAddFolder(int kind, const char* name) {
    Host* h = Host::current();
    return h ? h->ce_add_folder(kind, name) : 0;
}

void sparkCeAddControl(int kind, int flag, int control) {
    if (Host* h = Host::current()) h->ce_add_control(kind, flag, control);
}

void sparkSetControlName(int kind, int control, const char* name) {
    if (Host* h = Host::current()) h->set_control_name(kind, control, name);
}

}  // extern "C"
