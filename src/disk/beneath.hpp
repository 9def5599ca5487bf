// Reaching the entries of a finished tree on the disk again, beneath the
// root the scan holds open and never by a path string: each directory on the
// way is opened below the one above it with O_NOFOLLOW, and must still be the
// directory the walk read (its device and inode; one it never opened, as
// one beyond the depth read, is taken as listed when it is reached as a
// directory without a link). A name turned into a link,
// a directory moved away or put in another's place, and a tree that holds no
// root (an import) all refuse, naming the entry: delete, refresh and the
// look at an entry act only on what was scanned.
//
// Runs on the thread that owns the tree.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>

#include "engine/tree.hpp"

// Why an entry could not be reached.
struct qd_beneath_failure {
    const qd_entry* at;  // the entry on the way that refused (null: the tree holds no root)
    int32_t err;         // errno of an open or stat that failed otherwise; 0 when `changed`
    bool changed;        // `at` is no longer the directory (or name) the scan read
};

// Opens the directory `dir` of the tree, the root included, and checks it is
// the one scanned; a descriptor the caller closes, or -1 with `*why` filled.
[[nodiscard]] int qd_beneath_open_dir(const qd_scan_result* result, const qd_entry* dir, qd_beneath_failure* why);

// Opens the directory `dir` (not the root) below `parent_fd`, the directory
// holding it, checking it is the one scanned; -1 with `*why` filled.
[[nodiscard]] int qd_beneath_open_child(const qd_scan_result* result, int parent_fd, const qd_entry* dir,
                                        qd_beneath_failure* why);

// Whether the directory entry `dir`, below the directory open at
// `parent_fd`, is a symbolic link that the scan followed: its target is the
// directory the scan read.
[[nodiscard]] bool qd_beneath_is_followed_link(const qd_scan_result* result, int parent_fd, const qd_entry* dir);

// The status of `entry` itself (a link as a link), its parent reached as
// above; false with `*why` filled.
[[nodiscard]] bool qd_beneath_stat(const qd_scan_result* result, const qd_entry* entry, struct stat* st,
                                   qd_beneath_failure* why);

// The failure as a line for the user, the entry's name cut to fit:
// "NAME changed since the scan; press R", "NAME: REASON", or that the tree
// holds no root. Returns `buf`.
char* qd_beneath_describe(const qd_scan_result* result, const qd_beneath_failure* why, char* buf, size_t cap);
