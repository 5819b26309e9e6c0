// A minimal plug-in written against spark.h alone, so that the host can be
// proved before any framework exists: it inverts its one input (mixed by an
// amount that may be animated), splits its rows over the host's fork, and
// has a few controls of every kind for the host's panel, setups, scripts,
// curves and file browser to work on.
#include "spark.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

// C linkage keeps the names unmangled and default visibility keeps them in the dynamic symbol
// table, so the host can look them up by name.
#define EXPORT extern "C" __attribute__((visibility("default")))
#define EXPORT_RECORD __attribute__((visibility("default")))

namespace {

// The host's number for the temporary buffer, set in SparkMemoryTempBuffers and needed by the
// Previous mode.
int g_temp_id = 0;
float g_amount = 1.0f;   // 0..1 of the inversion mixed in
// This and the other settings are globals because the fork hands each band only four pointers.
// SparkProcess sets the amount, this flag and the width before forking, and the bands only read
// them.
int g_skip_blue = 0;
int g_twelve_bit = 0;
int g_width = 0;

void* amount_changed(int, SparkInfo) {
    sparkViewingDraw();
    return nullptr;
}

// Declared ahead because the push records below hold their addresses, while the bodies in turn use
// the records.
void* reset_pressed(int, SparkInfo);
void* load_keys_pressed(int, SparkInfo);

}  // namespace

extern "C" {
// The number that ends a record's name is the control number used in calls, such as 6 in
// sparkControlUpdate(6).
EXPORT_RECORD SparkStringStruct SparkString0 = {"1: Front", "%s", 16, 0, nullptr};
EXPORT_RECORD SparkFloatStruct SparkFloat6 = {100.0f, 0.0f, 100.0f, 0.1f, 0, 0, "Amount: %.1f", amount_changed};
EXPORT_RECORD SparkBooleanStruct SparkBoolean7 = {0, {}, "Skip Blue", nullptr};
// The order of the titles matters: SparkProcess branches on the index, 1 for Copy and 2 for
// Previous.
EXPORT_RECORD SparkPupStruct SparkPup8 = {0, 3, nullptr, {"Invert", "Copy", "Previous"}};
EXPORT_RECORD SparkPushStruct SparkPush9 = {"Reset", reset_pressed};
EXPORT_RECORD SparkPushStruct SparkPush10 = {"Load Keys", load_keys_pressed};
EXPORT_RECORD SparkStringStruct SparkString11 = {"", "File: %s", 0, 0, nullptr};
EXPORT_RECORD SparkIntStruct SparkInt12 = {3, 1, 9, 1, 0, 0, "Steps: %d", nullptr};
EXPORT_RECORD SparkColorStruct SparkColor13 = {255, 128, 0, 255, {}, nullptr};
EXPORT_RECORD SparkFloatStruct SparkUserFloat93 = {0.0f, -1000.0f, 1000.0f, 0.001f, 0, 0, "Amplitude: %.1f", nullptr};
}

namespace {

void* reset_pressed(int, SparkInfo) {
    if (sparkMessageConfirm("Reset the amount?")) {
        SparkFloat6.Value = 100.0f;
        sparkControlUpdate(6);
    }
    return nullptr;
}

void browsed(const char* path) {
    // The size limit cuts a long path short and still ends it with a null.
    std::snprintf(SparkString11.Value, sizeof SparkString11.Value, "%s", path);
    sparkControlUpdate(11);
    // Two keys on the amount: full at frame 1, none at frame 3.
    sparkSetCurveKey(1, 6, 1.0f, 100.0f);
    sparkSetCurveKey(1, 6, 3.0f, 0.0f);
}

void* load_keys_pressed(int, SparkInfo) {
    char dir[256];
    sparkWorkingDir(dir);
    // The chosen path arrives through browsed, not as a return value.
    sparkFileBrowserDisplay(dir, "", browsed);
    return nullptr;
}

// Undoes the cast by which SparkProcess passes an integer in a pointer argument.
inline int word(void* p) { return static_cast<int>(reinterpret_cast<intptr_t>(p)); }

template <class T>
void mix_row(const T* in, T* out, int n, int top) {
    for (int i = 0; i < n; ++i) {
        // The row starts on a pixel, so i % 3 is the channel and 2 is blue.
        int c = i % 3;
        int v = g_twelve_bit ? in[i] >> 4 : in[i];
        int inv = top - v;
        // At half amount an 8-bit 200 moves by (55 - 200) * 0.5 = -72.5, which lround takes to
        // -73, giving 127.
        int r = (c == 2 && g_skip_blue) ? v : v + static_cast<int>(std::lround((inv - v) * g_amount));
        // A 12-bit sample sits in the top of its word, and the low four bits already in the output
        // are kept. At full amount 0x1230 gives 0xEDC in the top bits.
        out[i] = g_twelve_bit ? static_cast<T>((out[i] & 0xf) | (r << 4)) : static_cast<T>(r);
    }
}

// One band of rows, by the host's worker index.
void invert_band(void* in, void* out, void* rows, void* threads) {
    uint64_t p = 0, q = 1;
    sparkMpInfo(&p, &q);
    int index = static_cast<int>(p / q);
    int n = word(rows), t = word(threads);
    int band = n / t;
    int first = band * index;
    // The last band takes the remainder: 23 rows over 7 workers give six bands of 3 and one of 5.
    // With more workers than rows band is 0, so the others get last = -1 and do nothing, and the
    // last worker does all rows.
    int last = index < t - 1 ? band * (index + 1) - 1 : n - 1;
    size_t row = static_cast<size_t>(g_width) * 3;
    for (int y = first; y <= last; ++y) {
        if (g_twelve_bit)
            mix_row(static_cast<const uint16_t*>(in) + y * row, static_cast<uint16_t*>(out) + y * row,
                    static_cast<int>(row), 4095);
        else
            mix_row(static_cast<const uint8_t*>(in) + y * row, static_cast<uint8_t*>(out) + y * row,
                    static_cast<int>(row), 255);
    }
}

}  // namespace

