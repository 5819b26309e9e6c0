// FlowJob: the job manager of the flow-driven plug-ins. It keeps their work
// on disk in a work area:
//
//   WORK/Catalog/JOB.j            catalog record of an interactive job
//   WORK/Catalog/JOB.b            catalog record of a batch job
//   WORK/JOB/input/NNNNN.tif      input frames
//   WORK/JOB/output/NNNNN.tif     output frames
//   WORK/JOB/control/Control      control record of a batch job
//   WORK/JOB/flows/NNNNN.tkx      flow fields (4 float channels)
//
// Flow fields go to tkx files so that they read back exactly as written; a
// TIFF would clamp the displacements to 0..1.
//
// Interactive jobs are named after their project and the local time of
// their creation; batch jobs hang under an interactive job, are numbered,
// and are processed by the outside batch manager Selvaro, reached over TCP.
//
// Nothing here throws or logs: failures are false or null results with an
// error code (error_string_from_code gives its text). Every name that
// becomes a path must parse as a job name and hold no "/" or "..".
#ifndef FLOWJOB_H
#define FLOWJOB_H

#include <cstddef>
#include <cstdint>
#include <ctime>

struct image_data;

// ---------------------------------------------------------------------------
// Records on disk. Both files are the raw record in the writer's byte order
// with a byte-order word of 1 at offset 0.

constexpr int kFjmNameSize = 4100;       // names and paths: 4099 characters and the NUL
constexpr int kFjmStatusVersion = 1002;
constexpr int kFjmControlVersion = 1003;
constexpr int kFjmControlValues = 9999;

enum {
  FJM_STATUS_NASCENT = 0,
  FJM_STATUS_INACTIVE = 1,
  FJM_STATUS_ACTIVE = 2,
  FJM_STATUS_QUEUED = 3,
  FJM_STATUS_PROCESSING = 4,
  FJM_STATUS_COMPLETED = 5
};

enum { FJM_TYPE_INTERACTIVE = 1, FJM_TYPE_BATCH = 2 };

// Directory kinds of fjm_get_job_subdir_name.
enum {
  FJM_DIR_JOB = 1,
  FJM_DIR_INPUT = 2,
  FJM_DIR_OUTPUT = 3,
  FJM_DIR_CONTROL = 4,
  FJM_DIR_FLOWS = 5,
  FJM_DIR_CATALOG = 6
};

// Purge kinds of purge_job.
enum {
  FJM_PURGE_JOB = 1,          // the tree and the catalog entry
  FJM_PURGE_JOB_AND_BATCH = 2,
  FJM_PURGE_IMAGES = 3,       // input and output emptied
  FJM_PURGE_FLOWS = 4
};

// Catalog record, 9288 bytes. The three links hold pointers only in memory;
// every read replaces what the file had there.
struct _fjm_job_status {
  int32_t byte_order;
  int32_t version;
  char name[kFjmNameSize];
  char parent_name[kFjmNameSize];
  int32_t type;
  int32_t status;
  int32_t last_error;
  int32_t top_frame_done;
  int32_t total_frames;
  int32_t padding0;
  _fjm_job_status* next_batch;
  int64_t submitted_time;
  int64_t completed_time;
  int32_t pass;
  int32_t batch_index;
  _fjm_job_status* first_batch;
  int32_t batch_count;
  int32_t padding1;
  _fjm_job_status* current_batch;
  int32_t reserved_int;
  char reserved[996];
};

// Control record of a submitted batch job, 44184 bytes. The job parameters
// belong to the batch manager and the submitting effect.
struct _fjm_job_control {
  int32_t byte_order;
  int32_t version;
  int32_t params_i0[3];
  int32_t total_frames;
  int32_t params_i1;
  float params_f0[2];
  int32_t params_i2[2];
  float params_f1[2];
  int32_t params_i3[6];
  float params_f2;
  int32_t params_i4[2];
  int32_t value_count;
  float values[kFjmControlValues];
  char reserved[80];
  char trailer[4016];  // the manager's own, never swapped
};

