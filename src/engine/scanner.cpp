#include "engine/scanner.hpp"

#include <sys/resource.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/identity.hpp"
#include "engine/usage.hpp"
#include "engine/walk.hpp"

// Zero, constant-initialised: every slot free before the first call.
constinit scan_slot g_scans[QD_MAX_SCANS]{};

namespace {

constinit qd_mutex g_scans_mutex = PTHREAD_MUTEX_INITIALIZER;

constexpr int32_t MIN_WORKERS = 2;
constexpr int32_t MAX_WORKERS = 16;
constexpr int32_t MAX_DISK_WORKERS = 64;
constexpr int64_t DESCRIPTORS_PER_DISK_WORKER = 4;

void zero_slot(scan_slot* slot) {
    slot->result = nullptr;
    slot->path = nullptr;
    slot->max_depth = 0;
    slot->follow_symlinks = false;
    slot->skip_pseudo_fs = false;
    slot->one_file_system = false;
    slot->exclude_caches = false;
    slot->excludes = nullptr;
    slot->workers = 0;
    slot->state.store(QD_SCAN_PENDING);
    slot->cancel.store(0);
    slot->thread = qd_thread{};
    slot->has_thread = false;
    slot->progress.store(0);
    slot->reading.store(nullptr);
    slot->owned_excludes = nullptr;
    slot->error_text = nullptr;
    slot->error_code = 0;
    slot->origin = nullptr;
}

int32_t alloc_scan_slot() {
    qd_mutex_lock(&g_scans_mutex);
    for (int32_t i = 0; i < QD_MAX_SCANS; i++) {
        scan_slot* slot = &g_scans[i];
        if (slot->in_use.load()) continue;
        zero_slot(slot);
        slot->in_use.store(true);
        qd_mutex_init(&slot->mutex);
        qd_mutex_unlock(&g_scans_mutex);
        return i;
    }
    qd_mutex_unlock(&g_scans_mutex);
    return -1;
}

// Frees what the slot owns and hands it back; `in_use` is cleared last.
void release_slot(scan_slot* slot) {
    for (char*& text : slot->report_texts) {
        free(text);
        text = nullptr;
    }
    qd_scan_result_free(slot->result);
    slot->result = nullptr;
    free(slot->path);
    slot->path = nullptr;
    qd_exclude_free(slot->owned_excludes);
    slot->owned_excludes = nullptr;
    free(slot->error_text);
    slot->error_text = nullptr;
    free(slot->origin);
    slot->origin = nullptr;
    qd_mutex_destroy(&slot->mutex);
    slot->in_use.store(false, std::memory_order_release);
}

// Fills a claimed slot from the options; false (slot released) when the path
// is null or cannot be copied.
bool fill_slot(scan_slot* slot, const qd_scan_options* options) {
    slot->max_depth = options->max_depth;
    slot->follow_symlinks = options->follow_symlinks;
    slot->skip_pseudo_fs = options->skip_pseudo_fs;
    slot->one_file_system = options->one_file_system;
    slot->exclude_caches = options->exclude_caches;
    slot->excludes = options->excludes;
    slot->workers = options->workers;
    slot->path = options->path ? qd_text_copy(options->path) : nullptr;
    if (slot->path) return true;
    release_slot(slot);
    return false;
}

// The walking threads: as the options ask (at least 1), else one per
// processor, 2..16. A walk that follows links reads a directory reached twice
// only where it is met first, and with several threads which place that is
// depends on timing: it walks on one thread, so every scan of the same tree
// gives the same documents.
int32_t pool_size(const scan_slot* slot) {
    if (slot->workers > 0) return slot->workers > MAX_WORKERS ? MAX_WORKERS : slot->workers;
    if (slot->follow_symlinks) return 1;
    int32_t n = qd_cpu_count();
    if (n < MIN_WORKERS) return MIN_WORKERS;
    if (n > MAX_WORKERS) return MAX_WORKERS;
    return n;
}

// Half the descriptors the process may open: the rest stay the host's.
int64_t descriptor_budget() {
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
    if (limit.rlim_cur == RLIM_INFINITY) return INT64_MAX / 2;
    return static_cast<int64_t>(limit.rlim_cur / 2);
}

// The walking threads once the walk waits on the disk: a cold walk spends
// its time waiting for reads, and the device serves many at once, so
// threads beyond the processors add requests in flight. Each needs a few
// descriptors of the budget. A walk that follows links stays on its one
// thread, and a host that asked for a number of threads gets that number.
int32_t disk_workers(const scan_slot* slot, int32_t workers, int64_t fd_budget) {
    if (slot->follow_symlinks || slot->workers > 0) return workers;
    int64_t by_budget = fd_budget / DESCRIPTORS_PER_DISK_WORKER;
    int64_t n = by_budget < MAX_DISK_WORKERS ? by_budget : MAX_DISK_WORKERS;
    return n > workers ? static_cast<int32_t>(n) : workers;
}

// The walk the slot asks for.
walk_options walk_options_of(const scan_slot* slot) {
    walk_options options{};
    options.follow_symlinks = slot->follow_symlinks;
    options.one_file_system = slot->one_file_system;
    options.skip_pseudo_fs = slot->skip_pseudo_fs;
    options.exclude_caches = slot->exclude_caches;
    options.max_depth = slot->max_depth;
    options.excludes = slot->excludes;
    options.workers = pool_size(slot);
    options.fd_budget = descriptor_budget();
    options.max_workers = disk_workers(slot, options.workers, options.fd_budget);
    return options;
}

// The root, named by the whole path text the host passed. Made under the
// slot's mutex like every other entry: no worker exists yet, but a host that
// has seen the running state may be reading the arenas' progress.
qd_entry* make_root(scan_slot* slot) {
    qd_scan_result* result = slot->result;
    qd_mutex_lock(&slot->mutex);
    qd_entry* root = qd_tree_new_entry(result->entry_arena);
    if (root) {
        root->is_dir = 1;
        root->depth = 0;
        size_t path_len = strlen(slot->path);
        qd_tree_set_name(root, result->name_arena, slot->path,
                         static_cast<int32_t>(path_len > QD_MAX_NAME_LEN ? QD_MAX_NAME_LEN : path_len));
    }
    qd_mutex_unlock(&slot->mutex);
    return root;
}

void do_scan(scan_slot* slot) {
    // The record is in place before the state reads running, so a host that
    // sees running may look at the record's progress under the slot's mutex.
    slot->result = qd_scan_result_create();
    slot->state.store(QD_SCAN_RUNNING);
    if (!slot->result) {
        slot->state.store(QD_SCAN_FAILED);
        return;
    }
    qd_scan_result* result = slot->result;
    qd_entry* root = make_root(slot);
    if (!root) {
        slot->state.store(QD_SCAN_FAILED);
        return;
    }
    result->root = root;

    uint64_t start = qd_time_ms();
    walk_options options = walk_options_of(slot);
    walk_sink sink = {result, &slot->mutex, &slot->progress, &slot->cancel, &slot->reading};
    int32_t walk = qd_walk_tree(&options, &sink, root, slot->path);
    qd_identity_finish(result);
    if (slot->cancel.load() || walk == QD_WALK_CANCELLED) {
        slot->state.store(QD_SCAN_CANCELLED);
    } else if (walk == QD_WALK_FAILED || !qd_usage_finish(result)) {
        // A tree that lost entries is never reported as complete.
        slot->state.store(QD_SCAN_FAILED);
    } else {
        result->scan_time_ms = static_cast<double>(qd_time_ms() - start);
        result->finished_at = static_cast<uint64_t>(time(nullptr));
        slot->state.store(QD_SCAN_DONE);
    }
}

void* async_scan_thread(void* arg) {
    do_scan(static_cast<scan_slot*>(arg));
    return nullptr;
}

}  // namespace

