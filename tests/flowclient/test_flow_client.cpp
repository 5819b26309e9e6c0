// Connection and requests against the small fake service: every step's
// failure code, the progress exchange, the clamps the requests apply, and
// the time-outs that keep a stalled service from holding the host.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>
#include <cstring>
#include <string>

#include "fake_flow_server.h"
#include "flow_client.h"
#include "kx_variables.h"
#include "kxtest.h"

namespace {

// Sends CLOSE while the record is still connected, then frees it. A test therefore declares its
// Record after the server, so that the record goes first and the service is still running to
// answer.
struct RecordDeleter {
  void operator()(flow_client_info* f) const {
    if (!f) return;
    if (f->connected) flow_client_close(f);
    std::free(f);
  }
};
using Record = std::unique_ptr<flow_client_info, RecordDeleter>;

// Lets go of a connection that is out of step, without a CLOSE.
void abandon(flow_client_info* f) {
  // The client may already have dropped the connection itself, in which case netio is null and
  // there is no socket left to close.
  if (f->netio) {
    f->netio->close_socket(f->socket);
    delete f->netio;
  }
  f->netio = nullptr;
  f->socket = -1;
  // Clearing this keeps RecordDeleter from sending a CLOSE on the socket that was just closed.
  f->connected = 0;
}

std::string spec(int port) { return "127.0.0.1:" + std::to_string(port); }

// Fills the whole buffer with one byte value, so every sample is equal. The caller deletes the
// image.
image_data* small_image(int w = 8, int h = 6, int value = 50) {
  image_data* img = image_data_create(w, h, 3, IMAGE_TYPE_U8, 1);
  std::memset(img->data, value, static_cast<size_t>(img->row_bytes) * h);
  return img;
}

TEST(FlowServerSpec, SplitsHostAndPort) {
  // The rows pin the lower port limit from both sides, 7000 accepted and 6999 refused, and show
  // that a bare host gets port 9603. Trailing characters after the digits make the whole text
  // invalid.
  const struct {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"localhost", true, "localhost", 9603},
      {"127.0.0.1:7000", true, "127.0.0.1", 7000},
      {"host:12345", true, "host", 12345},
      {"host:6999", false, "", 0},
      {":9603", false, "", 0},
      {"", false, "", 0},
      {"host:", false, "", 0},
      {"host:70000", false, "", 0},
      {"host:8000x", false, "", 0},
  };
  for (const auto& c : cases) {
    char host[kFlowHostSize] = "";
    int port = -5;
    EXPECT_EQ(parse_server_spec(c.text, host, &port, -1), c.ok) << c.text;
    if (c.ok) {
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  // This many characters plus the terminator need one byte more than the buffer has, the smallest
  // host that must be refused.
  std::string long_host(kFlowHostSize, 'h');
  char host[kFlowHostSize];
  int port = 0;
  EXPECT_FALSE(parse_server_spec(long_host.c_str(), host, &port, -1))
      << "a host that does not fit the buffer is refused, not cut";
}

// Probes the edges of the table: 42 is the last code before a gap, 99 stands alone beyond it, and
// 43 and -1 fall outside and share the unknown name.
TEST(FlowErrorNames, KnownAndUnknownCodes) {
  EXPECT_STREQ(flow_client_errcode_to_string(0), "FLOW_OK");
  EXPECT_STREQ(flow_client_errcode_to_string(4), "FLOW_CANNOT_CONNECT");
  EXPECT_STREQ(flow_client_errcode_to_string(22), "FLOW_NOT_IN_HAVE_FLOW_FIELDS_STATE");
  EXPECT_STREQ(flow_client_errcode_to_string(41), "FLOW_CANNOT_SEND_MOTION_BLUR");
  EXPECT_STREQ(flow_client_errcode_to_string(42), "FLOW_CANNOT_OPEN_BUSY");
  EXPECT_STREQ(flow_client_errcode_to_string(99), "FLOW_ABORT_REQUEST_DONE");
  EXPECT_STREQ(flow_client_errcode_to_string(43), "FLOW_UNKNOWN_ERROR");
  EXPECT_STREQ(flow_client_errcode_to_string(-1), "FLOW_UNKNOWN_ERROR");
}

TEST(FlowOpen, RefusalsBeforeAnyConnection) {
  kxtest::ScopedKxHome home;  // no FLOW_SERVER variable in here
  Record none(flow_client_open(nullptr));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->errcode, FLOW_NO_SERVER_SPEC);
  EXPECT_EQ(none->connected, 0);

  // Port 6999 is refused before anything is sent: a listener there sees
  // no connection.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(6999);
  int on = 1;
  setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Another process may hold port 6999. The listener check is then skipped, while the error code
  // is still tested.
  bool listening = ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
                   ::listen(lfd, 1) == 0;
  Record low(flow_client_open("127.0.0.1:6999"));
  EXPECT_EQ(low->errcode, FLOW_BAD_SERVER_SPEC);
  EXPECT_EQ(low->netio, nullptr);
  if (listening) {
    // A zero result means that no connection became pending within 100 ms; a positive one would
    // mean the client had tried to connect.
    pollfd p{lfd, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 100), 0) << "something connected to port 6999";
  }
  ::close(lfd);

