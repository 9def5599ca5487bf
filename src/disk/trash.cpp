#include "disk/trash.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "disk/beneath.hpp"
#include "engine/array.hpp"
#include "engine/mounts.hpp"
#include "engine/usage.hpp"

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int MAX_SUFFIX = 10000;  // NAME, NAME.2 ... before giving up
constexpr size_t PATH_CAP = 8192;

void note_failure(qd_trash_report* report, const qd_entry* entry, int err) {
    report->failed++;
    if (report->first_error == 0) {
        report->first_error = err;
        report->first_failed = entry;
    }
}

// Opens (making it, 0700, when missing) the directory `name` below `at`,
// never through a link; -1 with errno.
int open_or_make(int at, const char* name) {
    if (mkdirat(at, name, 0700) != 0 && errno != EEXIST) return -1;
    return openat(at, name, DIR_FLAGS);
}

// Opens the absolute directory `path` with no link on the way, making what
// is missing when `make`; else stops at the first missing part, telling so
// in `*whole`, and gives the deepest directory of `path` that exists. -1
// with errno.
int open_path(const char* path, bool make, bool* whole) {
    *whole = false;
    if (path[0] != '/') {
        errno = EINVAL;
        return -1;
    }
    int fd = open("/", DIR_FLAGS);
    char name[256];
    for (const char* at = path; fd >= 0 && *at;) {
        while (*at == '/') at++;
        size_t len = strcspn(at, "/");
        if (len == 0) break;
        if (len >= sizeof name) {
            close(fd);
            errno = ENAMETOOLONG;
            return -1;
        }
        memcpy(name, at, len);
        name[len] = '\0';
        at += len;
        int next = make ? open_or_make(fd, name) : openat(fd, name, DIR_FLAGS);
        if (next < 0 && !make && errno == ENOENT) return fd;
        int err = errno;
        close(fd);
        fd = next;
        errno = err;
    }
    *whole = fd >= 0;
    return fd;
}

dev_t device_of(int fd) {
    struct stat st;
    return fstat(fd, &st) == 0 ? st.st_dev : static_cast<dev_t>(-1);
}

// The root of the mount holding the directory open at `fd`: opened anew.
int open_topdir(int fd) {
    int at = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    dev_t dev = device_of(fd);
    while (at >= 0 && qd_mounts_is_mount_root(at) != 1) {
        int up = openat(at, "..", DIR_FLAGS);
        struct stat a, b;
        if (up < 0 || fstat(up, &a) != 0 || fstat(at, &b) != 0 || a.st_dev != dev ||
            (a.st_ino == b.st_ino && a.st_dev == b.st_dev)) {
            if (up >= 0) close(up);
            break;
        }
        close(at);
        at = up;
    }
    return at;
}

// The trash of the file system of `dev`, with its files/ and info/ open; the
// trash's own path in `where`. False with errno (EXDEV: none on that device).
struct trash_dirs {
    int files;
    int info;
    char topdir[PATH_CAP];  // "" for the home trash, whose info paths are absolute
};

bool path_of_fd(int fd, char* out, size_t cap) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, out, cap - 1);
    if (n <= 0 || static_cast<size_t>(n) >= cap - 1) return false;
    out[n] = '\0';
    return true;
}

bool open_parts(int trash, dev_t dev, trash_dirs* t) {
    t->files = t->info = -1;
    if (device_of(trash) != dev) {
        errno = EXDEV;
        return false;
    }
    t->files = open_or_make(trash, "files");
    t->info = t->files >= 0 ? open_or_make(trash, "info") : -1;
    if (t->info < 0 || device_of(t->files) != dev || device_of(t->info) != dev) {
        int err = t->info < 0 ? errno : EXDEV;
        if (t->files >= 0) close(t->files);
        if (t->info >= 0) close(t->info);
        t->files = t->info = -1;
        errno = err;
        return false;
    }
    return true;
}

