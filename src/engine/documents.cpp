/*
 * Writes a scan result as JSON texts in two families: the qd_document_* calls, which leave hidden
 * entries out of the tree, and the qd_report_* calls, which show them with marks and give sizes in
 * both measures. Each text is built front to back in one json_builder, from qd_json_start to
 * qd_json_finish, so the order of the appends is the order of the members. The helpers write
 * fragments that begin with their own comma or leave a brace open, and so depend on what the
 * caller wrote before and writes after. Both tree writers walk by sibling and parent links instead
 * of recursing.
 */
#include "engine/documents.hpp"

#include <cstdlib>
#include <cstring>

#include "engine/json.hpp"
#include "engine/platform.hpp"
#include "engine/sorter.hpp"

namespace {

// Handed out only as a copy made by qd_text_copy, because the caller receives a heap text of its
// own.
const char EMPTY_ARRAY_JSON[] = "[]";

// Excluded entries are in the tree only to be shown marked, and symbolic
// links count in no sum the document gives: it leaves both out, as if they
// were not there.
bool shown(const qd_entry* entry) { return !(entry->marks & QD_MARK_EXCLUDED) && !qd_tree_is_symlink(entry); }

// The first shown entry from `entry` on, itself included, or null when the rest of the list is
// hidden. Both walking steps of children_to_json go through it, so commas are written only between
// shown entries.
const qd_entry* shown_from(const qd_entry* entry) {
    while (entry && !shown(entry)) entry = entry->next_sibling;
    return entry;
}

// {"name":...,"size":N,"files":N,"is_dir":B of one entry, left open.
void entry_head(json_builder* jb, const qd_entry* entry, const qd_arena* name_arena) {
    jb_append(jb, "{\"name\":");
    jb_append_escaped(jb, qd_tree_get_name(entry, name_arena));
    jb_append(jb, ",\"size\":");
    qd_json_append_u64(jb, entry->size);
    jb_append(jb, ",\"files\":");
    qd_json_append_u64(jb, entry->file_count);
    jb_append(jb, entry->is_dir ? ",\"is_dir\":true" : ",\"is_dir\":false");
}

// Writes ,"children":[...] with every shown entry below `top`, each list in
// its order; nothing when `top` shows no children. The walk follows the
// parent links, so a tree of any depth costs no stack.
void children_to_json(json_builder* jb, const qd_entry* top, const qd_arena* name_arena) {
    const qd_entry* e = shown_from(top->first_child);
    if (!e) return;
    jb_append(jb, ",\"children\":[");
    for (;;) {
        entry_head(jb, e, name_arena);
        // A directory whose children are all hidden counts as having none: it gets no "children"
        // member and is closed at once.
        const qd_entry* first = e->is_dir ? shown_from(e->first_child) : nullptr;
        if (first) {
            jb_append(jb, ",\"children\":[");
            e = first;
            continue;
        }
        jb_append_char(jb, '}');
        // Close every list that ends here, up to the next entry to write.
        for (;;) {
            // For a directory `a` holding `x`, followed by `b`, the walk writes
            // {a,"children":[{x}]},{b}]. After `x` no sibling is left, so it climbs to `a`, closes
            // the list and the object, then finds `b` and goes on there.
            const qd_entry* next = shown_from(e->next_sibling);
            if (next) {
                jb_append_char(jb, ',');
                e = next;
                break;
            }
            e = e->parent;
            jb_append_char(jb, ']');
            // The test comes before the brace is written: the object of `top` was opened by the
            // caller, who closes it.
            if (e == top) return;
            jb_append_char(jb, '}');
        }
    }
}

}  // namespace

// The root's object has other members than the entries below it, so it is written here and
// children_to_json adds only the list, before the closing brace.
char* qd_document_tree(const qd_scan_result* result) {
    json_builder jb;
    if (!qd_json_start(&jb)) return nullptr;
    const qd_entry* root = result->root;
    char time[64];
    qd_json_format_fixed1(result->scan_time_ms, time, sizeof time);
    jb_append(&jb, "{\"path\":");
    jb_append_escaped(&jb, qd_tree_get_name(root, result->name_arena));
    jb_append(&jb, ",\"total_size\":");
    qd_json_append_u64(&jb, result->total_size);
    jb_append(&jb, ",\"total_files\":");
    qd_json_append_u64(&jb, result->total_files);
    jb_append(&jb, ",\"total_dirs\":");
    qd_json_append_u64(&jb, result->total_dirs);
    jb_append(&jb, ",\"scan_time_ms\":");
    jb_append(&jb, time);
    children_to_json(&jb, root, result->name_arena);
    jb_append_char(&jb, '}');
    return qd_json_finish(&jb);
}

