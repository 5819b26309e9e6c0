// Batch jobs: creating, locating, filling with frames and flows, submitting.
#include <cstring>
#include <string>

#include "FlowJob.h"
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "jobs_fixture.h"
#include "kx_heap.h"
#include "kx_variables.h"
#include <sys/stat.h>

using jobs_test::exists;
using jobs_test::JobsTest;
using jobs_test::size_of;

namespace {

// These tests drive batch jobs through one FlowJob that already holds a fresh interactive job:
// batches are created under it, filled with frames and flow files, submitted and purged. Results
// are checked both in memory, through return values and err codes, and on disk, through the
// directories and catalog entries left behind. Filling and submitting act on the current batch,
// which create_batch_job sets, so creation comes first wherever a call is meant to succeed. The
// fixed clock makes the parent's name below predictable.
constexpr const char* kJob = "shots_2005_03_07_09_05_01";

class BatchJobsTest : public JobsTest {
 protected:
  // The base set-up must run first, because it installs the clock that new_job stamps into the
  // name. If new_job fails, the fatal assertion keeps the test body from running, while TearDown
  // still does.
  void SetUp() override {
    JobsTest::SetUp();
    fj = new FlowJob;
    char project[] = "shots";
    int err = -1;
    fj->set_project_name(project, err);
    ASSERT_TRUE(fj->new_job(err));
  }
  // The FlowJob goes first, so releasing its job still happens under the fixed clock; the
  // temporary home is a member of the fixture and outlives both steps.
  void TearDown() override {
    delete fj;
    JobsTest::TearDown();
  }

  // Pads the number to four digits, so batch_dir(7) ends in shots_2005_03_07_09_05_01_B0007B. The
  // suffix needs 8 bytes with its terminator.
  std::string batch_dir(int n) const {
    char suffix[16];
    std::snprintf(suffix, sizeof suffix, "_B%4.4dB", n);
    return area() + "/" + kJob + suffix;
  }

  // A small TIFF written by the image library.
  static void write_tiff(const std::string& path, int w, int h, int shade) {
    image_data* img = image_data_create(w, h, 4, IMAGE_TYPE_U8, 1);
    // One byte for each of four channels: a 6 by 4 frame fills 96 bytes.
    std::memset(img->data, shade, static_cast<size_t>(w) * h * 4);
    // A fatal assertion returns from this helper only, so the calling test is marked failed but
    // carries on.
    ASSERT_TRUE(image_write_file(const_cast<char*>(path.c_str()), img, false));
    image_data_delete(img);
  }

