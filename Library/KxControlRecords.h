// The records through which the host sees a plug-in's controls, the
// framework's auxiliary record beside each one, and the slots every page of
// the control panel shares.
//
// A plug-in never writes its records out one by one. It lists its controls
// once, as a table macro with one row per control:
//
//   #define MY_CONTROLS(C)
//     C(FLOAT,    6,  gain,   nullptr, 1, "Gain: %.2f", 1, 0, 10, 0.01)
//     C(POSITION, 7,  centre, nullptr, 1, 8, "Centre X: %.1f", "Centre Y: %.1f",
//                                         50, 50, 0, 100, 0, 100, 0.1)
//     C(LIST,     12, mode,   &My::ModeCB, 1, 0, ("Add", "Multiply"))
//
// (the rows joined by backslashes into one macro), and the macros below
// expand that one table into the exported records (KX_CONTROL_RECORDS), the
// binding of the control objects of `Instance`
// (KX_BIND_CONTROLS), the refresh before every frame (KX_REFRESH_CONTROLS)
// and the host-facing callbacks dlcb_N (KX_CONTROL_CALLBACKS, in
// KxCallbacks.h). Every row starts with: kind, host number N, the member of
// `Instance` that mirrors it, the member callback (`&X::SomeCB` taking
// (ControlKx*, double frame), or nullptr) and the notify flag (1: a change
// ends in DefaultCB). What follows depends on the kind; values are in host
// units (sizes and positions in percent, lists from 0, colours in bytes):
//
//   FLOAT, ANGLE, SIZE, INTEGER  title, value, min, max, increment
//   POSITION        N+1, x title, y title, x, y, x min, x max, y min, y max, increment
//   CHECKBOX        title, value [, the other members of its exclusive group...]
//   LIST            value, (item, item, ...)
//   BUTTON          title
//   TEXT            title, text, flags
//   FILE            N+7, title, text, button title
//   COLOUR          red, green, blue
//   COLOUR_SLIDERS  N+1, N+2, N+3, red, green, blue, red title, green title, blue title
//
// Numbers that a row needs beyond N are written out (the preprocessor cannot
// add); the records check them against N when they are built.
#pragma once

#include "KxBands.h"
#include "spark.h"

#include <cstdint>

// ---------------------------------------------------------------------------
// Page layout. Page p (from 0) owns host controls 6 + 29p .. 34 + 29p; the
// last page holds the amplitude import.

constexpr int kx_page_first_control(int page) { return 6 + 29 * page; }
constexpr int kx_page_last_control(int page) { return 34 + 29 * page; }
// Page of host control n, or -1 for the clip labels and anything off the panel.
constexpr int kx_control_page(int n) { return n < 6 || n > kx_page_last_control(3) ? -1 : (n - 6) / 29; }

constexpr int KX_BLEND_CONTROL = 27;  // page 0 only
constexpr int kx_clear_overlay_control(int page) { return 28 + 29 * page; }
constexpr int kx_help_control(int page) { return 31 + 29 * page; }
constexpr int kx_reset_control(int page) { return 32 + 29 * page; }
constexpr int kx_resolution_control(int page) { return 33 + 29 * page; }
constexpr int kx_auto_preview_control(int page) { return 34 + 29 * page; }

constexpr int KX_AMPLITUDE_CONTROL = 93;         // user float, keys from amplitude files
constexpr int KX_IMPORT_AMPLITUDE_CONTROL = 114; // its push button
constexpr int KX_AMPLITUDE_PAGE = 3;
#define KX_AMPLITUDE_PAGE_TITLE "Import AIFF"

// The resolution list of every page: the proxy factor of each item.
constexpr int KX_RESOLUTION_ITEMS = 9;
extern const int kx_resolution_factors[KX_RESOLUTION_ITEMS];
// Proxy factor of a resolution list value; anything off the list is full size.
int kx_proxy_factor(int value);

// ---------------------------------------------------------------------------
// Auxiliary records AuxKx<Kind>N, exported beside the host records and read
// only by the framework.

struct AuxKxIntegerStruct {  // AuxKxIntegerN: the range to restore on unlock
    int32_t Min;
    int32_t Max;
};

struct AuxKxFloatStruct {  // AuxKxFloatN, AuxKxSizeN (percent), AuxKxAngleN
    float Min;
    float Max;
};

