/*
 * quindaro-disk: a disk-usage scanner for Linux.
 *
 * The whole C interface of libquindaro_disk.so. A host starts a background
 * scan of a directory tree, polls it, may cancel it, fetches JSON reports once
 * it is done, and frees it. Up to 32 scans exist at once, each addressed by a
 * scan id from 0 to 31.
 *
 * Threads: disk_scan, disk_scan_status and disk_scan_cancel may be called from
 * any thread at any time. For one scan id the host makes the three report
 * calls one at a time, calls disk_free once and never during another call for
 * that id.
 *
 * Ownership: every text returned here belongs to the library. A text from
 * disk_scan_result or disk_get_extensions stays valid until disk_free(id); a
 * text from disk_get_top stays valid until the next disk_get_top for the same
 * id or disk_free(id). The host never frees or changes them.
 *
 * Documents are JSON with no whitespace and no final line feed. Names are
 * written as the bytes the file system holds, so a name that is not valid
 * UTF-8 reaches the document as its raw bytes.
 *
 * Unloading: the library is linked so that dlclose never unmaps it. A host
 * that closes it while scans run does not crash: the scans go on to their end
 * on their own threads and keep their memory until the process exits, since
 * nothing can free them any more. A host that wants them gone calls disk_free
 * for each id before dlclose. Loading the library again gives back the same,
 * still loaded copy with its scans.
 *
 * Out of memory: a report that cannot be built for want of memory is
 * {"error":"out of memory"} from disk_scan_result and "[]" from disk_get_top
 * and disk_get_extensions, so "[]" means either that nothing matched or that
 * memory ran out; null then means that not even that text could be had.
 */
#ifndef QUINDARO_DISK_H
#define QUINDARO_DISK_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(QD_BUILDING_LIBRARY)
#define QD_API __attribute__((visibility("default")))
#else
#define QD_API
#endif

/* No exception leaves these functions; C++ callers see that in the type. */
#ifdef __cplusplus
#define QD_NOEXCEPT noexcept
#else
#define QD_NOEXCEPT
#endif

/* Scan states, as read by disk_scan_status. -1 also answers an invalid id. */
#define QD_SCAN_PENDING 0   /* started, the scan thread has not begun */
#define QD_SCAN_RUNNING 1   /* the tree is being walked */
#define QD_SCAN_DONE 2      /* finished: the reports are available */
#define QD_SCAN_FAILED (-1) /* out of memory before the walk could start */
#define QD_SCAN_CANCELLED (-2)

/*
 * Starts a scan of `path` on a thread of its own. `max_depth` limits how many
 * levels below the root are read (0 or negative: no limit); a nonzero
 * `follow_symlinks` follows symbolic links. Pseudo file systems (/proc, /sys,
 * tmpfs mounts below the root, ...) are listed but not entered.
 * Returns the scan id, or -1 when the path is null, all 32 slots are in use or
 * the scan thread cannot be started. A path that cannot be opened still gives
 * a scan that ends done with an empty tree.
 */
QD_API int disk_scan(const char* path, int max_depth, int follow_symlinks) QD_NOEXCEPT;

/* The scan's state (QD_SCAN_*), or -1 for an invalid id. Never blocks. */
QD_API int disk_scan_status(int scan_id) QD_NOEXCEPT;

/* Asks the scan to stop; it then ends QD_SCAN_CANCELLED. A finished scan keeps
 * its state. Never blocks; an invalid id does nothing. */
QD_API void disk_scan_cancel(int scan_id) QD_NOEXCEPT;

/* Cancels the scan if it still runs, waits for its thread, and releases the
 * slot with its tree and every text returned for it. The id may be handed out
 * again by a later disk_scan. An invalid id does nothing. */
QD_API void disk_free(int scan_id) QD_NOEXCEPT;

/* The whole tree as one JSON object, children largest first:
 * {"path":...,"total_size":N,"total_files":N,"total_dirs":N,
 *  "scan_time_ms":X.X,"children":[{"name":...,"size":N,"files":N,
 *  "is_dir":true,"children":[...]},...]}
 * Built once; later calls return the same pointer. Null unless the scan is
 * done. May return {"error":"no result"} or {"error":"out of memory"}. */
