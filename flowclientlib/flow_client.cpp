// Connection and requests of the flow client. Every request writes the whole
// block, then reads the service's one-byte replies one by one; the first
// reply that is not 'E' ends the request with the code of that step, and
// nothing further is read. Nothing here logs: the callers put the code's
// name into their own messages.
#include "flow_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kx_heap.h"
#include "kx_text.h"
#include "kx_variables.h"

namespace {

std::atomic<int> g_connect_timeout_ms{kFlowConnectTimeoutMs};
std::atomic<int> g_silence_timeout_ms{0};  // 0: the variable, else the constant

const char* const kErrorNames[] = {
    "FLOW_OK",
    "FLOW_NO_SERVER_SPEC",
    "FLOW_BAD_SERVER_SPEC",
    "FLOW_BAD_MEMORY",
    "FLOW_CANNOT_CONNECT",
    "FLOW_CANNOT_OPEN_ERROR",
    "FLOW_CANNOT_CLOSE",
    "FLOW_DID_NOT_EXEC_CLOSE",
    "FLOW_CLIENT_BAD_ARGS",
    "FLOW_IMAGE1_SEND_FAILED",
    "FLOW_IMAGE2_SEND_FAILED",
    "FLOW_DID_NOT_EXEC_NEW_PAIR",
    "FLOW_CANNOT_SEND_NEW_PAIR",
    "FLOW_DID_NOT_EXEC_FLOW_SETUP",
    "FLOW_CANNOT_SEND_FLOW_SETUP",
    "FLOW_DID_NOT_EXEC_ANALYZE",
    "FLOW_CANNOT_SEND_ANALYZE",
    "FLOW_DID_NOT_EXEC_IN_BETWEEN",
    "FLOW_CANNOT_SEND_IN_BETWEEN",
    "FLOW_DID_NOT_GET_IN_BETWEEN",
    "FLOW_DID_NOT_EXEC_QUIT",
    "FLOW_CANNOT_QUIT",
    "FLOW_NOT_IN_HAVE_FLOW_FIELDS_STATE",
    "FLOW_NOT_IN_HAVE_FLOW_SETUP_STATE",
    "FLOW_NOT_IN_HAVE_PAIR_STATE",
    "FLOW_NOT_IN_OPEN_STATE",
    "FLOW_OUT_IMAGE_ALLOC_FAILED",
    "FLOW_FLOW_FIELD_IMAGE_ALLOC_FAILED",
    "FLOW_DID_NOT_GET_FLOW_FIELD",
    "FLOW_DID_NOT_EXEC_GET_FLOW_FIELD",
    "FLOW_CANNOT_SEND_GET_FLOW_FIELD",
    "FLOW_DID_NOT_GET_IN_BETWEEN_AT_VAL",
    "FLOW_DID_NOT_EXEC_IN_BETWEEN_AT_VAL",
    "FLOW_CANNOT_SEND_IN_BETWEEN_AT_VAL",
    "FLOW_DID_NOT_PUT_FLOW_FIELD",
    "FLOW_SET_FLOW_FIELD_IMAGE_FAILED",
    "FLOW_DID_NOT_EXEC_SET_FLOW_FIELD",
    "FLOW_CANNOT_SEND_SET_FLOW_FIELD",
    "FLOW_BLUR_IMAGE_ALLOC_FAILED",
    "FLOW_DID_NOT_GET_MOTION_BLUR",
    "FLOW_DID_NOT_EXEC_MOTION_BLUR",
    "FLOW_CANNOT_SEND_MOTION_BLUR",
    "FLOW_CANNOT_OPEN_BUSY",
};
static_assert(sizeof kErrorNames / sizeof kErrorNames[0] == FLOW_CANNOT_OPEN_BUSY + 1);

// A request may go ahead only on a live connection; a dead one fails
// quietly with the code of the earlier failure left in place.
bool usable(const flow_client_info* fci) {
  return fci && fci->netio && fci->connected && fci->socket >= 0;
}

void fail(flow_client_info* fci, int code) { fci->errcode = code; }

void drop_connection(flow_client_info* fci) {
  if (fci->netio) {
    if (fci->socket >= 0) fci->netio->close_socket(fci->socket);
    delete fci->netio;
  }
  fci->netio = nullptr;
  fci->socket = -1;
  fci->connected = 0;
}

// A transfer that failed on the socket leaves the stream at an unknown
// place: nothing more can be said on it, so the connection goes and the
// record keeps the cause. `err` is errno after the failed call, 0 when the
// peer closed the connection (a short read sets no errno).
bool lose(flow_client_info* fci, int err) {
  fci->lost = err == 0 || err == EPIPE ? kFlowLostClosed : err;
  drop_connection(fci);
  return false;
}

// Runs one socket transfer; on failure the connection is lost.
template <class Transfer>
bool transfer(flow_client_info* fci, Transfer&& t) {
  if (!fci->netio) return false;
  errno = 0;
  if (t()) return true;
  return lose(fci, errno);
}

// Whole blocks in as few calls as the kernel takes them: a frame goes out
// and a flow field comes in with one call each rather than in paced 64 KB
// pieces, which on a local connection cost more than the copies. The
// socket's time-outs bound every wait, so a silent peer still ends a call.
bool send_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

bool recv_all(int fd, void* data, size_t n) {
  char* p = static_cast<char*>(data);
  while (n > 0) {
    ssize_t got = ::recv(fd, p, n, MSG_WAITALL);
    if (got < 0 && errno == EINTR) continue;
    if (got == 0) errno = 0;  // closed by the peer
    if (got <= 0) return false;
    p += got;
    n -= static_cast<size_t>(got);
  }
  return true;
}

bool write_all(flow_client_info* fci, const void* data, int n) {
  return transfer(fci, [&] { return send_all(fci->socket, data, static_cast<size_t>(n)); });
}

// Writes the block with the command set and reads its acknowledgement.
bool send_block(flow_client_info* fci, int command) {
  fci->params.command = command;
  if (!write_all(fci, &fci->params, kOfcParamsSize)) return false;
  return read_ack(fci);
}

bool read_byte(flow_client_info* fci, unsigned char* b) {
  return transfer(fci, [&] { return recv_all(fci->socket, b, 1); });
}

bool write_byte(flow_client_info* fci, unsigned char b) {
  char c = static_cast<char>(b);
  return write_all(fci, &c, 1);
}

// An image in the transfer form of net_image_io.h: the header, then the
// rows as they lie in memory.
bool put_image(flow_client_info* fci, image_data* img) {
  int32_t words[NET_IMAGE_HEADER_WORDS];
  int bytes = 0;
  if (!img || !img->data ||
      !net_image_make_header(img->width, img->height, img->channels, img->type, img->reserved,
                             words, &bytes) ||
      static_cast<int64_t>(img->row_bytes) * img->height != bytes)
    return false;
  return transfer(fci, [&] {
    return send_all(fci->socket, words, sizeof words) &&
           send_all(fci->socket, img->data, static_cast<size_t>(bytes));
  });
}

// The header of an image on its way in; one that is short or refused
// leaves the stream out of step (errno EPROTO for a refused one).
bool get_header(flow_client_info* fci, net_image_header* h) {
  int32_t words[NET_IMAGE_HEADER_WORDS];
  if (!recv_all(fci->socket, words, sizeof words)) return false;
  if (net_image_parse_header(words, h)) return true;
  errno = EPROTO;
  return false;
}

// The payload of an announced image into `img`, which has its shape
// (net_image_has_shape).
bool get_payload(flow_client_info* fci, const net_image_header& h, image_data* img) {
  if (!recv_all(fci->socket, img->data, static_cast<size_t>(h.bytes))) return false;
  if (h.swapped)
    net_image_swap_samples(img->data, img->type,
                           static_cast<int64_t>(img->width) * img->height * img->channels);
  return true;
}

// A new image, or null; any failure loses the connection.
image_data* get_image(flow_client_info* fci) {
  image_data* img = nullptr;
  transfer(fci, [&] {
    net_image_header h;
    if (!get_header(fci, &h)) return false;
    img = image_data_create(h.width, h.height, h.channels, h.type, 1);
    if (!img) errno = ENOMEM;
    if (!img || !net_image_has_shape(img, h) || !get_payload(fci, h, img)) {
      int err = errno;
      if (img) image_data_delete(img);
      img = nullptr;
      errno = err;
      return false;
    }
    return true;
  });
  return img;
}

// Into `into` when the image has its shape; one of another shape is read
// and dropped (the stream stays in step) and *fits is false. Socket
// failures lose the connection.
bool get_image_into(flow_client_info* fci, image_data* into, bool* fits) {
  return transfer(fci, [&] {
    net_image_header h;
    if (!get_header(fci, &h)) return false;
    *fits = net_image_has_shape(into, h);
    if (*fits) return get_payload(fci, h, into);
    char scratch[65536];
    for (int left = h.bytes; left > 0;) {
      const int n = left < static_cast<int>(sizeof scratch) ? left : static_cast<int>(sizeof scratch);
      if (!recv_all(fci->socket, scratch, static_cast<size_t>(n))) return false;
      left -= n;
    }
    return true;
  });
}

void set_timeout(int sock, int option, int ms) {
  timeval tv{};
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  setsockopt(sock, SOL_SOCKET, option, &tv, sizeof tv);
}

bool resolve_ipv4(const char* host, in_addr* out) {
  if (inet_pton(AF_INET, host, out) == 1) return true;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host, nullptr, &hints, &found) != 0 || !found) return false;
  *out = reinterpret_cast<sockaddr_in*>(found->ai_addr)->sin_addr;
  freeaddrinfo(found);
  return true;
}