int32_t qd_scanner_scan_async(const qd_scan_options* options) {
    if (!options) return -1;
    int32_t id = alloc_scan_slot();
    if (id < 0) return -1;
    scan_slot* slot = &g_scans[id];
    if (!fill_slot(slot, options)) return -1;
    if (qd_thread_create_masked(&slot->thread, async_scan_thread, slot) != 0) {
        release_slot(slot);
        return -1;
    }
    slot->has_thread = true;
    if (options->owns_excludes) slot->owned_excludes = const_cast<qd_exclude_list*>(options->excludes);
    return id;
}

int32_t qd_scanner_adopt(qd_scan_result* result) {
    if (!result || !result->root) return -1;
    int32_t id = alloc_scan_slot();
    if (id < 0) return -1;
    scan_slot* slot = &g_scans[id];
    slot->path = qd_text_copy(qd_tree_get_name(result->root, result->name_arena));
    if (!slot->path) {
        release_slot(slot);
        return -1;
    }
    slot->result = result;
    slot->progress.store(result->total_files + result->total_dirs);
    slot->state.store(QD_SCAN_DONE);
    return id;
}

qd_scan_result* qd_scanner_scan(const qd_scan_options* options) {
    if (!options) return nullptr;
    int32_t id = alloc_scan_slot();
    if (id < 0) return nullptr;
    scan_slot* slot = &g_scans[id];
    if (!fill_slot(slot, options)) return nullptr;
    do_scan(slot);
    qd_scan_result* result = slot->state.load() == QD_SCAN_FAILED ? nullptr : slot->result;
    if (result) slot->result = nullptr;
    release_slot(slot);
    return result;
}

