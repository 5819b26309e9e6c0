// Files and path names. Every function answers through its result only: the
// plug-ins call these inside a host that owns standard error, so nothing here
// prints.
#include "kx_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uuid/uuid.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <mutex>

#include "kx_heap.h"
#include "kx_threads.h"

namespace {

// Results that callers get back as pointers into module storage; each call
// sharing a buffer overwrites the previous result.
char g_path_scratch[KX_PATH_MAX];
char g_temp_name[KX_PATH_MAX];
char g_empty_extension[1] = "";

// Copying block size of file_copy when the caller brings no buffer.
constexpr int kCopyBlockSize = 65536;

// The text form of a UUID is 36 characters; its block keeps room to spare.
constexpr size_t kUuidBlockSize = 38;
// file_get_temp_name_ex_dyn's block: the prefix, a UUID and slack.
constexpr size_t kTempNameSlack = 51;

// Directories and files we create; the umask may narrow them further.
constexpr mode_t kDirectoryMode = 0755;
constexpr mode_t kFileMode = 0644;

bool stat_path(const char* path, struct stat* st) {
    return path != nullptr && ::stat(path, st) == 0;
}

// Copies n bytes of src and a terminator into a KX_PATH_MAX buffer; false
// (dst untouched) when they would not fit.
bool bounded_copy(char* dst, const char* src, size_t n) {
    if (n >= KX_PATH_MAX) return false;
    memmove(dst, src, n);
    dst[n] = '\0';
    return true;
}

// write() may take less than asked (a full disk, a signal); anything short of
// the whole block is a failed copy, not a silently shorter file.
bool write_all(int fd, const char* data, ssize_t n) {
    while (n > 0) {
        ssize_t w = ::write(fd, data, static_cast<size_t>(n));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        data += w;
        n -= w;
    }
    return true;
}

}  // namespace

char* kx_path_scratch_buffer() { return g_path_scratch; }

// ---------------------------------------------------------------------------
// Tests and attributes

bool file_exists(const char* path) {
    struct stat st;
    return stat_path(path, &st) && S_ISREG(st.st_mode);
}

bool file_is_directory(const char* path) {
    struct stat st;
    return stat_path(path, &st) && S_ISDIR(st.st_mode);
}

bool file_is_accessible(const char* path, bool is_dir, bool write) {
    struct stat st;
    if (!stat_path(path, &st)) return false;
    if (is_dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode)) return false;
    return ::access(path, write ? (R_OK | W_OK) : R_OK) == 0;
}

int64_t file_size(const char* path) {
    struct stat st;
    if (!stat_path(path, &st) || !S_ISREG(st.st_mode)) return 0;
    return static_cast<int64_t>(st.st_size);
}

time_t file_mod_time(const char* path) {
    struct stat st;
    return stat_path(path, &st) ? st.st_mtime : 0;
}

time_t file_status_change_time(const char* path) {
    struct stat st;
    return stat_path(path, &st) ? st.st_ctime : 0;
}

// ---------------------------------------------------------------------------
// Changing the file system

bool file_set_access(const char* path, bool writable) {
    struct stat st;
    if (!stat_path(path, &st)) return false;
    mode_t mode = st.st_mode & 07777;
    if (writable) {
        // The owner gets what it needs to work in the path; group and others
        // keep exactly what they had.
        mode |= S_ISDIR(st.st_mode) ? S_IRWXU : (S_IRUSR | S_IWUSR);
    } else {
        mode &= ~static_cast<mode_t>(S_IWUSR | S_IWGRP | S_IWOTH);
    }
    return ::chmod(path, mode) == 0;
}

int file_create_directory(const char* path) {
    if (path == nullptr) return -1;
    return ::mkdir(path, kDirectoryMode);
}

bool file_create_directory_bool(const char* path) { return file_create_directory(path) == 0; }

bool file_rename(char* from, char* to) {
    return from != nullptr && to != nullptr && ::rename(from, to) == 0;
}

bool file_delete(char* path) { return path != nullptr && ::unlink(path) == 0; }

int file_create_exclusive(const char* path, int mode) {
    if (path == nullptr) return -1;
    return ::open(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  static_cast<mode_t>(mode));
}

