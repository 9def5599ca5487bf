/*
 * Measures UTF-8 text in terminal columns and cuts it to a column limit, replacing what a terminal
 * should not receive with '?'. Measuring and fitting both step through the text with qd_text_next,
 * so the width counted for a character is the width it takes when written. A replaced character
 * counts as one column, matching its '?'. Nothing is kept between calls.
 */
#include "text/text_width.hpp"

#include <utf8proc.h>

#include <cstring>

#include "text/utf8.hpp"

namespace {

const char ELLIPSIS[] = "\xE2\x80\xA6";  // U+2026, one column
constexpr size_t ELLIPSIS_BYTES = 3;

// Characters a terminal acts on, or that reorder what follows them.
bool is_unsafe(int32_t cp) {
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return true;
    if (cp == 0x061C || cp == 0x200E || cp == 0x200F) return true;  // bidirectional marks
    if (cp >= 0x202A && cp <= 0x202E) return true;                  // embeddings and overrides
    if (cp >= 0x2066 && cp <= 0x2069) return true;                  // isolates
    utf8proc_category_t cat = utf8proc_category(cp);
    return cat == UTF8PROC_CATEGORY_ZL || cat == UTF8PROC_CATEGORY_ZP || cat == UTF8PROC_CATEGORY_CS;
}

// Appends the safe form of one character; false when `out` is full.
bool put_char(const char* src, size_t n, bool safe, char* out, size_t cap, size_t* at) {
    size_t need = safe ? n : 1;
    // The extra byte keeps room for the final NUL. A character goes in whole or not at all, so a
    // full buffer never splits a sequence.
    if (*at + need + 1 > cap) return false;
    if (safe) {
        memcpy(out + *at, src, n);
    } else {
        out[*at] = '?';
    }
    *at += need;
    return true;
}

}  // namespace

// Needs `len` > 0: it returns at least 1, which keeps the callers' loops moving.
size_t qd_text_next(const char* text, size_t len, int32_t* cp, int32_t* width, bool* safe) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    size_t n = qd_utf8_decode(p, len, cp);
    // An invalid sequence uses up one byte, so each bad byte gets its own '?', while an unsafe
    // character becomes one '?' whatever its length.
    if (n == 0) {
        *cp = -1;
        *width = 1;
        *safe = false;
        return 1;
    }
    if (is_unsafe(*cp)) {
        *width = 1;
        *safe = false;
        return n;
    }
    int w = utf8proc_charwidth(*cp);
    *width = w < 0 ? 0 : (w > 2 ? 2 : w);
    *safe = true;
    return n;
}

int64_t qd_text_width(const char* text, size_t len) {
    int64_t cols = 0;
    for (size_t i = 0; i < len;) {
        int32_t cp, w;
        bool safe;
        i += qd_text_next(text + i, len - i, &cp, &w, &safe);
        cols += w;
    }
    return cols;
}

int32_t qd_text_fit(const char* text, size_t len, int32_t cols, int32_t where, char* out, size_t cap, size_t* bytes) {
    size_t at = 0;
    int32_t used = 0;
    if (cap == 0) return 0;
    out[0] = '\0';
    if (cols <= 0) {
        if (bytes) *bytes = 0;
        return 0;
    }
    int64_t total = qd_text_width(text, len);
    bool cut = total > cols;
    size_t i = 0;
    if (cut && where == QD_FIT_START) {
        // Skip from the start until what is left fits beside the ellipsis.
        int64_t left = total;
        // With "abcdef" and 4 columns, `left` goes from 6 to 3 and "…def" remains.
        while (i < len && left > cols - 1) {
            int32_t cp, w;
            bool safe;
            i += qd_text_next(text + i, len - i, &cp, &w, &safe);
            left -= w;
        }
        // Combining marks of a skipped character go with it.
        while (i < len) {
            int32_t cp, w;
            bool safe;
            size_t n = qd_text_next(text + i, len - i, &cp, &w, &safe);
            if (w != 0 || !safe) break;
            i += n;
        }
        if (at + ELLIPSIS_BYTES + 1 <= cap) {
            memcpy(out, ELLIPSIS, ELLIPSIS_BYTES);
            at = ELLIPSIS_BYTES;
            used = 1;
        }
    }
    // At the start the ellipsis is already in `used`; at the end its column is held back here, so
    // "abcdef" in 4 columns gives "abc…".
    int32_t limit = cut && where == QD_FIT_END ? cols - 1 : cols;
    while (i < len) {
        int32_t cp, w;
        bool safe;
        size_t n = qd_text_next(text + i, len - i, &cp, &w, &safe);
        // Zero-width marks still pass once `used` equals `limit`, so they stay with their base
        // character. A wide character may leave one column unused.
        if (used + w > limit) break;
        if (!put_char(text + i, n, safe, out, cap, &at)) break;
        used += w;
        i += n;
    }
    if (cut && where == QD_FIT_END && at + ELLIPSIS_BYTES + 1 <= cap) {
        memcpy(out + at, ELLIPSIS, ELLIPSIS_BYTES);
        at += ELLIPSIS_BYTES;
        used += 1;
    }
    out[at] = '\0';
    if (bytes) *bytes = at;
    return used;
}
