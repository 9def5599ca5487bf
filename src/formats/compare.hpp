// Comparison of two trees of the same place taken at different times.
//
// Entries are matched by path (bytes equal). Building a comparison adds to
// the new tree a placeholder for every entry found only in the old one
// (marked deleted, size 0 in both measures, counted nowhere), so a browser
// of the new tree lists what went away where it was. The comparison is
// built once, on one thread, after both trees are finished; afterwards it
// and both trees are only read.
#pragma once

#include <cstdint>

#include "engine/tree.hpp"

enum : int32_t {
    QD_CHANGE_NONE = 0,  // in both, same size in the measure asked for
    QD_CHANGE_GROWN = 1,
    QD_CHANGE_SHRUNK = 2,
    QD_CHANGE_NEW = 3,      // only in the new tree
    QD_CHANGE_DELETED = 4,  // only in the old tree: a placeholder in the new one
};

struct qd_compare;

// The comparison of `old_tree` with `new_tree` (both with roots); adds the
// deleted placeholders to `new_tree`. Null when memory ran out.
[[nodiscard]] qd_compare* qd_compare_build(const qd_scan_result* old_tree, qd_scan_result* new_tree);

// The change of `entry` (of the new tree, placeholders included) in
// `measure` (QD_MEASURE_*): a QD_CHANGE_* status, and new minus old size in
// `*delta` (saturated to the int64_t range).
[[nodiscard]] int32_t qd_compare_change(const qd_compare* cmp, const qd_entry* entry, int32_t measure, int64_t* delta);

// The old size of `entry` in `measure`: 0 for a new entry.
[[nodiscard]] uint64_t qd_compare_old_size(const qd_compare* cmp, const qd_entry* entry, int32_t measure);

// New minus old size of the whole tree in `measure`.
[[nodiscard]] int64_t qd_compare_total_delta(const qd_compare* cmp, int32_t measure);

// Takes every deleted placeholder out of its parent's child list (they keep
// their parent link and their records), so the tree's own reports describe the
// new tree alone; the changes document still lists them.
void qd_compare_unlink_deleted(qd_compare* cmp);

// A new heap text holding the `n` largest changes by absolute delta in
// `measure`:
// {"old":OLD,"new":NEW,"total_delta":N,"changes":[{"path":..,"old":N,"new":N,"delta":N,"status":..}]}
// with status "grown", "shrunk", "new" or "deleted". Causes, not ancestors:
// a new or deleted entry is listed once (not its contents), a changed file
// once, a directory kept in both scans only for the part of its change that
// the entries directly in it do not explain (then "old" and "new" are its
// whole sizes and "delta" that part). Equal deltas are ordered by path.
// Null when memory ran out.
[[nodiscard]] char* qd_compare_changes_json(const qd_compare* cmp, const char* old_name, const char* new_name,
                                            int32_t measure, int32_t n);

// Frees the comparison (not the placeholders, which belong to the new tree's arenas); null does nothing.
void qd_compare_free(qd_compare* cmp);
