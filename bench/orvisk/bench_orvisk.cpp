// Whole flow exchanges against a running orvisk over loopback, through the
// plug-ins' own flow client: NEW_PAIR, FLOW_SETUP, ANALYZE (answering every
// progress poll) and GET_FLOWS.
//
// BM_ServiceOverhead1080p gives the service's overhead: the exchange the
// plug-ins make for a pair against the estimator's own work on it.
// BM_SocketBytes1080p is the floor under that overhead: the same bytes
// (the pair out, the flows back) across a loopback connection with nothing
// done to them.
//
// BM_Exchange1080p splits the plug-ins' exchange at 1920x1080 into the pair
// going out, the analysis and the flows coming back. BM_Throughput runs 1,
// 4 and 10 clients at once, each on its own connection, and reports
// exchanges per second; their estimator band runs take turns in the
// service, so the figure shows how well transfers and single-threaded parts
// overlap. BM_Flows640x480 counts flows a second at 640x480 with 1, 4 and 10
// clients, with the fewest and most one client got in the same time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "bench_peer.h"
#include "flow_client.h"
#include "imagelib.h"
#include "kx_threads.h"
#include "ofc_params.h"
#include "oflow.h"

extern char** environ;

namespace {

int g_port = 0;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

bool ping(int port) {
  int s = socket(AF_INET, SOCK_DGRAM, 0);
  timeval tv{0, 100000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  char buf[1024];
  sendto(s, "", 0, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  const bool ok = recv(s, buf, sizeof buf, 0) > 0;
  close(s);
  return ok;
}

// The service under test, in a home of its own, stopped by its pid.
struct Service {
  pid_t pid = -1;
  std::string home;

  bool start(const char* program) {
    char dir[] = "/tmp/bench_orvisk.XXXXXX";
    if (!mkdtemp(dir)) return false;
    home = dir;
    setenv("KX_HOME_DIR", dir, 1);
    g_port = kxbench::free_loopback_port();
    std::string port = std::to_string(g_port);
    std::vector<std::string> args = {program, "-noservice", "-p", port};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    const bool spawned = posix_spawn(&pid, program, &fa, nullptr, argv.data(), environ) == 0;
    posix_spawn_file_actions_destroy(&fa);
    if (!spawned) return false;
    for (int i = 0; i < 100; ++i) {
      if (ping(g_port)) return true;
      usleep(50000);
    }
    return false;
  }

  void stop() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
      pid = -1;
    }
    if (!home.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(home, ec);
    }
  }
};

struct Pair {
  image_data* a = nullptr;
  image_data* b = nullptr;
};

// A smooth texture moved by (2, 1) pixels: 8-bit RGB, or four 16-bit
// channels as the flow plug-ins send their frames (colour and matte).
Pair make_pair(int w, int h, int channels = 3, int type = IMAGE_TYPE_U8) {
  Pair p;
  p.a = image_data_create(w, h, channels, type, 1);
  p.b = image_data_create(w, h, channels, type, 1);
  const double scale = type == IMAGE_TYPE_U16 ? 257.0 : 1.0;
  auto tex = [](double x, double y, int c) {
    return 128.0 + 50.0 * std::sin(x * 0.21 + c) * std::cos(y * 0.17 - c) +
           40.0 * std::sin((x + y) * 0.05 + 2 * c);
  };
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c) {
        const size_t i = (static_cast<size_t>(y) * w + x) * channels + c;
        const long va = std::lround(tex(x, y, c) * scale);
        const long vb = std::lround(tex(x - 2.0, y - 1.0, c) * scale);
        if (type == IMAGE_TYPE_U16) {
          static_cast<uint16_t*>(p.a->data)[i] = static_cast<uint16_t>(va);
          static_cast<uint16_t*>(p.b->data)[i] = static_cast<uint16_t>(vb);
        } else {
          static_cast<uint8_t*>(p.a->data)[i] = static_cast<uint8_t>(va);
          static_cast<uint8_t*>(p.b->data)[i] = static_cast<uint8_t>(vb);
        }
      }
  return p;
}

// One connection through the plug-ins' own flow client, asking per pair
// what their flow loop asks: NEW_PAIR, FLOW_SETUP for the first pair only,
// ANALYZE (answering every progress poll) and GET_FLOWS into the field
// buffer kept from the previous pair.
class Client {
 public:
  bool connect_to(int port) {
    const std::string spec = "127.0.0.1:" + std::to_string(port);
    fci_ = flow_client_open(spec.c_str());
    return fci_ && fci_->connected;
  }
  ~Client() {
    if (fci_ && fci_->connected) flow_client_close(fci_);
    std::free(fci_);
    if (flows_) image_data_delete(flows_);
  }

  bool new_pair(const Pair& pair) { return flow_client_new_pair(fci_, pair.a, pair.b); }
  bool analyze() {
    if (!set_up_) set_up_ = flow_client_flow_setup(fci_);
    return set_up_ && flow_client_analyze(fci_) && fci_->errcode == FLOW_OK;
  }
  bool get_flows(const Pair& pair) {
    if (!flows_) flows_ = image_data_create(pair.a->width, pair.a->height, 4, IMAGE_TYPE_FLOAT, 1);
    return flows_ && flow_client_get_flow_field(fci_, flows_);
  }
  bool exchange(const Pair& pair) { return new_pair(pair) && analyze() && get_flows(pair); }

