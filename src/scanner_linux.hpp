// The directory walker: reads one directory at a time with getdents64 and
// fstatat, appends an entry per name under the slot's mutex, and descends,
// by recursion on its own thread or, near the top of the tree, by handing
// subdirectories to the scan's worker pool.
#pragma once

#include <cstdint>

#include "scanner.hpp"

// Walks the directory `dir` at `path` (depth `depth`) and everything below
// it that is not handed to the pool. Returns when this thread's share is done.
void qd_platform_scan(scan_slot* slot, qd_entry* dir, const char* path, int32_t depth);

// Releases what the walk kept for the whole scan; called by the driver once
// the pool is idle.
void qd_platform_scan_finish(scan_slot* slot);
