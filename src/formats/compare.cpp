#include "formats/compare.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"
#include "engine/json.hpp"
#include "engine/platform.hpp"
#include "engine/usage.hpp"

namespace {

// Low bits of a record's key (entries are 8-aligned, so the pointer keeps them free).
constexpr uintptr_t KEY_DELETED = 1;  // the entry is a placeholder for an old one
constexpr uintptr_t KEY_OLD_DIR = 2;  // the old entry was a directory
constexpr uintptr_t KEY_FLAGS = 7;
// How far ahead matching looks for the next agreeing name before it sorts.
constexpr int32_t RESYNC_REACH = 8;

// What the old tree knew of an entry of the new one. Entries of the new tree
// without a record are new.
struct change_record {
    uintptr_t key;         // entry pointer | KEY_* flags; 0: empty slot
    uint64_t old_size[2];  // by QD_MEASURE_*
};

// A directory in both trees whose change its children do not explain whole.
struct residual {
    const qd_entry* dir;
    int64_t delta[2];
};

struct pair {
    const qd_entry* old_dir;
    qd_entry* new_dir;
};

// A growable malloc'd array; `ok` false once a growth failed.
template <typename T>
struct list {
    T* items;
    uint64_t count;
    uint64_t cap;
    bool ok;
};

template <typename T>
bool push(list<T>* l, T item) {
    if (qd_array_push(&l->items, &l->count, &l->cap, item)) return true;
    l->ok = false;
    return false;
}

}  // namespace

struct qd_compare {
    const qd_scan_result* new_tree;
    const qd_arena* arena;  // the new tree's entries
    change_record* slots;   // by entry ordinal in `arena`
    uint64_t slot_count;
    int64_t total_delta[2];
    list<qd_entry*> deleted;   // the placeholders, grouped by parent
    list<residual> residuals;  // sorted by nothing; few
};

