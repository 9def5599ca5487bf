#include "export.hpp"

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "quindaro_disk.h"
#include "scanner.hpp"

namespace {

// The report texts of each scan id, built on demand and kept until the
// slot is released. Only the host's report calls for that id touch an
// element, one at a time, and the release runs while the slot is still
// claimed, so no lock is needed.
struct report_cache {
    char* tree;        // the tree document, once built
    char* top;         // the last largest-files document
    char* extensions;  // the extension document, once built
};

report_cache s_reports[QD_MAX_SCANS];

const char NO_RESULT_JSON[] = "{\"error\":\"no result\"}";
const char OUT_OF_MEMORY_JSON[] = "{\"error\":\"out of memory\"}";
const char EMPTY_ARRAY_JSON[] = "[]";

// Makes room for `extra` more text bytes; false (and the builder marked
// failed) when the buffer cannot grow.
bool reserve(json_builder* jb, uint64_t extra) {
    if (jb->failed) return false;
    if (extra <= UINT64_MAX - jb->len - 1 && jb->len + extra + 1 < jb->cap) return true;
    uint64_t cap = jb->cap;
    while (!(jb->len + extra + 1 < cap)) {
        if (cap > UINT64_MAX / 2 || extra > UINT64_MAX - jb->len - 1) {
            jb->failed = true;
            return false;
        }
        cap *= 2;
    }
    char* grown = cap <= SIZE_MAX ? static_cast<char*>(realloc(jb->buf, cap)) : nullptr;
    if (!grown) {
        jb->failed = true;
        return false;
    }
    jb->buf = grown;
    jb->cap = cap;
    return true;
}

void append_bytes(json_builder* jb, const char* bytes, uint64_t n) {
    if (!reserve(jb, n)) return;
    memcpy(jb->buf + jb->len, bytes, n);
    jb->len += n;
    jb->buf[jb->len] = '\0';
}

// Hands the finished text over, or frees it and gives null when incomplete.
char* finish(json_builder* jb) {
    if (!jb->failed) return jb->buf;
    free(jb->buf);
    return nullptr;
}

void append_u64(json_builder* jb, uint64_t value) {
    char num[32];
    qd_json_format_u64(value, num);
    jb_append(jb, num);
}

// Excluded entries are in the tree only to be shown marked: the document
// leaves them out, as if they were not there. A host never has any.
const qd_entry* shown_from(const qd_entry* entry) {
    while (entry && (entry->marks & QD_MARK_EXCLUDED)) entry = entry->next_sibling;
    return entry;
}

// {"name":...,"size":N,"files":N,"is_dir":B of one entry, left open.
void entry_head(json_builder* jb, const qd_entry* entry, const qd_arena* name_arena) {
    jb_append(jb, "{\"name\":");
    jb_append_escaped(jb, qd_tree_get_name(entry, name_arena));
    jb_append(jb, ",\"size\":");
    append_u64(jb, entry->size);
    jb_append(jb, ",\"files\":");
    append_u64(jb, entry->file_count);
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

// The slot of a valid id whose scan is done, or null.
scan_slot* done_slot(int scan_id) {
    scan_slot* slot = qd_scanner_slot(scan_id);
    return slot && slot->state.load() == QD_SCAN_DONE ? slot : nullptr;
}

report_cache* cache_of(const scan_slot* slot) { return &s_reports[slot - g_scans]; }

bool has_tree(const scan_slot* slot) { return slot->result && slot->result->root; }

}  // namespace

void qd_export_release(int32_t scan_id) {
    auto index = static_cast<uint32_t>(scan_id);
    if (index >= static_cast<uint32_t>(QD_MAX_SCANS)) return;
    report_cache* cache = &s_reports[index];
    free(cache->tree);
    free(cache->top);
    free(cache->extensions);
    *cache = report_cache{};
}

bool qd_json_start(json_builder* jb) {
    jb->buf = static_cast<char*>(malloc(QD_JSON_INITIAL_CAP));
    jb->len = 0;
    jb->cap = QD_JSON_INITIAL_CAP;
    jb->failed = false;
    if (!jb->buf) return false;
    jb->buf[0] = '\0';
    return true;
}

void jb_append(json_builder* jb, const char* text) { append_bytes(jb, text, strlen(text)); }

void jb_append_char(json_builder* jb, int c) {
    char byte = static_cast<char>(c & 0xFF);
    append_bytes(jb, &byte, 1);
}

void jb_append_escaped(json_builder* jb, const char* text) {
    jb_append_char(jb, '"');
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        // A run of bytes that pass unchanged is copied at once; the text and
        // the buffer's final size are those of appending them one by one.
        const unsigned char* run = p;
        while (*p >= 0x20 && *p != '"' && *p != '\\') p++;
        if (p != run) append_bytes(jb, reinterpret_cast<const char*>(run), static_cast<uint64_t>(p - run));
        if (!*p) break;
        unsigned char c = *p;
        switch (c) {
            case '"': jb_append(jb, "\\\""); break;
            case '\\': jb_append(jb, "\\\\"); break;
            case '\n': jb_append(jb, "\\n"); break;
            case '\r': jb_append(jb, "\\r"); break;
            case '\t': jb_append(jb, "\\t"); break;
            default: {  // every other control byte: backslash, u, four lowercase hex digits
                constexpr char digits[] = "0123456789abcdef";
                char hex[8] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15], '\0'};
                jb_append(jb, hex);
            }
        }
    }
    jb_append_char(jb, '"');
}

