// The job manager: work area, project and job names, the job trees, the
// current job, purging, frame files and status texts.
#include "FlowJob.h"

#include <strings.h>

#include <cctype>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>

#include "fjm_internal.h"
#include "imagelib.h"
#include "imagelib_fileio.h"
#include "kx_files.h"
#include "kx_flist.h"
#include "kx_heap.h"
#include "kx_variables.h"

namespace {

// Keeps flow jobs as directory trees under one work area, with a catalog entry for each job and at
// most one current job held in memory. The constructor or set_work_area must establish a work area
// first; until then valid is false and the job calls refuse. A job's name carries its project, its
// creation time and, for batch jobs, a number, so parse_jobname is what tells projects and job
// kinds apart. Paths into a job's tree come from fjm_get_job_subdir_name, which checks the name
// before the tree, purge and frame functions use the result. Creating or loading a job writes its
// entry as active and the previous job's as inactive, and purging relies on that status unless
// forced.
constexpr const char* kDefaultWorkArea = "/usr/local/Brenvik/TervantWorkArea";
constexpr const char* kWorkAreaVariable = "TERVANT_WORK_AREA";
constexpr const char* kUntitled = "untitled";
constexpr const char* kNoJob = "<none>";
// Interactive names end in "_YYYY_MM_DD_hh_mm_ss": anything of this length
// or shorter cannot be one.
constexpr int kShortestJobName = 20;
constexpr int kDateFields = 6;

const char* const kErrorTexts[] = {
    "No error.",
    "Cannot load active batch job.",
    "No valid work area is set.",
    "Cannot create job tree.",
    "Cannot add catalog entry for job.",
    "Cannot update  catalog entry for job.",
    "Cannot delete job tree.",
    "Illegal job name format.",
    "Invalid arguments in FJM library call.",
    "Failed to read catalog entry for job.",
    "Failed to create work area.",
    "Failed to set permissions on work area.",
    "Failed to set work area as an Kx Variable.",
    "Failed to write flow field to the job.",
    "Failed to read flow field from the job.",
    "Failed to write (input) image to the job.",
    "Failed to read (output) image from the job.",
    "Failed to get job internal subdirectory name.",
    "Failed to move input image for batch job submit.",
    "Failed to copy flow for batch job submit.",
    "Failed to get job input directory info.",
    "Failed to get job flows directory info.",
    "Failed to write batch job control file.",
    "Failed to send command to Selvaro service.",
    "Orvisk service failed to execute a command.",
    "Selvaro host specification is invalid.",
    "Network error communicating with Selvaro or Orvisk.",
    "Selvaro service failed to execute a command.",
    "A job must have been created before calling this function.",
    "Batch jobs cannot be loaded as jobs.",
    "There is no current batch job to submit.",
    "This job is in use and cannot be purged (without force).",
    "Image source filenames invalid when populating batch job.",
    "Image source filenames have wrong format when populating batch job.",
    "Unsupported image source file type when populating batch job.",
};
// Ties the table to the last error code, since error_string_from_code indexes it directly: a code
// added at the end needs its text here too.
static_assert(sizeof kErrorTexts / sizeof kErrorTexts[0] == FJM_ERR_POPULATE_TYPE + 1);

const char* const kStatusTexts[] = {"Nascent", "Inactive", "Active", "Queued", "Processing",
                                    "Completed"};

// Leading decimal digits of text, held inside the int range.
int read_number(const char* text, int len) {
  // The value is at most INT_MAX before each step, so multiplying by ten cannot overflow long
  // long. "0012B" gives 12, since reading stops at the B; text with no leading digit gives 0.
  long long value = 0;
  for (int i = 0; i < len && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
    value = value * 10 + (text[i] - '0');
    if (value > INT_MAX) return INT_MAX;
  }
  return static_cast<int>(value);
}

// Stores the code and returns whether it means success, so a method can set err and return its
// result in one statement.
bool set_err(int& err, int code) {
  err = code;
  return code == FJM_OK;
}

}  // namespace

