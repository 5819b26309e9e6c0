// Decoded input frames kept over a run. A trail effect asks for the last
// tens of frames of its clips at every frame; decoding each file again for
// each of those asks costs every frame tens of decodes. Frames are kept up
// to a memory budget, the least recently used let go first, so that each
// file is read about once a run.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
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
    // holds it, kept or not.
    std::shared_ptr<const DecodedFrame> get(const std::string& path, const std::string& reading,
                                            const Decode& decode, std::string& error);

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
        std::shared_ptr<const DecodedFrame> frame;
    };
    void forget(std::list<Entry>::iterator at);

    size_t budget_;
    size_t bytes_ = 0;
    std::list<Entry> entries_;  // most recently used first
    std::unordered_map<std::string, std::list<Entry>::iterator> index_;
    std::unordered_set<std::string> let_go_;  // keys dropped for room
    bool overflowed_ = false, noted_ = false;
};

}  // namespace sparkhost
