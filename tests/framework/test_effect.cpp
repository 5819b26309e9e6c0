// The test effect driven through the stand-in host as an artist would: its
// controls changed on the panel, its buttons pushed, its frames rendered.
// What the effect sees comes back through its TestEffectReport.
#include "sparkhost.h"

#include "kxtest.h"

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using sparkhost::ControlKind;

// The same path is used twice: the host loads it, and the Rig constructor opens it again to look
// up the report function.
const std::string kPlugin = std::string(KX_BUILD_DIR) + "/tests/Kx-TestEffect.spark_x86_64";
constexpr int kWidth = 8, kHeight = 6, kFrames = 5;

// Frame k of the clip: every byte different, and different from frame to frame.
std::vector<uint8_t> clip_frame(int k) {
    std::vector<uint8_t> f(kWidth * kHeight * 3);
    // The cast wraps modulo 256. A frame is 8 * 6 * 3 = 144 bytes, fewer than 256, so no value
    // repeats within it: frame 3 starts at 120, reaches 255 at i = 135 and goes on from 0.
    for (size_t i = 0; i < f.size(); ++i) f[i] = static_cast<uint8_t>(k * 40 + i);
    return f;
}

// A freshly loaded effect with a five-frame clip, one per test or case. The ASSERTs in the void
// helpers leave just the helper, so after a failed set or touch the test body still runs on.
struct Rig {
    sparkhost::Host host;
    std::string error;
    const char* (*report)(const char*) = nullptr;

    explicit Rig(bool temp_buffer = true) {
        host.set_frame_size(kWidth, kHeight);
        host.set_depth(8);
        host.set_processors(3);
        std::vector<std::vector<uint8_t>> frames;
        for (int k = 1; k <= kFrames; ++k) frames.push_back(clip_frame(k));
        // Element 0 of the vector holds clip_frame(1) and the clip is numbered from 1, so host
        // frame k shows clip_frame(k), which the tests rely on when they compare results.
        host.set_clip(0, sparkhost::memory_clip(frames, 1));
        // The variable is set just for the load. The unset after it runs in either case, so a
        // later Rig in the same process does not inherit it.
        if (!temp_buffer) ::setenv("KX_TEST_NO_TEMP_BUFFER", "1", 1);
        bool loaded = host.load(kPlugin, error);
        ::unsetenv("KX_TEST_NO_TEMP_BUFFER");
        EXPECT_TRUE(loaded) << error;
        // The host keeps its handle to itself; a second open finds the same object.
        if (void* h = dlopen(kPlugin.c_str(), RTLD_NOW | RTLD_NOLOAD)) {
            // RTLD_NOLOAD succeeds only for an object already in memory and adds a reference,
            // which dlclose drops again. The pointer stays good for as long as the host keeps the
            // effect loaded.
            report = reinterpret_cast<const char* (*)(const char*)>(dlsym(h, "TestEffectReport"));
            dlclose(h);
        }
        EXPECT_NE(report, nullptr);
    }

    const sparkhost::Control& control(int n, ControlKind kind) {
        const sparkhost::Control* c = host.find(n, kind);
        EXPECT_NE(c, nullptr) << n;
        return *c;
    }
    // The cast is unchecked, so T must be the struct that belongs to the kind, for instance
    // SparkFloatStruct for both Float and UserFloat.
    template <class T>
    T* record(int n, ControlKind kind) {
        return static_cast<T*>(control(n, kind).record);
    }
    // Puts a value in ahead of a render. Names may be control numbers such as "34" or titles such
    // as "Fetch". Where a test checks how the effect reacts to a change, it uses touch instead.
    void set(const std::string& name, const std::string& value) {
        const sparkhost::Control* c = host.resolve(name, error);
        ASSERT_NE(c, nullptr) << error;
        ASSERT_TRUE(host.set_value(*c, value, error)) << error;
    }
    void touch(const std::string& name, const std::string& value) { ASSERT_TRUE(host.touch(name, value, error)) << error; }
    void push(const std::string& name) { ASSERT_TRUE(host.push(name, error)) << error; }
    void render(int frame) { ASSERT_TRUE(host.process(frame, error)) << error; }
    // The constructor's check on report is not fatal, so a missing function yields an empty string
    // here and the comparison fails instead of the process crashing.
    std::string seen(const char* what = "") { return report ? report(what) : ""; }
    // Counts lines, not occurrences, over the whole transcript of this Rig. Counts are therefore
    // cumulative: a second action that adds nothing leaves the number as it was.
    int lines_with(const std::string& text) {
        int n = 0;
        for (const std::string& line : host.transcript().lines()) n += line.find(text) != std::string::npos;
        return n;
    }
};

