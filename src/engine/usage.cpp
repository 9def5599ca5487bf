#include "engine/usage.hpp"

#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"

// Hard links. The walk (or an importer) lists every name of a file with more
// than one link, with its device and inode. The plain sum counts every name;
// each directory that holds several names of one inode below it has counted
// that inode once per name. Its excess for that inode is the names' sum less
// their largest value, in bytes and in blocks: the excess list keeps the
// apparent bytes and the blocks per directory, and `disk_usage` has the
// blocks taken out already. The directories concerned are found by walking
// up from each name, so an inode costs its names' depths, not the tree's
// size, and a tree without linked files costs nothing.
//
// A change to a finished tree (a detach, a replace) first takes the inodes
// it touches out of the accounting, as computed from the tree before the
// change, so that those inodes count once per name everywhere; then changes
// the plain sums along the one path above the change; then puts the same
// inodes back, computed from the tree after it. Every other inode's excess
// lies in directories the change does not alter. When memory runs out on the
// way, the accounting is dropped as a whole (every name counts, as in the
// documents), which keeps every directory's sums true to that rule.

namespace {

// An inode, as the walk identifies it.
struct inode_key {
    uint64_t dev;
    uint64_t ino;
};

// A directory above one name of an inode.
struct name_above {
    const qd_entry* dir;
    const qd_entry* name;
};

// Scratch of one accounting pass.
struct work {
    name_above* pairs;  // the directories above the names of one inode, once per name
    uint64_t pairs_cap;
    qd_link_excess* adds;  // excess to put back, per directory and inode until folded
    uint64_t adds_count;
    uint64_t adds_cap;
};

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

bool before(const void* a, const void* b) { return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b); }

int compare_pointers(const void* a, const void* b) { return before(a, b) ? -1 : before(b, a) ? 1 : 0; }

int compare_names(const void* a, const void* b) {
    const auto* x = static_cast<const qd_link_name*>(a);
    const auto* y = static_cast<const qd_link_name*>(b);
    int by_inode = qd_tree_compare_inodes(x->dev, x->ino, y->dev, y->ino);
    return by_inode ? by_inode : compare_pointers(x->entry, y->entry);
}

int compare_keys(const void* a, const void* b) {
    const auto* x = static_cast<const inode_key*>(a);
    const auto* y = static_cast<const inode_key*>(b);
    return qd_tree_compare_inodes(x->dev, x->ino, y->dev, y->ino);
}

int compare_entries(const void* a, const void* b) {
    return compare_pointers(*static_cast<const qd_entry* const*>(a), *static_cast<const qd_entry* const*>(b));
}

int compare_pairs(const void* a, const void* b) {
    return compare_pointers(static_cast<const name_above*>(a)->dir, static_cast<const name_above*>(b)->dir);
}

int compare_excess(const void* a, const void* b) {
    return compare_pointers(static_cast<const qd_link_excess*>(a)->dir, static_cast<const qd_link_excess*>(b)->dir);
}

// qsort, which must not be handed a null array even when it is empty.
void sort(void* items, uint64_t count, size_t size, int (*compare)(const void*, const void*)) {
    if (count > 1) qsort(items, count, size, compare);
}

// The number of names of the inode from `names[0]` on.
uint64_t names_of_inode(const qd_link_name* names, uint64_t left) {
    uint64_t n = 0;
    while (n < left && names[n].dev == names[0].dev && names[n].ino == names[0].ino) n++;
    return n;
}

// The sorted link names of the inode: the first in `*first`, and how many.
uint64_t names_of(const qd_scan_result* result, uint64_t dev, uint64_t ino, uint64_t* first) {
    uint64_t lo = 0, hi = result->link_count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        if (qd_tree_compare_inodes(result->links[mid].dev, result->links[mid].ino, dev, ino) < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    *first = lo;
    if (lo == result->link_count || result->links[lo].dev != dev || result->links[lo].ino != ino) return 0;
    return names_of_inode(result->links + lo, result->link_count - lo);
}

qd_link_excess* find_excess(qd_scan_result* result, const qd_entry* dir) {
    uint64_t lo = 0, hi = result->excess_count;
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        const qd_entry* at = result->excess[mid].dir;
        if (at == dir) return &result->excess[mid];
        if (before(at, dir))
            lo = mid + 1;
        else
            hi = mid;
    }
    return nullptr;
}

