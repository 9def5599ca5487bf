/*
 * Deletes one entry of a scanned tree from disk, with everything the tree knows below it, and
 * keeps the tree and its totals in step. The parent directory is opened from the root down, then a
 * depth-first walk deletes children through directory descriptors and each directory after its
 * children. Whatever is gone from disk is detached from the tree at once; whatever fails stays
 * attached and is counted in the report. The lists of errors and links are pruned last, since they
 * are matched by what is still attached.
 */
#include "remove.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Stops at 0 instead of wrapping: 3 less 5 gives 0, not a huge total.
uint64_t sat_sub(uint64_t a, uint64_t b) { return a > b ? a - b : 0; }

void note_failure(qd_remove_report* report, const qd_entry* entry, int err) {
    report->failed++;
    // Later failures only raise the count; the report names the first one.
    if (report->first_error == 0) {
        report->first_error = err;
        report->first_failed = entry;
    }
}

// Climbs the parent links. Anything below a detached directory ends at that directory instead of
// the root, so detaching the top of a subtree is enough to disown all of it.
bool is_attached(const qd_scan_result* result, const qd_entry* entry) {
    const qd_entry* e = entry;
    while (e->parent) e = e->parent;
    return e == result->root;
}

// The directory holding `entry`, opened from the root down; -1 with errno.
int open_parent(const qd_scan_result* result, const qd_entry* entry) {
    // At least 1, because the caller has checked that the entry has a parent; chain[0] is then the
    // root.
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
        // Each step starts from the descriptor above and refuses a symbolic link, so an ancestor
        // replaced by a link since the scan makes the opening fail rather than lead elsewhere.
        int next = openat(fd, qd_tree_get_name(chain[i], result->name_arena), DIR_FLAGS);
        // close may change errno, and the caller reports the one from openat.
        int err = errno;
        close(fd);
        fd = next;
        errno = err;
    }
    free(chain);
    return fd;
}

// One directory being emptied. The frame owns `fd`, which is closed when the frame is popped.
struct frame {
    qd_entry* dir;
    qd_entry* next;  // the next child to delete
    int fd;
};

// Deletes one directory entry by the descriptor of its parent.
void remove_file(qd_scan_result* result, int parent_fd, qd_entry* entry, qd_remove_report* report) {
    const char* name = qd_tree_get_name(entry, result->name_arena);
    // A name that is already gone counts as removed, since the result is the one asked for.
    if (unlinkat(parent_fd, name, 0) == 0 || errno == ENOENT) {
        qd_remove_detach(result, entry);
        report->removed++;
    } else {
        note_failure(report, entry, errno);
    }
}

// A directory emptied of every child the tree knew: delete it.
void remove_empty_dir(qd_scan_result* result, int parent_fd, qd_entry* dir, qd_remove_report* report,
                      uint64_t failed_before) {
    if (dir->first_child) return;  // a child could not be deleted; counted already
    const char* name = qd_tree_get_name(dir, result->name_arena);
    if (unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 || errno == ENOENT) {
        qd_remove_detach(result, dir);
        // ENOTEMPTY with no failure since the directory was entered means that it holds names the
        // tree does not know; that is noted as a failure of the directory itself.
        report->removed++;
    } else if (report->failed == failed_before || errno != ENOTEMPTY) {
        note_failure(report, dir, errno);
    }
}

// Opens `dir` below `parent_fd` for deleting its children; -1 when it is not
// to be entered (the failure is noted, or a link was removed in its place).
int enter_dir(qd_scan_result* result, int parent_fd, dev_t dev, qd_entry* dir, qd_remove_report* report) {
    const char* name = qd_tree_get_name(dir, result->name_arena);
    int fd = openat(parent_fd, name, DIR_FLAGS);
    if (fd < 0) {
        // A symbolic link (a scan that followed links) or a directory turned
        // into a file since: remove the name itself, never what it points to.
        if (errno == ELOOP || errno == ENOTDIR) {
            remove_file(result, parent_fd, dir, report);
        } else if (errno == ENOENT) {
            qd_remove_detach(result, dir);
            report->removed++;
        } else {
            note_failure(report, dir, errno);
        }
        return -1;
    }
    struct stat st;
    // A directory on another device is a mount point; EXDEV keeps the deletion from crossing into
    // it.
    int err = fstat(fd, &st) != 0 ? errno : (st.st_dev != dev ? EXDEV : 0);
    if (err) {
        note_failure(report, dir, err);
        close(fd);
        return -1;
    }
    return fd;
}

}  // namespace

