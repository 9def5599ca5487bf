/*
 * Builds the summary as one JSON object, from totals the result already holds plus one count taken
 * by walking the tree. The appends are not checked one by one; running out of memory shows as a
 * null from the start or the finish.
 */
#include "formats/summary.hpp"

#include "engine/json.hpp"

namespace {

// `member` brings its own comma, quotes and colon, so the order of the calls is the order of the
// document.
void append_count(json_builder* jb, const char* member, uint64_t value) {
    jb_append(jb, member);
    qd_json_append_u64(jb, value);
}

}  // namespace

uint64_t qd_summary_unread_dirs(const qd_scan_result* result) {
    uint64_t count = 0;
    if (!result || !result->root) return 0;
    for (const qd_entry* e = result->root; e; e = qd_tree_next(result->root, e))
        if (e->marks & QD_MARK_NOT_READ) count++;
    return count;
}

char* qd_summary_document(const qd_scan_result* result) {
    json_builder jb;
    if (!qd_json_start(&jb)) return nullptr;
    char num[32];
    jb_append(&jb, "{\"path\":");
    jb_append_escaped(&jb, qd_tree_get_name(result->root, result->name_arena));
    append_count(&jb, ",\"total_size\":", result->total_size);
    append_count(&jb, ",\"total_files\":", result->total_files);
    append_count(&jb, ",\"total_dirs\":", result->total_dirs);
    jb_append(&jb, ",\"scan_time_ms\":");
    qd_json_format_fixed1(result->scan_time_ms, num, sizeof num);
    jb_append(&jb, num);
    append_count(&jb, ",\"disk_usage\":", result->total_disk_usage);
    append_count(&jb, ",\"read_errors\":", result->read_errors);
    // Taken once, because it walks the tree; at zero both members are left out.
    uint64_t unread = qd_summary_unread_dirs(result);
    if (unread > 0) {
        jb_append(&jb, ",\"partial\":true");
        append_count(&jb, ",\"unread_dirs\":", unread);
    }
    jb_append_char(&jb, '}');
    return qd_json_finish(&jb);
}
