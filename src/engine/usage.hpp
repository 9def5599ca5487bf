// Disk usage and hard links of a finished tree, and the two measures the
// program and the browser show. This module alone sums a tree and keeps its
// hard-link accounting: a delete or a refresh changes a finished tree only
// through qd_usage_detach and qd_usage_replace, which bring every directory
// above the change right in both measures.
//
// The library's documents count apparent sizes with every name, as `size`
// holds them. Disk usage (`disk_usage`) and the browser's apparent measure
// count each inode once per directory total, however many of its names lie
// below that directory, as du does, at the largest size any of those names
// shows; the result does not depend on the order in which the names were met.
//
// Every call runs on the one thread that owns the tree, after the walk or an
// import has ended; nothing else may read or write the tree meanwhile.
#pragma once

#include <cstdint>

#include "engine/tree.hpp"

enum : int32_t {
    QD_MEASURE_DISK = 0,      // allocated bytes, each inode once
    QD_MEASURE_APPARENT = 1,  // bytes in the files, each inode once
};

// Sums the whole tree (qd_tree_accumulate_sizes), then takes every extra name
// of a linked inode out of each directory total it was counted in twice: from
// `disk_usage` directly, and into `result->excess` for the apparent measure.
// Fills total_size, total_files, total_dirs, total_disk_usage and
// read_errors, and leaves `result->links` sorted by device, inode and entry.
// False when memory ran out: the tree is then summed with every name counted
// and without link accounting; the caller must not report it as complete.
[[nodiscard]] bool qd_usage_finish(qd_scan_result* result);

// Takes `count` entries of a finished tree out of it with everything below
// them (the root, entries already detached and entries below another of them
// are passed over; `entries` is reordered): unlinks them, brings every
// directory above and the result's totals down by what they held, in both
// measures, recomputes the accounting of every inode that had a name among
// them, and forgets their read errors and link names. The entries stay in
// the arena, unlinked. False when memory ran out: the entries are detached
// all the same, and from then on the tree counts every name of a linked file.
[[nodiscard]] bool qd_usage_detach(qd_scan_result* result, qd_entry** entries, uint64_t count);

// Puts the subtree of `fresh` in place of what directory `at` of a finished
// tree holds: `fresh` is a directory in `result`'s arenas, outside the tree,
// whose subtree carries each entry's own values as a walk leaves them (a
// directory's own blocks in disk_usage, nothing summed), with depths counted
// from `at`; `links` (`count`, any order) are the names of linked files in it.
// `at` takes fresh's own blocks, marks and children (fresh is left empty);
// the old children leave the tree with their read errors and link names; the
// other names of an inode met again take its fresh size; `at`, every
// directory above and the totals are recomputed in both measures. The caller
// records the new subtree's read errors afterwards. False when memory ran
// out: the subtree is replaced all the same, and from then on the tree counts
// every name of a linked file.
[[nodiscard]] bool qd_usage_replace(qd_scan_result* result, qd_entry* at, qd_entry* fresh, const qd_link_name* links,
                                    uint64_t count);

// The directory whose read error sorts first by path, as an example for a
// message: its path (cut to `size` - 1 bytes) in `path` and its errno in
// `*err`. False when there is no read error or memory ran out.
[[nodiscard]] bool qd_usage_first_error(const qd_scan_result* result, char* path, int32_t size, int32_t* err);

// The excess record of `dir`, or null when its sums count every inode once.
[[nodiscard]] const qd_link_excess* qd_usage_excess_of(const qd_scan_result* result, const qd_entry* dir);

// A directory's own allocated bytes (its blocks alone), taken back out of
// its finished sum; any other entry's disk usage.
[[nodiscard]] uint64_t qd_usage_own_disk(const qd_scan_result* result, const qd_entry* dir);

// The entry's size in `measure`, as the sums above it count it: a symbolic
// link has its blocks and no apparent size.
[[nodiscard]] uint64_t qd_usage_size(const qd_scan_result* result, const qd_entry* entry, int32_t measure);
