/*
 * Plays the service side of the flow exchange on one background thread. The constructor binds a
 * loopback port and starts run(), which accepts one connection at a time and hands it to serve();
 * that reads fixed-size parameter blocks and passes each to command(). Acknowledgements go through
 * reply(), where the configured stalls, closes and refusals take effect. The last image pair
 * received is kept for later flow and in-between requests, even across connections, and the
 * destructor stops and joins the thread before freeing it.
 */
#include "fake_flow_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>

namespace {

// Upper bound on each idle wait, so that the loops in run() and serve() notice stop_ within about
// 50 ms.
constexpr int kPollMs = 50;
constexpr auto kLongestStall = std::chrono::seconds(20);

bool put_byte(int fd, unsigned char b) { return ::send(fd, &b, 1, MSG_NOSIGNAL) == 1; }

bool get_byte(NetImageIo& io, int fd, unsigned char* b) {
  char c;
  if (io.readn(fd, &c, 1) != 1) return false;
  *b = static_cast<unsigned char>(c);
  return true;
}

// Blends a and b sample by sample, rounding to nearest: 50 and 100 at mix 0.25 give 62.5, stored
// as 63. Both inputs must share size, channels and type, as b is indexed with a's dimensions.
// Extra columns from a positive width_delta, and types other than U8 and U16, stay zero. The
// caller deletes the result.
image_data* dissolve(image_data* a, image_data* b, float mix, int width_delta) {
  image_data* out = image_data_create(a->width + width_delta, a->height, a->channels, a->type, 1);
  if (!out) return nullptr;
  std::memset(out->data, 0, static_cast<size_t>(out->row_bytes) * out->height);
  size_t n = static_cast<size_t>(a->width) * a->channels;
  for (int y = 0; y < a->height; ++y) {
    for (size_t k = 0; k < n; ++k) {
      double va, vb;
      if (a->type == IMAGE_TYPE_U8) {
        va = static_cast<uint8_t*>(a->data)[y * a->row_bytes + k];
        vb = static_cast<uint8_t*>(b->data)[y * b->row_bytes + k];
        static_cast<uint8_t*>(out->data)[y * out->row_bytes + k] =
            static_cast<uint8_t>(std::lround(va * (1 - mix) + vb * mix));
      } else if (a->type == IMAGE_TYPE_U16) {
        auto* ra = reinterpret_cast<uint16_t*>(static_cast<char*>(a->data) + y * a->row_bytes);
        auto* rb = reinterpret_cast<uint16_t*>(static_cast<char*>(b->data) + y * b->row_bytes);
        auto* ro = reinterpret_cast<uint16_t*>(static_cast<char*>(out->data) + y * out->row_bytes);
        ro[k] = static_cast<uint16_t>(std::lround(ra[k] * (1.0 - mix) + rb[k] * mix));
      }
    }
  }
  return out;
}

}  // namespace

FakeFlowServer::FakeFlowServer() {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free port, which getsockname() reads back below for port().
  addr.sin_port = 0;
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 4);
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  io_.set_restart(false);
  thread_ = std::thread([this] { run(); });
}

FakeFlowServer::~FakeFlowServer() {
  stop_ = true;
  stall_cv_.notify_all();
  // The thread uses the listening socket and the stored pair, so it must end before either is
  // released.
  thread_.join();
  ::close(listen_fd_);
  if (image1_) image_data_delete(image1_);
  if (image2_) image_data_delete(image2_);
}

int FakeFlowServer::total_requests() const {
  int n = 0;
  for (const auto& c : counts_) n += c.load();
  return n;
}

void FakeFlowServer::run() {
  while (!stop_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A client that went quiet mid-command cannot keep the destructor
    // waiting for long.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    // Replies are single bytes that the client waits for; without this the kernel could hold them
    // back to merge them.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    serve(fd);
    ::close(fd);
  }
}

void FakeFlowServer::stall() {
  std::unique_lock<std::mutex> lock(stall_mutex_);
  stall_cv_.wait_for(lock, kLongestStall, [this] { return stop_.load(); });
}

// Sends acknowledgement number index of cmd, or applies the configured fault and returns false.
// Indexes start at 0, so the default of -1 in the reply fields switches a fault off. Stall is
// tested before close, and close before refuse.
bool FakeFlowServer::reply(int fd, int cmd, int index) {
  if (cmd == stall_command && index == stall_reply) {
    stall();
    return false;
  }
  if (cmd == close_command && index == close_reply) {
    ::shutdown(fd, SHUT_RDWR);
    return false;
  }
  if (cmd == refuse_command && index == refuse_reply) {
    put_byte(fd, 0x60);
    return false;
  }
  return put_byte(fd, 'E');
}

void FakeFlowServer::serve(int fd) {
  while (!stop_) {
    ofc_params p;
    pollfd pf{fd, POLLIN, 0};
    if (::poll(&pf, 1, kPollMs) <= 0) continue;
    if (io_.readn(fd, reinterpret_cast<char*>(&p), kOfcParamsSize) != kOfcParamsSize) return;
    int cmd = p.command;
    // The command number comes off the wire, so it is checked against the 16 counters before
    // indexing.
    if (cmd >= 0 && cmd < 16) ++counts_[cmd];
    if (!command(fd, cmd, p)) {
      if (cmd == OFC_CMD_CLOSE || cmd == OFC_CMD_QUIT) return;
    }
    if (cmd == OFC_CMD_CLOSE || cmd == OFC_CMD_QUIT) return;
  }
}