// A $topdir trash: .Trash/$uid when .Trash is a sticky directory and no
// link, else .Trash-$uid, owned by the user.
int open_topdir_trash(int top, uint32_t uid) {
    char name[32];
    struct stat st;
    if (fstatat(top, ".Trash", &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX)) {
        int shared = openat(top, ".Trash", DIR_FLAGS);
        snprintf(name, sizeof name, "%u", uid);
        int mine = shared >= 0 ? open_or_make(shared, name) : -1;
        if (shared >= 0) close(shared);
        if (mine >= 0) return mine;
    }
    snprintf(name, sizeof name, ".Trash-%u", uid);
    int own = open_or_make(top, name);
    if (own >= 0 && (fstat(own, &st) != 0 || st.st_uid != uid)) {
        close(own);
        errno = EPERM;
        return -1;
    }
    return own;
}

// The home trash when it lies on `dev`, made when missing; else -1. Whether
// it would lie there is asked of the deepest part of its path that exists,
// so a trash that would go unused is never made.
int open_home_trash_on(const char* home_trash, dev_t dev) {
    if (!home_trash) return -1;
    bool whole = false;
    int nearest = open_path(home_trash, false, &whole);
    if (nearest < 0 || whole || device_of(nearest) != dev) return nearest;
    close(nearest);
    return open_path(home_trash, true, &whole);
}

bool find_trash(int parent_fd, dev_t dev, const qd_trash_place* place, trash_dirs* t, char* where, size_t cap) {
    int home = open_home_trash_on(place->home_trash, dev);
    if (home >= 0 && device_of(home) == dev && open_parts(home, dev, t)) {
        t->topdir[0] = '\0';
        snprintf(where, cap, "%s", place->home_trash);
        close(home);
        return true;
    }
    if (home >= 0) close(home);
    int top = open_topdir(parent_fd);
    if (top < 0) return false;
    int trash = open_topdir_trash(top, place->uid);
    bool ok = trash >= 0 && open_parts(trash, dev, t) && path_of_fd(top, t->topdir, sizeof t->topdir);
    int err = errno;
    if (ok && !path_of_fd(trash, where, cap)) snprintf(where, cap, "%s", t->topdir);
    if (!ok && t->files >= 0) {
        close(t->files);
        close(t->info);
    }
    if (trash >= 0) close(trash);
    close(top);
    // No trash of its own: the entry's device has none that could be had,
    // and another device's would mean copying.
    errno = ok ? 0 : (trash < 0 || err == EXDEV ? EXDEV : err);
    return ok;
}

// The entry's path for its info file: absolute for the home trash, else
// relative to the $topdir when it lies below it.
bool info_path(int parent_fd, const char* name, const trash_dirs* t, char* out, size_t cap) {
    char dir[PATH_CAP];
    if (!path_of_fd(parent_fd, dir, sizeof dir)) return false;
    char whole[PATH_CAP * 2];
    snprintf(whole, sizeof whole, "%s%s%s", dir, strcmp(dir, "/") == 0 ? "" : "/", name);
    const char* shown = whole;
    size_t top_len = strlen(t->topdir);
    if (top_len > 0) {
        if (strcmp(t->topdir, "/") == 0)
            shown = whole + 1;
        else if (strncmp(whole, t->topdir, top_len) == 0 && whole[top_len] == '/')
            shown = whole + top_len + 1;
    }
    return qd_trash_escape(shown, out, cap);
}

