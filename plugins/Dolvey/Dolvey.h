// Dolvey: a trail of everything that moved since the last restart. Each new
// frame, cut out by the matte clip, goes over an accumulator that keeps all
// frames before it; the accumulator (optionally over a background clip) is
// the result. The trail follows the order in which the host renders frames.
#pragma once

#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"

#include "TrailCommon.h"

struct DolveyInfo {
    SourceKx source;      // 1: the clip that leaves the trail
    SourceKx background;  // 2: under the trail with Composite
    SourceKx matte;       // 3: its red is each frame's coverage
    ResultKx result;
    ButtonControlKx restart_button;     // 6
    CheckboxControlKx use_matte;        // 10: restarts; shows Matte PreMultiply
    CheckboxControlKx matte_premultiply;  // 11: frames scaled by the matte first
    CheckboxControlKx composite;        // 17: over the background
    CheckboxControlKx premultiplied;    // 18: the premultiplied over
    CheckboxControlKx restart_on_process;  // 29
};

class Dolvey : public PluginKx, public DolveyInfo, public OverlayKx {
public:
    Dolvey() = default;
    ~Dolvey() override = default;

    int ProcessFrame() override;
    void SyncControls() override;
    void ResetEffectCB(ControlKx* control, double frame);
    void MatteShuffleCB(ControlKx* control, double frame);
    void DoCompCB(ControlKx* control, double frame);
    void RestartPCB(ControlKx* control, double frame);

    TrailBuffer trail;

private:
    // The current frame cut out by the matte, into `x`.
    bool matted_frame(image_data* x);
    // The frame's trail, over the background with Composite, into the result.
    bool output(image_data* trail_now, ImageKx* input, ImageKx* out);
};