  Record empty_host(flow_client_open(":9603"));
  EXPECT_EQ(empty_host->errcode, FLOW_BAD_SERVER_SPEC);

  // Nothing listens on this port, so the spec is accepted and the failure comes from the connect
  // itself, with a different code from the refusals above.
  Record nobody(flow_client_open(spec(kxtest::free_tcp_port()).c_str()));
  EXPECT_EQ(nobody->errcode, FLOW_CANNOT_CONNECT);
  EXPECT_EQ(nobody->connected, 0);
  EXPECT_EQ(nobody->netio, nullptr);
}

// The replies here are the two bytes after the block's acknowledgement. A refusal followed by 'E'
// means busy, whereas a refusal in the second byte is an error whatever the first one was.
TEST(FlowOpen, ThreeAnswersToOpen) {
  const struct {
    std::vector<unsigned char> reply;
    int connected, code;
  } cases[] = {
      {{'E', 'E'}, 1, FLOW_OK},
      {{0x60, 'E'}, 0, FLOW_CANNOT_OPEN_BUSY},
      {{0x60, 0x60}, 0, FLOW_CANNOT_OPEN_ERROR},
      {{'E', 0x60}, 0, FLOW_CANNOT_OPEN_ERROR},
  };
  for (const auto& c : cases) {
    FakeFlowServer server;
    server.open_reply = c.reply;
    Record r(flow_client_open(spec(server.port()).c_str()));
    EXPECT_EQ(r->connected, c.connected);
    EXPECT_EQ(r->errcode, c.code);
    // The record holds a netio exactly when the open succeeded, so a failed open leaves nothing
    // for the caller to close.
    EXPECT_EQ(r->netio != nullptr, c.connected == 1);
  }
}

TEST(FlowOpen, ServerFromTheVariable) {
  kxtest::ScopedKxHome home;
  FakeFlowServer server;
  ASSERT_TRUE(set_variable("FLOW_SERVER", spec(server.port()).c_str()));
  // With no spec given, the address comes from FLOW_SERVER. The OPEN counted below proves that
  // this server was the one reached.
  Record r(flow_client_open(nullptr));
  EXPECT_EQ(r->connected, 1);
  EXPECT_EQ(server.count(OFC_CMD_OPEN), 1);
}

// One refusal to provoke: reply is the index that FakeFlowServer::reply() compares, code is the
// errcode the client must then report, and why labels the row in the failure trace.
struct StepCase {
  int command, reply, code;
  const char* why;
};

// Runs the request of `command` on a fresh connection.
bool run_request(flow_client_info* f, int command) {
  // Both images are made for every command, though NEW_PAIR alone sends them, so that the cleanup
  // at the end is the same on all paths.
  image_data* a = small_image();
  image_data* b = small_image();
  bool ok = false;
  switch (command) {
    case OFC_CMD_NEW_PAIR: ok = flow_client_new_pair(f, a, b); break;
    case OFC_CMD_FLOW_SETUP: ok = flow_client_flow_setup(f); break;
    case OFC_CMD_ANALYZE: ok = flow_client_analyze(f); break;
    case OFC_CMD_SET_FLOWS: {
      // The field has the 8 x 6 size of small_image(), with four floats per pixel as in the fields
      // GET_FLOWS sends.
      image_data* flows = image_data_create(8, 6, 4, IMAGE_TYPE_FLOAT, 1);
      ok = flow_client_set_flow_field(f, flows);
      image_data_delete(flows);
      break;
    }
    case OFC_CMD_GET_FLOWS: {
      image_data* flows = flow_client_get_flow_field(f);
      ok = flows != nullptr;
      if (flows) image_data_delete(flows);
      break;
    }
    case OFC_CMD_IN_BETWEEN_AT_VAL: {
      image_data* img = flow_client_do_inbetween_at_val(f, 0.5f, 0.5f);
      ok = img != nullptr;
      if (img) image_data_delete(img);
      break;
    }
    case OFC_CMD_MOTION_BLUR: {
      image_data* img = flow_client_do_motion_blur(f, 4, 0.0f);
      ok = img != nullptr;
      if (img) image_data_delete(img);
      break;
    }
    case OFC_CMD_IN_BETWEEN:
      ok = flow_client_do_inbetween(f, 2, [](image_data*, int) { return true; });
      break;
    case OFC_CMD_CLOSE: ok = flow_client_close(f); break;
    case OFC_CMD_QUIT: ok = flow_client_quit(f); break;
  }
  // The request does not take over the images, so they are deleted here whether it succeeded or
  // not.
  image_data_delete(a);
  image_data_delete(b);
  return ok;
}

