// Work area, job names, the current job, purging and frame files.
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "FlowJob.h"
#include "imagelib.h"
#include "jobs_fixture.h"
#include "kxtest.h"
#include "kx_variables.h"

using jobs_test::exists;
using jobs_test::is_dir;
using jobs_test::JobsTest;
using jobs_test::size_of;

namespace {

// These tests follow a FlowJob from finding its work area, through creating, loading, releasing
// and purging jobs, to the frame files and texts it produces. Each test builds its own FlowJob on
// the stack, so leaving a scope releases the current job, and a second FlowJob can then look at
// what stayed on disk. Job names join the project name and the clock, which stands still here; a
// test that needs a second job must therefore change the project first, or the names collide. The
// name below comes from project "my proj/a", whose space and slash turn into hyphens.
constexpr const char* kJob = "my-proj-a_2005_03_07_09_05_01";

// Shows the order in which the work area is looked up, then what becomes of a FlowJob whose area
// is refused and later replaced.
TEST_F(JobsTest, WorkAreaComesFromVariableThenEnvironmentAndIsMade0755) {
  // Pins the mask so that the mode checked below does not depend on who runs the test: 0777
  // without 022 is 0755.
  mode_t old_mask = umask(022);
  {
    FlowJob env_job;  // no variables file yet: the environment names it
    EXPECT_TRUE(env_job.valid);
    EXPECT_STREQ(env_job.work_area, area().c_str());
    // The default project name, which tests that call new_job without naming a project rely on.
    EXPECT_STREQ(env_job.project_name, "untitled");
    EXPECT_TRUE(is_dir(area() + "/Catalog"));
  }
  // None of these three levels exists yet, so the constructor has to make the parents as well.
  std::string other = home.dir() / "elsewhere/deep/area";
  ASSERT_TRUE(set_variable("TERVANT_WORK_AREA", other.c_str()));
  // The environment still names the first area, so finding the other one here shows that the
  // variable wins.
  FlowJob fj;
  EXPECT_TRUE(fj.valid);
  EXPECT_STREQ(fj.work_area, other.c_str());
  struct stat st;
  ASSERT_EQ(stat(other.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  umask(old_mask);

  int err = -1;
  std::string third = home.dir() / "third";
  // With false the directory must already exist. A refusal does not fall back to the previous
  // area: the FlowJob becomes invalid, and further work fails until an area is accepted.
  EXPECT_FALSE(fj.set_work_area(third.data(), false, err));
  EXPECT_EQ(err, FJM_ERR_WORK_AREA_ACCESS);
  EXPECT_FALSE(fj.valid);
  EXPECT_EQ(fj.get_work_area(err), nullptr);
  EXPECT_EQ(err, FJM_ERR_NO_WORK_AREA);
  EXPECT_FALSE(fj.new_job(err));
  EXPECT_EQ(err, FJM_ERR_NO_WORK_AREA);
  // With true the directory is made and also stored in the variable, where a later FlowJob would
  // find it.
  ASSERT_TRUE(fj.set_work_area(third.data(), true, err));
  EXPECT_STREQ(get_variable_static("TERVANT_WORK_AREA", nullptr), third.c_str());
  EXPECT_STREQ(fj.get_work_area(err), third.c_str());
}

// A new job shows up in three places, all checked here: as the current job in memory, as a
// directory with four subdirectories, and as one catalog entry of fixed size.
TEST_F(JobsTest, NewJobAtFixedClockWritesItsTreeAndCatalogRecord) {
  FlowJob fj;
  int err = -1;
  char project[] = "my proj/a";
  ASSERT_TRUE(fj.set_project_name(project, err));
  EXPECT_STREQ(fj.get_project_name(err), "my-proj-a");
  ASSERT_TRUE(fj.new_job(err)) << fj.error_string_from_code(err);
  EXPECT_EQ(err, 0);
  EXPECT_STREQ(fj.get_current_job_name(err), kJob);
  EXPECT_TRUE(fj.is_there_a_job());

  EXPECT_EQ(size_of(catalog(std::string(kJob) + ".j")), 9288);
  for (const char* sub : {"input", "output", "control", "flows"})
    EXPECT_TRUE(is_dir(area() + "/" + kJob + "/" + sub)) << sub;

  _fjm_job_status rec;
  ASSERT_TRUE(fj.get_job_status(const_cast<char*>(kJob), &rec));
  EXPECT_EQ(rec.byte_order, 1);
  EXPECT_EQ(rec.version, 1002);
  EXPECT_STREQ(rec.parent_name, "<none>");
  EXPECT_EQ(rec.type, FJM_TYPE_INTERACTIVE);
  EXPECT_EQ(rec.status, FJM_STATUS_ACTIVE);
  // No frame is done yet; 0 would not do as the mark, because frame numbers start there.
  EXPECT_EQ(rec.top_frame_done, -1);

  char buf[4100];
  EXPECT_STREQ(fj.get_project_name_from_current_job(err, buf), "my-proj-a");

  // The same second again: the catalog entry exists, the first job stays.
  EXPECT_FALSE(fj.new_job(err));
  EXPECT_EQ(err, FJM_ERR_ADD_CATALOG);
  EXPECT_STREQ(fj.get_current_job_name(err), kJob);
}

// Destroying a FlowJob keeps its job on disk and only turns the status from Active to Inactive;
// loading turns it back.
TEST_F(JobsTest, ReleasedJobIsInactiveAndLoadsAgain) {
  {
    FlowJob fj;
    int err = -1;
    char project[] = "my proj/a";
    fj.set_project_name(project, err);
    ASSERT_TRUE(fj.new_job(err));
  }
  FlowJob fj;
  _fjm_job_status rec;
  ASSERT_TRUE(fj.get_job_status(const_cast<char*>(kJob), &rec));
  EXPECT_EQ(rec.status, FJM_STATUS_INACTIVE);

  int err = -1;
  char project[4100];
  // The extension is accepted in capitals although the catalog file ends in .j. The array has to
  // be writable, because load_job shortens it.
  char name[] = "my-proj-a_2005_03_07_09_05_01.J";
  ASSERT_NE(fj.load_job(name, err, project), nullptr) << fj.error_string_from_code(err);
  EXPECT_STREQ(name, kJob);  // extension cut in place
  EXPECT_STREQ(project, "my-proj-a");
  EXPECT_STREQ(fj.project_name, "my-proj-a");
  ASSERT_TRUE(fj.get_job_status(const_cast<char*>(kJob), &rec));
  EXPECT_EQ(rec.status, FJM_STATUS_ACTIVE);

  // A well-formed name with no entry behind it, so the failure comes from reading the catalog.
  char missing[] = "my-proj-a_2001_01_01_01_01_01";
  EXPECT_EQ(fj.load_job(missing, err, project), nullptr);
  EXPECT_EQ(err, FJM_ERR_READ_CATALOG);
  // This batch does not exist either, yet the code differs: the form of the name alone rules it
  // out. Neither failed load disturbs the job already current.
  char batch[] = "my-proj-a_2005_03_07_09_05_01_B0003B";
  EXPECT_EQ(fj.load_job(batch, err, project), nullptr);
  EXPECT_EQ(err, FJM_ERR_LOAD_BATCH);
  EXPECT_STREQ(fj.get_current_job_name(err), kJob);
}

// When the file name and the name stored inside an entry disagree, the file name decides which
// entry is updated.
TEST_F(JobsTest, LoadingACopiedEntryNeverWritesOverTheJobItWasCopiedFrom) {
  {
    FlowJob fj;
    int err = -1;
    char project[] = "my proj/a";
    fj.set_project_name(project, err);
    ASSERT_TRUE(fj.new_job(err));
  }
  // A catalog entry copied under another job's name still carries the first
  // job's name inside.
  const std::string copy_name = "other_2006_01_02_03_04_05";
  ASSERT_TRUE(kxtest::write_file(catalog(copy_name + ".j"), kxtest::read_file(catalog(std::string(kJob) + ".j"))));

  FlowJob fj;
  int err = -1;
  char project[4100];
  // load_job may write into the name, so it gets a mutable copy; the string's range leaves out the
  // terminator, which is added by hand.
  std::vector<char> name(copy_name.begin(), copy_name.end());
  name.push_back('\0');
  ASSERT_NE(fj.load_job(name.data(), err, project), nullptr) << fj.error_string_from_code(err);
  EXPECT_STREQ(fj.get_current_job_name(err), copy_name.c_str());
  _fjm_job_status rec;
  ASSERT_TRUE(fj.get_job_status(const_cast<char*>(kJob), &rec));
  // Had the stored name been followed, the Active status would have landed in this entry.
  EXPECT_EQ(rec.status, FJM_STATUS_INACTIVE) << "the original entry is left as it was";
  ASSERT_TRUE(fj.get_job_status(name.data(), &rec));
  EXPECT_EQ(rec.status, FJM_STATUS_ACTIVE);
  // Loading also corrects the name inside the copied record.
  EXPECT_STREQ(rec.name, copy_name.c_str());
}

// One row of the parser table. A batch of -1 stands for a parsed name without a batch part; in
// rows that must not parse, the expected fields are not looked at.
struct ParseCase {
  const char* name;
  bool parses;
  const char* project;
  const char* datetime;
  int batch;
  const char* why;
};

// Runs each name through the parser and, where it parses, through valid_job_name, so that the two
// must agree on what a batch is.
TEST_F(JobsTest, NameParserTable) {
  // Date and time take 19 characters and the underscore before them one more, so 21 is the
  // shortest name that parses, with a one-letter project. Longer names fail when a field has the
  // wrong width. The last row has no underscore at all and still parses, with the whole text as
  // its date part, so success does not prove that a real date was found.
  const ParseCase cases[] = {
      {"my-proj-a_2005_03_07_09_05_01", true, "my-proj-a", "2005_03_07_09_05_01", -1, "interactive"},
      {"my-proj-a_2005_03_07_09_05_01_B0003B", true, "my-proj-a", "2005_03_07_09_05_01", 3, "batch"},
      {"my-proj-a_2005_03_07_09_05_01_B0003B.b", true, "my-proj-a", "2005_03_07_09_05_01", 3,
       "catalog extension"},
      {"my-proj-a_2005_03_07_09_05_01.J", true, "my-proj-a", "2005_03_07_09_05_01", -1,
       "extension in any case"},
      {"a_b_2005_03_07_09_05_01", true, "a_b", "2005_03_07_09_05_01", -1, "underscore in project"},
      {"a_2005_03_07_09_05_01", true, "a", "2005_03_07_09_05_01", -1, "21 characters"},
      {"_2005_03_07_09_05_01", false, "", "", 0, "20 characters never parse"},
      {"", false, "", "", 0, "empty"},
      {"proj_2005_3_07_09_05_01", false, "", "", 0, "1-character month"},
      {"proj_05_03_07_09_05_01xx", false, "", "", 0, "2-character year"},
      {"proj_2005_03_07_09_05_01xB", false, "", "", 0, "ends in B without _B"},
      {"abcdefghijklmnopqrstuvwxyz", true, "", "abcdefghijklmnopqrstuvwxyz", -1,
       "no fields at all: empty project"},
  };
  FlowJob fj;
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.why);
    std::string name = c.name;
    // These starting values match no expected result, so an empty project or a batch of -1 must
    // really have been written by the parser.
    char project[4100] = "?";
    char datetime[4100] = "?";
    int batch = 99;
    ASSERT_EQ(fj.parse_jobname(name.data(), project, datetime, batch), c.parses) << c.name;
    if (!c.parses) continue;
    EXPECT_STREQ(project, c.project);
    EXPECT_STREQ(datetime, c.datetime);
    EXPECT_EQ(batch, c.batch);
    int err = -1;
    // Starts as the opposite of the expected answer, so valid_job_name has to set it: for batch 3
    // it begins false and must end true.
    bool is_batch = !(c.batch >= 0);
    EXPECT_TRUE(fj.valid_job_name(name.data(), err, &is_batch));
    EXPECT_EQ(is_batch, c.batch >= 0);
  }

  char name[] = "my-proj-a_2005_03_07_09_05_01_B0003B";
  char project[4100], datetime[4100];
  int y, mo, d, h, mi, s, b;
  ASSERT_TRUE(fj.fjm_parse_jobname(name, project, datetime, y, mo, d, h, mi, s, b));
  // The fields are read as decimal in spite of their leading zeros: 09 gives 9.
  EXPECT_EQ(std::vector<int>({y, mo, d, h, mi, s, b}), std::vector<int>({2005, 3, 7, 9, 5, 1, 3}));

  char made[4100];
  // Builds the name from its parts, padding 3 to 0003, and gets back the same text that was parsed
  // above.
  fj.fjm_make_batch_job_name(made, const_cast<char*>(kJob), 3);
  EXPECT_STREQ(made, "my-proj-a_2005_03_07_09_05_01_B0003B");
  EXPECT_TRUE(fj.fjm_internal_is_job_name_batch(made));
  EXPECT_FALSE(fj.fjm_internal_is_job_name_batch(const_cast<char*>(kJob)));
  char empty[] = "";
  EXPECT_FALSE(fj.fjm_internal_is_job_name_batch(empty));
}

// A job name becomes part of a path that purging deletes, so a bad one has to be refused before
// any path is built from it.
TEST_F(JobsTest, NamesThatWouldLeaveTheWorkAreaAreRefused) {
  FlowJob fj;
  int err = -1;
  ASSERT_TRUE(fj.new_job(err));
  // Lies beside the work area and has the form of a real job name, so the path with ../ in front
  // leads to an existing directory and only the check of the name keeps it from being purged.
  std::string outside = home.dir() / "outside_2005_03_07_09_05_01";
  ASSERT_TRUE(kxtest::write_file(outside + ".keep", "x"));
  ASSERT_EQ(mkdir(outside.c_str(), 0755), 0);

  // The empty name would mean the work area itself and .. its parent; a slash would lead to
  // another level. Two dots inside a name are refused even without a slash, and the last one is
  // merely too short.
  const char* bad[] = {"", "..", "../outside_2005_03_07_09_05_01", "a/b_2005_03_07_09_05_01",
                       "x.._2005_03_07_09_05_01", "short"};
  for (const char* b : bad) {
    SCOPED_TRACE(b);
    std::string name = b;
    EXPECT_FALSE(fj.purge_job(name.data(), FJM_PURGE_JOB, true, err));
    EXPECT_EQ(err, FJM_ERR_JOB_NAME);
    EXPECT_FALSE(fj.purge_job(name.data(), FJM_PURGE_IMAGES, true, err));
    image_data* img = image_data_create(2, 2, 4, IMAGE_TYPE_U8, 1);
    EXPECT_FALSE(fj.write_job_image(name.data(), img, 0, err));
    EXPECT_EQ(err, FJM_ERR_JOB_NAME);
    image_data_delete(img);
    char buf[4100];
    // The path builder itself returns null, so the refusal does not depend on purging or writing
    // alone.
    EXPECT_EQ(fj.fjm_get_job_subdir_name(name.data(), FJM_DIR_JOB, buf), nullptr);
  }
  EXPECT_TRUE(is_dir(area() + "/Catalog"));
  EXPECT_TRUE(is_dir(outside));
  EXPECT_TRUE(exists(outside + ".keep"));
  EXPECT_TRUE(fj.is_there_a_job());
}

// Takes one job through the purge kinds from refused to complete, with a link inside it as bait.
TEST_F(JobsTest, PurgeHonoursStatusAndNeverFollowsLinks) {
  FlowJob fj;
  int err = -1;
  ASSERT_TRUE(fj.new_job(err));
  // A copy, because the job that holds the name is purged below while the name is still needed.
  std::string name = fj.get_current_job_name(err);
  std::string tree = area() + "/" + name;

  // Something outside the work area that a link inside the job points at.
  std::string precious = home.dir() / "precious";
  ASSERT_EQ(mkdir(precious.c_str(), 0755), 0);
  ASSERT_TRUE(kxtest::write_file(precious + "/frame.tif", "keep"));
  // Placed in input, which the image purge empties; following the link would delete frame.tif
  // outside the work area.
  ASSERT_EQ(symlink(precious.c_str(), (tree + "/input/link").c_str()), 0);

  EXPECT_FALSE(fj.purge_job(name.data(), FJM_PURGE_JOB, false, err));
  EXPECT_EQ(err, FJM_ERR_JOB_IN_USE);
  EXPECT_TRUE(is_dir(tree));
  EXPECT_TRUE(fj.is_there_a_job());

  // Force overrides the status but not an unknown purge kind.
  EXPECT_FALSE(fj.purge_job(name.data(), 9, true, err));
  EXPECT_EQ(err, FJM_ERR_DELETE_TREE);

  // Empties the image directories but keeps them. The link is removed as an entry, and its target
  // stays whole.
  ASSERT_TRUE(fj.purge_job(name.data(), FJM_PURGE_IMAGES, true, err));
  EXPECT_TRUE(is_dir(tree + "/input"));
  EXPECT_FALSE(exists(tree + "/input/link"));
  EXPECT_TRUE(exists(precious + "/frame.tif"));

  // Removes the tree and the catalog entry together, and since this was the current job, the
  // FlowJob drops it from memory too.
  ASSERT_TRUE(fj.purge_job(name.data(), FJM_PURGE_JOB, true, err));
  EXPECT_FALSE(exists(tree));
  EXPECT_FALSE(exists(catalog(name + ".j")));
  EXPECT_FALSE(fj.is_there_a_job());
  EXPECT_TRUE(is_dir(area() + "/Catalog"));

  char project[] = "p2";
  fj.set_project_name(project, err);
  ASSERT_TRUE(fj.new_job(err));
  // The current job follows the same rule as a named one: Active needs force. Once it is gone, a
  // further call succeeds even without force.
  EXPECT_FALSE(fj.purge_current_job(FJM_PURGE_JOB, false, err));
  EXPECT_EQ(err, FJM_ERR_JOB_IN_USE);
  EXPECT_TRUE(fj.purge_current_job(FJM_PURGE_JOB, true, err));
  EXPECT_FALSE(fj.is_there_a_job());
  EXPECT_FALSE(exists(area() + "/p2_2005_03_07_09_05_01"));
  EXPECT_TRUE(fj.purge_current_job(FJM_PURGE_JOB, false, err));  // nothing current
}

// Listing and project purging both work from the catalog, so these checks plant entries there that
// must be passed over.
TEST_F(JobsTest, ListJobsAndPurgeProject) {
  FlowJob fj;
  int err = -1;
  // A value that is not null, so the check below proves that list_jobs clears the pointer when it
  // finds nothing. It is never dereferenced.
  char** list = reinterpret_cast<char**>(1);
  EXPECT_EQ(fj.list_jobs(&list), 0);
  EXPECT_EQ(list, nullptr);

  // Only batch entries: still no interactive job.
  ASSERT_TRUE(kxtest::write_file(catalog("p_2005_03_07_09_05_01_B0000B.b"), std::string(9288, '\0')));
  EXPECT_EQ(fj.list_jobs(&list), 0);
  EXPECT_EQ(list, nullptr);

  char a[] = "Alpha";
  fj.set_project_name(a, err);
  ASSERT_TRUE(fj.new_job(err));
  // Gives Alpha a batch, which must stay out of the listing yet go when its project is purged.
  ASSERT_TRUE(fj.create_batch_job(err));
  char b[] = "beta";
  fj.set_project_name(b, err);
  ASSERT_TRUE(fj.new_job(err));
  // A stray file in the catalog is neither listed as a job nor removed by the purge.
  ASSERT_TRUE(kxtest::write_file(catalog("readme.txt"), "not a job"));

  int n = fj.list_jobs(&list);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(list[0], "Alpha_2005_03_07_09_05_01");
  EXPECT_STREQ(list[1], "beta_2005_03_07_09_05_01");
  fj.list_jobs_delete(list, n);

  // Project names match without regard to case, and the batch goes along with its parent; beta is
  // left alone.
  char project[] = "ALPHA";
  EXPECT_TRUE(fj.purge_project(project, err));
  EXPECT_FALSE(exists(area() + "/Alpha_2005_03_07_09_05_01"));
  EXPECT_FALSE(exists(area() + "/Alpha_2005_03_07_09_05_01_B0000B"));
  EXPECT_FALSE(exists(catalog("Alpha_2005_03_07_09_05_01_B0000B.b")));
  EXPECT_TRUE(exists(catalog("beta_2005_03_07_09_05_01.j")));
  EXPECT_TRUE(exists(catalog("readme.txt")));
}

// Flow values must survive the file bit for bit, so the comparison uses memcmp and allows no
// tolerance.
TEST_F(JobsTest, FlowFieldReadsBackExactly) {
  FlowJob fj;
  int err = -1;
  ASSERT_TRUE(fj.new_job(err));
  char* job = fj.get_current_job_name(err);

  const int w = 5, h = 3;
  image_data* flows = image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1);
  ASSERT_NE(flows, nullptr);
  float* v = static_cast<float*>(flows->data);
  const float samples[] = {-123.5f, 0.0f, 1e6f, -1e-7f, 0.25f, 3.75f, -0.5f, 4096.125f};
  // The integer division steps the factor up after each eight samples: indexes 0 to 7 are taken
  // once, 8 to 15 doubled, up to eight times at index 59. Large, tiny and negative values would
  // expose a format that clamps or rounds.
  for (int i = 0; i < w * h * 4; ++i) v[i] = samples[i % 8] * static_cast<float>(1 + i / 8);