// Connects with a bound on the wait: a blocking connect to a host that drops
// the handshake (or a service whose listen queue is full) would otherwise
// hold the host's render thread for minutes. The socket comes back blocking,
// with send and receive time-outs so that a stalled reply ends the request.
int connect_bounded(NetImageIo* netio, const char* host, int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (!resolve_ipv4(host, &addr.sin_addr)) return -1;

  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (sock < 0) return -1;
  netio->set_rcvbuf(sock, kFlowReceiveBuffer);

  int rc = ::connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (rc < 0 && (errno == EINPROGRESS || errno == EINTR)) {
    int wait_ms = g_connect_timeout_ms.load();
    pollfd p{sock, POLLOUT, 0};
    int w;
    // An interrupted poll starts over with the whole wait: a signal storm
    // is not something a render thread sees.
    while ((w = ::poll(&p, 1, wait_ms)) < 0 && errno == EINTR) {
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    if (w > 0 && getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) rc = 0;
  }
  if (rc < 0) {
    ::close(sock);
    return -1;
  }
  int one = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  int flags = fcntl(sock, F_GETFL, 0);
  if (flags >= 0) fcntl(sock, F_SETFL, flags & ~O_NONBLOCK);
  // The OPEN handshake still belongs to reaching the service.
  set_timeout(sock, SO_RCVTIMEO, g_connect_timeout_ms.load());
  set_timeout(sock, SO_SNDTIMEO, g_connect_timeout_ms.load());
  return sock;
}

bool close_or_quit(flow_client_info* fci, int command, int send_code, int exec_code) {
  if (!usable(fci)) return false;
  bool ok = false;
  if (!send_block(fci, command)) {
    fail(fci, send_code);
  } else if (!read_ack(fci)) {
    fail(fci, exec_code);
  } else {
    ok = true;
  }
  drop_connection(fci);
  return ok;
}

// The exchange shared by both forms of IN_BETWEEN_AT_VAL and MOTION_BLUR:
// the block, the replies before the image, the image, the final reply.
// Returns the image, or null with the step's code set.
struct OneImageCodes {
  int send, state, alloc, blur_alloc, get, exec;
};

// `receive` takes the image off the socket and says whether it was had;
// `discard` undoes it when the final reply fails.
template <class Receive, class Discard>
bool one_image_exchange(flow_client_info* fci, int command, const OneImageCodes& c,
                        Receive&& receive, Discard&& discard) {
  if (!send_block(fci, command)) {
    fail(fci, c.send);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, c.state);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, c.alloc);
    return false;
  }
  if (c.blur_alloc && !read_ack(fci)) {
    fail(fci, c.blur_alloc);
    return false;
  }
  if (!receive()) {
    fail(fci, c.get);
    return false;
  }
  if (!read_ack(fci)) {
    discard();
    fail(fci, c.exec);
    return false;
  }
  return true;
}

