// The host glue every plug-in carries: the entry points the host calls by
// name, the control callbacks dlcb_N and the page utilities, all generated
// from the plug-in's one control table (see KxControlRecords.h) and a short
// description of the plug-in (KxPluginSpec).
//
// A plug-in's glue source reads, in full:
//
//   #define MY_CONTROLS(C) C(FLOAT, 6, gain, nullptr, 1, "Gain: %.2f", 1, 0, 10, 0.01) ...
//   KX_CONTROL_RECORDS(MY_CONTROLS)
//   KX_BLEND_RECORD
//   KX_GLUE_PAGE_1                 // Help, Reset, resolution, Auto Preview of page 1
//   KX_GLUE_OVERLAY_PAGE_1         // Clear Overlay of page 1 (plug-ins with overlays)
//   KX_AMPLITUDE_RECORDS
//   KX_CLIP_LABEL_RECORD(0, "1: Front")
//   constexpr KxPluginSpec<My> kMySpec = {...};
//   KX_GLUE(My, MY_CONTROLS, kMySpec)
//   KX_GLUE_OVERLAY(My, MY_CONTROLS, kMySpec)   // SparkOverlay, SparkInteract, render_string
//
// and the effect class My (PluginKx, MyInfo, OverlayKx) holds what the rows
// and kMySpec name. Everything here runs on the host thread.
#pragma once

#include "KxCallbacks.h"
#include "KxControlRecords.h"
#include "KxControls.h"
#include "KxConvert.h"
#include "KxOverlay.h"
#include "KxPlugin.h"
#include "spark.h"

#include <GL/gl.h>

#include <cstdio>
#include <new>

// ---------------------------------------------------------------------------
// What a plug-in tells the template about itself.

constexpr int KX_GLUE_MAX_PAGES = 4;
constexpr int KX_GLUE_MAX_GROUPS = 16;
constexpr int KX_GLUE_MAX_GROUP_CONTROLS = 24;
constexpr int KX_GLUE_MAX_NAMES = 80;

struct KxChannelGroup {
    const char* name;
    int controls[KX_GLUE_MAX_GROUP_CONTROLS];  // ends at the first 0
};

struct KxChannelName {
    int control;
    const char* name;
};

template <class X>
struct KxPluginSpec {
    const char* name;     // "Kx-<Name>": the banner's and messages' name
    const char* version;  // version text of the banner
    int build_type;       // 1 VESKO, 0 NATIVE
    int buffers_8bit;     // image buffers needed in 8-bit mode
    int buffers_12bit;    // and in 12-bit mode
    int pages;            // effect pages, 1 to 4
    const char* page_titles[KX_GLUE_MAX_PAGES];
    int clips;            // inputs, 1 to 5
    const char* clip_titles[SPARK_MAX_CLIPS];
    SourceKx X::*sources[SPARK_MAX_CLIPS];  // the inputs in clip order
    ResultKx X::*result;
    const char* help_topic;  // "<name>.htm"
    bool temp_buffer;        // reads other frames of its clips
    KxChannelGroup groups[KX_GLUE_MAX_GROUPS];  // animatable controls, ends at a null name
    KxChannelName names[KX_GLUE_MAX_NAMES];     // channel-editor names, ends at control 0
    // Binds the overlay widgets to their records, colours and owner; called
    // before every overlay draw (may be null).
    void (*bind_widgets)(X& effect);
    // Anything SparkInitialise does beyond the template (may be null).
    void (*initialise)(X& effect);
};

// Defined by the plug-in's own glue (KX_GLUE, KX_BLEND_RECORD).
extern "C" {
KX_EXPORT void* SparkProcess(SparkInfo info);
extern KX_EXPORT SparkFloatStruct SparkFloat27;
}

// ---------------------------------------------------------------------------
// The effect object `Instance`, built as the plug-in loads. Its constructor
// may ask for memory, and an exception out of a namespace-scope object's
// constructor ends the host (std::terminate): so the object lives in a
// union's storage under the exported name "Instance" (where a host or a
// test finds it), and is built in a guarded step. A build that ran out of
// memory (or whose parts noted a block they could not have) leaves the
// plug-in loaded but unusable: SparkInitialise says so
// and returns 0, and no entry point touches the object.

template <class X>
union KxInstance {
    X object;
    constexpr KxInstance() {}
    ~KxInstance() {}
};

