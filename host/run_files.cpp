// The files a run reads and writes, by the files their names reach, and the
// writer of the files beside the frames.
#include "run_files.h"

#include "frame_io.h"
#include "kx_files.h"
#include "sparkhost.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <tuple>
#include <unordered_set>

namespace sparkhost {

namespace {

// As many links as the kernel itself follows in one name.
constexpr int kMaxLinkHops = 40;

// The descriptor a name stands for, however spelt (kx_files), else -1.
// Such a name is the descriptor itself: reopened, a file a shell
// redirected it to would be written from its start, over what the shell
// and others wrote before.
int descriptor_of(const std::string& path) { return file_own_descriptor(path.c_str()); }

}  // namespace

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }  // npos + 1 is 0

int frame_number(const std::string& base, const std::string& name) {
    const size_t end = base.rfind('#');
    if (end == std::string::npos) return -1;
    size_t start = end;
    while (start > 0 && base[start - 1] == '#') --start;
    const size_t suffix = base.size() - end - 1;
    if (name.size() <= start + suffix || name.compare(0, start, base, 0, start) != 0 ||
        name.compare(name.size() - suffix, suffix, base, end + 1, suffix) != 0)
        return -1;
    const std::string digits = name.substr(start, name.size() - start - suffix);
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    const int g = std::atoi(digits.c_str());
    // Only the spelling the pattern itself gives (shot.0001, not shot.01).
    return frame_name(base, g) == name ? g : -1;
}

bool written_straight(const std::string& path) {
    if (descriptor_of(followed_name(path)) >= 0) return true;
    struct stat st;
    return lstat(path.c_str(), &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISCHR(st.st_mode));
}