namespace {

// The entry's place in the new tree's entry arena, counted in entries: the
// records lie in arena order, which is the order the trees are walked in.
uint64_t ordinal_of(const qd_compare* cmp, const qd_entry* e) {
    uint64_t base = 0;
    auto addr = reinterpret_cast<uintptr_t>(e);
    for (qd_arena_chunk* c = cmp->arena->head; c; c = c->next) {
        auto data = reinterpret_cast<uintptr_t>(qd_arena_chunk_data(c));
        if (addr >= data && addr < data + c->used) return base + (addr - data) / sizeof(qd_entry);
        base += (c->capacity + sizeof(qd_entry) - 1) / sizeof(qd_entry);
    }
    return UINT64_MAX;
}

bool put_record(qd_compare* cmp, const qd_entry* e, uintptr_t flags, const uint64_t old_size[2]) {
    uint64_t i = ordinal_of(cmp, e);
    if (i == UINT64_MAX) return false;
    if (!qd_array_grow_zeroed(&cmp->slots, &cmp->slot_count, i + 1, 1024)) return false;
    cmp->slots[i] = {reinterpret_cast<uintptr_t>(e) | flags, {old_size[0], old_size[1]}};
    return true;
}

const change_record* find_record(const qd_compare* cmp, const qd_entry* e) {
    uint64_t i = ordinal_of(cmp, e);
    if (i >= cmp->slot_count) return nullptr;
    const change_record* rec = &cmp->slots[i];
    return rec->key ? rec : nullptr;
}

int64_t to_signed(uint64_t v) { return v > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(v); }

// new - old, saturated to the int64_t range.
int64_t difference(uint64_t new_size, uint64_t old_size) {
    if (new_size >= old_size) return to_signed(new_size - old_size);
    uint64_t d = old_size - new_size;
    return d > static_cast<uint64_t>(INT64_MAX) ? INT64_MIN : -static_cast<int64_t>(d);
}

int64_t sat_add(int64_t a, int64_t b) {
    int64_t r;
    if (__builtin_add_overflow(a, b, &r)) return a > 0 ? INT64_MAX : INT64_MIN;
    return r;
}

struct named {
    const char* name;
    qd_entry* entry;
};

bool by_name(const named& a, const named& b) { return strcmp(a.name, b.name) < 0; }

// Sorts the children set aside for matching by name (bytes compared as unsigned).
void sort_by_name(list<named>* l) { std::sort(l->items, l->items + l->count, by_name); }

bool set_aside(list<named>* l, const qd_entry* e, const qd_arena* names) {
    return push(l, named{qd_tree_get_name(e, names), const_cast<qd_entry*>(e)});
}

bool same_name(const qd_entry* a, const qd_arena* a_names, const qd_entry* b, const qd_arena* b_names) {
    return a->name_len == b->name_len &&
           memcmp(qd_tree_get_name(a, a_names), qd_tree_get_name(b, b_names), a->name_len) == 0;
}

uint64_t count_entries(const qd_scan_result* r) { return qd_sat_add(qd_sat_add(r->total_files, r->total_dirs), 1); }

// A placeholder for the old entry `old` (counted nowhere), to go under
// `parent`; not linked yet.
qd_entry* make_placeholder(qd_scan_result* tree, qd_entry* parent, const qd_entry* old, const char* name) {
    qd_entry* e = qd_tree_new_entry(tree->entry_arena);
    if (!e) return nullptr;
    qd_tree_set_name(e, tree->name_arena, name, static_cast<int32_t>(strlen(name)));
    if (e->name_len && e->name_offset == UINT32_MAX) return nullptr;
    e->is_dir = old->is_dir;
    e->depth = static_cast<uint8_t>(parent->depth + 1);
    e->parent = parent;
    return e;
}

// Matches the children of one pair of directories; queues the pairs of
// directories below. False when memory ran out.
bool match_one(qd_compare* cmp, const qd_scan_result* old_tree, qd_scan_result* new_tree, const qd_entry* o,
               qd_entry* n, int64_t explained[2], list<pair>* todo) {
    uint64_t old_size[2];
    for (int32_t m = 0; m < 2; m++) old_size[m] = qd_usage_size(old_tree, o, m);
    if (!put_record(cmp, n, o->is_dir ? KEY_OLD_DIR : 0, old_size)) return false;
    for (int32_t m = 0; m < 2; m++)
        explained[m] = sat_add(explained[m], difference(qd_usage_size(new_tree, n, m), old_size[m]));
    return !(o->is_dir && n->is_dir) || push(todo, pair{o, n});
}

// An old entry with no new one of its name: a placeholder stands for it.
bool note_deleted(qd_compare* cmp, const qd_scan_result* old_tree, qd_scan_result* new_tree, qd_entry* new_dir,
                  const qd_entry* gone, int64_t explained[2]) {
    uint64_t old_size[2];
    for (int32_t m = 0; m < 2; m++) old_size[m] = qd_usage_size(old_tree, gone, m);
    qd_entry* e = make_placeholder(new_tree, new_dir, gone, qd_tree_get_name(gone, old_tree->name_arena));
    if (!e || !push(&cmp->deleted, e)) return false;
    if (!put_record(cmp, e, KEY_DELETED | (gone->is_dir ? KEY_OLD_DIR : 0), old_size)) return false;
    // Linked only once recorded: a comparison that fails can take every
    // placeholder it linked out again.
    qd_tree_add_child(new_dir, e);
    for (int32_t m = 0; m < 2; m++) explained[m] = sat_add(explained[m], difference(0, old_size[m]));
    return true;
}

void note_new(const qd_scan_result* new_tree, const qd_entry* fresh, int64_t explained[2]) {
    for (int32_t m = 0; m < 2; m++) explained[m] = sat_add(explained[m], to_signed(qd_usage_size(new_tree, fresh, m)));
}

// The bytes that `dir`'s total counts once although its children's totals
// count them each: the names of one inode that first meet in `dir`.
uint64_t links_met_here(const qd_scan_result* tree, const qd_entry* dir, int32_t measure) {
    const qd_link_excess* x = qd_usage_excess_of(tree, dir);
    if (!x) return 0;
    uint64_t here = measure == QD_MEASURE_DISK ? x->disk : x->apparent;
    for (const qd_entry* c = dir->first_child; c; c = c->next_sibling) {
        const qd_link_excess* cx = c->is_dir ? qd_usage_excess_of(tree, c) : nullptr;
        if (!cx) continue;
        uint64_t below = measure == QD_MEASURE_DISK ? cx->disk : cx->apparent;
        here = here > below ? here - below : 0;
    }
    return here;
}

bool match_pair(qd_compare* cmp, const qd_scan_result* old_tree, qd_scan_result* new_tree, pair p, list<named>* olds,
                list<named>* news, list<pair>* todo) {
    int64_t explained[2] = {0, 0};
    olds->count = 0;
    news->count = 0;
    // Two scans of one place mostly list a directory in the same order: pair
    // the children off while they agree, step over a few that do not, and
    // sort only what was stepped over or is left.
    const qd_entry* o = p.old_dir->first_child;
    qd_entry* n = p.new_dir->first_child;
    while (o && n) {
        if (same_name(o, old_tree->name_arena, n, new_tree->name_arena)) {
            if (!match_one(cmp, old_tree, new_tree, o, n, explained, todo)) return false;
            o = o->next_sibling;
            n = n->next_sibling;
            continue;
        }
        // A few entries deleted or added here: find the step within a short reach.
        int32_t skip_old = 0, skip_new = 0;
        const qd_entry* a = o->next_sibling;
        const qd_entry* b = n->next_sibling;
        for (int32_t k = 1; k <= RESYNC_REACH && (a || b) && !skip_old && !skip_new; k++) {
            if (a && same_name(a, old_tree->name_arena, n, new_tree->name_arena))
                skip_old = k;
            else if (b && same_name(o, old_tree->name_arena, b, new_tree->name_arena))
                skip_new = k;
            a = a ? a->next_sibling : nullptr;
            b = b ? b->next_sibling : nullptr;
        }
        if (!skip_old && !skip_new) break;
        // What was stepped over may still match further on: it is matched by name below.
        for (; skip_old > 0; skip_old--, o = o->next_sibling)
            if (!set_aside(olds, o, old_tree->name_arena)) return false;
        for (; skip_new > 0; skip_new--, n = n->next_sibling)
            if (!set_aside(news, n, new_tree->name_arena)) return false;
    }
    for (; o; o = o->next_sibling)
        if (!set_aside(olds, o, old_tree->name_arena)) return false;
    for (; n; n = n->next_sibling)
        if (!set_aside(news, n, new_tree->name_arena)) return false;
    sort_by_name(olds);
    sort_by_name(news);
    size_t i = 0, j = 0;
    while (i < olds->count || j < news->count) {
        int order = i == olds->count ? 1 : j == news->count ? -1 : strcmp(olds->items[i].name, news->items[j].name);
        if (order == 0) {
            if (!match_one(cmp, old_tree, new_tree, olds->items[i].entry, news->items[j].entry, explained, todo))
                return false;
            i++;
            j++;
        } else if (order < 0) {
            if (!note_deleted(cmp, old_tree, new_tree, p.new_dir, olds->items[i].entry, explained)) return false;
            i++;
        } else {
            note_new(new_tree, news->items[j].entry, explained);
            j++;
        }
    }
    residual res = {p.new_dir, {0, 0}};
    for (int32_t m = 0; m < 2; m++) {
        int64_t whole = difference(qd_usage_size(new_tree, p.new_dir, m), qd_usage_size(old_tree, p.old_dir, m));
        res.delta[m] = sat_add(whole, explained[m] == INT64_MIN ? INT64_MAX : -explained[m]);
        // An inode named in several of the children counts once here but
        // once in each child's change: that is no change of the directory's own.
        int64_t shared = difference(links_met_here(new_tree, p.new_dir, m), links_met_here(old_tree, p.old_dir, m));
        res.delta[m] = sat_add(res.delta[m], shared);
    }
    if ((res.delta[0] || res.delta[1]) && !push(&cmp->residuals, res)) return false;
    return true;
}

// One line of the changes document.
struct cause {
    const qd_entry* entry;
    uint64_t old_size;
    uint64_t new_size;
    int64_t delta;
    int32_t status;
    char* path;  // built only to order equal deltas
};

uint64_t magnitude(int64_t d) { return d < 0 ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d); }