EXPORT int SparkClips(void) { return 1; }

EXPORT void SparkMemoryTempBuffers(void) { g_temp_id = sparkMemRegisterBuffer(); }

EXPORT int SparkInitialise(SparkInfo info) {
    if (sparkAPIVersionInfo() < 4.0f) sparkError("TestInvert needs a newer host");
    // Fixes the sample size for every later frame, both in the byte count and in the choice of
    // mix_row type.
    g_twelve_bit = info.BitsPerPixel == 48 || info.BitsPerPixel == 64;
    sparkLoadSetup(&info);
    if (sparkMemGetFreeMemory() < 2) sparkMessage("TestInvert: too few buffers");
    sparkControlTitle(0, "TestInvert");
    sparkClipControlTitle(0, "Front");
    sparkDisableParameter(1, 12);
    return 2;
}

EXPORT void SparkChannelEditor(void) {
    sparkCeAddFolder(1, "Invert");
    sparkCeAddControl(2, 1, 6);
    sparkCeAddControl(2, 0, 93);
    sparkSetControlName(1, 6, "Amount");
}

EXPORT int SparkProcessStart(void) { return 1; }

EXPORT void SparkUnInitialise(SparkInfo info) { sparkSaveSetup(&info); }

EXPORT void* SparkProcess(SparkInfo info) {
    sparkCursorBusy();
    SparkGraphInfo graph;
    sparkGraphSetup(&graph);
    SparkBuffer in, out;
    // Buffer 1 takes the result and buffer 2 holds the input clip's frame.
    if (!sparkMemGetBuffer(2, &in) || !sparkMemGetBuffer(1, &out)) return nullptr;
    g_width = info.Width;
    size_t bytes = static_cast<size_t>(info.Width) * info.Height * 3 * (g_twelve_bit ? 2 : 1);
    if (SparkPup8.Value == 1) {
        std::memcpy(out.Pixels, in.Pixels, bytes);
    } else if (SparkPup8.Value == 2) {
        SparkBuffer temp;
        // The frame goes through the registered temporary buffer and is then copied, because the
        // host does not write frames into the result buffer.
        if (!sparkMemGetBuffer(g_temp_id, &temp) || !sparkGetFrame(0, info.Frame - 1, temp.Pixels)) return nullptr;
        std::memcpy(out.Pixels, temp.Pixels, bytes);
    } else {
        // Read for each frame, so keys animate it: with 100 at frame 1 and 0 at frame 3, frame 2
        // mixes at 0.5.
        g_amount = sparkGetCurveValuef(1, 6, static_cast<float>(info.Frame)) / 100.0f;
        g_skip_blue = SparkBoolean7.Value;
        // At least 1, since invert_band divides by it. It must also equal the number of bands the
        // host forks, or rows would be left out or done twice.
        int threads = info.Processors < 1 ? 1 : info.Processors;
        sparkMpFork(reinterpret_cast<SparkMpWorker>(&invert_band), 4, in.Pixels, out.Pixels,
                    reinterpret_cast<void*>(static_cast<intptr_t>(info.Height)),
                    reinterpret_cast<void*>(static_cast<intptr_t>(threads)));
    }
    sparkViewingCursor(1);
    return out.Pixels;
}
