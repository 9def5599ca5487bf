// The browser's actions on the disk: delete the highlighted entry (after a
// question) and rescan the directory shown. Both run on the browser's
// thread inside a run (they need the terminal), change the tree in place
// and leave a message for the footer.
#pragma once

#include "browser/state.hpp"

// `d`: asks about the highlighted entry, or about every marked entry at once
// when some are marked (the confirmation overlay), or says why nothing can
// be deleted here.
void qd_actions_ask_delete(tui_state* s);

// `y` on the question: deletes the entry asked about (or the marked entries)
// and reports what was freed.
void qd_actions_delete(tui_state* s);

// Space: marks the highlighted entry, or unmarks it, and moves down.
void qd_actions_toggle_mark(tui_state* s);

// `u`: clears every mark.
void qd_actions_clear_marks(tui_state* s);

// `t` on the question: moves the entry asked about (or the marked entries)
// to the trash of its file system, and says that nothing is freed yet.
void qd_actions_trash(tui_state* s);

// The disk usage of the marked entries, each inode once per entry.
[[nodiscard]] uint64_t qd_actions_marked_size(const tui_state* s);

// `R`: rescans the directory shown with the scan's options, drawing its
// progress (q, Esc or Ctrl-C stop it), and puts the result in place.
void qd_actions_refresh(tui_state* s);