  // Owned by the fixture. A test that deletes it must assign a new one straight away, since
  // TearDown deletes whatever it points at.
  FlowJob* fj = nullptr;
};

TEST_F(BatchJobsTest, CreateTakesTheNextNumberAndLocateFindsThemAgain) {
  int err = -1;
  // Starting at 7 shows that the name comes from batch_index and not from batch_count: the first
  // batch takes 7 and leaves 8, the second takes 8 and leaves 9, while the count merely grows by
  // one each time.
  fj->current_job->batch_index = 7;
  int count_before = fj->current_job->batch_count;
  ASSERT_TRUE(fj->create_batch_job(err)) << fj->error_string_from_code(err);
  EXPECT_STREQ(fj->get_current_batch_job_name(err), "shots_2005_03_07_09_05_01_B0007B");
  EXPECT_EQ(fj->current_job->batch_index, 8);
  EXPECT_EQ(fj->current_job->batch_count, count_before + 1);
  EXPECT_EQ(size_of(catalog("shots_2005_03_07_09_05_01_B0007B.b")), 9288);
  EXPECT_STREQ(fj->batch_job_status_string(), "Nascent");
  ASSERT_TRUE(fj->create_batch_job(err));
  EXPECT_EQ(fj->batch_job_get_submitted_job_count(), count_before + 2);

  _fjm_job_status rec;
  // The parent's catalog entry is updated as well as the job in memory, so the next free number,
  // 9, is on disk.
  ASSERT_TRUE(fj->get_job_status(const_cast<char*>(kJob), &rec));
  EXPECT_EQ(rec.batch_index, 9);
  char batch_name[] = "shots_2005_03_07_09_05_01_B0008B";
  ASSERT_TRUE(fj->get_job_status(batch_name, &rec));
  EXPECT_EQ(rec.type, FJM_TYPE_BATCH);
  EXPECT_STREQ(rec.parent_name, kJob);

  // The newest batch stands at the front of the list and is current after creation, so one step
  // leads from 8 back to 7.
  fj->batch_job_select_next_in_list();
  EXPECT_STREQ(fj->get_current_batch_job_name(err), "shots_2005_03_07_09_05_01_B0007B");
  fj->batch_job_select_next_in_list();  // wraps to the front
  EXPECT_STREQ(fj->get_current_batch_job_name(err), batch_name);
  char missing[] = "nope";
  EXPECT_FALSE(fj->batch_job_select_by_name(missing));

  // The listing comes in ascending name order, unlike the list in memory, and the caller hands it
  // back with its count to list_jobs_delete. Asking for the batches of a batch gives -1, not an
  // empty list.
  char** list = nullptr;
  int n = fj->list_submitted_batch_jobs(const_cast<char*>(kJob), &list);
  ASSERT_EQ(n, 2);
  EXPECT_STREQ(list[0], "shots_2005_03_07_09_05_01_B0007B");
  EXPECT_STREQ(list[1], "shots_2005_03_07_09_05_01_B0008B");
  fj->list_jobs_delete(list, n);
  EXPECT_EQ(fj->list_submitted_batch_jobs(batch_name, &list), -1);

  // Loading the job again rebuilds its batch list from the catalog.
  delete fj;
  fj = new FlowJob;
  char project[4100];
  char name[] = "shots_2005_03_07_09_05_01.j";
  ASSERT_NE(fj->load_job(name, err, project), nullptr);
  // After a reload the current batch is number 7, whereas straight after creation it was the
  // newest one.
  EXPECT_EQ(fj->batch_job_get_submitted_job_count(), 2);
  EXPECT_STREQ(fj->get_current_batch_job_name(err), "shots_2005_03_07_09_05_01_B0007B");
  EXPECT_TRUE(fj->batch_job_select_by_name(batch_name));

  // Purging the job takes its batch jobs with it; they are still Nascent,
  // so only with force.
  delete fj;
  // This FlowJob has loaded nothing, so the purge has only the name and the work area to go by.
  fj = new FlowJob;
  EXPECT_FALSE(fj->purge_job(const_cast<char*>(kJob), FJM_PURGE_JOB_AND_BATCH, false, err));
  EXPECT_EQ(err, FJM_ERR_JOB_IN_USE);
  EXPECT_TRUE(exists(area() + "/" + kJob));
  ASSERT_TRUE(fj->purge_job(const_cast<char*>(kJob), FJM_PURGE_JOB_AND_BATCH, true, err))
      << fj->error_string_from_code(err);
  EXPECT_FALSE(exists(batch_dir(7)));
  EXPECT_FALSE(exists(catalog("shots_2005_03_07_09_05_01_B0008B.b")));
  EXPECT_FALSE(exists(area() + "/" + kJob));
}

// The error code tells which level is missing: FJM_ERR_NO_BATCH while a job is there without a
// batch, FJM_ERR_NO_JOB once the job is gone.
TEST_F(BatchJobsTest, BatchOperationsNeedAJobAndABatch) {
  int err = -1;
  int count = 0;
  // The image is null too, yet the missing batch is what gets reported.
  EXPECT_FALSE(fj->add_input_image_to_batch_job(nullptr, 0, err));
  EXPECT_EQ(err, FJM_ERR_NO_BATCH);
  char first[] = "/x/shot.0100.tif";
  EXPECT_FALSE(fj->populate_batch_job(first, 100, 102, err));
  EXPECT_EQ(err, FJM_ERR_NO_BATCH);
  EXPECT_FALSE(fj->copy_job_flows_to_batch_job(err, 1, count, 0));
  EXPECT_EQ(err, FJM_ERR_NO_BATCH);

  ASSERT_TRUE(fj->purge_current_job(FJM_PURGE_JOB, true, err));
  EXPECT_FALSE(fj->create_batch_job(err));
  EXPECT_EQ(err, FJM_ERR_NO_JOB);
  _fjm_job_control* control = FlowJob::alloc_batch_job_control();
  EXPECT_FALSE(fj->submit_batch_job(control, err));
  EXPECT_EQ(err, FJM_ERR_NO_JOB);
  kx_free(control, __FILE__, __LINE__);
  // Both texts fall back to a printable placeholder instead of a null pointer.
  EXPECT_STREQ(fj->get_current_batch_job_name(err), "<none>");
  EXPECT_STREQ(fj->batch_job_status_string(), "<none>");
}

// The first file's name supplies directory, stem, number width and extension. Targets are
// renumbered from zero, so source frame 100 becomes 00000.tif and 102 becomes 00002.tif.
TEST_F(BatchJobsTest, PopulateCopiesANumberedSequence) {
  int err = -1;
  ASSERT_TRUE(fj->create_batch_job(err));
  std::string src = home.dir() / "plates";
  ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
  // Each frame has its own shade, so a frame copied to the wrong number would fail the byte
  // comparison.
  for (int f = 100; f <= 102; ++f) write_tiff(src + "/shot.0" + std::to_string(f) + ".tif", 6, 4, f);

  std::string first = src + "/shot.0100.tif";
  ASSERT_TRUE(fj->populate_batch_job(first.data(), 100, 102, err)) << fj->error_string_from_code(err);
  for (int i = 0; i < 3; ++i) {
    std::string target = batch_dir(0) + "/input/0000" + std::to_string(i) + ".tif";
    EXPECT_EQ(kxtest::read_file(target), kxtest::read_file(src + "/shot.0" + std::to_string(100 + i) + ".tif"))
        << target;
  }
  int w = 0, h = 0, n = 0;
  fj->get_image_info_from_populate_batch_job(w, h, n);
  EXPECT_EQ(w, 6);
  EXPECT_EQ(h, 4);
  EXPECT_EQ(n, 3);

  // Each name breaks one condition: no frame number, an unsupported type, no directory, no file
  // name. The last has an acceptable type in capitals and fails only when the copy starts.
  struct Case {
    std::string file;
    int code;
  } cases[] = {
      {src + "/shot.tif", FJM_ERR_POPULATE_FORMAT},
      {src + "/shot.0100.png", FJM_ERR_POPULATE_TYPE},
      {"shot.0100.tif", FJM_ERR_POPULATE_NAMES},
      {src + "/", FJM_ERR_POPULATE_NAMES},
      {src + "/shot.0101.TIF", FJM_ERR_COPY_FLOW},  // no such file
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.file);
    EXPECT_FALSE(fj->populate_batch_job(c.file.data(), 101, 101, err));
    EXPECT_EQ(err, c.code);
  }