char* file_load(const char* path, int* size) {
    int64_t n = file_size(path);
    // A file too big for the int count cannot be handed back whole; refuse it
    // rather than return a wrapped-around part of it.
    if (n <= 0 || n >= INT_MAX) return nullptr;
    char* block = static_cast<char*>(kx_malloc(static_cast<size_t>(n) + 1, __FILE__, __LINE__));
    if (block == nullptr) return nullptr;
    FILE* f = fopen(path, "r");
    if (f == nullptr) {
        kx_free(block, __FILE__, __LINE__);
        return nullptr;
    }
    size_t got = fread(block, 1, static_cast<size_t>(n), f);
    fclose(f);
    // A file that shrank between stat and read leaves no stale bytes behind.
    memset(block + got, 0, static_cast<size_t>(n) - got + 1);
    if (size != nullptr) *size = static_cast<int>(got);
    return block;
}

int file_save(const char* path, void* data, int size) {
    if (path == nullptr || size < 0 || (data == nullptr && size > 0)) return -1;
    char temp[KX_PATH_MAX];
    FILE* f = file_replace_open(path, temp);
    if (f == nullptr) return -1;
    bool ok = size == 0 || fwrite(data, 1, static_cast<size_t>(size), f) == static_cast<size_t>(size);
    return file_replace_close(f, temp, path, ok) ? size : -1;
}

bool file_copy(char* from, char* to, char* buffer, int buffer_size) {
    if (from == nullptr || to == nullptr) return false;
    char* own = nullptr;
    if (buffer == nullptr) {
        own = static_cast<char*>(kx_malloc(kCopyBlockSize, __FILE__, __LINE__));
        if (own == nullptr) return false;
        buffer = own;
        buffer_size = kCopyBlockSize;
    }
    bool ok = false;
    int in = -1;
    int out = -1;
    // Truncating the target would empty the source when both name one file.
    struct stat from_st;
    struct stat to_st;
    bool same_file = stat_path(from, &from_st) && stat_path(to, &to_st) &&
                     from_st.st_dev == to_st.st_dev && from_st.st_ino == to_st.st_ino;
    if (!same_file && buffer_size > 0 && (in = ::open(from, O_RDONLY | O_CLOEXEC)) >= 0 &&
        (out = ::open(to, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, kFileMode)) >= 0) {
        for (;;) {
            ssize_t got = ::read(in, buffer, static_cast<size_t>(buffer_size));
            if (got < 0 && errno == EINTR) continue;
            if (got == 0) {
                ok = true;
                break;
            }
            if (got < 0 || !write_all(out, buffer, got)) break;
        }
    }
    if (out >= 0) ::close(out);
    if (in >= 0) ::close(in);
    if (own != nullptr) kx_free(own, __FILE__, __LINE__);
    return ok;
}

bool file_move(char* from, char* to, bool use_rename) {
    if (from == nullptr || to == nullptr || strcmp(from, to) == 0) return false;
    // Two spellings of one file: deleting the target would delete the source.
    struct stat from_st;
    struct stat to_st;
    if (stat_path(from, &from_st) && stat_path(to, &to_st) && from_st.st_dev == to_st.st_dev &&
        from_st.st_ino == to_st.st_ino)
        return false;
    if (file_exists(to)) file_delete(to);
    if (use_rename) return file_rename(from, to);
    if (!file_copy(from, to, nullptr, 0)) return false;
    return file_delete(from);
}

int file_backup(const char* path, int count) {
    if (path == nullptr) return -1;
    size_t len = strlen(path);
    if (len >= KX_PATH_MAX) return -1;

    // The extension starts at the last dot that is not the first character;
    // it may lie in a directory name when the file name itself has none.
    char stem[KX_PATH_MAX];
    const char* extension = "";
    size_t stem_len = len;
    for (size_t i = len; i-- > 1;) {
        if (path[i] == '.') {
            stem_len = i;
            extension = path + i;
            break;
        }
    }
    memcpy(stem, path, stem_len);
    stem[stem_len] = '\0';

    char source[KX_PATH_MAX];
    char target[KX_PATH_MAX];
    int moved = 0;
    for (int i = count - 1; i >= 0; --i) {
        int n = i == 0 ? snprintf(source, sizeof source, "%s", path)
                       : snprintf(source, sizeof source, "%s.%d%s", stem, i, extension);
        int m = snprintf(target, sizeof target, "%s.%d%s", stem, i + 1, extension);
        if (n < 0 || m < 0 || n >= KX_PATH_MAX || m >= KX_PATH_MAX) return -1;
        if (!file_exists(source)) continue;
        if (file_exists(target) && ::remove(target) != 0) return -1;
        if (!file_rename(source, target)) return -1;
        ++moved;
    }
    return moved;
}

