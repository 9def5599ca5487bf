// Opening directories for the walk, and the walk's descriptor accounting.
//
// The root is opened by its path once; every other directory is opened
// relative to a directory already open. Without followed links no component
// of that relative path may be a symbolic link (openat2 with RESOLVE_BENEATH
// | RESOLVE_NO_SYMLINKS, or one O_NOFOLLOW openat per level where openat2 is
// missing), so a directory swapped for a link while the walk runs can never
// lead it out of the tree. Paths of any length are opened: a relative path
// past PATH_MAX is opened piece by piece.
//
// Descriptors. Each walking thread holds at most QD_WALK_HELD_FDS directories
// open for the directories below them (fewer when the walk's budget is
// reached), plus the one it reads and one more while it opens a path piece by
// piece. When the process is out of descriptors a thread gives back those it
// holds and waits for another thread to close one; only when the walk holds
// none at all, and none comes back from outside after a few pauses, does the
// open fail.
//
// Threads: one `walk_fds` is shared by every thread of a walk (its counters
// are atomic, its waits use its own lock, never held with another); each
// `walk_opener` belongs to one thread.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/platform.hpp"
#include "engine/tree.hpp"

constexpr int32_t QD_WALK_HELD_FDS = 16;

// The descriptor accounting of one walk.
struct walk_fds {
    // Descriptors the walking threads hold, the root's not counted; a change
    // count that every close bumps; threads waiting for one.
    std::atomic<int64_t> held;
    std::atomic<uint64_t> gen;
    std::atomic<int32_t> waiters;
    int64_t budget;                      // most descriptors held for later use; 0: no limit but the process's
    const std::atomic<int32_t>* cancel;  // the walk's cancel flag, never null
    std::atomic<int32_t> failed;         // 0, or the errno that cost the walk an entry or subtree
    qd_mutex mutex;
    qd_cond released;
};

// A directory a thread keeps open for the directories below it.
struct walk_held_dir {
    const qd_entry* dir;
    int fd;
};

// One thread's open directories and scratch for the path it opens.
struct walk_opener {
    // Open ancestors of the directory last read, shallowest first; each one
    // is an ancestor of the next.
    walk_held_dir held[QD_WALK_HELD_FDS];
    int32_t held_len;
    char* path;  // relative path being opened, malloc'd
    size_t path_cap;
    // Why the last open failed, as far as a stat of the name tells.
    struct stat unopened;
    bool unopened_ok;
};

// How a relative path is opened.
enum walk_open_way {
    QD_OPEN_ONE_LEVEL,  // one name: a single O_NOFOLLOW openat
    QD_OPEN_BENEATH,    // several names, no link followed on the way
    QD_OPEN_FOLLOWING,  // links followed (the walk follows links)
};

void qd_walk_fds_init(walk_fds* fds, const std::atomic<int32_t>* cancel, int64_t budget);
void qd_walk_fds_destroy(walk_fds* fds);

// Records that the tree lost an entry or a subtree (the first errno stays;
// 0 counts as ENOMEM) and wakes the threads waiting for a descriptor.
void qd_walk_fds_fail(walk_fds* fds, int32_t err);

void qd_walk_opener_init(walk_opener* op);
// Frees the scratch; the held directories must have been released.
void qd_walk_opener_free(walk_opener* op);

// Opens the root by its path; -1 with errno.
[[nodiscard]] int qd_walk_open_root(const char* path);

// Opens `len` bytes of `op->path` (names joined by "/") below `base`, the way
// asked; -1 with errno, and then `op->unopened` from the last name when that
// was the one refused. The descriptor counts as held until qd_walk_close.
[[nodiscard]] int qd_walk_open_path(walk_opener* op, walk_fds* fds, int base, size_t len, walk_open_way way);

// Whether an open that failed with `err` is worth another try, after giving
// back this thread's held directories or waiting for another thread to close
// one (`gen`: the change count read before the try). False with errno = err
// when not; an open that failed for want of memory fails the walk.
[[nodiscard]] bool qd_walk_retry_open(walk_opener* op, walk_fds* fds, int err, uint64_t gen, int32_t* pauses);

// Closes a descriptor the walk counts, waking a thread that waits for one.
void qd_walk_close(walk_fds* fds, int fd);

// Closes the held directories from position `from` up.
void qd_walk_release_held(walk_opener* op, walk_fds* fds, int32_t from);

// The position of `dir` among the held directories, or -1.
[[nodiscard]] int32_t qd_walk_find_held(const walk_opener* op, const qd_entry* dir);

// Keeps the directory just read open for its subdirectories, dropping the
// shallowest held one when the thread holds its limit; closes it instead when
// another thread waits for a descriptor or the walk's budget is spent.
void qd_walk_hold_or_close(walk_opener* op, walk_fds* fds, const qd_entry* dir, int fd);

// Test seam: whether openat2 may be tried (true, the default: it is tried
// and dropped where the kernel refuses it) or the walk opens every level
// with its own O_NOFOLLOW openat, as where openat2 is missing.
void qd_walk_allow_openat2(bool allowed);