namespace fjm {

// The longest text that fits has kFjmNameSize - 1 characters. A longer one is refused and the
// field emptied, because a cut name could match another job.
bool copy_name(char* field, const char* text) {
  size_t n = std::strlen(text);
  if (n >= static_cast<size_t>(kFjmNameSize)) {
    field[0] = '\0';
    return false;
  }
  std::memcpy(field, text, n + 1);
  return true;
}

// Two passes over the listing: count, then copy.
int collect_stems(dir_list* files, const std::function<bool(const char* entry, char* stem)>& keep, char*** list) {
  // Takes ownership of the listing and releases it on each path. Because keep runs in both passes,
  // it has to give the same answer for the same entry. The result is the count, or -1 when memory
  // runs out; *list is assigned only when there is at least one name, so callers clear it
  // beforehand.
  char stem[kFjmNameSize];
  int count = 0;
  for (int i = 0; i < files->nfiles; ++i)
    if (keep(files->files[i], stem)) ++count;
  if (count == 0) {
    flist_delete(files);
    return 0;
  }
  auto** names = static_cast<char**>(kx_calloc(static_cast<size_t>(count), sizeof(char*), __FILE__, __LINE__));
  int filled = 0;
  bool ok = names != nullptr;
  for (int i = 0; ok && i < files->nfiles && filled < count; ++i) {
    if (!keep(files->files[i], stem)) continue;
    names[filled] = kx_strdup(stem, __FILE__, __LINE__);
    // The slot is counted even when the copy failed, so filled is above zero whenever the array
    // itself was allocated. The clean-up below depends on that to release the array.
    ok = names[filled++] != nullptr;
  }
  flist_delete(files);
  if (!ok) {
    // As list_jobs_delete: every name made so far, then the array.
    for (int i = 0; i < filled; ++i) kx_free(names[i], __FILE__, __LINE__);
    if (filled > 0) kx_free(names, __FILE__, __LINE__);
    return -1;
  }
  *list = names;
  return filled;
}

// Accepts .b and .j in either case. The length is passed in, so the caller can test a name without
// writing to it.
bool has_job_extension(const char* name, int len) {
  if (len < 2 || name[len - 2] != '.') return false;
  char c = static_cast<char>(std::tolower(static_cast<unsigned char>(name[len - 1])));
  return c == 'b' || c == 'j';
}

namespace {
// Replacement time source for job names; null means the system clock.
time_t (*g_clock)() = nullptr;
}

time_t now() { return g_clock != nullptr ? g_clock() : std::time(nullptr); }

void set_clock(time_t (*clock)()) { g_clock = clock; }

// Converting a NaN or an out-of-range double to int is undefined in C++, so those cases are
// settled before the cast. 24.99 gives 24 and -1.9 gives -1.
int frame_from_time(double time) {
  if (std::isnan(time)) return 0;
  if (time >= static_cast<double>(INT_MAX)) return INT_MAX;
  if (time <= static_cast<double>(INT_MIN)) return INT_MIN;
  return static_cast<int>(time);  // toward zero
}

}  // namespace fjm

void fjm_set_clock(time_t (*clock)()) { fjm::set_clock(clock); }

// The low code takes the bottom eight bits and the high code the rest: low 23 and high 2 pack to
// 535, and unpacking gives 535 & 255 = 23 and 535 >> 8 = 2. A low value above 255 would spill into
// the high part.
int pack_error_code(int low, int high) {
  return static_cast<int>(static_cast<unsigned>(low) | (static_cast<unsigned>(high) << 8));
}

void unpack_error_code(int code, int& low, int& high) {
  low = code & 255;
  high = code >> 8;
}

// ---------------------------------------------------------------------------
// Construction and work area

FlowJob::FlowJob()
    : valid(false), populate_width(-1), populate_height(-1), populate_count(-1),
      current_job(nullptr) {
  project_name[0] = '\0';
  char value[kVariableStaticSize];
  const char* area = get_variable_static(kWorkAreaVariable, value);
  // A process started with the work area in its environment (a test, a
  // render farm wrapper) uses that when no variables file names one.
  if (area == nullptr || area[0] == '\0') area = std::getenv(kWorkAreaVariable);
  // An empty value counts as unset at each step, so the built-in path is used only when neither
  // the variable nor the environment names a directory.
  if (area == nullptr || area[0] == '\0') area = kDefaultWorkArea;
  if (!fjm::copy_name(work_area, area)) return;

  // A directory that is already accessible is left as it is; only otherwise is it created and its
  // access set. If that fails, valid stays false and the methods report that there is no work
  // area.
  if (!file_is_accessible(work_area, true, true) &&
      !(ensure_path_exists(work_area) && file_set_access(work_area, true)))
    return;
  char catalog[KX_PATH_MAX];
  // Set before the catalog path is asked for, because fjm_get_job_subdir_name returns null while
  // valid is false. It is taken back if the catalog cannot be made.
  valid = true;
  if (fjm_get_job_subdir_name(nullptr, FJM_DIR_CATALOG, catalog) == nullptr ||
      !ensure_path_exists(catalog)) {
    valid = false;
    return;
  }
  std::strcpy(project_name, kUntitled);
}

FlowJob::~FlowJob() {
  // Leaves the job marked inactive in the catalog. Otherwise its entry would go on saying active,
  // and purge_job would refuse it without force.
  if (current_job != nullptr) {
    current_job->status = FJM_STATUS_INACTIVE;
    fjm_update_catalog(current_job->name, current_job);
    fjm_destroy_job(current_job);
    current_job = nullptr;
  }
}

bool FlowJob::set_work_area(char* path, bool create, int& err) {
  // Cleared first, so each early return below leaves the object without a usable work area instead
  // of quietly carrying on with the old one.
  valid = false;
  if (path == nullptr || path[0] == '\0') return set_err(err, FJM_ERR_ARGUMENTS);
  if (std::strlen(path) >= static_cast<size_t>(KX_PATH_MAX)) return set_err(err, FJM_ERR_CREATE_WORK_AREA);
  if (!file_is_accessible(path, true, true)) {
    if (create && !ensure_path_exists(path)) return set_err(err, FJM_ERR_CREATE_WORK_AREA);
    // Access is tested again because the directory may just have been created; only if it is still
    // not accessible are its permissions changed.
    if (!file_is_accessible(path, true, true) && !file_set_access(path, true))
      return set_err(err, FJM_ERR_WORK_AREA_ACCESS);
  }
  // The constructor consults this variable first, so objects made later start in the same work
  // area.
  if (!set_variable(kWorkAreaVariable, path)) return set_err(err, FJM_ERR_WORK_AREA_VARIABLE);
  std::strcpy(work_area, path);
  valid = true;
  return set_err(err, FJM_OK);
}

