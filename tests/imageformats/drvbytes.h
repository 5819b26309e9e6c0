// Byte fixtures for the driver tests: files laid out field by field at
// fixed offsets, in either byte order, and a round-trip check that every
// driver's tests share.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"

namespace drvtest {

class Bytes {
public:
    explicit Bytes(size_t size = 0) : b_(size, '\0') {}
    std::string& str() { return b_; }
    size_t size() const { return b_.size(); }
    Bytes& u8(size_t at, unsigned v) { grow(at + 1); b_[at] = char(v); return *this; }
    Bytes& le16(size_t at, unsigned v) { return u8(at, v & 0xFF).u8(at + 1, (v >> 8) & 0xFF); }
    Bytes& be16(size_t at, unsigned v) { return u8(at, (v >> 8) & 0xFF).u8(at + 1, v & 0xFF); }
    Bytes& le32(size_t at, uint32_t v) { return le16(at, v & 0xFFFF).le16(at + 2, v >> 16); }
    Bytes& be32(size_t at, uint32_t v) { return be16(at, v >> 16).be16(at + 2, v & 0xFFFF); }
    Bytes& text(size_t at, const std::string& s)
    {
        grow(at + s.size());
        b_.replace(at, s.size(), s);
        return *this;
    }
    Bytes& append(const std::vector<unsigned>& v)
    {
        for (unsigned x : v) b_.push_back(char(x));
        return *this;
    }
    void grow(size_t n)
    {
        if (b_.size() < n) b_.resize(n, '\0');
    }

private:
    std::string b_;
};

inline unsigned byte_at(const std::string& s, size_t i) { return (unsigned char)s.at(i); }
inline unsigned be16_at(const std::string& s, size_t i) { return byte_at(s, i) << 8 | byte_at(s, i + 1); }
inline unsigned le16_at(const std::string& s, size_t i) { return byte_at(s, i) | byte_at(s, i + 1) << 8; }
inline uint32_t be32_at(const std::string& s, size_t i) { return be16_at(s, i) << 16 | be16_at(s, i + 2); }
inline uint32_t le32_at(const std::string& s, size_t i) { return le16_at(s, i) | le16_at(s, i + 2) << 16; }

// One 8-bit RGBA pixel word.
inline uint32_t rgba(unsigned r, unsigned g, unsigned b, unsigned a) { return r | g << 8 | b << 16 | a << 24; }

// Reads every line of an open file at 8 bits, in file order.
inline std::vector<uint32_t> read_lines8(imghandle* h)
{
    std::vector<uint32_t> all(size_t(h->width) * h->height);
    for (int y = 0; y < h->height; ++y) EXPECT_EQ(readline(h, all.data() + size_t(y) * h->width), 0) << y;
    return all;
}

// Writes a pattern at the given depth with the current format, reads it
// back at 16 bits, and expects the values the format keeps: 16-bit input
// is cut to its high byte, reads widen a byte b to b * widen (256 or 257);
// a format without alpha reads it as full.
inline void expect_round_trip(const std::string& path, int bits, int width, int height, unsigned widen,
                              bool keeps_alpha)
{
    using imgtest::Picture;
    Picture p = imgtest::pattern(width, height, bits == 16 ? 65535 : 255, true);
    ASSERT_TRUE(imgtest::write_picture(path, p, bits)) << bits;
    Picture back;
    ASSERT_TRUE(imgtest::read_picture16(path, back)) << bits;
    ASSERT_EQ(back.width, width);
    ASSERT_EQ(back.height, height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            for (int c = 0; c < 4; ++c) {
                unsigned byte = bits == 16 ? p.at(x, y, c) >> 8 : p.at(x, y, c);
                unsigned want = (c == 3 && !keeps_alpha) ? 65535 : byte * widen;
                ASSERT_EQ(back.at(x, y, c), want) << "bits " << bits << " at " << x << "," << y << " c" << c;
            }
}

}  // namespace drvtest
