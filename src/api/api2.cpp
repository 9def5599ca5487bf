// The exported calls of the second family: argument checks, option
// objects, ids, and the reasons handed to hosts. Every document and every
// number comes from the engine and the formats.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "engine/array.hpp"
#include "engine/documents.hpp"
#include "engine/exclude.hpp"
#include "engine/platform.hpp"
#include "engine/scanner.hpp"
#include "engine/sorter.hpp"
#include "engine/usage.hpp"
#include "formats/compare.hpp"
#include "formats/ncdu_export.hpp"
#include "formats/ncdu_import.hpp"
#include "formats/summary.hpp"
#include "quindaro_disk.h"

// Measures pass from the host to the engine without translation, so the two sets of values must
// agree.
static_assert(QDISK_MEASURE_DISK == QD_MEASURE_DISK && QDISK_MEASURE_APPARENT == QD_MEASURE_APPARENT);
// qdisk_entry_get masks an entry's marks and hands them out as they are, which works only while
// the bits are equal.
static_assert(QDISK_MARK_READ_ERROR == QD_MARK_READ_ERROR && QDISK_MARK_OTHER_FS == QD_MARK_OTHER_FS &&
              QDISK_MARK_PSEUDO_FS == QD_MARK_PSEUDO_FS && QDISK_MARK_EXCLUDED == QD_MARK_EXCLUDED &&
              QDISK_MARK_HARD_LINK == QD_MARK_HARD_LINK && QDISK_MARK_MOUNT == QD_MARK_MOUNT &&
              QDISK_MARK_NOT_READ == QD_MARK_NOT_READ);

// Everything a host may set; copied into the scan it starts.
struct qdisk_options {
    // A new object is zeroed, and so are the defaults qdisk_scan uses when it gets none. A field
    // added here must therefore mean its default when it is 0.
    int32_t read_depth;
    bool follow_links;
    bool one_file_system;
    bool exclude_caches;
    // Stated so that 0 leaves pseudo file systems alone; qdisk_scan passes the opposite to the
    // engine.
    bool enter_pseudo_fs;
    int32_t workers;
    bool keep_outside;          // an absolute pattern outside the root is let be
    qd_exclude_list* excludes;  // null until a pattern is added
};

