/*
 * Runs a library walk on a thread that sleeps between batches of directories, and keeps the
 * records by which trees read on several ranks can be joined again. Directories fed by start or
 * push set has_work, which sends owner_loop into the walk; those taken out are noted in cuts,
 * those taken in in units, under the same id on both ranks. After start, push, take and counts may
 * come in any order; the tree may be written or merged only after stop, and free comes last.
 */
#include "rank_walk.hpp"

#include <sys/stat.h>
#include <time.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/platform.hpp"
#include "engine/walk.hpp"

// Lock order is mutex, then sink_mutex: qd_rank_walk_push holds the first while unit_root takes
// the second. Code running under sink_mutex must not take mutex, or the two threads could
// deadlock.
struct qd_rank_walk {
    qd_rank_options options;
    qd_scan_result* result;  // the rank's tree; null once a merge took it
    qd_mutex sink_mutex;     // the walk's sink: guards the result's arenas and lists while it runs
    qd_walk* walk;
    uint64_t root_dev;
    std::thread owner;
    uint64_t next_seq;  // driving thread only

    std::mutex mutex;  // guards everything below
    std::condition_variable work_ready;
    bool has_work;  // directories were fed since the walk last ran
    bool running;   // the owner thread is in qd_walk_run
    bool stopping;
    qd_term_counts counts;
    std::vector<std::pair<uint64_t, qd_entry*>> units;  // units read here: id, detached root
    std::unordered_map<qd_entry*, uint64_t> cuts;       // directories handed over -> unit id
    std::string failure;                                // the first reason the walk failed, or empty
};