  // A gap in the sequence stops the copy; the frames before it stay.
  ASSERT_TRUE(fj->create_batch_job(err));
  // Frames 100 to 102 exist, so the copy fails at 103, which would have become 00003.tif. A second
  // batch keeps the earlier copies out of the check.
  EXPECT_FALSE(fj->populate_batch_job(first.data(), 100, 104, err));
  EXPECT_EQ(err, FJM_ERR_COPY_FLOW);
  EXPECT_TRUE(exists(batch_dir(1) + "/input/00002.tif"));
  EXPECT_FALSE(exists(batch_dir(1) + "/input/00003.tif"));

  EXPECT_FALSE(fj->populate_batch_job(first.data(), 102, 100, err));
  EXPECT_EQ(err, FJM_ERR_ARGUMENTS);
}

// Flow copying is driven in steps by the caller: 1 gathers the directory and sets count, 2 handles
// the entry at the given index, and 3 follows after the last entry.
TEST_F(BatchJobsTest, InputImagesAndFlowCopies) {
  int err = -1;
  ASSERT_TRUE(fj->create_batch_job(err));
  image_data* img = image_data_create(2, 2, 4, IMAGE_TYPE_U8, 1);
  std::memset(img->data, 200, 16);
  // A negative time lands on frame 0.
  ASSERT_TRUE(fj->add_input_image_to_batch_job(img, -5, err));
  EXPECT_TRUE(exists(batch_dir(0) + "/input/00000.tif"));
  ASSERT_TRUE(fj->add_input_image_to_batch_job(img, 42, err));
  EXPECT_TRUE(exists(batch_dir(0) + "/input/00042.tif"));
  image_data_delete(img);

  int count = -1;
  // Step 2 without a preceding step 1 has no directory listing to work from.
  EXPECT_FALSE(fj->copy_job_flows_to_batch_job(err, 2, count, 0));
  EXPECT_EQ(err, FJM_ERR_INPUT_DIR_INFO);

  image_data* flows = image_data_create(3, 2, 4, IMAGE_TYPE_FLOAT, 1);
  for (int i = 0; i < 24; ++i) static_cast<float*>(flows->data)[i] = -3.5f * i;
  ASSERT_TRUE(fj->write_job_flowfield(const_cast<char*>(kJob), flows, 1, err));
  ASSERT_TRUE(kxtest::write_file(area() + "/" + kJob + "/flows/readme.txt", "notes"));

  ASSERT_TRUE(fj->copy_job_flows_to_batch_job(err, 1, count, 0));
  ASSERT_EQ(count, 2);  // 00001.tkx, readme.txt
  // With two entries the valid indexes are 0 and 1, so 2 is out of range.
  EXPECT_FALSE(fj->copy_job_flows_to_batch_job(err, 2, count, 2));
  EXPECT_EQ(err, FJM_ERR_ARGUMENTS);
  // The stray text file counts as an entry and its step succeeds, but nothing is copied for it;
  // count is therefore not the number of flow files.
  for (int i = 0; i < count; ++i) EXPECT_TRUE(fj->copy_job_flows_to_batch_job(err, 2, count, i));
  EXPECT_TRUE(fj->copy_job_flows_to_batch_job(err, 3, count, 0));
  EXPECT_FALSE(exists(batch_dir(0) + "/flows/readme.txt"));
  char* batch = fj->get_current_batch_job_name(err);
  image_data* back = fj->manager_read_job_flowfield(batch, 1, err);
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(std::memcmp(back->data, flows->data, 24 * sizeof(float)), 0);
  image_data_delete(back);
  image_data_delete(flows);

  // And back the other way, after the manager wrote its own.
  ASSERT_TRUE(fj->purge_job(const_cast<char*>(kJob), FJM_PURGE_FLOWS, true, err));
  ASSERT_TRUE(fj->copy_batch_job_flows_to_job(err, 1, count, 0));
  ASSERT_EQ(count, 1);
  ASSERT_TRUE(fj->copy_batch_job_flows_to_job(err, 2, count, 0));
  EXPECT_TRUE(exists(area() + "/" + kJob + "/flows/00001.tkx"));
  // An unknown step returns false with err at 0, so callers cannot rely on err alone to notice it.
  EXPECT_FALSE(fj->copy_batch_job_flows_to_job(err, 7, count, 0));
  EXPECT_EQ(err, 0);
}

