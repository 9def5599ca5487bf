// Keys: what each key does to the view state, and the one table that sends
// every key to its handler.
#include "browser/keys.hpp"

#include <cstdio>
#include <cstring>

#include "browser/actions.hpp"
#include "browser/lists.hpp"
#include "browser/terminal.hpp"
#include "engine/usage.hpp"

namespace {

// The longest label in KEYS has 16 characters, which leaves two blanks before the help text; one
// of 18 or more would run into it.
constexpr int HELP_LABEL_COLS = 18;

// `selected` and `scroll` count rows of the list of `current`, so they must be reset whenever
// `current` changes. A file under the highlight is ignored.
void descend(tui_state* s) {
    qd_entry* child = qd_lists_child_at(s, s->current, s->selected);
    if (!child || !child->is_dir) return;  // an empty directory opens too: an empty list
    s->current = child;
    s->selected = 0;
    s->scroll = 0;
}

// Back to the parent, with the directory just left highlighted.
void go_up(tui_state* s) {
    qd_entry* left = s->current;
    if (!left->parent) return;
    s->current = left->parent;
    s->selected = 0;
    s->scroll = 0;
    // The index is negative when the directory just left is not among the rows shown; the
    // highlight then goes to the first row.
    int32_t i = qd_lists_index_of(s, s->current, left);
    qd_lists_move_to(s, i < 0 ? 0 : i, qd_lists_children(s, s->current));
}

void enter_titled(tui_state* s, int32_t view) {
    // Saved only when leaving the directory list: going from one titled view straight to the other
    // must not overwrite the place to return to.
    if (s->view == VIEW_BROWSE) {
        s->browse_selected = s->selected;
        s->browse_scroll = s->scroll;
    }
    s->view = view;
    s->selected = 0;
    s->scroll = 0;
    (void)qd_lists_row_count(s);
}

void back_to_browse(tui_state* s, bool keep_place) {
    // Read before `view` is overwritten. The saved place counts only when coming from a titled
    // view; from the directory list itself the result is the top, whatever `keep_place` says.
    bool was_titled = s->view != VIEW_BROWSE;
    s->view = VIEW_BROWSE;
    s->selected = keep_place && was_titled ? s->browse_selected : 0;
    s->scroll = keep_place && was_titled ? s->browse_scroll : 0;
}

void choose_sort(tui_state* s, int32_t key) {
    if (key == QD_TUI_SORT_CHANGE && !qd_lists_compare(s)) {
        snprintf(s->message, sizeof s->message, "Sorting by change needs a comparison (--compare)");
        return;
    }
    // Choosing the current key again flips the direction; a new key starts in its normal
    // direction.
    if (s->sort_key == key) {
        s->sort_reversed = !s->sort_reversed;
    } else {
        s->sort_key = key;
        s->sort_reversed = false;
    }
    qd_tui_sort(s);
}

// --- the handlers of the table

void next_row(tui_state* s, int, int32_t n) { qd_lists_move_to(s, s->selected + 1, n); }

void previous_row(tui_state* s, int, int32_t n) { qd_lists_move_to(s, s->selected - 1, n); }

void page(tui_state* s, int key, int32_t n) {
    // At least one row, so that paging still moves when the window leaves no room for the list.
    int32_t rows = qd_lists_region(s) > 1 ? qd_lists_region(s) : 1;
    if (key == QD_KEY_PAGE_DOWN) {
        s->scroll += rows;
        // The last page stays full: with 100 rows, 20 shown and scroll 70, a page down gives 90,
        // cut back to 80. A list shorter than the page stays at 0.
        if (s->scroll > n - rows) s->scroll = n - rows > 0 ? n - rows : 0;
        qd_lists_move_to(s, s->selected + rows, n);
    } else {
        s->scroll = s->scroll > rows ? s->scroll - rows : 0;
        qd_lists_move_to(s, s->selected - rows, n);
    }
}

void first_or_last(tui_state* s, int key, int32_t n) {
    if (key == 'g' || key == QD_KEY_HOME) {
        s->selected = 0;
        s->scroll = 0;
    } else {
        qd_lists_move_to(s, n - 1, n);
    }
}

void open_dir(tui_state* s, int, int32_t) {
    if (s->view == VIEW_BROWSE) descend(s);
}

void back(tui_state* s, int, int32_t) {
    if (s->view == VIEW_BROWSE) {
        go_up(s);
    } else {
        back_to_browse(s, true);
    }
}

void titled_view(tui_state* s, int key, int32_t) { enter_titled(s, key == 't' ? VIEW_TOP_FILES : VIEW_EXTENSIONS); }

void reset(tui_state* s, int, int32_t) { back_to_browse(s, false); }

void measure(tui_state* s, int, int32_t) {
    s->measure = s->measure == QD_MEASURE_APPARENT ? QD_MEASURE_DISK : QD_MEASURE_APPARENT;
    qd_lists_invalidate(s);
    // Only these two orders depend on the measure; names, item counts and times sort the same
    // under both.
    if (s->sort_key == QD_TUI_SORT_SIZE || s->sort_key == QD_TUI_SORT_CHANGE) qd_tui_sort(s);
    if (s->view != VIEW_BROWSE) (void)qd_lists_row_count(s);
}

void sort_by(tui_state* s, int key, int32_t) {
    choose_sort(s, key == 's'   ? QD_TUI_SORT_SIZE
                   : key == 'n' ? QD_TUI_SORT_NAME
                   : key == 'C' ? QD_TUI_SORT_COUNT
                                : QD_TUI_SORT_CHANGE);
}

// With nothing highlighted (an empty directory), the information is on the
// directory listed.
void info(tui_state* s, int, int32_t) {
    // May be null, and is stored at once, so a target left from before is replaced even when only
    // the message follows.
    s->target = qd_lists_highlighted(s);
    if (!s->target && s->view == VIEW_BROWSE) s->target = s->current;
    if (s->target) {
        s->overlay = QD_TUI_OVERLAY_INFO;
        s->overlay_scroll = 0;
    } else {
        snprintf(s->message, sizeof s->message, "No entry highlighted");
    }
}

void ask_delete(tui_state* s, int, int32_t) { qd_actions_ask_delete(s); }

void toggle_mark(tui_state* s, int, int32_t) { qd_actions_toggle_mark(s); }

void clear_marks(tui_state* s, int, int32_t) { qd_actions_clear_marks(s); }

void refresh(tui_state* s, int, int32_t) { qd_actions_refresh(s); }

void suspend(tui_state*, int, int32_t) { qd_term_suspend(); }

void help(tui_state* s, int, int32_t) {
    s->overlay = QD_TUI_OVERLAY_HELP;
    s->overlay_scroll = 0;
}

void count_column(tui_state* s, int, int32_t) { s->show_count = !s->show_count; }

void time_column(tui_state* s, int key, int32_t) {
    if (key == 'm') {
        s->show_time = !s->show_time;
    } else {
        choose_sort(s, QD_TUI_SORT_TIME);
    }
}

// The highlight stays on the entry it was on when that entry is still shown.
void refilter(tui_state* s, bool keep_place) {
    // Fetched before the filter changes, since `selected` is an index into the old rows. The entry
    // pointer is what can be looked up again in the new ones.
    qd_entry* keep = keep_place && s->view == VIEW_BROWSE ? qd_lists_child_at(s, s->current, s->selected) : nullptr;
    qd_lists_filter_changed(s);
    s->selected = 0;
    s->scroll = 0;
    int32_t i = keep ? qd_lists_index_of(s, s->current, keep) : -1;
    if (i >= 0) qd_lists_move_to(s, i, qd_lists_children(s, s->current));
}

void hidden_names(tui_state* s, int, int32_t) {
    s->hide_hidden = !s->hide_hidden;
    refilter(s, true);
}

void search(tui_state* s, int, int32_t) {
    if (s->view == VIEW_EXTENSIONS) {
        snprintf(s->message, sizeof s->message, "Search works in the directory list and the largest files");
        return;
    }
    // The text of an earlier search is left in place, so typing continues it and Backspace
    // shortens it.
    s->searching = true;
}

// A key while the search text is typed: text, Backspace, Enter (keep the
// search) or Escape (drop it); Ctrl-C still quits.
void type_search(tui_state* s, int key) {
    size_t len = strlen(s->search);
    // Needs no refilter: the list was already filtered after the last change to the text.
    if (key == 0x0A || key == 0x0D) {
        s->searching = false;
        return;
    }
    // Clears the text and goes on to the refilter below, which brings the full list back.
    if (key == QD_KEY_ESCAPE) {
        s->searching = false;
        s->search[0] = '\0';
    } else if (key == QD_KEY_CTRL_C) {
        s->running = 0;
        return;
    } else if (key == 0x7F || key == 0x08) {
        if (len == 0) return;
        // Back over one whole UTF-8 character: its continuation bytes and its first.
        while (len > 0 && (static_cast<unsigned char>(s->search[len - 1]) & 0xC0) == 0x80) len--;
        if (len > 0) len--;
        s->search[len] = '\0';
    } else {
        // Text bytes may arrive offset by QD_KEY_TEXT_BYTE, which keeps them apart from key codes:
        // the offset plus 0xC3 is stored as 0xC3. Other keys stand for their own value.
        int byte = key >= QD_KEY_TEXT_BYTE && key <= QD_KEY_TEXT_BYTE + 0xFF ? key - QD_KEY_TEXT_BYTE : key;
        // Drops control codes, DEL and special keys beyond one byte, and keeps the last byte of
        // the buffer for the NUL.
        if (byte < 0x20 || byte == 0x7F || byte > 0xFF || len + 1 >= sizeof s->search) return;
        s->search[len] = static_cast<char>(byte);
        s->search[len + 1] = '\0';
    }
    // Runs after each change, so the list narrows while typing, with the highlight back on the
    // first row.
    refilter(s, false);
}

// With marks set, quitting asks first: they would be lost.
void quit(tui_state* s, int, int32_t) {
    if (s->marked_count > 0) {
        s->overlay = QD_TUI_OVERLAY_QUIT;
        return;
    }
    s->running = 0;
}

// Each row holds the key codes, the label and text for the help, the footer hint or null, the
// flags and the handler. Row order is also the order of the help lines and the footer hints. A
// handler shared by several codes tells them apart by the key it is passed, so a code added to
// such a row needs a look at its handler: in sort_by, any code but `s`, `n` and `C` means change.
// Code slots left out are zero.
const qd_key_binding KEYS[] = {
    {{'j'}, "j, Down", "next row", "j/k:move", 0, next_row},
    {{'k'}, "k, Up", "previous row", nullptr, 0, previous_row},
    {{QD_KEY_PAGE_DOWN, QD_KEY_PAGE_UP}, "PgDn, PgUp", "a page down, up", nullptr, 0, page},
    {{'g', QD_KEY_HOME, 'G', QD_KEY_END}, "g, Home / G, End", "first row / last row", nullptr, 0, first_or_last},
    {{0x0A, 0x0D, 'l'}, "Enter, l, Right", "open the directory", "enter:open", 0, open_dir},
    {{'h', 0x7F}, "h, Left, Bksp", "back to the parent (or to the list)", "h:back", 0, back},
    {{'t', 'e'}, "t / e", "largest files of the scan / space by file-name extension", "t:top  e:types", 0, titled_view},
    {{'r'}, "r", "back to the directory list, at the top", nullptr, 0, reset},
    {{'a'}, "a", "disk usage / apparent size", nullptr, 0, measure},
    {{'c'}, "c", "item-count column shown / not", nullptr, 0, count_column},
    {{'m', 'M'}, "m / M", "modification-time column / sort by it", nullptr, 0, time_column},
    {{'.'}, ".", "hidden names (\".\" first) shown / not", nullptr, 0, hidden_names},
    {{'/'}, "/", "search names (Enter: keep, Esc: drop)", nullptr, 0, search},
    {{'s', 'n', 'C', 'D'},
     "s / n / C / D",
     "sort by size / name / items / change (again: reverse)",
     nullptr,
     0,
     sort_by},
    {{'i'}, "i", "information on the highlighted entry", nullptr, 0, info},
    {{' '}, "Space", "mark or unmark the highlighted entry, then down", nullptr, 0, toggle_mark},
    {{'u'}, "u", "clear every mark", nullptr, 0, clear_marks},
    {{'d'}, "d", "delete the highlighted or the marked entries (asks)", "d:delete", 0, ask_delete},
    {{'R'}, "R", "rescan the directory shown", nullptr, QD_KEYS_IN_RUN, refresh},
    {{QD_KEY_CTRL_Z}, "Ctrl-Z", "suspend (fg comes back)", nullptr, QD_KEYS_IN_RUN | QD_KEYS_ANYWHERE, suspend},
    {{'?'}, "?", "this help", "?:help", 0, help},
    {{'q', QD_KEY_ESCAPE, QD_KEY_CTRL_C}, "q, Esc, Ctrl-C", "quit", "q:quit", 0, quit},
};
constexpr int32_t KEY_COUNT = sizeof KEYS / sizeof KEYS[0];

// Filled by the first call of qd_keys_footer and kept, as KEYS never changes; an empty text means
// not built yet.
char s_footer[256];

// An open question takes `y` as its answer (or `t`, to the trash, for a
// delete); any other key keeps everything. The help and the information
// scroll with the moving keys and close on any other.
void answer_overlay(tui_state* s, int key) {
    bool confirm = s->overlay == QD_TUI_OVERLAY_CONFIRM;
    // Without `redraw` the answer is not taken: `y` and `t` then fall through to the end, like any
    // other key, and the question closes with "Nothing deleted".
    if (confirm && (key == 'y' || key == 'Y') && s->redraw) {
        qd_actions_delete(s);
        return;
    }
    if (confirm && key == 't' && s->redraw) {
        qd_actions_trash(s);
        return;
    }
    // Handled before the scrolling, so the moving keys also count as a no here; the marks stay as
    // they are.
    if (s->overlay == QD_TUI_OVERLAY_QUIT) {
        if (key == 'y' || key == 'Y') s->running = 0;
        s->overlay = QD_TUI_OVERLAY_NONE;
        return;
    }
    // Four rows less than the window, and at least one: 24 rows page by 20.
    int32_t page = s->rows - 4 > 1 ? s->rows - 4 : 1;
    int32_t step = key == 'j'                ? 1
                   : key == 'k'              ? -1
                   : key == QD_KEY_PAGE_DOWN ? page
                   : key == QD_KEY_PAGE_UP   ? -page
                                             : 0;
    // Under a delete question the moving keys do not scroll; they close it unanswered.
    if (!confirm && step != 0) {
        s->overlay_scroll += step;
        if (s->overlay_scroll < 0) s->overlay_scroll = 0;
        return;
    }
    // Help and information close on any key; an unanswered question keeps all.
    if (confirm) snprintf(s->message, sizeof s->message, "Nothing deleted");
    // The target and the batch flag go together with the overlay, so the next one does not start
    // with what this one was about.
    s->overlay = QD_TUI_OVERLAY_NONE;
    s->target = nullptr;
    s->batch = false;
}

}  // namespace

