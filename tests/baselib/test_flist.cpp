// Directory lists, walking and deleting trees, disks and time strings, on
// fixture trees made under a private temporary directory.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kx_flist.h"
#include "kx_heap.h"
#include "kxtest.h"

namespace {

// The ASSERT macros return from the enclosing function, so these helpers must be void. A failure
// inside one ends the helper and not the calling test, which goes on with an incomplete tree.
void make_dir(const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0) << p; }
void make_file(const std::string& p) { ASSERT_TRUE(kxtest::write_file(p, "data")) << p; }
void make_link(const std::string& target, const std::string& p) {
  ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0) << p;
}
// lstat looks at the link itself, so a dangling link counts as existing and a link whose target is
// gone is still seen.
bool exists(const std::string& p) {
  struct stat st;
  return lstat(p.c_str(), &st) == 0;
}

// Copies the n C strings out of the array, so the result stays usable after the list that held
// them is deleted.
std::vector<std::string> names(char** v, int n) { return std::vector<std::string>(v, v + n); }
std::set<std::string> as_set(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Owns one dir_list and hands it to flist_delete at the end of the scope, also when an ASSERT
// leaves the test early. Keep one Listing per list, since a copied one would delete the same list
// again.
struct Listing {
  dir_list* l;
  explicit Listing(dir_list* list) : l(list) {}
  ~Listing() { flist_delete(l); }
  std::vector<std::string> files() const { return names(l->files, l->nfiles); }
  std::vector<std::string> dirs() const { return names(l->dirs, l->ndirs); }
};

// The comparison is strict, so names equal but for case pass in either order.
bool sorted_ignoring_case(const std::vector<std::string>& v) {
  return std::is_sorted(v.begin(), v.end(), [](const std::string& a, const std::string& b) {
    return strcasecmp(a.c_str(), b.c_str()) < 0;
  });
}

// A small tree with hidden entries, mixed case, a link to a directory and a
// dangling link.
void make_fixture(const std::string& root) {
  // The root has to come first, as everything below is created inside it.
  make_dir(root);
  for (const char* f : {"b.txt", "A.txt", ".hidden", "c.TIF", "zeta"}) make_file(root + "/" + f);
  for (const char* d : {"sub", "Beta", ".git"}) make_dir(root + "/" + d);
  make_file(root + "/sub/inner.txt");
  // A relative target is resolved from the directory holding the link, so this reaches root/sub
  // whatever the working directory is.
  make_link("sub", root + "/linkdir");
  // Nothing called "nowhere" is made, so following this link fails. The scan test below expects
  // such an entry among the files.
  make_link("nowhere", root + "/dangling");
}

// ls -a with links followed, directories marked by a trailing slash.
void ls_oracle(const std::string& dir, std::set<std::string>& files, std::set<std::string>& dirs) {
  // With -L a link to a directory is marked like a directory, so linkdir arrives as "linkdir/" and
  // lands in dirs. The exit status is not looked at here.
  auto r = kxtest::run({"ls", "-a", "-L", "-p", "-1", dir});
  std::istringstream in(r.output);
  std::string line;
  while (std::getline(in, line)) {
    // "./" is dropped but "../" is kept, because a dir_list holds the parent and not the directory
    // itself.
    if (line.empty() || line == "./") continue;
    // The slash decides the kind and is then cut off: "sub/" goes to dirs as "sub", while "b.txt"
    // goes to files unchanged.
    if (line.back() == '/')
      dirs.insert(line.substr(0, line.size() - 1));
    else
      files.insert(line);
  }
}

}  // namespace

TEST(FlistTest, ListingAgreesWithLs) {
  kxtest::TempDir tmp;
  std::string root = tmp / "tree";
  make_fixture(root);
  std::set<std::string> want_files, want_dirs;
  ls_oracle(root, want_files, want_dirs);
  // Checks the oracle before it is used: without ".." in its output the comparison of directories
  // below would mean nothing.
  ASSERT_TRUE(want_dirs.count(".."));

  // Mode 0 has no order to check. Modes 1 and 5 must both come out sorted without regard to case.
  for (int mode : {0, 1, 5}) {
    Listing list(flist_new(root.c_str(), mode, 1));
    ASSERT_NE(list.l, nullptr);
    EXPECT_STREQ(list.l->path, root.c_str());
    EXPECT_EQ(as_set(list.files()), want_files) << "mode " << mode;
    EXPECT_EQ(as_set(list.dirs()), want_dirs) << "mode " << mode;
    // A set swallows repeats, so a file listed twice would pass the comparison above. Comparing
    // the counts catches it.
    EXPECT_EQ(list.files().size(), want_files.size()) << "no duplicates";
    if (mode != 0) {
      EXPECT_TRUE(sorted_ignoring_case(list.files()));
      EXPECT_TRUE(sorted_ignoring_case(list.dirs()));
    }
  }
}

