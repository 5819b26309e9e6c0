// Kx-Fennick's host glue: one page of controls, three clips, no overlay.
#include "Fennick.h"
#include "KxGlue.h"

// Checkbox titles carry three trailing blanks, as the panel lays them out.
#define FENNICK_CONTROLS(C)                                                        \
    C(INTEGER, 6, endurance, nullptr, 1, "Endurance: %d", 10, 2, 200, 1)           \
    C(INTEGER, 7, fade_length, nullptr, 1, "Fade Length: %d", 5, 2, 200, 1)        \
    C(CHECKBOX, 8, use_blur, &Fennick::DoBlurCB, 1, "Use Blur   ", 0)              \
    C(CHECKBOX, 9, vary_blur, nullptr, 1, "Vary Blur   ", 0)                       \
    C(FLOAT, 10, blurring, nullptr, 1, "Blurring: %.2f", 1, 0, 10, 0.1)            \
    C(CHECKBOX, 13, use_matte, nullptr, 1, "Use Matte Clip   ", 0)                 \
    C(CHECKBOX, 14, composite, nullptr, 1, "Composite   ", 0)                      \
    C(CHECKBOX, 15, premultiplied, nullptr, 1, "Pre Multiplied   ", 0)

KX_CONTROL_RECORDS(FENNICK_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Input Clip")
KX_CLIP_LABEL_RECORD(1, "2: Background")
KX_CLIP_LABEL_RECORD(2, "3: Matte")

namespace {

// The matte clip always gives the coverage, so its box stays greyed out.
void initialise_fennick(Fennick& f) {
    f.use_matte.Hide(true);
    sparkControlUpdate(13);
}

constexpr KxPluginSpec<Fennick> kFennickSpec = {
    "Kx-Fennick", "1", 1, 2, 2,
    1, {"Fennick"},
    3, {"Trail", "Back", "Matte"}, {&Fennick::source, &Fennick::background, &Fennick::matte}, &Fennick::result,
    "fennick.htm", true,
    {{"Style", {10}}},
    {{6, "Endurance"}, {7, "Fade Length"}, {10, "Blurring"}},
    nullptr, initialise_fennick,
};

}  // namespace

KX_GLUE(Fennick, FENNICK_CONTROLS, kFennickSpec)
