// The entry tree: linking, naming, summing and path building.
#include "engine/tree.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Hand-builds small entry trees inside a scan result and checks the links, names, totals and paths
// that the tree functions derive from them. Each Tree owns one result: entries come from its entry
// arena, name bytes from its name arena, and the destructor gives both up with the result, so no
// test frees a single entry. A test adds entries from the root down, then calls the function under
// test. Totals exist only after qd_tree_accumulate_sizes has run, and names and paths must be read
// with the same name arena they were stored in.
struct Tree {
    qd_scan_result* result = qd_scan_result_create();
    ~Tree() { qd_scan_result_free(result); }

    // A null parent leaves the entry unlinked, which is how the tests make roots. The check on the
    // new entry is an EXPECT because a fatal gtest assertion cannot be used in a function that
    // returns a value.
    qd_entry* add(qd_entry* parent, const std::string& name, bool is_dir, uint64_t size = 0) {
        qd_entry* e = qd_tree_new_entry(result->entry_arena);
        EXPECT_NE(e, nullptr);
        e->is_dir = is_dir ? 1 : 0;
        e->size = size;
        qd_tree_set_name(e, result->name_arena, name.data(), static_cast<int32_t>(name.size()));
        if (parent) qd_tree_add_child(parent, e);
        return e;
    }
    qd_entry* dir(qd_entry* parent, const std::string& name) { return add(parent, name, true); }
    qd_entry* file(qd_entry* parent, const std::string& name, uint64_t size) { return add(parent, name, false, size); }

    std::string name(const qd_entry* e) const { return qd_tree_get_name(e, result->name_arena); }
    // The buffer gets at least one byte, so data() has storage behind it even for a size of zero
    // or less, while the size itself is passed on unchanged. The result is copied into the
    // returned string before the buffer goes away.
    std::string path(const qd_entry* e, int32_t size = 4096) const {
        std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 1, '#');
        return qd_tree_get_path(e, result->name_arena, buf.data(), size);
    }
};

// Follows the sibling links as they stand, so the names come out in list order, the reverse of the
// order in which they were added.
std::vector<std::string> child_names(const Tree& t, const qd_entry* dir) {
    std::vector<std::string> names;
    for (const qd_entry* c = dir->first_child; c; c = c->next_sibling) names.push_back(t.name(c));
    return names;
}

}  // namespace

TEST(Tree, NewEntryIsZeroed) {
    Tree t;
    ASSERT_NE(t.result, nullptr);
    // Dirty the arena first, so zeroing is not the allocator's doing.
    auto* junk = static_cast<unsigned char*>(qd_arena_alloc(t.result->entry_arena, 64));
    memset(junk, 0xAB, 64);
    // After the reset the arena hands its memory out anew, so the entry made next lies on the 0xAB
    // bytes. A field left unset would then show up as a value other than zero.
    qd_arena_reset(t.result->entry_arena);
    qd_entry* e = qd_tree_new_entry(t.result->entry_arena);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->parent, nullptr);
    EXPECT_EQ(e->first_child, nullptr);
    EXPECT_EQ(e->next_sibling, nullptr);
    EXPECT_EQ(e->size, 0u);
    EXPECT_EQ(e->file_count, 0u);
    EXPECT_EQ(e->dir_count, 0u);
    EXPECT_EQ(e->name_offset, 0u);
    EXPECT_EQ(e->name_len, 0u);
    EXPECT_EQ(e->is_dir, 0u);
    EXPECT_EQ(e->depth, 0u);
    EXPECT_EQ(t.name(e), "");
    // Entries lie back to back.
    qd_entry* next = qd_tree_new_entry(t.result->entry_arena);
    // The distance equals the size of one entry, so the arena puts neither header nor padding
    // between two of them.
    EXPECT_EQ(reinterpret_cast<char*>(next) - reinterpret_cast<char*>(e), static_cast<long>(sizeof(qd_entry)));
}

TEST(Tree, ChildrenListNewestFirst) {
    Tree t;
    qd_entry* root = t.dir(nullptr, "/r");
    qd_entry* first = t.dir(root, "first");
    t.file(root, "second", 1);
    t.file(root, "third", 2);
    EXPECT_EQ(child_names(t, root), (std::vector<std::string>{"third", "second", "first"}));
    EXPECT_EQ(qd_tree_child_count(root), 3);
    EXPECT_EQ(qd_tree_child_count(first), 0);
    for (const qd_entry* c = root->first_child; c; c = c->next_sibling) EXPECT_EQ(c->parent, root);
    // Linking a subtree keeps its own children.
    qd_entry* other = t.dir(nullptr, "other");
    t.file(first, "inner", 1);
    // Linking rewrites the parent of the moved entry, while its own first_child has to survive:
    // "inner" is still found below it.
    qd_tree_add_child(other, first);
    EXPECT_EQ(first->parent, other);
    EXPECT_EQ(child_names(t, first), (std::vector<std::string>{"inner"}));
}

