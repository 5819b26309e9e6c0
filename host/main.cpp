// sparkhost: runs one plug-in from the command line, as the compositing host
// would, reading its input clips from frame-numbered image files and writing
// the results.
#include "frame_io.h"
#include "sparkhost.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* const kUsage =
    "usage: sparkhost PLUGIN [--clip N=PATTERN]... [--out PATTERN] [--frames A-B]\n"
    "                 [--depth 8|12] [--procs N] [--serial] [--set NAME=VALUE]...\n"
    "                 [--setup FILE] [--raw-setup FILE] [--save-setup FILE]\n"
    "                 [--script FILE]\n"
    "                 [--overlay PATTERN] [--zoom Z] [--gl-log FILE]\n"
    "                 [--transcript FILE] [--times] [--list]\n"
    "  PATTERN names frames with a run of '#', e.g. shot.####.tif\n"
    "  --overlay writes each result with the plug-in's overlay drawn over it,\n"
    "  at viewer zoom Z (default 1); --gl-log lists the overlay's GL primitives\n"
    "  script lines: set NAME=VALUE, push NAME, confirm yes|no, browse PATH,\n"
    "  press X Y, drag X0 Y0 X1 Y1 STEPS, release, hover X Y, render\n"
    "  --raw-setup hands the stored values to the plug-in unchecked\n"
    "  --times prints the seconds each frame took on standard error\n"
    "  NAME is a control number (27) or the start of its title (Blend)\n";

struct Options {
    std::string plugin;
    std::map<int, std::string> clips;
    std::string out;
    int first = 1, last = 1;
    int depth = 8;
    int procs = 0;
    bool serial = false;
    std::vector<std::pair<std::string, std::string>> sets;
    std::string setup, save_setup, script, transcript;
    bool raw_setup = false;
    std::string overlay, gl_log;
    float zoom = 1.0f;
    bool list = false;
    bool times = false;
};

int usage_error(const std::string& text) {
    std::fprintf(stderr, "sparkhost: %s\n%s", text.c_str(), kUsage);
    return 2;
}

int fail(const std::string& text) {
    std::fprintf(stderr, "sparkhost: %s\n", text.c_str());
    return 1;
}

bool parse_int(const std::string& s, int& v) {
    if (s.empty()) return false;
    char* end = nullptr;
    long n = std::strtol(s.c_str(), &end, 10);
    if (*end || n < -1000000000L || n > 1000000000L) return false;
    v = static_cast<int>(n);
    return true;
}