// Calls `each(dir, apparent, disk)` with the excess of every directory that
// holds two or more of the inode's names (`names[0..count)`). An excluded
// entry counts in no directory above it. False when memory ran out.
template <typename F>
bool for_each_excess(work* w, const qd_link_name* names, uint64_t count, F each) {
    uint64_t n = 0;
    for (uint64_t i = 0; i < count; i++) {
        for (const qd_entry* e = names[i].entry; e->parent && !(e->marks & QD_MARK_EXCLUDED); e = e->parent) {
            if (!qd_array_grow(&w->pairs, &w->pairs_cap, n + 1)) return false;
            w->pairs[n++] = {e->parent, names[i].entry};
        }
    }
    sort(w->pairs, n, sizeof(name_above), compare_pairs);
    for (uint64_t i = 0; i < n;) {
        uint64_t j = i;
        uint64_t sum_size = 0, max_size = 0, sum_disk = 0, max_disk = 0;
        for (; j < n && w->pairs[j].dir == w->pairs[i].dir; j++) {
            const qd_entry* name = w->pairs[j].name;
            uint64_t size = qd_tree_is_symlink(name) ? 0 : name->size;  // in no directory's size
            sum_size = qd_sat_add(sum_size, size);
            sum_disk = qd_sat_add(sum_disk, name->disk_usage);
            if (size > max_size) max_size = size;
            if (name->disk_usage > max_disk) max_disk = name->disk_usage;
        }
        if (j - i > 1) each(const_cast<qd_entry*>(w->pairs[i].dir), sum_size - max_size, sum_disk - max_disk);
        i = j;
    }
    return true;
}

// Takes the inode's excess out of every directory: they count each of its
// names from then on.
bool take_out(qd_scan_result* result, work* w, const qd_link_name* names, uint64_t count) {
    return for_each_excess(w, names, count, [&](qd_entry* dir, uint64_t apparent, uint64_t disk) {
        qd_link_excess* x = find_excess(result, dir);
        if (!x) return;
        uint64_t blocks = disk < x->disk ? disk : x->disk;
        x->apparent = sat_sub(x->apparent, apparent);
        x->disk -= blocks;
        dir->disk_usage = qd_sat_add(dir->disk_usage, blocks);
    });
}

// Notes the inode's excess in every directory, to be put in by put_back.
bool gather(work* w, const qd_link_name* names, uint64_t count) {
    bool room = true;
    bool ok = for_each_excess(w, names, count, [&](qd_entry* dir, uint64_t apparent, uint64_t disk) {
        if (!room || (apparent == 0 && disk == 0)) return;
        room = qd_array_grow(&w->adds, &w->adds_cap, w->adds_count + 1);
        if (room) w->adds[w->adds_count++] = {dir, apparent, disk};
    });
    return ok && room;
}

// Folds the gathered excess per directory and merges it into the result's
// list, taking the blocks out of each directory's disk usage. False (nothing
// changed) when the list cannot grow.
bool put_back(qd_scan_result* result, work* w) {
    if (w->adds_count == 0) return true;
    sort(w->adds, w->adds_count, sizeof(qd_link_excess), compare_excess);
    uint64_t added = 0;
    for (uint64_t i = 0; i < w->adds_count; i++) {
        if (added > 0 && w->adds[added - 1].dir == w->adds[i].dir) {
            w->adds[added - 1].apparent = qd_sat_add(w->adds[added - 1].apparent, w->adds[i].apparent);
            w->adds[added - 1].disk = qd_sat_add(w->adds[added - 1].disk, w->adds[i].disk);
        } else
            w->adds[added++] = w->adds[i];
    }
    uint64_t had = result->excess_count;
    if (!qd_array_grow(&result->excess, &result->excess_cap, had + added)) return false;
    for (uint64_t i = 0; i < added; i++) {
        auto* dir = const_cast<qd_entry*>(w->adds[i].dir);
        if (w->adds[i].disk > dir->disk_usage) w->adds[i].disk = dir->disk_usage;
        dir->disk_usage -= w->adds[i].disk;
    }
    // Merged from the back into the room behind the list; one record per directory.
    qd_link_excess* x = result->excess;
    uint64_t i = had, j = added, k = had + added;
    while (j > 0) {
        if (i > 0 && x[i - 1].dir == w->adds[j - 1].dir) {
            qd_link_excess both = x[--i];
            both.apparent = qd_sat_add(both.apparent, w->adds[j - 1].apparent);
            both.disk = qd_sat_add(both.disk, w->adds[--j].disk);
            x[--k] = both;
        } else if (i > 0 && before(w->adds[j - 1].dir, x[i - 1].dir))
            x[--k] = x[--i];
        else
            x[--k] = w->adds[--j];
    }
    memmove(x + i, x + k, (had + added - k) * sizeof(qd_link_excess));
    result->excess_count = i + had + added - k;
    w->adds_count = 0;
    return true;
}

