// Memory that runs out anywhere in a render, as a test input: sparkhost runs
// each effect over a small clip with the allocation-failure injector
// preloaded, failing one allocation at a time (KX_FAILALLOC_AT) or every one
// from some point on (KX_FAILALLOC_FROM), over a spread of the allocations
// the undisturbed run makes. Every run must end with exit 0 and frames
// byte-identical to the undisturbed run's, or with exit 1 and a message
// that says memory ran out: never a signal, a hang, a wrong frame passed as
// made, a frame's temporary left behind, or a failure that blames anything
// else. The same, from the plug-in's load on, for an effect whose object
// asks for memory as it is built; and the host's one-thread fallback when
// no worker thread can start.
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "kxtest.h"
#include "plugintest.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWidth = 48, kHeight = 32, kFrames = 3;
// A run that takes longer than this hangs: a render of the clip takes well
// under a second, and a flow request left unanswered waits 60 s.
constexpr int kRunLimitSecs = 45;

// Each effect's spread: its depth and workers (depths and worker counts
// are spread across the effects rather than every effect run at all), how
// many allocations are failed one at a time and from which on, picked
// evenly over the undisturbed run's count (every one where there are no
// more: the effects that read one frame make a few hundred).
struct EffectCase {
    const char* name;
    bool flow;  // needs orvisk
    int depth;
    int procs;
    int at_runs;
    int from_runs;
};

const EffectCase kEffects[] = {
    {"Drimmel", false, 8, 1, 24, 6},   {"Fire", false, 12, 4, 24, 6},    {"Lumbrel", false, 8, 4, 24, 6},
    {"Quolt", true, 12, 1, 24, 6},     {"Brisane", true, 8, 4, 24, 6},   {"Mendrow", true, 12, 4, 20, 5},
    {"Caskell", true, 8, 1, 20, 5},    {"Tervant", true, 12, 1, 20, 5},  {"Fennick", false, 8, 4, 24, 6},
    {"Dolvey", false, 12, 1, 24, 6},   {"Harrowel", false, 8, 1, 24, 6}, {"Orrisel", false, 12, 4, 40, 6},
    {"Pallenby", false, 8, 4, 300, 6}, {"Flare", false, 12, 1, 40, 6},   {"Wendrake", false, 8, 4, 300, 6},
};

void PrintTo(const EffectCase& effect, std::ostream* out) {
    *out << effect.name << " (" << effect.depth << "-bit, " << effect.procs << " workers)";
}

const char* const kMemoryWords[] = {"out of memory", "ran out of memory", "memory ran out", "no memory",
                                    "cannot allocate memory"};

std::string build_path(const std::string& rest) { return std::string(KX_BUILD_DIR) + "/" + rest; }
std::string injector() { return build_path("tests/libkxfailalloc.so"); }
std::string plugin_path(const std::string& name) { return build_path("plugins/Kx-" + name + ".spark_x86_64"); }

// The classes a run ends in; the first two end well.
// "twice": the failure said twice, the effect's words apart from the
// frame's line, or beside the host's own "gave no frame".
enum class End { Ok, Clean, Signal, Hang, Wrong, Temp, Vague, Twice, Other };
const char* const kEndNames[] = {"ok", "clean", "signal", "hang", "wrong", "temp", "vague", "twice", "other"};
constexpr int kEnds = 9;

std::map<std::string, std::string> folder_files(const std::string& dir) {
    std::map<std::string, std::string> files;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..") files[name] = kxtest::read_file(dir + "/" + name);
        }
        closedir(d);
    }
    return files;
}

bool says_memory_ran_out(const std::string& text) {
    std::string low = text;
    std::transform(low.begin(), low.end(), low.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const char* w : kMemoryWords)
        if (low.find(w) != std::string::npos) return true;
    return false;
}