struct AuxKxPositionStruct {  // AuxKxPositionN, percent
    float XMin;
    float XMax;
    float YMin;
    float YMax;
};

struct AuxKxListStruct {  // AuxKxListN: what a locked list gets back
    int32_t Default;
    int32_t Count;
    const char* Items[SPARK_PUP_MAX_ITEMS];
};

constexpr int KX_CHECKBOX_GROUP_MAX = 125;

// AuxKxCheckboxN: the boxes cleared when N is ticked through SetValue. The
// group lists the other members, not N itself.
struct AuxKxCheckboxStruct {
    int32_t Count;
    int32_t Members[KX_CHECKBOX_GROUP_MAX];
    SparkBooleanStruct* Records[KX_CHECKBOX_GROUP_MAX];
};

// AuxKxColourN: the colour record's first eight bytes, kept at every Disable
// so that a locked colour can be put back when the artist changes it.
struct AuxKxColourStruct {
    unsigned char Bytes[8];
};
static_assert(sizeof(AuxKxColourStruct) == 8);

// ---------------------------------------------------------------------------
// Record builders, usable in constant initialisers, so that the records are
// filled before the host can look at them.

constexpr SparkFloatStruct kx_float_record(double value, double min, double max, double increment, const char* title,
                                           SparkCallback callback, int flags = 0) {
    return {static_cast<float>(value), static_cast<float>(min), static_cast<float>(max),
            static_cast<float>(increment), flags, 0, title, callback};
}

constexpr SparkIntStruct kx_int_record(int value, int min, int max, int increment, const char* title,
                                       SparkCallback callback, int flags = 0) {
    return {value, min, max, increment, flags, 0, title, callback};
}

constexpr SparkBooleanStruct kx_boolean_record(int value, const char* title, SparkCallback callback) {
    return {static_cast<unsigned char>(value ? 1 : 0), {}, title, callback};
}

template <class... Items>
constexpr SparkPupStruct kx_pup_record(int value, SparkCallback callback, Items... items) {
    static_assert(sizeof...(Items) <= SPARK_PUP_MAX_ITEMS, "a list offers at most 20 items");
    return {value, static_cast<int32_t>(sizeof...(Items)), callback, {items...}};
}

constexpr SparkPushStruct kx_push_record(const char* title, SparkCallback callback) { return {title, callback}; }

// The text is cut to what the record holds, its terminating zero included.
constexpr SparkStringStruct kx_string_record(const char* text, const char* title, int flags,
                                             SparkCallback callback = nullptr) {
    SparkStringStruct r{};
    for (int i = 0; text && text[i] && i < SPARK_STRING_LENGTH - 1; ++i) r.Value[i] = text[i];
    r.Title = title;
    r.Flags = flags;
    r.Callback = callback;
    return r;
}

constexpr SparkColorStruct kx_color_record(int red, int green, int blue, SparkCallback callback) {
    return {static_cast<unsigned char>(red), static_cast<unsigned char>(green), static_cast<unsigned char>(blue),
            255, {}, callback};
}

template <class... Items>
constexpr AuxKxListStruct kx_aux_list(int value, Items... items) {
    return {value, static_cast<int32_t>(sizeof...(Items)), {items...}};
}

constexpr AuxKxColourStruct kx_aux_colour(const SparkColorStruct& c) {
    return {{c.Red, c.Green, c.Blue, c.Alpha, 0, 0, 0, 0}};
}

// ---------------------------------------------------------------------------
// Preprocessor helpers: counting and mapping a short argument list.

