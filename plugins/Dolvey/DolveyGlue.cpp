// Kx-Dolvey's host glue: one page of controls, three clips, no overlay.
#include "Dolvey.h"
#include "KxGlue.h"

// Checkbox and button titles carry three trailing blanks, as the panel lays
// them out. Restart On Process only arms the restart: it renders nothing.
#define DOLVEY_CONTROLS(C)                                                                      \
    C(BUTTON, 6, restart_button, &Dolvey::ResetEffectCB, 1, "Restart   ")                       \
    C(CHECKBOX, 10, use_matte, &Dolvey::MatteShuffleCB, 1, "Use Matte Clip   ", 0)              \
    C(CHECKBOX, 11, matte_premultiply, &Dolvey::ResetEffectCB, 1, "Matte PreMultiply   ", 0)    \
    C(CHECKBOX, 17, composite, &Dolvey::DoCompCB, 1, "Composite   ", 0)                         \
    C(CHECKBOX, 18, premultiplied, nullptr, 1, "Pre Multiplied   ", 0)                          \
    C(CHECKBOX, 29, restart_on_process, &Dolvey::RestartPCB, 0, "Restart On Process   ", 0)

KX_CONTROL_RECORDS(DOLVEY_CONTROLS)
KX_BLEND_RECORD
KX_GLUE_PAGE_1
KX_AMPLITUDE_RECORDS
KX_CLIP_LABEL_RECORD(0, "1: Input Clip")
KX_CLIP_LABEL_RECORD(1, "2: Background")
KX_CLIP_LABEL_RECORD(2, "3: Matte")

namespace {

// The matte clip always gives the coverage: Use Matte Clip and Matte
// PreMultiply start greyed out.
void initialise_dolvey(Dolvey& d) {
    d.use_matte.Hide(true);
    d.matte_premultiply.Hide(true);
    sparkControlUpdate(10);
    sparkControlUpdate(11);
}

constexpr KxPluginSpec<Dolvey> kDolveySpec = {
    "Kx-Dolvey", "1", 1, 2, 2,
    1, {"Dolvey"},
    3, {"Trail", "Back", "Matte"}, {&Dolvey::source, &Dolvey::background, &Dolvey::matte}, &Dolvey::result,
    "dolvey.htm", true,
    {},
    {},
    nullptr, initialise_dolvey,
};

}  // namespace

KX_GLUE(Dolvey, DOLVEY_CONTROLS, kDolveySpec)
