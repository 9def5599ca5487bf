#include "engine/walk.hpp"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"
#include "engine/exclude.hpp"
#include "engine/identity.hpp"
#include "engine/mounts.hpp"
#include "engine/threadpool.hpp"

// Pseudo file systems. A subdirectory is not entered when its path lies under
// one of the pseudo path prefixes, or when it lies on one of the pseudo
// file-system types. Two exceptions keep scans rooted inside such places
// whole: a prefix that the root path itself matches counts only when the root
// lies on a pseudo type (so a drive under /run/media is read in full while a
// scan of /proc still leaves /proc/1 without children), and a subdirectory's
// type counts only when it differs from the root's own (so a tmpfs root is
// read in full while a tmpfs mounted below an ordinary root is not entered).
// Every prefix has at most two components, and a directory below one that
// matched is never entered, so the prefix test is made for the first two
// levels below the root only.
//
// Symbolic links. When links are followed, every directory is read at most
// once per scan, identified by device and inode; a directory met again,
// through a loop or a second link, is listed without children. Without this a
// directory holding two links to its parent grows the tree exponentially.
// When links are not followed they stay out of the tree, but the blocks they
// take count in the disk usage of the directory that holds them.
//
// Disk usage and marks. Every entry takes its allocated bytes from the stat
// the walk makes anyway; a directory takes its own from one fstat of the
// descriptor it is read through. A directory that was not read says why in
// its marks: it could not be read (the errno is kept in the result), it lies
// on another device than the root (one file system), on a pseudo file system,
// or it is excluded. Directories on another device and excluded entries count
// nothing of their own. A directory's own fields (usage, marks) are written
// without the sink's lock by the one thread that reads it; the entry was
// made under the lock before it was queued, and nothing else writes it until
// the walk is over.

struct qd_dir_set {
    struct key {
        uint64_t dev;
        uint64_t ino;
    };
    key* keys;     // open addressing; ino 0 marks a free cell
    uint64_t cap;  // a power of two
    uint64_t count;
};

// A directory queued from outside (qd_walk_add): the root, or a directory
// handed over by another walk. Directories below it are opened through it.
// Anchors never move and live as long as the walk.
struct walk_anchor {
    qd_entry* dir;
    walk_anchor* next;  // the walk's list of anchors
    size_t len;         // of `path`
    char path[];        // below the root; "" for the root itself
};

namespace {

constexpr size_t DIRENT_BUFFER_SIZE = 32768;
constexpr int32_t PREFIX_TEST_DEPTH = 2;
// Directories a thread reads between two looks at the blocks it read.
constexpr int32_t DISK_LOOK_EVERY = 8;
// A directory that took this long may have waited on the disk: look at once.
constexpr uint64_t SLOW_DIRECTORY_NS = 500000;
// How long a thread waits for a descriptor from outside the walk: 20 pauses of 5 ms.
constexpr int32_t NO_DESCRIPTOR_PAUSES = 20;
constexpr long NO_DESCRIPTOR_PAUSE_NS = 5000000;

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    uint16_t d_reclen;
    uint8_t d_type;
    char d_name[];
};

// What one listing learns about a record before the sink's lock is taken.
// `dev` and `ino` are set only for a file with more than one link.
struct listed_record {
    const char* name;
    uint16_t name_len;
    bool is_dir;
    bool linked;
    uint16_t marks;
    uint16_t pos;  // its place among the records classified together
    uint64_t size;
    uint64_t disk_usage;
    uint32_t mtime;  // as the entry keeps it
    uint64_t dev;
    uint64_t ino;
};

// A directory still to read: a few words. Its name is read back through the
// stored address: chunks of the name arena never move and a stored name never
// A directory still to read: a few words. Its name is read back through the
// stored address: chunks of the name arena never move and a stored name never
// changes, so no lock is needed for it.
struct walk_item {
    qd_entry* dir;
    const char* name;
    const walk_anchor* anchor;  // the nearest anchor at or above it
    uint64_t parent_dev;        // device of the directory holding it; 0 when unknown
    int32_t depth;
    uint16_t name_len;
};

// One name on the way from a held directory (or the root) down to a parent.
struct path_part {
    const char* name;
    uint16_t len;
};

constexpr size_t MAX_RECORDS = DIRENT_BUFFER_SIZE / sizeof(linux_dirent64);
// A buffer with this many records has its stats shared with idle threads,
// SHARE_CHUNK records at a time. Waking an idle thread costs about as much as
// a few dozen warm stats, so smaller buffers (deep's 80 files a directory)
// are classified by their reader alone.
constexpr size_t SHARE_MIN_RECORDS = 256;
constexpr size_t SHARE_CHUNK = 32;
constexpr size_t MAX_CHUNKS = (MAX_RECORDS + SHARE_CHUNK - 1) / SHARE_CHUNK;

// What the records of one directory add to the directory itself.
struct dir_tally {
    uint64_t link_usage;  // blocks of its symbolic links
    int stat_err;         // first errno of a record that could not be examined, or 0
};

struct walk_ctx;

// The stats of one buffer, offered to idle threads. Chunk c covers records
// c * SHARE_CHUNK and on; whoever takes it fills those records, their keep
// flags and tally c, so the owner can link the kept ones in listing order.
struct stat_job {
    walk_ctx* owner;
    const walk_options* opt;
    int fd;
    size_t count;
    size_t chunks;
    std::atomic<size_t> next;     // next chunk to take
    std::atomic<size_t> done;     // chunks finished
    std::atomic<int32_t> inside;  // helpers that may still look at the job
};

// Scratch of one walking thread, reused by every directory it reads.
// Scratch of one walking thread, reused by every directory it reads.
struct walk_ctx {
    alignas(8) char dirents[DIRENT_BUFFER_SIZE];
    listed_record records[DIRENT_BUFFER_SIZE / sizeof(linux_dirent64)];
    walk_item* found;  // subdirectories of the directory being read, in listing order
    size_t found_len;
    size_t found_cap;
    walk_opener opener;
    const walk_anchor* anchor;  // of the directory being read
    path_part* parts;
    size_t parts_cap;
    // The directory being read: its path below the root (only when an
    // exclusion pattern needs it), the blocks of its symbolic links, and the
    // first errno of a record that could not be examined.
    char* rel;
    size_t rel_len;
    size_t rel_cap;
    dir_tally tally;
    // One buffer's records by position, for sharing their stats.
    const linux_dirent64* dirent_at[MAX_RECORDS];
    bool keep[MAX_RECORDS];
    dir_tally tallies[MAX_CHUNKS];
    stat_job job;
    // Directories first: each record's place in its buffer's blocks, by the
    // position of the record in the buffer, and whether an entry was made.
    uint16_t block_of[MAX_RECORDS];
    uint16_t len_at[MAX_RECORDS];
    uint32_t name_at[MAX_RECORDS];
    uint8_t made[MAX_RECORDS];
    bool queued_any;  // subdirectories of the directory being read were queued early
    // Waits on the disk: blocks this thread had read at its last look, and
    // directories read since.
    int64_t blocks_read;
    int32_t dirs_since_look;
};

}  // namespace

// One walk: its options and sink, the shared stack of directories still to
// read, and the descriptor accounting.
struct qd_walk {
    walk_options opt;
    walk_sink sink;
    std::atomic<int32_t> never_cancelled;  // what `cancel` points to when the sink has no flag
    std::atomic<uint64_t> uncounted;       // what `progress` points to when the sink has no counter
    const std::atomic<int32_t>* cancel;
    std::atomic<uint64_t>* progress;
    const char* root_path;  // the caller's, borrowed for the walk's life
    int root_fd;
    int root_err;               // errno of the root's open, when it failed
    struct stat root_unopened;  // a stat of the root's path, when its open failed
    bool root_unopened_ok;
    int64_t root_fs_type;        // statfs type of the root
    uint64_t root_dev;           // device of the root, for one_file_system
    bool prefix_test;            // the pseudo path prefixes count below this root
    struct qd_dir_set* visited;  // directories read so far, when links are followed; sink mutex
    walk_anchor* anchors;        // every anchor; changed under `mutex`

