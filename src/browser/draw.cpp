#include "browser/draw.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "browser/actions.hpp"
#include "browser/frame.hpp"
#include "browser/keys.hpp"
#include "browser/lists.hpp"
#include "browser/pages.hpp"
#include "browser/terminal.hpp"
#include "browser/times.hpp"
#include "engine/usage.hpp"
#include "formats/compare.hpp"
#include "text/text_width.hpp"

namespace {

constexpr int32_t BAR_CELLS = 20;
constexpr int32_t COUNT_COLS = 9;  // the item-count column with its blank

const char DIR_ICON[] = "\xF0\x9F\x93\x81";
const char FULL_CELL[] = "\xE2\x96\x88";
const char EMPTY_CELL[] = "\xE2\x96\x91";
const char* const UP_DOWN[] = {"\xE2\x96\xB2", "\xE2\x96\xBC"};  // the arrows of an order
const char TOO_SMALL[] = "Terminal too small";

bool too_small(const tui_state* s) { return s->cols < QD_TUI_MIN_COLS || s->rows < QD_TUI_MIN_ROWS; }

// Columns of the parts of a browse row that change with the width: the
// name field and the bar give way first, the change column at narrow widths.
struct row_layout {
    int32_t name;
    int32_t bar;
    bool change;
    bool count;
    int32_t time;  // columns of the time with its blank: 17, 11 (the date only) or 0
};

row_layout layout_for(const tui_state* s) {
    row_layout l = {s->cols - 50, BAR_CELLS, qd_lists_compare(s) != nullptr && s->cols >= 60,
                    s->show_count && s->cols >= 40, 0};
    if (s->show_time) l.time = s->cols >= 80 ? 17 : s->cols >= 40 ? 11 : 0;
    // Below 60 columns the time and the count do not both fit: the time stays.
    if (l.time && l.count && s->cols < 60) l.count = false;
    if (l.change) l.name -= 10;
    if (l.count) l.name -= COUNT_COLS;
    l.name -= l.time;
    if (l.name < 12) {
        l.bar -= 12 - l.name;
        l.name = 12;
    }
    if (l.bar < 1) l.bar = 0;
    // size 10, blank, mark, blank, icon 2, blank; percentage 7 after a blank
    int32_t fixed = 16 + 8 + (l.change ? 10 : 0) + (l.count ? COUNT_COLS : 0) + l.time + (l.bar ? l.bar + 1 : 0);
    if (l.name > s->cols - 1 - fixed) l.name = s->cols - 1 - fixed;
    if (l.name < 1) l.name = 1;
    return l;
}

// The size column of a list row, in reverse video when it is the highlighted one.
void put_size_column(frame_buf* fb, const tui_state* s, uint64_t size, bool highlighted) {
    char text[QD_TUI_SIZE_TEXT];
    qd_frame_size(s, size, text);
    if (highlighted) qd_frame_puts(fb, "\033[7m");
    qd_frame_printf(fb, " %s%9s\033[0m", qd_frame_colour(s, qd_frame_size_colour(size)), text);
    if (highlighted) qd_frame_puts(fb, "\033[7m");
}

// Items below a directory, right-aligned in COUNT_COLS - 1 columns after a
// blank; a file's cell is blank.
void put_count_column(frame_buf* fb, const qd_entry* e) {
    char text[32] = "";
    uint64_t items = qd_lists_items(e);
    if (e->is_dir && items <= 99999999) {
        snprintf(text, sizeof text, "%lu", items);
    } else if (e->is_dir) {
        snprintf(text, sizeof text, "%.1fM", static_cast<double>(items) / 1e6);
    }
    qd_frame_printf(fb, " %*.*s", COUNT_COLS - 1, COUNT_COLS - 1, text);
}

void put_browse_row(frame_buf* fb, const tui_state* s, const row_layout& l, const qd_entry* child, int32_t index,
                    uint64_t total) {
    bool highlighted = index == s->selected;
    uint64_t size = qd_lists_size(s, child);
    double pct = static_cast<double>(size) / static_cast<double>(total) * 100.0;
    // Clamped before the conversion: a sum that saturated can leave a child
    // larger than its directory, and a double beyond int32_t has no defined
    // conversion.
    double cells = pct / 100.0 * l.bar;
    int32_t filled = cells >= l.bar ? l.bar : cells > 0 ? static_cast<int32_t>(cells) : 0;
    put_size_column(fb, s, size, highlighted);
    if (l.count) put_count_column(fb, child);
    if (l.time) {
        char when[QD_TIMES_TEXT];
        qd_times_text(qd_times_newest(s, child), l.time < 17, when);
        qd_frame_printf(fb, " %*.*s", l.time - 1, l.time - 1, when);
    }
    qd_frame_printf(fb, " %c %s ", qd_lists_mark(s, child), child->is_dir ? DIR_ICON : "  ");
    qd_frame_fit(fb, qd_tree_get_name(child, s->result->name_arena), l.name, QD_FIT_END, true);
    if (l.bar) {
        qd_frame_puts(fb, " ");
        qd_frame_puts(fb, qd_frame_colour(s, "\033[32m"));
        qd_frame_repeat(fb, FULL_CELL, filled);
        qd_frame_puts(fb, "\033[2m");
        qd_frame_repeat(fb, EMPTY_CELL, l.bar - filled);
        qd_frame_puts(fb, "\033[0m");
        if (highlighted) qd_frame_puts(fb, "\033[7m");
    }
    qd_frame_printf(fb, " %5.1f%%", pct > 999.9 ? 999.9 : pct);
    if (l.change) {
        int64_t delta;
        char text[QD_TUI_SIZE_TEXT] = "";
        if (qd_lists_change(s, child, &delta) != QD_CHANGE_NONE) qd_frame_format_change(s, delta, text);
        qd_frame_printf(fb, " %9s", text);
    }
    // Every line erases what a longer line of the previous frame left beyond it.
    qd_frame_puts(fb, "\033[0m\033[K\n");
}

void draw_browse_body(frame_buf* fb, const tui_state* s) {
    const qd_entry* current = s->current;
    int32_t region = s->rows - 3;
    uint64_t total = qd_lists_size(s, current);
    if (total == 0) total = 1;
    row_layout l = layout_for(s);
    const qd_entry* child = qd_lists_child_at(s, current, s->scroll);
    int32_t listed = 0;
    for (; child && listed < region; child = qd_lists_next_shown(s, child), listed++)
        put_browse_row(fb, s, l, child, s->scroll + listed, total);
    qd_frame_repeat(fb, "\033[K\n", region - listed);
}

void draw_top_body(frame_buf* fb, const tui_state* s, const tui_lists* l) {
    int32_t region = s->rows - 4;
    qd_frame_printf(fb, "\033[1m Top %d largest files:\033[0m\033[K\n", l->top_count);
    char path[QD_TUI_PATH_BYTES];
    int32_t shown = 0;
    for (int32_t i = s->scroll; i < l->top_count && shown < region; i++, shown++) {
        const qd_entry* e = l->top[i];
        qd_tree_get_path(e, s->result->name_arena, path, sizeof path);
        put_size_column(fb, s, qd_lists_size(s, e), i == s->selected);
        qd_frame_printf(fb, " %c", qd_lists_mark(s, e));
        qd_frame_puts(fb, " ");
        qd_frame_fit(fb, path, s->cols - 1 - 12, QD_FIT_START, false);
        qd_frame_puts(fb, "\033[0m\033[K\n");
    }
    qd_frame_repeat(fb, "\033[K\n", region - shown);
}

void draw_ext_body(frame_buf* fb, const tui_state* s, const tui_lists* l) {
    int32_t region = s->rows - 4;
    qd_frame_printf(fb, "\033[1m Extension breakdown (%d types):\033[0m\033[K\n", l->ext_count);
    int32_t shown = 0;
    for (int32_t i = s->scroll; i < l->ext_count && shown < region; i++, shown++) {
        char count[48];
        int n = snprintf(count, sizeof count, "  %lu files", l->ext[i].count);
        put_size_column(fb, s, l->ext[i].total_size, i == s->selected);
        qd_frame_puts(fb, "  ");
        int32_t room = s->cols - 1 - 12 - n;
        int64_t w = qd_text_width(l->ext[i].ext, strlen(l->ext[i].ext));
        qd_frame_fit(fb, l->ext[i].ext, room, QD_FIT_END, false);
        if (w < 10 && room >= 10) qd_frame_blanks(fb, 10 - w);
        qd_frame_put(fb, count, static_cast<size_t>(n));
        qd_frame_puts(fb, "\033[0m\033[K\n");
    }
    qd_frame_repeat(fb, "\033[K\n", region - shown);
}

// The help or the information under its title, from the line scrolled to,
// long lines wrapped onto more lines.
void draw_page_body(frame_buf* fb, const tui_state* s) {
    const qd_page* page = qd_pages_build(s);
    int32_t region = s->rows - 3;
    int32_t shown = 0;
    if (region > 0) {
        qd_frame_puts(fb, "\033[1m ");
        qd_frame_fit(fb, page->title, s->cols - 2, QD_FIT_END, false);
        qd_frame_puts(fb, "\033[0m\033[K\n");
        shown++;
    }
    int32_t first = qd_pages_first_line(s, page);
    for (int32_t i = first; i < page->count && shown < region; i++, shown++) {
        const qd_page_line& line = page->lines[i];
        qd_frame_puts(fb, "  ");
        qd_frame_blanks(fb, line.indent);
        qd_frame_fit_n(fb, line.text, line.len, s->cols - 3 - line.indent, QD_FIT_END, false);
        qd_frame_puts(fb, "\033[K\n");
    }
    qd_frame_repeat(fb, "\033[K\n", region - shown);
}

// What the header says of the list's order and filters, each part after
// two blanks: the order when it is not the usual largest first (an arrow
// points down for the largest, the last name, first), hidden names left
// out, the search text.
void view_text(const tui_state* s, char* out, size_t cap) {
    size_t at = 0;
    out[0] = '\0';
    auto add = [&](const char* part) {
        int n = snprintf(out + at, cap - at, "  %s", part);
        if (n > 0) at = static_cast<size_t>(n) < cap - at ? at + static_cast<size_t>(n) : cap - 1;
    };
    if (s->sort_key != QD_TUI_SORT_SIZE || s->sort_reversed) {
        static const char* const names[] = {"size", "name", "items", "change", "time"};
        bool down = (s->sort_key == QD_TUI_SORT_NAME) == s->sort_reversed;
        char part[32];
        snprintf(part, sizeof part, "by %s %s", names[s->sort_key >= 0 && s->sort_key <= 4 ? s->sort_key : 0],
                 down ? UP_DOWN[1] : UP_DOWN[0]);
        add(part);
    }
    if (s->hide_hidden) add("dot-files hidden");
    if (s->search[0] || s->searching) {
        char clean[QD_TUI_SEARCH];
        char part[QD_TUI_SEARCH + 16];
        snprintf(part, sizeof part, "filter \"%s\"", qd_tui_clean_text(s->search, clean, sizeof clean));
        add(part);
    }
}

// Where one scan came from, after two blanks: "from web1.json  scanned 3
// days ago, 2026-12-22 10:00" (`label` "from" or "vs"); the file says
// when it was made, or the date is left out. Appends to `out`.
void add_source(const tui_state* s, const char* label, const char* name, const qd_import_info* info, char* out,
                size_t cap) {
    if (!name) return;
    constexpr int32_t NAME_COLS = 32;  // a longer name keeps its end
    // The file's own name: its folder is on the root's information page.
    const char* slash = strrchr(name, '/');
    const char* shown = strcmp(name, "-") == 0 ? "standard input" : slash && slash[1] ? slash + 1 : name;
    char fitted[4 * NAME_COLS + 8];  // drawn safely: every unsafe byte is one "?"
    qd_text_fit(shown, strlen(shown), NAME_COLS, QD_FIT_START, fitted, sizeof fitted, nullptr);
    char date[QD_TIMES_TEXT] = "";
    char age[QD_TIMES_TEXT] = "";
    if (info && info->has_timestamp && info->timestamp <= INT64_MAX) {
        auto when = static_cast<int64_t>(info->timestamp);
        qd_times_text(when, false, date);
        qd_times_age(when, qd_times_now(s), age);
    }
    size_t at = strlen(out);
    if (!date[0])
        snprintf(out + at, cap - at, "  %s %s", label, fitted);
    else
        snprintf(out + at, cap - at, "  %s %s  scanned %s%s%s", label, fitted, age, age[0] ? ", " : "", date);
}

void draw_header(frame_buf* fb, const tui_state* s) {
    const qd_entry* shown = s->view == VIEW_BROWSE ? s->current : s->result->root;
    char path[QD_TUI_PATH_BYTES];
    qd_tree_get_path(shown, s->result->name_arena, path, sizeof path);
    char size[QD_TUI_SIZE_TEXT];
    qd_frame_size(s, qd_lists_size(s, shown), size);
    char change[QD_TUI_SIZE_TEXT + 16] = "";
    if (qd_lists_compare(s)) {
        char d[QD_TUI_SIZE_TEXT];
        qd_frame_format_change(s, qd_compare_total_delta(qd_lists_compare(s), s->measure), d);
        snprintf(change, sizeof change, "  change %s", d);
    }
    char view[QD_TUI_SEARCH + 96];
    view_text(s, view, sizeof view);
    char origin[640] = "";
    if (s->options) {
        add_source(s, "from", s->options->source_name, s->options->source, origin, sizeof origin);
        add_source(s, "vs", s->options->compared_name, s->options->compared, origin, sizeof origin);
    }
    char tail[QD_TUI_SEARCH + 960];
    // The order and the filters come early, so a narrow header still shows
    // them; where the scans came from comes last.
    snprintf(tail, sizeof tail, "  %s%s  %lu files  %s%s  %.1fs%s ", size, view, shown->file_count,
             s->measure == QD_MEASURE_APPARENT ? "apparent size" : "disk usage", change,
             s->result->scan_time_ms / 1000.0, origin);
    static const char prefix[] = " QUINDARO-DISK  ";
    int32_t prefix_cols = sizeof prefix - 1;
    auto tail_cols = static_cast<int32_t>(qd_text_width(tail, strlen(tail)));
    int32_t room = s->cols - prefix_cols - tail_cols;
    qd_frame_puts(fb, qd_frame_colour_on(s) ? "\033[H\033[1m\033[44m\033[37m" : "\033[H\033[1m\033[7m");
    int32_t used;
    if (room >= 8) {
        qd_frame_puts(fb, prefix);
        size_t bytes = 0;
        char fitted[QD_TUI_PATH_BYTES + 8];
        used = prefix_cols + qd_text_fit(path, strlen(path), room, QD_FIT_START, fitted, sizeof fitted, &bytes);
        qd_frame_put(fb, fitted, bytes);
        qd_frame_puts(fb, tail);
        used += tail_cols;
    } else {
        // Narrow: the path keeps its last characters and the rest is cut at the end.
        char whole[QD_TUI_PATH_BYTES + 256];
        char fitted_path[24];
        qd_text_fit(path, strlen(path), 12, QD_FIT_START, fitted_path, sizeof fitted_path, nullptr);
        snprintf(whole, sizeof whole, " %s%s", fitted_path, tail);
        size_t bytes = 0;
        char fitted[QD_TUI_PATH_BYTES + 264];
        used = qd_text_fit(whole, strlen(whole), s->cols, QD_FIT_END, fitted, sizeof fitted, &bytes);
        qd_frame_put(fb, fitted, bytes);
    }
    qd_frame_blanks(fb, s->cols - used);
    qd_frame_puts(fb, "\033[0m\n");
}

// The question says what the delete will really do, where the tree alone
// would not tell.
void confirm_text(const tui_state* s, char* text, size_t cap) {
    const qd_entry* e = s->target;
    const qd_remove_plan& plan = s->plan;
    char marked[48];
    snprintf(marked, sizeof marked, "%lu marked entries", s->marked_count);
    const char* name = s->batch ? marked : qd_tree_get_name(e, s->result->name_arena);
    const char* keys = "? y: delete, t: trash, any other key: keep ";
    if (plan.link) {
        snprintf(text, cap, " Delete %s: the link will be removed (the target stays)%s", name, keys);
        return;
    }
    if (plan.unread && !s->batch) {
        snprintf(text, cap, " Delete %s: its contents were not read: everything in it will go%s", name, keys);
        return;
    }
    char size[QD_TUI_SIZE_TEXT];
    qd_frame_size(s, plan.freed, size);
    uint64_t items = s->batch    ? plan.items
                     : e->is_dir ? qd_sat_add(qd_sat_add(qd_lists_items(e), 1), qd_tree_count_symlinks(e))
                                 : 1;
    char stays[QD_TUI_SIZE_TEXT + 40] = "";
    if (plan.stays > 0) {
        char kept[QD_TUI_SIZE_TEXT];
        qd_frame_size(s, plan.stays, kept);
        snprintf(stays, sizeof stays, ", %s stays: hard links elsewhere", kept);
    }
    char mounts[48] = "";
    if (plan.mounts > 0)
        snprintf(mounts, sizeof mounts, ", %lu mount point%s kept", plan.mounts, plan.mounts == 1 ? "" : "s");
    const char* unread = plan.unread ? ", some never read: all in them goes" : "";
    snprintf(text, cap, " Delete %s: %s of disk usage, %lu item%s%s%s%s%s", name, size, items, items == 1 ? "" : "s",
             stays, mounts, unread, keys);
}

// The search text as it is typed, its end kept in view, a cursor after it.
void draw_search_line(frame_buf* fb, const tui_state* s) {
    static const char prefix[] = " Search: ";
    static const char hint[] = "  Enter: keep, Esc: drop";
    int32_t room = s->cols - 1 - (sizeof prefix - 1) - 1;
    bool with_hint = room - static_cast<int32_t>(sizeof hint - 1) >= 8;
    if (with_hint) room -= sizeof hint - 1;
    qd_frame_puts(fb, "\033[1m");
    qd_frame_fit(fb, prefix, s->cols - 1, QD_FIT_END, false);
    qd_frame_fit(fb, s->search, room, QD_FIT_START, false);
    if (room >= 0) qd_frame_puts(fb, "\033[7m \033[27m");
    if (with_hint) {
        qd_frame_puts(fb, "\033[2m");
        qd_frame_puts(fb, hint);
    }
}

void draw_footer(frame_buf* fb, const tui_state* s) {
    if (s->overlay == QD_TUI_OVERLAY_CONFIRM && s->target) {
        char text[QD_TUI_MESSAGE + 128];
        confirm_text(s, text, sizeof text);
        qd_frame_puts(fb, qd_frame_colour_on(s) ? "\033[1m\033[41m\033[37m" : "\033[1m\033[7m");
        qd_frame_fit(fb, text, s->cols - 1, QD_FIT_END, false);
    } else if (s->overlay == QD_TUI_OVERLAY_QUIT) {
        char text[96];
        snprintf(text, sizeof text, " Quit with %lu marked? y: quit, any other key: stay ", s->marked_count);
        qd_frame_puts(fb, "\033[1m\033[41m\033[37m");
        qd_frame_fit(fb, text, s->cols - 1, QD_FIT_END, false);
    } else if (s->message[0]) {
        qd_frame_puts(fb, "\033[1m");
        qd_frame_puts(fb, " ");
        qd_frame_fit(fb, s->message, s->cols - 2, QD_FIT_END, false);
    } else if (s->searching) {
        draw_search_line(fb, s);
    } else if (s->overlay == QD_TUI_OVERLAY_HELP || s->overlay == QD_TUI_OVERLAY_INFO) {
        bool scrolls = qd_pages_build(s)->count > qd_pages_room(s);
        qd_frame_puts(fb, "\033[1m\033[2m");
        qd_frame_fit(fb, scrolls ? " j/k, PgDn/PgUp: scroll  other: back" : " any key: back", s->cols - 1, QD_FIT_END,
                     false);
    } else if (s->marked_count > 0) {
        char size[QD_TUI_SIZE_TEXT];
        qd_frame_size(s, qd_actions_marked_size(s), size);
        char text[320];
        snprintf(text, sizeof text, " %lu marked, %s  space:mark  u:clear %s", s->marked_count, size, qd_keys_footer());
        qd_frame_puts(fb, "\033[1m");
        qd_frame_fit(fb, text, s->cols - 1, QD_FIT_END, false);
    } else {
        qd_frame_puts(fb, "\033[1m\033[2m");
        qd_frame_fit(fb, qd_keys_footer(), s->cols - 1, QD_FIT_END, false);
    }
    // Erasing below also clears what a taller window left under the footer.
    qd_frame_puts(fb, "\033[0m\033[K\033[J");
}

void build_frame(frame_buf* fb, const tui_state* s) {
    qd_frame_puts(fb, "\033[H");
    if (too_small(s)) {
        qd_frame_puts(fb, "\033[0m");
        qd_frame_fit(fb, TOO_SMALL, s->cols - 1, QD_FIT_END, false);
        qd_frame_puts(fb, "\033[K\033[J");
        return;
    }
    draw_header(fb, s);
    if (s->overlay == QD_TUI_OVERLAY_HELP) {
        draw_page_body(fb, s);
    } else if (s->overlay == QD_TUI_OVERLAY_INFO && s->target) {
        draw_page_body(fb, s);
    } else if (s->view == VIEW_BROWSE) {
        draw_browse_body(fb, s);
    } else if (s->view == VIEW_TOP_FILES || s->view == VIEW_EXTENSIONS) {
        tui_lists scratch = {};
        const tui_lists* l = qd_lists_rows_for(s, &scratch);
        if (s->view == VIEW_TOP_FILES) {
            draw_top_body(fb, s, l);
        } else {
            draw_ext_body(fb, s, l);
        }
        qd_lists_free(&scratch);
    }
    draw_footer(fb, s);
}
}  // namespace

void draw(const tui_state* state) {
    frame_buf fb = qd_frame_start();
    build_frame(&fb, state);
    if (!fb.failed) qd_term_emit(fb.data, fb.len);
    qd_frame_release(&fb);
}