bool by_magnitude(const cause& a, const cause& b) { return magnitude(a.delta) > magnitude(b.delta); }

bool by_path(const cause& a, const cause& b) { return strcmp(a.path, b.path) < 0; }

void append_i64(json_builder* jb, int64_t v) {
    char num[32];
    auto r = std::to_chars(num, num + sizeof num - 1, v);
    *r.ptr = '\0';
    jb_append(jb, num);
}

void append_u64(json_builder* jb, uint64_t v) {
    char num[32];
    qd_json_format_u64(v, num);
    jb_append(jb, num);
}

const char* status_name(int32_t status) {
    switch (status) {
        case QD_CHANGE_GROWN: return "grown";
        case QD_CHANGE_SHRUNK: return "shrunk";
        case QD_CHANGE_NEW: return "new";
        case QD_CHANGE_DELETED: return "deleted";
        default: return "same";
    }
}

// Every cause of the change, in no order.
bool collect_causes(const qd_compare* cmp, int32_t measure, list<cause>* out) {
    const qd_scan_result* tree = cmp->new_tree;
    for (size_t i = 0; i < cmp->deleted.count; i++) {
        const qd_entry* e = cmp->deleted.items[i];
        uint64_t old_size = qd_compare_old_size(cmp, e, measure);
        if (!push(out, cause{e, old_size, 0, difference(0, old_size), QD_CHANGE_DELETED, nullptr})) return false;
    }
    for (size_t i = 0; i < cmp->residuals.count; i++) {
        const residual& r = cmp->residuals.items[i];
        if (!r.delta[measure]) continue;
        cause c = {r.dir,
                   qd_compare_old_size(cmp, r.dir, measure),
                   qd_usage_size(tree, r.dir, measure),
                   r.delta[measure],
                   r.delta[measure] > 0 ? QD_CHANGE_GROWN : QD_CHANGE_SHRUNK,
                   nullptr};
        if (!push(out, c)) return false;
    }
    // New entries and changed files: a walk of the matched part of the tree,
    // over the parent links, entering only directories present in both.
    const qd_entry* root = tree->root;
    const qd_entry* e = root->first_child;
    while (e) {
        const change_record* rec = find_record(cmp, e);
        bool enter = false;
        if (!rec) {
            uint64_t size = qd_usage_size(tree, e, measure);
            if (!push(out, cause{e, 0, size, to_signed(size), QD_CHANGE_NEW, nullptr})) return false;
        } else if (!(rec->key & KEY_DELETED)) {
            bool old_dir = rec->key & KEY_OLD_DIR;
            if (e->is_dir && old_dir) {
                enter = e->first_child != nullptr;
            } else {
                uint64_t size = qd_usage_size(tree, e, measure);
                int64_t d = difference(size, rec->old_size[measure]);
                if (d && !push(out, cause{e, rec->old_size[measure], size, d,
                                          d > 0 ? QD_CHANGE_GROWN : QD_CHANGE_SHRUNK, nullptr}))
                    return false;
            }
        }
        e = qd_tree_next(root, e, enter);
    }
    return true;
}