namespace {

constexpr int64_t MAX_READ_DEPTH = 65535;
constexpr int64_t MAX_WORKERS = 256;
// Longer messages are cut to fit by snprintf, terminator included.
constexpr size_t ERROR_TEXT_SIZE = 512;
// The error text in qdisk_import_files spells this number out and must change with it.
constexpr int MAX_IMPORT_FILES = 256;

// The reason of the calling thread's last failed call without an id.
thread_local char s_last_error[ERROR_TEXT_SIZE];

// Returns `code`, so a caller can write `return fail(...)`; functions that return a pointer use
// `fail(...), nullptr`. The text goes through "%s", so a percent sign in it does no harm.
int fail(int code, const char* text) {
    snprintf(s_last_error, sizeof s_last_error, "%s", text);
    return code;
}

int fail_path(int code, const char* what, const char* path, int err) {
    // The glibc call gives null for an unknown errno, hence the fallback below.
    const char* reason = strerrordesc_np(err);
    snprintf(s_last_error, sizeof s_last_error, "%s %s: %s", what, path, reason ? reason : "Unknown error");
    return code;
}

// The range includes both ends and is tested only for integer options.
struct key_info {
    int key;
    int type;
    int64_t min, max;
};

// The one list of known keys: qdisk_option_type and both setters reject what is not here. A new
// integer option also needs a case in qdisk_options_set_int.
const key_info KEYS[] = {
    {QDISK_OPT_READ_DEPTH, QDISK_TYPE_INT, 0, MAX_READ_DEPTH},
    {QDISK_OPT_FOLLOW_LINKS, QDISK_TYPE_INT, 0, 1},
    {QDISK_OPT_ONE_FILE_SYSTEM, QDISK_TYPE_INT, 0, 1},
    {QDISK_OPT_EXCLUDE, QDISK_TYPE_TEXT, 0, 0},
    {QDISK_OPT_EXCLUDE_FROM, QDISK_TYPE_TEXT, 0, 0},
    {QDISK_OPT_EXCLUDE_CACHES, QDISK_TYPE_INT, 0, 1},
    {QDISK_OPT_WORKERS, QDISK_TYPE_INT, 0, MAX_WORKERS},
    {QDISK_OPT_ENTER_PSEUDO_FS, QDISK_TYPE_INT, 0, 1},
    {QDISK_OPT_KEEP_OUTSIDE, QDISK_TYPE_INT, 0, 1},
};

const key_info* key_of(int key) {
    for (const key_info& k : KEYS)
        if (k.key == key) return &k;
    return nullptr;
}

// The slot of `id` once its tree is finished; else null with `*code` set.
scan_slot* finished(int id, int* code) {
    // `*code` is written only on failure, and the reason is left for qdisk_last_error as well.
    scan_slot* slot = qd_scanner_slot(id);
    if (!slot) {
        *code = fail(QDISK_E_BAD_ID, "no scan has this id");
        return nullptr;
    }
    // The state is tested first, so the result is looked at only once the scan is done. Failed and
    // cancelled scans end up here too; qdisk_error tells them apart.
    if (slot->state.load() != QD_SCAN_DONE || !slot->result || !slot->result->root) {
        *code = fail(QDISK_E_NOT_DONE, "the scan has not finished");
        return nullptr;
    }
    return slot;
}

// For calls that return a pointer or a handle and have no room for a code; the reason is still in
// the thread's last error.
qd_scan_result* finished_result(int id) {
    int code = 0;
    scan_slot* slot = finished(id, &code);
    return slot ? slot->result : nullptr;
}

// Turns a null document into an out-of-memory failure and passes a text through unchanged.
char* report_or_fail(char* text) {
    if (!text) fail(QDISK_E_NO_MEMORY, "out of memory");
    return text;
}

bool valid_measure(int measure) { return measure == QDISK_MEASURE_DISK || measure == QDISK_MEASURE_APPARENT; }

// Checks that the root is a directory (a link to one counts, as the walk
// opens the root through links) that can be opened; the errno of the first
// failure, or 0. A scan of anything else would give an empty tree.
int root_problem(const char* path) {
    // O_DIRECTORY makes the open fail with ENOTDIR on anything but a directory. The descriptor
    // serves only as a test and is closed at once.
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno;
    close(fd);
    return 0;
}

// The entry of a handle, when it lies in the scan's entry arena on an
// entry boundary; else null.
qd_entry* entry_of(const qd_scan_result* r, qdisk_entry handle) {
    // A null result is accepted, so callers can pass finished_result(id) straight in and test
    // once.
    if (!r || handle == 0) return nullptr;
    auto addr = static_cast<uintptr_t>(handle);
    // A handle is an entry's address, so it is compared with the chunks as a number and turned
    // into a pointer only when it fits. Were entries 100 bytes, with data at 1000 and 300 bytes
    // used, 1200 would be accepted, 1250 refused as off the boundary and 1300 as past the used
    // part.
    for (qd_arena_chunk* c = r->entry_arena->head; c; c = c->next) {
        auto data = reinterpret_cast<uintptr_t>(qd_arena_chunk_data(c));
        if (addr >= data && addr < data + c->used)
            return (addr - data) % sizeof(qd_entry) == 0 ? reinterpret_cast<qd_entry*>(addr) : nullptr;
    }
    return nullptr;
}

// The reverse of entry_of. A null entry becomes handle 0, which tells the host there is no further
// entry.
qdisk_entry handle_of(const qd_entry* e) { return static_cast<qdisk_entry>(reinterpret_cast<uintptr_t>(e)); }

// Orders without an engine mode, QDISK_ORDER_NONE among them, give -1, and the caller then leaves
// the children as they are.
int32_t sort_mode_of(int order) {
    switch (order) {
        case QDISK_ORDER_DISK: return QD_SORT_DISK_DESC;
        case QDISK_ORDER_APPARENT: return QD_SORT_APPARENT_DESC;
        case QDISK_ORDER_NAME: return QD_SORT_NAME;
        default: return -1;
    }
}

// The inode and the number of names in the tree of a linked file.
void link_facts(const qd_scan_result* r, const qd_entry* e, uint64_t* ino, uint64_t* nlink) {
    *ino = 0;
    *nlink = 1;
    // Entries without the mark, and marked ones without a link record, keep the values above:
    // inode 0 and one name.
    if (!(e->marks & QD_MARK_HARD_LINK)) return;
    const qd_link_name* mine = nullptr;
    // Finds this entry's record, then counts the records with the same device and inode. Three
    // names of one file inside the tree give 3, even if it has more outside. Both passes run over
    // the link records, so the cost of a call grows with their number.
    for (uint64_t i = 0; i < r->link_count && !mine; i++)
        if (r->links[i].entry == e) mine = &r->links[i];
    if (!mine) return;
    uint64_t names = 0;
    for (uint64_t i = 0; i < r->link_count; i++)
        if (r->links[i].dev == mine->dev && r->links[i].ino == mine->ino) names++;
    *ino = mine->ino;
    *nlink = names;
}

// Hands a finished import to a new id with what its first file said of
// itself; the id, or a failure with the result freed.
int adopt_import(qd_scan_result* result, const qd_import_info* info) {
    // Allocated before the result is adopted, so that nothing can fail once an id has been given
    // out.
    auto* origin = static_cast<qd_scan_origin*>(calloc(1, sizeof(qd_scan_origin)));
    int id = origin ? qd_scanner_adopt(result) : -1;
    // Without an id the result still belongs to this function, which frees it; callers must not
    // touch it after either outcome.
    if (id < 0) {
        free(origin);
        qd_scan_result_free(result);
        if (!origin) return fail(QDISK_E_NO_MEMORY, "out of memory");
        // Adoption only says that it failed; whether a slot is free now decides which reason the
        // host gets.
        return qd_scanner_free_slots() == 0 ? fail(QDISK_E_NO_SLOT, "all 32 scan ids are in use")
                                            : fail(QDISK_E_NO_MEMORY, "out of memory");
    }
    static_assert(sizeof origin->progname == sizeof info->progname && sizeof origin->progver == sizeof info->progver);
    origin->timestamp = info->timestamp;
    origin->has_timestamp = info->has_timestamp;
    memcpy(origin->progname, info->progname, sizeof origin->progname);
    memcpy(origin->progver, info->progver, sizeof origin->progver);
    // Terminates the copies even if the source filled its array to the last byte.
    origin->progname[sizeof origin->progname - 1] = '\0';
    origin->progver[sizeof origin->progver - 1] = '\0';
    // The slot holds the record from here on, and qdisk_import_source reads it there.
    qd_scanner_slot(id)->origin = origin;
    return id;
}

// The changes document of two finished ids under the names given.
char* changes_of(int old_id, int new_id, int measure, int32_t n, const char* old_name, const char* new_name) {
    // Both trees must be finished, and the old id is checked first, so its failure is the one
    // reported when both are bad.
    qd_scan_result* old_tree = finished_result(old_id);
    if (!old_tree) return nullptr;
    qd_scan_result* new_tree = finished_result(new_id);
    if (!new_tree) return nullptr;
    qd_compare* cmp = qd_compare_build(old_tree, new_tree);
    if (!cmp) return fail(QDISK_E_NO_MEMORY, "out of memory"), nullptr;
    // Without a name from the host, a tree goes by the name of its root.
    if (!old_name) old_name = qd_tree_get_name(old_tree->root, old_tree->name_arena);
    if (!new_name) new_name = qd_tree_get_name(new_tree->root, new_tree->name_arena);
    char* text = qd_compare_changes_json(cmp, old_name, new_name, measure, n);
    // The new tree's own documents describe it alone again.
    qd_compare_unlink_deleted(cmp);
    // Reached whether or not a text was built, so a failed document does not leave the comparison
    // behind.
    qd_compare_free(cmp);
    return report_or_fail(text);
}

}  // namespace

