// Every plug-in driven the ways a real host drives it beyond a plain render:
// from a setup holding values no panel would give, from every list item and
// range bound typed as --list prints it, on frames one or two pixels
// across, and with any count of worker threads.
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "kxtest.h"
#include "plugintest.h"
#include "sparkhost.h"

#include <strings.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

using sparkhost::Control;
using sparkhost::ControlKind;
using sparkhost::Host;

const char* const kPlugins[] = {"Brisane", "Caskell", "Dolvey",  "Drimmel", "Fennick",  "Fire",    "Flare",   "Harrowel",
                                "Lumbrel", "Mendrow", "Orrisel", "Pallenby", "Quolt", "Tervant", "Wendrake"};

std::string plugin_path(const std::string& name) {
    return std::string(KX_BUILD_DIR) + "/plugins/Kx-" + name + ".spark_x86_64";
}

// A gradient with a bright disc that moves right a few pixels a frame: a
// light for the flares, an edge for the trails, motion for the averages.
sparkhost::Clip moving_disc(int w, int h, int depth, int frames) {
    return plugintest::clip_of(w, h, depth, frames, [w, h](int f, int x, int y, int c) {
        double dx = x - (w / 3.0 + 4.0 * f), dy = y - h / 2.0, r = std::max(1.0, h / 6.0);
        if (dx * dx + dy * dy < r * r) return 255;
        return (x * 200 / std::max(1, w) + y * 50 / std::max(1, h) + 30 * c) & 0xff;
    });
}

// Stored flow fields of a smooth swirl at the frame size, numbered widely
// enough for any plug-in's pair naming, and the control that makes the
// trail drawers read them rather than ask a service. (The motion trails of
// the averaging effects need the service to render each frame, stored flows
// or not: they run on their still path here.)
void use_stored_flows(Host& host, const std::string& name, const std::string& home, int w, int h, int frames) {
    mkdir((home + "/flow_store").c_str(), 0755);
    image_data* f = image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1);
    ASSERT_NE(f, nullptr);
    float* p = static_cast<float*>(f->data);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            float u = 3.0f * std::sin(y / 17.0f) + 1.5f, v = 2.0f * std::cos(x / 23.0f);
            float* q = p + (static_cast<size_t>(y) * w + x) * 4;
            q[0] = u, q[1] = v, q[2] = -u, q[3] = -v;
        }
    for (int n = 0; n <= frames + 1; ++n) {
        char path[64];
        std::snprintf(path, sizeof path, "/flow_store/flowa_%04d.tkx", n);
        std::string full = home + path;
        ASSERT_TRUE(image_write_file(full.data(), f, false)) << full;
    }
    image_data_delete(f);
    if (name == "Quolt" || name == "Brisane") plugintest::set(host, "7", "3");
    if (name == "Brisane") plugintest::set(host, "35", "2");  // the Streak look: lines across band edges
}

// A host of the plug-in's size and depth with every clip the moving disc.
struct Rig {
    kxtest::ScopedKxHome home;
    Host host;
    std::string name;
    int w, h, frames;
    Rig(const std::string& plugin, int width, int height, int depth, int procs, bool serial, int frame_count = 3)
        : name(plugin), w(width), h(height), frames(frame_count) {
        host.set_frame_size(w, h);
        host.set_depth(depth);
        host.set_processors(procs);
        host.set_serial(serial);
        host.set_frame_range(1, frames);
        for (int i = 0; i < SPARK_MAX_CLIPS; ++i) host.set_clip(i, moving_disc(w, h, depth, frames));
    }
    void load() { plugintest::load(host, plugin_path(name)); }
    void load_with_flows() {
        load();
        if (!::testing::Test::HasFatalFailure()) use_stored_flows(host, name, home.home(), w, h, frames);
    }
};

class EveryPlugin : public ::testing::TestWithParam<const char*> {};

// ---------------------------------------------------------------------------
// Setups.

// What the panel declares for one numeric control, read from a fresh load.
struct Range {
    int number;
    ControlKind kind;
    double min, max;
};

std::vector<Range> declared_ranges(const std::string& name) {
    std::vector<Range> out;
    Rig rig(name, 32, 18, 8, 1, false);
    rig.load();
    for (const Control& c : rig.host.controls()) {
        switch (c.kind) {
        case ControlKind::Float:
        case ControlKind::UserFloat: out.push_back({c.number, c.kind, c.as_float()->Min, c.as_float()->Max}); break;
        case ControlKind::Int: out.push_back({c.number, c.kind, double(c.as_int()->Min), double(c.as_int()->Max)}); break;
        case ControlKind::Pup: out.push_back({c.number, c.kind, 0, double(c.as_pup()->Count - 1)}); break;
        default: break;
        }
    }
    return out;
}

