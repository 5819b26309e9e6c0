// imgio_tool: look at and convert image files through the imgio library.
//
//   imgio_tool guess FILE
//   imgio_tool info [--format NAME] [--key KEY=VALUE]... FILE
//   imgio_tool convert [--bits 8|16] [--format NAME] [--out-format NAME] [--key KEY=VALUE]... IN OUT
//
// Formats go by the names sparkhost uses (targa, sgi, cineon, ...; the
// library's own names are taken too). The input's format comes from its
// first bytes, or from --format for the formats that have no magic number
// (targa, alias, art24, yuv); the output's from --out-format or from OUT's
// extension. Files keep the names they are given, but for a driver that
// adds its own extension (softimage: ".pic"), whose file is named on a line
// of its own.
#include <sys/stat.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "format_names.h"
#include "imgio.h"
#include "write_signals.h"

namespace {

using imgnames::format_named;

// Exit statuses, as the help gives them.
constexpr int kDone = 0;
constexpr int kFileFailed = 1;
constexpr int kUsageError = 2;

bool one_of(const std::string& value, std::initializer_list<const char*> words)
{
    for (const char* w : words)
        if (value == w) return true;
    return false;
}

// Decimal digits only, lo..hi, a multiple of `step`.
bool whole_number(const std::string& value, long lo, long hi, long step = 1)
{
    if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos) return false;
    const long n = std::strtol(value.c_str(), nullptr, 10);
    return n >= lo && n <= hi && n % step == 0;
}

// The RLA header's user field, less its terminating zero.
constexpr size_t kRlaUserChars = 31;

// The keys the drivers read, with the values they can use. The drivers
// themselves read some values loosely (a Targa key of any text but "no"
// compresses, a YUV size of text reads as 0) and others only when a file
// is written; a typing error in either would pass unnoticed or surface
// after the input was read. Any other key is a typing error too.
struct DriverKey {
    const char* key;
    const char* takes;  // for the help and the refusal
    bool (*valid)(const std::string& value);
};
const DriverKey kDriverKeys[] = {
    {"IMGIO_USER", "a name of at most 31 characters (the RLA header's user)",
     [](const std::string& v) { return v.size() <= kRlaUserChars; }},
    {"IMGIO_TARGA_COMPRESS", "yes or no (run-length coding)", [](const std::string& v) { return one_of(v, {"yes", "no"}); }},
    {"IMGIO_TIFF_CHAN", "3 or 4 (channels)", [](const std::string& v) { return one_of(v, {"3", "4"}); }},
    {"IMGIO_TIFF_COMPRESS", "lzw or none", [](const std::string& v) { return one_of(v, {"lzw", "none"}); }},
    {"IMGIO_TIFF_ORIENT", "botleft or topleft", [](const std::string& v) { return one_of(v, {"botleft", "topleft"}); }},
    {"IMGIO_TIFF_PHOTOMETRIC", "rgb or cmyk", [](const std::string& v) { return one_of(v, {"rgb", "cmyk"}); }},
    // A YUV frame of 0 pixels is an empty file, the picture lost.
    {"IMGIO_YUV_LINESIZE", "an even width of 2 to 720 pixels",
     [](const std::string& v) { return whole_number(v, 2, 720, 2); }},
    {"IMGIO_YUV_LINES", "a height of 1 to 576 lines", [](const std::string& v) { return whole_number(v, 1, 576); }},
    {"IMGIO_YUV_FILTER", "yes or no (filtered as written)", [](const std::string& v) { return one_of(v, {"yes", "no"}); }},
};

// One line a key, with what it takes, for the help.
std::string key_list()
{
    std::string out;
    for (const DriverKey& k : kDriverKeys) {
        char line[160];
        std::snprintf(line, sizeof line, "    %-23s %s\n", k.key, k.takes);
        out += line;
    }
    return out;
}

void print_usage(std::FILE* to)
{
    std::fprintf(to,
                 "usage: imgio_tool guess FILE\n"
                 "       imgio_tool info [--format NAME] [--key KEY=VALUE]... FILE\n"
                 "       imgio_tool convert [--bits 8|16] [--format NAME] [--out-format NAME] [--key KEY=VALUE]... IN "
                 "OUT\n"
                 "       imgio_tool --help\n"
                 "  --format names the input's format (targa, alias, art24 and yuv files have no magic number);\n"
                 "  --out-format the output's, else OUT's extension decides. A softimage file is written to\n"
                 "  OUT with \".pic\" added unless that is its extension (in any case; a hidden name's\n"
                 "  leading dot starts none), and that name is printed.\n"
                 "  --key sets a driver's key, its value checked before anything is read:\n"
                 "%s"
                 "formats: %s\n"
                 "exit status: 0 done, 1 a file could not be read or written, 2 a usage error.\n",
                 key_list().c_str(), imgnames::format_list().c_str());
}