// Orders the first `n` causes by magnitude, equal ones by path.
bool order_causes(const qd_compare* cmp, list<cause>* causes, size_t n) {
    std::sort(causes->items, causes->items + causes->count, by_magnitude);
    size_t i = 0;
    while (i < causes->count && i < n) {
        size_t end = i + 1;
        while (end < causes->count && magnitude(causes->items[end].delta) == magnitude(causes->items[i].delta)) end++;
        if (end - i > 1) {
            for (size_t k = i; k < end; k++) {
                size_t cap = 0;
                causes->items[k].path = nullptr;
                if (!qd_tree_get_full_path(causes->items[k].entry, cmp->new_tree->name_arena, &causes->items[k].path,
                                           &cap)) {
                    free(causes->items[k].path);
                    causes->items[k].path = nullptr;
                    return false;
                }
            }
            std::sort(causes->items + i, causes->items + end, by_path);
        }
        i = end;
    }
    return true;
}

}  // namespace

qd_compare* qd_compare_build(const qd_scan_result* old_tree, qd_scan_result* new_tree) {
    if (!old_tree || !new_tree || !old_tree->root || !new_tree->root) return nullptr;
    auto* cmp = static_cast<qd_compare*>(calloc(1, sizeof(qd_compare)));
    if (!cmp) return nullptr;
    cmp->new_tree = new_tree;
    cmp->arena = new_tree->entry_arena;
    // Room for every entry the arena holds now and a placeholder per old entry;
    // more is added if needed.
    uint64_t want = qd_sat_add(new_tree->entry_arena->total_capacity / sizeof(qd_entry), count_entries(old_tree));
    if (want <= SIZE_MAX / sizeof(change_record)) {
        cmp->slots = static_cast<change_record*>(calloc(static_cast<size_t>(want), sizeof(change_record)));
        cmp->slot_count = cmp->slots ? want : 0;
    }
    list<named> olds = {}, news = {};
    list<pair> todo = {};
    bool ok = cmp->slots != nullptr;
    if (ok) {
        uint64_t root_old[2] = {qd_usage_size(old_tree, old_tree->root, QD_MEASURE_DISK),
                                qd_usage_size(old_tree, old_tree->root, QD_MEASURE_APPARENT)};
        for (int32_t m = 0; m < 2; m++)
            cmp->total_delta[m] = difference(qd_usage_size(new_tree, new_tree->root, m), root_old[m]);
        ok =
            put_record(cmp, new_tree->root, KEY_OLD_DIR, root_old) && push(&todo, pair{old_tree->root, new_tree->root});
    }
    while (ok && todo.count > 0) {
        pair p = todo.items[--todo.count];
        ok = match_pair(cmp, old_tree, new_tree, p, &olds, &news, &todo);
    }
    free(olds.items);
    free(news.items);
    free(todo.items);
    if (!ok) {
        // The new tree is left as it was given.
        qd_compare_unlink_deleted(cmp);
        qd_compare_free(cmp);
        return nullptr;
    }
    return cmp;
}