constexpr int KX_BLEND = 27;

// The resolution lists of pages 1 to 4 (the fourth on the effects that have it).
constexpr int kResolutionLists[] = {33, 62, 91, 120};

// A stored value for each way a setup can be out of range.
enum class Off { Below, Above, Huge, HugeNegative };

std::string stored_value(const Range& r, Off off) {
    double span = r.max - r.min + 1;
    if (r.kind == ControlKind::Pup) {
        switch (off) {
        case Off::Below: return "-1";
        case Off::Above: return std::to_string(int(r.max) + 1);  // the item just past the end
        case Off::Huge: return std::to_string(INT_MAX);
        case Off::HugeNegative: return std::to_string(INT_MIN);
        }
    }
    std::ostringstream s;
    s.precision(9);
    switch (off) {
    case Off::Below: s << r.min - span; break;
    case Off::Above: s << r.max + span; break;
    case Off::Huge: s << (r.kind == ControlKind::Int ? double(INT_MAX) : 1e30); break;
    case Off::HugeNegative: s << (r.kind == ControlKind::Int ? double(INT_MIN) : -1e30); break;
    }
    return s.str();
}

double value_of(const Host& host, const Range& r) {
    const Control* c = host.find(r.number, r.kind);
    if (!c) return NAN;
    switch (r.kind) {
    case ControlKind::Int: return c->as_int()->Value;
    case ControlKind::Pup: return c->as_pup()->Value;
    default: return c->as_float()->Value;
    }
}

// Every numeric control stored out of range comes back at the end of its
// range or list nearest to the stored value, each with a line of the log
// naming it, and a frame renders from that setup.
TEST_P(EveryPlugin, SetupValuesOutOfRangeAreClampedAndLoggedBeforeAnyRender) {
    const std::string name = GetParam();
    std::vector<Range> ranges = declared_ranges(name);
    ASSERT_FALSE(ranges.empty());
    for (Off off : {Off::Below, Off::Above, Off::Huge, Off::HugeNegative}) {
        SCOPED_TRACE("case " + std::to_string(static_cast<int>(off)));
        const bool low = off == Off::Below || off == Off::HugeNegative;
        Rig rig(name, 48, 27, 8, 2, false);
        std::string setup = rig.home.dir() / "raw.setup", text;
        for (const Range& r : ranges)
            text += std::to_string(r.number) + " " + sparkhost::kind_name(r.kind) + " " + stored_value(r, off) + "\n";
        ASSERT_TRUE(kxtest::write_file(setup, text));
        rig.host.set_setup_file(setup);
        ::testing::internal::CaptureStderr();
        rig.load();
        std::string log = ::testing::internal::GetCapturedStderr();
        ASSERT_FALSE(HasFatalFailure());
        EXPECT_TRUE(rig.host.setup_problems().empty());
        for (const Range& r : ranges) {
            // A resolution off its list has always rendered at full size.
            const bool resolution = r.kind == ControlKind::Pup &&
                                    std::find(std::begin(kResolutionLists), std::end(kResolutionLists), r.number) !=
                                        std::end(kResolutionLists);
            const double want = resolution ? 0 : low ? r.min : r.max;
            EXPECT_EQ(value_of(rig.host, r), want) << name << " control " << r.number;
            EXPECT_NE(log.find("setup: control " + std::to_string(r.number) + ":"), std::string::npos)
                << name << " control " << r.number << " clamped without a log line";
        }
        std::string error;
        EXPECT_TRUE(rig.host.process(1, error)) << error;
    }
}

