#include "formats/ncdu_export.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/json.hpp"
#include "engine/usage.hpp"

namespace {

// A name as a JSON string of its raw bytes, escaped as the reports escape
// names, and DEL (0x7F) as \u007f as well: ncdu refuses it raw.
void put_string(FILE* out, const char* text) {
    fputc('"', out);
    for (const auto* p = reinterpret_cast<const unsigned char*>(text); *p; p++) {
        switch (*p) {
            case '"': fputs("\\\"", out); break;
            case '\\': fputs("\\\\", out); break;
            case '\n': fputs("\\n", out); break;
            case '\r': fputs("\\r", out); break;
            case '\t': fputs("\\t", out); break;
            default:
                if (*p < 0x20 || *p == 0x7F) {
                    fprintf(out, "\\u%04x", *p);
                } else {
                    fputc(*p, out);
                }
        }
    }
    fputc('"', out);
}

// What the export says of a file with several links: its inode, and how
// many links it has, from the file itself where it is still the same inode,
// else the names the tree holds.
struct link_ref {
    const qd_entry* entry;
    uint64_t ino;
    uint64_t nlink;
};

struct export_ctx {
    FILE* out;
    const qd_scan_result* result;
    link_ref* links;  // sorted by entry
    uint64_t link_count;
};

int by_inode(const void* a, const void* b) {
    const auto* x = static_cast<const qd_link_name*>(a);
    const auto* y = static_cast<const qd_link_name*>(b);
    if (x->dev != y->dev) return x->dev < y->dev ? -1 : 1;
    if (x->ino != y->ino) return x->ino < y->ino ? -1 : 1;
    return 0;
}

int by_entry(const void* a, const void* b) {
    auto x = reinterpret_cast<uintptr_t>(static_cast<const link_ref*>(a)->entry);
    auto y = reinterpret_cast<uintptr_t>(static_cast<const link_ref*>(b)->entry);
    return x < y ? -1 : x > y ? 1 : 0;
}

uint64_t links_on_disk(const qd_scan_result* result, const qd_link_name& name) {
    static char path[8192];
    qd_tree_get_path(name.entry, result->name_arena, path, sizeof path);
    struct stat st {};
    if (lstat(path, &st) != 0) return 0;
    if (static_cast<uint64_t>(st.st_dev) != name.dev || static_cast<uint64_t>(st.st_ino) != name.ino) return 0;
    return static_cast<uint64_t>(st.st_nlink);
}

// The link table by entry; false when memory ran out.
bool index_links(export_ctx* ctx) {
    const qd_scan_result* r = ctx->result;
    ctx->links = nullptr;
    ctx->link_count = 0;
    if (r->link_count == 0) return true;
    auto* names = static_cast<qd_link_name*>(malloc(r->link_count * sizeof(qd_link_name)));
    auto* refs = static_cast<link_ref*>(malloc(r->link_count * sizeof(link_ref)));
    if (!names || !refs) {
        free(names);
        free(refs);
        return false;
    }
    memcpy(names, r->links, r->link_count * sizeof(qd_link_name));
    qsort(names, r->link_count, sizeof(qd_link_name), by_inode);
    for (uint64_t i = 0; i < r->link_count;) {
        uint64_t j = i + 1;
        while (j < r->link_count && by_inode(&names[i], &names[j]) == 0) j++;
        uint64_t nlink = links_on_disk(r, names[i]);
        if (nlink < j - i) nlink = j - i;
        for (uint64_t k = i; k < j; k++) refs[k] = {names[k].entry, names[k].ino, nlink};
        i = j;
    }
    free(names);
    qsort(refs, r->link_count, sizeof(link_ref), by_entry);
    ctx->links = refs;
    ctx->link_count = r->link_count;
    return true;
}

const link_ref* link_of(const export_ctx* ctx, const qd_entry* entry) {
    link_ref key{entry, 0, 0};
    return static_cast<const link_ref*>(bsearch(&key, ctx->links, ctx->link_count, sizeof(link_ref), by_entry));
}

void put_number(FILE* out, const char* key, uint64_t value) {
    char num[32];
    qd_json_format_u64(value, num);
    fputs(key, out);
    fputs(num, out);
}

// An excluded entry is written as a file with its reason and no sizes, as
// ncdu writes one; a directory not entered says why.
bool written_as_dir(const qd_entry* e) { return e->is_dir && !(e->marks & QD_MARK_EXCLUDED); }

void put_info(const export_ctx* ctx, const qd_entry* entry) {
    FILE* out = ctx->out;
    fputs("{\"name\":", out);
    put_string(out, qd_tree_get_name(entry, ctx->result->name_arena));
    if (entry->marks & QD_MARK_EXCLUDED) {
        fputs(",\"excluded\":\"pattern\"}", out);
        return;
    }
    if (!entry->is_dir) put_number(out, ",\"asize\":", entry->size);
    put_number(out, ",\"dsize\":", qd_usage_own_disk(ctx->result, entry));
    if (entry->marks & QD_MARK_HARD_LINK) {
        if (const link_ref* link = link_of(ctx, entry)) {
            put_number(out, ",\"ino\":", link->ino);
            fputs(",\"hlnkc\":true", out);
            put_number(out, ",\"nlink\":", link->nlink);
        }
    }
    if (entry->marks & QD_MARK_READ_ERROR) fputs(",\"read_error\":true", out);
    if (entry->marks & QD_MARK_OTHER_FS) fputs(",\"excluded\":\"otherfs\"", out);
    if (entry->marks & QD_MARK_PSEUDO_FS) fputs(",\"excluded\":\"kernfs\"", out);
    fputc('}', out);
}

// Walks the tree by its links rather than by recursion, so a deep tree cannot
// exhaust the stack: each directory opens an array that closes once its last
// child is written.
void put_tree(const export_ctx* ctx, const qd_entry* root) {
    FILE* out = ctx->out;
    fputc('[', out);
    put_info(ctx, root);
    const qd_entry* e = root->first_child;
    if (!e) fputc(']', out);
    while (e) {
        fputs(",\n", out);
        bool as_dir = written_as_dir(e);
        if (as_dir) fputc('[', out);
        put_info(ctx, e);
        if (as_dir && e->first_child) {
            e = e->first_child;
            continue;
        }
        if (as_dir) fputc(']', out);
        while (e && !e->next_sibling) {
            e = e->parent;
            fputc(']', out);
            if (e == root) e = nullptr;
        }
        if (e) e = e->next_sibling;
    }
}

}  // namespace

bool ncdu_write_export(FILE* out, const qd_scan_result* result, const char* progver, uint64_t timestamp) {
    if (!result || !result->root) return false;
    char num[32];
    qd_json_format_u64(timestamp, num);
    fputs("[1,2,{\"progname\":\"quindaro-disk\",\"progver\":", out);
    put_string(out, progver);
    fputs(",\"timestamp\":", out);
    fputs(num, out);
    fputs("},\n", out);
    export_ctx ctx{out, result, nullptr, 0};
    if (!index_links(&ctx)) {
        errno = ENOMEM;
        return false;
    }
    put_tree(&ctx, result->root);
    free(ctx.links);
    fputs("]\n", out);
    return fflush(out) == 0 && !ferror(out);
}