const char* FlowJob::get_work_area(int& err) {
  if (!valid) {
    err = FJM_ERR_NO_WORK_AREA;
    return nullptr;
  }
  err = FJM_OK;
  return work_area;
}

// buf needs room for KX_PATH_MAX characters. Null also covers a catalog that does not exist as a
// directory, so callers can list the result straight away.
const char* FlowJob::get_catalog_directory(char* buf) {
  if (!valid || buf == nullptr || fjm_get_job_subdir_name(nullptr, FJM_DIR_CATALOG, buf) == nullptr ||
      !file_is_directory(buf))
    return nullptr;
  return buf;
}

// ---------------------------------------------------------------------------
// Project

bool FlowJob::set_project_name(char* name, int& err) {
  if (!valid) return set_err(err, FJM_ERR_NO_WORK_AREA);
  if (name == nullptr) return set_err(err, FJM_ERR_ARGUMENTS);
  // An overlong name is cut to the field. It is then cleaned because new_job makes it the front
  // part of a directory name. Underscores in it do no harm to parsing, which works from the end of
  // the job name.
  std::snprintf(project_name, sizeof project_name, "%s", name);
  file_name_clean(project_name, '-', '-');
  return set_err(err, FJM_OK);
}

const char* FlowJob::get_project_name(int& err) {
  if (!valid) {
    err = FJM_ERR_NO_WORK_AREA;
    return nullptr;
  }
  err = FJM_OK;
  return project_name;
}

const char* FlowJob::get_project_name_from_current_job(int& err, char* buf) {
  if (!valid) {
    err = FJM_ERR_NO_WORK_AREA;
    return nullptr;
  }
  if (buf == nullptr) {
    err = FJM_ERR_ARGUMENTS;
    return nullptr;
  }
  // Having no job is not an error here: the caller gets the default project name. buf must hold
  // kFjmNameSize characters, as the parser may fill it that far.
  if (current_job == nullptr) {
    std::strcpy(buf, kUntitled);
    err = FJM_OK;
    return buf;
  }
  char datetime[kFjmNameSize];
  int batch = 0;
  if (!parse_jobname(current_job->name, buf, datetime, batch)) {
    err = FJM_ERR_JOB_NAME;
    return nullptr;
  }
  err = FJM_OK;
  return buf;
}

// ---------------------------------------------------------------------------
// Names

void FlowJob::fjm_add_datetime(char* buf, char* name) {
  // Goes through fjm::now so that a clock set with fjm_set_clock also decides the job names.
  time_t now = fjm::now();
  tm local{};
  localtime_r(&now, &local);
  // tm counts years from 1900 and months from 0, so tm_year 124 and tm_mon 2 become 2024 and 03.
  // The zero padding matters: the parser insists on two digits per field and four for the year, as
  // in untitled_2024_03_07_09_05_02.
  int n = std::snprintf(buf, kFjmNameSize, "%s_%4.4d_%2.2d_%2.2d_%2.2d_%2.2d_%2.2d", name,
                        local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour,
                        local.tm_min, local.tm_sec);
  // A cut name would be some other job's name; an empty one is no job's.
  if (n < 0 || n >= kFjmNameSize) buf[0] = '\0';
}

// Number 7 appends _B0007B. Four digits are a minimum, so 12345 is written in full, and the parser
// takes a number of either width.
void FlowJob::fjm_make_batch_job_name(char* buf, char* name, int number) {
  int n = std::snprintf(buf, kFjmNameSize, "%s_B%4.4dB", name, number);
  if (n < 0 || n >= kFjmNameSize) buf[0] = '\0';
}

// Goes by shape alone: a final capital B and an "_B" somewhere after the first character. The
// number and date are not examined; parse_jobname does that.
bool FlowJob::fjm_internal_is_job_name_batch(char* name) {
  if (name == nullptr) return false;
  size_t len = std::strlen(name);
  if (len == 0 || name[len - 1] != 'B') return false;
  return std::strstr(name + 1, "_B") != nullptr;
}

// Cuts the caller's buffer in place and removes one extension at most.
void FlowJob::fjm_strip_job_name_ext(char* name) {
  if (name == nullptr) return;
  int len = static_cast<int>(std::strlen(name));
  if (fjm::has_job_extension(name, len)) name[len - 2] = '\0';
}

