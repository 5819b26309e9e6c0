// The batch-manager client against fake_selvaro.py, a stand-in manager on
// the loopback address written from the manager's record layouts.
#include <cstdio>
#include <cstring>
#include <string>

#include "FlowJob.h"
#include "jobs_fixture.h"
#include "kx_heap.h"
#include "kx_variables.h"

using jobs_test::JobsTest;

namespace {

// One run of the fake manager: it serves a single connection as the
// scenario says and exits; finish() returns what it logged.
class FakeManager {
 public:
  FakeManager(const std::string& scenario, const std::string& log) : log_(log) {
    // The port is chosen here and handed to the script, so the address is known before the process
    // starts.
    port_ = kxtest::free_tcp_port();
    std::string cmd = std::string(KX_PYTHON) + " " KX_SOURCE_DIR "/tests/jobs/fake_selvaro.py " +
                      std::to_string(port_) + " " + scenario + " " + log;
    pipe_ = popen(cmd.c_str(), "r");
    char line[64] = "";
    // Waits for the script's first line, which keeps a client from connecting too early. If the
    // pipe did not open or the script ended silently, the object stays not ready, and tests must
    // check that before using the address.
    ready_ = pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr &&
             std::strncmp(line, "ready", 5) == 0;
  }
  // Covers tests that leave early through a failed assertion. After an explicit finish() it has no
  // process left to wait for.
  ~FakeManager() { finish(); }

  bool ready() const { return ready_; }
  std::string spec() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string finish() {
    if (pipe_ != nullptr) {
      // pclose waits for the script to exit, so the log is complete when it is read below.
      // Clearing the pointer makes a second call just read the log again.
      pclose(pipe_);
      pipe_ = nullptr;
    }
    return kxtest::read_file(log_);
  }

