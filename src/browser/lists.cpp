#include "browser/lists.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "browser/times.hpp"
#include "engine/array.hpp"
#include "engine/usage.hpp"
#include "formats/compare.hpp"

namespace {

constexpr int32_t INDEX_STEP = 1024;

// Whether `text` (of `len` bytes) holds `needle`: codepoint by codepoint,
// with both folded to lower case unless the needle has a capital. A byte
// that is not UTF-8 matches only itself.
int32_t next_codepoint(const char* text, size_t len, size_t* at) {
    utf8proc_int32_t cp = 0;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text + *at),
                              static_cast<utf8proc_ssize_t>(len - *at), &cp);
    if (n <= 0) {
        cp = 0x110000 + static_cast<unsigned char>(text[*at]);
        n = 1;
    }
    *at += static_cast<size_t>(n);
    return cp;
}

bool has_capital(const char* needle) {
    size_t len = strlen(needle);
    for (size_t at = 0; at < len;) {
        int32_t cp = next_codepoint(needle, len, &at);
        if (cp < 0x110000 && utf8proc_tolower(cp) != cp) return true;
    }
    return false;
}

bool contains(const char* text, const char* needle) {
    int32_t want[QD_TUI_SEARCH];
    int32_t wanted = 0;
    bool fold = !has_capital(needle);
    size_t nlen = strlen(needle);
    for (size_t at = 0; at < nlen && wanted < QD_TUI_SEARCH;) {
        int32_t cp = next_codepoint(needle, nlen, &at);
        want[wanted++] = fold && cp < 0x110000 ? utf8proc_tolower(cp) : cp;
    }
    if (wanted == 0) return true;
    int32_t have[QD_TUI_SEARCH];
    int32_t held = 0;  // a window of the last `wanted` codepoints of the text
    size_t len = strlen(text);
    for (size_t at = 0; at < len;) {
        int32_t cp = next_codepoint(text, len, &at);
        if (fold && cp < 0x110000) cp = utf8proc_tolower(cp);
        if (held == wanted) {
            memmove(have, have + 1, static_cast<size_t>(wanted - 1) * sizeof(int32_t));
            held--;
        }
        have[held++] = cp;
        if (held == wanted && memcmp(have, want, static_cast<size_t>(wanted) * sizeof(int32_t)) == 0) return true;
    }
    return false;
}

bool is_hidden_name(const char* name) { return name[0] == '.'; }

qd_entry* first_shown(const tui_state* s, const qd_entry* dir) {
    qd_entry* c = dir->first_child;
    return c && !qd_lists_shown(s, c) ? qd_lists_next_shown(s, c) : c;
}

// The index of `dir`'s children in `l`, built when it is for another one.
bool index_for(const tui_state* s, tui_lists* l, const qd_entry* dir) {
    if (l->index_dir == dir) return true;
    free(l->index);
    l->index = nullptr;
    l->index_dir = nullptr;
    int32_t n = qd_tree_child_count(dir);
    l->index = static_cast<qd_entry**>(malloc((static_cast<size_t>(n) / INDEX_STEP + 1) * sizeof(qd_entry*)));
    if (!l->index) return false;
    int32_t i = 0;
    for (qd_entry* c = first_shown(s, dir); c; c = qd_lists_next_shown(s, c), i++)
        if (i % INDEX_STEP == 0) l->index[i / INDEX_STEP] = c;
    n = i;
    l->child_count = n;
    l->index_dir = dir;
    return true;
}

void drop_index(tui_lists* l) {
    free(l->index);
    l->index = nullptr;
    l->index_dir = nullptr;
}

// --- the titled views' rows

// A file that went away since the old scan stands in the tree only so the
// directory list can show it; the whole-scan lists leave it out.
bool is_deleted_placeholder(const tui_state* s, const qd_entry* e) {
    const qd_compare* cmp = qd_lists_compare(s);
    int64_t delta = 0;
    return cmp && qd_compare_change(cmp, e, s->measure, &delta) == QD_CHANGE_DELETED;
}

// Pre-order over the subtree without recursion: `fn` sees every entry.
template <typename Fn>
void walk_tree(qd_entry* root, Fn fn) {
    for (qd_entry* e = root; e; e = qd_tree_next(root, e)) fn(e);
}