bool FlowJob::fjm_parse_jobname(char* name, char* project, char* datetime, int& year, int& month,
                                int& day, int& hour, int& minute, int& second, int& batch) {
  if (name == nullptr || project == nullptr || datetime == nullptr) return false;
  // The stamp _YYYY_MM_DD_hh_mm_ss is itself 20 characters, so a full name with a project in front
  // has at least 21. strnlen keeps the scan within one name field.
  int len = static_cast<int>(strnlen(name, kFjmNameSize));
  // Both outputs are name fields: a name that would not fit one is no name.
  if (len <= kShortestJobName || len >= kFjmNameSize) return false;
  // Dropped before the batch test, which looks for the B at the very end of the name.
  if (fjm::has_job_extension(name, len)) len -= 2;

  // Stays -1 for interactive names; callers tell the two kinds apart by batch >= 0, so batch
  // number 0 is still a batch job.
  batch = -1;
  if (name[len - 1] == 'B') {
    // Searches backwards for the last "_B". In "shot_2024_03_07_09_05_02_B0012B" it stops at index
    // 24, the number reads as 12, and len becomes 24, which leaves the plain interactive name for
    // the date fields.
    int q = len - 2;
    while (q >= 1 && !(name[q] == '_' && name[q + 1] == 'B')) --q;
    // At least one character must stand before the batch suffix.
    if (q < 1) return false;
    batch = read_number(name + q + 2, len - q - 2);
    len = q;
  }

  // Fields from the end: second, minute, hour, day, month, then the year.
  int* fields[kDateFields] = {&second, &minute, &hour, &day, &month, &year};
  // Working from the end lets the project contain underscores: "my_shot_2024_03_07_09_05_02" uses
  // up six fields and leaves "my_shot".
  int end = len;     // one past the current field
  int opened = -1;   // the "_" that opened the last field found
  for (int f = 0; f < kDateFields; ++f) {
    int p = end - 1;
    while (p >= 0 && name[p] != '_') --p;
    if (p < 0) break;
    int width = end - p - 1;
    // The first five fields found, seconds back to month, are two characters wide; the sixth, the
    // year, is four.
    if (width != (f < kDateFields - 1 ? 2 : 4)) return false;
    *fields[f] = read_number(name + p + 1, width);
    opened = p;
    end = p;
  }
  // For "shot_2024_03_07_09_05_02" the year's underscore is at index 4, so the project is the
  // first 4 characters and the date text starts at index 5.
  int project_len = opened < 0 ? 0 : opened;
  std::memcpy(project, name, static_cast<size_t>(project_len));
  project[project_len] = '\0';
  int start = opened < 0 ? 0 : opened + 1;
  std::memcpy(datetime, name + start, static_cast<size_t>(len - start));
  datetime[len - start] = '\0';
  return true;
}

bool FlowJob::parse_jobname(char* name, char* project, char* datetime, int& batch) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  return fjm_parse_jobname(name, project, datetime, year, month, day, hour, minute, second, batch);
}

// Slashes and ".." are ruled out first, since the parser would accept them inside a project name.
// The parser only reads name, so casting away const changes nothing in the caller's text.
bool FlowJob::fjm_job_name_is_safe(const char* name) {
  if (name == nullptr || std::strchr(name, '/') != nullptr || std::strstr(name, "..") != nullptr)
    return false;
  char project[kFjmNameSize];
  char datetime[kFjmNameSize];
  int batch = 0;
  return parse_jobname(const_cast<char*>(name), project, datetime, batch);
}

// Leaves *is_batch untouched when the name is refused, so it is meaningful only after a true
// result.
bool FlowJob::valid_job_name(char* name, int& err, bool* is_batch) {
  if (!valid) return set_err(err, FJM_ERR_NO_WORK_AREA);
  if (name == nullptr) return set_err(err, FJM_ERR_ARGUMENTS);
  char project[kFjmNameSize];
  char datetime[kFjmNameSize];
  int batch = -1;
  if (!parse_jobname(name, project, datetime, batch)) return set_err(err, FJM_ERR_JOB_NAME);
  if (is_batch != nullptr) *is_batch = batch >= 0;
  return set_err(err, FJM_OK);
}

// ---------------------------------------------------------------------------
// Job trees

char* FlowJob::fjm_get_job_subdir_name(char* job, int kind, char* buf) {
  if (!valid || buf == nullptr) return nullptr;
  // Handled before the name check because the catalog belongs to the whole work area; callers pass
  // a null job for it.
  if (kind == FJM_DIR_CATALOG) return fjm::format_path(buf, "%s/Catalog", work_area) ? buf : nullptr;
  // Also keeps kind inside kSubdirs, which is indexed with it below.
  if (kind < FJM_DIR_JOB || kind > FJM_DIR_FLOWS) return nullptr;
  // The only gate between a caller's text and a path under the work area:
  // an empty name, "..", or a slash would reach outside the job's tree.
  if (!fjm_job_name_is_safe(job)) return nullptr;
  // The order must follow the FJM_DIR_ values, or a purge of one subdirectory would delete
  // another.
  static const char* const kSubdirs[] = {"", "", "/input", "/output", "/control", "/flows"};
  return fjm::format_path(buf, "%s/%s%s", work_area, job, kSubdirs[kind]) ? buf : nullptr;
}

// Walks the kinds by number, the job's own directory first and then the ones inside it. This
// relies on the FJM_DIR_ values from job to flows being consecutive.
bool FlowJob::fjm_create_tree(char* job) {
  if (!valid) return false;
  char path[KX_PATH_MAX];
  for (int kind = FJM_DIR_JOB; kind <= FJM_DIR_FLOWS; ++kind)
    if (fjm_get_job_subdir_name(job, kind, path) == nullptr || !ensure_path_exists(path)) return false;
  return true;
}