// Every step of every request fails with its own code when the service
// answers it with a refusal.
TEST(FlowRequests, EachRefusedStepHasItsCode) {
  // The reply numbers follow the order of the reply() calls in FakeFlowServer::command(). Index 9
  // is the final reply of the requests that return images, however many replies come before it.
  const StepCase cases[] = {
      {OFC_CMD_NEW_PAIR, 0, FLOW_CANNOT_SEND_NEW_PAIR, "block"},
      {OFC_CMD_NEW_PAIR, 1, FLOW_NOT_IN_OPEN_STATE, "state"},
      {OFC_CMD_NEW_PAIR, 2, FLOW_IMAGE1_SEND_FAILED, "image 1"},
      {OFC_CMD_NEW_PAIR, 3, FLOW_IMAGE2_SEND_FAILED, "image 2"},
      {OFC_CMD_NEW_PAIR, 4, FLOW_DID_NOT_EXEC_NEW_PAIR, "final"},
      {OFC_CMD_FLOW_SETUP, 0, FLOW_CANNOT_SEND_FLOW_SETUP, "block"},
      {OFC_CMD_FLOW_SETUP, 1, FLOW_NOT_IN_HAVE_PAIR_STATE, "state"},
      {OFC_CMD_FLOW_SETUP, 2, FLOW_DID_NOT_EXEC_FLOW_SETUP, "final"},
      {OFC_CMD_ANALYZE, 0, FLOW_CANNOT_SEND_ANALYZE, "block"},
      {OFC_CMD_ANALYZE, 1, FLOW_NOT_IN_HAVE_FLOW_SETUP_STATE, "state"},
      {OFC_CMD_ANALYZE, 2, FLOW_DID_NOT_EXEC_ANALYZE, "final"},
      {OFC_CMD_SET_FLOWS, 0, FLOW_CANNOT_SEND_SET_FLOW_FIELD, "block"},
      {OFC_CMD_SET_FLOWS, 1, FLOW_NOT_IN_HAVE_FLOW_SETUP_STATE, "state"},
      {OFC_CMD_SET_FLOWS, 2, FLOW_SET_FLOW_FIELD_IMAGE_FAILED, "after the image"},
      {OFC_CMD_SET_FLOWS, 3, FLOW_DID_NOT_EXEC_SET_FLOW_FIELD, "final"},
      {OFC_CMD_GET_FLOWS, 0, FLOW_CANNOT_SEND_GET_FLOW_FIELD, "block"},
      {OFC_CMD_GET_FLOWS, 1, FLOW_NOT_IN_HAVE_FLOW_FIELDS_STATE, "state"},
      {OFC_CMD_GET_FLOWS, 2, FLOW_FLOW_FIELD_IMAGE_ALLOC_FAILED, "allocation"},
      {OFC_CMD_GET_FLOWS, 3, FLOW_DID_NOT_EXEC_GET_FLOW_FIELD, "final"},
      {OFC_CMD_IN_BETWEEN_AT_VAL, 0, FLOW_CANNOT_SEND_IN_BETWEEN_AT_VAL, "block"},
      {OFC_CMD_IN_BETWEEN_AT_VAL, 1, FLOW_NOT_IN_HAVE_FLOW_FIELDS_STATE, "state"},
      {OFC_CMD_IN_BETWEEN_AT_VAL, 2, FLOW_OUT_IMAGE_ALLOC_FAILED, "allocation"},
      {OFC_CMD_IN_BETWEEN_AT_VAL, 9, FLOW_DID_NOT_EXEC_IN_BETWEEN_AT_VAL, "final"},
      {OFC_CMD_IN_BETWEEN, 0, FLOW_CANNOT_SEND_IN_BETWEEN, "block"},
      {OFC_CMD_IN_BETWEEN, 2, FLOW_OUT_IMAGE_ALLOC_FAILED, "allocation"},
      {OFC_CMD_IN_BETWEEN, 9, FLOW_DID_NOT_EXEC_IN_BETWEEN, "final"},
      {OFC_CMD_MOTION_BLUR, 0, FLOW_CANNOT_SEND_MOTION_BLUR, "block"},
      {OFC_CMD_MOTION_BLUR, 1, FLOW_NOT_IN_HAVE_FLOW_FIELDS_STATE, "state"},
      {OFC_CMD_MOTION_BLUR, 3, FLOW_BLUR_IMAGE_ALLOC_FAILED, "blur allocation"},
      {OFC_CMD_MOTION_BLUR, 9, FLOW_DID_NOT_EXEC_MOTION_BLUR, "final"},
      {OFC_CMD_CLOSE, 0, FLOW_CANNOT_CLOSE, "block"},
      {OFC_CMD_CLOSE, 1, FLOW_DID_NOT_EXEC_CLOSE, "final"},
      {OFC_CMD_QUIT, 0, FLOW_CANNOT_QUIT, "block"},
      {OFC_CMD_QUIT, 1, FLOW_DID_NOT_EXEC_QUIT, "final"},
  };
  for (const StepCase& c : cases) {
    SCOPED_TRACE(std::string("command ") + std::to_string(c.command) + ", " + c.why);
    // Each row gets its own server, because the fault fields must be set before the client
    // connects and a leftover pair would carry over between rows.
    FakeFlowServer server;
    server.refuse_command = c.command;
    server.refuse_reply = c.reply;
    Record r(flow_client_open(spec(server.port()).c_str()));
    ASSERT_EQ(r->connected, 1);
    // A pair first, so that the image requests have something to work on.
    if (c.command != OFC_CMD_NEW_PAIR) {
      // NEW_PAIR rows skip this step: the configured refusal would already strike here and the
      // assertion would stop the test.
      ASSERT_TRUE(run_request(r.get(), OFC_CMD_NEW_PAIR));
    }
    EXPECT_FALSE(run_request(r.get(), c.command));
    EXPECT_EQ(r->errcode, c.code);
    // CLOSE and QUIT give up the connection even when the service refuses them; the other requests
    // leave it usable.
    if (c.command == OFC_CMD_CLOSE || c.command == OFC_CMD_QUIT) {
      EXPECT_EQ(r->connected, 0);
      EXPECT_EQ(r->netio, nullptr);
    } else {
      EXPECT_EQ(r->connected, 1) << "a refusal is an answer: the connection holds";
    }
    // A lost reason is for connections that broke. A refusal sets none, not even when CLOSE or
    // QUIT ended the connection.
    EXPECT_EQ(flow_client_lost_reason(r.get()), nullptr);
  }
}