TEST(Tree, NamesKeepTheirBytesAndLowSixteenBitsOfTheLength) {
    Tree t;
    qd_entry* e = qd_tree_new_entry(t.result->entry_arena);
    // Six bytes, among them a control byte and two that are not valid UTF-8. Names are stored by
    // length and come back byte for byte, with no conversion.
    const std::string odd("a\x01\xfe\xff z");
    qd_tree_set_name(e, t.result->name_arena, odd.data(), static_cast<int32_t>(odd.size()));
    EXPECT_EQ(t.name(e), odd);
    EXPECT_EQ(e->name_len, odd.size());

    // 65536 + 3: only the low 16 bits count, so three bytes are stored.
    std::string huge(65539, 'h');
    qd_entry* h = qd_tree_new_entry(t.result->entry_arena);
    qd_tree_set_name(h, t.result->name_arena, huge.data(), 65539);
    EXPECT_EQ(h->name_len, 3u);
    EXPECT_EQ(t.name(h), "hhh");

    // 65535 is the largest length that 16 bits hold, so this name is kept whole.
    std::string longest(65535, 'l');
    qd_entry* l = qd_tree_new_entry(t.result->entry_arena);
    qd_tree_set_name(l, t.result->name_arena, longest.data(), 65535);
    EXPECT_EQ(t.name(l), longest);
}

TEST(Tree, UnnamedOrUnstoredNameReadsEmpty) {
    Tree t;
    qd_entry* e = qd_tree_new_entry(t.result->entry_arena);
    EXPECT_EQ(t.name(e), "");
    qd_entry* failed = qd_tree_new_entry(t.result->entry_arena);
    // The offset alone marks the name as missing. The length of 5 stays set, so a reader that
    // trusted name_len would go for bytes that were never stored.
    failed->name_offset = 0xFFFFFFFFu;  // what a failed store leaves
    failed->name_len = 5;
    EXPECT_EQ(t.name(failed), "");
    qd_entry* beyond = qd_tree_new_entry(t.result->entry_arena);
    beyond->name_offset = 4096;  // past everything stored
    beyond->name_len = 3;
    EXPECT_STREQ(qd_tree_get_name(beyond, t.result->name_arena), "");
}

TEST(Tree, NameStoreFailurePastFourGiBLeavesAnEmptyName) {
    Tree t;
    qd_arena* names = t.result->name_arena;
    // Pretend the first 4 GiB of names are taken (nothing reads those bytes).
    names->head->capacity = names->head->used = uint64_t{1} << 32;
    qd_entry* e = qd_tree_new_entry(t.result->entry_arena);
    qd_tree_set_name(e, names, "late", 4);
    EXPECT_EQ(e->name_offset, 0xFFFFFFFFu);
    // The length is recorded even though the store failed, so name_len is no sign that a name
    // exists.
    EXPECT_EQ(e->name_len, 4u);
    EXPECT_EQ(t.name(e), "");
}

TEST(Tree, AccumulateSizes) {
    Tree t;
    // A file keeps its size.
    qd_entry* lone = t.file(nullptr, "f", 77);
    // Stale counts must be overwritten, not added to: a file ends up counting itself once and no
    // directories.
    lone->file_count = 9;
    lone->dir_count = 9;
    qd_tree_accumulate_sizes(lone);
    EXPECT_EQ(lone->size, 77u);
    EXPECT_EQ(lone->file_count, 1u);
    EXPECT_EQ(lone->dir_count, 0u);

    // An empty directory loses whatever size was recorded for it.
    qd_entry* empty = t.dir(nullptr, "e");
    empty->size = 4096;
    qd_tree_accumulate_sizes(empty);
    EXPECT_EQ(empty->size, 0u);
    EXPECT_EQ(empty->file_count, 0u);
    EXPECT_EQ(empty->dir_count, 0u);

    qd_entry* outer = t.dir(nullptr, "o");
    // A directory counts those below it but not itself, so outer reports one and inner none. The
    // 4096 recorded for inner must not reach the parent's total.
    t.dir(outer, "inner")->size = 4096;
    qd_tree_accumulate_sizes(outer);
    EXPECT_EQ(outer->size, 0u);
    EXPECT_EQ(outer->file_count, 0u);
    EXPECT_EQ(outer->dir_count, 1u);

    qd_entry* root = t.dir(nullptr, "/r");
    root->size = 4096;
    t.file(root, "a", 10);
    t.file(root, "b", 20);
    qd_entry* sub = t.dir(root, "sub");
    sub->size = 4096;
    t.file(sub, "c", 5);
    qd_tree_accumulate_sizes(root);
    // 10 + 20 + 5 = 35. The 4096 set on root and on sub is replaced by the sum of their children;
    // if it were kept, root would show 8227.
    EXPECT_EQ(root->size, 35u);
    EXPECT_EQ(root->file_count, 3u);
    EXPECT_EQ(root->dir_count, 1u);
    EXPECT_EQ(sub->size, 5u);
    EXPECT_EQ(sub->file_count, 1u);
    EXPECT_EQ(sub->dir_count, 0u);

    // Deeper nesting counts every directory below, and a file below a file
    // (which the walker never makes) still gets its own counts.
    qd_entry* top = t.dir(nullptr, "top");
    qd_entry* d1 = t.dir(top, "d1");
    qd_entry* d2 = t.dir(d1, "d2");
    t.dir(d2, "d3");
    t.dir(d1, "d2b");
    qd_entry* odd = t.file(d2, "odd", 3);
    t.file(odd, "below", 100);
    qd_tree_accumulate_sizes(top);
    // The four are d1, d2, d3 and d2b. The size stays 3 because a file passes up only its own size
    // and a count of one, so the 100 bytes of "below" stop at "odd".
    EXPECT_EQ(top->dir_count, 4u);
    EXPECT_EQ(top->file_count, 1u);
    EXPECT_EQ(top->size, 3u);
    EXPECT_EQ(odd->file_count, 1u);
    EXPECT_EQ(odd->first_child->file_count, 1u);

    // A null root is accepted and does nothing.
    qd_tree_accumulate_sizes(nullptr);
}