bool ensure_path_exists(char* path) {
    if (path == nullptr) return false;
    if (file_is_directory(path)) return true;
    // Our own copy: the caller may hand us the path scratch buffer, which
    // file_name_component rewrites at every step.
    char whole[KX_PATH_MAX];
    if (!bounded_copy(whole, path, strlen(path))) return false;

    char so_far[KX_PATH_MAX] = "";
    char component[KX_PATH_MAX];
    for (int i = 0; file_name_component(whole, i, component) != nullptr; ++i) {
        if (file_name_add_component(so_far, component) == nullptr) return false;
        if (file_is_directory(so_far)) continue;
        // Another process making the same tree at the same moment is not a
        // failure: what matters is that the directory is there afterwards.
        if (file_create_directory(so_far) != 0 && !file_is_directory(so_far)) return false;
    }
    return true;
}

// ---------------------------------------------------------------------------
// Path-name strings

char* file_name_lastcomponent(char* path) {
    if (path == nullptr) return nullptr;
    char* slash = strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

char* file_name_extension(char* path) {
    if (path == nullptr) return g_empty_extension;
    char* dot = strrchr(path, '.');
    return dot != nullptr ? dot + 1 : g_empty_extension;
}

bool file_name_strip_extension(char* src, char* dst) {
    if (src == nullptr || dst == nullptr) return false;
    if (dst != src) memmove(dst, src, strlen(src) + 1);
    char* extension = file_name_extension(dst);
    if (*extension != '\0') extension[-1] = '\0';
    return true;
}

char* file_name_before_lastcomponent(char* path, char* out) {
    if (path == nullptr) return nullptr;
    size_t n = static_cast<size_t>(file_name_lastcomponent(path) - path);
    if (!bounded_copy(g_path_scratch, path, n)) return nullptr;
    if (n > 0 && g_path_scratch[n - 1] == '/') g_path_scratch[n - 1] = '\0';
    if (out != nullptr) strcpy(out, g_path_scratch);
    return g_path_scratch;
}

char* file_name_component(char* path, int index, char* out) {
    if (path == nullptr || index < 0) return nullptr;
    const char* p = path;
    bool rooted = *p == '/';
    if (rooted) ++p;
    for (int i = 0; i < index && *p != '\0'; ++i) {
        while (*p != '\0' && *p != '/') ++p;
        if (*p == '/') ++p;
    }
    if (*p == '\0') return nullptr;

    const char* end = strchrnul(p, '/');
    // Component 0 of an absolute path keeps its slash.
    const char* start = (rooted && index == 0) ? p - 1 : p;
    if (!bounded_copy(g_path_scratch, start, static_cast<size_t>(end - start))) return nullptr;
    if (out != nullptr) strcpy(out, g_path_scratch);
    return g_path_scratch;
}

char* file_name_add_component(char* path, char* component) {
    if (path == nullptr) return nullptr;
    if (component == nullptr) return path;
    size_t len = strlen(path);
    size_t add = strlen(component) + (len > 0 ? 1 : 0);
    if (len + add >= KX_PATH_MAX) return nullptr;
    if (len > 0) path[len++] = '/';
    strcpy(path + len, component);
    return path;
}

char* file_name_concat(char* dir, char* name) {
    if (name == nullptr) name = g_empty_extension;
    int n = (dir != nullptr && *dir != '\0')
                ? snprintf(g_path_scratch, KX_PATH_MAX, "%s%s%s", dir, "/", name)
                : snprintf(g_path_scratch, KX_PATH_MAX, "%s", name);
    if (n < 0 || n >= KX_PATH_MAX) {
        g_path_scratch[0] = '\0';
        return nullptr;
    }
    return g_path_scratch;
}

void file_name_clean(char* name, int space_char, int slash_char) {
    if (name == nullptr) return;
    for (char* p = name; *p != '\0'; ++p) {
        if (space_char != 0 && isspace(static_cast<unsigned char>(*p))) *p = static_cast<char>(space_char);
        if (slash_char != 0 && *p == '/') *p = static_cast<char>(slash_char);
    }
}

int file_name_compare(char* a, char* b) { return strcmp(a, b); }

int file_name_parse_image_file_name(char* path, char* base, char* ext, char* digits) {
    if (path == nullptr || base == nullptr || ext == nullptr) return -1;
    base[0] = '\0';
    ext[0] = '\0';
    if (digits != nullptr) digits[0] = '\0';
    if (path[0] == '\0' || strlen(path) >= KX_PATH_MAX) return -1;

    const char* name = file_name_lastcomponent(path);
    const char* dot = strrchr(name, '.');
    if (dot == nullptr || dot == name) return -1;

    const char* first_digit = dot;
    while (first_digit > name && isdigit(static_cast<unsigned char>(first_digit[-1]))) --first_digit;

    strcpy(ext, dot);
    size_t base_len = static_cast<size_t>(first_digit - name);
    memcpy(base, name, base_len);
    base[base_len] = '\0';
    int ndigits = static_cast<int>(dot - first_digit);
    if (digits != nullptr) {
        memcpy(digits, first_digit, static_cast<size_t>(ndigits));
        digits[ndigits] = '\0';
    }
    return ndigits;
}

int file_name_format_image_file_name(char* base, char* ext, int frame, int width, char* out) {
    if (out == nullptr) return -1;
    out[0] = '\0';
    if (base == nullptr || ext == nullptr || width >= KX_PATH_MAX) return -1;
    const char* bare_ext = ext[0] == '.' ? ext + 1 : ext;
    // The precision, not the field width, pads the number: a negative frame
    // keeps all its digits after the sign (-0007 for width 4), and a longer
    // number is printed whole.
    int n = width <= 0 ? snprintf(out, KX_PATH_MAX, "%s.%s", base, bare_ext)
                       : snprintf(out, KX_PATH_MAX, "%s%.*d.%s", base, width, frame, bare_ext);
    if (n < 0 || n >= KX_PATH_MAX) {
        out[0] = '\0';
        return -1;
    }
    return n;
}

// ---------------------------------------------------------------------------
// Unique and temporary names

char* uuid_new() {
    char* text = static_cast<char*>(kx_malloc(kUuidBlockSize, __FILE__, __LINE__));
    if (text == nullptr) return nullptr;
    uuid_t id;
    uuid_generate(id);
    uuid_unparse(id, text);
    return text;
}

void uuid_delete(const char* uuid) {
    if (uuid != nullptr) kx_free(const_cast<char*>(uuid), __FILE__, __LINE__);
}

const char* get_temp_directory() { return "/tmp"; }

char* file_get_temp_name() {
    // The low 32 bits of the microsecond clock: unique enough between two
    // calls of one process, and the process id separates processes.
    uint64_t micros = static_cast<uint64_t>(kxmp_getclock() * 1000000.0);
    snprintf(g_temp_name, sizeof g_temp_name, "%s%s_%d_%u", get_temp_directory(), "/",
             static_cast<int>(getpid()), static_cast<unsigned>(micros & 0xffffffffu));
    return g_temp_name;
}

void file_get_temp_name_ex(char* prefix, char* out) {
    if (prefix == nullptr || out == nullptr) return;
    out[0] = '\0';
    char* id = uuid_new();
    if (id == nullptr) return;
    snprintf(out, strlen(prefix) + strlen(id) + 1, "%s%s", prefix, id);
    uuid_delete(id);
}

char* file_get_temp_name_ex_dyn(char* prefix) {
    if (prefix == nullptr) return nullptr;
    char* block = static_cast<char*>(kx_malloc(strlen(prefix) + kTempNameSlack, __FILE__, __LINE__));
    if (block == nullptr) return nullptr;
    file_get_temp_name_ex(prefix, block);
    return block;
}

extern "C" void file_get_temp_name_ex_c(char* prefix, char* out) { file_get_temp_name_ex(prefix, out); }

extern "C" char* file_get_temp_name_ex_dyn_c(char* prefix) { return file_get_temp_name_ex_dyn(prefix); }

// ---------------------------------------------------------------------------
// Whole-file replacement
//
// A temporary file is named after its target and its writer's process id,
// and held under an exclusive flock from its creation until it is renamed or
// removed. A write killed on its way (kill -9, a power cut) drops the lock
// with the process, so a later replacement in the same folder can tell its
// leftovers (no lock to be had, and the process named gone) from a write
// still under way.

namespace {

// How long a FIFO at the target is given to find a reader: a pipeline may
// start its reader a while after the writer (typed in another terminal),
// but a FIFO nobody reads must fail the write rather than block it for
// good. Past the first moments the program is told, to say what it awaits.
constexpr int kFifoReaderWaitMs = 60000;
constexpr int kFifoReaderNoteMs = 200;
constexpr int kFifoReaderPollMs = 10;
// Links followed before a chain counts as a loop, as the kernel counts them.
constexpr int kLinkHopsMax = 40;

// The random part of a temporary name, from these characters.
constexpr size_t kTempRandomChars = 6;
constexpr char kTempRandomAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// The project's tag before the writer's process id in every temporary name:
// what marks a file as ours to sweep once its writer is gone.
constexpr char kTempTag[] = ".kxpart-";

// A process id has at most this many digits (Linux's largest is 4194304).
constexpr size_t kPidDigitsMax = 9;

// Attempts at a temporary file that no stale-file sweep removed under us.
constexpr int kTempAttempts = 8;

// The parts of a target's temporary names:
// "<dir>.<base>.kxpart-<pid>.XXXXXX<ext>".
struct TempNameParts {
    int dir_len;
    const char* base;
    const char* ext;
};

// A target's extension: from its last dot on, unless that dot starts the
// name. The temporary name ends in it too, for writers that add or check an
// extension of their own.
const char* extension_at(const char* base, size_t len) {
    for (size_t i = len; i-- > 1;)
        if (base[i] == '.') return base + i;
    return base + len;
}

bool temp_name_parts(const char* target, TempNameParts& parts) {
    const char* slash = std::strrchr(target, '/');
    parts.dir_len = slash ? static_cast<int>(slash - target) + 1 : 0;
    parts.base = target + parts.dir_len;
    if (parts.base[0] == '\0') return false;
    parts.ext = extension_at(parts.base, std::strlen(parts.base));
    return true;
}

// The folder a target lies in, its last "/" kept ("." for a bare name);
// false when it does not fit.
bool folder_of(const char* target, char* dir) {
    const char* slash = std::strrchr(target, '/');
    if (slash == nullptr) {
        std::snprintf(dir, KX_PATH_MAX, ".");
        return true;
    }
    return bounded_copy(dir, target, static_cast<size_t>(slash - target) + 1);
}

// The writer's process id when name (a directory entry) is one of our
// temporary names, ".<base>.kxpart-<pid>.XXXXXX<ext>" where ext is base's
// own extension; else 0. The extension is either what follows the last dot
// or, for a base without one, nothing. Only the tag tells our files from
// users' own: hidden names of digits and letters are common
// (".thesis.20251217.backup"), and so were the untagged temporaries of
// earlier versions, which are left alone.
pid_t temp_name_writer(const char* name) {
    if (name[0] != '.') return 0;
    const size_t len = std::strlen(name);
    const size_t tag_len = sizeof kTempTag - 1;
    const size_t last_dot = static_cast<size_t>(std::strrchr(name, '.') - name);
    for (size_t ext_at : {last_dot, len}) {
        // At least ".b" + tag + "1." before the random part.
        if (ext_at < kTempRandomChars + tag_len + 4) continue;
        const size_t random_at = ext_at - kTempRandomChars;
        bool ours = name[random_at - 1] == '.';
        for (size_t i = random_at; ours && i < ext_at; ++i) ours = std::isalnum(static_cast<unsigned char>(name[i]));
        size_t digits_at = random_at - 1;
        while (ours && digits_at > 0 && std::isdigit(static_cast<unsigned char>(name[digits_at - 1]))) --digits_at;
        const size_t digits = random_at - 1 - digits_at;
        if (!ours || digits == 0 || digits > kPidDigitsMax || digits_at < tag_len + 2 ||
            std::strncmp(name + digits_at - tag_len, kTempTag, tag_len) != 0)
            continue;
        const size_t base_len = digits_at - tag_len - 1;
        const char* base_ext = extension_at(name + 1, base_len);
        const size_t base_ext_len = static_cast<size_t>(name + 1 + base_len - base_ext);
        if (base_ext_len != len - ext_at || std::strncmp(base_ext, name + ext_at, base_ext_len) != 0) continue;
        return static_cast<pid_t>(std::strtol(name + digits_at, nullptr, 10));
    }
    return 0;
}

// Removes the temporary files in target's folder whose writers have ended:
// our own regular files, named by a process that no longer runs, whose lock
// can be had. Either test alone could be fooled (a process id used again by
// a new process; a file system without locks), so a file goes only when
// both say its writer is gone. The lock is kept until the name is gone, and
// the name must still be the file locked, so a writer that just created its
// file (and has yet to lock it) finds it removed and makes another, never
// writes on into a removed file.
void remove_ended_writers_temps(const char* target) {
    char dir[KX_PATH_MAX];
    if (!folder_of(target, dir)) return;
    int dir_fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir_fd < 0) return;
    DIR* d = fdopendir(dir_fd);
    if (d == nullptr) {
        ::close(dir_fd);
        return;
    }
    while (struct dirent* e = readdir(d)) {
        const pid_t writer = temp_name_writer(e->d_name);
        if (writer <= 0 || ::kill(writer, 0) == 0 || errno != ESRCH) continue;
        int fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) continue;
        struct stat held, named;
        if (fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == geteuid() &&
            flock(fd, LOCK_EX | LOCK_NB) == 0 && fstatat(dir_fd, e->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino)
            ::unlinkat(dir_fd, e->d_name, 0);
        ::close(fd);
    }
    closedir(d);
}

// The temporary files being written, for file_replace_remove_pending, which
// a program's handler of a terminating signal calls. A slot holds a name
// from before the file is made until after it is renamed or removed, so no
// moment of a write leaves its file unknown to the handler; a name whose
// file could not be made names no other running writer's file, since it
// carries this process's id. The handler reads the slots without the lock.
constexpr int kPendingSlots = 16;
enum : int { kSlotFree = 0, kSlotFilling = 1, kSlotArmed = 2 };
struct PendingTemp {
    std::atomic<int> state;
    char path[KX_PATH_MAX];
};
static_assert(std::atomic<int>::is_always_lock_free, "a signal handler reads the slots' states");
PendingTemp g_pending_temps[kPendingSlots];
std::mutex g_pending_lock;

// A free slot for one write, or -1: the write then goes on unrecorded, and
// a signal leaves its file to the next write into the folder.
int claim_pending_slot() {
    std::lock_guard<std::mutex> hold(g_pending_lock);
    for (int i = 0; i < kPendingSlots; ++i)
        if (g_pending_temps[i].state.load() == kSlotFree) {
            g_pending_temps[i].state.store(kSlotFilling);
            return i;
        }
    return -1;
}

void arm_pending_slot(int slot, const char* temp) {
    if (slot < 0) return;
    std::lock_guard<std::mutex> hold(g_pending_lock);
    PendingTemp& p = g_pending_temps[slot];
    p.state.store(kSlotFilling);
    std::memcpy(p.path, temp, std::strlen(temp) + 1);
    p.state.store(kSlotArmed, std::memory_order_release);
}

void free_pending_slot(int slot) {
    if (slot < 0) return;
    std::lock_guard<std::mutex> hold(g_pending_lock);
    g_pending_temps[slot].state.store(kSlotFree);
}

// Once temp's name is gone (renamed or removed), its slot.
void forget_pending(const char* temp) {
    std::lock_guard<std::mutex> hold(g_pending_lock);
    for (PendingTemp& p : g_pending_temps)
        if (p.state.load() == kSlotArmed && std::strcmp(p.path, temp) == 0) {
            p.state.store(kSlotFree);
            return;
        }
}

// The random part of a new temporary name. The name is made here rather
// than by mkstemps so that it is recorded for the signal handler before the
// file exists.
bool random_part(char* out) {
    unsigned char bytes[kTempRandomChars];
    if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) return false;
    for (size_t i = 0; i < kTempRandomChars; ++i)
        out[i] = kTempRandomAlphabet[bytes[i] % (sizeof kTempRandomAlphabet - 1)];
    out[kTempRandomChars] = '\0';
    return true;
}

