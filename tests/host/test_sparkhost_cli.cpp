// The sparkhost program as a user meets it: file names kept in every
// spelling, formats chosen by name, controls named as the panel shows them,
// --set as the artist's change and --setup as a setup load, frames fetched
// on demand, failures that end the run, and a home that keeps everything.
// Clips are made by ImageMagick from numpy frames; real plug-ins and a real
// orvisk on a free loopback port.
#include "kxtest.h"
#include "plugintest.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

namespace {

const std::string kProgram = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
const std::string kInvert = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";
const std::string kOrvisk = std::string(KX_BUILD_DIR) + "/bin/orvisk";
std::string plugin(const std::string& name) { return std::string(KX_BUILD_DIR) + "/plugins/Kx-" + name + ".spark_x86_64"; }

// make DIR STEM EXT FRAMES W H [xyc]: STEM.NNNN.EXT, frame f a flat level
// 30 f plus a gentle gradient, through a PPM and ImageMagick; with xyc the
// rows and channels differ as well, so that a flip or a channel swap shows.
// mean FILE...: the mean of each file's pixels, one a line.
// diff A B [inverted]: the largest difference of A's 8-bit samples from B's
// (or from 255 less B's), both read by ImageMagick in their stated line order.
const char* const kFrames = R"PY(
import subprocess, sys
import numpy as np
def pixels(p):
    # Our TIFFs state their line order (row 0 at the bottom) in the file.
    ppm = subprocess.run(['convert', p, '-auto-orient', '-depth', '8', 'ppm:-'], check=True,
                         capture_output=True).stdout
    magic, w, h, top, data = ppm.split(maxsplit=4)
    return np.frombuffer(data, np.uint8).reshape(int(h), int(w), 3).astype(int)
if sys.argv[1] == 'make':
    d, stem, ext, frames, w, h = sys.argv[2], sys.argv[3], sys.argv[4], int(sys.argv[5]), int(sys.argv[6]), int(sys.argv[7])
    xyc = sys.argv[8:] == ['xyc']
    for f in range(1, frames + 1):
        x = np.arange(w)[None, :, None] * 40 // max(1, w - 1)
        y = np.arange(h)[:, None, None] * 60 // max(1, h - 1) if xyc else 0
        c = np.arange(3)[None, None, :] * 50 if xyc else 0
        a = np.broadcast_to(np.clip(20 + 8 * f + x + y + c, 0, 255), (h, w, 3)).astype(np.uint8)
        ppm = '%s/%s.%04d.ppm' % (d, stem, f)
        open(ppm, 'wb').write(b'P6 %d %d 255\n' % (w, h) + a.tobytes())
        fmt = {'cin': 'CIN:', 'jpeg': 'JPEG:', 'JPG': 'JPEG:', 'TIF': 'TIFF:', 'tiff': 'TIFF:'}.get(ext, '')
        subprocess.run(['convert', ppm, '-depth', '8', fmt + '%s/%s.%04d.%s' % (d, stem, f, ext)], check=True)
elif sys.argv[1] == 'diff':
    a, b = pixels(sys.argv[2]), pixels(sys.argv[3])
    if sys.argv[4:] == ['inverted']:
        b = 255 - b
    print(np.abs(a - b).max() if a.shape == b.shape else 999)
else:
    for p in sys.argv[2:]:
        out = subprocess.run(['convert', p, '-format', '%[fx:mean*255]', 'info:'], check=True,
                             capture_output=True, text=True).stdout
        print(out.strip())
)PY";

class SparkhostCli : public ::testing::Test {
public:
    void SetUp() override {
        if (!kxtest::have_program("convert")) GTEST_SKIP() << "ImageMagick is not installed";
        ASSERT_TRUE(kxtest::write_file(dir() / "frames.py", kFrames));
    }
    const kxtest::TempDir& dir() const { return home.dir(); }
    void make(const std::string& stem, const std::string& ext, int frames, int w = 24, int h = 16,
              const std::string& pattern = "") {
        std::vector<std::string> argv = {KX_PYTHON, dir() / "frames.py", "make", dir().path(), stem, ext,
                                         std::to_string(frames), std::to_string(w), std::to_string(h)};
        if (!pattern.empty()) argv.push_back(pattern);
        auto r = kxtest::run(argv, true);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // The largest sample difference between two files (-1 when they could
    // not be read); `inverted` compares a with 255 less b.
    int max_difference(const std::string& a, const std::string& b, bool inverted = false) {
        std::vector<std::string> argv = {KX_PYTHON, dir() / "frames.py", "diff", dir() / a, dir() / b};
        if (inverted) argv.push_back("inverted");
        auto r = kxtest::run(argv);
        return r.status == 0 && !r.output.empty() ? std::atoi(r.output.c_str()) : -1;
    }
    // The first bytes of a file, as many as `magic` has.
    bool starts_with(const std::string& name, const std::string& magic) const {
        std::string bytes = kxtest::read_file(dir() / name);
        return bytes.compare(0, magic.size(), magic) == 0;
    }
    std::vector<double> means(const std::vector<std::string>& files) {
        std::vector<std::string> argv = {KX_PYTHON, dir() / "frames.py", "mean"};
        argv.insert(argv.end(), files.begin(), files.end());
        auto r = kxtest::run(argv);
        std::vector<double> out;
        size_t at = 0;
        while (at < r.output.size()) {
            size_t nl = r.output.find('\n', at);
            out.push_back(std::atof(r.output.substr(at, nl - at).c_str()));
            at = nl == std::string::npos ? r.output.size() : nl + 1;
        }
        return out;
    }
    kxtest::CommandResult sparkhost(const std::string& plug, std::vector<std::string> args) {
        args.insert(args.begin(), {kProgram, plug});
        return kxtest::run(args, true);
    }
    bool exists(const std::string& name) const { return access((dir() / name).c_str(), F_OK) == 0; }
    kxtest::ScopedKxHome home;
};

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

struct Case {
    const char* why;
    std::string plugin;
    std::vector<std::string> args;
    int status;
    std::string says;                // in the output
    std::vector<std::string> made;   // files that must be there afterwards
    std::vector<std::string> absent; // files that must not
};

void run_cases(SparkhostCli& t, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.why);
        auto r = t.sparkhost(c.plugin, c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << "wanted \"" << c.says << "\" in:\n" << r.output;
        for (const std::string& f : c.made) EXPECT_TRUE(t.exists(f)) << f << " was not written\n" << r.output;
        for (const std::string& f : c.absent) EXPECT_FALSE(t.exists(f)) << f << " was written\n" << r.output;
    }
}

