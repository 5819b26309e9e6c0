// Batch jobs: jobs that hang under the current interactive job, are filled
// with input frames (and flow fields when the effect has them), and are
// handed to the batch manager with a control record.
#include <strings.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "FlowJob.h"
#include "fjm_internal.h"
#include "imagelib_fileio.h"
#include "kx_files.h"
#include "kx_flist.h"
#include "kx_heap.h"

namespace {

// Listings of the flow copies, from op 1 to op 3 of their direction; shared
// by every job manager of the process, for one thread at a time.
enum { kJobToBatch = 0, kBatchToJob = 1 };
// Each copy direction has its own slot, so a run of each kind may be open at once, while a second
// run in the same direction replaces the first, even from another FlowJob.
dir_list* g_flow_listing[2] = {nullptr, nullptr};

// Emptying the slot is what makes a later op 2 fail with an error instead of reading a deleted
// listing.
void drop_listing(int direction) {
  flist_delete(g_flow_listing[direction]);
  g_flow_listing[direction] = nullptr;
}

// Stores the code and turns it into the return value, so a caller can leave in one statement:
// FJM_ERR_NO_JOB puts 28 in err and returns false, FJM_OK returns true.
bool set_err(int& err, int code) {
  err = code;
  return code == FJM_OK;
}

// Flow fields are tkx files; TIFF files from older work areas are copied
// along with them.
bool is_flow_file(const char* name) {
  // Only the last suffix counts, in either case: "00012.TKX" passes, while "00012.tif.bak" and a
  // name without a dot do not.
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && (strcasecmp(dot + 1, "tif") == 0 || strcasecmp(dot + 1, "tkx") == 0);
}

}  // namespace

// Makes the directory tree and catalog record of a new batch job, then links it at the head of the
// current job's list and selects it. The number in the name comes from the parent's batch_index.
bool FlowJob::create_batch_job(int& err) {
  err = FJM_OK;
  if (!valid) return set_err(err, FJM_ERR_NO_WORK_AREA);
  if (current_job == nullptr) return set_err(err, FJM_ERR_NO_JOB);
  char name[kFjmNameSize];
  fjm_make_batch_job_name(name, current_job->name, current_job->batch_index);
  if (!fjm_create_tree(name)) return set_err(err, FJM_ERR_CREATE_TREE);
  _fjm_job_status* rec = fjm_add_catalog(name);
  if (rec == nullptr) return set_err(err, FJM_ERR_ADD_CATALOG);
  // Defaults go in first so that the name, parent, type and status set below are not overwritten
  // by them.
  set_jobinfo_defaults(rec);
  std::strcpy(rec->name, name);
  std::strcpy(rec->parent_name, current_job->name);
  rec->type = FJM_TYPE_BATCH;
  rec->status = FJM_STATUS_NASCENT;
  if (!fjm_update_catalog(name, rec)) {
    // Until it is linked below, the record belongs to this function and has to be destroyed here;
    // afterwards the parent's list holds it.
    fjm_destroy_job(rec);
    return set_err(err, FJM_ERR_UPDATE_CATALOG);
  }
  rec->next_batch = current_job->first_batch;
  current_job->first_batch = rec;
  current_job->current_batch = rec;
  current_job->batch_count++;
  // batch_index supplies the next number and is saved with the parent, whereas batch_count is the
  // list length, which batch_job_locate counts again. With batch_index 2 this job is made from 2
  // and the next one from 3.
  current_job->batch_index++;
  if (!fjm_update_catalog(current_job->name, current_job)) return set_err(err, FJM_ERR_UPDATE_CATALOG);
  return true;
}

