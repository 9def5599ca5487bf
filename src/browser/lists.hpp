// What the browser lists: the children of the directory shown (through an
// index in huge directories), the largest files and the extensions of the
// whole scan, the order of every child list, and the numbers a row shows of
// an entry in the state's measure.
//
// Runs on the browser's thread and reads the tree without a lock (see
// tui.hpp). Every list is rebuilt after the tree or the measure changes
// (qd_lists_invalidate).
#pragma once

#include <cstdint>

#include "browser/state.hpp"
#include "engine/sorter.hpp"

// The titled views' rows, built when the view is entered and kept until the
// tree or the measure changes.
struct tui_lists {
    bool top_valid;
    qd_entry** top;  // largest files first, in the measure shown
    int32_t top_count;
    bool ext_valid;
    qd_ext_info* ext;  // extensions, largest total first
    int32_t ext_count;
    // The directory listed: every QD_TUI_INDEX_STEP-th child and the count,
    // so a key in a huge directory walks at most one step's worth of it.
    const qd_entry* index_dir;  // null: no index
    qd_entry** index;
    int32_t child_count;
};

// --- an entry as a row shows it

[[nodiscard]] uint64_t qd_lists_size(const tui_state* s, const qd_entry* e);  // in the measure shown
[[nodiscard]] uint64_t qd_lists_items(const qd_entry* e);                     // files and directories below
[[nodiscard]] const qd_compare* qd_lists_compare(const tui_state* s);         // null: no comparison
// QD_CHANGE_* of `e` with its size change in `*delta` (QD_CHANGE_NONE, 0 without a comparison).
[[nodiscard]] int32_t qd_lists_change(const tui_state* s, const qd_entry* e, int64_t* delta);
// The column before a name: why an entry reads as it does, or a blank.
[[nodiscard]] char qd_lists_mark(const tui_state* s, const qd_entry* e);

// --- rows and the highlight

// Rows of the list region of the view shown.
[[nodiscard]] int32_t qd_lists_region(const tui_state* s);
// Child `k` of `dir`, or null past the end; the number of children.
[[nodiscard]] qd_entry* qd_lists_child_at(const tui_state* s, const qd_entry* dir, int32_t k);
[[nodiscard]] int32_t qd_lists_children(const tui_state* s, const qd_entry* dir);
// Position of `child` among the children of `dir` shown, -1 when not shown.
[[nodiscard]] int32_t qd_lists_index_of(const tui_state* s, const qd_entry* dir, const qd_entry* child);

// --- what is shown: hidden names and the search

// Whether some entries are left out (hidden names, a search).
[[nodiscard]] bool qd_lists_filtering(const tui_state* s);
// Whether `e` is listed: its name is not hidden (when hidden names are left
// out) and holds the search text, case-insensitively unless the text has a
// capital. The sizes above count every entry either way.
[[nodiscard]] bool qd_lists_shown(const tui_state* s, const qd_entry* e);
// The next sibling of `e` that is shown, or null.
[[nodiscard]] qd_entry* qd_lists_next_shown(const tui_state* s, const qd_entry* e);
// After the hidden toggle or the search text changed.
void qd_lists_filter_changed(tui_state* s);
// The rows of the view shown, building the kept lists when they are stale.
[[nodiscard]] int32_t qd_lists_row_count(tui_state* s);
// The entry highlighted (a child, or a file of the largest-files view), or null.
[[nodiscard]] qd_entry* qd_lists_highlighted(tui_state* s);
// Highlights row `index` of `n` (clamped), scrolling as little as shows it.
void qd_lists_move_to(tui_state* s, int32_t index, int32_t n);
// Keeps the highlight on screen and inside the list.
void qd_lists_ensure_visible(tui_state* s);

// --- the titled views' rows

// The rows of the titled view shown: those kept in the state, or, when it
// keeps none, `scratch` filled for this frame (freed with qd_lists_free).
[[nodiscard]] const tui_lists* qd_lists_rows_for(const tui_state* s, tui_lists* scratch);
void qd_lists_free(tui_lists* l);
// After the tree or the measure changed: every kept list and the index are stale.
void qd_lists_invalidate(tui_state* s);

// Orders every child list of the subtree below `top` for the state's sort
// key, direction and measure (iteratively: any depth).
void qd_lists_sort_subtree(tui_state* s, qd_entry* top);

// Orders the child lists of `dir` and of every directory above it, whose
// sizes a change below them moved.
void qd_lists_sort_up_from(tui_state* s, qd_entry* dir);