bool FlowJob::fjm_purge_job(char* job, int kind) {
  char path[KX_PATH_MAX];
  if (!valid || fjm_get_job_subdir_name(job, kind, path) == nullptr) return false;
  // Never follows a symbolic link out of the tree.
  if (file_delete_directory(path, true, true) != 0) return false;
  // The catalog entry goes only after the tree is gone, so a job whose deletion failed is still
  // listed and can be purged again. Purging a single subdirectory instead recreates it empty,
  // because the frame functions expect it to be there.
  if (kind == FJM_DIR_JOB) return fjm_remove_catalog(job);
  return ensure_path_exists(path);
}

// ---------------------------------------------------------------------------
// Jobs

bool FlowJob::new_job(int& err) {
  if (!valid) return set_err(err, FJM_ERR_NO_WORK_AREA);
  char name[kFjmNameSize];
  // A name too long for the field comes back empty, and fjm_create_tree then refuses it through
  // the name check.
  fjm_add_datetime(name, project_name);
  if (!fjm_create_tree(name)) return set_err(err, FJM_ERR_CREATE_TREE);
  _fjm_job_status* rec = fjm_add_catalog(name);
  if (rec == nullptr) return set_err(err, FJM_ERR_ADD_CATALOG);
  // Has to come before the assignments below, which replace some of the defaults.
  set_jobinfo_defaults(rec);
  std::strcpy(rec->name, name);
  std::strcpy(rec->parent_name, kNoJob);
  rec->type = FJM_TYPE_INTERACTIVE;
  rec->status = FJM_STATUS_ACTIVE;
  // The new entry is written before the old job is touched, so a failure up to here leaves the
  // current job in place and still active.
  if (!fjm_update_catalog(name, rec)) {
    fjm_destroy_job(rec);
    return set_err(err, FJM_ERR_UPDATE_CATALOG);
  }
  if (current_job != nullptr) {
    current_job->status = FJM_STATUS_INACTIVE;
    fjm_update_catalog(current_job->name, current_job);
    fjm_destroy_job(current_job);
  }
  current_job = rec;
  return set_err(err, FJM_OK);
}

const char* FlowJob::load_job(char* name, int& err, char* project_buf) {
  if (!valid) {
    err = FJM_ERR_NO_WORK_AREA;
    return nullptr;
  }
  if (name == nullptr) {
    err = FJM_ERR_ARGUMENTS;
    return nullptr;
  }
  // Shortens the caller's own buffer, so afterwards name is the plain job name without .j or .b.
  fjm_strip_job_name_ext(name);
  char project[kFjmNameSize];
  char datetime[kFjmNameSize];
  int batch = -1;
  if (!parse_jobname(name, project, datetime, batch)) {
    err = FJM_ERR_JOB_NAME;
    return nullptr;
  }
  if (batch >= 0) {
    err = FJM_ERR_LOAD_BATCH;
    return nullptr;
  }
  // With a null record the entry comes back as a new one, which this method must either destroy or
  // keep as current_job.
  _fjm_job_status* rec = fjm_read_catalog(name, nullptr);
  if (rec == nullptr) {
    err = FJM_ERR_READ_CATALOG;
    return nullptr;
  }
  // The entry is the file we were asked for, whatever name a damaged or
  // copied file carries inside: writing it back under that inner name would
  // overwrite another job's entry.
  std::snprintf(rec->name, sizeof rec->name, "%s", name);
  // The previous job is marked inactive before the new entry is written. When the current job is
  // loaded again both share one entry, and the reverse order would leave it inactive. The old
  // record is kept until the write succeeds, so that it can be restored.
  _fjm_job_status* previous = current_job;
  if (previous != nullptr) {
    previous->status = FJM_STATUS_INACTIVE;
    fjm_update_catalog(previous->name, previous);
  }
  std::strcpy(project_name, project);
  if (project_buf != nullptr) std::strcpy(project_buf, project);

  rec->type = FJM_TYPE_INTERACTIVE;
  rec->status = FJM_STATUS_ACTIVE;
  // Progress and batch links left from an earlier session are cleared before batch_job_locate runs
  // on the record.
  rec->last_error = 0;
  rec->top_frame_done = -1;
  rec->total_frames = 0;
  rec->pass = 0;
  rec->first_batch = nullptr;
  rec->current_batch = nullptr;
  rec->next_batch = nullptr;
  rec->batch_count = 0;
  batch_job_locate(rec);
  // On failure the previous job becomes current and active again, in memory and in its catalog
  // entry.
  if (!fjm_update_catalog(rec->name, rec)) {
    fjm_destroy_job(rec);
    current_job = previous;
    if (previous != nullptr) {
      previous->status = FJM_STATUS_ACTIVE;
      fjm_update_catalog(previous->name, previous);
    }
    err = FJM_ERR_UPDATE_CATALOG;
    return nullptr;
  }
  fjm_destroy_job(previous);
  current_job = rec;
  err = FJM_OK;
  return project_buf != nullptr ? project_buf : project_name;
}

char* FlowJob::get_current_job_name(int& err) {
  if (!valid) {
    err = FJM_ERR_NO_WORK_AREA;
    return nullptr;
  }
  err = FJM_OK;
  // Same text as kNoJob, but in a writable array because the method returns a plain char*. The
  // other result points into the current job's record and is gone once that job is replaced or
  // purged.
  static char none[] = "<none>";
  return current_job != nullptr ? current_job->name : none;
}

