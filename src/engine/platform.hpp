// Operating-system services of the scan engine: POSIX locks, conditions and
// threads with default attributes, the processor count, a monotonic
// millisecond clock, and the pseudo-file-system test.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <cstdint>

using qd_mutex = pthread_mutex_t;
using qd_cond = pthread_cond_t;
using qd_thread = pthread_t;
using qd_thread_func = void* (*)(void*);

// Locks and conditions with default attributes. A failure of any of these
// calls means a broken invariant (a lock destroyed while held, unlocked by a
// thread that does not hold it) or a system out of resources at a point the
// caller cannot recover from; each such failure aborts the process, so no
// caller goes on with a lock that does not hold.
void qd_mutex_init(qd_mutex* m);
void qd_mutex_lock(qd_mutex* m);
// 0 when the mutex was free and is now held, EBUSY when it is held elsewhere
// (pthread_mutex_trylock); any other failure aborts.
int qd_mutex_trylock(qd_mutex* m);
void qd_mutex_unlock(qd_mutex* m);
void qd_mutex_destroy(qd_mutex* m);

void qd_cond_init(qd_cond* c);
void qd_cond_wait(qd_cond* c, qd_mutex* m);
void qd_cond_signal(qd_cond* c);
void qd_cond_broadcast(qd_cond* c);
void qd_cond_destroy(qd_cond* c);

// 0 when the thread started, else the error number.
[[nodiscard]] int qd_thread_create(qd_thread* thread, qd_thread_func func, void* arg);

// The signals that a program handles on its own thread and that no thread
// of the library or of a helper should take: SIGINT, SIGTERM, SIGHUP,
// SIGQUIT (termination) and SIGWINCH, SIGCONT, SIGTSTP (the terminal).
void qd_thread_signal_set(sigset_t* set);

// Like qd_thread_create, but the new thread starts with the signals of
// qd_thread_signal_set blocked (threads it starts inherit the block), so
// each such signal reaches a thread of the host that handles it. The
// caller's own mask is the same after the call as before.
[[nodiscard]] int qd_thread_create_masked(qd_thread* thread, qd_thread_func func, void* arg);
int qd_thread_join(qd_thread thread);

// A malloc'd copy of a NUL-terminated text, or null.
[[nodiscard]] char* qd_text_copy(const char* text);

// A hint to the processor inside a spin-wait loop; nothing where it has none.
inline void qd_cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    __asm__ __volatile__("yield");
#endif
}

// The processors this process may use, at least 1: those of its affinity
// mask (sched_getaffinity; the online count where the mask cannot be read),
// fewer where the CPU quota of its cgroup grants fewer (cgroup2 cpu.max, or
// the v1 cpu controller's cfs_quota_us / cfs_period_us, the tightest of the
// cgroup and its ancestors, rounded up). Reads /proc and /sys on every call.
[[nodiscard]] int32_t qd_cpu_count();

// The processors a cgroup2 cpu.max text ("$MAX $PERIOD", MAX "max" or
// microseconds) grants, rounded up; 0 for no limit or a text that is not one.
[[nodiscard]] int32_t qd_cpu_limit_from_cpu_max(const char* text);

// The same for the v1 texts of cpu.cfs_quota_us and cpu.cfs_period_us
// (a quota of -1: no limit).
[[nodiscard]] int32_t qd_cpu_limit_from_cfs(const char* quota_text, const char* period_text);

// The memory the process may still take, in bytes: the least of MemAvailable
// (/proc/meminfo) and the room under the memory limit of the process's
// cgroup and each of its ancestors (cgroup2 memory.max less memory.current,
// v1 memory.limit_in_bytes less memory.usage_in_bytes). `*source` names the
// figure that gave it ("MemAvailable", "memory.max", "memory.limit_in_bytes").
// False when none can be read. Reads /proc and /sys on every call.
[[nodiscard]] bool qd_memory_headroom(uint64_t* bytes, const char** source);

// Test seam: the file read for MemAvailable (null: /proc/meminfo again).
void qd_platform_set_meminfo_path(const char* path);

// Milliseconds of CLOCK_MONOTONIC.
[[nodiscard]] uint64_t qd_time_ms();

// The nine pseudo file-system types by statfs f_type.
[[nodiscard]] bool qd_is_pseudo_fs_type(int64_t f_type);

// True when the path lies under one of the pseudo path prefixes (matched at a
// component boundary) or on a pseudo file-system type; null counts as pseudo.
[[nodiscard]] bool qd_is_pseudo_fs(const char* path);

// True when the path, however it is spelled, lies under one of the pseudo
// path prefixes: "//proc", "/proc/.", "/./sys" and "proc" with the working
// directory at / all count as the prefix itself. The path is made absolute
// against the working directory and cleaned by qd_path_normalize for the test
// only. Null counts as pseudo; the empty path does not.
[[nodiscard]] bool qd_is_pseudo_path(const char* path);

// The absolute, clean spelling of `path` as a malloc'd text the caller frees:
// relative paths are taken against the working directory; empty and "."
// components and trailing slashes go; the part up to the last ".." is resolved
// through the file system (a ".." after a symbolic link names the link
// target's parent), and only where that fails is ".." taken as text. Null for
// a null or empty path, or when memory or the working directory cannot be had.
[[nodiscard]] char* qd_path_normalize(const char* path);
