// The browser's run: the terminal set up, a frame after every key, the
// terminal put back.
#include "browser/tui.hpp"

#include <cstdio>

#include "browser/lists.hpp"
#include "browser/pages.hpp"
#include "browser/terminal.hpp"
#include "engine/usage.hpp"

namespace {

void redraw(tui_state* state) {
    qd_term_query_size(state);
    draw(state);
}

}  // namespace

void qd_tui_run_with(qd_scan_result* result, const qd_tui_options* options) {
    if (!result || !result->root) {
        fputs("No scan results to display\n", stderr);
        return;
    }
    tui_state state = {result, result->root, 0, 0, 0, 0, VIEW_BROWSE, 1};
    state.options = options;
    state.measure = options && options->measure == QD_MEASURE_APPARENT ? QD_MEASURE_APPARENT : QD_MEASURE_DISK;
    qd_tui_sort(&state);
    state.selected = 0;  // the largest first, not the entry that happened to be first
    state.scroll = 0;
    state.redraw = redraw;
    qd_term_signals saved;
    qd_term_catch_signals(&saved);
    qd_term_enter_screen();
    qd_term_query_size(&state);
    draw(&state);
    while (state.running) {
        qd_tui_set_text_keys(state.searching);
        int key = qd_tui_read_key();
        if (key == QD_KEY_IGNORED) continue;
        // Stopped and continued from outside: the shell may have put its
        // own terminal mode back.
        if (qd_term_take_continued()) qd_term_enter_screen();
        // SIGTSTP from outside suspends as Ctrl-Z does.
        if (qd_term_take_stop_asked()) {
            qd_term_suspend();
        } else {
            qd_tui_apply_key(&state, key);
        }
        qd_term_query_size(&state);
        qd_lists_ensure_visible(&state);
        qd_pages_keep_in_page(&state);
        draw(&state);
    }
    qd_tui_set_text_keys(false);
    qd_term_leave_screen();
    qd_term_release_signals(&saved);
    qd_tui_release(&state);
}

void qd_tui_run(qd_scan_result* result) { qd_tui_run_with(result, nullptr); }
