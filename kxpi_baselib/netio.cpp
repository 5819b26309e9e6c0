// Netio: sockets for the flow client and the optical-flow service.
//
// Two rules hold throughout, because plug-ins run inside the host's process:
// socket writes go through send() with MSG_NOSIGNAL, so a peer that vanishes
// gives an error result instead of a SIGPIPE that would take the host down;
// and every count that fills a buffer is bounded by that buffer, never by
// what the peer claims.
#include "kx_netio.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kx_env.h"
#include "kx_heap.h"
#include "kx_log.h"
#include "kx_text.h"
#include "kx_threads.h"

namespace {

// The wire form of put_int/put_float: a byte-order word, then the value, both
// in the sender's own order.
constexpr int kWireSize = 8;
// Reads as 1 only when sender and receiver share a byte order; otherwise it appears as 0x01000000.
constexpr int32_t kByteOrderWord = 1;

// Big writes pause this long after each chunk, to even out bursts on a busy
// local connection.
constexpr useconds_t kChunkPauseUs = 10;

constexpr int kHostsLineSize = 4096;
constexpr int kFormatAddressSize = 32;
constexpr int kSplitAddressSize = 72;

// Static result buffers of ping_string(), format_address() and split_address(). Each call
// overwrites the previous result, so callers must copy a text they want to keep.
char g_ping_text[Netio::kPingTextSize];
char g_format_address[kFormatAddressSize];
char g_split_address[kSplitAddressSize];

// A write on a socket must never raise SIGPIPE; a descriptor that is not a
// socket (a pipe or file handed in by a test or a tool) falls back to write().
ssize_t send_some(int fd, const char* data, size_t n) {
  ssize_t r = ::send(fd, data, n, MSG_NOSIGNAL);
  // ENOTSOCK means nothing was sent, so repeating the same bytes with write() can't duplicate
  // data.
  if (r < 0 && errno == ENOTSOCK) r = ::write(fd, data, n);
  return r;
}

// After EAGAIN on a descriptor someone made non-blocking, wait for it rather
// than spinning on the retry.
void wait_ready(int fd, short events) {
  // Waits without a time limit and reports nothing: if the descriptor has failed, poll() returns
  // too and the caller's next read or write meets the error.
  pollfd p{fd, events, 0};
  while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

bool parse_dotted(const char* text, in_addr* out) {
  in_addr_t a = inet_addr(text);
  if (a == INADDR_NONE) return false;
  out->s_addr = a;
  return true;
}

void reverse4(unsigned char* p) {
  unsigned char t = p[0];
  p[0] = p[3];
  p[3] = t;
  t = p[1];
  p[1] = p[2];
  p[2] = t;
}

// Reads the 8-byte wire form and leaves the value's four bytes in the
// receiver's order in out.
bool get_wire_value(Netio& io, int fd, unsigned char out[4]) {
  unsigned char wire[kWireSize];
  if (io.readn(fd, reinterpret_cast<char*>(wire), kWireSize) != kWireSize) return false;
  int32_t order;
  std::memcpy(&order, wire, 4);
  std::memcpy(out, wire + 4, 4);
  // The value 5 from a little-endian sender arrives as 05 00 00 00. A big-endian receiver sees an
  // order word other than 1 and reverses it to 00 00 00 05, which it reads as 5. Floats are turned
  // round the same way, which is why this works on bytes.
  if (order != kByteOrderWord) reverse4(out);
  return true;
}

// Order word and value leave in one buffer through one writen(), whose count must be the full 8
// bytes for success.
bool put_wire_value(Netio& io, int fd, const void* value) {
  unsigned char wire[kWireSize];
  std::memcpy(wire, &kByteOrderWord, 4);
  std::memcpy(wire + 4, value, 4);
  return io.writen(fd, reinterpret_cast<const char*>(wire), kWireSize) == kWireSize;
}

}  // namespace

Netio::Netio()
    : ready(true),
      client_addr{},
      server_addr{},
      peer_addr{},
      service_entry{},
      host_entry{},
      error{},
      restart(true),
      trace(false),
      peer_addr_len(0),
      service_store{},
      host_store{} {}

// Closes nothing: descriptors returned by the open and accept calls belong to the caller, who ends
// them with close_socket().
Netio::~Netio() {}

// Text beyond the size of error is cut. Successful calls don't clear the message, so it means
// something only right after a failure.
void Netio::set_error(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(error, sizeof error, fmt, ap);
  va_end(ap);
}

// Decides whether a failed call is repeated. With restart off, an interruption or an empty
// non-blocking descriptor ends the operation as an error.
bool Netio::retry(int err) const {
  return restart && (err == EINTR || err == EAGAIN || err == EWOULDBLOCK);
}

// Dotted address first; otherwise a name lookup whose entry is kept in the
// object (with its storage) for callers that want the official name.
bool Netio::resolve_host(const char* host, in_addr* out) {
  if (!host || !*host) return false;
  if (parse_dotted(host, out)) {
    // A dotted address has no official name, so the entry of an earlier lookup is cleared rather
    // than left to be mistaken for this host's.
    std::memset(&host_entry, 0, sizeof host_entry);
    return true;
  }
  hostent* found = nullptr;
  int herr = 0;
  // Only IPv4 answers with at least one address are accepted, and the first is used. The entry's
  // pointers lead into host_store, so the next lookup invalidates them.
  if (gethostbyname_r(host, &host_entry, host_store, sizeof host_store, &found, &herr) != 0 ||
      !found || found->h_addrtype != AF_INET || found->h_length != 4 || !found->h_addr_list ||
      !found->h_addr_list[0]) {
    std::memset(&host_entry, 0, sizeof host_entry);
    return false;
  }
  std::memcpy(&out->s_addr, found->h_addr_list[0], 4);
  return true;
}

// ---------------------------------------------------------------------------
// Stream transfer

int Netio::readn(int fd, char* buf, int n) {
  if (fd < 0 || !init_check()) return -1;
  if (n <= 0) return n == 0 ? 0 : -1;
  if (!buf) return -1;
  int remaining = n;
  while (remaining > 0) {
    int chunk = remaining < kChunkSize ? remaining : kChunkSize;
    ssize_t got = ::read(fd, buf + (n - remaining), chunk);
    if (got < 0) {
      int err = errno;
      if (!retry(err)) return -1;
      // After a signal the read can be repeated at once; only a descriptor without data needs the
      // wait.
      if (err != EINTR) wait_ready(fd, POLLIN);
      continue;
    }
    if (got == 0) break;  // the peer closed: a short count tells the caller
    remaining -= static_cast<int>(got);
  }
  return n - remaining;
}

// Returns n or -1, never a partial count. After -1 some bytes may already have gone out, so
// repeating the whole write could send them twice.
int Netio::writen(int fd, const char* data, int n) {
  if (fd < 0 || !init_check()) return -1;
  if (n <= 0) return n == 0 ? 0 : -1;
  if (!data) return -1;
  // Decided on the total size, so a large write pauses after every piece, even its short last one,
  // while small messages are never delayed.
  const bool pace = n >= kChunkSize;
  int remaining = n;
  while (remaining > 0) {
    int chunk = remaining < kChunkSize ? remaining : kChunkSize;
    ssize_t put = send_some(fd, data + (n - remaining), chunk);
    // A result of 0 makes no progress and is treated as failure, since looping on it might never
    // end.
    if (put <= 0) {
      int err = errno;
      if (put < 0 && retry(err)) {
        if (err != EINTR) wait_ready(fd, POLLOUT);
        continue;
      }
      return -1;
    }
    remaining -= static_cast<int>(put);
    if (pace) usleep(kChunkPauseUs);
  }
  return n;
}

// One successful read, returning whatever has arrived up to n bytes, unlike readn(), which waits
// for the full count. For n > 0, 0 means the peer closed.
int Netio::readb(int fd, char* buf, int n) {
  if (fd < 0 || !init_check() || !buf || n < 0) return -1;
  for (;;) {
    ssize_t got = ::read(fd, buf, n);
    if (got >= 0) return static_cast<int>(got);
    if (!retry(errno)) return -1;
  }
}

// One successful write, which may take fewer than n bytes; the caller must send the rest. Zero is
// a valid result only when nothing was asked for.
int Netio::writeb(int fd, const char* data, int n) {
  if (fd < 0 || !init_check() || !data || n < 0) return -1;
  for (;;) {
    ssize_t put = send_some(fd, data, n);
    if (put > 0 || (put == 0 && n == 0)) return static_cast<int>(put);
    if (put < 0 && retry(errno)) continue;
    return -1;
  }
}

// Reads a line of at most size - 1 characters and keeps its newline. It returns 0 if the stream
// ends before a character arrives and -1 on error.
int Netio::getstring(int fd, char* buf, int size) {
  if (fd < 0 || !init_check() || !buf) return -1;
  if (size < 1) return 1;  // no room even for the NUL
  // Counts one more than the characters stored so far, except that a newline isn't added. "ab\n"
  // therefore returns 3, its length, while "ab" followed by the end of the stream also returns 3,
  // its length plus the terminator.
  int result = 1;
  bool newline = false;
  while (result < size) {
    char c;
    // One byte at a time, so nothing beyond the newline is taken from the stream and a following
    // readn() starts at the right place.
    ssize_t got = ::read(fd, &c, 1);
    if (got < 0) {
      if (retry(errno)) continue;
      std::fprintf(stderr, "Error code = %d\n", errno);
      return -1;
    }
    if (got == 0) {
      if (result == 1) {
        buf[0] = '\0';
        return 0;
      }
      break;
    }
    buf[result - 1] = c;
    if (c == '\n') {
      newline = true;
      break;
    }
    ++result;
  }
  // A stored newline sits at result - 1 and was not counted; the NUL follows it.
  buf[newline ? result : result - 1] = '\0';
  if (trace) kx_notify(KX_TRACE, "Netio::getstring():\"%s\"\n", buf);
  return result;
}

int Netio::getstring_strip(int fd, char* buf, int size) {
  int result = getstring(fd, buf, size);
  // With size below 1, getstring() returns 1 without writing to buf, so strlen() mustn't run on
  // it. For "ab\n" the newline goes and the result drops from 3 to 2.
  if (result > 0 && size > 1) {
    size_t len = std::strlen(buf);
    if (len > 0 && buf[len - 1] == '\n') {
      buf[len - 1] = '\0';
      --result;
    }
  }
  return result;
}

// Sends the text without its terminator and without adding a newline, so a peer using getstring()
// needs one in s. Lengths beyond INT_MAX are refused because writen() counts in int.
int Netio::putstring(int fd, const char* s) {
  if (fd < 0 || !init_check() || !s) return -1;
  if (trace) kx_notify(KX_TRACE, "Netio::putstring():\"%s\"\n", s);
  size_t len = std::strlen(s);
  if (len > INT_MAX) return -1;
  int n = static_cast<int>(len);
  return writen(fd, s, n) == n ? n : -1;
}

int Netio::putstring_strip(int fd, const char* s) {
  if (fd < 0 || !init_check() || !s) return -1;
  if (trace) kx_notify(KX_TRACE, "Netio::putstring_strip():\"%s\"\n", s);
  size_t len = std::strlen(s);
  if (len > INT_MAX) return -1;
  // Finds where the trailing newlines begin. For "ab\n\n\n" len is 5 and body 2, so 3 bytes,
  // "ab\n", are sent. For "ab" both are 2 and no newline is added.
  size_t body = len;
  while (body > 0 && s[body - 1] == '\n') --body;
  // The first of the trailing newlines follows the body directly in s, so
  // the collapsed line is simply a shorter prefix of s.
  int n = static_cast<int>(body < len ? body + 1 : len);
  return writen(fd, s, n) == n ? n : -1;
}

// The value is copied into 32 bits first because the wire helper takes exactly four bytes from the
// pointer it is given.
bool Netio::put_int(int fd, int v) {
  if (fd < 0) return false;
  int32_t value = v;
  return put_wire_value(*this, fd, &value);
}

bool Netio::put_float(int fd, float v) {
  if (fd < 0) return false;
  static_assert(sizeof(float) == 4, "the wire carries IEEE single floats");
  return put_wire_value(*this, fd, &v);
}

// On failure *v is set to 0, so the return value is what tells a real zero from an error. A null v
// still consumes the 8 bytes, which skips a value.
bool Netio::get_int(int fd, int* v) {
  unsigned char bytes[4];
  bool ok = fd >= 0 && get_wire_value(*this, fd, bytes);
  int32_t value = 0;
  if (ok) std::memcpy(&value, bytes, 4);
  if (v) *v = value;
  return ok;
}

bool Netio::get_float(int fd, float* v) {
  unsigned char bytes[4];
  bool ok = fd >= 0 && get_wire_value(*this, fd, bytes);
  float value = 0.0f;
  if (ok) std::memcpy(&value, bytes, 4);
  if (v) *v = value;
  return ok;
}

// ---------------------------------------------------------------------------
// Datagrams

int Netio::read_from(int sock, char* buf, int size, unsigned* from) {
  if (sock < 0 || !init_check() || !buf || size <= 0) return -1;
  for (;;) {
    // Set up afresh for each attempt because recvfrom() uses len both as the room offered and as
    // the length it returns.
    sockaddr_in sender{};
    socklen_t len = sizeof sender;
    ssize_t got = ::recvfrom(sock, buf, size, 0, reinterpret_cast<sockaddr*>(&sender), &len);
    if (got >= 0) {
      if (from) *from = ntohl(sender.sin_addr.s_addr);
      return static_cast<int>(got);
    }
    if (!retry(errno)) return -1;
  }
}

// Takes address and port in host order and converts them here; only the low 16 bits of port are
// used. Empty datagrams are refused.
int Netio::write_to(int sock, const char* data, int n, unsigned addr, unsigned port) {
  if (sock < 0 || !init_check() || !data || n <= 0) return -1;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_addr.s_addr = htonl(addr);
  to.sin_port = htons(static_cast<uint16_t>(port));
  for (;;) {
    ssize_t put = ::sendto(sock, data, n, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                           sizeof to);
    if (put > 0) return static_cast<int>(put);
    if (put < 0 && retry(errno)) continue;
    return -1;
  }
}

// ---------------------------------------------------------------------------
// Sockets

int Netio::tcp_client_open(const char* host, const char* service, int port, int rcvbuf) {
  if (!init_check()) return -1;
  std::memset(&client_addr, 0, sizeof client_addr);
  client_addr.sin_family = AF_INET;

  if (service && *service) {
    servent* found = nullptr;
    if (getservbyname_r(service, "tcp", &service_entry, service_store, sizeof service_store,
                        &found) != 0 ||
        !found) {
      std::memset(&service_entry, 0, sizeof service_entry);
      set_error("Netio::tcp_client_open(): Unknown service: %s/tcp", service);
      return -1;
    }
    // s_port is already in network order, so only the caller's port goes through htons().
    client_addr.sin_port =
        port >= 1 ? htons(static_cast<uint16_t>(port)) : static_cast<in_port_t>(found->s_port);
  } else {
    if (port < 1) {
      set_error("Netio::tcp_client_open(): Must specify either service or port.");
      return -1;
    }
    client_addr.sin_port = htons(static_cast<uint16_t>(port));
  }

  if (!resolve_host(host, &client_addr.sin_addr)) {
    set_error("Netio::tcp_client_open(): Host %s unknown or invalid.", host ? host : "");
    return -1;
  }

  int sock;
  if (port < 0) {
    // rresvport() starts at this port, 1023, and searches downward for a free one; binding there
    // normally needs privilege.
    int local_port = IPPORT_RESERVED - 1;
    sock = rresvport(&local_port);
    if (sock < 0) {
      set_error("Netio::tcp_client_open(): Cannot get a reserved TCP port.");
      return -1;
    }
  } else {
    sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
      set_error("Netio::tcp_client_open(): Cannot create TCP socket.");
      return -1;
    }
  }
  // The receive buffer must be set before connecting, because TCP settles its window scaling
  // during the handshake. The 0 passed for the send buffer leaves that size unchanged.
  set_rcvbuf(sock, rcvbuf);
  set_sendbuf(sock, 0);

