/*
 * Builds test images and gets reference numbers from Python to compare them with. An image is
 * flattened into interleaved r, g, b, a shorts, and that layout goes to the script as a raw file.
 * The caller's body is wrapped in generated code that loads the input and saves `out` as raw
 * doubles.
 */
#include "filtertest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <sstream>

namespace filtertest {

// Calls f once per pixel, row by row from the left; a stateful f, as in fill_random, relies on
// this order to be repeatable.
void fill(ImageKx& img, const std::function<PixelKx(int, int)>& f) {
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) img.rows[y][x] = f(x, y);
}

void fill_random(ImageKx& img, unsigned seed) {
    uint32_t s = seed * 2654435761u + 1;
    auto next = [&] {
        s = s * 1664525u + 1013904223u;
        // Takes bits 9 to 23, since the lowest bits of such a generator repeat soonest.
        return static_cast<int>((s >> 9) % 32768);
    };
    fill(img, [&](int, int) {
        PixelKx p;
        p.r = static_cast<unsigned short>(next());
        p.g = static_cast<unsigned short>(next());
        p.b = static_cast<unsigned short>(next());
        p.a = static_cast<unsigned short>(next());
        return p;
    });
}

std::vector<uint16_t> pixels_of(const ImageKx& img) {
    std::vector<uint16_t> v;
    v.reserve(static_cast<size_t>(img.width) * img.height * 4);
    for (int y = 0; y < img.height; ++y)
        for (int x = 0; x < img.width; ++x) {
            const PixelKx& p = img.rows[y][x];
            v.insert(v.end(), {p.r, p.g, p.b, p.a});
        }
    return v;
}

bool same_pixels(const ImageKx& a, const ImageKx& b) {
    // The sizes must match too: 6x0 and 0x6 both flatten to nothing.
    return a.width == b.width && a.height == b.height && pixels_of(a) == pixels_of(b);
}

std::vector<double> python(const std::string& body, const ImageKx* in_image, const std::vector<double>& params) {
    kxtest::TempDir dir;
    std::string in = dir / "in.raw", out = dir / "out.raw", script = dir / "oracle.py";
    int w = 0, h = 0;
    if (in_image) {
        w = in_image->width;
        h = in_image->height;
        std::vector<uint16_t> px = pixels_of(*in_image);
        kxtest::write_file(in, std::string(reinterpret_cast<const char*>(px.data()), px.size() * 2));
    }
    std::ostringstream s;
    // Seventeen significant digits carry a double through text unchanged.
    s.precision(17);
    s << "import sys, numpy as np, scipy.ndimage as ndi\n"
      << "w, h = " << w << ", " << h << "\n"
      << "params = [";
    for (double p : params) s << p << ", ";
    s << "]\n"
      << "img = np.fromfile('" << in << "', dtype='<u2').astype(np.int64).reshape(h, w, 4) if w * h else None\n"
      << body << "\n"
      << "np.asarray(out, dtype='<f8').ravel().tofile('" << out << "')\n";
    kxtest::write_file(script, s.str());
    kxtest::CommandResult r = kxtest::run({KX_PYTHON, script}, true);
    // Not ASSERT_EQ, which cannot be used in a function returning a value; execution goes on after
    // a failure.
    EXPECT_EQ(r.status, 0) << r.output;
    std::string bytes = kxtest::read_file(out);
    std::vector<double> v(bytes.size() / sizeof(double));
    if (!v.empty()) std::memcpy(v.data(), bytes.data(), v.size() * sizeof(double));
    return v;
}

}  // namespace filtertest