TEST_F(BatchJobsTest, SubmitQueuesTheJobAndWritesItsControlFile) {
  int err = -1;
  ASSERT_TRUE(fj->create_batch_job(err));
  _fjm_job_control* control = FlowJob::alloc_batch_job_control();
  control->total_frames = 24;
  // A non-zero filler, so that zeros found in the written file cannot simply have come from the
  // caller's block.
  std::memset(control->reserved, 0x7f, sizeof control->reserved);

  // No manager named anywhere: everything is on disk, the send fails.
  delete_variable("SELVARO");
  EXPECT_FALSE(fj->submit_batch_job(control, err));
  EXPECT_EQ(err, FJM_ERR_HOST_SPEC);
  char* batch = fj->get_current_batch_job_name(err);
  std::string control_path = batch_dir(0) + "/control/Control";
  EXPECT_EQ(size_of(control_path), 44184);
  std::string bytes = kxtest::read_file(control_path);
  EXPECT_EQ(bytes.substr(40088, 80), std::string(80, '\0'));

  _fjm_job_status rec;
  ASSERT_TRUE(fj->get_job_status(batch, &rec));
  // The failed send does not undo the queueing: the entry stays Queued, with the frame count taken
  // from the control block.
  EXPECT_EQ(rec.status, FJM_STATUS_QUEUED);
  EXPECT_EQ(rec.total_frames, 24);
  EXPECT_EQ(rec.pass, 1);
  EXPECT_EQ(rec.submitted_time, jobs_test::fixed_time());
  EXPECT_STREQ(fj->batch_job_status_string(), "Queued");

  // The manager moves the job on in the catalog; a refresh brings it in.
  rec.status = FJM_STATUS_PROCESSING;
  rec.pass = 2;
  rec.top_frame_done = 11;
  // The whole record read above is written back, so fields not changed here keep their values. The
  // FlowJob's own copy is stale until the refresh.
  ASSERT_TRUE(fj->manager_update_catalog_entry(batch, &rec));
  ASSERT_TRUE(fj->batch_job_refresh_status());
  char text[128];
  EXPECT_STREQ(fj->batch_job_status_string_long(text), "Processing. Pass=2 Frames done=11");
  rec.status = FJM_STATUS_COMPLETED;
  rec.top_frame_done = 23;
  rec.completed_time = jobs_test::fixed_time();
  ASSERT_TRUE(fj->manager_update_catalog_entry(batch, &rec));
  ASSERT_TRUE(fj->batch_job_refresh_status());
  // Frames shows top_frame_done, 23, and not the total of 24; the date is written day first.
  EXPECT_STREQ(fj->batch_job_status_string_long(text), "Completed. Frames=23. (09:05:01 07/03/2005)");
  EXPECT_EQ(fj->current_job->current_batch, fj->current_job->first_batch);  // links kept

  char report[2048];
  ASSERT_TRUE(fj->format_job_status(fj->current_job->current_batch, report, sizeof report));
  std::string r = report;
  EXPECT_NE(r.find("           Job Type: Batch\n"), std::string::npos);
  EXPECT_NE(r.find("        Parent Name: shots_2005_03_07_09_05_01\n"), std::string::npos);
  EXPECT_NE(r.find("     Submitted Time: Mon Mar  7 09:05:01 2005\n"), std::string::npos);
  EXPECT_NE(r.find("       Total Frames: 24\n"), std::string::npos);
  const std::string last = "     Completed Time: Mon Mar  7 09:05:01 2005";  // no newline
  // Guards the subtraction below, which would wrap round if the report were shorter than its
  // expected last line.
  ASSERT_GE(r.size(), last.size());
  EXPECT_EQ(r.substr(r.size() - last.size()), last);

  kx_free(control, __FILE__, __LINE__);
}

}  // namespace
