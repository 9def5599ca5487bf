// An export read as a whole tree is written back byte for byte, whatever
// program wrote it and however it spaced, escaped and ordered its text; a
// tree read from several files, a file that does not say when it was made
// or one too odd to keep is written in this program's own form and reads
// back to the same totals.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/sorter.hpp"
#include "engine/usage.hpp"
#include "formats/compare.hpp"
#include "formats/ncdu_export.hpp"
#include "formats/ncdu_import.hpp"

namespace {

struct Imported {
    qd_scan_result* result = qd_scan_result_create();
    qd_import_error err = {};
    bool ok = false;

    explicit Imported(const std::string& text) {
        ok = qd_import_ncdu_memory(result, nullptr, text.data(), text.size(), 0, nullptr, &err) &&
             qd_usage_finish(result);
    }
    ~Imported() { qd_scan_result_free(result); }
};

std::string exported(const qd_scan_result* result) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* mem = open_memstream(&buf, &len);
    bool ok = mem && ncdu_write_export(mem, result, "9.9", 42);
    if (mem) fclose(mem);
    std::string text = ok ? std::string(buf, len) : std::string("(export failed)");
    free(buf);
    return text;
}

struct Case {
    const char* what;
    std::string text;
};

const std::vector<Case>& cases() {
    static const std::vector<Case> s_cases = {
        {"ncdu 1.x: hard links across folders, a link, a pipe, escapes, raw bytes, no final line end",
         "[1,2,{\"progname\":\"ncdu\",\"progver\":\"1.18\",\"timestamp\":1798188245},\n"
         "[{\"name\":\"/tmp/T\",\"asize\":4096,\"dsize\":4096,\"dev\":65024},\n"
         "{\"name\":\"odd\\u0001\\u007f\xff\\\"\\\\name\\n\\t\"},\n"
         "[{\"name\":\"empty\",\"asize\":4096,\"dsize\":4096}],\n"
         "[{\"name\":\"c\",\"asize\":4096,\"dsize\":4096},\n"
         "{\"name\":\"hl\",\"asize\":5,\"dsize\":4096,\"ino\":11083988,\"hlnkc\":true,\"nlink\":2},\n"
         "{\"name\":\"p\",\"notreg\":true},\n"
         "{\"name\":\"sym\",\"asize\":7,\"notreg\":true}],\n"
         "[{\"name\":\"a\",\"asize\":4096,\"dsize\":4096},\n"
         "[{\"name\":\"b\",\"asize\":4096,\"dsize\":4096},\n"
         "{\"name\":\"big\",\"asize\":10000,\"dsize\":12288}],\n"
         "{\"name\":\"f1\",\"asize\":5,\"dsize\":4096,\"ino\":11083988,\"hlnkc\":true,\"nlink\":2}]]]"},
        {"ncdu -e: owners, modes and times",
         "[1,2,{\"progname\":\"ncdu\",\"progver\":\"1.18\",\"timestamp\":1},\n"
         "[{\"name\":\"/r\",\"asize\":4096,\"dsize\":4096,\"dev\":65024,\"uid\":0,\"gid\":0,\"mode\":16877,"
         "\"mtime\":1798188245},\n"
         "{\"name\":\"f\",\"asize\":5,\"dsize\":4096,\"uid\":1000,\"gid\":100,\"mode\":33188,\"mtime\":17981,"
         "\"ino\":3,\"hlnkc\":true,\"nlink\":3},\n"
         "{\"name\":\"p\",\"uid\":0,\"gid\":0,\"mode\":4516,\"mtime\":1798188245,\"notreg\":true}]]"},
        {"gdu: times everywhere, directories without sizes, an empty directory's bracket on its own line",
         "[1,2,{\"progname\":\"gdu\",\"progver\":\"5.22.0-1+b1\",\"timestamp\":1798188245},\n"
         "[{\"name\":\"/tmp/T\",\"mtime\":1798188245},\n"
         "[{\"name\":\"a\",\"mtime\":1798188245},\n"
         "{\"name\":\"f1\",\"asize\":5,\"dsize\":4096,\"mtime\":1798188245,\"ino\":11083988,\"hlnkc\":true}],\n"
         "[{\"name\":\"empty\",\"mtime\":1798188245}\n"
         "],\n"
         "{\"name\":\"p\",\"mtime\":1798188245},\n"
         "{\"name\":\"odd\\u0001\\ufffd\x7f\",\"mtime\":1798188245}]]\n"},
        {"metadata and info objects with keys of their own, nested values",
         "[1,3,{\"progname\":\"ncdu\",\"progver\":\"2.3\",\"timestamp\":5,\"extra\":{\"a\":[1,2.5e3,-3,null]}},\n"
         "[{\"name\":\"/\",\"dsize\":0,\"x-tags\":[\"one\",{\"two\":false}],\"nlink\":1,\"ino\":9},\n"
         "{\"name\":\"n\",\"asize\":2,\"w\":-0.5e1,\"what\":\"\\u00e9\"}]]"},
        {"exclusions and read errors of every spelling",
         "[1,2,{\"timestamp\":1},\n"
         "[{\"name\":\"/r\",\"excluded\":\"pattern\",\"read_error\":false},\n"
         "{\"name\":\"x\",\"excluded\":\"pattern\"},\n"
         "{\"name\":\"y\",\"excluded\":true,\"asize\":9,\"dsize\":9},\n"
         "{\"name\":\"o\",\"excluded\":\"othfs\"},\n"
         "{\"name\":\"o2\",\"excluded\":\"otherfs\"},\n"
         "{\"name\":\"k\",\"excluded\":\"kernfs\"},\n"
         "{\"name\":\"f\",\"excluded\":\"frmlnk\"},\n"
         "{\"name\":\"z\",\"excluded\":false,\"notreg\":false,\"hlnkc\":false},\n"
         "[{\"name\":\"u\",\"asize\":4096,\"dsize\":4096,\"read_error\":true}],\n"
         "{\"name\":\"uf\",\"asize\":1,\"read_error\":true}]]\n"},
        {"spaced out: indentation, carriage returns, blanks around every token",
         "[ 1 , 2 , { \"progname\" : \"x\" ,\"timestamp\" :\t7 } ,\r\n"
         "  [ { \"name\" : \"/r\" , \"dsize\" : 4096 } ,\r\n"
         "    { \"name\" : \"a\" , \"asize\" : 3 , \"dsize\" : 512 } ,\r\n"
         "    [ { \"name\" : \"d\" } ,\r\n"
         "      { \"name\" : \"b\" , \"asize\" : 1 }\r\n"
         "    ]\r\n"
         "  ]\r\n"
         "]\r\n\r\n"},
        {"numbers and escapes not as this program writes them, keys given twice",
         "[1,2,{\"timestamp\":0001},\n"
         "[{\"name\":\"\\/r\\u00E9\\ud83d\\ude00\\u001B\\b\\f\\r\",\"asize\":007,\"dsize\":0},\n"
         "{\"name\":\"a\",\"asize\":1,\"asize\":2,\"dsize\":18446744073709551615},\n"
         "{\"name\":\"h\",\"asize\":1,\"ino\":5,\"nlink\":1,\"big\":18446744073709551615},\n"
         "{\"name\":\"g\",\"asize\":1,\"ino\":5,\"nlink\":01,\"hlnkc\":true},\n"
         "{\"name\":\"i\",\"ino\":9223372036854775808,\"hlnkc\":true,\"nlink\":2}]]"},
        {"the smallest export", "[1,0,{\"timestamp\":0},[{\"name\":\"/\"}]]"},
    };
    return s_cases;
}