TEST(FlowRequests, BadArgumentsComeFirstAndDeadRecordsStaySilent) {
  FakeFlowServer server;
  Record r(flow_client_open(spec(server.port()).c_str()));
  ASSERT_EQ(r->connected, 1);
  image_data* a = small_image(8, 6);
  // One pixel wider than a, so the pair is rejected for its mismatched sizes before anything is
  // sent.
  image_data* b = small_image(9, 6);
  EXPECT_FALSE(flow_client_new_pair(r.get(), a, b));
  EXPECT_EQ(r->errcode, FLOW_CLIENT_BAD_ARGS);
  // Reset before each further call, so that the next check cannot pass on the code left by the
  // previous one.
  r->errcode = 0;
  EXPECT_FALSE(flow_client_new_pair(r.get(), a, nullptr));
  EXPECT_EQ(r->errcode, FLOW_CLIENT_BAD_ARGS);
  r->errcode = 0;
  EXPECT_FALSE(flow_client_do_inbetween(r.get(), 0, [](image_data*, int) { return true; }));
  EXPECT_EQ(r->errcode, FLOW_CLIENT_BAD_ARGS);
  r->errcode = 0;
  EXPECT_EQ(flow_client_do_motion_blur(r.get(), 0, 0.0f), nullptr);
  EXPECT_EQ(r->errcode, FLOW_CLIENT_BAD_ARGS);
  EXPECT_EQ(server.total_requests(), 1) << "only OPEN reached the service";

  // After a successful request the earlier code stays.
  EXPECT_TRUE(flow_client_new_pair(r.get(), a, a));
  EXPECT_EQ(r->errcode, FLOW_CLIENT_BAD_ARGS);

  ASSERT_TRUE(flow_client_close(r.get()));
  // An arbitrary marker: requests on a closed record must fail without touching errcode, so it has
  // to be still there after the three calls below.
  r->errcode = 77;
  EXPECT_FALSE(flow_client_flow_setup(r.get()));
  EXPECT_EQ(flow_client_get_flow_field(r.get()), nullptr);
  EXPECT_FALSE(flow_client_close(r.get()));
  EXPECT_EQ(r->errcode, 77);
  // A null record is also answered with a plain failure, both by a request and by read_ack().
  EXPECT_FALSE(flow_client_flow_setup(nullptr));
  EXPECT_FALSE(read_ack(nullptr));
  EXPECT_EQ(analyze_progress_loop(r.get()), POLL_FAILED);
  image_data_delete(a);
  image_data_delete(b);
}