QD_API const char* disk_scan_result(int scan_id) QD_NOEXCEPT;

/* The n largest files, largest first: [{"path":...,"size":N},...], each
 * path whole however long. n beyond the number of files gives every file.
 * Rebuilt on every call; the previous text for this id is freed.
 * "[]" for n <= 0, for a tree without files, or when memory runs out while
 * the report is built; a later call tries again. Null unless the scan is
 * done. */
QD_API const char* disk_get_top(int scan_id, int n) QD_NOEXCEPT;

/* Space per file-name extension, largest total first:
 * [{"ext":".txt","total_size":N,"count":N},...]. Built once; later calls
 * return the same pointer, so a "[]" given for want of memory stays for the
 * life of the scan. Null unless the scan is done. */
QD_API const char* disk_get_extensions(int scan_id) QD_NOEXCEPT;

/* ======================================================================
 * The second family (symbol version QUINDARO_DISK_2)
 *
 * Everything the program does, for a host: scans with options, disk usage
 * beside apparent sizes, marks and read errors, reports by measure, an
 * entry-by-entry view of a finished tree, ncdu-format import and export,
 * and comparisons. The calls carry the prefix qdisk_. A scan or import of
 * this family gets an id of the same table as disk_scan: disk_scan_status,
 * disk_scan_cancel and disk_free accept it, and the seven calls' documents
 * for it stay those of the first family.
 *
 * Errors: every call that can fail returns a negative QDISK_E_* code (or
 * null) and never a partial result reported as complete; out of memory is
 * QDISK_E_NO_MEMORY wherever it happens. A call that fails without an id
 * to keep the reason (qdisk_scan, qdisk_import, ...) leaves its text for
 * the calling thread in qdisk_last_error().
 *
 * Threads: as for the first family. Calls that take a scan id and read its
 * tree (reports, entry view, export, comparison) are made one at a time
 * for that id, never during disk_free of it; qdisk_progress may be called
 * from any thread at any time. Options objects belong to their creator;
 * one may be used by one thread at a time.
 *
 * Ownership: a char* returned here belongs to the host, which releases it
 * with qdisk_text_free. A const char* belongs to the library and stays
 * valid as the call says.
 * ====================================================================== */

/* The version of the second family this header describes; qdisk_version()
 * gives that of the loaded library, which is at least this for a host that
 * calls nothing newer. */
#define QDISK_VERSION 3

/* Error codes: 0 is success, every failure is below 0. */
#define QDISK_OK 0
#define QDISK_E_INVALID (-1)     /* a null or otherwise invalid argument */
#define QDISK_E_UNKNOWN_KEY (-2) /* an option key this library does not know */
#define QDISK_E_BAD_VALUE (-3)   /* a value out of the option's range, or of the wrong type */
#define QDISK_E_NO_MEMORY (-4)   /* memory ran out; nothing was changed or handed out */
#define QDISK_E_NO_SLOT (-5)     /* all 32 scan ids are in use */
#define QDISK_E_BAD_ID (-6)      /* not the id of a scan or import in use */
#define QDISK_E_NOT_DONE (-7)    /* the scan has not finished (or was cancelled or failed) */
#define QDISK_E_ROOT (-8)        /* the root cannot be examined or opened */
#define QDISK_E_IO (-9)          /* reading or writing a file failed */
#define QDISK_E_FORMAT (-10)     /* an import is not a valid ncdu-format export */
#define QDISK_E_FAILED (-11)     /* the scan failed (out of memory while it ran) */
#define QDISK_E_CANCELLED (-12)  /* the scan was cancelled */

