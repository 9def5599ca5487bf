// The second family of exported calls against their header contracts:
// options over numbered keys, a root that cannot be read, the reports by
// measure, the entry view, import, export and comparison, and bad ids and
// handles.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fixture.hpp"
#include "quindaro_disk.h"

using qdt::number_after;
using qdt::scan_done;
using qdt::take;

TEST(SecondFamily, VersionAndKnownOptions) {
    EXPECT_EQ(qdisk_version(), QDISK_VERSION);
    EXPECT_EQ(qdisk_option_type(QDISK_OPT_READ_DEPTH), QDISK_TYPE_INT);
    EXPECT_EQ(qdisk_option_type(QDISK_OPT_EXCLUDE), QDISK_TYPE_TEXT);
    EXPECT_EQ(qdisk_option_type(QDISK_OPT_KEEP_OUTSIDE), QDISK_TYPE_INT);
    // Keys outside the known set must be answered as unknown, including zero and a negative one.
    for (int key : {0, -1, 10, 1000}) EXPECT_EQ(qdisk_option_type(key), QDISK_TYPE_UNKNOWN) << key;
}

// An unknown key or a bad value is an error and changes nothing.
TEST(SecondFamily, OptionsRefuseWhatTheyDoNotKnow) {
    qdisk_options* o = qdisk_options_new();
    ASSERT_NE(o, nullptr);
    // All rows act on the same options object. They tell two refusals apart: a known key with a
    // value out of range or of the wrong type is a bad value, while a number that names no option
    // is an unknown key. So QDISK_OPT_EXCLUDE given an integer is a bad value, and 99 is unknown.
    const struct {
        int key;
        int64_t value;
        int want;
    } ints[] = {
        {QDISK_OPT_READ_DEPTH, 3, QDISK_OK},
        {QDISK_OPT_READ_DEPTH, -1, QDISK_E_BAD_VALUE},
        {QDISK_OPT_READ_DEPTH, 70000, QDISK_E_BAD_VALUE},
        {QDISK_OPT_FOLLOW_LINKS, 2, QDISK_E_BAD_VALUE},
        {QDISK_OPT_ONE_FILE_SYSTEM, 1, QDISK_OK},
        {QDISK_OPT_WORKERS, 257, QDISK_E_BAD_VALUE},
        {QDISK_OPT_EXCLUDE, 1, QDISK_E_BAD_VALUE},
        {99, 0, QDISK_E_UNKNOWN_KEY},
    };
    for (const auto& c : ints) EXPECT_EQ(qdisk_options_set_int(o, c.key, c.value), c.want) << c.key << " " << c.value;
    EXPECT_EQ(qdisk_options_set_text(o, QDISK_OPT_EXCLUDE, "*.tmp"), QDISK_OK);
    EXPECT_EQ(qdisk_options_set_text(o, QDISK_OPT_EXCLUDE, ""), QDISK_E_BAD_VALUE);
    // "3" would be a fine depth as a number, but text is not converted for an integer key.
    EXPECT_EQ(qdisk_options_set_text(o, QDISK_OPT_READ_DEPTH, "3"), QDISK_E_BAD_VALUE);
    EXPECT_EQ(qdisk_options_set_text(o, 1234, "x"), QDISK_E_UNKNOWN_KEY);
    EXPECT_EQ(qdisk_options_set_text(o, QDISK_OPT_EXCLUDE_FROM, "/nonexistent/patterns"), QDISK_E_IO);
    // The error text must name the file that could not be opened, not just the kind of failure.
    EXPECT_NE(std::string(qdisk_last_error()).find("/nonexistent/patterns"), std::string::npos);
    EXPECT_EQ(qdisk_options_set_int(nullptr, QDISK_OPT_READ_DEPTH, 1), QDISK_E_INVALID);
    qdisk_options_free(o);
    // Freeing null must be harmless, as with free.
    qdisk_options_free(nullptr);
}

