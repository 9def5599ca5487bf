#include "disk/remove.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr size_t OPEN_DIRS = 32;  // directories of one delete open at a time, at most

uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void note_failure(qd_remove_report* report, const qd_entry* entry, int err) {
    report->failed++;
    if (report->first_error == 0) {
        report->first_error = err;
        report->first_failed = entry;
    }
}

bool is_attached(const qd_scan_result* result, const qd_entry* entry) {
    const qd_entry* e = entry;
    while (e->parent) e = e->parent;
    return e == result->root;
}

}  // namespace

int qd_remove_open_parent(const qd_scan_result* result, const qd_entry* entry) {
    if (!entry->parent) {
        errno = EINVAL;
        return -1;
    }
    size_t depth = 0;
    for (const qd_entry* e = entry->parent; e; e = e->parent) depth++;
    auto** chain = static_cast<const qd_entry**>(malloc(depth * sizeof(qd_entry*)));
    if (!chain) {
        errno = ENOMEM;
        return -1;
    }
    size_t i = depth;
    for (const qd_entry* e = entry->parent; e; e = e->parent) chain[--i] = e;
    // The root is the path the scan was given, resolved as it was then.
    int fd = open(qd_tree_get_name(chain[0], result->name_arena), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (i = 1; i < depth && fd >= 0; i++) {
        int next = openat(fd, qd_tree_get_name(chain[i], result->name_arena), DIR_FLAGS);
        int err = errno;
        close(fd);
        fd = next;
        errno = err;
    }
    free(chain);
    return fd;
}

namespace {

// One directory being emptied: its names as read from the disk, and its
// entry in the tree (null for a directory the scan never saw).
struct frame {
    qd_entry* dir;
    int fd;     // -1 while closed to keep the number open bounded
    dev_t dev;  // the directory's identity, to check it when it is opened again
    ino_t ino;
    char* names;  // NUL-separated names, each preceded by one byte: 1 directory, 0 anything else
    size_t len;
    size_t at;  // the next name
    uint64_t failed_before;
    const char* name;  // this directory's name in its parent (in the arena, or in the parent's names)
};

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
    size_t cap = 4096, n = 0;
    char* buf = static_cast<char*>(malloc(cap));
    bool ok = buf != nullptr;
    errno = 0;
    for (struct dirent* de; ok && (de = readdir(d));) {
        if (strcmp(de->d_name, ".") == 0 || strcmp(de->d_name, "..") == 0) continue;
        size_t need = strlen(de->d_name) + 2;
        if (n + need > cap) {
            while (n + need > cap) cap *= 2;
            char* grown = static_cast<char*>(realloc(buf, cap));
            if (!grown) {
                ok = false;
                errno = ENOMEM;
                break;
            }
            buf = grown;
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

// Deletes one non-directory by its parent's descriptor; a symbolic link goes
// as a link.
void remove_name(qd_scan_result* result, int parent_fd, qd_entry* parent, const char* name, qd_remove_report* report) {
    qd_entry* entry = child_named(result, parent, name);
    if (unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) {
        if (entry) qd_remove_detach(result, entry);
        report->removed++;
    } else {
        note_failure(report, entry ? entry : parent, errno);
    }
}

// The tree's children of `dir` that are no longer on the disk leave it.
void forget_gone_children(qd_scan_result* result, int fd, qd_entry* dir) {
    if (!dir) return;
    for (qd_entry* c = dir->first_child; c;) {
        qd_entry* next = c->next_sibling;
        struct stat st;
        if (fstatat(fd, qd_tree_get_name(c, result->name_arena), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT)
            qd_remove_detach(result, c);
        c = next;
    }
}

// Opens the directory `name` below `parent_fd` to empty it; -1 when it is not
// to be entered (the failure noted, or a link removed in its place).
int enter_dir(qd_scan_result* result, int parent_fd, qd_entry* parent, dev_t dev, const char* name, qd_entry* dir,
              qd_remove_report* report, ino_t* ino) {
    int fd = openat(parent_fd, name, DIR_FLAGS);
    if (fd < 0) {
        // A symbolic link (a scan that followed links) or a directory turned
        // into a file since: remove the name itself, never what it points to.
        if (errno == ELOOP || errno == ENOTDIR || errno == ENOENT) {
            remove_name(result, parent_fd, parent, name, report);
        } else {
            note_failure(report, dir ? dir : parent, errno);
        }
        return -1;
    }
    struct stat st;
    int err = fstat(fd, &st) != 0 ? errno : (st.st_dev != dev ? EXDEV : 0);
    if (err) {
        note_failure(report, dir ? dir : parent, err);
        close(fd);
        return -1;
    }
    *ino = st.st_ino;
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

}  // namespace

namespace {

// The lowest directory above `entry` that still holds another name of the
// same inode (null when none does): from there up the inode stays counted.
const qd_entry* lowest_sharing_dir(const qd_scan_result* result, const qd_entry* entry) {
    uint64_t dev = 0, ino = 0;
    bool found = false;
    for (uint64_t i = 0; i < result->link_count && !found; i++) {
        if (result->links[i].entry != entry) continue;
        dev = result->links[i].dev;
        ino = result->links[i].ino;
        found = true;
    }
    if (!found) return nullptr;
    const qd_entry* lowest = nullptr;
    int32_t lowest_depth = -1;
    for (uint64_t i = 0; i < result->link_count; i++) {
        const qd_link_name& l = result->links[i];
        if (l.entry == entry || l.dev != dev || l.ino != ino || !is_attached(result, l.entry)) continue;
        // The deepest common ancestor of the two names.
        for (const qd_entry* a = entry->parent; a; a = a->parent) {
            const qd_entry* b = l.entry->parent;
            while (b && b != a) b = b->parent;
            if (!b) continue;
            int32_t depth = 0;
            for (const qd_entry* up = a; up->parent; up = up->parent) depth++;
            if (depth > lowest_depth) {
                lowest = a;
                lowest_depth = depth;
            }
            break;
        }
    }
    return lowest;
}

void reduce_excess(qd_scan_result* result, const qd_entry* dir, uint64_t bytes) {
    uint64_t lo = 0, hi = result->excess_count;
    auto key = reinterpret_cast<uintptr_t>(dir);
    while (lo < hi) {
        uint64_t mid = lo + (hi - lo) / 2;
        auto at = reinterpret_cast<uintptr_t>(result->excess[mid].dir);
        if (at == key) {
            result->excess[mid].apparent = sat_sub(result->excess[mid].apparent, bytes);
            return;
        }
        if (at < key) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
}

}  // namespace

void qd_remove_detach(qd_scan_result* result, qd_entry* entry) {
    qd_entry* parent = entry->parent;
    if (!parent) return;
    // A name of an inode that keeps another name below some directory frees
    // nothing there: that directory and those above keep its blocks, and
    // count its bytes once less than before in their excess.
    const qd_entry* shared =
        !entry->is_dir && (entry->marks & QD_MARK_HARD_LINK) ? lowest_sharing_dir(result, entry) : nullptr;
    qd_entry** link = &parent->first_child;
    while (*link && *link != entry) link = &(*link)->next_sibling;
    if (*link) *link = entry->next_sibling;
    entry->next_sibling = nullptr;
    entry->parent = nullptr;
    if (!(entry->marks & QD_MARK_EXCLUDED)) {
        uint64_t dirs = entry->is_dir ? entry->dir_count + 1 : 0;
        // A symbolic link's bytes are in no sum above it; its blocks are.
        uint64_t bytes = qd_tree_is_symlink(entry) ? 0 : entry->size;
        bool sharing = false;
        for (qd_entry* a = parent; a; a = a->parent) {
            if (a == shared) sharing = true;
            a->size = sat_sub(a->size, bytes);
            if (sharing) {
                reduce_excess(result, a, bytes);
            } else {
                a->disk_usage = sat_sub(a->disk_usage, entry->disk_usage);
            }
            a->file_count = sat_sub(a->file_count, entry->file_count);
            a->dir_count = sat_sub(a->dir_count, dirs);
        }
    }
    qd_entry* root = result->root;
    result->total_size = root->size;
    result->total_disk_usage = root->disk_usage;
    result->total_files = root->file_count;
    result->total_dirs = root->dir_count;
}

void qd_remove_forget_detached(qd_scan_result* result) {
    uint64_t kept = 0;
    for (uint64_t i = 0; i < result->error_count; i++)
        if (is_attached(result, result->errors[i].dir)) result->errors[kept++] = result->errors[i];
    result->error_count = kept;
    result->read_errors = kept;
    kept = 0;
    for (uint64_t i = 0; i < result->link_count; i++)
        if (is_attached(result, result->links[i].entry)) result->links[kept++] = result->links[i];
    result->link_count = kept;
}

bool qd_remove_entry(qd_scan_result* result, qd_entry* entry, qd_remove_report* report) {
    *report = qd_remove_report{};
    if (!entry || !entry->parent || !is_attached(result, entry)) {
        note_failure(report, entry, EPERM);
        return false;
    }
    int parent_fd = qd_remove_open_parent(result, entry);
    if (parent_fd < 0) {
        note_failure(report, entry, errno);
        return false;
    }
    const char* name = qd_tree_get_name(entry, result->name_arena);
    struct stat st;
    if (!entry->is_dir || fstat(parent_fd, &st) != 0) {
        if (entry->is_dir) {
            note_failure(report, entry, errno);
        } else {
            remove_name(result, parent_fd, entry->parent, name, report);
        }
        close(parent_fd);
        qd_remove_forget_detached(result);
        return report->failed == 0;
    }
    dev_t dev = st.st_dev;
    // An explicit stack: the tree may be deeper than any thread's stack.
    size_t cap = 64, depth = 0;
    auto* stack = static_cast<frame*>(malloc(cap * sizeof(frame)));
    if (!stack) {
        close(parent_fd);
        note_failure(report, entry, ENOMEM);
        return false;
    }
    auto push = [&](int above_fd, qd_entry* above, qd_entry* dir, const char* dir_name) {
        if (depth == cap) {
            auto* grown = static_cast<frame*>(realloc(stack, cap * 2 * sizeof(frame)));
            if (!grown) {
                note_failure(report, dir ? dir : above, ENOMEM);
                return;
            }
            stack = grown;
            cap *= 2;
        }
        ino_t ino = 0;
        int fd = enter_dir(result, above_fd, above, dev, dir_name, dir, report, &ino);
        if (fd < 0) return;
        frame f = {dir, fd, dev, ino, nullptr, 0, 0, report->failed, dir_name};
        if (!read_names(fd, &f.names, &f.len)) {
            note_failure(report, dir ? dir : above, errno);
            close(fd);
            return;
        }
        stack[depth++] = f;
        // Only the deepest directories stay open: a deep tree must not run
        // out of descriptors. The others are opened again on the way up.
        if (depth > OPEN_DIRS) {
            frame& old = stack[depth - 1 - OPEN_DIRS];
            if (old.fd >= 0) close(old.fd);
            old.fd = -1;
        }
    };
    push(parent_fd, entry->parent, entry, name);
    while (depth > 0) {
        frame* top = &stack[depth - 1];
        if (top->at < top->len) {
            bool is_dir = top->names[top->at] == 1;
            const char* child = top->names + top->at + 1;
            top->at += strlen(child) + 2;
            if (is_dir) {
                push(top->fd, top->dir, child_named(result, top->dir, child), child);
            } else {
                remove_name(result, top->fd, top->dir, child, report);
            }
            continue;
        }
        // Every name read is dealt with: delete the directory itself.
        frame f = *top;
        depth--;
        forget_gone_children(result, f.fd, f.dir);
        if (depth > 0 && stack[depth - 1].fd < 0) reopen_parent(&stack[depth - 1], f.fd);
        close(f.fd);
        int above_fd = depth > 0 ? stack[depth - 1].fd : parent_fd;
        qd_entry* above = depth > 0 ? stack[depth - 1].dir : entry->parent;
        if (unlinkat(above_fd, f.name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
            if (f.dir) qd_remove_detach(result, f.dir);
            report->removed++;
        } else if (report->failed == f.failed_before || (errno != ENOTEMPTY && errno != EEXIST)) {
            // Not explained by a failure inside: a name that came meanwhile.
            note_failure(report, f.dir ? f.dir : above, errno);
        }
        free(f.names);
    }
    free(stack);
    close(parent_fd);
    qd_remove_forget_detached(result);
    return report->failed == 0;
}