template <class X>
struct KxInstanceBuild {
    KxInstance<X>& storage;
    bool built = false;
    explicit KxInstanceBuild(KxInstance<X>& s) : storage(s) {
        kx_take_out_of_memory(nullptr);
        try {
            new (&storage.object) X();
            built = true;
        } catch (const std::bad_alloc&) {
        }
        // A part that could not have its block notes it rather than throws,
        // and leaves the object as unusable as an exception would.
        if (kx_take_out_of_memory(nullptr) && built) {
            storage.object.~X();
            built = false;
        }
    }
    ~KxInstanceBuild() {
        if (built) storage.object.~X();
    }
    KxInstanceBuild(const KxInstanceBuild&) = delete;
    KxInstanceBuild& operator=(const KxInstanceBuild&) = delete;
};

// The artist told that the effect could not be built; 0, SparkInitialise's
// word for a plug-in that cannot run.
int kx_glue_unbuilt(const char* name);

// ---------------------------------------------------------------------------
// Module state of the glue, one per plug-in (the framework is linked into
// each plug-in on its own).

struct KxGluePage {
    SparkBooleanStruct* clear_overlay;
    SparkPupStruct* resolution;
    SparkBooleanStruct* auto_preview;
    int clear_overlay_n, resolution_n, auto_preview_n;
};

struct KxGlueState {
    int deep12;        // 12-bit host frames, fixed by SparkInitialise
    int insufficient;  // too few image buffers: processing is off
    int temp_id;       // the temporary buffer's id, 0 for none
    SparkBuffer result_buffer;
    SparkBuffer input_buffers[SPARK_MAX_CLIPS];
    SparkBuffer temp_buffer;
    KxGluePage pages[KX_GLUE_MAX_PAGES];
    // Pen: the last pressure, the interaction state and whether the last
    // press grabbed a widget.
    float last_pressure;
    int pen_state;
    int pen_changed;
    // The widgets of the last binding.
    OverlayControlKx* widgets[16];
    int widget_count;
    // Pixel blocks of the frame images (the inputs, then the result), kept
    // from frame to frame while the size holds: a frame-sized block taken
    // and given back every frame costs its page faults every frame.
    PixelKx* frame_blocks[SPARK_MAX_CLIPS + 1];
    size_t frame_block_pixels[SPARK_MAX_CLIPS + 1];
};
extern KxGlueState kx_glue;

// An image of w x h over the kept block of frame slot `slot` (the inputs in
// clip order, then the result), the block made or remade when the size
// changes; the image does not own the block. Null when memory runs out.
ImageKx* kx_glue_frame_image(int slot, int w, int h);
// Gives the kept blocks back (at unload).
void kx_glue_release_frames();

// Prints the start-up banner and the bit-depth line, and checks that the
// host has the image buffers the current mode needs; when it has too few,
// says so, shows it to the artist, pauses and turns processing off.
void print_banner_check_buffers(const char* name, int need8, int need12, const char* version, int build_type);

// The framework version the banner shows.
#define KX_FRAMEWORK_VERSION "1.2"

// For bind_widgets: puts a widget under the effect's overlay, in a colour,
// and lists it for the pen's cursor choice.
void kx_glue_widget(OverlayControlKx& widget, OverlayKx* owner, int r, int g, int b, int a);
void kx_glue_clear_widgets();
bool kx_glue_any_grabbed();
bool kx_glue_any_hovered();

// The pages' shared boxes: Auto Preview and Clear Overlay of page 1, which
// every page keeps equal.
bool kx_glue_auto_preview();
bool kx_glue_clear_overlay();
// Copies one page's resolution list, Auto Preview or Clear Overlay to the
// same slot of every other page.
void kx_glue_copy_resolution(int page);
void kx_glue_copy_auto_preview(int page);
void kx_glue_copy_clear_overlay(int page);

// Reset<p>CB's question.
#define KX_RESET_QUESTION "Are you sure you want to reset the current settings to default values?"

// ---------------------------------------------------------------------------
// Page utilities of page P, with the slot numbers written out (the
// preprocessor cannot add). Defined by the plug-in's KX_GLUE: the reset.

void* kx_glue_reset_page(int page, int arg, SparkInfo info);