/* Option keys: stable numbers, never renumbered or reused. */
#define QDISK_OPT_READ_DEPTH 1      /* int, 0 (no limit) to 65535: levels below the root that are read */
#define QDISK_OPT_FOLLOW_LINKS 2    /* int 0 or 1: follow symbolic links */
#define QDISK_OPT_ONE_FILE_SYSTEM 3 /* int 0 or 1: do not enter directories on other devices (-x) */
#define QDISK_OPT_EXCLUDE 4         /* text, repeatable: an exclusion pattern, as the program's --exclude */
#define QDISK_OPT_EXCLUDE_FROM 5    /* text, repeatable: a file of patterns, one a line ("-": stdin) */
#define QDISK_OPT_EXCLUDE_CACHES 6  /* int 0 or 1: skip directories holding a valid CACHEDIR.TAG */
#define QDISK_OPT_WORKERS 7         /* int, 0 (one per processor, 2..16) to 256; above 16: 16 */
#define QDISK_OPT_ENTER_PSEUDO_FS 8 /* int 0 or 1: enter pseudo file systems (/proc, tmpfs, ...) */
/* Since version 3: int 0 or 1: an absolute exclusion pattern that names no
 * path below the root leaves out nothing, and qdisk_scan goes on, instead of
 * refusing the scan (qdisk_options_outside tells which one). */
#define QDISK_OPT_KEEP_OUTSIDE 9

/* What qdisk_option_type tells of a key. */
#define QDISK_TYPE_UNKNOWN 0
#define QDISK_TYPE_INT 1
#define QDISK_TYPE_TEXT 2

/* Measures. */
#define QDISK_MEASURE_DISK 0     /* allocated bytes, each inode once (du) */
#define QDISK_MEASURE_APPARENT 1 /* bytes in the files, each inode once (du --apparent-size) */

/* Orders of a directory's children in the entry view. */
#define QDISK_ORDER_DISK 0     /* disk usage, largest first */
#define QDISK_ORDER_APPARENT 1 /* apparent size, largest first */
#define QDISK_ORDER_NAME 2     /* name bytes, ascending */
#define QDISK_ORDER_NONE 3     /* as the tree holds them (no sorting) */

/* Kinds of an entry. */
#define QDISK_KIND_FILE 0 /* every entry that is neither a directory nor a kept link */
#define QDISK_KIND_DIR 1
#define QDISK_KIND_SYMLINK 2 /* a symbolic link not followed: its own blocks count, no bytes, no file */

/* Marks of an entry (bits). */
#define QDISK_MARK_READ_ERROR 1 /* a directory that could not be read: its contents are missing */
#define QDISK_MARK_OTHER_FS 2   /* a directory on another device, not entered */
#define QDISK_MARK_PSEUDO_FS 4  /* a directory on a pseudo file system, not entered */
#define QDISK_MARK_EXCLUDED 8   /* matched an exclusion: counted nowhere, not entered */
#define QDISK_MARK_HARD_LINK 16 /* a file with several names; its inode counts once in every total */
#define QDISK_MARK_MOUNT 64     /* a directory where another mount begins */
#define QDISK_MARK_NOT_READ 128 /* a directory at the reading depth limit: listed, contents not read */

/* The version of the second family that the loaded library implements. */
QD_API int qdisk_version(void) QD_NOEXCEPT;

/* The type of an option key (QDISK_TYPE_*): QDISK_TYPE_UNKNOWN for a key
 * this library does not know, so a host can ask before it sets one. */
QD_API int qdisk_option_type(int key) QD_NOEXCEPT;

/* The text of the calling thread's last failed call that returned no id
 * ("" when none): valid until that thread's next qdisk_ call. */
QD_API const char* qdisk_last_error(void) QD_NOEXCEPT;

/* Releases a text a qdisk_ call returned; null does nothing. */
QD_API void qdisk_text_free(char* text) QD_NOEXCEPT;

/* ---- options ---- */

typedef struct qdisk_options qdisk_options;

/* A new options object holding the defaults (every option 0, no patterns),
 * or null when memory ran out. Released with qdisk_options_free. */
QD_API qdisk_options* qdisk_options_new(void) QD_NOEXCEPT;

/* Releases the object and its patterns; null does nothing. A scan started
 * with it keeps its own copy, so the object may go at any time. */
QD_API void qdisk_options_free(qdisk_options* options) QD_NOEXCEPT;

/* Sets an int option: QDISK_OK, or QDISK_E_UNKNOWN_KEY, QDISK_E_BAD_VALUE
 * (out of range, or a text key), QDISK_E_INVALID (null object); a failed
 * call changes nothing. */
QD_API int qdisk_options_set_int(qdisk_options* options, int key, int64_t value) QD_NOEXCEPT;

