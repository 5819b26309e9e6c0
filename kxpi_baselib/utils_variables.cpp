// Variables files: one small binary file per named setting.
#include "kx_variables.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kx_env.h"
#include "kx_files.h"
#include "kx_heap.h"

#if KX_SERVICE_BUILD
#include <pthread.h>
#endif

namespace {

constexpr int kPathSize = 4096;
constexpr int kLengthBytes = 4;          // the int32 length word in front of the value
constexpr mode_t kNewFileMode = 0644;

char g_static_value[kVariableStaticSize];

#if KX_SERVICE_BUILD
// The service's work threads may share the store. A statically initialised
// mutex needs no creation step that two first callers could race on.
pthread_mutex_t g_variables_mutex = PTHREAD_MUTEX_INITIALIZER;

class VariablesLock {
public:
    VariablesLock() { pthread_mutex_lock(&g_variables_mutex); }
    ~VariablesLock() { pthread_mutex_unlock(&g_variables_mutex); }
    VariablesLock(const VariablesLock&) = delete;
    VariablesLock& operator=(const VariablesLock&) = delete;
};
#else
// The plug-ins run on the host's one thread: no lock.
struct VariablesLock {
    VariablesLock() {}
    ~VariablesLock() {}
};
#endif

// A variable's name is the file's name in the variables directory; a name
// that is empty, "." or "..", or holds a "/" would name some other file.
bool is_plain_name(const char* name) {
    if (!name || !*name) return false;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) return false;
    return std::strchr(name, '/') == nullptr;
}

// Makes sure the variables directory exists and forms the variable's path.
// The result is built in the caller's buffer rather than the shared path
// scratch buffer, which other calls rewrite.
bool variable_path(const char* name, char* out) {
    if (!is_plain_name(name)) return false;
    ensure_standard_environment();
    const char* dir = get_standard_directory(KX_DIR_VARIABLES);
    if (!dir) return false;
    int n = std::snprintf(out, kPathSize, "%s%s%s", dir, *dir ? "/" : "", name);
    return n > 0 && n < kPathSize;
}

bool write_all(int fd, const void* data, size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::write(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= static_cast<size_t>(n);
    }
    return true;
}

// Opens a variable's file and checks its length word against its size: the
// value must fill the file exactly. On success the stream stands at the
// value and *length holds L; otherwise null.
FILE* open_checked(const char* path, int32_t* length) {
    // Checked before opening so that a FIFO or device never blocks us.
    if (!file_exists(path)) return nullptr;
    FILE* f = std::fopen(path, "rb");
    if (!f) return nullptr;
    struct stat st;
    int32_t len = 0;
    bool ok = fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode) &&
              std::fread(&len, 1, kLengthBytes, f) == kLengthBytes && len >= 1 &&
              static_cast<long long>(st.st_size) == kLengthBytes + static_cast<long long>(len);
    if (!ok) {
        std::fclose(f);
        return nullptr;
    }
    *length = len;
    return f;
}

// open_checked on the file of the variable called name.
FILE* open_variable(const char* name, int32_t* length) {
    char path[kPathSize];
    if (!variable_path(name, path)) return nullptr;
    return open_checked(path, length);
}

// Reads the L value bytes into dst and checks that they end in the NUL.
bool read_value(FILE* f, char* dst, int32_t len) {
    return std::fread(dst, 1, static_cast<size_t>(len), f) == static_cast<size_t>(len) && dst[len - 1] == '\0';
}

}  // namespace

// The new contents go to a private temporary file in the same directory that
// then replaces the variable in one rename, so readers (other processes too)
// see either the old value or the new one, never a half-written file, and a
// failed write leaves the old value in place.
bool set_variable(const char* name, const char* value) {
    VariablesLock lock;
    char path[kPathSize];
    if (!value || !variable_path(name, path)) return false;
    size_t value_len = std::strlen(value);
    if (value_len >= INT32_MAX) return false;
    int32_t len = static_cast<int32_t>(value_len + 1);

    char temp[kPathSize];
    char* slash = std::strrchr(path, '/');
    int dir_len = slash ? static_cast<int>(slash - path) + 1 : 0;
    int n = std::snprintf(temp, sizeof temp, "%.*s.%s.XXXXXX", dir_len, path, name);
    if (n <= 0 || n >= kPathSize) return false;
    int fd = mkstemp(temp);
    if (fd < 0) return false;

    // A replaced variable keeps its file's permissions; a new one gets ours.
    struct stat st;
    mode_t mode = (stat(path, &st) == 0) ? (st.st_mode & 07777) : kNewFileMode;
    bool ok = fchmod(fd, mode) == 0 && write_all(fd, &len, kLengthBytes) &&
              write_all(fd, value, static_cast<size_t>(len)) && fsync(fd) == 0;
    if (::close(fd) != 0) ok = false;
    if (ok) ok = std::rename(temp, path) == 0;
    if (!ok) ::unlink(temp);
    return ok;
}

char* get_variable(const char* name) {
    VariablesLock lock;
    int32_t len = 0;
    FILE* f = open_variable(name, &len);
    if (!f) return nullptr;
    char* value = static_cast<char*>(kx_malloc(static_cast<size_t>(len), __FILE__, __LINE__));
    if (value && !read_value(f, value, len)) {
        kx_free(value, __FILE__, __LINE__);
        value = nullptr;
    }
    std::fclose(f);
    return value;
}

char* get_variable_static(const char* name, char* buf) {
    VariablesLock lock;
    int32_t len = 0;
    FILE* f = open_variable(name, &len);
    if (!f) return nullptr;
    // Read aside first so that a damaged file leaves the target untouched.
    char value[kVariableStaticSize];
    bool ok = len < kVariableStaticSize && read_value(f, value, len);
    std::fclose(f);
    if (!ok) return nullptr;
    char* target = buf ? buf : g_static_value;
    std::memcpy(target, value, static_cast<size_t>(len));
    return target;
}

bool delete_variable(const char* name) {
    VariablesLock lock;
    char path[kPathSize];
    if (!variable_path(name, path)) return false;
    if (!file_exists(path)) return false;
    return file_delete(path);
}