  // Times are cut to whole frames: 12.9 writes 00012.tkx, and 12.2 below reads the same file.
  ASSERT_TRUE(fj.write_job_flowfield(job, flows, 12.9, err)) << fj.error_string_from_code(err);
  EXPECT_TRUE(exists(area() + "/" + job + "/flows/00012.tkx"));
  image_data* back = fj.read_job_flowfield(job, 12.2, err);
  ASSERT_NE(back, nullptr) << fj.error_string_from_code(err);
  EXPECT_EQ(back->type, IMAGE_TYPE_FLOAT);
  ASSERT_EQ(back->width * back->height * back->channels, w * h * 4);
  EXPECT_EQ(std::memcmp(back->data, flows->data, sizeof(float) * w * h * 4), 0);
  image_data_delete(back);

  // The batch manager's side sees the same file.
  back = fj.manager_read_job_flowfield(job, 12.0, err);
  ASSERT_NE(back, nullptr);
  image_data_delete(back);

  EXPECT_EQ(fj.read_job_flowfield(job, 13, err), nullptr);
  EXPECT_EQ(err, FJM_ERR_READ_FLOW);
  EXPECT_FALSE(fj.write_job_flowfield(job, nullptr, 1, err));
  EXPECT_EQ(err, FJM_ERR_ARGUMENTS);
  image_data_delete(flows);
}

