// The helper every end-to-end test starts its processes through: a command
// that hangs ends at its time limit with everything it started, a daemon
// that left for a session of its own included, and nothing a finished
// command started is left running unless the caller asks for it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>
#include <vector>

#include "kxtest.h"

namespace {

std::vector<pid_t> pids_in(const std::string& output) {
    std::vector<pid_t> pids;
    std::istringstream in(output);
    for (long pid = 0; in >> pid;) pids.push_back(static_cast<pid_t>(pid));
    return pids;
}

double seconds_since(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

TEST(KxtestRun, AHungCommandEndsAtItsLimitWithEverythingItStarted) {
    kxtest::RunOptions options;
    options.time_limit_secs = 2;
    const auto start = std::chrono::steady_clock::now();
    // A detached child, a child in the command's group, and the command
    // itself waiting for ever.
    const kxtest::CommandResult r = kxtest::run(
        {"/bin/sh", "-c", "setsid sleep 600 & echo $!; sleep 600 & echo $!; sleep 600"}, options);
    const double took = seconds_since(start);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, -1);
    EXPECT_GE(took, 1.9);
    EXPECT_LT(took, 6.0);
    EXPECT_NE(r.output.find("killed after the time limit of 2 s"), std::string::npos) << r.output;
    const std::vector<pid_t> started = pids_in(r.output);
    ASSERT_EQ(started.size(), 2u) << r.output;
    for (pid_t pid : started) EXPECT_FALSE(kxtest::process_running(pid)) << pid << " left running";
}

TEST(KxtestRun, AFinishedCommandLeavesNothingRunningUnlessAsked) {
    const std::vector<std::string> daemon = {"/bin/sh", "-c",
                                             "setsid sleep 600 > /dev/null 2>&1 & echo $!; exit 3"};
    kxtest::CommandResult r = kxtest::run(daemon);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 3);
    std::vector<pid_t> started = pids_in(r.output);
    ASSERT_EQ(started.size(), 1u) << r.output;
    EXPECT_FALSE(kxtest::process_running(started[0]));

    kxtest::RunOptions keep;
    keep.leave_detached = true;
    r = kxtest::run(daemon, keep);
    started = pids_in(r.output);
    ASSERT_EQ(started.size(), 1u) << r.output;
    EXPECT_TRUE(kxtest::process_running(started[0]));
    ::kill(started[0], SIGKILL);
}

// A service a test starts dies with the test process, however that ends:
// here a stand-in for the test process starts one and is killed.
TEST(KxtestStartBackground, AServiceDiesWithTheProcessThatStartedIt) {
    kxtest::TempDir dir;
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    const pid_t test_process = fork();
    ASSERT_GE(test_process, 0);
    if (test_process == 0) {
        const pid_t service = kxtest::start_background("/bin/sleep", {"sleep", "600"}, dir / "out");
        ssize_t w = write(pipefd[1], &service, sizeof service);
        (void)w;
        pause();
        _exit(0);
    }
    close(pipefd[1]);
    pid_t service = -1;
    ASSERT_EQ(read(pipefd[0], &service, sizeof service), static_cast<ssize_t>(sizeof service));
    close(pipefd[0]);
    ASSERT_GT(service, 0);
    EXPECT_TRUE(kxtest::process_running(service));
    ::kill(test_process, SIGKILL);
    waitpid(test_process, nullptr, 0);
    bool gone = false;
    for (int i = 0; i < 100 && !gone; ++i) {
        gone = !kxtest::process_running(service);
        if (!gone) usleep(20000);
    }
    EXPECT_TRUE(gone) << "the service outlived the process that started it";
    if (!gone) ::kill(service, SIGKILL);
}

// Its output goes to the file, its environment has the entries set.
TEST(KxtestStartBackground, OutputAndEnvironment) {
    kxtest::TempDir dir;
    const pid_t pid = kxtest::start_background("/bin/sh", {"sh", "-c", "echo \"$KXTEST_SAMPLE\"; echo oops >&2"},
                                               dir / "out", true, {"KXTEST_SAMPLE=given"});
    ASSERT_GT(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(kxtest::read_file(dir / "out"), "given\noops\n");
}

}  // namespace
