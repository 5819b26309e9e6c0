// The flow client's share of an exchange with a running orvisk at 1920x1080
// (and, apart, the cost of one FLOW_SETUP):
// the pair the plug-ins send (four 16-bit channels) out with NEW_PAIR and
// the flow field (four float channels) back with GET_FLOWS, the analysis
// left out. The peer is Python's socket module doing the same requests on a
// connection of its own: sendall of the block and each image, recv_into of
// each reply and of the field. Seconds per exchange, the least of the runs.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_peer.h"
#include "flow_client.h"

extern char** environ;

namespace {

constexpr int kW = 1920, kH = 1080;
int g_port = 0;

double now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// orvisk on a free loopback port, in a home of its own.
class Orvisk {
 public:
  bool start() {
    char dir[] = "/tmp/bench_flow_client.XXXXXX";
    if (!mkdtemp(dir)) return false;
    home_ = dir;
    setenv("KX_HOME_DIR", dir, 1);
    g_port = kxbench::free_loopback_port();
    std::vector<std::string> args = {ORVISK_PROGRAM, "-noservice", "-p", std::to_string(g_port)};
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, ORVISK_PROGRAM, nullptr, nullptr, argv.data(), environ) != 0) return false;
    // Up as soon as a connection opens.
    for (int i = 0; i < 100; ++i) {
      flow_client_info* f = flow_client_open(spec().c_str());
      bool up = f && f->connected;
      if (up) flow_client_close(f);
      std::free(f);
      if (up) return true;
      usleep(50000);
    }
    return false;
  }
  ~Orvisk() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    std::error_code ec;
    if (!home_.empty()) std::filesystem::remove_all(home_, ec);
  }
  static std::string spec() { return "127.0.0.1:" + std::to_string(g_port); }

 private:
  pid_t pid_ = -1;
  std::string home_;
};

image_data* pattern(int shift) {
  image_data* img = image_data_create(kW, kH, 4, IMAGE_TYPE_U16, 1);
  auto* p = static_cast<uint16_t*>(img->data);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x)
      for (int c = 0; c < 4; ++c)
        p[(static_cast<size_t>(y) * kW + x) * 4 + c] = static_cast<uint16_t>(((x + shift) * 37 + y * 11 + c * 5000) & 0xffff);
  return img;
}

// A connection to the service with the two frames of a pair, all given
// back when the benchmark ends.
struct Session {
  image_data* a = pattern(0);
  image_data* b = pattern(2);
  flow_client_info* f = flow_client_open(Orvisk::spec().c_str());
  bool connected() const { return f && f->connected; }
  ~Session() {
    if (connected()) flow_client_close(f);
    std::free(f);
    image_data_delete(a);
    image_data_delete(b);
  }
};