image_data* one_image_request(flow_client_info* fci, int command, const OneImageCodes& c) {
  image_data* img = nullptr;
  one_image_exchange(
      fci, command, c, [&] { return (img = get_image(fci)) != nullptr; },
      [&] {
        image_data_delete(img);
        img = nullptr;
      });
  return img;
}

// A request that receives into the caller's image may go ahead.
bool can_receive_into(flow_client_info* fci, const image_data* into) {
  if (!fci) return false;
  if (!into || !into->data) {
    fail(fci, FLOW_CLIENT_BAD_ARGS);
    return false;
  }
  return usable(fci);
}

// The same exchange into an image of the caller's; an image of another
// shape fails the request with the receiving step's code, the connection
// kept in step.
bool one_image_into(flow_client_info* fci, int command, const OneImageCodes& c, image_data* into) {
  bool fits = false;
  if (!one_image_exchange(fci, command, c, [&] { return get_image_into(fci, into, &fits); }, [] {}))
    return false;
  if (!fits) fail(fci, c.get);
  return fits;
}

constexpr OneImageCodes kAtValCodes{FLOW_CANNOT_SEND_IN_BETWEEN_AT_VAL,
                                    FLOW_NOT_IN_HAVE_FLOW_FIELDS_STATE,
                                    FLOW_OUT_IMAGE_ALLOC_FAILED,
                                    0,
                                    FLOW_DID_NOT_GET_IN_BETWEEN_AT_VAL,
                                    FLOW_DID_NOT_EXEC_IN_BETWEEN_AT_VAL};
