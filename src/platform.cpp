/*
 * Wraps Linux and pthread calls for locks, threads, time and the processor count, and tells pseudo
 * file systems from ordinary ones. Lock and condition calls end the process on an unexpected
 * error, while thread creation and joining hand the error to the caller. The file-system test
 * tries the path list first and asks the kernel for the type only when no prefix matches.
 */
#include "platform.hpp"

#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

// The null pointer at the end stops the loop in qd_is_pseudo_path.
const char* const pseudo_paths[] = {"/proc", "/sys", "/dev", "/run", "/snap", "/tmp/.mount_", nullptr};

constexpr int64_t pseudo_types[] = {
    0x9fa0,      // PROC_SUPER_MAGIC
    0x62656572,  // SYSFS_MAGIC
    0x01021994,  // TMPFS_MAGIC
    0x1cd1,      // DEVPTS_SUPER_MAGIC
    0x27e0eb,    // CGROUP_SUPER_MAGIC
    0x63677270,  // CGROUP2_SUPER_MAGIC
    0x64626720,  // DEBUGFS_MAGIC
    0x73636673,  // SECURITYFS_MAGIC
    0x42494e4d,  // BINFMTFS_MAGIC
};

}  // namespace

namespace {

// A lock or condition call that fails leaves the caller's invariants unknown:
// end the process here, where the fault is, rather than later, elsewhere.
void check(int err) {
    if (err != 0) abort();
}

}  // namespace

void qd_mutex_init(qd_mutex* m) { check(pthread_mutex_init(m, nullptr)); }
void qd_mutex_lock(qd_mutex* m) { check(pthread_mutex_lock(m)); }
int qd_mutex_trylock(qd_mutex* m) {
    int err = pthread_mutex_trylock(m);
    // EBUSY only says that the mutex is held, so it goes back to the caller, who owns the mutex
    // only on 0.
    if (err != 0 && err != EBUSY) abort();
    return err;
}
void qd_mutex_unlock(qd_mutex* m) { check(pthread_mutex_unlock(m)); }
void qd_mutex_destroy(qd_mutex* m) { check(pthread_mutex_destroy(m)); }

void qd_cond_init(qd_cond* c) { check(pthread_cond_init(c, nullptr)); }
void qd_cond_wait(qd_cond* c, qd_mutex* m) { check(pthread_cond_wait(c, m)); }
void qd_cond_signal(qd_cond* c) { check(pthread_cond_signal(c)); }
void qd_cond_broadcast(qd_cond* c) { check(pthread_cond_broadcast(c)); }
void qd_cond_destroy(qd_cond* c) { check(pthread_cond_destroy(c)); }

int qd_thread_create(qd_thread* thread, qd_thread_func func, void* arg) {
    return pthread_create(thread, nullptr, func, arg);
}

int qd_thread_join(qd_thread thread) { return pthread_join(thread, nullptr); }

char* qd_text_copy(const char* text) {
    size_t len = strlen(text);
    auto* copy = static_cast<char*>(malloc(len + 1));
    if (copy) memcpy(copy, text, len + 1);
    return copy;
}

int32_t qd_cpu_count() {
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf gives -1 when it cannot tell, which becomes 1 below.
    auto count = static_cast<int32_t>(n);
    return count <= 0 ? 1 : count;
}

uint64_t qd_time_ms() {
    timespec ts{};
    // Changes of the wall clock do not move this one; only the difference between two readings
    // means anything.
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

const char* qd_platform_name() { return "linux"; }

bool qd_is_pseudo_fs_type(int64_t f_type) {
    for (int64_t t : pseudo_types)
        if (t == f_type) return true;
    return false;
}

bool qd_is_pseudo_path(const char* path) {
    // No path counts as pseudo, which also keeps null from reaching statfs in qd_is_pseudo_fs.
    if (!path) return true;
    for (const char* const* p = pseudo_paths; *p; p++) {
        size_t n = strlen(*p);
        // A prefix must end where a path component ends: "/proc" and "/proc/1" match, "/process"
        // does not.
        if (strncmp(path, *p, n) == 0 && (path[n] == '\0' || path[n] == '/')) return true;
    }
    return false;
}

bool qd_is_pseudo_fs(const char* path) {
    if (qd_is_pseudo_path(path)) return true;
    struct statfs sf{};
    // A path that cannot be examined counts as ordinary.
    if (statfs(path, &sf) != 0) return false;
    return qd_is_pseudo_fs_type(static_cast<int64_t>(sf.f_type));
}