std::atomic<void (*)(const char*, int)> g_fifo_wait_note{nullptr};

// A FIFO named directly: opened for writing once a process reads it, else
// -1 with errno ENXIO after the wait. Writes then block as on any pipe.
int open_fifo_for_reader(const char* path) {
    for (int waited = 0;; waited += kFifoReaderPollMs) {
        int fd = ::open(path, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) {
            int flags = fcntl(fd, F_GETFL);
            if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
                ::close(fd);
                return -1;
            }
            return fd;
        }
        if (errno != ENXIO || waited >= kFifoReaderWaitMs) return -1;
        if (waited == kFifoReaderNoteMs)
            if (auto note = g_fifo_wait_note.load()) note(path, kFifoReaderWaitMs / 1000);
        usleep(kFifoReaderPollMs * 1000);
    }
}

// Whether a folder, as realpath gives it, is this process's table of
// descriptors: /proc/<pid>/fd, or a thread's /proc/<pid>/task/<tid>/fd.
bool own_descriptor_folder(const char* real) {
    char own[32];
    const int n = std::snprintf(own, sizeof own, "/proc/%d/", static_cast<int>(getpid()));
    if (std::strncmp(real, own, static_cast<size_t>(n)) != 0) return false;
    const char* rest = real + n;
    if (std::strcmp(rest, "fd") == 0) return true;
    if (std::strncmp(rest, "task/", 5) != 0) return false;
    const char* digits = rest += 5;
    while (std::isdigit(static_cast<unsigned char>(*rest))) ++rest;
    return rest > digits && std::strcmp(rest, "/fd") == 0;
}

}  // namespace

