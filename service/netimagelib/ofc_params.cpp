// Request block defaults, byte order, the block reader and the service's
// progress poll.
#include "ofc_params.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "kx_log.h"
#include "kx_netio.h"
#include "net_image_io.h"
#include "kx_text.h"

namespace {

// Offsets of the 32-bit fields a receiver of the other byte order reverses:
// everything but the marker at 0 and the byte switches at 40 and 64.
constexpr int kSwappedWords[] = {4,  8,  12, 16, 20, 24, 28, 32, 36, 44,  48,  52,  56,  60,
                                 68, 72, 76, 80, 84, 88, 92, 96, 100, 104, 108, 112, 116, 120,
                                 124, 128, 132, 136, 140, 144, 148, 152};

double poll_answer_limit = 0.0;
double reply_limit = 0.0;

// The acknowledgement and the byte-order steps of a block read whole. A
// marker that is 1 in neither byte order says the block is not one (a
// stream out of step, or no client of ours): its fields would be taken in
// an order they were never written in, so it is refused, false with errno
// EPROTO, and its connection is the caller's to close.
bool accept_block(int socket, ofc_params& block, ofc_params* out) {
  if (!net_marker_ordered(block.byte_order)) {
    kx_notify(KX_ERROR,
              "Request block refused: its byte-order word 0x%08x is 1 in neither byte order; "
              "closing the connection.\n",
              static_cast<unsigned>(block.byte_order));
    ofc_send_reply(socket, REPLY_REFUSED);
    errno = EPROTO;
    return false;
  }
  if (!ofc_send_reply(socket, REPLY_OK)) return false;
  if (block.byte_order != 1) ofc_params_swap(&block);
  block.field_mode = 0;
  if (out) *out = block;
  return true;
}

}  // namespace

void ofc_set_poll_answer_limit(double seconds) { poll_answer_limit = seconds > 0.0 ? seconds : 0.0; }

void ofc_set_reply_limit(double seconds) { reply_limit = seconds > 0.0 ? seconds : 0.0; }

bool ofc_send_reply(int socket, unsigned char byte) {
  const char c = static_cast<char>(byte);
  const double deadline = reply_limit > 0.0 ? net_clock() + reply_limit : 0.0;
  if (net_write_by(socket, &c, 1, deadline) == 1) return true;
  if (errno == ETIMEDOUT) {
    kx_notify(KX_ERROR, "Reply not taken within %.0f secs; closing the connection.\n",
              reply_limit);
    net_abandon(socket);
    // Not ETIMEDOUT, which callers read as a request that did not arrive.
    errno = ECONNABORTED;
  }
  return false;
}

void ofc_params_init(ofc_params* p) {
  if (!p) return;
  memset(p, 0, sizeof *p);
  p->byte_order = 1;
  p->command = 0;
  p->sigma1_first = 10.0f;
  p->sigma1_last = 10.0f;
  p->sigma2_first = 1.0f;
  p->sigma2_last = 0.05f;
  p->smoothness = 50.0f;
  p->data_weight = 35.0f;
  p->smooth_weight = 3.0f;
  p->level_interpolator = 0;
  p->fix_brightness = 0;
  p->flow_direction = 0;
  p->gnc_stages = 3;
  p->sor_iterations = 15;
  p->finest_level = 1;
  p->max_flow = 15.0f;
  p->block_match = 0;
  p->block_size = 8;
  p->block_range = 12;
  p->outlier_threshold = 2.0f;
  p->block_lowest_level = 2;
  p->flow_smoothing = 4.0f;
  p->pyramid_filter = 2;
  p->flow_channels = 1;
  p->warp_mode = 3;
  p->inbetween_count = 10;
}

void ofc_params_swap(ofc_params* p) {
  if (!p) return;
  unsigned char* bytes = reinterpret_cast<unsigned char*>(p);
  for (int offset : kSwappedWords) {
    unsigned word;
    memcpy(&word, bytes + offset, 4);
    word = word32_swab(word);
    memcpy(bytes + offset, &word, 4);
  }
}

bool get_ofc_message(int socket, ofc_params* out) {
  Netio io;
  ofc_params block;
  if (io.readn(socket, reinterpret_cast<char*>(&block), kOfcParamsSize) != kOfcParamsSize)
    return false;
  return accept_block(socket, block, out);
}

bool get_ofc_message_by(int socket, ofc_params* out, double deadline) {
  ofc_params block;
  if (net_read_by(socket, reinterpret_cast<char*>(&block), kOfcParamsSize, deadline) !=
      kOfcParamsSize)
    return false;
  return accept_block(socket, block, out);
}

unsigned char analyze_progress_poll(int socket, bool final) {
  if (socket < 0) return POLL_FAILED;
  if (!ofc_send_reply(socket, final ? POLL_DONE : POLL_CONTINUE)) return POLL_FAILED;
  if (final) return POLL_DONE;
  char answer = 0;
  if (poll_answer_limit > 0.0) {
    if (net_read_by(socket, &answer, 1, net_clock() + poll_answer_limit) != 1) {
      // Silent or gone: nobody will take the result, so the analysis
      // stops here as if halted, and the connection ends at its next
      // write.
      const bool silent = errno == ETIMEDOUT;
      shutdown(socket, SHUT_RDWR);
      return silent ? POLL_HALT : POLL_FAILED;
    }
  } else if (Netio().readn(socket, &answer, 1) != 1) {
    return POLL_FAILED;
  }
  if (!ofc_send_reply(socket, static_cast<unsigned char>(answer))) return POLL_FAILED;
  const unsigned char a = static_cast<unsigned char>(answer);
  if (a == POLL_HALT) return POLL_HALT;
  if (a == POLL_CONTINUE) return POLL_CONTINUE;
  return POLL_FAILED;
}

bool analyze_client_gone(int socket) {
  if (socket < 0) return false;
  pollfd p{socket, POLLIN | POLLRDHUP, 0};
  if (poll(&p, 1, 0) < 0) return false;
  return (p.revents & (POLLHUP | POLLERR | POLLRDHUP | POLLNVAL)) != 0;
}