TEST_F(SparkhostCli, FileNamesAreKeptAndEveryFormatIsReachable) {
    for (const char* ext : {"tiff", "TIF", "jpeg", "JPG"}) make(std::string("in_") + ext, ext, 2, 24, 16, "xyc");
    const std::string d = dir().path() + "/";
    std::vector<Case> cases = {
        {".tiff in and out", kInvert, {"--clip", "0=" + d + "in_tiff.####.tiff", "--out", d + "o1.####.tiff", "--frames", "1-2"}, 0, "", {"o1.0001.tiff", "o1.0002.tiff"}, {"o1.0001.tif"}},
        {"upper-case .TIF", kInvert, {"--clip", "0=" + d + "in_TIF.####.TIF", "--out", d + "o2.####.TIF"}, 0, "", {"o2.0001.TIF"}, {"o2.0001.tif"}},
        {".jpeg and .JPG", kInvert, {"--clip", "0=" + d + "in_jpeg.####.jpeg", "--out", d + "o3.####.JPG"}, 0, "", {"o3.0001.JPG"}, {"o3.0001.jpg"}},
        {"Cineon written", kInvert, {"--clip", "0=" + d + "in_tiff.####.tiff", "--out", d + "o4.####.cin"}, 0, "", {"o4.0001.cin"}, {"o40001"}},
        {"Cineon read back", kInvert, {"--clip", "0=" + d + "o4.####.cin", "--out", d + "o5.####.tif"}, 0, "", {"o5.0001.tif"}, {}},
        {"Vertigo by --format", kInvert, {"--clip", "0=" + d + "in_tiff.####.tiff", "--format", "vertigo", "--out", d + "v.####.pic"}, 0, "", {"v.0001.pic"}, {}},
        {"Vertigo read back", kInvert, {"--format", "Vertigo", "--clip", "0=" + d + "v.####.pic", "--out", d + "o6.####.tif"}, 0, "", {"o6.0001.tif"}, {}},
        {"Targa by its name", kInvert, {"--clip", "0=" + d + "in_tiff.####.tiff", "--format", "targa", "--out", d + "t.####.tga"}, 0, "", {"t.0001.tga"}, {}},
        {"SGI by its name", kInvert, {"--clip", "0=" + d + "in_tiff.####.tiff", "--format", "SGI", "--out", d + "s.####.img"}, 0, "", {"s.0001.img"}, {}},
        {"SGI read back", kInvert, {"--format", "sgi", "--clip", "0=" + d + "s.####.img", "--out", d + "o9.####.tif"}, 0, "", {"o9.0001.tif"}, {}},
        {".pic is two formats", kInvert, {"--clip", "0=" + d + "in_tiff.####.tiff", "--out", d + "p.####.pic"}, 2, "softimage or vertigo; choose one with --format", {}, {"p.0001.pic"}},
        {"unknown extension", kInvert, {"--clip", "0=" + d + "in_tiff.####.tiff", "--out", d + "o7.####.png"}, 2, "names no image format (or give --format NAME); formats: tiff (.tif .tiff), jpeg (.jpg .jpeg)", {}, {"o7.0001.png"}},
        {"unknown clip extension", kInvert, {"--clip", "0=" + d + "in_tiff.####.png", "--out", d + "o10.####.tif"}, 2, "in_tiff.0001.png: the extension .png names no image format", {}, {"o10.0001.tif"}},
        {"unknown --format", kInvert, {"--format", "webp", "--out", d + "o8.####.tif"}, 2, "no image format \"webp\"", {}, {}},
        {"missing output folder", kInvert, {"--clip", "0=" + d + "in_tiff.####.tiff", "--out", d + "none/o.####.tif", "--transcript", d + "t1"}, 2, "the folder " + d + "none does not exist", {}, {}},
    };
    run_cases(*this, cases);
    // Refused before the transcript was made.
    EXPECT_FALSE(exists("t1"));
    // Each file is of the format its name or --format chose, whatever it is
    // called.
    const std::string tiff_le("II*\0", 4), tiff_be("MM\0*", 4);
    for (const char* name : {"o1.0001.tiff", "o1.0002.tiff", "o2.0001.TIF", "o5.0001.tif", "o6.0001.tif"})
        EXPECT_TRUE(starts_with(name, tiff_le) || starts_with(name, tiff_be)) << name << " is no TIFF";
    EXPECT_TRUE(starts_with("o3.0001.JPG", "\xff\xd8\xff")) << "o3.0001.JPG is no JPEG";
    EXPECT_TRUE(starts_with("o4.0001.cin", "\x80\x2a\x5f\xd7")) << "o4.0001.cin is no Cineon file";
    EXPECT_TRUE(starts_with("v.0001.pic", std::string("\0\0\x01\xca", 4))) << "v.0001.pic is no Vertigo file";
    EXPECT_TRUE(starts_with("s.0001.img", "\x01\xda")) << "s.0001.img is no SGI file";
    EXPECT_EQ(kxtest::run({"identify", "-format", "%m", dir() / "t.0001.tga"}).output, "TGA") << "t.0001.tga";
    // The inversion really ran on the files of each spelling, and Cineon and
    // Vertigo hand every sample back as written: inverted twice, through
    // either, the clip comes back to the last bit.
    EXPECT_EQ(max_difference("o1.0001.tiff", "in_tiff.0001.tiff", true), 0);
    EXPECT_EQ(max_difference("o1.0002.tiff", "in_tiff.0002.tiff", true), 0);
    EXPECT_EQ(max_difference("o2.0001.TIF", "in_TIF.0001.TIF", true), 0);
    EXPECT_EQ(max_difference("o5.0001.tif", "in_tiff.0001.tiff"), 0) << "through Cineon";
    EXPECT_EQ(max_difference("o6.0001.tif", "in_tiff.0001.tiff"), 0) << "through Vertigo";
    EXPECT_EQ(max_difference("o9.0001.tif", "in_tiff.0001.tiff"), 0) << "through SGI";
    const int jpeg = max_difference("o3.0001.JPG", "in_jpeg.0001.jpeg", true);
    EXPECT_GE(jpeg, 0);
    EXPECT_LE(jpeg, 8) << "JPEG";
}