TEST(FlistTest, ManyEntriesGrowTheArrays) {
  kxtest::TempDir tmp;
  // to_string gives a std::string, so the plus joins text: 'f' and 12 become "f12".
  auto numbered = [](char kind, int i) { return kind + std::to_string(i); };
  for (int i = 0; i < 1500; ++i) make_file(tmp / numbered('f', i));
  for (int i = 0; i < 40; ++i) make_dir(tmp / numbered('d', i));
  Listing list(flist_new(tmp.path().c_str(), 1, 1));
  ASSERT_NE(list.l, nullptr);
  // Starting from 128, the file array passes through 256, 512 and 1024 before 2048, the first size
  // that holds 1500.
  EXPECT_EQ(list.l->nfiles, 1500);
  // The 40 directories made above and "..". That is more than 32, so the directory array doubles
  // once.
  EXPECT_EQ(list.l->ndirs, 41);
  // A full array doubles, from 128 for files and 32 for directories.
  EXPECT_EQ(list.l->capfiles, 2048);
  EXPECT_EQ(list.l->capdirs, 64);
  EXPECT_TRUE(sorted_ignoring_case(list.files()));
}

// Checks which directory flist_new picks for each form of path, and that it stores this directory
// in path. A name that is not a directory is cut back to the directory holding it.
TEST(FlistTest, PathFormsNameTheDirectoryListed) {
  kxtest::TempDir tmp;
  std::string root = tmp / "tree";
  make_fixture(root);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // The bare and relative cases below resolve against the working directory, so it has to be the
  // fixture while they run.
  ASSERT_EQ(chdir(root.c_str()), 0);
  // getcwd reports the path with links resolved, which can differ from root when the temporary
  // directory is itself reached through a link. The bare name case therefore compares with this
  // and not with root.
  char here[4096];
  EXPECT_NE(getcwd(here, sizeof here), nullptr);

  struct Case {
    std::string path;
    int must_exist;
    std::string listed;
    const char* why;
  } cases[] = {
      {root + "/b.txt", 1, root, "a file lists its directory"},
      {root + "/", 1, root, "trailing slash dropped"},
      {root + "/missing.txt", 0, root, "a missing name lists its directory"},
      {"b.txt", 1, here, "a bare name lists the working directory"},
      {"sub/inner.txt", 1, "sub", "a relative file lists its relative directory"},
  };
  for (const Case& k : cases) {
    Listing list(flist_new(k.path.c_str(), 1, k.must_exist));
    ASSERT_NE(list.l, nullptr) << k.why;
    EXPECT_EQ(std::string(list.l->path), k.listed) << k.why;
    // Each directory listed here has at least its parent as an entry, so zero would mean that it
    // was not read.
    EXPECT_GT(list.l->ndirs, 0) << k.why;
  }
  // The same missing name was accepted in the table with must_exist 0. With 1 it gives no list.
  EXPECT_EQ(flist_new((root + "/missing.txt").c_str(), 1, 1), nullptr);
  // The working directory belongs to the whole process, so it is put back before the temporary
  // tree goes away and later tests run.
  ASSERT_EQ(chdir(cwd), 0);

  // An unreadable directory gives an empty listing, not a failure.
  Listing none(flist_new((root + "/dangling/x").c_str(), 1, 0));
  // The missing "x" is cut off, which leaves root/dangling, a link that leads nowhere and cannot
  // be opened.
  ASSERT_NE(none.l, nullptr);
  EXPECT_EQ(none.l->nfiles + none.l->ndirs, 0);
}

