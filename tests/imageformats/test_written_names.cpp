// Names a driver changes. The Softimage driver writes and reads a name not
// ending in ".pic" as that name plus ".pic"; the Symbolics driver writes a
// companion "<stem>.image" beside its dump. A write puts the picture at the
// file the driver really writes (nothing empty at the name given, nothing
// hidden left), the programs say which file that is, and reading the name
// given finds it. Every writing format, through imgio_tool and sparkhost, at
// names with no extension, another extension and its own in upper case,
// reads back as the picture its usual name holds.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "imgio.h"
#include "imgtest.h"
#include "kxtest.h"
#include "peer_oracle.h"

using imgtest::Library;
using imgtest::Picture;

namespace {

const std::string kTool = std::string(KX_BUILD_DIR) + "/bin/imgio_tool";
const std::string kSparkhost = std::string(KX_BUILD_DIR) + "/bin/sparkhost";
const std::string kPlugin = std::string(KX_BUILD_DIR) + "/tests/Kx-TestInvert.spark_x86_64";
constexpr int kWidth = 16, kHeight = 8;

struct Format {
    const char* name;
    const char* ext;
};
const Format kFormats[] = {{"tiff", "tif"},   {"jpeg", "jpg"},    {"cineon", "cin"},   {"rla", "rla"},
                           {"pixar", "pxr"},  {"softimage", "pic"}, {"vertigo", "pic"}, {"alias", "als"},
                           {"sgi", "sgi"},    {"yuv", "yuv"},     {"targa", "tga"},    {"sun", "ras"},
                           {"art24", "r"},    {"symbolics", "dump"}, {"gif", "gif"}};

std::string upper(std::string s)
{
    for (char& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// The file the driver writes for a name: Softimage adds ".pic" to a name
// whose extension is not ".pic" in some case.
std::string real_name(const std::string& format, const std::string& name)
{
    const size_t base = name.rfind('/') + 1;   // npos + 1 is 0
    const bool pic = name.size() >= base + 5 && upper(name.substr(name.size() - 4)) == ".PIC";
    return format == "softimage" && !pic ? name + ".pic" : name;
}

std::vector<std::string> hidden(const std::string& dir)
{
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir))
        if (e.path().filename().string()[0] == '.') out.push_back(e.path().filename().string());
    return out;
}

std::vector<std::string> yuv_keys(const std::string& format)
{
    if (format != "yuv") return {};
    return {"--key", "IMGIO_YUV_LINESIZE=" + std::to_string(kWidth), "--key",
            "IMGIO_YUV_LINES=" + std::to_string(kHeight)};
}

// The picture in file (of format) as imgio_tool reads it, through a TIFF.
bool read_back(const std::string& format, const std::string& file, const std::string& tif, Picture& p,
               std::string& output)
{
    std::vector<std::string> argv = {kTool, "convert", "--format", format};
    for (const auto& k : yuv_keys(format)) argv.push_back(k);
    argv.insert(argv.end(), {"--bits", "8", file, tif});
    auto r = kxtest::run(argv, true);
    output = r.output;
    if (r.status != 0) return false;
    setimageformat("tiff");
    imgextoverride("tiff", "tif");
    return imgtest::read_picture8(tif, p);
}

struct Scene {
    Library lib;
    kxtest::TempDir dir;
    std::string in;
    Scene() : in(dir / "in.0001.tif")
    {
        setimageformat("tiff");
        EXPECT_TRUE(imgtest::write_picture(in, imgtest::pattern(kWidth, kHeight, 255, false), 8));
        std::filesystem::create_directory(dir / "d");
    }
};

}  // namespace