 private:
  std::string log_;
  int port_ = 0;
  // Null means there is no process to wait for: it did not start or has already been finished.
  FILE* pipe_ = nullptr;
  bool ready_ = false;
};

class SelvaroTest : public JobsTest {
 protected:
  // All runs within one test share this path, and each expects to find only its own lines there.
  std::string log() const { return home.dir() / "manager.log"; }
  FlowJob fj;
};

TEST_F(SelvaroTest, SubmitAndCancelReachTheManagerByVariableOrArgument) {
  // Starts at a value that is not success, so the 0 checked below must have been written by the
  // call.
  int err = -1;
  {
    FakeManager m("ok", log());
    ASSERT_TRUE(m.ready());
    ASSERT_TRUE(set_variable("SELVARO", m.spec().c_str()));
    char name[] = "shots_2005_03_07_09_05_01_B0000B";
    EXPECT_TRUE(fj.fjm_send_command(FJM_CMD_SUBMIT, name, nullptr, err)) << fj.error_string_from_code(err);
    EXPECT_EQ(err, 0);
    EXPECT_EQ(m.finish(), "command 1 name [shots_2005_03_07_09_05_01_B0000B]\n");
  }
  {
    FakeManager m("ok", log());
    ASSERT_TRUE(m.ready());
    // Each manager has its own port, so the variable must be set again. The cancel call takes no
    // address and depends on it.
    ASSERT_TRUE(set_variable("SELVARO", m.spec().c_str()));
    char name[] = "shots_2005_03_07_09_05_01_B0001B";
    EXPECT_TRUE(fj.cancel_batch_job(name, err));
    EXPECT_EQ(m.finish(), "command 2 name [shots_2005_03_07_09_05_01_B0001B]\n");
  }
  {
    FakeManager m("refuse", log());
    ASSERT_TRUE(m.ready());
    std::string spec = m.spec();
    char name[] = "x";
    // SELVARO still names the previous manager, which has exited, so the address given as an
    // argument has to win. The error is the manager's refusal, not a failed send, which shows that
    // contact was made.
    EXPECT_FALSE(fj.fjm_send_command(FJM_CMD_SUBMIT, name, spec.data(), err));
    EXPECT_EQ(err, FJM_ERR_MANAGER_EXEC);
  }
}

TEST_F(SelvaroTest, BadAddressesFailWithoutContactingAnything) {
  int err = -1;
  char name[] = "x";
  // With neither an argument nor the variable there is no address at all, and that counts as a bad
  // one.
  delete_variable("SELVARO");
  EXPECT_FALSE(fj.fjm_send_command(FJM_CMD_SUBMIT, name, nullptr, err));
  EXPECT_EQ(err, FJM_ERR_HOST_SPEC);

  // Port 80, which is refused although well formed, then a missing host, a missing port, and a
  // port above 65535.
  const char* specs[] = {"127.0.0.1:80", ":9403", "127.0.0.1:", "127.0.0.1:99999"};
  for (const char* s : specs) {
    SCOPED_TRACE(s);
    std::string spec = s;
    // Reset on each pass, so that a code left by the previous address cannot satisfy the check.
    err = -1;
    EXPECT_FALSE(fj.fjm_send_command(FJM_CMD_SUBMIT, name, spec.data(), err));
    EXPECT_EQ(err, FJM_ERR_HOST_SPEC);
  }

  // Nobody listening: the send fails.
  std::string closed = "127.0.0.1:" + std::to_string(kxtest::free_tcp_port());
  EXPECT_FALSE(fj.fjm_send_command(FJM_CMD_CANCEL, name, closed.data(), err));
  // The address itself is valid here, so the code differs from the one for a malformed address.
  EXPECT_EQ(err, FJM_ERR_SEND_COMMAND);

  std::string too_long(4100, 'n');
  std::string spec = "127.0.0.1:9403";
  // The address is well formed, so the error has to come from the 4100-character name, before any
  // attempt to connect.
  EXPECT_FALSE(fj.fjm_send_command(FJM_CMD_SUBMIT, too_long.data(), spec.data(), err));
  EXPECT_EQ(err, FJM_ERR_ARGUMENTS);
}

TEST_F(SelvaroTest, StatusRecordsInEitherByteOrder) {
  int err = -1;
  _fjm_manager_status* status = nullptr;
  _fjm_manager_job_status** jobs = nullptr;
  _fjm_manager_finder_status** finders = nullptr;
  {
    FakeManager m("status_native", log());
    ASSERT_TRUE(m.ready());
    std::string spec = m.spec();
    ASSERT_TRUE(fj.get_manager_status(spec.data(), err, &status, &jobs, &finders))
        << fj.error_string_from_code(err);
    EXPECT_EQ(m.finish(), "command 3 name [ ]\n");
    ASSERT_NE(status, nullptr);
    EXPECT_EQ(status->words[2], 9);
    // The counts are asserted, not just expected, because the lines below index the arrays by
    // them.
    ASSERT_EQ(status->job_count, 2);
    ASSERT_EQ(status->finder_count, 1);
    EXPECT_STREQ(jobs[0]->text, "shot_B0001B");
    EXPECT_EQ(jobs[0]->stamp, 1110186301);
    EXPECT_EQ(jobs[1]->words[7], 18);
    EXPECT_EQ(finders[0]->word, 42);
    EXPECT_STREQ(finders[0]->text, "host-a");
    // Takes the addresses of all three pointers so that it can null them as well as free them; the
    // next block reuses the same variables.
    fj.destroy_manager_status(&status, &jobs, &finders);
    EXPECT_EQ(status, nullptr);
    EXPECT_EQ(jobs, nullptr);
    EXPECT_EQ(finders, nullptr);
  }
  {
    FakeManager m("status_swapped", log());
    ASSERT_TRUE(m.ready());
    std::string spec = m.spec();
    ASSERT_TRUE(fj.get_manager_status(spec.data(), err, &status, &jobs, &finders));
    EXPECT_EQ(status->byte_order, 1);
    EXPECT_EQ(status->words[0], 7);
    EXPECT_EQ(status->job_count, 0);
    // A count of zero gives a null array, not an empty one.
    EXPECT_EQ(jobs, nullptr);
    ASSERT_EQ(status->finder_count, 2);
    EXPECT_EQ(finders[0]->word, 42);
    // A negative word shows that the sign survives the swap. Each finder record carries its own
    // byte-order mark, so the second one is checked too.
    EXPECT_EQ(finders[1]->word, -3);
    EXPECT_EQ(finders[1]->byte_order, 1);
    EXPECT_STREQ(finders[1]->id, "finder-b");
    fj.destroy_manager_status(&status, &jobs, &finders);
  }
}

TEST_F(SelvaroTest, StatusRepliesWithCountsTheyDoNotKeepAreRefused) {
  const char* scenarios[] = {"status_short", "status_huge", "status_negative"};
  for (const char* s : scenarios) {
    SCOPED_TRACE(s);
    FakeManager m(s, log());
    ASSERT_TRUE(m.ready());
    std::string spec = m.spec();
    int err = -1;
    _fjm_manager_status* status = nullptr;
    _fjm_manager_job_status** jobs = nullptr;
    _fjm_manager_finder_status** finders = nullptr;
    EXPECT_FALSE(fj.get_manager_status(spec.data(), err, &status, &jobs, &finders));
    EXPECT_EQ(err, FJM_ERR_SERVICE_EXEC);
    // A refused reply hands nothing over, so the caller has nothing to destroy.
    EXPECT_EQ(status, nullptr);
    EXPECT_EQ(jobs, nullptr);
    EXPECT_EQ(finders, nullptr);
  }
}

TEST_F(SelvaroTest, SettingsTextBothWays) {
  int err = -1;
  int length = -1;
  {
    FakeManager m("ini_read", log());
    ASSERT_TRUE(m.ready());
    std::string spec = m.spec();
    char* text = fj.read_ini_file(spec.data(), length, err);
    ASSERT_NE(text, nullptr) << fj.error_string_from_code(err);
    EXPECT_EQ(length, 20);
    // The 20 bytes are 10 for each line, newline included. Comparing as a string also needs a
    // terminator after them, which the length does not count.
    EXPECT_STREQ(text, "[selvaro]\nfinders=2\n");
    EXPECT_EQ(m.finish(), "command 4 name [ ]\n");
    // The returned text belongs to the caller.
    kx_free(text, __FILE__, __LINE__);
  }
  {
    FakeManager m("ini_read_swapped", log());
    ASSERT_TRUE(m.ready());
    std::string spec = m.spec();
    char* text = fj.read_ini_file(spec.data(), length, err);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(length, 4);
    kx_free(text, __FILE__, __LINE__);
  }
  {
    FakeManager m("ini_read_huge", log());
    ASSERT_TRUE(m.ready());
    std::string spec = m.spec();
    EXPECT_EQ(fj.read_ini_file(spec.data(), length, err), nullptr);
    EXPECT_EQ(err, FJM_ERR_SERVICE_EXEC);
    // The variable still held 4 from the previous block, so this shows that a failed read resets
    // the length.
    EXPECT_EQ(length, 0);
  }
  {
    FakeManager m("ini_write", log());
    ASSERT_TRUE(m.ready());
    std::string spec = m.spec();
    char text[] = "finders=3\n";
    // The text has 10 characters but 9 are passed: the length decides what is sent, and the final
    // newline stays behind.
    EXPECT_TRUE(fj.write_ini_file(spec.data(), text, 9, err)) << fj.error_string_from_code(err);
    EXPECT_EQ(m.finish(), "command 5 name [ ]\nini 9 [finders=3]\n");
  }
}

TEST_F(SelvaroTest, SubmittedBatchJobReachesTheManager) {
  int err = -1;
  char project[] = "shots";
  fj.set_project_name(project, err);
  ASSERT_TRUE(fj.new_job(err));
  ASSERT_TRUE(fj.create_batch_job(err));
  // Started only once the job and its batch exist, so a failed assertion above returns before
  // there is a process to wait for.
  FakeManager m("ok", log());
  ASSERT_TRUE(m.ready());
  ASSERT_TRUE(set_variable("SELVARO", m.spec().c_str()));
  _fjm_job_control* control = FlowJob::alloc_batch_job_control();
  EXPECT_TRUE(fj.submit_batch_job(control, err)) << fj.error_string_from_code(err);
  EXPECT_EQ(m.finish(), "command 1 name [shots_2005_03_07_09_05_01_B0000B]\n");
  // Submitting does not take over the control record; the caller still frees it.
  kx_free(control, __FILE__, __LINE__);
}

}  // namespace
