#include "frame_cache.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace sparkhost {

bool FrameCache::Stamp::operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
}

std::shared_ptr<const DecodedFrame> FrameCache::get(const std::string& path, const std::string& reading,
                                                    const Decode& decode, std::string& error) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        const bool missing = errno == ENOENT || errno == ENOTDIR;
        error = path + ": " + (missing ? "no such file" : std::strerror(errno));
        return nullptr;
    }
    // A stat costs microseconds against the milliseconds of a decode: every
    // ask looks at the file, so that an edited frame shows as it would
    // with nothing kept.
    const Stamp stamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim};
    std::string key = path;
    key += '\0';
    key += reading;
    if (auto hit = index_.find(key); hit != index_.end()) {
        if (hit->second->stamp == stamp) {
            entries_.splice(entries_.begin(), entries_, hit->second);
            return hit->second->frame;
        }
        forget(hit->second);
    }

    auto frame = std::make_shared<DecodedFrame>();
    if (!decode(*frame, error)) return nullptr;
    if (let_go_.erase(key)) overflowed_ = true;
    const size_t bytes = frame->bytes();
    if (bytes > budget_) {  // handed out, not kept
        if (budget_ > 0) let_go_.insert(key);
        return frame;
    }
    while (bytes_ + bytes > budget_) {
        let_go_.insert(entries_.back().key);
        forget(std::prev(entries_.end()));
    }
    entries_.push_front({key, stamp, frame});
    index_[key] = entries_.begin();
    bytes_ += bytes;
    return frame;
}

void FrameCache::forget(std::list<Entry>::iterator at) {
    bytes_ -= at->frame->bytes();
    index_.erase(at->key);
    entries_.erase(at);
}

bool FrameCache::take_overflow_note() {
    if (!overflowed_ || noted_) return false;
    noted_ = true;
    return true;
}

}  // namespace sparkhost
