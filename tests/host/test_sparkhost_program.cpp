// The sparkhost program end to end: TIFF clips made by outside tools, the
// results read back by ImageMagick and checked against numpy.
#include "kxtest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// KX_BUILD_DIR is fixed when the test is compiled, so these tests run the sparkhost of that build
// tree, and it has to be built before they start.
const std::string kProgram = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
// The tests lean on this plug-in's panel: control 6 is the float Amount with range 0..100, and
// control 8 is a popup with items 0..2. Renumbering them breaks the setup lines and the messages
// checked below.
const std::string kPlugin = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";

// make DIR FRAMES W H BITS: in.NNNN.tif of noise, through a PPM and ImageMagick.
// check DIR FRAMES BITS [same]: out.NNNN.tif is the inversion of in.NNNN.tif
// (with "same": same.NNNN.tif is in.NNNN.tif).
const char* const kOracle = R"PY(
import subprocess, sys
import numpy as np

def read_ppm(path):
    data = open(path, 'rb').read()
    fields, pos = [], 0
    while len(fields) < 4:
        while data[pos:pos+1].isspace(): pos += 1
        if data[pos:pos+1] == b'#':
            while data[pos:pos+1] != b'\n': pos += 1
            continue
        start = pos
        while not data[pos:pos+1].isspace(): pos += 1
        fields.append(data[start:pos])
    w, h, maxval = int(fields[1]), int(fields[2]), int(fields[3])
    dt = np.dtype('>u2') if maxval > 255 else np.uint8
    return np.frombuffer(data[pos+1:], dtype=dt, count=w*h*3).reshape(h, w, 3).astype(np.int64)

def as_ppm(tif, ppm):
    subprocess.run(['convert', tif, '-auto-orient', '-alpha', 'off', ppm], check=True)
    return read_ppm(ppm)

mode, d, frames = sys.argv[1], sys.argv[2], int(sys.argv[3])
if mode == 'make':
    w, h, bits = int(sys.argv[4]), int(sys.argv[5]), int(sys.argv[6])
    rng = np.random.default_rng(7)
    for f in range(1, frames + 1):
        top = 65535 if bits == 16 else 255
        a = rng.integers(0, top + 1, size=(h, w, 3))
        a[0, 0] = 0; a[0, 1] = top  # both ends of the range
        raw = a.astype('>u2' if bits == 16 else np.uint8).tobytes()
        ppm = '%s/in.%04d.ppm' % (d, f)
        open(ppm, 'wb').write(b'P6 %d %d %d\n' % (w, h, top) + raw)
        subprocess.run(['convert', ppm, '-depth', str(bits), '%s/in.%04d.tif' % (d, f)], check=True)
else:
    bits = int(sys.argv[4])
    same = len(sys.argv) > 5
    for f in range(1, frames + 1):
        a = as_ppm('%s/in.%04d.tif' % (d, f), '%s/in_back.ppm' % d)
        b = as_ppm('%s/%s.%04d.tif' % (d, 'same' if same else 'out', f), '%s/out_back.ppm' % d)
        if same:
            want = a
        elif bits == 16:
            v = 4095 - (a >> 4)
            want = (v << 4) | (v >> 8)
        else:
            want = 255 - a
        if a.shape != b.shape or not np.array_equal(b, want):
            bad = np.argwhere(b != want)
            print('frame %d differs at %s: got %s want %s' % (f, bad[0], b[tuple(bad[0])], want[tuple(bad[0])]))
            sys.exit(1)
    print('OK')
)PY";

// gtest builds a new fixture for each test, so each has its own folder, and a test must make its
// clip before it renders or checks one.
class SparkhostProgram : public ::testing::Test {
protected:
    // Either a skip or a failed write here keeps the test body from running, so no test meets a
    // folder without oracle.py.
    void SetUp() override {
        if (!kxtest::have_program("convert")) GTEST_SKIP() << "ImageMagick is not installed";
        ASSERT_TRUE(kxtest::write_file(dir / "oracle.py", kOracle));
    }
    // The first of args is the mode the script branches on, make or check. Merged output puts a
    // Python traceback into the failure message.
    kxtest::CommandResult python(const std::vector<std::string>& args) {
        std::vector<std::string> argv = {KX_PYTHON, dir / "oracle.py"};
        argv.insert(argv.end(), args.begin(), args.end());
        return kxtest::run(argv, true);
    }
    // args holds options only, since the program and plug-in go in front; an empty list therefore
    // runs sparkhost with just the plug-in. Output is merged so that error messages can be
    // searched for in it.
    kxtest::CommandResult sparkhost(std::vector<std::string> args) {
        args.insert(args.begin(), {kProgram, kPlugin});
        return kxtest::run(args, true);
    }
    kxtest::TempDir dir;
};

