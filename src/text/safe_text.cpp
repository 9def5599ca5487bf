#include "text/safe_text.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "text/utf8.hpp"

namespace {

// Output that counts every byte and keeps what fits.
struct sink {
    char* out;
    size_t size;
    size_t len;
};

void put(sink* s, char c) {
    if (s->len + 1 < s->size) s->out[s->len] = c;
    s->len++;
}

void put_text(sink* s, const char* text) {
    for (; *text; text++) put(s, *text);
}

// Length of the valid UTF-8 character at `p` (at most `left` bytes) that a
// terminal shows as printable, or 0 when the bytes there are not one: a
// control byte, DEL, a C1 control, or no valid sequence.
size_t printable_length(const unsigned char* p, size_t left) {
    unsigned char c = p[0];
    if (c < 0x20 || c == 0x7F) return 0;
    if (c < 0x80) return 1;
    int32_t cp = 0;
    size_t n = qd_utf8_decode(p, left, &cp);
    if (n == 0) return 0;
    if (cp >= 0x80 && cp < 0xA0) return 0;       // C1 controls
    if (cp == 0x2028 || cp == 0x2029) return 0;  // line and paragraph separators
    return n;
}

// Whether the printable ASCII byte at position `i` of a text of `len` bytes
// makes the shell read the text otherwise, so that it must be quoted.
bool shell_special(unsigned char c, size_t i, size_t len) {
    switch (c) {
        case '{':
        case '}': return len == 1;
        case '#':
        case '~': return i == 0;
        case ' ':
        case '!':
        case '"':
        case '$':
        case '&':
        case '\'':
        case '(':
        case ')':
        case '*':
        case ';':
        case '<':
        case '=':
        case '>':
        case '?':
        case '[':
        case '\\':
        case '^':
        case '`':
        case '|': return true;
        default: return false;
    }
}

// Whether the printable ASCII byte may stand in a text that goes in double
// quotes because of its single quotes: letters, digits, a few marks that no
// shell reads otherwise, blanks and single quotes, and "#" or "~" in front.
bool double_quote_safe(unsigned char c, size_t i) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z')) return true;
    if (c == '#' || c == '~') return i == 0;
    return c != '\0' && strchr("%+,-./:]_@ '", c) != nullptr;
}

char letter_escape(unsigned char c) {
    switch (c) {
        case '\a': return 'a';
        case '\b': return 'b';
        case '\f': return 'f';
        case '\n': return 'n';
        case '\r': return 'r';
        case '\t': return 't';
        case '\v': return 'v';
        default: return 0;
    }
}

}  // namespace

size_t qd_safe_text_quote(const char* text, size_t len, int style, char* out, size_t size) {
    sink s{out, size, 0};
    const auto* p = reinterpret_cast<const unsigned char*>(text ? text : "");
    if (!text) len = 0;
    bool needs_quotes = len == 0 || style == QD_SAFE_TEXT_ALWAYS;
    bool has_single_quote = false, double_ok = true;
    for (size_t i = 0; i < len;) {
        size_t n = printable_length(p + i, len - i);
        if (n == 0) {
            needs_quotes = true;
            double_ok = false;
            i++;
            continue;
        }
        if (n == 1) {
            if (shell_special(p[i], i, len)) needs_quotes = true;
            if (p[i] == '\'') has_single_quote = true;
            if (!double_quote_safe(p[i], i)) double_ok = false;
        }
        i += n;
    }
    if (!needs_quotes) {
        for (size_t i = 0; i < len; i++) put(&s, static_cast<char>(p[i]));
    } else if (has_single_quote && double_ok) {
        put(&s, '"');
        for (size_t i = 0; i < len; i++) put(&s, static_cast<char>(p[i]));
        put(&s, '"');
    } else {
        // Quoted runs, with $'...' runs for the bytes that cannot be shown.
        bool in_escape = false;
        put(&s, '\'');
        for (size_t i = 0; i < len;) {
            size_t n = printable_length(p + i, len - i);
            if (n == 0) {
                if (!in_escape) put_text(&s, "'$'");
                in_escape = true;
                put(&s, '\\');
                if (char letter = letter_escape(p[i])) {
                    put(&s, letter);
                } else {
                    put(&s, static_cast<char>('0' + (p[i] >> 6)));
                    put(&s, static_cast<char>('0' + ((p[i] >> 3) & 7)));
                    put(&s, static_cast<char>('0' + (p[i] & 7)));
                }
                i++;
                continue;
            }
            if (p[i] == '\'') {
                // Closes whichever run is open, a quoted quote, and a fresh quoted run.
                put_text(&s, "'\\''");
                in_escape = false;
                i++;
                continue;
            }
            if (in_escape) put_text(&s, "''");
            in_escape = false;
            for (size_t k = 0; k < n; k++) put(&s, static_cast<char>(p[i + k]));
            i += n;
        }
        put(&s, '\'');
    }
    if (size > 0) out[s.len < size ? s.len : size - 1] = '\0';
    return s.len;
}

char* qd_safe_text_dup(const char* text, int style) {
    if (!text) text = "";
    size_t len = strlen(text);
    size_t need = qd_safe_text_quote(text, len, style, nullptr, 0);
    auto* out = static_cast<char*>(malloc(need + 1));
    if (!out) return nullptr;
    qd_safe_text_quote(text, len, style, out, need + 1);
    return out;
}
