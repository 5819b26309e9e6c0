// imgio_tool: look at and convert image files through the imgio library.
//
//   imgio_tool guess FILE
//   imgio_tool info FILE
//   imgio_tool convert [--bits 8|16] [--format NAME] [--out-format NAME] [--key KEY=VALUE]... IN OUT
//
// The input's format comes from its first bytes, or from --format for the
// formats that have no magic number (targa2, alias, art24, yuv); the
// output's from --out-format or from OUT's extension. Files keep the names
// they are given.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "imgio.h"
#include "write_signals.h"

namespace {

int usage()
{
    std::fprintf(stderr,
                 "usage: imgio_tool guess FILE\n"
                 "       imgio_tool info FILE\n"
                 "       imgio_tool convert [--bits 8|16] [--format NAME] [--out-format NAME] [--key KEY=VALUE]... IN "
                 "OUT\n"
                 "  --format names the input's format (targa2, alias, art24 and yuv files have no magic number);\n"
                 "  --out-format the output's, else OUT's extension decides.\n");
    return 2;
}

// The extension of a name as the library sees it, without its dot.
std::string extension_of(const std::string& path)
{
    std::vector<char> ext(path.size() + 1);
    char name[16];
    int swapped = 0;
    imgguessformat(path.c_str(), name, ext.data(), &swapped);   // the extension is written even for a missing file
    return ext[0] == '.' ? std::string(ext.data() + 1) : std::string();
}

const char* format_for_extension(const std::string& ext)
{
    static const struct {
        const char* ext;
        const char* format;
    } kByExtension[] = {{"tif", "tiff"}, {"tiff", "tiff"}, {"jpg", "jpeg"}, {"jpeg", "jpeg"},
                        {"rla", "rla"},  {"pxr", "pixar"}, {"rgb", "sgirgb"}, {"sgi", "sgisgi"},
                        {"tga", "targa2"}, {"ras", "sun"}, {"gif", "gif"}, {"yuv", "yuv"},
                        {"als", "alias"}, {"dump", "symbolics"}};
    for (const auto& e : kByExtension)
        if (ext == e.ext) return e.format;
    return nullptr;
}

// Makes format current and has it use exactly the name it is given.
bool choose(const char* format, const std::string& path)
{
    if (imgextoverride(format, extension_of(path).c_str()) != 0) return false;
    return setimageformat(format) == 0;
}

bool guess(const std::string& path, std::string& format)
{
    std::vector<char> ext(path.size() + 1);
    char name[16];
    int swapped = 0;
    if (imgguessformat(path.c_str(), name, ext.data(), &swapped) != 0) {
        std::fprintf(stderr, "imgio_tool: cannot read %s\n", path.c_str());
        return false;
    }
    format = name;
    return true;
}

int cmd_guess(const std::string& path)
{
    std::string format;
    if (!guess(path, format)) return 1;
    std::printf("%s\n", format.c_str());
    return 0;
}

int cmd_info(const std::string& path)
{
    std::string format;
    if (!guess(path, format)) return 1;
    if (!choose(format.c_str(), path)) {
        std::fprintf(stderr, "imgio_tool: %s: format %s cannot be read\n", path.c_str(), format.c_str());
        return 1;
    }
    imghandle* h = openimg(path.c_str());
    if (!h) return 1;
    messsetscroll(1);
    int rc = showheader(h);
    std::printf("%s: %s %dx%d %d-bit order %d\n", path.c_str(), format.c_str(), h->width, h->height,
                h->bits16 ? 16 : 8, h->order);
    closeimg(h);
    return rc;
}

int cmd_convert(int argc, char** argv)
{
    int bits = 0;
    std::string in_format, out_format;
    std::vector<std::string> files;
    for (int i = 0; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--bits" && i + 1 < argc) {
            bits = std::atoi(argv[++i]);
        } else if (a == "--format" && i + 1 < argc) {
            in_format = argv[++i];
        } else if (a == "--out-format" && i + 1 < argc) {
            out_format = argv[++i];
        } else if (a == "--key" && i + 1 < argc) {
            std::string kv = argv[++i];
            auto eq = kv.find('=');
            if (eq == std::string::npos) return usage();
            setkeyval(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str());
        } else {
            files.push_back(a);
        }
    }
    if (files.size() != 2 || (bits != 0 && bits != 8 && bits != 16)) return usage();
    const std::string& in = files[0];
    const std::string& out = files[1];
    if (out_format.empty()) {
        const char* f = format_for_extension(extension_of(out));
        if (!f) {
            std::fprintf(stderr, "imgio_tool: no format for %s; use --out-format\n", out.c_str());
            return 1;
        }
        out_format = f;
    }

    if (in_format.empty()) {
        if (!guess(in, in_format)) return 1;
        if (in_format == "unknown") {
            std::fprintf(stderr, "imgio_tool: %s: format not known from its contents; use --format NAME\n",
                         in.c_str());
            return 1;
        }
    }
    if (!choose(in_format.c_str(), in)) {
        std::fprintf(stderr, "imgio_tool: %s: format %s cannot be read\n", in.c_str(), in_format.c_str());
        return 1;
    }
    imghandle* probe = openimg(in.c_str());
    if (!probe) {
        std::fprintf(stderr, "imgio_tool: %s: cannot be read as %s\n", in.c_str(), in_format.c_str());
        return 1;
    }
    if (bits == 0) bits = probe->bits16 ? 16 : 8;
    closeimg(probe);

    int w = 0, h = 0;
    if (bits == 16) {
        uint16_t* buf = readbuf16(in.c_str(), &w, &h);
        if (!buf) return 1;
        int rc = choose(out_format.c_str(), out) ? writebuf16(buf, w, h, out.c_str()) : 1;
        destroybuffer16(buf);
        return rc;
    }
    uint32_t* buf = readbuf(in.c_str(), &w, &h);
    if (!buf) return 1;
    int rc = choose(out_format.c_str(), out) ? writebuf(buf, w, h, out.c_str()) : 1;
    destroybuffer(buf);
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
    if (argc < 3) return usage();
    initimg();
    std::string cmd = argv[1];
    int rc;
    if (cmd == "guess" && argc == 3)
        rc = cmd_guess(argv[2]);
    else if (cmd == "info" && argc == 3)
        rc = cmd_info(argv[2]);
    else if (cmd == "convert")
        rc = cmd_convert(argc - 2, argv + 2);
    else
        rc = usage();
    finishimg();
    return rc;
}
