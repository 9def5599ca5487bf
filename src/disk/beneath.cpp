/*
 * Gets from a tree entry back to the disk one name at a time, starting from a duplicate of the
 * held root descriptor and comparing each directory opened with the identity recorded for it.
 * qd_beneath_open_dir lists the ancestors and leaves each step down to qd_beneath_open_child;
 * qd_beneath_stat reaches the parent that way, then looks at the last name without following it.
 * Refusals pass through one helper that fills `*why` and errno together. The tree is only read,
 * and root_fd stays open throughout.
 */
#include "disk/beneath.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/identity.hpp"

namespace {

// O_NOFOLLOW guards only the last component of a path, which is why each open here takes a single
// name.
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// `err` reaches errno in both cases but `*why` only when nothing changed: a replaced directory
// gives {dir, 0, true} with errno ESTALE.
void fail(qd_beneath_failure* why, const qd_entry* at, int err, bool changed) {
    *why = {at, changed ? 0 : err, changed};
    errno = err;
}

// Whether the directory open at `fd` is the one the scan read as `dir`. A
// directory the scan never opened (excluded, beyond the depth read,
// unreadable) has no identity to check: reached as a directory, without a
// link, beneath one that checked, it is taken as the one listed.
bool is_as_scanned(const qd_scan_result* result, int fd, const qd_entry* dir) {
    const qd_dir_id* id = qd_identity_of(result, dir);
    struct stat st;
    if (fstat(fd, &st) != 0) return false;
    // Children without an identity cannot be vouched for, so such a directory is refused, and so
    // is a root without one.
    if (!id) return !dir->first_child && dir->parent;
    return static_cast<uint64_t>(st.st_dev) == id->dev && static_cast<uint64_t>(st.st_ino) == id->ino;
}

}  // namespace

int qd_beneath_open_child(const qd_scan_result* result, int parent_fd, const qd_entry* dir, qd_beneath_failure* why) {
    int fd = openat(parent_fd, qd_tree_get_name(dir, result->name_arena), DIR_FLAGS);
    if (fd < 0) {
        int err = errno;
        // A link, a file or nothing where the scan read a directory.
        fail(why, dir, err, err == ELOOP || err == ENOTDIR || err == ENOENT);
        return -1;
    }
    if (!is_as_scanned(result, fd, dir)) {
        close(fd);
        fail(why, dir, ESTALE, true);
        return -1;
    }
    return fd;
}

int qd_beneath_open_dir(const qd_scan_result* result, const qd_entry* dir, qd_beneath_failure* why) {
    if (result->root_fd < 0 || !result->root) {
        fail(why, nullptr, EBADF, false);
        return -1;
    }
    size_t depth = 0;
    for (const qd_entry* e = dir; e->parent; e = e->parent) depth++;
    const qd_entry* top = dir;
    for (size_t i = 0; i < depth; i++) top = top->parent;
    if (top != result->root) {
        fail(why, dir, ENOENT, true);  // no longer in the tree
        return -1;
    }
    auto** chain = static_cast<const qd_entry**>(malloc((depth + 1) * sizeof(qd_entry*)));
    if (!chain) {
        fail(why, dir, ENOMEM, false);
        return -1;
    }
    // Filled from the end, so the root lands at index 0: for root/a/b, depth is 2 and the chain is
    // root, a, b.
    size_t i = depth + 1;
    for (const qd_entry* e = dir; e; e = e->parent) chain[--i] = e;
    // A duplicate, because the loop closes each parent and the caller closes the result, even when
    // `dir` is the root itself.
    int fd = fcntl(result->root_fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) {
        fail(why, result->root, errno, false);
    } else if (!is_as_scanned(result, fd, result->root)) {
        close(fd);
        fd = -1;
        fail(why, result->root, ESTALE, true);
    }
    for (i = 1; i <= depth && fd >= 0; i++) {
        int next = qd_beneath_open_child(result, fd, chain[i], why);
        // close may overwrite the errno of a failed step, so it is kept across it; a failed step
        // leaves fd at -1, which ends the loop with no descriptor left open.
        int err = errno;
        close(fd);
        fd = next;
        errno = err;
    }
    free(chain);
    return fd;
}

bool qd_beneath_is_followed_link(const qd_scan_result* result, int parent_fd, const qd_entry* dir) {
    const qd_dir_id* id = qd_identity_of(result, dir);
    struct stat link, target;
    const char* name = qd_tree_get_name(dir, result->name_arena);
    // The first look must see the link itself and the second its target; a link since pointed at
    // another directory does not match.
    return id && fstatat(parent_fd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode) &&
           fstatat(parent_fd, name, &target, 0) == 0 && static_cast<uint64_t>(target.st_dev) == id->dev &&
           static_cast<uint64_t>(target.st_ino) == id->ino;
}

bool qd_beneath_stat(const qd_scan_result* result, const qd_entry* entry, struct stat* st, qd_beneath_failure* why) {
    if (!entry->parent) {
        if (result->root_fd < 0) {
            fail(why, nullptr, EBADF, false);
            return false;
        }
        if (fstat(result->root_fd, st) == 0) return true;
        fail(why, entry, errno, false);
        return false;
    }
    int parent = qd_beneath_open_dir(result, entry->parent, why);
    if (parent < 0) return false;
    // Only the parent's identity is checked: another file now under the same name is reported as
    // it is.
    bool ok = fstatat(parent, qd_tree_get_name(entry, result->name_arena), st, AT_SYMLINK_NOFOLLOW) == 0;
    if (!ok) fail(why, entry, errno, errno == ENOENT);
    close(parent);
    return ok;
}

char* qd_beneath_describe(const qd_scan_result* result, const qd_beneath_failure* why, char* buf, size_t cap) {
    if (cap == 0) return buf;
    if (!why->at) {
        snprintf(buf, cap, "This tree holds no directory open on the disk");
        return buf;
    }
    const char* name = qd_tree_get_name(why->at, result->name_arena);
    if (why->changed)
        snprintf(buf, cap, "%.200s changed since the scan; press R", name);
    else
        snprintf(buf, cap, "%.200s: %s", name, strerror(why->err));
    return buf;
}
