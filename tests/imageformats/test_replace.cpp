// Every writer replaces its file whole or not at all: a write that fails
// (here a file-size limit, as a full disk would) leaves the earlier picture
// byte for byte, no temporary file behind, and a failure result; new files
// are 0644 whatever the umask; a symbolic link at the target is replaced,
// never written through.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"

using imgtest::Library;

namespace {

const char* const kWritableFormats[] = {"pixar",   "rla", "softimage", "alias", "sgirgb", "vertigo",
                                        "targa2",  "tiff", "sun",      "art24", "symbolics", "gif",
                                        "cin",     "sgisgi", "jpeg",   "yuv"};

std::vector<uint32_t> flat(int n, uint32_t value)
{
    return std::vector<uint32_t>(size_t(n), value);
}

// Names in the folder that start with a dot: temporary files left behind.
std::vector<std::string> hidden_files(const kxtest::TempDir& dir)
{
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir.path()))
        if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
    return out;
}

}  // namespace

TEST(ImageWrites, AFailedWriteLeavesTheEarlierFileWhole)
{
    const int w = 40, h = 30;
    for (const char* format : kWritableFormats) {
        SCOPED_TRACE(format);
        Library lib;
        kxtest::TempDir dir;
        ASSERT_EQ(setimageformat(format), 0);
        char ext_name[IMG_NAME_MAX];
        replaceimgext(ext_name, (dir / "shot.x").c_str(), imgsys.formats[imgsys.format].ext);
        const std::string path = ext_name;
        std::vector<uint32_t> good = flat(w * h, 0xFF204060u), other = flat(w * h, 0xFF806040u);
        ASSERT_EQ(writebuf(good.data(), w, h, path.c_str()), 0);
        const std::string before = kxtest::read_file(path);
        ASSERT_GT(before.size(), 64u);

        kxtest::ScopedFileSizeLimit limit(64);
        EXPECT_EQ(writebuf(other.data(), w, h, path.c_str()), 1) << "whole-buffer write";
        EXPECT_TRUE(kxtest::read_file(path) == before) << "the earlier file changed";

        // Line by line, the failure may show at a line or only at the close.
        bool failed = false;
        imghandle* handle = createimg(path.c_str(), w, h, 8);
        if (!handle) {
            failed = true;
        } else {
            for (int y = 0; y < h; ++y) failed |= writeline(handle, other.data() + size_t(y) * w) != 0;
            failed |= closeimg(handle) != 0;
        }
        EXPECT_TRUE(failed) << "line writes";
        EXPECT_TRUE(kxtest::read_file(path) == before) << "the earlier file changed";
        EXPECT_EQ(hidden_files(dir), std::vector<std::string>{});
    }
}

