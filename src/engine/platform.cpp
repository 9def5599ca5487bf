#include "engine/platform.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "engine/array.hpp"

namespace {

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

void qd_thread_signal_set(sigset_t* set) {
    sigemptyset(set);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGWINCH, SIGCONT, SIGTSTP}) sigaddset(set, sig);
}

int qd_thread_create_masked(qd_thread* thread, qd_thread_func func, void* arg) {
    sigset_t blocked, previous;
    qd_thread_signal_set(&blocked);
    int err = pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    if (err != 0) return err;
    err = pthread_create(thread, nullptr, func, arg);
    check(pthread_sigmask(SIG_SETMASK, &previous, nullptr));
    return err;
}

int qd_thread_join(qd_thread thread) { return pthread_join(thread, nullptr); }

char* qd_text_copy(const char* text) {
    size_t len = strlen(text);
    auto* copy = static_cast<char*>(malloc(len + 1));
    if (copy) memcpy(copy, text, len + 1);
    return copy;
}

namespace {

// The processors this thread may run on (its affinity mask), or 0 when the
// mask cannot be read. The set grows until it holds the kernel's mask.
int32_t affinity_count() {
    for (int cpus = 1024; cpus <= (1 << 20); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(static_cast<size_t>(cpus));
        if (!set) return 0;
        size_t size = CPU_ALLOC_SIZE(static_cast<size_t>(cpus));
        CPU_ZERO_S(size, set);
        if (sched_getaffinity(0, size, set) == 0) {
            int n = CPU_COUNT_S(size, set);
            CPU_FREE(set);
            return n;
        }
        CPU_FREE(set);
        if (errno != EINVAL) return 0;
    }
    return 0;
}

// The whole content of a small file as a malloc'd text, or null.
char* read_text(const char* path) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    char* text = qd_bytes_read_fd(fd, (uint64_t{1} << 24) - 2, nullptr);
    close(fd);
    return text;
}

// Reads the decimal number at *p (an optional minus sign first); false when
// there is none or it does not fit.
bool read_number(const char** p, int64_t* out) {
    const char* s = *p;
    bool negative = *s == '-';
    if (negative) s++;
    if (*s < '0' || *s > '9') return false;
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        if (v > (INT64_MAX - (*s - '0')) / 10) return false;
        v = v * 10 + (*s - '0');
    }
    *out = negative ? -v : v;
    *p = s;
    return true;
}

// Processors that a quota of `quota` microseconds per `period` grants,
// rounded up; 0 for no quota.
int32_t cpus_of_quota(int64_t quota, int64_t period) {
    if (quota <= 0 || period <= 0) return 0;
    int64_t n = quota / period + (quota % period != 0 ? 1 : 0);
    return n > INT32_MAX ? INT32_MAX : static_cast<int32_t>(n);
}