TEST(Tree, PathsJoinNamesFromTheRoot) {
    struct Case {
        const char* root;
        const char* expected;
    };
    // A separator goes in only when the path so far is neither empty nor already ends in a slash.
    // So "/" gives "/etc" and not "//etc", and an empty root gives the relative "etc".
    for (Case c : {Case{"/", "/etc"}, Case{"/data", "/data/etc"}, Case{"/data/", "/data/etc"}, Case{"", "etc"},
                   Case{"rel", "rel/etc"}}) {
        Tree t;
        qd_entry* root = t.dir(nullptr, c.root);
        qd_entry* etc = t.dir(root, "etc");
        EXPECT_EQ(t.path(etc), c.expected) << c.root;
        EXPECT_EQ(t.path(root), c.root);
    }
    Tree t;
    qd_entry* root = t.dir(nullptr, "/");
    qd_entry* a = t.dir(root, "a");
    // The separator before the empty name makes "/a/". The leaf then finds a slash at the end and
    // adds none of its own.
    qd_entry* unnamed = t.dir(a, "");
    qd_entry* leaf = t.file(unnamed, "leaf", 1);
    EXPECT_EQ(t.path(leaf), "/a/leaf");  // an empty name adds one separator only
    EXPECT_EQ(t.path(unnamed), "/a/");
}

TEST(Tree, PathsAreCutToTheBuffer) {
    Tree t;
    qd_entry* root = t.dir(nullptr, "/a");
    qd_entry* b = t.file(root, "b", 1);
    struct Case {
        int32_t size;
        const char* expected;
    };
    // The size includes the terminator: "/a/b" needs 5 bytes, 4 leave room for "/a/", and 1 holds
    // only the empty string. The start of the path is kept and the end is lost.
    for (Case c : {Case{64, "/a/b"}, Case{5, "/a/b"}, Case{4, "/a/"}, Case{3, "/a"}, Case{2, "/"}, Case{1, ""}}) {
        // The eight spare bytes keep their '#' unless something writes beyond the size that was
        // passed.
        std::vector<char> buf(static_cast<size_t>(c.size) + 8, '#');
        char* out = qd_tree_get_path(b, t.result->name_arena, buf.data(), c.size);
        EXPECT_EQ(out, buf.data());
        EXPECT_STREQ(out, c.expected) << c.size;
        // Nothing is written past the buffer.
        for (size_t i = static_cast<size_t>(c.size); i < buf.size(); i++) ASSERT_EQ(buf[i], '#') << c.size;
    }
    // With no room even for a terminator the buffer must stay untouched, so a caller cannot count
    // on a terminated string here. The pointer still comes back, for a null entry too.
    for (int32_t size : {0, -1}) {
        char buf[4] = {'#', '#', '#', '#'};
        EXPECT_EQ(qd_tree_get_path(b, t.result->name_arena, buf, size), buf);
        EXPECT_EQ(std::string(buf, 4), "####") << size;
        EXPECT_EQ(qd_tree_get_path(nullptr, t.result->name_arena, buf, size), buf);
        EXPECT_EQ(std::string(buf, 4), "####") << size;
    }
    for (int32_t size : {1, 2, 100}) {
        std::vector<char> buf(static_cast<size_t>(size), '#');
        EXPECT_STREQ(qd_tree_get_path(nullptr, t.result->name_arena, buf.data(), size), "") << size;
    }
}