// Neither 41 nor 29 divides by 2 or 7, so a frame cannot be cut into equal bands at those counts,
// and a seam or a lost remainder would show.
TEST_F(SparkhostProgram, InvertsTiffClipsIdenticallyOnAnyBandCount) {
    for (int bits : {8, 16}) {
        // One clip serves all the ways of a depth, so the outputs can be compared with each other.
        // The second round writes the 16-bit clip over the 8-bit one.
        auto made = python({"make", dir.path(), "3", "41", "29", std::to_string(bits)});
        ASSERT_EQ(made.status, 0) << made.output;
        // Emptied for each depth, as files of 8 and 16 bits cannot match.
        std::string first;
        // The serial way has to stay last: each run is given the same transcript path, and the
        // check after the loop looks for 7 bands serial.
        const std::vector<std::vector<std::string>> ways = {{"--procs", "1"}, {"--procs", "2"}, {"--procs", "7"},
                                                            {"--procs", "7", "--serial"}};
        for (const auto& way : ways) {
            // A 16-bit clip is rendered at depth 12, so the check inverts the top 12 bits and
            // widens them again. Input 4660 (0x1234) gives 4095 - 291 = 3804 (0xEDC), then 0xEDC0
            // | 0xE = 60878.
            std::vector<std::string> args = {"--clip", "0=" + dir / "in.####.tif", "--out", dir / "out.####.tif",
                                             "--frames", "1-3", "--depth", bits == 16 ? "12" : "8",
                                             "--transcript", dir / "transcript"};
            args.insert(args.end(), way.begin(), way.end());
            auto r = sparkhost(args);
            // This must end the test: the frames of the way before still lie under the same names,
            // and the check would pass on them after a failed run.
            ASSERT_EQ(r.status, 0) << r.output;
            auto checked = python({"check", dir.path(), "3", std::to_string(bits)});
            ASSERT_EQ(checked.status, 0) << checked.output;
            std::string files;
            // The bytes of the three files are joined in frame order. The fixed "000" holds for
            // single-digit frames only.
            for (int f = 1; f <= 3; ++f) files += kxtest::read_file(dir / ("out.000" + std::to_string(f) + ".tif"));
            // The first way becomes the reference, so its own comparison is trivially equal.
            // Comparing bytes is stricter than the check above, which drops alpha and sees only
            // pixels.
            if (first.empty()) first = files;
            EXPECT_EQ(files, first) << "output differs with " << way[0] << " " << way[1];
        }
        // The transcript lists the frames in order, each on the fork.
        std::string t = kxtest::read_file(dir / "transcript");
        // Each search starts where the last step was found, so the steps must come in this order,
        // though other lines may stand between them. The fork line has to fall between frame 1 and
        // frame 2.
        size_t at = 0;
        for (const char* step : {"> SparkInitialise", "> SparkProcessStart", "> SparkProcess frame 1",
                                 "sparkMpFork(4 args) = 7 bands serial, 7 sparkMpInfo", "> SparkProcess frame 2",
                                 "> SparkProcess frame 3", "> SparkUnInitialise", "> unload"}) {
            size_t found = t.find(step, at);
            ASSERT_NE(found, std::string::npos) << step << "\n" << t;
            at = found;
        }
    }
}

TEST_F(SparkhostProgram, ListsThePanelAndSetsControls) {
    // Listing needs no clip, so this run tests the panel alone.
    auto r = sparkhost({"--list", "--set", "Amount=25"});
    ASSERT_EQ(r.status, 0) << r.output;
    // The panel as it stands after the change.
    for (const char* part : {"Page 0: TestInvert", "6 Float", "Amount: 25.0", "0=Invert 1=Copy 2=Previous"})
        EXPECT_NE(r.output.find(part), std::string::npos) << part << "\n" << r.output;

    ASSERT_EQ(python({"make", dir.path(), "1", "8", "6", "8"}).status, 0);
    // Amount 0 leaves the frame as it was: the output is the input.
    r = sparkhost({"--clip", "0=" + dir / "in.####.tif", "--out", dir / "same.####.tif", "--set", "amount=0",
                   "--save-setup", dir / "saved"});
    ASSERT_EQ(r.status, 0) << r.output;
    // No 8-bit value equals its own inversion, since 255 is odd, so an ignored amount would fail
    // at the first pixel. The lower-case name in the run also shows that case does not matter in
    // --set.
    auto same = python({"check", dir.path(), "1", "8", "same"});
    EXPECT_EQ(same.status, 0) << same.output;
    // The file must hold the changed value, not the default, which cannot be 0 because the test
    // above gets a full inversion without setting it.
    EXPECT_NE(kxtest::read_file(dir / "saved").find("6 Float 0"), std::string::npos);
}

