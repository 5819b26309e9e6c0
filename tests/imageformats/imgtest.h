// Shared pieces of the image file-format tests: a message catcher on the
// library's ring, small picture fixtures and netpbm files for the oracles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imgio.h"

namespace imgtest {

struct Message {
    int level;
    std::string text;
};

// Starts the library afresh and sends every posted message into messages()
// for the life of the object.
class Library {
public:
    Library();
    ~Library();
    const std::vector<Message>& messages() const;
    bool posted(const std::string& text) const;              // exact text
    bool posted_containing(const std::string& part) const;
    void clear();
};

// A picture of 8-bit or 16-bit RGBA pixels, row 0 the top row.
struct Picture {
    int width = 0, height = 0;
    std::vector<uint16_t> rgba;   // 4 values a pixel; 8-bit pictures hold 0..255
    uint16_t& at(int x, int y, int c) { return rgba[(size_t(y) * width + x) * 4 + c]; }
    uint16_t at(int x, int y, int c) const { return rgba[(size_t(y) * width + x) * 4 + c]; }
};

// Distinct values in every channel and row, so that a swapped channel, a
// flipped row or a shifted column shows.
Picture pattern(int width, int height, int maxval, bool alpha);

// netpbm files: P6 (RGB) or P5 (grey, the red channel), maxval 255 or 65535.
bool write_pnm(const std::string& path, const Picture& p, int maxval, bool grey = false);
bool read_pnm(const std::string& path, Picture& p, int& maxval);
bool read_pnm_bytes(const std::string& bytes, Picture& p, int& maxval);

// Reads a file of the current format line by line, 16-bit, placing lines by
// the handle's order so that row 0 of the result is the top row.
bool read_picture16(const std::string& path, Picture& p, int* order = nullptr);
bool read_picture8(const std::string& path, Picture& p);

// Writes a picture through createimg and writeline/writeline16 in the file
// order of the current format's handle.
bool write_picture(const std::string& path, const Picture& p, int bits);

std::string shell_quote(const std::string& s);

}  // namespace imgtest

namespace imgtest {

// A little-endian TIFF with one strip of the given bytes at offset 8 and
// exactly the tags given (StripOffsets and StripByteCounts are added unless
// present), for files that tools will not write: odd tags, lying sizes.
struct TiffTag {
    uint16_t tag;
    uint16_t type;   // 3 SHORT, 4 LONG, 5 RATIONAL (values in pairs)
    std::vector<uint32_t> values;
};
std::string build_tiff(std::vector<TiffTag> tags, const std::string& strip);

}  // namespace imgtest