std::string followed_name(const std::string& path) {
    std::string name = path;
    for (int hop = 0; hop < kMaxLinkHops && descriptor_of(name) < 0; ++hop) {
        struct stat st;
        if (lstat(name.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
        char target[4096];
        ssize_t n = readlink(name.c_str(), target, sizeof target);
        if (n <= 0 || n >= static_cast<ssize_t>(sizeof target)) break;
        const std::string to(target, static_cast<size_t>(n));
        name = to[0] == '/' ? to : dir_of(name) + "/" + to;
    }
    return name;
}

bool FileKey::operator<(const FileKey& other) const {
    return std::tie(dev, ino, name) < std::tie(other.dev, other.ino, other.name);
}

bool FileKey::operator==(const FileKey& other) const {
    return dev == other.dev && ino == other.ino && name == other.name;
}

bool file_key(const std::string& path, FileKey& key) {
    const std::string name = followed_name(path);
    struct stat st;
    if (stat(name.c_str(), &st) == 0) {
        key = {st.st_dev, st.st_ino, ""};
        return true;
    }
    if (stat(dir_of(name).c_str(), &st) != 0) return false;
    key = {st.st_dev, st.st_ino, base_of(name)};
    return true;
}

// ---------------------------------------------------------------------------
// The two lists

namespace {

// A clip's file outside the frames rendered, by an effect that reads the
// current frame only: no frame reads it.
constexpr int kNoFrame = INT_MIN;

struct Read {
    std::string what;  // "a file of clip 0 (c.####.tif)", as a refusal names it
    int last_frame;    // the last frame that reads it; INT_MAX: every one
    bool clip = false;
    bool setup = false;  // the setup loaded, which may be saved over
};

struct Write {
    enum Kind { kFrame, kCompanion, kSide } kind;
    std::string option, pattern;  // "--out", "o.####.dump"; a side output's name
    std::string path;             // the file written, as its driver names it
    int frame = 0;
    FileKey of;                   // the frame file it belongs to (a frame's own)

    std::string at() const { return option + " " + pattern + " writes at frame " + std::to_string(frame); }
    // As another write's refusal names it.
    std::string described() const {
        if (kind == kSide) return "the file " + option + " writes";
        return (kind == kCompanion ? "the companion of the file " : "the file ") + at();
    }
    std::string which() const {
        if (kind == kSide) return option + " writes";
        return kind == kCompanion ? "is the companion of the file " + at() : at();
    }
};

// Why a file beside the frames cannot replace what its name holds, or null:
// a folder (also one a link names) is no file, and a file its owner made
// read-only stays as it is.
const char* unwritable(const std::string& path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return "a folder, not a file";
    if (lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), W_OK) != 0)
        return std::strerror(errno);
    return nullptr;
}

// The names a pattern gives a run of frames in one folder where no entry of
// the folder has them yet: known by the number a name stands for, never
// listed one by one, so that a long range or a clip with a stray file far
// off costs no more than its files.
struct Span {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string base;  // the pattern's last part, its '#' and all
    int first = 0, last = -1;

    // The frame whose name a key is, or kNoFrame.
    int frame(const FileKey& key) const {
        if (key.name.empty() || key.dev != dev || key.ino != ino) return kNoFrame;
        const int g = frame_number(base, key.name);
        return g >= first && g <= last ? g : kNoFrame;
    }
};

struct WriteSpan {
    Span span;
    Write::Kind kind;
    std::string option, pattern;
};

class Lists {
public:
    explicit Lists(const RunFiles& run) : run_(run) {}

    // The names first, then the folders they are written in. A frame over
    // an input is named only after the writes that meet each other.
    int check(std::string& error) {
        list_reads();
        for (const RunFiles::Frames& out : run_.frames)
            if (!add_frames(out, error)) return 2;
        for (const RunFiles::Side& side : run_.sides)
            if (!add_side(side, error)) return 2;
        if (!over_input_.empty()) {
            error = over_input_;
            return 2;
        }
        return check_folders(error);
    }

private:
    // A folder to write in that is missing is a name mistyped (2); one that
    // takes no files, or a folder where the file should be, is a file that
    // cannot be written (1). Checked before any frame renders.
    int check_folders(std::string& error) {
        for (const RunFiles::Frames& out : run_.frames) {
            const std::string path = written_name(frame_name(out.pattern, run_.first), out.format);
            if (written_straight(path)) continue;
            if (int status = check_folder(path, path, error)) return status;
        }
        for (const RunFiles::Side& side : run_.sides) {
            if (written_straight(side.path)) continue;
            const std::string shown = side.option + " " + side.path;
            if (int status = check_folder(shown, side.path, error)) return status;
            if (const char* why = unwritable(side.path)) {
                error = shown + ": cannot write the " + side.what + " (" + why + ")";
                return 1;
            }
        }
        return 0;
    }

    static int check_folder(const std::string& shown, const std::string& path, std::string& error) {
        const std::string dir = dir_of(path);
        struct stat st;
        if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            error = shown + ": the folder " + dir + " does not exist";
            return 2;
        }
        if (access(dir.c_str(), W_OK) != 0) {
            error = shown + ": the folder " + dir + " is not writable";
            return 1;
        }
        return 0;
    }

    // A folder's entries, listed once for the run.
    struct Folder {
        bool listed = false;
        dev_t dev = 0;
        ino_t ino = 0;
        std::unordered_set<std::string> names;
    };

    const Folder& folder(const std::string& dir) {
        auto [at, fresh] = folders_.try_emplace(dir);
        Folder& f = at->second;
        if (!fresh) return f;
        struct stat st;
        DIR* d = stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? opendir(dir.c_str()) : nullptr;
        if (!d) return f;
        while (const dirent* e = readdir(d)) f.names.insert(e->d_name);
        closedir(d);
        f.listed = true;
        f.dev = st.st_dev;
        f.ino = st.st_ino;
        return f;
    }

    // The key of a name its folder has no entry for (no file, no link):
    // its folder and its name, as file_key gives it, without a look at the
    // file. False for a name the folder holds or a folder not listed.
    bool fresh_key(const std::string& path, FileKey& key) {
        const std::string base = base_of(path);
        const Folder& f = folder(dir_of(path));
        if (base.empty() || !f.listed || f.names.count(base)) return false;
        key = {f.dev, f.ino, base};
        return true;
    }

    // The span of a pattern's names over frames a to b, where every frame's
    // name (as name_at gives it) is the pattern's in one listed folder.
    template <class NameAt>
    bool make_span(const std::string& pattern, int a, int b, NameAt name_at, Span& span) {
        const std::string base = base_of(pattern);
        if (base.find('#') == std::string::npos || a > b) return false;
        const Folder& f = folder(dir_of(pattern));
        if (!f.listed) return false;
        for (int g : {a, b})
            if (name_at(g) != frame_name(pattern, g)) return false;
        span = {f.dev, f.ino, base, a, b};
        return true;
    }

    int read_at(int g) const { return run_.fetches ? INT_MAX : g >= run_.first && g <= run_.last ? g : kNoFrame; }

    void read(const std::string& path, const Read& what) {
        FileKey key;
        if (!file_key(path, key)) return;
        auto [at, fresh] = reads_.emplace(key, what);
        if (fresh) return;
        Read& was = at->second;
        // The setup may be saved over only where the run reads it as
        // nothing else.
        const bool setup = was.setup && what.setup;
        if (was.last_frame < what.last_frame) was = what;
        was.setup = setup;
    }

    // What the run reads at a file, by its last frame, or false.
    bool find_read(const FileKey& key, Read& found) const {
        bool any = false;
        if (auto at = reads_.find(key); at != reads_.end()) found = at->second, any = true;
        for (const auto& [span, what] : read_spans_)
            if (int g = span.frame(key); g != kNoFrame && (!any || found.last_frame < read_at(g))) {
                found = {what, read_at(g), true, false};
                any = true;
            }
        return any;
    }

    // Every file the run reads. An effect that fetches frames may read any
    // file of its clips at any frame; one that does not reads frame f's at
    // frame f. The clip's files are those its folder lists; the files it
    // lacks, between its first and last and over the frames rendered, are
    // reads too, though missing: a name for them must not be taken.
    void list_reads() {
        read(run_.plugin, {"the plug-in", INT_MAX});
        if (!run_.script.empty()) read(run_.script, {"the script --script " + run_.script, INT_MAX});
        if (!run_.setup.empty())
            read(run_.setup, {"the setup " + std::string(run_.raw_setup ? "--raw-setup " : "--setup ") + run_.setup +
                                  " loads",
                              INT_MAX, false, true});
        for (const RunFiles::Clip& c : run_.clips) {
            const std::string what = "a file of clip " + std::to_string(c.number) + " (" + c.pattern + ")";
            const std::string pattern = written_name(c.pattern, c.format);
            if (c.still) {
                read(pattern, {what, INT_MAX, true});
                continue;
            }
            for (int g : c.present) read(frame_name(pattern, g), {what, read_at(g), true});
            auto missing = [&](int a, int b) {
                Span span;
                if (make_span(pattern, a, b, [&](int g) { return frame_name(pattern, g); }, span))
                    read_spans_.emplace_back(span, what);
            };
            // Two runs of frames, one where they touch.
            if (std::max(c.first, run_.first) <= std::min(c.last, run_.last) + 1LL) {
                missing(std::min(c.first, run_.first), std::max(c.last, run_.last));
            } else {
                missing(c.first, c.last);
                missing(run_.first, run_.last);
            }
        }
    }

    // The write that takes a file already, or false: those kept by name,
    // then the spans of the outputs before (a span passed as own is not
    // looked at: its names are the write's own frames').
    bool find_write(const FileKey& key, const WriteSpan* own_a, const WriteSpan* own_b, Write& found) const {
        if (auto at = writes_.find(key); at != writes_.end()) {
            found = at->second;
            return true;
        }
        for (const WriteSpan& ws : write_spans_) {
            if (&ws == own_a || &ws == own_b) continue;
            if (int g = ws.span.frame(key); g != kNoFrame) {
                found = {ws.kind, ws.option, ws.pattern, "", g, ws.kind == Write::kFrame ? key : FileKey{}};
                return true;
            }
        }
        return false;
    }

    // A write that takes a file another write of the run takes: refused,
    // but for the same file written again at another frame by the same
    // output (a name without '#'). `keep`: the write is remembered by its
    // key (else its output's span stands for it).
    bool add(const FileKey& key, const Write& write, const WriteSpan* own_a, const WriteSpan* own_b, bool keep,
             std::string& error) {
        Write was;
        if (!find_write(key, own_a, own_b, was)) {
            if (keep) writes_.emplace(key, write);
            return true;
        }
        if (was.kind == write.kind && was.option == write.option && was.of == write.of) return true;
        const std::string who = write.option + " " + write.pattern;
        if (write.kind == Write::kSide)
            error = who + " would write over " + was.described() + ": give it a name of its own";
        else if (write.kind == Write::kCompanion && write.of == key)
            error = who + " would write " + write.path + " as a symbolics dump and as its companion: name the dumps "
                                                          "with another extension (.dump)";
        else if (write.kind == Write::kCompanion && was.kind == Write::kCompanion && was.option == write.option)
            error = who + " would write one companion " + write.path + " for frames " + std::to_string(was.frame) +
                    " and " + std::to_string(write.frame) +
                    ": give the frame numbers an extension after them (" + write.pattern + ".dump), so that each "
                    "frame has its own";
        else
            error = who + " would write " + (write.kind == Write::kCompanion ? "the companion " : "") + write.path +
                    (write.kind == Write::kCompanion ? " at frame " + std::to_string(write.frame) : "") + ", which " +
                    was.which() + ": give " + (write.option == "--overlay" ? "the overlay" : "it") +
                    " a name of its own";
        return false;
    }

    // One output's frames and their companions, frame by frame. A name its
    // folder does not hold is its output's span's (compared by number, not
    // kept); a name the folder holds, or one of a pattern that spans no
    // folder's names, is kept by its key.
    bool add_frames(const RunFiles::Frames& out, std::string& error) {
        auto frame_at = [&](int g) { return written_name(frame_name(out.pattern, g), out.format); };
        auto companion_at = [&](int g) { return companion_name(frame_name(out.pattern, g), out.format); };
        const std::string companions = companion_name(out.pattern, out.format);
        Span span;
        const WriteSpan* frames = nullptr;
        const WriteSpan* companion_span = nullptr;
        if (make_span(written_name(out.pattern, out.format), run_.first, run_.last, frame_at, span))
            frames = &write_spans_.emplace_back(WriteSpan{span, Write::kFrame, out.option, out.pattern});
        if (!companions.empty() && make_span(companions, run_.first, run_.last, companion_at, span))
            companion_span = &write_spans_.emplace_back(WriteSpan{span, Write::kCompanion, out.option, out.pattern});
        for (int f = run_.first; f <= run_.last; ++f) {
            Write frame{Write::kFrame, out.option, out.pattern, frame_at(f), f, {}};
            const bool spanned = frames && fresh_key(frame.path, frame.of);
            if (!spanned && !file_key(frame.path, frame.of)) return true;  // its folder is checked at the first frame
            // A device or a descriptor is written straight, the same for any write.
            if (!spanned && written_straight(frame.path)) continue;
            if (!add(frame.of, frame, spanned ? frames : nullptr, spanned ? companion_span : nullptr, !spanned, error))
                return false;
            over_input(frame.of, frame);
            Write companion{Write::kCompanion, out.option, out.pattern, companion_at(f), f, frame.of};
            FileKey key;
            if (companion.path.empty()) continue;
            const bool fresh = companion_span && fresh_key(companion.path, key);
            if (!fresh && !file_key(companion.path, key)) continue;
            if (!add(key, companion, fresh ? companion_span : nullptr, nullptr, !fresh, error)) return false;
            over_input(key, companion);
        }
        return true;
    }

    bool add_side(const RunFiles::Side& side, std::string& error) {
        Write write{Write::kSide, side.option, side.path, side.path, 0, {}};
        FileKey key;
        if (!file_key(side.path, key)) return true;
        write.of = key;
        Read read;
        // The setup loaded is read whole as the plug-in starts, and saved
        // only as it ends.
        if (find_read(key, read) && !(read.setup && side.option == "--save-setup")) {
            error = side.option + " " + side.path + " would write over " + read.what + ": give it a name of its own";
            return false;
        }
        // A device, a FIFO or a descriptor takes each write as it comes:
        // two outputs there are not one file written twice.
        if (written_straight(side.path)) return true;
        return add(key, write, nullptr, nullptr, true, error);
    }

    // A frame may replace an input that no later frame reads (results
    // rendered in place, a frame at a time); a companion never replaces one.
    // The first such write is kept for the refusal.
    void over_input(const FileKey& key, const Write& write) {
        Read read;
        if (!over_input_.empty() || !find_read(key, read) ||
            (write.kind == Write::kFrame && read.last_frame <= write.frame))
            return;
        over_input_ = write.option + " " + write.pattern + " would write " +
                      (write.kind == Write::kCompanion ? "the companion " : "") + write.path + " at frame " +
                      std::to_string(write.frame) + " over " + read.what +
                      (read.clip && write.kind == Write::kFrame ? " that a later frame reads" : "") +
                      ": write the results elsewhere";
    }

    const RunFiles& run_;
    std::map<std::string, Folder> folders_;
    std::map<FileKey, Read> reads_;
    std::vector<std::pair<Span, std::string>> read_spans_;  // a clip's missing files, with what reads them
    std::map<FileKey, Write> writes_;
    std::deque<WriteSpan> write_spans_;  // in the order of the outputs; kept in place
    std::string over_input_;
};

}  // namespace

