// Callback ends that need no loaded plug-in: title helpers, the amplitude
// import, messages with their pause, the help page's address and browser
// arguments, random frame access without a buffer, and the track decoding.
#include "KxCallbacks.h"
#include "KxPlugin.h"

#include "kxtest.h"
#include "sparkhost.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Calls the callback helpers and base classes directly and checks what reaches the host: messages,
// curve keys, redraws and pauses. Tests that expect messages put a PauseRecorder beside their
// Host, so that a pause is noted in g_pauses instead of being waited out. The help test starts a
// real script and polls for the file it writes. The last two tests use SourceKx and PluginKx
// objects without any plug-in around them.
std::vector<int> g_pauses;
void record_pause(int seconds) { g_pauses.push_back(seconds); }

// Replaces the message pause for the life of a test.
struct PauseRecorder {
    // Empties the shared list first, so each recorder starts from no pauses. The destructor puts
    // the old function back, which keeps the replacement from reaching other tests.
    PauseRecorder() {
        g_pauses.clear();
        old = kx_set_pause_function(record_pause);
    }
    ~PauseRecorder() { kx_set_pause_function(old); }
    KxPauseFunction old;
};

TEST(Callbacks, TitleHelpers) {
    struct Case {
        // The helpers share one signature, writing into the caller's buffer and returning a
        // string, so one table can cover all three.
        char* (*fn)(char*, const char*);
        const char* in;
        const char* out;
    } cases[] = {
        {strcpy_strip, "Gain  \n", "Gain"},
        {strcpy_strip, "   ", ""},
        {strcpy_strip, "a b", "a b"},
        {strcpy_addlock, "Gain", "Gain*"},
        {strcpy_addlock, "", "*"},
        {strcpy_dellock, "Gain**", "Gain"},
        {strcpy_dellock, "Gain* ", "Gain* "},  // a star followed by a blank stays
        {strcpy_dellock, "***", ""},
    };
    for (const Case& c : cases) {
        char buf[64];
        EXPECT_STREQ(c.fn(buf, c.in), c.out) << '"' << c.in << '"';
    }
}

// Writes each key as frame=value*10 and a blank, which is why the expected strings end in a blank.
// The cast drops any further decimals, so test values need at most one: -2.5 at frame 10 becomes
// "10=-25 ".
std::string keys_of(sparkhost::Host& host) {
    std::string s;
    for (auto [frame, value] : host.curve(0, 93)) s += std::to_string(static_cast<int>(frame)) + "=" +
                                                       std::to_string(static_cast<int>(value * 10)) + " ";
    return s;
}

TEST(Callbacks, AmplitudeFilesBecomeKeysOfControl93) {
    const std::string key1 = "\tKey 0\n\t\tFrame 1\n\t\tValue 0.5\n\t\tEnd\n";
    const std::string key2 = "\tKey 1\n\t\tFrame 10\n\t\tValue -2.5\n\t\tEnd\n";
    const std::string key3 = "\tKey 2\n\t\tFrame 20\n\t\tValue 1\n\t\tEnd\n";
    struct Case {
        const char* why;
        std::string text;  // null text: no file at all
        bool exists;
        std::string keys;     // frame=value*10 of every key set
        const char* message;  // shown to the artist, or null
    } cases[] = {
        {"three keys", "Channel Amplitude 1:\n\tSize 3\n" + key1 + key2 + key3, true, "1=5 10=-25 20=10 ", nullptr},
        {"size 3 but two records", "Channel Amplitude 1:\n\tSize 3\n" + key1 + key2, true, "1=5 10=-25 ", nullptr},
        {"size limits the keys", "Channel Amplitude 1:\n\tSize 1\n" + key1 + key2, true, "1=5 ", nullptr},
        {"negative size reads to the end", "Channel Amplitude 7:\n\tSize -1\n" + key1 + key2 + key3, true,
         "1=5 10=-25 20=10 ", nullptr},
        {"white space is free", "Channel Amplitude 1:   Size 1   Key 0 Frame 4 Value 3 End", true, "4=30 ", nullptr},
        {"a broken record ends the import", "Channel Amplitude 1:\n\tSize 3\n" + key1 + "\tKey 1\n\t\tFrame x\n" + key3,
         true, "1=5 ", nullptr},
        {"no header", key1, true, "", "Not a valid control file"},
        {"header without size", "Channel Amplitude 1:\n", true, "", "Not a valid control file"},
        {"missing file", "", false, "", "Unable to open file"},
    };
    kxtest::TempDir dir;
    for (const Case& c : cases) {
        // A new host and recorder for each case, so that keys, messages and pauses cannot carry
        // over from the one before.
        sparkhost::Host host;
        PauseRecorder pauses;
        // The cases share one path, so the last case's file is removed first. The missing-file
        // case depends on this.
        std::string path = dir / "amp.txt";
        ::unlink(path.c_str());
        if (c.exists) {
            ASSERT_TRUE(kxtest::write_file(path, c.text));
        }
        aiff_file_CB(path.c_str());
        EXPECT_EQ(keys_of(host), c.keys) << c.why;
        if (c.message) {
            // Fatal on failure, because the next line indexes the list.
            ASSERT_EQ(host.messages().size(), 1u) << c.why;
            EXPECT_EQ(host.messages()[0], c.message) << c.why;
            EXPECT_EQ(g_pauses, std::vector<int>{2}) << c.why;
        } else {
            EXPECT_TRUE(host.messages().empty()) << c.why;
            EXPECT_TRUE(g_pauses.empty()) << c.why;
        }
    }
}

