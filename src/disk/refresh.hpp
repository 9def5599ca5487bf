// Putting a fresh scan of one directory in place of that directory's subtree
// in the tree being browsed.
//
// The new subtree is copied into the browsed result's arenas (entries, names,
// read errors, hard-link names), and usage puts it in place of the old one
// (qd_usage_replace), recomputing the directory, every directory above and
// the result's totals in both measures, hard links included. The old
// entries stay in the arena, unlinked, until the result is freed.
//
// Runs on the thread that owns both trees; nothing else may touch them.
#pragma once

#include <cstddef>

#include "disk/beneath.hpp"
#include "engine/tree.hpp"

// Opens the directory `dir` of `result` for a rescan, beneath the held root
// and checked to be the one scanned: the descriptor (the caller closes it
// once the rescan is over) and, in `path` (`cap` >= 32 bytes), the name to
// scan it by, which names that open directory whatever becomes of the names
// above it. -1 with `*why` filled.
[[nodiscard]] int qd_refresh_open(const qd_scan_result* result, const qd_entry* dir, char* path, size_t cap,
                                  qd_beneath_failure* why);

// Replaces the children and the sums of `at` (a directory of `into`) with
// those of `from`'s root, a finished scan of the very directory `at` was
// read as (its device and inode; another directory is refused: false,
// nothing changed). False too when memory ran out: either nothing changed,
// or the subtree was replaced and the tree counts every name of a linked
// file from then on.
[[nodiscard]] bool qd_graft_subtree(qd_scan_result* into, qd_entry* at, const qd_scan_result* from);
