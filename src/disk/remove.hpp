// Deleting an entry of a finished tree from the disk, and from the tree.
//
// The walk reads the disk, as rm -r does: everything in the directory goes,
// symbolic links and names that appeared since the scan included. Every directory is opened relative to its parent's
// descriptor with O_NOFOLLOW, so a symbolic link is removed as a link and
// never followed, and a directory on another device than the entry's parent
// is not entered. Failures do not stop the walk; what could not be deleted
// stays on the disk and in the tree, and the sizes and counts of every
// directory above are brought down at once by what went.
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

// The directory holding `entry` (not the root), opened from the root's name
// down, each directory below the previous one with O_NOFOLLOW, as a delete
// opens it; the caller closes it. -1 with errno.
[[nodiscard]] int qd_remove_open_parent(const qd_scan_result* result, const qd_entry* entry);

// Takes `entry` (not the root) out of its parent's child list and its sizes
// and counts out of every directory above and the result's totals. The entry
// and its subtree stay in the arena, unlinked.
void qd_remove_detach(qd_scan_result* result, qd_entry* entry);

// Drops the read errors and hard-link names of entries no longer reachable
// from the root (after a detach).
void qd_remove_forget_detached(qd_scan_result* result);
