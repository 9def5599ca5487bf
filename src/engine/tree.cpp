/*
 * Builds, sums and reads back the entry tree of a scan. Entries come from one arena and names from
 * another; each entry refers to its name by position, so reading a name or a path takes the name
 * arena too. Entries are linked through parent, first child and next sibling, and the walks climb
 * the parent links instead of recursing. Summing expects the child lists and each directory's own
 * blocks to be in place. The result record owns both arenas and the lists of errors and links, and
 * freeing it ends every entry pointer.
 */
#include "engine/tree.hpp"

#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"
#include "engine/platform.hpp"

namespace {

const char s_empty_name[] = "";

}  // namespace

qd_entry* qd_tree_new_entry(qd_arena* entry_arena) {
    auto* entry = static_cast<qd_entry*>(qd_arena_alloc(entry_arena, sizeof(qd_entry)));
    if (!entry) return nullptr;
    *entry = qd_entry{};
    return entry;
}

// Takes constant time and leaves the newest child first. The child must not be in another list, as
// its sibling link is overwritten; the sums of `parent` are not touched.
void qd_tree_add_child(qd_entry* parent, qd_entry* child) {
    child->parent = parent;
    child->next_sibling = parent->first_child;
    parent->first_child = child;
}

void qd_tree_set_name(qd_entry* entry, qd_arena* name_arena, const char* name, int32_t len) {
    auto len16 = static_cast<uint16_t>(len);
    entry->name_len = len16;
    entry->name_offset = static_cast<uint32_t>(qd_arena_store_string(name_arena, name, len16));
}

const char* qd_tree_get_name(const qd_entry* entry, const qd_arena* name_arena) {
    // A zeroed entry has offset 0 as well, so the length, not the offset, tells that there is no
    // name.
    if (entry->name_len == 0) return s_empty_name;
    const char* name = qd_arena_get_string(name_arena, entry->name_offset);
    return name ? name : s_empty_name;
}

namespace {

// Sums the children of `entry`, whose own sums are final, into it.
void sum_children(qd_entry* entry) {
    if (entry->marks & QD_MARK_EXCLUDED) {
        entry->size = entry->disk_usage = entry->file_count = entry->dir_count = 0;
        return;
    }
    if (!entry->is_dir) {
        entry->file_count = qd_tree_is_symlink(entry) ? 0 : 1;
        entry->dir_count = 0;
        return;
    }
    // `usage` starts from the directory's own blocks, so these must not be summed already: own
    // 4096 with files of 8192 and 4096 gives 16384, and a second pass would give 28672. `size`
    // starts from 0, which makes it repeatable.
    uint64_t size = 0, usage = entry->disk_usage, files = 0, dirs = 0;
    for (const qd_entry* c = entry->first_child; c; c = c->next_sibling) {
        if (c->marks & QD_MARK_EXCLUDED) continue;
        if (!qd_tree_is_symlink(c)) size = qd_sat_add(size, c->size);
        usage = qd_sat_add(usage, c->disk_usage);
        files = qd_sat_add(files, c->file_count);
        // A child directory counts itself and those below it: one holding two directories adds 3.
        if (c->is_dir) dirs = qd_sat_add(dirs, qd_sat_add(c->dir_count, 1));
    }
    entry->size = size;
    entry->disk_usage = usage;
    entry->file_count = files;
    entry->dir_count = dirs;
}

qd_entry* deepest_first_child(qd_entry* entry) {
    while (entry->first_child) entry = entry->first_child;
    return entry;
}

}  // namespace

// Post-order over the parent links, so any depth costs no stack.
void qd_tree_accumulate_sizes(qd_entry* entry) {
    if (!entry) return;
    qd_entry* e = deepest_first_child(entry);
    for (;;) {
        sum_children(e);
        // Tested before the sibling step, so that summing a subtree inside a larger tree leaves
        // the siblings of `entry` alone.
        if (e == entry) return;
        if (e->next_sibling)
            e = deepest_first_child(e->next_sibling);
        else
            e = e->parent;
    }
}

