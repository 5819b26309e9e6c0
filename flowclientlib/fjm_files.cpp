// Catalog and control files of the job manager. Both are the raw record in
// the writer's byte order; a byte-order word other than 1 marks a record
// written on a machine of the other byte order, whose numeric fields are
// reversed on reading. Records are always held and written with 1.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "FlowJob.h"
#include "fjm_internal.h"
#include "kx_files.h"
#include "kx_heap.h"
#include "kx_text.h"

namespace {

bool write_all(int fd, const void* data, size_t n) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t put = ::write(fd, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    p += put;
    n -= static_cast<size_t>(put);
  }
  return true;
}

void swap_int(int32_t& v) { v = static_cast<int32_t>(word32_swab(static_cast<unsigned>(v))); }

// A 32-bit writer kept its time stamps in the first four bytes of the
// 64-bit slot; those bytes are the time, the rest is whatever was there.
void swap_time(int64_t& t) {
  uint32_t first;
  std::memcpy(&first, &t, sizeof first);
  t = static_cast<int64_t>(static_cast<uint64_t>(word32_swab(first)));
}

void make_status_native(_fjm_job_status* rec) {
  if (rec->byte_order == 1) return;
  swap_int(rec->version);
  swap_int(rec->type);
  swap_int(rec->status);
  swap_int(rec->last_error);
  swap_int(rec->top_frame_done);
  swap_int(rec->total_frames);
  swap_int(rec->pass);
  swap_int(rec->batch_index);
  swap_int(rec->batch_count);
  swap_time(rec->submitted_time);
  swap_time(rec->completed_time);
  rec->byte_order = 1;
}

int clamp_value_count(int count) {
  if (count < 0) return 0;
  return count > kFjmControlValues ? kFjmControlValues : count;
}

void make_control_native(_fjm_job_control* rec) {
  if (rec->byte_order != 1) {
    swap_int(rec->version);
    for (int32_t& v : rec->params_i0) swap_int(v);
    swap_int(rec->total_frames);
    swap_int(rec->params_i1);
    float_swab_vec(rec->params_f0, 2);
    for (int32_t& v : rec->params_i2) swap_int(v);
    float_swab_vec(rec->params_f1, 2);
    for (int32_t& v : rec->params_i3) swap_int(v);
    rec->params_f2 = float_swab(rec->params_f2);
    for (int32_t& v : rec->params_i4) swap_int(v);
    swap_int(rec->value_count);
    rec->byte_order = 1;
    // The count is taken as swapped but never past the table.
    float_swab_vec(rec->values, clamp_value_count(rec->value_count));
  }
  // Whoever reads the record next indexes values by this count.
  rec->value_count = clamp_value_count(rec->value_count);
}

// The whole file when it is exactly size bytes long, else null.
char* load_exact(const char* path, int size) {
  int got = 0;
  char* data = file_load(path, &got);
  if (data != nullptr && got != size) {
    kx_free(data, __FILE__, __LINE__);
    return nullptr;
  }
  return data;
}

}  // namespace

// ---------------------------------------------------------------------------
// Catalog files

char* FlowJob::fjm_get_catalog_entry_name(char* name, char* buf) {
  if (!valid || name == nullptr || buf == nullptr || !fjm_job_name_is_safe(name)) return nullptr;
  char dir[KX_PATH_MAX];
  if (fjm_get_job_subdir_name(name, FJM_DIR_CATALOG, dir) == nullptr || !ensure_path_exists(dir))
    return nullptr;
  const char* ext = fjm_internal_is_job_name_batch(name) ? "b" : "j";
  return fjm::format_path(buf, "%s/%s.%s", dir, name, ext) ? buf : nullptr;
}

_fjm_job_status* FlowJob::fjm_add_catalog(char* name) {
  char path[KX_PATH_MAX];
  if (fjm_get_catalog_entry_name(name, path) == nullptr) return nullptr;
  // Created exclusively: two job managers making the same job in the same
  // second must not both believe they own it.
  int fd = file_create_exclusive(path, 0644);
  if (fd < 0) return nullptr;
  auto* rec = static_cast<_fjm_job_status*>(kx_calloc(1, sizeof(_fjm_job_status), __FILE__, __LINE__));
  if (rec != nullptr) {
    rec->byte_order = 1;
    rec->version = kFjmStatusVersion;
    rec->status = FJM_STATUS_NASCENT;
  }
  // 0644 whatever the umask, as every file we make; a failed close may mean
  // the record never reached the disk.
  bool ok = rec != nullptr && ::fchmod(fd, 0644) == 0 && write_all(fd, rec, sizeof *rec);
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    ::unlink(path);
    kx_free(rec, __FILE__, __LINE__);
    return nullptr;
  }
  return rec;
}