::testing::AssertionResult Has(const std::string& text, const std::string& part) {
    if (text.find(part) != std::string::npos) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "\"" << part << "\" not in \"" << text << "\"";
}

// The records are read straight after the load, with no touch or render before, so these are the
// values the effect starts with.
TEST(TestEffect, TableGeneratesThePageSlotsAndControlRecords) {
    Rig rig;
    auto* blend = rig.record<SparkFloatStruct>(27, ControlKind::Float);
    EXPECT_STREQ(blend->Title, "Blend: %.2f");
    EXPECT_FLOAT_EQ(blend->Max, 100.0f);
    EXPECT_FLOAT_EQ(blend->Increment, 0.1f);
    auto* res = rig.record<SparkPupStruct>(33, ControlKind::Pup);
    // Fatal, because Titles[8] below is the last of nine items and must not be read if the count
    // is smaller.
    ASSERT_EQ(res->Count, 9);
    EXPECT_STREQ(res->Titles[0], "FULL");
    EXPECT_STREQ(res->Titles[8], "1/32");
    EXPECT_EQ(rig.record<SparkBooleanStruct>(34, ControlKind::Boolean)->Value, 1) << "Auto Preview starts on";
    EXPECT_STREQ(rig.record<SparkPushStruct>(31, ControlKind::Push)->Title, "Help");
    EXPECT_STREQ(rig.record<SparkPushStruct>(32, ControlKind::Push)->Title, "Reset");
    auto* amp = rig.record<SparkFloatStruct>(93, ControlKind::UserFloat);
    EXPECT_STREQ(amp->Title, "Amplitude Import: %.1f");
    EXPECT_FLOAT_EQ(amp->Min, -1000.0f);
    EXPECT_EQ(amp->Callback, nullptr);
    EXPECT_STREQ(rig.record<SparkPushStruct>(114, ControlKind::Push)->Title, "Import Amplitude File");
    auto* label = rig.record<SparkStringStruct>(0, ControlKind::String);
    EXPECT_STREQ(label->Value, "1: Front");
    EXPECT_EQ(label->Flags, 16);
    // Both records of a position call back through the position's callback.
    EXPECT_EQ(rig.record<SparkFloatStruct>(7, ControlKind::Float)->Callback,
              rig.record<SparkFloatStruct>(8, ControlKind::Float)->Callback);
    EXPECT_EQ(rig.host.page_titles().at(3), "Import AIFF");
}