TEST(NcduSource, AnExportReadWholeIsWrittenBackByteForByte) {
    for (const Case& c : cases()) {
        Imported t(c.text);
        ASSERT_TRUE(t.ok) << c.what << ": " << t.err.what;
        EXPECT_NE(t.result->ncdu_source, nullptr) << c.what;
        EXPECT_EQ(exported(t.result), c.text) << c.what;
    }
}

// Ordering the tree for a view leaves the file's own order in its export.
TEST(NcduSource, OrderingTheTreeLeavesTheFilesOrder) {
    const Case& c = cases()[0];
    Imported t(c.text);
    ASSERT_TRUE(t.ok) << t.err.what;
    qd_sort_tree(t.result->root, t.result->name_arena, QD_SORT_NAME);
    EXPECT_EQ(exported(t.result), c.text);
}

// A comparison with an older tree puts its records and the placeholders of
// deleted entries in the new tree's arena; the new tree's export is still
// its file.
TEST(NcduSource, AComparisonLeavesTheNewFilesExport) {
    const std::string old_text =
        "[1,2,{\"timestamp\":1},\n[{\"name\":\"/r\"},{\"name\":\"gone\",\"asize\":5},{\"name\":\"f\"}]]";
    const std::string new_text =
        "[1,2,{\"progname\":\"gdu\",\"timestamp\":2},\n[{\"name\":\"/r\"},\n{\"name\":\"f\",\"asize\":2}]]\n";
    Imported old_tree(old_text), new_tree(new_text);
    ASSERT_TRUE(old_tree.ok && new_tree.ok);
    qd_compare* cmp = qd_compare_build(old_tree.result, new_tree.result);
    ASSERT_NE(cmp, nullptr);
    EXPECT_GT(new_tree.result->entry_arena->total_used, 2 * sizeof(qd_entry));  // more than the two entries read
    EXPECT_EQ(exported(new_tree.result), new_text);
    qd_compare_free(cmp);
}