int usage_error(const std::string& why)
{
    if (!why.empty()) std::fprintf(stderr, "imgio_tool: %s\n", why.c_str());
    print_usage(stderr);
    return kUsageError;
}

int file_failed(const std::string& why)
{
    std::fprintf(stderr, "imgio_tool: %s\n", why.c_str());
    return kFileFailed;
}

// The library's name of a format the user named, or null after the
// complaint.
const char* driver_named(const std::string& name)
{
    const imgnames::FormatName* f = format_named(name);
    if (!f) std::fprintf(stderr, "imgio_tool: no image format \"%s\"; formats: %s\n", name.c_str(),
                         imgnames::format_list().c_str());
    return f ? f->driver : nullptr;
}

// The user's name of a format the library names.
std::string user_name(const std::string& driver)
{
    const imgnames::FormatName* f = format_named(driver);
    return f ? f->name : driver;
}

// Makes format (the library's name) current and has it use exactly the
// name it is given.
bool choose(const char* format, const std::string& path)
{
    if (imgextoverride(format, imgnames::extension_of(path).c_str()) != 0) return false;
    return setimageformat(format) == 0;
}

// The library's name of the format a file's first bytes show.
bool guess(const std::string& path, std::string& format)
{
    std::vector<char> ext(path.size() + 1);
    char name[16];
    int swapped = 0;
    if (imgguessformat(path.c_str(), name, ext.data(), &swapped) != 0) {
        // A file that opens but shows no format's first bytes is another
        // matter from one that cannot be read at all.
        std::FILE* f = std::fopen(path.c_str(), "rb");
        const int err = errno;
        if (f) std::fclose(f);
        file_failed(f ? path + ": format not known from its contents; use --format NAME"
                      : "cannot read " + path + ": " + std::strerror(err));
        return false;
    }
    format = name;
    return true;
}

int cmd_guess(const std::string& path)
{
    std::string format;
    if (!guess(path, format)) return kFileFailed;
    std::printf("%s\n", user_name(format).c_str());
    return kDone;
}

const DriverKey* driver_key(const std::string& key)
{
    for (const DriverKey& k : kDriverKeys)
        if (key == k.key) return &k;
    return nullptr;
}

// What a command was told: the input's format and the drivers' keys, and
// for a conversion the depth and the output's format.
struct Options {
    int bits = 0;
    std::string in_format, out_format;
    std::vector<std::string> files;
};

// Reads a command's words into o; 0, or the status of the usage error
// already said.
int read_options(int argc, char** argv, bool converting, Options& o)
{
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        const bool has_value = i + 1 < argc;
        const bool for_reading = a == "--format" || a == "--key";
        if (for_reading || (converting && (a == "--bits" || a == "--out-format"))) {
            if (!has_value) return usage_error(a + " takes a value");
            std::string v = argv[++i];
            if (a == "--bits") {
                if (v != "8" && v != "16") return usage_error("--bits takes 8 or 16, not " + v);
                o.bits = std::atoi(v.c_str());
            } else if (a == "--format") {
                o.in_format = v;
            } else if (a == "--out-format") {
                o.out_format = v;
            } else {
                auto eq = v.find('=');
                if (eq == std::string::npos || eq == 0) return usage_error("--key takes KEY=VALUE, not " + v);
                const std::string key = v.substr(0, eq), value = v.substr(eq + 1);
                const DriverKey* k = driver_key(key);
                if (!k) return usage_error("unknown key " + key);
                if (!k->valid(value)) return usage_error("--key " + v + ": " + key + " takes " + k->takes);
                setkeyval(key.c_str(), value.c_str());
            }
        } else if (a.size() > 1 && a[0] == '-') {
            return usage_error("unknown option " + a);
        } else {
            o.files.push_back(a);
        }
    }
    return 0;
}

// The library's name of the input's format: the one named, else the one
// its first bytes show; null after the complaint, with the status in rc.
const char* input_driver(const Options& o, const std::string& in, std::string& guessed, int& rc)
{
    if (!o.in_format.empty()) {
        const char* named = driver_named(o.in_format);
        if (!named) rc = kUsageError;
        return named;
    }
    rc = kFileFailed;
    if (!guess(in, guessed)) return nullptr;
    if (guessed == "unknown") {
        file_failed(in + ": format not known from its contents; use --format NAME");
        return nullptr;
    }
    return guessed.c_str();
}

int cmd_info(int argc, char** argv)
{
    Options o;
    if (int rc = read_options(argc, argv, false, o)) return rc;
    if (o.files.size() != 1) return usage_error("info takes one FILE");
    const std::string& path = o.files[0];
    std::string guessed;
    int failed = kDone;
    const char* driver = input_driver(o, path, guessed, failed);
    if (!driver) return failed;
    const std::string format = driver;
    if (!choose(format.c_str(), path)) return file_failed(path + ": format " + user_name(format) + " cannot be read");
    imghandle* h = openimg(path.c_str());
    if (!h) return file_failed(path + ": cannot be read as " + user_name(format));
    messsetscroll(1);
    int rc = showheader(h);
    std::printf("%s: %s %dx%d %d-bit order %d\n", path.c_str(), user_name(format).c_str(), h->width, h->height,
                h->bits16 ? 16 : 8, h->order);
    closeimg(h);
    return rc == 0 ? kDone : kFileFailed;
}

