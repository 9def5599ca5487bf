#include "formats/html_report.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/array.hpp"
#include "engine/json.hpp"
#include "engine/sorter.hpp"
#include "engine/usage.hpp"
#include "text/utf8.hpp"

// The page around the data, made at build time from src/html/.
extern const char qd_html_page_head[];
extern const uint64_t qd_html_page_head_len;
extern const char qd_html_page_tail[];
extern const uint64_t qd_html_page_tail_len;

namespace {

// Directory marks the page explains in its tooltip, so that no directory
// left unread looks empty there; the same bit values.
constexpr uint8_t SHOWN_MARKS = QD_MARK_READ_ERROR | QD_MARK_OTHER_FS | QD_MARK_PSEUDO_FS | QD_MARK_NOT_READ;

// --- names as JSON strings ---------------------------------------------------

// Names reach the page as JSON strings that the script reads back byte for
// byte: valid UTF-8 runs are escaped as every document escapes names, with
// "<" as \u003c so no name can end the script element that holds the data
// or open a comment there; a byte that is not UTF-8 becomes \udcNN, which the
// script turns back into "byte NN".
constexpr uint32_t NAME_ESCAPING = QD_JSON_ESCAPE_LT;
constexpr uint64_t STRAY_BYTE_LEN = 6;

// Calls `run(bytes, n)` for each valid UTF-8 run of the name and
// `stray(byte)` for each byte that begins no valid sequence, in order.
template <typename Run, typename Stray>
void split_name(const char* name, Run run, Stray stray) {
    const auto* p = reinterpret_cast<const unsigned char*>(name);
    size_t n = strlen(name), start = 0, i = 0;
    while (i < n) {
        int32_t cp = 0;
        size_t len = qd_utf8_decode(p + i, n - i, &cp);
        if (len > 0) {
            i += len;
            continue;
        }
        if (i > start) run(name + start, i - start);
        stray(p[i]);
        start = ++i;
    }
    if (i > start) run(name + start, i - start);
}

void append_name(json_builder* jb, const char* name) {
    static const char HEX[] = "0123456789abcdef";
    jb_append_char(jb, '"');
    split_name(
        name, [jb](const char* bytes, size_t n) { qd_json_append_escaped_bytes(jb, bytes, n, NAME_ESCAPING); },
        [jb](unsigned char c) {
            const char esc[STRAY_BYTE_LEN] = {'\\', 'u', 'd', 'c', HEX[c >> 4], HEX[c & 15]};
            qd_json_append_bytes(jb, esc, STRAY_BYTE_LEN);
        });
    jb_append_char(jb, '"');
}

uint64_t encoded_name_len(const char* name) {
    uint64_t total = 2;
    split_name(
        name, [&total](const char* bytes, size_t n) { total += qd_json_escaped_len(bytes, n, NAME_ESCAPING); },
        [&total](unsigned char) { total += STRAY_BYTE_LEN; });
    return total;
}

uint64_t digits(uint64_t v) {
    uint64_t d = 1;
    while (v >= 10) {
        v /= 10;
        d++;
    }
    return d;
}

void append_u64(json_builder* jb, uint64_t v) {
    char num[32];
    qd_json_format_u64(v, num);
    jb_append(jb, num);
}

// --- extensions --------------------------------------------------------------

struct report {
    const qd_scan_result* result;
    int32_t measure;
    qd_html_limits limits;
    qd_ext_info* exts;  // the extension table, largest total first, ties by name
    int32_t ext_count;
    int32_t legend_count;  // the first rows, each with a total above 0
    bool si;               // sizes in steps of 1000 on the page
};

uint64_t size_of(const report* r, const qd_entry* e) { return qd_usage_size(r->result, e, r->measure); }

// The table counts as the browser's header does: in the page's measure,
// each hard-linked inode once.
bool collect_extensions(report* r) {
    qd_file_rule rule = qd_file_rule_views(r->result, r->measure);
    if (!qd_extension_table(r->result->root, &rule, &r->exts, &r->ext_count)) return false;
    while (r->legend_count < std::min(r->ext_count, QD_HTML_LEGEND_SIZE) && r->exts[r->legend_count].total_size > 0)
        r->legend_count++;
    return true;
}

int32_t legend_of(const report* r, const char* name) {
    const char* ext = qd_extension_of(name);
    for (int32_t i = 0; ext && i < r->legend_count; i++)
        if (strcmp(r->exts[i].ext, ext) == 0) return i;
    return -1;
}

// --- pruning -----------------------------------------------------------------

struct kid {
    const qd_entry* entry;
    uint64_t size;
    int32_t dir;  // index in the embedded directories once embedded as one, else -1
};

// An embedded directory.
struct html_dir {
    const qd_entry* entry;
    kid* kids;          // its embeddable children, largest first
    uint32_t eligible;  // length of `kids`
    uint32_t kept;      // the first `kept` of `kids` are embedded
    uint64_t count;     // counted children, embedded or not
    uint64_t sum;       // their summed size
};

// A child that may be embedded next: kids[pos] of dirs[dir].
struct candidate {
    uint64_t size;
    int32_t dir;
    uint32_t pos;
};

// Largest first; among equals the one met first, so the result never
// depends on the heap's inner order.
bool heap_less(const candidate& a, const candidate& b) {
    if (a.size != b.size) return a.size < b.size;
    if (a.dir != b.dir) return a.dir > b.dir;
    return a.pos > b.pos;
}

struct pruning {
    html_dir* dirs;
    uint64_t dir_count, dir_cap;
    candidate* heap;
    uint64_t heap_len, heap_cap;
    uint64_t tiles;  // entries embedded, the root not counted
};

bool heap_push(pruning* p, candidate c) {
    if (!qd_array_push(&p->heap, &p->heap_len, &p->heap_cap, c)) return false;
    std::push_heap(p->heap, p->heap + p->heap_len, heap_less);
    return true;
}

// Adds `dir` to the embedded directories with its children sorted, and offers
// its largest child; its index, or -1 when memory ran out.
int32_t embed_dir(report* r, pruning* p, const qd_entry* dir, uint64_t min_size) {
    if (!qd_array_grow(&p->dirs, &p->dir_cap, p->dir_count + 1)) return -1;
    uint64_t n = 0;
    for (const qd_entry* c = dir->first_child; c; c = c->next_sibling)
        if (!(c->marks & QD_MARK_EXCLUDED)) n++;
    kid* kids = nullptr;
    if (n > 0) {
        if (n > SIZE_MAX / sizeof(kid)) return -1;
        kids = static_cast<kid*>(malloc(n * sizeof(kid)));
        if (!kids) return -1;
    }
    uint64_t i = 0, sum = 0;
    for (const qd_entry* c = dir->first_child; c; c = c->next_sibling) {
        if (c->marks & QD_MARK_EXCLUDED) continue;
        kids[i++] = kid{c, size_of(r, c), -1};
        sum = qd_sat_add(sum, kids[i - 1].size);
    }
    // Only children that may be embedded are ordered: in a directory of
    // thousands of small files most never are. A symbolic link is never a
    // tile: its blocks are among the smaller items.
    kid* big_end = std::partition(
        kids, kids + n, [min_size](const kid& c) { return c.size >= min_size && !qd_tree_is_symlink(c.entry); });
    uint64_t big = static_cast<uint64_t>(big_end - kids);
    uint64_t k = std::min<uint64_t>(big, r->limits.max_children);
    const qd_arena* names = r->result->name_arena;
    std::partial_sort(kids, kids + k, big_end, [names](const kid& a, const kid& b) {
        if (a.size != b.size) return a.size > b.size;
        return strcmp(qd_tree_get_name(a.entry, names), qd_tree_get_name(b.entry, names)) < 0;
    });
    auto eligible = static_cast<uint32_t>(k);
    void* kept = kids;
    uint64_t kids_cap = n;
    qd_array_shrink(&kept, &kids_cap, eligible, sizeof(kid));
    kids = static_cast<kid*>(kept);
    auto index = static_cast<int32_t>(p->dir_count);
    p->dirs[p->dir_count++] = html_dir{dir, kids, eligible, 0, n, sum};
    if (eligible > 0 && !heap_push(p, candidate{kids[0].size, index, 0})) return -1;
    return index;
}

// Bytes an entry adds to the data, its separating comma included: a file
// ["name",size,colour], a directory ["name",size,items,[],flags] without its
// children or its smaller-items pair (see rest_cost).
uint64_t entry_cost(report* r, const qd_entry* e, uint64_t size) {
    uint64_t cost = encoded_name_len(qd_tree_get_name(e, r->result->name_arena)) + digits(size) + 4;
    if (!e->is_dir) return cost + 2;
    cost += digits(e->file_count + e->dir_count) + 4;
    return (e->marks & SHOWN_MARKS) ? cost + 6 : cost;
}

// The largest smaller-items pair a directory can have: all its children left out.
uint64_t rest_cost(const html_dir* d) { return d->count ? 2 + digits(d->count) + digits(d->sum) : 0; }

// Embeds entries largest first while the limits allow.
bool prune(report* r, pruning* p) {
    const qd_entry* root = r->result->root;
    uint64_t total = size_of(r, root);
    uint64_t min_size = total / r->limits.min_share_denominator;
    if (min_size == 0) min_size = 1;
    if (embed_dir(r, p, root, min_size) < 0) return false;
    uint64_t bytes = entry_cost(r, root, total) + rest_cost(&p->dirs[0]);
    while (p->heap_len > 0 && p->tiles < r->limits.max_tiles) {
        candidate c = p->heap[0];
        html_dir* parent = &p->dirs[c.dir];
        const kid* k = &parent->kids[c.pos];
        uint64_t cost = entry_cost(r, k->entry, k->size);
        if (bytes + cost > r->limits.max_data_bytes) break;
        std::pop_heap(p->heap, p->heap + p->heap_len, heap_less);
        p->heap_len--;
        bytes += cost;
        p->tiles++;
        parent->kept++;
        if (c.pos + 1 < parent->eligible && !heap_push(p, candidate{parent->kids[c.pos + 1].size, c.dir, c.pos + 1}))
            return false;
        if (k->entry->is_dir) {
            const qd_entry* dir_entry = k->entry;
            int32_t index = embed_dir(r, p, dir_entry, min_size);
            if (index < 0) return false;
            p->dirs[c.dir].kids[c.pos].dir = index;  // `parent` may have moved
            bytes += rest_cost(&p->dirs[index]);
        }
    }
    return true;
}

void free_pruning(pruning* p) {
    for (uint64_t i = 0; i < p->dir_count; i++) free(p->dirs[i].kids);
    free(p->dirs);
    free(p->heap);
}

// --- the document ------------------------------------------------------------

void write_file(report* r, json_builder* jb, const kid* k) {
    const char* name = qd_tree_get_name(k->entry, r->result->name_arena);
    jb_append_char(jb, '[');
    append_name(jb, name);
    jb_append_char(jb, ',');
    append_u64(jb, k->size);
    int32_t colour = legend_of(r, name);
    if (colour >= 0) {
        jb_append_char(jb, ',');
        append_u64(jb, static_cast<uint64_t>(colour));
    }
    jb_append_char(jb, ']');
}

void open_dir(report* r, json_builder* jb, const html_dir* d) {
    const qd_entry* e = d->entry;
    jb_append_char(jb, '[');
    append_name(jb, qd_tree_get_name(e, r->result->name_arena));
    jb_append_char(jb, ',');
    append_u64(jb, size_of(r, e));
    jb_append_char(jb, ',');
    append_u64(jb, e->file_count + e->dir_count);
    jb_append(jb, ",[");
}

void close_dir(json_builder* jb, const html_dir* d) {
    jb_append_char(jb, ']');
    uint64_t rest_count = d->count - d->kept, rest_sum = d->sum;
    for (uint32_t i = 0; i < d->kept; i++) rest_sum -= std::min(rest_sum, d->kids[i].size);
    uint8_t flags = d->entry->marks & SHOWN_MARKS;
    if (rest_count > 0 || flags) {
        jb_append_char(jb, ',');
        append_u64(jb, rest_count);
        jb_append_char(jb, ',');
        append_u64(jb, rest_sum);
    }
    if (flags) {
        jb_append_char(jb, ',');
        append_u64(jb, flags);
    }
    jb_append_char(jb, ']');
}

// Writes the embedded tree without recursion: its depth is the tree's.
bool write_tree(report* r, json_builder* jb, const pruning* p) {
    struct frame {
        int32_t dir;
        uint32_t next;
    };
    auto* stack = static_cast<frame*>(malloc(p->dir_count * sizeof(frame)));
    if (!stack) return false;
    uint64_t depth = 0;
    stack[depth++] = frame{0, 0};
    open_dir(r, jb, &p->dirs[0]);
    while (depth > 0) {
        frame* f = &stack[depth - 1];
        const html_dir* d = &p->dirs[f->dir];
        if (f->next == d->kept) {
            close_dir(jb, d);
            depth--;
            continue;
        }
        const kid* k = &d->kids[f->next++];
        if (f->next > 1) jb_append_char(jb, ',');
        if (k->dir >= 0) {
            open_dir(r, jb, &p->dirs[k->dir]);
            stack[depth++] = frame{k->dir, 0};
        } else {
            write_file(r, jb, k);
        }
    }
    free(stack);
    return true;
}

void append_member(json_builder* jb, const char* key, uint64_t value) {
    jb_append_char(jb, ',');
    jb_append_char(jb, '"');
    jb_append(jb, key);
    jb_append(jb, "\":");
    append_u64(jb, value);
}

bool write_document(report* r, json_builder* jb, const pruning* p) {
    const qd_scan_result* res = r->result;
    const qd_entry* root = res->root;
    jb_append(jb, "{\"path\":");
    append_name(jb, qd_tree_get_name(root, res->name_arena));
    jb_append(jb, ",\"measure\":");
    jb_append(jb, r->measure == QD_MEASURE_APPARENT ? "\"apparent size\"" : "\"disk usage\"");
    jb_append(jb, r->si ? ",\"si\":true" : ",\"si\":false");
    append_member(jb, "total", size_of(r, root));
    append_member(jb, "files", root->file_count);
    append_member(jb, "dirs", root->dir_count);
    append_member(jb, "unreadable", res->read_errors);
    append_member(jb, "shown", p->tiles);
    jb_append(jb, ",\"limits\":[");
    append_u64(jb, r->limits.min_share_denominator);
    jb_append_char(jb, ',');
    append_u64(jb, r->limits.max_children);
    jb_append_char(jb, ',');
    append_u64(jb, r->limits.max_tiles);
    jb_append(jb, "],\"legend\":[");
    for (int32_t i = 0; i < r->legend_count; i++) {
        if (i > 0) jb_append_char(jb, ',');
        jb_append_char(jb, '[');
        append_name(jb, r->exts[i].ext);
        jb_append_char(jb, ',');
        append_u64(jb, r->exts[i].total_size);
        jb_append_char(jb, ',');
        append_u64(jb, r->exts[i].count);
        jb_append_char(jb, ']');
    }
    jb_append(jb, "],\"root\":");
    if (!write_tree(r, jb, p)) return false;
    jb_append_char(jb, '}');
    return !jb->failed;
}

}  // namespace

