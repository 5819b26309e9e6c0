// Fennick: a trail behind the moving parts of a clip. Every frame composites
// the last Endurance + 1 frames of the clip over one another, oldest first,
// each cut out by the same frame of the matte clip; the oldest Fade Length
// frames fade in, the trail can be blurred (more for older frames), and the
// whole can go over a background clip. No picture is kept between frames;
// the images that make one are kept at the frame's size.
#pragma once

#include "KxControls.h"
#include "KxOverlay.h"
#include "KxPlugin.h"

#include "TrailCommon.h"

struct FennickInfo {
    SourceKx source;      // 1: the clip that leaves the trail
    SourceKx background;  // 2: under the trail with Composite
    SourceKx matte;       // 3: its red is each frame's coverage
    ResultKx result;
    IntegerControlKx endurance;     // 6: frames behind the current one
    IntegerControlKx fade_length;   // 7: oldest frames that fade in
    CheckboxControlKx use_blur;     // 8
    CheckboxControlKx vary_blur;    // 9: older frames blurred more
    FloatControlKx blurring;        // 10: blur size in pixels
    CheckboxControlKx use_matte;    // 13: not read: the matte always applies
    CheckboxControlKx composite;    // 14: over the background
    CheckboxControlKx premultiplied;  // 15: the premultiplied over
};

class Fennick : public PluginKx, public FennickInfo, public OverlayKx {
public:
    Fennick() = default;
    ~Fennick() override;
    Fennick(const Fennick&) = delete;
    Fennick& operator=(const Fennick&) = delete;

    int ProcessFrame() override;
    void SyncControls() override;
    void DoBlurCB(ControlKx* control, double frame);

private:
    // Composites the trail into `accumulator` (cleared by the caller);
    // false when a frame cannot be had or an image made.
    bool build_trail(image_data* accumulator);
    void blur(image_data* accumulator, float size);

    image_data* accumulator_ = nullptr;
    image_data* trail_ = nullptr;     // each older frame in turn
    image_data* coverage_ = nullptr;  // its matte; then the background
    ImageKx* read_trail_ = nullptr;   // the host's reads of the two clips
    ImageKx* read_matte_ = nullptr;
};
