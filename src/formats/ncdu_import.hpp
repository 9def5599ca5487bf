// Reading ncdu-format exports (major version 1, any minor) back into a scan
// result, so every report and the browser work on a tree scanned elsewhere.
//
// The text is read in blocks through one fixed buffer and turned into entries
// as it streams past: memory is the tree's own plus the buffers, whatever the
// size of the file, and nesting of any depth costs no stack (the directory
// being filled is followed through the entries' parent links). Gzip and zstd
// files are recognised by their first bytes.
//
// Mapping: a directory is an array whose first element is its own info; a
// file is an info object. "asize" is a file's `size` (a directory's own
// apparent size is in no entry, only in the source kept for the export:
// directories carry the sum of their children),
// "dsize" is `disk_usage` (a directory's own blocks, summed later), "ino" with
// "nlink" > 1 or "hlnkc" records a hard-link name, "read_error" and
// "excluded" set marks; a "notreg" entry is a symbolic link when its "mode"
// says so or, without one, when it has bytes (a pipe, socket or device has
// none and is a file of no bytes). Unknown keys are skipped.
// Names are the file's bytes: escapes decoded (surrogate pairs joined), raw
// bytes kept as they are.
//
// A file read as a whole tree of its own (no `parent`) whose metadata says
// when it was made (a "timestamp") also keeps its source
// in the result (formats/ncdu_source), so that its export is the file again:
// a little per entry (about one byte, plus the values the tree has no place
// for, such as times and owners), in an arena of the result's own.
//
// One import runs on one thread and owns its result until it returns.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/tree.hpp"

// Where and why an import stopped.
struct qd_import_error {
    uint64_t line;    // 1-based line of the text; 0 when not about a place (I/O, memory)
    uint64_t column;  // 1-based byte column in that line
    char what[200];   // "expected ..." or the system's reason
};

// What the file says about itself.
constexpr uint32_t QD_IMPORT_PROG_TEXT = 64;  // bytes of a program's name or version, NUL included

struct qd_import_info {
    uint64_t timestamp;  // the metadata's "timestamp"; 0 when absent
    bool has_timestamp;
    // The metadata's "progname" and "progver" as written (any bytes; longer
    // texts cut); empty when absent or not strings.
    char progname[QD_IMPORT_PROG_TEXT];
    char progver[QD_IMPORT_PROG_TEXT];
};

// Reads one export from `fd` (read to its end, not closed) into `result`.
// With `parent` null the file's root directory becomes `result->root`;
// otherwise it is added as the last child of `parent`. `source` keeps the
// devices of different files apart, so hard links are matched within one
// file only. The tree is left unsummed: call qd_usage_finish once every file
// is in. False with `*err` filled on any failure; the entries read so far
// stay in the result's arenas.
[[nodiscard]] bool qd_import_ncdu_fd(qd_scan_result* result, qd_entry* parent, int fd, uint32_t source,
                                     qd_import_info* info, qd_import_error* err);

// The same over `len` bytes in memory (compressed or not).
[[nodiscard]] bool qd_import_ncdu_memory(qd_scan_result* result, qd_entry* parent, const void* data, size_t len,
                                         uint32_t source, qd_import_info* info, qd_import_error* err);

// Imports `count` files ("-": standard input) into a new, summed result: one
// file's root is the result's root; several hang under a root named
// "(N files)", in the order given, each named by its file as well
// ("web1.json: /srv"; "standard input: /srv" for "-"). `scan_time_ms` is the time the import took.
// Null on failure, with the index of the failing file in `*failed` and the
// reason in `*err`; `*info` is the first file's. The caller frees the result.
[[nodiscard]] qd_scan_result* qd_import_files(const char* const* paths, int32_t count, qd_import_info* info,
                                              int32_t* failed, qd_import_error* err);