  int rc = ::connect(sock, reinterpret_cast<sockaddr*>(&client_addr), sizeof client_addr);
  if (rc < 0 && errno == EINTR && restart) {
    // An interrupted connect goes on in the background; wait for its outcome
    // instead of starting it again.
    pollfd p{sock, POLLOUT, 0};
    int w;
    while ((w = ::poll(&p, 1, -1)) < 0 && errno == EINTR) {
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    // Writable alone doesn't mean connected, since a refused connection also wakes poll(). Only a
    // pending error of 0 proves success.
    if (w > 0 && getsockopt(sock, SOL_SOCKET, SO_ERROR, &soerr, &len) == 0 && soerr == 0) rc = 0;
  }
  if (rc < 0) {
    set_error("Netio::tcp_client_open(): Cannot connect to server.");
    ::close(sock);
    return -1;
  }
  return sock;
}

// Returns a socket that is bound but not yet listening, so the caller must call listen() before
// tcp_server_accept(). Port 0 lets the system choose one.
int Netio::tcp_server_open(int port, const char* bind_address) {
  if (!init_check()) return -1;
  std::memset(&server_addr, 0, sizeof server_addr);
  server_addr.sin_family = AF_INET;
  server_addr.sin_port = htons(static_cast<uint16_t>(port));
  // With no address given, the socket is bound to the loopback address rather than to every
  // interface, so exposing it to the network takes an explicit choice.
  const char* where = bind_address && *bind_address ? bind_address : kNetioLoopback;
  if (!resolve_host(where, &server_addr.sin_addr)) {
    set_error("Netio::tcp_server_open(): Address %s unknown or invalid.", where);
    return -1;
  }
  int sock = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    set_error("Netio::tcp_server_open(): Cannot open stream socket.");
    return -1;
  }
  int on = 1;
  // Lets a restarted server bind its port while old connections still linger in TIME_WAIT.
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&server_addr), sizeof server_addr) < 0) {
    set_error("Netio::tcp_server_open(): Cannot bind socket to specified port. (%s)",
              std::strerror(errno));
    ::close(sock);
    return -1;
  }
  return sock;
}

