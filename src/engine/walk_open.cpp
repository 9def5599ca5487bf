#include "engine/walk_open.hpp"

#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// How long a thread waits for a descriptor from outside the walk: 20 pauses of 5 ms.
constexpr int32_t NO_DESCRIPTOR_PAUSES = 20;
constexpr long NO_DESCRIPTOR_PAUSE_NS = 5000000;

// Whether openat2 may be used: 0 not yet known, 1 yes, -1 no (older kernel or
// a filter that refuses it).
std::atomic<int32_t> s_openat2{0};

enum piece_way { BY_OPENAT2, BY_COMPONENT, FOLLOWING };

bool stopped(const walk_fds* fds) { return fds->cancel->load() != 0; }

void wake_waiters(walk_fds* fds) {
    qd_mutex_lock(&fds->mutex);
    qd_cond_broadcast(&fds->released);
    qd_mutex_unlock(&fds->mutex);
}

// A descriptor is counted before it is asked for, so a thread refused one
// never sees the count at 0 while another thread's open is under way. A
// refused open takes its count back and wakes the waiters to look again; it
// does not count as a release, so threads refused together cannot keep each
// other retrying.
void reserve_fd(walk_fds* fds) { fds->held.fetch_add(1); }

void unreserve_fd(walk_fds* fds) {
    fds->held.fetch_sub(1);
    if (fds->waiters.load() > 0) wake_waiters(fds);
}

// Waits until another thread of the walk closes a descriptor; false when no
// thread holds any, so none will come.
bool wait_for_descriptor(walk_fds* fds, uint64_t gen) {
    fds->waiters.fetch_add(1);
    qd_mutex_lock(&fds->mutex);
    while (fds->gen.load() == gen && fds->held.load() > 0 && !stopped(fds) && fds->failed.load() == 0)
        qd_cond_wait(&fds->released, &fds->mutex);
    bool changed = fds->gen.load() != gen;
    qd_mutex_unlock(&fds->mutex);
    fds->waiters.fetch_sub(1);
    return changed && !stopped(fds);
}

// One openat, with O_NOATIME first: it spares the access-time update, but
// only an owner may ask for it.
int openat_dir(int base, const char* rel, int flags) {
    int fd = openat(base, rel, flags | O_NOATIME);
    if (fd < 0 && errno == EPERM) fd = openat(base, rel, flags);
    return fd;
}

// `rel` below `base`, no component followed as a link; -1 with errno, and
// errno ENOSYS when openat2 cannot be used here.
int openat2_dir(int base, const char* rel) {
    open_how how{};
    how.flags = static_cast<uint64_t>(DIR_FLAGS | O_NOATIME);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    auto fd = static_cast<int>(syscall(SYS_openat2, base, rel, &how, sizeof how));
    if (fd < 0 && errno == EPERM) {
        how.flags = static_cast<uint64_t>(DIR_FLAGS);
        fd = static_cast<int>(syscall(SYS_openat2, base, rel, &how, sizeof how));
        // Refused without O_NOATIME too: a filter refuses the call itself.
        if (fd < 0 && errno == EPERM) errno = ENOSYS;
    }
    if (fd < 0 && errno == E2BIG) errno = ENOSYS;
    return fd;
}

// What a directory that could not be opened still tells: a stat of the name
// itself, taken the way the open went, so no link is followed that the open
// would not follow.
bool stat_unopened(int dirfd, const char* piece, piece_way way, struct stat* st) {
    if (way != BY_OPENAT2) return fstatat(dirfd, piece, st, AT_SYMLINK_NOFOLLOW) == 0;
    open_how how{};
    how.flags = static_cast<uint64_t>(O_PATH | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
    auto fd = static_cast<int>(syscall(SYS_openat2, dirfd, piece, &how, sizeof how));
    if (fd < 0) return false;
    bool ok = fstat(fd, st) == 0;
    close(fd);
    return ok;
}

bool worth_a_stat(int err) { return err != EMFILE && err != ENFILE && err != ENOMEM && err != ELOOP && err != ENOTDIR; }

// Opens `rel` (`len` bytes) below `base`, piece by piece: one name a call by
// component, else as much as PATH_MAX allows. Intermediate descriptors are
// closed; -1 with errno on failure.
int open_pieces(walk_opener* op, walk_fds* fds, int base, size_t len, piece_way way) {
    char* rel = op->path;
    int dirfd = base;
    size_t start = 0;
    for (;;) {
        size_t end = len;
        if (way == BY_COMPONENT) {
            const void* slash = memchr(rel + start, '/', len - start);
            if (slash) end = static_cast<size_t>(static_cast<const char*>(slash) - rel);
        } else if (len - start >= PATH_MAX) {
            end = start + PATH_MAX - 1;
            while (rel[end] != '/') end--;  // names are at most 255 bytes: a separator is near
        }
        char saved = rel[end];
        rel[end] = '\0';
        reserve_fd(fds);
        int fd;
        if (way == BY_OPENAT2)
            fd = openat2_dir(dirfd, rel + start);
        else
            fd = openat_dir(dirfd, rel + start, DIR_FLAGS | (way == BY_COMPONENT ? O_NOFOLLOW : 0));
        int err = errno;
        if (fd < 0 && end == len && worth_a_stat(err))
            op->unopened_ok = stat_unopened(dirfd, rel + start, way, &op->unopened);
        rel[end] = saved;
        if (dirfd != base) qd_walk_close(fds, dirfd);
        if (fd < 0) {
            unreserve_fd(fds);
            errno = err;
            return -1;
        }
        if (end == len) return fd;
        dirfd = fd;
        start = end + 1;
    }
}

void pause_a_moment() {
    struct timespec pause = {0, NO_DESCRIPTOR_PAUSE_NS};
    nanosleep(&pause, nullptr);
}

}  // namespace