// True when `list` (comma-separated) holds `word` as one of its items.
bool has_item(const char* list, size_t len, const char* word) {
    size_t wlen = strlen(word);
    const char* end = list + len;
    for (const char* p = list; p < end;) {
        const char* comma = static_cast<const char*>(memchr(p, ',', static_cast<size_t>(end - p)));
        const char* item_end = comma ? comma : end;
        if (static_cast<size_t>(item_end - p) == wlen && memcmp(p, word, wlen) == 0) return true;
        p = item_end + 1;
    }
    return false;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// Copies a mountinfo field into `out` of `cap` bytes, undoing the octal
// escapes (\040 for a space and the like); false when it does not fit.
bool copy_field(const char* field, size_t len, char* out, size_t cap) {
    size_t o = 0;
    for (size_t i = 0; i < len; i++) {
        char c = field[i];
        if (c == '\\' && i + 3 < len && is_octal(field[i + 1]) && is_octal(field[i + 2]) && is_octal(field[i + 3])) {
            c = static_cast<char>(((field[i + 1] - '0') << 6) | ((field[i + 2] - '0') << 3) | (field[i + 3] - '0'));
            i += 3;
        }
        if (o + 1 >= cap) return false;
        out[o++] = c;
    }
    out[o] = '\0';
    return true;
}

constexpr size_t CG_PATH_MAX = 4096;

// The texts of one cgroup look-up, from the heap: the scan thread that asks
// may run on a small stack.
struct cg_paths {
    char mount[CG_PATH_MAX];
    char dir[CG_PATH_MAX];
    char root[CG_PATH_MAX];
    char file[CG_PATH_MAX + 32];
};

// The directory of the process's cgroup in the hierarchy: for cgroup2 when
// `v2`, else for the v1 hierarchy that holds the controller `controller`
// ("cpu", "memory"). The mount point goes to `mount`, the cgroup's directory
// below it to `dir`.
bool cgroup_dir(const char* cgroups, const char* mountinfo, bool v2, const char* controller, cg_paths* paths) {
    char* mount = paths->mount;
    char* dir = paths->dir;
    // The process's path in that hierarchy, from lines "id:controllers:path".
    const char* path = nullptr;
    size_t path_len = 0;
    for (const char* line = cgroups; *line;) {
        const char* eol = strchr(line, '\n');
        size_t len = eol ? static_cast<size_t>(eol - line) : strlen(line);
        const char* c1 = static_cast<const char*>(memchr(line, ':', len));
        const char* c2 =
            c1 ? static_cast<const char*>(memchr(c1 + 1, ':', len - static_cast<size_t>(c1 + 1 - line))) : nullptr;
        if (c2) {
            size_t ctl_len = static_cast<size_t>(c2 - c1 - 1);
            bool match =
                v2 ? (c1 - line == 1 && line[0] == '0' && ctl_len == 0) : has_item(c1 + 1, ctl_len, controller);
            if (match) {
                path = c2 + 1;
                path_len = len - static_cast<size_t>(c2 + 1 - line);
                break;
            }
        }
        if (!eol) break;
        line = eol + 1;
    }
    if (!path) return false;
    // The mount of that hierarchy: "id parent dev root mountpoint opts ... - type source superopts".
    for (const char* line = mountinfo; *line;) {
        const char* eol = strchr(line, '\n');
        size_t len = eol ? static_cast<size_t>(eol - line) : strlen(line);
        const char* fields[5];
        size_t lens[5];
        const char* p = line;
        const char* end = line + len;
        int n = 0;
        for (; n < 5 && p < end; n++) {
            const char* sp = static_cast<const char*>(memchr(p, ' ', static_cast<size_t>(end - p)));
            fields[n] = p;
            lens[n] = sp ? static_cast<size_t>(sp - p) : static_cast<size_t>(end - p);
            p = sp ? sp + 1 : end;
        }
        const char* sep = n == 5 ? strstr(p, " - ") : nullptr;
        if (sep && sep < end) {
            const char* type = sep + 3;
            const char* type_end = static_cast<const char*>(memchr(type, ' ', static_cast<size_t>(end - type)));
            size_t type_len = type_end ? static_cast<size_t>(type_end - type) : 0;
            const char* opts =
                type_end ? static_cast<const char*>(memchr(type_end + 1, ' ', static_cast<size_t>(end - type_end - 1)))
                         : nullptr;
            bool match = false;
            if (v2)
                match = type_len == 7 && memcmp(type, "cgroup2", 7) == 0;
            else if (type_len == 6 && memcmp(type, "cgroup", 6) == 0 && opts)
                match = has_item(opts + 1, static_cast<size_t>(end - opts - 1), controller);
            char* root = paths->root;
            if (match && copy_field(fields[3], lens[3], root, CG_PATH_MAX) &&
                copy_field(fields[4], lens[4], mount, CG_PATH_MAX)) {
                // The part of the process's path below the mount's root.
                size_t root_len = strlen(root);
                if (root_len == 1 && root[0] == '/') root_len = 0;
                if (path_len >= root_len && memcmp(path, root, root_len) == 0 &&
                    (path_len == root_len || path[root_len] == '/')) {
                    size_t mlen = strlen(mount);
                    size_t rest = path_len - root_len;
                    if (mlen + rest + 1 > CG_PATH_MAX) return false;
                    memcpy(dir, mount, mlen);
                    memcpy(dir + mlen, path + root_len, rest);
                    dir[mlen + rest] = '\0';
                    while (mlen + rest > mlen && dir[mlen + rest - 1] == '/') dir[mlen + --rest] = '\0';
                    return true;
                }
            }
        }
        if (!eol) break;
        line = eol + 1;
    }
    return false;
}

// The tightest quota of the cgroup and its ancestors up to the mount; 0 for none.
int32_t hierarchy_limit(cg_paths* paths, bool v2) {
    const char* mount = paths->mount;
    char* dir = paths->dir;
    char* file = paths->file;
    constexpr size_t file_size = sizeof paths->file;
    int32_t limit = 0;
    size_t mlen = strlen(mount);
    for (;;) {
        size_t len = strlen(dir);
        int32_t n = 0;
        if (v2) {
            snprintf(file, file_size, "%s/cpu.max", dir);
            char* text = read_text(file);
            if (text) n = qd_cpu_limit_from_cpu_max(text);
            free(text);
        } else {
            snprintf(file, file_size, "%s/cpu.cfs_quota_us", dir);
            char* quota = read_text(file);
            snprintf(file, file_size, "%s/cpu.cfs_period_us", dir);
            char* period = read_text(file);
            if (quota && period) n = qd_cpu_limit_from_cfs(quota, period);
            free(quota);
            free(period);
        }
        if (n > 0 && (limit == 0 || n < limit)) limit = n;
        if (len <= mlen) return limit;
        char* slash = strrchr(dir, '/');
        if (!slash || static_cast<size_t>(slash - dir) < mlen) return limit;
        *slash = '\0';
    }
}

// The processors that the CPU quota of the process's cgroup allows (cgroup2
// cpu.max, else the v1 cpu controller's CFS quota); 0 when none is set.
int32_t cgroup_cpu_limit() {
    char* cgroups = read_text("/proc/self/cgroup");
    char* mountinfo = cgroups ? read_text("/proc/self/mountinfo") : nullptr;
    auto* paths = mountinfo ? static_cast<cg_paths*>(malloc(sizeof(cg_paths))) : nullptr;
    int32_t limit = 0;
    if (paths) {
        for (int pass = 0; pass < 2; pass++) {
            bool v2 = pass == 0;
            if (!cgroup_dir(cgroups, mountinfo, v2, "cpu", paths)) continue;
            int32_t n = hierarchy_limit(paths, v2);
            if (n > 0 && (limit == 0 || n < limit)) limit = n;
        }
    }
    free(paths);
    free(cgroups);
    free(mountinfo);
    return limit;
}

// The first number of a file's text, or -1 ("max", missing, not a number).
int64_t number_in_file(const char* path) {
    char* text = read_text(path);
    const char* p = text;
    int64_t n = -1;
    if (!p || !read_number(&p, &n)) n = -1;
    free(text);
    return n;
}

// The least room under the memory limits of the cgroup and its ancestors up
// to the mount (limit less usage); false when none has a limit.
bool hierarchy_memory_room(cg_paths* paths, bool v2, uint64_t* room) {
    const char* mount = paths->mount;
    char* dir = paths->dir;
    char* file = paths->file;
    constexpr size_t file_size = sizeof paths->file;
    bool limited = false;
    size_t mlen = strlen(mount);
    for (;;) {
        snprintf(file, file_size, "%s/%s", dir, v2 ? "memory.max" : "memory.limit_in_bytes");
        int64_t limit = number_in_file(file);
        snprintf(file, file_size, "%s/%s", dir, v2 ? "memory.current" : "memory.usage_in_bytes");
        int64_t usage = number_in_file(file);
        // v1 writes "no limit" as the largest page-aligned number.
        if (limit >= 0 && usage >= 0 && limit < (INT64_MAX / 2)) {
            uint64_t here = limit > usage ? static_cast<uint64_t>(limit - usage) : 0;
            if (!limited || here < *room) *room = here;
            limited = true;
        }
        size_t len = strlen(dir);
        if (len <= mlen) return limited;
        char* slash = strrchr(dir, '/');
        if (!slash || static_cast<size_t>(slash - dir) < mlen) return limited;
        *slash = '\0';
    }
}

const char* s_meminfo_path = "/proc/meminfo";

// MemAvailable of /proc/meminfo in bytes; false when it cannot be read.
bool mem_available(uint64_t* bytes) {
    char* text = read_text(s_meminfo_path);
    const char* line = text ? strstr(text, "MemAvailable:") : nullptr;
    bool ok = false;
    if (line) {
        const char* p = line + strlen("MemAvailable:");
        while (*p == ' ' || *p == '\t') p++;
        int64_t kib = 0;
        if (read_number(&p, &kib) && kib >= 0 && static_cast<uint64_t>(kib) <= UINT64_MAX / 1024) {
            *bytes = static_cast<uint64_t>(kib) * 1024;
            ok = true;
        }
    }
    free(text);
    return ok;
}

}  // namespace