// A file of the largest-files view is left out when its name does not hold
// the search text, or when hidden names are left out and it lies at or below
// one.
bool file_shown(const tui_state* s, const qd_entry* file) {
    if (!qd_lists_filtering(s)) return true;
    const char* name = qd_tree_get_name(file, s->result->name_arena);
    if (s->search[0] && !contains(name, s->search)) return false;
    if (!s->hide_hidden) return true;
    for (const qd_entry* e = file; e && e->parent; e = e->parent)
        if (is_hidden_name(qd_tree_get_name(e, s->result->name_arena))) return false;
    return true;
}

bool skip_placeholder(const qd_entry* file, void* ctx) {
    return is_deleted_placeholder(static_cast<const tui_state*>(ctx), file);
}

bool skip_unlisted(const qd_entry* file, void* ctx) {
    auto* s = static_cast<const tui_state*>(ctx);
    return is_deleted_placeholder(s, file) || !file_shown(s, file);
}

// The whole-scan lists count as the header does: the measure shown, a
// hard-linked inode once.
qd_file_rule rule_for(const tui_state* s, bool (*skip)(const qd_entry*, void*)) {
    qd_file_rule rule = qd_file_rule_views(s->result, s->measure);
    rule.skip = skip;
    rule.skip_ctx = const_cast<tui_state*>(s);
    return rule;
}

// The largest files of the whole scan that the lists show, largest first.
void build_top(const tui_state* s, tui_lists* l) {
    free(l->top);
    l->top_valid = true;
    qd_file_rule rule = rule_for(s, skip_unlisted);
    l->top = qd_largest_files(s->result->root, QD_TUI_TOP_FILES, &rule, &l->top_count);
    if (!l->top) l->top_count = 0;
}

// Space by extension over the whole scan, hidden names and searches aside:
// the sizes above count every file.
void build_ext(const tui_state* s, tui_lists* l) {
    qd_extension_breakdown_free(l->ext, l->ext_count);
    l->ext_valid = true;
    qd_file_rule rule = rule_for(s, skip_placeholder);
    if (!qd_extension_table(s->result->root, &rule, &l->ext, &l->ext_count)) {
        l->ext = nullptr;
        l->ext_count = 0;
    }
}

tui_lists* lists_of(tui_state* s) {
    if (!s->lists) s->lists = static_cast<tui_lists*>(calloc(1, sizeof(tui_lists)));
    return s->lists;
}

// --- ordering

struct sort_item {
    uint64_t key;
    const char* name;
    qd_entry* entry;
};

}  // namespace

uint64_t qd_lists_size(const tui_state* s, const qd_entry* e) { return qd_usage_size(s->result, e, s->measure); }

uint64_t qd_lists_items(const qd_entry* e) { return e->is_dir ? qd_sat_add(e->file_count, e->dir_count) : 0; }

const qd_compare* qd_lists_compare(const tui_state* s) {
    if (!s->options || !s->options->compare) return nullptr;
    return s->options->compare;
}

int32_t qd_lists_change(const tui_state* s, const qd_entry* e, int64_t* delta) {
    *delta = 0;
    const qd_compare* cmp = qd_lists_compare(s);
    return cmp ? qd_compare_change(cmp, e, s->measure, delta) : QD_CHANGE_NONE;
}

char qd_lists_mark(const tui_state* s, const qd_entry* e) {
    for (uint64_t i = 0; i < s->marked_count; i++)
        if (s->marked[i] == e) return '*';
    if (e->marks & QD_MARK_READ_ERROR) return '!';
    if (e->marks & (QD_MARK_OTHER_FS | QD_MARK_PSEUDO_FS)) return '>';
    if (e->marks & QD_MARK_EXCLUDED) return '<';
    if (e->marks & QD_MARK_NOT_READ) return '^';
    if (e->marks & QD_MARK_HARD_LINK) return 'H';
    if (qd_tree_is_symlink(e)) return '@';
    int64_t delta;
    int32_t change = qd_lists_change(s, e, &delta);
    if (change == QD_CHANGE_NEW) return '+';
    if (change == QD_CHANGE_DELETED) return '-';
    return ' ';
}

int32_t qd_lists_region(const tui_state* s) { return s->view == VIEW_BROWSE ? s->rows - 3 : s->rows - 4; }

