// Putting a fresh scan of one directory in place of that directory's subtree
// in the tree being browsed.
//
// The new subtree is copied into the browsed result's arenas (entries, names,
// read errors, hard-link names and link excess), the old one is unlinked
// (its entries stay in the arena until the result is freed), and every
// directory above and the result's totals move by the difference.
//
// Runs on the thread that owns both trees; nothing else may touch them.
#pragma once

#include "engine/tree.hpp"

// Replaces the children and the sums of `at` (a directory of `into`) with
// those of `from`'s root. False when memory ran out: `at` then holds what
// could be copied, with the sums of what was copied.
[[nodiscard]] bool qd_graft_subtree(qd_scan_result* into, qd_entry* at, const qd_scan_result* from);
