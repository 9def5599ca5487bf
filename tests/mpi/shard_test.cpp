// Ranks' partial trees, written and merged back into one result, without
// MPI: two rank walks in one process pass units between them as ranks do.
#include "shard.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "engine/documents.hpp"
#include "engine/scanner.hpp"
#include "engine/sorter.hpp"
#include "engine/usage.hpp"
#include "fixture.hpp"
#include "rank_walk.hpp"
#include "termination.hpp"

namespace {

// Directories at several depths, files in most, a symbolic link in each
// leaf, names of a file linked across distant directories, and a chain
// deeper than any cut.
void make_tree(const qdt::TempDir& dir) {
    for (int a = 0; a < 4; a++)
        for (int b = 0; b < 3; b++)
            for (int c = 0; c < 3; c++) {
                std::string d = "t" + std::to_string(a) + "/m" + std::to_string(b) + "/l" + std::to_string(c);
                dir.mkdir(d + "/empty");
                for (int f = 0; f < 3; f++) dir.file(d + "/f" + std::to_string(f) + ".dat", 100 * a + 10 * b + f + c);
                dir.symlink("f0.dat", d + "/latest");
            }
    std::string deep = "deep";
    for (int i = 0; i < 12; i++) deep += "/d" + std::to_string(i);
    dir.file(deep + "/bottom.txt", 4096);
    dir.file("shared.bin", 9000);
    ASSERT_EQ(link((dir / "shared.bin").c_str(), (dir / "t1/m0/l2/shared-again.bin").c_str()), 0);
    ASSERT_EQ(link((dir / "shared.bin").c_str(), (dir / "t3/m2/l0/shared-third.bin").c_str()), 0);
}

qd_scan_result* scan_alone(const std::string& path, int32_t read_depth) {
    qd_scan_options o{path.c_str(), read_depth, false, true};
    return qd_scanner_scan(&o);
}

std::string documents(qd_scan_result* r) {
    qd_sort_tree(r->root, r->name_arena, QD_SORT_SIZE_DESC);
    char* tree = qd_document_tree(r);
    char* top = qd_document_top_files(r, 50);
    char* ext = qd_document_extensions(r);
    std::string all = std::string(tree) + "\n" + top + "\n" + ext + "\n" + std::to_string(r->total_disk_usage);
    // The documents do not show every field: each entry's marks and time, in tree order.
    for (const qd_entry* e = r->root; e; e = qd_tree_next(r->root, e))
        all += " " + std::to_string(e->marks) + "/" + std::to_string(e->mtime);
    free(tree);
    free(top);
    free(ext);
    // The time of the walk is the one member that differs.
    size_t at = all.find("\"scan_time_ms\":");
    size_t end = all.find(',', at);
    all.erase(at, end - at);
    return all;
}

// Two ranks' walks, units moved to whichever is idle until the counting
// rounds agree; rank 1's shard merged into rank 0's tree.
qd_scan_result* scan_as_two_ranks(const std::string& path, size_t batch, int32_t read_depth) {
    qd_rank_walk* walks[2];
    std::string why;
    for (int32_t r = 0; r < 2; r++) {
        qd_rank_options o{};
        o.root_path = path.c_str();
        o.threads = 2;
        o.rank = r;
        o.max_depth = read_depth;
        walks[r] = qd_rank_walk_start(&o, &why);
        EXPECT_NE(walks[r], nullptr) << why;
        if (!walks[r]) return nullptr;
    }
    qd_term_detector detector{};
    for (;;) {
        qd_term_counts c[2] = {qd_rank_walk_counts(walks[0]), qd_rank_walk_counts(walks[1])};
        for (int to = 0; to < 2; to++)
            if (c[to].active == 0) {
                std::vector<qd_unit> moved = qd_rank_walk_take(walks[1 - to], batch);
                if (!moved.empty()) qd_rank_walk_push(walks[to], moved);
            }
        c[0] = qd_rank_walk_counts(walks[0]);
        c[1] = qd_rank_walk_counts(walks[1]);
        qd_term_counts sum = {c[0].sent + c[1].sent, c[0].received + c[1].received, c[0].active + c[1].active};
        if (qd_term_observe(&detector, sum)) break;
        std::this_thread::yield();
    }
    for (qd_rank_walk* w : walks) {
        qd_rank_walk_stop(w);
        EXPECT_FALSE(qd_rank_walk_failed(w, &why)) << why;
    }
    std::vector<unsigned char> shard;
    EXPECT_TRUE(qd_rank_walk_write(walks[1], qd_rank_walk_root_dev(walks[0]), &shard));
    qd_shard_merge merge;
    qd_rank_walk_merge_start(walks[0], &merge);
    EXPECT_TRUE(qd_shard_merge_add(&merge, shard.data(), shard.size(), &why)) << why;
    EXPECT_TRUE(qd_shard_merge_finish(&merge, &why)) << why;
    EXPECT_TRUE(qd_usage_finish(merge.result));
    qd_rank_walk_free(walks[0]);
    qd_rank_walk_free(walks[1]);
    return merge.result;
}

TEST(Shard, TwoRanksMergeToTheTreeOfOneWalk) {
    qdt::TempDir dir;
    make_tree(dir);
    // Unlimited, and with a reading depth that leaves directories unread
    // (marked so) in both ranks' trees.
    for (int32_t read_depth : {0, 4}) {
        qd_scan_result* alone = scan_alone(dir.path(), read_depth);
        ASSERT_NE(alone, nullptr);
        std::string expected = documents(alone);
        for (size_t batch : {1, 4, 64}) {
            SCOPED_TRACE("read depth " + std::to_string(read_depth) + ", batch " + std::to_string(batch));
            qd_scan_result* merged = scan_as_two_ranks(dir.path(), batch, read_depth);
            ASSERT_NE(merged, nullptr);
            EXPECT_EQ(documents(merged), expected);
            EXPECT_EQ(merged->total_disk_usage, alone->total_disk_usage);
            EXPECT_EQ(qd_tree_count_symlinks(merged->root), 36u);  // every link kept as a link
            for (const qd_entry* e = qd_tree_next(merged->root, merged->root); e; e = qd_tree_next(merged->root, e))
                ASSERT_EQ(e->depth, static_cast<uint8_t>(e->parent->depth + 1));
            qd_scan_result_free(merged);
        }
        qd_scan_result_free(alone);
    }
}

// One unit: a root holding a file and a cut directory, whose own unit is `child`.
std::vector<unsigned char> one_unit_shard(uint64_t child) {
    qd_scan_result* r = qd_scan_result_create();
    qd_entry* top = qd_tree_new_entry(r->entry_arena);
    top->is_dir = 1;
    qd_entry* file = qd_tree_new_entry(r->entry_arena);
    qd_tree_set_name(file, r->name_arena, "f", 1);
    file->size = 7;
    qd_entry* sub = qd_tree_new_entry(r->entry_arena);
    sub->is_dir = 1;
    qd_tree_set_name(sub, r->name_arena, "sub", 3);
    qd_tree_add_child(top, sub);
    qd_tree_add_child(top, file);
    qd_shard_writer w{};
    w.result = r;
    w.cuts.emplace(sub, child);
    std::vector<unsigned char> out;
    EXPECT_TRUE(qd_shard_write_unit(&w, 0, top, &out));
    qd_scan_result_free(r);
    return out;
}

qd_scan_result* new_merged() {
    qd_scan_result* r = qd_scan_result_create();
    r->root = qd_tree_new_entry(r->entry_arena);
    r->root->is_dir = 1;
    return r;
}

// Unit 77, read on another rank: its own root could not be listed whole
// (EACCES) and a directory inside it not at all (EIO).
std::vector<unsigned char> unit_with_errors() {
    qd_scan_result* r = qd_scan_result_create();
    qd_entry* top = qd_tree_new_entry(r->entry_arena);
    top->is_dir = 1;
    qd_entry* inner = qd_tree_new_entry(r->entry_arena);
    inner->is_dir = 1;
    qd_tree_set_name(inner, r->name_arena, "inner", 5);
    qd_tree_add_child(top, inner);
    EXPECT_TRUE(qd_tree_note_read_error(r, top, EACCES));
    EXPECT_TRUE(qd_tree_note_read_error(r, inner, EIO));
    qd_shard_writer w{};
    w.result = r;
    std::vector<unsigned char> out;
    EXPECT_TRUE(qd_shard_write_unit(&w, 77, top, &out));
    qd_scan_result_free(r);
    return out;
}

// Read errors found on any rank reach the merged tree, each on the
// directory it concerns: a unit root's on the cut it fills.
TEST(Shard, ReadErrorsOfEveryRankArriveOnTheirDirectories) {
    std::vector<unsigned char> first = one_unit_shard(77), second = unit_with_errors();
    qd_scan_result* r = new_merged();
    qd_shard_merge m;
    qd_shard_merge_start(&m, r);
    qd_shard_merge_local_cut(&m, r->root, 0);
    std::string why;
    ASSERT_TRUE(qd_shard_merge_add(&m, second.data(), second.size(), &why)) << why;
    ASSERT_TRUE(qd_shard_merge_add(&m, first.data(), first.size(), &why)) << why;
    ASSERT_TRUE(qd_shard_merge_finish(&m, &why)) << why;
    ASSERT_TRUE(qd_usage_finish(r));
    EXPECT_EQ(r->read_errors, 2u);
    const qd_entry* sub = qdt::find_entry(r, "sub");
    ASSERT_NE(sub, nullptr);
    EXPECT_TRUE(sub->marks & QD_MARK_READ_ERROR);
    EXPECT_EQ(qd_tree_read_error_of(r, sub), EACCES);
    ASSERT_NE(sub->first_child, nullptr);
    EXPECT_EQ(sub->first_child->parent, sub);
    EXPECT_EQ(qd_tree_read_error_of(r, sub->first_child), EIO);
    qd_scan_result_free(r);
}

TEST(Shard, FaultyShardsAreRefusedWithAReason) {
    std::vector<unsigned char> whole = one_unit_shard(77);
    struct fault {
        const char* what;
        std::vector<std::vector<unsigned char>> shards;
        bool add_fails;
        const char* reason;
    };
    std::vector<unsigned char> cut_short(whole.begin(), whole.end() - 5);
    fault faults[] = {
        {"cut short", {cut_short}, true, "a partial tree is cut short"},
        {"read twice", {whole, whole}, true, "a directory was read by two ranks"},
        {"a cut's listing missing", {whole}, false, "the listing of a directory never arrived"},
    };
    for (const fault& f : faults) {
        SCOPED_TRACE(f.what);
        qd_scan_result* r = new_merged();
        qd_shard_merge m;
        qd_shard_merge_start(&m, r);
        qd_shard_merge_local_cut(&m, r->root, 0);
        std::string why;
        bool added = true;
        for (const auto& s : f.shards) added = added && qd_shard_merge_add(&m, s.data(), s.size(), &why);
        if (f.add_fails) {
            EXPECT_FALSE(added);
        } else {
            ASSERT_TRUE(added) << why;
            EXPECT_FALSE(qd_shard_merge_finish(&m, &why));
        }
        EXPECT_EQ(why, f.reason);
        qd_scan_result_free(r);
    }
}

}  // namespace
