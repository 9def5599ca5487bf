#include "rank_walk.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "engine/platform.hpp"
#include "engine/scanner.hpp"
#include "engine/walk.hpp"
#include "shard.hpp"

namespace {

// Units at these depths are walked one level at a time: see the header.
constexpr int32_t NEAR_ROOT_DEPTH = 2;
constexpr int DIR_FLAGS = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW;

// One walking thread: its own slot and tree, the units it read, its cuts.
struct walker_thread {
    scan_slot* slot;
    std::vector<std::pair<uint64_t, const qd_entry*>> units;
    std::unordered_map<const qd_entry*, uint64_t> cuts;
    std::thread thread;
};

}  // namespace

struct qd_rank_walk {
    qd_rank_options options;
    std::string root_path;
    uint64_t root_dev;
    int64_t root_fs_type;
    bool prefix_test;  // the pseudo path prefixes count below this root
    std::vector<walker_thread*> threads;
    std::atomic<uint64_t> next_seq;

    std::mutex mutex;  // guards everything below
    std::condition_variable work_ready;
    std::deque<qd_unit> queue;  // pushed at the back; the back is taken here, the front given away
    qd_term_counts counts;
    int32_t waiting;
    bool stopping;
    std::string failure;  // the first reason a walk failed, or empty
};

