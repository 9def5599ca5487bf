// The browser's one key table. Each row names its keys, says what they do
// on the help screen (and, for some, in the footer) and holds the handler the
// dispatch calls: the help screen, the footer, the README's key table and the
// manual page's key list all follow this table (a test holds the two
// documents to it).
//
// Read-only data; the handlers run on the browser's thread.
#pragma once

#include <cstdint>

#include "browser/state.hpp"

// The row acts only inside a run: it needs the terminal or the disk.
constexpr uint32_t QD_KEYS_IN_RUN = 1u << 0;
// The row acts whatever covers the screen and keeps the footer's message.
constexpr uint32_t QD_KEYS_ANYWHERE = 1u << 1;

constexpr int32_t QD_KEYS_CODES = 4;

struct qd_key_binding {
    // The key codes of the row (bytes below 0x80 or QD_KEY_*), 0 after the last.
    int codes[QD_KEYS_CODES];
    // The keys as the help screen and the documents name them: alternatives
    // joined by ", ", keys of different effect by " / " ("g, Home / G, End").
    const char* label;
    const char* help;    // what they do, on the help screen
    const char* footer;  // the footer's short form ("j/k:move"), or null
    uint32_t flags;      // QD_KEYS_*
    // Acts on the state; `key` is the code pressed, `rows` the rows of the
    // view shown.
    void (*act)(tui_state* s, int key, int32_t rows);
};

// The table, in the order the help screen and the documents list it.
[[nodiscard]] const qd_key_binding* qd_keys_table(int32_t* count);

// The row that answers to `key`, or null.
[[nodiscard]] const qd_key_binding* qd_keys_find(int key);

// The footer's key line: the footer forms of the table, in order.
[[nodiscard]] const char* qd_keys_footer();

// Help line `i` (0 to count - 1): the label in its column, then the help.
void qd_keys_help_line(int32_t i, char* out, int32_t size);
