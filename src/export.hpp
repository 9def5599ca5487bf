// The JSON text builder and the documents of the exported interface.
//
// A json_builder is a growable text buffer that is NUL-terminated at every
// moment and always keeps one byte free beyond the terminator
// (len + 2 <= cap). When it cannot grow it stops appending and records the
// failure, so a document is never handed out truncated: its report returns
// its fallback document instead.
#pragma once

#include <cstdint>

#include "sorter.hpp"
#include "tree.hpp"

constexpr uint64_t QD_JSON_INITIAL_CAP = 4096;

struct json_builder {
    char* buf;     // from malloc; buf[len] is always 0
    uint64_t len;  // text bytes, the terminator not counted
    uint64_t cap;  // size of buf
    bool failed;   // an append could not grow the buffer; the text is incomplete
};

// Starts a builder with a 4096-byte buffer; false when it cannot be had.
[[nodiscard]] bool qd_json_start(json_builder* jb);

void jb_append(json_builder* jb, const char* text);
void jb_append_char(json_builder* jb, int c);
// Appends the text as a JSON string with its quotation marks.
void jb_append_escaped(json_builder* jb, const char* text);

// Writes `value` in unsigned decimal into `out` (at least 21 bytes).
void qd_json_format_u64(uint64_t value, char* out);
// Writes `value` with exactly one digit after a full stop, whatever the
// process's locale, into `out` of `size` bytes.
void qd_json_format_fixed1(double value, char* out, int size);

// A new heap text holding the tree document of `result` (which has a root),
// its child lists in their current order; null when it cannot be built whole.
[[nodiscard]] char* qd_export_tree_json(const qd_scan_result* result);

// A new heap text holding the extension document of `result` (which has a
// root); null when it cannot be built whole.
[[nodiscard]] char* qd_export_extensions_json(const qd_scan_result* result);

// A new heap text holding the largest-files document of `result`; "[]" when
// it cannot be built whole, null only when not even that can be had.
[[nodiscard]] char* qd_export_top_files_json(const qd_scan_result* result, int32_t n);

// Frees the report texts kept for the scan id. The scanner calls it as it
// releases the slot, while the slot is still claimed and no report call for
// the id can run; an id outside 0..31 does nothing.
void qd_export_release(int32_t scan_id);