// Child `k` of `dir`, or null past the end.
qd_entry* qd_lists_child_at(const tui_state* s, const qd_entry* dir, int32_t k) {
    if (k < 0) return nullptr;
    qd_entry* c = first_shown(s, dir);
    int32_t steps = k;
    if (s->lists && index_for(s, s->lists, dir)) {
        if (k >= s->lists->child_count) return nullptr;
        c = s->lists->index[k / INDEX_STEP];
        steps = k % INDEX_STEP;
    }
    for (int32_t i = 0; c && i < steps; i++) c = qd_lists_next_shown(s, c);
    return c;
}

int32_t qd_lists_children(const tui_state* s, const qd_entry* dir) {
    if (s->lists && index_for(s, s->lists, dir)) return s->lists->child_count;
    if (!qd_lists_filtering(s)) return qd_tree_child_count(dir);
    int32_t n = 0;
    for (const qd_entry* c = first_shown(s, dir); c; c = qd_lists_next_shown(s, c)) n++;
    return n;
}

bool qd_lists_filtering(const tui_state* s) { return s->hide_hidden || s->search[0]; }

bool qd_lists_shown(const tui_state* s, const qd_entry* e) {
    if (!qd_lists_filtering(s)) return true;
    const char* name = qd_tree_get_name(e, s->result->name_arena);
    if (s->hide_hidden && is_hidden_name(name)) return false;
    return !s->search[0] || contains(name, s->search);
}

qd_entry* qd_lists_next_shown(const tui_state* s, const qd_entry* e) {
    qd_entry* c = e->next_sibling;
    if (!qd_lists_filtering(s)) return c;
    while (c && !qd_lists_shown(s, c)) c = c->next_sibling;
    return c;
}

void qd_lists_filter_changed(tui_state* s) {
    if (!s->lists) return;
    drop_index(s->lists);
    s->lists->top_valid = false;
}

// After the tree changed: every kept list and the index are stale.
void qd_lists_invalidate(tui_state* s) {
    qd_times_invalidate(s);
    if (!s->lists) return;
    s->lists->top_valid = false;
    s->lists->ext_valid = false;
    drop_index(s->lists);
}

// The rows of the titled view shown: those kept in the state, or, when it
// keeps none, `scratch` filled for this frame.
const tui_lists* qd_lists_rows_for(const tui_state* s, tui_lists* scratch) {
    if (s->lists &&
        ((s->view == VIEW_TOP_FILES && s->lists->top_valid) || (s->view == VIEW_EXTENSIONS && s->lists->ext_valid)))
        return s->lists;
    *scratch = tui_lists{};
    if (s->view == VIEW_TOP_FILES) build_top(s, scratch);
    if (s->view == VIEW_EXTENSIONS) build_ext(s, scratch);
    return scratch;
}

void qd_lists_free(tui_lists* l) {
    free(l->index);
    free(l->top);
    qd_extension_breakdown_free(l->ext, l->ext_count);
    *l = tui_lists{};
}