TEST(SecondFamily, ARootThatCannotBeReadFailsWithItsText) {
    qdt::TempDir dir;
    std::string missing = dir / "missing";
    // Unlike disk_scan, which gives an id and an empty tree for such a path, qdisk_scan refuses it
    // at once with an error code.
    EXPECT_EQ(qdisk_scan(missing.c_str(), nullptr), QDISK_E_ROOT);
    EXPECT_EQ(std::string(qdisk_last_error()), "cannot read " + missing + ": No such file or directory");
    EXPECT_EQ(qdisk_scan(nullptr, nullptr), QDISK_E_INVALID);
    dir.file("plain", 10);
    EXPECT_EQ(qdisk_scan((dir / "plain").c_str(), nullptr), QDISK_E_ROOT);
    // The path exists but is a file, so the reason must change from the missing path's to the one
    // for a non-directory.
    EXPECT_EQ(std::string(qdisk_last_error()), "cannot read " + (dir / "plain") + ": Not a directory");
    // The superuser can read a directory whatever its mode, so this case would not fail for it.
    if (geteuid() != 0) {
        dir.mkdir("closed");
        chmod((dir / "closed").c_str(), 0);
        EXPECT_EQ(qdisk_scan((dir / "closed").c_str(), nullptr), QDISK_E_ROOT);
        EXPECT_NE(std::string(qdisk_last_error()).find("Permission denied"), std::string::npos);
        // Gives the owner access again before dir goes out of scope, since a directory with mode 0
        // cannot be listed.
        chmod((dir / "closed").c_str(), 0700);
    }
}

// Disk usage ranks the photo first (the image is sparse), apparent size the
// image; the photo counts once in both.
TEST(SecondFamily, ReportsFollowTheMeasureAndCountAnInodeOnce) {
    qdt::HostTree f;
    int id = scan_done(f.dir.path());
    const char* why = nullptr;
    EXPECT_EQ(qdisk_error(id, &why), QDISK_OK);
    EXPECT_STREQ(why, "");
    // Asks for one entry only, so the photo must be the very first by disk usage.
    std::string disk = take(qdisk_report_top(id, QDISK_MEASURE_DISK, 1));
    // The comma after the number pins all of it: 30000 must not match the start of a longer one.
    EXPECT_NE(disk.find("/a/p.jpg\",\"size\":30000,"), std::string::npos) << disk;
    std::string apparent = take(qdisk_report_top(id, QDISK_MEASURE_APPARENT, 2));
    EXPECT_NE(apparent.find("disk.img\",\"size\":1048576,"), std::string::npos) << apparent;
    // The photo has two names, in a and in b, for one inode. Only the first may appear in the
    // list.
    EXPECT_EQ(apparent.find("/b/p.jpg"), std::string::npos) << "the second name counts nowhere: " << apparent;
    std::string ext = take(qdisk_report_extensions(id, QDISK_MEASURE_APPARENT, 0));
    // Counting both names would give 60000 here.
    EXPECT_NE(ext.find("{\"ext\":\".jpg\",\"size\":30000,"), std::string::npos) << ext;
    EXPECT_NE(ext.find("\"count\":1}"), std::string::npos) << ext;
    std::string tree = take(qdisk_report_tree(id, QDISK_MEASURE_DISK, 1));
    // rfind with position 0 can match only at the start, so this tests the prefix.
    EXPECT_EQ(tree.rfind("{\"path\":", 0), 0u) << tree;
    // The sum is 1078676; counting the photo twice would give 1108676. The depth of 1 shortens the
    // listing only, so the files below it are still in the total.
    EXPECT_EQ(number_after(tree, "total_size"), 1048576u + 30000 + 100) << "the photo once: " << tree;
    EXPECT_NE(tree.find("\"errors\":[]"), std::string::npos);
    EXPECT_EQ(tree.find("\"n.txt\""), std::string::npos) << "below the depth asked for: " << tree;
    std::string summary = take(qdisk_report_summary(id));
    // Disk usage depends on how the file system allocates blocks, so two reports are compared with
    // each other instead of with a fixed number.
    EXPECT_EQ(number_after(summary, "disk_usage"), number_after(tree, "disk_usage"));
    // An unknown measure and a negative depth both give null, not an empty document.
    EXPECT_EQ(qdisk_report_tree(id, 7, 0), nullptr);
    EXPECT_EQ(qdisk_report_tree(id, QDISK_MEASURE_DISK, -1), nullptr);
    disk_free(id);
    EXPECT_EQ(qdisk_report_summary(id), nullptr);
    EXPECT_EQ(qdisk_error(id, nullptr), QDISK_E_BAD_ID);
}

