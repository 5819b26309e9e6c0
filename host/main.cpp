// sparkhost: runs one plug-in from the command line, as the compositing host
// would, reading its input clips from frame-numbered image files and writing
// the results.
#include "frame_cache.h"
#include "frame_io.h"
#include "kx_heap.h"
#include "run_files.h"
#include "sparkhost.h"
#include "write_signals.h"

#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

const char* const kUsage =
    "usage: sparkhost PLUGIN [options]\n"
    "Runs one effect plug-in (a Kx-NAME.spark_x86_64 file) over frame-numbered image\n"
    "files, as the compositing host would, and writes the results.\n"
    "\n"
    "Clips and frames\n"
    "  --clip N=PATTERN     input clip N (0 to 4; --list shows which the effect takes,\n"
    "                       and a clip it does not take is refused).\n"
    "                       PATTERN names frames with a run of '#', zero-padded to its\n"
    "                       length: shot.####.tif is shot.0001.tif for frame 1. A clip\n"
    "                       runs from its first file to its last. An effect that fetches\n"
    "                       other frames (Drimmel, Fire, Quolt, Brisane, Tervant and the\n"
    "                       trails) finds the clip holding its first and last frames\n"
    "                       before and after it, and a file missing inside it fails\n"
    "                       any frame that reads it; an effect that reads only the\n"
    "                       current frame needs every file of the range before it\n"
    "                       starts. Without '#' one file is every frame.\n"
    "  --out PATTERN        write each rendered frame, named the same way; the folder\n"
    "                       must exist. Without '#' every frame writes that one file\n"
    "                       (the last frame stays). Without --out nothing is written:\n"
    "                       the frames are rendered and checked only. A file is written\n"
    "                       over an input only when no later frame can read that input\n"
    "                       (in place over a clip that the effect reads one frame at a\n"
    "                       time); otherwise the run is refused before it starts.\n"
    "                       Files have the channels of the picture: R, G, B, and the\n"
    "                       alpha of clip 0's file for that frame unless it is opaque.\n"
    "  --format NAME        the file format of the next --clip, --out or --overlay, for\n"
    "                       names whose extension is missing or shared (.pic is both\n"
    "                       softimage and vertigo). Otherwise the extension decides, in\n"
    "                       any case: .tif .tiff .TIF are tiff, .jpg .jpeg are jpeg.\n"
    "                       NAME: tiff, jpeg, cineon, targa, sgi, sun, gif, rla, alias,\n"
    "                       pixar, yuv, symbolics, art24, softimage, vertigo.\n"
    "                       File names are used exactly as given.\n"
    "  --frames A-B         frames to render (default: frame 1 only); also --frames N.\n"
    "                       Frame numbers start at 0.\n"
    "  --depth 8|12         the host's frame depth (default 8): 8-bit frames are written\n"
    "                       as 8-bit files, 12-bit frames as 16-bit files (a note says\n"
    "                       so when the format holds fewer bits: 8, or 10 for cineon).\n"
    "  --procs N            worker threads the host offers (default: one a core).\n"
    "  --serial             run the workers one after another on one thread (same\n"
    "                       output; for debugging).\n"
    "  --frame-cache MIB    memory for the input frames kept once decoded (default\n"
    "                       2048), so that an effect that reads many frames at every\n"
    "                       frame (a trail) reads each file once; the least recently\n"
    "                       used go first, a file changed on disk is read again, and\n"
    "                       0 keeps none. A note says when frames are read again for\n"
    "                       want of room.\n"
    "\n"
    "Controls\n"
    "  --list               print the control panel (pages, clips, controls with value,\n"
    "                       range and list items) after --setup, --set and --script\n"
    "                       have been applied, and render nothing.\n"
    "  --set NAME=VALUE     change a control as the artist would: the value is checked\n"
    "                       against the control's range or list, then the control's\n"
    "                       callback runs; in the order given. Controls set before the\n"
    "                       first frame (--set, --setup, a script's set and push lines)\n"
    "                       render nothing, even with Auto Preview on; the pen still\n"
    "                       previews, as in the viewer. NAME is a control number\n"
    "                       (27) or the start of its title (Blend); a list item is named\n"
    "                       by its number or its text, or the start of it\n"
    "                       (Shape=Polygon, Sample=16), and an item as --list shows\n"
    "                       it, title and all, is that item. A number, however it is\n"
    "                       written (16, 016, +16, 16.0), is item 16 and any item\n"
    "                       whose text starts with the word 16: one that is two\n"
    "                       items is refused naming both. A range's bounds as --list\n"
    "                       shows them are inside it. Switches take on/off, colours\n"
    "                       R,G,B bytes. The user control 93 (Amplitude Import) is\n"
    "                       93u, and a button that shares its number with another\n"
    "                       control takes a b (27b), as --list shows them.\n"
    "  --setup FILE         load a setup saved with --save-setup (values checked against\n"
    "                       their ranges, any value but 0 of a switch is on; no\n"
    "                       callbacks run).\n"
    "  --raw-setup FILE     hand a setup's stored values to the plug-in unchecked, as a\n"
    "                       host loading a setup written elsewhere does.\n"
    "  --save-setup FILE    save the controls when the plug-in asks the host to (as it\n"
    "                       ends, also after --list); it may be the --setup FILE.\n"
    "  --script FILE        artist actions, one a line: set NAME=VALUE, push NAME,\n"
    "                       confirm yes|no, browse PATH, press X Y, drag X0 Y0 X1 Y1\n"
    "                       STEPS, release, hover X Y, render. Pen coordinates are frame\n"
    "                       pixels from the bottom-left corner, y up, finite numbers.\n"
    "\n"
    "Services and help\n"
    "  --flow-server HOST[:PORT]  the orvisk flow service the flow-driven effects use\n"
    "                       for this run (port 9603 when not given), given to them in\n"
    "                       the environment (FLOW_SERVER), which they read before the\n"
    "                       home's FLOW_SERVER variables file; that file is left alone.\n"
    "                       A failed frame's line then ends with the server named.\n"
    "  --help-page          print the path of the plug-in's help page and exit (Kx-Tervant\n"
    "                       has none: a usage error).\n"
    "\n"
    "Output and diagnostics\n"
    "  --overlay PATTERN    also write each result with the plug-in's overlay drawn over\n"
    "                       it, at viewer zoom Z (--zoom Z, default 1, at most 16).\n"
    "  --gl-log FILE        list the overlay's GL primitives, frame by frame.\n"
    "  --transcript FILE    record every call between host and plug-in, one a line.\n"
    "                       These files, and --save-setup's, are made only once the run\n"
    "                       is accepted, and never over an input of the run or a file\n"
    "                       another output writes at any frame of the range, by where\n"
    "                       links lead. Each is written beside its name and put in\n"
    "                       place whole, as a frame is (a link there is replaced, not\n"
    "                       written through), with the old file's permissions, owner\n"
    "                       and group. A device, a FIFO (waited for up to a minute\n"
    "                       until a process reads it, saying so) or a name of one of\n"
    "                       sparkhost's descriptors, however spelt (/dev/stdout,\n"
    "                       /dev/fd/1), is written straight, where the shell left it:\n"
    "                       >> keeps what the file held, and two outputs there are\n"
    "                       not one file; frames too. One that cannot be written (a\n"
    "                       full disk, a FIFO's reader gone) fails the run and\n"
    "                       leaves the file it was to replace as it was.\n"
    "  --times              print the seconds each frame took.\n"
    "  --quiet              no banners (sparkhost's and the plug-in's start-up banner;\n"
    "                       a line of it that reports an error still shows) and no\n"
    "                       per-frame progress lines.\n"
    "  --keep-going         render the remaining frames after a frame fails; the exit\n"
    "                       status is still 1, with the count of failed frames.\n"
    "\n"
    "A frame fails when the effect reports an error, an \"E:\" or \"ERROR\" status, gives\n"
    "no frame or cannot fetch a frame it asks for; the run then stops with status 1,\n"
    "naming the frame and the effect's words; so does a file that cannot be read or\n"
    "written, or a setup or script that does not fit; a folder to write in that takes\n"
    "no files, or a folder named where a file goes, is found before anything is\n"
    "written. Usage errors exit with status 2 before anything is written: an unknown\n"
    "option or a bad value, an option, file option or clip given twice, an empty file\n"
    "name (an unset shell variable), a file name with no format, an output in a\n"
    "missing folder, outputs over each other or over inputs to be read (by the files\n"
    "really written: a softimage name's .pic, a symbolics dump's .image companion,\n"
    "and where links lead), a control, list item or value the effect does not have,\n"
    "a clip it does not take or one it needs left out.\n"
    "Environment: KX_HOME_DIR (settings, logs, and TervantWorkArea when\n"
    "TERVANT_WORK_AREA is unset), DIR_KX (help pages in $DIR_KX/dl/help),\n"
    "KX_HELP_BROWSER (the Help button's browser), FLOW_SERVER (as --flow-server).\n"
    "A plug-in named without a folder is the file in the current folder.\n";

