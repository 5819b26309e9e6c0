// orvisk: the optical-flow service of the flow-driven plug-ins.
//
// Start-up (options, daemon, log, sockets, banner), then one loop on the
// main thread that answers pings on the UDP socket, accepts connections and
// gives each one whose first request block has arrived one of ten slots
// with a detached work thread; the eleventh client is refused on the spot.
// Nothing in that loop waits for a peer, so connections that never speak
// hold no slot and never hold up a ping. The service listens on the
// loopback address unless "-a" names another, and keeps nothing between
// connections.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <new>

#include "kx_env.h"
#include "kx_heap.h"
#include "kx_log.h"
#include "kx_threads.h"
#include "net_image_io.h"
#include "orvisk_commands.h"

namespace {

constexpr const char* kServiceName = "Brenvik Orvisk Service";
constexpr const char* kServiceVersion = "2.0";
constexpr const char* kBanner = "Brenvik Orvisk Service V2.0";
constexpr const char* kLogName = "Orvisk";
constexpr int kDefaultPort = 9603;
constexpr int kMinPort = 7000;
constexpr int kMaxPort = 65535;  // a larger number would wrap in the 16-bit field
constexpr int kSlots = 10;
// Connections the kernel may queue before the accept loop takes them. Ten
// plug-ins starting a render at once connect in a burst; a queue shorter
// than the burst drops connects, which the system retries only a second
// later.
constexpr int kListenBacklog = 64;
// A whole frame pair can be in flight while the work thread still answers.
constexpr int kReceiveBuffer = 16777216;
// The socket failures of start-up; the system reports it as 231.
constexpr int kSocketFailureStatus = 999;
constexpr int kDefaultDebugLevel = 2;
constexpr int kMaxDebugLevel = 5;
constexpr int kTraceLevel = 4;  // socket tracing above this
// The log is rotated (ten older copies kept) once it passes this size while
// the service runs: a day of debug-level lines from a busy service, and the
// bound on what any stream of requests can make the log take.
constexpr long long kLogRotateBytes = 16LL * 1024 * 1024;
// Accepted connections whose first request block has not arrived yet are
// held by the accept loop, not by a slot. Beyond this many the one waiting
// longest is closed: a real client sends its block the moment it connects.
constexpr int kMaxWaiting = 64;
constexpr long long kMiB = 1048576;

// Service globals: one set per process.
bool g_daemon = true;
int g_exit_status = 0;
int g_exit_called = 0;
int g_debug_level = kDefaultDebugLevel;
int g_port = kDefaultPort;
const char* g_bind_address = kNetioLoopback;
int g_transfer_timeout = -1;  // -1: the command loop's default
int g_idle_limit = -1;        // -1: the command loop's default
long long g_image_budget_mib = kDefaultImageBudgetMiB;
int g_tcp_sock = -1;
int g_udp_sock = -1;
NetImageIo* g_netio = nullptr;
int g_pid = 0;
void* g_slot_mutex = nullptr;
conn_info* g_slots[kSlots];
// Records of work threads cancelled at shutdown. They stay allocated and
// listed here: a cancelled thread stops only at its next blocking call and
// may still be using its record until then.
conn_info* g_retired[kSlots];
// Standard error as the program was started with it: the log takes fd 2
// over, but whoever started the service must still see why it did not start.
int g_user_stderr = -1;
// A daemon's write end of the pipe its starting process waits on: one byte,
// the start-up's status, once the sockets are bound or the start failed.
int g_ready_fd = -1;
time_t g_started = 0;

void set_defaults() {
  g_daemon = true;
  g_exit_status = 0;
  g_exit_called = 0;
  g_debug_level = kDefaultDebugLevel;
  g_port = kDefaultPort;
  g_bind_address = kNetioLoopback;
  g_transfer_timeout = -1;
  g_idle_limit = -1;
  g_image_budget_mib = kDefaultImageBudgetMiB;
  g_tcp_sock = -1;
  g_udp_sock = -1;
  g_netio = nullptr;
  g_pid = static_cast<int>(getpid());
  for (int i = 0; i < kSlots; ++i) g_slots[i] = g_retired[i] = nullptr;
}

void server_exit(int status);

// The usage, each line through `line`: the log and standard error after a
// bad option, standard output for -h.
template <class Line>
void each_usage_line(Line line) {
  char port[96];
  snprintf(port, sizeof port, "  -p <port>: Set TCP/IP port to use, 7000 to 65535 (default:%d)\n",
           kDefaultPort);
  char limits[640];
  snprintf(limits, sizeof limits,
           "  -t <seconds>: Give up an image not received whole, or a reply not taken, in\n"
           "              this long, an image getting more by its size (default:%d,\n"
           "              0: never); a request block, and a new connection's first one,\n"
           "              is given up after %d secs (or -t, if shorter)\n"
           "  -i <seconds>: Close an opened connection idle this long (default:%d, 0: never)\n"
           "  -m <MiB>: Memory budget for the images and flows of all connections together;\n"
           "            a frame pair that would pass it is refused (default:%lld)\n",
           kDefaultTransferTimeoutSecs, kBlockDeadlineSecs, kDefaultIdleLimitSecs,
           kDefaultImageBudgetMiB);
  char log[320];
  snprintf(log, sizeof log,
           "The log is $KX_HOME_DIR/Logs/Orvisk.log (KX_HOME_DIR defaults to /usr/local/Brenvik),\n"
           "rotated once a start has bound its port and past %lld MiB, ten older copies kept.\n",
           kLogRotateBytes / kMiB);
  const char* const lines[] = {
      "Usage: orvisk [-install] [-remove] [-noservice] [-p <port>] [-d <debuglevel>]\n",
      "              [-a <address>] [-t <seconds>] [-i <seconds>] [-m <MiB>] [-h]\n",
      port,
      "  -d <debuglevel>: Set debug level. 0:none 1:error 2:warn 3:info 4:debug 5:trace\n",
      "  -install: Install as a Win32 service on Win32 machines (ignored otherwise)\n",
      "  -remove: Remove as a Win32 service on Win32 machines (ignored otherwise)\n",
      "            Here either says it is ignored and exits 0; no service is started.\n",
      "  -noservice: Stay in the foreground (no daemon): banner and 'listening' line on\n"
      "              standard output; Ctrl-C, SIGTERM, SIGHUP or SIGQUIT stops the service\n",
      "  -a <address>: Listen on this address instead of 127.0.0.1 (0.0.0.0: every interface)\n",
      limits,
      "  -h, --help: Print this text and exit\n",
      "Without -noservice the service detaches as a daemon once its port is bound; the\n"
      "starting command fails with the service's own status when it cannot bind.\n",
      log,
  };
  for (const char* l : lines) line(l);
}

void print_usage() {
  each_usage_line([](const char* l) { kx_notify(KX_ERROR, "%s", l); });
}

// A start-up problem for whoever started the service, beside the log line.
void tell_user(const char* text) {
  if (g_user_stderr < 0) return;
  char line[512];
  const int n = snprintf(line, sizeof line, "orvisk: %s\n", text);
  if (n > 0) {
    ssize_t w = write(g_user_stderr, line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
    (void)w;
  }
}
// A decimal number, or INT_MIN for text that is not one.
int read_number(const char* text) {
  char* end = nullptr;
  errno = 0;
  const long v = strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < INT_MIN + 1L || v > INT_MAX) return INT_MIN;
  return static_cast<int>(v);
}

// The options that take a number, with the range of their values.
struct number_option {
  const char* name;
  const char* unit;
  int least;
  int most;
};
constexpr number_option kNumberOptions[] = {
    {"-p", "port", kMinPort, kMaxPort},
    {"-d", "debuglevel", 0, kMaxDebugLevel},
    {"-t", "seconds", 0, INT_MAX},
    {"-i", "seconds", 0, INT_MAX},
    {"-m", "MiB", 1, INT_MAX},
};

// False, after saying why, when the value is not a number in the option's
// range.
bool number_in_range(const char* opt, const char* value) {
  for (const number_option& o : kNumberOptions) {
    if (strcasecmp(opt, o.name) != 0) continue;
    const int v = read_number(value);
    if (v != INT_MIN && v >= o.least && v <= o.most) return true;
    char range[40];
    if (o.most == INT_MAX)
      snprintf(range, sizeof range, "%d or more", o.least);
    else
      snprintf(range, sizeof range, "%d to %d", o.least, o.most);
    kx_notify(KX_ERROR, "Bad value for %s (%s): %s (%s)\n", o.name, o.unit, value, range);
    return false;
  }
  return true;
}

// False, after saying why, when -a's value names no IPv4 address: a typing
// error is the command line's fault, not a port the service could not bind.
bool address_known(const char* value) {
  addrinfo hints{};
  hints.ai_family = AF_INET;
  addrinfo* found = nullptr;
  if (*value && getaddrinfo(value, nullptr, &hints, &found) == 0) {
    freeaddrinfo(found);
    return true;
  }
  kx_notify(KX_ERROR, "Bad value for -a (address): %s (an IPv4 address or a host name)\n", value);
  return false;
}

// Run twice: the first pass (second = false) before the log is opened, the
// second after. Both stop on the same arguments; the first checks every
// value, so the second only takes them.
bool parse_options(int argc, char** argv, bool second) {
  for (int i = 1; i < argc; ++i) {
    const char* opt = argv[i];
    const bool takes_value = !strcasecmp(opt, "-p") || !strcasecmp(opt, "-d") ||
                             !strcasecmp(opt, "-a") || !strcasecmp(opt, "-t") ||
                             !strcasecmp(opt, "-i") || !strcasecmp(opt, "-m");
    if (takes_value) {
      if (i + 1 >= argc) {
        if (!strcasecmp(opt, "-p"))
          kx_notify(KX_ERROR, "Missing argument to -p (port) option.\n");
        else if (!strcasecmp(opt, "-d"))
          kx_notify(KX_ERROR, "Missing argument to -d (debuglevel) option.\n");
        else if (!strcasecmp(opt, "-a"))
          kx_notify(KX_ERROR, "Missing argument to -a (address) option.\n");
        else if (!strcasecmp(opt, "-m"))
          kx_notify(KX_ERROR, "Missing argument to -m (MiB) option.\n");
        else
          kx_notify(KX_ERROR, "Missing argument to %s (seconds) option.\n", opt);
        return false;
      }
      const char* value = argv[++i];
      if (!second) {
        if (!(strcasecmp(opt, "-a") ? number_in_range(opt, value) : address_known(value))) {
          print_usage();
          return false;
        }
        continue;
      }
      if (!strcasecmp(opt, "-p")) {
        g_port = read_number(value);
      } else if (!strcasecmp(opt, "-d")) {
        g_debug_level = read_number(value);
        kx_notify_setlevel(g_debug_level);
      } else if (!strcasecmp(opt, "-a")) {
        g_bind_address = value;
      } else if (!strcasecmp(opt, "-i")) {
        g_idle_limit = read_number(value);
      } else if (!strcasecmp(opt, "-m")) {
        g_image_budget_mib = read_number(value);
      } else {
        g_transfer_timeout = read_number(value);
      }
    } else if (!strcasecmp(opt, "-install") || !strcasecmp(opt, "-remove")) {
      if (second) continue;
      g_daemon = false;
      printf(!strcasecmp(opt, "-install")
                 ? "Request to install %s as a service ignored (not Win32 platform).\n"
                 : "Request to remove %s as a service ignored (not Win32 platform).\n",
             kLogName);
      fflush(stdout);
      server_exit(0);
    } else if (!strcasecmp(opt, "-noservice")) {
      if (!second) g_daemon = false;
    } else if (!strcasecmp(opt, "-h") || !strcasecmp(opt, "--help") || !strcasecmp(opt, "-help")) {
      if (second) continue;
      each_usage_line([](const char* l) { fputs(l, stdout); });
      fflush(stdout);
      exit(0);
    } else {
      kx_notify(KX_ERROR, "Unknown command line option: %s\n", opt);
      print_usage();
      return false;
    }
  }
  return true;
}

void server_cleanup() {
  kx_notify(KX_DEBUG, "Cleaning up server.\n");
  kxmp_get_mutex(g_slot_mutex);
  const int self = kxmp_threadid();
  for (int i = 0; i < kSlots; ++i) {
    conn_info* c = g_slots[i];
    if (!c) continue;
    g_slots[i] = nullptr;
    if (c->thread_id >= 0 && c->thread_id != self) {
      // The thread leaves the table here. Work threads never act on
      // cancellation (a thread unwound inside a socket read can leave
      // state half-done); shutting the socket down wakes a thread blocked
      // on its client instead, and the process ends right after.
      kxmp_kill_thread(c->thread_id);
      shutdown(c->sock, SHUT_RDWR);
      g_retired[i] = c;
    } else {
      delete_connection_data(c);
      free_conn_info(c);
    }
  }
  kxmp_release_mutex(g_slot_mutex);
  if (g_udp_sock >= 0) {
    close(g_udp_sock);
    g_udp_sock = -1;
  }
  if (g_tcp_sock >= 0) {
    close(g_tcp_sock);
    g_tcp_sock = -1;
  }
}

void server_exit(int status) {
  kx_notify(KX_DEBUG, "Entered server_exit(%d). exit_called=%d\n", status, g_exit_called);
  if (g_exit_called) {
    kx_notify(KX_DEBUG, "Returning from server_exit(%d), exit_called=%d\n", status, g_exit_called);
    return;
  }
  g_exit_called = 1;
  if (g_ready_fd >= 0) {
    // The starting process waits on this byte: the low byte of the status, as
    // the system would report it.
    const unsigned char byte = static_cast<unsigned char>(status & 0xff);
    ssize_t w = write(g_ready_fd, &byte, 1);
    (void)w;
    close(g_ready_fd);
    g_ready_fd = -1;
  }
  server_cleanup();
  kx_notify(KX_DEBUG, "Done server_cleanup()\n");
  g_exit_status = status;
  exit_wait(status);
}

void ignore_exit(void*) {}

void socket_failure(const char* text) {
  kx_notify(KX_ERROR, "%s\n", text);
  const char* why = g_netio ? g_netio->tcp_error() : "";
  kx_notify(KX_ERROR, "Last network error was: %s\n", why);
  // The log may be a running service's: say whose lines these are.
  kx_notify(KX_ERROR, "Not started (pid %d, %s port %d).\n", g_pid, g_bind_address, g_port);
  char line[400];
  snprintf(line, sizeof line, "%s (%s port %d)%s%s", text, g_bind_address, g_port, why && *why ? ": " : "",
           why ? why : "");
  tell_user(line);
  server_exit(kSocketFailureStatus);
}

// SIGTERM, SIGINT, SIGHUP and SIGQUIT are the ordinary ways to stop the
// service (a kill, Ctrl-C, the terminal going away, Ctrl-\): they are taken
// by a thread of their own (blocked everywhere else), so the stop runs the
// server exit in ordinary thread context: connections closed, sockets
// closed, status 0, and no alarm in the log.
void* wait_for_stop(void* arg) {
  sigset_t* set = static_cast<sigset_t*>(arg);
  int sig = 0;
  while (sigwait(set, &sig) != 0) {
  }
  kx_notify(KX_INFO, "Stopping on signal %d.\n", sig);
  server_exit(0);
  return nullptr;
}

// False when the thread cannot be started: the signals are then left as
// they were, so that a stop still ends the process, and the service does
// not start (it could not start a connection's work thread either).
bool take_stop_signals() {
  static sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(&set, sig);
  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set, &before);
  pthread_t thread;
  const int rc = pthread_create(&thread, nullptr, wait_for_stop, &set);
  if (rc == 0) {
    pthread_detach(thread);
    return true;
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  char text[160];
  snprintf(text, sizeof text, "cannot start the thread that takes the stop signals (%s)",
           strerror(rc));
  kx_notify(KX_ERROR, "Failed: %s.\n", text);
  tell_user(text);
  return false;
}

// The ping's "up" time is this service's, not the machine's.
char* ping_text() {
  static char text[256];
  const long up = static_cast<long>(time(nullptr) - g_started);
  kxmp_sysinfo* info = kxmp_get_sysinfo();
  if (info) {
    snprintf(text, sizeof text, "%s V%s on %s (up %ld secs)", kServiceName, kServiceVersion, info->text, up);
    kx_free(info, __FILE__, __LINE__);
  } else {
    snprintf(text, sizeof text, "%s V%s", kServiceName, kServiceVersion);
  }
  return text;
}

bool InitService(int argc, char** argv) {
  // Appended to, not rotated, until the port is bound: a start that fails
  // (the port taken by a running service) must not push that service's log
  // aside, only add its reasons at the end.
  char log_name[] = "Orvisk";
  open_log_append(log_name);
  register_exit_handler(ignore_exit, nullptr);
  // A log past a file-size limit loses lines (the write fails with EFBIG)
  // instead of killing the service.
  signal(SIGXFSZ, SIG_IGN);
  if (!take_stop_signals()) server_exit(1);
  kxmp_schedule_normal();
  if (!parse_options(argc, argv, true)) {
    tell_user("bad command line (see the log)");
    server_exit(1);
  }
  orvisk_set_transfer_timeout(g_transfer_timeout);
  if (g_idle_limit >= 0) orvisk_set_idle_limit(g_idle_limit);
  orvisk_set_image_budget(g_image_budget_mib * kMiB);

  g_netio = new (std::nothrow) NetImageIo();
  if (!g_netio) {
    kx_notify(KX_ERROR, "Failed to create network i/o (Netio) object.\n");
    kx_notify(KX_ERROR, "Giving up.\n");
    tell_user("cannot create the network object");
    server_exit(3);
    return false;
  }
  g_netio->set_trace(g_debug_level > kTraceLevel);

  g_tcp_sock = g_netio->tcp_server_open(g_port, g_bind_address);
  if (g_tcp_sock < 0) {
    socket_failure("Failed to open service socket on port.");
    return false;
  }
  g_udp_sock = g_netio->dgram_open(g_port, g_bind_address);
  if (g_udp_sock < 0) {
    socket_failure("Failed to open ping response socket on port.");
    return false;
  }
  g_netio->set_blocking(g_tcp_sock, false);
  g_netio->set_rcvbuf(g_tcp_sock, kReceiveBuffer);
  int sendbuf = 0;
  socklen_t len = sizeof sendbuf;
  getsockopt(g_tcp_sock, SOL_SOCKET, SO_SNDBUF, &sendbuf, &len);
  if (listen(g_tcp_sock, kListenBacklog) != 0) {
    socket_failure("Failed to open service socket on port.");
    return false;
  }
  // The port is ours: this run's log starts here.
  rotate_log();
  kx_notify_set_rotation(kLogRotateBytes, rotate_log);
  char title[64];
  char date[] = __DATE__;
  char time[] = __TIME__;
  snprintf(title, sizeof title, "%s", kBanner);
  startup_info(title, date, time);
  fflush(stdout);
  if (kxmp_sysinfo* info = kxmp_get_sysinfo()) {
    kx_notify(KX_INFO, "OS: %s\n", info->text);
    kx_notify(KX_INFO, "Uptime: %d secs.\n", info->uptime);
    kx_free(info, __FILE__, __LINE__);
  }
  kx_notify(KX_INFO, "Listening on %s port %d (pid %d).\n", g_bind_address, g_port, g_pid);
  if (!g_daemon) {
    printf("orvisk: listening on %s port %d (pid %d)\n", g_bind_address, g_port, g_pid);
    fflush(stdout);
  }
  if (g_ready_fd >= 0) {
    const unsigned char ok = 0;
    ssize_t w = write(g_ready_fd, &ok, 1);
    (void)w;
    close(g_ready_fd);
    g_ready_fd = -1;
  }
  // The starting terminal is no longer ours to write to.
  if (g_user_stderr >= 0 && g_daemon) {
    close(g_user_stderr);
    g_user_stderr = -1;
  }
  return true;
}

// Accepted connections whose first request block has not arrived whole,
// oldest first, with the time by which it must.
struct waiting_conn {
  int sock;
  double deadline;  // net_clock; 0: none
};
waiting_conn g_waiting[kMaxWaiting];
int g_nwaiting = 0;
// The accept loop's complaints, counted when they repeat.
complaint_tally g_accept_complaints;

void stop_waiting(int i) {
  for (int k = i + 1; k < g_nwaiting; ++k) g_waiting[k - 1] = g_waiting[k];
  --g_nwaiting;
}

void start_waiting(int sock) {
  // Replies are a short header followed by the pixels; without this each
  // image would wait for the client's delayed acknowledgement.
  const int on = 1;
  setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // Readable only once a whole block is there (or the peer has closed), so
  // a block trickled in byte by byte does not wake the loop for each byte.
  const int whole_block = kOfcParamsSize;
  setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &whole_block, sizeof whole_block);
  if (g_nwaiting == kMaxWaiting) {
    complain(&g_accept_complaints,
             "Too many connections waiting for their first request; closing the oldest.\n");
    close(g_waiting[0].sock);
    stop_waiting(0);
  }
  const int limit = orvisk_block_deadline_secs();
  g_waiting[g_nwaiting++] = waiting_conn{sock, limit > 0 ? net_clock() + limit : 0.0};
}

