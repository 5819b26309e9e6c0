/*
 * Runs sparkhost through the shell with the injector preloaded, then collects what the run left in
 * its folder into a Render. The caller compares runs by their frame bytes and picks allocations to
 * fail from the count of an undisturbed run.
 */
#include "injected_render.h"

#include "kxtest.h"

#include <unistd.h>

#include <cstdio>

namespace kxtest_oom {

namespace {
const std::string kBuild = KX_BUILD_DIR;
}

std::string injector() { return kBuild + "/tests/libkxfailalloc.so"; }

bool injector_built() { return access(injector().c_str(), F_OK) == 0; }

Render render(const std::string& effect, int clips, const std::string& clip, int frames, const std::string& dir,
              const std::string& failure, const std::string& settings) {
    // The assignments prefix only the sparkhost command, so mkdir runs without the injector.
    // `failure` sits among them and must be empty or in NAME=value form.
    std::string cmd = "mkdir -p " + dir + " && LD_PRELOAD=" + injector() +
                      " KX_FAILALLOC_START=render KX_FAILALLOC_REPORT=" + dir + "/report KX_FAILALLOC_LOG=" + dir +
                      "/log " + failure + " " + kBuild + "/bin/sparkhost " + kBuild + "/plugins/Kx-" + effect +
                      ".spark_x86_64 --quiet --keep-going --procs 2 --frames 1-" + std::to_string(frames) +
                      " --out " + dir + "/o.####.tif " + settings;
    for (int c = 0; c < clips; ++c) cmd += " --clip " + std::to_string(c) + "=" + clip;
    kxtest::CommandResult r = kxtest::run_shell(cmd, true);
    Render out;
    out.status = r.status;
    out.output = r.output;
    for (int f = 1; f <= frames; ++f) {
        char name[64];
        std::snprintf(name, sizeof name, "/o.%04d.tif", f);
        // A missing frame still takes its slot, so frame 3 is at index 2.
        out.frames.push_back(access((dir + name).c_str(), F_OK) == 0 ? kxtest::read_file(dir + name) : "");
    }
    // Without a matching report, the count stays 0.
    std::sscanf(kxtest::read_file(dir + "/report").c_str(), "counted %ld", &out.counted);
    out.failed_at = kxtest::read_file(dir + "/log");
    return out;
}

bool says_out_of_memory(const std::string& text) { return text.find("out of memory") != std::string::npos; }

}  // namespace kxtest_oom
