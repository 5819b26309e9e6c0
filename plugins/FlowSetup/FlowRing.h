// The ring of flow fields that Kx-Quolt and Kx-Brisane trace back through:
// the fields of the frames rendered one after another since the last
// restart, oldest first, in as many slots as the Shutter gives.
//
// A frame hands its field to the ring (stage) and draws with it in place,
// but the ring counts it only once the frame's work has succeeded (commit).
// A frame that fails, for memory or otherwise, leaves the ring as the frames
// before it built, and the frame after it steps the ring on over the gap:
// its trails carry everything the earlier frames built, and once the failed
// frame has left the Shutter the pictures are those of a run that never
// failed.
#pragma once

#include <climits>

#include "imagelib.h"

class FlowFieldRing {
public:
    static constexpr int kMaxSlots = 100;

    FlowFieldRing() = default;
    ~FlowFieldRing();
    FlowFieldRing(const FlowFieldRing&) = delete;
    FlowFieldRing& operator=(const FlowFieldRing&) = delete;

    // How a frame stands to the ring: the newest field's frame made again
    // (a re-render, as Auto Preview or an artist stepping back asks for),
    // the frame that steps it on (the one after the newest, or after frames
    // that failed since; any frame steps an empty ring on), or any other,
    // which empties the ring and starts it afresh there.
    enum Step { kAfresh, kNext, kAgain };
    Step place(int frame);

    // Empties the ring (the next frame starts afresh); release also frees
    // the fields, for a new frame size.
    void restart();
    void release();

    // The placed frame's field, in place of the newest on a re-render, into
    // a ring of `slots` slots. False when memory ran out; the ring is then
    // as it was.
    bool stage(image_data* field, int slots);
    // The fields the placed frame draws from, its staged one the newest, and
    // field i of them (0 the oldest since the restart) from its slot: past
    // the Shutter a slot serves two numbers, as the newest and the oldest.
    int fields() const;
    image_data* field(int i) const;
    // The placed frame's work succeeded: the ring keeps its field.
    void commit();

private:
    static constexpr int kNoFrame = INT_MIN;

    image_data* slot_[kMaxSlots] = {};
    // Where a field goes that may not take its slot yet: the slot still
    // holds a field that the frames after a failure would read.
    image_data* spare_ = nullptr;
    int count_ = 0;           // fields kept since the restart
    int newest_ = kNoFrame;   // the frame of the newest, while count_ > 0
    int next_ = kNoFrame;     // the frame after the failed ones that followed it
    int placed_ = kNoFrame;   // the frame being rendered
    Step step_ = kAfresh;
    bool stepping_ = false;   // the placed frame steps the ring on: no commit, a gap
    int staged_ = -1;         // the number the staged field takes, -1 for none
    bool staged_spare_ = false;
    int slots_ = 1;
};
