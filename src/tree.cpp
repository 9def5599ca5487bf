/*
 * Builds and reads the entry tree, whose nodes are linked by pointers inside one arena while their
 * names are kept as offsets into another. An entry is created, named and linked; later one
 * bottom-up pass turns the files' own sizes into directory totals, and paths are rebuilt on demand
 * by following parent links. The result record owns both arenas, so pointers to entries die with
 * it.
 */
#include "tree.hpp"

#include <cstdlib>
#include <cstring>

namespace {

const char s_empty_name[] = "";

}  // namespace

qd_entry* qd_tree_new_entry(qd_arena* entry_arena) {
    auto* entry = static_cast<qd_entry*>(qd_arena_alloc(entry_arena, sizeof(qd_entry)));
    if (!entry) return nullptr;
    *entry = qd_entry{};
    return entry;
}

void qd_tree_add_child(qd_entry* parent, qd_entry* child) {
    child->parent = parent;
    // Head insertion takes constant time, whatever the length of the list, and leaves siblings in
    // the reverse of the order they were added.
    child->next_sibling = parent->first_child;
    parent->first_child = child;
}

void qd_tree_set_name(qd_entry* entry, qd_arena* name_arena, const char* name, int32_t len) {
    auto len16 = static_cast<uint16_t>(len);
    entry->name_len = len16;
    entry->name_offset = static_cast<uint32_t>(qd_arena_store_string(name_arena, name, len16));
}

const char* qd_tree_get_name(const qd_entry* entry, const qd_arena* name_arena) {
    if (entry->name_len == 0) return s_empty_name;
    const char* name = qd_arena_get_string(name_arena, entry->name_offset);
    return name ? name : s_empty_name;
}

void qd_tree_accumulate_sizes(qd_entry* entry) {
    if (!entry) return;
    // Children are finished first, because the loop below reads their totals. The recursion goes
    // as deep as the directory tree.
    for (qd_entry* c = entry->first_child; c; c = c->next_sibling) qd_tree_accumulate_sizes(c);
    if (!entry->is_dir) {
        entry->file_count = 1;
        entry->dir_count = 0;
        return;
    }
    uint64_t size = 0, files = 0, dirs = 0;
    for (const qd_entry* c = entry->first_child; c; c = c->next_sibling) {
        size += c->size;
        if (c->is_dir) {
            files += c->file_count;
            dirs += c->dir_count + 1;
        } else {
            files += 1;
        }
    }
    // A directory's earlier size is overwritten, not added to, so a second pass over an unchanged
    // tree gives the same totals.
    entry->size = size;
    entry->file_count = files;
    entry->dir_count = dirs;
}

int32_t qd_tree_child_count(const qd_entry* entry) {
    int32_t n = 0;
    for (const qd_entry* c = entry->first_child; c; c = c->next_sibling) n++;
    return n;
}

char* qd_tree_get_path(const qd_entry* entry, const qd_arena* name_arena, char* buf, int32_t size) {
    if (size <= 0) return buf;
    buf[0] = '\0';
    if (!entry) return buf;
    size_t depth = 0;
    // Parent links lead upwards but a path is written from the root down, so the ancestors are
    // counted first and the array is then filled from its end.
    for (const qd_entry* e = entry; e; e = e->parent) depth++;
    auto** chain = static_cast<const qd_entry**>(malloc(depth * sizeof(qd_entry*)));
    if (!chain) return buf;
    size_t i = depth;
    for (const qd_entry* e = entry; e; e = e->parent) chain[--i] = e;
    if (size > 1) {
        auto cap = static_cast<size_t>(size);
        size_t len = 0;
        for (i = 0; i < depth; i++) {
            const char* name = qd_tree_get_name(chain[i], name_arena);
            size_t name_len = strlen(name);
            // There is room for this slash: the loop stops once len reaches cap - 1. A root named
            // "/" already ends in one, so its child "usr" gives "/usr".
            if (len > 0 && buf[len - 1] != '/') buf[len++] = '/';
            if (len + name_len >= cap) {
                memcpy(buf + len, name, cap - 1 - len);
                buf[cap - 1] = '\0';
                break;
            }
            memcpy(buf + len, name, name_len);
            len += name_len;
            buf[len] = '\0';
            if (len == cap - 1) break;
        }
    }
    free(chain);
    return buf;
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
    result->entry_arena = entries;
    result->name_arena = names;
    return result;
}

void qd_scan_result_free(qd_scan_result* result) {
    if (!result) return;
    qd_arena_destroy(result->entry_arena);
    qd_arena_destroy(result->name_arena);
    free(result);
}
