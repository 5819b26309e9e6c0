// sparkhost keeps the input frames it decoded: a trail effect that reads
// the last fifty frames of its clips at every frame reads each file once
// (counted by the kernel's own notice of every open), and the pictures are
// the same bytes whether frames are kept, let go for room, or not kept at
// all. Real sparkhost processes over clips that ImageMagick writes.
#include "frame_cache.h"
#include "kxtest.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

const std::string kProgram = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
const std::string kFennick = std::string(KX_BUILD_DIR) + "/plugins/Kx-Fennick.spark_x86_64";
const std::string kInvert = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";

// make DIR STEM FRAMES W H: STEM.NNNN.tif, R, G, B and an alpha, each frame
// its own ramps so that a frame read in place of another shows; numpy
// draws them, ImageMagick writes them (one process for the whole clip).
const char* const kFrames = R"PY(
import os, subprocess, sys
import numpy as np
d, stem, frames, w, h = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), int(sys.argv[5])
y, x = np.mgrid[0:h, 0:w]
raw = os.path.join(os.path.dirname(os.path.abspath(sys.argv[0])), stem + '.rgba')
with open(raw, 'wb') as out:
    for f in range(1, frames + 1):
        out.write(np.stack([(x * 7 + f * 19) % 256, ((x + y) * 5 + f * 11) % 256, (y * 3 + f * 29) % 256,
                            (x + y * 2 + f * 13) % 256], -1).astype(np.uint8).tobytes())
subprocess.run(['convert', '-size', '%dx%d' % (w, h), '-depth', '8', 'rgba:' + raw, '-scene', '1', '+adjoin',
                '%s/%s.%%04d.tif' % (d, stem)], check=True)
)PY";

// make DIR W H: DIR/a.0001.tif to a.0006.tif, frames of three kinds whose
// alpha the host must keep row by row: T, no row opaque; O, no alpha at
// all; S, opaque rows above and below transparent ones (so that, whichever
// end a file starts at, opaque rows come first and come after transparent
// ones). The clip runs T O S T S O, its two S frames opaque over different
// rows: each S frame is decoded into the buffers of a frame whose matte
// differs from its own in its opaque rows, both with frames kept (two
// frames back) and with none kept (one back).
// check DIR W H STEM SLACK: STEM.0001.tif ... as ImageMagick reads them,
// against those frames, R, G and B within SLACK (a 12-bit frame's colour
// comes back to 8 bits a step off) and alpha exact: "ok", or the first
// rows that differ.
const char* const kAlphaFrames = R"PY(
import subprocess, sys
import numpy as np
W, H, FRAMES = int(sys.argv[3]), int(sys.argv[4]), 6
KINDS = 'TOSTSO'
def frame(f):
    y, x = np.mgrid[0:H, 0:W]
    rgb = np.stack([(x * 9 + f * 31) % 256, (y * 17 + f * 7) % 256, (x * 5 + y * 3 + f) % 256], -1)
    kind = KINDS[f - 1]
    if kind == 'O':
        return rgb.astype(np.uint8), None
    alpha = (x * 7 + y * 13 + f * 5) % 250
    if kind == 'S':
        top = H // 3 if f == 3 else H // 2
        alpha = np.where((y < top) | (y >= H - 2), 255, alpha)
    return rgb.astype(np.uint8), alpha.astype(np.uint8)
def expected(f):
    rgb, alpha = frame(f)
    a = np.full((H, W, 1), 255, np.uint8) if alpha is None else alpha[:, :, None]
    return np.concatenate([rgb, a], -1)
if sys.argv[1] == 'make':
    d = sys.argv[2]
    for f in range(1, FRAMES + 1):
        rgb, alpha = frame(f)
        px = rgb if alpha is None else np.concatenate([rgb, alpha[:, :, None]], -1)
        raw = '%s/a.%04d.raw' % (d, f)
        open(raw, 'wb').write(px.tobytes())
        subprocess.run(['convert', '-size', '%dx%d' % (W, H), '-depth', '8',
                        ('rgb:' if alpha is None else 'rgba:') + raw, '%s/a.%04d.tif' % (d, f)], check=True)