// Rebuilds the batch list of rec from the catalog directory, taking the entries whose project and
// datetime equal those in rec's name. The early failures return before the old list is touched.
// After a rebuild, pointers to the former batch records, including names taken from them, are no
// longer valid.
bool FlowJob::batch_job_locate(_fjm_job_status* rec) {
  char project[kFjmNameSize];
  char datetime[kFjmNameSize];
  int batch = -1;
  char catalog[KX_PATH_MAX];
  if (rec == nullptr || !parse_jobname(rec->name, project, datetime, batch) ||
      get_catalog_directory(catalog) == nullptr)
    return false;
  dir_list* files = flist_new(catalog, FLIST_BY_NAME, 1);
  if (files == nullptr) return false;

  // Rebuilt from scratch: the old list would otherwise leak or be doubled.
  _fjm_job_status* old = rec->first_batch;
  while (old != nullptr) {
    // The link is read before the record that holds it is destroyed.
    _fjm_job_status* next = old->next_batch;
    fjm_destroy_job(old);
    old = next;
  }
  rec->first_batch = nullptr;
  rec->current_batch = nullptr;
  rec->batch_count = 0;

  for (int i = 0; i < files->nfiles; ++i) {
    char stem[kFjmNameSize];
    if (!fjm::copy_name(stem, files->files[i])) continue;
    fjm_strip_job_name_ext(stem);
    char p[kFjmNameSize];
    char d[kFjmNameSize];
    int number = -1;
    // A number below zero marks an interactive job, so the parent's own catalog entry is passed
    // over here.
    if (!parse_jobname(stem, p, d, number) || number < 0 || std::strcmp(p, project) != 0 ||
        std::strcmp(d, datetime) != 0)
      continue;
    _fjm_job_status* b = fjm_read_catalog(stem, nullptr);
    if (b == nullptr) continue;
    // Prepending turns the listing order round, while the selection stays on the first record
    // read. Entries listed as A, B, C give first_batch C, then B, then A, with A selected at the
    // tail.
    b->next_batch = rec->first_batch;
    rec->first_batch = b;
    if (rec->current_batch == nullptr) rec->current_batch = b;
    rec->batch_count++;
  }
  flist_delete(files);
  return true;
}

// Works from the catalog alone, so the job need not be the current one. Returns -1 for bad
// arguments, a batch job's name or no catalog directory, and 0 when the directory cannot be
// listed; *list is null in these cases.
int FlowJob::list_submitted_batch_jobs(char* job, char*** list) {
  char project[kFjmNameSize];
  char datetime[kFjmNameSize];
  int batch = -1;
  char catalog[KX_PATH_MAX];
  if (list != nullptr) *list = nullptr;
  if (job == nullptr || list == nullptr || !parse_jobname(job, project, datetime, batch) ||
      batch >= 0 || get_catalog_directory(catalog) == nullptr)
    return -1;
  dir_list* files = flist_new(catalog, FLIST_BY_NAME, 1);
  if (files == nullptr) return 0;

  // Besides deciding, this leaves the entry name without its extension in stem for the collector.
  auto matches = [&](const char* entry, char* stem) {
    if (!fjm::copy_name(stem, entry)) return false;
    fjm_strip_job_name_ext(stem);
    char p[kFjmNameSize];
    char d[kFjmNameSize];
    int number = -1;
    return parse_jobname(stem, p, d, number) && number >= 0 && std::strcmp(p, project) == 0 &&
           std::strcmp(d, datetime) == 0;
  };
  return fjm::collect_stems(files, matches, list);
}

bool FlowJob::add_input_image_to_batch_job(image_data* image, int frame, int& err) {
  err = FJM_OK;
  if (!valid) return set_err(err, FJM_ERR_NO_WORK_AREA);
  if (current_job == nullptr) return set_err(err, FJM_ERR_NO_JOB);
  if (current_job->current_batch == nullptr) return set_err(err, FJM_ERR_NO_BATCH);
  if (image == nullptr) return set_err(err, FJM_ERR_ARGUMENTS);
  char dir[KX_PATH_MAX];
  char path[KX_PATH_MAX];
  // Frame 7 becomes 00007.tif; a negative frame is written as frame 0.
  if (fjm_get_job_subdir_name(current_job->current_batch->name, FJM_DIR_INPUT, dir) == nullptr ||
      !fjm::format_path(path, "%s/%5.5d.tif", dir, frame < 0 ? 0 : frame))
    return set_err(err, FJM_ERR_SUBDIR_NAME);
  return set_err(err, image_write_file(path, image, false) ? FJM_OK : FJM_ERR_WRITE_IMAGE);
}

