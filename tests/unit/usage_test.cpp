// Hard-link accounting of a finished tree: each inode once per directory
// total, whatever the order in which its names were met.
#include "engine/usage.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/tree.hpp"

namespace {

// A tree built by hand: directories with their own blocks, files with bytes
// and blocks, and the (inode, name) pairs of linked files.
struct Tree {
    qd_scan_result* result = qd_scan_result_create();
    std::map<std::string, qd_entry*> by_path;
    std::vector<std::pair<uint64_t, qd_entry*>> linked;  // inode, name
    ~Tree() { qd_scan_result_free(result); }

    qd_entry* add(const std::string& path, bool is_dir, uint64_t size, uint64_t blocks) {
        qd_entry* e = qd_tree_new_entry(result->entry_arena);
        EXPECT_NE(e, nullptr);
        e->is_dir = is_dir ? 1 : 0;
        e->size = size;
        e->disk_usage = blocks;
        std::string name = path.substr(path.rfind('/') + 1);
        qd_tree_set_name(e, result->name_arena, name.data(), static_cast<int32_t>(name.size()));
        if (path.empty()) {
            result->root = e;
        } else {
            std::string parent = path.find('/') == std::string::npos ? "" : path.substr(0, path.rfind('/'));
            qd_tree_add_child(by_path.at(parent), e);
        }
        by_path[path] = e;
        return e;
    }
    void dir(const std::string& path) { add(path, true, 0, 4096); }
    void file(const std::string& path, uint64_t size, uint64_t blocks) { add(path, false, size, blocks); }
    void link(const std::string& path, uint64_t ino, uint64_t size, uint64_t blocks) {
        linked.push_back({ino, add(path, false, size, blocks)});
    }
    // Notes the linked names in the order given by `seed` (0: as added).
    void note_links(unsigned seed) {
        auto order = linked;
        if (seed) std::shuffle(order.begin(), order.end(), std::mt19937(seed));
        for (const auto& [ino, e] : order) ASSERT_TRUE(qd_tree_note_link(result, e, 7, ino));
    }
    const qd_entry* at(const std::string& path) const { return by_path.at(path); }
};

// root/ a/{x=I, y=I, deep/w=I}  b/{z=I, j=J}  c/{k=J}  solo=K  plain
void build(Tree& t) {
    t.dir("");
    t.dir("a");
    t.dir("a/deep");
    t.dir("b");
    t.dir("c");
    t.link("a/x", 1, 1000, 8192);
    t.link("a/y", 1, 1000, 8192);
    t.link("a/deep/w", 1, 1000, 8192);
    t.link("b/z", 1, 1000, 8192);
    t.link("b/j", 2, 300, 4096);
    t.link("c/k", 2, 300, 4096);
    t.link("solo", 3, 50, 4096);  // its other names lie outside the tree
    t.file("plain", 10, 4096);
}

struct Expect {
    const char* path;
    uint64_t disk;
    uint64_t apparent;
    bool excess_mark;
};

const Expect k_expected[] = {
    // root: 5 dirs + I + J + K + plain, each once; bytes 1000 + 300 + 50 + 10
    {"", 5 * 4096 + 8192 + 4096 + 4096 + 4096, 1360, true},
    {"a", 2 * 4096 + 8192, 1000, true},  // three names of I
    {"a/deep", 4096 + 8192, 1000, false},
    {"b", 4096 + 8192 + 4096, 1300, false},  // one name each of I and J
    {"c", 4096 + 4096, 300, false},
    {"a/x", 8192, 1000, false},
    {"solo", 4096, 50, false},
};

}  // namespace

TEST(Usage, EachInodeCountsOncePerDirectoryWhateverTheOrder) {
    for (unsigned seed : {0u, 1u, 2u, 3u, 99u}) {
        Tree t;
        build(t);
        t.note_links(seed);
        ASSERT_TRUE(qd_usage_finish(t.result));
        for (const Expect& e : k_expected) {
            const qd_entry* entry = t.at(e.path);
            EXPECT_EQ(qd_usage_size(t.result, entry, QD_MEASURE_DISK), e.disk) << e.path << " seed " << seed;
            EXPECT_EQ(qd_usage_size(t.result, entry, QD_MEASURE_APPARENT), e.apparent) << e.path << " seed " << seed;
            EXPECT_EQ((entry->marks & QD_MARK_LINK_EXCESS) != 0, e.excess_mark) << e.path << " seed " << seed;
        }
        // The documents' figures still count every name.
        EXPECT_EQ(t.result->total_size, 4 * 1000u + 2 * 300 + 50 + 10);
        EXPECT_EQ(t.result->total_files, 8u);
        EXPECT_EQ(t.result->total_disk_usage, k_expected[0].disk);
        ASSERT_EQ(t.result->excess_count, 2u);
        EXPECT_LT(t.result->excess[0].dir, t.result->excess[1].dir);
    }
}

TEST(Usage, TreesWithoutSharedInodesAreThePlainSum) {
    Tree t;
    t.dir("");
    t.dir("d");
    t.file("d/f", 100, 4096);
    t.link("d/one", 5, 7, 4096);  // linked, but its only name here
    t.note_links(0);
    ASSERT_TRUE(qd_usage_finish(t.result));
    EXPECT_EQ(t.result->excess, nullptr);
    EXPECT_EQ(t.result->excess_count, 0u);
    EXPECT_EQ(t.result->total_disk_usage, 4 * 4096u);
    EXPECT_EQ(qd_usage_size(t.result, t.at(""), QD_MEASURE_APPARENT), 107u);
    EXPECT_EQ(t.result->total_size, 107u);
}

TEST(Usage, ExcludedEntriesAndReadErrorsReachTheTotals) {
    Tree t;
    t.dir("");
    t.dir("skip");
    t.file("skip/big", 1000, 8192);
    t.file("keep", 10, 4096);
    const_cast<qd_entry*>(t.at("skip"))->marks = QD_MARK_EXCLUDED;
    ASSERT_TRUE(qd_tree_note_read_error(t.result, const_cast<qd_entry*>(t.at("")), 13));
    ASSERT_TRUE(qd_usage_finish(t.result));
    EXPECT_EQ(t.result->total_disk_usage, 2 * 4096u);
    EXPECT_EQ(t.result->total_size, 10u);
    EXPECT_EQ(t.result->read_errors, 1u);
    EXPECT_EQ(qd_usage_size(t.result, t.at("skip"), QD_MEASURE_DISK), 0u);
}