int Netio::tcp_server_accept(int sock) {
  if (sock < 0 || !init_check()) return -1;
  for (;;) {
    // accept4() overwrites the length, so it is restored before every attempt. The peer's address
    // stays in the object for peer_is_loopback().
    peer_addr_len = sizeof peer_addr;
    int fd = ::accept4(sock, reinterpret_cast<sockaddr*>(&peer_addr), &peer_addr_len,
                       SOCK_CLOEXEC);
    if (fd >= 0) return fd;
    if (!retry(errno)) break;
  }
  set_error("Netio::tcp_server_accept(): Accept failed.");
  return -1;
}

bool Netio::peer_is_loopback() const {
  return peer_addr.sin_family == AF_INET && (ntohl(peer_addr.sin_addr.s_addr) >> 24) == 127;
}

int Netio::dgram_open(int port, const char* bind_address) {
  if (!init_check()) return -1;
  // A local address, so opening a datagram socket doesn't disturb the server_addr kept for the
  // stream server.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const char* where = bind_address && *bind_address ? bind_address : kNetioLoopback;
  if (!resolve_host(where, &addr.sin_addr)) {
    set_error("Netio::dgram_open(): Address %s unknown or invalid.", where);
    return -1;
  }
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    set_error("Netio::dgram_open(): Cannot open socket.");
    return -1;
  }
  int on = 1;
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  // Without this option the system refuses to send to a broadcast address.
  setsockopt(sock, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
  if (::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    set_error("Netio::dgram_open(): Cannot bind socket to specified port.");
    ::close(sock);
    return -1;
  }
  return sock;
}