// Copies a numbered TIFF sequence into the selected batch job's input directory, renumbered from
// zero. first_file supplies only the directory, base name, extension and digit width; the frame
// numbers come from first and last.
bool FlowJob::populate_batch_job(char* first_file, int first, int last, int& err) {
  err = FJM_OK;
  if (!valid) return set_err(err, FJM_ERR_NO_WORK_AREA);
  if (current_job == nullptr) return set_err(err, FJM_ERR_NO_JOB);
  if (current_job->current_batch == nullptr) return set_err(err, FJM_ERR_NO_BATCH);
  // An empty range would leave a frame count of zero or less behind.
  if (last < first) return set_err(err, FJM_ERR_ARGUMENTS);

  if (first_file == nullptr || std::strlen(first_file) >= static_cast<size_t>(KX_PATH_MAX))
    return set_err(err, FJM_ERR_POPULATE_NAMES);
  const char* slash = std::strrchr(first_file, '/');
  // The path needs a directory part and a file name: "/a.tif" and "/shots/" are both refused, and
  // "/shots/a.0010.tif" gives "/shots". The length check above guarantees that the directory and
  // its NUL fit in dir.
  if (slash == nullptr || slash == first_file || slash[1] == '\0')
    return set_err(err, FJM_ERR_POPULATE_NAMES);
  char dir[KX_PATH_MAX];
  size_t dir_len = static_cast<size_t>(slash - first_file);
  std::memcpy(dir, first_file, dir_len);
  dir[dir_len] = '\0';

  char base[KX_PATH_MAX];
  char ext[KX_PATH_MAX];
  char digits[KX_PATH_MAX];
  int ndigits = file_name_parse_image_file_name(first_file, base, ext, digits);
  if (ndigits < 1) return set_err(err, FJM_ERR_POPULATE_FORMAT);
  // The files are copied without conversion under a .tif name, so another format would end up
  // mislabelled.
  if (strcasecmp(ext, ".tif") != 0) return set_err(err, FJM_ERR_POPULATE_TYPE);

  char input[KX_PATH_MAX];
  if (fjm_get_job_subdir_name(current_job->current_batch->name, FJM_DIR_INPUT, input) == nullptr)
    return set_err(err, FJM_ERR_SUBDIR_NAME);

  // The wide counter lets the loop end even when last is the largest int. For first 10 and last 12
  // the targets are 00000.tif, 00001.tif and 00002.tif, and the count becomes 3.
  for (long long i = first; i <= last; ++i) {
    char name[KX_PATH_MAX];
    char source[KX_PATH_MAX];
    char target[KX_PATH_MAX];
    if (file_name_format_image_file_name(base, ext, static_cast<int>(i), ndigits, name) < 0 ||
        !fjm::format_path(source, "%s/%s", dir, name) ||
        !fjm::format_path(target, "%s/%5.5lld.tif", input, i - first) ||
        !file_copy(source, target, nullptr, 0))
      return set_err(err, FJM_ERR_COPY_FLOW);
    // The size is taken from the first copied frame only and stands for the whole sequence.
    if (i == first) {
      int channels = 0;
      int type = 0;
      image_read_file_info(target, populate_width, populate_height, channels, type);
    }
  }
  populate_count = last - first + 1;
  return true;
}

void FlowJob::get_image_info_from_populate_batch_job(int& width, int& height, int& count) {
  width = populate_width;
  height = populate_height;
  count = populate_count;
}