TEST(FlowRequests, ClampsOfTheImageRequests) {
  FakeFlowServer server;
  Record r(flow_client_open(spec(server.port()).c_str()));
  ASSERT_EQ(r->connected, 1);
  ASSERT_TRUE(run_request(r.get(), OFC_CMD_NEW_PAIR));
  // Both arguments lie outside 0 to 1, on opposite sides. The server must see them as scale 0 and
  // mix 1, which is checked further down.
  image_data* img = flow_client_do_inbetween_at_val(r.get(), -0.5f, 1.5f);
  ASSERT_NE(img, nullptr);
  image_data_delete(img);
  EXPECT_EQ(server.last_count, 1);
  img = flow_client_do_motion_blur(r.get(), 2, 3.0f);
  ASSERT_NE(img, nullptr);
  image_data_delete(img);
  EXPECT_EQ(server.last_count, 4) << "fewer than four blur samples are raised to four";
  EXPECT_EQ(server.last_slope, 1.0f);
  // Seven samples are above the minimum of four and pass through unchanged, while the slope of -3
  // is limited to -1.
  img = flow_client_do_motion_blur(r.get(), 7, -3.0f);
  image_data_delete(img);
  EXPECT_EQ(server.last_count, 7);
  EXPECT_EQ(server.last_slope, -1.0f);
  {
    // The server thread is still running between requests, so its vectors are read under its
    // mutex.
    std::lock_guard<std::mutex> lock(server.mutex);
    ASSERT_EQ(server.scales.size(), 1u);
    EXPECT_EQ(server.scales[0], 0.0f);
    EXPECT_EQ(server.mixes[0], 1.0f);
  }

  std::vector<int> seen;
  // The callback captures nothing, so it reaches the local vector through this static pointer,
  // which is set again on each run of the test.
  static std::vector<int>* indexes;
  indexes = &seen;
  EXPECT_TRUE(flow_client_do_inbetween(r.get(), 3, [](image_data*, int i) {
    indexes->push_back(i);
    return true;
  }));
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

// Counts the callback's calls and names the one that cancels. Counting starts at 1, so the default
// cancel_at of 0 does not cancel.
struct CancelState {
  int calls = 0;
  int cancel_at = 0;
};

// Requests the halt through the cancel reference, not through the return value, which is true in
// either case.
bool count_and_cancel(int& cancel, void* data) {
  auto* s = static_cast<CancelState*>(data);
  if (++s->calls == s->cancel_at) cancel = 1;
  return true;
}

TEST(FlowAnalyze, ProgressPollsAndHalt) {
  FakeFlowServer server;
  server.polls = 4;
  Record r(flow_client_open(spec(server.port()).c_str()));
  ASSERT_TRUE(run_request(r.get(), OFC_CMD_NEW_PAIR));
  CancelState state;
  r->cancel_callback = count_and_cancel;
  r->cancel_data = &state;
  // A leftover code shows that a successful analysis resets errcode to FLOW_OK, unlike NEW_PAIR,
  // which leaves an earlier code standing.
  r->errcode = 13;
  EXPECT_TRUE(flow_client_analyze(r.get()));
  EXPECT_EQ(r->errcode, FLOW_OK);
  EXPECT_EQ(state.calls, 4);

  // Cancels at the second of the four polls, so the client answers 'F' once and then 'H'.
  state = CancelState{0, 2};
  EXPECT_TRUE(flow_client_analyze(r.get()));
  // A halted analysis still returns true, so the caller tells it from a finished one by this code.
  // The cancel flag is cleared, ready for the next request.
  EXPECT_EQ(r->errcode, FLOW_ABORT_REQUEST_DONE);
  EXPECT_EQ(r->cancel, 0);
  EXPECT_EQ(state.calls, 2) << "the exchange ends at the halt";
  {
    std::lock_guard<std::mutex> lock(server.mutex);
    // The list spans both runs: four 'F' answers from the first, then 'F' and 'H' from the second.
    EXPECT_EQ(server.poll_answers,
              (std::vector<unsigned char>{'F', 'F', 'F', 'F', 'F', 'H'}));
  }

  // Without user data the callback is never called.
  state = CancelState{0, 1};
  r->cancel_data = nullptr;
  EXPECT_TRUE(flow_client_analyze(r.get()));
  EXPECT_EQ(state.calls, 0);
  EXPECT_EQ(r->errcode, FLOW_OK);
}

TEST(FlowTimeouts, StalledRepliesAndImagesEndTheRequest) {
  // The server's stall lasts up to 20 seconds, far longer than these 300 ms, so it is the client
  // that gives up first.
  flow_client_set_timeouts(0, 300);
  const struct {
    int command, reply, code;
  } cases[] = {
      {OFC_CMD_FLOW_SETUP, 1, FLOW_NOT_IN_HAVE_PAIR_STATE},
      {OFC_CMD_ANALYZE, 2, FLOW_DID_NOT_EXEC_ANALYZE},
      {OFC_CMD_GET_FLOWS, 2, FLOW_FLOW_FIELD_IMAGE_ALLOC_FAILED},
  };
  for (const auto& c : cases) {
    FakeFlowServer server;
    server.stall_command = c.command;
    server.stall_reply = c.reply;
    Record r(flow_client_open(spec(server.port()).c_str()));
    ASSERT_EQ(r->connected, 1);
    ASSERT_TRUE(run_request(r.get(), OFC_CMD_NEW_PAIR));
    EXPECT_FALSE(run_request(r.get(), c.command));
    EXPECT_EQ(r->errcode, c.code);
    // The service thread is still inside stall() and would not answer a CLOSE, so the connection
    // is let go without one.
    abandon(r.get());
  }
  // The time-outs outlive the test, so the override is withdrawn here before other tests run in
  // the same process.
  flow_client_set_timeouts(0, 0);
}

// A loopback listener that never accepts by itself; -1 when it cannot be made.
int loopback_listener(int backlog, int* port) {
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still zero, so the kernel assigns one; it is read back below and handed
  // out through port. The caller closes the returned socket.
  if (::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, backlog) != 0) {
    ::close(lfd);
    return -1;
  }
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return lfd;
}