#define KX_PP_CAT(a, b) KX_PP_CAT_(a, b)
#define KX_PP_CAT_(a, b) a##b
#define KX_PP_UNPAREN(...) __VA_ARGS__
#define KX_PP_NARGS(...) KX_PP_NARGS_(__VA_ARGS__ __VA_OPT__(, ) 8, 7, 6, 5, 4, 3, 2, 1, 0)
#define KX_PP_NARGS_(_1, _2, _3, _4, _5, _6, _7, _8, N, ...) N
#define KX_PP_MAP(F, ...) KX_PP_CAT(KX_PP_MAP_, KX_PP_NARGS(__VA_ARGS__))(F __VA_OPT__(, ) __VA_ARGS__)
#define KX_PP_MAP_0(F)
#define KX_PP_MAP_1(F, a) F(a)
#define KX_PP_MAP_2(F, a, ...) F(a) KX_PP_MAP_1(F, __VA_ARGS__)
#define KX_PP_MAP_3(F, a, ...) F(a) KX_PP_MAP_2(F, __VA_ARGS__)
#define KX_PP_MAP_4(F, a, ...) F(a) KX_PP_MAP_3(F, __VA_ARGS__)
#define KX_PP_MAP_5(F, a, ...) F(a) KX_PP_MAP_4(F, __VA_ARGS__)
#define KX_PP_MAP_6(F, a, ...) F(a) KX_PP_MAP_5(F, __VA_ARGS__)
#define KX_PP_MAP_7(F, a, ...) F(a) KX_PP_MAP_6(F, __VA_ARGS__)
#define KX_PP_MAP_8(F, a, ...) F(a) KX_PP_MAP_7(F, __VA_ARGS__)

// ---------------------------------------------------------------------------
// KX_CONTROL_RECORDS(TABLE): declares every record of the table (so that a
// checkbox group may name boxes further down), then defines them. Each
// control's records call back through its dlcb_N.

#define KX_CONTROL_RECORDS(TABLE) \
    TABLE(KX_DECLARE_ROW_)        \
    TABLE(KX_DEFINE_ROW_)

#define KX_DECLARE_ROW_(kind, N, member, cb, notify, ...) KX_DECLARE_##kind##_(N, __VA_ARGS__)
#define KX_DEFINE_ROW_(kind, N, member, cb, notify, ...) KX_DEFINE_##kind##_(N, __VA_ARGS__)

#define KX_RECORD_(type, name) extern "C" KX_EXPORT type name;
#define KX_CALLBACK_DECL_(N) void* dlcb_##N(int, SparkInfo);