else:
    d, stem, slack, bad = sys.argv[2], sys.argv[5], int(sys.argv[6]), []
    for f in range(1, FRAMES + 1):
        out = subprocess.run(['convert', '%s/%s.%04d.tif' % (d, stem, f), '-auto-orient', '-depth', '8', 'rgba:-'],
                             check=True, capture_output=True).stdout
        got = np.frombuffer(out, np.uint8).reshape(H, W, 4).astype(int)
        off = np.abs(got - expected(f))
        rows = np.nonzero((off[:, :, :3] > slack).any(axis=(1, 2)) | (off[:, :, 3] != 0).any(axis=1))[0]
        if len(rows):
            bad.append('frame %d (%s): rows %s differ, alpha of row %d %s, not %s' % (
                f, KINDS[f - 1], rows.tolist()[:8], rows[0], got[rows[0], :6, 3].tolist(),
                expected(f)[rows[0], :6, 3].tolist()))
    print('\n'.join(bad) or 'ok')
)PY";

// "c.0007.tif" for stem "c" and frame 7.
std::string numbered(const std::string& stem, int frame) {
    char name[32];
    std::snprintf(name, sizeof name, ".%04d.tif", frame);
    return stem + name;
}

class FrameCache : public ::testing::Test {
protected:
    void SetUp() override {
        if (!kxtest::have_program("convert")) GTEST_SKIP() << "ImageMagick is not installed";
        ASSERT_TRUE(kxtest::write_file(home.dir() / "frames.py", kFrames));
        ASSERT_EQ(mkdir(clips().c_str(), 0755), 0);
    }
    std::string clips() const { return home.dir() / "clips"; }
    void make(const std::string& stem, int frames, int w, int h) {
        auto r = kxtest::run({KX_PYTHON, home.dir() / "frames.py", clips(), stem, std::to_string(frames),
                              std::to_string(w), std::to_string(h)},
                             true);
        ASSERT_EQ(r.status, 0) << r.output;
    }
    // Kx-Fennick with its input, background and matte from the clips c, b
    // and m, frames 1..last, Endurance `endurance`, written to out/STEM.
    kxtest::CommandResult fennick(int last, int endurance, const std::string& out, std::vector<std::string> more) {
        mkdir((home.dir() / "out").c_str(), 0755);
        std::vector<std::string> args = {kProgram,
                                         kFennick,
                                         "--clip",
                                         "0=" + clips() + "/c.####.tif",
                                         "--clip",
                                         "1=" + clips() + "/b.####.tif",
                                         "--clip",
                                         "2=" + clips() + "/m.####.tif",
                                         "--frames",
                                         "1-" + std::to_string(last),
                                         "--set",
                                         "Endurance=" + std::to_string(endurance),
                                         "--out",
                                         home.dir() / ("out/" + out + ".####.tif"),
                                         "--quiet"};
        args.insert(args.end(), more.begin(), more.end());
        return kxtest::run(args, true);
    }
    kxtest::ScopedKxHome home;
};

// The opens of each file of `dir` while `run` runs, by name, as inotify
// reports them; false when the kernel dropped events.
bool count_opens(const std::string& dir, const std::function<void()>& run, std::map<std::string, int>& opens) {
    int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, dir.c_str(), IN_OPEN) < 0) {
        ADD_FAILURE() << "inotify on " << dir << ": " << std::strerror(errno);
        if (fd >= 0) close(fd);
        return false;
    }
    run();
    bool whole = true;
    alignas(inotify_event) char buffer[64 * (sizeof(inotify_event) + NAME_MAX + 1)];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        for (char* p = buffer; p < buffer + n;) {
            const auto* e = reinterpret_cast<const inotify_event*>(p);
            if (e->mask & IN_Q_OVERFLOW) whole = false;
            if (e->len > 0) ++opens[e->name];
            p += sizeof(inotify_event) + e->len;
        }
    }
    close(fd);
    return whole;
}