TEST(FlowTimeouts, ConnectToASilentPeerEnds) {
  // A listener whose queue is full never completes further handshakes; the
  // connect must give up by itself.
  int port = 0;
  // Even with a backlog of 0 the kernel can complete a handshake before the queue counts as full,
  // which is why the loop below may need more than one open.
  int lfd = loopback_listener(0, &port);
  ASSERT_GE(lfd, 0);
  // The client rejects a spec with such a port before connecting, so the time-out could not be
  // observed.
  if (port < kFlowLowestPort) GTEST_SKIP() << "ephemeral port below the client's lowest";
  flow_client_set_timeouts(300, 300);
  std::vector<Record> records;
  bool refused = false;
  // Fill the queue (never accepted); each open either times out waiting for
  // the OPEN replies or fails to connect, but none hangs.
  for (int k = 0; k < 4 && !refused; ++k) {
    records.emplace_back(flow_client_open(spec(port).c_str()));
    EXPECT_EQ(records.back()->connected, 0);
    // An open whose handshake was queued fails waiting for the OPEN replies; one that finds the
    // queue full fails in the connect. The second kind ends the loop.
    int code = records.back()->errcode;
    EXPECT_TRUE(code == FLOW_CANNOT_CONNECT || code == FLOW_CANNOT_OPEN_ERROR) << code;
    refused = code == FLOW_CANNOT_CONNECT;
  }
  EXPECT_TRUE(refused) << "a full listen queue should end in a connect time-out";
  flow_client_set_timeouts(0, 0);
  ::close(lfd);
}

// A listener that accepts and never says a word: OPEN gives up within the
// connect time-out, not the long silence allowed during an analysis.
TEST(FlowTimeouts, OpenToAMuteServiceEndsWithTheConnectTimeout) {
  int port = 0;
  // With room in the queue the kernel completes the handshake although accept() is not called, so
  // the connect succeeds and only the replies are missing.
  int lfd = loopback_listener(4, &port);
  ASSERT_GE(lfd, 0);
  if (port < kFlowLowestPort) GTEST_SKIP() << "ephemeral port below the client's lowest";
  // The two limits are far apart, 0.3 s and 60 s, so the 20 s bound checked below tells which one
  // applied and still leaves room for a slow machine.
  flow_client_set_timeouts(300, 60000);
  auto start = std::chrono::steady_clock::now();
  Record r(flow_client_open(spec(port).c_str()));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  flow_client_set_timeouts(0, 0);
  ::close(lfd);
  EXPECT_EQ(r->connected, 0);
  EXPECT_EQ(r->errcode, FLOW_CANNOT_OPEN_ERROR);
  EXPECT_LT(seconds, 20.0) << "OPEN waited for the silence time-out";
}

