// Refresh and delete with hard links when memory runs out: every allocation
// they make fails in turn, alone and from then on. Afterwards every directory
// is right, either with each inode once (as a fresh scan counts) or, when
// the accounting had to be dropped, with every name counted; never a mix.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "alloc_hook.hpp"
#include "disk/refresh.hpp"
#include "disk/remove.hpp"
#include "engine/scanner.hpp"
#include "engine/tree.hpp"
#include "engine/usage.hpp"
#include "fixture.hpp"
#include "like_fresh_scan.hpp"

namespace {

enum class Counting { each_inode_once, every_name, as_before };

// The first directory (by path) whose sums differ from `want`'s twin, or "".
std::string mismatch(const qd_scan_result* r, const qd_scan_result* want, Counting how) {
    for (const qd_entry* e = want->root; e; e = qd_tree_next(want->root, e)) {
        if (!e->is_dir) continue;
        std::string rel = qdt::rel_path(want, e);
        const qd_entry* mine = qdt::find_entry(r, rel);
        if (!mine) return "'" + rel + "' missing";
        uint64_t apparent = qd_usage_size(want, e, QD_MEASURE_APPARENT);
        uint64_t disk = e->disk_usage;
        if (how == Counting::every_name) {
            const qd_link_excess* x = qd_usage_excess_of(want, e);
            apparent = e->size;
            disk += x ? x->disk : 0;
        }
        if (qd_usage_size(r, mine, QD_MEASURE_APPARENT) != apparent || mine->disk_usage != disk ||
            mine->size != e->size || mine->file_count != e->file_count)
            return "'" + rel + "' differs";
    }
    return r->total_disk_usage == r->root->disk_usage ? "" : "totals differ";
}

// Hard links inside the folder top/a and outside it.
void build(const qdt::TempDir& dir) {
    dir.file("top/a/x", 10000);
    dir.mkdir("top/b");
    dir.mkdir("top/a/sub");
    dir.mkdir("c");
    for (const char* name : {"top/a/y", "top/b/z", "c/w"})
        ASSERT_EQ(link((dir / "top/a/x").c_str(), (dir / name).c_str()), 0);
    dir.file("top/a/sub/p", 5000);
    dir.file("c/plain", 700);
}

// The outcome of a run with allocation `k` failing (alone, or from then on):
// true once a run needed no failure.
template <typename Run>
bool run_failing(uint64_t k, bool persistent, Run run) {
    qdt::alloc::arm(k, persistent);
    run();
    qdt::alloc::disarm();
    return qdt::alloc::failures() == 0;
}

TEST(DiskAllocationFailure, RefreshLeavesEveryDirectoryRight) {
    for (bool persistent : {false, true}) {
        for (uint64_t k = 1;; k++) {
            qdt::TempDir dir;
            build(dir);
            qd_scan_result* before = qdt::scan(dir.path());
            qd_scan_result* r = qdt::scan(dir.path());
            ASSERT_NE(r, nullptr);
            // The linked file grows, gains a name and loses one; a plain one grows.
            dir.file("top/a/x", 30000);
            ASSERT_EQ(link((dir / "top/a/x").c_str(), (dir / "top/a/sub/v").c_str()), 0);
            ASSERT_EQ(unlink((dir / "top/a/y").c_str()), 0);
            dir.file("top/a/sub/p", 7000);
            qd_scan_result* part = qdt::scan(dir / "top/a");
            qd_scan_result* after = qdt::scan(dir.path());
            ASSERT_TRUE(before && part && after);
            bool ok = false;
            bool done = run_failing(k, persistent, [&] {
                ok = qd_graft_subtree(r, const_cast<qd_entry*>(qdt::find_entry(r, "top/a")), part);
            });
            std::string once = mismatch(r, after, Counting::each_inode_once);
            std::string every = mismatch(r, after, Counting::every_name);
            std::string unchanged = mismatch(r, before, Counting::each_inode_once);
            if (ok) {
                EXPECT_EQ(once, "") << "allocation " << k << (persistent ? " on" : "");
            } else {
                EXPECT_TRUE(every.empty() || unchanged.empty())
                    << "allocation " << k << (persistent ? " on" : "") << ": " << every << " / " << unchanged;
            }
            qd_scan_result_free(after);
            qd_scan_result_free(part);
            qd_scan_result_free(before);
            qd_scan_result_free(r);
            if (done || ::testing::Test::HasFailure()) break;
        }
    }
}

TEST(DiskAllocationFailure, DeleteLeavesEveryDirectoryRight) {
    for (bool persistent : {false, true}) {
        for (uint64_t k = 1;; k++) {
            qdt::TempDir dir;
            build(dir);
            qd_scan_result* r = qdt::scan(dir.path());
            ASSERT_NE(r, nullptr);
            qd_remove_report report;
            bool done = run_failing(k, persistent, [&] {
                (void)qd_remove_entry(r, const_cast<qd_entry*>(qdt::find_entry(r, "top/a")), &report);
            });
            // What stays on the disk is what the tree must show.
            qd_scan_result* after = qdt::scan(dir.path());
            ASSERT_NE(after, nullptr);
            std::string once = mismatch(r, after, Counting::each_inode_once);
            std::string every = mismatch(r, after, Counting::every_name);
            EXPECT_TRUE(once.empty() || every.empty())
                << "allocation " << k << (persistent ? " on" : "") << ": " << once << " / " << every;
            qd_scan_result_free(after);
            qd_scan_result_free(r);
            if (done || ::testing::Test::HasFailure()) break;
        }
    }
}

}  // namespace