const qd_key_binding* qd_keys_table(int32_t* count) {
    *count = KEY_COUNT;
    return KEYS;
}

const qd_key_binding* qd_keys_find(int key) {
    // Unused code slots hold zero, so without this test key 0 would match the first row that has a
    // spare slot, and move the highlight down.
    if (key == 0) return nullptr;
    for (const qd_key_binding& b : KEYS)
        for (int code : b.codes)
            if (code == key) return &b;
    return nullptr;
}

const char* qd_keys_footer() {
    if (s_footer[0]) return s_footer;
    size_t at = 0;
    for (const qd_key_binding& b : KEYS) {
        if (!b.footer) continue;
        // One blank before the first hint and two between the others: " j/k:move  enter:open
        // h:back".
        int n = snprintf(s_footer + at, sizeof s_footer - at, "%s%s", at ? "  " : " ", b.footer);
        // snprintf returns the length it wanted, so a result that reaches the room left means the
        // hint was cut; adding it to `at` would put the next write past the end.
        if (n < 0 || static_cast<size_t>(n) >= sizeof s_footer - at) break;
        at += static_cast<size_t>(n);
    }
    return s_footer;
}

// Gives one line for row `i` of KEYS, the label padded to its column: "j, Down" is followed by 11
// blanks. An index outside the table gives an empty text.
void qd_keys_help_line(int32_t i, char* out, int32_t size) {
    if (size <= 0) return;
    if (i < 0 || i >= KEY_COUNT) {
        out[0] = '\0';
        return;
    }
    snprintf(out, static_cast<size_t>(size), "%-*s%s", HELP_LABEL_COLS, KEYS[i].label, KEYS[i].help);
}