extern "C" int file_own_descriptor(const char* name) {
    char at[KX_PATH_MAX];
    if (name == nullptr || !bounded_copy(at, name, std::strlen(name))) return -1;
    for (int hop = 0; hop < kLinkHopsMax; ++hop) {
        // The folder resolved as the kernel resolves it (/dev//fd, /dev/fd/.,
        // /proc/self, /proc/thread-self, a link to /dev/fd), then the name
        // in it: a descriptor's number.
        const char* slash = std::strrchr(at, '/');
        const char* base = slash ? slash + 1 : at;
        const size_t digits = std::strlen(base);
        char dir[KX_PATH_MAX], real[PATH_MAX];
        if (digits > 0 && digits <= kPidDigitsMax && std::strspn(base, "0123456789") == digits && folder_of(at, dir) &&
            ::realpath(dir, real) != nullptr && own_descriptor_folder(real))
            return std::atoi(base);
        char next[KX_PATH_MAX];
        const ssize_t n = ::readlink(at, next, sizeof next - 1);
        if (n <= 0) return -1;
        next[n] = '\0';
        if (next[0] == '/') {
            std::memcpy(at, next, static_cast<size_t>(n) + 1);
        } else {
            // Relative to the link's own folder ("" for a bare name).
            const int dir_len = slash ? static_cast<int>(slash - at) + 1 : 0;
            char joined[KX_PATH_MAX];
            const int written = std::snprintf(joined, sizeof joined, "%.*s%s", dir_len, at, next);
            if (written <= 0 || written >= KX_PATH_MAX) return -1;
            std::memcpy(at, joined, static_cast<size_t>(written) + 1);
        }
    }
    return -1;
}

