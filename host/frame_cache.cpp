#include "frame_cache.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace sparkhost {

bool FrameCache::Stamp::operator==(const Stamp& o) const {
    return dev == o.dev && ino == o.ino && size == o.size && modified.tv_sec == o.modified.tv_sec &&
           modified.tv_nsec == o.modified.tv_nsec && changed.tv_sec == o.changed.tv_sec &&
           changed.tv_nsec == o.changed.tv_nsec;
}

std::shared_ptr<const DecodedFrame> FrameCache::get(const std::string& path, const std::string& reading, int frame,
                                                    const Decode& decode, std::string& error) {
    note_reach(frame);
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
        Entry& e = *hit->second;
        if (e.stamp == stamp) {
            e.first_asked = std::min(e.first_asked, frame);
            e.last_asked = std::max(e.last_asked, frame);
            entries_.splice(entries_.begin(), entries_, hit->second);
            return e.frame;
        }
        forget(hit->second);
    }

    std::shared_ptr<DecodedFrame> decoded = fresh_frame();
    ++decodes_;
    if (!decode(*decoded, error)) return nullptr;
    if (let_go_.erase(key)) overflowed_ = true;
    const size_t bytes = decoded->bytes();
    if (bytes > budget_) {  // handed out, not kept
        if (budget_ > 0) let_go_.insert(key);
        spare(decoded);
        return decoded;
    }
    while (bytes_ + bytes > budget_) {
        let_go_.insert(entries_.back().key);
        forget(std::prev(entries_.end()));
    }
    entries_.push_front({key, stamp, decoded, frame, frame});
    index_[key] = entries_.begin();
    bytes_ += bytes;
    return decoded;
}

void FrameCache::note_reach(int frame) {
    if (current_ == INT_MIN) return;
    back_ = std::max(back_, current_ - frame);
    ahead_ = std::max(ahead_, frame - current_);
}

void FrameCache::begin_frame(int frame) {
    if (current_ != INT_MIN) {
        back_growth_ = std::max(back_growth_, back_ - back_before_);
        ahead_growth_ = std::max(ahead_growth_, ahead_ - ahead_before_);
    }
    back_before_ = back_, ahead_before_ = ahead_;
    current_ = frame;
    // The reach as it stands, widened by as much as a frame has widened it
    // (and one frame back at the least: a trail's first frames reach one
    // further back each).
    const long long first = static_cast<long long>(frame) - back_ - std::max(back_growth_, 1);
    const long long last = static_cast<long long>(frame) + ahead_ + ahead_growth_;
    for (auto it = entries_.begin(); it != entries_.end();) {
        auto next = std::next(it);
        if (it->last_asked < first || it->first_asked > last) forget(it);
        it = next;
    }
    // Spares for as many decodes as the last frame made; the rest go.
    const size_t keep = std::max<size_t>(decodes_, 1);
    if (spares_.size() > keep) spares_.erase(spares_.begin(), spares_.end() - static_cast<std::ptrdiff_t>(keep));
    decodes_ = 0;
}

std::shared_ptr<DecodedFrame> FrameCache::fresh_frame() {
    for (auto it = spares_.begin(); it != spares_.end(); ++it)
        if (it->use_count() == 1) {
            std::shared_ptr<DecodedFrame> frame = std::move(*it);
            spares_.erase(it);
            return frame;
        }
    return std::make_shared<DecodedFrame>();
}

void FrameCache::spare(std::shared_ptr<DecodedFrame> frame) {
    constexpr size_t kMostSpares = 16;
    if (spares_.size() >= kMostSpares) spares_.erase(spares_.begin());
    spares_.push_back(std::move(frame));
}

void FrameCache::forget(std::list<Entry>::iterator at) {
    bytes_ -= at->frame->bytes();
    spare(std::move(at->frame));
    index_.erase(at->key);
    entries_.erase(at);
}

bool FrameCache::take_overflow_note() {
    if (!overflowed_ || noted_) return false;
    noted_ = true;
    return true;
}

}  // namespace sparkhost