// Drops the records that hold nothing and marks the directories that keep one.
void settle_excess(qd_scan_result* result) {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < result->excess_count; i++) {
        auto* dir = const_cast<qd_entry*>(result->excess[i].dir);
        if (result->excess[i].apparent == 0 && result->excess[i].disk == 0) {
            dir->marks &= static_cast<uint16_t>(~QD_MARK_LINK_EXCESS);
        } else {
            dir->marks |= QD_MARK_LINK_EXCESS;
            result->excess[kept++] = result->excess[i];
        }
    }
    result->excess_count = kept;
    if (kept == 0) {
        free(result->excess);
        result->excess = nullptr;
        result->excess_cap = 0;
    }
}

// From here on every name counts: each directory gets its excess blocks
// back, and the excess is forgotten.
void forget_excess(qd_scan_result* result) {
    for (uint64_t i = 0; i < result->excess_count; i++) {
        auto* dir = const_cast<qd_entry*>(result->excess[i].dir);
        dir->disk_usage = qd_sat_add(dir->disk_usage, result->excess[i].disk);
        dir->marks &= static_cast<uint16_t>(~QD_MARK_LINK_EXCESS);
    }
    free(result->excess);
    result->excess = nullptr;
    result->excess_count = result->excess_cap = 0;
}

// The accounting is dropped for good: no excess, and no link names to
// compute it from again.
void forget_accounting(qd_scan_result* result) {
    forget_excess(result);
    free(result->links);
    result->links = nullptr;
    result->link_count = result->link_cap = 0;
}

void free_work(work* w) {
    free(w->pairs);
    free(w->adds);
}

// Puts the excess of every inode in `keys` back, computed from the tree as
// it is now. False when memory ran out (nothing was put back then).
bool put_back_inodes(qd_scan_result* result, work* w, const inode_key* keys, uint64_t count) {
    for (uint64_t k = 0; k < count; k++) {
        uint64_t first = 0;
        uint64_t n = names_of(result, keys[k].dev, keys[k].ino, &first);
        if (n > 1 && !gather(w, result->links + first, n)) return false;
    }
    return put_back(result, w);
}

// Takes every inode in `keys` out of the accounting. False when memory ran out.
bool take_out_inodes(qd_scan_result* result, work* w, const inode_key* keys, uint64_t count) {
    for (uint64_t k = 0; k < count; k++) {
        uint64_t first = 0;
        uint64_t n = names_of(result, keys[k].dev, keys[k].ino, &first);
        if (n > 1 && !take_out(result, w, result->links + first, n)) return false;
    }
    return true;
}

// True when `e` or a directory above it is one of the sorted `tops`.
bool lies_in(const qd_entry* e, const qd_entry* const* tops, uint64_t count) {
    for (; e; e = e->parent)
        if (bsearch(&e, tops, count, sizeof(qd_entry*), compare_entries)) return true;
    return false;
}

// True when some file at or below one of `tops` has more than one link.
bool holds_linked_files(qd_entry* const* tops, uint64_t count) {
    for (uint64_t i = 0; i < count; i++)
        for (const qd_entry* e = tops[i]; e; e = qd_tree_next(tops[i], e))
            if (!e->is_dir && (e->marks & QD_MARK_HARD_LINK)) return true;
    return false;
}

// The sorted, distinct inodes of the link names that lie in `tops`, added to
// `*keys` (malloc'd, `*count` of `*cap`). False when memory ran out.
bool inodes_in(const qd_scan_result* result, const qd_entry* const* tops, uint64_t ntops, inode_key** keys,
               uint64_t* count, uint64_t* cap) {
    for (uint64_t i = 0; i < result->link_count; i++) {
        if (!lies_in(result->links[i].entry, tops, ntops)) continue;
        if (!qd_array_grow(keys, cap, *count + 1)) return false;
        (*keys)[(*count)++] = {result->links[i].dev, result->links[i].ino};
    }
    return true;
}

void sort_unique(inode_key* keys, uint64_t* count) {
    sort(keys, *count, sizeof(inode_key), compare_keys);
    uint64_t out = 0;
    for (uint64_t i = 0; i < *count; i++)
        if (out == 0 || compare_keys(&keys[out - 1], &keys[i]) != 0) keys[out++] = keys[i];
    *count = out;
}

// Forgets the link names and read errors that lie in `tops`.
void forget_names_in(qd_scan_result* result, const qd_entry* const* tops, uint64_t count) {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < result->link_count; i++)
        if (!lies_in(result->links[i].entry, tops, count)) result->links[kept++] = result->links[i];
    result->link_count = kept;
    kept = 0;
    for (uint64_t i = 0; i < result->error_count; i++)
        if (!lies_in(result->errors[i].dir, tops, count)) result->errors[kept++] = result->errors[i];
    result->error_count = kept;
}