bool qd_memory_headroom(uint64_t* bytes, const char** source) {
    bool known = mem_available(bytes);
    if (known) *source = "MemAvailable";
    char* cgroups = read_text("/proc/self/cgroup");
    char* mountinfo = cgroups ? read_text("/proc/self/mountinfo") : nullptr;
    auto* paths = mountinfo ? static_cast<cg_paths*>(malloc(sizeof(cg_paths))) : nullptr;
    if (paths) {
        for (int pass = 0; pass < 2; pass++) {
            bool v2 = pass == 0;
            uint64_t room = 0;
            if (!cgroup_dir(cgroups, mountinfo, v2, "memory", paths) || !hierarchy_memory_room(paths, v2, &room))
                continue;
            if (!known || room < *bytes) {
                *bytes = room;
                *source = v2 ? "memory.max" : "memory.limit_in_bytes";
                known = true;
            }
        }
    }
    free(paths);
    free(cgroups);
    free(mountinfo);
    return known;
}

void qd_platform_set_meminfo_path(const char* path) { s_meminfo_path = path ? path : "/proc/meminfo"; }

int32_t qd_cpu_limit_from_cpu_max(const char* text) {
    if (!text) return 0;
    const char* p = text;
    int64_t quota = 0, period = 0;
    if (strncmp(p, "max", 3) == 0) return 0;
    if (!read_number(&p, &quota) || *p != ' ') return 0;
    p++;
    if (!read_number(&p, &period)) return 0;
    if (*p != '\0' && *p != '\n') return 0;
    return cpus_of_quota(quota, period);
}

