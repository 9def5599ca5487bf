// The calls added in version 3 of the second family against their header
// contracts: exclusions a root leaves without effect, the tree report cut
// at the root, the summary counting every name, several files read as one
// tree with what they say of themselves, and named comparisons; with null
// arguments and bad ids throughout.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

#include "fixture.hpp"
#include "quindaro_disk.h"

namespace {

using qdt::number_after;
using qdt::scan_done;
using qdt::take;

// A document with its scan time taken out, which differs from run to run.
std::string timeless(std::string s) {
    size_t at = s.find("\"scan_time_ms\":");
    if (at != std::string::npos) s.erase(at, s.find(',', at) - at);
    return s;
}

void export_to(int id, const std::string& file) {
    int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(qdisk_export(id, fd), QDISK_OK);
    close(fd);
}

void write_text(const std::string& file, const char* text) {
    FILE* f = fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text, f);
    fclose(f);
}

}  // namespace

TEST(SecondFamilyV3, VersionAndTheNewKey) {
    EXPECT_EQ(qdisk_version(), 3);
    EXPECT_EQ(qdisk_option_type(QDISK_OPT_KEEP_OUTSIDE), QDISK_TYPE_INT);
    qdisk_options* o = qdisk_options_new();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(qdisk_options_set_int(o, QDISK_OPT_KEEP_OUTSIDE, 2), QDISK_E_BAD_VALUE);
    EXPECT_EQ(qdisk_options_set_int(o, QDISK_OPT_KEEP_OUTSIDE, -1), QDISK_E_BAD_VALUE);
    EXPECT_EQ(qdisk_options_set_text(o, QDISK_OPT_KEEP_OUTSIDE, "1"), QDISK_E_BAD_VALUE);
    EXPECT_EQ(qdisk_options_set_int(o, QDISK_OPT_KEEP_OUTSIDE, 1), QDISK_OK);
    qdisk_options_free(o);
}

// An absolute pattern outside the root is told, and with the key set the
// scan goes on without it; one below the root still leaves its path out.
TEST(SecondFamilyV3, ExclusionsOutsideTheRoot) {
    qdt::HostTree f;
    char* first = reinterpret_cast<char*>(1);
    EXPECT_EQ(qdisk_options_outside(nullptr, f.dir.path().c_str(), &first), QDISK_E_INVALID);
    EXPECT_EQ(first, nullptr);
    qdisk_options* o = qdisk_options_new();
    ASSERT_NE(o, nullptr);
    EXPECT_EQ(qdisk_options_outside(o, nullptr, nullptr), QDISK_E_INVALID);
    EXPECT_EQ(qdisk_options_outside(o, f.dir.path().c_str(), &first), 0);
    EXPECT_EQ(first, nullptr);
    ASSERT_EQ(qdisk_options_set_text(o, QDISK_OPT_EXCLUDE, "/elsewhere/x/"), QDISK_OK);
    ASSERT_EQ(qdisk_options_set_text(o, QDISK_OPT_EXCLUDE, (f.dir / "img").c_str()), QDISK_OK);
    ASSERT_EQ(qdisk_options_set_text(o, QDISK_OPT_EXCLUDE, "/elsewhere/y"), QDISK_OK);
    EXPECT_EQ(qdisk_options_outside(o, f.dir.path().c_str(), &first), 2);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first, "/elsewhere/x");
    qdisk_text_free(first);
    EXPECT_EQ(qdisk_options_outside(o, f.dir.path().c_str(), nullptr), 2);
    // Asking changes nothing: the scan is still refused without the key.
    EXPECT_EQ(qdisk_scan(f.dir.path().c_str(), o), QDISK_E_BAD_VALUE);
    ASSERT_EQ(qdisk_options_set_int(o, QDISK_OPT_KEEP_OUTSIDE, 1), QDISK_OK);
    int id = scan_done(f.dir.path(), o);
    qdisk_options_free(o);
    std::string tree = take(qdisk_report_tree(id, QDISK_MEASURE_APPARENT, 0));
    EXPECT_EQ(number_after(tree, "total_size"), 30000u + 100) << tree;
    EXPECT_NE(tree.find("\"name\":\"img\",\"size\":0,\"disk_usage\":0,"), std::string::npos) << tree;
    disk_free(id);
}

// Depth as the program counts it: negative every level, 0 the root alone.
TEST(SecondFamilyV3, TreeReportToAnyDepth) {
    qdt::HostTree f;
    int id = scan_done(f.dir.path());
    std::string all = timeless(take(qdisk_report_tree(id, QDISK_MEASURE_DISK, 0)));
    EXPECT_EQ(timeless(take(qdisk_report_tree_to_depth(id, QDISK_MEASURE_DISK, -1))), all);
    EXPECT_EQ(timeless(take(qdisk_report_tree_to_depth(id, QDISK_MEASURE_DISK, 1))),
              timeless(take(qdisk_report_tree(id, QDISK_MEASURE_DISK, 1))));
    std::string root = take(qdisk_report_tree_to_depth(id, QDISK_MEASURE_APPARENT, 0));
    EXPECT_EQ(root.find("\"children\""), std::string::npos) << root;
    EXPECT_NE(root.find("\"tree\":{\"name\":"), std::string::npos) << root;
    EXPECT_EQ(number_after(root, "total_size"), number_after(all, "total_size"));
    EXPECT_EQ(qdisk_report_tree_to_depth(id, 7, 0), nullptr);
    EXPECT_EQ(qdisk_report_tree_to_depth(40, QDISK_MEASURE_DISK, 0), nullptr);
    disk_free(id);
    EXPECT_EQ(qdisk_report_tree_to_depth(id, QDISK_MEASURE_DISK, 0), nullptr);
    EXPECT_STREQ(qdisk_last_error(), "no scan has this id");
}

