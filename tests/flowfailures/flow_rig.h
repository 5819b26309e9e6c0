// The five flow-driven plug-ins as the end-to-end tests drive them: a clip
// of a textured square moving right, every clip they take, a home of their
// own with a flow store, and the stored fields read back.
#pragma once

#include "imagelib.h"
#include "imagelib_fileio.h"
#include "kx_variables.h"
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace flowrig {

using sparkhost::ControlKind;
using sparkhost::Host;

inline const std::string kOrvisk = std::string(KX_BUILD_DIR) + "/bin/orvisk";

inline std::string plugin_path(const std::string& name) {
    return std::string(KX_BUILD_DIR) + "/plugins/Kx-" + name + ".spark_x86_64";
}

// A textured square moving kStep pixels to the right a frame.
constexpr int kW = 48, kH = 32, kSide = 10, kSquareY = 10, kStep = 4, kFrames = 12;
constexpr int kMissingFrame = 5;

inline int input_value(int frame, int x, int y, int c) {
    int u = x - (6 + kStep * (frame - 1)), v = y - kSquareY;
    if (u < 0 || u >= kSide || v < 0 || v >= kSide) return 20 + 5 * c;
    return 120 + 5 * u + 4 * v + 10 * c;
}

// One flow plug-in as these tests drive it.
struct Effect {
    const char* name;
    int status_slot;
    // Controls (touched in order) that make it ask the service every frame
    // and, where it keeps a store, save each flow there.
    std::vector<std::pair<const char*, const char*>> setup;
    // The host frame whose flow runs from frame 4 to frame 5.
    int frame_of_pair_4_5;
    bool stores;
    // Its Type list (the control and its item values from 0), where it
    // has one: direct, direct and save, reuse.
    const char* type_slot = nullptr;
    const char* type_direct = nullptr;
    const char* type_save = nullptr;
    const char* type_reuse = nullptr;
};

inline const Effect kEffects[] = {
    {"Quolt", 13, {{"7", "1"}}, 4, true, "7", "0", "1", "3"},
    {"Brisane", 13, {{"7", "1"}}, 4, true, "7", "0", "1", "3"},
    {"Mendrow", 13, {{"7", "1"}, {"8", "1"}}, 3, true, "8", "0", "1", "3"},
    {"Caskell", 13, {{"7", "1"}, {"8", "1"}}, 3, true, "8", "0", "1", "3"},
    // Half speed: output time t (host frame t + 1) shows input time t / 2
    // (between host frames t / 2 + 1 and t / 2 + 2).
    {"Tervant", 19, {{"6", "1"}, {"10", "4"}, {"15", "50"}, {"9", "11"}}, 8, false},
};

// The four that save and reuse flows through the store.
inline std::vector<Effect> storing_effects() {
    std::vector<Effect> out;
    for (const Effect& e : kEffects)
        if (e.stores) out.push_back(e);
    return out;
}

inline void PrintTo(const Effect& e, std::ostream* os) { *os << e.name; }

// How the home's flow store starts out.
enum class Store { kMade, kAbsent };

// Whether a control changed re-renders the frame (Auto Preview).
enum class Preview { kOff, kOn };

// A host with every clip the five plug-ins take, the input missing frame
// `missing` (0: none), and its home in a temporary directory.
struct Rig {
    kxtest::ScopedKxHome home;
    Host host;
    const Effect& effect;

    Rig(const Effect& e, const std::string& service, int missing = 0, Store store = Store::kMade,
        Preview preview = Preview::kOff)
        : effect(e) {
        host.set_frame_size(kW, kH);
        host.set_depth(8);
        host.set_processors(2);
        host.set_frame_range(1, kFrames);
        sparkhost::Clip input = plugintest::clip_of(kW, kH, 8, kFrames, input_value);
        if (missing) {
            sparkhost::FrameProvider all = input.provider;
            input.provider = [all, missing](int frame, void* pixels, std::string& error) {
                if (frame == missing) {
                    error = "frame " + std::to_string(frame) + " is missing";
                    return false;
                }
                return all(frame, pixels, error);
            };
        }
        host.set_clip(0, input);
        for (int k = 1; k < 5; ++k)
            host.set_clip(k, plugintest::clip_of(kW, kH, 8, kFrames, [k](int, int, int, int) { return 40 * k; }));
        if (store == Store::kMade) mkdir(store_dir().c_str(), 0755);
        EXPECT_TRUE(set_variable("FLOW_SERVER", service.c_str()));
        plugintest::load(host, plugin_path(e.name));
        if (preview == Preview::kOff) plugintest::set(host, "Auto Preview", "0");
        for (auto& [n, v] : e.setup) plugintest::touch(host, n, v);
    }
    std::vector<uint8_t> render(int frame) { return plugintest::render(host, frame); }
    std::string status() const { return host.find(effect.status_slot, ControlKind::String)->as_string()->Value; }
    std::string store_dir() const { return home.home() + "/flow_store"; }
    std::string store_path(int number) const {
        char name[32];
        std::snprintf(name, sizeof name, "flowa_%04d.tkx", number);
        return store_dir() + "/" + name;
    }
    // Numbers of the files in the store.
    std::vector<int> stored() const {
        std::vector<int> numbers;
        std::error_code ec;
        for (const auto& entry : std::filesystem::directory_iterator(store_dir(), ec)) {
            int n = 0;
            if (std::sscanf(entry.path().filename().c_str(), "flowa_%d.tkx", &n) == 1) numbers.push_back(n);
        }
        std::sort(numbers.begin(), numbers.end());
        return numbers;
    }
};

// A zero flow field of w x h written at `path`, where an effect reusing
// stored flows will look for it.
inline void write_field(const std::string& path, int w, int h) {
    image_data* f = image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1);
    ASSERT_NE(f, nullptr);
    image_data_zero(f);
    std::string p = path;
    EXPECT_TRUE(image_write_file(p.data(), f, false)) << path;
    image_data_delete(f);
}

inline image_data* read_field(const std::string& path) {
    std::string p = path;
    return image_read_file(p.data());
}

// The largest difference between two stored flow fields (infinity when
// either is missing or their shapes differ).
inline double field_difference(const std::string& a, const std::string& b) {
    image_data* fa = read_field(a);
    image_data* fb = read_field(b);
    double worst = INFINITY;
    if (fa && fb && fa->width == fb->width && fa->height == fb->height && fa->channels == fb->channels &&
        fa->type == IMAGE_TYPE_FLOAT && fb->type == IMAGE_TYPE_FLOAT) {
        worst = 0;
        size_t n = static_cast<size_t>(fa->width) * fa->height * fa->channels;
        const float* pa = static_cast<const float*>(fa->data);
        const float* pb = static_cast<const float*>(fb->data);
        for (size_t i = 0; i < n; ++i) worst = std::max(worst, static_cast<double>(std::fabs(pa[i] - pb[i])));
    }
    if (fa) image_data_delete(fa);
    if (fb) image_data_delete(fb);
    return worst;
}

// The forward motion of the square's middle in a stored field.
inline double square_motion(const std::string& path, int frame) {
    image_data* f = read_field(path);
    if (!f) return NAN;
    int x = 6 + kStep * (frame - 1) + kSide / 2, y = kSquareY + kSide / 2;
    double u = static_cast<const float*>(f->data)[(static_cast<size_t>(y) * f->width + x) * 4];
    image_data_delete(f);
    return u;
}

}  // namespace flowrig