/* Adds a text option (the text is copied): an exclusion pattern, or a
 * pattern file read at once (QDISK_E_IO with qdisk_last_error when it
 * cannot be read). QDISK_E_BAD_VALUE for an int key or an empty text. */
QD_API int qdisk_options_set_text(qdisk_options* options, int key, const char* value) QD_NOEXCEPT;

/* ---- scans ---- */

/* Starts a scan of `path` with `options` (null: the defaults), as
 * disk_scan does. The id (0..31), or QDISK_E_INVALID (null path),
 * QDISK_E_ROOT (the path is not a directory, or a link to one, that can be
 * opened: "cannot read PATH: REASON"), QDISK_E_BAD_VALUE (an absolute
 * exclusion pattern that names no path below PATH), QDISK_E_NO_SLOT or
 * QDISK_E_NO_MEMORY, with the text in qdisk_last_error. */
QD_API int qdisk_scan(const char* path, const qdisk_options* options) QD_NOEXCEPT;

/* Entries linked into the tree so far (the root not counted) in
 * `*entries`: QDISK_OK or QDISK_E_BAD_ID. Lock-free; any thread. */
QD_API int qdisk_progress(int scan_id, uint64_t* entries) QD_NOEXCEPT;

/* Why the scan or import `scan_id` failed or is incomplete: QDISK_OK for a
 * scan still running or done without fault, else a QDISK_E_* code; a done
 * scan whose root could not be read gives QDISK_E_ROOT. `*text` (may be
 * null) receives a text that says so ("" for QDISK_OK), valid until
 * disk_free(scan_id). QDISK_E_BAD_ID for an invalid id. */
QD_API int qdisk_error(int scan_id, const char** text) QD_NOEXCEPT;

/* ---- reports (the program's documents) ----
 * Each returns a new JSON text the host frees with qdisk_text_free, or null
 * (QDISK_E_BAD_ID, QDISK_E_NOT_DONE, QDISK_E_INVALID or QDISK_E_NO_MEMORY in
 * qdisk_last_error). Every size is given in both measures, "size" the
 * apparent bytes and "disk_usage" the allocated ones, each inode once; the
 * measure decides the order and what "largest" means. Marks are listed by
 * name: "read_error", "other_fs", "pseudo_fs", "excluded", "hard_link",
 * "mount" (a directory where another mount begins), "not_read" (a directory
 * at the reading depth limit, listed unread). */

/* {"path":P,"measure":"disk usage"|"apparent size","total_size":N,
 *  "total_files":N,"total_dirs":N,"scan_time_ms":X.X,"disk_usage":N,
 *  "read_errors":N[,"partial":true,"unread_dirs":N],
 *  "errors":[{"path":P,"errno":N,"error":T},...],
 *  "tree":E} with E = {"name":..,"size":N,"disk_usage":N,"files":N,
 *  "dirs":N,"is_dir":B,"marks":[..],"children":[E,...]}: children largest
 * first in the measure (equal ones by name), down to `depth` levels below
 * the root (0: all); sizes below the cut are still whole. */
QD_API char* qdisk_report_tree(int scan_id, int measure, int depth) QD_NOEXCEPT;

/* The `n` largest files in the measure (n <= 0: none), each inode once by
 * its first path: [{"path":P,"size":N,"disk_usage":N,"marks":[..]},...]. */
QD_API char* qdisk_report_top(int scan_id, int measure, int n) QD_NOEXCEPT;

/* Space per extension, largest first in the measure, each inode once, the
 * `n` first rows (n <= 0: all): [{"ext":E,"size":N,"disk_usage":N,
 * "count":N},...]. */
QD_API char* qdisk_report_extensions(int scan_id, int measure, int n) QD_NOEXCEPT;

/* {"path":P,"total_size":N,"total_files":N,"total_dirs":N,
 *  "scan_time_ms":X.X,"disk_usage":N,"read_errors":N} with, when the
 * reading depth left directories unread (marked "not_read"),
 * ,"partial":true,"unread_dirs":N before the closing brace. */
QD_API char* qdisk_report_summary(int scan_id) QD_NOEXCEPT;

/* ---- entry by entry ----
 * For trees too large for one document. An entry is a nonzero handle,
 * valid until disk_free(scan_id); 0 means none. Nothing is allocated. */

