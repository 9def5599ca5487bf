#include "formats/ncdu_export.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "engine/json.hpp"
#include "engine/usage.hpp"
#include "formats/ncdu_source.hpp"

namespace {

// Names are JSON strings of their raw bytes, escaped as the reports escape
// names, and DEL (0x7F) as \u007f as well: ncdu refuses it raw.
constexpr uint32_t NAME_ESCAPING = QD_NCDU_NAME_ESCAPING;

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
    uint64_t own_nlink;  // what the name's own source said: an import writes it back as it came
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
        for (uint64_t k = i; k < j; k++) refs[k] = {names[k].entry, names[k].ino, nlink, names[k].nlink};
        i = j;
    }
    free(names);
    qsort(refs, r->link_count, sizeof(link_ref), by_entry);
    ctx->links = refs;
    ctx->link_count = r->link_count;
    return true;
}

const link_ref* link_of(const export_ctx* ctx, const qd_entry* entry) {
    link_ref key{entry, 0, 0, 0};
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

// Whether the tree is an import of one file whose source was kept: the
// entry arena holds the entries read back to back from its first chunk, in
// the order read, the root first. What was taken from the arena since (a
// comparison's records and placeholders) lies behind them.
bool source_fits(const qd_scan_result* r) {
    const qd_ncdu_source* src = r->ncdu_source;
    const qd_arena* arena = r->entry_arena;
    if (!src || src->entry_count == 0 || !arena) return false;
    if (reinterpret_cast<const qd_entry*>(qd_arena_chunk_data(arena->head)) != r->root) return false;
    uint64_t room = 0;
    for (const qd_arena_chunk* c = arena->head; c; c = c->next) {
        room += c->used / sizeof(qd_entry);
        if (c == arena->current) break;
    }
    return room >= src->entry_count;
}

// Writes one entry from its record at `*p` (up to `end`): the layout's text,
// the slots from the tree, the raw values as the file held them.
bool put_record(const export_ctx* ctx, const qd_entry* e, const unsigned char** p, const unsigned char* end) {
    const qd_ncdu_source* src = ctx->result->ncdu_source;
    json_builder* out = ctx->jb;
    uint64_t id = 0;
    const unsigned char* at = qd_ncdu_get_varint(*p, end, &id);
    if (!at || id >= src->layout_count) return false;
    const qd_ncdu_layout& layout = src->layouts[id];
    const unsigned char* text = layout.text;
    const unsigned char* text_end = text + layout.len;
    while (text < text_end) {
        const unsigned char* run = text;
        while (text < text_end && !qd_ncdu_is_slot(*text)) text++;
        if (text > run)
            qd_json_append_bytes(out, reinterpret_cast<const char*>(run), static_cast<uint64_t>(text - run));
        if (text == text_end) break;
        unsigned char slot = *text++;
        const link_ref* link = slot == QD_NCDU_SLOT_INO || slot == QD_NCDU_SLOT_NLINK ? link_of(ctx, e) : nullptr;
        switch (slot) {
            case QD_NCDU_SLOT_NAME:
                qd_json_append_string(out, qd_tree_get_name(e, ctx->result->name_arena), NAME_ESCAPING);
                break;
            case QD_NCDU_SLOT_ASIZE: qd_json_append_u64(out, e->size); break;
            case QD_NCDU_SLOT_DSIZE: qd_json_append_u64(out, qd_usage_own_disk(ctx->result, e)); break;
            case QD_NCDU_SLOT_INO:
            case QD_NCDU_SLOT_NLINK:
                if (!link) return false;
                qd_json_append_u64(out, slot == QD_NCDU_SLOT_INO ? link->ino : link->own_nlink);
                break;
            case QD_NCDU_SLOT_RAW: {
                uint64_t head = 0;
                at = qd_ncdu_get_varint(at, end, &head);
                if (!at) return false;
                if (!(head & 1)) {
                    qd_json_append_u64(out, head >> 1);
                    break;
                }
                uint64_t n = head >> 1;
                if (n > static_cast<uint64_t>(end - at)) return false;
                qd_json_append_bytes(out, reinterpret_cast<const char*>(at), n);
                at += n;
                break;
            }
            default: jb_append(out, qd_ncdu_mark_text(slot, e->marks)); break;
        }
    }
    *p = at;
    return true;
}

// The file as it came: every entry in the order read, then the tail.
bool put_as_it_came(const export_ctx* ctx) {
    const qd_ncdu_source* src = ctx->result->ncdu_source;
    const qd_arena* arena = ctx->result->entry_arena;
    const qd_ncdu_block* block = src->first;
    const unsigned char* p = block ? qd_ncdu_block_data(block) : nullptr;
    const unsigned char* end = block ? p + block->used : nullptr;
    uint64_t left = src->entry_count;
    for (qd_arena_chunk* chunk = arena->head; chunk && left > 0; chunk = chunk->next) {
        const unsigned char* data = qd_arena_chunk_data(chunk);
        for (uint64_t off = 0; off + sizeof(qd_entry) <= chunk->used && left > 0; off += sizeof(qd_entry), left--) {
            while (block && p == end) {
                block = block->next;
                p = block ? qd_ncdu_block_data(block) : nullptr;
                end = block ? p + block->used : nullptr;
            }
            if (!block || !put_record(ctx, reinterpret_cast<const qd_entry*>(data + off), &p, end)) return false;
            if (!flush(ctx, FLUSH_AT)) return false;
        }
        if (chunk == arena->current) break;
    }
    if (left > 0) return false;
    qd_json_append_bytes(ctx->jb, reinterpret_cast<const char*>(src->tail), src->tail_len);
    return !ctx->jb->failed;
}

}  // namespace

bool ncdu_write_export(FILE* out, const qd_scan_result* result, const char* progver, uint64_t timestamp) {
    if (!result || !result->root) return false;
    json_builder jb;
    if (!qd_json_start(&jb)) {
        errno = ENOMEM;
        return false;
    }
    export_ctx ctx{out, &jb, result, nullptr, 0};
    bool memory = index_links(&ctx);
    bool written = false;
    if (memory && source_fits(result)) {
        written = put_as_it_came(&ctx);
    } else if (memory) {
        jb_append(&jb, "[1,2,{\"progname\":\"quindaro-disk\",\"progver\":");
        qd_json_append_string(&jb, progver, NAME_ESCAPING);
        put_number(&jb, ",\"timestamp\":", timestamp);
        jb_append(&jb, "},\n");
        written = put_tree(&ctx, result->root);
        jb_append(&jb, "]\n");
    }
    free(ctx.links);
    memory = memory && !jb.failed;
    written = written && memory && flush(&ctx, 0);
    free(jb.buf);
    if (!memory) errno = ENOMEM;
    return written && fflush(out) == 0 && !ferror(out);
}
