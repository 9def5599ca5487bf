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

#include "engine/tree.hpp"

// Replaces the children and the sums of `at` (a directory of `into`) with
// those of `from`'s root (a finished scan of the same directory). False when
// memory ran out: either nothing changed, or the subtree was replaced and
// the tree counts every name of a linked file from then on.
[[nodiscard]] bool qd_graft_subtree(qd_scan_result* into, qd_entry* at, const qd_scan_result* from);
