// Harrowel: a fading trail. Each new frame, cut out by the matte clip, goes
// over an accumulator that is then darkened by a constant factor, so older
// frames fade geometrically. The trail follows the order in which the host
// renders frames.
#pragma once

#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"

#include "TrailCommon.h"

struct HarrowelInfo {
    SourceKx source;  // 1: the clip that leaves the trail
    SourceKx matte;   // 2: its red is each frame's coverage
    ResultKx result;
    ButtonControlKx restart_button;        // 6
    FloatControlKx decay;                  // 13: factor (69 + Decay) / 100 a frame
    CheckboxControlKx premultiplied;       // 20: the premultiplied over
    CheckboxControlKx matte_premultiply;   // 23: frames scaled by the matte first
    CheckboxControlKx use_matte;           // 24: restarts; shows Matte PreMultipy
    CheckboxControlKx restart_on_process;  // 29
};

class Harrowel : public PluginKx, public HarrowelInfo, public OverlayKx {
public:
    Harrowel() = default;
    ~Harrowel() override = default;

    int ProcessFrame() override;
    void SyncControls() override;
    void ResetEffectCB(ControlKx* control, double frame);
    void MatteShuffleCB(ControlKx* control, double frame);
    void RestartPCB(ControlKx* control, double frame);

    // Decay 0..30 gives 0.69..0.99: even the slowest decay leaves a frame a
    // third of its weight after a hundred frames.
    static constexpr double kDecayBase = 69.0;

    TrailBuffer trail;
};