extern "C" void file_replace_on_fifo_wait(void (*note)(const char* fifo, int seconds)) { g_fifo_wait_note = note; }

namespace {

// A target that cannot be replaced, opened where it is: a FIFO once a
// process reads it, or a device.
int open_in_place(const char* target, const struct stat& reached) {
    if (S_ISFIFO(reached.st_mode)) return open_fifo_for_reader(target);
    return ::open(target, O_WRONLY | O_NOCTTY | O_CLOEXEC);
}

// The directory entry of a rename made durable; a file system that cannot
// sync a directory still has the rename.
void sync_folder_of(const char* target) {
    char dir[KX_PATH_MAX];
    if (!folder_of(target, dir)) return;
    int fd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

}  // namespace

extern "C" int file_replace_create(const char* target, char* temp) {
    if (target == nullptr || temp == nullptr || target[0] == '\0') return -1;
    temp[0] = '\0';
    // A device or a FIFO named as the target (/dev/null, a FIFO a pipeline
    // reads) is written where it is: it cannot be replaced, and renaming
    // over it would put a plain file in its place. A symbolic link is
    // replaced whatever it points at, never written through.
    struct stat st;
    mode_t mode = kFileMode;
    uid_t owner = static_cast<uid_t>(-1);
    gid_t group = static_cast<gid_t>(-1);
    if (::lstat(target, &st) == 0) {
        if (S_ISLNK(st.st_mode)) {
            // A link is replaced, whatever it points at, never followed;
            // but a name for one of this process's descriptors (/dev/stdout,
            // /dev/fd/N, in any spelling) is the descriptor itself: written
            // where it stands, after what the shell and others wrote
            // (reopened, a file would start again from its first byte;
            // replaced, the system's link would become a plain file).
            const int own = file_own_descriptor(target);
            struct stat reached;
            if (own >= 0) {
                if (::fstat(own, &reached) != 0) return -1;
                if (S_ISDIR(reached.st_mode)) {
                    errno = EISDIR;
                    return -1;
                }
                return fcntl(own, F_DUPFD_CLOEXEC, 0);
            }
        } else if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
            return open_in_place(target, st);
        } else if (S_ISREG(st.st_mode)) {
            // The new file keeps the old one's permissions: a replacement
            // never opens to others what its owner had closed. Its owner
            // and group too, where the process may give them (root
            // replacing a user's file leaves it the user's).
            mode = st.st_mode & 0777;
            owner = st.st_uid;
            group = st.st_gid;
        }
    }
    TempNameParts parts;
    if (!temp_name_parts(target, parts)) return -1;
    remove_ended_writers_temps(target);
    const int slot = claim_pending_slot();
    for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
        char random[kTempRandomChars + 1];
        if (!random_part(random)) break;
        int n = std::snprintf(temp, KX_PATH_MAX, "%.*s.%s%s%d.%s%s", parts.dir_len, target, parts.base, kTempTag,
                              static_cast<int>(getpid()), random, parts.ext);
        if (n <= 0 || n >= KX_PATH_MAX) break;
        arm_pending_slot(slot, temp);
        // Created with O_EXCL (so never through a planted link, never over
        // another file) and 0600; the file is handed out as any other we make.
        int fd = ::open(temp, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) {
            if (errno == EEXIST) continue;
            break;
        }
        struct stat held, named;
        if (flock(fd, LOCK_EX) != 0 || fstat(fd, &held) != 0) {
            ::close(fd);
            ::unlink(temp);
            break;
        }
        // A sweep of another writer may have taken the name before the lock.
        if (::lstat(temp, &named) != 0 || named.st_dev != held.st_dev || named.st_ino != held.st_ino) {
            ::close(fd);
            continue;
        }
        // Given away before the mode is set: a change of owner may clear
        // mode bits. Where the owner may not be given, the group may still
        // be (a member of it); else the file stays the writer's, as a new one.
        if (owner != static_cast<uid_t>(-1) && (owner != held.st_uid || group != held.st_gid) &&
            fchown(fd, owner, group) != 0 && fchown(fd, static_cast<uid_t>(-1), group) != 0) {
            errno = 0;
        }
        if (fchmod(fd, mode) != 0) {
            ::close(fd);
            ::unlink(temp);
            break;
        }
        return fd;
    }
    free_pending_slot(slot);
    temp[0] = '\0';
    return -1;
}

