// Writes the treemap page for a tree described on standard input, so the
// browser tests can use names no file system holds (a "/" inside a name).
//
// One entry per line, in pre-order: DEPTH SIZE KIND HEXNAME, where KIND is d
// or f, SIZE counts for files only (both measures), and HEXNAME spells the
// name's bytes. The first line is the root, at depth 0.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "html_report.hpp"
#include "tree.hpp"
#include "usage.hpp"

int main() {
    qd_scan_result* result = qd_scan_result_create();
    if (!result) return 1;
    std::vector<qd_entry*> open_dirs;
    char kind = 0;
    unsigned depth = 0;
    unsigned long long size = 0;
    char hex[2 * 65536 + 1];
    while (scanf("%u %llu %c %131072s", &depth, &size, &kind, hex) == 4) {
        std::string name;
        for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) name += static_cast<char>(std::stoi(std::string(hex + i, 2), nullptr, 16));
        qd_entry* e = qd_tree_new_entry(result->entry_arena);
        if (!e) return 1;
        qd_tree_set_name(e, result->name_arena, name.data(), static_cast<int32_t>(name.size()));
        e->is_dir = kind == 'd';
        e->depth = static_cast<uint8_t>(depth);
        if (!e->is_dir) {
            e->size = e->disk_usage = size;
            e->file_count = 1;
        }
        if (depth == 0) {
            result->root = e;
        } else {
            if (depth > open_dirs.size()) return 2;
            qd_tree_add_child(open_dirs[depth - 1], e);
        }
        open_dirs.resize(depth);
        if (e->is_dir) open_dirs.push_back(e);
    }
    if (!result->root || !qd_usage_finish(result)) return 1;
    bool ok = qd_html_report_write(stdout, result, QD_MEASURE_APPARENT);
    qd_scan_result_free(result);
    return ok ? 0 : 1;
}
