// Ordering, largest-file selection and extension breakdown on trees built in
// memory, where the order of every child list is under the test's control.
#include "engine/sorter.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/array.hpp"
#include "engine/tree.hpp"

namespace {

// Concatenation through one buffer (GCC 12 warns falsely on chains of `+`).
std::string cat(std::initializer_list<std::string> parts) {
    std::string out;
    for (const std::string& p : parts) out.append(p);
    return out;
}

// The smallest value with the top bit set. Read as a signed 64-bit number it turns negative and
// would sort below 5, so cases built on it tell unsigned comparison from signed.
constexpr uint64_t TWO_63 = uint64_t{1} << 63;

// Makes unique_ptr release the record through the library's own function instead of delete.
// Entries come from an arena of that record, so tests use entry pointers only while their Tree is
// alive.
struct ResultFree {
    void operator()(qd_scan_result* r) const { qd_scan_result_free(r); }
};

// A tree built in memory: a root directory and entries linked below it.
class Tree {
   public:
    // The record is owned before the body runs, so it is still released if dir() throws. The root
    // is the one entry made without a parent.
    Tree() : result_(qd_scan_result_create()) {
        if (!result_) throw std::runtime_error("result record");
        result_->root = dir(nullptr, "/root");
    }
    qd_entry* root() const { return result_->root; }
    const qd_arena* names() const { return result_->name_arena; }
    qd_scan_result* result() const { return result_.get(); }

    // Sets the apparent size alone. Tests that depend on file_count or disk_usage fill those in
    // themselves, by hand or through qd_tree_accumulate_sizes.
    qd_entry* file(qd_entry* parent, const std::string& name, uint64_t size) {
        qd_entry* e = make(parent, name);
        e->size = size;
        return e;
    }
    qd_entry* dir(qd_entry* parent, const std::string& name) {
        qd_entry* e = make(parent, name);
        e->is_dir = 1;
        return e;
    }
    // An entry without a stored name (name_len 0).
    qd_entry* unnamed_file(qd_entry* parent, uint64_t size) {
        qd_entry* e = qd_tree_new_entry(result_->entry_arena);
        e->size = size;
        qd_tree_add_child(parent, e);
        return e;
    }

