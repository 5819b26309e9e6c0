/*
 * Drives the image library for the tests and makes the fixtures they compare. A Library object
 * starts the library, sends its messages to one file-scope list and undoes both at the end of its
 * life, so it has to exist before pictures are read or written. Pictures keep row 0 at the top in
 * memory; the reader and writer go through the lines in file order and use the handle's order to
 * find the matching row. The PNM functions and the TIFF builder work on bytes alone and need no
 * running library.
 */
#include "imgtest.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

namespace imgtest {

namespace {

// The callback receives only the message record, so the list lives at file scope. Two Library
// objects alive together would share it, and the end of either empties it.
std::vector<Message> g_messages;

int catch_message(struct imssys* record)
{
    // Message holds a std::string, so the text is copied and outlives the record.
    g_messages.push_back({record->level, record->text});
    return 0;
}

}  // namespace

Library::Library()
{
    initimg();
    // Clearing after initimg and installing the catcher last makes the list start empty, whatever
    // start-up posted.
    g_messages.clear();
    messsetproc(catch_message);
}

Library::~Library()
{
    // Shutting down with the catcher still in place lets late messages land in the list, which is
    // then emptied.
    finishimg();
    messsetproc(messtostderr);
    g_messages.clear();
}

// The reference is to the live list: later posts extend it and clear() empties it, so copy it to
// keep a snapshot.
const std::vector<Message>& Library::messages() const { return g_messages; }

// The whole text has to match, a trailing newline included.
bool Library::posted(const std::string& text) const
{
    for (const auto& m : g_messages)
        if (m.text == text) return true;
    return false;
}

bool Library::posted_containing(const std::string& part) const
{
    for (const auto& m : g_messages)
        if (m.text.find(part) != std::string::npos) return true;
    return false;
}

void Library::clear() { g_messages.clear(); }

// Each channel has its own formula. Pixel (1, 0) at 8 bits is (37, 20, 91, 18); at maxval 65535
// its red becomes 37 * 256 + 8 = 9480. Any other maxval gives the 8-bit values.
Picture pattern(int width, int height, int maxval, bool alpha)
{
    Picture p;
    p.width = width;
    p.height = height;
    p.rgba.resize(size_t(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            unsigned r = (x * 37 + y * 11) % 256, g = (y * 53 + x * 3 + 17) % 256, b = (x * y * 7 + 91) % 256;
            unsigned a = alpha ? (x * 13 + y * 29 + 5) % 256 : 255;
            if (maxval == 65535) {
                // Low bytes differ from high bytes, so a narrowing that keeps
                // the wrong byte shows.
                r = r * 256 + (x * 5 + 3) % 256;
                g = g * 256 + (y * 9 + 1) % 256;
                b = b * 256 + (x + y) % 256;
                a = alpha ? a * 256 + (x * 3 + y) % 256 : 65535;
            }
            p.at(x, y, 0) = uint16_t(r);
            p.at(x, y, 1) = uint16_t(g);
            p.at(x, y, 2) = uint16_t(b);
            p.at(x, y, 3) = uint16_t(a);
        }
    return p;
}

bool write_pnm(const std::string& path, const Picture& p, int maxval, bool grey)
{
    std::ofstream out(path, std::ios::binary);
    out << (grey ? "P5\n" : "P6\n") << p.width << " " << p.height << "\n" << maxval << "\n";
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x)
            for (int c = 0; c < (grey ? 1 : 3); ++c) {
                uint16_t v = p.at(x, y, c);
                // PNM stores two-byte samples high byte first: 0x1234 goes out as 12 34.
                if (maxval > 255) out.put(char(v >> 8));
                out.put(char(v & 0xff));
            }
    return bool(out);
}

static bool next_number(std::istream& in, int& v)
{
    for (;;) {
        // Peeking leaves the first character of the number in the stream. At the end of input
        // neither branch matches, the loop ends and the extraction below fails.
        int c = in.peek();
        if (c == '#') {
            std::string skip;
            std::getline(in, skip);
        } else if (std::isspace(c)) {
            in.get();
        } else {
            break;
        }
    }
    return bool(in >> v);
}

bool read_pnm_bytes(const std::string& bytes, Picture& p, int& maxval)
{
    std::istringstream in(bytes);
    std::string magic;
    in >> magic;
    // 0 marks a kind that is not handled, such as the text form P3.
    int channels = magic == "P6" ? 3 : magic == "P5" ? 1 : 0;
    if (!channels) return false;
    if (!next_number(in, p.width) || !next_number(in, p.height) || !next_number(in, maxval)) return false;
    // Exactly one whitespace byte ends the header. Skipping more would swallow samples whose value
    // happens to be a whitespace code, such as 10.
    in.get();
    p.rgba.assign(size_t(p.width) * p.height * 4, 0);
    for (int y = 0; y < p.height; ++y)
        for (int x = 0; x < p.width; ++x) {
            uint16_t v[3];
            for (int c = 0; c < channels; ++c) {
                int hi = in.get();
                v[c] = uint16_t(hi);
                if (maxval > 255) v[c] = uint16_t(hi << 8 | in.get());
            }
            for (int c = 0; c < 3; ++c) p.at(x, y, c) = channels == 1 ? v[0] : v[c];
            // Samples are stored unscaled, and alpha is full for the sample size: 65535 for two
            // bytes, 255 for one.
            p.at(x, y, 3) = maxval > 255 ? 65535 : 255;
        }
    // A short raster makes get() fail, so the loops finish with junk samples and the result is
    // false. Bytes after the last sample are ignored.
    return bool(in);
}

bool read_pnm(const std::string& path, Picture& p, int& maxval)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    // A file that cannot be opened yields an empty string, which is refused for its missing magic.
    return read_pnm_bytes(ss.str(), p, maxval);
}