TEST_F(SparkhostProgram, ErrorsNameTheFileOrControl) {
    // One frame only: the first case asks for 1-2 and expects to be told that the clip holds 1-1.
    ASSERT_EQ(python({"make", dir.path(), "1", "8", "6", "8"}).status, 0);
    // The / binds tighter than +, so the folder and file name are joined first and "0=" is put
    // before the whole path.
    const std::string clip = "0=" + dir / "in.####.tif";
    // A setup line is control number, kind, value. Here 500 lies above Amount's 100, and 17 in the
    // next file above the last item, 2.
    ASSERT_TRUE(kxtest::write_file(dir / "loud.setup", "6 Float 500\n"));
    ASSERT_TRUE(kxtest::write_file(dir / "item.setup", "8 Pup 17\n"));
    struct Case {
        std::vector<std::string> args;
        // In these cases 2 means the command line itself was refused, 1 that a file it names could
        // not be read or held a bad value, and 0 that the run went ahead.
        int status;
        // A part of the output, not the whole. Paths appear with the frame filled in, padded to
        // the number of # signs: frame 1 is 0001 for #### but 1 for a single #.
        std::string says;
    } cases[] = {
        // An effect that fetches frames meets the clip's end frame past it, and is told so.
        {{"--clip", clip, "--frames", "1-2"}, 0, "clip 0 holds frames 1-1 (" + dir / "in.0001.tif"},
        {{"--clip", "0=" + dir / "none.####.tif"}, 1, dir / "none.0001.tif"},
        {{"--clip", clip, "--set", "Volume=3"}, 2, "Volume"},
        {{"--clip", clip, "--set", "Amount=300"}, 2, "control 6 (Amount)"},
        {{"--clip", clip, "--setup", dir / "absent.setup"}, 1, dir / "absent.setup"},
        // A stored value the panel could never have held is refused, naming
        // the control, the value and its range; unchecked loads pass it on.
        {{"--clip", clip, "--setup", dir / "loud.setup"}, 1, "control 6 (Amount): stored value 500 is outside 0..100"},
        {{"--clip", clip, "--setup", dir / "item.setup"}, 1, "stored value 17 is outside 0..2 (items 0=Invert"},
        {{"--raw-setup", dir / "loud.setup", "--list"}, 0, "value 500 range 0..100"},
        {{"--clip", clip, "--script", dir / "absent.script"}, 1, dir / "absent.script"},
        // A folder or a device opens and reads as nothing: refused as a
        // missing file is, even where nothing renders.
        {{"--list", "--setup", dir.path()}, 1, dir.path() + ": cannot read the setup (a folder, not a file)"},
        {{"--list", "--raw-setup", dir.path()}, 1, dir.path() + ": cannot read the setup (a folder, not a file)"},
        {{"--list", "--script", dir.path()}, 1, dir.path() + ": cannot read the script (a folder, not a file)"},
        {{"--list", "--setup", "/dev/null"}, 1, "/dev/null: cannot read the setup (not a regular file)"},
        {{"--list", "--script", "/dev/null"}, 1, "/dev/null: cannot read the script (not a regular file)"},
        {{"--clip", clip, "--out", dir / "no/such/dir/out.#.tif"}, 2, dir / "no/such/dir/out.1.tif"},
        {{}, 2, "clip 0 is not given"},
        {{"--frames", "3-1"}, 2, "--frames"},
        {{"--procs", "0"}, 2, "--procs"},
        {{"--depth", "10"}, 2, "--depth"},
        {{"--bogus"}, 2, "--bogus"},
    };
    // The checks are EXPECT, so one failing case does not hide those after it.
    for (const Case& c : cases) {
        auto r = sparkhost(c.args);
        EXPECT_EQ(r.status, c.status) << r.output;
        EXPECT_NE(r.output.find(c.says), std::string::npos) << "wanted \"" << c.says << "\" in:\n" << r.output;
    }
    // Run directly, because the helper would put the working plug-in first. With --list no clip is
    // needed, so the absent plug-in is what fails.
    auto r = kxtest::run({kProgram, dir / "missing.spark_x86_64", "--list"}, true);
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find(dir / "missing.spark_x86_64"), std::string::npos) << r.output;
}

}  // namespace