int check_run_files(const RunFiles& run, std::string& error) { return Lists(run).check(error); }

// ---------------------------------------------------------------------------
// The writer

bool ReplacedFile::open(const std::string& path, const std::string& what, bool line_buffered, std::string& error) {
    abandon();
    path_ = path;
    what_ = what;
    errno_ = 0;
    told_ = false;
    temp_[0] = '\0';
    int fd = -1;
    if (int descriptor = descriptor_of(followed_name(path)); descriptor >= 0) {
        fd = fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    } else {
        if (const char* why = unwritable(path)) {
            error = path + ": cannot write the " + what + " (" + why + ")";
            return false;
        }
        fd = file_replace_create(path.c_str(), temp_);
    }
    if (fd < 0) {
        error = path + ": cannot write the " + what + " (" + std::strerror(errno) + ")";
        return false;
    }
    file_ = fdopen(fd, "w");
    if (!file_) {
        const int why = errno;
        file_replace_commit(fd, temp_, path_.c_str(), 0);
        error = path + ": cannot write the " + what + " (" + std::strerror(why) + ")";
        return false;
    }
    if (line_buffered) std::setvbuf(file_, nullptr, _IOLBF, 0);
    return true;
}

void ReplacedFile::write(const char* data, size_t size) {
    if (!file_ || errno_ || size == 0) return;
    errno = 0;
    // A line-buffered stream may keep the error of the line it sent on
    // without a short count.
    if (std::fwrite(data, 1, size, file_) != size || std::ferror(file_)) errno_ = errno ? errno : EIO;
}