// Status reply of the batch manager: the header, then job_count job records,
// then finder_count finder records. The fields without a name here mean
// what the manager says they mean.
struct _fjm_manager_status {
  int32_t byte_order;
  int32_t words[3];
  int32_t job_count;
  int32_t finder_count;
};

struct _fjm_manager_job_status {
  int32_t byte_order;
  char text[4100];
  int64_t stamp;
  int32_t words[8];
};

struct _fjm_manager_finder_status {
  int32_t byte_order;
  char id[80];
  int32_t word;
  char text[4104];
};

// The request sent to the manager, 4108 bytes.
struct _fjm_manager_request {
  int32_t byte_order;
  int32_t command;
  char name[kFjmNameSize];
};

enum {
  FJM_CMD_SUBMIT = 1,
  FJM_CMD_CANCEL = 2,
  FJM_CMD_STATUS = 3,
  FJM_CMD_READ_INI = 4,
  FJM_CMD_WRITE_INI = 5
};

constexpr int kFjmManagerPort = 9403;
constexpr int kFjmManagerReceiveBuffer = 16777216;
// What a status reply or a settings text may claim before it is refused:
// far above any real manager's tables, far below what would exhaust memory.
constexpr int kFjmManagerMaxRecords = 4096;
constexpr int kFjmManagerMaxIniBytes = 16 * 1024 * 1024;

static_assert(sizeof(_fjm_job_status) == 9288);
static_assert(offsetof(_fjm_job_status, parent_name) == 4108);
static_assert(offsetof(_fjm_job_status, type) == 8208);
static_assert(offsetof(_fjm_job_status, total_frames) == 8224);
static_assert(offsetof(_fjm_job_status, next_batch) == 8232);
static_assert(offsetof(_fjm_job_status, submitted_time) == 8240);
static_assert(offsetof(_fjm_job_status, completed_time) == 8248);
static_assert(offsetof(_fjm_job_status, pass) == 8256);
static_assert(offsetof(_fjm_job_status, first_batch) == 8264);
static_assert(offsetof(_fjm_job_status, batch_count) == 8272);
static_assert(offsetof(_fjm_job_status, current_batch) == 8280);
static_assert(offsetof(_fjm_job_status, reserved_int) == 8288);
static_assert(offsetof(_fjm_job_status, reserved) == 8292);

static_assert(sizeof(_fjm_job_control) == 44184);
static_assert(offsetof(_fjm_job_control, total_frames) == 20);
static_assert(offsetof(_fjm_job_control, params_f0) == 28);
static_assert(offsetof(_fjm_job_control, params_i3) == 52);
static_assert(offsetof(_fjm_job_control, params_f2) == 76);
static_assert(offsetof(_fjm_job_control, value_count) == 88);
static_assert(offsetof(_fjm_job_control, values) == 92);
static_assert(offsetof(_fjm_job_control, reserved) == 40088);
static_assert(offsetof(_fjm_job_control, trailer) == 40168);

static_assert(sizeof(_fjm_manager_status) == 24);
static_assert(offsetof(_fjm_manager_status, job_count) == 16);
static_assert(sizeof(_fjm_manager_job_status) == 4144);
static_assert(offsetof(_fjm_manager_job_status, stamp) == 4104);
static_assert(offsetof(_fjm_manager_job_status, words) == 4112);
static_assert(sizeof(_fjm_manager_finder_status) == 4192);
static_assert(offsetof(_fjm_manager_finder_status, word) == 84);
static_assert(offsetof(_fjm_manager_finder_status, text) == 88);
static_assert(sizeof(_fjm_manager_request) == 4108);

// ---------------------------------------------------------------------------
// Error codes (error_string_from_code gives the texts).