// The summary by name counts the photo's two names; everything else is the
// summary's.
TEST(SecondFamilyV3, SummaryCountingEveryName) {
    qdt::HostTree f;
    int id = scan_done(f.dir.path());
    std::string by_name = timeless(take(qdisk_report_summary_by_name(id)));
    std::string summary = timeless(take(qdisk_report_summary(id)));
    EXPECT_EQ(number_after(by_name, "total_size"), (1u << 20) + 2 * 30000u + 100) << by_name;
    EXPECT_EQ(number_after(summary, "total_size"), (1u << 20) + 30000u + 100) << summary;
    EXPECT_EQ(by_name.substr(by_name.find(",\"total_files\"")), summary.substr(summary.find(",\"total_files\"")));
    EXPECT_EQ(qdisk_report_summary_by_name(-1), nullptr);
    disk_free(id);
    EXPECT_EQ(qdisk_report_summary_by_name(id), nullptr);
}

// Several files in one tree under "(N files)", each named by its file; the
// file at fault named by its index, the reason without its name.
TEST(SecondFamilyV3, ImportsSeveralFilesAsOneTree) {
    qdt::HostTree f;
    int id = scan_done(f.dir.path());
    qdt::TempDir out;
    std::string a = out / "a.json", b = out / "b.json", broken = out / "broken.json";
    export_to(id, a);
    export_to(id, b);
    write_text(broken, "[1,2,{\"progname\":\"x\"},\n[{\"name\":\"/r\"},{\"name\":}]]");

    const char* one[] = {a.c_str()};
    int single = qdisk_import_files(one, 1, nullptr);
    ASSERT_GE(single, 0) << qdisk_last_error();
    int plain = qdisk_import(a.c_str());
    ASSERT_GE(plain, 0);
    EXPECT_EQ(timeless(take(qdisk_report_tree(single, QDISK_MEASURE_DISK, 0))),
              timeless(take(qdisk_report_tree(plain, QDISK_MEASURE_DISK, 0))));

    const char* two[] = {a.c_str(), b.c_str()};
    int failed = 7;
    int both = qdisk_import_files(two, 2, &failed);
    ASSERT_GE(both, 0) << qdisk_last_error();
    EXPECT_EQ(failed, -1);
    std::string tree = take(qdisk_report_tree(both, QDISK_MEASURE_DISK, 1));
    EXPECT_EQ(tree.rfind("{\"path\":\"(2 files)\"", 0), 0u) << tree;
    EXPECT_NE(tree.find("\"name\":\"" + a + ": " + f.dir.path() + "\""), std::string::npos) << tree;
    EXPECT_EQ(number_after(tree, "disk_usage"), 2 * number_after(take(qdisk_report_summary(single)), "disk_usage"));

    const struct {
        const char* const* files;
        int count;
        int want, failed;
    } bad[] = {
        {nullptr, 1, QDISK_E_INVALID, -1},
        {two, 0, QDISK_E_INVALID, -1},
        {two, 257, QDISK_E_INVALID, -1},
    };
    for (const auto& c : bad) {
        failed = 7;
        EXPECT_EQ(qdisk_import_files(c.files, c.count, &failed), c.want) << c.count;
        EXPECT_EQ(failed, c.failed) << c.count;
    }
    std::string missing = out / "missing.json";
    const char* with_null[] = {a.c_str(), nullptr};
    EXPECT_EQ(qdisk_import_files(with_null, 2, &failed), QDISK_E_INVALID);
    EXPECT_EQ(failed, 1);
    const char* with_broken[] = {a.c_str(), broken.c_str()};
    EXPECT_EQ(qdisk_import_files(with_broken, 2, &failed), QDISK_E_FORMAT);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(std::string(qdisk_last_error()).rfind("line 2, column ", 0), 0u) << qdisk_last_error();
    const char* with_missing[] = {missing.c_str(), a.c_str()};
    EXPECT_EQ(qdisk_import_files(with_missing, 2, nullptr), QDISK_E_IO);
    EXPECT_STREQ(qdisk_last_error(), strerror(ENOENT));
    disk_free(both);
    disk_free(plain);
    disk_free(single);
    disk_free(id);
}