TEST(FlistTest, RootHasNoParentAndOthersAlwaysDo) {
  Listing root(flist_new("/", 1, 1));
  ASSERT_NE(root.l, nullptr);
  EXPECT_STREQ(root.l->path, "/");
  // rfind with position 0 can match at the very start alone, so it returns 0 exactly when the name
  // begins with "..".
  for (const auto& d : root.dirs()) EXPECT_NE(d.rfind("..", 0), 0u) << d;
  EXPECT_GT(root.l->ndirs, 0);

  // /x.txt stands for a file under "/": the root is listed.
  Listing file_in_root(flist_new("/no-such-file.kx", 1, 0));
  ASSERT_NE(file_in_root.l, nullptr);
  // Cutting the name off must leave "/" and not an empty string, because the empty path asks for
  // the mount points instead.
  EXPECT_STREQ(file_in_root.l->path, "/");

  kxtest::TempDir tmp;
  Listing empty(flist_new(tmp.path().c_str(), 0, 1));
  ASSERT_NE(empty.l, nullptr);
  // Even an empty directory reports its parent, so ".." is the one entry here.
  EXPECT_EQ(empty.dirs(), std::vector<std::string>{".."});
  EXPECT_EQ(empty.l->nfiles, 0);
}

// The last argument decides what an empty path means: with 1 it is refused like a null one, with 0
// the mount points come back as directories with no files.
TEST(FlistTest, EmptyPathListsMountPoints) {
  EXPECT_EQ(flist_new("", 1, 1), nullptr);
  EXPECT_EQ(flist_new(nullptr, 1, 1), nullptr);
  Listing mounts(flist_new("", 1, 0));
  ASSERT_NE(mounts.l, nullptr);
  EXPECT_EQ(mounts.l->nfiles, 0);
  auto dirs = mounts.dirs();
  EXPECT_NE(std::find(dirs.begin(), dirs.end(), "/"), dirs.end());
  EXPECT_EQ(std::find(dirs.begin(), dirs.end(), "/proc"), dirs.end()) << "proc mounts skipped";
}

namespace {
// A qsort style comparator: each argument points at an array element that is itself a char
// pointer, so it is dereferenced once to reach the name. Negating strcmp turns the order round.
int reverse_names(const void* a, const void* b) {
  return -std::strcmp(*static_cast<char* const*>(a), *static_cast<char* const*>(b));
}
}  // namespace

TEST(FlistTest, SortModes) {
  kxtest::TempDir tmp;
  std::string root = tmp / "tree";
  make_fixture(root);
  // Mode 0 supplies the reference order. The tree must not change between this list and the ones
  // compared with it.
  Listing stream(flist_new(root.c_str(), 0, 1));
  ASSERT_NE(stream.l, nullptr);

  // Mode 3 without a comparator: files in stream order, directories sorted.
  flist_set_custom_compare(nullptr);
  Listing plain(flist_new(root.c_str(), 3, 1));
  EXPECT_EQ(plain.files(), stream.files());
  EXPECT_TRUE(sorted_ignoring_case(plain.dirs()));

  // The comparator is a global setting and not part of a list, so it has to be in place before
  // flist_new runs.
  flist_set_custom_compare(reverse_names);
  Listing custom(flist_new(root.c_str(), 3, 1));
  // The list has been built by now, and clearing the comparator keeps this test's function out of
  // later mode 3 lists.
  flist_set_custom_compare(nullptr);
  auto want = stream.files();
  // The names are all different, so sorting them in descending byte order leaves one possible
  // result, the one that reverse_names must also reach.
  std::sort(want.begin(), want.end(), std::greater<std::string>());
  EXPECT_EQ(custom.files(), want);

  // Mode 2: oldest status change first. Change times count in seconds, so
  // the second file's change has to land in a later second.
  std::string dir = tmp / "times";
  make_dir(dir);
  make_file(dir + "/a");
  make_file(dir + "/b");
  sleep(1);
  usleep(100000);
  // chmod moves the status change time and leaves the modification time alone. Since a was written
  // before b, a sort by modification time could not put b before a on account of this call.
  ASSERT_EQ(chmod((dir + "/a").c_str(), 0600), 0);
  Listing by_time(flist_new(dir.c_str(), 2, 1));
  EXPECT_EQ(by_time.files(), (std::vector<std::string>{"b", "a"}));
}

