// Display width of names on a terminal, and names fitted to a number of
// columns with every unsafe character drawn as "?".
//
// Names are bytes in no assumed encoding. They are read as UTF-8 and measured
// with the Unicode tables of libutf8proc, never the process's locale: wide
// (East Asian, emoji) characters take 2 columns, combining marks 0. What a
// terminal would act on instead of drawing (C0 and C1 controls, DEL, line and
// paragraph separators, bidirectional embeddings, overrides and isolates) and
// every byte that is not part of a valid UTF-8 sequence is drawn as one "?".
//
// Pure functions on caller's buffers; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

enum : int32_t {
    QD_FIT_END = 0,    // a text too wide loses its end, replaced by "…"
    QD_FIT_START = 1,  // a text too wide loses its start, replaced by "…" (paths)
};

// Reads one character of `text` (`len` bytes left, at least 1): the bytes it
// takes (1 to 4), its code point in `*cp` (-1 for an invalid byte) and the
// columns it is drawn in (0 to 2) in `*width`. `*safe` is false when it must
// be drawn as "?" (then `*width` is 1).
size_t qd_text_next(const char* text, size_t len, int32_t* cp, int32_t* width, bool* safe);

// Columns that `text` takes when drawn safely.
[[nodiscard]] int64_t qd_text_width(const char* text, size_t len);

// Writes `text` drawn safely into `out` (`cap` bytes, NUL included; at least
// len + 4 is always enough) in at most `cols` columns: when it is wider, it is
// cut at the end or the start (`where`, QD_FIT_*) and "…" marks the cut. A
// `cols` of 0 or less writes the empty text. Returns the columns written;
// `*bytes` (may be null) receives the bytes written, NUL not counted.
int32_t qd_text_fit(const char* text, size_t len, int32_t cols, int32_t where, char* out, size_t cap, size_t* bytes);
