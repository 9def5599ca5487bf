// Moving entries of a finished tree to a trash laid out as desktops keep
// theirs (freedesktop.org's trash layout), so that a delete can be undone.
//
// Each entry goes to the trash of its own file system: the home trash when
// that lies on the entry's device; else $topdir/.Trash/$uid when $topdir
// (the root of the entry's mount) holds a .Trash that is a directory with
// the sticky bit and not a link; else $topdir/.Trash-$uid. The entry is
// reached beneath the root the scan holds open (disk/beneath). Its info file
// info/NAME.trashinfo (NAME made unique) is created with O_EXCL before the
// entry is renamed into files/NAME; the rename never crosses devices, and
// nothing is ever copied: a trash on another device is refused, saying why.
// What moved leaves the tree through usage. Nothing is freed until the
// trash is emptied.
//
// Runs on the thread that owns the tree.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/tree.hpp"

// Where the trashes are: the home trash's directory ($XDG_DATA_HOME/Trash)
// and the user whose $topdir trashes are used.
struct qd_trash_place {
    const char* home_trash;  // absolute; created when missing
    uint32_t uid;
};

struct qd_trash_report {
    uint64_t moved;       // entries now in a trash
    uint64_t failed;      // entries left where they were
    int32_t first_error;  // errno of the first failure (EXDEV: no trash on the entry's device)
    const qd_entry* first_failed;
    char trash[512];  // the trash directory the last entry went to
};

// The home trash of the calling user from the environment ($XDG_DATA_HOME,
// else $HOME/.local/share, followed by /Trash) into `buf`; false when
// neither is set to an absolute path or `cap` is too small.
[[nodiscard]] bool qd_trash_home(char* buf, size_t cap);

// Moves each of `entries` (not the root; one below another goes with it) to
// its trash. True when every one moved.
bool qd_trash_entries(qd_scan_result* result, qd_entry** entries, uint64_t count, const qd_trash_place* place,
                      qd_trash_report* report);

// Writes `bytes` URL-escaped (RFC 2396: letters, digits, "-_.!~*'()" and
// "/" stay; every other byte as %XX) into `out`; false when it does not fit.
[[nodiscard]] bool qd_trash_escape(const char* bytes, char* out, size_t cap);