   private:
    qd_entry* make(qd_entry* parent, const std::string& name) {
        qd_entry* e = qd_tree_new_entry(result_->entry_arena);
        if (!e) throw std::runtime_error("entry");
        qd_tree_set_name(e, result_->name_arena, name.data(), static_cast<int32_t>(name.size()));
        // The root passes null here and stays unlinked.
        if (parent) qd_tree_add_child(parent, e);
        return e;
    }
    // Sole owner of the record. Holding it in a unique_ptr also makes Tree impossible to copy, so
    // two trees can't free the same record.
    std::unique_ptr<qd_scan_result, ResultFree> result_;
};

// Takes a snapshot of the sibling chain, head first, so that a test can compare entries by
// identity before and after a sort relinks them. The directory must not be null.
std::vector<qd_entry*> children(const qd_entry* dir) {
    std::vector<qd_entry*> out;
    for (qd_entry* c = dir->first_child; c; c = c->next_sibling) out.push_back(c);
    return out;
}

std::vector<std::string> child_names(const Tree& t, const qd_entry* dir) {
    std::vector<std::string> out;
    for (qd_entry* c : children(dir)) out.emplace_back(qd_tree_get_name(c, t.names()));
    return out;
}

std::vector<uint64_t> child_sizes(const qd_entry* dir) {
    std::vector<uint64_t> out;
    for (qd_entry* c : children(dir)) out.push_back(c->size);
    return out;
}

// Adds files so that the child list holds them in the order given (the store
// links each new child at the head, so they are added back to front).
std::vector<qd_entry*> files_in_order(Tree& t, qd_entry* parent, const std::vector<uint64_t>& sizes) {
    std::vector<qd_entry*> out(sizes.size());
    // The test `i-- > 0` compares before it decrements, so the unsigned index runs down to 0 and
    // stops without wrapping. For {5, 30, 10}, f2 is added first and f0 last, which leaves f0 at
    // the head, while out[i] still matches sizes[i].
    for (size_t i = sizes.size(); i-- > 0;) out[i] = t.file(parent, cat({"f", std::to_string(i)}), sizes[i]);
    return out;
}

// ---------------------------------------------------------------- ordering

struct ModeCase {
    int32_t mode;
    // Child order before the sort, head first.
    std::vector<uint64_t> sizes;
    std::vector<uint64_t> expected;
};

// Only sizes are compared, so the row {7, 7, 1, 7} checks that no duplicate is lost in relinking
// but leaves the order among the 7s open.
TEST(SortChildren, SizeModesOrderUnsigned) {
    const std::vector<ModeCase> cases = {
        {QD_SORT_SIZE_DESC, {5, 30, 10}, {30, 10, 5}},
        {QD_SORT_SIZE_ASC, {5, 30, 10}, {5, 10, 30}},
        {QD_SORT_SIZE_DESC, {5, TWO_63, UINT64_MAX, TWO_63 + 1, 0}, {UINT64_MAX, TWO_63 + 1, TWO_63, 5, 0}},
        {QD_SORT_SIZE_ASC, {5, TWO_63, UINT64_MAX, TWO_63 + 1, 0}, {0, 5, TWO_63, TWO_63 + 1, UINT64_MAX}},
        {QD_SORT_SIZE_DESC, {7, 7, 1, 7}, {7, 7, 7, 1}},
    };
    for (const ModeCase& c : cases) {
        Tree t;
        files_in_order(t, t.root(), c.sizes);
        qd_sort_children(t.root(), t.names(), c.mode);
        EXPECT_EQ(child_sizes(t.root()), c.expected) << "mode " << c.mode;
    }
}

// The file is the entry given a size of 1000, so a sort that looked at size would bring it to the
// front. A signed comparison of counts would push huge to the end.
TEST(SortChildren, FilesDescRanksByFileCountUnsigned) {
    Tree t;
    qd_entry* empty = t.dir(t.root(), "empty");
    qd_entry* three = t.dir(t.root(), "three");
    three->file_count = 3;
    qd_entry* file = t.file(t.root(), "file", 1000);
    file->file_count = 1;
    qd_entry* huge = t.dir(t.root(), "huge");
    huge->file_count = TWO_63 + 2;
    qd_sort_children(t.root(), t.names(), QD_SORT_FILES_DESC);
    EXPECT_EQ(children(t.root()), (std::vector<qd_entry*>{huge, three, file, empty}));
}

// Byte order puts B (0x42) and Z (0x5a) before _ (0x5f), and that before a (0x61). The accented
// letter starts with 0xc3, which comes last only when bytes are unsigned. A prefix precedes the
// longer name, so a comes before ab, and the unnamed entry reads as an empty string and leads.
TEST(SortChildren, NameModeComparesUnsignedBytesWithoutLocale) {
    Tree t;
    for (const char* name : {"b", "B", "\xc3\xa9", "a", "_", "Z", "ab"}) t.file(t.root(), name, 1);
    t.unnamed_file(t.root(), 1);
    qd_sort_children(t.root(), t.names(), QD_SORT_NAME);
    EXPECT_EQ(child_names(t, t.root()), (std::vector<std::string>{"", "B", "Z", "_", "a", "ab", "b", "\xc3\xa9"}));
}

// The resulting order is left open for these modes. What must hold is that no child is lost,
// linked twice or given another parent.
TEST(SortChildren, InvalidModesKeepEveryChildOnce) {
    for (int32_t mode : {4, -1, INT32_MAX, INT32_MIN}) {
        Tree t;
        std::vector<qd_entry*> before = files_in_order(t, t.root(), {3, 1, 4, 1, 5, 9, 2, 6});
        qd_sort_children(t.root(), t.names(), mode);
        std::vector<qd_entry*> after = children(t.root());
        // Multisets of pointers ignore order but count repeats, and they tell the two files of
        // size 1 apart, which sizes alone would not.
        EXPECT_EQ(std::multiset<qd_entry*>(after.begin(), after.end()),
                  std::multiset<qd_entry*>(before.begin(), before.end()))
            << "mode " << mode;
        for (qd_entry* c : after) EXPECT_EQ(c->parent, t.root());
    }
}

TEST(SortChildren, LeavesTrivialListsAlone) {
    Tree t;
    qd_sort_children(nullptr, t.names(), QD_SORT_SIZE_DESC);
    qd_sort_tree(nullptr, t.names(), QD_SORT_SIZE_DESC);

    qd_entry* empty = t.dir(t.root(), "empty");
    qd_entry* one = t.dir(t.root(), "one");
    qd_entry* only = t.file(one, "only", 4);
    qd_entry* file = t.file(t.root(), "file", 2);
    // Covers a directory with no children, one with a single child, and an entry that is not a
    // directory at all.
    for (qd_entry* e : {empty, one, file}) qd_sort_children(e, t.names(), QD_SORT_SIZE_DESC);
    EXPECT_EQ(empty->first_child, nullptr);
    EXPECT_EQ(one->first_child, only);
    EXPECT_EQ(only->next_sibling, nullptr);
    EXPECT_EQ(file->first_child, nullptr);
}

// A random tree several levels deep, summed like a finished scan.
struct RandomTree {
    Tree t;
    std::vector<qd_entry*> dirs;
    // The children of each directory as they were before any sort, kept as the reference for
    // finding lost or moved entries.
    std::map<qd_entry*, std::multiset<qd_entry*>> kids;

