#include "browser/tui.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "disk/refresh.hpp"
#include "disk/remove.hpp"
#include "engine/platform.hpp"
#include "engine/scanner.hpp"
#include "engine/sorter.hpp"
#include "engine/usage.hpp"
#include "formats/compare.hpp"
#include "text/text_width.hpp"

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

namespace {

// Process-wide: one browser at a time.
int s_raw_mode = 0;
struct termios s_orig_termios;
FILE* s_out = nullptr;  // null: standard output
int s_in_fd = -1;       // negative: descriptor 0
// Written by the signal handlers, read by the key loop; the pipe wakes the
// loop's poll, the flags say why.
int s_wake[2] = {-1, -1};
volatile sig_atomic_t s_resized = 0;
volatile sig_atomic_t s_continued = 0;
volatile sig_atomic_t s_stop_asked = 0;  // SIGTSTP from outside: suspend as Ctrl-Z does

constexpr uint64_t GIB = 1073741824ull;
constexpr uint64_t MIB = 1048576ull;
constexpr int32_t BAR_CELLS = 20;
constexpr int32_t PATH_BYTES = 4096;
constexpr int ESCAPE_WAIT_MS = 50;
constexpr int PROGRESS_MS = 100;
constexpr unsigned char ESC = 0x1B;

const char DIR_ICON[] = "\xF0\x9F\x93\x81";
const char FULL_CELL[] = "\xE2\x96\x88";
const char EMPTY_CELL[] = "\xE2\x96\x91";
const char FOOTER_KEYS[] = " j/k:move  enter:open  h:back  t:top  e:types  d:delete  ?:help  q:quit";
const char UNITS[5][3] = {"KB", "MB", "GB", "TB", "PB"};
const char TOO_SMALL[] = "Terminal too small";

const char* const HELP_LINES[] = {
    "j, Down           next row",
    "k, Up             previous row",
    "PgDn, PgUp        a page down, up",
    "g, Home / G, End  first row / last row",
    "Enter, l, Right   open the directory",
    "h, Left, Bksp     back to the parent (or to the list)",
    "t                 largest files of the scan",
    "e                 space by file-name extension",
    "r                 back to the directory list, at the top",
    "a                 disk usage / apparent size",
    "s / n / C         sort by size / name / item count (again: reverse)",
    "D                 sort by change (when comparing)",
    "i                 information on the highlighted entry",
    "d                 delete the highlighted entry (asks first)",
    "R                 rescan the directory shown",
    "Ctrl-Z            suspend (fg comes back)",
    "?                 this help",
    "q, Esc, Ctrl-C    quit",
};
constexpr int32_t HELP_COUNT = sizeof HELP_LINES / sizeof HELP_LINES[0];

FILE* out() { return s_out ? s_out : stdout; }
int in_fd() { return s_in_fd >= 0 ? s_in_fd : 0; }

// --- the frame buffer --------------------------------------------------------

// A frame is built in a fixed block that holds any ordinary frame, so that
// drawing needs no memory; only a frame beyond it (a huge window) grows onto
// the heap. One browser at a time draws, on one thread.
constexpr size_t FRAME_BLOCK = 131072;
char s_frame_block[FRAME_BLOCK];

struct frame_buf {
    char* data;  // s_frame_block, or a malloc'd copy once it outgrew it
    size_t len;
    size_t cap;
    bool failed;  // memory ran out: the frame is dropped
};

frame_buf fb_start() { return frame_buf{s_frame_block, 0, FRAME_BLOCK, false}; }

void fb_release(frame_buf* fb) {
    if (fb->data != s_frame_block) free(fb->data);
}

void fb_put(frame_buf* fb, const char* text, size_t n) {
    if (fb->failed) return;
    if (fb->len + n + 1 > fb->cap) {
        size_t cap = fb->cap * 2;
        while (fb->len + n + 1 > cap) cap *= 2;
        char* grown = static_cast<char*>(fb->data == s_frame_block ? malloc(cap) : realloc(fb->data, cap));
        if (!grown) {
            fb->failed = true;
            return;
        }
        if (fb->data == s_frame_block) memcpy(grown, fb->data, fb->len);
        fb->data = grown;
        fb->cap = cap;
    }
    memcpy(fb->data + fb->len, text, n);
    fb->len += n;
    fb->data[fb->len] = '\0';
}

void fb_puts(frame_buf* fb, const char* text) { fb_put(fb, text, strlen(text)); }

[[gnu::format(printf, 2, 3)]] void fb_printf(frame_buf* fb, const char* fmt, ...) {
    char text[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(text, sizeof text, fmt, ap);
    va_end(ap);
    if (n > 0) fb_put(fb, text, static_cast<size_t>(n) < sizeof text ? static_cast<size_t>(n) : sizeof text - 1);
}

void fb_repeat(frame_buf* fb, const char* text, int32_t times) {
    size_t n = strlen(text);
    for (int32_t i = 0; i < times; i++) fb_put(fb, text, n);
}

void fb_blanks(frame_buf* fb, int64_t n) {
    static const char blanks[] = "                                ";
    while (n > 0) {
        int64_t k = n < 32 ? n : 32;
        fb_put(fb, blanks, static_cast<size_t>(k));
        n -= k;
    }
}

// Appends `text` drawn safely in exactly `cols` columns: cut with "…" at
// `where` when wider, filled with blanks when `pad`.
void fb_fit(frame_buf* fb, const char* text, int32_t cols, int32_t where, bool pad) {
    if (cols <= 0) return;
    size_t len = strlen(text);
    size_t cap = len + 8;
    char small[PATH_BYTES + 16];
    char* buf = cap <= sizeof small ? small : static_cast<char*>(malloc(cap));
    if (!buf) {
        fb->failed = true;
        return;
    }
    size_t bytes = 0;
    int32_t used = qd_text_fit(text, len, cols, where, buf, cap, &bytes);
    fb_put(fb, buf, bytes);
    if (pad) fb_blanks(fb, cols - used);
    if (buf != small) free(buf);
}

// Writes the whole buffer with one write where the output has a descriptor.
void emit(const char* data, size_t len) {
    FILE* f = out();
    int fd = fileno(f);
    if (fd < 0) {
        fwrite(data, 1, len, f);
        fflush(f);
        return;
    }
    fflush(f);
    while (len > 0) {
        ssize_t n = write(fd, data, len);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // errors writing to the terminal are not reported
        data += n;
        len -= static_cast<size_t>(n);
    }
}

void emit_text(const char* text) { emit(text, strlen(text)); }

// --- what is shown -------------------------------------------------------------

const char* size_colour(uint64_t size) {
    if (size >= 10 * GIB) return "\033[31m";
    if (size >= GIB) return "\033[33m";
    if (size >= 100 * MIB) return "\033[32m";
    if (size >= MIB) return "\033[36m";
    return "\033[37m";
}

uint64_t size_of(const tui_state* s, const qd_entry* e) { return qd_usage_size(s->result, e, s->measure); }

uint64_t items_of(const qd_entry* e) { return e->is_dir ? qd_sat_add(e->file_count, e->dir_count) : 0; }

const qd_compare* compare_of(const tui_state* s) {
    if (!s->options || !s->options->compare) return nullptr;
    return s->options->compare;
}

int32_t change_of(const tui_state* s, const qd_entry* e, int64_t* delta) {
    *delta = 0;
    const qd_compare* cmp = compare_of(s);
    return cmp ? qd_compare_change(cmp, e, s->measure, delta) : QD_CHANGE_NONE;
}

// "+1.2 GB", "-300 B", "0 B".
void format_change(int64_t delta, char out[QD_TUI_SIZE_TEXT]) {
    char size[QD_TUI_SIZE_TEXT];
    uint64_t magnitude = delta < 0 ? 0 - static_cast<uint64_t>(delta) : static_cast<uint64_t>(delta);
    format_size(magnitude, size);
    size_t at = 0;
    if (delta != 0) out[at++] = delta > 0 ? '+' : '-';
    size_t n = strnlen(size, QD_TUI_SIZE_TEXT - 2);
    memcpy(out + at, size, n);
    out[at + n] = '\0';
}

char mark_of(const tui_state* s, const qd_entry* e) {
    if (e->marks & QD_MARK_READ_ERROR) return '!';
    if (e->marks & (QD_MARK_OTHER_FS | QD_MARK_PSEUDO_FS)) return '>';
    if (e->marks & QD_MARK_EXCLUDED) return '<';
    if (e->marks & QD_MARK_HARD_LINK) return 'H';
    int64_t delta;
    int32_t change = change_of(s, e, &delta);
    if (change == QD_CHANGE_NEW) return '+';
    if (change == QD_CHANGE_DELETED) return '-';
    return ' ';
}

int32_t region_of(const tui_state* s) { return s->view == VIEW_BROWSE ? s->rows - 3 : s->rows - 4; }

bool too_small(const tui_state* s) { return s->cols < QD_TUI_MIN_COLS || s->rows < QD_TUI_MIN_ROWS; }

// Whether the whole path of `e` fits in PATH_BYTES: a cut path may name
// another file, so nothing is looked up or rescanned by one.
bool path_fits(const tui_state* s, const qd_entry* e) {
    uint64_t len = 0;
    for (; e; e = e->parent) len += strlen(qd_tree_get_name(e, s->result->name_arena)) + 1;
    return len < PATH_BYTES;
}

constexpr int32_t INDEX_STEP = 1024;

// The index of `dir`'s children in `l`, built when it is for another one.
bool index_for(tui_lists* l, const qd_entry* dir) {
    if (l->index_dir == dir) return true;
    free(l->index);
    l->index = nullptr;
    l->index_dir = nullptr;
    int32_t n = qd_tree_child_count(dir);
    l->index = static_cast<qd_entry**>(malloc((static_cast<size_t>(n) / INDEX_STEP + 1) * sizeof(qd_entry*)));
    if (!l->index) return false;
    int32_t i = 0;
    for (qd_entry* c = dir->first_child; c; c = c->next_sibling, i++)
        if (i % INDEX_STEP == 0) l->index[i / INDEX_STEP] = c;
    l->child_count = n;
    l->index_dir = dir;
    return true;
}

void drop_index(tui_lists* l) {
    free(l->index);
    l->index = nullptr;
    l->index_dir = nullptr;
}

// Child `k` of `dir`, or null past the end.
qd_entry* child_at(const tui_state* s, const qd_entry* dir, int32_t k) {
    if (k < 0) return nullptr;
    qd_entry* c = dir->first_child;
    int32_t steps = k;
    if (s->lists && index_for(s->lists, dir)) {
        if (k >= s->lists->child_count) return nullptr;
        c = s->lists->index[k / INDEX_STEP];
        steps = k % INDEX_STEP;
    }
    for (int32_t i = 0; c && i < steps; i++) c = c->next_sibling;
    return c;
}

int32_t children_of(const tui_state* s, const qd_entry* dir) {
    if (s->lists && index_for(s->lists, dir)) return s->lists->child_count;
    return qd_tree_child_count(dir);
}

// --- the titled views' rows ------------------------------------------------------

// A file that went away since the old scan stands in the tree only so the
// directory list can show it; the whole-scan lists leave it out.
bool is_deleted_placeholder(const tui_state* s, const qd_entry* e) {
    const qd_compare* cmp = compare_of(s);
    int64_t delta = 0;
    return cmp && qd_compare_change(cmp, e, s->measure, &delta) == QD_CHANGE_DELETED;
}

// Pre-order over the subtree without recursion: `fn` sees every entry.
template <typename Fn>
void walk_tree(qd_entry* root, Fn fn) {
    for (qd_entry* e = root; e; e = qd_tree_next(root, e)) fn(e);
}

// Ties go by the order of the walk over the ordered tree, never by where an
// entry happens to lie in memory, which depends on which thread made it.
struct ranked {
    uint64_t size;
    uint64_t order;  // position in the walk
    qd_entry* entry;
};

bool ranks_before(const ranked& a, const ranked& b) { return a.size != b.size ? a.size > b.size : a.order < b.order; }

// The largest files of the whole scan in the measure shown, largest first.
void build_top(const tui_state* s, tui_lists* l) {
    free(l->top);
    l->top = nullptr;
    l->top_count = 0;
    l->top_valid = true;
    auto* heap = static_cast<ranked*>(malloc(QD_TUI_TOP_FILES * sizeof(ranked)));
    if (!heap) return;
    int32_t n = 0;
    // A min-heap on ranks_before: the smallest kept file on top.
    auto worse = [](const ranked& a, const ranked& b) { return ranks_before(a, b); };
    uint64_t order = 0;
    walk_tree(s->result->root, [&](qd_entry* e) {
        if (e->is_dir || (e->marks & QD_MARK_EXCLUDED) || is_deleted_placeholder(s, e)) return;
        ranked r = {size_of(s, e), order++, e};
        if (n < QD_TUI_TOP_FILES) {
            heap[n++] = r;
            std::push_heap(heap, heap + n, worse);
        } else if (ranks_before(r, heap[0])) {
            std::pop_heap(heap, heap + n, worse);
            heap[n - 1] = r;
            std::push_heap(heap, heap + n, worse);
        }
    });
    std::sort(heap, heap + n, ranks_before);
    l->top = static_cast<qd_entry**>(malloc((n ? n : 1) * sizeof(qd_entry*)));
    if (l->top) {
        for (int32_t i = 0; i < n; i++) l->top[i] = heap[i].entry;
        l->top_count = n;
    }
    free(heap);
}

struct ext_slot {
    const char* ext;  // into the name arena; null: free slot
    uint32_t hash;
    uint64_t size;
    uint64_t count;
};

uint32_t hash_text(const char* text) {
    uint32_t h = 2166136261u;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; p++) h = (h ^ *p) * 16777619u;
    return h;
}

const char* extension_of(const char* name) {
    const char* dot = strrchr(name, '.');
    return dot && dot != name ? dot : nullptr;
}

// Space by extension over the whole scan in the measure shown. The table
// points into the name arena, so counting copies nothing.
void build_ext(const tui_state* s, tui_lists* l) {
    qd_extension_breakdown_free(l->ext, l->ext_count);
    l->ext = nullptr;
    l->ext_count = 0;
    l->ext_valid = true;
    size_t cap = 1024, used = 0;
    auto* table = static_cast<ext_slot*>(calloc(cap, sizeof(ext_slot)));
    if (!table) return;
    bool ok = true;
    walk_tree(s->result->root, [&](qd_entry* e) {
        if (!ok || e->is_dir || (e->marks & QD_MARK_EXCLUDED) || e->name_len == 0 || is_deleted_placeholder(s, e))
            return;
        const char* ext = extension_of(qd_tree_get_name(e, s->result->name_arena));
        if (!ext) return;
        if ((used + 1) * 2 > cap) {
            size_t new_cap = cap * 2;
            auto* grown = static_cast<ext_slot*>(calloc(new_cap, sizeof(ext_slot)));
            if (!grown) {
                ok = false;
                return;
            }
            for (size_t i = 0; i < cap; i++) {
                if (!table[i].ext) continue;
                size_t j = table[i].hash & (new_cap - 1);
                while (grown[j].ext) j = (j + 1) & (new_cap - 1);
                grown[j] = table[i];
            }
            free(table);
            table = grown;
            cap = new_cap;
        }
        uint32_t h = hash_text(ext);
        size_t j = h & (cap - 1);
        while (table[j].ext && (table[j].hash != h || strcmp(table[j].ext, ext) != 0)) j = (j + 1) & (cap - 1);
        if (!table[j].ext) {
            table[j] = {ext, h, 0, 0};
            used++;
        }
        table[j].size = qd_sat_add(table[j].size, size_of(s, e));
        table[j].count++;
    });
    auto* rows = ok ? static_cast<qd_ext_info*>(malloc((used ? used : 1) * sizeof(qd_ext_info))) : nullptr;
    int32_t n = 0;
    for (size_t i = 0; rows && i < cap; i++) {
        if (!table[i].ext) continue;
        size_t len = strlen(table[i].ext);
        char* copy = static_cast<char*>(malloc(len + 1));
        if (!copy) continue;
        memcpy(copy, table[i].ext, len + 1);
        rows[n++] = {copy, table[i].size, table[i].count};
    }
    free(table);
    std::sort(rows, rows + n, [](const qd_ext_info& a, const qd_ext_info& b) {
        return a.total_size != b.total_size ? a.total_size > b.total_size : strcmp(a.ext, b.ext) < 0;
    });
    l->ext = rows;
    l->ext_count = rows ? n : 0;
}

tui_lists* lists_of(tui_state* s) {
    if (!s->lists) s->lists = static_cast<tui_lists*>(calloc(1, sizeof(tui_lists)));
    return s->lists;
}

// After the tree changed: every kept list and the index are stale.
void invalidate_lists(tui_state* s) {
    if (!s->lists) return;
    s->lists->top_valid = false;
    s->lists->ext_valid = false;
    drop_index(s->lists);
}

// The rows of the titled view shown: those kept in the state, or, when it
// keeps none, `scratch` filled for this frame.
const tui_lists* rows_for(const tui_state* s, tui_lists* scratch) {
    if (s->lists &&
        ((s->view == VIEW_TOP_FILES && s->lists->top_valid) || (s->view == VIEW_EXTENSIONS && s->lists->ext_valid)))
        return s->lists;
    *scratch = tui_lists{};
    if (s->view == VIEW_TOP_FILES) build_top(s, scratch);
    if (s->view == VIEW_EXTENSIONS) build_ext(s, scratch);
    return scratch;
}

void free_lists(tui_lists* l) {
    free(l->index);
    free(l->top);
    qd_extension_breakdown_free(l->ext, l->ext_count);
    *l = tui_lists{};
}

int32_t row_count(tui_state* s) {
    tui_lists* l = lists_of(s);
    if (s->view == VIEW_BROWSE) return children_of(s, s->current);
    if (!l) return 0;
    if (s->view == VIEW_TOP_FILES) {
        if (!l->top_valid) build_top(s, l);
        return l->top_count;
    }
    if (s->view == VIEW_EXTENSIONS) {
        if (!l->ext_valid) build_ext(s, l);
        return l->ext_count;
    }
    return 0;
}

// --- drawing -----------------------------------------------------------------------

// Columns of the parts of a browse row that change with the width: the
// name field and the bar give way first, the change column at narrow widths.
struct row_layout {
    int32_t name;
    int32_t bar;
    bool change;
};

row_layout layout_for(const tui_state* s) {
    row_layout l = {s->cols - 50, BAR_CELLS, compare_of(s) != nullptr && s->cols >= 60};
    if (l.change) l.name -= 10;
    if (l.name < 12) {
        l.bar -= 12 - l.name;
        l.name = 12;
    }
    if (l.bar < 1) l.bar = 0;
    // size 10, blank, mark, blank, icon 2, blank; percentage 7 after a blank
    int32_t fixed = 16 + 8 + (l.change ? 10 : 0) + (l.bar ? l.bar + 1 : 0);
    if (l.name > s->cols - 1 - fixed) l.name = s->cols - 1 - fixed;
    if (l.name < 1) l.name = 1;
    return l;
}

// The size column of a list row, in reverse video when it is the highlighted one.
void put_size_column(frame_buf* fb, uint64_t size, bool highlighted) {
    char text[QD_TUI_SIZE_TEXT];
    format_size(size, text);
    if (highlighted) fb_puts(fb, "\033[7m");
    fb_printf(fb, " %s%9s\033[0m", size_colour(size), text);
    if (highlighted) fb_puts(fb, "\033[7m");
}

void put_browse_row(frame_buf* fb, const tui_state* s, const row_layout& l, const qd_entry* child, int32_t index,
                    uint64_t total) {
    bool highlighted = index == s->selected;
    uint64_t size = size_of(s, child);
    double pct = static_cast<double>(size) / static_cast<double>(total) * 100.0;
    // Clamped before the conversion: a sum that saturated can leave a child
    // larger than its directory, and a double beyond int32_t has no defined
    // conversion.
    double cells = pct / 100.0 * l.bar;
    int32_t filled = cells >= l.bar ? l.bar : cells > 0 ? static_cast<int32_t>(cells) : 0;
    put_size_column(fb, size, highlighted);
    fb_printf(fb, " %c %s ", mark_of(s, child), child->is_dir ? DIR_ICON : "  ");
    fb_fit(fb, qd_tree_get_name(child, s->result->name_arena), l.name, QD_FIT_END, true);
    if (l.bar) {
        fb_puts(fb, " \033[32m");
        fb_repeat(fb, FULL_CELL, filled);
        fb_puts(fb, "\033[2m");
        fb_repeat(fb, EMPTY_CELL, l.bar - filled);
        fb_puts(fb, "\033[0m");
        if (highlighted) fb_puts(fb, "\033[7m");
    }
    fb_printf(fb, " %5.1f%%", pct > 999.9 ? 999.9 : pct);
    if (l.change) {
        int64_t delta;
        char text[QD_TUI_SIZE_TEXT] = "";
        if (change_of(s, child, &delta) != QD_CHANGE_NONE) format_change(delta, text);
        fb_printf(fb, " %9s", text);
    }
    // Every line erases what a longer line of the previous frame left beyond it.
    fb_puts(fb, "\033[0m\033[K\n");
}

void draw_browse_body(frame_buf* fb, const tui_state* s) {
    const qd_entry* current = s->current;
    int32_t region = s->rows - 3;
    uint64_t total = size_of(s, current);
    if (total == 0) total = 1;
    row_layout l = layout_for(s);
    const qd_entry* child = child_at(s, current, s->scroll);
    int32_t listed = 0;
    for (; child && listed < region; child = child->next_sibling, listed++)
        put_browse_row(fb, s, l, child, s->scroll + listed, total);
    fb_repeat(fb, "\033[K\n", region - listed);
}

void draw_top_body(frame_buf* fb, const tui_state* s, const tui_lists* l) {
    int32_t region = s->rows - 4;
    fb_printf(fb, "\033[1m Top %d largest files:\033[0m\033[K\n", l->top_count);
    char path[PATH_BYTES];
    int32_t shown = 0;
    for (int32_t i = s->scroll; i < l->top_count && shown < region; i++, shown++) {
        const qd_entry* e = l->top[i];
        qd_tree_get_path(e, s->result->name_arena, path, sizeof path);
        put_size_column(fb, size_of(s, e), i == s->selected);
        fb_printf(fb, " %c", mark_of(s, e));
        fb_puts(fb, " ");
        fb_fit(fb, path, s->cols - 1 - 12, QD_FIT_START, false);
        fb_puts(fb, "\033[0m\033[K\n");
    }
    fb_repeat(fb, "\033[K\n", region - shown);
}

void draw_ext_body(frame_buf* fb, const tui_state* s, const tui_lists* l) {
    int32_t region = s->rows - 4;
    fb_printf(fb, "\033[1m Extension breakdown (%d types):\033[0m\033[K\n", l->ext_count);
    int32_t shown = 0;
    for (int32_t i = s->scroll; i < l->ext_count && shown < region; i++, shown++) {
        char count[48];
        int n = snprintf(count, sizeof count, "  %lu files", l->ext[i].count);
        put_size_column(fb, l->ext[i].total_size, i == s->selected);
        fb_puts(fb, "  ");
        int32_t room = s->cols - 1 - 12 - n;
        int64_t w = qd_text_width(l->ext[i].ext, strlen(l->ext[i].ext));
        fb_fit(fb, l->ext[i].ext, room, QD_FIT_END, false);
        if (w < 10 && room >= 10) fb_blanks(fb, 10 - w);
        fb_put(fb, count, static_cast<size_t>(n));
        fb_puts(fb, "\033[0m\033[K\n");
    }
    fb_repeat(fb, "\033[K\n", region - shown);
}

// A body of text lines (help, info) under a title.
void draw_text_body(frame_buf* fb, const tui_state* s, const char* title, const char* const* lines, int32_t n) {
    int32_t region = s->rows - 3;
    int32_t shown = 0;
    if (region > 0) {
        fb_puts(fb, "\033[1m ");
        fb_fit(fb, title, s->cols - 2, QD_FIT_END, false);
        fb_puts(fb, "\033[0m\033[K\n");
        shown++;
    }
    for (int32_t i = 0; i < n && shown < region; i++, shown++) {
        fb_puts(fb, "  ");
        fb_fit(fb, lines[i], s->cols - 3, QD_FIT_END, false);
        fb_puts(fb, "\033[K\n");
    }
    fb_repeat(fb, "\033[K\n", region - shown);
}

void size_line(char* line, size_t cap, const char* label, uint64_t bytes) {
    char text[QD_TUI_SIZE_TEXT];
    format_size(bytes, text);
    snprintf(line, cap, "%-20s%s (%lu bytes)", label, text, bytes);
}

void draw_info_body(frame_buf* fb, const tui_state* s) {
    const qd_entry* e = s->target;
    const qd_scan_result* r = s->result;
    enum { LINES = 12, WIDTH = PATH_BYTES + 64 };
    static char text[LINES][WIDTH];
    const char* lines[LINES];
    int32_t n = 0;
    char path[PATH_BYTES];
    qd_tree_get_path(e, r->name_arena, path, sizeof path);
    snprintf(text[n], WIDTH, "%-20s%s", "Path", path);
    struct stat st;
    bool have_stat = path_fits(s, e) && lstat(path, &st) == 0;
    const char* kind = e->is_dir ? "directory" : "file";
    if (have_stat) {
        if (S_ISLNK(st.st_mode))
            kind = "symbolic link";
        else if (S_ISREG(st.st_mode))
            kind = "regular file";
        else if (S_ISDIR(st.st_mode))
            kind = "directory";
        else if (S_ISFIFO(st.st_mode))
            kind = "named pipe";
        else if (S_ISSOCK(st.st_mode))
            kind = "socket";
        else if (S_ISCHR(st.st_mode))
            kind = "character device";
        else if (S_ISBLK(st.st_mode))
            kind = "block device";
    }
    n++;
    snprintf(text[n++], WIDTH, "%-20s%s%s", "Kind", kind,
             have_stat ? "" : (path_fits(s, e) ? " (no longer on disk)" : " (path too long to look up)"));
    size_line(text[n++], WIDTH, "Apparent size", qd_usage_size(r, e, QD_MEASURE_APPARENT));
    size_line(text[n++], WIDTH, "Disk usage", qd_usage_size(r, e, QD_MEASURE_DISK));
    if (e->is_dir) {
        snprintf(text[n++], WIDTH, "%-20s%lu", "Files below", e->file_count);
        snprintf(text[n++], WIDTH, "%-20s%lu", "Directories below", e->dir_count);
    }
    int32_t first_mark = n;
    if (e->marks & QD_MARK_READ_ERROR) {
        int32_t err = qd_tree_read_error_of(r, e);
        snprintf(text[n++], WIDTH, "%-20s! could not be read: %s", "Mark", err ? strerror(err) : "unknown error");
    }
    if (e->marks & QD_MARK_OTHER_FS) snprintf(text[n++], WIDTH, "%-20s> on another file system, not entered", "Mark");
    if (e->marks & QD_MARK_PSEUDO_FS) snprintf(text[n++], WIDTH, "%-20s> on a pseudo file system, not entered", "Mark");
    if (e->marks & QD_MARK_EXCLUDED) snprintf(text[n++], WIDTH, "%-20s< excluded, not counted", "Mark");
    if (e->marks & QD_MARK_HARD_LINK) {
        uint64_t names = 0, dev = 0, ino = 0;
        for (uint64_t i = 0; i < r->link_count; i++)
            if (r->links[i].entry == e) {
                dev = r->links[i].dev;
                ino = r->links[i].ino;
            }
        for (uint64_t i = 0; i < r->link_count; i++)
            if (r->links[i].dev == dev && r->links[i].ino == ino) names++;
        if (have_stat)
            snprintf(text[n++], WIDTH, "%-20sH hard link: %lu links, %lu in this scan", "Mark",
                     static_cast<uint64_t>(st.st_nlink), names);
        else
            snprintf(text[n++], WIDTH, "%-20sH hard link: %lu names in this scan", "Mark", names);
    }
    if (n == first_mark) snprintf(text[n++], WIDTH, "%-20snone", "Marks");
    int64_t delta;
    int32_t change = change_of(s, e, &delta);
    if (compare_of(s) && n < LINES) {
        char d[QD_TUI_SIZE_TEXT];
        format_change(delta, d);
        static const char* const names[] = {"unchanged", "grown", "shrunk", "new", "deleted"};
        snprintf(text[n++], WIDTH, "%-20s%s (%s)", "Change", d, change >= 0 && change <= 4 ? names[change] : "?");
    }
    for (int32_t i = 0; i < n; i++) lines[i] = text[i];
    draw_text_body(fb, s, "Information", lines, n);
}

void draw_header(frame_buf* fb, const tui_state* s) {
    const qd_entry* shown = s->view == VIEW_BROWSE ? s->current : s->result->root;
    char path[PATH_BYTES];
    qd_tree_get_path(shown, s->result->name_arena, path, sizeof path);
    char size[QD_TUI_SIZE_TEXT];
    format_size(size_of(s, shown), size);
    char change[QD_TUI_SIZE_TEXT + 16] = "";
    if (compare_of(s)) {
        char d[QD_TUI_SIZE_TEXT];
        format_change(qd_compare_total_delta(compare_of(s), s->measure), d);
        snprintf(change, sizeof change, "  change %s", d);
    }
    char tail[192];
    snprintf(tail, sizeof tail, "  %s  %lu files  %s%s  %.1fs ", size, shown->file_count,
             s->measure == QD_MEASURE_APPARENT ? "apparent size" : "disk usage", change,
             s->result->scan_time_ms / 1000.0);
    static const char prefix[] = " QUINDARO-DISK  ";
    int32_t prefix_cols = sizeof prefix - 1;
    auto tail_cols = static_cast<int32_t>(strlen(tail));
    int32_t room = s->cols - prefix_cols - tail_cols;
    fb_puts(fb, "\033[H\033[1m\033[44m\033[37m");
    int32_t used;
    if (room >= 8) {
        fb_puts(fb, prefix);
        size_t bytes = 0;
        char fitted[PATH_BYTES + 8];
        used = prefix_cols + qd_text_fit(path, strlen(path), room, QD_FIT_START, fitted, sizeof fitted, &bytes);
        fb_put(fb, fitted, bytes);
        fb_puts(fb, tail);
        used += tail_cols;
    } else {
        // Narrow: the path keeps its last characters and the rest is cut at the end.
        char whole[PATH_BYTES + 256];
        char fitted_path[24];
        qd_text_fit(path, strlen(path), 12, QD_FIT_START, fitted_path, sizeof fitted_path, nullptr);
        snprintf(whole, sizeof whole, " %s%s", fitted_path, tail);
        size_t bytes = 0;
        char fitted[PATH_BYTES + 264];
        used = qd_text_fit(whole, strlen(whole), s->cols, QD_FIT_END, fitted, sizeof fitted, &bytes);
        fb_put(fb, fitted, bytes);
    }
    fb_blanks(fb, s->cols - used);
    fb_puts(fb, "\033[0m\n");
}

void confirm_text(const tui_state* s, char* text, size_t cap) {
    const qd_entry* e = s->target;
    char size[QD_TUI_SIZE_TEXT];
    format_size(qd_usage_size(s->result, e, QD_MEASURE_DISK), size);
    uint64_t items = e->is_dir ? qd_sat_add(items_of(e), 1) : 1;
    snprintf(text, cap, " Delete %s: %s of disk usage, %lu item%s? y: delete, any other key: keep ",
             qd_tree_get_name(e, s->result->name_arena), size, items, items == 1 ? "" : "s");
}

void draw_footer(frame_buf* fb, const tui_state* s) {
    if (s->overlay == QD_TUI_OVERLAY_CONFIRM && s->target) {
        char text[QD_TUI_MESSAGE + 128];
        confirm_text(s, text, sizeof text);
        fb_puts(fb, "\033[1m\033[41m\033[37m");
        fb_fit(fb, text, s->cols - 1, QD_FIT_END, false);
    } else if (s->message[0]) {
        fb_puts(fb, "\033[1m");
        fb_puts(fb, " ");
        fb_fit(fb, s->message, s->cols - 2, QD_FIT_END, false);
    } else if (s->overlay == QD_TUI_OVERLAY_HELP || s->overlay == QD_TUI_OVERLAY_INFO) {
        fb_puts(fb, "\033[1m\033[2m");
        fb_fit(fb, " any key: back", s->cols - 1, QD_FIT_END, false);
    } else {
        fb_puts(fb, "\033[1m\033[2m");
        fb_fit(fb, FOOTER_KEYS, s->cols - 1, QD_FIT_END, false);
    }
    // Erasing below also clears what a taller window left under the footer.
    fb_puts(fb, "\033[0m\033[K\033[J");
}

void build_frame(frame_buf* fb, const tui_state* s) {
    fb_puts(fb, "\033[H");
    if (too_small(s)) {
        fb_puts(fb, "\033[0m");
        fb_fit(fb, TOO_SMALL, s->cols - 1, QD_FIT_END, false);
        fb_puts(fb, "\033[K\033[J");
        return;
    }
    draw_header(fb, s);
    if (s->overlay == QD_TUI_OVERLAY_HELP) {
        draw_text_body(fb, s, "Keys", HELP_LINES, HELP_COUNT);
    } else if (s->overlay == QD_TUI_OVERLAY_INFO && s->target) {
        draw_info_body(fb, s);
    } else if (s->view == VIEW_BROWSE) {
        draw_browse_body(fb, s);
    } else if (s->view == VIEW_TOP_FILES || s->view == VIEW_EXTENSIONS) {
        tui_lists scratch = {};
        const tui_lists* l = rows_for(s, &scratch);
        if (s->view == VIEW_TOP_FILES) {
            draw_top_body(fb, s, l);
        } else {
            draw_ext_body(fb, s, l);
        }
        free_lists(&scratch);
    }
    draw_footer(fb, s);
}

// --- ordering -----------------------------------------------------------------------

struct sort_item {
    uint64_t key;
    const char* name;
    qd_entry* entry;
};

// Orders every child list of the subtree below `top` (iteratively: any depth).
void sort_subtree(tui_state* s, qd_entry* top) {
    int32_t key = s->sort_key;
    bool reversed = s->sort_reversed;
    const qd_arena* names = s->result->name_arena;
    size_t cap = 256;
    auto* items = static_cast<sort_item*>(malloc(cap * sizeof(sort_item)));
    if (!items) return;
    auto before = [key, reversed](const sort_item& a, const sort_item& b) {
        int c = 0;
        if (key != QD_TUI_SORT_NAME && a.key != b.key) c = a.key > b.key ? -1 : 1;
        if (c == 0) c = strcmp(a.name, b.name);
        if (c == 0) c = a.entry < b.entry ? -1 : (a.entry > b.entry ? 1 : 0);
        return reversed ? c > 0 : c < 0;
    };
    walk_tree(top, [&](qd_entry* dir) {
        if (!dir->first_child || !dir->first_child->next_sibling) return;
        size_t n = 0;
        for (qd_entry* c = dir->first_child; c; c = c->next_sibling) {
            if (n == cap) {
                auto* grown = static_cast<sort_item*>(realloc(items, cap * 2 * sizeof(sort_item)));
                if (!grown) return;
                items = grown;
                cap *= 2;
            }
            uint64_t k = 0;
            if (key == QD_TUI_SORT_SIZE) k = size_of(s, c);
            if (key == QD_TUI_SORT_COUNT) k = c->is_dir ? items_of(c) : 0;
            if (key == QD_TUI_SORT_CHANGE) {
                int64_t delta;
                (void)change_of(s, c, &delta);
                k = static_cast<uint64_t>(delta) ^ (1ull << 63);  // signed order as unsigned
            }
            items[n++] = {k, qd_tree_get_name(c, names), c};
        }
        std::sort(items, items + n, before);
        dir->first_child = items[0].entry;
        for (size_t i = 0; i + 1 < n; i++) items[i].entry->next_sibling = items[i + 1].entry;
        items[n - 1].entry->next_sibling = nullptr;
    });
    free(items);
}

int32_t index_of(const qd_entry* dir, const qd_entry* child) {
    int32_t i = 0;
    for (const qd_entry* c = dir->first_child; c; c = c->next_sibling, i++)
        if (c == child) return i;
    return -1;
}

// Keeps the highlight on screen and inside the list.
void ensure_visible(tui_state* s) {
    int32_t n = row_count(s);
    int32_t region = region_of(s);
    if (s->selected >= n) s->selected = n - 1;
    if (s->selected < 0) s->selected = 0;
    if (region <= 0) return;
    if (s->selected < s->scroll) s->scroll = s->selected;
    if (s->selected >= s->scroll + region) s->scroll = s->selected - region + 1;
    if (s->scroll > 0 && s->scroll > n - region) s->scroll = n - region > 0 ? n - region : 0;
    if (s->scroll < 0) s->scroll = 0;
}

// --- keys -------------------------------------------------------------------------

void move_to(tui_state* s, int32_t index, int32_t n) {
    int32_t region = region_of(s);
    if (index > n - 1) index = n - 1;
    if (index < 0) index = 0;
    s->selected = index;
    if (region <= 0) return;
    if (s->selected < s->scroll) s->scroll = s->selected;
    if (s->selected >= s->scroll + region) s->scroll = s->selected - (region - 1);
}

void descend(tui_state* s) {
    qd_entry* child = child_at(s, s->current, s->selected);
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
    int32_t i = index_of(s->current, left);
    move_to(s, i < 0 ? 0 : i, qd_tree_child_count(s->current));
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

qd_entry* highlighted(tui_state* s) {
    if (s->view == VIEW_BROWSE) return child_at(s, s->current, s->selected);
    if (s->view == VIEW_TOP_FILES) {
        int32_t n = row_count(s);
        if (s->selected >= 0 && s->selected < n) return s->lists->top[s->selected];
    }
    return nullptr;
}

void choose_sort(tui_state* s, int32_t key) {
    if (key == QD_TUI_SORT_CHANGE && !compare_of(s)) {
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

// --- the terminal ------------------------------------------------------------------

struct termios s_raw_termios;

void query_size(tui_state* state) {
    struct winsize ws;
    if (ioctl(fileno(out()), TIOCGWINSZ, &ws) == 0) {
        state->cols = ws.ws_col;
        state->rows = ws.ws_row;
    } else {
        state->cols = 80;
        state->rows = 24;
    }
}

void enter_raw_mode() {
    if (!s_raw_mode) {
        tcgetattr(in_fd(), &s_orig_termios);
        s_raw_termios = s_orig_termios;
        s_raw_termios.c_iflag &= ~static_cast<tcflag_t>(BRKINT | ICRNL | INPCK | ISTRIP | IXON);
        s_raw_termios.c_cflag |= CS8;
        s_raw_termios.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | IEXTEN | ISIG);
        s_raw_termios.c_cc[VMIN] = 1;
        s_raw_termios.c_cc[VTIME] = 0;
        s_raw_mode = 1;
    }
    tcsetattr(in_fd(), TCSAFLUSH, &s_raw_termios);
}

void leave_raw_mode() {
    if (!s_raw_mode) return;
    tcsetattr(in_fd(), TCSAFLUSH, &s_orig_termios);
    s_raw_mode = 0;
}

// The alternate screen, cursor hidden, cleared once.
void enter_screen() {
    enter_raw_mode();
    emit_text("\033[?1049h\033[?25l\033[2J");
}

void leave_screen() {
    emit_text("\033[?25h\033[?1049l");
    leave_raw_mode();
}

void on_signal(int sig) {
    int saved = errno;
    if (sig == SIGWINCH) s_resized = 1;
    if (sig == SIGCONT) s_continued = 1;
    if (sig == SIGTSTP) s_stop_asked = 1;
    if (s_wake[1] >= 0) {
        char b = 0;
        ssize_t ignored = write(s_wake[1], &b, 1);
        (void)ignored;
    }
    errno = saved;
}

struct saved_signals {
    struct sigaction winch, cont, tstp;
};

void catch_window_signals(saved_signals* saved) {
    if (pipe2(s_wake, O_CLOEXEC | O_NONBLOCK) != 0) s_wake[0] = s_wake[1] = -1;
    struct sigaction sa = {};
    sa.sa_handler = on_signal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGWINCH, &sa, &saved->winch);
    sigaction(SIGCONT, &sa, &saved->cont);
    sigaction(SIGTSTP, &sa, &saved->tstp);
}

void release_window_signals(const saved_signals* saved) {
    sigaction(SIGWINCH, &saved->winch, nullptr);
    sigaction(SIGCONT, &saved->cont, nullptr);
    sigaction(SIGTSTP, &saved->tstp, nullptr);
    for (int& fd : s_wake) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

enum read_outcome { GOT_BYTE, TIMED_OUT, WOKEN, INPUT_ENDED };

// Reads one byte, waiting at most `timeout_ms` (negative: no limit). A signal
// that writes to the wake-up pipe ends the wait.
read_outcome read_byte(unsigned char* byte, int timeout_ms) {
    for (;;) {
        struct pollfd fds[2] = {{in_fd(), POLLIN, 0}, {s_wake[0], POLLIN, 0}};
        int nfds = s_wake[0] >= 0 ? 2 : 1;
        int ready = poll(fds, static_cast<nfds_t>(nfds), timeout_ms);
        if (ready < 0) {
            if (errno == EINTR) continue;
            return INPUT_ENDED;
        }
        if (ready == 0) return TIMED_OUT;
        if (nfds == 2 && (fds[1].revents & POLLIN)) {
            char drain[64];
            while (read(s_wake[0], drain, sizeof drain) > 0) {
            }
            return WOKEN;
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            ssize_t n = read(in_fd(), byte, 1);
            if (n == 1) return GOT_BYTE;
            if (n == 0) return INPUT_ENDED;
            if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
            return INPUT_ENDED;
        }
        if (fds[0].revents & POLLNVAL) return INPUT_ENDED;
    }
}

int csi_key(const char* params, unsigned char final_byte) {
    switch (final_byte) {
        case 'A': return 'k';
        case 'B': return 'j';
        case 'C': return 'l';
        case 'D': return 'h';
        case 'H': return QD_KEY_HOME;
        case 'F': return QD_KEY_END;
        case '~':
            if (strcmp(params, "5") == 0) return QD_KEY_PAGE_UP;
            if (strcmp(params, "6") == 0) return QD_KEY_PAGE_DOWN;
            if (strcmp(params, "1") == 0 || strcmp(params, "7") == 0) return QD_KEY_HOME;
            if (strcmp(params, "4") == 0 || strcmp(params, "8") == 0) return QD_KEY_END;
            return QD_KEY_IGNORED;
        default: return QD_KEY_IGNORED;
    }
}

// After ESC: a CSI or SS3 sequence read to its end, or a lone Escape.
int read_escape() {
    unsigned char b = 0;
    read_outcome r = read_byte(&b, ESCAPE_WAIT_MS);
    if (r == TIMED_OUT) return QD_KEY_ESCAPE;
    if (r == INPUT_ENDED) return QD_KEY_ESCAPE;
    if (r == WOKEN) return QD_KEY_RESIZE;
    if (b == 'O') {
        if (read_byte(&b, ESCAPE_WAIT_MS) != GOT_BYTE) return QD_KEY_IGNORED;
        return csi_key("", b);
    }
    if (b != '[') return QD_KEY_IGNORED;  // Alt and a key
    char params[16];
    size_t n = 0;
    for (;;) {
        if (read_byte(&b, ESCAPE_WAIT_MS) != GOT_BYTE) return QD_KEY_IGNORED;
        if (b >= 0x40 && b <= 0x7E) break;                // final byte
        if (b < 0x20 || b > 0x3F) return QD_KEY_IGNORED;  // not a sequence after all
        if (n + 1 < sizeof params) params[n++] = static_cast<char>(b);
    }
    params[n] = '\0';
    return csi_key(params, b);
}

// --- delete and refresh ------------------------------------------------------------

bool read_only(tui_state* s) {
    if (s->options && s->options->read_only_reason) {
        snprintf(s->message, sizeof s->message, "%s", s->options->read_only_reason);
        return true;
    }
    return false;
}

void ask_delete(tui_state* s) {
    if (read_only(s)) return;
    qd_entry* e = s->overlay == QD_TUI_OVERLAY_NONE ? highlighted(s) : nullptr;
    if (!e) {
        snprintf(s->message, sizeof s->message, "Nothing to delete here");
        return;
    }
    if (!e->parent) {
        snprintf(s->message, sizeof s->message, "The scan's root cannot be deleted");
        return;
    }
    s->target = e;
    s->overlay = QD_TUI_OVERLAY_CONFIRM;
}

void do_delete(tui_state* s) {
    qd_entry* e = s->target;
    s->overlay = QD_TUI_OVERLAY_NONE;
    s->target = nullptr;
    char name[256];
    qd_tui_clean_text(qd_tree_get_name(e, s->result->name_arena), name, sizeof name);
    uint64_t before = s->result->root->disk_usage;
    // A deleted directory may be the one shown or lie above it in no view;
    // only its parent's list changes.
    qd_remove_report report;
    bool ok = qd_remove_entry(s->result, e, &report);
    uint64_t freed = before - (s->result->root->disk_usage < before ? s->result->root->disk_usage : before);
    char freed_text[QD_TUI_SIZE_TEXT];
    format_size(freed, freed_text);
    if (ok) {
        snprintf(s->message, sizeof s->message, "Deleted %s: %s freed", name, freed_text);
    } else {
        char where[PATH_BYTES];
        char shown[256];
        qd_tree_get_path(report.first_failed ? report.first_failed : e, s->result->name_arena, where, sizeof where);
        qd_text_fit(where, strlen(where), 60, QD_FIT_START, shown, sizeof shown, nullptr);
        snprintf(s->message, sizeof s->message, "Deleted %lu, %lu could not be: %.200s: %.100s (%s freed)",
                 report.removed, report.failed, shown, strerror(report.first_error), freed_text);
    }
    invalidate_lists(s);
    ensure_visible(s);
}

void do_refresh(tui_state* s) {
    if (read_only(s)) return;
    if (!s->options || !s->options->rescan) {
        snprintf(s->message, sizeof s->message, "Refresh is not available here");
        return;
    }
    if (s->view != VIEW_BROWSE) {
        snprintf(s->message, sizeof s->message, "Refresh works in the directory list");
        return;
    }
    auto* path = static_cast<char*>(malloc(PATH_BYTES));
    if (!path) return;
    qd_tree_get_path(s->current, s->result->name_arena, path, PATH_BYTES);
    if (!path_fits(s, s->current)) {
        snprintf(s->message, sizeof s->message, "The path of this directory is too long to rescan");
        free(path);
        return;
    }
    char shown[256];
    qd_text_fit(path, strlen(path), 60, QD_FIT_START, shown, sizeof shown, nullptr);
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        snprintf(s->message, sizeof s->message, "Cannot rescan %s: %s", shown, strerror(errno));
        free(path);
        return;
    }
    close(fd);
    qd_scan_options o = *s->options->rescan;
    o.path = path;
    if (o.max_depth > 0) {
        int32_t depth = 0;
        for (const qd_entry* e = s->current; e->parent; e = e->parent) depth++;
        o.max_depth = o.max_depth > depth ? o.max_depth - depth : 1;
    }
    // The scan's threads inherit a mask that keeps every signal the browser
    // and the program handle on this thread.
    sigset_t blocked, previous;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGWINCH, SIGCONT, SIGTSTP}) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, &previous);
    int32_t id = qd_scanner_scan_async(&o);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (id < 0) {
        snprintf(s->message, sizeof s->message, "The rescan could not be started");
        free(path);
        return;
    }
    uint64_t start = qd_time_ms();
    bool cancelled = false;
    int32_t state;
    for (;;) {
        state = qd_scanner_get_state(id);
        if (state != QD_SCAN_PENDING && state != QD_SCAN_RUNNING) break;
        snprintf(s->message, sizeof s->message, "Rescanning %s: %lu entries, %.1fs (q: stop)", shown,
                 qd_scanner_progress(id), static_cast<double>(qd_time_ms() - start) / 1000.0);
        query_size(s);
        draw(s);
        unsigned char b;
        read_outcome r = read_byte(&b, PROGRESS_MS);
        if (r == GOT_BYTE && (b == 'q' || b == QD_KEY_CTRL_C || b == ESC)) {
            qd_scanner_cancel(id);
            cancelled = true;
        }
        if (r == INPUT_ENDED) {
            qd_scanner_cancel(id);
            cancelled = true;
        }
    }
    if (state == QD_SCAN_DONE && !cancelled) {
        const qd_scan_result* fresh = qd_scanner_get_result(id);
        bool ok = fresh && fresh->root && qd_graft_subtree(s->result, s->current, fresh);
        sort_subtree(s, s->current);
        snprintf(s->message, sizeof s->message,
                 ok ? "Rescanned %s: %lu entries in %.1fs" : "Rescanned %s, but out of memory: %lu entries in %.1fs",
                 shown, fresh ? fresh->total_files + fresh->total_dirs + 1 : 0ul,
                 static_cast<double>(qd_time_ms() - start) / 1000.0);
    } else {
        snprintf(s->message, sizeof s->message, "Rescan of %s %s; nothing changed", shown,
                 cancelled ? "stopped" : "failed");
    }
    qd_scanner_free(id);
    free(path);
    invalidate_lists(s);
    ensure_visible(s);
}