extern "C" {

QD_API int qdisk_version(void) noexcept { return QDISK_VERSION; }

// An unknown key is an answer here, not a failure: the last error stays untouched.
QD_API int qdisk_option_type(int key) noexcept {
    const key_info* k = key_of(key);
    return k ? k->type : QDISK_TYPE_UNKNOWN;
}

// Points at the calling thread's own buffer. A later failure on that thread overwrites it, and a
// success does not clear it, so it means something only right after a failed call.
QD_API const char* qdisk_last_error(void) noexcept { return s_last_error; }

QD_API void qdisk_text_free(char* text) noexcept { free(text); }

QD_API qdisk_options* qdisk_options_new(void) noexcept {
    auto* o = static_cast<qdisk_options*>(calloc(1, sizeof(qdisk_options)));
    if (!o) fail(QDISK_E_NO_MEMORY, "out of memory");
    return o;
}

// May be called while a scan started with these options is running, since the scan has its own
// copy of the exclusions.
QD_API void qdisk_options_free(qdisk_options* options) noexcept {
    if (!options) return;
    qd_exclude_free(options->excludes);
    free(options);
}

QD_API int qdisk_options_set_int(qdisk_options* o, int key, int64_t value) noexcept {
    if (!o) return fail(QDISK_E_INVALID, "no options object");
    const key_info* k = key_of(key);
    if (!k) return fail(QDISK_E_UNKNOWN_KEY, "unknown option key");
    // Checked before the casts below, so the value fits in 32 bits: 257 workers are refused, 256
    // pass.
    if (k->type != QDISK_TYPE_INT || value < k->min || value > k->max)
        return fail(QDISK_E_BAD_VALUE, "value out of the option's range");
    switch (key) {
        case QDISK_OPT_READ_DEPTH: o->read_depth = static_cast<int32_t>(value); break;
        case QDISK_OPT_FOLLOW_LINKS: o->follow_links = value != 0; break;
        case QDISK_OPT_ONE_FILE_SYSTEM: o->one_file_system = value != 0; break;
        case QDISK_OPT_EXCLUDE_CACHES: o->exclude_caches = value != 0; break;
        case QDISK_OPT_WORKERS: o->workers = static_cast<int32_t>(value); break;
        case QDISK_OPT_ENTER_PSEUDO_FS: o->enter_pseudo_fs = value != 0; break;
        case QDISK_OPT_KEEP_OUTSIDE: o->keep_outside = value != 0; break;
        // Reached only if KEYS gains an integer option that this switch lacks.
        default: return fail(QDISK_E_UNKNOWN_KEY, "unknown option key");
    }
    return QDISK_OK;
}

QD_API int qdisk_options_set_text(qdisk_options* o, int key, const char* value) noexcept {
    if (!o) return fail(QDISK_E_INVALID, "no options object");
    const key_info* k = key_of(key);
    if (!k) return fail(QDISK_E_UNKNOWN_KEY, "unknown option key");
    if (k->type != QDISK_TYPE_TEXT || !value || !*value) return fail(QDISK_E_BAD_VALUE, "an empty or missing text");
    // Created with the first pattern; while it is null, qdisk_scan skips the copying and the root
    // check altogether.
    if (!o->excludes) o->excludes = qd_exclude_create();
    if (!o->excludes) return fail(QDISK_E_NO_MEMORY, "out of memory");
    if (key == QDISK_OPT_EXCLUDE)
        return qd_exclude_add(o->excludes, value) ? QDISK_OK : fail(QDISK_E_NO_MEMORY, "out of memory");
    // KEYS has two text options, so a key other than QDISK_OPT_EXCLUDE is a file of patterns here.
    // A third one would need its own branch.
    int err = qd_exclude_add_file(o->excludes, value);
    if (err == ENOMEM) return fail(QDISK_E_NO_MEMORY, "out of memory");
    if (err != 0) return fail_path(QDISK_E_IO, "cannot read", value, err);
    return QDISK_OK;
}

QD_API int qdisk_scan(const char* path, const qdisk_options* o) noexcept {
    if (!path) return fail(QDISK_E_INVALID, "no path");
    qdisk_options defaults = {};
    // The local defaults need to last only for this call, as their fields are copied into the
    // engine's options.
    if (!o) o = &defaults;
    // Tested before anything is allocated, so the host hears of a bad root at once. A root that
    // goes away later is reported by qdisk_error.
    int err = root_problem(path);
    if (err != 0) return fail_path(QDISK_E_ROOT, "cannot read", path, err);
    qd_exclude_list* excludes = nullptr;
    if (o->excludes) {
        // The scan gets its own list: the host may change or free its options meanwhile, and
        // qd_exclude_set_root ties a list to one root.
        excludes = qd_exclude_copy(o->excludes);
        if (!excludes) return fail(QDISK_E_NO_MEMORY, "out of memory");
        // An absolute pattern names a path below the root, or it is a
        // mistake that would leave out nothing.
        const char* outside = nullptr;
        size_t outside_count = qd_exclude_set_root(excludes, path, &outside);
        // Tested before the value is used as a count, since it is a failure code.
        if (outside_count == QD_EXCLUDE_NO_MEMORY) {
            qd_exclude_free(excludes);
            return fail(QDISK_E_NO_MEMORY, "out of memory");
        }
        if (outside_count > 0 && !o->keep_outside) {
            // Written before the list is freed, because `outside` may point into it.
            snprintf(s_last_error, sizeof s_last_error, "exclusion %s names no path below %s", outside, path);
            qd_exclude_free(excludes);
            return QDISK_E_BAD_VALUE;
        }
    }
    qd_scan_options options{path, o->read_depth, o->follow_links, !o->enter_pseudo_fs};
    options.one_file_system = o->one_file_system;
    options.exclude_caches = o->exclude_caches;
    options.excludes = excludes;
    options.workers = o->workers;
    // A scan that starts takes over the list; one that does not start leaves it here, to be freed
    // below.
    options.owns_excludes = true;
    int id = qd_scanner_scan_async(&options);
    if (id < 0) {
        qd_exclude_free(excludes);
        // The start fails for want of a slot, of memory or of a thread.
        return qd_scanner_free_slots() == 0 ? fail(QDISK_E_NO_SLOT, "all 32 scan ids are in use")
                                            : fail(QDISK_E_NO_MEMORY, "out of memory");
    }
    return id;
}

// `entries` may be null when the host only wants to know whether the id exists. A bad id is told
// by the code alone, without a last-error text.
QD_API int qdisk_progress(int scan_id, uint64_t* entries) noexcept {
    if (!qd_scanner_slot(scan_id)) return QDISK_E_BAD_ID;
    if (entries) *entries = qd_scanner_progress(scan_id);
    return QDISK_OK;
}

QD_API int qdisk_error(int scan_id, const char** text) noexcept {
    scan_slot* slot = qd_scanner_slot(scan_id);
    if (!slot) return QDISK_E_BAD_ID;
    int32_t state = slot->state.load();
    int code = QDISK_OK;
    const char* why = "";
    // A reason kept in the slot comes first, so an error worked out once below is not formatted
    // again. A scan still running falls through every case and gives QDISK_OK with an empty text.
    if (slot->error_code != 0) {
        code = slot->error_code;
        why = slot->error_text ? slot->error_text : "out of memory";
    } else if (state == QD_SCAN_FAILED) {
        code = QDISK_E_FAILED;
        // A recorded memory refusal has a text of its own, which says more than the general one.
        bool refused = slot->result && slot->result->memory.refused;
        why = refused ? slot->result->memory.text : "the scan ran out of memory";
    } else if (state == QD_SCAN_CANCELLED) {
        code = QDISK_E_CANCELLED;
        why = "the scan was cancelled";
    } else if (state == QD_SCAN_DONE && slot->result && slot->result->root &&
               (slot->result->root->marks & QD_MARK_READ_ERROR)) {
        // The root went away or lost its permissions after the scan started.
        code = QDISK_E_ROOT;
        // Used when the root is marked but no error record names it.
        int err = EIO;
        for (uint64_t i = 0; i < slot->result->error_count; i++)
            if (slot->result->errors[i].dir == slot->result->root) err = slot->result->errors[i].err;
        char buf[ERROR_TEXT_SIZE];
        const char* reason = strerrordesc_np(err);
        snprintf(buf, sizeof buf, "cannot read %s: %s", slot->path ? slot->path : "", reason ? reason : "");
        // The slot keeps the copy because `buf` ends with this block, while the host goes on
        // reading the text.
        slot->error_text = qd_text_copy(buf);
        slot->error_code = code;
        why = slot->error_text ? slot->error_text : "cannot read the root";
    }
    if (text) *text = why;
    return code;
}

QD_API char* qdisk_report_tree(int scan_id, int measure, int depth) noexcept {
    // A negative depth is refused here, whereas qdisk_report_tree_to_depth takes it.
    if (!valid_measure(measure) || depth < 0) return fail(QDISK_E_INVALID, "bad measure or depth"), nullptr;
    // A null return means failure, with the reason in qdisk_last_error; a text returned is the
    // host's, to be given back through qdisk_text_free.
    qd_scan_result* r = finished_result(scan_id);
    return r ? report_or_fail(qd_report_tree(r, measure, depth)) : nullptr;
}

QD_API char* qdisk_report_top(int scan_id, int measure, int n) noexcept {
    if (!valid_measure(measure)) return fail(QDISK_E_INVALID, "bad measure"), nullptr;
    qd_scan_result* r = finished_result(scan_id);
    return r ? report_or_fail(qd_report_top(r, measure, n)) : nullptr;
}

QD_API char* qdisk_report_extensions(int scan_id, int measure, int n) noexcept {
    if (!valid_measure(measure)) return fail(QDISK_E_INVALID, "bad measure"), nullptr;
    qd_scan_result* r = finished_result(scan_id);
    return r ? report_or_fail(qd_report_extensions(r, measure, n)) : nullptr;
}

QD_API char* qdisk_report_summary(int scan_id) noexcept {
    qd_scan_result* r = finished_result(scan_id);
    return r ? report_or_fail(qd_report_summary(r)) : nullptr;
}

QD_API qdisk_entry qdisk_entry_root(int scan_id) noexcept {
    qd_scan_result* r = finished_result(scan_id);
    return r ? handle_of(r->root) : 0;
}

QD_API qdisk_entry qdisk_entry_first_child(int scan_id, qdisk_entry dir, int order) noexcept {
    qd_scan_result* r = finished_result(scan_id);
    qd_entry* e = entry_of(r, dir);
    // Relies on QDISK_ORDER_DISK being the lowest order and QDISK_ORDER_NONE the highest.
    if (!e || order < QDISK_ORDER_DISK || order > QDISK_ORDER_NONE) return 0;
    int32_t mode = sort_mode_of(order);
    // Sorts the list inside the tree itself, which is why qdisk_entry_next needs no order. Asking
    // for another order of the same directory in the middle of a walk rearranges what that walk
    // has yet to see.
    if (mode >= 0) qd_sort_children_of(r, e, mode);
    return handle_of(e->first_child);
}

QD_API qdisk_entry qdisk_entry_next(int scan_id, qdisk_entry entry) noexcept {
    qd_entry* e = entry_of(finished_result(scan_id), entry);
    // 0 stands both for the last sibling and for a bad id or handle.
    return e ? handle_of(e->next_sibling) : 0;
}

QD_API qdisk_entry qdisk_entry_parent(int scan_id, qdisk_entry entry) noexcept {
    qd_entry* e = entry_of(finished_result(scan_id), entry);
    return e ? handle_of(e->parent) : 0;
}

QD_API int qdisk_entry_get(int scan_id, qdisk_entry entry, qdisk_entry_info* info) noexcept {
    int code = 0;
    scan_slot* slot = finished(scan_id, &code);
    if (!slot) return code;
    const qd_scan_result* r = slot->result;
    qd_entry* e = entry_of(r, entry);
    // The host must set struct_size before the call; a size too small to hold even that field is
    // refused.
    if (!e || !info || info->struct_size < sizeof(size_t)) return QDISK_E_INVALID;
    qdisk_entry_info out = {};
    // Hosts and library may disagree on the record's length. If the host's has 64 bytes and this
    // one 80, only 64 are written; the other way round 64 are written and struct_size comes back
    // as 64, so the host can tell its tail was not filled.
    out.struct_size = info->struct_size < sizeof out ? info->struct_size : sizeof out;
    out.name = qd_tree_get_name(e, r->name_arena);
    out.name_len = e->name_len;
    // An excluded entry reports no size in either measure, though its name, kind and marks are
    // still given.
    bool excluded = (e->marks & QD_MARK_EXCLUDED) != 0;
    out.size = excluded ? 0 : qd_usage_size(r, e, QD_MEASURE_APPARENT);
    out.disk_usage = excluded ? 0 : qd_usage_size(r, e, QD_MEASURE_DISK);
    out.files = e->file_count;
    out.dirs = e->dir_count;
    // The directory test comes first, so an entry that is a directory is not reported as a link.
    out.kind = e->is_dir ? QDISK_KIND_DIR : qd_tree_is_symlink(e) ? QDISK_KIND_SYMLINK : QDISK_KIND_FILE;
    // Only marks with a public name pass; other bits the engine may set stay inside.
    out.marks = e->marks & (QDISK_MARK_READ_ERROR | QDISK_MARK_OTHER_FS | QDISK_MARK_PSEUDO_FS | QDISK_MARK_EXCLUDED |
                            QDISK_MARK_HARD_LINK | QDISK_MARK_MOUNT | QDISK_MARK_NOT_READ);
    link_facts(r, e, &out.inode, &out.nlink);
    memcpy(info, &out, out.struct_size);
    return QDISK_OK;
}

QD_API int qdisk_import(const char* file) noexcept {
    if (!file) return fail(QDISK_E_INVALID, "no file");
    qd_import_info info = {};
    qd_import_error err = {};
    int32_t failed = 0;
    qd_scan_result* result = qd_import_files(&file, 1, &info, &failed, &err);
    if (!result) {
        // Memory failures are recognized by their wording, so the importer's text must stay
        // exactly this.
        bool memory = strcmp(err.what, "out of memory") == 0;
        // A line number means the content was malformed; without one the trouble was memory or
        // reading the file.
        if (err.line > 0) {
            snprintf(s_last_error, sizeof s_last_error, "%s: line %llu, column %llu: %s", file,
                     static_cast<unsigned long long>(err.line), static_cast<unsigned long long>(err.column), err.what);
            return QDISK_E_FORMAT;
        }
        snprintf(s_last_error, sizeof s_last_error, "%s: %s", file, err.what);
        return memory ? QDISK_E_NO_MEMORY : QDISK_E_IO;
    }
    // Without a timestamp the time stays 0, while qdisk_import_files uses the current time.
    result->finished_at = info.has_timestamp ? info.timestamp : 0;
    return adopt_import(result, &info);
}

QD_API int qdisk_export(int scan_id, int fd) noexcept {
    int code = 0;
    scan_slot* slot = finished(scan_id, &code);
    if (!slot) return code;
    // fclose closes the descriptor it was given, so the stream gets a duplicate and the host's own
    // stays open.
    int copy = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return fail(QDISK_E_IO, "not an open descriptor");
    FILE* out = fdopen(copy, "w");
    if (!out) {
        // A failed fdopen does not take the descriptor over, so it has to be closed here.
        close(copy);
        return fail(QDISK_E_NO_MEMORY, "out of memory");
    }
    // Cleared so that an error from some earlier call is not reported as the export's.
    errno = 0;
    bool written = ncdu_write_export(out, slot->result, QD_VERSION, slot->result->finished_at);
    // Saved at once, because fclose may change errno.
    int err = errno;
    // Buffered bytes may be written only now, so a full disk can first show here. If the export
    // had already failed, its earlier error is kept.
    if (fclose(out) != 0 && written) {
        written = false;
        err = errno;
    }
    if (written) return QDISK_OK;
    if (err == ENOMEM) return fail(QDISK_E_NO_MEMORY, "out of memory");
    const char* reason = strerrordesc_np(err ? err : EIO);
    snprintf(s_last_error, sizeof s_last_error, "cannot write the export: %s", reason ? reason : "");
    // Restored for the host after the calls above, which may have changed it.
    errno = err;
    return QDISK_E_IO;
}

QD_API char* qdisk_compare(int old_id, int new_id, int measure, int n) noexcept {
    if (!valid_measure(measure) || old_id == new_id)
        return fail(QDISK_E_INVALID, "bad measure, or the same id twice"), nullptr;
    // Any n below 1 asks for the whole list; in qdisk_compare_named only a negative n does, and 0
    // is passed on as 0.
    return changes_of(old_id, new_id, measure, n > 0 ? n : INT32_MAX, nullptr, nullptr);
}

// ---- since version 3 ----

QD_API int qdisk_options_outside(const qdisk_options* o, const char* root, char** first) noexcept {
    // Set first, so the host finds null after a failure or when nothing lies outside.
    if (first) *first = nullptr;
    if (!o || !root) return fail(QDISK_E_INVALID, "no options object or no root");
    if (!o->excludes) return 0;
    // The check runs on a copy, so the host's options are not tied to this root and can be tried
    // against another.
    qd_exclude_list* copy = qd_exclude_copy(o->excludes);
    if (!copy) return fail(QDISK_E_NO_MEMORY, "out of memory");
    const char* outside = nullptr;
    size_t count = qd_exclude_set_root(copy, root, &outside);
    // The memory failure is sorted out before the count is limited to what an int can hold.
    int code = count == QD_EXCLUDE_NO_MEMORY ? fail(QDISK_E_NO_MEMORY, "out of memory")
               : count > INT32_MAX           ? INT32_MAX
                                             : static_cast<int>(count);
    // Copied before the list is freed below; the host owns this text.
    if (code > 0 && first && outside) {
        *first = qd_text_copy(outside);
        if (!*first) code = fail(QDISK_E_NO_MEMORY, "out of memory");
    }
    qd_exclude_free(copy);
    return code;
}

QD_API int qdisk_reading(int scan_id, char* out, size_t cap) noexcept {
    if (!qd_scanner_slot(scan_id)) return QDISK_E_BAD_ID;
    if (!out || cap == 0) return QDISK_E_INVALID;
    // 0 means there is no path to show; otherwise the length of the text in `out` is returned,
    // without its terminator.
    if (!qd_scanner_reading(scan_id, out, cap)) return 0;
    size_t len = strlen(out);
    return len > INT32_MAX ? INT32_MAX : static_cast<int>(len);
}

QD_API char* qdisk_report_tree_to_depth(int scan_id, int measure, int depth) noexcept {
    if (!valid_measure(measure)) return fail(QDISK_E_INVALID, "bad measure"), nullptr;
    qd_scan_result* r = finished_result(scan_id);
    // Every negative depth becomes -1, so -7 and -1 ask for the same document.
    return r ? report_or_fail(qd_report_tree_to_depth(r, measure, depth < 0 ? -1 : depth)) : nullptr;
}

QD_API char* qdisk_report_summary_by_name(int scan_id) noexcept {
    qd_scan_result* r = finished_result(scan_id);
    return r ? report_or_fail(qd_summary_document(r)) : nullptr;
}

QD_API int qdisk_import_files(const char* const* files, int count, int* failed) noexcept {
    // -1 says that no single file is to blame, as with a bad count.
    if (failed) *failed = -1;
    if (!files || count < 1 || count > MAX_IMPORT_FILES) return fail(QDISK_E_INVALID, "no files, or more than 256");
    // All names are checked before the first file is opened.
    for (int i = 0; i < count; i++)
        if (!files[i]) {
            if (failed) *failed = i;
            return fail(QDISK_E_INVALID, "no file");
        }
    qd_import_info info = {};
    qd_import_error err = {};
    int32_t bad = -1;
    qd_scan_result* result = qd_import_files(files, count, &info, &bad, &err);
    if (!result) {
        if (failed) *failed = bad;
        if (err.line > 0) {
            // Unlike in qdisk_import, the message names no file; the host finds it through
            // `failed`.
            snprintf(s_last_error, sizeof s_last_error, "line %llu, column %llu: %s",
                     static_cast<unsigned long long>(err.line), static_cast<unsigned long long>(err.column), err.what);
            return QDISK_E_FORMAT;
        }
        snprintf(s_last_error, sizeof s_last_error, "%s", err.what);
        return strcmp(err.what, "out of memory") == 0 ? QDISK_E_NO_MEMORY : QDISK_E_IO;
    }
    result->finished_at = info.has_timestamp ? info.timestamp : static_cast<uint64_t>(time(nullptr));
    return adopt_import(result, &info);
}

QD_API int qdisk_import_source(int scan_id, qdisk_source* source) noexcept {
    scan_slot* slot = qd_scanner_slot(scan_id);
    if (!slot) return fail(QDISK_E_BAD_ID, "no scan has this id");
    if (!source || source->struct_size < sizeof(size_t)) return fail(QDISK_E_INVALID, "no record to fill");
    // Set by adopt_import alone here, so a null origin marks a scan. The state is not checked.
    const qd_scan_origin* origin = slot->origin;
    if (!origin) return fail(QDISK_E_INVALID, "a scan, not an import");
    qdisk_source out = {};
    out.struct_size = source->struct_size < sizeof out ? source->struct_size : sizeof out;
    out.has_timestamp = origin->has_timestamp ? 1 : 0;
    out.timestamp = origin->timestamp;
    // The two names point into the slot's record and are not copied, so the host must not free
    // them.
    out.progname = origin->progname;
    out.progver = origin->progver;
    // Copies no more than the host's record holds, by the same rule as qdisk_entry_get.
    memcpy(source, &out, out.struct_size);
    return QDISK_OK;
}

QD_API char* qdisk_compare_named(int old_id, int new_id, int measure, int n, const char* old_name,
                                 const char* new_name) noexcept {
    // Both names are required here; falling back to the root's name is left to qdisk_compare.
    if (!valid_measure(measure) || old_id == new_id || !old_name || !new_name)
        return fail(QDISK_E_INVALID, "bad measure or name, or the same id twice"), nullptr;
    return changes_of(old_id, new_id, measure, n < 0 ? INT32_MAX : n, old_name, new_name);
}

}  // extern "C"
