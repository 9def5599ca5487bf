/*
 * Collects a frame's bytes in one buffer and turns byte counts into short texts. The appending
 * helpers all end in qd_frame_put, the single place that checks room, moves the data to the heap
 * and keeps the closing NUL. Once `failed` is set, later appends do nothing, so a caller can draw
 * to the end and test the flag once. Each frame starts in the same static block, so starting a
 * second one overwrites a first that still lives there.
 */
#include "browser/frame.hpp"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"
#include "text/text_width.hpp"

namespace {

constexpr uint64_t GIB = 1073741824ull;
constexpr uint64_t MIB = 1048576ull;
const char UNITS[5][3] = {"KB", "MB", "GB", "TB", "PB"};
const char SI_UNITS[5][3] = {"kB", "MB", "GB", "TB", "PB"};

constexpr size_t FRAME_BLOCK = 131072;
char s_frame_block[FRAME_BLOCK];

}  // namespace

frame_buf qd_frame_start() { return frame_buf{s_frame_block, 0, FRAME_BLOCK, false}; }

void qd_frame_release(frame_buf* fb) {
    if (fb->data != s_frame_block) free(fb->data);
}

void qd_frame_put(frame_buf* fb, const char* text, size_t n) {
    if (fb->failed) return;
    // The extra byte is for the NUL, which `len` does not count: the block holds at most 131071
    // bytes of text.
    if (fb->len + n + 1 > fb->cap) {
        // Onto the heap, at twice the block first, then by doubling.
        bool in_block = fb->data == s_frame_block;
        // The static block did not come from malloc, so growth from it starts with no array, and
        // the bytes so far are copied over afterwards.
        void* heap = in_block ? nullptr : fb->data;
        uint64_t cap = in_block ? 0 : fb->cap;
        if (!qd_array_reserve(&heap, &cap, fb->len + n + 1, 1, 2 * FRAME_BLOCK)) {
            fb->failed = true;
            return;
        }
        if (in_block) memcpy(heap, fb->data, fb->len);
        fb->data = static_cast<char*>(heap);
        fb->cap = cap;
    }
    memcpy(fb->data + fb->len, text, n);
    fb->len += n;
    fb->data[fb->len] = '\0';
}

void qd_frame_puts(frame_buf* fb, const char* text) { qd_frame_put(fb, text, strlen(text)); }

