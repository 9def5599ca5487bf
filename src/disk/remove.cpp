#include "disk/remove.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "disk/beneath.hpp"
#include "engine/array.hpp"
#include "engine/mounts.hpp"
#include "engine/usage.hpp"

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t OPEN_DIRS = 32;  // directories of one delete open at a time, at most

void note_failure(qd_remove_report* report, const qd_entry* entry, int err) {
    report->failed++;
    if (report->first_error == 0) {
        report->first_error = err;
        report->first_failed = entry;
    }
}

void note_kept_mount(qd_remove_report* report, const qd_entry* entry) {
    if (report->kept_mounts++ == 0) report->first_kept = entry;
}

bool is_attached(const qd_scan_result* result, const qd_entry* entry) {
    const qd_entry* e = entry;
    while (e->parent) e = e->parent;
    return e == result->root;
}

uint64_t blocks_of(const struct stat& st) { return st.st_blocks > 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0; }

// One directory being emptied: its names as read from the disk, and its
// entry in the tree (null for a directory the scan never saw).
struct frame {
    qd_entry* dir;
    int fd;     // -1 while closed to keep the number open bounded
    dev_t dev;  // the directory's identity, to check it when it is opened again
    ino_t ino;
    uint64_t blocks;  // its own, given back when it goes
    char* names;      // NUL-separated names, each preceded by one byte: 1 directory, 0 anything else
    size_t len;
    size_t at;  // the next name
    uint64_t failed_before;
    uint64_t kept_before;
    uint64_t gone_before;      // entries noted gone before this directory was entered
    const char* name;          // this directory's name in its parent (in the arena, or in the parent's names)
    struct named_child* kids;  // the tree's children of `dir` by name, to find each name read at once
    uint64_t kid_count;
};

// A child of a directory being emptied, by its name in the arena.
struct named_child {
    const char* name;
    qd_entry* entry;
};

int compare_named(const void* a, const void* b) {
    return strcmp(static_cast<const named_child*>(a)->name, static_cast<const named_child*>(b)->name);
}

// The tree's children of `dir` sorted by name (null when it has none or
// memory ran out: names are then looked up one by one).
named_child* index_children(const qd_scan_result* result, const qd_entry* dir, uint64_t* count) {
    *count = 0;
    if (!dir) return nullptr;
    uint64_t n = 0;
    for (const qd_entry* c = dir->first_child; c; c = c->next_sibling) n++;
    auto* kids = n ? static_cast<named_child*>(malloc(n * sizeof(named_child))) : nullptr;
    if (!kids) return nullptr;
    n = 0;
    for (qd_entry* c = dir->first_child; c; c = c->next_sibling)
        kids[n++] = {qd_tree_get_name(c, result->name_arena), c};
    qsort(kids, n, sizeof(named_child), compare_named);
    *count = n;
    return kids;
}

qd_entry* child_named(const qd_scan_result* result, const qd_entry* dir, const char* name) {
    if (!dir) return nullptr;
    for (qd_entry* c = dir->first_child; c; c = c->next_sibling)
        if (strcmp(qd_tree_get_name(c, result->name_arena), name) == 0) return c;
    return nullptr;
}

// Reads every name of the directory open at `fd`; false with errno.
bool read_names(int fd, char** names, size_t* len) {
    int copy = dup(fd);
    if (copy < 0) return false;
    DIR* d = fdopendir(copy);
    if (!d) {
        close(copy);
        return false;
    }
    uint64_t cap = 0;
    size_t n = 0;
    char* buf = nullptr;
    bool ok = qd_array_grow(&buf, &cap, 1, 4096);
    errno = 0;
    for (struct dirent* de; ok && (de = readdir(d));) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        size_t need = strlen(de->d_name) + 2;
        if (!qd_array_grow(&buf, &cap, n + need, 4096)) {
            ok = false;
            errno = ENOMEM;
            break;
        }
        bool is_dir = de->d_type == DT_DIR;
        if (de->d_type == DT_UNKNOWN) {
            struct stat st;
            is_dir = fstatat(fd, de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
        }
        buf[n++] = is_dir ? 1 : 0;
        memcpy(buf + n, de->d_name, need - 1);
        n += need - 1;
    }
    int err = errno;
    closedir(d);
    if (!ok || err) {
        free(buf);
        errno = err ? err : ENOMEM;
        return false;
    }
    *names = buf;
    *len = n;
    return true;
}

// One delete: the tree, the report, and the entries that went from the
// disk, given to usage to take out of the tree in one go at the end.
struct remover {
    qd_scan_result* result;
    qd_remove_report* report;
    qd_entry** gone;
    uint64_t gone_count;
    uint64_t gone_cap;
};

