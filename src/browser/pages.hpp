// The text pages that cover the body: the help (every row of the key table)
// and the information on an entry. Long lines are wrapped onto more lines at
// the window's width, continuing under their value column; the page scrolls
// by whole lines.
//
// A page is built into process-wide storage for one frame or one key: one
// browser at a time, on one thread.
#pragma once

#include <cstddef>
#include <cstdint>

#include "browser/state.hpp"

// One line on screen: `len` bytes of `text` (not NUL-terminated), drawn
// after `indent` blanks.
struct qd_page_line {
    const char* text;
    size_t len;
    int32_t indent;
};

struct qd_page {
    const char* title;
    const qd_page_line* lines;
    int32_t count;
};

// The page of the open overlay (help, or information on `target`) at the
// state's width; a page with no lines for any other state.
[[nodiscard]] const qd_page* qd_pages_build(const tui_state* s);

// Lines of the page shown below its title at the state's height.
[[nodiscard]] int32_t qd_pages_room(const tui_state* s);

// The first line shown: the state's scroll, kept so that the last line of
// the page is never above the bottom of the body.
[[nodiscard]] int32_t qd_pages_first_line(const tui_state* s, const qd_page* page);

// Puts the state's scroll of an open page back within the page (after a key
// or a change of the window's size).
void qd_pages_keep_in_page(tui_state* s);