// The program as an artist runs it: a setup from elsewhere handed over
// untouched, the clamps in the log, the clamped values what the plug-in
// stores back.
TEST(EveryPluginProgram, ARawSetupIsClampedAsLoggedAndStoredBack) {
    kxtest::ScopedKxHome home;
    const kxtest::TempDir& dir = home.dir();
    const int w = 48, h = 27;
    image_data* in = image_data_create(w, h, 3, IMAGE_TYPE_U16, 1);
    ASSERT_NE(in, nullptr);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c)
                reinterpret_cast<uint16_t*>(static_cast<uint8_t*>(in->data) + static_cast<size_t>(y) * in->row_bytes)
                    [x * 3 + c] = x == 20 ? 65535 : 8000;
    std::string in_path = dir / "in.0001.tif";
    EXPECT_TRUE(image_write_file(in_path.data(), in, false));
    image_data_delete(in);
    ASSERT_TRUE(kxtest::write_file(dir / "raw.setup", "35 Float 0\n27 Float 250\n33 Pup 12\n"));
    kxtest::CommandResult r = kxtest::run({std::string(KX_BUILD_DIR) + "/bin/sparkhost", plugin_path("Flare"), "--clip",
                                           "0=" + dir / "in.####.tif", "--clip", "1=" + dir / "in.####.tif", "--out", dir / "out.####.tif", "--frames", "1-1",
                                           "--raw-setup", dir / "raw.setup", "--save-setup", dir / "saved.setup"},
                                          true);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* line : {"setup: control 35: 0 is outside 0.1..20.1, set to 0.1",
                             "setup: control 27: 250 is outside 0..100, set to 100",
                             "setup: control 33: item 12 is not on the list of 9, set to item 0"})
        EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
    std::string saved = kxtest::read_file(dir / "saved.setup");
    for (const char* line : {"\n35 Float 0.100000001\n", "\n27 Float 100\n", "\n33 Pup 0\n"})
        EXPECT_NE(saved.find(line), std::string::npos) << line << saved;
}

// A frame whose memory runs out is refused, not the run crashed nor the
// frame written as made: under a limit on the address space (ulimit -v)
// that Kx-Quolt's first 4096 x 2304 frame fits in and its second, which
// adds the trail renderer's canvas and buffers, does not, the second frame
// fails with the effect's word on the memory it needed, exit status 1, and
// only the first is written. Under AddressSanitizer, whose shadow memory
// takes terabytes of address space, no ulimit -v lets the program start:
// there the sanitizer's allocator refuses every block over 64 MB instead,
// which the first frame already needs (a container refused so would end
// the run in the sanitizer, so only the effect's own heap is refused
// there).
TEST(EveryPluginProgram, AFrameWithoutTheMemoryItNeedsFailsNamingIt) {
    kxtest::ScopedKxHome home;
    const kxtest::TempDir& dir = home.dir();
    const int w = 4096, h = 2304;
    // One flat frame for the whole clip, and the still flow fields that
    // frames 1 and 2 read for Reuse Flows: no service takes part.
    image_data* in = image_data_create(w, h, 3, IMAGE_TYPE_U8, 1);
    ASSERT_NE(in, nullptr);
    std::memset(in->data, 200, static_cast<size_t>(in->row_bytes) * h);
    std::string in_path = dir / "in.0001.tif";
    ASSERT_TRUE(image_write_file(in_path.data(), in, true));
    image_data_delete(in);
    mkdir((home.home() + "/flow_store").c_str(), 0755);
    image_data* flow = image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1);
    ASSERT_NE(flow, nullptr);
    std::memset(flow->data, 0, static_cast<size_t>(flow->row_bytes) * h);
    for (const char* n : {"0002", "0003"}) {
        std::string path = home.home() + "/flow_store/flowa_" + n + ".tkx";
        ASSERT_TRUE(image_write_file(path.data(), flow, false));
    }
    image_data_delete(flow);

    std::vector<std::string> argv = {"/usr/bin/env"};
#ifdef __SANITIZE_ADDRESS__
    const char* asan = std::getenv("ASAN_OPTIONS");
    argv.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                   ":allocator_may_return_null=1:max_allocation_size_mb=64");
    const char* limit = "exec \"$0\" \"$@\"";
#else
    // The first frame takes some 1.5 GB of address space here, the second
    // some 2.4 GB.
    const char* limit = "ulimit -v 1900000 && exec \"$0\" \"$@\"";