TEST(TestEffect, HostUnitsArriveInEffectUnits) {
    Rig rig;
    rig.set("9", "50");  // Radius, percent
    rig.set("7", "30");  // Centre X
    rig.set("8", "70");  // Centre Y
    rig.set("12", "Add");
    // The popup's two numberings differ by one: "Add" is 0 in the host's record, while the effect
    // reports mode 1 below.
    EXPECT_EQ(rig.record<SparkPupStruct>(12, ControlKind::Pup)->Value, 0) << "the first item is 0 in the host";
    rig.render(2);
    std::string s = rig.seen();
    EXPECT_TRUE(Has(s, "radius=0.5 radius_at=0.5"));
    EXPECT_TRUE(Has(s, "centre=0.3,0.7 centre_at=0.3,0.7"));
    EXPECT_TRUE(Has(s, "mode=1 mode_at=1"));
    EXPECT_TRUE(Has(s, "frame=2 frames=5 idle=0"));
    // The panel colour 255,128,0 widened from 8 to 15 bits by b << 7 | b >> 1: 255 gives 32640 +
    // 127 = 32767, and 128 gives 16384 + 64 = 16448.
    EXPECT_TRUE(Has(s, "tint=32767,16448,0,32767"));
    EXPECT_TRUE(Has(s, "label=hello"));
    // Six is kHeight. The host has three processors set, so the count checks the split into bands
    // as well as the total.
    EXPECT_TRUE(Has(s, "rows_once=6/6")) << "lib_mp_exec hands every row to exactly one band";
}

TEST(TestEffect, LockShowsTheValueAsTheRangeAndUnlockRestoresIt) {
    Rig rig;
    // 2.5 lies inside the normal range of 0 to 10, so finding it at both ends after locking shows
    // that the range was taken from the current value.
    rig.touch("6", "2.5");
    rig.touch("Lock", "on");
    auto* gain = rig.record<SparkFloatStruct>(6, ControlKind::Float);
    auto* cx = rig.record<SparkFloatStruct>(7, ControlKind::Float);
    auto* cy = rig.record<SparkFloatStruct>(8, ControlKind::Float);
    auto* mode = rig.record<SparkPupStruct>(12, ControlKind::Pup);
    EXPECT_FLOAT_EQ(gain->Min, 2.5f);
    EXPECT_FLOAT_EQ(gain->Max, 2.5f);
    EXPECT_FLOAT_EQ(cx->Min, 50.0f);
    EXPECT_FLOAT_EQ(cy->Max, 50.0f);
    // A popup has no minimum and maximum to close up, so its lock shows as a list cut to one item;
    // unlocking brings back three.
    EXPECT_EQ(mode->Count, 1);

    rig.touch("Lock", "off");
    EXPECT_FLOAT_EQ(gain->Min, 0.0f);
    EXPECT_FLOAT_EQ(gain->Max, 10.0f);
    // Unlocking restores the range but leaves the value where the user had put it.
    EXPECT_FLOAT_EQ(gain->Value, 2.5f);
    EXPECT_FLOAT_EQ(cx->Min, -100.0f);
    EXPECT_FLOAT_EQ(cx->Max, 200.0f);
    EXPECT_FLOAT_EQ(cy->Min, -50.0f);
    EXPECT_FLOAT_EQ(cy->Max, 150.0f);
    EXPECT_EQ(mode->Count, 3);
}

TEST(TestEffect, LockedCheckboxAndColourSnapBack) {
    Rig rig;
    rig.touch("Lock", "on");
    rig.touch("Green", "on");
    EXPECT_EQ(rig.record<SparkBooleanStruct>(15, ControlKind::Boolean)->Value, 0);
    rig.touch("17", "1,2,3");
    auto* tint = rig.record<SparkColorStruct>(17, ControlKind::Color);
    EXPECT_EQ(tint->Red, 255);
    EXPECT_EQ(tint->Green, 128);
    EXPECT_EQ(tint->Blue, 0);
    // The effect's cache follows what the host shows, not the refused change.
    EXPECT_EQ(rig.seen("cache"), "green=0 tint=32767,16448,0");

    // The same touch on Green now holds, which shows that the lock caused the refusal above and
    // not the checkbox itself.
    rig.touch("Lock", "off");
    rig.touch("Green", "on");
    EXPECT_EQ(rig.record<SparkBooleanStruct>(15, ControlKind::Boolean)->Value, 1);
}

