// The entry tree of a scan and the scan's result record.
//
// Every file and directory of a scan is one fixed-size qd_entry in the entry
// arena; names live in the name arena and are addressed by position. Nothing
// is freed on its own: the whole tree goes with qd_scan_result_free.
//
// While a scan runs, entries and names are allocated from the arenas only
// under the scan slot's mutex, and names are read back by position under it
// too; the walker fills and links the entries of a block it has taken
// without it, as no other thread touches them or the child list of the
// directory being read. Once the scan is
// done the tree is read without locks; only the ordering of child lists
// writes to it, and its callers keep it apart from every other reader.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/arena.hpp"

// Marks of an entry (qd_entry::marks), set by the walker or an importer.
enum : uint16_t {
    QD_MARK_READ_ERROR = 1,    // a directory that could not be opened, listed or its entries examined
    QD_MARK_OTHER_FS = 2,      // a directory on another device than the root, not entered
    QD_MARK_PSEUDO_FS = 4,     // a directory on a pseudo file system, not entered
    QD_MARK_EXCLUDED = 8,      // matched an exclusion (or a cache directory): not counted, not entered
    QD_MARK_HARD_LINK = 16,    // a file with more than one link; its inode counts once per directory total
    QD_MARK_LINK_EXCESS = 32,  // a directory holding several names of one inode: see qd_usage_size
    QD_MARK_MOUNT = 64,        // a directory where another mount begins (a file system, a bind mount)
    // A symbolic link that was not followed. Its own blocks count in every
    // disk usage above it; its bytes (the length of its target) and the link
    // itself count in no other sum: not in `size`, `file_count`, the largest
    // files or the extensions.
    QD_MARK_SYMLINK = 256,
    QD_MARK_NOT_READ = 128,  // a directory at the reading depth limit: listed, its contents not read
};

struct qd_entry {
    qd_entry* parent;        // null for the root
    qd_entry* first_child;   // head of the unordered child list
    qd_entry* next_sibling;  // null for the last child
    uint64_t size;           // a file's bytes; a directory's sum once summed, every name counted
    uint64_t disk_usage;     // allocated bytes (st_blocks * 512); a directory's own blocks until
                             // summed, then everything below, each inode once
    uint64_t file_count;     // files at or below; 1 for a file, 0 for a symbolic link
    uint64_t dir_count;      // directories strictly below; 0 for a file
    uint32_t name_offset;    // position in the name arena
    uint16_t name_len;       // 0: no name
    uint16_t marks;          // QD_MARK_* bits
    uint8_t is_dir;          // 1 for a directory, 0 for every other kind
    uint8_t depth;           // level below the root, modulo 256
    // The last change of its data (st_mtime, in seconds since 1970; a
    // directory's own). Unsigned 32 bits keep the record at 72 bytes and
    // reach 2106; 0: not known, or before 1970.
    uint32_t mtime;
};
static_assert(sizeof(qd_entry) == 72, "entries lie back to back in 72 bytes");
static_assert(sizeof(qd_entry) % 8 == 0, "entries stay 8-aligned in the arena");

// Whether the entry is a symbolic link kept as one (see QD_MARK_SYMLINK).
[[nodiscard]] constexpr bool qd_tree_is_symlink(const qd_entry* e) {
    return !e->is_dir && (e->marks & QD_MARK_SYMLINK);
}

// Whether the entry is a directory where another mount begins.
[[nodiscard]] constexpr bool qd_tree_is_mount(const qd_entry* e) { return e->is_dir && (e->marks & QD_MARK_MOUNT); }

constexpr uint64_t QD_ENTRY_CHUNK_SIZE = 67108864;  // 64 MiB
constexpr uint64_t QD_NAME_CHUNK_SIZE = 33554432;   // 32 MiB
constexpr uint32_t QD_MAX_NAME_LEN = 65535;

// A directory that could not be read, with the reason.
struct qd_read_error {
    qd_entry* dir;
    int32_t err;  // errno value
};

// One name of a file with more than one link.
struct qd_link_name {
    uint64_t dev;
    uint64_t ino;
    qd_entry* entry;
    uint64_t nlink = 0;  // the file's link count as its source gave it (an import); 0: not known
};

// The one order of inodes, by device and then inode number: -1, 0 or 1.
inline int qd_tree_compare_inodes(uint64_t dev_a, uint64_t ino_a, uint64_t dev_b, uint64_t ino_b) {
    if (dev_a != dev_b) return dev_a < dev_b ? -1 : 1;
    if (ino_a != ino_b) return ino_a < ino_b ? -1 : 1;
    return 0;
}

// qsort's comparator of two qd_link_name records by their inode.
inline int qd_link_name_by_inode(const void* a, const void* b) {
    const auto* x = static_cast<const qd_link_name*>(a);
    const auto* y = static_cast<const qd_link_name*>(b);
    return qd_tree_compare_inodes(x->dev, x->ino, y->dev, y->ino);
}

// Bytes that a directory's plain sums count more than once, because several
// names of one inode lie below it: apparent bytes, and allocated ones.
struct qd_link_excess {
    const qd_entry* dir;
    uint64_t apparent;
    uint64_t disk;
};

// A directory as the walk opened it, to know it again: a delete or a
// refresh acts on it only while it is still the same directory.
struct qd_dir_id {
    const qd_entry* dir;
    uint64_t dev;
    uint64_t ino;
};