TEST(FlistTest, SelectExtensionKeepsExactMatchesInOrder) {
  kxtest::TempDir tmp;
  for (const char* f : {"b.tif", "c.TIF", "a.tif", "d.tiff", "README", "e.x.tif"})
    make_file(tmp / f);
  Listing list(flist_new(tmp.path().c_str(), 1, 1));
  ASSERT_NE(list.l, nullptr);
  // An empty or null extension selects nothing and leaves the list whole, so all 6 files are still
  // there for the real selection.
  EXPECT_EQ(flist_select_extension(list.l, ""), 0);
  EXPECT_EQ(flist_select_extension(list.l, nullptr), 0);
  EXPECT_EQ(list.l->nfiles, 6);
  // The extension is given without its dot and must match in full and in case, which drops c.TIF,
  // d.tiff and README. In e.x.tif the part after the last dot counts. The return value is the
  // number kept.
  EXPECT_EQ(flist_select_extension(list.l, "tif"), 3);
  EXPECT_EQ(list.files(), (std::vector<std::string>{"a.tif", "b.tif", "e.x.tif"}));
  // The selection applies to files, so the directories stay as they were.
  EXPECT_EQ(list.dirs(), std::vector<std::string>{".."});
}

TEST(FlistTest, ScanReportsSubdirectoryFilesFirstAndSkipsDotDirs) {
  kxtest::TempDir tmp;
  std::string root = tmp / "tree";
  make_fixture(root);
  // This file must be absent from the result, which shows that the walk does not enter .git.
  make_file(root + "/.git/config");
  make_link("..", root + "/sub/up");  // a loop back to the top
  std::vector<std::string> seen;
  // A lambda without captures converts to the plain function pointer expected here, so the vector
  // travels through the data argument. push_back copies each path into a string of its own.
  file_scan_directory(
      root.c_str(),
      [](char* file, void* data) { static_cast<std::vector<std::string>*>(data)->push_back(file); },
      &seen);
  // Beta is empty; linkdir and sub are the same directory, each entered once
  // from the top; the link back up is not followed again.
  std::vector<std::string> want = {root + "/linkdir/inner.txt", root + "/sub/inner.txt",
                                   root + "/.hidden",           root + "/A.txt",
                                   root + "/b.txt",             root + "/c.TIF",
                                   root + "/dangling",          root + "/zeta"};
  // Comparing vectors checks the order as well as the contents: files of subdirectories first,
  // then the top level files in sorted order.
  EXPECT_EQ(seen, want);
}

TEST(FlistTest, DeepDeleteRemovesLinksNeverTheirTargets) {
  kxtest::TempDir tmp;
  // Lies beside the tree to be deleted and is reachable from it through links alone, so any loss
  // in here means that a link was followed.
  std::string outside = tmp / "outside";
  make_dir(outside);
  make_file(outside + "/precious");
  std::string root = tmp / "job";
  make_dir(root);
  make_dir(root + "/frames");
  make_file(root + "/frames/f.0001.tif");
  make_file(root + "/.hidden");
  make_link(outside, root + "/frames/out");
  make_link(outside + "/precious", root + "/file-link");
  make_link("gone", root + "/dangling");

  EXPECT_EQ(file_deep_delete_directory(root.c_str(), 1), 0);
  // Success requires that the links went too, since a directory with an entry left in it cannot be
  // removed.
  EXPECT_FALSE(exists(root));
  EXPECT_TRUE(exists(outside + "/precious"));

  // A link given as the tree itself is not a directory to delete through.
  make_link(outside, tmp / "alias");
  // The path resolves to a directory, yet it is refused because the entry itself is a link.
  EXPECT_EQ(file_deep_delete_directory((tmp / "alias").c_str(), 1), -1);
  EXPECT_TRUE(exists(outside + "/precious"));
}

