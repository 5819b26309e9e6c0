// The shared ends of every plug-in's control callbacks: re-render or redraw
// after a change, messages to the artist, the help page, the amplitude
// import into control 93, the title helpers, and what each kind of control
// does when the artist changes it (the bodies of the generated dlcb_N).
#pragma once

#include "KxControls.h"
#include "KxPlugin.h"
#include "spark.h"

#include <cstddef>
#include <type_traits>

// Re-renders through the plug-in's own SparkProcess when Auto Preview (34)
// is on and arg is 1, returning the new frame; otherwise asks for a redraw
// and returns null.
void* DefaultCB(int arg, SparkInfo info);
// After a change that only moves the overlays.
void* OverlayCB(int arg, SparkInfo info);
// The re-render of a callback or a pen event (DefaultCB, a new resolution,
// a released handle): the plug-in's own SparkProcess, during which
// kx_rendering_for_callback() is true, so that an effect can tell it from a
// frame the host asked for.
void* kx_callback_render(SparkInfo info);
bool kx_rendering_for_callback();

// The text in the host's message line, held for 2 seconds so the artist can
// read it, and copied to standard error.
void PrintError(char* text);

// Opens "<DIR_KX>/dl/help/<topic without extension>.htm" in the browser
// named by KX_HELP_BROWSER (firefox by default), started without a shell.
// 0 when the browser was started, 1 when it could not be.
int display_help_topic(const char* topic);
// HelpCB's body: the help page, with the host error when it cannot be shown.
void* kx_help(const char* topic);
// Blend1CB's body: a redraw, and a re-render when the host is live (mode 1).
void* kx_blend_changed(int arg, SparkInfo info);

// Push 114: opens the host's file browser in its working directory; the
// chosen file goes to aiff_file_CB.
void* import_aiff_CB(int arg, SparkInfo info);
// Reads an amplitude control file into keys of the curve of control 93.
void aiff_file_CB(const char* path);

// Title helpers. dst must hold the result.
char* strcpy_strip(char* dst, const char* src);    // copy without trailing blanks and newlines
char* strcpy_addlock(char* dst, const char* src);  // "%s*"
char* strcpy_dellock(char* dst, const char* src);  // copy without trailing '*'

// The pause after a message; tests replace it to keep their clock.
void kx_pause(int seconds);
using KxPauseFunction = void (*)(int seconds);
KxPauseFunction kx_set_pause_function(KxPauseFunction fn);

// ---------------------------------------------------------------------------
// What a control does when the artist changes it. `member` is the effect's
// member callback (null for none), called with the control and the frame.

using KxMemberCB = void (*)(ControlKx* control, double frame);

// Float, angle, size, position and integer controls.
void* kx_value_changed(ControlKx& control, KxMemberCB member, int arg, SparkInfo info);
// A locked colour is put back as it was locked.
void* kx_colour_changed(ColourControlKx& control, KxMemberCB member, int arg, SparkInfo info);
void* kx_list_changed(ListControlKx& control, PluginKx& effect, KxMemberCB member, int arg, SparkInfo info);
// A locked checkbox snaps back to its value at the lock.
void* kx_checkbox_changed(CheckboxControlKx& control, PluginKx& effect, KxMemberCB member, int arg,
                          SparkInfo info);
// Push buttons, and the browse button of a file control.
void* kx_button_changed(ControlKx& control, KxMemberCB member, int arg, SparkInfo info);

// Calls an effect's member callback, or nothing for a table's nullptr.
template <class X, class C>
void kx_call_member(X& effect, void (X::*fn)(C*, double), ControlKx* control, double frame) {
    static_assert(std::is_base_of_v<ControlKx, C>);
    (effect.*fn)(static_cast<C*>(control), frame);
}
template <class X>
void kx_call_member(X&, std::nullptr_t, ControlKx*, double) {}

// KX_CONTROL_CALLBACKS(TABLE): the dlcb_N of every control of the table
// (see KxControlRecords.h), over the global effect object `Instance`.
#define KX_CONTROL_CALLBACKS(TABLE) TABLE(KX_CALLBACK_ROW_)
#define KX_MEMBER_CB_(cb) \
    ([](ControlKx* c, double f) { kx_call_member(Instance, cb, c, f); })
#define KX_CALLBACK_ROW_(kind, N, member, cb, notify, ...) KX_CALLBACK_##kind##_(N, member, cb)
#define KX_VALUE_CALLBACK_(N, member, cb) \
    void* dlcb_##N(int arg, SparkInfo info) { return kx_value_changed(Instance.member, KX_MEMBER_CB_(cb), arg, info); }
#define KX_CALLBACK_FLOAT_(N, member, cb) KX_VALUE_CALLBACK_(N, member, cb)
#define KX_CALLBACK_ANGLE_(N, member, cb) KX_VALUE_CALLBACK_(N, member, cb)
#define KX_CALLBACK_SIZE_(N, member, cb) KX_VALUE_CALLBACK_(N, member, cb)
#define KX_CALLBACK_INTEGER_(N, member, cb) KX_VALUE_CALLBACK_(N, member, cb)
#define KX_CALLBACK_POSITION_(N, member, cb) KX_VALUE_CALLBACK_(N, member, cb)
#define KX_CALLBACK_COLOUR_(N, member, cb) \
    void* dlcb_##N(int arg, SparkInfo info) { return kx_colour_changed(Instance.member, KX_MEMBER_CB_(cb), arg, info); }
#define KX_CALLBACK_COLOUR_SLIDERS_(N, member, cb) KX_CALLBACK_COLOUR_(N, member, cb)
#define KX_CALLBACK_LIST_(N, member, cb)                                                 \
    void* dlcb_##N(int arg, SparkInfo info) {                                            \
        return kx_list_changed(Instance.member, Instance, KX_MEMBER_CB_(cb), arg, info); \
    }
#define KX_CALLBACK_CHECKBOX_(N, member, cb)                                                 \
    void* dlcb_##N(int arg, SparkInfo info) {                                                \
        return kx_checkbox_changed(Instance.member, Instance, KX_MEMBER_CB_(cb), arg, info); \
    }
#define KX_CALLBACK_BUTTON_(N, member, cb) \
    void* dlcb_##N(int arg, SparkInfo info) { return kx_button_changed(Instance.member, KX_MEMBER_CB_(cb), arg, info); }
#define KX_CALLBACK_FILE_(N, member, cb) KX_CALLBACK_BUTTON_(N, member, cb)
#define KX_CALLBACK_TEXT_(N, member, cb)
