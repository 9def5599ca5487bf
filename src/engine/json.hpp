// The JSON text builder: the one place document text is put together.
//
// A json_builder is a growable text buffer that is NUL-terminated at every
// moment and always keeps one byte free beyond the terminator
// (len + 2 <= cap). When it cannot grow it stops appending and records the
// failure, so a document is never handed out truncated: its report returns
// its fallback document instead.
#pragma once

#include <cstdint>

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

// Appends `value` in unsigned decimal.
void qd_json_append_u64(json_builder* jb, uint64_t value);

// Hands the finished text over (the caller frees it), or frees it and gives
// null when an append failed and the text is incomplete.
[[nodiscard]] char* qd_json_finish(json_builder* jb);