char* qd_document_extensions(const qd_scan_result* result) {
    int32_t count = 0;
    qd_ext_info* rows = nullptr;
    qd_file_rule rule = qd_file_rule_documents(result);
    if (!qd_extension_table(result->root, &rule, &rows, &count)) return nullptr;
    json_builder jb;
    if (!qd_json_start(&jb)) {
        // The rows belong to this function from the moment the table succeeds, so each way out
        // after that has to free them.
        qd_extension_breakdown_free(rows, count);
        return nullptr;
    }
    jb_append_char(&jb, '[');
    for (int32_t i = 0; i < count; i++) {
        if (i > 0) jb_append_char(&jb, ',');
        jb_append(&jb, "{\"ext\":");
        jb_append_escaped(&jb, rows[i].ext);
        jb_append(&jb, ",\"total_size\":");
        qd_json_append_u64(&jb, rows[i].total_size);
        jb_append(&jb, ",\"count\":");
        qd_json_append_u64(&jb, rows[i].count);
        jb_append_char(&jb, '}');
    }
    jb_append_char(&jb, ']');
    qd_extension_breakdown_free(rows, count);
    return qd_json_finish(&jb);
}

char* qd_document_top_files(const qd_scan_result* result, int32_t n) {
    // An absent result or root gives the text of an empty array, where the qd_report_* calls
    // return null.
    if (!result || !result->root) return qd_text_copy(EMPTY_ARRAY_JSON);
    int32_t count = 0;
    qd_file_rule rule = qd_file_rule_documents(result);
    qd_entry** files = qd_largest_files(result->root, n, &rule, &count);
    json_builder jb;
    if (!qd_json_start(&jb)) {
        free(files);
        return qd_text_copy(EMPTY_ARRAY_JSON);
    }
    // One buffer, grown to the longest path, serves every object: each path
    // is written whole, however deep the file lies.
    char* path = nullptr;
    size_t path_cap = 0;
    jb_append_char(&jb, '[');
    for (int32_t i = 0; i < count; i++) {
        if (i > 0) jb_append_char(&jb, ',');
        jb_append(&jb, "{\"path\":");
        const char* whole = qd_tree_get_full_path(files[i], result->name_arena, &path, &path_cap);
        if (!whole) qd_json_fail(&jb);  // a path left out would name no file
        // The builder is already marked as failed when `whole` is null; the empty string only
        // keeps a null pointer out of the append.
        jb_append_escaped(&jb, whole ? whole : "");
        jb_append(&jb, ",\"size\":");
        qd_json_append_u64(&jb, files[i]->size);
        jb_append_char(&jb, '}');
    }
    jb_append_char(&jb, ']');
    free(path);
    free(files);
    char* text = qd_json_finish(&jb);
    return text ? text : qd_text_copy(EMPTY_ARRAY_JSON);
}

// --- the program's reports ---------------------------------------------------

