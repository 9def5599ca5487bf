/*
 * Builds JSON text in a growing heap buffer. Each append ends in append_bytes, which has reserve
 * make room, copies the bytes and terminates the text again. The escaper and the length counter
 * share passes and escape, so their totals agree. A failed append is remembered in the builder and
 * settled by qd_json_finish, so writers need not test each step.
 */
#include "engine/json.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"

namespace {

// Makes room for `extra` more text bytes; false (and the builder marked
// failed) when the buffer cannot grow.
bool reserve(json_builder* jb, uint64_t extra) {
    // After one failure even text that would fit is refused, so no later piece can follow a gap.
    if (jb->failed) return false;
    // The text, its terminator and one byte more must fit in `cap`.
    if (extra > UINT64_MAX - 2 - jb->len || !qd_array_grow(&jb->buf, &jb->cap, jb->len + extra + 2)) {
        jb->failed = true;
        return false;
    }
    return true;
}

void append_bytes(json_builder* jb, const char* bytes, uint64_t n) {
    if (!reserve(jb, n)) return;
    memcpy(jb->buf + jb->len, bytes, n);
    jb->len += n;
    jb->buf[jb->len] = '\0';
}

// Whether byte `c` is written as itself.
bool passes(unsigned char c, uint32_t flags) {
    // Bytes from 0x80 up pass, so UTF-8 sequences stay whole; the unsigned type keeps them from
    // comparing as negative here.
    if (c < 0x20 || c == '"' || c == '\\') return false;
    if (c == 0x7F && (flags & QD_JSON_ESCAPE_DEL)) return false;
    if (c == '<' && (flags & QD_JSON_ESCAPE_LT)) return false;
    return true;
}

// Writes the escape of a byte that does not pass into `out`; its length.
uint64_t escape(unsigned char c, char out[8]) {
    switch (c) {
        case '"': memcpy(out, "\\\"", 2); return 2;
        case '\\': memcpy(out, "\\\\", 2); return 2;
        case '\n': memcpy(out, "\\n", 2); return 2;
        case '\r': memcpy(out, "\\r", 2); return 2;
        case '\t': memcpy(out, "\\t", 2); return 2;
        default: {  // backslash, u, four lowercase hex digits
            constexpr char digits[] = "0123456789abcdef";
            const char hex[6] = {'\\', 'u', '0', '0', digits[c >> 4], digits[c & 15]};
            memcpy(out, hex, 6);
            return 6;
        }
    }
}

}  // namespace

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

void qd_json_append_bytes(json_builder* jb, const char* bytes, uint64_t n) { append_bytes(jb, bytes, n); }

void qd_json_append_escaped_bytes(json_builder* jb, const char* bytes, uint64_t n, uint32_t flags) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    const unsigned char* end = p + n;
    while (p < end) {
        // A run of bytes that pass unchanged is copied at once.
        const unsigned char* run = p;
        while (p < end && passes(*p, flags)) p++;
        if (p != run) append_bytes(jb, reinterpret_cast<const char*>(run), static_cast<uint64_t>(p - run));
        // The input ended in a passing run; there is no byte left to escape.
        if (p == end) break;
        char esc[8];
        append_bytes(jb, esc, escape(*p, esc));
        p++;
    }
}

uint64_t qd_json_escaped_len(const char* bytes, uint64_t n, uint32_t flags) {
    uint64_t total = 0;
    char esc[8];
    for (uint64_t i = 0; i < n; i++) {
        auto c = static_cast<unsigned char>(bytes[i]);
        // For the three bytes a, quotation mark and 0x01 this adds 1, 2 and 6, giving 9.
        total += passes(c, flags) ? 1 : escape(c, esc);
    }
    return total;
}

void qd_json_append_string(json_builder* jb, const char* text, uint32_t flags) {
    jb_append_char(jb, '"');
    qd_json_append_escaped_bytes(jb, text, strlen(text), flags);
    jb_append_char(jb, '"');
}

void jb_append_escaped(json_builder* jb, const char* text) { qd_json_append_string(jb, text, 0); }

void qd_json_fail(json_builder* jb) { jb->failed = true; }

void qd_json_clear(json_builder* jb) {
    jb->len = 0;
    if (jb->buf) jb->buf[0] = '\0';
}

void qd_json_format_u64(uint64_t value, char* out) {
    // The largest value, 18446744073709551615, has 20 digits, so the conversion cannot fail and
    // the terminator lands at out[20] at the latest.
    auto r = std::to_chars(out, out + 20, value);
    *r.ptr = '\0';
}

void qd_json_format_fixed1(double value, char* out, int size) {
    if (size <= 0) return;
    // One byte is held back for the terminator: 12.34 becomes "12.3" and needs a size of 5. A
    // value that does not fit gives an empty text, not a cut number.
    auto r = std::to_chars(out, out + size - 1, value, std::chars_format::fixed, 1);
    *(r.ec == std::errc{} ? r.ptr : out) = '\0';
}

void qd_json_append_u64(json_builder* jb, uint64_t value) {
    char num[32];
    qd_json_format_u64(value, num);
    jb_append(jb, num);
}

char* qd_json_finish(json_builder* jb) {
    // The builder keeps its pointer to the text handed over, so it must not be used again before a
    // new qd_json_start.
    if (!jb->failed) return jb->buf;
    free(jb->buf);
    return nullptr;
}