namespace {

uint64_t blocks_of(const struct stat& st) { return st.st_blocks > 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0; }

void fail(qd_rank_walk* w, const std::string& why) {
    std::lock_guard<std::mutex> lock(w->mutex);
    if (w->failure.empty()) w->failure = why;
}

std::string full_path(const qd_rank_walk* w, const qd_unit& unit) {
    return unit.rel.empty() ? w->root_path : w->root_path + "/" + unit.rel;
}

void note_error(qd_rank_walk* w, scan_slot* slot, qd_entry* dir, int err) {
    if (!qd_tree_note_read_error(slot->result, dir, err)) fail(w, "out of memory recording a read error");
}

int open_dir(const char* path) {
    int fd = open(path, DIR_FLAGS | O_NOATIME);
    if (fd < 0 && errno != EMFILE && errno != ENFILE && errno != ENOMEM) fd = open(path, DIR_FLAGS);
    return fd;
}

// What the walker decides for every directory below its own root, made for
// a unit's root before its walk: false when it is not to be read (its marks
// or read error then say why).
bool may_read(qd_rank_walk* w, scan_slot* slot, const qd_unit& unit, const std::string& path, qd_entry* dir) {
    const qd_rank_options& o = w->options;
    if (w->prefix_test && unit.depth <= NEAR_ROOT_DEPTH && qd_is_pseudo_path(path.c_str())) {
        dir->marks |= QD_MARK_PSEUDO_FS;
        return false;
    }
    int fd = open_dir(path.c_str());
    if (fd < 0) {
        int err = errno;
        if (err == EMFILE || err == ENFILE || err == ENOMEM) {
            fail(w, std::string("a directory could not be opened: ") + strerror(err));
            return false;
        }
        // A name that is no longer a directory is no longer one of this tree.
        if (err == ELOOP || err == ENOTDIR) return false;
        struct stat st {};
        if (lstat(path.c_str(), &st) == 0) {
            if (o.one_file_system && static_cast<uint64_t>(st.st_dev) != w->root_dev) {
                dir->marks |= QD_MARK_OTHER_FS;
                return false;
            }
            dir->disk_usage = blocks_of(st);
        }
        note_error(w, slot, dir, err);
        return false;
    }
    bool read_it = true;
    struct stat st {};
    bool stat_ok = fstat(fd, &st) == 0;
    struct statfs sf {};
    if (o.one_file_system && stat_ok && static_cast<uint64_t>(st.st_dev) != w->root_dev) {
        dir->marks |= QD_MARK_OTHER_FS;
        read_it = false;
    } else if (fstatfs(fd, &sf) == 0 && qd_is_pseudo_fs_type(static_cast<int64_t>(sf.f_type)) &&
               static_cast<int64_t>(sf.f_type) != w->root_fs_type) {
        dir->marks |= QD_MARK_PSEUDO_FS;
        read_it = false;
    } else if (o.exclude_caches) {
        int tag = qd_exclude_cache_tag(fd);
        if (tag < 0) {
            fail(w, "a cache tag could not be opened for want of descriptors");
            read_it = false;
        } else if (tag == 1) {
            dir->marks |= QD_MARK_EXCLUDED;
            read_it = false;
        }
    }
    close(fd);
    return read_it;
}

// The path of `e` below the unit root `top`, as names joined with "/";
// false when a name on the way reads back empty (its store failed).
bool rel_below(const qd_entry* top, const qd_entry* e, const qd_arena* names, std::string* out) {
    std::vector<const qd_entry*> chain;
    for (const qd_entry* p = e; p != top; p = p->parent) chain.push_back(p);
    out->clear();
    for (size_t i = chain.size(); i-- > 0;) {
        const char* name = qd_tree_get_name(chain[i], names);
        if (!*name) return false;
        if (!out->empty()) out->push_back('/');
        out->append(name);
    }
    return true;
}

// The directories the walk listed at its cut depth and did not read become
// units; the deepest level of the user's limit stays listed only.
std::vector<qd_unit> harvest(qd_rank_walk* w, walker_thread* t, const qd_unit& unit, const qd_entry* top, int32_t cut) {
    std::vector<qd_unit> found;
    int32_t limit = w->options.max_depth;
    if (limit > 0 && unit.depth + cut >= limit) return found;
    const qd_arena* names = t->slot->result->name_arena;
    std::string below;
    for (const qd_entry* e = top; e; e = qd_tree_next(top, e, e == top || e->depth < cut)) {
        if (e == top || !e->is_dir || e->depth != cut || e->marks != 0 || e->first_child) continue;
        if (!rel_below(top, e, names, &below)) continue;
        qd_unit u;
        u.id = (static_cast<uint64_t>(w->options.rank) + 1) << 40 | w->next_seq.fetch_add(1);
        u.rel = unit.rel.empty() ? below : unit.rel + "/" + below;
        u.depth = unit.depth + cut;
        u.listed_usage = e->disk_usage;
        t->cuts.emplace(e, u.id);
        found.push_back(std::move(u));
    }
    return found;
}

void walk_unit(qd_rank_walk* w, walker_thread* t, const qd_unit& unit) {
    scan_slot* slot = t->slot;
    qd_entry* top = qd_tree_new_entry(slot->result->entry_arena);
    if (!top) {
        fail(w, "out of memory");
        return;
    }
    top->is_dir = 1;
    top->disk_usage = unit.listed_usage;
    t->units.emplace_back(unit.id, top);
    std::string path = full_path(w, unit);
    if (unit.depth > 0 && !may_read(w, slot, unit, path, top)) return;
    int32_t cut = unit.depth < NEAR_ROOT_DEPTH ? 1 : w->options.cut_depth;
    int32_t limit = w->options.max_depth;
    if (limit > 0 && limit - unit.depth < cut) cut = limit - unit.depth;
    slot->max_depth = cut;
    int32_t outcome = qd_platform_scan(slot, top, path.c_str(), 1);
    if (outcome != QD_WALK_COMPLETE) {
        fail(w, "a walk lost entries for want of memory or descriptors");
        return;
    }
    std::vector<qd_unit> found = harvest(w, t, unit, top, cut);
    std::lock_guard<std::mutex> lock(w->mutex);
    for (qd_unit& u : found) w->queue.push_back(std::move(u));
    w->counts.created += found.size();
    if (!found.empty()) w->work_ready.notify_all();
}

void pause_ms(uint32_t ms) {
    struct timespec pause = {static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
    nanosleep(&pause, nullptr);
}

void walker_loop(qd_rank_walk* w, walker_thread* t) {
    for (;;) {
        qd_unit unit;
        {
            std::unique_lock<std::mutex> lock(w->mutex);
            w->waiting++;
            while (w->queue.empty() && !w->stopping) w->work_ready.wait(lock);
            w->waiting--;
            if (w->queue.empty()) return;
            unit = std::move(w->queue.back());
            w->queue.pop_back();
        }
        if (w->options.slow_ms > 0) pause_ms(w->options.slow_ms);
        walk_unit(w, t, unit);
        // Counted after the units it found: see termination.hpp.
        std::lock_guard<std::mutex> lock(w->mutex);
        w->counts.completed++;
    }
}

scan_slot* new_slot(const qd_rank_options* o) {
    auto* slot = new scan_slot{};
    slot->result = qd_scan_result_create();
    if (!slot->result) {
        delete slot;
        return nullptr;
    }
    slot->skip_pseudo_fs = true;
    slot->one_file_system = o->one_file_system;
    slot->exclude_caches = o->exclude_caches;
    slot->excludes = o->excludes;
    slot->workers = 1;
    qd_mutex_init(&slot->mutex);
    return slot;
}

void free_slot(scan_slot* slot) {
    if (!slot) return;
    qd_scan_result_free(slot->result);
    qd_mutex_destroy(&slot->mutex);
    delete slot;
}

}  // namespace

qd_rank_walk* qd_rank_walk_start(const qd_rank_options* options, std::string* why) {
    auto* w = new qd_rank_walk{};
    w->options = *options;
    w->root_path = options->root_path;
    struct stat st {};
    struct statfs sf {};
    if (stat(options->root_path, &st) != 0 || statfs(options->root_path, &sf) != 0) {
        *why = std::string("the scan root cannot be examined: ") + strerror(errno);
        delete w;
        return nullptr;
    }
    w->root_dev = static_cast<uint64_t>(st.st_dev);
    w->root_fs_type = static_cast<int64_t>(sf.f_type);
    w->prefix_test = !qd_is_pseudo_path(options->root_path) || qd_is_pseudo_fs_type(w->root_fs_type);
    w->waiting = 0;
    for (int32_t i = 0; i < options->threads; i++) {
        auto* t = new walker_thread{};
        t->slot = new_slot(options);
        if (!t->slot) {
            delete t;
            *why = "out of memory";
            qd_rank_walk_stop(w);
            qd_rank_walk_free(w);
            return nullptr;
        }
        w->threads.push_back(t);
        t->thread = std::thread(walker_loop, w, t);
    }
    return w;
}

void qd_rank_walk_push(qd_rank_walk* w, std::vector<qd_unit>* units, uint64_t created) {
    std::lock_guard<std::mutex> lock(w->mutex);
    for (qd_unit& u : *units) w->queue.push_back(std::move(u));
    w->counts.created += created;
    w->work_ready.notify_all();
}

std::vector<qd_unit> qd_rank_walk_take(qd_rank_walk* w, size_t max) {
    std::vector<qd_unit> taken;
    std::lock_guard<std::mutex> lock(w->mutex);
    while (taken.size() < max && !w->queue.empty()) {
        taken.push_back(std::move(w->queue.front()));
        w->queue.pop_front();
    }
    return taken;
}

size_t qd_rank_walk_queued(qd_rank_walk* w) {
    std::lock_guard<std::mutex> lock(w->mutex);
    return w->queue.size();
}

qd_term_counts qd_rank_walk_counts(qd_rank_walk* w) {
    std::lock_guard<std::mutex> lock(w->mutex);
    return w->counts;
}

int32_t qd_rank_walk_waiting(qd_rank_walk* w) {
    std::lock_guard<std::mutex> lock(w->mutex);
    return w->waiting;
}

void qd_rank_walk_stop(qd_rank_walk* w) {
    {
        std::lock_guard<std::mutex> lock(w->mutex);
        w->stopping = true;
        w->work_ready.notify_all();
    }
    for (walker_thread* t : w->threads)
        if (t->thread.joinable()) t->thread.join();
}

bool qd_rank_walk_failed(qd_rank_walk* w, std::string* why) {
    std::lock_guard<std::mutex> lock(w->mutex);
    *why = w->failure;
    return !w->failure.empty();
}

bool qd_rank_walk_write(qd_rank_walk* w, uint64_t shared_root_dev, std::vector<unsigned char>* out) {
    for (walker_thread* t : w->threads) {
        qd_shard_writer writer{};
        writer.result = t->slot->result;
        writer.local_root_dev = w->root_dev;
        writer.shared_root_dev = shared_root_dev;
        writer.cuts = std::move(t->cuts);
        for (const auto& [id, top] : t->units)
            if (!qd_shard_write_unit(&writer, id, top, out)) return false;
    }
    return true;
}

uint64_t qd_rank_walk_root_dev(const qd_rank_walk* w) { return w->root_dev; }

void qd_rank_walk_free(qd_rank_walk* w) {
    if (!w) return;
    for (walker_thread* t : w->threads) {
        free_slot(t->slot);
        delete t;
    }
    delete w;
}
