// Fuzzes the ncdu-format importer: any bytes (plain, gzip or zstd) either
// import or fail with a place and a reason, never crash, never read beyond
// the input. A tree that imports is checked for sound links and sums, and
// compared with a second import of the same bytes, which must show no change.
// A plain text read whole must come back byte for byte from the export.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "engine/usage.hpp"
#include "formats/compare.hpp"
#include "formats/ncdu_export.hpp"
#include "formats/ncdu_import.hpp"

namespace {

[[noreturn]] void fail(const char* what) {
    fprintf(stderr, "ncdu_import_fuzz: %s\n", what);
    abort();
}

// Walks the tree over its links: every child points back at its parent, and
// the files counted are the files that are not excluded (a symbolic link is
// no file).
void check_tree(const qd_scan_result* r) {
    const qd_entry* root = r->root;
    if (!root || !root->is_dir) fail("no root directory");
    uint64_t files = 0, dirs = 0;
    const qd_entry* e = root->first_child;
    while (e) {
        if (e->parent == nullptr) fail("child without parent");
        bool counted = true;
        for (const qd_entry* a = e; a != root; a = a->parent)
            if (a->marks & QD_MARK_EXCLUDED) counted = false;
        if (counted && e->is_dir) dirs++;
        if (counted && !e->is_dir && !qd_tree_is_symlink(e)) files++;
        if (e->first_child) {
            if (!e->is_dir) fail("a file with children");
            if (e->first_child->parent != e) fail("broken parent link");
            e = e->first_child;
            continue;
        }
        while (e != root && !e->next_sibling) e = e->parent;
        e = e == root ? nullptr : e->next_sibling;
        if (e && e->parent == nullptr) fail("sibling without parent");
    }
    if (files != r->total_files) fail("file count differs from the entries");
    if (dirs != r->total_dirs) fail("directory count differs from the entries");
}

// Result records are reused from one input to the next: making and freeing
// their large arenas would cost the sanitizer far more than the import.
qd_scan_result* s_results[2];

qd_scan_result* fresh_result(int which) {
    qd_scan_result*& r = s_results[which];
    if (!r) {
        r = qd_scan_result_create();
        if (!r) fail("no result record");
        return r;
    }
    free(r->excess);
    free(r->errors);
    free(r->links);
    qd_arena_destroy(r->source_arena);
    qd_arena* entries = r->entry_arena;
    qd_arena* names = r->name_arena;
    qd_arena_reset(entries);
    qd_arena_reset(names);
    *r = qd_scan_result{};
    r->entry_arena = entries;
    r->name_arena = names;
    return r;
}

qd_scan_result* import(int which, const uint8_t* data, size_t size, qd_import_error* err) {
    qd_scan_result* r = fresh_result(which);
    if (!qd_import_ncdu_memory(r, nullptr, data, size, 0, nullptr, err)) return nullptr;
    if (!qd_usage_finish(r)) fail("summing failed");
    return r;
}

// Text that is neither gzip nor zstd data is the file the export writes back.
void check_written_back(const qd_scan_result* r, const uint8_t* data, size_t size) {
    bool compressed = (size >= 2 && data[0] == 0x1F && data[1] == 0x8B) ||
                      (size >= 4 && data[0] == 0x28 && data[1] == 0xB5 && data[2] == 0x2F && data[3] == 0xFD);
    if (compressed || !r->ncdu_source) return;
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    if (!mem) fail("no memory stream");
    bool written = ncdu_write_export(mem, r, "0", 0);
    fclose(mem);
    if (!written) fail("an import read whole could not be written back");
    if (len != size || memcmp(buf, data, size) != 0) fail("an import read whole was written back otherwise");
    free(buf);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    qd_import_error err = {};
    qd_scan_result* r = import(0, data, size, &err);
    if (!r) {
        if (err.what[0] == '\0') fail("an error without a reason");
        if (strcmp(err.what, "out of memory") != 0 && err.line == 0) fail("a grammar error without a place");
        return 0;
    }
    check_tree(r);
    check_written_back(r, data, size);
    qd_scan_result* again = import(1, data, size, &err);
    if (!again) fail("the same bytes failed the second time");
    qd_compare* cmp = qd_compare_build(r, again);
    if (!cmp) fail("comparison failed");
    if (qd_compare_total_delta(cmp, QD_MEASURE_DISK) != 0 || qd_compare_total_delta(cmp, QD_MEASURE_APPARENT) != 0)
        fail("a tree differs from itself");
    char* changes = qd_compare_changes_json(cmp, "a", "b", QD_MEASURE_APPARENT, 10);
    if (!changes || !strstr(changes, "\"changes\":[]")) fail("a tree has changes against itself");
    free(changes);
    qd_compare_free(cmp);
    return 0;
}