// Moves every directory above `from` (and the entry itself when `self`) by
// the difference between the old and the new sums; an excluded entry counts
// in nothing above it.
void move_sums_above(qd_entry* from, const qd_entry& old_sums, const qd_entry& new_sums) {
    for (qd_entry* e = from; e->parent && !(e->marks & QD_MARK_EXCLUDED);) {
        e = e->parent;
        e->size = qd_sat_add(sat_sub(e->size, old_sums.size), new_sums.size);
        e->disk_usage = qd_sat_add(sat_sub(e->disk_usage, old_sums.disk_usage), new_sums.disk_usage);
        e->file_count = qd_sat_add(sat_sub(e->file_count, old_sums.file_count), new_sums.file_count);
        e->dir_count = qd_sat_add(sat_sub(e->dir_count, old_sums.dir_count), new_sums.dir_count);
    }
}

// The sums an entry adds to its parent: its own, and itself as a directory.
qd_entry counted(const qd_entry* e) {
    qd_entry c{};
    if (e->marks & QD_MARK_EXCLUDED) return c;
    c.size = qd_tree_is_symlink(e) ? 0 : e->size;  // a link adds its blocks alone
    c.disk_usage = e->disk_usage;
    c.file_count = e->file_count;
    c.dir_count = e->is_dir ? qd_sat_add(e->dir_count, 1) : 0;
    return c;
}

void unlink_child(qd_entry* entry) {
    qd_entry** link = &entry->parent->first_child;
    while (*link && *link != entry) link = &(*link)->next_sibling;
    if (*link) *link = entry->next_sibling;
    entry->next_sibling = nullptr;
    entry->parent = nullptr;
}

void copy_totals(qd_scan_result* result) {
    const qd_entry* root = result->root;
    result->total_size = root->size;
    result->total_files = root->file_count;
    result->total_dirs = root->dir_count;
    result->total_disk_usage = root->disk_usage;
    result->read_errors = result->error_count;
}

bool is_attached(const qd_scan_result* result, const qd_entry* e) {
    while (e->parent) e = e->parent;
    return e == result->root;
}

// Keeps the entries to detach that are attached and not the root, sorted and
// once each; one may still lie below another.
uint64_t detachable(const qd_scan_result* result, qd_entry** entries, uint64_t count) {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < count; i++)
        if (entries[i] && entries[i]->parent && is_attached(result, entries[i])) entries[kept++] = entries[i];
    sort(entries, kept, sizeof(qd_entry*), compare_entries);
    uint64_t out = 0;
    for (uint64_t i = 0; i < kept; i++)
        if (out == 0 || entries[out - 1] != entries[i]) entries[out++] = entries[i];
    return out;
}

// Adds the new link names (sorted) to the sorted list, which has room for them.
void merge_names(qd_scan_result* result, const qd_link_name* names, uint64_t count) {
    qd_link_name* x = result->links;
    uint64_t i = result->link_count, j = count, k = result->link_count + count;
    while (j > 0) {
        if (i > 0 && compare_names(&names[j - 1], &x[i - 1]) < 0)
            x[--k] = x[--i];
        else
            x[--k] = names[--j];
    }
    result->link_count += count;
}

// The other names of an inode met again in a fresh subtree (`fresh`, any
// order) take its fresh size and blocks, and the directories above them move
// by the difference. Their inodes count every name meanwhile (or the excess
// that still counts them is given back later, as a whole).
void update_other_names(qd_scan_result* result, const qd_link_name* fresh, uint64_t count) {
    for (uint64_t i = 0; i < count; i++) {
        const qd_entry* now = fresh[i].entry;
        uint64_t first = 0;
        uint64_t all = names_of(result, fresh[i].dev, fresh[i].ino, &first);
        for (uint64_t j = first; j < first + all; j++) {
            qd_entry* other = result->links[j].entry;
            if (other == now || (other->size == now->size && other->disk_usage == now->disk_usage)) continue;
            qd_entry was = counted(other);
            other->size = now->size;
            other->disk_usage = now->disk_usage;
            move_sums_above(other, was, counted(other));
        }
    }
}

}  // namespace

