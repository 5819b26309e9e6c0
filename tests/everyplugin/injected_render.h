// Renders through sparkhost with the allocation-failure injector preloaded,
// for the effects' out-of-memory cases. The injector is not built with the
// sanitizers: the cases skip where injector_built() is false.
#pragma once

#include <string>
#include <vector>

namespace kxtest_oom {

constexpr int kWidth = 48, kHeight = 32;

std::string injector();
bool injector_built();

struct Render {
    int status = -1;
    std::string output;
    std::vector<std::string> frames;  // the bytes of each frame file, empty when missing
    long counted = 0;                 // allocations the injector counted
    std::string failed_at;            // the injector's line on the failed allocation
};

// Frames 1..frames of Kx-<effect> over the clip on each of its `clips`
// inputs, with --keep-going and two workers, in a fresh folder `dir`;
// `failure` is "" or the injector's setting ("KX_FAILALLOC_AT=N");
// `settings` further sparkhost arguments.
Render render(const std::string& effect, int clips, const std::string& clip, int frames, const std::string& dir,
              const std::string& failure, const std::string& settings = "");

bool says_out_of_memory(const std::string& text);

}  // namespace kxtest_oom
