// The files a sparkhost run touches, known before its first frame, and the
// writer of the ones that are not frames.
//
// A run writes files under other names than the ones typed (the softimage
// driver's ".pic", the symbolics driver's "<stem>.image" companion), through
// symbolic links, and beside its frames (the transcript, the GL log, the
// saved setup). Every one of them is listed by the file it really reaches,
// and so is every file the run reads: a run may start only where no file is
// in both lists (but for results written in place over a frame no later
// frame reads, and the setup saved over the one loaded, which is read whole
// first) and no file is written by two of its writes.
#pragma once

#include <sys/types.h>

#include <climits>
#include <cstdio>
#include <string>
#include <vector>

namespace sparkhost {

// The folder a name is in ("." for a bare name, "/" at the root), and the
// name within it.
std::string dir_of(const std::string& path);
std::string base_of(const std::string& path);

// The frame a file name stands for in a pattern's last part (c.0012.tif in
// c.####.tif: 12), spelt as the pattern spells it (not c.12.tif), or -1.
int frame_number(const std::string& base, const std::string& name);

// Where a name leads: its symbolic links followed to their end, also when
// the last one names a file that does not exist yet (the file a write there
// would make). A descriptor's name (/dev/stdout leads to /proc/self/fd/1)
// is where the following stops.
std::string followed_name(const std::string& path);

// Whether a file beside the frames is written straight rather than replaced:
// a descriptor's name (/dev/stdout), or a FIFO or a device named directly.
bool written_straight(const std::string& path);

// A file as the disk knows it, so that every spelling of one name (./a, a
// folder reached through a link, a link to it, a hard link) compares equal:
// the file itself where the followed name exists, else its folder and its
// name in it.
struct FileKey {
    dev_t dev = 0;
    ino_t ino = 0;
    std::string name;  // empty for a file that exists
    bool operator<(const FileKey& other) const;
    bool operator==(const FileKey& other) const;
};

// False when the followed name's folder does not exist.
bool file_key(const std::string& path, FileKey& key);

// What a run reads and writes, by the names the user gave and the formats
// chosen for them.
struct RunFiles {
    std::string plugin;
    std::string script;
    std::string setup;       // loaded; raw_setup: by --raw-setup
    bool raw_setup = false;
    struct Clip {
        int number = 0;
        std::string pattern, format;  // as given, and the format that reads it ("" by content)
        bool still = false;           // one file for every frame
        int first = 1, last = 1;      // the frames its files hold
        std::vector<int> present;     // the frames it has a file for, as its folder lists them
    };
    std::vector<Clip> clips;
    // Frame-numbered writes: --out, then --overlay.
    struct Frames {
        std::string option, pattern, format;
    };
    std::vector<Frames> frames;
    // The files beside the frames: --transcript, --gl-log, --save-setup.
    struct Side {
        std::string option, path;
        std::string what;  // "transcript", "GL log", "setup"
    };
    std::vector<Side> sides;
    int first = 1, last = 1;  // the frames rendered
    // The effect may read any frame of its clips at any frame; otherwise it
    // reads frame f's files at frame f only.
    bool fetches = false;
};

// Whether the run may start: 0, or its exit status with the reason. 2 when
// a folder to write in is missing, or the files written meet the files read
// or each other; 1 when a file to be written cannot be (a folder that takes
// no files, a folder where a file should be, a file that may not be written).
int check_run_files(const RunFiles& run, std::string& error);

// A file that is not a frame, written the way frames are: to a temporary file
// beside its name, put in place only once every byte is written and the
// close has succeeded, with the old file's permissions; a failed write leaves
// the old file whole. A link at the name is replaced, never written through
// (a planted link sends nothing elsewhere). A FIFO or a device named directly,
// or a descriptor's name (/dev/stdout, which reopened would start a file the
// shell sent it to anew), is written straight. Every write is checked; the
// first failure is kept and reported.
class ReplacedFile {
public:
    ReplacedFile() = default;
    ~ReplacedFile() { abandon(); }
    ReplacedFile(const ReplacedFile&) = delete;
    ReplacedFile& operator=(const ReplacedFile&) = delete;

    // `what` names the file in messages ("transcript": "t.txt: cannot
    // write the transcript (No space left on device)"). A line-buffered file
    // hands each line on as it is written (to a FIFO's reader, say).
    bool open(const std::string& path, const std::string& what, bool line_buffered, std::string& error);
    bool is_open() const { return file_ != nullptr; }
    void write(const std::string& text) { write(text.data(), text.size()); }
    void write(const char* data, size_t size);
    // Whether every write so far went through; the reason once, when not.
    bool ok(std::string& error);
    // Puts the file in place. False when it could not be: the reason, or ""
    // when ok() has already given it.
    bool commit(std::string& error);
    // Removes what was written; the old file stays.
    void abandon();

private:
    std::string failure() const;

    std::string path_, what_;
    FILE* file_ = nullptr;
    char temp_[4096] = {};
    int errno_ = 0;     // of the first failed write
    bool told_ = false;  // ok() gave the failure
};

// A whole text written as ReplacedFile writes: false with the reason.
bool replace_file(const std::string& path, const std::string& what, const std::string& text, std::string& error);

}  // namespace sparkhost
