// libFuzzer target for the list file form: the input becomes a file that
// KxStar::fileread takes. A list that reads is looked through, indexed,
// searched for each of its texts, written and read back.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_scratch.h"
#include "kx_log.h"
#include "kx_star.h"

namespace {

std::string& scratch_dir() {
  static std::string dir = fuzzscratch::dir("kxstar_fuzz_");
  return dir;
}

void check_list(KxStar* list) {
  for (int i = 0; i < list->n(); ++i) {
    const char* text = list->get(i);
    if (!text) std::abort();
    if (list->client_len > 0 && !list->get_client(i)) std::abort();
  }
  list->get_timestamp_string();
  if (!list->hash()) return;
  for (int i = 0; i < list->n(); ++i) {
    // An indexed lookup finds a position holding the same text.
    const int at = list->find(list->get(i), true);
    if (at < 0 || at >= list->n() || std::strcmp(list->get(at), list->get(i)) != 0) std::abort();
    if (list->find(list->get(i), false) < 0) std::abort();
  }
  list->get_find_stats(true);
}

// Texts travel as C strings, records byte for byte.
void check_round_trip(KxStar* list) {
  const std::string path = scratch_dir() + "/again";
  if (!list->filewrite(path.c_str())) return;
  KxStar* back = KxStar::fileread(path.c_str());
  if (!back || back->n() != list->n() || back->client_len != list->client_len) std::abort();
  for (int i = 0; i < list->n(); ++i) {
    if (std::strcmp(back->get(i), list->get(i)) != 0) std::abort();
    if (list->client_len > 0 &&
        std::memcmp(back->get_client(i), list->get_client(i), static_cast<size_t>(list->client_len)) != 0)
      std::abort();
  }
  delete back;
}

}  // namespace

// Undefined behaviour ends the run like any other fault, so that the
// input is kept.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  kx_notify_setlevel(-1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string path = scratch_dir() + "/list";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data, 1, size, f) == size;
  if (std::fclose(f) != 0 || !written) return 0;
  KxStar* list = KxStar::fileread(path.c_str());
  if (!list) return 0;
  check_list(list);
  check_round_trip(list);
  // Removing items one by one keeps the rest in order.
  while (list->n() > 0)
    if (!list->del(0)) std::abort();
  delete list;
  return 0;
}
