// Helpers of the driver tests that compare our pictures with what outside
// programs (ImageMagick, netpbm) make of the same files.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "imgtest.h"
#include "kxtest.h"

namespace peer {

using imgtest::Picture;

// The picture narrowed to its high bytes, or with its alpha made opaque.
inline Picture high_bytes(Picture p)
{
    for (auto& v : p.rgba) v = uint16_t(v >> 8);
    return p;
}

inline Picture opaque(Picture p, uint16_t full)
{
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) p.at(x, y, 3) = full;
    return p;
}

// Compares red, green, blue (and alpha when asked) within a tolerance.
inline ::testing::AssertionResult same_pixels(const Picture& got, const Picture& want, bool alpha = true,
                                              int tolerance = 0)
{
    if (got.width != want.width || got.height != want.height)
        return ::testing::AssertionFailure() << "size " << got.width << "x" << got.height << " vs " << want.width
                                             << "x" << want.height;
    for (int y = 0; y < want.height; ++y)
        for (int x = 0; x < want.width; ++x)
            for (int c = 0; c < (alpha ? 4 : 3); ++c) {
                int d = int(got.at(x, y, c)) - int(want.at(x, y, c));
                if (d > tolerance || d < -tolerance)
                    return ::testing::AssertionFailure() << "pixel (" << x << "," << y << ") channel " << c << ": "
                                                         << got.at(x, y, c) << " vs " << want.at(x, y, c);
            }
    return ::testing::AssertionSuccess();
}

// Runs a shell command whose standard output is a PNM file.
inline bool pnm_from(const std::string& command, Picture& p, int& maxval)
{
    auto r = kxtest::run_shell(command);
    if (r.status != 0) return false;
    return imgtest::read_pnm_bytes(r.output, p, maxval);
}

inline std::string bytes_of(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline void put_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline std::string q(const std::string& s)
{
    return imgtest::shell_quote(s);
}

// A picture of few, well separated colours (multiples of 64 on each
// channel), opaque, at 8 bits.
inline Picture few_colours(int width, int height)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.rgba.resize(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            int k = (x / 3 + y * 5) % 27;
            p.at(x, y, 0) = uint16_t((k % 3) * 96);
            p.at(x, y, 1) = uint16_t(((k / 3) % 3) * 96);
            p.at(x, y, 2) = uint16_t((k / 9) * 96);
            p.at(x, y, 3) = 255;
        }
    return p;
}

}  // namespace peer