// 60 frames at Endurance 50 read each input file once: each frame's
// pixels are decoded when first asked for and kept, where the effect asks
// for up to 51 frames of two clips at every frame (105 opens of a file
// without them kept). The size probe before the run opens each clip's
// first file once more.
TEST_F(FrameCache, EachInputFileIsReadOnceOverATrail) {
    constexpr int kLast = 60;
    for (const char* stem : {"c", "b", "m"}) make(stem, kLast, 32, 18);
    std::map<std::string, int> opens;
    kxtest::CommandResult r;
    ASSERT_TRUE(count_opens(clips(), [&] { r = fennick(kLast, 50, "t", {}); }, opens)) << "inotify dropped events";
    ASSERT_EQ(r.status, 0) << r.output;
    for (const char* stem : {"c", "b", "m"})
        for (int f = 1; f <= kLast; ++f) {
            const std::string name = numbered(stem, f);
            EXPECT_EQ(opens[name], f == 1 ? 2 : 1) << name << " opened " << opens[name] << " times";
        }
}

// The same bytes with frames kept (the default), kept and let go for room
// (1 MiB holds three to five of these frames with their alpha, the trail
// reads eight again and again) and not kept at all (0), at both depths;
// the files carry an alpha, which the results take from clip 0.
TEST_F(FrameCache, PicturesAreTheSameWithFramesKeptOrNot) {
    constexpr int kLast = 6, kEndurance = 3;
    for (const char* stem : {"c", "b", "m"}) make(stem, kLast, 256, 160);
    for (const char* depth : {"8", "12"}) {
        const std::string off = std::string("off") + depth;
        auto r = fennick(kLast, kEndurance, off, {"--depth", depth, "--frame-cache", "0"});
        ASSERT_EQ(r.status, 0) << r.output;
        for (const char* budget : {"", "1"}) {
            const std::string on = std::string("on") + depth + "_" + budget;
            std::vector<std::string> more = {"--depth", depth};
            if (*budget) more.insert(more.end(), {"--frame-cache", budget});
            r = fennick(kLast, kEndurance, on, more);
            ASSERT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output.find("do not fit in --frame-cache") != std::string::npos, *budget != '\0')
                << "frames let go for room are said to be read again:\n" << r.output;
            for (int f = 1; f <= kLast; ++f) {
                const std::string a = kxtest::read_file(home.dir() / ("out/" + numbered(off, f)));
                const std::string b = kxtest::read_file(home.dir() / ("out/" + numbered(on, f)));
                ASSERT_FALSE(a.empty()) << numbered(off, f);
                EXPECT_TRUE(a == b) << "depth " << depth << ", --frame-cache '" << budget << "', frame " << f;
            }
        }
    }
}

// Each row's alpha comes back exact through an effect that copies its
// input, at both depths, with frames kept and with none kept: an opaque
// row after transparent ones, a frame without alpha between frames with
// it, and a frame decoded into the buffers of one whose matte differs.
TEST_F(FrameCache, EveryRowsAlphaComesBackExact) {
    const std::string w = "37", h = "14";
    ASSERT_TRUE(kxtest::write_file(home.dir() / "alpha.py", kAlphaFrames));
    auto made = kxtest::run({KX_PYTHON, home.dir() / "alpha.py", "make", clips(), w, h}, true);
    ASSERT_EQ(made.status, 0) << made.output;
    mkdir((home.dir() / "out").c_str(), 0755);
    for (const char* depth : {"8", "12"})
        for (const char* cache : {"", "0"}) {
            const std::string stem = std::string("o") + depth + "_" + cache;
            SCOPED_TRACE(std::string("--depth ") + depth + (*cache ? " --frame-cache 0" : ""));
            std::vector<std::string> args = {kProgram, kInvert, "--clip", "0=" + clips() + "/a.####.tif", "--frames",
                                             "1-6", "--set", "8=Copy", "--depth", depth, "--out",
                                             home.dir() / ("out/" + stem + ".####.tif"), "--quiet"};
            if (*cache) args.insert(args.end(), {"--frame-cache", cache});
            auto r = kxtest::run(args, true);
            ASSERT_EQ(r.status, 0) << r.output;
            auto checked = kxtest::run(
                {KX_PYTHON, home.dir() / "alpha.py", "check", home.dir() / "out", w, h, stem, *depth == '8' ? "0" : "1"},
                true);
            EXPECT_EQ(checked.output, "ok\n");
        }
}

