// The flow-field ring of the trail and particle effects.
#include "FlowRing.h"

#include <utility>

namespace {

void drop(image_data*& img) {
    if (img) image_data_delete(img);
    img = nullptr;
}

// `field` into `img`, which is kept when it has the field's shape. False,
// and `img` gone, when a new image cannot be had.
bool copy_into(image_data*& img, image_data* field) {
    if (img && img->width == field->width && img->height == field->height && img->channels == field->channels &&
        img->type == field->type)
        return image_data_copy(field, img);
    drop(img);
    img = image_data_copy(field);
    return img != nullptr;
}

}  // namespace

FlowFieldRing::~FlowFieldRing() { release(); }

void FlowFieldRing::restart() {
    // The placed frame, if any, now steps on an empty ring.
    count_ = 0;
    step_ = kNext;
    stepping_ = false;
    staged_ = -1;
}

void FlowFieldRing::release() {
    for (image_data*& f : slot_) drop(f);
    drop(spare_);
    restart();
}

FlowFieldRing::Step FlowFieldRing::place(int frame) {
    // The frame being rendered placed again (it failed after it took its
    // place) stands as it was placed.
    if (stepping_ && frame == placed_) return step_;
    // The frame placed before stepped the ring on and never committed: it
    // failed, and the frame after it steps on over the gap.
    if (stepping_ && count_ > 0) next_ = placed_ + 1;
    stepping_ = false;
    staged_ = -1;
    placed_ = frame;
    if (count_ > 0 && frame == newest_) return step_ = kAgain;
    stepping_ = true;
    if (count_ == 0 || frame == newest_ + 1 || frame == next_) return step_ = kNext;
    count_ = 0;
    return step_ = kAfresh;
}

bool FlowFieldRing::stage(image_data* field, int slots) {
    if (!field) return false;
    slots_ = slots < 1 ? 1 : (slots > kMaxSlots ? kMaxSlots : slots);
    const int number = step_ == kAgain ? count_ - 1 : count_;
    // A re-render's newest field, and the slot a full ring's next field
    // takes (the oldest's, which a re-render of the newest frame would
    // still read), stay until the frame has succeeded.
    const bool spare = step_ == kAgain || count_ >= slots_;
    staged_ = -1;
    if (!copy_into(spare ? spare_ : slot_[number % slots_], field)) return false;
    staged_ = number;
    staged_spare_ = spare;
    return true;
}

int FlowFieldRing::fields() const {
    if (staged_ < 0) return count_;
    return staged_ + 1;
}

image_data* FlowFieldRing::field(int i) const {
    if (i < 0) return nullptr;
    if (staged_ >= 0 && staged_spare_ && i % slots_ == staged_ % slots_) return spare_;
    return slot_[i % slots_];
}

void FlowFieldRing::commit() {
    if (staged_ < 0) {
        stepping_ = false;
        return;
    }
    if (staged_spare_) std::swap(spare_, slot_[staged_ % slots_]);
    count_ = staged_ + 1;
    newest_ = placed_;
    next_ = kNoFrame;
    stepping_ = false;
    staged_ = -1;
}