// The entries of a directory, in each order, with both sizes, kinds, marks
// and link facts; a handle from elsewhere is refused.
TEST(SecondFamily, EntriesOneByOne) {
    qdt::HostTree f;
    int id = scan_done(f.dir.path());
    // Zero stands for no entry, which is also what ends the loop below.
    qdisk_entry root = qdisk_entry_root(id);
    ASSERT_NE(root, 0u);
    std::string names;
    uint64_t sum = 0;
    // The order is given only when the walk starts; qdisk_entry_next takes just the entry, so the
    // order chosen here has to carry through.
    for (qdisk_entry e = qdisk_entry_first_child(id, root, QDISK_ORDER_NAME); e; e = qdisk_entry_next(id, e)) {
        qdisk_entry_info info = {};
        // The caller must set the size before the call, because it tells the library how much of
        // the record may be filled.
        info.struct_size = sizeof info;
        ASSERT_EQ(qdisk_entry_get(id, e, &info), QDISK_OK);
        // Builds the name from its length rather than trusting a terminator.
        names += std::string(info.name, info.name_len) + " ";
        sum += info.size;
        EXPECT_EQ(info.kind, QDISK_KIND_DIR);
        EXPECT_EQ(qdisk_entry_parent(id, e), root);
    }
    EXPECT_EQ(names, "a b img ");
    // The same children by apparent size: img moves from last to first, because its image
    // outweighs everything else.
    qdisk_entry first = qdisk_entry_first_child(id, root, QDISK_ORDER_APPARENT);
    qdisk_entry_info info = {};
    info.struct_size = sizeof info;
    ASSERT_EQ(qdisk_entry_get(id, first, &info), QDISK_OK);
    EXPECT_EQ(std::string(info.name, info.name_len), "img");
    qdisk_entry dir_a = qdisk_entry_first_child(id, root, QDISK_ORDER_NAME);
    qdisk_entry photo = qdisk_entry_first_child(id, dir_a, QDISK_ORDER_DISK);
    ASSERT_EQ(qdisk_entry_get(id, photo, &info), QDISK_OK);
    EXPECT_EQ(std::string(info.name, info.name_len), "p.jpg");
    EXPECT_EQ(info.kind, QDISK_KIND_FILE);
    // The name that carries the size is marked as a hard link too, not only the one left out of
    // the totals.
    EXPECT_TRUE(info.marks & QDISK_MARK_HARD_LINK);
    EXPECT_EQ(info.nlink, 2u);
    struct stat st {};
    ASSERT_EQ(stat((f.dir / "a/p.jpg").c_str(), &st), 0);
    EXPECT_EQ(info.inode, static_cast<uint64_t>(st.st_ino));
    // stat counts st_blocks in units of 512 bytes, whatever the block size of the file system.
    EXPECT_EQ(info.disk_usage, static_cast<uint64_t>(st.st_blocks) * 512);
    // A smaller record from an older host is filled as far as it goes.
    qdisk_entry_info small = {};
    // The record is declared to end just before `size`. That field must keep its zero, while
    // name_len, which lies before it, is filled with the 5 characters of "p.jpg".
    small.struct_size = offsetof(qdisk_entry_info, size);
    ASSERT_EQ(qdisk_entry_get(id, photo, &small), QDISK_OK);
    EXPECT_EQ(small.size, 0u);
    EXPECT_EQ(small.name_len, 5u);
    // Added after the first scan, so only the second one can know the link.
    f.dir.symlink("p.jpg", "a/to-photo");
    int other = scan_done(f.dir.path());
    qdisk_entry other_a = qdisk_entry_first_child(other, qdisk_entry_root(other), QDISK_ORDER_NAME);
    std::string kinds;
    for (qdisk_entry e = qdisk_entry_first_child(other, other_a, QDISK_ORDER_NAME); e; e = qdisk_entry_next(other, e)) {
        qdisk_entry_info k = {};
        k.struct_size = sizeof k;
        ASSERT_EQ(qdisk_entry_get(other, e, &k), QDISK_OK);
        kinds += std::string(k.name, k.name_len) + "=" + std::to_string(k.kind) + " ";
    }
    // In name order, with 0 for a file and 2 for a symbolic link: the link is reported as itself,
    // not as the photo it points to.
    EXPECT_EQ(kinds, "n.txt=0 p.jpg=0 to-photo=2 ");
    // Both scans are still alive here, so the refusal must come from the handle belonging to the
    // other one.
    EXPECT_EQ(qdisk_entry_get(other, photo, &info), QDISK_E_INVALID) << "a handle of another scan";
    // Numbers that were never handed out, one right beside a real handle, must be refused rather
    // than followed.
    EXPECT_EQ(qdisk_entry_get(id, photo + 1, &info), QDISK_E_INVALID);
    EXPECT_EQ(qdisk_entry_get(id, 12345, &info), QDISK_E_INVALID);
    // An unknown order gives no entry, the same answer as an empty directory.
    EXPECT_EQ(qdisk_entry_first_child(id, root, 17), 0u);
    disk_free(other);
    disk_free(id);
    EXPECT_EQ(qdisk_entry_root(id), 0u);
}

