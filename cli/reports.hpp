// The program's own report: the summary line, and what it says of a tree
// whose totals are partial. Reads a finished tree only; any one thread.
#pragma once

#include <cstdint>

#include "engine/tree.hpp"

// Directories listed but not read, for the reading depth limit
// (QD_MARK_NOT_READ): the tree's totals leave out what is below them.
[[nodiscard]] uint64_t qd_cli_unread_dirs(const qd_scan_result* result);

// {"path":...,"total_size":N,"total_files":N,"total_dirs":N,"scan_time_ms":X.X,
// "disk_usage":N,"read_errors":N} as a new heap text: the leading members of
// the tree report, then the disk usage (each inode once) and the number of
// directories that could not be read. When some directory was left unread
// for the depth limit, ,"partial":true,"unread_dirs":N follow. Null when
// memory ran out.
[[nodiscard]] char* qd_cli_summary_json(const qd_scan_result* result);