TEST(Tree, PathOfADeepChainIsCutAtTheBufferEnd) {
    Tree t;
    qd_entry* e = t.dir(nullptr, "/root");
    std::string expected = "/root";
    for (int i = 0; i < 3000; i++) {
        e = t.dir(e, "d");
        expected += "/d";
    }
    EXPECT_EQ(t.path(e, 100000), expected);
    // The whole path is 5 + 3000 * 2 = 6005 bytes, so a 4096-byte buffer holds its first 4095 and
    // the terminator.
    EXPECT_EQ(t.path(e, 4096), expected.substr(0, 4095));
    EXPECT_EQ(t.path(e, 512), expected.substr(0, 511));
}

TEST(Tree, FullPathsAreWrittenWholeIntoOneGrowingBuffer) {
    struct Case {
        const char* root;
        const char* expected;
    };
    // One buffer and its capacity serve all the calls below, across different trees. The function
    // allocates and grows it, and the caller frees it once at the end.
    char* buf = nullptr;
    size_t cap = 0;
    for (Case c : {Case{"/", "/etc"}, Case{"/data", "/data/etc"}, Case{"/data/", "/data/etc"}, Case{"", "etc"},
                   Case{"rel", "rel/etc"}}) {
        Tree t;
        qd_entry* etc = t.dir(t.dir(nullptr, c.root), "etc");
        const char* out = qd_tree_get_full_path(etc, t.result->name_arena, &buf, &cap);
        ASSERT_NE(out, nullptr) << c.root;
        EXPECT_EQ(out, buf);
        EXPECT_STREQ(out, c.expected) << c.root;
        EXPECT_GT(cap, strlen(c.expected));
    }
    // Far past any fixed buffer: 3000 levels below a root, over 6000 bytes;
    // an empty name on the way adds one separator only.
    Tree t;
    qd_entry* e = t.dir(nullptr, "/root");
    for (int i = 0; i < 3000; i++) e = t.dir(e, i == 1500 ? "" : "d");
    qd_entry* leaf = t.file(e, "leaf", 1);
    std::string expected = "/root";
    for (int i = 0; i < 1500; i++) expected += "/d";
    // Covers levels 1500 and 1501 together: the empty name adds the slash and the "d" after it
    // adds no second one. The whole path comes to 6008 bytes.
    expected += "/d";
    for (int i = 1502; i < 3000; i++) expected += "/d";
    expected += "/leaf";
    ASSERT_NE(qd_tree_get_full_path(leaf, t.result->name_arena, &buf, &cap), nullptr);
    // Comparing inside EXPECT_TRUE keeps a failure from printing both long paths; only their
    // lengths are shown.
    EXPECT_TRUE(std::string(buf) == expected) << strlen(buf) << " bytes, not " << expected.size();
    EXPECT_TRUE(std::string(buf) == t.path(leaf, 100000));
    // A shorter path reuses the buffer as it is.
    char* before = buf;
    size_t cap_before = cap;
    ASSERT_NE(qd_tree_get_full_path(leaf->parent->parent, t.result->name_arena, &buf, &cap), nullptr);
    // Two levels above the leaf the path lacks "/d/leaf", which is 7 bytes.
    EXPECT_TRUE(std::string(buf) == expected.substr(0, expected.size() - 7));
    EXPECT_EQ(buf, before);
    EXPECT_EQ(cap, cap_before);
    // A null entry yields null here, unlike qd_tree_get_path, and leaves the caller's buffer in
    // place, so it must still be freed.
    EXPECT_EQ(qd_tree_get_full_path(nullptr, t.result->name_arena, &buf, &cap), nullptr);
    EXPECT_EQ(buf, before);
    free(buf);
}

TEST(Tree, ResultRecordStartsEmpty) {
    qd_scan_result* r = qd_scan_result_create();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->root, nullptr);
    EXPECT_EQ(r->total_size, 0u);
    EXPECT_EQ(r->total_files, 0u);
    EXPECT_EQ(r->total_dirs, 0u);
    EXPECT_EQ(r->scan_time_ms, 0.0);
    ASSERT_NE(r->entry_arena, nullptr);
    ASSERT_NE(r->name_arena, nullptr);
    // The two arenas grow by different settings, so swapping them at creation would show here if
    // the two constants differ.
    EXPECT_EQ(r->entry_arena->chunk_size, QD_ENTRY_CHUNK_SIZE);
    EXPECT_EQ(r->name_arena->chunk_size, QD_NAME_CHUNK_SIZE);
    qd_scan_result_free(r);
    qd_scan_result_free(nullptr);
}