namespace {

// Sets the size if it is positive, then returns what the system really uses; 0 or less only asks.
// Linux doubles the request for its own bookkeeping, so 65536 can come back as 131072, and it caps
// requests at a system limit.
int set_buffer_size(int sock, int option, int size) {
  if (sock < 0) return -1;
  if (size > 0 && setsockopt(sock, SOL_SOCKET, option, &size, sizeof size) < 0) return -1;
  int now = 0;
  socklen_t len = sizeof now;
  if (getsockopt(sock, SOL_SOCKET, option, &now, &len) < 0) return -1;
  return now;
}

}  // namespace

int Netio::set_sendbuf(int sock, int size) { return set_buffer_size(sock, SO_SNDBUF, size); }

int Netio::set_rcvbuf(int sock, int size) { return set_buffer_size(sock, SO_RCVBUF, size); }

// Returns 0 on success, -1 if fcntl() fails and 1 for a negative descriptor. The flags are read
// first so that only O_NONBLOCK changes.
int Netio::set_blocking(int fd, bool blocking) {
  if (fd < 0) return 1;
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return fcntl(fd, F_SETFL, flags);
}

int Netio::close_socket(int fd) {
  if (fd < 0) return -1;
  return ::close(fd);
}

// ---------------------------------------------------------------------------
// Waiting. poll() in place of select(): a host process may well hold more
// descriptors than an fd_set can name, and select() would write past it.