    qd_mutex mutex;      // guards items, item_len, item_cap, outstanding, job, anchors, and changes of sleeping
    qd_cond work_ready;  // an item was queued, a job offered, or the walk is over
    walk_item* items;
    size_t item_len;
    size_t item_cap;
    size_t outstanding;             // items queued or being read, and holds
    std::atomic<int32_t> sleeping;  // threads waiting on work_ready; read without the lock as a hint
    stat_job* job;                  // stats offered to idle threads, or null

    // Set once a walking thread had to read blocks from the disk: the walk
    // then queues subdirectories first and runs on up to `max_workers`.
    std::atomic<bool> on_disk;
    qd_threadpool* extra;  // the threads started for the disk; changed under `mutex`

    walk_fds fds;
};

namespace {

// Blocks the calling thread has read from storage so far (not from the cache).
int64_t blocks_read_by_thread() {
    struct rusage ru {};
    return getrusage(RUSAGE_THREAD, &ru) == 0 ? static_cast<int64_t>(ru.ru_inblock) : 0;
}

walk_ctx* new_walk_ctx() {
    auto* ctx = static_cast<walk_ctx*>(malloc(sizeof(walk_ctx)));
    if (!ctx) return nullptr;
    ctx->blocks_read = blocks_read_by_thread();
    ctx->dirs_since_look = 0;
    ctx->found = nullptr;
    ctx->found_len = ctx->found_cap = 0;
    qd_walk_opener_init(&ctx->opener);
    ctx->parts = nullptr;
    ctx->parts_cap = 0;
    ctx->rel = nullptr;
    ctx->rel_len = ctx->rel_cap = 0;
    return ctx;
}

void free_walk_ctx(walk_ctx* ctx) {
    if (!ctx) return;
    free(ctx->found);
    free(ctx->parts);
    qd_walk_opener_free(&ctx->opener);
    free(ctx->rel);
    free(ctx);
}

// The sink's lock is held for short runs of stores. A taker that finds it held
// retries for a moment before it sleeps: the sleep and the wake-up cost far
// more than the hold.
void lock_sink(qd_walk* w) {
    for (int i = 0; i < 200; i++) {
        if (qd_mutex_trylock(w->sink.mutex) == 0) return;
        qd_cpu_relax();
    }
    qd_mutex_lock(w->sink.mutex);
}

void unlock_sink(qd_walk* w) { qd_mutex_unlock(w->sink.mutex); }

// A failed walk goes on reading what it can (its outcome says it failed), so
// only cancellation stops it.
bool stopped(const qd_walk* w) { return w->cancel->load() != 0; }

// Records that the tree lost an entry or a subtree.
void fail(qd_walk* w, int32_t err) { qd_walk_fds_fail(&w->fds, err); }

bool is_anchor(const walk_item* item) { return item->dir == item->anchor->dir; }
bool is_root(const walk_item* item) { return is_anchor(item) && item->anchor->len == 0; }

template <typename T>
bool grow(T** array, size_t* cap, size_t need, size_t first) {
    return qd_array_grow(array, cap, need, first);
}

uint64_t hash_dir_key(uint64_t dev, uint64_t ino) {
    uint64_t h = ino * 0x9E3779B97F4A7C15ull ^ (dev + 0x632BE59BD9B4E019ull);
    return h ^ (h >> 29);
}

bool dir_set_grow(qd_dir_set* set) {
    uint64_t cap = set->cap ? set->cap * 2 : 1024;
    auto* keys = static_cast<qd_dir_set::key*>(calloc(cap, sizeof(qd_dir_set::key)));
    if (!keys) return false;
    for (uint64_t i = 0; i < set->cap; i++) {
        const qd_dir_set::key& k = set->keys[i];
        if (k.ino == 0) continue;
        uint64_t j = hash_dir_key(k.dev, k.ino) & (cap - 1);
        while (keys[j].ino != 0) j = (j + 1) & (cap - 1);
        keys[j] = k;
    }
    free(set->keys);
    set->keys = keys;
    set->cap = cap;
    return true;
}

enum visit { FIRST_VISIT, SEEN_BEFORE, NOT_RECORDED };

// Records the directory. One seen before is not read again; one that cannot
// be recorded is not read either, so a loop can never grow without bound.
// Caller holds the sink's mutex.
visit dir_set_insert(qd_dir_set* set, uint64_t dev, uint64_t ino) {
    ino = ino ? ino : UINT64_MAX;  // 0 marks a free cell
    if ((set->count + 1) * 2 > set->cap && !dir_set_grow(set)) return NOT_RECORDED;
    uint64_t j = hash_dir_key(dev, ino) & (set->cap - 1);
    while (set->keys[j].ino != 0) {
        if (set->keys[j].dev == dev && set->keys[j].ino == ino) return SEEN_BEFORE;
        j = (j + 1) & (set->cap - 1);
    }
    set->keys[j] = {dev, ino};
    set->count++;
    return FIRST_VISIT;
}

// --- Opening ---------------------------------------------------------------

// One try at opening the item's directory, relative to the nearest directory
// this thread holds open, or to the root through the item's anchor. -1 with
// errno on failure.
int try_open_item(walk_ctx* ctx, qd_walk* w, const walk_item* item) {
    walk_opener* op = &ctx->opener;
    const walk_anchor* anchor = item->anchor;
    int32_t at = -1;
    size_t nparts = 0;
    bool own = is_anchor(item);
    if (!own) {
        // Climb to a held ancestor or the anchor, taking the names on the way.
        const qd_entry* a = item->dir->parent;
        at = qd_walk_find_held(op, a);
        if (at < 0 && a != anchor->dir) {
            lock_sink(w);
            while (a && a != anchor->dir && (at = qd_walk_find_held(op, a)) < 0) {
                if (!grow(&ctx->parts, &ctx->parts_cap, nparts + 1, 64)) {
                    unlock_sink(w);
                    errno = ENOMEM;
                    return -1;
                }
                ctx->parts[nparts++] = {qd_tree_get_name(a, w->sink.result->name_arena), a->name_len};
                a = a->parent;
            }
            unlock_sink(w);
        }
    }
    // Held directories past the one used lie beside this item, not above it.
    qd_walk_release_held(op, &w->fds, at + 1);
    int base = at >= 0 ? op->held[at].fd : w->root_fd;
    if (base < 0) {
        errno = w->root_err;
        return -1;
    }
    // From the root the path starts with the anchor's own.
    size_t prefix = at < 0 && anchor->len > 0 ? anchor->len + (own ? 0 : 1) : 0;

    size_t len = prefix + (own ? 0 : item->name_len);
    for (size_t i = 0; i < nparts; i++) len += ctx->parts[i].len + 1u;
    if (!grow(&op->path, &op->path_cap, len + 1, 256)) {
        errno = ENOMEM;
        return -1;
    }
    char* p = op->path;
    if (prefix > 0) {
        memcpy(p, anchor->path, anchor->len);
        p += anchor->len;
        if (!own) *p++ = '/';
    }
    for (size_t i = nparts; i-- > 0;) {
        memcpy(p, ctx->parts[i].name, ctx->parts[i].len);
        p += ctx->parts[i].len;
        *p++ = '/';
    }
    if (!own) memcpy(p, item->name, item->name_len);
    op->path[len] = '\0';

    walk_open_way way = QD_OPEN_BENEATH;
    if (w->opt.follow_symlinks)
        way = QD_OPEN_FOLLOWING;
    else if (memchr(op->path, '/', len) == nullptr)
        way = QD_OPEN_ONE_LEVEL;
    return qd_walk_open_path(op, &w->fds, base, len, way);
}

// Opens the item's directory, giving back descriptors and waiting for them
// as walk_open says when the process has none left.
int open_item(walk_ctx* ctx, qd_walk* w, const walk_item* item) {
    int32_t pauses = 0;
    ctx->opener.unopened_ok = false;
    for (;;) {
        uint64_t gen = w->fds.gen.load();
        int fd = try_open_item(ctx, w, item);
        if (fd >= 0) return fd;
        if (!qd_walk_retry_open(&ctx->opener, &w->fds, errno, gen, &pauses)) return -1;
    }
}

// --- Reading ---------------------------------------------------------------

// Whether the open directory lies on a pseudo type that the scan does not
// enter. A directory on the same device as its parent lies on the parent's
// file system, which was entered, so only a change of device (or an unknown
// parent) costs a statfs: on ext4 that call sums per-processor counters under
// a spinlock and is several times dearer than a stat when threads contend.
bool on_skipped_type(const qd_walk* w, int fd, bool stat_ok, uint64_t dev, uint64_t parent_dev) {
    if (stat_ok && parent_dev != 0 && dev == parent_dev) return false;
    struct statfs sf {};
    if (fstatfs(fd, &sf) != 0) return false;
    auto type = static_cast<int64_t>(sf.f_type);
    return qd_is_pseudo_fs_type(type) && type != w->root_fs_type;
}

enum dir_verdict { READ_IT, SKIP_SEEN, SKIP_OTHER_FS, SKIP_PSEUDO_FS, SKIP_CACHE, TAG_UNKNOWN };

// Whether the open directory holds a valid cache tag: 1 yes, 0 no, -1 not
// known for want of a descriptor for the tag's file, even after the thread
// gave back the directories it holds.
int cache_tag(walk_ctx* ctx, qd_walk* w, int fd) {
    int tag = qd_exclude_cache_tag(fd);
    if (tag < 0 && ctx->opener.held_len > 0) {
        qd_walk_release_held(&ctx->opener, &w->fds, 0);
        tag = qd_exclude_cache_tag(fd);
    }
    return tag < 0 ? -1 : tag;
}

// Whether an open directory is read, and if not why. `st` is its fstat when
// `stat_ok`. A scan that follows links and cannot record a directory as
// visited does not read it, and fails: that subtree is lost.
dir_verdict judge_directory(walk_ctx* ctx, qd_walk* w, int fd, bool is_root, bool stat_ok, const struct stat& st,
                            uint64_t parent_dev) {
    const walk_options* opt = &w->opt;
    auto dev = stat_ok ? static_cast<uint64_t>(st.st_dev) : 0;
    if (!is_root) {
        if (opt->one_file_system && stat_ok && dev != w->root_dev) return SKIP_OTHER_FS;
        if (opt->skip_pseudo_fs && on_skipped_type(w, fd, stat_ok, dev, parent_dev)) return SKIP_PSEUDO_FS;
        if (opt->exclude_caches) {
            int tag = cache_tag(ctx, w, fd);
            if (tag < 0) return TAG_UNKNOWN;
            if (tag == 1) return SKIP_CACHE;
        }
    }
    if (opt->follow_symlinks) {
        if (!stat_ok) return SKIP_SEEN;
        lock_sink(w);
        visit v = dir_set_insert(w->visited, st.st_dev, st.st_ino);
        unlock_sink(w);
        if (v == NOT_RECORDED) fail(w, ENOMEM);
        return v == FIRST_VISIT ? READ_IT : SKIP_SEEN;
    }
    return READ_IT;
}

// A modification time as an entry keeps it: seconds since 1970 in 32
// unsigned bits, earlier times as 0 (not known), later ones at the last.
uint32_t kept_mtime(const struct stat& st) {
    if (st.st_mtime <= 0) return 0;
    return st.st_mtime >= INT64_C(0xFFFFFFFF) ? UINT32_MAX : static_cast<uint32_t>(st.st_mtime);
}

uint64_t blocks_of(const struct stat& st) { return st.st_blocks > 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0; }

// Size, disk usage, links and kind of a record from its stat.
void take_stat(listed_record* rec, const struct stat& st) {
    rec->is_dir = S_ISDIR(st.st_mode);
    if (S_ISLNK(st.st_mode)) rec->marks |= QD_MARK_SYMLINK;
    rec->size = static_cast<uint64_t>(st.st_size);
    rec->disk_usage = blocks_of(st);
    rec->mtime = kept_mtime(st);
    if (!rec->is_dir && st.st_nlink > 1) {
        rec->linked = true;
        rec->dev = static_cast<uint64_t>(st.st_dev);
        rec->ino = static_cast<uint64_t>(st.st_ino);
    }
}

// A record that could not be examined leaves its directory's listing
// incomplete; one that vanished since the listing does not.
void note_stat_failure(dir_tally* t, int err) {
    if (err != ENOENT && t->stat_err == 0) t->stat_err = err;
}

// Whether a record is a directory, as the patterns for directories only need
// to know: its type says so, or a stat when the type does not tell (and only
// when some pattern asks).
bool listed_as_dir(const walk_options* opt, int dirfd, const linux_dirent64* d) {
    if (d->d_type == DT_DIR) return true;
    bool unknown = d->d_type == DT_UNKNOWN || (d->d_type == DT_LNK && opt->follow_symlinks);
    if (!unknown || !qd_exclude_has_dir_only(opt->excludes)) return false;
    struct stat st {};
    int flags = d->d_type == DT_LNK ? 0 : AT_SYMLINK_NOFOLLOW;
    return fstatat(dirfd, d->d_name, &st, flags) == 0 && S_ISDIR(st.st_mode);
}

// Whether the record `d` in the directory being read is excluded.
// The patterns that need it see the path below the root, joined in place
// behind the directory's own (`ctx->rel`) and cut off again.
bool is_excluded(walk_ctx* ctx, const walk_options* opt, int dirfd, const linux_dirent64* d, size_t name_len) {
    const qd_exclude_list* list = opt->excludes;
    const char* name = d->d_name;
    bool is_dir = listed_as_dir(opt, dirfd, d);
    if (!qd_exclude_needs_path(list)) return qd_exclude_match(list, name, nullptr, is_dir);
    size_t len = ctx->rel_len;
    if (len == 0) return qd_exclude_match(list, name, name, is_dir);
    if (!grow(&ctx->rel, &ctx->rel_cap, len + 2 + name_len, 256)) return qd_exclude_match(list, name, name, is_dir);
    ctx->rel[len] = '/';
    memcpy(ctx->rel + len + 1, name, name_len + 1);
    bool excluded = qd_exclude_match(list, name, ctx->rel, is_dir);
    ctx->rel[len] = '\0';
    return excluded;
}

// Fills `ctx->rel` with the path of the item's directory below the root ("" for
// the root itself); false when memory ran out.
bool learn_rel_path(walk_ctx* ctx, qd_walk* w, const walk_item* item) {
    const walk_anchor* anchor = item->anchor;
    size_t len = anchor->len, nparts = 0;
    if (!is_anchor(item)) {
        lock_sink(w);
        for (const qd_entry* a = item->dir; a && a != anchor->dir; a = a->parent) {
            if (!grow(&ctx->parts, &ctx->parts_cap, nparts + 1, 64)) {
                unlock_sink(w);
                return false;
            }
            ctx->parts[nparts++] = {qd_tree_get_name(a, w->sink.result->name_arena), a->name_len};
            len += a->name_len + 1u;
        }
        unlock_sink(w);
    }
    if (!grow(&ctx->rel, &ctx->rel_cap, len + 1, 256)) return false;
    char* p = ctx->rel;
    memcpy(p, anchor->path, anchor->len);
    p += anchor->len;
    for (size_t i = nparts; i-- > 0;) {
        if (p != ctx->rel) *p++ = '/';
        memcpy(p, ctx->parts[i].name, ctx->parts[i].len);
        p += ctx->parts[i].len;
    }
    *p = '\0';
    ctx->rel_len = static_cast<size_t>(p - ctx->rel);
    return true;
}

// An excluded record is stored marked, with nothing counted; a stat tells
// only whether it is a directory when its type does not.
bool classify_excluded(const walk_options* opt, int dirfd, const linux_dirent64* d, listed_record* rec) {
    struct stat st {};
    rec->marks = QD_MARK_EXCLUDED;
    switch (d->d_type) {
        case DT_LNK:
            if (!opt->follow_symlinks || fstatat(dirfd, d->d_name, &st, 0) != 0) return false;
            rec->is_dir = S_ISDIR(st.st_mode);
            return true;
        case DT_UNKNOWN:
            if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            rec->is_dir = S_ISDIR(st.st_mode);
            return true;
        default: rec->is_dir = d->d_type == DT_DIR; return true;
    }
}

// Classifies one record; false when it gets no entry. A symbolic link that
// is not followed is an entry of its own kind, with its own blocks.
// Any thread may classify: `ctx` (the reader's) is only read, `t` is the caller's.
bool classify(walk_ctx* ctx, dir_tally* t, const walk_options* opt, int dirfd, const linux_dirent64* d,
              listed_record* rec) {
    rec->linked = false;
    rec->marks = 0;
    rec->size = 0;
    rec->disk_usage = 0;
    rec->mtime = 0;
    if (opt->excludes && is_excluded(ctx, opt, dirfd, d, rec->name_len)) return classify_excluded(opt, dirfd, d, rec);
    struct stat st {};
    switch (d->d_type) {
        case DT_LNK:
            if (!opt->follow_symlinks) {
                if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                    note_stat_failure(t, errno);
                    return false;
                }
                take_stat(rec, st);
                return true;
            }
            if (fstatat(dirfd, d->d_name, &st, 0) != 0) {
                // A dangling or looping link is no fault of the listing: it
                // stays a link, with its own blocks, as when not followed.
                if (errno != ENOENT && errno != ELOOP) {
                    note_stat_failure(t, errno);
                    return false;
                }
                if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            }
            take_stat(rec, st);
            return true;
        case DT_UNKNOWN:
            if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                note_stat_failure(t, errno);
                return false;
            }
            take_stat(rec, st);
            return true;
        case DT_DIR: rec->is_dir = true; return true;
        default:
            if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                take_stat(rec, st);
            else
                note_stat_failure(t, errno);
            rec->is_dir = false;
            return true;
    }
}

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Classifies one chunk of a shared buffer.
void run_chunk(stat_job* job, size_t c) {
    walk_ctx* ctx = job->owner;
    dir_tally* t = &ctx->tallies[c];
    *t = dir_tally{};
    size_t end = (c + 1) * SHARE_CHUNK < job->count ? (c + 1) * SHARE_CHUNK : job->count;
    for (size_t i = c * SHARE_CHUNK; i < end; i++) {
        const linux_dirent64* d = ctx->dirent_at[i];
        listed_record* rec = &ctx->records[i];
        rec->name = d->d_name;
        rec->name_len = static_cast<uint16_t>(strlen(d->d_name));
        rec->pos = static_cast<uint16_t>(i);
        ctx->keep[i] = classify(ctx, t, job->opt, job->fd, d, rec);
    }
    job->done.fetch_add(1);
}

