// orvisk: the optical-flow service of the flow-driven plug-ins.
//
// Start-up (options, daemon, log, banner, sockets), then one loop on the
// main thread that answers pings on the UDP socket and gives each accepted
// connection one of ten slots with a detached work thread; the eleventh
// client is refused on the spot. The service listens on the loopback
// address unless "-a" names another, and keeps nothing between
// connections.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
constexpr int kMaxPort = 65535;
constexpr int kSlots = 10;
constexpr int kListenBacklog = 5;
// A whole frame pair can be in flight while the work thread still answers.
constexpr int kReceiveBuffer = 16777216;
// The socket failures of start-up; the system reports it as 231.
constexpr int kSocketFailureStatus = 999;
constexpr int kDefaultDebugLevel = 2;
constexpr int kTraceLevel = 4;  // socket tracing above this

// Service globals: one set per process.
bool g_daemon = true;
int g_exit_status = 0;
int g_exit_called = 0;
int g_debug_level = kDefaultDebugLevel;
int g_port = kDefaultPort;
const char* g_bind_address = kNetioLoopback;
int g_transfer_timeout = -1;  // -1: the command loop's default
int g_idle_limit = -1;        // -1: the command loop's default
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
  snprintf(port, sizeof port, "  -p <port>: Set TCP/IP port to use, 7000 or above (default:%d)\n",
           kDefaultPort);
  const char* const lines[] = {
      "Usage: orvisk [-install] [-remove] [-noservice] [-p <port>] [-d <debuglevel>]\n",
      "              [-a <address>] [-t <seconds>] [-i <seconds>] [-h]\n",
      port,
      "  -d <debuglevel>: Set debug level. 0:none 1:error 2:warn 3:info 4:debug 5:trace\n",
      "  -install: Install as a Win32 service on Win32 machines (ignored otherwise)\n",
      "  -remove: Remove as a Win32 service on Win32 machines (ignored otherwise)\n",
      "  -noservice: Stay in the foreground (no daemon): banner and 'listening' line on\n"
      "              standard output; Ctrl-C or SIGTERM stops the service\n",
      "  -a <address>: Listen on this address instead of 127.0.0.1 (0.0.0.0: every interface)\n",
      "  -t <seconds>: Give up a request block or image not received whole in this long,\n"
      "              an image getting more by its size (default:60, 0: never)\n",
      "  -i <seconds>: Close a connection idle this long (default:900, 0: never)\n",
      "  -h, --help: Print this text and exit\n",
      "Without -noservice the service detaches as a daemon once its port is bound; the\n"
      "starting command fails with the service's own status when it cannot bind.\n"
      "The log is $KX_HOME_DIR/Logs/Orvisk.log (KX_HOME_DIR defaults to /usr/local/Brenvik).\n",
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

// Run twice: the first pass (second = false) before the log is opened, the
// second after. Both stop on the same arguments.
bool parse_options(int argc, char** argv, bool second) {
  for (int i = 1; i < argc; ++i) {
    const char* opt = argv[i];
    const bool takes_value = !strcasecmp(opt, "-p") || !strcasecmp(opt, "-d") ||
                             !strcasecmp(opt, "-a") || !strcasecmp(opt, "-t") ||
                             !strcasecmp(opt, "-i");
    if (takes_value) {
      if (i + 1 >= argc) {
        if (!strcasecmp(opt, "-p"))
          kx_notify(KX_ERROR, "Missing argument to -p (port) option.\n");
        else if (!strcasecmp(opt, "-d"))
          kx_notify(KX_ERROR, "Missing argument to -d (debuglevel) option.\n");
        else if (!strcasecmp(opt, "-a"))
          kx_notify(KX_ERROR, "Missing argument to -a (address) option.\n");
        else
          kx_notify(KX_ERROR, "Missing argument to %s (seconds) option.\n", opt);
        return false;
      }
      const char* value = argv[++i];
      if (!second) continue;
      if (!strcasecmp(opt, "-p")) {
        g_port = read_number(value);
      } else if (!strcasecmp(opt, "-d")) {
        const int level = read_number(value);
        g_debug_level = level == INT_MIN ? kDefaultDebugLevel : level;
        kx_notify_setlevel(g_debug_level);
      } else if (!strcasecmp(opt, "-a")) {
        g_bind_address = value;
      } else if (!strcasecmp(opt, "-i")) {
        const int t = read_number(value);
        g_idle_limit = t == INT_MIN || t < 0 ? 0 : t;
      } else {
        const int t = read_number(value);
        g_transfer_timeout = t == INT_MIN || t < 0 ? 0 : t;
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
  char line[400];
  snprintf(line, sizeof line, "%s (%s port %d)%s%s", text, g_bind_address, g_port, why && *why ? ": " : "",
           why ? why : "");
  tell_user(line);
  server_exit(kSocketFailureStatus);
}

// SIGTERM and SIGINT are the ordinary way to stop the service: they are
// taken by a thread of their own (blocked everywhere else), so the stop runs
// the server exit in ordinary thread context: connections closed, sockets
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

void take_stop_signals() {
  static sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  pthread_t thread;
  if (pthread_create(&thread, nullptr, wait_for_stop, &set) == 0) pthread_detach(thread);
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
  char log_name[] = "Orvisk";
  open_log(log_name);
  register_exit_handler(ignore_exit, nullptr);
  take_stop_signals();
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
  kxmp_schedule_normal();
  if (!parse_options(argc, argv, true)) {
    tell_user("bad command line (see the log)");
    server_exit(1);
  }
  orvisk_set_transfer_timeout(g_transfer_timeout);
  if (g_idle_limit >= 0) orvisk_set_idle_limit(g_idle_limit);

  g_netio = new (std::nothrow) NetImageIo();
  if (!g_netio) {
    kx_notify(KX_ERROR, "Failed to create network i/o (Netio) object.\n");
    kx_notify(KX_ERROR, "Giving up.\n");
    tell_user("cannot create the network object");
    server_exit(3);
    return false;
  }
  g_netio->set_trace(g_debug_level > kTraceLevel);

  if (g_port < kMinPort) {
    socket_failure("Port must be >= 7000");
    return false;
  }
  // A larger number would wrap to some other port in the 16-bit field.
  if (g_port > kMaxPort) {
    socket_failure("Port must be <= 65535");
    return false;
  }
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

int wait_for_connection() {
  for (;;) {
    const int ready = g_netio->tcp_ping_or_connect(g_tcp_sock, g_udp_sock, false);
    if (ready < 0) {
      if (!g_exit_called) kx_notify(KX_ERROR, "Failed to wait for connection request.\n");
      return -1;
    }
    if (ready & 2)
      g_netio->handle_ping(g_udp_sock, ping_text());
    if (ready & 1) {
      const int sock = g_netio->tcp_server_accept(g_tcp_sock);
      if (sock >= 0) {
        // Replies are a short header followed by the pixels; without this
        // each image would wait for the client's delayed acknowledgement.
        const int on = 1;
        setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        return sock;
      }
      kx_notify(KX_ERROR, "Failed to accept connection request.\n");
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
      kx_notify(KX_DEBUG,
                "... process_connection(). Server error (create conn_info failed). Rejecting.\n");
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
  // A command line the service cannot follow is a failed start: it ends
  // with status 1, like a failure of the second pass, never as a success.
  if (!parse_options(argc, argv, false)) {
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