constexpr OneImageCodes kBlurCodes{FLOW_CANNOT_SEND_MOTION_BLUR,
                                   FLOW_NOT_IN_HAVE_FLOW_FIELDS_STATE,
                                   FLOW_OUT_IMAGE_ALLOC_FAILED,
                                   FLOW_BLUR_IMAGE_ALLOC_FAILED,
                                   FLOW_DID_NOT_GET_MOTION_BLUR,
                                   FLOW_DID_NOT_EXEC_MOTION_BLUR};

float clamp_float(float v, float lo, float hi) {
  if (!(v >= lo)) return lo;  // also catches NaN
  return v > hi ? hi : v;
}

void set_at_val(flow_client_info* fci, float scale, float mix) {
  fci->params.inbetween_count = 1;
  fci->params.inbetween_scale = clamp_float(scale, 0.0f, 1.0f);
  fci->params.inbetween_mix = clamp_float(mix, 0.0f, 1.0f);
}

// The service needs at least two samples to spread its weights; four keeps
// the blur smooth enough to be worth a request.
constexpr int kMinBlurSamples = 4;

void set_blur(flow_client_info* fci, int count, float slope) {
  fci->params.inbetween_count = count < kMinBlurSamples ? kMinBlurSamples : count;
  fci->params.blur_slope = clamp_float(slope, -1.0f, 1.0f);
}

}  // namespace