// Takes chunks of the job until none is left.
void run_chunks(stat_job* job) {
    for (;;) {
        size_t c = job->next.fetch_add(1);
        if (c >= job->chunks) return;
        run_chunk(job, c);
    }
}

// Offers the stats of the `count` records in `ctx->dirent_at` to idle
// threads and takes part; false, with nothing done, when another offer is
// open. Returns once every chunk is done and no helper looks at the job.
bool share_stats(walk_ctx* ctx, qd_walk* w, int fd, size_t count) {
    stat_job* job = &ctx->job;
    job->owner = ctx;
    job->opt = &w->opt;
    job->fd = fd;
    job->count = count;
    job->chunks = (count + SHARE_CHUNK - 1) / SHARE_CHUNK;
    job->next.store(0);
    job->done.store(0);
    job->inside.store(0);
    qd_mutex_lock(&w->mutex);
    if (w->job) {
        qd_mutex_unlock(&w->mutex);
        return false;
    }
    w->job = job;
    auto idle = static_cast<size_t>(w->sleeping.load());
    size_t wake = job->chunks - 1 < idle ? job->chunks - 1 : idle;
    for (size_t i = 0; i < wake; i++) qd_cond_signal(&w->work_ready);
    qd_mutex_unlock(&w->mutex);
    run_chunks(job);
    // A helper's chunk is a few stats: spinning beats sleeping here.
    while (job->done.load() < job->chunks) sched_yield();
    qd_mutex_lock(&w->mutex);
    w->job = nullptr;
    qd_mutex_unlock(&w->mutex);
    while (job->inside.load() > 0) sched_yield();
    // Kept records to the front, in listing order; tallies in chunk order.
    size_t kept = 0;
    for (size_t i = 0; i < count; i++)
        if (ctx->keep[i]) ctx->records[kept++] = ctx->records[i];
    for (size_t c = 0; c < job->chunks; c++) {
        ctx->tally.link_usage = qd_sat_add(ctx->tally.link_usage, ctx->tallies[c].link_usage);
        if (ctx->tally.stat_err == 0) ctx->tally.stat_err = ctx->tallies[c].stat_err;
    }
    job->count = kept;
    return true;
}

