// What a scan holds of the disk, so that whatever later acts on the disk for
// its tree (a delete, a refresh, a look at an entry) acts beneath the
// directory that was scanned and on the directories that were read: the
// root the walk opened, kept open in the result, and the device and inode of
// every directory the walk opened. Mount points met on the way are marked.
//
// The walk calls qd_identity_note_dir while it runs (any walking thread; the
// note takes the sink's mutex itself) and has its root kept with
// qd_identity_keep_root as it ends, once every other descriptor of the walk
// is closed, so that holding the root costs the walk no descriptor; the scan
// driver calls qd_identity_finish once the walk is over. From then on the identities are read on the thread that owns
// the tree.
#pragma once

#include <sys/stat.h>

#include <cstdint>

#include "engine/platform.hpp"
#include "engine/tree.hpp"

// Keeps a duplicate of `fd`, the walk's root, open in the result (closed
// when the record is freed), unless it holds one already or `fd` is -1.
// Runs once no walking thread is left.
void qd_identity_keep_root(qd_scan_result* result, int fd);

// Records the device and inode (`st`, the fstat of the directory) of the
// directory `dir` that the walk opened, under `mutex`; unless it is the
// root, marks it QD_MARK_MOUNT where a mount begins (`mount_root` as
// qd_mounts_stat_dir tells it). An identity that cannot be recorded for want
// of memory leaves the directory unknown: nothing acts on it later.
void qd_identity_note_dir(qd_scan_result* result, qd_mutex* mutex, qd_entry* dir, const struct stat& st, int mount_root,
                          bool is_root);

// Sorts the identities for lookups; call once the walk is over, and after
// adding identities with qd_identity_add.
void qd_identity_finish(qd_scan_result* result);

// Appends an identity (a refresh's copies); false when memory ran out.
[[nodiscard]] bool qd_identity_add(qd_scan_result* result, const qd_entry* dir, uint64_t dev, uint64_t ino);

// The identity recorded for `dir`, or null.
[[nodiscard]] const qd_dir_id* qd_identity_of(const qd_scan_result* result, const qd_entry* dir);