enum {
  FJM_OK = 0,
  FJM_ERR_LOAD_ACTIVE_BATCH = 1,
  FJM_ERR_NO_WORK_AREA = 2,
  FJM_ERR_CREATE_TREE = 3,
  FJM_ERR_ADD_CATALOG = 4,
  FJM_ERR_UPDATE_CATALOG = 5,
  FJM_ERR_DELETE_TREE = 6,
  FJM_ERR_JOB_NAME = 7,
  FJM_ERR_ARGUMENTS = 8,
  FJM_ERR_READ_CATALOG = 9,
  FJM_ERR_CREATE_WORK_AREA = 10,
  FJM_ERR_WORK_AREA_ACCESS = 11,
  FJM_ERR_WORK_AREA_VARIABLE = 12,
  FJM_ERR_WRITE_FLOW = 13,
  FJM_ERR_READ_FLOW = 14,
  FJM_ERR_WRITE_IMAGE = 15,
  FJM_ERR_READ_IMAGE = 16,
  FJM_ERR_SUBDIR_NAME = 17,
  FJM_ERR_MOVE_INPUT = 18,
  FJM_ERR_COPY_FLOW = 19,
  FJM_ERR_INPUT_DIR_INFO = 20,
  FJM_ERR_FLOWS_DIR_INFO = 21,
  FJM_ERR_WRITE_CONTROL = 22,
  FJM_ERR_SEND_COMMAND = 23,
  FJM_ERR_SERVICE_EXEC = 24,
  FJM_ERR_HOST_SPEC = 25,
  FJM_ERR_NETWORK = 26,
  FJM_ERR_MANAGER_EXEC = 27,
  FJM_ERR_NO_JOB = 28,
  FJM_ERR_LOAD_BATCH = 29,
  FJM_ERR_NO_BATCH = 30,
  FJM_ERR_JOB_IN_USE = 31,
  FJM_ERR_POPULATE_NAMES = 32,
  FJM_ERR_POPULATE_FORMAT = 33,
  FJM_ERR_POPULATE_TYPE = 34
};

// Free functions of the library: an error code in the low byte, a second
// code in the bytes above.
int pack_error_code(int low, int high);
void unpack_error_code(int code, int& low, int& high);

// The clock that job names and submission times are taken from, for runs
// that need a known time; null restores the system clock.
void fjm_set_clock(time_t (*clock)());

// ---------------------------------------------------------------------------

class FlowJob {
 public:
  FlowJob();
  virtual ~FlowJob();
  FlowJob(const FlowJob&) = delete;
  FlowJob& operator=(const FlowJob&) = delete;

  // Work area.
  bool set_work_area(char* path, bool create, int& err);
  const char* get_work_area(int& err);
  const char* get_catalog_directory(char* buf);

  // Project.
  bool set_project_name(char* name, int& err);
  const char* get_project_name(int& err);
  const char* get_project_name_from_current_job(int& err, char* buf);

  // Jobs.
  bool new_job(int& err);
  const char* load_job(char* name, int& err, char* project_buf);
  char* get_current_job_name(int& err);
  bool is_there_a_job();
  bool valid_job_name(char* name, int& err, bool* is_batch);
  bool parse_jobname(char* name, char* project, char* datetime, int& batch);
  int list_jobs(char*** list);
  void list_jobs_delete(char** list, int count);
  bool get_job_status(char* name, _fjm_job_status* rec);

  // Purging.
  bool purge_job(char* name, int kind, bool force, int& err);
  bool purge_current_job(int kind, bool force, int& err);
  bool purge_project(char* project, int& err);

  // Frame files of a job; the frame is the integer part of time.
  bool write_job_flowfield(char* job, image_data* flows, double time, int& err);
  image_data* read_job_flowfield(char* job, double time, int& err);
  bool write_job_image(char* job, image_data* image, double time, int& err);
  image_data* read_job_image(char* job, double time, int& err);
  const char* frame_number_from_time(double time, char* buf);

  // Status texts.
  const char* job_status_code_to_string(int status);
  bool format_job_status(_fjm_job_status* rec, char* buf, int size);
  const char* error_string_from_code(int code);

  // Catalog and control files.
  char* fjm_get_catalog_entry_name(char* name, char* buf);
  _fjm_job_status* fjm_add_catalog(char* name);
  _fjm_job_status* fjm_read_catalog(char* name, _fjm_job_status* rec);
  bool fjm_update_catalog(char* name, _fjm_job_status* rec);
  bool fjm_remove_catalog(char* name);
  void set_jobinfo_defaults(_fjm_job_status* rec);
  void fjm_destroy_job(_fjm_job_status* rec);
  _fjm_job_status* fjm_find_in_batch_job_list(_fjm_job_status* rec, char* name);
  static _fjm_job_control* alloc_batch_job_control();
  char* fjm_get_control_file_name(char* name, char* buf);
  bool fjm_write_control_file(char* name, _fjm_job_control* rec);
  _fjm_job_control* fjm_read_control_file(char* name, _fjm_job_control* rec);

