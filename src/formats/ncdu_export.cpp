#include "formats/ncdu_export.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/json.hpp"
#include "engine/usage.hpp"

namespace {

// Names are JSON strings of their raw bytes, escaped as the reports escape
// names, and DEL (0x7F) as \u007f as well: ncdu refuses it raw.
constexpr uint32_t NAME_ESCAPING = QD_JSON_ESCAPE_DEL;

// The text is put together in a builder and written out in pieces of about
// this size, so memory stays bounded whatever the tree.
constexpr uint64_t FLUSH_AT = 64 * 1024;

// What the export says of a file with several links: its inode, and how
// many links it has. An import says what its file said (nothing, when it
// said nothing); a scan asks the file itself where it is still the same
// inode, else counts the names the tree holds.
struct link_ref {
    const qd_entry* entry;
    uint64_t ino;
    uint64_t nlink;
};

struct export_ctx {
    FILE* out;
    json_builder* jb;
    const qd_scan_result* result;
    link_ref* links;  // sorted by entry
    uint64_t link_count;
};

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
    qsort(names, r->link_count, sizeof(qd_link_name), qd_link_name_by_inode);
    for (uint64_t i = 0; i < r->link_count;) {
        uint64_t j = i + 1;
        while (j < r->link_count && qd_link_name_by_inode(&names[i], &names[j]) == 0) j++;
        uint64_t nlink = 0;
        for (uint64_t k = i; k < j; k++) nlink = names[k].nlink > nlink ? names[k].nlink : nlink;
        if (!r->imported) {
            nlink = links_on_disk(r, names[i]);
            if (nlink < j - i) nlink = j - i;
        }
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

void put_number(json_builder* jb, const char* key, uint64_t value) {
    jb_append(jb, key);
    qd_json_append_u64(jb, value);
}

// Writes out what the builder holds once it is large; false when that
// write failed.
bool flush(const export_ctx* ctx, uint64_t at) {
    json_builder* jb = ctx->jb;
    if (jb->failed || jb->len < at) return true;
    bool ok = fwrite(jb->buf, 1, jb->len, ctx->out) == jb->len;
    qd_json_clear(jb);
    return ok;
}

// An excluded entry is written as a file with its reason and no sizes, as
// ncdu writes one; a directory not entered says why.
bool written_as_dir(const qd_entry* e) { return e->is_dir && !(e->marks & QD_MARK_EXCLUDED); }

void put_info(const export_ctx* ctx, const qd_entry* entry) {
    json_builder* out = ctx->jb;
    jb_append(out, "{\"name\":");
    qd_json_append_string(out, qd_tree_get_name(entry, ctx->result->name_arena), NAME_ESCAPING);
    if (entry->marks & QD_MARK_EXCLUDED) {
        jb_append(out, ",\"excluded\":\"pattern\"}");
        return;
    }
    if (!entry->is_dir) put_number(out, ",\"asize\":", entry->size);
    put_number(out, ",\"dsize\":", qd_usage_own_disk(ctx->result, entry));
    if (entry->marks & QD_MARK_HARD_LINK) {
        if (const link_ref* link = link_of(ctx, entry)) {
            put_number(out, ",\"ino\":", link->ino);
            jb_append(out, ",\"hlnkc\":true");
            if (link->nlink > 0) put_number(out, ",\"nlink\":", link->nlink);
        }
    }
    if (entry->marks & QD_MARK_READ_ERROR) jb_append(out, ",\"read_error\":true");
    if (entry->marks & QD_MARK_OTHER_FS) jb_append(out, ",\"excluded\":\"otherfs\"");
    if (entry->marks & QD_MARK_PSEUDO_FS) jb_append(out, ",\"excluded\":\"kernfs\"");
    if (qd_tree_is_symlink(entry)) jb_append(out, ",\"notreg\":true");
    jb_append_char(out, '}');
}

// Walks the tree by its links rather than by recursion, so a deep tree cannot
// exhaust the stack: each directory opens an array that closes once its last
// child is written.
bool put_tree(const export_ctx* ctx, const qd_entry* root) {
    json_builder* out = ctx->jb;
    jb_append_char(out, '[');
    put_info(ctx, root);
    const qd_entry* e = root->first_child;
    if (!e) jb_append_char(out, ']');
    while (e) {
        if (!flush(ctx, FLUSH_AT)) return false;
        jb_append(out, ",\n");
        bool as_dir = written_as_dir(e);
        if (as_dir) jb_append_char(out, '[');
        put_info(ctx, e);
        if (as_dir && e->first_child) {
            e = e->first_child;
            continue;
        }
        if (as_dir) jb_append_char(out, ']');
        while (e && !e->next_sibling) {
            e = e->parent;
            jb_append_char(out, ']');
            if (e == root) e = nullptr;
        }
        if (e) e = e->next_sibling;
    }
    return !out->failed;
}

}  // namespace

bool ncdu_write_export(FILE* out, const qd_scan_result* result, const char* progver, uint64_t timestamp) {
    if (!result || !result->root) return false;
    json_builder jb;
    if (!qd_json_start(&jb)) {
        errno = ENOMEM;
        return false;
    }
    jb_append(&jb, "[1,2,{\"progname\":\"quindaro-disk\",\"progver\":");
    qd_json_append_string(&jb, progver, NAME_ESCAPING);
    put_number(&jb, ",\"timestamp\":", timestamp);
    jb_append(&jb, "},\n");
    export_ctx ctx{out, &jb, result, nullptr, 0};
    bool memory = index_links(&ctx);
    bool written = memory && put_tree(&ctx, result->root);
    free(ctx.links);
    jb_append(&jb, "]\n");
    memory = memory && !jb.failed;
    written = written && memory && flush(&ctx, 0);
    free(jb.buf);
    if (!memory) errno = ENOMEM;
    return written && fflush(out) == 0 && !ferror(out);
}
