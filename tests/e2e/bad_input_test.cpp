// The exported interface under bad input: odd paths, ids that name no scan,
// extreme counts, reports asked for too early, a second disk_free. Every case
// gets the documented result and leaves the table usable.
#include <gtest/gtest.h>
#include <unistd.h>

#include <climits>
#include <string>

#include "fixture.hpp"
#include "json_check.hpp"
#include "quindaro_disk.h"

namespace {

// A null or malformed text fails the test but does not stop it: the caller still gets a
// default-built value back, since the checks here are EXPECTs.
qdt::JsonValue parse(const char* text) {
    qdt::JsonValue v;
    std::string error;
    EXPECT_NE(text, nullptr);
    // EXPECT_NE lets the function run on, so the null has to be kept from the parser here.
    if (text) {
        EXPECT_TRUE(qdt::parse_json(text, &v, &error)) << error << ": " << text;
    }
    return v;
}

// Runs a scan to its end; the id, or -1.
int scan_to_end(const char* path, int* state) {
    // Depth 0 sets no limit, so the whole tree is read. When the scan is refused there is nothing
    // to wait for, and the state is set to 0 instead.
    int id = disk_scan(path, 0, 0);
    *state = id >= 0 ? qdt::wait_for_scan(id) : 0;
    return id;
}

// Puts one id through every call of the first interface. Cancel and free return nothing, so the
// status read afterwards is what shows that they brought no scan into being. The id may lie
// outside the table, be unused, or have just been freed.
void expect_no_scan(int id) {
    SCOPED_TRACE("id " + std::to_string(id));
    EXPECT_EQ(disk_scan_status(id), -1);
    disk_scan_cancel(id);
    EXPECT_EQ(disk_scan_result(id), nullptr);
    EXPECT_EQ(disk_get_top(id, 10), nullptr);
    EXPECT_EQ(disk_get_top(id, INT_MAX), nullptr);
    EXPECT_EQ(disk_get_extensions(id), nullptr);
    disk_free(id);
    EXPECT_EQ(disk_scan_status(id), -1);
}

TEST(BadInput, NullPathStartsNoScan) {
    EXPECT_EQ(disk_scan(nullptr, 0, 0), -1);
    EXPECT_EQ(disk_scan(nullptr, 3, 1), -1);
    // The refused call claimed nothing: a real scan still gets the lowest id.
    qdt::TempDir dir;
    int state;
    int id = scan_to_end(dir.path().c_str(), &state);
    // Holds only while no other scan in this process keeps an id, which is why each test frees
    // what it started.
    EXPECT_EQ(id, 0);
    disk_free(id);
}

// A path that cannot be read is not an error to the caller: the scan gets an id, ends as done with
// zero totals, and must be freed like any other. The last path holds a control byte and a byte
// that is not valid UTF-8; both must come back unchanged after the report is parsed.
TEST(BadInput, EmptyAndMissingPathsGiveEmptyDoneScans) {
    for (const char* path : {"", "/nonexistent/quindaro/path", "\x01\xff"}) {
        SCOPED_TRACE(std::string("path '") + path + "'");
        int state;
        int id = scan_to_end(path, &state);
        ASSERT_GE(id, 0);
        EXPECT_EQ(state, QD_SCAN_DONE);
        qdt::JsonValue doc = parse(disk_scan_result(id));
        // Stops the test here, because the next line dereferences the member.
        ASSERT_NE(doc.get("path"), nullptr);
        EXPECT_EQ(doc.get("path")->text, path);
        EXPECT_EQ(doc.get("total_size")->number, "0");
        EXPECT_EQ(doc.get("total_files")->number, "0");
        EXPECT_EQ(doc.get("total_dirs")->number, "0");
        EXPECT_EQ(doc.get("children"), nullptr);
        EXPECT_STREQ(disk_get_top(id, 10), "[]");
        EXPECT_STREQ(disk_get_extensions(id), "[]");
        disk_free(id);
    }
}

// The file's 10 bytes are not counted: only what lies below a root directory adds to the totals.
TEST(BadInput, RegularFileAsRootGivesEmptyDoneScan) {
    qdt::TempDir dir;
    dir.file("plain.txt", 10);
    int state;
    int id = scan_to_end((dir / "plain.txt").c_str(), &state);
    ASSERT_GE(id, 0);
    EXPECT_EQ(state, QD_SCAN_DONE);
    qdt::JsonValue doc = parse(disk_scan_result(id));
    EXPECT_EQ(doc.get("total_size")->number, "0");
    EXPECT_EQ(doc.get("children"), nullptr);
    disk_free(id);
}

// The root is reported exactly as given, and a slash is put before an entry's name only if the
// root does not already end in one. So "/t" and "/t/" both give "/t/sub/a.txt", while "/t//" keeps
// its two slashes and gives "/t//sub/a.txt".
TEST(BadInput, TrailingSlashesKeepThePathAsGiven) {
    qdt::TempDir dir;
    dir.file("sub/a.txt", 123);
    struct Case {
        std::string root;
        std::string file_path;  // what the largest-files report must say
    };
    const Case cases[] = {
        {dir.path(), dir.path() + "/sub/a.txt"},
        {dir.path() + "/", dir.path() + "/sub/a.txt"},
        {dir.path() + "//", dir.path() + "//sub/a.txt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.root);
        int state;
        int id = scan_to_end(c.root.c_str(), &state);
        ASSERT_GE(id, 0);
        EXPECT_EQ(state, QD_SCAN_DONE);
        qdt::JsonValue doc = parse(disk_scan_result(id));
        EXPECT_EQ(doc.get("path")->text, c.root);
        EXPECT_EQ(doc.get("total_size")->number, "123");
        qdt::JsonValue top = parse(disk_get_top(id, 5));
        ASSERT_EQ(top.items.size(), 1u);
        EXPECT_EQ(top.items[0].get("path")->text, c.file_path);
        disk_free(id);
    }
}

TEST(BadInput, RelativePathsScanFromTheWorkingDirectory) {
    qdt::TempDir dir;
    dir.file("rel/x.bin", 77);
    // With a null buffer getcwd allocates the text itself, so it is released with free at the end.
    char* saved = getcwd(nullptr, 0);
    ASSERT_NE(saved, nullptr);
    ASSERT_EQ(chdir(dir.path().c_str()), 0);
    struct Case {
        const char* path;
        const char* file_path;
    };
    // Reported paths keep the relative prefix they were given and are not made absolute: "." gives
    // "./rel/x.bin", not "rel/x.bin".
    for (Case c : {Case{"rel", "rel/x.bin"}, Case{"./rel", "./rel/x.bin"}, Case{"rel/", "rel/x.bin"},
                   Case{".", "./rel/x.bin"}}) {
        SCOPED_TRACE(c.path);
        int state;
        int id = scan_to_end(c.path, &state);
        ASSERT_GE(id, 0);
        EXPECT_EQ(state, QD_SCAN_DONE);
        qdt::JsonValue top = parse(disk_get_top(id, 5));
        ASSERT_EQ(top.items.size(), 1u);
        EXPECT_EQ(top.items[0].get("path")->text, c.file_path);
        EXPECT_EQ(top.items[0].get("size")->number, "77");
        disk_free(id);
    }
    // The working directory belongs to the whole process, so it is put back before the temporary
    // directory goes away and other tests run.
    ASSERT_EQ(chdir(saved), 0);
    free(saved);
}

TEST(BadInput, IdsThatNameNoScan) {
    // The table has ids 0 to 31, so 32 is the first one past it. 0, 5 and 31 are within range but
    // unused at this point.
    for (int id : {-1, 32, 33, INT_MAX, INT_MIN, INT_MIN + 1, -32, 0, 5, 31}) expect_no_scan(id);
}

TEST(BadInput, FreedIdNamesNoScanAndFreeingTwiceDoesNothing) {
    qdt::TempDir dir;
    dir.file("a.txt", 5);
    int state;
    int id = scan_to_end(dir.path().c_str(), &state);
    ASSERT_GE(id, 0);
    // Shows that the scan had a report, so the nulls expected below come from the free.
    ASSERT_NE(disk_scan_result(id), nullptr);
    disk_free(id);
    // This helper frees the id once more itself, so with the two calls below it is freed four
    // times in all.
    expect_no_scan(id);
    disk_free(id);
    disk_free(id);
    // The id is handed out again and works.
    int again = scan_to_end(dir.path().c_str(), &state);
    // The lowest unused id is handed out, and nothing else was started in between.
    EXPECT_EQ(again, id);
    EXPECT_EQ(state, QD_SCAN_DONE);
    EXPECT_EQ(parse(disk_get_top(again, 1)).items.size(), 1u);
    disk_free(again);
}

TEST(BadInput, ExtremeCountsForTheLargestFiles) {
    qdt::TempDir dir;
    dir.file("a.txt", 5);
    dir.file("b.txt", 7);
    int state;
    int id = scan_to_end(dir.path().c_str(), &state);
    ASSERT_GE(id, 0);
    // INT_MIN has no positive counterpart in an int, so a count must be refused before anything
    // negates it.
    for (int n : {0, -1, -5, INT_MIN, INT_MIN + 1}) {
        SCOPED_TRACE(n);
        EXPECT_STREQ(disk_get_top(id, n), "[]");
    }
    // A count far above the number of files either finds room for its
    // selection (and lists every file) or falls back to the empty array.
    qdt::JsonValue all = parse(disk_get_top(id, INT_MAX));
    EXPECT_EQ(all.kind, qdt::JsonValue::Array);
    EXPECT_TRUE(all.items.empty() || all.items.size() == 2u);
    // An ordinary count must still work after the huge one: the larger file, b.txt with 7 bytes,
    // comes back alone.
    qdt::JsonValue one = parse(disk_get_top(id, 1));
    ASSERT_EQ(one.items.size(), 1u);
    EXPECT_EQ(one.items[0].get("size")->number, "7");
    disk_free(id);
}

TEST(BadInput, ReportsWhileRunningAreNull) {
    // The reports are asked for from the moment the scan starts until it is
    // done; each must be null while it is not.
    qdt::TempDir dir;
    // Ten files in each of 20 directories, to give the scan some work while it is being polled.
    for (int i = 0; i < 200; i++) {
        char rel[32];
        snprintf(rel, sizeof rel, "d%d/f%d", i % 20, i);
        dir.file(rel, 1);
    }
    for (int round = 0; round < 20; round++) {
        int id = disk_scan(dir.path().c_str(), 0, 0);
        ASSERT_GE(id, 0);
        // The state only moves forward, so a call followed by a status that
        // is still not done saw the scan not done.
        for (;;) {
            const char* tree = disk_scan_result(id);
            // The report is fetched before the status is read. The other way round, the scan could
            // finish between the two calls and a rightly non-null report would fail the test.
            if (disk_scan_status(id) != QD_SCAN_DONE) {
                EXPECT_EQ(tree, nullptr);
            }
            const char* top = disk_get_top(id, 3);
            if (disk_scan_status(id) != QD_SCAN_DONE) {
                EXPECT_EQ(top, nullptr);
            }
            const char* ext = disk_get_extensions(id);
            if (disk_scan_status(id) != QD_SCAN_DONE) {
                EXPECT_EQ(ext, nullptr);
            }
            if (disk_scan_status(id) == QD_SCAN_DONE) {
                EXPECT_NE(disk_scan_result(id), nullptr);
                break;
            }
        }
        disk_free(id);
    }
}

// The cancel races with a very small scan, so either end state is accepted, and the reports must
// be null only if the cancel came first.
TEST(BadInput, ReportsOfACancelledScanAreNull) {
    qdt::TempDir dir;
    dir.file("a/b.txt", 3);
    int id = disk_scan(dir.path().c_str(), 0, 0);
    ASSERT_GE(id, 0);
    disk_scan_cancel(id);
    int state = qdt::wait_for_scan(id);
    EXPECT_TRUE(state == QD_SCAN_CANCELLED || state == QD_SCAN_DONE) << state;
    if (state == QD_SCAN_CANCELLED) {
        EXPECT_EQ(disk_scan_result(id), nullptr);
        EXPECT_EQ(disk_get_top(id, 3), nullptr);
        EXPECT_EQ(disk_get_extensions(id), nullptr);
    }
    disk_scan_cancel(id);
    EXPECT_EQ(disk_scan_status(id), state);  // a finished scan keeps its state
    disk_free(id);
    EXPECT_EQ(disk_scan_status(id), -1);
}

// Zero and negative depths mean no limit, and any link flag is accepted; the tree has no links, so
// the flag cannot change the size. The file lies four levels down (a, b, c, d.txt), so depth 2
// stops above it and the total is 0.
TEST(BadInput, OddDepthsAndLinkFlags) {
    qdt::TempDir dir;
    dir.file("a/b/c/d.txt", 9);
    struct Case {
        int depth;
        int follow;
        const char* size;
    };
    for (Case c : {Case{0, 0, "9"}, Case{-5, 0, "9"}, Case{INT_MIN, 7, "9"}, Case{INT_MAX, -1, "9"}, Case{2, 0, "0"}}) {
        SCOPED_TRACE(std::to_string(c.depth) + "/" + std::to_string(c.follow));
        int id = disk_scan(dir.path().c_str(), c.depth, c.follow);
        ASSERT_GE(id, 0);
        EXPECT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
        EXPECT_EQ(parse(disk_scan_result(id)).get("total_size")->number, c.size);
        disk_free(id);
    }
}

// The path has 70001 bytes, the slash and 70000 letters. The report keeps the slash and 65534
// letters, and the last 4466 bytes are dropped without an error.
TEST(BadInput, PathLongerThanANameKeepsItsFirst65535Bytes) {
    std::string path = "/" + std::string(70000, 'a');
    int state;
    int id = scan_to_end(path.c_str(), &state);
    ASSERT_GE(id, 0);
    EXPECT_EQ(state, QD_SCAN_DONE);
    qdt::JsonValue doc = parse(disk_scan_result(id));
    EXPECT_EQ(doc.get("path")->text, path.substr(0, 65535));
    disk_free(id);
}

// An id stays taken until disk_free, even once its scan has finished, so 32 scans fill the table
// and the next one is refused.
TEST(BadInput, FullTableRefusesAndRecovers) {
    qdt::TempDir dir;
    int ids[32];
    for (int& id : ids) {
        id = disk_scan(dir.path().c_str(), 0, 0);
        ASSERT_GE(id, 0);
    }
    EXPECT_EQ(disk_scan(dir.path().c_str(), 0, 0), -1);
    disk_free(ids[5]);
    int again = disk_scan(dir.path().c_str(), 0, 0);
    // The table was empty at the start and filled from the lowest id up, so ids[5] is 5 and is now
    // the only free one.
    EXPECT_EQ(again, 5);
    // The array still holds 5, so this also frees the scan started last. No scan is waited for
    // first: freeing one that may still be running must release its id as well.
    for (int id : ids) disk_free(id);
    for (int i = 0; i < 32; i++) EXPECT_EQ(disk_scan_status(i), -1);
}

}  // namespace