void qd_json_format_u64(uint64_t value, char* out) {
    auto r = std::to_chars(out, out + 20, value);
    *r.ptr = '\0';
}

void qd_json_format_fixed1(double value, char* out, int size) {
    if (size <= 0) return;
    auto r = std::to_chars(out, out + size - 1, value, std::chars_format::fixed, 1);
    *(r.ec == std::errc{} ? r.ptr : out) = '\0';
}

char* qd_export_tree_json(const qd_scan_result* result) {
    json_builder jb;
    if (!qd_json_start(&jb)) return nullptr;
    const qd_entry* root = result->root;
    char time[64];
    qd_json_format_fixed1(result->scan_time_ms, time, sizeof time);
    jb_append(&jb, "{\"path\":");
    jb_append_escaped(&jb, qd_tree_get_name(root, result->name_arena));
    jb_append(&jb, ",\"total_size\":");
    append_u64(&jb, result->total_size);
    jb_append(&jb, ",\"total_files\":");
    append_u64(&jb, result->total_files);
    jb_append(&jb, ",\"total_dirs\":");
    append_u64(&jb, result->total_dirs);
    jb_append(&jb, ",\"scan_time_ms\":");
    jb_append(&jb, time);
    children_to_json(&jb, root, result->name_arena);
    jb_append_char(&jb, '}');
    return finish(&jb);
}

char* qd_export_extensions_json(const qd_scan_result* result) {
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
        append_u64(&jb, rows[i].total_size);
        jb_append(&jb, ",\"count\":");
        append_u64(&jb, rows[i].count);
        jb_append_char(&jb, '}');
    }
    jb_append_char(&jb, ']');
    qd_extension_breakdown_free(rows, count);
    return finish(&jb);
}

char* qd_export_top_files_json(const qd_scan_result* result, int32_t n) {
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
        jb_append_escaped(&jb, whole ? whole : "");
        jb_append(&jb, ",\"size\":");
        append_u64(&jb, files[i]->size);
        jb_append_char(&jb, '}');
    }
    jb_append_char(&jb, ']');
    free(path);
    free(files);
    char* text = finish(&jb);
    return text ? text : qd_text_copy(EMPTY_ARRAY_JSON);
}

extern "C" {

QD_API int disk_scan(const char* path, int max_depth, int follow_symlinks) noexcept {
    qd_scan_options options{path, max_depth, follow_symlinks != 0, true};
    return qd_scanner_scan_async(&options);
}

QD_API int disk_scan_status(int scan_id) noexcept {
    return qd_scanner_get_state(scan_id);
}

QD_API void disk_scan_cancel(int scan_id) noexcept {
    qd_scanner_cancel(scan_id);
}

QD_API void disk_free(int scan_id) noexcept {
    qd_scanner_free(scan_id);
}

QD_API const char* disk_scan_result(int scan_id) noexcept {
    scan_slot* slot = done_slot(scan_id);
    if (!slot) return nullptr;
    report_cache* cache = cache_of(slot);
    if (cache->tree) return cache->tree;
    if (!has_tree(slot)) {
        cache->tree = qd_text_copy(NO_RESULT_JSON);
        return cache->tree;
    }
    qd_sort_tree(slot->result->root, slot->result->name_arena, QD_SORT_SIZE_DESC);
    char* text = qd_export_tree_json(slot->result);
    cache->tree = text ? text : qd_text_copy(OUT_OF_MEMORY_JSON);
    return cache->tree;
}

QD_API const char* disk_get_top(int scan_id, int n) noexcept {
    scan_slot* slot = done_slot(scan_id);
    if (!slot) return nullptr;
    report_cache* cache = cache_of(slot);
    free(cache->top);
    cache->top = qd_export_top_files_json(slot->result, n);
    return cache->top;
}

QD_API const char* disk_get_extensions(int scan_id) noexcept {
    scan_slot* slot = done_slot(scan_id);
    if (!slot) return nullptr;
    report_cache* cache = cache_of(slot);
    if (cache->extensions) return cache->extensions;
    char* text = has_tree(slot) ? qd_export_extensions_json(slot->result) : nullptr;
    cache->extensions = text ? text : qd_text_copy(EMPTY_ARRAY_JSON);
    return cache->extensions;
}

}  // extern "C"
