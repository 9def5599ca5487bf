/*
 * Sums a scanned tree, copies the root's totals into the result record, and selects which size of
 * an entry to report.
 */
#include "usage.hpp"

#include <cstdlib>

// Placeholder until hard-link accounting lands: sums the tree, no excess.
bool qd_usage_finish(qd_scan_result* result) {
    qd_entry* root = result->root;
    if (!root) return true;
    // Must run before the copies below, which read the root's totals.
    qd_tree_accumulate_sizes(root);
    result->total_size = root->size;
    result->total_files = root->file_count;
    result->total_dirs = root->dir_count;
    result->total_disk_usage = root->disk_usage;
    result->read_errors = result->error_count;
    return true;
}

uint64_t qd_usage_size(const qd_scan_result* result, const qd_entry* entry, int32_t measure) {
    (void)result;
    // Any measure other than QD_MEASURE_APPARENT selects disk usage.
    return measure == QD_MEASURE_APPARENT ? entry->size : entry->disk_usage;
}