void note_gone(remover* r, qd_entry* entry) {
    if (!entry) return;
    if (!qd_array_push(&r->gone, &r->gone_count, &r->gone_cap, entry)) {
        // No room to wait for the end: out of the tree at once.
        (void)qd_usage_detach(r->result, &entry, 1);
    }
}

// Deletes one non-directory by its parent's descriptor; a symbolic link goes
// as a link. Its blocks count as freed when its last name went.
void remove_name(remover* r, int parent_fd, qd_entry* parent, const char* name, qd_entry* entry) {
    struct stat st;
    bool known = fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (unlinkat(parent_fd, name, 0) == 0) {
        r->report->removed++;
        if (known && st.st_nlink <= 1) r->report->freed = qd_sat_add(r->report->freed, blocks_of(st));
        note_gone(r, entry);
    } else if (errno == ENOENT) {
        r->report->removed++;
        note_gone(r, entry);
    } else {
        note_failure(r->report, entry ? entry : parent, errno);
    }
}

// The tree's children of `dir` that are no longer on the disk leave it.
void forget_gone_children(remover* r, int fd, qd_entry* dir) {
    if (!dir) return;
    for (qd_entry* c = dir->first_child; c; c = c->next_sibling) {
        struct stat st;
        if (fstatat(fd, qd_tree_get_name(c, r->result->name_arena), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            note_gone(r, c);
    }
}

// Whether the directory open at `fd` is to be emptied: not where a mount
// begins, and on the device of the entry deleted. A mount point stays, with
// everything in it, and is reported as kept.
bool may_enter(remover* r, int fd, dev_t dev, qd_entry* dir, qd_entry* parent, struct stat* st) {
    if (fstat(fd, st) != 0) {
        note_failure(r->report, dir ? dir : parent, errno);
        return false;
    }
    if (st->st_dev != dev || qd_mounts_is_mount_root(fd) == 1) {
        note_kept_mount(r->report, dir ? dir : parent);
        return false;
    }
    return true;
}

// Opens the directory `name` below `parent_fd` to empty it; -1 when it is not
// to be entered (the failure or the mount noted, or a link removed in its place).
int enter_dir(remover* r, int parent_fd, qd_entry* parent, dev_t dev, const char* name, qd_entry* dir,
              struct stat* st) {
    int fd = openat(parent_fd, name, DIR_FLAGS);
    if (fd < 0) {
        // A symbolic link (a scan that followed links) or a directory turned
        // into a file since: remove the name itself, never what it points to.
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) {
            remove_name(r, parent_fd, parent, name, dir);
        } else {
            note_failure(r->report, dir ? dir : parent, errno);
        }
        return -1;
    }
    if (!may_enter(r, fd, dev, dir, parent, st)) {
        close(fd);
        return -1;
    }
    return fd;
}

// Opens the parent of the directory open at `child_fd` again, as long as it
// is still the directory `f` was (it may have been moved meanwhile); else
// `f` stays closed and what is left in it fails.
void reopen_parent(frame* f, int child_fd) {
    int fd = openat(child_fd, "..", DIR_FLAGS);
    if (fd < 0) return;
    struct stat st;
    if (fstat(fd, &st) != 0 || st.st_dev != f->dev || st.st_ino != f->ino) {
        close(fd);
        return;
    }
    f->fd = fd;
}

// Empties and deletes the directory `entry`, open at `entry_fd` (taken over),
// whose parent is open at `parent_fd`.
void remove_tree(remover* r, int parent_fd, qd_entry* entry, int entry_fd) {
    qd_remove_report* report = r->report;
    // An explicit stack: the tree may be deeper than any thread's stack.
    frame* stack = nullptr;
    uint64_t cap = 0;
    size_t depth = 0;
    dev_t dev = 0;
    auto push = [&](int above_fd, qd_entry* above, qd_entry* dir, const char* dir_name, int fd) {
        if (!qd_array_grow(&stack, &cap, depth + 1)) {
            if (fd >= 0) close(fd);
            note_failure(report, dir ? dir : above, ENOMEM);
            return;
        }
        struct stat st;
        if (fd >= 0) {
            if (fstat(fd, &st) != 0) {
                note_failure(report, dir, errno);
                close(fd);
                return;
            }
            dev = st.st_dev;
            if (qd_mounts_is_mount_root(fd) == 1) {
                note_kept_mount(report, dir);
                close(fd);
                return;
            }
        } else {
            fd = enter_dir(r, above_fd, above, dev, dir_name, dir, &st);
            if (fd < 0) return;
        }
        frame f = {dir,     fd, st.st_dev,      st.st_ino,           blocks_of(st), nullptr,
                   0,       0,  report->failed, report->kept_mounts, r->gone_count, dir_name,
                   nullptr, 0};
        if (!read_names(fd, &f.names, &f.len)) {
            note_failure(report, dir ? dir : above, errno);
            close(fd);
            return;
        }
        f.kids = index_children(r->result, dir, &f.kid_count);
        stack[depth++] = f;
        // Only the deepest directories stay open: a deep tree must not run
        // out of descriptors. The others are opened again on the way up.
        if (depth > OPEN_DIRS) {
            frame& old = stack[depth - 1 - OPEN_DIRS];
            if (old.fd >= 0) close(old.fd);
            old.fd = -1;
        }
    };
    push(parent_fd, entry->parent, entry, qd_tree_get_name(entry, r->result->name_arena), entry_fd);
    while (depth > 0) {
        frame* top = &stack[depth - 1];
        if (top->at < top->len) {
            bool is_dir = top->names[top->at] == 1;
            const char* child = top->names + top->at + 1;
            top->at += strlen(child) + 2;
            named_child key = {child, nullptr};
            const auto* found = top->kids ? static_cast<const named_child*>(bsearch(&key, top->kids, top->kid_count,
                                                                                    sizeof(named_child), compare_named))
                                          : nullptr;
            qd_entry* entry = found ? found->entry : top->kids ? nullptr : child_named(r->result, top->dir, child);
            if (is_dir) {
                push(top->fd, top->dir, entry, child, -1);
            } else {
                remove_name(r, top->fd, top->dir, child, entry);
            }
            continue;
        }
        // Every name read is dealt with: delete the directory itself.
        frame f = *top;
        depth--;
        if (depth > 0 && stack[depth - 1].fd < 0) reopen_parent(&stack[depth - 1], f.fd);
        int above_fd = depth > 0 ? stack[depth - 1].fd : parent_fd;
        qd_entry* above = depth > 0 ? stack[depth - 1].dir : entry->parent;
        if (unlinkat(above_fd, f.name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
            // What went below it goes with it.
            if (f.dir) r->gone_count = f.gone_before;
            report->removed++;
            report->freed = qd_sat_add(report->freed, f.blocks);
            note_gone(r, f.dir);
        } else {
            bool explained = report->failed != f.failed_before || report->kept_mounts != f.kept_before;
            if (!explained || (errno != ENOTEMPTY && errno != EEXIST)) {
                // Not explained by what stayed inside: a name that came meanwhile.
                note_failure(report, f.dir ? f.dir : above, errno);
            }
            // It stays: the names it lost since the scan leave the tree.
            forget_gone_children(r, f.fd, f.dir);
        }
        close(f.fd);
        free(f.names);
        free(f.kids);
    }
    free(stack);
}

// Deletes one entry of the tree, reached beneath the held root; false when
// it was refused before anything was removed (the report says why).
bool remove_one(remover* r, qd_entry* entry) {
    qd_remove_report* report = r->report;
    qd_beneath_failure why{};
    if (!entry || !entry->parent || !is_attached(r->result, entry)) {
        note_failure(report, entry, EPERM);
        return false;
    }
    int parent_fd = qd_beneath_open_dir(r->result, entry->parent, &why);
    int entry_fd = -1;
    bool as_link = false;
    if (parent_fd >= 0 && entry->is_dir) {
        entry_fd = qd_beneath_open_child(r->result, parent_fd, entry, &why);
        // A link the scan followed goes as a link; its target stays.
        as_link = entry_fd < 0 && qd_beneath_is_followed_link(r->result, parent_fd, entry);
        if (entry_fd < 0 && !as_link) {
            close(parent_fd);
            parent_fd = -1;
        }
    } else if (parent_fd >= 0) {
        // The file must still be a file where the scan saw one.
        struct stat st;
        const char* name = qd_tree_get_name(entry, r->result->name_arena);
        if (fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
            why = {entry, 0, true};
            close(parent_fd);
            parent_fd = -1;
        }
    }
    if (parent_fd < 0) {
        if (why.changed) report->changed = true;
        note_failure(report, why.at ? why.at : entry, why.changed ? ESTALE : why.err);
        return false;
    }
    if (entry->is_dir && !as_link) {
        remove_tree(r, parent_fd, entry, entry_fd);
    } else {
        remove_name(r, parent_fd, entry->parent, qd_tree_get_name(entry, r->result->name_arena), entry);
    }
    close(parent_fd);
    return true;
}

}  // namespace

bool qd_remove_entries(qd_scan_result* result, qd_entry** entries, uint64_t count, qd_remove_report* report) {
    *report = qd_remove_report{};
    remover r = {result, report, nullptr, 0, 0};
    for (uint64_t i = 0; i < count; i++)
        if (!qd_tree_goes_with_another(entries, count, i)) (void)remove_one(&r, entries[i]);
    // The tree loses what went, and every sum above it moves, in one go.
    (void)qd_usage_detach(result, r.gone, r.gone_count);
    free(r.gone);
    return report->failed == 0 && report->kept_mounts == 0;
}

bool qd_remove_entry(qd_scan_result* result, qd_entry* entry, qd_remove_report* report) {
    return qd_remove_entries(result, &entry, 1, report);
}

namespace {

// A linked file met inside the entries to delete.
struct linked_name {
    uint64_t dev;
    uint64_t ino;
    const qd_entry* entry;
};

int compare_linked(const void* a, const void* b) {
    const auto* x = static_cast<const linked_name*>(a);
    const auto* y = static_cast<const linked_name*>(b);
    return qd_tree_compare_inodes(x->dev, x->ino, y->dev, y->ino);
}

// The inode of a linked file, from the tree's list of link names.
bool inode_of(const qd_scan_result* result, const qd_entry* e, uint64_t* dev, uint64_t* ino) {
    for (uint64_t i = 0; i < result->link_count; i++) {
        if (result->links[i].entry != e) continue;
        *dev = result->links[i].dev;
        *ino = result->links[i].ino;
        return true;
    }
    return false;
}

bool contents_unread(const qd_entry* dir, int32_t depth, int32_t max_depth) {
    if (dir->marks & (QD_MARK_READ_ERROR | QD_MARK_OTHER_FS | QD_MARK_PSEUDO_FS | QD_MARK_EXCLUDED | QD_MARK_NOT_READ))
        return true;
    return max_depth > 0 && depth >= max_depth && !dir->first_child;
}

int32_t depth_of(const qd_entry* e) {
    int32_t d = 0;
    for (; e->parent; e = e->parent) d++;
    return d;
}

// Adds one entry's subtree to the plan; linked files go to `names`.
void plan_subtree(const qd_scan_result* result, const qd_entry* top, int32_t max_depth, qd_remove_plan* plan,
                  linked_name** names, uint64_t* count, uint64_t* cap) {
    int32_t top_depth = depth_of(top);
    for (const qd_entry* e = top; e;) {
        plan->items++;
        bool enter = true;
        if (e->is_dir) {
            int32_t depth = top_depth;
            for (const qd_entry* a = e; a != top; a = a->parent) depth++;
            if (e != top && (e->marks & QD_MARK_MOUNT)) {
                plan->mounts++;
                enter = false;
            } else {
                if (contents_unread(e, depth, max_depth)) plan->unread = true;
                if (!(e->marks & QD_MARK_EXCLUDED)) plan->freed = qd_sat_add(plan->freed, qd_usage_own_disk(result, e));
            }
        } else if (!(e->marks & QD_MARK_EXCLUDED)) {
            uint64_t dev = 0, ino = 0;
            if ((e->marks & QD_MARK_HARD_LINK) && inode_of(result, e, &dev, &ino) &&
                qd_array_push(names, count, cap, linked_name{dev, ino, e})) {
            } else {
                plan->freed = qd_sat_add(plan->freed, e->disk_usage);
            }
        }
        e = qd_tree_next(top, e, enter);
    }
}

}  // namespace

void qd_remove_plan_entries(const qd_scan_result* result, qd_entry* const* entries, uint64_t count, int32_t max_depth,
                            qd_remove_plan* plan) {
    *plan = qd_remove_plan{};
    if (count == 1 && entries[0] && entries[0]->parent) {
        struct stat st;
        qd_beneath_failure why{};
        if (qd_beneath_stat(result, entries[0], &st, &why) && S_ISLNK(st.st_mode)) {
            plan->link = true;
            plan->items = 1;
            plan->freed = blocks_of(st);
            return;
        }
    }
    linked_name* names = nullptr;
    uint64_t n = 0, cap = 0;
    for (uint64_t i = 0; i < count; i++)
        if (entries[i] && !qd_tree_goes_with_another(entries, count, i))
            plan_subtree(result, entries[i], max_depth, plan, &names, &n, &cap);
    if (n > 1) qsort(names, n, sizeof(linked_name), compare_linked);
    // An inode is freed only when every name the disk counts for it goes.
    for (uint64_t i = 0; i < n;) {
        uint64_t j = i;
        while (j < n && compare_linked(&names[i], &names[j]) == 0) j++;
        struct stat st;
        qd_beneath_failure why{};
        uint64_t links = qd_beneath_stat(result, names[i].entry, &st, &why) ? st.st_nlink : 0;
        if (links == 0) {
            // Not to be looked at: the names the scan met stand for it.
            for (uint64_t k = 0; k < result->link_count; k++)
                if (result->links[k].dev == names[i].dev && result->links[k].ino == names[i].ino) links++;
        }
        uint64_t blocks = names[i].entry->disk_usage;
        if (j - i >= links)
            plan->freed = qd_sat_add(plan->freed, blocks);
        else
            plan->stays = qd_sat_add(plan->stays, blocks);
        i = j;
    }
    free(names);
}