bool FlowJob::is_there_a_job() { return valid && current_job != nullptr; }

// Returns the number of interactive jobs, with names that carry no extension, or -1 on failure.
// For 0 and -1 *list stays null; otherwise the caller gives it back through list_jobs_delete.
int FlowJob::list_jobs(char*** list) {
  char catalog[KX_PATH_MAX];
  if (list == nullptr) return -1;
  *list = nullptr;
  if (get_catalog_directory(catalog) == nullptr) return -1;
  dir_list* files = flist_new(catalog, FLIST_BY_NAME, 1);
  if (files == nullptr) return -1;

  // Works on a copy in stem because the extension is cut in place and the entry belongs to the
  // listing. Batch jobs are filtered out by their parsed number.
  auto interactive = [this](const char* entry, char* stem) {
    if (!fjm::copy_name(stem, entry)) return false;
    fjm_strip_job_name_ext(stem);
    char project[kFjmNameSize];
    char datetime[kFjmNameSize];
    int batch = -1;
    return parse_jobname(stem, project, datetime, batch) && batch < 0;
  };
  return fjm::collect_stems(files, interactive, list);
}

void FlowJob::list_jobs_delete(char** list, int count) {
  // A count of zero comes with no array, so there is nothing to free.
  if (list == nullptr || count <= 0) return;
  for (int i = 0; i < count; ++i) kx_free(list[i], __FILE__, __LINE__);
  kx_free(list, __FILE__, __LINE__);
}

bool FlowJob::get_job_status(char* name, _fjm_job_status* rec) {
  // A null rec is refused because fjm_read_catalog would then allocate a record, as load_job has
  // it do, and nobody here would release it.
  return rec != nullptr && fjm_read_catalog(name, rec) != nullptr;
}

// ---------------------------------------------------------------------------
// Purging

bool FlowJob::purge_job(char* name, int kind, bool force, int& err) {
  if (!valid) return set_err(err, FJM_ERR_NO_WORK_AREA);
  if (name == nullptr) return set_err(err, FJM_ERR_ARGUMENTS);
  // Checked before anything is deleted: an empty or crafted name must
  // never resolve to the work area itself or to a path outside it.
  if (!fjm_job_name_is_safe(name)) return set_err(err, FJM_ERR_JOB_NAME);
  // Without force only inactive or completed jobs may go, and a job whose entry cannot be read is
  // refused as well.
  if (!force) {
    _fjm_job_status rec;
    if (fjm_read_catalog(name, &rec) == nullptr) return set_err(err, FJM_ERR_READ_CATALOG);
    if (rec.status != FJM_STATUS_INACTIVE && rec.status != FJM_STATUS_COMPLETED)
      return set_err(err, FJM_ERR_JOB_IN_USE);
  }
  switch (kind) {
    // The batch jobs go first, each through the same status check. The first refusal stops the
    // purge with its error in err; batch jobs already deleted stay deleted. The inner calls use
    // FJM_PURGE_JOB, so the recursion goes one level deep.
    case FJM_PURGE_JOB_AND_BATCH: {
      char** batches = nullptr;
      int n = list_submitted_batch_jobs(name, &batches);
      bool ok = true;
      // A batch job that cannot go keeps its parent: the parent's tree is
      // what the batch manager reads the job from.
      for (int i = 0; ok && i < n; ++i) ok = purge_job(batches[i], FJM_PURGE_JOB, force, err);
      list_jobs_delete(batches, n);
      if (!ok) return false;
      return purge_job(name, FJM_PURGE_JOB, force, err);
    }
    case FJM_PURGE_JOB:
      // The in-memory record is dropped before the tree is deleted. If it stayed, the destructor
      // or the next new_job would write the catalog entry of a purged job back.
      if (current_job != nullptr && strcasecmp(current_job->name, name) == 0) {
        fjm_destroy_job(current_job);
        current_job = nullptr;
      }
      return set_err(err, fjm_purge_job(name, FJM_DIR_JOB) ? FJM_OK : FJM_ERR_DELETE_TREE);
    case FJM_PURGE_IMAGES:
      return set_err(err, fjm_purge_job(name, FJM_DIR_INPUT) && fjm_purge_job(name, FJM_DIR_OUTPUT)
                              ? FJM_OK
                              : FJM_ERR_DELETE_TREE);
    case FJM_PURGE_FLOWS:
      return set_err(err, fjm_purge_job(name, FJM_DIR_FLOWS) ? FJM_OK : FJM_ERR_DELETE_TREE);
    default:
      return set_err(err, FJM_ERR_DELETE_TREE);
  }
}

bool FlowJob::purge_current_job(int kind, bool force, int& err) {
  if (!valid) return set_err(err, FJM_ERR_NO_WORK_AREA);
  // With nothing to purge the call counts as a success.
  if (current_job == nullptr) return set_err(err, FJM_OK);
  char name[kFjmNameSize];
  // A copy is needed because purge_job may destroy the current record while it is still using the
  // name. Passing current_job->name itself would leave it reading freed memory.
  std::strcpy(name, current_job->name);
  if (!purge_job(name, kind, force, err)) return false;
  fjm_destroy_job(current_job);
  current_job = nullptr;
  return true;
}

