// A small flow service for the client's tests: one thread on a loopback port
// that speaks the request exchange byte for byte, counts what it is asked,
// and can be told to refuse a reply, stall, or send an image of the wrong
// shape, which the real service never does. Its in-between image is a plain
// cross-dissolve of the pair (image1 x (1 - mix) + image2 x mix), so that a
// test can predict every sample exactly.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "imagelib.h"
#include "net_image_io.h"
#include "ofc_params.h"

class FakeFlowServer {
 public:
  FakeFlowServer();
  ~FakeFlowServer();

  int port() const { return port_; }

  // Behaviour, set before the client connects. Replies of a command are
  // numbered from 0 (the block's acknowledgement).
  std::vector<unsigned char> open_reply{'E', 'E'};
  int refuse_command = 0;  // answer reply refuse_reply of this command with 0x60
  int refuse_reply = -1;
  int stall_command = 0;   // stop answering at reply stall_reply of this command
  int stall_reply = -1;
  int close_command = 0;   // close the connection at reply close_reply of this command
  int close_reply = -1;
  int polls = 3;           // progress polls during ANALYZE
  int poll_gap_ms = 0;     // quiet time before each of them
  int flow_width_delta = 0;       // GET_FLOWS sends a field this much wider
  int inbetween_width_delta = 0;  // in-betweens come this much wider
  float flow_u = 4.0f;

  // What was asked, readable after the client is done.
  int count(int command) const { return counts_[command].load(); }
  int total_requests() const;
  std::vector<float> scales, mixes;   // IN_BETWEEN_AT_VAL blocks, in order
  std::vector<int> pair_widths;       // NEW_PAIR images
  int last_count = -1;
  float last_slope = 0.0f;
  std::vector<unsigned char> poll_answers;
  std::mutex mutex;  // guards the vectors above while the thread runs

 private:
  void run();
  void serve(int fd);
  bool command(int fd, int cmd, const ofc_params& p);
  bool reply(int fd, int cmd, int index);
  void stall();

  NetImageIo io_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> counts_[16] = {};
  std::thread thread_;
  std::mutex stall_mutex_;
  std::condition_variable stall_cv_;
  image_data* image1_ = nullptr;
  image_data* image2_ = nullptr;
};