TEST(WrittenNames, ToolWritesEveryFormatWhereItsDriverDoesAndReadsItBack)
{
    Scene s;
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        const std::string d = s.dir / f.name;   // a folder each: the names recur
        std::filesystem::create_directory(d);
        std::vector<std::string> write = {kTool, "convert", "--out-format", f.name};
        for (const auto& k : yuv_keys(f.name)) write.push_back(k);
        const std::string ref = d + "/ref." + f.ext;
        auto r = kxtest::run([&] { auto a = write; a.insert(a.end(), {s.in, ref}); return a; }(), true);
        ASSERT_EQ(r.status, 0) << r.output;
        Picture want, got;
        std::string out;
        ASSERT_TRUE(read_back(f.name, ref, s.dir / "ref.tif", want, out)) << out;
        for (const std::string& name : {std::string("plain"), std::string("keep.si"), "UP." + upper(f.ext)}) {
            SCOPED_TRACE(name);
            const std::string given = d + "/" + name, real = real_name(f.name, given);
            auto w = kxtest::run([&] { auto a = write; a.insert(a.end(), {s.in, given}); return a; }(), true);
            EXPECT_EQ(w.status, 0) << w.output;
            EXPECT_EQ(w.output, real == given ? "" : "wrote " + real + "\n");
            EXPECT_GT(std::filesystem::file_size(real), 0u);
            if (real != given) {
                EXPECT_FALSE(std::filesystem::exists(given)) << "something at the name given";
            }
            ASSERT_TRUE(read_back(f.name, given, s.dir / "back.tif", got, out)) << out;
            EXPECT_TRUE(peer::same_pixels(got, want, false));
            EXPECT_EQ(hidden(d), std::vector<std::string>{});
        }
    }
}

TEST(WrittenNames, SparkhostWritesEveryFormatWhereItsDriverDoesAndReadsItBack)
{
    Scene s;
    for (const Format& f : kFormats) {
        SCOPED_TRACE(f.name);
        const std::string d = s.dir / f.name;   // a folder each: the names recur
        std::filesystem::create_directory(d);
        auto render = [&](const std::string& pattern) {
            return kxtest::run({kSparkhost, kPlugin, "--clip", "0=" + s.dir / "in.####.tif", "--format", f.name,
                                "--out", pattern, "--frames", "1-1", "--quiet"},
                               true);
        };
        auto r = render(d + "/ref.####." + f.ext);
        ASSERT_EQ(r.status, 0) << r.output;
        Picture want, got;
        std::string out;
        ASSERT_TRUE(read_back(f.name, d + "/ref.0001." + f.ext, s.dir / "ref.tif", want, out)) << out;
        for (const std::string& name : {std::string("s.####"), std::string("s.####.si"), "U.####." + upper(f.ext)}) {
            SCOPED_TRACE(name);
            std::string given = d + "/" + name;
            given.replace(given.find("####"), 4, "0001");
            const std::string real = real_name(f.name, given);
            r = render(d + "/" + name);
            EXPECT_EQ(r.status, 0) << r.output;
            EXPECT_EQ(r.output.find("wrote ") != std::string::npos, real != given) << r.output;
            if (real != given) {
                EXPECT_NE(r.output.find("wrote " + real + "\n"), std::string::npos) << r.output;
                EXPECT_FALSE(std::filesystem::exists(given)) << "something at the name given";
            }
            EXPECT_GT(std::filesystem::file_size(real), 0u);
            ASSERT_TRUE(read_back(f.name, given, s.dir / "back.tif", got, out)) << out;
            EXPECT_TRUE(peer::same_pixels(got, want, false));
            EXPECT_EQ(hidden(d), std::vector<std::string>{});
        }
    }
}