// An export read back and exported again gives the same bytes; two scans
// of the same place compare; a broken file says where it broke.
TEST(SecondFamily, ImportExportAndCompare) {
    qdt::HostTree f;
    int id = scan_done(f.dir.path());
    qdt::TempDir out;
    std::string first = out / "first.json", second = out / "second.json";
    // The host opens the descriptor and closes it after the export; the library only writes to it.
    int fd = open(first.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(qdisk_export(id, fd), QDISK_OK);
    close(fd);
    int imported = qdisk_import(first.c_str());
    // A successful import gives a scan id like any other, and a negative value is the error code.
    ASSERT_GE(imported, 0) << qdisk_last_error();
    EXPECT_EQ(disk_scan_status(imported), QD_SCAN_DONE);
    fd = open(second.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(qdisk_export(imported, fd), QDISK_OK);
    close(fd);
    EXPECT_EQ(qdt::read_file(first), qdt::read_file(second));
    EXPECT_EQ(number_after(take(qdisk_report_summary(imported)), "disk_usage"),
              number_after(take(qdisk_report_summary(id)), "disk_usage"));

    // Created after the first scan, so the file exists in the later tree only: old 0, new 5000,
    // delta 5000.
    f.dir.file("a/new.bin", 5000);
    int later = scan_done(f.dir.path());
    std::string changes = take(qdisk_compare(id, later, QDISK_MEASURE_APPARENT, 0));
    EXPECT_NE(changes.find("/a/new.bin\",\"old\":0,\"new\":5000,\"delta\":5000,\"status\":\"new\""), std::string::npos)
        << changes;
    // Comparing a scan with itself is refused with null, not answered with an empty list of
    // changes.
    EXPECT_EQ(qdisk_compare(id, id, QDISK_MEASURE_DISK, 0), nullptr);
    EXPECT_EQ(qdisk_export(id, -1), QDISK_E_IO);

    std::string broken = out / "broken.json";
    FILE* b = fopen(broken.c_str(), "w");
    fputs("[1,2,{\"progname\":\"x\"},\n[{\"name\":\"/r\"},{\"name\":}]]", b);
    fclose(b);
    EXPECT_EQ(qdisk_import(broken.c_str()), QDISK_E_FORMAT);
    EXPECT_NE(std::string(qdisk_last_error()).find("line 2, column"), std::string::npos) << qdisk_last_error();
    // A file that cannot be opened is an input error, kept apart from one that opens but cannot be
    // parsed.
    EXPECT_EQ(qdisk_import((out / "none.json").c_str()), QDISK_E_IO);
    disk_free(later);
    disk_free(imported);
    disk_free(id);
}

// A reading depth leaves directories unread, marked, and the totals partial.
TEST(SecondFamily, AReadingDepthMakesTheTotalsPartial) {
    qdt::HostTree f;
    qdisk_options* o = qdisk_options_new();
    // Depth 1 lists the root's children but reads none of them, so a, b and img make the three
    // unread directories.
    ASSERT_EQ(qdisk_options_set_int(o, QDISK_OPT_READ_DEPTH, 1), QDISK_OK);
    int id = scan_done(f.dir.path(), o);
    qdisk_options_free(o);
    std::string summary = take(qdisk_report_summary(id));
    // The leading comma and closing brace pin these two as the last members of the summary.
    EXPECT_NE(summary.find(",\"partial\":true,\"unread_dirs\":3}"), std::string::npos) << summary;
    std::string tree = take(qdisk_report_tree(id, QDISK_MEASURE_DISK, 0));
    EXPECT_NE(tree.find("\"marks\":[\"not_read\"]"), std::string::npos) << tree;
    disk_free(id);
}

// Compressed exports are read through the decompressors the library loads
// when it first meets one.
TEST(SecondFamily, ImportsGzipAndZstdExports) {
    qdt::HostTree f;
    int id = scan_done(f.dir.path());
    qdt::TempDir out;
    std::string plain = out / "e.json";
    int fd = open(plain.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_EQ(qdisk_export(id, fd), QDISK_OK);
    close(fd);
    std::string want = take(qdisk_report_tree(id, QDISK_MEASURE_DISK, 0));
    // Cuts the scan time out of the expected text, from its key up to the comma before
    // "disk_usage", because a time is no part of what is compared. The imported report below is
    // cut the same way.
    want.erase(want.find("\"scan_time_ms\":"), want.find(",\"disk_usage\"") - want.find("\"scan_time_ms\":"));
    for (const char* tool : {"gzip", "zstd"}) {
        std::string program = std::string("/usr/bin/") + tool;
        if (access(program.c_str(), X_OK) != 0) GTEST_SKIP() << program << " is needed to make the file";
        // -k keeps the plain file, which the second tool still needs; each tool writes its output
        // beside it with its own suffix.
        qdt::ProgramRun run = qdt::run_program(program, {"-k", "-q", plain});
        ASSERT_EQ(run.status, 0) << tool << ": " << run.err;
        std::string packed = plain + (std::string(tool) == "gzip" ? ".gz" : ".zst");
        int imported = qdisk_import(packed.c_str());
        ASSERT_GE(imported, 0) << tool << ": " << qdisk_last_error();
        std::string got = take(qdisk_report_tree(imported, QDISK_MEASURE_DISK, 0));
        got.erase(got.find("\"scan_time_ms\":"), got.find(",\"disk_usage\"") - got.find("\"scan_time_ms\":"));
        // Every other byte of the report must survive the export, the compression and the import.
        EXPECT_EQ(got, want) << tool;
        disk_free(imported);
    }
    disk_free(id);
}

// Exclusions as the program's: "./x" is the path below the root, "x/" a
// directory only, an absolute pattern a path below the root or an error.
TEST(SecondFamily, ExclusionsNamePathsAsTheProgramsDo) {
    qdt::TempDir dir;
    dir.file("keep/build", 100);   // a file named build: "build/" leaves it
    dir.file("build/out.o", 200);  // the directory build
    dir.file("sub/x/f", 300);      // "./x" names x below the root only
    dir.file("x/f", 400);
    qdisk_options* o = qdisk_options_new();
    ASSERT_EQ(qdisk_options_set_text(o, QDISK_OPT_EXCLUDE, "build/"), QDISK_OK);
    // A second pattern adds to the first instead of replacing it: both must hold in the scan
    // below.
    ASSERT_EQ(qdisk_options_set_text(o, QDISK_OPT_EXCLUDE, "./x"), QDISK_OK);
    int id = scan_done(dir.path(), o);
    std::string tree = take(qdisk_report_tree(id, QDISK_MEASURE_APPARENT, 0));
    // keep/build (100) and sub/x/f (300) remain; build/out.o (200) and x/f (400) are left out of
    // the full 1000.
    EXPECT_EQ(number_after(tree, "total_size"), 400u) << tree;
    disk_free(id);
    // Setting the pattern succeeds because the options do not know the root yet. Only the scan can
    // see that the path lies outside it, and so the error comes from there.
    ASSERT_EQ(qdisk_options_set_text(o, QDISK_OPT_EXCLUDE, "/elsewhere/x"), QDISK_OK);
    EXPECT_EQ(qdisk_scan(dir.path().c_str(), o), QDISK_E_BAD_VALUE);
    EXPECT_NE(std::string(qdisk_last_error()).find("/elsewhere/x"), std::string::npos) << qdisk_last_error();
    qdisk_options_free(o);
}

TEST(SecondFamily, ProgressAndStateOfAScanWithOptions) {
    qdt::HostTree f;
    qdisk_options* o = qdisk_options_new();
    ASSERT_EQ(qdisk_options_set_text(o, QDISK_OPT_EXCLUDE, "img"), QDISK_OK);
    ASSERT_EQ(qdisk_options_set_int(o, QDISK_OPT_WORKERS, 1), QDISK_OK);
    // Calls qdisk_scan directly, so that the options can be freed while the scan may still be
    // running.
    int id = qdisk_scan(f.dir.path().c_str(), o);
    qdisk_options_free(o);  // the scan keeps its own copy
    ASSERT_GE(id, 0);
    ASSERT_EQ(qdt::wait_for_scan(id), QD_SCAN_DONE);
    uint64_t entries = 0;
    EXPECT_EQ(qdisk_progress(id, &entries), QDISK_OK);
    // The directories a, b and img, a/n.txt and the two names of the photo make six. It is a lower
    // bound, so counting the root as well also passes.
    EXPECT_GE(entries, 6u);
    std::string tree = take(qdisk_report_tree(id, QDISK_MEASURE_APPARENT, 0));
    // An excluded directory stays in the listing with zero sizes and a mark, so a reader can see
    // that something was left out.
    EXPECT_NE(tree.find("\"name\":\"img\",\"size\":0,\"disk_usage\":0,"), std::string::npos) << tree;
    EXPECT_NE(tree.find("\"marks\":[\"excluded\"]"), std::string::npos) << tree;
    // Without img the 1048576 bytes of the image are gone, and the photo still counts once.
    EXPECT_EQ(number_after(tree, "total_size"), 30000u + 100) << tree;
    // Slots run from 0 to 31, so 40 can never be a scan.
    EXPECT_EQ(qdisk_progress(40, &entries), QDISK_E_BAD_ID);
    disk_free(id);
}