TEST(FlistTest, DeepDeleteResults) {
  kxtest::TempDir tmp;
  std::string file = tmp / "plain";
  make_file(file);
  // A plain file is not a tree: the call fails and the file stays.
  EXPECT_EQ(file_deep_delete_directory(file.c_str(), 1), -1);
  EXPECT_TRUE(exists(file));
  // The second argument tells whether an absent path is acceptable: the same path gives 0 with 1
  // and -1 with 0.
  EXPECT_EQ(file_deep_delete_directory((tmp / "absent").c_str(), 1), 0);
  EXPECT_EQ(file_deep_delete_directory((tmp / "absent").c_str(), 0), -1);
  EXPECT_EQ(file_deep_delete_directory("", 1), 0);

  // A tree holding .git: everything else goes, the result is a failure.
  std::string repo = tmp / "repo";
  make_dir(repo);
  make_dir(repo + "/.git");
  make_file(repo + "/.git/HEAD");
  make_dir(repo + "/src");
  make_file(repo + "/src/a.c");
  // A hidden name alone does not protect an entry. This file has to go, while .git stays.
  make_file(repo + "/.keep");
  EXPECT_EQ(file_deep_delete_directory(repo.c_str(), 0), -1);
  EXPECT_TRUE(exists(repo + "/.git/HEAD"));
  EXPECT_FALSE(exists(repo + "/src"));
  EXPECT_FALSE(exists(repo + "/.keep"));

  std::string shallow = tmp / "shallow";
  make_dir(shallow);
  make_file(shallow + "/x");
  // With the second argument false a directory that still holds something is refused, and x stays
  // in place for the calls below.
  EXPECT_EQ(file_delete_directory(shallow.c_str(), false, true), -1);
  // The bool forms turn the result round: true stands for the 0 of the int forms and false for -1.
  EXPECT_FALSE(file_delete_directory_bool(shallow.c_str(), false, true));
  EXPECT_TRUE(file_delete_directory_bool(shallow.c_str(), true, true));
  EXPECT_FALSE(exists(shallow));
  EXPECT_TRUE(file_deep_delete_directory_bool((tmp / "absent").c_str(), true));
}

TEST(FlistTest, DeepDeleteGoesOnPastAnUnreadableDirectory) {
  // Root may read and empty a directory of mode 0, so the failure that this test needs would not
  // happen.
  if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
  kxtest::TempDir tmp;
  std::string root = tmp / "tree";
  make_dir(root);
  // The prefix puts the locked directory ahead of b_open and z in sorted order, so a walk in that
  // order meets the failure first and has to carry on.
  make_dir(root + "/a_locked");
  make_file(root + "/a_locked/f");
  make_dir(root + "/b_open");
  make_file(root + "/b_open/g");
  make_file(root + "/z");
  // Without read and search permission f can be neither listed nor unlinked, so a_locked stays
  // non-empty and the root cannot be removed either.
  ASSERT_EQ(chmod((root + "/a_locked").c_str(), 0), 0);
  EXPECT_EQ(file_deep_delete_directory(root.c_str(), 1), -1);
  EXPECT_FALSE(exists(root + "/b_open"));
  EXPECT_FALSE(exists(root + "/z"));
  EXPECT_TRUE(exists(root + "/a_locked"));
  // Gives access back so that the temporary tree can be removed afterwards.
  chmod((root + "/a_locked").c_str(), 0755);
}

TEST(FlistTest, DiskInfoMatchesStatvfs) {
  // Starts at -1 so that the 0 expected beside a null result must have been written by the call.
  int count = -1;
  disk_info_entry* disks = get_disk_info(count);
  if (!disks) {
    EXPECT_EQ(count, 0);
    GTEST_SKIP() << "no /dev-backed mounts here";
  }
  ASSERT_GT(count, 0);
  for (int i = 0; i < count; ++i) {
    const disk_info_entry& d = disks[i];
    EXPECT_EQ(std::string(d.device).rfind("/dev", 0), 0u) << d.device;
    // A separate Python process supplies the reference figures, in units of 1024 bytes. The
    // directory is passed as an argument and not pasted into the script, so odd characters in a
    // mount path need no quoting.
    std::string script =
        std::string("import os,sys\ns=os.statvfs(sys.argv[1])\n") +
        "print(s.f_blocks*s.f_frsize/1024, s.f_bavail*s.f_frsize/1024)\n";
    auto r = kxtest::run({KX_PYTHON, "-c", script, d.directory});
    ASSERT_EQ(r.status, 0) << d.directory;
    double total = 0, avail = 0;
    std::istringstream(r.output) >> total >> avail;
    EXPECT_DOUBLE_EQ(d.total_kb, total) << d.directory;
    // Free space can change between the two readings, so 1 percent of the total plus 1024 kB is
    // allowed. A disk of 1000000 kB may differ by 11024 kB.
    EXPECT_NEAR(d.free_kb, avail, total * 0.01 + 1024) << d.directory;
    // With total 200 and free 50 the result is 75 percent. A file system of size 0 has no
    // meaningful share in use, and NaN is expected for it.
    if (d.total_kb > 0)
      EXPECT_NEAR(d.used_percent, (1 - d.free_kb / d.total_kb) * 100, 1e-9);
    else
      EXPECT_TRUE(std::isnan(d.used_percent));
  }
  // The array is one block from the tracked heap, and the caller has to release it.
  kx_free(disks, __FILE__, __LINE__);
}

