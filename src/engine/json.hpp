// The JSON text builder and escaper: the one place document text is put
// together and the one definition of how a name becomes a JSON string. Every
// document writer uses it: the library's documents, the ncdu-format export,
// the changes document and the treemap page's data.
//
// A json_builder is a growable text buffer that is NUL-terminated at every
// moment and always keeps one byte free beyond the terminator
// (len + 2 <= cap). When it cannot grow it stops appending and records the
// failure, and stays failed: a document is never handed out truncated (its
// writer returns its fallback document or an error instead).
//
// A builder belongs to the one thread that writes it; no locks.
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
// Appends `n` bytes as they are (any bytes, NUL included).
void qd_json_append_bytes(json_builder* jb, const char* bytes, uint64_t n);

// How a string is escaped. Always: quotation mark, backslash, \n, \r, \t,
// and every other byte below 0x20 as \u00XX (lowercase hex); every other
// byte passes unchanged. The flags add:
enum : uint32_t {
    QD_JSON_ESCAPE_DEL = 1u << 0,  // DEL (0x7F) as \u007f: ncdu refuses it raw
    QD_JSON_ESCAPE_LT = 1u << 1,   // "<" as \u003c: text inside an HTML script element
};

// Appends the text as a JSON string with its quotation marks, plain escaping.
void jb_append_escaped(json_builder* jb, const char* text);
// The same with the escaping of `flags`.
void qd_json_append_string(json_builder* jb, const char* text, uint32_t flags);
// Appends the escaped form of `n` bytes (no quotation marks around them), for
// writers that put a string together from pieces.
void qd_json_append_escaped_bytes(json_builder* jb, const char* bytes, uint64_t n, uint32_t flags);
// Bytes that qd_json_append_escaped_bytes would append.
[[nodiscard]] uint64_t qd_json_escaped_len(const char* bytes, uint64_t n, uint32_t flags);

// Marks the text incomplete, for a writer that could not get a piece of it
// (a path, a row); from then on the builder is failed as after an append.
void qd_json_fail(json_builder* jb);

// Empties the text for the next piece of a document written out in parts,
// keeping the buffer; a failure stays recorded.
void qd_json_clear(json_builder* jb);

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