namespace {

void note_failure(qd_rank_walk* w, const std::string& why) {
    if (w->failure.empty()) w->failure = why;
}

// Runs the walk whenever directories were fed; the walk returns once it has
// none queued or being read.
void owner_loop(qd_rank_walk* w) {
    std::unique_lock<std::mutex> lock(w->mutex);
    for (;;) {
        while (!w->has_work && !w->stopping) w->work_ready.wait(lock);
        // Stopping takes effect only once has_work is clear, so directories fed before the stop
        // are still read.
        if (!w->has_work) return;
        // Both flags change under one hold of the lock, so qd_rank_walk_counts cannot find the
        // rank idle between being fed and running. Clearing has_work before the run keeps a push
        // that arrives during it: the flag is set again and the loop goes round once more.
        w->has_work = false;
        w->running = true;
        lock.unlock();
        int32_t outcome = qd_walk_run(w->walk);
        lock.lock();
        w->running = false;
        if (outcome != QD_WALK_COMPLETE) note_failure(w, "the walk lost entries for want of memory or descriptors");
    }
}

void pause_ms(uint32_t ms) {
    struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

// A detached directory entry for a unit taken in; made under the sink's
// mutex, as the walk may be allocating at the same time.
qd_entry* unit_root(qd_rank_walk* w, const qd_unit& u) {
    qd_mutex_lock(&w->sink_mutex);
    qd_entry* e = qd_tree_new_entry(w->result->entry_arena);
    qd_mutex_unlock(&w->sink_mutex);
    if (!e) return nullptr;
    e->is_dir = 1;
    e->depth = static_cast<uint8_t>(u.depth);
    e->disk_usage = u.listed_usage;
    return e;
}

}  // namespace

qd_rank_walk* qd_rank_walk_start(const qd_rank_options* options, std::string* why) {
    auto* w = new qd_rank_walk{};
    w->options = *options;
    qd_mutex_init(&w->sink_mutex);
    struct stat st {};
    w->root_dev = stat(options->root_path, &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
    w->result = qd_scan_result_create();
    walk_options wo{};
    wo.one_file_system = options->one_file_system;
    wo.skip_pseudo_fs = true;
    wo.exclude_caches = options->exclude_caches;
    wo.max_depth = options->max_depth;
    wo.excludes = options->excludes;
    wo.workers = options->slow_ms > 0 ? 1 : options->threads;
    walk_sink sink = {w->result, &w->sink_mutex, nullptr, nullptr, nullptr};
    w->walk = w->result ? qd_walk_create(&wo, &sink, options->root_path) : nullptr;
    qd_entry* root = nullptr;
    if (w->walk && options->rank == 0) {
        root = qd_tree_new_entry(w->result->entry_arena);
        if (root) {
            root->is_dir = 1;
            size_t len = strlen(options->root_path);
            qd_tree_set_name(root, w->result->name_arena, options->root_path,
                             static_cast<int32_t>(len > QD_MAX_NAME_LEN ? QD_MAX_NAME_LEN : len));
            w->result->root = root;
        }
    }
    if (!w->walk || (options->rank == 0 && (!root || !qd_walk_add(w->walk, root, "", 0)))) {
        *why = "out of memory";
        qd_rank_walk_free(w);
        return nullptr;
    }
    // Set before the thread exists, so rank 0 counts as active from the first look; otherwise
    // every rank could appear idle before the root was read.
    w->has_work = options->rank == 0;
    w->owner = std::thread(owner_loop, w);
    return w;
}

void qd_rank_walk_push(qd_rank_walk* w, const std::vector<qd_unit>& units) {
    if (w->options.slow_ms > 0) pause_ms(w->options.slow_ms);
    std::lock_guard<std::mutex> lock(w->mutex);
    for (const qd_unit& u : units) {
        qd_entry* e = unit_root(w, u);
        if (!e || !qd_walk_add(w->walk, e, u.rel.c_str(), u.depth)) {
            note_failure(w, "a directory handed over could not be queued");
            continue;
        }
        w->units.emplace_back(u.id, e);
    }
    // Includes units that could not be queued: if 3 were sent and 1 failed here, received still
    // grows by 3, so the job's sums of sent and received can agree while the failure stays noted.
    w->counts.received += units.size();
    w->has_work = true;
    w->work_ready.notify_one();
}

std::vector<qd_unit> qd_rank_walk_take(qd_rank_walk* w, size_t max) {
    std::vector<qd_unit> taken;
    std::vector<walk_handoff> handoffs(max);
    size_t n = max > 0 ? qd_walk_take_half(w->walk, handoffs.data(), max) : 0;
    std::lock_guard<std::mutex> lock(w->mutex);
    for (size_t i = 0; i < n; i++) {
        const walk_handoff& h = handoffs[i];
        // With rank 2 and next_seq 5 this gives 3 << 40 | 5 = 3298534883333. Ids of different
        // ranks stay distinct while the sequence is below 2^40.
        uint64_t id = (static_cast<uint64_t>(w->options.rank) + 1) << 40 | w->next_seq++;
        w->cuts.emplace(h.dir, id);
        taken.push_back({id, h.path, h.depth, h.dir->disk_usage});
        // The unit's string holds its own copy of the path by now.
        free(h.path);
    }
    w->counts.sent += n;
    return taken;
}

qd_term_counts qd_rank_walk_counts(qd_rank_walk* w) {
    std::lock_guard<std::mutex> lock(w->mutex);
    qd_term_counts c = w->counts;
    c.active = w->running || w->has_work ? 1 : 0;
    return c;
}

void qd_rank_walk_stop(qd_rank_walk* w) {
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->stopping = true;
        w->work_ready.notify_one();
    }
    // A walk in progress is waited for, not cut short.
    if (w->owner.joinable()) w->owner.join();
}

bool qd_rank_walk_failed(qd_rank_walk* w, std::string* why) {
    std::lock_guard<std::mutex> lock(w->mutex);
    *why = w->failure;
    return !w->failure.empty();
}

bool qd_rank_walk_write(qd_rank_walk* w, uint64_t shared_root_dev, std::vector<unsigned char>* out) {
    qd_shard_writer writer{};
    writer.result = w->result;
    writer.local_root_dev = w->root_dev;
    writer.shared_root_dev = shared_root_dev;
    // Directories below a unit may themselves have been handed on, so the writer gets the cuts
    // before the first unit. A rank that read no units succeeds and adds nothing to the output.
    for (const auto& [cut, id] : w->cuts) writer.cuts.emplace(cut, id);
    for (const auto& [id, top] : w->units)
        if (!qd_shard_write_unit(&writer, id, top, out)) return false;
    return true;
}

void qd_rank_walk_merge_start(qd_rank_walk* w, qd_shard_merge* m) {
    // The walk hands its root to the result as it ends: it goes before the
    // result does.
    qd_walk_destroy(w->walk);
    w->walk = nullptr;
    qd_shard_merge_start(m, w->result);
    for (const auto& [cut, id] : w->cuts) qd_shard_merge_local_cut(m, cut, id);
    for (const auto& [id, top] : w->units) qd_shard_merge_local_unit(m, id, top);
    // The merge owns the result from here; clearing the pointer keeps qd_rank_walk_free from
    // freeing it too.
    w->result = nullptr;
}

uint64_t qd_rank_walk_root_dev(const qd_rank_walk* w) { return w->root_dev; }

// A started walk must be stopped first, as destroying a joinable std::thread terminates the
// program. When start fails, the thread has not begun and needs no join.
void qd_rank_walk_free(qd_rank_walk* w) {
    if (!w) return;
    qd_walk_destroy(w->walk);
    qd_scan_result_free(w->result);
    qd_mutex_destroy(&w->sink_mutex);
    delete w;
}
