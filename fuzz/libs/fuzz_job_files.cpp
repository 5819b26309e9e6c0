// libFuzzer target for the job manager's files. Each run makes a fresh work
// area with one interactive job and one batch job under it, then replaces
// one of their files with the input and has a second job manager read the
// area: statuses, their reports, loading the job with its batch list, a new
// batch job numbered from the record, and the control file.
//
// First byte:
//   bits 0-1: the file (0 job catalog, 1 batch catalog, 2 control file,
//             3 job catalog too)
//   bit 2:    the rest is the file as it stands; otherwise the rest patches
//             a valid record: (offset u16 LE, length u8, bytes) repeated, a
//             length of 0 filling 4100 bytes with the next byte, so that
//             every field of the large records is in reach.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "FlowJob.h"
#include "fuzz_scratch.h"
#include "kx_heap.h"
#include "kx_log.h"

namespace {

std::string& base_dir() {
  static std::string dir;
  return dir;
}

time_t fixed_clock() { return 1110186301; }

std::vector<uint8_t> read_whole(const std::string& path) {
  std::vector<uint8_t> out;
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return out;
  uint8_t buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.insert(out.end(), buf, buf + n);
  std::fclose(f);
  return out;
}

bool write_whole(const std::string& path, const uint8_t* data, size_t size) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  const bool ok = std::fwrite(data, 1, size, f) == size;
  return std::fclose(f) == 0 && ok;
}

void apply_patches(std::vector<uint8_t>& rec, const uint8_t* p, size_t n) {
  size_t i = 0;
  while (i + 3 <= n && !rec.empty()) {
    const size_t at = (p[i] | (p[i + 1] << 8)) % rec.size();
    const size_t len = p[i + 2];
    i += 3;
    if (len == 0) {
      if (i >= n) break;
      const size_t fill = std::min<size_t>(kFjmNameSize, rec.size() - at);
      std::memset(rec.data() + at, p[i], fill);
      i += 1;
      continue;
    }
    for (size_t k = 0; k < len && i < n && at + k < rec.size(); ++k, ++i) rec[at + k] = p[i];
  }
}

void report(FlowJob& jobs, char* name) {
  _fjm_job_status rec;
  std::memset(&rec, 0, sizeof rec);
  if (!jobs.get_job_status(name, &rec)) return;
  if (rec.name[kFjmNameSize - 1] != '\0' || rec.parent_name[kFjmNameSize - 1] != '\0') std::abort();
  char text[512];
  jobs.format_job_status(&rec, text, sizeof text);
  char big[3 * kFjmNameSize];
  jobs.format_job_status(&rec, big, sizeof big);
  jobs.job_status_code_to_string(rec.status);
  jobs.error_string_from_code(rec.last_error);
}

void read_area(char* job, char* batch) {
  FlowJob jobs;
  int err = 0;
  std::string area = base_dir() + "/area";
  if (!jobs.set_work_area(area.data(), false, err)) std::abort();
  report(jobs, job);
  report(jobs, batch);

  _fjm_job_control* control = jobs.fjm_read_control_file(batch, nullptr);
  if (control) {
    // Whoever indexes values by the count stays inside the table.
    if (control->value_count < 0 || control->value_count > kFjmControlValues) std::abort();
    float sum = 0;
    for (int i = 0; i < control->value_count; ++i) sum += control->values[i];
    (void)sum;
    kx_free(control, __FILE__, __LINE__);
  }

  char project[kFjmNameSize];
  if (jobs.load_job(job, err, project)) {
    char line[128];
    jobs.batch_job_status_string_long(line);
    jobs.batch_job_status_string();
    jobs.batch_job_refresh_status();
    jobs.batch_job_status_string_long(line);
    jobs.batch_job_select_next_in_list();
    jobs.get_current_batch_job_name(err);
    jobs.batch_job_get_submitted_job_count();
    char** list = nullptr;
    const int n = jobs.list_submitted_batch_jobs(job, &list);
    jobs.list_jobs_delete(list, n);
    jobs.create_batch_job(err);
  }
  char** all = nullptr;
  const int n = jobs.list_jobs(&all);
  jobs.list_jobs_delete(all, n);
}

}  // namespace

// Undefined behaviour ends the run like any other fault, so that the
// input is kept.
extern "C" const char* __ubsan_default_options() { return "halt_on_error=1:print_stacktrace=1"; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  base_dir() = fuzzscratch::dir("job_files_fuzz_");
  // The work-area variable goes to this home, not the user's.
  setenv("KX_HOME_DIR", (base_dir() + "/home").c_str(), 1);
  kx_notify_setlevel(-1);
  fjm_set_clock(fixed_clock);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string area = base_dir() + "/area";
  fuzzscratch::remove_tree(area);

  char job[kFjmNameSize];
  char batch[kFjmNameSize];
  {
    FlowJob maker;
    int err = 0;
    std::string a = area;
    char project[] = "fuzz";
    if (!maker.set_work_area(a.data(), true, err) || !maker.set_project_name(project, err) ||
        !maker.new_job(err) || !maker.create_batch_job(err))
      std::abort();
    std::snprintf(job, sizeof job, "%s", maker.get_current_job_name(err));
    std::snprintf(batch, sizeof batch, "%s", maker.get_current_batch_job_name(err));
    _fjm_job_control* control = FlowJob::alloc_batch_job_control();
    control->value_count = 3;
    if (!maker.fjm_write_control_file(batch, control)) std::abort();
    kx_free(control, __FILE__, __LINE__);
  }

  const int which = data[0] & 3;
  const std::string path = which == 2   ? area + "/" + batch + "/control/Control"
                           : which == 1 ? area + "/Catalog/" + batch + ".b"
                                        : area + "/Catalog/" + job + ".j";
  if (data[0] & 4) {
    write_whole(path, data + 1, size - 1);
  } else {
    std::vector<uint8_t> rec = read_whole(path);
    if (rec.empty()) std::abort();
    apply_patches(rec, data + 1, size - 1);
    write_whole(path, rec.data(), rec.size());
  }
  read_area(job, batch);
  return 0;
}