#endif
    argv.insert(argv.end(), {"/bin/sh", "-c", limit, std::string(KX_BUILD_DIR) + "/bin/sparkhost", plugin_path("Quolt"),
                             "--frames", "1-2", "--frame-cache", "0", "--procs", "2", "--quiet", "--set", "7=3",
                             "--out", dir / "out.####.tif"});
    for (int c = 0; c < 4; ++c) argv.insert(argv.end(), {"--clip", std::to_string(c) + "=" + dir / "in.####.tif"});
    kxtest::CommandResult r = kxtest::run(argv, true);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_EQ(r.output.find("terminate called"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Kx-Quolt: out of memory: the frame needed"), std::string::npos) << r.output;
    // The frame refused is not written; one made before it is.
    int failed = r.output.find("sparkhost: frame 1 failed:") != std::string::npos   ? 1
                 : r.output.find("sparkhost: frame 2 failed:") != std::string::npos ? 2
                                                                                     : 0;
    ASSERT_NE(failed, 0) << r.output;
    struct stat st {};
    EXPECT_NE(stat((dir / ("out.000" + std::to_string(failed) + ".tif")).c_str(), &st), 0) << "written as made";
    if (failed == 2) {
        EXPECT_EQ(stat((dir / "out.0001.tif").c_str(), &st), 0) << "the first frame is lost";
    }
#ifndef __SANITIZE_ADDRESS__
    EXPECT_EQ(failed, 2) << "the first frame needs more than the limit here: " << r.output;
#endif
}

// A value can reach an effect past its range without a setup too (a
// callback of another control writes it): the arithmetic it feeds is
// guarded where it is used.
TEST(EveryPluginGuards, ValuesPastTheRangeInTheRecordsRenderSoundly) {
    struct Case {
        const char* plugin;
        int control;
        ControlKind kind;
        double value;
        const char* why;
    } cases[] = {
        {"Flare", 35, ControlKind::Float, 0, "Aperture 0: no first dark angle"},
        {"Flare", 35, ControlKind::Float, 0.0001, "Aperture 0.0001: asin of 7"},
        {"Pallenby", 17, ControlKind::Pup, 9, "Sampling past the list: no filter"},
        {"Pallenby", 17, ControlKind::Pup, -1, "Sampling before the list"},
        {"Fire", 11, ControlKind::Int, 100000, "Smoothness 100000: solver passes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.plugin) + ": " + c.why);
        Rig rig(c.plugin, 160, 90, 8, 2, false, 1);
        rig.load();
        ASSERT_FALSE(HasFatalFailure());
        const Control* control = rig.host.find(c.control, c.kind);
        ASSERT_NE(control, nullptr);
        if (c.kind == ControlKind::Float) control->as_float()->Value = static_cast<float>(c.value);
        else if (c.kind == ControlKind::Int) control->as_int()->Value = static_cast<int>(c.value);
        else control->as_pup()->Value = static_cast<int>(c.value);
        std::vector<uint8_t> out = plugintest::render(rig.host, 1);
        EXPECT_TRUE(std::any_of(out.begin(), out.end(), [](uint8_t b) { return b != 0; })) << "an all-black frame";
    }
}

// A plug-in unloaded and loaded again starts fresh: nothing in it (a
// C++ name the linker makes unique, for one) keeps the library mapped with
// the old records and effect state.
TEST_P(EveryPlugin, ReloadingStartsFresh) {
    const std::string name = GetParam();
    {
        Rig rig(name, 16, 9, 8, 1, false, 1);
        rig.load();
        ASSERT_FALSE(HasFatalFailure());
        rig.host.find(KX_BLEND, ControlKind::Float)->as_float()->Value = 55;
        plugintest::render(rig.host, 1);
    }
    Rig rig(name, 16, 9, 8, 1, false, 1);
    rig.load();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ(rig.host.find(KX_BLEND, ControlKind::Float)->as_float()->Value, 0.0f);
}

// ---------------------------------------------------------------------------
// Names.

// Every control of the panel answers to its title, and to the number the
// listing shows it by (93u for the user control 93, which may share its
// number with a page control, as a button may: Kx-Pallenby's Reset at 27,
// beside Blend); a title several controls bear (Help and Reset on every
// page) is refused naming each of them by that number. Colours and lists
// have titles too.
TEST_P(EveryPlugin, EveryControlAnswersToItsTitleAndItsNumber) {
    Rig rig(GetParam(), 16, 9, 8, 1, false, 1);
    rig.host.set_unique_names(true);
    rig.load();
    ASSERT_FALSE(HasFatalFailure());
    const Host& host = rig.host;
    for (const Control& c : host.controls()) {
        const std::string name = host.control_name(c), number = host.control_number(c);
        SCOPED_TRACE(host.control_ref(c) + " listed as " + number);
        std::string error;
        EXPECT_EQ(host.resolve(number, error), &c) << error;
        // A colour or a list has no title in its record: the panel must
        // still give one the artist can read and type.
        if (c.kind == ControlKind::Color || c.kind == ControlKind::Pup) {
            EXPECT_FALSE(name.empty()) << "no title";
        }
        if (name.empty()) continue;
        const long bearers = std::count_if(host.controls().begin(), host.controls().end(), [&](const Control& o) {
            return strcasecmp(host.control_name(o).c_str(), name.c_str()) == 0;
        });
        const Control* found = host.resolve(name, error);
        if (bearers == 1) EXPECT_EQ(found, &c) << error;
        else EXPECT_NE(error.find(host.control_ref(c) + " on page"), std::string::npos) << error;
    }
}

// One numeric control or list as --list prints it: its number as listed,
// its kind, and its range's bounds or its items, each text as printed.
struct Listed {
    std::string number, kind;
    std::vector<std::string> values;
};

std::string trimmed(const std::string& s) {
    const size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
    return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The lists and numeric controls of a listing: "  15 Float     Fade Rate:
// 1.00   value 1 range 0.1..10", "   7 Pup       Type: Direct   value 0
// items 0=Type: Direct   1=Type: Direct and Save Flows ...", either ending
// in "(hidden)" or not.
std::vector<Listed> listed_values(const std::string& listing) {
    std::vector<Listed> out;
    std::istringstream lines(listing);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream words(line);
        Listed l;
        if (!(words >> l.number >> l.kind) || !std::isdigit(static_cast<unsigned char>(l.number[0]))) continue;
        std::string rest = trimmed(line);
        if (rest.size() >= 8 && rest.compare(rest.size() - 8, 8, "(hidden)") == 0) rest = trimmed(rest.substr(0, rest.size() - 8));
        if (l.kind == "Pup") {
            size_t at = rest.find(" items ");
            if (at == std::string::npos) continue;
            at += 7;
            for (int k = 0; at != std::string::npos; ++k) {
                const std::string mark = std::to_string(k) + "=";
                if (rest.compare(at, mark.size(), mark) != 0) break;
                std::string next_mark = " ";
                next_mark += std::to_string(k + 1);
                next_mark += '=';
                const size_t next = rest.find(next_mark, at);
                l.values.push_back(trimmed(rest.substr(at + mark.size(), next == std::string::npos ? std::string::npos : next - at - mark.size())));
                at = next == std::string::npos ? next : rest.find_first_not_of(' ', next);
            }
        } else if (l.kind == "Float" || l.kind == "UserFloat" || l.kind == "Int") {
            const size_t at = rest.find(" range ");
            const size_t dots = at == std::string::npos ? at : rest.find("..", at);
            if (dots == std::string::npos) continue;
            l.values = {rest.substr(at + 7, dots - at - 7), rest.substr(dots + 2)};
        } else {
            continue;
        }
        out.push_back(l);
    }
    return out;
}

// Every item of every list and both bounds of every numeric control, typed
// exactly as --list prints them, are taken, and each is the value --list
// printed: the item itself (not another that it starts), the bound itself
// (the printed text rounds it). One run sets them all, bounds first (a
// list's callback may move other controls' ranges), and its transcript
// shows each value as it was taken, before any callback moved it.
TEST_P(EveryPlugin, EveryItemAndBoundAsListedIsTaken) {
    const std::string name = GetParam();
    kxtest::ScopedKxHome home;
    kxtest::CommandResult listing = plugintest::list_plugin(plugin_path(name));
    ASSERT_EQ(listing.status, 0) << listing.output;
    const std::vector<Listed> controls = listed_values(listing.output);
    std::vector<std::string> args = {std::string(KX_BUILD_DIR) + "/bin/sparkhost", plugin_path(name), "--list",
                                     "--transcript", home.dir() / "t"};
    std::string want;  // the transcript's lines of the values taken, in order
    size_t lists = 0;
    for (bool bounds : {true, false})
        for (const Listed& c : controls) {
            if ((c.kind == "Pup") == bounds) continue;
            lists += !bounds;
            const int number = std::atoi(c.number.c_str());
            for (size_t k = 0; k < c.values.size(); ++k) {
                args.insert(args.end(), {"--set", c.number + "=" + c.values[k]});
                want += "= set " + c.kind + std::to_string(number) + " " + (bounds ? c.values[k] : std::to_string(k)) + "\n";
            }
        }
    ASSERT_GT(lists, 0u) << "no lists read from\n" << listing.output;
    kxtest::CommandResult r = kxtest::run(args, true);
    EXPECT_EQ(r.status, 0) << r.output.substr(r.output.rfind("sparkhost:") == std::string::npos ? 0 : r.output.rfind("sparkhost:"));
    std::string taken;
    std::istringstream lines(kxtest::read_file(home.dir() / "t"));
    for (std::string line; std::getline(lines, line);)
        if (line.compare(0, 6, "= set ") == 0) taken += line + "\n";
    EXPECT_EQ(taken, want);
}

// ---------------------------------------------------------------------------
// Frames one or two pixels across, with more workers than rows.

// Each frame comes out the same on four workers (more than the rows) as on
// one, and with Blend at 100 it is input 0 exactly: the effect's bands and
// the frame conversions both hold at these sizes.
TEST_P(EveryPlugin, RendersFramesOneAndTwoPixelsAcross) {
    const std::string name = GetParam();
    const int sizes[][2] = {{1, 1}, {1, 40}, {40, 1}, {2, 2}, {2000, 1}};
    for (const auto& s : sizes) {
        SCOPED_TRACE(std::to_string(s[0]) + "x" + std::to_string(s[1]));
        std::vector<std::vector<uint8_t>> one_worker;
        for (int procs : {1, 4})
            for (float blend : {0.0f, 100.0f}) {
                if (procs == 1 && blend != 0) continue;
                SCOPED_TRACE("--procs " + std::to_string(procs) + " Blend " + std::to_string(int(blend)));
                Rig rig(name, s[0], s[1], 8, procs, false);
                rig.load_with_flows();
                ASSERT_FALSE(HasFatalFailure());
                rig.host.find(KX_BLEND, ControlKind::Float)->as_float()->Value = blend;
                sparkhost::Clip input = moving_disc(rig.w, rig.h, 8, rig.frames);
                for (int f = 1; f <= rig.frames; ++f) {
                    std::string error;
                    EXPECT_TRUE(rig.host.process(f, error)) << error;
                    const std::vector<uint8_t>& out = rig.host.result();
                    ASSERT_EQ(out.size(), rig.host.frame_bytes());
                    if (blend != 0) {
                        std::vector<uint8_t> in(out.size());
                        ASSERT_TRUE(input.provider(f, in.data(), error)) << error;
                        EXPECT_TRUE(out == in) << "frame " << f << ": " << plugintest::first_difference(out, in, rig.w);
                    } else if (procs == 1) {
                        one_worker.push_back(out);
                    } else {
                        EXPECT_TRUE(out == one_worker[f - 1])
                            << "frame " << f << ": " << plugintest::first_difference(out, one_worker[f - 1], rig.w);
                    }
                }
            }
    }
}

// ---------------------------------------------------------------------------
// Thread counts.

struct Threads {
    int procs;
    bool serial;
};

class EveryPluginDepth : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

// One, two and four workers, and four bands run one after another, write
// the same bytes, frame after frame (so that history kept between frames
// is covered too).
TEST_P(EveryPluginDepth, SameBytesAtAnyThreadCount) {
    const std::string name = std::get<0>(GetParam());
    const int depth = std::get<1>(GetParam());
    constexpr int kW = 640, kH = 360;
    // A second frame for the effects that carry trails or sums from frame
    // to frame; one is enough for the rest (and keeps the sanitizer build
    // quick at this size).
    const int kFrames = name == "Quolt" || name == "Brisane" || name == "Mendrow" || name == "Caskell" ? 2 : 1;
    std::vector<std::vector<uint8_t>> first;
    for (Threads t : {Threads{1, false}, Threads{2, false}, Threads{4, false}, Threads{4, true}}) {
        SCOPED_TRACE("--procs " + std::to_string(t.procs) + (t.serial ? " --serial" : ""));
        Rig rig(name, kW, kH, depth, t.procs, t.serial, kFrames);
        rig.load_with_flows();
        ASSERT_FALSE(HasFatalFailure());
        for (int f = 1; f <= kFrames; ++f) {
            std::vector<uint8_t> out = plugintest::render(rig.host, f);
            if (first.size() < static_cast<size_t>(kFrames)) first.push_back(out);
            else EXPECT_TRUE(out == first[f - 1]) << "frame " << f << ": " << plugintest::first_difference(out, first[f - 1], kW);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(All, EveryPlugin, ::testing::ValuesIn(kPlugins),
                         [](const auto& info) { return std::string(info.param); });
INSTANTIATE_TEST_SUITE_P(All, EveryPluginDepth, ::testing::Combine(::testing::ValuesIn(kPlugins), ::testing::Values(8, 12)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param)) + "_" + std::to_string(std::get<1>(info.param)) + "bit";
                         });

}  // namespace
