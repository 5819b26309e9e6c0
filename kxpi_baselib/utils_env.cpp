// Standard environment, log files, the lock file and exit handlers.
#include "kx_env.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "kx_files.h"
#include "kx_heap.h"
#include "kx_log.h"

namespace {

constexpr const char* kDefaultHome = "/usr/local/Brenvik";
constexpr const char* kSettingsDir = "Settings";
constexpr const char* kVariablesDir = "Variables";
constexpr const char* kLogsDir = "Logs";
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

// /proc/<pid>/comm holds at most 15 characters; a line longer than this is
// not a command name we could match anyway.
constexpr size_t kCommandNameMax = 80;

char g_standard_directory[KX_PATH_MAX];

// The exit-handler list, most recent registration first. Nodes come from the
// C library's malloc: the tracked heap may already be reporting at exit.
struct ExitHandlerNode {
    void (*handler)(void*);
    void* arg;
    ExitHandlerNode* next;
};
ExitHandlerNode* g_exit_handlers = nullptr;
int g_exit_hook_installed = 0;
bool g_signal_handlers_installed = false;

// The order in which the handlers are put in place.
constexpr int kExitSignals[] = {SIGHUP,  SIGINT,  SIGQUIT, SIGABRT, SIGTERM, SIGTSTP, SIGFPE,
                                SIGBUS,  SIGSEGV, SIGTRAP, SIGILL,  SIGXCPU, SIGXFSZ, SIGALRM};

bool ends_with_slash(const char* text) {
    size_t n = strlen(text);
    return n > 0 && text[n - 1] == '/';
}

// Appends src to the KX_PATH_MAX buffer dst; false (dst unchanged) when the
// result would pass the path limit.
bool append_bounded(char* dst, const char* src) {
    size_t have = strlen(dst);
    size_t add = strlen(src);
    if (have + add >= KX_PATH_MAX) return false;
    memcpy(dst + have, src, add + 1);
    return true;
}

void call_exit_handlers() {
    ExitHandlerNode* node = g_exit_handlers;
    g_exit_handlers = nullptr;
    g_exit_hook_installed = 0;
    while (node != nullptr) {
        void (*handler)(void*) = node->handler;
        void* arg = node->arg;
        ExitHandlerNode* next = node->next;
        free(node);
        handler(arg);
        node = next;
    }
}

void call_exit_handlers_abend(int sig) {
    int status = 0;
    switch (sig) {
        case SIGHUP: case SIGINT: case SIGQUIT: case SIGABRT: case SIGTERM: case SIGTSTP:
            status = 1;
            break;
        case SIGILL: case SIGTRAP: case SIGBUS: case SIGFPE: case SIGSEGV:
            status = 2;
            break;
        case SIGALRM: case SIGXCPU: case SIGXFSZ:
            status = 3;
            break;
        default:
            return;
    }
    printf("In call_exit_handlers_abend( %d )\n", sig);
    fflush(stdout);
    if (status == 1) {
        kx_notify(KX_DEBUG, "SIGNAL: Interrupted by user (signal %d)\n", sig);
    } else if (status == 2) {
        kx_notify(KX_DEBUG, "SIGNAL: Fatal internal error (signal %d)\n", sig);
    } else if (sig == SIGALRM) {
        fprintf(stderr, "SIGNAL: Alarm call (signal %d)\n", sig);
    } else {
        fprintf(stderr, "SIGNAL: Quota exceeded (signal %d)\n", sig);
    }
    // Only a program that asked for these handlers gets here; exit runs the
    // registered clean-up functions.
    exit(status);
}

void program_lock_remove(void* arg) {
    char* path = static_cast<char*>(arg);
    if (path == nullptr) return;
    ::unlink(path);
    kx_free(path, __FILE__, __LINE__);
}

// Copies the first line of an existing lock file into info. The lock lives in
// a world-writable directory, so a symbolic link planted there is not read.
void read_lock_holder(const char* path, char* info, int info_size) {
    if (info == nullptr || info_size <= 0) return;
    int fd = ::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return;
    }
    FILE* f = fdopen(fd, "r");
    if (f == nullptr) {
        ::close(fd);
        return;
    }
    if (fgets(info, info_size, f) == nullptr) info[0] = '\0';
    fclose(f);
}

