// Decoded input frames kept over a run. A trail effect asks for the last
// tens of frames of its clips at every frame; decoding each file again for
// each of those asks costs every frame tens of decodes. Frames are kept up
// to a memory budget, the least recently used let go first, so that each
// file is read about once a run. Only frames the effect can still ask for
// are kept: those within how far back and ahead of the frame rendering its
// asks have reached so far, so that a render that reads each frame once
// keeps no more than it would with nothing kept. The buffers of frames let
// go take the next frames decoded.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <climits>
#include <ctime>
#include <functional>
#include <list>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace sparkhost {

// A file decoded into a host frame, with its alpha (empty when opaque), as
// read_frame gives them: the host's own low bits are added later, each
// time a frame is put in a buffer.
struct DecodedFrame {
    std::vector<uint8_t> rgb;
    std::vector<uint16_t> alpha;
    size_t bytes() const { return rgb.size() + alpha.size() * sizeof(uint16_t); }
};

class FrameCache {
public:
    using Decode = std::function<bool(DecodedFrame& frame, std::string& error)>;

    // At most `budget` bytes of frames are kept; 0 keeps none.
    explicit FrameCache(size_t budget) : budget_(budget) {}
    FrameCache(const FrameCache&) = delete;
    FrameCache& operator=(const FrameCache&) = delete;

    // The frame of the file at `path`, decoded by `decode` unless it is
    // kept and the file is the one it was decoded from: a file replaced or
    // written again since (same name, another inode, size or time) is
    // decoded again, so that a kept frame is not one the disk no longer
    // holds (but for a rewrite of the same size within one tick of the file
    // system's clock). `reading` tells apart two decodings of one file (two
    // formats forced on one name). Null with the reason when the file is
    // missing or does not decode. The frame stays valid while the caller
    // holds it, kept or not. `frame` is the clip's frame the file holds:
    // how far it lies from the frame rendering is the effect's reach. The
    // frame handed to `decode` may hold an earlier frame's pixels, to be
    // overwritten.
    std::shared_ptr<const DecodedFrame> get(const std::string& path, const std::string& reading, int frame,
                                            const Decode& decode, std::string& error);

    // The render moves on to `frame`: frames beyond the effect's reach from
    // it are let go.
    void begin_frame(int frame);

    size_t budget() const { return budget_; }
    size_t bytes() const { return bytes_; }
    // True once, at the first file decoded again after being let go for
    // room: the effect reads over and over more frames than the budget holds.
    bool take_overflow_note();

private:
    // The file as the disk has it: what changes when it is replaced or
    // written again.
    struct Stamp {
        dev_t dev = 0;
        ino_t ino = 0;
        off_t size = 0;
        timespec modified{}, changed{};
        bool operator==(const Stamp& o) const;
    };
    struct Entry {
        std::string key;
        Stamp stamp;
        std::shared_ptr<DecodedFrame> frame;
        int first_asked, last_asked;  // the clip frames it was asked as
    };
    void forget(std::list<Entry>::iterator at);
    void note_reach(int frame);
    // A frame to decode into: one let go that nobody holds, else a new one.
    std::shared_ptr<DecodedFrame> fresh_frame();
    void spare(std::shared_ptr<DecodedFrame> frame);

    size_t budget_;
    size_t bytes_ = 0;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::unordered_set<std::string> let_go_;  // keys dropped for room
    bool overflowed_ = false, noted_ = false;

    // The frame rendering (INT_MIN before the first), and the furthest the
    // effect's asks have reached behind and ahead of it, now and when the
    // frame began; by how much the most a frame has widened them.
    int current_ = INT_MIN;
    int back_ = 0, ahead_ = 0, back_before_ = 0, ahead_before_ = 0;
    int back_growth_ = 0, ahead_growth_ = 0;
    // Frames let go, whose buffers take the next decodes; how many decodes
    // the last frame made (so many spares are worth keeping).
    std::vector<std::shared_ptr<DecodedFrame>> spares_;
    size_t decodes_ = 0;
};

}  // namespace sparkhost
