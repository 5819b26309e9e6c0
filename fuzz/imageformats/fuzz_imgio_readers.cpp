// libFuzzer target for the TIFF and JPEG readers: the input becomes a file
// (the library reads by name), is opened as the format its first bytes say
// and read line by line at both depths, then as a whole buffer.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <tiffio.h>

#include "fuzz_scratch.h"
#include "imgio.h"

namespace {

// Pictures beyond this many pixels are opened and closed but not read, so a
// run spends its time in the decoders rather than in filling huge lines.
constexpr long long kMaxPixels = 1 << 22;

int quiet(struct imssys*) { return 0; }

const std::string& scratch_file()
{
    static std::string path = fuzzscratch::file("imgio_fuzz_");
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    TIFFSetWarningHandler(nullptr);
    TIFFSetErrorHandler(nullptr);
    initimg();
    messsetproc(quiet);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string& path = scratch_file();
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return 0;
    std::fwrite(data, 1, size, f);
    std::fclose(f);

    bool tiff = size >= 2 && ((data[0] == 'I' && data[1] == 'I') || (data[0] == 'M' && data[1] == 'M'));
    setimageformat(tiff ? "tiff" : "jpeg");
    // The file keeps its name whatever the format's extension.
    imgextoverride(tiff ? "tiff" : "jpeg", "");

    imghandle* h = openimg(path.c_str());
    if (!h) return 0;
    long long pixels = (long long)h->width * h->height;
    if (pixels > 0 && pixels <= kMaxPixels) {
        std::vector<uint32_t> line8(h->width);
        std::vector<uint16_t> line16(size_t(h->width) * 4);
        showheader(h);
        makeseekable(h);
        for (int i = 0; i < h->height + 1; ++i) {
            if (i & 1)
                readline16(h, line16.data());
            else
                readline(h, line8.data());
        }
        seekline(h, h->height / 2);
        readline(h, line8.data());
    }
    closeimg(h);
    if (pixels > 0 && pixels <= kMaxPixels) {
        int w, hh;
        if (uint16_t* buf = readbuf16(path.c_str(), &w, &hh)) destroybuffer16(buf);
    }
    return 0;
}