// Copies flow files one per call, so the caller can do other work in between. Op 1 lists the
// source and sets count, op 2 copies the entry at index (0 to count - 1), and op 3 releases the
// listing. Only op 1 writes count.
bool FlowJob::copy_flows(int direction, int& err, int op, int& count, int index) {
  err = FJM_OK;
  if (!valid) return set_err(err, FJM_ERR_NO_WORK_AREA);
  if (current_job == nullptr) return set_err(err, FJM_ERR_NO_JOB);
  if (current_job->current_batch == nullptr) return set_err(err, FJM_ERR_NO_BATCH);
  char job_flows[KX_PATH_MAX];
  char batch_flows[KX_PATH_MAX];
  if (fjm_get_job_subdir_name(current_job->name, FJM_DIR_FLOWS, job_flows) == nullptr ||
      fjm_get_job_subdir_name(current_job->current_batch->name, FJM_DIR_FLOWS, batch_flows) == nullptr)
    return set_err(err, FJM_ERR_SUBDIR_NAME);
  const char* source = direction == kJobToBatch ? job_flows : batch_flows;
  const char* target = direction == kJobToBatch ? batch_flows : job_flows;

  switch (op) {
    case 1:
      // Releases the listing of an earlier run that never reached op 3.
      drop_listing(direction);
      g_flow_listing[direction] = flist_new(source, FLIST_BY_NAME, 1);
      if (g_flow_listing[direction] == nullptr) return set_err(err, FJM_ERR_INPUT_DIR_INFO);
      count = g_flow_listing[direction]->nfiles;
      return true;
    case 2: {
      dir_list* listing = g_flow_listing[direction];
      if (listing == nullptr) return set_err(err, FJM_ERR_INPUT_DIR_INFO);
      if (index < 0 || index >= listing->nfiles) return set_err(err, FJM_ERR_ARGUMENTS);
      const char* name = listing->files[index];
      // count covers all directory entries, so entries that are not flow files succeed without a
      // copy and the caller can simply step through every index.
      if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0 || !is_flow_file(name))
        return true;
      char from[KX_PATH_MAX];
      char to[KX_PATH_MAX];
      // The source directory comes from the listing, but the target is worked out anew on each
      // call, so the current job and batch must stay the same from op 1 to op 3.
      if (!fjm::format_path(from, "%s/%s", listing->path, name) ||
          !fjm::format_path(to, "%s/%s", target, name) || !file_copy(from, to, nullptr, 0)) {
        // A failed copy ends the run: further op 2 calls fail until op 1 lists the directory
        // again.
        drop_listing(direction);
        return set_err(err, FJM_ERR_MOVE_INPUT);
      }
      return true;
    }
    case 3:
      drop_listing(direction);
      return true;
    default:
      return false;
  }
}

bool FlowJob::copy_job_flows_to_batch_job(int& err, int op, int& count, int index) {
  return copy_flows(kJobToBatch, err, op, count, index);
}

bool FlowJob::copy_batch_job_flows_to_job(int& err, int op, int& count, int index) {
  return copy_flows(kBatchToJob, err, op, count, index);
}

// Queues the selected batch job. The catalog record and the control file are written before the
// command goes out, so that both are on disk when the manager hears of the job.
bool FlowJob::submit_batch_job(_fjm_job_control* control, int& err) {
  err = FJM_OK;
  if (!valid) return set_err(err, FJM_ERR_NO_WORK_AREA);
  if (current_job == nullptr) return set_err(err, FJM_ERR_NO_JOB);
  _fjm_job_status* batch = current_job->current_batch;
  if (batch == nullptr) return set_err(err, FJM_ERR_NO_BATCH);
  if (control == nullptr) return set_err(err, FJM_ERR_ARGUMENTS);
  batch->status = FJM_STATUS_QUEUED;
  // Frames are numbered from 0, so -1 lies below the first one.
  batch->top_frame_done = -1;
  batch->total_frames = control->total_frames;
  batch->submitted_time = static_cast<int64_t>(fjm::now());
  batch->completed_time = 0;
  batch->pass = 1;
  if (!fjm_update_catalog(batch->name, batch)) return set_err(err, FJM_ERR_UPDATE_CATALOG);
  // The caller's own control record is changed here, not a copy.
  std::memset(control->reserved, 0, sizeof control->reserved);
  control->byte_order = 1;
  if (!fjm_write_control_file(batch->name, control)) return set_err(err, FJM_ERR_WRITE_CONTROL);
  return fjm_send_command(FJM_CMD_SUBMIT, batch->name, nullptr, err);
}