// The records of one buffer but "." and "..", into `ctx->dirent_at`; how many.
size_t collect_records(walk_ctx* ctx, long nread) {
    size_t n = 0;
    for (long off = 0; off < nread;) {
        const auto* d = reinterpret_cast<const linux_dirent64*>(ctx->dirents + off);
        off += d->d_reclen;
        if (!is_dot_or_dotdot(d->d_name)) ctx->dirent_at[n++] = d;
    }
    return n;
}

// Classifies the `n` records of `ctx->dirent_at` without holding any lock;
// the number kept, at the front of `ctx->records` in listing order, each with
// its place in `ctx->dirent_at`. A big buffer has its stats shared with idle
// threads; exclusion patterns that need the path below the root use this
// thread's path buffer, so those scans classify alone.
size_t classify_records(walk_ctx* ctx, qd_walk* w, int fd, size_t n) {
    const walk_options* opt = &w->opt;
    bool shareable = !opt->excludes || !qd_exclude_needs_path(opt->excludes);
    if (n >= SHARE_MIN_RECORDS && shareable && w->sleeping.load(std::memory_order_relaxed) > 0 &&
        share_stats(ctx, w, fd, n))
        return ctx->job.count;
    size_t count = 0;
    for (size_t i = 0; i < n; i++) {
        const linux_dirent64* d = ctx->dirent_at[i];
        listed_record* rec = &ctx->records[count];
        rec->name = d->d_name;
        rec->name_len = static_cast<uint16_t>(strlen(d->d_name));
        rec->pos = static_cast<uint16_t>(i);
        if (classify(ctx, &ctx->tally, opt, fd, d, rec)) count++;
    }
    return count;
}

// The fields of a new entry that its record gives.
void fill_entry(qd_entry* entry, const listed_record* rec) {
    entry->is_dir = rec->is_dir ? 1 : 0;
    entry->size = rec->size;
    entry->disk_usage = rec->disk_usage;
    entry->mtime = rec->mtime;
    entry->marks = rec->marks;
}

// Records a name of a file with more than one link. Caller holds the sink's
// mutex. A name left out of the link table for want of memory would count
// its inode more than once: the walk fails.
void note_link(qd_scan_result* result, qd_entry* entry, const listed_record* rec, bool* lost) {
    if (!qd_tree_note_link(result, entry, rec->dev, rec->ino)) *lost = true;
}

// Whether a listed directory is to be read: not marked, and within the depth limit.
bool may_enter(const listed_record* rec, bool may_descend) { return rec->is_dir && rec->marks == 0 && may_descend; }

uint64_t stored_name_size(uint16_t name_len) { return (uint64_t{name_len} + 1 + 7) & ~uint64_t{7}; }

// Queues a subdirectory of the directory being read; false when the list
// cannot grow.
bool add_found(walk_ctx* ctx, qd_entry* entry, const char* name, uint16_t name_len, int32_t depth, uint64_t dev) {
    if (!grow(&ctx->found, &ctx->found_cap, ctx->found_len + 1, 64)) return false;
    ctx->found[ctx->found_len++] = {entry, name, ctx->anchor, dev, depth, name_len};
    return true;
}