int32_t qd_compare_change(const qd_compare* cmp, const qd_entry* entry, int32_t measure, int64_t* delta) {
    *delta = 0;
    if (!cmp || !entry || (measure != QD_MEASURE_DISK && measure != QD_MEASURE_APPARENT)) return QD_CHANGE_NONE;
    const change_record* rec = find_record(cmp, entry);
    uint64_t size = qd_usage_size(cmp->new_tree, entry, measure);
    if (!rec) {
        *delta = to_signed(size);
        return QD_CHANGE_NEW;
    }
    if (rec->key & KEY_DELETED) {
        *delta = difference(0, rec->old_size[measure]);
        return QD_CHANGE_DELETED;
    }
    *delta = difference(size, rec->old_size[measure]);
    return *delta > 0 ? QD_CHANGE_GROWN : *delta < 0 ? QD_CHANGE_SHRUNK : QD_CHANGE_NONE;
}

uint64_t qd_compare_old_size(const qd_compare* cmp, const qd_entry* entry, int32_t measure) {
    if (!cmp || !entry || (measure != QD_MEASURE_DISK && measure != QD_MEASURE_APPARENT)) return 0;
    const change_record* rec = find_record(cmp, entry);
    return rec ? rec->old_size[measure] : 0;
}

int64_t qd_compare_total_delta(const qd_compare* cmp, int32_t measure) {
    if (!cmp || (measure != QD_MEASURE_DISK && measure != QD_MEASURE_APPARENT)) return 0;
    return cmp->total_delta[measure];
}