int32_t qd_cpu_limit_from_cfs(const char* quota_text, const char* period_text) {
    if (!quota_text || !period_text) return 0;
    const char* q = quota_text;
    const char* p = period_text;
    int64_t quota = 0, period = 0;
    if (!read_number(&q, &quota) || (*q != '\0' && *q != '\n')) return 0;
    if (!read_number(&p, &period) || (*p != '\0' && *p != '\n')) return 0;
    return cpus_of_quota(quota, period);
}

int32_t qd_cpu_count() {
    int32_t n = affinity_count();
    if (n <= 0) {
        long online = sysconf(_SC_NPROCESSORS_ONLN);
        n = online > 0 && online <= INT32_MAX ? static_cast<int32_t>(online) : 1;
    }
    int32_t limit = cgroup_cpu_limit();
    if (limit > 0 && limit < n) n = limit;
    return n;
}

uint64_t qd_time_ms() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
}

bool qd_is_pseudo_fs_type(int64_t f_type) {
    for (int64_t t : pseudo_types)
        if (t == f_type) return true;
    return false;
}

namespace {

bool has_pseudo_prefix(const char* path) {
    for (const char* const* p = pseudo_paths; *p; p++) {
        size_t n = strlen(*p);
        if (strncmp(path, *p, n) == 0 && (path[n] == '\0' || path[n] == '/')) return true;
    }
    return false;
}

// True when an absolute path is already in the form the prefixes are written
// in: no empty, "." or ".." component and no "/" at the end (the root aside).
bool is_clean_absolute(const char* path) {
    if (path[0] != '/') return false;
    if (path[1] == '\0') return true;
    for (const char* c = path + 1;;) {  // c: start of a component
        const char* end = strchr(c, '/');
        size_t len = end ? static_cast<size_t>(end - c) : strlen(c);
        if (len == 0) return false;
        if (c[0] == '.' && (len == 1 || (len == 2 && c[1] == '.'))) return false;
        if (!end) return true;
        c = end + 1;
    }
}

// Appends the components of `path` to the absolute text `out` (length
// `*len`), dropping empty and "." components; ".." drops the last component
// when `dotdot` is set, else it is kept as a component.
void append_components(char* out, size_t* len, const char* path, bool dotdot) {
    for (const char* c = path; *c;) {
        const char* end = strchr(c, '/');
        size_t n = end ? static_cast<size_t>(end - c) : strlen(c);
        bool dot = n == 1 && c[0] == '.';
        bool up = n == 2 && c[0] == '.' && c[1] == '.';
        if (n == 0 || dot) {
            // nothing
        } else if (up && dotdot) {
            while (*len > 1 && out[*len - 1] != '/') (*len)--;
            if (*len > 1) (*len)--;
        } else {
            if (*len > 1) out[(*len)++] = '/';
            memcpy(out + *len, c, n);
            *len += n;
        }
        out[*len] = '\0';
        if (!end) break;
        c = end + 1;
    }
}

// The last ".." component of `path`: the offset just past it, or 0.
size_t past_last_dotdot(const char* path) {
    size_t past = 0;
    size_t len = strlen(path);
    for (size_t i = 0; i < len; i++) {
        bool starts = i == 0 || path[i - 1] == '/';
        if (starts && path[i] == '.' && path[i + 1] == '.' && (path[i + 2] == '\0' || path[i + 2] == '/')) past = i + 2;
    }
    return past;
}

}  // namespace