constexpr int kDefaultFlowPort = 9603;
// Memory for decoded input frames, in MiB: a trail over the last 51 frames
// of two 1080p clips (Kx-Fennick at Endurance 50) fits at 8 bits and at 12,
// while a host on a workstation keeps well within its memory.
constexpr int kDefaultFrameCacheMiB = 2048;
constexpr int kMaxFrameCacheMiB = 1 << 24;  // 16 TiB: any machine's memory
// Directory entries looked at when finding a clip's frames.
constexpr int kMaxScannedEntries = 1000000;

struct ClipOption {
    std::string pattern, format;
};

struct Options {
    std::string plugin;
    std::map<int, ClipOption> clips;
    std::string out, out_format;
    int first = 1, last = 1;
    int depth = 8;
    int procs = 0;
    bool serial = false;
    int frame_cache_mib = kDefaultFrameCacheMiB;
    std::vector<std::pair<std::string, std::string>> sets;
    std::string setup, save_setup, script, transcript;
    bool raw_setup = false;
    std::string overlay, overlay_format, gl_log;
    float zoom = 1.0f;
    bool list = false;
    bool times = false;
    bool quiet = false;
    bool keep_going = false;
    bool help_page = false;
    std::string flow_server;
};

// What the run is doing, kept where the message for memory that has run
// out past every step's own handling can be written without asking for
// any: a fixed buffer, set as each step begins.
char g_doing[1024] = "reading the command line";

__attribute__((format(printf, 1, 2))) void doing(const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::vsnprintf(g_doing, sizeof g_doing, format, args);
    va_end(args);
}

// The run's end when memory ran out where no step could say so: the text
// made in a fixed buffer and written straight to the descriptor, since
// where every allocation fails a string or a stream would fail too.
int out_of_memory_exit() {
    char text[sizeof g_doing + 128];
    int n = std::snprintf(text, sizeof text, "sparkhost: out of memory while %s; the run stops\n", g_doing);
    size_t left = n > 0 ? std::min(static_cast<size_t>(n), sizeof text - 1) : 0;
    for (const char* at = text; left > 0;) {
        ssize_t w = write(2, at, left);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        at += w;
        left -= static_cast<size_t>(w);
    }
    return 1;
}

int usage_error(const std::string& text) {
    std::fprintf(stderr, "sparkhost: %s\n(sparkhost --help explains the options)\n", text.c_str());
    return 2;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "sparkhost: %s\n", text.c_str());
    return 1;
}

// A command line that cannot run as it stands, found once the files or the
// plug-in are looked at: a usage error, though no option is misspelt.
int refuse(const std::string& text) {
    std::fprintf(stderr, "sparkhost: %s\n", text.c_str());
    return 2;
}