namespace {

// Any value other than QD_MEASURE_APPARENT means disk usage, here and in sort_mode_of, so the
// measure named in a report is the one its children are sorted by.
const char* measure_name(int32_t measure) { return measure == QD_MEASURE_APPARENT ? "apparent size" : "disk usage"; }

// `member` carries its own punctuation, as in ,"size": with the leading comma, and is written
// unescaped. It has to be a literal that fits right after the previous member.
void append_member(json_builder* jb, const char* member, uint64_t value) {
    jb_append(jb, member);
    qd_json_append_u64(jb, value);
}

// An excluded entry is counted nowhere, so it shows no size.
uint64_t shown_size(const qd_scan_result* r, const qd_entry* e, int32_t measure) {
    return (e->marks & QD_MARK_EXCLUDED) ? 0 : qd_usage_size(r, e, measure);
}

// {"name":..,"size":N,"disk_usage":N,"files":N,"dirs":N,"is_dir":B,"marks":[..], left open.
void report_entry_head(json_builder* jb, const qd_scan_result* r, const qd_entry* e) {
    jb_append(jb, "{\"name\":");
    jb_append_escaped(jb, qd_tree_get_name(e, r->name_arena));
    append_member(jb, ",\"size\":", shown_size(r, e, QD_MEASURE_APPARENT));
    append_member(jb, ",\"disk_usage\":", shown_size(r, e, QD_MEASURE_DISK));
    append_member(jb, ",\"files\":", e->file_count);
    append_member(jb, ",\"dirs\":", e->dir_count);
    // Both texts end in "marks": so the array from qd_report_append_marks must follow directly.
    jb_append(jb, e->is_dir ? ",\"is_dir\":true,\"marks\":" : ",\"is_dir\":false,\"marks\":");
    qd_report_append_marks(jb, e->marks, qd_tree_is_symlink(e));
}

int32_t sort_mode_of(int32_t measure) {
    return measure == QD_MEASURE_APPARENT ? QD_SORT_APPARENT_DESC : QD_SORT_DISK_DESC;
}

// The entry and every entry below it down to `depth` levels below `top`
// (negative: all; 0: `top` alone), each list ordered by the measure as it is entered. Follows the
// parent links: no stack, whatever the depth.
void write_tree(json_builder* jb, qd_scan_result* r, qd_entry* top, int32_t measure, int32_t depth) {
    int32_t mode = sort_mode_of(measure);
    qd_entry* e = top;
    int32_t level = 0;
    for (;;) {
        report_entry_head(jb, r, e);
        // `level` is 0 at `top`. With `depth` 1 the root is entered (0 < 1) and its children are
        // written but not entered (1 < 1 fails). A directory cut off this way has no "children"
        // member, just like an empty one, though its sums are still written.
        bool enter = e->is_dir && e->first_child && (depth < 0 || level < depth);
        if (enter) {
            // Sorting comes before `first_child` is read, because it reorders the list in place
            // and another entry may then be first.
            qd_sort_children_of(r, e, mode);
            jb_append(jb, ",\"children\":[");
            e = e->first_child;
            level++;
            continue;
        }
        jb_append_char(jb, '}');
        for (;;) {
            // Tested before the sibling link, so the walk never leaves the subtree of `top`. With
            // `depth` 0 it ends here right after the one object.
            if (e == top) return;
            if (e->next_sibling) {
                jb_append_char(jb, ',');
                e = e->next_sibling;
                break;
            }
            e = e->parent;
            level--;
            // Closes the list and the parent's object together, `top` included, so the caller adds
            // no brace for the tree; children_to_json differs in this.
            jb_append(jb, "]}");
        }
    }
}

// Pairs an error number with the full path of its directory, so the list can be sorted by path.
// Each `path` is a heap block of its own, freed at the end of write_errors.
struct named_error {
    char* path;
    int32_t err;
};

// Plain byte order, independent of the locale. Entries with equal paths may come out in either
// order, as qsort is not stable.
int by_path(const void* a, const void* b) {
    return strcmp(static_cast<const named_error*>(a)->path, static_cast<const named_error*>(b)->path);
}

// "errors":[{"path":..,"errno":N,"error":".."},...] ordered by path; false
// when memory ran out.
bool write_errors(json_builder* jb, const qd_scan_result* r) {
    uint64_t n = r->error_count;
    // calloc may return null for zero items, which would look like a lack of memory, so at least
    // one is requested. The zeroed paths also let the cleanup free entries that were never filled.
    auto* list = static_cast<named_error*>(calloc(n ? n : 1, sizeof(named_error)));
    bool ok = list != nullptr;
    for (uint64_t i = 0; ok && i < n; i++) {
        // The capacity starts at 0 for each entry because each path needs its own buffer: all of
        // them must live until the list is sorted and written.
        size_t cap = 0;
        list[i].err = r->errors[i].err;
        ok = qd_tree_get_full_path(r->errors[i].dir, r->name_arena, &list[i].path, &cap) != nullptr;
    }
    // Nothing is appended until every path has been built. On failure the "errors" member is
    // missing altogether, and the caller marks the builder as failed.
    if (ok) {
        qsort(list, n, sizeof(named_error), by_path);
        jb_append(jb, ",\"errors\":[");
        for (uint64_t i = 0; i < n; i++) {
            if (i > 0) jb_append_char(jb, ',');
            jb_append(jb, "{\"path\":");
            jb_append_escaped(jb, list[i].path);
            append_member(jb, ",\"errno\":", static_cast<uint64_t>(list[i].err));
            jb_append(jb, ",\"error\":");
            // The C library's own text, whatever the process's locale.
            const char* text = strerrordesc_np(list[i].err);
            jb_append_escaped(jb, text ? text : "Unknown error");
            jb_append_char(jb, '}');
        }
        jb_append_char(jb, ']');
    }
    for (uint64_t i = 0; list && i < n; i++) free(list[i].path);
    free(list);
    return ok;
}

void write_totals(json_builder* jb, const qd_scan_result* r) {
    char time[64];
    qd_json_format_fixed1(r->scan_time_ms, time, sizeof time);
    // Apparent bytes each inode once, as every size of these reports.
    append_member(jb, ",\"total_size\":", qd_usage_size(r, r->root, QD_MEASURE_APPARENT));
    append_member(jb, ",\"total_files\":", r->total_files);
    append_member(jb, ",\"total_dirs\":", r->total_dirs);
    jb_append(jb, ",\"scan_time_ms\":");
    jb_append(jb, time);
    append_member(jb, ",\"disk_usage\":", r->total_disk_usage);
    append_member(jb, ",\"read_errors\":", r->read_errors);
    // Directories left unread at the reading depth limit: the totals are partial.
    uint64_t unread = 0;
    // Visits the whole tree, so writing the totals takes time in proportion to the number of
    // entries, even for the summary.
    for (const qd_entry* e = r->root; e; e = qd_tree_next(r->root, e))
        if (e->marks & QD_MARK_NOT_READ) unread++;
    // Both members appear only when something was left unread; a report without "partial" had no
    // entry with that mark.
    if (unread > 0) {
        jb_append(jb, ",\"partial\":true");
        append_member(jb, ",\"unread_dirs\":", unread);
    }
}

}  // namespace

