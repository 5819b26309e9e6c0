// Helpers of the resampling tests: a band executor that cuts rows into any
// number of bands on real threads, and raw sample files for the Python
// oracles.
#pragma once

#include "imagetest.h"

#include <thread>
#include <vector>

namespace resampletest {

// Cuts count rows into `bands` nearly equal bands, each on its own thread,
// and records every count it was handed.
struct BandExecutor {
    int bands = 4;
    std::vector<int> counts;

    static void run(void* context, imagelib_worker worker, int count, void* job) {
        auto* self = static_cast<BandExecutor*>(context);
        self->counts.push_back(count);
        std::vector<std::thread> threads;
        for (int b = 0; b < self->bands; ++b) {
            int first = static_cast<int>(int64_t(count) * b / self->bands);
            int last = static_cast<int>(int64_t(count) * (b + 1) / self->bands) - 1;
            if (first > last) continue;
            threads.emplace_back(worker, job, first, last);
        }
        for (auto& t : threads) t.join();
    }
};

// Installs an executor for the life of the object.
struct ScopedExecutor {
    explicit ScopedExecutor(BandExecutor* e) { imagelib_set_mp_exec(e, BandExecutor::run); }
    ~ScopedExecutor() { imagelib_set_mp_exec(nullptr, nullptr); }
};

inline bool save_raw(const kxtest::TempDir& dir, const std::string& name, const image_data* img) {
    return kxtest::write_file(dir / name, imagetest::raw(img));
}

// numpy dtype of a sample type, for np.fromfile.
inline const char* dtype(int type) {
    switch (type) {
    case IMAGE_TYPE_U8: return "np.uint8";
    case IMAGE_TYPE_U16: return "np.uint16";
    case IMAGE_TYPE_U32: return "np.uint32";
    default: return "np.float32";
    }
}

// Reads a raw file written by an oracle into an image of the given shape.
inline imagetest::Image load_raw(const kxtest::TempDir& dir, const std::string& name, int w, int h, int c,
                                 int type) {
    imagetest::Image img(image_data_create(w, h, c, type, 1));
    std::string bytes = kxtest::read_file(dir / name);
    if (!img || bytes.size() != imagetest::block_bytes(img.get())) return nullptr;
    std::memcpy(img->data, bytes.data(), bytes.size());
    return img;
}

}  // namespace resampletest
