#include "engine/sorter.hpp"

#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"

namespace {

// The comparator that qsort calls receives only the two elements; the mode
// and arena of the sort under way travel beside it, per thread, so sorts of
// different trees on different threads do not disturb each other.
thread_local int32_t s_sort_mode = QD_SORT_SIZE_DESC;
thread_local const qd_arena* s_sort_arena = nullptr;
thread_local const qd_scan_result* s_sort_result = nullptr;

template <typename T>
int compare_desc(T a, T b) {
    return a > b ? -1 : (a < b ? 1 : 0);
}

int cmp_entries(const void* pa, const void* pb) {
    const qd_entry* a = *static_cast<const qd_entry* const*>(pa);
    const qd_entry* b = *static_cast<const qd_entry* const*>(pb);
    switch (s_sort_mode) {
        case QD_SORT_SIZE_DESC: return compare_desc(a->size, b->size);
        case QD_SORT_NAME: return strcmp(qd_tree_get_name(a, s_sort_arena), qd_tree_get_name(b, s_sort_arena));
        case QD_SORT_FILES_DESC: return compare_desc(a->file_count, b->file_count);
        case QD_SORT_SIZE_ASC: return -compare_desc(a->size, b->size);
        case QD_SORT_DISK_DESC:
        case QD_SORT_APPARENT_DESC: {
            int32_t m = s_sort_mode == QD_SORT_DISK_DESC ? QD_MEASURE_DISK : QD_MEASURE_APPARENT;
            int by_size = compare_desc(qd_usage_size(s_sort_result, a, m), qd_usage_size(s_sort_result, b, m));
            if (by_size) return by_size;
            return strcmp(qd_tree_get_name(a, s_sort_arena), qd_tree_get_name(b, s_sort_arena));
        }
        default: return 0;
    }
}

// A file held by the selection, with its size in the rule's measure.
struct candidate {
    uint64_t size;
    qd_entry* file;
};

struct file_heap {
    candidate* items;
    int32_t capacity;
    int32_t count;
};

// Child indices are computed in 64 bits: in a heap of more than 2^30
// elements 2i + 2 no longer fits a signed 32-bit integer.
void heap_sift_down(candidate* items, int32_t m) {
    int64_t i = 0;
    for (;;) {
        int64_t smallest = i;
        int64_t left = 2 * i + 1, right = 2 * i + 2;
        if (left < m && items[left].size < items[smallest].size) smallest = left;
        if (right < m && items[right].size < items[smallest].size) smallest = right;
        if (smallest == i) return;
        candidate t = items[i];
        items[i] = items[smallest];
        items[smallest] = t;
        i = smallest;
    }
}

void heap_offer(file_heap* heap, candidate c) {
    if (heap->count < heap->capacity) {
        int32_t i = heap->count++;
        heap->items[i] = c;
        while (i > 0) {
            int32_t parent = (i - 1) / 2;
            if (heap->items[parent].size <= heap->items[i].size) break;
            candidate t = heap->items[parent];
            heap->items[parent] = heap->items[i];
            heap->items[i] = t;
            i = parent;
        }
        return;
    }
    if (c.size <= heap->items[0].size) return;
    heap->items[0] = c;
    heap_sift_down(heap->items, heap->count);
}

// Excluded entries are in the tree only to be shown marked (an excluded
// directory is never entered), and a symbolic link is no file: no report
// counts them.
bool is_reported_file(const qd_entry* e) {
    return !e->is_dir && !(e->marks & QD_MARK_EXCLUDED) && !qd_tree_is_symlink(e);
}

// --- each inode once ---------------------------------------------------------

// The names of linked inodes that do not count under a rule with
// inode_once: every name but one per inode, sorted by address.
struct extra_names {
    const qd_entry** items;
    uint64_t count;
    uint64_t cap;
};

bool below(const qd_entry* e, const qd_entry* root) {
    for (; e; e = e->parent)
        if (e == root) return true;
    return false;
}

int by_address(const void* a, const void* b) {
    auto x = reinterpret_cast<uintptr_t>(*static_cast<const qd_entry* const*>(a));
    auto y = reinterpret_cast<uintptr_t>(*static_cast<const qd_entry* const*>(b));
    return x < y ? -1 : x > y ? 1 : 0;
}

bool counts_at_all(const qd_entry* e, const qd_entry* root, const qd_file_rule* rule) {
    return is_reported_file(e) && below(e, root) && !(rule->skip && rule->skip(e, rule->skip_ctx));
}

// Puts every counted name of one inode but the first in path order into
// `out`; false when memory ran out.
bool set_aside_names(const qd_link_name* names, uint64_t n, const qd_entry* root, const qd_file_rule* rule,
                     extra_names* out, char** path_a, size_t* cap_a, char** path_b, size_t* cap_b) {
    const qd_entry* kept = nullptr;
    const qd_arena* arena = rule->result->name_arena;
    for (uint64_t i = 0; i < n; i++) {
        const qd_entry* e = names[i].entry;
        if (!counts_at_all(e, root, rule)) continue;
        const qd_entry* extra = e;
        if (!kept) {
            kept = e;
            continue;
        }
        const char* a = qd_tree_get_full_path(e, arena, path_a, cap_a);
        const char* b = qd_tree_get_full_path(kept, arena, path_b, cap_b);
        if (!a || !b) return false;
        if (strcmp(a, b) < 0) {
            extra = kept;
            kept = e;
        }
        if (!qd_array_push(&out->items, &out->count, &out->cap, extra)) return false;
    }
    return true;
}

// The names that do not count; an empty set when every name counts. False
// when memory ran out.
bool find_extra_names(const qd_entry* root, const qd_file_rule* rule, extra_names* out) {
    *out = extra_names{};
    const qd_scan_result* r = rule->result;
    if (!rule->inode_once || !r || r->link_count < 2) return true;
    auto* names = static_cast<qd_link_name*>(malloc(r->link_count * sizeof(qd_link_name)));
    if (!names) return false;
    memcpy(names, r->links, r->link_count * sizeof(qd_link_name));
    qsort(names, r->link_count, sizeof(qd_link_name), qd_link_name_by_inode);
    char *path_a = nullptr, *path_b = nullptr;
    size_t cap_a = 0, cap_b = 0;
    bool ok = true;
    for (uint64_t i = 0; i < r->link_count && ok;) {
        uint64_t j = i + 1;
        while (j < r->link_count && qd_link_name_by_inode(&names[i], &names[j]) == 0) j++;
        if (j - i > 1) ok = set_aside_names(names + i, j - i, root, rule, out, &path_a, &cap_a, &path_b, &cap_b);
        i = j;
    }
    free(path_a);
    free(path_b);
    free(names);
    if (!ok) {
        free(out->items);
        *out = extra_names{};
        return false;
    }
    if (out->count > 1) qsort(out->items, out->count, sizeof(const qd_entry*), by_address);
    return true;
}

bool is_extra(const extra_names* x, const qd_entry* e) {
    if (!x->count || !(e->marks & QD_MARK_HARD_LINK)) return false;
    return bsearch(&e, x->items, x->count, sizeof(const qd_entry*), by_address) != nullptr;
}

// Calls `visit(file)` for every file of the subtree that counts under the
// rule, in the tree's current order; false when memory ran out first.
template <typename Visit>
bool for_each_counted(const qd_entry* root, const qd_file_rule* rule, Visit visit) {
    extra_names extra;
    if (!find_extra_names(root, rule, &extra)) return false;
    bool ok = true;
    for (const qd_entry* e = root; e && ok; e = qd_tree_next(root, e)) {
        if (!is_reported_file(e) || is_extra(&extra, e)) continue;
        if (rule->skip && rule->skip(e, rule->skip_ctx)) continue;
        ok = visit(const_cast<qd_entry*>(e));
    }
    free(extra.items);
    return ok;
}

constexpr uint32_t EXT_BUCKETS = 4096;

struct ext_node {
    char* ext;
    uint64_t total_size;
    uint64_t count;
    uint64_t apparent;
    uint64_t disk;
    ext_node* next;
};

uint32_t djb2(const char* text) {
    uint32_t h = 5381;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; p++) h = h * 33 + *p;
    return h;
}