// The silence time-out bounds each wait, not the request: polls that keep
// coming keep a long analysis alive; a service that stops talking loses the
// connection, and the record says why.
TEST(FlowTimeouts, SilenceNotDurationEndsAnAnalysis) {
  flow_client_set_timeouts(0, 400);
  {
    FakeFlowServer server;
    server.polls = 6;
    server.poll_gap_ms = 150;  // 0.9 s in all, never 0.4 s quiet
    Record r(flow_client_open(spec(server.port()).c_str()));
    ASSERT_EQ(r->connected, 1);
    ASSERT_TRUE(run_request(r.get(), OFC_CMD_NEW_PAIR));
    EXPECT_TRUE(run_request(r.get(), OFC_CMD_ANALYZE));
    EXPECT_EQ(r->connected, 1);
  }
  {
    FakeFlowServer server;
    server.stall_command = OFC_CMD_ANALYZE;
    // Reply 2 comes after the polls and the closing 'G', so the analysis runs normally and the
    // silence starts at its very last step.
    server.stall_reply = 2;
    Record r(flow_client_open(spec(server.port()).c_str()));
    ASSERT_EQ(r->connected, 1);
    ASSERT_TRUE(run_request(r.get(), OFC_CMD_NEW_PAIR));
    EXPECT_FALSE(run_request(r.get(), OFC_CMD_ANALYZE));
    EXPECT_EQ(r->errcode, FLOW_DID_NOT_EXEC_ANALYZE);
    EXPECT_EQ(r->connected, 0);
    EXPECT_EQ(r->netio, nullptr);
    ASSERT_NE(flow_client_lost_reason(r.get()), nullptr);
    // The reason states the limit that ran out, in seconds: 400 ms is shown as 0.4 s.
    EXPECT_STREQ(flow_client_lost_reason(r.get()), "no answer for 0.4 s");
  }
  flow_client_set_timeouts(0, 0);
}

TEST(FlowTimeouts, SilenceTimeoutFromTheEnvironmentOrTheVariable) {
  kxtest::ScopedKxHome home;
  const char* kept = std::getenv(kFlowSilenceVariable);
  // Copied because the setenv() calls below may overwrite or free the string that getenv()
  // returned.
  std::string saved = kept ? kept : "";
  // The environment comes before the variable: "0.5" against "9" gives 500 ms. Text that is not a
  // plain positive number of seconds, such as "5s" or "-3", falls back to the default and is not
  // read in part.
  const struct {
    const char* env;
    const char* variable;
    int ms;
  } cases[] = {
      {nullptr, nullptr, kFlowSilenceTimeoutMs},
      {"2", nullptr, 2000},
      {"0.5", "9", 500},
      {nullptr, "90", 90000},
      {"", "12", 12000},
      {"ten", nullptr, kFlowSilenceTimeoutMs},
      {"-3", nullptr, kFlowSilenceTimeoutMs},
      {"0", nullptr, kFlowSilenceTimeoutMs},
      {"5s", nullptr, kFlowSilenceTimeoutMs},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env ? c.env : "(unset)") + " / " + (c.variable ? c.variable : "(unset)"));
    if (c.env) setenv(kFlowSilenceVariable, c.env, 1);
    else unsetenv(kFlowSilenceVariable);
    if (c.variable) ASSERT_TRUE(set_variable(kFlowSilenceVariable, c.variable));
    else delete_variable(kFlowSilenceVariable);
    EXPECT_EQ(flow_client_silence_timeout_ms(), c.ms);
  }
  // The environment alone would give 7000 ms, so the 1234 read back can come only from the
  // program's own setting.
  setenv(kFlowSilenceVariable, "7", 1);
  flow_client_set_timeouts(0, 1234);
  EXPECT_EQ(flow_client_silence_timeout_ms(), 1234) << "a value set by the program comes first";
  flow_client_set_timeouts(0, 0);
  delete_variable(kFlowSilenceVariable);
  // Puts the environment back as it was; kept is used here just to tell a variable that was set
  // from one that was not.
  if (kept) setenv(kFlowSilenceVariable, saved.c_str(), 1);
  else unsetenv(kFlowSilenceVariable);
}