int Netio::wait_on_sockets(const int* socks, int n, int timeout) {
  if (!init_check()) return -1;
  if (!socks || n <= 0) {
    set_error("Netio::wait_on_sockets(): select failed (%d)", EINVAL);
    return -1;
  }
  pollfd stack_fds[32];
  // Up to 32 sockets need no allocation; only a longer list uses the heap and is freed at the end.
  pollfd* fds = n <= 32 ? stack_fds
                        : static_cast<pollfd*>(kx_malloc(sizeof(pollfd) * n, __FILE__, __LINE__));
  if (!fds) {
    set_error("Netio::wait_on_sockets(): select failed (%d)", ENOMEM);
    return -1;
  }
  int result = 0;
  for (int i = 0; i < n; ++i) {
    // poll() silently skips negative descriptors, which could turn a caller's mistake into an
    // endless wait, so they are rejected beforehand.
    if (socks[i] < 0) result = -1;
    fds[i] = pollfd{socks[i], POLLIN, 0};
  }
  if (result == 0) {
    // For 1500000 microseconds this gives 1 second and 500000000 nanoseconds.
    timespec limit{timeout / 1000000, static_cast<long>(timeout % 1000000) * 1000};
    int rc = ::ppoll(fds, n, timeout < 0 ? nullptr : &limit, nullptr);
    // Saved at once, before later calls can change errno.
    int err = errno;
    // ppoll() reports a closed descriptor as an event, not as a failure, so it is turned into an
    // EBADF error here.
    for (int i = 0; rc > 0 && i < n; ++i)
      if (fds[i].revents & POLLNVAL) rc = -1, err = EBADF;
    if (rc < 0) {
      set_error("Netio::wait_on_sockets(): select failed (%d)", err);
      result = -1;
    } else {
      unsigned mask = 0;
      // Sockets 0 and 2 being ready give 1 + 4 = 5. Bits repeat after 32 entries, so index 33
      // shares bit 1 with index 1.
      for (int i = 0; i < n; ++i)
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) mask |= 1u << (i % 32);
      result = static_cast<int>(mask);
    }
  } else {
    set_error("Netio::wait_on_sockets(): select failed (%d)", EBADF);
  }
  if (fds != stack_fds) kx_free(fds, __FILE__, __LINE__);
  return result;
}

