// Deleting an entry of a finished tree from the disk, and from the tree.
//
// The walk reads the disk, as rm -r does: everything in the directory goes,
// symbolic links (which the tree does not list) and names that appeared
// since the scan included. Every directory is opened relative to its parent's
// descriptor with O_NOFOLLOW, so a symbolic link is removed as a link and
// never followed, and a directory on another device than the entry's parent
// is not entered. Failures do not stop the walk; what could not be deleted
// stays on the disk and in the tree. What went leaves the tree through usage
// (qd_usage_detach), which brings every directory above down by it in both
// measures, hard links included.
//
// Runs on the thread that owns the tree; no other thread may read or write
// it meanwhile.
#pragma once

#include <cstdint>

#include "engine/tree.hpp"

struct qd_remove_report {
    uint64_t removed;              // entries deleted (from disk and tree)
    uint64_t failed;               // entries that could not be deleted, their directories above not counted
    int32_t first_error;           // errno of the first failure; 0 when none
    const qd_entry* first_failed;  // the entry of the first failure (still in the tree), or null
};

// Deletes `entry` and everything below it. The root cannot be deleted (false,
// EPERM in `first_error`). The path of `entry`'s parent is rebuilt from the
// root's name, each directory opened below the previous one. True when
// nothing failed.
bool qd_remove_entry(qd_scan_result* result, qd_entry* entry, qd_remove_report* report);
