// A small effect on the framework, with one control of every kind declared
// in one table, for the framework's tests to drive through the stand-in
// host. Its glue is the least a plug-in needs: records, bindings and
// callbacks all come from the table. The effect reports what it sees
// through TestEffectReport, which the tests look up in the loaded object.
#include "KxCallbacks.h"
#include "KxControlRecords.h"
#include "KxControls.h"
#include "KxConvert.h"
#include "KxPlugin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

// Binds one effect object to the host's records and renders one frame per SparkProcess call. That
// function wraps the host's pixel buffers as images, refreshes the cached control values, runs
// ProcessFrame, blends, and converts the result back. ProcessFrame reads controls both from their
// caches and through GetValue, and prints both into a report that TestEffectReport hands out.
// Instance holds all of the effect's state, so a callback can leave a request that the next frame
// carries out.
#define EXPORT extern "C" KX_EXPORT

// The field names are the ones the third column of TEST_CONTROLS uses, so a control added or
// renamed here needs the same change in the table.
struct TestEffectInfo {
    SourceKx front;
    ResultKx result;
    FloatControlKx gain;
    PositionControlKx centre;
    SizeControlKx radius;
    IntegerControlKx steps;
    AngleControlKx angle;
    ListControlKx mode;
    CheckboxControlKx lock;
    CheckboxControlKx red, green, blue;
    ColourControlKx tint;
    TextControlKx label;
    FileControlKx file;
    // A value of 0 or more is a frame to fetch in place of the current front. The table's default
    // of -1 leaves fetching off.
    FloatControlKx fetch;
    ButtonControlKx track;
};

class TestEffect : public PluginKx, public TestEffectInfo {
public:
    int ProcessFrame() override;
    void SyncControls() override;
    // Ticking one of red, green, blue unticks the other two.
    void GroupCB(ControlKx* control, double frame);
    // Asks the next frame to decode frame 2t (t = 1.5) of the clip as a
    // field of vectors.
    void TrackCB(ControlKx* control, double frame);
    void Track();

    // Set by TrackCB, and cleared by Track when the next ProcessFrame carries out the request.
    bool want_track = false;

    char report[2048] = {};
    char track_report[256] = {};
    // Storage behind label.value, which is only a pointer. ProcessFrame attaches it before each
    // Sync.
    char label_text[SPARK_STRING_LENGTH] = {};
};

// clang-format off
#define TEST_CONTROLS(C)                                                                                  \
    C(FLOAT,    6,  gain,   nullptr, 1, "Gain: %.2f", 1, 0, 10, 0.01)                                     \
    C(POSITION, 7,  centre, nullptr, 1, 8, "Centre X: %.1f", "Centre Y: %.1f", 50, 50, -100, 200, -50, 150, 0.1) \
    C(SIZE,     9,  radius, nullptr, 1, "Radius: %.1f", 25, 0, 100, 0.1)                                  \
    C(INTEGER,  10, steps,  nullptr, 1, "Steps: %d", 3, 1, 9, 1)                                          \
    C(ANGLE,    11, angle,  nullptr, 1, "Angle: %.1f", 0, -180, 180, 0.1)                                 \
    C(LIST,     12, mode,   nullptr, 1, 0, ("Add", "Multiply", "Screen"))                                 \
    C(CHECKBOX, 13, lock,   nullptr, 1, "Lock", 0)                                                        \
    C(CHECKBOX, 14, red,    &TestEffect::GroupCB, 0, "Red", 0, 15, 16)                                    \
    C(CHECKBOX, 15, green,  &TestEffect::GroupCB, 0, "Green", 0, 14, 16)                                  \
    C(CHECKBOX, 16, blue,   &TestEffect::GroupCB, 0, "Blue", 0, 14, 15)                                   \
    C(COLOUR_SLIDERS, 17, tint, nullptr, 1, 18, 19, 20, 255, 128, 0, "Red: %.1f", "Green: %.1f", "Blue: %.1f") \
    C(TEXT,     21, label,  nullptr, 0, "Label: %s", "hello", 0)                                          \
    C(FILE,     22, file,   nullptr, 0, 29, "File: %s", "", "Browse")                                     \
    C(FLOAT,    23, fetch,  nullptr, 1, "Fetch: %.1f", -1, -1, 100, 0.1)                                  \
    C(BUTTON,   24, track,  &TestEffect::TrackCB, 0, "Track")
// clang-format on

KX_CONTROL_RECORDS(TEST_CONTROLS)
KX_BLEND_RECORD
KX_PAGE_RECORDS_1
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Front")

extern "C" {
KX_EXPORT TestEffect Instance;
}

KX_CONTROL_CALLBACKS(TEST_CONTROLS)

namespace {
// Picks the 12-bit or the 8-bit conversions. Input and output must use the same choice, so it is
// settled once in SparkInitialise.
int g_twelve_bit = 0;
// Stays 0 when no temporary buffer was registered, and SparkProcess then skips fetching one.
int g_temp_id = 0;
SparkBuffer g_temp;
}  // namespace

