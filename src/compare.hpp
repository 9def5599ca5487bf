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

#include "tree.hpp"

enum : int32_t {
    QD_CHANGE_NONE = 0,     // in both, same size in the measure asked for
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

// Frees the comparison (not the placeholders, which belong to the new tree's arenas); null does nothing.
void qd_compare_free(qd_compare* cmp);
