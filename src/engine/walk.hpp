// The directory walker: reads one directory at a time with getdents64 and
// fstatat, appends an entry per name under the slot's mutex, and hands every
// subdirectory it finds to one shared stack that all walking threads take
// from, at any depth. No recursion: the stack is the only record of the work
// still to do, so the walk's own stack use does not grow with the tree. A
// thread that finds the stack empty helps with the stats of a big listing
// another thread is reading.
//
// Opening. The root is opened by its path once; every other directory is
// opened relative to a directory already open: its parent when the thread
// still holds it, else the nearest held ancestor or the root. Without
// followed links, no component of that relative path may be a symbolic link
// (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS, or one O_NOFOLLOW
// openat per level where openat2 is missing), so a directory swapped for a
// link while the walk runs can never lead it out of the tree. Paths of any
// length are read: a relative path past PATH_MAX is opened piece by piece.
//
// Descriptors. Each walking thread holds at most QD_WALK_HELD_FDS directories
// open for the directories below them, plus the one it reads and one more
// while it opens a path piece by piece; the root stays open for the whole
// walk. When the process is out of descriptors a thread gives back those it
// holds and waits for another thread to close one; only when the walk holds
// none at all does it fail.
//
// Results do not depend on the number of threads or their timing: each
// directory's children are linked in listing order by the one thread that
// read it.
#pragma once

#include <cstdint>

#include "engine/scanner.hpp"

constexpr int32_t QD_WALK_HELD_FDS = 16;

enum : int32_t {
    QD_WALK_COMPLETE = 0,   // every directory that could be read was read into the tree
    QD_WALK_CANCELLED = 1,  // the slot's cancel flag stopped it
    QD_WALK_FAILED = 2,     // an entry or subtree was lost for want of memory or descriptors
};

// Walks the tree below `root` (the path `path`, opened as given) on `workers`
// threads: the calling thread and up to `workers` - 1 started for the walk
// (fewer when they cannot be started; 1 or less: the calling thread alone).
// Returns once every thread has stopped; one of QD_WALK_*. Every entry the
// walk created is linked into the tree, whatever the outcome.
[[nodiscard]] int32_t qd_platform_scan(scan_slot* slot, qd_entry* root, const char* path, int32_t workers);

// Test seam: whether openat2 may be tried (true, the default: it is tried
// and dropped where the kernel refuses it) or the walk opens every level
// with its own O_NOFOLLOW openat, as where openat2 is missing.
void qd_platform_allow_openat2(bool allowed);