// What the tree holds is written from the tree, in the file's places: a
// changed name, size or disk usage shows; the rest stays as the file had it.
TEST(NcduSource, WhatTheTreeHoldsIsWrittenFromTheTree) {
    const std::string text =
        "[1,2,{\"progname\":\"gdu\",\"timestamp\":1},\n"
        "[{\"name\":\"/r\",\"mtime\":1},\n"
        "{\"name\":\"f\",\"asize\":5,\"dsize\":4096,\"mtime\":2,\"ino\":7,\"hlnkc\":true,\"nlink\":2},\n"
        "{\"name\":\"g\",\"mtime\":3,\"asize\":1}]]\n";
    Imported t(text);
    ASSERT_TRUE(t.ok) << t.err.what;
    qd_entry* f = t.result->root->first_child;
    qd_entry* g = f->next_sibling;
    qd_tree_set_name(f, t.result->name_arena, "new\x7f", 4);
    g->size = 123;
    g->disk_usage = 8192;
    EXPECT_EQ(exported(t.result),
              "[1,2,{\"progname\":\"gdu\",\"timestamp\":1},\n"
              "[{\"name\":\"/r\",\"mtime\":1},\n"
              "{\"name\":\"new\\u007f\",\"asize\":5,\"dsize\":4096,\"mtime\":2,\"ino\":7,\"hlnkc\":true,\"nlink\":2},\n"
              "{\"name\":\"g\",\"mtime\":3,\"asize\":123}]]\n");
}

// Several files under one root are written in this program's own form.
TEST(NcduSource, SeveralFilesAreWrittenInTheProgramsOwnForm) {
    const std::string a = cases()[0].text, b = cases()[2].text;
    qd_scan_result* result = qd_scan_result_create();
    qd_entry* root = qd_tree_new_entry(result->entry_arena);
    root->is_dir = 1;
    result->root = root;
    ASSERT_TRUE(qd_import_ncdu_memory(result, root, a.data(), a.size(), 0, nullptr, nullptr));
    ASSERT_TRUE(qd_import_ncdu_memory(result, root, b.data(), b.size(), 1, nullptr, nullptr));
    ASSERT_TRUE(qd_usage_finish(result));
    EXPECT_EQ(result->ncdu_source, nullptr);
    std::string text = exported(result);
    EXPECT_EQ(text.rfind("[1,2,{\"progname\":\"quindaro-disk\",\"progver\":\"9.9\",\"timestamp\":42},\n", 0), 0u)
        << text;
    qd_scan_result_free(result);
}