void qd_report_append_marks(json_builder* jb, uint16_t marks, bool symlink) {
    static const struct {
        uint16_t bit;
        const char* name;
    } names[] = {{QD_MARK_READ_ERROR, "read_error"}, {QD_MARK_OTHER_FS, "other_fs"},   {QD_MARK_PSEUDO_FS, "pseudo_fs"},
                 {QD_MARK_EXCLUDED, "excluded"},     {QD_MARK_HARD_LINK, "hard_link"}, {QD_MARK_MOUNT, "mount"},
                 {QD_MARK_NOT_READ, "not_read"}};
    jb_append_char(jb, '[');
    // `first` is shared by the loop and the symlink case, so the comma is right even when the link
    // name stands alone. Names follow the order of the table, not of the bits: excluded plus
    // read_error gives ["read_error","excluded"].
    bool first = true;
    for (const auto& m : names) {
        if (!(marks & m.bit)) continue;
        if (!first) jb_append_char(jb, ',');
        jb_append_char(jb, '"');
        jb_append(jb, m.name);
        jb_append_char(jb, '"');
        first = false;
    }
    // The bit a kept link carries means a mount on a directory: the caller says which.
    if (symlink) jb_append(jb, first ? "\"symlink\"" : ",\"symlink\"");
    jb_append_char(jb, ']');
}

char* qd_report_tree(qd_scan_result* result, int32_t measure, int32_t depth) {
    // Here 0 and negative depths both mean every level, while the call below takes 0 as the root
    // alone. So 0 becomes -1 and 3 stays 3.
    return qd_report_tree_to_depth(result, measure, depth > 0 ? depth : -1);
}