// One entry at a time, each taken and named on its own; used when the
// buffer's entries or names cannot be had as one block. Returns how many
// entries were linked; false in `*lost` when one was lost.
size_t store_one_by_one(walk_ctx* ctx, qd_scan_result* result, qd_entry* dir, int32_t depth, uint64_t dev, size_t count,
                        bool may_descend, bool* lost) {
    size_t linked = 0;
    for (size_t i = 0; i < count; i++) {
        const listed_record* rec = &ctx->records[i];
        qd_entry* entry = qd_tree_new_entry(result->entry_arena);
        if (!entry) {
            *lost = true;
            continue;
        }
        fill_entry(entry, rec);
        if (rec->linked) note_link(result, entry, rec, lost);
        entry->depth = static_cast<uint8_t>(depth + 1);
        qd_tree_set_name(entry, result->name_arena, rec->name, rec->name_len);
        qd_tree_add_child(dir, entry);
        linked++;
        // A directory whose name could not be stored is not entered: its path
        // would name the directory holding it. Its subtree is lost.
        if (entry->name_offset == UINT32_MAX) {
            *lost = true;
            continue;
        }
        if (!may_enter(rec, may_descend)) continue;
        const char* stored = qd_tree_get_name(entry, result->name_arena);
        if (stored[0] != '\0' && !add_found(ctx, entry, stored, rec->name_len, depth + 1, dev)) *lost = true;
    }
    return linked;
}

// The usual case: the buffer's entries come from one block of the entry
// arena and its names from one block of the name arena, both taken by the
// caller under the sink's mutex. The blocks are then this thread's alone, and
// the directory's child list is written by no other thread, so they are
// filled and linked without the lock. Only the link table, shared by every
// thread, needs it again, for the records of files with more than one link.
// The result is the same as one by one: entries back to back, names each
// 8-aligned, children linked at the head in buffer order.
void fill_blocks(walk_ctx* ctx, qd_walk* w, qd_entry* dir, int32_t depth, uint64_t dev, size_t count, bool may_descend,
                 qd_entry* entries, char* names, uint32_t base, bool* lost) {
    uint64_t offset = 0;
    bool any_linked = false;
    auto entry_depth = static_cast<uint8_t>(depth + 1);
    for (size_t i = 0; i < count; i++) {
        const listed_record* rec = &ctx->records[i];
        qd_entry* entry = &entries[i];
        char* name = names + offset;
        memcpy(name, rec->name, rec->name_len);
        name[rec->name_len] = '\0';
        *entry = qd_entry{};
        fill_entry(entry, rec);
        any_linked |= rec->linked;
        entry->name_offset = base + static_cast<uint32_t>(offset);
        entry->name_len = rec->name_len;
        entry->depth = entry_depth;
        qd_tree_add_child(dir, entry);
        offset += stored_name_size(rec->name_len);
        if (may_enter(rec, may_descend) && rec->name_len > 0 &&
            !add_found(ctx, entry, name, rec->name_len, depth + 1, dev))
            *lost = true;
    }
    if (!any_linked) return;
    lock_sink(w);
    for (size_t i = 0; i < count; i++)
        if (ctx->records[i].linked) note_link(w->sink.result, &entries[i], &ctx->records[i], lost);
    unlock_sink(w);
}

// Creates, names and links the entries of one buffer, taking the sink's
// mutex once for the blocks they come from (or, when the blocks cannot be
// had, for taking them one by one), and notes the subdirectories to read.
void store_records(walk_ctx* ctx, qd_walk* w, const walk_item* item, uint64_t dev, size_t count) {
    qd_scan_result* result = w->sink.result;
    bool may_descend = w->opt.max_depth <= 0 || item->depth + 1 < w->opt.max_depth;
    uint64_t names_size = 0;
    for (size_t i = 0; i < count; i++) {
        names_size += stored_name_size(ctx->records[i].name_len);
        // A directory left unread for the depth limit says so, never looking empty.
        if (!may_descend && ctx->records[i].is_dir && ctx->records[i].marks == 0)
            ctx->records[i].marks = QD_MARK_NOT_READ;
    }
    bool lost = false;
    size_t linked = count;
    uint32_t base = 0;
    lock_sink(w);
    auto* entries = static_cast<qd_entry*>(qd_arena_alloc(result->entry_arena, count * sizeof(qd_entry)));
    // Without the names' block the entry block stays unused: nothing is linked yet.
    char* names = entries ? qd_arena_alloc_strings(result->name_arena, names_size, &base) : nullptr;
    if (names) {
        unlock_sink(w);
        fill_blocks(ctx, w, item->dir, item->depth, dev, count, may_descend, entries, names, base, &lost);
    } else {
        linked = store_one_by_one(ctx, result, item->dir, item->depth, dev, count, may_descend, &lost);
        unlock_sink(w);
    }
    w->progress->fetch_add(linked, std::memory_order_relaxed);
    if (lost) fail(w, ENOMEM);
}

// Wakes as many sleepers as there is new work for, or all once the walk is
// over. Caller holds the walk's mutex.
void wake_for(qd_walk* w, size_t n) {
    if (w->outstanding == 0) {
        qd_cond_broadcast(&w->work_ready);
        return;
    }
    auto idle = static_cast<size_t>(w->sleeping.load());
    size_t wake = n < idle ? n : idle;
    for (size_t i = 0; i < wake; i++) qd_cond_signal(&w->work_ready);
}

// Queues the subdirectories found so far in the directory being read, before
// the rest of its listing is examined.
void queue_found(walk_ctx* ctx, qd_walk* w) {
    size_t n = ctx->found_len;
    if (n == 0) return;
    qd_mutex_lock(&w->mutex);
    if (grow(&w->items, &w->item_cap, w->item_len + n, 256)) {
        memcpy(w->items + w->item_len, ctx->found, n * sizeof(walk_item));
        w->item_len += n;
        w->outstanding += n;
        wake_for(w, n);
    } else {
        fail(w, ENOMEM);
    }
    qd_mutex_unlock(&w->mutex);
    ctx->found_len = 0;
    ctx->queued_any = true;
}

// A made entry: 1 a file (or a directory found by its stat), 2 a directory
// queued before the files were examined, which other threads may read now.
enum : uint8_t { NOT_MADE = 0, MADE = 1, MADE_AND_QUEUED = 2 };

// Directories first: the entries of one buffer come from blocks taken before
// any record is examined; the directories its types name are made and queued
// at once, so other threads read them while this one examines the files.
// Every record has its place in the blocks (one that gets no entry leaves
// its place unused), and all are linked in listing order at the end, so the
// tree is the same as one made record by record. A queued directory's entry
// is another thread's from then on, but for its sibling link, written here.
// False, with nothing done, when the buffer names no directory or the blocks
// cannot be had.
bool store_dirs_first(walk_ctx* ctx, qd_walk* w, const walk_item* item, int fd, uint64_t dev, size_t n) {
    const walk_options* opt = &w->opt;
    size_t dirs = 0;
    uint64_t names_size = 0;
    for (size_t i = 0; i < n; i++) {
        const linux_dirent64* d = ctx->dirent_at[i];
        dirs += d->d_type == DT_DIR;
        ctx->len_at[i] = static_cast<uint16_t>(strlen(d->d_name));
        names_size += stored_name_size(ctx->len_at[i]);
    }
    if (dirs == 0) return false;
    qd_scan_result* result = w->sink.result;
    uint32_t base = 0;
    lock_sink(w);
    auto* entries = static_cast<qd_entry*>(qd_arena_alloc(result->entry_arena, n * sizeof(qd_entry)));
    char* names = entries ? qd_arena_alloc_strings(result->name_arena, names_size, &base) : nullptr;
    unlock_sink(w);
    if (!names) return false;

    qd_entry* dir = item->dir;
    auto entry_depth = static_cast<uint8_t>(item->depth + 1);
    bool lost = false;
    uint64_t offset = 0;
    size_t files = 0;
    for (size_t i = 0; i < n; i++) {
        const linux_dirent64* d = ctx->dirent_at[i];
        uint16_t len = ctx->len_at[i];
        char* name = names + offset;
        memcpy(name, d->d_name, len + 1u);
        ctx->name_at[i] = static_cast<uint32_t>(offset);
        offset += stored_name_size(len);
        ctx->made[i] = NOT_MADE;
        if (d->d_type != DT_DIR) {
            // The files to examine, to the front; `files` <= i.
            ctx->dirent_at[files] = d;
            ctx->block_of[files++] = static_cast<uint16_t>(i);
            continue;
        }
        qd_entry* entry = &entries[i];
        *entry = qd_entry{};
        entry->is_dir = 1;
        if (opt->excludes && is_excluded(ctx, opt, fd, d, len)) entry->marks = QD_MARK_EXCLUDED;
        entry->name_offset = base + ctx->name_at[i];
        entry->name_len = len;
        entry->depth = entry_depth;
        entry->parent = dir;
        ctx->made[i] = entry->marks == 0 ? MADE_AND_QUEUED : MADE;
        if (entry->marks == 0 && !add_found(ctx, entry, name, len, item->depth + 1, dev)) lost = true;
    }
    queue_found(ctx, w);

    size_t kept = files > 0 ? classify_records(ctx, w, fd, files) : 0;
    bool any_linked = false;
    for (size_t r = 0; r < kept; r++) {
        const listed_record* rec = &ctx->records[r];
        size_t i = ctx->block_of[rec->pos];
        qd_entry* entry = &entries[i];
        *entry = qd_entry{};
        fill_entry(entry, rec);
        any_linked |= rec->linked;
        entry->name_offset = base + ctx->name_at[i];
        entry->name_len = rec->name_len;
        entry->depth = entry_depth;
        entry->parent = dir;
        ctx->made[i] = MADE;
        // A directory known only by its stat waits for the end of the listing.
        if (may_enter(rec, true) &&
            !add_found(ctx, entry, names + ctx->name_at[i], rec->name_len, item->depth + 1, dev))
            lost = true;
    }
    size_t linked = 0;
    for (size_t i = 0; i < n; i++) {
        if (ctx->made[i] == NOT_MADE) continue;
        entries[i].next_sibling = dir->first_child;
        dir->first_child = &entries[i];
        linked++;
    }
    if (any_linked) {
        lock_sink(w);
        for (size_t r = 0; r < kept; r++)
            if (ctx->records[r].linked)
                note_link(result, &entries[ctx->block_of[ctx->records[r].pos]], &ctx->records[r], &lost);
        unlock_sink(w);
    }
    w->progress->fetch_add(linked, std::memory_order_relaxed);
    if (lost) fail(w, ENOMEM);
    return true;
}