TEST(ImageWrites, NewFilesAre0644AndLinksAreReplacedNotFollowed)
{
    Library lib;
    kxtest::TempDir dir;
    std::vector<uint32_t> px = flat(6, 0xFF0000FFu);
    for (const char* format : {"tiff", "sun", "jpeg"}) {
        SCOPED_TRACE(format);
        ASSERT_EQ(setimageformat(format), 0);
        for (mode_t mask : {0000, 0077}) {
            std::filesystem::remove(dir / "new.tif");
            mode_t old = umask(mask);
            imgextoverride(format, "tif");
            int rc = writebuf(px.data(), 3, 2, (dir / "new.tif").c_str());
            umask(old);
            ASSERT_EQ(rc, 0);
            struct stat st {};
            ASSERT_EQ(stat((dir / "new.tif").c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 07777, 0644u) << "umask " << mask;
        }
        ASSERT_TRUE(kxtest::write_file(dir / "victim.txt", "keep me"));
        std::filesystem::remove(dir / "link.tif");
        std::filesystem::create_symlink(dir / "victim.txt", dir / "link.tif");
        ASSERT_EQ(writebuf(px.data(), 3, 2, (dir / "link.tif").c_str()), 0);
        EXPECT_EQ(kxtest::read_file(dir / "victim.txt"), "keep me");
        EXPECT_FALSE(std::filesystem::is_symlink(dir / "link.tif"));
        int rw = 0, rh = 0;
        uint32_t* back = readbuf((dir / "link.tif").c_str(), &rw, &rh);
        ASSERT_NE(back, nullptr);
        EXPECT_EQ(rw * 10 + rh, 32);
        destroybuffer(back);
    }
}

// The host program writing over a good frame on a disk that fills up fails
// (non-zero exit, saying the file got too large) and the earlier frame is
// left whole.
TEST(ImageWrites, SparkhostOverAGoodFrameOnAFullDisk)
{
    const std::string program = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
    const std::string plugin = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";
    Library lib;
    kxtest::TempDir dir;
    ASSERT_EQ(setimageformat("tiff"), 0);
    std::vector<uint32_t> px(64 * 48);
    for (size_t i = 0; i < px.size(); ++i) px[i] = 0xFF000000u | uint32_t(i * 2654435761u >> 8);
    ASSERT_EQ(writebuf(px.data(), 64, 48, (dir / "in.0001.tif").c_str()), 0);
    const std::string run = imgtest::shell_quote(program) + " " + imgtest::shell_quote(plugin) + " --clip 0=" +
                            imgtest::shell_quote(dir / "in.####.tif") + " --out " +
                            imgtest::shell_quote(dir / "out.####.tif") + " --frames 1-1";
    ASSERT_EQ(kxtest::run_shell(run, true).status, 0);
    const std::string before = kxtest::read_file(dir / "out.0001.tif");
    ASSERT_GT(before.size(), 4096u);
    // sparkhost sets SIGXFSZ aside itself, so the write fails with EFBIG
    // and a message rather than the signal killing the program; the limit
    // is in blocks of 512 or 1024 bytes.
    auto r = kxtest::run_shell("ulimit -f 2; exec " + run + " --set amount=0", true);
    EXPECT_EQ(r.status, 1) << r.output;
    EXPECT_NE(r.output.find("out.0001.tif"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(": File too large"), std::string::npos) << r.output;
    EXPECT_TRUE(kxtest::read_file(dir / "out.0001.tif") == before) << "the earlier frame changed";
    EXPECT_EQ(hidden_files(dir), std::vector<std::string>{});
}

// A write sweeps its folder only of its own kind's leftovers: users' hidden
// files, whatever their names (ones shaped like temporary files, of the
// earlier untagged shape or of the tagged one but another extension or a
// missing part), stay byte for byte through a conversion and a render into
// their folder.
TEST(ImageWrites, UsersHiddenFilesSurviveWritesIntoTheirFolder)
{
    const std::string bin = std::string(KX_BUILD_DIR) + "/bin/";
    const std::string plugin = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";
    Library lib;
    kxtest::TempDir dir;
    ASSERT_EQ(setimageformat("tiff"), 0);
    std::vector<uint32_t> px = flat(16 * 8, 0xFF336699u);
    ASSERT_EQ(writebuf(px.data(), 16, 8, (dir / "in.0001.tif").c_str()), 0);
    ASSERT_TRUE(std::filesystem::create_directory(dir / "d"));
    // 999999999 is beyond any process id Linux hands out: a writer gone.
    const std::string gone = "999999999";
    const std::vector<std::string> names = {
        ".thesis.20251217.backup", ".notes.2024.edited", ".holiday.jpg.20240801.backup.jpg",
        ".out.tif." + gone + ".Ab12Cd.tif", ".r.0001.tif." + gone + ".zz9ZZ9.tif", ".README." + gone + ".x0x0x0",
        ".bashrc.1.ABCDEF", ".out.tif.kxpart-" + gone + ".Ab12Cd.jpg", ".out.tif.kxpart-.Ab12Cd.tif",
        ".out.tif.kxpart-" + gone + ".Ab12Cd.tif.bak", ".kxpart-" + gone + ".Ab12Cd"};
    for (const std::string& n : names) ASSERT_TRUE(kxtest::write_file(dir / "d/" + n, "mine: " + n));

    auto r = kxtest::run({bin + "imgio_tool", "convert", dir / "in.0001.tif", dir / "d/out.tif"}, true);
    EXPECT_EQ(r.status, 0) << r.output;
    r = kxtest::run({bin + "sparkhost", plugin, "--clip", "0=" + dir / "in.####.tif", "--out",
                     dir / "d/r.####.tif", "--frames", "1-1", "--quiet"},
                    true);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(std::filesystem::exists(dir / "d/out.tif"));
    EXPECT_TRUE(std::filesystem::exists(dir / "d/r.0001.tif"));
    for (const std::string& n : names) EXPECT_EQ(kxtest::read_file(dir / "d/" + n), "mine: " + n) << n;
}
