#include "engine/usage.hpp"

#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"
#include "engine/platform.hpp"

// Hard links. The walk (or an importer) lists every name of a file with more
// than one link, with its device and inode. After the plain sum, which counts
// every name, the names are taken inode by inode: each directory that holds c
// of an inode's names somewhere below it has counted that inode c times, so
// c - 1 times too often. The directories concerned are found by walking up
// from each name and counting how often each directory is met; that costs
// the names' depths, not the tree's size, and a tree without linked files
// costs nothing. The first name's blocks and bytes stand for the inode, so
// the result does not depend on the order in which names were met.

namespace {

int compare_names(const void* a, const void* b) {
    const auto* x = static_cast<const qd_link_name*>(a);
    const auto* y = static_cast<const qd_link_name*>(b);
    if (x->dev != y->dev) return x->dev < y->dev ? -1 : 1;
    if (x->ino != y->ino) return x->ino < y->ino ? -1 : 1;
    return 0;
}

int compare_dirs(const void* a, const void* b) {
    auto x = reinterpret_cast<uintptr_t>(*static_cast<const qd_entry* const*>(a));
    auto y = reinterpret_cast<uintptr_t>(*static_cast<const qd_entry* const*>(b));
    return x < y ? -1 : x > y ? 1 : 0;
}

int compare_excess(const void* a, const void* b) {
    auto x = reinterpret_cast<uintptr_t>(static_cast<const qd_link_excess*>(a)->dir);
    auto y = reinterpret_cast<uintptr_t>(static_cast<const qd_link_excess*>(b)->dir);
    return x < y ? -1 : x > y ? 1 : 0;
}

struct work {
    const qd_entry** dirs;  // the directories above the names of one inode, once per name
    uint64_t dirs_cap;
    qd_link_excess* excess;  // apparent excess per directory and inode; merged at the end
    uint64_t excess_count;
    uint64_t excess_cap;
};

uint64_t sat_mul(uint64_t a, uint64_t b) { return b != 0 && a > UINT64_MAX / b ? UINT64_MAX : a * b; }

// Takes the extra names of one inode (`names[0..count)`, count >= 2) out of
// every directory total that counted them.
bool resolve_inode(work* w, const qd_link_name* names, uint64_t count) {
    uint64_t n = 0;
    for (uint64_t i = 0; i < count; i++) {
        for (const qd_entry* d = names[i].entry->parent; d; d = d->parent) {
            void* items = w->dirs;
            if (!qd_array_reserve(&items, &w->dirs_cap, n + 1, sizeof(qd_entry*))) return false;
            w->dirs = static_cast<const qd_entry**>(items);
            w->dirs[n++] = d;
        }
    }
    qsort(w->dirs, n, sizeof(qd_entry*), compare_dirs);
    const qd_entry* first = names[0].entry;
    for (uint64_t i = 0; i < n;) {
        uint64_t j = i + 1;
        while (j < n && w->dirs[j] == w->dirs[i]) j++;
        uint64_t extra = j - i - 1;
        if (extra > 0) {
            // The directory is this pass's to change: the tree is summed and no one else reads it yet.
            auto* dir = const_cast<qd_entry*>(w->dirs[i]);
            uint64_t usage = sat_mul(first->disk_usage, extra);
            if (dir->disk_usage != UINT64_MAX) dir->disk_usage = dir->disk_usage > usage ? dir->disk_usage - usage : 0;
            // A symbolic link's bytes are in no directory's size.
            uint64_t apparent = qd_tree_is_symlink(first) ? 0 : sat_mul(first->size, extra);
            if (apparent > 0 || usage > 0) {
                void* items = w->excess;
                if (!qd_array_reserve(&items, &w->excess_cap, w->excess_count + 1, sizeof(qd_link_excess)))
                    return false;
                w->excess = static_cast<qd_link_excess*>(items);
                w->excess[w->excess_count++] = {dir, apparent, usage};
                dir->marks |= QD_MARK_LINK_EXCESS;
            }
        }
        i = j;
    }
    return true;
}

// Sorts the excess records by directory and folds each directory's into one.
void merge_excess(work* w) {
    if (w->excess_count == 0) return;
    qsort(w->excess, w->excess_count, sizeof(qd_link_excess), compare_excess);
    uint64_t out = 0;
    for (uint64_t i = 0; i < w->excess_count; i++) {
        if (out > 0 && w->excess[out - 1].dir == w->excess[i].dir) {
            w->excess[out - 1].apparent = qd_sat_add(w->excess[out - 1].apparent, w->excess[i].apparent);
            w->excess[out - 1].disk = qd_sat_add(w->excess[out - 1].disk, w->excess[i].disk);
        } else
            w->excess[out++] = w->excess[i];
    }
    w->excess_count = out;
}

bool resolve_links(qd_scan_result* result) {
    qsort(result->links, result->link_count, sizeof(qd_link_name), compare_names);
    work w{};
    bool ok = true;
    for (uint64_t i = 0; i < result->link_count && ok;) {
        uint64_t j = i + 1;
        while (j < result->link_count && compare_names(&result->links[i], &result->links[j]) == 0) j++;
        if (j - i > 1) ok = resolve_inode(&w, &result->links[i], j - i);
        i = j;
    }
    free(w.dirs);
    if (!ok) {
        free(w.excess);
        return false;
    }
    merge_excess(&w);
    free(result->excess);
    result->excess = w.excess_count ? w.excess : nullptr;
    result->excess_count = w.excess_count;
    if (!w.excess_count) free(w.excess);
    return true;
}

}  // namespace

