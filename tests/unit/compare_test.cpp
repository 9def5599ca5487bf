// The comparison of two trees: matching by path, the deleted placeholders,
// each entry's change in both measures, and the changes document naming
// causes rather than their ancestors.
//
// GCC 12 reports std::string concatenation of short literals as overlapping
// copies at -O3 (a false positive).
#pragma GCC diagnostic ignored "-Wrestrict"

#include "formats/compare.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/usage.hpp"
#include "fixture.hpp"
#include "formats/ncdu_import.hpp"

namespace {

// A finished scan made from text instead of a disk: the body is wrapped in the array and header of
// an ncdu export, imported from memory, then passed to qd_usage_finish. It owns the result, and
// the tests free each comparison before their trees go out of scope.
struct Tree {
    // Initialised before the constructor's body runs, so the import there already has a result to
    // fill.
    qd_scan_result* result = qd_scan_result_create();
    explicit Tree(const std::string& body) {
        std::string text = "[1,2,{}," + body + "]";
        qd_import_error err = {};
        // Not fatal, since GoogleTest's ASSERT macros cannot be used in a constructor.
        EXPECT_TRUE(qd_import_ncdu_memory(result, nullptr, text.data(), text.size(), 0, nullptr, &err)) << err.what;
        EXPECT_TRUE(qd_usage_finish(result));
    }
    ~Tree() { qd_scan_result_free(result); }
    // The path is relative to the root and leaves out its name: "keep/g" finds /new/keep/g, and ""
    // finds the root itself. An entry that is not in the tree gives null.
    const qd_entry* at(const std::string& rel) const { return qdt::find_entry(result, rel); }
};

// One file as an ncdu record, with its apparent and disk sizes. The name goes into the JSON
// unescaped, so it must hold no quote or backslash.
std::string file(const std::string& name, uint64_t apparent, uint64_t disk) {
    return "{\"name\":\"" + name + "\",\"asize\":" + std::to_string(apparent) + ",\"dsize\":" + std::to_string(disk) +
           "}";
}

// A directory in ncdu's form: an array whose first element is its own record, followed by its
// children, which the caller joins with commas. No apparent size is written for the directory
// itself, so the apparent totals in these tests are sums over files alone.
std::string dir(const std::string& name, uint64_t own_disk, const std::string& children) {
    return "[{\"name\":\"" + name + "\",\"dsize\":" + std::to_string(own_disk) + "}" +
           (children.empty() ? "" : "," + children) + "]";
}

// Old: a(100), gone/{x(10), y(20)}, keep/{f(5)}, kind (a file).
// New: a(150), keep/{f(5), g(7)} with its own blocks doubled, fresh/{z(3)}, kind/ (a directory).
const std::string OLD =
    dir("/old", 4096,
        file("a", 100, 4096) + "," + dir("gone", 4096, file("x", 10, 4096) + "," + file("y", 20, 4096)) + "," +
            dir("keep", 4096, file("f", 5, 4096)) + "," + file("kind", 1, 4096));
// Apparent sizes go from 136 (100 + 10 + 20 + 5 + 1) to 165 (150 + 5 + 7 + 3). Disk usage goes
// from 8 blocks of 4096 to 9: the root and a take one each, keep four, fresh two and kind one. The
// roots have different names, and the entries below them are matched all the same.
const std::string NEW =
    dir("/new", 4096,
        file("a", 150, 4096) + "," + dir("keep", 8192, file("f", 5, 4096) + "," + file("g", 7, 4096)) + "," +
            dir("fresh", 4096, file("z", 3, 4096)) + "," + dir("kind", 4096, ""));

// Disk and apparent size are judged apart: a grows by 50 bytes yet still fills one block, so it is
// GROWN in one measure and NONE in the other. kind turns from a file of 1 byte into an empty
// directory and still counts as the same entry, shrunk by 1. For keep, 4096 comes from its own
// blocks and 4096 from g.
TEST(Compare, EachEntrysChangeInBothMeasures) {
    Tree old_tree(OLD), new_tree(NEW);
    qd_compare* cmp = qd_compare_build(old_tree.result, new_tree.result);
    ASSERT_NE(cmp, nullptr);
    struct Case {
        const char* path;
        int32_t measure;
        int32_t status;
        int64_t delta;
        uint64_t old_size;
    } cases[] = {
        {"a", QD_MEASURE_APPARENT, QD_CHANGE_GROWN, 50, 100},
        {"a", QD_MEASURE_DISK, QD_CHANGE_NONE, 0, 4096},
        {"gone", QD_MEASURE_APPARENT, QD_CHANGE_DELETED, -30, 30},
        {"gone", QD_MEASURE_DISK, QD_CHANGE_DELETED, -3 * 4096, 3 * 4096},
        {"keep", QD_MEASURE_APPARENT, QD_CHANGE_GROWN, 7, 5},
        {"keep", QD_MEASURE_DISK, QD_CHANGE_GROWN, 4096 + 4096, 2 * 4096},
        {"keep/f", QD_MEASURE_APPARENT, QD_CHANGE_NONE, 0, 5},
        {"keep/g", QD_MEASURE_APPARENT, QD_CHANGE_NEW, 7, 0},
        {"fresh", QD_MEASURE_DISK, QD_CHANGE_NEW, 2 * 4096, 0},
        {"fresh/z", QD_MEASURE_APPARENT, QD_CHANGE_NEW, 3, 0},
        {"kind", QD_MEASURE_APPARENT, QD_CHANGE_SHRUNK, -1, 1},
        {"", QD_MEASURE_APPARENT, QD_CHANGE_GROWN, 165 - 136, 136},
    };
    for (const Case& c : cases) {
        // Deleted entries are looked up in the new tree as well, because building the comparison
        // puts a placeholder for them there. This must happen before the placeholders are
        // unlinked.
        const qd_entry* e = new_tree.at(c.path);
        ASSERT_NE(e, nullptr) << c.path;
        // No row expects 99, so a row expecting 0 also proves that the call wrote the delta.
        int64_t delta = 99;
        EXPECT_EQ(qd_compare_change(cmp, e, c.measure, &delta), c.status) << c.path << " " << c.measure;
        EXPECT_EQ(delta, c.delta) << c.path << " " << c.measure;
        EXPECT_EQ(qd_compare_old_size(cmp, e, c.measure), c.old_size) << c.path << " " << c.measure;
    }
    // The placeholder of the deleted directory is empty and counted nowhere.
    const qd_entry* gone = new_tree.at("gone");
    EXPECT_TRUE(gone->is_dir);
    // The old children x and y get no placeholders of their own; the one for gone stands for them
    // all.
    EXPECT_EQ(gone->first_child, nullptr);
    EXPECT_EQ(gone->size, 0u);
    EXPECT_EQ(gone->disk_usage, 0u);
    // 150 + 5 + 7 + 3: the placeholder has added nothing to the new total.
    EXPECT_EQ(new_tree.result->root->size, 165u);
    EXPECT_EQ(qd_compare_total_delta(cmp, QD_MEASURE_APPARENT), 165 - 136);
    EXPECT_EQ(qd_compare_total_delta(cmp, QD_MEASURE_DISK), 9 * 4096 - 8 * 4096);

    // Unlinked, the placeholder leaves the tree but keeps its record.
    qd_compare_unlink_deleted(cmp);
    EXPECT_EQ(new_tree.at("gone"), nullptr);
    int64_t delta = 0;
    // The path lookup no longer reaches the placeholder, so the check uses the pointer taken
    // before the unlinking.
    EXPECT_EQ(qd_compare_change(cmp, gone, QD_MEASURE_APPARENT, &delta), QD_CHANGE_DELETED);
    qd_compare_free(cmp);
}

// The deleted entries are unlinked first, and gone is listed even so. Lines come by size of
// change, whatever its sign: 50, -30, 7, 3, -1. A deleted or new directory is one line, so gone/x
// and fresh/z do not appear, and keep is left out in apparent size because g explains all of its 7
// bytes.
TEST(Compare, ChangesNameCausesNotAncestors) {
    Tree old_tree(OLD), new_tree(NEW);
    qd_compare* cmp = qd_compare_build(old_tree.result, new_tree.result);
    ASSERT_NE(cmp, nullptr);
    qd_compare_unlink_deleted(cmp);
    char* apparent = qd_compare_changes_json(cmp, "old.json", "/new", QD_MEASURE_APPARENT, 10);
    ASSERT_NE(apparent, nullptr);
    EXPECT_STREQ(apparent,
                 "{\"old\":\"old.json\",\"new\":\"/new\",\"total_delta\":29,\"changes\":["
                 "{\"path\":\"/new/a\",\"old\":100,\"new\":150,\"delta\":50,\"status\":\"grown\"},"
                 "{\"path\":\"/new/gone\",\"old\":30,\"new\":0,\"delta\":-30,\"status\":\"deleted\"},"
                 "{\"path\":\"/new/keep/g\",\"old\":0,\"new\":7,\"delta\":7,\"status\":\"new\"},"
                 "{\"path\":\"/new/fresh\",\"old\":0,\"new\":3,\"delta\":3,\"status\":\"new\"},"
                 "{\"path\":\"/new/kind\",\"old\":1,\"new\":0,\"delta\":-1,\"status\":\"shrunk\"}]}");
    free(apparent);
    // In disk usage, keep's own blocks grew: that part is keep's own line;
    // equal deltas come in path order; the list is cut at n.
    char* disk = qd_compare_changes_json(cmp, "old.json", "/new", QD_MEASURE_DISK, 4);
    ASSERT_NE(disk, nullptr);
    // keep went from 8192 to 16384, but its line says 4096: g has a line for the other 4096, so a
    // delta need not equal new minus old. The four deltas, -12288 + 8192 + 4096 + 4096, add up to
    // the total of 4096.
    EXPECT_STREQ(disk,
                 "{\"old\":\"old.json\",\"new\":\"/new\",\"total_delta\":4096,\"changes\":["
                 "{\"path\":\"/new/gone\",\"old\":12288,\"new\":0,\"delta\":-12288,\"status\":\"deleted\"},"
                 "{\"path\":\"/new/fresh\",\"old\":0,\"new\":8192,\"delta\":8192,\"status\":\"new\"},"
                 "{\"path\":\"/new/keep\",\"old\":8192,\"new\":16384,\"delta\":4096,\"status\":\"grown\"},"
                 "{\"path\":\"/new/keep/g\",\"old\":0,\"new\":4096,\"delta\":4096,\"status\":\"new\"}]}");
    free(disk);
    // A limit of 0 empties the list but leaves the total as it is.
    char* none = qd_compare_changes_json(cmp, "o", "n", QD_MEASURE_DISK, 0);
    EXPECT_STREQ(none, "{\"old\":\"o\",\"new\":\"n\",\"total_delta\":4096,\"changes\":[]}");
    free(none);
    qd_compare_free(cmp);
}

// Two trees built separately from the same text, so entries are matched by path and not by being
// the same object.
TEST(Compare, IdenticalTreesHaveNoChanges) {
    Tree a(OLD), b(OLD);
    qd_compare* cmp = qd_compare_build(a.result, b.result);
    ASSERT_NE(cmp, nullptr);
    char* text = qd_compare_changes_json(cmp, "x", "y", QD_MEASURE_DISK, 100);
    EXPECT_STREQ(text, "{\"old\":\"x\",\"new\":\"y\",\"total_delta\":0,\"changes\":[]}");
    free(text);
    // Starts at 1 so that the 0 expected below has to come from the call.
    int64_t delta = 1;
    EXPECT_EQ(qd_compare_change(cmp, b.at("gone/x"), QD_MEASURE_DISK, &delta), QD_CHANGE_NONE);
    EXPECT_EQ(delta, 0);
    qd_compare_free(cmp);
}

TEST(Compare, MatchesWhateverOrderTheScansListed) {
    // The same change seen in three listings of the new tree: the old order,
    // reversed, and shuffled with many siblings, so matching must fall back
    // from pairing in order to sorting.
    std::string many_old, many_new_fwd, many_new_rev;
    std::vector<std::string> files;
    // Sizes are 10 + i, which makes each file's size its own: f7 has 17 bytes and f20 has 30, the
    // old sizes in the expected text.
    for (int i = 0; i < 40; i++) files.push_back(file("f" + std::to_string(i), 10 + i, 4096));
    for (size_t i = 0; i < files.size(); i++) many_old += (i ? "," : "") + files[i];
    // New: f7 gone, f20 grown, g added in the middle.
    std::vector<std::string> changed;
    // One file is dropped and one added, so the new listing again has 40 entries, but those from
    // f8 to f30 sit one place earlier than before.
    for (int i = 0; i < 40; i++) {
        if (i == 7) continue;
        changed.push_back(file("f" + std::to_string(i), i == 20 ? 1000 : 10 + i, 4096));
        if (i == 30) changed.push_back(file("g", 5, 4096));
    }
    for (size_t i = 0; i < changed.size(); i++) many_new_fwd += (i ? "," : "") + changed[i];
    // Counting down with i-- > 0 tests before it subtracts, so the unsigned index stops after 0.
    // The comma follows each entry but the last one written, which is entry 0.
    for (size_t i = changed.size(); i-- > 0;) many_new_rev += changed[i] + (i ? "," : "");
    std::string shuffled;
    // Steps of 7 through 40 entries visit each exactly once (0, 7, 14, 21, 28, 35, 2 and so on),
    // because 7 and 40 share no factor. With a count divisible by 7, some entries would repeat and
    // others be lost.
    for (size_t k = 0; k < changed.size(); k++) shuffled += (k ? "," : "") + changed[(k * 7) % changed.size()];
    Tree old_tree(dir("/r", 0, many_old));
    // The total is 970 - 17 + 5 = 958. The paths begin with the tree's root name, /r; "o" and "n"
    // are only labels in the document.
    const char* want =
        "{\"old\":\"o\",\"new\":\"n\",\"total_delta\":958,\"changes\":["
        "{\"path\":\"/r/f20\",\"old\":30,\"new\":1000,\"delta\":970,\"status\":\"grown\"},"
        "{\"path\":\"/r/f7\",\"old\":17,\"new\":0,\"delta\":-17,\"status\":\"deleted\"},"
        "{\"path\":\"/r/g\",\"old\":0,\"new\":5,\"delta\":5,\"status\":\"new\"}]}";
    for (const std::string& body : {many_new_fwd, many_new_rev, shuffled}) {
        // A fresh new tree each round, because building a comparison adds placeholders to it. The
        // old tree serves all three rounds.
        Tree new_tree(dir("/r", 0, body));
        qd_compare* cmp = qd_compare_build(old_tree.result, new_tree.result);
        ASSERT_NE(cmp, nullptr);
        char* text = qd_compare_changes_json(cmp, "o", "n", QD_MEASURE_APPARENT, 10);
        EXPECT_STREQ(text, want);
        free(text);
        int64_t delta = 0;
        // f39 comes after the removed and the added file, so it pairs up only if matching recovers
        // from both.
        EXPECT_EQ(qd_compare_change(cmp, new_tree.at("f39"), QD_MEASURE_APPARENT, &delta), QD_CHANGE_NONE);
        qd_compare_free(cmp);
    }
}

}  // namespace

