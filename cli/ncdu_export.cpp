#include "ncdu_export.hpp"

#include <cstdlib>

#include "export.hpp"

namespace {

// Escapes one name into the reused builder and writes it; false when the
// builder could not hold it.
bool put_string(FILE* out, json_builder* jb, const char* text) {
    jb->len = 0;
    jb->buf[0] = '\0';
    jb_append_escaped(jb, text);
    if (jb->failed) return false;
    fwrite(jb->buf, 1, jb->len, out);
    return true;
}

bool put_info(FILE* out, json_builder* jb, const qd_entry* entry, const qd_arena* names) {
    fputs("{\"name\":", out);
    if (!put_string(out, jb, qd_tree_get_name(entry, names))) return false;
    if (!entry->is_dir) {
        char num[32];
        qd_json_format_u64(entry->size, num);
        fputs(",\"asize\":", out);
        fputs(num, out);
    }
    fputc('}', out);
    return true;
}

// Walks the tree by its links rather than by recursion, so a deep tree cannot
// exhaust the stack: each directory opens an array that closes once its last
// child is written.
bool put_tree(FILE* out, json_builder* jb, const qd_entry* root, const qd_arena* names) {
    fputc('[', out);
    if (!put_info(out, jb, root, names)) return false;
    const qd_entry* e = root->first_child;
    if (!e) fputc(']', out);
    while (e) {
        fputs(",\n", out);
        if (e->is_dir) fputc('[', out);
        if (!put_info(out, jb, e, names)) return false;
        if (e->is_dir && e->first_child) {
            e = e->first_child;
            continue;
        }
        if (e->is_dir) fputc(']', out);
        while (e && !e->next_sibling) {
            e = e->parent;
            fputc(']', out);
            if (e == root) e = nullptr;
        }
        if (e) e = e->next_sibling;
    }
    return true;
}

}  // namespace

bool ncdu_write_export(FILE* out, const qd_scan_result* result, const char* progver, uint64_t timestamp) {
    if (!result || !result->root) return false;
    json_builder jb;
    if (!qd_json_start(&jb)) return false;
    char num[32];
    qd_json_format_u64(timestamp, num);
    fputs("[1,2,{\"progname\":\"quindaro-disk\",\"progver\":", out);
    bool ok = put_string(out, &jb, progver);
    fputs(",\"timestamp\":", out);
    fputs(num, out);
    fputs("},\n", out);
    ok = ok && put_tree(out, &jb, result->root, result->name_arena);
    fputs("]\n", out);
    free(jb.buf);
    return ok && fflush(out) == 0 && !ferror(out);
}
