// Catalog and control records on disk, in both byte orders.
#include <cstring>
#include <string>

#include "FlowJob.h"
#include "jobs_fixture.h"
#include "kx_heap.h"

using jobs_test::exists;
using jobs_test::JobsTest;
using jobs_test::size_of;

namespace {

// The first test uses this as the parent's name; the batch's own name there is the same text with
// _B0002B appended.
constexpr const char* kJob = "proj_2005_03_07_09_05_01";

// Big-endian bytes of a 32-bit value or float at offset, as a machine of
// the other byte order writes them.
void put_be32(std::string& bytes, size_t offset, uint32_t v) {
  // The shift runs 24, 16, 8, 0, so the top byte lands first: 0x01020304 is stored as 01 02 03 04.
  // Nothing grows the string, so offset + 4 must lie within its length.
  for (int i = 0; i < 4; ++i) bytes[offset + i] = static_cast<char>(v >> (24 - 8 * i));
}
void put_be_float(std::string& bytes, size_t offset, float f) {
  uint32_t v;
  // Copies the bit pattern instead of converting the number: 1.5f becomes 0x3FC00000, where a cast
  // would give 1.
  std::memcpy(&v, &f, 4);
  put_be32(bytes, offset, v);
}

TEST_F(JobsTest, CatalogRecordFromTheOtherByteOrder) {
  FlowJob fj;
  // The zero fill supplies every field not set below. The length has to be exactly 9288, since a
  // byte more or less is refused.
  std::string file(9288, '\0');
  put_be32(file, 0, 1);  // reads as 16777216 here
  put_be32(file, 4, 1002);
  // Copies 31 characters without a terminator; the zero fill behind them ends the string.
  std::memcpy(&file[8], "proj_2005_03_07_09_05_01_B0002B", 31);
  std::memcpy(&file[4108], kJob, std::strlen(kJob));
  put_be32(file, 8208, 2);
  put_be32(file, 8212, 5);
  put_be32(file, 8216, 27);
  put_be32(file, 8220, 0xFFFFFFFF);  // -1
  put_be32(file, 8224, 120);
  put_be32(file, 8232, 0xDEADBEEF);   // a pointer of the writer: meaningless
  put_be32(file, 8240, 1110186301);  // a 32-bit time in the first four bytes
  put_be32(file, 8244, 0x55555555);  // and whatever followed it
  // Has the top bit set, so sign extension would turn it into a negative time. The expected result
  // is 2147483649.
  put_be32(file, 8248, 0x80000001);  // widened without sign
  put_be32(file, 8256, 3);
  put_be32(file, 8260, 9);
  put_be32(file, 8272, 4);
  put_be32(file, 8288, 0x01020304);  // reserved: not touched
  ASSERT_TRUE(kxtest::write_file(catalog("proj_2005_03_07_09_05_01_B0002B.b"), file));

  // Reading into a record keeps that record's links.
  _fjm_job_status rec;
  // Links are kept from the caller's record, so they need known values before the read. Without
  // this, the null check on next_batch below would test an indeterminate pointer.
  std::memset(&rec, 0, sizeof rec);
  // Only the address is used, as a recognisable link value, so the record itself needs no
  // contents.
  _fjm_job_status sibling;
  rec.first_batch = &sibling;
  rec.current_batch = &sibling;
  char name[] = "proj_2005_03_07_09_05_01_B0002B";
  ASSERT_EQ(fj.fjm_read_catalog(name, &rec), &rec);
  EXPECT_EQ(rec.byte_order, 1);
  EXPECT_EQ(rec.version, 1002);
  EXPECT_STREQ(rec.name, name);
  EXPECT_STREQ(rec.parent_name, kJob);
  EXPECT_EQ(rec.type, FJM_TYPE_BATCH);
  EXPECT_EQ(rec.status, FJM_STATUS_COMPLETED);
  EXPECT_EQ(rec.last_error, 27);
  EXPECT_EQ(rec.top_frame_done, -1);
  EXPECT_EQ(rec.total_frames, 120);
  EXPECT_EQ(rec.submitted_time, 1110186301);
  EXPECT_EQ(rec.completed_time, 0x80000001LL);
  EXPECT_EQ(rec.pass, 3);
  EXPECT_EQ(rec.batch_index, 9);
  EXPECT_EQ(rec.batch_count, 4);
  EXPECT_EQ(rec.first_batch, &sibling);
  EXPECT_EQ(rec.current_batch, &sibling);
  EXPECT_EQ(rec.next_batch, nullptr);
  // Compared as raw bytes because this field keeps the file's order; a swapped copy would hold 04
  // 03 02 01.
  EXPECT_EQ(std::memcmp(&rec.reserved_int, &file[8288], 4), 0);

  // A new record has no links at all.
  _fjm_job_status* fresh = fj.fjm_read_catalog(name, nullptr);
  ASSERT_NE(fresh, nullptr);
  EXPECT_EQ(fresh->next_batch, nullptr);
  EXPECT_EQ(fresh->first_batch, nullptr);
  EXPECT_EQ(fresh->current_batch, nullptr);
  EXPECT_EQ(fresh->status, FJM_STATUS_COMPLETED);
  // With no record passed in, the read allocates one, and the caller has to destroy it.
  fj.fjm_destroy_job(fresh);
}

TEST_F(JobsTest, CatalogFilesOfTheWrongLengthOrUnterminatedNames) {
  FlowJob fj;
  char name[] = "proj_2005_03_07_09_05_01";
  _fjm_job_status rec;
  // One byte short, one byte long and empty: the length must match exactly, not just be large
  // enough.
  for (size_t n : {9287u, 9289u, 0u}) {
    SCOPED_TRACE(n);
    ASSERT_TRUE(kxtest::write_file(catalog(std::string(name) + ".j"), std::string(n, '\1')));
    EXPECT_EQ(fj.fjm_read_catalog(name, &rec), nullptr);
  }
  // Names without a terminator are cut at the field's end, not read past it.
  std::string file(9288, 'x');
  // Clears the first two words, then sets the lowest byte, which makes a native mark of 1.
  // Everything after them stays 'x', so neither name has an end.
  std::memset(&file[0], 0, 8);
  file[0] = 1;
  ASSERT_TRUE(kxtest::write_file(catalog(std::string(name) + ".j"), file));
  ASSERT_NE(fj.fjm_read_catalog(name, &rec), nullptr);
  // The name field runs from 8 to 4108, which is 4100 bytes; the last one becomes the terminator
  // and leaves 4099 characters.
  EXPECT_EQ(std::strlen(rec.name), 4099u);
  EXPECT_EQ(std::strlen(rec.parent_name), 4099u);
}

TEST_F(JobsTest, CatalogEntriesAreAddedOnceAndUpdatedOnlyWhenPresent) {
  FlowJob fj;
  char name[] = "proj_2005_03_07_09_05_01";
  _fjm_job_status* rec = fj.fjm_add_catalog(name);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->byte_order, 1);
  EXPECT_EQ(rec->version, 1002);
  EXPECT_EQ(size_of(catalog("proj_2005_03_07_09_05_01.j")), 9288);

