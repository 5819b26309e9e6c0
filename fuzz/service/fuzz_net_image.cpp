// libFuzzer target for image transfer: the input after its first byte is
// what a peer sent, header and payload. The header is parsed on its own,
// then the stream is received through a socket pair, into a new image or
// into one the caller holds.
//
// First byte:
//   bit 0: receive into a new image (else into a held image)
//   bit 1: the held image has the size the header announces (else 4x4x1 u8)
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kx_log.h"
#include "net_image_io.h"

namespace {

// The stream goes into the socket whole before it is read; kept well below
// a socket's buffer so that the write never waits for the reader.
constexpr size_t kMaxStream = 64 * 1024;
// Headers announcing more than this are parsed but not received: the
// receiver sizes its buffer from an accepted header before the payload
// comes, and a run must not spend its memory on that.
constexpr int64_t kMaxReceive = 16 * 1024 * 1024;

struct SocketPair {
  int fd[2] = {-1, -1};
  SocketPair() {
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) std::abort();
  }
  ~SocketPair() {
    close(fd[0]);
    close(fd[1]);
  }
};

NetImageIo& io() {
  static NetImageIo* n = new NetImageIo();
  return *n;
}

void check_header(const net_image_header& h) {
  const int64_t bytes = static_cast<int64_t>(h.width) * h.height * h.channels *
                        net_image_sample_size(h.type);
  if (h.width < 1 || h.width > kNetImageMaxSide || h.height < 1 || h.height > kNetImageMaxSide ||
      h.channels < 1 || h.channels > kNetImageMaxChannels || bytes != h.bytes || bytes <= 0)
    std::abort();
}

std::string drain(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// An image received from our own byte order goes back out exactly as it
// came in, reserved word aside.
void check_round_trip(image_data* img, const uint8_t* stream, const net_image_header& h) {
  SocketPair s;
  if (!io().net_image_put(s.fd[0], img)) std::abort();
  shutdown(s.fd[0], SHUT_WR);
  const std::string sent = drain(s.fd[1]);
  if (sent.size() != static_cast<size_t>(kNetImageHeaderSize) + h.bytes) std::abort();
  if (h.swapped) return;
  const size_t reserved = NET_IMAGE_RESERVED * 4;
  if (std::memcmp(sent.data(), stream, reserved) != 0 ||
      std::memcmp(sent.data() + reserved + 4, stream + reserved + 4,
                  sent.size() - reserved - 4) != 0)
    std::abort();
}

}  // namespace

// Undefined behaviour ends the run like any other fault, so that the
// input is kept.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kx_notify_setlevel(-1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t mode = data[0];
  const uint8_t* stream = data + 1;
  const size_t n = std::min(size - 1, kMaxStream);

  net_image_header h{};
  bool parsed = false;
  if (n >= static_cast<size_t>(kNetImageHeaderSize)) {
    int32_t words[NET_IMAGE_HEADER_WORDS];
    std::memcpy(words, stream, sizeof words);
    parsed = net_image_parse_header(words, &h);
    if (parsed) check_header(h);
    if (parsed && h.bytes > kMaxReceive) return 0;
  }

  SocketPair s;
  if (n > 0 && write(s.fd[0], stream, n) != static_cast<ssize_t>(n)) std::abort();
  shutdown(s.fd[0], SHUT_WR);

  const bool whole = parsed && n >= static_cast<size_t>(kNetImageHeaderSize) + h.bytes;
  if (mode & 1) {
    image_data* img = io().net_image_get(s.fd[1]);
    // An image comes back exactly when the header is good and its payload
    // arrived whole.
    if ((img != nullptr) != whole) std::abort();
    if (img) {
      if (img->width != h.width || img->height != h.height || img->channels != h.channels ||
          img->type != h.type)
        std::abort();
      check_round_trip(img, stream, h);
      image_data_delete(img);
    }
  } else {
    image_data* into = (mode & 2) && parsed
                           ? image_data_create(h.width, h.height, h.channels, h.type, 1)
                           : image_data_create(4, 4, 1, IMAGE_TYPE_U8, 1);
    if (!into) return 0;
    const bool fits = parsed && into->width == h.width && into->height == h.height &&
                      into->channels == h.channels && into->type == h.type;
    const bool ok = io().net_image_get(s.fd[1], into);
    if (ok != (fits && whole)) std::abort();
    image_data_delete(into);
  }
  return 0;
}
