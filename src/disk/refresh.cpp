#include "disk/refresh.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"
#include "engine/identity.hpp"
#include "engine/usage.hpp"

namespace {

struct copy_frame {
    const qd_entry* src;  // a directory of the new tree
    qd_entry* dst;        // its copy
};

// What the copy gathers for usage and for the read errors, in the order met.
struct copy {
    qd_scan_result* into;
    const qd_scan_result* from;
    qd_link_name* links;  // the linked names among the copies
    uint64_t link_count;
    uint64_t link_cap;
    qd_read_error* errors;  // the copies that could not be read
    uint64_t error_count;
    uint64_t error_cap;
};

// A copy of one entry with its own values (a directory's own blocks,
// nothing summed), its name, and its read error or link name noted.
qd_entry* copy_entry(copy* c, const qd_entry* src, qd_entry* parent, const qd_link_name* link) {
    qd_entry* e = qd_tree_new_entry(c->into->entry_arena);
    if (!e) return nullptr;
    *e = *src;
    e->parent = e->first_child = e->next_sibling = nullptr;
    e->depth = static_cast<uint8_t>(parent->depth + 1);
    e->marks &= static_cast<uint16_t>(~QD_MARK_LINK_EXCESS);
    if (src->is_dir) {
        e->disk_usage = qd_usage_own_disk(c->from, src);
        e->size = e->file_count = e->dir_count = 0;
        // Known again as the directory the rescan read; unknown (nothing acts
        // on it) when there is no room to say so.
        const qd_dir_id* id = qd_identity_of(c->from, src);
        if (id) (void)qd_identity_add(c->into, e, id->dev, id->ino);
    }
    const char* name = qd_tree_get_name(src, c->from->name_arena);
    qd_tree_set_name(e, c->into->name_arena, name, static_cast<int32_t>(strlen(name)));
    qd_tree_add_child(parent, e);
    if ((src->marks & QD_MARK_READ_ERROR) &&
        !qd_array_push(&c->errors, &c->error_count, &c->error_cap, {e, qd_tree_read_error_of(c->from, src)}))
        return nullptr;
    if (link && !qd_array_push(&c->links, &c->link_count, &c->link_cap, {link->dev, link->ino, e})) return nullptr;
    return e;
}

// Copies the children of `from`'s root below `holder`, stack-free; false
// when memory ran out.
bool copy_subtree(copy* c, qd_entry* holder) {
    // The new tree's link names by entry, so each linked copy finds its inode.
    const qd_scan_result* from = c->from;
    auto* links = static_cast<qd_link_name*>(malloc((from->link_count ? from->link_count : 1) * sizeof(qd_link_name)));
    if (!links) return false;
    if (from->link_count) memcpy(links, from->links, from->link_count * sizeof(qd_link_name));
    qsort(links, from->link_count, sizeof(qd_link_name), [](const void* a, const void* b) {
        auto x = reinterpret_cast<uintptr_t>(static_cast<const qd_link_name*>(a)->entry);
        auto y = reinterpret_cast<uintptr_t>(static_cast<const qd_link_name*>(b)->entry);
        return x < y ? -1 : (x > y ? 1 : 0);
    });
    auto by_entry = [&](const qd_entry* src) -> const qd_link_name* {
        qd_link_name key = {0, 0, const_cast<qd_entry*>(src)};
        return static_cast<const qd_link_name*>(
            bsearch(&key, links, from->link_count, sizeof(qd_link_name), [](const void* a, const void* b) {
                auto x = reinterpret_cast<uintptr_t>(static_cast<const qd_link_name*>(a)->entry);
                auto y = reinterpret_cast<uintptr_t>(static_cast<const qd_link_name*>(b)->entry);
                return x < y ? -1 : (x > y ? 1 : 0);
            }));
    };
    copy_frame* stack = nullptr;
    uint64_t depth = 0, cap = 0;
    bool ok = qd_array_push(&stack, &depth, &cap, {from->root, holder});
    while (depth > 0 && ok) {
        copy_frame f = stack[--depth];
        for (const qd_entry* s = f.src->first_child; s && ok; s = s->next_sibling) {
            qd_entry* e = copy_entry(c, s, f.dst, (s->marks & QD_MARK_HARD_LINK) ? by_entry(s) : nullptr);
            ok = e != nullptr;
            if (ok && s->is_dir && s->first_child) ok = qd_array_push(&stack, &depth, &cap, {s, e});
        }
    }
    free(stack);
    free(links);
    return ok;
}

}  // namespace

bool qd_graft_subtree(qd_scan_result* into, qd_entry* at, const qd_scan_result* from) {
    const qd_entry* src_root = from->root;
    // Only a scan of the very directory `at` was read as takes its place.
    const qd_dir_id* was = qd_identity_of(into, at);
    const qd_dir_id* now = qd_identity_of(from, src_root);
    if (!was || !now || was->dev != now->dev || was->ino != now->ino) return false;
    copy c = {into, from, nullptr, 0, 0, nullptr, 0, 0};
    qd_entry* holder = qd_tree_new_entry(into->entry_arena);
    bool ok = holder != nullptr;
    if (ok) {
        holder->is_dir = 1;
        holder->depth = at->depth;
        holder->marks = static_cast<uint16_t>(src_root->marks & ~QD_MARK_LINK_EXCESS);
        holder->disk_usage = qd_usage_own_disk(from, src_root);
    }
    ok = ok && copy_subtree(&c, holder);
    qd_identity_finish(into);
    // Room for the new read errors, so that once the tree has changed they
    // can all be recorded.
    ok = ok && qd_array_grow(&into->errors, &into->error_cap, into->error_count + c.error_count + 1);
    if (!ok) {
        // Nothing changed; the copies stay unreachable in the arena.
        free(c.links);
        free(c.errors);
        return false;
    }
    bool counted = qd_usage_replace(into, at, holder, c.links, c.link_count);
    if (src_root->marks & QD_MARK_READ_ERROR)
        (void)qd_tree_note_read_error(into, at, qd_tree_read_error_of(from, src_root));
    for (uint64_t i = 0; i < c.error_count; i++) (void)qd_tree_note_read_error(into, c.errors[i].dir, c.errors[i].err);
    into->read_errors = into->error_count;
    free(c.links);
    free(c.errors);
    return counted;
}

int qd_refresh_open(const qd_scan_result* result, const qd_entry* dir, char* path, size_t cap,
                    qd_beneath_failure* why) {
    int fd = qd_beneath_open_dir(result, dir, why);
    if (fd < 0) return -1;
    // The descriptor's own name in /proc resolves to the open directory, not
    // by the names above it; where /proc is missing it names nothing.
    snprintf(path, cap, "/proc/self/fd/%d", fd);
    struct stat by_name, open_dir;
    if (stat(path, &by_name) != 0 || fstat(fd, &open_dir) != 0 || by_name.st_dev != open_dir.st_dev ||
        by_name.st_ino != open_dir.st_ino) {
        close(fd);
        *why = {dir, ENOENT, false};
        errno = ENOENT;
        return -1;
    }
    return fd;
}