void BM_ClientTransfers1080p(benchmark::State& state) {
  Session s;
  image_data* a = s.a;
  image_data* b = s.b;
  flow_client_info* f = s.f;
  // One analysis, so that the service holds a field to send back.
  bool ready = s.connected() && flow_client_new_pair(f, a, b) && flow_client_flow_setup(f) &&
               flow_client_analyze(f);
  double best = 1e9;
  for (auto _ : state) {
    if (!ready) {
      state.SkipWithError("no service");
      break;
    }
    double t0 = now();
    bool ok = flow_client_new_pair(f, a, b);
    image_data* flows = ok ? flow_client_get_flow_field(f) : nullptr;
    double t = now() - t0;
    if (!flows) {
      state.SkipWithError("exchange failed");
      break;
    }
    image_data_delete(flows);
    best = std::min(best, t);
  }
  state.counters["best_s"] = best;
}
BENCHMARK(BM_ClientTransfers1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// What one FLOW_SETUP costs at 1920x1080 (the service makes its estimator
// afresh): the flow loop sends it once per connection and tuning instead of
// once per pair.
void BM_FlowSetup1080p(benchmark::State& state) {
  Session s;
  image_data* a = s.a;
  image_data* b = s.b;
  flow_client_info* f = s.f;
  bool ready = s.connected() && flow_client_new_pair(f, a, b);
  double best = 1e9;
  for (auto _ : state) {
    double t0 = now();
    if (!ready || !flow_client_flow_setup(f)) {
      state.SkipWithError("no service");
      break;
    }
    best = std::min(best, now() - t0);
  }
  state.counters["best_s"] = best;
}
BENCHMARK(BM_FlowSetup1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// A new pair analysed as the flow loop used to ask for it (FLOW_SETUP before
// every ANALYZE) and as it asks now (FLOW_SETUP only for the first pair).
void BM_PairAnalysis1080p(benchmark::State& state) {
  const bool setup_each = state.range(0) != 0;
  Session s;
  image_data* a = s.a;
  image_data* b = s.b;
  flow_client_info* f = s.f;
  bool ready = s.connected() && flow_client_new_pair(f, a, b) && flow_client_flow_setup(f) &&
               flow_client_analyze(f);
  double best = 1e9;
  for (auto _ : state) {
    if (!ready || !flow_client_new_pair(f, b, a)) {
      state.SkipWithError("no service");
      break;
    }
    double t0 = now();
    if ((setup_each && !flow_client_flow_setup(f)) || !flow_client_analyze(f)) {
      state.SkipWithError("analysis failed");
      break;
    }
    best = std::min(best, now() - t0);
  }
  state.counters["best_s"] = best;
}
BENCHMARK(BM_PairAnalysis1080p)->ArgName("setup_each_pair")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(4);

// SET_FLOWS of a 1920x1080 field, as the flow loop sends a stored flow
// before it asks for in-betweens: the field out and the service taking it
// into its estimator.
void BM_SetFlows1080p(benchmark::State& state) {
  Session s;
  image_data* a = s.a;
  image_data* b = s.b;
  image_data* field = image_data_create(kW, kH, 4, IMAGE_TYPE_FLOAT, 1);
  auto* v = static_cast<float*>(field->data);
  for (size_t i = 0; i < size_t{kW} * kH * 4; ++i) v[i] = static_cast<float>(i % 97) * 0.25f - 12.0f;
  flow_client_info* f = s.f;
  bool ready = s.connected() && flow_client_new_pair(f, a, b) && flow_client_flow_setup(f);
  double best = 1e9;
  for (auto _ : state) {
    double t0 = now();
    if (!ready || !flow_client_set_flow_field(f, field)) {
      state.SkipWithError("SET_FLOWS failed");
      break;
    }
    best = std::min(best, now() - t0);
  }
  state.counters["best_s"] = best;
  image_data_delete(field);
}
BENCHMARK(BM_SetFlows1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// One in-between sample of the flow loop at 1920x1080 (IN_BETWEEN_AT_VAL
// and the frame back), received into a new image each time as the loop
// used to, and into one buffer kept from sample to sample as it does now.
void BM_InbetweenSample1080p(benchmark::State& state) {
  const bool kept = state.range(0) != 0;
  Session s;
  image_data* a = s.a;
  image_data* b = s.b;
  image_data* into = image_data_create(kW, kH, 4, IMAGE_TYPE_U16, 1);
  flow_client_info* f = s.f;
  bool ready = s.connected() && flow_client_new_pair(f, a, b) && flow_client_flow_setup(f) &&
               flow_client_analyze(f);
  double best = 1e9;
  for (auto _ : state) {
    double t0 = now();
    bool ok = false;
    if (ready && kept) {
      ok = flow_client_do_inbetween_at_val_into(f, 0.5f, 0.5f, into);
    } else if (ready) {
      image_data* sample = flow_client_do_inbetween_at_val(f, 0.5f, 0.5f);
      ok = sample != nullptr;
      if (sample) image_data_delete(sample);
    }
    if (!ok) {
      state.SkipWithError("no in-between");
      break;
    }
    best = std::min(best, now() - t0);
  }
  state.counters["best_s"] = best;
  image_data_delete(into);
}
BENCHMARK(BM_InbetweenSample1080p)->ArgName("kept_buffer")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

// The same requests from Python; argv: port, the request block in hex.
constexpr const char* kPeer = R"PY(
import socket, struct, sys, time
port, block = int(sys.argv[1]), bytearray.fromhex(sys.argv[2])
W, H = 1920, 1080
s = socket.create_connection(("127.0.0.1", port))
s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
def cmd(c):
    struct.pack_into("=i", block, 4, c)
    s.sendall(block)
    ok(1)
def ok(n):
    got = b""
    while len(got) < n:
        got += s.recv(n - len(got))
    assert got == b"E" * n, got
def put(img):
    s.sendall(struct.pack("=7i", W, H, 4, 1, len(img), 0, 1))
    s.sendall(img)
def get():
    head = bytearray(28)
    view = memoryview(head)
    got = 0
    while got < 28:
        got += s.recv_into(view[got:])
    n = struct.unpack_from("=7i", head)[4]
    buf = bytearray(n)
    view = memoryview(buf)
    got = 0
    while got < n:
        got += s.recv_into(view[got:])
    return buf
a = bytes(W * H * 8)
b = bytes(range(256)) * (W * H * 8 // 256)
cmd(1); ok(2)
def pair():
    cmd(2); ok(1); put(a); ok(1); put(b); ok(2)
pair()
cmd(3); ok(2)
cmd(4); ok(1)
while True:
    c = s.recv(1)
    if c == b"G":
        break
    s.sendall(b"F"); s.recv(1)
ok(1)
best = 1e9
for _ in range(5):
    t0 = time.perf_counter()
    pair()
    cmd(6); ok(2); get(); ok(1)
    best = min(best, time.perf_counter() - t0)
cmd(8); ok(1)
print(best)
)PY";

void BM_PythonPeerTransfers1080p(benchmark::State& state) {
  ofc_params p;
  ofc_params_init(&p);
  std::string hex;
  const auto* bytes = reinterpret_cast<const unsigned char*>(&p);
  for (int i = 0; i < kOfcParamsSize; ++i) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", bytes[i]);
    hex += two;
  }
  double best = -1;
  for (auto _ : state) best = kxbench::run_peer(kPeer, {std::to_string(g_port), hex});
  if (best < 0) state.SkipWithError("peer failed");
  state.counters["best_s"] = best;
}
BENCHMARK(BM_PythonPeerTransfers1080p)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  Orvisk service;
  if (!service.start()) {
    std::fprintf(stderr, "orvisk did not start\n");
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