bool all_digits(const char* text) {
    if (*text == '\0') return false;
    for (; *text != '\0'; ++text)
        if (!isdigit(static_cast<unsigned char>(*text))) return false;
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------
// Home and standard directories

const char* get_home_directory() {
    const char* home = getenv("KX_HOME_DIR");
    if (home != nullptr) {
        kx_trace("get_home_directory() is returning: %s\n", home);
        return home;
    }
    kx_trace("get_home_directory() is returning utils hardwired DEFAULT: %s\n", kDefaultHome);
    return kDefaultHome;
}

const char* get_system_directory() { return "/"; }

char* get_standard_directory(int id) {
    const char* home = get_home_directory();
    int n = 0;
    switch (id) {
        case KX_DIR_HOME:
            n = snprintf(g_standard_directory, KX_PATH_MAX, "%s", home);
            break;
        case KX_DIR_SETTINGS:
            n = snprintf(g_standard_directory, KX_PATH_MAX, "%s%s%s", home, "/", kSettingsDir);
            break;
        case KX_DIR_VARIABLES:
            n = snprintf(g_standard_directory, KX_PATH_MAX, "%s%s%s%s%s", home, "/", kSettingsDir, "/",
                         kVariablesDir);
            break;
        case KX_DIR_LOGS:
            n = snprintf(g_standard_directory, KX_PATH_MAX, "%s%s%s", home, "/", kLogsDir);
            break;
        default:
            n = snprintf(g_standard_directory, KX_PATH_MAX, " ");
            break;
    }
    // A cut-off path would name some other directory; refuse it instead.
    if (n < 0 || n >= KX_PATH_MAX) {
        g_standard_directory[0] = '\0';
        return nullptr;
    }
    kx_trace("get_standard_directory(%d) is returning: %s\n", id, g_standard_directory);
    return g_standard_directory;
}

bool ensure_standard_environment() {
    static const int kIds[] = {KX_DIR_HOME, KX_DIR_SETTINGS, KX_DIR_VARIABLES, KX_DIR_LOGS};
    char dirs[4][KX_PATH_MAX];
    for (int i = 0; i < 4; ++i) {
        const char* dir = get_standard_directory(kIds[i]);
        if (dir == nullptr) return false;
        strcpy(dirs[i], dir);
        if (!ensure_path_exists(dirs[i])) return false;
    }
    // Every deliverable of the user writes here: make sure the owner can,
    // without opening the tree to anyone else.
    for (auto& dir : dirs) file_set_access(dir, true);
    return true;
}

char* ensure_standard_directory(const char* subdir, const char* file, char* out) {
    if (subdir == nullptr) return nullptr;
    char* path = kx_path_scratch_buffer();
    path[0] = '\0';
    if (!append_bounded(path, get_home_directory())) return nullptr;
    if (!ends_with_slash(path) && !append_bounded(path, "/")) return nullptr;
    if (!append_bounded(path, subdir)) return nullptr;

    if (!file_is_directory(path) && ::mkdir(path, kDirectoryMode) != 0) {
        int err = errno;
        // Made by someone else meanwhile: as good as made by us.
        if (!file_is_directory(path)) {
            kx_notify(KX_ERROR, "Error creating directory %s : %s\n", path, strerror(err));
            return nullptr;
        }
    }
    if (!ends_with_slash(path) && !append_bounded(path, "/")) return nullptr;
    if (file != nullptr && !append_bounded(path, file)) return nullptr;

    if (out != nullptr) {
        strcpy(out, path);
        return out;
    }
    return path;
}

// ---------------------------------------------------------------------------
// Log file and banner

namespace {

// The log file the process writes, once one is open; rotate_log works on it.
char g_log_path[KX_PATH_MAX];

// Points standard error at home/Logs/<name>.log: a fresh file after moving
// the older ones up when `rotate` is set, else the existing file appended to.
FILE* point_stderr_at_log(char* name, bool rotate) {
    if (name == nullptr) return nullptr;
    kx_notify_set_facility(name);
    ensure_standard_environment();

    char file[KX_PATH_MAX];
    int n = snprintf(file, sizeof file, "%s.log", name);
    if (n < 0 || n >= KX_PATH_MAX) return nullptr;
    char path[KX_PATH_MAX];
    if (ensure_standard_directory(kLogsDir, file, path) == nullptr) return nullptr;

    // A failed rotation step still leaves a log to write to.
    if (rotate) file_backup(path, KX_LOG_BACKUPS);

    // The new log is opened first and only then put under standard error, so
    // a log that cannot be opened leaves standard error where it was.
    int flags = O_RDWR | O_CREAT | O_CLOEXEC | (rotate ? O_TRUNC : O_APPEND);
    int fd = ::open(path, flags, kFileMode);
    if (fd < 0) return nullptr;
    fflush(stderr);
    int moved = dup2(fd, STDERR_FILENO);
    ::close(fd);
    if (moved < 0) return nullptr;
    clearerr(stderr);
    strcpy(g_log_path, path);
    return stderr;
}

}  // namespace

FILE* open_log(char* name) { return point_stderr_at_log(name, true); }

FILE* open_log_append(char* name) { return point_stderr_at_log(name, false); }

bool rotate_log() {
    if (g_log_path[0] == '\0') return false;
    struct stat st;
    // Nothing written yet: the file can stay as the fresh log.
    if (fstat(STDERR_FILENO, &st) == 0 && st.st_size == 0) return true;
    fflush(stderr);
    file_backup(g_log_path, KX_LOG_BACKUPS);
    int fd = ::open(g_log_path, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode);
    if (fd < 0) return false;
    int moved = dup2(fd, STDERR_FILENO);
    ::close(fd);
    clearerr(stderr);
    return moved >= 0;
}

void startup_info(char* title, char* date, char* time) {
    ensure_standard_environment();
    if (title == nullptr) return;
    size_t len = strlen(title);
    char* underline = static_cast<char*>(kx_malloc(len + 1, __FILE__, __LINE__));
    if (underline == nullptr) return;
    memset(underline, '=', len);
    underline[len] = '\0';

    bool built = date != nullptr && time != nullptr;
    printf("\n%s\n", title);
    puts(underline);
    if (built) printf("[Built on: %s at %s]\n", date, time);
    printf("\n");
    fflush(stdout);

    kx_notify(KX_INFO, "%s\n", title);
    kx_msgcont("%s\n", underline);
    if (built) kx_msgcont("[Built on: %s at %s]\n", date, time);

    kx_free(underline, __FILE__, __LINE__);
}

extern "C" void startup_info_c(char* title) { startup_info(title, nullptr, nullptr); }

// ---------------------------------------------------------------------------
// Lock file and process list

bool program_lock(char* name, char* info, int info_size) {
    ensure_standard_environment();
    if (name == nullptr) return false;
    char path[KX_PATH_MAX];
    int n = snprintf(path, sizeof path, "%s%s%s", get_temp_directory(), "/", name);
    if (n < 0 || n >= KX_PATH_MAX) return false;

    // Creating the file is the test: two processes starting together cannot
    // both see it missing and both take it.
    int fd = file_create_exclusive(path, kFileMode);
    if (fd < 0) {
        if (errno == EEXIST) read_lock_holder(path, info, info_size);
        return false;
    }
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        ::close(fd);
        ::unlink(path);
        return false;
    }
    time_t now = ::time(nullptr);
    char when[64];
    if (ctime_r(&now, when) == nullptr) strcpy(when, "\n");
    fprintf(f, "%d %s\n", static_cast<int>(getpid()), when);
    register_exit_handler(program_lock_remove, kx_strdup(path, __FILE__, __LINE__));
    fclose(f);
    return true;
}

