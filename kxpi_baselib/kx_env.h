// Standard environment: the home directory and its standard sub-directories,
// the rotating log file, the start-up banner, the single-instance lock file,
// and the clean-up functions run when the process ends.
//
// C code sees only the C-linkage functions.
#ifndef KX_ENV_H
#define KX_ENV_H

#ifdef __cplusplus
#include <cstdio>
#endif

// Standard directory ids of get_standard_directory.
enum {
    KX_DIR_HOME = 69,       // the home directory itself
    KX_DIR_SETTINGS = 70,   // home/Settings
    KX_DIR_VARIABLES = 71,  // home/Settings/Variables
    KX_DIR_LOGS = 73        // home/Logs
};

// How many older copies of a log file open_log keeps.
#define KX_LOG_BACKUPS 10

#ifdef __cplusplus
extern "C" {
#endif

void startup_info_c(char* title);
void exit_wait_c(int code);

#ifdef __cplusplus
}  // extern "C"

// KX_HOME_DIR when set (an empty value counts), else "/usr/local/Brenvik".
const char* get_home_directory();
const char* get_system_directory();  // "/"
// The directory of a standard id in a static buffer, without a trailing "/";
// " " for an unknown id; null when the path would not fit into the buffer.
char* get_standard_directory(int id);
// Makes the four standard directories (0755, existing ones keep their
// permissions apart from the owner's write access); false at the first
// directory that cannot be made.
bool ensure_standard_environment();
// home/subdir/file, making home/subdir when missing. The result is out (a
// KX_PATH_MAX buffer) when given, else the path scratch buffer; null on
// failure.
char* ensure_standard_directory(const char* subdir, const char* file, char* out);

// Rotates home/Logs/<name>.log (ten older copies) and points standard error
// at a new, empty one; the message log's facility becomes the name. Returns
// standard error, or null when the log cannot be made (standard error is then
// left where it was).
FILE* open_log(char* name);
// The same log without rotating it: standard error is pointed at the end of
// home/Logs/<name>.log as it stands, for a start that may yet fail and must
// not push the log of a running process aside.
FILE* open_log_append(char* name);
// Rotates the log opened last (ten older copies) and points standard error
// at a fresh one; an empty log stays as it is. It writes no log line, so the
// message log may call it while it holds its own lock. False when no log is
// open or the fresh one cannot be made.
bool rotate_log();

void startup_info(char* title, char* date, char* time);

// Takes /tmp/<name> as a single-instance lock (created exclusively, removed
// at a normal exit). False when the lock is held, with the holder's line
// ("<pid> <ctime>") in info.
bool program_lock(char* name, char* info, int info_size);

// The number of processes whose command name equals name, ignoring case, as
// the process table under /proc lists them; -1 when it cannot be read.
int is_program_running(char* name);

// Exit handlers run at process exit, the most recent registration first.
// Registering never installs signal handlers in a plug-in: a program that
// wants its handlers run on termination and fault signals (exit status 1 for
// HUP, INT, QUIT, ABRT, TERM, TSTP; 2 for ILL, TRAP, BUS, FPE, SEGV; 3 for
// ALRM, XCPU, XFSZ) calls install_exit_signal_handlers from its start-up.
// The service's build of this library does that on the first registration.
void register_exit_handler(void (*handler)(void*), void* arg);
void install_exit_signal_handlers();
void exit_wait(int code);

void dump_memory_leak_info(void*);
const char* round_get_mode();  // "unknown"

#endif  // __cplusplus

#endif  // KX_ENV_H
