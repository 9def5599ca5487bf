#include "engine/documents.hpp"

#include <cstdlib>

#include "engine/json.hpp"
#include "engine/platform.hpp"
#include "engine/sorter.hpp"

namespace {

const char EMPTY_ARRAY_JSON[] = "[]";

// Excluded entries are in the tree only to be shown marked, and symbolic
// links count in no sum the document gives: it leaves both out, as if they
// were not there.
bool shown(const qd_entry* entry) { return !(entry->marks & QD_MARK_EXCLUDED) && !qd_tree_is_symlink(entry); }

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
        const qd_entry* first = e->is_dir ? shown_from(e->first_child) : nullptr;
        if (first) {
            jb_append(jb, ",\"children\":[");
            e = first;
            continue;
        }
        jb_append_char(jb, '}');
        // Close every list that ends here, up to the next entry to write.
        for (;;) {
            const qd_entry* next = shown_from(e->next_sibling);
            if (next) {
                jb_append_char(jb, ',');
                e = next;
                break;
            }
            e = e->parent;
            jb_append_char(jb, ']');
            if (e == top) return;
            jb_append_char(jb, '}');
        }
    }
}

}  // namespace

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
    qd_ext_info* rows = qd_extension_breakdown(result->root, result->name_arena, &count);
    json_builder jb;
    if (!qd_json_start(&jb)) {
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
    if (!result || !result->root) return qd_text_copy(EMPTY_ARRAY_JSON);
    int32_t count = 0;
    qd_entry** files = qd_top_files(result->root, n, &count);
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