TEST(TestEffect, GroupedCheckboxClearsTheOthers) {
    Rig rig;
    // Both other boxes are switched on first so that touching 14 has something to clear.
    rig.set("15", "on");
    rig.set("16", "on");
    rig.touch("14", "on");
    EXPECT_EQ(rig.record<SparkBooleanStruct>(14, ControlKind::Boolean)->Value, 1);
    EXPECT_EQ(rig.record<SparkBooleanStruct>(15, ControlKind::Boolean)->Value, 0);
    EXPECT_EQ(rig.record<SparkBooleanStruct>(16, ControlKind::Boolean)->Value, 0);
    EXPECT_EQ(rig.lines_with("SparkProcess"), 0) << "the group boxes do not notify";
}

TEST(TestEffect, DefaultCBRendersOnlyWithAutoPreviewAndArgumentOne) {
    Rig rig;
    const sparkhost::Control& gain = rig.control(6, ControlKind::Float);
    rig.render(1);
    void* out = rig.host.call_callback(gain, 1);
    EXPECT_EQ(out, rig.host.result().data()) << "a re-render hands back the result buffer";
    // Taken after the first callback, so the two calls below are counted on their own. Each
    // returns null, having rendered nothing, yet still asks for one redraw: draws + 1, then draws
    // + 2.
    int draws = rig.host.draw_requests();
    EXPECT_EQ(rig.host.call_callback(gain, 0), nullptr);
    EXPECT_EQ(rig.host.draw_requests(), draws + 1);
    rig.set("34", "off");
    EXPECT_EQ(rig.host.call_callback(gain, 1), nullptr);
    EXPECT_EQ(rig.host.draw_requests(), draws + 2);
}

TEST(TestEffect, BlendOfOneHundredGivesBackTheInput) {
    Rig rig;
    // Holding the effect on frame 1 makes its output differ from the input at frame 3; otherwise a
    // full blend back to the input could not be told from the effect's own picture.
    rig.set("23", "1");  // the effect shows frame 1 whatever the frame
    rig.render(3);
    EXPECT_EQ(rig.host.result(), clip_frame(1));
    rig.touch("Blend", "100");
    // No render call comes in between: the touch itself must replace the result, still at frame 3.
    EXPECT_EQ(rig.host.result(), clip_frame(3)) << "Blend1CB re-rendered through SparkProcess";
}

TEST(TestEffect, GetValueFetchesTheNearestFrame) {
    struct Case {
        const char* at;
        // 3.5 rules out truncation and 3.4 rules out rounding up throughout.
        int frame;
    } cases[] = {{"3.5", 4}, {"3.4", 3}};
    for (const Case& c : cases) {
        // A new Rig for each case starts with an empty transcript, so the count of one below
        // belongs to this case.
        Rig rig;
        rig.set("Fetch", c.at);
        rig.render(1);
        EXPECT_EQ(rig.lines_with("sparkGetFrame(0, " + std::to_string(c.frame) + ") = 1"), 1) << c.at;
        EXPECT_EQ(rig.host.result(), clip_frame(c.frame)) << c.at;
    }
}

TEST(TestEffect, TrackDataReadsFrameTwiceT) {
    Rig rig;
    rig.push("Track");
    rig.render(1);
    EXPECT_EQ(rig.lines_with("sparkGetFrame(0, 3) = 1"), 1);
    // Pixel (0, 0) of frame 3 as the import makes it, then decoded.
    std::vector<uint8_t> f = clip_frame(3);
    auto ch = [](uint8_t b) { return static_cast<unsigned>((b << 7) | (b >> 1)); };
    // Joins two 15-bit channels into a signed 16-bit number with 8 fraction bits. Frame 3 starts
    // 120, 121, 122: the first pair gives 0x7978 = 31096, and 31096 / 256 = 121.469 as %g prints
    // it.
    auto word = [](unsigned lo, unsigned hi) {
        return static_cast<int16_t>(static_cast<uint16_t>((lo >> 7) | (hi << 1))) / 256.0;
    };
    char expect[64];
    // The clip has three channels, so the fourth is the full value 0x7fff. Shifted left it is
    // 0xfffe, which absorbs the low byte 122 and reads as -2, giving -0.0078125.
    std::snprintf(expect, sizeof expect, "%g %g", word(ch(f[0]), ch(f[1])), word(ch(f[2]), 0x7fff));
    EXPECT_EQ(rig.seen("track"), expect);
}

