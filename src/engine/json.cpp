#include "engine/json.hpp"

#include <charconv>
#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"

namespace {

// Makes room for `extra` more text bytes; false (and the builder marked
// failed) when the buffer cannot grow.
bool reserve(json_builder* jb, uint64_t extra) {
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

void qd_json_append_u64(json_builder* jb, uint64_t value) {
    char num[32];
    qd_json_format_u64(value, num);
    jb_append(jb, num);
}

char* qd_json_finish(json_builder* jb) {
    if (!jb->failed) return jb->buf;
    free(jb->buf);
    return nullptr;
}