// A softimage clip is read by the name it was written as: `--out s.####`
// wrote s.0001.pic, and `--clip 0=s.####` reads it, as the driver reads a
// name without ".pic"; a file named with ".PIC" is read by that name.
TEST(WrittenNames, SparkhostReadsASoftimageClipByTheNameItWrote)
{
    Scene s;
    const std::string d = s.dir / "d";
    auto r = kxtest::run({kSparkhost, kPlugin, "--clip", "0=" + s.dir / "in.####.tif", "--format", "softimage",
                          "--out", d + "/s.####", "--frames", "1-1", "--quiet"},
                         true);
    ASSERT_EQ(r.status, 0) << r.output;
    std::filesystem::copy_file(d + "/s.0001.pic", d + "/u.0001.PIC");
    Picture want, got;  // inverted twice: the clip's own picture
    std::string out;
    ASSERT_TRUE(read_back("tiff", s.in, s.dir / "want.tif", want, out)) << out;
    for (const std::string clip : {"s.####", "u.####.PIC"}) {
        SCOPED_TRACE(clip);
        const std::string path = d + "/" + clip;
        r = kxtest::run({kSparkhost, kPlugin, "--format", "softimage", "--clip", "0=" + path, "--out",
                         d + "/back.####.tif", "--frames", "1-1", "--quiet"},
                        true);
        ASSERT_EQ(r.status, 0) << r.output;
        ASSERT_TRUE(read_back("tiff", d + "/back.0001.tif", s.dir / "got.tif", got, out)) << out;
        EXPECT_TRUE(peer::same_pixels(got, want, false));
    }
}

// The Symbolics companion goes with its dump: a write that fails (here at a
// file-size limit) leaves neither file where there was none, and an earlier
// pair as it was; a write that succeeds replaces both. A dump whose
// companion would be the dump itself is refused.
TEST(WrittenNames, SymbolicsCompanionIsReplacedOnlyWithItsDump)
{
    Scene s;
    const std::string d = s.dir / "d";
    setimageformat("tiff");
    ASSERT_TRUE(imgtest::write_picture(s.dir / "big.tif", imgtest::pattern(400, 300, 255, false), 8));
    const std::string tool = imgtest::shell_quote(kTool) + " convert --out-format symbolics ";
    auto fails = kxtest::run_shell("ulimit -f 4; exec " + tool + imgtest::shell_quote(s.dir / "big.tif") + " " +
                                       imgtest::shell_quote(d + "/new.dump"),
                                   true);
    EXPECT_EQ(fails.status, 1) << fails.output;
    EXPECT_FALSE(std::filesystem::exists(d + "/new.dump"));
    EXPECT_FALSE(std::filesystem::exists(d + "/new.image")) << "a companion without its dump";

    ASSERT_TRUE(kxtest::write_file(d + "/old.dump", "earlier dump"));
    ASSERT_TRUE(kxtest::write_file(d + "/old.image", "earlier companion"));
    fails = kxtest::run_shell("ulimit -f 4; exec " + tool + imgtest::shell_quote(s.dir / "big.tif") + " " +
                                  imgtest::shell_quote(d + "/old.dump"),
                              true);
    EXPECT_EQ(fails.status, 1) << fails.output;
    EXPECT_EQ(kxtest::read_file(d + "/old.dump"), "earlier dump");
    EXPECT_EQ(kxtest::read_file(d + "/old.image"), "earlier companion");

    auto ok = kxtest::run({kTool, "convert", "--out-format", "symbolics", s.in, d + "/old.dump"}, true);
    EXPECT_EQ(ok.status, 0) << ok.output;
    EXPECT_NE(kxtest::read_file(d + "/old.image").find(":width 16"), std::string::npos);

    ASSERT_TRUE(kxtest::write_file(d + "/self.image", "mine"));
    auto self = kxtest::run({kTool, "convert", "--out-format", "symbolics", s.in, d + "/self.image"}, true);
    EXPECT_EQ(self.status, 1) << self.output;
    EXPECT_NE(self.output.find("self.image"), std::string::npos) << self.output;
    EXPECT_EQ(kxtest::read_file(d + "/self.image"), "mine");
    EXPECT_EQ(hidden(d), std::vector<std::string>{});
}

