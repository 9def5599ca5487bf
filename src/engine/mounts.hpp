// Mount boundaries. A mount is recognised by its mount id, not only by its
// device: a bind mount of the same file system shows the device of its
// parent, yet it is another mount, and so a boundary that the scan marks and
// a delete never crosses.
//
// The kernel tells through statx (STATX_MNT_ID, and the mount-root
// attribute); where statx does not, /proc/self/fdinfo gives the mount id of
// an open descriptor. Every call may run on any thread; none keeps state.
#pragma once

#include <sys/stat.h>

#include <cstdint>

// The mount id of what `fd` has open; 0 when the kernel tells neither way.
[[nodiscard]] uint64_t qd_mounts_id(int fd);

// Whether the directory open at `fd` is where a mount begins (the root of a
// mount, another file system or a bind mount alike): 1 yes, 0 no, -1 not
// known.
[[nodiscard]] int qd_mounts_is_mount_root(int fd);

// The fstat of the directory open at `fd` in `*st`, and in `*mount_root`
// whether a mount begins there (as qd_mounts_is_mount_root), from one statx
// where the kernel tells both: the walk asks both of every directory it
// opens. 0, or -1 with errno when the directory cannot be examined.
[[nodiscard]] int qd_mounts_stat_dir(int fd, struct stat* st, int* mount_root);