// Ctrl-Z: the terminal as the shell left it, then stop; on `fg`, back.
void suspend() {
    leave_screen();
    struct sigaction dfl = {}, old;
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    sigaction(SIGTSTP, &dfl, &old);
    kill(0, SIGTSTP);
    sigaction(SIGTSTP, &old, nullptr);
    enter_screen();
}

}  // namespace

void qd_tui_set_output(FILE* f) { s_out = f; }
void qd_tui_set_input(int fd) { s_in_fd = fd; }

char* qd_tui_clean_text(const char* text, char* buf, int32_t size) {
    if (size <= 0) return buf;
    auto cap = static_cast<size_t>(size);
    size_t len = strlen(text);
    // Fitted to as many columns as there are bytes: the byte room binds first.
    qd_text_fit(text, len, size - 1, QD_FIT_END, buf, cap, nullptr);
    if (qd_text_width(text, len) <= size - 1) return buf;
    // Cut to the bytes, not the columns: no ellipsis, like a plain copy.
    size_t at = 0;
    for (size_t i = 0; i < len;) {
        int32_t cp, w;
        bool safe;
        size_t n = qd_text_next(text + i, len - i, &cp, &w, &safe);
        size_t need = safe ? n : 1;
        if (at + need + 1 > cap) break;
        if (safe) {
            memcpy(buf + at, text + i, n);
        } else {
            buf[at] = '?';
        }
        at += need;
        i += n;
    }
    buf[at] = '\0';
    return buf;
}