bool FlowJob::purge_project(char* project, int& err) {
  char catalog[KX_PATH_MAX];
  if (project == nullptr) return set_err(err, FJM_ERR_ARGUMENTS);
  if (get_catalog_directory(catalog) == nullptr) return false;
  dir_list* files = flist_new(catalog, FLIST_BY_NAME, 1);
  if (files == nullptr) return false;
  for (int i = 0; i < files->nfiles; ++i) {
    const char* entry = files->files[i];
    int len = static_cast<int>(std::strlen(entry));
    // Only .j entries are looked at; batch jobs are purged through their interactive parents.
    if (len < 2 || entry[len - 2] != '.' || (entry[len - 1] != 'j' && entry[len - 1] != 'J')) continue;
    char stem[kFjmNameSize];
    if (!fjm::copy_name(stem, entry)) continue;
    fjm_strip_job_name_ext(stem);
    char part[kFjmNameSize];
    char datetime[kFjmNameSize];
    int batch = -1;
    if (!parse_jobname(stem, part, datetime, batch) || batch >= 0 || strcasecmp(part, project) != 0)
      continue;
    // Forced, so active jobs go as well. A job that cannot be purged does not stop the loop, and
    // err holds the code of the last purge attempted. The loop runs over names listed beforehand,
    // so entries vanishing from the catalog do not disturb it.
    purge_job(stem, FJM_PURGE_JOB_AND_BATCH, true, err);
  }
  flist_delete(files);
  return true;
}

// ---------------------------------------------------------------------------
// Frame files

const char* FlowJob::frame_number_from_time(double time, char* buf) {
  if (buf == nullptr) return nullptr;
  // Pads to at least five digits: 7.9 gives "00007" and 123456 stays as it is. The longest result,
  // for INT_MIN, is 11 characters and fits the 16 that buf must have.
  std::snprintf(buf, 16, "%5.5d", fjm::frame_from_time(time));
  return buf;
}

bool FlowJob::frame_path(char* job, int kind, double time, const char* ext, char* buf, int& err) {
  if (!valid) return set_err(err, FJM_ERR_NO_WORK_AREA);
  if (job == nullptr) return set_err(err, FJM_ERR_ARGUMENTS);
  if (!fjm_job_name_is_safe(job)) return set_err(err, FJM_ERR_JOB_NAME);
  char dir[KX_PATH_MAX];
  char frame[16];
  if (fjm_get_job_subdir_name(job, kind, dir) == nullptr ||
      !fjm::format_path(buf, "%s/%s%s", dir, frame_number_from_time(time, frame), ext))
    return set_err(err, FJM_ERR_SUBDIR_NAME);
  return set_err(err, FJM_OK);
}

bool FlowJob::write_frame(char* job, int kind, image_data* img, double time, int fail_code, int& err) {
  // The null image is reported only with a valid work area; otherwise frame_path gets to report
  // the missing work area, which takes precedence in the other methods too.
  if (img == nullptr && valid) return set_err(err, FJM_ERR_ARGUMENTS);
  char path[KX_PATH_MAX];
  const char* ext = kind == FJM_DIR_FLOWS ? ".tkx" : ".tif";
  if (!frame_path(job, kind, time, ext, path, err)) return false;
  return set_err(err, image_write_file(path, img, false) ? FJM_OK : fail_code);
}

// Null means failure, and err then tells a bad name or path from a file that could not be read,
// for which the caller supplies the code.
image_data* FlowJob::read_frame(char* job, int kind, double time, int fail_code, int& err) {
  char path[KX_PATH_MAX];
  const char* ext = kind == FJM_DIR_FLOWS ? ".tkx" : ".tif";
  if (!frame_path(job, kind, time, ext, path, err)) return nullptr;
  image_data* img = image_read_file(path);
  err = img != nullptr ? FJM_OK : fail_code;
  return img;
}

bool FlowJob::write_job_flowfield(char* job, image_data* flows, double time, int& err) {
  return write_frame(job, FJM_DIR_FLOWS, flows, time, FJM_ERR_WRITE_FLOW, err);
}

image_data* FlowJob::read_job_flowfield(char* job, double time, int& err) {
  return read_frame(job, FJM_DIR_FLOWS, time, FJM_ERR_READ_FLOW, err);
}

// The job side writes to input and reads from output, while the manager_ methods do the opposite.
// Flow fields use one directory for both sides.
bool FlowJob::write_job_image(char* job, image_data* image, double time, int& err) {
  return write_frame(job, FJM_DIR_INPUT, image, time, FJM_ERR_WRITE_IMAGE, err);
}

image_data* FlowJob::read_job_image(char* job, double time, int& err) {
  return read_frame(job, FJM_DIR_OUTPUT, time, FJM_ERR_READ_IMAGE, err);
}

image_data* FlowJob::manager_read_job_image(char* job, double time, int& err) {
  return read_frame(job, FJM_DIR_INPUT, time, FJM_ERR_READ_IMAGE, err);
}

image_data* FlowJob::manager_read_job_flowfield(char* job, double time, int& err) {
  return read_frame(job, FJM_DIR_FLOWS, time, FJM_ERR_READ_IMAGE, err);
}

bool FlowJob::manager_write_job_image(char* job, image_data* image, double time, int& err) {
  return write_frame(job, FJM_DIR_OUTPUT, image, time, FJM_ERR_WRITE_IMAGE, err);
}

