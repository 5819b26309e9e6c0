// Files and path names: file-system wrappers, path strings, frame-numbered
// names, backups and unique names.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "kx_files.h"
#include "kx_heap.h"
#include "kxtest.h"

namespace {

// The functions take char*; tests keep their texts in writable buffers.
struct PathBuf {
    char text[KX_PATH_MAX];
    explicit PathBuf(const std::string& s) {
        snprintf(text, sizeof text, "%s", s.c_str());
    }
    operator char*() { return text; }
};

mode_t mode_of(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

class FilesTest : public ::testing::Test {
protected:
    void SetUp() override { old_umask_ = umask(022); }
    void TearDown() override { umask(old_umask_); }
    std::string at(const std::string& name) const { return home_.dir() / name; }

    kxtest::ScopedKxHome home_;
    mode_t old_umask_ = 0;
};

// Pure name functions; the home is redirected all the same, as for every test.
class FilesTestNames : public ::testing::Test {
protected:
    kxtest::ScopedKxHome home_;
};

TEST_F(FilesTest, TestsAndAttributesTellFilesFromDirectories) {
    std::string file = at("three");
    ASSERT_TRUE(kxtest::write_file(file, "abc"));
    std::string dir = home_.dir().path();
    std::string missing = at("missing");

    EXPECT_TRUE(file_exists(file.c_str()));
    EXPECT_FALSE(file_exists(dir.c_str()));
    EXPECT_FALSE(file_exists(missing.c_str()));
    EXPECT_TRUE(file_is_directory(dir.c_str()));
    EXPECT_FALSE(file_is_directory(file.c_str()));

    EXPECT_EQ(file_size(file.c_str()), 3);
    EXPECT_EQ(file_size(dir.c_str()), 0);
    EXPECT_EQ(file_size(missing.c_str()), 0);
    EXPECT_GT(file_mod_time(file.c_str()), 0);
    EXPECT_GT(file_status_change_time(file.c_str()), 0);
    EXPECT_EQ(file_mod_time(missing.c_str()), 0);

    EXPECT_TRUE(file_is_accessible(file.c_str(), false, true));
    EXPECT_FALSE(file_is_accessible(file.c_str(), true, false));  // not a directory
    EXPECT_TRUE(file_is_accessible(dir.c_str(), true, true));
    EXPECT_FALSE(file_is_accessible(missing.c_str(), false, false));
}

TEST_F(FilesTest, SetAccessNeverOpensToOthers) {
    std::string dir = at("private");
    std::string file = at("f");
    ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0);
    ASSERT_TRUE(kxtest::write_file(file, "x"));
    ::chmod(file.c_str(), 0600);

    EXPECT_TRUE(file_set_access(dir.c_str(), true));
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_TRUE(file_set_access(file.c_str(), false));
    EXPECT_EQ(mode_of(file), 0400u);
    EXPECT_TRUE(file_set_access(file.c_str(), true));
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_FALSE(file_set_access(at("missing").c_str(), true));
}

TEST_F(FilesTest, LoadAndSave) {
    std::string three = at("three");
    char payload[] = "a\0c";
    ASSERT_EQ(file_save(three.c_str(), payload, 3), 3);
    EXPECT_EQ(mode_of(three), 0644u);

    int size = -1;
    char* block = file_load(three.c_str(), &size);
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(size, 3);
    EXPECT_EQ(std::memcmp(block, "a\0c\0", 4), 0);
    kx_free(block, __FILE__, __LINE__);

    std::string empty = at("empty");
    ASSERT_EQ(file_save(empty.c_str(), payload, 0), 0);
    EXPECT_EQ(file_load(empty.c_str(), &size), nullptr);
    EXPECT_EQ(file_load(home_.dir().path().c_str(), &size), nullptr);  // a directory
    EXPECT_EQ(file_load(at("missing").c_str(), &size), nullptr);
    // A directory that is not there is a failure, not a crash.
    EXPECT_EQ(file_save(at("no/such/dir/f").c_str(), payload, 3), -1);
}

TEST_F(FilesTest, CopyMoveRenameDelete) {
    // Larger than the copy's own block, and not a multiple of it.
    std::string big(200001, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    PathBuf a(at("a")), b(at("b")), c(at("c")), missing(at("missing"));
    ASSERT_TRUE(kxtest::write_file(a.text, big));

    EXPECT_TRUE(file_copy(a, b, nullptr, 0));
    EXPECT_EQ(kxtest::read_file(b.text), big);
    char small[100];
    EXPECT_TRUE(file_copy(a, c, small, sizeof small));
    EXPECT_EQ(kxtest::read_file(c.text), big);
    EXPECT_FALSE(file_copy(missing, c, nullptr, 0));
    PathBuf into_missing_dir(at("no/such/x"));
    EXPECT_FALSE(file_copy(a, into_missing_dir, nullptr, 0));

    // Copying or moving a file onto itself must not empty or delete it, also
    // when the two names are spelled differently.
    EXPECT_FALSE(file_move(a, a, false));
    EXPECT_EQ(kxtest::read_file(a.text), big);
    PathBuf a_again(home_.dir().path() + "/./a");
    EXPECT_FALSE(file_copy(a, a_again, nullptr, 0));
    EXPECT_FALSE(file_move(a, a_again, false));
    EXPECT_FALSE(file_move(a, a_again, true));
    EXPECT_EQ(kxtest::read_file(a.text), big);

    ASSERT_TRUE(kxtest::write_file(c.text, "old"));
    EXPECT_TRUE(file_move(a, c, false));  // by copy, over an existing file
    EXPECT_FALSE(file_exists(a));
    EXPECT_EQ(kxtest::read_file(c.text), big);
    EXPECT_TRUE(file_move(c, a, true));   // by rename
    EXPECT_FALSE(file_exists(c));
    EXPECT_EQ(kxtest::read_file(a.text), big);
    EXPECT_FALSE(file_move(missing, c, false));

    EXPECT_TRUE(file_rename(a, c));
    EXPECT_FALSE(file_rename(a, c));
    EXPECT_TRUE(file_delete(c));
    EXPECT_FALSE(file_delete(c));
}

TEST_F(FilesTest, BackupRotatesAndSkipsGaps) {
    std::string dir = at("x");
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    for (const char* name : {"app.log", "app.1.log", "app.3.log"})
        ASSERT_TRUE(kxtest::write_file(dir + "/" + name, name));

    EXPECT_EQ(file_backup((dir + "/app.log").c_str(), 10), 3);
    EXPECT_FALSE(file_exists((dir + "/app.log").c_str()));
    EXPECT_EQ(kxtest::read_file(dir + "/app.1.log"), "app.log");
    EXPECT_EQ(kxtest::read_file(dir + "/app.2.log"), "app.1.log");
    EXPECT_FALSE(file_exists((dir + "/app.3.log").c_str()));
    EXPECT_EQ(kxtest::read_file(dir + "/app.4.log"), "app.3.log");
}

TEST_F(FilesTest, BackupDropsTheOldestAtTheCount) {
    std::string dir = home_.dir().path();
    std::string path = dir + "/r.log";
    for (int k = 0; k <= 3; ++k) {
        std::string name = k == 0 ? path : dir + "/r." + std::to_string(k) + ".log";
        ASSERT_TRUE(kxtest::write_file(name, std::to_string(k)));
    }
    EXPECT_EQ(file_backup(path.c_str(), 3), 3);
    EXPECT_EQ(kxtest::read_file(dir + "/r.1.log"), "0");
    EXPECT_EQ(kxtest::read_file(dir + "/r.2.log"), "1");
    EXPECT_EQ(kxtest::read_file(dir + "/r.3.log"), "2");  // the former r.3.log is gone
    EXPECT_FALSE(file_exists((dir + "/r.4.log").c_str()));

    // No dot in the file name: the directory's dot splits the name.
    std::string dotted = at("x.d");
    ASSERT_EQ(::mkdir(dotted.c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(at("x.1.d").c_str(), 0755), 0);
    ASSERT_TRUE(kxtest::write_file(dotted + "/log", "L"));
    EXPECT_EQ(file_backup((dotted + "/log").c_str(), 10), 1);
    EXPECT_EQ(kxtest::read_file(at("x.1.d/log")), "L");
}

TEST_F(FilesTest, EnsurePathExistsMakesEveryLevel) {
    PathBuf deep(at("a/b//c/"));
    EXPECT_TRUE(ensure_path_exists(deep));
    EXPECT_TRUE(file_is_directory(at("a/b/c").c_str()));
    EXPECT_EQ(mode_of(at("a")), 0755u);
    EXPECT_EQ(mode_of(at("a/b/c")), 0755u);

    PathBuf root("/");
    EXPECT_TRUE(ensure_path_exists(root));

    // The scratch buffer is a valid argument even though the walk reuses it.
    PathBuf dir(home_.dir().path()), name("s/t");
    EXPECT_TRUE(ensure_path_exists(file_name_concat(dir, name)));
    EXPECT_TRUE(file_is_directory(at("s/t").c_str()));

    // A file in the way is a failure.
    ASSERT_TRUE(kxtest::write_file(at("plain"), "x"));
    PathBuf blocked(at("plain/sub"));
    EXPECT_FALSE(ensure_path_exists(blocked));
    if (geteuid() != 0) {
        ASSERT_EQ(::mkdir(at("ro").c_str(), 0555), 0);
        PathBuf denied(at("ro/sub"));
        EXPECT_FALSE(ensure_path_exists(denied));
    }
}

TEST_F(FilesTestNames, LastComponentAndExtension) {
    struct Case { const char* path; const char* last; const char* ext; };
    const Case cases[] = {
        {"/a/b/c.tif", "c.tif", "tif"},
        {"a.b/c", "c", "b/c"},      // the dot may sit in a directory name
        {"abc", "abc", ""},
        {"name.", "name.", ""},
        {"dir/", "", ""},
    };
    for (const Case& c : cases) {
        PathBuf p(c.path);
        EXPECT_STREQ(file_name_lastcomponent(p), c.last) << c.path;
        EXPECT_STREQ(file_name_extension(p), c.ext) << c.path;
    }

    struct Strip { const char* src; const char* dst; };
    const Strip strips[] = {{"shot.0001.tif", "shot.0001"}, {"abc", "abc"}, {"name.", "name."}};
    for (const Strip& s : strips) {
        PathBuf src(s.src);
        char dst[KX_PATH_MAX];
        EXPECT_TRUE(file_name_strip_extension(src, dst));
        EXPECT_STREQ(dst, s.dst) << s.src;
    }
    EXPECT_FALSE(file_name_strip_extension(nullptr, nullptr));
}

TEST_F(FilesTestNames, ComponentsAndDirectoryPart) {
    struct Case { const char* path; int index; const char* expected; };  // null: no component
    const Case cases[] = {
        {"/usr/local/x", 0, "/usr"}, {"/usr/local/x", 1, "local"}, {"/usr/local/x", 2, "x"},
        {"/usr/local/x", 3, nullptr}, {"a//b", 1, ""}, {"a//b", 2, "b"}, {"/", 0, nullptr},
        {"a/", 1, nullptr}, {"a", -1, nullptr},
    };
    for (const Case& c : cases) {
        PathBuf p(c.path);
        char out[KX_PATH_MAX] = "untouched";
        char* got = file_name_component(p, c.index, out);
        if (c.expected == nullptr) {
            EXPECT_EQ(got, nullptr) << c.path << " #" << c.index;
        } else {
            ASSERT_NE(got, nullptr) << c.path << " #" << c.index;
            EXPECT_STREQ(got, c.expected);
            EXPECT_STREQ(out, c.expected);
        }
    }

    struct Dir { const char* path; const char* dir; };
    const Dir dirs[] = {{"/a/b/c", "/a/b"}, {"/c", ""}, {"c", ""}, {"a/b/", "a/b"}};
    for (const Dir& d : dirs) {
        PathBuf p(d.path);
        char out[KX_PATH_MAX];
        EXPECT_STREQ(file_name_before_lastcomponent(p, out), d.dir) << d.path;
        EXPECT_STREQ(out, d.dir);
    }
}

TEST_F(FilesTestNames, JoiningAndCleaning) {
    PathBuf dir("dir/"), x("x"), empty("");
    EXPECT_STREQ(file_name_add_component(dir, x), "dir//x");
    EXPECT_STREQ(file_name_add_component(empty, x), "x");

    PathBuf d("d"), n("n");
    EXPECT_STREQ(file_name_concat(d, n), "d/n");
    EXPECT_STREQ(file_name_concat(nullptr, n), "n");
    PathBuf blank("");
    EXPECT_STREQ(file_name_concat(blank, n), "n");

    struct Clean { const char* in; int space; int slash; const char* out; };
    const Clean cleans[] = {
        {"a b/c", '_', '-', "a_b-c"},
        {"a b", '/', '-', "a-b"},  // a slash made from a blank is replaced as well
        {"a\tb/c", 0, '-', "a\tb-c"},
        {"a\tb/c", '_', 0, "a_b/c"},
    };
    for (const Clean& c : cleans) {
        PathBuf p(c.in);
        file_name_clean(p, c.space, c.slash);
        EXPECT_STREQ(p.text, c.out) << c.in;
    }
    PathBuf a("abc"), b("abd");
    EXPECT_LT(file_name_compare(a, b), 0);
    EXPECT_EQ(file_name_compare(a, a), 0);
}

TEST_F(FilesTestNames, FrameNumberedNamesRoundTrip) {
    struct Case { const char* path; int result; const char* base; const char* digits; const char* ext; };
    const Case cases[] = {
        {"/shots/shot.0012.tif", 4, "shot.", "0012", ".tif"},
        {"/shots/shot.tif", 0, "shot", "", ".tif"},
        {"img12.tif", 2, "img", "12", ".tif"},
        {"123.tif", 3, "", "123", ".tif"},
        {"a.b/clip-0007.sgi", 4, "clip-", "0007", ".sgi"},
        {"/shots/.hidden", -1, "", "", ""},
        {"README", -1, "", "", ""},
        {"", -1, "", "", ""},
    };
    for (const Case& c : cases) {
        PathBuf p(c.path);
        char base[KX_PATH_MAX] = "junk", ext[KX_PATH_MAX] = "junk", digits[KX_PATH_MAX] = "junk";
        EXPECT_EQ(file_name_parse_image_file_name(p, base, ext, digits), c.result) << c.path;
        EXPECT_STREQ(base, c.base) << c.path;
        EXPECT_STREQ(digits, c.digits) << c.path;
        EXPECT_STREQ(ext, c.ext) << c.path;
        if (c.result > 0) {
            // Formatting the parsed parts again gives back the last component.
            char out[KX_PATH_MAX];
            int n = file_name_format_image_file_name(base, ext, atoi(digits), c.result, out);
            EXPECT_STREQ(out, file_name_lastcomponent(p));
            EXPECT_EQ(n, static_cast<int>(strlen(out)));
        }
    }
    PathBuf any("x.1.tif");
    char b[16], e[16];
    EXPECT_EQ(file_name_parse_image_file_name(any, b, e, nullptr), 1);

    struct Format { const char* base; const char* ext; int frame; int width; const char* out; };
    const Format formats[] = {
        {"img", ".tif", 7, 2, "img07.tif"},
        {"img", ".tif", 7, 0, "img.tif"},
        {"s.", "tif", 12345, 4, "s.12345.tif"},  // longer than the width: printed whole
        {"s.", "tif", -7, 4, "s.-0007.tif"},
        {"s.", "..x", 3, 1, "s.3..x"},            // only one leading dot is dropped
    };
    for (const Format& f : formats) {
        PathBuf base(f.base), ext(f.ext);
        char out[KX_PATH_MAX];
        EXPECT_EQ(file_name_format_image_file_name(base, ext, f.frame, f.width, out),
                  static_cast<int>(strlen(f.out)));
        EXPECT_STREQ(out, f.out);
    }
}

TEST_F(FilesTestNames, OverlongPathsFailCleanly) {
    std::string long_dir(3000, 'd');
    std::string long_name(3000, 'n');
    PathBuf dir(long_dir), name(long_name);
    EXPECT_EQ(file_name_concat(dir, name), nullptr);

    // add_component leaves a path that would overflow untouched.
    PathBuf grown(long_dir);
    EXPECT_EQ(file_name_add_component(grown, name), nullptr);
    EXPECT_EQ(strlen(grown.text), long_dir.size());

    char out[KX_PATH_MAX];
    EXPECT_EQ(file_name_format_image_file_name(dir, name, 1, 4, out), -1);
    EXPECT_STREQ(out, "");
    PathBuf img("a.tif");
    EXPECT_EQ(file_name_format_image_file_name(img, img, 1, 100000, out), -1);

    // Paths past the limit as inputs: refused, never copied.
    std::string huge = "/" + std::string(5000, 'h') + "/x.0001.tif";
    std::vector<char> buf(huge.begin(), huge.end());
    buf.push_back('\0');
    std::vector<char> base(buf.size()), ext(buf.size());
    EXPECT_EQ(file_name_parse_image_file_name(buf.data(), base.data(), ext.data(), nullptr), -1);
    EXPECT_EQ(file_name_before_lastcomponent(buf.data(), nullptr), nullptr);
    EXPECT_EQ(file_name_component(buf.data(), 0, nullptr), nullptr);
    EXPECT_EQ(file_backup(buf.data(), 10), -1);
    EXPECT_FALSE(ensure_path_exists(buf.data()));
}

TEST_F(FilesTestNames, UniqueAndTemporaryNames) {
    std::regex uuid_form("[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}");
    char* a = uuid_new();
    char* b = uuid_new();
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(std::regex_match(a, uuid_form)) << a;
    EXPECT_STRNE(a, b);
    uuid_delete(a);
    uuid_delete(b);

    EXPECT_STREQ(get_temp_directory(), "/tmp");
    std::regex temp_form("/tmp/_" + std::to_string(getpid()) + "_[0-9]+");
    EXPECT_TRUE(std::regex_match(file_get_temp_name(), temp_form)) << file_get_temp_name();

    PathBuf prefix("/tmp/kx-");
    char out[KX_PATH_MAX];
    file_get_temp_name_ex(prefix, out);
    ASSERT_EQ(strlen(out), 8u + 36u);
    EXPECT_EQ(std::string(out, 8), "/tmp/kx-");
    EXPECT_TRUE(std::regex_match(out + 8, uuid_form));

    char* dyn = file_get_temp_name_ex_dyn_c(prefix);
    ASSERT_NE(dyn, nullptr);
    EXPECT_EQ(strlen(dyn), 8u + 36u);
    EXPECT_STRNE(dyn, out);
    kx_free(dyn, __FILE__, __LINE__);
    EXPECT_EQ(file_get_temp_name_ex_dyn(nullptr), nullptr);
}

TEST_F(FilesTest, CreateExclusiveRefusesWhatIsThere) {
    std::string path = at("lock");
    int fd = file_create_exclusive(path.c_str(), 0644);
    ASSERT_GE(fd, 0);
    ::close(fd);
    EXPECT_EQ(file_create_exclusive(path.c_str(), 0644), -1);
    // A symbolic link is not followed to create its target.
    ASSERT_EQ(::symlink(at("target").c_str(), at("link").c_str()), 0);
    EXPECT_EQ(file_create_exclusive(at("link").c_str(), 0644), -1);
    EXPECT_FALSE(file_exists(at("target").c_str()));
}

}  // namespace

// Saving replaces the file whole: a failed write (a full disk, here a
// file-size limit) keeps the earlier contents, and a link at the name is
// replaced rather than written through.
TEST_F(FilesTest, SaveReplacesWholeOrNotAtAll) {
    std::string path = at("record");
    std::string before(100, 'a');
    ASSERT_EQ(file_save(path.c_str(), before.data(), 100), 100);
    std::string bigger(4096, 'b');
    {
        kxtest::ScopedFileSizeLimit limit(1000);
        EXPECT_EQ(file_save(path.c_str(), bigger.data(), 4096), -1);
    }
    EXPECT_EQ(kxtest::read_file(path), before);

    std::string victim = at("victim");
    ASSERT_TRUE(kxtest::write_file(victim, "keep"));
    std::string link = at("link");
    ASSERT_EQ(symlink(victim.c_str(), link.c_str()), 0);
    mode_t old = umask(0077);
    EXPECT_EQ(file_save(link.c_str(), bigger.data(), 10), 10);
    umask(old);
    EXPECT_EQ(kxtest::read_file(victim), "keep");
    EXPECT_EQ(kxtest::read_file(link), std::string(10, 'b'));
    EXPECT_EQ(mode_of(link), 0644u);
    for (auto& e : std::filesystem::directory_iterator(home_.dir().path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

// A name for one of the process's descriptors (as /dev/stdout leads to
// /proc/self/fd/1) is written through the descriptor, where it stands (each
// write after the one before, never reopened from the file's first byte),
// and the link stays; any other link is still replaced (elsewhere). A
// file replaced keeps its permissions, however private.
TEST_F(FilesTest, ReplacingWritesThroughADescriptorsNameAndKeepsPermissions) {
    const std::string behind = at("behind-descriptor");
    ASSERT_TRUE(kxtest::write_file(behind, std::string(40, 'x')));
    const int held = ::open(behind.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(held, 0);
    const std::string descriptor = "/proc/self/fd/" + std::to_string(held);
    struct Case {
        const char* link;
        std::string to;
    } cases[] = {{"to-descriptor", descriptor}, {"to-descriptor-further", "to-descriptor"}};
    std::string want(40, 'x');
    size_t written = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const std::string link = at(c.link);
        ASSERT_EQ(symlink(c.to.c_str(), link.c_str()), 0);
        std::string text = "written";
        EXPECT_EQ(file_save(link.c_str(), text.data(), 7), 7);
        struct stat st;
        EXPECT_TRUE(lstat(link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) << "the link was replaced";
        want.replace(written, 7, text);
        written += 7;
        EXPECT_EQ(kxtest::read_file(behind), want);
    }
    ::close(held);

    for (mode_t mode : {0600u, 0640u, 0444u}) {
        SCOPED_TRACE(mode);
        const std::string path = at("private");
        ASSERT_TRUE(kxtest::write_file(path, "old"));
        ASSERT_EQ(chmod(path.c_str(), mode), 0);
        std::string text = "newer";
        EXPECT_EQ(file_save(path.c_str(), text.data(), 5), 5);
        EXPECT_EQ(kxtest::read_file(path), "newer");
        EXPECT_EQ(mode_of(path), mode);
        ASSERT_EQ(unlink(path.c_str()), 0);
    }
    for (auto& e : std::filesystem::directory_iterator(home_.dir().path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

namespace {

// A child process that starts replacing target, writes part of it and waits
// to be killed; its temporary file's name comes back through a pipe.
struct Writer {
    pid_t pid = -1;
    std::string temp;

    explicit Writer(const std::string& target) {
        int fds[2];
        if (pipe(fds) != 0) return;
        pid = fork();
        if (pid == 0) {
            close(fds[0]);
            char name[KX_PATH_MAX];
            int fd = file_replace_create(target.c_str(), name);
            if (fd < 0 || write(fd, "half a picture", 14) != 14) _exit(1);
            if (write(fds[1], name, strlen(name)) < 0) _exit(1);
            close(fds[1]);
            for (;;) pause();
        }
        close(fds[1]);
        char name[KX_PATH_MAX] = {};
        ssize_t n = read(fds[0], name, sizeof name - 1);
        close(fds[0]);
        if (n > 0) temp.assign(name, static_cast<size_t>(n));
    }
    void kill9() {
        if (pid <= 0) return;
        ::kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
    ~Writer() { kill9(); }
};

}  // namespace

// A write killed on its way (kill -9) leaves its temporary file beside the
// target; the next replacement of the same target removes it. A temporary
// file that a running writer still holds stays, and that writer's own
// replacement still goes through.
TEST_F(FilesTest, ReplacingRemovesTemporariesThatNoProcessHolds) {
    const std::string target = at("frame.tif");
    Writer killed(target), running(target);
    ASSERT_FALSE(killed.temp.empty());
    ASSERT_FALSE(running.temp.empty());
    EXPECT_TRUE(std::filesystem::exists(killed.temp));
    killed.kill9();
    EXPECT_TRUE(std::filesystem::exists(killed.temp)) << "kill -9 leaves the temporary file";

    ASSERT_EQ(file_save(target.c_str(), const_cast<char*>("whole"), 5), 5);
    EXPECT_EQ(kxtest::read_file(target), "whole");
    EXPECT_FALSE(std::filesystem::exists(killed.temp));
    EXPECT_TRUE(std::filesystem::exists(running.temp));
    running.kill9();
    ASSERT_EQ(file_save(target.c_str(), const_cast<char*>("again"), 5), 5);
    EXPECT_FALSE(std::filesystem::exists(running.temp));
    for (auto& e : std::filesystem::directory_iterator(home_.dir().path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}

// Temporary files are named after their target, with the project's tag and
// their writer's process id. A replacement removes every temporary file of
// ours in its folder, of any target, whose writer is gone: no process holds
// its lock and the process it names has ended. What might still be written,
// or is not ours to remove, stays: a file whose lock is held, one whose
// named process runs (its id may be a new process's, and on a file system
// without locks the id is all there is to go by), a link of that shape
// (never followed), a folder, and every name without the
// tag, however much it looks like a temporary file: users' own hidden
// files, and the temporaries of the earlier, untagged shape.
TEST_F(FilesTest, ReplacingRemovesTheFoldersTemporariesOfEndedWriters) {
    Writer killed(at("shot.0001.sgi"));
    ASSERT_FALSE(killed.temp.empty());
    const std::string killed_name = killed.temp.substr(killed.temp.rfind('/') + 1);
    const std::regex shape("\\.shot\\.0001\\.sgi\\.kxpart-" + std::to_string(killed.pid) + "\\.[A-Za-z0-9]{6}\\.sgi");
    EXPECT_TRUE(std::regex_match(killed_name, shape)) << killed_name;
    killed.kill9();

    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    const std::string gone = std::to_string(ended), alive = std::to_string(getpid());
    const std::string tag = ".kxpart-";
    ASSERT_TRUE(kxtest::write_file(at("elsewhere"), "keep"));
    enum Kind { kFile, kHeldFile, kLink, kFolder };
    struct Case {
        std::string name;
        Kind kind;
        bool removed;
    } cases[] = {
        {".a.tif" + tag + gone + ".Ab12Cd.tif", kFile, true},
        {".README" + tag + gone + ".zz9ZZ9", kFile, true},   // a target without an extension
        {".a.tif" + tag + gone + ".Held00.tif", kHeldFile, false},
        {".a.tif" + tag + alive + ".Ab12Cd.tif", kFile, false},
        {".l.tif" + tag + gone + ".Ab12Cd.tif", kLink, false},
        {".d.tif" + tag + gone + ".Ab12Cd.tif", kFolder, false},
        {".a.tif" + tag + gone + ".Ab12Cd.jpg", kFile, false},    // not the target's extension
        {".a.tif" + tag + ".Ab12Cd.tif", kFile, false},            // no process id
        {".a.tif" + tag + gone + ".Ab12C.tif", kFile, false},
        {".a.tif" + tag + gone + ".Ab12Cd.tif.bak", kFile, false},
        {"a.tif" + tag + gone + ".Ab12Cd.tif", kFile, false},     // not hidden
        {tag + gone + ".Ab12Cd", kFile, false},                    // no target
        // Users' own hidden files, shaped like untagged temporaries.
        {".thesis.20251217.backup", kFile, false},
        {".notes.2024.edited", kFile, false},
        {".holiday.jpg.20240801.backup.jpg", kFile, false},
        {".plan." + gone + ".draft1", kFile, false},
        {".shot.0001.sgi." + gone + ".mine00.sgi", kFile, false},
        {".cfg.1.ABCDEF", kFile, false},
        // Temporaries of the earlier shape, without the tag.
        {".a.tif." + gone + ".Ab12Cd.tif", kFile, false},
        {".README." + gone + ".zz9ZZ9", kFile, false},
    };
    std::vector<int> held;
    for (const auto& c : cases) {
        const std::string path = at(c.name);
        if (c.kind == kLink) {
            ASSERT_EQ(symlink(at("elsewhere").c_str(), path.c_str()), 0);
        } else if (c.kind == kFolder) {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else {
            ASSERT_TRUE(kxtest::write_file(path, "left"));
        }
        if (c.kind == kHeldFile) {
            held.push_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
            ASSERT_EQ(flock(held.back(), LOCK_EX), 0);
        }
    }

    ASSERT_EQ(file_save(at("other.tif").c_str(), const_cast<char*>("whole"), 5), 5);
    EXPECT_FALSE(std::filesystem::exists(killed.temp)) << "the killed writer's file stays";
    for (const auto& c : cases) {
        EXPECT_EQ(!std::filesystem::exists(std::filesystem::symlink_status(at(c.name))), c.removed) << c.name;
        if (!c.removed && c.kind == kFile) {
            EXPECT_EQ(kxtest::read_file(at(c.name)), "left") << c.name;
        }
    }
    EXPECT_EQ(kxtest::read_file(at("elsewhere")), "keep");
    for (int fd : held) ::close(fd);
}

// Another user's file of a temporary's shape, named by a writer that has
// ended, is not ours to remove: it stays. Only root can give a file away;
// run as anyone else, the case cannot be made, and is reported skipped.
TEST_F(FilesTest, ReplacingLeavesAnotherUsersTemporaries) {
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    ASSERT_GT(ended, 0);
    waitpid(ended, nullptr, 0);
    const std::string theirs = at(".o.tif.kxpart-" + std::to_string(ended) + ".Ab12Cd.tif");
    ASSERT_TRUE(kxtest::write_file(theirs, "left"));
    const uid_t other = geteuid() == 65534 ? 65533 : 65534;
    if (chown(theirs.c_str(), other, other) != 0)
        GTEST_SKIP() << "another user's file cannot be made here: only root can give a file away ("
                     << std::strerror(errno) << ")";
    ASSERT_EQ(file_save(at("o.tif").c_str(), const_cast<char*>("whole"), 5), 5);
    EXPECT_EQ(kxtest::read_file(theirs), "left") << "another user's file was removed";
}

// A stop signal's handler removes the temporary file of the replacement
// under way, however many replacements the process ended before it: ones
// put in place, ones abandoned, ones whose file could not be made. Those
// leave nothing for the handler to remove, and the pictures they put in
// place stay.
TEST_F(FilesTest, AStopRemovesTheTemporaryOfTheWriteUnderWayOnly) {
    for (int i = 0; i < 40; ++i) {
        const std::string done = at("done." + std::to_string(i));
        ASSERT_EQ(file_save(done.c_str(), const_cast<char*>("whole"), 5), 5);
        EXPECT_EQ(file_save(at("missing/f").c_str(), const_cast<char*>("lost"), 4), -1);
        char temp[KX_PATH_MAX];
        int fd = file_replace_create(at("abandoned").c_str(), temp);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(file_replace_commit(fd, temp, at("abandoned").c_str(), 0), 0);
    }
    char temp[KX_PATH_MAX];
    const std::string target = at("frame.sgi");
    int fd = file_replace_create(target.c_str(), temp);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(std::filesystem::exists(temp));
    file_replace_remove_pending();
    EXPECT_FALSE(std::filesystem::exists(temp)) << "the write under way left its file";
    EXPECT_EQ(file_replace_commit(fd, temp, target.c_str(), 0), 0);
    for (int i = 0; i < 40; ++i) EXPECT_EQ(kxtest::read_file(at("done." + std::to_string(i))), "whole") << i;
    for (auto& e : std::filesystem::directory_iterator(home_.dir().path()))
        EXPECT_NE(e.path().filename().string()[0], '.') << "left behind: " << e.path();
}
