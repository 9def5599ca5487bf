// Ordering of a finished tree, selection of the largest files, and the
// breakdown of space by file-name extension.
//
// Ordering rewrites child links in place: no other thread may read or write
// the same tree while it runs. Selection and breakdown only read the tree and
// may run on several threads at once, but never during an ordering of it.
#pragma once

#include <cstdint>

#include "engine/tree.hpp"

enum : int32_t {
    QD_SORT_SIZE_DESC = 0,
    QD_SORT_NAME = 1,
    QD_SORT_FILES_DESC = 2,
    QD_SORT_SIZE_ASC = 3,
};

// One row of the extension breakdown.
struct qd_ext_info {
    char* ext;  // the extension, dot included, owned by the row
    uint64_t total_size;
    uint64_t count;
};

// Orders every child list of the subtree by `mode`; other modes leave each
// list in some order. Equal children end in no defined order.
void qd_sort_tree(qd_entry* entry, const qd_arena* name_arena, int32_t mode);

// Orders the entry's own child list.
void qd_sort_children(qd_entry* entry, const qd_arena* name_arena, int32_t mode);

// The `n` largest files of the subtree, largest first, as a malloc'd array
// the caller frees (null when n <= 0 or the array cannot be had); their
// number goes to `*count`. `n` is cut to the number of files before anything
// is allocated, so any n at or above it gives every file.
[[nodiscard]] qd_entry** qd_top_files(qd_entry* root, int32_t n, int32_t* count);

// One row per extension of the files of the subtree, largest total first, as
// a malloc'd array released with qd_extension_breakdown_free; the number of
// rows goes to `*count`. Null with a count of 0 when there are none.
[[nodiscard]] qd_ext_info* qd_extension_breakdown(qd_entry* root, const qd_arena* name_arena, int32_t* count);

// Frees every row's text and the array; null does nothing.
void qd_extension_breakdown_free(qd_ext_info* rows, int32_t count);
