// Small helpers of the image library tests: images built from value lists,
// samples read back as doubles, and a numpy oracle run on raw sample files.
#pragma once

#include "imagelib.h"
#include "kxtest.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace imagetest {

struct ImageDeleter {
    void operator()(image_data* img) const { image_data_delete(img); }
};
using Image = std::unique_ptr<image_data, ImageDeleter>;

inline Image make(int w, int h, int c, int type, const std::vector<double>& values = {}) {
    Image img(image_data_create(w, h, c, type, 1));
    if (!img) return img;
    image_data_zero(img.get());
    size_t n = size_t(w) * h * c;
    for (size_t i = 0; i < n && i < values.size(); ++i) {
        double v = values[i];
        switch (type) {
        case IMAGE_TYPE_U8: static_cast<uint8_t*>(img->data)[i] = uint8_t(v); break;
        case IMAGE_TYPE_U16: static_cast<uint16_t*>(img->data)[i] = uint16_t(v); break;
        case IMAGE_TYPE_U32: static_cast<uint32_t*>(img->data)[i] = uint32_t(v); break;
        default: static_cast<float*>(img->data)[i] = float(v); break;
        }
    }
    return img;
}

inline double at(const image_data* img, size_t i) {
    switch (img->type) {
    case IMAGE_TYPE_U8: return static_cast<const uint8_t*>(img->data)[i];
    case IMAGE_TYPE_U16: return static_cast<const uint16_t*>(img->data)[i];
    case IMAGE_TYPE_U32: return static_cast<const uint32_t*>(img->data)[i];
    default: return static_cast<const float*>(img->data)[i];
    }
}

inline double at(const image_data* img, int x, int y, int c) {
    return at(img, (size_t(y) * img->width + x) * img->channels + c);
}

inline std::vector<double> samples(const image_data* img) {
    std::vector<double> out(size_t(img->width) * img->height * img->channels);
    for (size_t i = 0; i < out.size(); ++i) out[i] = at(img, i);
    return out;
}

inline size_t block_bytes(const image_data* img) {
    return size_t(img->height) * img->row_bytes;
}

inline bool same_samples(const image_data* a, const image_data* b) {
    return a->width == b->width && a->height == b->height && a->channels == b->channels &&
           a->type == b->type && std::memcmp(a->data, b->data, block_bytes(a)) == 0;
}

inline std::string raw(const image_data* img) {
    return std::string(static_cast<const char*>(img->data), block_bytes(img));
}

// Runs a numpy script with the directory as sys.argv[1] (numpy imported as
// np, D the directory). Returns the script's standard output; status in ok.
inline std::string numpy(const kxtest::TempDir& dir, const std::string& script, bool* ok) {
    std::string prelude = "import sys, numpy as np\nD = sys.argv[1]\n";
    auto r = kxtest::run({KX_PYTHON, "-c", prelude + script, dir.path()}, true);
    if (ok) *ok = r.status == 0;
    return r.output;
}

}  // namespace imagetest
