// The stand-in host driven through its library with frames made in memory,
// exactly as the program drives it: a tiny plug-in loaded with dlopen, its
// controls found, its frames rendered on the host's fork.
#include "sparkhost.h"

#include "kxtest.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace {

const std::string kPlugin = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";

// A host frame of noise, the same for the same seed.
std::vector<uint8_t> noise_frame(int w, int h, int depth, uint32_t seed) {
    // Three samples a pixel, of two bytes each at depth 12 and one byte otherwise.
    std::vector<uint8_t> f(static_cast<size_t>(w) * h * 3 * (depth == 12 ? 2 : 1));
    uint32_t s = seed * 2654435761u + 1;
    if (depth == 12) {
        uint16_t* p = reinterpret_cast<uint16_t*>(f.data());
        for (size_t i = 0; i < f.size() / 2; ++i) {
            s = s * 1664525u + 1013904223u;
            // The low four bits are left at zero, so whatever a test later finds there was put in
            // by the host.
            p[i] = static_cast<uint16_t>((s >> 16) & 0xfff0);
        }
    } else {
        for (auto& b : f) {
            s = s * 1664525u + 1013904223u;
            // The top byte is used because the low bits of a linear congruential generator repeat
            // after a short period.
            b = static_cast<uint8_t>(s >> 24);
        }
    }
    return f;
}

// Sets up the host completely but does not load the plug-in, so a test can still change options,
// such as the setup files, that must be in place before load.
struct Rig {
    sparkhost::Host host;
    std::string error;

    Rig(int w, int h, int depth, int procs, int frames = 1) {
        host.set_frame_size(w, h);
        host.set_depth(depth);
        host.set_processors(procs);
        std::vector<std::vector<uint8_t>> clip;
        // Frame n is made with seed n, so a test can rebuild the frame it expects from its number
        // alone.
        for (int i = 0; i < frames; ++i) clip.push_back(noise_frame(w, h, depth, static_cast<uint32_t>(i + 1)));
        host.set_clip(0, sparkhost::memory_clip(clip, 1));
    }
    bool load() { return host.load(kPlugin, error); }
    bool render(int frame) { return host.process(frame, error); }
    // Gives the index of the first transcript line at or after from that contains the text, or
    // npos. Passing the last match plus one as from checks order.
    size_t find_line(const std::string& text, size_t from = 0) const {
        auto& lines = const_cast<sparkhost::Host&>(host).transcript().lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return std::string::npos;
    }
};