// Waits without limit for a connection or a ping. The result is 1 for the listening socket, 2 for
// the ping socket and 3 for both; -1 means bad arguments or an interruption the caller asked to
// see, and -2 that polling failed.
int Netio::tcp_ping_or_connect(int listen_sock, int ping_sock, bool return_on_interrupt) {
  if (listen_sock < 0 || ping_sock < 0 || !init_check()) return -1;
  for (;;) {
    pollfd fds[2] = {{listen_sock, POLLIN, 0}, {ping_sock, POLLIN, 0}};
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR || errno == EAGAIN) {
        if (return_on_interrupt) return -1;
        continue;
      }
      return -2;
    }
    if ((fds[0].revents | fds[1].revents) & POLLNVAL) return -2;
    const short ready_events = POLLIN | POLLHUP | POLLERR;
    int bits = 0;
    if (fds[0].revents & ready_events) bits |= 1;
    if (fds[1].revents & ready_events) bits |= 2;
    if (bits) return bits;
  }
}

// ---------------------------------------------------------------------------
// Ping

bool Netio::send_ping(const char* host, unsigned short port, int timeout_ms, char* reply,
                      int reply_size) {
  if (!init_check()) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  if (!resolve_host(host, &to.sin_addr)) {
    set_error("Netio::send_ping(): Host %s unknown or invalid.", host ? host : "");
    return false;
  }
  int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (sock < 0) {
    set_error("Netio::send_ping(): Cannot open datagram socket.");
    return false;
  }
  bool ok = false;
  // A zero limit makes recvfrom() wait forever, so a timeout of 0 or less means no timeout. 2500
  // ms becomes 2 seconds and 500000 microseconds.
  timeval limit{};
  if (timeout_ms > 0) {
    limit.tv_sec = timeout_ms / 1000;
    limit.tv_usec = (timeout_ms % 1000) * 1000;
  }
  setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  local.sin_port = 0;
  // One byte more than is ever received, leaving room for the terminator even after a full-sized
  // answer.
  char answer[kPingReceiveSize + 1];
  if (::bind(sock, reinterpret_cast<sockaddr*>(&local), sizeof local) < 0) {
    set_error("Netio::send_ping(): Socket bind failed.");
  } else if (::sendto(sock, "ping", 4, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to),
                      sizeof to) != 4) {
    set_error("Netio::send_ping(): Send (sendto()) failed.");
  } else {
    ssize_t got = ::recvfrom(sock, answer, kPingReceiveSize, 0, nullptr, nullptr);
    if (got < 0) {
      set_error("Netio::send_ping(): Receive (recvfrom()) failed.");
    } else {
      answer[got] = '\0';
      // The answer is the peer's text: always hand it back terminated.
      if (reply && reply_size > 0) std::snprintf(reply, reply_size, "%s", answer);
      ok = true;
    }
  }
  ::close(sock);
  return ok;
}