// Whether a failed frame is said in more than one sentence: an effect's
// error printed on its own before the frame's line that repeats it, or the
// host's "gave no frame" beside the effect's own reason.
bool said_twice(const std::string& output) {
    static const std::string kApart = "sparkhost: plug-in error: ";
    std::istringstream lines(output);
    std::vector<std::string> all;
    for (std::string line; std::getline(lines, line);) all.push_back(line);
    for (const std::string& line : all) {
        if (line.rfind(kApart, 0) != 0) continue;
        const std::string said = line.substr(kApart.size());
        for (const std::string& other : all)
            if (&other != &line && other.find(said) != std::string::npos) return true;
    }
    return output.find("gave no frame") != std::string::npos && says_memory_ran_out(output);
}

// The clip every effect reads: a gradient with a bright disc that moves, so
// that trails, flow and blurs all have something to do.
void write_clip(const kxtest::TempDir& dir) {
    for (int f = 1; f <= kFrames; ++f) {
        image_data* img = image_data_create(kWidth, kHeight, 3, IMAGE_TYPE_U8, 1);
        ASSERT_NE(img, nullptr);
        const int cx = 12 + 8 * f, cy = 16;
        for (int y = 0; y < kHeight; ++y) {
            uint8_t* row = static_cast<uint8_t*>(img->data) + static_cast<size_t>(y) * img->row_bytes;
            for (int x = 0; x < kWidth; ++x) {
                const bool disc = (x - cx) * (x - cx) + (y - cy) * (y - cy) < 36;
                row[x * 3] = static_cast<uint8_t>(disc ? 250 : x * 4);
                row[x * 3 + 1] = static_cast<uint8_t>(disc ? 240 : y * 6);
                row[x * 3 + 2] = static_cast<uint8_t>(disc ? 200 : 60 + f * 20);
            }
        }
        char name[32];
        std::snprintf(name, sizeof name, "c.%04d.tif", f);
        std::string path = dir / name;
        ASSERT_TRUE(image_write_file(path.data(), img, false));
        image_data_delete(img);
    }
}

// One render of an effect under the injector.
struct InjectedRun {
    std::string mode;   // "AT", "FROM", or "" for the undisturbed run
    long n = 0;
    std::string start = "render";
    kxtest::CommandResult result;
    long counted = -1;  // the injector's count, for the undisturbed run
    std::map<std::string, std::string> files;
};

class Sweep {
public:
    Sweep(const EffectCase& effect, const std::string& clip, const std::string& home, const std::string& flow_server,
          const kxtest::TempDir& work)
        : effect_(effect), clip_(clip), home_(home), flow_server_(flow_server), work_(work) {}

    // The effect's clip count, from its panel.
    bool find_clips() {
        kxtest::CommandResult r = plugintest::list_plugin(plugin_path(effect_.name));
        size_t at = r.output.find("Clips: ");
        if (r.status != 0 || at == std::string::npos) return false;
        clips_ = std::atoi(r.output.c_str() + at + 7);
        return clips_ >= 1;
    }

    void render(InjectedRun& run, int tag) {
        const std::string out = work_ / (std::string(effect_.name) + "-" + std::to_string(tag));
        mkdir(out.c_str(), 0755);
        const std::string report = out + ".report";
        std::vector<std::string> argv = {"/usr/bin/env",
                                         "KX_HOME_DIR=" + home_,
                                         "DIR_KX=" + home_,
                                         "LD_PRELOAD=" + injector(),
                                         "KX_FAILALLOC_START=" + run.start,
                                         "KX_FAILALLOC_REPORT=" + report};
        if (!run.mode.empty()) argv.push_back("KX_FAILALLOC_" + run.mode + "=" + std::to_string(run.n));
        argv.insert(argv.end(), {build_path("bin/sparkhost"), plugin_path(effect_.name), "--frames",
                                 "1-" + std::to_string(kFrames), "--quiet", "--depth", std::to_string(effect_.depth),
                                 "--procs", std::to_string(effect_.procs), "--out", out + "/o.####.tif"});
        for (int c = 0; c < clips_; ++c) argv.insert(argv.end(), {"--clip", std::to_string(c) + "=" + clip_});
        if (effect_.flow) argv.insert(argv.end(), {"--flow-server", flow_server_});
        kxtest::RunOptions options;
        options.merge_stderr = true;
        options.time_limit_secs = kRunLimitSecs;
        run.result = kxtest::run(argv, options);
        long counted = -1, failed = 0;
        if (std::sscanf(kxtest::read_file(report).c_str(), "counted %ld failed %ld", &counted, &failed) == 2)
            run.counted = counted;
        run.files = folder_files(out);
        unlink(report.c_str());
        for (const auto& [name, bytes] : run.files) unlink((out + "/" + name).c_str());
        rmdir(out.c_str());
    }

