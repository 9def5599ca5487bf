// The exported calls: argument checks, ids, and the report texts a host is
// handed. Every document is built by the engine; this file only decides
// which one an id gets and keeps it until the next call or the free.
#include <cstdlib>

#include "engine/documents.hpp"
#include "engine/scanner.hpp"
#include "engine/sorter.hpp"
#include "quindaro_disk.h"

namespace {

const char NO_RESULT_JSON[] = "{\"error\":\"no result\"}";
const char OUT_OF_MEMORY_JSON[] = "{\"error\":\"out of memory\"}";
const char EMPTY_ARRAY_JSON[] = "[]";

// The slot of a valid id whose scan is done, or null.
scan_slot* done_slot(int scan_id) {
    scan_slot* slot = qd_scanner_slot(scan_id);
    return slot && slot->state.load() == QD_SCAN_DONE ? slot : nullptr;
}

bool has_tree(const scan_slot* slot) { return slot->result && slot->result->root; }

// Keeps `text` as the slot's report `which`, or, when there is none, a copy
// of `fallback`; where not even that copy can be had, the host gets the
// fallback itself (kept nowhere, so the next call tries again) and never null.
const char* keep(scan_slot* slot, int32_t which, char* text, const char* fallback) {
    slot->report_texts[which] = text ? text : qd_text_copy(fallback);
    return slot->report_texts[which] ? slot->report_texts[which] : fallback;
}

}  // namespace

extern "C" {

QD_API int disk_scan(const char* path, int max_depth, int follow_symlinks) noexcept {
    qd_scan_options options{path, max_depth, follow_symlinks != 0, true};
    return qd_scanner_scan_async(&options);
}

QD_API int disk_scan_status(int scan_id) noexcept { return qd_scanner_get_state(scan_id); }

QD_API void disk_scan_cancel(int scan_id) noexcept { qd_scanner_cancel(scan_id); }

QD_API void disk_free(int scan_id) noexcept { qd_scanner_free(scan_id); }

QD_API const char* disk_scan_result(int scan_id) noexcept {
    scan_slot* slot = done_slot(scan_id);
    if (!slot) return nullptr;
    char** texts = slot->report_texts;
    if (texts[QD_REPORT_TREE]) return texts[QD_REPORT_TREE];
    if (!has_tree(slot)) return keep(slot, QD_REPORT_TREE, nullptr, NO_RESULT_JSON);
    qd_sort_tree(slot->result->root, slot->result->name_arena, QD_SORT_SIZE_DESC);
    return keep(slot, QD_REPORT_TREE, qd_document_tree(slot->result), OUT_OF_MEMORY_JSON);
}

QD_API const char* disk_get_top(int scan_id, int n) noexcept {
    scan_slot* slot = done_slot(scan_id);
    if (!slot) return nullptr;
    char** texts = slot->report_texts;
    free(texts[QD_REPORT_TOP]);
    texts[QD_REPORT_TOP] = nullptr;
    return keep(slot, QD_REPORT_TOP, qd_document_top_files(slot->result, n), EMPTY_ARRAY_JSON);
}

QD_API const char* disk_get_extensions(int scan_id) noexcept {
    scan_slot* slot = done_slot(scan_id);
    if (!slot) return nullptr;
    char** texts = slot->report_texts;
    if (texts[QD_REPORT_EXTENSIONS]) return texts[QD_REPORT_EXTENSIONS];
    char* text = has_tree(slot) ? qd_document_extensions(slot->result) : nullptr;
    return keep(slot, QD_REPORT_EXTENSIONS, text, EMPTY_ARRAY_JSON);
}

}  // extern "C"