// What the waiting connection at index i has sent, by what poll said of it:
// 1 a whole block, -1 nothing usable (it closed or failed before a whole
// block, which it can no longer send), 0 not yet a whole block.
int first_block_state(int i, short revents) {
  if (!revents) return 0;
  char peek[kOfcParamsSize];
  const ssize_t got = recv(g_waiting[i].sock, peek, sizeof peek, MSG_PEEK | MSG_DONTWAIT);
  if (got >= kOfcParamsSize) return 1;
  if (got == 0 || (revents & (POLLRDHUP | POLLHUP | POLLERR))) return -1;
  if (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return -1;
  return 0;
}

// A connection whose first request block has arrived whole, or -1 when the
// wait failed. Meanwhile pings are answered, connections accepted and those
// whose first block is overdue closed; nothing here waits for a peer.
int wait_for_connection() {
  for (;;) {
    pollfd fds[2 + kMaxWaiting];
    fds[0] = pollfd{g_tcp_sock, POLLIN, 0};
    fds[1] = pollfd{g_udp_sock, POLLIN, 0};
    double next_deadline = 0.0;
    for (int i = 0; i < g_nwaiting; ++i) {
      fds[2 + i] = pollfd{g_waiting[i].sock, POLLIN | POLLRDHUP, 0};
      const double d = g_waiting[i].deadline;
      if (d > 0.0 && (next_deadline == 0.0 || d < next_deadline)) next_deadline = d;
    }
    const int polled = g_nwaiting;
    int wait_ms = -1;
    if (next_deadline > 0.0) {
      const double left = next_deadline - net_clock();
      wait_ms = left > 0.0 ? static_cast<int>(left * 1000.0) + 1 : 0;
    }
    if (poll(fds, static_cast<nfds_t>(2 + polled), wait_ms) < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (!g_exit_called) kx_notify(KX_ERROR, "Failed to wait for connection request.\n");
      return -1;
    }
    if ((fds[0].revents | fds[1].revents) & POLLNVAL) {
      if (!g_exit_called) kx_notify(KX_ERROR, "Failed to wait for connection request.\n");
      return -1;
    }
    const short ready = POLLIN | POLLHUP | POLLERR;
    if (fds[1].revents & ready) g_netio->handle_ping(g_udp_sock, ping_text());
    int arrived = -1;
    const double now = net_clock();
    for (int i = polled - 1; i >= 0; --i) {
      const int state = first_block_state(i, fds[2 + i].revents);
      if (state == 1 && arrived < 0) {
        arrived = g_waiting[i].sock;
        stop_waiting(i);
      } else if (state < 0) {
        close(g_waiting[i].sock);
        stop_waiting(i);
      } else if (state == 0 && g_waiting[i].deadline > 0.0 && now >= g_waiting[i].deadline) {
        char text[120];
        snprintf(text, sizeof text,
                 "Connection sent no request within %d secs of being accepted; closing it.\n",
                 orvisk_block_deadline_secs());
        complain(&g_accept_complaints, text);
        close(g_waiting[i].sock);
        stop_waiting(i);
      }
    }
    // Every connection queued is taken at once: the listening queue is
    // short, and a burst of clients connecting would otherwise overflow it
    // and wait for their connects to be retried. Not through Netio, which
    // retries a would-block accept.
    while (fds[0].revents & ready) {
      const int sock = accept4(g_tcp_sock, nullptr, nullptr, SOCK_CLOEXEC);
      if (sock < 0) {
        if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED)
          complain(&g_accept_complaints, "Failed to accept connection request.\n");
        break;
      }
      start_waiting(sock);
    }
    if (arrived >= 0) {
      // The block is there: from here on reads wait for what they ask.
      const int one = 1;
      setsockopt(arrived, SOL_SOCKET, SO_RCVLOWAT, &one, sizeof one);
      return arrived;
    }
  }
}