    End classify(const InjectedRun& run, const InjectedRun& base) const {
        for (const auto& [name, bytes] : run.files)
            if (name.find(".kxpart-") != std::string::npos) return End::Temp;
        if (run.result.timed_out) return End::Hang;
        if (run.result.status < 0) return End::Signal;
        if (run.result.status == 0) return run.files == base.files ? End::Ok : End::Wrong;
        if (run.result.status == 1) {
            if (!says_memory_ran_out(run.result.output)) return End::Vague;
            return said_twice(run.result.output) ? End::Twice : End::Clean;
        }
        return End::Other;
    }

    // Renders every run, a few side by side.
    void render_all(std::vector<InjectedRun>& runs) {
        std::atomic<size_t> next{0};
        const unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
        std::vector<std::thread> pool;
        for (unsigned i = 0; i < workers; ++i)
            pool.emplace_back([&] {
                for (size_t k; (k = next++) < runs.size();) render(runs[k], static_cast<int>(k) + 1);
            });
        for (auto& t : pool) t.join();
    }

private:
    const EffectCase& effect_;
    std::string clip_, home_, flow_server_;
    const kxtest::TempDir& work_;
    int clips_ = 1;
};

// `count` allocation numbers spread evenly over 1..total.
std::vector<long> spread(long total, int count) {
    std::set<long> picked;
    for (int i = 0; i < count && total > 0; ++i) picked.insert(1 + (total - 1) * i / std::max(count - 1, 1));
    return {picked.begin(), picked.end()};
}

// The table of how the runs ended, and the first few runs that did not end
// well, for the failure message.
std::string table(const std::string& effect, const std::vector<InjectedRun>& runs, const std::vector<End>& ends,
                  long total) {
    int counts[kEnds] = {};
    for (End e : ends) ++counts[static_cast<int>(e)];
    std::ostringstream out;
    out << effect << ": " << total << " allocations, " << runs.size() << " runs:";
    for (int c = 0; c < kEnds; ++c) out << " " << kEndNames[c] << " " << counts[c];
    int shown = 0;
    for (size_t i = 0; i < runs.size() && shown < 8; ++i) {
        if (ends[i] == End::Ok || ends[i] == End::Clean) continue;
        ++shown;
        std::string text = runs[i].result.output;
        if (text.size() > 400) text = "..." + text.substr(text.size() - 400);
        out << "\n  " << kEndNames[static_cast<int>(ends[i])] << " " << runs[i].mode << "=" << runs[i].n << " (from "
            << runs[i].start << ") exit " << runs[i].result.status << ": " << text;
    }
    return out.str();
}

// The clip, a home and an orvisk shared by a suite's runs.
class Injected : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (access(injector().c_str(), R_OK) != 0) return;
        work_ = new kxtest::TempDir();
        write_clip(*work_);
        mkdir((*work_ / "home").c_str(), 0755);
        orvisk_ = new plugintest::OrviskProcess();
        if (!orvisk_->start(build_path("bin/orvisk"))) {
            delete orvisk_;
            orvisk_ = nullptr;
        }
    }
    static void TearDownTestSuite() {
        delete orvisk_;
        orvisk_ = nullptr;
        delete work_;
        work_ = nullptr;
    }
    void SetUp() override {
        // The sanitizers replace the allocator themselves: no injector there.
        if (!work_) GTEST_SKIP() << "no " << injector() << " (built only without the sanitizers)";
    }

    static kxtest::TempDir* work_;
    static plugintest::OrviskProcess* orvisk_;
};