// A frame passes through two directories: write_job_image fills input, the manager's calls read
// input and write output, and read_job_image reads output. The steps have to run in that order.
TEST_F(JobsTest, FramesGoInAndComeOutUnderTheirNumbers) {
  FlowJob fj;
  int err = -1;
  ASSERT_TRUE(fj.new_job(err));
  char* job = fj.get_current_job_name(err);
  image_data* img = image_data_create(3, 2, 4, IMAGE_TYPE_U16, 1);
  auto* p = static_cast<uint16_t*>(img->data);
  // Reaches 46000 at the last sample, so a detour through 8 bits would lose data.
  for (int i = 0; i < 3 * 2 * 4; ++i) p[i] = static_cast<uint16_t>(i * 2000);

  // Cut, not rounded: 7.99 is frame 7.
  ASSERT_TRUE(fj.write_job_image(job, img, 7.99, err));
  EXPECT_TRUE(exists(area() + "/" + job + "/input/00007.tif"));
  // The effect reads output frames, which only the manager writes.
  EXPECT_EQ(fj.read_job_image(job, 7, err), nullptr);
  EXPECT_EQ(err, FJM_ERR_READ_IMAGE);
  image_data* in = fj.manager_read_job_image(job, 7, err);
  ASSERT_NE(in, nullptr);
  ASSERT_TRUE(fj.manager_write_job_image(job, in, 7, err));
  image_data* out = fj.read_job_image(job, 7, err);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::memcmp(out->data, img->data, 3 * 2 * 4 * 2), 0);
  image_data_delete(in);
  image_data_delete(out);
  image_data_delete(img);

  char buf[16];
  EXPECT_STREQ(fj.frame_number_from_time(12.9, buf), "00012");
  // A time just below zero still gives frame 0, with no minus sign in the name.
  EXPECT_STREQ(fj.frame_number_from_time(-0.5, buf), "00000");
}

