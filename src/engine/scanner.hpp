// Scan slots, the scan driver and the lifecycle of a scan.
//
// Every scan lives in one of 32 slots from the claim that starts it to the
// release that frees it. A scan id is the slot's index.
//
// Locks: `g_scans_mutex` is held only while a slot is claimed. A slot's
// `mutex` is held by the walker around every allocation from the result's
// arenas, every change of its shared lists (read errors, hard-link names, the
// visited set) and each read of a name by position, never across a
// file-system call. The entries of a block the walker has taken, and the
// child list of the directory it reads, are its own until the walk ends, and
// are filled and linked without the lock. The walk's own locks (its stack,
// descriptor waits) are never held with this one. No code holds two locks at
// once.
#pragma once

#include <atomic>
#include <cstdint>

#include "engine/exclude.hpp"
#include "engine/platform.hpp"
#include "engine/threadpool.hpp"
#include "engine/tree.hpp"
#include "quindaro_disk.h"

constexpr int32_t QD_MAX_SCANS = 32;

// The scan states QD_SCAN_PENDING .. QD_SCAN_CANCELLED come from the public header.

// What to scan and how. The first four members are the exported call's; the
// rest are the program's and stay zero for a host of the C interface.
struct qd_scan_options {
    const char* path;   // borrowed; copied into the slot
    int32_t max_depth;  // 0 or negative: unlimited
    bool follow_symlinks;
    bool skip_pseudo_fs;
    bool one_file_system = false;  // directories on another device than the root: listed, marked, not entered
    bool exclude_caches = false;   // directories holding a valid CACHEDIR.TAG: marked excluded, not entered
    const qd_exclude_list* excludes = nullptr;  // borrowed, read while the scan runs: must outlive it; null: none
    int32_t workers = 0;                        // walking threads; 0: one per processor the process may use, 2..16
    // The slot takes `excludes` once the scan has started (an id returned)
    // and frees it with the slot; on -1 the caller keeps it.
    bool owns_excludes = false;
};

// What an imported file said of itself, kept with its id for the host.
constexpr uint32_t QD_ORIGIN_TEXT = 64;  // bytes of a writer's name or version, NUL included

struct qd_scan_origin {
    uint64_t timestamp;  // 0 when absent
    bool has_timestamp;
    char progname[QD_ORIGIN_TEXT];
    char progver[QD_ORIGIN_TEXT];
};

// The report texts a slot keeps for its host.
enum qd_report_text : int32_t { QD_REPORT_TREE, QD_REPORT_TOP, QD_REPORT_EXTENSIONS, QD_REPORT_TEXTS };

struct scan_slot {
    qd_scan_result* result;  // written by the driver before its final state, by the release after the join
    char* path;              // the slot's own copy; read-only while the scan runs
    int32_t max_depth;
    bool follow_symlinks;
    bool skip_pseudo_fs;
    bool one_file_system;
    bool exclude_caches;
    const qd_exclude_list* excludes;  // borrowed from the options; read-only while the scan runs
    int32_t workers;                  // from the options; 0: the default pool size
    // Sequentially consistent: the driver stores the totals and the time
    // before QD_SCAN_DONE, so a reader that sees DONE sees a finished tree.
    std::atomic<int32_t> state;
    std::atomic<int32_t> cancel;  // 0 = go on, 1 = stop requested
    qd_thread thread;             // host calls only
    bool has_thread;              // host calls only
    // Entries the walk has linked so far: the program's progress line. Only
    // grows while the scan runs; any thread may read it at any time.
    std::atomic<uint64_t> progress;
    // The directory the walk last began to read (null before the first):
    // stored by the walking threads, read by qd_scanner_reading.
    std::atomic<const qd_entry*> reading;
    qd_mutex mutex;  // exists exactly while the slot is claimed
    // Set under g_scans_mutex by the claim; cleared last by the release (a
    // release store), so a claim that sees the slot free finds nothing of
    // the old scan in use.
    std::atomic<bool> in_use;
    // Texts handed to the host by the report calls (null until asked for).
    // Only the host's report calls for this id touch them, one at a time;
    // the slot frees them as it is released.
    char* report_texts[QD_REPORT_TEXTS];
    qd_exclude_list* owned_excludes;  // freed by the release, after the join; null: none
    // Why a result held by the slot is incomplete or missing, for the host
    // (a malloc'd text and its code); set by the host's calls only.
    char* error_text;
    int32_t error_code;
    // What the file of an import said of itself (null: a scan); malloc'd,
    // set by the import call before it hands out the id, freed by the release.
    qd_scan_origin* origin;
};

// The slot table and its claim lock are initialised statically, before any
// code of the library runs: every slot free, the lock created. No call has
// to set them up first, and nothing ever sets them up again.
extern scan_slot g_scans[QD_MAX_SCANS];

// Claims a slot and starts its scan thread; the scan id, or -1.
[[nodiscard]] int32_t qd_scanner_scan_async(const qd_scan_options* options);

// Claims a slot for a finished `result` (an import) and marks it done; the
// slot owns the result from then on. The scan id, or -1 (the caller keeps
// the result) when no slot is free or the root's name cannot be copied.
[[nodiscard]] int32_t qd_scanner_adopt(qd_scan_result* result);

// Runs a whole scan on the calling thread; the caller owns the returned
// record (free with qd_scan_result_free). Null when no slot is free, the path
// is null, the record could not be created, or the scan failed (a tree that
// lost entries is never handed out).
[[nodiscard]] qd_scan_result* qd_scanner_scan(const qd_scan_options* options);

// Slots not in use at this moment (a hint: another thread may claim one).
[[nodiscard]] int32_t qd_scanner_free_slots();

// The slot of a valid id (index 0..31 and in use), or null.
[[nodiscard]] scan_slot* qd_scanner_slot(int32_t scan_id);

// The state of a valid id, or -1.
[[nodiscard]] int32_t qd_scanner_get_state(int32_t scan_id);

// Entries linked into the tree so far (the root not counted); 0 for an
// invalid id. Lock-free: for a progress display while the scan runs.
[[nodiscard]] uint64_t qd_scanner_progress(int32_t scan_id);

// Writes the path of the directory the scan last began to read into `out`
// (`cap` bytes, cut when longer) and gives true; false, with `out` empty,
// for an invalid id or before the first directory. Takes the slot's mutex,
// so names are read as the walk allows: for a progress display, a few times
// a second.
bool qd_scanner_reading(int32_t scan_id, char* out, size_t cap);

// Requests cancellation; an invalid id does nothing.
void qd_scanner_cancel(int32_t scan_id);

// The slot's result record whatever the state, or null for an invalid id.
[[nodiscard]] qd_scan_result* qd_scanner_get_result(int32_t scan_id);

// Cancels, joins the scan thread, releases the slot and all it owns.
void qd_scanner_free(int32_t scan_id);

// Releases every claimed slot (joining running scans) with its report texts,
// leaving the table as freshly initialised. No scan may be started meanwhile.
void qd_scanner_cleanup();