 private:
  flow_client_info* fci_ = nullptr;
  image_data* flows_ = nullptr;
  bool set_up_ = false;
};

// The plug-ins' exchange for one pair at 1920x1080, split into the pair
// going out, the analysis and the flows coming back.
void BM_Exchange1080p(benchmark::State& state) {
  static Pair pair = make_pair(1920, 1080, 4, IMAGE_TYPE_U16);
  Client c;
  if (!c.connect_to(g_port)) {
    state.SkipWithError("no service");
    return;
  }
  double out = 1e9, analysis = 1e9, back = 1e9;
  for (auto _ : state) {
    const double t0 = now();
    const bool sent = c.new_pair(pair);
    const double t1 = now();
    const bool analysed = sent && c.analyze();
    const double t2 = now();
    const bool got = analysed && c.get_flows(pair);
    const double t3 = now();
    if (!got) {
      state.SkipWithError("exchange failed");
      break;
    }
    out = std::min(out, t1 - t0);
    analysis = std::min(analysis, t2 - t1);
    back = std::min(back, t3 - t2);
  }
  state.counters["pair_out_s"] = out;
  state.counters["analysis_s"] = analysis;
  state.counters["flows_back_s"] = back;
}
BENCHMARK(BM_Exchange1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// The plug-ins' exchange for one pair at 1920x1080 (four 16-bit channels,
// flows both ways, the request block's defaults) on one connection that
// stays open from pair to pair, against the estimator alone in this
// process on the same pair with the same request: the same executor and
// processor count as in the service (flow_nprocs, printed). The two
// alternate, so that both see the same load on the machine. Each run of
// the benchmark (each repetition) is one draw, the minimum of each side
// over its rounds; draws differ by more than the rounds within one (the
// estimator alone 117-156 ms on a quiet machine), so the overhead is
// printed for every draw, with their median.
struct Draw {
  double end_to_end, estimator;
  double overhead() const { return end_to_end / estimator - 1.0; }
};
std::vector<Draw> g_draws;
double g_estimator = 0.0;  // the fastest of every draw

void keep_min(double* best, double t) { *best = *best > 0.0 ? std::min(*best, t) : t; }

void BM_ServiceOverhead1080p(benchmark::State& state) {
  static Pair pair = make_pair(1920, 1080, 4, IMAGE_TYPE_U16);
  Client c;
  if (!c.connect_to(g_port)) {
    state.SkipWithError("no service");
    return;
  }
  ofc_params params;
  ofc_params_init(&params);
  oflow_base_str* b = flow_create_basestr(1920, 1080, params.flow_channels, -1);
  if (!b) {
    state.SkipWithError("flow_create_basestr failed");
    return;
  }
  flow_clear_flowfields(b);
  double end_to_end = 0.0, estimator = 0.0;
  bool failed = false;
  for (auto _ : state) {
    double t0 = now();
    if (!c.exchange(pair)) {
      state.SkipWithError("exchange failed");
      failed = true;
      break;
    }
    keep_min(&end_to_end, now() - t0);
    t0 = now();
    flow_set_params(b, &params);
    flow_build_pyramid(b, pair.a->data, pair.b->data, pair.a->channels, true);
    benchmark::DoNotOptimize(flow_analyze(b));
    keep_min(&estimator, now() - t0);
  }
  flow_delete_basestr(b);
  if (failed || !(end_to_end > 0.0 && estimator > 0.0)) return;
  g_draws.push_back({end_to_end, estimator});
  keep_min(&g_estimator, estimator);
  state.counters["end_to_end_s"] = end_to_end;
  state.counters["estimator_s"] = estimator;
  state.counters["overhead_pct"] = g_draws.back().overhead() * 100.0;
  state.counters["threads"] = flow_nprocs();
}
BENCHMARK(BM_ServiceOverhead1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(12);

// The pair's bytes out and the flows' bytes back across one loopback
// connection, a thread at each end with socket buffers as the two ends
// have them, no conversion and no allocation: what no exchange can go
// below. Minimum of runs.
double g_socket_bytes = 0.0;

bool send_bytes(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = send(fd, p, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool recv_bytes(int fd, char* p, size_t n) {
  while (n > 0) {
    const ssize_t k = recv(fd, p, n, MSG_WAITALL);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

void BM_SocketBytes1080p(benchmark::State& state) {
  const size_t pair_bytes = size_t{1920} * 1080 * 4 * 2 * 2;
  const size_t field_bytes = size_t{1920} * 1080 * 4 * 4;
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  int buffer = 16777216;  // as the service's and the client's sockets ask
  setsockopt(listener, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof at;
  int client = socket(AF_INET, SOCK_STREAM, 0);
  setsockopt(client, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  int server = -1;
  if (bind(listener, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0 &&
      getsockname(listener, reinterpret_cast<sockaddr*>(&at), &len) == 0 && listen(listener, 1) == 0 &&
      connect(client, reinterpret_cast<sockaddr*>(&at), sizeof at) == 0)
    server = accept(listener, nullptr, nullptr);
  std::vector<char> pair_out(pair_bytes, 1), pair_in(pair_bytes), field_out(field_bytes, 2),
      field_in(field_bytes);
  for (auto _ : state) {
    if (server < 0) {
      state.SkipWithError("no loopback connection");
      break;
    }
    const double t0 = now();
    std::thread service([&] {
      if (recv_bytes(server, pair_in.data(), pair_bytes))
        send_bytes(server, field_out.data(), field_bytes);
    });
    const bool ok = send_bytes(client, pair_out.data(), pair_bytes) &&
                    recv_bytes(client, field_in.data(), field_bytes);
    service.join();
    if (!ok) {
      state.SkipWithError("transfer failed");
      break;
    }
    keep_min(&g_socket_bytes, now() - t0);
  }
  for (int fd : {client, server, listener})
    if (fd >= 0) close(fd);
  state.counters["socket_bytes_s"] = g_socket_bytes;
}
BENCHMARK(BM_SocketBytes1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

// Each client runs `rounds` whole exchanges on its own connection.
void BM_Throughput(benchmark::State& state) {
  static Pair pair = make_pair(960, 540);
  const int clients = static_cast<int>(state.range(0));
  const int rounds = 2;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&] {
        Client c;
        if (!c.connect_to(g_port)) {
          ++failed;
          return;
        }
        for (int r = 0; r < rounds; ++r)
          if (!c.exchange(pair)) ++failed;
      });
    }
    for (auto& t : threads) t.join();
    if (failed) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.counters["exchanges_per_s"] = benchmark::Counter(
      static_cast<double>(clients * rounds) * state.iterations(), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Throughput)->Arg(1)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// Flows a second at 640x480 with 1, 4 and 10 clients, each on its own
// connection running whole exchanges for a fixed time. The clients' band
// runs take turns in the service, so besides the total the figures show
// how evenly the turns fall: the fewest and most flows one client got.
void BM_Flows640x480(benchmark::State& state) {
  static Pair pair = make_pair(640, 480);
  const int clients = static_cast<int>(state.range(0));
  constexpr double kSeconds = 3.0;
  double flows = 0.0, fewest = 0.0, most = 0.0, elapsed = 0.0;
  for (auto _ : state) {
    std::atomic<int> failed{0};
    std::vector<int> done(clients, 0);
    std::vector<std::thread> threads;
    const double start = now();
    for (int i = 0; i < clients; ++i) {
      threads.emplace_back([&, i] {
        Client c;
        if (!c.connect_to(g_port)) {
          ++failed;
          return;
        }
        while (now() - start < kSeconds) {
          if (!c.exchange(pair)) {
            ++failed;
            return;
          }
          ++done[i];
        }
      });
    }
    for (auto& t : threads) t.join();
    elapsed += now() - start;
    if (failed) {
      state.SkipWithError("exchange failed");
      break;
    }
    int total = 0, lo = done[0], hi = done[0];
    for (int d : done) {
      total += d;
      lo = std::min(lo, d);
      hi = std::max(hi, d);
    }
    flows += total;
    fewest = lo;
    most = hi;
  }
  state.counters["flows_per_s"] = elapsed > 0.0 ? flows / elapsed : 0.0;
  state.counters["fewest_per_client"] = fewest;
  state.counters["most_per_client"] = most;
}
BENCHMARK(BM_Flows640x480)->Arg(1)->Arg(4)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Service service;
  if (!service.start(ORVISK_PROGRAM)) {
    fprintf(stderr, "orvisk did not start\n");
    service.stop();
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  service.stop();
  if (!g_draws.empty()) {
    std::vector<double> overheads;
    printf("orvisk end to end against the estimator alone, 1080p pair, both directions, %zu draw%s:\n",
           g_draws.size(), g_draws.size() == 1 ? "" : "s");
    for (const Draw& d : g_draws) {
      printf("  %.3f s against %.3f s: %+.0f %%\n", d.end_to_end, d.estimator, d.overhead() * 100.0);
      overheads.push_back(d.overhead());
    }
    std::sort(overheads.begin(), overheads.end());
    const size_t n = overheads.size();
    const double median = n % 2 ? overheads[n / 2] : 0.5 * (overheads[n / 2 - 1] + overheads[n / 2]);
    printf("  overhead: median %+.0f %%, from %+.0f to %+.0f %% (goal: +10 %% at most)\n", median * 100.0,
           overheads.front() * 100.0, overheads.back() * 100.0);
  }
  if (g_socket_bytes > 0.0 && g_estimator > 0.0)
    printf("the same bytes across a bare loopback connection: %.3f s (%.0f %% of the estimator alone)\n",
           g_socket_bytes, g_socket_bytes / g_estimator * 100.0);
  benchmark::Shutdown();
  return 0;
}
