/*
 * Gathers device and inode records in an array on the scan result, then sorts it by entry address
 * for binary search. Appending does not keep the order, so qd_identity_finish must run between the
 * last addition and the first lookup.
 */
#include "engine/identity.hpp"

#include <fcntl.h>

#include <cstdlib>

#include "engine/array.hpp"

namespace {

// The integers give the total order that qsort and bsearch need; built-in "<" on pointers to
// unrelated objects promises none.
bool before(const void* a, const void* b) { return reinterpret_cast<uintptr_t>(a) < reinterpret_cast<uintptr_t>(b); }

int compare_ids(const void* a, const void* b) {
    const qd_entry* x = static_cast<const qd_dir_id*>(a)->dir;
    const qd_entry* y = static_cast<const qd_dir_id*>(b)->dir;
    return before(x, y) ? -1 : before(y, x) ? 1 : 0;
}

}  // namespace

void qd_identity_keep_root(qd_scan_result* result, int fd) {
    if (!result || fd < 0 || result->root_fd >= 0) return;
    // A failed fcntl stores -1, which still reads as no root held.
    result->root_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

void qd_identity_note_dir(qd_scan_result* result, qd_mutex* mutex, qd_entry* dir, const struct stat& st, int mount_root,
                          bool is_root) {
    if (!is_root && mount_root == 1) dir->marks |= QD_MARK_MOUNT;
    // qd_identity_add takes no lock itself and may move the shared array.
    qd_mutex_lock(mutex);
    (void)qd_identity_add(result, dir, static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    qd_mutex_unlock(mutex);
}

bool qd_identity_add(qd_scan_result* result, const qd_entry* dir, uint64_t dev, uint64_t ino) {
    return qd_array_push(&result->dir_ids, &result->dir_id_count, &result->dir_id_cap, qd_dir_id{dir, dev, ino});
}

void qd_identity_finish(qd_scan_result* result) {
    if (result->dir_id_count > 1) qsort(result->dir_ids, result->dir_id_count, sizeof(qd_dir_id), compare_ids);
}

const qd_dir_id* qd_identity_of(const qd_scan_result* result, const qd_entry* dir) {
    if (!result->dir_ids) return nullptr;
    qd_dir_id key = {dir, 0, 0};
    return static_cast<const qd_dir_id*>(
        bsearch(&key, result->dir_ids, result->dir_id_count, sizeof(qd_dir_id), compare_ids));
}