void* handle_active_connection(void* arg) {
  conn_info* c = static_cast<conn_info*>(arg);
  pthread_setcancelstate(PTHREAD_CANCEL_DISABLE, nullptr);
  kx_notify(KX_DEBUG, "Entered handle_active_connection(%p) ON WORK THREAD.\n", arg);
  const int result = process_active_connection(c);
  close(c->sock);
  if (result == CONN_NETIO_ERROR) {
    kx_notify(KX_ERROR,
              "Failed to handle connection - NETIO_ERROR. (Cleaning up & continuing.)\n");
    delete_connection_data(c);
    kx_notify(KX_DEBUG, "Per-connection data deleted.\n");
  } else if (result == CONN_QUIT) {
    server_exit(0);
  } else if (result == CONN_CLOSED) {
    kx_notify(KX_DEBUG, "Success - process_active_connection() returned on CLOSE.\n");
  } else {
    kx_notify(KX_ERROR,
              "Failed to handle connection - process_active_connection() unknown return code. "
              "(Cleaning up & continuing.)\n");
    delete_connection_data(c);
    kx_notify(KX_DEBUG, "Per-connection data deleted.\n");
  }
  kxmp_get_mutex(g_slot_mutex);
  const int slot = c->slot_index;
  if (slot >= 0 && slot < kSlots && g_slots[slot] == c) {
    g_slots[slot] = nullptr;
    kx_notify(KX_DEBUG, "**** Connection slot %d freed.\n", slot);
    delete_connection_data(c);
    free_conn_info(c);
  }
  kxmp_release_mutex(g_slot_mutex);
  kx_notify(KX_DEBUG, "... Leaving handle_active_connection() thread.\n");
  kx_notify(KX_DEBUG, "... Free mem = %u KBytes.\n", kxmp_memfree(nullptr));
  kxmp_leaving_thread();
  return nullptr;
}