// ---------------------------------------------------------------------------
// The cache on its own, over files whose frames are one byte a picture.

struct Decodes {
    std::map<std::string, int> count;
    // A frame of `bytes` bytes holding the file's first byte.
    sparkhost::FrameCache::Decode of(const std::string& path, size_t bytes = 100) {
        return [this, path, bytes](sparkhost::DecodedFrame& f, std::string&) {
            ++count[path];
            f.rgb.assign(bytes, static_cast<uint8_t>(kxtest::read_file(path)[0]));
            return true;
        };
    }
};

// 250 bytes hold two frames of 100: the least recently used goes first; a
// frame larger than the whole budget is handed out and not kept; a budget
// of 0 keeps nothing; one file read two ways is two frames.
TEST(FrameCacheUnit, KeepsByBytesLeastRecentlyUsedFirst) {
    kxtest::TempDir dir;
    for (const char* name : {"a", "b", "c"}) ASSERT_TRUE(kxtest::write_file(dir / name, name));
    sparkhost::FrameCache cache(250);
    Decodes d;
    std::string error;
    auto get = [&](const char* name, const std::string& reading = "", size_t bytes = 100) {
        return cache.get(dir / name, reading, 0, d.of(dir / name, bytes), error);
    };
    get("a"), get("b"), get("a"), get("c");  // b, least recently used, goes for c
    EXPECT_EQ(cache.bytes(), 200u);
    EXPECT_FALSE(cache.take_overflow_note());
    get("a"), get("c");
    EXPECT_EQ(d.count[dir / "a"], 1);
    EXPECT_EQ(d.count[dir / "c"], 1);
    get("b");
    EXPECT_EQ(d.count[dir / "b"], 2) << "let go for c";
    EXPECT_TRUE(cache.take_overflow_note());
    EXPECT_FALSE(cache.take_overflow_note()) << "said once";

    auto big = get("a", "big", 300);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->rgb.size(), 300u);
    get("a", "big", 300);
    EXPECT_EQ(d.count[dir / "a"], 3) << "the plain reading once, the big one twice";

    // Two readings of one file kept side by side: each is its own frame,
    // neither handed out for the other.
    sparkhost::FrameCache both(1000);
    Decodes two;
    for (int k = 0; k < 2; ++k) {
        auto plain = both.get(dir / "b", "tiff", 0, two.of(dir / "b", 100), error);
        auto other = both.get(dir / "b", "targa", 0, two.of(dir / "b", 150), error);
        ASSERT_TRUE(plain && other) << error;
        EXPECT_EQ(plain->rgb.size(), 100u);
        EXPECT_EQ(other->rgb.size(), 150u);
    }
    EXPECT_EQ(two.count[dir / "b"], 2) << "each reading decoded once";
    EXPECT_EQ(both.bytes(), 250u);

    sparkhost::FrameCache none(0);
    for (int k = 0; k < 2; ++k) EXPECT_NE(none.get(dir / "c", "", 0, d.of(dir / "c"), error), nullptr);
    EXPECT_EQ(d.count[dir / "c"], 3);
    EXPECT_EQ(none.bytes(), 0u);
    EXPECT_FALSE(none.take_overflow_note());
}