bool qd_usage_finish(qd_scan_result* result) {
    qd_entry* root = result->root;
    result->read_errors = result->error_count;
    if (!root) return true;
    qd_tree_accumulate_sizes(root);
    free(result->excess);
    result->excess = nullptr;
    result->excess_count = result->excess_cap = 0;
    sort(result->links, result->link_count, sizeof(qd_link_name), compare_names);
    work w{};
    bool ok = true;
    for (uint64_t i = 0; i < result->link_count && ok;) {
        uint64_t n = names_of_inode(result->links + i, result->link_count - i);
        if (n > 1) ok = gather(&w, result->links + i, n);
        i += n;
    }
    ok = ok && put_back(result, &w);
    free_work(&w);
    if (!ok) forget_accounting(result);
    settle_excess(result);
    copy_totals(result);
    return ok;
}

bool qd_usage_detach(qd_scan_result* result, qd_entry** entries, uint64_t count) {
    count = detachable(result, entries, count);
    if (count == 0) return true;
    const qd_entry* const* tops = entries;
    work w{};
    inode_key* keys = nullptr;
    uint64_t nkeys = 0, keys_cap = 0;
    bool ok = true;
    if (holds_linked_files(entries, count)) {
        ok = inodes_in(result, tops, count, &keys, &nkeys, &keys_cap);
        if (ok) sort_unique(keys, &nkeys);
        ok = ok && take_out_inodes(result, &w, keys, nkeys);
    }
    if (!ok) forget_accounting(result);
    forget_names_in(result, tops, count);
    // One below another goes with it, before or after: what it held leaves
    // the sums above once either way.
    for (uint64_t i = 0; i < count; i++) {
        qd_entry* e = entries[i];
        if (!is_attached(result, e)) continue;
        move_sums_above(e, counted(e), qd_entry{});
        unlink_child(e);
    }
    if (ok && !put_back_inodes(result, &w, keys, nkeys)) {
        forget_accounting(result);
        ok = false;
    }
    free(keys);
    free_work(&w);
    settle_excess(result);
    copy_totals(result);
    return ok;
}

bool qd_usage_replace(qd_scan_result* result, qd_entry* at, qd_entry* fresh, const qd_link_name* links,
                      uint64_t count) {
    const qd_entry* const tops[1] = {at};
    work w{};
    inode_key* keys = nullptr;
    uint64_t nkeys = 0, keys_cap = 0;
    qd_link_name* sorted = nullptr;
    // The inodes with a name in the old subtree or in the new one, and room
    // for the new names in the list.
    bool listed = !holds_linked_files(&at, 1) || inodes_in(result, tops, 1, &keys, &nkeys, &keys_cap);
    for (uint64_t i = 0; i < count && listed; i++) {
        listed = qd_array_grow(&keys, &keys_cap, nkeys + 1);
        if (listed) keys[nkeys++] = {links[i].dev, links[i].ino};
    }
    if (listed && count > 0) {
        sorted = static_cast<qd_link_name*>(malloc(count * sizeof(qd_link_name)));
        listed = sorted != nullptr && qd_array_grow(&result->links, &result->link_cap, result->link_count + count);
    }
    if (listed) sort_unique(keys, &nkeys);
    bool counting = listed && take_out_inodes(result, &w, keys, nkeys);
    if (!counting) forget_excess(result);
    forget_names_in(result, tops, 1);
    // Out with the old children, in with the new; the sums of `at` afresh.
    qd_entry was = counted(at);
    for (qd_entry* c = at->first_child; c; c = c->next_sibling) c->parent = nullptr;
    at->first_child = fresh->first_child;
    fresh->first_child = nullptr;
    for (qd_entry* c = at->first_child; c; c = c->next_sibling) c->parent = at;
    for (qd_entry* e = at->first_child; e; e = qd_tree_next(at, e))
        e->marks &= static_cast<uint16_t>(~QD_MARK_LINK_EXCESS);
    at->marks = static_cast<uint16_t>((fresh->marks & ~QD_MARK_LINK_EXCESS) | (at->marks & QD_MARK_LINK_EXCESS));
    at->disk_usage = fresh->disk_usage;
    qd_tree_accumulate_sizes(at);
    move_sums_above(at, was, counted(at));
    update_other_names(result, links, count);
    bool ok = counting;
    if (ok && count > 0) {
        memcpy(sorted, links, count * sizeof(qd_link_name));
        sort(sorted, count, sizeof(qd_link_name), compare_names);
        for (uint64_t i = 0; i < count; i++) sorted[i].entry->marks |= QD_MARK_HARD_LINK;
        merge_names(result, sorted, count);
    }
    ok = ok && put_back_inodes(result, &w, keys, nkeys);
    if (!ok) forget_accounting(result);
    free(sorted);
    free(keys);
    free_work(&w);
    settle_excess(result);
    copy_totals(result);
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