// ---------------------------------------------------------------------------
// The effect

void TestEffect::SyncControls() {
    // Works from the cached value, so the controls must have been refreshed before this runs;
    // SparkProcess does so.
    bool locked = lock.value;
    gain.Disable(locked);
    centre.Disable(locked);
    mode.Disable(locked);
    green.Disable(locked);
    tint.Disable(locked);
}

void TestEffect::GroupCB(ControlKx* control, double frame) {
    // The cast holds because only CHECKBOX rows of the table name this callback.
    CheckboxControlKx* box = static_cast<CheckboxControlKx*>(control);
    // The box is already ticked. Setting it again is done for the side effect of clearing its
    // group: ticking 14 clears 15 and 16. Unticking does nothing, so all three may be off.
    if (box->value) box->SetValue(frame, true);
}

// Only leaves a request, because front.image exists just while SparkProcess is running.
void TestEffect::TrackCB(ControlKx*, double) { want_track = true; }

void TestEffect::Track() {
    // Cleared before the attempt, so that a failed request is not repeated on every later frame.
    want_track = false;
    float* field = GetTrackData(&front, 1.5);
    if (!field) {
        std::snprintf(track_report, sizeof track_report, "none");
        return;
    }
    // Reports the first vector only, as x then y. The field belongs to this method, which frees it
    // as an array.
    std::snprintf(track_report, sizeof track_report, "%g %g", field[0], field[1]);
    delete[] field;
}

namespace {
int g_rows_seen[4096];
void count_rows(void* arg, int first, int last) {
    int* seen = static_cast<int*>(arg);
    // The last row is part of the band: first 0 and last 3 count four rows. Bands with different
    // rows write different elements, so no lock is needed.
    for (int y = first; y <= last; ++y) ++seen[y];
}
}  // namespace

int TestEffect::ProcessFrame() {
    ImageKx* in = front.image;
    ImageKx* fetched = nullptr;
    if (fetch.value >= 0) {
        // If this leaves fetched null, the current front stays the source. A fetched image is
        // owned here and is freed only after the copy below.
        front.GetValue(fetch.value, fetched);
        if (fetched) in = fetched;
    }
    result.image->CopyValues(in, 1, 1, 1, 1);
    delete fetched;
    if (want_track) Track();

    // The library executor must hand every row to exactly one band.
    int rows = result.image->height;
    // The tallies are static, so without this the previous frame's counts would be added in.
    std::memset(g_rows_seen, 0, sizeof g_rows_seen);
    lib_mp_exec(static_cast<PluginKx*>(this), count_rows, rows, g_rows_seen);
    int once = 0;
    // Counts rows seen exactly once, so a skipped row and a repeated one both lower the total.
    // Tallies of 1, 2, 0, 1 would report 2/4.
    for (int y = 0; y < rows; ++y) once += g_rows_seen[y] == 1;

    double radius_at = 0, cx = 0, cy = 0;
    int list_at = 0, steps_at = 0;
    radius.GetValue(frame, radius_at);
    centre.GetValue(frame, cx, cy);
    // Frame -1 asks for the current value, while the other reads here ask for the value at the
    // rendered frame.
    mode.GetValue(-1, list_at);
    steps.GetValue(frame, steps_at);
    // Sync leaves a null cache alone, so the pointer has to be set first.
    label.value = label_text;
    label.Sync();
    // The _at entries come from GetValue and their partners from the caches, so a test can compare
    // the two routes.
    std::snprintf(report, sizeof report,
                  "frame=%g frames=%g idle=%d gain=%g centre=%g,%g centre_at=%g,%g radius=%g radius_at=%g "
                  "steps=%d steps_at=%d angle=%g mode=%d mode_at=%d lock=%d rgb=%d%d%d tint=%d,%d,%d,%d "
                  "label=%s rows_once=%d/%d",
                  frame, frames, idle, gain.value, centre.x, centre.y, cx, cy, radius.value, radius_at, steps.value,
                  steps_at, angle.value, mode.value, list_at, lock.value, red.value, green.value, blue.value, tint.r,
                  tint.g, tint.b, tint.a, label.value, once, rows);
    return 0;
}

// Null or an unknown name gets the frame report. The returned text belongs to the plug-in and is
// overwritten by later calls or frames, so a caller must copy what it wants to keep.
EXPORT const char* TestEffectReport(const char* what) {
    if (what && std::strcmp(what, "track") == 0) return Instance.track_report;
    if (what && std::strcmp(what, "cache") == 0) {
        // Static so that the text outlives the call. It is built on request, and so shows cache
        // changes made by callbacks since the last frame.
        static char cache[256];
        std::snprintf(cache, sizeof cache, "green=%d tint=%d,%d,%d", Instance.green.value, Instance.tint.r,
                      Instance.tint.g, Instance.tint.b);
        return cache;
    }
    return Instance.report;
}