// The output's format (the library's name), from --out-format or OUT's
// extension; null after the complaint.
const char* output_driver(const std::string& named, const std::string& out)
{
    if (!named.empty()) return driver_named(named);
    const std::string ext = imgnames::extension_of(out);
    auto hits = imgnames::formats_for_extension(ext);
    if (hits.size() == 1) return hits[0]->driver;
    if (hits.empty()) {
        std::fprintf(stderr, "imgio_tool: no format for %s; use --out-format NAME (formats: %s)\n", out.c_str(),
                     imgnames::format_list().c_str());
    } else {
        std::string names;
        for (const auto* f : hits) names += names.empty() ? f->name : std::string(" or ") + f->name;
        std::fprintf(stderr, "imgio_tool: %s: .%s is %s; choose one with --out-format NAME\n", out.c_str(),
                     ext.c_str(), names.c_str());
    }
    return nullptr;
}

// Writes the whole picture to out in the current format; a driver that
// names its file itself has that name said.
template <typename Pixel>
int write_out(const Pixel* buf, int w, int h, const std::string& out, int (*write)(const Pixel*, int, int, const char*))
{
    if (write(buf, w, h, out.c_str()) != 0) return file_failed("cannot write " + out);
    const char* real = imgfilename(out.c_str());
    if (real && out != real) std::printf("wrote %s\n", real);
    return kDone;
}

int cmd_convert(int argc, char** argv)
{
    Options o;
    if (int rc = read_options(argc, argv, true, o)) return rc;
    if (o.files.size() != 2) return usage_error("convert takes IN and OUT");
    int bits = o.bits;
    const std::string& in = o.files[0];
    const std::string& out = o.files[1];
    const char* out_driver = output_driver(o.out_format, out);
    if (!out_driver) return kUsageError;
    // A symbolics dump's companion ("<stem>.image") written over the input
    // would replace the picture converted with a text.
    struct stat in_file, companion_file;
    const char* companion = choose(out_driver, out) ? imgcompanionname(out.c_str()) : nullptr;
    if (companion && stat(companion, &companion_file) == 0 && stat(in.c_str(), &in_file) == 0 &&
        companion_file.st_dev == in_file.st_dev && companion_file.st_ino == in_file.st_ino) {
        std::fprintf(stderr, "imgio_tool: %s: its companion %s would replace the input %s; name the output otherwise\n",
                     out.c_str(), companion, in.c_str());
        return kUsageError;
    }
    std::string guessed;
    int failed = kDone;
    const char* in_driver = input_driver(o, in, guessed, failed);
    if (!in_driver) return failed;
    const std::string in_name = user_name(in_driver);
    if (!choose(in_driver, in)) return file_failed(in + ": format " + in_name + " cannot be read");
    imghandle* probe = openimg(in.c_str());
    if (!probe) return file_failed(in + ": cannot be read as " + in_name);
    if (bits == 0) bits = probe->bits16 ? 16 : 8;
    closeimg(probe);

    int w = 0, h = 0;
    int rc;
    if (bits == 16) {
        uint16_t* buf = readbuf16(in.c_str(), &w, &h);
        if (!buf) return file_failed("cannot read " + in);
        rc = choose(out_driver, out) ? write_out(buf, w, h, out, writebuf16)
                                     : file_failed(out + ": format " + user_name(out_driver) + " cannot be written");
        destroybuffer16(buf);
    } else {
        uint32_t* buf = readbuf(in.c_str(), &w, &h);
        if (!buf) return file_failed("cannot read " + in);
        rc = choose(out_driver, out) ? write_out(buf, w, h, out, writebuf)
                                     : file_failed(out + ": format " + user_name(out_driver) + " cannot be written");
        destroybuffer(buf);
    }
    return rc;
}

}  // namespace

int main(int argc, char** argv)
{
    // A picture written past a file-size limit or quota fails with EFBIG and
    // a message, and the earlier file stays, rather than the signal killing
    // the tool halfway with its temporary file left behind.
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGXFSZ, &ignore, nullptr);
    install_write_signal_handlers();
    say_fifo_waits("imgio_tool");
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
        print_usage(stdout);
        return kDone;
    }
    if (argc < 3) return usage_error("");
    initimg();
    std::string cmd = argv[1];
    int rc;
    if (cmd == "guess" && argc == 3)
        rc = cmd_guess(argv[2]);
    else if (cmd == "info")
        rc = cmd_info(argc - 2, argv + 2);
    else if (cmd == "convert")
        rc = cmd_convert(argc - 2, argv + 2);
    else
        rc = usage_error("unknown command " + cmd);
    finishimg();
    return rc;
}
