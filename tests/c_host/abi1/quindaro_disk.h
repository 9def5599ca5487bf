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

#ifdef __cplusplus
}
#endif

#endif /* QUINDARO_DISK_H */
