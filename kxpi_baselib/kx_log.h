// Message log: leveled, time-stamped lines to a C stream, one global log
// object behind the free functions, and the Console that writes to both
// standard error and standard output.
#ifndef KX_LOG_H
#define KX_LOG_H

#include <cstdio>

// Message kinds; a kind above KX_TRACE counts as KX_TRACE.
enum {
  KX_NONE = 0,
  KX_ERROR = 1,
  KX_WARN = 2,
  KX_INFO = 3,
  KX_DEBUG = 4,
  KX_TRACE = 5,
  KX_CONTINUATION = 6
};

class kxMessageLog {
 public:
  constexpr explicit kxMessageLog(FILE* target) : target_(target) {}

  bool kx_have_logfile() const;
  void kx_notify_set_facility(const char* name);
  void kx_notify_setlevel(int level);
  int kx_notify_getlevel() const;

  // printf-style: fmt is the caller's own format.
  void kx_notify(int kind, const char* fmt, ...) __attribute__((format(printf, 3, 4)));
  void kx_trace(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void kx_msgcont(const char* fmt, ...) __attribute__((format(printf, 2, 3)));
  void kx_msg(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Already formatted text: only "%%" is folded to "%", nothing else in the
  // text is interpreted. The free functions hand their buffer over this way.
  void notify_text(int kind, const char* text);
  void trace_text(const char* text);
  void msgcont_text(const char* text);
  void msg_text(const char* text);

  // Prints the text buffer as a line of the kind (0..5 stamped, 6 continued).
  void kx_msg_print(int kind);
  void setFile(FILE* target);
  FILE* getFile() const { return target_; }
  // A log file rotated while it is written: once a line leaves the target
  // at max_bytes or more, `rotate` puts a fresh file in its place. It runs
  // under the log's lock, so it must not log. 0 bytes turns it off.
  void set_rotation(long long max_bytes, bool (*rotate)());

  static constexpr int kTextSize = 4096;
  static constexpr int kFacilitySize = 80;

 private:
  bool accepts_notify(int& kind);
  bool accepts_trace();
  bool accepts_msgcont();
  bool accepts_msg();
  void take_text(const char* text);
  void rotate_if_due(FILE* out);

  double anchor_clock_ = 0.0;
  double anchor_time_of_day_ = 0.0;
  int level_ = 3;
  int last_kind_ = -1;
  FILE* target_ = nullptr;
  char text_[kTextSize] = {};
  char facility_[kFacilitySize] = "(Kx LIB)";
  bool facility_set_ = false;
  long long rotate_bytes_ = 0;
  long long rotate_at_ = 0;  // the size that calls for the next rotation
  bool (*rotate_)() = nullptr;
};

// The one log object the free functions work on; ready before any static
// constructor runs and never destroyed.
kxMessageLog& kx_global_log();

void kx_notify(int kind, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void kx_trace(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void kx_msgcont(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void kx_msg(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void kx_notify_setlevel(int level);
int kx_notify_getlevel();
void kx_notify_set_facility(const char* name);
void kx_notify_set_rotation(long long max_bytes, bool (*rotate)());
void kx_msg_print(int kind);
void kx_notify_enable_console(bool a, bool b);

class Console {
 public:
  static bool out(const char* text);
  // The format is taken as const so that literals can be passed.
  static bool printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static bool logprintf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
  static void remove() {}
  ~Console() {}

  static Console* theConsole_;

 private:
  static Console* instance();
};

#endif  // KX_LOG_H