// False when the row could not be made: the table then lacks the file.
bool count_extension(ext_node** table, const char* ext, uint64_t size, const qd_entry* file) {
    ext_node** bucket = &table[djb2(ext) % EXT_BUCKETS];
    for (ext_node* n = *bucket; n; n = n->next) {
        if (strcmp(n->ext, ext) == 0) {
            n->count = qd_sat_add(n->count, 1);
            n->total_size = qd_sat_add(n->total_size, size);
            n->apparent = qd_sat_add(n->apparent, file->size);
            n->disk = qd_sat_add(n->disk, file->disk_usage);
            return true;
        }
    }
    auto* node = static_cast<ext_node*>(malloc(sizeof(ext_node)));
    size_t len = strlen(ext);
    char* copy = static_cast<char*>(malloc(len + 1));
    if (!node || !copy) {
        free(node);
        free(copy);
        return false;
    }
    memcpy(copy, ext, len + 1);
    *node = ext_node{copy, size, 1, file->size, file->disk_usage, *bucket};
    *bucket = node;
    return true;
}

void free_ext_table(ext_node** table) {
    for (uint32_t b = 0; b < EXT_BUCKETS; b++) {
        ext_node* n = table[b];
        while (n) {
            ext_node* next = n->next;
            free(n->ext);
            free(n);
            n = next;
        }
    }
    free(table);
}