TEST(HostLifecycle, EntryPointsAndHostCallsComeInOrder) {
    Rig rig(16, 9, 8, 3);
    ASSERT_TRUE(rig.load()) << rig.error;
    ASSERT_TRUE(rig.render(1)) << rig.error;
    // Unloading comes before the search because the last steps, from SparkUnInitialise on, are
    // logged only then.
    rig.host.unload();
    // Each step must come after the one before it.
    const char* order[] = {"> load", "> SparkClips", "> SparkMemoryTempBuffers", "sparkMemRegisterBuffer() = 100",
                           "> SparkInitialise", "sparkAPIVersionInfo", "sparkLoadSetup", "sparkMemGetFreeMemory",
                           "sparkControlTitle(0, \"TestInvert\")", "sparkClipControlTitle(0, \"Front\")",
                           "< SparkInitialise = 2", "> SparkChannelEditor", "sparkCeAddFolder(1, \"Invert\")",
                           "> SparkProcessStart", "> SparkProcess frame 1", "sparkCursorBusy", "sparkGraphSetup",
                           "sparkMemGetBuffer(2) = 1", "sparkMemGetBuffer(1) = 1",
                           "sparkMpFork(4 args) = 3 bands, 3 sparkMpInfo", "sparkViewingCursor(1)",
                           "> SparkUnInitialise", "sparkSaveSetup", "> unload"};
    size_t at = 0;
    // Other lines may stand between the steps. The search resumes on the line after a match, so
    // one line cannot serve for two steps.
    for (const char* step : order) {
        size_t found = rig.find_line(step, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << step;
        at = found + 1;
    }
    EXPECT_EQ(rig.host.clip_count(), 1);
    EXPECT_EQ(rig.host.page_titles().at(0), "TestInvert");
    // The plug-in disabled control 12 itself, with sparkDisableParameter in SparkInitialise.
    EXPECT_TRUE(rig.host.hidden(12));
}

TEST(HostRender, InvertsEightBitFramesOnEveryBandCount) {
    const int w = 37, h = 23;
    std::vector<uint8_t> first;
    // Against 23 rows these give one band, an uneven split in two, seven bands with a remainder, a
    // row for each worker, and more workers than rows.
    for (int procs : {1, 2, 7, 23, 40}) {
        for (bool serial : {false, true}) {
            Rig rig(w, h, 8, procs);
            rig.host.set_serial(serial);
            ASSERT_TRUE(rig.load()) << rig.error;
            ASSERT_TRUE(rig.render(1)) << rig.error;
            const std::vector<uint8_t>& out = rig.host.result();
            const std::vector<uint8_t>& in = rig.host.input(0);
            // The amount is 100 and has no keys, so the mix is complete: v + (255 - 2v) = 255 - v.
            for (size_t i = 0; i < out.size(); ++i) ASSERT_EQ(out[i], 255 - in[i]) << "byte " << i << " procs " << procs;
            // The first result is copied, since out belongs to a rig that ends with this pass, and
            // each later band count and mode must reproduce it.
            if (first.empty()) first = out;
            EXPECT_EQ(out, first) << "procs " << procs << (serial ? " serial" : "");
        }
    }
}

TEST(HostRender, TwelveBitFramesKeepTheHostsLowBits) {
    const int w = 19, h = 11;
    Rig rig(w, h, 12, 4);
    ASSERT_TRUE(rig.load()) << rig.error;
    ASSERT_TRUE(rig.render(1)) << rig.error;
    const uint16_t* in = reinterpret_cast<const uint16_t*>(rig.host.input(0).data());
    const uint16_t* out = reinterpret_cast<const uint16_t*>(rig.host.result().data());
    std::set<int> nibbles;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            for (int c = 0; c < 3; ++c) {
                size_t i = (static_cast<size_t>(y) * w + x) * 3 + c;
                // The noise has zeros in these bits, so the pattern in the input comes from the
                // host, and the plug-in must hand it on in the result.
                int low = sparkhost::host_low_bits(x, y, c);
                nibbles.insert(low);
                ASSERT_EQ(in[i] & 0xf, low) << "input word " << i;
                ASSERT_EQ(out[i] & 0xf, low) << "result word " << i;
                // Only the upper 12 bits are inverted: a word of 0x1237 should come back as
                // 0xEDC7.
                ASSERT_EQ(out[i] >> 4, 4095 - (in[i] >> 4)) << "result word " << i;
            }
    // Had the pattern been one constant nibble, a plug-in that wrote that constant would pass the
    // checks above.
    EXPECT_EQ(nibbles.size(), 16u) << "the pattern should use every nibble";
}

// The host's fork: exactly N workers with the distinct indexes 0..N-1, on
// threads or one after another.
std::vector<int> g_seen;
std::mutex g_seen_lock;
// A worker that records its index. The tag is added to the index, so a wrong sum shows either a
// wrong index or an argument that did not arrive.
void note_index(void* tag) {
    uint64_t p, q;
    sparkMpInfo(&p, &q);
    // In threaded mode several workers append at once, and push_back on a shared vector needs the
    // lock.
    std::lock_guard<std::mutex> lock(g_seen_lock);
    g_seen.push_back(static_cast<int>(p / q) + static_cast<int>(reinterpret_cast<intptr_t>(tag)));
}

TEST(HostFork, RunsEachBandIndexOnce) {
    // Run in both modes, since the indexes must not depend on whether the bands really overlap in
    // time.
    for (int procs : {1, 3, 7, 127}) {
        for (bool serial : {false, true}) {
            sparkhost::Host host;
            host.set_processors(procs);
            host.set_serial(serial);
            g_seen.clear();
            // The fork is a free function, yet it takes its number of bands from the host set up
            // just above.
            int bands = sparkMpFork(reinterpret_cast<SparkMpWorker>(&note_index), 1, reinterpret_cast<void*>(1000));
            EXPECT_EQ(bands, procs);
            // Threads finish in any order, so the list is sorted before it is compared with 1000,
            // 1001 and so on.
            std::sort(g_seen.begin(), g_seen.end());
            // Must stop the test on a mismatch, because the loop below indexes up to procs.
            ASSERT_EQ(g_seen.size(), static_cast<size_t>(procs));
            for (int i = 0; i < procs; ++i) EXPECT_EQ(g_seen[i], 1000 + i);
        }
    }
    // Outside any worker the index is 0.
    uint64_t p, q;
    sparkMpInfo(&p, &q);
    EXPECT_EQ(p / q, 0u);
}

TEST(HostControls, FoundByNumberAndTitle) {
    Rig rig(8, 8, 8, 1);
    ASSERT_TRUE(rig.load()) << rig.error;
    using K = sparkhost::ControlKind;
    struct Want {
        int number;
        K kind;
    } wants[] = {{0, K::String}, {6, K::Float},  {7, K::Boolean}, {8, K::Pup},       {9, K::Push},
                 {10, K::Push},  {11, K::String}, {12, K::Int},    {13, K::Color}, {93, K::UserFloat}};
    // The equal count, with each wanted control found below, shows that the host found no extra
    // ones.
    EXPECT_EQ(rig.host.controls().size(), std::size(wants));
    for (const Want& w : wants) EXPECT_NE(rig.host.find(w.number, w.kind), nullptr) << w.number;

    struct Case {
        const char* name;
        int number;  // -1: refused
        const char* why;
    } cases[] = {{"6", 6, "by number"},        {"amount", 6, "title start, any case"},
                 {"Skip", 7, "boolean title"}, {"Steps", 12, "integer title before its format"},
                 {"93", 93, "user float"},     {"Load Keys", 10, "push title"},
                 {"Zz", -1, "no title starts so"}, {"S", -1, "ambiguous: Skip Blue, Steps"}, {"4", -1, "no control 4"},
                 {"", -1, "empty"}};
    for (const Case& c : cases) {
        std::string error;
        const sparkhost::Control* found = rig.host.resolve(c.name, error);
        // A refusal has two parts: a null result and a message. A successful lookup is checked by
        // number, so a title that led to the wrong control would fail.
        if (c.number < 0) {
            EXPECT_EQ(found, nullptr) << c.why;
            EXPECT_FALSE(error.empty()) << c.why;
        } else {
            ASSERT_NE(found, nullptr) << c.why << ": " << error;
            EXPECT_EQ(found->number, c.number) << c.why;
        }
    }
}

TEST(HostControls, ValuesAreCheckedAgainstTheRecord) {
    Rig rig(8, 8, 8, 1);
    ASSERT_TRUE(rig.load()) << rig.error;
    struct Case {
        const char* name;
        const char* value;
        bool ok;
        // A pup takes an entry's title or its index but always shows the index, so Copy reads back
        // as 1. The limits come from the records: 0 to 100 for Amount, whole numbers from 1 to 9
        // for Steps, 255 at most for a colour channel. Reset is a button and takes no value.
        const char* shown;  // value_text after a good set
    } cases[] = {{"Amount", "42.5", true, "42.5"},   {"Amount", "100.5", false, ""},
                 {"Amount", "x", false, ""},         {"Steps", "9", true, "9"},
                 {"Steps", "2.5", false, ""},        {"Steps", "0", false, ""},
                 {"Skip", "on", true, "on"},         {"Skip", "maybe", false, ""},
                 {"8", "Copy", true, "1"},           {"8", "2", true, "2"},
                 {"8", "3", false, ""},              {"13", "1,2,3", true, "1,2,3"},
                 {"13", "1,2,300", false, ""},       {"Reset", "1", false, ""},
                 {"11", "a/b.txt", true, "a/b.txt"}};
    // The cases share one rig and run in order, so each good value is still in place when the bad
    // ones after it are tried.
    for (const Case& c : cases) {
        std::string error;
        const sparkhost::Control* ctl = rig.host.resolve(c.name, error);
        ASSERT_NE(ctl, nullptr) << c.name;
        bool ok = rig.host.set_value(*ctl, c.value, error);
        EXPECT_EQ(ok, c.ok) << c.name << "=" << c.value << " " << error;
        if (ok) {
            EXPECT_EQ(ctl->value_text(), c.shown) << c.name;
        } else {
            EXPECT_NE(error.find("control"), std::string::npos) << "error names the control: " << error;
        }
    }
    // The panel also shows that refused values changed nothing: Amount is still 42.5 after 100.5
    // and x, and Steps is still 9 after 2.5 and 0.
    std::string panel = rig.host.describe();
    for (const char* part : {"Page 0: TestInvert", "Amount: 42.5", "0=Invert 1=Copy 2=Previous", "Steps: 9",
                             "clip 0: Front", "(hidden)", "Amplitude: 0.0"})
        EXPECT_NE(panel.find(part), std::string::npos) << part << "\n" << panel;
}

TEST(HostSetup, SavedValuesComeBackAndBadLinesAreNamed) {
    kxtest::TempDir dir;
    const std::string setup = dir / "invert.setup";
    {
        Rig rig(8, 8, 8, 1);
        // The file is written during unload, when SparkUnInitialise calls sparkSaveSetup, so its
        // name must be set before that.
        rig.host.set_save_setup_file(setup);
        ASSERT_TRUE(rig.load()) << rig.error;
        std::string e;
        ASSERT_TRUE(rig.host.set_value(*rig.host.find(6, sparkhost::ControlKind::Float), "12.25", e));
        ASSERT_TRUE(rig.host.set_value(*rig.host.find(8, sparkhost::ControlKind::Pup), "2", e));
        ASSERT_TRUE(rig.host.set_value(*rig.host.find(11, sparkhost::ControlKind::String), "some file.txt", e));
        ASSERT_TRUE(rig.host.set_value(*rig.host.find(13, sparkhost::ControlKind::Color), "9,8,7", e));
        rig.host.unload();
        EXPECT_TRUE(rig.host.setup_problems().empty());
    }
    // The records live in the plug-in, which is unloaded in between: back to
    // the defaults, then the setup restores them.
    {
        Rig rig(8, 8, 8, 1);
        // Must come before load, because SparkInitialise calls sparkLoadSetup while the plug-in is
        // being loaded.
        rig.host.set_setup_file(setup);
        ASSERT_TRUE(rig.load()) << rig.error;
        EXPECT_TRUE(rig.host.setup_problems().empty());
        EXPECT_EQ(rig.host.find(6, sparkhost::ControlKind::Float)->value_text(), "12.25");
        EXPECT_EQ(rig.host.find(8, sparkhost::ControlKind::Pup)->value_text(), "2");
        EXPECT_EQ(rig.host.find(11, sparkhost::ControlKind::String)->value_text(), "some file.txt");
        EXPECT_EQ(rig.host.find(13, sparkhost::ControlKind::Color)->value_text(), "9,8,7");
    }
    ASSERT_TRUE(kxtest::write_file(setup, "6 Float 1\n# note\n77 Float 3\n6 Float abc\n"));
    Rig rig(8, 8, 8, 1);
    rig.host.set_setup_file(setup);
    // Bad lines do not make the load fail; they are only collected as problems.
    ASSERT_TRUE(rig.load()) << rig.error;
    ASSERT_EQ(rig.host.setup_problems().size(), 2u);
    // The comment line is counted too, so the numbers match what an editor shows.
    EXPECT_NE(rig.host.setup_problems()[0].find(setup + ":3"), std::string::npos) << rig.host.setup_problems()[0];
    EXPECT_NE(rig.host.setup_problems()[1].find(setup + ":4"), std::string::npos) << rig.host.setup_problems()[1];
}

TEST(HostScript, ConfirmsBrowserAndCurves) {
    kxtest::TempDir dir;
    const std::string script = dir / "script";
    // The answer to a confirm is given ahead of the push that will ask for it.
    ASSERT_TRUE(kxtest::write_file(script,
                                   "# the artist's session\n"
                                   "set Amount=50\n"
                                   "confirm no\n"
                                   "push Reset\n"));
    Rig rig(6, 4, 8, 2, 3);
    ASSERT_TRUE(rig.load()) << rig.error;
    std::string error;
    ASSERT_TRUE(rig.host.run_script(script, error)) << error;
    const sparkhost::Control* amount = rig.host.find(6, sparkhost::ControlKind::Float);
    EXPECT_EQ(amount->value_text(), "50") << "a confirm answered no leaves the value";
    // Exactly one: the set runs amount_changed, while the refused reset asks for no redraw.
    EXPECT_EQ(rig.host.draw_requests(), 1) << "the amount's callback asks for a redraw";

    // The path is likewise queued before the button that opens the browser. The file need not
    // exist, since the plug-in's callback only stores the path and sets its keys.
    ASSERT_TRUE(kxtest::write_file(script, "push Reset\nbrowse /keys/amount.txt\npush Load Keys\n"));
    ASSERT_TRUE(rig.host.run_script(script, error)) << error;
    EXPECT_EQ(amount->value_text(), "100") << "unscripted confirms say yes";
    EXPECT_EQ(rig.host.find(11, sparkhost::ControlKind::String)->value_text(), "/keys/amount.txt");

    // The browser's callback keyed the amount 100 at frame 1 and 0 at frame 3.
    EXPECT_FLOAT_EQ(sparkGetCurveValuef(1, 6, 0.0f), 100.0f);
    // Between keys the curve is a straight line: 2.5 is three quarters of the way from 1 to 3,
    // which leaves 25 of 100. Outside the keys the nearest one holds, as frames 0 and 9 show.
    EXPECT_FLOAT_EQ(sparkGetCurveValuef(1, 6, 2.5f), 25.0f);
    EXPECT_FLOAT_EQ(sparkGetCurveValuef(1, 6, 9.0f), 0.0f);
    EXPECT_FLOAT_EQ(sparkGetCurveValuef(0, 93, 1.0f), 0.0f) << "no keys: the record's value";
    // Frame 2 renders at half strength from the curve.
    ASSERT_TRUE(rig.render(2)) << rig.error;
    const auto& in = rig.host.input(0);
    const auto& out = rig.host.result();
    for (size_t i = 0; i < out.size(); ++i) {
        int v = in[i];
        // The same rounding as in the plug-in, halves away from zero: for v = 10 the step is
        // 117.5, taken to 118, and the result is 128.
        int want = v + static_cast<int>(std::lround((255 - 2 * v) * 0.5));
        ASSERT_EQ(out[i], want) << i;
    }

    struct Bad {
        const char* text;
        const char* says;
    } bads[] = {{"wave hello\n", ":1: unknown command"},
                {"\nset Amount\n", ":2: set takes NAME=VALUE"},
                {"set Nothing=1\n", "Nothing"},
                {"push Amount\n", "not a button"},
                {"confirm perhaps\n", "yes or no"}};
    for (const Bad& b : bads) {
        ASSERT_TRUE(kxtest::write_file(script, b.text));
        EXPECT_FALSE(rig.host.run_script(script, error)) << b.text;
        EXPECT_NE(error.find(b.says), std::string::npos) << error;
    }
}

TEST(HostFrames, RandomAccessHoldsTheClipEnds) {
    Rig rig(5, 3, 8, 1, 3);
    ASSERT_TRUE(rig.load()) << rig.error;
    std::string e;
    // In this mode the plug-in asks the host for the frame before the current one, which exercises
    // sparkGetFrame.
    ASSERT_TRUE(rig.host.set_value(*rig.host.find(8, sparkhost::ControlKind::Pup), "Previous", e));
    struct Case {
        // The second number is the clip frame expected in the result. Frame 1 asks for frame 0,
        // which lies before the clip, and gets frame 1 instead.
        int frame, shows;
    } cases[] = {{3, 2}, {2, 1}, {1, 1}};
    for (const Case& c : cases) {
        ASSERT_TRUE(rig.render(c.frame)) << rig.error;
        EXPECT_EQ(rig.host.result(), noise_frame(5, 3, 8, static_cast<uint32_t>(c.shows))) << "frame " << c.frame;
    }
    // The frame exists, so the 0 is due to the destination: the result's memory is not a
    // registered temporary buffer.
    EXPECT_EQ(sparkGetFrame(0, 1, rig.host.result().data()), 0) << "only temporary buffers take frames";
}

TEST(HostLoad, RefusesWhatIsNoPlugin) {
    kxtest::TempDir dir;
    const std::string junk = dir / "junk.spark_x86_64";
    ASSERT_TRUE(kxtest::write_file(junk, "not an object"));
    // One file exists but is no shared object, the other does not exist. Both must fail in the
    // same way, with the path in the message and nothing left loaded.
    for (const std::string& path : {junk, dir / "missing.spark_x86_64"}) {
        sparkhost::Host host;
        std::string error;
        EXPECT_FALSE(host.load(path, error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_FALSE(host.loaded());
    }
}

// The number is padded with zeros to the width of the run, and a longer number widens it rather
// than losing digits, as 123 does in a single hash. In a#b.##.tif the lone hash stays and the
// later run is filled. A name without hashes is returned unchanged.
TEST(HostNames, FrameNumbersFillTheHashRun) {
    struct Case {
        const char* pattern;
        int frame;
        const char* name;
    } cases[] = {{"in.####.tif", 7, "in.0007.tif"},
                 {"a#b.##.tif", 12, "a#b.12.tif"},
                 {"shot.#.tif", 123, "shot.123.tif"},
                 {"still.tif", 5, "still.tif"}};
    for (const Case& c : cases) EXPECT_EQ(sparkhost::frame_name(c.pattern, c.frame), c.name);
}

}  // namespace
