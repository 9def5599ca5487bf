// Comparing a tree that was changed after its scan (deleted from, refreshed)
// with a fresh scan of the same directory.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "engine/scanner.hpp"
#include "engine/tree.hpp"
#include "engine/usage.hpp"
#include "fixture.hpp"

namespace qdt {

// A synchronous scan that counts hard links and keeps other file systems out.
inline qd_scan_result* scan(const std::string& path) {
    qd_scan_options options{path.c_str(), 0, false, true};
    return qd_scanner_scan(&options);
}

// The relative path of `e` below the root.
inline std::string rel_path(const qd_scan_result* r, const qd_entry* e) {
    std::string rel;
    for (; e && e->parent; e = e->parent) {
        std::string name = qd_tree_get_name(e, r->name_arena);
        rel = rel.empty() ? name : name + "/" + rel;
    }
    return rel;
}

// Every directory of the fresh scan has its twin in `r`, with the same sums
// in both measures and the same counts; the marks agree with the excess list.
inline void expect_like_fresh_scan(const qd_scan_result* r, const std::string& root, const std::string& label) {
    qd_scan_result* fresh = scan(root);
    ASSERT_NE(fresh, nullptr);
    for (const qd_entry* e = fresh->root; e; e = qd_tree_next(fresh->root, e)) {
        if (!e->is_dir) continue;
        std::string rel = rel_path(fresh, e);
        const qd_entry* mine = qdt::find_entry(r, rel);
        ASSERT_NE(mine, nullptr) << label << ": " << rel;
        EXPECT_EQ(qd_usage_size(r, mine, QD_MEASURE_APPARENT), qd_usage_size(fresh, e, QD_MEASURE_APPARENT))
            << label << ": apparent of '" << rel << "'";
        EXPECT_EQ(qd_usage_size(r, mine, QD_MEASURE_DISK), qd_usage_size(fresh, e, QD_MEASURE_DISK))
            << label << ": disk usage of '" << rel << "'";
        EXPECT_EQ(mine->size, e->size) << label << ": every-name size of '" << rel << "'";
        EXPECT_EQ(mine->file_count, e->file_count) << label << ": files of '" << rel << "'";
        EXPECT_EQ(mine->dir_count, e->dir_count) << label << ": dirs of '" << rel << "'";
    }
    EXPECT_EQ(r->total_disk_usage, fresh->total_disk_usage) << label;
    EXPECT_EQ(r->total_size, fresh->total_size) << label;
    EXPECT_EQ(r->total_files, fresh->total_files) << label;
    for (const qd_entry* e = r->root; e; e = qd_tree_next(r->root, e))
        EXPECT_EQ((e->marks & QD_MARK_LINK_EXCESS) != 0, qd_usage_excess_of(r, e) != nullptr)
            << label << ": excess mark of '" << rel_path(r, e) << "'";
    for (uint64_t i = 1; i < r->excess_count; i++)
        EXPECT_LT(reinterpret_cast<uintptr_t>(r->excess[i - 1].dir), reinterpret_cast<uintptr_t>(r->excess[i].dir));
    qd_scan_result_free(fresh);
}

}  // namespace qdt