extern "C" FILE* file_replace_open(const char* target, char* temp) {
    int fd = file_replace_create(target, temp);
    if (fd < 0) return nullptr;
    // A device or FIFO written in place is open for writing only.
    FILE* f = fdopen(fd, (fcntl(fd, F_GETFL) & O_ACCMODE) == O_WRONLY ? "wb" : "w+b");
    if (f == nullptr) file_replace_commit(fd, temp, target, 0);
    return f;
}

extern "C" int file_replace_close(FILE* f, const char* temp, const char* target, int ok) {
    if (f == nullptr) return 0;
    // A full disk or a file-size limit may show only when the buffer goes
    // out, at the flush or the close. A second descriptor keeps the lock
    // (and a pipe's reader) until the commit.
    if (fflush(f) != 0 || ferror(f)) ok = 0;
    int fd = dup(fileno(f));
    if (fclose(f) != 0 || fd < 0) ok = 0;
    if (fd < 0) {
        if (temp != nullptr && temp[0] != '\0') {
            ::unlink(temp);
            forget_pending(temp);
        }
        return 0;
    }
    return file_replace_commit(fd, temp, target, ok);
}

extern "C" int file_replace_commit(int fd, const char* temp, const char* target, int ok) {
    if (temp == nullptr || temp[0] == '\0') {   // written in place (a device or pipe)
        if (fd >= 0 && ::close(fd) != 0) ok = 0;
        return temp != nullptr && ok != 0;
    }
    // The contents reach the disk before the name does, so a picture
    // reported written survives a power cut whole.
    if (ok && (fd < 0 || fsync(fd) != 0)) ok = 0;
    int done = ok && target != nullptr && ::rename(temp, target) == 0;
    if (!done) ::unlink(temp);
    forget_pending(temp);
    if (done) sync_folder_of(target);
    if (fd >= 0) ::close(fd);
    return done;
}

extern "C" void file_replace_remove_pending(void) {
    for (PendingTemp& p : g_pending_temps)
        if (p.state.load(std::memory_order_acquire) == kSlotArmed) ::unlink(p.path);
}