// A file that does not say when it was made is written in the program's
// own form, stamped with the time given (the time it was read).
TEST(NcduSource, AFileWithoutATimestampIsStampedInTheProgramsOwnForm) {
    Imported t("[1,2,{\"progname\":\"x\"},\n[{\"name\":\"/r\",\"mtime\":1},{\"name\":\"f\",\"asize\":3}]]");
    ASSERT_TRUE(t.ok) << t.err.what;
    EXPECT_EQ(t.result->ncdu_source, nullptr);
    EXPECT_EQ(t.result->source_arena, nullptr);
    EXPECT_EQ(exported(t.result),
              "[1,2,{\"progname\":\"quindaro-disk\",\"progver\":\"9.9\",\"timestamp\":42},\n"
              "[{\"name\":\"/r\",\"dsize\":0},\n{\"name\":\"f\",\"asize\":3,\"dsize\":0}]]\n");
}

// The source's memory counts against the tree's limit: with no room left
// the source gives way (the export is then in the program's own form), and
// the tree is read whole, its limit not marked as refused.
TEST(NcduSource, TheSourceGivesWayToTheTreeAtTheMemoryLimit) {
    std::string text = "[1,2,{\"timestamp\":3},\n[{\"name\":\"/r\"}";
    const std::string note(1000, 'n');
    for (int i = 0; i < 6000; i++) text += ",\n{\"name\":\"f" + std::to_string(i) + "\",\"note\":\"" + note + "\"}";
    text += "]]";
    for (bool room : {true, false}) {
        qd_scan_result* result = qd_scan_result_create();
        result->memory.known = !room;  // no room: known, and nothing left
        result->memory.left = 0;
        qd_import_error err = {};
        ASSERT_TRUE(qd_import_ncdu_memory(result, nullptr, text.data(), text.size(), 0, nullptr, &err)) << err.what;
        ASSERT_TRUE(qd_usage_finish(result));
        EXPECT_EQ(result->ncdu_source != nullptr, room);
        EXPECT_FALSE(result->memory.refused);
        EXPECT_EQ(result->total_files, 6000u);
        std::string out = exported(result);
        if (room)
            EXPECT_EQ(out, text);
        else
            EXPECT_EQ(out.rfind("[1,2,{\"progname\":\"quindaro-disk\"", 0), 0u);
        qd_scan_result_free(result);
    }
}

// A file with more text between two values than is worth keeping (here a
// metadata value of 20 MiB) is written in the program's own form, which
// reads back to the same tree.
TEST(NcduSource, AFileTooOddToKeepIsWrittenInTheProgramsOwnForm) {
    std::string text = "[1,2,{\"note\":\"" + std::string(20u << 20, 'a') +
                       "\",\"timestamp\":7},\n"
                       "[{\"name\":\"/r\",\"asize\":4096,\"dsize\":4096},\n"
                       "{\"name\":\"hl\",\"asize\":5,\"dsize\":4096,\"ino\":4,\"hlnkc\":true,\"nlink\":2},\n"
                       "[{\"name\":\"d\",\"dsize\":512},\n"
                       "{\"name\":\"f1\",\"asize\":5,\"dsize\":4096,\"ino\":4,\"hlnkc\":true,\"nlink\":2}]]]";
    Imported t(text);
    ASSERT_TRUE(t.ok) << t.err.what;
    EXPECT_EQ(t.result->ncdu_source, nullptr);
    EXPECT_EQ(t.result->source_arena, nullptr);
    std::string ours = exported(t.result);
    EXPECT_EQ(ours,
              "[1,2,{\"progname\":\"quindaro-disk\",\"progver\":\"9.9\",\"timestamp\":42},\n"
              "[{\"name\":\"/r\",\"dsize\":4096},\n"
              "{\"name\":\"hl\",\"asize\":5,\"dsize\":4096,\"ino\":4,\"hlnkc\":true,\"nlink\":2},\n"
              "[{\"name\":\"d\",\"dsize\":512},\n"
              "{\"name\":\"f1\",\"asize\":5,\"dsize\":4096,\"ino\":4,\"hlnkc\":true,\"nlink\":2}]]]\n");
    Imported again(ours);
    ASSERT_TRUE(again.ok) << again.err.what;
    EXPECT_EQ(again.result->total_disk_usage, t.result->total_disk_usage);
    EXPECT_EQ(exported(again.result), ours);
}

}  // namespace