int32_t qd_lists_row_count(tui_state* s) {
    tui_lists* l = lists_of(s);
    if (s->view == VIEW_BROWSE) return qd_lists_children(s, s->current);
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

namespace {

// Orders the child list of `dir` by the view's key, with `items` as room.
void sort_one_list(tui_state* s, qd_entry* dir, sort_item** items, uint64_t* cap) {
    if (!dir->first_child || !dir->first_child->next_sibling) return;
    int32_t key = s->sort_key;
    bool reversed = s->sort_reversed;
    const qd_arena* names = s->result->name_arena;
    auto before = [key, reversed](const sort_item& a, const sort_item& b) {
        int c = 0;
        if (key != QD_TUI_SORT_NAME && a.key != b.key) c = a.key > b.key ? -1 : 1;
        if (c == 0) c = strcmp(a.name, b.name);
        if (c == 0) c = a.entry < b.entry ? -1 : (a.entry > b.entry ? 1 : 0);
        return reversed ? c > 0 : c < 0;
    };
    size_t n = 0;
    for (qd_entry* c = dir->first_child; c; c = c->next_sibling) {
        if (!qd_array_grow(items, cap, n + 1)) return;  // this list keeps its order
        uint64_t k = 0;
        if (key == QD_TUI_SORT_SIZE) k = qd_lists_size(s, c);
        if (key == QD_TUI_SORT_COUNT) k = c->is_dir ? qd_lists_items(c) : 0;
        if (key == QD_TUI_SORT_TIME) k = static_cast<uint64_t>(qd_times_newest(s, c)) ^ (1ull << 63);
        if (key == QD_TUI_SORT_CHANGE) {
            int64_t delta;
            (void)qd_lists_change(s, c, &delta);
            k = static_cast<uint64_t>(delta) ^ (1ull << 63);  // signed order as unsigned
        }
        (*items)[n++] = {k, qd_tree_get_name(c, names), c};
    }
    sort_item* list = *items;
    std::sort(list, list + n, before);
    dir->first_child = list[0].entry;
    for (size_t i = 0; i + 1 < n; i++) list[i].entry->next_sibling = list[i + 1].entry;
    list[n - 1].entry->next_sibling = nullptr;
}

}  // namespace

// Orders every child list of the subtree below `top` (iteratively: any depth).
void qd_lists_sort_subtree(tui_state* s, qd_entry* top) {
    uint64_t cap = 0;
    sort_item* items = nullptr;
    if (!qd_array_grow(&items, &cap, 256)) return;
    walk_tree(top, [&](qd_entry* dir) { sort_one_list(s, dir, &items, &cap); });
    free(items);
}

void qd_lists_sort_up_from(tui_state* s, qd_entry* dir) {
    uint64_t cap = 0;
    sort_item* items = nullptr;
    for (qd_entry* d = dir; d; d = d->parent) sort_one_list(s, d, &items, &cap);
    free(items);
    if (s->lists) drop_index(s->lists);
}

int32_t qd_lists_index_of(const tui_state* s, const qd_entry* dir, const qd_entry* child) {
    int32_t i = 0;
    for (const qd_entry* c = first_shown(s, dir); c; c = qd_lists_next_shown(s, c), i++)
        if (c == child) return i;
    return -1;
}

// Keeps the highlight on screen and inside the list.
void qd_lists_ensure_visible(tui_state* s) {
    int32_t n = qd_lists_row_count(s);
    int32_t region = qd_lists_region(s);
    if (s->selected >= n) s->selected = n - 1;
    if (s->selected < 0) s->selected = 0;
    if (region <= 0) return;
    if (s->selected < s->scroll) s->scroll = s->selected;
    if (s->selected >= s->scroll + region) s->scroll = s->selected - region + 1;
    if (s->scroll > 0 && s->scroll > n - region) s->scroll = n - region > 0 ? n - region : 0;
    if (s->scroll < 0) s->scroll = 0;
}

void qd_lists_move_to(tui_state* s, int32_t index, int32_t n) {
    int32_t region = qd_lists_region(s);
    if (index > n - 1) index = n - 1;
    if (index < 0) index = 0;
    s->selected = index;
    if (region <= 0) return;
    if (s->selected < s->scroll) s->scroll = s->selected;
    if (s->selected >= s->scroll + region) s->scroll = s->selected - (region - 1);
}

qd_entry* qd_lists_highlighted(tui_state* s) {
    if (s->view == VIEW_BROWSE) return qd_lists_child_at(s, s->current, s->selected);
    if (s->view == VIEW_TOP_FILES) {
        int32_t n = qd_lists_row_count(s);
        if (s->selected >= 0 && s->selected < n) return s->lists->top[s->selected];
    }
    return nullptr;
}

void qd_tui_sort(tui_state* s) {
    qd_entry* keep = s->view == VIEW_BROWSE ? qd_lists_child_at(s, s->current, s->selected) : nullptr;
    qd_lists_sort_subtree(s, s->result->root);
    if (s->lists) drop_index(s->lists);
    if (keep) {
        int32_t i = qd_lists_index_of(s, s->current, keep);
        if (i >= 0) qd_lists_move_to(s, i, qd_lists_children(s, s->current));
    }
}

void qd_tui_release(tui_state* s) {
    qd_times_free(s);
    free(s->marked);
    s->marked = nullptr;
    s->marked_count = s->marked_cap = 0;
    if (!s->lists) return;
    qd_lists_free(s->lists);
    free(s->lists);
    s->lists = nullptr;
}