bool qd_tree_note_read_error(qd_scan_result* result, qd_entry* dir, int32_t err) {
    dir->marks |= QD_MARK_READ_ERROR;
    void* items = result->errors;
    if (!qd_array_reserve(&items, &result->error_cap, result->error_count + 1, sizeof(qd_read_error))) return false;
    // Stored back once the growth has succeeded, since growing may move the array.
    result->errors = static_cast<qd_read_error*>(items);
    result->errors[result->error_count++] = {dir, err};
    return true;
}

int32_t qd_tree_read_error_of(const qd_scan_result* result, const qd_entry* dir) {
    for (uint64_t i = 0; i < result->error_count; i++)
        if (result->errors[i].dir == dir) return result->errors[i].err;
    return 0;
}

bool qd_tree_note_link(qd_scan_result* result, qd_entry* entry, uint64_t dev, uint64_t ino) {
    entry->marks |= QD_MARK_HARD_LINK;
    void* items = result->links;
    if (!qd_array_reserve(&items, &result->link_cap, result->link_count + 1, sizeof(qd_link_name))) return false;
    result->links = static_cast<qd_link_name*>(items);
    // Appended in the order met; qd_usage_finish sorts the list by inode before names of one inode
    // are looked for.
    result->links[result->link_count++] = {dev, ino, entry, 0};
    return true;
}

// `e` must lie at or below `top`, or the climb runs past the root. Reaching `top` ends the walk
// before its own siblings are looked at.
qd_entry* qd_tree_next(const qd_entry* top, const qd_entry* e, bool enter) {
    if (enter && e->first_child) return e->first_child;
    while (e != top && !e->next_sibling) e = e->parent;
    return e == top ? nullptr : e->next_sibling;
}

int32_t qd_tree_child_count(const qd_entry* entry) {
    int32_t n = 0;
    for (const qd_entry* c = entry->first_child; c; c = c->next_sibling) n++;
    return n;
}

uint64_t qd_tree_count_symlinks(const qd_entry* top) {
    uint64_t n = 0;
    for (const qd_entry* e = top; e; e = qd_tree_next(top, e))
        if (qd_tree_is_symlink(e)) n++;
    return n;
}

namespace {

// Joins the names of `chain` (root first) with the path rule into `buf` of
// `cap` bytes (cap >= 1), cut to cap - 1 bytes; the length of the whole path.
size_t write_path(const qd_entry* const* chain, size_t depth, const qd_arena* name_arena, char* buf, size_t cap) {
    size_t len = 0;  // of the whole path so far
    bool ends_in_slash = false;
    auto put = [&](const char* bytes, size_t n) {
        // Copies what still fits while `len` counts everything: with cap 8 and len 5, four bytes
        // copy two and len becomes 9. The first test keeps the unsigned subtraction from wrapping.
        if (len < cap - 1) memcpy(buf + len, bytes, n < cap - 1 - len ? n : cap - 1 - len);
        len += n;
    };
    for (size_t i = 0; i < depth; i++) {
        const char* name = qd_tree_get_name(chain[i], name_arena);
        size_t name_len = strlen(name);
        // A root named "/" followed by "home" gives "/home", not "//home"; an empty name in the
        // middle adds no second slash.
        if (len > 0 && !ends_in_slash) {
            put("/", 1);
            ends_in_slash = true;
        }
        put(name, name_len);
        if (name_len > 0) ends_in_slash = name[name_len - 1] == '/';
    }
    buf[len < cap - 1 ? len : cap - 1] = '\0';
    return len;
}

// The entries from the root down to `entry` as a malloc'd array, or null.
const qd_entry** path_chain(const qd_entry* entry, size_t* depth) {
    size_t n = 0;
    for (const qd_entry* e = entry; e; e = e->parent) n++;
    auto** chain = static_cast<const qd_entry**>(malloc(n * sizeof(qd_entry*)));
    if (!chain) return nullptr;
    size_t i = n;
    // Climbing meets the entry first and the root last, so the array is filled from its end. The
    // caller frees it.
    for (const qd_entry* e = entry; e; e = e->parent) chain[--i] = e;
    *depth = n;
    return chain;
}

}  // namespace

