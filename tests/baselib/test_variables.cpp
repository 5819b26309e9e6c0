// Variables files under a private home directory.
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kx_heap.h"
#include "kx_variables.h"
#include "kxtest.h"

namespace {

// googletest builds a new fixture for each test, so every test starts with its own home and no
// variables from another.
class VariablesTest : public ::testing::Test {
protected:
    kxtest::ScopedKxHome home_;

    std::string dir() const { return home_.home() + "/Settings/Variables"; }
    std::string path(const std::string& name) const { return dir() + "/" + name; }

    // Builds the expected file image: a 4-byte length in the machine's byte order that counts the
    // closing NUL, then the value and the NUL. For "/b" the length is 3 and the file has 7 bytes.
    static std::string stored(const std::string& value) {
        int32_t len = static_cast<int32_t>(value.size() + 1);
        std::string s(reinterpret_cast<const char*>(&len), 4);
        return s + value + std::string(1, '\0');
    }

    static bool exists(const std::string& p) {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }

    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        // A directory that cannot be opened gives an empty list. Names come in the order of
        // readdir, which is not sorted.
        if (DIR* d = opendir(dir().c_str())) {
            while (dirent* e = readdir(d))
                if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.push_back(e->d_name);
            closedir(d);
        }
        return names;
    }

    // get_variable's result as a string, released; "<null>" for null.
    static std::string heap_value(const char* name) {
        char* v = get_variable(name);
        if (!v) return "<null>";
        // The value is copied before its block is freed. Null has its own text so that an unset
        // variable differs from an empty one.
        std::string s(v);
        kx_free(v, __FILE__, __LINE__);
        return s;
    }
};

TEST_F(VariablesTest, StoredBytesAndReadBack) {
    ASSERT_TRUE(set_variable("FLOW_SERVER", "abc"));
    // The bytes are spelled out instead of taken from stored(), which pins the layout itself. The
    // explicit size of 8 is needed because the literal contains NULs.
    EXPECT_EQ(kxtest::read_file(path("FLOW_SERVER")), std::string("\x04\0\0\0abc\0", 8));

    char* v = get_variable("FLOW_SERVER");
    ASSERT_NE(v, nullptr);
    // Comparing 4 bytes includes the terminator.
    EXPECT_EQ(std::memcmp(v, "abc", 4), 0);
    kx_free(v, __FILE__, __LINE__);

    char buf[kVariableStaticSize];
    EXPECT_EQ(get_variable_static("FLOW_SERVER", buf), buf);
    EXPECT_STREQ(buf, "abc");
    // Without a buffer the reader returns storage of its own, which is not freed here, unlike the
    // result of get_variable.
    char* shared = get_variable_static("FLOW_SERVER", nullptr);
    ASSERT_NE(shared, nullptr);
    EXPECT_STREQ(shared, "abc");

    // An empty value is still a set variable: its length is 1 for the NUL alone, and reading gives
    // "" rather than null.
    ASSERT_TRUE(set_variable("EMPTY", ""));
    EXPECT_EQ(kxtest::read_file(path("EMPTY")), std::string("\x01\0\0\0\0", 5));
    EXPECT_EQ(heap_value("EMPTY"), "");
}

