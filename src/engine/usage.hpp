// Disk usage and hard links of a finished tree, and the two measures the
// program and the browser show.
//
// The library's documents count apparent sizes with every name, as `size`
// holds them. Disk usage (`disk_usage`) and the browser's apparent measure
// count each inode once per directory total, however many of its names lie
// below that directory, as du does; the result does not depend on the order
// in which the names were met.
//
// Runs once per tree, on one thread, after the walk or an import has ended.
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
// read_errors, and leaves `result->links` sorted by device and inode. False when memory ran out (the tree is then
// summed but its link accounting incomplete: the caller must not report it as complete).
[[nodiscard]] bool qd_usage_finish(qd_scan_result* result);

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