// A browser that writes its arguments, one a line, then moves the file into
// place so that a reader never sees half of it.
std::string make_recorder(const kxtest::TempDir& dir, const std::string& out) {
    std::string script = dir / "browser.sh";
    // The shell's printf repeats its format for each argument, and "$0" puts the script's own path
    // on the first line. The paths sit inside single quotes, so out must not contain one.
    kxtest::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out + ".tmp'\nmv '" + out + ".tmp' '" +
                                   out + "'\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

TEST(TestEffect, HelpStartsTheBrowserWithItsArguments) {
    kxtest::ScopedKxHome home;
    kxtest::TempDir dir;
    std::string out = dir / "args";
    std::string browser = make_recorder(dir, out);
    ::setenv("KX_HELP_BROWSER", browser.c_str(), 1);
    const char* kx = std::getenv("DIR_KX");
    ASSERT_NE(kx, nullptr);
    Rig rig;
    rig.push("Help");
    std::string args = "(browser never ran)";
    // The browser is a separate process that may still be running when push returns, so this polls
    // for up to 500 * 10 ms = 5 seconds.
    for (int i = 0; i < 500 && ::access(out.c_str(), F_OK) != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (::access(out.c_str(), F_OK) == 0) args = kxtest::read_file(out);
    EXPECT_EQ(args, browser + "\n-geometry\n+50+50\nfile:" + std::string(kx) + "/dl/help/testeffect.htm\n");
    EXPECT_TRUE(rig.host.errors().empty());

    ::setenv("KX_HELP_BROWSER", (dir / "missing-browser").c_str(), 1);
    rig.push("Help");
    ASSERT_EQ(rig.host.errors().size(), 1u);
    EXPECT_EQ(rig.host.errors()[0], "Error in opening help file (failed to spawn netscape process)");
}

TEST(TestEffect, ImportAmplitudeFileButton) {
    kxtest::TempDir dir;
    std::string good = dir / "two.txt";
    // The file states Size 3 but holds two keys, and two curve keys are what the import must set.
    kxtest::write_file(good,
                       "Channel Amplitude 1:\n\tSize 3\n"
                       "\tKey 0\n\t\tFrame 5\n\t\tValue 0.25\n\t\tEnd\n"
                       "\tKey 1\n\t\tFrame 9\n\t\tValue 4\n\t\tEnd\n");
    std::string bad = dir / "bad.txt";
    kxtest::write_file(bad, "Amplitude of channel one\n");
    Rig rig;
    rig.host.set_working_dir(dir.path());
    // Queued before the push, because the file browser opens during the push and takes its answer
    // from here.
    rig.host.queue_browse_path(good);
    rig.push("Import Amplitude File");
    EXPECT_EQ(rig.lines_with("sparkFileBrowserDisplay(\"" + dir.path() + "\", \"\")"), 1);
    EXPECT_EQ(rig.lines_with("sparkSetCurveKey(0, 93, "), 2);
    auto& keys = rig.host.curve(0, 93);
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_FLOAT_EQ(keys.at(5.0f), 0.25f);
    EXPECT_FLOAT_EQ(keys.at(9.0f), 4.0f);

    rig.host.queue_browse_path(bad);
    rig.push("Import Amplitude File");
    // Still the two keys from the good file: the rejected one adds none and reports through a
    // message instead.
    EXPECT_EQ(rig.lines_with("sparkSetCurveKey(0, 93, "), 2);
    ASSERT_FALSE(rig.host.messages().empty());
    EXPECT_EQ(rig.host.messages().back(), "Not a valid control file");
}

}  // namespace