void format_size(uint64_t bytes, char text[QD_TUI_SIZE_TEXT]) {
    auto x = static_cast<double>(bytes);
    if (x < 1024.0) {
        snprintf(text, QD_TUI_SIZE_TEXT, "%lu B", bytes);
        return;
    }
    int unit = 0;
    for (int k = 0; k < 5; k++) {
        x *= 0.0009765625;
        unit = k;
        if (x < 1024.0) break;
    }
    snprintf(text, QD_TUI_SIZE_TEXT, "%.1f %s", x, UNITS[unit]);
}

void draw(const tui_state* state) {
    frame_buf fb = fb_start();
    build_frame(&fb, state);
    if (!fb.failed) emit(fb.data, fb.len);
    fb_release(&fb);
}

int qd_tui_read_key() {
    for (;;) {
        unsigned char byte = 0;
        read_outcome r = read_byte(&byte, -1);
        if (r == WOKEN) return QD_KEY_RESIZE;
        if (r != GOT_BYTE) return 'q';
        if (byte == ESC) return read_escape();
        if (byte < 0x80) return byte;
        return QD_KEY_IGNORED;
    }
}

void qd_tui_sort(tui_state* s) {
    qd_entry* keep = s->view == VIEW_BROWSE ? child_at(s, s->current, s->selected) : nullptr;
    sort_subtree(s, s->result->root);
    if (s->lists) drop_index(s->lists);
    if (keep) {
        int32_t i = index_of(s->current, keep);
        if (i >= 0) move_to(s, i, qd_tree_child_count(s->current));
    }
}