void qd_frame_printf(frame_buf* fb, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    // vsnprintf returns the length it wanted, not what it wrote: a text of 1500 bytes is appended
    // as its first 1023. An error (negative) appends nothing.
    if (n > 0) qd_frame_put(fb, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

void qd_frame_repeat(frame_buf* fb, const char* text, int32_t times) {
    size_t n = strlen(text);
    for (int32_t i = 0; i < times; i++) qd_frame_put(fb, text, n);
}

// Goes out in pieces of at most 32, so 70 becomes 32, 32 and 6; zero or less appends nothing.
void qd_frame_blanks(frame_buf* fb, int64_t n) {
    static const char blanks[] = "                                ";
    while (n > 0) {
        int64_t k = n < 32 ? n : 32;
        qd_frame_put(fb, blanks, static_cast<size_t>(k));
        n -= k;
    }
}

void qd_frame_fit(frame_buf* fb, const char* text, int32_t cols, int32_t where, bool pad) {
    qd_frame_fit_n(fb, text, strlen(text), cols, where, pad);
}

void qd_frame_fit_n(frame_buf* fb, const char* text, size_t len, int32_t cols, int32_t where, bool pad) {
    if (cols <= 0) return;
    size_t cap = len + 8;
    char small[QD_TUI_PATH_BYTES + 16];
    // Long names alone need the heap; the same test, `buf != small`, decides on the free at the
    // end.
    char* buf = cap <= sizeof small ? small : static_cast<char*>(malloc(cap));
    if (!buf) {
        fb->failed = true;
        return;
    }
    size_t bytes = 0;
    int32_t used = qd_text_fit(text, len, cols, where, buf, cap, &bytes);
    qd_frame_put(fb, buf, bytes);
    // `used` counts columns, not bytes, so names with multi-byte characters still line up.
    if (pad) qd_frame_blanks(fb, cols - used);
    if (buf != small) free(buf);
}

const char* qd_frame_size_colour(uint64_t size) {
    if (size >= 10 * GIB) return "\033[31m";
    if (size >= GIB) return "\033[33m";
    if (size >= 100 * MIB) return "\033[32m";
    if (size >= MIB) return "\033[36m";
    return "\033[37m";
}

// A state without options draws in colour.
bool qd_frame_colour_on(const tui_state* s) { return !(s->options && s->options->no_colour); }

const char* qd_frame_colour(const tui_state* s, const char* sequence) { return qd_frame_colour_on(s) ? sequence : ""; }

void qd_frame_size(const tui_state* s, uint64_t bytes, char out[QD_TUI_SIZE_TEXT]) {
    qd_tui_format_size(bytes, s->options && s->options->si, out);
}

void qd_frame_format_change(const tui_state* s, int64_t delta, char out[QD_TUI_SIZE_TEXT]) {
    char size[QD_TUI_SIZE_TEXT];
    // Negated as unsigned, because the lowest int64_t has no positive counterpart in its own type.
    uint64_t magnitude = delta < 0 ? 0 - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
    qd_frame_size(s, magnitude, size);
    size_t at = 0;
    if (delta != 0) out[at++] = delta > 0 ? '+' : '-';
    // Two bytes stay reserved, for the sign and the NUL.
    size_t n = strnlen(size, QD_TUI_SIZE_TEXT - 2);
    memcpy(out + at, size, n);
    out[at + n] = '\0';
}

void format_size(uint64_t bytes, char text[QD_TUI_SIZE_TEXT]) { qd_tui_format_size(bytes, false, text); }

// Scales down until the value is below one step: 1536 becomes 1.5 after one round, "1.5 KB". The
// fifth unit is the last, so the largest uint64_t reads "16384.0 PB".
void qd_tui_format_size(uint64_t bytes, bool si, char text[QD_TUI_SIZE_TEXT]) {
    const double base = si ? 1000.0 : 1024.0;
    const double step = si ? 0.001 : 0.0009765625;
    auto x = static_cast<double>(bytes);
    if (x < base) {
        snprintf(text, QD_TUI_SIZE_TEXT, "%lu B", bytes);
        return;
    }
    int unit = 0;
    for (int k = 0; k < 5; k++) {
        x *= step;
        unit = k;
        if (x < base) break;
    }
    snprintf(text, QD_TUI_SIZE_TEXT, "%.1f %s", x, si ? SI_UNITS[unit] : UNITS[unit]);
}
char* qd_tui_clean_text(const char* text, char* buf, int32_t size) {
    if (size <= 0) return buf;
    auto cap = static_cast<size_t>(size);
    size_t len = strlen(text);
    // Fitted to as many columns as there are bytes: the byte room binds first.
    qd_text_fit(text, len, size - 1, QD_FIT_END, buf, cap, nullptr);
    if (qd_text_width(text, len) <= size - 1) return buf;
    // Cut to the bytes, not the columns: no ellipsis, like a plain copy.
    size_t at = 0;
    for (size_t i = 0; i < len;) {
        int32_t cp, w;
        bool safe;
        size_t n = qd_text_next(text + i, len - i, &cp, &w, &safe);
        size_t need = safe ? n : 1;
        // Stops before a character that does not fit whole: with 8 bytes and 5 used, a 3-byte one
        // would need 9 with the NUL.
        if (at + need + 1 > cap) break;
        if (safe) {
            memcpy(buf + at, text + i, n);
        } else {
            buf[at] = '?';
        }
        at += need;
        i += n;
    }
    buf[at] = '\0';
    return buf;
}