std::string ReplacedFile::failure() const {
    return path_ + ": cannot write the " + what_ + " (" + std::strerror(errno_) + ")";
}

bool ReplacedFile::ok(std::string& error) {
    if (file_ && !errno_ && std::ferror(file_)) errno_ = EIO;
    if (!errno_) return true;
    error = told_ ? "" : failure();
    told_ = true;
    return false;
}

bool ReplacedFile::commit(std::string& error) {
    error.clear();
    if (!file_) return false;
    errno = 0;
    if (!errno_ && (std::fflush(file_) != 0 || std::ferror(file_))) errno_ = errno ? errno : EIO;
    const bool whole = errno_ == 0;
    errno = 0;
    const int done = file_replace_close(file_, temp_, path_.c_str(), whole);
    file_ = nullptr;
    if (done) return true;
    if (whole) errno_ = errno ? errno : EIO;  // the close, the sync or the rename
    if (!told_) error = failure();
    told_ = true;
    return false;
}

void ReplacedFile::abandon() {
    if (!file_) return;
    file_replace_close(file_, temp_, path_.c_str(), 0);
    file_ = nullptr;
}

bool replace_file(const std::string& path, const std::string& what, const std::string& text, std::string& error) {
    ReplacedFile file;
    if (!file.open(path, what, false, error)) return false;
    file.write(text);
    return file.commit(error);
}

}  // namespace sparkhost