kxtest::TempDir* Injected::work_ = nullptr;
plugintest::OrviskProcess* Injected::orvisk_ = nullptr;

class AllocFail : public Injected, public ::testing::WithParamInterface<EffectCase> {};

// Every run ends well, with one allocation failed at a time over the
// render and with every allocation failed from some point on.
TEST_P(AllocFail, EveryRunEndsWithItsFramesOrSaysMemoryRanOut) {
    const EffectCase& effect = GetParam();
    if (effect.flow) {
        ASSERT_NE(orvisk_, nullptr) << "orvisk does not start";
    }
    Sweep sweep(effect, *work_ / "c.####.tif", *work_ / "home", orvisk_ ? orvisk_->spec() : "", *work_);
    ASSERT_TRUE(sweep.find_clips()) << effect.name << ": no clip count in its listing";
    InjectedRun base;
    sweep.render(base, 0);
    ASSERT_EQ(base.result.status, 0) << effect.name << ": the undisturbed run fails: " << base.result.output;
    ASSERT_GT(base.counted, 0) << effect.name << ": the injector counted nothing";
    ASSERT_EQ(base.files.size(), static_cast<size_t>(kFrames)) << effect.name;

    std::vector<InjectedRun> runs;
    for (const char* mode : {"AT", "FROM"})
        for (long n : spread(base.counted, mode[0] == 'A' ? effect.at_runs : effect.from_runs)) {
            InjectedRun r;
            r.mode = mode;
            r.n = n;
            runs.push_back(r);
        }
    sweep.render_all(runs);
    std::vector<End> ends;
    bool all_well = true;
    for (const InjectedRun& r : runs) {
        ends.push_back(sweep.classify(r, base));
        all_well &= ends.back() == End::Ok || ends.back() == End::Clean;
    }
    EXPECT_TRUE(all_well) << table(effect.name, runs, ends, base.counted);
}

INSTANTIATE_TEST_SUITE_P(Effects, AllocFail, ::testing::ValuesIn(kEffects),
                         [](const ::testing::TestParamInfo<EffectCase>& info) { return std::string(info.param.name); });

// Each of the first `count` allocations counted from `start` failed in
// turn, rendered, and how each run ended; true when every one ended well.
bool first_allocations_failed(Sweep& sweep, const InjectedRun& base, int count, const char* start,
                              std::vector<InjectedRun>& runs, std::vector<End>& ends) {
    runs.assign(count, InjectedRun{});
    for (int i = 0; i < count; ++i) {
        runs[i].mode = "AT";
        runs[i].n = i + 1;
        runs[i].start = start;
    }
    sweep.render_all(runs);
    bool all_well = true;
    for (const InjectedRun& r : runs) {
        ends.push_back(sweep.classify(r, base));
        all_well &= ends.back() == End::Ok || ends.back() == End::Clean;
    }
    return all_well;
}

// An effect object that asks for memory as the plug-in loads (Kx-Quolt's
// builds its renderers): with each of the first allocations counted from
// the load failed in turn, the load fails naming the effect and the memory
// (exit 1), or the run goes on to its frames; never std::terminate out of
// the plug-in's static initialiser.
TEST_F(Injected, AnEffectThatCannotBeBuiltFailsTheLoad) {
    static const EffectCase quolt = {"Quolt", true, 8, 1, 0, 0};
    ASSERT_NE(orvisk_, nullptr) << "orvisk does not start";
    Sweep sweep(quolt, *work_ / "c.####.tif", *work_ / "home", orvisk_->spec(), *work_);
    ASSERT_TRUE(sweep.find_clips());
    InjectedRun base;
    base.start = "load";
    sweep.render(base, 0);
    ASSERT_EQ(base.result.status, 0) << base.result.output;
    // The effect's object is built within the load's first allocations.
    constexpr int kLoadRuns = 48;
    std::vector<InjectedRun> runs;
    std::vector<End> ends;
    const bool all_well = first_allocations_failed(sweep, base, kLoadRuns, "load", runs, ends);
    int unbuilt = 0;
    for (const InjectedRun& r : runs) {
        // Said as the load's failure: no control is set nor frame run on
        // an object that is not there.
        if (r.result.status == 1 &&
            r.result.output.find("cannot start the plug-in: Kx-Quolt: out of memory: the effect could not be built") !=
                std::string::npos)
            ++unbuilt;
    }
    EXPECT_TRUE(all_well) << table("Quolt (from the load)", runs, ends, base.counted);
    EXPECT_GT(unbuilt, 0) << "no run failed the effect's building: " << table("Quolt", runs, ends, base.counted);
}