TEST(Callbacks, PrintErrorShowsPausesAndCopiesToStandardError) {
    sparkhost::Host host;
    PauseRecorder pauses;
    // Read as a printf format, "% d" would be taken for a conversion and the text would come out
    // changed.
    char text[] = "50% done";  // the text is never a format
    testing::internal::CaptureStderr();
    PrintError(text);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0], "50% done");
    EXPECT_EQ(g_pauses, std::vector<int>{2});
    // The copy adds a prefix and a newline of its own, while the host gets the bare text.
    EXPECT_EQ(err, "SPARK_MESSAGE::\t50% done\n");
}

TEST(Callbacks, DefaultCBOutsideAPlugInOnlyRedraws) {
    sparkhost::Host host;
    SparkInfo info = host.info();
    EXPECT_EQ(DefaultCB(1, info), nullptr);
    EXPECT_EQ(OverlayCB(1, info), nullptr);
    // One redraw from each of the two calls.
    EXPECT_EQ(host.draw_requests(), 2);
}

// A browser that writes its arguments, one a line, then moves the file into
// place so that a reader never sees half of it.
std::string make_recorder(const kxtest::TempDir& dir, const std::string& out) {
    std::string script = dir / "browser.sh";
    // The script prints its own path first, so expected output starts with the browser's name. The
    // quoted "$@" keeps an argument containing blanks on a single line.
    kxtest::write_file(script, "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + out + ".tmp'\nmv '" + out + ".tmp' '" +
                                   out + "'\n");
    ::chmod(script.c_str(), 0755);
    return script;
}

