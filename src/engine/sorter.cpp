#include "engine/sorter.hpp"

#include <cstdlib>
#include <cstring>

namespace {

// The comparator that qsort calls receives only the two elements; the mode
// and arena of the sort under way travel beside it, per thread, so sorts of
// different trees on different threads do not disturb each other.
thread_local int32_t s_sort_mode = QD_SORT_SIZE_DESC;
thread_local const qd_arena* s_sort_arena = nullptr;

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
        default: return 0;
    }
}

struct file_heap {
    qd_entry** items;
    int32_t capacity;
    int32_t count;
};

// Child indices are computed in 64 bits: in a heap of more than 2^30
// elements 2i + 2 no longer fits a signed 32-bit integer.
void heap_sift_down(qd_entry** items, int32_t m) {
    int64_t i = 0;
    for (;;) {
        int64_t smallest = i;
        int64_t left = 2 * i + 1, right = 2 * i + 2;
        if (left < m && items[left]->size < items[smallest]->size) smallest = left;
        if (right < m && items[right]->size < items[smallest]->size) smallest = right;
        if (smallest == i) return;
        qd_entry* t = items[i];
        items[i] = items[smallest];
        items[smallest] = t;
        i = smallest;
    }
}

void heap_offer(file_heap* heap, qd_entry* file) {
    if (heap->count < heap->capacity) {
        int32_t i = heap->count++;
        heap->items[i] = file;
        while (i > 0) {
            int32_t parent = (i - 1) / 2;
            if (heap->items[parent]->size <= heap->items[i]->size) break;
            qd_entry* t = heap->items[parent];
            heap->items[parent] = heap->items[i];
            heap->items[i] = t;
            i = parent;
        }
        return;
    }
    if (file->size <= heap->items[0]->size) return;
    heap->items[0] = file;
    heap_sift_down(heap->items, heap->count);
}

// Excluded entries are in the tree only to be shown marked (an excluded
// directory is never entered), and a symbolic link is no file: no report
// counts them.
bool is_reported_file(const qd_entry* e) {
    return !e->is_dir && !(e->marks & QD_MARK_EXCLUDED) && !qd_tree_is_symlink(e);
}

uint64_t count_files(qd_entry* root) {
    uint64_t n = 0;
    for (qd_entry* e = root; e; e = qd_tree_next(root, e))
        if (is_reported_file(e)) n++;
    return n;
}

void collect_files(qd_entry* root, file_heap* heap) {
    for (qd_entry* e = root; e; e = qd_tree_next(root, e))
        if (is_reported_file(e)) heap_offer(heap, e);
}

constexpr uint32_t EXT_BUCKETS = 4096;

struct ext_node {
    char* ext;
    uint64_t total_size;
    uint64_t count;
    ext_node* next;
};

uint32_t djb2(const char* text) {
    uint32_t h = 5381;
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; p++) h = h * 33 + *p;
    return h;
}

// The extension of a name: from its last dot, unless that dot is the first
// byte; null when there is none.
const char* extension_of(const char* name) {
    const char* dot = strrchr(name, '.');
    return dot && dot != name ? dot : nullptr;
}

// False when the row could not be made: the table then lacks the file.
bool count_extension(ext_node** table, const char* ext, uint64_t size) {
    ext_node** bucket = &table[djb2(ext) % EXT_BUCKETS];
    for (ext_node* n = *bucket; n; n = n->next) {
        if (strcmp(n->ext, ext) == 0) {
            n->count = qd_sat_add(n->count, 1);
            n->total_size = qd_sat_add(n->total_size, size);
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
    *node = ext_node{copy, size, 1, *bucket};
    *bucket = node;
    return true;
}

// False when a file could not be counted: a table without it would be wrong.
bool collect_extensions(qd_entry* root, const qd_arena* name_arena, ext_node** table) {
    for (qd_entry* e = root; e; e = qd_tree_next(root, e)) {
        if (!is_reported_file(e) || e->name_len == 0) continue;
        const char* ext = extension_of(qd_tree_get_name(e, name_arena));
        if (ext && !count_extension(table, ext, e->size)) return false;
    }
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

// Pre-order, each list sorted before it is walked: a tree of any depth costs
// no stack, and lists above are final before their walk climbs back.
void qd_sort_tree(qd_entry* entry, const qd_arena* name_arena, int32_t mode) {
    for (qd_entry* e = entry; e; e = qd_tree_next(entry, e))
        if (e == entry || e->is_dir) qd_sort_children(e, name_arena, mode);
}

qd_entry** qd_top_files(qd_entry* root, int32_t n, int32_t* count) {
    *count = 0;
    if (!root || n <= 0) return nullptr;
    // The heap never needs more room than there are files, so a huge n costs
    // no more than asking for all of them.
    uint64_t files = count_files(root);
    if (files < static_cast<uint64_t>(n)) n = static_cast<int32_t>(files);
    size_t cap = n > 0 ? static_cast<size_t>(n) : 1;
    file_heap heap{static_cast<qd_entry**>(malloc(cap * sizeof(qd_entry*))), n, 0};
    if (!heap.items) return nullptr;
    collect_files(root, &heap);
    int32_t k = heap.count;
    // An empty selection is still an allocation the caller frees, like any other.
    auto** result = static_cast<qd_entry**>(malloc((k > 0 ? static_cast<size_t>(k) : 1) * sizeof(qd_entry*)));
    if (!result) {
        free(heap.items);
        return nullptr;
    }
    for (int32_t i = k - 1; i >= 0; i--) {
        result[i] = heap.items[0];
        heap.items[0] = heap.items[i];
        if (i > 0) heap_sift_down(heap.items, i);
    }
    free(heap.items);
    *count = k;
    return result;
}

qd_ext_info* qd_extension_breakdown(qd_entry* root, const qd_arena* name_arena, int32_t* count) {
    *count = 0;
    if (!root) return nullptr;
    auto** table = static_cast<ext_node**>(calloc(EXT_BUCKETS, sizeof(ext_node*)));
    if (!table) return nullptr;
    if (!collect_extensions(root, name_arena, table)) {
        free_ext_table(table);
        return nullptr;
    }
    size_t k = 0;
    for (uint32_t b = 0; b < EXT_BUCKETS; b++)
        for (ext_node* n = table[b]; n; n = n->next) k++;
    auto* rows = k ? static_cast<qd_ext_info*>(malloc(k * sizeof(qd_ext_info))) : nullptr;
    if (!rows) {
        free_ext_table(table);
        return nullptr;
    }
    size_t i = 0;
    for (uint32_t b = 0; b < EXT_BUCKETS; b++) {
        ext_node* n = table[b];
        while (n) {
            ext_node* next = n->next;
            rows[i++] = qd_ext_info{n->ext, n->total_size, n->count};
            free(n);
            n = next;
        }
        table[b] = nullptr;
    }
    free(table);
    qsort(rows, k, sizeof(qd_ext_info), cmp_ext_info);
    *count = static_cast<int32_t>(k);
    return rows;
}

void qd_extension_breakdown_free(qd_ext_info* rows, int32_t count) {
    if (!rows) return;
    for (int32_t i = 0; i < count; i++) free(rows[i].ext);
    free(rows);
}