// The run's guards see the file a driver really writes: a softimage result
// named without ".pic" that would land on a still clip's file, read again at
// the next frame, is refused before anything is written.
TEST(WrittenNames, SparkhostGuardsTheFileTheDriverWrites)
{
    Scene s;
    const std::string d = s.dir / "d";
    auto r = kxtest::run({kTool, "convert", "--out-format", "softimage", s.in, d + "/s.0001.pic"}, true);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string before = kxtest::read_file(d + "/s.0001.pic");
    r = kxtest::run({kSparkhost, kPlugin, "--format", "softimage", "--clip", "0=" + d + "/s.0001.pic", "--format",
                     "softimage", "--out", d + "/s.####", "--frames", "1-2", "--quiet"},
                    true);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("would write " + d + "/s.0001.pic"), std::string::npos) << r.output;
    EXPECT_EQ(kxtest::read_file(d + "/s.0001.pic"), before);
    // So with a hidden name: "d/.pic" is written as "d/.pic.pic".
    r = kxtest::run({kTool, "convert", "--out-format", "softimage", s.in, d + "/.pic"}, true);
    ASSERT_EQ(r.status, 0) << r.output;
    const std::string hidden_before = kxtest::read_file(d + "/.pic.pic");
    r = kxtest::run({kSparkhost, kPlugin, "--format", "softimage", "--clip", "0=" + d + "/.pic.pic", "--format",
                     "softimage", "--out", d + "/.pic", "--frames", "1-2", "--quiet"},
                    true);
    EXPECT_NE(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("would write " + d + "/.pic.pic"), std::string::npos) << r.output;
    EXPECT_EQ(kxtest::read_file(d + "/.pic.pic"), hidden_before);
}