static bool read_picture(const std::string& path, Picture& p, int* order, bool is16)
{
    imghandle* h = openimg(path.c_str());
    if (!h) return false;
    p.width = h->width;
    p.height = h->height;
    p.rgba.assign(size_t(p.width) * p.height * 4, 0);
    std::vector<uint16_t> line16(size_t(p.width) * 4);
    std::vector<uint32_t> line8(p.width);
    bool ok = true;
    for (int i = 0; i < p.height && ok; ++i) {
        int y = h->order == IMG_ORDER_TOP_FIRST ? i : p.height - 1 - i;
        if (is16) {
            ok = readline16(h, line16.data()) == 0;
            std::memcpy(&p.at(0, y, 0), line16.data(), line16.size() * 2);
        } else {
            ok = readline(h, line8.data()) == 0;
            // Red sits in the low byte of the word: 0x04030201 unpacks to 1, 2, 3, 4.
            for (int x = 0; x < p.width; ++x)
                for (int c = 0; c < 4; ++c) p.at(x, y, c) = uint16_t((line8[x] >> (8 * c)) & 0xff);
        }
    }
    if (order) *order = h->order;
    closeimg(h);
    return ok;
}

bool read_picture16(const std::string& path, Picture& p, int* order) { return read_picture(path, p, order, true); }

bool read_picture8(const std::string& path, Picture& p) { return read_picture(path, p, nullptr, false); }

bool write_picture(const std::string& path, const Picture& p, int bits)
{
    imghandle* h = createimg(path.c_str(), p.width, p.height, bits);
    if (!h) return false;
    std::vector<uint16_t> line16(size_t(p.width) * 4);
    std::vector<uint32_t> line8(p.width);
    bool ok = true;
    for (int i = 0; i < p.height && ok; ++i) {
        int y = h->order == IMG_ORDER_TOP_FIRST ? i : p.height - 1 - i;
        if (bits == 16) {
            std::memcpy(line16.data(), p.rgba.data() + size_t(y) * p.width * 4, line16.size() * 2);
            ok = writeline16(h, line16.data()) == 0;
        } else {
            // Values must already be 0..255; nothing masks them, so a larger one would spill into
            // the next channel.
            for (int x = 0; x < p.width; ++x)
                line8[x] = uint32_t(p.at(x, y, 0)) | uint32_t(p.at(x, y, 1)) << 8 | uint32_t(p.at(x, y, 2)) << 16 |
                           uint32_t(p.at(x, y, 3)) << 24;
            ok = writeline(h, line8.data()) == 0;
        }
    }
    // closeimg stands first so that the handle is closed even after a failed line; a failed close
    // also fails the write.
    return closeimg(h) == 0 && ok;
}

