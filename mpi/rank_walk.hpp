// One rank's share of a scan: one walk of the library's (walk.hpp) below
// the scan root, on the rank's threads, fed with the directories other ranks
// hand over and giving up queued directories when another rank asks.
//
// A unit is a directory handed between ranks, named by its path below the
// scan root. The sender keeps the directory's entry as a cut that names the
// unit; the receiver makes a detached entry for it and feeds it to its walk,
// which reads it and everything below it as it would in one walk of the
// whole tree: every policy (one file system, pseudo file systems, cache
// tags, exclusions by path, the depth limit) sees the real path and depth.
//
// Threads: qd_rank_walk_start starts one owner thread that runs the walk
// whenever it has directories (the walk starts its own workers); every
// other call is made by the one thread that drives the rank (the one that
// talks MPI). The counts and the lists of units and cuts are guarded by the
// rank walk's mutex; the result's arenas while the walk runs by the sink's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/exclude.hpp"
#include "shard.hpp"
#include "termination.hpp"

struct qd_unit {
    uint64_t id;            // (sending rank + 1) << 40 | sequence
    std::string rel;        // path below the scan root
    int32_t depth;          // levels below the scan root
    uint64_t listed_usage;  // the directory's blocks as its listing gave them
};

struct qd_rank_options {
    const char* root_path;  // the scan path as given
    int32_t max_depth;      // levels read below the root; 0: no limit
    bool one_file_system;
    bool exclude_caches;
    const qd_exclude_list* excludes;  // borrowed for the walk's lifetime; null: none
    int32_t threads;                  // walking threads, at least 1
    int32_t rank;
    uint32_t slow_ms;  // test builds' straggler: one thread, and a pause before taking in units; 0 normally
};

struct qd_rank_walk;

// Makes the rank's result and walk and starts the owner thread, idle until
// directories come. Rank 0's result gets the root entry, named by the path,
// queued at once. Null with `*why` when memory ran out.
[[nodiscard]] qd_rank_walk* qd_rank_walk_start(const qd_rank_options* options, std::string* why);

// Takes in units sent by another rank and feeds them to the walk; counted
// as received, and the rank active, in one step.
void qd_rank_walk_push(qd_rank_walk* w, const std::vector<qd_unit>& units);

// Takes half of the queued directories out of the walk (rounded up, at most
// `max`), nearest the root first, as units for another rank; counted as sent
// before they are returned.
[[nodiscard]] std::vector<qd_unit> qd_rank_walk_take(qd_rank_walk* w, size_t max);

// Sent, received, and whether the walk has a directory queued or being read.
[[nodiscard]] qd_term_counts qd_rank_walk_counts(qd_rank_walk* w);

// Stops and joins the owner thread; call once the scan has ended.
void qd_rank_walk_stop(qd_rank_walk* w);

// After the stop: whether the walk lost entries or failed, and why (no path in it).
[[nodiscard]] bool qd_rank_walk_failed(qd_rank_walk* w, std::string* why);

// After the stop, on ranks other than 0: every unit this rank read, as one
// shard (see shard.hpp). `shared_root_dev` is rank 0's device of the scan root.
[[nodiscard]] bool qd_rank_walk_write(qd_rank_walk* w, uint64_t shared_root_dev, std::vector<unsigned char>* out);

// After the stop, on rank 0: starts a merge into this rank's own result
// (with its root, its cuts and the units it read), which then belongs to the
// caller; the rank walk keeps nothing of it.
void qd_rank_walk_merge_start(qd_rank_walk* w, qd_shard_merge* m);

// This rank's stat of the scan root: its device; 0 when it cannot be had.
[[nodiscard]] uint64_t qd_rank_walk_root_dev(const qd_rank_walk* w);

// Frees the walk and, unless a merge took it, the result; null does nothing.
void qd_rank_walk_free(qd_rank_walk* w);