    explicit RandomTree(unsigned seed) {
        // The standard fixes the sequence of this generator, so a seed gives the same draws on
        // each run and a failure can be repeated.
        std::mt19937_64 rng(seed);
        dirs.push_back(t.root());
        for (int i = 0; i < 3000; i++) {
            qd_entry* parent = dirs[rng() % dirs.size()];
            // About a quarter of the draws give a size from 0 to 3, which makes ties common. The
            // size is drawn even when the entry becomes a directory, where it is dropped.
            uint64_t size = (rng() % 4 == 0) ? (rng() % 4) : rng() % 100000;
            std::string name = cat({"n", std::to_string(rng() % 50)});
            if (rng() % 5 == 0)
                dirs.push_back(t.dir(parent, name));
            else
                t.file(parent, name, size);
        }
        // Must come before a sort, because the size and file count modes compare directories by
        // these sums.
        qd_tree_accumulate_sizes(t.root());
        for (qd_entry* d : dirs) {
            std::vector<qd_entry*> c = children(d);
            kids[d] = std::multiset<qd_entry*>(c.begin(), c.end());
        }
    }
};

TEST(SortTree, OrdersEveryDirectoryAndKeepsParents) {
    struct Order {
        int32_t mode;
        // Tells whether the first entry may stand directly before the second; ties pass. The
        // lambdas below capture nothing, so they convert to this plain function pointer.
        bool (*in_order)(const Tree&, const qd_entry*, const qd_entry*);
    };
    const Order orders[] = {
        {QD_SORT_SIZE_DESC, [](const Tree&, const qd_entry* a, const qd_entry* b) { return a->size >= b->size; }},
        {QD_SORT_SIZE_ASC, [](const Tree&, const qd_entry* a, const qd_entry* b) { return a->size <= b->size; }},
        {QD_SORT_FILES_DESC,
         [](const Tree&, const qd_entry* a, const qd_entry* b) { return a->file_count >= b->file_count; }},
        {QD_SORT_NAME,
         [](const Tree& t, const qd_entry* a, const qd_entry* b) {
             // strcmp compares bytes as unsigned char, which is the order the name mode has to
             // keep.
             return strcmp(qd_tree_get_name(a, t.names()), qd_tree_get_name(b, t.names())) <= 0;
         }},
    };
    for (const Order& o : orders) {
        RandomTree rt(42 + static_cast<unsigned>(o.mode));
        qd_sort_tree(rt.t.root(), rt.t.names(), o.mode);
        // The directories were gathered while the tree was built, so one that the sort had cut off
        // from the tree would still be checked.
        for (qd_entry* d : rt.dirs) {
            std::vector<qd_entry*> c = children(d);
            EXPECT_EQ(std::multiset<qd_entry*>(c.begin(), c.end()), rt.kids[d]);
            for (size_t i = 0; i < c.size(); i++) {
                EXPECT_EQ(c[i]->parent, d);
                // Checking neighbours is enough, since each of these orders is transitive.
                if (i > 0) {
                    EXPECT_TRUE(o.in_order(rt.t, c[i - 1], c[i])) << "mode " << o.mode;
                }
            }
        }
    }
}

// ---------------------------------------------------------- largest files

// The selection as the library's documents make it: apparent sizes, every name.
qd_entry** qd_top_files(qd_entry* root, int32_t n, int32_t* count) {
    qd_file_rule rule = qd_file_rule_documents(nullptr);
    return qd_largest_files(root, n, &rule, count);
}

// The count starts at -7 so that a call that leaves it unwritten fails the check below. The array
// is the caller's to free, while the entries in it belong to the tree and outlive it. An empty
// selection may come back as null, which free accepts.
std::vector<qd_entry*> top(qd_entry* root, int32_t n) {
    int32_t count = -7;
    qd_entry** files = qd_top_files(root, n, &count);
    std::vector<qd_entry*> out;
    if (count > 0) {
        EXPECT_NE(files, nullptr);
        out.assign(files, files + count);
    }
    EXPECT_GE(count, 0);
    free(files);
    return out;
}

TEST(TopFiles, NothingToSelect) {
    Tree t;
    t.file(t.root(), "a", 10);
    for (int32_t n : {0, -5, INT32_MIN}) {
        // Starts at a wrong value to show that the call writes 0 even when it selects nothing.
        int32_t count = 99;
        EXPECT_EQ(qd_top_files(t.root(), n, &count), nullptr) << n;
        EXPECT_EQ(count, 0);
    }
    int32_t count = 99;
    EXPECT_EQ(qd_top_files(nullptr, 5, &count), nullptr);
    EXPECT_EQ(count, 0);

    Tree dirs_only;
    qd_entry* d = dirs_only.dir(dirs_only.root(), "d");
    // With a size of its own the directory would be picked if the selection looked at size before
    // type.
    d->size = 1000;
    dirs_only.dir(d, "e");
    EXPECT_TRUE(top(dirs_only.root(), 5).empty());
    Tree empty;
    EXPECT_TRUE(top(empty.root(), 5).empty());
}

struct TopCase {
    std::vector<uint64_t> offered;  // sizes in offer order
    int32_t n;
    std::vector<size_t> expected;  // indices into `offered`, in result order
};

TEST(TopFiles, SelectionAndTieRules) {
    // Results run from the largest down, but the order among equals is not simply the offer order:
    // {5, 5, 5} with n 2 gives index 1 before 0, while {1, 9, 9, 2, 9} gives 1 before 2. The rows
    // fix the exact output, so a change to the selection that keeps the same files but swaps equal
    // ones fails here.
    const std::vector<TopCase> cases = {
        {{10, 30, 20, 40}, 3, {3, 1, 2}},
        {{10, 30, 20, 40}, 10, {3, 1, 2, 0}},
        {{5, 5, 5}, 2, {1, 0}},                   // the third equal file never displaces one held
        {{5, 5, 5}, 1, {0}},                      // the first offered of the equally large
        {{1, 9, 9, 2, 9}, 2, {1, 2}},             // ties at the edge: the earlier ones stay in
        {{0, 0, 3}, 5, {2, 1, 0}},                // size 0 files appear when there is room
        {{5, TWO_63, 7, UINT64_MAX}, 2, {3, 1}},  // unsigned comparison
        {{TWO_63 + 1, 1, TWO_63}, 3, {0, 2, 1}},
    };
    for (const TopCase& c : cases) {
        Tree t;
        std::vector<qd_entry*> files = files_in_order(t, t.root(), c.offered);
        std::vector<qd_entry*> expected;
        // Turns indices into entries, so the comparison is by identity and can tell equally large
        // files apart.
        for (size_t i : c.expected) expected.push_back(files[i]);
        EXPECT_EQ(top(t.root(), c.n), expected) << "case with n " << c.n << " and " << c.offered.size() << " files";
    }
}

// The count is cut to the number of files before the selection sets aside
// room, so no n at or above it can fail for want of memory.
TEST(TopFiles, CountsBeyondTheFilesGiveEveryFile) {
    Tree t;
    std::vector<qd_entry*> files = files_in_order(t, t.root(), {3, 1, 2});
    // From the largest down, sizes 3, 2 and 1 sit at indices 0, 2 and 1.
    const std::vector<qd_entry*> every = {files[0], files[2], files[1]};
    for (int32_t n : {3, 4, 1000, INT32_MAX - 1, INT32_MAX}) EXPECT_EQ(top(t.root(), n), every) << n;
    Tree dirs_only;
    dirs_only.dir(dirs_only.root(), "d");
    EXPECT_TRUE(top(dirs_only.root(), INT32_MAX).empty());
}

TEST(TopFiles, OffersDepthFirstInChildOrderAndSkipsDirectories) {
    Tree t;
    // Child list of the root: sub (holding x then y), then z; all of size 8.
    qd_entry* z = t.file(t.root(), "z", 8);
    qd_entry* sub = t.dir(t.root(), "sub");
    qd_entry* y = t.file(sub, "y", 8);
    qd_entry* x = t.file(sub, "x", 8);
    sub->size = 1000;  // a directory is never a candidate, whatever its size
    (void)z;
    (void)y;
    // With n 1 and equal sizes the first file offered is the one kept, so getting x shows that the
    // walk enters sub, and finishes with x before y, ahead of the sibling z.
    EXPECT_EQ(top(t.root(), 1), (std::vector<qd_entry*>{x}));
    std::vector<qd_entry*> all = top(t.root(), 4);
    EXPECT_EQ(all.size(), 3u);
    for (qd_entry* f : all) EXPECT_FALSE(f->is_dir);
}

// Compares sizes and not entries, because which of several equal files makes the cut depends on
// the order they were offered in.
TEST(TopFiles, MatchesSortedSizesOnRandomTrees) {
    for (unsigned seed : {1u, 2u, 3u}) {
        RandomTree rt(seed);
        std::vector<uint64_t> sizes;
        // Gathers the file sizes with a separate walk, so the expected list does not rest on the
        // code under test.
        std::vector<qd_entry*> stack{rt.t.root()};
        while (!stack.empty()) {
            qd_entry* e = stack.back();
            stack.pop_back();
            if (!e->is_dir) sizes.push_back(e->size);
            for (qd_entry* c = e->first_child; c; c = c->next_sibling) stack.push_back(c);
        }
        // Sorting through reverse iterators leaves the vector in descending order.
        std::sort(sizes.rbegin(), sizes.rend());
        // A tree has at most 3000 files, so 5000 asks for more than there are and the expected
        // list is cut to its full length.
        for (int32_t n : {1, 7, 100, 5000}) {
            std::vector<qd_entry*> got = top(rt.t.root(), n);
            std::vector<uint64_t> got_sizes;
            for (qd_entry* f : got) got_sizes.push_back(f->size);
            std::vector<uint64_t> want(sizes.begin(), sizes.begin() + std::min<size_t>(n, sizes.size()));
            EXPECT_EQ(got_sizes, want) << "seed " << seed << " n " << n;
        }
    }
}

// ------------------------------------------------------ extension breakdown

struct Row {
    std::string ext;
    uint64_t total;
    uint64_t count;
    bool operator==(const Row&) const = default;
    // Orders by extension alone, while == compares all three fields. A std::set<Row> therefore
    // holds one row per extension, yet comparing two sets still checks totals and counts, since
    // set equality uses ==.
    bool operator<(const Row& o) const { return ext < o.ext; }
};

// Lets a failed comparison print the row's fields instead of its raw bytes.
std::ostream& operator<<(std::ostream& os, const Row& r) {
    return os << "{" << r.ext << " " << r.total << " " << r.count << "}";
}

// The table as the library's documents make it; null with a count of 0 when
// there are no rows or memory ran out.
qd_ext_info* qd_extension_breakdown(const Tree& t, qd_entry* root, int32_t* count) {
    qd_file_rule rule = qd_file_rule_documents(t.result());
    qd_ext_info* rows = nullptr;
    *count = 0;
    if (!qd_extension_table(root, &rule, &rows, count)) return nullptr;
    return rows;
}

std::vector<Row> breakdown(const Tree& t, qd_entry* root) {
    int32_t count = -3;
    qd_ext_info* rows = qd_extension_breakdown(t, root, &count);
    std::vector<Row> out;
    EXPECT_GE(count, 0);
    // A null table and a count of 0 must go together, so a caller can test either one.
    EXPECT_EQ(rows == nullptr, count == 0);
    // The extension is copied into a std::string, so the rows remain usable after the table is
    // freed below.
    for (int32_t i = 0; i < count; i++) out.push_back({rows[i].ext, rows[i].total_size, rows[i].count});
    qd_extension_breakdown_free(rows, count);
    return out;
}

// The extension runs from the last dot to the end, with the dot and the letter case kept: 100 + 25
// gives .txt 125 in 2 files, .TXT stands apart, and archive.tar.gz falls under .gz. README has no
// dot and the only dot in .profile is its first byte, so neither makes a row.
TEST(ExtensionBreakdown, ExampleTable) {
    Tree t;
    t.file(t.root(), "a.txt", 100);
    t.file(t.root(), "c.txt", 25);
    t.file(t.root(), "b.TXT", 50);
    t.file(t.root(), "archive.tar.gz", 7);
    t.file(t.root(), "x.", 1);
    t.file(t.root(), "README", 10);
    t.file(t.root(), ".profile", 5);
    EXPECT_EQ(breakdown(t, t.root()),
              (std::vector<Row>{{".txt", 125, 2}, {".TXT", 50, 1}, {".gz", 7, 1}, {".", 1, 1}}));
}

TEST(ExtensionBreakdown, WhichNamesCount) {
    Tree t;
    t.file(t.root(), "..cfg", 3);                    // last dot is not the first byte
    qd_entry* photos = t.dir(t.root(), "photos.d");  // directories never count
    t.file(photos, "one.jpg", 40);
    qd_entry* deeper = t.dir(photos, "deeper.x");
    t.file(deeper, "two.jpg", 2);
    t.file(deeper, "empty.jpg", 0);  // size 0 still counts as a file
    t.file(t.root(), "zero.bin", 0);
    t.unnamed_file(t.root(), 1000);  // no name, no extension
    // Large enough to head the table if a directory were counted by mistake.
    photos->size = 99999;
    // The .jpg row adds 40 + 2 + 0 over three files at two depths.
    EXPECT_EQ(breakdown(t, t.root()), (std::vector<Row>{{".jpg", 42, 3}, {".cfg", 3, 1}, {".bin", 0, 1}}));
}

TEST(ExtensionBreakdown, NoRowsGiveNull) {
    Tree none;
    int32_t count = 5;
    EXPECT_EQ(qd_extension_breakdown(none, nullptr, &count), nullptr);
    EXPECT_EQ(count, 0);

    Tree t;
    t.file(t.root(), "README", 10);
    t.file(t.root(), ".profile", 5);
    // Both names have a dot past the first byte, but they belong to directories and so make no
    // row.
    t.dir(t.dir(t.root(), "dir.d"), "sub.e");
    count = 5;
    EXPECT_EQ(qd_extension_breakdown(t, t.root(), &count), nullptr);
    EXPECT_EQ(count, 0);
}

TEST(ExtensionBreakdown, EqualTotalsComeInEitherOrderAndCountsDoNotRank) {
    Tree t;
    t.file(t.root(), "a.one", 10);
    t.file(t.root(), "b.many", 4);
    t.file(t.root(), "c.many", 6);
    t.file(t.root(), "d.big", 11);
    std::vector<Row> rows = breakdown(t, t.root());
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0], (Row{".big", 11, 1}));
    // Both remaining extensions total 10 (.many as 4 + 6) with different counts. Their order is
    // not promised, so they are compared as a set.
    std::set<Row> rest(rows.begin() + 1, rows.end());
    EXPECT_EQ(rest, (std::set<Row>{{".one", 10, 1}, {".many", 10, 2}}));
}