int32_t qd_scanner_free_slots() {
    int32_t n = 0;
    for (const scan_slot& slot : g_scans)
        if (!slot.in_use.load()) n++;
    return n;
}

scan_slot* qd_scanner_slot(int32_t scan_id) {
    auto index = static_cast<uint32_t>(scan_id);
    if (index >= static_cast<uint32_t>(QD_MAX_SCANS)) return nullptr;
    scan_slot* slot = &g_scans[index];
    return slot->in_use.load() ? slot : nullptr;
}

int32_t qd_scanner_get_state(int32_t scan_id) {
    scan_slot* slot = qd_scanner_slot(scan_id);
    return slot ? slot->state.load() : -1;
}

uint64_t qd_scanner_progress(int32_t scan_id) {
    scan_slot* slot = qd_scanner_slot(scan_id);
    return slot ? slot->progress.load(std::memory_order_relaxed) : 0;
}

bool qd_scanner_reading(int32_t scan_id, char* out, size_t cap) {
    if (cap > 0) out[0] = '\0';
    scan_slot* slot = qd_scanner_slot(scan_id);
    if (!slot || cap == 0 || slot->state.load() != QD_SCAN_RUNNING) return false;
    qd_mutex_lock(&slot->mutex);
    const qd_entry* dir = slot->reading.load(std::memory_order_acquire);
    bool known =
        dir && slot->result &&
        qd_tree_get_path(dir, slot->result->name_arena, out, static_cast<int32_t>(cap > INT32_MAX ? INT32_MAX : cap));
    qd_mutex_unlock(&slot->mutex);
    return known;
}

void qd_scanner_cancel(int32_t scan_id) {
    scan_slot* slot = qd_scanner_slot(scan_id);
    if (slot) slot->cancel.store(1);
}

qd_scan_result* qd_scanner_get_result(int32_t scan_id) {
    scan_slot* slot = qd_scanner_slot(scan_id);
    return slot ? slot->result : nullptr;
}

void qd_scanner_free(int32_t scan_id) {
    scan_slot* slot = qd_scanner_slot(scan_id);
    if (!slot) return;
    slot->cancel.store(1);
    if (slot->has_thread) {
        qd_thread_join(slot->thread);
        slot->has_thread = false;
    }
    release_slot(slot);
}

// Nothing in the library calls this. Every slot is free afterwards and the
// claim lock, never held across it, is as it was created.
void qd_scanner_cleanup() {
    for (int32_t i = 0; i < QD_MAX_SCANS; i++)
        if (g_scans[i].in_use.load()) qd_scanner_free(i);
}
