// The entry tree of a scan and the scan's result record.
//
// Every file and directory of a scan is one fixed-size qd_entry in the entry
// arena; names live in the name arena and are addressed by position. Nothing
// is freed on its own: the whole tree goes with qd_scan_result_free.
//
// While a scan runs, entries are created, named and linked only under the
// scan slot's mutex, and names are read back under it too. Once the scan is
// done the tree is read without locks; only the ordering of child lists
// writes to it, and its callers keep it apart from every other reader.
#pragma once

#include <cstdint>

#include "arena.hpp"

struct qd_entry {
    qd_entry* parent;        // null for the root
    qd_entry* first_child;   // head of the unordered child list
    qd_entry* next_sibling;  // null for the last child
    uint64_t size;           // a file's bytes; a directory's sum once summed
    uint64_t file_count;     // files at or below; 1 for a file
    uint64_t dir_count;      // directories strictly below; 0 for a file
    uint32_t name_offset;    // position in the name arena
    uint16_t name_len;       // 0: no name
    uint8_t is_dir;          // 1 for a directory, 0 for every other kind
    uint8_t depth;           // level below the root, modulo 256
};
static_assert(sizeof(qd_entry) == 56, "entries lie back to back in 56 bytes");
static_assert(sizeof(qd_entry) % 8 == 0, "entries stay 8-aligned in the arena");

constexpr uint64_t QD_ENTRY_CHUNK_SIZE = 67108864;  // 64 MiB
constexpr uint64_t QD_NAME_CHUNK_SIZE = 33554432;   // 32 MiB
constexpr uint32_t QD_MAX_NAME_LEN = 65535;

struct qd_scan_result {
    qd_entry* root;           // the scanned directory; null until the driver sets it
    uint64_t total_size;      // the root's size after summing
    uint64_t total_files;     // the root's file count after summing
    uint64_t total_dirs;      // directories below the root, the root not counted
    double scan_time_ms;      // elapsed time of the walk, whole milliseconds
    qd_arena* entry_arena;    // every entry
    qd_arena* name_arena;     // every name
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

// Fills size, file_count and dir_count of the whole subtree, children first.
void qd_tree_accumulate_sizes(qd_entry* entry);

// Number of entries in the child list.
[[nodiscard]] int32_t qd_tree_child_count(const qd_entry* entry);

// Writes the path from the root down to `entry`, joined with "/" and cut to
// `size` - 1 bytes, into `buf`; returns `buf`. A size of 0 or less leaves the
// buffer untouched.
char* qd_tree_get_path(const qd_entry* entry, const qd_arena* name_arena, char* buf, int32_t size);

// A result record with both arenas and no root, or null.
[[nodiscard]] qd_scan_result* qd_scan_result_create();

// Frees the record, both arenas and so every entry and name; null does nothing.
void qd_scan_result_free(qd_scan_result* result);
