// Counts the memory blocks of at least a given size that the whole process
// (host, plug-ins, their workers) allocates while a counter is live, through
// the sanitizers' allocation hooks. A build without sanitizers has no hooks:
// available() is then false and a test skips.
#pragma once

#include <atomic>
#include <cstddef>

extern "C" int __sanitizer_install_malloc_and_free_hooks(void (*malloc_hook)(const volatile void*, size_t),
                                                         void (*free_hook)(const volatile void*))
    __attribute__((weak));

namespace kxtest {

class LargeAllocations {
public:
    explicit LargeAllocations(size_t at_least) {
        min_size().store(at_least);
        counted().store(0);
        counting().store(true);
    }
    ~LargeAllocations() { counting().store(false); }
    LargeAllocations(const LargeAllocations&) = delete;
    LargeAllocations& operator=(const LargeAllocations&) = delete;

    // The blocks counted so far.
    int count() const { return counted().load(); }

    // Hooks the allocator once for the process; false without sanitizers.
    static bool available() {
        static const bool installed =
            __sanitizer_install_malloc_and_free_hooks != nullptr &&
            __sanitizer_install_malloc_and_free_hooks(&on_malloc, &on_free) != 0;
        return installed;
    }

private:
    static std::atomic<size_t>& min_size() {
        static std::atomic<size_t> v{0};
        return v;
    }
    static std::atomic<int>& counted() {
        static std::atomic<int> v{0};
        return v;
    }
    static std::atomic<bool>& counting() {
        static std::atomic<bool> v{false};
        return v;
    }
    static void on_malloc(const volatile void*, size_t size) {
        if (counting().load(std::memory_order_relaxed) && size >= min_size().load(std::memory_order_relaxed))
            counted().fetch_add(1, std::memory_order_relaxed);
    }
    // The allocator takes both hooks or neither.
    static void on_free(const volatile void*) {}
};

}  // namespace kxtest