void flow_client_set_timeouts(int connect_ms, int silence_ms) {
  g_connect_timeout_ms = connect_ms > 0 ? connect_ms : kFlowConnectTimeoutMs;
  g_silence_timeout_ms = silence_ms > 0 ? silence_ms : 0;
}

int flow_client_silence_timeout_ms() {
  if (int ms = g_silence_timeout_ms.load(); ms > 0) return ms;
  char variable[kVariableStaticSize];
  const char* text = std::getenv(kFlowSilenceVariable);
  if (!text || !*text) text = get_variable_static(kFlowSilenceVariable, variable);
  if (text && *text) {
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    // A day at most: beyond that the wait is no longer a time-out.
    if (end != text && *end == '\0' && seconds > 0.0 && seconds <= 86400.0)
      return std::max(1, static_cast<int>(seconds * 1000.0));
  }
  return kFlowSilenceTimeoutMs;
}

bool flow_client_peer_closed(const flow_client_info* fci) {
  if (!fci || !fci->connected || fci->socket < 0) return false;
  pollfd p{fci->socket, POLLIN, 0};
  if (poll(&p, 1, 0) <= 0) return false;  // nothing pending: still open
  if (p.revents & (POLLERR | POLLNVAL)) return true;
  // Between requests the service sends nothing; a readable socket with no
  // byte to read is its end.
  char c;
  ssize_t n = recv(fci->socket, &c, 1, MSG_PEEK | MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

bool flow_client_closed_before_request(const flow_client_info* fci) {
  if (!fci || fci->connected || (fci->lost != kFlowLostClosed && fci->lost != ECONNRESET)) return false;
  switch (fci->errcode) {
    case FLOW_CANNOT_SEND_NEW_PAIR:
    case FLOW_CANNOT_SEND_FLOW_SETUP:
    case FLOW_CANNOT_SEND_ANALYZE:
    case FLOW_CANNOT_SEND_SET_FLOW_FIELD:
    case FLOW_CANNOT_SEND_GET_FLOW_FIELD:
    case FLOW_CANNOT_SEND_IN_BETWEEN:
    case FLOW_CANNOT_SEND_IN_BETWEEN_AT_VAL:
    case FLOW_CANNOT_SEND_MOTION_BLUR:
      return true;
    default:
      return false;
  }
}

const char* flow_client_lost_reason(const flow_client_info* fci) {
  if (!fci || fci->lost == 0) return nullptr;
  thread_local char text[64];
  switch (fci->lost) {
    case kFlowLostClosed: return "closed by the service";
    case ECONNRESET: return "connection reset";
    case EAGAIN:
      std::snprintf(text, sizeof text, "no answer for %g s", flow_client_silence_timeout_ms() / 1000.0);
      return text;
    default: return std::strerror(fci->lost);
  }
}

const char* flow_client_errcode_to_string(int code) {
  if (code >= 0 && code <= FLOW_CANNOT_OPEN_BUSY) return kErrorNames[code];
  if (code == FLOW_ABORT_REQUEST_DONE) return "FLOW_ABORT_REQUEST_DONE";
  return "FLOW_UNKNOWN_ERROR";
}

bool parse_server_spec(const char* text, char* host, int* port, int default_port) {
  if (!text || !host || !port) return false;
  const char* colon = std::strchr(text, ':');
  size_t host_len = colon ? static_cast<size_t>(colon - text) : std::strlen(text);
  if (host_len == 0 || host_len >= static_cast<size_t>(kFlowHostSize)) return false;
  std::memcpy(host, text, host_len);
  host[host_len] = '\0';

  long value = default_port > 0 ? default_port : kFlowDefaultPort;
  if (colon) {
    // Decimal digits only; a port beyond 16 bits cannot be reached anyway.
    const char* p = colon + 1;
    if (*p < '0' || *p > '9') return false;
    value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
      value = value * 10 + (*p - '0');
      if (value > 65535) return false;
    }
    if (*p != '\0') return false;
  }
  if (value < kFlowLowestPort || value > 65535) return false;
  *port = static_cast<int>(value);
  return true;
}

flow_client_info* flow_client_open(const char* server) {
  // Plain malloc: the plug-ins release the record with free().
  auto* fci = static_cast<flow_client_info*>(std::malloc(sizeof(flow_client_info)));
  if (!fci) {
    // No record, no connection: the frame that asked fails for memory, not
    // for a service that is not there.
    kx_note_out_of_memory(sizeof(flow_client_info));
    return nullptr;
  }
  std::memset(fci, 0, sizeof *fci);
  ofc_params_init(&fci->params);
  fci->socket = -1;

  char variable[kVariableStaticSize];
  const char* text = server;
  if (!text) {
    // A run's own server comes in the environment, before the home's
    // variables file, which a run must not change for others.
    text = std::getenv("FLOW_SERVER");
    if (!text || !*text) text = get_variable_static("FLOW_SERVER", variable);
  }
  if (!text) {
    fail(fci, FLOW_NO_SERVER_SPEC);
    return fci;
  }

  char host[kFlowHostSize];
  int port = 0;
  if (!parse_server_spec(text, host, &port, -1)) {
    fail(fci, FLOW_BAD_SERVER_SPEC);
    return fci;
  }

  fci->netio = new (std::nothrow) NetImageIo();
  if (!fci->netio || !fci->netio->init_check()) {
    if (!fci->netio) kx_note_out_of_memory(sizeof(NetImageIo));
    delete fci->netio;
    fci->netio = nullptr;
    fail(fci, FLOW_BAD_MEMORY);
    return fci;
  }
  // With a receive time-out on the socket a read ends in EAGAIN; the
  // restarting loops would wait on it again without end.
  fci->netio->set_restart(false);

  fci->socket = connect_bounded(fci->netio, host, port);
  if (fci->socket < 0) {
    drop_connection(fci);
    fail(fci, FLOW_CANNOT_CONNECT);
    return fci;
  }

  if (!send_block(fci, OFC_CMD_OPEN)) {
    drop_connection(fci);
    fail(fci, FLOW_CANNOT_OPEN_ERROR);
    return fci;
  }
  unsigned char second = 0;
  bool got_second = read_byte(fci, &second);
  if (got_second && second == REPLY_OK) {
    fci->connected = 1;
    if (read_ack(fci)) {
      const int silence_ms = flow_client_silence_timeout_ms();
      set_timeout(fci->socket, SO_RCVTIMEO, silence_ms);
      set_timeout(fci->socket, SO_SNDTIMEO, silence_ms);
      return fci;
    }
    drop_connection(fci);
    fail(fci, FLOW_CANNOT_OPEN_ERROR);
    return fci;
  }
  // A refusal followed by 'E' comes from a service with every slot taken;
  // a second refusal means the connection was already open.
  bool busy = got_second && read_ack(fci);
  drop_connection(fci);
  fail(fci, busy ? FLOW_CANNOT_OPEN_BUSY : FLOW_CANNOT_OPEN_ERROR);
  return fci;
}

bool flow_client_close(flow_client_info* fci) {
  return close_or_quit(fci, OFC_CMD_CLOSE, FLOW_CANNOT_CLOSE, FLOW_DID_NOT_EXEC_CLOSE);
}

bool flow_client_quit(flow_client_info* fci) {
  return close_or_quit(fci, OFC_CMD_QUIT, FLOW_CANNOT_QUIT, FLOW_DID_NOT_EXEC_QUIT);
}

bool read_ack(flow_client_info* fci) {
  if (!fci || !fci->netio) return false;
  unsigned char b = 0;
  return read_byte(fci, &b) && b == REPLY_OK;
}

unsigned char analyze_progress_loop(flow_client_info* fci) {
  if (!fci || !fci->netio) return POLL_FAILED;
  bool halted = false;
  // One poll a pyramid level and stage: the service sends 'G' when done.
  // Each round trip is bounded by the socket's reply time-out.
  for (;;) {
    unsigned char b = 0;
    if (!read_byte(fci, &b)) return POLL_FAILED;
    if (b == POLL_DONE) break;
    if (fci->cancel_callback && fci->cancel_data) fci->cancel_callback(fci->cancel, fci->cancel_data);
    if (!write_byte(fci, fci->cancel ? POLL_HALT : POLL_CONTINUE)) return POLL_FAILED;
    unsigned char echo = 0;
    if (!read_byte(fci, &echo)) return POLL_FAILED;
    if (echo == POLL_HALT) halted = true;
  }
  if (halted) {
    fci->cancel = 0;
    return POLL_HALT;
  }
  return POLL_DONE;
}

bool flow_client_new_pair(flow_client_info* fci, image_data* image1, image_data* image2) {
  if (!fci) return false;
  if (!image1 || !image2 || image1->width != image2->width || image1->height != image2->height ||
      image1->channels != image2->channels || image1->type != image2->type) {
    fail(fci, FLOW_CLIENT_BAD_ARGS);
    return false;
  }
  if (!usable(fci)) return false;
  if (!send_block(fci, OFC_CMD_NEW_PAIR)) {
    fail(fci, FLOW_CANNOT_SEND_NEW_PAIR);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, FLOW_NOT_IN_OPEN_STATE);
    return false;
  }
  if (!put_image(fci, image1) || !read_ack(fci)) {
    fail(fci, FLOW_IMAGE1_SEND_FAILED);
    return false;
  }
  if (!put_image(fci, image2) || !read_ack(fci)) {
    fail(fci, FLOW_IMAGE2_SEND_FAILED);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, FLOW_DID_NOT_EXEC_NEW_PAIR);
    return false;
  }
  return true;
}

