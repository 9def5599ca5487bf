// Deleting entries of a finished tree from the disk, and from the tree.
//
// The walk reads the disk, as rm -r does: everything in the directory goes,
// symbolic links and names that appeared since the scan included. The entry is reached beneath the root the scan
// holds open (disk/beneath), each directory on the way checked to be the one
// scanned, and refused otherwise before anything goes. Every directory below
// it is opened relative to its parent's descriptor with O_NOFOLLOW, so a
// symbolic link is removed as a link and never followed; a mount point (its
// own mount, or another device) is never entered and stays, reported as
// kept. Failures do not stop the walk; what could not be deleted stays on
// the disk and in the tree. What went leaves the tree through usage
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
    int32_t first_error;           // errno of the first failure; 0 when none (ESTALE: `changed`)
    const qd_entry* first_failed;  // the entry of the first failure (still in the tree), or null
    uint64_t kept_mounts;          // mount points met and not entered: they stay with all below them
    const qd_entry* first_kept;    // the first of them (or the directory holding it), or null
    uint64_t freed;                // bytes given back, as the disk counts them: a file's blocks when its
                                   // last name went, a directory's own
    bool changed;                  // an entry (first_failed) or a directory above it is not what the scan
                                   // read: that entry was refused, nothing of it removed
};

// Deletes `entry` and everything below it. The root cannot be deleted (false,
// EPERM in `first_error`). True when nothing failed and no mount was kept.
bool qd_remove_entry(qd_scan_result* result, qd_entry* entry, qd_remove_report* report);

// Deletes every one of `entries` with all below it, in order (one lying below
// another, or named twice, goes with it), into one report; the tree loses
// what went in one go. True when nothing failed and no mount was kept.
bool qd_remove_entries(qd_scan_result* result, qd_entry** entries, uint64_t count, qd_remove_report* report);

// What deleting some entries will do, as far as the tree and a look at the
// disk tell before anything is removed: for the question to tell the truth.
struct qd_remove_plan {
    uint64_t items;   // entries of the tree that go, the entries themselves included
    uint64_t freed;   // bytes of disk the delete gives back: a linked file's only when every one
                      // of its names (as the disk counts them) lies inside the entries
    uint64_t stays;   // bytes of linked files that stay for names outside the entries
    uint64_t mounts;  // mount points inside, not entered: they stay with all below them
    bool unread;      // a directory among them whose contents the scan did not read (excluded,
                      // unreadable, another file system, beyond the depth read): all in it goes
    bool link;        // the one entry is a symbolic link the scan followed: the link goes, the
                      // target stays; `freed` is the link's own blocks
};

// Plans the delete of `entries` (`count`; one below another, or named twice,
// counts once). `max_depth` is the depth the scan read to (0: unlimited):
// directories at that depth were listed without their contents.
void qd_remove_plan_entries(const qd_scan_result* result, qd_entry* const* entries, uint64_t count, int32_t max_depth,
                            qd_remove_plan* plan);