// A whole number in decimal; blanks around it are taken, as --set takes
// them around a control's value.
bool parse_int(const std::string& s, int& v) {
    char* end = nullptr;
    long n = std::strtol(s.c_str(), &end, 10);
    if (end == s.c_str() || !std::isdigit(static_cast<unsigned char>(end[-1]))) return false;
    while (std::isspace(static_cast<unsigned char>(*end))) ++end;
    if (*end || n < -1000000000L || n > 1000000000L) return false;
    v = static_cast<int>(n);
    return true;
}

// Returns 0 when the options are good, else the exit status; -1 after --help.
int parse(int argc, char** argv, Options& o) {
    std::vector<std::string> args(argv + 1, argv + argc);
    std::string format;  // --format for the next pattern
    std::map<std::string, std::string> once;  // options of one value, as first given
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        // A file option given twice would lose the first name silently, as
        // a clip given twice would: refused too. 0, or the exit status.
        auto file_value = [&](std::string& out, const char* what) {
            std::string given;
            if (!value(given)) return usage_error(a + " needs " + what);
            // An unset shell variable, most likely: nothing would be written.
            if (given.empty()) return usage_error(a + " is given an empty name: it needs " + what);
            if (!out.empty())
                return usage_error(a + " " + given + ": " +
                                   (&out == &o.setup ? "a setup is already given (" +
                                                           std::string(o.raw_setup ? "--raw-setup " : "--setup ")
                                                     : a + " is already given (" + a + " ") +
                                   out + ")");
            out = given;
            return 0;
        };
        // An option of one value given again would replace the first
        // silently: refused, as a file option given twice is.
        static const std::set<std::string> kOnce = {"--frames",   "--depth", "--procs",
                                                    "--frame-cache", "--flow-server", "--zoom"};
        if (kOnce.count(a) && i + 1 < args.size()) {
            auto [first, fresh] = once.emplace(a, args[i + 1]);
            if (!fresh)
                return usage_error(a + " " + args[i + 1] + ": " + a + " is already given (" + a + " " + first->second +
                                   ")");
        }
        if (a == "--list") o.list = true;
        else if (a == "--times") o.times = true;
        else if (a == "--serial") o.serial = true;
        else if (a == "--quiet") o.quiet = true;
        else if (a == "--keep-going") o.keep_going = true;
        else if (a == "--help-page") o.help_page = true;
        else if (a == "--format") {
            if (!value(format) || format.empty()) return usage_error("--format needs a NAME");
            std::string f, why;
            if (!sparkhost::format_for_name("", format, false, f, why)) return usage_error("--format " + why);
            format = f;
            continue;
        } else if (a == "--clip") {
            if (!value(v)) return usage_error("--clip needs N=PATTERN");
            size_t eq = v.find('=');
            int n = -1;
            if (eq == std::string::npos || !parse_int(v.substr(0, eq), n) || n < 0 || n >= SPARK_MAX_CLIPS ||
                eq + 1 >= v.size())
                return usage_error("--clip " + v + ": expected N=PATTERN with N from 0 to 4");
            if (o.clips.count(n))
                return usage_error("--clip " + v + ": clip " + std::to_string(n) + " is already given (--clip " +
                                   std::to_string(n) + "=" + o.clips[n].pattern + ")");
            o.clips[n] = {v.substr(eq + 1), format};
            format.clear();
        } else if (a == "--out") {
            if (int status = file_value(o.out, "a PATTERN")) return status;
            o.out_format = format;
            format.clear();
        } else if (a == "--overlay") {
            if (int status = file_value(o.overlay, "a PATTERN")) return status;
            o.overlay_format = format;
            format.clear();
        } else if (a == "--frames") {
            if (!value(v)) return usage_error("--frames needs A-B");
            size_t dash = v.find('-', 1);
            int f0, f1;
            if (dash == std::string::npos) {
                if (!parse_int(v, f0)) return usage_error("--frames " + v + ": expected A-B");
                f1 = f0;
            } else if (!parse_int(v.substr(0, dash), f0) || !parse_int(v.substr(dash + 1), f1)) {
                return usage_error("--frames " + v + ": expected A-B");
            }
            if (f1 < f0) return usage_error("--frames " + v + ": the last frame comes before the first");
            // A negative number has no file name: "o.-002.tif" is no frame of a sequence.
            if (f0 < 0) return usage_error("--frames " + v + ": frame numbers start at 0");
            o.first = f0;
            o.last = f1;
        } else if (a == "--depth") {
            if (!value(v) || (v != "8" && v != "12")) return usage_error("--depth takes 8 or 12");
            o.depth = v == "12" ? 12 : 8;
        } else if (a == "--procs") {
            if (!value(v) || !parse_int(v, o.procs) || o.procs < 1 || o.procs > 127)
                return usage_error("--procs takes a count from 1 to 127");
        } else if (a == "--frame-cache") {
            if (!value(v) || !parse_int(v, o.frame_cache_mib) || o.frame_cache_mib < 0 ||
                o.frame_cache_mib > kMaxFrameCacheMiB)
                return usage_error("--frame-cache takes MiB from 0 to " + std::to_string(kMaxFrameCacheMiB));
        } else if (a == "--set") {
            if (!value(v) || v.find('=') == std::string::npos) return usage_error("--set needs NAME=VALUE");
            size_t eq = v.find('=');
            o.sets.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else if (a == "--setup") {
            if (int status = file_value(o.setup, "a FILE")) return status;
            o.raw_setup = false;
        } else if (a == "--raw-setup") {
            // A setup written elsewhere, handed to the plug-in as it stands.
            if (int status = file_value(o.setup, "a FILE")) return status;
            o.raw_setup = true;
        } else if (a == "--save-setup") {
            if (int status = file_value(o.save_setup, "a FILE")) return status;
        } else if (a == "--script") {
            if (int status = file_value(o.script, "a FILE")) return status;
        } else if (a == "--transcript") {
            if (int status = file_value(o.transcript, "a FILE")) return status;
        } else if (a == "--gl-log") {
            if (int status = file_value(o.gl_log, "a FILE")) return status;
        } else if (a == "--flow-server") {
            if (!value(o.flow_server) || o.flow_server.empty() || o.flow_server[0] == ':')
                return usage_error("--flow-server needs HOST[:PORT]");
            size_t colon = o.flow_server.rfind(':');
            int port = 0;
            if (colon == std::string::npos) {
                // Named in full so that every message about it names the port too.
                o.flow_server += ":" + std::to_string(kDefaultFlowPort);
            } else if (!parse_int(o.flow_server.substr(colon + 1), port) || port < 7000 || port > 65535) {
                return usage_error("--flow-server " + o.flow_server + ": the port must be from 7000 to 65535");
            }
        } else if (a == "--zoom") {
            char* end = nullptr;
            if (!value(v)) return usage_error("--zoom needs a number");
            o.zoom = std::strtof(v.c_str(), &end);
            if (!end || *end || !(o.zoom > 0.0f) || o.zoom > 16.0f)
                return usage_error("--zoom " + v + ": expected a number above 0, at most 16");
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            return -1;
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else if (o.plugin.empty()) {
            o.plugin = a;
        } else {
            return usage_error("a second plug-in " + a + " (one at a time)");
        }
        if (!format.empty() && a != "--format")
            return usage_error("--format " + format + " must come right before the --clip, --out or --overlay it is for");
    }
    if (!format.empty()) return usage_error("--format " + format + " is not followed by --clip, --out or --overlay");
    if (o.plugin.empty()) return usage_error("no plug-in named");
    return 0;
}

// ---------------------------------------------------------------------------
// Clips on disk

// The frame numbers of a pattern's files that exist, found in its folder.
// A folder that cannot be read for want of memory leaves ENOMEM in errno.
std::set<int> frames_present(const std::string& pattern) {
    std::set<int> present;
    const std::string base = sparkhost::base_of(pattern);
    if (base.find('#') == std::string::npos) return present;
    errno = 0;
    DIR* d = opendir(sparkhost::dir_of(pattern).c_str());
    if (!d) return present;
    errno = 0;
    int seen = 0;
    while (dirent* e = readdir(d)) {
        if (++seen > kMaxScannedEntries) break;
        if (int n = sparkhost::frame_number(base, e->d_name); n >= 0) present.insert(n);
    }
    closedir(d);
    return present;
}

struct ClipFiles {
    bool still = false;  // one file for every frame
    int first = 1, last = 1;
    std::set<int> present;
};

// The clip's extent: from its first file to its last. A file missing
// inside is a frame that cannot be had, not the clip's end.
bool clip_extent(const std::string& pattern, int frame, ClipFiles& clip) {
    if (pattern.find('#') == std::string::npos) {
        clip.still = true;
        clip.first = clip.last = frame;
        return access(pattern.c_str(), F_OK) == 0;
    }
    clip.present = frames_present(pattern);
    if (clip.present.empty()) return false;
    clip.first = *clip.present.begin();
    clip.last = *clip.present.rbegin();
    return true;
}

// One clip's files read into host frames, with their alpha (the result
// written for a frame takes clip 0's), through the run's cache of decoded
// frames, which every clip shares: two clips on the same files read them once.
class ClipReader {
public:
    ClipReader(std::shared_ptr<sparkhost::FrameCache> cache, std::string pattern, std::string format, int depth,
               int width, int height)
        : cache_(std::move(cache)), pattern_(std::move(pattern)), format_(std::move(format)), depth_(depth),
          width_(width), height_(height) {}

    bool read(int frame, void* pixels, std::string& error) {
        const sparkhost::DecodedFrame* f = fetch(frame, error);
        if (f) sparkhost::copy_frame(pixels, f->rgb.data(), f->rgb.size());
        return f != nullptr;
    }
    // The frame's alpha, empty when it is opaque; null when the file
    // cannot be read. The frame just read for the effect gives it without
    // a second read.
    const std::vector<uint16_t>* alpha(int frame, std::string& error) {
        if (held_ && held_frame_ == frame) return &held_->alpha;
        const sparkhost::DecodedFrame* f = fetch(frame, error);
        return f ? &f->alpha : nullptr;
    }

private:
    const sparkhost::DecodedFrame* fetch(int frame, std::string& error) {
        const std::string path = sparkhost::frame_name(pattern_, frame);
        held_.reset();  // its buffers may take this frame
        held_frame_ = frame;
        held_ = cache_->get(
            path, format_, frame,
            [&](sparkhost::DecodedFrame& f, std::string& why) {
                return sparkhost::read_frame(path, format_, depth_, width_, height_, f.rgb, why, &f.alpha);
            },
            error);
        // Warnings, not progress: --quiet keeps it.
        if (held_ && cache_->take_overflow_note())
            std::fprintf(stderr, "sparkhost: note: the frames the effect reads again and again do not fit in "
                                 "--frame-cache %zu (MiB): they are read from their files each time; a larger "
                                 "--frame-cache keeps them\n",
                         cache_->budget() >> 20);
        return held_.get();
    }

    std::shared_ptr<sparkhost::FrameCache> cache_;
    std::string pattern_, format_;
    int depth_, width_, height_;
    // The frame last handed out, valid while the caller uses it even where
    // the cache let it go.
    std::shared_ptr<const sparkhost::DecodedFrame> held_;
    int held_frame_ = 0;
};

// ---------------------------------------------------------------------------
// The run's output

// The plug-in prints its start-up banner on standard output while it loads.
// Held back (under --quiet), a line of it that reports an error ("ERROR: we
// need ... image buffers") still goes to standard error.
class HeldBanner {
public:
    explicit HeldBanner(bool hold) {
        if (!hold) return;
        std::fflush(stdout);
        held_ = std::tmpfile();
        saved_ = held_ ? dup(1) : -1;
        if (saved_ >= 0 && dup2(fileno(held_), 1) < 0) {
            close(saved_);
            saved_ = -1;
        }
    }
    ~HeldBanner() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            std::rewind(held_);
            char line[512];
            while (std::fgets(line, sizeof line, held_))
                if (std::strncmp(line, "ERROR", 5) == 0) std::fputs(line, stderr);
        }
        if (held_) std::fclose(held_);
    }
    HeldBanner(const HeldBanner&) = delete;
    HeldBanner& operator=(const HeldBanner&) = delete;