namespace {

// Like file(), with an inode number and a link count of 2; entries given the same number are names
// of one inode.
std::string linked(const std::string& name, uint64_t apparent, uint64_t disk, uint64_t ino) {
    return "{\"name\":\"" + name + "\",\"asize\":" + std::to_string(apparent) + ",\"dsize\":" + std::to_string(disk) +
           ",\"ino\":" + std::to_string(ino) + ",\"nlink\":2}";
}

}  // namespace

// Names of one inode in several folders: each folder's change counts it, the
// folder holding them all counts it once, and that is no change of its own.
// The leftover of no directory subtracts the inode a second time.
TEST(Compare, SharedInodesAreNotSubtractedTwice) {
    const std::string before = dir("/r", 4096, dir("a", 4096, "") + "," + dir("b", 4096, ""));
    const struct {
        const char* what;
        std::string after;
        // The inode's blocks once, however many lines below name it. In the first row two lines of
        // 1048576 stand against a total of 1048576.
        int64_t total_disk;
        std::string changes_disk;
    } cases[] = {
        {"a new file linked from two folders",
         dir("/r", 4096,
             dir("a", 4096, linked("f", 1048576, 1048576, 7)) + "," + dir("b", 4096, linked("g", 1048576, 1048576, 7))),
         1048576,
         "{\"path\":\"/r/a/f\",\"old\":0,\"new\":1048576,\"delta\":1048576,\"status\":\"new\"},"
         "{\"path\":\"/r/b/g\",\"old\":0,\"new\":1048576,\"delta\":1048576,\"status\":\"new\"}"},
        {"two names in one folder",
         dir("/r", 4096,
             dir("a", 4096, linked("f", 1000, 4096, 7) + "," + linked("g", 1000, 4096, 7)) + "," + dir("b", 4096, "")),
         4096,
         "{\"path\":\"/r/a/f\",\"old\":0,\"new\":4096,\"delta\":4096,\"status\":\"new\"},"
         "{\"path\":\"/r/a/g\",\"old\":0,\"new\":4096,\"delta\":4096,\"status\":\"new\"}"},
    };
    for (const auto& c : cases) {
        Tree old_tree(before), new_tree(c.after);
        qd_compare* cmp = qd_compare_build(old_tree.result, new_tree.result);
        ASSERT_NE(cmp, nullptr);
        EXPECT_EQ(qd_compare_total_delta(cmp, QD_MEASURE_DISK), c.total_disk) << c.what;
        char* text = qd_compare_changes_json(cmp, "o", "n", QD_MEASURE_DISK, 10);
        ASSERT_NE(text, nullptr);
        // Plain subtraction would leave /r at 1048576 - 2 * 1048576 = -1048576 in the first row,
        // and /r/a at 4096 - 2 * 4096 = -4096 in the second. Neither may appear as a line, so the
        // whole document is compared.
        EXPECT_EQ(std::string(text), "{\"old\":\"o\",\"new\":\"n\",\"total_delta\":" + std::to_string(c.total_disk) +
                                         ",\"changes\":[" + c.changes_disk + "]}")
            << c.what;
        free(text);
        // And going back: the file goes, no directory reads as grown.
        qd_compare* back = qd_compare_build(new_tree.result, old_tree.result);
        ASSERT_NE(back, nullptr);
        char* back_text = qd_compare_changes_json(back, "o", "n", QD_MEASURE_DISK, 10);
        ASSERT_NE(back_text, nullptr);
        // With the trees swapped the signs turn: -1048576 less two deletions of -1048576 would
        // leave +1048576, and a directory that only lost files would read as grown.
        EXPECT_EQ(std::string(back_text).find("grown"), std::string::npos) << c.what << ": " << back_text;
        free(back_text);
        qd_compare_free(back);
        qd_compare_free(cmp);
    }
}