int is_program_running(char* name) {
    DIR* proc = opendir("/proc");
    if (proc == nullptr) return -1;
    int count = 0;
    while (struct dirent* entry = readdir(proc)) {
        if (!all_digits(entry->d_name)) continue;
        char path[sizeof entry->d_name + 16];
        snprintf(path, sizeof path, "/proc/%s/comm", entry->d_name);
        // A process that ended since the directory was listed simply drops out.
        FILE* f = fopen(path, "r");
        if (f == nullptr) continue;
        char command[kCommandNameMax];
        if (fgets(command, sizeof command, f) != nullptr) {
            command[strcspn(command, "\n")] = '\0';
            if (name != nullptr && strcasecmp(command, name) == 0) ++count;
        }
        fclose(f);
    }
    closedir(proc);
    return count;
}

// ---------------------------------------------------------------------------
// Exit handlers

void install_exit_signal_handlers() {
    if (g_signal_handlers_installed) return;
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = call_exit_handlers_abend;
    // While the handlers run on the way out, a second signal of the set must
    // not start the same exit over again.
    sigemptyset(&action.sa_mask);
    for (int sig : kExitSignals) sigaddset(&action.sa_mask, sig);
    for (int sig : kExitSignals) sigaction(sig, &action, nullptr);
    g_signal_handlers_installed = true;
}

void register_exit_handler(void (*handler)(void*), void* arg) {
    if (handler == nullptr) return;
    if (g_exit_hook_installed == 0) {
#if defined(KX_SERVICE_BUILD) && KX_SERVICE_BUILD
        // Only the service program links this build, and registering its
        // first handler is its start-up asking for the signals as well.
        install_exit_signal_handlers();
#endif
        atexit(call_exit_handlers);
        g_exit_hook_installed = 1;
    }
    auto* node = static_cast<ExitHandlerNode*>(malloc(sizeof(ExitHandlerNode)));
    if (node == nullptr) return;
    node->handler = handler;
    node->arg = arg;
    node->next = g_exit_handlers;
    g_exit_handlers = node;
}

void exit_wait(int code) { exit(code); }

extern "C" void exit_wait_c(int code) { exit_wait(code); }

void dump_memory_leak_info(void*) {}

const char* round_get_mode() { return "unknown"; }