int cmp_ext_info(const void* pa, const void* pb) {
    return compare_desc(static_cast<const qd_ext_info*>(pa)->total_size,
                        static_cast<const qd_ext_info*>(pb)->total_size);
}

int cmp_ext_info_then_name(const void* pa, const void* pb) {
    int by_total = cmp_ext_info(pa, pb);
    if (by_total) return by_total;
    return strcmp(static_cast<const qd_ext_info*>(pa)->ext, static_cast<const qd_ext_info*>(pb)->ext);
}

}  // namespace

void qd_sort_children(qd_entry* entry, const qd_arena* name_arena, int32_t mode) {
    if (!entry || !entry->first_child) return;
    int32_t n = qd_tree_child_count(entry);
    if (n < 2) return;
    auto** items = static_cast<qd_entry**>(malloc(static_cast<size_t>(n) * sizeof(qd_entry*)));
    if (!items) return;
    int32_t i = 0;
    for (qd_entry* c = entry->first_child; c; c = c->next_sibling) items[i++] = c;
    s_sort_arena = name_arena;
    s_sort_mode = mode;
    qsort(items, static_cast<size_t>(n), sizeof(qd_entry*), cmp_entries);
    entry->first_child = items[0];
    for (i = 0; i + 1 < n; i++) items[i]->next_sibling = items[i + 1];
    items[n - 1]->next_sibling = nullptr;
    free(items);
}

namespace {

// Merges the sorted lists `a` and `b` (each ended by null); equal entries
// keep `a`'s first. Returns the head; `*tail` receives the last entry.
qd_entry* merge_lists(qd_entry* a, qd_entry* b, qd_entry** tail) {
    qd_entry head{};
    qd_entry* t = &head;
    while (a && b) {
        qd_entry** from = cmp_entries(&b, &a) < 0 ? &b : &a;
        t->next_sibling = *from;
        t = *from;
        *from = (*from)->next_sibling;
    }
    t->next_sibling = a ? a : b;
    while (t->next_sibling) t = t->next_sibling;
    *tail = t;
    return head.next_sibling;
}

// Cuts the first `n` entries off `*list`; returns them, null-ended.
qd_entry* cut(qd_entry** list, uint64_t n) {
    qd_entry* first = *list;
    qd_entry* e = first;
    for (uint64_t i = 1; e && i < n; i++) e = e->next_sibling;
    if (!e) {
        *list = nullptr;
        return first;
    }
    *list = e->next_sibling;
    e->next_sibling = nullptr;
    return first;
}

// A stable merge sort of the child list itself, bottom up: no allocation
// and no recursion, so it cannot fail whatever the list's length.
void sort_list_in_place(qd_entry* dir) {
    uint64_t n = 0;
    for (const qd_entry* c = dir->first_child; c; c = c->next_sibling) n++;
    for (uint64_t width = 1; width < n; width *= 2) {
        qd_entry* rest = dir->first_child;
        qd_entry* head = nullptr;
        qd_entry* tail = nullptr;
        while (rest) {
            qd_entry* a = cut(&rest, width);
            qd_entry* b = cut(&rest, width);
            qd_entry* last = nullptr;
            qd_entry* merged = merge_lists(a, b, &last);
            if (tail)
                tail->next_sibling = merged;
            else
                head = merged;
            tail = last;
        }
        dir->first_child = head;
    }
}

}  // namespace

