#include "disk/refresh.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "disk/remove.hpp"
#include "engine/array.hpp"
#include "engine/platform.hpp"

namespace {

struct copy_frame {
    const qd_entry* src;  // a directory of the new tree
    qd_entry* dst;        // its copy
};

int64_t excess_of(const qd_scan_result* from, const qd_entry* dir) {
    size_t lo = 0, hi = from->excess_count;
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        if (reinterpret_cast<uintptr_t>(from->excess[mid].dir) < reinterpret_cast<uintptr_t>(dir)) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo < from->excess_count && from->excess[lo].dir == dir ? static_cast<int64_t>(lo) : -1;
}

int cmp_excess(const void* a, const void* b) {
    auto x = reinterpret_cast<uintptr_t>(static_cast<const qd_link_excess*>(a)->dir);
    auto y = reinterpret_cast<uintptr_t>(static_cast<const qd_link_excess*>(b)->dir);
    return x < y ? -1 : (x > y ? 1 : 0);
}

bool add_excess(qd_scan_result* into, const qd_entry* dir, const qd_link_excess& from, uint64_t* cap) {
    void* items = into->excess;
    if (!qd_array_reserve(&items, cap, into->excess_count + 1, sizeof(qd_link_excess))) return false;
    into->excess = static_cast<qd_link_excess*>(items);
    into->excess[into->excess_count++] = {dir, from.apparent, from.disk};
    return true;
}

// Copies one entry's own fields and name, and its read error or link name.
qd_entry* copy_entry(qd_scan_result* into, const qd_scan_result* from, const qd_entry* src, qd_entry* parent,
                     bool* ok) {
    qd_entry* e = qd_tree_new_entry(into->entry_arena);
    if (!e) {
        *ok = false;
        return nullptr;
    }
    *e = *src;
    e->parent = e->first_child = e->next_sibling = nullptr;
    e->depth = static_cast<uint8_t>(parent->depth + 1);
    const char* name = qd_tree_get_name(src, from->name_arena);
    qd_tree_set_name(e, into->name_arena, name, static_cast<int32_t>(strlen(name)));
    qd_tree_add_child(parent, e);
    if (src->marks & QD_MARK_READ_ERROR)
        *ok = qd_tree_note_read_error(into, e, qd_tree_read_error_of(from, src)) && *ok;
    return e;
}

}  // namespace

bool qd_graft_subtree(qd_scan_result* into, qd_entry* at, const qd_scan_result* from) {
    const qd_entry* src_root = from->root;
    // Out with the old subtree, sums included.
    uint64_t old_size = at->size, old_usage = at->disk_usage, old_files = at->file_count, old_dirs = at->dir_count;
    for (qd_entry* c = at->first_child; c; c = c->next_sibling) c->parent = nullptr;
    at->first_child = nullptr;
    qd_remove_forget_detached(into);
    uint64_t errs = 0;
    for (uint64_t i = 0; i < into->error_count; i++)
        if (into->errors[i].dir != at) into->errors[errs++] = into->errors[i];
    into->error_count = errs;
    // Excess records of the old subtree's directories are dropped with it.
    uint64_t kept = 0;
    for (uint64_t i = 0; i < into->excess_count; i++) {
        const qd_entry* d = into->excess[i].dir;
        while (d && d != into->root) d = d->parent;
        if (d || into->excess[i].dir == into->root) into->excess[kept++] = into->excess[i];
    }
    into->excess_count = kept;
    uint64_t excess_cap = kept;

    bool ok = true;
    at->marks = src_root->marks;
    if (src_root->marks & QD_MARK_READ_ERROR)
        ok = qd_tree_note_read_error(into, at, qd_tree_read_error_of(from, src_root));

    // Links of the new tree, by entry, so each linked copy finds its inode.
    uint64_t nlinks = from->link_count;
    auto* links = static_cast<qd_link_name*>(malloc((nlinks ? nlinks : 1) * sizeof(qd_link_name)));
    if (!links) return false;
    if (nlinks) memcpy(links, from->links, nlinks * sizeof(qd_link_name));
    qsort(links, nlinks, sizeof(qd_link_name), [](const void* a, const void* b) {
        const qd_entry* x = static_cast<const qd_link_name*>(a)->entry;
        const qd_entry* y = static_cast<const qd_link_name*>(b)->entry;
        return x < y ? -1 : (x > y ? 1 : 0);
    });

    size_t cap = 64, depth = 0;
    auto* stack = static_cast<copy_frame*>(malloc(cap * sizeof(copy_frame)));
    if (!stack) {
        free(links);
        return false;
    }
    stack[depth++] = {src_root, at};
    while (depth > 0 && ok) {
        copy_frame f = stack[--depth];
        int64_t x = excess_of(from, f.src);
        if (x >= 0 && f.src != src_root) ok = add_excess(into, f.dst, from->excess[x], &excess_cap) && ok;
        if (x >= 0 && f.src == src_root) ok = add_excess(into, at, from->excess[x], &excess_cap) && ok;
        for (const qd_entry* c = f.src->first_child; c && ok; c = c->next_sibling) {
            qd_entry* copy = copy_entry(into, from, c, f.dst, &ok);
            if (!copy) break;
            if (c->marks & QD_MARK_HARD_LINK) {
                size_t lo = 0, hi = nlinks;
                while (lo < hi) {
                    size_t mid = (lo + hi) / 2;
                    if (links[mid].entry < c) {
                        lo = mid + 1;
                    } else {
                        hi = mid;
                    }
                }
                if (lo < nlinks && links[lo].entry == c)
                    ok = qd_tree_note_link(into, copy, links[lo].dev, links[lo].ino) && ok;
            }
            if (!c->is_dir || !c->first_child) continue;
            if (depth == cap) {
                auto* grown = static_cast<copy_frame*>(realloc(stack, cap * 2 * sizeof(copy_frame)));
                if (!grown) {
                    ok = false;
                    break;
                }
                stack = grown;
                cap *= 2;
            }
            stack[depth++] = {c, copy};
        }
    }
    free(stack);
    free(links);
    // Copies were added at the head of each list: the order is reversed, which
    // the browser's next ordering puts right.
    if (into->excess_count > 1) qsort(into->excess, into->excess_count, sizeof(qd_link_excess), cmp_excess);

    if (ok) {
        at->size = src_root->size;
        at->disk_usage = src_root->disk_usage;
        at->file_count = src_root->file_count;
        at->dir_count = src_root->dir_count;
    } else {
        // Whatever arrived, summed afresh from its own parts would count the
        // directories' own blocks twice; keep the old sums instead.
        at->size = old_size;
        at->disk_usage = old_usage;
        at->file_count = old_files;
        at->dir_count = old_dirs;
    }
    for (qd_entry* a = at->parent; a; a = a->parent) {
        a->size = qd_sat_add(a->size - (a->size >= old_size ? old_size : a->size), at->size);
        a->disk_usage =
            qd_sat_add(a->disk_usage - (a->disk_usage >= old_usage ? old_usage : a->disk_usage), at->disk_usage);
        a->file_count =
            qd_sat_add(a->file_count - (a->file_count >= old_files ? old_files : a->file_count), at->file_count);
        a->dir_count = qd_sat_add(a->dir_count - (a->dir_count >= old_dirs ? old_dirs : a->dir_count), at->dir_count);
    }
    qd_entry* root = into->root;
    into->total_size = root->size;
    into->total_disk_usage = root->disk_usage;
    into->total_files = root->file_count;
    into->total_dirs = root->dir_count;
    into->read_errors = into->error_count;
    return ok;
}