// The order of the tests decides who gets a key: first the bindings that work anywhere, then the
// search text, then an open overlay, and last the table. So `q` typed into a search is a letter,
// and under the help it only closes the help.
void qd_tui_apply_key(tui_state* s, int key) {
    // Returns before the message is cleared, so resizing the window does not wipe a message still
    // to be read.
    if (key == QD_KEY_IGNORED || key == QD_KEY_RESIZE) return;
    const qd_key_binding* b = qd_keys_find(key);
    // Without `redraw` such a key counts as unbound, but still goes on to the search or the
    // overlay.
    if (b && (b->flags & QD_KEYS_IN_RUN) && !s->redraw) b = nullptr;
    // Outside a search, raw text bytes have no meaning and leave the message alone.
    if (key >= QD_KEY_TEXT_BYTE && !s->searching) return;
    if (b && (b->flags & QD_KEYS_ANYWHERE)) {
        // Passes 0 for the row count, which is not worked out on this path: a handler with
        // QD_KEYS_ANYWHERE must not rely on it.
        b->act(s, key, 0);
        return;
    }
    // A message lasts until the next key. It is cleared before the handlers run, since they may
    // set a new one.
    s->message[0] = '\0';
    if (s->searching) {
        type_search(s, key);
        return;
    }
    if (s->overlay != QD_TUI_OVERLAY_NONE) {
        answer_overlay(s, key);
        return;
    }
    // Counted for the view as it is before the handler runs; a handler that changes the rows has
    // to count again, as refilter does.
    int32_t rows = qd_lists_row_count(s);
    if (b) b->act(s, key, rows);
}
