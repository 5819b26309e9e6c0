// The body every single-format reader target shares: the input becomes a
// file (the library reads by name), which is opened as the given format and
// read line by line at both depths, seeked, summarised, read scaled and
// read whole.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "fuzz_scratch.h"
#include "imgio.h"

namespace fuzzreader {

// Pictures beyond this many pixels are opened and closed but not read, so a
// run spends its time in the decoder rather than in filling huge lines.
constexpr long long kMaxPixels = 1 << 20;

inline int quiet(struct imssys*) { return 0; }

// The name's ending, for formats whose files must carry one (Softimage
// opens its name with ".pic" added unless it ends so).
inline std::string& suffix()
{
    static std::string s;
    return s;
}

inline const std::string& scratch_file()
{
    static std::string path = fuzzscratch::file("imgio_fuzz_", suffix());
    return path;
}

inline void init(const char* format, const char* ending = "")
{
    suffix() = ending;
    initimg();
    messsetproc(quiet);
    // A small frame keeps the raw formats' inputs short.
    setkeyval("IMGIO_YUV_LINESIZE", "16");
    setkeyval("IMGIO_YUV_LINES", "8");
    setimageformat(format);
    imgextoverride(format, "");
}

inline bool readable(const imghandle* h)
{
    long long pixels = (long long)h->width * h->height;
    return pixels > 0 && pixels <= kMaxPixels;
}

inline int run(const uint8_t* data, size_t size)
{
    const std::string& path = scratch_file();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    imghandle* h = openimg(path.c_str());
    if (!h) return 0;
    bool ok = readable(h);
    if (ok) {
        std::vector<uint32_t> line8(h->width);
        std::vector<uint16_t> line16(size_t(h->width) * 4);
        showheader(h);
        for (int i = 0; i < h->height + 1; ++i) {
            if (i & 1)
                readline16(h, line16.data());
            else
                readline(h, line8.data());
        }
        if (makeseekable(h) == 0) {
            seekline(h, h->height / 2);
            readline(h, line8.data());
        }
    }
    closeimg(h);
    if (!ok) return 0;
    if (imghandle* s = openimgscaled(path.c_str(), 3, 2)) {
        std::vector<uint32_t> row(3);
        for (int i = 0; i < 3; ++i) readline(s, row.data());
        closeimg(s);
    }
    int w, hh;
    if (uint16_t* buf = readbuf16(path.c_str(), &w, &hh)) destroybuffer16(buf);
    return 0;
}

}  // namespace fuzzreader
