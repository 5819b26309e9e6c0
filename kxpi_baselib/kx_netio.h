// Netio: the socket layer of the flow client and the optical-flow service.
// TCP client, server and accept, UDP datagrams and the ping probe, exact-count
// reads and writes, text lines, waits on several sockets, and the 8-byte wire
// form of integers and floats that carries its own byte-order word.
//
// The object owns no socket: every operation takes a descriptor, and the
// caller closes what it opened. The object keeps the last addresses, the last
// error text and two flags (restart, trace) that shape every loop.
#ifndef KX_NETIO_H
#define KX_NETIO_H

#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

// The hosts table of read_local_hosts_file; rows in file order.
struct netio_host_info {
  int count;       // rows in use
  char** addrs;    // dotted address text of each row (heap copy)
  char** names;    // first name of each row (heap copy), null when none
  int capacity;    // slots in both arrays
};

// Servers and datagram sockets bind here unless the caller names another
// address: the service is reached from the local machine only by default.
inline constexpr const char* kNetioLoopback = "127.0.0.1";

class Netio {
 public:
  static constexpr int kChunkSize = 65536;      // largest single read or write
  static constexpr int kPingTextSize = 768;     // ping reply, NUL included
  static constexpr int kPingReceiveSize = 128;  // what send_ping takes back
  static constexpr int kErrorSize = 256;

  Netio();
  virtual ~Netio();

  void set_restart(bool on) { restart = on; }
  void set_trace(bool on) { trace = on; }
  bool init_check() const { return ready; }
  const char* tcp_error() const { return error; }

  // Stream transfer.
  int readn(int fd, char* buf, int n);
  int writen(int fd, const char* data, int n);
  int readb(int fd, char* buf, int n);
  int writeb(int fd, const char* data, int n);
  int getstring(int fd, char* buf, int size);
  int getstring_strip(int fd, char* buf, int size);
  int putstring(int fd, const char* s);
  int putstring_strip(int fd, const char* s);
  bool put_int(int fd, int v);
  bool put_float(int fd, float v);
  bool get_int(int fd, int* v);
  bool get_float(int fd, float* v);

  // Datagrams; addresses and ports in host byte order.
  int read_from(int sock, char* buf, int size, unsigned* from);
  int write_to(int sock, const char* data, int n, unsigned addr, unsigned port);

  // Sockets. bind_address is a dotted address or a host name; null or empty
  // means the loopback address, "0.0.0.0" every interface.
  int tcp_client_open(const char* host, const char* service, int port, int rcvbuf);
  int tcp_server_open(int port, const char* bind_address = kNetioLoopback);
  int tcp_server_accept(int sock);
  int dgram_open(int port, const char* bind_address = kNetioLoopback);
  int set_sendbuf(int sock, int size);
  int set_rcvbuf(int sock, int size);
  int set_blocking(int fd, bool blocking);
  int close_socket(int fd);

  // Waiting.
  int wait_on_sockets(const int* socks, int n, int timeout);
  int tcp_ping_or_connect(int listen_sock, int ping_sock, bool return_on_interrupt);

  // Ping. send_ping waits timeout_ms for the answer (0 or less: no limit)
  // and always leaves reply terminated.
  bool send_ping(const char* host, unsigned short port, int timeout_ms, char* reply,
                 int reply_size);
  int handle_ping(int sock, const char* text);
  char* ping_string(const char* name, const char* version);

  // Addresses.
  char* format_address(unsigned addr);
  char* split_address(const char* text, int& port);
  unsigned tick_count();
  netio_host_info* read_local_hosts_file();
  void delete_netio_host_info(netio_host_info* t);

  // The hosts-file reader on a file of the caller's choosing.
  static netio_host_info* read_hosts_file(const char* path);

  // Addresses of the last connect, bind and accept.
  const sockaddr_in& client_address() const { return client_addr; }
  const sockaddr_in& server_address() const { return server_addr; }
  const sockaddr_in& peer_address() const { return peer_addr; }
  // True when the last accepted peer came from 127.0.0.0/8.
  bool peer_is_loopback() const;

 protected:
  bool ready;
  sockaddr_in client_addr;
  sockaddr_in server_addr;
  sockaddr_in peer_addr;
  servent service_entry;  // last service looked up; pointers into service_store
  hostent host_entry;     // last host resolved; name null for a dotted address
  char error[kErrorSize];
  bool restart;
  bool trace;
  socklen_t peer_addr_len;

 private:
  void set_error(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  bool resolve_host(const char* host, in_addr* out);
  bool retry(int err) const;

  // Storage the entry copies point into, so they stay valid with the object.
  char service_store[1024];
  char host_store[4096];
};

#endif  // KX_NETIO_H