TEST_F(VariablesTest, ReplaceLeavesOnlyTheVariable) {
    ASSERT_TRUE(set_variable("TERVANT_WORK_AREA", "/a/long/first/value"));
    // The second value is shorter on purpose, so that any tail of the first left in the file would
    // show.
    ASSERT_TRUE(set_variable("TERVANT_WORK_AREA", "/b"));
    EXPECT_EQ(kxtest::read_file(path("TERVANT_WORK_AREA")), stored("/b"));
    EXPECT_EQ(entries(), std::vector<std::string>{"TERVANT_WORK_AREA"});  // no temporary left behind

    struct stat st;
    ASSERT_EQ(stat(path("TERVANT_WORK_AREA").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(VariablesTest, StaticReaderLimit) {
    // The limit counts the NUL: 4094 characters make a length of 4095 and are read, one more makes
    // 4096 and is refused. The heap reader still returns the longer value.
    std::string fits(4094, 'v');   // L = 4095
    std::string longer(4095, 'w');  // L = 4096
    ASSERT_TRUE(set_variable("FITS", fits.c_str()));
    ASSERT_TRUE(set_variable("LONGER", longer.c_str()));

    std::vector<char> buf(kVariableStaticSize, 'k');
    ASSERT_EQ(get_variable_static("FITS", buf.data()), buf.data());
    EXPECT_EQ(std::string(buf.data()), fits);

    buf.assign(kVariableStaticSize, 'k');
    EXPECT_EQ(get_variable_static("LONGER", buf.data()), nullptr);
    EXPECT_EQ(buf[0], 'k');  // the target is not touched
    EXPECT_EQ(heap_value("LONGER"), longer);
}

TEST_F(VariablesTest, UnsetVariablesAndNames) {
    EXPECT_EQ(get_variable("SELVARO"), nullptr);
    EXPECT_EQ(get_variable_static("SELVARO", nullptr), nullptr);
    EXPECT_FALSE(delete_variable("SELVARO"));
    // Neither the reads nor the failed delete may create the file they looked for.
    EXPECT_FALSE(exists(path("SELVARO")));
    EXPECT_TRUE(exists(dir()));  // the standard directories are made all the same
    EXPECT_TRUE(exists(home_.home() + "/Logs"));

    // Names are file names, case and all.
    ASSERT_TRUE(set_variable("Mode", "upper"));
    ASSERT_TRUE(set_variable("mode", "lower"));
    EXPECT_EQ(heap_value("Mode"), "upper");
    EXPECT_EQ(heap_value("mode"), "lower");
    EXPECT_TRUE(delete_variable("Mode"));
    EXPECT_FALSE(exists(path("Mode")));
    EXPECT_EQ(heap_value("mode"), "lower");

    // A name that is not a plain file name would reach some other file.
    ASSERT_TRUE(kxtest::write_file(home_.home() + "/Settings/outside", stored("x")));
    // From the variables directory "../outside" leads to the file just written. It is well formed,
    // so a reader following the path would return "x" instead of null, and a delete would remove
    // it.
    for (const char* bad : {"../outside", "a/b", "", ".", ".."}) {
        EXPECT_FALSE(set_variable(bad, "v")) << bad;
        EXPECT_EQ(get_variable(bad), nullptr) << bad;
        EXPECT_EQ(get_variable_static(bad, nullptr), nullptr) << bad;
        EXPECT_FALSE(delete_variable(bad)) << bad;
    }
    EXPECT_TRUE(exists(home_.home() + "/Settings/outside"));
    EXPECT_FALSE(set_variable(nullptr, "v"));
    EXPECT_FALSE(set_variable("NULLVALUE", nullptr));
}

TEST_F(VariablesTest, DamagedFilesAreRefused) {
    ASSERT_TRUE(set_variable("PROBE", "x"));  // makes the directory
    // Takes the length apart from the bytes, so that the two can disagree.
    auto with_length = [](int32_t len, const std::string& rest) {
        return std::string(reinterpret_cast<const char*>(&len), 4) + rest;
    };
    // Each case breaks one rule of the layout. With length 3 and "abc" the sizes agree, and only
    // the last byte, 'c' instead of NUL, gives the damage away.
    struct Case {
        std::string bytes;
        const char* why;
    } cases[] = {
        {"", "empty file"},
        {std::string("\x04\0", 2), "shorter than the length word"},
        {with_length(8, std::string("abc\0", 4)), "fewer value bytes than the length says"},
        {with_length(2, std::string("abc\0", 4)), "more value bytes than the length says"},
        {with_length(4, std::string("abc\0zz", 6)), "bytes after the value and its NUL"},
        {with_length(3, "abc"), "value without its NUL"},
        {with_length(0, ""), "length zero"},
        {with_length(-4, std::string("abc\0", 4)), "negative length"},
    };
    for (const Case& c : cases) {
        ASSERT_TRUE(kxtest::write_file(path("BAD"), c.bytes));
        EXPECT_EQ(get_variable("BAD"), nullptr) << c.why;
        char buf[kVariableStaticSize];
        // The known text shows that a refused read leaves the caller's buffer as it was.
        std::strcpy(buf, "former");
        EXPECT_EQ(get_variable_static("BAD", buf), nullptr) << c.why;
        EXPECT_STREQ(buf, "former") << c.why;
    }

    // A directory where the variable's file would be is no variable.
    ASSERT_EQ(mkdir(path("ADIR").c_str(), 0755), 0);
    EXPECT_EQ(get_variable("ADIR"), nullptr);
    EXPECT_FALSE(delete_variable("ADIR"));
    EXPECT_FALSE(set_variable("ADIR", "v"));
}

TEST_F(VariablesTest, MissingDirectoryIsAFailure) {
    // A home directory below a regular file can never be made.
    const std::string blocker = home_.dir() / "plainfile";
    ASSERT_TRUE(kxtest::write_file(blocker, "x"));
    // Replaces the fixture's home for the rest of the test. A regular file cannot have entries
    // below it, so making the directory fails whatever rights the user has.
    setenv("KX_HOME_DIR", (blocker + "/home").c_str(), 1);
    EXPECT_FALSE(set_variable("FLOW_SERVER", "abc"));
    EXPECT_EQ(get_variable("FLOW_SERVER"), nullptr);
    EXPECT_FALSE(delete_variable("FLOW_SERVER"));
}

}  // namespace