// A render that reads each frame once keeps two frames at the most (the
// one before, in case the effect reaches back), however large the budget,
// and decodes each frame into the buffers of one let go: after the first
// frames no decode gets fresh memory. With nothing kept (0), the frames
// handed out are reused once the caller lets go of them.
TEST(FrameCacheUnit, ASinglePassKeepsTwoFramesAndReusesTheirBuffers) {
    constexpr int kLast = 30;
    constexpr size_t kBytes = 1000;
    kxtest::TempDir dir;
    for (int f = 1; f <= kLast; ++f) ASSERT_TRUE(kxtest::write_file(dir / std::to_string(f), "x"));
    for (size_t budget : {size_t(1) << 30, size_t(0)}) {
        SCOPED_TRACE("budget " + std::to_string(budget));
        sparkhost::FrameCache cache(budget);
        int decodes = 0, fresh = 0;
        std::string error;
        for (int f = 1; f <= kLast; ++f) {
            cache.begin_frame(f);
            auto frame = cache.get(dir / std::to_string(f), "", f,
                                   [&](sparkhost::DecodedFrame& d, std::string&) {
                                       ++decodes;
                                       fresh += d.rgb.capacity() < kBytes;
                                       d.rgb.assign(kBytes, static_cast<uint8_t>(f));
                                       return true;
                                   },
                                   error);
            ASSERT_NE(frame, nullptr) << error;
            EXPECT_EQ(frame->rgb[0], static_cast<uint8_t>(f)) << "frame " << f;
            EXPECT_LE(cache.bytes(), 2 * kBytes) << "frame " << f;
        }
        EXPECT_EQ(decodes, kLast);
        EXPECT_LE(fresh, 2) << "frames decoded into fresh memory";
    }
}

// Whatever an effect's asks reach, each file is decoded once: a trail that
// reaches one frame further back at each of its first frames, one that
// takes every fourth frame back, one that reads ahead; and no more is kept
// than the reach holds.
TEST(FrameCacheUnit, FramesWithinTheEffectsReachAreDecodedOnce) {
    constexpr int kLast = 40;
    kxtest::TempDir dir;
    for (int f = 1; f <= kLast + 3; ++f) ASSERT_TRUE(kxtest::write_file(dir / std::to_string(f), "x"));
    struct Reach {
        const char* what;
        std::vector<int> offsets;  // the frames asked, from the frame rendering
        size_t most_kept;          // frames
    } reaches[] = {
        {"a trail of 10", {-10, -9, -8, -7, -6, -5, -4, -3, -2, -1, 0}, 12},
        {"every fourth frame back", {-12, -8, -4, 0}, 14},
        {"ahead", {0, 1, 2}, 4},
    };
    for (const Reach& r : reaches) {
        SCOPED_TRACE(r.what);
        sparkhost::FrameCache cache(size_t(1) << 30);
        Decodes d;
        std::string error;
        for (int f = 1; f <= kLast; ++f) {
            cache.begin_frame(f);
            for (int o : r.offsets) {
                const std::string path = dir / std::to_string(std::max(1, f + o));  // the clip holds its first frame
                ASSERT_NE(cache.get(path, "", std::max(1, f + o), d.of(path), error), nullptr) << error;
            }
            EXPECT_LE(cache.bytes(), r.most_kept * 100) << "frame " << f;
        }
        for (const auto& [path, count] : d.count) EXPECT_EQ(count, 1) << path;
    }
}

// A kept frame whose file was written again, or replaced by another file
// under its name, is decoded again; a file gone is "no such file".
TEST(FrameCacheUnit, AFileChangedOnDiskIsDecodedAgain) {
    kxtest::TempDir dir;
    const std::string path = dir / "f";
    ASSERT_TRUE(kxtest::write_file(path, "1"));
    sparkhost::FrameCache cache(1000);
    Decodes d;
    std::string error;
    auto first = [&] {
        auto f = cache.get(path, "", 0, d.of(path), error);
        return f ? static_cast<char>(f->rgb[0]) : '?';
    };
    EXPECT_EQ(first(), '1');
    EXPECT_EQ(first(), '1');
    EXPECT_EQ(d.count[path], 1);
    // Written again in place, the same size: a second later, so that its
    // time differs even on a file system whose clock ticks coarsely.
    ASSERT_TRUE(kxtest::write_file(path, "2"));
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    const timespec later[2] = {st.st_atim, {st.st_mtim.tv_sec + 1, st.st_mtim.tv_nsec}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    EXPECT_EQ(first(), '2');
    ASSERT_TRUE(kxtest::write_file(dir / "g", "3"));
    ASSERT_EQ(rename((dir / "g").c_str(), path.c_str()), 0);  // replaced
    EXPECT_EQ(first(), '3');
    EXPECT_EQ(d.count[path], 3);
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(first(), '?');
    EXPECT_EQ(error, path + ": no such file");
}

}  // namespace