// What the first file says of itself; an export of a file without a
// timestamp is stamped with the time of the import.
TEST(SecondFamilyV3, WhatAnImportSaysOfItself) {
    qdt::HostTree f;
    int id = scan_done(f.dir.path());
    qdt::TempDir out;
    std::string a = out / "a.json", bare = out / "bare.json", again = out / "again.json";
    export_to(id, a);
    write_text(bare, "[1,0,{},[{\"name\":\"/r\"},{\"name\":\"f\",\"asize\":10}]]");
    qdisk_source source = {};
    source.struct_size = sizeof source;
    EXPECT_EQ(qdisk_import_source(id, &source), QDISK_E_INVALID);  // a scan has no file
    EXPECT_EQ(qdisk_import_source(40, &source), QDISK_E_BAD_ID);

    const char* files[] = {a.c_str()};
    int imported = qdisk_import_files(files, 1, nullptr);
    ASSERT_GE(imported, 0) << qdisk_last_error();
    EXPECT_EQ(qdisk_import_source(imported, nullptr), QDISK_E_INVALID);
    ASSERT_EQ(qdisk_import_source(imported, &source), QDISK_OK);
    EXPECT_EQ(source.has_timestamp, 1);
    EXPECT_STREQ(source.progname, "quindaro-disk");
    EXPECT_NE(std::string(source.progver), "");
    std::string text = qdt::read_file(a);
    EXPECT_NE(text.find("\"timestamp\":" + std::to_string(source.timestamp)), std::string::npos) << text;
    // A record of an older, smaller shape is filled as far as it goes.
    qdisk_source part = {};
    part.struct_size = offsetof(qdisk_source, progname);
    ASSERT_EQ(qdisk_import_source(imported, &part), QDISK_OK);
    EXPECT_EQ(part.timestamp, source.timestamp);
    EXPECT_EQ(part.progname, nullptr);
    part.struct_size = 1;
    EXPECT_EQ(qdisk_import_source(imported, &part), QDISK_E_INVALID);

    auto before = static_cast<uint64_t>(time(nullptr));
    const char* bare_files[] = {bare.c_str()};
    int plain = qdisk_import_files(bare_files, 1, nullptr);
    ASSERT_GE(plain, 0) << qdisk_last_error();
    ASSERT_EQ(qdisk_import_source(plain, &source), QDISK_OK);
    EXPECT_EQ(source.has_timestamp, 0);
    EXPECT_STREQ(source.progname, "");
    EXPECT_STREQ(source.progver, "");
    export_to(plain, again);
    uint64_t stamp = number_after(qdt::read_file(again), "timestamp");
    EXPECT_GE(stamp, before);
    EXPECT_LE(stamp, static_cast<uint64_t>(time(nullptr)));
    disk_free(plain);
    disk_free(imported);
    disk_free(id);
}

// The changes document under the host's names; n counts as the program's
// --changes does; the new tree's own reports stay as they were.
TEST(SecondFamilyV3, ComparisonUnderTheHostsNames) {
    qdt::HostTree f;
    int old_id = scan_done(f.dir.path());
    f.dir.file("a/new.bin", 5000);
    unlink((f.dir / "a/n.txt").c_str());
    int new_id = scan_done(f.dir.path());
    std::string tree = timeless(take(qdisk_report_tree(new_id, QDISK_MEASURE_DISK, 0)));
    std::string all = take(qdisk_compare_named(old_id, new_id, QDISK_MEASURE_APPARENT, -1, "old.json", "here"));
    EXPECT_EQ(all.rfind("{\"old\":\"old.json\",\"new\":\"here\",\"total_delta\":4900,\"changes\":[", 0), 0u) << all;
    EXPECT_NE(all.find("\"status\":\"new\""), std::string::npos) << all;
    EXPECT_NE(all.find("\"status\":\"deleted\""), std::string::npos) << all;
    std::string one = take(qdisk_compare_named(old_id, new_id, QDISK_MEASURE_APPARENT, 1, "o", "n"));
    EXPECT_NE(one.find("\"status\":\"new\""), std::string::npos) << one;
    EXPECT_EQ(one.find("\"status\":\"deleted\""), std::string::npos) << one;
    EXPECT_EQ(take(qdisk_compare_named(old_id, new_id, QDISK_MEASURE_APPARENT, 0, "o", "n")),
              "{\"old\":\"o\",\"new\":\"n\",\"total_delta\":4900,\"changes\":[]}");
    EXPECT_EQ(timeless(take(qdisk_report_tree(new_id, QDISK_MEASURE_DISK, 0))), tree);

    EXPECT_EQ(qdisk_compare_named(old_id, new_id, QDISK_MEASURE_DISK, -1, nullptr, "n"), nullptr);
    EXPECT_EQ(qdisk_compare_named(old_id, new_id, QDISK_MEASURE_DISK, -1, "o", nullptr), nullptr);
    EXPECT_EQ(qdisk_compare_named(old_id, old_id, QDISK_MEASURE_DISK, -1, "o", "n"), nullptr);
    EXPECT_EQ(qdisk_compare_named(old_id, new_id, 9, -1, "o", "n"), nullptr);
    EXPECT_EQ(qdisk_compare_named(old_id, 40, QDISK_MEASURE_DISK, -1, "o", "n"), nullptr);
    EXPECT_STREQ(qdisk_last_error(), "no scan has this id");
    disk_free(new_id);
    disk_free(old_id);
}
