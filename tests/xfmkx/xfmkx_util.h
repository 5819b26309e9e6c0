// Fixtures shared by the transform tests: small framework images filled by
// a rule, a band-splitting executor, and a numpy/scipy/OpenCV oracle run on
// the Debian interpreter.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "XfmKx.h"
#include "kx_heap.h"
#include "kxtest.h"

namespace xfmtest {

using ImagePtr = std::unique_ptr<ImageKx>;

inline ImagePtr make_image(int w, int h, const std::function<PixelKx(int x, int y)>& fill) {
    ImagePtr img(new ImageKx(w, h));
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) img->rows[y][x] = fill(x, y);
    return img;
}

inline PixelKx grey(int v) {
    auto s = static_cast<unsigned short>(v);
    return PixelKx{s, s, s, s};
}

// A repeatable pseudo-random 15-bit value per position.
inline unsigned short noise(int x, int y, int salt = 0) {
    unsigned h = static_cast<unsigned>(x) * 73856093u ^ static_cast<unsigned>(y) * 19349663u ^
                 static_cast<unsigned>(salt) * 83492791u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return static_cast<unsigned short>(h & 0x7fff);
}

inline ImagePtr noise_image(int w, int h) {
    return make_image(w, h, [](int x, int y) {
        return PixelKx{noise(x, y, 0), noise(x, y, 1), noise(x, y, 2), noise(x, y, 3)};
    });
}

inline bool same_pixels(const ImageKx& a, const ImageKx& b) {
    if (a.width != b.width || a.height != b.height) return false;
    for (int y = 0; y < a.height; ++y)
        for (int x = 0; x < a.width; ++x) {
            const PixelKx &p = a.rows[y][x], &q = b.rows[y][x];
            if (p.r != q.r || p.g != q.g || p.b != q.b || p.a != q.a) return false;
        }
    return true;
}

// An executor that cuts the lines into uneven bands, the last one first, to
// show that a worker depends on nothing but its own band.
struct BandRecorder {
    int calls = 0;
    int bands = 0;
};

inline void uneven_exec(void* user, XfmKxWorker worker, int count, void* context) {
    auto* rec = static_cast<BandRecorder*>(user);
    ++rec->calls;
    std::vector<std::pair<int, int>> bands;
    for (int first = 0, size = 1; first < count; first += size, size += 2)
        bands.emplace_back(first, std::min(count - 1, first + size - 1));
    for (auto it = bands.rbegin(); it != bands.rend(); ++it) {
        worker(context, it->first, it->second);
        ++rec->bands;
    }
}

// Runs a Python script with the Debian interpreter; the script's numbers on
// standard output come back in order. Fails the test on a non-zero exit.
inline std::vector<double> python_numbers(const std::string& script, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {KX_PYTHON, "-c", script};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = kxtest::run(argv, true);
    EXPECT_EQ(r.status, 0) << r.output;
    std::vector<double> out;
    std::istringstream in(r.output);
    double v;
    while (in >> v) out.push_back(v);
    return out;
}

inline bool have_python_module(const std::string& module) {
    if (!kxtest::have_program(KX_PYTHON)) return false;
    return kxtest::run({KX_PYTHON, "-c", "import " + module}, true).status == 0;
}

// One channel of an image as raw little-endian uint16, row 0 first.
inline std::string channel_bytes(const ImageKx& img, int channel) {
    std::string bytes;
    bytes.reserve(static_cast<size_t>(img.width) * img.height * 2);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            unsigned short v = (&img.rows[y][x].r)[channel];
            bytes.push_back(static_cast<char>(v & 0xff));
            bytes.push_back(static_cast<char>(v >> 8));
        }
    return bytes;
}

}  // namespace xfmtest
