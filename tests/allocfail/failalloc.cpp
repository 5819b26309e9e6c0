// Allocation-failure injection for the tests, preloaded into a program
// (LD_PRELOAD=libkxfailalloc.so): the N-th allocation the project's own code
// asks for fails, or every one from the N-th on, so that a test can walk N
// over a whole render and see each allocation's failure handled.
//
// Settings, from the environment:
//   KX_FAILALLOC_AT=N      fail the N-th counted allocation (1-based) only;
//   KX_FAILALLOC_FROM=N    fail every counted allocation from the N-th on;
//   KX_FAILALLOC_START=P   count from the program's call kx_failalloc_arm("P")
//                          on ("load", "render", "request", ...); "main", or
//                          no setting, counts from the start of the process;
//   KX_FAILALLOC_REPORT=F  at exit, write "counted N failed K" to file F
//                          (replaced), so that a sweep knows how far to go;
//   KX_FAILALLOC_LOG=F     append a line to F for each failed allocation:
//                          its number, its size and the code that asked.
// Without AT or FROM nothing fails and the allocations are only counted.
//
// What counts: malloc, calloc, realloc, the aligned forms and every form of
// operator new, when the first caller on the stack outside the C and C++
// runtimes is the project's code: the program, or any object loaded from
// outside the system's folders (a plug-in). Allocations that the system's
// libraries make for themselves (libtiff, libjpeg, FFTW, Mesa) are left
// alone: their failures are those libraries' own to handle. An allocation a
// runtime function makes for the project (strdup, fopen, a std::string
// grown inside libstdc++) counts, since the project must handle its failure.
//
// Programs arm the counting through a symbol they look up at run time
// (dlsym(RTLD_DEFAULT, "kx_failalloc_arm")), so that nothing links this
// library and a program run without it behaves as ever.

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

extern "C" {
void* __libc_malloc(size_t);
void* __libc_calloc(size_t, size_t);
void* __libc_realloc(void*, size_t);
void* __libc_memalign(size_t, size_t);
void __libc_free(void*);
}

