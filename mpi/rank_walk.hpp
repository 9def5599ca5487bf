// One rank's share of a scan: a queue of directories to read (units) and the
// walking threads that read them with the library's walker.
//
// A unit is a directory named by its path below the scan root. A thread
// takes the newest unit, checks what the walker checks of every directory it
// enters (one file system, pseudo file systems, cache tags; the walker makes
// these checks below its own root only), and walks it with qd_platform_scan
// down to a cut depth. The directories at the cut depth were listed but not
// read: each becomes a new unit, queued for this rank or for another that
// asks, and stays in this rank's tree as a cut naming that unit. Near the
// root the cut depth is 1, so the root's first levels spread over the ranks
// at once and the pseudo path prefixes, which concern the first two levels,
// are tested on unit roots, where the path is known.
//
// Threads: qd_rank_walk_start starts the walking threads; every other call
// is made by the one thread that drives the rank (the one that talks MPI).
// The queue and the counts are guarded by the walk's mutex; each walking
// thread owns its own result record and slot, so the walks never share a
// lock of the library.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/exclude.hpp"
#include "termination.hpp"

struct qd_unit {
    uint64_t id;            // 0 for the scan root; else (rank + 1) << 40 | sequence
    std::string rel;        // path below the scan root, "" for the root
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
    int32_t cut_depth;                // levels one walk reads below a unit deeper than the first two
    int32_t rank;
    uint32_t slow_ms;  // test builds' straggler: pause before each unit; 0 normally
};

struct qd_rank_walk;

// Starts the walking threads, idle until units are pushed; null with `*why`
// when the scan root cannot be examined or memory ran out. Reasons are the
// system's own text, no path in them.
[[nodiscard]] qd_rank_walk* qd_rank_walk_start(const qd_rank_options* options, std::string* why);

// Queues units from elsewhere (the root, or units sent by another rank).
// `created` counts those this rank made known (the root), not those it was sent.
void qd_rank_walk_push(qd_rank_walk* w, std::vector<qd_unit>* units, uint64_t created);

// Takes up to `max` queued units, nearest the root first, for another rank.
[[nodiscard]] std::vector<qd_unit> qd_rank_walk_take(qd_rank_walk* w, size_t max);

// Units queued; units made known and units read so far; threads waiting.
[[nodiscard]] size_t qd_rank_walk_queued(qd_rank_walk* w);
[[nodiscard]] qd_term_counts qd_rank_walk_counts(qd_rank_walk* w);
[[nodiscard]] int32_t qd_rank_walk_waiting(qd_rank_walk* w);

// Stops and joins the walking threads (the queue is empty by then).
void qd_rank_walk_stop(qd_rank_walk* w);

// After the stop: whether some walk lost entries or failed, and why (no path in it).
[[nodiscard]] bool qd_rank_walk_failed(qd_rank_walk* w, std::string* why);

// After the stop: every unit this rank read, as one shard (see shard.hpp).
// `shared_root_dev` is rank 0's device of the scan root.
[[nodiscard]] bool qd_rank_walk_write(qd_rank_walk* w, uint64_t shared_root_dev, std::vector<unsigned char>* out);

// This rank's stat of the scan root: its device.
[[nodiscard]] uint64_t qd_rank_walk_root_dev(const qd_rank_walk* w);

// Frees every thread's tree; null does nothing.
void qd_rank_walk_free(qd_rank_walk* w);