bool qd_usage_finish(qd_scan_result* result) {
    qd_entry* root = result->root;
    result->read_errors = result->error_count;
    if (!root) return true;
    qd_tree_accumulate_sizes(root);
    bool ok = result->link_count < 2 || resolve_links(result);
    result->total_size = root->size;
    result->total_files = root->file_count;
    result->total_dirs = root->dir_count;
    result->total_disk_usage = root->disk_usage;
    return ok;
}

const qd_link_excess* qd_usage_excess_of(const qd_scan_result* result, const qd_entry* dir) {
    if (!(dir->marks & QD_MARK_LINK_EXCESS) || !result || !result->excess) return nullptr;
    uint64_t lo = 0, hi = result->excess_count;
    auto key = reinterpret_cast<uintptr_t>(dir);
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        auto at = reinterpret_cast<uintptr_t>(result->excess[mid].dir);
        if (at == key) return &result->excess[mid];
        if (at < key)
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

uint64_t qd_usage_size(const qd_scan_result* result, const qd_entry* entry, int32_t measure) {
    if (measure != QD_MEASURE_APPARENT) return entry->disk_usage;
    if (qd_tree_is_symlink(entry)) return 0;  // its bytes are in no apparent sum
    const qd_link_excess* x = qd_usage_excess_of(result, entry);
    if (!x) return entry->size;
    return entry->size > x->apparent ? entry->size - x->apparent : 0;
}

uint64_t qd_usage_own_disk(const qd_scan_result* result, const qd_entry* dir) {
    if (!dir->is_dir) return dir->disk_usage;
    // The summed usage is the own blocks plus every child's plain sum, less
    // this directory's excess; a child's plain sum is its usage plus its excess.
    const qd_link_excess* x = qd_usage_excess_of(result, dir);
    uint64_t total = qd_sat_add(dir->disk_usage, x ? x->disk : 0);
    for (const qd_entry* c = dir->first_child; c; c = c->next_sibling) {
        if (c->marks & QD_MARK_EXCLUDED) continue;
        const qd_link_excess* cx = c->is_dir ? qd_usage_excess_of(result, c) : nullptr;
        uint64_t plain = qd_sat_add(c->disk_usage, cx ? cx->disk : 0);
        total = total > plain ? total - plain : 0;
    }
    return total;
}

bool qd_usage_first_error(const qd_scan_result* result, char* path, int32_t size, int32_t* err) {
    if (!result || result->error_count == 0 || size <= 0) return false;
    auto* candidate = static_cast<char*>(malloc(static_cast<size_t>(size)));
    if (!candidate) return false;
    for (uint64_t i = 0; i < result->error_count; i++) {
        const qd_read_error& e = result->errors[i];
        qd_tree_get_path(e.dir, result->name_arena, candidate, size);
        if (i == 0 || strcmp(candidate, path) < 0) {
            memcpy(path, candidate, strlen(candidate) + 1);
            *err = e.err;
        }
    }
    free(candidate);
    return true;
}
