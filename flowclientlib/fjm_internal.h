// Helpers shared by the job manager's sources; not part of its interface.
#ifndef FJM_INTERNAL_H
#define FJM_INTERNAL_H

#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <functional>

#include "kx_files.h"
#include "kx_flist.h"

namespace fjm {

// Every path the job manager forms fits the base library's path buffers; a
// longer one is refused rather than cut, so that it can never name another
// file than the one meant.
inline bool format_path(char* out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
inline bool format_path(char* out, const char* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  int n = std::vsnprintf(out, KX_PATH_MAX, fmt, args);
  va_end(args);
  if (n < 0 || n >= KX_PATH_MAX) {
    out[0] = '\0';
    return false;
  }
  return true;
}

// Bounded copy into a kFjmNameSize field; false (and an empty field) when
// the text does not fit.
bool copy_name(char* field, const char* text);

// The stems (kFjmNameSize names) of the listing's entries that keep
// accepts; keep fills in the stem of the entry it is given. The stems go
// into a new array for FlowJob::list_jobs_delete. Frees the listing. The
// count (0: no array), or -1 when memory ran out.
int collect_stems(dir_list* files, const std::function<bool(const char* entry, char* stem)>& keep, char*** list);

// Case-insensitive test for a trailing ".b" or ".j".
bool has_job_extension(const char* name, int len);

// Now, by the clock fjm_set_clock installed.
time_t now();

// The integer part of time, toward zero, held inside the int range.
int frame_from_time(double time);

}  // namespace fjm

#endif  // FJM_INTERNAL_H
