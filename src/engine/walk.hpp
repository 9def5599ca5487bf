// The directory walk: the mechanism of a scan. It reads one directory at a
// time with getdents64 and fstatat, appends an entry per name to a result's
// tree, and hands every subdirectory it finds to one shared stack that all
// walking threads take from, at any depth. No recursion: the stack is the
// only record of the work still to do, so the walk's own stack use does not
// grow with the tree. A thread that finds the stack empty helps with the
// stats of a big listing another thread is reading. Opening directories and
// the descriptor accounting are walk_open's.
//
// The walk knows nothing of scan slots: it is told what to do (walk_options)
// and where entries go (walk_sink). The scanner builds both from its slot.
//
// Results do not depend on the number of threads or their timing: each
// directory's children are linked in listing order by the one thread that
// read it.
//
// Threads and ownership:
// - qd_walk_create, qd_walk_run and qd_walk_destroy are called by the one
//   thread that owns the walk; qd_walk_run runs on the calling thread and
//   `workers` - 1 threads of its own.
// - qd_walk_add, qd_walk_take(_half), qd_walk_hold and qd_walk_unhold may be called
//   by any thread at any time between create and destroy, also while
//   qd_walk_run runs.
// - The sink's result, mutex and flags are borrowed and must outlive the
//   walk. While the walk runs, every allocation from the result's arenas and
//   every change of its lists is made holding the sink's mutex, and so must
//   every other thread's use of them; entries are read without it only once
//   qd_walk_run has returned. An entry handed to qd_walk_add belongs to the
//   walk until it has been read (or taken back with qd_walk_take).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "engine/exclude.hpp"
#include "engine/platform.hpp"
#include "engine/tree.hpp"
#include "engine/walk_open.hpp"

enum : int32_t {
    QD_WALK_COMPLETE = 0,   // every directory that could be read was read into the tree
    QD_WALK_CANCELLED = 1,  // the cancel flag stopped it
    QD_WALK_FAILED = 2,     // an entry or subtree was lost for want of memory or descriptors
};

// What the walk does. Read-only while it runs.
struct walk_options {
    bool follow_symlinks;             // links are followed; each directory is then read once (device, inode)
    bool one_file_system;             // directories on another device than the root: listed, marked, not entered
    bool skip_pseudo_fs;              // directories on pseudo file systems: listed, marked, not entered
    bool exclude_caches;              // directories holding a valid CACHEDIR.TAG: marked excluded, not entered
    int32_t max_depth;                // directories at this depth are listed without children; 0 or less: no limit
    const qd_exclude_list* excludes;  // borrowed; null: none
    int32_t workers;                  // walking threads, the caller's among them; 1 or less: the caller alone
    // Walking threads in all once the walk waits on the disk (a thread had to
    // read blocks from storage): more requests in flight. At most `workers`: none added.
    int32_t max_workers;
    bool start_on_disk;  // walk from the start as one that waits on the disk
    int64_t fd_budget;   // descriptors held open for later use, all threads; 0: as the process allows
};

// Where the walk's entries go and what it reports.
struct walk_sink {
    qd_scan_result* result;  // arenas, hard-link names and read errors of the tree
    qd_mutex* mutex;         // guards `result` while the walk runs
    // Entries linked so far, added to as they are linked; null: not counted.
    std::atomic<uint64_t>* progress;
    // Read by the walk; nonzero stops it. Null: never cancelled.
    const std::atomic<int32_t>* cancel;
    // The directory a walking thread last began to read, stored with release
    // order once its entry is whole; null: not told. Its path may be read
    // under `mutex`, as every name is while the walk runs.
    std::atomic<const qd_entry*>* reading;
};

// A directory taken out of a running walk, listed but not read.
struct walk_handoff {
    qd_entry* dir;  // its entry in the sink's result; no children yet
    char* path;     // malloc'd, the caller frees: its path below the root, names joined by "/"
    int32_t depth;  // levels below the root (1 for a child of the root)
};

struct qd_walk;

// A walk below the directory `root_path` (opened as given, once; relative
// directories are opened below it). Nothing is queued yet. Null when memory
// ran out; a root that cannot be opened is reported by qd_walk_run.
[[nodiscard]] qd_walk* qd_walk_create(const walk_options* options, const walk_sink* sink, const char* root_path);

// Queues the directory `dir`, an entry of the sink's result already made and
// linked as the caller wants, to be read. `rel_path` is its path below the
// root ("" or null for the root itself; copied; names joined by single "/",
// none of them "." or ".."), `depth` its level below the root. False, with
// nothing queued, for any other path or when memory ran out. Directories found below
// it are opened through it, whatever its parent links are.
[[nodiscard]] bool qd_walk_add(qd_walk* walk, qd_entry* dir, const char* rel_path, int32_t depth);

// Takes up to `max` queued directories (not yet read) out of the walk, those
// nearest the root first; the walk will not read them. Fills `out` and
// returns how many; 0 when none is queued or memory for a path ran out.
[[nodiscard]] size_t qd_walk_take(qd_walk* walk, walk_handoff* out, size_t max);

// As qd_walk_take, taking no more than half of the directories queued
// (rounded up), so that the walk keeps the other half: a share for another
// walker that asks for work.
[[nodiscard]] size_t qd_walk_take_half(qd_walk* walk, walk_handoff* out, size_t max);

// While a walk is held, qd_walk_run waits for more directories when it has
// none left instead of returning; unhold lets it return once it has none.
// Holds nest. A cancelled walk drops what is queued but still waits for its
// holders: whoever holds a walk must unhold it.
void qd_walk_hold(qd_walk* walk);
void qd_walk_unhold(qd_walk* walk);

// Reads every queued directory and all below it, on the calling thread and
// up to `workers` - 1 more (fewer when they cannot be started; up to
// `max_workers` in all once the walk waits on the disk), until none is
// queued, being read or held; one of QD_WALK_*. A root that cannot be opened
// stays without children (marked with the reason) or, for want of
// descriptors or memory, fails the walk. Every entry the walk created is
// linked into the tree, whatever the outcome. May be called again after more
// directories are added.
[[nodiscard]] int32_t qd_walk_run(qd_walk* walk);

// Frees the walk and closes the root; the tree stays the sink's.
void qd_walk_destroy(qd_walk* walk);

// The whole walk of one tree: create, add `root` (depth 0), run, destroy.
[[nodiscard]] int32_t qd_walk_tree(const walk_options* options, const walk_sink* sink, qd_entry* root,
                                   const char* root_path);