private:
    FILE* held_ = nullptr;
    int saved_ = -1;
};

// ---------------------------------------------------------------------------
// The run's home

// The help pages' folder: $DIR_KX/dl/help, else the one the build made
// beside this program.
std::string help_dir() {
    if (const char* kx = std::getenv("DIR_KX"); kx && *kx) return std::string(kx) + "/dl/help";
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return "/usr/local/Brenvik/dl/help";
    self[n] = '\0';
    return sparkhost::dir_of(sparkhost::dir_of(self)) + "/dl/help";
}

// "Kx-Fire.spark_x86_64" -> "fire.htm", the topic the Help button opens.
std::string help_topic(const std::string& plugin) {
    std::string name = sparkhost::base_of(plugin);
    if (name.rfind("Kx-", 0) == 0) name = name.substr(3);
    name = name.substr(0, name.find('.'));
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    return name + ".htm";
}

std::string seconds_text(double s) {
    char text[64];
    if (s < 90) std::snprintf(text, sizeof text, "%.0f s", s);
    else if (s < 5400) std::snprintf(text, sizeof text, "%.0f min %02.0f s", std::floor(s / 60), std::fmod(s, 60));
    else std::snprintf(text, sizeof text, "%.0f h %02.0f min", std::floor(s / 3600), std::fmod(s, 3600) / 60);
    return text;
}