void qd_walk_fds_init(walk_fds* fds, const std::atomic<int32_t>* cancel, int64_t budget) {
    fds->held.store(0);
    fds->gen.store(0);
    fds->waiters.store(0);
    fds->budget = budget;
    fds->cancel = cancel;
    fds->failed.store(0);
    qd_mutex_init(&fds->mutex);
    qd_cond_init(&fds->released);
}

void qd_walk_fds_destroy(walk_fds* fds) {
    qd_cond_destroy(&fds->released);
    qd_mutex_destroy(&fds->mutex);
}

void qd_walk_fds_fail(walk_fds* fds, int32_t err) {
    int32_t none = 0;
    fds->failed.compare_exchange_strong(none, err ? err : ENOMEM);
    if (fds->waiters.load() > 0) wake_waiters(fds);
}

void qd_walk_opener_init(walk_opener* op) {
    op->held_len = 0;
    op->path = nullptr;
    op->path_cap = 0;
    op->unopened_ok = false;
}

void qd_walk_opener_free(walk_opener* op) {
    free(op->path);
    op->path = nullptr;
    op->path_cap = 0;
}

int qd_walk_open_root(const char* path) {
    int fd = open(path, DIR_FLAGS | O_NOATIME);
    if (fd < 0 && errno != EMFILE && errno != ENFILE && errno != ENOMEM) fd = open(path, DIR_FLAGS);
    return fd;
}

int qd_walk_open_path(walk_opener* op, walk_fds* fds, int base, size_t len, walk_open_way way) {
    op->unopened_ok = false;
    if (way == QD_OPEN_FOLLOWING) return open_pieces(op, fds, base, len, FOLLOWING);
    if (way == QD_OPEN_ONE_LEVEL) return open_pieces(op, fds, base, len, BY_COMPONENT);
    if (s_openat2.load(std::memory_order_relaxed) >= 0) {
        int fd = open_pieces(op, fds, base, len, BY_OPENAT2);
        if (fd >= 0 || errno != ENOSYS) {
            if (fd >= 0) s_openat2.store(1, std::memory_order_relaxed);
            return fd;
        }
        s_openat2.store(-1, std::memory_order_relaxed);
    }
    return open_pieces(op, fds, base, len, BY_COMPONENT);
}

// Out of descriptors, the thread gives back the ones it holds, then waits for
// another thread's. When the walk holds none, a descriptor may still come
// back from outside it (the host's threads, or the C library, which opens a
// file of its own for each new thread's first allocation), so the thread
// tries again a few times after a short pause; only then does the walk fail.
bool qd_walk_retry_open(walk_opener* op, walk_fds* fds, int err, uint64_t gen, int32_t* pauses) {
    if (err == ENOMEM) qd_walk_fds_fail(fds, err);
    if (err == EMFILE || err == ENFILE) {
        if (op->held_len > 0) {
            qd_walk_release_held(op, fds, 0);
            return true;
        }
        if (wait_for_descriptor(fds, gen)) return true;
        if (!stopped(fds) && fds->failed.load() == 0 && ++*pauses <= NO_DESCRIPTOR_PAUSES) {
            pause_a_moment();
            return true;
        }
        qd_walk_fds_fail(fds, err);
    }
    errno = err;
    return false;
}

// Every close of a descriptor the walk counts goes through here, so a thread
// waiting for a descriptor learns of it.
void qd_walk_close(walk_fds* fds, int fd) {
    close(fd);
    // The change count moves first: a waiter that sees the count of held
    // descriptors at 0 then also sees that one was released.
    fds->gen.fetch_add(1);
    fds->held.fetch_sub(1);
    if (fds->waiters.load() > 0) wake_waiters(fds);
}

void qd_walk_release_held(walk_opener* op, walk_fds* fds, int32_t from) {
    while (op->held_len > from) qd_walk_close(fds, op->held[--op->held_len].fd);
}

int32_t qd_walk_find_held(const walk_opener* op, const qd_entry* dir) {
    for (int32_t i = op->held_len - 1; i >= 0; i--)
        if (op->held[i].dir == dir) return i;
    return -1;
}

void qd_walk_hold_or_close(walk_opener* op, walk_fds* fds, const qd_entry* dir, int fd) {
    if (fds->waiters.load() > 0) {
        qd_walk_close(fds, fd);
        qd_walk_release_held(op, fds, 0);
        return;
    }
    if (fds->budget > 0 && fds->held.load(std::memory_order_relaxed) > fds->budget) {
        qd_walk_close(fds, fd);
        return;
    }
    if (op->held_len == QD_WALK_HELD_FDS) {
        qd_walk_close(fds, op->held[0].fd);
        memmove(op->held, op->held + 1, sizeof(walk_held_dir) * (QD_WALK_HELD_FDS - 1));
        op->held_len--;
    }
    op->held[op->held_len++] = {dir, fd};
}

void qd_walk_allow_openat2(bool allowed) { s_openat2.store(allowed ? 0 : -1); }