// Inside single quotes the shell takes everything literally except the quote itself, so each one
// closes the string, adds an escaped quote and reopens it: it's becomes 'it'\''s'.
std::string shell_quote(const std::string& s)
{
    std::string out = "'";
    for (char c : s) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

}  // namespace imgtest

namespace imgtest {

namespace {
// Overwrites bytes in place, low byte first; the string must already reach past them.
void put16(std::string& s, size_t at, uint32_t v)
{
    s[at] = char(v & 0xff);
    s[at + 1] = char((v >> 8) & 0xff);
}
void put32(std::string& s, size_t at, uint32_t v)
{
    for (int i = 0; i < 4; ++i) s[at + i] = char((v >> (8 * i)) & 0xff);
}
}  // namespace

// Lays out the 8-byte header, the strip, the directory and then the values too long for their
// entries.
std::string build_tiff(std::vector<TiffTag> tags, const std::string& strip)
{
    auto has = [&](uint16_t t) {
        for (auto& g : tags)
            if (g.tag == t) return true;
        return false;
    };
    // The defaults are added only when the caller gave no such tag, so a deliberately false offset
    // or size survives.
    if (!has(273)) tags.push_back({273, 4, {8}});
    if (!has(279)) tags.push_back({279, 4, {uint32_t(strip.size())}});
    // TIFF wants directory entries in ascending tag order.
    std::sort(tags.begin(), tags.end(), [](const TiffTag& a, const TiffTag& b) { return a.tag < b.tag; });

    std::string out = "II";
    out.resize(8);
    put16(out, 2, 42);
    out += strip;
    // The directory must start at an even offset: a 3-byte strip ends at 11 and is padded to 12.
    if (out.size() & 1) out += '\0';
    size_t ifd = out.size();
    put32(out, 4, uint32_t(ifd));
    // A 2-byte count, 12 bytes an entry and a 4-byte link to the next directory, left zero to end
    // the chain. With the directory at 12 and two tags, extra is 42.
    size_t extra = ifd + 2 + tags.size() * 12 + 4;
    out.resize(extra);
    put16(out, ifd, uint32_t(tags.size()));
    for (size_t i = 0; i < tags.size(); ++i) {
        const TiffTag& t = tags[i];
        size_t e = ifd + 2 + i * 12;
        size_t size = t.type == 3 ? 2 : 4;
        // A RATIONAL is two 4-byte values but counts as one: {300, 1} has count 1 and 8 bytes.
        uint32_t count = uint32_t(t.type == 5 ? t.values.size() / 2 : t.values.size());
        put16(out, e, t.tag);
        put16(out, e + 2, t.type);
        put32(out, e + 4, count);
        size_t bytes = size * t.values.size();
        size_t at = e + 8;
        // Up to 4 bytes sit in the entry itself. Three SHORTs need 6, so they go to the end of the
        // file and the entry holds their offset.
        if (bytes > 4) {
            at = out.size();
            put32(out, e + 8, uint32_t(at));
            out.resize(at + bytes + (bytes & 1));
        }
        for (size_t k = 0; k < t.values.size(); ++k) {
            if (size == 2)
                put16(out, at + 2 * k, t.values[k]);
            else
                put32(out, at + 4 * k, t.values[k]);
        }
    }
    return out;
}

}  // namespace imgtest