#define KX_GLUE_PAGE(P, HELP, RESET, RES, AUTO)                                                          \
    KX_PAGE_RECORDS(P, HELP, RESET, RES, AUTO)                                                             \
    void* Reset##P##CB(int arg, SparkInfo info) { return kx_glue_reset_page(P, arg, info); }              \
    void* SetRes##P##CB(int, SparkInfo info) {                                                             \
        sparkControlUpdate(RES);                                                                           \
        kx_glue_copy_resolution(P - 1);                                                                    \
        return kx_callback_render(info);                                                                   \
    }                                                                                                      \
    void* Auto##P##CB(int arg, SparkInfo info) {                                                           \
        sparkControlUpdate(AUTO);                                                                          \
        kx_glue_copy_auto_preview(P - 1);                                                                  \
        return DefaultCB(arg, info);                                                                       \
    }                                                                                                      \
    [[maybe_unused]] static const bool kx_glue_page_##P##_listed = [] {                                                     \
        KxGluePage& p = kx_glue.pages[P - 1];                                                              \
        p.resolution = &SparkPup##RES;                                                                     \
        p.resolution_n = RES;                                                                              \
        p.auto_preview = &SparkBoolean##AUTO;                                                              \
        p.auto_preview_n = AUTO;                                                                           \
        return true;                                                                                       \
    }();
#define KX_GLUE_PAGE_1 KX_GLUE_PAGE(1, 31, 32, 33, 34)
#define KX_GLUE_PAGE_2 KX_GLUE_PAGE(2, 60, 61, 62, 63)
#define KX_GLUE_PAGE_3 KX_GLUE_PAGE(3, 89, 90, 91, 92)

#define KX_GLUE_OVERLAY_PAGE(P, CLEAR)                                        \
    KX_OVERLAY_RECORD(P, CLEAR)                                                \
    void* Overlay##P##CB(int arg, SparkInfo info) {                            \
        sparkControlUpdate(CLEAR);                                             \
        kx_glue_copy_clear_overlay(P - 1);                                     \
        return OverlayCB(arg, info);                                           \
    }                                                                          \
    [[maybe_unused]] static const bool kx_glue_overlay_##P##_listed = [] {                      \
        kx_glue.pages[P - 1].clear_overlay = &SparkBoolean##CLEAR;             \
        kx_glue.pages[P - 1].clear_overlay_n = CLEAR;                          \
        return true;                                                           \
    }();
#define KX_GLUE_OVERLAY_PAGE_1 KX_GLUE_OVERLAY_PAGE(1, 28)
#define KX_GLUE_OVERLAY_PAGE_2 KX_GLUE_OVERLAY_PAGE(2, 57)
#define KX_GLUE_OVERLAY_PAGE_3 KX_GLUE_OVERLAY_PAGE(3, 86)

// ---------------------------------------------------------------------------
// Reset: each control of a page back to the default its row gives, in host
// units, the host told (colours are not) and the object synced.

#define KX_RESET_ROWS_(TABLE) TABLE(KX_RESET_ROW_)
#define KX_RESET_ROW_(kind, N, member, cb, notify, ...)                   \
    if (kx_control_page(N) == page - 1) {                                 \
        KX_RESET_##kind##_(Instance.member, N, __VA_ARGS__);             \
    }
#define KX_RESET_VALUE_(rec, c, N, value) \
    rec.Value = (value);                  \
    sparkControlUpdate(N);                \
    c.Sync()