// Takes one datagram, whatever its content, and answers its sender with text. Returns the bytes
// sent, -1 on failure, or 1 for a negative socket.
int Netio::handle_ping(int sock, const char* text) {
  if (sock < 0) return 1;
  if (!init_check()) return -1;
  char probe[kPingTextSize];
  sockaddr_in sender{};
  socklen_t len = sizeof sender;
  ssize_t got;
  // Repeats only after a signal. EAGAIN leaves the loop as an error, so a non-blocking socket with
  // nothing waiting doesn't hold up the caller.
  do {
    got = ::recvfrom(sock, probe, sizeof probe, 0, reinterpret_cast<sockaddr*>(&sender), &len);
  } while (got < 0 && retry(errno) && errno == EINTR);
  if (got < 0) {
    set_error("Netio::handle_ping(): Receive (recvfrom()) failed.");
    return -1;
  }
  // The answer is cut to fit the buffer and sent with its terminator: "up" goes out as 3 bytes,
  // and a null text as a single zero byte.
  size_t n = text ? strnlen(text, kPingTextSize - 1) : 0;
  char answer[kPingTextSize];
  if (n) std::memcpy(answer, text, n);
  answer[n] = '\0';
  return static_cast<int>(::sendto(sock, answer, n + 1, MSG_NOSIGNAL,
                                   reinterpret_cast<sockaddr*>(&sender), len));
}

// Builds the text a service can pass to handle_ping(). If system information is unavailable, the
// host and uptime part is left out.
char* Netio::ping_string(const char* name, const char* version) {
  if (!name) name = "";
  if (!version) version = "";
  kxmp_sysinfo* info = kxmp_get_sysinfo();
  if (info) {
    std::snprintf(g_ping_text, sizeof g_ping_text, "%s V%s on %s (up %d secs)", name, version,
                  info->text, info->uptime);
    // The information block is ours to free, and only after its text has been formatted into the
    // buffer.
    kx_free(info, __FILE__, __LINE__);
  } else {
    std::snprintf(g_ping_text, sizeof g_ping_text, "%s V%s", name, version);
  }
  return g_ping_text;
}

// ---------------------------------------------------------------------------
// Addresses

char* Netio::format_address(unsigned addr) {
  unsigned char b[4];
  std::memcpy(b, &addr, 4);  // network order: the first byte is the first number
  std::snprintf(g_format_address, sizeof g_format_address, "%3d.%3d.%3d.%3d", b[0], b[1], b[2],
                b[3]);
  return g_format_address;
}