void qd_compare_unlink_deleted(qd_compare* cmp) {
    if (!cmp) return;
    // Placeholders were made parent by parent, so each parent's list is
    // filtered once, when its first placeholder comes up.
    const qd_entry* filtered = nullptr;
    for (size_t i = 0; i < cmp->deleted.count; i++) {
        qd_entry* parent = cmp->deleted.items[i]->parent;
        if (parent == filtered) continue;
        filtered = parent;
        qd_entry** link = &parent->first_child;
        while (*link) {
            const change_record* rec = find_record(cmp, *link);
            if (rec && (rec->key & KEY_DELETED))
                *link = (*link)->next_sibling;
            else
                link = &(*link)->next_sibling;
        }
    }
}

char* qd_compare_changes_json(const qd_compare* cmp, const char* old_name, const char* new_name, int32_t measure,
                              int32_t n) {
    if (!cmp || (measure != QD_MEASURE_DISK && measure != QD_MEASURE_APPARENT)) return nullptr;
    list<cause> causes = {};
    bool ok = collect_causes(cmp, measure, &causes);
    size_t shown = n > 0 ? std::min(causes.count, static_cast<size_t>(n)) : 0;
    if (ok) ok = order_causes(cmp, &causes, shown);
    json_builder jb;
    char* text = nullptr;
    char* path = nullptr;  // every path whole, however long
    size_t path_cap = 0;
    if (ok && qd_json_start(&jb)) {
        jb_append(&jb, "{\"old\":");
        jb_append_escaped(&jb, old_name ? old_name : "");
        jb_append(&jb, ",\"new\":");
        jb_append_escaped(&jb, new_name ? new_name : "");
        jb_append(&jb, ",\"total_delta\":");
        append_i64(&jb, cmp->total_delta[measure]);
        jb_append(&jb, ",\"changes\":[");
        for (size_t i = 0; i < shown; i++) {
            const cause& c = causes.items[i];
            if (i > 0) jb_append_char(&jb, ',');
            const char* whole =
                c.path ? c.path : qd_tree_get_full_path(c.entry, cmp->new_tree->name_arena, &path, &path_cap);
            if (!whole) {
                qd_json_fail(&jb);  // a path left out would name no entry
                break;
            }
            jb_append(&jb, "{\"path\":");
            jb_append_escaped(&jb, whole);
            jb_append(&jb, ",\"old\":");
            append_u64(&jb, c.old_size);
            jb_append(&jb, ",\"new\":");
            append_u64(&jb, c.new_size);
            jb_append(&jb, ",\"delta\":");
            append_i64(&jb, c.delta);
            jb_append(&jb, ",\"status\":\"");
            jb_append(&jb, status_name(c.status));
            jb_append(&jb, "\"}");
        }
        jb_append(&jb, "]}");
        text = qd_json_finish(&jb);
    }
    free(path);
    for (size_t i = 0; i < causes.count; i++) free(causes.items[i].path);
    free(causes.items);
    return text;
}

void qd_compare_free(qd_compare* cmp) {
    if (!cmp) return;
    free(cmp->slots);
    free(cmp->deleted.items);
    free(cmp->residuals.items);
    free(cmp);
}