// A directory at the reading limit is listed and not read, yet its own
// blocks are on the disk and count, as du counts a directory whose contents
// it leaves out: its type alone said it was a directory, so a stat gives
// them. Links followed to a directory already carry their target's.
void take_unread_blocks(walk_ctx* ctx, int fd, size_t count) {
    for (size_t i = 0; i < count; i++) {
        listed_record* rec = &ctx->records[i];
        if (!rec->is_dir || rec->marks != 0 || rec->disk_usage != 0) continue;
        struct stat st {};
        if (fstatat(fd, rec->name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        rec->disk_usage = blocks_of(st);
        rec->mtime = kept_mtime(st);
    }
}

// Reads the listing of the open directory into the tree. Once the walk waits
// on the disk, each buffer's subdirectories are queued first, so more of
// them are read at once; from the cache, where a stat costs less than
// handing a directory to another thread, a listing is examined whole first.
// A scan that follows links reads in the order of the listings alone, so
// which name of a directory reached twice is read does not depend on timing.
void read_listing(walk_ctx* ctx, qd_walk* w, const walk_item* item, int fd, uint64_t dev) {
    bool may_descend = w->opt.max_depth <= 0 || item->depth + 1 < w->opt.max_depth;
    bool dirs_first = may_descend && !w->opt.follow_symlinks && w->on_disk.load(std::memory_order_relaxed);
    for (;;) {
        if (stopped(w)) return;
        long nread = syscall(SYS_getdents64, fd, ctx->dirents, DIRENT_BUFFER_SIZE);
        if (nread < 0) ctx->tally.stat_err = errno;
        if (nread <= 0) return;
        size_t n = collect_records(ctx, nread);
        if (n == 0 || (dirs_first && store_dirs_first(ctx, w, item, fd, dev, n))) continue;
        size_t count = classify_records(ctx, w, fd, n);
        if (!may_descend) take_unread_blocks(ctx, fd, count);
        if (count > 0) store_records(ctx, w, item, dev, count);
    }
}

// Whether a directory one or two levels below the root lies under a pseudo
// path prefix, by the root's path text and the names below it joined with "/".
// Uses the thread's path buffer.
bool under_pseudo_prefix(walk_ctx* ctx, qd_walk* w, const walk_item* item) {
    if (!w->prefix_test || item->depth < 1 || item->depth > PREFIX_TEST_DEPTH) return false;
    // Without memory for the names the prefix cannot be told; the type test still applies.
    if (!learn_rel_path(ctx, w, item)) return false;
    char path[PATH_MAX];
    size_t root_len = strlen(w->root_path);
    size_t len = root_len + 1 + ctx->rel_len;
    // A path this long is past every prefix.
    if (len >= sizeof path) return false;
    memcpy(path, w->root_path, root_len);
    path[root_len] = '/';
    memcpy(path + root_len + 1, ctx->rel, ctx->rel_len + 1);
    return qd_is_pseudo_path(path);
}

// A read error that cannot be recorded would leave the count of unreadable
// directories short and the scan looking complete: the scan fails instead.
void note_read_error(qd_walk* w, qd_entry* dir, int err) {
    lock_sink(w);
    bool noted = qd_tree_note_read_error(w->sink.result, dir, err);
    unlock_sink(w);
    if (!noted) fail(w, ENOMEM);
}

// A directory that cannot be opened. A name that has turned into a link or
// a file since its listing is no longer a directory of this tree; any other
// failure is a read error, and the directory's own blocks still count when
// a stat of the name gives them.
void note_unopened(qd_walk* w, qd_entry* dir, int err, bool st_ok, const struct stat& st) {
    if (err == ELOOP || err == ENOTDIR) return;
    if (st_ok) {
        if (w->opt.one_file_system && static_cast<uint64_t>(st.st_dev) != w->root_dev) {
            dir->marks |= QD_MARK_OTHER_FS;
            return;
        }
        dir->disk_usage = blocks_of(st);
    }
    note_read_error(w, dir, err);
}

void read_directory(walk_ctx* ctx, qd_walk* w, const walk_item* item) {
    const walk_options* opt = &w->opt;
    if (opt->max_depth > 0 && item->depth >= opt->max_depth) return;
    bool is_root = ::is_root(item);
    ctx->anchor = item->anchor;
    ctx->queued_any = false;
    if (!is_root && under_pseudo_prefix(ctx, w, item)) {
        item->dir->marks |= QD_MARK_PSEUDO_FS;
        return;
    }
    int fd = -1;
    struct stat st {};
    bool stat_ok = false;
    dir_verdict verdict = READ_IT;
    // A cache directory's tag needs a descriptor more than the directory:
    // when none is left, this one goes back so other threads can go on, and
    // the directory is opened again after a pause. A cache directory read for
    // want of a descriptor would count what was to be left out, so when none
    // comes the walk fails.
    for (int32_t tries = 0;; tries++) {
        if (is_root && w->root_fd < 0) {
            // A root that cannot be opened stays without children; one that
            // could not be opened for want of descriptors or memory fails.
            int err = w->root_err;
            if (err == EMFILE || err == ENFILE || err == ENOMEM)
                fail(w, err);
            else
                note_unopened(w, item->dir, err, w->root_unopened_ok, w->root_unopened);
            return;
        }
        fd = is_root ? w->root_fd : open_item(ctx, w, item);
        if (fd < 0) {
            int err = errno;
            if (err != EMFILE && err != ENFILE && err != ENOMEM)
                note_unopened(w, item->dir, err, ctx->opener.unopened_ok, ctx->opener.unopened);
            return;
        }
        int mount_root = -1;
        stat_ok = qd_mounts_stat_dir(fd, &st, &mount_root) == 0;
        if (stat_ok) qd_identity_note_dir(w->sink.result, w->sink.mutex, item->dir, st, mount_root, is_root);
        verdict = judge_directory(ctx, w, fd, is_root, stat_ok, st, item->parent_dev);
        if (verdict != TAG_UNKNOWN) break;
        qd_walk_close(&w->fds, fd);
        if (stopped(w) || w->fds.failed.load() != 0 || tries >= NO_DESCRIPTOR_PAUSES) {
            fail(w, EMFILE);
            return;
        }
        struct timespec pause = {0, NO_DESCRIPTOR_PAUSE_NS};
        nanosleep(&pause, nullptr);
    }
    if (verdict == READ_IT && opt->one_file_system && (item->dir->marks & QD_MARK_MOUNT)) verdict = SKIP_OTHER_FS;
    uint64_t dev = stat_ok ? static_cast<uint64_t>(st.st_dev) : 0;
    if (stat_ok) item->dir->mtime = kept_mtime(st);
    switch (verdict) {
        case READ_IT:
            ctx->tally = dir_tally{};
            if (opt->excludes && qd_exclude_needs_path(opt->excludes) && !learn_rel_path(ctx, w, item)) {
                fail(w, ENOMEM);
                break;
            }
            if (w->sink.reading) w->sink.reading->store(item->dir, std::memory_order_release);
            read_listing(ctx, w, item, fd, dev);
            item->dir->disk_usage = qd_sat_add(stat_ok ? blocks_of(st) : 0, ctx->tally.link_usage);
            if (ctx->tally.stat_err != 0) note_read_error(w, item->dir, ctx->tally.stat_err);
            break;
        case SKIP_OTHER_FS: item->dir->marks |= QD_MARK_OTHER_FS; break;
        case SKIP_PSEUDO_FS: item->dir->marks |= QD_MARK_PSEUDO_FS; break;
        case SKIP_CACHE: item->dir->marks |= QD_MARK_EXCLUDED; break;
        case SKIP_SEEN:
            // Met again through a link: its blocks were counted where it was
            // read, and an inode counts once (as du -L).
            item->dir->disk_usage = 0;
            break;
        case TAG_UNKNOWN: break;
    }
    if (is_root) return;
    if (ctx->found_len > 0 || ctx->queued_any)
        qd_walk_hold_or_close(&ctx->opener, &w->fds, item->dir, fd);
    else
        qd_walk_close(&w->fds, fd);
}

// --- Scheduling ------------------------------------------------------------

// Takes the newest queued directory, waiting while other threads may still
// queue some (or the walk is held), and helping with offered stats
// meanwhile; false once the walk has nothing left. A thread gives back its
// held descriptors before it sleeps, so a thread waiting for one never waits
// on a sleeper.
bool take_item(walk_ctx* ctx, qd_walk* w, walk_item* out) {
    qd_mutex_lock(&w->mutex);
    if (w->item_len == 0 && w->outstanding > 0 && ctx && ctx->opener.held_len > 0) {
        qd_mutex_unlock(&w->mutex);
        qd_walk_release_held(&ctx->opener, &w->fds, 0);
        qd_mutex_lock(&w->mutex);
    }
    while (w->item_len == 0 && w->outstanding > 0) {
        stat_job* job = w->job;
        if (job && job->next.load() < job->chunks) {
            job->inside.fetch_add(1);
            qd_mutex_unlock(&w->mutex);
            run_chunks(job);
            job->inside.fetch_sub(1);
            qd_mutex_lock(&w->mutex);
            continue;
        }
        w->sleeping.fetch_add(1);
        qd_cond_wait(&w->work_ready, &w->mutex);
        w->sleeping.fetch_sub(1);
    }
    bool got = w->item_len > 0;
    if (got) *out = w->items[--w->item_len];
    qd_mutex_unlock(&w->mutex);
    return got;
}

// Queues the subdirectories found in one directory and retires that one.
void finish_item(walk_ctx* ctx, qd_walk* w) {
    size_t n = ctx ? ctx->found_len : 0;
    qd_mutex_lock(&w->mutex);
    if (n > 0 && !grow(&w->items, &w->item_cap, w->item_len + n, 256)) {
        n = 0;
        fail(w, ENOMEM);
    }
    if (n > 0) memcpy(w->items + w->item_len, ctx->found, n * sizeof(walk_item));
    w->item_len += n;
    w->outstanding += n;
    w->outstanding--;
    wake_for(w, n);
    qd_mutex_unlock(&w->mutex);
    if (ctx) ctx->found_len = 0;
}

void walk_task(void* arg);

// Starts the threads the walk may add while it waits on the disk. The caller
// has a directory counted as being read, so the walk is not over, or is the
// thread of qd_walk_run; either way qd_walk_run, which joins these threads,
// has not yet looked for them.
void add_disk_workers(qd_walk* w) {
    int32_t more = w->opt.max_workers - (w->opt.workers > 1 ? w->opt.workers : 1);
    if (more <= 0 || stopped(w)) return;
    qd_threadpool* pool = qd_threadpool_create(more);
    if (!pool) return;
    qd_mutex_lock(&w->mutex);
    w->extra = pool;
    qd_mutex_unlock(&w->mutex);
    for (int32_t i = 0; i < pool->thread_count; i++)
        if (!qd_threadpool_submit(pool, walk_task, w)) break;
}

uint64_t now_ns() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint64_t>(ts.tv_sec) * 1000000000u + static_cast<uint64_t>(ts.tv_nsec);
}

// A thread looks whether it had to read blocks from the disk since its last
// look (a cached walk reads none) after a directory that took long, and
// every few directories anyway; the first that did turns the walk to the
// disk's way: subdirectories first, more threads. The first directories of a
// cold walk are slow ones, so the turn comes at once.
void look_at_disk(walk_ctx* ctx, qd_walk* w, uint64_t took_ns) {
    if (++ctx->dirs_since_look < DISK_LOOK_EVERY && took_ns < SLOW_DIRECTORY_NS) return;
    ctx->dirs_since_look = 0;
    int64_t blocks = blocks_read_by_thread();
    if (blocks <= ctx->blocks_read) return;
    ctx->blocks_read = blocks;
    if (!w->on_disk.exchange(true)) add_disk_workers(w);
}

// The body of every walking thread. Once the walk is cancelled, queued
// directories are taken and dropped unread, so the stack drains.
void walk_loop(qd_walk* w) {
    walk_ctx* ctx = new_walk_ctx();
    if (!ctx) fail(w, ENOMEM);
    walk_item item{};
    while (take_item(ctx, w, &item)) {
        if (ctx && !stopped(w)) {
            bool cached = !w->on_disk.load(std::memory_order_relaxed);
            uint64_t start = cached ? now_ns() : 0;
            read_directory(ctx, w, &item);
            // Still counted as being read, so the walk cannot end meanwhile.
            if (cached) look_at_disk(ctx, w, now_ns() - start);
        }
        finish_item(ctx, w);
    }
    if (ctx) qd_walk_release_held(&ctx->opener, &w->fds, 0);
    free_walk_ctx(ctx);
}

void walk_task(void* arg) { walk_loop(static_cast<qd_walk*>(arg)); }

// The path of a queued directory below the root, malloc'd; null when memory
// ran out. Names are read under the sink's mutex.
char* handoff_path(qd_walk* w, const walk_item* item) {
    const walk_anchor* anchor = item->anchor;
    size_t len = anchor->len;
    lock_sink(w);
    if (!is_anchor(item)) {
        len += item->name_len + (len ? 1 : 0);
        for (const qd_entry* a = item->dir->parent; a && a != anchor->dir; a = a->parent) len += a->name_len + 1u;
    }
    auto* path = static_cast<char*>(malloc(len + 1));
    if (path) {
        path[len] = '\0';
        if (!is_anchor(item)) {
            char* p = path + len - item->name_len;
            memcpy(p, item->name, item->name_len);
            for (const qd_entry* a = item->dir->parent; a && a != anchor->dir; a = a->parent) {
                *--p = '/';
                p -= a->name_len;
                memcpy(p, qd_tree_get_name(a, w->sink.result->name_arena), a->name_len);
            }
            if (anchor->len) *--p = '/';
        }
        memcpy(path, anchor->path, anchor->len);
    }
    unlock_sink(w);
    return path;
}

// Puts an item back on the stack (a take that could not hand it over).
void requeue(qd_walk* w, const walk_item* item) {
    qd_mutex_lock(&w->mutex);
    if (grow(&w->items, &w->item_cap, w->item_len + 1, 256)) {
        w->items[w->item_len++] = *item;
        w->outstanding++;
        wake_for(w, 1);
    } else {
        fail(w, ENOMEM);
    }
    qd_mutex_unlock(&w->mutex);
}

// Whether a path handed in names a directory below the root by names alone:
// no empty, "." or ".." component, so the walk can never be led above it.
bool names_below_root(const char* path, size_t len) {
    size_t start = 0;
    for (size_t i = 0; i <= len; i++) {
        if (i < len && path[i] != '/') continue;
        size_t n = i - start;
        if (n == 0 || (n == 1 && path[start] == '.') || (n == 2 && path[start] == '.' && path[start + 1] == '.'))
            return false;
        start = i + 1;
    }
    return true;
}

void free_anchors(qd_walk* w) {
    while (w->anchors) {
        walk_anchor* next = w->anchors->next;
        free(w->anchors);
        w->anchors = next;
    }
}

}  // namespace