  rec->status = FJM_STATUS_QUEUED;
  ASSERT_TRUE(fj.fjm_update_catalog(name, rec));
  // Taken after the update, so a second add that replaced the saved record with a new one would
  // not go unnoticed.
  std::string before = kxtest::read_file(catalog("proj_2005_03_07_09_05_01.j"));
  EXPECT_EQ(fj.fjm_add_catalog(name), nullptr);
  EXPECT_EQ(kxtest::read_file(catalog("proj_2005_03_07_09_05_01.j")), before);

  char other[] = "proj_2006_03_07_09_05_01";
  // This name was never added. An update must fail without creating its entry, and a removal must
  // report that there was nothing to remove.
  EXPECT_FALSE(fj.fjm_update_catalog(other, rec));
  EXPECT_FALSE(exists(catalog("proj_2006_03_07_09_05_01.j")));
  EXPECT_FALSE(fj.fjm_remove_catalog(other));
  EXPECT_TRUE(fj.fjm_remove_catalog(name));
  EXPECT_FALSE(exists(catalog("proj_2005_03_07_09_05_01.j")));
  // Removing the entry deletes the file only; the record in memory is still the caller's to
  // release.
  fj.fjm_destroy_job(rec);
}

TEST_F(JobsTest, ControlRecordFromTheOtherByteOrder) {
  FlowJob fj;
  char name[] = "proj_2005_03_07_09_05_01_B0000B";
  char path[4100];
  ASSERT_NE(fj.fjm_get_control_file_name(name, path), nullptr);
  EXPECT_EQ(std::string(path), area() + "/" + name + "/control/Control");

  std::string file(44184, '\0');
  put_be32(file, 0, 1);
  put_be32(file, 4, 1003);
  put_be32(file, 8, 11);
  put_be32(file, 20, 48);  // total_frames
  put_be_float(file, 28, 1.5f);
  put_be32(file, 36, 0xFFFFFFFE);
  put_be_float(file, 48, -2.25f);
  put_be_float(file, 76, 0.125f);
  // The table starts right behind the count, at 92, with four bytes per value, so index 3 sits at
  // 104.
  put_be32(file, 88, 3);  // value_count
  put_be_float(file, 92, 10.0f);
  put_be_float(file, 96, -20.0f);
  put_be_float(file, 100, 30.5f);
  put_be_float(file, 104, 40.0f);  // past the count: stays as it is
  file[40168] = 'T';               // the manager's own bytes
  ASSERT_TRUE(kxtest::write_file(path, file));

  _fjm_job_control* rec = fj.fjm_read_control_file(name, nullptr);
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->byte_order, 1);
  EXPECT_EQ(rec->version, 1003);
  EXPECT_EQ(rec->params_i0[0], 11);
  EXPECT_EQ(rec->total_frames, 48);
  EXPECT_EQ(rec->params_f0[0], 1.5f);
  EXPECT_EQ(rec->params_i2[0], -2);
  EXPECT_EQ(rec->params_f1[1], -2.25f);
  EXPECT_EQ(rec->params_f2, 0.125f);
  EXPECT_EQ(rec->value_count, 3);
  EXPECT_EQ(rec->values[0], 10.0f);
  EXPECT_EQ(rec->values[1], -20.0f);
  EXPECT_EQ(rec->values[2], 30.5f);
  // Index 3 lies past the count of 3 and keeps the writer's byte order, so it is compared as bytes
  // and not as the number 40.
  EXPECT_EQ(std::memcmp(&rec->values[3], &file[104], 4), 0);
  EXPECT_EQ(rec->trailer[0], 'T');
  kx_free(rec, __FILE__, __LINE__);

  // Counts outside the table are held to it, in either byte order.
  struct CountCase {
    bool swapped;
    uint32_t count;
    int32_t expected;
  } counts[] = {{true, 100000, 9999}, {true, 0x80000000u, 0}, {false, 123456, 9999}, {false, 0xFFFFFFFFu, 0}};
  for (const CountCase& c : counts) {
    SCOPED_TRACE(c.count);
    std::string f(44184, '\0');
    if (c.swapped) {
      put_be32(f, 0, 1);
      put_be32(f, 88, c.count);
    } else {
      // A low byte of 1 is the native mark, so the count is copied in this machine's order too.
      f[0] = 1;
      std::memcpy(&f[88], &c.count, 4);
    }
    ASSERT_TRUE(kxtest::write_file(path, f));
    _fjm_job_control held;
    ASSERT_EQ(fj.fjm_read_control_file(name, &held), &held);
    EXPECT_EQ(held.value_count, c.expected);
  }

  ASSERT_TRUE(kxtest::write_file(path, std::string(44183, '\0')));
  EXPECT_EQ(fj.fjm_read_control_file(name, nullptr), nullptr);

  // Written natively, read back unchanged.
  _fjm_job_control* made = FlowJob::alloc_batch_job_control();
  ASSERT_NE(made, nullptr);
  made->total_frames = 7;
  made->value_count = 2;
  made->values[1] = 3.5f;
  ASSERT_TRUE(fj.fjm_write_control_file(name, made));
  EXPECT_EQ(size_of(path), 44184);
  _fjm_job_control back;
  ASSERT_TRUE(fj.manager_read_control_file(name, &back));
  // Compares the whole record, not just the three fields set above. The target starts
  // uninitialised, so the read has to fill every byte.
  EXPECT_EQ(std::memcmp(&back, made, sizeof back), 0);
  kx_free(made, __FILE__, __LINE__);
}

}  // namespace