bool FlowJob::manager_write_job_flowfield(char* job, image_data* flows, double time, int& err) {
  return write_frame(job, FJM_DIR_FLOWS, flows, time, FJM_ERR_WRITE_IMAGE, err);
}

bool FlowJob::manager_read_catalog_entry(char* name, _fjm_job_status* rec) {
  return rec != nullptr && fjm_read_catalog(name, rec) != nullptr;
}

bool FlowJob::manager_update_catalog_entry(char* name, _fjm_job_status* rec) {
  return fjm_update_catalog(name, rec);
}

bool FlowJob::manager_read_control_file(char* name, _fjm_job_control* rec) {
  return rec != nullptr && fjm_read_control_file(name, rec) != nullptr;
}

// ---------------------------------------------------------------------------
// Status texts

const char* FlowJob::job_status_code_to_string(int status) {
  // The range check guards the table index, since a status read from a catalog entry can hold any
  // number.
  return status >= 0 && status <= FJM_STATUS_COMPLETED ? kStatusTexts[status] : "Unknown";
}

const char* FlowJob::error_string_from_code(int code) {
  return code >= 0 && code <= FJM_ERR_POPULATE_TYPE ? kErrorTexts[code] : "Unknown error code.";
}

bool FlowJob::format_job_status(_fjm_job_status* rec, char* buf, int size) {
  // Each line is added whole or not at all, so after a false result for lack of room buf still
  // holds the complete lines that fitted.
  if (rec == nullptr || buf == nullptr || size < 256) return false;
  buf[0] = '\0';
  size_t used = 0;
  char line[kFjmNameSize + 64];
  // Appends while the whole text stays below size - 1; the first line that
  // does not fit ends the report.
  auto add = [&](const char* text) {
    size_t n = std::strlen(text);
    // One character beyond the terminator stays unused: with size 256 the text may reach 254
    // characters, so at 200 used a line of 54 fits and one of 55 does not.
    if (used + n >= static_cast<size_t>(size - 1)) return false;
    std::memcpy(buf + used, text, n + 1);
    used += n;
    return true;
  };
  std::snprintf(line, sizeof line, "Status Info Version: %d  Endian: %s\n", rec->version,
                rec->byte_order == 1 ? "Little-Endian" : "Big-Endian");
  if (!add(line)) return false;
  std::snprintf(line, sizeof line, "           Job Name: %.4099s\n", rec->name);
  if (!add(line)) return false;
  // An unknown type is changed to interactive in the caller's record, not just in the text, and
  // this also decides which half of the report follows.
  if (rec->type != FJM_TYPE_INTERACTIVE && rec->type != FJM_TYPE_BATCH) rec->type = FJM_TYPE_INTERACTIVE;
  std::snprintf(line, sizeof line, "           Job Type: %s\n",
                rec->type == FJM_TYPE_INTERACTIVE ? "Interactive" : "Batch");
  if (!add(line)) return false;
  std::snprintf(line, sizeof line, "         Job Status: %s\n", job_status_code_to_string(rec->status));
  if (!add(line)) return false;
  std::snprintf(line, sizeof line, "         Last Error: %d - %s\n", rec->last_error,
                error_string_from_code(rec->last_error));
  if (!add(line)) return false;

  if (rec->type == FJM_TYPE_INTERACTIVE) {
    std::snprintf(line, sizeof line, "    Batch Job Count: %d\n", rec->batch_count);
    if (!add(line)) return false;
    std::snprintf(line, sizeof line, "        Batch Index: %d\n", rec->batch_index);
    return add(line);
  }
  std::snprintf(line, sizeof line, "        Parent Name: %.4099s\n", rec->parent_name);
  if (!add(line)) return false;
  char when[64];
  // Zero marks a job that has not been submitted; formatted as a time it would show a date in 1969
  // or 1970.
  if (rec->submitted_time == 0) {
    std::snprintf(line, sizeof line, "     Submitted Time: Not submitted.\n");
  } else {
    time_t t = static_cast<time_t>(rec->submitted_time);
    // ctime_r ends its text with a newline, so the format below adds none and the fallback brings
    // its own.
    if (ctime_r(&t, when) == nullptr) std::strcpy(when, "?\n");
    std::snprintf(line, sizeof line, "     Submitted Time: %s", when);
  }
  if (!add(line)) return false;
  std::snprintf(line, sizeof line, "           Job Pass: %d\n", rec->pass);
  if (!add(line)) return false;
  std::snprintf(line, sizeof line, "       Total Frames: %d\n", rec->total_frames);
  if (!add(line)) return false;
  std::snprintf(line, sizeof line, "     Top Frame Done: %d\n", rec->top_frame_done);
  if (!add(line)) return false;
  if (rec->status == FJM_STATUS_COMPLETED) {
    time_t t = static_cast<time_t>(rec->completed_time);
    if (ctime_r(&t, when) == nullptr) std::strcpy(when, "?\n");
    // Here the newline is removed, so a completed job's report ends without one, unlike the lines
    // before it.
    when[strcspn(when, "\n")] = '\0';
    std::snprintf(line, sizeof line, "     Completed Time: %s", when);
    if (!add(line)) return false;
  }
  return true;
}
