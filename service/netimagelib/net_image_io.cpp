// Image transfer over sockets. A header is checked as a whole before any
// buffer is sized from it: a peer decides how much we allocate and read, so
// every size is multiplied in 64 bits and held against the limits first.
#include "net_image_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "kx_text.h"

namespace {

int64_t payload_bytes(int64_t width, int64_t height, int64_t channels, int type) {
  int size = net_image_sample_size(type);
  if (size == 0) return -1;
  return width * height * channels * size;
}

// True, with errno ETIMEDOUT, once the deadline (0: none) has passed.
bool past(double deadline) {
  if (deadline <= 0.0 || net_clock() < deadline) return false;
  errno = ETIMEDOUT;
  return true;
}

// Waits until the socket can be read or written or the deadline passes;
// false with errno ETIMEDOUT in the latter case.
bool wait_until(int fd, short events, double deadline) {
  for (;;) {
    int wait_ms = -1;
    if (deadline > 0.0) {
      if (past(deadline)) return false;
      wait_ms = static_cast<int>((deadline - net_clock()) * 1000.0) + 1;
    }
    pollfd p{fd, events, 0};
    const int r = poll(&p, 1, wait_ms);
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

// A header's words brought into our byte order; false when its marker reads
// 1 in neither byte order, which leaves every other word meaningless.
bool native_words(const int32_t words[NET_IMAGE_HEADER_WORDS], int32_t w[NET_IMAGE_HEADER_WORDS],
                  bool* swapped) {
  memcpy(w, words, NET_IMAGE_HEADER_WORDS * sizeof *w);
  if (!net_marker_ordered(w[NET_IMAGE_ORDER])) return false;
  *swapped = w[NET_IMAGE_ORDER] != 1;
  if (*swapped) {
    for (int i = 0; i < NET_IMAGE_ORDER; ++i)
      w[i] = static_cast<int32_t>(word32_swab(static_cast<unsigned>(w[i])));
  }
  return true;
}

}  // namespace

// Reverses the samples of a payload that came from the other byte order;
// 8-bit samples have no order.
void net_image_swap_samples(void* data, int type, int64_t samples) {
  switch (type) {
    case IMAGE_TYPE_U16:
      word16_swab_vec(static_cast<unsigned short*>(data), static_cast<int>(samples));
      break;
    case IMAGE_TYPE_U32:
      word32_swab_vec(static_cast<unsigned*>(data), static_cast<int>(samples));
      break;
    case IMAGE_TYPE_FLOAT:
      float_swab_vec(static_cast<float*>(data), static_cast<int>(samples));
      break;
    default:
      break;
  }
}


double net_clock() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Both transfers ask the kernel for everything that is left and wait only
// when it has nothing to give or no room to take: a frame moves in as few
// calls as the socket buffers allow. The deadline is checked after every
// call that moved less than was asked, so a peer that trickles cannot
// outlast it.
int net_read_by(int fd, char* buf, int n, double deadline) {
  if (fd < 0 || !buf || n < 0) return -1;
  errno = 0;
  int done = 0;
  while (done < n) {
    const ssize_t got = recv(fd, buf + done, static_cast<size_t>(n - done), MSG_DONTWAIT);
    if (got == 0) break;
    if (got > 0) {
      done += static_cast<int>(got);
      if (done < n && past(deadline)) return done;
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return done;
    if (!wait_until(fd, POLLIN, deadline)) return done;
  }
  return done;
}

int net_write_by(int fd, const char* data, int n, double deadline) {
  if (fd < 0 || !data || n < 0) return -1;
  errno = 0;
  int done = 0;
  while (done < n) {
    const ssize_t put =
        send(fd, data + done, static_cast<size_t>(n - done), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (put > 0) {
      done += static_cast<int>(put);
      if (done < n && past(deadline)) return done;
      continue;
    }
    if (put < 0 && errno == EINTR) continue;
    if (put == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return done;
    if (!wait_until(fd, POLLOUT, deadline)) return done;
  }
  return done;
}

void net_abandon(int fd) {
  const linger reset{1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  shutdown(fd, SHUT_RDWR);
}

double net_transfer_deadline(const net_transfer_limit& limit, double start, int64_t bytes) {
  if (limit.floor_seconds <= 0.0) return 0.0;
  double t = limit.floor_seconds;
  if (limit.bytes_per_second > 0.0 && bytes > 0) t += static_cast<double>(bytes) / limit.bytes_per_second;
  return start + t;
}

int net_image_sample_size(int type) {
  switch (type) {
    case IMAGE_TYPE_U8:
      return 1;
    case IMAGE_TYPE_U16:
      return 2;
    case IMAGE_TYPE_U32:
    case IMAGE_TYPE_FLOAT:
      return 4;
    default:
      return 0;
  }
}

bool net_image_parse_header(const int32_t words[NET_IMAGE_HEADER_WORDS], net_image_header* out) {
  if (!words || !out) return false;
  int32_t w[NET_IMAGE_HEADER_WORDS];
  bool swapped = false;
  if (!native_words(words, w, &swapped)) return false;
  const int32_t width = w[NET_IMAGE_WIDTH];
  const int32_t height = w[NET_IMAGE_HEIGHT];
  const int32_t channels = w[NET_IMAGE_CHANNELS];
  const int32_t type = w[NET_IMAGE_TYPE];
  if (width < 1 || width > kNetImageMaxSide || height < 1 || height > kNetImageMaxSide) return false;
  if (channels < 1 || channels > kNetImageMaxChannels) return false;
  const int64_t bytes = payload_bytes(width, height, channels, type);
  if (bytes <= 0 || bytes > kNetImageMaxBytes) return false;
  // The count travels beside the sizes; one that disagrees with them would
  // have us read more or less than the buffer we size from them.
  if (bytes != w[NET_IMAGE_BYTES]) return false;
  out->width = width;
  out->height = height;
  out->channels = channels;
  out->type = type;
  out->bytes = static_cast<int>(bytes);
  out->swapped = swapped;
  return true;
}

int64_t net_image_announced_bytes(const int32_t words[NET_IMAGE_HEADER_WORDS]) {
  int32_t w[NET_IMAGE_HEADER_WORDS];
  bool swapped = false;
  if (!native_words(words, w, &swapped)) return -1;
  return w[NET_IMAGE_BYTES] < 0 ? -1 : w[NET_IMAGE_BYTES];
}

NetImageIo::NetImageIo() : Netio() {}

NetImageIo::~NetImageIo() {}

bool net_image_make_header(int width, int height, int channels, int type, int reserved,
                           int32_t words[NET_IMAGE_HEADER_WORDS], int* payload) {
  const int64_t bytes = payload_bytes(width, height, channels, type);
  if (width < 1 || height < 1 || channels < 1 || bytes <= 0 || bytes > kNetImageMaxBytes)
    return false;
  words[NET_IMAGE_WIDTH] = width;
  words[NET_IMAGE_HEIGHT] = height;
  words[NET_IMAGE_CHANNELS] = channels;
  words[NET_IMAGE_TYPE] = type;
  words[NET_IMAGE_BYTES] = static_cast<int32_t>(bytes);
  words[NET_IMAGE_RESERVED] = reserved;
  words[NET_IMAGE_ORDER] = 1;
  *payload = static_cast<int>(bytes);
  return true;
}

namespace {

// The header of an image, and its payload size; false for an image that
// cannot be described by one.
bool header_of(const image_data* img, int32_t words[NET_IMAGE_HEADER_WORDS], int* payload) {
  return img && img->data &&
         net_image_make_header(img->width, img->height, img->channels, img->type, img->reserved,
                               words, payload);
}

}  // namespace

bool net_image_has_shape(const image_data* img, const net_image_header& h) {
  return img && img->data && img->width == h.width && img->height == h.height &&
         img->channels == h.channels && img->type == h.type &&
         static_cast<int64_t>(img->row_bytes) * img->height == h.bytes;
}

bool NetImageIo::net_image_put(int socket, image_data* img) {
  int32_t words[NET_IMAGE_HEADER_WORDS];
  int n = 0;
  if (!header_of(img, words, &n)) return false;
  if (writen(socket, reinterpret_cast<const char*>(words), kNetImageHeaderSize) !=
      kNetImageHeaderSize)
    return false;
  return writen(socket, static_cast<const char*>(img->data), n) == n;
}

bool NetImageIo::read_header(int socket, net_image_header* h) {
  int32_t words[NET_IMAGE_HEADER_WORDS];
  if (readn(socket, reinterpret_cast<char*>(words), kNetImageHeaderSize) != kNetImageHeaderSize)
    return false;
  return net_image_parse_header(words, h);
}

image_data* NetImageIo::net_image_get(int socket) {
  net_image_header h;
  if (!read_header(socket, &h)) return nullptr;
  image_data* img = image_data_create(h.width, h.height, h.channels, h.type, 1);
  if (!img) return nullptr;
  // image_data keeps its rows without gaps, so the payload is the block.
  if (static_cast<int64_t>(img->row_bytes) * img->height != h.bytes ||
      readn(socket, static_cast<char*>(img->data), h.bytes) != h.bytes) {
    image_data_delete(img);
    return nullptr;
  }
  if (h.swapped)
    net_image_swap_samples(img->data, h.type, static_cast<int64_t>(h.width) * h.height * h.channels);
  return img;
}

bool NetImageIo::net_image_get(int socket, image_data* into) {
  net_image_header h;
  if (!read_header(socket, &h)) return false;
  if (net_image_has_shape(into, h)) {
    if (readn(socket, static_cast<char*>(into->data), h.bytes) != h.bytes) return false;
    if (h.swapped)
      net_image_swap_samples(into->data, h.type, static_cast<int64_t>(h.width) * h.height * h.channels);
    return true;
  }
  // Drained so that the stream stays in step for the caller's next message.
  net_image_drop_payload(socket, h.bytes, 0.0);
  return false;
}

bool NetImageIo::net_image_put(int socket, image_data* img, const net_transfer_limit& limit) {
  int32_t words[NET_IMAGE_HEADER_WORDS];
  int n = 0;
  if (!header_of(img, words, &n)) return false;
  const double deadline = net_transfer_deadline(limit, net_clock(), int64_t{n} + kNetImageHeaderSize);
  if (net_write_by(socket, reinterpret_cast<const char*>(words), kNetImageHeaderSize, deadline) !=
      kNetImageHeaderSize)
    return false;
  return net_write_by(socket, static_cast<const char*>(img->data), n, deadline) == n;
}

image_data* NetImageIo::net_image_get(int socket, const net_transfer_limit& limit) {
  return net_image_get(socket, limit, nullptr);
}

image_data* NetImageIo::net_image_get(int socket, const net_transfer_limit& limit, image_data* reuse) {
  const double start = net_clock();
  net_image_header h;
  if (!net_image_read_header(socket, net_transfer_deadline(limit, start, 0), &h)) return nullptr;
  return net_image_read_payload(socket, h, net_transfer_deadline(limit, start, h.bytes), reuse);
}

bool net_image_read_header(int fd, double deadline, net_image_header* h) {
  int32_t words[NET_IMAGE_HEADER_WORDS];
  if (net_read_by(fd, reinterpret_cast<char*>(words), kNetImageHeaderSize, deadline) !=
      kNetImageHeaderSize)
    return false;
  if (net_image_parse_header(words, h)) return true;
  errno = EPROTO;
  return false;
}

image_data* net_image_read_payload(int fd, const net_image_header& h, double deadline,
                                   image_data* reuse) {
  image_data* img = net_image_has_shape(reuse, h)
                        ? reuse
                        : image_data_create(h.width, h.height, h.channels, h.type, 1);
  if (!img) return nullptr;
  if (!net_image_has_shape(img, h) ||
      net_read_by(fd, static_cast<char*>(img->data), h.bytes, deadline) != h.bytes) {
    const int err = errno;
    if (img != reuse) image_data_delete(img);
    errno = err;
    return nullptr;
  }
  if (h.swapped)
    net_image_swap_samples(img->data, h.type, static_cast<int64_t>(h.width) * h.height * h.channels);
  return img;
}

bool net_image_drop_payload(int fd, int64_t bytes, double deadline, double quiet_seconds) {
  char sink[65536];
  errno = 0;
  while (bytes > 0) {
    const size_t n =
        bytes < static_cast<int64_t>(sizeof sink) ? static_cast<size_t>(bytes) : sizeof sink;
    const ssize_t got = recv(fd, sink, n, MSG_DONTWAIT);
    if (got > 0) {
      bytes -= got;
      if (bytes > 0 && past(deadline)) return false;
      continue;
    }
    if (got == 0) return false;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    double by = deadline;
    if (quiet_seconds > 0.0) {
      const double quiet_end = net_clock() + quiet_seconds;
      if (by <= 0.0 || quiet_end < by) by = quiet_end;
    }
    if (!wait_until(fd, POLLIN, by)) return false;
  }
  return true;
}