void qd_sort_children_of(const qd_scan_result* result, qd_entry* entry, int32_t mode) {
    if (!entry || !entry->first_child) return;
    s_sort_result = result;
    s_sort_arena = result->name_arena;
    s_sort_mode = mode;
    sort_list_in_place(entry);
    s_sort_result = nullptr;
}

// Pre-order, each list sorted before it is walked: a tree of any depth costs
// no stack, and lists above are final before their walk climbs back.
void qd_sort_tree(qd_entry* entry, const qd_arena* name_arena, int32_t mode) {
    for (qd_entry* e = entry; e; e = qd_tree_next(entry, e))
        if (e == entry || e->is_dir) qd_sort_children(e, name_arena, mode);
}

qd_entry** qd_largest_files(const qd_entry* root, int32_t n, const qd_file_rule* rule, int32_t* count) {
    *count = 0;
    if (!root || n <= 0) return nullptr;
    // The heap never needs more room than there are files, so a huge n costs
    // no more than asking for all of them.
    uint64_t files = 0;
    for (const qd_entry* e = root; e; e = qd_tree_next(root, e))
        if (is_reported_file(e)) files++;
    if (files < static_cast<uint64_t>(n)) n = static_cast<int32_t>(files);
    size_t cap = n > 0 ? static_cast<size_t>(n) : 1;
    file_heap heap{static_cast<candidate*>(malloc(cap * sizeof(candidate))), n, 0};
    if (!heap.items) return nullptr;
    bool ok = for_each_counted(root, rule, [&heap, rule](qd_entry* file) {
        heap_offer(&heap, candidate{qd_file_rule_size(rule, file), file});
        return true;
    });
    int32_t k = heap.count;
    // An empty selection is still an allocation the caller frees, like any other.
    auto** result =
        ok ? static_cast<qd_entry**>(malloc((k > 0 ? static_cast<size_t>(k) : 1) * sizeof(qd_entry*))) : nullptr;
    if (!result) {
        free(heap.items);
        return nullptr;
    }
    for (int32_t i = k - 1; i >= 0; i--) {
        result[i] = heap.items[0].file;
        heap.items[0] = heap.items[i];
        if (i > 0) heap_sift_down(heap.items, i);
    }
    free(heap.items);
    *count = k;
    return result;
}

bool qd_extension_table(const qd_entry* root, const qd_file_rule* rule, qd_ext_info** rows_out, int32_t* count) {
    *rows_out = nullptr;
    *count = 0;
    if (!root) return true;
    auto** table = static_cast<ext_node**>(calloc(EXT_BUCKETS, sizeof(ext_node*)));
    if (!table) return false;
    const qd_arena* names = rule->result->name_arena;
    bool ok = for_each_counted(root, rule, [table, names, rule](qd_entry* file) {
        if (file->name_len == 0) return true;
        const char* ext = qd_extension_of(qd_tree_get_name(file, names));
        return !ext || count_extension(table, ext, qd_file_rule_size(rule, file), file);
    });
    size_t k = 0;
    for (uint32_t b = 0; b < EXT_BUCKETS; b++)
        for (ext_node* n = table[b]; n; n = n->next) k++;
    auto* rows = ok && k ? static_cast<qd_ext_info*>(malloc(k * sizeof(qd_ext_info))) : nullptr;
    if (!ok || (k && !rows)) {
        free_ext_table(table);
        return false;
    }
    size_t i = 0;
    for (uint32_t b = 0; b < EXT_BUCKETS; b++) {
        ext_node* n = table[b];
        while (n) {
            ext_node* next = n->next;
            rows[i++] = qd_ext_info{n->ext, n->total_size, n->count, n->apparent, n->disk};
            free(n);
            n = next;
        }
        table[b] = nullptr;
    }
    free(table);
    if (k > 1) qsort(rows, k, sizeof(qd_ext_info), rule->ties_by_name ? cmp_ext_info_then_name : cmp_ext_info);
    *rows_out = rows;
    *count = static_cast<int32_t>(k);
    return true;
}

const char* qd_extension_of(const char* name) {
    const char* dot = strrchr(name, '.');
    return dot && dot != name ? dot : nullptr;
}

void qd_extension_breakdown_free(qd_ext_info* rows, int32_t count) {
    if (!rows) return;
    for (int32_t i = 0; i < count; i++) free(rows[i].ext);
    free(rows);
}