qd_walk* qd_walk_create(const walk_options* options, const walk_sink* sink, const char* root_path) {
    if (!options || !sink || !sink->result || !sink->mutex || !root_path) return nullptr;
    auto* w = static_cast<qd_walk*>(calloc(1, sizeof(qd_walk)));
    if (!w) return nullptr;
    w->opt = *options;
    w->sink = *sink;
    w->cancel = sink->cancel ? sink->cancel : &w->never_cancelled;
    w->progress = sink->progress ? sink->progress : &w->uncounted;
    w->root_path = root_path;
    if (w->opt.follow_symlinks) {
        w->visited = static_cast<qd_dir_set*>(calloc(1, sizeof(qd_dir_set)));
        if (!w->visited) {
            free(w);
            return nullptr;
        }
    }
    struct statfs sf {};
    w->root_fs_type = statfs(root_path, &sf) == 0 ? static_cast<int64_t>(sf.f_type) : 0;
    struct stat root_st {};
    w->root_dev = stat(root_path, &root_st) == 0 ? static_cast<uint64_t>(root_st.st_dev) : 0;
    w->prefix_test = w->opt.skip_pseudo_fs && (!qd_is_pseudo_path(root_path) || qd_is_pseudo_fs_type(w->root_fs_type));
    w->root_fd = qd_walk_open_root(root_path);
    if (w->root_fd < 0) {
        w->root_err = errno;
        w->root_unopened_ok = stat(root_path, &w->root_unopened) == 0;
    } else if (fstat(w->root_fd, &root_st) == 0) {
        // The device of what was opened, should the path have changed since.
        w->root_dev = static_cast<uint64_t>(root_st.st_dev);
    }
    qd_mutex_init(&w->mutex);
    qd_cond_init(&w->work_ready);
    qd_walk_fds_init(&w->fds, w->cancel, w->opt.fd_budget);
    return w;
}