// The overlay written over the result, or a clip given twice, would lose
// one of them without a word: refused before anything is written, naming
// both options.
TEST_F(SparkhostCli, OneFileWrittenTwiceOrOneClipOrOptionGivenTwiceIsRefused) {
    make("a", "tif", 3);
    make("b", "tif", 3);
    make("ten", "tif", 10);  // every file of a 10-frame range: a missing one is told first
    const std::string d = dir().path() + "/", a = "0=" + d + "a.####.tif";
    const std::string wendrake = plugin("Wendrake");
    std::vector<Case> cases = {
        {"one pattern for both", wendrake, {"--clip", a, "--out", d + "y.####.tif", "--overlay", d + "y.####.tif"}, 2, "--overlay " + d + "y.####.tif would write " + d + "y.0001.tif, which --out " + d + "y.####.tif writes at frame 1", {}, {"y.0001.tif"}},
        {"the folder spelt another way", wendrake, {"--clip", a, "--out", d + "y.####.tif", "--overlay", d + "./y.####.tif", "--frames", "2-3"}, 2, "which --out " + d + "y.####.tif writes at frame 2", {}, {"y.0002.tif"}},
        {"one frame of the results", wendrake, {"--clip", a, "--out", d + "y.####.tif", "--overlay", d + "y.0003.tif", "--frames", "1-3"}, 2, "which --out " + d + "y.####.tif writes at frame 3", {}, {"y.0001.tif", "y.0003.tif"}},
        {"a file that is there", wendrake, {"--clip", a, "--out", d + "a.0002.tif", "--overlay", d + "./a.0002.tif", "--frames", "2"}, 2, "which --out " + d + "a.0002.tif writes at frame 2", {}, {}},
        // Different names at frame 1 (y.01, y.1), the same at frame 10.
        {"the same file only at the last frame", wendrake, {"--clip", "0=" + d + "ten.####.tif", "--out", d + "y.##.tif", "--overlay", d + "y.#.tif", "--frames", "1-10"}, 2, "--overlay " + d + "y.#.tif would write " + d + "y.10.tif, which --out " + d + "y.##.tif writes at frame 10", {}, {"y.01.tif", "y.1.tif"}},
        {"two files", wendrake, {"--clip", a, "--out", d + "y.####.tif", "--overlay", d + "o.####.tif", "--frames", "1-2"}, 0, "", {"y.0002.tif", "o.0002.tif"}, {}},
        {"clip 0 twice", wendrake, {"--clip", a, "--clip", "0=" + d + "b.####.tif", "--out", d + "z.####.tif"}, 2, "--clip 0=" + d + "b.####.tif: clip 0 is already given (--clip " + a + ")", {}, {"z.0001.tif"}},
        // An option of one value given again would replace the first silently.
        {"frames twice", wendrake, {"--clip", a, "--out", d + "z.####.tif", "--frames", "1", "--frames", "2-3"}, 2, "--frames 2-3: --frames is already given (--frames 1)", {}, {"z.0001.tif", "z.0002.tif"}},
        {"procs twice", wendrake, {"--clip", a, "--out", d + "z.####.tif", "--procs", "2", "--procs", "1"}, 2, "--procs 1: --procs is already given (--procs 2)", {}, {"z.0001.tif"}},
        // Blanks around a frame number are taken on either side, as around a --set value.
        {"blank before", wendrake, {"--clip", a, "--out", d + "f.####.tif", "--frames", " 2"}, 0, "", {"f.0002.tif"}, {"f.0001.tif"}},
        {"blank after", wendrake, {"--clip", a, "--out", d + "g.####.tif", "--frames", "2 "}, 0, "", {"g.0002.tif"}, {"g.0001.tif"}},
        {"blanks in a range", wendrake, {"--clip", a, "--out", d + "h.####.tif", "--frames", "2 - 3 "}, 0, "", {"h.0002.tif", "h.0003.tif"}, {"h.0001.tif"}},
        {"blanks only", wendrake, {"--clip", a, "--out", d + "z.####.tif", "--frames", "  "}, 2, "--frames   : expected A-B", {}, {"z.0001.tif"}},
    };
    const std::string input = kxtest::read_file(dir() / "a.0002.tif");
    run_cases(*this, cases);
    EXPECT_TRUE(kxtest::read_file(dir() / "a.0002.tif") == input) << "a.0002.tif was written";
}