// ---------------------------------------------------------------------------
// Glue

void* Blend1CB(int arg, SparkInfo info) { return kx_blend_changed(arg, info); }
void* HelpCB(int, SparkInfo) { return kx_help("testeffect.htm"); }
void* Reset1CB(int arg, SparkInfo info) { return DefaultCB(arg, info); }
void* Auto1CB(int arg, SparkInfo info) {
    sparkControlUpdate(34);
    return DefaultCB(arg, info);
}
// Declared early because SetRes1CB, above the definition, runs a frame itself.
EXPORT void* SparkProcess(SparkInfo info);
void* SetRes1CB(int, SparkInfo info) {
    sparkControlUpdate(33);
    return SparkProcess(info);
}

EXPORT int SparkClips(void) { return 1; }

// A test that wants a plug-in without random frame access says so before
// loading it.
EXPORT void SparkMemoryTempBuffers(void) {
    // With the variable set, g_temp_id stays 0 and the plug-in runs without a temporary buffer.
    if (!std::getenv("KX_TEST_NO_TEMP_BUFFER")) g_temp_id = sparkMemRegisterBuffer();
}

EXPORT int SparkInitialise(SparkInfo info) {
    g_twelve_bit = info.BitsPerPixel == 48 || info.BitsPerPixel == 64;
    sparkLoadSetup(&info);
    KX_BIND_CONTROLS(TEST_CONTROLS)
    sparkControlTitle(KX_AMPLITUDE_PAGE, KX_AMPLITUDE_PAGE_TITLE);
    sparkControlTitle(0, "TestEffect");
    sparkClipControlTitle(0, "Front");
    // Makes the first SparkProcess call SyncControls, which then clears the flag.
    DL_Sync_Ctrl = 1;
    return 2;
}

EXPORT void SparkUnInitialise(SparkInfo info) { sparkSaveSetup(&info); }

EXPORT int SparkProcessStart(void) { return 1; }

EXPORT void* SparkProcess(SparkInfo info) {
    Instance.pressure = 0;
    sparkCursorBusy();
    // The popup gives a position in a list, not a factor: position 3 means 4.
    int f = kx_proxy_factor(SparkPup33.Value);
    SparkGraphInfo graph{};
    sparkGraphSetup(&graph);
    DLnumProc = info.Processors;
    DLheight = info.Height;
    DLwidth = info.Width;
    DLscalesr = f;
    Instance.frame = info.Frame;
    Instance.frames = info.FrameCount;
    if (g_temp_id && !sparkMemGetBuffer(g_temp_id, &g_temp)) return nullptr;
    SparkBuffer in, out;
    if (!sparkMemGetBuffer(2, &in)) return nullptr;
    SourceKx& s = Instance.front;
    s.deep12 = static_cast<unsigned char>(g_twelve_bit);
    s.clip = 0;
    // The source gets the addresses of the globals, not copies.
    s.temp_id = &g_temp_id;
    s.temp_buffer = &g_temp;
    s.image = g_twelve_bit ? ConvertFromDLImage12(in.Pixels, DLwidth, DLheight, graph.PixelAspect, f, nullptr, 1)
                           : ConvertFromDLImage8(in.Pixels, DLwidth, DLheight, graph.PixelAspect, f, nullptr, 1);
    if (!sparkMemGetBuffer(1, &out)) {
        // The source image already exists at this point, so it must be freed here. The earlier
        // returns had nothing to release.
        delete s.image;
        s.image = nullptr;
        return nullptr;
    }
    // A reference, so assigning r sets the image ProcessFrame writes to, and clearing r at the end
    // clears result.image as well.
    ImageKx*& r = Instance.result.image;
    r = g_twelve_bit ? ConvertFromDLImage12(out.Pixels, DLwidth, DLheight, graph.PixelAspect, f, nullptr, 0)
                     : ConvertFromDLImage8(out.Pixels, DLwidth, DLheight, graph.PixelAspect, f, nullptr, 0);
    // Must come before SyncControls and ProcessFrame, since both read cached values.
    KX_REFRESH_CONTROLS(TEST_CONTROLS)
    Instance.idle = 0;
    if (DL_Sync_Ctrl == 1) {
        Instance.SyncControls();
        DL_Sync_Ctrl = 0;
    }
    Instance.ProcessFrame();
    // Turns a percentage into a fraction, 25 into 0.25; at 0 the blend is skipped. The front image
    // is needed here, so it is freed only afterwards.
    float b = SparkFloat27.Value / 100.0f;
    if (b > 0) r->InBlend(b, s.image);
    delete s.image;
    s.image = nullptr;
    if (g_twelve_bit) ConvertToDLImage12(r, out.Pixels, DLwidth, DLheight, f);
    else ConvertToDLImage8(r, out.Pixels, DLwidth, DLheight, f);
    delete r;
    r = nullptr;
    sparkViewingCursor(1);
    return out.Pixels;
}
