// Keys: what each key does to the view state.
#include <cstdio>

#include "browser/lists.hpp"
#include "browser/tui.hpp"
#include "engine/usage.hpp"

namespace {

void descend(tui_state* s) {
    qd_entry* child = qd_lists_child_at(s, s->current, s->selected);
    if (!child || !child->is_dir || !child->first_child) return;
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
    int32_t i = qd_lists_index_of(s->current, left);
    qd_lists_move_to(s, i < 0 ? 0 : i, qd_tree_child_count(s->current));
}

void enter_titled(tui_state* s, int32_t view) {
    if (s->view == VIEW_BROWSE) {
        s->browse_selected = s->selected;
        s->browse_scroll = s->scroll;
    }
    s->view = view;
    s->selected = 0;
    s->scroll = 0;
}

void back_to_browse(tui_state* s, bool keep_place) {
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
    if (s->sort_key == key) {
        s->sort_reversed = !s->sort_reversed;
    } else {
        s->sort_key = key;
        s->sort_reversed = false;
    }
    qd_tui_sort(s);
}

}  // namespace

void qd_tui_apply_key(tui_state* s, int key) {
    if (key == QD_KEY_IGNORED || key == QD_KEY_RESIZE) return;
    s->message[0] = '\0';
    if (s->overlay != QD_TUI_OVERLAY_NONE) {
        // Help and information close on any key; an unanswered question keeps all.
        if (s->overlay == QD_TUI_OVERLAY_CONFIRM) snprintf(s->message, sizeof s->message, "Nothing deleted");
        s->overlay = QD_TUI_OVERLAY_NONE;
        s->target = nullptr;
        return;
    }
    bool browse = s->view == VIEW_BROWSE;
    int32_t n = qd_lists_row_count(s);
    int32_t page = qd_lists_region(s) > 1 ? qd_lists_region(s) : 1;
    switch (key) {
        case 0x0A:
        case 0x0D:
        case 'l':
            if (browse) descend(s);
            break;
        case 'h':
        case 0x7F:
            if (browse) {
                go_up(s);
            } else {
                back_to_browse(s, true);
            }
            break;
        case 'j': qd_lists_move_to(s, s->selected + 1, n); break;
        case 'k': qd_lists_move_to(s, s->selected - 1, n); break;
        case QD_KEY_PAGE_DOWN:
            s->scroll += page;
            if (s->scroll > n - page) s->scroll = n - page > 0 ? n - page : 0;
            qd_lists_move_to(s, s->selected + page, n);
            break;
        case QD_KEY_PAGE_UP:
            s->scroll = s->scroll > page ? s->scroll - page : 0;
            qd_lists_move_to(s, s->selected - page, n);
            break;
        case 'g':
        case QD_KEY_HOME:
            s->selected = 0;
            s->scroll = 0;
            break;
        case 'G':
        case QD_KEY_END: qd_lists_move_to(s, n - 1, n); break;
        case 't':
            enter_titled(s, VIEW_TOP_FILES);
            (void)qd_lists_row_count(s);
            break;
        case 'e':
            enter_titled(s, VIEW_EXTENSIONS);
            (void)qd_lists_row_count(s);
            break;
        case 'r': back_to_browse(s, false); break;
        case 'q':
        case QD_KEY_CTRL_C:
        case QD_KEY_ESCAPE: s->running = 0; break;
        case 'a':
            s->measure = s->measure == QD_MEASURE_APPARENT ? QD_MEASURE_DISK : QD_MEASURE_APPARENT;
            qd_lists_invalidate(s);
            if (s->sort_key == QD_TUI_SORT_SIZE || s->sort_key == QD_TUI_SORT_CHANGE) qd_tui_sort(s);
            if (!browse) (void)qd_lists_row_count(s);
            break;
        case 's': choose_sort(s, QD_TUI_SORT_SIZE); break;
        case 'n': choose_sort(s, QD_TUI_SORT_NAME); break;
        case 'C': choose_sort(s, QD_TUI_SORT_COUNT); break;
        case 'D': choose_sort(s, QD_TUI_SORT_CHANGE); break;
        case 'i':
            s->target = qd_lists_highlighted(s);
            if (s->target) {
                s->overlay = QD_TUI_OVERLAY_INFO;
            } else {
                snprintf(s->message, sizeof s->message, "No entry highlighted");
            }
            break;
        case '?': s->overlay = QD_TUI_OVERLAY_HELP; break;
        default: break;
    }
}

