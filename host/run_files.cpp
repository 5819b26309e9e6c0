// The files a run reads and writes, by the files their names reach, and the
// writer of the files beside the frames.
#include "run_files.h"

#include "frame_io.h"
#include "kx_files.h"
#include "sparkhost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <tuple>

namespace sparkhost {

namespace {

// As many links as the kernel itself follows in one name.
constexpr int kMaxLinkHops = 40;

// The descriptor a name stands for (/dev/fd/N, /proc/self/fd/N, or this
// process's own /proc/PID/fd/N), else -1. Such a name is the descriptor
// itself: reopened, a file a shell redirected it to would be written from
// its start, over what the shell and others wrote before.
int descriptor_of(const std::string& path) {
    std::string digits;
    for (const std::string& prefix : {std::string("/dev/fd/"), std::string("/proc/self/fd/"),
                                      "/proc/" + std::to_string(getpid()) + "/fd/"})
        if (path.compare(0, prefix.size(), prefix) == 0) digits = path.substr(prefix.size());
    if (digits.empty() || digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return -1;
    return std::atoi(digits.c_str());
}

}  // namespace

std::string dir_of(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string& path) { return path.substr(path.rfind('/') + 1); }  // npos + 1 is 0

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

class Lists {
public:
    explicit Lists(const RunFiles& run) : run_(run) {}

    // The names first, then the folders they are written in.
    int check(std::string& error) {
        list_reads();
        // The frames and their companions first, then the files beside
        // them, then the frames over the inputs.
        for (const RunFiles::Frames& out : run_.frames)
            for (int f = run_.first; f <= run_.last; ++f)
                if (!add_frame(out, f, error)) return 2;
        for (const RunFiles::Side& side : run_.sides)
            if (!add_side(side, error)) return 2;
        for (const auto& [key, write] : frame_writes_)
            if (!over_inputs(key, write, error)) return 2;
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

    // Every file the run reads. An effect that fetches frames may read any
    // file of its clips at any frame; one that does not reads frame f's at
    // frame f. The files of the frames rendered are reads even where they
    // are missing: a name for them must not be taken.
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
            auto at = [&](int g) {
                return run_.fetches ? INT_MAX : g >= run_.first && g <= run_.last ? g : kNoFrame;
            };
            for (int g = c.first; g <= c.last; ++g) read(frame_name(pattern, g), {what, at(g), true});
            for (int g = run_.first; g <= run_.last; ++g) read(frame_name(pattern, g), {what, at(g), true});
        }
    }

    // A write that takes a file another write of the run takes: refused,
    // but for the same file written again at another frame by the same
    // output (a name without '#').
    bool add(const FileKey& key, const Write& write, std::string& error) {
        auto [at, fresh] = writes_.emplace(key, write);
        const Write& was = at->second;
        if (fresh || (was.kind == write.kind && was.option == write.option && was.of == write.of)) return true;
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

    bool add_frame(const RunFiles::Frames& out, int f, std::string& error) {
        const std::string name = frame_name(out.pattern, f);
        Write frame{Write::kFrame, out.option, out.pattern, written_name(name, out.format), f, {}};
        if (!file_key(frame.path, frame.of)) return true;  // its folder is checked at the first frame
        if (!add(frame.of, frame, error)) return false;
        frame_writes_.emplace_back(frame.of, frame);
        Write companion{Write::kCompanion, out.option, out.pattern, companion_name(name, out.format), f, frame.of};
        FileKey key;
        if (companion.path.empty() || !file_key(companion.path, key)) return true;
        if (!add(key, companion, error)) return false;
        frame_writes_.emplace_back(key, companion);
        return true;
    }

    bool add_side(const RunFiles::Side& side, std::string& error) {
        Write write{Write::kSide, side.option, side.path, side.path, 0, {}};
        FileKey key;
        if (!file_key(side.path, key)) return true;
        write.of = key;
        auto read = reads_.find(key);
        // The setup loaded is read whole as the plug-in starts, and saved
        // only as it ends.
        if (read != reads_.end() && !(read->second.setup && side.option == "--save-setup")) {
            error = side.option + " " + side.path + " would write over " + read->second.what +
                    ": give it a name of its own";
            return false;
        }
        return add(key, write, error);
    }

    // A frame may replace an input that no later frame reads (results
    // rendered in place, a frame at a time); a companion never replaces one.
    bool over_inputs(const FileKey& key, const Write& write, std::string& error) const {
        auto read = reads_.find(key);
        if (read == reads_.end() || (write.kind == Write::kFrame && read->second.last_frame <= write.frame))
            return true;
        error = write.option + " " + write.pattern + " would write " +
                (write.kind == Write::kCompanion ? "the companion " : "") + write.path + " at frame " +
                std::to_string(write.frame) + " over " + read->second.what +
                (read->second.clip && write.kind == Write::kFrame ? " that a later frame reads" : "") +
                ": write the results elsewhere";
        return false;
    }

    const RunFiles& run_;
    std::map<FileKey, Read> reads_;
    std::map<FileKey, Write> writes_;
    std::vector<std::pair<FileKey, Write>> frame_writes_;  // in the order written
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