int process_connection(int sock) {
  kx_notify(KX_DEBUG, "Entered process_connection().\n");
  kxmp_get_mutex(g_slot_mutex);
  kx_notify(KX_DEBUG, "... process_connection(). Accepting.\n");
  int slot = -1;
  for (int i = 0; i < kSlots; ++i) {
    if (!g_slots[i]) {
      slot = i;
      break;
    }
  }
  if (slot >= 0) {
    kx_notify(KX_DEBUG, "**** Connection allocated to slot index: %d of %d\n", slot, kSlots - 1);
    conn_info* c = create_conn_info(sock);
    if (!c) {
      kxmp_release_mutex(g_slot_mutex);
      kx_notify(KX_ERROR, "Out of memory for a connection's record (%zu bytes); refusing it.\n",
                sizeof(conn_info));
    } else {
      g_slots[slot] = c;
      c->slot_index = slot;
      c->thread_id = kxmp_start_thread(handle_active_connection, c);
      if (c->thread_id < 0) {
        kx_notify(KX_ERROR, "Failed to spawn handle_active_connection() thread!\n");
        delete_connection_data(c);
        free_conn_info(c);
        g_slots[slot] = nullptr;
        kxmp_release_mutex(g_slot_mutex);
        close(sock);
        return -1;
      }
      kxmp_release_mutex(g_slot_mutex);
      kx_notify(KX_DEBUG, "... process_connection(). Spawned handle_active_connection() thread.\n");
      return 0;
    }
  } else {
    kxmp_release_mutex(g_slot_mutex);
    kx_notify(KX_DEBUG, "... process_connection(). Server busy (no free slot). Rejecting.\n");
  }
  const bool refused = process_reject_connection(sock);
  close(sock);
  if (!refused) {
    kx_notify(KX_ERROR, "Failed to handle connection. (process_reject_connection())\n");
    return -1;
  }
  return 0;
}