bool qd_walk_add(qd_walk* w, qd_entry* dir, const char* rel_path, int32_t depth) {
    if (!w || !dir) return false;
    size_t len = rel_path ? strlen(rel_path) : 0;
    if (len > 0 && !names_below_root(rel_path, len)) return false;
    auto* anchor = static_cast<walk_anchor*>(malloc(sizeof(walk_anchor) + len + 1));
    if (!anchor) return false;
    anchor->dir = dir;
    anchor->len = len;
    if (len) memcpy(anchor->path, rel_path, len);
    anchor->path[len] = '\0';
    qd_mutex_lock(&w->mutex);
    if (!grow(&w->items, &w->item_cap, w->item_len + 1, 256)) {
        qd_mutex_unlock(&w->mutex);
        free(anchor);
        return false;
    }
    anchor->next = w->anchors;
    w->anchors = anchor;
    w->items[w->item_len++] = {dir, "", anchor, 0, depth, 0};
    w->outstanding++;
    wake_for(w, 1);
    qd_mutex_unlock(&w->mutex);
    return true;
}

namespace {

// Takes up to `max` queued directories, the shallowest first; with `half`,
// no more than half of those queued (rounded up), counted under the lock.
size_t take_shallowest(qd_walk* w, walk_handoff* out, size_t max, bool half) {
    if (!w || !out || max == 0) return 0;
    auto* taken = static_cast<walk_item*>(malloc(max * sizeof(walk_item)));
    if (!taken) return 0;
    size_t n = 0;
    qd_mutex_lock(&w->mutex);
    if (half && max > (w->item_len + 1) / 2) max = (w->item_len + 1) / 2;
    // The shallowest first: one pass per item taken, over a stack that holds
    // the walk's frontier only.
    while (n < max && w->item_len > 0) {
        size_t best = 0;
        for (size_t i = 1; i < w->item_len; i++)
            if (w->items[i].depth < w->items[best].depth) best = i;
        taken[n++] = w->items[best];
        memmove(w->items + best, w->items + best + 1, (w->item_len - best - 1) * sizeof(walk_item));
        w->item_len--;
    }
    w->outstanding -= n;
    wake_for(w, 0);
    qd_mutex_unlock(&w->mutex);
    size_t handed = 0;
    for (size_t i = 0; i < n; i++) {
        char* path = handoff_path(w, &taken[i]);
        if (!path) {
            requeue(w, &taken[i]);
            continue;
        }
        out[handed++] = {taken[i].dir, path, taken[i].depth};
    }
    free(taken);
    return handed;
}

}  // namespace

size_t qd_walk_take(qd_walk* w, walk_handoff* out, size_t max) { return take_shallowest(w, out, max, false); }

size_t qd_walk_take_half(qd_walk* w, walk_handoff* out, size_t max) { return take_shallowest(w, out, max, true); }

void qd_walk_hold(qd_walk* w) {
    qd_mutex_lock(&w->mutex);
    w->outstanding++;
    qd_mutex_unlock(&w->mutex);
}

void qd_walk_unhold(qd_walk* w) {
    qd_mutex_lock(&w->mutex);
    w->outstanding--;
    wake_for(w, 0);
    qd_mutex_unlock(&w->mutex);
}

int32_t qd_walk_run(qd_walk* w) {
    if (!w) return QD_WALK_FAILED;
    // A walk told it starts on the disk reads the disk's way from its first
    // directory, whichever thread reads that one: the turn is made before
    // any thread starts.
    bool turn_to_disk = w->opt.start_on_disk && !w->on_disk.exchange(true);
    int32_t workers = w->opt.workers;
    qd_threadpool* pool = workers > 1 ? qd_threadpool_create(workers - 1) : nullptr;
    if (pool)
        for (int32_t helpers = 0; helpers < pool->thread_count; helpers++)
            if (!qd_threadpool_submit(pool, walk_task, w)) break;
    // The same threads as when a thread finds the walk waiting on the disk;
    // this thread joins whatever it starts.
    if (turn_to_disk) add_disk_workers(w);
    walk_loop(w);
    if (pool) {
        qd_threadpool_wait(pool);
        qd_threadpool_destroy(pool);
    }
    qd_mutex_lock(&w->mutex);
    qd_threadpool* extra = w->extra;
    w->extra = nullptr;
    qd_mutex_unlock(&w->mutex);
    if (extra) {
        qd_threadpool_wait(extra);
        qd_threadpool_destroy(extra);
    }
    // A later run starts afresh: it looks at the disk again.
    w->on_disk.store(false);
    if (stopped(w)) return QD_WALK_CANCELLED;
    return w->fds.failed.load() != 0 ? QD_WALK_FAILED : QD_WALK_COMPLETE;
}

void qd_walk_destroy(qd_walk* w) {
    if (!w) return;
    qd_identity_keep_root(w->sink.result, w->root_fd);
    if (w->root_fd >= 0) close(w->root_fd);
    if (w->visited) {
        free(w->visited->keys);
        free(w->visited);
    }
    free_anchors(w);
    free(w->items);
    qd_walk_fds_destroy(&w->fds);
    qd_cond_destroy(&w->work_ready);
    qd_mutex_destroy(&w->mutex);
    free(w);
}

int32_t qd_walk_tree(const walk_options* options, const walk_sink* sink, qd_entry* root, const char* root_path) {
    qd_walk* w = qd_walk_create(options, sink, root_path);
    if (!w) return QD_WALK_FAILED;
    int32_t outcome = qd_walk_add(w, root, "", 0) ? qd_walk_run(w) : QD_WALK_FAILED;
    qd_walk_destroy(w);
    return outcome;
}