char* qd_path_normalize(const char* path) {
    if (!path || !*path) return nullptr;
    size_t path_len = strlen(path);
    // Where a ".." follows a symbolic link, the text alone cannot tell which
    // directory it names: the part up to the last ".." is resolved through
    // the file system, the rest is cleaned as text.
    size_t past = past_last_dotdot(path);
    char* resolved = nullptr;
    if (past > 0) {
        char* head = static_cast<char*>(malloc(past + 1));
        if (!head) return nullptr;
        memcpy(head, path, past);
        head[past] = '\0';
        resolved = realpath(head, nullptr);
        free(head);
    }
    char* base = nullptr;
    const char* rest = path;
    if (resolved) {
        base = resolved;
        rest = path + past;
    } else if (path[0] != '/') {
        base = getcwd(nullptr, 0);
        if (!base) return nullptr;
    }
    size_t base_len = base ? strlen(base) : 0;
    auto* out = static_cast<char*>(malloc(base_len + path_len + 3));
    if (!out) {
        free(base);
        return nullptr;
    }
    out[0] = '/';
    out[1] = '\0';
    size_t len = 1;
    if (base) append_components(out, &len, base, true);
    // Without the file system's answer (the part could not be resolved), ".."
    // is taken lexically: such a path cannot be opened either way.
    append_components(out, &len, rest, true);
    free(base);
    return out;
}

bool qd_is_pseudo_path(const char* path) {
    if (!path) return true;
    if (!*path) return false;
    if (is_clean_absolute(path)) return has_pseudo_prefix(path);
    char* normal = qd_path_normalize(path);
    if (!normal) return false;
    bool pseudo = has_pseudo_prefix(normal);
    free(normal);
    return pseudo;
}

bool qd_is_pseudo_fs(const char* path) {
    if (qd_is_pseudo_path(path)) return true;
    struct statfs sf {};
    if (statfs(path, &sf) != 0) return false;
    return qd_is_pseudo_fs_type(static_cast<int64_t>(sf.f_type));
}