// Returns 0 when the options are good, else the exit status.
int parse(int argc, char** argv, Options& o) {
    std::vector<std::string> args(argv + 1, argv + argc);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) return false;
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--list") o.list = true;
        else if (a == "--times") o.times = true;
        else if (a == "--serial") o.serial = true;
        else if (a == "--clip") {
            if (!value(v)) return usage_error("--clip needs N=PATTERN");
            size_t eq = v.find('=');
            int n = -1;
            if (eq == std::string::npos || !parse_int(v.substr(0, eq), n) || n < 0 || n >= SPARK_MAX_CLIPS ||
                eq + 1 >= v.size())
                return usage_error("--clip " + v + ": expected N=PATTERN with N from 0 to 4");
            o.clips[n] = v.substr(eq + 1);
        } else if (a == "--out") {
            if (!value(o.out)) return usage_error("--out needs a PATTERN");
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
            o.first = f0;
            o.last = f1;
        } else if (a == "--depth") {
            if (!value(v) || (v != "8" && v != "12")) return usage_error("--depth takes 8 or 12");
            o.depth = v == "12" ? 12 : 8;
        } else if (a == "--procs") {
            if (!value(v) || !parse_int(v, o.procs) || o.procs < 1 || o.procs > 127)
                return usage_error("--procs takes a count from 1 to 127");
        } else if (a == "--set") {
            if (!value(v) || v.find('=') == std::string::npos) return usage_error("--set needs NAME=VALUE");
            size_t eq = v.find('=');
            o.sets.push_back({v.substr(0, eq), v.substr(eq + 1)});
        } else if (a == "--setup") {
            if (!value(o.setup)) return usage_error("--setup needs a FILE");
        } else if (a == "--raw-setup") {
            // A setup written elsewhere, handed to the plug-in as it stands.
            if (!value(o.setup)) return usage_error("--raw-setup needs a FILE");
            o.raw_setup = true;
        } else if (a == "--save-setup") {
            if (!value(o.save_setup)) return usage_error("--save-setup needs a FILE");
        } else if (a == "--script") {
            if (!value(o.script)) return usage_error("--script needs a FILE");
        } else if (a == "--transcript") {
            if (!value(o.transcript)) return usage_error("--transcript needs a FILE");
        } else if (a == "--overlay") {
            if (!value(o.overlay)) return usage_error("--overlay needs a PATTERN");
        } else if (a == "--gl-log") {
            if (!value(o.gl_log)) return usage_error("--gl-log needs a FILE");
        } else if (a == "--zoom") {
            char* end = nullptr;
            if (!value(v)) return usage_error("--zoom needs a number");
            o.zoom = std::strtof(v.c_str(), &end);
            if (!end || *end || !(o.zoom > 0.0f) || o.zoom > 16.0f)
                return usage_error("--zoom " + v + ": expected a number above 0, at most 16");
        } else if (a == "-h" || a == "--help") {
            std::fputs(kUsage, stdout);
            std::exit(0);
        } else if (!a.empty() && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else if (o.plugin.empty()) {
            o.plugin = a;
        } else {
            return usage_error("a second plug-in " + a + " (one at a time)");
        }
    }
    if (o.plugin.empty()) return usage_error("no plug-in named");
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    if (int status = parse(argc, argv, o)) return status;

    sparkhost::Host host;
    if (!o.transcript.empty()) {
        std::string error;
        if (!host.open_transcript(o.transcript, error)) return fail(error);
    }
    int procs = o.procs;
    if (procs == 0) procs = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    host.set_processors(procs);
    host.set_serial(o.serial);
    host.set_unique_names(true);
    host.set_viewer_zoom(o.zoom);
    host.set_depth(o.depth);
    host.set_frame_range(o.first, o.last);
    host.set_setup_file(o.setup, !o.raw_setup);
    host.set_save_setup_file(o.save_setup);

    // The frame size is the first input's; every other frame must match it.
    int width = 720, height = 486;
    bool sized = false;
    for (const auto& [n, pattern] : o.clips) {
        std::string path = sparkhost::frame_name(pattern, o.first), error;
        int w, h;
        if (!sparkhost::probe_frame(path, w, h, error)) return fail(error);
        if (!sized) width = w, height = h, sized = true;
        else if (w != width || h != height)
            return fail(path + ": clip " + std::to_string(n) + " is " + std::to_string(w) + "x" + std::to_string(h) +
                        ", clip " + std::to_string(o.clips.begin()->first) + " is " + std::to_string(width) + "x" +
                        std::to_string(height));
        int depth = o.depth, cw = width, ch = height;
        std::string pat = pattern;
        sparkhost::Clip clip;
        clip.first = o.first;
        clip.last = o.last;
        clip.provider = [pat, depth, cw, ch](int frame, void* pixels, std::string& err) {
            std::vector<uint8_t> bytes;
            if (!sparkhost::read_frame(sparkhost::frame_name(pat, frame), depth, cw, ch, bytes, err)) return false;
            std::memcpy(pixels, bytes.data(), bytes.size());
            return true;
        };
        host.set_clip(n, clip);
    }
    host.set_frame_size(width, height);

    std::string error;
    if (!host.load(o.plugin, error)) return fail(error);
    for (const std::string& p : host.setup_problems()) std::fprintf(stderr, "sparkhost: %s\n", p.c_str());
    if (!host.setup_problems().empty()) return fail("the setup " + o.setup + " does not fit the plug-in");

    if (o.list) {
        std::fputs(host.describe().c_str(), stdout);
        return 0;
    }
    for (int i = 0; i < host.clip_count(); ++i)
        if (!o.clips.count(i)) return fail("clip " + std::to_string(i) + " is not given (--clip " + std::to_string(i) + "=PATTERN)");
    for (const auto& [name, value] : o.sets) {
        const sparkhost::Control* c = host.resolve(name, error);
        if (!c || !host.set_value(*c, value, error)) return fail(error);
    }
    if (!o.script.empty() && !host.run_script(o.script, error)) return fail(error);

    FILE* gl_log = nullptr;
    if (!o.gl_log.empty() && !(gl_log = std::fopen(o.gl_log.c_str(), "w")))
        return fail(o.gl_log + ": cannot write the GL log (" + std::strerror(errno) + ")");

    const int frames = o.last - o.first + 1;
    const bool tty = isatty(2);
    auto start = std::chrono::steady_clock::now();
    bool progress_shown = false;
    for (int f = o.first; f <= o.last; ++f) {
        auto frame_start = std::chrono::steady_clock::now();
        if (!host.process(f, error)) return fail(error);
        if (o.times)
            std::fprintf(stderr, "frame %d: %.3f s\n", f,
                         std::chrono::duration<double>(std::chrono::steady_clock::now() - frame_start).count());
        if (!o.out.empty()) {
            std::string path = sparkhost::frame_name(o.out, f);
            if (!sparkhost::write_frame(path, o.depth, width, height, host.result(), error)) return fail(error);
        }
        if (!o.overlay.empty()) {
            std::vector<uint8_t> canvas;
            int cw = 0, ch = 0;
            if (!host.render_overlay(o.zoom, canvas, cw, ch, error)) return fail(error);
            std::string path = sparkhost::frame_name(o.overlay, f);
            if (!sparkhost::write_frame(path, 8, cw, ch, canvas, error)) return fail(error);
            if (gl_log) std::fprintf(gl_log, "frame %d\n%s", f, host.gl_recorder().text().c_str());
        }
        double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        int done = f - o.first + 1;
        // Only renders long enough to wonder about get a progress line.
        if (frames > 1 && (tty || elapsed > 2.0)) {
            std::fprintf(stderr, "%sframe %d, %d left, %.2f s/frame%s", tty ? "\r" : "", f, frames - done,
                         elapsed / done, tty ? "   " : "\n");
            progress_shown = true;
        }
    }
    if (progress_shown && tty) std::fputc('\n', stderr);
    if (gl_log && std::fclose(gl_log) != 0) return fail(o.gl_log + ": cannot write the GL log");
    host.unload();
    for (const std::string& p : host.setup_problems()) std::fprintf(stderr, "sparkhost: %s\n", p.c_str());
    return host.setup_problems().empty() ? 0 : 1;
}