namespace {

// Every entry of a folder, hidden ones included, in order.
std::vector<std::string> entries(const std::string& dir)
{
    std::vector<std::string> out;
    for (auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A name whose last part starts with a dot is a dotfile: that dot opens no
// extension, in a folder or bare, whatever the case. Softimage adds ".pic"
// to it, and the Symbolics companion is the name plus ".image". Both
// programs write exactly those files, the picture whole and no temporary
// left, and read the picture back by the name given.
TEST(WrittenNames, HiddenNamesAreNamedOneWayInBothPrograms)
{
    Scene s;
    struct Case {
        const char* format;
        const char* given;   // in a folder of its own, or bare (run there)
        std::vector<std::string> files;
    } cases[] = {
        {"softimage", ".pic", {".pic.pic"}},
        {"softimage", ".PIC", {".PIC.pic"}},
        {"softimage", ".h", {".h.pic"}},
        {"softimage", "..pic", {"..pic"}},    // the second dot opens ".pic"
        {"symbolics", ".h", {".h", ".h.image"}},
        {"symbolics", ".dump", {".dump", ".dump.image"}},
        {"symbolics", ".h.dump", {".h.dump", ".h.image"}},
    };
    // What each program makes of the input: the tool copies it, the render inverts it.
    Picture copied, rendered, got;
    std::string out;
    ASSERT_TRUE(read_back("tiff", s.in, s.dir / "want.tif", copied, out)) << out;
    auto r = kxtest::run({kSparkhost, kPlugin, "--quiet", "--frames", "1-1", "--clip", "0=" + s.dir / "in.####.tif",
                          "--out", s.dir / "ref.####.tif"},
                         true);
    ASSERT_EQ(r.status, 0) << r.output;
    ASSERT_TRUE(read_back("tiff", s.dir / "ref.0001.tif", s.dir / "want.tif", rendered, out)) << out;
    const std::string in = imgtest::shell_quote(s.in);
    int n = 0;
    for (const Case& c : cases) {
        for (const bool bare : {false, true}) {
            for (const bool tool : {true, false}) {
                SCOPED_TRACE(std::string(c.format) + " " + c.given + (bare ? " bare" : " in a folder") +
                             (tool ? " imgio_tool" : " sparkhost"));
                const std::string d = s.dir / "h" + std::to_string(n++);
                std::filesystem::create_directory(d);
                const std::string given = bare ? std::string(c.given) : d + "/" + c.given;
                const std::string command =
                    tool ? imgtest::shell_quote(kTool) + " convert --out-format " + c.format + " " + in + " " +
                               imgtest::shell_quote(given)
                         : imgtest::shell_quote(kSparkhost) + " " + imgtest::shell_quote(kPlugin) +
                               " --quiet --frames 1-1 --clip 0=" + imgtest::shell_quote(s.dir / "in.####.tif") +
                               " --format " + c.format + " --out " + imgtest::shell_quote(given);
                r = kxtest::run_shell("cd " + imgtest::shell_quote(d) + " && exec " + command, true);
                EXPECT_EQ(r.status, 0) << r.output;
                EXPECT_EQ(entries(d), c.files);
                const std::string real = bare ? c.files[0] : d + "/" + c.files[0];
                if (real != given) {
                    EXPECT_NE(r.output.find("wrote " + real + "\n"), std::string::npos) << r.output;
                }
                if (r.status != 0) continue;
                const std::string back = s.dir / "back.tif";
                EXPECT_TRUE(read_back(c.format, d + "/" + c.given, back, got, out)) << out;
                EXPECT_TRUE(peer::same_pixels(got, tool ? copied : rendered, false));
                std::filesystem::remove(back);
            }
        }
    }
}

// A companion is the Symbolics driver's alone, and lies beside its dump:
// a TIFF named "it.image" converted to "it.tif" is no companion of the
// output's, and a dump named without an extension in a folder with a dot
// ("v1.2/dump") has its companion in that folder, not "v1.image" above it.
TEST(WrittenNames, CompanionsBelongToSymbolicsDumpsAndTheirFolders)
{
    Scene s;
    setimageformat("tiff");
    imgextoverride("tiff", "image");
    ASSERT_TRUE(imgtest::write_picture(s.dir / "it.image", imgtest::pattern(kWidth, kHeight, 255, false), 8));
    imgextoverride("tiff", "tif");
    const std::string before = kxtest::read_file(s.dir / "it.image");
    std::filesystem::create_directory(s.dir / "v1.2");
    std::filesystem::create_directory(s.dir / "w1.2");
    const std::string spark = imgtest::shell_quote(kSparkhost) + " " + imgtest::shell_quote(kPlugin) +
                              " --quiet --frames 1-1 ";
    const std::string tool = imgtest::shell_quote(kTool) + " convert ";
    struct Case {
        const char* command;   // run in the scene's folder
        std::vector<std::string> made;
    } cases[] = {
        {"it.image it.tif", {"it.tif"}},
        {"--format tiff --clip 0=it.image --format tiff --out it.tif", {"it.tif"}},
        {"--out-format symbolics in.0001.tif v1.2/dump", {"v1.2/dump", "v1.2/dump.image"}},
        {"--clip 0=in.####.tif --format symbolics --out w1.2/dump", {"w1.2/dump", "w1.2/dump.image"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        const bool by_tool = std::string(c.command).find("--out ") == std::string::npos;
        auto r = kxtest::run_shell("cd " + imgtest::shell_quote(s.dir.path()) + " && exec " + (by_tool ? tool : spark) +
                                       c.command,
                                   true);
        EXPECT_EQ(r.status, 0) << r.output;
        for (const std::string& f : c.made) {
            std::error_code none;
            EXPECT_GT(std::filesystem::file_size(s.dir / f, none), 0u) << f << " " << none.message();
        }
        EXPECT_EQ(kxtest::read_file(s.dir / "it.image"), before);
        EXPECT_FALSE(std::filesystem::exists(s.dir / "v1.image"));
        EXPECT_FALSE(std::filesystem::exists(s.dir / "w1.image"));
        std::filesystem::remove(s.dir / "it.tif");
    }
}