std::string join(const std::vector<std::string>& texts) {
    std::string out;
    for (const std::string& t : texts) out += (out.empty() ? "" : "; ") + t;
    return out;
}

// ---------------------------------------------------------------------------
// The run, a phase at a time

// --help-page: the page's path, and whether it is there. Kx-Tervant has no
// page to give: its Help button sends the artist to the manuals.
int show_help_page(const Options& o) {
    if (help_topic(o.plugin) == "tervant.htm")
        return refuse(sparkhost::base_of(o.plugin) +
                      " has no help page: its Help button points to the PDF manuals in /usr/local/Brenvik/docs");
    std::string path = help_dir() + "/" + help_topic(o.plugin);
    std::printf("%s\n", path.c_str());
    if (access(path.c_str(), R_OK) != 0) return fail(path + ": the help page is not installed there");
    return 0;
}

void set_run_environment(const Options& o) {
    // Everything a run keeps stays under its home: the flow effects' work
    // area too, unless one is named.
    if (const char* home = std::getenv("KX_HOME_DIR"); home && *home && !std::getenv("TERVANT_WORK_AREA"))
        setenv("TERVANT_WORK_AREA", (std::string(home) + "/TervantWorkArea").c_str(), 1);
    // The run's own flow server goes to the effects in the environment, which
    // they read before the home's FLOW_SERVER file: the user's file is never
    // written, so no signal and no other run can leave it changed.
    if (!o.flow_server.empty()) setenv("FLOW_SERVER", o.flow_server.c_str(), 1);
}

