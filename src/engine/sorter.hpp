// Ordering of a finished tree, selection of the largest files, and the
// breakdown of space by file-name extension: the one owner of these numbers
// for every view (the library's documents, the program's reports, the
// browser's lists, the treemap page).
//
// Ordering rewrites child links in place: no other thread may read or write
// the same tree while it runs. Selection and breakdown only read the tree and
// may run on several threads at once, but never during an ordering of it.
#pragma once

#include <cstdint>

#include "engine/tree.hpp"
#include "engine/usage.hpp"

// How the selection and the breakdown count the files of a subtree.
// Excluded entries never count; a directory is never a candidate.
struct qd_file_rule {
    const qd_scan_result* result;  // the tree's record: its list of linked names (for inode_once)
    int32_t measure;               // QD_MEASURE_APPARENT: `size`; QD_MEASURE_DISK: `disk_usage`
    bool inode_once;               // a hard-linked inode counts once: by its name first in path
                                   // order among those in the subtree that count
    bool ties_by_name;             // extension rows of equal totals by extension, byte order
    // Files a view leaves out (such as placeholders of deleted entries);
    // null: none. Called on the caller's thread.
    bool (*skip)(const qd_entry* file, void* ctx);
    void* skip_ctx;
};

// The library's documents: apparent sizes, every name counted.
[[nodiscard]] inline qd_file_rule qd_file_rule_documents(const qd_scan_result* result) {
    return qd_file_rule{result, QD_MEASURE_APPARENT, false, false, nullptr, nullptr};
}

// The views that show a measure as the browser's header does: each inode
// once, rows of equal totals by name.
[[nodiscard]] inline qd_file_rule qd_file_rule_views(const qd_scan_result* result, int32_t measure) {
    return qd_file_rule{result, measure, true, true, nullptr, nullptr};
}

// A file's size in the rule's measure.
[[nodiscard]] inline uint64_t qd_file_rule_size(const qd_file_rule* rule, const qd_entry* file) {
    return rule->measure == QD_MEASURE_DISK ? file->disk_usage : file->size;
}

enum : int32_t {
    QD_SORT_SIZE_DESC = 0,
    QD_SORT_NAME = 1,
    QD_SORT_FILES_DESC = 2,
    QD_SORT_SIZE_ASC = 3,
    QD_SORT_DISK_DESC = 4,      // disk usage, largest first, equal ones by name (needs the result: see below)
    QD_SORT_APPARENT_DESC = 5,  // apparent size each inode once, largest first, equal ones by name
};

// One row of the extension breakdown.
struct qd_ext_info {
    char* ext;            // the extension, dot included, owned by the row
    uint64_t total_size;  // in the measure it was counted in
    uint64_t count;
    uint64_t apparent = 0;  // the same files' apparent bytes
    uint64_t disk = 0;      // and their allocated bytes
};

// Orders every child list of the subtree by `mode`; other modes leave each
// list in some order. Equal children end in no defined order.
void qd_sort_tree(qd_entry* entry, const qd_arena* name_arena, int32_t mode);

// Orders the entry's own child list.
void qd_sort_children(qd_entry* entry, const qd_arena* name_arena, int32_t mode);

// Orders the entry's own child list by `mode`, any of the modes above (the
// modes QD_SORT_DISK_DESC and QD_SORT_APPARENT_DESC need the result's link
// accounting): stable, in place, without allocating, so it cannot fail.
void qd_sort_children_of(const qd_scan_result* result, qd_entry* entry, int32_t mode);

// The `n` largest files of the subtree counted by `rule`, largest first, as
// a malloc'd array the caller frees (null when n <= 0 or memory ran out:
// never a partial selection); their number goes to `*count`. `n` is cut to
// the number of files before the selection is allocated, so any n at or
// above it gives every file. Among equal sizes the files met first in the
// tree's current order stay in.
[[nodiscard]] qd_entry** qd_largest_files(const qd_entry* root, int32_t n, const qd_file_rule* rule, int32_t* count);

// One row per extension of the files of the subtree counted by `rule`,
// largest total first, in `*rows` (a malloc'd array released with
// qd_extension_breakdown_free; null when there are none) and their number in
// `*count`. False (nothing handed out) when memory ran out.
[[nodiscard]] bool qd_extension_table(const qd_entry* root, const qd_file_rule* rule, qd_ext_info** rows,
                                      int32_t* count);

// The extension of a name: from its last dot (included), unless that dot is
// the first byte; null when there is none.
[[nodiscard]] const char* qd_extension_of(const char* name);

// Frees every row's text and the array; null does nothing.
void qd_extension_breakdown_free(qd_ext_info* rows, int32_t count);