// Sums stop at UINT64_MAX. Without that, UINT64_MAX - 1 plus 5 would wrap round to 3, and three
// times 2^63 would end at 2^63. The first and last cases reach the limit exactly, with no
// overflow, and the one ending in 0 checks that a full total stays full.
TEST(ExtensionBreakdown, TotalsSaturateInsteadOfWrapping) {
    struct Case {
        std::vector<uint64_t> sizes;
        uint64_t total;
    };
    for (const Case& c : std::vector<Case>{
             {{UINT64_MAX - 1, 1}, UINT64_MAX},
             {{UINT64_MAX - 1, 5}, UINT64_MAX},
             {{TWO_63, TWO_63, TWO_63}, UINT64_MAX},
             {{UINT64_MAX, UINT64_MAX, 0}, UINT64_MAX},
             {{TWO_63, TWO_63 - 1}, UINT64_MAX},
         }) {
        Tree t;
        for (size_t i = 0; i < c.sizes.size(); i++) t.file(t.root(), cat({"f", std::to_string(i), ".big"}), c.sizes[i]);
        // The file count keeps rising after the total has reached its limit.
        EXPECT_EQ(breakdown(t, t.root()), (std::vector<Row>{{".big", c.total, c.sizes.size()}}));
    }
}

TEST(ExtensionBreakdown, ManyDistinctExtensionsShareBuckets) {
    // Far more extensions than buckets, so chains hold several nodes each.
    Tree t;
    std::map<std::string, Row> want;
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; i++) {
        std::string ext = cat({".", std::to_string(rng() % 9000)});
        uint64_t size = rng() % 1000;
        t.file(t.root(), cat({"f", std::to_string(i), ext}), size);
        // A new map entry is value-initialised, so total and count start from 0.
        Row& r = want[ext];
        r.ext = ext;
        r.total += size;
        r.count++;
    }
    std::vector<Row> rows = breakdown(t, t.root());
    ASSERT_EQ(rows.size(), want.size());
    for (size_t i = 0; i < rows.size(); i++) {
        // Looked up by extension because rows with equal totals may come in either order. An
        // extension that was never added would meet an empty Row here and fail.
        EXPECT_EQ(rows[i], want[rows[i].ext]);
        if (i > 0) {
            EXPECT_GE(rows[i - 1].total, rows[i].total);
        }
    }
}