// A change deeper than any path buffer is printed under its whole path.
TEST(Compare, PathsOfAnyLengthArePrintedWhole) {
    std::string name(200, 'd');
    std::string old_body = file("f", 1, 4096), new_body = file("f", 2, 4096);
    std::string path = "/r";
    // The path comes to 2 + 30 * 201 = 6032 bytes, before the final "/f".
    for (int i = 0; i < 30; i++) path += "/" + name;  // past 4,096 bytes
    // Builds from the inside out: each round wraps what is there in one more directory, so f ends
    // up 30 levels below /r.
    for (int i = 0; i < 30; i++) {
        old_body = dir(name, 4096, old_body);
        new_body = dir(name, 4096, new_body);
    }
    Tree old_tree(dir("/r", 4096, old_body)), new_tree(dir("/r", 4096, new_body));
    qd_compare* cmp = qd_compare_build(old_tree.result, new_tree.result);
    ASSERT_NE(cmp, nullptr);
    char* text = qd_compare_changes_json(cmp, "o", "n", QD_MEASURE_APPARENT, 10);
    ASSERT_NE(text, nullptr);
    // All the directories above f grew by the same byte, yet only f is named.
    EXPECT_EQ(std::string(text), "{\"old\":\"o\",\"new\":\"n\",\"total_delta\":1,\"changes\":[{\"path\":\"" + path +
                                     "/f\",\"old\":1,\"new\":2,\"delta\":1,\"status\":\"grown\"}]}");
    free(text);
    qd_compare_free(cmp);
}