char* qd_report_tree_to_depth(qd_scan_result* result, int32_t measure, int32_t depth) {
    if (!result || !result->root) return nullptr;
    json_builder jb;
    if (!qd_json_start(&jb)) return nullptr;
    jb_append(&jb, "{\"path\":");
    jb_append_escaped(&jb, qd_tree_get_name(result->root, result->name_arena));
    jb_append(&jb, ",\"measure\":\"");
    jb_append(&jb, measure_name(measure));
    jb_append_char(&jb, '"');
    write_totals(&jb, result);
    // Writing goes on after a failure; the mark on the builder records that the text is not whole.
    if (!write_errors(&jb, result)) qd_json_fail(&jb);
    jb_append(&jb, ",\"tree\":");
    write_tree(&jb, result, result->root, measure, depth);
    jb_append_char(&jb, '}');
    return qd_json_finish(&jb);
}

char* qd_report_top(const qd_scan_result* result, int32_t measure, int32_t n) {
    if (!result || !result->root) return nullptr;
    qd_file_rule rule = qd_file_rule_views(result, measure);
    int32_t count = 0;
    // An `n` of 0 or less skips the search and gives an empty array, unlike qd_report_extensions,
    // where it means every row. The next check therefore takes a null list as a failure only when
    // `n` is positive.
    qd_entry** files = n > 0 ? qd_largest_files(result->root, n, &rule, &count) : nullptr;
    if (n > 0 && !files) return nullptr;
    json_builder jb;
    if (!qd_json_start(&jb)) {
        free(files);
        return nullptr;
    }
    // The same buffer is passed in for every file and grows when a longer path needs it, so it is
    // freed once, after the loop.
    char* path = nullptr;
    size_t path_cap = 0;
    jb_append_char(&jb, '[');
    for (int32_t i = 0; i < count; i++) {
        if (i > 0) jb_append_char(&jb, ',');
        jb_append(&jb, "{\"path\":");
        const char* whole = qd_tree_get_full_path(files[i], result->name_arena, &path, &path_cap);
        if (!whole) qd_json_fail(&jb);
        jb_append_escaped(&jb, whole ? whole : "");
        append_member(&jb, ",\"size\":", files[i]->size);
        append_member(&jb, ",\"disk_usage\":", files[i]->disk_usage);
        jb_append(&jb, ",\"marks\":");
        qd_report_append_marks(&jb, files[i]->marks, false);
        jb_append_char(&jb, '}');
    }
    jb_append_char(&jb, ']');
    free(path);
    free(files);
    return qd_json_finish(&jb);
}

char* qd_report_extensions(const qd_scan_result* result, int32_t measure, int32_t n) {
    if (!result || !result->root) return nullptr;
    qd_file_rule rule = qd_file_rule_views(result, measure);
    qd_ext_info* rows = nullptr;
    int32_t count = 0;
    if (!qd_extension_table(result->root, &rule, &rows, &count)) return nullptr;
    // With 4 rows, an `n` of 10 or of 0 shows all 4 and an `n` of 3 shows the first 3.
    int32_t shown = n > 0 && n < count ? n : count;
    json_builder jb;
    if (!qd_json_start(&jb)) {
        qd_extension_breakdown_free(rows, count);
        return nullptr;
    }
    jb_append_char(&jb, '[');
    for (int32_t i = 0; i < shown; i++) {
        if (i > 0) jb_append_char(&jb, ',');
        jb_append(&jb, "{\"ext\":");
        jb_append_escaped(&jb, rows[i].ext);
        append_member(&jb, ",\"size\":", rows[i].apparent);
        append_member(&jb, ",\"disk_usage\":", rows[i].disk);
        append_member(&jb, ",\"count\":", rows[i].count);
        jb_append_char(&jb, '}');
    }
    jb_append_char(&jb, ']');
    // Takes the full `count`, not `shown`, since the rows that were not written must be released
    // too.
    qd_extension_breakdown_free(rows, count);
    return qd_json_finish(&jb);
}

char* qd_report_summary(const qd_scan_result* result) {
    if (!result || !result->root) return nullptr;
    json_builder jb;
    if (!qd_json_start(&jb)) return nullptr;
    jb_append(&jb, "{\"path\":");
    jb_append_escaped(&jb, qd_tree_get_name(result->root, result->name_arena));
    // Starts with a comma and so relies on the "path" member just written. The summary has the
    // same totals as the tree report, without the measure, the errors or the tree.
    write_totals(&jb, result);
    jb_append_char(&jb, '}');
    return qd_json_finish(&jb);
}
