#include "ncdu_export.hpp"

#include "export.hpp"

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

void put_info(FILE* out, const qd_entry* entry, const qd_arena* names) {
    fputs("{\"name\":", out);
    put_string(out, qd_tree_get_name(entry, names));
    if (!entry->is_dir) {
        char num[32];
        qd_json_format_u64(entry->size, num);
        fputs(",\"asize\":", out);
        fputs(num, out);
    }
    fputc('}', out);
}

// Walks the tree by its links rather than by recursion, so a deep tree cannot
// exhaust the stack: each directory opens an array that closes once its last
// child is written.
void put_tree(FILE* out, const qd_entry* root, const qd_arena* names) {
    fputc('[', out);
    put_info(out, root, names);
    const qd_entry* e = root->first_child;
    if (!e) fputc(']', out);
    while (e) {
        fputs(",\n", out);
        if (e->is_dir) fputc('[', out);
        put_info(out, e, names);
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
    put_tree(out, result->root, result->name_arena);
    fputs("]\n", out);
    return fflush(out) == 0 && !ferror(out);
}