typedef uint64_t qdisk_entry;

typedef struct qdisk_entry_info {
    size_t struct_size; /* set by the host to sizeof(qdisk_entry_info) */
    const char* name;   /* the name's bytes (not NUL-terminated for a host: use name_len) */
    size_t name_len;
    uint64_t size;       /* apparent bytes, each inode once */
    uint64_t disk_usage; /* allocated bytes, each inode once */
    uint64_t files;      /* files at or below (1 for a file) */
    uint64_t dirs;       /* directories strictly below */
    int kind;            /* QDISK_KIND_* */
    unsigned marks;      /* QDISK_MARK_* bits */
    uint64_t inode;      /* the inode of a hard-linked file; 0 when not recorded */
    uint64_t nlink;      /* names of a hard-linked file in the tree; 1 otherwise */
} qdisk_entry_info;

/* The root of a finished scan or import, or 0 (not done, bad id). */
QD_API qdisk_entry qdisk_entry_root(int scan_id) QD_NOEXCEPT;

/* The first child of `dir` after ordering its children by `order`
 * (QDISK_ORDER_*; the order stays until the next call for that directory),
 * or 0 when it has none or an argument is invalid. Excluded entries are
 * children too, with their mark. */
QD_API qdisk_entry qdisk_entry_first_child(int scan_id, qdisk_entry dir, int order) QD_NOEXCEPT;

/* The next child of the same directory in that order, or 0. */
QD_API qdisk_entry qdisk_entry_next(int scan_id, qdisk_entry entry) QD_NOEXCEPT;

/* The parent of an entry, or 0 for the root. */
QD_API qdisk_entry qdisk_entry_parent(int scan_id, qdisk_entry entry) QD_NOEXCEPT;

/* Fills `*info` (as far as info->struct_size allows): QDISK_OK, or
 * QDISK_E_INVALID for a handle that is not an entry of this scan,
 * QDISK_E_BAD_ID, QDISK_E_NOT_DONE. */
QD_API int qdisk_entry_get(int scan_id, qdisk_entry entry, qdisk_entry_info* info) QD_NOEXCEPT;

/* ---- ncdu-format files and comparisons ---- */

/* Reads an ncdu-format export (plain, gzip or zstd; "-": standard input)
 * into a new id whose state is done at once. The id, or QDISK_E_INVALID,
 * QDISK_E_IO, QDISK_E_FORMAT (qdisk_last_error says where: "line L, column
 * C: expected ..."), QDISK_E_NO_SLOT or QDISK_E_NO_MEMORY. Gzip and zstd
 * files need libz.so.1 and libzstd.so.1, loaded when such a file is met. */
QD_API int qdisk_import(const char* file) QD_NOEXCEPT;

/* Writes the finished tree `scan_id` to `fd` in the ncdu export format
 * (the descriptor is not closed; its metadata names progname
 * "quindaro-disk", the library's version as progver, and as timestamp the
 * end of the scan, or an import's own timestamp, so the same result always
 * gives the same bytes): QDISK_OK, or QDISK_E_IO (errno kept),
 * QDISK_E_NO_MEMORY, QDISK_E_BAD_ID, QDISK_E_NOT_DONE. */
QD_API int qdisk_export(int scan_id, int fd) QD_NOEXCEPT;

/* The changes from `old_id` to `new_id` (both done, of the same place), the
 * `n` largest by absolute change in the measure (n <= 0: all):
 * {"old":OLD,"new":NEW,"total_delta":N,"changes":[{"path":P,"old":N,
 * "new":N,"delta":N,"status":"grown"|"shrunk"|"new"|"deleted"},...]}
 * with OLD and NEW the two roots' paths. A new text to free, or null with
 * the reason in qdisk_last_error. */
QD_API char* qdisk_compare(int old_id, int new_id, int measure, int n) QD_NOEXCEPT;

/* ======================================================================
 * Since version 3 (symbol version QUINDARO_DISK_3)
 *
 * What a program needs beside the calls above to be a host of this
 * family alone: the exclusions a root leaves without effect, the directory
 * being read, the tree report cut at any depth, the summary with the first
 * family's total, several files read as one tree with what each says of
 * itself, and a changes document naming the scans as its host does. The
 * rules of threads, errors and ownership are those of version 2.
 * ====================================================================== */