int worker_count(const Options& o) {
    return o.procs ? o.procs : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

// The files written beside the frames (transcript, saved setup) are named
// to the host only once the run is accepted: a run refused leaves them as
// they were.
void configure_host(const Options& o, sparkhost::Host& host) {
    host.set_processors(worker_count(o));
    host.set_serial(o.serial);
    host.set_unique_names(true);
    host.set_viewer_zoom(o.zoom);
    host.set_depth(o.depth);
    host.set_frame_range(o.first, o.last);
    host.set_setup_file(o.setup, !o.raw_setup);
}

// The run's output files: their formats, the files beside the frames, and
// the note said of them once.
struct Outputs {
    std::string out_format, overlay_format;
    sparkhost::ReplacedFile transcript, gl_log;
    bool alpha_dropped = false;  // the note said so once

    // Whether the files beside the frames have taken every line so far.
    bool side_files_ok(std::string& error) { return transcript.ok(error) && gl_log.ok(error); }
};

// The formats the outputs are written in, from --format or their names:
// known before anything is loaded or rendered.
bool choose_output_formats(const Options& o, Outputs& out, std::string& error) {
    for (const auto& [pattern, forced, format] : {std::tuple{&o.out, &o.out_format, &out.out_format},
                                                  std::tuple{&o.overlay, &o.overlay_format, &out.overlay_format}})
        if (!pattern->empty() &&
            !sparkhost::format_for_name(sparkhost::frame_name(*pattern, o.first), *forced, true, *format, error))
            return false;
    return true;
}

// The clips as found on disk, and the frame size: the first input's, which
// every other frame must match.
struct Clips {
    int width = 720, height = 486;
    std::map<int, std::string> formats;
    // Each clip's files as its format's driver names them: a softimage
    // clip named without ".pic" is read from the files a softimage --out of
    // that name wrote, and named so in messages.
    std::map<int, std::string> patterns;
    std::map<int, ClipFiles> files;
    std::map<int, std::shared_ptr<ClipReader>> readers;
    std::shared_ptr<sparkhost::FrameCache> cache;
};

// Each clip's format, from its name or its --format.
bool check_clip_formats(const Options& o, Clips& clips, std::string& error) {
    for (const auto& [n, clip] : o.clips)
        if (!sparkhost::format_for_name(sparkhost::frame_name(clip.pattern, o.first), clip.format, false,
                                        clips.formats[n], error))
            return false;
    return true;
}

bool open_clips(const Options& o, sparkhost::Host& host, Clips& clips, std::string& error) {
    doing("finding the clips' files");
    bool sized = false;
    auto frame_cache = clips.cache =
        std::make_shared<sparkhost::FrameCache>(static_cast<size_t>(o.frame_cache_mib) << 20);
    for (const auto& [n, clip] : o.clips) {
        const std::string& format = clips.formats.at(n);
        const std::string& pattern = clips.patterns[n] = sparkhost::written_name(clip.pattern, format);
        ClipFiles& cf = clips.files[n];
        if (!clip_extent(pattern, o.first, cf)) {
            // A folder that could not be read is not one without the files.
            error = errno == ENOMEM ? sparkhost::dir_of(pattern) + ": out of memory reading the folder of clip " +
                                          std::to_string(n)
                                    : sparkhost::frame_name(pattern, o.first) + ": no such file (clip " +
                                          std::to_string(n) + ")";
            return false;
        }
        std::string path = sparkhost::frame_name(pattern, cf.present.count(o.first) || cf.still ? o.first : cf.first);
        doing("reading %s (clip %d)", path.c_str(), n);
        int w, h;
        if (!sparkhost::probe_frame(path, format, w, h, error)) return false;
        if (!sized) {
            clips.width = w, clips.height = h, sized = true;
        } else if (w != clips.width || h != clips.height) {
            error = path + ": clip " + std::to_string(n) + " is " + std::to_string(w) + "x" + std::to_string(h) +
                    ", clip " + std::to_string(o.clips.begin()->first) + " is " + std::to_string(clips.width) + "x" +
                    std::to_string(clips.height);
            return false;
        }
        auto reader = std::make_shared<ClipReader>(frame_cache, pattern, format, o.depth, clips.width, clips.height);
        clips.readers[n] = reader;
        sparkhost::Clip c;
        c.first = cf.first;
        c.last = cf.last;
        c.provider = [reader](int frame, void* pixels, std::string& err) { return reader->read(frame, pixels, err); };
        host.set_clip(n, c);
    }
    host.set_frame_size(clips.width, clips.height);
    // A retiming effect sizes its output by its clip's length, not by the
    // frames rendered.
    if (clips.files.count(0) && !clips.files[0].still)
        host.set_frame_count(clips.files[0].last - clips.files[0].first + 1);
    return true;
}

// Loads the plug-in, which restores the setup as it starts.
bool load_plugin(const Options& o, sparkhost::Host& host, std::string& error) {
    bool loaded;
    doing("loading the plug-in %s", o.plugin.c_str());
    {
        HeldBanner banner(o.quiet);
        kx_arm_allocation_failures("load");
        loaded = host.load(o.plugin, error);
    }
    if (!loaded) return false;
    for (const std::string& p : host.setup_problems()) std::fprintf(stderr, "sparkhost: %s\n", p.c_str());
    if (host.setup_problems().empty()) return true;
    error = "the setup " + o.setup + " does not fit the plug-in";
    return false;
}

// --set, then --script (run_script). The frames rendered must not depend on
// how the controls got their values: a control set before the first frame
// is a value, not a render.
bool apply_sets(const Options& o, sparkhost::Host& host, std::string& error) {
    doing("setting the controls of %s", o.plugin.c_str());
    host.hold_previews(true);
    for (const auto& [name, value] : o.sets)
        if (!host.touch(name, value, error)) {
            error = "--set " + name + "=" + value + ": " + error;
            return false;
        }
    return true;
}

bool run_script(const Options& o, sparkhost::Host& host, std::string& error) {
    if (!o.script.empty() && !host.run_script(o.script, error)) return false;
    host.hold_previews(false);
    return true;
}

// A clip the effect does not take would be read for nothing, and its
// frames would silently not count.
bool check_clips_taken(const Options& o, const sparkhost::Host& host, std::string& error) {
    for (const auto& [n, clip] : o.clips)
        if (n >= host.clip_count()) {
            error = "--clip " + std::to_string(n) + "=" + clip.pattern + ": the effect takes " +
                    (host.clip_count() == 1 ? std::string("only clip 0")
                                            : "clips 0 to " + std::to_string(host.clip_count() - 1)) +
                    " (--list shows them)";
            return false;
        }
    return true;
}

// An effect that fetches frames is told where its clips end and where they
// have holes; they fail only the frames that read them.
void warn_clip_extents(const Options& o, const Clips& clips) {
    // Warnings, not progress: --quiet keeps them.
    for (const auto& [n, cf] : clips.files) {
        if (cf.still) continue;
        if (cf.first > o.first || cf.last < o.last)
            std::fprintf(stderr, "sparkhost: clip %d holds frames %d-%d (%s ...); beyond them it holds its end frames\n",
                         n, cf.first, cf.last, sparkhost::frame_name(clips.patterns.at(n), cf.first).c_str());
        // The first hole, found from the files there, however far apart.
        int expected = cf.first;
        for (int f : cf.present) {
            if (f != expected) {
                std::fprintf(stderr, "sparkhost: clip %d has no file for %lld of its frames %d-%d (%s first): a frame "
                             "that reads one fails\n", n, cf.last - cf.first + 1LL - static_cast<long long>(cf.present.size()),
                             cf.first, cf.last, sparkhost::frame_name(clips.patterns.at(n), expected).c_str());
                break;
            }
            ++expected;
        }
    }
}

// An effect without a buffer to fetch other frames into reads only the
// current one: every frame it will read must be there before it starts.
bool check_range_files(const Options& o, const Clips& clips, std::string& error) {
    for (const auto& [n, cf] : clips.files) {
        if (cf.still) continue;
        for (int f = o.first; f <= o.last; ++f)
            if (!cf.present.count(f)) {
                error = sparkhost::frame_name(clips.patterns.at(n), f) + ": no such file (clip " + std::to_string(n) +
                        ", frame " + std::to_string(f) + " of the range " + std::to_string(o.first) + "-" +
                        std::to_string(o.last) + ")";
                return false;
            }
    }
    return true;
}

bool check_clips_given(const Options& o, const sparkhost::Host& host, std::string& error) {
    for (int i = 0; i < host.clip_count(); ++i)
        if (!o.clips.count(i)) {
            error = "clip " + std::to_string(i) + " is not given (--clip " + std::to_string(i) + "=PATTERN)";
            return false;
        }
    return true;
}

// Every file the run reads and writes, for the one question whether it may
// start. --list renders nothing: no frame, overlay or GL log is written.
sparkhost::RunFiles run_files(const Options& o, const Outputs& out, const Clips& clips, bool fetches) {
    sparkhost::RunFiles run;
    run.plugin = o.plugin;
    run.script = o.script;
    run.setup = o.setup;
    run.raw_setup = o.raw_setup;
    for (const auto& [n, cf] : clips.files)
        run.clips.push_back({n, o.clips.at(n).pattern, clips.formats.at(n), cf.still, cf.first, cf.last,
                             std::vector<int>(cf.present.begin(), cf.present.end())});
    if (!o.list) {
        if (!o.out.empty()) run.frames.push_back({"--out", o.out, out.out_format});
        if (!o.overlay.empty()) run.frames.push_back({"--overlay", o.overlay, out.overlay_format});
    }
    if (!o.transcript.empty()) run.sides.push_back({"--transcript", o.transcript, "transcript"});
    if (!o.gl_log.empty() && !o.list) run.sides.push_back({"--gl-log", o.gl_log, "GL log"});
    if (!o.save_setup.empty()) run.sides.push_back({"--save-setup", o.save_setup, "setup"});
    run.first = o.first;
    run.last = o.last;
    run.fetches = fetches;
    return run;
}

// The run is accepted: the files written beside the frames are begun now,
// the transcript with the calls made so far.
bool accept_run(const Options& o, sparkhost::Host& host, Outputs& out, std::string& error) {
    if (!o.transcript.empty()) {
        // A line at a time, for whoever reads it as it grows.
        if (!out.transcript.open(o.transcript, "transcript", true, error)) return false;
        host.write_transcript_to(&out.transcript);
        if (!out.transcript.ok(error)) return false;
    }
    // From here the calls go to the file alone, if anywhere: the lines kept
    // until now were only for a transcript named before the run was accepted.
    host.transcript().keep_lines(false);
    host.set_save_setup_file(o.save_setup);
    return o.gl_log.empty() || o.list || out.gl_log.open(o.gl_log, "GL log", false, error);
}

void note_output_depth(const Options& o, const Outputs& out) {
    const int out_bits = sparkhost::format_bits(out.out_format);
    if (!o.out.empty() && out_bits < o.depth)
        std::fprintf(stderr, "sparkhost: note: %s files hold %d bits a channel: the %d-bit frames are written with %d\n",
                     out.out_format.c_str(), out_bits, o.depth, out_bits);
}

void print_run_banner(const Options& o, const Clips& clips) {
    if (o.quiet) return;
    const int frames = o.last - o.first + 1, procs = worker_count(o);
    std::fprintf(stderr, "sparkhost: %s, frame%s %d%s%s, %dx%d %d-bit, %d worker%s%s%s\n", o.plugin.c_str(),
                 frames > 1 ? "s" : "", o.first, frames > 1 ? "-" : "",
                 frames > 1 ? std::to_string(o.last).c_str() : "", clips.width, clips.height, o.depth, procs,
                 procs == 1 ? "" : "s", o.out.empty() ? ", nothing written (no --out)" : " -> ", o.out.c_str());
}

// The per-frame progress line. On a terminal it is rewritten in place, and
// a warning or a failure first ends it.
class Progress {
public:
    explicit Progress(const Options& o)
        : quiet_(o.quiet), first_(o.first), frames_(o.last - o.first + 1), tty_(isatty(2)),
          start_(std::chrono::steady_clock::now()) {}
    void end_line() {
        if (open_) std::fputc('\n', stderr);
        open_ = false;
    }
    void frame_done(int f) {
        if (quiet_ || frames_ <= 1) return;
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
        int done = f - first_ + 1;
        double each = elapsed / done;
        // Not "frame N:", the form of --times lines, which scripts read.
        std::fprintf(stderr, "%s[%d/%d] frame %d done, %.2f s/frame, %s left%s", tty_ ? "\r" : "", done, frames_, f,
                     each, seconds_text(each * (frames_ - done)).c_str(), tty_ ? "   " : "\n");
        open_ = tty_;
    }

private:
    bool quiet_;
    int first_, frames_;
    bool tty_;
    std::chrono::steady_clock::time_point start_;
    bool open_ = false;
};

// A file written under another name than the one asked for (softimage
// appends ".pic") is named, so that the picture is not lost from sight.
void say_written(const std::string& path, const std::string& written) {
    if (written != path) std::printf("wrote %s\n", written.c_str());
}

// Frame f's result and overlay, written as the options ask.
bool write_outputs(const Options& o, sparkhost::Host& host, const Clips& clips, Outputs& out, int f,
                   std::string& error) {
    if (!o.out.empty()) {
        // The picture's alpha is clip 0's for this frame, read as the
        // host reads that clip for it.
        const std::vector<uint16_t>* alpha = nullptr;
        if (clips.readers.count(0)) {
            const ClipFiles& cf = clips.files.at(0);
            if (!(alpha = clips.readers.at(0)->alpha(std::clamp(f, cf.first, std::max(cf.first, cf.last)), error)))
                return false;
        }
        if (alpha && !alpha->empty() && !sparkhost::format_holds_alpha(out.out_format) && !out.alpha_dropped) {
            std::fprintf(stderr, "sparkhost: note: %s files hold no alpha: clip 0's alpha is not written\n",
                         out.out_format.c_str());
            out.alpha_dropped = true;
        }
        std::string path = sparkhost::frame_name(o.out, f), written;
        doing("writing frame %d to %s", f, path.c_str());
        if (!sparkhost::write_frame(path, out.out_format, o.depth, clips.width, clips.height, host.result(), error,
                                    alpha, &written))
            return false;
        say_written(path, written);
    }
    if (!o.overlay.empty()) {
        std::vector<uint8_t> canvas;
        int cw = 0, ch = 0;
        if (!host.render_overlay(o.zoom, canvas, cw, ch, error)) return false;
        std::string path = sparkhost::frame_name(o.overlay, f), written;
        doing("writing frame %d's overlay to %s", f, path.c_str());
        if (!sparkhost::write_frame(path, out.overlay_format, 8, cw, ch, canvas, error, nullptr, &written))
            return false;
        say_written(path, written);
        if (out.gl_log.is_open())
            out.gl_log.write("frame " + std::to_string(f) + "\n" + host.gl_recorder().text());
    }
    return true;
}

// Renders the range, counting the frames that failed. False with the
// reason when the run stops before its end.
bool render_frames(const Options& o, sparkhost::Host& host, const Clips& clips, Outputs& out, int& failed,
                   std::string& error) {
    Progress progress(o);
    failed = 0;
    for (int f = o.first; f <= o.last; ++f) {
        auto frame_start = std::chrono::steady_clock::now();
        doing("rendering frame %d with %s", f, o.plugin.c_str());
        if (clips.cache) clips.cache->begin_frame(f);
        bool ok = host.process(f, error);
        std::vector<std::string> why = host.frame_failures();
        // Said once: the effect's own words may be the failure itself.
        if (!ok && std::find(why.begin(), why.end(), error) == why.end()) why.insert(why.begin(), error);
        for (const std::string& w : host.frame_warnings()) {
            progress.end_line();
            std::fprintf(stderr, "sparkhost: frame %d: warning: %s\n", f, w.c_str());
        }
        if (!why.empty()) {
            ++failed;
            progress.end_line();
            // The server named here is the one the run gave the effect.
            std::fprintf(stderr, "sparkhost: frame %d failed: %s%s\n", f, join(why).c_str(),
                         o.flow_server.empty() ? "" : (" (flow server " + o.flow_server + ")").c_str());
            if (!o.keep_going) {
                error = "stopped at frame " + std::to_string(f) + " (--keep-going renders on)";
                return false;
            }
            continue;
        }
        if (o.times)
            std::fprintf(stderr, "frame %d: %.3f s\n", f,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - frame_start).count());
        if (!write_outputs(o, host, clips, out, f, error)) return false;
        // A transcript or GL log that can no longer be written fails the run
        // as a frame that cannot be written does.
        if (!out.side_files_ok(error)) return false;
        progress.frame_done(f);
    }
    progress.end_line();
    return true;
}

