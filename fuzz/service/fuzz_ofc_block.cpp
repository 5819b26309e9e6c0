// libFuzzer target for the request block: 156 bytes in either byte order
// arrive through the service's block reader over a socket pair, pass the
// command loop's range check, and any block the check lets through sets up
// the estimator on a small frame and, when the input asks for it, runs a
// short analysis with it.
//
// Input: the block, then optionally one flags byte and two side bytes.
//   flags bit 0: run the analysis (counts and block sizes held small, every
//                other field as sent)
//   flags bit 1: 16-bit frames in place of 8-bit
//   flags bits 2-3: frame channels - 1
//
// The range check is private to the command loop's file, so that file is
// compiled into this target; the service's library is not linked.
#include "orvisk_commands.cpp"

#include <sys/socket.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_scratch.h"

namespace {

// Counts of the analysis run: enough for every stage of the estimator to
// run once or twice, small enough that one input stays quick. The block's
// own counts are still the ones the range check and flow_set_params see.
constexpr int kRunStages = 2;
constexpr int kRunIterations = 3;
// Block matching costs (2 range)^2 (2 size + 1)^2 a pixel; at the largest
// values the service accepts that is minutes for one small frame here.
// These still search well past the edges of the run's coarse levels.
constexpr int kRunBlockSize = 3;
constexpr int kRunBlockRange = 6;
constexpr int kMaxSide = 40;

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

// The block as the service reads it: what arrived, then the 'E'.
bool receive_block(const uint8_t* data, size_t size, ofc_params* out) {
  SocketPair s;
  const size_t n = std::min(size, sizeof(ofc_params));
  if (n > 0 && write(s.fd[0], data, n) != static_cast<ssize_t>(n)) std::abort();
  shutdown(s.fd[0], SHUT_WR);
  const bool ok = get_ofc_message(s.fd[1], out);
  shutdown(s.fd[1], SHUT_WR);
  char ack = 0;
  const ssize_t got = read(s.fd[0], &ack, 1);
  // A block that did not arrive whole is never answered. A whole one is
  // acknowledged when its byte-order word is 1 in either byte order, and
  // refused with 0x60 when it is not.
  int32_t marker = 0;
  if (n >= sizeof marker) std::memcpy(&marker, data, sizeof marker);
  const bool whole = n == sizeof(ofc_params);
  const bool marked = marker == 1 || marker == kNetMarkerSwapped;
  if (ok != (whole && marked)) std::abort();
  const unsigned char answer = marked ? REPLY_OK : REPLY_REFUSED;
  if (whole && (got != 1 || static_cast<unsigned char>(ack) != answer)) std::abort();
  return ok;
}

// The reader brings the block into native order and clears field_mode and
// nothing else: turned back, it is what was sent but for that field.
void check_decoding(const uint8_t* data, const ofc_params& decoded) {
  ofc_params sent;
  std::memcpy(&sent, data, sizeof sent);
  ofc_params back = decoded;
  if (sent.byte_order != 1) ofc_params_swap(&back);
  sent.field_mode = 0;
  if (std::memcmp(&sent, &back, sizeof sent) != 0) std::abort();
}

std::vector<uint8_t> frame(int w, int h, int channels, bool wide, unsigned seed) {
  const size_t samples = static_cast<size_t>(w) * h * channels;
  std::vector<uint8_t> out(samples * (wide ? 2 : 1));
  uint32_t x = seed * 2654435761u + 12345u;
  for (uint8_t& b : out) {
    x = x * 1664525u + 1013904223u;
    b = static_cast<uint8_t>(x >> 24);
  }
  return out;
}

void set_up_estimator(const ofc_params& p, uint8_t flags, int w, int h) {
  oflow_base_str* base = flow_create_basestr(w, h, p.flow_channels, -1);
  if (!base) return;
  flow_clear_flowfields(base);
  flow_set_params(base, &p);
  // Set twice as a connection does from one ANALYZE to the next: the
  // kernels made for the first block are replaced, not leaked or reused.
  flow_set_params(base, &p);
  if (flags & 1) {
    ofc_params run = p;
    run.gnc_stages = std::min(run.gnc_stages, kRunStages);
    run.sor_iterations = std::min(run.sor_iterations, kRunIterations);
    run.block_size = std::min(run.block_size, kRunBlockSize);
    run.block_range = std::min(run.block_range, kRunBlockRange);
    flow_set_params(base, &run);
    const bool wide = flags & 2;
    const int channels = 1 + ((flags >> 2) & 3);
    std::vector<uint8_t> a = frame(w, h, channels, wide, 1);
    std::vector<uint8_t> b = frame(w, h, channels, wide, 2);
    flow_build_pyramid(base, a.data(), b.data(), channels, wide);
    flow_analyze(base);
  }
  flow_delete_basestr(base);
}

}  // namespace

// Undefined behaviour ends the run like any other fault, so that the
// input is kept.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Logging and the variables store stay inside a scratch home.
  static std::string home = fuzzscratch::dir("ofc_block_fuzz_");
  setenv("KX_HOME_DIR", home.c_str(), 1);
  kx_notify_setlevel(-1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ofc_params p;
  if (!receive_block(data, size, &p)) return 0;
  check_decoding(data, p);

  const char* for_analysis = block_field_out_of_range(p, false);
  const char* for_count = block_field_out_of_range(p, true);
  // The check with the count is the stricter one.
  if (for_analysis && !for_count) std::abort();
  if (for_analysis) return 0;

  const uint8_t* rest = data + sizeof(ofc_params);
  const size_t more = size - sizeof(ofc_params);
  const uint8_t flags = more > 0 ? rest[0] : 0;
  const int w = more > 1 ? 1 + rest[1] % kMaxSide : 24;
  const int h = more > 2 ? 1 + rest[2] % kMaxSide : 20;
  set_up_estimator(p, flags, w, h);
  return 0;
}