struct qd_scan_result {
    qd_entry* root;         // the scanned directory; null until the driver sets it
    uint64_t total_size;    // the root's size after summing
    uint64_t total_files;   // the root's file count after summing
    uint64_t total_dirs;    // directories below the root, the root not counted
    double scan_time_ms;    // elapsed time of the walk, whole milliseconds
    qd_arena* entry_arena;  // every entry
    qd_arena* name_arena;   // every name
    // Beyond the library's documents: disk usage, hard links and read errors.
    // During a scan the lists grow under the slot's mutex; afterwards they are read-only.
    uint64_t total_disk_usage;  // the root's disk usage after summing, each inode once
    uint64_t read_errors;       // directories marked QD_MARK_READ_ERROR
    qd_read_error* errors;      // malloc'd, `error_count` of `error_cap`
    uint64_t error_count;
    uint64_t error_cap;
    qd_link_name* links;  // malloc'd, `link_count` of `link_cap`; every name of a linked file
    uint64_t link_count;
    uint64_t link_cap;
    qd_link_excess* excess;  // malloc'd and kept by usage alone, sorted by `dir`; null when no directory has any
    uint64_t excess_count;
    uint64_t excess_cap;
    // What the walk held of the disk (engine/identity): the root it read,
    // open until the record is freed (-1: none, as for an import), and the
    // identity of every directory it opened, sorted by `dir` once finished.
    int root_fd;
    // When the tree was read, in seconds since 1970: the end of the walk,
    // or an import's own timestamp; 0 when not known.
    uint64_t finished_at;
    qd_dir_id* dir_ids;  // malloc'd, `dir_id_count` of `dir_id_cap`
    uint64_t dir_id_count;
    uint64_t dir_id_cap;
    // The memory both arenas may grow into; `memory.refused` (with its text)
    // once the tree stopped for want of it.
    qd_arena_limit memory;
    bool imported;  // read from exports: no entry describes a file on this machine
    // What an import of one file keeps to write that file back as it came
    // (formats/ncdu_source), in an arena of its own; both null for a scan
    // and for several files read into one tree.
    qd_arena* source_arena;
    const struct qd_ncdu_source* ncdu_source;
};

// A zeroed entry (no links, no name, not a directory), or null.
[[nodiscard]] qd_entry* qd_tree_new_entry(qd_arena* entry_arena);

// Puts `child` at the head of `parent`'s child list.
void qd_tree_add_child(qd_entry* parent, qd_entry* child);

// Stores the name (`len` truncated to 16 bits). When the store fails the entry
// reads as having an empty name.
void qd_tree_set_name(qd_entry* entry, qd_arena* name_arena, const char* name, int32_t len);

// The entry's NUL-terminated name; never null ("" when it has none).
[[nodiscard]] const char* qd_tree_get_name(const qd_entry* entry, const qd_arena* name_arena);

// Fills size, disk_usage, file_count and dir_count of the whole subtree,
// children first. Sums saturate at 2^64 - 1. An excluded entry counts as
// nothing: no bytes, no file, no directory.
void qd_tree_accumulate_sizes(qd_entry* entry);

// Adds `b` to `a`, saturating at 2^64 - 1.
[[nodiscard]] constexpr uint64_t qd_sat_add(uint64_t a, uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }

// Records that `dir` could not be read (marks it too); false when the record
// cannot grow (the mark is still set). During a scan the caller holds the slot's mutex.
bool qd_tree_note_read_error(qd_scan_result* result, qd_entry* dir, int32_t err);

// The errno recorded for `dir`, or 0.
[[nodiscard]] int32_t qd_tree_read_error_of(const qd_scan_result* result, const qd_entry* dir);

// Records one name of a file with more than one link (marks it too); false
// when the record cannot grow. During a scan the caller holds the slot's mutex.
bool qd_tree_note_link(qd_scan_result* result, qd_entry* entry, uint64_t dev, uint64_t ino);

// The entry after `e` in a pre-order walk of the subtree of `top` (children
// in list order), not entering `e`'s children when `enter` is false; null at
// the end. Walks the parent links, so a tree of any depth costs no stack.
[[nodiscard]] qd_entry* qd_tree_next(const qd_entry* top, const qd_entry* e, bool enter = true);

// Number of entries in the child list.
[[nodiscard]] int32_t qd_tree_child_count(const qd_entry* entry);

// Number of symbolic links kept at or below `top`, which no count of the
// entry holds; walks the subtree without stack.
[[nodiscard]] uint64_t qd_tree_count_symlinks(const qd_entry* top);

// Whether entries[i] of a chosen set goes with another of them: it lies
// below one, or is one named earlier again (null entries are skipped), so
// acting on the others already covers it.
[[nodiscard]] bool qd_tree_goes_with_another(qd_entry* const* entries, uint64_t count, uint64_t i);

// Writes the path from the root down to `entry`, joined with "/" and cut to
// `size` - 1 bytes, into `buf`; returns `buf`. A size of 0 or less leaves the
// buffer untouched.
char* qd_tree_get_path(const qd_entry* entry, const qd_arena* name_arena, char* buf, int32_t size);

// Writes the whole path of `entry`, however long, into the malloc'd buffer
// `*buf` of `*cap` bytes (null and 0 to start), growing it as needed; the
// caller frees `*buf`. Returns `*buf`, or null (buffer unchanged, still the
// caller's) when the path cannot be had for want of memory.
[[nodiscard]] char* qd_tree_get_full_path(const qd_entry* entry, const qd_arena* name_arena, char** buf, size_t* cap);

// A result record with both arenas, no root and no root held open, or null.
[[nodiscard]] qd_scan_result* qd_scan_result_create();

// Frees the record, both arenas and so every entry and name, and closes the
// root it holds; null does nothing.
void qd_scan_result_free(qd_scan_result* result);