// Writes the info file for a new trash name (NAME, NAME.2, ...) with O_EXCL
// and renames the entry into files/; false with errno, and nothing left of
// the attempt.
bool move_in(int parent_fd, const char* name, const trash_dirs* t, const char* escaped) {
    char text[PATH_CAP * 3 + 128];
    time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    char date[32];
    strftime(date, sizeof date, "%Y-%m-%dT%H:%M:%S", &local);
    int len = snprintf(text, sizeof text, "[Trash Info]\nPath=%s\nDeletionDate=%s\n", escaped, date);
    if (len < 0 || static_cast<size_t>(len) >= sizeof text) {
        errno = ENAMETOOLONG;
        return false;
    }
    char as[300], info[320];
    for (int n = 1; n <= MAX_SUFFIX; n++) {
        if (n == 1)
            snprintf(as, sizeof as, "%s", name);
        else
            snprintf(as, sizeof as, "%.240s.%d", name, n);
        snprintf(info, sizeof info, "%s.trashinfo", as);
        int fd = openat(t->info, info, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return false;
        bool written = write(fd, text, static_cast<size_t>(len)) == len;
        int err = errno;
        written = close(fd) == 0 && written;
        struct stat st;
        if (written && fstatat(t->files, as, &st, AT_SYMLINK_NOFOLLOW) == 0) {
            unlinkat(t->info, info, 0);  // a name in files/ without its info: leave it be
            continue;
        }
        if (written && renameat(parent_fd, name, t->files, as) == 0) return true;
        err = written ? errno : (err ? err : EIO);
        unlinkat(t->info, info, 0);
        errno = err;
        return false;
    }
    errno = EEXIST;
    return false;
}

// Moves one entry to its trash; false (the failure noted) when it stays.
bool trash_one(qd_scan_result* result, qd_entry* entry, const qd_trash_place* place, qd_trash_report* report) {
    qd_beneath_failure why{};
    int parent = qd_beneath_open_dir(result, entry->parent, &why);
    if (parent >= 0 && entry->is_dir) {
        int self = qd_beneath_open_child(result, parent, entry, &why);
        if (self < 0) {
            close(parent);
            parent = -1;
        } else {
            close(self);
        }
    }
    if (parent < 0) {
        note_failure(report, why.at ? why.at : entry, why.changed ? ESTALE : why.err);
        return false;
    }
    const char* name = qd_tree_get_name(entry, result->name_arena);
    struct stat st;
    trash_dirs t{};
    char escaped[PATH_CAP * 3];
    bool ok = fstatat(parent, name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
              find_trash(parent, st.st_dev, place, &t, report->trash, sizeof report->trash);
    if (ok) {
        ok = info_path(parent, name, &t, escaped, sizeof escaped) && move_in(parent, name, &t, escaped);
        int err = errno;
        close(t.files);
        close(t.info);
        errno = err;
    }
    if (!ok) note_failure(report, entry, errno ? errno : EIO);
    close(parent);
    return ok;
}

bool url_safe(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("-_.!~*'()/", c);
}

}  // namespace

bool qd_trash_escape(const char* bytes, char* out, size_t cap) {
    static const char HEX[] = "0123456789ABCDEF";
    size_t n = 0;
    for (const auto* p = reinterpret_cast<const unsigned char*>(bytes); *p; p++) {
        bool plain = url_safe(*p);
        if (n + (plain ? 1 : 3) >= cap) return false;
        if (plain) {
            out[n++] = static_cast<char>(*p);
        } else {
            out[n++] = '%';
            out[n++] = HEX[*p >> 4];
            out[n++] = HEX[*p & 15];
        }
    }
    if (cap == 0) return false;
    out[n] = '\0';
    return true;
}

bool qd_trash_home(char* buf, size_t cap) {
    const char* data = getenv("XDG_DATA_HOME");
    int n = -1;
    if (data && data[0] == '/') {
        n = snprintf(buf, cap, "%s/Trash", data);
    } else {
        const char* home = getenv("HOME");
        if (home && home[0] == '/') n = snprintf(buf, cap, "%s/.local/share/Trash", home);
    }
    return n > 0 && static_cast<size_t>(n) < cap;
}

bool qd_trash_entries(qd_scan_result* result, qd_entry** entries, uint64_t count, const qd_trash_place* place,
                      qd_trash_report* report) {
    *report = qd_trash_report{};
    qd_entry** moved = nullptr;
    uint64_t moved_count = 0, moved_cap = 0;
    for (uint64_t i = 0; i < count; i++) {
        qd_entry* e = entries[i];
        if (!e || qd_tree_goes_with_another(entries, count, i)) continue;
        if (!e->parent) {
            note_failure(report, e, EPERM);
            continue;
        }
        if (!trash_one(result, e, place, report)) continue;
        report->moved++;
        if (!qd_array_push(&moved, &moved_count, &moved_cap, e)) (void)qd_usage_detach(result, &e, 1);
    }
    (void)qd_usage_detach(result, moved, moved_count);
    free(moved);
    return report->failed == 0;
}