bool flow_client_flow_setup(flow_client_info* fci) {
  if (!usable(fci)) return false;
  if (!send_block(fci, OFC_CMD_FLOW_SETUP)) {
    fail(fci, FLOW_CANNOT_SEND_FLOW_SETUP);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, FLOW_NOT_IN_HAVE_PAIR_STATE);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, FLOW_DID_NOT_EXEC_FLOW_SETUP);
    return false;
  }
  return true;
}

bool flow_client_analyze(flow_client_info* fci) {
  if (!usable(fci)) return false;
  if (!send_block(fci, OFC_CMD_ANALYZE)) {
    fail(fci, FLOW_CANNOT_SEND_ANALYZE);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, FLOW_NOT_IN_HAVE_FLOW_SETUP_STATE);
    return false;
  }
  unsigned char end = analyze_progress_loop(fci);
  fci->errcode = end == POLL_HALT ? FLOW_ABORT_REQUEST_DONE : FLOW_OK;
  if (!read_ack(fci)) {
    fail(fci, FLOW_DID_NOT_EXEC_ANALYZE);
    return false;
  }
  return true;
}

bool flow_client_set_flow_field(flow_client_info* fci, image_data* flows) {
  if (!fci) return false;
  if (!flows) {
    fail(fci, FLOW_CLIENT_BAD_ARGS);
    return false;
  }
  if (!usable(fci)) return false;
  if (!send_block(fci, OFC_CMD_SET_FLOWS)) {
    fail(fci, FLOW_CANNOT_SEND_SET_FLOW_FIELD);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, FLOW_NOT_IN_HAVE_FLOW_SETUP_STATE);
    return false;
  }
  if (!put_image(fci, flows)) {
    fail(fci, FLOW_DID_NOT_PUT_FLOW_FIELD);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, FLOW_SET_FLOW_FIELD_IMAGE_FAILED);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, FLOW_DID_NOT_EXEC_SET_FLOW_FIELD);
    return false;
  }
  return true;
}

