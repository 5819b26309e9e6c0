// Helpers shared by the resampling sources of the library; not installed.
#pragma once

#include "imagelib.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <type_traits>

namespace imagelib_detail {

// Largest value a filtered sample may take, by sample type.
constexpr double kMaxU8 = 255.0;
constexpr double kMaxU16 = 65535.0;
constexpr double kMaxU32 = 4294967295.0;
constexpr double kMaxFloat = 3.4028234663852886e+38;

inline double type_max(int type) {
    switch (type) {
    case IMAGE_TYPE_U8: return kMaxU8;
    case IMAGE_TYPE_U16: return kMaxU16;
    case IMAGE_TYPE_U32: return kMaxU32;
    default: return kMaxFloat;
    }
}

template <class T>
constexpr double max_of() {
    if constexpr (std::is_same_v<T, uint8_t>) return kMaxU8;
    else if constexpr (std::is_same_v<T, uint16_t>) return kMaxU16;
    else if constexpr (std::is_same_v<T, uint32_t>) return kMaxU32;
    else return kMaxFloat;
}

// The sample index a tap at i reads on a line of n samples, or -1 when the
// tap reads nothing (zero mode, and any unknown mode).
inline int edge_index(int i, int n, int mode) {
    if (i >= 0 && i < n) return i;
    switch (mode) {
    case IMAGELIB_EDGE_CLAMP: return i < 0 ? 0 : n - 1;
    case IMAGELIB_EDGE_WRAP: {
        int m = i % n;
        return m < 0 ? m + n : m;
    }
    case IMAGELIB_EDGE_MIRROR: {
        int64_t two_n = 2 * static_cast<int64_t>(n);
        int64_t g = std::llabs(static_cast<int64_t>(i)) % two_n;
        return static_cast<int>(g >= n ? two_n - 1 - g : g);
    }
    default: return -1;
    }
}

// Positions and footprints come from callers' maps (flow fields among them),
// which may hold anything a float can. Beyond this magnitude every edge mode
// but wrap reads the same samples as at the true position, and the tap loops
// stay within int arithmetic.
constexpr double kMaxPosition = 268435456.0;  // 2^28
constexpr double kMaxFootprint = 1048576.0;   // 2^20

inline double bounded_position(double v) {
    if (!(v > -kMaxPosition)) return -kMaxPosition;  // NaN lands here too
    if (v > kMaxPosition) return kMaxPosition;
    return v;
}

inline double bounded_footprint(double s) {
    if (!(s > 1.0)) return 1.0;
    return s > kMaxFootprint ? kMaxFootprint : s;
}

// Table index of a tap at distance d for s entries per unit, never past the
// table's last entry (where every kernel is 0).
inline int table_index(double d, double s, int last) {
    double v = std::fabs(d * s);
    return v >= last ? last : static_cast<int>(v);
}

template <class T>
inline T* pixel_at(image_data* img, int x, int y) {
    return reinterpret_cast<T*>(static_cast<unsigned char*>(img->data) + static_cast<size_t>(y) * img->row_bytes +
                                static_cast<size_t>(x) * img->pixel_bytes);
}

// Stores v (already in sample units) into an integer sample rounded half up,
// or into a float as it is.
template <class T>
inline T store_rounded(double v) {
    if constexpr (std::is_floating_point_v<T>) {
        return static_cast<T>(v);
    } else {
        if (!(v > 0.0)) return 0;
        double r = v + 0.5;
        if (r >= max_of<T>()) return static_cast<T>(max_of<T>());
        return static_cast<T>(r);
    }
}

// Calls f with a null pointer of the image's sample type, to pick a template.
template <class F>
bool dispatch_type(int type, F&& f) {
    switch (type) {
    case IMAGE_TYPE_U8: f(static_cast<uint8_t*>(nullptr)); return true;
    case IMAGE_TYPE_U16: f(static_cast<uint16_t*>(nullptr)); return true;
    case IMAGE_TYPE_U32: f(static_cast<uint32_t*>(nullptr)); return true;
    case IMAGE_TYPE_FLOAT: f(static_cast<float*>(nullptr)); return true;
    default: return false;
    }
}

inline bool same_shape(const image_data* a, const image_data* b) {
    return a->width == b->width && a->height == b->height && a->channels == b->channels && a->type == b->type;
}

}  // namespace imagelib_detail

// A double kernel weight as a fixed-table entry (10 fractional bits, rounded
// half away from zero with a margin against representation error).
int imagelib_fixed_weight(double w);