void ServiceMain(int argc, char** argv) {
  kx_notify(KX_DEBUG, "Entered ServiceMain().\n");
  if (!InitService(argc, argv)) {
    kx_notify(KX_DEBUG, "InitService() FAILED. About to server_exit(1).\n");
    server_exit(1);
    return;
  }
  kx_notify(KX_DEBUG, "Service declared running..\n");
  for (;;) {
    kx_notify(KX_DEBUG, "Top of ServiceMain() loop.\n");
    kx_notify(KX_DEBUG, "About to wait for connection.\n");
    const int sock = wait_for_connection();
    if (sock < 0) {
      if (g_exit_called) {
        kx_notify(KX_DEBUG, "Normal return.\n");
        return;
      }
      kx_notify(KX_ERROR, "Fatal network error.\n");
      server_exit(2);
      return;
    }
    g_netio->set_blocking(sock, true);
    if (process_connection(sock) != 0)
      kx_notify(KX_ERROR, "Failed to handle connection (process connection).\n");
  }
}

}  // namespace

// Detaches as a daemon the way daemon(0, 1) does, but the starting process
// stays until the service has bound its port or failed, and exits with the
// service's start-up status: a failed start is never reported as success.
// Returns in the daemon; -1 when the process could not be forked.
int become_daemon() {
  int ready[2];
  if (pipe2(ready, O_CLOEXEC) != 0) return -1;
  const pid_t child = fork();
  if (child < 0) return -1;
  if (child > 0) {
    close(ready[1]);
    unsigned char status = 0;
    ssize_t got;
    do {
      got = read(ready[0], &status, 1);
    } while (got < 0 && errno == EINTR);
    if (got == 1) _exit(status);
    // The daemon died before it could say: its own status, if it can be had.
    int w = 0;
    if (waitpid(child, &w, WNOHANG) == child && WIFEXITED(w)) _exit(WEXITSTATUS(w));
    _exit(1);
  }
  close(ready[0]);
  g_ready_fd = ready[1];
  if (setsid() < 0) return -1;
  if (chdir("/") != 0) return -1;
  return 0;
}

