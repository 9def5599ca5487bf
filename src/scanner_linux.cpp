#include "scanner_linux.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "exclude.hpp"

// Pseudo file systems. A subdirectory is not entered when its path lies under
// one of the pseudo path prefixes, or when it lies on one of the pseudo
// file-system types. Two exceptions keep scans rooted inside such places
// whole: a prefix that the root path itself matches counts only when the root
// lies on a pseudo type (so a drive under /run/media is read in full while a
// scan of /proc still leaves /proc/1 without children), and a subdirectory's
// type counts only when it differs from the root's own (so a tmpfs root is
// read in full while a tmpfs mounted below an ordinary root is not entered).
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
// nothing of their own.

struct qd_dir_set {
    struct key {
        uint64_t dev;
        uint64_t ino;
    };
    key* keys;      // open addressing; ino 0 marks a free cell
    uint64_t cap;   // a power of two
    uint64_t count;
};

namespace {

constexpr size_t DIRENT_BUFFER_SIZE = 32768;
constexpr size_t PATH_CAPACITY = 4096;  // joined paths of 4096 bytes or more are not entered
constexpr int FAN_OUT_MAX_DEPTH = 2;
constexpr int FAN_OUT_MIN_PENDING = 4;

struct linux_dirent64 {
    uint64_t d_ino;
    int64_t d_off;
    uint16_t d_reclen;
    uint8_t d_type;
    char d_name[];
};

// What one listing learns about a record before the slot's lock is taken.
// `dev` and `ino` are set only for a file with more than one link.
struct listed_record {
    const char* name;
    uint16_t name_len;
    bool is_dir;
    bool linked;
    uint8_t marks;
    uint64_t size;
    uint64_t disk_usage;
    uint64_t dev;
    uint64_t ino;
};

// A subdirectory still to enter, with the address of its stored name. Chunks
// of the name arena never move and a stored name never changes, so the name
// can be read back through this address without the slot's lock.
struct pending_dir {
    qd_entry* entry;
    const char* name;
    uint16_t name_len;
};

// Scratch of one walking thread, reused by every directory it reads: the
// listing buffer, the classified records of one buffer, the path of the
// directory being read, and the stack of subdirectories still to enter.
// `path_len`, `link_usage` and `stat_err` belong to the directory whose
// listing is being read.
struct walk_ctx {
    alignas(8) char dirents[DIRENT_BUFFER_SIZE];
    listed_record records[DIRENT_BUFFER_SIZE / sizeof(linux_dirent64)];
    char path[PATH_CAPACITY];
    size_t path_len;
    pending_dir* pending;
    size_t pending_len;
    size_t pending_cap;
    uint64_t link_usage;  // blocks of the symbolic links of the directory being read
    int stat_err;         // first errno of a record that could not be examined, or 0
};

struct scan_work_item {
    scan_slot* slot;
    qd_entry* dir;
    char path[PATH_CAPACITY];
    int32_t depth;
};

// `parent_dev` is the device of the directory holding `dir`, or 0 when unknown.
void scan_directory(walk_ctx* ctx, scan_slot* slot, qd_entry* dir, size_t path_len, int32_t depth, uint64_t parent_dev);

walk_ctx* new_walk_ctx() {
    auto* ctx = static_cast<walk_ctx*>(malloc(sizeof(walk_ctx)));
    if (!ctx) return nullptr;
    ctx->pending = nullptr;
    ctx->pending_len = 0;
    ctx->pending_cap = 0;
    return ctx;
}

void free_walk_ctx(walk_ctx* ctx) {
    if (!ctx) return;
    free(ctx->pending);
    free(ctx);
}

// The slot's lock is held for short runs of stores. A taker that finds it held
// retries for a moment before it sleeps: the sleep and the wake-up cost far
// more than the hold.
void lock_slot(scan_slot* slot) {
    for (int i = 0; i < 200; i++) {
        if (qd_mutex_trylock(&slot->mutex) == 0) return;
        qd_cpu_relax();
    }
    qd_mutex_lock(&slot->mutex);
}

bool cancelled(const scan_slot* slot) { return slot->cancel.load() != 0; }

bool push_pending(walk_ctx* ctx, qd_entry* entry, const char* name, uint16_t name_len) {
    if (ctx->pending_len == ctx->pending_cap) {
        size_t cap = ctx->pending_cap ? ctx->pending_cap * 2 : 256;
        auto* grown = static_cast<pending_dir*>(realloc(ctx->pending, cap * sizeof(pending_dir)));
        if (!grown) return false;
        ctx->pending = grown;
        ctx->pending_cap = cap;
    }
    ctx->pending[ctx->pending_len++] = {entry, name, name_len};
    return true;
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

// Records the directory; false when it was recorded before or cannot be
// recorded (it is then not read, so a loop can never grow without bound).
// Caller holds the slot's mutex.
bool dir_set_insert(qd_dir_set* set, uint64_t dev, uint64_t ino) {
    ino = ino ? ino : UINT64_MAX;  // 0 marks a free cell
    if ((set->count + 1) * 2 > set->cap && !dir_set_grow(set)) return false;
    uint64_t j = hash_dir_key(dev, ino) & (set->cap - 1);
    while (set->keys[j].ino != 0) {
        if (set->keys[j].dev == dev && set->keys[j].ino == ino) return false;
        j = (j + 1) & (set->cap - 1);
    }
    set->keys[j] = {dev, ino};
    set->count++;
    return true;
}

// A subdirectory was listed as a directory, but by the time it is opened its
// name may stand for a symbolic link; unless links are followed, such a name
// is not opened (O_NOFOLLOW), so the walk never leaves the tree it lists.
int open_directory(const char* path, bool no_follow) {
    int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (no_follow ? O_NOFOLLOW : 0);
    int fd = open(path, flags | O_NOATIME);
    if (fd < 0) fd = open(path, flags);
    return fd;
}

// Whether the open directory lies on a pseudo type that the scan does not
// enter. A directory on the same device as its parent lies on the parent's
// file system, which was entered, so only a change of device (or an unknown
// parent) costs a statfs: on ext4 that call sums per-processor counters under
// a spinlock and is several times dearer than a stat when threads contend.
bool on_skipped_type(const scan_slot* slot, int fd, bool stat_ok, uint64_t dev, uint64_t parent_dev) {
    if (stat_ok && parent_dev != 0 && dev == parent_dev) return false;
    struct statfs sf{};
    if (fstatfs(fd, &sf) != 0) return false;
    auto type = static_cast<int64_t>(sf.f_type);
    return qd_is_pseudo_fs_type(type) && type != slot->root_fs_type;
}

enum dir_verdict { READ_IT, SKIP_SEEN, SKIP_OTHER_FS, SKIP_PSEUDO_FS, SKIP_CACHE };

// Whether an open directory is read, and if not why. `st` is its fstat when
// `stat_ok`. Without its visited set a scan that follows links reads the root
// alone rather than risk a loop.
dir_verdict judge_directory(scan_slot* slot, int fd, bool is_root, bool stat_ok, const struct stat& st,
                            uint64_t parent_dev) {
    auto dev = stat_ok ? static_cast<uint64_t>(st.st_dev) : 0;
    if (!is_root) {
        if (slot->one_file_system && stat_ok && dev != slot->root_dev) return SKIP_OTHER_FS;
        if (slot->skip_pseudo_fs && on_skipped_type(slot, fd, stat_ok, dev, parent_dev)) return SKIP_PSEUDO_FS;
        if (slot->exclude_caches && qd_exclude_is_cache_dir(fd)) return SKIP_CACHE;
    }
    if (slot->follow_symlinks) {
        if (!slot->visited) return is_root ? READ_IT : SKIP_SEEN;
        if (!stat_ok) return SKIP_SEEN;
        qd_mutex_lock(&slot->mutex);
        bool first_visit = dir_set_insert(slot->visited, st.st_dev, st.st_ino);
        qd_mutex_unlock(&slot->mutex);
        return first_visit ? READ_IT : SKIP_SEEN;
    }
    return READ_IT;
}

uint64_t blocks_of(const struct stat& st) { return st.st_blocks > 0 ? static_cast<uint64_t>(st.st_blocks) * 512 : 0; }

// Size, disk usage and links of a record from its stat.
void take_stat(listed_record* rec, const struct stat& st) {
    rec->is_dir = S_ISDIR(st.st_mode);
    rec->size = static_cast<uint64_t>(st.st_size);
    rec->disk_usage = blocks_of(st);
    if (!rec->is_dir && st.st_nlink > 1) {
        rec->linked = true;
        rec->dev = static_cast<uint64_t>(st.st_dev);
        rec->ino = static_cast<uint64_t>(st.st_ino);
    }
}

// A record that could not be examined leaves its directory's listing
// incomplete; one that vanished since the listing does not.
void note_stat_failure(walk_ctx* ctx, int err) {
    if (err != ENOENT && ctx->stat_err == 0) ctx->stat_err = err;
}

// Whether the record named `name` in the directory being read is excluded.
// The patterns that need it see the path below the root, joined in place
// behind the directory's path and cut off again.
bool is_excluded(walk_ctx* ctx, const scan_slot* slot, const char* name, size_t name_len) {
    const qd_exclude_list* list = slot->excludes;
    if (!qd_exclude_needs_path(list)) return qd_exclude_match(list, name, nullptr);
    size_t len = ctx->path_len;
    if (len + 1 + name_len >= PATH_CAPACITY) return qd_exclude_match(list, name, name);
    ctx->path[len] = '/';
    memcpy(ctx->path + len + 1, name, name_len + 1);
    size_t root_len = strlen(slot->path);
    bool excluded = qd_exclude_match(list, name, ctx->path + root_len + 1);
    ctx->path[len] = '\0';
    return excluded;
}

// An excluded record is stored marked, with nothing counted; a stat tells
// only whether it is a directory when its type does not.
bool classify_excluded(const scan_slot* slot, int dirfd, const linux_dirent64* d, listed_record* rec) {
    struct stat st{};
    rec->marks = QD_MARK_EXCLUDED;
    switch (d->d_type) {
        case DT_LNK:
            if (!slot->follow_symlinks || fstatat(dirfd, d->d_name, &st, 0) != 0) return false;
            rec->is_dir = S_ISDIR(st.st_mode);
            return true;
        case DT_UNKNOWN:
            if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
            rec->is_dir = S_ISDIR(st.st_mode);
            return true;
        default:
            rec->is_dir = d->d_type == DT_DIR;
            return true;
    }
}

// Classifies one record; false when it gets no entry. A symbolic link that
// is not followed gets none, but its blocks count in the directory's usage.
bool classify(walk_ctx* ctx, const scan_slot* slot, int dirfd, const linux_dirent64* d, listed_record* rec) {
    rec->linked = false;
    rec->marks = 0;
    rec->size = 0;
    rec->disk_usage = 0;
    if (slot->excludes && is_excluded(ctx, slot, d->d_name, rec->name_len))
        return classify_excluded(slot, dirfd, d, rec);
    struct stat st{};
    switch (d->d_type) {
        case DT_LNK:
            if (!slot->follow_symlinks) {
                if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                    ctx->link_usage = qd_sat_add(ctx->link_usage, blocks_of(st));
                else
                    note_stat_failure(ctx, errno);
                return false;
            }
            if (fstatat(dirfd, d->d_name, &st, 0) != 0) {
                // A dangling or looping link is no fault of the listing.
                if (errno != ELOOP) note_stat_failure(ctx, errno);
                return false;
            }
            take_stat(rec, st);
            return true;
        case DT_UNKNOWN:
            if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
                note_stat_failure(ctx, errno);
                return false;
            }
            take_stat(rec, st);
            return true;
        case DT_DIR:
            rec->is_dir = true;
            return true;
        default:
            if (fstatat(dirfd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0)
                take_stat(rec, st);
            else
                note_stat_failure(ctx, errno);
            rec->is_dir = false;
            return true;
    }
}

bool is_dot_or_dotdot(const char* name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// Classifies every record of one buffer without holding any lock.
size_t classify_buffer(walk_ctx* ctx, const scan_slot* slot, int fd, long nread) {
    size_t count = 0;
    for (long off = 0; off < nread;) {
        const auto* d = reinterpret_cast<const linux_dirent64*>(ctx->dirents + off);
        off += d->d_reclen;
        if (is_dot_or_dotdot(d->d_name)) continue;
        listed_record* rec = &ctx->records[count];
        rec->name = d->d_name;
        rec->name_len = static_cast<uint16_t>(strlen(d->d_name));
        if (classify(ctx, slot, fd, d, rec)) count++;
    }
    return count;
}

bool may_enter(const listed_record* rec, bool may_descend, size_t path_len) {
    return rec->is_dir && rec->marks == 0 && may_descend && path_len + 1 + rec->name_len < PATH_CAPACITY;
}

// The fields of a new entry that its record gives. Caller holds the slot's mutex.
void fill_entry(qd_scan_result* result, qd_entry* entry, const listed_record* rec) {
    entry->is_dir = rec->is_dir ? 1 : 0;
    entry->size = rec->size;
    entry->disk_usage = rec->disk_usage;
    entry->marks = rec->marks & 0x7f;
    // A name left out of the link table is still counted, as every name is.
    if (rec->linked) (void)qd_tree_note_link(result, entry, rec->dev, rec->ino);
}

uint64_t stored_name_size(uint16_t name_len) { return (uint64_t{name_len} + 1 + 7) & ~uint64_t{7}; }

// One entry at a time, each taken and named on its own; used when the
// buffer's entries or names cannot be had as one block.
void store_one_by_one(walk_ctx* ctx, qd_scan_result* result, qd_entry* dir, size_t path_len, int32_t depth,
                      size_t count, bool may_descend) {
    for (size_t i = 0; i < count; i++) {
        const listed_record* rec = &ctx->records[i];
        qd_entry* entry = qd_tree_new_entry(result->entry_arena);
        if (!entry) continue;
        fill_entry(result, entry, rec);
        entry->depth = static_cast<uint8_t>(depth + 1);
        qd_tree_set_name(entry, result->name_arena, rec->name, rec->name_len);
        qd_tree_add_child(dir, entry);
        // A directory whose name could not be stored is not entered: its path
        // would name the directory holding it.
        if (!may_enter(rec, may_descend, path_len) || entry->name_offset == UINT32_MAX) continue;
        const char* stored = qd_tree_get_name(entry, result->name_arena);
        if (stored[0] != '\0') push_pending(ctx, entry, stored, rec->name_len);
    }
}

// The usual case: the buffer's entries come from one block of the entry
// arena and its names from one block of the name arena, so the hold is a
// plain loop of stores. The result is the same as one by one: entries back to
// back, names each 8-aligned, children linked at the head in buffer order.
bool store_as_blocks(walk_ctx* ctx, qd_scan_result* result, qd_entry* dir, size_t path_len, int32_t depth,
                     size_t count, bool may_descend, uint64_t names_size) {
    uint32_t base = 0;
    auto* entries = static_cast<qd_entry*>(qd_arena_alloc(result->entry_arena, count * sizeof(qd_entry)));
    if (!entries) return false;
    char* names = qd_arena_alloc_strings(result->name_arena, names_size, &base);
    if (!names) {
        // Nothing has been linked yet; the entry block stays unused.
        return false;
    }
    uint64_t offset = 0;
    auto entry_depth = static_cast<uint8_t>(depth + 1);
    for (size_t i = 0; i < count; i++) {
        const listed_record* rec = &ctx->records[i];
        qd_entry* entry = &entries[i];
        char* name = names + offset;
        memcpy(name, rec->name, rec->name_len);
        name[rec->name_len] = '\0';
        *entry = qd_entry{};
        fill_entry(result, entry, rec);
        entry->name_offset = base + static_cast<uint32_t>(offset);
        entry->name_len = rec->name_len;
        entry->depth = entry_depth;
        qd_tree_add_child(dir, entry);
        offset += stored_name_size(rec->name_len);
        if (may_enter(rec, may_descend, path_len) && rec->name_len > 0) push_pending(ctx, entry, name, rec->name_len);
    }
    return true;
}

// Creates, names and links the entries of one buffer under a single hold of
// the slot's mutex, and queues the subdirectories to enter.
void store_records(walk_ctx* ctx, scan_slot* slot, qd_entry* dir, size_t path_len, int32_t depth, size_t count) {
    qd_scan_result* result = slot->result;
    bool may_descend = slot->max_depth <= 0 || depth + 1 < slot->max_depth;
    uint64_t names_size = 0;
    for (size_t i = 0; i < count; i++) names_size += stored_name_size(ctx->records[i].name_len);
    lock_slot(slot);
    if (!store_as_blocks(ctx, result, dir, path_len, depth, count, may_descend, names_size))
        store_one_by_one(ctx, result, dir, path_len, depth, count, may_descend);
    qd_mutex_unlock(&slot->mutex);
}

// Reads the listing of the open directory into the tree. A listing that
// fails leaves its errno in `ctx->stat_err`.
void read_listing(walk_ctx* ctx, scan_slot* slot, qd_entry* dir, int fd, size_t path_len, int32_t depth) {
    for (;;) {
        if (cancelled(slot)) return;
        long nread = syscall(SYS_getdents64, fd, ctx->dirents, DIRENT_BUFFER_SIZE);
        if (nread < 0) ctx->stat_err = errno;
        if (nread <= 0) return;
        size_t count = classify_buffer(ctx, slot, fd, nread);
        if (count > 0) store_records(ctx, slot, dir, path_len, depth, count);
    }
}

// Appends "/" and the stored name of `sub` to the path at `path_len`; the new
// length, or 0 when the path would not fit.
size_t join_child_path(char* path, size_t path_len, const pending_dir* sub) {
    if (path_len + 1 + sub->name_len >= PATH_CAPACITY) return 0;
    path[path_len] = '/';
    memcpy(path + path_len + 1, sub->name, sub->name_len);
    size_t len = path_len + 1 + sub->name_len;
    path[len] = '\0';
    return len;
}

bool under_pseudo_prefix(const scan_slot* slot, const char* path) {
    if (!slot->skip_pseudo_fs || !qd_is_pseudo_path(path)) return false;
    return !slot->root_has_prefix || slot->root_on_pseudo;
}

void parallel_scan_work(void* arg) {
    auto* item = static_cast<scan_work_item*>(arg);
    walk_ctx* ctx = new_walk_ctx();
    if (ctx) {
        size_t len = strlen(item->path);
        memcpy(ctx->path, item->path, len + 1);
        scan_directory(ctx, item->slot, item->dir, len, item->depth, 0);
    }
    free_walk_ctx(ctx);
    free(item);
}

void submit_subdirectory(scan_slot* slot, const char* path, qd_entry* sub, int32_t depth) {
    auto* item = static_cast<scan_work_item*>(malloc(sizeof(scan_work_item)));
    if (!item) return;
    item->slot = slot;
    item->dir = sub;
    memcpy(item->path, path, strlen(path) + 1);
    item->depth = depth;
    if (!qd_threadpool_submit(slot->pool, parallel_scan_work, item)) free(item);
}

// Enters the subdirectories that this directory's listing queued above
// `base`, newest first: by the pool near the top of the tree, else here.
void descend(walk_ctx* ctx, scan_slot* slot, size_t path_len, int32_t depth, size_t base, uint64_t dev) {
    size_t pending = ctx->pending_len - base;
    bool fan_out = slot->pool && depth <= FAN_OUT_MAX_DEPTH && pending >= FAN_OUT_MIN_PENDING;
    while (ctx->pending_len > base) {
        pending_dir sub = ctx->pending[--ctx->pending_len];
        if (!fan_out && cancelled(slot)) continue;
        size_t len = join_child_path(ctx->path, path_len, &sub);
        if (len == 0) {
            ctx->path[path_len] = '\0';
            continue;
        }
        if (under_pseudo_prefix(slot, ctx->path)) {
            // Not entered: the entry is this walk's alone until the pool is idle.
            sub.entry->marks |= QD_MARK_PSEUDO_FS;
            ctx->path[path_len] = '\0';
            continue;
        }
        if (fan_out)
            submit_subdirectory(slot, ctx->path, sub.entry, depth + 1);
        else
            scan_directory(ctx, slot, sub.entry, len, depth + 1, dev);
        ctx->path[path_len] = '\0';
    }
}

void note_read_error(scan_slot* slot, qd_entry* dir, int err) {
    lock_slot(slot);
    (void)qd_tree_note_read_error(slot->result, dir, err);
    qd_mutex_unlock(&slot->mutex);
}

// A directory that cannot be opened. A name that has turned into a link or
// a file since its listing is no longer a directory of this tree; any other
// failure is a read error, and the directory's own blocks still count, as
// they are known.
void note_unopened(scan_slot* slot, qd_entry* dir, const char* path, int err) {
    if (err == ELOOP || err == ENOTDIR) return;
    struct stat st{};
    if (fstatat(AT_FDCWD, path, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (slot->one_file_system && static_cast<uint64_t>(st.st_dev) != slot->root_dev) {
            dir->marks |= QD_MARK_OTHER_FS;
            return;
        }
        dir->disk_usage = blocks_of(st);
    }
    note_read_error(slot, dir, err);
}

// The directory's entry was made under the slot's lock by the walk that
// listed it and is handed to this one alone, so its own fields (usage and
// marks) are written here without the lock; only the result's shared lists
// need it.
void scan_directory(walk_ctx* ctx, scan_slot* slot, qd_entry* dir, size_t path_len, int32_t depth, uint64_t parent_dev) {
    if (cancelled(slot)) return;
    if (slot->max_depth > 0 && depth >= slot->max_depth) return;
    int fd = open_directory(ctx->path, depth > 0 && !slot->follow_symlinks);
    if (fd < 0) {
        note_unopened(slot, dir, ctx->path, errno);
        return;
    }
    struct stat st{};
    bool stat_ok = fstat(fd, &st) == 0;
    uint64_t dev = stat_ok ? static_cast<uint64_t>(st.st_dev) : 0;
    dir_verdict verdict = judge_directory(slot, fd, depth == 0, stat_ok, st, parent_dev);
    size_t base = ctx->pending_len;
    if (verdict == READ_IT) {
        ctx->path_len = path_len;
        ctx->link_usage = 0;
        ctx->stat_err = 0;
        read_listing(ctx, slot, dir, fd, path_len, depth);
        dir->disk_usage = qd_sat_add(stat_ok ? blocks_of(st) : 0, ctx->link_usage);
        if (ctx->stat_err != 0) note_read_error(slot, dir, ctx->stat_err);
    } else if (verdict == SKIP_OTHER_FS) {
        dir->marks |= QD_MARK_OTHER_FS;
    } else if (verdict == SKIP_PSEUDO_FS) {
        dir->marks |= QD_MARK_PSEUDO_FS;
    } else if (verdict == SKIP_CACHE) {
        dir->marks |= QD_MARK_EXCLUDED;
    }
    close(fd);
    descend(ctx, slot, path_len, depth, base, dev);
}

void learn_root(scan_slot* slot, const char* path) {
    struct statfs sf{};
    slot->root_fs_type = statfs(path, &sf) == 0 ? static_cast<int64_t>(sf.f_type) : 0;
    slot->root_on_pseudo = qd_is_pseudo_fs_type(slot->root_fs_type);
    slot->root_has_prefix = qd_is_pseudo_path(path);
    struct stat st{};
    slot->root_dev = stat(path, &st) == 0 ? static_cast<uint64_t>(st.st_dev) : 0;
    if (slot->follow_symlinks) {
        slot->visited = static_cast<qd_dir_set*>(calloc(1, sizeof(qd_dir_set)));
    }
}

void forget_root(scan_slot* slot) {
    if (!slot->visited) return;
    free(slot->visited->keys);
    free(slot->visited);
    slot->visited = nullptr;
}

}  // namespace

void qd_platform_scan(scan_slot* slot, qd_entry* dir, const char* path, int32_t depth) {
    size_t len = strlen(path);
    if (len >= PATH_CAPACITY) return;
    walk_ctx* ctx = new_walk_ctx();
    if (!ctx) return;
    memcpy(ctx->path, path, len + 1);
    learn_root(slot, path);
    scan_directory(ctx, slot, dir, len, depth, 0);
    free_walk_ctx(ctx);
}

void qd_platform_scan_finish(scan_slot* slot) { forget_root(slot); }