// Ends an accepted run with its status: the plug-in is unloaded, which
// saves its setup as it ends, and the transcript and the GL log are put in
// place, also after a frame failed (they tell what happened). A file that
// could not be written fails the run.
int finish(sparkhost::Host& host, Outputs& out, int status) {
    doing("ending the run (unloading the plug-in, putting its files in place)");
    host.unload();
    host.write_transcript_to(nullptr);
    for (const std::string& p : host.setup_problems()) std::fprintf(stderr, "sparkhost: %s\n", p.c_str());
    if (!host.setup_problems().empty()) status = status ? status : 1;
    std::string error;
    for (sparkhost::ReplacedFile* side : {&out.gl_log, &out.transcript})
        if (side->is_open() && !side->commit(error)) {
            if (!error.empty()) fail(error);  // else said as the run stopped
            status = status ? status : 1;
        }
    return status;
}

// Usage errors (2) come before anything is written; a run that fails (1)
// may have written some frames.
int run(const Options& o) {
    if (o.help_page) return show_help_page(o);
    set_run_environment(o);
    std::string error;
    // The files beside the frames outlive the host, whose last calls they take.
    Outputs out;
    sparkhost::Host host;
    Clips clips;
    configure_host(o, host);
    if (!choose_output_formats(o, out, error) || !check_clip_formats(o, clips, error)) return refuse(error);
    if (!open_clips(o, host, clips, error) || !load_plugin(o, host, error)) return fail(error);
    if (!check_clips_taken(o, host, error) || !apply_sets(o, host, error)) return refuse(error);
    if (!o.list && !check_clips_given(o, host, error)) return refuse(error);
    // A file missing from the range is told before the run's files are
    // weighed, which takes as long as the frames to write.
    if (!o.list && !host.fetches_frames() && !check_range_files(o, clips, error)) return fail(error);
    if (int status = sparkhost::check_run_files(run_files(o, out, clips, host.fetches_frames()), error))
        return status == 2 ? refuse(error) : fail(error);
    if (!o.list && host.fetches_frames()) warn_clip_extents(o, clips);
    if (!accept_run(o, host, out, error)) return fail(error);
    if (!run_script(o, host, error)) return finish(host, out, fail(error));
    if (o.list) {
        std::fputs(host.describe().c_str(), stdout);
        return finish(host, out, 0);
    }
    note_output_depth(o, out);

    print_run_banner(o, clips);
    kx_arm_allocation_failures("render");
    int failed = 0;
    if (!render_frames(o, host, clips, out, failed, error))
        return finish(host, out, error.empty() ? 1 : fail(error));
    if (failed) return finish(host, out, fail(std::to_string(failed) + " of " + std::to_string(o.last - o.first + 1) +
                                              " frames failed"));
    return finish(host, out, 0);
}

}  // namespace

int main(int argc, char** argv) {
    // A frame written past a file-size limit or quota fails with EFBIG and
    // its own message rather than killing the render halfway.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    install_write_signal_handlers();
    say_fifo_waits("sparkhost");
    try {
        Options o;
        if (int status = parse(argc, argv, o)) return status < 0 ? 0 : status;
        doing("starting the run of %s", o.plugin.c_str());
        return run(o);
    } catch (const std::bad_alloc&) {
        return out_of_memory_exit();
    }
}