// The browser runs in its own process, so its output may come after the call returns. This polls
// up to 500 times at 10 ms, about five seconds, then returns a text that makes the comparison fail
// readably.
std::string wait_for_file(const std::string& path) {
    for (int i = 0; i < 500; ++i) {
        if (::access(path.c_str(), F_OK) == 0) return kxtest::read_file(path);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "(browser never ran)";
}

TEST(Callbacks, HelpTopicAddressAndBrowserArguments) {
    kxtest::ScopedKxHome home;
    kxtest::TempDir dir;
    struct Case {
        const char* topic;
        const char* page;
    } cases[] = {
        {"drum.htm", "drum.htm"},
        {"drum", "drum.htm"},
        {"a.b.htm", "a.b.htm"},
        {".htm", ".htm.htm"},  // a topic that is only the extension keeps its dot
    };
    int i = 0;
    for (const Case& c : cases) {
        // A new name for each case, or the wait could be satisfied by the file of an earlier one.
        std::string out = dir / ("args" + std::to_string(i++));
        std::string browser = make_recorder(dir, out);
        ::setenv("KX_HELP_BROWSER", browser.c_str(), 1);
        ::setenv("DIR_KX", "/opt/kx dir", 1);
        ASSERT_EQ(display_help_topic(c.topic), 0) << c.topic;
        // The directory has a blank in it, so this also shows that the address arrives as one
        // argument and is not split.
        EXPECT_EQ(wait_for_file(out), browser + "\n-geometry\n+50+50\nfile:/opt/kx dir/dl/help/" + c.page + "\n")
            << c.topic;
    }
    ::setenv("KX_HELP_BROWSER", (dir / "no-such-browser").c_str(), 1);
    // The failure to start has to come back through the return value, since no browser is there to
    // write a file.
    EXPECT_EQ(display_help_topic("drum.htm"), 1) << "a browser that cannot start is a failure";
}

TEST(EffectBase, RandomFrameAccessWithoutATemporaryBuffer) {
    sparkhost::Host host;
    PauseRecorder pauses;
    SourceKx source;
    ImageKx* image = new ImageKx(4, 2);
    // GetValue takes the pointer by reference and could replace it, so the old one is kept for
    // comparison.
    ImageKx* before = image;
    image->Fill(1, 2, 3, 4);
    testing::internal::CaptureStderr();
    source.GetValue(3.5, image);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string text =
        "Random Frame Access requested via GetValue(), but no temp buf allocated. (DLRandom in .plugin?)\n";
    ASSERT_EQ(host.messages().size(), 1u);
    EXPECT_EQ(host.messages()[0], text);
    // The message already ends in a newline and printing adds another, so two are expected.
    EXPECT_EQ(err, "SPARK_MESSAGE::\t" + text + "\n");
    EXPECT_EQ(g_pauses, std::vector<int>{2});
    EXPECT_EQ(image, before);
    // Row 1, column 3 is the last pixel of the 4 by 2 image.
    EXPECT_EQ(image->rows[1][3].a, 4) << "the image is left as it was";
    delete image;
}

// Track fields pack a signed 8.8 value into two 15-bit channels: the low
// byte in the top of the first, the high byte in the second.
TEST(EffectBase, TrackDataDecodesSignedFixedPoint) {
    sparkhost::Host host;
    host.set_processors(3);
    // Three processors for three rows, so the decoding can be split into bands. The global is put
    // back to 1 at the end for the tests that follow.
    DLnumProc = 3;
    // Red and green make x, blue and alpha make y. In the second case red gives the low byte 0x80
    // and green the high byte 0x01: 0x0180 is 384, and 384 / 256 is 1.5. In the third, 0xffff is
    // -1 as a signed value, giving -1/256. Its green of 0x7fff also shows that the low seven bits
    // of a channel are ignored.
    struct Case {
        unsigned short r, g, b, a;
        float x, y;
    } cases[] = {
        {0, 0, 0, 0, 0.0f, 0.0f},
        {0x80 << 7, 0x01 << 7, 0, 0x7f << 7, 1.5f, 127.0f},          // 0x0180 and 0x7f00
        {0xff << 7, 0x7fff, 0, 0x80 << 7, -1.0f / 256, -128.0f},     // 0xffff and 0x8000
    };
    const int n = static_cast<int>(std::size(cases));
    ImageKx image(1, n);
    // The image is one pixel wide, so row i holds case i.
    for (int i = 0; i < n; ++i) image.rows[i][0] = {cases[i].r, cases[i].g, cases[i].b, cases[i].a};
    // No case expects 99, so a row that was never decoded shows up as a failure.
    std::vector<float> field(2 * n, 99.0f);
    PluginKx effect;
    // The effect only points at the image and the field, so both must outlive the MultiProcess
    // call.
    effect.track_image = &image;
    effect.track_data = field.data();
    effect.MultiProcess(&PluginKx::mp_ImgToTV, n);
    for (int i = 0; i < n; ++i) {
        EXPECT_FLOAT_EQ(field[2 * i], cases[i].x) << i;
        EXPECT_FLOAT_EQ(field[2 * i + 1], cases[i].y) << i;
    }
    EXPECT_EQ(lib_abort_render(&effect), 0);
    DLnumProc = 1;
}

}  // namespace