char* qd_tree_get_path(const qd_entry* entry, const qd_arena* name_arena, char* buf, int32_t size) {
    if (size <= 0) return buf;
    // Stays the answer when there is no entry or no memory for the chain.
    buf[0] = '\0';
    if (!entry) return buf;
    size_t depth = 0;
    const qd_entry** chain = path_chain(entry, &depth);
    if (!chain) return buf;
    write_path(chain, depth, name_arena, buf, static_cast<size_t>(size));
    free(chain);
    return buf;
}

char* qd_tree_get_full_path(const qd_entry* entry, const qd_arena* name_arena, char** buf, size_t* cap) {
    if (!entry) return nullptr;
    size_t depth = 0;
    const qd_entry** chain = path_chain(entry, &depth);
    if (!chain) return nullptr;
    // Lets the first pass measure the path while there is no buffer yet.
    char scratch[1];
    char* out = *cap > 0 ? *buf : scratch;
    size_t len = write_path(chain, depth, name_arena, out, *cap > 0 ? *cap : 1);
    // The terminator needs a byte too: a path of 10 bytes needs a capacity of 11.
    if (len >= *cap) {
        uint64_t room = *cap;
        if (!qd_array_grow(buf, &room, uint64_t{len} + 1, 256)) {
            free(chain);
            return nullptr;
        }
        *cap = static_cast<size_t>(room);
        write_path(chain, depth, name_arena, *buf, *cap);
    }
    free(chain);
    return *buf;
}

qd_scan_result* qd_scan_result_create() {
    auto* result = static_cast<qd_scan_result*>(malloc(sizeof(qd_scan_result)));
    if (!result) return nullptr;
    qd_arena* entries = qd_arena_create(QD_ENTRY_CHUNK_SIZE);
    qd_arena* names = qd_arena_create(QD_NAME_CHUNK_SIZE);
    if (!entries || !names) {
        qd_arena_destroy(entries);
        qd_arena_destroy(names);
        free(result);
        return nullptr;
    }
    *result = qd_scan_result{};
    // Zero is a valid descriptor, and qd_scan_result_free closes whatever is not negative.
    result->root_fd = -1;
    result->entry_arena = entries;
    result->name_arena = names;
    // Both arenas share one limit that lies inside the record, so the record must stay at this
    // address as long as they live.
    entries->limit = &result->memory;
    names->limit = &result->memory;
    return result;
}

void qd_scan_result_free(qd_scan_result* result) {
    if (!result) return;
    free(result->excess);
    free(result->errors);
    free(result->links);
    free(result->dir_ids);
    if (result->root_fd >= 0) close(result->root_fd);
    // The arenas go before the record, because their limit points into it.
    qd_arena_destroy(result->entry_arena);
    qd_arena_destroy(result->name_arena);
    qd_arena_destroy(result->source_arena);
    free(result);
}

bool qd_tree_goes_with_another(qd_entry* const* entries, uint64_t count, uint64_t i) {
    for (uint64_t j = 0; j < count; j++) {
        if (j == i || !entries[j]) continue;
        // Of equal entries the first one stands for itself: for {a, a} the answer is false at 0
        // and true at 1. An ancestor counts wherever it is in the set.
        if (entries[j] == entries[i] && j < i) return true;
        for (const qd_entry* a = entries[i] ? entries[i]->parent : nullptr; a; a = a->parent)
            if (a == entries[j]) return true;
    }
    return false;
}