int main(int argc, char** argv) {
  set_defaults();
  g_started = time(nullptr);
  g_user_stderr = fcntl(2, F_DUPFD_CLOEXEC, 3);
  g_slot_mutex = kxmp_new_mutex(0);
  if (!g_slot_mutex) {
    // Nothing is open yet: the slot table's lock is the first thing made.
    tell_user("out of memory at start-up (the connection table's lock)");
    return 1;
  }
  // A command line the service cannot follow is a failed start: it ends
  // with status 1, like a failure of the second pass, never as a success.
  if (!parse_options(argc, argv, false)) {
    // The reasons went to standard error; the log gets them too, appended
    // without rotating it, from the same pass run again with standard error
    // on the log.
    char log_name[] = "Orvisk";
    if (open_log_append(log_name)) parse_options(argc, argv, false);
    g_exit_status = 1;
    server_exit(g_exit_status);
  }
  if (g_daemon) {
    if (become_daemon() != 0) return -1;
    // The service runs on without them if /dev/null cannot be had.
    FILE* in = freopen("/dev/null", "r", stdin);
    FILE* out = freopen("/dev/null", "w", stdout);
    (void)in;
    (void)out;
    g_pid = static_cast<int>(getpid());
  }
  ServiceMain(argc, argv);
  return g_exit_status;
}