// A signed ranking would read the two large totals as negative and put .small first.
TEST(ExtensionBreakdown, UnsignedTotals) {
    Tree t;
    t.file(t.root(), "a.small", 5);
    t.file(t.root(), "b.big", TWO_63 + 5);
    t.file(t.root(), "c.mid", TWO_63);
    EXPECT_EQ(breakdown(t, t.root()),
              (std::vector<Row>{{".big", TWO_63 + 5, 1}, {".mid", TWO_63, 1}, {".small", 5, 1}}));
}

TEST(ExtensionBreakdown, FreeAcceptsNullAndEmptyCounts) {
    // A positive count must not lead to reading rows through a null table.
    qd_extension_breakdown_free(nullptr, 5);
    qd_extension_breakdown_free(nullptr, 0);
    for (int32_t count : {0, -1}) {
        auto* rows = static_cast<qd_ext_info*>(malloc(sizeof(qd_ext_info)));
        rows[0] = qd_ext_info{nullptr, 0, 0};
        qd_extension_breakdown_free(rows, count);  // frees the array alone
    }
}

}  // namespace

// Selection and breakdown walk the tree without recursion: a chain far
// deeper than a small thread stack could recurse through is read in full.
TEST(TreeWalks, DeepChainsOnASmallStack) {
    Tree t;
    qd_entry* e = t.root();
    // Builds 50000 nested directories. Each one where i is a multiple of 1000 also gets a file of
    // size i, which makes 50 files from 0 to 49000.
    for (int i = 0; i < 50000; i++) {
        e = t.dir(e, "d");
        if (i % 1000 == 0) t.file(e, cat({"f", std::to_string(i), ".x"}), static_cast<uint64_t>(i));
    }
    t.file(e, "bottom.y", 7);
    // Carries the tree in and the results out, since a thread body takes a single pointer. The
    // main thread reads it only after the join, so it needs no lock.
    struct Out {
        Tree* t;
        std::vector<qd_entry*> top;
        std::vector<Row> rows;
    } out{&t, {}, {}};
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    // 256 KiB spread over 50000 levels is about 5 bytes a level, so a function that called itself
    // once per directory would overrun the stack.
    ASSERT_EQ(pthread_attr_setstacksize(&attr, 256 * 1024), 0);
    pthread_t thread;
    auto body = [](void* arg) -> void* {
        auto* o = static_cast<Out*>(arg);
        o->top = top(o->t->root(), 3);
        o->rows = breakdown(*o->t, o->t->root());
        // The sort runs on this thread too, so it has to cope with the same small stack.
        qd_sort_tree(o->t->root(), o->t->names(), QD_SORT_SIZE_DESC);
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, body, &out), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    ASSERT_EQ(out.top.size(), 3u);
    // The three largest are 49000, 48000 and 47000.
    EXPECT_EQ(out.top[0]->size, 49000u);
    EXPECT_EQ(out.top[2]->size, 47000u);
    uint64_t x_total = 0;
    // Adds up 0, 1000 and so on to 49000, which is 1,225,000.
    for (int i = 0; i < 50000; i += 1000) x_total += static_cast<uint64_t>(i);
    EXPECT_EQ(out.rows, (std::vector<Row>{{".x", x_total, 50}, {".y", 7, 1}}));
    // Sorted by size at every level: in each directory of the chain the file
    // (size i) comes before the subdirectory (size 0, never summed here).
    int levels = 0;
    // Counts steps down, not directories visited: the loop breaks at the deepest directory before
    // the increment, so the root plus 50000 nested directories gives 50000.
    for (const qd_entry* d = t.root(); d; levels++) {
        const qd_entry* next = nullptr;
        // Starts at the maximum so that the first child passes whatever its size.
        uint64_t previous = UINT64_MAX;
        for (const qd_entry* c = d->first_child; c; c = c->next_sibling) {
            EXPECT_LE(c->size, previous);
            previous = c->size;
            if (c->is_dir) next = c;
        }
        if (!next) break;
        d = next;
    }
    EXPECT_EQ(levels, 50000);
}