// The transcript, the GL log and the saved setup are written all through a
// run: aimed at an input, at a file --out or --overlay writes at any frame
// of the range, or at one another, each is refused before anything is
// written, and a run refused for any reason leaves them as they were.
TEST_F(SparkhostCli, SideOutputsNeverLandOnTheRunsOtherFiles) {
    make("c", "tif", 3);
    const std::string d = dir().path() + "/";
    ASSERT_TRUE(kxtest::write_file(d + "pen.script", "set 27=0\n"));
    ASSERT_TRUE(kxtest::write_file(d + "keep.setup", "9 Float 20\n"));
    const std::vector<std::string> run = {"--clip", "0=" + d + "c.####.tif", "--out", d + "y.####.tif", "--overlay",
                                          d + "ov.####.tif", "--frames", "1-3", "--script", d + "pen.script",
                                          "--setup", d + "keep.setup"};
    struct Target {
        const char* why;
        std::string path, says;
    } targets[] = {
        {"an input frame", d + "c.0002.tif", "would write over a file of clip 0 (" + d + "c.####.tif)"},
        {"an input frame spelt another way", d + "./c.0003.tif", "a file of clip 0"},
        {"the script", d + "pen.script", "would write over the script"},
        {"a result of a later frame", d + "y.0003.tif", "the file --out " + d + "y.####.tif writes at frame 3"},
        {"an overlay", d + "ov.0002.tif", "the file --overlay " + d + "ov.####.tif writes at frame 2"},
    };
    const std::string before = kxtest::read_file(d + "c.0002.tif");
    for (const char* side : {"--transcript", "--gl-log", "--save-setup"})
        for (const Target& t : targets) {
            SCOPED_TRACE(std::string(side) + " over " + t.why);
            const std::string was = kxtest::read_file(t.path);
            std::vector<std::string> args = run;
            args.insert(args.end(), {side, t.path});
            auto r = sparkhost(plugin("Wendrake"), args);
            EXPECT_EQ(r.status, 2) << r.output;
            EXPECT_NE(r.output.find(std::string(side) + " " + t.path + " would write over"), std::string::npos) << r.output;
            EXPECT_NE(r.output.find(t.says), std::string::npos) << r.output;
            EXPECT_TRUE(kxtest::read_file(t.path) == was) << t.path << " was written";
            EXPECT_FALSE(exists("y.0001.tif")) << "a frame was rendered";
        }
    // Two side outputs on one file, and a setup saved over the one loaded
    // (read whole before it is saved), which is no clash.
    auto r = sparkhost(plugin("Wendrake"), joined(run, {"--transcript", d + "t.txt", "--gl-log", d + "./t.txt"}));
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("--gl-log " + d + "./t.txt would write over the file --transcript writes"), std::string::npos) << r.output;
    EXPECT_FALSE(exists("t.txt"));
    r = sparkhost(plugin("Wendrake"), joined(run, {"--transcript", d + "t.txt", "--save-setup", d + "keep.setup", "--set", "Speed=30"}));
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(kxtest::read_file(d + "keep.setup").find("9 Float 30\n"), std::string::npos);
    // The transcript of an accepted run holds the calls made before it was opened.
    EXPECT_NE(kxtest::read_file(d + "t.txt").find("> SparkInitialise"), std::string::npos);
    EXPECT_TRUE(kxtest::read_file(d + "c.0002.tif") == before);

    // Refused before the plug-in is loaded, or after, side outputs that exist
    // are left as they were and none is made.
    for (const char* name : {"t.old", "g.old", "s.old"}) ASSERT_TRUE(kxtest::write_file(d + name, "kept\n"));
    const std::vector<std::string> sides = {"--transcript", d + "t.old", "--gl-log", d + "g.old", "--save-setup", d + "s.old"};
    const std::vector<std::string> fresh = {"--transcript", d + "t.new", "--gl-log", d + "g.new", "--save-setup", d + "s.new"};
    struct Refusal {
        const char* why;
        std::vector<std::string> args;
        std::string says;
    } refusals[] = {
        {"overlay over the results", {"--clip", "0=" + d + "c.####.tif", "--out", d + "z.####.tif", "--overlay", d + "z.####.tif"}, "give the overlay a name of its own"},
        {"a value out of range", {"--clip", "0=" + d + "c.####.tif", "--set", "Speed=5000"}, "5000 is outside"},
        {"a clip the effect does not take", {"--clip", "0=" + d + "c.####.tif", "--clip", "3=" + d + "c.####.tif"}, "--clip 3="},
        {"results over inputs a later frame reads", {"--clip", "0=" + d + "c.0002.tif", "--out", d + "c.####.tif", "--frames", "1-3"}, "that a later frame reads"},
    };
    for (const Refusal& c : refusals)
        for (const auto& named : {sides, fresh}) {
            SCOPED_TRACE(std::string(c.why) + (named == sides ? ", files there" : ", new files"));
            auto refused = sparkhost(plugin("Wendrake"), joined(c.args, named));
            EXPECT_EQ(refused.status, 2) << refused.output;
            EXPECT_NE(refused.output.find(c.says), std::string::npos) << refused.output;
            for (const char* name : {"t.old", "g.old", "s.old"})
                EXPECT_EQ(kxtest::read_file(d + name), "kept\n") << name;
            for (const char* name : {"t.new", "g.new", "s.new"}) EXPECT_FALSE(exists(name)) << name;
        }

    // A setup that cannot be saved fails the run, with or without frames.
    r = sparkhost(plugin("Wendrake"), {"--list", "--save-setup", "/nonexistent/x.setup"});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find("--save-setup /nonexistent/x.setup: the folder /nonexistent does not exist"), std::string::npos) << r.output;
    ASSERT_EQ(mkdir((d + "ro").c_str(), 0755), 0);
    ASSERT_TRUE(kxtest::write_file(d + "ro/x.setup", "kept\n"));
    ASSERT_EQ(chmod((d + "ro/x.setup").c_str(), 0444), 0);
    if (access((d + "ro/x.setup").c_str(), W_OK) != 0) {  // not as root
        r = sparkhost(plugin("Wendrake"), {"--list", "--save-setup", d + "ro/x.setup"});
        EXPECT_EQ(r.status, 1) << r.output;
        EXPECT_NE(r.output.find(d + "ro/x.setup: cannot write the setup"), std::string::npos) << r.output;
    }
    // A name shaped like a frame that no frame of the run reads is no input.
    r = sparkhost(plugin("Wendrake"), {"--clip", "0=" + d + "c.####.tif", "--frames", "1-3", "--gl-log", d + "c.0004.tif"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(exists("c.0004.tif"));
}

TEST_F(SparkhostCli, ControlsAreNamedAsThePanelShowsThem) {
    make("in", "tif", 3);
    const std::string clip = "0=" + dir() / "in.####.tif";
    ASSERT_TRUE(kxtest::write_file(dir() / "speed.setup", "9 Float 5000\n"));
    ASSERT_TRUE(kxtest::write_file(dir() / "fade.setup", "15 Float 0.1\n"));
    std::vector<Case> cases = {
        {"list item by its text", plugin("Lumbrel"), {"--set", "Shape=Poly", "--list"}, 0, "6 Pup       Shape: Polygon", {}, {}},
        {"list by its title", plugin("Wendrake"), {"--set", "Sample=2", "--list"}, 0, "Sample: 16 Samples", {}, {}},
        // An item is named by the number its text starts with as a word
        // ("16 Samples", not "1 Sample"), or by its number; a number that is
        // one item's number and another's text is refused naming both.
        {"item by its number as text", plugin("Wendrake"), {"--set", "Sample=16", "--list"}, 0, "11 Pup       Sample: 16 Samples ", {}, {}},
        {"item by the number it starts with", plugin("Wendrake"), {"--set", "Sample=4", "--list"}, 0, "11 Pup       Sample: 4 Samples ", {}, {}},
        {"item number that is another's text", plugin("Wendrake"), {"--set", "Sample=1"}, 2, "\"1\" is item 1 (4 Samples) by its number and item 0 (1 Sample) by its text", {}, {}},
        {"item by its whole text", plugin("Wendrake"), {"--set", "Sample=1 sample", "--list"}, 0, "11 Pup       Sample: 1 Sample ", {}, {}},
        // Every spelling of a number is that number.
        {"1.0 is 1", plugin("Wendrake"), {"--set", "Sample=1.0"}, 2, "\"1.0\" is item 1 (4 Samples) by its number and item 0 (1 Sample) by its text", {}, {}},
        {"+1 is 1", plugin("Wendrake"), {"--set", "Sample=+1"}, 2, "\"+1\" is item 1 (4 Samples) by its number and item 0 (1 Sample) by its text", {}, {}},
        {"04 is 4", plugin("Wendrake"), {"--set", "Sample=04", "--list"}, 0, "11 Pup       Sample: 4 Samples ", {}, {}},
        {"16.0 is 16", plugin("Wendrake"), {"--set", "Sample=16.0", "--list"}, 0, "11 Pup       Sample: 16 Samples ", {}, {}},
        {"2e0 is item 2", plugin("Wendrake"), {"--set", "Sample=2e0", "--list"}, 0, "11 Pup       Sample: 16 Samples ", {}, {}},
        {"a number no item is", plugin("Wendrake"), {"--set", "Sample=1.5"}, 2, "item 1.5 is not in the list", {}, {}},
        // Numbers are decimal: 0x10 is no 16, neither item 16 Samples nor
        // a speed; -0 is 0.
        {"hexadecimal names no item", plugin("Wendrake"), {"--set", "Sample=0x10"}, 2, "(Sample): \"0x10\" is not an item of the list", {}, {}},
        {"hexadecimal is no number", plugin("Wendrake"), {"--set", "Speed=0x10"}, 2, "(Speed): \"0x10\" is not a number", {}, {}},
        {"-0 is 0", plugin("Wendrake"), {"--set", "Speed=-0", "--list"}, 0, "9 Float     Speed: 0.00 ", {}, {}},
        {"blanks around a number", plugin("Wendrake"), {"--set", "Speed= -1.5e1 ", "--list"}, 0, "9 Float     Speed: -15.00 ", {}, {}},
        // An item copied whole from --list, its list's title and all, is
        // that item, not every item it starts.
        {"an item as --list prints it", plugin("Quolt"), {"--set", "Type=3", "--set", "Type=Type: Direct", "--list"}, 0, "7 Pup       Type: Direct ", {}, {}},
        {"an item that starts another", plugin("Quolt"), {"--set", "Image=Image: NTSC Fields", "--list"}, 0, "8 Pup       Image: NTSC Fields ", {}, {}},
        {"an item that starts another, without its title", plugin("Quolt"), {"--set", "Image=ntsc fields", "--list"}, 0, "8 Pup       Image: NTSC Fields ", {}, {}},
        // A bound as --list prints it is inside, though the float it
        // rounds lies just beyond the printed number.
        {"a bound as printed", plugin("Quolt"), {"--set", "Fade Rate=0.1", "--list"}, 0, "15 Float     Fade Rate: 0.10 ", {}, {}},
        {"just past the printed bound", plugin("Quolt"), {"--set", "Fade Rate=0.0999"}, 2, "control 15 (Fade Rate): 0.0999 is outside 0.1..10", {}, {}},
        {"just past the other bound", plugin("Quolt"), {"--set", "Fade Rate=10.0001"}, 2, "control 15 (Fade Rate): 10.0001 is outside 0.1..10", {}, {}},
        {"a bound as printed, in a setup", plugin("Quolt"), {"--setup", dir() / "fade.setup", "--list"}, 0, "15 Float     Fade Rate: 0.10 ", {}, {}},
        {"item number, no text like it", plugin("Wendrake"), {"--set", "33=1", "--list"}, 0, "33 Pup       1/2 ", {}, {}},
        // A list without a title is named as it is listed, by the item it shows.
        {"list named by the item it shows", plugin("Wendrake"), {"--set", "FULL=1/4", "--list"}, 0, "33 Pup       1/4 ", {}, {}},
        {"that name on several pages", plugin("Fire"), {"--set", "FULL=1/4"}, 2, "control \"FULL\" names several controls; give its number:\n  control 33 (FULL) on page 0", {}, {}},
        {"a clip the effect does not take", plugin("Wendrake"), {"--clip", clip, "--clip", "1=" + dir() / "in.####.tif", "--list"}, 2, "--clip 1=" + dir() / "in.####.tif: the effect takes only clip 0", {}, {}},
        {"the clips it takes", plugin("Mendrow"), {"--clip", "3=" + dir() / "in.####.tif", "--list"}, 2, "the effect takes clips 0 to 2", {}, {}},
        {"item out of the list", plugin("Wendrake"), {"--set", "Sample=9"}, 2, "item 9 is not in the list; items: 0=1 Sample 1=4 Samples", {}, {}},
        {"item starting several", plugin("Brisane"), {"--set", "49=Punch"}, 2, "\"Punch\" starts several items: 1=Punch Front&Back 2=Punch Back", {}, {}},
        {"text by its title", plugin("Tervant"), {"--set", "Plugin Status=hello", "--list"}, 0, "Plugin Status: hello", {}, {}},
        {"colour by its title", plugin("Brisane"), {"--set", "Initial Colour=10,20,30", "--list"}, 0, "value 10,20,30", {}, {}},
        // Brisane's 93 is both its page control Position Var and the user
        // control Amplitude Import: the listing tells them apart by number.
        {"user control by its title", plugin("Brisane"), {"--set", "Amplitude Import=5", "--list"}, 0, " 93u UserFloat Amplitude Import: 5.0", {}, {}},
        {"user control by its number", plugin("Brisane"), {"--set", "93u=7", "--list"}, 0, " 93u UserFloat Amplitude Import: 7.0", {}, {}},
        {"93 is the page control", plugin("Brisane"), {"--set", "93=5", "--list"}, 0, "  93 Float     Position Var: 5.00", {}, {}},
        {"the user control named in errors", plugin("Brisane"), {"--set", "93u=5000"}, 2, "control 93u (Amplitude Import): 5000 is outside -1000..1000", {}, {}},
        {"93 alone is the user control", plugin("Wendrake"), {"--set", "93=3", "--list"}, 0, " 93u UserFloat Amplitude Import: 3.0", {}, {}},
        {"ambiguous title", plugin("Orrisel"), {"--set", "Scale=1"}, 2, "control \"Scale\" names several controls; give its number:\n  control", {}, {}},
        {"out of range", plugin("Wendrake"), {"--set", "Speed=5000"}, 2, "(Speed): 5000 is outside -200..200", {}, {}},
        {"setup out of range", plugin("Wendrake"), {"--setup", dir() / "speed.setup"}, 1, "control 9 (Speed): stored value 5000 is outside -200..200", {}, {}},
        {"raw setup passes it on", plugin("Wendrake"), {"--raw-setup", dir() / "speed.setup", "--list"}, 0, "setup: control 9: 5000 is outside -200..200, set to 200", {}, {}},
    };
    run_cases(*this, cases);

    // --set runs the control's callback, --setup does not.
    ASSERT_TRUE(kxtest::write_file(dir() / "amount.setup", "6 Float 50\n"));
    auto r = sparkhost(kInvert, {"--clip", clip, "--set", "Amount=50", "--transcript", dir() / "t.set"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(kxtest::read_file(dir() / "t.set").find("callback Float6 reason 1"), std::string::npos);
    r = sparkhost(kInvert, {"--clip", clip, "--setup", dir() / "amount.setup", "--transcript", dir() / "t.setup"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(kxtest::read_file(dir() / "t.setup").find("callback Float6"), std::string::npos);
}

TEST_F(SparkhostCli, FailedFramesEndTheRunNamingFrameAndCause) {
    make("in", "tif", 3);
    const std::string clip = dir() / "in.####.tif", out = dir() / "q.####.tif";
    const std::string absent = "127.0.0.1:" + std::to_string(kxtest::free_tcp_port());
    kxtest::SilentListener silent;
    const std::string mute = "127.0.0.1:" + std::to_string(silent.port());
    // The client gives up on a silent service after this long.
    setenv("FLOW_SILENCE_TIMEOUT", "2", 1);
    std::vector<std::string> quolt_clips = {"--clip", "0=" + clip, "--clip", "1=" + clip, "--clip", "2=" + clip,
                                            "--clip", "3=" + clip, "--out", out};
    auto with = [&](std::vector<std::string> extra) {
        std::vector<std::string> a = quolt_clips;
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    std::vector<Case> cases = {
        {"no service", plugin("Quolt"), with({"--flow-server", absent}), 1, "frame 1 failed: ", {}, {"q.0001.tif"}},
        {"no service, named", plugin("Quolt"), with({"--flow-server", absent}), 1, absent, {}, {}},
        {"silent service", plugin("Quolt"), with({"--flow-server", mute, "--frames", "1-2"}), 1, "frame 1 failed", {}, {"q.0001.tif"}},
        {"keep going", plugin("Quolt"), with({"--flow-server", absent, "--frames", "1-3", "--keep-going"}), 1, "3 of 3 frames failed", {}, {"q.0003.tif"}},
        {"missing input frame, found first", plugin("Wendrake"), {"--clip", "0=" + clip, "--out", dir() / "w.####.tif", "--frames", "1-5"}, 1, dir() / "in.0004.tif: no such file (clip 0, frame 4", {}, {"w.0001.tif"}},
    };
    run_cases(*this, cases);
    unsetenv("FLOW_SILENCE_TIMEOUT");
}

TEST_F(SparkhostCli, RetimingReadsFramesOnDemand) {
    plugintest::OrviskProcess orvisk;
    ASSERT_TRUE(orvisk.start(kOrvisk));
    make("in", "tif", 24, 32, 18);
    const std::string clip = "0=" + dir() / "in.####.tif";
    auto r = sparkhost(plugin("Tervant"), {"--clip", clip, "--out", dir() / "long.####.tif", "--frames", "1-48",
                                           "--flow-server", orvisk.spec(), "--quiet", "--set", "Process Now=on",
                                           "--set", "Times Longer=2"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(exists("long.0048.tif")) << r.output;

    // The artist's way and the script's way retime alike: at half speed
    // output 4 (time 3) is a frame made between inputs 2 and 3 (times 1 and
    // 2), not a copy of either.
    ASSERT_TRUE(kxtest::write_file(dir() / "retime.script",
                                   "set Method=Percent of In\nset Process Now=on\nset Percent Input=50\n"));
    r = sparkhost(plugin("Tervant"), {"--clip", clip, "--out", dir() / "set.####.tif", "--frames", "4",
                                      "--flow-server", orvisk.spec(), "--set", "Method=Percent of In", "--set",
                                      "Process Now=on", "--set", "Percent Input=50"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = sparkhost(plugin("Tervant"), {"--clip", clip, "--out", dir() / "script.####.tif", "--frames", "4",
                                      "--flow-server", orvisk.spec(), "--script", dir() / "retime.script"});
    ASSERT_EQ(r.status, 0) << r.output;
    auto m = means({dir() / "in.0002.tif", dir() / "in.0003.tif", dir() / "in.0004.tif", dir() / "set.0004.tif",
                    dir() / "script.0004.tif"});
    ASSERT_EQ(m.size(), 5u);
    EXPECT_GT(m[3], m[0] + 1) << "output 4 is input 2";
    EXPECT_LT(m[3], m[2] - 1) << "output 4 is a later input";
    EXPECT_GT(std::abs(m[3] - m[1]), 1) << "output 4 is a copy of input 3";
    EXPECT_NEAR(m[4], m[3], 0.01);
    // Without Process Now the effect passes its input through, and its
    // status says so on each frame it passes.
    const std::string passes = ": warning: Turn on PROCESS NOW to process";
    r = sparkhost(plugin("Tervant"), {"--clip", clip, "--out", dir() / "pass.####.tif", "--frames", "4",
                                      "--flow-server", orvisk.spec()});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NEAR(means({dir() / "pass.0004.tif"}).at(0), m[2], 0.01);
    EXPECT_NE(r.output.find("sparkhost: frame 4" + passes), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("warning"), r.output.rfind("warning")) << "one frame, one warning\n" << r.output;

    // A setup restored with Process Now ticked leaves the effect passing
    // its input through until the box is toggled: said, frame by frame.
    r = sparkhost(plugin("Tervant"), {"--list", "--set", "Process Now=on", "--set", "Times Longer=2", "--save-setup",
                                      dir() / "retime.setup"});
    ASSERT_EQ(r.status, 0) << r.output;
    r = sparkhost(plugin("Tervant"), {"--clip", clip, "--out", dir() / "restored.####.tif", "--frames", "3-4",
                                      "--flow-server", orvisk.spec(), "--setup", dir() / "retime.setup"});
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* f : {"3", "4"})
        EXPECT_NE(r.output.find(std::string("sparkhost: frame ") + f + passes), std::string::npos) << r.output;
    EXPECT_EQ(max_difference("restored.0004.tif", "in.0004.tif"), 0);
    // Toggled, it retimes, and nothing is said.
    r = sparkhost(plugin("Tervant"), {"--clip", clip, "--out", dir() / "toggled.####.tif", "--frames", "4",
                                      "--flow-server", orvisk.spec(), "--setup", dir() / "retime.setup", "--set",
                                      "Process Now=on"});
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("warning"), std::string::npos) << r.output;
    EXPECT_GT(max_difference("toggled.0004.tif", "in.0004.tif"), 0);
}

// With KX_HOME_DIR set and no work area named, nothing lands outside the home.
TEST_F(SparkhostCli, TheHomeKeepsTheWorkArea) {
    unsetenv("TERVANT_WORK_AREA");
    auto r = sparkhost(plugin("Tervant"), {"--list"});
    EXPECT_EQ(r.status, 0) << r.output;
    struct stat st;
    EXPECT_EQ(stat((home.home() + "/TervantWorkArea").c_str(), &st), 0) << r.output;
}

// A damaged header that claims a huge frame is refused before any buffer
// is sized from it.
TEST_F(SparkhostCli, AHugeClaimedFrameIsRefusedNamingTheFile) {
    std::string header = {char(0xff), char(0x7f), char(0xff), char(0xff), 0, 0, 0, 0, 24, 0};
    ASSERT_TRUE(kxtest::write_file(dir() / "big.0001.als", header + std::string(8192 - header.size(), '\0')));
    auto r = sparkhost(kInvert, {"--clip", "0=" + dir() / "big.####.als", "--out", dir() / "o.####.tif"});
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find(dir() / "big.0001.als"), std::string::npos) << r.output;
    EXPECT_FALSE(exists("o.0001.tif"));
}

TEST_F(SparkhostCli, HelpExplainsAndFindsThePage) {
    auto r = kxtest::run({kProgram, "--help"});
    EXPECT_EQ(r.status, 0);
    for (const char* part : {"default: frame 1 only", "--depth 8|12", "--serial", "--transcript", "bottom-left corner",
                             "Without --out nothing is written", "Without '#' every frame writes that one file",
                             "--keep-going", "--quiet", "--flow-server", "a folder to write in that takes"})
        EXPECT_NE(r.output.find(part), std::string::npos) << part;
    // The page the Help button opens, where the build put it.
    unsetenv("DIR_KX");
    r = kxtest::run({kProgram, plugin("Fire"), "--help-page"});
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("/dl/help/fire.htm"), std::string::npos) << r.output;
    std::string page = kxtest::read_file(r.output.substr(0, r.output.find('\n')));
    EXPECT_NE(page.find("each render call takes one simulation step"), std::string::npos);
    // Kx-Tervant has no page, and no path is printed for one.
    r = kxtest::run({kProgram, plugin("Tervant"), "--help-page"});
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_EQ(r.output, "");
    r = kxtest::run({kProgram, plugin("Tervant"), "--help-page"}, true);
    EXPECT_NE(r.output.find("Kx-Tervant.spark_x86_64 has no help page: its Help button points to the PDF manuals"),
              std::string::npos)
        << r.output;
    // The Help button with no browser to start tells where the page is.
    unsetenv("KX_HELP_BROWSER");
    const char* path = std::getenv("PATH");
    std::string saved = path ? path : "";
    setenv("PATH", dir().path().c_str(), 1);
    ASSERT_TRUE(kxtest::write_file(dir() / "help.script", "push 31\n"));
    setenv("DIR_KX", (dir() / "kx").c_str(), 1);
    r = kxtest::run({kProgram, plugin("Fire"), "--list", "--script", dir() / "help.script", "--transcript", dir() / "t.help"}, true);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_NE(kxtest::read_file(dir() / "t.help").find("sparkMessage(\"Help page: " + dir() / "kx/dl/help/fire.htm"),
              std::string::npos)
        << kxtest::read_file(dir() / "t.help");
}

// Each frame of the demo clip is labelled with the number of its file: the
// label drawn again over the frame changes nothing, the number one less
// changes pixels.
TEST_F(SparkhostCli, TheDemoClipsFramesBearTheirFileNumbers) {
    ASSERT_TRUE(kxtest::write_file(dir() / "label.py", R"PY(
import sys, cv2, numpy as np
d = sys.argv[1]
for n in (1, 2, 3):
    img = cv2.imread('%s/clip.%04d.tif' % (d, n))
    h, w = img.shape[:2]
    s = min(w, h)
    changed = []
    for label in (n, n - 1):
        again = img.copy()
        cv2.putText(again, "KX WENDRAKE %02d" % label, (int(w * 0.05), int(h * 0.12)), cv2.FONT_HERSHEY_SIMPLEX,
                    s / 400.0, (255, 255, 255), max(1, s // 200), cv2.LINE_AA)
        changed.append(int((np.abs(again.astype(int) - img).max(axis=2) > 64).sum()))
    print('%d %d %d' % (n, changed[0], changed[1]))
)PY"));
    auto r = kxtest::run({KX_PYTHON, std::string(KX_SOURCE_DIR) + "/scripts/make_demo_clip.py", dir() / "clip",
                          "--frames", "3", "--size", "320x180"}, true);
    ASSERT_EQ(r.status, 0) << r.output;
    r = kxtest::run({KX_PYTHON, dir() / "label.py", dir() / "clip"}, true);
    ASSERT_EQ(r.status, 0) << r.output;
    // "N same other": pixels the label N changes, and the label N - 1.
    std::istringstream lines(r.output);
    int n, same, other, frames = 0;
    while (lines >> n >> same >> other) {
        ++frames;
        EXPECT_EQ(same, 0) << "clip." << n << " is not labelled " << n;
        EXPECT_GT(other, 0) << "clip." << n << " is labelled " << n - 1;
    }
    EXPECT_EQ(frames, 3) << r.output;
}

// `make demo` leaves nothing outside demo/: the demo script run from a copy
// of the scripts in a temporary folder, small, with a temporary home.
TEST_F(SparkhostCli, TheDemoWritesOnlyUnderDemo) {
    const std::string root = dir() / "tree";
    const std::string src = KX_SOURCE_DIR;
    auto copied = kxtest::run_shell("mkdir -p '" + root + "/tests' && cp -r '" + src + "/scripts' '" + root +
                                    "/' && cp -r '" + src + "/tests/orvisk' '" + root + "/tests/'");
    ASSERT_EQ(copied.status, 0) << copied.output;
    unsetenv("TERVANT_WORK_AREA");
    setenv("DEMO_FRAMES", "13", 1);
    setenv("DEMO_SIZE", "96x54", 1);
    auto r = kxtest::run({"/bin/bash", root + "/scripts/demo.sh", KX_BUILD_DIR}, true);
    unsetenv("DEMO_FRAMES");
    unsetenv("DEMO_SIZE");
    ASSERT_EQ(r.status, 0) << r.output;
    // Only the demo's folder is new beside the sources, and no byte-code caches.
    auto listing = kxtest::run_shell("cd '" + root + "' && ls -A && find scripts tests -name __pycache__");
    EXPECT_EQ(listing.output, "demo\nscripts\ntests\n");
    // The service's home and the effects' work area are the demo's own; the
    // test's home got nothing.
    struct stat st;
    EXPECT_EQ(stat((root + "/demo/out/home/Logs/Orvisk.log").c_str(), &st), 0);
    EXPECT_EQ(stat((root + "/demo/out/home/TervantWorkArea").c_str(), &st), 0);
    EXPECT_EQ(kxtest::run_shell("ls -A '" + home.home() + "' 2>/dev/null").output, "");
    EXPECT_TRUE(exists("tree/demo/out/half/wendrake.0013.tif")) << r.output;
}

}  // namespace