TEST(FlistTest, TimeStrings) {
  const char* old_tz = getenv("TZ");
  // Copied at once, because setenv may invalidate the text that getenv returned. After that old_tz
  // serves just to tell whether the variable was set.
  std::string saved = old_tz ? old_tz : "";
  setenv("TZ", "UTC", 1);
  // tzset makes the C library take up the new zone, so the expected texts do not depend on the
  // machine.
  tzset();
  struct Case {
    long t;
    int style;
    const char* text;
  } cases[] = {
      {0, 1, "1970/01/01 00:00:00"},
      {0, 2, "01/01/1970 00:00:00"},
      {0, 3, "01-JAN-1970 00:00:00"},
      {1700000000, 1, "2023/11/14 22:13:20"},
      {1700000000, 0, "14-NOV-2023 22:13:20"},
  };
  // 1700000000 is 19675 days and 80000 seconds, and 80000 is 22 hours, 13 minutes and 20 seconds.
  // Style 0 gives the same layout as style 3.
  for (const Case& k : cases) EXPECT_STREQ(file_time_to_string(k.t, k.style), k.text);
  // ctime's layout, "Thu Nov 14 22:13:20 2023", without the newline.
  std::string now = cur_time_string();
  char wday[4], mon[4];
  int day, hh, mm, ss, year;
  // 3 for the weekday, 3 for the month, 2 for the day, 8 for the time, 4 for the year and 4 spaces
  // make 24.
  EXPECT_EQ(now.size(), 24u) << now;
  // The width 3 leaves room for the terminator in the 4 byte arrays. All seven fields must
  // convert.
  EXPECT_EQ(std::sscanf(now.c_str(), "%3s %3s %d %d:%d:%d %d", wday, mon, &day, &hh, &mm, &ss,
                        &year),
            7)
      << now;
  // An unset variable and an empty one are different states, so the earlier one is restored
  // exactly.
  if (old_tz)
    setenv("TZ", saved.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();

  struct Split {
    int secs, d, h, m, s;
  } splits[] = {{90061, 1, 1, 1, 1}, {0, 0, 0, 0, 0}, {86399, 0, 23, 59, 59}, {172800, 2, 0, 0, 0}};
  // 90061 is 86400 + 3600 + 60 + 1, so each field must be 1. 86399 is the last second before a day
  // is complete.
  for (const Split& k : splits) {
    int d, h, m, s;
    secs_to_dhms(k.secs, d, h, m, s);
    EXPECT_EQ((std::vector<int>{d, h, m, s}), (std::vector<int>{k.d, k.h, k.m, k.s})) << k.secs;
  }
}

TEST(FlistTest, DirectoryReaderAppendsSlashAndReadsEntries) {
  kxtest::TempDir tmp;
  make_file(tmp / "one");
  make_dir(tmp / "two");
  Directory d;
  ASSERT_TRUE(DirectoryOpen(&d, tmp.path().c_str()));
  // The added slash lets an entry's name be appended directly to path.
  EXPECT_EQ(std::string(d.path), tmp.path() + "/");
  std::set<std::string> files, dirs;
  DirEntry e;
  while (DirectoryReadNextEntry(&d, &e)) (e.is_dir ? dirs : files).insert(e.name);
  EXPECT_EQ(DirectoryClose(&d), 0);
  EXPECT_EQ(files, std::set<std::string>{"one"});
  // Unlike a dir_list, this reader also passes on ".".
  EXPECT_EQ(dirs, (std::set<std::string>{".", "..", "two"}));
  EXPECT_FALSE(DirectoryOpen(&d, (tmp / "absent").c_str()));
  // The plug-ins' build never starts a watch and leaves the record alone.
  tagDWATCH w{}, untouched{};
  // The false return tells the caller that no watch is running. Ending it all the same must change
  // nothing in the record.
  EXPECT_FALSE(watch_directory_start(&w, tmp.path().c_str(), nullptr, nullptr, false));
  watch_directory_end(&w);
  EXPECT_EQ(std::memcmp(&w, &untouched, sizeof w), 0);
}
