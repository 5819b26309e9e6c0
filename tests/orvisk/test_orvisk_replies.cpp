// The service's one-byte replies to a client that takes none: an
// acknowledgement, a status byte, a progress poll and the echo of its
// answer each wait at most the transfer limit for room, then give the
// connection up (shut down, so that nothing after them waits again), so
// that a client that never reads cannot hold its slot for ever. Each runs
// in this process on a socket pair whose service end already holds as much
// for the client as it can take, which a never-reading client reaches only
// after hundreds of thousands of requests.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "ofc_params.h"
#include "orvisk_commands.h"

namespace {

constexpr int kLimitSecs = 1;
constexpr double kMargin = 2.0;

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

struct Pair {
  int service = -1;
  int client = -1;
  Pair() {
    int fd[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    service = fd[0];
    client = fd[1];
  }
  ~Pair() {
    close(service);
    close(client);
  }
};

bool send_now(int fd, const void* data, size_t n) {
  return send(fd, data, n, MSG_DONTWAIT | MSG_NOSIGNAL) == static_cast<ssize_t>(n);
}

// Fills the service end with one-byte writes of zero until one would wait;
// with `room` 1 the client then takes one of them, which makes room for
// exactly one more. The zero bytes left waiting.
size_t fill(const Pair& p, int room) {
  const char zero = 0;
  size_t sent = 0;
  while (send_now(p.service, &zero, 1)) ++sent;
  if (room == 1) {
    char first;
    EXPECT_EQ(recv(p.client, &first, 1, 0), 1);
    --sent;
  }
  return sent;
}

// What the client finds after the zero bytes of the fill: the replies that
// went out.
std::string replies_after(const Pair& p, size_t zeros) {
  size_t got = 0;
  std::string replies;
  char buf[65536];
  ssize_t n;
  while ((n = recv(p.client, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
    for (ssize_t i = 0; i < n; ++i, ++got)
      if (got >= zeros) replies += buf[i];
  }
  if (got < zeros) {
    char text[80];
    snprintf(text, sizeof text, "(%zu of %zu fill bytes)", got, zeros);
    return text;
  }
  return replies;
}

// Runs the reply; when it has not returned well after the limit, the client
// end is shut down, which wakes a write that would wait for ever, so that a
// failing test ends. The seconds the reply took.
double timed(const Pair& p, const std::function<void()>& reply) {
  std::atomic<bool> done{false};
  const auto start = std::chrono::steady_clock::now();
  double took = 0.0;
  std::thread t([&] {
    reply();
    took = seconds_since(start);
    done = true;
  });
  while (!done && seconds_since(start) < kLimitSecs + kMargin + 2.0)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!done) shutdown(p.client, SHUT_RDWR);
  t.join();
  return took;
}

ofc_params request(int command) {
  ofc_params b;
  ofc_params_init(&b);
  b.command = command;
  return b;
}

class OrviskReplies : public ::testing::Test {
 protected:
  void SetUp() override { orvisk_set_transfer_timeout(kLimitSecs); }
  void TearDown() override { orvisk_set_transfer_timeout(kDefaultTransferTimeoutSecs); }
};

TEST_F(OrviskReplies, EachReplyWaitsNoLongerThanTheTransferLimit) {
  // A poll whose answer is there: the poll itself or the echo waits.
  const auto answered_poll = [](int service, int client) {
    EXPECT_TRUE(send_now(client, &POLL_CONTINUE, 1));
    return analyze_progress_poll(service, false) == POLL_FAILED && analyze_client_gone(service);
  };
  struct Case {
    const char* what;
    int room;  // one-byte writes that still go out
    // The reply under test on the service end; true when it gave up.
    std::function<bool(int service, int client)> reply;
    const char* went_out;
  } cases[] = {
      {"acknowledgement", 0,
       [](int service, int client) {
         const ofc_params b = request(OFC_CMD_OPEN);
         EXPECT_TRUE(send_now(client, &b, sizeof b));
         return !get_ofc_message_by(service, nullptr, 0.0);
       },
       ""},
      {"status byte after the acknowledgement", 1,
       [](int service, int client) {
         const ofc_params b = request(OFC_CMD_OPEN);
         EXPECT_TRUE(send_now(client, &b, sizeof b));
         conn_info* c = create_conn_info(service);
         const int result = process_active_connection(c);
         delete_connection_data(c);
         free_conn_info(c);
         return result == CONN_NETIO_ERROR;
       },
       "E"},
      {"progress poll", 0, answered_poll, ""},
      {"echo of the poll's answer", 1, answered_poll, "F"},
      {"final poll", 0,
       [](int service, int) { return analyze_progress_poll(service, true) == POLL_FAILED; }, ""},
  };
  // Side by side: each case waits out the limit.
  std::vector<std::thread> runs;
  for (const Case& c : cases) {
    runs.emplace_back([&c] {
      Pair p;
      const size_t zeros = fill(p, c.room);
      bool gave_up = false;
      const double took = timed(p, [&] { gave_up = c.reply(p.service, p.client); });
      EXPECT_TRUE(gave_up) << c.what;
      EXPECT_GE(took, kLimitSecs - 0.1) << c.what;
      EXPECT_LE(took, kLimitSecs + kMargin) << c.what << ": the reply waited " << took << " s";
      // Shut down: the next exchange fails at once.
      EXPECT_FALSE(send_now(p.service, "x", 1)) << c.what;
      EXPECT_EQ(replies_after(p, zeros), c.went_out) << c.what;
    });
  }
  for (std::thread& t : runs) t.join();
}

}  // namespace