// ------------------------------------------- measures and linked inodes

namespace {

// A sparse image, a photo with three names in three folders, a small text;
// the photo's names are listed as the walk lists linked names.
struct LinkedTree {
    Tree t;
    qd_entry *img, *photo_b, *photo_a, *photo_c, *txt;
    LinkedTree() {
        // New children go to the head, so the root lists c, a, b, while the links below are
        // recorded as b, a, c. Neither order begins with a, so only a choice by path can settle on
        // photo_a.
        qd_entry* b = t.dir(t.root(), "b");
        qd_entry* a = t.dir(t.root(), "a");
        qd_entry* c = t.dir(t.root(), "c");
        img = t.file(a, "disk.img", 40'000'000);
        photo_b = t.file(b, "p.jpg", 90'000);
        photo_a = t.file(a, "p.jpg", 90'000);
        photo_c = t.file(c, "q.jpg", 90'000);
        txt = t.file(c, "n.txt", 10);
        // The image is 40,000,000 bytes long but takes 4096 on disk, so the two measures rank it
        // very differently against the photo.
        img->disk_usage = 4096;
        txt->disk_usage = 4096;
        qd_scan_result* r = t.result();
        for (qd_entry* p : {photo_b, photo_a, photo_c}) {
            p->disk_usage = 94'208;
            p->marks |= QD_MARK_HARD_LINK;
            // The three records differ only in the entry; the shared 7 and 42 make them names of
            // one inode.
            qd_link_name name{7, 42, p};
            // The reserve call takes the address of a void pointer, so the array goes through a
            // local one. It is stored back before the write below, because growing may have moved
            // it.
            void* items = r->links;
            EXPECT_TRUE(qd_array_reserve(&items, &r->link_cap, r->link_count + 1, sizeof(qd_link_name)));
            r->links = static_cast<qd_link_name*>(items);
            r->links[r->link_count++] = name;
        }
    }
};

// Meant for rules that select at least one file: a null array fails the test here, while top()
// accepts an empty selection.
std::vector<qd_entry*> largest(const qd_file_rule& rule, qd_entry* root, int32_t n) {
    int32_t count = -1;
    qd_entry** files = qd_largest_files(root, n, &rule, &count);
    EXPECT_NE(files, nullptr);
    std::vector<qd_entry*> out(files, files + count);
    free(files);
    return out;
}

// Checks the success flag on its own, whereas breakdown() turns a failed call into an empty table.
std::vector<Row> table(const qd_file_rule& rule, qd_entry* root) {
    qd_ext_info* rows = nullptr;
    int32_t count = -1;
    EXPECT_TRUE(qd_extension_table(root, &rule, &rows, &count));
    std::vector<Row> out;
    for (int32_t i = 0; i < count; i++) out.push_back({rows[i].ext, rows[i].total_size, rows[i].count});
    qd_extension_breakdown_free(rows, count);
    return out;
}

}  // namespace

// Each measure and each way of counting links: the documents' rule (every
// name, apparent) ranks the sparse image first and counts the photo three
// times; the views' rule counts the photo once, by its first path ("a/p.jpg").
TEST(FileRule, MeasureAndLinkedInodes) {
    LinkedTree lt;
    qd_scan_result* r = lt.t.result();
    qd_file_rule documents = qd_file_rule_documents(r);
    std::vector<qd_entry*> every_name = largest(documents, lt.t.root(), 4);
    ASSERT_EQ(every_name.size(), 4u);
    EXPECT_EQ(every_name[0], lt.img);
    // The three names tie at 90,000 bytes, so they are compared as a set. With n 4 the 10-byte
    // text is left out.
    EXPECT_EQ(std::set<qd_entry*>(every_name.begin() + 1, every_name.end()),
              (std::set<qd_entry*>{lt.photo_a, lt.photo_b, lt.photo_c}));
    EXPECT_EQ(table(documents, lt.t.root()),
              (std::vector<Row>{{".img", 40'000'000, 1}, {".jpg", 270'000, 3}, {".txt", 10, 1}}));

    qd_file_rule disk = qd_file_rule_views(r, QD_MEASURE_DISK);
    // By disk use the photo leads with 94,208 bytes, counted once, and the sparse image drops to
    // 4096. Asking for 10 gives just the three distinct files.
    EXPECT_EQ(largest(disk, lt.t.root(), 10), (std::vector<qd_entry*>{lt.photo_a, lt.img, lt.txt}));
    EXPECT_EQ(table(disk, lt.t.root()), (std::vector<Row>{{".jpg", 94'208, 1}, {".img", 4096, 1}, {".txt", 4096, 1}}));

    qd_file_rule apparent = qd_file_rule_views(r, QD_MEASURE_APPARENT);
    EXPECT_EQ(largest(apparent, lt.t.root(), 2), (std::vector<qd_entry*>{lt.img, lt.photo_a}));
    // The photo adds 90,000 once here, against 270,000 under the documents' rule.
    EXPECT_EQ(table(apparent, lt.t.root())[1], (Row{".jpg", 90'000, 1}));
}

// Within a subtree an inode counts once among the names that lie in it, and
// a name a view leaves out hands the inode to the next one.
TEST(FileRule, OnceWithinTheSubtreeAndAfterSkips) {
    LinkedTree lt;
    qd_file_rule disk = qd_file_rule_views(lt.t.result(), QD_MEASURE_DISK);
    qd_entry* c = lt.photo_c->parent;
    // The names in a and b lie outside this subtree, so photo_c stands for the inode here even
    // though a/p.jpg comes first in the whole tree.
    EXPECT_EQ(largest(disk, c, 5), (std::vector<qd_entry*>{lt.photo_c, lt.txt}));
    // Compares the entry with the context pointer, so exactly one name is left out, not each name
    // of its inode.
    disk.skip = [](const qd_entry* e, void* ctx) { return e == ctx; };
    disk.skip_ctx = lt.photo_a;
    // With a/p.jpg left out, the next path in order is b/p.jpg, ahead of c/q.jpg, and the photo
    // still counts once with its full disk use.
    EXPECT_EQ(largest(disk, lt.t.root(), 5), (std::vector<qd_entry*>{lt.photo_b, lt.img, lt.txt}));
    EXPECT_EQ(table(disk, lt.t.root())[0], (Row{".jpg", 94'208, 1}));
}
