// libFuzzer target for variables files: the input after its first byte
// becomes a variable's file, read by all three readers; the first byte's
// count of further input bytes also serves as a variable name, refused
// unless plain, and as a value that must come back as set.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz_scratch.h"
#include "kx_env.h"
#include "kx_heap.h"
#include "kx_log.h"
#include "kx_variables.h"

namespace {

constexpr const char* kName = "FUZZ_VARIABLE";

std::string& variables_dir() {
  static std::string dir;
  return dir;
}

void check_readers() {
  char* value = get_variable(kName);
  char buf[kVariableStaticSize];
  std::memset(buf, 'x', sizeof buf);
  char* in_buf = get_variable_static(kName, buf);
  char* shared = get_variable_static(kName, nullptr);
  if ((in_buf != nullptr) != (shared != nullptr)) std::abort();
  if (in_buf && (in_buf != buf || !value || std::strcmp(in_buf, value) != 0 ||
                 std::strcmp(shared, value) != 0))
    std::abort();
  if (value) kx_free(value, __FILE__, __LINE__);
}

}  // namespace

// Undefined behaviour ends the run like any other fault, so that the
// input is kept.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static std::string home = fuzzscratch::dir("variables_fuzz_");
  setenv("KX_HOME_DIR", home.c_str(), 1);
  kx_notify_setlevel(-1);
  if (!ensure_standard_environment()) std::abort();
  const char* dir = get_standard_directory(KX_DIR_VARIABLES);
  if (!dir) std::abort();
  variables_dir() = dir;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string path = variables_dir() + "/" + kName;
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  const bool written = std::fwrite(data + 1, 1, size - 1, f) == size - 1;
  if (std::fclose(f) != 0 || !written) return 0;
  check_readers();

  // The same bytes as a name and a value. A name that is not one plain
  // file name is refused by every call and reaches no file.
  const size_t n = std::min<size_t>(data[0], size - 1);
  const std::string text(reinterpret_cast<const char*>(data + 1), n);
  const char* name = text.c_str();
  const bool plain = name[0] != '\0' && std::strchr(name, '/') == nullptr &&
                     std::strcmp(name, ".") != 0 && std::strcmp(name, "..") != 0;
  if (!plain) {
    if (set_variable(name, "v") || delete_variable(name)) std::abort();
    char* v = get_variable(name);
    if (v) std::abort();
  } else if (std::strlen(name) < 200 && set_variable(name, name)) {
    char* v = get_variable(name);
    if (!v || std::strcmp(v, name) != 0) std::abort();
    kx_free(v, __FILE__, __LINE__);
    if (!delete_variable(name)) std::abort();
    if (get_variable(name)) std::abort();
  }
  unlink(path.c_str());
  return 0;
}
