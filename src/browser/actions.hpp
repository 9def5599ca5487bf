// The browser's actions on the disk: delete the highlighted entry (after a
// question) and rescan the directory shown. Both run on the browser's
// thread inside a run (they need the terminal), change the tree in place
// and leave a message for the footer.
#pragma once

#include "browser/tui.hpp"

// `d`: asks about the highlighted entry (the confirmation overlay), or says
// why nothing can be deleted here.
void qd_actions_ask_delete(tui_state* s);

// `y` on the question: deletes the entry asked about and reports what was freed.
void qd_actions_delete(tui_state* s);

// `R`: rescans the directory shown with the scan's options, drawing its
// progress (q, Esc or Ctrl-C stop it), and puts the result in place.
void qd_actions_refresh(tui_state* s);