/* How many absolute exclusion patterns of `options` name no path below
 * `root` (an existing directory, as it will be given to qdisk_scan): 0 or
 * more, or QDISK_E_INVALID (null options or root), QDISK_E_NO_MEMORY, with
 * the text in qdisk_last_error. When `first` is not null it receives the
 * first such pattern as a new text the host frees with qdisk_text_free
 * (null when there is none or the call fails). `options` is only read. */
QD_API int qdisk_options_outside(const qdisk_options* options, const char* root, char** first) QD_NOEXCEPT;

/* The path of the directory the scan last began to read, for a progress
 * display: written into `out` (`cap` bytes, cut to cap - 1 bytes when
 * longer, always NUL-terminated when cap > 0). Its length (> 0); 0, with
 * `out` empty, while no directory is being read (before the first, and once
 * the scan ended); QDISK_E_BAD_ID, or QDISK_E_INVALID for a null `out` or
 * cap 0. Takes the scan's lock briefly: a few calls a second, any thread. */
QD_API int qdisk_reading(int scan_id, char* out, size_t cap) QD_NOEXCEPT;

/* As qdisk_report_tree, with `depth` the levels written below the root:
 * negative for every level, 0 for the root alone (its "children" member
 * then left out, as for any entry at the cut). */
QD_API char* qdisk_report_tree_to_depth(int scan_id, int measure, int depth) QD_NOEXCEPT;

/* As qdisk_report_summary, with "total_size" the apparent bytes counting a
 * hard-linked file once for each of its names, as disk_scan_result's
 * total_size does; "disk_usage" still counts each inode once. */
QD_API char* qdisk_report_summary_by_name(int scan_id) QD_NOEXCEPT;

/* Reads `count` (1 to 256) ncdu-format exports ("-": standard input) into one new id, done at once. One file's root is
 * the tree's root; several hang under a root named "(N files)" in the order given, each named by its file as well
 * ("web1.json: /srv", "standard input: /srv"), and hard links are matched within one file only. The export timestamp
 * (qdisk_export) is the first file's, or the time of the import when it has
 * none. The id, or QDISK_E_INVALID, QDISK_E_IO, QDISK_E_FORMAT,
 * QDISK_E_NO_SLOT, QDISK_E_NO_MEMORY; then `*failed` (may be null) is the
 * index of the file at fault (-1 when none in particular) and
 * qdisk_last_error the reason without the file's name: "line L, column C:
 * expected ..." for a format error, else the system's reason. */
QD_API int qdisk_import_files(const char* const* files, int count, int* failed) QD_NOEXCEPT;

/* What the (first) file of an import said of itself. */
typedef struct qdisk_source {
    size_t struct_size;   /* set by the host to sizeof(qdisk_source) */
    int has_timestamp;    /* 1 when the file gives a timestamp */
    uint64_t timestamp;   /* seconds since the epoch, as written */
    const char* progname; /* the writer's name as written ("" when absent), any bytes */
    const char* progver;  /* its version likewise */
} qdisk_source;

/* Fills `*source` (as far as source->struct_size allows) for an id from
 * qdisk_import or qdisk_import_files; its texts stay valid until
 * disk_free(scan_id). QDISK_OK, QDISK_E_BAD_ID, or QDISK_E_INVALID (null,
 * a struct_size too small, or an id of a scan, which has no file). */
QD_API int qdisk_import_source(int scan_id, qdisk_source* source) QD_NOEXCEPT;

/* As qdisk_compare, with the document's "old" and "new" the texts given
 * (the host's own names of the scans, such as its file names; copied as
 * bytes) instead of the roots' paths, and `n` the number of changes listed:
 * negative for all, 0 for none (the totals alone). QDISK_E_INVALID also for
 * a null name. */
QD_API char* qdisk_compare_named(int old_id, int new_id, int measure, int n, const char* old_name,
                                 const char* new_name) QD_NOEXCEPT;

#ifdef __cplusplus
}
#endif

#endif /* QUINDARO_DISK_H */