// From the program's start: the command line, the clips' folders and
// files, the image library's set-up and the plug-in's load, with each of
// the first allocations failed in turn.
TEST_F(Injected, MemoryRunningOutAsTheRunStartsIsSaid) {
    static const EffectCase wendrake = {"Wendrake", false, 8, 1, 0, 0};
    Sweep sweep(wendrake, *work_ / "c.####.tif", *work_ / "home", "", *work_);
    ASSERT_TRUE(sweep.find_clips());
    InjectedRun base;
    base.start = "main";
    sweep.render(base, 0);
    ASSERT_EQ(base.result.status, 0) << base.result.output;
    // Past these the render's own allocations begin, which the effects'
    // sweeps cover.
    constexpr int kStartRuns = 160;
    std::vector<InjectedRun> runs;
    std::vector<End> ends;
    const bool all_well = first_allocations_failed(sweep, base, kStartRuns, "main", runs, ends);
    EXPECT_TRUE(all_well) << table("Wendrake (from the start)", runs, ends, base.counted);
}

// When no worker thread can start (each thread's stack, as large as the
// stack limit, does not fit under the address-space limit), the host runs
// the bands on the calling thread, one after another: the frames are
// byte-identical to the threaded run's, and nothing aborts.
TEST(HostThreads, FramesWithoutWorkerThreadsAreTheThreadedOnes) {
#ifdef __SANITIZE_ADDRESS__
    GTEST_SKIP() << "the sanitizer's shadow memory does not start under an address-space limit";
#endif
    kxtest::TempDir dir;
    write_clip(dir);
    for (const char* effect : {"Wendrake", "Orrisel"}) {
        for (int depth : {8, 12}) {
            std::map<std::string, std::string> frames[2];
            for (int limited = 0; limited < 2; ++limited) {
                const std::string out = dir / ("out" + std::to_string(limited));
                mkdir(out.c_str(), 0755);
                // A stack limit of some 4 GB is every thread's stack size; 3 GB
                // of address space holds the program but not one such stack.
                const std::string limit =
                    limited ? "ulimit -s 4000000 && ulimit -v 3000000 && exec \"$0\" \"$@\"" : "exec \"$0\" \"$@\"";
                std::vector<std::string> argv = {"/bin/sh", "-c", limit, build_path("bin/sparkhost"),
                                                 plugin_path(effect), "--frames", "1-3", "--quiet", "--procs", "4",
                                                 "--depth", std::to_string(depth), "--out", out + "/o.####.tif"};
                kxtest::CommandResult listed = plugintest::list_plugin(plugin_path(effect));
                size_t at = listed.output.find("Clips: ");
                ASSERT_NE(at, std::string::npos) << listed.output;
                for (int c = 0; c < std::atoi(listed.output.c_str() + at + 7); ++c)
                    argv.insert(argv.end(), {"--clip", std::to_string(c) + "=" + dir / "c.####.tif"});
                kxtest::CommandResult r = kxtest::run(argv, true);
                EXPECT_EQ(r.status, 0) << effect << " " << depth << "-bit" << (limited ? ", no threads" : "") << ": "
                                       << r.output;
                frames[limited] = folder_files(out);
                for (const auto& [name, bytes] : frames[limited]) unlink((out + "/" + name).c_str());
                rmdir(out.c_str());
            }
            EXPECT_EQ(frames[0].size(), 3u) << effect;
            EXPECT_TRUE(frames[0] == frames[1]) << effect << " " << depth
                                                << "-bit: the frames made without worker threads differ";
        }
    }
}

}  // namespace