// A connection the service closes or resets is dropped at once, with its
// cause; later requests fail quietly instead of writing into a dead socket.
TEST(FlowRequests, ALostConnectionIsDroppedWithItsCause) {
  // The closes come at three depths: before the block is acknowledged, after the first image has
  // been read, and after the whole flow field has been sent. In the last case the client must
  // still report failure, although the field had arrived.
  const struct {
    int command, reply, code;
  } cases[] = {
      {OFC_CMD_NEW_PAIR, 0, FLOW_CANNOT_SEND_NEW_PAIR},
      {OFC_CMD_NEW_PAIR, 2, FLOW_IMAGE1_SEND_FAILED},
      {OFC_CMD_GET_FLOWS, 3, FLOW_DID_NOT_EXEC_GET_FLOW_FIELD},
  };
  for (const auto& c : cases) {
    // Labels the row with both numbers in one: the reply indexes here are below 10, so the last
    // digit is the reply and the rest the command.
    SCOPED_TRACE(c.command * 10 + c.reply);
    FakeFlowServer server;
    server.close_command = c.command;
    server.close_reply = c.reply;
    Record r(flow_client_open(spec(server.port()).c_str()));
    ASSERT_EQ(r->connected, 1);
    if (c.command != OFC_CMD_NEW_PAIR) {
      ASSERT_TRUE(run_request(r.get(), OFC_CMD_NEW_PAIR));
    }
    EXPECT_FALSE(run_request(r.get(), c.command));
    EXPECT_EQ(r->errcode, c.code);
    EXPECT_EQ(r->connected, 0);
    EXPECT_EQ(r->socket, -1);
    const char* why = flow_client_lost_reason(r.get());
    ASSERT_NE(why, nullptr);
    // Either text is right, as the client may meet an orderly end of the stream or a reset,
    // depending on timing and on data still in flight.
    EXPECT_TRUE(std::string(why) == "closed by the service" || std::string(why) == "connection reset") << why;
    // Taken before another request on the dead record, to prove that nothing more reaches the
    // service.
    int requests = server.total_requests();
    EXPECT_FALSE(run_request(r.get(), OFC_CMD_NEW_PAIR));
    EXPECT_EQ(r->errcode, c.code) << "the first cause stays";
    EXPECT_EQ(server.total_requests(), requests);
  }
}

TEST(FlowRequests, WrongSizedImageHeaderIsRefused) {
  // A peer whose header promises fewer bytes than its sides need: the
  // client must refuse it rather than read or write past the image.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(lfd, 1);
  socklen_t len = sizeof addr;
  getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  if (port < kFlowLowestPort) GTEST_SKIP();
  // A hand-written peer is needed because FakeFlowServer sends real images, whose headers match
  // their data.
  std::thread peer([lfd] {
    int fd = ::accept(lfd, nullptr, nullptr);
    char block[kOfcParamsSize];
    // One recv() may return just part of a block, so this reads on until it is complete. It
    // returns false if the client closes or the read fails.
    auto get_block = [&] {
      size_t got = 0;
      while (got < sizeof block) {
        ssize_t n = ::recv(fd, block + got, sizeof block - got, 0);
        if (n <= 0) return false;
        got += static_cast<size_t>(n);
      }
      return true;
    };
    // Three bytes in one go: the acknowledgement of the block and the two answers to OPEN.
    if (get_block()) ::send(fd, "EEE", 3, MSG_NOSIGNAL);    // OPEN
    if (get_block()) {                                       // GET_FLOWS
      ::send(fd, "EEE", 3, MSG_NOSIGNAL);
      // The sides call for 100 x 100 x 4 x 4 = 160000 bytes. The 16 promised bytes really do
      // follow, so the mismatch is the thing to catch, not a short stream.
      int32_t header[7] = {100, 100, 4, 3, 16, 0, 1};  // 16 bytes for 100 x 100 x 4 floats
      ::send(fd, header, sizeof header, MSG_NOSIGNAL);
      char payload[16] = {};
      ::send(fd, payload, sizeof payload, MSG_NOSIGNAL);
      ::send(fd, "E", 1, MSG_NOSIGNAL);
    }
    // Keeps the connection open until the client lets go, so that the error comes from the header
    // and not from a closed socket.
    char c;
    ::recv(fd, &c, 1, 0);  // until the client goes
    ::close(fd);
  });
  Record r(flow_client_open(spec(port).c_str()));
  ASSERT_EQ(r->connected, 1);
  EXPECT_EQ(flow_client_get_flow_field(r.get()), nullptr);
  EXPECT_EQ(r->errcode, FLOW_DID_NOT_GET_FLOW_FIELD);
  // Must come before the join: the peer sits in recv() until this socket closes, and joining first
  // would wait for ever.
  abandon(r.get());
  peer.join();
  ::close(lfd);
}

}  // namespace
