// Showing bytes safely in messages: names and paths with no assumed encoding
// become text that cannot drive a terminal and that a shell reads back as the
// same bytes.
//
// The form is the shell-escape quoting of the GNU tools' diagnostics. A text
// of plain characters stays as it is. One holding a shell-special character
// is put in single quotes (a single quote inside as '\''), or in double
// quotes when a single quote is its only trouble. Control bytes, DEL, C1
// controls and bytes that are not valid UTF-8 are written as $'\ooo' (octal)
// or $'\n', $'\t' and the like, between quoted runs: "x\033]2;T" becomes
// 'x'$'\033'']2;T'. Valid UTF-8 characters are kept as they are.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstddef>

enum : int {
    QD_SAFE_TEXT_AS_NEEDED = 0,  // quotes only when something needs quoting
    QD_SAFE_TEXT_ALWAYS = 1,     // quotes every text, plain ones as 'text'
};

// Writes the safe form of the `len` bytes at `text` into `out` (room for
// `size` bytes, cut to fit and NUL-terminated when `size` > 0); returns the
// length of the whole safe form, as snprintf does.
size_t qd_safe_text_quote(const char* text, size_t len, int style, char* out, size_t size);

// The safe form of the NUL-terminated `text` (null: "") in a malloc'd text
// the caller frees, or null when memory ran out.
[[nodiscard]] char* qd_safe_text_dup(const char* text, int style);
