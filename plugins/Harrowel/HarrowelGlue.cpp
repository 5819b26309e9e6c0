// Kx-Harrowel's host glue: one page of controls, two clips, no overlay.
#include "Harrowel.h"
#include "KxGlue.h"

// Checkbox and button titles carry three trailing blanks, as the panel lays
// them out ("PreMultipy" is the panel's own spelling). Restart On Process only
// arms the restart: it renders nothing.
#define HARROWEL_CONTROLS(C)                                                                    \
    C(BUTTON, 6, restart_button, &Harrowel::ResetEffectCB, 1, "Restart   ")                     \
    C(FLOAT, 13, decay, &Harrowel::ResetEffectCB, 1, "Decay: %.4f", 20, 0, 30, 0.1)             \
    C(CHECKBOX, 20, premultiplied, nullptr, 1, "Pre Multiplied   ", 0)                          \
    C(CHECKBOX, 23, matte_premultiply, nullptr, 1, "Matte PreMultipy   ", 0)                    \
    C(CHECKBOX, 24, use_matte, &Harrowel::MatteShuffleCB, 1, "Use Matte Clip   ", 0)            \
    C(CHECKBOX, 29, restart_on_process, &Harrowel::RestartPCB, 0, "Restart On Process   ", 0)

KX_CONTROL_RECORDS(HARROWEL_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Input Clip")
KX_CLIP_LABEL_RECORD(1, "2: Matte")

namespace {

// The matte clip always gives the coverage: Matte PreMultipy and Use Matte
// Clip start greyed out.
void initialise_harrowel(Harrowel& h) {
    h.matte_premultiply.Hide(true);
    h.use_matte.Hide(true);
    sparkControlUpdate(23);
    sparkControlUpdate(24);
}

constexpr KxPluginSpec<Harrowel> kHarrowelSpec = {
    "Kx-Harrowel", "1", 1, 2, 2,
    1, {"Harrowel"},
    2, {"Trail", "Matte"}, {&Harrowel::source, &Harrowel::matte}, &Harrowel::result,
    "harrowel.htm", true,
    {},
    {{13, "Decay"}},
    nullptr, initialise_harrowel,
};

}  // namespace

KX_GLUE(Harrowel, HARROWEL_CONTROLS, kHarrowelSpec)