constexpr OneImageCodes kGetFlowsCodes{FLOW_CANNOT_SEND_GET_FLOW_FIELD,
                                       FLOW_NOT_IN_HAVE_FLOW_FIELDS_STATE,
                                       FLOW_FLOW_FIELD_IMAGE_ALLOC_FAILED,
                                       0,
                                       FLOW_DID_NOT_GET_FLOW_FIELD,
                                       FLOW_DID_NOT_EXEC_GET_FLOW_FIELD};

image_data* flow_client_get_flow_field(flow_client_info* fci) {
  if (!usable(fci)) return nullptr;
  return one_image_request(fci, OFC_CMD_GET_FLOWS, kGetFlowsCodes);
}

bool flow_client_get_flow_field(flow_client_info* fci, image_data* into) {
  if (!can_receive_into(fci, into)) return false;
  return one_image_into(fci, OFC_CMD_GET_FLOWS, kGetFlowsCodes, into);
}

bool flow_client_do_inbetween(flow_client_info* fci, int count, flow_image_callback callback) {
  if (!fci) return false;
  if (count < 1 || !callback) {
    fail(fci, FLOW_CLIENT_BAD_ARGS);
    return false;
  }
  if (!usable(fci)) return false;
  fci->params.inbetween_count = count;
  if (!send_block(fci, OFC_CMD_IN_BETWEEN)) {
    fail(fci, FLOW_CANNOT_SEND_IN_BETWEEN);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, FLOW_NOT_IN_HAVE_FLOW_FIELDS_STATE);
    return false;
  }
  if (!read_ack(fci)) {
    fail(fci, FLOW_OUT_IMAGE_ALLOC_FAILED);
    return false;
  }
  for (int i = 0; i < count; ++i) {
    image_data* img = get_image(fci);
    if (!img) {
      fail(fci, FLOW_DID_NOT_GET_IN_BETWEEN);
      return false;
    }
    callback(img, i);
    image_data_delete(img);
  }
  if (!read_ack(fci)) {
    fail(fci, FLOW_DID_NOT_EXEC_IN_BETWEEN);
    return false;
  }
  return true;
}