#define KX_RESET_FLOAT_(c, N, title, value, ...) KX_RESET_VALUE_(SparkFloat##N, c, N, static_cast<float>(value))
#define KX_RESET_ANGLE_(c, N, title, value, ...) KX_RESET_VALUE_(SparkFloat##N, c, N, static_cast<float>(value))
#define KX_RESET_SIZE_(c, N, title, value, ...) KX_RESET_VALUE_(SparkFloat##N, c, N, static_cast<float>(value))
#define KX_RESET_INTEGER_(c, N, title, value, ...) KX_RESET_VALUE_(SparkInt##N, c, N, (value))
#define KX_RESET_LIST_(c, N, value, ...) KX_RESET_VALUE_(SparkPup##N, c, N, (value))
#define KX_RESET_CHECKBOX_(c, N, title, value, ...) \
    KX_RESET_VALUE_(SparkBoolean##N, c, N, static_cast<unsigned char>((value) ? 1 : 0))
#define KX_RESET_POSITION_(c, N, N1, xtitle, ytitle, x, y, ...) \
    SparkFloat##N.Value = static_cast<float>(x);                \
    SparkFloat##N1.Value = static_cast<float>(y);               \
    sparkControlUpdate(N);                                      \
    sparkControlUpdate(N1);                                     \
    c.Refresh()
#define KX_RESET_TEXT_(c, N, title, text, flags)                                    \
    std::snprintf(SparkString##N.Value, SPARK_STRING_LENGTH, "%s", text);                \
    sparkControlUpdate(N);                                                          \
    c.Sync()
#define KX_RESET_FILE_(c, N, N7, title, text, button)                               \
    std::snprintf(SparkString##N.Value, SPARK_STRING_LENGTH, "%s", text);                \
    sparkControlUpdate(N);                                                          \
    c.Sync()
#define KX_RESET_COLOUR_(c, N, red, green, blue)        \
    SparkColor##N.Red = static_cast<unsigned char>(red);     \
    SparkColor##N.Green = static_cast<unsigned char>(green); \
    SparkColor##N.Blue = static_cast<unsigned char>(blue);   \
    c.Sync()
#define KX_RESET_COLOUR_SLIDERS_(c, N, N1, N2, N3, red, green, blue, ...) \
    SparkFloat##N1.Value = static_cast<float>((red) / 2.55);             \
    SparkFloat##N2.Value = static_cast<float>((green) / 2.55);           \
    SparkFloat##N3.Value = static_cast<float>((blue) / 2.55);            \
    sparkControlUpdate(N1);                                              \
    sparkControlUpdate(N2);                                              \
    sparkControlUpdate(N3);                                              \
    KX_RESET_COLOUR_(c, N, red, green, blue)
#define KX_RESET_BUTTON_(c, N, ...) (void)c

// ---------------------------------------------------------------------------
// Setup clamp: a setup written by another version, or by hand, may hold any
// number; every value is brought into its control's range (lists to their
// items) before a callback or a render can see it, and each change is
// logged.

bool kx_clamp_setup_float(int n, SparkFloatStruct& rec, double lo, double hi, double fallback);
bool kx_clamp_setup_int(int n, SparkIntStruct& rec, int lo, int hi, int fallback);
// An item off the list becomes the nearest end, or the fallback item when
// `nearest` is false.
bool kx_clamp_setup_list(int n, SparkPupStruct& rec, int count, int fallback, bool nearest = true);
// The resolution list of every page.
void kx_clamp_setup_pages();
// With the slots every page shares: Blend and the amplitude.
#define KX_CLAMP_SHARED_()                                                   \
    kx_clamp_setup_float(KX_BLEND_CONTROL, SparkFloat27, 0, 100, 0);         \
    kx_clamp_setup_float(KX_AMPLITUDE_CONTROL, SparkUserFloat93, -1000, 1000, 0); \
    kx_clamp_setup_pages()

#define KX_CLAMP_ROWS_(TABLE) TABLE(KX_CLAMP_ROW_)
#define KX_CLAMP_ROW_(kind, N, member, cb, notify, ...) KX_CLAMP_##kind##_(N, __VA_ARGS__);
#define KX_CLAMP_FLOAT_(N, title, value, min, max, ...) kx_clamp_setup_float(N, SparkFloat##N, min, max, value)
#define KX_CLAMP_ANGLE_(N, ...) KX_CLAMP_FLOAT_(N, __VA_ARGS__)
#define KX_CLAMP_SIZE_(N, ...) KX_CLAMP_FLOAT_(N, __VA_ARGS__)
#define KX_CLAMP_INTEGER_(N, title, value, min, max, ...) kx_clamp_setup_int(N, SparkInt##N, min, max, value)
#define KX_CLAMP_POSITION_(N, N1, xtitle, ytitle, x, y, xmin, xmax, ymin, ymax, ...) \
    kx_clamp_setup_float(N, SparkFloat##N, xmin, xmax, x);                            \
    kx_clamp_setup_float(N1, SparkFloat##N1, ymin, ymax, y)
#define KX_CLAMP_LIST_(N, value, items) kx_clamp_setup_list(N, SparkPup##N, AuxKxList##N.Count, value)
#define KX_CLAMP_COLOUR_SLIDERS_(N, N1, N2, N3, red, green, blue, ...) \
    kx_clamp_setup_float(N1, SparkFloat##N1, 0, 100, (red) / 2.55);    \
    kx_clamp_setup_float(N2, SparkFloat##N2, 0, 100, (green) / 2.55);  \
    kx_clamp_setup_float(N3, SparkFloat##N3, 0, 100, (blue) / 2.55)
#define KX_CLAMP_CHECKBOX_(N, ...) (void)0
#define KX_CLAMP_BUTTON_(N, ...) (void)0
#define KX_CLAMP_TEXT_(N, ...) (void)0
#define KX_CLAMP_FILE_(N, ...) (void)0
#define KX_CLAMP_COLOUR_(N, ...) (void)0

#define KX_SYNC_ROWS_(TABLE) TABLE(KX_SYNC_ROW_)
#define KX_SYNC_ROW_(kind, N, member, cb, notify, ...) Instance.member.Sync();

// ---------------------------------------------------------------------------
// KX_GLUE(X, TABLE, SPEC): the global effect object, the control callbacks,
// HelpCB, Blend1CB, the reset, and the entry points SparkInitialise,
// SparkUnInitialise, SparkProcess, SparkProcessStart, SparkClips,
// SparkMemoryTempBuffers and SparkChannelEditor.

#define KX_GLUE(X, TABLE, SPEC)                                                                           \
    extern "C" {                                                                                          \
    KX_EXPORT KxInstance<X> kx_instance_storage asm("Instance");                                          \
    }                                                                                                     \
    static X& Instance = kx_instance_storage.object;                                                      \
    static const KxInstanceBuild<X> kx_instance_build(kx_instance_storage);                               \
    KX_CONTROL_CALLBACKS(TABLE)                                                                           \
    void* HelpCB(int, SparkInfo) {                                                                        \
        kx_help(SPEC.help_topic);                                                                         \
        return nullptr;                                                                                   \
    }                                                                                                     \
    void* Blend1CB(int arg, SparkInfo info) { return kx_blend_changed(arg, info); }                       \
    void* kx_glue_reset_page(int page, int arg, SparkInfo info) {                                         \
        if (sparkMessageConfirm(KX_RESET_QUESTION)) {                                                     \
            KX_RESET_ROWS_(TABLE)                                                                         \
            KX_SYNC_ROWS_(TABLE)                                                                          \
            if (page != 4) Instance.SyncControls();                                                       \
        }                                                                                                 \
        return DefaultCB(arg, info);                                                                      \
    }                                                                                                     \
    static void RenameChannelEditorEntries() { kx_glue_rename_entries(SPEC); }                            \
    extern "C" {                                                                                          \
    KX_EXPORT int SparkInitialise(SparkInfo info) {                                                       \
        if (!kx_instance_build.built) return kx_glue_unbuilt(SPEC.name);                                  \
        kx_glue_initialise_start(SPEC, info);                                                             \
        KX_CLAMP_ROWS_(TABLE)                                                                             \
        KX_CLAMP_SHARED_();                                                                               \
        KX_BIND_CONTROLS(TABLE)                                                                           \
        kx_glue_initialise_end(Instance, SPEC);                                                           \
        RenameChannelEditorEntries();                                                                     \
        return 2;                                                                                         \
    }                                                                                                     \
    KX_EXPORT void SparkUnInitialise(SparkInfo info) {                                                    \
        sparkSaveSetup(&info);                                                                            \
        kx_glue_release_frames();                                                                         \
    }                                                                                                     \
    KX_EXPORT int SparkClips(void) { return SPEC.clips; }                                                 \
    KX_EXPORT int SparkProcessStart(void) { return 1; }                                                   \
    KX_EXPORT void SparkMemoryTempBuffers(void) {                                                         \
        if (SPEC.temp_buffer) kx_glue.temp_id = sparkMemRegisterBuffer();                                 \
    }                                                                                                     \
    KX_EXPORT void SparkChannelEditor(void) { kx_glue_channel_editor(SPEC); }                             \
    KX_EXPORT void* SparkProcess(SparkInfo info) {                                                        \
        if (!kx_instance_build.built) return kx_glue_unbuilt(SPEC.name), nullptr;                         \
        kx_take_out_of_memory(nullptr);                                                                   \
        void* made = nullptr;                                                                             \
        try {                                                                                             \
            if (kx_glue_process_start(Instance, SPEC, info)) {                                            \
                KX_REFRESH_CONTROLS(TABLE)                                                                \
                made = kx_glue_process_finish(Instance, SPEC);                                            \
            }                                                                                             \
        } catch (const std::bad_alloc&) {                                                                 \
            kx_glue_frame_abandoned(Instance, SPEC);                                                      \
        }                                                                                                 \
        return kx_glue_frame_made(SPEC.name, made);                                                       \
    }                                                                                                     \
    }

// KX_GLUE_OVERLAY(X, TABLE, SPEC): SparkOverlay, SparkInteract and
// render_string for a plug-in that draws handles.
#define KX_GLUE_OVERLAY(X, TABLE, SPEC)                                       \
    extern "C" {                                                              \
    KX_EXPORT void SparkOverlay(SparkInfo info, float zoom) {                 \
        if (!kx_instance_build.built || kx_glue_clear_overlay()) return;      \
        zoom = kx_glue_overlay_view(Instance, info, zoom);                    \
        KX_REFRESH_CONTROLS(TABLE)                                            \
        kx_glue_bind_widgets(Instance, SPEC);                                 \
        glLoadIdentity();                                                     \
        glTranslatef(static_cast<float>(info.ViewerOffsetX),                  \
                     static_cast<float>(info.ViewerOffsetY), 0.0f);           \
        glScalef(zoom, zoom, 1.0f);                                           \
        Instance.RenderOverlay();                                             \
        glFlush();                                                            \
    }                                                                         \
    KX_EXPORT void* SparkInteract(SparkInfo info, float pressure, float x, float y) { \
        if (!kx_instance_build.built) return nullptr;                         \
        return kx_glue_interact(Instance, info, pressure, x, y);              \
    }                                                                         \
    KX_EXPORT void render_string(void) {}                                     \
    }

// ---------------------------------------------------------------------------
// The template's steps, shared by every plug-in.

template <class X>
void kx_glue_initialise_start(const KxPluginSpec<X>& spec, SparkInfo& info) {
    if (sparkAPIVersionInfo() < SPARK_API_VERSION) {
        char text[256];
        std::snprintf(text, sizeof text,
                      "This version of \"%s\" needs VUVIZ 7.0/4.0 (sparks API 4.0) or higher.", spec.name);
        sparkError(text);
    }
    kx_glue.deep12 = info.BitsPerPixel == 48 || info.BitsPerPixel == 64;
    sparkLoadSetup(&info);
    print_banner_check_buffers(spec.name, spec.buffers_8bit, spec.buffers_12bit, spec.version, spec.build_type);
}

template <class X>
void kx_glue_initialise_end(X& effect, const KxPluginSpec<X>& spec) {
    sparkControlTitle(KX_AMPLITUDE_PAGE, KX_AMPLITUDE_PAGE_TITLE);
    for (int p = 0; p < spec.pages && p < KX_GLUE_MAX_PAGES; ++p)
        if (spec.page_titles[p]) sparkControlTitle(p, spec.page_titles[p]);
    for (int i = 0; i < spec.clips && i < SPARK_MAX_CLIPS; ++i)
        if (spec.clip_titles[i]) sparkClipControlTitle(i, spec.clip_titles[i]);
    if (spec.initialise) spec.initialise(effect);
    if (spec.bind_widgets) {
        kx_glue_clear_widgets();
        spec.bind_widgets(effect);
    }
    DL_Sync_Ctrl = 1;
}

template <class X>
void kx_glue_rename_entries(const KxPluginSpec<X>& spec) {
    for (const KxChannelName& n : spec.names) {
        if (n.control == 0) break;
        sparkSetControlName(1, n.control, n.name);
    }
}

template <class X>
void kx_glue_channel_editor(const KxPluginSpec<X>& spec) {
    for (const KxChannelGroup& g : spec.groups) {
        if (!g.name) break;
        sparkCeAddFolder(1, g.name);
        for (int n : g.controls) {
            if (n == 0) break;
            sparkCeAddControl(2, 1, n);
        }
    }
    sparkCeAddFolder(1, "Common");
    sparkCeAddControl(2, 1, KX_BLEND_CONTROL);
    sparkCeAddControl(2, 0, KX_AMPLITUDE_CONTROL);
}

// Frees the images of a SparkProcess that cannot go on.
template <class X>
void kx_glue_drop_images(X& effect, const KxPluginSpec<X>& spec) {
    for (int i = 0; i < spec.clips && i < SPARK_MAX_CLIPS; ++i) {
        SourceKx& s = effect.*(spec.sources[i]);
        delete s.image;
        s.image = nullptr;
    }
    ResultKx& r = effect.*(spec.result);
    delete r.image;
    r.image = nullptr;
}

// What is left of a SparkProcess that ran out of memory on the calling
// thread: its images freed, the cursor back.
template <class X>
void kx_glue_frame_abandoned(X& effect, const KxPluginSpec<X>& spec) {
    kx_note_out_of_memory(0);
    effect.FrameAbandoned();
    kx_glue_drop_images(effect, spec);
    sparkViewingCursor(SPARK_CURSOR_NORMAL);
}

// Whether every frame image of the effect has its pixels.
template <class X>
bool kx_glue_images_whole(X& effect, const KxPluginSpec<X>& spec) {
    for (int i = 0; i < spec.clips && i < SPARK_MAX_CLIPS; ++i) {
        const ImageKx* image = (effect.*(spec.sources[i])).image;
        if (!image || !image->pixels) return false;
    }
    const ImageKx* image = (effect.*(spec.result)).image;
    return image && image->pixels;
}

// SparkProcess up to the refresh of the controls: the frame globals, the
// buffers and the images. False (nothing left allocated) when the frame
// cannot be made.
template <class X>
bool kx_glue_process_start(X& effect, const KxPluginSpec<X>& spec, const SparkInfo& info) {
    effect.pressure = 0.0f;
    sparkCursorBusy();
    if (kx_glue.insufficient) {
        char text[256];
        std::snprintf(text, sizeof text, " %s cannot run due to insufficient buffers.", spec.name);
        sparkMessage(text);
        kx_pause(5);
        return false;
    }
    int factor = kx_proxy_factor(kx_glue.pages[0].resolution ? kx_glue.pages[0].resolution->Value : 0);
    SparkGraphInfo graph{};
    sparkGraphSetup(&graph);
    double aspect = graph.PixelAspect;
    DLnumProc = info.Processors;
    DLheight = info.Height;
    DLwidth = info.Width;
    DLscalesr = factor;
    effect.frame = info.Frame;
    effect.frames = info.FrameCount;
    if (spec.temp_buffer && !sparkMemGetBuffer(kx_glue.temp_id, &kx_glue.temp_buffer)) return false;
    for (int i = 0; i < spec.clips && i < SPARK_MAX_CLIPS; ++i) {
        SourceKx& s = effect.*(spec.sources[i]);
        if (!sparkMemGetBuffer(SPARK_FIRST_INPUT_BUFFER + i, &kx_glue.input_buffers[i])) {
            kx_glue_drop_images(effect, spec);
            return false;
        }
        s.deep12 = static_cast<unsigned char>(kx_glue.deep12);
        s.clip = i;
        s.temp_id = &kx_glue.temp_id;
        s.temp_buffer = &kx_glue.temp_buffer;
        s.image = kx_import_frame(kx_glue.input_buffers[i].Pixels, DLwidth, DLheight, aspect, factor,
                                  kx_glue_frame_image(i, kx_proxy_size(DLwidth, factor), kx_proxy_size(DLheight, factor)),
                                  1, kx_glue.deep12);
    }
    if (!sparkMemGetBuffer(SPARK_RESULT_BUFFER, &kx_glue.result_buffer)) {
        kx_glue_drop_images(effect, spec);
        return false;
    }
    ResultKx& r = effect.*(spec.result);
    r.image = kx_import_frame(kx_glue.result_buffer.Pixels, DLwidth, DLheight, aspect, factor,
                              kx_glue_frame_image(SPARK_MAX_CLIPS, kx_proxy_size(DLwidth, factor),
                                                  kx_proxy_size(DLheight, factor)),
                              0, kx_glue.deep12);
    // An image whose memory could not be had is empty: the frame fails
    // (the shortage is noted) rather than run over missing rows, and the
    // effect is told, as for any frame abandoned before it ran.
    if (!kx_glue_images_whole(effect, spec)) {
        kx_glue_frame_abandoned(effect, spec);
        return false;
    }
    return true;
}


// The frame SparkProcess hands back: none when memory ran out anywhere in
// it, on any thread, and the artist told how much it needed.
void* kx_glue_frame_made(const char* name, void* pixels);

// SparkProcess from the effect's run to the result handed back.
template <class X>
void* kx_glue_process_finish(X& effect, const KxPluginSpec<X>& spec) {
    effect.idle = 0;
    if (DL_Sync_Ctrl == 1) {
        effect.SyncControls();
        DL_Sync_Ctrl = 0;
    }
    effect.ProcessFrame();
    ResultKx& r = effect.*(spec.result);
    float blend = SparkFloat27.Value / 100.0f;
    if (blend > 0.0f && spec.clips > 0) {
        SourceKx& first = effect.*(spec.sources[0]);
        if (r.image && first.image) r.image->InBlend(blend, first.image);
    }
    for (int i = 0; i < spec.clips && i < SPARK_MAX_CLIPS; ++i) {
        SourceKx& s = effect.*(spec.sources[i]);
        delete s.image;
        s.image = nullptr;
    }
    void* pixels = kx_glue.result_buffer.Pixels;
    if (r.image) kx_export_frame(r.image, pixels, DLwidth, DLheight, DLscalesr, kx_glue.deep12);
    delete r.image;
    r.image = nullptr;
    sparkViewingCursor(SPARK_CURSOR_NORMAL);
    return pixels;
}

// Sets the effect's viewer fields for an overlay draw; returns the zoom the
// drawing uses.
template <class X>
float kx_glue_overlay_view(X& effect, const SparkInfo& info, float zoom) {
    SparkGraphInfo graph{};
    sparkGraphSetup(&graph);
    float ratio = sparkGetViewerRatio();
    if (zoom < 1.0f) zoom = 1.0f / (2.0f - zoom);
    OverlayKx& view = effect;
    view.SetView(static_cast<int>(info.Width * ratio), info.Height, graph.PixelAspect + 1.0f - ratio, 1.0f, zoom);
    return zoom;
}

template <class X>
void kx_glue_bind_widgets(X& effect, const KxPluginSpec<X>& spec) {
    kx_glue_clear_widgets();
    if (spec.bind_widgets) spec.bind_widgets(effect);
}

// Pen states kept between calls: 0 hover, 1 press, 2 drag, 3 release, and
// 4 for a release that has been answered.
constexpr int KX_PEN_RELEASED = 4;

template <class X>
void* kx_glue_interact(X& effect, SparkInfo info, float pressure, float x, float y) {
    if (info.Mode == 0) return nullptr;
    SparkGraphInfo graph{};
    sparkGraphSetup(&graph);
    float ratio = sparkGetViewerRatio();
    effect.pressure = pressure;
    if (kx_glue_clear_overlay()) return nullptr;
    float p = kx_glue.last_pressure;
    int state = INTER_HOVER;
    if (p == 0.0f && pressure > 0.0f) state = INTER_PRESS;
    else if (p > 0.0f && pressure > 0.0f) state = INTER_DRAG;
    else if (p > 0.0f && pressure == 0.0f) state = INTER_RELEASE;
    kx_glue.last_pressure = pressure;
    kx_glue.pen_state = state;
    OverlayKx& overlay = effect;
    overlay.HandleInteraction(static_cast<InterType>(state), x * ratio, y);
    if (state == INTER_PRESS) {
        kx_glue.pen_changed = 0;
        int cursor = SPARK_CURSOR_NORMAL;
        if (kx_glue_any_grabbed()) {
            kx_glue.pen_changed = 1;
            cursor = SPARK_CURSOR_GRAB;
        }
        sparkViewingCursor(cursor);
    } else if (state == INTER_RELEASE) {
        sparkViewingCursor(SPARK_CURSOR_NORMAL);
        kx_glue.pen_state = KX_PEN_RELEASED;
    } else if (state == INTER_HOVER) {
        sparkViewingCursor(kx_glue_any_hovered() ? SPARK_CURSOR_HANDLE : SPARK_CURSOR_NORMAL);
    }
    if (kx_glue.pen_state != INTER_HOVER) sparkViewingDraw();
    bool render = kx_glue.pen_changed && kx_glue.pen_state == KX_PEN_RELEASED && kx_glue_auto_preview();
    kx_glue.pen_state = INTER_HOVER;
    if (render) return kx_callback_render(info);
    return nullptr;
}
