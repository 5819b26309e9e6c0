// Whole flow exchanges against a running orvisk over loopback: NEW_PAIR,
// FLOW_SETUP, ANALYZE (answering every progress poll) and GET_FLOWS.
//
// BM_ServiceOverhead1080p gives the service's overhead: the exchange the
// plug-ins make for a pair against the estimator's own work on it.
//
// BM_Exchange1080p times one client at 1920x1080 and splits each exchange
// into transfer (the pair out, the flows back) and analysis. BM_Throughput
// runs 1, 4 and 10 clients at once, each on its own connection, and reports
// exchanges per second; their estimator band runs take turns in the
// service, so the figure shows how well transfers and single-threaded parts
// overlap. BM_Flows640x480 counts flows a second at 640x480 with 1, 4 and 10
// clients, with the fewest and most one client got in the same time.
#include <arpa/inet.h>
#include <fcntl.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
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
#include "imagelib.h"
#include "kx_threads.h"
#include "net_image_io.h"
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

// A smooth texture moved by (2, 1) pixels, 8-bit RGB.
Pair make_pair(int w, int h) {
  Pair p;
  p.a = image_data_create(w, h, 3, IMAGE_TYPE_U8, 1);
  p.b = image_data_create(w, h, 3, IMAGE_TYPE_U8, 1);
  auto tex = [](double x, double y, int c) {
    return 128.0 + 50.0 * std::sin(x * 0.21 + c) * std::cos(y * 0.17 - c) +
           40.0 * std::sin((x + y) * 0.05 + 2 * c);
  };
  uint8_t* pa = static_cast<uint8_t*>(p.a->data);
  uint8_t* pb = static_cast<uint8_t*>(p.b->data);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      for (int c = 0; c < 3; ++c) {
        const size_t i = (static_cast<size_t>(y) * w + x) * 3 + c;
        pa[i] = static_cast<uint8_t>(std::lround(tex(x, y, c)));
        pb[i] = static_cast<uint8_t>(std::lround(tex(x - 2.0, y - 1.0, c)));
      }
  return p;
}

class Client {
 public:
  bool connect_to(int port) {
    sock_ = socket(AF_INET, SOCK_STREAM, 0);
    int buf = 16777216;
    setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    // As the plug-ins' client: the one-byte answers to progress polls go
    // out at once.
    int one = 1;
    setsockopt(sock_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ofc_params_init(&p_);
    return connect(sock_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
           command(OFC_CMD_OPEN) && ok() && ok();
  }
  ~Client() {
    if (sock_ >= 0) {
      command(OFC_CMD_CLOSE);
      ok();
      close(sock_);
    }
    if (flows_) image_data_delete(flows_);
  }

  bool new_pair(const Pair& pair) {
    return command(OFC_CMD_NEW_PAIR) && ok() && io_.net_image_put(sock_, pair.a) && ok() &&
           io_.net_image_put(sock_, pair.b) && ok() && ok();
  }
  bool setup() { return command(OFC_CMD_FLOW_SETUP) && ok() && ok(); }
  bool analyze() {
    if (!command(OFC_CMD_ANALYZE) || !ok()) return false;
    for (;;) {
      unsigned char b = byte();
      if (b == POLL_DONE) break;
      if (b != POLL_CONTINUE) return false;
      const char answer = static_cast<char>(POLL_CONTINUE);
      if (io_.writen(sock_, &answer, 1) != 1 || byte() != POLL_CONTINUE) return false;
    }
    return ok();
  }
  // The flows land in the image of the previous pair when it fits, as a
  // client that works frame after frame keeps it.
  bool get_flows() {
    if (!command(OFC_CMD_GET_FLOWS) || !ok() || !ok()) return false;
    if (flows_) return io_.net_image_get(sock_, flows_) && ok();
    flows_ = io_.net_image_get(sock_);
    return flows_ && flows_->channels == 4 && ok();
  }

 private:
  bool command(int c) {
    p_.command = c;
    return io_.writen(sock_, reinterpret_cast<const char*>(&p_), kOfcParamsSize) == kOfcParamsSize &&
           ok();
  }
  unsigned char byte() {
    char c = 0;
    return io_.readn(sock_, &c, 1) == 1 ? static_cast<unsigned char>(c) : 0;
  }
  bool ok() { return byte() == REPLY_OK; }

  int sock_ = -1;
  image_data* flows_ = nullptr;
  ofc_params p_;
  NetImageIo io_;
};

void BM_Exchange1080p(benchmark::State& state) {
  static Pair pair = make_pair(1920, 1080);
  Client c;
  if (!c.connect_to(g_port)) {
    state.SkipWithError("no service");
    return;
  }
  double transfer = 0.0, analysis = 0.0;
  for (auto _ : state) {
    const double t0 = now();
    const bool sent = c.new_pair(pair);
    const double t1 = now();
    const bool analysed = sent && c.setup() && c.analyze();
    const double t2 = now();
    const bool got = analysed && c.get_flows();
    const double t3 = now();
    if (!got) {
      state.SkipWithError("exchange failed");
      break;
    }
    transfer += (t1 - t0) + (t3 - t2);
    analysis += t2 - t1;
  }
  state.counters["transfer_s"] = benchmark::Counter(transfer, benchmark::Counter::kAvgIterations);
  state.counters["analysis_s"] = benchmark::Counter(analysis, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_Exchange1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The plug-ins' exchange for one pair at 1920x1080, both directions: the
// pair out, FLOW_SETUP, ANALYZE and the flows back, on one connection
// that stays open from pair to pair; beside it the estimator alone, in
// this process, on the same pair with the same request. The two alternate,
// so that both see the same load on the machine, and the minimum of each
// is kept for the comparison printed at the end.
double g_end_to_end = 0.0;
double g_estimator = 0.0;

void keep_min(double* best, double t) { *best = *best > 0.0 ? std::min(*best, t) : t; }

void BM_ServiceOverhead1080p(benchmark::State& state) {
  static Pair pair = make_pair(1920, 1080);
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
  for (auto _ : state) {
    double t0 = now();
    if (!(c.new_pair(pair) && c.setup() && c.analyze() && c.get_flows())) {
      state.SkipWithError("exchange failed");
      break;
    }
    keep_min(&g_end_to_end, now() - t0);
    t0 = now();
    flow_set_params(b, &params);
    flow_build_pyramid(b, pair.a->data, pair.b->data, pair.a->channels, false);
    benchmark::DoNotOptimize(flow_analyze(b));
    keep_min(&g_estimator, now() - t0);
  }
  flow_delete_basestr(b);
  state.counters["end_to_end_s"] = g_end_to_end;
  state.counters["estimator_s"] = g_estimator;
}
BENCHMARK(BM_ServiceOverhead1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(8);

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
          if (!(c.new_pair(pair) && c.setup() && c.analyze() && c.get_flows())) ++failed;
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
          if (!(c.new_pair(pair) && c.setup() && c.analyze() && c.get_flows())) {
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
  if (g_end_to_end > 0.0 && g_estimator > 0.0)
    printf("orvisk end to end, 1080p pair, both directions: %.3f s; the estimator alone: %.3f s; "
           "overhead %+.0f %% (goal: +10 %% at most)\n",
           g_end_to_end, g_estimator, (g_end_to_end / g_estimator - 1.0) * 100.0);
  benchmark::Shutdown();
  return 0;
}
