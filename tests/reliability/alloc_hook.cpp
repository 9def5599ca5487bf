/*
 * Each wrapped allocation call first asks should_fail, then returns null or forwards to the real
 * allocator. The decision rests on atomics shared by all threads, which arm resets and disarm
 * leaves readable.
 */
#include "alloc_hook.hpp"

#include <atomic>
#include <cstddef>

extern "C" {
void* __real_malloc(size_t size);
void* __real_calloc(size_t count, size_t size);
void* __real_realloc(void* ptr, size_t size);
}

namespace {

std::atomic<bool> s_armed{false};
std::atomic<uint64_t> s_calls{0};
std::atomic<uint64_t> s_failures{0};
std::atomic<uint64_t> s_fail_at{0};
std::atomic<bool> s_persistent{false};

bool should_fail() {
    if (!s_armed.load(std::memory_order_acquire)) return false;
    // The atomic increment gives concurrent callers distinct numbers, so a single failure hits
    // just one thread.
    uint64_t n = s_calls.fetch_add(1) + 1;
    uint64_t at = s_fail_at.load();
    // With at = 3, calls 1 and 2 pass and 3 fails; call 4 fails only if persistent.
    if (at == 0 || n < at || (n > at && !s_persistent.load())) return false;
    s_failures.fetch_add(1);
    return true;
}

}  // namespace

namespace qdt::alloc {

void arm(uint64_t fail_at, bool persistent) {
    s_calls.store(0);
    s_failures.store(0);
    s_fail_at.store(fail_at);
    s_persistent.store(persistent);
    // Stored last with release, so a thread that sees it armed also sees the settings above.
    s_armed.store(true, std::memory_order_release);
}

void disarm() { s_armed.store(false, std::memory_order_release); }
uint64_t calls() { return s_calls.load(); }
uint64_t failures() { return s_failures.load(); }

}  // namespace qdt::alloc

extern "C" {

void* __wrap_malloc(size_t size) { return should_fail() ? nullptr : __real_malloc(size); }

void* __wrap_calloc(size_t count, size_t size) { return should_fail() ? nullptr : __real_calloc(count, size); }

// A failed realloc leaves the old block as it was, exactly like the real one.
void* __wrap_realloc(void* ptr, size_t size) { return should_fail() ? nullptr : __real_realloc(ptr, size); }

}  // extern "C"