_fjm_job_status* FlowJob::fjm_read_catalog(char* name, _fjm_job_status* rec) {
  char path[KX_PATH_MAX];
  if (fjm_get_catalog_entry_name(name, path) == nullptr || !file_exists(path)) return nullptr;
  char* data = load_exact(path, static_cast<int>(sizeof(_fjm_job_status)));
  if (data == nullptr) return nullptr;

  _fjm_job_status* out = rec;
  if (out == nullptr) {
    out = static_cast<_fjm_job_status*>(kx_malloc(sizeof(_fjm_job_status), __FILE__, __LINE__));
    if (out == nullptr) {
      kx_free(data, __FILE__, __LINE__);
      return nullptr;
    }
  }
  _fjm_job_status* next = rec ? rec->next_batch : nullptr;
  _fjm_job_status* first = rec ? rec->first_batch : nullptr;
  _fjm_job_status* current = rec ? rec->current_batch : nullptr;
  std::memcpy(out, data, sizeof *out);
  kx_free(data, __FILE__, __LINE__);
  make_status_native(out);
  // Names from a file are used as texts and paths: keep them terminated.
  out->name[kFjmNameSize - 1] = '\0';
  out->parent_name[kFjmNameSize - 1] = '\0';
  // The file's link fields are some other process's pointers.
  out->next_batch = next;
  out->first_batch = first;
  out->current_batch = current;
  return out;
}

bool FlowJob::fjm_update_catalog(char* name, _fjm_job_status* rec) {
  char path[KX_PATH_MAX];
  if (rec == nullptr || fjm_get_catalog_entry_name(name, path) == nullptr || !file_exists(path))
    return false;
  return file_save(path, rec, static_cast<int>(sizeof *rec)) == static_cast<int>(sizeof *rec);
}

bool FlowJob::fjm_remove_catalog(char* name) {
  char path[KX_PATH_MAX];
  if (fjm_get_catalog_entry_name(name, path) == nullptr || !file_exists(path)) return false;
  return file_delete(path);
}

void FlowJob::set_jobinfo_defaults(_fjm_job_status* rec) {
  if (rec == nullptr) return;
  rec->byte_order = 1;
  rec->version = kFjmStatusVersion;
  std::strcpy(rec->name, "<none>");
  rec->parent_name[0] = '\0';
  rec->type = FJM_TYPE_INTERACTIVE;
  rec->status = FJM_STATUS_NASCENT;
  rec->last_error = 0;
  rec->top_frame_done = -1;
  rec->total_frames = 0;
  rec->submitted_time = 0;
  rec->completed_time = 0;
  rec->pass = 0;
  rec->batch_index = 0;
  rec->batch_count = 0;
  rec->next_batch = nullptr;
  rec->first_batch = nullptr;
  rec->current_batch = nullptr;
  rec->reserved_int = 0;
}

void FlowJob::fjm_destroy_job(_fjm_job_status* rec) {
  if (rec == nullptr) return;
  _fjm_job_status* batch = rec->first_batch;
  while (batch != nullptr) {
    _fjm_job_status* next = batch->next_batch;
    fjm_destroy_job(batch);
    batch = next;
  }
  kx_free(rec, __FILE__, __LINE__);
}

_fjm_job_status* FlowJob::fjm_find_in_batch_job_list(_fjm_job_status* rec, char* name) {
  if (rec == nullptr || name == nullptr) return nullptr;
  for (_fjm_job_status* b = rec->first_batch; b != nullptr; b = b->next_batch)
    if (std::strcmp(b->name, name) == 0) return b;
  return nullptr;
}

// ---------------------------------------------------------------------------
// Control files

_fjm_job_control* FlowJob::alloc_batch_job_control() {
  auto* rec = static_cast<_fjm_job_control*>(kx_calloc(1, sizeof(_fjm_job_control), __FILE__, __LINE__));
  if (rec == nullptr) return nullptr;
  rec->byte_order = 1;
  rec->version = kFjmControlVersion;
  return rec;
}

char* FlowJob::fjm_get_control_file_name(char* name, char* buf) {
  char dir[KX_PATH_MAX];
  if (buf == nullptr || fjm_get_job_subdir_name(name, FJM_DIR_CONTROL, dir) == nullptr ||
      !ensure_path_exists(dir))
    return nullptr;
  return fjm::format_path(buf, "%s/Control", dir) ? buf : nullptr;
}

bool FlowJob::fjm_write_control_file(char* name, _fjm_job_control* rec) {
  char path[KX_PATH_MAX];
  if (rec == nullptr || fjm_get_control_file_name(name, path) == nullptr) return false;
  return file_save(path, rec, static_cast<int>(sizeof *rec)) == static_cast<int>(sizeof *rec);
}

_fjm_job_control* FlowJob::fjm_read_control_file(char* name, _fjm_job_control* rec) {
  char path[KX_PATH_MAX];
  if (fjm_get_control_file_name(name, path) == nullptr || !file_exists(path)) return nullptr;
  char* data = load_exact(path, static_cast<int>(sizeof(_fjm_job_control)));
  if (data == nullptr) return nullptr;
  _fjm_job_control* out = rec;
  if (out == nullptr) {
    out = static_cast<_fjm_job_control*>(kx_malloc(sizeof(_fjm_job_control), __FILE__, __LINE__));
    if (out == nullptr) {
      kx_free(data, __FILE__, __LINE__);
      return nullptr;
    }
  }
  std::memcpy(out, data, sizeof *out);
  kx_free(data, __FILE__, __LINE__);
  make_control_native(out);
  return out;
}