// Splits "alpha:7000" into "alpha" and port 7000. Without a colon the port is -1, which differs
// from the 0 given for a port that isn't a number. The copy holds at most 71 characters, and a
// colon beyond them isn't seen.
char* Netio::split_address(const char* text, int& port) {
  port = -1;
  std::snprintf(g_split_address, sizeof g_split_address, "%s", text ? text : "");
  char* colon = std::strchr(g_split_address, ':');
  if (colon) {
    *colon = '\0';
    // strtol stops at the next colon; anything that is not a number gives 0.
    long v = std::strtol(colon + 1, nullptr, 10);
    // A long can be wider than int, so the value is clamped before the cast; the port isn't
    // checked against the valid range.
    if (v > INT_MAX) v = INT_MAX;
    if (v < INT_MIN) v = INT_MIN;
    port = static_cast<int>(v);
  }
  return g_split_address;
}

// Milliseconds from the wall clock: 10 s and 250000 µs give 10250. The value wraps at 2^32, about
// every 49.7 days, so compare ticks by unsigned subtraction. Setting the system clock shifts it.
unsigned Netio::tick_count() {
  timeval now{};
  gettimeofday(&now, nullptr);
  return static_cast<unsigned>(static_cast<unsigned long long>(now.tv_sec) * 1000u +
                               static_cast<unsigned long long>(now.tv_usec) / 1000u);
}

netio_host_info* Netio::read_local_hosts_file() {
  char path[4096];
  std::snprintf(path, sizeof path, "%s/etc/hosts", get_system_directory());
  return read_hosts_file(path);
}

// Collects the address and first name of each IPv4 row; further aliases are ignored. The caller
// owns the table and frees it with delete_netio_host_info(). Null means the file couldn't be
// opened or memory ran out, while a file without usable rows gives an empty table.
netio_host_info* Netio::read_hosts_file(const char* path) {
  if (!path) return nullptr;
  FILE* f = std::fopen(path, "r");
  if (!f) return nullptr;
  // Zeroed, so growth starts from null arrays and the table can be deleted at any point.
  auto* t = static_cast<netio_host_info*>(kx_calloc(1, sizeof(netio_host_info), __FILE__, __LINE__));
  if (!t) {
    std::fclose(f);
    return nullptr;
  }
  Netio io;
  char line[kHostsLineSize];
  char word[kHostsLineSize];
  char name[kHostsLineSize];
  while (get_line(f, line, sizeof line, false)) {
    if (!get_word(line, 1, word, sizeof word) || word[0] == '#') continue;
    in_addr ignored;
    if (!parse_dotted(word, &ignored)) continue;  // IPv6 rows and junk
    if (t->count == t->capacity) {
      int cap = t->capacity == 0 ? 2 : t->capacity * 2;
      auto** addrs = static_cast<char**>(
          kx_realloc(t->addrs, sizeof(char*) * cap, __FILE__, __LINE__));
      // Each grown array is stored immediately because its old block is gone. If the second one
      // fails, the table still holds valid pointers for the cleanup, and capacity rises only after
      // both have grown.
      if (addrs) t->addrs = addrs;
      auto** names = addrs ? static_cast<char**>(kx_realloc(t->names, sizeof(char*) * cap,
                                                            __FILE__, __LINE__))
                           : nullptr;
      if (names) t->names = names;
      if (!addrs || !names) {
        io.delete_netio_host_info(t);
        std::fclose(f);
        return nullptr;
      }
      t->capacity = cap;
    }
    bool has_name = get_word(line, 2, name, sizeof name) && name[0] != '#';
    t->addrs[t->count] = kx_strdup(word, __FILE__, __LINE__);
    t->names[t->count] = has_name ? kx_strdup(name, __FILE__, __LINE__) : nullptr;
    ++t->count;
  }
  std::fclose(f);
  return t;
}

// Frees the strings first, then the arrays holding them, then the table itself; null is accepted.
void Netio::delete_netio_host_info(netio_host_info* t) {
  if (!t) return;
  for (int i = 0; i < t->count; ++i) {
    if (t->addrs) kx_free(t->addrs[i], __FILE__, __LINE__);
    if (t->names) kx_free(t->names[i], __FILE__, __LINE__);
  }
  kx_free(t->addrs, __FILE__, __LINE__);
  kx_free(t->names, __FILE__, __LINE__);
  kx_free(t, __FILE__, __LINE__);
}
