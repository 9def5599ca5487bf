/*
 * Tells which mount a descriptor is in and whether a mount begins there, asking statx first. When
 * its reply lacks the mount-root attribute, qd_mounts_stat_dir turns to qd_mounts_is_mount_root,
 * which compares mount ids with the directory above. An id that statx does not give is read from
 * fdinfo.
 */
#include "engine/mounts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// From the descriptor's fdinfo, the "mnt_id:" line; 0 when absent.
uint64_t mount_id_from_fdinfo(int fd) {
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fdinfo/%d", fd);
    int info = open(path, O_RDONLY | O_CLOEXEC);
    if (info < 0) return 0;
    char text[512];
    // One byte stays free for the terminator that strstr needs.
    ssize_t n = read(info, text, sizeof text - 1);
    close(info);
    if (n <= 0) return 0;
    text[n] = '\0';
    const char* at = strstr(text, "mnt_id:");
    if (!at) return 0;
    uint64_t id = 0;
    for (at += 7; *at == ' ' || *at == '\t'; at++) {
    }
    // For "29" the id goes from 2 to 2 * 10 + 9 = 29.
    for (; *at >= '0' && *at <= '9'; at++) id = id * 10 + static_cast<uint64_t>(*at - '0');
    return id;
}

// The struct stat that fstat would have filled, from a statx of the basic fields.
void stat_of(const struct statx& x, struct stat* st) {
    *st = {};
    // statx splits device numbers; joined again, they compare equal to those of fstat.
    st->st_dev = makedev(x.stx_dev_major, x.stx_dev_minor);
    st->st_ino = x.stx_ino;
    st->st_mode = x.stx_mode;
    st->st_nlink = x.stx_nlink;
    st->st_uid = x.stx_uid;
    st->st_gid = x.stx_gid;
    st->st_rdev = makedev(x.stx_rdev_major, x.stx_rdev_minor);
    st->st_size = static_cast<off_t>(x.stx_size);
    st->st_blksize = static_cast<blksize_t>(x.stx_blksize);
    st->st_blocks = static_cast<blkcnt_t>(x.stx_blocks);
    st->st_atim = {x.stx_atime.tv_sec, x.stx_atime.tv_nsec};
    st->st_mtim = {x.stx_mtime.tv_sec, x.stx_mtime.tv_nsec};
    st->st_ctim = {x.stx_ctime.tv_sec, x.stx_ctime.tv_nsec};
}

}  // namespace

uint64_t qd_mounts_id(int fd) {
    struct statx stx {};
    // statx can succeed without supplying the id, so the returned mask must be tested too.
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) == 0 && (stx.stx_mask & STATX_MNT_ID))
        return stx.stx_mnt_id;
    return mount_id_from_fdinfo(fd);
}

int qd_mounts_is_mount_root(int fd) {
    struct statx stx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_DONT_SYNC, STATX_MNT_ID, &stx) != 0) return -1;
    // The mask tells whether the attribute is reported at all; without this test, a clear bit
    // could be taken for "no".
    if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) return (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) ? 1 : 0;
    // An older kernel: the mount differs from that of the directory above.
    uint64_t here = (stx.stx_mask & STATX_MNT_ID) ? stx.stx_mnt_id : mount_id_from_fdinfo(fd);
    int up = openat(fd, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (up < 0) return -1;
    uint64_t above = qd_mounts_id(up);
    struct stat a {
    }, b{};
    // At the top of the tree ".." leads back to the same directory, where equal ids would wrongly
    // answer 0.
    bool same_dir = fstat(up, &a) == 0 && fstat(fd, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(up);
    if (same_dir) return 1;  // the root of the process's whole tree
    // 0 means an unknown id, so comparing it would prove nothing.
    if (here == 0 || above == 0) return -1;
    return here != above ? 1 : 0;
}

int qd_mounts_stat_dir(int fd, struct stat* st, int* mount_root) {
    struct statx stx {};
    if (statx(fd, "", AT_EMPTY_PATH | AT_STATX_SYNC_AS_STAT, STATX_BASIC_STATS, &stx) == 0 &&
        (stx.stx_mask & STATX_BASIC_STATS) == STATX_BASIC_STATS) {
        stat_of(stx, st);
        if (stx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) {
            *mount_root = (stx.stx_attributes & STATX_ATTR_MOUNT_ROOT) ? 1 : 0;
            return 0;
        }
    } else if (fstat(fd, st) != 0) {
        return -1;
    }
    *mount_root = qd_mounts_is_mount_root(fd);
    // An unknown mount root (-1) is no failure here, as `st` is already filled.
    return 0;
}