bool flow_client_do_inbetween_at_val(flow_client_info* fci, float scale, float mix,
                                     flow_image_callback callback) {
  if (!fci) return false;
  if (!callback) {
    fail(fci, FLOW_CLIENT_BAD_ARGS);
    return false;
  }
  image_data* img = flow_client_do_inbetween_at_val(fci, scale, mix);
  if (!img) return false;
  callback(img, -1);
  image_data_delete(img);
  return true;
}

image_data* flow_client_do_inbetween_at_val(flow_client_info* fci, float scale, float mix) {
  if (!usable(fci)) return nullptr;
  set_at_val(fci, scale, mix);
  return one_image_request(fci, OFC_CMD_IN_BETWEEN_AT_VAL, kAtValCodes);
}

bool flow_client_do_inbetween_at_val_into(flow_client_info* fci, float scale, float mix,
                                          image_data* into) {
  if (!can_receive_into(fci, into)) return false;
  set_at_val(fci, scale, mix);
  return one_image_into(fci, OFC_CMD_IN_BETWEEN_AT_VAL, kAtValCodes, into);
}

bool flow_client_do_motion_blur(flow_client_info* fci, int count, float slope,
                                flow_image_callback callback) {
  if (!fci) return false;
  if (count < 1 || !callback) {
    fail(fci, FLOW_CLIENT_BAD_ARGS);
    return false;
  }
  image_data* img = flow_client_do_motion_blur(fci, count, slope);
  if (!img) return false;
  callback(img, -1);
  image_data_delete(img);
  return true;
}

image_data* flow_client_do_motion_blur(flow_client_info* fci, int count, float slope) {
  if (!fci) return nullptr;
  if (count < 1) {
    fail(fci, FLOW_CLIENT_BAD_ARGS);
    return nullptr;
  }
  if (!usable(fci)) return nullptr;
  set_blur(fci, count, slope);
  return one_image_request(fci, OFC_CMD_MOTION_BLUR, kBlurCodes);
}