// The texts are compared exactly, down to the double space in one of them, because they are what
// users and reports show.
TEST_F(JobsTest, StatusAndErrorTexts) {
  FlowJob fj;
  EXPECT_STREQ(fj.error_string_from_code(0), "No error.");
  EXPECT_STREQ(fj.error_string_from_code(5), "Cannot update  catalog entry for job.");
  EXPECT_STREQ(fj.error_string_from_code(31), "This job is in use and cannot be purged (without force).");
  EXPECT_STREQ(fj.error_string_from_code(34),
               "Unsupported image source file type when populating batch job.");
  // Code 34 still has a text of its own; 35 and negative codes fall back to the general one.
  EXPECT_STREQ(fj.error_string_from_code(35), "Unknown error code.");
  EXPECT_STREQ(fj.error_string_from_code(-1), "Unknown error code.");
  EXPECT_STREQ(fj.job_status_code_to_string(4), "Processing");
  EXPECT_STREQ(fj.job_status_code_to_string(6), "Unknown");

  int low = 0, high = 0;
  // Two numbers share one packed code, and the high part keeps its sign on the way back.
  unpack_error_code(pack_error_code(27, -2), low, high);
  EXPECT_EQ(low, 27);
  EXPECT_EQ(high, -2);

  _fjm_job_status rec;
  std::memset(&rec, 0, sizeof rec);
  fj.set_jobinfo_defaults(&rec);
  std::strcpy(rec.name, kJob);
  rec.type = 7;  // unknown types are reported as interactive
  rec.batch_count = 2;
  rec.batch_index = 5;
  char buf[1024];
  ASSERT_TRUE(fj.format_job_status(&rec, buf, sizeof buf));
  // An interactive job's report gives batch count and index, where a batch job's report gives its
  // parent and frame total.
  EXPECT_STREQ(buf,
               "Status Info Version: 1002  Endian: Little-Endian\n"
               "           Job Name: my-proj-a_2005_03_07_09_05_01\n"
               "           Job Type: Interactive\n"
               "         Job Status: Nascent\n"
               "         Last Error: 0 - No error.\n"
               "    Batch Job Count: 2\n"
               "        Batch Index: 5\n");
  // The unknown type is replaced in the caller's record too, not just in the text.
  EXPECT_EQ(rec.type, FJM_TYPE_INTERACTIVE);

  // A report that does not fit keeps its complete lines and says false.
  char small[256];
  // The name line alone needs 262 characters with label and newline, more than the 256 available,
  // so only the 49 characters of the first line remain.
  std::memset(rec.name, 'n', 240);
  rec.name[240] = '\0';
  EXPECT_FALSE(fj.format_job_status(&rec, small, sizeof small));
  EXPECT_EQ(std::string(small), "Status Info Version: 1002  Endian: Little-Endian\n");
  // The size passed in is the limit, not the 1024 bytes that buf really has.
  EXPECT_FALSE(fj.format_job_status(&rec, buf, 255));
}

}  // namespace