// Returns false when the command ended early (refused or stalled).
bool FakeFlowServer::command(int fd, int cmd, const ofc_params& p) {
  // Acknowledges the block for every command, so a successful OPEN sends three bytes: this one and
  // the two in open_reply.
  if (!reply(fd, cmd, 0)) return false;
  switch (cmd) {
    case OFC_CMD_OPEN:
      for (unsigned char b : open_reply) put_byte(fd, b);
      return true;
    case OFC_CMD_NEW_PAIR: {
      if (!reply(fd, cmd, 1)) return false;
      image_data* a = io_.net_image_get(fd);
      if (!a || !reply(fd, cmd, 2)) {
        if (a) image_data_delete(a);
        return false;
      }
      image_data* b = io_.net_image_get(fd);
      if (!b || !reply(fd, cmd, 3)) {
        image_data_delete(a);
        if (b) image_data_delete(b);
        return false;
      }
      // The old pair is replaced once both new images have arrived; a failure before this point
      // leaves it in place.
      if (image1_) image_data_delete(image1_);
      if (image2_) image_data_delete(image2_);
      image1_ = a;
      image2_ = b;
      {
        std::lock_guard<std::mutex> lock(mutex);
        pair_widths.push_back(a->width);
      }
      return reply(fd, cmd, 4);
    }
    case OFC_CMD_FLOW_SETUP:
      return reply(fd, cmd, 1) && reply(fd, cmd, 2);
    case OFC_CMD_ANALYZE: {
      if (!reply(fd, cmd, 1)) return false;
      // Each round sends 'F', reads the client's answer and echoes it. An 'H' answer ends the
      // rounds early, but 'G' and the final reply still follow.
      for (int k = 0; k < polls; ++k) {
        if (poll_gap_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(poll_gap_ms));
        if (!put_byte(fd, 'F')) return false;
        unsigned char answer;
        if (!get_byte(io_, fd, &answer)) return false;
        {
          std::lock_guard<std::mutex> lock(mutex);
          poll_answers.push_back(answer);
        }
        put_byte(fd, answer);
        if (answer == 'H') break;
      }
      put_byte(fd, 'G');
      return reply(fd, cmd, 2);
    }
    case OFC_CMD_SET_FLOWS: {
      if (!reply(fd, cmd, 1)) return false;
      image_data* f = io_.net_image_get(fd);
      if (!f) return false;
      image_data_delete(f);
      return reply(fd, cmd, 2) && reply(fd, cmd, 3);
    }
    case OFC_CMD_GET_FLOWS: {
      if (!reply(fd, cmd, 1) || !reply(fd, cmd, 2)) return false;
      int w = (image1_ ? image1_->width : 8) + flow_width_delta;
      int h = image1_ ? image1_->height : 8;
      image_data* f = image_data_create(w, h, 4, IMAGE_TYPE_FLOAT, 1);
      auto* v = static_cast<float*>(f->data);
      for (int k = 0; k < w * h; ++k) {
        v[4 * k] = flow_u;
        v[4 * k + 1] = 0.0f;
        v[4 * k + 2] = -flow_u;
        v[4 * k + 3] = 0.0f;
      }
      bool sent = io_.net_image_put(fd, f);
      image_data_delete(f);
      return sent && reply(fd, cmd, 3);
    }
    case OFC_CMD_IN_BETWEEN_AT_VAL:
    case OFC_CMD_MOTION_BLUR:
    case OFC_CMD_IN_BETWEEN: {
      {
        std::lock_guard<std::mutex> lock(mutex);
        if (cmd == OFC_CMD_IN_BETWEEN_AT_VAL) {
          scales.push_back(p.inbetween_scale);
          mixes.push_back(p.inbetween_mix);
        }
        last_count = p.inbetween_count;
        last_slope = p.blur_slope;
      }
      if (!reply(fd, cmd, 1) || !reply(fd, cmd, 2)) return false;
      if (cmd == OFC_CMD_MOTION_BLUR && !reply(fd, cmd, 3)) return false;
      if (!image1_) return false;
      int images = cmd == OFC_CMD_IN_BETWEEN ? p.inbetween_count : 1;
      for (int i = 0; i < images; ++i) {
        // IN_BETWEEN spaces its images evenly from image 1 and stops short of image 2: a count of
        // 4 gives mixes 0, 0.25, 0.5 and 0.75. Motion blur uses mix 0, which returns image 1
        // unchanged.
        float mix = cmd == OFC_CMD_IN_BETWEEN_AT_VAL ? p.inbetween_mix
                    : cmd == OFC_CMD_IN_BETWEEN  ? static_cast<float>(i) / images
                                                 : 0.0f;
        image_data* out = dissolve(image1_, image2_, mix, inbetween_width_delta);
        bool sent = out && io_.net_image_put(fd, out);
        if (out) image_data_delete(out);
        if (!sent) return false;
      }
      // The final reply has the fixed index 9 for all three commands, although they send different
      // numbers of replies before it.
      return reply(fd, cmd, 9);
    }
    case OFC_CMD_CLOSE:
    case OFC_CMD_QUIT:
      return reply(fd, cmd, 1);
    default:
      return true;
  }
}