char* qd_html_report_data(const qd_scan_result* result, int32_t measure, bool si, const qd_html_limits* limits) {
    if (!result || !result->root || !limits || limits->min_share_denominator == 0) return nullptr;
    report r = {};
    r.result = result;
    r.measure = measure == QD_MEASURE_APPARENT ? QD_MEASURE_APPARENT : QD_MEASURE_DISK;
    r.limits = *limits;
    r.si = si;
    pruning p = {};
    json_builder jb = {};
    char* text = nullptr;
    if (collect_extensions(&r) && prune(&r, &p) && qd_json_start(&jb)) {
        if (write_document(&r, &jb, &p)) {
            text = jb.buf;
        } else {
            free(jb.buf);
        }
    }
    free_pruning(&p);
    qd_extension_breakdown_free(r.exts, r.ext_count);
    return text;
}

bool qd_html_report_write(FILE* out, const qd_scan_result* result, int32_t measure, bool si) {
    char* data = qd_html_report_data(result, measure, si, &QD_HTML_DEFAULT_LIMITS);
    if (!data) {
        errno = ENOMEM;
        return false;
    }
    errno = 0;
    fwrite(qd_html_page_head, 1, qd_html_page_head_len, out);
    fputs(data, out);
    fwrite(qd_html_page_tail, 1, qd_html_page_tail_len, out);
    free(data);
    bool ok = fflush(out) == 0 && !ferror(out);
    if (!ok && errno == 0) errno = EIO;
    return ok;
}