// Unlinks the entry from its siblings, takes its sums off every ancestor and copies the root's
// sums to the result. The entry's memory is not freed, but its `next_sibling` is cleared, so a
// caller walking the list must read that first.
void qd_remove_detach(qd_scan_result* result, qd_entry* entry) {
    qd_entry* parent = entry->parent;
    if (!parent) return;
    qd_entry** link = &parent->first_child;
    while (*link && *link != entry) link = &(*link)->next_sibling;
    if (*link) *link = entry->next_sibling;
    entry->next_sibling = nullptr;
    entry->parent = nullptr;
    // Excluded entries are left out of the subtraction, so removing one leaves the sums as they
    // were.
    if (!(entry->marks & QD_MARK_EXCLUDED)) {
        // A directory counts itself as well: one with 3 directories below it takes 4 off each
        // ancestor.
        uint64_t dirs = entry->is_dir ? entry->dir_count + 1 : 0;
        for (qd_entry* a = parent; a; a = a->parent) {
            a->size = sat_sub(a->size, entry->size);
            a->disk_usage = sat_sub(a->disk_usage, entry->disk_usage);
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

// Moves the records still attached to the front of each array, in their old order, and shortens
// the counts. It relies on the parent links, so it runs after the detaching.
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
    // The root has no parent and so cannot be removed here; it is refused like a null or detached
    // entry, before the disk is touched.
    if (!entry || !entry->parent || !is_attached(result, entry)) {
        note_failure(report, entry, EPERM);
        return false;
    }
    int parent_fd = open_parent(result, entry);
    if (parent_fd < 0) {
        note_failure(report, entry, errno);
        return false;
    }
    if (!entry->is_dir) {
        remove_file(result, parent_fd, entry, report);
        close(parent_fd);
        qd_remove_forget_detached(result);
        return report->failed == 0;
    }
    struct stat st;
    if (fstat(parent_fd, &st) != 0) {
        note_failure(report, entry, errno);
        close(parent_fd);
        return false;
    }
    // The device of the parent directory is the limit for the whole walk, so an entry that is
    // itself a mount point is refused too.
    dev_t dev = st.st_dev;
    // An explicit stack: the tree may be deeper than any thread's stack.
    size_t cap = 64, depth = 0;
    auto* stack = static_cast<frame*>(malloc(cap * sizeof(frame)));
    // Runs parallel to `stack`: the number of failures when each directory was entered, for
    // remove_empty_dir to compare with.
    uint64_t* failed_at = static_cast<uint64_t*>(malloc(cap * sizeof(uint64_t)));
    if (!stack || !failed_at) {
        free(stack);
        free(failed_at);
        close(parent_fd);
        note_failure(report, entry, ENOMEM);
        return false;
    }
    int fd = enter_dir(result, parent_fd, dev, entry, report);
    if (fd >= 0) {
        stack[depth] = {entry, entry->first_child, fd};
        failed_at[depth++] = report->failed;
    }
    while (depth > 0) {
        frame* top = &stack[depth - 1];
        qd_entry* child = top->next;
        if (!child) {
            close(top->fd);
            // The directory is deleted by name, through the descriptor of the frame below it on
            // the stack, or `parent_fd` for the entry itself.
            int above = depth >= 2 ? stack[depth - 2].fd : parent_fd;
            remove_empty_dir(result, above, top->dir, report, failed_at[depth - 1]);
            depth--;
            continue;
        }
        // Advance before deleting: qd_remove_detach clears the child's `next_sibling`, and the
        // walk would end early.
        top->next = child->next_sibling;
        if (!child->is_dir) {
            remove_file(result, top->fd, child, report);
            continue;
        }
        if (depth == cap) {
            size_t new_cap = cap * 2;
            auto* s = static_cast<frame*>(realloc(stack, new_cap * sizeof(frame)));
            // Keep the moved block even if the second realloc fails, because the old one is gone.
            // `cap` grows only when both succeed, so it stays right for the smaller array.
            if (s) stack = s;
            auto* f = s ? static_cast<uint64_t*>(realloc(failed_at, new_cap * sizeof(uint64_t))) : nullptr;
            if (f) failed_at = f;
            if (!s || !f) {
                note_failure(report, child, ENOMEM);
                // The child stays attached, so its parent is not deleted either, and the walk goes
                // on with the next sibling.
                continue;
            }
            cap = new_cap;
            // realloc may have moved the frames.
            top = &stack[depth - 1];
        }
        int child_fd = enter_dir(result, top->fd, dev, child, report);
        // enter_dir has already noted the failure or removed the name.
        if (child_fd < 0) continue;
        stack[depth] = {child, child->first_child, child_fd};
        failed_at[depth++] = report->failed;
    }
    free(stack);
    free(failed_at);
    close(parent_fd);
    qd_remove_forget_detached(result);
    return report->failed == 0;
}