  // Batch jobs.
  bool create_batch_job(int& err);
  bool batch_job_locate(_fjm_job_status* rec);
  int list_submitted_batch_jobs(char* job, char*** list);
  bool add_input_image_to_batch_job(image_data* image, int frame, int& err);
  bool populate_batch_job(char* first_file, int first, int last, int& err);
  void get_image_info_from_populate_batch_job(int& width, int& height, int& count);
  bool copy_job_flows_to_batch_job(int& err, int op, int& count, int index);
  bool copy_batch_job_flows_to_job(int& err, int op, int& count, int index);
  bool submit_batch_job(_fjm_job_control* control, int& err);
  bool cancel_batch_job(char* name, int& err);
  char* get_current_batch_job_name(int& err);
  const char* batch_job_status_string();
  char* batch_job_status_string_long(char* buf);
  void batch_job_select_next_in_list();
  bool batch_job_select_by_name(char* name);
  bool batch_job_refresh_status();
  int batch_job_get_submitted_job_count();

  // Client of the batch manager. spec is "host[:port]"; null means the
  // SELVARO variable.
  bool fjm_send_command(int command, char* name, char* spec, int& err);
  bool get_manager_status(char* spec, int& err, _fjm_manager_status** status,
                          _fjm_manager_job_status*** jobs,
                          _fjm_manager_finder_status*** finders);
  void destroy_manager_status(_fjm_manager_status** status, _fjm_manager_job_status*** jobs,
                              _fjm_manager_finder_status*** finders);
  char* read_ini_file(char* spec, int& length, int& err);
  bool write_ini_file(char* spec, char* text, int length, int& err);

  // Access for the manager's side.
  bool manager_read_catalog_entry(char* name, _fjm_job_status* rec);
  bool manager_update_catalog_entry(char* name, _fjm_job_status* rec);
  bool manager_read_control_file(char* name, _fjm_job_control* rec);
  image_data* manager_read_job_image(char* job, double time, int& err);
  image_data* manager_read_job_flowfield(char* job, double time, int& err);
  bool manager_write_job_image(char* job, image_data* image, double time, int& err);
  bool manager_write_job_flowfield(char* job, image_data* flows, double time, int& err);

  // Internals, shared by the job and batch operations.
  char* fjm_get_job_subdir_name(char* job, int kind, char* buf);
  bool fjm_create_tree(char* job);
  bool fjm_purge_job(char* job, int kind);
  void fjm_add_datetime(char* buf, char* name);
  void fjm_make_batch_job_name(char* buf, char* name, int number);
  bool fjm_internal_is_job_name_batch(char* name);
  void fjm_strip_job_name_ext(char* name);
  bool fjm_parse_jobname(char* name, char* project, char* datetime, int& year, int& month,
                         int& day, int& hour, int& minute, int& second, int& batch);

  // True when name may become a path component: it parses as a job name
  // and holds no "/" and no "..".
  bool fjm_job_name_is_safe(const char* name);

  char project_name[kFjmNameSize];
  char work_area[kFjmNameSize];
  bool valid;
  int populate_width;
  int populate_height;
  int populate_count;
  _fjm_job_status* current_job;

 private:
  // Frame file WORK/JOB/<kind>/NNNNN<ext> into buf; err set on failure.
  bool frame_path(char* job, int kind, double time, const char* ext, char* buf, int& err);
  bool write_frame(char* job, int kind, image_data* img, double time, int fail_code, int& err);
  image_data* read_frame(char* job, int kind, double time, int fail_code, int& err);
  bool copy_flows(int direction, int& err, int op, int& count, int index);
  bool manager_exchange(int command, const char* name, char* spec, int& err,
                        _fjm_manager_status** status, _fjm_manager_job_status*** jobs,
                        _fjm_manager_finder_status*** finders, char** ini, int* ini_length);
};

#endif  // FLOWJOB_H