namespace {

constexpr int kMaxObjects = 256;
constexpr int kStackDepth = 12;

enum class Owner : unsigned char { Unknown, Runtime, System, Project };

struct Range {
    uintptr_t begin;
    uintptr_t end;
    Owner owner;
};

// The loaded objects' executable segments, rebuilt when an address falls
// outside them (a plug-in loaded since). Guarded by a spin flag: rebuilding
// is rare and short.
Range g_ranges[kMaxObjects];
std::atomic<int> g_range_count{0};
std::atomic_flag g_ranges_busy = ATOMIC_FLAG_INIT;
uintptr_t g_self_begin = 0, g_self_end = 0;

std::atomic<long> g_counted{0};
std::atomic<long> g_failed{0};
std::atomic<bool> g_armed{false};
long g_at = 0, g_from = 0;
char g_start[32] = "";
char g_report[1024] = "";
char g_log[1024] = "";

// Set while this thread is inside the shim, so that what the unwinder or the
// loader allocate on its behalf passes straight through.
__attribute__((tls_model("initial-exec"))) thread_local bool t_inside = false;

bool has_prefix(const char* s, const char* p) { return std::strncmp(s, p, std::strlen(p)) == 0; }

const char* base_name(const char* path) {
    const char* slash = std::strrchr(path, '/');
    return slash ? slash + 1 : path;
}

Owner classify(const char* path, bool main_program) {
    if (main_program) return Owner::Project;
    const char* base = base_name(path);
    if (has_prefix(base, "libc.so") || has_prefix(base, "libstdc++") || has_prefix(base, "libgcc_s") ||
        has_prefix(base, "libm.so") || has_prefix(base, "linux-vdso") ||
        has_prefix(base, "libpthread") || has_prefix(base, "libdl.so"))
        return Owner::Runtime;
    // The loader counts as a system library: what it allocates while it
    // loads an object is its own, and no unwinding happens under its locks.
    if (path[0] == '\0' || has_prefix(path, "/usr/") || has_prefix(path, "/lib") || has_prefix(base, "ld-linux"))
        return Owner::System;
    return Owner::Project;
}

int collect(struct dl_phdr_info* info, size_t, void* data) {
    int& n = *static_cast<int*>(data);
    const char* name = info->dlpi_name ? info->dlpi_name : "";
    const bool main_program = n == 0 && name[0] == '\0';
    Owner owner = classify(name, main_program);
    for (int i = 0; i < info->dlpi_phnum && n < kMaxObjects; ++i) {
        const ElfW(Phdr)& ph = info->dlpi_phdr[i];
        if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
        uintptr_t begin = info->dlpi_addr + ph.p_vaddr;
        g_ranges[n++] = Range{begin, begin + ph.p_memsz, owner};
    }
    return 0;
}

void rebuild_ranges() {
    while (g_ranges_busy.test_and_set(std::memory_order_acquire)) {
    }
    int n = 0;
    g_range_count.store(0, std::memory_order_release);
    dl_iterate_phdr(collect, &n);
    g_range_count.store(n, std::memory_order_release);
    g_ranges_busy.clear(std::memory_order_release);
}

Owner lookup(uintptr_t pc) {
    if (pc >= g_self_begin && pc < g_self_end) return Owner::Runtime;
    for (int pass = 0; pass < 2; ++pass) {
        int n = g_range_count.load(std::memory_order_acquire);
        for (int i = 0; i < n; ++i)
            if (pc >= g_ranges[i].begin && pc < g_ranges[i].end) return g_ranges[i].owner;
        if (pass == 0) rebuild_ranges();
    }
    return Owner::Unknown;
}

// Whether the allocation the caller at `pc` asks for is the project's.
bool project_asks(uintptr_t pc) {
    Owner first = lookup(pc);
    if (first != Owner::Runtime) return first == Owner::Project;
    void* frames[kStackDepth];
    int n = backtrace(frames, kStackDepth);
    for (int i = 0; i < n; ++i) {
        Owner o = lookup(reinterpret_cast<uintptr_t>(frames[i]));
        if (o == Owner::Runtime) continue;
        return o == Owner::Project;
    }
    return false;
}

void append_log(long number, size_t size, uintptr_t pc) {
    if (!g_log[0]) return;
    char line[256];
    Dl_info where{};
    const char* object = "?";
    uintptr_t offset = pc;
    if (dladdr(reinterpret_cast<void*>(pc), &where) && where.dli_fname) {
        object = base_name(where.dli_fname);
        offset = pc - reinterpret_cast<uintptr_t>(where.dli_fbase);
    }
    int len = std::snprintf(line, sizeof line, "failed allocation %ld of %zu bytes asked at %s+0x%lx\n", number,
                            size, object, static_cast<unsigned long>(offset));
    int fd = ::open(g_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (len > 0) {
        ssize_t w = ::write(fd, line, static_cast<size_t>(len) < sizeof line ? static_cast<size_t>(len) : sizeof line - 1);
        (void)w;
    }
    ::close(fd);
}

// True when this allocation is to fail.
bool should_fail(size_t size, uintptr_t pc) {
    if (!g_armed.load(std::memory_order_relaxed) || t_inside) return false;
    if (g_at == 0 && g_from == 0 && !g_report[0]) return false;
    t_inside = true;
    bool fail = false;
    if (project_asks(pc)) {
        long number = g_counted.fetch_add(1, std::memory_order_relaxed) + 1;
        fail = number == g_at || (g_from > 0 && number >= g_from);
        if (fail) {
            g_failed.fetch_add(1, std::memory_order_relaxed);
            append_log(number, size, pc);
        }
    }
    t_inside = false;
    return fail;
}

long env_number(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return 0;
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    return (end && *end == '\0' && n > 0) ? n : 0;
}

void copy_env(const char* name, char* out, size_t size) {
    const char* v = std::getenv(name);
    if (v) std::snprintf(out, size, "%s", v);
}

void write_report() {
    if (!g_report[0]) return;
    g_armed.store(false);
    char text[128];
    int len = std::snprintf(text, sizeof text, "counted %ld failed %ld\n", g_counted.load(), g_failed.load());
    int fd = ::open(g_report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    if (len > 0) {
        ssize_t w = ::write(fd, text, static_cast<size_t>(len));
        (void)w;
    }
    ::close(fd);
}

__attribute__((constructor)) void start() {
    t_inside = true;
    g_at = env_number("KX_FAILALLOC_AT");
    g_from = env_number("KX_FAILALLOC_FROM");
    copy_env("KX_FAILALLOC_START", g_start, sizeof g_start);
    copy_env("KX_FAILALLOC_REPORT", g_report, sizeof g_report);
    copy_env("KX_FAILALLOC_LOG", g_log, sizeof g_log);
    Dl_info self{};
    if (dladdr(reinterpret_cast<void*>(&start), &self) && self.dli_fbase) {
        // This object's own code: its calls into the runtime are not the
        // project's.
        struct Find {
            static int cb(struct dl_phdr_info* info, size_t, void* data) {
                auto* base = static_cast<uintptr_t*>(data);
                if (info->dlpi_addr != base[0]) return 0;
                for (int i = 0; i < info->dlpi_phnum; ++i) {
                    const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                    if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
                    base[1] = info->dlpi_addr + ph.p_vaddr;
                    base[2] = base[1] + ph.p_memsz;
                }
                return 1;
            }
        };
        uintptr_t found[3] = {reinterpret_cast<uintptr_t>(self.dli_fbase), 0, 0};
        dl_iterate_phdr(Find::cb, found);
        g_self_begin = found[1];
        g_self_end = found[2];
    }
    // The unwinder loads itself at its first use; have that happen now,
    // outside any allocation.
    void* frames[2];
    backtrace(frames, 2);
    rebuild_ranges();
    std::atexit(write_report);
    if (!g_start[0] || std::strcmp(g_start, "main") == 0) g_armed.store(true);
    t_inside = false;
}

inline uintptr_t caller() { return reinterpret_cast<uintptr_t>(__builtin_return_address(0)); }

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void kx_failalloc_arm(const char* phase) {
    if (phase && g_start[0] && std::strcmp(phase, g_start) == 0) g_armed.store(true);
}

// Counted so far: for a program that reports its own progress.
__attribute__((visibility("default"))) long kx_failalloc_counted(void) { return g_counted.load(); }

__attribute__((visibility("default"))) void* malloc(size_t size) {
    if (should_fail(size, caller())) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_malloc(size);
}

__attribute__((visibility("default"))) void* calloc(size_t n, size_t size) {
    if (should_fail(n * size, caller())) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_calloc(n, size);
}

__attribute__((visibility("default"))) void* realloc(void* p, size_t size) {
    // Shrinking to nothing frees; only a request for memory can fail.
    if (size != 0 && should_fail(size, caller())) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_realloc(p, size);
}

__attribute__((visibility("default"))) void* memalign(size_t align, size_t size) {
    if (should_fail(size, caller())) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(align, size);
}

__attribute__((visibility("default"))) void* aligned_alloc(size_t align, size_t size) {
    if (should_fail(size, caller())) {
        errno = ENOMEM;
        return nullptr;
    }
    return __libc_memalign(align, size);
}

__attribute__((visibility("default"))) int posix_memalign(void** out, size_t align, size_t size) {
    if (align < sizeof(void*) || (align & (align - 1)) != 0) return EINVAL;
    if (should_fail(size, caller())) return ENOMEM;
    void* p = __libc_memalign(align, size);
    if (!p) return ENOMEM;
    *out = p;
    return 0;
}

}  // extern "C"

// operator new in every form: the throwing ones throw as the runtime's do.
namespace {

inline void* new_block(size_t size, uintptr_t pc) {
    if (should_fail(size, pc)) return nullptr;
    return __libc_malloc(size ? size : 1);
}

inline void* new_aligned(size_t size, std::align_val_t align, uintptr_t pc) {
    if (should_fail(size, pc)) return nullptr;
    return __libc_memalign(static_cast<size_t>(align), size ? size : 1);
}

}  // namespace

__attribute__((visibility("default"))) void* operator new(size_t size) {
    void* p = new_block(size, caller());
    if (!p) throw std::bad_alloc();
    return p;
}
__attribute__((visibility("default"))) void* operator new[](size_t size) {
    void* p = new_block(size, caller());
    if (!p) throw std::bad_alloc();
    return p;
}
__attribute__((visibility("default"))) void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return new_block(size, caller());
}
__attribute__((visibility("default"))) void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return new_block(size, caller());
}
__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t align) {
    void* p = new_aligned(size, align, caller());
    if (!p) throw std::bad_alloc();
    return p;
}
__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t align) {
    void* p = new_aligned(size, align, caller());
    if (!p) throw std::bad_alloc();
    return p;
}
__attribute__((visibility("default"))) void* operator new(size_t size, std::align_val_t align,
                                                          const std::nothrow_t&) noexcept {
    return new_aligned(size, align, caller());
}
__attribute__((visibility("default"))) void* operator new[](size_t size, std::align_val_t align,
                                                            const std::nothrow_t&) noexcept {
    return new_aligned(size, align, caller());
}
__attribute__((visibility("default"))) void operator delete(void* p) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, size_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, std::align_val_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete[](void* p, std::align_val_t) noexcept { __libc_free(p); }
__attribute__((visibility("default"))) void operator delete(void* p, size_t, std::align_val_t) noexcept {
    __libc_free(p);
}
__attribute__((visibility("default"))) void operator delete[](void* p, size_t, std::align_val_t) noexcept {
    __libc_free(p);
}