// The record in memory is not changed here; batch_job_refresh_status reads the catalog again.
bool FlowJob::cancel_batch_job(char* name, int& err) {
  return fjm_send_command(FJM_CMD_CANCEL, name, nullptr, err);
}

char* FlowJob::get_current_batch_job_name(int& err) {
  if (!valid) {
    err = FJM_ERR_NO_WORK_AREA;
    return nullptr;
  }
  err = FJM_OK;
  // A writable array, because the return type is a plain char pointer. Having no batch job is not
  // an error: err stays FJM_OK.
  static char none[] = "<none>";
  if (current_job == nullptr || current_job->current_batch == nullptr) return none;
  return current_job->current_batch->name;
}

const char* FlowJob::batch_job_status_string() {
  // Indexed by the FJM_STATUS codes, so the order must follow that enum: 3 gives "Queued".
  static const char* const kTexts[] = {"Nascent", "Inactive", "Active Job", "Queued", "Processing",
                                       "Completed"};
  if (current_job == nullptr || current_job->current_batch == nullptr) return "<none>";
  int status = current_job->current_batch->status;
  return status >= 0 && status <= FJM_STATUS_COMPLETED ? kTexts[status] : "<none>";
}

// buf must hold 128 bytes.
char* FlowJob::batch_job_status_string_long(char* buf) {
  constexpr size_t kSize = 128;
  if (buf == nullptr) return nullptr;
  _fjm_job_status* b = current_job != nullptr ? current_job->current_batch : nullptr;
  int status = b != nullptr ? b->status : -1;
  if (status == FJM_STATUS_PROCESSING) {
    std::snprintf(buf, kSize, "Processing. Pass=%d Frames done=%d", b->pass, b->top_frame_done);
  } else if (status == FJM_STATUS_COMPLETED) {
    time_t t = static_cast<time_t>(b->completed_time);
    tm local{};
    localtime_r(&t, &local);
    // tm_mon counts from 0 and tm_year from 1900, so 5 and 124 print as 06 and 2024.
    std::snprintf(buf, kSize, "Completed. Frames=%d. (%2.2d:%2.2d:%2.2d %2.2d/%2.2d/%4.4d)",
                  b->top_frame_done, local.tm_hour, local.tm_min, local.tm_sec, local.tm_mday,
                  local.tm_mon + 1, local.tm_year + 1900);
  } else {
    std::snprintf(buf, kSize, "%s", batch_job_status_string());
  }
  return buf;
}

void FlowJob::batch_job_select_next_in_list() {
  if (current_job == nullptr) return;
  _fjm_job_status* b = current_job->current_batch;
  // Wraps to the head after the tail, and also starts there when nothing is selected.
  current_job->current_batch = b != nullptr && b->next_batch != nullptr ? b->next_batch
                                                                        : current_job->first_batch;
}

// An unknown name leaves the selection as it was.
bool FlowJob::batch_job_select_by_name(char* name) {
  _fjm_job_status* b = fjm_find_in_batch_job_list(current_job, name);
  if (b == nullptr) return false;
  current_job->current_batch = b;
  return true;
}

bool FlowJob::batch_job_refresh_status() {
  if (current_job == nullptr || current_job->current_batch == nullptr) return false;
  _fjm_job_status* b = current_job->current_batch;
  // Reads into the existing record, so the list and current_batch keep pointing at it.
  return fjm_read_catalog(b->name, b) != nullptr;
}

int FlowJob::batch_job_get_submitted_job_count() {
  // Counts every batch job in the list, including nascent ones that have not been submitted.
  return current_job != nullptr ? current_job->batch_count : 0;
}
