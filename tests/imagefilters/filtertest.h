// Fixtures and the numpy/scipy oracle shared by the image filter tests.
#pragma once

#include "KxImage.h"
#include "kxtest.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace filtertest {

// An image filled pixel by pixel.
void fill(ImageKx& img, const std::function<PixelKx(int x, int y)>& f);

// Smooth-ish random content (a seeded LCG), values 0..32767.
void fill_random(ImageKx& img, unsigned seed);

// The image's pixels as h x w x 4 shorts, row 0 first.
std::vector<uint16_t> pixels_of(const ImageKx& img);

// Runs a Python script under the system interpreter with numpy and scipy.
// The script sees `w`, `h`, `img` (h x w x 4 int64 array of `in_image`) and
// `params` (the given numbers), and must set `out` to an array of numbers;
// the flattened result comes back as doubles. Fails the test on error.
std::vector<double> python(const std::string& body, const ImageKx* in_image = nullptr,
                           const std::vector<double>& params = {});

bool same_pixels(const ImageKx& a, const ImageKx& b);

}  // namespace filtertest
