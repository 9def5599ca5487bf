// The summary document of a finished scan: the leading members of the tree
// report, then the disk usage (each inode once) and the number of
// directories that could not be read:
// {"path":...,"total_size":N,"total_files":N,"total_dirs":N,"scan_time_ms":X.X,
// "disk_usage":N,"read_errors":N}, and ,"partial":true,"unread_dirs":N before
// the end when the reading depth limit left directories unread.
//
// Reads the result only; any thread, once the tree is summed.
#pragma once

#include <cstdint>

#include "engine/tree.hpp"

// Directories listed but not read for the reading depth limit
// (QD_MARK_NOT_READ): the totals leave out what is below them.
[[nodiscard]] uint64_t qd_summary_unread_dirs(const qd_scan_result* result);

// A new heap text (the caller frees it), or null when memory ran out.
[[nodiscard]] char* qd_summary_document(const qd_scan_result* result);