void qd_tui_release(tui_state* s) {
    if (!s->lists) return;
    free_lists(s->lists);
    free(s->lists);
    s->lists = nullptr;
}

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
    int32_t n = row_count(s);
    int32_t page = region_of(s) > 1 ? region_of(s) : 1;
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
        case 'j': move_to(s, s->selected + 1, n); break;
        case 'k': move_to(s, s->selected - 1, n); break;
        case QD_KEY_PAGE_DOWN:
            s->scroll += page;
            if (s->scroll > n - page) s->scroll = n - page > 0 ? n - page : 0;
            move_to(s, s->selected + page, n);
            break;
        case QD_KEY_PAGE_UP:
            s->scroll = s->scroll > page ? s->scroll - page : 0;
            move_to(s, s->selected - page, n);
            break;
        case 'g':
        case QD_KEY_HOME:
            s->selected = 0;
            s->scroll = 0;
            break;
        case 'G':
        case QD_KEY_END: move_to(s, n - 1, n); break;
        case 't':
            enter_titled(s, VIEW_TOP_FILES);
            (void)row_count(s);
            break;
        case 'e':
            enter_titled(s, VIEW_EXTENSIONS);
            (void)row_count(s);
            break;
        case 'r': back_to_browse(s, false); break;
        case 'q':
        case QD_KEY_CTRL_C:
        case QD_KEY_ESCAPE: s->running = 0; break;
        case 'a':
            s->measure = s->measure == QD_MEASURE_APPARENT ? QD_MEASURE_DISK : QD_MEASURE_APPARENT;
            invalidate_lists(s);
            if (s->sort_key == QD_TUI_SORT_SIZE || s->sort_key == QD_TUI_SORT_CHANGE) qd_tui_sort(s);
            if (!browse) (void)row_count(s);
            break;
        case 's': choose_sort(s, QD_TUI_SORT_SIZE); break;
        case 'n': choose_sort(s, QD_TUI_SORT_NAME); break;
        case 'C': choose_sort(s, QD_TUI_SORT_COUNT); break;
        case 'D': choose_sort(s, QD_TUI_SORT_CHANGE); break;
        case 'i':
            s->target = highlighted(s);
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
    saved_signals saved;
    catch_window_signals(&saved);
    enter_screen();
    query_size(&state);
    draw(&state);
    while (state.running) {
        int key = qd_tui_read_key();
        if (key == QD_KEY_IGNORED) continue;
        if (s_continued) {
            // Stopped and continued from outside: the shell may have put its
            // own terminal mode back.
            s_continued = 0;
            enter_screen();
        }
        s_resized = 0;
        if (key == QD_KEY_CTRL_Z || s_stop_asked) {
            s_stop_asked = 0;
            suspend();
            s_continued = 0;
        } else if (state.overlay == QD_TUI_OVERLAY_CONFIRM && (key == 'y' || key == 'Y')) {
            state.message[0] = '\0';
            do_delete(&state);
        } else if (state.overlay == QD_TUI_OVERLAY_NONE && key == 'd') {
            state.message[0] = '\0';
            ask_delete(&state);
        } else if (state.overlay == QD_TUI_OVERLAY_NONE && key == 'R') {
            state.message[0] = '\0';
            do_refresh(&state);
        } else {
            qd_tui_apply_key(&state, key);
        }
        query_size(&state);
        ensure_visible(&state);
        draw(&state);
    }
    leave_screen();
    release_window_signals(&saved);
    qd_tui_release(&state);
}

void qd_tui_run(qd_scan_result* result) { qd_tui_run_with(result, nullptr); }
