// Message log. One line a message:
//   "<facility> HH:MM:SS.ss KIND : text"
// with continuation lines lined up under the colon.
#include <math.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

#include <mutex>

#include "kx_log.h"
#include "kx_threads.h"

namespace {

const char* const kKindNames[6] = {"NONE ", "ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

// Constant-initialised: messages from other static constructors find the
// log ready, and it outlives every static destructor.
constinit kxMessageLog global_log(nullptr);

// The free functions share one formatting buffer, and the log object one
// text buffer; both are only touched under this lock. The service depends
// on it; in the plug-ins an uncontended lock costs next to nothing and keeps
// lines of concurrent workers from being mixed.
constinit std::mutex log_mutex;
constinit char shared_buffer[kxMessageLog::kTextSize];

// Copies text into dest (at most size - 1 characters), folding each "%%"
// to one "%". Nothing else is interpreted: the text may hold anything.
void fold_percents(char* dest, size_t size, const char* text) {
  size_t o = 0;
  for (const char* s = text; *s && o + 1 < size; ++s) {
    dest[o++] = *s;
    if (s[0] == '%' && s[1] == '%') ++s;
  }
  dest[o] = '\0';
}

// Formats into the shared buffer; the caller holds log_mutex.
void format_shared(const char* fmt, va_list ap) {
  vsnprintf(shared_buffer, sizeof(shared_buffer), fmt, ap);
}

// Formats into the shared buffer under the lock and hands the text to the
// global log through emit.
template <class Emit>
void log_formatted(const char* fmt, va_list ap, Emit emit) {
  std::lock_guard<std::mutex> lock(log_mutex);
  format_shared(fmt, ap);
  emit(shared_buffer);
}

}  // namespace

kxMessageLog& kx_global_log() { return global_log; }

bool kxMessageLog::kx_have_logfile() const { return target_ != nullptr && facility_set_; }

void kxMessageLog::kx_notify_set_facility(const char* name) {
  snprintf(facility_, sizeof(facility_), "(%s)", name ? name : "");
  facility_set_ = true;
}

void kxMessageLog::kx_notify_setlevel(int level) {
  if (level == -1) target_ = nullptr;
  level_ = level;
}

int kxMessageLog::kx_notify_getlevel() const { return level_; }

void kxMessageLog::setFile(FILE* target) { target_ = target; }

void kxMessageLog::set_rotation(long long max_bytes, bool (*rotate)()) {
  rotate_bytes_ = rotate ? max_bytes : 0;
  rotate_at_ = rotate_bytes_;
  rotate_ = rotate;
}

// The file's own size, not a count of our lines: whatever else lands in it
// (another start appending its reasons) counts as well.
void kxMessageLog::rotate_if_due(FILE* out) {
  if (rotate_bytes_ <= 0) return;
  struct stat st;
  if (fstat(fileno(out), &st) != 0 || st.st_size < rotate_at_) return;
  // A log that cannot be rotated is tried again only once it has grown by
  // as much once more, not at every line.
  rotate_at_ = rotate_() ? rotate_bytes_ : static_cast<long long>(st.st_size) + rotate_bytes_;
}

bool kxMessageLog::accepts_notify(int& kind) {
  if (level_ < 0) return false;
  if (!target_) target_ = stderr;
  if (kind > KX_TRACE) kind = KX_TRACE;
  return kind > 0 && kind <= level_;
}

bool kxMessageLog::accepts_trace() {
  if (level_ < 0) return false;
  if (!target_) target_ = stderr;
  return level_ >= 5;
}

bool kxMessageLog::accepts_msgcont() {
  if (level_ < 0) return false;
  if (!target_) target_ = stderr;
  return last_kind_ > 0 && last_kind_ <= level_;
}

bool kxMessageLog::accepts_msg() {
  if (level_ < 0) return false;
  if (!target_) target_ = stderr;
  return level_ >= 3;
}

void kxMessageLog::take_text(const char* text) { fold_percents(text_, sizeof(text_), text); }

// The formatted text is cut to leave room for the newline and terminator.
#define KX_FORMAT_TEXT(fmt)                          \
  do {                                               \
    va_list ap;                                      \
    va_start(ap, fmt);                               \
    vsnprintf(text_, kTextSize - 1, fmt, ap);        \
    va_end(ap);                                      \
  } while (0)

void kxMessageLog::kx_notify(int kind, const char* fmt, ...) {
  if (!accepts_notify(kind)) return;
  KX_FORMAT_TEXT(fmt);
  kx_msg_print(kind);
  last_kind_ = kind;
}

void kxMessageLog::kx_trace(const char* fmt, ...) {
  if (!accepts_trace()) return;
  KX_FORMAT_TEXT(fmt);
  kx_msg_print(KX_TRACE);
}

void kxMessageLog::kx_msgcont(const char* fmt, ...) {
  if (!accepts_msgcont()) return;
  KX_FORMAT_TEXT(fmt);
  kx_msg_print(KX_CONTINUATION);
}

void kxMessageLog::kx_msg(const char* fmt, ...) {
  if (!accepts_msg()) return;
  KX_FORMAT_TEXT(fmt);
  kx_msg_print(KX_CONTINUATION);
}

#undef KX_FORMAT_TEXT

void kxMessageLog::notify_text(int kind, const char* text) {
  if (!accepts_notify(kind)) return;
  take_text(text);
  kx_msg_print(kind);
  last_kind_ = kind;
}

void kxMessageLog::trace_text(const char* text) {
  if (!accepts_trace()) return;
  take_text(text);
  kx_msg_print(KX_TRACE);
}

void kxMessageLog::msgcont_text(const char* text) {
  if (!accepts_msgcont()) return;
  take_text(text);
  kx_msg_print(KX_CONTINUATION);
}

void kxMessageLog::msg_text(const char* text) {
  if (!accepts_msg()) return;
  take_text(text);
  kx_msg_print(KX_CONTINUATION);
}

void kxMessageLog::kx_msg_print(int kind) {
  FILE* out = target_ ? target_ : stderr;
  size_t n = strnlen(text_, kTextSize - 2);
  text_[n] = '\0';
  if (n == 0 || text_[n - 1] != '\n') {
    text_[n] = '\n';
    text_[n + 1] = '\0';
  }
  if (kind >= 0 && kind <= 5) {
    double now = kxmp_getclock();
    // Local time is read only when the anchor is (re)taken, including when
    // the clock has been set back behind it.
    if (anchor_clock_ == 0.0 || anchor_clock_ > now) {
      time_t t = time(nullptr);
      struct tm local;
      localtime_r(&t, &local);
      anchor_clock_ = now;
      anchor_time_of_day_ = local.tm_hour * 3600.0 + local.tm_min * 60.0 + local.tm_sec;
    }
    double t = now - anchor_clock_ + anchor_time_of_day_;
    if (t >= 86400.0) t -= 86400.0 * floor(t / 86400.0);
    int whole = static_cast<int>(t);
    int hours = whole / 3600;
    int minutes = (whole % 3600) / 60;
    double seconds = t - (hours * 3600 + minutes * 60);
    fprintf(out, "%s %02d:%02d:%05.2f %s: %s", facility_, hours, minutes, seconds,
            kKindNames[kind], text_);
  } else {
    fprintf(out, "%s                  : %s", facility_, text_);
  }
  fflush(out);
  rotate_if_due(out);
}

// ---------------------------------------------------------------------------
// Free functions on the global log.

void kx_notify(int kind, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_formatted(fmt, ap, [kind](const char* text) { global_log.notify_text(kind, text); });
  va_end(ap);
}

void kx_trace(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_formatted(fmt, ap, [](const char* text) { global_log.trace_text(text); });
  va_end(ap);
}

void kx_msgcont(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_formatted(fmt, ap, [](const char* text) { global_log.msgcont_text(text); });
  va_end(ap);
}

void kx_msg(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  log_formatted(fmt, ap, [](const char* text) { global_log.msg_text(text); });
  va_end(ap);
}

void kx_notify_setlevel(int level) {
  std::lock_guard<std::mutex> lock(log_mutex);
  global_log.kx_notify_setlevel(level);
}

int kx_notify_getlevel() { return global_log.kx_notify_getlevel(); }

void kx_notify_set_facility(const char* name) {
  std::lock_guard<std::mutex> lock(log_mutex);
  global_log.kx_notify_set_facility(name);
}

void kx_notify_set_rotation(long long max_bytes, bool (*rotate)()) {
  std::lock_guard<std::mutex> lock(log_mutex);
  global_log.set_rotation(max_bytes, rotate);
}

void kx_msg_print(int kind) {
  std::lock_guard<std::mutex> lock(log_mutex);
  global_log.kx_msg_print(kind);
}

namespace {
bool console_switch_a = true;
bool console_switch_b = true;
}  // namespace

// Kept for callers that set them; no output path reads them.
void kx_notify_enable_console(bool a, bool b) {
  console_switch_a = a;
  console_switch_b = b;
}

// ---------------------------------------------------------------------------
// Console.

Console* Console::theConsole_ = nullptr;

Console* Console::instance() {
  static std::once_flag once;
  std::call_once(once, [] { theConsole_ = new Console; });
  return theConsole_;
}

bool Console::out(const char* text) {
  fprintf(stderr, "%s", text);
  fflush(stderr);
  fprintf(stdout, "%s", text);
  fflush(stdout);
  return false;
}

bool Console::printf(const char* fmt, ...) {
  instance();
  char buffer[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buffer, sizeof(buffer), fmt, ap);
  va_end(ap);
  return out(buffer);
}

bool Console::logprintf(const char* fmt, ...) {
  instance();
  char buffer[1024];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buffer, sizeof(buffer), fmt, ap);
  va_end(ap);
  {
    std::lock_guard<std::mutex> lock(log_mutex);
    if (global_log.kx_have_logfile()) {
      fprintf(global_log.getFile(), "CONSOLE LOG:%s", buffer);
    }
  }
  return out(buffer);
}