#define KX_DECLARE_FLOAT_(N, ...) \
    KX_CALLBACK_DECL_(N) KX_RECORD_(SparkFloatStruct, SparkFloat##N) KX_RECORD_(AuxKxFloatStruct, AuxKxFloat##N)
#define KX_DECLARE_ANGLE_(N, ...) \
    KX_CALLBACK_DECL_(N) KX_RECORD_(SparkFloatStruct, SparkFloat##N) KX_RECORD_(AuxKxFloatStruct, AuxKxAngle##N)
#define KX_DECLARE_SIZE_(N, ...) \
    KX_CALLBACK_DECL_(N) KX_RECORD_(SparkFloatStruct, SparkFloat##N) KX_RECORD_(AuxKxFloatStruct, AuxKxSize##N)
#define KX_DECLARE_INTEGER_(N, ...) \
    KX_CALLBACK_DECL_(N) KX_RECORD_(SparkIntStruct, SparkInt##N) KX_RECORD_(AuxKxIntegerStruct, AuxKxInteger##N)
#define KX_DECLARE_POSITION_(N, N1, ...)                                                           \
    KX_CALLBACK_DECL_(N) KX_RECORD_(SparkFloatStruct, SparkFloat##N)                               \
    KX_RECORD_(SparkFloatStruct, SparkFloat##N1) KX_RECORD_(AuxKxPositionStruct, AuxKxPosition##N)
#define KX_DECLARE_CHECKBOX_(N, ...)                                       \
    KX_CALLBACK_DECL_(N) KX_RECORD_(SparkBooleanStruct, SparkBoolean##N) \
    KX_RECORD_(AuxKxCheckboxStruct, AuxKxCheckbox##N)
#define KX_DECLARE_LIST_(N, ...) \
    KX_CALLBACK_DECL_(N) KX_RECORD_(SparkPupStruct, SparkPup##N) KX_RECORD_(AuxKxListStruct, AuxKxList##N)
#define KX_DECLARE_BUTTON_(N, ...) KX_CALLBACK_DECL_(N) KX_RECORD_(SparkPushStruct, SparkPush##N)
#define KX_DECLARE_TEXT_(N, ...) KX_RECORD_(SparkStringStruct, SparkString##N)
#define KX_DECLARE_FILE_(N, N7, ...) \
    KX_CALLBACK_DECL_(N) KX_RECORD_(SparkStringStruct, SparkString##N) KX_RECORD_(SparkPushStruct, SparkPush##N7)
#define KX_DECLARE_COLOUR_(N, ...) \
    KX_CALLBACK_DECL_(N) KX_RECORD_(SparkColorStruct, SparkColor##N) KX_RECORD_(AuxKxColourStruct, AuxKxColour##N)
#define KX_DECLARE_COLOUR_SLIDERS_(N, N1, N2, N3, ...)                                               \
    KX_DECLARE_COLOUR_(N) KX_RECORD_(SparkFloatStruct, SparkFloat##N1) KX_RECORD_(SparkFloatStruct, \
                                                                                  SparkFloat##N2)    \
        KX_RECORD_(SparkFloatStruct, SparkFloat##N3)

#define KX_DEFINE_(type, name, init) \
    extern "C" {                     \
    KX_EXPORT type name = init;      \
    }

#define KX_DEFINE_FLOAT_LIKE_(N, Aux, title, value, min, max, inc)                                  \
    KX_DEFINE_(SparkFloatStruct, SparkFloat##N, kx_float_record(value, min, max, inc, title, dlcb_##N)) \
    KX_DEFINE_(AuxKxFloatStruct, Aux##N, (AuxKxFloatStruct{static_cast<float>(min), static_cast<float>(max)}))
#define KX_DEFINE_FLOAT_(N, ...) KX_DEFINE_FLOAT_LIKE_(N, AuxKxFloat, __VA_ARGS__)
#define KX_DEFINE_ANGLE_(N, ...) KX_DEFINE_FLOAT_LIKE_(N, AuxKxAngle, __VA_ARGS__)
#define KX_DEFINE_SIZE_(N, ...) KX_DEFINE_FLOAT_LIKE_(N, AuxKxSize, __VA_ARGS__)
#define KX_DEFINE_INTEGER_(N, title, value, min, max, inc)                                      \
    KX_DEFINE_(SparkIntStruct, SparkInt##N, kx_int_record(value, min, max, inc, title, dlcb_##N)) \
    KX_DEFINE_(AuxKxIntegerStruct, AuxKxInteger##N, (AuxKxIntegerStruct{min, max}))
#define KX_DEFINE_POSITION_(N, N1, xtitle, ytitle, x, y, xmin, xmax, ymin, ymax, inc)                   \
    static_assert(N1 == N + 1, "a position's y record follows its x record");                          \
    KX_DEFINE_(SparkFloatStruct, SparkFloat##N, kx_float_record(x, xmin, xmax, inc, xtitle, dlcb_##N))  \
    KX_DEFINE_(SparkFloatStruct, SparkFloat##N1, kx_float_record(y, ymin, ymax, inc, ytitle, dlcb_##N)) \
    KX_DEFINE_(AuxKxPositionStruct, AuxKxPosition##N,                                                   \
               (AuxKxPositionStruct{static_cast<float>(xmin), static_cast<float>(xmax),                 \
                                    static_cast<float>(ymin), static_cast<float>(ymax)}))
#define KX_GROUP_NUMBER_(M) M,
#define KX_GROUP_RECORD_(M) &KX_PP_CAT(SparkBoolean, M),
#define KX_DEFINE_CHECKBOX_(N, title, value, ...)                                                             \
    KX_DEFINE_(SparkBooleanStruct, SparkBoolean##N, kx_boolean_record(value, title, dlcb_##N))                 \
    KX_DEFINE_(AuxKxCheckboxStruct, AuxKxCheckbox##N,                                                          \
               (AuxKxCheckboxStruct{KX_PP_NARGS(__VA_ARGS__), {KX_PP_MAP(KX_GROUP_NUMBER_, __VA_ARGS__)}, \
                                    {KX_PP_MAP(KX_GROUP_RECORD_, __VA_ARGS__)}}))
#define KX_DEFINE_LIST_(N, value, items)                                                                 \
    KX_DEFINE_(SparkPupStruct, SparkPup##N, kx_pup_record(value, dlcb_##N, KX_PP_UNPAREN items))        \
    KX_DEFINE_(AuxKxListStruct, AuxKxList##N, kx_aux_list(value, KX_PP_UNPAREN items))
#define KX_DEFINE_BUTTON_(N, title) KX_DEFINE_(SparkPushStruct, SparkPush##N, kx_push_record(title, dlcb_##N))
#define KX_DEFINE_TEXT_(N, title, text, flags) \
    KX_DEFINE_(SparkStringStruct, SparkString##N, kx_string_record(text, title, flags))
#define KX_DEFINE_FILE_(N, N7, title, text, button)                                 \
    static_assert(N7 == N + 7, "a file's browse button is control N + 7");          \
    KX_DEFINE_(SparkStringStruct, SparkString##N, kx_string_record(text, title, 0)) \
    KX_DEFINE_(SparkPushStruct, SparkPush##N7, kx_push_record(button, dlcb_##N))
#define KX_DEFINE_COLOUR_(N, red, green, blue)                                                      \
    KX_DEFINE_(SparkColorStruct, SparkColor##N, kx_color_record(red, green, blue, dlcb_##N)) \
    KX_DEFINE_(AuxKxColourStruct, AuxKxColour##N, kx_aux_colour(kx_color_record(red, green, blue, nullptr)))
// The sliders show each channel in percent of 255.
#define KX_DEFINE_COLOUR_SLIDERS_(N, N1, N2, N3, red, green, blue, rtitle, gtitle, btitle)                  \
    static_assert(N1 == N + 1 && N2 == N + 2 && N3 == N + 3, "a colour's sliders are controls N+1..N+3"); \
    KX_DEFINE_COLOUR_(N, red, green, blue)                                                                  \
    KX_DEFINE_(SparkFloatStruct, SparkFloat##N1, kx_float_record((red) / 2.55, 0, 100, 0.1, rtitle, dlcb_##N))  \
    KX_DEFINE_(SparkFloatStruct, SparkFloat##N2, kx_float_record((green) / 2.55, 0, 100, 0.1, gtitle, dlcb_##N)) \
    KX_DEFINE_(SparkFloatStruct, SparkFloat##N3, kx_float_record((blue) / 2.55, 0, 100, 0.1, btitle, dlcb_##N))

// ---------------------------------------------------------------------------
// KX_BIND_CONTROLS(TABLE): statements binding each control object of
// `Instance` to its number, records and notify flag (SparkInitialise).
// KX_REFRESH_CONTROLS(TABLE): statements refreshing each object's cache from
// its host record (before every frame and every overlay draw).

#define KX_BIND_CONTROLS(TABLE) TABLE(KX_BIND_ROW_)
#define KX_BIND_ROW_(kind, N, member, cb, notify, ...) KX_BIND_##kind##_(Instance.member, N, notify, __VA_ARGS__);
#define KX_BIND_FLOAT_(c, N, notify, ...) c.Bind(N, &SparkFloat##N, &AuxKxFloat##N, notify)
#define KX_BIND_ANGLE_(c, N, notify, ...) c.Bind(N, &SparkFloat##N, &AuxKxAngle##N, notify)
#define KX_BIND_SIZE_(c, N, notify, ...) c.Bind(N, &SparkFloat##N, &AuxKxSize##N, notify)
#define KX_BIND_INTEGER_(c, N, notify, ...) c.Bind(N, &SparkInt##N, &AuxKxInteger##N, notify)
#define KX_BIND_POSITION_(c, N, notify, N1, ...) c.Bind(N, &SparkFloat##N, &SparkFloat##N1, &AuxKxPosition##N, notify)
#define KX_BIND_CHECKBOX_(c, N, notify, ...) c.Bind(N, &SparkBoolean##N, &AuxKxCheckbox##N, notify)
#define KX_BIND_LIST_(c, N, notify, ...) c.Bind(N, &SparkPup##N, &AuxKxList##N, notify)
#define KX_BIND_BUTTON_(c, N, notify, ...) c.Bind(N, &SparkPush##N, notify)
#define KX_BIND_TEXT_(c, N, notify, ...) c.Bind(N, &SparkString##N, notify)
#define KX_BIND_FILE_(c, N, notify, N7, ...) c.Bind(N, &SparkString##N, &SparkPush##N7, notify)
#define KX_BIND_COLOUR_(c, N, notify, ...) c.Bind(N, &SparkColor##N, &AuxKxColour##N, notify)
#define KX_BIND_COLOUR_SLIDERS_(c, N, notify, N1, N2, N3, ...) \
    c.Bind(N, &SparkColor##N, &AuxKxColour##N, notify, &SparkFloat##N1, &SparkFloat##N2, &SparkFloat##N3)

#define KX_REFRESH_CONTROLS(TABLE) TABLE(KX_REFRESH_ROW_)
#define KX_REFRESH_ROW_(kind, N, member, cb, notify, ...) Instance.member.Refresh();

// ---------------------------------------------------------------------------
// The slots every page shares. The page utilities they call back through
// (Blend1CB, Overlay<p>CB, HelpCB, Reset<p>CB, SetRes<p>CB, Auto<p>CB) are
// the plug-in glue's; import_aiff_CB is the framework's.

#define KX_PAGE_CALLBACK_DECL_(name) void* name(int, SparkInfo);

#define KX_BLEND_RECORD                 \
    KX_PAGE_CALLBACK_DECL_(Blend1CB)    \
    KX_DEFINE_(SparkFloatStruct, SparkFloat27, kx_float_record(0, 0, 100, 0.1, "Blend: %.2f", Blend1CB))

// Help, Reset, the resolution list and Auto Preview of page P (from 1; slot
// numbers written out, see KX_PAGE_RECORDS_1..3).
#define KX_PAGE_RECORDS(P, HELP, RESET, RES, AUTO)                                                          \
    static_assert(HELP == 31 + 29 * (P - 1) && RESET == HELP + 1 && RES == HELP + 2 && AUTO == HELP + 3,     \
                  "page utility slots");                                                                     \
    KX_PAGE_CALLBACK_DECL_(HelpCB)                                                                           \
    KX_PAGE_CALLBACK_DECL_(Reset##P##CB)                                                                     \
    KX_PAGE_CALLBACK_DECL_(SetRes##P##CB)                                                                    \
    KX_PAGE_CALLBACK_DECL_(Auto##P##CB)                                                                      \
    KX_DEFINE_(SparkPushStruct, SparkPush##HELP, kx_push_record("Help", HelpCB))                            \
    KX_DEFINE_(SparkPushStruct, SparkPush##RESET, kx_push_record("Reset", Reset##P##CB))                    \
    KX_DEFINE_(SparkPupStruct, SparkPup##RES,                                                                \
               kx_pup_record(0, SetRes##P##CB, "FULL", "1/2", "1/3", "1/4", "1/6", "1/8", "1/12", "1/16", "1/32")) \
    KX_DEFINE_(SparkBooleanStruct, SparkBoolean##AUTO, kx_boolean_record(1, "Auto Preview", Auto##P##CB))
#define KX_PAGE_RECORDS_1 KX_PAGE_RECORDS(1, 31, 32, 33, 34)
#define KX_PAGE_RECORDS_2 KX_PAGE_RECORDS(2, 60, 61, 62, 63)
#define KX_PAGE_RECORDS_3 KX_PAGE_RECORDS(3, 89, 90, 91, 92)

// Clear Overlay of page P, in plug-ins with overlays.
#define KX_OVERLAY_RECORD(P, N)                                       \
    static_assert(N == 28 + 29 * (P - 1), "Clear Overlay slot");     \
    KX_PAGE_CALLBACK_DECL_(Overlay##P##CB)                            \
    KX_DEFINE_(SparkBooleanStruct, SparkBoolean##N, kx_boolean_record(0, "Clear Overlay", Overlay##P##CB))
#define KX_OVERLAY_RECORD_1 KX_OVERLAY_RECORD(1, 28)
#define KX_OVERLAY_RECORD_2 KX_OVERLAY_RECORD(2, 57)
#define KX_OVERLAY_RECORD_3 KX_OVERLAY_RECORD(3, 86)

// The amplitude page: the user float whose curve takes imported keys, and
// the button that opens the file browser.
void* import_aiff_CB(int arg, SparkInfo info);
#define KX_AMPLITUDE_RECORDS                                                                         \
    KX_DEFINE_(SparkFloatStruct, SparkUserFloat93,                                                   \
               kx_float_record(0, -1000, 1000, 0.001, "Amplitude Import: %.1f", nullptr))            \
    KX_DEFINE_(SparkPushStruct, SparkPush114, kx_push_record("Import Amplitude File", import_aiff_CB))

// The label of input clip I (0..4), for example "1: Front".
#define KX_CLIP_LABEL_RECORD(I, label)                                                             \
    static_assert(I >= 0 && I < SPARK_MAX_CLIPS, "clip labels are controls 0 to 4");                \
    KX_DEFINE_(SparkStringStruct, SparkString##I, kx_string_record(label, "%s", 16))
